// Names of one board are one board; the first name given wins.
#include "app/line/same_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> ports;
  std::vector<std::string> boards;
};

class SameBoardTest : public ::testing::TestWithParam<Case> {};

TEST_P(SameBoardTest, EachBoardOnceFirstNameWins) {
  EXPECT_EQ(app::DistinctBoards(GetParam().ports), GetParam().boards);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SameBoardTest,
    ::testing::Values(Case{"DoubleSlash", {"/dev/null", "/dev//null"}, {"/dev/null"}},
                      Case{"Dot", {"/dev/./null", "/dev/null"}, {"/dev/./null"}},
                      Case{"DotDot", {"/dev/null", "/dev/../dev/null"}, {"/dev/null"}},
                      Case{"TwoDevices", {"/dev/null", "/dev/zero", "/dev/null"}, {"/dev/null", "/dev/zero"}},
                      Case{"MissingPathsByName",
                           {"/nonexistent/a", "/nonexistent//a", "/nonexistent/b"},
                           {"/nonexistent/a", "/nonexistent/b"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SameBoard, ALinkBesideTheNodeIsTheSameBoard) {
  TempDir dir;
  const auto link = dir.path / "board";
  std::filesystem::create_symlink("/dev/null", link);
  EXPECT_EQ(app::DistinctBoards({link.string(), "/dev/null"}), std::vector<std::string>{link.string()});
}

}  // namespace

// A file that is not a device (a socket's stand-in, a node without a number) is one board by
// its path: relative links in a chain, "." and ".." all lead to the same file.
TEST(SameBoard, LinksToAFileThatIsNoDeviceFollowTheChain) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path / "by-path");
  fs::create_directories(dir.path / "nodes");
  { std::ofstream(dir.path / "nodes" / "ttyX"); }
  fs::create_symlink("../nodes/ttyX", dir.path / "by-path" / "socket1");
  fs::create_symlink("by-path/socket1", dir.path / "fixture");
  const std::string node = (dir.path / "nodes" / "ttyX").string();
  const std::string chain = (dir.path / "fixture").string();
  const std::string dotted = (dir.path / "by-path" / ".." / "nodes" / "." / "ttyX").string();
  const std::string other = (dir.path / "by-path").string();
  EXPECT_EQ(app::DistinctBoards({chain, node, dotted, other}), (std::vector<std::string>{chain, other}));
}
