// The shift as the line's faces show it, without a widget: the sockets' short names and the
// shift's figures.
#include "app/line/shift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// shown[i] is the name expected for paths[i], so order and count must match.
struct NamesCase {
  const char* name;
  std::vector<std::string> paths;
  std::vector<std::string> shown;
};

// The cut falls between whole parts: the USB ports share "1." but keep it, giving 1.2 and not 2.
// When one path begins another, as /tmp/s does /tmp/s-2, the shorter must still keep a name.
const NamesCase NAMES[] = {
    {"OneSlotItsFileName",
     {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0"},
     {"pci-0000:00:14.0-usb-0:1.2:1.0"}},
    {"UsbPortsKeepTheirWholePart",
     {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0",
      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0",
      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.1:1.0"},
     {"1.2", "1.3", "1.4.1"}},
    {"LettersAfterADash", {"/tmp/slot-a", "/tmp/slot-b"}, {"a", "b"}},
    {"OtherFolders", {"/a/x/port", "/a/y/port"}, {"x", "y"}},
    {"OnePathInsideAnother", {"/tmp/s", "/tmp/s-2"}, {"s", "s-2"}},
};

class ShortNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ShortNames, KeepWhatTellsTheSocketsApart) {
  EXPECT_EQ(app::ShortSlotNames(GetParam().paths), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShortNames, ::testing::ValuesIn(NAMES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShiftFigures, CountYieldRateAndMedian) {
  // No boards at all: the rate is 0.
  const app::ShiftFigures none = app::Shift({}, {}, 60);
  EXPECT_EQ(none.done + none.failed, 0u);
  EXPECT_EQ(none.perHour, 0);
  // Yield is 3 of 4, so 75. The median takes failed boards too: 4, 10, 12, 30 gives (10 + 12) / 2
  // = 11.
  const app::ShiftFigures f = app::Shift({10, 12, 30}, {4}, 1800);
  EXPECT_EQ(f.done, 3u);
  EXPECT_EQ(f.failed, 1u);
  EXPECT_DOUBLE_EQ(f.yieldPercent, 75);
  EXPECT_DOUBLE_EQ(f.perHour, 8);  // four boards in half an hour
  EXPECT_DOUBLE_EQ(f.medianSeconds, 11);
  // An odd count takes the middle of 3, 5, 9; without the failed board it would be 6.
  EXPECT_DOUBLE_EQ(app::Shift({3, 9}, {5}, 3600).medianSeconds, 5);
}

}  // namespace
