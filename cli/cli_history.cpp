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
#include <cstdio>
#include <ostream>

#include "app/history_open.h"
#include "common/error.h"

namespace cli {

namespace {

constexpr size_t kTableColumns = 9;

std::array<std::string, kTableColumns> TableRow(const app::HistoryRecord& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
  // A cell is one line of the table, whatever line breaks its text holds.
  return {fwm::OneLine(r.timeUtc),
          fwm::OneLine(r.station),
          fwm::OneLine(r.port),
          fwm::OneLine(r.uid),
          r.job,
          fwm::OneLine(r.version),
          r.result,
          seconds,
          fwm::OneLine(r.reason)};
}

}  // namespace

std::string HistoryTable(const std::vector<app::HistoryRecord>& records) {
  std::vector<std::array<std::string, kTableColumns>> rows = {
      {"time", "station", "port", "uid", "job", "version", "result", "seconds", "reason"}};
  for (const app::HistoryRecord& r : records) rows.push_back(TableRow(r));
  std::array<size_t, kTableColumns> width{};
  for (const auto& row : rows)
    for (size_t i = 0; i < kTableColumns; ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < kTableColumns; ++i) {
      line += row[i];
      if (i + 1 < kTableColumns) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

std::string HistoryJsonLine(const app::HistoryRecord& r) {
  const std::vector<std::string>& names = app::HistoryColumns();
  const std::vector<std::string> texts = app::HistoryTexts(r);
  QJsonObject o;
  for (size_t i = 0; i < names.size(); ++i)
    o.insert(QString::fromStdString(names[i]), QString::fromStdString(texts[i]));
  o.insert(QStringLiteral("bytes"), QJsonValue(qint64(r.bytes)));
  o.insert(QStringLiteral("verified"),
           r.verified ? QJsonValue(*r.verified ? 1 : 0) : QJsonValue(QJsonValue::Null));
  o.insert(QStringLiteral("seconds"), r.seconds);
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + '\n';
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string HistoryCsv(const std::vector<app::HistoryRecord>& records) {
  const auto row = [](const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + CsvField(fields[i]);
    return line + "\r\n";
  };
  std::string out = row(app::HistoryColumns());
  for (const app::HistoryRecord& r : records) out += row(app::HistoryTexts(r));
  return out;
}

std::string HistorySummaryText(const std::vector<app::HistorySummaryRow>& rows, bool json) {
  std::string out;
  for (const app::HistorySummaryRow& r : rows) {
    if (!json) {
      out += fwm::OneLine(r.station) + '\t' + fwm::OneLine(r.version) + '\t' + std::to_string(r.done) + '\t' +
             std::to_string(r.failed) + '\t' + r.last + '\n';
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
  QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
  if (!when.isValid()) {
    const QDate day = QDate::fromString(t, Qt::ISODate);
    if (!day.isValid()) return {};
    when = QDateTime(day, QTime(0, 0), Qt::UTC);
  }
  if (when.timeSpec() == Qt::LocalTime) when.setTimeSpec(Qt::UTC);
  return when.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

void PrintHistory(const app::Settings& settings, const app::HistoryQuery& query, HistoryFormat format,
                  std::ostream& out) {
  const std::vector<app::HistoryRecord> records = app::QueryHistory(settings, query);
  switch (format) {
    case HistoryFormat::Table:
      out << HistoryTable(records);
      break;
    case HistoryFormat::Json:
      for (const app::HistoryRecord& r : records) out << HistoryJsonLine(r);
      break;
    case HistoryFormat::Csv:
      out << HistoryCsv(records);
      break;
  }
  out.flush();
}

}  // namespace cli
