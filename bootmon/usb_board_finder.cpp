#include "bootmon/usb_board_finder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "bootmon/udev_watch.h"
#include "common/numtext.h"

namespace bootmon {
namespace {

namespace fs = std::filesystem;

std::optional<uint16_t> ParseHex4(std::string_view text) {
  if (std::optional<uint32_t> v = fwm::ParseHexDigits(text, 4, 4)) return uint16_t(*v);
  return std::nullopt;
}

// sysfs id files hold four hex digits and a line end.
std::optional<uint16_t> ReadIdFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return ParseHex4(text);
}

std::vector<fs::path> SortedEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct TtySeen {
  std::string name;       // "ttyACM0"
  fs::path interfaceDir;  // the interface's folder under the device's
  bool nested = false;    // listed as <interface>/tty/<name>
};

// The tty node of one of the device's interfaces ("<dev>:<cfg>.<if>"): newer kernels list it
// as <interface>/tty/ttyACMn, older ones as <interface>/tty:ttyACMn.
std::optional<TtySeen> TtyOf(const fs::path& device) {
  const std::string interfacePrefix = device.filename().string() + ":";
  for (const fs::path& iface : SortedEntries(device)) {
    if (!iface.filename().string().starts_with(interfacePrefix)) continue;
    for (const fs::path& tty : SortedEntries(iface / "tty"))
      return TtySeen{tty.filename().string(), iface, true};
    for (const fs::path& entry : SortedEntries(iface)) {
      std::string name = entry.filename().string();
      if (name.starts_with("tty:") && name.size() > 4) return TtySeen{name.substr(4), iface, false};
    }
  }
  return std::nullopt;
}

// /sys/bus/usb/devices/<name> is a link into /sys/devices; udev's events name the device by
// the latter. Followed by hand: the device-emulating test library's realpath() overruns.
fs::path DevicePath(const fs::path& listed) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(listed, ec);
  if (ec || target.empty()) return listed;
  return (target.is_absolute() ? target : listed.parent_path() / target).lexically_normal();
}

std::string ReadWord(const fs::path& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

std::string UsbfsNode(const fs::path& dev, const fs::path& device) {
  char node[40];
  std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", std::atoi(ReadWord(device / "busnum").c_str()),
                std::atoi(ReadWord(device / "devnum").c_str()));
  return (dev / node).string();
}

}  // namespace

std::vector<UsbDeviceSeen> ListUsbDevices(uint16_t vid, uint16_t pid, const UsbPaths& paths) {
  std::vector<UsbDeviceSeen> seen;
  for (const fs::path& device : SortedEntries(paths.sysfsDevices)) {
    // Interfaces are listed beside the devices; only devices carry the id files.
    if (device.filename().string().find(':') != std::string::npos) continue;
    if (ReadIdFile(device / "idVendor") != vid || ReadIdFile(device / "idProduct") != pid) continue;
    UsbDeviceSeen d{device.filename().string(),
                    UsbfsNode(paths.dev, device),
                    std::nullopt,
                    ReadWord(device / "busnum") + ":" + ReadWord(device / "devnum"),
                    {}};
    if (const std::optional<TtySeen> tty = TtyOf(device)) {
      d.tty = tty->name;
      const fs::path iface = DevicePath(device) / tty->interfaceDir.filename();
      d.ttySysPath = (tty->nested ? iface / "tty" / tty->name : iface / ("tty:" + tty->name)).string();
    }
    seen.push_back(std::move(d));
  }
  return seen;
}

UsbBoardFinder::UsbBoardFinder(const DeviceSettings& settings, UsbPaths paths)
    : settings_(settings), paths_(std::move(paths)) {}

std::optional<std::string> UsbBoardFinder::DetectDevice() {
  std::vector<std::string> all = DetectAllDevices();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<UsbDeviceSeen> UsbBoardFinder::BootMonitors() const {
  return ListUsbDevices(settings_.bootMonitorVid, settings_.bootMonitorPid, paths_);
}

std::vector<std::string> UsbBoardFinder::DetectAllDevices() {
  std::vector<std::string> ports;
  for (FoundBoard& b : FindBoards()) ports.push_back(std::move(b.port));
  return ports;
}

std::unique_ptr<BoardWatch> UsbBoardFinder::Watch() {
  return std::make_unique<UdevWatch>();
}

std::vector<FoundBoard> UsbBoardFinder::FindBoards() {
  std::vector<FoundBoard> boards;
  if (!settings_.bootMonitorPort.empty()) {
    // The serial port takes a name that is not a path ("ttyACM0") as a node of the device
    // folder; look for it where it will be opened, not in the working folder.
    const std::string& name = settings_.bootMonitorPort;
    const bool path = name.starts_with('/') || name.starts_with("./") || name.starts_with("../");
    const std::string port = path ? name : (paths_.dev / name).string();
    std::error_code ec;
    if (fs::exists(port, ec)) boards.push_back({port, NodeIdentity(port), port, {}});
  }
  for (const UsbDeviceSeen& device : BootMonitors()) {
    if (!device.tty) continue;
    std::string port = (paths_.dev / *device.tty).string();
    // The configured port may be one of the boards found on the bus: name it once.
    const auto same = [&](const FoundBoard& b) { return b.port == port; };
    const auto it = std::find_if(boards.begin(), boards.end(), same);
    FoundBoard found{port, "usb " + device.number, device.name, device.ttySysPath};
    if (it == boards.end())
      boards.push_back(std::move(found));
    else
      *it = std::move(found);
  }
  return boards;
}

}  // namespace bootmon
