#include "common/image_buffer.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"

namespace fwm {

size_t ImageBuffer::Read(std::span<uint8_t> out) {
  if (pos_ >= data_.size()) return 0;
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

uint32_t ImageBuffer::ReadU32LE() {
  if (pos_ >= data_.size() || data_.size() - pos_ < 4) throw Error("Stream read error");
  const uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void ImageBuffer::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (pos_ + bytes.size() > data_.size()) data_.resize(pos_ + bytes.size());
  std::memcpy(data_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

void ImageBuffer::WriteByte(uint8_t b) {
  Write(std::span<const uint8_t>(&b, 1));
}

void ImageBuffer::WriteU16LE(uint16_t v) {
  const uint8_t b[2] = {uint8_t(v & 0xFF), uint8_t(v >> 8)};
  Write(b);
}

size_t ImageBuffer::CopyFrom(ImageBuffer& src, size_t count) {
  if (count == 0) {
    src.Seek(0);
    count = src.Size();
  }
  size_t avail = src.pos_ < src.data_.size() ? src.data_.size() - src.pos_ : 0;
  if (count > avail) throw Error("Stream read error");
  Write(std::span<const uint8_t>(src.data_.data() + src.pos_, count));
  src.pos_ += count;
  return count;
}

}  // namespace fwm
