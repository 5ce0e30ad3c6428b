#include "firmware/patch.h"

#include <cmath>
#include <cstdio>
#include <span>

#include "common/error.h"
#include "common/numtext.h"
#include "common/text.h"

namespace firmware {

namespace {

// Decodes UTF-8 into UTF-16 code units; a malformed sequence throws, since guessing would
// put a wrong name into the product's USB identity.
std::u16string ToUtf16(std::string_view s, std::string_view field) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const fwm::Utf8Char c = fwm::DecodeUtf8(s, i);
    if (!c.valid) throw fwm::Error(std::string(field) + ": the text is not valid UTF-8");
    if (c.code >= 0x10000) {
      const char32_t above = c.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (above >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (above & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c.code));
    }
    i += c.length;
  }
  return out;
}

// Offsets are 16-bit in the map: 0x10000 addresses byte 0.
uint16_t ReadOffset(const std::string& text) {
  return static_cast<uint16_t>(fwm::HexToInt(text));
}

// An offset beyond the end lengthens the image; the gap gets 0xFF, what erased flash holds,
// so the monitor programs nothing there that was not already blank.
void SeekTo(fwm::ImageBuffer& image, uint16_t offset) {
  if (offset > image.Size()) image.Bytes().resize(offset, 0xFF);
  image.Seek(offset);
}

// The offset is read before the log line, so a bad offset text leaves neither a line nor a
// byte behind.
void PatchAt(fwm::ImageBuffer& image, const std::string& offset, std::span<const uint8_t> bytes,
             const std::string& line, fwm::Log& log) {
  const uint16_t at = ReadOffset(offset);
  log.PrintLog(line);
  SeekTo(image, at);
  image.Write(bytes);
}

// One 16-bit identity word, little-endian.
void PatchWord(fwm::ImageBuffer& image, const std::string& offset, int32_t value, const std::string& line,
               fwm::Log& log) {
  const auto v = static_cast<uint32_t>(value);
  const uint8_t word[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
  PatchAt(image, offset, word, line, log);
}

}  // namespace

std::vector<uint8_t> StringDescriptor(std::string_view utf8, std::string_view field) {
  const std::u16string units = ToUtf16(utf8, field);
  if (units.size() > MAX_DESCRIPTOR_UNITS) {
    throw fwm::Error(std::string(field) +
                     " is too long for a USB string descriptor: " + std::to_string(units.size()) +
                     " UTF-16 units, at most " + std::to_string(MAX_DESCRIPTOR_UNITS));
  }
  std::vector<uint8_t> out;
  out.reserve(2 + 2 * units.size());
  out.push_back(static_cast<uint8_t>(2 * units.size() + 2));
  out.push_back(0x03);  // descriptor type STRING
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

int32_t FeedbackCode(int32_t ms) {
  // The eightfold product is taken in signed 32-bit arithmetic and wraps, as stored
  // parameter files have always been read; at 0 or below it has no logarithm.
  const auto product = static_cast<int32_t>(static_cast<uint32_t>(ms) * 8u);
  if (product <= 0) {
    throw fwm::Error("Feedback interval " + std::to_string(ms) +
                     " ms has no interval code: times 8 it is not above 0");
  }
  return static_cast<int32_t>(std::lround(std::log2(static_cast<double>(product)))) + 1;
}

std::string Hex16(int32_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(static_cast<uint32_t>(value) & 0xFFFF));
  return buf;
}

void PatchDescriptors(fwm::ImageBuffer& image, const MapOffsets& offsets, const params::DeviceParams& fields,
                      fwm::Log& log) {
  if (!fields.Manufacturer.empty() && !offsets.ManufacturerOffs.empty()) {
    std::vector<uint8_t> desc = StringDescriptor(fields.Manufacturer, "Manufacturer");
    // Only the manufacturer's slot is closed with a zero unit.
    desc.insert(desc.end(), {0, 0});
    PatchAt(image, offsets.ManufacturerOffs, desc, "Manufacturer:" + fields.Manufacturer, log);
  }

  if (!fields.DeviceName.empty() && !offsets.DeviceNameOffs.empty()) {
    PatchAt(image, offsets.DeviceNameOffs, StringDescriptor(fields.DeviceName, "Device Name"),
            "Device Name:" + fields.DeviceName, log);

    // Without a product string the rest of the identity is left alone too, whatever the
    // map and the fields hold.
    if (!fields.VID.empty() && !offsets.VidOffs.empty())
      PatchWord(image, offsets.VidOffs, fwm::HexToInt(fields.VID), "VID:" + fields.VID, log);
    if (!fields.PID.empty() && !offsets.PidOffs.empty())
      PatchWord(image, offsets.PidOffs, fwm::HexToInt(fields.PID), "PID:" + fields.PID, log);
    if (!fields.MaxPowerMa.empty() && !offsets.MaxPowerOffs.empty()) {
      // bMaxPower counts in units of 2 mA.
      const int32_t power = fwm::HexToInt(fields.MaxPowerMa) / 2;
      PatchWord(image, offsets.MaxPowerOffs, power,
                "Power:" + Hex16(power) + " (" + fields.MaxPowerMa + ") mA", log);
    }
    if (!fields.IntervalMs.empty() && !offsets.IntervalOffs.empty()) {
      const int32_t code = FeedbackCode(fwm::HexToInt(fields.IntervalMs));
      PatchWord(image, offsets.IntervalOffs, code,
                "FeedBack:" + Hex16(code) + " (" + fields.IntervalMs + ") ms", log);
    }
  }

  image.Seek(0);
  log.PrintLog("Firmware received");
}

}  // namespace firmware
