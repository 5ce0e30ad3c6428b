#pragma once
// Device access: finding the boot monitor's port and reaching the running audio device.
// Two backends: "usb" (the real module) and "sim" (the simulated module).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/sim_faults.h"  // DeviceSettings carries the simulated board's faults

namespace bootmon {

inline constexpr uint32_t INVALID_HANDLE = 0xFFFFFFFF;
inline constexpr size_t CONFIG_BLOCK_SIZE = 1024;
inline constexpr const char* DEVICE_PATH_PREFIX = "\\\\?\\usb#";  // \\?\usb#

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;
  // The port name on which the boot monitor answers, or nothing when no board is in boot mode.
  virtual std::optional<std::string> DetectDevice() = 0;
  // The port names of every board whose boot monitor answers, in the backend's order; the
  // first is the one DetectDevice names. Empty when there is none.
  virtual std::vector<std::string> DetectAllDevices();
  // devicePath is DEVICE_PATH_PREFIX + the filter text. INVALID_HANDLE when not found.
  virtual uint32_t OpenAudioUsb(const std::string& devicePath) = 0;
  // Sends the 1024-byte block; returns how many bytes the device took.
  virtual size_t WriteUsbData(uint32_t handle, std::span<const uint8_t, CONFIG_BLOCK_SIZE> block) = 0;
  virtual void CloseHandle(uint32_t handle) = 0;
  // How many bytes the board on this boot-monitor port has taken in since it appeared, when
  // the backend knows better than the port's driver; nothing otherwise (the usb backend: its
  // serial driver reports what it still holds itself).
  virtual std::optional<uint64_t> BytesTakenIn(const std::string& port);
};

struct DeviceSettings {
  std::string backend = "usb";       // "usb" or "sim"
  std::string bootMonitorPort;       // when it names an existing port, that port is the board
  uint16_t bootMonitorVid = 0x03eb;  // USB id of the boot monitor's serial device
  uint16_t bootMonitorPid = 0x6124;
  uint16_t defaultVid = 0x1209;  // the module's default ids (the sim audio device answers to them)
  uint16_t defaultPid = 0x0001;
  std::string simDumpDir;                    // sim only: where it writes what it received (empty: nowhere)
  uint32_t simFlashSize = 256 * 1024;        // sim only: bytes of flash behind 0x00080000 (whole pages)
  uint32_t simBoards = 1;                    // sim only: how many boards (each its own terminal)
  uint32_t simBusyMs = sim::SIM_DEFAULT_BUSY_MS;  // sim only: the flash's busy time after a page
  sim::SimFaults simFaults;                     // sim only: the faults a board shows (all off)
  uint32_t simFaultBoard = 1;                // sim only: the board (from 1) that shows them
};

}  // namespace bootmon
