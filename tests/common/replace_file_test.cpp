// fwm::ReplaceFile on real files: the usual write-aside-and-rename, the in-place rewrite where
// the folder or hard links call for it, leftovers of killed writes, owners, and a full disk.
#include "common/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next call looks at it. An existing file is truncated and keeps its inode, mode and
// links.
void Put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted because directory_iterator gives no particular order. The tests compare the whole list,
// so a stray temporary file under whatever name makes them fail.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat Stat(const fs::path& p) {
  // Zeroed first, so a path that cannot be read yields zeros and not leftover stack contents.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Permission bits do not stop root, so tests that rely on a refusal give the file to another
// account and write from a child that has dropped root.
bool Root() {
  return ::geteuid() == 0;
}

// A process id that belonged to a process that has ended.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or print twice.
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  // The child has been waited for by now. Without that it would stay a zombie, whose id still
  // counts as an existing process.
  return pid;
}

}  // namespace

TEST(ReplaceFile, NewFileGetsTheBytesAndNothingElseIsLeft) {
  TempDir dir;
  const fs::path file = dir.path / "new.ini";
  // ReplaceFile returns a std::error_code, which converts to true on an error, so ASSERT_FALSE
  // means the write went through.
  ASSERT_FALSE(fwm::ReplaceFile(file, "[S]\r\nk=v\r\n"));
  EXPECT_EQ(ReadText(file), "[S]\r\nk=v\r\n");
  // An empty text is a valid new content: it has to cut the 10 bytes just written, not count as
  // nothing to do.
  ASSERT_FALSE(fwm::ReplaceFile(file, ""));
  EXPECT_EQ(ReadText(file), "");
  EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"new.ini"});
}

TEST(ReplaceFile, ReplacementKeepsTheModeAndIsANewFile) {
  TempDir dir;
  const fs::path file = dir.path / "t.ini";
  Put(file, "old");
  ::chmod(file.c_str(), 0640);
  const ino_t before = Stat(file).st_ino;
  ASSERT_FALSE(fwm::ReplaceFile(file, "new contents"));
  EXPECT_EQ(ReadText(file), "new contents");
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type that
  // st_mode also carries.
  EXPECT_EQ(Stat(file).st_mode & 07777, 0640u);
  // The old and the new file exist side by side until the rename, so the new one cannot have been
  // given the old inode number by reuse.
  EXPECT_NE(Stat(file).st_ino, before) << "written aside and renamed";
}

TEST(ReplaceFile, HardLinkedFileIsRewrittenInPlaceSoTheLinksStayOneFile) {
  TempDir dir;
  const fs::path file = dir.path / "params.ini";
  // 41 bytes against the 5 of "short": an in-place write that forgot to cut the file would leave
  // 36 old bytes behind the new text.
  Put(file, "a rather longer old text than the new one");
  fs::create_hard_link(file, dir.path / "other-name.ini");
  const ino_t before = Stat(file).st_ino;
  ASSERT_FALSE(fwm::ReplaceFile(file, "short"));
  EXPECT_EQ(ReadText(file), "short");
  EXPECT_EQ(ReadText(dir.path / "other-name.ini"), "short");
  // A rename would give params.ini a new inode and leave other-name.ini alone with the old text.
  EXPECT_EQ(Stat(file).st_ino, before);
  EXPECT_EQ(Stat(file).st_nlink, 2u);
  // Now the other direction, from 5 bytes to 10000, still through the same inode.
  ASSERT_FALSE(fwm::ReplaceFile(file, std::string(10000, 'x')));
  EXPECT_EQ(ReadText(dir.path / "other-name.ini"), std::string(10000, 'x'));
  EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"other-name.ini", "params.ini"}));
}

TEST(ReplaceFile, WritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  TempDir dir;
  const fs::path file = dir.path / "tessel.ini";
  Put(file, "[Old]\r\nk=1\r\n");
  // Mode 0644 lets only the owner write, so under root the file goes to the account the child must
  // have after DropRoot for the write to succeed.
  if (Root()) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ::chmod(file.c_str(), 0644);
  ::chmod(dir.path.c_str(), 0555);
  const ino_t before = Stat(file).st_ino;
  // Root is dropped in a child process so that this one keeps its rights and can restore the
  // folder's mode afterwards. The child reports through c, and the parent turns its result into a
  // test failure.
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    const std::error_code ec = fwm::ReplaceFile(file, "[New]\r\nk=2\r\nmore=3\r\n");
    c.Expect(!ec, "the write failed: " + ec.message());
  });
  ::chmod(dir.path.c_str(), 0700);
  // The folder is made writable again before this check, so its entries can be removed whatever
  // the child reported.
  FWM_EXPECT_CHILD_PASSED(r);
  EXPECT_EQ(ReadText(file), "[New]\r\nk=2\r\nmore=3\r\n");
  EXPECT_EQ(Stat(file).st_ino, before);
  EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"tessel.ini"});
}

// The folder is open to everyone here, so writing aside and renaming over the file would work as
// far as the system is concerned. The refusal has to come from the file's own read-only mode.
TEST(ReplaceFile, ReadOnlyFileAndMissingFolderFailAndChangeNothing) {
  TempDir dir;
  const fs::path file = dir.path / "ro.ini";
  Put(file, "old");
  if (Root()) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ::chmod(file.c_str(), 0444);
  ::chmod(dir.path.c_str(), 0777);
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    c.Expect(fwm::ReplaceFile(file, "new") == std::errc::permission_denied, "a read-only file was written");
  });
  FWM_EXPECT_CHILD_PASSED(r);
  EXPECT_EQ(ReadText(file), "old");
  // A missing parent folder is reported, not created; the listing below would show a new "no"
  // entry.
  EXPECT_EQ(fwm::ReplaceFile(dir.path / "no" / "such" / "f.ini", "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fwm::ReplaceFile(dir.path, "x"), std::errc::is_a_directory);
  EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"ro.ini"});
}

TEST(ReplaceFile, RootKeepsTheOwnerAndGroup) {
  if (!Root()) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const fs::path file = dir.path / "tessel.ini";
  Put(file, "old");
  // User and group get different numbers so that swapping them would show. A file written aside by
  // root starts out as root's, so the owner has to be carried over explicitly.
  ASSERT_EQ(::chown(file.c_str(), 12345, 23456), 0);
  ::chmod(file.c_str(), 0664);
  ASSERT_FALSE(fwm::ReplaceFile(file, "new"));
  const struct stat st = Stat(file);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(ReadText(file), "new");
}

TEST(ReplaceFile, SomeoneElsesWritableFileStaysTheirs) {
  if (!Root()) GTEST_SKIP() << "needs a second account to own the file";
  TempDir dir;
  const fs::path file = dir.path / "params.ini";
  Put(file, "old");
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  ::chmod(file.c_str(), 0666);
  ::chmod(dir.path.c_str(), 0777);
  // The child may write the file and create others beside it, but a file it creates is its own and
  // it cannot give it away. Only a rewrite in place keeps uid 12345.
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    const std::error_code ec = fwm::ReplaceFile(file, "new text");
    c.Expect(!ec, "the write failed: " + ec.message());
  });
  FWM_EXPECT_CHILD_PASSED(r);
  EXPECT_EQ(ReadText(file), "new text");
  EXPECT_EQ(Stat(file).st_uid, 12345u);
}

TEST(ReplaceFile, SpecialFilesAreWrittenTo) {
  // Renaming over a device node would put a plain file in its place, so the bytes have to go into
  // the device itself.
  EXPECT_FALSE(fwm::ReplaceFile("/dev/null", "bytes"));
}

// Leftovers of writes that were killed are ours to remove; a live writer's file, a fresh one
// of an older build and other files' temporaries stay.
TEST(ReplaceFile, NextWriteRemovesStaleTemporariesOnly) {
  TempDir dir;
  const fs::path file = dir.path / "tessel.ini";
  Put(file, "old");
  const std::string dead = std::to_string(DeadPid());
  struct Leftover {
    std::string name;
    bool old;      // written more than a minute ago
    bool removed;  // what the next write must do with it
  };
  // A process id in the name decides by itself: the first file is fresh yet goes because its
  // writer has ended, the second stays because process 1 is running. Without an id only the age
  // can tell, five minutes against just written. The z in 0123abcz is no hexadecimal digit, so
  // that name does not fit the pattern.
  const std::vector<Leftover> leftovers = {
      {"tessel.ini." + dead + ".0123abcd.tmp", false, true},   // its writer was killed
      {"tessel.ini.1.0123abcd.tmp", false, false},             // its writer is alive
      {"tessel.ini.89abcdef.tmp", true, true},                 // an older build's, long stale
      {"tessel.ini.89abcdee.tmp", false, false},               // an older build's, maybe in flight
      {"tessel.ini." + dead + ".0123abcz.tmp", false, false},  // not a name we make
      {"params.ini." + dead + ".0123abcd.tmp", false, false},  // another file's
      {"tessel.ini." + dead + ".0123abcd.tmp.bak", false, false},
  };
  for (const Leftover& l : leftovers) {
    Put(dir.path / l.name, "half");
    if (l.old)
      fs::last_write_time(dir.path / l.name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  ASSERT_FALSE(fwm::ReplaceFile(file, "new"));
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(dir.path / l.name), !l.removed) << l.name;
  EXPECT_EQ(ReadText(file), "new");
}

// On a full disk the write fails and the old contents stay, by either way of writing.
TEST(ReplaceFile, FullDiskFailsAndKeepsTheOldContents) {
  TempDir dir;
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    // The child skips the test where the small file system cannot be mounted, since filling the
    // real disk is no option.
    testsupport::SkipUnless(testsupport::MountSmallTmpfs(dir.path, 64));
    const fs::path file = dir.path / "tessel.ini";
    const fs::path linked = dir.path / "linked.ini";
    // With the usual 4096-byte pages, 3000 bytes take one page of the tmpfs and 6000 need two. The
    // disk is filled only after these files exist, so they keep their pages and nothing is left
    // for another.
    const std::string old(3000, 'o');
    Put(file, old);
    Put(linked, old);
    // The second name is what sends writes to linked.ini down the in-place way, while tessel.ini
    // is written aside.
    fs::create_hard_link(linked, dir.path / "second-name.ini");
    testsupport::FillUp(dir.path);

    // Through a file beside it: even a shorter text needs room of its own.
    for (size_t size : {size_t(100), size_t(6000)}) {
      const std::error_code ec = fwm::ReplaceFile(file, std::string(size, 'n'));
      c.Expect(ec == std::errc::no_space_on_device,
               "aside, " + std::to_string(size) + " bytes: " + ec.message());
      c.Expect(ReadText(file) == old, "aside, " + std::to_string(size) + " bytes: the old contents changed");
    }
    // In place: growing past the blocks it has is refused before a byte changes.
    const std::error_code ec = fwm::ReplaceFile(linked, std::string(6000, 'n'));
    c.Expect(ec == std::errc::no_space_on_device, "in place, growing: " + ec.message());
    c.Expect(ReadText(linked) == old, "in place, growing: the old contents changed");
    c.Expect(!fwm::ReplaceFile(linked, "short"), "in place, shrinking fits in the file's own blocks");
    c.Expect(ReadText(dir.path / "second-name.ini") == "short", "in place, shrinking: both names see it");
    // Only "filler" has joined the three files made above, so the failed attempts removed their
    // temporary files.
    c.Expect(Listing(dir.path) ==
                 std::vector<std::string>{"filler", "linked.ini", "second-name.ini", "tessel.ini"},
             "files were left behind");
  });
  FWM_EXPECT_CHILD_PASSED(r);
}
