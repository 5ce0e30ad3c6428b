// The service reveal on the Advanced page: the service word in the VID field and a press on the
// page's own background.
#include <QLabel>
#include <QLineEdit>
#include <optional>

#include "window_fixture.h"

namespace {

// Where the press lands. The rows for VidEdit, Label and Backdrop carry the right word and a plain
// left press, so the place alone must stop the reveal.
enum class Target { Background, VidEdit, Label, Backdrop };

struct RevealCase {
  const char* name;
  // std::nullopt is a word that is not configured, std::string() one that is configured but empty;
  // the table expects neither to reveal.
  std::optional<std::string> serviceWord;
  const char* vidText;
  Target target;
  Qt::MouseButton button;
  Qt::KeyboardModifiers modifiers;
  bool reveals;
};

// The word must match exactly, in case and in spaces, while the button and the modifiers make no
// difference.
const RevealCase CASES[] = {
    {"RightWordLeftButton", "Abcde", "Abcde", Target::Background, Qt::LeftButton, Qt::NoModifier, true},
    {"RightWordRightButtonWithShift", "Abcde", "Abcde", Target::Background, Qt::RightButton,
     Qt::ShiftModifier, true},
    {"RightWordMiddleButtonWithCtrl", "Abcde", "Abcde", Target::Background, Qt::MiddleButton,
     Qt::ControlModifier, true},
    {"OtherCase", "Abcde", "abcde", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
    {"LeadingSpace", "Abcde", " Abcde", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
    {"TrailingSpace", "Abcde", "Abcde ", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
    {"OtherText", "Abcde", "0x1209", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
    {"PressOnVidEdit", "Abcde", "Abcde", Target::VidEdit, Qt::LeftButton, Qt::NoModifier, false},
    {"PressOnLabel", "Abcde", "Abcde", Target::Label, Qt::LeftButton, Qt::NoModifier, false},
    {"PressOnBackdrop", "Abcde", "Abcde", Target::Backdrop, Qt::LeftButton, Qt::NoModifier, false},
    {"UnsetWordNeverReveals", std::nullopt, "Abcde", Target::Background, Qt::LeftButton, Qt::NoModifier,
     false},
    {"UnsetWordEmptyVid", std::nullopt, "", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
    {"EmptyWordEmptyVid", std::string(), "", Target::Background, Qt::LeftButton, Qt::NoModifier, false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RevealCase; without it a failure prints the parameter as raw bytes.
void PrintTo(const RevealCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds only GetParam() to the fixture, so WindowTest itself stays usable with
// TEST_F below.
class ServiceRevealTest : public WindowTest, public ::testing::WithParamInterface<RevealCase> {};

}  // namespace

TEST_P(ServiceRevealTest, ShowsTheServiceControlsOnlyForTheWordOnTheBackground) {
  const RevealCase& c = GetParam();
  settings.serviceWord = c.serviceWord;
  Open();
  ShowPage("advancedPage");
  auto* page = Child<QWidget>("advancedPage");
  auto* vid = Child<QLineEdit>("VidEdit");
  vid->setText(QString::fromLatin1(c.vidText));

  QWidget* target = page;
  QPoint at(300, 380);  // below the backdrop, above the buttons
  switch (c.target) {
    case Target::Background:
      // The page takes a press as background only where childAt() finds nothing. A layout change
      // that puts a control at this point stops the test here, not with a misleading result
      // further down.
      ASSERT_EQ(page->childAt(at), nullptr);
      break;
    case Target::VidEdit:
      target = vid;
      at = vid->rect().center();
      break;
    case Target::Label:
      target = Child<QLabel>("vidLabel");
      at = target->rect().center();
      break;
    case Target::Backdrop:
      target = Child<QWidget>("parametersBackdrop");
      // Relative to the backdrop, not to the page. The check after it makes sure that the press is
      // on the backdrop itself and not on something standing on it.
      at = QPoint(500, 20);
      ASSERT_EQ(target->childAt(at), nullptr);
      break;
  }
  QTest::mousePress(target, c.button, c.modifiers, at);
  QTest::mouseRelease(target, c.button, c.modifiers, at);

  // isVisible() is also false while a parent is hidden, so without ShowPage() above, the rows that
  // expect no reveal would pass without testing anything.
  for (const char* name : {"passPhraseEdit", "encryptButton", "serviceFlashButton"})
    EXPECT_EQ(Child<QWidget>(name)->isVisible(), c.reveals) << name;
  // The page hides this field when it is built, and showServiceArea() leaves it out, so it stays
  // hidden even when the other three appear.
  EXPECT_FALSE(Child<QWidget>("firmwareNameEdit")->isVisible());
  EXPECT_TRUE(errors.empty());
}

// The row's name becomes the end of the test's name, as in
// Window/ServiceRevealTest.<test>/OtherCase, so names must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Window, ServiceRevealTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ServiceControlsStayShownAndStandInOneRowAboveTheBackdrop) {
  settings.serviceWord = "Abcde";
  Open();
  ShowPage("advancedPage");
  auto* page = Child<QWidget>("advancedPage");
  Child<QLineEdit>("VidEdit")->setText(QStringLiteral("Abcde"));
  QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, QPoint(300, 380));
  Child<QLineEdit>("VidEdit")->setText(QStringLiteral("0x1209"));
  // By now the field holds another text: a second press without the word must not hide what the
  // first one showed.
  QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, QPoint(300, 380));
  auto* key = Child<QWidget>("passPhraseEdit");
  auto* apply = Child<QWidget>("encryptButton");
  auto* flash = Child<QWidget>("serviceFlashButton");
  EXPECT_TRUE(key->isVisible() && apply->isVisible() && flash->isVisible());
  EXPECT_LT(key->x(), apply->x());
  EXPECT_LT(apply->x(), flash->x());
  const int backdropTop = Child<QWidget>("parametersBackdrop")->y();
  // bottom() is the last pixel row inside the widget: with y 10 and height 30 it is 39, which
  // passes for a backdrop starting at 40 but not at 39.
  for (QWidget* w : {key, apply, flash}) EXPECT_LT(w->geometry().bottom(), backdropTop);
}
