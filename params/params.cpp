#include "params/params.h"

#include <exception>

#include "common/text.h"
#include "ini/ini_file.h"

namespace params {

namespace {
constexpr const char* kSection = "Parameters";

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
    for (const Field& f : FIELDS) p.*f.member = Params.ReadString(kSection, f.key, "");
    return p;
  } catch (const std::exception&) {
    return {};
  }
}

bool SaveParameters(const std::filesystem::path& file, const DeviceParams& p, std::string* error) {
  try {
    ini::IniFile Params(file, ini::IniFile::WriteMode::OnCommit);
    for (const Field& f : FIELDS) Params.WriteString(kSection, f.key, p.*f.member);
    Params.Commit();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void ClearParameters(DeviceParams& p) {
  for (const Field& f : FIELDS)
    if (f.clearedByClear) (p.*f.member).clear();
}

}  // namespace params
