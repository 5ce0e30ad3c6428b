#pragma once
// A real pseudo-terminal for the port and pump tests: the code under test opens the slave
// by its path, the test plays the board on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>
#include <string>

namespace bootmon_test {

// Generous guard for waits on the event loop, long enough for a machine whose cores are all
// busy; tests never assert on time, so a passing test never waits for it.
inline constexpr int WAIT_MS = 30000;

class Pty {
 public:
  Pty() {
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return path_; }
  int SlaveFd() const { return slave_; }

  // The board hangs up: the slave side sees a hang-up from now on.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += size_t(n);
      else if (!WaitFd(master_, POLLOUT))
        break;
    }
  }

  // Reads exactly n bytes, or what came before the guard ran out.
  std::string Read(size_t n) {
    std::string out;
    QDeadlineTimer deadline(WAIT_MS);
    while (out.size() < n && !deadline.hasExpired()) {
      char buf[4096];
      ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0)
        out.append(buf, size_t(got));
      else
        WaitFd(master_, POLLIN, 50);
    }
    return out;
  }

  // Whatever is waiting now; for checks that nothing more came after what Read took. (A poll
  // or read on the master takes in what the kernel still holds for it, so bytes written
  // before the call are never missed; the short poll only ends the loop.)
  std::string ReadPending() {
    std::string out;
    while (WaitFd(master_, POLLIN, 20)) {
      char buf[4096];
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }

  static bool WaitFd(int fd, short events, int ms = WAIT_MS) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & events);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Runs the event loop until done() holds; false when the guard ran out first.
inline bool RunUntil(const std::function<bool()>& done, int ms = WAIT_MS) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Delivers what the event loop already has (posted events, ready descriptors, due timers)
// without waiting for anything new: a few passes, since one delivery may queue the next.
// For checks that something did not happen once its cause is gone (a stopped timer, a closed
// port), where waiting a while would only prove that nothing happened in that while.
inline void RunQueuedEvents() {
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

}  // namespace bootmon_test
