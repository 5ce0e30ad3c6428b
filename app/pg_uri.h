#pragma once
// A libpq connection URI (the setting History) and the URLs of the settings: read, checked,
// and shown without their secrets. Plain C++ and libpq, so that reading the settings needs
// neither Qt SQL nor the store.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace app {

// Where the password of a URL "scheme://user:password@host/..." lies: its offset and length
// in the text (length 0 at npos when there is none). The one reader of a URL's user part, for
// the firmware server's URL and the PostgreSQL URI alike. It errs towards more: the password
// ends at the last '@' before the query, so a password holding '@' or '/' is still covered.
struct TextSpan {
  size_t at = std::string::npos;
  size_t size = 0;
};
TextSpan UrlPasswordSpan(const std::string& url);

// The password of a URL's user part, as written (empty when none).
std::string UrlPassword(const std::string& url);

// Why a libpq connection URI cannot be used (empty when it can); never quotes a secret.
std::string PgUriProblem(const std::string& uri);

// The URI as it may be shown: without the password of its user part, and the value of each
// secret-bearing parameter (password, sslpassword, in any letter case) replaced by ***. Works
// on URIs libpq cannot parse, too, and on a "host=db password='a b'" connection string.
std::string ScrubPgUri(const std::string& uri);

// The URI's secrets as they may appear in a message: each as written and percent-decoded (in
// a connection string: as written and without its quotes and escapes).
std::vector<std::string> PgUriSecrets(const std::string& uri);

// A message with the URI replaced by ScrubPgUri's text and every secret of it by ***.
std::string MaskPgSecrets(std::string text, const std::string& uri);

// A message of libpq or Qt SQL on one line: a line that opens a sentence of its own follows
// the one before after "; " ("...unexpectedly; this probably means..."), a line that goes on
// with its sentence after a space; tabs and repeated blanks as one space; no "QPSQL:" tail,
// no "ERROR:" or "FATAL:" head, no "(SQLSTATE)" or "()" tail and no final period.
std::string CleanPgMessage(std::string text);

// A Qt SQL error (QSqlError's driverText and databaseText) as one line of ours: the driver's
// step, then what the database said ("Error opening database: disk I/O error"); the server's
// words alone for QPSQL, whose steps add nothing to them. Every text of a database that
// reaches a message goes through here.
std::string DbErrorLine(const std::string& driverText, const std::string& databaseText);

// The keywords and values a URI sets, as libpq reads it; throws fwm::Error with a message
// that quotes no secret.
std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri);

// The server and role a URI leads to, as a remedy names them: the URI's values, "*" for the
// host, port and database it leaves to libpq, and the role libpq's default gives (PGUSER, else
// the login) when it names none.
struct PgPeer {
  std::string host = "*";
  std::string port = "*";
  std::string dbname = "*";
  std::string role;
};
PgPeer PgPeerOf(const std::vector<std::pair<std::string, std::string>>& keywords);

// What a failed talk with a PostgreSQL server was, read from libpq's or the server's words
// (one line, CleanPgMessage) and the SQLSTATE when there is one.
struct PgFailure {
  enum class Kind {
    Silent,   // the server could not be reached, or did not answer in time: it may come back
    Refusal,  // it answered with a refusal (or libpq refused its TLS): waiting will not end it
    Other,    // neither is known
  };
  Kind kind = Kind::Other;
  std::string what;    // Refusal: what was refused ("the server refuses the login", ...)
  std::string remedy;  // Refusal: which setting, file or grant ends it
};
PgFailure ReadPgFailure(const std::string& said, const std::string& code, const PgPeer& peer);

}  // namespace app
