#pragma once
// A programmer and a board finder in memory for job tests, without Qt or a pseudo-terminal:
// the programmer records what a job queued and what it did to the port, and a test ends the
// job with a cause as the pump would (failure line, port closed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "bootmon/outcome.h"
#include "bootmon/programmer.h"
#include "common/error.h"
#include "common/image_buffer.h"

namespace testsupport {

// A port that opens and closes and counts both; it takes no bytes (the fake programmer
// sends none).
class FakePort final : public bootmon::BootPort {
 public:
  bool failOpen = false;  // Open throws as the real port does
  int opens = 0;
  int closes = 0;

  void SetDevice(const std::string& device) override { device_ = device; }
  std::string Device() const override { return device_; }
  void Open() override {
    if (open_) return;
    if (failOpen) throw fwm::Error("Could not open device " + device_);
    open_ = true;
    ++opens;
  }
  bool IsOpen() const override { return open_; }
  std::optional<std::string> WriteData(std::string_view) override { return "the fake port takes no bytes"; }
  std::optional<std::string> Drain(int) override { return std::nullopt; }
  void Close() override {
    if (!open_) return;
    open_ = false;
    ++closes;
  }

 private:
  std::string device_;
  bool open_ = false;
};

class FakeProgrammer final : public bootmon::Programmer {
 public:
  // One queued image: its bytes and security bit, and whether the port was open then.
  struct Queued {
    std::vector<uint8_t> image;
    int32_t securityBit = 0;
    bool portOpen = false;
  };

  std::vector<Queued> queued;
  std::vector<int> positions;         // every SetPosition, in order
  std::optional<std::string> refuse;  // ProgramFlash throws this, queuing nothing
  bool readIdentity = false;          // what the job asked for
  std::string boardId;                // what the board answers to the identity read

  FakePort& FakePortRef() { return port_; }
  bootmon::BootPort& Port() override { return port_; }
  void SetPosition(int position) override { positions.push_back(position); }
  void SetReadIdentity(bool on) override { readIdentity = on; }
  const std::string& BoardId() const override { return boardId; }
  void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) override {
    if (refuse) throw fwm::Error(*refuse);
    queued.push_back({std::move(image.Bytes()), securityBit, port_.IsOpen()});
    running_ = true;
    lastCause_ = bootmon::FailCause::None;
    lastFailure_.clear();
  }

  // Ends the running job as the pump does: cause and line kept, the port closed.
  void End(bootmon::FailCause cause, std::string line = {}) {
    running_ = false;
    lastCause_ = cause;
    lastFailure_ = std::move(line);
    port_.Close();
  }
  bool Running() const { return running_; }
  bootmon::FailCause LastCause() const { return lastCause_; }
  const std::string& LastFailure() const { return lastFailure_; }

 private:
  FakePort port_;
  bool running_ = false;
  bootmon::FailCause lastCause_ = bootmon::FailCause::None;
  std::string lastFailure_;
};

// Board finding that finds the one board named (or none).
class FakeBoardFinder final : public bootmon::BoardFinder {
 public:
  std::optional<std::string> board = "/dev/ttyFAKE0";
  int detections = 0;

  std::optional<std::string> DetectDevice() override {
    ++detections;
    return board;
  }
};

}  // namespace testsupport
