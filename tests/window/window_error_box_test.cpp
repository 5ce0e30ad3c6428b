// The error box: what the user sees when a handler fails, and the two ways on.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "common/error.h"
#include "window/error_box.h"
#include "window_fixture.h"

namespace {

// Runs `act` on the modal box as soon as it is up.
void WhenBoxShows(const std::function<void(QMessageBox*)>& act) {
  QTimer::singleShot(0, [act] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    act(box);
  });
}

QAbstractButton* ButtonWithText(QMessageBox* box, const char* text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == QString::fromLatin1(text)) return b;
  return nullptr;
}

class ErrorBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = window::SetErrorBoxHook({}); }
  void TearDown() override { window::SetErrorBoxHook(previous_); }

 private:
  window::ErrorBoxHook previous_;
};

}  // namespace

TEST_F(ErrorBoxTest, ShowsTheMessageWithTheCriticalIconAndContinueGoesOn) {
  std::string seenText;
  QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
  int buttons = 0;
  WhenBoxShows([&](QMessageBox* box) {
    seenText = box->text().toStdString();
    seenIcon = box->icon();
    buttons = int(box->buttons().size());
    ASSERT_NE(ButtonWithText(box, "End program"), nullptr);
    ButtonWithText(box, "Continue")->click();
  });
  bool ranAfter = false;
  window::Guard(nullptr, [] { throw fwm::Error("Please insert a valid Hex Value"); });
  ranAfter = true;
  EXPECT_EQ(seenText, "Please insert a valid Hex Value");
  EXPECT_EQ(seenIcon, QMessageBox::Critical);
  EXPECT_EQ(buttons, 2);
  EXPECT_TRUE(ranAfter);
}

TEST_F(ErrorBoxTest, EndProgramQuitsTheEventLoop) {
  QTimer::singleShot(0, [] {
    WhenBoxShows([](QMessageBox* box) { ButtonWithText(box, "End program")->click(); });
    window::Guard(nullptr, [] { throw std::runtime_error("Could not open device /dev/ttyACM0"); });
  });
  // A watchdog so a box that fails to end the loop cannot hang the test.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 1);
}

TEST_F(ErrorBoxTest, TheHookSeesTheMessageOfAnyHandlerError) {
  std::vector<std::string> seen;
  window::SetErrorBoxHook([&](const std::string& m) {
    seen.push_back(m);
    return window::ErrorChoice::Continue;
  });
  window::Guard(nullptr, [] { throw std::out_of_range("index 3 out of range"); });
  window::Guard(nullptr, [] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"index 3 out of range"}));
}

TEST_F(ErrorBoxTest, FileIoErrorIsAPlainBoxWithOneOkButton) {
  window::MessageBoxHook previous = window::SetMessageBoxHook({});
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons standard;
  WhenBoxShows([&](QMessageBox* box) {
    text = box->text().toStdString();
    icon = box->icon();
    standard = box->standardButtons();
    box->button(QMessageBox::Ok)->click();
  });
  window::ShowErrorMessage(nullptr, "File IO error");
  window::SetMessageBoxHook(previous);
  EXPECT_EQ(text, "File IO error");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(standard, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// A store that cannot be read fails while the window is being built, before the event loop
// runs; "End program" must still end the run once the loop starts.
TEST_F(WindowTest, EndProgramDuringStartUpEndsTheRunWhenTheLoopStarts) {
  std::filesystem::create_directory(dir.path / "tessel.ini");
  window::SetErrorBoxHook([this](const std::string& m) {
    errors.push_back(m);
    return window::ErrorChoice::EndProgram;
  });
  // Built and shown as main does, with no event processed before the loop.
  window::MainWindowOptions options;
  options.clock = &clock;
  mainWindow = std::make_unique<window::MainWindow>(settings, dir.path, std::move(options));
  mainWindow->show();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("tessel.ini"), std::string::npos) << errors[0];
  // A watchdog so a lost request cannot hang the test.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 1);
}
