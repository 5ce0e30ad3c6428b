#include "ini/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/input_file.h"
#include "common/numtext.h"
#include "common/replace_file.h"
#include "common/text.h"

namespace ini {

namespace fs = std::filesystem;

struct IniFile::Line {
  bool comment = false;
  std::string name;   // empty for a comment and for a line that had no "="
  std::string value;  // the whole trimmed line for a comment
};

struct IniFile::Section {
  std::string name;
  std::vector<Line> lines;
  // Case-folded entry name -> index of its first occurrence in `lines`.
  std::unordered_map<std::string, size_t> index;

  void Add(Line l);
  Line* Find(std::string_view entry);
  const Line* Find(std::string_view entry) const;
};

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A-Z fold: files written on machines with another code page must still match the same way.
std::string Folded(std::string_view name) {
  return fwm::AsciiUpper(name);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string StripQuotes(std::string value) {
  // A lone quote character stays: it has no partner to pair with.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// Integer texts as hand-edited files hold them: blanks or tabs may lead, nothing may follow.
bool ParseInteger(std::string_view s, int32_t& out) {
  const size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const std::optional<int32_t> v = fwm::ParseNumberText(s.substr(start));
  if (v) out = *v;
  return v.has_value();
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Far above any settings, parameter or action file (a few KiB), yet small enough that a wrong
// path (a disk image, a log) is refused instead of filling memory: 16 MiB.
constexpr size_t MAX_INI_FILE = size_t(16) << 20;

std::string ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory)
    throw IniError("Cannot read " + path.string() + ": " + ErrnoText(EISDIR));
  try {
    const std::vector<uint8_t> bytes =
        fwm::ReadRegularFile(path, MAX_INI_FILE, "larger than an INI file may be");
    return std::string(bytes.begin(), bytes.end());
  } catch (const fwm::InputFileError& e) {
    if (e.Errno() == ENOENT) return {};
    throw IniError("Cannot read " + path.string() + ": " + (e.Errno() ? ErrnoText(e.Errno()) : e.Reason()));
  }
}

}  // namespace

std::string ValueProblem(std::string_view value) {
  if (HasLineBreak(value)) return "it holds a line break (CR or LF)";
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())))
    return "it begins or ends with a blank or a control character";
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return "it is wrapped in a pair of quote marks";
  return {};
}

void IniFile::Section::Add(Line l) {
  // An entry with an empty name (a line without "=") and a comment are never found.
  if (!l.comment && !l.name.empty()) index.emplace(Folded(l.name), lines.size());
  lines.push_back(std::move(l));
}

IniFile::Line* IniFile::Section::Find(std::string_view entry) {
  if (entry.empty()) return nullptr;
  auto it = index.find(Folded(entry));
  return it == index.end() ? nullptr : &lines[it->second];
}

const IniFile::Line* IniFile::Section::Find(std::string_view entry) const {
  return const_cast<Section*>(this)->Find(entry);
}

IniFile::IniFile(std::filesystem::path path, WriteMode mode)
    : path_(std::move(path)), fromFile_(true), mode_(mode) {
  Parse(ReadWholeFile(path_));
}

IniFile IniFile::FromBuffer(std::string_view text) {
  IniFile f;
  f.Parse(text);
  return f;
}

IniFile::~IniFile() = default;
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;

void IniFile::Parse(std::string_view text) {
  leadingComments_.clear();
  sections_.clear();
  bool inLeadingBlock = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    // CR, LF and CR LF all end a line; the empty line CR LF leaves behind is skipped below.
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;

    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), {}, {}});
      continue;
    }

    Line l;
    if (line.front() == ';') {
      l.comment = true;
      l.value = line;
    } else {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        l.value = line;
      } else {
        l.name = Trim(line.substr(0, eq));
        l.value = Trim(line.substr(eq + 1));
      }
    }

    if (!sections_.empty()) {
      sections_.back().Add(std::move(l));
    } else {
      // Before the first header only a comment opens the block that is kept at the top; it
      // then takes every line up to the header, rendered as it will be written back.
      if (l.comment) inLeadingBlock = true;
      if (inLeadingBlock) leadingComments_.push_back(l.comment ? l.value : l.name + "=" + l.value);
    }
  }
  IndexSections();
}

void IniFile::IndexSections() {
  sectionIndex_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) sectionIndex_.emplace(Folded(sections_[i].name), i);
}

IniFile::Section* IniFile::FindSection(std::string_view name) {
  auto it = sectionIndex_.find(Folded(name));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  return const_cast<IniFile*>(this)->FindSection(name);
}

std::string IniFile::ReadString(std::string_view section, std::string_view name, std::string_view def) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return std::string(def);
  const Line* l = s->Find(name);
  if (l == nullptr) return std::string(def);
  return fromFile_ ? StripQuotes(l->value) : l->value;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view name, int32_t def) const {
  int32_t v;
  return ParseInteger(ReadString(section, name, ""), v) ? v : def;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = FindSection(section))
    for (const Line& l : s->lines)
      if (!l.comment) names.push_back(l.name);
  return names;
}

bool IniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != nullptr;
}

void IniFile::WriteString(std::string_view section, std::string_view name, std::string_view value) {
  // Checked before anything changes, so a refused write leaves the object and the file as they were.
  const std::string where = path_.empty() ? std::string("the INI text") : path_.string();
  if (HasLineBreak(section))
    throw IniError("Cannot write " + where + ": the section name \"" + fwm::MessageLine(section) +
                   "\" holds a line break");
  if (HasLineBreak(name))
    throw IniError("Cannot write " + where + ": the key name \"" + fwm::MessageLine(name) +
                   "\" holds a line break");
  if (HasLineBreak(value))
    throw IniError("Cannot write " + where + ": the value of " + std::string(name) + " holds a line break");
  if (!section.empty() && !name.empty()) {
    Section* s = FindSection(section);
    if (s == nullptr) {
      sections_.push_back(Section{std::string(section), {}, {}});
      sectionIndex_.emplace(Folded(section), sections_.size() - 1);
      s = &sections_.back();
    }
    if (Line* l = s->Find(name)) {
      l->value = value;
    } else {
      s->Add(Line{false, std::string(name), std::string(value)});
    }
  }
  Changed();
}

void IniFile::WriteInteger(std::string_view section, std::string_view name, int32_t value) {
  WriteString(section, name, std::to_string(value));
}

void IniFile::EraseSection(std::string_view section) {
  auto it = sectionIndex_.find(Folded(section));
  if (it == sectionIndex_.end()) return;
  sections_.erase(sections_.begin() + ptrdiff_t(it->second));
  IndexSections();
  Changed();
}

void IniFile::Changed() {
  if (mode_ == WriteMode::OnCommit) {
    pending_ = true;
    return;
  }
  Flush();
}

void IniFile::Commit() {
  if (!pending_) return;
  Flush();
  pending_ = false;
}

std::string IniFile::Render() const {
  std::string out;
  for (const std::string& line : leadingComments_) out += line + "\r\n";
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += "[" + sections_[i].name + "]\r\n";
    for (const Line& l : sections_[i].lines) out += (l.comment ? l.value : l.name + "=" + l.value) + "\r\n";
  }
  return out;
}

void IniFile::Flush() const {
  if (!fromFile_) return;
  if (const std::error_code ec = fwm::ReplaceFile(path_, Render()))
    throw IniError("Cannot write " + path_.string() + ": " + ec.message());
}

}  // namespace ini
