#pragma once
// What the system says of a running process.
#include <string>

namespace fwm {

// The program a process runs, as the kernel names it (its "comm", at most 15 characters);
// empty when the process is gone or may not be looked at.
std::string ProgramName(long pid);

}  // namespace fwm
