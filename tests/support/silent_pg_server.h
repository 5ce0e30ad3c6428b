#pragma once
// A PostgreSQL server on 127.0.0.1 that goes silent: it speaks just enough of the protocol to
// let a client in without a password (AuthenticationOk, ReadyForQuery), then reads whatever
// comes and never answers. With Silent::AtLogin it never answers the login either. Stop(), or
// the destructor, closes every connection, which ends a client's wait.
//
//   SilentPgServer server(SilentPgServer::Silent::AfterLogin);
//   settings.historyUrl = server.Uri();
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SilentPgServer {
 public:
  enum class Silent { AtLogin, AfterLogin };

  explicit SilentPgServer(Silent silent) : silent_(silent) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPgServer() {
    Stop();
    if (listen_ >= 0) ::close(listen_);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  SilentPgServer(const SilentPgServer&) = delete;
  SilentPgServer& operator=(const SilentPgServer&) = delete;

  // 0 when the server could not listen.
  int Port() const { return port_; }
  // A URI to it; `more` is appended to its query (sslmode=disable is there already).
  std::string Uri(const std::string& more = "") const {
    return "postgresql://station@127.0.0.1:" + std::to_string(port_) + "/line?sslmode=disable" + more;
  }
  // How many logins it let through, and how many requests it has left unanswered since.
  int Logins() const { return logins_.load(); }
  int Requests() const { return requests_.load(); }

  void Stop() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
  }

 private:
  struct Client {
    int fd;
    std::string in;
    bool loggedIn = false;
  };

  void Serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, {}, false});
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& c = clients[i - 2];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {  // the client left
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        if (c.loggedIn) {
          ++requests_;
          continue;
        }
        c.in.append(buf, size_t(n));
        Login(c);
      }
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (const Client& c : clients) ::close(c.fd);
  }

  static uint32_t Be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
  }
  static void Put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
  }
  static void Message(std::string& out, char type, const std::string& body) {
    out += type;
    Put32(out, uint32_t(body.size() + 4));
    out += body;
  }

  // The start-up packets: an SSL or GSS encryption request (refused with 'N'), then the
  // StartupMessage, answered with a login that asks for nothing.
  void Login(Client& c) {
    while (c.in.size() >= 8 && !c.loggedIn) {
      const uint32_t len = Be32(c.in, 0), code = Be32(c.in, 4);
      if (c.in.size() < len) return;
      c.in.erase(0, len);
      if (code == 80877103 || code == 80877104) {
        [[maybe_unused]] const ssize_t n = ::write(c.fd, "N", 1);
        continue;
      }
      c.loggedIn = true;
      if (silent_ == Silent::AtLogin) return;
      std::string out;
      std::string zero;
      Put32(zero, 0);
      Message(out, 'R', zero);  // AuthenticationOk
      Message(out, 'S',
              std::string("server_version\0"
                          "15.0\0",
                          20));
      Message(out, 'S',
              std::string("client_encoding\0"
                          "UTF8\0",
                          21));
      std::string key;
      Put32(key, 4242);
      Put32(key, 1);
      Message(out, 'K', key);
      Message(out, 'Z', "I");  // ReadyForQuery, idle
      [[maybe_unused]] const ssize_t n = ::write(c.fd, out.data(), out.size());
      ++logins_;
    }
  }

  Silent silent_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> logins_{0}, requests_{0};
  std::thread thread_;
};

}  // namespace testsupport
