// The simulated module as a device-access backend: finding the board, its test knobs, the
// dump folder, and the audio device.
#include "sim/sim_module.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <thread>

#include "actions/config_request.h"
#include "sim/sim_audio_device.h"
#include "sim_terminal.h"

namespace {

namespace fs = std::filesystem;
using bootmon_test::CommitText;
using bootmon_test::PageText;
using bootmon_test::SimTerminal;
using bootmon_test::WordText;
using sim::SimAudioDevice;
using sim::SimModule;
using sim::SimSettings;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fwm-sim-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr size_t CONFIG_BLOCK_SIZE = 1024;

std::array<uint8_t, CONFIG_BLOCK_SIZE> Block(uint8_t seed) {
  std::array<uint8_t, CONFIG_BLOCK_SIZE> b{};
  std::iota(b.begin(), b.end(), seed);
  return b;
}

constexpr const char* DEFAULT_FILTER = "vid_1209&pid_0001";

// The block in the request the configuration writer sends it in.
int SendBlock(actions::ControlTransfer& device, std::span<const uint8_t> block) {
  return device.Send(actions::CONFIG_BLOCK_REQUEST_TYPE, actions::CONFIG_BLOCK_REQUEST,
                     actions::CONFIG_BLOCK_VALUE, actions::CONFIG_BLOCK_INDEX, block,
                     actions::CONFIG_BLOCK_TIMEOUT_MS);
}

TEST(SimModuleDetect, ReportsItsTerminalWhileInBootMode) {
  SimModule sim;
  std::optional<std::string> port = sim.DetectDevice();
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, sim.PortName());
  EXPECT_TRUE(port->starts_with("/dev/pts/")) << *port;
  SimTerminal term(*port);
  EXPECT_TRUE(::isatty(term.Fd()));
  EXPECT_EQ(sim.DetectDevice(), port);  // the same board for the life of the module

  sim.SetBootMode(false);
  EXPECT_FALSE(sim.DetectDevice());
  sim.SetBootMode(true);
  EXPECT_EQ(sim.DetectDevice(), port);

  SimModule other;
  EXPECT_NE(other.DetectDevice(), port);
}

// A monitor that stops reading makes the tool's writes back up until they cannot go on;
// once it reads again, everything that waited is taken in order.
TEST(SimModuleKnobs, StoppedReadingBlocksWritesUntilResumed) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  sim.SetReading(false);
  std::string lots;
  const size_t count = 256 * 1024 / 20;
  for (size_t i = 0; i < count; ++i) lots += WordText(0x20000000 + 4 * (i % 1024), static_cast<uint32_t>(i));
  size_t taken = term.SendWhatFits(lots);
  EXPECT_LT(taken, lots.size());
  EXPECT_EQ(sim.Monitor().CommandCount(), 0u);

  sim.SetReading(true);
  term.Send(std::string_view(lots).substr(taken));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(count));
  EXPECT_EQ(sim.Monitor().Received(), lots);
  EXPECT_TRUE(sim.Monitor().Errors().empty());
}

// The board hangs part-way: it takes in exactly the bytes up to the knob's count and nothing
// after, yet stays plugged in; the module says how much its board took, which the tool's port
// cannot learn from a pseudo-terminal.
TEST(SimModuleKnobs, BoardHangsAfterItsByteCountAndSaysWhatItTook) {
  SimSettings settings;
  settings.faults.stopReadingAfterBytes = 25;
  SimModule sim(settings);
  const std::string port = *sim.DetectDevice();
  EXPECT_EQ(sim.BytesTakenIn(port), 0u);
  EXPECT_EQ(sim.BytesTakenIn("/dev/null"), std::nullopt);
  SimTerminal term(port);
  const std::string sent = "N#" + WordText(0x20000000, 1) + WordText(0x20000004, 2);
  term.Send(sent);
  ASSERT_TRUE(sim.Monitor().WaitForCommands(2));
  EXPECT_EQ(sim.BytesTakenIn(port), 25u);
  EXPECT_EQ(sim.Monitor().Received(), sent.substr(0, 25));
  EXPECT_EQ(sim.DetectDevice(), port);
  pollfd p{term.Fd(), POLLIN, 0};
  ::poll(&p, 1, 0);
  EXPECT_FALSE(p.revents & POLLHUP) << "the terminal must stay open";
}

TEST(SimModuleKnobs, HangupClosesThePortUnderTheTool) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  term.Send("N#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(1));
  sim.Hangup();

  pollfd p{term.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, bootmon_test::SIM_WAIT_MS), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_LT(::write(term.Fd(), "N#", 2), 0);
  EXPECT_FALSE(sim.DetectDevice());
}

// The board unplugged part-way: it takes in exactly the bytes up to the knob's count, then the
// terminal hangs up under the tool and detection no longer finds it.
TEST(SimModuleKnobs, BoardVanishesAfterItsByteCount) {
  SimSettings settings;
  settings.faults.vanishAfterBytes = 25;
  SimModule sim(settings);
  SimTerminal term(*sim.DetectDevice());
  const std::string sent = "N#" + WordText(0x20000000, 1) + WordText(0x20000004, 2);
  term.Send(sent);
  pollfd p{term.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, bootmon_test::SIM_WAIT_MS), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  ASSERT_TRUE(sim.Board(0).HungUp());
  EXPECT_EQ(sim.Monitor().Received(), sent.substr(0, 25));
  EXPECT_EQ(sim.Monitor().CommandCount(), 2u);
  EXPECT_FALSE(sim.DetectDevice());
  EXPECT_TRUE(sim.DetectAllDevices().empty());
}

// Normal mode through the terminal, as a flasher that checks its work talks to the board:
// poll the status register until the page is done, read words back as raw bytes, and find
// that a bulk read of the flash answers zeros whatever it holds.
TEST(SimModuleReads, ReadBackThroughTheTerminal) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  term.Send("N#" + WordText(0x00080000, 0x44332211) + WordText(0x00080004, 0x88776655) + CommitText(0));
  ASSERT_EQ(term.Read(2), "\n\r");
  std::string status;
  for (int polls = 0; polls < 10000; ++polls) {
    term.Send("w400E0808,#");
    status = term.Read(4);
    ASSERT_EQ(status.size(), 4u);
    if (status[0] & 1) break;
  }
  EXPECT_EQ(status, std::string("\x01\x00\x00\x00", 4));
  term.Send("w00080000,#w00080004,#R00080000,8#w00080008,#");
  EXPECT_EQ(term.Read(20),
            std::string("\x11\x22\x33\x44\x55\x66\x77\x88") + std::string(8, '\0') + std::string(4, '\xFF'));
  EXPECT_TRUE(sim.Monitor().Errors().empty());
}

// Several boards, each its own terminal and monitor; faults go to the chosen board only.
TEST(SimModuleBoards, EachBoardItsOwnTerminalAndFlash) {
  TempDir dir;
  SimSettings settings;
  settings.boards = 3;
  settings.dumpDir = dir.path().string();
  settings.faults.lockedPage = 0;
  settings.faultBoard = 2;
  SimModule sim(settings);
  ASSERT_EQ(sim.BoardCount(), 3u);
  std::vector<std::string> ports = sim.DetectAllDevices();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(sim.DetectDevice(), ports[0]);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(ports[k], sim.Board(k).PortName());

  for (size_t k = 0; k < 3; ++k) {
    SimTerminal term(ports[k]);
    term.Send(WordText(0x00080000, 0x100 + static_cast<uint32_t>(k)) + CommitText(0));
    ASSERT_TRUE(sim.Board(k).Monitor().WaitForCommands(2));
  }
  EXPECT_EQ(sim.Board(0).Monitor().Flash()[0], 0x00);
  EXPECT_EQ(sim.Board(1).Monitor().Flash()[0], 0xFF);  // its page 0 is locked
  EXPECT_EQ(sim.Board(2).Monitor().Flash()[0], 0x02);
  EXPECT_EQ(ReadFile(dir.path() / "board1" / "flash.bin").substr(0, 2), std::string("\x00\x01", 2));
  EXPECT_EQ(ReadFile(dir.path() / "board2" / "pages"), "");
  EXPECT_EQ(ReadFile(dir.path() / "board3" / "pages"), "0\n");
  EXPECT_FALSE(fs::exists(dir.path() / "flash.bin"));

  // One board gone or out of boot mode leaves the others as they were.
  sim.Board(0).Hangup();
  sim.Board(2).SetBootMode(false);
  EXPECT_EQ(sim.DetectAllDevices(), std::vector<std::string>{ports[1]});
  EXPECT_EQ(sim.DetectDevice(), ports[1]);
  SimTerminal term(ports[1]);
  term.Send("N#");
  EXPECT_EQ(term.Read(2), "\n\r");
}

TEST(SimModuleBoards, OneBoardKeepsTheDumpFolderAsItIs) {
  TempDir dir;
  SimSettings settings;
  settings.dumpDir = dir.path().string();
  SimModule sim(settings);
  EXPECT_EQ(sim.DetectAllDevices(), std::vector<std::string>{*sim.DetectDevice()});
  SimTerminal term(*sim.DetectDevice());
  term.Send(WordText(0x00080000, 1) + CommitText(0));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(2));
  EXPECT_EQ(ReadFile(dir.path() / "pages"), "0\n");
  EXPECT_FALSE(fs::exists(dir.path() / "board1"));
}

TEST(SimModuleDump, WritesWhatTheMonitorHolds) {
  TempDir dir;
  SimSettings settings;
  settings.dumpDir = (dir.path() / "sim").string();  // made when missing
  settings.busyMs = 0;                               // pages back to back
  SimModule sim(settings);
  SimTerminal term(*sim.DetectDevice());
  auto word = [](uint32_t page, uint32_t i) { return page * 0x100 + i; };

  // Page 2 before page 0, page 1 never: flash.bin runs to the end of page 2, page 1 erased.
  term.Send(PageText(2, word) + CommitText(2) + PageText(0, word) + CommitText(0) + "W400E0804,5A00010B#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(131));
  const fs::path out = settings.dumpDir;
  std::string flash = ReadFile(out / "flash.bin");
  ASSERT_EQ(flash.size(), 3u * 256);
  EXPECT_EQ(flash.substr(0, 8), std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
  EXPECT_EQ(flash.substr(256, 256), std::string(256, '\xFF'));
  EXPECT_EQ(flash.substr(512, 8), std::string("\x00\x02\x00\x00\x01\x02\x00\x00", 8));
  EXPECT_EQ(ReadFile(out / "pages"), "2\n0\n");
  EXPECT_EQ(ReadFile(out / "gpnvm"), "GPNVM0=0\nGPNVM1=1\nGPNVM2=0\n");
  EXPECT_EQ(ReadFile(out / "errors"), "");

  term.Send("W400E0804,5A000703#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(132));
  EXPECT_EQ(ReadFile(out / "errors"), "ERROR: commit of page 7 that was never written\n");
  EXPECT_FALSE(fs::exists(out / "flash.bin.tmp"));
}

// A command-line run exits right after its pump is done: what still waits in the terminal
// when the module goes away is taken in and dumped all the same.
TEST(SimModuleDump, CommandsStillWaitingAtTheEndAreKept) {
  TempDir dir;
  SimSettings settings;
  settings.dumpDir = dir.path().string();
  {
    SimModule sim(settings);
    SimTerminal term(*sim.DetectDevice());
    sim.SetReading(false);
    term.Send(WordText(0x00080000, 0x04030201) + CommitText(0));
  }
  EXPECT_EQ(ReadFile(dir.path() / "flash.bin").substr(0, 8),
            std::string("\x01\x02\x03\x04\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(ReadFile(dir.path() / "pages"), "0\n");
}

TEST(SimModuleDump, ConfigBlocksNeverOverwriteEarlierOnes) {
  TempDir dir;
  std::ofstream(dir.path() / "config-block-2.bin") << "earlier run";
  SimAudioDevice sim({0x1209, 0x0001}, dir.path());
  {
    std::unique_ptr<actions::ControlTransfer> device = sim.Open(DEFAULT_FILTER);
    ASSERT_TRUE(device);
    auto first = Block(0), second = Block(100);
    ASSERT_EQ(SendBlock(*device, first), int(CONFIG_BLOCK_SIZE));
    sim.ShortenNextWrite(10);
    ASSERT_EQ(SendBlock(*device, second), 10);
    EXPECT_EQ(ReadFile(dir.path() / "config-block-2.bin"), "earlier run");
    EXPECT_EQ(ReadFile(dir.path() / "config-block-3.bin"), std::string(first.begin(), first.end()));
    EXPECT_EQ(ReadFile(dir.path() / "config-block-4.bin"), std::string(second.begin(), second.begin() + 10));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "flash.bin"));  // no monitor saw anything to record
}

TEST(SimModuleDump, UnusableFolderIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  SimSettings settings;
  settings.dumpDir = (dir.path() / "file" / "sub").string();
  EXPECT_THROW(SimModule{settings}, std::runtime_error);
  EXPECT_THROW(SimAudioDevice({0x1209, 0x0001}, settings.dumpDir), std::runtime_error);
}

struct FilterCase {
  const char* name;
  std::string filter;
  bool found;
};

class SimAudioOpen : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SimAudioOpen, AnswersOnlyToTheDefaultIds) {
  SimAudioDevice sim({0x1209, 0xA0F1});
  std::unique_ptr<actions::ControlTransfer> device = sim.Open(GetParam().filter);
  EXPECT_EQ(device != nullptr, GetParam().found);
  EXPECT_EQ(sim.OpenNow(), GetParam().found ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Filters, SimAudioOpen,
                         ::testing::Values(FilterCase{"Default", "vid_1209&pid_a0f1", true},
                                           FilterCase{"UpperCaseAsTheUsbBackendReadsIt", "VID_1209&PID_A0F1",
                                                      true},
                                           FilterCase{"OtherProduct", "vid_1209&pid_a0f2", false},
                                           FilterCase{"OtherVendor", "vid_1208&pid_a0f1", false},
                                           FilterCase{"DevicePath", "\\\\?\\usb#vid_1209&pid_a0f1", false},
                                           FilterCase{"TrailingText", "vid_1209&pid_a0f1#", false},
                                           FilterCase{"Empty", "", false}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(SimAudio, KeepsBlocksAndTracksOpenDevices) {
  SimAudioDevice sim;
  std::unique_ptr<actions::ControlTransfer> a = sim.Open(DEFAULT_FILTER);
  std::unique_ptr<actions::ControlTransfer> b = sim.Open(DEFAULT_FILTER);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(sim.OpenNow(), 2u);

  auto one = Block(1), two = Block(2);
  EXPECT_EQ(SendBlock(*a, one), int(CONFIG_BLOCK_SIZE));
  sim.ShortenNextWrite(1000);
  EXPECT_EQ(SendBlock(*b, two), 1000);
  EXPECT_EQ(SendBlock(*b, two), int(CONFIG_BLOCK_SIZE));  // the knob holds for one write only

  auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::vector<uint8_t>(one.begin(), one.end()));
  EXPECT_EQ(blocks[1], std::vector<uint8_t>(two.begin(), two.begin() + 1000));
  EXPECT_EQ(blocks[2], std::vector<uint8_t>(two.begin(), two.end()));

  a.reset();
  b.reset();
  EXPECT_EQ(sim.OpenNow(), 0u);
  EXPECT_EQ(sim.OpenCount(), 2u);
  EXPECT_EQ(sim.Blocks().size(), 3u);
}

// As the firmware does, the device takes the block only in its own request and stalls any
// other, keeping nothing of it.
TEST(SimAudio, OtherRequestsStall) {
  struct Case {
    uint8_t requestType, request;
    uint16_t value, index;
  };
  SimAudioDevice sim;
  std::unique_ptr<actions::ControlTransfer> device = sim.Open(DEFAULT_FILTER);
  ASSERT_TRUE(device);
  const auto block = Block(7);
  for (const Case& c : {Case{0x41, 0x01, 0, 0}, Case{0x40, 0x02, 0, 0}, Case{0x40, 0x01, 1, 0},
                        Case{0x40, 0x01, 0, 1}, Case{0x00, 0x01, 0, 0}}) {
    EXPECT_LT(device->Send(c.requestType, c.request, c.value, c.index, block, 5000), 0)
        << int(c.requestType) << " " << int(c.request) << " " << c.value << " " << c.index;
  }
  EXPECT_TRUE(sim.Blocks().empty());
  EXPECT_EQ(SendBlock(*device, block), int(CONFIG_BLOCK_SIZE));
}

}  // namespace

// On a line, a released board goes away and a new board (a new identifier) comes back after
// SimReplugSeconds; without the knob, a released board stays.
TEST(SimModuleKnobs, ReleasedBoardComesBackAsANewBoard) {
  SimModule stays;
  const std::string port = *stays.DetectDevice();
  stays.Released(port);
  EXPECT_EQ(stays.DetectAllDevices(), std::vector<std::string>{port});

  SimSettings settings;
  settings.boards = 2;
  settings.replugSeconds = 1;
  SimModule line(settings);
  const std::string first = line.Board(0).PortName();
  const auto firstId = line.Board(0).Monitor().UniqueIdWords();
  line.Released(first);
  EXPECT_EQ(line.DetectAllDevices(), std::vector<std::string>{line.Board(1).PortName()});
  // Waits for the new board; the deadline only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.DetectAllDevices().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(line.DetectAllDevices().size(), 2u);
  EXPECT_NE(line.Board(0).Monitor().UniqueIdWords(), firstId);
  EXPECT_FALSE(line.Board(0).HungUp());
}
