"""The README's recipes as a reader runs them. Every command line in the README's code blocks is
either run here from a clean demo, as written, with the exit status the README gives it, or
named in ELSEWHERE with what runs it instead or why it cannot run on this machine; a command
added to the README without either fails `commands`.

`tools/run ...` runs with the built binary (FWM_BINARY: no install, no build) on a demo folder of
its own; `fwmanager ...` runs with that binary first on PATH and the demo's settings as the
user's own (XDG_CONFIG_HOME), while the demo's firmware server serves. A station that serves
boards until stopped gets its Ctrl-C once it has ended some boards. The shared history's recipe
runs against a PostgreSQL server the test starts."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import FirmwareServer, remove_tree, run_checks, tempdir

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(ROOT, "README.md")
TOOLS_RUN = os.path.join(ROOT, "tools", "run")
MAKE_DEMO = os.path.join(ROOT, "tools", "make-demo")

# Commands that run elsewhere, or cannot run here: the command as the README shows it (without
# its comment), and what runs it or why not.
ELSEWHERE = {
    "tools/test": ".ci/run runs it (build and tests)",
    "tools/package": "package_check builds and checks the package",
    "sudo apt install ./dist/fwmanager_1.10_amd64.deb": "package_check installs the package it built",
    "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo": "install_check configures, builds and installs",
    "cmake --build build": "install_check",
    "sudo cmake --install build": "install_check",
    "sudo udevadm control --reload-rules && sudo udevadm trigger": "needs the host's udev",
    "fwmanager station --slot /dev/fixture/socket1 --slot /dev/fixture/socket2 --version V1.00 --verify":
        "needs a fixture's udev links; e2e_station.slots runs --slot on simulated boards",
    "cmake -S . -B build -G Ninja && cmake --build build": ".ci/run builds the same way (tools/test)",
    "ctest --test-dir build --output-on-failure": ".ci/run (tools/test)",
    "ctest --test-dir build -R 'e2e_station\\.'": "a part of the suite .ci/run runs",
    "ctest --test-dir build -R e2e_station.replug": "a part of the suite .ci/run runs",
    "tools/sanitize": ".ci/run",
    "tools/fuzz [SECONDS [NAME...]]": ".ci/run (tools/fuzz with its defaults)",
    "tools/tidy [FILE...]": ".ci/run",
    "tools/format [--check]": ".ci/run (--check)",
    "FWM_TEST_BOARD=/dev/ttyACM0 ctest --test-dir build -R hw_board --output-on-failure": "needs a real module",
    "FWM_TEST_AUDIO='vid_1209&pid_0001' ctest --test-dir build -R hw_audio --output-on-failure":
        "needs a real module",
}

# The commands this file runs, each with its exit status. A station without --count is stopped
# with Ctrl-C once it has ended STOP_AFTER boards.
STOP_AFTER = 4
RUN_HERE = {
    "tools/run": 0,
    "tools/run flash-cpu": 0,
    "tools/run --set SimBoards=4 --set SimReplugSeconds=2 station": 0,
    "tools/run --set SimBoards=4 --set SimReplugSeconds=2 station --window": 0,
    "tools/run history --last 20": 0,
    "tools/run paths": 0,
    "tools/run --set SimBoards=3 flash-cpu --all-boards --pace ready --verify": 0,
    "tools/run --set SimBoards=2 --set SimReplugSeconds=1 --set SimLockedPage=5 station --count 4": 1,
    "tools/run --set SimBoards=4 --set SimReplugSeconds=2 station --count 8 --verify": 0,
    "tools/run station --json --count 1": 0,
    "fwmanager paths": 0,
    "createuser --pwprompt fwm_owner && createdb --owner fwm_owner flashes": 0,
    "createuser --pwprompt station": 0,
    "fwmanager history --settings owner.ini": 0,
    'psql -d flashes -c "GRANT SELECT, INSERT ON flashes TO station; GRANT SELECT ON fwmanager_schema TO station"': 0,
    "openssl genpkey -algorithm ed25519 -out firmware-signing.key": 0,
    "openssl pkey -in firmware-signing.key -pubout -out firmware.pub": 0,
    "fwmanager sign --key firmware-signing.key config_oem.ini cpu_v110.bin xc3.html": 0,
    "fwmanager flash-cpu --all-boards --pace ready --verify": 0,
    "fwmanager history --last 20": 0,
    "fwmanager history --uid 0123abcd4567ef0189ab01234567cdef": 0,
    "fwmanager history --csv > flashes.csv": 0,
}

# The first word of a command line: a script of ours, the tool, or a program the README names.
PROGRAMS = {"fwmanager", "cmake", "ctest", "sudo", "openssl", "createuser", "createdb", "psql", "man",
            "python3"}
COMMAND = re.compile(r"^(?:\$ )?(?:[A-Z_]+=\S+ )*(\S+)")


def readme_commands():
    """The command lines of the README's code blocks (indented four blanks after an empty line),
    without a trailing comment, in order."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, in_block, blank_before = [], False, True
    for line in lines:
        if line.startswith("    ") and (in_block or blank_before):
            in_block = True
            text = line[4:].strip()
            m = COMMAND.match(text)
            if m and (m.group(1).startswith("tools/") or m.group(1) in PROGRAMS):
                text = re.sub(r"^\$ ", "", text)
                text = re.sub(r"\s+# .*$", "", text)
                out.append(text)
        elif line.strip():
            in_block = False
        blank_before = not line.strip()
    return out


def check_commands(chk, _binary):
    """Every command the README shows is run here or named with what runs it."""
    shown = readme_commands()
    chk.ok("the README shows commands", len(shown) > 20, repr(shown))
    known = set(ELSEWHERE) | set(RUN_HERE)
    chk.eq("README commands neither run here nor named in ELSEWHERE", [c for c in shown if c not in known], [])
    chk.eq("entries for commands the README no longer shows", sorted(known - set(shown)), [])


class Demo:
    """A clean demo folder; tools/run sets it up afresh at every run, as for a reader."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.dir = tempdir("readme")
        self.demo = os.path.join(self.dir, "demo")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        env = dict(os.environ, FWM_BINARY=self.binary, FWM_DEMO_DIR=self.demo,
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"))
        for k in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.env = env
        self.server = None

    def run(self, command, timeout=100):
        """A README line through bash in the demo's parent folder: (exit code, stdout, stderr)."""
        p = subprocess.run(["bash", "-c", self.line(command)], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def line(self, command):
        return re.sub(r"^tools/run\b", TOOLS_RUN.replace("\\", "\\\\"), command)

    def until_interrupted(self, command, boards=STOP_AFTER, timeout=100):
        """A station that runs until Ctrl-C: the terminal's SIGINT reaches the whole process group
        once `boards` board lines have come. (exit code, stdout, stderr)"""
        p = subprocess.Popen(["bash", "-c", self.line(command)], cwd=self.dir, env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        out, cond = [], threading.Condition()

        def read():
            for raw in p.stdout:
                with cond:
                    out.append(raw.decode("utf-8", "replace"))
                    cond.notify_all()
            with cond:
                out.append(None)
                cond.notify_all()
        threading.Thread(target=read, daemon=True).start()
        err = []
        threading.Thread(target=lambda: err.append(p.stderr.read().decode("utf-8", "replace")), daemon=True).start()
        with cond:
            cond.wait_for(lambda: None in out or sum(1 for l in out if l and "\t" in l) >= boards, timeout)
        os.killpg(p.pid, signal.SIGINT)
        try:
            rc = p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            rc = p.wait()
        with cond:
            cond.wait_for(lambda: None in out, 10)
        return rc, "".join(l for l in out if l), "".join(err)

    def as_user(self):
        """`fwmanager` on PATH and the demo's settings as the user's own, with the demo's server
        serving (tools/run serves only while it runs)."""
        if self.server:
            return
        self.server = FirmwareServer(os.path.join(self.demo, "www"))
        subprocess.run([sys.executable, MAKE_DEMO, self.demo, self.binary, str(self.server.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        os.symlink(self.binary, os.path.join(bindir, "fwmanager"))
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "fwmanager")
        os.makedirs(config)
        shutil.copy(os.path.join(self.demo, "fwmanager.ini"), config)
        # FirmwareKey names the key relative to the settings file.
        shutil.copy(os.path.join(self.demo, "demo-firmware.pub"), config)
        self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "")

    def close(self):
        if self.server:
            self.server.close()
        remove_tree(self.dir)


def board_lines(out):
    return [l for l in out.splitlines() if l.count("\t") >= 3]


def check_quick_start(chk, d):
    """The quick start from a clean demo, in the README's order: without a display `tools/run`
    flashes headless and says where the flash went."""
    rc, out, err = d.run("tools/run")
    chk.eq("tools/run: exit code", rc, RUN_HERE["tools/run"])
    chk.ok("tools/run: the flash ends with Done", re.search(r"^\d\d/\d\d/\d{4} \d\d:\d\d Done$", out, re.M), out)
    m = re.search(r"flash now holds (\d+) bytes", err)
    chk.ok("tools/run: the flash's size", m, err)
    if m:
        held = int(m.group(1))
        chk.eq("tools/run: the size is the dump's", held, os.path.getsize(os.path.join(d.demo, "sim", "flash.bin")))
        sent = re.search(r"^\d\d/\d\d/\d{4} \d\d:\d\d (\d+) bytes in ", out, re.M)
        chk.ok("tools/run: the log's byte count", sent, out)
        if sent and held != int(sent.group(1)):
            chk.ok("tools/run: a size other than the log's says why", "padded" in err, err)
    for command in ["tools/run flash-cpu", "tools/run history --last 20", "tools/run paths"]:
        rc, out, err = d.run(command)
        chk.eq(command + ": exit code", rc, RUN_HERE[command])
        if command.endswith("--last 20"):
            chk.eq("history: a header and both flashes so far", len(out.splitlines()), 3)
        if command.endswith("paths"):
            chk.ok("paths: the demo's settings", os.path.join(d.demo, "fwmanager.ini") in out, out)


def check_station_stopped(chk, d):
    """The line on the demo without --count, in the terminal and in its window, ends at Ctrl-C
    with the boards it served done."""
    for command in ["tools/run --set SimBoards=4 --set SimReplugSeconds=2 station",
                    "tools/run --set SimBoards=4 --set SimReplugSeconds=2 station --window"]:
        rc, out, err = d.until_interrupted(command)
        chk.eq(command + ": exit code", rc, RUN_HERE[command])
        boards = board_lines(out)
        chk.ok(command + ": at least %d boards" % STOP_AFTER, len(boards) >= STOP_AFTER, out + err)
        chk.ok(command + ": every board done", all(l.split("\t")[2] == "done" for l in boards), out)
        chk.ok(command + ": the summary", re.search(r"^%d done, 0 failed$" % len(boards), out, re.M), out + err)


def demo_knobs(chk, d, commands):
    for command in commands:
        rc, out, err = d.run(command)
        chk.eq(command + ": exit code", rc, RUN_HERE[command])
        if "SimLockedPage" in command:
            # The faulty board fails fast and so comes back sooner: how many of the four it takes
            # varies, but each failure is the locked page.
            boards = [l.split("\t") for l in board_lines(out)]
            chk.eq(command + ": four boards", len(boards), 4)
            failed = [b for b in boards if b[2] == "failed"]
            chk.ok(command + ": the locked page fails", failed and all("refused page 5" in b[4] for b in failed), out)
        if "--count 8" in command:
            chk.eq(command + ": eight boards, done", [l.split("\t")[2] for l in board_lines(out)], ["done"] * 8)


def check_demo_knobs(chk, d):
    """The simulated module's knobs as the README shows them, each ending by itself."""
    demo_knobs(chk, d, ["tools/run --set SimBoards=3 flash-cpu --all-boards --pace ready --verify",
                        "tools/run --set SimBoards=2 --set SimReplugSeconds=1 --set SimLockedPage=5 station --count 4"])


def check_station_count(chk, d):
    """A station with --count on boards that come back ends by itself; the --set keys stay in the
    demo's own settings file until the next run."""
    demo_knobs(chk, d, ["tools/run --set SimBoards=4 --set SimReplugSeconds=2 station --count 8 --verify"])
    # The --set keys stay in the demo's own settings file, which every message names, and the
    # next run makes it afresh.
    with open(os.path.join(d.demo, "fwmanager.ini"), encoding="latin-1") as f:
        chk.ok("the last run's --set keys are in the demo's settings", "SimReplugSeconds=2" in f.read())
    rc, out, err = d.run("tools/run paths")
    with open(os.path.join(d.demo, "fwmanager.ini"), encoding="latin-1") as f:
        chk.ok("a run without --set makes the demo's settings afresh", "SimReplugSeconds" not in f.read())


def check_as_user(chk, d):
    """The README's `fwmanager ...` lines, as a user with the demo's settings runs them."""
    rc, out, err = d.run("tools/run flash-cpu")  # a first record in the history
    d.as_user()
    served = os.path.join(d.demo, "www", "fw")
    sign_dir = os.path.join(d.dir, "sign")
    os.makedirs(sign_dir)
    for name in ["config_oem.ini", "cpu_v110.bin", "xc3.html"]:
        shutil.copy(os.path.join(served, name), sign_dir)
    d_cwd = d.dir
    d.dir = sign_dir
    try:
        for command in ["openssl genpkey -algorithm ed25519 -out firmware-signing.key",
                        "openssl pkey -in firmware-signing.key -pubout -out firmware.pub",
                        "fwmanager sign --key firmware-signing.key config_oem.ini cpu_v110.bin xc3.html"]:
            rc, out, err = d.run(command)
            chk.eq(command + ": exit code", rc, RUN_HERE[command])
    finally:
        d.dir = d_cwd
    chk.eq("sign: a signature beside each file",
           sorted(n for n in os.listdir(sign_dir) if n.endswith(".sig")),
           ["config_oem.ini.sig", "cpu_v110.bin.sig", "xc3.html.sig"])
    for command in ["fwmanager paths", "fwmanager flash-cpu --all-boards --pace ready --verify",
                    "fwmanager history --last 20", "fwmanager history --uid 0123abcd4567ef0189ab01234567cdef",
                    "fwmanager history --csv > flashes.csv"]:
        rc, out, err = d.run(command)
        chk.eq(command + ": exit code", rc, RUN_HERE[command])
        if command == "fwmanager paths":
            chk.ok("paths: the user's settings file", os.path.join(d.env["XDG_CONFIG_HOME"], "fwmanager",
                                                                   "fwmanager.ini") in out, out)
    with open(os.path.join(d.dir, "flashes.csv"), encoding="utf-8") as f:
        rows = f.read().splitlines()
    chk.eq("history --csv: a header and both flashes", len(rows), 3)


def json_kind(value):
    return "number" if isinstance(value, (int, float)) else type(value).__name__


def check_json_example(chk, d):
    """The README's JSON Lines are what `station --json` on the demo prints: each parses, and each
    has the keys, the kinds of values and, but for the identifiers and times, the text of a
    real line."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    shown = [json.loads(l.strip()) for l in text.splitlines() if l.startswith('    {"event":')]
    chk.eq("the README shows log, progress and result lines", [o.get("event") for o in shown],
           ["log", "log", "progress", "result"])
    command = "tools/run station --json --count 1"
    rc, out, err = d.run(command)
    chk.eq(command + ": exit code", rc, RUN_HERE[command])
    real = [json.loads(l) for l in out.splitlines()]
    hexes = re.compile(r"\b[0-9A-F]{32}\b")
    for o in shown:
        same = [r for r in real if r.get("event") == o["event"] and (r.get("port") is None) == (o.get("port") is None)]
        what = "a %s line with the port %s" % (o["event"], "null" if o.get("port") is None else "set")
        chk.ok("a real " + what, same, out)
        if not same:
            continue
        chk.eq(what + ": the keys", list(o), list(same[0]))
        chk.eq(what + ": the kinds of value", [json_kind(v) for v in o.values()], [json_kind(v) for v in same[0].values()])
        if o["event"] == "log":
            chk.ok(what + ": a real text, without a time stamp", hexes.sub("<id>", o["text"]) in
                   [hexes.sub("<id>", r["text"]) for r in same], o["text"])
        if o["event"] == "result":
            chk.eq(what + ": the image's size", o["bytes"], same[0]["bytes"])


PG_BIN = "/usr/lib/postgresql/15/bin"


class Postgres:
    """A PostgreSQL 15 server of the test's own, listening on 127.0.0.1 with passwords
    (scram-sha-256) and on a socket in its folder, where the `postgres` superuser gets in without
    one. PostgreSQL refuses to run as root: as root it runs as nobody."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pg")
        self.socket = os.path.join(self.dir, "s")
        os.makedirs(self.socket)
        data = os.path.join(self.dir, "data")
        self.as_server = []
        if os.geteuid() == 0:
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chmod(work, 0o755)
            for path in (self.dir, self.socket):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            self.as_server = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                              "--clear-groups"]
        subprocess.run(self.as_server + [PG_BIN + "/initdb", "-D", data, "-U", "postgres", "--auth-local=trust",
                                         "--auth-host=scram-sha-256"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(work, "pg.log"), "w")
        self.p = subprocess.Popen(self.as_server + [PG_BIN + "/postgres", "-D", data, "-c", "listen_addresses=127.0.0.1",
                                                    "-c", "port=%d" % self.port, "-c", "unix_socket_directories=" +
                                                    self.socket, "-c", "fsync=off"],
                                  stdout=self.log, stderr=subprocess.STDOUT)
        # Ready once pg_isready says so; its own wait ends the loop, not a sleep.
        for _ in range(60):
            if subprocess.run([PG_BIN + "/pg_isready", "-q", "-h", self.socket, "-p", str(self.port), "-t", "2"]
                              ).returncode == 0 or self.p.poll() is not None:
                break

    def close(self):
        self.p.terminate()
        self.p.wait(60)
        self.log.close()


def readme_block_after(marker):
    """The code block that follows the paragraph holding `marker`, as lines."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    rest = text[text.index(marker):]
    block = re.search(r"\n\n((?:    .*\n)+)", rest).group(1)
    return [l[4:] for l in block.splitlines()]


def check_postgresql_recipe(chk, d):
    """The shared history's recipe on a server of this test's own: the roles and the database as
    the postgres user, the owner's settings file and password file as the README shows them, the
    owner's first run, the grants, then a station's flash recorded on the server. The server is on
    127.0.0.1 instead of db.example, without TLS."""
    if not os.path.exists(PG_BIN + "/postgres"):
        print("SKIP: PostgreSQL 15 is not installed (tools/install-deps installs postgresql-15)")
        sys.exit(77)
    pg = Postgres(d.dir)
    try:
        chk.ok("the server runs", pg.p.poll() is None)
        host = "127.0.0.1:%d" % pg.port
        env = dict(d.env, PGHOST=pg.socket, PGPORT=str(pg.port), PGUSER="postgres")
        # createuser asks for the password twice, on its terminal or, without one, on stdin.
        for command, typed in [("createuser --pwprompt fwm_owner && createdb --owner fwm_owner flashes",
                                "owner-pw\nowner-pw\n"),
                               ("createuser --pwprompt station", "station-pw\nstation-pw\n")]:
            p = subprocess.run(["bash", "-c", command], env=env, input=typed.encode(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60, start_new_session=True, cwd=d.dir)
            chk.eq(command + ": exit code", p.returncode, RUN_HERE[command])
        owner_ini = readme_block_after("owner's `owner.ini` is a settings file")
        chk.eq("the owner's settings file starts with [Settings]", owner_ini[:1], ["[Settings]"])
        with open(os.path.join(d.dir, "owner.ini"), "w") as f:
            f.write("\n".join(owner_ini).replace("db.example", host) + "\n")
        with open(README, encoding="utf-8") as f:
            pgpass = re.search(r"`(db\.example:5432:flashes:fwm_owner:PASSWORD)`", f.read())
        chk.ok("the README's password file line", pgpass)
        passfile = os.path.join(d.dir, "pgpass")
        with open(passfile, "w") as f:
            f.write(pgpass.group(1).replace("db.example:5432", host).replace("PASSWORD", "owner-pw") + "\n")
            f.write("%s:flashes:station:station-pw\n" % host)
        os.chmod(passfile, 0o600)
        user_env = dict(d.env, PGPASSFILE=passfile)
        d.as_user()
        user_env["PATH"] = d.env["PATH"]
        for command in ["fwmanager history --settings owner.ini"]:
            p = subprocess.run(["bash", "-c", command], env=user_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, cwd=d.dir)
            chk.eq(command + ": exit code", p.returncode, RUN_HERE[command])
            chk.ok(command + ": an empty history", len(p.stdout.decode().splitlines()) <= 1, p.stdout.decode())
        command = 'psql -d flashes -c "GRANT SELECT, INSERT ON flashes TO station; GRANT SELECT ON fwmanager_schema TO station"'
        p = subprocess.run(["bash", "-c", command], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, cwd=d.dir)
        chk.eq(command + ": exit code", p.returncode, RUN_HERE[command])
        # A station: the README's settings with the server here, through tools/run on the demo.
        history = "History=postgresql://station@%s/flashes" % host
        d.env["PGPASSFILE"] = passfile
        rc, out, err = d.run("tools/run --set %s --set Station=line1-bench3 flash-cpu" % history)
        chk.eq("a station's flash-cpu: exit code", rc, 0)
        chk.ok("a station's flash-cpu: nothing spooled", "spool" not in err, err)
        rc, out, err = d.run("tools/run --set %s history" % history)
        chk.eq("the station reads the history: exit code", rc, 0)
        rows = out.splitlines()[1:]
        chk.ok("the server holds the station's flash", len(rows) == 1 and "line1-bench3" in rows[0] and
               rows[0].split()[-1] != "spool", out + err)
    finally:
        pg.close()


if __name__ == "__main__":
    run_checks([check_commands, check_quick_start, check_station_stopped, check_demo_knobs, check_station_count,
                check_as_user, check_json_example, check_postgresql_recipe], lambda binary: Demo(binary))
