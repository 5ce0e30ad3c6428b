// fwm_bench_bootmons: simulated boot monitors in a process of their own, for the benchmarks that
// compare the tool with a reference client on the same boards, or run many boards beside the
// tool without their serving threads in its processor time.
//
//     fwm_bench_bootmons [--boards N] [--busy-ms MS]
//
// Prints each board's terminal (the tool's --port), one a line, then serves them until its
// standard input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_module.h"

int main(int argc, char** argv) {
  unsigned boards = 1;
  unsigned busyMs = sim::SIM_DEFAULT_BUSY_MS;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const unsigned value = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    if (option == "--boards") {
      boards = value;
    } else if (option == "--busy-ms") {
      busyMs = value;
    } else {
      std::fprintf(stderr, "fwm_bench_bootmons: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<std::unique_ptr<sim::SimBoard>> made;
  for (unsigned k = 0; k < boards; ++k) {
    made.push_back(std::make_unique<sim::SimBoard>(256 * 1024, std::filesystem::path()));
    made.back()->Monitor().SetBusyTime(std::chrono::milliseconds(busyMs));
    std::printf("%s\n", made.back()->PortName().c_str());
  }
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
