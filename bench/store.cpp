// Reading an event out of a large action store. Every entry lookup goes through the INI
// file's name index, so reading an event is linear in its size: the time per action must stay
// flat from 1,000 to 16,000 actions (with a scan per lookup it grew with the event, and a
// 16,000-action event took over 20 s to read). The per-action counters of the sizes side by side
// are the check.
#include "actions/store.h"

#include <benchmark/benchmark.h>

#include <string>

#include "actions/config_block.h"
#include "ini/ini_file.h"

namespace {

std::string StoreText(int actions) {
  std::string text = "[OnReset]\r\n";
  for (int i = 0; i < actions; ++i) {
    const std::string p = "p" + std::to_string(i) + "_";
    text += p + "Address=0x20\r\n";
    text += p + "Register=0x" + std::to_string(i % 10) + "\r\n";
    text += p + "Value=0x1\r\n";
    text += p + "Description=action " + std::to_string(i) + "\r\n";
  }
  return text + "\r\n[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=1\r\n";
}

void PerAction(benchmark::State& state) {
  state.counters["per_action"] = benchmark::Counter(
      double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Parsing the text (the index is built here) and reading every action of the event.
void BM_ParseAndLoadEvent(benchmark::State& state) {
  const std::string text = StoreText(int(state.range(0)));
  for (auto _ : state) {
    const ini::IniFile file = ini::IniFile::FromBuffer(text);
    benchmark::DoNotOptimize(actions::LoadEvent(file, "OnReset").size());
  }
  PerAction(state);
}

// Reading every action of an event from a store already parsed.
void BM_LoadEvent(benchmark::State& state) {
  const ini::IniFile file = ini::IniFile::FromBuffer(StoreText(int(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(actions::LoadEvent(file, "OnReset").size());
  PerAction(state);
}

// Writing an event's section as an update does (all in memory: no file).
void BM_WriteEvent(benchmark::State& state) {
  const std::string text = StoreText(int(state.range(0)));
  for (auto _ : state) {
    ini::IniFile file = ini::IniFile::FromBuffer(text);
    const std::vector<actions::Action> rows = actions::LoadEvent(file, "OnReset");
    file.EraseSection("OnReset");
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string p = "p" + std::to_string(i) + "_";
      file.WriteString("OnReset", p + "Address", rows[i].Address);
      file.WriteString("OnReset", p + "Register", rows[i].Register);
      file.WriteString("OnReset", p + "Value", rows[i].Value);
      file.WriteString("OnReset", p + "Description", rows[i].Description);
    }
    benchmark::DoNotOptimize(file.Render().size());
  }
  PerAction(state);
}

BENCHMARK(BM_ParseAndLoadEvent)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEvent)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteEvent)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
