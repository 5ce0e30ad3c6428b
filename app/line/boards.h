#pragma once
// Several boards flashed at once from one process: the job downloads, deciphers and patches
// once, then every board gets the image on its own port and pump, all on the one event loop.
// The job sees the set as one board finder and one programmer, so it runs unchanged.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/line/board_end.h"
#include "app/line/board_run.h"
#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "bootmon/programmer.h"
#include "common/log.h"

namespace bootmon {
class Pump;
}

namespace app {

class BoardSet {
 public:
  // How each board's run ended: port as named by the board finder or --port; reason empty
  // while running and after "Done"; bytes the port took; seconds from the first string to the end.

  // Each board logs into sink with its name in front ("[ttyACM1] "); the boards are the ports
  // given. finder says what a board has taken in, when it knows better than the port's driver.
  BoardSet(const std::vector<std::string>& ports, bootmon::BoardFinder& finder, fwm::LogSink& sink,
           const fwm::Clock& clock, const PumpSettings& settings);
  ~BoardSet();

  bootmon::BoardFinder& Finder();
  bootmon::Programmer& Programmer();
  size_t Size() const;
  BoardRun& Run(size_t board);
  // Told once a board's pump has ended, after its result is noted, and as a board's progress
  // moves; board: its index in the order of the ports given.
  void OnFinished(std::function<void(size_t board, bool ok)> callback) { onFinished_ = std::move(callback); }
  void OnProgress(std::function<void(size_t board, int position, int maximum)> callback) {
    onProgress_ = std::move(callback);
  }
  // True once every board has ended (or never started).
  bool AllEnded() const;
  std::vector<BoardEnd> Results() const;

  // The name a board goes by in the log: its port without "/dev/".
  static std::string BoardName(const std::string& port);

 private:
  struct Board;
  class Fanout;
  std::vector<std::unique_ptr<Board>> boards_;
  std::unique_ptr<Fanout> fanout_;
  std::function<void(size_t, bool)> onFinished_;
  std::function<void(size_t, int, int)> onProgress_;
};

}  // namespace app
