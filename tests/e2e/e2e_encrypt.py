"""`fwmanager encrypt FILE` against an independent cipher: RC4 keyed with the 20-byte SHA-1 digest
of the pass phrase, the permutation carried from block to block, i and j restarted at every
8192-byte block."""

import os
import random
import sys
import hashlib

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import Checker, cipher, cipher_with_key, remove_tree, run_tool, tempdir, write_settings

SIZES = [0, 1, 8191, 8192, 8193, 3 * 8192 + 5]
PHRASE = "Kx7!q2#Lm9@vB4$nR8%tY1^wE6&uI3*oP0("  # 35 printable characters
assert len(PHRASE) == 35


def main():
    binary = sys.argv[1]
    chk = Checker("e2e_encrypt")
    rnd = random.Random(3310)
    work = tempdir("encrypt")
    try:
        # The reference itself, on the published RC4 vectors (shorter than one block).
        chk.eq("reference: RC4 vector Key", cipher_with_key(b"Plaintext", b"Key").hex(), "bbf316e8d940af0ad3")
        chk.eq("reference: RC4 vector Wiki", cipher_with_key(b"pedia", b"Wiki").hex(), "1021bf0420")
        chk.eq("reference: SHA-1 of abc", hashlib.sha1(b"abc").hexdigest(), "a9993e364706816aba3e25717850c26c9cd0d89d")

        phrase_file = os.path.join(work, "phrase.txt")
        with open(phrase_file, "w") as f:
            f.write(PHRASE + "\nsecond line is not part of it\n")
        settings = write_settings(os.path.join(work, "fwmanager.ini"), PassPhrase="not-this-one")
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

        # Without the file the PassPhrase setting keys it; an existing .enc is replaced whole.
        data = bytes(rnd.getrandbits(8) for _ in range(100))
        path = os.path.join(work, "setting.bin")
        with open(path, "wb") as f:
            f.write(data)
        with open(path + ".enc", "wb") as f:
            f.write(b"\x00" * 5000)
        settings2 = write_settings(os.path.join(work, "phrase.ini"), PassPhrase=PHRASE)
        r = run_tool(binary, ["--settings", settings2, "encrypt", path])
        chk.eq("PassPhrase setting: exit code", r.rc, 0)
        with open(path + ".enc", "rb") as f:
            chk.eq("PassPhrase setting: .enc replaced", f.read(), cipher(data, PHRASE))

        # An empty pass phrase still keys the cipher: the digest of no bytes.
        empty_file = os.path.join(work, "empty_phrase.txt")
        open(empty_file, "w").close()
        r = run_tool(binary, ["--settings", settings, "encrypt", path, "--pass-phrase-file", empty_file])
        chk.eq("empty pass phrase: exit code", r.rc, 0)
        if r.rc == 0:
            with open(path + ".enc", "rb") as f:
                chk.eq("empty pass phrase: .enc bytes", f.read(), cipher(data, ""))
        else:
            chk.note(repr(r))

        # A source that cannot be read: the job fails with one line on stderr.
        r = run_tool(binary, ["--settings", settings, "encrypt", os.path.join(work, "nope.bin"),
                              "--pass-phrase-file", phrase_file])
        chk.eq("missing source: exit code", r.rc, 1)
        chk.ok("missing source: message", r.err.strip() != b"", repr(r))
    finally:
        remove_tree(work)
    chk.finish()


if __name__ == "__main__":
    main()
