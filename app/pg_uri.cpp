// A libpq connection URI read by libpq's own parser, and shown without its secrets. Apart from
// the store, so that reading the settings needs libpq alone, not Qt SQL.
#include "app/pg_uri.h"

#include <libpq-fe.h>

#include <cstring>

#include "app/history.h"

namespace app {

namespace {

// The parameters whose values are secrets (libpq keywords).
constexpr const char* SECRET_KEYS[] = {"password", "sslpassword"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded as libpq decodes a URI's parts; a bad escape stays as written.
std::string Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsSecretKey(const std::string& key) {
  const std::string decoded = Decoded(key);
  for (const char* secret : SECRET_KEYS)
    if (decoded == secret) return true;
  return false;
}

// The values of the secret parameters of the URI's query, where they lie in it.
std::vector<TextSpan> SecretParameterSpans(const std::string& uri) {
  std::vector<TextSpan> out;
  const size_t query = uri.find('?');
  if (query == std::string::npos) return out;
  for (size_t start = query + 1; start <= uri.size();) {
    size_t end = uri.find('&', start);
    if (end == std::string::npos) end = uri.size();
    const size_t equals = uri.find('=', start);
    if (equals != std::string::npos && equals < end && IsSecretKey(uri.substr(start, equals - start)))
      out.push_back({equals + 1, end - equals - 1});
    start = end + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

TextSpan UrlPasswordSpan(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos) return {};
  // Before the query, or past a '?' that is part of the password: no '=' on the way, which a
  // query parameter would have.
  const size_t query = url.find('?', start);
  size_t at = url.rfind('@', query);
  if (at == std::string::npos || at < start) {
    at = url.rfind('@');
    if (at != std::string::npos && url.find('=', colon) < at) at = std::string::npos;
  }
  if (at == std::string::npos || at < colon) return {};
  return {colon + 1, at - colon - 1};
}

std::string UrlPassword(const std::string& url) {
  const TextSpan span = UrlPasswordSpan(url);
  return span.at == std::string::npos ? std::string() : url.substr(span.at, span.size);
}

std::string ScrubPgUri(const std::string& uri) {
  std::string out = uri;
  // From the back, so that each span's offset still holds when it is replaced.
  const std::vector<TextSpan> parameters = SecretParameterSpans(uri);
  for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) out.replace(it->at, it->size, "***");
  // The user part's password goes with its colon: "user@host", as the URI is usually written.
  if (const TextSpan user = UrlPasswordSpan(uri); user.at != std::string::npos)
    out.erase(user.at - 1, user.size + 1);
  return out;
}

std::vector<std::string> PgUriSecrets(const std::string& uri) {
  std::vector<TextSpan> spans = SecretParameterSpans(uri);
  spans.push_back(UrlPasswordSpan(uri));
  std::vector<std::string> out;
  for (const TextSpan& span : spans) {
    if (span.at == std::string::npos || span.size == 0) continue;
    const std::string raw = uri.substr(span.at, span.size);
    out.push_back(raw);
    if (const std::string decoded = Decoded(raw); decoded != raw && !decoded.empty()) out.push_back(decoded);
  }
  return out;
}

std::string MaskPgSecrets(std::string text, const std::string& uri) {
  if (uri.empty()) return text;
  ReplaceAll(text, uri, ScrubPgUri(uri));
  for (const std::string& secret : PgUriSecrets(uri)) ReplaceAll(text, secret, "***");
  return text;
}

std::string CleanPgMessage(std::string text) {
  for (const char* tail : {"QPSQL: Unable to connect", "QPSQL: Unable to create query"})
    if (const size_t at = text.rfind(tail); at != std::string::npos && at + std::strlen(tail) == text.size())
      text.erase(at);
  // The server's "LINE 1: <statement> ^" pointer, about our own SQL, says nothing to a reader.
  if (const size_t at = text.find("\nLINE "); at != std::string::npos) {
    const size_t end = text.find('^', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // QPSQL appends the SQLSTATE as "(42501)"; the code is for the program, not the reader.
  if (out.size() >= 7 && out.back() == ')' && out[out.size() - 7] == '(') {
    out.erase(out.size() - 7);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  // The severity libpq puts before the server's words, at the start or after "...failed: ".
  for (const char* severity : {"ERROR: ", "FATAL: "}) {
    if (out.starts_with(severity)) out.erase(0, std::strlen(severity));
    for (size_t at = out.find(std::string(": ") + severity); at != std::string::npos;
         at = out.find(std::string(": ") + severity, at))
      out.erase(at + 2, std::strlen(severity));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    // libpq quotes what it could not read: the whole URI, or a token that may be the password.
    std::string why = error ? MaskPgSecrets(CleanPgMessage(error), uri) : "out of memory";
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
        return "invalid port number: \"" + MaskPgSecrets(value, uri) + "\"";
  } catch (const HistoryError& e) {
    return e.what();
  }
  return {};
}

}  // namespace app
