// The descriptor patch against real image buffers, with the log lines it writes.
#include "firmware/patch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/numtext.h"

namespace firmware {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t IMAGE_SIZE = 0x40;
constexpr uint8_t FILL = 0xEE;  // stands out against the zeros and 0xFF the patch writes

struct Edit {
  size_t at;
  Bytes bytes;
};

struct PatchCase {
  const char* name;
  MapOffsets offsets;
  params::DeviceParams fields;
  std::vector<Edit> edits;         // expected changes to a 0x40-byte image of FILL
  std::vector<std::string> lines;  // expected log lines without the time stamp
  std::string error = {};          // non-empty: a fwm::Error whose message contains this
};

// Offsets and fields that fill every patch; cases blank out what they test.
MapOffsets AllOffsets() {
  return {"0x20", "0x10", "0x08", "0x0A", "0x0C", "0x0E"};
}
params::DeviceParams AllFields() {
  return {"Xy", "abc", "0x1209", "0x0001", "500", "1"};
}

MapOffsets With(MapOffsets o, std::string MapOffsets::*key, std::string v) {
  o.*key = std::move(v);
  return o;
}
params::DeviceParams With(params::DeviceParams p, std::string params::DeviceParams::*key, std::string v) {
  p.*key = std::move(v);
  return p;
}

const Bytes ABC_MANUFACTURER = {0x08, 0x03, 'a', 0, 'b', 0, 'c', 0, 0, 0};
const Bytes XY_PRODUCT = {0x06, 0x03, 'X', 0, 'y', 0};

const PatchCase CASES[] = {
    {"Manufacturer3CharsAt0x20",
     {"0x20", "", "", "", "", ""},
     {"", "abc", "", "", "", ""},
     {{0x20, ABC_MANUFACTURER}},
     {"Manufacturer:abc", "Firmware received"}},
    {"ProductStringHasNoTrailingZeros",
     {"", "0x10", "", "", "", ""},
     {"Xy", "", "", "", "", ""},
     {{0x10, XY_PRODUCT}},
     {"Device Name:Xy", "Firmware received"}},
    {"FullIdentityInTableOrder",
     AllOffsets(),
     AllFields(),
     {{0x20, ABC_MANUFACTURER},
      {0x10, XY_PRODUCT},
      {0x08, {0x09, 0x12}},
      {0x0A, {0x01, 0x00}},
      {0x0C, {0xFA, 0x00}},
      {0x0E, {0x04, 0x00}}},
     {"Manufacturer:abc", "Device Name:Xy", "VID:0x1209", "PID:0x0001", "Power:FA (500) mA",
      "FeedBack:04 (1) ms", "Firmware received"}},
    {"AllOffsetsEmptyChangeNothing", {}, AllFields(), {}, {"Firmware received"}},
    {"AllFieldsEmptyChangeNothing", AllOffsets(), {}, {}, {"Firmware received"}},
    {"EmptyDeviceNameSkipsIdsPowerFeedback",
     AllOffsets(),
     With(AllFields(), &params::DeviceParams::DeviceName, ""),
     {{0x20, ABC_MANUFACTURER}},
     {"Manufacturer:abc", "Firmware received"}},
    {"NoDeviceNameOffsetSkipsIdsPowerFeedback",
     With(AllOffsets(), &MapOffsets::DeviceNameOffs, ""),
     AllFields(),
     {{0x20, ABC_MANUFACTURER}},
     {"Manufacturer:abc", "Firmware received"}},
    {"EmptyVidSkipsOnlyVid",
     AllOffsets(),
     With(AllFields(), &params::DeviceParams::VID, ""),
     {{0x20, ABC_MANUFACTURER},
      {0x10, XY_PRODUCT},
      {0x0A, {0x01, 0x00}},
      {0x0C, {0xFA, 0x00}},
      {0x0E, {0x04, 0x00}}},
     {"Manufacturer:abc", "Device Name:Xy", "PID:0x0001", "Power:FA (500) mA", "FeedBack:04 (1) ms",
      "Firmware received"}},
    {"BlankFieldCountsAsText",
     {"0x20", "", "", "", "", ""},
     {"", " ", "", "", "", ""},
     {{0x20, {0x04, 0x03, ' ', 0, 0, 0}}},
     {"Manufacturer: ", "Firmware received"}},
    {"Offset0x10000AddressesZero",
     {"", "0x10000", "", "", "", ""},
     {"A", "", "", "", "", ""},
     {{0x00, {0x04, 0x03, 'A', 0}}},
     {"Device Name:A", "Firmware received"}},
    {"Vid0x10000WritesZero",
     {"", "0x10", "0x08", "", "", ""},
     {"Xy", "", "0x10000", "", "", ""},
     {{0x10, XY_PRODUCT}, {0x08, {0x00, 0x00}}},
     {"Device Name:Xy", "VID:0x10000", "Firmware received"}},
    {"PidTruncatedToLow16Bits",
     {"", "0x10", "", "0x0A", "", ""},
     {"Xy", "", "", "0x12345", "", ""},
     {{0x10, XY_PRODUCT}, {0x0A, {0x45, 0x23}}},
     {"Device Name:Xy", "PID:0x12345", "Firmware received"}},
    {"NonAsciiTextAsUtf16Units",
     {"0x20", "0x10", "", "", "", ""},
     // Manufacturer U+00DC U+20AC; product U+1F600, one character, two units.
     {"\xF0\x9F\x98\x80", "\xC3\x9C\xE2\x82\xAC", "", "", "", ""},
     {{0x20, {0x06, 0x03, 0xDC, 0x00, 0xAC, 0x20, 0, 0}}, {0x10, {0x06, 0x03, 0x3D, 0xD8, 0x00, 0xDE}}},
     {"Manufacturer:\xC3\x9C\xE2\x82\xAC", "Device Name:\xF0\x9F\x98\x80", "Firmware received"}},
    {"OverlappingOffsetsAppliedInOrder",
     {"0x10", "0x11", "0x12", "0x13", "", ""},
     {"Q", "abc", "0x1234", "0xABCD", "", ""},
     // The product string lands over the manufacturer's, the ids over both.
     {{0x10, {0x08, 0x04, 0x34, 0xCD, 0xAB, 0x00, 0x63, 0x00, 0x00, 0x00}}},
     {"Manufacturer:abc", "Device Name:Q", "VID:0x1234", "PID:0xABCD", "Firmware received"}},

    // Failures: what was written before stays, nothing after the failing patch happens.
    {"BadDeviceNameOffsetKeepsManufacturer",
     With(AllOffsets(), &MapOffsets::DeviceNameOffs, "0xZZ"),
     AllFields(),
     {{0x20, ABC_MANUFACTURER}},
     {"Manufacturer:abc"},
     fwm::BAD_HEX_MESSAGE},
    {"BadVidTextKeepsStrings",
     AllOffsets(),
     With(AllFields(), &params::DeviceParams::VID, "12G4"),
     {{0x20, ABC_MANUFACTURER}, {0x10, XY_PRODUCT}},
     {"Manufacturer:abc", "Device Name:Xy"},
     fwm::BAD_HEX_MESSAGE},
    {"BadPowerOffset",
     With(AllOffsets(), &MapOffsets::MaxPowerOffs, "offs"),
     AllFields(),
     {{0x20, ABC_MANUFACTURER}, {0x10, XY_PRODUCT}, {0x08, {0x09, 0x12}}, {0x0A, {0x01, 0x00}}},
     {"Manufacturer:abc", "Device Name:Xy", "VID:0x1209", "PID:0x0001"},
     fwm::BAD_HEX_MESSAGE},
    // The feedback offset is unreadable too: the arithmetic error must come first.
    {"FeedbackZeroFailsBeforeItsLineAndOffset",
     With(AllOffsets(), &MapOffsets::IntervalOffs, "not hex"),
     With(AllFields(), &params::DeviceParams::IntervalMs, "0"),
     {{0x20, ABC_MANUFACTURER},
      {0x10, XY_PRODUCT},
      {0x08, {0x09, 0x12}},
      {0x0A, {0x01, 0x00}},
      {0x0C, {0xFA, 0x00}}},
     {"Manufacturer:abc", "Device Name:Xy", "VID:0x1209", "PID:0x0001", "Power:FA (500) mA"},
     "Feedback interval 0 ms"},
    {"ManufacturerOf127UnitsRefusedBeforeAnyWrite",
     AllOffsets(),
     With(AllFields(), &params::DeviceParams::Manufacturer, std::string(127, 'm')),
     {},
     {},
     "Manufacturer is too long"},
    {"DeviceNameOf127UnitsRefusedManufacturerKept",
     AllOffsets(),
     With(AllFields(), &params::DeviceParams::DeviceName, std::string(127, 'd')),
     {{0x20, ABC_MANUFACTURER}},
     {"Manufacturer:abc"},
     "Device Name is too long"},
    {"SurrogatePairsCountAsTwoUnits",  // 64 characters, 128 units
     {"", "0x10", "", "", "", ""},
     {[] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
        return s;
      }(),
      "", "", "", "", ""},
     {},
     {},
     "Device Name is too long"},
    {"MalformedUtf8Refused",
     {"0x20", "", "", "", "", ""},
     {"", "ab\xC3", "", "", "", ""},
     {},
     {},
     "Manufacturer: the text is not valid UTF-8"},
};

class PatchTable : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchTable, WritesBytesAndLogLines) {
  const PatchCase& c = GetParam();
  fwm::VectorLogSink sink;
  fwm::FixedClock clock(fwm::MakeTime(2024, 3, 5, 14, 7));
  fwm::Log log(sink, clock);
  fwm::ImageBuffer image(Bytes(IMAGE_SIZE, FILL));
  image.Seek(0x33);

  if (c.error.empty()) {
    PatchDescriptors(image, c.offsets, c.fields, log);
    EXPECT_EQ(image.Position(), 0u);
  } else {
    try {
      PatchDescriptors(image, c.offsets, c.fields, log);
      FAIL() << "no error, expected one with: " << c.error;
    } catch (const fwm::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }

  Bytes expected(IMAGE_SIZE, FILL);
  for (const Edit& e : c.edits)
    std::copy(e.bytes.begin(), e.bytes.end(), expected.begin() + std::ptrdiff_t(e.at));
  EXPECT_EQ(image.Bytes(), expected);

  std::vector<std::string> stamped;
  for (const std::string& l : c.lines) stamped.push_back("05/03/2024 14:07 " + l);
  EXPECT_EQ(sink.lines, stamped);
}

INSTANTIATE_TEST_SUITE_P(Patch, PatchTable, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Power and feedback values: the 16-bit value written and the hex shown in the log line.
struct ValueCase {
  const char* name;
  std::string power;     // FeedBackEdit, mA
  std::string feedback;  // FeedBackEdit1, ms
  Bytes powerBytes, feedbackBytes;
  std::string powerLine, feedbackLine;
};

const ValueCase VALUES[] = {
    {"Power500Feedback1", "500", "1", {0xFA, 0}, {4, 0}, "Power:FA (500) mA", "FeedBack:04 (1) ms"},
    {"Power1Feedback2", "1", "2", {0, 0}, {5, 0}, "Power:00 (1) mA", "FeedBack:05 (2) ms"},
    {"PowerMinus3Feedback3", "-3", "3", {0xFF, 0xFF}, {6, 0}, "Power:FFFF (-3) mA", "FeedBack:06 (3) ms"},
    {"Power0x1F4Feedback4", "0x1F4", "4", {0xFA, 0}, {6, 0}, "Power:FA (0x1F4) mA", "FeedBack:06 (4) ms"},
    {"PowerWideFeedback8", "0x40000", "8", {0, 0}, {7, 0}, "Power:00 (0x40000) mA", "FeedBack:07 (8) ms"},
    {"Power1000FeedbackHuge",
     "1000",
     "0x0FFFFFFF",
     {0xF4, 0x01},
     {32, 0},
     "Power:1F4 (1000) mA",
     "FeedBack:20 (0x0FFFFFFF) ms"},
};

class PatchValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PatchValues, PowerAndFeedback) {
  const ValueCase& c = GetParam();
  fwm::VectorLogSink sink;
  fwm::FixedClock clock(fwm::MakeTime(2024, 3, 5, 14, 7));
  fwm::Log log(sink, clock);
  fwm::ImageBuffer image(Bytes(8, FILL));
  PatchDescriptors(image, {"", "0x10000", "", "", "0x04", "0x06"}, {"A", "", "", "", c.power, c.feedback},
                   log);
  const Bytes expected = {
      0x04, 0x03, 'A', 0, c.powerBytes[0], c.powerBytes[1], c.feedbackBytes[0], c.feedbackBytes[1]};
  EXPECT_EQ(image.Bytes(), expected);
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[1], "05/03/2024 14:07 " + c.powerLine);
  EXPECT_EQ(sink.lines[2], "05/03/2024 14:07 " + c.feedbackLine);
}

INSTANTIATE_TEST_SUITE_P(Patch, PatchValues, ::testing::ValuesIn(VALUES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FeedbackCode, ProductAtOrBelowZeroIsAnError) {
  // -1 and 0 directly; 0x10000000 * 8 wraps to INT32_MIN, 0x20000000 * 8 wraps to 0.
  for (int32_t ms : {0, -1, -1000, 0x10000000, 0x20000000}) {
    EXPECT_THROW(FeedbackCode(ms), fwm::Error) << ms;
  }
  // 0x20000001 * 8 wraps to 8, which has a logarithm.
  EXPECT_EQ(FeedbackCode(0x20000001), 4);
}

TEST(StringDescriptor, LongestAcceptedText) {
  const Bytes d = StringDescriptor(std::string(126, 'z'), "Manufacturer");
  ASSERT_EQ(d.size(), 254u);
  EXPECT_EQ(d[0], 254);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[253], 0);
  EXPECT_EQ(d[252], 'z');
}

TEST(PatchDescriptors, WritingPastTheEndLengthensWithErasedBytes) {
  fwm::VectorLogSink sink;
  fwm::FixedClock clock(fwm::MakeTime(2024, 3, 5, 14, 7));
  fwm::Log log(sink, clock);
  fwm::ImageBuffer image(Bytes{1, 2, 3, 4});
  PatchDescriptors(image, {"0x08", "0x06", "", "", "", ""}, {"B", "a", "", "", "", ""}, log);
  // The manufacturer lengthens the image to 0x0E, the product string then lands inside it.
  const Bytes expected = {1, 2, 3, 4, 0xFF, 0xFF, 0x04, 0x03, 'B', 0x00, 'a', 0, 0, 0};
  EXPECT_EQ(image.Bytes(), expected);
  EXPECT_EQ(image.Position(), 0u);
}

TEST(PatchDescriptors, EmptyImageGrowsToTheDescriptor) {
  fwm::VectorLogSink sink;
  fwm::FixedClock clock(fwm::MakeTime(2024, 3, 5, 14, 7));
  fwm::Log log(sink, clock);
  fwm::ImageBuffer image;
  PatchDescriptors(image, {"", "2", "", "", "", ""}, {"C", "", "", "", "", ""}, log);
  EXPECT_EQ(image.Bytes(), (Bytes{0xFF, 0xFF, 0x04, 0x03, 'C', 0}));
}

}  // namespace
}  // namespace firmware
