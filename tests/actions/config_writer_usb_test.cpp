// The usb audio device without hardware: the device filter, and a device that is not there.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "actions/config_request.h"
#include "actions/usb_audio_device.h"

namespace {

using actions::ParseUsbFilter;
using actions::UsbIds;

// One row of the filter table. ids is the pair the parser must return, or nullopt when the text
// must be refused; name becomes the suffix of the generated test's name, so it must be unique and
// hold only letters, digits or underscores.
struct FilterCase {
  const char* name;
  // A std::string, not a const char*, so that a filter with a NUL inside keeps its full length.
  std::string filter;
  std::optional<UsbIds> ids;
};

class UsbFilter : public ::testing::TestWithParam<FilterCase> {};

// Comparing the whole optional checks a refusal and both ids, in their order, with one
// expectation.
TEST_P(UsbFilter, ParsesStrictly) {
  EXPECT_EQ(ParseUsbFilter(GetParam().filter), GetParam().ids);
}

// The embedded NUL text needs its explicit length: 15 characters, the NUL and the "1" make 17, the
// same length as a valid filter, so a length check alone would let it through. The literal is
// split because "\01" would be read as a single octal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbFilter,
    ::testing::Values(FilterCase{"Default", "vid_1209&pid_0001", UsbIds{0x1209, 0x0001}},
                      FilterCase{"HexLetters", "vid_abcd&pid_ef09", UsbIds{0xABCD, 0xEF09}},
                      FilterCase{"UpperCase", "VID_ABCD&PID_EF09", UsbIds{0xABCD, 0xEF09}},
                      FilterCase{"MixedCase", "Vid_aBcD&pId_Ef09", UsbIds{0xABCD, 0xEF09}},
                      FilterCase{"AllOnes", "vid_ffff&pid_ffff", UsbIds{0xFFFF, 0xFFFF}},
                      FilterCase{"Empty", "", std::nullopt},
                      FilterCase{"VendorOnly", "vid_1209", std::nullopt},
                      FilterCase{"ThreeDigits", "vid_209&pid_0001", std::nullopt},
                      FilterCase{"FiveDigits", "vid_12090&pid_0001", std::nullopt},
                      FilterCase{"NotHex", "vid_12g9&pid_0001", std::nullopt},
                      FilterCase{"SignedDigits", "vid_+209&pid_0001", std::nullopt},
                      FilterCase{"WrongSeparator", "vid_1209#pid_0001", std::nullopt},
                      FilterCase{"Swapped", "pid_0001&vid_1209", std::nullopt},
                      FilterCase{"TrailingText", "vid_1209&pid_0001&mi_00", std::nullopt},
                      FilterCase{"LeadingSpace", " vid_1209&pid_0001", std::nullopt},
                      FilterCase{"DevicePath", "\\\\?\\usb#vid_1209&pid_0001", std::nullopt},
                      FilterCase{"PathTraversal", "../../../etc/passwd", std::nullopt},
                      FilterCase{"EmbeddedNul",
                                 std::string("vid_1209&pid_00\0"
                                             "1",
                                             17),
                                 std::nullopt}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Without hardware only the "not found" side runs: a text that is no filter never reaches
// libusb, and ids no device carries find nothing whether or not libusb can start here.
TEST(UsbAudio, NothingFoundWithoutTheDevice) {
  // One object serves all three calls, so a failed Open must leave it usable for the next.
  actions::UsbAudioDevice usb;
  EXPECT_EQ(usb.Open(""), nullptr);
  EXPECT_EQ(usb.Open("/dev/null"), nullptr);
  EXPECT_EQ(usb.Open("vid_fffe&pid_fffd"), nullptr);
}

// With the module attached this really sends it a block of 1024 zero bytes.
TEST(UsbAudio, DefaultDeviceWhenAttached) {
  actions::UsbAudioDevice usb;
  std::unique_ptr<actions::ControlTransfer> device = usb.Open("vid_1209&pid_0001");
  // GTEST_SKIP returns from the test, so the null device is not dereferenced below.
  if (!device) GTEST_SKIP() << "no module with the default ids attached";
  std::array<uint8_t, 1024> block{};
  // Send must report the full block size; a short transfer fails the test as well.
  EXPECT_EQ(device->Send(actions::CONFIG_BLOCK_REQUEST_TYPE, actions::CONFIG_BLOCK_REQUEST,
                         actions::CONFIG_BLOCK_VALUE, actions::CONFIG_BLOCK_INDEX, block,
                         actions::CONFIG_BLOCK_TIMEOUT_MS),
            1024);
}

}  // namespace
