/*
 * Turns history records into text cells and joins them into CSV; names and cells are matched by
 * position alone, so HistoryColumns and HistoryTexts must change together.
 */
#include "app/history/history_text.h"

#include <charconv>

namespace app {

const std::vector<std::string>& HistoryColumns() {
  static const std::vector<std::string> columns = {
      "id",    "time_utc", "station",  "port",   "uid",   "job",    "version", "image_sha256",
      "bytes", "pace",     "verified", "result", "cause", "reason", "seconds", "tool_version"};
  return columns;
}

std::string NumberText(double value) {
  char buf[64];
  // to_chars ignores the locale, so the decimal sign is a point, and it writes no terminating
  // null, hence the string built from buf to end.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::vector<std::string> HistoryTexts(const HistoryRecord& r) {
  // The outer test asks whether a value is present, the inner one what it is.
  const std::string verified = r.verified ? (*r.verified ? "1" : "0") : "";
  return {r.id,         r.timeUtc,     r.station,
          r.port,       r.uid,         r.job,
          r.version,    r.imageSha256, std::to_string(r.bytes),
          r.pace,       verified,      r.result,
          r.cause,      r.reason,      NumberText(r.seconds),
          r.toolVersion};
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // The extra quote goes before the original: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string HistoryCsv(const std::vector<HistoryRecord>& records) {
  const auto row = [](const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + CsvField(fields[i]);
    return line + "\r\n";
  };
  // With no records the result is still the header row.
  std::string out = row(HistoryColumns());
  for (const HistoryRecord& r : records) out += row(HistoryTexts(r));
  return out;
}

}  // namespace app
