#include "ini/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "common/numtext.h"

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

char FoldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only A-Z fold: files written on machines with another code page must still match the same way.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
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

std::string ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory)
    throw IniError("Cannot read " + path.string() + ": " + ErrnoText(EISDIR));
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    if (err == ENOENT) return {};
    throw IniError("Cannot read " + path.string() + ": " + ErrnoText(err));
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw IniError("Cannot read " + path.string() + ": " + ErrnoText(err));
  return text;
}

[[noreturn]] void FailWrite(const fs::path& path, const fs::path& temp, int err) {
  std::error_code ignored;
  fs::remove(temp, ignored);
  throw IniError("Cannot write " + path.string() + ": " + ErrnoText(err));
}

// The file that a rewrite replaces: through a symbolic link, the file it points at, so the
// link survives the rename.
fs::path WriteTarget(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

}  // namespace

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)), fromFile_(true) {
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
      sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), {}});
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
      sections_.back().lines.push_back(std::move(l));
    } else {
      // Before the first header only a comment opens the block that is kept at the top; it
      // then takes every line up to the header, rendered as it will be written back.
      if (l.comment) inLeadingBlock = true;
      if (inLeadingBlock) leadingComments_.push_back(l.comment ? l.value : l.name + "=" + l.value);
    }
  }
}

namespace {

template <typename Sections>
auto* First(Sections& sections, std::string_view name) {
  for (auto& s : sections)
    if (SameName(s.name, name)) return &s;
  return static_cast<decltype(&sections.front())>(nullptr);
}

template <typename Lines>
auto* FirstEntry(Lines& lines, std::string_view name) {
  // An entry with an empty name (a line without "=") is never found.
  if (!name.empty())
    for (auto& l : lines)
      if (!l.comment && SameName(l.name, name)) return &l;
  return static_cast<decltype(&lines.front())>(nullptr);
}

}  // namespace

std::string IniFile::ReadString(std::string_view section, std::string_view name, std::string_view def) const {
  const Section* s = First(sections_, section);
  if (s == nullptr) return std::string(def);
  const Line* l = FirstEntry(s->lines, name);
  if (l == nullptr) return std::string(def);
  return fromFile_ ? StripQuotes(l->value) : l->value;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view name, int32_t def) const {
  int32_t v;
  return ParseInteger(ReadString(section, name, ""), v) ? v : def;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = First(sections_, section))
    for (const Line& l : s->lines)
      if (!l.comment) names.push_back(l.name);
  return names;
}

bool IniFile::SectionExists(std::string_view section) const {
  return First(sections_, section) != nullptr;
}

void IniFile::WriteString(std::string_view section, std::string_view name, std::string_view value) {
  if (!section.empty() && !name.empty()) {
    Section* s = First(sections_, section);
    if (s == nullptr) {
      sections_.push_back(Section{std::string(section), {}});
      s = &sections_.back();
    }
    if (Line* l = FirstEntry(s->lines, name)) {
      l->value = value;
    } else {
      s->lines.push_back(Line{false, std::string(name), std::string(value)});
    }
  }
  Flush();
}

void IniFile::WriteInteger(std::string_view section, std::string_view name, int32_t value) {
  WriteString(section, name, std::to_string(value));
}

void IniFile::EraseSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (SameName(it->name, section)) {
      sections_.erase(it);
      Flush();
      return;
    }
  }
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
  const std::string text = Render();
  const fs::path target = WriteTarget(path_);
#if defined(__unix__) || defined(__APPLE__)
  // The rename below would replace a read-only file too; a file the user protected stays as it is.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
    throw IniError("Cannot write " + path_.string() + ": " + ErrnoText(errno));
#endif

  // The new text goes to a fresh file beside the old one and then replaces it by a rename, so
  // a crash or a full disk mid-write leaves either the old file or the new one, never half.
  std::random_device rd;
  fs::path temp;
  std::FILE* f = nullptr;
  int err = 0;
  for (int attempt = 0; attempt < 8 && f == nullptr; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    temp = fs::path(target).concat(suffix);
    f = std::fopen(temp.string().c_str(), "wbx");  // x: never reuse a file someone else made
    err = errno;
    if (f == nullptr && err != EEXIST) break;
  }
  if (f == nullptr) throw IniError("Cannot write " + path_.string() + ": " + ErrnoText(err));

  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  err = errno;
#if defined(__unix__) || defined(__APPLE__)
  if (ok && ::fsync(fileno(f)) != 0) {
    ok = false;
    err = errno;
  }
#endif
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) FailWrite(path_, temp, err);

  std::error_code ec;
  // Keep the permissions a user gave the old file.
  const fs::file_status old = fs::status(target, ec);
  if (!ec && fs::exists(old)) fs::permissions(temp, old.permissions(), ec);
  fs::rename(temp, target, ec);
  if (ec) FailWrite(path_, temp, ec.value());
}

}  // namespace ini
