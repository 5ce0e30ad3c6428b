// The answer machine driven step by step, without Qt or a port: each case sends one queue entry
// (or starts the read-back), then plays the board's answers, silences and repoll pauses at given
// times, and checks what went to the board and how the wait ended.
#include "bootmon/answer_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/flash_controller.h"
#include "bootmon/monitor_protocol.h"

namespace {

using bootmon::AnswerMachine;
using bootmon::Await;
using bootmon::QueueEntry;
namespace proto = bootmon::protocol;

const std::string FSR_READ = "w400E0808,#";

std::string Word(uint32_t v) {
  return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// The host as a test sees it: every request recorded, the k-th send failing on demand.
class RecordingHost final : public bootmon::AnswerHost {
 public:
  AnswerMachine machine{*this};
  size_t failSend = 0;  // counted from 1; 0 means never
  std::vector<std::string> sends;
  std::vector<int> limits;   // every StartAnswerLimit, in order
  std::vector<int> repolls;  // every StartRepoll, in order
  bool limitRunning = false;
  int resumes = 0;
  std::string raw;
  std::optional<std::string> failure;
  bootmon::FailCause cause = bootmon::FailCause::None;
  std::optional<size_t> verified;
  std::optional<std::string> identified;

  bool Send(const std::string& bytes) override {
    if (sends.size() + 1 == failSend) {
      // As the pump does: a failed write ends the job, which resets the machine.
      machine.Reset();
      failure = "Write failed";
      return false;
    }
    sends.push_back(bytes);
    return true;
  }
  void StartAnswerLimit(int ms) override {
    limits.push_back(ms);
    limitRunning = true;
  }
  void StopAnswerLimit() override { limitRunning = false; }
  void StartRepoll(int ms) override { repolls.push_back(ms); }
  void Resume() override {
    limitRunning = false;
    ++resumes;
  }
  void ShowRaw(const std::string& bytes) override { raw += bytes; }
  void Fail(bootmon::FailCause c, const std::string& line) override {
    failure = line;
    cause = c;
  }
  void Verified(size_t bytes) override { verified = bytes; }
  void Identified(const std::string& id) override {
    EXPECT_FALSE(machine.Waiting());  // the queue may start from here
    identified = id;
  }
};

// One event from the board's side.
struct Event {
  enum Kind { Data, Silence, RepollDue } kind;
  std::string bytes;  // Data
  int64_t atMs = 0;   // Data: when it arrives
};
Event Answer(uint32_t word, int64_t atMs = 0) {
  return {Event::Data, Word(word), atMs};
}
Event Bytes(std::string bytes) {
  return {Event::Data, std::move(bytes), 0};
}
const Event SILENCE{Event::Silence, {}, 0};
const Event REPOLL{Event::RepollDue, {}, 0};

// The bytes the flash should hold for the read-back cases: one page.
std::vector<uint8_t> Flashed() {
  std::vector<uint8_t> page(256);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7 + 1);
  return page;
}
std::string FlashedText() {
  const std::vector<uint8_t> page = Flashed();
  return std::string(page.begin(), page.end());
}
std::string WithByteChanged(std::string text, size_t at) {
  text[at] = char(~text[at]);
  return text;
}

const QueueEntry PAGE_3{"W400E0804,5A000303#", Await::PageReady, 3};
const QueueEntry GPNVM_1{"W400E0804,5A00010B#", Await::GpnvmReady, 1};
const QueueEntry NORMAL{"N#W400E0800,00000500#", Await::NormalAnswer};

struct Case {
  const char* name = "";
  std::optional<QueueEntry> entry;  // nothing: the read-back of Flashed()
  std::vector<Event> events;
  std::vector<std::string> sends;      // what went to the board
  std::optional<std::string> failure;  // the job's last line, when it failed
  int resumes = 0;                     // the queue went on this often
  std::string raw;                     // the monitor's own words, shown as they came
  std::optional<size_t> verified;
  size_t failSend = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AnswerMachineCases : public testing::TestWithParam<Case> {};

TEST_P(AnswerMachineCases, SendsAndEndsAsTheBoardAnswers) {
  const Case& c = GetParam();
  RecordingHost host;
  host.failSend = c.failSend;
  if (c.entry)
    host.machine.Sent(*c.entry, 0);
  else
    host.machine.StartVerify(Flashed());
  for (const Event& e : c.events) {
    if (e.kind == Event::Data) host.machine.OnData(e.bytes, e.atMs);
    if (e.kind == Event::Silence) {
      ASSERT_TRUE(host.limitRunning);  // silence is only noticed while a limit runs
      host.limitRunning = false;
      host.machine.OnAnswerTimeout();
    }
    if (e.kind == Event::RepollDue) host.machine.OnRepoll();
  }
  EXPECT_EQ(host.sends, c.sends);
  EXPECT_EQ(host.failure, c.failure);
  EXPECT_EQ(host.resumes, c.resumes);
  EXPECT_EQ(host.raw, c.raw);
  EXPECT_EQ(host.verified, c.verified);
  // Every ending leaves nothing awaited and no answer limit running.
  EXPECT_FALSE(host.machine.Waiting());
  EXPECT_FALSE(host.limitRunning);
}

const uint32_t FRDY = bootmon::FSR_FRDY;
const std::string PAGE_READS = proto::PageReadCommands(bootmon::START_ADDRESS);
const std::string GPNVM_READ = proto::GetGpnvmCommands();

// GCC 12 warns about members left to their defaults even in designated initializers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerMachineCases,
    testing::Values(
        Case{.name = "NothingAwaited", .entry = QueueEntry{"W00080000,1#"}},
        Case{.name = "NormalAnswer", .entry = NORMAL, .events = {Bytes("\n"), Bytes("\r")}, .resumes = 1},
        Case{.name = "NormalAnswerThenMoreIsShown",
             .entry = NORMAL,
             .events = {Bytes("\n\rhello")},
             .resumes = 1,
             .raw = "hello"},
        Case{.name = "OddNormalAnswerIsShown",
             .entry = NORMAL,
             .events = {Bytes("?!")},
             .resumes = 1,
             .raw = "?!"},
        Case{.name = "NoNormalAnswerGoesOn",
             .entry = NORMAL,
             .events = {Bytes("\n"), SILENCE},
             .resumes = 1,
             .raw = "\n"},
        Case{.name = "ReadyAtOnce",
             .entry = PAGE_3,
             .events = {Answer(FRDY)},
             .sends = {FSR_READ},
             .resumes = 1},
        Case{.name = "ReadyInPieces",
             .entry = PAGE_3,
             .events = {Bytes("\x01"), Bytes(std::string(2, '\0')), Bytes(std::string(1, '\0'))},
             .sends = {FSR_READ},
             .resumes = 1},
        Case{.name = "BusyThenReady",
             .entry = PAGE_3,
             .events = {Answer(0), REPOLL, Answer(0, 3), REPOLL, Answer(FRDY, 6)},
             .sends = {FSR_READ, FSR_READ, FSR_READ},
             .resumes = 1},
        Case{.name = "Fcmde",
             .entry = PAGE_3,
             .events = {Answer(FRDY | bootmon::FSR_FCMDE)},
             .sends = {FSR_READ},
             .failure = "Flash controller rejected the command for page 3 (FCMDE, bad command)"},
        Case{.name = "FlockeAfterBusy",
             .entry = GPNVM_1,
             .events = {Answer(0), REPOLL, Answer(bootmon::FSR_FLOCKE, 2)},
             .sends = {FSR_READ, FSR_READ},
             .failure = "Flash controller refused GPNVM bit 1 (FLOCKE, locked region)"},
        Case{.name = "NotReadyAfterTheBusyLimit",
             .entry = PAGE_3,
             .events = {Answer(0, 10), REPOLL, Answer(0, proto::STATUS_TIMEOUT_MS)},
             .sends = {FSR_READ, FSR_READ},
             .failure = "Flash controller not ready after page 3"},
        Case{.name = "SlowBusyAnswerJustInsideTheLimit",
             .entry = GPNVM_1,
             .events = {Answer(0, proto::STATUS_TIMEOUT_MS - 1), REPOLL,
                        Answer(FRDY, proto::STATUS_TIMEOUT_MS + 400)},
             .sends = {FSR_READ, FSR_READ},
             .resumes = 1},
        Case{.name = "NoStatusAnswer",
             .entry = PAGE_3,
             .events = {Bytes(std::string("\x01\0", 2)), SILENCE},
             .sends = {FSR_READ},
             .failure = "No answer from the board to the status read after page 3"},
        Case{.name = "StatusReadNotWritten", .entry = PAGE_3, .failure = "Write failed", .failSend = 1},
        Case{.name = "ReadBackMatches",
             .events = {Bytes(FlashedText()), Answer(1u << bootmon::GPNVM_BOOT_FROM_FLASH)},
             .sends = {PAGE_READS, GPNVM_READ},
             .verified = 256},
        Case{.name = "ReadBackMismatch",
             .events = {Bytes(WithByteChanged(FlashedText(), 5))},
             .sends = {PAGE_READS},
             .failure = "Verify failed at 0x00080005: wrote 24, read DB"},
        Case{.name = "GpnvmBitUnset",
             .events = {Bytes(FlashedText()), Answer(1u << bootmon::GPNVM_SECURITY)},
             .sends = {PAGE_READS, GPNVM_READ},
             .failure = "Verify failed: GPNVM bit 1 is not set"},
        Case{.name = "NoReadBackAnswer",
             .events = {Bytes(FlashedText().substr(0, 100)), SILENCE},
             .sends = {PAGE_READS},
             .failure = "Verify failed: no answer from the board"},
        Case{.name = "NoGpnvmAnswer",
             .events = {Bytes(FlashedText()), SILENCE},
             .sends = {PAGE_READS, GPNVM_READ},
             .failure = "Verify failed: no answer from the board"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
#pragma GCC diagnostic pop

// The identity read before the queue: what goes to the board, the identifier it yields (empty:
// none, and the job goes on), or the line that ends the job.
struct IdCase {
  const char* name = "";
  std::vector<Event> events;
  std::vector<std::string> sends;
  std::optional<std::string> identified;
  std::optional<std::string> failure;
  std::string raw;
  size_t failSend = 0;
};

void PrintTo(const IdCase& c, std::ostream* os) {
  *os << c.name;
}

class IdentityCases : public testing::TestWithParam<IdCase> {};

TEST_P(IdentityCases, ReadsTheIdentifierBeforeTheQueue) {
  const IdCase& c = GetParam();
  RecordingHost host;
  host.failSend = c.failSend;
  host.machine.StartIdentity();
  for (const Event& e : c.events) {
    if (e.kind == Event::Data) host.machine.OnData(e.bytes, e.atMs);
    if (e.kind == Event::Silence) {
      ASSERT_TRUE(host.limitRunning);
      host.limitRunning = false;
      host.machine.OnAnswerTimeout();
    }
    if (e.kind == Event::RepollDue) host.machine.OnRepoll();
  }
  EXPECT_EQ(host.sends, c.sends);
  EXPECT_EQ(host.identified, c.identified);
  EXPECT_EQ(host.failure, c.failure);
  EXPECT_EQ(host.raw, c.raw);
  EXPECT_EQ(host.resumes, 0);  // the queue starts from Identified, not as after an entry
  EXPECT_FALSE(host.machine.Waiting());
  EXPECT_FALSE(host.limitRunning);
}

const std::string STUI = "W400E0804,5A00000E#";
const std::string SPUI = "W400E0804,5A00000F#";
const std::vector<std::string> WORD_READS = {"w00080000,#", "w00080004,#", "w00080008,#", "w0008000C,#"};

// What goes to the board for a read that got k word answers before the reads stopped.
std::vector<std::string> IdSends(size_t reads, std::vector<std::string> statusReads) {
  std::vector<std::string> out = {"N#", STUI};
  out.insert(out.end(), WORD_READS.begin(), WORD_READS.begin() + long(reads));
  out.push_back(SPUI);
  out.insert(out.end(), statusReads.begin(), statusReads.end());
  return out;
}

std::vector<Event> Words(const std::vector<uint32_t>& words) {
  std::vector<Event> out = {Bytes("\n\r")};
  for (uint32_t w : words) out.push_back(Answer(w));
  return out;
}
std::vector<Event> Then(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string ID_TEXT = "0123ABCD89ABCDEF00000010FFFFFFFE";
const std::vector<uint32_t> ID_WORDS = {0x0123ABCD, 0x89ABCDEF, 0x00000010, 0xFFFFFFFE};

std::string WordsAndStatusAtOnce() {
  std::string all;
  for (uint32_t w : ID_WORDS) all += Word(w);
  return all + Word(FRDY);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
INSTANTIATE_TEST_SUITE_P(
    Identity, IdentityCases,
    testing::Values(
        IdCase{.name = "Read",
               .events = Then(Words(ID_WORDS), {Answer(FRDY)}),
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT},
        IdCase{.name = "ReadWhileTheControllerLeavesTheModeSlowly",
               .events = Then(Words(ID_WORDS), {Answer(0, 10), REPOLL, Answer(FRDY, 12)}),
               .sends = IdSends(4, {FSR_READ, FSR_READ}),
               .identified = ID_TEXT},
        IdCase{.name = "AnswersInOneChunk",
               .events = {Bytes("\n\r"), Bytes(WordsAndStatusAtOnce())},
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT},
        IdCase{.name = "TalkWithTheNormalAnswerIsShownNotRead",
               .events = {Bytes("\n\r>"), Answer(ID_WORDS[0]), Answer(ID_WORDS[1]), Answer(ID_WORDS[2]),
                          Answer(ID_WORDS[3]), Answer(FRDY)},
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT,
               .raw = ">"},
        IdCase{.name = "NoNormalAnswerStillReads",
               .events = {SILENCE, Answer(ID_WORDS[0]), Answer(ID_WORDS[1]), Answer(ID_WORDS[2]),
                          Answer(ID_WORDS[3]), Answer(FRDY)},
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT},
        IdCase{.name = "AllZerosIsNone",
               .events = Then(Words({0, 0, 0, 0}), {Answer(FRDY)}),
               .sends = IdSends(4, {FSR_READ}),
               .identified = ""},
        IdCase{.name = "AllOnesIsNone",
               .events = Then(Words({~0u, ~0u, ~0u, ~0u}), {Answer(FRDY)}),
               .sends = IdSends(4, {FSR_READ}),
               .identified = ""},
        IdCase{.name = "ThreeZeroWordsAndAOneAreAnIdentifier",
               .events = Then(Words({0, 0, 0, 1}), {Answer(FRDY)}),
               .sends = IdSends(4, {FSR_READ}),
               .identified = "00000000000000000000000000000001"},
        IdCase{.name = "NoAnswerToTheSecondWordStillLeavesTheMode",
               .events = Then(Words({0x0123ABCD}), {SILENCE, Answer(FRDY)}),
               .sends = IdSends(2, {FSR_READ}),
               .identified = ""},
        IdCase{.name = "SilentBoardGoesOn",
               .events = {SILENCE, SILENCE, SILENCE},
               .sends = IdSends(1, {FSR_READ}),
               .identified = ""},
        IdCase{.name = "OddNormalAnswerIsShown",
               .events = {Bytes("?!"), Answer(ID_WORDS[0]), Answer(ID_WORDS[1]), Answer(ID_WORDS[2]),
                          Answer(ID_WORDS[3]), Answer(FRDY)},
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT,
               .raw = "?!"},
        IdCase{.name = "ControllerStaysInTheMode",
               .events = Then(Words(ID_WORDS),
                              {Answer(0, 10), REPOLL, Answer(0, 10 + proto::STATUS_TIMEOUT_MS)}),
               .sends = IdSends(4, {FSR_READ, FSR_READ}),
               .failure = "Flash controller not ready after the unique identifier read"},
        IdCase{
            .name = "SpuiRefused",
            .events = Then(Words(ID_WORDS), {Answer(bootmon::FSR_FCMDE)}),
            .sends = IdSends(4, {FSR_READ}),
            .failure =
                "Flash controller rejected the command for the unique identifier read (FCMDE, bad command)"},
        IdCase{.name = "StuiNotWritten",
               .events = {Bytes("\n\r")},
               .sends = {"N#"},
               .failure = "Write failed",
               .failSend = 2}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });
#pragma GCC diagnostic pop

// Each status read gets its own answer limit, however little of the busy limit is left, and
// a busy controller is asked again only after the repoll pause.
TEST(AnswerMachine, EachStatusReadHasItsOwnLimitAndBusyWaitsForThePause) {
  RecordingHost host;
  host.machine.Sent(PAGE_3, 0);
  host.machine.OnData(Word(0), proto::STATUS_TIMEOUT_MS - 1);
  EXPECT_EQ(host.sends.size(), 1u);
  EXPECT_FALSE(host.limitRunning);
  EXPECT_EQ(host.repolls, std::vector<int>{proto::STATUS_REPOLL_MS});
  EXPECT_TRUE(host.machine.Waiting());
  host.machine.OnRepoll();
  EXPECT_EQ(host.limits,
            (std::vector<int>{proto::STATUS_ANSWER_TIMEOUT_MS, proto::STATUS_ANSWER_TIMEOUT_MS}));
  EXPECT_TRUE(host.limitRunning);
}

// Bytes while nothing is awaited are the monitor's own; a repoll after the job ended sends nothing.
TEST(AnswerMachine, IdleBytesAreShownAndALateRepollSendsNothing) {
  RecordingHost host;
  host.machine.OnData("V1.0\n\r", 0);
  EXPECT_EQ(host.raw, "V1.0\n\r");
  host.machine.Sent(PAGE_3, 0);
  host.machine.OnData(Word(0), 1);
  host.machine.Reset();
  host.machine.OnRepoll();
  host.machine.OnAnswerTimeout();
  EXPECT_EQ(host.sends, std::vector<std::string>{FSR_READ});
  EXPECT_EQ(host.failure, std::nullopt);
}

}  // namespace
