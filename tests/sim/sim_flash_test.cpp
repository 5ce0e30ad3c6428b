// A whole flash through the real serial port into the simulated module: the path the tool
// takes with the "sim" backend, from DetectDevice to what lands in the simulated flash.
#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/monitor_protocol.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "bootmon/run_clock.h"
#include "common/image_buffer.h"
#include "common/log.h"
#include "sim/sim_module.h"
#include "support/port_pty.h"
#include "support/stamped.h"

namespace {

using bootmon_test::RunUntil;

// What a job that hears the board sends before its queue.
const std::string IDENTITY_READ =
    "N#W400E0804,5A00000E#w00080000,#w00080004,#w00080008,#w0008000C,#W400E0804,5A00000F#w400E0808,#";

size_t CommandCount(const std::vector<uint8_t>& image, int32_t secure) {
  size_t commands = 0;
  for (const std::string& s : bootmon::BuildFlashCommands(image, secure))
    commands += size_t(std::count(s.begin(), s.end(), '#'));
  return commands;
}

uint64_t Bytes(const std::vector<uint8_t>& image, int32_t secure) {
  uint64_t bytes = 0;
  for (const std::string& s : bootmon::BuildFlashCommands(image, secure)) bytes += s.size();
  return bytes;
}

class SimFlash : public ::testing::Test {
 protected:
  // A fast pace and a flash that is never busy, unless a test says otherwise. The port asks
  // the module what its board took in, as the tool does with the "sim" backend.
  SimFlash() : clock(fwm::MakeTime(2026, 1, 2, 3, 4)), log(sink, clock), pump(port, log) {
    pump.SetInterval(1);
    port.SetTakenInCount([this](const std::string& name) { return sim.BytesTakenIn(name); });
    sim.Monitor().SetBusyTime({});
    QObject::connect(&pump, &bootmon::Pump::finished, [this](bool ok) { results.push_back(ok); });
  }

  void Start(const std::vector<uint8_t>& image, int32_t secure) {
    port.SetDevice(*sim.DetectDevice());
    port.Open();
    pump.Start(bootmon::BuildFlashQueue(image, secure));
  }

  sim::SimModule sim;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock;
  fwm::Log log;
  bootmon::QtBootPort port;
  bootmon::Pump pump;
  std::vector<bool> results;
};

TEST_F(SimFlash, ImageLandsInTheSimulatedFlash) {
  std::vector<uint8_t> image(1000);
  std::iota(image.begin(), image.end(), uint8_t{7});
  Start(image, 1);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  // "Done" waits until the board has taken in every byte; its thread may still be working
  // through the last of them.
  EXPECT_EQ(sim.Board(0).TakenIn(), Bytes(image, 1));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(CommandCount(image, 1)));

  // 1000 bytes take 4 pages, the tail of the last one zero words.
  std::vector<uint8_t> flash = sim.Monitor().Flash();
  std::vector<uint8_t> expected = image;
  expected.resize(size_t{4} * 256, 0);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4L * 256), expected);
  EXPECT_EQ(flash[size_t{4} * 256], 0xFF);
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(sim.Monitor().Gpnvm(), 0b011);
  EXPECT_EQ(sim.Monitor().ModeRegister(), 0x500u);
  EXPECT_TRUE(sim.Monitor().NormalMode());
  EXPECT_EQ(sim.Monitor().Errors(), std::vector<std::string>{});
  EXPECT_FALSE(port.IsOpen());
}

// Whether the default 50 ms tick leaves the flash its busy time is shown on a clock the test
// moves (sim_protocol_test.cpp): on a loaded machine a late tick can bunch two strings, so a
// run of the real pump against the real busy time would say more about the machine.

// A pump that sends the next page while the flash still programs the last one is caught: the
// write is a protocol error and the page under way comes out spoiled. (The busy time here is
// far longer than any pace could hide, so the outcome does not depend on the machine's speed.)
TEST_F(SimFlash, SendingDuringTheBusyTimeIsCaughtAndSpoilsThePage) {
  sim.Monitor().SetBusyTime(std::chrono::seconds(60));
  std::vector<uint8_t> image(size_t{2} * 256, 0x11);
  Start(image, 0);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(CommandCount(image, 0)));
  std::vector<std::string> errors = sim.Monitor().Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "ERROR: write to 0x00080100 while the flash is busy with page 0");
  std::vector<uint8_t> flash = sim.Monitor().Flash();
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 256), std::vector<uint8_t>(256, 0xEE));
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), std::vector<uint32_t>{0});  // page 1's commit was dropped
}

// The pump's thread stops, longer than the monitor's limits, right after the board answered
// "busy" to the first status read of page 1, and the page is done while the pump does not run
// (the board's clock jumps past the busy time meanwhile, so that "busy" is certain and so is
// the end). The stale "busy" read after the stop is not the board's: the job is done.
TEST_F(SimFlash, APageDoneWhileThePumpWasStoppedIsNotABoardThatHangs) {
  std::atomic<int64_t> skippedMs{0};
  sim.Monitor().SetClock([&skippedMs] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(skippedMs.load());
  });
  pump.SetPace(bootmon::Pace::Ready);
  std::vector<uint8_t> image(size_t{4} * 256, 0x42);
  const std::vector<bootmon::QueueEntry> queue = bootmon::BuildFlashQueue(image, 0);
  std::vector<int> commits;  // the positions of the page commits in the queue
  for (size_t i = 0; i < queue.size(); ++i)
    if (queue[i].after == bootmon::Await::PageReady) commits.push_back(int(i));
  ASSERT_GE(commits.size(), 2u);
  const int commit = commits[1];
  const auto busy = std::chrono::hours(1);
  bool stopped = false;
  QObject::connect(&pump, &bootmon::Pump::progressChanged, [&](int position, int) {
    // Next out: page 1's commit, which alone keeps the flash busy.
    if (position == commit) sim.Monitor().SetBusyTime(busy);
    if (position != commit + 1 || stopped) return;
    stopped = true;
    // The status read goes out once this slot has returned; the stop comes after it.
    QTimer::singleShot(0, [&] {
      // The commit, then the status read right behind it.
      const std::string read = queue[size_t(commit)].bytes + "w400E0808,#";
      const auto taken = [&] {
        const std::string got = sim.Monitor().Received();
        return got.size() >= read.size() && got.compare(got.size() - read.size(), read.size(), read) == 0;
      };
      const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(bootmon_test::WAIT_MS);
      while (!taken() && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(taken());
      EXPECT_EQ(sim.Monitor().Status() & sim::SimMonitor::FSR_FRDY, 0u);  // the answer said busy
      sim.Monitor().SetBusyTime({});
      skippedMs += std::chrono::duration_cast<std::chrono::milliseconds>(busy).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(bootmon::protocol::STATUS_TIMEOUT_MS +
                                                            bootmon::protocol::STATUS_ANSWER_TIMEOUT_MS +
                                                            bootmon::RunClock::STALL_MS));
    });
  });
  Start(image, 0);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(results, std::vector<bool>{true}) << pump.LastFailure();
  ASSERT_TRUE(sim.Monitor().WaitForCommands(CommandCount(image, 0)));
  EXPECT_EQ(sim.Monitor().Errors(), std::vector<std::string>{});
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// The board vanishes mid-job: the pump still comes to its end and the port is closed,
// with only the pages sent before the hang-up in the flash.
TEST_F(SimFlash, BoardVanishingMidJobEndsTheJob) {
  std::vector<uint8_t> image(size_t{16} * 256, 0x5A);
  Start(image, 0);
  // "N#" and the two mode-register writes, then three pages with their commits. The pump runs on this
  // thread's event loop, so wait by running it.
  ASSERT_TRUE(RunUntil([&] { return sim.Monitor().CommandCount() >= 3 + 3 * 65; }));
  sim.Hangup();
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_FALSE(port.IsOpen());
  size_t pages = sim.Monitor().ProgrammedPages().size();
  EXPECT_GE(pages, 3u);
  EXPECT_LT(pages, 17u);
  EXPECT_FALSE(sim.DetectDevice());
}

// A board that hangs part-way (plugged in, reading nothing more) leaves the rest in the host's
// queue: the job fails naming what never arrived, and never says "Done".
TEST_F(SimFlash, BoardThatStopsReadingIsNeverDone) {
  std::vector<uint8_t> image(1000, 0x3C);
  sim.Board(0).SetStopReadingAfter(500);
  pump.SetDrainTimeout(200);
  Start(image, 0);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{false});
  const std::string expected = "Write failed: " + *sim.DetectDevice() + ": " +
                               std::to_string(Bytes(image, 0) - 500) + " bytes not delivered after 200 ms";
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines.back(), "02/01/2026 03:04 " + expected);
  EXPECT_EQ(std::count_if(sink.lines.begin(), sink.lines.end(),
                          [](const std::string& l) { return l.ends_with(" Done"); }),
            0);
  EXPECT_EQ(sim.Board(0).TakenIn(), 500u);
  EXPECT_FALSE(port.IsOpen());
}

// The default pace puts exactly the queue on the wire, in order: no status reads, no read-back,
// no identity read. The ready pace first reads the identifier ("N#", STUI, four word reads,
// SPUI, status reads), then sends the same strings with status reads after each flash command
// and, with verify, the read-back after them.
TEST_F(SimFlash, WhatEachPaceSendsOnTheWire) {
  std::vector<uint8_t> image(700);
  std::iota(image.begin(), image.end(), uint8_t{3});
  const std::vector<std::string> queue = bootmon::BuildFlashCommands(image, 1);
  std::string joined;
  for (const std::string& s : queue) joined += s;

  Start(image, 1);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(CommandCount(image, 1)));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(sim.Monitor().Received(), joined);
  EXPECT_EQ(sim.Monitor().Received().find("5A00000E#"), std::string::npos);

  sim::SimModule ready;
  results.clear();
  pump.SetPace(bootmon::Pace::Ready);
  pump.SetVerify(true);
  port.SetDevice(*ready.DetectDevice());
  port.Open();
  pump.ProgramFlash(fwm::ImageBuffer(image), 1);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  const std::string wire = ready.Monitor().Received();
  EXPECT_TRUE(wire.starts_with(IDENTITY_READ)) << wire.substr(0, IDENTITY_READ.size());
  std::string withoutReads;
  for (size_t i = 0; i < wire.size();) {
    const size_t end = wire.find('#', i) + 1;
    if (wire[i] != 'w' && wire.compare(i, end - i, "W400E0804,5A00000D#") != 0)
      withoutReads += wire.substr(i, end - i);
    i = end;
  }
  EXPECT_EQ(withoutReads, "N#W400E0804,5A00000E#W400E0804,5A00000F#" + joined);
  EXPECT_EQ(ready.Monitor().Errors(), std::vector<std::string>{});
}

std::string IdText(const sim::SimMonitor::UniqueId& words) {
  std::string text;
  for (uint32_t w : words) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", unsigned(w));
    text += digits;
  }
  return text;
}

// Each pace and switch on a board of its own: a job that hears the board reads the identifier
// and logs it before "Start flash programming", and the flash still holds the image; the
// default pace without verify reads nothing and sends the queue's bytes alone. A board without
// an identifier gives the line that says so, and the job goes on.
TEST_F(SimFlash, TheIdentityIsReadWhenTheJobHearsTheBoard) {
  struct Case {
    const char* name;
    bootmon::Pace pace;
    bool verify;
    bool readIdentity;
    bool zeroId;
    bool reads;
  } cases[] = {
      {"ready", bootmon::Pace::Ready, false, false, false, true},
      {"50ms with verify", bootmon::Pace::Tick50ms, true, false, false, true},
      {"50ms without verify", bootmon::Pace::Tick50ms, false, false, false, false},
      {"50ms asked for it", bootmon::Pace::Tick50ms, false, true, false, true},
      {"ready, a board answering zeros", bootmon::Pace::Ready, true, false, true, true},
  };
  std::vector<uint8_t> image(600);
  std::iota(image.begin(), image.end(), uint8_t{9});
  std::string joined;
  for (const std::string& s : bootmon::BuildFlashCommands(image, 0)) joined += s;
  const std::vector<uint8_t> flashed = bootmon::protocol::ImageAsFlashed(image);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimModule board;
    board.Monitor().SetBusyTime({});
    sim::SimFaults faults;
    faults.zeroUniqueId = c.zeroId;
    board.Monitor().SetFaults(faults);
    sink.lines.clear();
    results.clear();
    pump.SetPace(c.pace);
    pump.SetVerify(c.verify);
    pump.SetReadIdentity(c.readIdentity);
    port.SetDevice(*board.DetectDevice());
    port.Open();
    pump.ProgramFlash(fwm::ImageBuffer(image), 0);
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
    // At the 50 ms pace "Done" comes once the board has taken in every byte; its thread may
    // still be working through the last of them, the identity read's commands included.
    const size_t identityCommands = size_t(std::count(IDENTITY_READ.begin(), IDENTITY_READ.end(), '#'));
    ASSERT_TRUE(board.Monitor().WaitForCommands(CommandCount(image, 0) + (c.reads ? identityCommands : 0)));

    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(board.Monitor().Errors(), std::vector<std::string>{});
    EXPECT_TRUE(std::equal(flashed.begin(), flashed.end(), board.Monitor().Flash().begin()));
    const std::string id = c.reads && !c.zeroId ? IdText(board.Monitor().UniqueIdWords()) : "";
    EXPECT_EQ(pump.BoardId(), id);
    std::vector<std::string> expected = {"Start flash programming"};
    if (c.reads)
      expected.insert(expected.begin(),
                      id.empty() ? "No unique identifier from the board" : "Board id: " + id);
    const std::vector<std::string> stamped = fwm_test::StampedLines(sink.lines, "02/01/2026 03:04 ");
    ASSERT_GE(stamped.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(stamped.begin(), stamped.begin() + long(expected.size())), expected);
    if (c.reads) {
      EXPECT_TRUE(board.Monitor().Received().starts_with(IDENTITY_READ));
    } else {
      EXPECT_EQ(board.Monitor().Received(), joined);
    }
  }
}

}  // namespace
