#pragma once
// What both faces share about a run: the exit codes, bad usage, the settings file's name, the
// executable's folder and the run's log file.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/paths.h"
#include "common/file_log.h"

namespace app {

// Bad usage: unknown subcommand or option, a missing or malformed argument. Exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the job ran and failed
inline constexpr int EXIT_USAGE = 2;   // bad usage or bad settings

// The folder of the running executable, found without a QCoreApplication (/proc/self/exe).
std::filesystem::path ExecutableDir();

struct Settings;

// The log file of this run (LogFile, or the user's state folder), with its header naming
// `what` (the subcommand, or "window"); nothing for LogFile=none. A file that cannot be
// written says so once on err.
std::unique_ptr<fwm::FileLogSink> OpenLogFile(const Settings& settings, const std::string& what,
                                              std::ostream& err);

}  // namespace app
