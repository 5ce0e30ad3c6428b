#pragma once
// The image cipher: RC4 keyed with the SHA-1 digest of a pass phrase; the permutation
// carries over from block to block, i and j restart at every 8192-byte block.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/image_buffer.h"

namespace firmware {

inline constexpr size_t CIPHER_BLOCK = 8192;
// Files are enciphered through a buffer of this size: a whole number of blocks, large
// enough that the read and write calls cost little beside the cipher, small enough to stay
// in the processor's cache between the read, the cipher and the write.
inline constexpr size_t ENCRYPT_CHUNK = 32 * CIPHER_BLOCK;

class Rc4Cipher {
 public:
  ~Rc4Cipher() { Burn(); }
  // Burns first when keyed; keys with the 20-byte SHA-1 digest of Key.
  void InitStr(std::string_view Key);
  // Processes Size bytes from InStream's position to OutStream's position; returns the count.
  // Throws fwm::Error when the cipher is not keyed.
  size_t EncryptStream(fwm::ImageBuffer& InStream, fwm::ImageBuffer& OutStream, size_t Size);
  size_t DecryptStream(fwm::ImageBuffer& InStream, fwm::ImageBuffer& OutStream, size_t Size) {
    return EncryptStream(InStream, OutStream, Size);
  }
  // In place over a whole buffer, blocks counted from data[0].
  void Process(uint8_t* data, size_t n);
  // Overwrites the permutation with 0xFF bytes and marks the cipher un-keyed.
  void Burn();
  bool Keyed() const { return keyed_; }
  // The permutation as it stands (all 0xFF once burnt); for checks of the wipe.
  const std::array<uint8_t, 256>& State() const;

 private:
  std::array<uint8_t, 256> S_{};
  bool keyed_ = false;
};

// Deciphers the whole image in place with the pass phrase; its position is left alone.
void DecryptFirmware(fwm::ImageBuffer& image, std::string_view passPhrase);

// Enciphers file into file + ".enc" chunk by chunk, so the memory used does not grow with
// the file. The companion is written under a temporary name, synced, and renamed into
// place: after a failure or a power cut the old companion, or the whole new one, is there.
// Throws fwm::Error("File IO error") on any read or write failure (no partial .enc left).
void EncryptFileTo(const std::filesystem::path& file, std::string_view passPhrase);

}  // namespace firmware
