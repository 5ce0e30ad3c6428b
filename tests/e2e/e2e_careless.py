"""Careless and concurrent use of the command line: one board named several ways is flashed
once, writers started at once keep each other's rows, a lost standard output is a failure, an
empty pass phrase or image is refused, a FIFO never hangs the tool, numbers that do not fit
and tabs in stored texts are reported, and an interrupted flash says so."""

import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (BootMonitor, build_commands, remove_tree, run_checks, run_tool, tempdir,
                     write_settings)


def env():
    e = dict(os.environ)
    e.setdefault("QT_QPA_PLATFORM", "offscreen")
    return e


def check_one_board(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    image = bytes(range(256)) * 2
    path = os.path.join(work, "small.bin")
    with open(path, "wb") as f:
        f.write(image)
    wire = "".join(build_commands(image, False)).encode()
    m = BootMonitor()
    try:
        tail = os.path.relpath(m.path, "/dev")  # "pts/N"
        link = os.path.join(work, "board-link")
        os.symlink(m.path, link)
        cases = [
            ("double slash", ["/dev//" + tail]),
            ("dot", ["/dev/./" + tail]),
            ("dot dot", ["/dev/../dev/" + tail]),
            ("symlink", [link]),
        ]
        for name, others in cases:
            m.received.clear()
            args = ["--settings", settings, "--data-dir", work, "flash-file", path, "--port", m.path]
            for o in others:
                args += ["--port", o]
            r = run_tool(binary, args, timeout=120)
            m.settle()
            chk.eq("one board named twice (%s): exit code" % name, r.rc, 0)
            chk.eq("one board named twice (%s): one stream on the wire" % name, bytes(m.received), wire)
        # --all-boards finds the board by its own name; --port names it through a link.
        found = write_settings(os.path.join(work, "found.ini"), DeviceBackend="usb", BootMonitorPort=m.path)
        m.received.clear()
        r = run_tool(binary, ["--settings", found, "--data-dir", work, "flash-file", path, "--all-boards",
                              "--port", link], timeout=120)
        m.settle()
        chk.eq("--all-boards plus a link to a found board: exit code", r.rc, 0)
        chk.eq("--all-boards plus a link to a found board: one stream", bytes(m.received), wire)
    finally:
        m.close()


def check_concurrent_adds(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    data = os.path.join(work, "adds")
    os.mkdir(data)
    procs = [subprocess.Popen([binary, "--settings", settings, "--data-dir", data, "actions", "add", "OnReset",
                               str(i), "1", "2", "row %d" % i], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env()) for i in range(16)]
    codes = [p.wait(timeout=120) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    chk.eq("16 adds at once: exit codes", codes, [0] * 16)
    r = run_tool(binary, ["--settings", settings, "--data-dir", data, "actions", "list", "OnReset"])
    rows = [l for l in r.text().split("\n") if l]
    chk.eq("16 adds at once: 16 rows", len(rows), 16)
    chk.eq("16 adds at once: every description", sorted(l.split("\t")[3] for l in rows),
           sorted("row %d" % i for i in range(16)))


def run_to(binary, args, stdout_spec, timeout=60):
    p = subprocess.run([binary] + args, stdout=stdout_spec, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       timeout=timeout, env=env(), close_fds=True)
    return p.returncode, p.stderr.decode("latin-1")


def run_closed_stdout(binary, args, timeout=60):
    p = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', binary] + args, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=timeout, env=env())
    return p.returncode, p.stderr.decode("latin-1")


def check_lost_output(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    data = os.path.join(work, "out")
    os.mkdir(data)
    image = os.path.join(work, "cmd.bin")
    with open(image, "wb") as f:
        f.write(bytes(300))
    base = ["--settings", settings, "--data-dir", data]
    run_tool(binary, base + ["actions", "add", "OnReset", "1", "2", "3"])
    for name, args in [("config-block", ["config-block"]), ("actions list", ["actions", "list", "OnReset"]),
                       ("params", ["params"]), ("commands", ["commands", image]), ("paths", ["paths"])]:
        with open("/dev/full", "wb") as full:
            rc, err = run_to(binary, base + args, full)
        chk.eq("%s > /dev/full: exit code" % name, rc, 1)
        chk.eq("%s > /dev/full: the line" % name, err, "fwmanager: cannot write the output: No space left on device\n")
        rc, err = run_closed_stdout(binary, base + args)
        chk.eq("%s with stdout closed: exit code" % name, rc, 1)
        chk.eq("%s with stdout closed: the line" % name, err, "fwmanager: cannot write the output: Bad file descriptor\n")
    # Nothing to write, nothing lost.
    with open("/dev/full", "wb") as full:
        rc, err = run_to(binary, base + ["params", "clear"], full)
    chk.eq("params clear > /dev/full: nothing printed, exit 0", (rc, err), (0, ""))


def check_empty_inputs(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    data = os.path.join(work, "empty")
    os.mkdir(data)
    plain = os.path.join(data, "plain.bin")
    with open(plain, "wb") as f:
        f.write(b"secret firmware")
    only_eol = os.path.join(data, "eol.txt")
    with open(only_eol, "w") as f:
        f.write("\n")
    empty = os.path.join(data, "empty.txt")
    open(empty, "w").close()
    fifo = os.path.join(data, "pass.fifo")
    os.mkfifo(fifo)
    for name, f in [("empty file", empty), ("/dev/null", "/dev/null"), ("a line end", only_eol), ("FIFO", fifo)]:
        r = run_tool(binary, ["--settings", settings, "--data-dir", data, "encrypt", plain,
                              "--pass-phrase-file", f], timeout=30)
        chk.eq("empty pass phrase (%s): exit code" % name, r.rc, 2)
        chk.ok("empty pass phrase (%s): names the file" % name, f.encode() in r.err, repr(r.err))
        chk.ok("empty pass phrase (%s): no output file" % name, not os.path.exists(plain + ".enc"))

    m = BootMonitor()
    try:
        r = run_tool(binary, ["--settings", settings, "--data-dir", data, "flash-file", empty, "--port", m.path])
        m.settle()
        chk.eq("empty image: exit code", r.rc, 1)
        chk.ok("empty image: a line naming the file as empty",
               (empty + " is empty").encode() in r.err, repr(r.err))
        chk.eq("empty image: nothing reached the board", bytes(m.received), b"")
    finally:
        m.close()


def check_fifos(chk, w):
    binary, work = w.binary, w.work
    base = os.path.join(work, "fifo")
    os.mkdir(base)
    good = write_settings(os.path.join(base, "s.ini"), DeviceBackend="sim", LogFile="none")
    cases = []
    d = os.path.join(base, "store")
    os.mkdir(d)
    os.mkfifo(os.path.join(d, "tessel.ini"))
    cases.append(("tessel.ini", ["--settings", good, "--data-dir", d, "actions", "list", "OnReset"],
                  os.path.join(d, "tessel.ini")))
    d = os.path.join(base, "params")
    os.mkdir(d)
    os.mkfifo(os.path.join(d, "params.ini"))
    cases.append(("params.ini", ["--settings", good, "--data-dir", d, "params"], os.path.join(d, "params.ini")))
    cases.append(("params.ini (set)", ["--settings", good, "--data-dir", d, "params", "set", "VID=0x1"],
                  os.path.join(d, "params.ini")))
    s = os.path.join(base, "settings.fifo")
    os.mkfifo(s)
    cases.append(("settings file", ["--settings", s, "--data-dir", base, "params"], s))
    log = os.path.join(base, "log.fifo")
    os.mkfifo(log)
    # A flash logs from its first step on: "Please Erase the Device." when no board is there.
    logged = write_settings(os.path.join(base, "log.ini"), DeviceBackend="usb", LogFile=log,
                            BootMonitorPort=os.path.join(base, "no-such-tty"), BootMonitorUsbId="dead:beef")
    image = os.path.join(base, "img.bin")
    with open(image, "wb") as f:
        f.write(bytes(16))
    cases.append(("LogFile", ["--settings", logged, "--data-dir", base, "flash-file", image], log))
    for name, args, f in cases:
        try:
            r = run_tool(binary, args, timeout=20)
        except subprocess.TimeoutExpired:
            chk.ok("FIFO as %s: no hang" % name, False)
            continue
        chk.ok("FIFO as %s: the refusal names the file" % name, f.encode() in r.err, repr(r))
        if name != "LogFile":  # a log that cannot be written is a warning, the job goes on
            chk.ok("FIFO as %s: exit code" % name, r.rc in (1, 2), repr(r))


def check_numbers_and_tabs(chk, w):
    binary, work, settings = w.binary, w.work, w.settings
    data = os.path.join(work, "numbers")
    os.mkdir(data)
    base = ["--settings", settings, "--data-dir", data]
    r = run_tool(binary, base + ["actions", "add", "OnReset", "0x100", "256", "0x1FF"])
    chk.eq("numbers that do not fit: exit code", r.rc, 0)
    chk.eq("numbers that do not fit: one warning each", r.err.decode().splitlines(), [
        "fwmanager: warning: actions add: ADDRESS 0x100 does not fit in a byte; stored 0x0",
        "fwmanager: warning: actions add: REGISTER 256 does not fit in a byte; stored 0x0",
        "fwmanager: warning: actions add: VALUE 0x1FF does not fit in a byte; stored 0xFF",
    ])
    r = run_tool(binary, base + ["actions", "list", "OnReset"])
    chk.eq("numbers that do not fit: stored low bytes", r.text(), "0x0\t0x0\t0xFF\t\n")
    r = run_tool(binary, base + ["actions", "add", "OnReset", "1", "2", "3"])
    chk.eq("numbers that fit: no warning", (r.rc, r.err), (0, b""))
    for bad in ("zz", "0x", "1e3"):
        r = run_tool(binary, base + ["actions", "add", "OnReset", "1", bad, "3"])
        chk.eq("not a number %s: exit code" % bad, r.rc, 2)
        chk.ok("not a number %s: the system's text, then the argument" % bad,
               r.err.startswith(b"fwmanager: actions add: Please insert a valid Hex Value: REGISTER " + bad.encode()),
               repr(r.err))
    r = run_tool(binary, base + ["params", "set", "DeviceName=" + "N" * 70])
    chk.eq("params set cut to the field: exit code", r.rc, 0)
    chk.ok("params set cut to the field: a warning naming the key", r.err.startswith(b"fwmanager: warning: params set: DeviceName "), repr(r.err))
    r = run_tool(binary, base + ["actions", "add", "OnReset", "1", "2", "3", "a\tb"])
    chk.eq("tab in a description: exit code", r.rc, 2)
    chk.ok("tab in a description: names the argument", b"DESCRIPTION" in r.err, repr(r.err))
    r = run_tool(binary, base + ["params", "set", "Manufacturer=a\tb"])
    chk.eq("tab in a parameter: exit code", r.rc, 2)
    chk.ok("tab in a parameter: names the key", b"Manufacturer" in r.err, repr(r.err))
    r = run_tool(binary, base + ["actions", "list", "OnReset"])
    chk.eq("refused rows are not stored", len(r.text().splitlines()), 2)


def check_messages(chk, w):
    binary, work = w.binary, w.work
    data = os.path.join(work, "msg")
    os.mkdir(data)
    # The simulated module has no audio device under this filter.
    sim = write_settings(os.path.join(data, "s.ini"), DeviceBackend="sim", LogFile="none")
    r = run_tool(binary, ["--settings", sim, "--data-dir", data, "write-config", "--filter", "vid_dead&pid_beef"])
    chk.eq("write-config without a device: exit code", r.rc, 1)
    chk.eq("write-config without a device: stdout", r.out, b"Audio Device Not Found!\n")
    chk.ok("write-config without a device: said once", b"Audio Device Not Found!" not in r.err, repr(r.err))

    usb = write_settings(os.path.join(data, "u.ini"), DeviceBackend="usb", LogFile="none",
                         BootMonitorPort=os.path.join(data, "none"))
    image = os.path.join(data, "img.bin")
    with open(image, "wb") as f:
        f.write(bytes(64))
    os.symlink(os.path.join(data, "nowhere"), os.path.join(data, "by-id-link"))
    p = subprocess.run([binary, "--settings", usb, "--data-dir", data, "flash-file", image, "--port", "by-id-link"],
                       cwd=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env())
    chk.eq("--port dangling relative link: exit code", p.returncode, 1)
    chk.ok("--port dangling relative link: the reason", b"by-id-link: No such file or directory" in p.stderr,
           repr(p.stderr))

    # A signal in the middle of a flash: the log says the board is left in boot mode.
    big = os.path.join(data, "big.bin")
    with open(big, "wb") as f:
        f.write(bytes(256) * 64)
    for sig in (signal.SIGINT, signal.SIGTERM):
        m = BootMonitor()
        try:
            p = subprocess.Popen([binary, "--settings", usb, "--data-dir", data, "flash-file", big, "--port", m.path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
            deadline = time.monotonic() + 60
            while len(m.received) < 200 and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.02)  # waits for the flash to be under way, not for a time
            p.send_signal(sig)
            out, err = p.communicate(timeout=60)
            chk.eq("%s during a flash: exit code" % sig.name, p.returncode, 1)
            chk.ok("%s during a flash: the log says so" % sig.name,
                   b"Interrupted: the board is still in boot mode; flash it again\n" in out, repr(out[-300:]))
        finally:
            m.close()


class Work:
    """A folder of its own and settings with no board to find and no log file."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.work = tempdir("careless")
        self.settings = write_settings(os.path.join(self.work, "s.ini"), DeviceBackend="usb", LogFile="none",
                                       BootMonitorPort=os.path.join(self.work, "no-such-tty"))

    def close(self):
        remove_tree(self.work)


if __name__ == "__main__":
    run_checks([check_one_board, check_concurrent_adds, check_lost_output, check_empty_inputs, check_fifos,
                check_numbers_and_tabs, check_messages], Work)
