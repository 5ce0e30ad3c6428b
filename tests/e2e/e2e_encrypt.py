"""`fwmanager encrypt FILE` against an independent cipher: RC4 keyed with the 20-byte SHA-1 digest
of the pass phrase, the permutation carried from block to block, i and j restarted at every
8192-byte block."""

import os
import random
import signal
import subprocess
import sys
import time
import hashlib

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import cipher, cipher_with_key, remove_tree, run_checks, run_tool, tempdir, write_settings

SIZES = [0, 1, 8191, 8192, 8193, 3 * 8192 + 5]
PHRASE = "Kx7!q2#Lm9@vB4$nR8%tY1^wE6&uI3*oP0("  # 35 printable characters
assert len(PHRASE) == 35


def writing_companion(pid, folder, source):
    """Whether the process holds a file open for writing in folder other than the source."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            target = os.readlink(os.path.join(fd_dir, fd))
            if target.startswith(folder + "/") and target != source:
                return True
    except OSError:
        pass
    return False


def kill_while_writing(chk, binary, settings, phrase_file, folder):
    os.mkdir(folder)
    source = os.path.join(folder, "big.bin")
    with open(source, "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
    old = b"old companion"
    with open(source + ".enc", "wb") as f:
        f.write(old)
    # A fast machine may finish before the kill lands: try a few times.
    for attempt in range(5):
        p = subprocess.Popen([binary, "--settings", settings, "encrypt", source, "--pass-phrase-file", phrase_file],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while p.poll() is None and not writing_companion(p.pid, folder, source):
            time.sleep(0.001)
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
            chk.eq("killed while writing: folder", sorted(os.listdir(folder)), ["big.bin", "big.bin.enc"])
            with open(source + ".enc", "rb") as f:
                chk.eq("killed while writing: old companion", f.read(), old)
            return
        p.wait()
        with open(source + ".enc", "wb") as f:
            f.write(old)
    chk.note("killed while writing: the run always ended before the kill; not checked")


class Work:
    """A folder with the pass phrase file and settings whose PassPhrase is not that one."""

    def __init__(self, binary):
        self.binary = binary
        self.work = tempdir("encrypt")
        self.phrase_file = os.path.join(self.work, "phrase.txt")
        with open(self.phrase_file, "w") as f:
            f.write(PHRASE + "\nsecond line is not part of it\n")
        self.settings = write_settings(os.path.join(self.work, "fwmanager.ini"), PassPhrase="not-this-one")

    def close(self):
        remove_tree(self.work)


def check_reference(chk, w):
    # The reference itself, on the published RC4 vectors (shorter than one block).
    chk.eq("reference: RC4 vector Key", cipher_with_key(b"Plaintext", b"Key").hex(), "bbf316e8d940af0ad3")
    chk.eq("reference: RC4 vector Wiki", cipher_with_key(b"pedia", b"Wiki").hex(), "1021bf0420")
    chk.eq("reference: SHA-1 of abc", hashlib.sha1(b"abc").hexdigest(), "a9993e364706816aba3e25717850c26c9cd0d89d")


def check_sizes(chk, w):
    binary, work, settings, phrase_file = w.binary, w.work, w.settings, w.phrase_file
    rnd = random.Random(3310)
    for size in SIZES:
        data = bytes(rnd.getrandbits(8) for _ in range(size))
        path = os.path.join(work, "plain_%d.bin" % size)
        with open(path, "wb") as f:
            f.write(data)
        r = run_tool(binary, ["--settings", settings, "encrypt", path, "--pass-phrase-file", phrase_file])
        what = "size %d" % size
        if not chk.eq(what + ": exit code", r.rc, 0):
            chk.note(repr(r))
            continue
        chk.eq(what + ": stdout", r.out, b"")
        with open(path + ".enc", "rb") as f:
            chk.eq(what + ": .enc bytes", f.read(), cipher(data, PHRASE))
        with open(path, "rb") as f:
            chk.eq(what + ": source untouched", f.read(), data)


def setting_source(w):
    """setting.bin, 100 bytes, with a 5000-byte .enc beside it."""
    data = bytes(random.Random(3311).getrandbits(8) for _ in range(100))
    path = os.path.join(w.work, "setting.bin")
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".enc", "wb") as f:
        f.write(b"\x00" * 5000)
    return data, path


def check_pass_phrase_setting(chk, w):
    binary, work = w.binary, w.work
    # Without the file the PassPhrase setting keys it; an existing .enc is replaced whole.
    data, path = setting_source(w)
    settings2 = write_settings(os.path.join(work, "phrase.ini"), PassPhrase=PHRASE)
    r = run_tool(binary, ["--settings", settings2, "encrypt", path])
    chk.eq("PassPhrase setting: exit code", r.rc, 0)
    with open(path + ".enc", "rb") as f:
        chk.eq("PassPhrase setting: .enc replaced", f.read(), cipher(data, PHRASE))


def check_empty_pass_phrase(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    _, path = setting_source(w)
    # An empty pass phrase is no key: refused, naming the file, and the companion stays.
    empty_file = os.path.join(work, "empty_phrase.txt")
    open(empty_file, "w").close()
    with open(path + ".enc", "rb") as f:
        before = f.read()
    r = run_tool(binary, ["--settings", settings, "encrypt", path, "--pass-phrase-file", empty_file])
    chk.eq("empty pass phrase: exit code", r.rc, 2)
    chk.ok("empty pass phrase: names the file", empty_file.encode() in r.err, repr(r))
    with open(path + ".enc", "rb") as f:
        chk.eq("empty pass phrase: .enc untouched", f.read(), before)


def check_killed_while_writing(chk, w):
    # Killed while the companion is written: the old companion stays whole and nothing
    # else is left in the folder.
    kill_while_writing(chk, w.binary, w.settings, w.phrase_file, os.path.join(w.work, "killed"))


def check_missing_source(chk, w):
    binary, work, settings, phrase_file = w.binary, w.work, w.settings, w.phrase_file
    # A source that cannot be read: the job fails with one line on stderr.
    r = run_tool(binary, ["--settings", settings, "encrypt", os.path.join(work, "nope.bin"),
                          "--pass-phrase-file", phrase_file])
    chk.eq("missing source: exit code", r.rc, 1)
    chk.ok("missing source: message", r.err.strip() != b"", repr(r))


if __name__ == "__main__":
    run_checks([check_reference, check_sizes, check_pass_phrase_setting, check_empty_pass_phrase,
                check_killed_while_writing, check_missing_source], Work)
