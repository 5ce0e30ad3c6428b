// The window's log file: every line the log view shows reaches it, and a flash without a server says
// which settings file lacks the ServerURL.
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "common/file_log.h"
#include "sim/sim_module.h"
#include "window_fixture.h"

namespace {

TEST_F(WindowTest, FlashWithoutServerUrlNamesTheSettingsFileAndTheLogFileGetsEveryLine) {
  settings.file = dir.path / "cfg" / "fwmanager.ini";
  // A settings file without ServerURL (with no file at all, the line says there is none).
  std::filesystem::create_directories(settings.file.parent_path());
  std::ofstream(settings.file) << "[Settings]\n";
  settings.passPhrase = "pass";
  const std::filesystem::path logFile = dir.path / "state" / "fwmanager.log";
  fwm::FileLogSink file(logFile, "===== header =====");
  window::MainWindowOptions options;
  options.finder = std::make_unique<sim::SimModule>();
  options.logFile = &file;
  Open(std::move(options));

  QTest::mouseClick(Child<QPushButton>("flashCpuButton"), Qt::LeftButton);
  const std::vector<std::string> shown = Messages();
  ASSERT_GE(shown.size(), 2u);
  // The job's own line stays; the next one says what to fix.
  EXPECT_EQ(shown[shown.size() - 2], std::string(STAMP) + "The firmware cannot be downloaded!");
  EXPECT_EQ(shown.back(), std::string(STAMP) + "No ServerURL in " + settings.file.string());
  EXPECT_TRUE(errors.empty());

  std::string expected = "===== header =====\n";
  for (const std::string& line : shown) expected += line + "\n";
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(ReadFile(logFile), expected);
}

}  // namespace
