#include "bootmon/qt/qt_boot_port.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootmon/access_errors.h"
#include "common/error.h"
#include "common/process.h"

namespace bootmon {

namespace {

// Qt's serial port locks "/dev/NAME" with the file LCK..NAME in the first of these folders it
// may write; the file starts with the holder's process id.
struct PortLock {
  std::string file;
  long pid = 0;
};

std::optional<PortLock> FindPortLock(const std::string& device) {
  const std::string prefix = "/dev/";
  if (!device.starts_with(prefix) || device.find('/', prefix.size()) != std::string::npos)
    return std::nullopt;
  const std::string name = "LCK.." + device.substr(prefix.size());
  for (const char* dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::canonical(dir, ec);
    if (ec) continue;
    std::ifstream in(where / name);
    long pid = 0;
    if (in && in >> pid && pid > 0) return PortLock{(where / name).string(), pid};
  }
  return std::nullopt;
}

// What holds the port when the node itself may be opened: a live process, or a stale lock
// file this user cannot remove (Qt removes the ones it may).
std::string WhyBusy(const std::string& device) {
  const std::optional<PortLock> lock = FindPortLock(device);
  if (!lock) return BusyText(device);
  if (::kill(pid_t(lock->pid), 0) != 0 && errno == ESRCH) return StaleLockText(device, lock->file, lock->pid);
  return LockHeldText(device, lock->file, lock->pid, fwm::ProgramName(lock->pid));
}

}  // namespace

QtBootPort::QtBootPort(QObject* parent) : QObject(parent) {
  connect(&serial_, &QSerialPort::readyRead, this, &QtBootPort::OnReadyRead);
  connect(&serial_, &QSerialPort::errorOccurred, this, &QtBootPort::OnError);
}

QtBootPort::~QtBootPort() {
  // Nothing may call back into an owner that is being torn down.
  OnRxData = nullptr;
  OnLost = nullptr;
  serial_.disconnect(this);
  if (serial_.isOpen()) serial_.close();
}

// Qt reports a node the user may not open and a port another program holds (Qt's lock file,
// an exclusive open) alike as PermissionError; the node's own rights tell them apart.
std::string QtBootPort::WhyNotOpen(QSerialPort::SerialPortError error, const QString& why) const {
  const bool exists = ::access(device_.c_str(), F_OK) == 0;
  // A board's node in /dev that is not there: found through sysfs, never made by udev.
  if (!exists && errno == ENOENT && device_.starts_with("/dev/")) return MissingNodeText(device_);
  // A node that is there but will not open (/dev/tty without a controlling terminal): the
  // system's own reason is all there is to say.
  if (error != QSerialPort::PermissionError)
    return exists && !why.isEmpty() ? device_ + " (" + why.toStdString() + ")" : device_;
  // Qt reports a lock file that another process holds for the same name as PermissionError
  // before it looks at the node: a node that does not exist is not busy.
  if (!exists) return device_;
  if (::access(device_.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return PermissionDeniedText(device_);
  return WhyBusy(device_);
}

std::string QtBootPort::Describe(const QString& what) const {
  return openDevice_ + ": " + what.toStdString();
}

void QtBootPort::Open() {
  if (serial_.isOpen()) return;
  serial_.setPortName(QString::fromStdString(device_));
  serial_.setBaudRate(QSerialPort::Baud115200);
  serial_.setDataBits(QSerialPort::Data8);
  serial_.setParity(QSerialPort::NoParity);
  serial_.setStopBits(QSerialPort::OneStop);
  serial_.setFlowControl(QSerialPort::NoFlowControl);
  if (!serial_.open(QIODevice::ReadWrite)) {
    const QSerialPort::SerialPortError error = serial_.error();
    const QString why = serial_.errorString();
    serial_.clearError();
    throw fwm::Error("Could not open device " + WhyNotOpen(error, why));
  }
  // A pseudo-terminal has no modem lines: raising them fails there with
  // UnsupportedOperationError, which is sticky until cleared but leaves the port working.
  if (!serial_.setDataTerminalReady(true)) serial_.clearError();
  if (!serial_.setRequestToSend(true)) serial_.clearError();
  // What the monitor sent before we looked (a prompt, echo of an earlier session) is stale.
  serial_.clear(QSerialPort::Input);
  openDevice_ = device_;
  lostDuringWrite_.reset();
  written_ = 0;
  takenAtOpen_ = 0;
  if (takenIn_) takenAtOpen_ = takenIn_(openDevice_).value_or(0);
}

uint64_t QtBootPort::NotTakenIn() const {
  if (!takenIn_) return 0;
  const std::optional<uint64_t> now = takenIn_(openDevice_);
  if (!now) return 0;
  const uint64_t taken = *now - std::min(*now, takenAtOpen_);
  return written_ - std::min(written_, taken);
}

std::optional<std::string> QtBootPort::WriteData(std::string_view bytes) {
  if (!serial_.isOpen()) return "port " + device_ + " is not open";
  if (bytes.empty()) return std::nullopt;

  inWrite_ = true;
  lostDuringWrite_.reset();
  std::optional<std::string> failure;
  const qint64 queued = serial_.write(bytes.data(), qint64(bytes.size()));
  if (queued > 0) written_ += uint64_t(queued);
  if (queued != qint64(bytes.size())) {
    failure = Describe(serial_.errorString());
  } else {
    // write() only fills Qt's buffer; waiting here is what makes the pump send one string
    // per tick instead of piling them up behind a slow port.
    QDeadlineTimer deadline(writeTimeoutMs_);
    while (serial_.isOpen() && serial_.bytesToWrite() > 0 && !lostDuringWrite_) {
      if (serial_.waitForBytesWritten(int(deadline.remainingTime()))) continue;
      if (lostDuringWrite_) break;
      if (serial_.error() == QSerialPort::TimeoutError || deadline.hasExpired()) {
        failure = openDevice_ + " took no data for " + std::to_string(writeTimeoutMs_) + " ms (" +
                  std::to_string(serial_.bytesToWrite()) + " of " + std::to_string(bytes.size()) +
                  " bytes unsent)";
      } else {
        failure = Describe(serial_.errorString());
      }
      break;
    }
  }
  return EndWrite(std::move(failure));
}

std::optional<std::string> QtBootPort::Drain(int timeoutMs) {
  if (!serial_.isOpen()) return "port " + device_ + " is not open";
  inWrite_ = true;
  lostDuringWrite_.reset();
  std::optional<std::string> failure;
  QDeadlineTimer deadline(timeoutMs);
  // Qt's own buffer first: nothing of it has reached the kernel yet.
  while (serial_.isOpen() && serial_.bytesToWrite() > 0 && !lostDuringWrite_ && !deadline.hasExpired())
    if (!serial_.waitForBytesWritten(int(deadline.remainingTime()))) break;
  if (!lostDuringWrite_ && serial_.isOpen()) {
    const int fd = int(serial_.handle());
    // The board takes a page in about 0.1 s; polling every 2 ms costs nothing against that.
    while (true) {
      int queued = 0;
      if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
      const uint64_t pending = std::max(uint64_t(serial_.bytesToWrite() + queued), NotTakenIn());
      if (pending == 0) {
        // The queue is empty; tcdrain also waits for the last bytes to leave the line.
        tcdrain(fd);
        break;
      }
      if (deadline.hasExpired()) {
        failure = openDevice_ + ": " + std::to_string(pending) + " bytes not delivered after " +
                  std::to_string(timeoutMs) + " ms";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return EndWrite(std::move(failure));
}

std::optional<std::string> QtBootPort::EndWrite(std::optional<std::string> failure) {
  inWrite_ = false;
  if (lostDuringWrite_) {
    std::string reason = *lostDuringWrite_;
    lostDuringWrite_.reset();
    if (serial_.isOpen()) serial_.close();
    if (OnLost) OnLost(reason);
    return reason;
  }
  if (failure && serial_.isOpen()) {
    // What never left must not reach the board later, ahead of whatever comes next.
    written_ -= std::min(written_, uint64_t(serial_.bytesToWrite()));
    serial_.clear(QSerialPort::Output);
    serial_.clearError();
  }
  return failure;
}

void QtBootPort::Close() {
  if (!serial_.isOpen()) return;
  serial_.flush();
  serial_.close();
}

void QtBootPort::OnReadyRead() {
  const QByteArray chunk = serial_.readAll();
  if (chunk.isEmpty()) return;
  if (OnRxData) OnRxData(std::string(chunk.constData(), size_t(chunk.size())));
}

void QtBootPort::OnError(QSerialPort::SerialPortError error) {
  if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError) return;
  if (!serial_.isOpen()) return;
  // A board that goes shows as a read error (a pseudo-terminal's hang-up) or a resource
  // error (a USB device removed); Qt's text for either is the errno of a failed ioctl
  // ("Inappropriate ioctl for device"), which tells an operator nothing: say what happened.
  const std::string reason = openDevice_ + ": the board went away";
  if (inWrite_) {
    // Closing inside waitForBytesWritten would pull the port from under it; WriteData
    // closes and reports once the wait has returned.
    lostDuringWrite_ = reason;
    return;
  }
  // Qt repeats a read error on a hung-up port in a busy loop until the port is closed.
  serial_.close();
  if (OnLost) OnLost(reason);
}

}  // namespace bootmon
