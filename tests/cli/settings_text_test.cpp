// A settings value with a NUL or another control character (TAB excepted) stops every run with
// one line that names the key, the file and the line; paths and doctor name it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixture.h"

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

}  // namespace
