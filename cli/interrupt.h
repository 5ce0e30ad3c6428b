#pragma once
// SIGINT and SIGTERM while a flash runs from the command line. The default action would end
// the process without a word while the board waits, half written, in boot mode; instead the
// signal reaches the event loop through a pipe, which ends the flash with a log line.
#include <QSocketNotifier>
#include <csignal>
#include <memory>

namespace cli {

class Interrupts {
 public:
  // Catches SIGINT and SIGTERM until destroyed; from the cutTalksAt-th signal on, a wait for
  // the history's server ends at once (InterruptPgTalks).
  explicit Interrupts(int cutTalksAt = 1);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Fires on the event loop once a signal came; connect to its activated signal.
  QSocketNotifier* Notifier() { return notifier_.get(); }
  // The signal taken from the pipe, 0 before any.
  int Caught();
  // How many signals came since the last call (each is taken from the pipe); for a caller
  // that acts on the first and the second differently.
  int TakeCount();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {
  }, oldTerm_{};
  int caught_ = 0;
};

}  // namespace cli
