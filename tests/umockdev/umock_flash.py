"""Flashing on the usb backend with no BootMonitorPort: the tool finds the board's tty through
sysfs, and a simulated boot monitor serves the other side of the testbed's terminal. One board,
flash-cpu from the demo server, two boards with --all-boards (a decoy serial device beside
them), and BootMonitorPort with --all-boards, which takes the configured port alone."""

import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from fwm_ref import BootMonitor, FirmwareServer, Ini, flash_image, patch_descriptors
from umock_bed import Bed, settings, world_readable_dir

MAKE_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make-demo")
KEYS = ["Manufacturer", "DeviceName", "VID", "PID", "FeedBack", "FeedBack1"]
IMAGE = bytes((i * 7 + 3) & 0xFF for i in range(600))  # three pages, the last one short


class Flash(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("flash")
        self.image = os.path.join(self.work, "image.bin")
        with open(self.image, "wb") as f:
            f.write(IMAGE)
        self.monitors = []

    def tearDown(self):
        for m in self.monitors:
            m.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def board(self, bed, node):
        m = BootMonitor(master=bed.serve_tty(node))
        self.monitors.append(m)
        return m

    def check_flashed(self, monitor, what):
        monitor.settle()
        self.assertEqual(monitor.errors, [], what)
        self.assertEqual(monitor.flash(), flash_image(IMAGE), what)
        self.assertEqual(sorted(monitor.gpnvm), [1], what)

    def test_one_board_found_through_sysfs(self):
        bed = Bed("decoy_serial", "boot_monitor")
        try:
            monitor = self.board(bed, "/dev/ttyACM0")
            rc, out, err = bed.run(["--settings", settings(self.work), "--data-dir", self.work, "flash-file", self.image])
            self.assertEqual(rc, 0, out + err)
            self.check_flashed(monitor, "ttyACM0")
        finally:
            bed.close()

    def test_flash_cpu_from_the_demo_server(self):
        """The demo's server, signatures and parameters with the real backend: the board gets
        the newest version, deciphered and patched, as the python readings of those rules make it."""
        demo = os.path.join(self.work, "demo")
        server = FirmwareServer(os.path.join(demo, "www"))
        bed = Bed("decoy_serial", "boot_monitor")
        try:
            subprocess.run([sys.executable, MAKE_DEMO, demo, umock_bed.BINARY, str(server.port)], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
            with open(os.path.join(demo, "fwmanager.ini")) as f:
                lines = [l for l in f.read().splitlines() if not l.startswith(("DeviceBackend=", "SimDumpDir="))]
            usb = os.path.join(demo, "usb.ini")  # beside the demo's key, which it names by a relative path
            with open(usb, "w") as f:
                f.write("\n".join(lines + ["DeviceBackend=usb", "LogFile=none", "History=none"]) + "\n")
            monitor = self.board(bed, "/dev/ttyACM0")
            rc, out, err = bed.run(["--settings", usb, "--data-dir", os.path.join(demo, "data"), "flash-cpu"])
            self.assertEqual(rc, 0, out + err)
            with open(os.path.join(demo, "plain", "cpu_v110.bin"), "rb") as f:
                plain = f.read()
            with open(os.path.join(demo, "www", "fw", "config_oem.ini"), "rb") as f:
                fw_map = Ini(f.read(), from_file=False)
            stored = Ini.load(os.path.join(demo, "data", "params.ini"))
            patched, _ = patch_descriptors(plain, {k: stored.read("Parameters", k) for k in KEYS},
                                           {k: fw_map.read("1.10 OEM", k) for k in KEYS})
            self.assertNotEqual(patched, plain)
            monitor.settle()
            self.assertEqual(monitor.errors, [])
            self.assertEqual(monitor.flash(), flash_image(patched))
            self.assertIn("Board id: " + monitor.uid_text(), out + err)
        finally:
            bed.close()
            server.close()

    def test_all_boards_takes_both_layouts_and_not_the_decoy(self):
        bed = Bed("boot_monitor", "decoy_serial", "boot_monitor_old_layout")
        try:
            first, second = self.board(bed, "/dev/ttyACM0"), self.board(bed, "/dev/ttyACM1")
            rc, out, err = bed.run(["--settings", settings(self.work), "--data-dir", self.work, "flash-file",
                                    "--all-boards", self.image])
            self.assertEqual(rc, 0, out + err)
            table = [l.split()[:2] for l in out.splitlines() if l.startswith("/dev/")]
            self.assertEqual(table, [["/dev/ttyACM0", "Done"], ["/dev/ttyACM1", "Done"]], out)
            self.check_flashed(first, "ttyACM0")
            self.check_flashed(second, "ttyACM1")
        finally:
            bed.close()

    def test_all_boards_with_boot_monitor_port_takes_that_port_alone(self):
        bed = Bed("boot_monitor", "boot_monitor_old_layout")
        try:
            configured, other = self.board(bed, "/dev/ttyACM1"), self.board(bed, "/dev/ttyACM0")
            rc, out, err = bed.run(["--settings", settings(self.work, BootMonitorPort="ttyACM1"), "--data-dir",
                                    self.work, "flash-file", "--all-boards", self.image])
            self.assertEqual(rc, 0, out + err)
            self.check_flashed(configured, "the configured port")
            other.settle()
            self.assertEqual(other.received, bytearray(), "a board besides BootMonitorPort was flashed")
        finally:
            bed.close()


if __name__ == "__main__":
    umock_bed.main()
