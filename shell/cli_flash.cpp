#include "shell/cli_flash.h"

#include <QEventLoop>
#include <QObject>
#include <cctype>
#include <memory>
#include <ostream>

#include "bootmon/device_access.h"
#include "bootmon/local_flash.h"
#include "bootmon/pump.h"
#include "bootmon/qt_boot_port.h"
#include "firmware/flash_jobs.h"
#include "params/params.h"

namespace shell {

namespace {

constexpr int kBarWidth = 40;

// stdout as the log, remembering the last stamped message so a failure can be repeated on
// stderr without its time stamp.
class CliLogSink final : public fwm::LogSink {
 public:
  CliLogSink(std::ostream& out, std::ostream* bar) : stream_(out), bar_(bar) {}
  void AddLine(const std::string& line) override {
    // On a terminal the bar shares the screen line: wipe it, the next step redraws it.
    if (bar_) *bar_ << "\r\033[K" << std::flush;
    stream_.AddLine(line);
    if (auto message = StampedMessage(line)) lastMessage = std::move(*message);
  }
  std::string lastMessage;

 private:
  fwm::StreamLogSink stream_;
  std::ostream* bar_;
};

}  // namespace

std::optional<std::string> StampedMessage(const std::string& line) {
  // "DD/MM/YYYY hh:nn "
  static constexpr const char* kPattern = "dd/dd/dddd dd:dd ";
  constexpr size_t n = 17;
  if (line.size() < n) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kPattern[i] == 'd' ? !digit : line[i] != kPattern[i]) return std::nullopt;
  }
  return line.substr(n);
}

std::string ProgressLine(int position, int maximum) {
  const int filled = maximum > 0 ? int(int64_t(kBarWidth) * position / maximum) : 0;
  std::string bar =
      "\r[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "] ";
  return bar + std::to_string(position) + "/" + std::to_string(maximum);
}

int RunFlashSession(FlashKind kind, const Settings& settings, const CliContext& ctx, std::ostream& out,
                    std::ostream& err, const FlashRequest& request) {
  fwm::SystemClock systemClock;
  CliLogSink sink(out, ctx.progressBar ? &err : nullptr);
  fwm::Log log(sink, ctx.clock ? *ctx.clock : static_cast<const fwm::Clock&>(systemClock));
  std::unique_ptr<bootmon::DeviceAccess> device = bootmon::MakeDeviceAccess(settings.device);
  bootmon::QtBootPort port;
  bootmon::Pump pump(port, log);
  pump.SetInterval(ctx.pumpIntervalMs);

  bool started = false;
  switch (kind) {
    case FlashKind::Cpu: {
      firmware::FlashEnv env{log, *device, pump, settings.serverUrl, settings.passPhrase, ctx.download};
      std::string version = request.version;
      const params::DeviceParams fields = params::LoadParameters(request.paramsFile);
      firmware::CpuJobIO io;
      io.paramsFile = request.paramsFile;
      io.readFields = [&] { return fields; };
      io.selectVersion = [&] {
        if (version.empty() && !request.versions.empty()) version = request.versions.front();
        return version;
      };
      io.firmwarename = nullptr;  // one job per run: "index.html" until the map names another
      started = firmware::RunCpuFlashJob(env, io);
      break;
    }
    case FlashKind::Cpld: {
      firmware::FlashEnv env{log, *device, pump, settings.serverUrl, settings.passPhrase, ctx.download};
      started = firmware::RunCpldFlashJob(env, {});
      break;
    }
    case FlashKind::LocalFile:
      started = bootmon::FlashLocalFile(request.file, *device, pump, log);
      break;
  }
  if (!started) {
    err << "fwmanager: " << sink.lastMessage << '\n';
    return EXIT_FAILED;
  }

  std::optional<bool> ok;
  QEventLoop loop;
  QObject::connect(&pump, &bootmon::Pump::finished, &loop, [&](bool result) {
    ok = result;
    loop.quit();
  });
  if (ctx.progressBar) {
    QObject::connect(&pump, &bootmon::Pump::progressChanged, &loop, [&](int position, int maximum) {
      err << ProgressLine(position, maximum) << std::flush;
    });
  }
  if (!ok) loop.exec();
  if (ctx.progressBar) err << "\r\033[K" << std::flush;  // a clean line for the prompt
  if (!*ok) {
    err << "fwmanager: " << sink.lastMessage << '\n';
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace shell
