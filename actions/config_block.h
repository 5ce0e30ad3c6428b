#pragma once
// The 1024-byte configuration block: 16 event rows of 16 action words, the option words in
// row USER_OPTIONS.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "actions/store.h"

namespace actions {

inline constexpr size_t CONFIG_BLOCK_BYTES = 1024;
using ConfigBlock = std::array<uint8_t, CONFIG_BLOCK_BYTES>;

inline constexpr size_t USER_OPTIONS = 15;  // the row of the option words
inline constexpr size_t UO_PCM_CHANNELS = 10;
inline constexpr size_t UO_DSD_CHANNELS = 11;
inline constexpr size_t UO_EVENT_MODE = 12;
inline constexpr uint32_t UO_CHANNELS_SWAP = 1;
inline constexpr uint32_t UO_EVENT_ASYNC = 1;
inline constexpr uint32_t UO_EVENT_SYNC = 0;

// The same bytes as 16 rows of 16 little-endian 32-bit words (row r, column c at r*64 + c*4).
// A view over the one buffer: words are assembled byte by byte, so no aliasing tricks.
class BlockOptions {
 public:
  static constexpr size_t ROWS = 16;
  static constexpr size_t COLUMNS = 16;

  explicit BlockOptions(ConfigBlock& block) : bytes_(block) {}
  // Throw std::out_of_range for a row or column past 15.
  uint32_t Word(size_t row, size_t column) const;
  void SetWord(size_t row, size_t column, uint32_t value);

 private:
  std::span<uint8_t, CONFIG_BLOCK_BYTES> bytes_;
};

// Fills the whole block from the store (a missing store reads as empty): every byte 0, then
// each event's actions at row*64 + i*4 as value, 0, register, address. Throws
// fwm::Error("Please insert a valid Hex Value") for a bad stored text and fwm::Error naming
// the event when an event holds more than 16 actions.
void CollectI2CActions(const std::filesystem::path& store, ConfigBlock& block);

// Sets the three option words (bytes 1000, 1004, 1008) to 0 or 1 from the flags; nothing else.
void CollectUserOptions(BlockOptions& options, const UserFlags& flags);
void CollectUserOptions(ConfigBlock& block, const UserFlags& flags);

// CollectI2CActions, then CollectUserOptions: the block the configuration job sends.
ConfigBlock BuildConfigBlock(const std::filesystem::path& store, const UserFlags& flags);

}  // namespace actions
