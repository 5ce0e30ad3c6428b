// The window as the user first sees it: controls, captions, sizes, initial states, start-up.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolTip>

#include "window/gradient_header.h"
#include "window_fixture.h"

namespace {

// Tests the main window right after it opens: its controls, captions, sizes, start-up data, typing
// limits and tab order. Settings and ini files that a test needs are written before Open(),
// because start-up is what picks them up. After that the tests fetch widgets by object name and
// compare what Qt reports with literal values. ShowPage() comes before checks that depend on a
// widget being visible, since Qt counts the children of a tab page that is not in front as hidden.
// The control table drives one test, and the small helpers read captions, find labels or count
// coloured pixels.
struct ControlCase {
  const char* name;
  // Compared through QObject::inherits(), so a control of a class derived from the named one also
  // matches.
  const char* className;
  const char* text;  // button, check box, label or line edit text; nullptr: not checked
};

// A control that is renamed, or whose caption changes, has to be changed here too, since the
// object name is the lookup key.
const ControlCase CONTROLS[] = {
    {"pages", "QTabWidget", nullptr},
    {"logView", "QPlainTextEdit", nullptr},
    {"versionBox", "QComboBox", nullptr},
    {"flashCpuButton", "QPushButton", "Flash CPU"},
    {"flashCpldButton", "QPushButton", "Flash CPLD"},
    {"progressBar", "QProgressBar", nullptr},
    {"eventList", "QListWidget", nullptr},
    {"actionTable", "QTreeWidget", nullptr},
    {"addressEdit", "QLineEdit", ""},
    {"registerEdit", "QLineEdit", ""},
    {"valueEdit", "QLineEdit", ""},
    {"descriptionEdit", "QLineEdit", ""},
    {"addActionButton", "QPushButton", "ADD I2C Cmd"},
    {"deleteActionsButton", "QPushButton", "DEL I2C Cmd"},
    {"pcmSwapCheck", "QCheckBox", "PCM Channels SWAP"},
    {"dsdSwapCheck", "QCheckBox", "DSD Channels SWAP"},
    {"fireEventsCheck", "QCheckBox", "Fire Events When In Idle"},
    {"filterEdit", "QLineEdit", "vid_1209&pid_0001"},
    {"writeConfigButton", "QPushButton", "Write Flash"},
    {"i2cStatus", "QLabel", ""},
    {"DevNameEdit", "QLineEdit", ""},
    {"ManufacturerEdit", "QLineEdit", ""},
    {"VidEdit", "QLineEdit", ""},
    {"PIDEdit", "QLineEdit", ""},
    {"FeedBackEdit", "QLineEdit", ""},
    {"FeedBackEdit1", "QLineEdit", ""},
    {"parametersBackdrop", "QFrame", nullptr},
    {"clearParametersButton", "QPushButton", "Clear"},
    {"downloadFirmwareButton", "QPushButton", "Download Firmware"},
    {"firmwareNameEdit", "QLineEdit", "index.html"},
    {"passPhraseEdit", "QLineEdit", nullptr},
    {"encryptButton", "QPushButton", "Apply"},
    {"serviceFlashButton", "QPushButton", "Flash"},
};

// Tries each caption-bearing base class in turn; QAbstractButton covers both push buttons and
// check boxes. A widget of some other kind yields a null QString, which compares as empty text, so
// give such rows nullptr in the table.
QString TextOf(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  return {};
}

// The label whose text is `text`, on the given page.
QLabel* LabelWithText(QWidget* page, const QString& text) {
  // findChildren() searches the whole subtree, so labels nested in frames or layouts inside the
  // page are found too. The match is exact, spaces and letter case included, and the first hit
  // wins if two labels share a text.
  for (QLabel* l : page->findChildren<QLabel*>())
    if (l->text() == text) return l;
  return nullptr;
}

}  // namespace

TEST_F(WindowTest, EveryControlHasItsNameClassAndCaption) {
  Open();
  for (const ControlCase& c : CONTROLS) {
    // The checks below repeat for each row from the same source lines, so the trace is what tells
    // which control failed.
    SCOPED_TRACE(c.name);
    QWidget* w = Child<QWidget>(c.name);
    // Ends the test rather than going on, because the next lines dereference w; rows after a
    // missing control are then not checked.
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->inherits(c.className)) << w->metaObject()->className();
    // This tests the pointer, not the text: only nullptr skips the comparison, and an empty
    // literal is still compared.
    if (c.text) {
      EXPECT_EQ(TextOf(w).toStdString(), c.text);
    }
  }
}

TEST_F(WindowTest, WindowHasTitleFixedClientSizeAndNoMaximiseButton) {
  Open();
  EXPECT_EQ(mainWindow->windowTitle().toStdString(), "Firmware Update Manager");
  // size() leaves out the window frame, so this is the client area. The window cannot be resized
  // because its minimum and maximum equal that same size, so the three values must change
  // together.
  EXPECT_EQ(mainWindow->size(), QSize(570, 547));
  EXPECT_EQ(mainWindow->minimumSize(), QSize(570, 547));
  EXPECT_EQ(mainWindow->maximumSize(), QSize(570, 547));
  const Qt::WindowFlags flags = mainWindow->windowFlags();
  // The other two hints are checked as well, so that dropping the maximise button by clearing all
  // the title bar hints would fail here.
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
}

TEST_F(WindowTest, HeaderBarSitsAboveThePagesWithItsCaption) {
  Open();
  // Looked up by type, not by object name, so the test relies on the header being the first
  // GradientHeader under the window.
  auto* header = mainWindow->findChild<window::GradientHeader*>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->caption().toStdString(), "  Version 1.10 OEM Maintenance Tool");
  EXPECT_EQ(header->geometry(), QRect(0, 0, 570, 25));
  EXPECT_TRUE(header->font().bold());
  EXPECT_EQ(header->font().family().toStdString(), "Arial");
  auto* pages = Child<QTabWidget>("pages");
  // The header takes the top 25 pixels and a gap of 4 follows, so the pages start at 29 in their
  // parent's coordinates.
  EXPECT_EQ(pages->geometry().top(), 25 + 4);
  // The header paints its gradient: silver at the right end, light blue at the left.
  const QImage img = header->grab().toImage();
  // The width comes from the image, not the widget: grab() renders in device pixels, so on a
  // scaled display the two differ.
  const QColor right = img.pixelColor(img.width() - 1, 1);
  const QColor left = img.pixelColor(0, 1);
  EXPECT_EQ(right.red(), right.blue());  // silver is grey
  // Comparing the channels with each other, not with exact colours, leaves room for the small
  // colour steps of a gradient.
  EXPECT_GT(left.blue(), left.red());
}

TEST_F(WindowTest, PagesComeInOrderWithTheFirstShown) {
  Open();
  auto* tabs = Child<QTabWidget>("pages");
  // Must hold before the loop, since widget(i) returns null for an index out of range.
  ASSERT_EQ(tabs->count(), 3);
  const char* names[] = {"programmingPage", "i2cActionsPage", "advancedPage"};
  const char* titles[] = {"Firmware Programming", "I2C Actions Setup", "Advanced"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabs->widget(i)->objectName().toStdString(), names[i]);
    EXPECT_EQ(tabs->tabText(i).toStdString(), titles[i]);
  }
  EXPECT_EQ(tabs->currentIndex(), 0);
}

TEST_F(WindowTest, FirmwarePageControlsHaveTheirSizesHintsAndStates) {
  Open();
  auto* versions = Child<QComboBox>("versionBox");
  EXPECT_EQ(versions->width(), 260);
  EXPECT_FALSE(versions->isEditable());
  // -1 is Qt's index for no selection, so nothing may be preselected at start-up.
  EXPECT_EQ(versions->currentIndex(), -1);
  EXPECT_EQ(versions->toolTip().toStdString(), "Select the firmware version to download");
  auto* flashCpu = Child<QPushButton>("flashCpuButton");
  EXPECT_EQ(flashCpu->width(), 160);
  EXPECT_TRUE(flashCpu->font().bold());
  EXPECT_EQ(flashCpu->toolTip().toStdString(), "Download the CPU firmware");
  auto* flashCpld = Child<QPushButton>("flashCpldButton");
  EXPECT_EQ(flashCpld->width(), 99);
  EXPECT_EQ(flashCpld->toolTip().toStdString(), "Download the CPLD firmware");
  EXPECT_FALSE(Child<QProgressBar>("progressBar")->isTextVisible());
  auto* log = Child<QPlainTextEdit>("logView");
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_EQ(log->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(log->font().family().toStdString(), "Arial");
}

// Pixels where red clearly leads: the red captions, never a hint's text.
int RedPixels(QWidget* w) {
  const QImage image = w->grab().toImage();
  int red = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Pure red (255, 0, 0) counts. White fails on green and blue, and so does an edge pixel
      // blended halfway to white (255, 128, 128), so only the solid parts of the letters are
      // counted.
      if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++red;
    }
  return red;
}

// The red captions stay red; the hints of those buttons are drawn like every other hint.
TEST_F(WindowTest, RedCaptionsKeepPlainHints) {
  Open();
  // The third button is the counter-example: its caption is not red, which shows that RedPixels()
  // can also return zero for a button.
  for (const char* name : {"flashCpuButton", "downloadFirmwareButton", "flashCpldButton"}) {
    SCOPED_TRACE(name);
    auto* button = Child<QPushButton>(name);
    // "Download Firmware" has no hint of its own; one lent for the test shows the same thing.
    const QString hint =
        button->toolTip().isEmpty() ? QStringLiteral("Download the firmware") : button->toolTip();
    // The button's own page has to be in front before it is grabbed and before its position is
    // mapped to the screen for the hint.
    ShowPage(name == std::string("downloadFirmwareButton") ? "advancedPage" : "programmingPage");
    // Both sides are booleans: red must be found exactly when the button is not flashCpldButton.
    // Wrapping the literal in std::string makes this compare the characters, not two pointers.
    EXPECT_EQ(RedPixels(button) > 0, name != std::string("flashCpldButton"));
    // Passing the button as the hint's widget matters: Qt applies a widget's style sheet to its
    // tool tips too, so a red colour set without a selector would show up in the hint.
    QToolTip::showText(button->mapToGlobal(QPoint(4, 4)), hint, button);
    QWidget* tip = nullptr;
    // QToolTip gives no access to its widget, so the hint is found among the top-level windows by
    // the object name Qt gives it. The visibility test skips a hint that is already hidden.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) tip = w;
    ASSERT_NE(tip, nullptr) << "no hint shown";
    EXPECT_EQ(RedPixels(tip), 0);
    QToolTip::hideText();
    QApplication::processEvents();
  }
}

TEST_F(WindowTest, LogStartsWithTwoEmptyLinesAndStampsEachMessage) {
  Open();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"", ""}));
  mainWindow->PrintLog("Done");
  mainWindow->PrintLog("");
  // An empty message still gets its own line, made of the stamp and its trailing space, while the
  // two opening lines carry no stamp. The time is a literal, so this holds only while the window
  // runs on a fixed clock.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"", "", "01/03/2024 09:05 Done", "01/03/2024 09:05 "}));
}

TEST_F(WindowTest, I2CPageStartsWithEventsAndColumnsAndNothingToEdit) {
  Open();
  // Needed for the isVisible() check on the delete button further down: with this page behind
  // another, that check would pass whatever the button's own state.
  ShowPage("i2cActionsPage");
  auto* events = Child<QListWidget>("eventList");
  // Compared by row number, so the order of the events counts as well as their names.
  const char* expected[] = {"OnReset",     "OnModuleSelect", "OnModuleDeselect", "OnRateChange",
                            "On384Set",    "On352Set",       "On192Set",         "On176Set",
                            "On96Set",     "On88Set",        "On48Set",          "On44Set",
                            "OnDSDEnable", "OnDSDDisable",   "OnMute",           "OnVolumeChange"};
  // Guards the loop, as item(i) returns null past the last row.
  ASSERT_EQ(events->count(), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(events->item(i)->text().toStdString(), expected[i]);
  EXPECT_EQ(events->currentRow(), -1);
  EXPECT_EQ(events->visualItemRect(events->item(3)).height(), 20);

  auto* list = Child<QTreeWidget>("actionTable");
  ASSERT_EQ(list->columnCount(), 4);
  const char* headers[] = {"Address", "Register", "Value", "Description"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(list->headerItem()->text(c).toStdString(), headers[c]);
  EXPECT_EQ(list->columnWidth(0), 70);
  EXPECT_EQ(list->columnWidth(1), 75);
  EXPECT_EQ(list->columnWidth(2), 49);
  // Only a lower bound, unlike the exact widths of the first three columns.
  EXPECT_GE(list->columnWidth(3), 150);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(list->header()->sectionsClickable());
  EXPECT_FALSE(list->rootIsDecorated());
  // A column dragged wider than its limit stops at the limit.
  list->header()->resizeSection(0, 200);
  // Each column has its own limit: asked for 200, column 0 ends at 80 and column 2 at 70. The
  // resizing changes the widths, so it has to follow the checks of the initial ones.
  list->header()->resizeSection(2, 200);
  EXPECT_EQ(list->columnWidth(0), 80);
  EXPECT_EQ(list->columnWidth(2), 70);

  for (const char* name : {"addressEdit", "registerEdit", "valueEdit", "descriptionEdit", "addActionButton"})
    EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name;
  auto* del = Child<QPushButton>("deleteActionsButton");
  EXPECT_FALSE(del->isVisible());
  EXPECT_FALSE(del->isEnabled());
  auto* status = Child<QLabel>("i2cStatus");
  EXPECT_TRUE(status->text().isEmpty());
  EXPECT_TRUE(status->font().bold());
  for (const char* text : {"Events", "I2C Command List", "I2C Address", "Register", "Value", "Description"})
    EXPECT_NE(LabelWithText(Child<QWidget>("i2cActionsPage"), QString::fromLatin1(text)), nullptr) << text;
}

TEST_F(WindowTest, AdvancedPageHidesTheServiceControlsAndMasksThePassPhrase) {
  settings.passPhrase = "secret phrase";
  Open();
  // Without this the four controls would count as invisible merely because their page is not in
  // front, and the loop below would prove nothing.
  ShowPage("advancedPage");
  for (const char* name : {"passPhraseEdit", "encryptButton", "serviceFlashButton", "firmwareNameEdit"})
    EXPECT_FALSE(Child<QWidget>(name)->isVisible()) << name;
  auto* key = Child<QLineEdit>("passPhraseEdit");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(key->text().toStdString(), "secret phrase");
  // text() returns the real phrase even in password mode; displayText() returns what is drawn, so
  // the masking shows only here.
  EXPECT_EQ(key->displayText().toStdString().find("secret"), std::string::npos);
  EXPECT_TRUE(Child<QPushButton>("downloadFirmwareButton")->font().bold());
  for (const char* text : {"Device Name", "Manufacturer", "Power", "mA", "Feedback", "ms"})
    EXPECT_NE(LabelWithText(Child<QWidget>("advancedPage"), QString::fromLatin1(text)), nullptr) << text;
  // The pass phrase never reaches the log.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(WindowTest, LabelsAndFilterShowTheDefaultIdsOfTheSettings) {
  settings.defaultVid = 0xABCD;
  settings.defaultPid = 0x0042;
  Open();
  auto* page = Child<QWidget>("advancedPage");
  // The ids appear as lower-case hex, so 0xABCD reads 0xabcd. The two captions space their
  // brackets differently, and LabelWithText() needs them exactly so.
  EXPECT_NE(LabelWithText(page, QStringLiteral("VID ( 0xabcd )")), nullptr);
  EXPECT_NE(LabelWithText(page, QStringLiteral("PID (0x0042)")), nullptr);
  // The filter uses the same ids without the 0x prefix but keeps four digits, so 0x0042 becomes
  // pid_0042.
  EXPECT_EQ(Child<QLineEdit>("filterEdit")->text().toStdString(), "vid_abcd&pid_0042");
}

TEST_F(WindowTest, StartUpLoadsParametersAndFlagsFromTheDataFolder) {
  // The values cover several forms at once: CRLF line ends, a quoted value whose quotes are
  // dropped ('Acme' loads as Acme), and keys in differing letter case.
  WriteFile(dir.path / "params.ini",
            "[Parameters]\r\nDeviceName=Studio DAC\r\nManufacturer='Acme'\r\nVID=0x1234\r\nPID=0x5678\r\n"
            "feedback=500\r\nFeedBack1=8\r\n");
  // The swap flags are read through their low byte: 1 stays 1 and ticks the box, while 256 is
  // 0x100, whose low byte is 0, and leaves it clear.
  WriteFile(dir.path / "tessel.ini",
            "[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=1\r\nDSD_CHANNELS_SWAP=256\r\nEVENT_MODE=1\r\n");
  Open();
  // Appending an empty path adds a trailing separator, so the folder is expected to end with one.
  EXPECT_EQ(mainWindow->DataFolder(), (dir.path / "").string());
  const params::DeviceParams p = mainWindow->Advanced().parameters();
  EXPECT_EQ(p.DeviceName, "Studio DAC");
  EXPECT_EQ(p.Manufacturer, "Acme");
  EXPECT_EQ(p.VID, "0x1234");
  EXPECT_EQ(p.PID, "0x5678");
  // The key names mislead here: feedback fills the power field and FeedBack1 the interval field.
  EXPECT_EQ(p.MaxPowerMa, "500");
  EXPECT_EQ(p.IntervalMs, "8");
  EXPECT_TRUE(Child<QCheckBox>("pcmSwapCheck")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>("dsdSwapCheck")->isChecked());  // 256: low 8 bits are zero
  EXPECT_TRUE(Child<QCheckBox>("fireEventsCheck")->isChecked());
  EXPECT_EQ(Child<QComboBox>("versionBox")->count(), 0);  // no server: empty, nothing logged
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, FieldsStopAtTheirTypingLimits) {
  Open();
  ShowPage("advancedPage");
  const QString longText(70, QLatin1Char('a'));
  auto* name = Child<QLineEdit>("DevNameEdit");
  auto* maker = Child<QLineEdit>("ManufacturerEdit");
  // Simulated key presses go through the same input handling as a user's typing, which is where
  // the limits apply; setting the text from code would not test them.
  QTest::keyClicks(name, longText);
  QTest::keyClicks(maker, longText);
  EXPECT_EQ(name->text().size(), 64);
  EXPECT_EQ(maker->text().size(), 32);

  ShowPage("i2cActionsPage");
  auto* filter = Child<QLineEdit>("filterEdit");
  // The field starts out filled with the default filter, and typing would otherwise add to that.
  filter->clear();
  // Twenty characters are typed and seventeen stay: the letters turn to lower case and the
  // trailing XYZ is not taken.
  QTest::keyClicks(filter, QStringLiteral("VID_ABCD&PID_EF01XYZ"));
  EXPECT_EQ(filter->text().toStdString(), "vid_abcd&pid_ef01");
}

// The limits stop typing only: a longer name from params.ini is shown and saved back whole.
TEST_F(WindowTest, TypingLimitsLeaveALongerStoredNameWhole) {
  // Seventy characters, six more than the 64 that typing allows in this field.
  const std::string longName(70, 'n');
  WriteFile(dir.path / "params.ini", "[Parameters]\r\nDeviceName=" + longName + "\r\n");
  Open();
  ShowPage("advancedPage");
  auto* name = Child<QLineEdit>("DevNameEdit");
  EXPECT_EQ(name->text().toStdString(), longName);
  name->setFocus();
  // Moves the cursor to the end without selecting. A selection would be replaced by the typed key,
  // and the refusal checked next would not be tested.
  name->end(false);
  QTest::keyClicks(name, QStringLiteral("x"));
  EXPECT_EQ(name->text().toStdString(), longName);
  // Deleting must still work above the limit, one character at a time: 70 becomes 69, and the text
  // is not cut down to 64.
  QTest::keyClick(name, Qt::Key_Backspace);
  EXPECT_EQ(name->text().size(), 69);
}

TEST_F(WindowTest, TabRunsThroughTheParameterFieldsInOrder) {
  Open();
  ShowPage("advancedPage");
  const char* order[] = {"DevNameEdit", "ManufacturerEdit", "VidEdit",
                         "PIDEdit",     "FeedBackEdit",     "FeedBackEdit1"};
  QWidget* w = Child<QWidget>(order[0]);
  for (size_t i = 1; i < std::size(order); ++i) {
    // The focus chain also holds labels, frames and hidden widgets, which the Tab key passes over,
    // so the loop does the same. It steps before it tests, or it would stop at the field it is
    // already on. The chain is a ring, so the search ends as long as one field in it is visible
    // and takes Tab.
    do {
      w = w->nextInFocusChain();
    } while (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible());
    EXPECT_EQ(w->objectName().toStdString(), order[i]);
  }
}

// Tab runs through every page's controls in the order of the layout, page after page; the
// two controls that are never shown are left out.
TEST_F(WindowTest, TabRunsThroughThePagesInLayoutOrder) {
  Open();
  auto* pages = Child<QTabWidget>("pages");
  // Visibility is not tested here, so this list includes controls that are hidden at start, such
  // as passPhraseEdit and encryptButton.
  const std::vector<std::string> expected = {"logView",
                                             "versionBox",
                                             "flashCpuButton",
                                             "flashCpldButton",
                                             "eventList",
                                             "addressEdit",
                                             "registerEdit",
                                             "valueEdit",
                                             "descriptionEdit",
                                             "addActionButton",
                                             "actionTable",
                                             "pcmSwapCheck",
                                             "dsdSwapCheck",
                                             "fireEventsCheck",
                                             "filterEdit",
                                             "writeConfigButton",
                                             "passPhraseEdit",
                                             "encryptButton",
                                             "serviceFlashButton",
                                             "DevNameEdit",
                                             "ManufacturerEdit",
                                             "VidEdit",
                                             "PIDEdit",
                                             "FeedBackEdit",
                                             "FeedBackEdit1",
                                             "clearParametersButton",
                                             "downloadFirmwareButton"};
  // isAncestorOf() is false for the page itself and for widgets outside the pages, such as the tab
  // bar, so only what lies inside a page is collected.
  const auto onAPage = [pages](QWidget* w) {
    for (int i = 0; i < pages->count(); ++i)
      if (pages->widget(i)->isAncestorOf(w)) return true;
    return false;
  };
  std::vector<std::string> chain;
  QWidget* w = pages;
  // One full turn of the ring, starting and ending at the tab widget, so each widget is looked at
  // once.
  do {
    w = w->nextInFocusChain();
    const std::string name = w->objectName().toStdString();
    // The focus policy drops labels and frames, and the name test drops widgets that were given no
    // object name, which the expected list could not mention.
    if ((w->focusPolicy() & Qt::TabFocus) && onAPage(w) && !name.empty() && name != "deleteActionsButton" &&
        name != "firmwareNameEdit")
      chain.push_back(name);
  } while (w != pages);
  // The whole lists are compared, so a missing, extra or swapped control fails. A new named
  // control that takes Tab on one of the pages must be added to the expected list at its place in
  // the layout.
  EXPECT_EQ(chain, expected);
}
