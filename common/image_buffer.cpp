/*
 * Copies bytes out of and into one vector at a single position that reads and writes both advance.
 */
#include "common/image_buffer.h"

#include <algorithm>
#include <cstring>

namespace fwm {

size_t ImageBuffer::Read(std::span<uint8_t> out) {
  // After a Seek past the end, the subtraction below would wrap around.
  if (pos_ >= data_.size()) return 0;
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void ImageBuffer::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (pos_ + bytes.size() > data_.size()) data_.resize(pos_ + bytes.size());
  std::memcpy(data_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

}  // namespace fwm
