// The lock beside a store: nested holders in one process, a bounded wait for another holder.
#include "common/update_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/regular_file.h"
#include "support/temp_dir.h"

namespace {

TEST(UpdateLock, NestedHoldersInOneProcessShareTheLock) {
  TempDir dir;
  const auto store = dir.path / "tessel.ini";
  {
    const fwm::UpdateLock outer(store);
    // flock treats two opens of one file as rivals even within a process, so the inner lock has to
    // notice that this process already holds it.
    const fwm::UpdateLock inner(store);  // must not wait for the outer one
  }
  // The lock file outlives its holders, and taking the lock does not create the store itself.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "tessel.ini.lock"));
  EXPECT_FALSE(std::filesystem::exists(store));
}

TEST(UpdateLock, AnotherHolderMakesTheWaitEndWithTheFileNamed) {
  TempDir dir;
  const auto store = dir.path / "params.ini";
  // Another open file description stands for another process.
  const int other = ::open((dir.path / "params.ini.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  try {
    // The short limit makes the constructor give up and throw after about 50 ms instead of waiting
    // for a holder that lets go only further down.
    const fwm::UpdateLock lock(store, std::chrono::milliseconds(50));
    ADD_FAILURE() << "the lock was taken twice";
  } catch (const fwm::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot update " + store.string()), std::string::npos) << e.what();
  }
  ::close(other);
  // Closing the only descriptor dropped the flock. The lock file still exists, so its mere
  // presence must not count as held.
  const fwm::UpdateLock lock(store, std::chrono::milliseconds(50));  // free again
}

TEST(RegularFile, AFifoAFolderAndADeviceAreRefusedAMissingFilePasses) {
  TempDir dir;
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::filesystem::path path;
    const char* kind;
  } refused[] = {{fifo, "a FIFO"}, {dir.path, "a folder"}, {"/dev/null", "a device"}};
  for (const auto& c : refused) {
    try {
      // The check has to work without a plain open of the path: opening a FIFO for reading waits
      // for a writer, and this test has none.
      fwm::ExpectRegularFile(c.path);
      ADD_FAILURE() << c.path;
    } catch (const fwm::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot use " + c.path.string() + ": it is " + c.kind + ", not a regular file");
    }
  }
  // A path with nothing there passes, which leaves a caller free to create the file.
  EXPECT_NO_THROW(fwm::ExpectRegularFile(dir.path / "missing"));
  WriteText(dir.path / "plain", "x");
  EXPECT_NO_THROW(fwm::ExpectRegularFile(dir.path / "plain"));
}

}  // namespace
