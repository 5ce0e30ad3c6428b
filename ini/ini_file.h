#pragma once
// The INI reader and writer shared by params.ini, tessel.ini and the firmware map.
// Names match case-blind (A-Z only), the first section and entry of a name win, a file
// object strips one pair of enclosing quotes from values, and every change rewrites the
// whole file at once (fwm::ReplaceFile: the file is always wholly the old or the new text).
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ini {

// Raised when the file cannot be read or written; the message names the file.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a value would not read back as it was written (lines are split at CR and LF and trimmed
// of characters 0 to 32 at both ends, and a file object strips one pair of enclosing quotes),
// or an empty text when it reads back unchanged.
std::string ValueProblem(std::string_view value);

class IniFile {
 public:
  enum class WriteMode {
    EachChange,  // every change rewrites the file before the call returns
    OnCommit,    // changes stay in memory until Commit(), which writes them all in one rewrite
  };

  // An object on a file: reads the whole file now (a missing file reads as empty; an
  // unreadable one throws IniError). Values lose one pair of enclosing quotes.
  explicit IniFile(std::filesystem::path path, WriteMode mode = WriteMode::EachChange);
  // An object on an in-memory buffer (read only): values are returned unchanged.
  static IniFile FromBuffer(std::string_view text);

  std::string ReadString(std::string_view section, std::string_view name, std::string_view def) const;
  int32_t ReadInteger(std::string_view section, std::string_view name, int32_t def) const;
  // Entry names of the first matching section in file order; empty when there is none.
  std::vector<std::string> ReadSection(std::string_view section) const;
  bool SectionExists(std::string_view section) const;

  // A section, name or value holding CR or LF would add lines of its own to the file: it is
  // refused with IniError naming the entry, and nothing changes.
  void WriteString(std::string_view section, std::string_view name, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view name, int32_t value);
  void EraseSection(std::string_view section);
  // OnCommit: writes the changes made since the last commit with one rewrite (none when no
  // change would have rewritten the file). The file then holds exactly what the rewrites of
  // the single changes would have left. EachChange: nothing to do.
  void Commit();

  // The text a rewrite produces (CR LF line ends).
  std::string Render() const;

 private:
  IniFile() = default;
  struct Line;
  struct Section;
  void Parse(std::string_view text);
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  void IndexSections();
  void Changed();
  void Flush() const;

  std::filesystem::path path_;
  bool fromFile_ = false;
  WriteMode mode_ = WriteMode::EachChange;
  bool pending_ = false;  // OnCommit: a change waits for Commit
  std::vector<std::string> leadingComments_;
  std::vector<Section> sections_;
  // Case-folded section name -> index of its first occurrence: lookups stay constant-time on
  // stores with thousands of entries.
  std::unordered_map<std::string, size_t> sectionIndex_;

 public:
  ~IniFile();
  IniFile(IniFile&&) noexcept;
  IniFile& operator=(IniFile&&) noexcept;
};

}  // namespace ini
