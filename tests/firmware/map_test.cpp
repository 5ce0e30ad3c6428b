#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/firmware_map.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpServer;
using Strings = std::vector<std::string>;

const char* const MAP =
    "; firmware map\r\n"
    "[list]\r\n"
    "V2.1=fw21.html\r\n"
    "; a retired version\r\n"
    "V1.0=\"fw10.html\"\r\n"
    "v2.1=duplicate.html\r\n"
    "Beta=beta.html\r\n"
    "\r\n"
    "[v2.1]\r\n"
    "manufacturer=0x1A0\r\n"
    "DeviceName=0x1C0\r\n"
    "vid=0x120\r\n"
    "PID=290\r\n"
    "FeedBack=0x130\r\n"
    "FeedBack1=0x132\r\n"
    "Other=ignored\r\n"
    "\r\n"
    "[V2.1]\r\n"
    "VID=0x999\r\n"
    "Manufacturer=0x999\r\n"
    "\r\n"
    "[V1.0]\r\n"
    "VID=0x220\r\n"
    "\r\n"
    "[LIST]\r\n"
    "Later=later.html\r\n";

firmware::DownloadOptions NoWaits() {
  firmware::DownloadOptions o;
  o.sleepMs = [](int) {};
  return o;
}

TEST(MapTest, VersionListKeepsFileOrderDuplicatesAndTheFirstListSection) {
  EXPECT_EQ(firmware::ParseVersionList(MAP), (Strings{"V2.1", "V1.0", "v2.1", "Beta"}));
}

TEST(MapTest, VersionListOfOddMaps) {
  struct Case {
    const char* name;
    const char* text;
    Strings versions;
  } cases[] = {
      {"no list section", "[V1]\r\nVID=1\r\n", {}},
      {"empty map", "", {}},
      {"line without =", "[List]\nA=a\nstray\nB=b\n", {"A", "", "B"}},
      {"list header in another case", "[LiSt]\nA=a\n", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firmware::ParseVersionList(c.text), c.versions);
  }
}

TEST(MapTest, LookupReadsTheFirstSectionOfTheVersionCaseBlind) {
  firmware::MapOffsets o;
  std::string name = "index.html";
  firmware::LookupVersion(MAP, "V2.1", o, name);
  EXPECT_EQ(o.ManufacturerOffs, "0x1A0");
  EXPECT_EQ(o.DeviceNameOffs, "0x1C0");
  EXPECT_EQ(o.VidOffs, "0x120");
  EXPECT_EQ(o.PidOffs, "290");
  EXPECT_EQ(o.MaxPowerOffs, "0x130");
  EXPECT_EQ(o.IntervalOffs, "0x132");
  EXPECT_EQ(name, "fw21.html");  // the first entry of the name wins
}

TEST(MapTest, LookupKeepsQuotesAndLeavesMissingKeysEmpty) {
  firmware::MapOffsets o;
  std::string name;
  firmware::LookupVersion(MAP, "V1.0", o, name);
  EXPECT_EQ(name, "\"fw10.html\"");
  EXPECT_EQ(o.VidOffs, "0x220");
  EXPECT_EQ(o.ManufacturerOffs, "");
  EXPECT_EQ(o.IntervalOffs, "");
}

TEST(MapTest, LookupOfVersionsMissingFromListOrSections) {
  struct Case {
    const char* version;
    const char* name;
  } cases[] = {
      {"Beta", "beta.html"},      // listed, no section: offsets empty
      {"Nowhere", "index.html"},  // neither listed nor with a section
      {"Later", "index.html"},    // only in a second list section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    firmware::MapOffsets o;
    o.VidOffs = "stale";
    std::string name = "previous.html";
    firmware::LookupVersion(MAP, c.version, o, name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(o.VidOffs, "");
    EXPECT_EQ(o.ManufacturerOffs, "");
  }
}

class MapDownloadTest : public ::testing::Test {
 protected:
  fwm::FixedClock clock_{fwm::MakeTime(2024, 3, 9, 14, 5)};
  fwm::VectorLogSink sink_;
  fwm::Log log_{sink_, clock_};
};

TEST_F(MapDownloadTest, FetchVersionListFetchesConfigOemIniUnderTheBaseUrl) {
  HttpServer server({HttpReply::Status(200, MAP)});
  Strings versions{"old"};
  // A base URL without its final "/" still names the folder.
  EXPECT_TRUE(firmware::FetchVersionList(server.Url("/fw"), versions, NoWaits()));
  EXPECT_EQ(versions, (Strings{"V2.1", "V1.0", "v2.1", "Beta"}));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].starts_with("GET /fw/config_oem.ini HTTP/1.0\r\n"))
      << server.Requests()[0];
}

TEST_F(MapDownloadTest, FetchVersionListLeavesTheListWhenTheMapIsMissing) {
  HttpServer server({HttpReply::Status(404, "gone")});
  Strings versions{"kept"};
  EXPECT_FALSE(firmware::FetchVersionList(server.Url("/fw/"), versions, NoWaits()));
  EXPECT_EQ(versions, Strings{"kept"});

  const uint16_t port = HttpServer::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/fw/";
  const firmware::FetchResult r = firmware::FetchVersionList(base, versions, NoWaits());
  EXPECT_EQ(r.Line(firmware::MAP_WHAT),
            "The firmware map cannot be downloaded from " + base + "config_oem.ini: connection refused");
  EXPECT_EQ(versions, Strings{"kept"});
}

TEST_F(MapDownloadTest, ReadFirmwareMapLogsAndLooksUp) {
  HttpServer server({HttpReply::Status(200, MAP)});
  firmware::MapOffsets o;
  std::string name = "index.html";
  firmware::ReadFirmwareMap(server.Url("/fw/"), "v2.1", o, name, log_, NoWaits());
  EXPECT_EQ(sink_.lines, Strings{"09/03/2024 14:05 Firmware map available"});
  EXPECT_EQ(o.VidOffs, "0x120");
  EXPECT_EQ(name, "fw21.html");
}

TEST_F(MapDownloadTest, FailedMapDownloadKeepsTheNameOfTheLastLookupAndEmptiesOffsets) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(500, "down")});
  firmware::MapOffsets o;
  std::string name = "index.html";
  firmware::ReadFirmwareMap(server.Url("/fw/"), "V2.1", o, name, log_, NoWaits());
  ASSERT_EQ(name, "fw21.html");
  sink_.lines.clear();

  firmware::ReadFirmwareMap(server.Url("/fw/"), "V1.0", o, name, log_, NoWaits());
  EXPECT_EQ(name, "fw21.html");
  EXPECT_EQ(o.VidOffs, "");
  EXPECT_EQ(o.ManufacturerOffs, "");
  EXPECT_EQ(o.IntervalOffs, "");
  // The job goes on; the line only says why nothing will be patched.
  EXPECT_EQ(sink_.lines, Strings{"09/03/2024 14:05 The firmware map cannot be downloaded from " +
                                 server.Url("/fw/config_oem.ini") + ": HTTP 500"});
}

}  // namespace
