#include "bootmon/usb_device_access.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "bootmon/access_errors.h"
#include "bootmon/usb_protocol.h"
#include "common/error.h"
#include "common/numtext.h"

namespace bootmon {
namespace {

namespace fs = std::filesystem;

std::optional<uint16_t> ParseHex4(std::string_view text) {
  if (std::optional<uint32_t> v = fwm::ParseHexDigits(text, 4, 4)) return uint16_t(*v);
  return std::nullopt;
}

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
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

// The tty node of one of the device's interfaces ("<dev>:<cfg>.<if>"): newer kernels list it
// as <interface>/tty/ttyACMn, older ones as <interface>/tty:ttyACMn.
std::optional<std::string> TtyOf(const fs::path& device) {
  const std::string interfacePrefix = device.filename().string() + ":";
  for (const fs::path& iface : SortedEntries(device)) {
    if (!iface.filename().string().starts_with(interfacePrefix)) continue;
    for (const fs::path& tty : SortedEntries(iface / "tty")) return tty.filename().string();
    for (const fs::path& entry : SortedEntries(iface)) {
      std::string name = entry.filename().string();
      if (name.starts_with("tty:") && name.size() > 4) return name.substr(4);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UsbIds> ParseUsbFilter(std::string_view filter) {
  // vid_XXXX&pid_YYYY: 17 characters exactly.
  if (filter.size() != 17 || !StartsWithNoCase(filter, "vid_") || filter[8] != '&' ||
      !StartsWithNoCase(filter.substr(9), "pid_"))
    return std::nullopt;
  std::optional<uint16_t> vid = ParseHex4(filter.substr(4, 4));
  std::optional<uint16_t> pid = ParseHex4(filter.substr(13, 4));
  if (!vid || !pid) return std::nullopt;
  return UsbIds{*vid, *pid};
}

std::optional<UsbIds> ParseDevicePath(std::string_view devicePath) {
  std::string_view prefix = DEVICE_PATH_PREFIX;
  if (!devicePath.starts_with(prefix)) return std::nullopt;
  return ParseUsbFilter(devicePath.substr(prefix.size()));
}

UsbDeviceAccess::UsbDeviceAccess(const DeviceSettings& settings, UsbPaths paths)
    : settings_(settings), paths_(std::move(paths)) {}

UsbDeviceAccess::~UsbDeviceAccess() {
  for (auto& [handle, device] : handles_) libusb_close(device);
  if (context_) libusb_exit(context_);
}

std::optional<std::string> UsbDeviceAccess::DetectDevice() {
  std::vector<std::string> all = DetectAllDevices();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string> UsbDeviceAccess::DetectAllDevices() {
  std::vector<std::string> ports;
  if (!settings_.bootMonitorPort.empty()) {
    // The serial port takes a name that is not a path ("ttyACM0") as a node of the device
    // folder; look for it where it will be opened, not in the working folder.
    const std::string& name = settings_.bootMonitorPort;
    const bool path = name.starts_with('/') || name.starts_with("./") || name.starts_with("../");
    const std::string port = path ? name : (paths_.dev / name).string();
    std::error_code ec;
    if (fs::exists(port, ec)) ports.push_back(port);
  }
  const UsbIds wanted{settings_.bootMonitorVid, settings_.bootMonitorPid};
  for (const fs::path& device : SortedEntries(paths_.sysfsDevices)) {
    // Interfaces are listed beside the devices; only devices carry the id files.
    if (device.filename().string().find(':') != std::string::npos) continue;
    std::optional<uint16_t> vid = ReadIdFile(device / "idVendor");
    std::optional<uint16_t> pid = ReadIdFile(device / "idProduct");
    if (!vid || !pid || UsbIds{*vid, *pid} != wanted) continue;
    std::optional<std::string> tty = TtyOf(device);
    if (!tty) continue;
    std::string port = (paths_.dev / *tty).string();
    // The configured port may be one of the boards found on the bus: name it once.
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(std::move(port));
  }
  return ports;
}

uint32_t UsbDeviceAccess::OpenAudioUsb(const std::string& devicePath) {
  // Only the parsed ids go further: the filter text itself never reaches a path or a call.
  std::optional<UsbIds> ids = ParseDevicePath(devicePath);
  if (!ids) return INVALID_HANDLE;
  std::lock_guard lock(mutex_);
  if (!contextTried_) {
    contextTried_ = true;
    if (libusb_init(&context_) != 0) context_ = nullptr;
  }
  if (!context_) return INVALID_HANDLE;
  // Not libusb_open_device_with_vid_pid: it says "not found" for a device the user may not
  // open, and a missing udev rule must not look like an unplugged module.
  libusb_device_handle* device = nullptr;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  int openError = 0;
  char node[64] = {};
  for (ssize_t i = 0; i < count && !device; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != ids->vid ||
        desc.idProduct != ids->pid)
      continue;
    openError = libusb_open(list[i], &device);
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(list[i])),
                  unsigned(libusb_get_device_address(list[i])));
  }
  if (list) libusb_free_device_list(list, 1);
  if (!device && openError == LIBUSB_ERROR_ACCESS)
    throw fwm::Error("Could not open device " + PermissionDeniedText(node));
  if (!device && openError == LIBUSB_ERROR_BUSY) throw fwm::Error("Could not open device " + BusyText(node));
  if (!device) return INVALID_HANDLE;
  uint32_t handle = nextHandle_++;
  if (nextHandle_ == INVALID_HANDLE) nextHandle_ = 1;
  handles_[handle] = device;
  return handle;
}

size_t UsbDeviceAccess::WriteUsbData(uint32_t handle, std::span<const uint8_t, CONFIG_BLOCK_SIZE> block) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return 0;
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  std::vector<uint8_t> data(block.begin(), block.end());
  int n = libusb_control_transfer(it->second, CONFIG_BLOCK_REQUEST_TYPE, CONFIG_BLOCK_REQUEST,
                                  CONFIG_BLOCK_VALUE, CONFIG_BLOCK_INDEX, data.data(),
                                  static_cast<uint16_t>(data.size()), CONFIG_BLOCK_TIMEOUT_MS);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void UsbDeviceAccess::CloseHandle(uint32_t handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  libusb_close(it->second);
  handles_.erase(it);
}

}  // namespace bootmon
