// The command line run in-process: what each subcommand prints, writes and returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "actions/store.h"
#include "cli/cli_fixture.h"
#include "common/image_buffer.h"
#include "firmware/cipher.h"
#include "firmware/flash_jobs.h"
#include "support/child.h"

namespace {

// Builds the commands that fill one 256-byte flash page: 64 words of 4 bytes, the first at
// 0x00080000 + page * 256. Only the first word can be non-zero, which is enough for images of up
// to four bytes. The result is one string without line breaks, because the printed queue holds a
// whole page on one line.
std::string PageOfWrites(uint32_t page, uint32_t firstWord) {
  std::string s;
  // The longest text is 1 + 8 + 1 + 8 + 1 = 19 characters and its closing zero, so 32 bytes are
  // enough.
  char buf[32];
  for (uint32_t k = 0; k < 64; ++k) {
    // With page 0 and first word 0x44332211 this gives W00080000,44332211# and then
    // W00080004,00000000# up to W000800FC,00000000#. Page 1 would start at 00080100.
    std::snprintf(buf, sizeof buf, "W%08X,%08X#", 0x00080000u + page * 256 + k * 4, k == 0 ? firstWord : 0u);
    s += buf;
  }
  return s;
}

// A port on 127.0.0.1 that nothing listens on once this returns.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the whole address, so sin_port is 0 and bind lets the kernel choose a free
  // port. The chosen number can only be read back with getsockname while the socket is still open.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The socket was bound but never set to listen, so a later connect to this port is refused at
  // once instead of waiting for a timeout.
  close(fd);
  // The port comes back in network byte order. Without the swap, port 40000 (0x9C40) would read as
  // 16540 (0x409C) on a little-endian machine.
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Help, version, usage errors

TEST_F(CliFixture, HelpAndVersionNeedNoSettings) {
  // RunBare adds no --settings or --data-dir, and the fixture's exeDir is a folder that was never
  // created, so these runs have no settings file to lean on.
  const CliResult help = RunBare({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: fwmanager"), std::string::npos);
  // Each name is looked for anywhere in the text, so the help can be reordered or laid out anew
  // without touching this test. Dropping a subcommand from it fails and prints the name.
  for (const char* sub : {"versions", "flash-cpu", "flash-cpld", "flash-file", "encrypt", "commands",
                          "params set", "params clear", "actions list", "actions add", "actions delete",
                          "config-block", "write-config", "--settings", "--data-dir", "--pcm-swap"})
    EXPECT_NE(help.out.find(sub), std::string::npos) << sub;
  EXPECT_EQ(help.err, "");

  const CliResult version = RunBare({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "fwmanager 1.10\n");
  // A named settings file that does not exist is not even looked at.
  EXPECT_EQ(RunBare({"--settings", "/nonexistent/x.ini", "--version"}).code, 0);
}

// One command line that must be refused before any work is done. The name becomes part of the
// gtest name, so it must be unique in the table and hold only letters and digits.
struct UsageCase {
  const char* name;
  // An argument that is exactly IMG stands for the path of a real file, which is known only once
  // the test has its temporary folder.
  std::vector<std::string> args;
  const char* mention;  // the bad word the message must name
};

// Joins the fixture with gtest's parameter interface: every row gets its own temporary folder,
// settings file and empty store, so rows cannot influence each other.
class CliUsageTest : public CliFixture, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsageTest, ExitsTwoWithOneLineNamingTheFault) {
  // The file must exist: a missing one ends with exit code 1, and the row would no longer test its
  // arguments.
  WriteText(dir.path / "img.bin", "abcd");
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args)
    if (a == "IMG") a = (dir.path / "img.bin").string();
  // Run puts --settings and --data-dir behind the row's arguments. In the row that ends in
  // --filter the next word is therefore --settings, which must not be swallowed as the filter's
  // value. An empty --settings must be refused although a good one follows it.
  const CliResult r = Run(args);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  // One line exactly, also for arguments that contain line feeds: the message has to show them
  // escaped, as the mention VID\\nPID expects, or the count would be higher.
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(GetParam().mention), std::string::npos) << r.err;
}

// Some values sit right at a limit. 65536 is the first number beyond 16 bits, and 0x12345 would be
// cut to 0x2345. The device name of 63 letters plus " tail" has its blank at place 64, so cutting
// it to 64 characters would leave a blank at the end. Index 0 is out of range because the store of
// a fresh fixture has no actions.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsageTest,
    ::testing::Values(
        UsageCase{"UnknownSubcommand", {"frobnicate"}, "frobnicate"},
        UsageCase{"UnknownOption", {"params", "--frob"}, "--frob"},
        UsageCase{"UnknownOptionBeforeSubcommand", {"--frob", "params"}, "--frob"},
        UsageCase{"NoSubcommandButOptions", {}, "subcommand"}, UsageCase{"MissingFile", {"commands"}, "FILE"},
        UsageCase{"ExtraArgument", {"commands", "IMG", "more"}, "more"},
        UsageCase{"FlagTakesNoValue", {"commands", "IMG", "--secure=1"}, "--secure"},
        UsageCase{"MissingOptionValue", {"write-config", "--filter"}, "--filter"},
        UsageCase{"BadEvent", {"actions", "list", "OnNothing"}, "OnNothing"},
        UsageCase{"BadEventOnAdd", {"actions", "add", "OnNothing", "1", "2", "3"}, "OnNothing"},
        UsageCase{"AddMissingValue", {"actions", "add", "OnMute", "1", "2"}, "EVENT ADDRESS REGISTER VALUE"},
        UsageCase{"DeleteWithoutIndex", {"actions", "delete", "OnMute"}, "INDEX"},
        UsageCase{"IndexNotANumber", {"actions", "delete", "OnMute", "x1"}, "x1"},
        UsageCase{"IndexNegative", {"actions", "delete", "OnMute", "-1"}, "-1"},
        UsageCase{"IndexOutOfRange", {"actions", "delete", "OnMute", "0"}, "0"},
        UsageCase{"UnknownActionsVerb", {"actions", "move", "OnMute"}, "move"},
        UsageCase{"BadFlagValue", {"config-block", "--pcm-swap=2"}, "--pcm-swap"},
        UsageCase{"FlagWithoutValue", {"config-block", "--dsd-swap"}, "--dsd-swap"},
        UsageCase{"FlagsNotForCommands", {"commands", "IMG", "--fire-events=1"}, "--fire-events"},
        UsageCase{"BadParamKey", {"params", "set", "Colour=red"}, "Colour"},
        UsageCase{"ParamWithoutEquals", {"params", "set", "DeviceName"}, "DeviceName"},
        UsageCase{"ParamsUnknownVerb", {"params", "reset"}, "reset"},
        // A USB id the flash would cut to its low 16 bits.
        UsageCase{"VidBeyond16Bits", {"params", "set", "VID=0x12345"}, "VID=0x12345"},
        UsageCase{"PidBeyond16Bits", {"params", "set", "DeviceName=D", "PID=65536"}, "PID=65536"},
        // Texts that would add lines to an INI file, or would not read back as given.
        UsageCase{"ParamValueWithALineFeed", {"params", "set", "DeviceName=a\n[Other]\nx=1"}, "DeviceName"},
        UsageCase{"ParamValueWithACarriageReturn", {"params", "set", "Manufacturer=a\rb"}, "Manufacturer"},
        UsageCase{"ParamKeyWithALineFeed", {"params", "set", "VID\nPID=1"}, "VID\\nPID"},
        UsageCase{"ParamValueWithALeadingBlank", {"params", "set", "VID= 0x1"}, "VID"},
        UsageCase{"ParamValueWithATrailingTab", {"params", "set", "PID=0x2\t"}, "PID"},
        UsageCase{"ParamValueInQuotes", {"params", "set", "FeedBack=\"500\""}, "FeedBack"},
        UsageCase{"ParamValueInSingleQuotes", {"params", "set", "FeedBack1='4'"}, "FeedBack1"},
        UsageCase{"ParamValueEndingInABlankOnceCut",
                  {"params", "set", "DeviceName=" + std::string(63, 'd') + " tail"},
                  "DeviceName"},
        UsageCase{"DescriptionWithALineFeed",
                  {"actions", "add", "OnMute", "1", "2", "3", "x\n[OnReset]\np0_Address=0x66"},
                  "DESCRIPTION"},
        UsageCase{
            "DescriptionWithBlanksAround", {"actions", "add", "OnMute", "1", "2", "3", " x "}, "DESCRIPTION"},
        UsageCase{"DescriptionInQuotes", {"actions", "add", "OnMute", "1", "2", "3", "'x'"}, "DESCRIPTION"},
        UsageCase{"AddressWithALineFeed", {"actions", "add", "OnMute", "1\n", "2", "3"}, "ADDRESS"},
        UsageCase{"RegisterWithACarriageReturn", {"actions", "add", "OnMute", "1", "\r2", "3"}, "REGISTER"},
        UsageCase{"ValueWithALineFeed", {"actions", "add", "OnMute", "1", "2", "3\n"}, "VALUE"},
        UsageCase{"EventWithALineFeed", {"actions", "add", "OnMute\n", "1", "2", "3"}, "OnMute\\n"},
        UsageCase{"EncryptWithoutPassPhrase", {"encrypt", "IMG"}, "pass phrase"},
        UsageCase{"EncryptUnreadablePassPhraseFile",
                  {"encrypt", "IMG", "--pass-phrase-file", "/nonexistent/pp"},
                  "/nonexistent/pp"},
        // An unset shell variable must not turn into the current folder or a nameless file.
        UsageCase{"EmptyDataDir", {"params", "--data-dir="}, "--data-dir"},
        UsageCase{"EmptySettings", {"params", "--settings", ""}, "--settings"}),
    [](const auto& info) { return std::string(info.param.name); });

// RunBare is needed so that --settings really is the last word. Run would put more options behind
// it.
TEST_F(CliFixture, SettingsOptionWithoutValueIsUsage) {
  const CliResult r = RunBare({"params", "--settings"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--settings"), std::string::npos);
}

TEST_F(CliFixture, BadSettingsExitTwoNamingKeyAndValue) {
  // 0x10000 is one more than 16 bits can hold. Even params, which only shows stored fields, must
  // stop on it, and the message names the file as well as the key and value.
  WriteSettings("DefaultVID=0x10000\r\n");
  const CliResult r = Run({"params"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("DefaultVID=0x10000"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(settingsFile.string()), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u);
}

TEST_F(CliFixture, MissingNamedSettingsFileExitsTwo) {
  // The fixture's constructor has already written this file, so it has to go before Run names it.
  // A file named on the command line must exist, unlike the default one in the next test.
  std::filesystem::remove(settingsFile);
  EXPECT_EQ(Run({"params"}).code, 2);
}

TEST_F(CliFixture, MissingDefaultSettingsFileIsFine) {
  // No --settings here, so the program falls back to its default place, where there is no file.
  // That counts as empty settings and not as an error.
  const CliResult r = RunBare({"params", "--data-dir", dataDir.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

// ---------------------------------------------------------------------------------------------
// commands

TEST_F(CliFixture, CommandsPrintTheQueueOfAFourByteImage) {
  const auto img = dir.path / "four.bin";
  WriteBytes(img, {0x11, 0x22, 0x33, 0x44});
  // The bytes 11 22 33 44 are read as a little-endian word, 0x44332211. The other 63 words of the
  // page are written as zero, so even four bytes cost a full page. The order matters: the page
  // data must come before the two commands that end the queue.
  const std::vector<std::string> expected = {"N#W400E0800,00000500#", "W400E0800,00000500#",
                                             PageOfWrites(0, 0x44332211), "W400E0804,5A000003#",
                                             "W400E0804,5A00010B#"};
  const CliResult plain = Run({"commands", img.string()});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(Lines(plain.out), expected);

  // --secure adds one command at the very end and leaves everything before it as it was. It also
  // stands before the file name here, so options and arguments may be mixed.
  auto secure = expected;
  secure.push_back("W400E0804,5A00000B#");
  const CliResult r = Run({"commands", "--secure", img.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), secure);
}

TEST_F(CliFixture, CommandsTakeAFileNameThatLooksLikeAnOptionAfterDashDash) {
  WriteBytes(dir.path / "-odd.bin", {});
  const std::string cwdFile = (dir.path / "-odd.bin").string();
  // Everything after the double dash is an argument, so the global options must come before it.
  // Run would append them behind it, where they would count as extra arguments.
  const CliResult r = RunBare(
      {"--settings", settingsFile.string(), "--data-dir", dataDir.string(), "commands", "--", cwdFile});
  EXPECT_EQ(r.code, 0) << r.err;
  // The image is empty, yet the queue has the same five lines as that of a four-byte image.
  EXPECT_EQ(Lines(r.out).size(), 5u);
}

TEST_F(CliFixture, CommandsOnAMissingFileFailWithExitOne) {
  // The arguments are well formed and the work itself fails, so the exit code is 1. Code 2 is kept
  // for command lines and settings that are refused.
  const CliResult r = Run({"commands", (dir.path / "missing.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing.bin"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------------
// params

TEST_F(CliFixture, ParamsSetThenShowPrintsSixLinesInOrder) {
  // The fields are given out of order, one key is in lower case and one value holds an equals
  // sign. The text must be split at the first "=" only, so DeviceName becomes "My Device=2", and
  // the output follows a fixed order whatever the input order was.
  const CliResult set = Run({"params", "set", "FeedBack1=1", "DeviceName=My Device=2", "VID=0x1234",
                             "pid=0x5678", "Manufacturer=Acme", "FeedBack=500"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  const CliResult show = Run({"params"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "DeviceName=My Device=2\nManufacturer=Acme\nVID=0x1234\nPID=0x5678\nFeedBack=500\nFeedBack1=1\n");
  EXPECT_NE(ReadText(dataDir / "params.ini").find("[Parameters]"), std::string::npos);
}

TEST_F(CliFixture, ParamsWithoutFileShowEmptyFields) {
  // The fixture creates the data folder but no params.ini. Its absence reads as six empty fields,
  // and all six keys are still printed.
  const CliResult r = Run({"params"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "DeviceName=\nManufacturer=\nVID=\nPID=\nFeedBack=\nFeedBack1=\n");
}

TEST_F(CliFixture, ParamsSetKeepsOtherFieldsAndCutsAtTheFieldLimits) {
  // VID is saved by a separate run, so it survives only if the second run loads the old file
  // before writing the new one.
  ASSERT_EQ(Run({"params", "set", "VID=0x1"}).code, 0);
  ASSERT_EQ(
      Run({"params", "set", "DeviceName=" + std::string(70, 'd'), "Manufacturer=" + std::string(40, 'm')})
          .code,
      0);
  const auto lines = Lines(Run({"params"}).out);
  ASSERT_EQ(lines.size(), 6u);
  // Of 70 letters 64 are kept, and of 40 letters 32. Texts that are too long are shortened and the
  // exit code stays 0.
  EXPECT_EQ(lines[0], "DeviceName=" + std::string(64, 'd'));
  EXPECT_EQ(lines[1], "Manufacturer=" + std::string(32, 'm'));
  EXPECT_EQ(lines[2], "VID=0x1");
}

TEST_F(CliFixture, ParamsClearKeepsOnlyTheFeedbackInterval) {
  // Every field gets its own value, so the output shows which one survived. FeedBack and FeedBack1
  // differ by one character, and only FeedBack1 with its 4 may stay.
  ASSERT_EQ(
      Run({"params", "set", "DeviceName=D", "Manufacturer=M", "VID=1", "PID=2", "FeedBack=3", "FeedBack1=4"})
          .code,
      0);
  const CliResult r = Run({"params", "clear"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run({"params"}).out, "DeviceName=\nManufacturer=\nVID=\nPID=\nFeedBack=\nFeedBack1=4\n");
}

TEST_F(CliFixture, ParamsSetIntoAnUnwritableFolderFails) {
  // None of the three nested folders exists, and the program does not create a data folder on its
  // own. The arguments are valid, so this is exit code 1 with the system's own reason.
  const CliResult r = RunBare({"params", "set", "VID=1", "--settings", settingsFile.string(), "--data-dir",
                               (dir.path / "no" / "such" / "dir").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("params.ini: No such file or directory"), std::string::npos) << r.err;
}

// A refused text leaves both files as they were: nothing of the arguments before it is saved.
TEST_F(CliFixture, RefusedTextsWriteNothing) {
  // Both files get real content first. Comparing them later would prove little if they had never
  // existed.
  ASSERT_EQ(Run({"params", "set", "VID=0x1"}).code, 0);
  ASSERT_EQ(Run({"actions", "add", "OnMute", "1", "2", "3", "kept"}).code, 0);
  const std::string params = ReadText(dataDir / "params.ini");
  const std::string store = ReadText(Store());
  // The good field comes first on purpose: a program that saved each field as it read it would
  // already have stored PID=0x2 before meeting the bad name.
  EXPECT_EQ(Run({"params", "set", "PID=0x2", "DeviceName=two\nlines"}).code, 2);
  EXPECT_EQ(Run({"params", "set", "DeviceName=x", "VID=0x12345"}).code, 2);
  EXPECT_EQ(Run({"actions", "add", "OnMute", "4", "5", "6", "two\r\nlines"}).code, 2);
  EXPECT_EQ(ReadText(dataDir / "params.ini"), params);
  EXPECT_EQ(ReadText(Store()), store);
  // Blanks and quote marks inside a value are kept and read back.
  ASSERT_EQ(Run({"params", "set", "DeviceName=Box \"2\" of 'three'", "Manufacturer=a  =  b"}).code, 0);
  // Quote marks are refused only when they enclose the whole value, as the usage table shows. Here
  // the text starts and ends with other characters.
  EXPECT_EQ(Lines(Run({"params"}).out)[0], "DeviceName=Box \"2\" of 'three'");
  EXPECT_EQ(Lines(Run({"params"}).out)[1], "Manufacturer=a  =  b");
}

TEST_F(CliFixture, GlobalOptionsWorkBeforeTheSubcommandToo) {
  ASSERT_EQ(Run({"params", "set", "PID=0x42"}).code, 0);
  const CliResult r =
      RunBare({"--settings", settingsFile.string(), "--data-dir=" + dataDir.string(), "params"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(HasLine(r.out, "PID=0x42"));
}

// ---------------------------------------------------------------------------------------------
// actions

// Negative number texts in any base and descriptions that begin with "-" are arguments.
TEST_F(CliFixture, ActionsAddTakesDashArgumentsAsTexts) {
  // Each number is taken modulo 256. -$10 is minus sixteen, so 0xF0, where a decimal reading would
  // have given 0xF6. -%1 becomes 0xFF and -&7 becomes 0xF9.
  ASSERT_EQ(Run({"actions", "add", "OnMute", "-$10", "-%1", "-&7", "-muted"}).code, 0);
  EXPECT_EQ(Run({"actions", "list", "OnMute"}).out, "0xF0\t0xFF\t0xF9\t-muted\n");
}

TEST_F(CliFixture, ActionsAddListDeleteRoundTrip) {
  // Only the low byte of a value is stored: 0x1FF becomes 0xFF, and so does the -1 of the next
  // line.
  ASSERT_EQ(Run({"actions", "add", "OnMute", "0x20", "3", "0x1FF", "amplifier mute"}).code, 0);
  ASSERT_EQ(Run({"actions", "add", "onmute", "0x21", "4", "-1"}).code, 0);  // event names are case-blind
  ASSERT_EQ(Run({"actions", "add", "OnMute", "$22", "5", "0", "third", "--fire-events=1"}).code, 0);

  CliResult list = Run({"actions", "list", "OnMute"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The tab before the description is printed even when there is none, so each line always has
  // four columns for a script to split.
  EXPECT_EQ(list.out, "0x20\t0x3\t0xFF\tamplifier mute\n0x21\t0x4\t0xFF\t\n0x22\t0x5\t0x0\tthird\n");

  // The indexes are positions in the list printed above. Taking out 2 and 0 leaves the middle
  // action, which moves down to position 0.
  const CliResult del = Run({"actions", "delete", "OnMute", "2", "0"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(Run({"actions", "list", "OnMute"}).out, "0x21\t0x4\t0xFF\t\n");
  // The section is renumbered from 0 and the flags as loaded (EVENT_MODE set by the third add) stay.
  EXPECT_EQ(ReadText(Store()),
            "[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=1\r\n\r\n"
            "[OnMute]\r\np0_Address=0x21\r\np0_Register=0x4\r\np0_Value=0xFF\r\np0_Description=\r\n");

  // After the renumbering, index 0 is the action that used to be 1. Once the last action is gone
  // its section goes too, rather than staying behind empty.
  ASSERT_EQ(Run({"actions", "delete", "OnMute", "0"}).code, 0);
  EXPECT_EQ(Run({"actions", "list", "OnMute"}).out, "");
  EXPECT_EQ(ReadText(Store()).find("[OnMute]"), std::string::npos);
}

TEST_F(CliFixture, ActionsAddWithABadNumberTextFailsAndLeavesTheStore) {
  ASSERT_EQ(Run({"actions", "add", "OnReset", "1", "2", "3"}).code, 0);
  const std::string before = ReadText(Store());
  // Only the first number is bad. The message must say which argument it was and repeat the text,
  // and the store must stay byte for byte the same.
  const CliResult r = Run({"actions", "add", "OnReset", "zz", "2", "3"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "fwmanager: actions add: Please insert a valid Hex Value: ADDRESS zz (try fwmanager --help)\n");
  EXPECT_EQ(ReadText(Store()), before);
}

TEST_F(CliFixture, ActionsAddRefusedWhenTheBlockCannotCarryIt) {
  // Ten actions fit for this event. The loop asserts each one, so a lower limit shows up here and
  // not as a confusing failure further down.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Run({"actions", "add", "OnVolumeChange", "1", "2", std::to_string(i)}).code, 0);
  const std::string before = ReadText(Store());
  const CliResult r = Run({"actions", "add", "OnVolumeChange", "1", "2", "3"});
  // The eleventh action is well formed, so this is exit code 1 and not a usage error.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.err).size(), 1u);
  EXPECT_EQ(ReadText(Store()), before);
}

// ---------------------------------------------------------------------------------------------
// config-block

TEST_F(CliFixture, ConfigBlockToAFileAndToStdoutWithFlagOverrides) {
  // The description is given as an empty text, which is allowed. The flag behind it is saved in
  // the store, and the first block below relies on that.
  ASSERT_EQ(Run({"actions", "add", "OnReset", "0x20", "0x1", "0xFF", "", "--dsd-swap=1"}).code, 0);
  const auto file = dir.path / "block.bin";

  // Flags as the store holds them: only DSD swap.
  ASSERT_EQ(Run({"config-block", "-o", file.string()}).code, 0);
  std::vector<uint8_t> expected(1024, 0);
  // An action takes four bytes with the value first: 0xFF at 0, the register 0x01 at 2 and the
  // address 0x20 at 3, while byte 1 stays zero here. The DSD flag is at 1004.
  expected[0] = 0xFF, expected[2] = 0x01, expected[3] = 0x20;
  expected[1004] = 1;
  EXPECT_EQ(ReadBytes(file), expected);

  // Overridden: PCM swap and event mode on, DSD swap off.
  const CliResult r = Run({"config-block", "--pcm-swap=1", "--dsd-swap=0", "--fire-events=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The flags given on the command line win over the stored ones: DSD at 1004 goes back to 0, PCM
  // at 1000 and the event mode at 1008 become 1. The action bytes do not change.
  expected[1004] = 0;
  expected[1000] = 1;
  expected[1008] = 1;
  // The block on stdout is raw and full of zero bytes, so all 1024 are compared as a vector.
  // Comparing it as a C string would stop at the first zero.
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), expected);
}

// Written aside and renamed: a full disk leaves the old block file whole, not a cut one.
TEST_F(CliFixture, ConfigBlockOnAFullDiskKeepsTheOldFile) {
  // This runs before the small disk is mounted, because the store lives in the data folder and
  // must not compete for its space.
  ASSERT_EQ(Run({"actions", "add", "OnReset", "0x20", "0x1", "0xFF"}).code, 0);
  const auto disk = dir.path / "disk";
  std::filesystem::create_directories(disk);
  // Checks inside the lambda go through c and not through gtest's macros, since the body runs in a
  // child. The parent turns the outcome into a test failure at the end.
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::MountSmallTmpfs(disk, 16));
    const auto file = disk / "block.bin";
    // The old file is as long as a new block, so a partial overwrite shows in the content even if
    // the size still matches. It has to be written before the disk is filled up.
    WriteText(file, std::string(1024, 'o'));
    testsupport::FillUp(disk);
    const CliResult run = Run({"config-block", "-o", file.string()});
    c.Expect(run.code == 1, "exit code " + std::to_string(run.code));
    c.Expect(run.err.find("block.bin: No space left on device") != std::string::npos, run.err);
    c.Expect(ReadText(file) == std::string(1024, 'o'), "the old block file changed");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(disk))
      names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    c.Expect(names == std::vector<std::string>{"block.bin", "filler"}, "a temporary file was left");
  });
  FWM_EXPECT_CHILD_PASSED(r);
  // A pipe or a device is written to as it is.
  EXPECT_EQ(Run({"config-block", "-o", "/dev/null"}).code, 0);
}

TEST_F(CliFixture, ConfigBlockWithABadStoredTextFails) {
  // The store is written directly because actions add would refuse this value.
  WriteText(Store(), "[OnMute]\r\np0_Address=0x20\r\np0_Register=1\r\np0_Value=zz\r\n");
  const CliResult r = Run({"config-block"});
  EXPECT_EQ(r.code, 1);
  // Nothing may reach stdout before the whole store has been read, or a script would save the
  // start of a block as if it were complete.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fwmanager: Please insert a valid Hex Value\n");
}

// ---------------------------------------------------------------------------------------------
// write-config through the simulated module

TEST_F(SimCliTest, WriteConfigSendsTheBlockAndSaysFlashUpdated) {
  ASSERT_EQ(Run({"actions", "add", "OnMute", "0x20", "3", "0"}).code, 0);
  // The block printed here is the reference for the one sent below. Both runs need the same flag,
  // or the two would differ in one byte.
  const CliResult block = Run({"config-block", "--pcm-swap=1"});
  ASSERT_EQ(block.code, 0);

  const CliResult r = Run({"write-config", "--pcm-swap=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Flash updated!\n");
  EXPECT_EQ(r.err, "");
  const auto blocks = DumpedBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(ReadText(blocks[0]), block.out);
}

TEST_F(SimCliTest, WriteConfigFilterIsLowerCasedAndCutToSeventeenCharacters) {
  // The first seventeen characters in lower case are vid_1209&pid_0001, the id of the simulated
  // module. EXTRA is dropped; if it were kept, no device would match.
  const CliResult r = Run({"write-config", "--filter", "VID_1209&PID_0001EXTRA"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Flash updated!\n");
}

TEST_F(SimCliTest, WriteConfigWithAnotherFilterFindsNoDevice) {
  // Not found comes before the store is read: a bad store does not matter.
  WriteText(Store(), "[OnMute]\r\np0_Address=zz\r\n");
  const CliResult r = Run({"write-config", "--filter", "vid_dead&pid_beef"});
  EXPECT_EQ(r.code, 1);
  // The status says it all, once.
  EXPECT_EQ(r.out, "Audio Device Not Found!\n");
  EXPECT_EQ(r.err, "");
  // This also holds when the dump folder was never created: DumpedBlocks passes an error code to
  // the directory iterator, so a missing folder yields an empty list and no exception.
  EXPECT_TRUE(DumpedBlocks().empty());
}

TEST_F(SimCliTest, WriteConfigUsesTheDefaultIdsFromTheSettings) {
  // The numbers turn into the filter vid_20b1&pid_0008, and the simulated module takes on the same
  // ids. The second run names the id that matched in the filter test above and now finds nothing.
  WriteSettings("DeviceBackend=sim\r\nDefaultVID=0x20b1\r\nDefaultPID=0x0008\r\n");
  const CliResult r = Run({"write-config"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run({"write-config", "--filter", "vid_1209&pid_0001"}).code, 1);
}

// ---------------------------------------------------------------------------------------------
// flash-file and the flash jobs' exits

TEST_F(SimCliTest, FlashFileProgramsTheImageAndLogsEveryLine) {
  // 300 bytes fill one page and 44 bytes of the next, so the end of the image does not fall on a
  // page border.
  const auto image = RandomBytes(300, 7);
  const auto file = dir.path / "image.bin";
  WriteBytes(file, image);

  const CliResult r = Run({"flash-file", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "03/07/2024 08:05 Looking for device...");
  EXPECT_TRUE(HasLine(r.out, "03/07/2024 08:05 Start flash programming"));
  // The closing lines are counted from the end, because the number of lines before them is not
  // fixed: Done, a rule of 46 dashes, then a line with a single blank.
  EXPECT_EQ(lines[lines.size() - 3], "03/07/2024 08:05 Done");
  EXPECT_EQ(lines[lines.size() - 2], std::string(46, '-'));
  EXPECT_EQ(lines[lines.size() - 1], " ");

  // The sim dumps flash from 0x00080000 up to the last programmed page: two pages here.
  const auto flash = ReadBytes(Dump() / "flash.bin");
  ASSERT_GE(flash.size(), 512u);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 300), image);
  // The second page is programmed whole, so the 212 bytes between the image's end at 300 and the
  // page's end at 512 must be zero.
  EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 300, flash.begin() + 512), std::vector<uint8_t>(212, 0));
}

TEST_F(SimCliTest, FlashFileOfAMissingFileFailsWithExitOne) {
  const CliResult r = Run({"flash-file", (dir.path / "none.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("none.bin"), std::string::npos) << r.err;
}

TEST_F(CliFixture, FlashWithoutABoardExitsOneAndSaysWhy) {
  // The port path does not exist and the USB id should match nothing plugged in. The pass phrase
  // is set so that flash-cpld gets past that check and fails on the board.
  WriteSettings("PassPhrase=p\r\nDeviceBackend=usb\r\nBootMonitorPort=" + (dir.path / "no-port").string() +
                "\r\nBootMonitorUsbId=dead:beef\r\n");
  WriteBytes(dir.path / "image.bin", {1, 2, 3});
  const CliResult r = Run({"flash-file", (dir.path / "image.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "03/07/2024 08:05 Looking for device...\n03/07/2024 08:05 Please Erase the Device.\n");
  EXPECT_EQ(r.err, "fwmanager: Please Erase the Device.\n");

  // No server is set in these settings, yet the message is about the board: the board is looked
  // for before any download is tried.
  const CliResult cpld = Run({"flash-cpld"});
  EXPECT_EQ(cpld.code, 1);
  EXPECT_EQ(cpld.err, "fwmanager: Please Erase the Device.\n");
}

// ---------------------------------------------------------------------------------------------
// encrypt

TEST_F(CliFixture, EncryptWritesTheEncFileWithTheSettingOrTheGivenFile) {
  // The 808 bytes after the first 8192 show that the cipher carries on correctly from one block to
  // the next.
  const auto plain = RandomBytes(9000, 3);  // more than one 8192-byte block
  const auto file = dir.path / "fw.bin";
  WriteBytes(file, plain);
  WriteSettings("PassPhrase=setting phrase\r\n");

  // Deciphers in a buffer of its own and hands back the bytes, so the file on disk can be checked
  // against either phrase.
  const auto decrypt = [](const std::vector<uint8_t>& enc, const std::string& phrase) {
    fwm::ImageBuffer image(enc);
    firmware::DecryptFirmware(image, phrase);
    return image.Bytes();
  };

  const CliResult r = Run({"encrypt", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const auto enc = ReadBytes(dir.path / "fw.bin.enc");
  // The enciphered file is exactly as long as the plain one: no header and no padding.
  ASSERT_EQ(enc.size(), plain.size());
  EXPECT_NE(enc, plain);
  EXPECT_EQ(decrypt(enc, "setting phrase"), plain);

  // Only the first line counts, without its line end. The option also wins over the PassPhrase
  // setting, and the second run replaces the .enc file of the first.
  WriteText(dir.path / "pp.txt", "file phrase\r\nnot this\r\n");
  ASSERT_EQ(Run({"encrypt", file.string(), "--pass-phrase-file", (dir.path / "pp.txt").string()}).code, 0);
  EXPECT_EQ(decrypt(ReadBytes(dir.path / "fw.bin.enc"), "file phrase"), plain);
}

TEST_F(CliFixture, EncryptOfAMissingFileIsAFileIoError) {
  // With a pass phrase set, the missing input is the only thing wrong. Without one the run would
  // end earlier as a usage error.
  WriteSettings("PassPhrase=x\r\n");
  const CliResult r = Run({"encrypt", (dir.path / "none.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("File IO error"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "none.bin.enc"));
}

// ---------------------------------------------------------------------------------------------
// versions and the CPU / CPLD jobs against a local HTTP server

TEST_F(ServerCliTest, VersionsPrintsTheListInFileOrder) {
  // The names are deliberately not in alphabetical order, so sorting them would fail. The [A1]
  // section must not add to the list, and no image needs to be on the server.
  WriteText(Site() / "fw" / "config_oem.ini",
            "[list]\r\nB2=b.bin\r\nA1=a.bin\r\nC3=c.bin\r\n\r\n[A1]\r\nVID=0x10\r\n");
  const CliResult r = Run({"versions"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "B2\nA1\nC3\n");
}

TEST_F(ServerCliTest, FlashCpuFetchesDecryptsPatchesAndFlashes) {
  const auto plain = RandomProgram(600, 11);
  // Only second.bin is published. If the version were ignored and the first entry taken, the
  // download would fail.
  Publish("second.bin", plain);
  WriteText(Site() / "fw" / "config_oem.ini",
            "[list]\r\nV1=first.bin\r\nV2=second.bin\r\n\r\n[V2]\r\nManufacturer=0x20\r\n");
  ASSERT_EQ(Run({"params", "set", "Manufacturer=abc"}).code, 0);

  const CliResult r = Run({"flash-cpu", "--version", "V2"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  // Only the presence of each line is checked, not its place, so further lines may come between
  // them.
  for (const char* line : {"Looking for device...", "Please Wait...", "Firmware map available",
                           "Manufacturer:abc", "Firmware received", "Start flash programming", "Done"})
    EXPECT_TRUE(HasLine(r.out, std::string("03/07/2024 08:05 ") + line)) << line << "\n" << r.out;

  auto expected = plain;
  // A USB string descriptor: length 8 = 2 + 3 * 2, type 3, then "abc" with two bytes per letter.
  // Two zero bytes follow that the length does not count. It goes to 0x20, the offset that the
  // [V2] section gives for Manufacturer.
  const uint8_t descriptor[] = {8, 3, 'a', 0, 'b', 0, 'c', 0, 0, 0};
  std::copy(std::begin(descriptor), std::end(descriptor), expected.begin() + 0x20);
  const auto flash = ReadBytes(Dump() / "flash.bin");
  ASSERT_GE(flash.size(), expected.size());
  // 600 bytes take three pages, so the dump may be longer than the image. Only the image's own
  // bytes are compared.
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + long(expected.size())), expected);
}

TEST_F(ServerCliTest, FlashCpuWithoutVersionTakesTheFirstOfTheList) {
  const auto plain = RandomProgram(100, 5);
  // second.bin is listed but never published, so the run succeeds only if the first entry is
  // chosen.
  Publish("first.bin", plain);
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=first.bin\r\nV2=second.bin\r\n");
  const CliResult r = Run({"flash-cpu"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  const auto flash = ReadBytes(Dump() / "flash.bin");
  ASSERT_GE(flash.size(), plain.size());
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 100), plain);
}

TEST_F(ServerCliTest, FlashCpuWithAVersionNotInTheListIsUsage) {
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=first.bin\r\n");
  // An empty name is a name too: it does not quietly become the first version.
  for (const std::string name : {"V9", ""}) {
    // After the subcommand, --version takes a value and chooses the firmware. On its own it prints
    // the program's version.
    const CliResult r = Run({"flash-cpu", "--version", name});
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_NE(r.err.find("version \"" + name + "\" is not in"), std::string::npos) << r.err;
    // The name is checked before the job starts: not even "Looking for device..." has been logged.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServerCliTest, FlashJobsWhoseImageIsMissingExitOne) {
  // The list names an image that is not on the server, so reading the list works and the image
  // gives a 404. The log has the short line, while stderr adds the address and the status.
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=first.bin\r\n");
  const CliResult cpu = Run({"flash-cpu"});
  EXPECT_EQ(cpu.code, 1);
  EXPECT_TRUE(HasLine(cpu.out, "03/07/2024 08:05 The firmware cannot be downloaded!")) << cpu.out;
  EXPECT_EQ(cpu.err, "fwmanager: The firmware cannot be downloaded from " + server_->Url("/fw/first.bin") +
                         ": HTTP 404\n");

  // The CPLD job asks for xc3.html without an entry in the list.
  const CliResult cpld = Run({"flash-cpld"});
  EXPECT_EQ(cpld.code, 1);
  EXPECT_EQ(cpld.err, "fwmanager: The CPLD firmware cannot be downloaded from " +
                          server_->Url("/fw/xc3.html") + ": HTTP 404\n");
}

TEST_F(ServerCliTest, FlashCpldFlashesTheLoader) {
  const auto plain = RandomProgram(256, 9);
  // No config_oem.ini is written in this test, so the CPLD job has to work without a version list.
  Publish("xc3.html", plain);
  const CliResult r = Run({"flash-cpld"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(HasLine(r.out, "03/07/2024 08:05 xc3 CPLD Firmware received"));
  const auto flash = ReadBytes(Dump() / "flash.bin");
  ASSERT_GE(flash.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 256), plain);
}

TEST_F(ServerCliTest, FlashWithoutPassPhraseExitsOne) {
  // Replaces the settings from SetUp to drop the pass phrase. Server and simulated module stay
  // usable, so the phrase is the only thing missing.
  WriteSettings("DeviceBackend=sim\r\nServerURL=" + server_->Url("/fw/") + "\r\n");
  const CliResult r = Run({"flash-cpld"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("fwmanager: ") + firmware::NO_PASS_PHRASE_LINE + "\n");
}

// Only the jobs that decipher need the pass phrase: with an unreadable PassPhraseFile the
// others work as usual, and those jobs end on a line that names the file.
TEST_F(CliFixture, AnUnreadablePassPhraseFileEndsOnlyTheJobsThatDecipher) {
  const std::filesystem::path missing = dir.path / "gone.txt";
  WriteSettings("PassPhraseFile=" + missing.string() + "\r\nDeviceBackend=sim\r\n");
  const std::string line = "No firmware pass phrase: the PassPhraseFile " + missing.string() +
                           " cannot be read (No such file or directory)";
  const CliResult params = Run({"params"});
  EXPECT_EQ(params.code, 0) << params.err;
  EXPECT_EQ(params.err, "");
  EXPECT_EQ(Run({"actions", "list", "OnMute"}).code, 0);

  for (const char* job : {"flash-cpu", "flash-cpld"}) {
    SCOPED_TRACE(job);
    const CliResult r = Run({job});
    EXPECT_EQ(r.code, 1);
    // The reason must be the last thing logged with a stamp, and stderr repeats it without one.
    EXPECT_EQ(Lines(r.out).back(), "03/07/2024 08:05 " + line);
    EXPECT_EQ(r.err, "fwmanager: " + line + "\n");
  }
  WriteBytes(dir.path / "fw.bin", {1, 2, 3});
  const CliResult encrypt = Run({"encrypt", (dir.path / "fw.bin").string()});
  // For encrypt a missing phrase is a usage error with code 2, while the flash jobs above end with
  // code 1.
  EXPECT_EQ(encrypt.code, 2);
  EXPECT_NE(encrypt.err.find(missing.string()), std::string::npos) << encrypt.err;
}

// A pass phrase file others can read is used, with one warning on stderr, as ssh gives for keys.
TEST_F(CliFixture, APassPhraseFileOthersCanReadIsWarnedAboutOnce) {
  const std::filesystem::path file = dir.path / "pp.txt";
  WriteText(file, "phrase\n");
  // The mode is set explicitly, because the one a new file gets depends on the umask of whoever
  // runs the tests.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  WriteSettings("PassPhraseFile=" + file.string() + "\r\n");
  const std::string warning = "fwmanager: warning: the pass phrase file " + file.string() +
                              " can be read by other users; make it private (chmod 600)\n";
  const CliResult params = Run({"params"});
  EXPECT_EQ(params.code, 0);
  EXPECT_EQ(params.err, warning);
  WriteBytes(dir.path / "fw.bin", {1, 2, 3});
  // The same file is named twice, by the setting and by the option. Comparing the whole of stderr
  // proves that the warning still comes only once.
  const CliResult same =
      Run({"encrypt", (dir.path / "fw.bin").string(), "--pass-phrase-file", file.string()});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.err, warning);

  // With access for the owner alone the warning goes away, so it depends on the mode and not on
  // the setting being there.
  std::filesystem::permissions(file, std::filesystem::perms(0600));
  EXPECT_EQ(Run({"params"}).err, "");
}

TEST_F(CliFixture, VersionsWithoutAServerExitOne) {
  // FreePort gives a port on which nobody listens, so the connection is refused and the test needs
  // no outside network.
  WriteSettings("ServerURL=http://127.0.0.1:" + std::to_string(FreePort()) + "/fw/\r\n");
  const CliResult r = Run({"versions"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("config_oem.ini"), std::string::npos) << r.err;

  // With no ServerURL at all the result is the same exit code, not a usage error.
  WriteSettings("");
  EXPECT_EQ(Run({"versions"}).code, 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// counts

// Every count option is checked the one way, and a refusal says the limits.
TEST_F(CliFixture, CountsSayTheirLimits) {
  // 1000000000 is one above the upper limit and 0 one below the lower. x1 is no number at all and
  // gets the same message, so the limits are always shown.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"history", "--last", "1000000000"},
       "fwmanager: history: --last takes a number of records from 1 to 999999999, not 1000000000"},
      {{"history", "--last", "0"},
       "fwmanager: history: --last takes a number of records from 1 to 999999999, not 0"},
      {{"station", "--count", "1000000000"},
       "fwmanager: station: --count takes a number of boards from 1 to 999999999, not 1000000000"},
      {{"station", "--count", "x1"},
       "fwmanager: station: --count takes a number of boards from 1 to 999999999, not x1"},
  };
  for (const Case& c : cases) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    // The whole of stderr is compared, so nothing else may be printed with the refusal.
    EXPECT_EQ(r.err, std::string(c.message) + " (try fwmanager --help)\n");
  }
}
