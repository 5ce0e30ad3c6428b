#include "params/params.h"

#include <exception>

#include "ini/ini_file.h"

namespace params {

namespace {
constexpr const char* kSection = "Parameters";
}

DeviceParams LoadParameters(const std::filesystem::path& file) {
  // A broken params.ini must not stop start-up: the fields just start empty.
  try {
    const ini::IniFile Params(file);
    DeviceParams p;
    p.DeviceName = Params.ReadString(kSection, "DeviceName", "");
    p.Manufacturer = Params.ReadString(kSection, "Manufacturer", "");
    p.VID = Params.ReadString(kSection, "VID", "");
    p.PID = Params.ReadString(kSection, "PID", "");
    // Read as "Feedback" but written as "FeedBack": names match case-blind, so both address
    // the same entries, and the spelling already in the file is the one that stays.
    p.FeedBack = Params.ReadString(kSection, "Feedback", "");
    p.FeedBack1 = Params.ReadString(kSection, "Feedback1", "");
    return p;
  } catch (const std::exception&) {
    return {};
  }
}

bool SaveParameters(const std::filesystem::path& file, const DeviceParams& p) {
  // Each write rewrites the file; a failing one ends the save, and the earlier ones stay on disk.
  try {
    ini::IniFile Params(file);
    Params.WriteString(kSection, "DeviceName", p.DeviceName);
    Params.WriteString(kSection, "Manufacturer", p.Manufacturer);
    Params.WriteString(kSection, "VID", p.VID);
    Params.WriteString(kSection, "PID", p.PID);
    Params.WriteString(kSection, "FeedBack", p.FeedBack);
    Params.WriteString(kSection, "FeedBack1", p.FeedBack1);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ClearParameters(DeviceParams& p) {
  p.DeviceName.clear();
  p.Manufacturer.clear();
  p.VID.clear();
  p.PID.clear();
  p.FeedBack.clear();
}

}  // namespace params
