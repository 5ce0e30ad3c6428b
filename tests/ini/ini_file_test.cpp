/*
 * Exercises the INI reader and writer by comparing lookups, rendered bytes and directory listings
 * with literal expectations. Input is either text handed to FromBuffer or a file inside a TempDir;
 * Put lays down the starting bytes, IniFile parses them, and Slurp and Listing show what a write
 * left on disk. By default a WriteString or EraseSection reaches the file at once, while an
 * OnCommit object holds its changes until Commit. Cases that depend on permissions or a full disk
 * run their body through RunInChild, where DropRoot or MountSmallTmpfs sets the conditions, and
 * results come back through the Checks object.
 */
#include "ini/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using ini::IniError;
using ini::IniFile;

namespace {

// Owns a uniquely named directory for one test and deletes it with its contents at scope exit,
// including when a fatal assertion returns early. Tests that check Listing depend on the directory
// starting out empty.
class TempDir {
 public:
  TempDir() {
    // mkdtemp demands that the template end in six X characters and overwrites them in place, so
    // the name has to sit in a writable string; tmpl holds the real directory name only after the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "fwm-ini-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overloads report failures without throwing them. A destructor is noexcept by
    // default, so an exception leaving it would end the whole test run.
    std::error_code ec;
    // Some tests take write permission off the directory. Deleting its entries needs write and
    // search permission there, so the owner bits go back on before remove_all; perm_options::add
    // leaves the other bits as they are.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Binary mode keeps "\r\n" intact for byte comparisons. A file that cannot be opened yields an
// empty string, the same as an empty file, so tests that care about the difference also ask
// fs::exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream is flushed and closed when the function returns, so an
// IniFile constructed on the next line reads the complete text.
void Put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// directory_iterator promises no order, hence the sort before lists are compared. Names of all
// kinds are included, which is how a leftover temporary file shows up whatever it is called.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The effective id is the one that matters here: it decides whether chown may give a file to
// another account.
bool RunningAsRoot() {
  return ::geteuid() == 0;
}

// Every line-end style, blanks and controls around lines, a leading block with lines of
// every kind, junk before it, blank lines inside sections, comments inside sections, lines
// without "=", a bracketed name with inner blanks and a duplicate section.
const char MESSY[] =
    "junk before anything\n"
    "k0=dropped\r\n"
    "  ; top comment \r"
    "orphan = kept in block\n"
    "no equals line\r\n"
    "\n"
    "[ Spaced ]\r\n"
    "  a = 1 \n"
    "\n"
    "; inside comment\n"
    "\tb=2\t\x01\r\n"
    "[Main]\r"
    "Key=Old\n"
    "key=second\n"
    "just text\n"
    "=\n"
    "   \n"
    "[main]\n"
    "Key=dup section\n"
    "[Last]\n"
    "x==y";

// Header names keep their inner blanks, so "[ Spaced ]" answers to " Spaced " and not to "Spaced".
// Entry names and values are trimmed of blanks and control characters: "\tb=2\t\x01" gives b and
// 2. The first "=" splits the line, which turns "x==y" into the name x with the value "=y".
TEST(IniRead, MessyTextParsesByTheRules) {
  const IniFile f = IniFile::FromBuffer(MESSY);
  EXPECT_EQ(f.ReadString(" Spaced ", "A", "-"), "1");
  EXPECT_EQ(f.ReadString("Spaced", "a", "-"), "-");
  EXPECT_EQ(f.ReadString(" Spaced ", "b", "-"), "2");
  EXPECT_EQ(f.ReadString("MAIN", "KEY", "-"), "Old");
  EXPECT_EQ(f.ReadString("Last", "x", "-"), "=y");
  // Nothing before the first header is reachable.
  EXPECT_EQ(f.ReadString("", "k0", "-"), "-");
  EXPECT_EQ(f.ReadString("", "orphan", "-"), "-");
  // A line without "=" has an empty name that no lookup finds.
  EXPECT_EQ(f.ReadString("Main", "", "-"), "-");
  EXPECT_EQ(f.ReadString("Main", "just text", "-"), "-");
  // Names come back in file order with duplicates and original spelling. The two empty ones stem
  // from "just text" and "="; the line of three blanks adds none, and the second [main] is not
  // merged in.
  EXPECT_EQ(f.ReadSection("main"), (std::vector<std::string>{"Key", "key", "", ""}));
  EXPECT_EQ(f.ReadSection(" spaced "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.ReadSection("Nowhere").empty());
  EXPECT_TRUE(f.SectionExists("LAST"));
  EXPECT_FALSE(f.SectionExists("Las"));
}

TEST(IniRead, NamesFoldOnlyAsciiLetters) {
  const IniFile f = IniFile::FromBuffer("[S\xC4]\nK\xE9y=1\n[s_1]\nA@=2\n");
  // The ASCII letters S, K and y match in either case here, while the bytes 0xC4 and 0xE9 match
  // because they are identical on both sides.
  EXPECT_EQ(f.ReadString("s\xC4", "k\xE9Y", "-"), "1");
  EXPECT_EQ(f.ReadString("S\xE4", "K\xE9y", "-"), "-");  // Ä and ä are different bytes
  EXPECT_EQ(f.ReadString("S\xC4", "K\xC9y", "-"), "-");
  EXPECT_EQ(f.ReadString("S_1", "a@", "-"), "2");
  // '@'/'`' and '_'/DEL differ by 0x20 like letters do, but they are no letters.
  EXPECT_EQ(f.ReadString("S_1", "a`", "-"), "-");
  // The literal is split after \x7f because a hex escape swallows all hex digits that follow;
  // written together, the 1 would become part of the escape.
  EXPECT_EQ(f.ReadString("s\x7f"
                         "1",
                         "a@", "-"),
            "-");
}

TEST(IniRead, FirstSectionAndFirstEntryWin) {
  const IniFile f = IniFile::FromBuffer("[A]\nk=1\nK=2\n[a]\nk=3\nonly=4\n");
  EXPECT_EQ(f.ReadString("a", "k", "-"), "1");
  EXPECT_EQ(f.ReadString("A", "only", "-"), "-");  // lives in the second [a] only
  // A lookup stops at the first k, but the listing shows both k and K. The entries of the second
  // [a] appear in neither.
  EXPECT_EQ(f.ReadSection("A"), (std::vector<std::string>{"k", "K"}));
}

// Runs one text through both kinds of object. From a file, one matching pair of outer quotes is
// removed: "''x''" becomes "'x'", and "''" becomes empty. A lone quote is first and last character
// at once yet stays, as do mixed pairs. From a buffer the stored text comes back unchanged.
TEST(IniRead, FileObjectsStripOnePairOfQuotesBufferObjectsDoNot) {
  const struct {
    const char* stored;
    const char* fromFile;
  } cases[] = {
      {"'x'", "x"},
      {"\"x\"", "x"},
      {"'", "'"},
      {"\"", "\""},
      {"''", ""},
      {"\"\"", ""},
      {"'x\"", "'x\""},
      {"\"x'", "\"x'"},
      {"''x''", "'x'"},
      {"'a'b'", "a'b"},
      {"x'", "x'"},
      {"'x", "'x"},
      {"' spaced '", " spaced "},
      {"plain", "plain"},
  };
  TempDir dir;
  std::string text = "[S]\r\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    text += "k" + std::to_string(i) + "=" + cases[i].stored + "\r\n";
  Put(dir / "q.ini", text);
  const IniFile file(dir / "q.ini");
  const IniFile buffer = IniFile::FromBuffer(text);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored);
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(file.ReadString("S", key, "-"), cases[i].fromFile);
    EXPECT_EQ(buffer.ReadString("S", key, "-"), cases[i].stored);
  }
  // Defaults are handed back as given, quotes and all.
  EXPECT_EQ(file.ReadString("S", "none", "'d'"), "'d'");
}

// Quote removal belongs to the lookup, not to the stored entry. If the parser dropped the quotes
// instead, writing the unrelated key "other" would silently alter name.
TEST(IniRead, QuotesStayInTheFileWhenItIsRewritten) {
  TempDir dir;
  Put(dir / "q.ini", "[S]\r\nname='Acme'\r\n");
  IniFile f(dir / "q.ini");
  f.WriteString("S", "other", "1");
  EXPECT_EQ(Slurp(dir / "q.ini"), "[S]\r\nname='Acme'\r\nother=1\r\n");
}

TEST(IniRead, ReadIntegerTexts) {
  // A prefix after the optional sign picks the base: 0x, $ or x for hex, % for binary, & for
  // octal, so %11010 is 16+8+2 and &32 is 3*8+2, both 26. Unsigned hex may fill all 32 bits and
  // wraps, 0xFFFFFFFF giving -1, while decimal 2147483648 is out of range. Leading blanks are
  // accepted, trailing ones are not. No row spells -77, so that result can come only from the
  // default.
  const struct {
    const char* value;
    int32_t expected;  // -77 is the default handed in
  } cases[] = {
      {"26", 26},
      {"0x1A", 26},
      {"0X1a", 26},
      {"$1A", 26},
      {"x1a", 26},
      {"X1A", 26},
      {"%11010", 26},
      {"&32", 26},
      {"-26", -26},
      {"+26", 26},
      {"-0x1A", -26},
      {"-$1A", -26},
      {"0026", 26},
      {"0", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"0xFFFFFFFF", -1},
      {"0x80000000", INT_MIN},
      {"\" \t 5\"", 5},  // the blanks survive the trim only inside quotes
      {"1A", -77},
      {"", -77},
      {"abc", -77},
      {"0x", -77},
      {"-", -77},
      {"1.5", -77},
      {"1 2", -77},
      {"'5 '", -77},
      {"0x-1", -77},
      {"--1", -77},
      {"%2", -77},
      {"&9", -77},
      {"2147483648", -77},
      {"-2147483649", -77},
      {"0x100000000", -77},
      {"99999999999999999999", -77},
  };
  TempDir dir;
  std::string text = "[N]\r\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    text += "v" + std::to_string(i) + "=" + cases[i].value + "\r\n";
  Put(dir / "n.ini", text);
  const IniFile f(dir / "n.ini");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    EXPECT_EQ(f.ReadInteger("N", "v" + std::to_string(i), -77), cases[i].expected);
  }
  EXPECT_EQ(f.ReadInteger("N", "missing", -77), -77);
  EXPECT_EQ(f.ReadInteger("Missing", "v0", 5), 5);
}

// Opening a path that does not exist is no error and creates nothing. The first write produces the
// file, header included, with CRLF line ends.
TEST(IniOpen, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
  TempDir dir;
  IniFile f(dir / "new.ini");
  EXPECT_EQ(f.ReadString("S", "k", "def"), "def");
  EXPECT_FALSE(fs::exists(dir / "new.ini"));
  f.WriteString("S", "k", "v");
  EXPECT_EQ(Slurp(dir / "new.ini"), "[S]\r\nk=v\r\n");
}

TEST(IniOpen, UnreadableFileThrowsNamingIt) {
  TempDir dir;
  fs::create_directory(dir / "adir.ini");
  try {
    IniFile f(dir / "adir.ini");
    ADD_FAILURE() << "a directory opened as an INI file";
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "adir.ini").string()), std::string::npos) << e.what();
  }
  Put(dir / "locked.ini", "[S]\r\nk=v\r\n");
  fs::permissions(dir / "locked.ini", fs::perms::none);
  // mkdtemp makes the directory accessible to its owner alone. Opening it up lets the unprivileged
  // account reach locked.ini, so the refusal comes from the file's own mode and not from the path
  // leading to it.
  fs::permissions(dir.path(), fs::perms::all);
  // Root reads any file: the check runs as an unprivileged account.
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    try {
      IniFile f(dir / "locked.ini");
      c.Expect(false, "a file without read permission opened");
    } catch (const IniError& e) {
      c.Expect(std::string(e.what()).find("locked.ini") != std::string::npos, e.what());
    }
  });
  FWM_EXPECT_CHILD_PASSED(r);
}

// A name that is not a regular file is refused before a byte is read: a FIFO without a writer
// would hold the open, a device would never end.
TEST(IniOpen, WhatIsNotARegularFileIsRefusedNamingIt) {
  TempDir dir;
  // Has to be fatal: without the FIFO the path would be a missing file, which opens as an empty
  // INI file and would make the loop below report the wrong thing.
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
  for (const fs::path& file : {dir / "fifo.ini", fs::path("/dev/zero")}) {
    try {
      IniFile f(file);
      ADD_FAILURE() << file << " opened as an INI file";
    } catch (const IniError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string() + ": it is not a regular file");
    }
  }
}

TEST(IniWrite, RewriteNormalisesTheWholeFile) {
  TempDir dir;
  Put(dir / "m.ini", MESSY);
  IniFile f(dir / "m.ini");
  // One changed value normalises everything else too. Lines ahead of the first comment vanish,
  // blanks around "=" go, a line without "=" gains one in front, and sections end up one blank
  // line apart, though none separates the leading block from the first header. The key stays "Key"
  // although "KEY" was passed.
  f.WriteString("MAIN", "KEY", "New");
  EXPECT_EQ(Slurp(dir / "m.ini"),
            "; top comment\r\n"
            "orphan=kept in block\r\n"
            "=no equals line\r\n"
            "[ Spaced ]\r\n"
            "a=1\r\n"
            "; inside comment\r\n"
            "b=2\r\n"
            "\r\n"
            "[Main]\r\n"
            "Key=New\r\n"
            "key=second\r\n"
            "=just text\r\n"
            "=\r\n"
            "\r\n"
            "[main]\r\n"
            "Key=dup section\r\n"
            "\r\n"
            "[Last]\r\n"
            "x==y\r\n");
  // What was written reads back the same and renders unchanged.
  const std::string once = Slurp(dir / "m.ini");
  // Rendering is stable after one pass: "=no equals line" parses to an empty name with the same
  // value as "no equals line" did, so a second pass finds nothing more to alter.
  EXPECT_EQ(IniFile(dir / "m.ini").Render(), once);
}

TEST(IniWrite, LeadingBlockAloneAndLinesBeforeItDropped) {
  // The leading block starts at the first comment line. "a=1" and "b" come before ";c" and are
  // lost, while "d=2" comes after it and stays.
  EXPECT_EQ(IniFile::FromBuffer("a=1\nb\n;c\nd=2\n").Render(), ";c\r\nd=2\r\n");
  // With no comment and no header there is no line to start a block or section, so nothing is
  // rendered.
  EXPECT_EQ(IniFile::FromBuffer("a=1\nb\n").Render(), "");
  EXPECT_EQ(IniFile::FromBuffer("").Render(), "");
  // A header with an empty name still counts as a section: it is kept, and a blank line separates
  // it from [S].
  EXPECT_EQ(IniFile::FromBuffer(";only\n[]\n[S]\n").Render(), ";only\r\n[]\r\n\r\n[S]\r\n");
}

TEST(IniWrite, PlacesNewEntriesAndSections) {
  TempDir dir;
  Put(dir / "w.ini", "[A]\na=1\n; tail comment\n[B]\nb=1\n");
  IniFile f(dir / "w.ini");
  f.WriteString("a", "new", "x");  // end of its section, after the comment, section spelling kept
  f.WriteString("C", "c", "y");    // new section at the end
  f.WriteInteger("B", "n", -42);   // decimal
  f.WriteString("A", "A", "2");    // existing entry keeps its spelling "a"
  // These four writes went to disk one after another, so the text shows their sum. a=2 stands
  // where a=1 stood, new=x follows the comment, and n=-42 lands inside [B] although [C] already
  // existed by then.
  EXPECT_EQ(Slurp(dir / "w.ini"),
            "[A]\r\na=2\r\n; tail comment\r\nnew=x\r\n\r\n[B]\r\nb=1\r\nn=-42\r\n\r\n[C]\r\nc=y\r\n");
  EXPECT_EQ(f.ReadInteger("b", "N", 0), -42);
  EXPECT_EQ(f.ReadString("c", "C", "-"), "y");
}

TEST(IniWrite, KeyKeepsItsSpellingAndOnlyTheFirstDuplicateChanges) {
  TempDir dir;
  Put(dir / "d.ini", "[P]\nvid=1\nVID=2\n[p]\nvid=3\n");
  IniFile f(dir / "d.ini");
  EXPECT_EQ(f.ReadString("P", "VID", "-"), "1");
  f.WriteString("P", "VID", "0x1234");
  // "VID" matches vid first, so that line takes the value and keeps its lower-case name. The later
  // VID in the same section and the one in [p] are untouched.
  EXPECT_EQ(Slurp(dir / "d.ini"), "[P]\r\nvid=0x1234\r\nVID=2\r\n\r\n[p]\r\nvid=3\r\n");
}

// Quotes, "=" and ";" inside a value are neither escaped nor wrapped. An empty value still gets
// its line, "e=", so the key continues to exist.
TEST(IniWrite, ValuesAreWrittenAsTheyAre) {
  TempDir dir;
  IniFile f(dir / "v.ini");
  f.WriteString("S", "k", "'quoted' = ; x");
  f.WriteString("S", "e", "");
  EXPECT_EQ(Slurp(dir / "v.ini"), "[S]\r\nk='quoted' = ; x\r\ne=\r\n");
}

// Ignoring the entry and skipping the write are different things, and the starting text tells them
// apart: its LF ends and blank line turn into compact CRLF text only if the file was really
// written.
TEST(IniWrite, EmptySectionOrNameChangesNothingButRewrites) {
  TempDir dir;
  Put(dir / "e.ini", "[S]\n\nk=v\n");
  IniFile f(dir / "e.ini");
  f.WriteString("", "k", "x");
  EXPECT_EQ(Slurp(dir / "e.ini"), "[S]\r\nk=v\r\n");
  // Puts the unnormalised text back; otherwise the next comparison would pass even if the
  // following call wrote nothing.
  Put(dir / "e.ini", "[S]\n\nk=v\n");
  f.WriteString("S", "", "x");
  EXPECT_EQ(Slurp(dir / "e.ini"), "[S]\r\nk=v\r\n");
  f.WriteInteger("", "", 1);
  EXPECT_EQ(Slurp(dir / "e.ini"), "[S]\r\nk=v\r\n");
}

TEST(IniWrite, EraseSectionRemovesFirstOccurrenceWithItsComments) {
  TempDir dir;
  Put(dir / "x.ini", ";top\n[A]\n;c\na=1\n[B]\nb=1\n[a]\na=2\n");
  IniFile f(dir / "x.ini");
  f.EraseSection("a");
  EXPECT_EQ(Slurp(dir / "x.ini"), ";top\r\n[B]\r\nb=1\r\n\r\n[a]\r\na=2\r\n");
  // With the first [A] gone, the lookup has to fall through to the second [a], so erasing must
  // also refresh whatever the lookups use, not just the rendered text.
  EXPECT_EQ(f.ReadString("A", "a", "-"), "2");
  EXPECT_TRUE(f.ReadSection("B") == std::vector<std::string>{"b"});
}

TEST(IniWrite, EraseOfMissingSectionLeavesTheFileAlone) {
  TempDir dir;
  // Any rewrite would alter these bytes, since LF, the blank line and the blanks around "=" are
  // all normalised. Equality afterwards therefore proves that no write took place.
  const std::string original = "[A]\n\n a = 1 \n";
  Put(dir / "x.ini", original);
  IniFile f(dir / "x.ini");
  f.EraseSection("Nope");
  EXPECT_EQ(Slurp(dir / "x.ini"), original);
  IniFile g(dir / "missing.ini");
  g.EraseSection("A");
  EXPECT_FALSE(fs::exists(dir / "missing.ini"));
}

TEST(IniWrite, MissingFolderFailsNamingTheFileAndIsNotCreated) {
  TempDir dir;
  const fs::path file = dir.path() / "no" / "such" / "params.ini";
  IniFile f(file);
  // A missing folder is treated like a missing file when opening, so the object reads as empty and
  // the error surfaces only at the first write.
  EXPECT_EQ(f.ReadString("S", "k", "d"), "d");
  try {
    f.WriteString("S", "k", "v");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
}

TEST(IniWrite, RewritesLeaveNoTemporaryFilesBehind) {
  TempDir dir;
  Put(dir / "keep.txt", "other");
  IniFile f(dir / "t.ini");
  // Twenty rewrites over three keys, ending with k0=18, k1=19 and k2=17. Repetition gives a
  // forgotten temporary file many chances to show up in the listing.
  for (int i = 0; i < 20; ++i) f.WriteInteger("S", "k" + std::to_string(i % 3), i);
  f.EraseSection("S");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"keep.txt", "t.ini"}));
  // Erasing the last section leaves an empty file and does not delete it; the listing above still
  // contains t.ini.
  EXPECT_EQ(Slurp(dir / "t.ini"), "");
}

TEST(IniWrite, FailedRewriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    // The order matters: mount first so that r.ini lands on the small file system, parse it while
    // it is intact, and use up the space only then. The failure thus falls in the rewrite and not
    // in the setup.
    testsupport::SkipUnless(testsupport::MountSmallTmpfs(dir.path(), 16));
    Put(dir / "r.ini", "[S]\r\nk=old\r\n");
    IniFile f(dir / "r.ini");
    testsupport::FillUp(dir.path());
    try {
      f.WriteString("S", "k", "new");
      c.Expect(false, "a write on a full disk succeeded");
    } catch (const IniError& e) {
      c.Expect(std::string(e.what()).find("r.ini") != std::string::npos, e.what());
    }
    // Checked from within the body, where the mounted file system was set up. The old bytes must
    // survive in full, and "filler" is the one extra name allowed in the listing.
    c.Expect(Slurp(dir / "r.ini") == "[S]\r\nk=old\r\n", "the old file changed");
    c.Expect(Listing(dir.path()) == std::vector<std::string>{"filler", "r.ini"}, "a temporary file was left");
  });
  FWM_EXPECT_CHILD_PASSED(r);
}

// The folder does not let a new file be made beside it, but the file's owner allowed writing it.
TEST(IniWrite, WritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  TempDir dir;
  Put(dir / "r.ini", "[S]\r\nk=old\r\n");
  // Giving a file to another account needs root. Without root the file already belongs to the user
  // who will write it, so the step is unnecessary.
  if (RunningAsRoot()) {
    ASSERT_EQ(::chown((dir / "r.ini").c_str(), 65534, 65534), 0);
  }
  // Read and search without write: r.ini can be found and opened, but no entry can be created or
  // renamed here. That rules out replacing the file through a new one beside it.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks&) {
    testsupport::SkipUnless(testsupport::DropRoot());
    IniFile f(dir / "r.ini");
    f.WriteString("S", "k", "new");
    // The first write swaps a value of equal length; this one makes the file longer, so writing in
    // place is checked for growth as well.
    f.WriteString("T", "k", "2");
  });
  fs::permissions(dir.path(), fs::perms::owner_all);
  FWM_EXPECT_CHILD_PASSED(r);
  EXPECT_EQ(Slurp(dir / "r.ini"), "[S]\r\nk=new\r\n\r\n[T]\r\nk=2\r\n");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"r.ini"});
}

TEST(IniWrite, ReadOnlyFileIsNotReplaced) {
  TempDir dir;
  Put(dir / "ro.ini", "[S]\nk=old\n");
  if (RunningAsRoot()) {
    ASSERT_EQ(::chown((dir / "ro.ini").c_str(), 65534, 65534), 0);
  }
  fs::permissions(dir / "ro.ini", fs::perms::owner_read);
  // The folder is open to everyone, so swapping in a new file would be allowed by the directory.
  // The write must be refused because of the file's own mode.
  fs::permissions(dir.path(), fs::perms::all);
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    IniFile f(dir / "ro.ini");
    try {
      f.WriteString("S", "k", "new");
      c.Expect(false, "a read-only file was written");
    } catch (const IniError&) {
    }
  });
  FWM_EXPECT_CHILD_PASSED(r);
  EXPECT_EQ(Slurp(dir / "ro.ini"), "[S]\nk=old\n");
}

TEST(IniWrite, RewriteKeepsPermissionsAndSymbolicLinks) {
  TempDir dir;
  fs::create_directory(dir / "real");
  Put(dir / "real/t.ini", "[S]\nk=1\n");
  fs::permissions(dir / "real/t.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Moving a new file onto link.ini would replace the link itself and leave real/t.ini stale. The
  // write has to follow the link and land at its target.
  fs::create_symlink(dir / "real/t.ini", dir / "link.ini");
  IniFile f(dir / "link.ini");
  f.WriteString("S", "k", "2");
  EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
  EXPECT_EQ(Slurp(dir / "real/t.ini"), "[S]\r\nk=2\r\n");
  // A replacement file starts with a mode of its own, so owner read/write plus group read must be
  // carried over explicitly. The listing of "real" also shows that nothing was left next to the
  // target.
  EXPECT_EQ(fs::status(dir / "real/t.ini").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Listing(dir / "real"), std::vector<std::string>{"t.ini"});
}

TEST(IniFileObject, MovesKeepTheParsedState) {
  IniFile a = IniFile::FromBuffer("[S]\nk='v'\n");
  IniFile b = std::move(a);
  EXPECT_EQ(b.ReadString("S", "k", "-"), "'v'");
  TempDir dir;
  IniFile c(dir / "c.ini");
  // Assignment replaces the whole state, including where changes go: c gives up c.ini and becomes
  // a buffer object like b, which is why the later write creates no file.
  c = std::move(b);
  c.WriteString("S", "k", "w");  // a buffer object writes nowhere
  EXPECT_EQ(c.ReadString("S", "k", "-"), "w");
  EXPECT_FALSE(fs::exists(dir / "c.ini"));
}

// A line break in a name or value would write lines of its own: a section, a key, an action.
TEST(IniWrite, LineBreaksAreRefusedNamingTheKeyAndChangeNothing) {
  // mention is text the error must contain. Breaks are shown there in escaped form, so the name
  // "k" plus a newline is reported as k, a backslash and n, which keeps the message on one line.
  struct Case {
    const char* section;
    const char* name;
    const char* value;
    const char* mention;
  };
  const Case cases[] = {
      {"S", "k", "a\nb", "k"},     {"S", "Description", "x\r\n[OnMute]\r\np0_Address=0x20", "Description"},
      {"S", "k", "\r", "k"},       {"S", "k\n", "v", "k\\n"},
      {"S", "a\rb", "v", "a\\rb"}, {"S\n[T]", "k", "v", "S\\n[T]"},
      {"", "k", "\n", "k"},  // refused although an empty section writes no value
  };
  TempDir dir;
  // Already in normalised form, so the same string can be compared with both the file and Render.
  // Together they show that the refusal comes before the parsed state or the disk is touched.
  const std::string original = "[S]\r\nk=old\r\n";
  for (const Case& c : cases) {
    Put(dir / "n.ini", original);
    IniFile f(dir / "n.ini");
    try {
      f.WriteString(c.section, c.name, c.value);
      ADD_FAILURE() << "accepted " << c.name << "=" << c.value;
    } catch (const IniError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos) << "one line: " << e.what();
    }
    EXPECT_EQ(Slurp(dir / "n.ini"), original);
    EXPECT_EQ(f.Render(), original);
  }
  IniFile buffer = IniFile::FromBuffer("");
  // The check does not depend on a file being written: a buffer object refuses the same value.
  EXPECT_THROW(buffer.WriteString("S", "k", "a\nb"), IniError);
}

// Whether a value reads back as written, checked against the reader itself.
TEST(IniWrite, ValueProblemSaysExactlyWhichValuesDoNotReadBack) {
  const std::vector<std::string> values = {"",
                                           "plain",
                                           "inner  blanks",
                                           "a=b",
                                           "; not a comment",
                                           "[not a section]",
                                           "x'",
                                           "'",
                                           "\"",
                                           "'a\"",
                                           "\"a\" b",
                                           "caf\xC3\xA9",
                                           "tab\tinside",
                                           " lead",
                                           "trail ",
                                           "\ttab",
                                           "ctl\x01",
                                           "\x7F",
                                           "'q'",
                                           "\"q\"",
                                           "\"\"",
                                           "''",
                                           "a\nb",
                                           "a\r",
                                           "\x01"};
  TempDir dir;
  for (const std::string& v : values) {
    // Empties the file for each value so that an earlier k cannot be read back by mistake.
    Put(dir / "v.ini", "");
    IniFile f(dir / "v.ini");
    const bool breaks = v.find_first_of("\r\n") != std::string::npos;
    if (!breaks) f.WriteString("S", "k", v);
    const bool readsBack = !breaks && IniFile(dir / "v.ini").ReadString("S", "k", "<none>") == v;
    EXPECT_EQ(ini::ValueProblem(v).empty(), readsBack) << "value \"" << v << "\": " << ini::ValueProblem(v);
  }
}

// OnCommit keeps every change in memory and writes once; the file is then byte for byte what
// writing each change at once would have left.
TEST(IniWrite, OneCommitLeavesWhatTheSingleRewritesWouldHave) {
  using Op = std::function<void(IniFile&)>;
  struct Case {
    const char* name;
    const char* initial;  // nullptr: no file
    std::vector<Op> ops;
  };
  const Op eraseA = [](IniFile& f) { f.EraseSection("a"); };
  const Op eraseNone = [](IniFile& f) { f.EraseSection("Nope"); };
  const Op writeA = [](IniFile& f) { f.WriteString("A", "k", "1"); };
  const Op writeNew = [](IniFile& f) { f.WriteString("New", "x", "y"); };
  const Op writeDup = [](IniFile& f) { f.WriteString("main", "KEY", "z"); };
  const Op writeNoName = [](IniFile& f) { f.WriteString("", "k", "v"); };
  const Op writeInt = [](IniFile& f) { f.WriteInteger("A", "n", -5); };
  // Two rows turn on order. After eraseA, writeA finds no [A] and adds it behind [B]. With [A] and
  // [a] present, the first erase exposes [a], writeA sets its k to 1, the second erase removes it,
  // and the last write makes a new [A] at the end.
  const std::vector<Case> cases = {
      {"NoFile", nullptr, {writeA, writeNew}},
      {"NoFileEraseOnly", nullptr, {eraseNone}},
      {"EraseMissingOnly", "[A]\n k = 1 \n", {eraseNone}},
      {"EmptyNamesStillRewrite", "[A]\n\n k = 1 \n", {writeNoName}},
      {"EraseThenWriteMovesToTheEnd", "[A]\nk=0\n[B]\nb=1\n", {eraseA, writeA, writeInt}},
      {"EraseHitsTheFirstOfTwo", "[A]\nk=0\n[B]\n[a]\nk=9\n", {eraseA, writeA, eraseA, writeA}},
      {"Messy", MESSY, {writeDup, eraseA, writeNew, writeA, writeNoName}},
      {"NothingAtAll", "[A]\n", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const char* file : {"each.ini", "once.ini"}) {
      // Both files start each case from the same state, so one left by the previous case cannot
      // stand in for a missing one.
      fs::remove(dir / file);
      if (c.initial) Put(dir / file, c.initial);
    }
    IniFile each(dir / "each.ini");
    IniFile once(dir / "once.ini", IniFile::WriteMode::OnCommit);
    for (const Op& op : c.ops) {
      op(each);
      op(once);
    }
    // Keeps a missing file distinct from an empty one, which Slurp alone reports alike. Until
    // Commit, once.ini must still be exactly what Put left, or absent.
    const std::string unwritten = c.initial ? c.initial : "<none>";
    EXPECT_EQ(fs::exists(dir / "once.ini") ? Slurp(dir / "once.ini") : "<none>", unwritten)
        << c.name << ": written before the commit";
    once.Commit();
    // Committing must not create or touch a file where the single calls would not have: erasing a
    // missing section leaves no file, and an empty list of changes leaves "[A]\n" with its LF.
    EXPECT_EQ(fs::exists(dir / "once.ini"), fs::exists(dir / "each.ini")) << c.name;
    EXPECT_EQ(Slurp(dir / "once.ini"), Slurp(dir / "each.ini")) << c.name;
    // Either both files exist or neither does, so the count must be 2 or 0; a stray temporary file
    // would raise it.
    EXPECT_EQ(Listing(dir.path()).size(), size_t(fs::exists(dir / "each.ini")) * 2) << c.name;
  }
}

// Thousands of entries: every lookup goes through the index, first occurrences still win.
TEST(IniRead, LargeSectionsAnswerFromTheIndex) {
  std::string text = "[Big]\r\n";
  for (int i = 0; i < 20000; ++i) text += "p" + std::to_string(i) + "_Value=" + std::to_string(i) + "\r\n";
  text += "P5_VALUE=duplicate\r\n[big]\r\np1_Value=second section\r\n";
  IniFile f = IniFile::FromBuffer(text);
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(f.ReadString("BIG", "p" + std::to_string(i) + "_value", ""), std::to_string(i));
  // 20000 generated names plus the duplicate P5_VALUE. The entry in the second [big] is not
  // counted.
  EXPECT_EQ(f.ReadSection("big").size(), 20001u);
  f.WriteString("big", "p5_value", "changed");
  f.WriteString("Big", "new", "n");
  EXPECT_EQ(f.ReadString("Big", "P5_Value", ""), "changed");
  f.EraseSection("Big");
  // The erase removes the first [Big] together with "new", which was added after parsing. Answers
  // must now come from the second section, whose p1_Value differs from the erased one, so a stale
  // index entry would be noticed.
  EXPECT_EQ(f.ReadString("Big", "p1_Value", ""), "second section");
  EXPECT_EQ(f.ReadString("Big", "new", "-"), "-");
}

}  // namespace
