#pragma once
// Runs the command line in-process against a temporary data folder and settings file.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/log.h"
#include "firmware/cipher.h"
#include "support/temp_dir.h"

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

class CliFixture : public ::testing::Test {
 protected:
  CliFixture() : clock_(fwm::MakeTime(2024, 7, 3, 8, 5)) {
    settingsFile = dir.path / "fwmanager.ini";
    dataDir = dir.path / "data";
    std::filesystem::create_directories(dataDir);
    ctx.exeDir = dir.path / "exe";  // nothing there: the defaults must never be needed
    ctx.clock = &clock_;
    ctx.pumpIntervalMs = 1;
    ctx.download.sleepMs = [](int) {};
    WriteSettings("");
  }

  void WriteSettings(const std::string& lines) { WriteText(settingsFile, "[Settings]\r\n" + lines); }

  // fwmanager ARGS --settings <ours> --data-dir <ours>
  CliResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--settings", settingsFile.string(), "--data-dir", dataDir.string()});
    return RunBare(args);
  }
  CliResult RunBare(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CliResult r;
    r.code = cli::RunCli(args, out, err, ctx);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::filesystem::path Store() const { return dataDir / "tessel.ini"; }

  TempDir dir;
  std::filesystem::path settingsFile;
  std::filesystem::path dataDir;
  cli::CliContext ctx;

 private:
  fwm::FixedClock clock_;
};

// Splits printed text into its lines (without the "\n").
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// python3's http.server on a folder, on a free port of 127.0.0.1.
class FolderHttpServer {
 public:
  explicit FolderHttpServer(const std::filesystem::path& folder) {
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                            QString::fromStdString(folder.string())});
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    QByteArray seen;
    const QRegularExpression re("port (\\d+)");
    while (proc_.waitForReadyRead(30000)) {  // a guard: python starts slowly on a busy machine
      seen += proc_.readAll();
      const auto m = re.match(QString::fromUtf8(seen));
      if (m.hasMatch()) {
        port_ = m.captured(1).toInt();
        break;
      }
    }
  }
  ~FolderHttpServer() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  bool Ok() const { return port_ != 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  QProcess proc_;
  int port_ = 0;
};

inline std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// Random bytes behind a vector table that passes the image check, as a flash job needs.
inline std::vector<uint8_t> RandomProgram(size_t n, unsigned seed) {
  std::vector<uint8_t> v = RandomBytes(n, seed);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00};
  std::copy(std::begin(table), std::end(table), v.begin());
  return v;
}

inline bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text))
    if (l == line) return true;
  return false;
}

// The simulated module as the device backend.
class SimCliTest : public CliFixture {
 protected:
  // The pump runs at a 1 ms pace here, so the simulated flash is never busy.
  SimCliTest() {
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() + "\r\n");
  }
  std::filesystem::path Dump() const { return dir.path / "dump"; }
  std::vector<std::filesystem::path> DumpedBlocks() const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dump(), ec))
      if (e.path().filename().string().rfind("config-block", 0) == 0) found.push_back(e.path());
    return found;
  }
};

// A local HTTP server holding the firmware, enciphered.
class ServerCliTest : public SimCliTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Site());
    server_ = std::make_unique<FolderHttpServer>(Site());
    if (!server_->Ok()) GTEST_SKIP() << "python3 http.server did not start";
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nSimDumpDir=" + Dump().string() +
                  "\r\nServerURL=" + server_->Url("/fw") + "\r\nPassPhrase=server phrase\r\n");
  }
  std::filesystem::path Site() const { return dir.path / "site"; }
  // Puts an image on the server the way the server holds them: enciphered.
  void Publish(const std::string& name, const std::vector<uint8_t>& plain) {
    const auto tmp = dir.path / "publish.bin";
    WriteBytes(tmp, plain);
    firmware::EncryptFileTo(tmp, "server phrase");
    std::filesystem::create_directories(Site() / "fw");
    std::filesystem::rename(dir.path / "publish.bin.enc", Site() / "fw" / name);
  }
  std::unique_ptr<FolderHttpServer> server_;
};
