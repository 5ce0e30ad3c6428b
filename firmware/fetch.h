#pragma once
// One file from the firmware server, and with a firmware key set, its signature: what the
// jobs and the start-up version list fetch through.
#include <string>

#include "common/image_buffer.h"
#include "firmware/download.h"

namespace firmware {

struct FetchResult {
  enum class Failure { None, Download, SignatureMissing, SignatureMismatch };
  Failure failure = Failure::None;
  std::string name;   // the file name under the base URL
  std::string url;    // the file's full URL
  std::string cause;  // Download: what went wrong (DownloadResult::cause)

  explicit operator bool() const { return failure == Failure::None; }
  bool SignatureFailed() const {
    return failure == Failure::SignatureMissing || failure == Failure::SignatureMismatch;
  }
  // The line that says why, for the log and the command line:
  //   "<what> cannot be downloaded from <url>: <cause>"
  //   "Signature check failed for <name>: missing" / "...: does not match"
  // An empty string on success.
  std::string Line(const std::string& what) const;
};

// Downloads baseUrl + name into target. With options.firmwareKey set, then downloads
// baseUrl + name + ".sig" (any failure after the usual retries: missing) and checks it
// against the file's bytes as served; target is filled only when the file passes. Without a
// key no signature is requested. An empty base URL fails without a request ("no ServerURL
// is set"). Never throws.
FetchResult FetchFile(const std::string& baseUrl, const std::string& name, fwm::ImageBuffer& target,
                      const DownloadOptions& options);

}  // namespace firmware
