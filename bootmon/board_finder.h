#pragma once
// Board finding: the ports on which a board's boot monitor answers. Two backends: "usb" (the
// real module, usb_board_finder.h) and "sim" (the simulated boards, sim/sim_module.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootmon {

class BoardFinder {
 public:
  virtual ~BoardFinder() = default;
  // The port name on which the boot monitor answers, or nothing when no board is in boot mode.
  virtual std::optional<std::string> DetectDevice() = 0;
  // The port names of every board whose boot monitor answers, in the backend's order; the
  // first is the one DetectDevice names. Empty when there is none.
  virtual std::vector<std::string> DetectAllDevices();
  // How many bytes the board on this boot-monitor port has taken in since it appeared, when
  // the backend knows better than the port's driver; nothing otherwise (the usb backend: its
  // serial driver reports what it still holds itself).
  virtual std::optional<uint64_t> BytesTakenIn(const std::string& port);
  // The tool is done with the board on this port (its job ended and the port is closed).
  // Real boards stay until the operator takes them out: nothing happens. The simulated
  // module may pull the board out, as an operator would.
  virtual void Released(const std::string& port);
};

struct DeviceSettings {
  std::string backend = "usb";       // "usb" or "sim"
  std::string bootMonitorPort;       // when it names an existing port, that port is the board
  uint16_t bootMonitorVid = 0x03eb;  // USB id of the boot monitor's serial device
  uint16_t bootMonitorPid = 0x6124;
};

}  // namespace bootmon
