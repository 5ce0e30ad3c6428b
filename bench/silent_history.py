#!/usr/bin/env python3
"""How long a PostgreSQL history that never answers holds `fwmanager flash-file`: a server on
127.0.0.1 lets the client in (AuthenticationOk, ReadyForQuery) and then stays silent. Prints,
side by side, the seconds from the start to "Done", from "Done" to the exit, and, with SIGTERM
sent right after "Done", from the signal to the exit.

    bench/silent_history.py build/fwmanager
"""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def serve_silently(listener):
    def client(conn):
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while len(data) >= 8:
                length, code = struct.unpack("!II", data[:8])
                if len(data) < length:
                    break
                data = data[length:]
                if code in (80877103, 80877104):  # SSL or GSS encryption: refused
                    conn.sendall(b"N")
                    continue
                ok = b"R" + struct.pack("!II", 8, 0)
                ready = b"Z" + struct.pack("!I", 5) + b"I"
                conn.sendall(ok + ready)
                while conn.recv(4096):  # every request stays unanswered
                    pass
                return

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=client, args=(conn,), daemon=True).start()


def run(binary, work, port, terminate):
    image = os.path.join(work, "image.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(300))
    settings = os.path.join(work, "fwmanager.ini")
    with open(settings, "w") as f:
        f.write("[Settings]\r\nDeviceBackend=sim\r\nLogFile=none\r\n"
                "History=postgresql://station@127.0.0.1:%d/line?sslmode=disable&connect_timeout=0\r\n" % port)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"), QT_QPA_PLATFORM="offscreen")
    start = time.monotonic()
    proc = subprocess.Popen([binary, "--settings", settings, "--data-dir", work, "flash-file", image],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    done = signalled = None
    text = b""
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        if not ready:
            proc.kill()
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        text += chunk
        if done is None and b"Done" in text:
            done = time.monotonic()
            if terminate:
                proc.send_signal(signal.SIGTERM)
                signalled = done
    proc.wait()
    end = time.monotonic()
    return start, done, signalled, end, proc.returncode, text.decode(errors="replace")


def main():
    binary = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    threading.Thread(target=serve_silently, args=(listener,), daemon=True).start()
    print("%-22s %10s %12s %14s %5s" % ("run", "to Done s", "Done->exit s", "signal->exit s", "exit"))
    for label, terminate in (("first flash", False), ("spool not empty", False), ("SIGTERM after Done", True)):
        work = tempfile.mkdtemp(prefix="fwm-silent-") if label != "spool not empty" else work
        start, done, signalled, end, rc, text = run(binary, work, port, terminate)
        to_done = "%.2f" % (done - start) if done else "-"
        after = "%.2f" % (end - done) if done else "-"
        sig = "%.2f" % (end - signalled) if signalled else "-"
        print("%-22s %10s %12s %14s %5d" % (label, to_done, after, sig, rc))
        for line in text.splitlines():
            if "History" in line:
                print("    " + line)


if __name__ == "__main__":
    main()
