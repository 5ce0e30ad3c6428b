"""Independent reference readings of fwmanager's rules, plus the harness the e2e checks share.

Everything here is written from the rules of the tool's behaviour, not from its C++ code, so a
check that compares the two catches a misreading on either side. Standard library only.
"""

import hashlib
import http.server
import os
import re
import select
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import tty

# ---------------------------------------------------------------------------------------------
# Harness


class Checker:
    """Collects failures instead of stopping at the first one, so one run shows every fault."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.passed = 0

    def ok(self, what, cond, detail=""):
        if cond:
            self.passed += 1
        else:
            self.failures.append(what + (": " + detail if detail else ""))
            print("FAIL " + what + (": " + detail if detail else ""), flush=True)
        return cond

    def eq(self, what, got, want):
        if got == want:
            self.passed += 1
            return True
        self.failures.append(what)
        print("FAIL " + what + ": " + describe_difference(got, want), flush=True)
        return False

    def note(self, text):
        print("NOTE " + text, flush=True)

    def finish(self):
        print("%s: %d checks passed, %d failed" % (self.name, self.passed, len(self.failures)), flush=True)
        sys.exit(1 if self.failures else 0)


def run_checks(checks, fixture=None):
    """The command line of an e2e file, whose checks are the functions in `checks`:

        FILE.py --list           the checks' names, one a line (CMake registers one test each,
                                 named FILE.NAME)
        FILE.py BINARY NAME...   runs those checks
        FILE.py BINARY           runs every check in turn

    A check is called as check(chk, subject) with a Checker of its own. Its name is the
    function's name without "check_". The subject is the binary, or fixture(binary) when the
    file's checks share a set-up; a check gets one afresh and it is closed after the check, so
    no check leans on what another left behind. Exit 0 when every check passed."""
    by_name = {f.__name__.removeprefix("check_"): f for f in checks}
    file = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(by_name))
        sys.exit(0)
    if not args:
        sys.exit("usage: %s --list | BINARY [CHECK...]" % file)
    binary, names = args[0], args[1:] or list(by_name)
    unknown = [n for n in names if n not in by_name]
    if unknown:
        sys.exit("%s: no check named %s (checks: %s)" % (file, ", ".join(unknown), ", ".join(by_name)))
    failed = []
    for name in names:
        chk = Checker(file + "." + name)
        subject = fixture(binary) if fixture else binary
        try:
            by_name[name](chk, subject)
        finally:
            if fixture:
                subject.close()
        print("%s: %d checks passed, %d failed" % (chk.name, chk.passed, len(chk.failures)), flush=True)
        if chk.failures:
            failed.append(name)
    if len(names) > 1:
        print("%s: %d of %d checks failed%s" % (file, len(failed), len(names),
                                                 (": " + ", ".join(failed)) if failed else ""), flush=True)
    sys.exit(1 if failed else 0)


def describe_difference(got, want):
    if isinstance(got, (bytes, bytearray)) and isinstance(want, (bytes, bytearray)):
        n = min(len(got), len(want))
        first = next((i for i in range(n) if got[i] != want[i]), n)
        return "lengths %d vs %d (want), first difference at byte %d: got %s want %s" % (
            len(got), len(want), first, bytes(got[first:first + 8]).hex(' '), bytes(want[first:first + 8]).hex(' '))
    if isinstance(got, list) and isinstance(want, list):
        n = min(len(got), len(want))
        first = next((i for i in range(n) if got[i] != want[i]), n)
        g = got[first] if first < len(got) else "<none>"
        w = want[first] if first < len(want) else "<none>"
        return "lengths %d vs %d (want), first difference at item %d: got %r want %r" % (
            len(got), len(want), first, short(g), short(w))
    return "got %r want %r" % (short(got), short(want))


def short(v, limit=300):
    r = v if isinstance(v, (str, bytes)) else repr(v)
    return r if len(r) <= limit else r[:limit] + "...(%d more)" % (len(r) - limit)


class Run:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def text(self):
        return self.out.decode("latin-1")

    def __repr__(self):
        return "rc=%s stdout=%r stderr=%r" % (self.rc, short(self.out), short(self.err))


def run_tool(binary, args, timeout=60, stdin=None):
    env = dict(os.environ)
    for k in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    p = subprocess.run([binary] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL if stdin is None else stdin, timeout=timeout, env=env)
    return Run(p.returncode, p.stdout, p.stderr)


class Background:
    """A tool run in the background; its stdout lines as they come. The waits' timeouts only
    guard against a hang."""

    def __init__(self, binary, args, env=None):
        if env is None:
            env = dict(os.environ)
            env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.p = subprocess.Popen([binary] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, env=env)
        self.lines = []
        self.err = ""
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()

    def _wait(self, found, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = found()
                left = deadline - time.monotonic()
                if result is not None or left <= 0:
                    return result
                self.cond.wait(left)

    def wait_for(self, pred, timeout=120):
        """The first line the predicate takes, or None."""
        return self._wait(lambda: next((l for l in self.lines if pred(l)), None), timeout)

    def wait_lines(self, n, timeout=120):
        """The lines so far, once there are n of them or the timeout passed."""
        self._wait(lambda: True if len(self.lines) >= n else None, timeout)
        with self.cond:
            return list(self.lines)

    def finish(self, timeout=120):
        """Waits for the exit (a kill after the timeout); the exit code, stderr in self.err."""
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = self.p.wait()
        self.err = self.p.stderr.read().decode("utf-8", "replace")
        return rc


def write_settings(path, **keys):
    lines = ["[Settings]"] + ["%s=%s" % (k, v) for k, v in keys.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


STAMP = re.compile(r"^(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d) ")


def split_log(text):
    """Splits stdout into lines; gives [(stamped?, message)] with the 17-character stamp removed."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    out = []
    for line in lines:
        m = STAMP.match(line)
        out.append((True, line[17:]) if m else (False, line))
    return out


def stamped_messages(text):
    return [msg for stamped, msg in split_log(text) if stamped]


SEPARATOR = "-" * 46


def check_log_tail(chk, what, text):
    """A pumped job ends with the stamped "Done", 46 hyphens and one space, each its own line."""
    log = split_log(text)
    chk.eq(what + ": last three log lines", log[-3:], [(True, "Done"), (False, SEPARATOR), (False, " ")])


def tempdir(prefix):
    return tempfile.mkdtemp(prefix="fwm_e2e_" + prefix + "_")


# ---------------------------------------------------------------------------------------------
# Number texts


_BLANKS = "".join(chr(c) for c in range(33))


def hex_to_int(text):
    """Reads a number text; returns a signed 32-bit value or raises ValueError."""
    t = re.sub("0[xX]", "$", text).strip(_BLANKS)
    m = re.fullmatch(r"([+-]?)([$xX%&]?)([0-9A-Fa-f]+)", t)
    if not m:
        raise ValueError("Please insert a valid Hex Value")
    sign, prefix, digits = m.groups()
    base = {"": 10, "$": 16, "x": 16, "X": 16, "%": 2, "&": 8}[prefix]
    if any(int(d, 16) >= base for d in digits):
        raise ValueError("Please insert a valid Hex Value")
    v = int(digits, base)
    if base == 10:
        if v > (2147483648 if sign == "-" else 2147483647):
            raise ValueError("Please insert a valid Hex Value")
        return -v if sign == "-" else v
    if v > 0xFFFFFFFF:
        raise ValueError("Please insert a valid Hex Value")
    if sign == "-":
        v = (-v) & 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def int_to_hex(v):
    return ("-0x%X" % -v) if v < 0 else ("0x%X" % v)


# ---------------------------------------------------------------------------------------------
# INI files


def _fold(name):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)


class Ini:
    """The INI reader and writer rules. Entries are ("=", name, value) or (";", line)."""

    def __init__(self, data=b"", from_file=True):
        self.from_file = from_file
        self.lead = []  # leading comment block, as entries
        self.sections = []  # [name, [entries]]
        text = data.decode("latin-1") if isinstance(data, (bytes, bytearray)) else data
        lines = re.split(r"\r\n|\r|\n", text)
        current = None
        in_lead = False
        for raw in lines:
            line = raw.strip(_BLANKS)
            if not line:
                continue
            if line.startswith("[") and line.endswith("]") and len(line) >= 2:
                current = [line[1:-1], []]
                self.sections.append(current)
                continue
            entry = (";", line) if line.startswith(";") else self._entry(line)
            if current is None:
                if line.startswith(";"):
                    in_lead = True
                if in_lead:
                    self.lead.append(entry)
                continue
            current[1].append(entry)

    @staticmethod
    def _entry(line):
        if "=" not in line:
            return ("=", "", line)
        name, value = line.split("=", 1)
        return ("=", name.strip(_BLANKS), value.strip(_BLANKS))

    @classmethod
    def load(cls, path):
        try:
            with open(path, "rb") as f:
                return cls(f.read())
        except FileNotFoundError:
            return cls(b"")

    def _section(self, name):
        for s in self.sections:
            if _fold(s[0]) == _fold(name):
                return s
        return None

    def read(self, section, name, default=""):
        s = self._section(section)
        if s is None or name == "":
            return default
        for e in s[1]:
            if e[0] == "=" and _fold(e[1]) == _fold(name):
                v = e[2]
                if self.from_file and len(v) >= 2 and v[0] == v[-1] and v[0] in "\"'":
                    v = v[1:-1]
                return v
        return default

    def read_int(self, section, name, default=0):
        v = self.read(section, name, None)
        if v is None:
            return default
        m = re.fullmatch(r"[ \t]*([+-]?)(0[xX]|\$|x|X|%|&)?([0-9A-Fa-f]+)", v)
        if not m:
            return default
        base = {None: 10, "0x": 16, "0X": 16, "$": 16, "x": 16, "X": 16, "%": 2, "&": 8}[m.group(2)]
        try:
            n = int(m.group(3), base)
        except ValueError:
            return default
        return -n if m.group(1) == "-" else n

    def section_names(self, section):
        s = self._section(section)
        return [] if s is None else [e[1] for e in s[1] if e[0] == "="]

    def write(self, section, name, value):
        if section == "" or name == "":
            return
        s = self._section(section)
        if s is None:
            s = [section, []]
            self.sections.append(s)
        for k, e in enumerate(s[1]):
            if e[0] == "=" and _fold(e[1]) == _fold(name):
                s[1][k] = ("=", e[1], value)
                return
        s[1].append(("=", name, value))

    def erase(self, section):
        s = self._section(section)
        if s is not None:
            self.sections.remove(s)
            return True
        return False

    @staticmethod
    def _render_entry(e):
        return e[1] if e[0] == ";" else e[1] + "=" + e[2]

    def render(self):
        out = [self._render_entry(e) + "\r\n" for e in self.lead]
        for k, (name, entries) in enumerate(self.sections):
            out.append("[" + name + "]\r\n")
            out.extend(self._render_entry(e) + "\r\n" for e in entries)
            if k != len(self.sections) - 1:
                out.append("\r\n")
        return "".join(out).encode("latin-1")


# ---------------------------------------------------------------------------------------------
# Flash command builder


FMR, FCR, FSR = 0x400E0800, 0x400E0804, 0x400E0808
START = 0x00080000


def build_commands(image, secure):
    q = ["N#W%08X,%08X#" % (FMR, 0x500), "W%08X,%08X#" % (FMR, 0x500)]
    pages = len(image) // 256 + 1
    padded = bytes(image) + bytes(pages * 256 - len(image))
    for p in range(pages):
        words = []
        for c in range(64):
            at = p * 256 + c * 4
            words.append("W%08X,%08X#" % (START + at, int.from_bytes(padded[at:at + 4], "little")))
        q.append("".join(words))
        q.append("W%08X,%08X#" % (FCR, (0x5A000000 + p * 256 + 3) & 0xFFFFFFFF))
    q.append("W400E0804,5A00010B#")
    if secure:
        q.append("W400E0804,5A00000B#")
    return q


def flash_image(image):
    """What the flash holds after a full run: the image padded with zeros to size div 256 + 1 pages."""
    pages = len(image) // 256 + 1
    return bytes(image) + bytes(pages * 256 - len(image))


# ---------------------------------------------------------------------------------------------
# Firmware cipher


def cipher(data, pass_phrase):
    return cipher_with_key(data, hashlib.sha1(pass_phrase.encode("utf-8")).digest())


def cipher_with_key(data, key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray(len(data))
    for start in range(0, len(data), 8192):
        i = j = 0
        for n in range(start, min(start + 8192, len(data))):
            i = (i + 1) % 256
            j = (j + s[i]) % 256
            s[i], s[j] = s[j], s[i]
            out[n] = data[n] ^ s[(s[i] + s[j]) % 256]
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Descriptor patch


def string_descriptor(text):
    units = text.encode("utf-16-le")
    return bytes([(len(units) + 2) & 0xFF, 3]) + units


def feedback_code(ms):
    import math
    product = (ms * 8) & 0xFFFFFFFF
    if product & 0x80000000:
        product -= 1 << 32
    if product <= 0:
        raise ArithmeticError("no logarithm")
    return round(math.log2(product)) + 1


def _put(image, offset, data):
    if len(image) < offset + len(data):
        image.extend(bytes(offset + len(data) - len(image)))
    image[offset:offset + len(data)] = data


def patch_descriptors(image, fields, offsets):
    """fields and offsets: dicts keyed Manufacturer, DeviceName, VID, PID, FeedBack, FeedBack1.
    Returns (patched image, log messages)."""
    img = bytearray(image)
    log = []

    def off(key):
        return hex_to_int(offsets[key]) & 0xFFFF

    if fields.get("Manufacturer") and offsets.get("Manufacturer"):
        o = off("Manufacturer")
        log.append("Manufacturer:" + fields["Manufacturer"])
        _put(img, o, string_descriptor(fields["Manufacturer"]) + b"\0\0")
    if fields.get("DeviceName") and offsets.get("DeviceName"):
        o = off("DeviceName")
        log.append("Device Name:" + fields["DeviceName"])
        _put(img, o, string_descriptor(fields["DeviceName"]))
        for key, label in (("VID", "VID:"), ("PID", "PID:")):
            if fields.get(key) and offsets.get(key):
                o = off(key)
                v = hex_to_int(fields[key])
                log.append(label + fields[key])
                _put(img, o, (v & 0xFFFF).to_bytes(2, "little"))
        if fields.get("FeedBack") and offsets.get("FeedBack"):
            ma = hex_to_int(fields["FeedBack"])
            half = int(ma / 2)
            o = off("FeedBack")
            log.append("Power:%02X (%s) mA" % (half & 0xFFFF, fields["FeedBack"]))
            _put(img, o, (half & 0xFFFF).to_bytes(2, "little"))
        if fields.get("FeedBack1") and offsets.get("FeedBack1"):
            code = feedback_code(hex_to_int(fields["FeedBack1"]))
            o = off("FeedBack1")
            log.append("FeedBack:%02X (%s) ms" % (code, fields["FeedBack1"]))
            _put(img, o, (code & 0xFFFF).to_bytes(2, "little"))
    log.append("Firmware received")
    return bytes(img), log


# ---------------------------------------------------------------------------------------------
# Configuration block and action store


EVENTS = ["OnReset", "OnModuleSelect", "OnModuleDeselect", "OnRateChange", "On384Set", "On352Set",
          "On192Set", "On176Set", "On96Set", "On88Set", "On48Set", "On44Set", "OnDSDEnable",
          "OnDSDDisable", "OnMute", "OnVolumeChange"]
FLAG_KEYS = ["PCM_CHANNELS_SWAP", "DSD_CHANNELS_SWAP", "EVENT_MODE"]


def load_actions(ini, event):
    rows = []
    i = 0
    while True:
        a = ini.read(event, "p%d_Address" % i)
        r = ini.read(event, "p%d_Register" % i)
        v = ini.read(event, "p%d_Value" % i)
        d = ini.read(event, "p%d_Description" % i)
        if a == "":
            return rows
        rows.append((a, r, v, d))
        i += 1


def load_flags(ini):
    return [(ini.read_int("USER_OPTIONS", k, 0) & 0xFF) != 0 for k in FLAG_KEYS]


def config_block(ini, flags):
    block = bytearray(1024)
    for row, event in enumerate(EVENTS):
        for i, (a, r, v, _d) in enumerate(load_actions(ini, event)):
            if i >= 16:
                break
            value, reg, addr = hex_to_int(v), hex_to_int(r), hex_to_int(a)
            at = row * 64 + 4 * i
            block[at:at + 4] = bytes([value & 0xFF, 0, reg & 0xFF, addr & 0xFF])
    for k, on in enumerate(flags):
        block[1000 + 4 * k:1004 + 4 * k] = (1 if on else 0).to_bytes(4, "little")
    return bytes(block)


def rewrite_event(ini, event, rows, flags):
    ini.erase(event)
    for i, (a, r, v, d) in enumerate(rows):
        ini.write(event, "p%d_Address" % i, a)
        ini.write(event, "p%d_Register" % i, r)
        ini.write(event, "p%d_Value" % i, v)
        ini.write(event, "p%d_Description" % i, d)
    for k, on in zip(FLAG_KEYS, flags):
        ini.write("USER_OPTIONS", k, "1" if on else "0")


def new_action(address, register, value, description):
    return (int_to_hex(hex_to_int(address) & 0xFF), int_to_hex(hex_to_int(register) & 0xFF),
            int_to_hex(hex_to_int(value) & 0xFF), description)


# ---------------------------------------------------------------------------------------------
# Boot monitor on a pseudo-terminal


class BootMonitor:
    """A SAM3-style ROM monitor on the master side of a pty, with flash controller 0.

    Commands end with "#". "N#" switches to normal mode and answers "\\n\\r"; "W<addr>,<val>#"
    writes a word: into the page latch for flash addresses, to the mode or command register of
    the flash controller otherwise. A commit (0x5A in the key byte, code 0x03) programs the
    latch into the page its argument names; code 0x0B sets a GPNVM bit. "w<addr>,#" reads a word
    (four raw bytes in normal mode). Code 0x0E (STUI) turns the flash base into the chip's
    unique identifier, four words, and holds FRDY (bit 0 of the status register) low until code
    0x0F (SPUI); a page written in between is an error.
    """

    FLASH_END = START + 128 * 1024

    def __init__(self, hang_up_after=None, normal_answer=b"\n\r", master=None,
                 uid=(0x0123ABCD, 0x4567EF01, 0x89AB2345, 0xCDEF6789)):
        self.hang_up_after = hang_up_after  # commands after which the board vanishes
        self.uid = uid  # the four words of the unique identifier
        self.uid_mode = False
        self.normal_answer = normal_answer  # what "N#" answers
        self.hung_up = False
        if master is None:
            self.master, self.slave = os.openpty()
            tty.setraw(self.slave)
            self.path = os.ttyname(self.slave)
        else:
            # The other side of a terminal someone else made (a umockdev testbed's tty node).
            self.master, self.slave, self.path = master, None, None
        self.pages = {}
        self.latch = {}
        self.latch_page = None
        self.gpnvm = set()
        self.fmr = None
        self.normal_mode = False
        self.errors = []
        self.string_times = []  # arrival of the last command of each queued string
        self.commands = 0
        self.received = bytearray()
        self._buf = b""
        self._stop = threading.Event()
        # Held while the reader takes bytes from the terminal and acts on them, so settle()
        # never sees the terminal empty while a read is still being acted on.
        self._busy = threading.Condition()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def settle(self, timeout=120):
        """Waits until the monitor has acted on every byte the tool wrote so far. The tool may
        exit while its last strings still wait in the terminal; read the monitor's state only
        after this. A read or poll on the master side takes in what the kernel still holds for
        it, so an empty terminal here means nothing is on its way. The timeout only guards
        against a hang; it is never the expected way out."""
        deadline = time.monotonic() + timeout
        with self._busy:
            while not self.hung_up and self._thread.is_alive():
                if not select.select([self.master], [], [], 0)[0]:
                    return
                if not self._busy.wait(max(0.0, deadline - time.monotonic())):
                    raise AssertionError("the boot monitor did not take the tool's bytes in %d s" % timeout)

    def _loop(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.master], [], [], 0.02)
            if not r:
                continue
            with self._busy:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = None
                if data is not None:
                    self._take(data)
                self._busy.notify_all()
            if data is None:
                time.sleep(0.01)
            if self.hung_up:
                return

    def _take(self, data):
        now = time.monotonic()
        self.received += data
        self._buf += data
        while b"#" in self._buf and not self.hung_up:
            cmd, self._buf = self._buf.split(b"#", 1)
            self._command(cmd.decode("latin-1"), now)
            if self.hang_up_after is not None and self.commands >= self.hang_up_after:
                self.hung_up = True
                for fd in (self.master, self.slave):
                    if fd is not None:
                        os.close(fd)
                return

    def _command(self, cmd, now):
        self.commands += 1
        if cmd == "N":
            self.normal_mode = True
            os.write(self.master, self.normal_answer)
            return
        if cmd == "T":
            self.normal_mode = False
            os.write(self.master, b"\n\r>")
            return
        m = re.fullmatch(r"w([0-9A-Fa-f]{1,8}),([0-9A-Fa-f]*)", cmd)
        if m:
            self._read_word(int(m.group(1), 16))
            return
        m = re.fullmatch(r"W([0-9A-Fa-f]{1,8}),([0-9A-Fa-f]{1,8})", cmd)
        if not m:
            self.errors.append("unknown command %r" % cmd)
            return
        if not self.normal_mode:
            self.errors.append("command %r before N#" % cmd)
        if len(m.group(1)) != 8 or len(m.group(2)) != 8:
            self.errors.append("command %r without eight digits" % cmd)
        addr, val = int(m.group(1), 16), int(m.group(2), 16)
        if START <= addr < self.FLASH_END:
            if self.uid_mode:
                self.errors.append("flash write %08X while reading the unique identifier" % addr)
            if addr % 4:
                self.errors.append("unaligned flash write %08X" % addr)
            page = (addr - START) // 256
            if self.latch and self.latch_page != page:
                self.errors.append("latch holds page %s, write to page %d" % (self.latch_page, page))
            self.latch_page = page
            self.latch[(addr % 256) // 4] = val
            if (addr % 256) == 0xFC:
                self.string_times.append(now)
        elif addr == FMR:
            self.fmr = val
            self.string_times.append(now)
        elif addr == FCR:
            self.string_times.append(now)
            if val >> 24 != 0x5A:
                self.errors.append("command word %08X without key 0x5A" % val)
                return
            code, arg = val & 0xFF, (val >> 8) & 0xFFFF
            if code in (0x0E, 0x0F):
                self.uid_mode = code == 0x0E
            elif self.uid_mode:
                self.errors.append("flash command %02X while reading the unique identifier" % code)
            elif code == 0x03:
                if self.latch_page is not None and self.latch_page != arg:
                    self.errors.append("commit of page %d with latch of page %s" % (arg, self.latch_page))
                if len(self.latch) != 64:
                    self.errors.append("page %d committed with %d of 64 words latched" % (arg, len(self.latch)))
                words = [self.latch.get(c, 0xFFFFFFFF) for c in range(64)]
                self.pages[arg] = b"".join(w.to_bytes(4, "little") for w in words)
                self.latch, self.latch_page = {}, None
            elif code == 0x0B:
                self.gpnvm.add(arg)
            else:
                self.errors.append("flash command %02X" % code)
        else:
            self.errors.append("write to unknown address %08X" % addr)

    def _read_word(self, addr):
        if self.uid_mode and START <= addr < START + 16 and addr % 4 == 0:
            word = self.uid[(addr - START) // 4]
        elif addr == FSR:
            word = 0 if self.uid_mode else 1
        elif START <= addr < self.FLASH_END:
            page = self.pages.get((addr - START) // 256, b"\xff" * 256)
            word = int.from_bytes(page[addr % 256:addr % 256 + 4], "little")
        else:
            word = 0
        if self.normal_mode:
            os.write(self.master, word.to_bytes(4, "little"))
        else:
            os.write(self.master, b"0x%08X\n\r" % word)

    def uid_text(self):
        """The identifier as the tool shows it: the four words in hex, first word first."""
        return "".join("%08X" % w for w in self.uid)

    def flash(self):
        """The programmed pages from page 0, as one byte string (missing pages read as FF)."""
        if not self.pages:
            return b""
        return b"".join(self.pages.get(p, b"\xff" * 256) for p in range(max(self.pages) + 1))

    def mean_interval(self):
        t = self.string_times
        return (t[-1] - t[0]) / (len(t) - 1) if len(t) > 1 else None

    def close(self):
        self._stop.set()
        self._thread.join(1)
        if self.hung_up:
            return
        for fd in (self.master, self.slave):
            try:
                if fd is not None:
                    os.close(fd)
            except OSError:
                pass


# ---------------------------------------------------------------------------------------------
# Firmware server


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        self.server.requests.append(self.path)
        self.server.heads.append((self.requestline, dict(self.headers.items())))


class FirmwareServer:
    """http.server's file handler on 127.0.0.1, on a free port, serving one folder."""

    def __init__(self, root):
        handler = lambda *a, **k: _Quiet(*a, directory=root, **k)  # noqa: E731
        self.httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.httpd.requests = []
        self.httpd.heads = []  # (request line, headers) of each request
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def requests(self):
        return self.httpd.requests

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
