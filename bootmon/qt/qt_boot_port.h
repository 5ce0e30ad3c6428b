#pragma once
// The boot monitor's port over QSerialPort. Received bytes arrive through the event loop
// of the thread that owns the object (the window's), so no reader thread of our own.
#include <QObject>
#include <QSerialPort>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bootmon/boot_port.h"

namespace bootmon {

class QtBootPort : public QObject, public BootPort {
  Q_OBJECT
 public:
  // A page of 64 writes is 1216 bytes, about 0.1 s at 115200 baud; 30 s only trips on a
  // port that takes nothing at all.
  static constexpr int DEFAULT_WRITE_TIMEOUT_MS = 30000;

  explicit QtBootPort(QObject* parent = nullptr);
  ~QtBootPort() override;

  void SetDevice(const std::string& device) override { device_ = device; }
  std::string Device() const override { return device_; }
  void Open() override;
  bool IsOpen() const override { return serial_.isOpen(); }
  std::optional<std::string> WriteData(std::string_view bytes) override;
  // Waits on the kernel's output queue of the device (TIOCOUTQ, then tcdrain). A USB serial
  // device counts what its driver has not yet handed to the board; a pseudo-terminal always
  // reports an empty queue, so there only the blocking write, or the taken-in count below,
  // can notice a reader that stopped.
  std::optional<std::string> Drain(int timeoutMs) override;
  void Close() override;

  void SetWriteTimeout(int ms) { writeTimeoutMs_ = ms; }
  int WriteTimeout() const { return writeTimeoutMs_; }
  // Where the port's driver cannot count what the board has not yet taken, the device backend
  // may: given the open port's name, the bytes its board has taken in so far (or nothing).
  // Drain then also waits until the board has taken everything written since the port opened.
  using TakenInCount = std::function<std::optional<uint64_t>(const std::string& port)>;
  void SetTakenInCount(TakenInCount count) { takenIn_ = std::move(count); }

 private:
  void OnReadyRead();
  void OnError(QSerialPort::SerialPortError error);
  std::string Describe(const QString& what) const;
  // Ends a write or a drain: reports a loss seen meanwhile (closing the port), or drops what
  // did not go out after a failure.
  std::optional<std::string> EndWrite(std::optional<std::string> failure);
  // The device and why it cannot be opened, for "Could not open device ...".
  std::string WhyNotOpen(QSerialPort::SerialPortError error, const QString& why) const;

  QSerialPort serial_;
  std::string device_ = "COM15";
  std::string openDevice_;  // the name the open port was opened with
  int writeTimeoutMs_ = DEFAULT_WRITE_TIMEOUT_MS;
  bool inWrite_ = false;
  std::optional<std::string> lostDuringWrite_;
  TakenInCount takenIn_;
  uint64_t takenAtOpen_ = 0;  // the board's count when the port opened
  uint64_t written_ = 0;      // bytes handed to the kernel since the port opened
  // Bytes written since the port opened that the board has not taken in, by takenIn_; 0
  // when there is no count.
  uint64_t NotTakenIn() const;
};

}  // namespace bootmon
