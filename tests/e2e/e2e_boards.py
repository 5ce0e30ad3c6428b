"""Several boards at once: `flash-file --port A --port B ...` pumps the one image to every board
in parallel from one process. Each log line carries its board's name, the run ends with a table
(port, result, bytes, seconds), and the exit code is 0 only when every board is done. A board
that vanishes half-way fails alone: the others still get the whole image."""

import os
import random
import re
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (BootMonitor, build_commands, flash_image, remove_tree, run_checks, run_tool, tempdir,
                     write_settings)

LINE = re.compile(r"^\[([^\]]+)\] (.*)$")


def board_lines(text, name):
    out = []
    for line in text.split("\n"):
        m = LINE.match(line)
        if m and m.group(1) == name:
            out.append(m.group(2))
    return out


def table(text):
    lines = text.rstrip("\n").split("\n")
    start = max(i for i, l in enumerate(lines) if l.startswith("port "))
    rows = [re.split(r"  +", l.strip()) for l in lines[start + 1:]]
    return lines[start], rows


class Work:
    """A folder with the image and settings that find no board on their own."""

    def __init__(self, binary):
        self.binary = binary
        rnd = random.Random(5)
        self.work = tempdir("boards")
        self.image = bytes(rnd.getrandbits(8) for _ in range(2000))
        self.path = os.path.join(self.work, "img.bin")
        with open(self.path, "wb") as f:
            f.write(self.image)
        self.settings = write_settings(os.path.join(self.work, "s.ini"), DeviceBackend="usb",
                                       BootMonitorPort=os.path.join(self.work, "no-such-tty"))
        self.monitors = []

    def close(self):
        for m in self.monitors:
            m.close()
        remove_tree(self.work)


def check_one_lost(chk, w):
    binary, work, image, path, settings = w.binary, w.work, w.image, w.path, w.settings
    commands = build_commands(image, False)
    wire = "".join(commands).encode()

    # Three boards; the second is unplugged in the middle of its third page.
    monitors = w.monitors = [BootMonitor(), BootMonitor(hang_up_after=2 + 64 * 2 + 20), BootMonitor()]
    names = [os.path.relpath(m.path, "/dev") for m in monitors]
    args = ["--settings", settings, "--data-dir", work, "flash-file", path]
    for m in monitors:
        args += ["--port", m.path]
    t0 = time.monotonic()
    r = run_tool(binary, args, timeout=120)
    elapsed = time.monotonic() - t0
    text = r.text()
    chk.eq("exit code with one board failed", r.rc, 1)
    for i in (0, 2):
        chk.eq("board %d: flash" % i, monitors[i].flash(), flash_image(image))
        chk.eq("board %d: bytes on the wire" % i, bytes(monitors[i].received), wire)
        msgs = [l[17:] for l in board_lines(text, names[i]) if re.match(r"\d\d/\d\d/\d{4} \d\d:\d\d ", l)]
        chk.eq("board %d: its stamped lines" % i, msgs, ["Start flash programming", "Done"])
    lost = [l[17:] for l in board_lines(text, names[1]) if re.match(r"\d\d/\d\d/\d{4} \d\d:\d\d ", l)]
    chk.ok("lost board: ends with its failure, no Done",
           len(lost) == 2 and lost[0] == "Start flash programming" and "Done" not in lost, repr(lost))
    header, rows = table(text)
    chk.eq("table header", re.split(r"  +", header.strip()), ["port", "result", "bytes", "seconds"])
    chk.eq("table ports", [row[0] for row in rows], [m.path for m in monitors])
    chk.eq("table results", [row[1] if row[1] == "Done" else "failed" for row in rows], ["Done", "failed", "Done"])
    # The image's bytes as queued, as the history counts them, not the commands on the wire.
    chk.eq("table bytes of the good boards", [int(rows[i][2]) for i in (0, 2)], [len(image)] * 2)
    chk.ok("table: the lost board's failure line", rows[1][1].startswith(("Port lost:", "Write failed:")), rows[1][1])
    chk.ok("stderr says how many failed", b"1 of 3 boards failed" in r.err, repr(r.err))
    # In parallel: three boards take about as long as one (one string per 50 ms each).
    one = len(commands) * 0.05
    chk.note("3 boards, %d strings each: %.1f s (one board alone: about %.1f s)" % (len(commands), elapsed, one))
    chk.ok("boards run in parallel", elapsed < 2.5 * one + 5, "%.1f s" % elapsed)


def check_two_good(chk, w):
    binary, work, image, path, settings = w.binary, w.work, w.image, w.path, w.settings
    # All good: exit 0, and a port named twice is one board.
    monitors = w.monitors = [BootMonitor(), BootMonitor()]
    args = ["--settings", settings, "--data-dir", work, "flash-file", path,
            "--port", monitors[0].path, "--port", monitors[1].path, "--port", monitors[0].path]
    r = run_tool(binary, args, timeout=120)
    chk.eq("two good boards: exit code", r.rc, 0)
    chk.eq("two good boards: both flashed", [m.flash() == flash_image(image) for m in monitors], [True, True])
    _, rows = table(r.text())
    chk.eq("two good boards: table", [(row[0], row[1]) for row in rows],
           [(monitors[0].path, "Done"), (monitors[1].path, "Done")])


def check_missing_port(chk, w):
    binary, work, path, settings = w.binary, w.work, w.path, w.settings
    monitors = w.monitors = [BootMonitor()]
    # A port that cannot be opened fails that board only.
    missing = os.path.join(work, "no-such-port")
    args = ["--settings", settings, "--data-dir", work, "flash-file", path,
            "--port", missing, "--port", monitors[0].path]
    r = run_tool(binary, args, timeout=120)
    chk.eq("missing port: exit code", r.rc, 1)
    _, rows = table(r.text())
    chk.eq("missing port: results", [row[1].split(" ")[0] for row in rows], ["Could", "Done"])


if __name__ == "__main__":
    run_checks([check_one_lost, check_two_good, check_missing_port], Work)
