#pragma once
// Two processes that rewrite one INI file at once (sixteen `actions add` from a script, the
// window and a script) would each write back what they read, and all but the last change
// would be lost. Every read-modify-write of params.ini and tessel.ini holds this lock from
// the read to the rename.
#include <chrono>
#include <filesystem>

namespace fwm {

class UpdateLock {
 public:
  // Takes an exclusive flock on "<file>.lock" (created beside file; the file itself is
  // replaced by a rename, so a lock on it would not outlive the first writer). Waits up to
  // `wait`, then throws fwm::Error naming the file. Nested locks of one file in one process
  // share the lock. A folder where the lock file cannot be created (missing, read-only) is
  // updated without it: the update fails there, or rewrites the file in place.
  explicit UpdateLock(const std::filesystem::path& file,
                      std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

 private:
  std::filesystem::path lockFile_;
};

}  // namespace fwm
