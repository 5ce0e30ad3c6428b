#pragma once
// Files the tool reads whole or appends to (the settings, params.ini, tessel.ini, the log)
// must be regular files: a FIFO would hold the open or the read until another process
// comes, a device may never end. The check looks at the name only, so it never blocks.
#include <filesystem>

namespace fwm {

// Throws fwm::Error("Cannot use F: it is a FIFO, not a regular file", and the same for a
// folder, a device or a socket) when file exists and is not a regular file after following
// links. A missing file passes: the callers create it or read it as empty.
void ExpectRegularFile(const std::filesystem::path& file);

}  // namespace fwm
