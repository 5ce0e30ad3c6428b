#pragma once
// The firmware map "config_oem.ini": versions, their image names and descriptor offsets.
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "firmware/download.h"
#include "firmware/fetch.h"

namespace firmware {

inline constexpr const char* MAP_FILE = "config_oem.ini";
inline constexpr const char* DEFAULT_FIRMWARE_NAME = "index.html";
// How failure lines name the map: "The firmware map cannot be downloaded from <URL>: <cause>".
inline constexpr const char* MAP_WHAT = "The firmware map";

struct MapOffsets {
  std::string ManufacturerOffs, DeviceNameOffs, VidOffs, PidOffs, MaxPowerOffs, IntervalOffs;
};

// The map as downloaded once: the result, and on success its text.
struct FetchedMap {
  FetchResult result;
  std::string text;
};

// Downloads the map (and its signature when a firmware key is set).
FetchedMap FetchMap(const std::string& baseUrl, const DownloadOptions& options = {});

// Keys of the first "list" section in file order (parsed as a buffer: quotes kept).
std::vector<std::string> ParseVersionList(std::string_view mapText);

// Start-up: downloads the map (and its signature when a firmware key is set); on failure
// versions stay untouched and the result says why (FetchResult::Line(MAP_WHAT)).
FetchResult FetchVersionList(const std::string& baseUrl, std::vector<std::string>& versions,
                             const DownloadOptions& options = {});

// The job's map read: offsets emptied, then, when the map downloads, "Firmware map
// available" is logged and offsets and imageName are read for version. A map that
// cannot be downloaded logs why and leaves the rest as it was: the job goes on unpatched.
// A map whose signature fails logs the signature line; the caller must end the job then
// (result.SignatureFailed()).
FetchResult ReadFirmwareMap(const std::string& baseUrl, const std::string& version, MapOffsets& offsets,
                            std::string& imageName, fwm::Log& log, const DownloadOptions& options = {});

// The same from a map already downloaded for this job (FetchMap): logs as a download would.
FetchResult ReadFirmwareMap(const FetchedMap& map, const std::string& version, MapOffsets& offsets,
                            std::string& imageName, fwm::Log& log);

// The lookups alone, from map text already downloaded.
void LookupVersion(std::string_view mapText, const std::string& version, MapOffsets& offsets,
                   std::string& imageName);

}  // namespace firmware
