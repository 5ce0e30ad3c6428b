// The subcommands that look at the run's surroundings: paths and doctor.
#include <ostream>

#include "app/paths.h"
#include "app/settings.h"
#include "cli/doctor.h"
#include "cli/paths_command.h"
#include "cli/subcommands.h"

namespace cli {

// Prints the paths even when the settings hold a bad value: that is when they are needed.
int CmdPaths(Job& job, const std::string&, const SubArgs&) {
  return ShowPaths(job.paths, job.out, job.err);
}

int CmdDoctor(Job& job, const std::string&, const SubArgs&) {
  return RunDoctor(job.paths, job.ctx, job.out);
}

}  // namespace cli
