// Every flash subcommand leaves one history record per board, and with --json prints JSON
// Lines only: run through the command line in-process against the simulated module.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "app/history/history.h"
#include "app/history/history_sql.h"
#include "app/line/job_record.h"
#include "cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

// The records of a history file, oldest first.
std::vector<app::HistoryRecord> Records(const fs::path& file) {
  // Query's order is turned round here, so index 0 is the earliest run and back() the latest; the
  // server-down test reads back() after each of its runs and depends on this.
  std::vector<app::HistoryRecord> rows = app::OpenSqliteHistory(file)->Query({});
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// Accepts exactly 32 upper-case hex digits. Lower-case text fails, and so does "", which lets a
// test compare the result with a flag that says whether the identifier was read.
bool IsUid(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The settings, the history file and the image live in the test's own folder, so a run starts
// without a history. Settings have to be written before Run; the bytes in image can be hashed once
// Image() has been called.
class HistorySimTest : public SimCliTest {
 protected:
  // extra is appended as it stands, so each setting in it has to end with its own \r\n.
  void UseSettings(const std::string& extra) {
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() +
                  "\r\nHistory=" + History().string() + "\r\n" + extra);
  }
  fs::path History() const { return dir.path / "history.sqlite"; }
  // Besides writing the file it keeps the same bytes in image, so a test can work out the expected
  // hash without reading the file back. A second call with another size replaces both.
  fs::path Image(size_t n = 300) {
    image = RandomBytes(n, 7);
    WriteBytes(dir.path / "image.bin", image);
    return dir.path / "image.bin";
  }
  // Empty until Image() is called, then the bytes of the latest call.
  std::vector<uint8_t> image;
};

// options go to the end of the flash-file command line; the fields after them are what the record
// must then hold.
struct PaceCase {
  const char* name;
  std::vector<std::string> options;
  const char* pace;
  bool uid;                      // the board's identifier was read
  // nullopt stands for a run without --verify, true for a finished one with it; false is left to
  // the test of a failure before the read-back.
  std::optional<bool> verified;  // the verified column
};

class FlashFileHistory : public HistorySimTest, public ::testing::WithParamInterface<PaceCase> {};

// Runs flash-file once at the case's pace and checks the record column by column, the empty cause
// and reason of a finished flash included.
TEST_P(FlashFileHistory, LeavesOneRecordOfTheBoardAndTheFile) {
  UseSettings("");
  std::vector<std::string> args = {"flash-file", Image().string()};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const CliResult r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // The whole of stderr is compared: the history file is new, so this one message is due and
  // nothing else may stand beside it.
  EXPECT_EQ(r.err, "fwmanager: made the table flashes in " + History().string() + "\n");

  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 1u);
  const app::HistoryRecord& row = rows[0];
  EXPECT_FALSE(row.port.empty());
  EXPECT_EQ(IsUid(row.uid), GetParam().uid) << row.uid;
  // IsUid is also false for a malformed identifier, so a board whose identifier was not read has
  // to show an empty column as well.
  if (!GetParam().uid) {
    EXPECT_EQ(row.uid, "");
  }
  EXPECT_EQ(row.job, "file");
  // A file job has no firmware version; the column takes the file's name without its folder.
  EXPECT_EQ(row.version, "image.bin");
  EXPECT_EQ(row.imageSha256, app::ImageSha256(image));
  // Image()'s default size, the count of bytes as they are in the file.
  EXPECT_EQ(row.bytes, 300);
  EXPECT_EQ(row.pace, GetParam().pace);
  EXPECT_EQ(row.verified, GetParam().verified);
  EXPECT_EQ(row.result, "done");
  EXPECT_EQ(row.cause, "");
  EXPECT_EQ(row.reason, "");
  // Zero is allowed, since SimBusyMs=0 leaves the simulated flash next to no time to measure.
  EXPECT_GE(row.seconds, 0.0);
  // A literal, so a change of the program's version has to be made here too.
  EXPECT_EQ(row.toolVersion, "1.10");
}

// The first and last case share the 50ms pace and differ in --verify alone, which shows that
// verifying also brings the identifier into the record. At the ready pace it is there without
// --verify.
INSTANTIATE_TEST_SUITE_P(
    Paces, FlashFileHistory,
    ::testing::Values(PaceCase{"Tick50ms", {"--pace", "50ms"}, "50ms", false, std::nullopt},
                      PaceCase{"Ready", {"--pace", "ready"}, "ready", true, std::nullopt},
                      PaceCase{"Verify", {"--pace", "50ms", "--verify"}, "50ms", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A board that fails in mid-flash still gets its record, with the identifier already read. cause
// is a fixed word to compare exactly; reason is free text, so the test asks that it is not empty
// and that stderr repeats it.
TEST_F(HistorySimTest, AFailingBoardLeavesItsCauseAndReason) {
  UseSettings("SimNeverReadyPage=1\r\n");
  const CliResult r = Run({"flash-file", Image(2000).string(), "--pace", "ready"});
  ASSERT_EQ(r.code, 1) << r.out;
  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].cause, "not-ready");
  EXPECT_FALSE(rows[0].reason.empty());
  EXPECT_NE(r.err.find(rows[0].reason), std::string::npos) << r.err;
  EXPECT_TRUE(IsUid(rows[0].uid));
  EXPECT_EQ(rows[0].verified, std::nullopt);
}

// Verify was asked: a board that failed before its read-back is not verified (0, not NULL).
TEST_F(HistorySimTest, AFailureBeforeTheReadBackIsNotVerified) {
  // The same failure as in the test above with --verify added, so the verified column changes from
  // nullopt to false.
  UseSettings("SimNeverReadyPage=1\r\n");
  const CliResult r = Run({"flash-file", Image(2000).string(), "--pace", "ready", "--verify"});
  ASSERT_EQ(r.code, 1) << r.out;
  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cause, "not-ready");
  EXPECT_EQ(rows[0].verified, std::optional<bool>(false));
}

// The boards may finish in either order, so the two rows are compared with each other and not with
// named ports.
TEST_F(HistorySimTest, TwoBoardsLeaveTwoRecords) {
  UseSettings("SimBoards=2\r\n");
  const CliResult r = Run({"flash-file", Image().string(), "--all-boards", "--pace", "ready"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].port, rows[1].port);
  EXPECT_NE(rows[0].uid, rows[1].uid);
  for (const auto& row : rows) {
    EXPECT_EQ(row.result, "done");
    EXPECT_EQ(row.bytes, 300);
    EXPECT_TRUE(IsUid(row.uid)) << row.uid;
  }
}

// BootMonitorPort is a path that nothing here creates, so the job ends before it has a board. Its
// record has no port or identifier and counts 0 bytes, although the image has 300.
TEST_F(HistorySimTest, AJobThatEndsEarlyLeavesARecordWithoutPort) {
  WriteSettings("PassPhrase=p\r\nDeviceBackend=usb\r\nBootMonitorPort=" + (dir.path / "no-port").string() +
                "\r\nBootMonitorUsbId=dead:beef\r\nHistory=" + History().string() + "\r\n");
  const CliResult r = Run({"flash-file", Image().string()});
  ASSERT_EQ(r.code, 1);
  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, "");
  EXPECT_EQ(rows[0].uid, "");
  EXPECT_EQ(rows[0].bytes, 0);
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].cause, "no-board");
  EXPECT_EQ(rows[0].reason, "Please Erase the Device.");
}

// The record that makes the history's table says so, once, on stderr alone: the log is as ever.
TEST_F(HistorySimTest, TheFirstRecordSaysOnceThatItMadeTheTable) {
  UseSettings("");
  const CliResult first = Run({"flash-file", Image().string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "fwmanager: made the table flashes in " + History().string() + "\n");
  EXPECT_EQ(Count(first.out, "made the table"), 0u) << first.out;
  // The same history file again: the table is there now, so stderr must stay empty, and the new
  // record is added to the first.
  const CliResult second = Run({"flash-file", Image().string()});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(Count(second.out, "made the table"), 0u) << second.out;
  EXPECT_EQ(Records(History()).size(), 2u);
}

// With XDG_STATE_HOME moved into the test's folder, a history wrongly written to the default place
// would turn up under state, where the test looks for it.
TEST_F(HistorySimTest, HistoryNoneWritesNoFile) {
  const fs::path state = dir.path / "state";
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned. An
  // empty variable and a missing one look alike here, and both are put back as missing.
  const std::string saved = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() + "\r\nHistory=none\r\n");
  const CliResult r = Run({"flash-file", Image().string()});
  // Put back right after the run, before the checks, because later tests in this process read the
  // same environment.
  if (saved.empty())
    unsetenv("XDG_STATE_HOME");
  else
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(state / "fwmanager" / "history.sqlite"));
  EXPECT_FALSE(fs::exists(History()));
}

// A history that cannot be written: a folder where the file should be, a file where its
// folder should be. The flash ends as it would have, with one warning.
class UnwritableHistory : public HistorySimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnwritableHistory, FlashStillEndsDoneWithOneWarning) {
  // Both obstacles are made for either case; the parameter picks the one that History runs into.
  // "a-folder" is itself a directory, and "a-file/history.sqlite" would need a regular file to act
  // as a directory.
  fs::create_directories(dir.path / "a-folder");
  WriteText(dir.path / "a-file", "x");
  const fs::path where = dir.path / GetParam();
  WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() +
                "\r\nHistory=" + where.string() + "\r\n");
  const CliResult r = Run({"flash-file", Image().string()});
  // The board was flashed, so the lost record must not turn the exit code into a failure.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(HasLine(r.out, "03/07/2024 08:05 Done")) << r.out;
  EXPECT_EQ(Count(r.err, "History not recorded: "), 1u) << r.err;
  // One line in all, so the message about a newly made table must be missing too.
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  // Every stderr line of ours carries the program's name, this warning too.
  EXPECT_EQ(r.err.rfind("fwmanager: History not recorded: ", 0), 0u) << r.err;
  EXPECT_EQ(Count(r.out, "History not recorded: "), 1u) << r.out;  // and in the log
}

INSTANTIATE_TEST_SUITE_P(Places, UnwritableHistory, ::testing::Values("a-folder", "a-file/history.sqlite"),
                         [](const auto& info) {
                           // Test names in GoogleTest may not hold "-" or "/", so they come from
                           // the index and not from the path. A third place would need its own
                           // name, or it would collide with UnderAFile.
                           return std::string(info.index == 0 ? "Folder" : "UnderAFile");
                         });

// --json: every stdout line one object with exactly the keys of its event.
std::vector<QJsonObject> JsonLines(const std::string& out) {
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // line that does not parse fails the test and still adds an empty object, so the result has one
  // entry per line.
  std::vector<QJsonObject> objects;
  for (const std::string& line : Lines(out)) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(doc.isObject()) << line;
    objects.push_back(doc.object());
  }
  return objects;
}

// The names are in alphabetical order because the caller sorts an event's keys and compares the
// lists place by place. An unknown event gets an empty list, so it fails as soon as it has a key.
QStringList Keys(const QString& event) {
  if (event == "log") return {"event", "port", "text", "time"};
  if (event == "progress") return {"event", "percent", "port"};
  if (event == "result")
    return {"bytes", "cause", "event", "port", "reason", "record", "result", "seconds", "uid"};
  return {};
}

// Follows both boards through the event stream and then ties the stream to the history: the record
// ids and ports in the result events must be those of the two rows.
TEST_F(HistorySimTest, JsonPrintsEventsOnlyWithTheRecordId) {
  UseSettings("SimBoards=2\r\n");
  const CliResult r = Run({"flash-file", Image().string(), "--all-boards", "--json", "--pace", "ready"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto rows = Records(History());
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> records, ports;
  std::map<std::string, int> lastPercent;
  for (const QJsonObject& o : JsonLines(r.out)) {
    const QString event = o.value("event").toString();
    QStringList keys = o.keys();
    keys.sort();
    EXPECT_EQ(keys, Keys(event)) << event.toStdString();
    if (event == "log") {
      // A line that belongs to no board has null here; the key itself may not be left out.
      EXPECT_TRUE(o.value("port").isString() || o.value("port").isNull());
      EXPECT_TRUE(o.value("time").toString().endsWith("Z"));
    } else if (event == "progress") {
      // Later events overwrite earlier ones, so what stays is each port's last percentage, which
      // has to be 100.
      lastPercent[o.value("port").toString().toStdString()] = o.value("percent").toInt();
    } else if (event == "result") {
      EXPECT_EQ(o.value("result").toString(), "done");
      EXPECT_EQ(o.value("cause").toString(), "");
      EXPECT_EQ(o.value("bytes").toInt(), 300);
      EXPECT_TRUE(IsUid(o.value("uid").toString().toStdString()));
      records.insert(o.value("record").toString().toStdString());
      ports.insert(o.value("port").toString().toStdString());
    }
  }
  // Sets, because the order of the result events need not be that of the rows.
  EXPECT_EQ(records, (std::set<std::string>{rows[0].id, rows[1].id}));
  EXPECT_EQ(ports, (std::set<std::string>{rows[0].port, rows[1].port}));
  ASSERT_EQ(lastPercent.size(), 2u);
  for (const auto& [port, percent] : lastPercent) EXPECT_EQ(percent, 100) << port;
  // The board table is a human message: on stderr.
  EXPECT_NE(r.err.find("port"), std::string::npos) << r.err;
}

// History=none leaves no record to point to, so record is null like port, while cause and reason
// are still filled in.
TEST_F(HistorySimTest, JsonOfAJobWithoutBoardHasAResultWithNullPort) {
  WriteSettings("PassPhrase=p\r\nDeviceBackend=usb\r\nBootMonitorPort=" + (dir.path / "no-port").string() +
                "\r\nBootMonitorUsbId=dead:beef\r\nHistory=none\r\n");
  const CliResult r = Run({"flash-file", Image().string(), "--json"});
  ASSERT_EQ(r.code, 1);
  const auto objects = JsonLines(r.out);
  ASSERT_FALSE(objects.empty());
  // The result has to be the last line of the output, after all log events.
  const QJsonObject& result = objects.back();
  EXPECT_EQ(result.value("event").toString(), "result");
  EXPECT_TRUE(result.value("port").isNull());
  EXPECT_EQ(result.value("cause").toString(), "no-board");
  EXPECT_EQ(result.value("reason").toString(), "Please Erase the Device.");
  EXPECT_TRUE(result.value("record").isNull());
  for (const QJsonObject& o : objects)
    if (o.value("event").toString() == "log") {
      EXPECT_TRUE(o.value("port").isNull());
    }
}

// flash-cpu: the record holds the patched image as queued.
class CpuHistory : public ServerCliTest {};

TEST_F(CpuHistory, RecordsThePatchedImageAtEachPace) {
  const fs::path history = dir.path / "history.sqlite";
  const auto plain = RandomProgram(600, 11);
  Publish("first.bin", plain);
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=first.bin\r\n");
  // The fixture's own settings are kept and History is added. The section head is cut off because
  // WriteSettings is given the lines without it, as in the other tests.
  const std::string base = ReadText(settingsFile).substr(std::string("[Settings]\r\n").size());
  WriteSettings(base + "History=" + history.string() + "\r\n");
  for (const char* pace : {"50ms", "ready"}) {
    const CliResult r = Run({"flash-cpu", "--pace", pace});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }
  // The dump shows what the simulated board's flash holds after the last run. The flash may be
  // larger than the program, so its first 600 bytes are taken as the patched image.
  const auto flash = ReadBytes(Dump() / "flash.bin");
  ASSERT_GE(flash.size(), plain.size());
  const std::vector<uint8_t> patched(flash.begin(), flash.begin() + long(plain.size()));
  const auto rows = Records(history);
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> paces;
  for (const auto& row : rows) {
    EXPECT_EQ(row.job, "cpu");
    EXPECT_EQ(row.version, "V1");
    EXPECT_EQ(row.bytes, 600);
    // The hash is that of the flashed bytes, not of the published file. Both rows are held against
    // the one dump left by the ready run, so the patch has to give the same bytes at either pace.
    EXPECT_EQ(row.imageSha256, app::ImageSha256(patched));
    EXPECT_EQ(row.result, "done");
    // Without --verify the identifier is read at the ready pace and not at 50ms, as with
    // flash-file.
    EXPECT_EQ(IsUid(row.uid), row.pace == "ready") << row.pace << " " << row.uid;
    paces.insert(row.pace);
  }
  EXPECT_EQ(paces, (std::set<std::string>{"50ms", "ready"}));
}

// One board without --port: every progress event names the board's own port (found by the
// job, never the port's default name), and no progress comes before the board is found.
TEST_F(HistorySimTest, JsonProgressNamesOnlyTheFoundBoard) {
  UseSettings("");
  const CliResult r = Run({"flash-file", Image().string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto objects = JsonLines(r.out);
  ASSERT_FALSE(objects.empty());
  const QJsonObject& result = objects.back();
  // Fatal, because the port read from this object is what the events below are compared with.
  ASSERT_EQ(result.value("event").toString(), "result");
  const QString port = result.value("port").toString();
  ASSERT_FALSE(port.isEmpty());
  bool found = false;  // a log line named the board
  size_t progress = 0;
  for (const QJsonObject& o : objects) {
    const QString event = o.value("event").toString();
    if (event == "log" && o.value("port").toString() == port) found = true;
    if (event != "progress") continue;
    ++progress;
    EXPECT_EQ(o.value("port").toString(), port);
  }
  EXPECT_TRUE(found);
  // Without this the port check in the loop would also pass for a run that printed no progress at
  // all.
  EXPECT_GT(progress, 0u);
}

// A log event's text is the message alone: the event has its own time. One board and several.
TEST_F(HistorySimTest, JsonLogTextHasNoLocalTimeStamp) {
  UseSettings("SimBoards=2\r\n");
  // Two boards are present both times; without --all-boards one of them is flashed, hence one
  // "Done" in the first pass and two in the second.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all-boards" : "one board");
    std::vector<std::string> args = {"flash-file", Image().string(), "--json", "--pace", "ready"};
    if (all) args.push_back("--all-boards");
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    std::vector<std::string> texts;
    for (const QJsonObject& o : JsonLines(r.out))
      if (o.value("event").toString() == "log") texts.push_back(o.value("text").toString().toStdString());
    // Matches a whole text that begins with a date and time, such as "03/07/2024 08:05 Done"; a
    // bare "Done" does not match.
    const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d .*)");
    for (const std::string& text : texts) EXPECT_FALSE(std::regex_match(text, stamp)) << text;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Done"), all ? 2 : 1);
    // The text has to begin with "Board id: ", so a stamp put before it would fail here too.
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.rfind("Board id: ", 0) == 0; }),
              texts.end());
  }
}

// The board table's bytes column counts the image as queued, as the history does.
TEST_F(HistorySimTest, TheBoardTableCountsTheImagesBytes) {
  UseSettings("SimBoards=2\r\n");
  const CliResult r = Run({"flash-file", Image().string(), "--all-boards"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  size_t rows = 0;
  for (const std::string& line : Lines(r.out)) {
    std::smatch m;
    // Port, Done, bytes and seconds with two decimals, over the whole line. A log line such as
    // "03/07/2024 08:05 Done" is passed over, because the time stands where Done is expected and
    // no numbers follow.
    if (!std::regex_match(line, m, std::regex(R"((\S+)\s+Done\s+(\d+)\s+\d+\.\d\d)"))) continue;
    ++rows;
    EXPECT_EQ(m[2].str(), "300") << line;
  }
  // The byte check runs on matching lines alone, so the count makes sure that both boards had one.
  EXPECT_EQ(rows, 2u) << r.out;
}

// The firmware cannot be had (the server is down): with or without --version the job ends
// once, as every job that fails before a board: one result event with port null, one record
// keeping the version asked for, one line on stderr.
class ServerDown : public ServerCliTest {};

TEST_F(ServerDown, EveryFailureBeforeABoardEndsOnce) {
  const fs::path history = dir.path / "history.sqlite";
  const std::string base = ReadText(settingsFile).substr(std::string("[Settings]\r\n").size());
  WriteSettings(base + "History=" + history.string() + "\r\n");
  // Stopped after the settings were written, so they still hold the address of a server that is
  // gone.
  server_.reset();  // nothing answers on its port any more
  struct Case {
    std::vector<std::string> args;
    const char* version;  // the record's
  } cases[] = {
      {{"flash-cpu", "--json", "--version", "1.09 OEM"}, "1.09 OEM"},
      {{"flash-cpu", "--json"}, ""},
  };
  size_t records = 0;
  for (const Case& c : cases) {
    // Tells the cases apart in a failure message: 4 arguments with --version, 2 without.
    SCOPED_TRACE(c.args.size());
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.err << r.out;
    // The first record also made the history's table.
    const std::string made = "fwmanager: made the table flashes in " + history.string() + "\n";
    // records is still 0 in the first pass, the one that makes the table; the message must be
    // there then and missing in the second pass.
    EXPECT_EQ(r.err.find(made) != std::string::npos, records == 0) << r.err;
    // Two lines in the first pass, the table message and the failure, then the failure alone.
    EXPECT_EQ(Lines(r.err).size(), records == 0 ? 2u : 1u) << r.err;
    // Looks for a backslash followed by an n, the two characters of an escaped line break, which
    // must not show up in a message for people.
    EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
    size_t results = 0;
    for (const QJsonObject& o : JsonLines(r.out)) {
      if (o.value("event").toString() != "result") continue;
      ++results;
      EXPECT_TRUE(o.value("port").isNull());
      EXPECT_EQ(o.value("cause").toString(), "download");
      EXPECT_TRUE(o.value("record").isString());
      EXPECT_NE(r.err.find(o.value("reason").toString().toStdString()), std::string::npos) << r.err;
    }
    EXPECT_EQ(results, 1u) << r.out;
    const auto rows = Records(history);
    // records goes up inside the check, which evaluates it once: 1 row is expected after the first
    // pass and 2 after the second. The lines above need the old value, so it cannot move up.
    ASSERT_EQ(rows.size(), ++records);
    EXPECT_EQ(rows.back().version, c.version);
    EXPECT_EQ(rows.back().cause, "download");
    EXPECT_EQ(rows.back().port, "");
  }
}

// No board at all: the record keeps the version the job was to flash.
TEST_F(CpuHistory, AJobWithoutBoardKeepsItsVersion) {
  // The server answers, so the version can be looked up, and the job fails at the missing port.
  // Both versions name the same file and V2 is not the first in the list, so the record can show
  // V2 only if it kept the version asked for.
  const fs::path history = dir.path / "history.sqlite";
  Publish("first.bin", RandomProgram(600, 11));
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=first.bin\r\nV2=first.bin\r\n");
  // Replaces the fixture's settings altogether, because the simulated module would supply a board.
  WriteSettings("PassPhrase=server phrase\r\nServerURL=" + server_->Url("/fw") +
                "\r\nDeviceBackend=usb\r\nBootMonitorPort=" + (dir.path / "no-port").string() +
                "\r\nBootMonitorUsbId=dead:beef\r\nHistory=" + history.string() + "\r\n");
  const CliResult r = Run({"flash-cpu", "--version", "V2"});
  ASSERT_EQ(r.code, 1) << r.err << r.out;
  const auto rows = Records(history);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cause, "no-board");
  EXPECT_EQ(rows[0].version, "V2");
}

}  // namespace
