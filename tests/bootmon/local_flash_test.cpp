/*
 * Pins down the order in which FlashLocalFile works: an empty file is refused first, then the
 * board is looked for, the port is opened, the file is read and the queue is started. Each failing
 * test makes one step fail and checks that nothing later happened, by the log, the port and the
 * pump. The fixture puts a real port object on a pseudo-terminal, so the successful case can
 * compare the bytes that come out at the other end. That case must run the event loop until the
 * finished signal fills `results`, since the call returns before the queue is sent.
 */
#include "bootmon/local_flash.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"
#include "support/port_pty.h"
#include "support/scripted_port.h"

namespace {

using bootmon::FlashLocalFile;
using bootmon_test::Pty;
using bootmon_test::RunUntil;

// Must match the fixture's fixed clock, day before month: MakeTime(2026, 1, 2, 3, 4) is logged as
// 02/01/2026 03:04.
const std::string STAMP = "02/01/2026 03:04 ";

// Finds a board on whatever port the test names, or none.
class FakeBoardFinder final : public bootmon::BoardFinder {
 public:
  explicit FakeBoardFinder(std::optional<std::string> port) : port_(std::move(port)) {}
  std::optional<std::string> DetectDevice() override {
    ++detections;
    return port_;
  }
  // Shows that one job asks for the board once and does not look again.
  int detections = 0;

 private:
  std::optional<std::string> port_;
};

class LocalFlash : public testing::Test {
 protected:
  LocalFlash() : clock(fwm::MakeTime(2026, 1, 2, 3, 4)), log(sink, clock), pump(port, log) {
    pump.SetInterval(5);
    QObject::connect(&pump, &bootmon::Pump::finished, [this](bool ok) { results.push_back(ok); });
  }

  std::filesystem::path WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  std::vector<std::string> Lines(std::initializer_list<const char*> messages) const {
    std::vector<std::string> out;
    for (const char* m : messages) out.push_back(STAMP + m);
    return out;
  }

  // From here the declaration order matters: log is built from sink and clock, and pump from port
  // and log, so each must come after what it refers to.
  QTemporaryDir dir;
  Pty pty;
  bootmon::QtBootPort port;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock;
  fwm::Log log;
  bootmon::Pump pump;
  std::vector<bool> results;
};

TEST_F(LocalFlash, FlashesTheFileAsStoredWithoutTheSecurityBit) {
  const std::vector<uint8_t> bytes = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
  const auto file = WriteFile("image.bin", bytes);
  FakeBoardFinder dev(pty.SlavePath());
  pump.Start(
      fwm_test::Entries({"A#", "B#"}));  // an earlier job, still pumping, left the progress bar at its end
  pump.SetPosition(2);
  // Drops whatever the earlier job logged, so the line count below covers this job alone.
  sink.lines.clear();

  EXPECT_TRUE(FlashLocalFile(file, dev, pump, log));
  EXPECT_EQ(port.Device(), pty.SlavePath());
  EXPECT_TRUE(port.IsOpen());
  // Checked before the event loop runs: the position of 2 left above must already be reset.
  EXPECT_EQ(pump.Position(), 0);
  const auto expected = bootmon::BuildFlashCommands(bytes, 0);
  EXPECT_EQ(pump.Maximum(), int(expected.size()));
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));

  const std::string sent = std::accumulate(expected.begin(), expected.end(), std::string());
  // Text from the earlier job's A# or B# would break this comparison.
  EXPECT_EQ(pty.Read(sent.size()), sent);
  EXPECT_EQ(pty.ReadPending(), "");
  // Words go out little-endian and the tail is zero-padded: 10 20 30 40 becomes 40302010, and 50
  // 60 70 becomes 00706050. Each command is 19 characters, so two make 38.
  EXPECT_EQ(expected[2].substr(0, 38), "W00080000,40302010#W00080004,00706050#");
  EXPECT_EQ(results, std::vector<bool>{true});
  ASSERT_EQ(sink.lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(sink.lines.begin(), sink.lines.begin() + 3),
            Lines({"Looking for device...", "Start flash programming", "Done"}));
  EXPECT_EQ(dev.detections, 1);
}

// Nothing to flash would still send the boot commands (one page of zeros) and leave a board
// with no program: refused before the board is looked for.
TEST_F(LocalFlash, AnEmptyFileIsRefusedBeforeTheBoard) {
  FakeBoardFinder dev(pty.SlavePath());
  const std::filesystem::path empty = WriteFile("empty.bin", {});
  try {
    FlashLocalFile(empty, dev, pump, log);
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_EQ(std::string(e.what()), empty.string() + " is empty: there is nothing to flash");
  }
  EXPECT_EQ(bootmon::EmptyImageProblem(empty), empty.string() + " is empty: there is nothing to flash");
  // A single zero byte counts as content: size decides, not value.
  EXPECT_EQ(bootmon::EmptyImageProblem(WriteFile("one.bin", {0})), std::nullopt);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(pump.IsPumping());
}

TEST_F(LocalFlash, NoBoardEndsTheJobBeforeThePortOrTheFile) {
  FakeBoardFinder dev(std::nullopt);
  // The file does not exist either, so reading it first would throw instead of returning false.
  EXPECT_FALSE(FlashLocalFile("/nonexistent/image.bin", dev, pump, log));
  EXPECT_EQ(sink.lines, Lines({"Looking for device...", "Please Erase the Device."}));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(pump.IsPumping());
}

TEST_F(LocalFlash, ThePortErrorComesBeforeTheFileIsRead) {
  // Device and file are both missing; the error that arrives tells which was tried first.
  FakeBoardFinder dev(std::string("/nonexistent"));
  try {
    FlashLocalFile("/nonexistent/image.bin", dev, pump, log);
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Could not open device /nonexistent");
  }
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(pump.IsPumping());
  EXPECT_EQ(sink.lines, Lines({"Looking for device..."}));
}

TEST_F(LocalFlash, AnUnreadableFileQueuesNothingAndLeavesThePortOpen) {
  struct Case {
    const char* name;
    std::filesystem::path file;
  };
  const Case cases[] = {
      {"missing", std::filesystem::path(dir.path().toStdString()) / "missing.bin"},
      {"folder", std::filesystem::path(dir.path().toStdString())},
      // Refused before a byte is read: an endless device, and a file past the largest
      // image (sparse, so reading it would only take long).
      {"endless device", "/dev/zero"},
      {"larger than the monitor takes", WriteFile("huge.bin", {})},
  };
  // Index 3 is the last row of the table. Without the resize that file would be refused as empty,
  // before the board is looked for.
  std::filesystem::resize_file(cases[3].file, bootmon::MAX_IMAGE_SIZE + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoardFinder dev(pty.SlavePath());
    try {
      FlashLocalFile(c.file, dev, pump, log);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const fwm::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.file.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(pump.IsPumping());
    EXPECT_TRUE(pump.Queue().empty());
  }
  // The sink is not cleared between cases, so it holds one line for each.
  EXPECT_EQ(sink.lines, std::vector<std::string>(std::size(cases), STAMP + "Looking for device..."));
}

}  // namespace
