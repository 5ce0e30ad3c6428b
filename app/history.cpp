/*
 * Holds the parts of the flash history that do not depend on the kind of store: a record's column
 * names and texts, the summary, the message lines and the image hash. HistoryColumns and
 * HistoryTexts are two parallel lists that must keep the same order and length. Summary relies
 * only on the store's Query, so a store gets it without SQL of its own.
 */
#include "app/history.h"

#include <openssl/evp.h>

#include <QSysInfo>
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "app/history_sql.h"

namespace app {

const std::vector<std::string>& HistoryColumns() {
  static const std::vector<std::string> columns = {
      "id",    "time_utc", "station",  "port",   "uid",   "job",    "version", "image_sha256",
      "bytes", "pace",     "verified", "result", "cause", "reason", "seconds", "tool_version"};
  return columns;
}

std::string NumberText(double value) {
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is always a point, and it writes no
  // terminator, hence the string built from buf to end.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::vector<std::string> HistoryTexts(const HistoryRecord& r) {
  // Three states: an unset value gives an empty text, which stays distinct from "0" for a check
  // that failed.
  const std::string verified = r.verified ? (*r.verified ? "1" : "0") : "";
  return {r.id,         r.timeUtc,     r.station,
          r.port,       r.uid,         r.job,
          r.version,    r.imageSha256, std::to_string(r.bytes),
          r.pace,       verified,      r.result,
          r.cause,      r.reason,      NumberText(r.seconds),
          r.toolVersion};
}

std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::filesystem::path& file, int busyTimeoutMs) {
  return std::make_unique<SqliteHistoryStore>(file, busyTimeoutMs);
}

std::vector<HistorySummaryRow> HistoryStore::Summary(const std::string& since) {
  std::map<std::pair<std::string, std::string>, HistorySummaryRow> rows;
  for (const HistoryRecord& r : Query({})) {
    // ISO 8601 UTC times in one format sort as text in time order. A since of "2024-07" keeps
    // "2024-07-03T08:05:00.120Z", and an empty one skips nothing.
    if (r.timeUtc < since) continue;
    HistorySummaryRow& row = rows[{r.station, r.version}];
    row.station = r.station;
    row.version = r.version;
    // Any result other than "done" counts as failed.
    ++(r.result == "done" ? row.done : row.failed);
    row.last = std::max(row.last, r.timeUtc);
  }
  std::vector<HistorySummaryRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

std::string MadeTableText(const std::string& where) {
  return "made the table flashes in " + where;
}

std::string SpooledText(size_t waiting, const std::string& cause) {
  return "History spooled: " + std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
         " for the server (" + cause + ")";
}

std::string ImageSha256(std::span<const uint8_t> image) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(image.data(), image.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw fwm::Error("SHA-256 is not available");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, two digits per byte: 0x0A becomes "0a", so the 32-byte digest always gives
    // 64 characters.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string DefaultStation() {
  return QSysInfo::machineHostName().toStdString();
}

}  // namespace app
