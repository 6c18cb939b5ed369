#!/usr/bin/env python3
"""What an idle console costs the host: the host seconds that 10 s of idle
virtual time take (the shipped image booted with no console, 12 s less
2 s), and, under `make run`'s options with this terminal replaced by a
pseudo-terminal, the wall time of `sleep 5` typed into the shell and the
share of a host core the model takes while the shell waits in `sleep`.

  idle_bench.py BUILD [WAIT_SECONDS]   (the build directory of `make`; 20 s)
"""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def host_seconds(wiisim, bootpack, limit):
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S", wiisim, "--gecko", "none", "--time-limit", limit, bootpack],
                       capture_output=True, text=True, timeout=600)
    user, sys_ = p.stderr.strip().splitlines()[-1].split()
    return float(user) + float(sys_)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Console:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)
        self.out = b""

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            m = rx.search(self.out)
            if m:
                self.out = self.out[m.end():]
                return True
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    self.out += os.read(self.fd, 65536)
                except OSError:
                    return False
        return False

    def type(self, text):
        os.write(self.fd, text.encode())

    def leave(self):
        os.write(self.fd, b"\x1dq")
        os.waitpid(self.pid, 0)


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    wait = float(argv[2]) if len(argv) > 2 else 20.0
    wiisim = os.path.abspath(os.path.join(build, "host", "tools", "wiisim", "wiisim"))
    bootpack = os.path.abspath(os.path.join(build, "target", "bootpack"))
    idle = host_seconds(wiisim, bootpack, "12s") - host_seconds(wiisim, bootpack, "2s")
    print(f"10 s of idle virtual time: {idle:.2f} s of host time")

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    tmp = tempfile.mkdtemp(prefix="idle-bench-")
    try:
        card = os.path.join(tmp, "sd.img")
        subprocess.run([os.path.join(root, "scripts", "make-sd-card"), card], check=True, capture_output=True)
        con = Console([wiisim, "--sd", card, "--rtc-file", os.path.join(tmp, "rtc.state"), "--picture-dir", tmp,
                       bootpack])
        if not con.wait_for(rb"(?m)^# ", 120):
            print("no shell prompt within 120 s")
            con.leave()
            return 1
        time.sleep(2)  # let the boot's last work settle
        con.type("sleep 5\n")
        start = time.monotonic()
        con.wait_for(rb"(?m)^# ", 60)
        print(f"sleep 5: {time.monotonic() - start:.2f} s of wall time")
        con.type(f"sleep {int(wait) + 5}\n")
        time.sleep(2)
        c0, t0 = cpu_seconds(con.pid), time.monotonic()
        time.sleep(wait)
        c1, t1 = cpu_seconds(con.pid), time.monotonic()
        print(f"while the shell waits: {100 * (c1 - c0) / (t1 - t0):.1f} % of a host core "
              f"({c1 - c0:.2f} s of CPU time in {t1 - t0:.1f} s)")
        con.wait_for(rb"(?m)^# ", 30)
        con.leave()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
