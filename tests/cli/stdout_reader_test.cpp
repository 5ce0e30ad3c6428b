// The program's stdout and its reader, on a real pipe: a reader that is slow, one that stops
// reading for a while, and one that never comes back. The pipe holds one page here, so what the
// reader does not take waits in the program from the first few lines on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_fixture.h"
#include "cli/fd_output.h"

namespace {

using namespace std::chrono_literals;

// A pipe that holds 4096 bytes; the test is its reader.
struct SmallPipe {
  SmallPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  }
  ~SmallPipe() {
    CloseRead();
    CloseWrite();
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;
  int Write() const { return fds[1]; }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Everything up to the end of the pipe (the write end closed).
  std::string ReadToEnd() const {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) all.append(buf, size_t(n));
    return all;
  }
  int fds[2] = {-1, -1};
};

// JSON-sized lines, each flushed as the station flushes its events.
std::string WriteLines(std::ostream& out, size_t bytes) {
  std::string all;
  for (int i = 0; all.size() < bytes; ++i) {
    const std::string line = R"({"event":"progress","port":"/dev/pts/)" + std::to_string(i % 24) +
                             R"(","percent":)" + std::to_string(i % 101) + "}\n";
    out << line << std::flush;
    all += line;
  }
  return all;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The writes return while nobody reads, far past what the pipe holds; once the reader reads,
// it gets every byte in order. Past the quiet bound the program says so once, and still keeps
// every byte.
TEST(StdoutReader, AReaderThatComesBackGetsEveryByte) {
  struct Case {
    const char* name;
    size_t quiet;
    bool told;
  } cases[] = {
      {"a slow reader within the bound", 1 << 20, false},
      {"a reader that stalls past the bound", 8 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipe pipe;
    std::string got;
    std::string written;
    std::vector<size_t> told;
    {
      cli::FdOutput buffer(pipe.Write(), false, {c.quiet, 4 << 20, 60s});
      buffer.OnBehind([&](size_t waiting) { told.push_back(waiting); });
      std::ostream out(&buffer);
      written = WriteLines(out, 256 << 10);
      EXPECT_TRUE(out.good());
      std::thread reader([&] { got = pipe.ReadToEnd(); });
      EXPECT_TRUE(buffer.Finish());
      EXPECT_EQ(buffer.Error(), 0);
      pipe.CloseWrite();
      reader.join();
    }
    EXPECT_EQ(got, written);
    if (c.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_GT(told[0], c.quiet);
    } else {
      EXPECT_EQ(told, std::vector<size_t>{});
    }
  }
}

// Each way the reader can be gone: the output fails with its reason, OnLost is told once (from
// whichever thread found it), every later write fails, and the end says so on stderr and turns
// a successful exit code into a failed one.
TEST(StdoutReader, AReaderThatIsGoneFailsTheOutputOnce) {
  std::signal(SIGPIPE, SIG_IGN);  // as main() does
  struct Case {
    const char* name;
    cli::OutputLimits limits;
    bool readerCloses;
    bool closedAtStart;
    int error;
    std::string text;
  } cases[] = {
      {"never reads", {1024, 4 << 20, 200ms}, false, false, ETIMEDOUT, "nothing was read from it for 0.2 s"},
      {"closes its end", {1 << 20, 4 << 20, 60s}, true, false, EPIPE, "Broken pipe"},
      {"falls too far behind",
       {1024, 16 << 10, 60s},
       false,
       false,
       ENOBUFS,
       "its reader fell more than 16384 bytes behind"},
      {"stdout closed when the program started", {}, false, true, EBADF, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipe pipe;
    if (c.readerCloses) pipe.CloseRead();
    cli::FdOutput buffer(pipe.Write(), c.closedAtStart, c.limits);
    std::atomic<int> lost{0};
    buffer.OnLost([&] { ++lost; });
    std::ostringstream err;
    cli::SayWhenBehind(buffer, err);
    std::ostream out(&buffer);
    WriteLines(out, 64 << 10);
    ASSERT_TRUE(WaitFor([&] { return lost > 0; }));
    EXPECT_EQ(buffer.Error(), c.error);
    EXPECT_EQ(buffer.ErrorText(), c.text);
    out << "one more line\n" << std::flush;
    EXPECT_FALSE(out.good());
    EXPECT_EQ(cli::FinishOutput(buffer, err, app::EXIT_OK), app::EXIT_FAILED);
    EXPECT_EQ(cli::FinishOutput(buffer, err, app::EXIT_USAGE), app::EXIT_USAGE);
    EXPECT_EQ(lost, 1);
    const std::vector<std::string> lines = Lines(err.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "fwmanager: cannot write the output: " + c.text);
    // Past the quiet bound the reader was said to be behind, once, before it counted as gone.
    const bool behind = c.error == ETIMEDOUT || c.error == ENOBUFS;
    ASSERT_EQ(lines.size(), behind ? 3u : 2u) << err.str();
    if (behind) {
      EXPECT_EQ(lines[0].rfind("fwmanager: standard output is not being read: ", 0), 0u) << lines[0];
    }
  }
}

// The production line with JSON events whose reader never reads (and never closes its end):
// after the patience the line ends as it does for a reader that went. The boards it served are
// finished and recorded, no board is started for nobody, and the run fails.
TEST_F(ServerCliTest, AStationWhoseReaderNeverReadsEndsAsForAReaderThatWent) {
  std::signal(SIGPIPE, SIG_IGN);
  Publish("fw.bin", RandomProgram(16000, 21));
  WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1=fw.bin\r\n");
  WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimBoards=2\r\nServerURL=" + server_->Url("/fw") +
                "\r\nPassPhrase=server phrase\r\nHistory=" + (dir.path / "history.sqlite").string() + "\r\n");
  SmallPipe pipe;
  std::ostringstream err;
  int code = -1;
  {
    cli::FdOutput buffer(pipe.Write(), false, {1024, 4 << 20, 300ms});
    cli::SayWhenBehind(buffer, err);
    std::ostream out(&buffer);
    // No --count: only the lost reader ends this station.
    code = cli::RunCli({"station", "--json", "--pace", "ready", "--settings", settingsFile.string(),
                        "--data-dir", dataDir.string()},
                       out, err, ctx);
    code = cli::FinishOutput(buffer, err, code);
  }
  EXPECT_EQ(code, app::EXIT_FAILED) << err.str();
  const std::vector<std::string> lines = Lines(err.str());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("fwmanager: standard output is not being read: ", 0) == 0;
                          }),
            1)
      << err.str();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "fwmanager: cannot write the output: nothing was read from it for 0.3 s");
  EXPECT_TRUE(HasLine(err.str(), "fwmanager: 2 done, 0 failed")) << err.str();

  const CliResult history = Run({"history", "--json"});
  ASSERT_EQ(history.code, 0) << history.err;
  const std::vector<std::string> records = Lines(history.out);
  ASSERT_EQ(records.size(), 2u) << history.out;
  for (const std::string& record : records)
    EXPECT_NE(record.find(R"("result":"done")"), std::string::npos) << record;
}

}  // namespace
