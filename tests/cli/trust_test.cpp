// What the command line trusts: signed files (FirmwareKey, `sign`), the causes of failed
// downloads, and the settings that name keys and authorities.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "firmware/cipher.h"
#include "firmware/image_check.h"
#include "firmware/signature.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpServer;

const std::string MAP = "[list]\r\nV1=cpu.bin\r\nV2=other.bin\r\n";

std::string Text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Compares only the tail of each line, so whatever a log line carries before its message, such as
// a time stamp, does not matter. The length test must come first: with a line shorter than `end`
// the unsigned subtraction would wrap round and compare() would throw.
bool HasLineEnding(const std::string& text, const std::string& end) {
  for (const std::string& l : Lines(text))
    if (l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0) return true;
  return false;
}

class TrustCliTest : public CliFixture {
 protected:
  // `dir` belongs to the base class, so the folder exists before the key pair is written into it.
  // The name "vendor" gives the files vendor.key and vendor.pub that the settings lines in these
  // tests refer to.
  TrustCliTest() { keys = testsupport::MakeEd25519KeyPair(dir.path, "vendor"); }

  // Returns the raw signature bytes as a string, ready to be served as the body of a .sig file. It
  // covers exactly the bytes passed in, so signing a slightly different body gives a well-formed
  // signature that does not match.
  std::string Sig(const std::string& body) {
    return Text(firmware::SignBytes(keys.privatePem, std::vector<uint8_t>(body.begin(), body.end())));
  }

  testsupport::KeyPair keys;
};

TEST_F(TrustCliTest, SignWritesASignatureBesideEachFile) {
  WriteText(dir.path / "www" / "config_oem.ini", MAP);
  WriteText(dir.path / "www" / "cpu.bin", "image bytes");
  const CliResult r =
      Run({"sign", "--key", keys.privatePem.string(), (dir.path / "www" / "config_oem.ini").string(),
           (dir.path / "www" / "cpu.bin").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const auto key = firmware::FirmwareKey::Load(keys.publicPem);
  for (const char* name : {"config_oem.ini", "cpu.bin"}) {
    SCOPED_TRACE(name);
    const auto sig = ReadBytes(dir.path / "www" / (std::string(name) + ".sig"));
    // An Ed25519 signature is 64 bytes, so a text encoding such as hex or Base64 would fail here.
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(key->Verify(ReadBytes(dir.path / "www" / name), sig));
  }
}

// Exit code 2 stands for a command line that cannot be carried out as given: the key missing,
// unreadable or of the wrong kind, or no file named. Code 1 is left for a good key with a file
// that cannot be read.
TEST_F(TrustCliTest, SignWithoutAUsableKeyIsUsageAndAMissingFileAFailure) {
  WriteText(dir.path / "f.bin", "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"sign", (dir.path / "f.bin").string()}, 2, "--key"},
      {{"sign", "--key", keys.privatePem.string()}, 2, "missing FILE"},
      {{"sign", "--key", keys.publicPem.string(), (dir.path / "f.bin").string()},
       2,
       "no Ed25519 private key"},
      {{"sign", "--key", (dir.path / "none.key").string(), (dir.path / "f.bin").string()}, 2, "none.key"},
      {{"sign", "--key", keys.privatePem.string(), (dir.path / "none.bin").string()}, 1, "none.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "f.bin.sig"));
}

// A key file can be wrong in three ways here: absent, of another algorithm (EC), or the private
// half where the public one belongs. Each ends with exit code 2, like a missing authority file.
TEST_F(TrustCliTest, BadFirmwareKeyOrCaFileIsABadSettingNamingTheFile) {
  const testsupport::KeyPair ec = testsupport::MakeEcKeyPair(dir.path, "ec");
  struct Case {
    std::string line;
    std::string says;
  } cases[] = {
      {"FirmwareKey=missing.pub", (dir.path / "missing.pub").string()},
      {"FirmwareKey=ec.pub", (dir.path / "ec.pub").string() + " holds no Ed25519 public key"},
      {"FirmwareKey=vendor.key", "holds no Ed25519 public key"},
      {"CaFile=none.crt", (dir.path / "none.crt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteSettings(c.line + "\r\n");
    const CliResult r = Run({"versions"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(settingsFile.string()), std::string::npos) << r.err;
  }
  // A relative key counts from the settings file's folder, whatever the working folder.
  HttpServer server =
      HttpServer::ServingFiles({{"/fw/config_oem.ini", MAP}, {"/fw/config_oem.ini.sig", Sig(MAP)}});
  WriteSettings("FirmwareKey=vendor.pub\r\nServerURL=" + server.Url("/fw/") + "\r\n");
  const CliResult r = Run({"versions"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "V1\nV2\n");
}

// With a key configured the signature is fetched right after the map and must match before any
// version is printed. Without one the map is taken as it is, and the request list proves that no
// .sig was asked for.
TEST_F(TrustCliTest, VersionsChecksTheMapsSignatureOnlyWithAKey) {
  struct Case {
    const char* name;
    bool key;
    HttpServer::Files files;
    int code;
    std::string err;
    std::vector<std::string> paths;
  } cases[] = {
      {"no key: no signature asked for", false, {{"/fw/config_oem.ini", MAP}}, 0, "", {"/fw/config_oem.ini"}},
      {"right",
       true,
       {{"/fw/config_oem.ini", MAP}, {"/fw/config_oem.ini.sig", Sig(MAP)}},
       0,
       "",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig"}},
      {"missing",
       true,
       {{"/fw/config_oem.ini", MAP}},
       1,
       "fwmanager: Signature check failed for config_oem.ini: missing\n",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig"}},
      {"wrong",
       true,
       {{"/fw/config_oem.ini", MAP}, {"/fw/config_oem.ini.sig", Sig(MAP + " ")}},
       1,
       "fwmanager: Signature check failed for config_oem.ini: does not match\n",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig"}},
  };
  // The wrong case signs the map with one space added: a valid signature by the right key over
  // other bytes, so only the comparison with the content can refuse it.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server = HttpServer::ServingFiles(c.files);
    WriteSettings(std::string(c.key ? "FirmwareKey=vendor.pub\r\n" : "") + "ServerURL=" + server.Url("/fw/") +
                  "\r\n");
    const CliResult r = Run({"versions"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.code == 0 ? "V1\nV2\n" : "");
    EXPECT_EQ(server.Paths(), c.paths);
  }
}

TEST_F(TrustCliTest, VersionsSaysWhyTheMapCannotBeDownloaded) {
  ctx.download.limits.lowSpeedSeconds = 1;  // a silent server ends after 1 s, not 30
  const uint16_t refused = HttpServer::FreePort();
  HttpServer missing({HttpReply::Status(404)});
  // Three replies of the same kind let a download that is tried again meet the same failure, so
  // the reported cause does not depend on the attempt.
  HttpServer silent({HttpReply::StallAfter(), HttpReply::StallAfter(), HttpReply::StallAfter()});
  HttpServer cut(std::vector(3, HttpReply::CutShort("[li", 100)));
  struct Case {
    std::string base;
    std::string cause;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused) + "/fw/", "connection refused"},
      {missing.Url("/fw/"), "HTTP 404"},
      {silent.Url("/fw/"), "timed out (under 100 bytes/s for 1 s)"},
      {cut.Url("/fw/"), "body cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    WriteSettings("ServerURL=" + c.base + "\r\n");
    const CliResult r = Run({"versions"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "fwmanager: The firmware map cannot be downloaded from " + c.base +
                         "config_oem.ini: " + c.cause + "\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Flash jobs end to end on the simulated module

std::string Enciphered(std::vector<uint8_t> plain, const std::string& phrase) {
  // RC4 combines the data with a key stream by XOR, so the same operation enciphers and deciphers.
  // The cipher is made anew on each call because its state moves on with the bytes processed;
  // output of a reused one could not be undone by a fresh cipher with the same phrase.
  firmware::Rc4Cipher cipher;
  cipher.InitStr(phrase);
  cipher.Process(plain.data(), plain.size());
  return Text(plain);
}

// 600 bytes behind a vector table that passes the image check.
std::vector<uint8_t> Program() {
  std::vector<uint8_t> b(600);
  // A fixed pattern, so a second call gives the same bytes to compare with the flash. The cast
  // keeps the low eight bits: i = 20 gives 265, stored as 9. The table is copied over the first
  // eight bytes afterwards, so this order matters.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13 + 5);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x41, 0x00, 0x08, 0x00};
  std::copy(std::begin(table), std::end(table), b.begin());
  return b;
}

class TrustFlashTest : public TrustCliTest {
 protected:
  std::filesystem::path Dump() const { return dir.path / "dump"; }
  // `extra` holds whole settings lines with their own line ends; with none given, no key or
  // authority is configured.
  void Settings(const std::string& url, const std::string& extra = "") {
    // The 1 ms pace of the tests does not wait for the simulated flash's busy time.
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() +
                  "\r\nPassPhrase=" + PHRASE + "\r\nServerURL=" + url + "\r\n" + extra);
  }
  // A missing or empty flash.bin counts as untouched. On an error file_size() returns the largest
  // value of its type, which is above zero, so the test of `ec` is what keeps a missing file from
  // counting as flashed.
  bool FlashTouched() const {
    std::error_code ec;
    return std::filesystem::file_size(Dump() / "flash.bin", ec) > 0 && !ec;
  }
  static constexpr const char* PHRASE = "server phrase";
};

// Deciphering with the wrong phrase raises no error of its own; it only yields noise. The image
// check has to catch that before programming starts, so the flash stays untouched and the start
// line never appears in the output.
TEST_F(TrustFlashTest, AWrongPassPhraseFlashesNothing) {
  const std::string map = "[list]\r\nV1=cpu.bin\r\n";
  HttpServer server = HttpServer::ServingFiles({{"/fw/config_oem.ini", map},
                                                {"/fw/cpu.bin", Enciphered(Program(), "another phrase")},
                                                {"/fw/xc3.html", Enciphered(Program(), "another phrase")}});
  Settings(server.Url("/fw/"));
  for (const char* sub : {"flash-cpu", "flash-cpld"}) {
    SCOPED_TRACE(sub);
    const CliResult r = Run({sub});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("fwmanager: ") + firmware::NOT_A_PROGRAM_LINE + "\n");
    EXPECT_TRUE(HasLineEnding(r.out, firmware::NOT_A_PROGRAM_LINE)) << r.out;
    EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Start flash programming"), std::string::npos) << r.out;
    EXPECT_FALSE(FlashTouched());
  }
}

TEST_F(TrustFlashTest, AnEmptyAnswerIsRefusedAndTheRightOneFlashes) {
  const std::string map = "[list]\r\nV1=empty.bin\r\nV2=cpu.bin\r\n";
  HttpServer server = HttpServer::ServingFiles(
      {{"/fw/config_oem.ini", map}, {"/fw/empty.bin", ""}, {"/fw/cpu.bin", Enciphered(Program(), PHRASE)}});
  Settings(server.Url("/fw/"));
  const CliResult empty = Run({"flash-cpu", "--version", "V1"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, std::string("fwmanager: ") + firmware::NOT_A_PROGRAM_LINE + "\n");
  EXPECT_FALSE(FlashTouched());

  const CliResult good = Run({"flash-cpu", "--version", "V2"});
  EXPECT_EQ(good.code, 0) << good.err << good.out;
  const auto flash = ReadBytes(Dump() / "flash.bin");
  // Guards the iterator arithmetic below, which would run past the end of a shorter dump. Only the
  // first 600 bytes are compared, as the dump may be larger than the program.
  ASSERT_GE(flash.size(), 600u);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 600), Program());
}

TEST_F(TrustFlashTest, SignedServerEndToEnd) {
  const std::string map = "[list]\r\nV1=cpu.bin\r\n";
  const std::string image = Enciphered(Program(), PHRASE);
  HttpServer::Files files = {
      {"/fw/config_oem.ini", map}, {"/fw/config_oem.ini.sig", Sig(map)}, {"/fw/cpu.bin", image}};
  {
    // The first server lives in its own block. The second starts with an empty request list, so
    // the final comparison sees the successful run alone.
    HttpServer server = HttpServer::ServingFiles(files);
    Settings(server.Url("/fw/"), "FirmwareKey=vendor.pub\r\n");
    const CliResult r = Run({"flash-cpu"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "fwmanager: Signature check failed for cpu.bin: missing\n");
    EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
    EXPECT_FALSE(FlashTouched());
  }
  // The signature covers the enciphered bytes as served, not the plain program.
  files["/fw/cpu.bin.sig"] = Sig(image);
  HttpServer server = HttpServer::ServingFiles(files);
  Settings(server.Url("/fw/"), "FirmwareKey=vendor.pub\r\n");
  const CliResult r = Run({"flash-cpu"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(FlashTouched());
  // The map once (the version list and the job share it), then the image, each with its signature.
  EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/fw/config_oem.ini", "/fw/config_oem.ini.sig",
                                                      "/fw/cpu.bin", "/fw/cpu.bin.sig"}));
}

TEST_F(TrustFlashTest, HttpsServerWithItsAuthority) {
  const testsupport::TlsFiles tls = testsupport::MakeSelfSignedCert(dir.path, "server", "127.0.0.1");
  const std::string map = "[list]\r\nV1=cpu.bin\r\n";
  const std::vector<HttpReply> script = {HttpReply::Status(200, map),
                                         HttpReply::Status(200, Enciphered(Program(), PHRASE))};
  {
    HttpServer server(script, tls);
    Settings(server.Url("/fw/"), "CaFile=server.crt\r\n");
    const CliResult r = Run({"flash-cpu"});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(FlashTouched());
  }
  // Without the authority the certificate is not trusted, and the command line says so.
  HttpServer server(script, tls);
  Settings(server.Url("/fw/"));
  const CliResult r = Run({"versions"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fwmanager: The firmware map cannot be downloaded from " +
                       server.Url("/fw/config_oem.ini") +
                       ": certificate not accepted (self-signed certificate)\n");
  // The client may give up before the server has counted the connection, so the test waits for the
  // first one before it reads the total.
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.Connections(), 1);  // a certificate failure is not retried
}

}  // namespace
