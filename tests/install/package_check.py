"""The Debian package: built by CPack from the build folder, unpacked into a throw-away root
(dpkg -x) and run from there by an ordinary user who cannot write it; lintian when installed.

    package_check.py BUILD_DIR BUILD_BINARY
"""

import os
import re
import shutil
import stat
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from fwm_ref import Checker, FirmwareServer, tempdir  # noqa: E402
from install_check import MAKE_DEMO, User, clean_env, make_home, remove_work  # noqa: E402

SKIP = 77


def main():
    build, build_binary = sys.argv[1], sys.argv[2]
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed (tools/install-deps installs it)" % tool)
            sys.exit(SKIP)
    chk = Checker("package_check")
    user = User()
    work = tempdir("package")
    os.chmod(work, 0o755)
    server = None
    try:
        out = os.path.join(work, "out")
        p = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=build, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=240)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
        if not chk.ok("cpack builds one package", p.returncode == 0 and len(debs) == 1, p.stdout.decode()[-2000:]):
            return chk.finish()
        deb = os.path.join(out, debs[0])
        chk.ok("file name fwmanager_<version>_<arch>.deb", re.fullmatch(r"fwmanager_\d+\.\d+[^_]*_[a-z0-9]+\.deb",
                                                                         debs[0]), debs[0])

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE).stdout.decode().strip()

        depends = field("Depends")
        for lib in ("libqt6core6", "libqt6widgets6", "libqt6serialport6", "libcurl4", "libssl3", "libusb-1.0-0",
                    "libc6"):
            chk.ok("Depends (from the linked libraries) has " + lib, re.search(r"\b%s \(>=" % re.escape(lib), depends),
                   depends)
        chk.ok("Maintainer: Name <address>", re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", field("Maintainer")),
               field("Maintainer"))
        chk.eq("Section", field("Section"), "electronics")
        chk.ok("Description has a summary and a long text", len(field("Description").splitlines()) > 3)

        control = os.path.join(work, "control")
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
        postinst = open(os.path.join(control, "postinst")).read()
        chk.ok("postinst reloads the udev rules when udev runs",
               "udevadm control --reload-rules" in postinst and "/run/udev" in postinst, postinst)
        chk.eq("postinst mode", stat.S_IMODE(os.stat(os.path.join(control, "postinst")).st_mode), 0o755)
        listing = subprocess.run(["dpkg-deb", "-c", deb], stdout=subprocess.PIPE).stdout.decode()
        for path in ("./usr/bin/fwmanager", "./usr/lib/udev/rules.d/60-fwmanager.rules",
                     "./usr/share/applications/fwmanager.desktop", "./usr/share/applications/fwmanager-line.desktop",
                     "./usr/share/man/man1/fwmanager.1.gz",
                     "./usr/share/doc/fwmanager/copyright"):
            chk.ok("package holds " + path, path in listing)
        chk.ok("every file belongs to root", all(" root/root " in l for l in listing.splitlines()), listing)

        root = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        binary = os.path.join(root, "usr", "bin", "fwmanager")
        for dirpath, dirnames, filenames in os.walk(root):
            for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                os.chmod(name, stat.S_IMODE(os.lstat(name).st_mode) & ~0o222)
        if user.usable():
            home = make_home(user, work, "home")
            rc, text, err = user.run(binary, ["--help"], clean_env(home))
            chk.eq("unpacked --help", rc, 0)
            demo = os.path.join(work, "demo")
            os.makedirs(demo)
            server = FirmwareServer(os.path.join(demo, "www"))
            subprocess.run([sys.executable, MAKE_DEMO, demo, build_binary, str(server.port)], check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
            os.makedirs(os.path.join(home, ".config", "fwmanager"))
            with open(os.path.join(home, ".config", "fwmanager", "fwmanager.ini"), "w") as f:
                f.write("[Settings]\r\nServerURL=http://127.0.0.1:%d/fw/\r\n" % server.port)
            user.give(home)
            rc, text, err = user.run(binary, ["versions"], clean_env(home))
            chk.eq("unpacked versions", (rc, text, err), (0, "1.10 OEM\n1.09 OEM\n", ""))
        else:
            chk.note("root without setpriv: the unpacked binary's runs are skipped")

        if shutil.which("lintian"):
            p = subprocess.run(["lintian", "--fail-on", "error", deb], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=240)
            report = p.stdout.decode()
            chk.eq("lintian reports no errors", [l for l in report.splitlines() if l.startswith("E:")], [])
            chk.eq("lintian exit code", p.returncode, 0)
            warnings = [l for l in report.splitlines() if l.startswith("W:")]
            if warnings:
                chk.note("lintian warnings (README, The package): " + "; ".join(warnings))
        else:
            chk.note("lintian is not installed: its check is skipped (tools/install-deps installs it)")
    finally:
        if server:
            server.close()
        remove_work(work)
    chk.finish()


if __name__ == "__main__":
    main()
