#!/usr/bin/env python3
"""No function of an image runs into the next one: the last instruction of
every sized function symbol is an unconditional branch, a return, a trap
or a return from interrupt.  A call, a conditional branch or any other
instruction there means the code after it was dropped (a loop the compiler
assumed to end, code after a call it took for one that returns).  The
sizes come from the ELF symbol table (llvm-nm), the instructions from
llvm-objdump.

usage: check_function_ends.py ELF...
       check_function_ends.py --selftest   (compiles a fixture that must fail)"""
import os
import re
import subprocess
import sys
import tempfile

# Unconditional ends: branch (absolute or not), return, branch to the count
# register, return from interrupt, and the unconditional trap forms.
ENDS = {"b", "ba", "blr", "bctr", "rfi", "trap"}
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ){4}\s*(\S+)\s*(.*)$")


def functions(elf):
    """(start, size, name) of every sized function symbol."""
    out = subprocess.run(["llvm-nm", "-S", "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "tTwW":
            continue
        start, size = int(parts[0], 16), int(parts[1], 16)
        if size >= 4:
            found.setdefault(start, (start, size, parts[3]))
    return sorted(found.values())


def is_end(mnemonic, operands):
    m = mnemonic.rstrip("+-")
    if m in ENDS:
        return True
    # tw/twi with TO = 31 trap whatever the operands.
    return m in ("tw", "twi") and operands.split(",")[0].strip() == "31"


def last_instructions(elf, wanted):
    """Mnemonic and operands at each wanted address, from one disassembly."""
    got = {}
    proc = subprocess.Popen(["llvm-objdump", "-d", elf], stdout=subprocess.PIPE, text=True,
                            errors="replace")
    for line in proc.stdout:
        m = INSN.match(line)
        if m:
            at = int(m.group(1), 16)
            if at in wanted:
                got[at] = (m.group(2), m.group(3))
    if proc.wait() != 0:
        raise SystemExit(f"llvm-objdump failed on {elf}")
    return got


def falls_through(elf):
    funcs = functions(elf)
    if not funcs:
        raise SystemExit(f"{elf}: no sized function symbols")
    ends = {start + size - 4: name for start, size, name in funcs}
    got = last_instructions(elf, ends)
    bad = []
    for at, name in sorted(ends.items()):
        mnemonic, operands = got.get(at, ("(no instruction)", ""))
        if not is_end(mnemonic, operands):
            bad.append(f"{elf}: {name} ends at {at:#x} with '{mnemonic} {operands}'".rstrip("' ") + "'")
    return len(funcs), bad


FIXTURE = {
    # The empty loop may be assumed to end: the function ends at the call.
    "empty loop": ("void stop_here();\nvoid halts() { stop_here(); for (;;) {} }\nint after() { return 1; }\n",
                   False),
    "kept loop": ('#include <orvex/compiler.h>\nvoid stop_here();\n'
                  "void halts() { stop_here(); spin_forever(); }\nint after() { return 1; }\n", True),
}


def selftest():
    include = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, (source, passes) in FIXTURE.items():
            cpp, obj = os.path.join(tmp, "f.cpp"), os.path.join(tmp, "f.o")
            open(cpp, "w").write(source)
            subprocess.run(["clang++", "--target=powerpc-unknown-elf", "-mcpu=750", "-std=c++20", "-O2",
                            "-ffreestanding", "-I", include, "-c", cpp, "-o", obj], check=True)
            count, bad = falls_through(obj)
            ok = (not bad) == passes
            print(f"{'ok' if ok else 'FAIL'}: {name}: {count} functions, {len(bad)} falling through")
            for b in bad:
                print("  " + b)
            failures += not ok
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    failed = False
    for elf in argv[1:]:
        count, bad = falls_through(elf)
        print(f"{elf}: {count} functions, {len(bad)} falling into the next")
        for b in bad:
            print("  " + b)
        failed = failed or bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
