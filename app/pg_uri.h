#pragma once
// What the PostgreSQL history needs of a libpq connection URI besides PgUriProblem and
// ScrubPgUri (history.h).
#include <string>
#include <utility>
#include <vector>

namespace app {

// A message of libpq or Qt SQL on one line: its line breaks and tabs as spaces, no "QPSQL:" tail.
std::string CleanPgMessage(std::string text);

// The keywords and values a URI sets, as libpq reads it; throws HistoryError with libpq's
// message (which never repeats the password).
std::vector<std::pair<std::string, std::string>> PgUriKeywords(const std::string& uri);

}  // namespace app
