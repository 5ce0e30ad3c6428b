"""The tool as installed: `cmake --install` into a staging folder, then the installed binary run
from that read-only prefix by an ordinary user with an empty home, as a technician would.

    install_check.py BUILD_DIR BUILD_BINARY

Checks the files in place (desktop entry through desktop-file-validate, icon, manual page, udev
rules for both ids, documents), `paths` for each layout (portable, the user's XDG folders,
system-wide settings, explicit options), the per-user files a flash on the simulated module
creates (data folder 0700, the log file with its header) and that the pass phrase is in no file
the tool wrote. As root the runs drop to `nobody` with setpriv, since root writes everywhere.
"""

import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from fwm_ref import Checker, FirmwareServer, remove_tree, tempdir  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAKE_DEMO = os.path.join(SOURCE, "tools", "make-demo")
SETTINGS_KEYS = ["ServerURL", "PassPhrase", "PassPhraseFile", "ServiceWord", "DefaultVID", "DefaultPID",
                 "DeviceBackend", "BootMonitorPort", "BootMonitorUsbId", "SimDumpDir", "SimBoards",
                 "FirmwareKey", "CaFile", "Verify", "Pace", "LogFile"]
# Every key the settings reader knows, beside the list above: a key added to the reader needs its
# entry in the manual page too.
SETTINGS_KEYS += [k for k in subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "check-settings-keys"),
                                             "--list", SOURCE], stdout=subprocess.PIPE, check=True).stdout.decode().split()
                  if k not in SETTINGS_KEYS]
FLASH_OPTIONS = ["--verify", "--pace", "--port", "--all-boards", "--settings", "--data-dir"]


class User:
    """Runs the installed binary as an ordinary user: nobody when the test runs as root."""

    def __init__(self):
        self.root = os.geteuid() == 0
        self.setpriv = shutil.which("setpriv")
        if self.root:
            import pwd
            n = pwd.getpwnam("nobody")
            self.uid, self.gid = n.pw_uid, n.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()

    def usable(self):
        return not self.root or self.setpriv is not None

    def give(self, path):
        """Makes `path` (a folder tree) the user's."""
        for dirpath, dirnames, filenames in os.walk(path):
            for name in [dirpath] + [os.path.join(dirpath, f) for f in dirnames + filenames]:
                os.chown(name, self.uid, self.gid)

    def run(self, binary, args, env, timeout=60):
        cmd = [binary] + args
        if self.root:
            cmd = [self.setpriv, "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups"] + cmd
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           env=env, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def clean_env(home, **extra):
    """An environment as a fresh login has it: HOME, PATH, no XDG_* variables, no proxy."""
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "offscreen"}
    env.update(extra)
    return env


def remove_work(work):
    """Removes the work tree, folders the checks made read-only included."""
    for dirpath, dirnames, _ in os.walk(work):
        for d in dirnames:
            try:
                os.chmod(os.path.join(dirpath, d), 0o755)
            except OSError:
                pass
    remove_tree(work)


def make_home(user, parent, name):
    home = os.path.join(parent, name)
    os.makedirs(home)
    user.give(home)
    return home


def paths_of(text):
    """`fwmanager paths` output as {"settings": (path, why), ...}."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"(\w+): (.*?)(?: \((.*)\))?$", line)
        if m:
            out[m.group(1)] = (m.group(2), m.group(3) or "")
    return out


def check_files(chk, usr):
    for rel in ["bin/fwmanager", "share/applications/fwmanager.desktop", "share/applications/fwmanager-line.desktop",
                "share/icons/hicolor/scalable/apps/fwmanager.svg", "share/man/man1/fwmanager.1.gz",
                "lib/udev/rules.d/60-fwmanager.rules", "share/doc/fwmanager/README.md",
                "share/doc/fwmanager/copyright", "share/doc/fwmanager/changelog.gz"]:
        chk.ok("installed: " + rel, os.path.isfile(os.path.join(usr, rel)))
    chk.ok("the binary is executable", os.access(os.path.join(usr, "bin", "fwmanager"), os.X_OK))

    desktop = os.path.join(usr, "share", "applications", "fwmanager.desktop")
    if shutil.which("desktop-file-validate"):
        p = subprocess.run(["desktop-file-validate", desktop], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        chk.eq("desktop-file-validate says nothing", (p.returncode, p.stdout.decode()), (0, ""))
    else:
        chk.note("desktop-file-validate is not installed: the desktop entry's check is skipped")
    entry = open(desktop).read()
    chk.ok("desktop entry starts the installed binary", re.search(r"^Exec=fwmanager$", entry, re.M), entry)
    chk.ok("desktop entry names the icon", re.search(r"^Icon=fwmanager$", entry, re.M), entry)

    line = os.path.join(usr, "share", "applications", "fwmanager-line.desktop")
    if shutil.which("desktop-file-validate"):
        p = subprocess.run(["desktop-file-validate", line], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        chk.eq("desktop-file-validate says nothing of the line's entry", (p.returncode, p.stdout.decode()), (0, ""))
    entry = open(line, encoding="utf-8").read()
    chk.ok("the line's entry starts the line's window", re.search(r"^Exec=fwmanager station --window$", entry, re.M),
           entry)
    chk.ok("the line's entry is named", re.search(r"^Name=Firmware Update Manager – Production line$", entry, re.M),
           entry)

    with open(os.path.join(usr, "share", "icons", "hicolor", "scalable", "apps", "fwmanager.svg")) as f:
        chk.ok("the icon is an SVG", "<svg" in f.read())

    rules = [line for line in open(os.path.join(usr, "lib", "udev", "rules.d", "60-fwmanager.rules"))
             if line.strip() and not line.startswith("#")]

    def rule_for(vid, pid, subsystem):
        return [r for r in rules if 'ATTRS{idVendor}=="%s"' % vid in r and 'ATTRS{idProduct}=="%s"' % pid in r
                and 'SUBSYSTEM=="%s"' % subsystem in r]

    monitor = rule_for("03eb", "6124", "tty")
    chk.ok("boot monitor port: uaccess and hidden from ModemManager",
           len(monitor) == 1 and 'TAG+="uaccess"' in monitor[0] and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in monitor[0],
           repr(rules))
    audio = rule_for("1209", "0001", "usb")
    chk.ok("audio device's USB node: uaccess", len(audio) == 1 and 'TAG+="uaccess"' in audio[0], repr(rules))

    man = gzip.open(os.path.join(usr, "share", "man", "man1", "fwmanager.1.gz")).read().decode()
    # Each entry of a list (a subcommand, a setting, a file) is a tagged paragraph of its own: a
    # tag line without the .TP before it runs into the entry above when the page is shown.
    section = ""
    lines = man.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif section in ("SUBCOMMANDS", "SETTINGS", "FILES") and re.match(r"\.B[IR]? ", line):
            chk.ok("manual page, %s: .TP before %s" % (section, line[:40]), i > 0 and lines[i - 1] == ".TP",
                   lines[i - 1] if i > 0 else "")
    plain = man.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
    return plain


def main():
    build, build_binary = sys.argv[1], sys.argv[2]
    chk = Checker("install_check")
    user = User()
    work = tempdir("install")
    os.chmod(work, 0o755)
    server = None
    try:
        stage = os.path.join(work, "stage")
        env = dict(os.environ, DESTDIR=stage)
        p = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not chk.eq("cmake --install", p.returncode, 0):
            print(p.stdout.decode())
            return chk.finish()
        usr = os.path.join(stage, "usr")
        man = check_files(chk, usr)
        binary = os.path.join(usr, "bin", "fwmanager")

        # The manual page covers every subcommand --help lists, every settings key and option.
        helptext = subprocess.run([build_binary, "--help"], stdout=subprocess.PIPE).stdout.decode()
        subs = sorted(set(re.findall(r"^  ([a-z][a-z-]+)\b", helptext.split("Subcommands:")[1].split("Events:")[0],
                                     re.M)))
        chk.ok("--help lists subcommands", len(subs) >= 11, repr(subs))
        for word in subs + SETTINGS_KEYS + FLASH_OPTIONS + ["sign", "EXIT STATUS", "FILES"]:
            chk.ok("manual page mentions " + word, word in man)

        if not user.usable():
            chk.note("running as root without setpriv: the runs as an ordinary user are skipped")
            return chk.finish()

        # Read only: the prefix belongs to root and nobody else may write it; as a normal user,
        # take the write bits away.
        for dirpath, dirnames, filenames in os.walk(stage):
            for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                mode = os.lstat(name).st_mode
                os.chmod(name, stat.S_IMODE(mode) & ~0o222)
        rc, out, err = user.run(binary, ["--help"], clean_env(work))
        chk.eq("installed --help: exit code", rc, 0)
        chk.ok("installed --help: the search order", "/etc/xdg/fwmanager/fwmanager.ini" in out, out)

        # A fresh user: no settings anywhere, nothing written by reading.
        home = make_home(user, work, "home")
        rc, out, err = user.run(binary, ["paths"], clean_env(home))
        got = paths_of(out)
        chk.eq("fresh user: paths exit code", rc, 0)
        chk.eq("fresh user: settings path", got.get("settings", ("",))[0],
               os.path.join(home, ".config", "fwmanager", "fwmanager.ini"))
        chk.ok("fresh user: settings are the defaults", "defaults" in got.get("settings", ("", ""))[1], out)
        chk.eq("fresh user: data folder", got.get("data", ("",))[0], os.path.join(home, ".local", "share", "fwmanager"))
        chk.ok("fresh user: data folder's reason", "XDG_DATA_HOME" in got.get("data", ("", ""))[1], out)
        chk.eq("fresh user: log file", got.get("log", ("",))[0],
               os.path.join(home, ".local", "state", "fwmanager", "fwmanager.log"))
        rc, out, err = user.run(binary, ["versions"], clean_env(home))
        chk.eq("no ServerURL: exit code", rc, 1)
        chk.ok("no ServerURL: the settings file is named",
               "No settings file, so no ServerURL: " + os.path.join(home, ".config", "fwmanager", "fwmanager.ini")
               + " does not exist" in err, err)
        rc, out, err = user.run(binary, ["params"], clean_env(home))
        chk.eq("reading params: exit code", rc, 0)
        chk.eq("reading creates nothing in the home", sorted(os.listdir(home)), [])

        # The demo server, and the user's own settings in ~/.config with the pass phrase in them.
        demo = os.path.join(work, "demo")
        os.makedirs(demo)
        server = FirmwareServer(os.path.join(demo, "www"))
        subprocess.run([sys.executable, MAKE_DEMO, demo, build_binary, str(server.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        # The known pass phrase: the demo's, which deciphers the demo images.
        demo_phrase = open(os.path.join(demo, "passphrase")).read().splitlines()[0]
        config = os.path.join(home, ".config", "fwmanager")
        os.makedirs(config)
        with open(os.path.join(config, "fwmanager.ini"), "w") as f:
            f.write("[Settings]\r\nServerURL=http://127.0.0.1:%d/fw/\r\nPassPhrase=%s\r\nServiceWord=Demo1\r\n"
                    "DeviceBackend=sim\r\nSimDumpDir=%s\r\n" % (server.port, demo_phrase,
                                                              os.path.join(home, "sim")))
        user.give(home)
        rc, out, err = user.run(binary, ["paths"], clean_env(home))
        chk.ok("user settings: found in XDG_CONFIG_HOME",
               paths_of(out).get("settings", ("", ""))[1].find("XDG_CONFIG_HOME") >= 0, out)
        rc, out, err = user.run(binary, ["versions"], clean_env(home))
        chk.eq("installed versions", (rc, out), (0, "1.10 OEM\n1.09 OEM\n"))
        rc, out, err = user.run(binary, ["encrypt", os.path.join(home, "plain.bin")], clean_env(home))
        chk.eq("encrypt of a missing file fails", rc, 1)
        with open(os.path.join(home, "plain.bin"), "wb") as f:
            f.write(bytes(range(256)) * 8)
        user.give(home)
        rc, out, err = user.run(binary, ["encrypt", os.path.join(home, "plain.bin")], clean_env(home))
        chk.eq("encrypt in the home", rc, 0)

        rc, out, err = user.run(binary, ["params", "set", "DeviceName=Installed Check"], clean_env(home))
        chk.eq("params set: exit code", (rc, err), (0, ""))
        data = os.path.join(home, ".local", "share", "fwmanager")
        chk.ok("data folder made on the first save", os.path.isfile(os.path.join(data, "params.ini")))
        chk.eq("data folder mode", stat.S_IMODE(os.stat(data).st_mode), 0o700)

        rc, out, err = user.run(binary, ["flash-cpu"], clean_env(home), timeout=120)
        # The first record makes the history's table, and says so.
        made = "fwmanager: made the table flashes in %s\n" % os.path.join(
            home, ".local", "state", "fwmanager", "history.sqlite")
        chk.eq("installed flash-cpu on the simulated module", (rc, err), (0, made))
        log = os.path.join(home, ".local", "state", "fwmanager", "fwmanager.log")
        text = open(log).read() if os.path.exists(log) else ""
        lines = text.splitlines()
        chk.ok("log file: header first", lines and lines[0].startswith("===== ") and "flash-cpu" in lines[0]
               and "backend sim" in lines[0] and os.path.join(config, "fwmanager.ini") in lines[0], text[:300])
        chk.eq("log file: every line the command printed, in order", lines[1:], out.splitlines())
        chk.eq("log folder mode", stat.S_IMODE(os.stat(os.path.dirname(log)).st_mode), 0o700)

        # The desktop entry's command line: the window opens for a user with an empty home (the
        # offscreen platform stands in for the display) and makes the private data folder.
        home3 = make_home(user, work, "home3")
        cmd = [binary]
        if user.root:
            cmd = [user.setpriv, "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--clear-groups"] + cmd
        window = subprocess.Popen(cmd, env=clean_env(home3), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        data3 = os.path.join(home3, ".local", "share", "fwmanager")
        try:
            deadline = time.monotonic() + 60
            while not os.path.isdir(data3) and window.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            chk.ok("window: running from the read-only prefix", window.poll() is None,
                   window.stderr.read().decode() if window.poll() is not None else "")
            chk.ok("window: the data folder is made", os.path.isdir(data3))
        finally:
            window.terminate()
            window.wait(30)

        # An installed copy keeps the user's files in the user's folders even for a user who may
        # write the prefix (root; a prefix in the home).
        if user.root:
            p = subprocess.run([binary, "paths"], env=clean_env(os.path.join(work, "root-home")),
                               stdout=subprocess.PIPE)
            chk.eq("root: data in its own home, not beside the installed binary",
                   paths_of(p.stdout.decode()).get("data", ("",))[0],
                   os.path.join(work, "root-home", ".local", "share", "fwmanager"))

        # System-wide settings for a user without their own.
        home2 = make_home(user, work, "home2")
        xdg = os.path.join(work, "etc-xdg")
        os.makedirs(os.path.join(xdg, "fwmanager"))
        with open(os.path.join(xdg, "fwmanager", "fwmanager.ini"), "w") as f:
            f.write("[Settings]\r\nServerURL=http://127.0.0.1:%d/fw/\r\n" % server.port)
        os.chmod(os.path.join(xdg, "fwmanager", "fwmanager.ini"), 0o644)
        rc, out, err = user.run(binary, ["paths"], clean_env(home2, XDG_CONFIG_DIRS=xdg))
        chk.eq("system-wide: settings path", paths_of(out).get("settings", ("",))[0],
               os.path.join(xdg, "fwmanager", "fwmanager.ini"))
        rc, out, err = user.run(binary, ["versions"], clean_env(home2, XDG_CONFIG_DIRS=xdg))
        chk.eq("system-wide: its ServerURL is used", (rc, out), (0, "1.10 OEM\n1.09 OEM\n"))

        # Explicit options win over every folder; XDG variables move every per-user file.
        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        user.give(elsewhere)
        env = clean_env(home2, XDG_CONFIG_DIRS=xdg, XDG_CONFIG_HOME=os.path.join(elsewhere, "c"),
                        XDG_DATA_HOME=os.path.join(elsewhere, "d"), XDG_STATE_HOME=os.path.join(elsewhere, "s"))
        rc, out, err = user.run(binary, ["paths"], env)
        got = paths_of(out)
        chk.eq("XDG variables: data", got.get("data", ("",))[0], os.path.join(elsewhere, "d", "fwmanager"))
        chk.eq("XDG variables: log", got.get("log", ("",))[0], os.path.join(elsewhere, "s", "fwmanager", "fwmanager.log"))
        rc, out, err = user.run(binary, ["paths", "--settings", os.path.join(config, "fwmanager.ini"),
                                         "--data-dir", elsewhere], env)
        got = paths_of(out)
        chk.eq("options: settings", got.get("settings"), (os.path.join(config, "fwmanager.ini"), "named by --settings"))
        chk.eq("options: data", got.get("data"), (elsewhere, "named by --data-dir"))

        # Portable: a copy of the program in a folder the user can write keeps its files there.
        portable = os.path.join(work, "portable")
        os.makedirs(portable)
        shutil.copy(binary, portable)
        user.give(portable)
        rc, out, err = user.run(os.path.join(portable, "fwmanager"), ["paths"], clean_env(home2))
        got = paths_of(out)
        chk.eq("portable: data beside the executable", got.get("data", ("",))[0], portable)
        with open(os.path.join(portable, "fwmanager.ini"), "w") as f:
            f.write("[Settings]\r\n")
        rc, out, err = user.run(os.path.join(portable, "fwmanager"), ["paths"], clean_env(home2))
        chk.eq("portable: settings beside the executable", paths_of(out).get("settings", ("",))[0],
               os.path.join(portable, "fwmanager.ini"))

        # The pass phrase is in the settings file the test wrote and nowhere else.
        written = []
        for top in (home, home2, home3, elsewhere, stage, portable):
            for dirpath, _, filenames in os.walk(top):
                written += [os.path.join(dirpath, f) for f in filenames]
        chk.ok("the flash wrote files to search", len(written) > 5, repr(written))
        settings_file = os.path.join(config, "fwmanager.ini")
        for path in written:
            if path == settings_file:
                continue
            body = open(path, "rb").read()
            chk.ok("no pass phrase in " + path, demo_phrase.encode() not in body)
    finally:
        if server:
            server.close()
        remove_work(work)
    chk.finish()


if __name__ == "__main__":
    main()
