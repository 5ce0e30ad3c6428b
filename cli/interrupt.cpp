#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/history/pg_watchdog.h"

namespace cli {

namespace {

int g_pipe[2] = {-1, -1};
// The signals so far, and from which one on a wait for the history's server is cut.
volatile sig_atomic_t g_signals = 0;
volatile sig_atomic_t g_cutTalksAt = 1;

void OnSignal(int sig) {
  const int saved = errno;
  const char byte = char(sig);
  // Only async-signal-safe calls here; a full pipe already holds a signal to act on.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  // A process ending at once cuts its wait for the history's server; a line that drains lets
  // the records of its last boards reach the server, and only a second signal cuts.
  g_signals = g_signals + 1;
  if (g_signals >= g_cutTalksAt) app::InterruptPgTalks();
  errno = saved;
}

}  // namespace

Interrupts::Interrupts(int cutTalksAt) {
  g_signals = 0;
  g_cutTalksAt = cutTalksAt;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no pipe: the default actions stay
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

Interrupts::~Interrupts() {
  app::ResumePgTalks();
  if (!notifier_) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  notifier_.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int Interrupts::Caught() {
  unsigned char byte = 0;  // a signal number: below 128
  if (caught_ == 0 && g_pipe[0] >= 0 && ::read(g_pipe[0], &byte, 1) == 1) caught_ = byte;
  return caught_;
}

int Interrupts::TakeCount() {
  unsigned char byte = 0;  // a signal number: below 128
  int n = 0;
  while (g_pipe[0] >= 0 && ::read(g_pipe[0], &byte, 1) == 1) {
    if (caught_ == 0) caught_ = byte;
    ++n;
  }
  return n;
}

}  // namespace cli
