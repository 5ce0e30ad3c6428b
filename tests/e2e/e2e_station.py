"""`fwmanager station` end to end: the CPU firmware served by http.server on 127.0.0.1, the
boards simulated (DeviceBackend=sim, each on its own pseudo-terminal, coming back as new boards
with SimReplugSeconds) or python boot monitors behind slot links the check makes and removes.
Each board ends in one line (or one JSON result), leaves one history record, and a board left in
its socket is never flashed twice."""

import fcntl
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (Background, BootMonitor, FirmwareServer, cipher, remove_tree, run_checks, run_tool,
                     tempdir, write_settings)

PHRASE = "Tq8#Lw2!Zx5@Mn7$Vb3%Hc9^Jd4&Kf6*Gp1"
MAP = "[list]\r\nV1.00=fw_100.bin\r\nBig=fw_big.bin\r\n"


def program(rnd, size):
    return struct.pack("<II", 0x20008000, 0x00080001 + 2 * rnd.randrange(size // 2 - 1)) + \
        bytes(rnd.getrandbits(8) for _ in range(size - 8))


def events(lines):
    return [json.loads(l) for l in lines]


class Setup:
    def __init__(self, binary):
        self.binary = binary
        rnd = random.Random(11)
        self.work = tempdir("station")
        os.makedirs(os.path.join(self.work, "srv", "fw"))
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)
        for name, size in (("fw_100.bin", 700), ("fw_big.bin", 16000)):
            with open(os.path.join(self.work, "srv", "fw", name), "wb") as f:
                f.write(cipher(program(rnd, size), PHRASE))
        with open(os.path.join(self.work, "srv", "fw", "config_oem.ini"), "w") as f:
            f.write(MAP)
        self.server = FirmwareServer(os.path.join(self.work, "srv"))
        self.runs = 0

    def settings(self, **keys):
        self.runs += 1
        base = dict(ServerURL="http://127.0.0.1:%d/fw/" % self.server.port, PassPhrase=PHRASE,
                    History=os.path.join(self.work, "history%d.sqlite" % self.runs))
        base.update(keys)
        self.history = base["History"]
        return write_settings(os.path.join(self.work, "s%d.ini" % self.runs), **base)

    def args(self, settings, *rest):
        return ["--settings", settings, "--data-dir", self.data] + list(rest)

    def history_rows(self, settings):
        r = run_tool(self.binary, self.args(settings, "history", "--json"))
        return [json.loads(l) for l in r.out.decode().splitlines()]

    def close(self):
        self.server.close()
        remove_tree(self.work)


def board_lines(text):
    lines = text.rstrip("\n").split("\n")
    return [l.split("\t") for l in lines[:-1]], lines[-1]


def check_replug(chk, s):
    """Two simulated boards that come back as new boards: four boards, four identifiers."""
    st = s.settings(DeviceBackend="sim", SimBoards="2", SimReplugSeconds="1")
    r = run_tool(s.binary, s.args(st, "station", "--count", "4", "--pace", "ready"), timeout=120)
    chk.eq("replug: exit code", r.rc, 0)
    rows, summary = board_lines(r.text())
    chk.eq("replug: summary", summary, "4 done, 0 failed")
    chk.eq("replug: four board lines of five columns", [len(x) for x in rows], [5] * 4)
    chk.eq("replug: every board done", [x[2] for x in rows], ["done"] * 4)
    chk.eq("replug: four distinct identifiers", len({x[1] for x in rows if len(x[1]) == 32}), 4)
    chk.ok("replug: seconds with two decimals", all(len(x[3].split(".")[1]) == 2 for x in rows), repr(rows))
    chk.ok("replug: the slot is the port", all(x[0].startswith("/dev/pts/") for x in rows), repr(rows))
    hist = s.history_rows(st)
    chk.eq("replug: one history row per board", len(hist), 4)
    chk.eq("replug: history identifiers", sorted(h["uid"] for h in hist), sorted(x[1] for x in rows))
    chk.ok("replug: history rows", all(h["job"] == "cpu" and h["version"] == "V1.00" and h["result"] == "done"
                                       and h["pace"] == "ready" for h in hist), repr(hist))


def check_json_and_fault(chk, s):
    """A failing board among good ones, with --json: the others end done, the run exits 1."""
    st = s.settings(DeviceBackend="sim", SimBoards="3", SimFaultBoard="2", SimLockedPage="1")
    r = run_tool(s.binary, s.args(st, "station", "--count", "3", "--pace", "ready", "--json"), timeout=120)
    chk.eq("fault: exit code", r.rc, 1)
    try:
        ev = events(r.out.decode("utf-8").splitlines())
    except ValueError as e:
        chk.ok("json: every stdout line parses", False, "%s: %r" % (e, r.out[:300]))
        return
    results = [e for e in ev if e["event"] == "result"]
    chk.eq("json: one result per board", len(results), 3)
    chk.eq("json: result keys", list(results[0].keys()) if results else [],
           ["event", "port", "uid", "result", "cause", "reason", "bytes", "seconds", "record"])
    chk.eq("fault: results", sorted(e["result"] for e in results), ["done", "done", "failed"])
    failed = [e for e in results if e["result"] == "failed"]
    chk.ok("fault: the failed board's cause", failed and failed[0]["cause"] == "flash-error", repr(failed))
    chk.ok("json: records written", all(e["record"] for e in results), repr(results))
    chk.ok("json: progress events per board", {e["port"] for e in ev if e["event"] == "progress"} ==
           {e["port"] for e in results}, repr(ev[:5]))
    chk.ok("json: log lines of no board (the download)", any(e["event"] == "log" and e["port"] is None for e in ev))
    stamped = [e["text"] for e in ev if e["event"] == "log" and re.match(r"\d\d/\d\d/\d{4} \d\d:\d\d ", e["text"])]
    chk.eq("json: a log event's text is the message alone, without the log's local stamp", stamped, [])
    hist = s.history_rows(st)
    chk.eq("fault: history rows", sorted((h["result"], h["cause"]) for h in hist),
           [("done", ""), ("done", ""), ("failed", "flash-error")])
    chk.ok("fault: history identifiers not empty", all(h["uid"] for h in hist), repr(hist))
    chk.eq("fault: history record ids", sorted(h["id"] for h in hist), sorted(e["record"] for e in results))


def check_signals(chk, s):
    """SIGINT once: the boards in progress finish. Twice: they end failed, interrupted."""
    for count, want, rc in ((1, "done", 0), (2, "failed", 1)):
        st = s.settings(DeviceBackend="sim", SimBoards="2")
        live = Background(s.binary, s.args(st, "station", "--version", "Big", "--json"))
        # Both boards start together; the first page of either means both are in progress.
        live.wait_for(lambda l: json.loads(l)["event"] == "progress")
        live.p.send_signal(signal.SIGINT)
        if count == 2:
            # Two signals sent at once may reach the process as one: the second waits for the
            # first's effect.
            live.wait_for(lambda l: "Stopping:" in json.loads(l).get("text", ""))
            live.p.send_signal(signal.SIGINT)
        code = live.finish()
        results = [e for e in events(live.lines) if e["event"] == "result"]
        chk.eq("%d signal(s): exit code" % count, code, rc)
        chk.eq("%d signal(s): results" % count, [e["result"] for e in results], [want] * 2)
        if count == 2:
            chk.eq("two signals: cause", [e["cause"] for e in results], ["interrupted"] * 2)
        chk.eq("%d signal(s): history rows" % count, len(s.history_rows(st)), 2)


def check_slots(chk, s):
    """Slots as links: a board is flashed once while its link stays; a new board behind a link
    that went and came back is flashed too."""
    monitors = [BootMonitor(), BootMonitor()]
    links = [os.path.join(s.work, "slot-a"), os.path.join(s.work, "slot-b")]
    try:
        for m, link in zip(monitors, links):
            os.symlink(m.path, link)
        st = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        live = Background(s.binary, s.args(st, "station", "--slot", links[0], "--slot", links[1], "--slot",
                                     links[0], "--count", "3", "--json"))
        is_result = lambda port: lambda l: json.loads(l)["event"] == "result" and json.loads(l)["port"] == port
        chk.ok("slots: board a ends", live.wait_for(is_result(links[0])) is not None)
        chk.ok("slots: board b ends", live.wait_for(is_result(links[1])) is not None)
        os.unlink(links[0])
        gone = live.wait_for(lambda l: json.loads(l)["event"] == "log" and json.loads(l)["port"] == links[0]
                             and "has gone" in json.loads(l)["text"])
        chk.ok("slots: the station sees board a go", gone is not None)
        third = BootMonitor()
        monitors.append(third)
        os.symlink(third.path, links[0])
        code = live.finish()
        results = [e for e in events(live.lines) if e["event"] == "result"]
        chk.eq("slots: exit code", code, 0)
        ports = [e["port"] for e in results]
        # The first two boards run side by side and end in either order.
        chk.eq("slots: results by slot", sorted(ports[:2]) + ports[2:], [links[0], links[1], links[0]])
        chk.eq("slots: each board's identifier", [e["uid"] for e in results], [m.uid_text() for m in monitors[:3]])
        for m in monitors:
            m.settle()
        chk.eq("slots: board b, left in its socket, flashed once", monitors[1].received, monitors[0].received)
        chk.eq("slots: the new board got the same bytes", monitors[2].received, monitors[0].received)
    finally:
        for m in monitors:
            m.close()


def check_node_changes(chk, s):
    """A board whose node gets another owner, mode and times while it stays in its socket (as udev
    or an operator may do) is flashed and recorded once; a board put in another slot afterwards
    tells when the station has looked again."""
    monitors = [BootMonitor(), BootMonitor()]
    links = [os.path.join(s.work, "node-a"), os.path.join(s.work, "node-b")]
    try:
        os.symlink(monitors[0].path, links[0])
        st = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        live = Background(s.binary, s.args(st, "station", "--slot", links[0], "--slot", links[1], "--json"))
        is_result = lambda port: lambda l: json.loads(l)["event"] == "result" and json.loads(l)["port"] == port
        chk.ok("node changes: board a ends", live.wait_for(is_result(links[0])) is not None)
        node = monitors[0].path
        before = os.stat(node).st_ctime_ns
        os.chmod(node, 0o600)
        os.chown(node, os.getuid(), os.getgid())
        os.utime(node)
        chk.ok("node changes: the change time moved", os.stat(node).st_ctime_ns != before)
        os.symlink(monitors[1].path, links[1])
        chk.ok("node changes: board b ends", live.wait_for(is_result(links[1])) is not None)
        live.p.send_signal(signal.SIGINT)
        code = live.finish()
        results = [e for e in events(live.lines) if e["event"] == "result"]
        chk.eq("node changes: exit code", code, 0)
        chk.eq("node changes: one result per board", [e["port"] for e in results], links)
        chk.eq("node changes: one record per board", len(s.history_rows(st)), 2)
        for m in monitors:
            m.settle()
        chk.eq("node changes: board a, left in its socket, flashed once", monitors[0].received, monitors[1].received)
    finally:
        for m in monitors:
            m.close()


def check_usage(chk, s):
    st = s.settings(DeviceBackend="sim")
    for args in (["--count", "0"], ["--count", "x"], ["--pace", "slow"], ["--port", "/dev/null"]):
        r = run_tool(s.binary, s.args(st, "station", *args))
        chk.eq("usage %s: exit code" % args, r.rc, 2)
    st = s.settings(DeviceBackend="sim", PassPhrase="")
    r = run_tool(s.binary, s.args(st, "station", "--count", "1"))
    chk.eq("no pass phrase: exit code", r.rc, 1)
    # A preparation that fails ends as every job: one board line with no port, then the summary.
    rows, summary = board_lines(r.text())
    chk.eq("no pass phrase: one board line with no port, and the summary",
           ([(x[0], x[2]) for x in rows], summary), ([("", "failed")], "0 done, 1 failed"))
    chk.ok("no pass phrase: the reason", rows and "pass phrase" in rows[0][4], repr(r))


def check_bad_slots(chk, s):
    """A slot that exists but can never hold a board is bad usage, named at start; nothing is
    recorded."""
    folder = os.path.join(s.work, "a-folder")
    plain = os.path.join(s.work, "a-file")
    fifo = os.path.join(s.work, "a-fifo")
    os.makedirs(folder, exist_ok=True)
    open(plain, "w").close()
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    for path, what in ((folder, "a folder"), (plain, "a plain file"), ("/dev/null", "not a terminal"),
                       (fifo, "a FIFO")):
        st = s.settings(DeviceBackend="usb")
        r = run_tool(s.binary, s.args(st, "station", "--slot", path, "--count", "1"), timeout=60)
        chk.eq("bad slot %s: exit code" % what, r.rc, 2)
        chk.ok("bad slot %s: named on stderr" % what, path.encode() in r.err and what.encode() in r.err, repr(r))
        chk.eq("bad slot %s: nothing on stdout" % what, r.out, b"")
        chk.ok("bad slot %s: no history" % what, not os.path.exists(s.history), s.history)


def check_fields_and_long_slot(chk, s):
    """A slot path of 300 characters with a TAB in it: the board is flashed, and its line keeps
    five fields with the TAB written as \\t."""
    m = BootMonitor()
    try:
        deep = os.path.join(s.work, "d" * 200)
        os.makedirs(deep, exist_ok=True)
        link = os.path.join(deep, "slot\tone" + "x" * (300 - len(deep) - 9))
        os.symlink(m.path, link)
        st = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        r = run_tool(s.binary, s.args(st, "station", "--slot", link, "--count", "1"), timeout=120)
        chk.eq("long slot: exit code", r.rc, 0)
        rows, summary = board_lines(r.text())
        chk.eq("long slot: summary", summary, "1 done, 0 failed")
        chk.eq("tab in a slot: five fields", [len(x) for x in rows], [5])
        chk.eq("tab in a slot: written as \\t", rows[0][0] if rows else None, link.replace("\t", "\\t"))
        chk.eq("long slot: done", rows[0][2] if rows else None, "done")
    finally:
        m.close()


def check_line_break_in_slot(chk, s):
    """A slot path with a line break and an escape character in it: every line of the station
    names it escaped, on stderr (the waiting line, a bad slot) as on stdout (the board line)."""
    m = BootMonitor()
    try:
        link = os.path.join(s.work, "slot\nnext\x1b[2J")
        os.symlink(m.path, link)
        shown = link.replace("\n", "\\n").replace("\x1b", "\\x1b")
        st = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        r = run_tool(s.binary, s.args(st, "station", "--slot", link, "--count", "1"), timeout=120)
        chk.eq("line break in a slot: exit code", r.rc, 0)
        err = r.err.decode()
        chk.ok("line break in a slot: every stderr line is one of ours",
               all(l.startswith("fwmanager: ") for l in err.splitlines()), err)
        chk.ok("line break in a slot: the waiting line names it escaped",
               any(l.endswith("waiting for boards on the slot " + shown) for l in err.splitlines()), err)
        rows, summary = board_lines(r.text())
        chk.eq("line break in a slot: its board line", ([x[0] for x in rows], summary), ([shown], "1 done, 0 failed"))
    finally:
        m.close()
    plain = os.path.join(s.work, "a\nfile")
    open(plain, "w").close()
    st = s.settings(DeviceBackend="usb")
    r = run_tool(s.binary, s.args(st, "station", "--slot", plain, "--count", "1"), timeout=60)
    chk.eq("line break in a bad slot: exit code", r.rc, 2)
    lines = r.err.decode().splitlines()
    chk.ok("line break in a bad slot: one line naming it",
           len(lines) == 1 and ("--slot " + plain.replace("\n", "\\n") + " is a plain file") in lines[0], lines)


def check_talks(chk, s):
    """stderr says what is served and where, whatever stdout is; under --json the summary goes
    there too and stdout holds only events."""
    st = s.settings(DeviceBackend="sim")
    r = run_tool(s.binary, s.args(st, "station", "--count", "1", "--pace", "ready", "--json"), timeout=120)
    chk.eq("talks: exit code", r.rc, 0)
    err = r.err.decode()
    chk.ok("talks: the firmware served", "serving V1.00" in err, err)
    chk.ok("talks: where boards are awaited", "every board in boot mode (sim backend)" in err, err)
    chk.ok("talks: the summary on stderr", "1 done, 0 failed" in err, err)
    chk.ok("talks: stdout holds events only",
           all(l.startswith("{") for l in r.out.decode().splitlines()), r.out[-200:])


def check_preparation_failure(chk, s):
    """A server that does not answer: one result event with no port, one record with the
    version asked for, one line on stderr."""
    st = s.settings(DeviceBackend="sim", ServerURL="http://127.0.0.1:1/fw/")
    r = run_tool(s.binary, s.args(st, "station", "--version", "V1.00", "--count", "1", "--json"), timeout=120)
    chk.eq("preparation: exit code", r.rc, 1)
    results = [e for e in events(r.out.decode().splitlines()) if e["event"] == "result"]
    chk.eq("preparation: one result", [(e["port"], e["result"], e["cause"]) for e in results],
           [(None, "failed", "download")])
    hist = s.history_rows(st)
    chk.eq("preparation: one record with the version", [(h["version"], h["cause"]) for h in hist],
           [("V1.00", "download")])
    st = s.settings(DeviceBackend="sim", ServerURL="http://127.0.0.1:1/fw/")
    r = run_tool(s.binary, s.args(st, "station", "--version", "V1.00", "--count", "1"), timeout=120)
    rows, summary = board_lines(r.text())
    chk.eq("preparation: the board line and summary", ([x[2] for x in rows], summary), (["failed"], "0 done, 1 failed"))


def closed_station(s, settings, close_after):
    """Runs a station with --json, closes its stdout once close_after(line) holds (or at its
    end), and returns its exit code and stderr."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    p = subprocess.Popen([s.binary] + s.args(settings, "station", "--version", "Big", "--json"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    while True:
        line = p.stdout.readline()
        if not line or close_after(line):
            break
    p.stdout.close()
    try:
        code = p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    return code, p.stderr.read().decode()


def check_closed_output(chk, s):
    """The reader goes away while boards are flashed: no SIGPIPE death; the boards in progress
    finish and are recorded, no new one starts, exit 1 with one line on stderr."""
    st = s.settings(DeviceBackend="sim", SimBoards="2", SimReplugSeconds="1")
    code, err = closed_station(s, st, lambda line: json.loads(line)["event"] == "progress")
    chk.eq("closed output: exit code", code, 1)
    chk.eq("closed output: one line on stderr about the output",
           len([l for l in err.splitlines() if "cannot write the output" in l]), 1)
    hist = s.history_rows(st)
    chk.eq("closed output: the two boards in progress recorded", sorted(h["result"] for h in hist), ["done", "done"])

    # The reader goes after the first line, while the firmware is still being prepared: no
    # board is started for it, and the station ends at once instead of serving nobody.
    st = s.settings(DeviceBackend="sim", SimBoards="2", SimReplugSeconds="1")
    code, err = closed_station(s, st, lambda line: True)
    chk.eq("closed early: exit code", code, 1)
    chk.eq("closed early: one line on stderr about the output",
           len([l for l in err.splitlines() if "cannot write the output" in l]), 1)
    chk.eq("closed early: no board flashed", s.history_rows(st), [])


def check_stalled_reader(chk, s):
    """The JSON reader stops reading from the start, far longer than the monitor's limits, while
    three boards are flashed in ready pace; its pipe holds one page. The station does not wait
    for it: every board ends done and recorded while nobody reads, and once the reader reads on
    it gets every event."""
    st = s.settings(DeviceBackend="sim", SimBoards="3")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    rd, wr = os.pipe()
    fcntl.fcntl(wr, fcntl.F_SETPIPE_SZ, 4096)
    p = subprocess.Popen([s.binary] + s.args(st, "station", "--version", "Big", "--count", "3", "--pace", "ready",
                                             "--json"),
                         stdout=wr, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    os.close(wr)
    err_lines = []
    summary = threading.Event()

    def read_err():
        for raw in p.stderr:
            err_lines.append(raw.decode("utf-8", "replace"))
            if "done," in err_lines[-1]:
                summary.set()

    reader = threading.Thread(target=read_err, daemon=True)
    reader.start()
    # Under --json the summary is said on stderr once the last board ended; stdout is still
    # unread then. (The wait's bound only guards against a station held by its reader.)
    ended_unread = summary.wait(90)
    with os.fdopen(rd, "rb") as out:
        text = out.read().decode("utf-8")
    try:
        code = p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    reader.join(10)
    err = "".join(err_lines)
    chk.ok("stalled reader: every board ended while nobody read", ended_unread, err)
    chk.eq("stalled reader: exit code", code, 0)
    chk.ok("stalled reader: the summary", "3 done, 0 failed" in err, err)
    chk.ok("stalled reader: nothing said about the output",
           "standard output" not in err and "cannot write the output" not in err, err)
    try:
        ev = events(text.splitlines())
    except ValueError as e:
        chk.ok("stalled reader: every stdout line parses", False, "%s: %r" % (e, text[-300:]))
        return
    results = [e for e in ev if e["event"] == "result"]
    chk.eq("stalled reader: every result done", [e["result"] for e in results], ["done"] * 3)
    chk.ok("stalled reader: the last progress of each board", all(
        [e["percent"] for e in ev if e["event"] == "progress" and e["port"] == r["port"]][-1:] == [100]
        for r in results), repr(ev[-10:]))
    hist = s.history_rows(st)
    chk.eq("stalled reader: one done record per board", sorted(h["result"] for h in hist), ["done"] * 3)
    chk.eq("stalled reader: the records' ids", sorted(h["id"] for h in hist), sorted(e["record"] for e in results))


def check_two_stations(chk, s):
    """Two stations on one slot: the one that finds the port held records nothing, names the
    holder, and waits for the board to go."""
    m = BootMonitor()
    link = os.path.join(s.work, "slot-held")
    try:
        os.symlink(m.path, link)
        st1 = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        first = Background(s.binary, s.args(st1, "station", "--slot", link, "--version", "Big", "--count", "1",
                                            "--json", "--pace", "50ms"))
        first.wait_for(lambda l: json.loads(l)["event"] == "progress")
        st2 = s.settings(DeviceBackend="usb", BootMonitorPort=os.path.join(s.work, "none"))
        second = Background(s.binary, s.args(st2, "station", "--slot", link, "--version", "Big", "--json"))
        held = second.wait_for(lambda l: json.loads(l)["event"] == "result")
        chk.eq("first station: exit code", first.finish(), 0)
        os.unlink(link)
        second.wait_for(lambda l: "has gone" in json.loads(l).get("text", ""))
        second.p.send_signal(signal.SIGINT)
        code = second.finish()
        ev = json.loads(held) if held else {}
        chk.eq("held: the result", (ev.get("result"), ev.get("cause"), ev.get("record")), ("failed", "no-board", None))
        chk.ok("held: the holder named", ("held by fwmanager (pid %d)" % first.p.pid) in ev.get("reason", ""), repr(ev))
        chk.ok("held: no ModemManager blamed", "ModemManager" not in ev.get("reason", ""), repr(ev))
        chk.eq("held: no record", len(s.history_rows(st2)), 0)
        chk.eq("held: the second station's exit code", code, 0)
        chk.eq("first station: one record", len(s.history_rows(st1)), 1)
    finally:
        m.close()


if __name__ == "__main__":
    run_checks([check_usage, check_bad_slots, check_fields_and_long_slot, check_line_break_in_slot, check_talks,
                check_preparation_failure, check_closed_output, check_stalled_reader, check_two_stations,
                check_replug, check_json_and_fault, check_slots, check_node_changes, check_signals], Setup)
