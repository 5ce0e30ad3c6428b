/*
 * Tests detached Ed25519 signatures, from loading a key to checking a download. The fixture makes
 * a key pair in a temporary folder for each test. The first tests sign and verify bytes directly
 * and against the openssl command line, then key files of the wrong kind are tried. The rest run
 * FetchFile against a local HTTP server that plays back scripted replies: with a key set, the file
 * is fetched first, then the same name with .sig added, and the buffer keeps the file only if the
 * signature matches.
 */
#include "firmware/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/error.h"
#include "firmware/fetch.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpServer;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

std::string S(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = testsupport::MakeEd25519KeyPair(dir_, "vendor"); }

  // Setting firmwareKey is what makes FetchFile ask for a signature. The empty sleepMs takes the
  // waits out of retries, so the case with dropped connections runs at full speed.
  firmware::DownloadOptions Signed() {
    firmware::DownloadOptions o;
    o.sleepMs = [](int) {};
    o.firmwareKey = firmware::FirmwareKey::Load(keys_.publicPem);
    return o;
  }

  // Must stay above dir_, whose initializer reads tmp_.path; members are initialized in the order
  // they are declared.
  TempDir tmp_;
  const fs::path dir_ = tmp_.path;
  testsupport::KeyPair keys_;
};

TEST_F(SignatureTest, SignedBytesVerifyAndAnyChangeDoesNot) {
  const Bytes data = B("[list]\r\nV1=fw1.html\r\n");
  const Bytes sig = firmware::SignBytes(keys_.privatePem, data);
  // Stops the test here on a wrong size, because the edits below index byte 10 and step back from
  // the end.
  ASSERT_EQ(sig.size(), firmware::SIGNATURE_SIZE);
  const auto key = firmware::FirmwareKey::Load(keys_.publicPem);
  EXPECT_TRUE(key->Verify(data, sig));

  Bytes changed = data;
  // Flips one bit inside the section name: 's' (0x73) becomes 'r' (0x72), so the length stays the
  // same and just the content differs.
  changed[3] ^= 1;
  EXPECT_FALSE(key->Verify(changed, sig));
  Bytes badSig = sig;
  badSig[10] ^= 0x80;
  EXPECT_FALSE(key->Verify(data, badSig));
  EXPECT_FALSE(key->Verify(data, Bytes(sig.begin(), sig.end() - 1)));
  // Starts with the complete valid signature, so a check that read the first SIGNATURE_SIZE bytes
  // and ignored the rest would wrongly pass it.
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(key->Verify(data, longer));
  EXPECT_FALSE(key->Verify(data, {}));

  const auto other = firmware::FirmwareKey::Load(testsupport::MakeEd25519KeyPair(dir_, "other").publicPem);
  EXPECT_FALSE(other->Verify(data, sig));
}

// What a server keeper makes with the openssl command line verifies here, and the other
// way round: the signature is plain Ed25519 over the file's bytes.
TEST_F(SignatureTest, SignaturesMatchTheOpensslCommandLine) {
  const fs::path file = dir_ / "config_oem.ini";
  WriteText(file, "[list]\r\n1.10 OEM=cpu.bin\r\n");
  const std::string cliSig = (dir_ / "cli.sig").string();
  // -rawin hands openssl the file's bytes rather than a digest made beforehand. The single quotes
  // keep a path with blanks in one piece. A failure stops the test, since cli.sig is read next.
  ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey '" + keys_.privatePem.string() + "' -in '" +
                         file.string() + "' -out '" + cliSig + "'")
                            .c_str()),
            0);
  EXPECT_TRUE(firmware::FirmwareKey::Load(keys_.publicPem)->Verify(ReadBytes(file), ReadBytes(cliSig)));

  // The signature lands beside the input with .sig added to the full name, here
  // config_oem.ini.sig.
  firmware::SignFile(keys_.privatePem, file);
  EXPECT_EQ(ReadBytes(file.string() + ".sig"), ReadBytes(cliSig));  // Ed25519 is deterministic
  EXPECT_EQ(std::system(("openssl pkeyutl -verify -pubin -rawin -inkey '" + keys_.publicPem.string() +
                         "' -in '" + file.string() + "' -sigfile '" + file.string() + ".sig' >/dev/null")
                            .c_str()),
            0);
  EXPECT_FALSE(fs::exists(file.string() + ".sig.tmp"));
}

TEST_F(SignatureTest, KeysThatAreNotEd25519AreRefusedNamingTheFile) {
  const testsupport::KeyPair ec = testsupport::MakeEcKeyPair(dir_, "ec");
  WriteText(dir_ / "garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  // Both the path and the fragment in says must appear in the message, while the wording around
  // them is free to change. /dev/zero has no end, so it must be refused by its file type and not
  // by reading it through.
  struct Case {
    fs::path file;
    const char* says;
  } cases[] = {
      {ec.publicPem, "holds no Ed25519 public key"},
      {keys_.privatePem, "holds no Ed25519 public key"},  // a private key is not the public one
      {dir_ / "garbage.pem", "holds no Ed25519 public key"},
      {dir_ / "missing.pem", "No such file"},
      {dir_, "it is a folder"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    try {
      firmware::FirmwareKey::Load(c.file);
      // Records the failure without leaving the loop, so the remaining files are still tried.
      ADD_FAILURE() << "loaded";
    } catch (const fwm::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Signing needs the private half of an Ed25519 pair: the public file and an EC private key both
  // throw, as does a good key with no input file.
  EXPECT_THROW(firmware::SignBytes(keys_.publicPem, B("x")), fwm::Error);
  EXPECT_THROW(firmware::SignBytes(ec.privatePem, B("x")), fwm::Error);
  EXPECT_THROW(firmware::SignFile(keys_.privatePem, dir_ / "missing.bin"), fwm::Error);
}

TEST_F(SignatureTest, FetchWithoutAKeyAsksForTheFileAlone) {
  HttpServer server({HttpReply::Status(200, "map")});
  firmware::DownloadOptions o;
  fwm::ImageBuffer buf;
  // The base address has no closing slash here, yet the request below must read
  // /fw/config_oem.ini; the next test passes "/fw/" and expects no doubled slash.
  const firmware::FetchResult r = firmware::FetchFile(server.Url("/fw"), "config_oem.ini", buf, o);
  EXPECT_TRUE(r);
  EXPECT_EQ(S(buf.Bytes()), "map");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].substr(0, server.Requests()[0].find("\r\n")),
            "GET /fw/config_oem.ini HTTP/1.0");
}

TEST_F(SignatureTest, FetchWithAKeyChecksTheSignatureBesideTheFile) {
  const std::string body = "the image bytes";
  const Bytes good = firmware::SignBytes(keys_.privatePem, B(body));
  Bytes wrong = good;
  // One flipped bit keeps the length right, so this case fails on the signature's content and not
  // on its size.
  wrong[0] ^= 1;
  const std::string other = S(firmware::SignBytes(keys_.privatePem, B("other bytes")));
  // The first reply answers the file and the rest answer the .sig requests; requests counts both.
  // A 404 settles the matter in one try (1 + 1 = 2), while dropped connections are tried three
  // times (1 + 3 = 4). An empty 204 answer counts as a mismatch, not as missing. The 128 letters
  // are as long as a 64-byte signature written in hex.
  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    firmware::FetchResult::Failure failure;
    const char* line;
    size_t requests;
  } cases[] = {
      {"right",
       {HttpReply::Status(200, body), HttpReply::Status(200, S(good))},
       firmware::FetchResult::Failure::None,
       "",
       2},
      {"missing",
       {HttpReply::Status(200, body), HttpReply::Status(404)},
       firmware::FetchResult::Failure::SignatureMissing,
       "Signature check failed for cpu.bin: missing",
       2},
      {"missing after the retries",
       {HttpReply::Status(200, body), HttpReply::CloseBeforeAnswer(), HttpReply::CloseBeforeAnswer(),
        HttpReply::CloseBeforeAnswer()},
       firmware::FetchResult::Failure::SignatureMissing,
       "Signature check failed for cpu.bin: missing",
       4},
      {"wrong",
       {HttpReply::Status(200, body), HttpReply::Status(200, S(wrong))},
       firmware::FetchResult::Failure::SignatureMismatch,
       "Signature check failed for cpu.bin: does not match",
       2},
      {"another file's",
       {HttpReply::Status(200, body), HttpReply::Status(200, other)},
       firmware::FetchResult::Failure::SignatureMismatch,
       "Signature check failed for cpu.bin: does not match",
       2},
      {"empty",
       {HttpReply::Status(200, body), HttpReply::Status(204)},
       firmware::FetchResult::Failure::SignatureMismatch,
       "Signature check failed for cpu.bin: does not match",
       2},
      {"hex text instead of raw bytes",
       {HttpReply::Status(200, body), HttpReply::Status(200, std::string(128, 'a'))},
       firmware::FetchResult::Failure::SignatureMismatch,
       "Signature check failed for cpu.bin: does not match",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.script);
    fwm::ImageBuffer buf;
    const firmware::FetchResult r = firmware::FetchFile(server.Url("/fw/"), "cpu.bin", buf, Signed());
    EXPECT_EQ(r.failure, c.failure);
    // The signature messages name the file, so the subject passed to Line does not show up in
    // them; a success gives an empty line.
    EXPECT_EQ(r.Line("The firmware"), c.line);
    // Only a file that passed reaches the caller.
    EXPECT_EQ(S(buf.Bytes()), c.failure == firmware::FetchResult::Failure::None ? body : "");
    const std::vector<std::string> requests = server.Requests();
    // Guards the requests[1] below, which must be the signature request.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /fw/cpu.bin.sig HTTP/1.0");
  }
}

TEST_F(SignatureTest, AFileThatCannotBeDownloadedAsksForNoSignature) {
  // The second reply stands ready so that a signature request after the 404 would be answered and
  // raise the connection count above 1.
  HttpServer server({HttpReply::Status(404), HttpReply::Status(200, "sig")});
  fwm::ImageBuffer buf;
  const firmware::FetchResult r = firmware::FetchFile(server.Url("/fw/"), "xc3.html", buf, Signed());
  EXPECT_EQ(r.failure, firmware::FetchResult::Failure::Download);
  EXPECT_EQ(r.Line("The CPLD firmware"),
            "The CPLD firmware cannot be downloaded from " + server.Url("/fw/xc3.html") + ": HTTP 404");
  EXPECT_EQ(server.Connections(), 1);

  // An empty base address fails before any connection, and the message names the unset setting
  // because there is no address to show.
  const firmware::FetchResult none = firmware::FetchFile("", "xc3.html", buf, Signed());
  EXPECT_EQ(none.Line("The CPLD firmware"), "The CPLD firmware cannot be downloaded: no ServerURL is set");
}

}  // namespace
