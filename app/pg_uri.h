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
// secret-bearing parameter (password, sslpassword) replaced by ***. Works on URIs libpq
// cannot parse, too.
std::string ScrubPgUri(const std::string& uri);

// The URI's secrets as they may appear in a message: each as written and percent-decoded.
std::vector<std::string> PgUriSecrets(const std::string& uri);

// A message with the URI replaced by ScrubPgUri's text and every secret of it by ***.
std::string MaskPgSecrets(std::string text, const std::string& uri);

// A message of libpq or Qt SQL on one line: its line breaks and tabs as spaces, no "QPSQL:"
// tail, no "ERROR:" or "FATAL:" head and no "(SQLSTATE)" tail.
std::string CleanPgMessage(std::string text);

// The keywords and values a URI sets, as libpq reads it; throws HistoryError with a message
// that quotes no secret.
std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri);

}  // namespace app
