#pragma once
// What the user reads when a device node cannot be opened: the node, what is wrong and what to
// do about it. Both the boot monitor's port and the audio device's USB node use these.
#include <string>

namespace bootmon {

// The fix for a normal user is the package's udev rules (uaccess at the seat); the README's
// Permissions section covers other ids and ssh sessions.
inline std::string PermissionDeniedText(const std::string& node) {
  return node + ": permission denied; install the package's udev rules or see README, Permissions";
}

inline std::string BusyText(const std::string& node) {
  return node + ": busy, another program holds it (close it, or stop ModemManager, and try again)";
}

}  // namespace bootmon
