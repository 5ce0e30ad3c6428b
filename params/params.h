#pragma once
// The product's device parameters and their file params.ini.
#include <filesystem>
#include <string>

namespace params {

inline constexpr int DEVICE_NAME_MAX = 64;  // typing limits of the Advanced page's fields
inline constexpr int MANUFACTURER_MAX = 32;

struct DeviceParams {
  std::string DeviceName;    // DevNameEdit
  std::string Manufacturer;  // ManufacturerEdit
  std::string VID;           // VidEdit
  std::string PID;           // PIDEdit
  std::string FeedBack;      // FeedBackEdit: maximum power, mA
  std::string FeedBack1;     // FeedBackEdit1: feedback interval, ms
};

// Reads section "Parameters" (keys DeviceName, Manufacturer, VID, PID, Feedback, Feedback1).
// Any error gives empty fields, without a word.
DeviceParams LoadParameters(const std::filesystem::path& file);
// Writes the six keys in order; other sections and keys stay. Errors are swallowed; the
// result says whether every write went through.
bool SaveParameters(const std::filesystem::path& file, const DeviceParams& p);
// "Clear": empties every field but the feedback interval.
void ClearParameters(DeviceParams& p);

}  // namespace params
