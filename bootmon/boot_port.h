#pragma once
// The boot monitor's serial port as the pump needs it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bootmon {

class BootPort {
 public:
  virtual ~BootPort() = default;

  // Names the port the next Open opens; no effect on a port already open.
  virtual void SetDevice(const std::string& device) = 0;
  virtual std::string Device() const = 0;
  // 115200 8N1, no handshake, DTR and RTS raised, pending input discarded. Does nothing
  // when already open. Throws fwm::Error("Could not open device " + path).
  virtual void Open() = 0;
  virtual bool IsOpen() const = 0;
  // Sends the bytes exactly as they stand and blocks until they are written or 30 s have
  // passed. Returns the reason on failure, nothing on success.
  virtual std::optional<std::string> WriteData(std::string_view bytes) = 0;
  // Blocks until every byte written has left the host for the device, or timeoutMs passed.
  // Returns the reason when something is still undelivered, nothing when all went out.
  virtual std::optional<std::string> Drain(int timeoutMs) = 0;
  // Lets pending output go, then closes. Closing a closed port does nothing.
  virtual void Close() = 0;

  // Called on the owner's (GUI) thread with each chunk of received bytes.
  std::function<void(const std::string& chunk)> OnRxData;
  // Called on the owner's thread when the open port fails (the board went away).
  std::function<void(const std::string& reason)> OnLost;
};

}  // namespace bootmon
