#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

void SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing left to do for this reply
    off += size_t(n);
  }
}

}  // namespace

HttpReply HttpReply::Status(int code, const std::string& body, const std::string& extraHeaders) {
  std::string raw = "HTTP/1.0 " + std::to_string(code) + " " + Reason(code) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return {Kind::Send, raw};
}

HttpReply HttpReply::CutShort(const std::string& body, size_t declaredLength) {
  return {Kind::Send,
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(declaredLength) + "\r\n\r\n" + body};
}

HttpServer::HttpServer(std::vector<HttpReply> script, uint16_t port) : script_(std::move(script)) {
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
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpServer::Connections() const {
  std::lock_guard lock(mutex_);
  return int(requests_.size());
}

uint16_t HttpServer::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void HttpServer::Run() {
  size_t next = 0;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    const HttpReply reply = next < script_.size() ? script_[next] : HttpReply::Status(404, "not found");
    ++next;
    Serve(fd, reply);
    ::close(fd);
  }
}

void HttpServer::Serve(int fd, const HttpReply& reply) {
  // A GET has no body: the request ends with the empty line.
  std::string request;
  size_t slot;
  {
    std::lock_guard lock(mutex_);
    slot = requests_.size();
    requests_.emplace_back();
  }
  char buf[4096];
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
    std::lock_guard lock(mutex_);
    requests_[slot] = request;
  }

  switch (reply.kind) {
    case HttpReply::Kind::Send:
      SendAll(fd, reply.raw);
      break;
    case HttpReply::Kind::Close:
      break;
    case HttpReply::Kind::Reset: {
      SendAll(fd, reply.raw);
      // A zero linger time makes close() send RST: the client sees the connection lost.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case HttpReply::Kind::Stall:
      SendAll(fd, reply.raw);
      // Hold until the client hangs up (recv gives 0 or an error) or the server stops.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
      break;
  }
}

}  // namespace testsupport
