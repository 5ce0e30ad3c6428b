"""The station on the usb backend hears boards through udev: started on an empty testbed, it
flashes a board that an "add" uevent announces, forgets it on "remove", and flashes it again when
it is announced anew, by its tty and then by its USB device. The sysfs entries stay throughout
(umockdev cannot add a tty name twice), so only the events can tell the station that the board
went and came back: a station that ignored them would flash it once and wait forever.

uevents reach a monitor only when the process that makes them runs under the preload library
too, so this check starts itself again under it."""

import os
import random
import shutil
import struct
import sys
import unittest

PRELOAD = "libumockdev-preload.so.0"
if __name__ == "__main__" and PRELOAD not in os.environ.get("LD_PRELOAD", ""):
    os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, LD_PRELOAD=PRELOAD))

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from fwm_ref import Background, BootMonitor, FirmwareServer, cipher
from umock_bed import Bed, settings, world_readable_dir

PHRASE = "Tq8#Lw2!Zx5@Mn7$Vb3%Hc9^Jd4&Kf6*Gp1"
USB = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"
TTY = USB + "/1-1:1.0/tty/ttyACM0"


def program(size):
    rnd = random.Random(5)
    return struct.pack("<II", 0x20008000, 0x00080001) + bytes(rnd.getrandbits(8) for _ in range(size - 8))


class Hotplug(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("hotplug")
        os.makedirs(os.path.join(self.work, "srv", "fw"))
        with open(os.path.join(self.work, "srv", "fw", "fw_100.bin"), "wb") as f:
            f.write(cipher(program(700), PHRASE))
        with open(os.path.join(self.work, "srv", "fw", "config_oem.ini"), "w") as f:
            f.write("[list]\r\nV1.00=fw_100.bin\r\n")
        self.server = FirmwareServer(os.path.join(self.work, "srv"))

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_station_follows_add_and_remove(self):
        bed = Bed()
        monitor = None
        try:
            st = settings(self.work, ServerURL="http://127.0.0.1:%d/fw/" % self.server.port, PassPhrase=PHRASE)
            station = Background(umock_bed.BINARY, ["--settings", st, "--data-dir", self.work, "station", "--count", "3"], bed.env())
            # The board is plugged in: its node leads to the monitor before udev tells anyone.
            monitor = BootMonitor(master=bed.plug("boot_monitor", "/dev/ttyACM0"))
            first = station.wait_lines(1, timeout=float(os.environ.get("FWM_HOTPLUG_WAIT", "120")))
            if len(first) != 1:
                station.p.terminate()
                station.finish()
                self.fail("no board line: " + station.err)
            self.assertEqual(first[0].split("\t")[:3], ["/dev/ttyACM0", monitor.uid_text(), "done"], first)
            monitor.settle()
            once = bytes(monitor.received)
            self.assertTrue(monitor.flash(), "nothing reached the flash")

            # Out and in again: only udev's two events say so, first the port's, then the USB
            # device's above it.
            bed.testbed.uevent(TTY, "remove")
            bed.testbed.uevent(TTY, "add")
            self.assertEqual(len(station.wait_lines(2)), 2, "the board announced again was not flashed")
            bed.testbed.uevent(USB, "remove")
            bed.testbed.uevent(USB, "add")
            lines = station.wait_lines(4)
            rc = station.finish()
            self.assertEqual(rc, 0, "".join(lines) + station.err)
            self.assertEqual([l.split("\t")[2] for l in lines[:3]], ["done"] * 3, lines)
            self.assertEqual(lines[3], "3 done, 0 failed\n")
            monitor.settle()
            self.assertEqual(monitor.errors, [])
            self.assertEqual(bytes(monitor.received), once * 3, "the board came back: the same stream again")
        finally:
            if monitor:
                monitor.close()
            bed.close()


if __name__ == "__main__":
    umock_bed.main()
