// The ready-polled pace and the verify after flashing, on a scripted port that plays a small
// monitor: it keeps what the page writes store, answers word reads as 4 raw bytes and the
// status register from a script. Each case names the one thing its monitor does differently.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/monitor_protocol.h"
#include "bootmon/qt/pump.h"
#include "bootmon/run_clock.h"
#include "support/port_pty.h"
#include "support/scripted_port.h"
#include "support/stamped.h"

namespace {

namespace proto = bootmon::protocol;
using bootmon::Pace;
using bootmon::Pump;
using bootmon_test::RunUntil;
using fwm_test::ScriptedPort;

const std::string STAMP = "02/01/2026 03:04 ";
const std::string HYPHENS(46, '-');
const std::string FSR_READ = "w400E0808,#";

uint32_t Hex(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = v << 4 | uint32_t(c <= '9' ? c - '0' : c - 'A' + 10);
  return v;
}

// A write to the flash command register alone, as the queue sends each page commit and GPNVM
// command (the verify's get-GPNVM goes out with its result read behind it; the identity read's
// STUI and SPUI are not the queue's).
bool IsFlashCommand(std::string_view w) {
  return w.size() == 19 && w.rfind("W400E0804,", 0) == 0 && !w.ends_with("0E#") && !w.ends_with("0F#");
}

std::string Word(uint32_t v) {
  return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

const uint32_t UNIQUE_ID[4] = {0x0123ABCD, 0x456789EF, 0x00000001, 0xFEDCBA98};
const std::string BOARD_ID_LINE = "Board id: 0123ABCD456789EF00000001FEDCBA98";

// The monitor behind the scripted port. Programmed pages land in `flash` when their
// erase-and-write command comes, unless the status script says the command failed.
struct Monitor {
  std::map<uint32_t, uint32_t> latch;  // written since the last page command
  std::map<uint32_t, uint32_t> flash;  // what a word read of flash answers
  uint32_t gpnvm = 0;
  uint32_t frr = 0;
  // FSR answers after each flash command, in order; FRDY once the list is used up.
  std::map<int, std::deque<uint32_t>> fsrAfterCommand;  // keyed by the command's order, from 0
  int commands = -1;
  int fsrReads = 0;
  std::optional<uint32_t> corruptAddress;            // the byte there reads back inverted
  bool silentOnFlashReads = false;                   // word reads of flash get no answer
  static constexpr uint32_t NO_ANSWER = 0xFFFFFFFF;  // in a status script: no answer from then on
  size_t flashReadBytes = SIZE_MAX;  // answer only this many bytes of flash reads, then nothing
  bool idMode = false;               // between STUI and SPUI the flash base reads the identifier

  std::string Answer(std::string_view w) {
    std::string out;
    size_t i = 0;
    while (i < w.size()) {
      if (w.substr(i, 2) == "N#") {
        out += "\n\r";
        i += 2;
      } else if (w[i] == 'W') {
        const size_t comma = w.find(',', i), hash = w.find('#', i);
        const uint32_t addr = Hex(w.substr(i + 1, comma - i - 1)),
                       value = Hex(w.substr(comma + 1, hash - comma - 1));
        if (addr == bootmon::REG_EFC0_FCR)
          Command(value);
        else if (addr >= bootmon::START_ADDRESS && addr < 0x00100000)
          latch[addr] = value;
        i = hash + 1;
      } else if (w[i] == 'w') {
        const size_t hash = w.find('#', i);
        out += Read(Hex(w.substr(i + 1, 8)));
        i = hash + 1;
      } else {
        i = w.find('#', i) + 1;
      }
    }
    return out;
  }

  void Command(uint32_t value) {
    const uint32_t cmd = value & 0xFF, arg = value >> 8 & 0xFFFF;
    if (cmd == bootmon::FCMD_START_UNIQUE_ID || cmd == bootmon::FCMD_STOP_UNIQUE_ID) {
      idMode = cmd == bootmon::FCMD_START_UNIQUE_ID;
      return;
    }
    if (cmd == bootmon::FCMD_GET_GPNVM) {
      frr = gpnvm;
      return;
    }
    ++commands;
    if (Failed()) {
      latch.clear();
      return;
    }
    if (cmd == bootmon::FCMD_ERASE_WRITE_PAGE) flash.merge(latch);
    if (cmd == bootmon::FCMD_SET_GPNVM) gpnvm |= 1u << arg;
    latch.clear();
  }
  bool Failed() const {
    auto it = fsrAfterCommand.find(commands);
    if (it == fsrAfterCommand.end()) return false;
    for (uint32_t f : it->second)
      if (f & (bootmon::FSR_FCMDE | bootmon::FSR_FLOCKE)) return true;
    return false;
  }

  std::string Read(uint32_t addr) {
    if (addr == bootmon::REG_EFC0_FSR) {
      ++fsrReads;
      auto& script = fsrAfterCommand[commands];
      if (script.empty()) return Word(bootmon::FSR_FRDY);
      const uint32_t f = script.front();
      if (f == NO_ANSWER) return {};
      if (script.size() > 1 || f == 0) script.pop_front();
      if (script.empty() && f == 0) script.push_back(0);  // a trailing 0 means never ready
      return Word(f);
    }
    if (addr == bootmon::REG_EFC0_FRR) return Word(frr);
    if (idMode && addr - bootmon::UNIQUE_ID_ADDRESS < 16)
      return Word(UNIQUE_ID[(addr - bootmon::UNIQUE_ID_ADDRESS) / 4]);
    if (silentOnFlashReads) return {};
    if (flashReadBytes < 4) return std::string(std::exchange(flashReadBytes, 0), '\0');
    if (flashReadBytes != SIZE_MAX) flashReadBytes -= 4;
    std::string bytes = Word(flash.count(addr) ? flash[addr] : 0xFFFFFFFF);
    if (corruptAddress && *corruptAddress / 4 == addr / 4) bytes[*corruptAddress % 4] ^= char(0xFF);
    return bytes;
  }
};

// 600 bytes: three pages, the last one zero-padded.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(600);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  return image;
}

class ReadyPump : public testing::Test {
 protected:
  ReadyPump() : clock(fwm::MakeTime(2026, 1, 2, 3, 4)), log(sink, clock), pump(port, log) {
    pump.SetInterval(1);
    pump.SetPace(Pace::Ready);
    QObject::connect(&pump, &Pump::finished, [this](bool ok) { results.push_back(ok); });
    port.reply = [this](std::string_view w) { return monitor.Answer(w); };
    port.SetDevice("ttyTEST");
    port.Open();
  }
  bool Flash(int32_t securityBit = 0) {
    pump.ProgramFlash(fwm::ImageBuffer(Image()), securityBit);
    return RunUntil([this] { return !results.empty(); });
  }
  std::vector<std::string> Stamped() const { return fwm_test::StampedLines(sink.lines, STAMP); }
  // Every line that is not stamped and not the end-of-job rule: the monitor's raw answers.
  std::vector<std::string> RawLines() const {
    std::vector<std::string> out;
    for (const std::string& l : sink.lines)
      if (l.rfind(STAMP, 0) != 0 && l != HYPHENS && l != " ") out.push_back(l);
    return out;
  }
  // The queue's strings in the order they went out, the pump's own reads (and the identity
  // read's "N#", STUI and SPUI) left out.
  std::vector<std::string> QueuedWrites() const {
    std::vector<std::string> out;
    for (const std::string& w : port.writes)
      if (w[0] != 'w' && w.rfind("W400E0804,5A00000D#", 0) != 0 && w != "N#" && w != "W400E0804,5A00000E#" &&
          w != "W400E0804,5A00000F#")
        out.push_back(w);
    return out;
  }

  ScriptedPort port;
  Monitor monitor;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock;
  fwm::Log log;
  Pump pump;
  std::vector<bool> results;
};

// Pass: the flash holds the padded image, every flash command was followed by status reads
// until FRDY and nothing else went out meanwhile, the answers were not logged.
TEST_F(ReadyPump, PollsAfterEveryFlashCommandAndVerifies) {
  struct Case {
    const char* name;
    size_t chunk;                              // answers arrive this many bytes at a time (0: whole)
    std::map<int, std::deque<uint32_t>> busy;  // status answers per flash command
  } cases[] = {
      {"ready at once, whole answers", 0, {}},
      {"ready at once, answers byte by byte", 1, {}},
      {"answers split in threes", 3, {}},
      {"busy twice after page 1, then ready", 0, {{1, {0, 0, bootmon::FSR_FRDY}}}},
      {"busy after every command, split answers",
       3,
       {{0, {0, bootmon::FSR_FRDY}},
        {1, {0, bootmon::FSR_FRDY}},
        {2, {0, 0, bootmon::FSR_FRDY}},
        {3, {0, bootmon::FSR_FRDY}}}},
  };
  pump.SetVerify(true);
  const std::vector<std::string> queue = bootmon::BuildFlashCommands(Image(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor = Monitor();
    monitor.fsrAfterCommand = c.busy;
    port.replyChunk = c.chunk;
    port.writes.clear();
    port.Open();
    sink.lines.clear();
    results.clear();
    ASSERT_TRUE(Flash());

    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(QueuedWrites(), queue);
    const std::vector<uint8_t> flashed = proto::ImageAsFlashed(Image());
    for (size_t a = 0; a < flashed.size(); a += 4)
      ASSERT_EQ(Word(monitor.flash[uint32_t(bootmon::START_ADDRESS + a)]),
                std::string(flashed.begin() + long(a), flashed.begin() + long(a) + 4))
          << a;
    EXPECT_EQ(monitor.gpnvm, 2u);

    // After each flash command only status reads until the first FRDY answer.
    size_t commandsSeen = 0;
    for (size_t i = 0; i < port.writes.size(); ++i) {
      if (!IsFlashCommand(port.writes[i])) continue;
      const auto script = c.busy.count(int(commandsSeen)) ? c.busy.at(int(commandsSeen)).size() : 1;
      ++commandsSeen;
      for (size_t k = 1; k <= script; ++k) ASSERT_EQ(port.writes.at(i + k), FSR_READ) << i;
      if (i + script + 1 < port.writes.size()) {
        EXPECT_NE(port.writes[i + script + 1], FSR_READ) << i;
      }
    }
    EXPECT_EQ(commandsSeen, 4u);  // three pages and GPNVM bit 1

    std::vector<std::string> stamped = Stamped();
    ASSERT_EQ(stamped.size(), 5u);
    EXPECT_EQ(stamped[0], BOARD_ID_LINE);
    stamped.erase(stamped.begin());
    EXPECT_EQ(stamped[0], "Start flash programming");
    EXPECT_EQ(stamped[1], "Verified 768 bytes");
    // The figure counts the image as queued, not the command text that carried it.
    const auto bytes = (long long)Image().size();
    EXPECT_TRUE(
        std::regex_match(stamped[2], std::regex(std::to_string(bytes) + " bytes in [0-9]+\\.[0-9]{2} s")))
        << stamped[2];
    EXPECT_EQ(stamped[3], "Done");
    EXPECT_EQ(RawLines(), std::vector<std::string>{});
    EXPECT_EQ(pump.Position(), pump.Maximum());
  }
}

// Each way the flash controller or the read-back can end a job: one line, no "Done", the rest
// of the queue not sent, the port closed.
TEST_F(ReadyPump, FailuresNameWhatFailed) {
  struct Case {
    const char* name;
    std::map<int, std::deque<uint32_t>> fsr;
    bool verify;
    std::optional<uint32_t> corrupt;
    bool silent;
    size_t partial;
    bool gpnvmUnset;
    std::string line;
    size_t queuedSent;  // strings of the queue that went out before the job ended
  } cases[] = {
      {"FCMDE after page 1",
       {{1, {bootmon::FSR_FRDY | bootmon::FSR_FCMDE}}},
       false,
       {},
       false,
       SIZE_MAX,
       false,
       "Flash controller rejected the command for page 1 (FCMDE, bad command)",
       6},
      {"FLOCKE after page 0, busy first",
       {{0, {0, bootmon::FSR_FRDY | bootmon::FSR_FLOCKE}}},
       false,
       {},
       false,
       SIZE_MAX,
       false,
       "Flash controller refused page 0 (FLOCKE, locked region)",
       4},
      {"FLOCKE on the GPNVM bit",
       {{3, {bootmon::FSR_FLOCKE}}},
       true,
       {},
       false,
       SIZE_MAX,
       false,
       "Flash controller refused GPNVM bit 1 (FLOCKE, locked region)",
       9},
      {"never ready after page 2",
       {{2, {0}}},
       false,
       {},
       false,
       SIZE_MAX,
       false,
       "Flash controller not ready after page 2",
       8},
      {"no answer to the status read after page 1",
       {{1, {Monitor::NO_ANSWER}}},
       false,
       {},
       false,
       SIZE_MAX,
       false,
       "No answer from the board to the status read after page 1",
       6},
      {"byte 0x80105 reads back wrong",
       {},
       true,
       0x00080105,
       false,
       SIZE_MAX,
       false,
       "Verify failed at 0x00080105: wrote 24, read DB",
       9},
      {"last padded byte reads back wrong",
       {},
       true,
       0x000802FF,
       false,
       SIZE_MAX,
       false,
       "Verify failed at 0x000802FF: wrote 00, read FF",
       9},
      {"no answer to the page reads",
       {},
       true,
       {},
       true,
       SIZE_MAX,
       false,
       "Verify failed: no answer from the board",
       9},
      {"half a page answered",
       {},
       true,
       {},
       false,
       128 + 256,
       false,
       "Verify failed: no answer from the board",
       9},
      {"GPNVM bit 1 not set",
       {},
       true,
       {},
       false,
       SIZE_MAX,
       true,
       "Verify failed: GPNVM bit 1 is not set",
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor = Monitor();
    monitor.fsrAfterCommand = c.fsr;
    monitor.corruptAddress = c.corrupt;
    monitor.silentOnFlashReads = c.silent;
    monitor.flashReadBytes = c.partial;
    pump.SetVerify(c.verify);
    port.writes.clear();
    port.Open();
    sink.lines.clear();
    results.clear();
    if (c.gpnvmUnset) {
      // The controller says nothing is wrong, but the bit did not stick.
      port.reply = [this](std::string_view w) {
        std::string a = monitor.Answer(w);
        monitor.gpnvm = 0;
        return a;
      };
    }
    ASSERT_TRUE(Flash());
    port.reply = [this](std::string_view w) { return monitor.Answer(w); };

    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(Stamped(), (std::vector<std::string>{BOARD_ID_LINE, "Start flash programming", c.line}));
    EXPECT_EQ(pump.LastFailure(), c.line);
    EXPECT_EQ(QueuedWrites().size(), c.queuedSent);
    EXPECT_EQ(RawLines(), std::vector<std::string>{});
    EXPECT_TRUE(pump.Queue().empty());
    EXPECT_FALSE(port.IsOpen());
  }
}

// A controller that stays busy is named as such even when its answers are slow: the last
// status read before the busy limit still gets its answer, which says "busy".
TEST_F(ReadyPump, ASlowBusyAnswerIsNotSilence) {
  monitor.fsrAfterCommand = {{0, {0}}};
  port.replyDelayMs = 200;
  ASSERT_TRUE(Flash());
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(pump.LastFailure(), "Flash controller not ready after page 0");
  EXPECT_GE(monitor.fsrReads, 3);
}

// The pump's thread stops (a write to a stdout nobody reads, a stopped process) for longer than
// both limits while the board is busy with page 1; the board is ready long before the pump runs
// again. Only the pump's own running time counts: the stale "busy" is asked again, not taken for a
// controller that hangs, and a limit found overdue right after the stop waits for the answer that
// came meanwhile.
TEST_F(ReadyPump, AStopOfThePumpIsNotTheBoards) {
  const auto stop = std::chrono::milliseconds(proto::STATUS_TIMEOUT_MS + proto::STATUS_ANSWER_TIMEOUT_MS +
                                              bootmon::RunClock::STALL_MS);
  struct Case {
    const char* name;
    bool inTheWrite;  // the pump stops in the write of the status read itself
    int answerMs;     // else the answer comes this long after the read, and the stop at 1 ms
  } cases[] = {
      {"stopped while the status read goes out", true, 0},
      {"stopped while the answer is on its way", false, 30},
      {"stopped past the answer's limit, the answer behind it", false, proto::STATUS_ANSWER_TIMEOUT_MS + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor = Monitor();
    monitor.fsrAfterCommand = {{1, {0, bootmon::FSR_FRDY}}};
    port.writes.clear();
    port.Open();
    sink.lines.clear();
    results.clear();
    bool stopped = false;
    port.reply = [&](std::string_view w) {
      std::string answer = monitor.Answer(w);
      if (stopped || w != FSR_READ || monitor.commands != 1) return answer;
      stopped = true;
      if (c.inTheWrite) {
        std::this_thread::sleep_for(stop);
        return answer;
      }
      QTimer::singleShot(c.answerMs, [this, answer] {
        if (port.IsOpen() && port.OnRxData) port.OnRxData(answer);
      });
      QTimer::singleShot(1, [stop] { std::this_thread::sleep_for(stop); });
      return std::string();
    };
    ASSERT_TRUE(Flash());
    port.reply = [this](std::string_view w) { return monitor.Answer(w); };

    EXPECT_TRUE(stopped);
    EXPECT_EQ(results, std::vector<bool>{true}) << pump.LastFailure();
    EXPECT_EQ(Stamped().back(), "Done");
    // After SPUI, twice after page 1, once after each other page and GPNVM bit 1.
    EXPECT_EQ(monitor.fsrReads, 6);
  }
}

// The security bit's GPNVM command is polled like any other.
TEST_F(ReadyPump, TheSecurityBitIsPolledToo) {
  ASSERT_TRUE(Flash(1));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(monitor.gpnvm, 3u);
  EXPECT_EQ(monitor.fsrReads, 6);  // after SPUI, three pages and two GPNVM bits
}

// The default pace sends exactly the queue: no status reads, no read-back, no summary line.
TEST_F(ReadyPump, TheTickPaceSendsTheQueueAlone) {
  pump.SetPace(Pace::Tick50ms);
  ASSERT_TRUE(Flash());
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(port.writes, bootmon::BuildFlashCommands(Image(), 0));
  EXPECT_EQ(monitor.fsrReads, 0);
  EXPECT_FALSE(monitor.idMode);
  EXPECT_EQ(pump.BoardId(), "");
  EXPECT_EQ(Stamped(), (std::vector<std::string>{"Start flash programming", "Done"}));
  // Without polling, the monitor's answer to "N#" is an ordinary raw line, as before.
  EXPECT_EQ(RawLines(), std::vector<std::string>{"\n\r"});
}

// A monitor that answers "N#" with more than "\n\r" in one chunk: the rest is shown, the
// pump goes on (the identity read's "N#" and the queue's each get it).
TEST_F(ReadyPump, ExtraTalkAfterTheNormalModeAnswerIsLogged) {
  port.reply = [this](std::string_view w) {
    std::string a = monitor.Answer(w);
    return w.rfind("N#", 0) == 0 ? a + ">" : a;
  };
  ASSERT_TRUE(Flash());
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(RawLines(), (std::vector<std::string>{">", ">"}));
  EXPECT_EQ(Stamped().front(), BOARD_ID_LINE);
}

}  // namespace
