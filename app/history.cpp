#include "app/history.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QSysInfo>
#include <QUuid>
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <system_error>

#include "app/history_sql.h"
#include "app/paths.h"
#include "app/settings.h"

namespace app {

namespace {

constexpr const char* HISTORY_FILE_NAME = "history.sqlite";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

const std::vector<std::string>& HistoryColumns() {
  static const std::vector<std::string> columns = {
      "id",    "time_utc", "station",  "port",   "uid",   "job",    "version", "image_sha256",
      "bytes", "pace",     "verified", "result", "cause", "reason", "seconds", "tool_version"};
  return columns;
}

std::string NumberText(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::vector<std::string> HistoryTexts(const HistoryRecord& r) {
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

std::optional<Located> LocateHistory(const Settings& settings) {
  if (!settings.historyUrl.empty()) {
    return Located{ScrubPgUri(settings.historyUrl), "History in " + settings.file.string()};
  }
  if (settings.historyFile) {
    if (settings.historyFile->empty()) return std::nullopt;
    return Located{*settings.historyFile, "History in " + settings.file.string()};
  }
  return Located{UserStateHome() / APP_FOLDER / HISTORY_FILE_NAME,
                 "the user's state folder ($XDG_STATE_HOME)"};
}

std::unique_ptr<HistoryStore> OpenHistory(const Settings& settings) {
  if (!settings.historyUrl.empty()) return OpenPgHistory(settings.historyUrl);
  const std::optional<Located> where = LocateHistory(settings);
  if (!where) return nullptr;
  return OpenSqliteHistory(where->path);
}

namespace {

// What `read` gives of the settings' history, opened for reading; `read` of nothing when the
// SQLite file is not there yet.
template <typename Rows>
Rows ReadHistory(const Settings& settings, const std::function<Rows(HistoryStore&)>& read) {
  if (!settings.historyUrl.empty()) return read(*OpenPgHistory(settings.historyUrl));
  const std::optional<Located> where = LocateHistory(settings);
  if (!where) throw HistoryError("No history: History=none in " + settings.file.string());
  std::error_code ec;
  if (!std::filesystem::exists(where->path, ec)) return {};
  SqliteHistoryStore store(where->path, 5000, SqliteHistoryStore::Access::Read);
  return read(store);
}

}  // namespace

std::vector<HistoryRecord> QueryHistory(const Settings& settings, const HistoryQuery& query) {
  return ReadHistory<std::vector<HistoryRecord>>(settings, [&](HistoryStore& s) { return s.Query(query); });
}

std::vector<HistorySummaryRow> SummarizeHistory(const Settings& settings, const std::string& since) {
  return ReadHistory<std::vector<HistorySummaryRow>>(settings,
                                                     [&](HistoryStore& s) { return s.Summary(since); });
}

std::vector<HistorySummaryRow> HistoryStore::Summary(const std::string& since) {
  std::map<std::pair<std::string, std::string>, HistorySummaryRow> rows;
  for (const HistoryRecord& r : Query({})) {
    if (r.timeUtc < since) continue;
    HistorySummaryRow& row = rows[{r.station, r.version}];
    row.station = r.station;
    row.version = r.version;
    ++(r.result == "done" ? row.done : row.failed);
    row.last = std::max(row.last, r.timeUtc);
  }
  std::vector<HistorySummaryRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

std::optional<std::string> RecordFlash(HistoryStore* store, const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings) {
  if (store == nullptr) return std::nullopt;
  if (record.id.empty()) record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  if (record.timeUtc.empty())
    record.timeUtc = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  if (record.station.empty()) record.station = settings.station.empty() ? DefaultStation() : settings.station;
  if (record.toolVersion.empty()) record.toolVersion = FWM_VERSION;
  record.uid = Upper(record.uid);
  try {
    store->Record(record);
  } catch (const HistorySpooled& e) {
    // Kept in the spool: the record will reach the server under this id.
    warnings.AddLine(e.what());
    return record.id;
  } catch (const std::exception& e) {
    warnings.AddLine("History not recorded: " + fwm::OneLine(e.what()));
    return std::nullopt;
  }
  return record.id;
}

std::optional<std::string> RecordFlash(const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings) {
  std::unique_ptr<HistoryStore> store;
  try {
    store = OpenHistory(settings);
  } catch (const std::exception& e) {
    warnings.AddLine("History not recorded: " + fwm::OneLine(e.what()));
    return std::nullopt;
  }
  return RecordFlash(store.get(), settings, std::move(record), warnings);
}

std::string ImageSha256(std::span<const uint8_t> image) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(image.data(), image.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw fwm::Error("SHA-256 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string DefaultStation() {
  return QSysInfo::machineHostName().toStdString();
}

}  // namespace app
