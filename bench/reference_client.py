#!/usr/bin/env python3
"""The least a client of the boot monitor can do to flash an image: the reference that bench/run
times the tool against. It builds the same queue (two mode-register writes behind "N#", each
page's 64 word writes as one string and its erase-and-write command, GPNVM bit 1), writes each
string at once, and after a page or GPNVM command reads the flash controller's status register
again the moment each answer comes, until it is ready. No log, no events, no history.

    reference_client.py PORT IMAGE

Prints the seconds from opening the port to the last command's ready, and exits 1 when the
controller reports an error.
"""

import os
import struct
import sys
import termios
import time
import tty

FLASH = 0x00080000
FMR, FCR, FSR = 0x400E0800, 0x400E0804, 0x400E0808
STATUS_READ = b"w%08X,#" % FSR


def write_word(address, value):
    return b"W%08X,%08X#" % (address, value)


def queue(image):
    """(bytes, what to wait for) in the order the monitor takes them."""
    out = [(b"N#" + write_word(FMR, 0x500), "normal"), (write_word(FMR, 0x500), None)]
    pages = len(image) // 256 + 1
    padded = image + bytes(pages * 256 - len(image))
    for page in range(pages):
        words = struct.unpack_from("<64I", padded, page * 256)
        out.append((b"".join(write_word(FLASH + page * 256 + 4 * k, w) for k, w in enumerate(words)), None))
        out.append((write_word(FCR, 0x5A << 24 | page << 8 | 0x03), "ready"))
    out.append((write_word(FCR, 0x5A << 24 | 1 << 8 | 0x0B), "ready"))
    return out


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_exact(fd, n):
    got = b""
    while len(got) < n:
        chunk = os.read(fd, n - len(got))
        if not chunk:
            sys.exit("reference client: the board went away")
        got += chunk
    return got


def main():
    port, image_file = sys.argv[1], sys.argv[2]
    with open(image_file, "rb") as f:
        image = f.read()
    entries = queue(image)
    start = time.perf_counter()
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIFLUSH)
    for data, after in entries:
        write_all(fd, data)
        if after == "normal":
            read_exact(fd, 2)
        elif after == "ready":
            while True:
                write_all(fd, STATUS_READ)
                fsr = struct.unpack("<I", read_exact(fd, 4))[0]
                if fsr & 0b110:
                    sys.exit("reference client: the flash controller refused a command (FSR %08X)" % fsr)
                if fsr & 1:
                    break
    took = time.perf_counter() - start
    os.close(fd)
    print("%.4f" % took)


if __name__ == "__main__":
    main()
