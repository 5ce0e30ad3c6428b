#pragma once
// The firmware map "config_oem.ini": versions, their image names and descriptor offsets.
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "firmware/download.h"

namespace firmware {

inline constexpr const char* MAP_FILE = "config_oem.ini";
inline constexpr const char* DEFAULT_FIRMWARE_NAME = "index.html";

struct MapOffsets {
  std::string ManufacturerOffs, DeviceNameOffs, VidOffs, PidOffs, FeedBackOffs, FeedBackOffs1;
};

// Keys of the first "list" section in file order (parsed as a buffer: quotes kept).
std::vector<std::string> ParseVersionList(std::string_view mapText);

// Start-up: downloads the map; false (and versions untouched) when it cannot be had.
bool LoadVersionList(const std::string& baseUrl, std::vector<std::string>& versions,
                     const DownloadOptions& options = {});

// The job's map read: offsets emptied, then, when the map downloads, "Firmware map
// available" is logged and offsets and firmwarename are read for version.
void ReadFirmwareMap(const std::string& baseUrl, const std::string& version, MapOffsets& offsets,
                     std::string& firmwarename, fwm::Log& log, const DownloadOptions& options = {});

// The lookups alone, from map text already downloaded.
void LookupVersion(std::string_view mapText, const std::string& version, MapOffsets& offsets,
                   std::string& firmwarename);

}  // namespace firmware
