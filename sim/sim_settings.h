#pragma once
// The simulated module's knobs: the Sim... keys of the settings file. Only the "sim" backend
// reads them.
#include <cstdint>
#include <string>

#include "sim/sim_faults.h"

namespace sim {

struct SimSettings {
  std::string dumpDir;                    // where it writes what it received (empty: nowhere)
  uint32_t flashSize = 256 * 1024;        // bytes of flash behind 0x00080000 (whole pages)
  uint32_t boards = 1;                    // how many boards (each its own terminal)
  uint32_t busyMs = SIM_DEFAULT_BUSY_MS;  // the flash's busy time after a page
  SimFaults faults;                       // the faults a board shows (all off)
  uint32_t faultBoard = 1;                // the board (from 1) that shows them
  uint32_t replugSeconds = 0;             // >0: a released board goes away and a new board
                                          // (new identifier) comes back this many seconds later
};

}  // namespace sim
