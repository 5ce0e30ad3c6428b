#pragma once
// A growable in-memory byte buffer with a read/write position counted from 0: the
// image, the downloaded map, the decrypted firmware.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fwm {

class ImageBuffer {
 public:
  ImageBuffer() = default;
  explicit ImageBuffer(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}

  size_t Size() const { return data_.size(); }
  size_t Position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }  // may point past the end; a write there lengthens

  // Reads up to out.size() bytes from the position; returns the count read.
  size_t Read(std::span<uint8_t> out);
  void Write(std::span<const uint8_t> bytes);

  const std::vector<uint8_t>& Bytes() const { return data_; }
  std::vector<uint8_t>& Bytes() { return data_; }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace fwm
