// The pieces of the flash subcommands' output that do not need a board.
#include "cli/cli_flash.h"

#include <gtest/gtest.h>

namespace {

// What a monitor sends is shown on a terminal without letting it drive the terminal.
TEST(CliFlash, EscapeControlsKeepsTextAndLineEndsAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"03/07/2024 08:05 Done", "03/07/2024 08:05 Done"},
      {"\n\r", "\n\r"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\x7f", "\\x09\\x7F"},
      {"\xe9\xff", "\xe9\xff"},  // bytes above ASCII are not controls
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::EscapeControls(c.in), c.out) << c.in;
}

TEST(CliFlash, ProgressLineStaysWithinItsWidth) {
  EXPECT_EQ(cli::ProgressLine(0, 0), "\r[" + std::string(40, '.') + "] 0/0");
  EXPECT_EQ(cli::ProgressLine(1, 4), "\r[" + std::string(10, '#') + std::string(30, '.') + "] 1/4");
  EXPECT_EQ(cli::ProgressLine(518, 518), "\r[" + std::string(40, '#') + "] 518/518");
}

}  // namespace

namespace {

TEST(CliFlash, BoardTableLinesUpItsColumns) {
  app::BoardEnd done;
  done.port = "/dev/ttyACM0";
  done.done = true;
  done.seconds = 1.234;
  done.bytes = 40814;
  app::BoardEnd lost;
  lost.port = "/dev/ttyACM10";
  lost.reason = "Port lost: gone";
  lost.seconds = 0.5;
  lost.bytes = 512;
  EXPECT_EQ(cli::BoardTable({done, lost}),
            "port           result           bytes  seconds\n"
            "/dev/ttyACM0   Done             40814     1.23\n"
            "/dev/ttyACM10  Port lost: gone    512     0.50\n");
}

}  // namespace
