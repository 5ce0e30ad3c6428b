#pragma once
// One board's flash on its own serial port and pump: the lines it logs, the port, the pump and
// the clock of its run, wired once for every face that flashes (the one board of the window
// and of a flash subcommand, the flash subcommands' board sets and the production line).
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/line/board_end.h"
#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "bootmon/pace.h"
#include "common/image_buffer.h"
#include "common/log.h"

namespace bootmon {
class Pump;
}  // namespace bootmon

namespace app {

// What one board's pump is set to: the same for every board of a job or a line.
struct PumpSettings {
  bootmon::Pace pace = bootmon::Pace::Tick50ms;
  bool verify = false;
  int intervalMs = 0;  // 0: the pump's own 50 ms
};

class BoardRun {
 public:
  // The board on `port` logs into sink (owned), stamped by clock; finder says what the board
  // has taken in when it knows better than the port's driver. port: the boot monitor's port
  // to use (tests script one); null: the serial port.
  BoardRun(std::string port, std::unique_ptr<fwm::LogSink> sink, const fwm::Clock& clock,
           bootmon::BoardFinder& finder, const PumpSettings& pump,
           std::unique_ptr<bootmon::BootPort> serial = {});
  ~BoardRun();
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;

  const std::string& Port() const { return port_; }
  // The one board of a job is known only once the job's detection found it.
  void SetPort(std::string port) { port_ = std::move(port); }
  fwm::Log& Log() { return log_; }
  bootmon::Pump& Pump() { return *pump_; }
  bootmon::BootPort& Serial() { return *serial_; }

  // Called when the pump ends (done or failed) and as its progress moves.
  void OnFinished(std::function<void(bool ok)> callback) { onFinished_ = std::move(callback); }
  void OnProgress(std::function<void(int position, int maximum)> callback) {
    onProgress_ = std::move(callback);
  }

  // Opens the port; throws fwm::Error with the reason when it cannot.
  void Open();
  // Queues the image on the pump.
  void Flash(fwm::ImageBuffer image, int32_t securityBit);
  // Stops listening to the pump and closes the port: the run is over.
  void Stop();

  // Seconds since the run was made (the board was found).
  double Seconds() const;
  // How the run ended so far: the port, the identifier, done or the pump's cause and reason,
  // the image's bytes as queued.
  BoardEnd End() const;

 private:
  std::string port_;
  std::unique_ptr<fwm::LogSink> sink_;
  fwm::Log log_;
  std::unique_ptr<bootmon::BootPort> serial_;
  std::unique_ptr<bootmon::Pump> pump_;
  QElapsedTimer clock_;
  std::function<void(bool)> onFinished_;
  std::function<void(int, int)> onProgress_;
};

}  // namespace app
