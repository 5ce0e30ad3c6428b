// The production line through a finder that scripts its boards' comings and goings: each board
// a simulated boot monitor on a pseudo-terminal of its own, the firmware from a server on
// 127.0.0.1, the history an SQLite file in a temporary folder.
#include "app/production_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/cipher.h"
#include "sim/sim_module.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* PHRASE = "line phrase";

// The boards the test says are there, each with the identity the test gives it.
class ScriptedFinder final : public bootmon::BoardFinder {
 public:
  struct State {
    std::vector<bootmon::FoundBoard> boards;
    std::vector<std::unique_ptr<sim::SimBoard>> served;  // what answers on the ports
    int looks = 0;
    int watchFds[2] = {-1, -1};  // a pipe: the watch's descriptor, when it watches
    std::vector<bootmon::BoardChange> changes;
  };
  explicit ScriptedFinder(State& state) : s_(state) {}
  std::optional<std::string> DetectDevice() override {
    if (s_.boards.empty()) return std::nullopt;
    return s_.boards.front().port;
  }
  std::vector<bootmon::FoundBoard> FindBoards() override {
    ++s_.looks;
    return s_.boards;
  }
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override {
    for (const auto& b : s_.served)
      if (b->PortName() == port) return b->TakenIn();
    return std::nullopt;
  }
  std::unique_ptr<bootmon::BoardWatch> Watch() override;

 private:
  State& s_;
};

class PipeWatch final : public bootmon::BoardWatch {
 public:
  explicit PipeWatch(ScriptedFinder::State& state) : s_(state) {}
  int Fd() const override { return s_.watchFds[0]; }
  std::vector<bootmon::BoardChange> Take() override {
    char buf[64];
    while (::read(s_.watchFds[0], buf, sizeof buf) > 0) {
    }
    return std::exchange(s_.changes, {});
  }

 private:
  ScriptedFinder::State& s_;
};

std::unique_ptr<bootmon::BoardWatch> ScriptedFinder::Watch() {
  if (s_.watchFds[0] < 0) return nullptr;
  return std::make_unique<PipeWatch>(s_);
}

struct Seen final : app::LineOutput {
  std::vector<app::BoardEnd> ends;
  std::vector<std::string> warnings;
  std::vector<std::pair<app::SlotStatus, bool>> slots;
  void LogLine(const std::optional<std::string>&, const std::string&, const std::string&) override {}
  void Progress(const std::string&, int, int) override {}
  void BoardEnded(const app::BoardEnd& r) override { ends.push_back(r); }
  void Warning(const std::string& line) override { warnings.push_back(line); }
  void SlotChanged(const app::SlotStatus& s, bool gone) override { slots.emplace_back(s, gone); }
};

std::vector<uint8_t> Program(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00};
  std::copy(std::begin(table), std::end(table), v.begin());
  return v;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.serverUrl = server.Url("/fw/");
    settings.passPhrase = PHRASE;
    settings.historyFile = dir.path / "history.sqlite";
    settings.pace = bootmon::Pace::Ready;
  }
  void TearDown() override {
    line.reset();
    for (int fd : state.watchFds)
      if (fd >= 0) ::close(fd);
  }

  // A new board: a monitor on a pseudo-terminal of its own.
  sim::SimBoard& Serve() {
    state.served.push_back(std::make_unique<sim::SimBoard>(256 * 1024, std::filesystem::path()));
    state.served.back()->Monitor().SetBusyTime(std::chrono::milliseconds(0));
    return *state.served.back();
  }
  void Put(const std::string& port, const std::string& identity, const std::string& place = "") {
    std::erase_if(state.boards, [&](const auto& b) { return b.port == port; });
    state.boards.push_back({port, identity, place.empty() ? port : place, {}});
  }
  void Take(const std::string& port) {
    std::erase_if(state.boards, [&](const auto& b) { return b.port == port; });
  }

  void StartLine(app::LineOptions options = {}) {
    app::Seams seams;
    seams.finder = std::make_unique<ScriptedFinder>(state);
    seams.pumpIntervalMs = 1;
    line = std::make_unique<app::ProductionLine>(settings, seen, std::move(seams));
    firmware::CpuJobIO io;
    io.paramsFile = dir.path / "params.ini";
    io.selectVersion = [] { return std::string("V1.00"); };
    ASSERT_FALSE(line->Prepare(io));
    options.version = "V1.00";
    line->Start(options);
  }

  // Runs the event loop until `done` holds; false when it did not within a guard time.
  static bool Until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.hasExpired(60000)) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // Lets the line look at the boards `n` more times.
  void Looks(int n) {
    const int until = state.looks + n;
    ASSERT_TRUE(Until([&] { return state.looks >= until; }));
  }

  TempDir dir;
  // The map and the image, enciphered as the server holds it.
  static testsupport::HttpServer::Files Site(const TempDir& dir) {
    const auto plain = dir.path / "fw.bin";
    WriteBytes(plain, Program(3000));
    firmware::EncryptFileTo(plain, PHRASE);
    return {{"/fw/config_oem.ini", "[list]\r\nV1.00=fw.bin\r\n"},
            {"/fw/fw.bin", ReadText(dir.path / "fw.bin.enc")}};
  }
  testsupport::HttpServer server = testsupport::HttpServer::ServingFiles(Site(dir));
  app::Settings settings;
  ScriptedFinder::State state;
  Seen seen;
  std::unique_ptr<app::ProductionLine> line;
};

// In, flashed, left in: flashed once. Out and in again: a new board, flashed.
TEST_F(LineTest, BoardInFlashedOnceGoneAndBackFlashedAgain) {
  const std::string port = Serve().PortName();
  Put(port, "id-1", "board 1");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  EXPECT_TRUE(seen.ends[0].done) << seen.ends[0].reason;
  EXPECT_EQ(seen.ends[0].slot, port);
  Looks(3);
  EXPECT_EQ(seen.ends.size(), 1u) << "a board left in its socket is flashed once";
  ASSERT_FALSE(seen.slots.empty());
  EXPECT_EQ(seen.slots.back().first.state, app::SlotState::RemoveBoard);
  EXPECT_EQ(seen.slots.back().first.place, "board 1");

  Take(port);
  ASSERT_TRUE(Until([&] { return !seen.slots.empty() && seen.slots.back().second; }));
  Put(port, "id-1", "board 1");
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
}

// A board taken out and another put in between two looks, the new one given the old one's
// port name: the identity tells them apart, and the new board is flashed.
TEST_F(LineTest, NewBoardUnderTheOldPortNameIsFlashed) {
  const std::string port = Serve().PortName();
  Put(port, "id-1");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  Looks(2);
  Put(port, "id-2");
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
  EXPECT_TRUE(seen.warnings.empty());
}

// Pulled out while it is flashed: it fails in its slot alone, and the slot goes with it.
TEST_F(LineTest, BoardPulledMidFlashFailsAndItsSlotGoes) {
  sim::SimBoard& pulled = Serve();
  pulled.SetVanishAfter(2000);
  const std::string good = Serve().PortName();
  Put(pulled.PortName(), "id-p");
  Put(good, "id-g");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  for (const app::BoardEnd& e : seen.ends) EXPECT_EQ(e.done, e.slot == good) << e.slot << ": " << e.reason;
  Take(pulled.PortName());
  ASSERT_TRUE(Until([&] {
    for (const auto& [status, gone] : seen.slots)
      if (gone && status.slot == pulled.PortName()) return true;
    return false;
  }));
  EXPECT_EQ(line->Done(), 1u);
  EXPECT_EQ(line->Failed(), 1u);
}

// Where the finder watches, its Removed is the last word, even while it still lists the
// board: the board that comes back is flashed again.
TEST_F(LineTest, WatchedRemovalFreesTheSlot) {
  ASSERT_EQ(::pipe2(state.watchFds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string port = Serve().PortName();
  state.boards.push_back({port, "usb 1:4", "1-1", "/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0"});
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  const int looks = state.looks;
  state.changes = {
      {bootmon::BoardChange::Kind::Removed, "", "/sys/devices/usb1/1-1"},
      {bootmon::BoardChange::Kind::Added, "/dev/ttyACM0", "/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0"}};
  ASSERT_EQ(::write(state.watchFds[1], "x", 1), 1);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
  EXPECT_GT(state.looks, looks);
}

// A board that ends and stays far longer than a board is handled says so, once.
TEST_F(LineTest, BoardThatNeverGoesIsSaidOnce) {
  const std::string port = Serve().PortName();
  Put(port, "id-1");
  app::LineOptions options;
  options.overdueAfter = std::chrono::milliseconds(300);
  StartLine(options);
  ASSERT_TRUE(Until([&] { return seen.warnings.size() == 1; }));
  EXPECT_NE(seen.warnings[0].find(port), std::string::npos) << seen.warnings[0];
  EXPECT_TRUE(seen.slots.back().first.overdue);
  Looks(4);
  EXPECT_EQ(seen.warnings.size(), 1u);
}

// Two slot links that lead to one board: it is flashed once, by the first slot, and neither
// slot fails.
TEST_F(LineTest, TwoLinksToOneBoardServeItOnce) {
  const std::string port = Serve().PortName();
  const auto a = dir.path / "slot-a", b = dir.path / "slot-b";
  std::filesystem::create_symlink(port, a);
  app::LineOptions options;
  options.slots = {a.string(), b.string()};
  StartLine(options);
  // b appears while a's board is being flashed.
  std::filesystem::create_symlink(port, b);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  EXPECT_TRUE(seen.ends[0].done) << seen.ends[0].reason;
  // b's next looks see the board a served.
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(1000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(line->Failed(), 0u);
}

// A slot path that turns into something that can hold no board is said once and never
// flashed or recorded.
TEST_F(LineTest, SlotThatBecomesAFolderIsSaidOnce) {
  const auto slot = dir.path / "slot";
  app::LineOptions options;
  options.slots = {slot.string()};
  StartLine(options);
  std::filesystem::create_directory(slot);
  ASSERT_TRUE(Until([&] { return seen.warnings.size() == 1; }));
  EXPECT_NE(seen.warnings[0].find("a folder"), std::string::npos) << seen.warnings[0];
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(600)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(seen.warnings.size(), 1u);
  EXPECT_TRUE(seen.ends.empty());
}

}  // namespace
