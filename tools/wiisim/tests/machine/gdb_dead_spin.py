#!/usr/bin/env python3
"""A guest that ends in a dead spin with interrupts off stops under the
debugger instead of ending: gdb-multiarch gets a stop naming the reason,
reads the registers and the guest's memory, and the model ends only when
the debugger kills it.

usage: gdb_dead_spin.py WIISIM GDB SPIN_ELF
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gdb_attach import free_port  # noqa: E402


def main():
    wiisim, gdb, guest = sys.argv[1:4]
    port = free_port()
    sim = subprocess.Popen([wiisim, "--gdb", str(port), "--time-limit", "1s", guest],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    banner = sim.stderr.readline().decode(errors="replace")
    if "waiting for gdb" not in banner:
        print("FAIL: wiisim did not wait for gdb:", banner)
        sim.kill()
        return 1
    commands = ["set arch powerpc:750", f"target remote 127.0.0.1:{port}", "continue",
                "p/x $pc == (unsigned)&spin_here", "x/wx &spin_marker", "continue", "p/x $r4", "kill"]
    args = [gdb, "-nx", "-batch"] + [a for c in commands for a in ("-ex", c)] + [guest]
    g = subprocess.run(args, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    out, err = sim.communicate(timeout=30)
    text = g.stdout.decode(errors="replace") + g.stderr.decode(errors="replace")
    failures = []
    wants = ["SIGABRT", "spins at 0x", "$1 = 0x1", "0x12345678", "$2 = 0x12345678"]
    for want in wants:
        if want not in text:
            failures.append(f"gdb did not show {want!r}")
    if "exited normally" in text:
        failures.append("gdb was told the guest exited")
    if sim.returncode != 4:
        failures.append(f"wiisim status {sim.returncode}, not 4 (the guest's fault, after the kill)")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(text)
        print(err.decode(errors="replace"))
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
