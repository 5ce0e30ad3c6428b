#pragma once
// JSON Lines for a line's own software (`--json`): one complete object per line on stdout, in
// the key order the contract lists. Human messages stay on stderr.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/line/board_end.h"

namespace cli {

// A JSON string literal, quotes included: control bytes, quote and backslash escaped; bytes
// that are not valid UTF-8 (a confused monitor's noise) become U+FFFD so every line parses.
std::string JsonString(std::string_view text);

// `null` for nothing, else the string literal.
std::string JsonStringOrNull(const std::optional<std::string>& text);

// Writes events to one stream, flushing each line so a reader sees it at once.
class JsonEvents {
 public:
  explicit JsonEvents(std::ostream& out) : out_(out) {}
  // {"event":"log","port":P,"time":T,"text":S}; timeUtc: ISO 8601 UTC.
  void Log(const std::optional<std::string>& port, const std::string& timeUtc, const std::string& text);
  // {"event":"progress","port":P,"percent":N}
  void Progress(const std::optional<std::string>& port, int percent);
  // {"event":"result","port":P,"uid":U,"result":"done"|"failed","cause":C,"reason":S,
  //  "bytes":N,"seconds":F,"record":ID}; port null when no board was found.
  void Result(const app::BoardEnd& result);

 private:
  std::ostream& out_;
};

// Now, as ISO 8601 UTC with milliseconds ("2026-12-15T14:10:12.345Z").
std::string UtcNowText();

}  // namespace cli
