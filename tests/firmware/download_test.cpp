/*
 * Checks firmware::Download against a scripted HTTP server: what it sends, what it puts into the
 * caller's buffer, when it tries again and which cause it names. A server gets a list of replies,
 * one for each connection, so the connection count tells the number of attempts. Waits replaces
 * the sleep, so the pauses of 500 and 1000 ms are recorded without being spent. Transport failures
 * get up to three attempts, while a complete answer, a body over the limit or a URL of another
 * scheme ends the call at once.
 */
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
  // One entry for each pause, in order; an empty list means that nothing was retried.
  std::vector<int> ms;
  // Gets the number of the wait counting from 1, since the pause is recorded before the hook runs.
  // It may be left unset.
  std::function<void(int call)> onWait;
  firmware::DownloadOptions Options() {
    firmware::DownloadOptions o;
    // The function keeps a pointer to this object, so the Waits must live as long as the options
    // are used.
    o.sleepMs = [this](int m) {
      ms.push_back(m);
      if (onWait) onWait(int(ms.size()));
    };
    return o;
  }
};

const std::string BODY = "[list]\r\nV1=fw1.html\r\n";

TEST(DownloadTest, OkCopiesTheBodyAndLeavesThePositionAtItsEnd) {
  HttpServer server({HttpReply::Status(200, BODY)});
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::Download(server.Url("/fw/config_oem.ini"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B(BODY));
  EXPECT_EQ(buf.Position(), BODY.size());
  EXPECT_TRUE(waits.ms.empty());
  EXPECT_EQ(server.Connections(), 1);
}

// "abc" replaces only the first three of ten bytes, and the earlier position 7 plays no part.
// Afterwards the position, not the size, tells where the body ends.
TEST(DownloadTest, BodyGoesToPositionZeroWithoutShrinkingTheStream) {
  HttpServer server({HttpReply::Status(200, "abc")});
  fwm::ImageBuffer buf(B("0123456789"));
  buf.Seek(7);
  // The unnamed Waits lives until the end of the full statement, so the sleep function is still
  // valid throughout the call.
  EXPECT_TRUE(firmware::Download(server.Url("/x"), buf, Waits().Options()));
  EXPECT_EQ(buf.Bytes(), B("abc3456789"));
  EXPECT_EQ(buf.Position(), 3u);
}

TEST(DownloadTest, RequestBytesAreExactlyTheOldClientsRequest) {
  HttpServer server({HttpReply::Status(200, "x")});
  fwm::ImageBuffer buf;
  ASSERT_TRUE(firmware::Download(server.Url("/fw/dir/config_oem.ini"), buf, Waits().Options()));
  ASSERT_EQ(server.Requests().size(), 1u);
  // Compared byte for byte, so the order, spelling and line ends of the headers count too. The
  // port appears because the test server is not on port 80.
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
  // An explicit :80 is dropped like a missing port, while 8080 and 81 stay. The lines come without
  // their line ends, Host first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto h = firmware::RequestHeaders(c.url);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], c.host);
    EXPECT_EQ(h[1], "Keep-Alive: 300");
  }
  // No headers for what is not an http URL: another scheme, or a bare file name.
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
    // The second reply is bait: a retry or a followed redirect would fetch "second" and raise the
    // connection count.
    HttpServer server({c.reply, HttpReply::Status(200, "second")});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_EQ(firmware::Download(server.Url("/f"), buf, waits.Options()).ok, c.ok);
    // Wrapped in std::string to compare the text and not two addresses. Only this row both
    // succeeds and has a body; 204 and the empty 200 succeed with nothing to store, and the bodies
    // of failed answers must stay out of the buffer.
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
  EXPECT_TRUE(firmware::Download(server.Url("/f"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("third"));
  // 500 ms after the first failure, 1000 ms after the second, then the third attempt succeeds.
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));
  EXPECT_EQ(server.Connections(), 3);
}

TEST(DownloadTest, RefusedUntilTheServerComesUp) {
  const uint16_t port = HttpServer::FreePort();
  std::unique_ptr<HttpServer> server;
  Waits waits;
  // Nothing listens during the first two attempts, so both are refused. The server starts inside
  // the second wait, just before the third attempt, which makes the test independent of real
  // timing.
  waits.onWait = [&](int call) {
    if (call == 2) server = std::make_unique<HttpServer>(std::vector{HttpReply::Status(200, "up")}, port);
  };
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::Download("http://127.0.0.1:" + std::to_string(port) + "/f", buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("up"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));
}

TEST(DownloadTest, NoServerMeansThreeAttemptsThenFalse) {
  const uint16_t port = HttpServer::FreePort();
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_FALSE(firmware::Download("http://127.0.0.1:" + std::to_string(port) + "/f", buf, waits.Options()));
  EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));  // three attempts, no wait after the last
  EXPECT_EQ(buf.Size(), 0u);
}

TEST(DownloadTest, BodyCutShortIsATransportFailure) {
  {
    // The reply announces 100 bytes and delivers 5. Only the length shows the loss, as the status
    // was 200.
    HttpServer server({HttpReply::CutShort("12345", 100), HttpReply::Status(200, "whole")});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_TRUE(firmware::Download(server.Url("/f"), buf, waits.Options()));
    EXPECT_EQ(buf.Bytes(), B("whole"));
    EXPECT_EQ(waits.ms, (std::vector<int>{500}));
  }
  {
    HttpServer server({HttpReply::CutShort("12345", 100), HttpReply::CutShort("12345", 100),
                       HttpReply::CutShort("12345", 100)});
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_FALSE(firmware::Download(server.Url("/f"), buf, waits.Options()));
    // Five bytes arrived in each attempt, yet none of them may reach the caller's buffer.
    EXPECT_EQ(buf.Size(), 0u);
    EXPECT_EQ(server.Connections(), 3);
  }
}

TEST(DownloadTest, ConnectionLostMidBodyIsRetriedEvenWithoutContentLength) {
  // Without a length, an HTTP/1.0 body ends where the connection does. Only the reset, in place of
  // an orderly close, tells this partial body from a whole one.
  HttpServer server(
      {HttpReply::ResetAfter("HTTP/1.0 200 OK\r\n\r\npartial"), HttpReply::Status(200, "whole")});
  Waits waits;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::Download(server.Url("/f"), buf, waits.Options()));
  EXPECT_EQ(buf.Bytes(), B("whole"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500}));
}

TEST(DownloadTest, BodyOverTheLimitFailsWithoutRetry) {
  HttpServer server({HttpReply::Status(200, std::string(1000, 'x')), HttpReply::Status(200, "small")});
  Waits waits;
  auto options = waits.Options();
  // One byte below the first body's 1000. The second reply would fit, so a retry would show up as
  // a success.
  options.maxBodyBytes = 999;
  fwm::ImageBuffer buf;
  EXPECT_EQ(firmware::Download(server.Url("/f"), buf, options).cause, "body over the limit of 999 bytes");
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_TRUE(waits.ms.empty());
  EXPECT_EQ(server.Connections(), 1);

  // Exactly at the limit is still fine.
  HttpServer exact({HttpReply::Status(200, std::string(999, 'y'))});
  // The buffer is still empty after the refused body, so its size is that of the new one alone.
  EXPECT_TRUE(firmware::Download(exact.Url("/f"), buf, options));
  EXPECT_EQ(buf.Size(), 999u);
}

TEST(DownloadTest, TwoCallsUseTwoConnections) {
  HttpServer server({HttpReply::Status(200, "one"), HttpReply::Status(200, "two")});
  fwm::ImageBuffer a, b;
  EXPECT_TRUE(firmware::Download(server.Url("/f"), a, Waits().Options()));
  EXPECT_TRUE(firmware::Download(server.Url("/f"), b, Waits().Options()));
  EXPECT_EQ(a.Bytes(), B("one"));
  EXPECT_EQ(b.Bytes(), B("two"));
  // The request asks for keep-alive, but no connection is carried over from one call to the next.
  EXPECT_EQ(server.Connections(), 2);
}

TEST(DownloadTest, StalledServerTimesOutAndIsRetried) {
  // The first connection gets headers and part of the body, then silence.
  HttpServer server({HttpReply::StallAfter("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                     HttpReply::Status(200, "fresh")});
  Waits waits;
  auto options = waits.Options();
  // Shortened to one second, because unlike the recorded pauses this time-out really passes.
  options.limits.readTimeoutSeconds = 1;
  fwm::ImageBuffer buf;
  EXPECT_TRUE(firmware::Download(server.Url("/f"), buf, options));
  EXPECT_EQ(buf.Bytes(), B("fresh"));
  EXPECT_EQ(waits.ms, (std::vector<int>{500}));
}

// Each failure names its cause, the last attempt's when it was retried.
TEST(DownloadTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    const char* cause;
    // One connection for a complete answer, three for a transport failure. The scripts hold just
    // as many replies, the same one each time for the retried cases.
    int connections;
  } cases[] = {
      {"404", {HttpReply::Status(404, "no such file")}, "HTTP 404", 1},
      {"302", {HttpReply::Status(302, "", "Location: /x\r\n")}, "HTTP 302", 1},
      {"cut short", std::vector(3, HttpReply::CutShort("12345", 100)), "body cut short", 3},
      {"reset mid body", std::vector(3, HttpReply::ResetAfter("HTTP/1.0 200 OK\r\n\r\npart")),
       "body cut short", 3},
      {"closed", std::vector(3, HttpReply::CloseBeforeAnswer()), "connection closed before an answer", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.script);
    fwm::ImageBuffer buf;
    const firmware::DownloadResult r = firmware::Download(server.Url("/f"), buf, Waits().Options());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(buf.Size(), 0u);
  }
  // A refused connection needs a port without a server, so it does not fit the table above.
  const uint16_t port = HttpServer::FreePort();
  fwm::ImageBuffer buf;
  EXPECT_EQ(
      firmware::Download("http://127.0.0.1:" + std::to_string(port) + "/f", buf, Waits().Options()).cause,
      "connection refused");
  EXPECT_EQ(firmware::Download("ftp://127.0.0.1/x", buf, Waits().Options()).cause,
            "not an http or https URL");
}

TEST(DownloadTest, SuccessHasNoCauseAndAnEmptyAnswerIsStillASuccess) {
  HttpServer server({HttpReply::Status(204), HttpReply::Status(200)});
  for (int i = 0; i < 2; ++i) {
    fwm::ImageBuffer buf;
    const firmware::DownloadResult r = firmware::Download(server.Url("/f"), buf, Waits().Options());
    EXPECT_TRUE(r.ok);
    // The buffer is empty after both answers, as it is after a failure, so a caller has to look at
    // ok and not at the size.
    EXPECT_EQ(r.cause, "");
    EXPECT_EQ(buf.Size(), 0u);
  }
}

// Peers that never finish: every attempt ends on one of its limits, each named. The limits
// are shortened; what matters is that the download ends, and why.
TEST(DownloadTest, EveryAttemptEndsWhateverThePeerDoes) {
  firmware::DownloadLimits dripLimits;  // under 100 bytes/s for 1 s
  dripLimits.lowSpeedSeconds = 1;
  // With a silent peer both limits would apply in the end; the one that runs out first names the
  // cause.
  firmware::DownloadLimits idleLimits;  // no byte for 1 s; the slow limit would take 30 s
  idleLimits.readTimeoutSeconds = 1;
  // 50 ms between bytes means 20 bytes/s, well over the 1 byte/s asked for here, and the peer is
  // never idle for long. Only the limit on the whole attempt can end it.
  firmware::DownloadLimits deadline;  // a drip fast enough for the slow limit, 1 s in all
  deadline.lowSpeedBytesPerSecond = 1;
  deadline.lowSpeedSeconds = 30;
  deadline.attemptSeconds = 1;
  // Announces far more than ever arrives: at 20 bytes/s the body would take 5000 s. For the
  // dripping rows with dripLimits, 200 ms a byte is 5 bytes/s, under the limit of 100.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* name;
    HttpReply reply;
    firmware::DownloadLimits limits;
    const char* cause;
  } cases[] = {
      {"one byte every 200 ms", HttpReply::DripAfter(head, 200), dripLimits,
       "timed out (under 100 bytes/s for 1 s)"},
      {"dripped header", HttpReply::DripAfter("HTTP/1.0 200 OK\r\nX-Slow: ", 200), dripLimits,
       "timed out (under 100 bytes/s for 1 s)"},
      {"silent peer, slow limit", HttpReply::StallAfter(), dripLimits,
       "timed out (under 100 bytes/s for 1 s)"},
      {"silent peer, idle limit", HttpReply::StallAfter(), idleLimits, "timed out (no data for 1 s)"},
      {"silent after part of the body", HttpReply::StallAfter(head + "abc"), idleLimits,
       "timed out (no data for 1 s)"},
      {"one byte every 50 ms", HttpReply::DripAfter(head, 50), deadline,
       "timed out (the attempt took over 1 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Time-outs are retried as the old client did: three attempts, then the last one's cause.
    HttpServer server({c.reply, c.reply, c.reply, HttpReply::Status(200, "too late")});
    Waits waits;
    auto options = waits.Options();
    options.limits = c.limits;
    fwm::ImageBuffer buf;
    const firmware::DownloadResult r = firmware::Download(server.Url("/f"), buf, options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(waits.ms, (std::vector<int>{500, 1000}));
    // The fourth reply would have been a success, so a further attempt would show here and in the
    // result.
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_EQ(buf.Size(), 0u);
  }
}

TEST(DownloadTest, NonHttpUrlsFailAtOnce) {
  // These can never succeed, so they are refused without a wait. The file URL names a local file,
  // and the empty buffer shows that it was not read.
  for (const char* url : {"", "config_oem.ini", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    Waits waits;
    fwm::ImageBuffer buf;
    EXPECT_FALSE(firmware::Download(url, buf, waits.Options()));
    EXPECT_TRUE(waits.ms.empty());
    EXPECT_EQ(buf.Size(), 0u);
  }
}

TEST(DownloadTest, NormalizeBaseUrlAddsOneFinalSlash) {
  // A base that ends in one slash can have a file name put straight behind it. The empty base
  // stays empty, since adding a slash would turn it into the path "/".
  EXPECT_EQ(firmware::NormalizeBaseUrl("http://h/fw"), "http://h/fw/");
  EXPECT_EQ(firmware::NormalizeBaseUrl("http://h/fw/"), "http://h/fw/");
  EXPECT_EQ(firmware::NormalizeBaseUrl(""), "");
}

}  // namespace
