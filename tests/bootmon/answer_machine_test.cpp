// The answer machine driven step by step, without Qt or a port: each case sends one queue entry
// (or starts the read-back), then plays the board's answers, silences and the ends of status
// delays at given times, and checks what went to the board and how the wait ended.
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
  std::vector<int> limits;      // every StartAnswerLimit, in order
  std::vector<int64_t> delays;  // every StartStatusDelay (us), in order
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
  void StartStatusDelay(int64_t us) override { delays.push_back(us); }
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

// One event from the board's side, or the host's status delay running out (Due).
struct Event {
  enum Kind { Data, Silence, Due } kind;
  std::string bytes;  // Data
  int64_t atMs = 0;   // Data: when it arrives
};
// The machine counts microseconds; the cases are written in milliseconds.
constexpr int64_t US = 1000;
Event Answer(uint32_t word, int64_t atMs = 0) {
  return {Event::Data, Word(word), atMs};
}
Event Bytes(std::string bytes) {
  return {Event::Data, std::move(bytes), 0};
}
const Event SILENCE{Event::Silence, {}, 0};
// A delay that runs out while a status read is under way (a stale one): it asks nothing more.
const Event DUE{Event::Due, {}, 0};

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
    if (e.kind == Event::Data) host.machine.OnData(e.bytes, e.atMs * US);
    if (e.kind == Event::Silence) {
      ASSERT_TRUE(host.limitRunning);  // silence is only noticed while a limit runs
      host.limitRunning = false;
      host.machine.OnAnswerTimeout();
    }
    if (e.kind == Event::Due) host.machine.OnStatusDue(e.atMs * US);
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
             .events = {Answer(0), DUE, Answer(0, 3), DUE, Answer(FRDY, 6)},
             .sends = {FSR_READ, FSR_READ, FSR_READ},
             .resumes = 1},
        Case{.name = "Fcmde",
             .entry = PAGE_3,
             .events = {Answer(FRDY | bootmon::FSR_FCMDE)},
             .sends = {FSR_READ},
             .failure = "Flash controller rejected the command for page 3 (FCMDE, bad command)"},
        Case{.name = "FlockeAfterBusy",
             .entry = GPNVM_1,
             .events = {Answer(0), DUE, Answer(bootmon::FSR_FLOCKE, 2)},
             .sends = {FSR_READ, FSR_READ},
             .failure = "Flash controller refused GPNVM bit 1 (FLOCKE, locked region)"},
        Case{.name = "NotReadyAfterTheBusyLimit",
             .entry = PAGE_3,
             .events = {Answer(0, 10), DUE, Answer(0, proto::STATUS_TIMEOUT_MS)},
             .sends = {FSR_READ, FSR_READ},
             .failure = "Flash controller not ready after page 3"},
        Case{.name = "SlowBusyAnswerJustInsideTheLimit",
             .entry = GPNVM_1,
             .events = {Answer(0, proto::STATUS_TIMEOUT_MS - 1), DUE,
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
    if (e.kind == Event::Data) host.machine.OnData(e.bytes, e.atMs * US);
    if (e.kind == Event::Silence) {
      ASSERT_TRUE(host.limitRunning);
      host.limitRunning = false;
      host.machine.OnAnswerTimeout();
    }
    if (e.kind == Event::Due) host.machine.OnStatusDue(e.atMs * US);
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
               .events = Then(Words(ID_WORDS), {Answer(0, 10), DUE, Answer(FRDY, 12)}),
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
                          Answer(ID_WORDS[3]),
                          Answer(FRDY)},
               .sends = IdSends(4, {FSR_READ}),
               .identified = ID_TEXT,
               .raw = "?!"},
        IdCase{
            .name = "ControllerStaysInTheMode",
            .events = Then(Words(ID_WORDS), {Answer(0, 10), DUE, Answer(0, 10 + proto::STATUS_TIMEOUT_MS)}),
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

// Each status read gets its own answer limit, however little of the busy limit is left, and a
// busy controller is asked again the moment it answers, with no pause of the host's.
TEST(AnswerMachine, EachStatusReadHasItsOwnLimitAndBusyAsksAgainAtOnce) {
  RecordingHost host;
  host.machine.Sent(PAGE_3, 0);
  host.machine.OnData(Word(0), (proto::STATUS_TIMEOUT_MS - 1) * US);
  EXPECT_EQ(host.sends, (std::vector<std::string>{FSR_READ, FSR_READ}));
  EXPECT_EQ(host.delays, std::vector<int64_t>{});
  EXPECT_EQ(host.limits,
            (std::vector<int>{proto::STATUS_ANSWER_TIMEOUT_MS, proto::STATUS_ANSWER_TIMEOUT_MS}));
  EXPECT_TRUE(host.limitRunning);
  EXPECT_TRUE(host.machine.Waiting());
}

// Bytes while nothing is awaited are the monitor's own; a delay that ends after the job ended
// sends nothing.
TEST(AnswerMachine, IdleBytesAreShownAndALateDelaySendsNothing) {
  RecordingHost host;
  host.machine.OnData("V1.0\n\r", 0);
  EXPECT_EQ(host.raw, "V1.0\n\r");
  host.machine.Sent(PAGE_3, 0);
  host.machine.OnData(Word(0), 1 * US);
  host.machine.Reset();
  host.machine.OnStatusDue(2 * US);
  host.machine.OnAnswerTimeout();
  EXPECT_EQ(host.sends, (std::vector<std::string>{FSR_READ, FSR_READ}));
  EXPECT_EQ(host.failure, std::nullopt);
}

// One page as the board takes it: the command goes out at sentUs, status reads answer after
// roundTripUs each, and the page is done busyUs after its command.
struct Page {
  int64_t busyUs;
  int64_t roundTripUs;
  int64_t lateUs = 0;  // the host's delay ends this much after it was due
};

// Plays one page against the machine at sentUs: waits the delay the machine asks for (if any),
// then answers each status read. Returns the status reads the page took.
int PlayPage(RecordingHost& host, uint32_t page, int64_t sentUs, Page p) {
  const size_t sendsBefore = host.sends.size();
  const size_t delaysBefore = host.delays.size();
  host.machine.Sent({"W400E0804,5A00" + std::string(1, char('0' + page)) + "03#", Await::PageReady, page},
                    sentUs);
  int64_t now = sentUs;
  if (host.delays.size() > delaysBefore) {
    EXPECT_EQ(host.sends.size(), sendsBefore);  // nothing asked before its time
    now += host.delays.back() + p.lateUs;
    host.machine.OnStatusDue(now);
  }
  while (host.machine.Waiting() && !host.failure) {
    EXPECT_EQ(host.sends.back(), FSR_READ);
    now += p.roundTripUs;
    // The board answers as it stands half-way through the round trip.
    const bool ready = now - p.roundTripUs / 2 >= sentUs + p.busyUs;
    host.machine.OnData(Word(ready ? bootmon::FSR_FRDY : 0), now);
  }
  return int(host.sends.size() - sendsBefore);
}

// The machine learns the board's page time from the pages before and asks the first status read
// of a page about when the page is done; a page that takes longer than those before it is asked
// again at once until it is done, and the busy limit still counts from the page command.
TEST(AnswerMachine, TheFirstStatusReadIsAskedWhenThePageIsDue) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::vector<int> reads;  // status reads per page
  } cases[] = {
      // The first page is asked at once (nothing learned): a 4 ms page at 100 us a round trip
      // takes 41 reads; the next are asked when due.
      {"a steady board", std::vector<Page>(6, {4000, 100}), {41, 2, 2, 2, 2, 2}},
      {"a slow board", std::vector<Page>(4, {50000, 200}), {251, 2, 2, 2}},
      {"one slow page among quick ones",
       {{4000, 100}, {4000, 100}, {4000, 100}, {9000, 100}, {4000, 100}},
       {41, 2, 2, 52, 2}},
      // A first read that finds the page done already was asked late: the next are asked
      // earlier until a first read finds the page busy again.
      {"a timer that wakes late", std::vector<Page>(10, {4000, 100, 700}), {41, 1, 1, 2, 1, 2, 1, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    std::vector<int> reads;
    int64_t at = 0;
    for (size_t k = 0; k < c.pages.size(); ++k) {
      reads.push_back(PlayPage(host, uint32_t(k), at, c.pages[k]));
      at += 100000;
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(host.resumes, int(c.pages.size()));
    EXPECT_EQ(host.failure, std::nullopt);
  }
}

// A page that never ends fails the job at the busy limit counted from its command, however late
// its first read was asked; what the monitor says before that read is its own words.
TEST(AnswerMachine, ALearnedDelayKeepsTheBusyLimitAndShowsUnaskedBytes) {
  RecordingHost host;
  PlayPage(host, 0, 0, {4000, 100});
  PlayPage(host, 1, 100000, {4000, 100});
  ASSERT_EQ(host.delays.size(), 1u);
  host.machine.Sent(PAGE_3, 200000);
  ASSERT_EQ(host.delays.size(), 2u);
  host.machine.OnData("hello", 201000);
  EXPECT_EQ(host.raw, "hello");
  EXPECT_FALSE(host.limitRunning);  // nothing asked, nothing can be late
  const size_t sends = host.sends.size();
  host.machine.OnStatusDue(200000 + host.delays.back());
  EXPECT_EQ(host.sends.size(), sends + 1);
  host.machine.OnData(Word(0), 200000 + (proto::STATUS_TIMEOUT_MS - 1) * US);
  EXPECT_EQ(host.failure, std::nullopt);
  host.machine.OnData(Word(0), 200000 + proto::STATUS_TIMEOUT_MS * US);
  EXPECT_EQ(host.failure, "Flash controller not ready after page 3");
  EXPECT_FALSE(host.machine.Waiting());
}

}  // namespace
