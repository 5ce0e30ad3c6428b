// fwmanager history: the records of a small history file, as a table, JSON Lines and CSV.
#include "app/history/history.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <set>

#include "app/history/history_sql.h"
#include "app/history/history_text.h"
#include "cli/cli_fixture.h"
#include "cli/cli_history.h"
#include "common/text.h"
#include "support/golden.h"

namespace {

// Builds one full record in which only the id, time, uid and result vary, so tests can tell rows
// apart by these alone. The id must not be empty: its last character is cut out for the port, and
// on an empty string that substr would throw.
app::HistoryRecord Row(const std::string& id, const std::string& time, const std::string& uid,
                       const std::string& result) {
  app::HistoryRecord r;
  r.id = id;
  r.timeUtc = time;
  r.station = "line-1";
  // An id ending in 0002 gives /dev/ttyACM2, so the port also tells which record a printed row
  // came from.
  r.port = "/dev/ttyACM" + id.substr(id.size() - 1);
  r.uid = uid;
  r.job = "cpu";
  r.version = "1.10 OEM";
  r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.bytes = 65536;
  r.pace = "ready";
  r.result = result;
  r.seconds = 41.25;
  r.toolVersion = "1.10";
  // A failed row gets a reason with a comma, double quotes and a line break, the characters that
  // CSV has to quote and JSON Lines has to escape. Only these rows set verified; the others keep
  // the record's default.
  if (result == "failed") {
    r.cause = "write";
    r.reason = "Flash error, page 12: \"locked\"\nsee the log";
    r.bytes = 1024;
    r.seconds = 3;
    r.verified = false;
  }
  return r;
}

// Fills a small SQLite history before each test. The records member is declared below the
// constructor but is still initialised before the constructor's body runs, so the loop can read
// it. The store is a local and goes out of scope before a test calls Run.
class HistoryCommand : public CliFixture {
 protected:
  HistoryCommand() {
    WriteSettings("History=hist/flashes.sqlite\r\nLogFile=none\r\n");
    auto store = app::OpenSqliteHistory(dir.path / "hist" / "flashes.sqlite");
    for (const app::HistoryRecord& r : records) store->Record(r);
  }
  // Keep these in rising time order with ids ending in 1 to 4: the tests work out the newest-first
  // output from the position here. Records 1 and 4 share a uid, record 2 is the failed one and
  // record 3 has no uid.
  const std::vector<app::HistoryRecord> records = {
      Row("00000000-0000-4000-8000-000000000001", "2024-07-03T08:05:00.000Z",
          "0123ABCD0123ABCD0123ABCD0123ABCD", "done"),
      Row("00000000-0000-4000-8000-000000000002", "2024-07-03T08:06:10.500Z",
          "FEDCBA98FEDCBA98FEDCBA98FEDCBA98", "failed"),
      Row("00000000-0000-4000-8000-000000000003", "2024-07-03T08:07:00.000Z", "", "done"),
      Row("00000000-0000-4000-8000-000000000004", "2024-07-03T09:00:00.000Z",
          "0123ABCD0123ABCD0123ABCD0123ABCD", "done"),
  };
};

TEST_F(HistoryCommand, TableNewestFirst) {
  const CliResult r = Run({"history"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testsupport::MatchesGolden("history_table.txt", r.out));
}

TEST_F(HistoryCommand, CsvQuotesWhatNeedsIt) {
  const CliResult r = Run({"history", "--csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testsupport::MatchesGolden("history.csv", r.out));
}

TEST_F(HistoryCommand, UidInEitherCaseAndLastN) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;  // the last digit of each id, in output order
  };
  // The lower case uid must find records 1 and 4, newest first. Asking for the last 9 of 4 records
  // gives all four, and 00 is accepted as a uid but matches nothing, which is an empty result and
  // not an error.
  const std::vector<Case> cases = {
      {{"--uid", "0123abcd0123abcd0123abcd0123abcd"}, {"4", "1"}},
      {{"--uid=0123ABCD0123ABCD0123ABCD0123ABCD", "--last", "1"}, {"4"}},
      {{"--last", "2"}, {"4", "3"}},
      {{"--last", "9"}, {"4", "3", "2", "1"}},
      {{"--uid", "00"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"history", "--csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> ids;
    // The quoted reason of the failed record runs over two lines, and the header is a line too;
    // the prefix check skips both the header and the second half. An id has 36 characters, so
    // index 35 is its last digit.
    for (const std::string& line : Lines(r.out))
      if (line.starts_with("00000000-")) ids.push_back(line.substr(35, 1));
    EXPECT_EQ(ids, c.ids) << c.args[0];
  }
}

TEST_F(HistoryCommand, JsonLinesCarryEveryColumn) {
  const CliResult r = Run({"history", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // One line per record also proves that the line break inside the failed record's reason was
  // escaped.
  ASSERT_EQ(lines.size(), records.size());
  // Compared as sets, so a missing or extra key fails while the order of the keys does not matter.
  const std::set<std::string> columns(app::HistoryColumns().begin(), app::HistoryColumns().end());
  for (size_t i = 0; i < lines.size(); ++i) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i]), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i];
    const QJsonObject o = doc.object();
    std::set<std::string> keys;
    for (const QString& k : o.keys()) keys.insert(k.toStdString());
    EXPECT_EQ(keys, columns);
    const app::HistoryRecord& want = records[records.size() - 1 - i];
    EXPECT_EQ(o["id"].toString().toStdString(), want.id);
    EXPECT_EQ(o["reason"].toString().toStdString(), want.reason);
    EXPECT_EQ(o["bytes"].toInteger(), want.bytes);
    EXPECT_DOUBLE_EQ(o["seconds"].toDouble(), want.seconds);
    // An unset value has to appear as null, not as 0. The default of -1 makes a value that is not
    // a number, such as a JSON true, fail the comparison instead of passing as 0.
    if (want.verified)
      EXPECT_EQ(o["verified"].toInt(-1), *want.verified ? 1 : 0);
    else
      EXPECT_TRUE(o["verified"].isNull());
  }
}

TEST_F(HistoryCommand, BadUsage) {
  // Each case must end with code 2 and the hint to the help: options that exclude each other,
  // values out of range or unreadable, a missing value and a stray argument.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"history", "--json", "--csv"},
           {"history", "--uid", "xyz"},
           {"history", "--uid", ""},
           {"history", "--last", "0"},
           {"history", "--last", "-3"},
           {"history", "--last"},
           {"history", "extra"},
           {"history", "--summary", "--since", "yesterday"},
           {"history", "--summary", "--csv"},
           {"history", "--summary", "--last", "2"},
           {"history", "--since", "2024-07-03"},
           {"history", "--sync", "--json"},
       }) {
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_NE(r.err.find("try fwmanager --help"), std::string::npos) << r.err;
  }
}

TEST_F(HistoryCommand, SummaryPerStationAndVersion) {
  CliResult r = Run({"history", "--summary"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Fields are station, version, done, failed and the time of the latest record: three done, one
  // failed, the last at 09:00.
  EXPECT_EQ(r.out, "line-1\t1.10 OEM\t3\t1\t2024-07-03T09:00:00.000Z\n");
  // An offset is taken into account; a date alone is midnight UTC.
  for (const char* since : {"2024-07-03T10:06:00+02:00", "2024-07-03T08:06:00Z"}) {
    // 10:06 at +02:00 is 08:06 UTC, so both forms drop only the record of 08:05 and leave two done
    // and one failed.
    r = Run({"history", "--summary", "--since", since, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"done\":2,\"failed\":1,\"last\":\"2024-07-03T09:00:00.000Z\",\"station\":\"line-1\","
              "\"version\":\"1.10 OEM\"}\n")
        << since;
  }
  // Midnight of the next day lies after the last record at 09:00; no match prints nothing and
  // still succeeds.
  r = Run({"history", "--summary", "--since", "2024-07-04"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing to send for a history that is no server.
  EXPECT_EQ(Run({"history", "--sync"}).code, 0);
}

TEST(SinceTime, ReadsIsoTimesAsUtcTexts) {
  EXPECT_EQ(cli::SinceTime("2024-07-03"), "2024-07-03T00:00:00.000Z");
  EXPECT_EQ(cli::SinceTime("2024-07-03T08:05:00"), "2024-07-03T08:05:00.000Z");
  // An offset of -01:00 is behind UTC, so an hour is added: 08:05 becomes 09:05, and the
  // milliseconds survive.
  EXPECT_EQ(cli::SinceTime("2024-07-03T08:05:00.120-01:00"), "2024-07-03T09:05:00.120Z");
  // Text that cannot be read as a time gives an empty string, not an exception.
  EXPECT_EQ(cli::SinceTime("3 July"), "");
}

TEST_F(HistoryCommand, NoneAndMissing) {
  // A history switched off is an error with code 1, while a history file that does not exist yet
  // counts as an empty history: header only, code 0.
  WriteSettings("History=none\r\nLogFile=none\r\n");
  CliResult r = Run({"history"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fwmanager: No history: History=none in " + settingsFile.string() + "\n");
  WriteSettings("History=nothing-yet.sqlite\r\nLogFile=none\r\n");
  r = Run({"history", "--csv"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "id,time_utc,station,port,uid,job,version,image_sha256,bytes,pace,verified,result,cause,reason,"
            "seconds,tool_version\r\n");
  // Reading must not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "nothing-yet.sqlite"));
}

// Stations named with a TAB, a backslash or in another script: each field stays one field,
// and the table's columns stay in line on a terminal.
class HistoryTextFields : public CliFixture {
 protected:
  HistoryTextFields() {
    WriteSettings("History=fields.sqlite\r\nLogFile=none\r\n");
    auto store = app::OpenSqliteHistory(dir.path / "fields.sqlite");
    // The last name is split into two literals because a hex escape takes in every hex digit that
    // follows, and the f of fstand is one.
    const std::pair<const char*, const char*> stations[] = {
        {"00000000-0000-4000-8000-00000000000a", "hall\tA"},
        {"00000000-0000-4000-8000-00000000000b", "C:\\line"},
        {"00000000-0000-4000-8000-00000000000c", "\xE6\xB5\x8B\xE8\xAF\x95-1"},  // two ideographs
        {"00000000-0000-4000-8000-00000000000d",
         "Pr\xC3\xBC"
         "fstand"},
    };
    int minute = 0;
    for (const auto& [id, station] : stations) {
      app::HistoryRecord r =
          Row(id, "2024-07-03T08:0" + std::to_string(minute++) + ":00.000Z", "00AB", "done");
      r.station = station;
      store->Record(r);
    }
  }
};

TEST_F(HistoryTextFields, SummaryEscapesTabLineBreakAndBackslash) {
  const CliResult r = Run({"history", "--summary"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Four tabs separate five fields; an unescaped tab in a station name would make a fifth.
  for (const std::string& line : Lines(r.out))
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
  EXPECT_TRUE(HasLine(r.out, "hall\\tA\t1.10 OEM\t1\t0\t2024-07-03T08:00:00.000Z")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "C:\\\\line\t1.10 OEM\t1\t0\t2024-07-03T08:01:00.000Z")) << r.out;
}

TEST_F(HistoryTextFields, TableEscapesAndAlignsByTerminalColumns) {
  const CliResult r = Run({"history"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // The header and one line for each of the four stations.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(r.out.find('\t'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hall\\tA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C:\\\\line"), std::string::npos) << r.out;
  // The port column starts at the same terminal column on every line.
  const auto portColumn = [](const std::string& line) {
    // Finds the port by byte offset, then measures the text before it in terminal columns. The two
    // differ here: the name with the umlaut has 10 bytes but takes 9 columns.
    const size_t at = line.find("/dev/ttyACM");
    return at == std::string::npos ? std::string::npos : fwm::DisplayWidth(line.substr(0, at));
  };
  const size_t header = fwm::DisplayWidth(lines[0].substr(0, lines[0].find("port")));
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(portColumn(lines[i]), header) << lines[i];
}

TEST(CsvField, QuotesPerRfc4180) {
  // Commas, double quotes, line feeds and a lone carriage return call for quoting, and inner
  // quotes are doubled. Spaces at the ends and an empty field stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {{"plain", "plain"},
                                                                  {"", ""},
                                                                  {"a,b", "\"a,b\""},
                                                                  {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                                  {"two\nlines", "\"two\nlines\""},
                                                                  {"cr\r", "\"cr\r\""},
                                                                  {" spaced ", " spaced "}};
  for (const auto& [in, out] : cases) EXPECT_EQ(app::CsvField(in), out) << in;
}

// `history` reads the history alone: the pass phrase file's mode is no concern of it, and
// --sync says plainly why a file history has nothing to send.
TEST_F(HistoryCommand, SaysNothingAboutThePassPhraseAndWhySyncHasNothingToSend) {
  WriteText(dir.path / "phrase.txt", "open sesame\n");
  // Mode 0644 lets group and others read the phrase file, a state that a command using the phrase
  // might warn about; the empty stderr below shows that history does not.
  std::filesystem::permissions(dir.path / "phrase.txt", std::filesystem::perms(0644));
  WriteSettings("History=hist/flashes.sqlite\r\nLogFile=none\r\nPassPhraseFile=phrase.txt\r\n");
  CliResult r = Run({"history", "--last", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Run({"history", "--sync"});
  EXPECT_EQ(r.code, 0);
  // The notice goes to stderr although the code is 0, so having nothing to send does not fail a
  // script.
  EXPECT_EQ(r.err, "fwmanager: nothing to sync: the history is not on a PostgreSQL server\n");
}

}  // namespace
