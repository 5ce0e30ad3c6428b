#pragma once
// A real PostgreSQL 15 server in a temporary folder, from Debian's packages, for the tests of
// the shared history: initdb with trust for local connections (superuser role postgres), then
// the postmaster listening on a Unix socket in that folder only, stopped by its process id.
// initdb runs once per user: each server starts from a copy of that cluster (CopyCluster).
// One role, PASSWORD_ROLE, must log in with its password (SCRAM), as a station's role does on a
// real line. With Listen::Tls the server also takes TLS connections on a free port of
// 127.0.0.1, with a self-signed certificate for that address (CertFile(): its own authority).
// PostgreSQL refuses to run as root: as root the server runs as nobody (setpriv), the folder
// given to it; the tests themselves stay root and connect through the socket.
//
//   PgServer pg;
//   if (!pg.Problem().empty()) GTEST_SKIP() << pg.Problem();
//   settings.historyUrl = pg.Uri("postgres");
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  static constexpr const char* PASSWORD_ROLE = "keyholder";
  enum class Listen { Socket, Tls };

  explicit PgServer(Listen listen = Listen::Socket) : listen_(listen) {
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
    return "postgresql://" + user + "@/" + db + "?host=" + SocketDir().string() +
           (port_ == DEFAULT_PORT ? "" : "&port=" + std::to_string(port_));
  }
  // Listen::Tls: a URI to the database `db` as `user` over TCP; `query` follows the "?".
  std::string TcpUri(const std::string& user, const std::string& query,
                     const std::string& db = "postgres") const {
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + db + "?" + query;
  }
  int Port() const { return port_; }
  // Listen::Tls: the server's certificate, which is its own authority.
  std::filesystem::path CertFile() const { return dir_.path / "server.crt"; }

  // Starts the postmaster and waits until it takes connections; the problem, or empty.
  std::string Start() {
    if (pid_ > 0) return {};
    const std::string data = (dir_.path / "data").string(), sock = SocketDir().string();
    const bool tls = listen_ == Listen::Tls;
    std::vector<std::string> args = {std::string(BIN) + "/postgres",
                                     "-D",
                                     data,
                                     "-c",
                                     std::string("listen_addresses=") + (tls ? "127.0.0.1" : ""),
                                     "-c",
                                     "unix_socket_directories=" + sock,
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "max_connections=60"};
    if (tls)
      args.insert(args.end(), {"-c", "port=" + std::to_string(port_), "-c", "ssl=on", "-c",
                               "ssl_cert_file=" + CertFile().string(), "-c",
                               "ssl_key_file=" + (dir_.path / "server.key").string()});
    pid_ = Spawn(args, dir_.path / "server.log");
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
    if (const std::string copied = CopyCluster(); !copied.empty()) {
      // Without the shared cluster, a cluster of its own.
      std::error_code ec;
      std::filesystem::remove_all(dir_.path / "data", ec);
      if (std::string made = InitDb(dir_.path / "data"); !made.empty()) return made;
    }
    // The first line that matches a connection decides.
    const std::string role = PASSWORD_ROLE;
    std::ofstream(dir_.path / "data" / "pg_hba.conf")
        << "local all " << role << " scram-sha-256\nlocal all all trust\nhost all " << role
        << " 127.0.0.1/32 scram-sha-256\nhost all all 127.0.0.1/32 trust\n";
    if (listen_ == Listen::Tls) return MakeTls();
    return {};
  }

  // initdb into `data`; the problem, or empty.
  std::string InitDb(const std::filesystem::path& data) {
    const std::filesystem::path log = data.parent_path() / "initdb.log";
    const pid_t pid = Spawn({std::string(BIN) + "/initdb", "-D", data.string(), "-U", "postgres",
                             "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                            log);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "initdb failed: " + ReadText(log);
    return {};
  }

  // Every server the tests start copies one cluster that initdb made once for this user (in the
  // system's temporary folder, made under a lock, in place once it is whole): initdb takes
  // seconds on a busy machine, the copy a fraction of one. The problem, or empty.
  std::string CopyCluster() {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("fwm-pg15-cluster-" + std::to_string(::geteuid()));
    const fs::path cluster = base / "data";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (uid_ != 0 && ::chown(base.c_str(), uid_, gid_) != 0) return "cannot give the cluster's folder";
    const int lock = ::open((base / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) ::close(lock);
      return "cannot lock the cluster's folder";
    }
    std::string problem;
    if (!fs::exists(cluster / "PG_VERSION", ec)) {
      const fs::path making = base / "making";
      fs::remove_all(making, ec);
      problem = InitDb(making);
      if (problem.empty()) fs::rename(making, cluster, ec);
      if (problem.empty() && ec) problem = "cannot put the cluster in place: " + ec.message();
    }
    ::close(lock);  // the cluster is whole from here on, and nobody changes it
    if (!problem.empty()) return problem;
    // cp -a keeps the owner (nobody, as the server runs when we are root) and the modes.
    const std::string cmd = "cp -a '" + cluster.string() + "' '" + (dir_.path / "data").string() + "'";
    if (std::system(cmd.c_str()) != 0) return "cannot copy the cluster";
    return {};
  }

  // The certificate and key, readable by the server alone, and a port nobody listens on now.
  std::string MakeTls() {
    // The openssl command line, as test_keys.h makes a server's certificate: this header is
    // also used where that library is not linked (the benchmarks).
    const std::filesystem::path key = dir_.path / "server.key";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=fwmanager-test -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + CertFile().string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "openssl req failed";
    if (::chmod(key.c_str(), 0600) != 0 || (uid_ != 0 && ::chown(key.c_str(), uid_, gid_) != 0))
      return "cannot give the server its key";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) return "no free port on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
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

  static constexpr int DEFAULT_PORT = 5432;
  Listen listen_;
  int port_ = DEFAULT_PORT;
  TempDir dir_;
  std::string setpriv_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace testsupport
