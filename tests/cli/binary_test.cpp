// The real fwmanager executable, started as a user or a script starts it: no display.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "cli/temp_dir.h"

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

}  // namespace
