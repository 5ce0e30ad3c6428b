#pragma once
// An audio device in memory for tests: answers to one filter, and every device it opens
// captures each control transfer exactly as sent. It can take fewer bytes than it is given or
// fail the transfer, and it logs opens, sends and closes in order.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/audio_device.h"

namespace fwm_test {

struct ControlRequest {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::vector<uint8_t> data;
  unsigned timeoutMs = 0;
  bool operator==(const ControlRequest&) const = default;
};

class CapturingAudioDevice final : public actions::AudioDevice {
 public:
  explicit CapturingAudioDevice(std::string filter) : filter_(std::move(filter)) {}

  std::unique_ptr<actions::ControlTransfer> Open(std::string_view filter) override {
    calls.push_back("open " + std::string(filter));
    if (filter != filter_) return nullptr;
    ++open;
    return std::make_unique<Endpoint>(*this);
  }

  std::vector<std::string> calls;        // "open <filter>", "send", "close"
  std::vector<ControlRequest> requests;  // every transfer, in order
  std::optional<int> answer;             // what a transfer returns; nothing: all bytes taken
  int open = 0;                          // devices open now

 private:
  class Endpoint final : public actions::ControlTransfer {
   public:
    explicit Endpoint(CapturingAudioDevice& device) : device_(device) {}
    ~Endpoint() override {
      device_.calls.push_back("close");
      --device_.open;
    }
    int Send(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
             std::span<const uint8_t> data, unsigned timeoutMs) override {
      device_.calls.push_back("send");
      device_.requests.push_back({requestType, request, value, index, {data.begin(), data.end()}, timeoutMs});
      return device_.answer.value_or(static_cast<int>(data.size()));
    }

   private:
    CapturingAudioDevice& device_;
  };

  std::string filter_;
};

}  // namespace fwm_test
