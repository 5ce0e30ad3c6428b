"""What a user reads when the board's port cannot be had, under umockdev: a node this user may
not open, a node sysfs lists but /dev lacks, a stale lock file of the port; and `versions` with
no settings file; `doctor` with a board, none, a missing rule and a node it may not open."""

import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from umock_bed import Bed, settings, world_readable_dir

FIX = ": permission denied; install the package's udev rules or see README, Permissions"
MISSING = (": no such node, although the board may be listed (udev is not running, or this is a container "
           "without the host's /dev passed through)")


class Faults(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("faults")
        self.image = os.path.join(self.work, "image.bin")
        with open(self.image, "wb") as f:
            f.write(bytes(300))
        os.chmod(self.image, 0o644)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def flash(self, bed, as_nobody=False, **keys):
        return bed.run(["--settings", settings(self.work, **keys), "--data-dir", self.work, "flash-file", self.image],
                       as_nobody=as_nobody)

    def test_tty_this_user_may_not_open(self):
        bed = Bed("boot_monitor")
        try:
            bed.open_to_all()
            bed.chmod_node("/dev/ttyACM0", 0o600)
            rc, out, err = self.flash(bed, as_nobody=True)
            self.assertEqual((rc, err), (1, "fwmanager: Could not open device /dev/ttyACM0" + FIX + "\n"), out)
        finally:
            bed.close()

    def test_tty_listed_without_a_node(self):
        bed = Bed("boot_monitor_no_node")
        try:
            rc, out, err = self.flash(bed)
            self.assertEqual((rc, err), (1, "fwmanager: Could not open device /dev/ttyACM3" + MISSING + "\n"), out)
        finally:
            bed.close()

    def test_stale_lock_file(self):
        if os.geteuid() != 0:
            self.skipTest("a stale lock this user cannot remove needs root to leave it")
        lock_dir = os.path.realpath("/var/lock")
        lock = os.path.join(lock_dir, "LCK..ttyACM0")
        if os.path.exists(lock):
            self.skipTest("%s exists on this machine" % lock)
        # A process that is gone: a child that has ended and been reaped.
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        bed = Bed("boot_monitor")
        try:
            with open(lock, "w") as f:
                f.write("%d\nfwmanager\n%s\n" % (pid, os.uname().nodename))
            os.chmod(lock, 0o644)
            bed.open_to_all()
            # The node leads to a real terminal: let the user open it, so that only the lock bites.
            bed.serve_tty("/dev/ttyACM0")
            os.chmod(bed.pts, 0o666)
            rc, out, err = self.flash(bed, as_nobody=True)
            self.assertEqual(rc, 1, out + err)
            self.assertIn("the lock file %s is stale (its process %d is gone)" % (lock, pid), err)
            self.assertIn("sudo rm " + lock, err)
            self.assertNotIn("ModemManager", err)
        finally:
            os.unlink(lock)
            bed.close()

    def test_versions_without_a_settings_file(self):
        bed = Bed()
        try:
            home = os.path.join(self.work, "home")
            os.mkdir(home)
            rc, out, err = bed.run(["--data-dir", self.work, "versions"], HOME=home,
                                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CONFIG_DIRS=self.work)
            self.assertEqual(rc, 1, out + err)
            self.assertIn("No settings file, so no ServerURL: %s/.config/fwmanager/fwmanager.ini does not exist" % home,
                          err)
            self.assertIn("fwmanager paths", err)
            self.assertIn("ServerURL=", err)
        finally:
            bed.close()


class Doctor(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("doctor")
        self.rules = os.path.join(self.work, "rules.d")
        os.mkdir(self.rules)
        os.chmod(self.rules, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def doctor(self, bed, as_nobody=False, **keys):
        keys.setdefault("ServerURL", "http://127.0.0.1:9/fw/")
        return bed.run(["--settings", settings(self.work, **keys), "--data-dir", self.work, "doctor"],
                       as_nobody=as_nobody, FWM_UDEV_RULES_DIRS=self.rules)

    def test_cases(self):
        rule = os.path.join(self.rules, "60-fwmanager.rules")
        # (descriptions, rule installed, as nobody with the node closed, lines that must be there)
        cases = [
            (["boot_monitor"], True, False,
             ["ok: boot monitor 03eb:6124 at USB 1-1: /dev/ttyACM0, this user may open it", "ok: udev rules: " + rule]),
            ([], True, False, ["--: boot monitor 03eb:6124: none on the bus (no board in boot mode)"]),
            ([], False, False, ["PROBLEM: udev rules: 60-fwmanager.rules is in none of " + self.rules]),
            (["boot_monitor"], True, True,
             ["PROBLEM: boot monitor 03eb:6124 at USB 1-1: /dev/ttyACM0: this user may not open it (permission denied)"]),
        ]
        for names, with_rule, closed, want in cases:
            with self.subTest(names=names, rule=with_rule, closed=closed):
                if with_rule:
                    open(rule, "w").close()
                elif os.path.exists(rule):
                    os.unlink(rule)
                bed = Bed(*names)
                try:
                    if closed:
                        bed.open_to_all()
                        bed.chmod_node("/dev/ttyACM0", 0o600)
                    rc, out, err = self.doctor(bed, as_nobody=closed, ServerURL="http://me:s3cret@127.0.0.1:9/fw/",
                                               PassPhrase="a" * 35)
                    lines = out.splitlines()
                    for line in want:
                        self.assertIn(line, lines, out)
                    # The server does not answer: always one problem at least.
                    self.assertEqual(rc, 1, out + err)
                    self.assertNotIn("s3cret", out + err)
                    self.assertNotIn("a" * 35, out + err)
                finally:
                    bed.close()


if __name__ == "__main__":
    umock_bed.main()
