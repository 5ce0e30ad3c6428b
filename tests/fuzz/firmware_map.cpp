// The firmware map. Any text gives a version list, and looking up each listed version (and
// one made up) neither faults nor keeps anything from an earlier lookup.
#include "firmware/firmware_map.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string other = in.ConsumeRandomLengthString(40);
  const std::string text = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> versions = firmware::ParseVersionList(text);
  versions.push_back(other);
  for (const std::string& version : versions) {
    firmware::MapOffsets offsets{"stale", "stale", "stale", "stale", "stale", "stale"};
    std::string name = "stale";
    firmware::LookupVersion(text, version, offsets, name);
    if (text.find("stale") == std::string::npos) {
      for (const std::string* field : {&offsets.ManufacturerOffs, &offsets.DeviceNameOffs, &offsets.VidOffs,
                                       &offsets.PidOffs, &offsets.MaxPowerOffs, &offsets.IntervalOffs, &name})
        FUZZ_CHECK(*field != "stale");
    }
  }
  return 0;
}
