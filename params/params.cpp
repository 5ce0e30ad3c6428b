#include "params/params.h"

#include <exception>

#include "common/error.h"
#include "common/numtext.h"
#include "common/text.h"
#include "common/update_lock.h"
#include "ini/ini_file.h"

namespace params {

namespace {
constexpr const char* SECTION = "Parameters";

}  // namespace

const Field* FindField(std::string_view key) {
  for (const Field& f : FIELDS)
    if (fwm::AsciiEqualNoCase(f.key, key)) return &f;
  return nullptr;
}

DeviceParams LoadParameters(const std::filesystem::path& file) {
  // A broken params.ini must not stop start-up: the fields just start empty.
  try {
    const ini::IniFile Params(file);
    DeviceParams p;
    for (const Field& f : FIELDS) p.*f.member = Params.ReadString(SECTION, f.key, "");
    return p;
  } catch (const std::exception&) {
    return {};
  }
}

bool SaveParameters(const std::filesystem::path& file, const DeviceParams& p, std::string* error) {
  try {
    // The rewrite keeps the file's other sections: no other writer may change them meanwhile.
    const fwm::UpdateLock lock(file);
    ini::IniFile Params(file, ini::IniFile::WriteMode::OnCommit);
    for (const Field& f : FIELDS) Params.WriteString(SECTION, f.key, p.*f.member);
    Params.Commit();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

DeviceParams MergeParameters(const DeviceParams& stored, const DeviceParams& loaded,
                             const DeviceParams& shown) {
  DeviceParams merged = stored;
  for (const Field& f : FIELDS)
    if (shown.*f.member != loaded.*f.member) merged.*f.member = shown.*f.member;
  return merged;
}

std::optional<std::string> IdProblem(std::string_view key, const std::string& value) {
  const Field* field = FindField(key);
  if (field == nullptr || (field->member != &DeviceParams::VID && field->member != &DeviceParams::PID) ||
      value.empty())
    return std::nullopt;
  int32_t id = 0;
  try {
    // Read as the flash reads it, so that exactly what it would cut to 16 bits is refused.
    id = fwm::HexToInt(value);
  } catch (const fwm::Error&) {
    return std::nullopt;
  }
  if (id >= 0 && id <= 0xFFFF) return std::nullopt;
  return std::string(field->key) + "=" + value + " does not fit in 16 bits (0x0000 to 0xFFFF)";
}

std::optional<std::string> IdProblem(const DeviceParams& p) {
  if (auto vid = IdProblem("VID", p.VID)) return vid;
  return IdProblem("PID", p.PID);
}

void ClearParameters(DeviceParams& p) {
  for (const Field& f : FIELDS)
    if (f.clearedByClear) (p.*f.member).clear();
}

}  // namespace params
