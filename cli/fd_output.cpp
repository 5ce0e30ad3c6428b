#include "cli/fd_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>

#include "app/run.h"

namespace cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t STAGED_BYTES = 8192;
// At most one pipe buffer a write, and only once poll says there is room: such a write to a
// pipe never blocks, so a stalled reader holds the writing thread in poll, where it looks at the
// patience and an end asked for.
constexpr size_t CHUNK_BYTES = PIPE_BUF;
constexpr int POLL_MS = 100;
// How long the end waits for the writing thread to leave a write of its own that does not
// return (a terminal stopped with Ctrl-S): the process ends without it.
constexpr auto LEAVE_WAIT = std::chrono::seconds(1);

std::string SecondsText(std::chrono::milliseconds ms) {
  char text[32];
  if (ms.count() % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms.count() / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", double(ms.count()) / 1000.0);
  return text;
}

}  // namespace

struct FdOutput::Shared {
  std::mutex mutex;
  std::condition_variable wake;   // for the writing thread: bytes to write, or the end
  std::condition_variable taken;  // for Finish and Settle: bytes went out, the output failed ...
  std::string waiting;            // the bytes for the reader from `out` on
  size_t out = 0;
  SteadyClock::time_point since;  // the reader last took a byte, or bytes began to wait
  int error = 0;
  std::string reason;
  bool ending = false;
  bool left = false;         // the writing thread has returned
  bool noRoom = false;       // the writing thread waits for the reader to make room
  std::mutex callbackMutex;  // held while onLost runs, so that unhooking waits for it
  std::function<void()> onLost;

  size_t Pending() const { return waiting.size() - out; }

  // The first failure is kept; what waits can never reach the reader now. Called with mutex
  // held; returns whether this was the first, of which onLost is to be told (once the mutex is
  // let go).
  bool Lose(int err, std::string why) {
    if (error != 0) return false;
    error = err;
    reason = std::move(why);
    waiting.clear();
    waiting.shrink_to_fit();
    out = 0;
    taken.notify_all();
    return true;
  }
  void TellLost() {
    std::lock_guard lock(callbackMutex);
    if (onLost) onLost();
  }
  // The reader took nothing for the patience while bytes waited for it.
  bool Stalled(std::chrono::milliseconds patience, SteadyClock::time_point now) const {
    return Pending() > 0 && now - since >= patience;
  }
  static std::string StallReason(std::chrono::milliseconds patience) {
    return "nothing was read from it for " + SecondsText(patience);
  }
};

FdOutput::FdOutput(int fd, bool closed, OutputLimits limits)
    : fd_(fd),
      closed_(closed),
      terminal_(!closed && ::isatty(fd) != 0),
      limits_(limits),
      shared_(std::make_shared<Shared>()) {}

FdOutput::~FdOutput() {
  Finish();
  if (!writer_.joinable()) return;
  std::unique_lock lock(shared_->mutex);
  shared_->ending = true;
  shared_->wake.notify_all();
  if (shared_->taken.wait_for(lock, LEAVE_WAIT, [this] { return shared_->left; })) {
    lock.unlock();
    writer_.join();
  } else {
    // The thread keeps its share of the state; the process ends it.
    lock.unlock();
    writer_.detach();
  }
}

int FdOutput::Error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->error;
}

std::string FdOutput::ErrorText() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->reason.empty()) return shared_->reason;
  return shared_->error != 0 ? std::strerror(shared_->error) : "";
}

void FdOutput::OnLost(std::function<void()> callback) {
  std::lock_guard lock(shared_->callbackMutex);
  shared_->onLost = std::move(callback);
}

void FdOutput::Write(const std::shared_ptr<Shared>& shared, int fd, OutputLimits limits) {
  Shared& s = *shared;
  char chunk[CHUNK_BYTES];
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.ending || (s.error == 0 && s.Pending() > 0); });
    if (s.error != 0 || s.Pending() == 0) break;  // only an end wakes the thread without work
    const size_t n = std::min(s.Pending(), sizeof chunk);
    std::memcpy(chunk, s.waiting.data() + s.out, n);
    lock.unlock();
    pollfd p{fd, POLLOUT, 0};
    ssize_t written = 0;
    int err = 0;
    // Ready, or a failure the write is left to name (a hang-up, an error); an interrupted poll
    // counts as no room yet.
    const auto room = [&](int ms) {
      const int ready = ::poll(&p, 1, ms);
      return ready > 0 || (ready < 0 && errno != EINTR);
    };
    bool ready = room(0);
    if (!ready) {
      lock.lock();
      s.noRoom = true;
      s.taken.notify_all();
      lock.unlock();
      ready = room(POLL_MS);
    }
    if (ready) {
      written = ::write(fd, chunk, n);
      if (written < 0) err = errno;
    }
    lock.lock();
    s.noRoom = false;
    if (s.error != 0) break;  // the writer of the stream gave the reader up meanwhile
    const auto now = SteadyClock::now();
    bool lost = false;
    if (written > 0) {
      s.out += size_t(written);
      if (s.out == s.waiting.size() || s.out > STAGED_BYTES * 8) {
        s.waiting.erase(0, s.out);
        s.out = 0;
      }
      s.since = now;
      s.taken.notify_all();
    } else if (written < 0 && err != EINTR && err != EAGAIN) {
      lost = s.Lose(err, "");
    } else if (s.Stalled(limits.patience, now)) {
      lost = s.Lose(ETIMEDOUT, Shared::StallReason(limits.patience));
    }
    if (lost) {
      lock.unlock();
      s.TellLost();
      lock.lock();
    }
  }
  s.left = true;
  s.taken.notify_all();
}

// The staged bytes to the terminal, on this thread; false once the output failed.
bool FdOutput::WriteNow() {
  const char* p = staged_.data();
  size_t n = staged_.size();
  int err = 0;
  while (n > 0 && err == 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno != EINTR) err = errno;
    if (w > 0) {
      p += w;
      n -= size_t(w);
    }
  }
  staged_.clear();
  if (err == 0) return true;
  bool lost = false;
  {
    std::lock_guard lock(shared_->mutex);
    lost = shared_->Lose(err, "");
  }
  if (lost) shared_->TellLost();
  return false;
}

// The staged bytes to the writing thread, with the mutex held. Returns whether onLost is to be
// told; sets behind to what waits when the reader first falls quietBytes behind.
bool FdOutput::HandOver(size_t& behind) {
  Shared& s = *shared_;
  const auto now = SteadyClock::now();
  if (s.Pending() == 0) s.since = now;
  s.waiting += staged_;
  staged_.clear();
  const size_t pending = s.Pending();
  if (pending > limits_.mostBytes)
    return s.Lose(ENOBUFS,
                  "its reader fell more than " + std::to_string(limits_.mostBytes) + " bytes behind");
  // The writing thread may be held in a write of its own that does not return.
  if (s.Stalled(limits_.patience, now)) return s.Lose(ETIMEDOUT, Shared::StallReason(limits_.patience));
  if (pending > limits_.quietBytes && !toldBehind_) {
    toldBehind_ = true;
    behind = pending;
  }
  if (!writer_.joinable()) writer_ = std::thread(Write, shared_, fd_, limits_);
  s.wake.notify_one();
  return false;
}

int FdOutput::sync() {
  Shared& s = *shared_;
  if (terminal_ && !staged_.empty() && Error() == 0) return WriteNow() ? 0 : -1;
  size_t behind = 0;
  bool lost = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.error == 0 && closed_ && !staged_.empty()) lost = s.Lose(EBADF, "");
    if (s.error != 0)
      staged_.clear();
    else if (!staged_.empty())
      lost = HandOver(behind);
  }
  if (lost) s.TellLost();
  if (behind > 0 && onBehind_) onBehind_(behind);
  return Error() == 0 ? 0 : -1;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
  staged_.push_back(traits_type::to_char_type(c));
  if (staged_.size() >= STAGED_BYTES && sync() != 0) return traits_type::eof();
  return c;
}

std::streamsize FdOutput::xsputn(const char* s, std::streamsize n) {
  staged_.append(s, size_t(n));
  if (staged_.size() >= STAGED_BYTES && sync() != 0) return 0;
  return n;
}

bool FdOutput::Settle() {
  sync();
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.taken.wait_for(lock, limits_.patience,
                   [&] { return s.error != 0 || s.Pending() == 0 || s.noRoom || s.left; });
  return s.error == 0;
}

bool FdOutput::Finish() {
  sync();
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  while (s.error == 0 && s.Pending() > 0) {
    const auto now = SteadyClock::now();
    if (s.Stalled(limits_.patience, now) || s.left) {
      const bool lost = s.Lose(ETIMEDOUT, Shared::StallReason(limits_.patience));
      lock.unlock();
      if (lost) s.TellLost();
      lock.lock();
      break;
    }
    s.taken.wait_until(lock, s.since + limits_.patience);
  }
  return s.error == 0;
}

void SayWhenBehind(FdOutput& out, std::ostream& err) {
  const std::chrono::milliseconds patience = out.Limits().patience;
  out.OnBehind([&err, patience](size_t waiting) {
    err << "fwmanager: standard output is not being read: " << waiting << " bytes wait for it; after "
        << SecondsText(patience) << " without a read it counts as closed\n"
        << std::flush;
  });
}

int FinishOutput(FdOutput& out, std::ostream& err, int code) {
  if (out.Finish()) return code;
  // A result that never reached its reader is a failed job, whatever else went well.
  err << "fwmanager: cannot write the output: " << out.ErrorText() << '\n' << std::flush;
  return code == app::EXIT_OK ? app::EXIT_FAILED : code;
}

bool GuardStandardDescriptors() {
  bool stdoutClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as the ones below it are open by now.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == fd && fd == 1) stdoutClosed = true;
  }
  return stdoutClosed;
}

}  // namespace cli
