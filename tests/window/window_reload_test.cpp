// The window and the command line on one data folder: the pages follow params.ini and
// tessel.ini as the real fwmanager executable changes them, and every write from the window
// applies only the user's own edit to what the file holds at that moment.
#include <gmock/gmock.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSignalSpy>
#include <algorithm>

#include "actions/store.h"
#include "bootmon/usb_board_finder.h"
#include "params/params.h"
#include "window_fixture.h"

namespace {

using Rows = std::vector<actions::Action>;

constexpr int ON_MUTE = 14;

const actions::Action A{"0x20", "0x1", "0x1", "first"};
const actions::Action B{"0x21", "0x2", "0x2", "second"};
const actions::Action C{"0x22", "0x3", "0x3", "third"};

class ReloadTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    WriteFile(settingsDir.path / "fwmanager.ini", "[Settings]\r\nLogFile=none\r\nDeviceBackend=sim\r\n");
  }

  // The command line on the window's data folder; its exit code must be 0.
  void Cli(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(env);
    p.start(FWM_BINARY,
            QStringList{"--settings", QString::fromStdString((settingsDir.path / "fwmanager.ini").string()),
                        "--data-dir", QString::fromStdString(dir.path.string())} +
                args);
    ASSERT_TRUE(p.waitForFinished(30000)) << args.join(' ').toStdString();
    EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": "
                               << p.readAllStandardError().toStdString();
  }

  // A board that is nowhere: the usb backend over an empty device tree.
  window::MainWindowOptions NoBoard() {
    window::MainWindowOptions o;
    bootmon::DeviceSettings ds;
    ds.bootMonitorPort = (dir.path / "no-such-tty").string();
    std::filesystem::create_directories(boardDir.path / "sys");
    std::filesystem::create_directories(boardDir.path / "dev");
    o.finder = std::make_unique<bootmon::UsbBoardFinder>(
        ds, bootmon::UsbPaths{boardDir.path / "sys", boardDir.path / "dev"});
    return o;
  }

  void OpenOnMute() {
    Open();
    ShowPage("i2cActionsPage");
    ClickRow(Child<QListWidget>("eventList"), ON_MUTE);
  }
  void AddInWindow(const char* address, const char* description) {
    Child<QLineEdit>("addressEdit")->setText(QString::fromLatin1(address));
    Child<QLineEdit>("registerEdit")->setText(QStringLiteral("0x9"));
    Child<QLineEdit>("valueEdit")->setText(QStringLiteral("0x9"));
    Child<QLineEdit>("descriptionEdit")->setText(QString::fromLatin1(description));
    Child<QPushButton>("addActionButton")->click();
  }
  Rows Shown() {
    auto* table = Child<QTreeWidget>("actionTable");
    Rows rows;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = table->topLevelItem(i);
      rows.push_back({item->text(0).toStdString(), item->text(1).toStdString(), item->text(2).toStdString(),
                      item->text(3).toStdString()});
    }
    return rows;
  }
  Rows Stored() { return actions::LoadEvent(Store(), "OnMute"); }
  std::filesystem::path Store() const { return dir.path / "tessel.ini"; }
  std::filesystem::path Params() const { return dir.path / "params.ini"; }
  void StoreRows(const Rows& rows, const actions::UserFlags& flags = {}) {
    actions::RewriteEvent(Store(), "OnMute", rows, flags);
  }
  QLineEdit* Field(const char* name) { return Child<QLineEdit>(name); }
  bool Logged(const std::string& line) {
    const std::vector<std::string> log = Messages();
    return std::find(log.begin(), log.end(), std::string(STAMP) + line) != log.end();
  }

  WindowTempDir settingsDir;
  WindowTempDir boardDir;
};

}  // namespace

TEST_F(ReloadTest, RowsAddedOnTheCommandLineStayWhenTheWindowAdds) {
  StoreRows({A});
  OpenOnMute();
  ASSERT_EQ(Shown(), Rows{A});

  // The window follows the store once the watch sees the change.
  Cli({"actions", "add", "OnMute", "0x30", "0x1", "0x2", "from the command line"});
  const actions::Action cli{"0x30", "0x1", "0x2", "from the command line"};
  QTRY_COMPARE(Shown().size(), size_t(2));
  EXPECT_EQ(Shown(), (Rows{A, cli}));

  // An add right after another process's, before the window reloads: the row still goes to
  // what the store holds at that moment.
  Cli({"actions", "add", "OnMute", "0x31", "0x1", "0x2", "second from the command line"});
  const actions::Action cli2{"0x31", "0x1", "0x2", "second from the command line"};
  AddInWindow("0x40", "from the window");
  const actions::Action mine{"0x40", "0x9", "0x9", "from the window"};
  EXPECT_EQ(Stored(), (Rows{A, cli, cli2, mine}));
  EXPECT_EQ(Shown(), Stored());
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReloadTest, DeleteTakesTheShownRowsWhereTheStoreHoldsThemNow) {
  struct Case {
    const char* name;
    Rows outside;                // the store as another process left it
    std::vector<size_t> chosen;  // rows of {A, B, C} as the window shows them
    Rows expected;
    bool logsGone;
  };
  const Case cases[] = {
      {"RowMovedUp", {B, C}, {2}, {B}, false},
      {"RowAppendedBehind", {A, B, C, A}, {0}, {B, C, A}, false},
      {"ChosenRowGone", {A, C}, {1}, {A, C}, true},
      {"OneGoneOneFound", {A, C}, {1, 2}, {A}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRows({A, B, C});
    OpenOnMute();
    ASSERT_EQ(Shown(), (Rows{A, B, C}));
    // Written with the core and no event processed after it: the window still shows the old rows.
    StoreRows(c.outside);
    mainWindow->OnDeleteActions(c.chosen);
    EXPECT_EQ(Stored(), c.expected);
    EXPECT_EQ(Shown(), c.expected);
    EXPECT_EQ(Logged("OnMute action 0x21 0x2 0x2 second changed in tessel.ini meanwhile; not deleted"),
              c.logsGone);
    EXPECT_TRUE(errors.empty());
    mainWindow.reset();
  }
}

TEST_F(ReloadTest, AFlagSetOnTheCommandLineSurvivesAClickOnAnother) {
  StoreRows({A});
  OpenOnMute();
  auto* pcm = Child<QCheckBox>("pcmSwapCheck");
  auto* dsd = Child<QCheckBox>("dsdSwapCheck");
  auto* fire = Child<QCheckBox>("fireEventsCheck");
  ASSERT_FALSE(pcm->isChecked());

  Cli({"actions", "add", "OnReset", "0x10", "0x1", "0x1", "--pcm-swap=1"});
  QTRY_VERIFY(pcm->isChecked());
  QTest::mouseClick(dsd, Qt::LeftButton);
  ASSERT_TRUE(dsd->isChecked());
  // A click alone writes nothing; the flags go with the next add.
  EXPECT_EQ(actions::LoadFlags(Store()), (actions::UserFlags{true, false, false}));

  // Set again before the window has seen it: the add still keeps it.
  Cli({"actions", "add", "OnReset", "0x11", "0x1", "0x1", "--fire-events=1"});
  AddInWindow("0x40", "");
  EXPECT_EQ(actions::LoadFlags(Store()), (actions::UserFlags{true, true, true}));
  EXPECT_TRUE(pcm->isChecked() && dsd->isChecked() && fire->isChecked());
  EXPECT_EQ(actions::LoadEvent(Store(), "OnReset").size(), 2u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReloadTest, DownloadFirmwareSavesOnlyTheFieldsTypedHere) {
  WriteFile(Params(),
            "[Parameters]\r\nDeviceName=Old\r\nManufacturer=Acme\r\nVID=0x1234\r\nPID=0x5678\r\n"
            "FeedBack=500\r\nFeedBack1=8\r\n");
  settings.passPhrase = "pass";
  Open(NoBoard());
  ShowPage("advancedPage");
  Field("ManufacturerEdit")->setText(QStringLiteral("Typed Here"));
  // Not waited for: the save itself reads the file as it is now.
  Cli({"params", "set", "DeviceName=X"});

  QTest::mouseClick(Child<QPushButton>("downloadFirmwareButton"), Qt::LeftButton);
  EXPECT_EQ(ReadFile(Params()),
            "[Parameters]\r\nDeviceName=X\r\nManufacturer=Typed Here\r\nVID=0x1234\r\n"
            "PID=0x5678\r\nFeedBack=500\r\nFeedBack1=8\r\n");
  EXPECT_EQ(Field("DevNameEdit")->text().toStdString(), "X");
  EXPECT_TRUE(errors.empty());

  // "Clear" the same way: what the command line set since is not written back.
  Cli({"params", "set", "FeedBack1=16"});
  mainWindow->OnClearParameters();
  EXPECT_EQ(ReadFile(Params()),
            "[Parameters]\r\nDeviceName=\r\nManufacturer=\r\nVID=\r\nPID=\r\nFeedBack=\r\nFeedBack1=16\r\n");
}

TEST_F(ReloadTest, TheUsersEditWinsOverTheSameFieldChangedOutsideAndSaysSo) {
  WriteFile(Params(), "[Parameters]\r\nDeviceName=Old\r\nManufacturer=Acme\r\nVID=0x1234\r\n");
  Open();
  ShowPage("advancedPage");
  QSignalSpy reloaded(mainWindow.get(), &window::MainWindow::storesReloaded);
  Field("DevNameEdit")->setText(QStringLiteral("Mine"));

  Cli({"params", "set", "DeviceName=Theirs", "VID=0x1111"});
  // The untouched field follows the file, the edited one stays, with one line.
  QTRY_COMPARE(Field("VidEdit")->text(), QStringLiteral("0x1111"));
  EXPECT_GE(reloaded.count(), 1);
  EXPECT_EQ(Field("DevNameEdit")->text().toStdString(), "Mine");
  const std::string kept = "DeviceName changed in params.ini meanwhile; keeping the value typed here";
  EXPECT_THAT(Messages(), ::testing::ElementsAre(std::string(STAMP) + kept));

  mainWindow->SaveParameters();
  const params::DeviceParams saved = params::LoadParameters(Params());
  EXPECT_EQ(saved.DeviceName, "Mine");
  EXPECT_EQ(saved.Manufacturer, "Acme");
  EXPECT_EQ(saved.VID, "0x1111");
  // Said once: the save does not repeat it.
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReloadTest, TheWatchOutlivesSavesThatReplaceTheFile) {
  Open();
  QSignalSpy reloaded(mainWindow.get(), &window::MainWindow::storesReloaded);
  // Each save renames a new file over the old one; the window keeps following all of them.
  for (const char* name : {"One", "Two", "Three"}) {
    Cli({"params", "set", std::string("DeviceName=").append(name).c_str()});
    QTRY_COMPARE(Field("DevNameEdit")->text(), QString::fromLatin1(name));
  }
  EXPECT_GE(reloaded.count(), 3);
  EXPECT_TRUE(Messages().empty());
}
