#pragma once
// Several boards flashed at once from one process: the job downloads, deciphers and patches
// once, then every board gets the image on its own port and pump, all on the one event loop.
// The job sees the set as one board finder and one programmer, so it runs unchanged.
#include <QElapsedTimer>
#include <memory>
#include <string>
#include <vector>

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
  // How one board's run ended.
  struct Result {
    std::string port;     // as named by the board finder or --port
    bool done = false;    // "Done" was logged
    std::string failure;  // the line that ended it; empty while running and after "Done"
    bootmon::FailCause cause = bootmon::FailCause::None;  // why it failed; None while running, after "Done"
    long long bytes = 0;                                  // bytes the port took
    double seconds = 0;                                   // from the first string to the end
  };

  // Each board logs into sink with its name in front ("[ttyACM1] "); the boards are the ports
  // given. finder says what a board has taken in, when it knows better than the port's driver.
  BoardSet(const std::vector<std::string>& ports, bootmon::BoardFinder& finder, fwm::LogSink& sink,
           const fwm::Clock& clock, int pumpIntervalMs);
  ~BoardSet();

  bootmon::BoardFinder& Finder();
  bootmon::Programmer& Programmer();
  size_t Size() const;
  std::vector<bootmon::Pump*> Pumps();
  // True once every board has ended (or never started).
  bool AllEnded() const;
  std::vector<Result> Results() const;

  // The name a board goes by in the log: its port without "/dev/".
  static std::string BoardName(const std::string& port);

 private:
  struct Board;
  class Fanout;
  std::vector<std::unique_ptr<Board>> boards_;
  std::unique_ptr<Fanout> fanout_;
};

}  // namespace app
