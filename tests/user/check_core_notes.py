#!/usr/bin/env python3
"""The core of a three-thread process that the user-mode boot printed (its
"# core: " hex lines: the ELF header, program headers and notes) holds, as
llvm-readelf reads it, a status note and a floating-point note for each of
the three threads; with a debugger given, gdb-multiarch sees the three
threads, each with its own id and its own stack pointer.  With --socket,
the one-thread core the suite received over a UNIX socket ("# socket core: "
lines) is read instead: a core file with one note of each kind.

  check_core_notes.py LOG READELF [GDB | --socket]
"""
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def threads_in_gdb(gdb, core):
    out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set architecture powerpc:common", "-ex", f"core-file {core}",
                          "-ex", "info threads", "-ex", "thread apply all p/x $r1"],
                         capture_output=True, text=True, timeout=120)
    print(out.stdout + out.stderr)
    lwps = set(re.findall(r"^\[New LWP (\d+)\]", out.stdout, re.M))
    stacks = set(re.findall(r"^\$\d+ = (0x[0-9a-f]+)", out.stdout, re.M))
    if len(lwps) != 3 or len(stacks) != 3:
        print(f"gdb: {len(lwps)} threads with {len(stacks)} stack pointers; want 3 and 3")
        return 1
    return 0


def main(log, readelf, gdb=None):
    if not os.path.exists(log):
        print("no user-mode boot log (the boot did not run)")
        return SKIP
    socket = gdb == "--socket"
    prefix = "# socket core: " if socket else "# core: "
    threads = 1 if socket else 3
    hexdata = "".join(line[len(prefix):].strip() for line in open(log, errors="replace")
                      if line.startswith(prefix))
    if not hexdata:
        print("the boot printed no core")
        return 1
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(bytes.fromhex(hexdata))
        f.flush()
        out = subprocess.run([readelf, "--file-header", "--notes", f.name], capture_output=True, text=True)
        if gdb and not socket:
            return threads_in_gdb(gdb, f.name)
    print(out.stdout)
    lines = out.stdout.splitlines()
    status = sum(1 for line in lines if "NT_PRSTATUS" in line)
    fpregs = sum(1 for line in lines if "NT_FPREGSET" in line)
    info = sum(1 for line in lines if "NT_PRPSINFO" in line)
    if status != threads or fpregs != threads or info != 1:
        print(f"llvm-readelf: {status} status, {fpregs} floating-point and {info} process notes; "
              f"want {threads}, {threads} and 1")
        return 1
    if not any(re.match(r"\s*Type:\s+CORE", line) for line in lines):
        print("llvm-readelf: not a core file")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
