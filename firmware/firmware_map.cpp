/*
 * Downloads the firmware map and looks versions up in its text. FetchMap feeds both the version
 * list and the job's map read, and the text is parsed anew for each lookup. The FetchResult is
 * passed through unchanged, so callers can tell a failed signature from a failed download.
 */
#include "firmware/firmware_map.h"

#include "ini/ini_file.h"

namespace firmware {

FetchedMap FetchMap(const std::string& baseUrl, const DownloadOptions& options) {
  fwm::ImageBuffer ConfigStream;
  FetchedMap map;
  map.result = FetchFile(baseUrl, MAP_FILE, ConfigStream, options);
  // Copied only on success, so text stays empty whenever result holds a failure.
  if (map.result) map.text.assign(ConfigStream.Bytes().begin(), ConfigStream.Bytes().end());
  return map;
}

std::vector<std::string> ParseVersionList(std::string_view mapText) {
  return ini::IniFile::FromBuffer(mapText).ReadSection("list");
}

FetchResult FetchVersionList(const std::string& baseUrl, std::vector<std::string>& versions,
                             const DownloadOptions& options) {
  FetchedMap map = FetchMap(baseUrl, options);
  // Replaces the whole list, and only on success.
  if (map.result) versions = ParseVersionList(map.text);
  return map.result;
}

// A version is used twice: as the section holding its offsets and as a key in "list" naming its
// image. A missing offset reads as empty, which makes PatchDescriptors skip that field; a missing
// image name becomes DEFAULT_FIRMWARE_NAME.
void LookupVersion(std::string_view mapText, const std::string& version, MapOffsets& offsets,
                   std::string& imageName) {
  const ini::IniFile map = ini::IniFile::FromBuffer(mapText);
  offsets.ManufacturerOffs = map.ReadString(version, "Manufacturer", "");
  offsets.DeviceNameOffs = map.ReadString(version, "DeviceName", "");
  offsets.VidOffs = map.ReadString(version, "VID", "");
  offsets.PidOffs = map.ReadString(version, "PID", "");
  offsets.MaxPowerOffs = map.ReadString(version, "FeedBack", "");
  offsets.IntervalOffs = map.ReadString(version, "FeedBack1", "");
  imageName = map.ReadString("list", version, DEFAULT_FIRMWARE_NAME);
}

FetchResult ReadFirmwareMap(const FetchedMap& map, const std::string& version, MapOffsets& offsets,
                            std::string& imageName, fwm::Log& log) {
  // Cleared before the result is checked, so a failed map cannot leave another version's offsets
  // in place.
  offsets = MapOffsets{};
  // An unreachable map is not an error here: the job goes on without patches, under the
  // image name of the last successful lookup. The line only says why.
  if (!map.result) {
    log.PrintLog(map.result.Line(MAP_WHAT));
    return map.result;
  }
  log.PrintLog("Firmware map available");
  LookupVersion(map.text, version, offsets, imageName);
  return map.result;
}

FetchResult ReadFirmwareMap(const std::string& baseUrl, const std::string& version, MapOffsets& offsets,
                            std::string& imageName, fwm::Log& log, const DownloadOptions& options) {
  return ReadFirmwareMap(FetchMap(baseUrl, options), version, offsets, imageName, log);
}

}  // namespace firmware
