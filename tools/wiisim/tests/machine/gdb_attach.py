#!/usr/bin/env python3
"""gdb-multiarch debugs the end-to-end guest through wiisim's GDB stub.

usage: gdb_attach.py WIISIM GDB GUEST_ELF

Stops at the entry, single-steps, runs to the decrementer vector, detaches;
the guest then runs on to power-off (status 0).
"""
import socket
import subprocess
import sys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    wiisim, gdb, guest = sys.argv[1:4]
    port = free_port()
    sim = subprocess.Popen([wiisim, "--gdb", str(port), "--press", "power@2ms", "--time-limit", "1s", guest],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    banner = sim.stderr.readline().decode(errors="replace")  # the stub listens once it says so
    if "waiting for gdb" not in banner:
        print("FAIL: wiisim did not wait for gdb:", banner)
        sim.kill()
        return 1
    commands = ["set arch powerpc:750", f"target remote 127.0.0.1:{port}", "p/x $pc", "stepi", "p/x $pc",
                "break *0x900", "continue", "p/x $pc", "delete", "detach"]
    args = [gdb, "-nx", "-batch"] + [a for c in commands for a in ("-ex", c)] + [guest]
    g = subprocess.run(args, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    out, err = sim.communicate(timeout=30)
    text = g.stdout.decode(errors="replace")
    failures = []
    for want in ("$1 = 0x800000", "$2 = 0x800004", "$3 = 0x900"):
        if want not in text:
            failures.append(f"gdb did not print {want!r}:\n{text}\n{g.stderr.decode(errors='replace')}")
    if sim.returncode != 0 or b"powering off" not in out:
        failures.append(f"wiisim: status {sim.returncode}\n{err.decode(errors='replace')}")
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
