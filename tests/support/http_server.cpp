#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace {

const char* Reason(int code) {
  static const std::map<int, const char*> reasons = {
      {200, "OK"},    {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {404, "Not Found"},  {500, "Internal Server Error"}};
  auto it = reasons.find(code);
  return it == reasons.end() ? "Status" : it->second;
}

// Short polls so the thread notices Stop() without any extra wake-up machinery.
constexpr int POLL_MS = 20;

}  // namespace

// One accepted connection, plain or TLS.
struct Channel {
  int fd = -1;
  SSL* ssl = nullptr;

  // Bytes OpenSSL has already decrypted no longer show on the socket, so they are asked for first;
  // poll alone could wait out its time with data at hand.
  bool Readable(int ms) const {
    if (ssl && SSL_pending(ssl) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Bytes read; 0 or less when the peer closed or the connection failed.
  long Recv(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, int(n));
    return long(::recv(fd, buf, n, 0));
  }
  // False when the client went away.
  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      long n = ssl ? SSL_write(ssl, bytes.data() + off, int(bytes.size() - off))
                   : long(::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
};

HttpReply HttpReply::Status(int code, const std::string& body, const std::string& extraHeaders) {
  std::string raw = "HTTP/1.0 " + std::to_string(code) + " " + Reason(code) + "\r\n";
  // Extra headers go in verbatim before the empty line, so each must bring its own CRLF.
  // Status(404, "not found") declares a length of 9.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return {Kind::Send, raw};
}

// With a declared length above the body's size, the client is still owed bytes when the connection
// closes: 10 declared and "abc" sent leaves 7 missing.
HttpReply HttpReply::CutShort(const std::string& body, size_t declaredLength) {
  return {Kind::Send,
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(declaredLength) + "\r\n\r\n" + body};
}

HttpServer::HttpServer(std::vector<HttpReply> script, uint16_t port) : script_(std::move(script)) {
  Listen(port);
}

HttpServer::HttpServer(Files files, FilesTag) : files_(std::move(files)) {
  Listen(0);
}

HttpServer::HttpServer(std::vector<HttpReply> script, const TlsFiles& tls) : script_(std::move(script)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server: cannot load " + tls.certFile + " / " + tls.keyFile);
  }
  // Must be set before Listen, whose thread reads it to choose between TLS and plain connections.
  tls_ = ctx;
  // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a client that hangs up (as one that
  // turns the certificate down does) would otherwise end the test binary with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Listen(0);
}

void HttpServer::Listen(uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("test server: cannot listen on port " + std::to_string(port));
  }
  // Port 0 lets the kernel choose, so the real number is read back for Url.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Comes last: the thread uses the listening socket, the script, the files and the TLS context as
  // soon as it runs.
  thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the socket and the TLS context go, because it uses both until it
// sees the flag.
HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string HttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Takes what stands between the first two spaces: in "GET /a HTTP/1.0" they are at 3 and 6, giving
// "/a". A request without both, such as the empty entry of a failed handshake, gives "", so the
// positions still match those of Requests().
std::vector<std::string> HttpServer::Paths() const {
  std::vector<std::string> paths;
  for (const std::string& r : Requests()) {
    const size_t sp = r.find(' ');
    const size_t end = sp == std::string::npos ? sp : r.find(' ', sp + 1);
    paths.push_back(end == std::string::npos ? "" : r.substr(sp + 1, end - sp - 1));
  }
  return paths;
}

int HttpServer::Connections() const {
  std::lock_guard lock(mutex_);
  return int(requests_.size());
}

// A connection counts as soon as Serve takes it up or its handshake fails, so its request may
// still be incomplete when this returns true.
bool HttpServer::WaitForConnections(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Connections() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Binds to port 0 and reads back the kernel's choice. The socket is closed again before returning,
// so nothing holds the port afterwards.
uint16_t HttpServer::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("test server: cannot bind a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

void HttpServer::Run() {
  size_t next = 0;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that fails it still uses up its scripted reply.
    const size_t index = next++;
    Channel ch{fd, nullptr};
    if (tls_) {
      ch.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(ch.ssl, fd);
      if (SSL_accept(ch.ssl) != 1) {
        // The client turned the certificate down (or spoke no TLS): counted, nothing read.
        ERR_clear_error();
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back();
        }
        SSL_free(ch.ssl);
        ::close(fd);
        continue;
      }
    }
    const bool reset = index < script_.size() && script_[index].kind == HttpReply::Kind::Reset;
    Serve(ch, index);
    if (ch.ssl) {
      // A close notification would make the end look orderly, so a reset connection goes without
      // it.
      if (!reset) SSL_shutdown(ch.ssl);
      SSL_free(ch.ssl);
    }
    ::close(fd);
  }
}

void HttpServer::Serve(Channel& ch, size_t index) {
  // A GET has no body: the request ends with the empty line.
  std::string request;
  size_t slot;
  {
    std::lock_guard lock(mutex_);
    // The slot is taken before anything is read, so a silent client is counted too. Only the
    // server thread appends, so the index stays valid.
    slot = requests_.size();
    requests_.emplace_back();
  }
  char buf[4096];
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    if (!ch.Readable(POLL_MS)) continue;
    long n = ch.Recv(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, size_t(n));
    std::lock_guard lock(mutex_);
    // Stored after every chunk, so a test can see a request that never completes.
    requests_[slot] = request;
  }

  // Stands when the path is not in the file map or the script has run out.
  HttpReply reply = HttpReply::Status(404, "not found");
  if (!files_.empty()) {
    const size_t sp = request.find(' ');
    const size_t end = sp == std::string::npos ? sp : request.find(' ', sp + 1);
    if (end != std::string::npos) {
      const auto it = files_.find(request.substr(sp + 1, end - sp - 1));
      if (it != files_.end()) reply = HttpReply::Status(200, it->second);
    }
  } else if (index < script_.size()) {
    reply = script_[index];
  }

  // Holds the connection until the client hangs up (a read gives 0 or an error) or the
  // server stops; `wakeMs` bounds each wait so `onWake` can run in between.
  const auto holdOpen = [&](int wakeMs, const auto& onWake) {
    while (!stop_) {
      if (!ch.Readable(wakeMs)) {
        // Runs only when a wait passes with nothing to read; returning false ends the hold.
        if (!onWake()) break;
        continue;
      }
      if (ch.Recv(buf, sizeof buf) <= 0) break;
    }
  };

  switch (reply.kind) {
    case HttpReply::Kind::Send:
      ch.Send(reply.raw);
      break;
    case HttpReply::Kind::Close:
      break;
    case HttpReply::Kind::Reset: {
      ch.Send(reply.raw);
      // A zero linger time makes close() send RST: the client sees the connection lost.
      linger hard{1, 0};
      ::setsockopt(ch.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case HttpReply::Kind::Stall:
      ch.Send(reply.raw);
      holdOpen(POLL_MS, [] { return true; });
      break;
    case HttpReply::Kind::Drip: {
      if (!ch.Send(reply.raw)) break;
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.dripMs);
      holdOpen(POLL_MS, [&] {
        if (std::chrono::steady_clock::now() < due) return true;
        // Counts on from the previous due time, not from now, so late wake-ups do not add up. With
        // 50 ms and wake-ups every 20, the first byte leaves at about 60 and the next is due at
        // 100.
        due += std::chrono::milliseconds(reply.dripMs);
        return ch.Send("x");
      });
      break;
    }
  }
}

}  // namespace testsupport
