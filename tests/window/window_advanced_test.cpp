// The "Advanced" page and the flash buttons: Clear, the CPU and CPLD jobs, the service
// functions "Flash" and "Apply", all through the real window.
#include <gmock/gmock.h>

#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <algorithm>

#include "app/history/history.h"
#include "app/history/history_sql.h"
#include "app/line/job_record.h"
#include "app/settings.h"
#include "bootmon/builder.h"
#include "bootmon/qt/pump.h"
#include "bootmon/usb_board_finder.h"
#include "firmware/cipher.h"
#include "sim/sim_module.h"
#include "support/http_server.h"
#include "support/wait_until.h"
#include "window_fixture.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
  return v;
}

std::string AsText(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

class AdvancedPageTest : public WindowTest {
 protected:
  // A board that is nowhere: the usb backend over an empty device tree.
  window::MainWindowOptions NoBoard() {
    window::MainWindowOptions o;
    bootmon::DeviceSettings ds;
    ds.bootMonitorPort = (dir.path / "no-such-tty").string();
    std::filesystem::create_directories(dir.path / "sys");
    std::filesystem::create_directories(dir.path / "dev");
    o.finder =
        std::make_unique<bootmon::UsbBoardFinder>(ds, bootmon::UsbPaths{dir.path / "sys", dir.path / "dev"});
    return o;
  }
  // The simulated module; `sim` stays valid while the window lives.
  window::MainWindowOptions SimBoard() {
    window::MainWindowOptions o;
    // A fast pace, so a flash that is never busy (the busy time is the sim tests' concern).
    sim::SimSettings settings;
    settings.busyMs = 0;
    auto module = std::make_unique<sim::SimModule>(settings);
    sim = module.get();
    o.finder = std::move(module);
    o.pumpIntervalMs = 1;
    return o;
  }
  // The records as they are now: none while the recorder's thread still creates the file.
  std::vector<app::HistoryRecord> Rows() {
    std::error_code ec;
    if (!std::filesystem::exists(dir.path / "history.sqlite", ec)) return {};
    try {
      return app::OpenSqliteHistory(dir.path / "history.sqlite")->Query({});
    } catch (const app::HistoryError&) {
      return {};
    }
  }
  void WaitForPump() {
    QSignalSpy done(&mainWindow->Pump(), &bootmon::Pump::finished);
    if (mainWindow->Pump().IsPumping()) {
      ASSERT_TRUE(done.wait(30000));
    }
  }
  // Waits until the monitor has taken every command of the image's queue: the pump ends once
  // the kernel has the bytes, the monitor's thread may still be reading them.
  void WaitForMonitor(const std::vector<uint8_t>& image, int32_t securityBit) {
    size_t commands = 0;
    for (const std::string& s : bootmon::BuildFlashCommands(image, securityBit))
      commands += size_t(std::count(s.begin(), s.end(), '#'));
    ASSERT_TRUE(sim->Monitor().WaitForCommands(commands, std::chrono::seconds(30)))
        << "the monitor took " << sim->Monitor().CommandCount() << " of " << commands << " commands";
  }
  void FillFields() { WriteFields({"Studio DAC", "Acme", "0x1234", "0x5678", "500", "8"}); }
  void WriteFields(const params::DeviceParams& p) { mainWindow->Advanced().setParameters(p); }

  sim::SimModule* sim = nullptr;
};

}  // namespace

TEST_F(AdvancedPageTest, ClearEmptiesAllButTheFeedbackAndSaves) {
  Open();
  ShowPage("advancedPage");
  FillFields();
  QTest::mouseClick(Child<QPushButton>("clearParametersButton"), Qt::LeftButton);
  const params::DeviceParams p = mainWindow->Advanced().parameters();
  EXPECT_EQ(p.DeviceName + p.Manufacturer + p.VID + p.PID + p.MaxPowerMa, "");
  EXPECT_EQ(p.IntervalMs, "8");
  EXPECT_EQ(ReadFile(dir.path / "params.ini"),
            "[Parameters]\r\nDeviceName=\r\nManufacturer=\r\nVID=\r\nPID=\r\nFeedBack=\r\nFeedBack1=8\r\n");
}

TEST_F(AdvancedPageTest, DownloadFirmwareWithNoBoardSavesShowsTheLogAndEnds) {
  settings.passPhrase = "pass";
  Open(NoBoard());
  ShowPage("advancedPage");
  FillFields();
  QTest::mouseClick(Child<QPushButton>("downloadFirmwareButton"), Qt::LeftButton);
  EXPECT_EQ(Child<QTabWidget>("pages")->currentWidget(), Child<QWidget>("programmingPage"));
  EXPECT_EQ(Messages(), (std::vector<std::string>{std::string(STAMP) + "Looking for device...",
                                                  std::string(STAMP) + "Please Erase the Device."}));
  EXPECT_EQ(ReadFile(dir.path / "params.ini"),
            "[Parameters]\r\nDeviceName=Studio DAC\r\nManufacturer=Acme\r\nVID=0x1234\r\nPID=0x5678\r\n"
            "FeedBack=500\r\nFeedBack1=8\r\n");
  EXPECT_TRUE(errors.empty());
}

TEST_F(AdvancedPageTest, FlashCpldWithNoBoardLogsButSavesNothing) {
  settings.passPhrase = "pass";
  Open(NoBoard());
  FillFields();
  QTest::mouseClick(Child<QPushButton>("flashCpldButton"), Qt::LeftButton);
  EXPECT_EQ(Messages(), (std::vector<std::string>{std::string(STAMP) + "Looking for device...",
                                                  std::string(STAMP) + "Please Erase the Device."}));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "params.ini"));
}

TEST_F(AdvancedPageTest, VersionListFillsAtStartUpWithNothingSelectedAndFlashCpuTakesTheFirst) {
  const std::string phrase = "0123456789abcdefghijklmnopqrstuvwxy";
  const std::string map =
      "[list]\r\nV1=cpu_v1.bin\r\nV2=cpu_v2.bin\r\n\r\n[V1]\r\nVID=\r\n\r\n[V2]\r\nVID=\r\n";
  std::vector<uint8_t> plain = Pattern(300);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00};  // passes the image check
  std::copy(std::begin(table), std::end(table), plain.begin());
  std::vector<uint8_t> enc = plain;
  firmware::Rc4Cipher cipher;
  cipher.InitStr(phrase);
  cipher.Process(enc.data(), enc.size());
  testsupport::HttpServer server({testsupport::HttpReply::Status(200, map),
                                  testsupport::HttpReply::Status(200, map),
                                  testsupport::HttpReply::Status(200, AsText(enc))});
  settings.serverUrl = server.Url("/fw/");
  settings.passPhrase = phrase;
  settings.historyFile = dir.path / "history.sqlite";
  Open(SimBoard());
  auto* combo = Child<QComboBox>("versionBox");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(1).toStdString(), "V2");
  EXPECT_EQ(combo->currentIndex(), -1);

  QTest::mouseClick(Child<QPushButton>("flashCpuButton"), Qt::LeftButton);
  EXPECT_EQ(combo->currentText().toStdString(), "V1");
  EXPECT_EQ(Child<QLineEdit>("firmwareNameEdit")->text().toStdString(), "cpu_v1.bin");
  WaitForPump();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_GE(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[2].rfind("GET /fw/cpu_v1.bin HTTP/1.0\r\n", 0), 0u);
  WaitForMonitor(plain, 1);
  const std::vector<uint8_t> flash = sim->Monitor().Flash();
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), flash.begin()));
  EXPECT_TRUE(sim->Monitor().GpnvmBit(0));
  EXPECT_TRUE(sim->Monitor().GpnvmBit(1));
  const std::vector<std::string> log = Messages();
  EXPECT_NE(std::find(log.begin(), log.end(), std::string(STAMP) + "Done"), log.end());
  auto* bar = Child<QProgressBar>("progressBar");
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  // The job left its record once the pump ended (written off the window's thread).
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Rows().size() == 1; }))
      << Rows().size() << " records; the log's last line: " << Messages().back();
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].job, "cpu");
  EXPECT_EQ(rows[0].version, "V1");
  EXPECT_EQ(rows[0].result, "done");
  EXPECT_EQ(rows[0].bytes, 300);
  EXPECT_EQ(rows[0].imageSha256, app::ImageSha256(plain));  // VID and PID empty: nothing patched
  EXPECT_EQ(rows[0].pace, "50ms");
  EXPECT_FALSE(rows[0].port.empty());
}

TEST_F(AdvancedPageTest, AJobWithoutBoardLeavesAFailedRecord) {
  settings.passPhrase = "pass";
  settings.historyFile = dir.path / "history.sqlite";
  Open(NoBoard());
  QTest::mouseClick(Child<QPushButton>("flashCpldButton"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Rows().size() == 1; }));
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].job, "cpld");
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].cause, "no-board");
  EXPECT_EQ(rows[0].reason, "Please Erase the Device.");
  EXPECT_EQ(rows[0].port, "");
}

TEST_F(AdvancedPageTest, AHistoryThatCannotBeWrittenIsOneLineInTheLog) {
  settings.passPhrase = "pass";
  settings.historyFile = dir.path;  // a folder
  Open(NoBoard());
  QTest::mouseClick(Child<QPushButton>("flashCpldButton"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Messages().size() >= 3; }));
  const std::vector<std::string> log = Messages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].rfind(std::string(STAMP) + "History not recorded: ", 0), 0u) << log[2];
  EXPECT_TRUE(errors.empty());
}

// The downloads block the window; the wait cursor says so while they run, and the normal
// cursor is back when the job has ended, however it ended.
TEST_F(AdvancedPageTest, TheWaitCursorShowsWhileAJobDownloads) {
  struct Case {
    const char* button;
    const char* lastLine;
  };
  // The first download of the job (the map, or the CPLD image) loses its connection once.
  const Case cases[] = {{"flashCpuButton", "The firmware cannot be downloaded!"},
                        {"flashCpldButton", "The CPLD firmware cannot be downloaded!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The start-up's version list, then the job's downloads; later connections get a 404.
    testsupport::HttpServer server(
        {testsupport::HttpReply::Status(404), testsupport::HttpReply::CloseBeforeAnswer()});
    settings.serverUrl = server.Url("/fw/");
    settings.passPhrase = "pass";
    // The pause before the second attempt runs on the window thread, in the middle of the job.
    std::vector<bool> waitCursorDuringPause;
    window::MainWindowOptions o = SimBoard();
    o.download.sleepMs = [&](int) {
      const QCursor* cursor = QGuiApplication::overrideCursor();
      waitCursorDuringPause.push_back(cursor && cursor->shape() == Qt::WaitCursor);
    };
    Open(std::move(o));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    QTest::mouseClick(Child<QPushButton>(c.button), Qt::LeftButton);
    EXPECT_EQ(waitCursorDuringPause, std::vector<bool>{true});
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // The fixed line, then the line that names the cause.
    ASSERT_GE(Messages().size(), 2u);
    EXPECT_EQ(Messages().end()[-2], std::string(STAMP) + c.lastLine);
    EXPECT_NE(Messages().back().find("HTTP 404"), std::string::npos) << Messages().back();
    mainWindow.reset();
  }
}

// A job that fails with an error box ends the wait cursor before the box shows.
TEST_F(AdvancedPageTest, TheErrorBoxOfAJobComesWithTheNormalCursor) {
  settings.passPhrase = "pass";
  // The port opens once the image is ready: the CPLD image downloads first.
  std::vector<uint8_t> image = Pattern(300);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00};  // passes the image check
  std::copy(std::begin(table), std::end(table), image.begin());
  firmware::Rc4Cipher cipher;
  cipher.InitStr("pass");
  cipher.Process(image.data(), image.size());
  testsupport::HttpServer server = testsupport::HttpServer::ServingFiles({{"/fw/xc3.html", AsText(image)}});
  settings.serverUrl = server.Url("/fw/");
  window::MainWindowOptions o;
  bootmon::DeviceSettings ds;
  // A port that detection reports but that is no terminal: opening it fails.
  ds.bootMonitorPort = (dir.path / "dev" / "ttyACM0").string();
  WriteFile(ds.bootMonitorPort, "not a terminal");
  std::filesystem::create_directories(dir.path / "sys");
  o.finder =
      std::make_unique<bootmon::UsbBoardFinder>(ds, bootmon::UsbPaths{dir.path / "sys", dir.path / "dev"});
  Open(std::move(o));
  std::vector<const QCursor*> cursorAtTheBox;
  const window::ErrorBoxHook recorder = window::SetErrorBoxHook([&](const std::string& m) {
    errors.push_back(m);
    cursorAtTheBox.push_back(QGuiApplication::overrideCursor());
    return window::ErrorChoice::Continue;
  });
  QTest::mouseClick(Child<QPushButton>("flashCpldButton"), Qt::LeftButton);
  window::SetErrorBoxHook(recorder);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ttyACM0"), std::string::npos) << errors[0];
  EXPECT_EQ(cursorAtTheBox, std::vector<const QCursor*>{nullptr});
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// A pass phrase file that cannot be read is an unset pass phrase: the window opens and works,
// and only the jobs that decipher end, on a line that names the file.
TEST_F(AdvancedPageTest, AnUnreadablePassPhraseFileEndsOnlyTheJobsThatDecipher) {
  const std::filesystem::path ini = dir.path / "fwmanager.ini";
  WriteFile(ini, "[Settings]\r\nPassPhraseFile=gone.txt\r\nServiceWord=Abcde\r\n");
  settings = app::LoadSettings(ini, true);
  const std::string line = std::string(STAMP) + "No firmware pass phrase: the PassPhraseFile " +
                           (dir.path / "gone.txt").string() + " cannot be read (No such file or directory)";
  Open(NoBoard());
  for (const char* button : {"flashCpuButton", "flashCpldButton"}) {
    SCOPED_TRACE(button);
    QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton);
    EXPECT_EQ(Messages().back(), line);
  }
  EXPECT_EQ(Messages().size(), 2u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Child<QLineEdit>("passPhraseEdit")->text().toStdString(), "");
  // Everything else goes on: Clear saves the parameters.
  QTest::mouseClick(Child<QPushButton>("clearParametersButton"), Qt::LeftButton);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "params.ini"));
}

TEST_F(AdvancedPageTest, ServiceFlashCancelledDoesNothing) {
  window::MainWindowOptions o = NoBoard();
  int asked = 0;
  o.chooseFile = [&]() -> std::optional<std::filesystem::path> {
    ++asked;
    return std::nullopt;
  };
  Open(std::move(o));
  mainWindow->OnServiceFlash();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(AdvancedPageTest, ServiceFlashSendsTheLocalFileAsItIs) {
  const std::vector<uint8_t> image = Pattern(300);
  const std::filesystem::path file = dir.path / "raw.bin";
  WriteFile(file, AsText(image));
  window::MainWindowOptions o = SimBoard();
  o.chooseFile = [&] { return std::optional<std::filesystem::path>(file); };
  settings.serviceWord = "Abcde";
  Open(std::move(o));
  ShowPage("advancedPage");
  Child<QLineEdit>("VidEdit")->setText(QStringLiteral("Abcde"));
  QTest::mouseClick(Child<QWidget>("advancedPage"), Qt::LeftButton, Qt::NoModifier, QPoint(300, 380));
  QTest::mouseClick(Child<QPushButton>("serviceFlashButton"), Qt::LeftButton);
  WaitForPump();
  ASSERT_TRUE(errors.empty()) << errors.front();
  WaitForMonitor(image, 0);
  const std::vector<uint8_t> flash = sim->Monitor().Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_FALSE(sim->Monitor().GpnvmBit(0));
  EXPECT_TRUE(sim->Monitor().GpnvmBit(1));
  // The job stays on the Advanced page and writes no "Please Wait...".
  EXPECT_EQ(Child<QTabWidget>("pages")->currentWidget(), Child<QWidget>("advancedPage"));
  const std::vector<std::string> log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], std::string(STAMP) + "Looking for device...");
  EXPECT_EQ(log[1], std::string(STAMP) + "Start flash programming");
}

TEST_F(AdvancedPageTest, ServiceFlashOfAMissingFileShowsTheError) {
  window::MainWindowOptions o = SimBoard();
  o.chooseFile = [&] { return std::optional<std::filesystem::path>(dir.path / "missing.bin"); };
  Open(std::move(o));
  mainWindow->OnServiceFlash();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing.bin"), std::string::npos);
  EXPECT_FALSE(mainWindow->Pump().IsPumping());
}

TEST_F(AdvancedPageTest, ServiceFlashOfAnEmptyFileIsRefusedBeforeTheBoard) {
  const std::filesystem::path file = dir.path / "empty.bin";
  WriteFile(file, "");
  window::MainWindowOptions o = SimBoard();
  o.chooseFile = [&] { return std::optional<std::filesystem::path>(file); };
  Open(std::move(o));
  mainWindow->OnServiceFlash();
  // The line the command line prints after "flash-file: ".
  EXPECT_THAT(errors, ::testing::ElementsAre(file.string() + " is empty: there is nothing to flash"));
  EXPECT_TRUE(Messages().empty());  // not even "Looking for device..."
  EXPECT_FALSE(mainWindow->Pump().IsPumping());
  EXPECT_EQ(sim->Monitor().Received(), "");
}

TEST_F(AdvancedPageTest, ApplyEnciphersWithThePassPhraseField) {
  const std::filesystem::path file = dir.path / "plain.bin";
  const std::filesystem::path reference = dir.path / "reference.bin";
  WriteFile(file, AsText(Pattern(9000)));
  WriteFile(reference, AsText(Pattern(9000)));
  window::MainWindowOptions o;
  std::optional<std::filesystem::path> choice = file;
  o.chooseFile = [&] { return choice; };
  settings.passPhrase = "setting phrase";
  Open(std::move(o));
  Child<QLineEdit>("passPhraseEdit")->setText(QStringLiteral("typed phrase"));
  mainWindow->OnEncrypt();
  firmware::EncryptFileTo(reference, "typed phrase");
  EXPECT_EQ(ReadFile(dir.path / "plain.bin.enc"), ReadFile(dir.path / "reference.bin.enc"));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(Messages().empty());  // nothing logged

  choice = std::nullopt;  // cancelled: nothing happens
  std::filesystem::remove(dir.path / "plain.bin.enc");
  mainWindow->OnEncrypt();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "plain.bin.enc"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(AdvancedPageTest, ApplyOnAnUnreadableFileShowsFileIoError) {
  window::MainWindowOptions o;
  o.chooseFile = [&] { return std::optional<std::filesystem::path>(dir.path / "nowhere" / "x.bin"); };
  Open(std::move(o));
  mainWindow->OnEncrypt();
  EXPECT_EQ(messages, (std::vector<std::string>{"File IO error"}));
  EXPECT_TRUE(errors.empty());
}
