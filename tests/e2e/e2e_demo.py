"""The demo of tools/run without its build step: tools/make-demo generates the demo server and
settings, http.server serves them on 127.0.0.1, and `versions` and `flash-cpu` run
on the simulated module. What the module keeps must be the demo images deciphered (and, for the
CPU image, patched) by the python readings of the cipher and descriptor rules."""

import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (FirmwareServer, Ini, cipher, flash_image, patch_descriptors, remove_tree,
                     run_checks, run_tool, stamped_messages, tempdir)

KEYS = ["Manufacturer", "DeviceName", "VID", "PID", "FeedBack", "FeedBack1"]
MAKE_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make-demo")
TOOLS_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Demo:
    """What tools/run sets up, without its build step: the demo folder and its server."""

    def __init__(self, binary):
        self.binary = binary
        self.dir = tempdir("demo")
        self.server = FirmwareServer(os.path.join(self.dir, "www"))
        subprocess.run([sys.executable, MAKE_DEMO, self.dir, binary, str(self.server.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        self.settings = ["--settings", os.path.join(self.dir, "fwmanager.ini"),
                         "--data-dir", os.path.join(self.dir, "data")]
        self.phrase = read(os.path.join(self.dir, "passphrase")).decode().splitlines()[0]

    def close(self):
        self.server.close()
        remove_tree(self.dir)


def check_versions(chk, d):
    binary, demo, settings, phrase = d.binary, d.dir, d.settings, d.phrase
    chk.eq("pass phrase length", len(phrase), 35)

    r = run_tool(binary, settings + ["versions"])
    chk.eq("versions: exit code", r.rc, 0)
    chk.eq("versions: two versions in map order", r.text(), "1.10 OEM\n1.09 OEM\n")

    plain = read(os.path.join(demo, "plain", "cpu_v110.bin"))
    chk.eq("CPU image on the server is enciphered with the demo pass phrase",
           read(os.path.join(demo, "www", "fw", "cpu_v110.bin")), cipher(plain, phrase))

    # flash-cpld takes the same road (checked by e2e_flash_jobs); here only its image.
    chk.eq("CPLD image on the server is enciphered with the demo pass phrase",
           read(os.path.join(demo, "www", "fw", "xc3.html")),
           cipher(read(os.path.join(demo, "plain", "xc3.bin")), phrase))


def check_flash_cpu(chk, d):
    binary, demo, settings = d.binary, d.dir, d.settings
    plain = read(os.path.join(demo, "plain", "cpu_v110.bin"))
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


def tools_run(d, state, args):
    """tools/run ARGS on the demo folder with the built binary (no set-up, no build); the user's
    state folder is `state`."""
    env = dict(os.environ, FWM_BINARY=d.binary, FWM_DEMO_DIR=d.dir, XDG_STATE_HOME=state)
    for k in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    p = subprocess.run(["bash", TOOLS_RUN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, env=env, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def paths_of(text):
    return {line.split(": ", 1)[0]: line.split(": ", 1)[1].split(" (")[0] for line in text.splitlines() if ": " in line}


def check_tools_run(chk, d):
    """tools/run keeps the demo in its own world, and --set adds settings for one run."""
    state = os.path.join(d.dir, "user-state")
    os.makedirs(state)
    settings_file = os.path.join(d.dir, "fwmanager.ini")

    rc, out, err = tools_run(d, state, ["paths"])
    chk.eq("paths: exit code", rc, 0)
    got = paths_of(out)
    chk.eq("paths: the demo's settings", got.get("settings"), settings_file)
    chk.eq("paths: the demo's own log file", got.get("log"), os.path.join(d.dir, "fwmanager.log"))
    chk.eq("paths: the demo's own history", got.get("history"), os.path.join(d.dir, "history.sqlite"))

    rc, out, err = tools_run(d, state, ["--set", "LogFile=run.log", "--set", "SimBoards=3", "--set=Station=demo-bench",
                                        "paths"])
    chk.eq("--set paths: exit code", rc, 0)
    got = paths_of(out)
    chk.eq("--set paths: this run's settings are the demo's own file", got.get("settings"), settings_file)
    chk.eq("--set paths: LogFile given, counted from the demo folder", got.get("log"),
           os.path.join(d.dir, "run.log"))
    chk.eq("--set paths: the demo's history stays", got.get("history"), os.path.join(d.dir, "history.sqlite"))
    with open(settings_file, encoding="latin-1", newline="") as f:
        demo_settings = f.read()
    # The file that messages name stays as the run read it; the next run makes it afresh.
    chk.ok("--set: the given keys are in the demo's settings after the run",
           demo_settings.endswith("; tools/run --set, for this run only\r\nLogFile=run.log\r\nSimBoards=3\r\n"
                                  "Station=demo-bench\r\n"), demo_settings)
    chk.eq("--set: the demo's own LogFile line gave way", demo_settings.count("LogFile="), 1)
    rc, out, err = tools_run(d, state, ["paths"])
    with open(settings_file, encoding="latin-1") as f:
        demo_settings = f.read()
    chk.ok("a run without --set: the demo's settings without the keys",
           "SimBoards" not in demo_settings and "run.log" not in demo_settings and "Station" not in demo_settings,
           demo_settings)
    chk.eq("a run without --set: the demo's own log file", paths_of(out).get("log"),
           os.path.join(d.dir, "fwmanager.log"))
    # A message about the settings names the file that is there.
    rc, out, err = tools_run(d, state, ["--set", "SimBoards=0", "paths"])
    chk.eq("--set SimBoards=0: exit code", rc, 2)
    chk.ok("--set SimBoards=0: the message names the demo's settings file", settings_file in err, err)

    # Three boards for one run: a flash with --all-boards reaches each.
    rc, out, err = tools_run(d, state, ["--set", "SimBoards=3", "--set", "Station=demo-bench",
                                        "flash-cpu", "--all-boards"])
    chk.eq("--set SimBoards=3 flash-cpu --all-boards: exit code", rc, 0)
    rc, out, err = tools_run(d, state, ["history", "--json"])
    rows = [json.loads(line) for line in out.splitlines()]
    chk.eq("history: one record per board, in the demo's history", len(rows), 3)
    chk.eq("history: the station given for that run", sorted({r.get("station") for r in rows}), ["demo-bench"])
    chk.ok("the demo's log file has the flash", os.path.exists(os.path.join(d.dir, "fwmanager.log")))
    chk.eq("the user's state folder stays empty", sorted(os.listdir(state)), [])

    for label, args in [("--set without KEY=VALUE", ["--set", "SimBoards", "paths"]),
                        ("--set without a value", ["--set"])]:
        rc, out, err = tools_run(d, state, args)
        chk.eq(label + ": exit code", rc, 2)
        chk.ok(label + ": one line on stderr", err.startswith("tools/run: --set"), err)


def check_spool_in_demo(chk, d):
    """A demo run with a PostgreSQL history that does not answer keeps its spool in the demo
    folder, not in the user's state folder."""
    state = os.path.join(d.dir, "user-state")
    os.makedirs(state)
    # Port 1 on the loopback refuses at once.
    history = "--set", "History=postgresql://station@127.0.0.1:1/flashes"
    rc, out, err = tools_run(d, state, [*history, "flash-cpu"])
    chk.eq("flash-cpu with a history that refuses: exit code", rc, 0)
    chk.ok("flash-cpu: the record is spooled", "History spooled: 1 record waits for the server" in err, err)
    spool = os.path.join(d.dir, "state", "fwmanager", "history-spool.sqlite")
    rc, out, err = tools_run(d, state, [*history, "paths"])
    chk.eq("paths: the demo's spool", paths_of(out).get("history spool"), spool)
    chk.ok("the spool is in the demo folder", os.path.isfile(spool))
    chk.eq("the user's state folder stays empty", sorted(os.listdir(state)), [])


if __name__ == "__main__":
    run_checks([check_versions, check_flash_cpu, check_tools_run, check_spool_in_demo], Demo)
