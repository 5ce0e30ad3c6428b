#include "common/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace fwm {

namespace {

struct Held {
  int fd = -1;  // -1: held without a lock file (read-only folder)
  int count = 0;
};

std::mutex& HeldMutex() {
  static std::mutex m;
  return m;
}

// flock belongs to the open file description: a second open of the lock file in this
// process would wait for the first forever, so nested holders count instead.
std::map<std::string, Held>& HeldLocks() {
  static std::map<std::string, Held> held;
  return held;
}

int OpenLockFile(const std::filesystem::path& lockFile, const std::filesystem::path& file) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // A folder that is missing or cannot be written: the update itself fails there with its
  // own message, or rewrites the file in place, which no lock file could guard anyway.
  if (fd >= 0 || errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR) return fd;
  throw Error("Cannot lock " + file.string() + " for the update: " + lockFile.string() + ": " +
              std::strerror(errno));
}

}  // namespace

UpdateLock::UpdateLock(const std::filesystem::path& file, std::chrono::milliseconds wait)
    : lockFile_(std::filesystem::path(file).concat(".lock")) {
  std::lock_guard<std::mutex> guard(HeldMutex());
  Held& held = HeldLocks()[lockFile_.string()];
  if (held.count > 0) {
    ++held.count;
    return;
  }
  const int fd = OpenLockFile(lockFile_, file);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A short poll instead of a blocking flock keeps the wait bounded without a signal.
  while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      const int err = errno;
      ::close(fd);
      HeldLocks().erase(lockFile_.string());
      throw Error("Cannot update " + file.string() + ": another process holds " + lockFile_.string() +
                  (err == EWOULDBLOCK ? " (waited " + std::to_string(wait.count() / 1000) + " s)"
                                      : std::string(": ") + std::strerror(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held.fd = fd;
  held.count = 1;
}

UpdateLock::~UpdateLock() {
  std::lock_guard<std::mutex> guard(HeldMutex());
  auto it = HeldLocks().find(lockFile_.string());
  if (it == HeldLocks().end() || --it->second.count > 0) return;
  // Closing drops the flock; the lock file stays, so every writer locks the same inode.
  if (it->second.fd >= 0) ::close(it->second.fd);
  HeldLocks().erase(it);
}

}  // namespace fwm
