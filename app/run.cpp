/*
 * Turns a run's settings into its log sink, and finds the executable's folder independently of
 * them.
 */
#include "app/run.h"

#include <ostream>
#include <system_error>

#include "app/paths.h"
#include "app/settings.h"
#include "common/log.h"

namespace app {

std::unique_ptr<fwm::FileLogSink> OpenLogFile(const Settings& settings, const std::string& what,
                                              std::ostream& err) {
  const std::optional<Located> file = LocateLogFile(settings);
  if (!file) return nullptr;
  fwm::SystemClock clock;
  std::string header = fwm::LogFileHeader(
      clock.Now(), FWM_VERSION, what, bootmon::BackendName(settings.device.backend), settings.file.string());
  // The callback keeps a reference to err, so that stream must outlive the returned sink.
  return std::make_unique<fwm::FileLogSink>(
      file->path, std::move(header), [&err](const std::string& message) {
        err << "fwmanager: " << message << " (set LogFile=none to go without)\n";
      });
}

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the working folder stands in; if that fails too, the result is an
  // empty path, not an exception.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace app
