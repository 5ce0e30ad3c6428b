#include "firmware/download.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpServer;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Records the waits instead of sleeping; a test may hook each wait.
struct Waits {
  std::vector<int> ms;
  std::function<void(int call)> onWait;
  firmware::DownloadOptions Options() {
    firmware::DownloadOptions o;
    o.sleepMs = [this](int m) {
      ms.push_back(m);
      if (onWait) onWait(int(ms.size()));
    };
    return o;
  }
};

const std::string kBody = "[list]\r\nV1=fw1.html\r\n";

TEST(DownloadTest, OkCopiesTheBodyAndLeavesThePositionAtItsEnd) {
  HttpServer server({HttpReply::Status(200, kBody)});
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/fw/config_oem.ini"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B(kBody));
  EXPECT_EQ(buf.Position(), kBody.size());
  EXPECT_TRUE(waits.ms.empty());
  EXPECT_EQ(server.Connections(), 1);
}

TEST(DownloadTest, BodyGoesToPositionZeroWithoutShrinkingTheStream) {
  HttpServer server({HttpReply::Status(200, "abc")});
  fwm::ImageBuffer buf(B("0123456789"));
  buf.Seek(7);
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/x"), buf, Waits().Options()));
  EXPECT_EQ(buf.Bytes(), B("abc3456789"));
  EXPECT_EQ(buf.Position(), 3u);
}

TEST(DownloadTest, RequestBytesAreExactlyTheOldClientsRequest) {
  HttpServer server({HttpReply::Status(200, "x")});
  fwm::ImageBuffer buf;
  ASSERT_TRUE(firmware::DownloadHTTP(server.Url("/fw/dir/config_oem.ini"), buf, Waits().Options()));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /fw/dir/config_oem.ini HTTP/1.0\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "Keep-Alive: 300\r\n"
                "Connection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
                "\r\n");
}

TEST(DownloadTest, HostHeaderCarriesThePortOnlyWhenItIsNot80) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://fw.example.com/fw/config_oem.ini", "Host: fw.example.com"},
      {"http://fw.example.com:80/fw/", "Host: fw.example.com"},
      {"http://fw.example.com:8080/fw/", "Host: fw.example.com:8080"},
      {"http://10.0.0.7:81/", "Host: 10.0.0.7:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto h = firmware::RequestHeaders(c.url);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], c.host);
    EXPECT_EQ(h[1], "Keep-Alive: 300");
  }
  EXPECT_TRUE(firmware::RequestHeaders("ftp://fw.example.com/x").empty());
  EXPECT_TRUE(firmware::RequestHeaders("config_oem.ini").empty());
}

TEST(DownloadTest, CompleteAnswersEndAfterOneAttemptWhateverTheStatus) {
  struct Case {
    const char* name;
    HttpReply reply;
    bool ok;
  } cases[] = {
      {"404", HttpReply::Status(404, "no such file"), false},
      {"500", HttpReply::Status(500, "oops"), false},
      {"301 with Location", HttpReply::Status(301, "moved", "Location: /elsewhere\r\n"), false},
      {"302 with Location", HttpReply::Status(302, "", "Location: http://127.0.0.1:1/other\r\n"), false},
      {"204", HttpReply::Status(204), true},
      {"200 empty", HttpReply::Status(200), true},
      {"299", HttpReply::Status(299, "edge"), true},
      {"300", HttpReply::Status(300, "edge"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({c.reply, HttpReply::Status(200, "second")});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_EQ(firmware::DownloadHTTP(server.Url("/f"), buf, waits.Options()), c.ok);
    if (std::string(c.name) == "299")
      EXPECT_EQ(buf.Bytes(), B("edge"));
    else
      EXPECT_EQ(buf.Size(), 0u);
    EXPECT_TRUE(waits.ms.empty());
    EXPECT_EQ(server.Connections(), 1);  // no retry, no redirect followed
  }
}

TEST(DownloadTest, DownForTwoAttemptsThenServes) {
  HttpServer server(
      {HttpReply::CloseBeforeAnswer(), HttpReply::CloseBeforeAnswer(), HttpReply::Status(200, "third")});
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("third"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));
  EXPECT_EQ(server.Connections(), 3);
}

TEST(DownloadTest, RefusedUntilTheServerComesUp) {
  const uint16_t port = HttpServer::FreePort();
  std::unique_ptr<HttpServer> server;
  Waits waits;
  waits.onWait = [&](int call) {
    if (call == 2) server = std::make_unique<HttpServer>(std::vector{HttpReply::Status(200, "up")}, port);
  };
  fwm::ImageBuffer buf;
  EXPECT_TRUE(
      firmware::DownloadHTTP("http://127.0.0.1:" + std::to_string(port) + "/f", buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("up"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));
}

TEST(DownloadTest, NoServerMeansThreeAttemptsThenFalse) {
  const uint16_t port = HttpServer::FreePort();
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_FALSE(
      firmware::DownloadHTTP("http://127.0.0.1:" + std::to_string(port) + "/f", buf, waits.Options()));
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));  // three attempts, no wait after the last
  EXPECT_EQ(buf.Size(), 0u);
}

TEST(DownloadTest, BodyCutShortIsATransportFailure) {
  {
    HttpServer server({HttpReply::CutShort("12345", 100), HttpReply::Status(200, "whole")});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), buf, waits.Options()));
    EXPECT_EQ(buf.Bytes(), B("whole"));
    EXPECT_EQ(waits.ms, (std::vector<int>{500}));
  }
  {
    HttpServer server({HttpReply::CutShort("12345", 100), HttpReply::CutShort("12345", 100),
                       HttpReply::CutShort("12345", 100)});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_FALSE(firmware::DownloadHTTP(server.Url("/f"), buf, waits.Options()));
    EXPECT_EQ(buf.Size(), 0u);
    EXPECT_EQ(server.Connections(), 3);
  }
}

TEST(DownloadTest, ConnectionLostMidBodyIsRetriedEvenWithoutContentLength) {
  HttpServer server(
      {HttpReply::ResetAfter("HTTP/1.0 200 OK\r\n\r\npartial"), HttpReply::Status(200, "whole")});
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("whole"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500}));
}

TEST(DownloadTest, BodyOverTheLimitFailsWithoutRetry) {
  HttpServer server({HttpReply::Status(200, std::string(1000, 'x')), HttpReply::Status(200, "small")});
  Waits waits;
  auto options = waits.Options();
  options.maxBodyBytes = 999;
  fwm::ImageBuffer buf;
  EXPECT_FALSE(firmware::DownloadHTTP(server.Url("/f"), buf, options));
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_TRUE(waits.ms.empty());
  EXPECT_EQ(server.Connections(), 1);

  // Exactly at the limit is still fine.
  HttpServer exact({HttpReply::Status(200, std::string(999, 'y'))});
  EXPECT_TRUE(firmware::DownloadHTTP(exact.Url("/f"), buf, options));
  EXPECT_EQ(buf.Size(), 999u);
}

TEST(DownloadTest, TwoCallsUseTwoConnections) {
  HttpServer server({HttpReply::Status(200, "one"), HttpReply::Status(200, "two")});
  fwm::ImageBuffer a, b;
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), a, Waits().Options()));
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), b, Waits().Options()));
  EXPECT_EQ(a.Bytes(), B("one"));
  EXPECT_EQ(b.Bytes(), B("two"));
  EXPECT_EQ(server.Connections(), 2);
}

TEST(DownloadTest, StalledServerTimesOutAndIsRetried) {
  // The first connection gets headers and part of the body, then silence.
  HttpServer server({HttpReply::StallAfter("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                     HttpReply::Status(200, "fresh")});
  Waits waits;
  auto options = waits.Options();
  options.readTimeoutSeconds = 1;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::DownloadHTTP(server.Url("/f"), buf, options));
  EXPECT_EQ(buf.Bytes(), B("fresh"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500}));
}

TEST(DownloadTest, NonHttpUrlsFailAtOnce) {
  for (const char* url : {"", "config_oem.ini", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_FALSE(firmware::DownloadHTTP(url, buf, waits.Options()));
    EXPECT_TRUE(waits.ms.empty());
    EXPECT_EQ(buf.Size(), 0u);
  }
}

TEST(DownloadTest, NormalizeBaseUrlAddsOneFinalSlash) {
  EXPECT_EQ(firmware::NormalizeBaseUrl("http://h/fw"), "http://h/fw/");
  EXPECT_EQ(firmware::NormalizeBaseUrl("http://h/fw/"), "http://h/fw/");
  EXPECT_EQ(firmware::NormalizeBaseUrl(""), "");
}

}  // namespace
