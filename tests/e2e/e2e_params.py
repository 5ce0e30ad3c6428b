"""`fwmanager params`, `params set` and `params clear` against the device parameters rules: keys
read as "Feedback"/"Feedback1" and written as "FeedBack"/"FeedBack1", case-blind, quotes lost on
loading, other entries kept, and the file rewritten by the INI writer rules (CR LF)."""

import os
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import Ini, remove_tree, run_checks, run_tool, tempdir, write_settings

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


class Work:
    """A folder of its own with settings, where params.ini is looked for."""

    def __init__(self, binary):
        self.binary = binary
        self.work = tempdir("params")
        self.path = os.path.join(self.work, "params.ini")
        self.settings = write_settings(os.path.join(self.work, "fwmanager.ini"))

    def run(self, args):
        return run_tool(self.binary, ["--settings", self.settings, "--data-dir", self.work] + args)

    def current(self):
        with open(self.path, "rb") as f:
            return f.read()

    def close(self):
        remove_tree(self.work)


def check_no_file(chk, w):
    run = w.run
    r = run(["params"])
    chk.eq("no file: exit code", r.rc, 0)
    chk.eq("no file: fields", r.text(), "".join(k + "=\n" for k in SHOWN))


def check_edit(chk, w):
    path, run, current = w.path, w.run, w.current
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


if __name__ == "__main__":
    run_checks([check_no_file, check_edit], Work)
