"""`fwmanager versions`, `flash-cpu [--version NAME]` and `flash-cpld` end to end: http.server on
127.0.0.1 holds a firmware map and images enciphered by the python cipher, a python boot monitor
answers on a pseudo-terminal, and the monitor's flash must equal the image deciphered and patched
by the python readings of the cipher and descriptor rules."""

import os
import random
import struct
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (BootMonitor, FirmwareServer, Ini, check_log_tail, cipher, flash_image,
                     patch_descriptors, remove_tree, run_checks, run_tool, stamped_messages, tempdir, write_settings)

PHRASE = "Tq8#Lw2!Zx5@Mn7$Vb3%Hc9^Jd4&Kf6*Gp1"
assert len(PHRASE) == 35

MAP = """; firmware map for the e2e checks
[list]
V1.00=fw_100.bin
V2.00=fw_200.bin
Missing=nothing_here.bin
NoSection=fw_nosec.bin

[V1.00]
Manufacturer=0x20
DeviceName=0x60
VID=0x10
PID=0x12
FeedBack=0x14
FeedBack1=0x16

; lower-case header and keys: names are matched case-blind
[v2.00]
manufacturer=0x100
DEVICENAME=0x2030
vid=0x10000
PID=300
FeedBack=0x1F0
FeedBack1=$1F2

[V1.00]
Manufacturer=0x300
"""

# Looked up case-blind; the first "list" wins; a duplicate name is listed twice.
QUIRK_MAP = """[LIST]
; not a version
 Beta = b.bin
Alpha=a.bin

Beta=again.bin
[list]
Ignored=x.bin
"""

PARAMS = """; product identity
[Parameters]
DeviceName=My Audio Thing
Manufacturer='Acme Ltd'
VID=0x1234
PID=0x5678
feedback=500
Feedback1=3
Extra=keep me

[Other]
x=1
"""

FIELDS = {"DeviceName": "My Audio Thing", "Manufacturer": "Acme Ltd", "VID": "0x1234", "PID": "0x5678",
          "FeedBack": "500", "FeedBack1": "3"}
PARAM_KEYS = ["DeviceName", "Manufacturer", "VID", "PID", "FeedBack", "FeedBack1"]


def saved_params(original):
    """params.ini after SaveParameters: the six keys written in order over the loaded file."""
    ini = Ini(original.encode())
    for k in PARAM_KEYS:
        ini.write("Parameters", k, FIELDS[k])
    return ini.render()


def program(rnd, size):
    """Random bytes behind a vector table that passes the tool's image check: the stack in
    SRAM, an odd reset handler inside the image in flash."""
    return struct.pack("<II", 0x20008000, 0x00080001 + 2 * rnd.randrange(size // 2 - 1)) + \
        bytes(rnd.getrandbits(8) for _ in range(size - 8))


class Setup:
    def __init__(self, binary, rnd):
        self.binary = binary
        self.work = tempdir("flash_jobs")
        self.fw = os.path.join(self.work, "srv", "fw")
        os.makedirs(self.fw)
        os.makedirs(os.path.join(self.work, "srv", "quirk"))
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)
        self.plain = {
            "fw_100.bin": program(rnd, 700),
            "fw_200.bin": program(rnd, 8250),  # two cipher blocks
            "fw_nosec.bin": program(rnd, 600),
            "xc3.html": program(rnd, 300),
        }
        for name, data in self.plain.items():
            self.put("fw/" + name, cipher(data, PHRASE))
        self.put("fw/config_oem.ini", MAP.replace("\n", "\r\n").encode())
        self.put("quirk/config_oem.ini", QUIRK_MAP.encode())
        os.makedirs(os.path.join(self.work, "srv", "nomap"))
        self.plain["index.html"] = program(rnd, 260)
        self.put("nomap/index.html", cipher(self.plain["index.html"], PHRASE))
        self.server = FirmwareServer(os.path.join(self.work, "srv"))
        self.base = "http://127.0.0.1:%d/fw/" % self.server.port

    def put(self, rel, data):
        with open(os.path.join(self.work, "srv", rel), "wb") as f:
            f.write(data)

    def params_file(self):
        return os.path.join(self.data, "params.ini")

    def reset_params(self, text=PARAMS):
        with open(self.params_file(), "w", newline="") as f:
            f.write(text)

    def run(self, args, port=None, base=None, phrase=PHRASE):
        keys = dict(ServerURL=base or self.base, DeviceBackend="usb")
        if phrase is not None:
            keys["PassPhrase"] = phrase
        if port:
            keys["BootMonitorPort"] = port
        settings = write_settings(os.path.join(self.work, "fwmanager.ini"), **keys)
        return run_tool(self.binary, ["--settings", settings, "--data-dir", self.data] + args)

    def close(self):
        self.server.close()
        remove_tree(self.work)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cpu_job(chk, s, version, image_name, offsets, label):
    """Runs flash-cpu for one version and compares flash, GPNVM bits, log and params.ini."""
    s.reset_params()
    monitor = BootMonitor()
    try:
        before = len(s.server.requests)
        r = s.run(["flash-cpu"] + (["--version", version] if version else []), port=monitor.path)
        monitor.settle()
        what = "flash-cpu " + label
        chk.eq(what + ": exit code", r.rc, 0)
        if r.rc != 0:
            chk.note(repr(r))
        image, patch_log = patch_descriptors(s.plain[image_name], FIELDS, offsets)
        chk.eq(what + ": flash", monitor.flash(), flash_image(image))
        chk.eq(what + ": GPNVM bits", sorted(monitor.gpnvm), [0, 1])
        chk.eq(what + ": monitor protocol errors", monitor.errors, [])
        chk.eq(what + ": stamped log lines", stamped_messages(r.text()),
               ["Looking for device...", "Please Wait...", "Firmware map available"] + patch_log +
               ["Start flash programming", "Done"])
        check_log_tail(chk, what, r.text())
        requests = s.server.requests[before:]
        chk.eq(what + ": last request is the image", requests[-1:], ["/fw/" + image_name])
        chk.ok(what + ": map fetched before the image", "/fw/config_oem.ini" in requests[:-1], repr(requests))
        chk.ok(what + ": the pass phrase is never shown", PHRASE.encode() not in r.out + r.err)
        chk.eq(what + ": params.ini saved first", read(s.params_file()), saved_params(PARAMS))
    finally:
        monitor.close()


def params_text(fields):
    return "[Parameters]\n" + "".join("%s=%s\n" % (k, fields[k]) for k in PARAM_KEYS)


def patch_job(chk, s, fields, label, fails=None):
    """flash-cpu of V1.00 with other field texts: the patch rules on power, feedback and bad texts."""
    s.reset_params(params_text(fields))
    monitor = BootMonitor()
    try:
        r = s.run(["flash-cpu", "--version", "V1.00"], port=monitor.path)
        monitor.settle()
        what = "flash-cpu " + label
        head = ["Looking for device...", "Please Wait...", "Firmware map available"]
        if fails is None:
            chk.eq(what + ": exit code", r.rc, 0)
            image, patch_log = patch_descriptors(s.plain["fw_100.bin"], fields, V1)
            chk.eq(what + ": flash", monitor.flash(), flash_image(image))
            chk.eq(what + ": stamped log lines", stamped_messages(r.text()),
                   head + patch_log + ["Start flash programming", "Done"])
        else:
            logged, message = fails
            chk.eq(what + ": exit code", r.rc, 1)
            chk.eq(what + ": stamped log lines", stamped_messages(r.text()), head + logged)
            chk.ok(what + ": message on stderr", r.err.strip() != b"" and message.encode() in r.err, repr(r))
            chk.eq(what + ": nothing sent to the monitor", monitor.commands, 0)
    finally:
        monitor.close()


V1 = {"Manufacturer": "0x20", "DeviceName": "0x60", "VID": "0x10", "PID": "0x12", "FeedBack": "0x14",
      "FeedBack1": "0x16"}


def check_versions(chk, s):
    # versions: names of the first "list" section, in file order.
    r = s.run(["versions"])
    chk.eq("versions: exit code", r.rc, 0)
    chk.eq("versions: names", r.text(), "V1.00\nV2.00\nMissing\nNoSection\n")
    line, headers = s.server.httpd.heads[0]
    chk.eq("request line", line, "GET /fw/config_oem.ini HTTP/1.0")
    chk.eq("Host header", headers.get("Host"), "127.0.0.1:%d" % s.server.port)
    chk.eq("User-Agent header", headers.get("User-Agent"), "Mozilla/4.0 (compatible; Synapse)")
    r = s.run(["versions"], base="http://127.0.0.1:%d/quirk" % s.server.port)  # "/" is added
    chk.eq("versions, quirks: exit code", r.rc, 0)
    chk.eq("versions, quirks: names", r.text(), "Beta\nAlpha\nBeta\n")


def check_cpu_jobs(chk, s):
    v2 = {"Manufacturer": "0x100", "DeviceName": "0x2030", "VID": "0x10000", "PID": "300",
          "FeedBack": "0x1F0", "FeedBack1": "$1F2"}
    cpu_job(chk, s, None, "fw_100.bin", V1, "without --version (first version)")
    cpu_job(chk, s, "V2.00", "fw_200.bin", v2, "V2.00 (lower-case section, image grows)")
    cpu_job(chk, s, "NoSection", "fw_nosec.bin", {}, "NoSection (nothing patched)")


def check_no_map(chk, s):
    # No map on the server (404): no version, no patch, the image named index.html.
    s.reset_params()
    monitor = BootMonitor()
    try:
        before = len(s.server.requests)
        r = s.run(["flash-cpu"], port=monitor.path, base="http://127.0.0.1:%d/nomap/" % s.server.port)
        monitor.settle()
        chk.eq("flash-cpu without a map: exit code", r.rc, 0)
        chk.eq("flash-cpu without a map: flash", monitor.flash(), flash_image(s.plain["index.html"]))
        chk.eq("flash-cpu without a map: stamped log lines", stamped_messages(r.text()),
               ["Looking for device...", "Please Wait...",
                "The firmware map cannot be downloaded from http://127.0.0.1:%d/nomap/config_oem.ini: HTTP 404"
                % s.server.port, "Firmware received", "Start flash programming", "Done"])
        chk.eq("flash-cpu without a map: last request", s.server.requests[-1:], ["/nomap/index.html"])
        chk.ok("flash-cpu without a map: map asked for", "/nomap/config_oem.ini" in s.server.requests[before:])
    finally:
        monitor.close()


def check_missing_image(chk, s):
    # An image the server does not have.
    s.reset_params()
    monitor = BootMonitor()
    try:
        r = s.run(["flash-cpu", "--version", "Missing"], port=monitor.path)
        monitor.settle()
        chk.eq("flash-cpu 404: exit code", r.rc, 1)
        chk.eq("flash-cpu 404: log", stamped_messages(r.text()),
               ["Looking for device...", "Please Wait...", "Firmware map available",
                "The firmware cannot be downloaded!",
                "The firmware cannot be downloaded from %snothing_here.bin: HTTP 404" % s.base])
        chk.eq("flash-cpu 404: nothing flashed", monitor.commands, 0)
    finally:
        monitor.close()


def check_cpld(chk, s):
    # CPLD: fixed image, no map, no patch, no save, security bit clear.
    s.reset_params()
    monitor = BootMonitor()
    try:
        before = len(s.server.requests)
        r = s.run(["flash-cpld"], port=monitor.path)
        monitor.settle()
        chk.eq("flash-cpld: exit code", r.rc, 0)
        if r.rc != 0:
            chk.note(repr(r))
        chk.eq("flash-cpld: flash", monitor.flash(), flash_image(s.plain["xc3.html"]))
        chk.eq("flash-cpld: GPNVM bits", sorted(monitor.gpnvm), [1])
        chk.eq("flash-cpld: monitor protocol errors", monitor.errors, [])
        chk.eq("flash-cpld: stamped log lines", stamped_messages(r.text()),
               ["Looking for device...", "Please Wait...", "xc3 CPLD Firmware received",
                "Start flash programming", "Done"])
        check_log_tail(chk, "flash-cpld", r.text())
        chk.eq("flash-cpld: requests", s.server.requests[before:], ["/fw/xc3.html"])
        chk.eq("flash-cpld: params.ini untouched", read(s.params_file()), PARAMS.encode())
    finally:
        monitor.close()


def check_cpld_no_pass_phrase(chk, s):
    # Without a pass phrase nothing can be deciphered: the job says so and flashes nothing.
    monitor = BootMonitor()
    try:
        r = s.run(["flash-cpld"], port=monitor.path, phrase=None)
        monitor.settle()
        chk.eq("flash-cpld without pass phrase: exit code", r.rc, 1)
        chk.ok("flash-cpld without pass phrase: a stamped line says so",
               len(stamped_messages(r.text())) >= 1 and "Done" not in stamped_messages(r.text()), repr(r))
        chk.eq("flash-cpld without pass phrase: nothing sent", monitor.commands, 0)
        chk.ok("flash-cpld without pass phrase: message on stderr", r.err.strip() != b"", repr(r))
    finally:
        monitor.close()


def check_cpld_missing(chk, s):
    os.rename(os.path.join(s.fw, "xc3.html"), os.path.join(s.fw, "xc3.off"))
    monitor = BootMonitor()
    try:
        r = s.run(["flash-cpld"], port=monitor.path)
        monitor.settle()
        chk.eq("flash-cpld 404: exit code", r.rc, 1)
        chk.eq("flash-cpld 404: log", stamped_messages(r.text()),
               ["Looking for device...", "Please Wait...", "The CPLD firmware cannot be downloaded!",
                "The CPLD firmware cannot be downloaded from %sxc3.html: HTTP 404" % s.base])
    finally:
        monitor.close()


if __name__ == "__main__":
    run_checks([check_versions, check_cpu_jobs, check_no_map, check_missing_image, check_cpld,
                check_cpld_no_pass_phrase, check_cpld_missing], lambda binary: Setup(binary, random.Random(4242)))
