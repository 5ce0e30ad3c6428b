// Downloads over https from a local TLS server whose certificates are made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firmware/download.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpServer;

// The certificates are static and made once for the whole suite, as the tests just read them.
// waits_ belongs to each test object and records the pauses a retry would ask for, instead of
// sleeping.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time apart; remove_all then clears what
    // an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("fwm_tls_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    good_ = testsupport::MakeSelfSignedCert(dir_, "server", "127.0.0.1");
    otherName_ = testsupport::MakeSelfSignedCert(dir_, "elsewhere", "127.0.0.2");
    otherCa_ = testsupport::MakeSelfSignedCert(dir_, "stranger", "127.0.0.1");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  firmware::DownloadOptions Options(const std::string& caFile) {
    firmware::DownloadOptions o;
    // The callback holds this, so the options must not outlive the test object.
    o.sleepMs = [this](int ms) { waits_.push_back(ms); };
    o.caFile = caFile;
    return o;
  }

  static inline fs::path dir_;
  static inline testsupport::TlsFiles good_, otherName_, otherCa_;
  std::vector<int> waits_;
};

TEST_F(TlsTest, TrustedCertificateServesTheSameRequest) {
  HttpServer server({HttpReply::Status(200, "over tls")}, good_);
  fwm::ImageBuffer buf;
  // A self-signed certificate is its own authority, so handing the server's certificate over as
  // caFile makes it trusted.
  const firmware::DownloadResult r =
      firmware::Download(server.Url("/fw/config_oem.ini"), buf, Options(good_.certFile));
  ASSERT_TRUE(r.ok) << r.cause;
  EXPECT_EQ(std::string(buf.Bytes().begin(), buf.Bytes().end()), "over tls");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /fw/config_oem.ini HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n");
}

// A certificate the client cannot trust ends the download at once: no retry, no body,
// and the cause says it was the certificate.
TEST_F(TlsTest, CertificateFailuresAreNamedAndNotRetried) {
  // cause is compared as a prefix, which leaves room for library detail after it. The
  // wrong-address case trusts the certificate through caFile, so the address is all that can fail.
  struct Case {
    const char* name;
    testsupport::TlsFiles server;
    std::string caFile;
    std::string cause;
  } cases[] = {
      {"self-signed, system store", good_, "", "certificate not accepted (self-signed certificate)"},
      {"signed by another authority", good_, otherCa_.certFile,
       "certificate not accepted (self-signed certificate)"},
      {"made for another address", otherName_, otherName_.certFile, "certificate not accepted"},
      {"authority file missing", good_, (dir_ / "missing.crt").string(),
       "certificate authority file " + (dir_ / "missing.crt").string() + " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture object, so waits from an earlier case would otherwise still be
    // here.
    waits_.clear();
    // The second reply is for a retry that must not come.
    HttpServer server({HttpReply::Status(200, "secret"), HttpReply::Status(200, "secret")}, c.server);
    fwm::ImageBuffer buf;
    const firmware::DownloadResult r = firmware::Download(server.Url("/f"), buf, Options(c.caFile));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cause.starts_with(c.cause)) << r.cause;
    EXPECT_EQ(buf.Size(), 0u);
    EXPECT_TRUE(waits_.empty());
    // Holds for the missing authority file too: the connection is opened even though that failure
    // lies on the client's side.
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.Connections(), 1);
    for (const std::string& request : server.Requests()) EXPECT_EQ(request, "");  // nothing sent in the clear
  }
}

TEST_F(TlsTest, RedirectsAreNotFollowedOverTlsEither) {
  // Had the redirect been followed, the second reply would give a success and a second connection.
  HttpServer server({HttpReply::Status(302, "", "Location: /other\r\n"), HttpReply::Status(200, "other")},
                    good_);
  fwm::ImageBuffer buf;
  EXPECT_EQ(firmware::Download(server.Url("/f"), buf, Options(good_.certFile)).cause, "HTTP 302");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(TlsTest, HostCarriesThePortOnlyWhenItIsNot443) {
  // 443 is left out even when the address spells it out. Port 80 is the default for http, not
  // https, so it stays.
  EXPECT_EQ(firmware::RequestHeaders("https://fw.example.com/fw/").at(0), "Host: fw.example.com");
  EXPECT_EQ(firmware::RequestHeaders("https://fw.example.com:443/fw/").at(0), "Host: fw.example.com");
  EXPECT_EQ(firmware::RequestHeaders("https://fw.example.com:80/fw/").at(0), "Host: fw.example.com:80");
}

}  // namespace
