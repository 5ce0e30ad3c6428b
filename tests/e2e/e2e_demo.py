"""The demo of tools/run without its build step: tools/make-demo generates the demo server and
settings, http.server serves them on 127.0.0.1, and `versions` and `flash-cpu` run
on the simulated module. What the module keeps must be the demo images deciphered (and, for the
CPU image, patched) by the python readings of the cipher and descriptor rules."""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (Checker, FirmwareServer, Ini, cipher, flash_image, patch_descriptors, remove_tree,
                     run_tool, stamped_messages, tempdir)

KEYS = ["Manufacturer", "DeviceName", "VID", "PID", "FeedBack", "FeedBack1"]
MAKE_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make-demo")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    binary = sys.argv[1]
    chk = Checker("e2e_demo")
    demo = tempdir("demo")
    server = FirmwareServer(os.path.join(demo, "www"))
    try:
        subprocess.run([sys.executable, MAKE_DEMO, demo, binary, str(server.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        settings = ["--settings", os.path.join(demo, "fwmanager.ini"), "--data-dir", os.path.join(demo, "data")]
        phrase = read(os.path.join(demo, "passphrase")).decode().splitlines()[0]
        chk.eq("pass phrase length", len(phrase), 35)

        r = run_tool(binary, settings + ["versions"])
        chk.eq("versions: exit code", r.rc, 0)
        chk.eq("versions: two versions in map order", r.text(), "1.10 OEM\n1.09 OEM\n")

        plain = read(os.path.join(demo, "plain", "cpu_v110.bin"))
        chk.eq("CPU image on the server is enciphered with the demo pass phrase",
               read(os.path.join(demo, "www", "fw", "cpu_v110.bin")), cipher(plain, phrase))

        r = run_tool(binary, settings + ["flash-cpu"])
        chk.eq("flash-cpu: exit code", r.rc, 0)
        fw_map = Ini(read(os.path.join(demo, "www", "fw", "config_oem.ini")), from_file=False)
        offsets = {k: fw_map.read("1.10 OEM", k) for k in KEYS}
        chk.ok("the map gives every offset", all(offsets.values()), str(offsets))
        stored = Ini.load(os.path.join(demo, "data", "params.ini"))
        fields = {k: stored.read("Parameters", k) for k in KEYS}
        patched, messages = patch_descriptors(plain, fields, offsets)
        chk.ok("the demo parameters change the image", patched != plain)
        # The demo flashes in ready pace: the board's identifier before the first page, one
        # summary line before "Done".
        want = ["Looking for device...", "Please Wait...", "Firmware map available"] + messages + \
            ["Board id: <32 hex digits>", "Start flash programming", "<n> bytes in <t> s", "Done"]
        got = [re.sub(r"^Board id: [0-9A-F]{32}$", "Board id: <32 hex digits>",
                      re.sub(r"^\d+ bytes in \d+\.\d\d s$", "<n> bytes in <t> s", m))
               for m in stamped_messages(r.text()) if m]
        chk.eq("flash-cpu: log lines", got, want)
        chk.eq("flash-cpu: no string reached the flash while it was busy",
               read(os.path.join(demo, "sim", "errors")), b"")
        flash = read(os.path.join(demo, "sim", "flash.bin"))
        chk.eq("flash-cpu: the module holds the patched image", flash, flash_image(patched))
        chk.eq("flash-cpu: GPNVM bits", read(os.path.join(demo, "sim", "gpnvm")).decode().split(),
               ["GPNVM0=1", "GPNVM1=1", "GPNVM2=0"])

        # flash-cpld takes the same road (checked by e2e_flash_jobs); here only its image.
        chk.eq("CPLD image on the server is enciphered with the demo pass phrase",
               read(os.path.join(demo, "www", "fw", "xc3.html")),
               cipher(read(os.path.join(demo, "plain", "xc3.bin")), phrase))
    finally:
        server.close()
        remove_tree(demo)
    chk.finish()


if __name__ == "__main__":
    main()
