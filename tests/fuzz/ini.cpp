// The INI reader and writer. Any text reads without fault, and what a file object renders
// reads back to the same text. A key written through a file object reads back as the reader
// shows any value (blanks around it trimmed, one pair of enclosing quotes dropped) and every
// other entry keeps its value, so no text given to the writer can add or move lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ini/ini_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string AsRead(std::string_view written) {
  std::string v = Trim(written);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// Section and key names as the program's callers form them: plain words, nothing the file
// syntax gives a meaning to.
bool PlainName(std::string_view name) {
  if (name.empty() || Trim(name) != name) return false;
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '=' || c == '[' || c == ']' || c == ';') return false;
  return true;
}

using Entries = std::vector<std::pair<std::pair<std::string, std::string>, std::string>>;

Entries Snapshot(const ini::IniFile& f, const std::vector<std::string>& sections) {
  Entries out;
  for (const std::string& s : sections)
    for (const std::string& k : f.ReadSection(s)) out.push_back({{s, k}, f.ReadString(s, k, "\x01missing")});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(40);
  const std::string key = in.ConsumeRandomLengthString(40);
  const std::string value = in.ConsumeRandomLengthString(200);
  const std::string text = in.ConsumeRemainingBytesAsString();

  // Rendering is a fixed point: the rewritten text reads back to itself.
  const std::string once = ini::IniFile::FromBuffer(text).Render();
  FUZZ_CHECK(ini::IniFile::FromBuffer(once).Render() == once);

  if (!PlainName(section) || !PlainName(key)) return 0;
  const std::filesystem::path path = fuzz::ScratchDir() / "fuzz.ini";
  fuzz::WriteFile(path, text);
  const std::vector<std::string> sections = fuzz::HeaderNames(text);
  Entries before;
  try {
    ini::IniFile f(path);
    before = Snapshot(f, sections);
    f.WriteString(section, key, value);
  } catch (const ini::IniError&) {
    return 0;  // a text the writer refuses, with a message naming the key
  } catch (const fwm::Error&) {
    return 0;
  }

  const ini::IniFile back(path);
  FUZZ_CHECK(back.ReadString(section, key, "\x01missing") == AsRead(value));
  for (const auto& [name, was] : before) {
    if (fuzz::SameName(name.first, section) && fuzz::SameName(name.second, key)) continue;
    FUZZ_CHECK(back.ReadString(name.first, name.second, "\x01missing") == was);
  }
  return 0;
}
