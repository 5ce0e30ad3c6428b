"""What a monitor sends must not drive the operator's terminal: with stdout on a terminal the
log shows control bytes other than CR and LF escaped ("\\x1B"); into a file or a pipe the log
keeps the bytes exactly as they came."""

import os
import select
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import BootMonitor, remove_tree, run_checks, run_tool, tempdir, write_settings

HOSTILE = b"\n\r\x1b[2J\x1b]0;owned\x07\x08"


def run_on_terminal(binary, args):
    """Runs the tool with stdout on a pseudo-terminal; returns (exit code, bytes shown)."""
    master, slave = os.openpty()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    p = subprocess.Popen([binary] + args, stdout=slave, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         env=env)
    os.close(slave)
    shown = bytearray()
    while True:
        r, _, _ = select.select([master], [], [], 0.5)
        if r:
            try:
                data = os.read(master, 65536)
            except OSError:  # the child closed its side
                break
            if not data:
                break
            shown += data
        elif p.poll() is not None:
            break
    rc = p.wait(timeout=60)
    os.close(master)
    return rc, bytes(shown)


class Work:
    """A folder of its own with a 16-byte image."""

    def __init__(self, binary):
        self.binary = binary
        self.work = tempdir("terminal")
        self.image = os.path.join(self.work, "img.bin")
        with open(self.image, "wb") as f:
            f.write(bytes(range(16)))

    def close(self):
        remove_tree(self.work)


def check_terminal(chk, w):
    binary, work, image = w.binary, w.work, w.image
    monitor = BootMonitor(normal_answer=HOSTILE)
    try:
        settings = write_settings(os.path.join(work, "tty.ini"), DeviceBackend="usb",
                                  BootMonitorPort=monitor.path)
        rc, shown = run_on_terminal(binary, ["--settings", settings, "--data-dir", work, "flash-file", image])
        chk.eq("terminal: exit code", rc, 0)
        chk.ok("terminal: no escape byte reaches it", b"\x1b" not in shown and b"\x07" not in shown
               and b"\x08" not in shown, repr(shown))
        chk.ok("terminal: the bytes are shown escaped", b"\\x1B[2J\\x1B]0;owned\\x07\\x08" in shown, repr(shown))
        chk.ok("terminal: the log still ends with Done", b" Done\r\n" in shown, repr(shown[-200:]))
    finally:
        monitor.close()


def check_pipe(chk, w):
    binary, work, image = w.binary, w.work, w.image
    monitor = BootMonitor(normal_answer=HOSTILE)
    try:
        settings = write_settings(os.path.join(work, "pipe.ini"), DeviceBackend="usb",
                                  BootMonitorPort=monitor.path)
        r = run_tool(binary, ["--settings", settings, "--data-dir", work, "flash-file", image])
        chk.eq("pipe: exit code", r.rc, 0)
        chk.ok("pipe: the raw answer is kept as it came", b"\x1b[2J\x1b]0;owned\x07\x08" in r.out, repr(r.out))
    finally:
        monitor.close()


if __name__ == "__main__":
    run_checks([check_terminal, check_pipe], Work)
