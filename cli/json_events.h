#pragma once
// JSON Lines for a line's own software (`--json`): one complete object per line on stdout, in
// the key order the contract lists. Human messages stay on stderr.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cli {

// A JSON string literal, quotes included: control bytes, quote and backslash escaped; bytes
// that are not valid UTF-8 (a confused monitor's noise) become U+FFFD so every line parses.
std::string JsonString(std::string_view text);

// `null` for nothing, else the string literal.
std::string JsonStringOrNull(const std::optional<std::string>& text);

// The end of one board's job, as the result event and the history record see it.
struct ResultEvent {
  std::optional<std::string> port;  // null: no board was found
  std::string uid;                  // the board's identifier, empty when none
  bool done = false;
  std::string cause;                  // empty when done
  std::string reason;                 // the failure line, empty when done
  int64_t bytes = 0;                  // the image's size
  double seconds = 0;                 // from the job's start to this board's outcome
  std::optional<std::string> record;  // the history record's id; null when none was written
};

// Writes events to one stream, flushing each line so a reader sees it at once.
class JsonEvents {
 public:
  explicit JsonEvents(std::ostream& out) : out_(out) {}
  // {"event":"log","port":P,"time":T,"text":S}; timeUtc: ISO 8601 UTC.
  void Log(const std::optional<std::string>& port, const std::string& timeUtc, const std::string& text);
  // {"event":"progress","port":P,"percent":N}
  void Progress(const std::optional<std::string>& port, int percent);
  // {"event":"result","port":P,"uid":U,"result":"done"|"failed","cause":C,"reason":S,
  //  "bytes":N,"seconds":F,"record":ID}
  void Result(const ResultEvent& result);

 private:
  std::ostream& out_;
};

// Now, as ISO 8601 UTC with milliseconds ("2026-12-15T14:10:12.345Z").
std::string UtcNowText();

}  // namespace cli
