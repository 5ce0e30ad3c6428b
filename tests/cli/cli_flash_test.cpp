// The pieces of the flash subcommands' output that do not need a board.
#include "shell/cli_flash.h"

#include <gtest/gtest.h>

namespace {

TEST(CliFlash, StampedMessageStripsOnlyARealStamp) {
  EXPECT_EQ(shell::StampedMessage("03/07/2024 08:05 Done"), "Done");
  EXPECT_EQ(shell::StampedMessage("03/07/2024 08:05 "), "");
  EXPECT_EQ(shell::StampedMessage(std::string(46, '-')), std::nullopt);
  EXPECT_EQ(shell::StampedMessage(" "), std::nullopt);
  // A monitor answer that happens to be long and start with digits is still a raw line.
  EXPECT_EQ(shell::StampedMessage("0x00000000 0x11111111 0x2222"), std::nullopt);
  EXPECT_EQ(shell::StampedMessage("03-07-2024 08:05 Done"), std::nullopt);
}

TEST(CliFlash, ProgressLineStaysWithinItsWidth) {
  EXPECT_EQ(shell::ProgressLine(0, 0), "\r[" + std::string(40, '.') + "] 0/0");
  EXPECT_EQ(shell::ProgressLine(1, 4), "\r[" + std::string(10, '#') + std::string(30, '.') + "] 1/4");
  EXPECT_EQ(shell::ProgressLine(518, 518), "\r[" + std::string(40, '#') + "] 518/518");
}

}  // namespace
