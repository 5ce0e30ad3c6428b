// The "I2C Actions Setup" page: choosing an event, adding, selecting and deleting actions,
// and "Write Flash" against the simulated module.
#include <gmock/gmock.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <algorithm>

#include "actions/store.h"
#include "sim/sim_audio_device.h"
#include "window_fixture.h"

namespace {

// Zero-based rows of the event list, used both for clicks and as the number of Down presses needed
// from row 0.
constexpr int ON_MUTE = 14;
constexpr int ON_VOLUME_CHANGE = 15;

// The first address is written "$20" and the others with "0x", so a test can tell whether the page
// shows stored text untouched or rewrites it.
const char* const MUTE_STORE =
    "[OnMute]\r\np0_Address=$20\r\np0_Register=0x3\r\np0_Value=0x0\r\np0_Description=amplifier mute\r\n"
    "p1_Address=0x21\r\np1_Register=0x4\r\np1_Value=0x1\r\np1_Description=second\r\n"
    "p2_Address=0x22\r\np2_Register=0x5\r\np2_Value=0x2\r\np2_Description=third\r\n";

class I2CPageTest : public WindowTest {
 protected:
  // Opens the window and looks up the page's widgets. Call it after writing the store; the
  // pointers belong to the window and dangle once TearDown has reset it.
  void OpenPage() {
    Open();
    ShowPage("i2cActionsPage");
    events = Child<QListWidget>("eventList");
    list = Child<QTreeWidget>("actionTable");
    address = Child<QLineEdit>("addressEdit");
    reg = Child<QLineEdit>("registerEdit");
    value = Child<QLineEdit>("valueEdit");
    description = Child<QLineEdit>("descriptionEdit");
    status = Child<QLabel>("i2cStatus");
  }
  void ChooseEvent(int row) { ClickRow(events, row); }
  // Reads all four columns of each row as text, so a whole table can be compared in one
  // expectation, order included.
  std::vector<std::vector<std::string>> Rows() {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      std::vector<std::string> r;
      r.reserve(4);
      for (int c = 0; c < 4; ++c) r.push_back(list->topLevelItem(i)->text(c).toStdString());
      rows.push_back(r);
    }
    return rows;
  }
  // Clearing first makes the typed text replace the old one. The keys then go through the edit's
  // own input handling, unlike a plain setText.
  void Type(QLineEdit* edit, const char* text) {
    edit->clear();
    QTest::keyClicks(edit, QString::fromUtf8(text));
  }
  std::filesystem::path Store() const { return dir.path / "tessel.ini"; }

  QListWidget* events = nullptr;
  QTreeWidget* list = nullptr;
  QLineEdit *address = nullptr, *reg = nullptr, *value = nullptr, *description = nullptr;
  QLabel* status = nullptr;
};

}  // namespace

TEST_F(I2CPageTest, ChoosingAnEventPreparesTheEditsAndLoadsItsActions) {
  WriteFile(Store(), MUTE_STORE);
  OpenPage();
  // setText works on edits that are still disabled, so every field can hold an old value before
  // the event is chosen. Whatever is empty afterwards was cleared by the choice.
  address->setText(QStringLiteral("0x30"));
  reg->setText(QStringLiteral("1"));
  value->setText(QStringLiteral("2"));
  description->setText(QStringLiteral("old"));
  status->setText(QStringLiteral("Flash updated!"));

  ChooseEvent(ON_MUTE);

  for (QWidget* w :
       std::initializer_list<QWidget*>{address, reg, value, description, Child<QWidget>("addActionButton")})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(address->text().toStdString(), "0x30");
  EXPECT_TRUE(reg->text().isEmpty());
  EXPECT_TRUE(value->text().isEmpty());
  EXPECT_TRUE(description->text().isEmpty());
  EXPECT_TRUE(status->text().isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), reg);  // Address holds text
  // Rows as the store gives them: "$20" is not normalised.
  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"$20", "0x3", "0x0", "amplifier mute"},
                                                           {"0x21", "0x4", "0x1", "second"},
                                                           {"0x22", "0x5", "0x2", "third"}}));

  // With an empty address the focus goes there instead of to the register, the other branch of the
  // focus rule checked above.
  address->clear();
  ChooseEvent(0);  // OnReset: nothing stored
  EXPECT_EQ(QApplication::focusWidget(), address);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(I2CPageTest, OnlyASelectionChoosesAnEvent) {
  WriteFile(Store(), MUTE_STORE);
  OpenPage();
  auto* add = Child<QWidget>("addActionButton");
  // Tabbing into the list makes its first row current without selecting it: no choice yet.
  events->setFocus(Qt::TabFocusReason);
  // An empty string is how the page reports that no event has been chosen.
  EXPECT_EQ(mainWindow->I2cActions().selectedEvent(), "");
  EXPECT_FALSE(add->isEnabled());
  EXPECT_FALSE(address->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), events);

  // Arrow keys select as they move.
  for (int i = 0; i < ON_MUTE; ++i) QTest::keyClick(events, Qt::Key_Down);
  EXPECT_EQ(mainWindow->I2cActions().selectedEvent(), "OnMute");
  EXPECT_TRUE(add->isEnabled());
  EXPECT_EQ(Rows().size(), 3u);

  // Ctrl+click on the chosen event would unselect it; the choice stays and nothing reloads.
  reg->setText(QStringLiteral("kept"));
  ClickRow(events, ON_MUTE, Qt::ControlModifier);
  EXPECT_EQ(mainWindow->I2cActions().selectedEvent(), "OnMute");
  EXPECT_EQ(events->selectedItems().size(), 1);
  EXPECT_EQ(reg->text().toStdString(), "kept");
  EXPECT_TRUE(errors.empty());
}

TEST_F(I2CPageTest, AddNormalisesTheRowAndWritesTheStore) {
  OpenPage();
  // The ticked box comes back as EVENT_MODE=1 in the stored options, which shows that adding an
  // action also saves the check boxes.
  Child<QCheckBox>("fireEventsCheck")->setChecked(true);
  ChooseEvent(ON_MUTE);
  Type(address, "0x20");
  Type(reg, "3");
  // The value is reduced to its low byte: 0x1FF becomes 0xFF. The register "3" only gains its
  // prefix and becomes "0x3".
  Type(value, "0x1FF");
  Type(description, "amplifier mute");
  // Remembered before the click so the comparison holds for whichever widget typing left focused.
  QWidget* focused = QApplication::focusWidget();
  Child<QPushButton>("addActionButton")->click();  // a mouse click would hand the focus to the button itself

  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"0x20", "0x3", "0xFF", "amplifier mute"}}));
  EXPECT_EQ(
      ReadFile(Store()),
      "[OnMute]\r\np0_Address=0x20\r\np0_Register=0x3\r\np0_Value=0xFF\r\np0_Description=amplifier mute\r\n"
      "\r\n[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=1\r\n");
  // The edits keep their texts and the focus stays where it was.
  EXPECT_EQ(reg->text().toStdString(), "3");
  EXPECT_EQ(description->text().toStdString(), "amplifier mute");
  EXPECT_EQ(QApplication::focusWidget(), focused);
  EXPECT_TRUE(errors.empty());
}

TEST_F(I2CPageTest, AddWithABadNumberTextShowsTheErrorAndChangesNothing) {
  OpenPage();
  ChooseEvent(ON_MUTE);
  // Two different bad inputs, one error each: first an empty address with a good value, then a
  // good address with "zz" as the value.
  Type(address, "");
  Type(reg, "3");
  Type(value, "1");
  QTest::mouseClick(Child<QPushButton>("addActionButton"), Qt::LeftButton);
  Type(address, "0x20");
  Type(value, "zz");
  QTest::mouseClick(Child<QPushButton>("addActionButton"), Qt::LeftButton);

  EXPECT_EQ(errors,
            (std::vector<std::string>{"Please insert a valid Hex Value", "Please insert a valid Hex Value"}));
  EXPECT_TRUE(Rows().empty());
  // No store existed before, so a missing file proves that neither failed attempt reached the
  // write.
  EXPECT_FALSE(std::filesystem::exists(Store()));
  // The program goes on: a good action is added after the error.
  Type(value, "7");
  QTest::mouseClick(Child<QPushButton>("addActionButton"), Qt::LeftButton);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(I2CPageTest, SelectingARowFillsTheEditsButNotTheDescription) {
  WriteFile(Store(), MUTE_STORE);
  OpenPage();
  ChooseEvent(ON_MUTE);
  // The stored description of row 1 is "second"; a different text here shows that selecting a row
  // leaves this edit alone.
  description->setText(QStringLiteral("typed"));
  ClickRow(list, 1);
  EXPECT_EQ(address->text().toStdString(), "0x21");
  EXPECT_EQ(reg->text().toStdString(), "0x4");
  EXPECT_EQ(value->text().toStdString(), "0x1");
  EXPECT_EQ(description->text().toStdString(), "typed");
  auto* del = Child<QPushButton>("deleteActionsButton");
  // The button is enabled with a selection yet not visible, so the tests delete through the Delete
  // key.
  EXPECT_TRUE(del->isEnabled());
  EXPECT_FALSE(del->isVisible());
  ClickRow(list, 0, Qt::ControlModifier);  // the row just added to the selection fills the edits
  EXPECT_EQ(address->text().toStdString(), "$20");
}

struct DeleteCase {
  const char* name;
  Qt::KeyboardModifiers modifiers;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the page helpers from I2CPageTest and adds only the parameter, so each modifier
// combination runs on its own window and folder.
class I2CDeleteTest : public I2CPageTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(I2CDeleteTest, DeleteKeyRemovesTheSelectedRowsWhateverTheModifiers) {
  // A second event is stored after OnMute, to show that deleting from one section leaves the other
  // intact.
  WriteFile(Store(),
            MUTE_STORE + std::string("\r\n[OnReset]\r\np0_Address=0x1\r\np0_Register=0x2\r\np0_Value=0x3\r\n"
                                     "p0_Description=\r\n"));
  OpenPage();
  ChooseEvent(ON_MUTE);
  ClickRow(list, 0);
  // Ctrl adds row 2 to row 0, giving a selection with a gap. Row 1 must survive although rows on
  // both sides of it go.
  ClickRow(list, 2, Qt::ControlModifier);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete, GetParam().modifiers);

  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"0x21", "0x4", "0x1", "second"}}));
  // The rewritten section moves behind [OnReset], and its remaining action is renumbered from p1
  // to p0. The options section is added at the end, although the original text had none.
  EXPECT_EQ(ReadFile(Store()),
            "[OnReset]\r\np0_Address=0x1\r\np0_Register=0x2\r\np0_Value=0x3\r\np0_Description=\r\n"
            "\r\n[OnMute]\r\np0_Address=0x21\r\np0_Register=0x4\r\np0_Value=0x1\r\np0_Description=second\r\n"
            "\r\n[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=0\r\n");
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Window, I2CDeleteTest,
                         ::testing::Values(DeleteCase{"Plain", Qt::NoModifier},
                                           DeleteCase{"Shift", Qt::ShiftModifier},
                                           DeleteCase{"Ctrl", Qt::ControlModifier},
                                           DeleteCase{"ShiftCtrl", Qt::ShiftModifier | Qt::ControlModifier}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2CPageTest, DeletingTheLastActionRemovesTheSection) {
  WriteFile(Store(),
            "[OnMute]\r\np0_Address=0x20\r\np0_Register=0x3\r\np0_Value=0x0\r\np0_Description=x\r\n");
  OpenPage();
  ChooseEvent(ON_MUTE);
  ClickRow(list, 0);
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_TRUE(Rows().empty());
  // No empty [OnMute] header stays behind; only the options section is left.
  EXPECT_EQ(ReadFile(Store()),
            "[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=0\r\n");
}

TEST_F(I2CPageTest, FailedRewriteLeavesTheListAsTheNextRewriteWillStoreIt) {
  WriteFile(Store(), MUTE_STORE);
  OpenPage();
  ChooseEvent(ON_MUTE);
  // Done after the event was loaded, so the list is filled and only the later writes fail.
  std::filesystem::remove_all(dir.path);  // the store's folder goes away: every write fails

  Type(address, "0x40");
  Type(reg, "1");
  Type(value, "2");
  Child<QPushButton>("addActionButton")->click();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Cannot write"));
  ASSERT_EQ(Rows().size(), 4u);  // the row was appended before the rewrite failed
  EXPECT_EQ(Rows()[3][0], "0x40");

  // Row 3 is the one whose write failed. Deleting it together with row 0 checks that the list also
  // drops rows when the rewrite fails, which leaves the second and third stored actions.
  ClickRow(list, 0);
  ClickRow(list, 3, Qt::ControlModifier);
  QTest::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"0x21", "0x4", "0x1", "second"},
                                                           {"0x22", "0x5", "0x2", "third"}}));

  // The folder is back: the next rewrite stores exactly what the list shows.
  std::filesystem::create_directories(dir.path);
  // With an event chosen, Delete rewrites the store even when nothing is selected. That gives a
  // rewrite without changing the list, and the two actions loaded back match the two rows shown.
  list->clearSelection();
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(actions::LoadEvent(Store(), "OnMute").size(), 2u);
}

// Without a chosen event Delete writes nothing at all, unlike Delete with an event chosen and an
// empty selection, which still rewrites the store.
TEST_F(I2CPageTest, DeleteBeforeAnyEventDoesNothingAndShowsNoError) {
  OpenPage();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  QTest::keyClick(list, Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(std::filesystem::exists(Store()));
}

TEST_F(I2CPageTest, AddBeyondWhatTheBlockCarriesIsRefusedInTheStatusLabel) {
  std::string text = "[OnVolumeChange]\r\n";
  // Fills the event with ten actions, p0 to p9. The loop stays below ten, so the decimal digit
  // after "0x" is also the right hex digit.
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    text += "p" + n + "_Address=0x20\r\n";
    text += "p" + n + "_Register=0x" + std::to_string(i) + "\r\n";
    text += "p" + n + "_Value=0x1\r\n";
    text += "p" + n + "_Description=\r\n";
  }
  WriteFile(Store(), text);
  OpenPage();
  ChooseEvent(ON_VOLUME_CHANGE);
  ASSERT_EQ(Rows().size(), 10u);
  Type(address, "0x20");
  Type(reg, "0x10");
  Type(value, "0x1");
  QTest::mouseClick(Child<QPushButton>("addActionButton"), Qt::LeftButton);
  // The refusal is reported in the label and not through the error hook, so the test expects text
  // here and an empty error list below. The wording itself is left open.
  EXPECT_FALSE(status->text().isEmpty());
  EXPECT_EQ(Rows().size(), 10u);
  // An exact match also rules out a rewrite with unchanged actions, since a rewrite would have
  // added the options section.
  EXPECT_EQ(ReadFile(Store()), text);
  EXPECT_TRUE(errors.empty());
  // Choosing an event clears the refusal.
  ChooseEvent(0);
  EXPECT_TRUE(status->text().isEmpty());
}

class WriteFlashTest : public I2CPageTest {
 protected:
  void SetUp() override {
    I2CPageTest::SetUp();
    // Must happen before Open, which hands the settings to the window's constructor.
    settings.device.backend = bootmon::Backend::Sim;
  }
};

// The filter edit is left as the window filled it, and no store exists, so an update must also
// succeed with no actions at all.
TEST_F(WriteFlashTest, SimulatedDeviceIsUpdatedWithTheDefaultFilter) {
  OpenPage();
  QTest::mouseClick(Child<QPushButton>("writeConfigButton"), Qt::LeftButton);
  EXPECT_EQ(status->text().toStdString(), "Flash updated!");
  EXPECT_TRUE(errors.empty());
}

TEST_F(WriteFlashTest, AnotherFilterFindsNoDeviceEvenWithABadStore) {
  // The value "zz" cannot be parsed. No error appears in this test because the search for the
  // device comes first and ends the attempt before the stored text matters.
  WriteFile(Store(), "[OnReset]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=zz\r\n");
  OpenPage();
  auto* filter = Child<QLineEdit>("filterEdit");
  Type(filter, "vid_dead&pid_beef");
  QTest::mouseClick(Child<QPushButton>("writeConfigButton"), Qt::LeftButton);
  EXPECT_EQ(status->text().toStdString(), "Audio Device Not Found!");
  EXPECT_TRUE(errors.empty());
}

TEST_F(WriteFlashTest, BadStoredTextWithTheDevicePresentShowsTheErrorAndLeavesTheLabelEmpty) {
  WriteFile(Store(), "[OnReset]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=zz\r\n");
  OpenPage();
  // An old success text is put in the label, so an empty label at the end shows that the attempt
  // cleared it before failing.
  status->setText(QStringLiteral("Flash updated!"));
  QTest::mouseClick(Child<QPushButton>("writeConfigButton"), Qt::LeftButton);
  EXPECT_EQ(errors, (std::vector<std::string>{"Please insert a valid Hex Value"}));
  EXPECT_TRUE(status->text().isEmpty());
}

TEST_F(I2CPageTest, WriteFlashSendsTheBoxesAsShownAndReportsAShortWrite) {
  const std::string stored =
      "[OnReset]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=0xFF\r\n\r\n"
      "[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=1\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=0\r\n";
  WriteFile(Store(), stored);
  auto owned = std::make_unique<sim::SimAudioDevice>();
  // Taken before the move, since ownership passes to the options and then on to the window. The
  // pointer is only for looking at the device and is used while the window is alive.
  sim::SimAudioDevice* sim = owned.get();
  window::MainWindowOptions options;
  options.audio = std::move(owned);
  // Open is called directly because OpenPage takes no options; the status label is therefore the
  // only page pointer this test sets.
  Open(std::move(options));
  ShowPage("i2cActionsPage");
  status = Child<QLabel>("i2cStatus");
  // Changed on screen only: the device gets the boxes, the store keeps its flags.
  Child<QCheckBox>("pcmSwapCheck")->setChecked(false);
  Child<QCheckBox>("dsdSwapCheck")->setChecked(true);

  Child<QPushButton>("writeConfigButton")->click();
  EXPECT_EQ(status->text().toStdString(), "Flash updated!");
  ASSERT_EQ(sim->Blocks().size(), 1u);
  // The block is 1024 bytes, zero unless set below. The stored action puts its value 0xFF at
  // offset 0, its register 0x01 at 2 and its address 0x20 at 3. With PCM unticked and DSD ticked,
  // byte 1004 is the only other one set.
  std::vector<uint8_t> expected(1024, 0);
  expected[0] = 0xFF, expected[2] = 0x01, expected[3] = 0x20;
  expected[1004] = 1;
  EXPECT_EQ(sim->Blocks()[0], expected);
  // The store still says PCM 1 and DSD 0, so writing the flash did not save the boxes.
  EXPECT_EQ(ReadFile(Store()), stored);

  // Applies to one write: the device takes 100 bytes, and the page must report that count against
  // the full 1024.
  sim->ShortenNextWrite(100);
  Child<QPushButton>("writeConfigButton")->click();
  EXPECT_EQ(status->text().toStdString(), "Write failed: 100 of 1024 bytes sent");
  // Two attempts opened the device twice and none is left open, so the handle is released after a
  // short write as well.
  EXPECT_EQ(sim->OpenNow(), 0u);
  EXPECT_EQ(sim->OpenCount(), 2u);
  EXPECT_TRUE(errors.empty());
}

// The event list's drawing on its own: the item's background, the name 2 px in from the left edge at
// the top, nothing outside the item's rectangle.
TEST(EventDrawing, FillsTheItemAndDrawsTheNameTwoPixelsInClipped) {
  for (const bool selected : {false, true}) {
    QImage image(120, 40, QImage::Format_ARGB32);
    // A transparent start makes any painted pixel outside the item visible as a nonzero alpha.
    image.fill(Qt::transparent);
    QStyleOptionViewItem option;
    option.rect = QRect(10, 4, 40, 32);  // narrower than the name, taller than a line
    option.palette.setColor(QPalette::Base, Qt::white);
    option.palette.setColor(QPalette::Text, Qt::black);
    option.palette.setColor(QPalette::Highlight, Qt::blue);
    option.palette.setColor(QPalette::HighlightedText, Qt::yellow);
    option.font = QFont(QStringLiteral("DejaVu Sans"), 10);
    if (selected) option.state |= QStyle::State_Selected;
    {
      QPainter painter(&image);
      window::I2cActionsPage::DrawEventName(painter, option, QStringLiteral("OnVolumeChange"));
    }
    const QColor background = selected ? Qt::blue : Qt::white;
    // Both start beyond the 120 by 40 image, so a value still at 1000 means that no pixel differed
    // from the background.
    int inkLeft = 1000, inkTop = 1000;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Every pixel is checked: outside the item it must be untouched, and inside it anything
        // other than the plain background counts as text, including smoothed glyph edges.
        if (!option.rect.contains(x, y)) {
          ASSERT_EQ(c.alpha(), 0) << "painted outside at " << x << "," << y;
        } else if (c != background) {
          inkLeft = std::min(inkLeft, x);
          inkTop = std::min(inkTop, y);
        }
      }
    }
    // Two opposite corners, (10,35) and (49,4), lie clear of the text and show that the fill
    // reaches the edges of the rectangle.
    EXPECT_EQ(image.pixelColor(option.rect.left(), option.rect.bottom()), background) << selected;
    EXPECT_EQ(image.pixelColor(option.rect.right(), option.rect.top()), background) << selected;
    ASSERT_LT(inkLeft, 1000) << "no text drawn";
    // With the item's left edge at 10, the first ink has to fall between x = 12 and x = 14.
    EXPECT_GE(inkLeft, option.rect.left() + 2);
    EXPECT_LE(inkLeft, option.rect.left() + 4);  // "O" starts at once, give or take its bearing
    EXPECT_LE(inkTop, option.rect.top() + 6);    // top-aligned, not centred
  }
}

// The current row of the focused event list carries a focus frame, as in any list; once the
// focus is elsewhere the frame goes and the rows look as before.
TEST_F(I2CPageTest, TheFocusedEventListFramesItsCurrentRow) {
  OpenPage();
  // Moves the focus off the list first, so the baseline image has no frame.
  address->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  const QRect row = events->visualRect(events->model()->index(0, 0));
  const QImage unfocused = events->viewport()->grab().toImage();

  events->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_TRUE(events->hasFocus());
  // The list has made row 0 current on gaining the focus, so the rectangle measured above is the
  // row that should change.
  ASSERT_EQ(events->currentIndex().row(), 0);
  const QImage focused = events->viewport()->grab().toImage();

  // Only the current row changes, and its edges do: a frame, not a selection fill.
  int changedInRow = 0, changedOnEdge = 0, changedElsewhere = 0;
  for (int y = 0; y < focused.height(); ++y) {
    for (int x = 0; x < focused.width(); ++x) {
      if (focused.pixel(x, y) == unfocused.pixel(x, y)) continue;
      // The image is in device pixels while the row's rectangle is in logical ones; at a ratio of
      // 2, pixel 40 belongs to position 20.
      const QPoint p = QPoint(x, y) / focused.devicePixelRatio();
      if (!row.contains(p)) {
        ++changedElsewhere;
      } else {
        ++changedInRow;
        // The edge is a band two pixels deep on each side, which leaves room for a frame drawn one
        // pixel in.
        if (p.x() <= row.left() + 1 || p.x() >= row.right() - 1 || p.y() <= row.top() + 1 ||
            p.y() >= row.bottom() - 1)
          ++changedOnEdge;
      }
    }
  }
  // At a ratio of 1, a single one-pixel line along the top changes at most row.width() pixels, so
  // more than that needs further sides of the frame.
  EXPECT_GT(changedOnEdge, row.width()) << "no frame around the current row";
  EXPECT_EQ(changedElsewhere, 0);
  EXPECT_EQ(mainWindow->I2cActions().selectedEvent(), "");  // the frame shows the place, it chooses nothing
}

// Adding an action keeps the rows the user had selected, so a delete right after it removes
// what the list still shows as selected; the edits keep what was typed.
TEST_F(I2CPageTest, AddKeepsTheSelectedRows) {
  WriteFile(Store(), MUTE_STORE);
  OpenPage();
  ChooseEvent(ON_MUTE);
  ClickRow(list, 0);
  ClickRow(list, 2, Qt::ControlModifier);
  Type(address, "0x40");
  Type(reg, "1");
  Type(value, "2");
  Child<QPushButton>("addActionButton")->click();

  ASSERT_EQ(Rows().size(), 4u);
  std::vector<int> selected;
  for (const QModelIndex& i : list->selectionModel()->selectedRows()) selected.push_back(i.row());
  // selectedRows promises no particular order, so the rows are sorted before comparing.
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<int>{0, 2}));
  // Row 2 was clicked last and stays current. The new row takes over neither the selection nor the
  // current place, so the edits are not refilled from it.
  EXPECT_EQ(list->currentIndex().row(), 2);
  EXPECT_TRUE(Child<QPushButton>("deleteActionsButton")->isEnabled());
  EXPECT_EQ(address->text().toStdString(), "0x40");
  EXPECT_EQ(reg->text().toStdString(), "1");

  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  // Rows 0 and 2 go, and the new action moves up behind "second". Its typed "1" and "2" appear as
  // "0x1" and "0x2", and its description is empty because none was entered.
  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"0x21", "0x4", "0x1", "second"},
                                                           {"0x40", "0x1", "0x2", ""}}));
  EXPECT_TRUE(errors.empty());
}
