// Building the boot monitor's queue. A 256 KiB image is 1025 pages of 64 word writes,
// about 1.25 MB of command text; the window builds it on the GUI thread before the first
// tick, so it must stay far below a tick (target: well under 1 ms per 64 KiB).
#include "bootmon/builder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_BuildFlashCommands(benchmark::State& state) {
  std::vector<uint8_t> image(size_t(state.range(0)));
  uint32_t x = 2463534242u;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  size_t strings = 0;
  for (auto _ : state) {
    auto queue = bootmon::BuildFlashCommands(image, 1);
    strings = queue.size();
    benchmark::DoNotOptimize(queue.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["strings"] = double(strings);
}

BENCHMARK(BM_BuildFlashCommands)
    ->Arg(int64_t{64} * 1024)
    ->Arg(int64_t{256} * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
