/*
 * Exercises the flash history from the store up to the settings-driven calls. Store tests write
 * through one connection, let it close, then look at the file through a reopened store or a raw Qt
 * SQL connection, so the values they compare have been on disk. Tests that go through settings
 * redirect XDG_STATE_HOME into a temporary folder first, because the default file is resolved from
 * it, and put it back afterwards. Shared builders supply a filled-in record and a query, and a
 * test changes just the fields it is about.
 */
#include "app/history/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/history/history_text.h"
#include "app/line/job_record.h"
#include "app/paths.h"
#include "app/settings.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Gives a successful, verified flash with cause and reason left unset. Empty id and time are for
// the RecordFlash tests, where those columns must be filled in on the way to the store.
app::HistoryRecord Sample(const std::string& id, const std::string& time, const std::string& uid) {
  app::HistoryRecord r;
  r.id = id;
  r.timeUtc = time;
  r.station = "line-1";
  r.port = "/dev/ttyACM0";
  r.uid = uid;
  r.job = "cpu";
  r.version = "1.10 OEM";
  r.imageSha256 = std::string(64, 'a');
  r.bytes = 65536;
  r.pace = "ready";
  r.verified = true;
  r.result = "done";
  r.seconds = 12.345;
  r.toolVersion = "1.10";
  return r;
}

// An empty uid puts no filter on the query, and an absent last puts no limit on it.
app::HistoryQuery Query(const std::string& uid, std::optional<size_t> last = std::nullopt) {
  app::HistoryQuery q;
  q.uid = uid;
  q.last = last;
  return q;
}

// What a second, independent connection sees in the file: one value of one statement.
QVariant Peek(const fs::path& file, const QString& sql) {
  // Declared outside the block because the query and the database handle must be destroyed before
  // removeDatabase, or Qt complains that the connection is still in use. If the statement fails or
  // has no row, the invalid QVariant reads as an empty string or 0.
  QVariant value;
  {
    // Connection names are shared by the whole process. Peek and PeekColumn use the same one, so
    // each must remove it before the other runs, and the two must not be nested.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "peek");
    db.setDatabaseName(QString::fromStdString(file.string()));
    EXPECT_TRUE(db.open());
    QSqlQuery q(db);
    if (q.exec(sql) && q.next()) value = q.value(0);
  }
  QSqlDatabase::removeDatabase("peek");
  return value;
}

// The column is counted from zero. Values are turned into text, so a NULL would come back as an
// empty string.
std::vector<std::string> PeekColumn(const fs::path& file, const QString& sql, int column) {
  std::vector<std::string> out;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "peek");
    db.setDatabaseName(QString::fromStdString(file.string()));
    EXPECT_TRUE(db.open());
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(sql));
    while (q.next()) out.push_back(q.value(column).toString().toStdString());
  }
  QSqlDatabase::removeDatabase("peek");
  return out;
}

unsigned Mode(const fs::path& p) {
  // Zeroed so that a failed stat, which does not stop the test, gives mode 0 and not leftover
  // stack bytes. The mask below drops the file type: 0100600 becomes 0600.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. The fixture does not make the two
  // folders in between; opening the store has to.
  fs::path file = dir.path / "state" / "fwmanager" / "history.sqlite";
};

TEST_F(HistoryStoreTest, RecordsReadBackWithEveryColumnNewestFirst) {
  app::HistoryRecord failed = Sample("id-2", "2024-07-03T08:06:00.000Z", "0123ABCD0123ABCD0123ABCD0123ABCD");
  // An unset verified must come back unset, distinct from the false in the third record.
  failed.verified.reset();
  failed.result = "failed";
  failed.cause = "write";
  failed.reason = "Flash error at page 12, \"quoted\"";
  failed.bytes = 0;
  failed.seconds = 0.5;
  const app::HistoryRecord done =
      Sample("id-1", "2024-07-03T08:05:00.000Z", "FFFF0000FFFF0000FFFF0000FFFF0000");
  app::HistoryRecord unverified = Sample("id-3", "2024-07-03T08:07:00.000Z", "");
  unverified.verified = false;
  {
    auto store = app::OpenSqliteHistory(file);
    store->Record(done);
    store->Record(failed);
    store->Record(unverified);
    store->Record(done);  // the same id again: stored once
  }
  // The first store was closed at the end of its block, so these reads come from the file and not
  // from anything the writer still held.
  auto store = app::OpenSqliteHistory(file);
  EXPECT_EQ(store->Query({}), (std::vector<app::HistoryRecord>{unverified, failed, done}));
  // The record was stored with upper-case hex; the lower-case query must still find it.
  EXPECT_EQ(store->Query(Query("0123abcd0123abcd0123abcd0123abcd")), std::vector<app::HistoryRecord>{failed});
  // With no uid filter, the limit keeps the newest two of three. The next query's limit of 5
  // exceeds its single match and must do no harm.
  EXPECT_EQ(store->Query(Query("", 2)), (std::vector<app::HistoryRecord>{unverified, failed}));
  EXPECT_EQ(store->Query(Query("FFFF0000FFFF0000FFFF0000FFFF0000", 5)),
            std::vector<app::HistoryRecord>{done});
  // A uid is matched whole: "0123" begins a stored uid but finds nothing.
  EXPECT_TRUE(store->Query(Query("0123")).empty());
}

TEST_F(HistoryStoreTest, FileIsPrivateWalAndVersionedWithTheColumnsAndIndexes) {
  // The temporary store is destroyed at the end of this statement, so the checks below see a
  // closed file. WAL mode is kept in the database file itself, which is why another connection can
  // report it.
  app::OpenSqliteHistory(file)->Record(Sample("id-1", "2024-07-03T08:05:00.000Z", ""));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Peek(file, "PRAGMA journal_mode").toString(), "wal");
  EXPECT_EQ(Peek(file, "PRAGMA user_version").toInt(), app::HISTORY_SCHEMA_VERSION);
  // In the rows of table_info, column 1 is the column's name; in those of index_info below, it is
  // column 2.
  EXPECT_EQ(PeekColumn(file, "PRAGMA table_info(flashes)", 1), app::HistoryColumns());
  std::vector<std::string> indexed;
  for (const char* index : {"flashes_uid", "flashes_time"})
    for (const std::string& c : PeekColumn(file, QString("PRAGMA index_info(%1)").arg(index), 2))
      indexed.push_back(c);
  EXPECT_EQ(indexed, (std::vector<std::string>{"uid", "time_utc"}));
  // SQLite types each value, not just the column, so this checks that the true in the sample was
  // written as a number and not as text.
  EXPECT_EQ(Peek(file, "SELECT typeof(verified) FROM flashes").toString(), "integer");
}

TEST_F(HistoryStoreTest, ANewerLayoutIsRefused) {
  // Creates a valid file at the current layout first, so that the version number is the one thing
  // wrong with it later.
  app::OpenSqliteHistory(file);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bump");
    db.setDatabaseName(QString::fromStdString(file.string()));
    ASSERT_TRUE(db.open());
    // The number must stay above HISTORY_SCHEMA_VERSION for this test to mean anything; raise it
    // if the schema gets that far. The query is a temporary, so it is gone before the connection
    // is removed.
    QSqlQuery(db).exec("PRAGMA user_version = 7");
  }
  QSqlDatabase::removeDatabase("bump");
  try {
    app::OpenSqliteHistory(file);
    FAIL() << "a newer layout was opened";
  } catch (const app::HistoryError& e) {
    EXPECT_NE(std::string(e.what()).find("newer fwmanager"), std::string::npos) << e.what();
  }
}

// The spool's warning counts its records in words that agree with the number.
TEST(SpooledText, OneRecordWaitsOthersWait) {
  const struct {
    size_t waiting;
    const char* text;
  } cases[] = {{1, "History spooled: 1 record waits for the server (down)"},
               {2, "History spooled: 2 records wait for the server (down)"},
               {200, "History spooled: 200 records wait for the server (down)"}};
  for (const auto& c : cases) EXPECT_EQ(app::SpooledText(c.waiting, "down"), c.text);
}

// The history's records and the spool's as one list: newest first (time, then id), a record
// in both shown once as stored, the newest N of the whole list.
TEST(MergeSpooled, OneListNewestFirstEachRecordOnce) {
  // Id and time are enough here, since the merge orders by them and recognises a duplicate by
  // them.
  const auto rec = [](const char* id, const char* time) {
    app::HistoryRecord r;
    r.id = id;
    r.timeUtc = time;
    return r;
  };
  const std::vector<app::HistoryRecord> stored = {rec("b", "2024-07-03T08:00:02.000Z"),
                                                  rec("a", "2024-07-03T08:00:00.000Z")};
  const std::vector<app::HistoryRecord> spooled = {rec("d", "2024-07-03T08:00:03.000Z"),
                                                   rec("b", "2024-07-03T08:00:02.000Z"),
                                                   rec("c", "2024-07-03T08:00:01.000Z")};
  // The flag is true for a record found only in the spool. By time the list runs d (03), b (02), c
  // (01), a (00), and b is in both inputs, so it appears once with false. A limit of 2 cuts the
  // merged list to d and b, and a limit of 0 gives an empty list, unlike no limit at all.
  const struct {
    std::optional<size_t> last;
    std::vector<std::pair<std::string, bool>> listed;
  } cases[] = {
      {std::nullopt, {{"d", true}, {"b", false}, {"c", true}, {"a", false}}},
      {2, {{"d", true}, {"b", false}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const app::ListedRecord& l : app::MergeSpooled(stored, spooled, c.last))
      got.emplace_back(l.record.id, l.spooled);
    // The 99 only marks "no limit" in the failure message.
    EXPECT_EQ(got, c.listed) << (c.last ? *c.last : 99);
  }
}

TEST(ImageSha256, IsLowerCaseHex) {
  const std::string abc = "abc";
  EXPECT_EQ(app::ImageSha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a digest of its own, not an empty string.
  EXPECT_EQ(app::ImageSha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Settings whose history lives in the test's folder.
class RecordFlashTest : public ::testing::Test {
 protected:
  RecordFlashTest() {
    // Copied into a string before setenv runs, because the pointer from getenv may not outlive a
    // change to that variable.
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old) oldState_ = old;
    ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
    settings.file = dir.path / "fwmanager.ini";
  }
  // The environment outlives the test, and later tests in the same process would otherwise point
  // at a deleted folder. A variable that was absent is removed again, not set to an empty value.
  ~RecordFlashTest() override {
    if (oldState_)
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  // Must match the path the application derives from XDG_STATE_HOME, as the mode and existence
  // checks rely on it.
  fs::path DefaultFile() const { return dir.path / "state" / "fwmanager" / "history.sqlite"; }

  TempDir dir;
  app::Settings settings;
  fwm::VectorLogSink warnings;

 private:
  std::optional<std::string> oldState_;
};

TEST_F(RecordFlashTest, FillsTheMissingColumnsAndStoresInTheDefaultFile) {
  app::HistoryRecord r = Sample("", "", "0123abcd0123abcd0123abcd0123abcd");
  // Sample fills these two, so they are cleared to make RecordFlash supply them.
  r.station = r.toolVersion = "";
  const std::optional<std::string> id = app::RecordFlash(settings, r, warnings);
  ASSERT_TRUE(id);
  EXPECT_TRUE(warnings.lines.empty());
  const std::vector<app::HistoryRecord> got = app::QueryHistory(settings, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, *id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(got[0].station, app::DefaultStation());
  EXPECT_EQ(got[0].toolVersion, FWM_TEST_VERSION);
  // Given in lower case above, the uid is stored in upper case.
  EXPECT_EQ(got[0].uid, "0123ABCD0123ABCD0123ABCD0123ABCD");
  // The form is that of "2024-07-03T08:05:00.000Z": ten characters of date, the T at index 10,
  // eight of time, four of milliseconds and the Z, 24 in all. This is an ASSERT because the next
  // lines index into the string.
  ASSERT_EQ(got[0].timeUtc.size(), 24u) << got[0].timeUtc;
  EXPECT_EQ(got[0].timeUtc[10], 'T');
  EXPECT_EQ(got[0].timeUtc.back(), 'Z');
  EXPECT_EQ(Mode(DefaultFile()), 0600u);

  // The station from the settings is a fallback; one already in the record wins.
  settings.station = "bench-3";
  ASSERT_TRUE(app::RecordFlash(settings, Sample("", "", ""), warnings));
  EXPECT_EQ(app::QueryHistory(settings, Query("", 1))[0].station, "line-1");  // given: kept
  r = Sample("", "", "");
  r.station.clear();
  ASSERT_TRUE(app::RecordFlash(settings, r, warnings));
  // A repeated id is stored once, so three rows also show that each empty id was given a different
  // value.
  EXPECT_EQ(app::QueryHistory(settings, {}).size(), 3u);
}

TEST_F(RecordFlashTest, NoneWritesNothing) {
  // A path that is set but empty means no history. Leaving the optional unset would select the
  // default file.
  settings.historyFile = fs::path();
  EXPECT_FALSE(app::RecordFlash(settings, Sample("", "", ""), warnings));
  EXPECT_TRUE(warnings.lines.empty());
  EXPECT_FALSE(fs::exists(dir.path / "state"));
  EXPECT_FALSE(app::LocateHistory(settings));
  // Asking for a history that is switched off is an error, whereas a history file that does not
  // exist yet reads as empty.
  EXPECT_THROW(app::QueryHistory(settings, {}), app::HistoryError);
}

TEST_F(RecordFlashTest, ReadingAMissingHistoryDoesNotCreateIt) {
  EXPECT_TRUE(app::QueryHistory(settings, {}).empty());
  EXPECT_FALSE(fs::exists(DefaultFile()));
}

struct UnwritableCase {
  const char* name;
  const char* setup;  // "file-as-folder", "not-a-database", "postgresql" (no server, no spool)
};

class UnwritableHistory : public RecordFlashTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableHistory, GivesOneWarningAndNoException) {
  const std::string setup = GetParam().setup;
  if (setup == "file-as-folder") {
    WriteText(dir.path / "plain", "a file");
    // The parent of this path is a regular file, so the folder for the database can't be made.
    settings.historyFile = dir.path / "plain" / "history.sqlite";
  } else if (setup == "not-a-database") {
    WriteText(dir.path / "junk.sqlite", std::string(4096, 'x'));
    settings.historyFile = dir.path / "junk.sqlite";
  } else {
    // No server on that socket, and the spool's folder is a file.
    settings.historyUrl = "postgresql://flash@/line?host=" + (dir.path / "no-server").string();
    // XDG_STATE_HOME names this very path, so nothing can be created below it.
    WriteText(dir.path / "state", "a file");
  }
  std::optional<std::string> id;
  // The assignment sits inside the macro so that the result can be checked after it. A flash must
  // not fail because its history could not be written.
  EXPECT_NO_THROW(id = app::RecordFlash(settings, Sample("", "", ""), warnings));
  EXPECT_FALSE(id);
  ASSERT_EQ(warnings.lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // next check wants a cause after the prefix.
  EXPECT_EQ(warnings.lines[0].rfind("History not recorded: ", 0), 0u) << warnings.lines[0];
  EXPECT_GT(warnings.lines[0].size(), std::string("History not recorded: ").size());
}

INSTANTIATE_TEST_SUITE_P(Stores, UnwritableHistory,
                         ::testing::Values(UnwritableCase{"FolderIsAFile", "file-as-folder"},
                                           UnwritableCase{"NotADatabase", "not-a-database"},
                                           UnwritableCase{"NoServerNorSpool", "postgresql"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SettingCase {
  const char* name;
  const char* lines;
  const char* file;  // expected historyFile: "unset", "" (none) or a path under the folder
  const char* url;
  const char* station;
};

class HistorySetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(HistorySetting, IsRead) {
  const SettingCase& c = GetParam();
  TempDir dir;
  WriteText(dir.path / "s.ini", std::string("[Settings]\r\n") + c.lines);
  const app::Settings s = app::LoadSettings(dir.path / "s.ini", true);
  // The setting has three outcomes: unset leaves the default file, an empty path means none, and a
  // relative path is taken from the ini's folder, so "db/h.sqlite" becomes that folder plus
  // db/h.sqlite.
  if (std::string(c.file) == "unset")
    EXPECT_FALSE(s.historyFile);
  else
    EXPECT_EQ(s.historyFile, *c.file ? dir.path / c.file : fs::path());
  EXPECT_EQ(s.historyUrl, c.url);
  EXPECT_EQ(s.station, c.station);
}

// A server URI is kept word for word in historyUrl under either scheme and leaves historyFile
// unset. The names become test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Values, HistorySetting,
    ::testing::Values(
        SettingCase{"Default", "", "unset", "", ""},
        SettingCase{"RelativePath", "History=db/h.sqlite\r\nStation=line 2\r\n", "db/h.sqlite", "", "line 2"},
        SettingCase{"None", "History=None\r\n", "", "", ""},
        SettingCase{"Postgres", "History=postgresql://u:pw@db:5432/line\r\n", "unset",
                    "postgresql://u:pw@db:5432/line", ""},
        SettingCase{"ShortPostgres", "History=postgres://db/line\r\n", "unset", "postgres://db/line", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is not a number, so the error comes while the settings load and not at the first flash.
TEST(HistorySettingBad, AnUnparsablePostgresUriIsABadSetting) {
  TempDir dir;
  WriteText(dir.path / "s.ini", "[Settings]\r\nHistory=postgresql://db:port/x\r\n");
  EXPECT_THROW(app::LoadSettings(dir.path / "s.ini", true), app::SettingsError);
}

TEST(LocateHistory, ShowsAServerWithoutItsPassword) {
  app::Settings s;
  s.file = "/etc/fwmanager.ini";
  s.historyUrl = "postgresql://u:secret@db:5432/line";
  const std::optional<app::Located> where = app::LocateHistory(s);
  ASSERT_TRUE(where);
  // For a server the path field carries text to display, not a file: "u:secret@" is shown as "u@".
  EXPECT_EQ(where->path.string(), "postgresql://u@db:5432/line");
}

// Reading is not writing: a history the user may only read (root's file, mode 0644) is read
// as that user, whether its folder is theirs to write (a read-only open) or not (the file is
// read as immutable, since no -wal or -shm can be made there). The file is left as it was.
struct ReadOnlyCase {
  const char* name;
  fs::perms folder;
};

class ReadOnlyHistory : public HistoryStoreTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyHistory, IsReadWithoutWriting) {
  const app::HistoryRecord r = Sample("id-1", "2024-07-03T08:05:00.000Z", "00AB");
  app::OpenSqliteHistory(file)->Record(r);
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));  // the last connection folded the log in
  using fs::perms;
  const perms open =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  // Another user needs search permission on every folder above the file to reach it, hence 0755
  // here. The store makes its own folder 0700 and its file 0600, so those are opened up separately
  // below.
  for (const fs::path& p : {dir.path, dir.path / "state"}) fs::permissions(p, open);
  fs::permissions(file.parent_path(), GetParam().folder);
  fs::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  const std::string before = ReadText(file);
  app::Settings settings;
  settings.file = dir.path / "fwmanager.ini";
  settings.historyFile = file;
  // Runs in a child process so that the change of user can't affect the tests that follow.
  // Outcomes go through the Checks object, and an exception is turned into a failed check that
  // carries its text.
  const testsupport::ChildResult result = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    try {
      c.Expect(app::QueryHistory(settings, {}) == std::vector<app::HistoryRecord>{r},
               "the record reads back");
      const std::vector<app::HistorySummaryRow> rows = app::SummarizeHistory(settings, "");
      c.Expect(rows.size() == 1 && rows[0].done == 1, "the summary counts it");
    } catch (const std::exception& e) {
      c.Expect(false, e.what());
    }
  });
  FWM_EXPECT_CHILD_PASSED(result);
  // A byte-for-byte comparison, so even a touched header would show.
  EXPECT_EQ(ReadText(file), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyHistory,
                         ::testing::Values(ReadOnlyCase{"FolderNotWritable",
                                                        fs::perms::owner_all | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read |
                                                            fs::perms::others_exec},
                                           ReadOnlyCase{"FolderWritable", fs::perms::all}),
                         [](const auto& info) { return std::string(info.param.name); });

// A database's error is one readable line: what the driver did, then what the database said.
TEST_F(RecordFlashTest, AnUnreadableFileIsNamedWithTheDatabasesWords) {
  WriteText(dir.path / "junk.sqlite", std::string(4096, 'x'));
  settings.historyFile = dir.path / "junk.sqlite";
  try {
    app::QueryHistory(settings, {});
    FAIL() << "read a file that is no database";
  } catch (const app::HistoryError& e) {
    const std::string text = e.what();
    // The message must open with the file's path, so the user knows which history is meant.
    EXPECT_EQ(text.rfind("the history " + (dir.path / "junk.sqlite").string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(": file is not a database"), std::string::npos) << text;
    // Qt's combined error text puts the database's words straight before the driver's with only a
    // space between, which would give "not a database Unable to ...".
    EXPECT_EQ(text.find("database Unable"), std::string::npos) << text;
  }
}

// The store gives back every field as it was stored: formatting is the command line's.
TEST_F(HistoryStoreTest, AwkwardValuesReadBackAsStored) {
  app::HistoryRecord r = Sample("id-\t1", "2024-07-03T08:05:00.000Z", "00AB");
  r.station = " line\t1\n ";
  // Would come back as 7 if the column treated it as a number.
  r.version = "007";
  r.reason = "Flash error \"x\"\r\n\\ \xc3\xa9t\xc3\xa9 ";
  r.result = "failed";
  r.cause = "write";
  // Larger than 32 bits can hold (4,294,967,295 at most), so a narrowed column or binding would
  // change it.
  r.bytes = 5'000'000'000;
  // Has no exact decimal form, so a value rounded on the way through text would no longer compare
  // equal.
  r.seconds = 1.0 / 3;
  {
    auto store = app::OpenSqliteHistory(file);
    store->Record(r);
  }
  auto store = app::OpenSqliteHistory(file);
  EXPECT_EQ(store->Query({}), std::vector<app::HistoryRecord>{r});
  // The one failed flash counts as 0 done and 1 failed, and its station keeps its tab, newline and
  // outer spaces as the group's key.
  const std::vector<app::HistorySummaryRow> expected = {{r.station, r.version, 0, 1, r.timeUtc}};
  EXPECT_EQ(store->Summary(""), expected);
}

}  // namespace
