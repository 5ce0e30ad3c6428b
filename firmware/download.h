#pragma once
// HTTP download from the firmware server: plain HTTP/1.0 GET, retried on transport failure.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/image_buffer.h"

namespace firmware {

inline constexpr int MAXRETRIES = 3;  // attempts in all, the first included

struct DownloadOptions {
  // Blocking pause between attempts (500 ms, then 1000 ms); tests hand in a recorder.
  std::function<void(int ms)> sleepMs;  // empty: really sleep
  long readTimeoutSeconds = 90;         // limit on each wait for data
  size_t maxBodyBytes = size_t(64) << 20;
};

// True when a response with status 100..299 arrived whole; its body is then copied into
// TargetFile from position 0 (the position is left at the end of the body). False
// otherwise, TargetFile untouched. Never throws.
bool DownloadHTTP(const std::string& URL, fwm::ImageBuffer& TargetFile, const DownloadOptions& options = {});

// The header lines of each attempt, in the order they are sent ("Host" carries the port
// only when it is not 80). Empty when URL is not a plain http URL.
std::vector<std::string> RequestHeaders(const std::string& URL);

// The base URL with a final "/" added when it lacks one.
std::string NormalizeBaseUrl(std::string base);

}  // namespace firmware
