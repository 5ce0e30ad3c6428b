/*
 * Turns flash history records into text and runs the three forms of the history subcommand:
 * listing, summary and sync. CmdHistory picks the form; a listing goes through PrintHistory, which
 * reads the records once and hands them to the table, JSON or CSV writer, while a summary goes
 * through HistorySummaryText. The text builders only return strings, so they touch neither streams
 * nor settings. Records go to out, and notices about the spool or the server go to err, so piped
 * output stays parseable. Options that do not fit together throw UsageError before the history is
 * read.
 */
#include "cli/cli_history.h"

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTime>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>

#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_text.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "common/text.h"

namespace cli {

namespace {

// The nine columns of every record, and "stored" (history or spool) for a PostgreSQL history
// with records still in the spool.
constexpr size_t TABLE_COLUMNS = 10;

// The last cell stays empty because a record does not say where it is stored; HistoryTable fills
// it in. Seconds are rounded to two decimals, so 12.346 shows as 12.35.
std::array<std::string, TABLE_COLUMNS> TableRow(const app::HistoryRecord& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", r.seconds);
  // A cell is one field of the table, whatever tabs and line breaks its text holds.
  return {fwm::EscapeField(r.timeUtc), fwm::EscapeField(r.station),
          fwm::EscapeField(r.port),    fwm::EscapeField(r.uid),
          fwm::EscapeField(r.job),     fwm::EscapeField(r.version),
          fwm::EscapeField(r.result),  seconds,
          fwm::EscapeField(r.reason),  ""};
}

}  // namespace

// Marking the records as not spooled makes the other overload drop the "stored" column.
std::string HistoryTable(const std::vector<app::HistoryRecord>& records) {
  std::vector<app::ListedRecord> listed;
  listed.reserve(records.size());
  for (const app::HistoryRecord& r : records) listed.push_back({r, false});
  return HistoryTable(listed);
}

std::string HistoryTable(const std::vector<app::ListedRecord>& records) {
  // The header is row 0 and goes through the same width pass, so a column is at least as wide as
  // its title, and an empty list still gives the header line.
  std::vector<std::array<std::string, TABLE_COLUMNS>> rows = {
      {"time", "station", "port", "uid", "job", "version", "result", "seconds", "reason", "stored"}};
  bool anySpooled = false;
  for (const app::ListedRecord& listed : records) {
    std::array<std::string, TABLE_COLUMNS> row = TableRow(listed.record);
    row[TABLE_COLUMNS - 1] = listed.spooled ? "spool" : "history";
    anySpooled = anySpooled || listed.spooled;
    rows.push_back(std::move(row));
  }
  // The last column, where each record is, only when one still waits in the spool.
  const size_t columns = anySpooled ? TABLE_COLUMNS : TABLE_COLUMNS - 1;
  // Padded by what a terminal shows, not by bytes: a station named in another script keeps
  // the columns after it in line.
  std::vector<std::array<size_t, TABLE_COLUMNS>> shown(rows.size());
  std::array<size_t, TABLE_COLUMNS> width{};
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < columns; ++i) {
      // The display width is kept per cell because the padding below needs it again, once the
      // widest cell of the column is known.
      shown[r][i] = fwm::DisplayWidth(rows[r][i]);
      width[i] = std::max(width[i], shown[r][i]);
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < columns; ++i) {
      line += rows[r][i];
      // width[i] is the maximum over the column, so the subtraction cannot go below zero. With a
      // width of 6, the 4-column cell "done" gets 6 - 4 + 2 = 4 spaces.
      if (i + 1 < columns) line += std::string(width[i] - shown[r][i] + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

std::string HistoryJsonLine(const app::HistoryRecord& r, bool spooled) {
  const std::vector<std::string>& names = app::HistoryColumns();
  // Names and texts are paired by index, so HistoryTexts must give its fields in the order of
  // HistoryColumns.
  const std::vector<std::string> texts = app::HistoryTexts(r);
  QJsonObject o;
  for (size_t i = 0; i < names.size(); ++i)
    o.insert(QString::fromStdString(names[i]), QString::fromStdString(texts[i]));
  // Inserting under a key that is already there replaces its value: the text forms from the loop
  // give way to numbers here, and an unset verified becomes null.
  o.insert(QStringLiteral("bytes"), QJsonValue(qint64(r.bytes)));
  o.insert(QStringLiteral("verified"),
           r.verified ? QJsonValue(*r.verified ? 1 : 0) : QJsonValue(QJsonValue::Null));
  o.insert(QStringLiteral("seconds"), r.seconds);
  if (spooled) o.insert(QStringLiteral("stored"), QStringLiteral("spool"));
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + '\n';
}

std::string HistorySummaryText(const std::vector<app::HistorySummaryRow>& rows, bool json) {
  std::string out;
  for (const app::HistorySummaryRow& r : rows) {
    // The plain form has no header line, and no rows give an empty text in both forms.
    if (!json) {
      out += fwm::EscapeField(r.station) + '\t' + fwm::EscapeField(r.version) + '\t' +
             std::to_string(r.done) + '\t' + std::to_string(r.failed) + '\t' + fwm::EscapeField(r.last) +
             '\n';
      continue;
    }
    QJsonObject o;
    o.insert(QStringLiteral("station"), QString::fromStdString(r.station));
    o.insert(QStringLiteral("version"), QString::fromStdString(r.version));
    o.insert(QStringLiteral("done"), QJsonValue(qint64(r.done)));
    o.insert(QStringLiteral("failed"), QJsonValue(qint64(r.failed)));
    o.insert(QStringLiteral("last"), QString::fromStdString(r.last));
    out += QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + '\n';
  }
  return out;
}

std::string SinceTime(const std::string& text) {
  const QString t = QString::fromStdString(text);
  // Three outcomes: a time that parses, a date taken as midnight UTC, or an empty string for the
  // caller to refuse.
  QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
  if (!when.isValid()) {
    const QDate day = QDate::fromString(t, Qt::ISODate);
    if (!day.isValid()) return {};
    when = QDateTime(day, QTime(0, 0), Qt::UTC);
  }
  // A text without an offset parses as local time. Setting the spec relabels it without moving the
  // clock: "2024-07-03T08:00:00" becomes 08:00Z whatever the machine's zone, while the same time
  // with "+02:00" skips this step and becomes 06:00Z.
  if (when.timeSpec() == Qt::LocalTime) when.setTimeSpec(Qt::UTC);
  return when.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

void PrintHistory(const app::Settings& settings, const app::HistoryQuery& query, HistoryFormat format,
                  std::ostream& out, std::ostream& err) {
  // Mending comes before the listing, so that the listing reads the spool as the mending left it.
  try {
    for (const std::string& notice : app::MendSpool(settings)) err << "fwmanager: " << notice << '\n';
  } catch (const app::HistoryError&) {
    // Said below, where the spool's records are read.
  }
  // Read first: reading a PostgreSQL history sends what waits in the spool when it can.
  app::HistoryListing read = app::ListHistory(settings, query);
  for (const std::string& notice : read.notices) err << "fwmanager: " << notice << '\n';
  if (read.spoolProblem)
    err << "fwmanager: " << fwm::MessageLine(read.spoolProblem->what())
        << " (records that wait there are not shown)\n";
  // With nothing to show, the failure goes up before any output, so out does not get a lone table
  // header. If some records were read, they are printed first and the same problem is thrown at
  // the end.
  if (read.storeProblem && read.records.empty()) throw *read.storeProblem;
  const std::vector<app::ListedRecord>& listed = read.records;
  // HistoryCsv takes bare records, so the CSV form does not tell which ones still wait in the
  // spool.
  std::vector<app::HistoryRecord> records;
  records.reserve(listed.size());
  for (const app::ListedRecord& l : listed) records.push_back(l.record);
  switch (format) {
    case HistoryFormat::Table:
      out << HistoryTable(listed);
      break;
    case HistoryFormat::Json:
      for (const app::ListedRecord& l : listed) out << HistoryJsonLine(l.record, l.spooled);
      break;
    case HistoryFormat::Csv:
      out << app::HistoryCsv(records);
      break;
  }
  if (read.storeProblem) {
    // What was printed should reach the reader before the caller reports the error.
    out.flush();
    throw *read.storeProblem;
  }
  out.flush();
}

// --- The history subcommand --------------------------------------------------------------

namespace {

int CmdHistorySummary(Job& job, const std::string& sub, const SubArgs& a) {
  for (const char* other : {"--uid", "--last"})
    if (a.values.count(other)) throw UsageError(sub + ": --summary does not take " + other);
  if (a.flags.count("--csv")) throw UsageError(sub + ": --summary does not take --csv");
  std::string since;
  if (auto it = a.values.find("--since"); it != a.values.end()) {
    since = SinceTime(it->second);
    // An empty since also stands for "no --since given", so a time that does not parse must stop
    // here, or it would pass for a missing option.
    if (since.empty()) throw UsageError(sub + ": --since takes an ISO 8601 time, not " + it->second);
  }
  std::vector<std::string> notices;
  const std::vector<app::HistorySummaryRow> rows = app::SummarizeHistory(job.settings, since, &notices);
  for (const std::string& notice : notices) job.err << "fwmanager: " << notice << '\n';
  job.out << HistorySummaryText(rows, a.flags.count("--json") > 0);
  job.out.flush();
  return EXIT_OK;
}

int CmdHistorySync(Job& job, const std::string& sub, const SubArgs& a) {
  // --sync itself is one of the flags, so a sum above 1 means that something else was given too.
  if (a.values.size() + a.flags.size() > 1) throw UsageError(sub + ": --sync takes no other option");
  if (!job.settings.PostgresHistory()) {
    job.err << "fwmanager: nothing to sync: the history is not on a PostgreSQL server\n";
    return EXIT_OK;
  }
  std::vector<std::string> notices;
  const app::SpoolState state = app::SyncSpool(job.settings, &notices);
  for (const std::string& notice : notices) job.err << "fwmanager: " << notice << '\n';
  // Success means that the spool holds nothing more for this server; any record left makes the
  // exit status a failure, so a script can try again.
  if (state.waiting == 0) return EXIT_OK;
  job.err << "fwmanager: " << state.waiting
          << (state.waiting == 1 ? " record still waits" : " records still wait") << " for the server"
          << (state.cause.empty() ? std::string() : " (" + state.cause + ")") << '\n';
  return EXIT_FAILED;
}

}  // namespace

int CmdHistory(Job& job, const std::string& sub, const SubArgs& a) {
  // --sync is tested first, so "--sync --summary" ends in the refusal of other options there.
  if (a.flags.count("--sync")) return CmdHistorySync(job, sub, a);
  if (a.flags.count("--summary")) return CmdHistorySummary(job, sub, a);
  if (a.values.count("--since")) throw UsageError(sub + ": --since goes with --summary");
  app::HistoryQuery query;
  if (auto it = a.values.find("--uid"); it != a.values.end()) {
    // 1 to 32 hex digits pass, in either case; the empty check stands apart because an empty text
    // has no digit to fail on.
    if (it->second.empty() || it->second.size() > 32 || !AllDigits(it->second, isxdigit))
      throw UsageError(sub + ": --uid takes the board's identifier in hex digits, not " + it->second);
    query.uid = it->second;
  }
  if (auto it = a.values.find("--last"); it != a.values.end())
    query.last = CountArg(sub, "--last", it->second, "records");
  const bool json = a.flags.count("--json") > 0, csv = a.flags.count("--csv") > 0;
  if (json && csv) throw UsageError(sub + ": --json and --csv exclude each other");
  const HistoryFormat format = json ? HistoryFormat::Json : csv ? HistoryFormat::Csv : HistoryFormat::Table;
  PrintHistory(job.settings, query, format, job.out, job.err);
  return EXIT_OK;
}

}  // namespace cli
