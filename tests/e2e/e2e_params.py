"""`fwmanager params`, `params set` and `params clear` against the device parameters rules: keys
read as "Feedback"/"Feedback1" and written as "FeedBack"/"FeedBack1", case-blind, quotes lost on
loading, other entries kept, and the file rewritten by the INI writer rules (CR LF)."""

import os
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import Checker, Ini, remove_tree, run_tool, tempdir, write_settings

SHOWN = ["DeviceName", "Manufacturer", "VID", "PID", "FeedBack", "FeedBack1"]
READ_AS = ["DeviceName", "Manufacturer", "VID", "PID", "Feedback", "Feedback1"]

HAND_MADE = """; written by hand
[other]
a=1
[PARAMETERS]
devicename = Studio Box
Manufacturer="Acme"
vid=0x1234
feedback=500
FEEDBACK1='4'
Note=keep
"""


def fields_of(ini):
    return [ini.read("Parameters", k) for k in READ_AS]


def saved(ini, values):
    for k, v in zip(SHOWN, values):
        ini.write("Parameters", k, v)
    return ini.render()


def main():
    binary = sys.argv[1]
    chk = Checker("e2e_params")
    work = tempdir("params")
    path = os.path.join(work, "params.ini")
    settings = write_settings(os.path.join(work, "fwmanager.ini"))

    def run(args):
        return run_tool(binary, ["--settings", settings, "--data-dir", work] + args)

    def current():
        with open(path, "rb") as f:
            return f.read()

    try:
        r = run(["params"])
        chk.eq("no file: exit code", r.rc, 0)
        chk.eq("no file: fields", r.text(), "".join(k + "=\n" for k in SHOWN))

        with open(path, "w", newline="") as f:
            f.write(HAND_MADE)
        ini = Ini(HAND_MADE.encode())
        values = fields_of(ini)
        r = run(["params"])
        chk.eq("hand-made file: fields", r.text(), "".join("%s=%s\n" % kv for kv in zip(SHOWN, values)))

        values[3] = "0x5678"
        values[0] = "Studio = Box 2"
        r = run(["params", "set", "PID=0x5678", "DeviceName=Studio = Box 2"])
        chk.eq("set: exit code", r.rc, 0)
        chk.eq("set: file bytes", current(), saved(Ini(HAND_MADE.encode()), values))

        before = current()
        values = ["", "", "", "", "", values[5]]
        r = run(["params", "clear"])
        chk.eq("clear: exit code", r.rc, 0)
        chk.eq("clear: file bytes (feedback kept)", current(), saved(Ini(before), values))

        os.remove(path)
        r = run(["params", "clear"])
        chk.eq("clear without a file: file bytes", current(),
               b"[Parameters]\r\nDeviceName=\r\nManufacturer=\r\nVID=\r\nPID=\r\nFeedBack=\r\nFeedBack1=\r\n")
    finally:
        remove_tree(work)
    chk.finish()


if __name__ == "__main__":
    main()
