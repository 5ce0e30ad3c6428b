#include "firmware/download.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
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

// The state of one attempt, seen by the callbacks.
struct Attempt {
  std::vector<uint8_t> body;
  size_t maxBody = 0;
  bool tooLarge = false;
  // Idle watch: every received byte (headers or body) restarts the clock.
  size_t received = 0;
  size_t receivedAtLastLook = 0;
  std::chrono::steady_clock::time_point lastData;
  std::chrono::milliseconds readTimeout{0};
  // The wait for the connection itself is left to the operating system.
  bool connected = false;
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * nmemb;
  a->received += n;
  if (a->body.size() + n > a->maxBody) {
    a->tooLarge = true;
    return 0;  // makes curl abort with CURLE_WRITE_ERROR
  }
  try {
    a->body.insert(a->body.end(), ptr, ptr + n);
  } catch (...) {
    return 0;  // no exception may cross curl's C frames
  }
  return n;
}

size_t OnHeader(char*, size_t size, size_t nmemb, void* user) {
  static_cast<Attempt*>(user)->received += size * nmemb;
  return size * nmemb;
}

// LOW_SPEED_TIME averages over a window of seconds; the limit here is on each single
// wait for data, so idle time is measured between received bytes.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!a->connected || a->received != a->receivedAtLastLook) {
    a->receivedAtLastLook = a->received;
    a->lastData = now;
    return 0;
  }
  if (now - a->lastData >= a->readTimeout) {
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// Runs once the connection stands, just before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
  auto* a = static_cast<Attempt*>(user);
  a->connected = true;
  a->lastData = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

enum class Outcome { Complete, Retry, Fail };

struct UrlParts {
  bool ok = false;
  std::string host;
  std::string port;  // empty when the URL names none
};

UrlParts ParseHttpUrl(const std::string& URL) {
  UrlParts parts;
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, URL.c_str(), 0) != CURLUE_OK) return parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    parts.ok = std::string(scheme) == "http";
    parts.host = host;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) parts.port = port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return parts;
}

}  // namespace

std::vector<std::string> RequestHeaders(const std::string& URL) {
  const UrlParts parts = ParseHttpUrl(URL);
  if (!parts.ok) return {};
  std::string host = "Host: " + parts.host;
  if (!parts.port.empty() && parts.port != "80") host += ":" + parts.port;
  return {host, "Keep-Alive: 300", "Connection: keep-alive", "User-Agent: Mozilla/4.0 (compatible; Synapse)"};
}

bool DownloadHTTP(const std::string& URL, fwm::ImageBuffer& TargetFile, const DownloadOptions& options) {
  try {
    GlobalInitOnce();
    std::vector<std::string> headers = RequestHeaders(URL);
    // Only plain http URLs are fetched; anything else cannot succeed on a retry either.
    if (headers.empty()) return false;
    // An empty "Accept:" removes the header curl would add by itself.
    headers.push_back("Accept:");

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return false;
    std::unique_ptr<curl_slist, CurlDeleter> list;
    for (const std::string& line : headers) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return false;
      (void)list.release();
      list.reset(next);
    }

    Attempt attempt;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &attempt);

    auto runAttempt = [&]() -> Outcome {
      attempt.body.clear();
      attempt.maxBody = options.maxBodyBytes;
      attempt.tooLarge = false;
      attempt.received = attempt.receivedAtLastLook = 0;
      attempt.lastData = std::chrono::steady_clock::now();
      attempt.readTimeout = std::chrono::seconds(options.readTimeoutSeconds);
      attempt.connected = false;
      const CURLcode rc = curl_easy_perform(c);
      if (rc == CURLE_OK) return Outcome::Complete;
      // A body over the limit will be over it again: fetching it once more is pointless.
      if (attempt.tooLarge) return Outcome::Fail;
      switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_OUT_OF_MEMORY:
          return Outcome::Fail;
        default:
          // No connection, time-out, or the connection lost before the whole response
          // (a body shorter than its Content-Length included) was read.
          return Outcome::Retry;
      }
    };

    int RetryAttempt = 1;
    Outcome outcome = runAttempt();
    while (outcome == Outcome::Retry && RetryAttempt < MAXRETRIES) {
      const int ms = RetryAttempt * 500;
      if (options.sleepMs)
        options.sleepMs(ms);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      outcome = runAttempt();
      ++RetryAttempt;
    }
    if (outcome != Outcome::Complete) return false;

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = 500;  // no status line
    if (status < 100 || status > 299) return false;

    TargetFile.Seek(0);
    TargetFile.Write(attempt.body);
    return true;
  } catch (...) {
    return false;
  }
}

std::string NormalizeBaseUrl(std::string base) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

}  // namespace firmware
