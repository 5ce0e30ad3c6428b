"""`fwmanager commands FILE [--secure]` against an independent reading of the command builder:
two mode-register writes, size div 256 + 1 pages of 64 word writes each followed by the page's
commit, a partial last word zero-padded, GPNVM bit 1, and bit 0 only with --secure."""

import os
import random
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import build_commands, remove_tree, run_checks, run_tool, tempdir, write_settings

SIZES = [0, 1, 3, 4, 5, 255, 256, 257, 511, 512, 1000, 4096 + 3, 65536]
# Queue lengths for these sizes, counted by hand: 2 + 2 * (n div 256 + 1) + 1.
EXPECTED_LENGTHS = {0: 5, 255: 5, 256: 7, 1000: 11, 65536: 517}


class Work:
    def __init__(self, binary):
        self.binary = binary
        self.work = tempdir("commands")
        self.settings = write_settings(os.path.join(self.work, "fwmanager.ini"))

    def close(self):
        remove_tree(self.work)


def check_queues(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    rnd = random.Random(20240611)
    for size in SIZES:
        image = bytes(rnd.getrandbits(8) for _ in range(size))
        # A word with its top bit set must print as eight digits, no sign.
        if size >= 8:
            image = b"\xff\xff\xff\xff" + image[4:]
        path = os.path.join(work, "image_%d.bin" % size)
        with open(path, "wb") as f:
            f.write(image)
        for secure in (False, True):
            args = ["--settings", settings, "--data-dir", work, "commands", path] + (["--secure"] if secure else [])
            r = run_tool(binary, args)
            what = "size %d%s" % (size, " --secure" if secure else "")
            if not chk.eq(what + ": exit code", r.rc, 0):
                chk.note(repr(r))
                continue
            want = build_commands(image, secure)
            got = r.text().split("\n")
            chk.eq(what + ": output ends with a line end", got[-1] if got else None, "")
            got = got[:-1]
            chk.eq(what + ": queue", got, want)
            if size in EXPECTED_LENGTHS:
                chk.eq(what + ": queue length", len(got), EXPECTED_LENGTHS[size] + (1 if secure else 0))
            chk.eq(what + ": stderr", r.err, b"")


def check_first_word(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    # The four bytes 11 22 33 44 give the first word 44332211.
    path = os.path.join(work, "four.bin")
    with open(path, "wb") as f:
        f.write(bytes([0x11, 0x22, 0x33, 0x44]))
    r = run_tool(binary, ["--settings", settings, "commands", path])
    lines = r.text().split("\n")
    chk.eq("four bytes: first page starts", lines[2][:38] if len(lines) > 2 else None,
           "W00080000,44332211#W00080004,00000000#")


def check_missing_file(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    # A missing file is a failure of the job, told on stderr.
    r = run_tool(binary, ["--settings", settings, "commands", os.path.join(work, "missing.bin")])
    chk.eq("missing file: exit code", r.rc, 1)
    chk.ok("missing file: message on stderr", r.err.strip() != b"", repr(r))
    chk.ok("missing file: nothing on stdout", r.out == b"", repr(r))


def check_refused_files(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    # What is not a regular file, or is larger than the monitor takes, is refused before
    # it is read: one line naming the file, not a crash after filling the memory.
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    for label, path, reason in [("endless device", "/dev/zero", "it is not a regular file"),
                                ("one byte past the largest image", big,
                                 "16777216 bytes, the boot monitor takes at most 16777215 bytes")]:
        r = run_tool(binary, ["--settings", settings, "commands", path])
        chk.eq(label + ": exit code", r.rc, 1)
        chk.eq(label + ": message", r.err.decode(errors="replace"),
               "fwmanager: Could not read file %s: %s\n" % (path, reason))
        chk.ok(label + ": nothing on stdout", r.out == b"", repr(r))


if __name__ == "__main__":
    run_checks([check_queues, check_first_word, check_missing_file, check_refused_files], Work)
