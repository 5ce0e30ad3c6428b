#pragma once
// What the pump waits for from the boot monitor, without Qt or a port: before the queue, the
// chip's unique identifier; after an entry went out in ready pace, the answer to "N#" or a
// flash controller that is ready again; after the queue, the read-back of the flash and
// GPNVM bit 1. The machine decides; its host (the Qt
// pump, or a test driving it step by step) sends, keeps the timers and writes the log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/outcome.h"

namespace bootmon {

// What the answer machine asks of the part that owns the port and the timers.
class AnswerHost {
 public:
  virtual ~AnswerHost() = default;
  // Writes the bytes to the board. False when the write failed: the host has ended the job.
  virtual bool Send(const std::string& bytes) = 0;
  // Calls AnswerMachine::OnAnswerTimeout after ms of the host's time (the one it hands in as
  // nowMs) unless stopped first; replaces a running limit.
  virtual void StartAnswerLimit(int ms) = 0;
  virtual void StopAnswerLimit() = 0;
  // Calls AnswerMachine::OnRepoll after ms.
  virtual void StartRepoll(int ms) = 0;
  // Nothing is awaited any more: the queue goes on.
  virtual void Resume() = 0;
  // The monitor's own words (not an awaited answer), for the log exactly as they came.
  virtual void ShowRaw(const std::string& bytes) = 0;
  // The job ends here, with this line as its last.
  virtual void Fail(FailCause cause, const std::string& line) = 0;
  // The flash read back as written: the job is done.
  virtual void Verified(size_t bytes) = 0;
  // The identity read is over and the controller ready again: id is the identifier as 32
  // upper-case hex digits, or empty when the board gave none. The queue may start.
  virtual void Identified(const std::string& id) = 0;
};

class AnswerMachine {
 public:
  explicit AnswerMachine(AnswerHost& host) : host_(host) {}

  // The entry went out (ready pace): waits for what it asks, if anything. nowMs is any
  // monotonic millisecond count, the same for every call; the Qt pump's leaves out the spells
  // in which it did not run (run_clock.h).
  void Sent(const QueueEntry& entry, int64_t nowMs);
  // Bytes from the board: an awaited answer, or the monitor's own words when none is awaited.
  void OnData(const std::string& chunk, int64_t nowMs);
  // The limit given by StartAnswerLimit passed without the whole answer.
  void OnAnswerTimeout();
  // The pause given by StartRepoll is over: asks a busy controller again.
  void OnRepoll();
  // Reads the unique identifier before the queue: "N#", STUI, the four words, SPUI, then
  // status reads until the controller is ready. Ends with AnswerHost::Identified, or Fail when
  // the controller refuses or stays busy after SPUI.
  void StartIdentity();
  // The whole queue went out: reads back the bytes the flash should hold (from START_ADDRESS),
  // then GPNVM bit 1.
  void StartVerify(std::vector<uint8_t> flashed);
  // The job ended (by the host): nothing is awaited any more.
  void Reset();

  bool Waiting() const { return wait_ != Wait::Nothing; }

 private:
  enum class Wait { Nothing, NormalAnswer, Status, VerifyPage, Gpnvm, IdNormalAnswer, IdWord };

  void AwaitAnswer(Wait what, size_t bytes, int timeoutMs);
  void Resume();
  void Fail(FailCause cause, const std::string& line);
  void PollStatus();
  void OnAnswer(int64_t nowMs);
  // Each returns whether the job goes on after the answer.
  bool OnStatus(const std::string& answer, int64_t nowMs);
  bool OnVerifyPage(const std::string& answer);
  bool OnGpnvm(const std::string& answer);
  bool VerifyNextPage();
  bool ReadIdWord();
  bool StopIdentity();
  void EndIdentity();

  AnswerHost& host_;
  Wait wait_ = Wait::Nothing;
  size_t awaitBytes_ = 0;
  std::string answer_;
  std::string statusWhat_;  // "page <n>" or "GPNVM bit <b>": what the controller is busy with
  int64_t statusSince_ = 0;
  std::vector<uint8_t> flashed_;  // the image as the flash should hold it (verify)
  size_t verifyPage_ = 0;
  bool identifying_ = false;       // the status polls belong to the identity read
  std::vector<uint32_t> idWords_;  // the identifier's words read so far
};

}  // namespace bootmon
