// A whole flash through the real serial port into the simulated module: the path the tool
// takes with the "sim" backend, from DetectDevice to what lands in the simulated flash.
#include <gtest/gtest.h>

#include <QObject>
#include <algorithm>
#include <numeric>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/image_buffer.h"
#include "common/log.h"
#include "sim/sim_module.h"
#include "support/port_pty.h"

namespace {

using bootmon_test::RunUntil;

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
  expected.resize(4 * 256, 0);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4 * 256), expected);
  EXPECT_EQ(flash[4 * 256], 0xFF);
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
  std::vector<uint8_t> image(2 * 256, 0x11);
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

// The board vanishes mid-job: the pump still comes to its end and the port is closed,
// with only the pages sent before the hang-up in the flash.
TEST_F(SimFlash, BoardVanishingMidJobEndsTheJob) {
  std::vector<uint8_t> image(16 * 256, 0x5A);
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

// The default pace puts exactly the queue on the wire, in order: no status reads, no read-back.
// The ready pace sends the same strings with status reads after each flash command and, with
// verify, the read-back after them.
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
  std::string withoutReads;
  for (size_t i = 0; i < wire.size();) {
    const size_t end = wire.find('#', i) + 1;
    if (wire[i] != 'w' && wire.compare(i, end - i, "W400E0804,5A00000D#") != 0)
      withoutReads += wire.substr(i, end - i);
    i = end;
  }
  EXPECT_EQ(withoutReads, joined);
  EXPECT_EQ(ready.Monitor().Errors(), std::vector<std::string>{});
}

}  // namespace
