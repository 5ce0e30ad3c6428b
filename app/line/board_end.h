#pragma once
// How one board's flash ended: the one record of it that every face reads (the log, the
// flash subcommands' table, the station's board lines, the JSON result event, the history row
// and the window).
#include <cstdint>
#include <optional>
#include <string>

#include "bootmon/outcome.h"

namespace app {

// The reason of a board whose flash a signal or the operator stopped: the board is left in
// boot mode, so it can be flashed again.
inline constexpr const char* INTERRUPTED_REASON =
    "Interrupted: the board is still in boot mode; flash it again";

struct BoardEnd {
  std::string slot;   // the line's slot (its --slot path, else the port); empty off the line
  std::string port;   // empty: no board was found
  std::string uid;    // the board's identifier; empty when none was read
  bool done = false;  // "Done" was logged
  bootmon::FailCause cause = bootmon::FailCause::None;  // why it failed; None when done
  std::string reason;                                   // the failure line; empty when done
  bool notPrepared = false;            // the firmware could not be prepared: no board was tried
  double seconds = 0;                  // from the job's start to this board's outcome
  int64_t bytes = 0;                   // End: the image's size (0: none was queued)
  std::optional<std::string> record;   // the history record's id; nothing when none was written
  std::optional<std::string> warning;  // "History not recorded: ..." when the record failed
};

}  // namespace app
