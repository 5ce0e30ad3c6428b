#include "params/params.h"

#include <exception>

#include "common/update_lock.h"
#include "ini/ini_file.h"

namespace params {

namespace {
constexpr const char* kSection = "Parameters";

bool SameKey(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}
}  // namespace

const Field* FindField(std::string_view key) {
  for (const Field& f : FIELDS)
    if (SameKey(f.key, key)) return &f;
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
    // The rewrite keeps the file's other sections: no other writer may change them meanwhile.
    const fwm::UpdateLock lock(file);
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
