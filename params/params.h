#pragma once
// The product's device parameters and their file params.ini.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace params {

struct DeviceParams {
  std::string DeviceName;    // DevNameEdit
  std::string Manufacturer;  // ManufacturerEdit
  std::string VID;           // VidEdit
  std::string PID;           // PIDEdit
  std::string MaxPowerMa;    // FeedBackEdit, key FeedBack: maximum power, mA
  std::string IntervalMs;    // FeedBackEdit1, key FeedBack1: feedback interval, ms
  bool operator==(const DeviceParams&) const = default;
};

// One field of the Advanced page and its entry in section "Parameters" of params.ini.
struct Field {
  // Written, and printed by `params`, in this spelling. The two feedback keys are read as
  // "Feedback" and "Feedback1" by older copies of the tool; names match case-blind, so every
  // spelling addresses the same entry, and a save keeps the spelling already in the file.
  std::string_view key;
  std::string DeviceParams::*member;
  std::string_view edit;  // the window's field (its object name)
  int typingLimit;        // characters the field takes by typing; 0: no limit
  bool clearedByClear;    // "Clear" empties the field
};

// In the order of the file, of `params` and of the page's tab order.
inline constexpr std::array<Field, 6> FIELDS = {{
    {"DeviceName", &DeviceParams::DeviceName, "DevNameEdit", 64, true},
    {"Manufacturer", &DeviceParams::Manufacturer, "ManufacturerEdit", 32, true},
    {"VID", &DeviceParams::VID, "VidEdit", 0, true},
    {"PID", &DeviceParams::PID, "PIDEdit", 0, true},
    {"FeedBack", &DeviceParams::MaxPowerMa, "FeedBackEdit", 0, true},
    {"FeedBack1", &DeviceParams::IntervalMs, "FeedBackEdit1", 0, false},
}};

// The field whose key is `key`, matched case-blind as params.ini matches it; null when none.
const Field* FindField(std::string_view key);

// Reads section "Parameters". Any error gives empty fields, without a word.
DeviceParams LoadParameters(const std::filesystem::path& file);
// Writes the six keys in order with one rewrite of the file (it holds exactly what six single
// rewrites would have left, or stays as it was); other sections and keys stay. Returns whether
// the file was written; on failure `error`, when given, gets the reason, naming the file.
bool SaveParameters(const std::filesystem::path& file, const DeviceParams& p, std::string* error = nullptr);
// What a writer that loaded `loaded` and now shows `shown` saves over `stored`, what the file
// holds at the save: the fields it changed since loading, the others as stored, so that a
// field another process set meanwhile is not written back.
DeviceParams MergeParameters(const DeviceParams& stored, const DeviceParams& loaded,
                             const DeviceParams& shown);

// The USB ids are 16-bit words. A VID or PID field that holds a number outside 0 to 0xFFFF
// gives the line that names the field and its text ("VID=0x12345 does not fit in 16 bits
// ..."); any other text (empty, or no number at all, such as the service word) gives
// nothing: it is for the flash's number reading to judge. key is matched as FindField does.
std::optional<std::string> IdProblem(std::string_view key, const std::string& value);
// The first of the VID's and the PID's problems.
std::optional<std::string> IdProblem(const DeviceParams& p);

// "Clear": empties every field the table marks.
void ClearParameters(DeviceParams& p);

}  // namespace params
