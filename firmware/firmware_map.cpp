#include "firmware/firmware_map.h"

#include "ini/ini_file.h"

namespace firmware {

namespace {

FetchResult DownloadMap(const std::string& baseUrl, std::string& text, const DownloadOptions& options) {
  fwm::ImageBuffer ConfigStream;
  FetchResult r = FetchFile(baseUrl, MAP_FILE, ConfigStream, options);
  if (r) text.assign(ConfigStream.Bytes().begin(), ConfigStream.Bytes().end());
  return r;
}

}  // namespace

std::vector<std::string> ParseVersionList(std::string_view mapText) {
  return ini::IniFile::FromBuffer(mapText).ReadSection("list");
}

FetchResult FetchVersionList(const std::string& baseUrl, std::vector<std::string>& versions,
                             const DownloadOptions& options) {
  std::string text;
  FetchResult r = DownloadMap(baseUrl, text, options);
  if (r) versions = ParseVersionList(text);
  return r;
}

void LookupVersion(std::string_view mapText, const std::string& version, MapOffsets& offsets,
                   std::string& firmwarename) {
  const ini::IniFile FIni = ini::IniFile::FromBuffer(mapText);
  offsets.ManufacturerOffs = FIni.ReadString(version, "Manufacturer", "");
  offsets.DeviceNameOffs = FIni.ReadString(version, "DeviceName", "");
  offsets.VidOffs = FIni.ReadString(version, "VID", "");
  offsets.PidOffs = FIni.ReadString(version, "PID", "");
  offsets.FeedBackOffs = FIni.ReadString(version, "FeedBack", "");
  offsets.FeedBackOffs1 = FIni.ReadString(version, "FeedBack1", "");
  firmwarename = FIni.ReadString("list", version, DEFAULT_FIRMWARE_NAME);
}

FetchResult ReadFirmwareMap(const std::string& baseUrl, const std::string& version, MapOffsets& offsets,
                            std::string& firmwarename, fwm::Log& log, const DownloadOptions& options) {
  offsets = MapOffsets{};
  std::string text;
  // An unreachable map is not an error here: the job goes on without patches, under the
  // image name of the last successful lookup. The line only says why.
  FetchResult r = DownloadMap(baseUrl, text, options);
  if (!r) {
    log.PrintLog(r.Line(MAP_WHAT));
    return r;
  }
  log.PrintLog("Firmware map available");
  LookupVersion(text, version, offsets, firmwarename);
  return r;
}

}  // namespace firmware
