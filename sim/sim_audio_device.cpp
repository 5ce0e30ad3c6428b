/*
 * Imitates a USB audio device that accepts a single control request. Open hands out an Endpoint
 * when the filter names the device's ids; the Endpoint's Send checks the four request fields and
 * passes the data to Receive, which keeps it in memory and, given a folder, also writes it to
 * disk. An Endpoint holds a plain reference to the device and reports its own destruction through
 * Closed, so the device must outlive it. One mutex guards the blocks, counters and pending short
 * write.
 */
#include "sim/sim_audio_device.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "actions/config_request.h"
#include "common/error.h"
#include "common/replace_file.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// What libusb says of a request the device stalls.
constexpr int STALLED = -9;

// config-block-<n>.bin: the next n past those already in the folder, from 1.
int NextBlockNumber(const fs::path& dir) {
  // Gaps are not refilled: with blocks 1 and 3 present the result is 4. An empty or unreadable
  // folder gives 1.
  int highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string head = "config-block-", tail = ".bin";
    if (!name.starts_with(head) || !name.ends_with(tail)) continue;
    std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Nine digits at most keep std::stoi within a 32-bit int: 999999999 fits, while ten digits may
    // not.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    highest = std::max(highest, std::stoi(digits));
  }
  return highest + 1;
}

}  // namespace

class SimAudioDevice::Endpoint final : public actions::ControlTransfer {
 public:
  explicit Endpoint(SimAudioDevice& device) : device_(device) {}
  ~Endpoint() override { device_.Closed(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int Send(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
           std::span<const uint8_t> data, unsigned) override {
    if (requestType != actions::CONFIG_BLOCK_REQUEST_TYPE || request != actions::CONFIG_BLOCK_REQUEST ||
        value != actions::CONFIG_BLOCK_VALUE || index != actions::CONFIG_BLOCK_INDEX)
      return STALLED;
    return device_.Receive(data);
  }

 private:
  SimAudioDevice& device_;
};

SimAudioDevice::SimAudioDevice(actions::UsbIds ids, fs::path dumpDir)
    : ids_(ids), dumpDir_(std::move(dumpDir)) {
  if (dumpDir_.empty()) return;
  std::error_code ec;
  // An existing folder makes this return false without an error, so ec is tested instead of the
  // result.
  fs::create_directories(dumpDir_, ec);
  if (ec)
    throw fwm::Error("Cannot create the simulated module's folder " + dumpDir_.string() + ": " +
                     ec.message());
}

SimAudioDevice::~SimAudioDevice() = default;

std::unique_ptr<actions::ControlTransfer> SimAudioDevice::Open(std::string_view filter) {
  std::optional<actions::UsbIds> ids = actions::ParseUsbFilter(filter);
  if (!ids || *ids != ids_) return nullptr;
  std::lock_guard lock(mutex_);
  ++opens_;
  ++openNow_;
  return std::make_unique<Endpoint>(*this);
}

int SimAudioDevice::Receive(std::span<const uint8_t> block) {
  std::lock_guard lock(mutex_);
  // With 10 bytes set, a 64-byte block is cut to 10; with 100 set, all 64 are taken.
  const size_t taken = std::min(shortWrite_.value_or(block.size()), block.size());
  // The limit serves one block only, so the next is taken whole again.
  shortWrite_.reset();
  blocks_.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(taken));
  if (!dumpDir_.empty()) {
    // The folder is scanned for the first block only; afterwards the counter simply advances.
    if (nextBlockFile_ == 0) nextBlockFile_ = NextBlockNumber(dumpDir_);
    const fs::path file = dumpDir_ / ("config-block-" + std::to_string(nextBlockFile_++) + ".bin");
    (void)fwm::ReplaceFile(file,
                           std::string_view(reinterpret_cast<const char*>(blocks_.back().data()), taken));
  }
  return static_cast<int>(taken);
}

void SimAudioDevice::Closed() {
  std::lock_guard lock(mutex_);
  --openNow_;
}

std::vector<std::vector<uint8_t>> SimAudioDevice::Blocks() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can read it while further blocks arrive.
  return blocks_;
}

void SimAudioDevice::ShortenNextWrite(size_t bytes) {
  std::lock_guard lock(mutex_);
  shortWrite_ = bytes;
}

size_t SimAudioDevice::OpenCount() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

size_t SimAudioDevice::OpenNow() const {
  std::lock_guard lock(mutex_);
  return openNow_;
}

}  // namespace sim
