"""tools/check-includes and tools/check-settings-keys on small source trees made here: what each
must find, and that a clean tree passes."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from fwm_ref import Checker  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def tree(files):
    root = tempfile.mkdtemp(prefix="fwm_check_scripts_")
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


def run(script, root, *args):
    p = subprocess.run([sys.executable, os.path.join(TOOLS, script)] + list(args) + [root],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


# low <- mid <- top; mid/qt is a library of its own inside mid/.
LIBS = {
    "low/CMakeLists.txt": "fwm_library(fwm_low ${CMAKE_CURRENT_SOURCE_DIR})\n",
    "mid/CMakeLists.txt": "fwm_library(fwm_mid ${CMAKE_CURRENT_SOURCE_DIR})\n"
                          "target_link_libraries(fwm_mid PUBLIC fwm_low)\nadd_subdirectory(qt)\n",
    "mid/qt/CMakeLists.txt": "fwm_library(fwm_mid_qt ${CMAKE_CURRENT_SOURCE_DIR})\n"
                             "target_link_libraries(fwm_mid_qt PUBLIC fwm_mid fwm_low Qt6::Core)\n",
    "top/CMakeLists.txt": "# links: fwm_low is only reached through fwm_mid\n"
                          "fwm_library(fwm_top ${CMAKE_CURRENT_SOURCE_DIR})\n"
                          "target_link_libraries(fwm_top PUBLIC fwm_mid PRIVATE Qt6::Core)\n",
    "low/low.h": "#pragma once\n#include <string>\n",
    "mid/mid.h": '#pragma once\n#include "low/low.h"\n#include "mid/other.h"\n',
    "mid/other.h": "#pragma once\n",
    "mid/qt/pump.h": '#pragma once\n#include "mid/mid.h"\n#include "low/low.h"\n',
    "top/ui_page.h": "#pragma once\n",
    "top/top.cpp": '#include "top/top.h"\n#include "mid/mid.h"\n#include "ui_page.h"\n',
    "top/top.h": "#pragma once\n",
    "tests/low/low_test.cpp": '#include "top/top.h"\n',
}


def check_includes(chk):
    root = tree(LIBS)
    try:
        rc, out = run("check-includes", root)
        chk.eq("a tree whose includes point at linked libraries: exit code", rc, 0)

        cases = [
            ("up", "low/low.cpp", '#include "mid/mid.h"\n',
             "low/low.cpp:1: includes mid/mid.h (library fwm_mid), but fwm_low links only nothing of ours"),
            ("past a link", "top/deep.cpp", '// note\n#include "low/low.h"\n',
             "top/deep.cpp:2: includes low/low.h (library fwm_low), but fwm_top links only fwm_mid"),
            ("a library inside a folder", "top/pumped.h", '#  include "mid/qt/pump.h"\n',
             "top/pumped.h:1: includes mid/qt/pump.h (library fwm_mid_qt), but fwm_top links only fwm_mid"),
        ]
        for what, rel, text, line in cases:
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
            rc, out = run("check-includes", root)
            chk.eq(what + ": exit code", rc, 1)
            chk.ok(what + ": the line names file, include and links", line in out.splitlines(), out)
            os.remove(os.path.join(root, rel))
    finally:
        shutil.rmtree(root)


SETTINGS_CPP = ('void Read(const Reader& r) {\n  if (r.Has("ServerURL")) s.url = r.Get("ServerURL");\n'
                '  s.vid = r.Id("DefaultVID", s.vid);\n  s.n = r.Number("SimBoards", 1, 64);\n}\n')
README = ("# Tool\n\n| key | meaning | when missing |\n|---|---|---|\n| `ServerURL` | the server | none |\n"
          "| `DefaultVID` | the id | 0x1209 |\n| `SimBoards` | boards | 1 |\n\n`Other` is no key.\n")


def check_settings_keys(chk):
    cases = [
        ("the same keys", SETTINGS_CPP, README, 0, []),
        ("a key the README lacks", SETTINGS_CPP.replace("}\n", '  r.Has("Station");\n}\n'), README, 1,
         ["the settings reader knows Station, the README's settings table does not name it"]),
        ("a key the reader lacks", SETTINGS_CPP, README.replace("| `SimBoards` |", "| `SimBoards`, `SimGone` |"), 1,
         ["the README's settings table names SimGone, the settings reader does not read it"]),
    ]
    for what, cpp, readme, want_rc, want_lines in cases:
        root = tree({"app/settings.cpp": cpp, "README.md": readme})
        try:
            rc, out = run("check-settings-keys", root)
            chk.eq(what + ": exit code", rc, want_rc)
            for line in want_lines:
                chk.ok(what + ": says " + line, line in out.splitlines(), out)
            rc, out = run("check-settings-keys", root, "--list")
            chk.eq(what + ": --list", out.split(), sorted(set(
                k for k in ("DefaultVID", "ServerURL", "SimBoards", "Station") if '"%s"' % k in cpp)))
        finally:
            shutil.rmtree(root)


def main():
    chk = Checker("check_scripts")
    check_includes(chk)
    check_settings_keys(chk)
    chk.finish()


if __name__ == "__main__":
    main()
