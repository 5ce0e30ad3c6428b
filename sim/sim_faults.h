#pragma once
// The simulated board's timing, and the faults it can be told to show so that every failure
// path of the tool's flashing can be driven on purpose. All off by default: a good board.
#include <cstdint>
#include <optional>

namespace sim {

// How long the simulated flash controller stays busy after programming a page or a GPNVM bit,
// in milliseconds: a few, as on the real chip.
inline constexpr uint32_t SIM_DEFAULT_BUSY_MS = 4;

struct SimFaults {
  // The flash cell at this address (absolute, e.g. 0x00080123) stores every value written to
  // it with all bits inverted, so a read-back finds exactly that byte wrong.
  std::optional<uint32_t> badByte;
  // A page in a locked region: a write-page command on it sets FLOCKE and leaves it unwritten.
  std::optional<uint32_t> lockedPage;
  // The controller rejects a write-page command on this page with FCMDE (nothing written).
  std::optional<uint32_t> badCommandPage;
  // The controller starts programming this page and never reports ready again (FRDY stays 0).
  std::optional<uint32_t> neverReadyPage;
  // The board goes away (the terminal hangs up, as when it is unplugged) once it has received
  // this many bytes; the bytes up to there are taken in.
  std::optional<uint64_t> vanishAfterBytes;
  // The board hangs once it has received this many bytes: it stays plugged in but takes
  // nothing more, so whatever the tool sends after that waits in the host's queue for good.
  std::optional<uint64_t> stopReadingAfterBytes;
  // The chip has no unique identifier: its four words read all zeros.
  bool zeroUniqueId = false;
};

}  // namespace sim
