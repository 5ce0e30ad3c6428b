// The pump between ticks. It sends one string per tick and then waits on a QTimer, so
// the process should burn almost no CPU while a job runs: a flash of 64 KiB takes about
// 26 s of wall time, nearly all of it idle. This measures CPU time per tick of a real
// pump writing to a pseudo-terminal (read by a helper thread as the board would), next
// to the wall time per tick; cpu_us_per_tick should be a small fraction of wall_us_per_tick.
#include "bootmon/qt/pump.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <thread>

#include "bootmon/qt/qt_boot_port.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_PumpIdleBetweenTicks(benchmark::State& state) {
  const int intervalMs = int(state.range(0));
  termios raw{};
  cfmakeraw(&raw);
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread board([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0) break;
    }
  });

  fwm::VectorLogSink sink;
  fwm::SystemClock clock;
  fwm::Log log(sink, clock);
  bootmon::QtBootPort port;
  bootmon::Pump pump(port, log);
  pump.SetInterval(intervalMs);
  port.SetDevice(name);

  constexpr int STRINGS = 20;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    port.Open();
    QEventLoop loop;
    QObject::connect(&pump, &bootmon::Pump::finished, &loop, &QEventLoop::quit);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    pump.Start(std::vector<bootmon::QueueEntry>(STRINGS, {std::string(1216, 'W')}));
    loop.exec();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
  }
  const double ticks = double(state.iterations()) * (STRINGS + 1);
  state.counters["cpu_us_per_tick"] = 1e6 * cpu / ticks;
  state.counters["wall_us_per_tick"] = 1e6 * wall / ticks;

  stop = true;
  board.join();
  close(master);
  close(slave);
}

BENCHMARK(BM_PumpIdleBetweenTicks)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
