// The CPU and CPLD flash jobs end to end: a scripted HTTP server on 127.0.0.1, the
// simulated module on a pseudo-terminal, the real serial port and pump.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"
#include "common/log.h"
#include "common/numtext.h"
#include "firmware/cipher.h"
#include "firmware/flash_jobs.h"
#include "firmware/image_check.h"
#include "firmware/patch.h"
#include "firmware/signature.h"
#include "params/params.h"
#include "sim/sim_module.h"
#include "support/fake_programmer.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace firmware {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::HttpReply;
using testsupport::HttpServer;

constexpr const char* PASS_PHRASE = "0123456789abcdefghijklmnopqrstuvwxy";  // 35 characters
constexpr const char* STAMP = "05/03/2024 14:07 ";
constexpr const char* PAGE = "<first page shown>";  // marks showFirstPage among the log lines

// 700 bytes: three pages and a part, with content that shows any shift or swap, behind a
// vector table that passes the image check (stack 0x20008000, reset handler 0x00080101).
Bytes PlainImage() {
  Bytes b(700);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x01, 0x08, 0x00};
  std::copy(std::begin(table), std::end(table), b.begin());
  return b;
}

std::string Encrypted(const Bytes& plain) {
  Bytes enc = plain;
  Rc4Cipher cipher;
  cipher.InitStr(PASS_PHRASE);
  cipher.Process(enc.data(), enc.size());
  return std::string(enc.begin(), enc.end());
}

const char* MAP =
    "[list]\n"
    "A=cpu_a.bin\n"
    "B=cpu_b.bin\n"
    "\n"
    "[A]\n"
    "Manufacturer=0x100\n"
    "DeviceName=0x140\n"
    "VID=0x10\n"
    "PID=0x12\n"
    "FeedBack=0x14\n"
    "FeedBack1=0x16\n";

const params::DeviceParams FIELDS = {"Widget", "Acme", "0x1234", "0x5678", "500", "1"};

// What the module must hold after the CPU job with MAP, version A and FIELDS.
Bytes PatchedImage() {
  Bytes b = PlainImage();
  const Bytes manufacturer = {0x0A, 0x03, 'A', 0, 'c', 0, 'm', 0, 'e', 0, 0, 0};
  const Bytes product = {0x0E, 0x03, 'W', 0, 'i', 0, 'd', 0, 'g', 0, 'e', 0, 't', 0};
  std::copy(manufacturer.begin(), manufacturer.end(), b.begin() + 0x100);
  std::copy(product.begin(), product.end(), b.begin() + 0x140);
  const Bytes values = {0x34, 0x12, 0x78, 0x56, 0xFA, 0x00, 0x04, 0x00};
  std::copy(values.begin(), values.end(), b.begin() + 0x10);
  return b;
}

// A board whose port name opens nothing.
class BoardOnMissingPort final : public bootmon::BoardFinder {
 public:
  std::optional<std::string> DetectDevice() override { return "/nonexistent/ttyFWM0"; }
};

// The pump runs at a 1 ms pace here, so the simulated flash is never busy.
sim::SimSettings FastFlash() {
  sim::SimSettings settings;
  settings.busyMs = 0;
  return settings;
}

class FlashJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fwm_jobs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    pump_.SetInterval(1);
    io_.paramsFile = dir_ / "params.ini";
    io_.readFields = [this] { return fields_; };
    io_.showFirstPage = [this] { sink_.lines.push_back(PAGE); };
    io_.selectVersion = [this] {
      if (selected_.empty() && !versions_.empty()) selected_ = versions_.front();
      return selected_;
    };
    io_.imageName = &imageName_;
  }
  void TearDown() override {
    if (port_.IsOpen()) port_.Close();
    std::filesystem::remove_all(dir_);
  }

  FlashEnv Env(const HttpServer& server, std::optional<std::string> pass = PASS_PHRASE) {
    DownloadOptions download;
    download.sleepMs = [](int) {};
    return FlashEnv{log_, sim_, pump_, server.Url("/fw/"), std::move(pass), download};
  }

  // Runs the pump to its end and waits until the monitor has taken every command of image.
  void PumpToEnd(const Bytes& image, int32_t securityBit) {
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&pump_, &bootmon::Pump::finished, &loop, [&](bool result) {
      ok = result;
      loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(ok) << "the pump did not finish well";
    size_t commands = 0;
    for (const std::string& s : bootmon::BuildFlashCommands(image, securityBit))
      commands += std::count(s.begin(), s.end(), '#');
    ASSERT_TRUE(sim_.Monitor().WaitForCommands(commands, std::chrono::seconds(5)));
    EXPECT_EQ(sim_.Monitor().Errors(), std::vector<std::string>{});
  }

  Bytes FlashPrefix(size_t n) {
    const Bytes flash = sim_.Monitor().Flash();
    return Bytes(flash.begin(), flash.begin() + std::ptrdiff_t(std::min(n, flash.size())));
  }

  // The stamped lines with the stamp taken off, and the page marker; monitor answers dropped.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& l : sink_.lines) {
      if (l.rfind(STAMP, 0) == 0)
        out.push_back(l.substr(std::string(STAMP).size()));
      else if (l == PAGE)
        out.push_back(l);
    }
    return out;
  }

  std::filesystem::path dir_;
  fwm::VectorLogSink sink_;
  fwm::FixedClock clock_{fwm::MakeTime(2024, 3, 5, 14, 7)};
  fwm::Log log_{sink_, clock_};
  sim::SimModule sim_{FastFlash()};
  bootmon::QtBootPort port_;
  bootmon::Pump pump_{port_, log_};
  params::DeviceParams fields_ = FIELDS;
  std::vector<std::string> versions_ = {"A", "B"};
  std::string selected_;
  std::string imageName_ = DEFAULT_FIRMWARE_NAME;
  CpuJobIO io_;
};

// The version a job flashes: the chosen entry, else the first; nothing from an empty list.
TEST(VersionToFlash, ChosenElseFirstElseNone) {
  using firmware::VersionToFlash;
  struct Case {
    const char* name;
    std::optional<size_t> chosen;
    size_t size;
    std::optional<size_t> expected;
  } cases[] = {
      {"nothing chosen takes the first", std::nullopt, 3, 0},
      {"a choice is kept", 2, 3, 2},
      {"the first chosen", 0, 1, 0},
      {"empty list, nothing chosen", std::nullopt, 0, std::nullopt},
      {"a choice past the end falls back to the first", 5, 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionToFlash(c.chosen, c.size), c.expected) << c.name;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

TEST_F(FlashJobs, CpuJobFlashesTheDecryptedPatchedImage) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  PumpToEnd(PatchedImage(), 1);

  EXPECT_EQ(FlashPrefix(700), PatchedImage());
  EXPECT_TRUE(sim_.Monitor().GpnvmBit(1));
  EXPECT_TRUE(sim_.Monitor().GpnvmBit(0));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{PAGE, "Looking for device...", "Please Wait...",
                                      "Firmware map available", "Manufacturer:Acme", "Device Name:Widget",
                                      "VID:0x1234", "PID:0x5678", "Power:FA (500) mA", "FeedBack:04 (1) ms",
                                      "Firmware received", "Start flash programming", "Done"}));
  EXPECT_EQ(sink_.lines.back(), " ");
  EXPECT_EQ(sink_.lines[sink_.lines.size() - 2], std::string(46, '-'));
  for (const std::string& l : sink_.lines) EXPECT_EQ(l.find(PASS_PHRASE), std::string::npos) << l;

  // Nothing was selected: the first version was, and stays so.
  EXPECT_EQ(selected_, "A");
  EXPECT_EQ(imageName_, "cpu_a.bin");
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /fw/config_oem.ini HTTP/1.0");
  EXPECT_EQ(RequestLine(requests[1]), "GET /fw/cpu_a.bin HTTP/1.0");

  const params::DeviceParams saved = params::LoadParameters(io_.paramsFile);
  EXPECT_EQ(saved.DeviceName, "Widget");
  EXPECT_EQ(saved.IntervalMs, "1");
  EXPECT_FALSE(port_.IsOpen());
}

TEST_F(FlashJobs, SelectedVersionWithoutSectionFlashesUnpatched) {
  selected_ = "B";
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  PumpToEnd(PlainImage(), 1);
  EXPECT_EQ(FlashPrefix(700), PlainImage());
  EXPECT_EQ(RequestLine(server.Requests().at(1)), "GET /fw/cpu_b.bin HTTP/1.0");
  EXPECT_EQ(selected_, "B");
}

TEST_F(FlashJobs, MapUnreachableFlashesTheImageUnpatched) {
  HttpServer server({HttpReply::Status(404), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  PumpToEnd(PlainImage(), 1);

  EXPECT_EQ(FlashPrefix(700), PlainImage());
  EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, "Looking for device...", "Please Wait...",
                                               "The firmware map cannot be downloaded from " +
                                                   server.Url("/fw/config_oem.ini") + ": HTTP 404",
                                               "Firmware received", "Start flash programming", "Done"}));
  EXPECT_EQ(RequestLine(server.Requests().at(1)), "GET /fw/index.html HTTP/1.0");
}

TEST_F(FlashJobs, MapUnreachableLaterKeepsTheEarlierImageName) {
  HttpServer server(
      {HttpReply::Status(200, MAP), HttpReply::Status(404), HttpReply::Status(404), HttpReply::Status(404)});
  FlashEnv env = Env(server);
  EXPECT_FALSE(RunCpuFlashJob(env, io_));
  EXPECT_FALSE(RunCpuFlashJob(env, io_));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(RequestLine(requests[1]), "GET /fw/cpu_a.bin HTTP/1.0");
  EXPECT_EQ(RequestLine(requests[3]), "GET /fw/cpu_a.bin HTTP/1.0");
}

TEST_F(FlashJobs, CpuImageMissingEndsWithItsLineAndQueuesNothing) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(404)});
  FlashEnv env = Env(server);
  // The fixed line stays as it was; the cause follows on a line of its own.
  const std::string cause =
      "The firmware cannot be downloaded from " + server.Url("/fw/cpu_a.bin") + ": HTTP 404";
  EXPECT_EQ(RunCpuFlashJob(env, io_).reason, cause);
  EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, "Looking for device...", "Please Wait...",
                                               "Firmware map available", "The firmware cannot be downloaded!",
                                               cause}));
  EXPECT_FALSE(pump_.IsPumping());
  EXPECT_TRUE(pump_.Queue().empty());
  // The port opens only for an image that is ready: another program may take the board now.
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(sim_.Monitor().CommandCount(), 0u);
}

TEST_F(FlashJobs, BadOffsetInTheMapEndsTheJobBeforeFlashing) {
  const std::string map = "[list]\nA=cpu_a.bin\n[A]\nManufacturer=0x100\nDeviceName=0x1G0\n";
  HttpServer server({HttpReply::Status(200, map), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  try {
    RunCpuFlashJob(env, io_);
    FAIL() << "the job went through";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), fwm::BAD_HEX_MESSAGE);
  }
  EXPECT_EQ(Lines().back(), "Manufacturer:Acme");
  EXPECT_TRUE(pump_.Queue().empty());
  EXPECT_FALSE(port_.IsOpen());
}

TEST_F(FlashJobs, NoBoardEndsAfterSavingTheFields) {
  sim_.SetBootMode(false);
  HttpServer server({});
  FlashEnv env = Env(server);
  const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(outcome.reason, "Please Erase the Device.");
  EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, "Looking for device...", "Please Erase the Device."}));
  EXPECT_EQ(params::LoadParameters(io_.paramsFile).Manufacturer, "Acme");
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(server.Connections(), 0);
}

// The port opens once the image is ready, so its error comes after the download.
TEST_F(FlashJobs, PortThatCannotOpenPropagatesItsError) {
  BoardOnMissingPort board;
  HttpServer server({HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  FlashEnv missing{log_, board, pump_, env.baseUrl, env.passPhrase, env.download};
  try {
    RunCpldFlashJob(missing, io_.showFirstPage);
    FAIL() << "the job went through";
  } catch (const fwm::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not open device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Looking for device...", "Please Wait...", PAGE,
                                               "xc3 CPLD Firmware received"}));
  EXPECT_TRUE(pump_.Queue().empty());
  EXPECT_FALSE(pump_.IsPumping());
}

TEST_F(FlashJobs, NoPassPhraseEndsBeforeDetection) {
  HttpServer server({});
  for (const std::optional<std::string>& pass :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    sink_.lines.clear();
    FlashEnv env = Env(server, pass);
    EXPECT_EQ(RunCpuFlashJob(env, io_).reason, NO_PASS_PHRASE_LINE);
    EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, NO_PASS_PHRASE_LINE}));
    sink_.lines.clear();
    EXPECT_EQ(RunCpldFlashJob(env, io_.showFirstPage).reason, NO_PASS_PHRASE_LINE);
    EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, NO_PASS_PHRASE_LINE}));
  }
  EXPECT_EQ(params::LoadParameters(io_.paramsFile).DeviceName, "Widget");
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(sim_.Monitor().CommandCount(), 0u);
}

TEST_F(FlashJobs, NoServerFailsTheDownloadWithoutAsking) {
  HttpServer server({});
  FlashEnv env = Env(server);
  env.baseUrl.clear();
  EXPECT_FALSE(RunCpuFlashJob(env, io_));
  EXPECT_EQ(Lines().back(), "The firmware cannot be downloaded!");
  EXPECT_FALSE(RunCpldFlashJob(env, io_.showFirstPage));
  EXPECT_EQ(Lines().back(), "The CPLD firmware cannot be downloaded!");
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(FlashJobs, CpldJobFlashesTheDecryptedImageWithoutSecurityBit) {
  HttpServer server({HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  versions_.clear();
  ASSERT_TRUE(RunCpldFlashJob(env, io_.showFirstPage));
  PumpToEnd(PlainImage(), 0);

  EXPECT_EQ(FlashPrefix(700), PlainImage());
  EXPECT_TRUE(sim_.Monitor().GpnvmBit(1));
  EXPECT_FALSE(sim_.Monitor().GpnvmBit(0));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"Looking for device...", "Please Wait...", PAGE,
                                      "xc3 CPLD Firmware received", "Start flash programming", "Done"}));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(server.Requests()[0]), "GET /fw/xc3.html HTTP/1.0");
  // The CPLD job leaves the fields and their file alone.
  EXPECT_FALSE(std::filesystem::exists(io_.paramsFile));
}

TEST_F(FlashJobs, CpldImageMissingEndsWithItsLine) {
  HttpServer server({HttpReply::Status(404)});
  FlashEnv env = Env(server);
  const bootmon::JobOutcome outcome = RunCpldFlashJob(env, io_.showFirstPage);
  EXPECT_FALSE(outcome.started);
  const std::string cause =
      "The CPLD firmware cannot be downloaded from " + server.Url("/fw/xc3.html") + ": HTTP 404";
  EXPECT_EQ(outcome.reason, cause);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Looking for device...", "Please Wait...",
                                               "The CPLD firmware cannot be downloaded!", cause}));
  EXPECT_TRUE(pump_.Queue().empty());
  EXPECT_FALSE(pump_.IsPumping());
}

// ---------------------------------------------------------------------------------------------
// The image check: what a wrong pass phrase or an empty answer deciphers to is never flashed.

TEST_F(FlashJobs, ImagesThatAreNoProgramEndBeforeAnythingIsQueuedWithThePortClosed) {
  Bytes truncated = PlainImage();
  truncated.resize(7);
  struct Case {
    const char* name;
    std::string served;
  } cases[] = {
      {"wrong pass phrase",
       [] {
         Bytes enc = PlainImage();
         Rc4Cipher cipher;
         cipher.InitStr("not the pass phrase");
         cipher.Process(enc.data(), enc.size());
         return std::string(enc.begin(), enc.end());
       }()},
      {"empty answer", ""},
      {"cut to 7 bytes", Encrypted(truncated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.lines.clear();
    {
      HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, c.served)});
      FlashEnv env = Env(server);
      const bootmon::JobOutcome cpu = RunCpuFlashJob(env, io_);
      EXPECT_FALSE(cpu.started);
      EXPECT_EQ(cpu.reason, NOT_A_PROGRAM_LINE);
      // Refused before the patch: no descriptor lines, no "Firmware received".
      EXPECT_EQ(Lines(), (std::vector<std::string>{PAGE, "Looking for device...", "Please Wait...",
                                                   "Firmware map available", NOT_A_PROGRAM_LINE}));
      EXPECT_FALSE(port_.IsOpen());
    }
    sink_.lines.clear();
    {
      HttpServer server({c.served.empty() ? HttpReply::Status(204) : HttpReply::Status(200, c.served)});
      FlashEnv env = Env(server);
      EXPECT_EQ(RunCpldFlashJob(env, io_.showFirstPage).reason, NOT_A_PROGRAM_LINE);
      EXPECT_EQ(Lines(), (std::vector<std::string>{"Looking for device...", "Please Wait...", PAGE,
                                                   NOT_A_PROGRAM_LINE}));
      EXPECT_FALSE(port_.IsOpen());
    }
    EXPECT_TRUE(pump_.Queue().empty());
    EXPECT_FALSE(pump_.IsPumping());
    EXPECT_EQ(sim_.Monitor().CommandCount(), 0u);
    EXPECT_EQ(sim_.Monitor().Flash(), Bytes(sim_.Monitor().Flash().size(), 0xFF)) << "the flash was touched";
  }
}

// ---------------------------------------------------------------------------------------------
// Signed firmware: with a key, every file the job downloads needs its signature.

class SignedJobs : public FlashJobs {
 protected:
  void SetUp() override {
    FlashJobs::SetUp();
    keys_ = testsupport::MakeEd25519KeyPair(dir_, "vendor");
  }
  FlashEnv SignedEnv(const HttpServer& server) {
    FlashEnv env = Env(server);
    env.download.firmwareKey = FirmwareKey::Load(keys_.publicPem);
    return env;
  }
  std::string Sig(const std::string& body) {
    return [&] {
      const Bytes s = SignBytes(keys_.privatePem, Bytes(body.begin(), body.end()));
      return std::string(s.begin(), s.end());
    }();
  }
  testsupport::KeyPair keys_;
};

TEST_F(SignedJobs, EveryFileWithItsSignatureFlashes) {
  const std::string image = Encrypted(PlainImage());
  HttpServer server = HttpServer::ServingFiles({{"/fw/config_oem.ini", MAP},
                                                {"/fw/config_oem.ini.sig", Sig(MAP)},
                                                {"/fw/cpu_a.bin", image},
                                                {"/fw/cpu_a.bin.sig", Sig(image)},
                                                {"/fw/xc3.html", image},
                                                {"/fw/xc3.html.sig", Sig(image)}});
  FlashEnv env = SignedEnv(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  PumpToEnd(PatchedImage(), 1);
  EXPECT_EQ(FlashPrefix(700), PatchedImage());
  ASSERT_TRUE(RunCpldFlashJob(env, io_.showFirstPage));
  PumpToEnd(PlainImage(), 0);
  EXPECT_EQ(server.Paths(),
            (std::vector<std::string>{"/fw/config_oem.ini", "/fw/config_oem.ini.sig", "/fw/cpu_a.bin",
                                      "/fw/cpu_a.bin.sig", "/fw/xc3.html", "/fw/xc3.html.sig"}));
}

TEST_F(SignedJobs, AMissingOrWrongSignatureEndsTheJobBeforeAnythingIsSent) {
  const std::string image = Encrypted(PlainImage());
  struct Case {
    const char* name;
    HttpServer::Files files;
    std::string line;
    std::vector<std::string> paths;
  } cases[] = {
      {"map signature missing",
       {{"/fw/config_oem.ini", MAP}, {"/fw/cpu_a.bin", image}, {"/fw/cpu_a.bin.sig", Sig(image)}},
       "Signature check failed for config_oem.ini: missing",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig"}},
      {"map signature of another map",
       {{"/fw/config_oem.ini", MAP}, {"/fw/config_oem.ini.sig", Sig("[list]\n")}},
       "Signature check failed for config_oem.ini: does not match",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig"}},
      {"image signature missing",
       {{"/fw/config_oem.ini", MAP}, {"/fw/config_oem.ini.sig", Sig(MAP)}, {"/fw/cpu_a.bin", image}},
       "Signature check failed for cpu_a.bin: missing",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig", "/fw/cpu_a.bin", "/fw/cpu_a.bin.sig"}},
      {"image changed after signing",
       {{"/fw/config_oem.ini", MAP},
        {"/fw/config_oem.ini.sig", Sig(MAP)},
        {"/fw/cpu_a.bin", image + "x"},
        {"/fw/cpu_a.bin.sig", Sig(image)}},
       "Signature check failed for cpu_a.bin: does not match",
       {"/fw/config_oem.ini", "/fw/config_oem.ini.sig", "/fw/cpu_a.bin", "/fw/cpu_a.bin.sig"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.lines.clear();
    imageName_ = DEFAULT_FIRMWARE_NAME;
    HttpServer server = HttpServer::ServingFiles(c.files);
    FlashEnv env = SignedEnv(server);
    const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.reason, c.line);
    EXPECT_EQ(Lines().back(), c.line);
    EXPECT_EQ(server.Paths(), c.paths);
    EXPECT_TRUE(pump_.Queue().empty());
    EXPECT_EQ(sim_.Monitor().CommandCount(), 0u);
  }
  HttpServer server = HttpServer::ServingFiles({{"/fw/xc3.html", image}, {"/fw/xc3.html.sig", Sig("other")}});
  FlashEnv env = SignedEnv(server);
  EXPECT_EQ(RunCpldFlashJob(env, io_.showFirstPage).reason,
            "Signature check failed for xc3.html: does not match");
  EXPECT_EQ(sim_.Monitor().CommandCount(), 0u);
}

TEST_F(SignedJobs, WithoutAKeyNoSignatureIsAskedFor) {
  const std::string image = Encrypted(PlainImage());
  HttpServer server = HttpServer::ServingFiles({{"/fw/config_oem.ini", MAP}, {"/fw/cpu_a.bin", image}});
  FlashEnv env = Env(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  PumpToEnd(PatchedImage(), 1);
  EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/fw/config_oem.ini", "/fw/cpu_a.bin"}));
}

// ---------------------------------------------------------------------------------------------
// The jobs on a fake programmer and board finder: what they queue, when the port opens, and
// the cause each early end carries.

class FakeJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fwm_fakejobs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    io_.paramsFile = dir_ / "params.ini";
    io_.readFields = [this] { return fields_; };
    io_.selectVersion = [] { return std::string("A"); };
    io_.imageName = &imageName_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FlashEnv Env(const HttpServer& server, std::optional<std::string> pass = PASS_PHRASE) {
    DownloadOptions download;
    download.sleepMs = [](int) {};
    return FlashEnv{log_, finder_, programmer_, server.Url("/fw/"), std::move(pass), download};
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& l : sink_.lines)
      if (l.rfind(STAMP, 0) == 0) out.push_back(l.substr(std::string(STAMP).size()));
    return out;
  }
  testsupport::FakePort& Port() { return programmer_.FakePortRef(); }

  std::filesystem::path dir_;
  fwm::VectorLogSink sink_;
  fwm::FixedClock clock_{fwm::MakeTime(2024, 3, 5, 14, 7)};
  fwm::Log log_{sink_, clock_};
  testsupport::FakeBoardFinder finder_;
  testsupport::FakeProgrammer programmer_;
  params::DeviceParams fields_ = FIELDS;
  std::string imageName_ = DEFAULT_FIRMWARE_NAME;
  CpuJobIO io_;
};

TEST_F(FakeJobs, ThePortOpensOnlyForTheReadyImageAndTheMapIsAskedForOnce) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  ASSERT_EQ(programmer_.queued.size(), 1u);
  EXPECT_EQ(programmer_.queued[0].image, PatchedImage());
  EXPECT_EQ(programmer_.queued[0].securityBit, 1);
  EXPECT_TRUE(programmer_.queued[0].portOpen);
  EXPECT_EQ(Port().Device(), "/dev/ttyFAKE0");
  EXPECT_EQ(Port().opens, 1);
  EXPECT_EQ(programmer_.positions, std::vector<int>{0});
  EXPECT_EQ(server.Requests().size(), 2u);

  // The programmer reports the rest; a failure there carries its own cause.
  programmer_.End(bootmon::FailCause::Verify, "Verify failed: no answer from the board");
  EXPECT_EQ(bootmon::CauseText(programmer_.LastCause()), "verify");
  EXPECT_FALSE(Port().IsOpen());
}

TEST_F(FakeJobs, AMapAlreadyDownloadedIsNotAskedForAgain) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  const FetchedMap map = FetchMap(env.baseUrl, env.download);
  io_.map = &map;
  ASSERT_TRUE(RunCpuFlashJob(env, io_));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /fw/config_oem.ini HTTP/1.0");
  EXPECT_EQ(RequestLine(requests[1]), "GET /fw/cpu_a.bin HTTP/1.0");
  ASSERT_EQ(programmer_.queued.size(), 1u);
  EXPECT_EQ(programmer_.queued[0].image, PatchedImage());
  EXPECT_EQ(Lines().at(2), "Firmware map available");

  // A map that could not be downloaded says so as the job's own read would, without asking.
  sink_.lines.clear();
  HttpServer missing({HttpReply::Status(404), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env2 = Env(missing);
  const FetchedMap none = FetchMap(env2.baseUrl, env2.download);
  io_.map = &none;
  ASSERT_TRUE(RunCpuFlashJob(env2, io_));
  EXPECT_EQ(Lines().at(2),
            "The firmware map cannot be downloaded from " + missing.Url("/fw/config_oem.ini") + ": HTTP 404");
  EXPECT_EQ(missing.Requests().size(), 2u);
}

struct EarlyEndCase {
  const char* name;
  std::vector<HttpReply> replies;
  bootmon::FailCause cause;
  const char* causeText;
  bool board = true;
  bool pass = true;
  std::string vid = "0x1234";
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) {
  *os << c.name;
}

class FakeJobEarlyEnds : public FakeJobs, public ::testing::WithParamInterface<EarlyEndCase> {};

// Every early end names its cause, logs its reason last, queues nothing and never opens the
// port: another program may take the board at once.
TEST_P(FakeJobEarlyEnds, CarryTheirCauseAndLeaveThePortClosed) {
  const EarlyEndCase& c = GetParam();
  if (!c.board) finder_.board.reset();
  fields_.VID = c.vid;
  HttpServer server(c.replies);
  FlashEnv env = Env(server, c.pass ? std::optional<std::string>(PASS_PHRASE) : std::nullopt);
  const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(outcome.cause, c.cause);
  EXPECT_EQ(bootmon::CauseText(outcome.cause), c.causeText);
  EXPECT_EQ(Lines().back(), outcome.reason);
  EXPECT_TRUE(programmer_.queued.empty());
  EXPECT_EQ(Port().opens, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FakeJobEarlyEnds,
    ::testing::Values(EarlyEndCase{"NoBoard", {}, bootmon::FailCause::NoBoard, "no-board", false},
                      EarlyEndCase{"NoPassPhrase", {}, bootmon::FailCause::Other, "other", true, false},
                      EarlyEndCase{"ImageMissing",
                                   {HttpReply::Status(200, MAP), HttpReply::Status(404)},
                                   bootmon::FailCause::Download,
                                   "download"},
                      EarlyEndCase{"NotAProgram",
                                   {HttpReply::Status(200, MAP), HttpReply::Status(200, "")},
                                   bootmon::FailCause::ImageCheck,
                                   "image-check"},
                      EarlyEndCase{
                          "VidBeyond16Bits", {}, bootmon::FailCause::Other, "other", true, true, "0x12345"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeJobs, CpldEarlyEndsCarryTheirCause) {
  HttpServer server({HttpReply::Status(404), HttpReply::Status(200, "")});
  FlashEnv env = Env(server);
  EXPECT_EQ(RunCpldFlashJob(env, {}).cause, bootmon::FailCause::Download);
  EXPECT_EQ(RunCpldFlashJob(env, {}).cause, bootmon::FailCause::ImageCheck);
  finder_.board.reset();
  EXPECT_EQ(RunCpldFlashJob(env, {}).cause, bootmon::FailCause::NoBoard);
  EXPECT_TRUE(programmer_.queued.empty());
  EXPECT_EQ(Port().opens, 0);
}

TEST_F(FakeJobs, ASignatureFailureCarriesItsCause) {
  const testsupport::KeyPair keys = testsupport::MakeEd25519KeyPair(dir_, "vendor");
  HttpServer server = HttpServer::ServingFiles({{"/fw/config_oem.ini", MAP}});
  FlashEnv env = Env(server);
  env.download.firmwareKey = FirmwareKey::Load(keys.publicPem);
  const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
  EXPECT_EQ(outcome.cause, bootmon::FailCause::Signature);
  EXPECT_EQ(outcome.reason, "Signature check failed for config_oem.ini: missing");
  EXPECT_EQ(Port().opens, 0);
}

// A VID or PID the flash would cut to its low 16 bits: one line naming the field and its
// text, before the board is looked for or anything is downloaded.
TEST_F(FakeJobs, IdsBeyond16BitsEndTheJobBeforeTheBoardIsSought) {
  const struct {
    std::string params::DeviceParams::*field;
    const char* text;
    const char* line;
  } cases[] = {
      {&params::DeviceParams::VID, "0x12345", "VID=0x12345 does not fit in 16 bits (0x0000 to 0xFFFF)"},
      {&params::DeviceParams::PID, "0x10000", "PID=0x10000 does not fit in 16 bits (0x0000 to 0xFFFF)"},
      {&params::DeviceParams::VID, "-1", "VID=-1 does not fit in 16 bits (0x0000 to 0xFFFF)"},
      {&params::DeviceParams::PID, "70000", "PID=70000 does not fit in 16 bits (0x0000 to 0xFFFF)"},
  };
  HttpServer server({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sink_.lines.clear();
    fields_ = FIELDS;
    fields_.*c.field = c.text;
    FlashEnv env = Env(server);
    const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
    EXPECT_EQ(outcome.cause, bootmon::FailCause::Other);
    EXPECT_EQ(outcome.reason, c.line);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    // What was typed is saved all the same, as for every other end.
    EXPECT_EQ(params::LoadParameters(io_.paramsFile).*c.field, c.text);
  }
  EXPECT_EQ(finder_.detections, 0);
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_TRUE(programmer_.queued.empty());
}

TEST_F(FakeJobs, AnIdChangedBeyond16BitsDuringTheDownloadsEndsBeforeThePatch) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  int reads = 0;
  io_.readFields = [&] {
    params::DeviceParams p = FIELDS;
    if (++reads > 1) p.PID = "0x15678";
    return p;
  };
  const bootmon::JobOutcome outcome = RunCpuFlashJob(env, io_);
  EXPECT_EQ(outcome.cause, bootmon::FailCause::Other);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"Looking for device...", "Please Wait...", "Firmware map available",
                                      "PID=0x15678 does not fit in 16 bits (0x0000 to 0xFFFF)"}));
  EXPECT_TRUE(programmer_.queued.empty());
  EXPECT_EQ(Port().opens, 0);
}

// The service word in the VID field is no number: the id check leaves it to the patch,
// which refuses it as it refuses any text that is not a number.
TEST_F(FakeJobs, TheServiceWordInTheVidFieldIsRefusedByThePatchAsBefore) {
  HttpServer server({HttpReply::Status(200, MAP), HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  fields_.VID = "Abcde";
  try {
    RunCpuFlashJob(env, io_);
    FAIL() << "the job went through";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), fwm::BAD_HEX_MESSAGE);
  }
  EXPECT_EQ(Lines().back(), "Device Name:Widget");
  EXPECT_EQ(params::LoadParameters(io_.paramsFile).VID, "Abcde");
  EXPECT_TRUE(programmer_.queued.empty());
  EXPECT_EQ(Port().opens, 0);
}

TEST_F(FakeJobs, AnImageTheProgrammerRefusesLetsGoOfThePort) {
  HttpServer server({HttpReply::Status(200, Encrypted(PlainImage()))});
  FlashEnv env = Env(server);
  programmer_.refuse = "too large";
  EXPECT_THROW(RunCpldFlashJob(env, {}), fwm::Error);
  EXPECT_EQ(Port().opens, 1);
  EXPECT_FALSE(Port().IsOpen());
}

}  // namespace
}  // namespace firmware
