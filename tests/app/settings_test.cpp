/*
 * Turns small INI files into app::Settings and checks the fields, the warnings and the words of
 * the errors. A test usually writes its file with the fixture's Write, which puts the [Settings]
 * header in front, then calls LoadSettings on the returned path. Bad input is judged by the text
 * of the SettingsError, so rewording a message can break tests here. The pass phrase file cases
 * differ: they load without an error and leave their reason in passPhraseProblem. The control
 * character tests also run LoadSettingsNotingBad, which returns the settings and collects the bad
 * keys instead of throwing.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "actions/config_writer.h"
#include "support/temp_dir.h"

namespace {

using app::LoadSettings;
using app::Settings;
using app::SettingsError;

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& body) {
    auto file = dir.path / "fwmanager.ini";
    WriteText(file, "[Settings]\r\n" + body);
    return file;
  }
  // gtest builds a new fixture object for each test, so files are not shared between tests. The
  // settings file lies directly in this folder, which is why relative PassPhraseFile values below
  // are names inside it.
  TempDir dir;
};

TEST_F(SettingsTest, MissingDefaultFileGivesTheDefaults) {
  // The second argument says whether the file must exist. With false a missing file is no error
  // and the defaults stand; the next test passes true for the opposite.
  const app::Settings s = app::LoadSettings(dir.path / "fwmanager.ini", false);
  EXPECT_EQ(s.serverUrl, "");
  EXPECT_FALSE(s.passPhrase);
  EXPECT_FALSE(s.serviceWord);
  EXPECT_EQ(s.defaultVid, 0x1209);
  EXPECT_EQ(s.defaultPid, 0x0001);
  EXPECT_EQ(s.device.backend, bootmon::Backend::Usb);
  EXPECT_EQ(s.device.bootMonitorPort, "");
  EXPECT_EQ(s.device.bootMonitorVid, 0x03eb);
  EXPECT_EQ(s.device.bootMonitorPid, 0x6124);
  EXPECT_EQ(s.sim.dumpDir, "");
  EXPECT_EQ(s.sim.boards, 1u);
  EXPECT_EQ(s.sim.busyMs, 4u);
  // One check covers all these faults, so a failure says that some fault is on by default but not
  // which.
  EXPECT_FALSE(s.sim.faults.badByte || s.sim.faults.lockedPage || s.sim.faults.badCommandPage ||
               s.sim.faults.neverReadyPage || s.sim.faults.vanishAfterBytes ||
               s.sim.faults.stopReadingAfterBytes || s.sim.faults.zeroUniqueId);
  // The filter pads each id to four hex digits: 0x0001 becomes pid_0001.
  EXPECT_EQ(actions::InitialFilter(s.defaultVid, s.defaultPid), "vid_1209&pid_0001");
}

TEST_F(SettingsTest, MissingNamedFileIsAnErrorNamingIt) {
  const auto file = dir.path / "nope.ini";
  try {
    app::LoadSettings(file, true);
    // Reached only if nothing was thrown. An exception of another type is not caught below, and
    // gtest then fails the test by itself.
    FAIL() << "no error";
  } catch (const app::SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

TEST_F(SettingsTest, EveryKeyIsRead) {
  // The file exists and holds other words, so a loader that preferred it to PassPhrase would give
  // a different phrase and fail the check below.
  WriteText(dir.path / "secret.txt", "ignored-because-PassPhrase-wins\n");
  // Numbers come in two hex notations here, 0x20B1 and $00Ab, with digits in either case. The USB
  // id is hex without a prefix, and a part may be shorter than four digits: 1d6b:2 gives vendor
  // 0x1d6b and product 0x0002.
  const app::Settings s = app::LoadSettings(Write("ServerURL=http://127.0.0.1:8080/fw\r\n"
                                                  "PassPhrase=abc def\r\n"
                                                  "PassPhraseFile=secret.txt\r\n"
                                                  "ServiceWord=Magic\r\n"
                                                  "DefaultVID=0x20B1\r\n"
                                                  "DefaultPID=$00Ab\r\n"
                                                  "DeviceBackend=sim\r\n"
                                                  "BootMonitorPort=/dev/ttyACM7\r\n"
                                                  "BootMonitorUsbId=1d6b:2\r\n"
                                                  "SimDumpDir=/tmp/dump\r\n"),
                                            true);
  // The value had no slash at its end; the loader adds one, so .../fw becomes .../fw/. The next
  // test checks that a slash already there is not doubled.
  EXPECT_EQ(s.serverUrl, "http://127.0.0.1:8080/fw/");
  EXPECT_EQ(s.passPhrase, "abc def");
  EXPECT_EQ(s.serviceWord, "Magic");
  EXPECT_EQ(s.defaultVid, 0x20B1);
  EXPECT_EQ(s.defaultPid, 0x00AB);
  EXPECT_EQ(s.device.backend, bootmon::Backend::Sim);
  EXPECT_EQ(s.device.bootMonitorPort, "/dev/ttyACM7");
  EXPECT_EQ(s.device.bootMonitorVid, 0x1d6b);
  EXPECT_EQ(s.device.bootMonitorPid, 0x0002);
  EXPECT_EQ(s.sim.dumpDir, "/tmp/dump");
  EXPECT_EQ(actions::InitialFilter(s.defaultVid, s.defaultPid), "vid_20b1&pid_00ab");
}

TEST_F(SettingsTest, ServerUrlWithItsSlashIsKept) {
  EXPECT_EQ(app::LoadSettings(Write("ServerURL=http://h/fw/\r\n"), true).serverUrl, "http://h/fw/");
}

TEST_F(SettingsTest, PassPhraseFileGivesItsFirstLineWithoutTheLineEnd) {
  // The space before CR LF belongs to the phrase. Only the line end may be cut: trimming white
  // space would yield another phrase, and the second line must not count at all.
  WriteText(dir.path / "pp.txt", "first line, spaces kept \r\nsecond line\r\n");
  const app::Settings s = app::LoadSettings(Write("PassPhraseFile=pp.txt\r\n"), true);
  EXPECT_EQ(s.passPhrase, "first line, spaces kept ");
}

TEST_F(SettingsTest, PassPhraseFileWithoutLineEndAndAbsolutePath) {
  // No line end at all: the end of the file ends the first line too. The path given below is
  // absolute, so it is not looked up relative to the settings file.
  WriteText(dir.path / "sub" / "pp", "only");
  const app::Settings s =
      app::LoadSettings(Write("PassPhraseFile=" + (dir.path / "sub" / "pp").string() + "\r\n"), true);
  EXPECT_EQ(s.passPhrase, "only");
}

TEST_F(SettingsTest, EmptyValuesCountAsUnset) {
  // The first line of this file is empty, which must count like the empty PassPhrase= value: the
  // phrase is unset, not set to an empty string.
  WriteText(dir.path / "empty.txt", "\n");
  const app::Settings s =
      app::LoadSettings(Write("PassPhrase=\r\nPassPhraseFile=empty.txt\r\nServiceWord=\r\n"), true);
  EXPECT_FALSE(s.passPhrase);
  EXPECT_FALSE(s.serviceWord);
}

TEST_F(SettingsTest, KeyNamesAreCaseBlindAndBackendIsLowerCased) {
  // Without 0x or $ the number is decimal, so 4660 is 0x1234 and not 0x4660.
  const app::Settings s = app::LoadSettings(Write("devicebackend=SIM\r\ndefaultvid=4660\r\n"), true);
  EXPECT_EQ(s.device.backend, bootmon::Backend::Sim);
  EXPECT_EQ(s.defaultVid, 4660);
}

TEST_F(SettingsTest, SimulatedModuleKeysAreRead) {
  // Zero is a legal value for the busy time and for a page, $10 is page 16, and SimFaultBoard may
  // be as high as SimBoards, here 8 of 8.
  const app::Settings s = app::LoadSettings(Write("SimBoards=8\r\n"
                                                  "SimBusyMs=0\r\n"
                                                  "SimBadByte=0x00080123\r\n"
                                                  "SimLockedPage=3\r\n"
                                                  "SimBadCommandPage=$10\r\n"
                                                  "SimNeverReadyPage=0\r\n"
                                                  "SimVanishAfter=30000\r\n"
                                                  "SimStopReadingAfter=20000\r\n"
                                                  "SimZeroUid=1\r\n"
                                                  "SimFaultBoard=8\r\n"),
                                            true);
  EXPECT_EQ(s.sim.boards, 8u);
  EXPECT_EQ(s.sim.busyMs, 0u);
  EXPECT_EQ(s.sim.faults.badByte, 0x00080123u);
  EXPECT_EQ(s.sim.faults.lockedPage, 3u);
  EXPECT_EQ(s.sim.faults.badCommandPage, 16u);
  EXPECT_EQ(s.sim.faults.neverReadyPage, 0u);
  EXPECT_EQ(s.sim.faults.vanishAfterBytes, 30000u);
  EXPECT_EQ(s.sim.faults.stopReadingAfterBytes, 20000u);
  EXPECT_TRUE(s.sim.faults.zeroUniqueId);
  EXPECT_EQ(s.sim.faultBoard, 8u);
  // An address may use all 32 bits.
  EXPECT_EQ(app::LoadSettings(Write("SimBadByte=0xFFFFFFFF\r\n"), true).sim.faults.badByte, 0xFFFFFFFFu);
}

// One bad setting and what the message about it must contain; key and value are looked for as
// plain substrings.
struct BadCase {
  const char* name;
  // Written as it stands, so it may hold several lines joined by CR LF when the value is bad only
  // beside another key.
  const char* line;
  const char* key;
  // Must not be empty, because an empty string is found in every message. The PidEmpty case
  // therefore looks for "DefaultPID=" instead.
  const char* value;
};

// SettingsTest already brings in ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class BadSettingsTest : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

// The message names the file, the key and the bad value, so the user can find the line.
TEST_P(BadSettingsTest, NamesFileKeyAndValue) {
  const auto file = Write(std::string(GetParam().line) + "\r\n");
  try {
    // False forgives a missing file only; this one exists, so its bad value must still throw.
    app::LoadSettings(file, false);
    FAIL() << "no error";
  } catch (const app::SettingsError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(file.string()), std::string::npos) << m;
    EXPECT_NE(m.find(GetParam().key), std::string::npos) << m;
    EXPECT_NE(m.find(GetParam().value), std::string::npos) << m;
  }
}

// Several cases sit just past a limit: 0x10000 is one more than 16 bits hold, and 61245 has five
// hex digits where four are allowed. The 0x prefix that DefaultVID takes is refused in a USB id.
// SimFaultBoard=3 fails because the same file has only two boards.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingsTest,
    ::testing::Values(
        BadCase{"VidNotANumber", "DefaultVID=zz", "DefaultVID", "zz"},
        BadCase{"VidTooBig", "DefaultVID=0x10000", "DefaultVID", "0x10000"},
        BadCase{"PidNegative", "DefaultPID=-1", "DefaultPID", "-1"},
        BadCase{"PidEmpty", "DefaultPID=", "DefaultPID", "DefaultPID="},
        BadCase{"UnknownBackend", "DeviceBackend=foo", "DeviceBackend", "foo"},
        BadCase{"UsbIdNoColon", "BootMonitorUsbId=03eb6124", "BootMonitorUsbId", "03eb6124"},
        BadCase{"UsbIdNotHex", "BootMonitorUsbId=xyz:6124", "BootMonitorUsbId", "xyz:6124"},
        BadCase{"UsbIdTooLong", "BootMonitorUsbId=03eb:61245", "BootMonitorUsbId", "03eb:61245"},
        BadCase{"UsbIdPrefixed", "BootMonitorUsbId=0x3eb:6124", "BootMonitorUsbId", "0x3eb:6124"},
        BadCase{"NoSimBoards", "SimBoards=0", "SimBoards", "0"},
        BadCase{"TooManySimBoards", "SimBoards=65", "SimBoards", "65"},
        BadCase{"SimBusyNegative", "SimBusyMs=-1", "SimBusyMs", "-1"},
        BadCase{"SimBusyNotANumber", "SimBusyMs=4ms", "SimBusyMs", "4ms"},
        BadCase{"SimPagePastTheCommandField", "SimLockedPage=0x10000", "SimLockedPage", "0x10000"},
        BadCase{"SimZeroUidNotABit", "SimZeroUid=2", "SimZeroUid", "2"},
        BadCase{"SimFaultBoardMissing", "SimBoards=2\r\nSimFaultBoard=3", "SimFaultBoard", "3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, PassPhraseIsNeverInAnErrorMessage) {
  // The phrase itself is fine and the error comes from the next key, so this catches a message
  // that quotes more of the file than the bad value.
  const auto file = Write("PassPhrase=TopSecretWords\r\nDefaultVID=zz\r\n");
  try {
    app::LoadSettings(file, true);
    FAIL() << "no error";
  } catch (const app::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).find("TopSecretWords"), std::string::npos) << e.what();
  }
}

TEST_F(SettingsTest, AFolderInsteadOfAFileIsAnError) {
  std::filesystem::create_directory(dir.path / "folder.ini");
  // The file need not exist here, yet a folder at its path is not the same as no file and must not
  // quietly give the defaults.
  EXPECT_THROW(app::LoadSettings(dir.path / "folder.ini", false), app::SettingsError);
}

struct PassPhraseFileCase {
  // Also read by the test body: the case called "Folder" gets a folder made at its path, so
  // renaming it changes what is tested.
  const char* name;
  std::string file;     // relative to the settings file's folder, or absolute
  std::string content;  // written there unless empty
  const char* reason;   // what the problem must say
};

class UnreadablePassPhraseFileTest : public SettingsTest,
                                     public ::testing::WithParamInterface<PassPhraseFileCase> {};

// A pass phrase file that gives no pass phrase is not bad settings: only the jobs that decipher
// need it, so the pass phrase is unset and the line those jobs log names the file and why.
TEST_P(UnreadablePassPhraseFileTest, LeavesThePassPhraseUnsetAndSaysWhy) {
  const PassPhraseFileCase& c = GetParam();
  // Empty content means nothing is written. Missing needs that to stay missing, and /dev/zero must
  // not be written to.
  if (!c.content.empty()) WriteText(dir.path / c.file, c.content);
  if (c.name == std::string("Folder")) std::filesystem::create_directories(dir.path / c.file);
  const app::Settings s =
      app::LoadSettings(Write("PassPhraseFile=" + c.file + "\r\nServiceWord=Magic\r\n"), true);
  EXPECT_FALSE(s.passPhrase);
  EXPECT_EQ(s.serviceWord, "Magic");  // the rest of the settings is read as usual
  // Works out the path the message should show: an absolute one as given, a relative one below the
  // settings file's folder.
  const std::filesystem::path path =
      c.file.front() == '/' ? std::filesystem::path(c.file) : dir.path / c.file;
  // The space after the path makes sure that the name ends there and the reason follows.
  EXPECT_NE(s.passPhraseProblem.find("PassPhraseFile " + path.string() + " "), std::string::npos)
      << s.passPhraseProblem;
  EXPECT_NE(s.passPhraseProblem.find(c.reason), std::string::npos) << s.passPhraseProblem;
  // The reason goes into passPhraseProblem alone; putting it into the warnings as well would tell
  // it twice.
  EXPECT_TRUE(s.warnings.empty());
}

// 4097 bytes is one over the limit, so that line is refused although it has a proper end. The
// accepted side of the limit is tested next.
INSTANTIATE_TEST_SUITE_P(
    Settings, UnreadablePassPhraseFileTest,
    ::testing::Values(PassPhraseFileCase{"Missing", "missing.txt", "", "No such file or directory"},
                      PassPhraseFileCase{"Folder", "folder", "", "it is a folder"},
                      PassPhraseFileCase{"FirstLineTooLong", "long.txt", std::string(4097, 'x') + "\n",
                                         "longer than 4096 bytes"},
                      // A large file without a line end: reading stops after the first 4 KiB.
                      PassPhraseFileCase{"NoLineEndIn8KiB", "big.txt", std::string(8192, 'x'),
                                         "longer than 4096 bytes"},
                      // Endless: refused before a byte is read.
                      PassPhraseFileCase{"EndlessZeros", "/dev/zero", "", "it is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, PassPhraseFileLineOfExactlyTheLimitIsRead) {
  const std::string phrase(app::PASS_PHRASE_LINE_MAX, 'p');
  // The limit counts the line without its end: with CR LF the file is two bytes longer than the
  // limit and is still read. In the last content 9000 further bytes follow, which must not count
  // because they are after the first line.
  for (const std::string& content :
       {phrase, phrase + "\n", phrase + "\r\n", phrase + "\n" + std::string(9000, 'q')}) {
    WriteText(dir.path / "pp.txt", content);
    const app::Settings s = app::LoadSettings(Write("PassPhraseFile=pp.txt\r\n"), true);
    EXPECT_EQ(s.passPhrase, phrase);
    EXPECT_EQ(s.passPhraseProblem, "");
  }
}

// Like ssh with a private key: a pass phrase file that others may read gets one warning.
TEST_F(SettingsTest, APassPhraseFileOthersCanReadIsWarnedAbout) {
  struct Case {
    std::filesystem::perms perms;
    bool warned;
  };
  using P = std::filesystem::perms;
  // Only the read bits of group and others matter. The last case is mode 0712, where the group may
  // execute and others may write, and it brings no warning.
  for (const Case c : {Case{P::owner_read | P::owner_write, false}, Case{P::owner_read, false},
                       Case{P::owner_read | P::group_read, true}, Case{P::owner_read | P::others_read, true},
                       Case{P::owner_all | P::group_exec | P::others_write, false}}) {
    const std::filesystem::path file = dir.path / "pp.txt";
    WriteText(file, "phrase\n");
    // Set after writing, since a file its owner may only read could not be opened for writing by
    // an ordinary user.
    std::filesystem::permissions(file, c.perms);
    const app::Settings s = app::LoadSettings(Write("PassPhraseFile=pp.txt\r\n"), true);
    EXPECT_EQ(s.passPhrase, "phrase");
    if (c.warned) {
      // ASSERT rather than EXPECT, because the next checks index the first warning and must not
      // run on an empty list.
      ASSERT_EQ(s.warnings.size(), 1u);
      EXPECT_NE(s.warnings[0].find(file.string()), std::string::npos) << s.warnings[0];
      EXPECT_NE(s.warnings[0].find("can be read by other users"), std::string::npos) << s.warnings[0];
    } else {
      EXPECT_TRUE(s.warnings.empty()) << unsigned(c.perms);
    }
    // Gives the owner the write bit back, so that the next round can write the same file again.
    std::filesystem::permissions(file, P::owner_all);
  }
  // A PassPhrase in the settings file wins: the file is not read, nothing is said.
  std::filesystem::permissions(dir.path / "pp.txt", std::filesystem::perms(0644));
  // At mode 0644 this file would bring the warning if it were looked at, so an empty list shows
  // that PassPhrase made the loader skip it.
  EXPECT_TRUE(app::LoadSettings(Write("PassPhrase=x\r\nPassPhraseFile=pp.txt\r\n"), true).warnings.empty());
}

// A control character other than TAB in a value is a bad setting, found in the file's bytes
// where the INI reader would split the line at a lone CR or trim the character away. The line
// names the file, the key and the line, and never quotes a secret.
TEST_F(SettingsTest, AControlCharacterInAValueIsABadSettingNamingItsLine) {
  struct Case {
    const char* name;
    std::string line;  // line 3 of the file
    std::string key;
    std::string shown;  // the value as the message quotes it
  };
  // The NUL case passes its length, 17, because a plain C string would end at the NUL. "\x01" and
  // "cd" are separate literals because a hex escape would take c and d as further digits. A CR is
  // shown as \r, the others as \x and two hex digits. PassPhrase shows only ***, and the History
  // URI loses its password but keeps the user.
  const std::vector<Case> cases = {
      {"Nul", std::string("History=h\0.sqlite", 17), "History", "h\\x00.sqlite"},
      {"Start",
       "Station=ab\x01"
       "cd",
       "Station", "ab\\x01cd"},
      {"Escape", "Station=ab\x1b[2Jcd", "Station", "ab\\x1b[2Jcd"},
      {"Delete", "LogFile=a\x7f.log", "LogFile", "a\\x7f.log"},
      {"LoneCarriageReturn", "History=h\r.sqlite", "History", "h\\r.sqlite"},
      {"TrimmedAtTheEnd", "Station=ab\x01", "Station", "ab\\x01"},
      {"PassPhrase", "PassPhrase=Top\x01Secret", "PassPhrase", "***"},
      {"UriPassword", "History=postgresql://u:TopSecret@db/x\x02", "History", "postgresql://u@db/x\\x02"},
  };
  for (const Case& c : cases) {
    const auto file = Write("Pace=ready\r\n" + c.line + "\r\nVerify=1\r\n");
    try {
      app::LoadSettings(file, true);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const app::SettingsError& e) {
      const std::string m = e.what();
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the text.
      EXPECT_EQ(m.rfind("Bad setting in " + file.string() + ": " + c.key + "=" + c.shown + " (", 0), 0u)
          << c.name << ": " << m;
      EXPECT_NE(m.find("on line 3"), std::string::npos) << c.name << ": " << m;
      // Both secrets in the table contain this word, so one search covers them; a new case with a
      // secret should contain it too.
      EXPECT_EQ(m.find("Secret"), std::string::npos) << c.name << ": " << m;
    }
    // paths and doctor: that key is bad, every other is read as the file says.
    std::vector<app::BadSetting> bad;
    const app::Settings s = app::LoadSettingsNotingBad(file, true, bad);
    ASSERT_EQ(bad.size(), 1u) << c.name;
    EXPECT_EQ(bad[0].key, c.key) << c.name;
    EXPECT_EQ(bad[0].value, c.shown) << c.name;
    EXPECT_EQ(s.pace, bootmon::Pace::Ready) << c.name;
    EXPECT_TRUE(s.verify) << c.name;
    // No case has a good Station or History, so both stay at their defaults whichever key is the
    // bad one.
    EXPECT_EQ(s.station, "") << c.name;
    EXPECT_FALSE(s.historyFile) << c.name;
  }
  // The sections and lines are the reader's: a section a lone CR puts on another's line counts,
  // and so does a value after a lone CR.
  WriteText(dir.path / "hidden.ini", "[Other]\r[Settings]\nPace=ready\rStation=x\x01\n");
  std::vector<app::BadSetting> bad;
  app::LoadSettingsNotingBad(dir.path / "hidden.ini", true, bad);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].problem.rfind("Bad setting in " + (dir.path / "hidden.ini").string() +
                                     ": Pace=ready\\rStation=x\\x01 (the control character 0x0D on line 2;",
                                 0),
            0u)
      << bad[0].problem;
  EXPECT_EQ(bad[1].problem.rfind("Bad setting in " + (dir.path / "hidden.ini").string() +
                                     ": Station=x\\x01 (the control character 0x01 on line 2;",
                                 0),
            0u)
      << bad[1].problem;
}

TEST_F(SettingsTest, TabsInValuesAndEveryKindOfLineEndAreRead) {
  EXPECT_EQ(app::LoadSettings(Write("Station=hall\tA\r\n"), true).station, "hall\tA");
  WriteText(dir.path / "lf.ini", "[Settings]\nStation=hall\tB\n");
  EXPECT_EQ(app::LoadSettings(dir.path / "lf.ini", true).station, "hall\tB");
  // Lines that end in CR alone, as on old Macs.
  WriteText(dir.path / "cr.ini", "[Settings]\rStation=hall C\rPace=ready\r");
  // Without any LF in the file, CR is the line end and no bad character. In the files above, which
  // have LF too, the same lone CR is refused.
  const app::Settings cr = app::LoadSettings(dir.path / "cr.ini", true);
  EXPECT_EQ(cr.station, "hall C");
  EXPECT_EQ(cr.pace, bootmon::Pace::Ready);
  // Only the settings' section counts: other sections and comments are not values of ours.
  WriteText(dir.path / "other.ini", "; note\x01\r\n[Other]\r\nKey=a\x01\r\n[Settings]\r\nStation=d\r\n");
  // Both 0x01 bytes lie outside [Settings], one in a comment and one under [Other], so this loads
  // without an error.
  EXPECT_EQ(app::LoadSettings(dir.path / "other.ini", true).station, "d");
}

}  // namespace
