#pragma once
// The subcommands as the command line's table runs them: the run each works in, and one
// handler per subcommand, each family in a file of its own.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "actions/store.h"
#include "app/paths.h"
#include "app/settings.h"
#include "cli/cli.h"
#include "cli/cli_args.h"
#include "firmware/firmware_map.h"

namespace cli {

// Everything a subcommand works with, resolved once. settings: empty for a subcommand that
// reads them its own way (paths, doctor).
struct Job {
  const CliContext& ctx;
  const app::RunPaths& paths;
  app::Settings settings;
  std::filesystem::path dataDir;
  std::ostream& out;
  std::ostream& err;

  // Loading params.ini swallows every error; a FIFO there must still not hang the run.
  std::filesystem::path ParamsFile() const;
  std::filesystem::path Store() const { return dataDir / actions::STORE_FILE_NAME; }
  // The check boxes as the window loads them at start-up, then the command line's overrides.
  actions::UserFlags Flags(const SubArgs& a) const;
};

using Handler = int (*)(Job&, const std::string& sub, const SubArgs&);

// cli_flash.cpp: versions, flash-cpu, flash-cpld, flash-file.
int CmdVersions(Job& job, const std::string& sub, const SubArgs& a);
int CmdFlashCpu(Job& job, const std::string& sub, const SubArgs& a);
int CmdFlashCpld(Job& job, const std::string& sub, const SubArgs& a);
int CmdFlashFile(Job& job, const std::string& sub, const SubArgs& a);
// --pace and --verify win over the settings for this run.
void ApplyFlashOptions(Job& job, const std::string& sub, const SubArgs& a);
// The map as downloaded once for this run, and the version to flash from it: --version when
// given (it must be in the list), else the first entry.
struct ChosenVersion {
  firmware::FetchedMap map;
  std::string version;
  // Why the version asked for cannot be had (the map could not be downloaded): the lines a
  // job that ends there logs, the last naming the cause. Empty: the version is known.
  std::vector<std::string> failure;
};
ChosenVersion ChooseVersion(Job& job, const std::string& sub, const SubArgs& a);

// cli_station.cpp: station.
int CmdStation(Job& job, const std::string& sub, const SubArgs& a);

// cli_history.cpp: history.
int CmdHistory(Job& job, const std::string& sub, const SubArgs& a);

// cli_files.cpp: encrypt, sign, commands.
int CmdEncrypt(Job& job, const std::string& sub, const SubArgs& a);
int CmdSign(Job& job, const std::string& sub, const SubArgs& a);
int CmdCommands(Job& job, const std::string& sub, const SubArgs& a);

// cli_data.cpp: params, actions, config-block, write-config.
int CmdParams(Job& job, const std::string& sub, const SubArgs& a);
int CmdActions(Job& job, const std::string& sub, const SubArgs& a);
int CmdConfigBlock(Job& job, const std::string& sub, const SubArgs& a);
int CmdWriteConfig(Job& job, const std::string& sub, const SubArgs& a);

// cli_paths.cpp: paths (answered even when the settings cannot be read) and doctor (a bad
// settings file is one of its findings).
int CmdPaths(Job& job, const std::string& sub, const SubArgs& a);
int CmdDoctor(Job& job, const std::string& sub, const SubArgs& a);

}  // namespace cli
