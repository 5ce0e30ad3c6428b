/*
 * Drives the file log against real files in temporary folders: when file and folder appear, where
 * the header goes, when old files rotate, and how a failure is reported. Lines are handed over on
 * the test's thread but written on another, so each test that looks at the files first destroys
 * the sink or calls Flush(). The last two tests work in memory, on the sink that feeds two others
 * and on the header text.
 */
#include "common/file_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace fwm;
namespace fs = std::filesystem;

namespace {

struct Folder {
  Folder() {
    std::string templ = (fs::temp_directory_path() / "fwm-log-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~Folder() {
    // The error code form keeps a failed clean-up from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned Mode(const fs::path& p) {
  // Zeroed, so a path that cannot be read gives mode 0 and fails the comparison instead of passing
  // on leftover bytes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(FileLog, NothingLoggedLeavesNoFileAndNoFolder) {
  Folder dir;
  { FileLogSink sink(dir.path / "state" / "fwmanager" / "fwmanager.log", "HEADER"); }
  EXPECT_FALSE(fs::exists(dir.path / "state"));
}

TEST(FileLog, FirstLineMakesPrivateFolderAndFileWithOneHeaderPerRun) {
  Folder dir;
  const fs::path file = dir.path / "state" / "fwmanager" / "fwmanager.log";
  {
    FileLogSink sink(file, "== run 1 ==");
    sink.AddLine("");
    sink.AddLine("03/07/2024 08:05 Looking for device...");
  }
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  {
    FileLogSink sink(file, "== run 2 ==");
    sink.AddLine("----");
  }
  // The second run appends after the first, each with its own header.
  EXPECT_EQ(Read(file), "== run 1 ==\n\n03/07/2024 08:05 Looking for device...\n== run 2 ==\n----\n");
}

TEST(FileLog, RotatesBeforeTheLineThatWouldPassTheLimitKeepingThreeOldFiles) {
  Folder dir;
  const fs::path file = dir.path / "fwmanager.log";
  const auto old = [&](int n) { return fs::path(file).concat("." + std::to_string(n)); };
  // 10-byte lines ("lineNNNNN\n"), a 30-byte limit: the header (2 bytes) and two lines fit.
  FileLogSink sink(file, "H", {}, 30, 3);
  for (int i = 0; i < 9; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line%05d", i);
    sink.AddLine(line);
  }
  ASSERT_TRUE(sink.Flush());
  EXPECT_EQ(Read(file), "line00008\n");
  EXPECT_EQ(Read(old(1)), "line00005\nline00006\nline00007\n");
  EXPECT_EQ(Read(old(2)), "line00002\nline00003\nline00004\n");
  EXPECT_EQ(Read(old(3)), "H\nline00000\nline00001\n");
  EXPECT_FALSE(fs::exists(old(4)));
  sink.AddLine("line00009");
  sink.AddLine("line00010");
  sink.AddLine("line00011");  // the fourth rotation drops the oldest file
  ASSERT_TRUE(sink.Flush());
  EXPECT_EQ(Read(old(3)), "line00002\nline00003\nline00004\n");
  EXPECT_FALSE(fs::exists(old(4)));
}

TEST(FileLog, FileAlreadyAtTheLimitRotatesBeforeTheHeader) {
  Folder dir;
  const fs::path file = dir.path / "fwmanager.log";
  std::ofstream(file, std::ios::binary) << std::string(FileLogSink::ROTATE_BYTES, 'x');
  {
    FileLogSink sink(file, "HEADER");
    sink.AddLine("first");
  }
  EXPECT_EQ(Read(file), "HEADER\nfirst\n");
  EXPECT_EQ(fs::file_size(fs::path(file).concat(".1")), FileLogSink::ROTATE_BYTES);
}

TEST(FileLog, UnwritablePlaceIsReportedOnceAndTheLogGoesOn) {
  Folder dir;
  std::ofstream(dir.path / "plain-file") << "x";
  // Declared before the sink, whose callback holds a reference to it. No lock is needed, since the
  // callback runs on this thread.
  std::vector<std::string> errors;
  // A file where the folder should be: no rights help there, not even root's.
  FileLogSink sink(dir.path / "plain-file" / "fwmanager.log", "H",
                   [&](const std::string& message) { errors.push_back(message); });
  sink.AddLine("a");
  sink.AddLine("b");
  // The file is written on a thread of its own; its failure is told on this one.
  ASSERT_TRUE(sink.Flush());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find((dir.path / "plain-file" / "fwmanager.log").string()), std::string::npos)
      << errors[0];
}

TEST(FileLog, TeeHandsEachLineToBothSinksInOrder) {
  VectorLogSink screen, file;
  TeeLogSink tee(screen, &file);
  FixedClock clock(MakeTime(2026, 12, 15, 6, 30));
  Log log(tee, clock);
  log.PrintLog("Done");
  log.Raw("----");
  EXPECT_EQ(screen.lines, (std::vector<std::string>{"15/12/2026 06:30 Done", "----"}));
  EXPECT_EQ(file.lines, screen.lines);
  TeeLogSink alone(screen, nullptr);
  alone.AddLine("x");
  EXPECT_EQ(screen.lines.back(), "x");
}

TEST(FileLog, HeaderNamesDateVersionJobBackendAndSettings) {
  std::tm t = MakeTime(2026, 12, 15, 6, 30);
  // MakeTime() takes no seconds, and the header prints them, unlike the stamp of a log line.
  t.tm_sec = 7;
  EXPECT_EQ(LogFileHeader(t, "1.10", "flash-cpu", "sim", "/home/u/.config/fwmanager/fwmanager.ini"),
            "===== 15/12/2026 06:30:07 fwmanager 1.10, flash-cpu, backend sim, settings "
            "/home/u/.config/fwmanager/fwmanager.ini =====");
}
