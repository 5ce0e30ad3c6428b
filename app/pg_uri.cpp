// A libpq connection URI read by libpq's own parser, and shown without its secrets. Apart from
// the store, so that reading the settings needs libpq alone, not Qt SQL.
#include "app/pg_uri.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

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

// libpq itself knows its keywords in lower case only and refuses "PASSWORD", but such a value
// is still what the user meant as a secret, and it is quoted back in the refusal's context.
bool IsSecretKey(const std::string& key) {
  const std::string decoded = fwm::AsciiLower(Decoded(key));
  for (const char* secret : SECRET_KEYS)
    if (decoded == secret) return true;
  return false;
}

// A URI ("scheme://...") rather than a "key=value ..." connection string.
bool IsUri(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  return std::all_of(text.begin(), text.begin() + std::ptrdiff_t(scheme), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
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

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The values of the secret keywords of a "host=db password='a b'" connection string, where
// they lie in it (with their quotes), read as libpq reads them: blanks around '=', a value in
// single quotes, a backslash taking the next character as it is.
std::vector<TextSpan> SecretKeywordSpans(const std::string& text) {
  std::vector<TextSpan> out;
  size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  for (;;) {
    skipSpace();
    if (i >= text.size()) return out;
    const size_t key = i;
    while (i < text.size() && text[i] != '=' && !IsSpace(text[i])) ++i;
    const std::string name = text.substr(key, i - key);
    skipSpace();
    if (i >= text.size() || text[i] != '=') continue;  // libpq refuses it; the next word is read
    ++i;
    skipSpace();
    const size_t value = i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i)
        if (text[i] == '\\') ++i;
      if (i < text.size()) ++i;
    } else {
      for (; i < text.size() && !IsSpace(text[i]); ++i)
        if (text[i] == '\\') ++i;
    }
    i = std::min(i, text.size());
    if (IsSecretKey(name) && i > value) out.push_back({value, i - value});
  }
}

// A connection string's value as libpq takes it: without its quotes and escapes.
std::string KeywordValue(const std::string& raw) {
  std::string_view inner = raw;
  if (inner.size() >= 2 && inner.front() == '\'' && inner.back() == '\'')
    inner = inner.substr(1, inner.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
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
  const std::vector<TextSpan> parameters = IsUri(uri) ? SecretParameterSpans(uri) : SecretKeywordSpans(uri);
  for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) out.replace(it->at, it->size, "***");
  // The user part's password goes with its colon: "user@host", as the URI is usually written.
  if (const TextSpan user = UrlPasswordSpan(uri); IsUri(uri) && user.at != std::string::npos)
    out.erase(user.at - 1, user.size + 1);
  return out;
}

std::vector<std::string> PgUriSecrets(const std::string& uri) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& secret) {
    if (!secret.empty() && std::find(out.begin(), out.end(), secret) == out.end()) out.push_back(secret);
  };
  if (!IsUri(uri)) {
    for (const TextSpan& span : SecretKeywordSpans(uri)) {
      const std::string raw = uri.substr(span.at, span.size);
      add(raw);
      add(KeywordValue(raw));
    }
    return out;
  }
  std::vector<TextSpan> spans = SecretParameterSpans(uri);
  spans.push_back(UrlPasswordSpan(uri));
  for (const TextSpan& span : spans) {
    if (span.at == std::string::npos || span.size == 0) continue;
    const std::string raw = uri.substr(span.at, span.size);
    add(raw);
    add(Decoded(raw));
  }
  return out;
}

std::string MaskPgSecrets(std::string text, const std::string& uri) {
  if (uri.empty()) return text;
  ReplaceAll(text, uri, ScrubPgUri(uri));
  for (const std::string& secret : PgUriSecrets(uri)) ReplaceAll(text, secret, "***");
  return text;
}

namespace {

// A capitalised first word ("This probably means", "Is the server running"), which reads on
// in lower case after "; "; not an acronym or a name ("SSL", "PostgreSQL").
bool StartsCapitalised(std::string_view line) {
  if (line.size() < 2 || !std::isupper(static_cast<unsigned char>(line[0]))) return false;
  size_t i = 1;
  while (i < line.size() && std::islower(static_cast<unsigned char>(line[i]))) ++i;
  return i > 1 && (i == line.size() || !std::isalpha(static_cast<unsigned char>(line[i])));
}

// The length of a server's field label that opens a line ("DETAIL:", "HINT:"); 0 for none.
size_t LabelLength(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isupper(static_cast<unsigned char>(line[i]))) ++i;
  return i >= 2 && i < line.size() && line[i] == ':' ? i : 0;
}

// Blanks (tabs, repeated spaces) as single spaces, none at either end.
std::string Squeezed(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Without the severity libpq puts before the server's words, at the start of a line or after
// "...failed: ".
std::string WithoutSeverity(std::string line) {
  for (const char* severity : {"ERROR: ", "FATAL: "}) {
    if (line.starts_with(severity)) line.erase(0, std::strlen(severity));
    for (size_t at = line.find(std::string(": ") + severity); at != std::string::npos;
         at = line.find(std::string(": ") + severity, at))
      line.erase(at + 2, std::strlen(severity));
  }
  return line;
}

// QPSQL appends the SQLSTATE to the server's words as "(42501)", or "()" when the connection
// was lost before the server said anything: the code is for the program, not the reader.
void DropSqlState(std::string& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty() || text.back() != ')') return;
  const size_t open = text.rfind('(');
  if (open == std::string::npos) return;
  const size_t length = text.size() - open - 2;
  if (length != 0 && length != 5) return;
  if (!std::all_of(text.begin() + std::ptrdiff_t(open) + 1, text.end() - 1, [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
      }))
    return;
  text.erase(open);
}

}  // namespace

std::string CleanPgMessage(std::string text) {
  for (const char* tail : {"QPSQL: Unable to connect", "QPSQL: Unable to create query"})
    if (const size_t at = text.rfind(tail); at != std::string::npos && at + std::strlen(tail) == text.size())
      text.erase(at);
  // The server's "LINE 1: <statement> ^" pointer, about our own SQL, says nothing to a reader.
  if (const size_t at = text.find("\nLINE "); at != std::string::npos) {
    const size_t end = text.find('^', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  DropSqlState(text);
  // libpq breaks its texts into lines: a line that opens a sentence becomes a part of its own
  // after "; ", a line that goes on with the sentence before it follows it after a space.
  std::string out;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = WithoutSeverity(Squeezed(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    if (line.empty()) continue;
    if (out.empty()) {
      out = std::move(line);
      continue;
    }
    const size_t label = LabelLength(line);
    const bool capitalised = StartsCapitalised(line);
    if (out.back() != '.' && label == 0 && !capitalised) {
      out += " " + line;
      continue;
    }
    if (out.back() == '.') out.pop_back();
    if (capitalised) line[0] = fwm::AsciiLower(line[0]);
    for (size_t i = 0; i < label; ++i) line[i] = fwm::AsciiLower(line[i]);
    out += "; " + line;
  }
  if (out.ends_with('.') && !out.ends_with("..")) out.pop_back();
  return out;
}

std::string DbErrorLine(const std::string& driverText, const std::string& databaseText) {
  std::string said = CleanPgMessage(databaseText);
  // QPSQL's steps ("Unable to create query") add nothing to the server's own words.
  const bool qpsql = driverText.starts_with("QPSQL: ");
  if (qpsql && !said.empty()) return said;
  std::string step = CleanPgMessage(qpsql ? driverText.substr(7) : driverText);
  if (step.empty() && said.empty()) return "unknown database error";
  if (said.empty()) return step;
  if (step.empty() || said.find(step) != std::string::npos) return said;
  // SQLite's step says what was being done ("Error opening database"), its text why.
  return step + ": " + said;
}

std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    // libpq quotes what it could not read: the whole URI, or a token that may be the password.
    std::string why = error ? MaskPgSecrets(CleanPgMessage(error), uri) : "out of memory";
    PQfreemem(error);
    throw fwm::Error(why);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);
  return out;
}

PgPeer PgPeerOf(const std::vector<std::pair<std::string, std::string>>& keywords) {
  PgPeer peer;
  for (const auto& [key, value] : keywords) {
    if (value.empty()) continue;
    if (key == "host") peer.host = value;
    if (key == "port") peer.port = value;
    if (key == "dbname") peer.dbname = value;
    if (key == "user") peer.role = value;
  }
  if (!peer.role.empty()) return peer;
  if (const char* env = std::getenv("PGUSER"); env && *env)
    peer.role = env;
  else if (const passwd* pw = ::getpwuid(::geteuid()))
    peer.role = pw->pw_name;
  else
    peer.role = "this role";
  return peer;
}

namespace {

// The text between the first pair of double quotes after `after` in `said`; empty when none.
std::string QuotedAfter(const std::string& said, const std::string& after) {
  const size_t at = said.find(after);
  if (at == std::string::npos) return {};
  const size_t open = said.find('"', at + after.size());
  const size_t close = open == std::string::npos ? open : said.find('"', open + 1);
  return close == std::string::npos ? std::string() : said.substr(open + 1, close - open - 1);
}

// The password file libpq reads, as the remedy names it.
std::string PasswordFileText() {
  if (const char* env = std::getenv("PGPASSFILE"); env && *env)
    return std::string(env) + " (the file PGPASSFILE names; mode 0600)";
  return "~/.pgpass (mode 0600), or to the file PGPASSFILE names";
}

// A text the refusal holds.
struct Said {
  const std::string& text;
  bool Has(const char* part) const { return text.find(part) != std::string::npos; }
};

// The server refuses this role something on its tables: which grant ends it; empty for any other.
std::string AccessRemedy(const Said& said, const std::string& code, const std::string& role) {
  if (said.Has("permission denied for schema"))
    return "the table flashes is missing and " + role +
           " may not create it; create it once as a role that may (its owner), or grant CREATE on the schema "
           "to " +
           role;
  if (said.Has("permission denied for table fwmanager_schema"))
    return "grant SELECT on fwmanager_schema to " + role;
  if (const size_t at = said.text.find("permission denied for table "); at != std::string::npos) {
    const std::string table = said.text.substr(at + 28, said.text.find_first_of(" ;:", at + 28) - at - 28);
    return "grant INSERT, SELECT on " + table + " to " + role;
  }
  if (code == "42501" || said.Has("permission denied"))
    return "grant " + role + " INSERT and SELECT on flashes";
  if (code == "42P01" || (said.Has("relation \"") && said.Has("does not exist")))
    return "a table is missing: run fwmanager once with a History that names the owner's role, which makes "
           "the "
           "tables";
  return {};
}

// The server refuses the login: which setting or file ends it; empty for any other refusal.
std::string LoginRemedy(const Said& said, const std::string& code, const PgPeer& peer) {
  const std::string& role = peer.role;
  if (said.Has("no password supplied"))
    return "add the line " + peer.host + ":" + peer.port + ":" + peer.dbname + ":" + role +
           ":<password> to " + PasswordFileText();
  if (code == "28P01" || said.Has("password authentication failed"))
    return "check the user in the setting History and its password: its line in ~/.pgpass (or the file "
           "PGPASSFILE names), or the URI's";
  if (said.Has("no pg_hba.conf entry"))
    return "the server's pg_hba.conf must admit " + role +
           " from this host, or History must name a role it admits";
  if (said.Has("role \"") && said.Has("does not exist"))
    return "create the role " + role + " on the server, or name another user in the setting History";
  if (said.Has("requires a valid client certificate"))
    return "name this station's certificate and key with sslcert= and sslkey= in the URI in History";
  if (code == "28000") return "the server refuses " + role + "; check the user in the setting History";
  if (said.Has("database \"") && said.Has("does not exist"))
    return "create the database, or name another in the setting History";
  return {};
}

// libpq cannot make the TLS connection the URI asks for: which file or setting ends it; empty
// for any other failure. A connection the server dropped mid-handshake (SSL SYSCALL) is not one.
std::string TlsRemedy(const Said& said) {
  if (const std::string file = QuotedAfter(said.text, "root certificate file ");
      !file.empty() && said.Has("does not exist"))
    return "put the certificate of the authority that signed the server's at " + file +
           ", or name that file with sslrootcert= in the URI in History";
  if (const std::string file = QuotedAfter(said.text, "could not read root certificate file "); !file.empty())
    return "make " + file +
           " a readable PEM file of the authority's certificate, or name another with sslrootcert= in the "
           "URI in "
           "History";
  if (said.Has("certificate verify failed"))
    return "the server's certificate is not signed by the authority in sslrootcert (by default "
           "~/.postgresql/root.crt): name the one that signed it with sslrootcert= in the URI in History";
  if (said.Has("does not match host name"))
    return "name the server in History's URI as its certificate names it, or give the server a certificate "
           "for "
           "the name History uses";
  if (said.Has("certificate file") || said.Has("private key file"))
    return "make the files that sslcert= and sslkey= in History's URI name readable for this user (the key "
           "with "
           "mode 0600), or remove them from the URI";
  if (said.Has("server does not support SSL"))
    return "turn ssl on at the server, or lower sslmode in the URI in History";
  if (said.Has("SSL error:") && !said.Has("SSL SYSCALL"))
    return "check sslmode and sslrootcert in the URI in History against the server's certificate";
  return {};
}

// A refusal that waiting will not end: what was refused and what ends it; nothing for any
// other failure. The server's words come in English: libpq and the QPSQL connection ask for
// no other language.
std::optional<PgFailure> Refusal(const std::string& text, const std::string& code, const PgPeer& peer) {
  const Said said{text};
  if (std::string remedy = AccessRemedy(said, code, peer.role); !remedy.empty())
    return PgFailure{PgFailure::Kind::Refusal, "the server refuses this role", std::move(remedy)};
  if (std::string remedy = LoginRemedy(said, code, peer); !remedy.empty())
    return PgFailure{PgFailure::Kind::Refusal, "the server refuses the login", std::move(remedy)};
  if (std::string remedy = TlsRemedy(said); !remedy.empty())
    return PgFailure{PgFailure::Kind::Refusal, "the TLS connection cannot be made", std::move(remedy)};
  return std::nullopt;
}

}  // namespace

PgFailure ReadPgFailure(const std::string& said, const std::string& code, const PgPeer& peer) {
  if (std::optional<PgFailure> refusal = Refusal(said, code, peer)) return *refusal;
  // What libpq says when nothing answered: no socket, no route, nobody listening, no answer in
  // time, or a connection that ended before the server said a word.
  for (const char* silent :
       {"timeout expired", "Connection refused", "No such file or directory", "could not translate host name",
        "Network is unreachable", "No route to host", "Connection reset",
        "closed the connection unexpectedly", "SSL SYSCALL", "did not answer within",
        "interrupted by a signal", "no connection to the server", "server closed the connection",
        "Connection timed out"})
    if (said.find(silent) != std::string::npos) return {PgFailure::Kind::Silent, {}, {}};
  return {};
}

std::string PgUriProblem(const std::string& uri) {
  try {
    // libpq reads the port only when it connects; a port that is no number is refused here.
    for (const auto& [key, value] : PgUriKeywords(uri))
      if (key == "port" && value.find_first_not_of("0123456789,") != std::string::npos)
        return "invalid port number: \"" + MaskPgSecrets(value, uri) + "\"";
  } catch (const fwm::Error& e) {
    return e.what();
  }
  return {};
}

}  // namespace app
