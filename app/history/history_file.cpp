#include "app/history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "app/history/history.h"
#include "app/paths.h"
#include "common/update_lock.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// What a node that is not a regular file is, in the words of a message.
std::string KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The record ids (UUID text, as every record's key is written) that can be read in a file's
// bytes; an index holds each id again, so only distinct ones count.
void CollectIds(const fs::path& file, std::set<std::string>& ids) {
  // A spool is small; a file far larger than any spool is read as far as this.
  constexpr std::streamsize READ_AT_MOST = 64 << 20;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string bytes(size_t(READ_AT_MOST), '\0');
  in.read(bytes.data(), READ_AT_MOST);
  bytes.resize(size_t(in.gcount()));
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  constexpr size_t UUID_LENGTH = 36;
  for (size_t i = 0; i + UUID_LENGTH <= bytes.size(); ++i) {
    bool uuid = true;
    for (size_t k = 0; k < UUID_LENGTH && uuid; ++k) {
      const char c = bytes[i + k];
      uuid = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : hex(c);
    }
    if (!uuid) continue;
    ids.insert(bytes.substr(i, UUID_LENGTH));
    i += UUID_LENGTH - 1;
  }
}

// Whether SQLite reads the file as a database now, on a connection of its own (SQLite shares
// the file's locks among its connections in one process, so closing this one drops none).
bool ReadsAsDatabase(const fs::path& file) {
  static std::atomic<unsigned> count{0};
  const QString name = QStringLiteral("fwm-damage-check-%1").arg(++count);
  bool ok = false;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QString::fromStdString(file.string()));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    if (db.open()) {
      QSqlQuery q(db);
      ok = q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) && q.next();
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  return ok;
}

}  // namespace

std::optional<std::string> HistoryPathProblem(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;  // missing: made by the first record
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(file, ec);
    if (::stat(file.c_str(), &st) != 0) return "is a link to " + target.string() + ", which does not exist";
    if (!S_ISREG(st.st_mode))
      return "is a link to " + target.string() + ", " + KindText(st.st_mode) + ", not a database file";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return "is " + KindText(st.st_mode) + ", not a database file";
  return std::nullopt;
}

void CheckHistoryPath(const fs::path& file, const std::string& what) {
  if (const std::optional<std::string> problem = HistoryPathProblem(file))
    throw HistoryError(what + " " + *problem);
}

void CreatePrivateFile(const fs::path& file, const std::string& what) {
  if (file.has_parent_path()) {
    try {
      EnsurePrivateDir(file.parent_path());
    } catch (const fwm::Error& e) {
      throw HistoryError(e.what());
    }
  }
  CheckHistoryPath(file, what);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return;
  // Made under a name of its own and linked into place: the file is never opened under its
  // own name, so no connection of this process to it can lose its locks, and it is private
  // from the moment it has that name.
  static std::atomic<unsigned> count{0};
  const fs::path made = file.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw HistoryError(what + ": " + std::strerror(errno));
  ::close(fd);
  const int linked = ::link(made.c_str(), file.c_str());
  const int why = errno;
  ::unlink(made.c_str());
  if (linked == 0 || why == EEXIST) return;  // another thread or process made it first
  if (why != EPERM && why != ENOTSUP && why != EOPNOTSUPP)
    throw HistoryError(what + ": " + std::strerror(why));
  // A file system without hard links: made in place, and closed before any connection exists,
  // as only the open that made it can have it open.
  const int own = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (own >= 0) {
    ::close(own);
  } else if (errno != EEXIST) {
    throw HistoryError(what + ": " + std::strerror(errno));
  }
}

std::optional<SetAside> SetAsideDamaged(const fs::path& file, const std::string& what) {
  // One process sets it aside; the others then find a good spool in its place.
  const fwm::UpdateLock lock(file);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (ReadsAsDatabase(file)) return std::nullopt;
  SetAside aside;
  const std::string stamp =
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toStdString();
  aside.moved = file.string() + ".damaged-" + stamp;
  for (int n = 2; fs::exists(aside.moved); ++n)
    aside.moved = file.string() + ".damaged-" + stamp + "-" + std::to_string(n);
  // Read with a descriptor of its own, which drops this process's locks on the file: it is
  // not a database any more, and no connection of ours can use it.
  std::set<std::string> ids;
  CollectIds(file, ids);
  CollectIds(file.string() + "-wal", ids);
  aside.mayHold = ids.size();
  if (::rename(file.c_str(), aside.moved.c_str()) != 0)
    throw HistoryError(what + " cannot be set aside as " + aside.moved.string() + ": " +
                       std::strerror(errno));
  for (const char* part : {"-wal", "-shm"}) {
    std::string from = file.string() + part;
    if (::rename(from.c_str(), (aside.moved.string() + part).c_str()) == 0 || errno == ENOENT) continue;
    const std::string why = std::strerror(errno);
    throw HistoryError(what + ": " + from.append(" cannot be set aside: ").append(why));
  }
  return aside;
}

std::string SetAsideText(const std::string& what, const std::string& why, const SetAside& aside) {
  return what + " could not be read (" + why + "); it was set aside as " + aside.moved.string() +
         ", which may hold " + std::to_string(aside.mayHold) + (aside.mayHold == 1 ? " record" : " records") +
         "; a new spool was made";
}

}  // namespace app
