// The tool's process stopped (SIGSTOP, as a shell's Ctrl-Z or a debugger does) in the middle of a
// ready-paced flash, for longer than the monitor's deadlines, while the board goes on and finishes
// its page. The deadlines count the tool's running time only: once it runs again it finishes the
// job instead of failing the board for its own stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootmon/monitor_protocol.h"
#include "bootmon/run_clock.h"
#include "sim/sim_monitor.h"
#include "support/port_pty.h"
#include "support/temp_dir.h"

namespace {

namespace proto = bootmon::protocol;

const std::string FSR_READ = "w400E0808,#";
const std::string PAGE_1_COMMAND = "W400E0804,5A000103#";

pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

TEST(StoppedTool, AStopLongerThanTheDeadlinesIsNotTheBoards) {
  // The stop outlasts the busy limit and the answer limit together, and is a stall to the tool.
  const auto stop = std::chrono::milliseconds(proto::STATUS_TIMEOUT_MS + proto::STATUS_ANSWER_TIMEOUT_MS +
                                              bootmon::RunClock::STALL_MS);
  struct Case {
    const char* name;
    bool answerDuringStop;  // else the status read's answer comes once the tool runs again
  } cases[] = {
      {"the board answers 'busy' while the tool is stopped", true},
      {"the board answers once the tool runs again", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = (dir.path / "image.bin").string();
    WriteText(image, std::string(4 * 256 - 8, '\x3C'));
    const std::string settings = (dir.path / "settings.ini").string();
    WriteText(settings, "[Settings]\nHistory=none\nLogFile=none\n");
    const std::string output = (dir.path / "output").string();

    bootmon_test::Pty pty;
    sim::SimMonitor monitor;
    // Page 1 stays busy until the tool is stopped: its flash's clock stands still from the
    // page's command on, however late the tool's status read comes.
    std::optional<sim::SimMonitor::TimePoint> still;
    monitor.SetClock([&still] { return still.value_or(std::chrono::steady_clock::now()); });
    const pid_t tool = Spawn({FWM_BINARY, "--settings", settings, "--data-dir", dir.path.string(),
                              "flash-file", image, "--pace", "ready", "--port", pty.SlavePath()},
                             output);
    ASSERT_GT(tool, 0);

    // The board: what the tool sends goes to the simulated monitor, its answers back. The tool is
    // stopped the moment its first status read after page 1's command arrives.
    std::string received;
    bool stopped = false;
    int status = 0;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(bootmon_test::WAIT_MS);
    while (std::chrono::steady_clock::now() < guard) {
      if (::waitpid(tool, &status, WNOHANG) == tool) break;
      const std::string chunk = pty.ReadPending();
      if (chunk.empty()) continue;
      received += chunk;
      const size_t command = received.find(PAGE_1_COMMAND);
      if (command != std::string::npos && !stopped && !still) still = std::chrono::steady_clock::now();
      const std::string answer = monitor.Feed(chunk);
      if (stopped || command == std::string::npos || received.find(FSR_READ, command) == std::string::npos) {
        pty.Write(answer);
        continue;
      }
      stopped = true;
      ASSERT_EQ(::kill(tool, SIGSTOP), 0);
      // The answer was read from the controller as the read came: busy with page 1.
      EXPECT_EQ(monitor.Status() & sim::SimMonitor::FSR_FRDY, 0u);
      still.reset();
      if (c.answerDuringStop) pty.Write(answer);
      // The stop itself, which no event ends: the board finishes its page meanwhile.
      std::this_thread::sleep_for(stop);
      ASSERT_EQ(::kill(tool, SIGCONT), 0);
      if (!c.answerDuringStop) pty.Write(answer);
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
      ::kill(tool, SIGKILL);
      ::waitpid(tool, &status, 0);
      ADD_FAILURE() << "the tool did not end";
    }
    const std::string text = ReadText(output);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("Done"), std::string::npos) << text;
    EXPECT_EQ(monitor.Errors(), std::vector<std::string>{});
    EXPECT_EQ(monitor.ProgrammedPages(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(monitor.GpnvmBit(1));
  }
}

}  // namespace
