#include "app/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "app/settings.h"
#include "cli/cli_fixture.h"
#include "cli/paths_command.h"

namespace {

namespace fs = std::filesystem;
using app::LocatePaths;
using app::RunPaths;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One home with every place a settings file can be: beside the executable, the user's config
// folder, and two system folders of XDG_CONFIG_DIRS.
class PathsTest : public ::testing::Test {
 protected:
  PathsTest() {
    exe = dir.path / "opt" / "bin";
    userConfig = dir.path / "home" / ".config";
    system1 = dir.path / "etc" / "vendor-xdg";
    system2 = dir.path / "etc" / "xdg";
    fs::create_directories(exe);
    env.Set("HOME", (dir.path / "home").string());
    env.Set("XDG_CONFIG_HOME", userConfig.string());
    env.Set("XDG_CONFIG_DIRS", system1.string() + ":" + system2.string());
    env.Set("XDG_DATA_HOME", (dir.path / "home" / "data").string());
    env.Set("XDG_STATE_HOME", (dir.path / "home" / "state").string());
  }
  static void Touch(const fs::path& file) { WriteText(file, "[Settings]\r\n"); }

  TempDir dir;
  EnvGuard env;
  fs::path exe, userConfig, system1, system2;
};

struct SettingsCase {
  const char* name;
  bool besideExe, user, system1, system2, option;
  const char* expected;  // "exe", "user", "system1", "system2", "option", "user-missing"
  const char* why;
};

class SettingsLookup : public PathsTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsLookup, FirstExistingPlaceWins) {
  const SettingsCase& c = GetParam();
  const fs::path inExe = exe / "fwmanager.ini";
  const fs::path inUser = userConfig / "fwmanager" / "fwmanager.ini";
  const fs::path inSystem1 = system1 / "fwmanager" / "fwmanager.ini";
  const fs::path inSystem2 = system2 / "fwmanager" / "fwmanager.ini";
  const fs::path named = dir.path / "named.ini";
  if (c.besideExe) Touch(inExe);
  if (c.user) Touch(inUser);
  if (c.system1) Touch(inSystem1);
  if (c.system2) Touch(inSystem2);
  const std::map<std::string, fs::path> where = {{"exe", inExe},         {"user", inUser},
                                                 {"system1", inSystem1}, {"system2", inSystem2},
                                                 {"option", named},      {"user-missing", inUser}};
  const app::RunPaths p =
      app::LocatePaths(c.option ? std::optional<fs::path>(named) : std::nullopt, std::nullopt, exe);
  EXPECT_EQ(p.settings.path, where.at(c.expected));
  EXPECT_EQ(p.settingsExplicit, c.option);
  EXPECT_NE(p.settings.why.find(c.why), std::string::npos) << p.settings.why;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SettingsLookup,
    ::testing::Values(
        SettingsCase{"Portable", true, true, true, true, false, "exe", "beside the executable"},
        SettingsCase{"User", false, true, true, true, false, "user", "XDG_CONFIG_HOME"},
        SettingsCase{"SystemWideFirstFolder", false, false, true, true, false, "system1", "XDG_CONFIG_DIRS"},
        SettingsCase{"SystemWideSecondFolder", false, false, false, true, false, "system2",
                     "XDG_CONFIG_DIRS"},
        SettingsCase{"NoneAnywhere", false, false, false, false, false, "user-missing", "defaults"},
        SettingsCase{"OptionBeatsEverything", true, true, true, true, true, "option", "--settings"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsTest, SystemFolderDefaultsToEtcXdg) {
  env.Set("XDG_CONFIG_DIRS", std::nullopt);
  const app::RunPaths p = app::LocatePaths(std::nullopt, std::nullopt, exe);
  // Nothing in this test's folders: the lookup went on to /etc/xdg, where no test writes.
  if (fs::exists("/etc/xdg/fwmanager/fwmanager.ini"))
    EXPECT_EQ(p.settings.path, fs::path("/etc/xdg/fwmanager/fwmanager.ini"));
  else
    EXPECT_EQ(p.settings.path, userConfig / "fwmanager" / "fwmanager.ini");
}

struct DataCase {
  const char* name;
  const char* fileInExe;  // nullptr: none
  bool option;
  bool expectExe;
  const char* why;
};

class DataLookup : public PathsTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataLookup, ExecutableFolderWhenItHoldsTheFilesOrIsWritable) {
  const DataCase& c = GetParam();
  if (c.fileInExe) WriteText(exe / c.fileInExe, "");
  const fs::path named = dir.path / "named-data";
  const app::RunPaths p =
      app::LocatePaths(std::nullopt, c.option ? std::optional<fs::path>(named) : std::nullopt, exe);
  EXPECT_EQ(p.dataDir.path, c.option ? named : exe);
  EXPECT_FALSE(p.privateDataDir);
  EXPECT_NE(p.dataDir.why.find(c.why), std::string::npos) << p.dataDir.why;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataLookup,
    ::testing::Values(DataCase{"HoldsParams", "params.ini", false, true, "holds the files"},
                      DataCase{"HoldsStore", "tessel.ini", false, true, "holds the files"},
                      DataCase{"Writable", nullptr, false, true, "writable"},
                      DataCase{"Option", "params.ini", true, false, "--data-dir"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsTest, InstalledCopyUsesTheUsersDataFolderEvenWhenItsFolderIsWritable) {
  // PREFIX/bin/fwmanager with PREFIX/share/applications/fwmanager.desktop, e.g. ~/.local.
  WriteText(exe.parent_path() / "share" / "applications" / "fwmanager.desktop", "");
  app::RunPaths p = app::LocatePaths(std::nullopt, std::nullopt, exe);
  EXPECT_EQ(p.dataDir.path, dir.path / "home" / "data" / "fwmanager");
  EXPECT_TRUE(p.privateDataDir);
  EXPECT_NE(p.dataDir.why.find("installed"), std::string::npos) << p.dataDir.why;
  // Files a portable copy left there still win: they are the user's.
  WriteText(exe / "params.ini", "");
  p = app::LocatePaths(std::nullopt, std::nullopt, exe);
  EXPECT_EQ(p.dataDir.path, exe);
}

TEST_F(PathsTest, ReadOnlyExecutableFolderUsesTheUsersDataFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere; the install check runs this as nobody";
  fs::permissions(exe, fs::perms::owner_write, fs::perm_options::remove);
  const app::RunPaths p = app::LocatePaths(std::nullopt, std::nullopt, exe);
  fs::permissions(exe, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(p.dataDir.path, dir.path / "home" / "data" / "fwmanager");
  EXPECT_TRUE(p.privateDataDir);
}

TEST_F(PathsTest, LogFileFromTheStateFolderOrTheSetting) {
  app::Settings s;
  s.file = dir.path / "cfg" / "fwmanager.ini";
  EXPECT_EQ(app::LocateLogFile(s)->path, dir.path / "home" / "state" / "fwmanager" / "fwmanager.log");

  // XDG: an unset or relative variable means ~/.local/state.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    env.Set("XDG_STATE_HOME", value);
    EXPECT_EQ(app::LocateLogFile(s)->path,
              dir.path / "home" / ".local" / "state" / "fwmanager" / "fwmanager.log");
  }

  WriteText(s.file, "[Settings]\r\nLogFile=logs/tool.log\r\n");
  EXPECT_EQ(app::LocateLogFile(app::LoadSettings(s.file, true))->path,
            dir.path / "cfg" / "logs" / "tool.log");
  for (const char* none : {"none", "None", "NONE"}) {
    WriteText(s.file, std::string("[Settings]\r\nLogFile=") + none + "\r\n");
    EXPECT_FALSE(app::LocateLogFile(app::LoadSettings(s.file, true))) << none;
  }
}

TEST_F(PathsTest, PrivateFolderIsMadeWithMode0700AndParents) {
  const fs::path data = dir.path / "home" / "data" / "fwmanager";
  app::EnsurePrivateDir(data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  app::EnsurePrivateDir(data);  // already there: nothing to do
}

class PathsCommand : public CliFixture {
 protected:
  EnvGuard env;
};

TEST_F(PathsCommand, PrintsTheFilesWithTheirReasons) {
  env.Set("XDG_STATE_HOME", (dir.path / "state").string());
  const CliResult r = Run({"paths"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "settings: " + settingsFile.string() + " (named by --settings)",
                              "data: " + dataDir.string() + " (named by --data-dir)",
                              "log: " + (dir.path / "state" / "fwmanager" / "fwmanager.log").string() +
                                  " (the user's state folder ($XDG_STATE_HOME))",
                              "history: " + (dir.path / "state" / "fwmanager" / "history.sqlite").string() +
                                  " (the user's state folder ($XDG_STATE_HOME))"}));
  WriteSettings("LogFile=none\r\nHistory=none\r\n");
  std::vector<std::string> lines = Lines(Run({"paths"}).out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "log: none (LogFile=none in " + settingsFile.string() + ")");
  EXPECT_EQ(lines[3], "history: none (History=none in " + settingsFile.string() + ")");
  WriteSettings("History=h.sqlite\r\n");
  EXPECT_EQ(Lines(Run({"paths"}).out).back(),
            "history: " + (dir.path / "h.sqlite").string() + " (History in " + settingsFile.string() + ")");
}

TEST_F(PathsCommand, BadSettingsStillShowWhereTheyWereReadFrom) {
  WriteSettings("DeviceBackend=floppy\r\n");
  const CliResult r = Run({"paths"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Lines(r.out).front(), "settings: " + settingsFile.string() + " (named by --settings)");
  EXPECT_NE(r.err.find("DeviceBackend=floppy"), std::string::npos) << r.err;
}

// One bad value does not hide what the file says of the log and the history.
TEST_F(PathsCommand, ABadSettingShowsTheFilesOwnLogAndHistoryAndMarksTheKey) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> tail;  // the lines after settings and data
    size_t bad;                     // bad keys
  };
  const std::string in = " in " + settingsFile.string();
  const Case cases[] = {
      {"BadBackend",
       "DeviceBackend=floppy\r\nLogFile=logs/run.log\r\nHistory=h.sqlite\r\n",
       {"log: " + (dir.path / "logs" / "run.log").string() + " (LogFile" + in + ")",
        "history: " + (dir.path / "h.sqlite").string() + " (History" + in + ")",
        "bad setting: DeviceBackend=floppy (must be usb or sim); a run stops at it (exit 2)"},
       1},
      {"TwoBadValues",
       "Pace=slow\r\nLogFile=none\r\nVerify=2\r\nHistory=none\r\n",
       {"log: none (LogFile=none" + in + ")", "history: none (History=none" + in + ")",
        "bad setting: Pace=slow (must be 50ms or ready); a run stops at it (exit 2)",
        "bad setting: Verify=2 (must be 0 or 1); a run stops at it (exit 2)"},
       2},
      {"BadHistory",
       "History=postgresql://h:port/db\r\nLogFile=l.log\r\n",
       {"log: " + (dir.path / "l.log").string() + " (LogFile" + in + ")",
        "history: unusable (History" + in + " is a bad setting)"},
       1},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    std::ostringstream out, err;
    const app::RunPaths paths = app::LocatePaths(settingsFile, dataDir, ctx.exeDir);
    EXPECT_EQ(cli::ShowPaths(paths, out, err), 2) << c.name;
    std::vector<std::string> lines = Lines(out.str());
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "settings: " + settingsFile.string() + " (named by --settings)") << c.name;
    lines.erase(lines.begin(), lines.begin() + 2);
    if (std::string(c.name) == "BadHistory") {
      ASSERT_EQ(lines.size(), 3u) << out.str();
      EXPECT_EQ(lines[2].rfind("bad setting: History=postgresql://h:port/db (not a PostgreSQL", 0), 0u)
          << lines[2];
      lines.pop_back();
    }
    EXPECT_EQ(lines, c.tail) << c.name;
    EXPECT_NE(err.str().find("Bad setting in " + settingsFile.string()), std::string::npos) << err.str();
    // One line on stderr per bad key, as a run would say the first of them.
    const std::string said = err.str();
    EXPECT_EQ(size_t(std::count(said.begin(), said.end(), '\n')), c.bad) << said;
  }
}

TEST_F(PathsCommand, GoodSettingsShowAsBeforeAndExitZero) {
  env.Set("XDG_STATE_HOME", (dir.path / "state").string());
  WriteSettings("History=h.sqlite\r\n");
  std::ostringstream out, err;
  const app::RunPaths paths = app::LocatePaths(settingsFile, dataDir, ctx.exeDir);
  EXPECT_EQ(cli::ShowPaths(paths, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), Run({"paths"}).out);
  EXPECT_EQ(err.str(), "");
}

TEST_F(PathsCommand, HelpSaysTheSearchOrder) {
  const CliResult r = RunBare({"--help"});
  for (const char* text : {"$XDG_CONFIG_HOME/fwmanager/fwmanager.ini", "/etc/xdg/fwmanager/fwmanager.ini",
                           "$XDG_DATA_HOME/fwmanager", "$XDG_STATE_HOME/fwmanager/fwmanager.log", "paths"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
