/*
 * Looks up a process's name through /proc, giving empty text on failure.
 */
#include "common/process.h"

#include <fstream>

namespace fwm {

std::string ProgramName(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace fwm
