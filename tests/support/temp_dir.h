/*
 * Ties a scratch directory to the life of an object and moves whole files in and out in binary
 * mode, so line ends and zero bytes survive unchanged. The writers create missing parent folders
 * first. The readers return an empty result for a file that cannot be opened, so to a caller a
 * missing file and an empty one look alike.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it (also when
// a test took away its own write permission), and small whole-file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct TempDir {
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "fwm-test-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so it needs the string's own writable
    // buffer.
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  const std::string s = ReadText(file);
  return {s.begin(), s.end()};
}
