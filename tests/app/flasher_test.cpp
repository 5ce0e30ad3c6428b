// The one place that flashes, driven as the window and the command line drive it: a scripted
// port for one board, the simulated module for several.
#include "app/line/flasher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <set>

#include "app/history/history.h"
#include "app/history/history_sql.h"
#include "app/line/boards.h"
#include "bootmon/builder.h"
#include "bootmon/qt/pump.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Finds the one board its test names.
class OneBoardFinder final : public bootmon::BoardFinder {
 public:
  // The finder knows one fixed name, so a flasher built on it meets the same port however often it
  // looks, and DetectAllDevices returns a list of exactly one.
  explicit OneBoardFinder(std::string port) : port_(std::move(port)) {}
  std::optional<std::string> DetectDevice() override { return port_; }
  std::vector<std::string> DetectAllDevices() override { return {port_}; }

 private:
  std::string port_;
};

constexpr const char* PORT = "/dev/ttyFAKE0";
// FixedClock's 3 July 2024, 08:05, as the log prints it, day first. The trailing space belongs to
// the prefix, so cutting these 17 characters leaves the bare message.
constexpr const char* STAMP = "03/07/2024 08:05 ";

// Each test builds its flasher as a local, so the flasher goes before the sink, the clock and the
// vectors that its callbacks reach through this.
class FlasherTest : public ::testing::Test {
 protected:
  FlasherTest() : clock_(fwm::MakeTime(2024, 7, 3, 8, 5)) {
    image = std::vector<uint8_t>(700);
    // The cast wraps at 256, so byte 37 is 259 - 256 = 3. As 7 is odd, 256 bytes in a row hold 256
    // different values, and a shifted or repeated block would not compare equal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    WriteBytes(File(), image);
  }

  fs::path File() const { return dir.path / "image.bin"; }
  fs::path History() const { return dir.path / "history.sqlite"; }

  // The simulated module's settings with the test's history, then lines.
  app::Settings Load(const std::string& lines) {
    // Each call writes the file afresh. The caller's lines come last, still inside [Settings], so
    // they must be whole key=value lines ending in \r\n.
    WriteText(dir.path / "fwmanager.ini", "[Settings]\r\nHistory=" + History().string() +
                                              "\r\nSimDumpDir=" + (dir.path / "dump").string() +
                                              "\r\nSimBusyMs=0\r\nDeviceBackend=sim\r\n" + lines);
    return app::LoadSettings(dir.path / "fwmanager.ini", true);
  }

  // A flasher on the scripted port, noting what it tells its faces.
  std::unique_ptr<app::Flasher> OnScriptedPort(int pumpIntervalMs = 1) {
    // The raw pointer is taken before the port moves into the seams. From then on the test only
    // borrows it, to set failOpen and to read writes.
    auto port = std::make_unique<fwm_test::ScriptedPort>();
    scripted = port.get();
    app::Seams seams;
    seams.clock = &clock_;
    // The settings still say DeviceBackend=sim; the finder and port handed over here stand in for
    // the ones the backend would give.
    seams.finder = std::make_unique<OneBoardFinder>(PORT);
    seams.port = std::move(port);
    seams.pumpIntervalMs = pumpIntervalMs;
    return Watched(std::make_unique<app::Flasher>(Load(""), sink, std::move(seams)));
  }

  // The callbacks go in before the flasher is returned, so nothing a test starts can be told
  // before someone listens. They append to the fixture's vectors, which the tests then compare.
  std::unique_ptr<app::Flasher> Watched(std::unique_ptr<app::Flasher> flasher) {
    flasher->OnProgress([this](size_t board, const std::string& port, int position, int maximum) {
      progress.push_back({board, port});
      (void)position;
      (void)maximum;
    });
    flasher->OnFinished([this](size_t board, bool ok) { finished.push_back({board, ok}); });
    flasher->OnBoardEnded([this](const app::BoardEnd& end) { ends.push_back(end); });
    return flasher;
  }

  // Runs the event loop until `boards` boards have been recorded (the guard only keeps a
  // broken run from hanging the suite).
  void WaitForEnds(size_t boards) {
    // The guard is two minutes in milliseconds. Each pass below is given 50 ms, so the count and
    // the guard are looked at again between passes.
    const QDeadlineTimer guard(120000);
    while (ends.size() < boards && !guard.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The count must match exactly: a board that ends twice in the last pass fails here, as does a
    // guard that ran out.
    ASSERT_EQ(ends.size(), boards);
  }

  // Lines without the stamp, such as the row of dashes and the single space that close a job, are
  // dropped, so the last entry is the last real message.
  std::vector<std::string> Stamped() const {
    std::vector<std::string> out;
    for (const std::string& line : sink.lines)
      if (line.rfind(STAMP, 0) == 0) out.push_back(line.substr(std::string(STAMP).size()));
    return out;
  }

  TempDir dir;
  std::vector<uint8_t> image;
  fwm::VectorLogSink sink;
  // Not owned, and null until OnScriptedPort has run; tests on the simulated module leave it null.
  fwm_test::ScriptedPort* scripted = nullptr;
  std::vector<std::pair<size_t, std::string>> progress;
  std::vector<std::pair<size_t, bool>> finished;
  std::vector<app::BoardEnd> ends;
  fwm::FixedClock clock_;
};

TEST_F(FlasherTest, OneBoardFlashesThroughItsRunAndLogsAsEver) {
  auto flasher = OnScriptedPort();
  ASSERT_TRUE(flasher->FlashFile(File()));
  WaitForEnds(1);

  // The expected bytes come from the builder itself, so this checks that they reach the port
  // complete and in order, not how they are encoded.
  EXPECT_EQ(scripted->writes, bootmon::BuildFlashCommands(image, 0));
  EXPECT_EQ(sink.lines, (std::vector<std::string>{std::string(STAMP) + "Looking for device...",
                                                  std::string(STAMP) + "Start flash programming",
                                                  std::string(STAMP) + "Done", std::string(46, '-'), " "}));
  EXPECT_EQ(finished, (std::vector<std::pair<size_t, bool>>{{0, true}}));
  // Without this check an empty list would let the loop below pass having compared nothing.
  ASSERT_FALSE(progress.empty());
  for (const auto& [board, port] : progress) {
    EXPECT_EQ(board, 0u);
    EXPECT_EQ(port, PORT);  // never the port's default name: a board was found
  }
  const app::BoardEnd& end = ends[0];
  EXPECT_EQ(end.port, PORT);
  EXPECT_TRUE(end.done);
  EXPECT_EQ(end.bytes, int64_t(image.size()));
  ASSERT_TRUE(end.record);
  // A second store opened on the same file reads the row back, which shows the record reached the
  // disk and not just the callback.
  const auto rows = app::OpenSqliteHistory(History())->Query({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, PORT);
  EXPECT_EQ(rows[0].bytes, int64_t(image.size()));
}

// The ready pace says how long the image took: its own bytes, not the commands that carried it.
TEST_F(FlasherTest, TheFiguresCountTheImage) {
  const app::Settings settings = Load("Pace=ready\r\n");
  // With neither finder nor port in the seams, the flasher takes both from the settings, here the
  // simulated module.
  app::Seams seams;
  seams.clock = &clock_;
  seams.pumpIntervalMs = 1;
  auto flasher = Watched(std::make_unique<app::Flasher>(settings, sink, std::move(seams)));
  ASSERT_TRUE(flasher->FlashFile(File()));
  WaitForEnds(1);
  ASSERT_TRUE(ends[0].done) << ends[0].reason;
  const std::vector<std::string> lines = Stamped();
  ASSERT_GE(lines.size(), 2u);
  // The figures stand just before the last stamped line. With this image the line must begin "700
  // bytes in "; a count of the command bytes would give another number.
  EXPECT_EQ(lines[lines.size() - 2].rfind(std::to_string(image.size()) + " bytes in ", 0), 0u)
      << lines[lines.size() - 2];
}

TEST_F(FlasherTest, SeveralBoardsEachEndOnceWithTheImagesBytes) {
  const app::Settings settings = Load("SimBoards=2\r\n");
  app::Seams seams;
  seams.clock = &clock_;
  seams.pumpIntervalMs = 1;
  auto flasher = Watched(std::make_unique<app::Flasher>(settings, sink, std::move(seams)));
  // The boards must be handed over before FlashFile; Boards() then holds one entry for each port
  // found.
  flasher->UseBoards(flasher->Finder().DetectAllDevices());
  ASSERT_NE(flasher->Boards(), nullptr);
  ASSERT_EQ(flasher->Boards()->Size(), 2u);
  ASSERT_TRUE(flasher->FlashFile(File()));
  WaitForEnds(2);

  // A set drops repeats, so two ends for the same port would leave one entry and fail the size
  // check below.
  std::set<std::string> ports;
  for (const app::BoardEnd& end : ends) {
    EXPECT_TRUE(end.done) << end.reason;
    EXPECT_EQ(end.bytes, int64_t(image.size()));
    ports.insert(end.port);
  }
  EXPECT_EQ(ports.size(), 2u);
  for (const app::BoardEnd& r : flasher->Boards()->Results()) EXPECT_EQ(r.bytes, int64_t(image.size()));
  std::set<std::string> progressed;
  for (const auto& [board, port] : progress) {
    // The board number in a progress call is the index into Results(), so number and port must
    // name the same board.
    EXPECT_EQ(port, flasher->Boards()->Results()[board].port);
    progressed.insert(port);
  }
  EXPECT_EQ(progressed, ports);
  EXPECT_EQ(finished.size(), 2u);
  EXPECT_EQ(app::OpenSqliteHistory(History())->Query({}).size(), 2u);
}

TEST_F(FlasherTest, APortThatWillNotOpenEndsItsBoardWithTheReason) {
  auto flasher = OnScriptedPort();
  // The port is already inside the flasher, so the failure is switched on through the borrowed
  // pointer, before FlashFile opens it.
  scripted->failOpen = true;
  EXPECT_THROW(flasher->FlashFile(File()), fwm::Error);
  flasher->FlushHistory();  // the record, and so the end, is told off the recorder's thread
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].port, PORT);
  EXPECT_FALSE(ends[0].done);
  EXPECT_EQ(ends[0].cause, bootmon::FailCause::Other);
  EXPECT_EQ(ends[0].reason, std::string("Could not open device ") + PORT);
  // OnFinished stays silent for a board whose port never opened; OnBoardEnded alone reports it,
  // and the history still gets its row.
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(app::OpenSqliteHistory(History())->Query({}).size(), 1u);
}

TEST_F(FlasherTest, AnInterruptedBoardEndsOnceAsInterrupted) {
  auto flasher = OnScriptedPort(60000);  // one string a minute: the job is still running
  ASSERT_TRUE(flasher->FlashFile(File()));
  // The interruption means something only while the job runs; a job already over would have left
  // its own end instead.
  ASSERT_TRUE(flasher->Pump().IsPumping());
  flasher->EndInterrupted(app::INTERRUPTED_REASON);
  flasher->EndInterrupted(app::INTERRUPTED_REASON);  // a second signal records nothing more
  flasher->FlushHistory();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].port, PORT);
  EXPECT_EQ(ends[0].cause, bootmon::FailCause::Interrupted);
  EXPECT_EQ(ends[0].reason, app::INTERRUPTED_REASON);
  EXPECT_EQ(app::OpenSqliteHistory(History())->Query({}).size(), 1u);
}

// A job that cannot start still ends every board it meant to flash, once, keeping the
// version that was asked for.
TEST_F(FlasherTest, AJobThatCannotStartEndsOnceWithItsVersion) {
  auto flasher = OnScriptedPort();
  // The last of the given lines becomes the outcome's reason, while all of them go to the log in
  // order.
  const bootmon::JobOutcome outcome =
      flasher->EndJob("cpu", "1.09 OEM", bootmon::FailCause::Download, {"first line", "the cause"});
  EXPECT_FALSE(outcome);
  EXPECT_EQ(outcome.reason, "the cause");
  EXPECT_EQ(Stamped(), (std::vector<std::string>{"first line", "the cause"}));
  flasher->FlushHistory();
  ASSERT_EQ(ends.size(), 1u);
  // The finder would name PORT, yet the end carries an empty port, since no board had been taken
  // up when the job failed.
  EXPECT_EQ(ends[0].port, "");
  EXPECT_EQ(ends[0].cause, bootmon::FailCause::Download);
  const auto rows = app::OpenSqliteHistory(History())->Query({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, "1.09 OEM");
  EXPECT_EQ(rows[0].cause, "download");
}

}  // namespace
