#!/usr/bin/env python3
"""No code of an image runs where the compiler dropped what followed.

1. No function runs into the next one: the last instruction of every sized
   function symbol is an unconditional branch, a return, a trap or a
   return from interrupt.  A call, a conditional branch or any other
   instruction there means the code after it was dropped.
2. No code runs into a point the compiler took as unreachable: a trap that
   is not a bug site (the bug table's) stands for such a point, and
   nothing may reach it by running on from a plain instruction, or by
   returning from a call to a function that can return.  A loop the
   compiler assumed to end becomes such a trap when unreachable points
   trap, as they do in the build; code after a call it took for one that
   never returns, too.

The sizes come from the ELF symbol table, the instructions from
llvm-objdump; both are read per section, so modules (relocatable objects)
are checked as well as the images and the user programs.

usage: check_function_ends.py ELF-or-DIRECTORY...
       check_function_ends.py --selftest   (compiles fixtures that must fail)"""
import collections
import os
import re
import struct
import subprocess
import sys
import tempfile

# Unconditional ends: branch (absolute or not), return, branch to the count
# register, return from interrupt, and the unconditional trap forms.
ENDS = {"b", "ba", "blr", "bctr", "rfi", "trap"}
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ){4}\s*(\S+)\s*(.*)$")
LABEL = re.compile(r"^[0-9a-f]+ <(.*)>:$")
TARGET = re.compile(r"0x[0-9a-f]+ <([^>+]+)(\+0x[0-9a-f]+)?>")
SYMBOL = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\s+([0-9a-f]+) (.*)$")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
RELOC = re.compile(r"^\s+[0-9a-f]+:\s+R_PPC_REL24\s+(\S+)$")


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, errors="replace").stdout


def functions(elf):
    """(section, start, size, name) of every sized code symbol.  Addresses
    are taken per section: in a relocatable object (a module) every
    section starts at 0."""
    found = {}
    for line in run("llvm-objdump", "-t", elf).splitlines():
        m = SYMBOL.match(line)
        if not m or "O" in m.group(2) or "d" in m.group(2) or "f" in m.group(2):
            continue
        section, start, size = m.group(3), int(m.group(1), 16), int(m.group(4), 16)
        if size >= 4 and "text" in section:
            found.setdefault((section, start), (section, start, size, m.group(5)))
    return sorted(found.values())


def is_trap(mnemonic, operands):
    # tw/twi with TO = 31 trap whatever the operands.
    return mnemonic == "trap" or (mnemonic in ("tw", "twi") and operands.split(",")[0].strip() == "31")


def is_end(mnemonic, operands):
    return mnemonic in ENDS or is_trap(mnemonic, operands)


def disassembly(elf):
    """{section: [(address, mnemonic, operands, function label)]} in order.
    In a relocatable object a call's target is its relocation's symbol."""
    code = collections.defaultdict(list)
    section = label = None
    for line in run("llvm-objdump", "-dr", elf).splitlines():
        if s := SECTION.match(line):
            section = s.group(1)
        elif l := LABEL.match(line):
            label = l.group(1)
        elif m := INSN.match(line):
            code[section].append((int(m.group(1), 16), m.group(2).rstrip("+-"), m.group(3), label))
        elif (r := RELOC.match(line)) and code[section] and code[section][-1][1] == "bl":
            at, mnemonic, _, owner = code[section][-1]
            code[section][-1] = (at, mnemonic, f"0x0 <{r.group(1)}>", owner)
    return code


def bug_sites(elf):
    """(section, address) of every trap the bug table names (section None
    in an image, whose addresses are unique).  An image has
    the table between __start___bug_table and __stop___bug_table; each
    12-byte entry starts with the trap's offset from the entry.  In a
    module the offsets are relocations against the code's section."""
    sites = set()
    relocs = [l.split() for l in run("llvm-readelf", "-rW", elf).splitlines()]
    in_table = False
    for r in relocs:
        if r and r[0] == "Relocation" and len(r) > 3:
            in_table = r[2].strip("'") == ".rela__bug_table"
        elif in_table and len(r) >= 5 and re.fullmatch(r"[0-9a-f]+", r[0]) and int(r[0], 16) % 12 == 0:
            sites.add((r[4], int(r[3], 16) + int(r[-1], 16)))
    syms = {}
    for line in run("llvm-nm", elf).splitlines():
        p = line.split()
        if len(p) == 3:
            syms[p[2]] = int(p[0], 16)
    start, stop = syms.get("__start___bug_table"), syms.get("__stop___bug_table")
    if start is None or stop is None:
        return sites
    data = open(elf, "rb").read()
    for p in (l.split() for l in run("llvm-readelf", "-lW", elf).splitlines()):
        if p and p[0] == "LOAD":
            offset, vaddr, filesz = int(p[1], 16), int(p[2], 16), int(p[4], 16)
            if vaddr <= start < vaddr + filesz:
                base = offset + start - vaddr
                for k in range(0, stop - start, 12):
                    rel = struct.unpack(">i", data[base + k:base + k + 4])[0]
                    sites.add((None, (start + k + rel) & 0xffffffff))
    return sites


def returning(code, compiled):
    """The compiled functions (sized symbols) whose code can return: a
    return (plain or conditional) or a tail branch to one that can.  Hand-
    written code (no size) may return into another context, as a jump
    buffer's restore does, and counts as not returning."""
    ret, tails = set(), collections.defaultdict(set)
    for insns in code.values():
        for _, mnemonic, operands, label in insns:
            if label not in compiled:
                continue
            if mnemonic.startswith("b") and mnemonic.endswith("lr"):
                ret.add(label)
            elif mnemonic.startswith("b") and not mnemonic.endswith("l") and mnemonic != "bla":
                t = TARGET.search(operands)
                if t and t.group(1) != label:
                    tails[label].add(t.group(1))
    grew = True
    while grew:
        grew = False
        for label, targets in tails.items():
            if label not in ret and targets & ret:
                ret.add(label)
                grew = True
    return ret


def dropped_code(elf, code, compiled):
    """Places that run into a trap standing for an unreachable point: the
    compiler's form of the trap (tw 31, 0, 0), not a bug site.  Code that
    traps on purpose without a bug site uses another form (twi)."""
    sites, ret, bad = bug_sites(elf), returning(code, compiled), []
    for section, insns in code.items():
        for k in range(1, len(insns)):
            at, mnemonic, operands, label = insns[k]
            known = (section, at) in sites or (None, at) in sites
            if mnemonic != "trap" or known or insns[k - 1][3] != label:
                continue
            _, before, before_ops, _ = insns[k - 1]
            if before == "bl":
                t = TARGET.search(before_ops)
                if t and not t.group(2) and t.group(1) in ret:
                    bad.append(f"{elf}: {label} traps at {section}+{at:#x} after a call to {t.group(1)}, "
                               "which returns")
            elif not before.startswith("b") and not before.startswith("rfi") and not is_trap(before, before_ops):
                bad.append(f"{elf}: {label} runs into a trap at {section}+{at:#x} after '{before} {before_ops}'")
    return bad


def check(elf, named=True):
    funcs = functions(elf)
    if not funcs:
        if named:
            raise SystemExit(f"{elf}: no sized function symbols")
        return 0, []
    code = disassembly(elf)
    at = {(section, a): (m, o) for section, insns in code.items() for a, m, o, _ in insns}
    bad = []
    for section, start, size, name in funcs:
        mnemonic, operands = at.get((section, start + size - 4), ("(no instruction)", ""))
        if not is_end(mnemonic, operands):
            bad.append(f"{elf}: {name} ends at {section}+{start + size - 4:#x} with '{mnemonic} {operands}'"
                       .rstrip("' ") + "'")
    return len(funcs), bad + dropped_code(elf, code, {name for _, _, _, name in funcs})


# Fixtures: (source, extra flags, passes).  The build's flags make an
# unreachable point a trap; without them the function ends at the call.
TRAPS = ["-mllvm", "-trap-unreachable"]
CALLEE = '__attribute__((noinline)) void stop_here() { __asm__ volatile("" ::: "memory"); }\n'
FIXTURE = {
    "empty loop": (CALLEE + "void halts() { stop_here(); for (;;) {} }\nint after() { return 1; }\n", [], False),
    "empty loop, unreachable points trap": (CALLEE + "void halts() { stop_here(); for (;;) {} }\n", TRAPS, False),
    "empty loop after a store, unreachable points trap": ("void halts(volatile int* p) { *p = 1; for (;;) {} }\n", TRAPS,
                                                          False),
    "kept loop": ("#include <orvex/compiler.h>\n" + CALLEE + "void halts() { stop_here(); spin_forever(); }\n"
                  "int after() { return 1; }\n", [], True),
    "kept loop, unreachable points trap, a bug site": (
        "#define __KERNEL__ 1\n#include <orvex/compiler.h>\n#include <orvex/bug.h>\n" + CALLEE +
        "[[noreturn]] void stops();\nvoid halts(int* p) { if (*p) BUG(); *p = 1; stop_here(); spin_forever(); }\n"
        "void ends() { stops(); }\n", TRAPS, True),
}


def selftest():
    include = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, (source, flags, passes) in FIXTURE.items():
            cpp, obj = os.path.join(tmp, "f.cpp"), os.path.join(tmp, "f.o")
            open(cpp, "w").write(source)
            subprocess.run(["clang++", "--target=powerpc-unknown-elf", "-mcpu=750", "-std=c++20", "-O2",
                            "-ffreestanding", *flags, "-I", include, "-c", cpp, "-o", obj], check=True)
            count, bad = check(obj)
            ok = (not bad) == passes
            print(f"{'ok' if ok else 'FAIL'}: {name}: {count} functions, {len(bad)} places")
            for b in bad:
                print("  " + b)
            failures += not ok
    return 1 if failures else 0


def elf_files(paths):
    """(file, named) for the files named, and for every ELF file in the
    directories named (those may hold hand-written programs or stripped
    copies, without sized symbols: not checked)."""
    for path in paths:
        if not os.path.isdir(path):
            yield path, True
            continue
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if not os.path.isfile(full):
                continue
            with open(full, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield full, False


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    failed = False
    for elf, named in elf_files(argv[1:]):
        count, bad = check(elf, named)
        print(f"{elf}: {count} functions, {len(bad)} places where dropped code runs on")
        for b in bad:
            print("  " + b)
        failed = failed or bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
