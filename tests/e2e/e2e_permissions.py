"""A boot-monitor port the user may not open: the failure names the node and the fix.

A pseudo-terminal plays the port (BootMonitorPort names it). As root the tool runs as `nobody`
through setpriv, since root opens every node; as an ordinary user the node's mode is taken away.
"""

import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
from fwm_ref import remove_tree, run_checks, tempdir

FIX = ": permission denied; install the package's udev rules or see README, Permissions"


def check_node_not_allowed(chk, binary):
    root = os.geteuid() == 0
    if root and not shutil.which("setpriv"):
        print("SKIP: root without setpriv cannot meet a permission check")
        sys.exit(77)
    work = tempdir("permissions")
    os.chmod(work, 0o755)
    master, slave = os.openpty()
    node = os.ttyname(slave)
    try:
        if not root:
            os.chmod(node, 0)
        image = os.path.join(work, "image.bin")
        with open(image, "wb") as f:
            f.write(bytes(range(256)) * 4)
        settings = os.path.join(work, "fwmanager.ini")
        with open(settings, "w") as f:
            f.write("[Settings]\r\nDeviceBackend=usb\r\nBootMonitorPort=%s\r\nLogFile=none\r\nHistory=none\r\n" % node)
        for p in (image, settings):
            os.chmod(p, 0o644)
        cmd = [binary, "--settings", settings, "--data-dir", work, "flash-file", image]
        if root:
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        err = p.stderr.decode()
        chk.eq("exit code", p.returncode, 1)
        chk.eq("one line naming the node and the fix", err, "fwmanager: Could not open device " + node + FIX + "\n")
    finally:
        os.close(master)
        os.close(slave)
        remove_tree(work)


if __name__ == "__main__":
    run_checks([check_node_not_allowed])
