#pragma once
// Running a piece of a test in a child process, for what a test must not do to its own
// process: drop root to see permissions bite, mount a small filesystem in a private mount
// namespace, be killed.
//
//   const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
//     testsupport::SkipUnless(testsupport::DropRoot());
//     c.Expect(SomethingHolds(), "what was expected");
//   });
//   FWM_EXPECT_CHILD_PASSED(r);
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The failures a child collects; gtest's own macros would only report inside the child.
class Checks {
 public:
  bool Expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
    return ok;
  }
  const std::string& Failures() const { return failures_; }

 private:
  std::string failures_;
};

// Thrown inside the child to skip the test (the reason reaches the parent).
struct ChildSkip {
  std::string reason;
};

inline void SkipUnless(const std::string& problem) {
  if (!problem.empty()) throw ChildSkip{problem};
}

struct ChildResult {
  bool skipped = false;
  bool passed = false;
  std::string message;  // the skip reason or the failures
};

inline ChildResult RunInChild(const std::function<void(Checks&)>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {false, false, "pipe: " + std::string(std::strerror(errno))};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, false, "fork: " + std::string(std::strerror(errno))};
  if (pid == 0) {
    ::close(pipeFds[0]);
    int code = 0;
    std::string message;
    try {
      Checks checks;
      body(checks);
      message = checks.Failures();
      code = message.empty() ? 0 : 1;
    } catch (const ChildSkip& s) {
      message = s.reason;
      code = 77;
    } catch (const std::exception& e) {
      message = std::string("exception: ") + e.what();
      code = 1;
    }
    for (size_t done = 0; done < message.size();) {
      const ssize_t n = ::write(pipeFds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::_exit(code);  // no atexit handlers, no gtest tear-down: they belong to the parent
  }
  ::close(pipeFds[1]);
  std::string message;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    message.append(buf, size_t(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {false, false, "child died of signal " + std::to_string(WTERMSIG(status))};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return {code == 77, code == 0, message};
}

#define FWM_EXPECT_CHILD_PASSED(result)              \
  do {                                               \
    const ::testsupport::ChildResult& r_ = (result); \
    if (r_.skipped) GTEST_SKIP() << r_.message;      \
    EXPECT_TRUE(r_.passed) << r_.message;            \
  } while (0)

// In the child: gives up root for the unprivileged "nobody" account, so that permissions apply.
// Returns why it could not, or "" (also when not root to begin with).
inline std::string DropRoot() {
  if (::geteuid() != 0) return {};
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
    return "cannot drop root: " + std::string(std::strerror(errno));
  return {};
}

// In the child: a private mount namespace (as root, or through a user namespace otherwise)
// with a tmpfs of `kib` KiB on `dir`. Returns why it could not, or "".
inline std::string MountSmallTmpfs(const std::filesystem::path& dir, int kib) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return "no mount namespace: " + std::string(std::strerror(errno));
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return bool(out.flush());
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private: " + std::string(std::strerror(errno));
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0777";
  if (::mount("fwm-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "cannot mount a tmpfs: " + std::string(std::strerror(errno));
  return {};
}

// Fills the filesystem of `dir` with one file until no byte more fits.
inline void FillUp(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

}  // namespace testsupport
