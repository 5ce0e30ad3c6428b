#pragma once
// The INI reader and writer shared by params.ini, tessel.ini and the firmware map.
// Names match case-blind (A-Z only), the first section and entry of a name win, a file
// object strips one pair of enclosing quotes from values, and every change rewrites the
// whole file at once (through a temporary file in the same folder).
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ini {

// Raised when the file cannot be read or written; the message names the file.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // An object on a file: reads the whole file now (a missing file reads as empty; an
  // unreadable one throws IniError). Values lose one pair of enclosing quotes.
  explicit IniFile(std::filesystem::path path);
  // An object on an in-memory buffer (read only): values are returned unchanged.
  static IniFile FromBuffer(std::string_view text);

  std::string ReadString(std::string_view section, std::string_view name, std::string_view def) const;
  int32_t ReadInteger(std::string_view section, std::string_view name, int32_t def) const;
  // Entry names of the first matching section in file order; empty when there is none.
  std::vector<std::string> ReadSection(std::string_view section) const;
  bool SectionExists(std::string_view section) const;

  void WriteString(std::string_view section, std::string_view name, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view name, int32_t value);
  void EraseSection(std::string_view section);

  // The text a rewrite produces (CR LF line ends).
  std::string Render() const;

 private:
  IniFile() = default;
  struct Line;
  struct Section;
  void Parse(std::string_view text);
  void Flush() const;

  std::filesystem::path path_;
  bool fromFile_ = false;
  std::vector<std::string> leadingComments_;
  std::vector<Section> sections_;

 public:
  ~IniFile();
  IniFile(IniFile&&) noexcept;
  IniFile& operator=(IniFile&&) noexcept;
};

}  // namespace ini
