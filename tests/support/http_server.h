#pragma once
// A small HTTP server on 127.0.0.1 for tests, on its own thread. It serves one scripted
// reply per accepted connection, in order, and records the raw request bytes it saw.
//
//   testsupport::HttpServer server({testsupport::HttpReply::Status(200, "body")});
//   firmware::Download(server.Url("/fw/config_oem.ini"), buf);
//   EXPECT_EQ(server.Requests().at(0), "GET /fw/config_oem.ini HTTP/1.0\r\n...");
//
// Connections beyond the script get a 404. Connections are served one after another,
// which is all a download needs (it never opens two at once).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpReply {
  enum class Kind {
    Send,   // read the request, send `raw`, close
    Close,  // read the request, close without a byte of answer
    Reset,  // read the request, send `raw`, then reset the connection (RST, not FIN)
    Stall,  // read the request, send `raw` (may be empty), then hold the connection
            // open until the client gives up or the server stops
    Drip,   // read the request, send `raw`, then one byte "x" every dripMs until the
            // client gives up or the server stops
  };
  Kind kind = Kind::Send;
  std::string raw;  // bytes sent as they are: status line, headers, body
  int dripMs = 0;

  // A complete HTTP/1.0 answer with Content-Length; extraHeaders are full lines, each
  // ending in "\r\n".
  static HttpReply Status(int code, const std::string& body = "", const std::string& extraHeaders = "");
  // Status line and headers promising declaredLength bytes, then only `body`, then close.
  static HttpReply CutShort(const std::string& body, size_t declaredLength);
  static HttpReply CloseBeforeAnswer() { return {Kind::Close, ""}; }
  static HttpReply ResetAfter(const std::string& raw) { return {Kind::Reset, raw}; }
  static HttpReply StallAfter(const std::string& raw = "") { return {Kind::Stall, raw}; }
  static HttpReply DripAfter(const std::string& raw, int everyMs) { return {Kind::Drip, raw, everyMs}; }
};

// Files of a TLS server: its certificate chain and private key, both PEM.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

struct Channel;

class HttpServer {
 public:
  // port 0 picks a free port; a fixed port lets a test bring a server up where an
  // earlier attempt found nothing listening.
  explicit HttpServer(std::vector<HttpReply> script, uint16_t port = 0);
  // Serves files by path instead of a script: "GET /fw/a.bin" gets 200 with files["/fw/a.bin"],
  // any other path a 404. Requests are recorded as with a script.
  using Files = std::map<std::string, std::string>;
  static HttpServer ServingFiles(Files files) { return HttpServer(std::move(files), FilesTag{}); }
  // The same behind TLS: every connection first completes a handshake with `tls`'s
  // certificate; a client that rejects it is counted with an empty request.
  HttpServer(std::vector<HttpReply> script, const TlsFiles& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server) followed by path (which starts with "/").
  std::string Url(const std::string& path) const;
  // The raw bytes of each request, one entry per accepted connection, in order.
  std::vector<std::string> Requests() const;
  // The path of each request ("/fw/config_oem.ini"), in order; "" where none was read.
  std::vector<std::string> Paths() const;
  int Connections() const;
  // Waits until at least n connections were taken (a client may finish before the server
  // has accepted what it sent); false when that did not happen within `limit`.
  bool WaitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A port on 127.0.0.1 that nothing listens on at the moment of the call.
  static uint16_t FreePort();

 private:
  struct FilesTag {};
  HttpServer(Files files, FilesTag);
  void Listen(uint16_t port);
  void Run();
  void Serve(Channel& ch, size_t index);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::vector<HttpReply> script_;
  std::map<std::string, std::string> files_;  // by path; used when not empty
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
  void* tls_ = nullptr;  // SSL_CTX*, null for plain HTTP
};

}  // namespace testsupport
