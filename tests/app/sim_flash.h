#pragma once
// flash-file as the command line runs it, in-process: a Flasher on the simulated module,
// its boards' ends as the station tells them, and a hook that runs once every pump has ended
// (after the station's own slot, which hands the end to the history).
#include <gtest/gtest.h>

#include <QObject>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/line/boards.h"
#include "app/line/flasher.h"
#include "app/settings.h"
#include "bootmon/qt/pump.h"
#include "common/log.h"
#include "support/wait_until.h"

namespace testsupport {

struct SimFlashRun {
  std::vector<app::BoardEnd> ends;        // as the station told them, in order
  std::vector<std::string> lateWarnings;  // OnHistoryWarning
  std::vector<std::string> log;           // every log line
};

// The simulated module's settings: `boards` boards, never busy.
inline app::Settings SimSettings(const std::filesystem::path& folder, uint32_t boards = 1) {
  app::Settings settings;
  settings.file = folder / "fwmanager.ini";
  settings.device.backend = bootmon::Backend::Sim;
  settings.sim.busyMs = 0;
  settings.sim.boards = boards;
  return settings;
}

// Flashes a 300-byte file on every board of the settings (one board: as flash-file does, more:
// as --all-boards does), calls `pumpsEnded` once all pumps have ended, waits until every board's
// end was told, then flushes the history as the process does before it exits.
inline SimFlashRun FlashSimFile(const app::Settings& settings, const std::filesystem::path& folder,
                                const std::function<void()>& pumpsEnded = {}) {
  const std::filesystem::path image = folder / "image.bin";
  {
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 300; ++i) out.put(char(i * 7));
  }
  SimFlashRun run;
  fwm::VectorLogSink sink;
  app::Seams seams;
  seams.pumpIntervalMs = 1;
  app::Flasher station(settings, sink, std::move(seams));
  station.OnBoardEnded([&](const app::BoardEnd& end) { run.ends.push_back(end); });
  station.OnHistoryWarning([&](const std::string& line) { run.lateWarnings.push_back(line); });
  size_t boards = 1;
  if (settings.sim.boards > 1) {
    station.UseBoards(station.Finder().DetectAllDevices());
    boards = station.Boards()->Size();
  }
  auto running = std::make_shared<size_t>(boards);
  station.OnFinished([running, &pumpsEnded](size_t, bool) {
    if (--*running == 0 && pumpsEnded) pumpsEnded();
  });
  EXPECT_TRUE(station.FlashFile(image));
  EXPECT_TRUE(WaitUntil([&] { return run.ends.size() == boards; })) << run.ends.size() << " ends";
  station.FlushHistory();
  run.log = sink.lines;
  return run;
}

}  // namespace testsupport
