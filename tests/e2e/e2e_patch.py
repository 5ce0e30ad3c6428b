"""`fwmanager flash-cpu` with field texts that test the descriptor patch rules end to end: power
halved toward zero, the feedback code from the 32-bit product, ids that do not fit 16 bits, a
missing device name, and the texts that end the job before anything reaches the monitor."""

import random
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
from e2e_flash_jobs import FIELDS, Setup, params_text, patch_job
from fwm_ref import BootMonitor, run_checks, stamped_messages


def refused_id_job(chk, s, fields, line):
    """flash-cpu with a VID or PID beyond 16 bits: one line naming it, before the board is sought."""
    s.reset_params(params_text(fields))
    monitor = BootMonitor()
    try:
        r = s.run(["flash-cpu", "--version", "V1.00"], port=monitor.path)
        monitor.settle()
        what = "flash-cpu refuses " + line
        chk.eq(what + ": exit code", r.rc, 1)
        chk.eq(what + ": stamped log lines", stamped_messages(r.text()), [line])
        chk.ok(what + ": message on stderr", line.encode() in r.err, repr(r))
        chk.eq(what + ": nothing sent to the monitor", monitor.commands, 0)
    finally:
        monitor.close()


def check_power_and_feedback(chk, s):
    # Power -3 halves to -1 (FF FF, shown FFFF), 1 ms feedback gives 4, 0x10 ms gives 8.
    quirky = dict(FIELDS, FeedBack="-3", FeedBack1="1", VID="0x0FFFF", PID="$FFFF")
    patch_job(chk, s, quirky, "power -3, feedback 1, VID 0x0FFFF")
    patch_job(chk, s, dict(FIELDS, FeedBack="1", FeedBack1="0x10"), "power 1, feedback 0x10")
    # Eight times the feedback wraps in 32 bits: 0x20000001 ms multiplies to 8.
    patch_job(chk, s, dict(FIELDS, FeedBack="0x1F4", FeedBack1="0x20000001"), "feedback that wraps")


def check_refused_ids(chk, s):
    # An id the flash would cut to its low 16 bits ends the job instead.
    refused_id_job(chk, s, dict(FIELDS, VID="0x10000"), "VID=0x10000 does not fit in 16 bits (0x0000 to 0xFFFF)")
    refused_id_job(chk, s, dict(FIELDS, PID="-1"), "PID=-1 does not fit in 16 bits (0x0000 to 0xFFFF)")


def check_refused_fields(chk, s):
    # A field that is not a number text ends the job before anything is flashed.
    patch_job(chk, s, dict(FIELDS, PID="12z"), "bad PID",
              (["Manufacturer:Acme Ltd", "Device Name:My Audio Thing", "VID:0x1234"],
               "Please insert a valid Hex Value"))
    # A feedback of 0 has no logarithm: the job ends before the FeedBack line.
    patch_job(chk, s, dict(FIELDS, FeedBack1="0"), "feedback 0",
              (["Manufacturer:Acme Ltd", "Device Name:My Audio Thing", "VID:0x1234", "PID:0x5678",
                "Power:FA (500) mA"], ""))


def check_texts(chk, s):
    # Without a device name, nothing after the product string is patched.
    patch_job(chk, s, dict(FIELDS, DeviceName=""), "empty device name")
    # Texts longer than the fields' typing limits come from params.ini whole. 126 units are the
    # most a length byte can count; 127 would wrap it, so the job refuses before that patch.
    patch_job(chk, s, dict(FIELDS, DeviceName="N" * 126, Manufacturer="M" * 40), "126-unit device name")
    patch_job(chk, s, dict(FIELDS, DeviceName="N" * 127, Manufacturer="M" * 40), "127-unit device name",
              (["Manufacturer:" + "M" * 40], "Device Name"))
    patch_job(chk, s, dict(FIELDS, Manufacturer="M" * 127), "127-unit manufacturer", ([], "Manufacturer"))


if __name__ == "__main__":
    run_checks([check_power_and_feedback, check_refused_ids, check_refused_fields, check_texts],
               lambda binary: Setup(binary, random.Random(515)))
