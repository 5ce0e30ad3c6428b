// A libpq connection URI read by libpq's own parser, and shown without its password. Apart from
// the store, so that reading the settings needs libpq alone, not Qt SQL.
#include "app/pg_uri.h"

#include <libpq-fe.h>

#include <cstring>

#include "app/history.h"

namespace app {

// A message of libpq or Qt SQL on one line: its line breaks and tabs as spaces, no "QPSQL:" tail.
std::string CleanPgMessage(std::string text) {
  for (const char* tail : {"QPSQL: Unable to connect", "QPSQL: Unable to create query"})
    if (const size_t at = text.rfind(tail); at != std::string::npos && at + std::strlen(tail) == text.size())
      text.erase(at);
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    std::string why = error ? CleanPgMessage(error) : "out of memory";
    PQfreemem(error);
    throw HistoryError(why);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);
  return out;
}

std::string PgUriProblem(const std::string& uri) {
  try {
    // libpq reads the port only when it connects; a port that is no number is refused here.
    for (const auto& [key, value] : PgUriKeywords(uri))
      if (key == "port" && value.find_first_not_of("0123456789,") != std::string::npos)
        return "invalid port number: \"" + value + "\"";
  } catch (const HistoryError& e) {
    return e.what();
  }
  return {};
}

std::string ScrubPgUri(const std::string& uri) {
  std::string out = uri;
  // The user part: scheme://user:password@host...
  const size_t start = out.find("://");
  if (start != std::string::npos) {
    const size_t end = out.find_first_of("/?", start + 3);
    const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at > start) {
      const size_t colon = out.find(':', start + 3);
      if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
    }
  }
  // A password=... parameter.
  for (size_t at = out.find('?'); at != std::string::npos; at = out.find('&', at + 1)) {
    if (out.compare(at + 1, 9, "password=") != 0) continue;
    const size_t value = at + 10;
    const size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

}  // namespace app
