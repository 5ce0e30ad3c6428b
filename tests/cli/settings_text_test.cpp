// A settings value with a NUL or another control character (TAB excepted) stops every run with
// one line that names the key, the file and the line; paths and doctor name it too. Keys outside
// [Settings] are never read: every run says so once, and doctor fails the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "support/scoped_env.h"

namespace {

class SettingsTextTest : public CliFixture {};

TEST_F(SettingsTextTest, AControlCharacterInAValueIsABadSetting) {
  struct Case {
    const char* name;
    std::string character;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Nul", std::string(1, '\0'), "\\x00"},
      {"StartOfHeading", "\x01", "\\x01"},
      {"Escape", "\x1b", "\\x1b"},
      {"Delete", "\x7f", "\\x7f"},
      {"CarriageReturn", "\r", "\\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("LogFile=none\r\nStation=ab" + c.character + "cd\r\nHistory=h" + c.character +
                  ".sqlite\r\n");
    const std::string first =
        "fwmanager: Bad setting in " + settingsFile.string() + ": Station=ab" + c.shown + "cd (";
    const CliResult history = Run({"history"});
    EXPECT_EQ(history.code, 2);
    ASSERT_EQ(Lines(history.err).size(), 1u) << history.err;
    EXPECT_EQ(history.err.rfind(first, 0), 0u) << history.err;
    EXPECT_NE(history.err.find(" on line 3;"), std::string::npos) << history.err;
    EXPECT_EQ(history.out, "");
    // paths names each bad key, and which file the history would have been.
    const CliResult paths = Run({"paths"});
    EXPECT_EQ(paths.code, 2);
    EXPECT_EQ(Lines(paths.err).size(), 2u) << paths.err;
    EXPECT_EQ(paths.err.rfind(first, 0), 0u) << paths.err;
    EXPECT_NE(paths.err.find(": History=h" + c.shown + ".sqlite (the control character"), std::string::npos)
        << paths.err;
    EXPECT_NE(paths.err.find(" on line 4;"), std::string::npos) << paths.err;
    EXPECT_NE(paths.out.find("history: unusable (History in " + settingsFile.string() + " is a bad setting)"),
              std::string::npos)
        << paths.out;
    // The doctor's settings check fails on it.
    const CliResult doctor = Run({"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("PROBLEM: settings: Bad setting in " + settingsFile.string() + ": Station=ab" +
                              c.shown + "cd ("),
              std::string::npos)
        << doctor.out;
  }
}

TEST_F(SettingsTextTest, ATabInAValueIsKept) {
  WriteSettings("LogFile=none\r\nStation=hall\tA\r\nHistory=none\r\n");
  const CliResult r = Run({"paths"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The owner's file written as "History=..." alone, or with a section of another name, or with
// keys above [Settings]: the keys are named (never their values), once per run, on stderr by
// every subcommand that reads the settings, `history` included, and doctor fails the file.
TEST_F(SettingsTextTest, KeysOutsideTheSettingsSectionAreNamedOnceAndFailDoctor) {
  const testsupport::ScopedEnv state("XDG_STATE_HOME", (dir.path / "state").string());
  const std::string file = settingsFile.string();
  struct Case {
    const char* name;
    std::string text;
    std::string problem;  // after "settings: "
    std::string fix;
  };
  const std::vector<Case> cases = {
      {"NoSectionAtAll", "History=postgresql://owner:s3cret@db.example/flashes\r\nStation=bench\r\n",
       "the settings file " + file + " has no [Settings] section; ignored: History, Station",
       "put the line [Settings] above them"},
      {"AnotherSection", "; the owner's file\r\n# from the README\r\n[Setting]\r\nHistory=none\r\n",
       "the settings file " + file + " has no [Settings] section; ignored: History",
       "put the line [Settings] above them"},
      {"KeysAboveTheSection",
       "LogFile=none\r\nhistory=none\r\n[settings]\r\nStation=bench\r\n[Other]\r\nHISTORY=x\r\n",
       "the settings file " + file + " has lines outside its [Settings] section; ignored: LogFile, history",
       "move them under [Settings]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(settingsFile, c.text);
    const std::string warning = "fwmanager: warning: " + c.problem + " (" + c.fix + ")\n";
    const CliResult history = Run({"history"});
    EXPECT_EQ(history.code, 0) << history.err;
    EXPECT_EQ(history.err, warning);
    const CliResult params = Run({"params"});
    EXPECT_EQ(params.err, warning);
    const CliResult paths = Run({"paths"});
    EXPECT_EQ(paths.code, 0);
    EXPECT_EQ(paths.err, warning);
    const CliResult doctor = Run({"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_TRUE(HasLine(doctor.out, "PROBLEM: settings: " + c.problem)) << doctor.out;
    EXPECT_TRUE(HasLine(doctor.out, "  fix: " + c.fix)) << doctor.out;
    EXPECT_EQ(doctor.out.find("ok: settings"), std::string::npos) << doctor.out;
    for (const std::string& said : {history.err, paths.err, doctor.out})
      EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
  }
}

// Comments, blank lines and a file that holds only [Settings] say nothing.
TEST_F(SettingsTextTest, AFileWhoseKeysAreAllUnderSettingsSaysNothing) {
  const testsupport::ScopedEnv state("XDG_STATE_HOME", (dir.path / "state").string());
  for (const std::string& text :
       {std::string("; History=x\r\n# Station=y\r\n\r\n[Settings]\r\nLogFile=none\r\n"),
        std::string("[Settings]\r\n"), std::string("; nothing set yet\r\n")}) {
    SCOPED_TRACE(text);
    WriteText(settingsFile, text);
    EXPECT_EQ(Run({"history"}).err, "");
    EXPECT_EQ(Run({"paths"}).err, "");
    const CliResult doctor = Run({"doctor"});
    EXPECT_TRUE(HasLine(doctor.out, "ok: settings: " + settingsFile.string() + " (named by --settings)"))
        << doctor.out;
  }
}

}  // namespace
