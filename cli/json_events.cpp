/*
 * Builds each event as a single line of JSON by hand and flushes it to the stream the caller gave.
 * Text that comes from outside passes through JsonString, so a newline or a bad byte in it can
 * neither split a line nor make it unparsable. Fields that may be absent go through
 * JsonStringOrNull, and numbers that may not be finite through NumberJson. No state is kept
 * between events, so their order is the caller's.
 */
#include "cli/json_events.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace cli {

namespace {

std::string NumberJson(double value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const fwm::Utf8Char decoded = fwm::DecodeUtf8(text, i);
    const size_t n = decoded.length;
    if (!decoded.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // Copies a whole multi-byte character; the tests above match ASCII only, as a valid longer
      // sequence starts at 0x80 or higher.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string JsonStringOrNull(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : "null";
}

void JsonEvents::Log(const std::optional<std::string>& port, const std::string& timeUtc,
                     const std::string& text) {
  out_ << R"({"event":"log","port":)" << JsonStringOrNull(port) << R"(,"time":)" << JsonString(timeUtc)
       << R"(,"text":)" << JsonString(text) << "}\n"
       << std::flush;
}

void JsonEvents::Progress(const std::optional<std::string>& port, int percent) {
  out_ << R"({"event":"progress","port":)" << JsonStringOrNull(port) << R"(,"percent":)" << percent << "}\n"
       << std::flush;
}

void JsonEvents::Result(const app::BoardEnd& r) {
  // BoardEnd marks a missing port with an empty string, which must become null here, not "".
  const std::optional<std::string> port = r.port.empty() ? std::nullopt : std::optional(r.port);
  out_ << R"({"event":"result","port":)" << JsonStringOrNull(port) << R"(,"uid":)" << JsonString(r.uid)
       << R"(,"result":)" << (r.done ? R"("done")" : R"("failed")") << R"(,"cause":)"
       << JsonString(std::string(bootmon::CauseText(r.cause))) << R"(,"reason":)" << JsonString(r.reason)
       << R"(,"bytes":)" << r.bytes << R"(,"seconds":)" << NumberJson(r.seconds) << R"(,"record":)"
       << JsonStringOrNull(r.record) << "}\n"
       << std::flush;
}

std::string UtcNowText() {
  // Seconds and milliseconds come from this one reading, so they cannot straddle a tick: 1500 ms
  // after the epoch ends in 01.500Z.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];  // room for any int the fields may hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace cli
