#pragma once
// What the pump waits for from the boot monitor, without Qt or a port: before the queue, the
// chip's unique identifier; after an entry went out in ready pace, the answer to "N#" or a
// flash controller that is ready again; after the queue, the read-back of the flash and
// GPNVM bit 1. The machine decides; its host (the Qt
// pump, or a test driving it step by step) sends, keeps the timers and writes the log.
#include <array>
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
  // nowUs) unless stopped first; replaces a running limit.
  virtual void StartAnswerLimit(int ms) = 0;
  virtual void StopAnswerLimit() = 0;
  // Calls AnswerMachine::OnStatusDue after us microseconds of the host's time, unless the job
  // ends first; replaces a running delay.
  virtual void StartStatusDelay(int64_t us) = 0;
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

  // The entry went out (ready pace): waits for what it asks, if anything. nowUs is any
  // monotonic microsecond count, the same for every call; the Qt pump's leaves out the spells
  // in which it did not run (run_clock.h).
  void Sent(const QueueEntry& entry, int64_t nowUs);
  // Bytes from the board: an awaited answer, or the monitor's own words when none is awaited.
  void OnData(const std::string& chunk, int64_t nowUs);
  // The limit given by StartAnswerLimit passed without the whole answer.
  void OnAnswerTimeout();
  // The delay given by StartStatusDelay is over: the page's first status read goes out.
  void OnStatusDue(int64_t nowUs);
  // When the first status read after a page command goes out, in microseconds after the
  // command; 0: at once (nothing learned yet this job).
  int64_t FirstStatusReadDelay() const;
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
  // StatusDue: a page command went out and its first status read waits for its time.
  enum class Wait { Nothing, NormalAnswer, StatusDue, Status, VerifyPage, Gpnvm, IdNormalAnswer, IdWord };

  // The last few measurements of one kind, for their median: one slow page or one late answer
  // does not move it.
  class Recent {
   public:
    void Add(int64_t us);
    // 0 while there is none.
    int64_t Median() const;
    void Clear() { count_ = 0; }

   private:
    std::array<int64_t, 8> values_{};
    size_t count_ = 0;
    size_t next_ = 0;
  };

  void AwaitAnswer(Wait what, size_t bytes, int timeoutMs);
  void Resume();
  void Fail(FailCause cause, const std::string& line);
  void PollStatus(int64_t nowUs);
  void OnAnswer(int64_t nowUs);
  // Each returns whether the job goes on after the answer.
  bool OnStatus(const std::string& answer, int64_t nowUs);
  void LearnPageTime();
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
  std::string statusWhat_;        // "page <n>" or "GPNVM bit <b>": what the controller is busy with
  bool statusPage_ = false;       // the controller is busy with a page
  int64_t statusSince_ = 0;       // when the command went out (-1: from the first status answer)
  int64_t readSent_ = 0;          // when the status read under way went out
  int statusReads_ = 0;           // status reads of this page so far
  int64_t plannedDelay_ = 0;      // when this page's first read was due (0: at once)
  Recent pageTimes_;              // from a page command to the answer that said ready, this job
  Recent readTimes_;              // from a status read to its whole answer, this job
  std::vector<uint8_t> flashed_;  // the image as the flash should hold it (verify)
  size_t verifyPage_ = 0;
  bool identifying_ = false;       // the status polls belong to the identity read
  std::vector<uint32_t> idWords_;  // the identifier's words read so far
};

}  // namespace bootmon
