#include "firmware/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace firmware {

namespace {

// curl_global_init is not thread-safe itself; a function-local static runs it once.
void GlobalInitOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// The body as it arrives, in pieces. A body of known length (Content-Length within the
// limit) goes into one piece of exactly that size; otherwise pieces of BODY_PIECE bytes are
// added as needed. A growing single buffer would hold the old and the new copy at each
// doubling (about one and a half times the limit for an endless body); pieces never copy,
// so an endless body costs the limit and no more.
class Body {
 public:
  static constexpr size_t BODY_PIECE = size_t(1) << 20;

  void Clear() {
    pieces_.clear();
    pieces_.shrink_to_fit();
    size_ = 0;
  }
  size_t Size() const { return size_; }

  // expected: the announced length, or 0 when none.
  void Append(const char* ptr, size_t n, size_t expected) {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        pieces_.emplace_back();
        const bool whole = pieces_.size() == 1 && expected > 0;
        pieces_.back().reserve(whole ? expected : BODY_PIECE);
      }
      std::vector<uint8_t>& last = pieces_.back();
      const size_t take = std::min(n, last.capacity() - last.size());
      last.insert(last.end(), ptr, ptr + take);
      ptr += take;
      n -= take;
      size_ += take;
    }
  }

  // The whole body in one buffer; each piece is released as soon as it is copied.
  std::vector<uint8_t> Take() {
    if (pieces_.size() == 1) {
      std::vector<uint8_t> one = std::move(pieces_.front());
      Clear();
      return one;
    }
    std::vector<uint8_t> all;
    all.reserve(size_);
    for (std::vector<uint8_t>& piece : pieces_) {
      all.insert(all.end(), piece.begin(), piece.end());
      std::vector<uint8_t>().swap(piece);
    }
    Clear();
    return all;
  }

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  size_t size_ = 0;
};

// The state of one attempt, seen by the callbacks.
struct Attempt {
  CURL* handle = nullptr;
  Body body;
  size_t maxBody = 0;
  bool tooLarge = false;
  // Idle watch: every received byte (headers or body) restarts the clock.
  size_t received = 0;
  size_t receivedAtLastLook = 0;
  Clock::time_point lastData;
  std::chrono::milliseconds readTimeout{0};
  bool idleExpired = false;
  // The wait for the connection itself is left to the operating system.
  bool connected = false;
  char error[CURL_ERROR_SIZE] = {};

  void Reset(const DownloadOptions& options) {
    body.Clear();
    maxBody = options.maxBodyBytes;
    tooLarge = idleExpired = connected = false;
    received = receivedAtLastLook = 0;
    lastData = Clock::now();
    readTimeout = std::chrono::seconds(options.limits.readTimeoutSeconds);
    error[0] = '\0';
  }

  // The announced body length when there is one within the limit, else 0.
  size_t ExpectedLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return 0;
    return length > 0 && size_t(length) <= maxBody ? size_t(length) : 0;
  }
};

bool Append(Attempt& a, const char* ptr, size_t n) {
  if (a.body.Size() + n > a.maxBody) {
    a.tooLarge = true;
    return false;
  }
  a.body.Append(ptr, n, a.ExpectedLength());
  return true;
}

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * nmemb;
  a->received += n;
  try {
    if (!Append(*a, ptr, n)) return 0;  // makes curl abort with CURLE_WRITE_ERROR
  } catch (...) {
    return 0;  // no exception may cross curl's C frames
  }
  return n;
}

size_t OnHeader(char*, size_t size, size_t nmemb, void* user) {
  static_cast<Attempt*>(user)->received += size * nmemb;
  return size * nmemb;
}

// LOW_SPEED_TIME averages over a window of seconds; the idle limit is on each single wait
// for data, so idle time is measured between received bytes.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  const auto now = Clock::now();
  if (!a->connected || a->received != a->receivedAtLastLook) {
    a->receivedAtLastLook = a->received;
    a->lastData = now;
    return 0;
  }
  if (now - a->lastData >= a->readTimeout) {
    a->idleExpired = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// Runs once the connection stands (and TLS is up), just before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
  auto* a = static_cast<Attempt*>(user);
  a->connected = true;
  a->lastData = Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct UrlParts {
  bool ok = false;
  std::string scheme;
  std::string host;
  std::string port;  // empty when the URL names none
};

UrlParts ParseUrl(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    parts.scheme = scheme;
    parts.ok = parts.scheme == "http" || parts.scheme == "https";
    parts.host = host;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) parts.port = port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return parts;
}

// What one attempt came to. Retry: the transport failed in a way a later attempt may not.
enum class Verdict { Complete, Retry, Fail };

struct AttemptEnd {
  Verdict verdict = Verdict::Fail;
  std::string cause;  // empty for Complete
};

// Sets up a handle for every attempt of one call: the request the old client sent, the
// limits, TLS verification, and the callbacks that fill `attempt`.
bool SetUpHandle(CURL* c, const std::string& url, curl_slist* headers, Attempt& attempt,
                 const DownloadOptions& options) {
  const DownloadLimits& limits = options.limits;
  bool ok = true;
  const auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(c, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
  set(CURLOPT_HTTPHEADER, headers);
  // The server must serve every file directly under its base URL.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  // Peer and host verification are never turned off: a server that cannot prove who it
  // is gets no say in what is flashed.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  set(CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  set(CURLOPT_TIMEOUT_MS, limits.attemptSeconds * 1000L);
  set(CURLOPT_ERRORBUFFER, attempt.error);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &attempt);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &attempt);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &attempt);
  set(CURLOPT_PREREQFUNCTION, OnConnected);
  set(CURLOPT_PREREQDATA, &attempt);
  return ok;
}

std::string WithDetail(const std::string& what, const char* detail) {
  return detail && *detail ? what + " (" + detail + ")" : what;
}

// The cause of a failed attempt in words, and whether another attempt may do better.
AttemptEnd Judge(CURL* c, CURLcode rc, const Attempt& a, const DownloadOptions& options) {
  const DownloadLimits& limits = options.limits;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body over the limit will be over it again: fetching it once more is pointless.
  if (a.tooLarge) return {Verdict::Fail, "body over the limit of " + std::to_string(a.maxBody) + " bytes"};
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Verdict::Fail, "not an http or https URL"};
    case CURLE_OUT_OF_MEMORY:
      return {Verdict::Fail, "out of memory"};
    // A certificate that does not verify now will not verify in a second either.
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string detail = a.error;
      const std::string prefix = "SSL certificate problem: ";
      if (detail.rfind(prefix, 0) == 0) detail.erase(0, prefix.size());
      return {Verdict::Fail, WithDetail("certificate not accepted", detail.c_str())};
    }
    case CURLE_SSL_CACERT_BADFILE:
      return {Verdict::Fail, "certificate authority file " +
                                 (options.caFile.empty() ? std::string("of the system") : options.caFile) +
                                 " cannot be read"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Verdict::Retry, "host not found"};
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      if (err == ECONNREFUSED) return {Verdict::Retry, "connection refused"};
      return {Verdict::Retry, WithDetail("cannot connect", err ? std::strerror(int(err)) : nullptr)};
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (a.idleExpired)
        return {Verdict::Retry,
                "timed out (no data for " + std::to_string(limits.readTimeoutSeconds) + " s)"};
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // curl reports both of its limits with this code; only its message tells them apart.
      if (std::string_view(a.error).starts_with("Operation too slow"))
        return {Verdict::Retry, "timed out (under " + std::to_string(limits.lowSpeedBytesPerSecond) +
                                    " bytes/s for " + std::to_string(limits.lowSpeedSeconds) + " s)"};
      return {Verdict::Retry,
              "timed out (the attempt took over " + std::to_string(limits.attemptSeconds) + " s)"};
    case CURLE_GOT_NOTHING:
      return {Verdict::Retry, "connection closed before an answer"};
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      // The connection was lost; with a status line in, it was the body that was cut.
      if (status != 0) return {Verdict::Retry, "body cut short"};
      return {Verdict::Retry, WithDetail("connection lost before an answer", a.error)};
    default:
      break;
  }
  return {Verdict::Retry, WithDetail("transfer failed", a.error[0] ? a.error : curl_easy_strerror(rc))};
}

AttemptEnd RunAttempt(CURL* c, Attempt& attempt, const DownloadOptions& options) {
  attempt.Reset(options);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {Verdict::Complete, {}};
  return Judge(c, rc, attempt, options);
}

void Pause(const DownloadOptions& options, int ms) {
  if (options.sleepMs)
    options.sleepMs(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DownloadResult Fail(std::string cause) {
  return {false, std::move(cause)};
}

}  // namespace

std::vector<std::string> RequestHeaders(const std::string& url) {
  const UrlParts parts = ParseUrl(url);
  if (!parts.ok) return {};
  const std::string defaultPort = parts.scheme == "https" ? "443" : "80";
  std::string host = "Host: " + parts.host;
  if (!parts.port.empty() && parts.port != defaultPort) host += ":" + parts.port;
  return {host, "Keep-Alive: 300", "Connection: keep-alive", "User-Agent: Mozilla/4.0 (compatible; Synapse)"};
}

DownloadResult Download(const std::string& url, fwm::ImageBuffer& target, const DownloadOptions& options) {
  try {
    GlobalInitOnce();
    std::vector<std::string> headers = RequestHeaders(url);
    // Only http and https URLs are fetched; anything else cannot succeed on a retry either.
    if (headers.empty()) return Fail("not an http or https URL");
    // An empty "Accept:" removes the header curl would add by itself.
    headers.push_back("Accept:");

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return Fail("the HTTP client cannot start");
    std::unique_ptr<curl_slist, CurlDeleter> list;
    for (const std::string& line : headers) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return Fail("out of memory");
      (void)list.release();
      list.reset(next);
    }
    Attempt attempt;
    attempt.handle = h.get();
    if (!SetUpHandle(h.get(), url, list.get(), attempt, options))
      return Fail("the HTTP client refused a setting");

    int tries = 1;
    AttemptEnd end = RunAttempt(h.get(), attempt, options);
    while (end.verdict == Verdict::Retry && tries < DOWNLOAD_ATTEMPTS) {
      Pause(options, tries * 500);
      end = RunAttempt(h.get(), attempt, options);
      ++tries;
    }
    if (end.verdict != Verdict::Complete) return Fail(end.cause);

    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = 500;  // no status line
    if (status < 100 || status > 299) return Fail("HTTP " + std::to_string(status));

    // Every caller hands in an empty buffer: the body moves in without a second copy.
    std::vector<uint8_t> body = attempt.body.Take();
    if (target.Size() == 0) {
      const size_t n = body.size();
      target.Bytes() = std::move(body);
      target.Seek(n);
    } else {
      target.Seek(0);
      target.Write(body);
    }
    return {true, {}};
  } catch (...) {
    return Fail("unexpected error");
  }
}

std::string NormalizeBaseUrl(std::string base) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

}  // namespace firmware
