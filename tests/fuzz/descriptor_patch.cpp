// The descriptor patch. Any identity fields and map offsets either patch the image or fail
// with a message; the image never grows past the furthest offset a map can give plus the
// longest descriptor, and the position ends at 0 when the patch went through.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/image_buffer.h"
#include "common/log.h"
#include "firmware/patch.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  firmware::MapOffsets offsets;
  for (std::string* o : {&offsets.ManufacturerOffs, &offsets.DeviceNameOffs, &offsets.VidOffs,
                         &offsets.PidOffs, &offsets.MaxPowerOffs, &offsets.IntervalOffs})
    *o = in.ConsumeRandomLengthString(12);
  params::DeviceParams fields;
  fields.Manufacturer = in.ConsumeRandomLengthString(80);
  fields.DeviceName = in.ConsumeRandomLengthString(150);
  fields.VID = in.ConsumeRandomLengthString(12);
  fields.PID = in.ConsumeRandomLengthString(12);
  fields.MaxPowerMa = in.ConsumeRandomLengthString(12);
  fields.IntervalMs = in.ConsumeRandomLengthString(12);
  const std::vector<uint8_t> image = in.ConsumeRemainingBytes<uint8_t>();

  fwm::ImageBuffer buffer{std::vector<uint8_t>(image)};
  fwm::VectorLogSink sink;
  const fwm::FixedClock clock(fwm::MakeTime(2024, 1, 2, 3, 4));
  fwm::Log log(sink, clock);
  try {
    firmware::PatchDescriptors(buffer, offsets, fields, log);
  } catch (const fwm::Error&) {
    FUZZ_CHECK(sink.lines.empty() || sink.lines.back() != fwm::LogStamp(clock.Now()) + "Firmware received");
    return 0;
  }
  FUZZ_CHECK(buffer.Position() == 0);
  FUZZ_CHECK(buffer.Size() >= image.size());
  // Offsets are 16 bits; the longest write is a full string descriptor and its closing unit.
  FUZZ_CHECK(buffer.Size() <=
             std::max<size_t>(image.size(), 0xFFFF + 2 + 2 * firmware::MAX_DESCRIPTOR_UNITS + 2));
  FUZZ_CHECK(!sink.lines.empty() && sink.lines.back() == fwm::LogStamp(clock.Now()) + "Firmware received");
  return 0;
}
