#include "bootmon/answer_machine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bootmon/flash_controller.h"
#include "bootmon/monitor_protocol.h"

namespace bootmon {

namespace proto = bootmon::protocol;

namespace {
constexpr size_t PAGE_BYTES = size_t{PAGE_SIZE} * 4;

// The identifier as 32 upper-case hex digits, or empty when the words are not one: missing,
// or the all-zeros or all-ones a chip without an identifier (or a bus that floats) answers.
std::string IdentifierText(const std::vector<uint32_t>& words) {
  if (words.size() != size_t(UNIQUE_ID_WORDS)) return {};
  const bool zeros = std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == 0; });
  const bool ones = std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == 0xFFFFFFFF; });
  if (zeros || ones) return {};
  std::string text;
  for (uint32_t w : words) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", unsigned(w));
    text += digits;
  }
  return text;
}
}  // namespace

void AnswerMachine::Recent::Add(int64_t us) {
  values_[next_] = us;
  next_ = (next_ + 1) % values_.size();
  count_ = std::min(count_ + 1, values_.size());
}

int64_t AnswerMachine::Recent::Median() const {
  if (count_ == 0) return 0;
  std::array<int64_t, 8> sorted = values_;
  const auto end = sorted.begin() + std::ptrdiff_t(count_);
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(count_ / 2), end);
  return sorted[count_ / 2];
}

// A page's busy time is the chip's, the same page after page on one board, while an answer
// comes back within a fraction of it. A status read asked too early costs one more round trip;
// one asked too late leaves the board idle. What is learned is when, after the page command, a
// read first finds the page done (pageTimes_); the first read goes out a round trip before
// that, so it reaches the board about as the page ends and the read after it finds it ready.
// A first read that finds the page done already says only that it came late (a timer wakes
// late on a busy machine): the next one is asked earlier, until first reads find the page busy
// again. So the reads per page settle at one or two, and a slower page or a slower board is
// asked again at once until it is done, as any busy page.
int64_t AnswerMachine::FirstStatusReadDelay() const {
  return std::max<int64_t>(0, pageTimes_.Median() - readTimes_.Median());
}

void AnswerMachine::Sent(const QueueEntry& entry, int64_t nowUs) {
  switch (entry.after) {
    case Await::Nothing:
      return;
    case Await::NormalAnswer:
      // Its answer must be off the line before the first status answer can be read.
      AwaitAnswer(Wait::NormalAnswer, proto::NORMAL_MODE_ANSWER.size(), proto::NORMAL_ANSWER_TIMEOUT_MS);
      return;
    case Await::PageReady:
    case Await::GpnvmReady:
      statusPage_ = entry.after == Await::PageReady;
      statusWhat_ = (statusPage_ ? "page " : "GPNVM bit ") + std::to_string(entry.argument);
      statusSince_ = nowUs;
      statusReads_ = 0;
      plannedDelay_ = statusPage_ ? FirstStatusReadDelay() : 0;
      if (plannedDelay_ > 0) {
        wait_ = Wait::StatusDue;
        answer_.clear();
        host_.StartStatusDelay(plannedDelay_);
        return;
      }
      PollStatus(nowUs);
      return;
  }
}

void AnswerMachine::OnData(const std::string& chunk, int64_t nowUs) {
  // Before the page's first status read nothing was asked: what comes is the monitor's own.
  if (wait_ == Wait::Nothing || wait_ == Wait::StatusDue) {
    host_.ShowRaw(chunk);
    return;
  }
  answer_ += chunk;
  if (answer_.size() >= awaitBytes_) OnAnswer(nowUs);
}

void AnswerMachine::AwaitAnswer(Wait what, size_t bytes, int timeoutMs) {
  wait_ = what;
  awaitBytes_ = bytes;
  answer_.clear();
  host_.StartAnswerLimit(timeoutMs);
}

void AnswerMachine::Resume() {
  wait_ = Wait::Nothing;
  answer_.clear();
  host_.Resume();
}

void AnswerMachine::Reset() {
  wait_ = Wait::Nothing;
  identifying_ = false;
  idWords_.clear();
  answer_.clear();
  flashed_.clear();
  verifyPage_ = 0;
  // The next job may be another board.
  pageTimes_.Clear();
  readTimes_.Clear();
}

void AnswerMachine::Fail(FailCause cause, const std::string& line) {
  Reset();
  host_.Fail(cause, line);
}

void AnswerMachine::PollStatus(int64_t nowUs) {
  if (!host_.Send(proto::ReadWordCommand(REG_EFC0_FSR))) return;
  readSent_ = nowUs;
  ++statusReads_;
  AwaitAnswer(Wait::Status, proto::WORD_ANSWER_BYTES, proto::STATUS_ANSWER_TIMEOUT_MS);
}

void AnswerMachine::OnStatusDue(int64_t nowUs) {
  if (wait_ == Wait::StatusDue) PollStatus(nowUs);
}

void AnswerMachine::OnAnswer(int64_t nowUs) {
  const Wait what = wait_;
  const std::string answer = answer_.substr(0, awaitBytes_);
  std::string rest = answer_.substr(awaitBytes_);
  wait_ = Wait::Nothing;
  answer_.clear();
  host_.StopAnswerLimit();

  bool goesOn = true;
  switch (what) {
    case Wait::Nothing:
    case Wait::StatusDue:
      break;
    case Wait::NormalAnswer:
      // Anything else it said is the monitor's own business: shown as it came.
      if (answer != proto::NORMAL_MODE_ANSWER) host_.ShowRaw(answer);
      Resume();
      break;
    case Wait::Status:
      // The identity read's answers come before any page and are not a page's round trips.
      if (!identifying_) readTimes_.Add(nowUs - readSent_);
      goesOn = OnStatus(answer, nowUs);
      break;
    case Wait::VerifyPage:
      goesOn = OnVerifyPage(answer);
      break;
    case Wait::Gpnvm:
      goesOn = OnGpnvm(answer);
      break;
    case Wait::IdNormalAnswer:
      // What came with it was said before STUI went out: the monitor's own words, not a word.
      if (answer != proto::NORMAL_MODE_ANSWER) host_.ShowRaw(answer);
      if (!rest.empty()) host_.ShowRaw(std::exchange(rest, {}));
      goesOn = host_.Send(proto::FlashCommand(FCMD_START_UNIQUE_ID)) && ReadIdWord();
      break;
    case Wait::IdWord:
      idWords_.push_back(proto::WordFromAnswer(answer));
      goesOn = idWords_.size() < size_t(UNIQUE_ID_WORDS) ? ReadIdWord() : StopIdentity();
      break;
  }
  if (!rest.empty() && goesOn) OnData(rest, nowUs);
}

bool AnswerMachine::OnStatus(const std::string& answer, int64_t nowUs) {
  const uint32_t fsr = proto::WordFromAnswer(answer);
  if (statusSince_ < 0) statusSince_ = nowUs;
  if (fsr & FSR_FCMDE) {
    Fail(FailCause::FlashError,
         "Flash controller rejected the command for " + statusWhat_ + " (FCMDE, bad command)");
    return false;
  }
  if (fsr & FSR_FLOCKE) {
    Fail(FailCause::FlashError, "Flash controller refused " + statusWhat_ + " (FLOCKE, locked region)");
    return false;
  }
  if (fsr & FSR_FRDY) {
    if (identifying_) {
      EndIdentity();
    } else {
      if (statusPage_) LearnPageTime();
      Resume();
    }
    return true;
  }
  if (nowUs - statusSince_ >= int64_t{proto::STATUS_TIMEOUT_MS} * 1000) {
    Fail(FailCause::NotReady, "Flash controller not ready after " + statusWhat_);
    return false;
  }
  // Asked when it was due (FirstStatusReadDelay): the page is about done, and every moment
  // between its end and the next read is the board's idle time.
  PollStatus(nowUs);
  return Waiting();
}

void AnswerMachine::LearnPageTime() {
  if (plannedDelay_ > 0 && statusReads_ == 1) {
    // Done before the first read: by how much is not known, so the next is asked an eighth
    // and a round trip earlier.
    pageTimes_.Add(std::max<int64_t>(0, plannedDelay_ - plannedDelay_ / 8 - readTimes_.Median()));
    return;
  }
  // Asked the moment the read before said busy: the page ended within a round trip before.
  pageTimes_.Add(readSent_ - statusSince_);
}

void AnswerMachine::OnAnswerTimeout() {
  switch (wait_) {
    case Wait::Nothing:
    case Wait::StatusDue:  // nothing asked, so nothing can be late
      return;
    case Wait::NormalAnswer:
      // A monitor that says nothing to "N#" is still in normal mode; what it did say is shown.
      if (!answer_.empty()) host_.ShowRaw(answer_);
      Resume();
      return;
    case Wait::IdNormalAnswer:
      if (!answer_.empty()) host_.ShowRaw(answer_);
      if (host_.Send(proto::FlashCommand(FCMD_START_UNIQUE_ID))) ReadIdWord();
      return;
    case Wait::IdWord:
      // No identifier, but the controller may be in the mode all the same: SPUI goes out.
      idWords_.clear();
      StopIdentity();
      return;
    case Wait::Status:
      // The identifier read is not worth a job: the pages tell whether the board still listens.
      if (identifying_) {
        EndIdentity();
        return;
      }
      // Silence is not a busy flash: the board stopped reading or answering.
      Fail(FailCause::NotReady, "No answer from the board to the status read after " + statusWhat_);
      return;
    case Wait::VerifyPage:
    case Wait::Gpnvm:
      Fail(FailCause::Verify, "Verify failed: no answer from the board");
      return;
  }
}

void AnswerMachine::StartIdentity() {
  Reset();
  identifying_ = true;
  if (!host_.Send(proto::NORMAL_MODE_COMMAND)) return;
  AwaitAnswer(Wait::IdNormalAnswer, proto::NORMAL_MODE_ANSWER.size(), proto::NORMAL_ANSWER_TIMEOUT_MS);
}

bool AnswerMachine::ReadIdWord() {
  const uint32_t address = UNIQUE_ID_ADDRESS + uint32_t(idWords_.size()) * 4;
  if (!host_.Send(proto::ReadWordCommand(address))) return false;
  AwaitAnswer(Wait::IdWord, proto::WORD_ANSWER_BYTES, proto::UNIQUE_ID_ANSWER_TIMEOUT_MS);
  return true;
}

bool AnswerMachine::StopIdentity() {
  wait_ = Wait::Nothing;
  answer_.clear();
  if (!host_.Send(proto::FlashCommand(FCMD_STOP_UNIQUE_ID))) return false;
  statusWhat_ = "the unique identifier read";
  statusPage_ = false;
  statusSince_ = -1;      // the busy limit counts from the first status answer
  PollStatus(readSent_);  // when it went out is not learned (identifying_)
  return Waiting();
}

void AnswerMachine::EndIdentity() {
  const std::string id = IdentifierText(idWords_);
  identifying_ = false;
  idWords_.clear();
  wait_ = Wait::Nothing;
  answer_.clear();
  host_.StopAnswerLimit();
  host_.Identified(id);
}

void AnswerMachine::StartVerify(std::vector<uint8_t> flashed) {
  flashed_ = std::move(flashed);
  verifyPage_ = 0;
  VerifyNextPage();
}

bool AnswerMachine::VerifyNextPage() {
  const size_t pages = flashed_.size() / PAGE_BYTES;
  if (verifyPage_ < pages) {
    if (!host_.Send(proto::PageReadCommands(START_ADDRESS + uint32_t(verifyPage_ * PAGE_BYTES))))
      return false;
    AwaitAnswer(Wait::VerifyPage, PAGE_BYTES, proto::VERIFY_BATCH_TIMEOUT_MS);
    return true;
  }
  if (!host_.Send(proto::GetGpnvmCommands())) return false;
  AwaitAnswer(Wait::Gpnvm, proto::WORD_ANSWER_BYTES, proto::VERIFY_BATCH_TIMEOUT_MS);
  return true;
}

bool AnswerMachine::OnVerifyPage(const std::string& answer) {
  const size_t base = verifyPage_ * PAGE_BYTES;
  for (size_t i = 0; i < answer.size(); ++i) {
    const auto read = uint8_t(answer[i]);
    const uint8_t wrote = flashed_[base + i];
    if (read != wrote) {
      char line[96];
      std::snprintf(line, sizeof line, "Verify failed at 0x%08X: wrote %02X, read %02X",
                    unsigned(START_ADDRESS + base + i), unsigned(wrote), unsigned(read));
      Fail(FailCause::Verify, line);
      return false;
    }
  }
  ++verifyPage_;
  return VerifyNextPage();
}

bool AnswerMachine::OnGpnvm(const std::string& answer) {
  if (!(proto::WordFromAnswer(answer) & (1u << GPNVM_BOOT_FROM_FLASH))) {
    Fail(FailCause::Verify,
         "Verify failed: GPNVM bit " + std::to_string(GPNVM_BOOT_FROM_FLASH) + " is not set");
    return false;
  }
  const size_t bytes = flashed_.size();
  Reset();
  host_.Verified(bytes);
  return false;
}

}  // namespace bootmon
