/*
 * Runs each window test against a real window whose errors and messages land in vectors instead of
 * modal boxes. SetUp installs the two recording hooks, and Open then builds the window on a fresh
 * temporary folder, so a test that needs a stored file writes it before calling Open. Child finds
 * widgets by object name, and the page, log and click helpers build on it or on the widgets it
 * returns. TearDown destroys the window first and then puts the previous hooks back.
 */
#pragma once
// A real MainWindow on the offscreen platform, on a temporary data folder, with a fixed clock and
// the error box replaced by a recorder.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "window/advanced_page.h"
#include "window/error_box.h"
#include "window/i2c_actions_page.h"
#include "window/main_window.h"
#include "window/programming_page.h"

struct WindowTempDir {
  WindowTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "fwm-window-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // string.
    path = mkdtemp(templ.data());
  }
  ~WindowTempDir() {
    // The error_code overload does not throw for a file system error, and a folder the test has
    // already removed is no problem.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other owner still uses
  // it.
  WindowTempDir(const WindowTempDir&) = delete;
  WindowTempDir& operator=(const WindowTempDir&) = delete;
  std::filesystem::path path;
};

inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk on return.
  // Binary mode keeps "\r\n" as given.
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousErrorHook_ = window::SetErrorBoxHook([this](const std::string& m) {
      errors.push_back(m);
      return window::ErrorChoice::Continue;
    });
    previousMessageHook_ = window::SetMessageBoxHook([this](const std::string& m) { messages.push_back(m); });
  }
  void TearDown() override {
    // The hooks write into this fixture's vectors, which are declared after mainWindow and would
    // be destroyed before it; resetting here keeps them alive while the window goes away.
    mainWindow.reset();
    window::SetErrorBoxHook(previousErrorHook_);
    window::SetMessageBoxHook(previousMessageHook_);
  }

  // Builds and shows the window; the server URL is empty, so the start-up download fails at once.
  window::MainWindow& Open(window::MainWindowOptions options = {}) {
    options.clock = &clock;
    // A no-op replaces the sleep only where the caller gave none.
    if (!options.download.sleepMs) options.download.sleepMs = [](int) {};
    mainWindow = std::make_unique<window::MainWindow>(settings, dir.path, std::move(options));
    mainWindow->show();
    mainWindow->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(mainWindow.get()));
    return *mainWindow;
  }

  template <class T>
  T* Child(const char* name) {
    T* w = mainWindow->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  void ShowPage(const char* page) {
    auto* tabs = Child<QTabWidget>("pages");
    tabs->setCurrentWidget(Child<QWidget>(page));
    QApplication::processEvents();
  }

  std::vector<std::string> LogLines() {
    const QString text = Child<QPlainTextEdit>("logView")->toPlainText();
    std::vector<std::string> lines;
    for (const QString& l : text.split(QLatin1Char('\n'))) lines.push_back(l.toStdString());
    return lines;
  }
  // The log without its two leading empty lines.
  std::vector<std::string> Messages() {
    std::vector<std::string> lines = LogLines();
    // The clamp keeps the erase in range: a log of one line loses just that line.
    lines.erase(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(2, std::ssize(lines)));
    return lines;
  }

  void ClickRow(QAbstractItemView* view, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QRect r = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, mods, r.center());
  }

  static constexpr const char* STAMP = "01/03/2024 09:05 ";
  fwm::FixedClock clock{fwm::MakeTime(2024, 3, 1, 9, 5)};
  WindowTempDir dir;
  app::Settings settings;
  std::unique_ptr<window::MainWindow> mainWindow;
  std::vector<std::string> errors;
  std::vector<std::string> messages;

 private:
  window::ErrorBoxHook previousErrorHook_;
  window::MessageBoxHook previousMessageHook_;
};
