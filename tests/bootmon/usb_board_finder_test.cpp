// The usb board finder without hardware: the board found through a fake sysfs tree of real
// files. (The audio device's side is tests/actions/config_writer_usb_test.cpp.)
#include "bootmon/usb_board_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bootmon::DeviceSettings;
using bootmon::UsbBoardFinder;

class FakeSysfs : public ::testing::Test {
 protected:
  FakeSysfs() {
    std::string tmpl = (fs::temp_directory_path() / "fwm-usb-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(Devices());
    fs::create_directories(root_ / "dev");
  }
  ~FakeSysfs() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Devices() const { return root_ / "sys/bus/usb/devices"; }
  bootmon::UsbPaths Paths() const { return {Devices(), root_ / "dev"}; }

  // A device as sysfs shows it: id files as four hex digits and a line end. When tty is
  // given, its interface 1.0 carries that tty node the way newer kernels list it.
  fs::path AddDevice(const std::string& name, const std::string& vid, const std::string& pid,
                     const std::string& tty = {}) {
    fs::path dev = Devices() / name;
    fs::create_directories(dev);
    std::ofstream(dev / "idVendor") << vid << "\n";
    std::ofstream(dev / "idProduct") << pid << "\n";
    if (!tty.empty()) fs::create_directories(dev / (name + ":1.0") / "tty" / tty);
    return dev;
  }

  fs::path root_;
};

TEST_F(FakeSysfs, FindsTheTtyOfTheBootMonitor) {
  AddDevice("usb1", "1d6b", "0002");
  AddDevice("1-1", "03eb", "6124", "ttyACM3");
  UsbBoardFinder usb(DeviceSettings{}, Paths());
  EXPECT_EQ(usb.DetectDevice(), (root_ / "dev" / "ttyACM3").string());
}

TEST_F(FakeSysfs, OtherIdsAreNoBoard) {
  AddDevice("1-1", "03eb", "6125", "ttyACM0");  // near miss on the product id
  AddDevice("1-2", "1209", "0001", "ttyACM1");  // the audio module itself, not in boot mode
  UsbBoardFinder usb(DeviceSettings{}, Paths());
  EXPECT_FALSE(usb.DetectDevice());
}

TEST_F(FakeSysfs, EmptyOrMissingTreeIsNoBoard) {
  EXPECT_FALSE(UsbBoardFinder(DeviceSettings{}, Paths()).DetectDevice());
  EXPECT_FALSE(UsbBoardFinder(DeviceSettings{}, {root_ / "nowhere", root_ / "dev"}).DetectDevice());
}

// Several boards: the first by name that has a tty. A matching device whose serial driver has
// not bound yet (no tty) is passed over; an older kernel's "tty:ttyACMn" entry still counts.
TEST_F(FakeSysfs, SeveralDevices) {
  AddDevice("1-1", "1209", "0001", "ttyACM0");
  AddDevice("1-2", "03EB", "6124");  // upper-case ids as some kernels write them, no tty yet
  fs::path old = AddDevice("1-3", "03eb", "6124");
  fs::create_directories(old / "1-3:1.0" / "tty:ttyACM5");
  AddDevice("1-4", "03eb", "6124", "ttyACM7");
  UsbBoardFinder usb(DeviceSettings{}, Paths());
  EXPECT_EQ(usb.DetectDevice(), (root_ / "dev" / "ttyACM5").string());
  // Every board is listed in the same order, the first being the one DetectDevice names.
  EXPECT_EQ(usb.DetectAllDevices(), (std::vector<std::string>{(root_ / "dev" / "ttyACM5").string(),
                                                              (root_ / "dev" / "ttyACM7").string()}));
}

// The configured port comes first and is named once even when the bus also lists it; one
// that is not there is left out. No board at all is an empty list.
TEST_F(FakeSysfs, AllDevicesWithAConfiguredPort) {
  const std::string dev = (root_ / "dev").string();
  EXPECT_EQ(UsbBoardFinder(DeviceSettings{}, Paths()).DetectAllDevices(), std::vector<std::string>{});
  AddDevice("1-1", "03eb", "6124", "ttyACM3");
  AddDevice("1-2", "03eb", "6124", "ttyACM4");
  std::ofstream(root_ / "dev" / "ttyUSB9") << "";
  std::ofstream(root_ / "dev" / "ttyACM4") << "";
  DeviceSettings settings;
  settings.bootMonitorPort = "ttyUSB9";
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectAllDevices(),
            (std::vector<std::string>{dev + "/ttyUSB9", dev + "/ttyACM3", dev + "/ttyACM4"}));
  settings.bootMonitorPort = dev + "/ttyACM4";
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectAllDevices(),
            (std::vector<std::string>{dev + "/ttyACM4", dev + "/ttyACM3"}));
  settings.bootMonitorPort = "ttyUSB8";
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectAllDevices(),
            (std::vector<std::string>{dev + "/ttyACM3", dev + "/ttyACM4"}));
}

TEST_F(FakeSysfs, ConfiguredIdsAreUsed) {
  AddDevice("2-1", "abcd", "0102", "ttyACM2");
  DeviceSettings settings;
  settings.bootMonitorVid = 0xABCD;
  settings.bootMonitorPid = 0x0102;
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectDevice(), (root_ / "dev" / "ttyACM2").string());
}

TEST_F(FakeSysfs, BootMonitorPortWinsWhenItExists) {
  AddDevice("1-1", "03eb", "6124", "ttyACM3");
  fs::path port = root_ / "dev" / "ttyUSB9";
  std::ofstream(port) << "";
  DeviceSettings settings;
  settings.bootMonitorPort = port.string();
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectDevice(), port.string());

  // A configured port that is not there: the bus is searched as without it.
  settings.bootMonitorPort = (root_ / "dev" / "ttyUSB8").string();
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectDevice(), (root_ / "dev" / "ttyACM3").string());
  fs::remove_all(Devices() / "1-1");
  EXPECT_FALSE(UsbBoardFinder(settings, Paths()).DetectDevice());
}

// A bare name is a port in the device folder, as the serial port opens it: it must be found
// there (and reported by its path), never as a file of that name in the working folder.
TEST_F(FakeSysfs, BootMonitorPortByBareName) {
  std::ofstream(root_ / "dev" / "ttyUSB9") << "";
  DeviceSettings settings;
  settings.bootMonitorPort = "ttyUSB9";
  EXPECT_EQ(UsbBoardFinder(settings, Paths()).DetectDevice(), (root_ / "dev" / "ttyUSB9").string());

  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  std::ofstream(root_ / "ttyUSB8") << "";
  settings.bootMonitorPort = "ttyUSB8";
  const auto found = UsbBoardFinder(settings, Paths()).DetectDevice();
  fs::current_path(cwd);
  EXPECT_FALSE(found) << *found;
}

}  // namespace

namespace {

// What doctor lists: every device with the ids, with or without a tty, and its usbfs node.
TEST_F(FakeSysfs, ListsDevicesWithTheirNodesAndTtys) {
  AddDevice("usb1", "1d6b", "0002");
  fs::path withTty = AddDevice("1-2", "03eb", "6124", "ttyACM1");
  std::ofstream(withTty / "busnum") << "1\n";
  std::ofstream(withTty / "devnum") << "12\n";
  fs::path without = AddDevice("1-1", "03eb", "6124");
  std::ofstream(without / "busnum") << "3\n";
  std::ofstream(without / "devnum") << "104\n";
  const std::vector<bootmon::UsbDeviceSeen> seen = UsbBoardFinder(DeviceSettings{}, Paths()).BootMonitors();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "1-1");
  EXPECT_EQ(seen[0].node, (root_ / "dev/bus/usb/003/104").string());
  EXPECT_EQ(seen[0].tty, std::nullopt);
  EXPECT_EQ(seen[1].name, "1-2");
  EXPECT_EQ(seen[1].node, (root_ / "dev/bus/usb/001/012").string());
  EXPECT_EQ(seen[1].tty, "ttyACM1");
  EXPECT_TRUE(bootmon::ListUsbDevices(0x1209, 0x0001, Paths()).empty());
}

}  // namespace
