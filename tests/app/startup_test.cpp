// The start of a run keeps the SQL drivers' own messages off stderr: only the program's lines
// reach the user, while every other Qt message goes on as before.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(SqlDriverMessages, AreToldApartFromOtherQtMessages) {
  struct Case {
    const char* category;
    const char* text;
    bool driver;
  };
  // In the default category only the text can give a driver's message away, and an empty text or a
  // lone newline counts as one too. Under a "qt.sql." category even a text that says nothing about
  // SQL counts. QSocketNotifier and QSerialPort share the first letters "QS" with QSqlQuery, so a
  // match on too short a prefix would fail here.
  const Case cases[] = {
      {"default", "QSqlQuery::exec: database not open", true},
      {"default", "QSqlQuery::prepare: database not open", true},
      {"default", "QSqlDatabasePrivate::removeDatabase: connection 'x' is still in use", true},
      {"default", "QSqlDatabase: QPSQL driver not loaded", true},
      {"default", "This version of PostgreSQL is not supported and may not work.", true},
      {"default", "Unable to free statement: ERROR:  current transaction is aborted\n", true},
      {"default", "Unable to free statement: no connection to the server\n", true},
      {"default", "no connection to the server\n", true},
      {"default", "server closed the connection unexpectedly\n\tThis probably means the server terminated\n",
       true},
      {"default", "QPSQLDriver::beginTransaction: Database not open", true},
      {"default", "", true},
      {"default", "\n", true},
      {"qt.sql.postgresql", "anything the driver says", true},
      {"qt.sql.sqlite", "anything the driver says", true},
      {"default", "QSocketNotifier: Can only be used with threads started with QThread", false},
      {"qt.qpa.xcb", "could not connect to display", false},
      {"default", "QSerialPort: the port is busy", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::IsSqlDriverMessage(c.category, c.text), c.driver) << c.category << ": " << c.text;
}

// What reaches fd 2 while `emit` runs.
template <typename Emit>
std::string Stderr(Emit emit) {
  TempDir dir;
  const std::string file = (dir.path / "stderr").string();
  // Whatever stdio still holds from before has to go to the old stderr, or it would turn up in the
  // captured text.
  std::fflush(stderr);
  // Keeps the real stderr open under a second descriptor, since the dup2 below replaces what fd 2
  // refers to.
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* sink = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(sink), STDERR_FILENO);
  emit();
  // Flushed while fd 2 still points at the file; later, the buffered rest of the output would go
  // to the real stderr and be missing from the result.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(sink);
  return ReadText(file);
}

TEST(SqlDriverMessages, NeverReachStderrOnceQuieted) {
  app::QuietSqlDriverMessages();
  app::QuietSqlDriverMessages();  // a second call keeps one filter, not two in a chain
  const std::string said = Stderr([] {
    // A real driver's complaint: a query on a connection that was never opened.
    {
      // The inner block ends the lives of the query and the handle before removeDatabase. With
      // either still alive, Qt would warn that the connection is still in use.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("never-opened"));
      QSqlQuery q(db);
      EXPECT_FALSE(q.exec(QStringLiteral("SELECT 1")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("never-opened"));
    qWarning("Unable to free statement: %s", "ERROR:  current transaction is aborted\n");
    qWarning("This version of PostgreSQL is not supported and may not work.");
    qWarning("%s", "no connection to the server\n");
    // The text logged here has no wording of a driver, so only the category name can get it
    // dropped.
    const QLoggingCategory sql("qt.sql.postgresql");
    qCWarning(sql) << "a driver's word in its own category";
    // The control: it shows that the capture works and that the filter lets other messages
    // through.
    qWarning("fwm-test: a warning of another part");
  });
  EXPECT_EQ(said.find("QSqlQuery"), std::string::npos) << said;
  EXPECT_EQ(said.find("Unable to free statement"), std::string::npos) << said;
  EXPECT_EQ(said.find("PostgreSQL"), std::string::npos) << said;
  EXPECT_EQ(said.find("a driver's word"), std::string::npos) << said;
  EXPECT_EQ(said.find("no connection"), std::string::npos) << said;
  // The exact comparison also catches stray newlines left behind by a dropped message; the
  // searches above just tell which message leaked.
  EXPECT_EQ(said, "fwm-test: a warning of another part\n");
}

}  // namespace
