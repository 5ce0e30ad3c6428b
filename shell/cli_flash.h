#pragma once
// The flash subcommands: one job, then the pump under a local event loop until it ends.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "shell/cli.h"
#include "shell/settings.h"

namespace shell {

enum class FlashKind { Cpu, Cpld, LocalFile };

struct FlashRequest {
  std::filesystem::path paramsFile;   // Cpu: G_Path + "params.ini"
  std::string version;                // Cpu: the chosen version; empty: the first of `versions`
  std::vector<std::string> versions;  // Cpu: the list as loaded at start-up (may be empty)
  std::filesystem::path file;         // LocalFile: the image
};

// Log lines go to out as the log shows them; a failing job's last message also goes to err.
// 0 after "Done", 1 when the job ended early or the pump failed. Core errors propagate.
int RunFlashSession(FlashKind kind, const Settings& settings, const CliContext& ctx, std::ostream& out,
                    std::ostream& err, const FlashRequest& request);

// The progress bar drawn on a terminal: "\r[#####.....]  12/518".
std::string ProgressLine(int position, int maximum);

// The message of a stamped log line ("DD/MM/YYYY hh:nn " + message); nothing for a raw line.
std::optional<std::string> StampedMessage(const std::string& line);

}  // namespace shell
