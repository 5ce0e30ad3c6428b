#pragma once
// Helpers shared by the fuzz targets: a private scratch folder for the targets that read
// real files, and the property check that turns a broken rule into a crash libFuzzer keeps.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace fuzz {

// A folder of this process's own, removed at exit. RAM-backed when the machine has one:
// the INI writer syncs every rewrite, and on a disk that would cost a millisecond per input.
inline const std::filesystem::path& ScratchDir() {
  // Never destroyed, so the clean-up at exit still finds the name.
  static const std::filesystem::path* dir = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    std::string name = (base / "fwm-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return new std::filesystem::path(name);
  }();
  return *dir;
}

// Replaces the file's content with the given bytes.
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

// A rule the code under test must keep; a broken one aborts, so libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

// Names match case-blind over A-Z only, as the INI reader matches them.
inline bool SameName(std::string_view a, std::string_view b) {
  return fwm::AsciiEqualNoCase(a, b);
}

// The section names the text holds, as its header lines spell them, in file order.
inline std::vector<std::string> HeaderNames(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32) line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
      names.emplace_back(line.substr(1, line.size() - 2));
    pos = end + 1;
  }
  return names;
}

}  // namespace fuzz
