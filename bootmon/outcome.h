#pragma once
// Why a flash job failed, from one fixed set: the jobs decide the early causes (no board,
// download, signature, image check, other), the programmer those of the queue it sends
// (write, not ready, flash error, verify). The text spelling is what the command line's
// JSON and the history carry.
#include <string_view>

namespace bootmon {

enum class FailCause {
  None,         // not failed (done, or still running)
  NoBoard,      // no board in boot mode was found
  Download,     // an image or the map could not be downloaded
  Signature,    // a signature was missing or did not match
  ImageCheck,   // the deciphered image is not a program
  Write,        // a write failed or the port went away
  NotReady,     // the flash controller stayed busy, or did not answer a status read
  FlashError,   // the flash controller reported an error (FCMDE, FLOCKE)
  Verify,       // the read-back differed, or the boot bit is not set
  Interrupted,  // stopped from outside
  Other,        // anything else (a port that cannot be opened, a field the flash cannot take, ...)
};

// "no-board", "download", ...; empty for None.
constexpr std::string_view CauseText(FailCause cause) {
  switch (cause) {
    case FailCause::None:
      return "";
    case FailCause::NoBoard:
      return "no-board";
    case FailCause::Download:
      return "download";
    case FailCause::Signature:
      return "signature";
    case FailCause::ImageCheck:
      return "image-check";
    case FailCause::Write:
      return "write";
    case FailCause::NotReady:
      return "not-ready";
    case FailCause::FlashError:
      return "flash-error";
    case FailCause::Verify:
      return "verify";
    case FailCause::Interrupted:
      return "interrupted";
    case FailCause::Other:
      return "other";
  }
  return "other";
}

}  // namespace bootmon
