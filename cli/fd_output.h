#pragma once
// Standard output for the command line, written with write(2) so that the first failure and
// its reason are kept: a full disk (> /dev/full), a closed descriptor. A job whose printed
// result was lost has failed, however well the rest went.
//
// The bytes go out on a thread of their own: a reader that stalls never holds the thread that
// paces the boards. What the reader has not taken yet waits here, in order, and none of it is
// lost while the reader comes back in time:
// - past OutputLimits::quietBytes waiting the program says so, once (OnBehind);
// - the reader counts as gone, as a closed one does, once it has taken nothing for
//   OutputLimits::patience while bytes wait for it, or once more than mostBytes wait. What
//   waits is then dropped, every later write fails, and so does the job.
// Finish waits for the reader to take the rest, with the same patience.
// A terminal is written at once instead, on the thread that writes to the stream: its lines keep
// their place among the live lines that stderr redraws on it, and a terminal that stops taking
// output (Ctrl-S) holds stderr there just the same.
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <thread>

namespace cli {

struct OutputLimits {
  size_t quietBytes = size_t{1} << 20;
  size_t mostBytes = size_t{16} << 20;
  std::chrono::milliseconds patience{30000};
};

class FdOutput final : public std::streambuf {
 public:
  // closed: the descriptor was closed when the program started (now /dev/null): every write
  // fails with EBADF, as it would have.
  FdOutput(int fd, bool closed, OutputLimits limits = {});
  // Finishes, then ends the writing thread (left to the end of the process if a write of its
  // own never returns).
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  // The first failure's errno, 0 while every byte went out or waits to: ETIMEDOUT and ENOBUFS
  // for a reader that took nothing for the patience or fell mostBytes behind.
  int Error() const;
  // What went wrong, for "cannot write the output: ...".
  std::string ErrorText() const;
  const OutputLimits& Limits() const { return limits_; }

  // Called once, on the thread that writes to the stream, when more than quietBytes first wait:
  // with how many wait.
  void OnBehind(std::function<void(size_t waiting)> callback) { onBehind_ = std::move(callback); }
  // Called once when the output fails, on whichever thread finds it (often the writing thread
  // of its own): it must only hand the news on. An empty callback unhooks; once OnLost returns,
  // the callback it replaced is not running and never runs again.
  void OnLost(std::function<void()> callback);

  // Returns once the writing thread has tried everything written so far that the reader has
  // room for, so that a reader that went is found by then; it does not wait for a reader that
  // is slow. False when the output failed.
  bool Settle();
  // Puts out everything written so far: returns once the reader has taken it all (true), or the
  // output failed (false).
  bool Finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  struct Shared;
  static void Write(const std::shared_ptr<Shared>& shared, int fd, OutputLimits limits);
  bool WriteNow();
  bool HandOver(size_t& behind);

  int fd_;
  bool closed_;
  bool terminal_;
  OutputLimits limits_;
  std::string staged_;  // written to the stream, not handed to the writing thread yet
  bool toldBehind_ = false;
  std::function<void(size_t)> onBehind_;
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

// Says on err, once, that the reader of out is far behind and how long it has before the run
// ends: the line the program prints to stderr ("fwmanager: standard output is not being read:
// ...").
void SayWhenBehind(FdOutput& out, std::ostream& err);

// The end of the program's output: waits for the reader to take the rest; a lost output is one
// line on err and turns a successful exit code into a failed one.
int FinishOutput(FdOutput& out, std::ostream& err, int code);

// Puts /dev/null on descriptors 0 to 2 that are closed, so that no file opened later takes
// their place; returns whether descriptor 1 was closed.
bool GuardStandardDescriptors();

}  // namespace cli
