"""Finding the boards through sysfs under umockdev: both tty layouts, a decoy serial device,
two boards, a board without a tty, a board without a /dev node, other ids. `fwmanager doctor`
reports what the tool found; a flash then shows the port it took."""

import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from umock_bed import Bed, settings, world_readable_dir


def board_lines(out):
    return [l for l in out.splitlines() if "boot monitor" in l]


class Discovery(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("discovery")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def doctor(self, names, **keys):
        bed = Bed(*names)
        try:
            return bed.run(["--settings", settings(self.work, **keys), "--data-dir", self.work, "doctor"])
        finally:
            bed.close()

    def test_seen_boards(self):
        # (descriptions in the testbed, settings, the board lines doctor prints)
        ok = "ok: boot monitor 03eb:6124 at USB %s: /dev/%s, this user may open it"
        cases = [
            (["boot_monitor"], {}, [ok % ("1-1", "ttyACM0")]),
            (["boot_monitor_old_layout"], {}, [ok % ("1-2", "ttyACM1")]),
            (["boot_monitor", "decoy_serial"], {}, [ok % ("1-1", "ttyACM0")]),
            (["boot_monitor", "boot_monitor_old_layout"], {}, [ok % ("1-1", "ttyACM0"), ok % ("1-2", "ttyACM1")]),
            (["decoy_serial"], {}, ["--: boot monitor 03eb:6124: none on the bus (no board in boot mode)"]),
            (["boot_monitor_no_tty"], {},
             ["PROBLEM: boot monitor 03eb:6124 at USB 1-4: no serial (tty) interface"]),
            (["boot_monitor_no_node"], {},
             ["PROBLEM: boot monitor 03eb:6124 at USB 1-5: /dev/ttyACM3: no such node, although the board may be "
              "listed (udev is not running, or this is a container without the host's /dev passed through)"]),
            (["boot_monitor", "boot_monitor_other_ids"], {"BootMonitorUsbId": "16c0:05e1"},
             ["ok: boot monitor 16c0:05e1 at USB 1-6: /dev/ttyACM4, this user may open it"]),
        ]
        for names, keys, want in cases:
            with self.subTest(names=names, keys=keys):
                rc, out, err = self.doctor(names, **keys)
                self.assertEqual(board_lines(out), want, out + err)


if __name__ == "__main__":
    umock_bed.main()
