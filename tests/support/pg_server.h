#pragma once
// A real PostgreSQL 15 server in a temporary folder, from Debian's packages, for the tests of
// the shared history: initdb with trust for local connections (superuser role postgres), then
// the postmaster listening on a Unix socket in that folder only, stopped by its process id.
// PostgreSQL refuses to run as root: as root the server runs as nobody (setpriv), the folder
// given to it; the tests themselves stay root and connect through the socket.
//
//   PgServer pg;
//   if (!pg.Problem().empty()) GTEST_SKIP() << pg.Problem();
//   settings.historyUrl = pg.Uri("postgres");
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class PgServer {
 public:
  static constexpr const char* BIN = "/usr/lib/postgresql/15/bin";

  PgServer() {
    problem_ = Init();
    if (problem_.empty()) problem_ = Start();
  }
  ~PgServer() { Stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Why the server is not running (empty when it is).
  const std::string& Problem() const { return problem_; }
  std::filesystem::path SocketDir() const { return dir_.path / "s"; }
  // A libpq URI to the database `db` as `user` through the socket.
  std::string Uri(const std::string& user, const std::string& db = "postgres") const {
    return "postgresql://" + user + "@/" + db + "?host=" + SocketDir().string();
  }

  // Starts the postmaster and waits until it takes connections; the problem, or empty.
  std::string Start() {
    if (pid_ > 0) return {};
    const std::string data = (dir_.path / "data").string(), sock = SocketDir().string();
    pid_ = Spawn({std::string(BIN) + "/postgres", "-D", data, "-c", "listen_addresses=", "-c",
                  "unix_socket_directories=" + sock, "-c", "fsync=off", "-c", "max_connections=60"},
                 dir_.path / "server.log");
    if (pid_ < 0) return "cannot start postgres";
    // Ready once postmaster.pid's status line says so (the socket exists then).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "postgres ended at its start: " + ReadText(dir_.path / "server.log");
      }
      std::string line;
      bool ready = false;
      for (std::ifstream in(dir_.path / "data" / "postmaster.pid"); std::getline(in, line);)
        ready = ready || line.rfind("ready", 0) == 0;
      if (ready) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "postgres did not get ready: " + ReadText(dir_.path / "server.log");
  }

  // Fast shutdown: open sessions are ended, the server is gone once this returns.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string Init() {
    if (!std::filesystem::exists(std::string(BIN) + "/initdb"))
      return "PostgreSQL 15 is not installed (tools/install-deps installs postgresql-15)";
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      const group* nogroup = ::getgrnam("nogroup");
      setpriv_ = FindSetpriv();
      if (nobody == nullptr || nogroup == nullptr || setpriv_.empty())
        return "running as root without setpriv or the user nobody: PostgreSQL refuses root";
      uid_ = nobody->pw_uid;
      gid_ = nogroup->gr_gid;
      if (::chown(dir_.path.c_str(), uid_, gid_) != 0) return "cannot give the folder to nobody";
    }
    std::filesystem::create_directory(SocketDir());
    if (uid_ != 0 && ::chown(SocketDir().c_str(), uid_, gid_) != 0) return "cannot give the socket folder";
    const pid_t pid = Spawn({std::string(BIN) + "/initdb", "-D", (dir_.path / "data").string(), "-U",
                             "postgres", "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                            dir_.path / "initdb.log");
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "initdb failed: " + ReadText(dir_.path / "initdb.log");
    return {};
  }

  static std::string FindSetpriv() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      if (::access((std::string(dir) + "/setpriv").c_str(), X_OK) == 0) return std::string(dir) + "/setpriv";
    return {};
  }

  // Runs a command in the folder (as nobody when root), its output into `log`.
  pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& log) {
    if (!setpriv_.empty())
      args.insert(args.begin(), {setpriv_, "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_), "--clear-groups", "--"});
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::chdir(dir_.path.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("LC_ALL", "C", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  TempDir dir_;
  std::string setpriv_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace testsupport
