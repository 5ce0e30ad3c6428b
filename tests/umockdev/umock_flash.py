"""Flashing on the usb backend with no BootMonitorPort: the tool finds the board's tty through
sysfs, and a simulated boot monitor serves the other side of the testbed's terminal. One board,
two boards with --all-boards (a decoy serial device beside them), and BootMonitorPort with
--all-boards, which takes the configured port alone."""

import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from fwm_ref import BootMonitor, flash_image
from umock_bed import Bed, settings, world_readable_dir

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
