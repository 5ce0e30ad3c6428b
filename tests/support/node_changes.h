#pragma once
// What udev, the node's owner or an operator does to a port's device node while its board
// stays: owner, mode and times change, and with them the node's change time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct NodeChange {
  std::string name;
  std::function<int(const std::string& node)> change;  // 0 when done, as the system calls
};

// A process may give its own node to its own user and group: that moves the change time too.
inline std::vector<NodeChange> NodeChanges() {
  return {
      {"Mode", [](const std::string& node) { return ::chmod(node.c_str(), 0600); }},
      {"Owner", [](const std::string& node) { return ::chown(node.c_str(), ::getuid(), ::getgid()); }},
      {"Times", [](const std::string& node) { return ::utimensat(AT_FDCWD, node.c_str(), nullptr, 0); }},
  };
}

// Changes the node until its change time has moved (it is kept to the kernel's tick, so one
// change right after the node was made may leave it where it was).
inline void ChangeUntilTheChangeTimeMoves(const std::string& node, const NodeChange& how) {
  const auto changeTime = [&node] {
    struct stat st {};
    EXPECT_EQ(::stat(node.c_str(), &st), 0) << node;
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto before = changeTime();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_EQ(how.change(node), 0) << how.name << " " << node;
    if (changeTime() != before) return;
  } while (std::chrono::steady_clock::now() < guard);
  ADD_FAILURE() << how.name << ": the change time of " << node << " never moved";
}

}  // namespace testsupport
