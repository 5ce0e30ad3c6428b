// The "Advanced" page and the flash buttons: Clear, the CPU and CPLD jobs, the service
// functions "Flash" and "Apply", all through the real window.
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <algorithm>

#include "bootmon/qt/pump.h"
#include "bootmon/sim_module.h"
#include "bootmon/usb_device_access.h"
#include "firmware/cipher.h"
#include "support/http_server.h"
#include "window_fixture.h"

namespace {

// The values step by 7 and wrap at 256: 1, 8, 15 and so on. As 7 is odd, no value repeats within
// 256 bytes, so a shifted or dropped byte shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
  return v;
}

std::string AsText(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

// Each test sets `settings` first, then calls Open() with one of the boards below or with options
// of its own, and then drives the widgets by their object names.
class AdvancedPageTest : public WindowTest {
 protected:
  // A board that is nowhere: the usb backend over an empty device tree.
  shell::Form1Options NoBoard() {
    shell::Form1Options o;
    bootmon::DeviceSettings ds;
    // Neither the port nor any USB device can be found here: the path doesn't exist, and the two
    // folders made below stay empty. The result doesn't depend on what is plugged into the
    // machine.
    ds.bootMonitorPort = (dir.path / "no-such-tty").string();
    std::filesystem::create_directories(dir.path / "sys");
    std::filesystem::create_directories(dir.path / "dev");
    o.device =
        std::make_unique<bootmon::UsbDeviceAccess>(ds, bootmon::UsbPaths{dir.path / "sys", dir.path / "dev"});
    return o;
  }
  // The simulated module; `sim` stays valid while the window lives.
  shell::Form1Options SimBoard() {
    shell::Form1Options o;
    // A fast pace, so a flash that is never busy (the busy time is the sim tests' concern).
    bootmon::DeviceSettings settings;
    settings.simBusyMs = 0;
    auto module = std::make_unique<bootmon::SimModule>(settings);
    // The raw pointer has to be taken before the move, which leaves `module` null. The options own
    // the module from then on, and `sim` only observes it.
    sim = module.get();
    o.device = std::move(module);
    o.pumpIntervalMs = 1;
    return o;
  }
  // The spy is connected before the state is checked, so a finish after that check is recorded. A
  // pump that has already ended is not waited for, since its signal would not come again. The wait
  // runs the event loop, on which the pump depends. A timeout ends only this helper; the calling
  // test goes on.
  void WaitForPump() {
    QSignalSpy done(&form->Pump(), &bootmon::Pump::finished);
    if (form->Pump().IsPumping()) {
      ASSERT_TRUE(done.wait(10000));
    }
  }
  // The order is DeviceName, Manufacturer, VID, PID, FeedBack, FeedBack1, as the saved params.ini
  // shows.
  void FillFields() { WriteFields({"Studio DAC", "Acme", "0x1234", "0x5678", "500", "8"}); }
  void WriteFields(const params::DeviceParams& p) { form->WriteFields(p); }

  // Null until SimBoard() has been called.
  bootmon::SimModule* sim = nullptr;
};

}  // namespace

TEST_F(AdvancedPageTest, ClearEmptiesAllButTheFeedbackAndSaves) {
  Open();
  ShowPage("TabSheet3");
  FillFields();
  QTest::mouseClick(Child<QPushButton>("Button6"), Qt::LeftButton);
  const params::DeviceParams p = form->ReadFields();
  // The joined text is empty only if all five fields are.
  EXPECT_EQ(p.DeviceName + p.Manufacturer + p.VID + p.PID + p.FeedBack, "");
  EXPECT_EQ(p.FeedBack1, "8");
  EXPECT_EQ(ReadFile(dir.path / "params.ini"),
            "[Parameters]\r\nDeviceName=\r\nManufacturer=\r\nVID=\r\nPID=\r\nFeedBack=\r\nFeedBack1=8\r\n");
}

TEST_F(AdvancedPageTest, DownloadFirmwareWithNoBoardSavesShowsTheLogAndEnds) {
  settings.passPhrase = "pass";
  Open(NoBoard());
  ShowPage("TabSheet3");
  FillFields();
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  // The click itself leaves the Advanced page for the one with the log.
  EXPECT_EQ(Child<QTabWidget>("PageControl1")->currentWidget(), Child<QWidget>("TabSheet1"));
  EXPECT_EQ(Messages(), (std::vector<std::string>{std::string(STAMP) + "Looking for device...",
                                                  std::string(STAMP) + "Please Erase the Device."}));
  EXPECT_EQ(ReadFile(dir.path / "params.ini"),
            "[Parameters]\r\nDeviceName=Studio DAC\r\nManufacturer=Acme\r\nVID=0x1234\r\nPID=0x5678\r\n"
            "FeedBack=500\r\nFeedBack1=8\r\n");
  // A board that isn't found is a matter for the log, not an error.
  EXPECT_TRUE(errors.empty());
}

TEST_F(AdvancedPageTest, FlashCpldWithNoBoardLogsButSavesNothing) {
  settings.passPhrase = "pass";
  Open(NoBoard());
  FillFields();
  QTest::mouseClick(Child<QPushButton>("Button5"), Qt::LeftButton);
  EXPECT_EQ(Messages(), (std::vector<std::string>{std::string(STAMP) + "Looking for device...",
                                                  std::string(STAMP) + "Please Erase the Device."}));
  // Button3 logs the same two lines but writes the file, so the saving belongs to that button and
  // not to the search for a board.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "params.ini"));
}

TEST_F(AdvancedPageTest, VersionListFillsAtStartUpWithNothingSelectedAndFlashCpuTakesTheFirst) {
  const std::string phrase = "0123456789abcdefghijklmnopqrstuvwxy";
  const std::string map =
      "[list]\r\nV1=cpu_v1.bin\r\nV2=cpu_v2.bin\r\n\r\n[V1]\r\nVID=\r\n\r\n[V2]\r\nVID=\r\n";
  const std::vector<uint8_t> plain = Pattern(300);
  std::vector<uint8_t> enc = plain;
  firmware::Rc4Cipher cipher;
  cipher.InitStr(phrase);
  // RC4 is its own inverse, so enciphering with the phrase that also goes into the settings gives
  // what the window can turn back into `plain`.
  cipher.Process(enc.data(), enc.size());
  // The replies are listed in the order of the requests: the map is asked for twice, and the image
  // comes third.
  testsupport::HttpServer server({testsupport::HttpReply::Status(200, map),
                                  testsupport::HttpReply::Status(200, map),
                                  testsupport::HttpReply::Status(200, AsText(enc))});
  settings.serverUrl = server.Url("/fw/");
  settings.passPhrase = phrase;
  Open(SimBoard());
  auto* combo = Child<QComboBox>("ComboBox1");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(1).toStdString(), "V2");
  // An index of -1 means no selection, so the "V1" after the click was chosen by the click.
  EXPECT_EQ(combo->currentIndex(), -1);

  QTest::mouseClick(Child<QPushButton>("Button1"), Qt::LeftButton);
  EXPECT_EQ(combo->currentText().toStdString(), "V1");
  EXPECT_EQ(Child<QLineEdit>("firmwarename")->text().toStdString(), "cpu_v1.bin");
  WaitForPump();
  ASSERT_TRUE(errors.empty()) << errors.front();
  // Guards the index 2 below.
  ASSERT_GE(server.Requests().size(), 3u);
  // rfind with position 0 matches only at the start, which makes it a prefix test.
  EXPECT_EQ(server.Requests()[2].rfind("GET /fw/cpu_v1.bin HTTP/1.0\r\n", 0), 0u);
  // 2 mode writes, 2 pages of 64 writes and a commit, GPNVM bits 1 and 0.
  ASSERT_TRUE(sim->Monitor().WaitForCommands(2 + 2 * 65 + 2));
  const std::vector<uint8_t> flash = sim->Monitor().Flash();
  // Only the 300 image bytes are compared; the second page also holds the fill after them.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), flash.begin()));
  EXPECT_TRUE(sim->Monitor().GpnvmBit(0));
  const std::vector<std::string> log = Messages();
  EXPECT_NE(std::find(log.begin(), log.end(), std::string(STAMP) + "Done"), log.end());
  auto* bar = Child<QProgressBar>("ProgressBar1");
  // Without this, a bar left at 0 of 0 would pass the next check.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(AdvancedPageTest, ServiceFlashCancelledDoesNothing) {
  // With this board, a job that started in spite of the cancel would log "Looking for device...",
  // so an empty log proves that none did.
  shell::Form1Options o = NoBoard();
  int asked = 0;
  o.openDialog = [&]() -> std::optional<std::filesystem::path> {
    ++asked;
    return std::nullopt;
  };
  Open(std::move(o));
  form->Button4Click();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(AdvancedPageTest, ServiceFlashSendsTheLocalFileAsItIs) {
  const std::vector<uint8_t> image = Pattern(300);
  const std::filesystem::path file = dir.path / "raw.bin";
  WriteFile(file, AsText(image));
  shell::Form1Options o = SimBoard();
  o.openDialog = [&] { return std::optional<std::filesystem::path>(file); };
  settings.serviceWord = "Abcde";
  Open(std::move(o));
  ShowPage("TabSheet3");
  // The text equals settings.serviceWord, and the click that follows goes to the page itself. Both
  // come before Button4 is pressed.
  Child<QLineEdit>("VidEdit")->setText(QStringLiteral("Abcde"));
  QTest::mouseClick(Child<QWidget>("TabSheet3"), Qt::LeftButton, Qt::NoModifier, QPoint(300, 380));
  QTest::mouseClick(Child<QPushButton>("Button4"), Qt::LeftButton);
  WaitForPump();
  ASSERT_TRUE(errors.empty()) << errors.front();
  // 300 bytes take two pages, so this is 2 + 130 + 1 = 133 commands, one fewer than for the CPU
  // job: GPNVM bit 0 is not set, as checked below.
  ASSERT_TRUE(sim->Monitor().WaitForCommands(2 + 2 * 65 + 1));
  const std::vector<uint8_t> flash = sim->Monitor().Flash();
  // No cipher is involved: the flash holds the file's own bytes.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_FALSE(sim->Monitor().GpnvmBit(0));
  // The job stays on the Advanced page and writes no "Please Wait...".
  EXPECT_EQ(Child<QTabWidget>("PageControl1")->currentWidget(), Child<QWidget>("TabSheet3"));
  const std::vector<std::string> log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], std::string(STAMP) + "Looking for device...");
  EXPECT_EQ(log[1], std::string(STAMP) + "Start flash programming");
}

TEST_F(AdvancedPageTest, ServiceFlashOfAMissingFileShowsTheError) {
  shell::Form1Options o = SimBoard();
  o.openDialog = [&] { return std::optional<std::filesystem::path>(dir.path / "missing.bin"); };
  Open(std::move(o));
  // Calls the handler directly, so the service word isn't needed here.
  form->Button4Click();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing.bin"), std::string::npos);
  // The file fails before any job is started.
  EXPECT_FALSE(form->Pump().IsPumping());
}

TEST_F(AdvancedPageTest, ApplyEnciphersWithThePassPhraseField) {
  const std::filesystem::path file = dir.path / "plain.bin";
  const std::filesystem::path reference = dir.path / "reference.bin";
  WriteFile(file, AsText(Pattern(9000)));
  // A second copy with the same content, so that the window's output and the reference get
  // separate .enc files.
  WriteFile(reference, AsText(Pattern(9000)));
  shell::Form1Options o;
  // The dialog captures this by reference, so changing it later turns the next click into a
  // cancel.
  std::optional<std::filesystem::path> choice = file;
  o.openDialog = [&] { return choice; };
  // Differs from the typed phrase on purpose: the files match only if the field is used and not
  // the setting.
  settings.passPhrase = "setting phrase";
  Open(std::move(o));
  Child<QLineEdit>("KeyInput")->setText(QStringLiteral("typed phrase"));
  form->ApplyClick();
  firmware::EncryptFileTo(reference, "typed phrase");
  EXPECT_EQ(ReadFile(dir.path / "plain.bin.enc"), ReadFile(dir.path / "reference.bin.enc"));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(Messages().empty());  // nothing logged

  choice = std::nullopt;  // cancelled: nothing happens
  // The first result has to go, or the check below would find it and not a new one.
  std::filesystem::remove(dir.path / "plain.bin.enc");
  form->ApplyClick();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "plain.bin.enc"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(AdvancedPageTest, ApplyOnAnUnreadableFileShowsFileIoError) {
  shell::Form1Options o;
  // The folder is missing too, so the path can't be opened.
  o.openDialog = [&] { return std::optional<std::filesystem::path>(dir.path / "nowhere" / "x.bin"); };
  Open(std::move(o));
  form->ApplyClick();
  // This failure arrives in `messages`, while the missing file of Button4 arrives in `errors`.
  EXPECT_EQ(messages, (std::vector<std::string>{"File IO error"}));
  EXPECT_TRUE(errors.empty());
}
