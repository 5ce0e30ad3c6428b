"""`fwmanager config-block` and `actions list|add|delete` on hand-made tessel.ini stores against
independent readings of the INI rules, the action store and the configuration block: the block
byte for byte, and the store file byte for byte (CR LF) after every add and delete."""

import os
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from fwm_ref import (Ini, config_block, load_actions, load_flags, new_action, remove_tree, run_checks,
                     rewrite_event, run_tool, tempdir, write_settings)

# Every quirk the reader must get right for the block.
QUIRKS = """; hand-made store
; the block below the comment is kept, lines above it would be dropped
lead=1
[onreset]
P0_ADDRESS = 0x20
p0_register=0x1
p0_value="0xFF"
p0_description='amp on'
p1_Address=$21
p1_Register=  2\t
p1_Value=0x1FF
p2_Address=0x0
p2_Register=0
p2_Value=0
p3_Address=0x22
p3_Register=-1
p3_Value=%101
p4_Address=&17
p4_Register=x10
p4_Value=0X7f

[On384Set]
p0_Address=0x30
p0_Register=0x1
p0_Value=0x2
p2_Address=0x31
p2_Register=0x1
p2_Value=0x3
[OnMute]
p1_Address=0x40
p1_Register=1
p1_Value=1
[On96Set]
p0_Address=0x50
p0_Register=1
p0_Value=2
p0_Address=0x51
p1_Address=\t
p1_Register=1
p1_Value=1
p2_Address=0x52
p2_Register=1
p2_Value=1
[On96Set]
p1_Address=0x53
p1_Register=1
p1_Value=1
[ OnDSDEnable ]
p0_Address=0x60
p0_Register=1
p0_Value=1
[OnModuleSelect]
a line without an equals sign
p0_Address=0x70
p0_Register=0x71
p0_Value=0x72
p0_Description=desc = with equals
[USER_OPTIONS]
PCM_CHANNELS_SWAP=1
DSD_CHANNELS_SWAP=0x100
EVENT_MODE= 2
"""


def volume_change(n):
    lines = ["[OnVolumeChange]"]
    for i in range(n):
        lines += ["p%d_Address=0x%X" % (i, 0x80 + i), "p%d_Register=%d" % (i, i), "p%d_Value=0x%X" % (i, 0xA0 + i),
                  "p%d_Description=volume step %d" % (i, i)]
    return "\n".join(lines) + "\n"


EDIT_STORE = """; leading comment
[OnMute]
p0_Address=$20
p0_Register=0x3
p0_Value=0x0
p0_Description='amplifier mute'
; comment inside
p2_Address=0x99
p2_Register=1
p2_Value=1
p2_Description=gap

[OnReset]
p0_Address=0x10
p0_Register= 0x1
p0_Value=0x2
p0_Description=  padded
p1_Address=0x11
p1_Register=0x1
p1_Value=0x3
p1_Description=a=b
[user_options]
pcm_channels_swap=1
DSD_CHANNELS_SWAP=0
EVENT_MODE=5
""" + volume_change(5)

DUPLICATE_STORE = """stray=dropped, no comment above it
; kept: a comment starts the leading block
kept=2
[ OnMute ]
p0_Address=0x5

p0_Register=0x5
[OnMute]
p0_Address=0x1
p0_Register=0x2
p0_Value=0x3
p0_Description=first
[OnMute]
p0_Address=0x7
p0_Description=second
p5_Address=0x9
"""

FLAG_OPTIONS = {"pcm": "--pcm-swap", "dsd": "--dsd-swap", "fire": "--fire-events"}


class Store:
    def __init__(self, chk, binary, name):
        self.chk, self.binary = chk, binary
        self.dir = tempdir("store_" + name)
        self.path = os.path.join(self.dir, "tessel.ini")
        self.settings = write_settings(os.path.join(self.dir, "fwmanager.ini"))

    def put(self, text):
        with open(self.path, "wb") as f:
            f.write(text.encode("latin-1"))

    def bytes(self):
        try:
            with open(self.path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def run(self, args):
        return run_tool(self.binary, ["--settings", self.settings, "--data-dir", self.dir] + args)

    def close(self):
        remove_tree(self.dir)


def flags_args(flags):
    return ["%s=%d" % (FLAG_OPTIONS[k], v) for k, v in flags.items()]


def apply_flags(flags, overrides):
    out = list(flags)
    for k, v in overrides.items():
        out[list(FLAG_OPTIONS).index(k)] = bool(v)
    return out


def check_block(chk, store, what, overrides=None, to_file=False):
    overrides = overrides or {}
    ini = Ini(store.bytes() or b"")
    want = config_block(ini, apply_flags(load_flags(ini), overrides))
    if to_file:
        out = os.path.join(store.dir, "block.bin")
        r = store.run(["config-block", "-o", out] + flags_args(overrides))
        chk.eq(what + ": stdout with -o", r.out, b"")
        got = open(out, "rb").read() if os.path.exists(out) else None
    else:
        r = store.run(["config-block"] + flags_args(overrides))
        got = r.out
    chk.eq(what + ": exit code", r.rc, 0)
    if r.rc != 0:
        chk.note(repr(r))
    chk.eq(what + ": block", got, want)
    return want


def edit(chk, store, what, args, event, change, overrides=None):
    """Runs one actions add|delete and compares the store file with the reference rewrite."""
    overrides = overrides or {}
    ini = Ini(store.bytes() or b"")
    rows = change(load_actions(ini, event))
    rewrite_event(ini, event, rows, apply_flags(load_flags(ini), overrides))
    r = store.run(["actions"] + args + flags_args(overrides))
    chk.eq(what + ": exit code", r.rc, 0)
    if r.rc != 0:
        chk.note(repr(r))
    chk.eq(what + ": store bytes", store.bytes(), ini.render())
    listed = store.run(["actions", "list", event])
    reread = load_actions(Ini(ini.render()), event)
    chk.eq(what + ": actions list", listed.out.decode("latin-1"), "".join("\t".join(row) + "\n" for row in reread))


class Stores:
    """The stores one check makes, each in a folder of its own; all removed after the check."""

    def __init__(self, binary):
        self.binary = binary
        self.stores = []

    def store(self, chk, name):
        s = Store(chk, self.binary, name)
        self.stores.append(s)
        return s

    def close(self):
        for s in self.stores:
            s.close()


def check_quirks(chk, w):
    def store(name):
        return w.store(chk, name)

    # The block from a store full of quirks, to stdout and to a file, with flag overrides.
    s = store("quirks")
    s.put(QUIRKS.replace("\n", "\r\n") + volume_change(14))
    block = check_block(chk, s, "quirks")
    # Readings worked out by hand for the rows the reference fills, to guard the reference too.
    chk.eq("quirks: OnReset row", block[0:20].hex(" "),
           "ff 00 01 20 ff 00 02 21 00 00 00 00 05 00 ff 22 7f 00 10 0f")
    chk.eq("quirks: On384Set row stops at the gap", block[256:264].hex(" "), "02 00 01 30 00 00 00 00")
    chk.eq("quirks: OnMute row without p0", block[896:960], bytes(64))
    chk.eq("quirks: On96Set stops at the blank address", block[512:520].hex(" "), "02 00 01 50 00 00 00 00")
    chk.eq("quirks: option words", block[1000:1012].hex(" "), "01 00 00 00 00 00 00 00 01 00 00 00")
    chk.eq("quirks: OnVolumeChange slot 13", block[960 + 52:960 + 56].hex(" "), "ad 00 0d 8d")
    check_block(chk, s, "quirks -o", to_file=True)
    check_block(chk, s, "quirks, flags overridden", {"pcm": 0, "dsd": 1, "fire": 0})
    listed = s.run(["actions", "list", "OnReset"])
    chk.eq("quirks: actions list OnReset", listed.out.decode("latin-1"),
           "0x20\t0x1\t0xFF\tamp on\n$21\t2\t0x1FF\t\n0x0\t0\t0\t\n0x22\t-1\t%101\t\n&17\tx10\t0X7f\t\n")
    listed = s.run(["actions", "list", "OnModuleSelect"])
    chk.eq("quirks: description with =", listed.out.decode("latin-1"), "0x70\t0x71\t0x72\tdesc = with equals\n")


def check_missing_store(chk, w):
    def store(name):
        return w.store(chk, name)

    # No store at all: 1024 zero bytes.
    s = store("missing")
    chk.eq("missing store: block", check_block(chk, s, "missing store"), bytes(1024))


def check_bad_stored_text(chk, w):
    def store(name):
        return w.store(chk, name)

    # A stored text that is not a number: the job fails with the number-text message.
    s = store("bad")
    s.put("[OnMute]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=zz\r\n")
    r = s.run(["config-block"])
    chk.eq("bad stored text: exit code", r.rc, 1)
    chk.ok("bad stored text: message", b"Please insert a valid Hex Value" in r.err, repr(r))


def check_edits(chk, w):
    def store(name):
        return w.store(chk, name)

    # add and delete rewrite the event's section and the flags.
    s = store("edit")
    s.put(EDIT_STORE)
    edit(chk, s, "add to OnMute (gap dropped, $20 kept, quotes gone)",
         ["add", "OnMute", "0x21", "3", "0x1FF", "new one"], "OnMute",
         lambda rows: rows + [new_action("0x21", "3", "0x1FF", "new one")])
    # A negative number text looks like an option: "--" ends the options.
    edit(chk, s, "add -1 and 0 with blanks inside the description",
         ["add", "OnMute", "--", "-1", "0", "0X0a", "spaced  out"], "OnMute",
         lambda rows: rows + [new_action("-1", "0", "0X0a", "spaced  out")])
    # A description the INI rules would not give back as typed is refused before anything is
    # written; one with a line break would otherwise add lines (sections, actions) of its own.
    before = s.bytes()
    for what, text in (("leading and trailing blanks", "  spaced  "), ("a trailing tab", "tab\t"),
                       ("quotes around it", '"quoted"'), ("single quotes around it", "'quoted'"),
                       ("a line feed", "x\n[OnReset]\np0_Address=0x66"), ("a carriage return", "x\ry")):
        r = s.run(["actions", "add", "OnMute", "0x1", "0x2", "0x3", text])
        chk.eq("description with %s: exit code" % what, r.rc, 2)
        chk.ok("description with %s: message names it" % what, b"DESCRIPTION" in r.err, repr(r))
        chk.eq("description with %s: one line on stderr" % what, r.err.count(b"\n"), 1)
        chk.eq("description with %s: store untouched" % what, s.bytes(), before)
    for i, name in enumerate(("ADDRESS", "REGISTER", "VALUE")):
        args = ["0x1", "0x2", "0x3"]
        args[i] = "0x4\n"
        r = s.run(["actions", "add", "OnMute"] + args + ["d"])
        chk.eq("%s with a line feed: exit code" % name, r.rc, 2)
        chk.ok("%s with a line feed: message names it" % name, name.encode() in r.err, repr(r))
        chk.eq("%s with a line feed: store untouched" % name, s.bytes(), before)
    edit(chk, s, "add without description", ["add", "OnMute", "$7f", "%11", "&10"], "OnMute",
         lambda rows: rows + [new_action("$7f", "%11", "&10", "")])
    edit(chk, s, "delete OnReset row 0", ["delete", "OnReset", "0"], "OnReset", lambda rows: rows[1:])
    edit(chk, s, "delete the last OnReset row", ["delete", "OnReset", "0"], "OnReset", lambda rows: rows[1:])
    edit(chk, s, "delete OnVolumeChange rows 3 and 1", ["delete", "OnVolumeChange", "3", "1"],
         "OnVolumeChange", lambda rows: [r for i, r in enumerate(rows) if i not in (1, 3)])
    edit(chk, s, "add with flags overridden", ["add", "On44Set", "0x10", "0x20", "0x30", "x"], "On44Set",
         lambda rows: rows + [new_action("0x10", "0x20", "0x30", "x")], {"pcm": 0, "dsd": 1})
    check_block(chk, s, "block after the edits")

    before = s.bytes()
    r = s.run(["actions", "add", "OnMute", "0x20", "0x1", "zz"])
    chk.eq("add with a bad value: exit code (bad usage)", r.rc, 2)
    chk.ok("add with a bad value: message", b"Please insert a valid Hex Value" in r.err, repr(r))
    chk.eq("add with a bad value: store untouched", s.bytes(), before)


def check_new_store(chk, w):
    def store(name):
        return w.store(chk, name)

    # The first add creates the store.
    s = store("new")
    edit(chk, s, "add into a missing store", ["add", "OnReset", "0x20", "0x1", "0xFF", "first"], "OnReset",
         lambda rows: rows + [new_action("0x20", "0x1", "0xFF", "first")])
    chk.eq("new store: exact text", s.bytes(),
           b"[OnReset]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=0xFF\r\np0_Description=first\r\n\r\n"
           b"[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=0\r\n")


def check_duplicate_section(chk, w):
    def store(name):
        return w.store(chk, name)

    # Two sections of one name: the first is read and erased, the rewrite lands in the second.
    s = store("duplicate")
    s.put(DUPLICATE_STORE)
    edit(chk, s, "add to a duplicated section", ["add", "OnMute", "0x4", "0x5", "0x6", "added"], "OnMute",
         lambda rows: rows + [new_action("0x4", "0x5", "0x6", "added")])


def check_capacity(chk, w):
    def store(name):
        return w.store(chk, name)

    # Capacity: 16 slots per event, 10 usable ones for OnVolumeChange (its slots 10 to 12 carry the
    # option words). An add the block cannot carry is refused and leaves the store as it was.
    s = store("capacity")
    full = "".join("p%d_Address=0x%X\r\np%d_Register=1\r\np%d_Value=2\r\n" % (i, 0x10 + i, i, i) for i in range(16))
    ten = "".join("p%d_Address=0x%X\r\np%d_Register=1\r\np%d_Value=2\r\n" % (i, 0x10 + i, i, i) for i in range(10))
    s.put("[OnReset]\r\n" + full + "\r\n[OnVolumeChange]\r\n" + ten)
    before = s.bytes()
    for event in ("OnReset", "OnVolumeChange"):
        r = s.run(["actions", "add", event, "0x1", "0x2", "0x3"])
        chk.eq("capacity: add to a full %s: exit code" % event, r.rc, 1)
        chk.ok("capacity: add to a full %s: message" % event, r.err.strip() != b"", repr(r))
        chk.eq("capacity: add to a full %s: store untouched" % event, s.bytes(), before)
    check_block(chk, s, "capacity: block of full events")
    # A hand-edited event with 17 actions cannot be carried: the block is refused, naming it.
    s.put("[OnMute]\r\n" + full + "p16_Address=0x1\r\np16_Register=0x1\r\np16_Value=0x1\r\n")
    r = s.run(["config-block"])
    chk.eq("17 stored actions: exit code", r.rc, 1)
    chk.ok("17 stored actions: message names the event", b"OnMute" in r.err, repr(r))
    chk.eq("17 stored actions: no block on stdout", r.out, b"")


def check_write_config(chk, w):
    def store(name):
        return w.store(chk, name)

    # write-config: the device is opened before the store is read.
    s = store("writer")
    s.put("[OnMute]\r\np0_Address=0x20\r\np0_Register=0x1\r\np0_Value=zz\r\n")
    write_settings(s.settings, DeviceBackend="usb")
    r = s.run(["write-config"])
    chk.eq("write-config, no device: exit code", r.rc, 1)
    chk.eq("write-config, no device: status", r.out, b"Audio Device Not Found!\n")
    write_settings(s.settings, DeviceBackend="sim")
    r = s.run(["write-config"])
    chk.eq("write-config, bad stored text: exit code", r.rc, 1)
    chk.ok("write-config, bad stored text: message", b"Please insert a valid Hex Value" in r.err, repr(r))
    chk.ok("write-config, bad stored text: no success claimed", b"Flash updated!" not in r.out, repr(r))
    s.put(EDIT_STORE)
    r = s.run(["write-config"])
    chk.eq("write-config, simulated device: exit code", r.rc, 0)
    chk.eq("write-config, simulated device: status", r.out, b"Flash updated!\n")
    r = s.run(["write-config", "--filter", "vid_dead&pid_beef"])
    chk.eq("write-config, other filter: exit code", r.rc, 1)
    chk.eq("write-config, other filter: status", r.out, b"Audio Device Not Found!\n")


if __name__ == "__main__":
    run_checks([check_quirks, check_missing_store, check_bad_stored_text, check_edits, check_new_store,
                check_duplicate_section, check_capacity, check_write_config], Stores)
