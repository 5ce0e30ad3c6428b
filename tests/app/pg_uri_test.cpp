// The texts of the database drivers as lines of ours, and the secrets of a connection text
// masked whatever the letter case of their keys: pure text, no server needed.
#include "app/pg_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Texts as QSQLITE, QPSQL and libpq give them (QSqlError's driverText and databaseText).
TEST(DbErrorLine, DriverAndDatabaseTextsReadAsOneLine) {
  struct Case {
    const char* name;
    std::string driver, database, line;
  };
  const std::vector<Case> cases = {
      {"SqliteOpen", "Error opening database", "disk I/O error", "Error opening database: disk I/O error"},
      {"SqliteFetch", "Unable to fetch row", "file is not a database",
       "Unable to fetch row: file is not a database"},
      {"SqliteLocked", "Unable to fetch row", "database is locked",
       "Unable to fetch row: database is locked"},
      {"SameTextTwice", "Driver not loaded", "Driver not loaded", "Driver not loaded"},
      // QPSQL adds the SQLSTATE, empty when the connection went before the server said anything.
      {"ConnectionLost", "QPSQL: Unable to create query",
       "server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n\tbefore "
       "or while processing the request.\n()",
       "server closed the connection unexpectedly; this probably means the server terminated abnormally "
       "before "
       "or while processing the request"},
      {"ConnectionLostThenGone", "QPSQL: Unable to create query",
       "server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n\tbefore "
       "or while processing the request.\nno connection to the server\n()",
       "server closed the connection unexpectedly; this probably means the server terminated abnormally "
       "before "
       "or while processing the request; no connection to the server"},
      {"Refused", "QPSQL: Unable to connect",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on "
       "that "
       "host and accepting TCP/IP connections?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused; is the server running on "
       "that "
       "host and accepting TCP/IP connections?"},
      {"FatalAtLogin", "QPSQL: Unable to connect",
       "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: FATAL:  role \"clerk\" does not "
       "exist\n",
       "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: role \"clerk\" does not exist"},
      {"Denied", "QPSQL: Unable to create query", "ERROR:  permission denied for table flashes\n(42501)",
       "permission denied for table flashes"},
      {"Aborted", "QPSQL: Unable to create query",
       "ERROR:  current transaction is aborted, commands ignored until end of transaction block\n(25P02)",
       "current transaction is aborted, commands ignored until end of transaction block"},
      {"Detail", "QPSQL: Unable to create query",
       "ERROR:  duplicate key value violates unique constraint \"flashes_pkey\"\nDETAIL:  Key (id)=(a) "
       "already "
       "exists.\n(23505)",
       "duplicate key value violates unique constraint \"flashes_pkey\"; detail: Key (id)=(a) already "
       "exists"},
      // The server's pointer into our own statement says nothing to the reader.
      {"StatementPointer", "QPSQL: Unable to create query",
       "ERROR:  syntax error at or near \"FORM\"\nLINE 1: SELECT id FORM flashes\n                  "
       "^\n(42601)",
       "syntax error at or near \"FORM\""},
      {"DriverAlone", "QPSQL: Unable to connect", "", "Unable to connect"},
      {"LibpqAlone", "", "could not translate host name \"db\" to address: Name or service not known\n",
       "could not translate host name \"db\" to address: Name or service not known"},
      {"Nothing", "", "", "unknown database error"},
  };
  for (const Case& c : cases) {
    const std::string line = app::DbErrorLine(c.driver, c.database);
    EXPECT_EQ(line, c.line) << c.name;
    for (const char* glued : {"\n", "\t", "()", "  ", "QPSQL", "ERROR:", "FATAL:"})
      EXPECT_EQ(line.find(glued), std::string::npos) << c.name << ": " << glued << " in " << line;
  }
  // libpq's own texts (PQerrorMessage) are read the same way.
  EXPECT_EQ(app::CleanPgMessage(cases[4].database), cases[4].line);
  // A line of ours passes through unchanged.
  EXPECT_EQ(app::CleanPgMessage(cases[4].line), cases[4].line);
}

// libpq's keywords are lower case, but a key the user wrote in another case is still a secret.
TEST(PgUri, SecretKeysAreMaskedInAnyLetterCase) {
  const std::string secret = "S3cret";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // ScrubPgUri's text
  };
  const std::vector<Case> cases = {
      {"UpperQueryKey", "postgresql://u@db/x?PASSWORD=S3cret", "postgresql://u@db/x?PASSWORD=***"},
      {"MixedQueryKey", "postgresql://u@db/x?sslmode=require&Password=S3cret",
       "postgresql://u@db/x?sslmode=require&Password=***"},
      {"SslPassword", "postgresql://u@db/x?SSLPassword=S3cret&port=5432",
       "postgresql://u@db/x?SSLPassword=***&port=5432"},
      {"EncodedKey", "postgresql://u@db/x?PASS%57ORD=S3cret", "postgresql://u@db/x?PASS%57ORD=***"},
      {"UpperScheme", "POSTGRESQL://u:S3cret@db/x", "POSTGRESQL://u@db/x"},
      {"UserPartAndQuery", "postgres://u:S3cret@db/x?PassWord=S3cret", "postgres://u@db/x?PassWord=***"},
      {"KeywordString", "host=db PassWord=S3cret dbname=x", "host=db PassWord=*** dbname=x"},
      {"KeywordQuoted", "host=db password = 'a S3cret b' user=u", "host=db password = *** user=u"},
      {"KeywordEscapedQuote", "host=db SSLPASSWORD='it\\'s S3cret' user=u", "host=db SSLPASSWORD=*** user=u"},
      {"KeywordLast", "dbname=x Password=S3cret", "dbname=x Password=***"},
      {"NoSecret", "host=db dbname=x", "host=db dbname=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ScrubPgUri(c.text), c.shown) << c.name;
    const std::string said = app::MaskPgSecrets("at " + c.text, c.text);
    EXPECT_EQ(said.find(secret), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(app::PgUriProblem(c.text).find(secret), std::string::npos) << c.name;
  }
  // A quoted value is a secret with and without its quotes and escapes.
  EXPECT_EQ(app::MaskPgSecrets("it's S3cret", cases[8].text), "***");
  EXPECT_EQ(app::MaskPgSecrets("'a S3cret b'", cases[7].text), "***");
}

}  // namespace
