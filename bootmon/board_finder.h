#pragma once
// Board finding: the ports on which a board's boot monitor answers. Two backends: "usb" (the
// real module, usb_board_finder.h) and "sim" (the simulated boards, sim/sim_module.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bootmon {

// A board in boot mode as the finder sees it now.
struct FoundBoard {
  std::string port;      // the port its boot monitor answers on
  std::string identity;  // changes when a board is taken out and one is put in, even where
                         // the new board gets the old one's port name
  std::string place;     // what stays while boards come and go there (a USB port path, a
                         // simulated board's number); the port when nothing better is known
  std::string sysPath;   // its tty's sysfs path, when known: what a watch's Removed names
};

// What a finder's watch says happened.
struct BoardChange {
  enum class Kind {
    Added,    // a device appeared: look at the boards
    Removed,  // the device at `sysPath` (its node `node`, if any) went, and all below it
    Missed,   // events were lost: look at every board again
  };
  Kind kind = Kind::Added;
  std::string node;
  std::string sysPath;
};

// Says when the boards should be looked at again: a descriptor that becomes readable when
// something came or went, and what came or went once it is.
class BoardWatch {
 public:
  virtual ~BoardWatch() = default;
  // Readable when Take has news; the caller's event loop waits on it.
  virtual int Fd() const = 0;
  // The changes that arrived since the last call; never blocks.
  virtual std::vector<BoardChange> Take() = 0;
  // A problem the operator should know though the watch works (a board plugged in later may
  // go unseen); empty when none.
  virtual std::string Caveat() const { return {}; }
};

class BoardFinder {
 public:
  virtual ~BoardFinder() = default;
  // The port name on which the boot monitor answers, or nothing when no board is in boot mode.
  virtual std::optional<std::string> DetectDevice() = 0;
  // The port names of every board whose boot monitor answers, in the backend's order; the
  // first is the one DetectDevice names. Empty when there is none.
  virtual std::vector<std::string> DetectAllDevices();
  // Every board whose boot monitor answers, with what tells a re-plugged board from the one
  // before it. By default the ports of DetectAllDevices, each known by its device node
  // (NodeIdentity).
  virtual std::vector<FoundBoard> FindBoards();
  // A watch that says when to look again; nothing when this finder cannot watch (the caller
  // then looks now and then). Throws fwm::Error when it could watch but the means failed.
  virtual std::unique_ptr<BoardWatch> Watch();
  // A watch that says when one of these port paths (a slot's link, a device node) or the node
  // it leads to goes or comes (PathWatch, bootmon/path_watch.h), so a board swapped between
  // two looks of the caller's is not taken for the one before; nothing when they cannot be
  // watched. Throws fwm::Error when they could but the means failed.
  virtual std::unique_ptr<BoardWatch> WatchPaths(const std::vector<std::string>& paths);
  // How many bytes the board on this boot-monitor port has taken in since it appeared, when
  // the backend knows better than the port's driver; nothing otherwise (the usb backend: its
  // serial driver reports what it still holds itself).
  virtual std::optional<uint64_t> BytesTakenIn(const std::string& port);
  // The tool is done with the board on this port (its job ended and the port is closed).
  // Real boards stay until the operator takes them out: nothing happens. The simulated
  // module may pull the board out, as an operator would.
  virtual void Released(const std::string& port);
};

// What a device node (links followed) is: its device number and inode, which differ for a
// node made anew for a real board even where it gets the old one's name; empty when the path
// does not exist. Nothing that changes with the node's owner, mode, ACL or times is in it
// (udev and operators change those while the board stays). A pseudo-terminal's number and
// inode come back for the next one opened: that the one before went, only a watch can tell
// (WatchPaths).
std::string NodeIdentity(const std::string& path);

enum class Backend {
  Usb,  // the real module
  Sim,  // the simulated module
};

// "usb" or "sim".
const char* BackendName(Backend backend);

struct DeviceSettings {
  Backend backend = Backend::Usb;
  std::string bootMonitorPort;       // when it names an existing port, that port is the board
  uint16_t bootMonitorVid = 0x03eb;  // USB id of the boot monitor's serial device
  uint16_t bootMonitorPid = 0x6124;
};

}  // namespace bootmon
