// Names of one board are one board; the first name given wins.
#include "app/same_board.h"

#include <gtest/gtest.h>

#include <filesystem>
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
