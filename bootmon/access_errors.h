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

// sysfs lists the board's tty but /dev has no node for it: nothing made the node.
inline std::string MissingNodeText(const std::string& node) {
  return node +
         ": no such node, although the board may be listed (udev is not running, or this is a "
         "container without the host's /dev passed through)";
}

// A serial port's lock file (LCK..<name>) names a process that is still running.
inline std::string LockHeldText(const std::string& node, const std::string& lockFile, long pid,
                                const std::string& program) {
  return node + ": busy, process " + std::to_string(pid) + (program.empty() ? "" : " (" + program + ")") +
         " holds the lock file " + lockFile + " (close it, or stop ModemManager, and try again)";
}

// A lock file left by a process that is gone (killed, or a run as root), which this user may not
// remove.
inline std::string StaleLockText(const std::string& node, const std::string& lockFile, long pid) {
  return node + ": the lock file " + lockFile + " is stale (its process " + std::to_string(pid) +
         " is gone) and cannot be removed by this user; remove it (sudo rm " + lockFile + ") and try again";
}

}  // namespace bootmon
