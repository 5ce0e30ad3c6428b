#pragma once
// The simulated module's audio device: the "sim" audio device. Answers only to the module's
// default ids (a filter read as the usb backend reads it), takes the configuration block in
// the request of actions/config_request.h as the firmware does, and keeps every block it is
// sent. Any other request fails, as the firmware stalls a request it does not know.
//
// With a dump folder, each block it receives is written there as config-block-<n>.bin, n
// counting from 1 past the blocks already in the folder, so a later run never overwrites what
// an earlier run received.
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "actions/audio_device.h"

namespace sim {

class SimAudioDevice final : public actions::AudioDevice {
 public:
  // Throws fwm::Error when the dump folder cannot be made.
  explicit SimAudioDevice(actions::UsbIds ids = {0x1209, 0x0001}, std::filesystem::path dumpDir = {});
  // Every device it opened must be closed (destroyed) before it goes.
  ~SimAudioDevice() override;
  SimAudioDevice(const SimAudioDevice&) = delete;
  SimAudioDevice& operator=(const SimAudioDevice&) = delete;

  std::unique_ptr<actions::ControlTransfer> Open(std::string_view filter) override;

  // Every block received, in order, each as long as the device took.
  std::vector<std::vector<uint8_t>> Blocks() const;
  // The next block is taken only up to its first `bytes` bytes, and the transfer says so.
  void ShortenNextWrite(size_t bytes);
  size_t OpenCount() const;  // successful opens
  size_t OpenNow() const;    // devices opened and not yet closed

 private:
  class Endpoint;
  int Receive(std::span<const uint8_t> block);
  void Closed();

  const actions::UsbIds ids_;
  const std::filesystem::path dumpDir_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> blocks_;
  size_t opens_ = 0;
  size_t openNow_ = 0;
  std::optional<size_t> shortWrite_;
  int nextBlockFile_ = 0;  // 0: not yet looked at the dump folder
};

}  // namespace sim
