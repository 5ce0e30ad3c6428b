"""`fwmanager flash-file IMG` end to end against a python boot monitor on a pseudo-terminal:
the monitor's flash must hold the image padded to size div 256 + 1 pages, GPNVM bit 1 set and
bit 0 clear, the log must end with the stamped "Done", the separator and one space, and the
strings must come at the pump's pace. Without a board the job logs "Please Erase the Device."."""

import os
import random
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (BootMonitor, build_commands, check_log_tail, flash_image, remove_tree, run_checks, run_tool,
                     split_log, stamped_messages, tempdir, write_settings)


def flash_one(chk, binary, work, image, label):
    monitor = BootMonitor()
    try:
        settings = write_settings(os.path.join(work, label + ".ini"), DeviceBackend="usb",
                                  BootMonitorPort=monitor.path)
        path = os.path.join(work, label + ".bin")
        with open(path, "wb") as f:
            f.write(image)
        started = time.monotonic()
        r = run_tool(binary, ["--settings", settings, "--data-dir", work, "flash-file", path])
        monitor.settle()
        what = "%s (%d bytes)" % (label, len(image))
        chk.eq(what + ": exit code", r.rc, 0)
        chk.eq(what + ": flash", monitor.flash(), flash_image(image))
        chk.eq(what + ": GPNVM bits", sorted(monitor.gpnvm), [1])
        chk.eq(what + ": flash mode register", monitor.fmr, 0x500)
        chk.eq(what + ": monitor protocol errors", monitor.errors, [])
        chk.eq(what + ": bytes on the wire", bytes(monitor.received),
               "".join(build_commands(image, False)).encode())
        chk.eq(what + ": stamped log lines", stamped_messages(r.text()),
               ["Looking for device...", "Start flash programming", "Done"])
        check_log_tail(chk, what, r.text())
        # Unstamped lines other than the tail can only be the monitor's answers ("\n\r").
        raw = [m for s, m in split_log(r.text())[:-2] if not s]
        chk.ok(what + ": only monitor answers unstamped", all(set(m) <= set("\r\n ") for m in raw), repr(raw))
        interval = monitor.mean_interval()
        n = len(monitor.string_times)
        chk.eq(what + ": strings seen by the monitor", n, len(build_commands(image, False)))
        if interval is not None:
            chk.note("%s: %d strings, mean %.1f ms apart" % (what, n, interval * 1000))
            # A busy machine can only delay things, and a late reader squeezes the arrival
            # times together; so bound the pace from the tool's start to the last arrival, which
            # 50 ms ticks make at least (n - 1) ticks long (a timer may fire 5 % early).
            least = (monitor.string_times[-1] - started) / (n - 1)
            chk.ok(what + ": pace", least > 0.040, "%.1f ms a string at least" % (least * 1000))
        if r.rc != 0:
            chk.note(repr(r))
    finally:
        monitor.close()


class Work:
    """A folder of its own for one check."""

    def __init__(self, binary):
        self.binary = binary
        self.work = tempdir("flash_file")

    def close(self):
        remove_tree(self.work)


def check_odd(chk, w):
    binary, work = w.binary, w.work
    rnd = random.Random(77)
    flash_one(chk, binary, work, bytes(rnd.getrandbits(8) for _ in range(1001)), "odd")


def check_pages(chk, w):
    binary, work = w.binary, w.work
    rnd = random.Random(77)
    # A whole number of pages still takes one more, all zero.
    flash_one(chk, binary, work, bytes(rnd.getrandbits(8) for _ in range(512)), "pages")
    # An empty file is refused before any byte reaches the board (e2e_careless).


def check_board_lost(chk, w):
    binary, work = w.binary, w.work
    rnd = random.Random(77)
    # The board vanishes in the middle of the second page: the pump must stop and say so,
    # not carry on into the void and claim "Done".
    monitor = BootMonitor(hang_up_after=2 + 64 + 1 + 30)
    try:
        settings = write_settings(os.path.join(work, "lost.ini"), DeviceBackend="usb",
                                  BootMonitorPort=monitor.path)
        path = os.path.join(work, "lost.bin")
        with open(path, "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(4096)))
        r = run_tool(binary, ["--settings", settings, "--data-dir", work, "flash-file", path])
        monitor.settle()
        chk.eq("board lost: exit code", r.rc, 1)
        messages = stamped_messages(r.text())
        chk.eq("board lost: log begins", messages[:2], ["Looking for device...", "Start flash programming"])
        chk.ok("board lost: no Done", "Done" not in messages, repr(messages))
        chk.ok("board lost: a stamped line tells what failed", len(messages) == 3, repr(messages))
        chk.ok("board lost: message on stderr", r.err.strip() != b"", repr(r))
        if len(messages) == 3:
            chk.note("board lost: logged %r" % messages[2])
    finally:
        monitor.close()


def check_endless_device(chk, w):
    binary, work = w.binary, w.work
    rnd = random.Random(77)
    # An endless device as the image: the board is found, then the file is refused before
    # a byte of it is read and nothing is sent.
    monitor = BootMonitor()
    try:
        settings = write_settings(os.path.join(work, "zero.ini"), DeviceBackend="usb",
                                  BootMonitorPort=monitor.path)
        r = run_tool(binary, ["--settings", settings, "--data-dir", work, "flash-file", "/dev/zero"])
        chk.eq("endless device: exit code", r.rc, 1)
        chk.ok("endless device: one line naming the file on stderr",
               r.err.strip().count(b"\n") == 0 and b"/dev/zero: it is not a regular file" in r.err, repr(r))
        chk.eq("endless device: log", stamped_messages(r.text()), ["Looking for device..."])
        chk.eq("endless device: bytes on the wire", bytes(monitor.received), b"")
    finally:
        monitor.close()


def check_no_board(chk, w):
    binary, work = w.binary, w.work
    rnd = random.Random(77)
    # No board: the port path is missing and no USB boot monitor is attached.
    settings = write_settings(os.path.join(work, "none.ini"), DeviceBackend="usb",
                              BootMonitorPort=os.path.join(work, "no-such-tty"))
    path = os.path.join(work, "none.bin")
    with open(path, "wb") as f:
        f.write(b"\x01\x02\x03\x04")
    r = run_tool(binary, ["--settings", settings, "--data-dir", work, "flash-file", path])
    chk.eq("no board: exit code", r.rc, 1)
    chk.eq("no board: log", split_log(r.text()),
           [(True, "Looking for device..."), (True, "Please Erase the Device.")])
    chk.ok("no board: one line on stderr", r.err.strip() != b"" and r.err.strip().count(b"\n") == 0, repr(r))


if __name__ == "__main__":
    run_checks([check_odd, check_pages, check_board_lost, check_endless_device, check_no_board], Work)
