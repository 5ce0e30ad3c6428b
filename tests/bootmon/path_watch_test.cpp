// The watch on slot paths, on real folders, links and pseudo-terminals: a link or the node
// behind it that goes or comes is said; a node whose owner, mode or times change is not.
#include "bootmon/path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/node_changes.h"
#include "support/port_pty.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Kind = bootmon::BoardChange::Kind;
using Said = std::vector<std::pair<Kind, std::string>>;

// The changes the watch says until `last` is among them (a guard time ends a wait for a
// change that never comes).
Said SaidUntil(bootmon::PathWatch& watch, const std::pair<Kind, std::string>& last) {
  Said said;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(bootmon_test::WAIT_MS);
  while (std::chrono::steady_clock::now() < guard) {
    pollfd p{watch.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    for (const bootmon::BoardChange& c : watch.Take()) said.emplace_back(c.kind, c.node);
    if (std::find(said.begin(), said.end(), last) != said.end()) return said;
  }
  ADD_FAILURE() << "the watch never said " << last.second;
  return said;
}

void Touch(const fs::path& file) {
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
}

// A slot link to a pseudo-terminal's node in a folder of its own.
struct Bed {
  TempDir dir;
  bootmon_test::Pty board;
  bootmon_test::Pty next;  // another board's node
  std::string link = (dir.path / "socket1").string();
  std::string node = board.SlavePath();
  Bed() { fs::create_symlink(node, link); }
};

struct Case {
  std::string name;
  std::function<void(Bed&)> act;
  std::vector<Kind> said;  // for the link
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PathWatchCases : public ::testing::TestWithParam<Case> {};

// Whatever the case does is said before a name made after it: the marker ends the wait.
TEST_P(PathWatchCases, SaysWhatWentAndCame) {
  Bed bed;
  const std::string marker = (bed.dir.path / "marker").string();
  bootmon::PathWatch watch({bed.link, marker});
  GetParam().act(bed);
  Touch(marker);
  Said want;
  for (Kind kind : GetParam().said) want.emplace_back(kind, bed.link);
  want.emplace_back(Kind::Added, marker);
  EXPECT_EQ(SaidUntil(watch, want.back()), want);
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"LinkTakenAway", [](Bed& b) { fs::remove(b.link); }, {Kind::Removed}},
      {"LinkMadeAgainForAnotherNode",
       [](Bed& b) {
         fs::remove(b.link);
         fs::create_symlink(b.next.SlavePath(), b.link);
       },
       {Kind::Removed, Kind::Added}},
      // udev's way: a link made under another name and renamed over the old one.
      {"LinkReplacedInOneRename",
       [](Bed& b) {
         const std::string temp = (b.dir.path / ".#socket1").string();
         fs::create_symlink(b.node, temp);
         fs::rename(temp, b.link);
       },
       {Kind::Added}},
      // The board goes while the link stays: its pseudo-terminal's node goes with the master.
      {"NodeGoneBehindTheLink", [](Bed& b) { b.board.CloseMaster(); }, {Kind::Removed}},
      {"LinkOwnerAndTimesChanged",
       [](Bed& b) {
         EXPECT_EQ(::lchown(b.link.c_str(), ::getuid(), ::getgid()), 0);
         EXPECT_EQ(::utimensat(AT_FDCWD, b.link.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
       },
       {}},
      {"NameBesideItComesAndGoes",
       [](Bed& b) {
         Touch(b.dir.path / "socket10");
         fs::remove(b.dir.path / "socket10");
       },
       {}},
  };
  for (const testsupport::NodeChange& how : testsupport::NodeChanges())
    cases.push_back({"Node" + how.name + "Changed",
                     [how](Bed& b) { testsupport::ChangeUntilTheChangeTimeMoves(b.node, how); },
                     {}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, PathWatchCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// udev makes /dev/serial/by-path with its first link and takes it away with its last: a slot
// whose folder is not there yet is watched from the folder above, and again once it is made.
TEST(PathWatch, FollowsAFolderThatComesAndGoes) {
  TempDir dir;
  bootmon_test::Pty board;
  const fs::path folder = dir.path / "serial" / "by-path";
  const std::string link = (folder / "socket1").string();
  bootmon::PathWatch watch({link});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::create_directories(folder);
    fs::create_symlink(board.SlavePath(), link);
    SaidUntil(watch, {Kind::Added, link});
    // The folder above came first: what is said up to the link is Added alone.
    fs::remove(link);
    EXPECT_EQ(SaidUntil(watch, {Kind::Removed, link}), (Said{{Kind::Removed, link}}));
    fs::create_symlink(board.SlavePath(), link);
    EXPECT_EQ(SaidUntil(watch, {Kind::Added, link}), (Said{{Kind::Added, link}}));
    fs::remove_all(dir.path / "serial");
    SaidUntil(watch, {Kind::Removed, link});
  }
}

}  // namespace
