#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"
#include "support/child.h"
#include "support/port_pty.h"

namespace {

using bootmon::QtBootPort;
using bootmon_test::Pty;
using bootmon_test::RunUntil;

TEST(QtBootPort, OpenFailureNamesTheDeviceAndLeavesThePortClosed) {
  QtBootPort port;
  port.SetDevice("/nonexistent");
  try {
    port.Open();
    FAIL() << "opened a port that does not exist";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Could not open device /nonexistent");
  }
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(port.WriteData("N#").has_value());
  port.Close();  // closing a closed port does nothing
}

// /dev/tty is a terminal node that a process without a controlling terminal cannot open: the
// system's reason is the only one there is.
TEST(QtBootPort, ANodeThatWillNotOpenNamesTheSystemsReason) {
  const testsupport::ChildResult r = testsupport::RunInChild([](testsupport::Checks& c) {
    ::setsid();  // no controlling terminal from here on
    QtBootPort port;
    port.SetDevice("/dev/tty");
    try {
      port.Open();
      c.Expect(false, "opened /dev/tty without a controlling terminal");
    } catch (const fwm::Error& e) {
      c.Expect(std::string(e.what()) == "Could not open device /dev/tty (No such device or address)",
               e.what());
    }
  });
  FWM_EXPECT_CHILD_PASSED(r);
}

TEST(QtBootPort, APortAnotherProgramHoldsIsReportedBusyNotMissing) {
  Pty pty;
  QtBootPort holder;  // the other program: Qt locks the port it opens, for root too
  holder.SetDevice(pty.SlavePath());
  holder.Open();
  QtBootPort port;
  port.SetDevice(pty.SlavePath());
  try {
    port.Open();
    FAIL() << "opened a port another program holds";
  } catch (const fwm::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open device " + pty.SlavePath() +
                                         ": busy, another program holds it (close it, or stop "
                                         "ModemManager, and try again)");
  }
  EXPECT_FALSE(port.IsOpen());
  holder.Close();
  port.Open();  // free again
  EXPECT_TRUE(port.IsOpen());
}

TEST(QtBootPort, OpensAt115200EightNoneOneWithoutHandshake) {
  Pty pty;
  // Start from everything wrong, so each setting must be made by Open. (A Linux pty forces
  // 8 data bits without parity whatever is asked, so those two are only checked on a real port.)
  termios wrong{};
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &wrong), 0);
  cfsetspeed(&wrong, B9600);
  wrong.c_cflag = (wrong.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  wrong.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(tcsetattr(pty.SlaveFd(), TCSANOW, &wrong), 0);

  QtBootPort port;
  port.SetDevice(pty.SlavePath());
  port.Open();
  termios t{};
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
  EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

TEST(QtBootPort, SendsEveryByteValueExactlyWithNothingAdded) {
  Pty pty;
  QtBootPort port;
  port.SetDevice(pty.SlavePath());
  port.Open();
  ASSERT_TRUE(port.IsOpen());
  port.Open();  // already open: nothing happens
  ASSERT_TRUE(port.IsOpen());

  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  all += "\r\n\n\r";
  EXPECT_EQ(port.WriteData(all), std::nullopt);
  EXPECT_EQ(pty.Read(all.size()), all);
  EXPECT_EQ(port.WriteData("N#W400E0800,00000500#"), std::nullopt);
  EXPECT_EQ(pty.Read(21), "N#W400E0800,00000500#");
  EXPECT_EQ(pty.ReadPending(), "");
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Close();
}

TEST(QtBootPort, ReceivedChunksArriveUnchangedAndStaleInputIsDropped) {
  Pty pty;
  // The board talked before the port was opened: that must not reach the log.
  pty.Write("stale>");
  ASSERT_TRUE(Pty::WaitFd(pty.SlaveFd(), POLLIN));

  QtBootPort port;
  std::string received;
  port.OnRxData = [&](const std::string& chunk) { received += chunk; };
  port.SetDevice(pty.SlavePath());
  port.Open();

  const std::string reply("\n\r>\0\xFF", 5);
  pty.Write(reply);
  ASSERT_TRUE(RunUntil([&] { return received.size() >= reply.size(); }));
  EXPECT_EQ(received, reply);
}

TEST(QtBootPort, ANewDeviceNameTakesEffectAtTheNextOpen) {
  Pty first, second;
  QtBootPort port;
  port.SetDevice(first.SlavePath());
  port.Open();
  port.SetDevice(second.SlavePath());
  EXPECT_EQ(port.Device(), second.SlavePath());
  port.Open();  // still open on the first
  ASSERT_EQ(port.WriteData("A#"), std::nullopt);
  EXPECT_EQ(first.Read(2), "A#");
  port.Close();
  port.Open();
  ASSERT_EQ(port.WriteData("B#"), std::nullopt);
  EXPECT_EQ(second.Read(2), "B#");
  EXPECT_EQ(first.ReadPending(), "");
}

TEST(QtBootPort, HangUpClosesThePortAndReportsItOnce) {
  Pty pty;
  QtBootPort port;
  std::vector<std::string> lost;
  port.OnLost = [&](const std::string& reason) { lost.push_back(reason); };
  port.SetDevice(pty.SlavePath());
  port.Open();
  pty.CloseMaster();
  ASSERT_TRUE(RunUntil([&] { return !lost.empty(); }));
  // A port left open would report again and again, at once on every pass of the loop: give
  // it a few passes to show, then the port must be closed and the report single.
  bootmon_test::RunQueuedEvents();
  EXPECT_FALSE(port.IsOpen());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], pty.SlavePath() + ": the board went away");
}

TEST(QtBootPort, AWriteNobodyTakesGivesUpAtTheLimit) {
  Pty pty;  // nobody reads the master: the kernel's queue fills and the write stalls
  QtBootPort port;
  port.SetWriteTimeout(100);
  port.SetDevice(pty.SlavePath());
  port.Open();
  const auto error = port.WriteData(std::string(size_t{256} * 1024, 'W'));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("took no data for 100 ms"), std::string::npos) << *error;
  EXPECT_TRUE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
