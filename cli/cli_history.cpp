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

#include "common/text.h"

namespace cli {

namespace {

constexpr size_t kTableColumns = 9;

std::array<std::string, kTableColumns> TableRow(const app::HistoryRecord& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
  // A cell is one field of the table, whatever tabs and line breaks its text holds.
  return {fwm::EscapeField(r.timeUtc), fwm::EscapeField(r.station),
          fwm::EscapeField(r.port),    fwm::EscapeField(r.uid),
          fwm::EscapeField(r.job),     fwm::EscapeField(r.version),
          fwm::EscapeField(r.result),  seconds,
          fwm::EscapeField(r.reason)};
}

}  // namespace

std::string HistoryTable(const std::vector<app::HistoryRecord>& records) {
  std::vector<std::array<std::string, kTableColumns>> rows = {
      {"time", "station", "port", "uid", "job", "version", "result", "seconds", "reason"}};
  for (const app::HistoryRecord& r : records) rows.push_back(TableRow(r));
  // Padded by what a terminal shows, not by bytes: a station named in another script keeps
  // the columns after it in line.
  std::vector<std::array<size_t, kTableColumns>> shown(rows.size());
  std::array<size_t, kTableColumns> width{};
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < kTableColumns; ++i) {
      shown[r][i] = fwm::DisplayWidth(rows[r][i]);
      width[i] = std::max(width[i], shown[r][i]);
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < kTableColumns; ++i) {
      line += rows[r][i];
      if (i + 1 < kTableColumns) line += std::string(width[i] - shown[r][i] + 2, ' ');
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
