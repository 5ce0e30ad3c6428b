#pragma once
// What `fwmanager doctor` asks of the history a run would use, without changing it: an SQLite
// file is only read (never created), a PostgreSQL server is only asked questions.
#include <filesystem>
#include <string>

#include "app/pg_uri.h"

namespace app {

struct SqliteHistoryProbe {
  bool exists = false;
  bool writable = false;  // the file (or, while it is missing, the folder it would be made in)
  int schemaVersion = 0;  // PRAGMA user_version; 0 when the file is missing or has none
  std::string refused;    // the path can never be a database ("is a FIFO, ..."); nothing was opened
  std::string problem;    // the file exists but cannot be read as a database; empty otherwise
};

// Looks at the SQLite history at `file` read-only.
SqliteHistoryProbe ProbeSqliteHistory(const std::filesystem::path& file);

struct PgHistoryProbe {
  std::string problem;     // why no connection was made (empty: connected)
  PgFailure failure;       // what the problem was: a server silent, or a refusal and its remedy
  bool table = false;      // table flashes exists
  bool mayInsert = false;  // this role may INSERT into it
  bool maySelect = false;  // and SELECT from it
  int schemaVersion = 0;   // the row of fwmanager_schema; 0 when there is none or it cannot be read
};

// Connects to the PostgreSQL history at `uri` (a libpq URI) with the store's bounds: a connect
// timeout of 2 s unless the URI sets one, statements cut after 5 s; never longer than those.
// The problem never holds the password.
PgHistoryProbe ProbePgHistory(const std::string& uri);

}  // namespace app
