"""Shared parts of the umockdev tests: a testbed built from the hand-written descriptions in
data/, a pass-through for the tty ioctls of its terminals, and runs of the real fwmanager
binary under the preload library (optionally as an unprivileged user).

The tests run the binary as a black box: only its command line, its output and what reaches
the simulated hardware count.
"""

import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

try:
    import gi

    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev
except (ImportError, ValueError) as e:  # no python3-gi or no gir1.2-umockdev-1.0
    UMockdev = None
    MISSING = "umockdev's Python bindings are not installed (%s): tools/install-deps installs them" % e

DATA = os.path.join(HERE, "data")
BINARY = None  # set by main()


def description(name):
    """A device description from data/, without its comment lines."""
    with open(os.path.join(DATA, name + ".umockdev")) as f:
        return "".join(line for line in f if not line.startswith("#"))


if UMockdev is not None:

    class PassThrough(UMockdev.IoctlBase):
        """Sends every ioctl on the node to the real pseudo-terminal behind it: umockdev's own
        handler answers "not a tty" to the ones a serial port needs (TCGETS, TIOCEXCL, ...)."""

        def do_handle_ioctl(self, client):
            ret, errno_ = client.execute()
            client.complete(ret, errno_)
            return True


class Bed:
    """A umockdev testbed holding the named descriptions."""

    def __init__(self, *names):
        self.testbed = UMockdev.Testbed.new()
        self.root = self.testbed.get_root_dir()
        self._handlers = []
        self._slaves = []
        for name in names:
            if not self.testbed.add_from_string(description(name)):
                raise AssertionError("umockdev refused data/%s.umockdev" % name)

    def serve_tty(self, node):
        """The other side of a tty node's terminal, for a simulated boot monitor; the node
        passes its ioctls to the terminal."""
        handler = PassThrough()
        if not self.testbed.attach_ioctl(node, handler):
            raise unittest.SkipTest("umockdev cannot attach an ioctl handler to %s here" % node)
        self._handlers.append(handler)
        return self._terminal(node)

    def _terminal(self, node):
        master = self.testbed.get_dev_fd(node)
        # Holding the terminal's own side open keeps it from hanging up when the tool closes
        # the port, so the monitor can tell "nothing more to read" from "gone".
        import fcntl, struct  # TIOCGPTN, 0x80045430: the number of the terminal's /dev/pts node

        number = struct.unpack("I", fcntl.ioctl(master, 0x80045430, b"\0\0\0\0"))[0]
        self.pts = "/dev/pts/%d" % number
        self._slaves.append(os.open(self.pts, os.O_RDWR | os.O_NOCTTY))
        return master

    def plug(self, name, node):
        """Adds a device description whose tty node is served at once (the ioctl handler is
        attached before the node exists, so a tool that hears the "add" event and opens the
        node at once finds a terminal); returns the terminal's other side, as serve_tty."""
        handler = PassThrough()
        if not self.testbed.attach_ioctl(node, handler):
            raise unittest.SkipTest("umockdev cannot attach an ioctl handler to %s here" % node)
        self._handlers.append(handler)
        if not self.testbed.add_from_string(description(name)):
            raise AssertionError("umockdev refused data/%s.umockdev" % name)
        return self._terminal(node)

    def open_to_all(self):
        """Lets an unprivileged user reach the testbed (folders and sockets); the nodes' own
        modes then decide, as on a real machine."""
        for d, dirs, files in os.walk(self.root):
            os.chmod(d, 0o755)
            for f in files:
                p = os.path.join(d, f)
                if stat.S_ISSOCK(os.lstat(p).st_mode):
                    os.chmod(p, 0o666)

    def chmod_node(self, node, mode):
        os.chmod(os.path.join(self.root, node.lstrip("/")), mode)

    def env(self, **extra):
        env = dict(os.environ, UMOCKDEV_DIR=self.root, LD_PRELOAD="libumockdev-preload.so.0",
                   QT_QPA_PLATFORM="offscreen")
        for k in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        env.update(extra)
        return env

    def run(self, args, as_nobody=False, timeout=120, **extra):
        cmd = [BINARY] + list(args)
        if as_nobody:
            cmd = unprivileged() + cmd
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(**extra),
                           timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def close(self):
        # The testbed removes its folder when it goes away.
        self._handlers = []
        for fd in self._slaves:
            os.close(fd)
        self._slaves = []
        self.testbed = None


def unprivileged():
    """The prefix that runs a command as `nobody` (root opens every node), or nothing for an
    ordinary user; the test is skipped when root has no setpriv."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        raise unittest.SkipTest("root without setpriv cannot meet a permission check")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def world_readable_dir(prefix):
    import tempfile

    d = tempfile.mkdtemp(prefix="fwm_umock_" + prefix + "_")
    os.chmod(d, 0o755)
    return d


def settings(folder, **keys):
    path = os.path.join(folder, "fwmanager.ini")
    keys.setdefault("DeviceBackend", "usb")
    keys.setdefault("LogFile", "none")
    keys.setdefault("History", "none")  # the state folder is not nobody's, as for the log file
    with open(path, "w") as f:
        f.write("[Settings]\n" + "".join("%s=%s\n" % kv for kv in keys.items()))
    os.chmod(path, 0o644)
    return path


def main():
    """Runs the calling module's tests against the binary named on the command line; exit code
    77 (skipped) without umockdev."""
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    if UMockdev is None:
        print("SKIP: " + MISSING)
        sys.exit(77)
    unittest.main(module="__main__", verbosity=2)
