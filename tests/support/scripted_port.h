#pragma once
// A boot-monitor port in memory for tests: records every write, can fail the k-th write, can
// lose the board during the k-th write or between writes, and can answer what was written.
// Answers arrive through the event loop, as the real port's do.
#include <QTimer>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootmon/boot_port.h"
#include "bootmon/builder.h"
#include "common/error.h"

namespace fwm_test {

// Queue entries from plain strings that await nothing after them.
inline std::vector<bootmon::QueueEntry> Entries(const std::vector<std::string>& strings) {
  std::vector<bootmon::QueueEntry> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.push_back({s});
  return out;
}

class ScriptedPort final : public bootmon::BootPort {
 public:
  // Writes are counted from 1; 0 means never.
  size_t failWrite = 0;  // this write returns failReason
  std::string failReason = "scripted write failure";
  size_t loseAtWrite = 0;  // the board goes away during this write
  std::string lostReason = "scripted board gone";
  bool failOpen = false;                    // Open throws as the real port does
  std::optional<std::string> drainFailure;  // Drain reports these bytes undelivered
  bool loseAtDrain = false;                 // the board goes away while draining
  int drains = 0;
  // What the monitor answers to a write (empty: nothing). Called for every delivered write.
  std::function<std::string(std::string_view written)> reply;
  size_t replyChunk = 0;  // answers arrive in pieces of this many bytes, each its own event (0: whole)
  int replyDelayMs = 0;   // each answer arrives this long after its write

  std::vector<std::string> writes;  // every write that went through, in order
  size_t attempts = 0;              // every WriteData call, failed ones included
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
  std::optional<std::string> WriteData(std::string_view bytes) override {
    ++attempts;
    if (!open_) return "port " + device_ + " is not open";
    if (attempts == loseAtWrite) {
      // The real port reports the loss through OnLost while the write is still running.
      if (OnLost) OnLost(device_ + ": " + lostReason);
      return device_ + ": " + lostReason;
    }
    if (attempts == failWrite) return device_ + ": " + failReason;
    writes.emplace_back(bytes);
    if (reply) {
      const std::string answer = reply(bytes);
      const size_t step = replyChunk ? replyChunk : answer.size();
      for (size_t at = 0; at < answer.size(); at += step)
        QTimer::singleShot(replyDelayMs, [this, piece = answer.substr(at, step)] {
          if (open_ && OnRxData) OnRxData(piece);
        });
    }
    return std::nullopt;
  }
  std::optional<std::string> Drain(int) override {
    ++drains;
    if (!open_) return "port " + device_ + " is not open";
    if (loseAtDrain) {
      if (OnLost) OnLost(device_ + ": " + lostReason);
      return device_ + ": " + lostReason;
    }
    if (drainFailure) return device_ + ": " + *drainFailure;
    return std::nullopt;
  }
  void Close() override {
    if (open_) ++closes;
    open_ = false;
  }

  // The board goes away while nothing is being written.
  void LoseNow() {
    if (OnLost) OnLost(device_ + ": " + lostReason);
  }

  std::string Joined() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }

 private:
  std::string device_ = "scripted0";
  bool open_ = false;
};

}  // namespace fwm_test
