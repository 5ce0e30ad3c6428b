#pragma once
// The tool's side of the simulated module's terminal, for tests: opens the slave by the name
// DetectDevice reports, raw, and writes and reads it without Qt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/sim_settings.h"

namespace bootmon_test {

// A simulated module whose flash is never busy: for tests about something else that send
// commands back to back, faster than the real flash would take them.
inline sim::SimSettings NoBusyTime() {
  sim::SimSettings settings;
  settings.busyMs = 0;
  return settings;
}

// Guard for waits on the simulated module's thread; tests never assert on time.
inline constexpr int SIM_WAIT_MS = 30000;

class SimTerminal {
 public:
  explicit SimTerminal(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~SimTerminal() { Close(); }
  SimTerminal(const SimTerminal&) = delete;
  SimTerminal& operator=(const SimTerminal&) = delete;

  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes all bytes, waiting for room as a blocking port write would.
  void Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, SIM_WAIT_MS) <= 0) {
          ADD_FAILURE() << "write stalled after " << done << " bytes";
          return;
        }
      } else {
        ADD_FAILURE() << "write failed after " << done << " bytes";
        return;
      }
    }
  }

  // Writes without waiting; returns how many bytes the terminal took.
  size_t SendWhatFits(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // Reads until n bytes came or the guard ran out.
  std::string Read(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, SIM_WAIT_MS) <= 0) break;
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // What is waiting now, without waiting for more.
  std::string ReadWaiting() {
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    return got;
  }

 private:
  int fd_ = -1;
};

// The text a flasher sends for one word write: "W%08X,%08X#".
inline std::string WordText(uint32_t addr, uint32_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "W%08X,%08X#", addr, value);
  return buf;
}

// One flash page of 64 word writes; word i of page p is word(p, i).
template <typename F>
std::string PageText(uint32_t page, F word) {
  std::string text;
  for (uint32_t i = 0; i < 64; ++i) text += WordText(0x00080000 + page * 256 + i * 4, word(page, i));
  return text;
}

// Erase-and-write of a page through EEFC0's command register.
inline std::string CommitText(uint32_t page) {
  return WordText(0x400E0804, 0x5A000003 | page << 8);
}

}  // namespace bootmon_test
