#pragma once
// HTTP(S) download from the firmware server: HTTP/1.0 GET, retried on transport failure.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/image_buffer.h"

namespace firmware {

class FirmwareKey;

inline constexpr int DOWNLOAD_ATTEMPTS = 3;  // attempts in all, the first included

// How long one attempt may take. A server that stops answering, drips a byte now and then,
// or keeps a body coming forever must not hold the window (which blocks during downloads)
// or a production script for hours, so every attempt ends on the first of three limits:
//  - idle: no byte at all for readTimeoutSeconds (the old client's 90 s read limit);
//  - slow: fewer than lowSpeedBytesPerSecond on average over lowSpeedSeconds; a real image
//    of a few hundred KiB arrives in seconds, a peer under 100 bytes/s is broken or hostile;
//  - whole attempt: attemptSeconds from the start, connection included, whatever the pace
//    (a 64 MiB body at just over the slow limit would otherwise take a week).
// Each limit ends the attempt as a time-out, which the retry loop treats like the old
// client's read time-out. Tests shorten the limits here instead of waiting 30 s.
struct DownloadLimits {
  long readTimeoutSeconds = 90;
  long lowSpeedBytesPerSecond = 100;
  long lowSpeedSeconds = 30;
  long attemptSeconds = 5L * 60;
};

struct DownloadOptions {
  // Blocking pause between attempts (500 ms, then 1000 ms); tests hand in a recorder.
  std::function<void(int ms)> sleepMs;  // empty: really sleep
  DownloadLimits limits;
  size_t maxBodyBytes = size_t(64) << 20;
  // https:// only: a certificate authority file (PEM) used instead of the system's store.
  std::string caFile;
  // Set: every file fetched through FetchFile must come with a valid "<URL>.sig".
  std::shared_ptr<const FirmwareKey> firmwareKey;
};

// How a download ended. `cause` is empty on success, else a short text naming what went
// wrong: "HTTP 404", "connection refused", "timed out (...)", "body cut short",
// "certificate not accepted (...)", ...
struct DownloadResult {
  bool ok = false;
  std::string cause;
  explicit operator bool() const { return ok; }
};

// Succeeds when a response with status 100..299 arrived whole; its body is then copied into
// target from position 0 (the position is left at the end of the body). Otherwise
// target is untouched and the result names the last attempt's failure. Never throws.
// Failures that cannot get better on a retry (an HTTP status, a body over the size limit,
// a certificate the peer cannot prove, a URL that is not http or https) end at once.
DownloadResult Download(const std::string& url, fwm::ImageBuffer& target,
                        const DownloadOptions& options = {});

// The header lines of each attempt, in the order they are sent ("Host" carries the port
// only when it is not the scheme's default). Empty when url is not an http or https URL.
std::vector<std::string> RequestHeaders(const std::string& url);

// The base URL with a final "/" added when it lacks one.
std::string NormalizeBaseUrl(std::string base);

}  // namespace firmware
