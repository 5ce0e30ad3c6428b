// The real fwmanager executable, started as a user or a script starts it: no display.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome RunBinary(const QStringList& args, bool offscreenWindow = false) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Headless runs must not need a display, nor the offscreen platform the test runner sets.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  if (offscreenWindow) env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start(FWM_BINARY, args);
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  Outcome o;
  o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  o.out = p.readAllStandardOutput().toStdString();
  o.err = p.readAllStandardError().toStdString();
  return o;
}

QString Q(const std::filesystem::path& p) {
  return QString::fromStdString(p.string());
}

TEST(Binary, HelpAndVersionWithoutADisplay) {
  const Outcome help = RunBinary({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: fwmanager", 0), 0u) << help.out;

  const Outcome version = RunBinary({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, "fwmanager 1.10\n");
}

TEST(Binary, UnknownSubcommandExitsTwoWithOneLine) {
  const Outcome o = RunBinary({"frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "fwmanager: unknown subcommand frobnicate (try fwmanager --help)\n");
}

// Bad settings stop the program before any window is made (here there is no display to make one on).
TEST(Binary, BadSettingsExitTwoBeforeTheWindowOpens) {
  TempDir dir;
  WriteText(dir.path / "bad.ini", "[Settings]\r\nDeviceBackend=foo\r\n");
  const Outcome o = RunBinary({"--settings", Q(dir.path / "bad.ini")});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("DeviceBackend=foo"), std::string::npos) << o.err;
}

// A window that cannot get its device access (a simulated module without its folder) ends
// with one line instead of an abort.
TEST(Binary, WindowWhoseDeviceAccessFailsExitsOneWithALine) {
  TempDir dir;
  WriteText(dir.path / "fwmanager.ini", "[Settings]\r\nDeviceBackend=sim\r\nSimDumpDir=/proc/none/dump\r\n");
  const Outcome o = RunBinary({"--settings", Q(dir.path / "fwmanager.ini"), "--data-dir", Q(dir.path)}, true);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("fwmanager: Cannot create the simulated module's folder /proc/none/dump"),
            std::string::npos)
      << o.err;
}

TEST(Binary, FlashFileThroughTheSimulatedModule) {
  TempDir dir;
  const auto dump = dir.path / "dump";
  // The 50 ms tick does not wait for the flash, and a loaded machine can bunch two ticks: the
  // flash's busy time stays out of this test (the simulated module's own tests cover it).
  WriteText(dir.path / "fwmanager.ini",
            "[Settings]\r\nDeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + dump.string() + "\r\n");
  std::vector<uint8_t> image(260);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  WriteBytes(dir.path / "image.bin", image);

  const Outcome o = RunBinary({"flash-file", Q(dir.path / "image.bin"), "--settings",
                               Q(dir.path / "fwmanager.ini"), "--data-dir", Q(dir.path)});
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_NE(o.out.find(" Done\n"), std::string::npos) << o.out;
  // stderr is not a terminal here: no progress bar.
  EXPECT_EQ(o.err, "");
  const auto flash = ReadBytes(dump / "flash.bin");
  ASSERT_GE(flash.size(), image.size());
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + long(image.size())), image);
}

TEST(Binary, NoBoardExitsOne) {
  TempDir dir;
  WriteText(dir.path / "fwmanager.ini", "[Settings]\r\nBootMonitorPort=" + (dir.path / "none").string() +
                                            "\r\nBootMonitorUsbId=dead:beef\r\n");
  WriteBytes(dir.path / "image.bin", {1, 2, 3, 4});
  const Outcome o =
      RunBinary({"--settings", Q(dir.path / "fwmanager.ini"), "flash-file", Q(dir.path / "image.bin")});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find(" Please Erase the Device.\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "fwmanager: Please Erase the Device.\n");
}

// The stamped lines of a run's log, without the stamp (and without a board's "[name] ").
std::vector<std::string> Stamped(const std::string& out) {
  static const std::regex line(R"(^(?:\[[^\]]+\] )?\d\d/\d\d/\d{4} \d\d:\d\d (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) lines.push_back(m[1]);
  }
  return lines;
}

std::vector<uint8_t> TestImage() {
  std::vector<uint8_t> image(3000);  // 12 pages, the last one zero-padded
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  return image;
}

// Ready pace with verify through the real binary into the simulated module, once per way the
// board can answer. The flash's busy time is long here (20 ms), so a pump that does not wait
// for FRDY spoils pages and leaves protocol errors in the dump.
TEST(Binary, ReadyPaceAndVerifyOnTheSimulatedModule) {
  struct Case {
    const char* name;
    std::string settings;
    std::string line;  // the last stamped line
    int code;
  } cases[] = {
      {"good board", "", "Done", 0},
      {"a board without an identifier", "SimZeroUid=1\r\n", "Done", 0},
      {"a bad byte", "SimBadByte=0x00080123\r\n", "Verify failed at 0x00080123: wrote F6, read 09", 1},
      {"a locked page", "SimLockedPage=2\r\n", "Flash controller refused page 2 (FLOCKE, locked region)", 1},
      {"a bad command", "SimBadCommandPage=1\r\n",
       "Flash controller rejected the command for page 1 (FCMDE, bad command)", 1},
      {"never ready", "SimNeverReadyPage=3\r\n", "Flash controller not ready after page 3", 1},
  };
  const std::vector<uint8_t> image = TestImage();
  std::vector<uint8_t> flashed = image;
  flashed.resize(size_t{12} * 256, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto dump = dir.path / "dump";
    WriteText(dir.path / "fwmanager.ini", "[Settings]\r\nDeviceBackend=sim\r\nSimBusyMs=20\r\nSimDumpDir=" +
                                              dump.string() + "\r\n" + c.settings);
    WriteBytes(dir.path / "image.bin", image);
    const Outcome o = RunBinary({"flash-file", Q(dir.path / "image.bin"), "--pace", "ready", "--verify",
                                 "--settings", Q(dir.path / "fwmanager.ini"), "--data-dir", Q(dir.path)});
    EXPECT_EQ(o.code, c.code) << o.err << o.out;
    std::vector<std::string> lines = Stamped(o.out);
    // The identifier is read before the first page: the board's own, or none with the fault.
    ASSERT_GE(lines.size(), 2u) << o.out;
    if (c.settings.find("SimZeroUid=1") != std::string::npos)
      EXPECT_EQ(lines[1], "No unique identifier from the board");
    else
      EXPECT_TRUE(std::regex_match(lines[1], std::regex("Board id: [0-9A-F]{32}"))) << lines[1];
    lines.erase(lines.begin() + 1);
    if (c.code == 0) {
      ASSERT_EQ(lines.size(), 5u) << o.out;
      EXPECT_EQ(lines[0], "Looking for device...");
      EXPECT_EQ(lines[1], "Start flash programming");
      EXPECT_EQ(lines[2], "Verified 3072 bytes");
      // The image's bytes as queued, as the history counts them.
      EXPECT_TRUE(
          std::regex_match(lines[3], std::regex(std::to_string(image.size()) + R"( bytes in \d+\.\d\d s)")))
          << lines[3];
      EXPECT_EQ(lines[4], "Done");
      const auto flash = ReadBytes(dump / "flash.bin");
      ASSERT_GE(flash.size(), flashed.size());
      EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + long(flashed.size())), flashed);
      EXPECT_EQ(ReadText(dump / "gpnvm").find("GPNVM1=1"), std::string("GPNVM0=0\n").size());
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"Looking for device...", "Start flash programming", c.line}))
          << o.out;
      EXPECT_EQ(o.err, "fwmanager: " + c.line + "\n");
    }
    // No string reached the flash while it was busy.
    EXPECT_EQ(ReadText(dump / "errors"), "");
  }
}

// Three simulated boards; the second goes away after 5000 bytes. The other two get the whole
// image (verified), the table says which failed, and the exit code is 1.
TEST(Binary, AllBoardsWhenOneVanishes) {
  TempDir dir;
  const auto dump = dir.path / "dump";
  WriteText(dir.path / "fwmanager.ini",
            "[Settings]\r\nDeviceBackend=sim\r\nSimBoards=3\r\nSimFaultBoard=2\r\nSimVanishAfter=5000\r\n"
            "SimDumpDir=" +
                dump.string() + "\r\n");
  const std::vector<uint8_t> image = TestImage();
  WriteBytes(dir.path / "image.bin", image);
  const Outcome o =
      RunBinary({"flash-file", Q(dir.path / "image.bin"), "--pace", "ready", "--verify", "--all-boards",
                 "--settings", Q(dir.path / "fwmanager.ini"), "--data-dir", Q(dir.path)});
  EXPECT_EQ(o.code, 1) << o.err << o.out;
  EXPECT_EQ(o.err, "fwmanager: 1 of 3 boards failed\n");

  std::vector<uint8_t> flashed = image;
  flashed.resize(size_t{12} * 256, 0);
  for (const char* board : {"board1", "board3"}) {
    SCOPED_TRACE(board);
    const auto flash = ReadBytes(dump / board / "flash.bin");
    ASSERT_GE(flash.size(), flashed.size());
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + long(flashed.size())), flashed);
    EXPECT_EQ(ReadText(dump / board / "errors"), "");
  }
  EXPECT_LT(ReadBytes(dump / "board2" / "flash.bin").size(), flashed.size());

  // The table: one row per board in their order, the second the failed one.
  std::vector<std::string> rows;
  std::istringstream in(o.out.substr(o.out.rfind("\nport ") + 1));
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 4u) << o.out;
  // The bytes column counts the image as queued (3000 bytes), as the history does.
  const std::regex done(R"(\S+ +Done +)" + std::to_string(image.size()) + R"( +\d+\.\d\d)");
  EXPECT_TRUE(std::regex_match(rows[1], done)) << rows[1];
  EXPECT_TRUE(std::regex_search(rows[2], std::regex(R"(^\S+ +Port lost: )"))) << rows[2];
  EXPECT_TRUE(std::regex_match(rows[3], done)) << rows[3];
  const std::vector<std::string> lines = Stamped(o.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Verified 3072 bytes"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Done"), 2);
}

}  // namespace
