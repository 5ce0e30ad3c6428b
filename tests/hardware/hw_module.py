"""The real module, opt-in.

  hw_module.py FWMANAGER board   needs FWM_TEST_BOARD=/dev/ttyACMn, a module in boot mode:
      the identity read (flash-file --pace ready logs "Board id:"), then a flash of a small
      known image with --verify, which reads the whole image back and checks the boot bit.
  hw_module.py FWMANAGER audio   needs FWM_TEST_AUDIO=vid_XXXX&pid_YYYY, a running module:
      one configuration write (write-config with the default actions).

Without the variable the check prints why and exits 77, which ctest reports as skipped.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def run(binary, work, args):
    ini = os.path.join(work, "fwmanager.ini")
    with open(ini, "w") as f:
        f.write("[Settings]\nDeviceBackend=usb\nLogFile=none\n")
    p = subprocess.run([binary, "--settings", ini, "--data-dir", work] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=540)
    out, err = p.stdout.decode("latin-1"), p.stderr.decode("latin-1")
    print(out + err)
    return p.returncode, out + err


def board(binary, work):
    port = os.environ.get("FWM_TEST_BOARD")
    if not port:
        print("SKIP: set FWM_TEST_BOARD=/dev/ttyACMn (a module in boot mode) to flash a real board")
        return SKIPPED
    # A small known image: 4 KB of a counting pattern, so a page written in the wrong place or
    # a stuck bit shows in the read-back.
    image = os.path.join(work, "known.bin")
    with open(image, "wb") as f:
        f.write(bytes(i & 0xFF for i in range(4096)))
    rc, text = run(binary, work, ["flash-file", "--pace", "ready", "--verify", "--port", port, image])
    failures = [w for w in ("Board id:",) if w not in text] + [w for w in ("Verify failed",) if w in text]
    if rc != 0 or failures:
        print("FAIL: exit %d, %s" % (rc, failures))
        return 1
    return 0


def audio(binary, work):
    filter_ = os.environ.get("FWM_TEST_AUDIO")
    if not filter_:
        print("SKIP: set FWM_TEST_AUDIO=vid_XXXX&pid_YYYY (a running module) to write its configuration")
        return SKIPPED
    rc, text = run(binary, work, ["write-config", "--filter", filter_])
    if rc != 0 or "Flash updated!" not in text:
        print("FAIL: exit %d" % rc)
        return 1
    return 0


def main():
    binary, which = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="fwm_hw_")
    try:
        return {"board": board, "audio": audio}[which](binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
