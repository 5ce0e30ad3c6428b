/*
 * Fetches one file and reports the outcome as a FetchResult, which can also word the failure for
 * the log. With a firmware key set, the file waits in a local buffer until its signature has been
 * downloaded and verified, and only then reaches the caller's target.
 */
#include "firmware/fetch.h"

#include "firmware/signature.h"

namespace firmware {

std::string FetchResult::Line(const std::string& what) const {
  switch (failure) {
    case Failure::None:
      return {};
    case Failure::Download:
      // FetchFile leaves url empty only when it was given no base URL.
      if (url.empty()) return what + " cannot be downloaded: " + cause;
      return what + " cannot be downloaded from " + url + ": " + cause;
    case Failure::SignatureMissing:
      return "Signature check failed for " + name + ": missing";
    case Failure::SignatureMismatch:
      return "Signature check failed for " + name + ": does not match";
  }
  return {};
}

FetchResult FetchFile(const std::string& baseUrl, const std::string& name, fwm::ImageBuffer& target,
                      const DownloadOptions& options) {
  FetchResult r;
  r.name = name;
  // Without a server there is nothing to ask; a bare file name would only burn the retry
  // pauses on a lookup that cannot succeed.
  if (baseUrl.empty()) {
    r.failure = FetchResult::Failure::Download;
    r.cause = "no ServerURL is set";
    return r;
  }
  r.url = NormalizeBaseUrl(baseUrl) + name;
  // Without a key the download goes straight into target, and success says nothing about a
  // signature.
  if (!options.firmwareKey) {
    const DownloadResult d = Download(r.url, target, options);
    if (!d) {
      r.failure = FetchResult::Failure::Download;
      r.cause = d.cause;
    }
    return r;
  }

  fwm::ImageBuffer file;
  if (const DownloadResult d = Download(r.url, file, options); !d) {
    r.failure = FetchResult::Failure::Download;
    r.cause = d.cause;
    return r;
  }
  fwm::ImageBuffer sig;
  // The signature download's own cause is dropped: whatever made it fail, the result is
  // SignatureMissing.
  if (!Download(r.url + SIGNATURE_SUFFIX, sig, options)) {
    r.failure = FetchResult::Failure::SignatureMissing;
    return r;
  }
  if (!options.firmwareKey->Verify(file.Bytes(), sig.Bytes())) {
    r.failure = FetchResult::Failure::SignatureMismatch;
    return r;
  }
  if (target.Size() == 0) {
    // Taken before the move, after which file's size can no longer be relied on.
    const size_t n = file.Size();
    target.Bytes() = std::move(file.Bytes());
    target.Seek(n);
  } else {
    target.Seek(0);
    target.Write(file.Bytes());
  }
  return r;
}

}  // namespace firmware
