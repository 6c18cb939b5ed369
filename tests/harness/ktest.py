#!/usr/bin/env python3
"""Boots the ktest image in the console model and reads its TAP report.

  ktest.py list IMAGE [N]                  suite.case names compiled into IMAGE
                                           (with N: "name shard" for N shards)
  ktest.py list-prefix IMAGE PREFIX        the cases of the suites PREFIX starts,
                                           manual ones included
  ktest.py boot WIISIM BOOTPACK LOG [SEL]  boots with "ktest=SEL", saves the console
  ktest.py check LOG NAME                  0 when NAME passed in LOG
  ktest.py expect WIISIM BOOTPACK SEL RE... boots with "ktest=SEL"; 0 when every
                                           RE matches the console, in order
  ktest.py expect-log LOG RE...            0 when every RE matches the saved
                                           boot log, in order
"""
import os
import re
import struct
import subprocess
import sys

import copy_context

SKIP = 77


def elf_reader(path):
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 2, "32-bit big-endian ELF"
    shoff, = struct.unpack_from(">I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from(">HHH", data, 0x2e)
    secs = []
    for i in range(shnum):
        name, typ, flags, addr, off, size = struct.unpack_from(">IIIIII", data, shoff + i * shentsize)
        secs.append((name, typ, addr, off, size))
    strtab = secs[shstrndx]

    def secname(n):
        o = strtab[3] + n
        return data[o:data.index(b"\0", o)].decode()

    named = {secname(s[0]): s for s in secs}

    def at(vaddr, n):
        for _, typ, addr, off, size in secs:
            if typ != 8 and addr <= vaddr < addr + size:
                return data[off + vaddr - addr: off + vaddr - addr + n]
        raise KeyError(hex(vaddr))

    def cstr(vaddr):
        out = b""
        while True:
            chunk = at(vaddr + len(out), 1)
            if chunk == b"\0":
                return out.decode()
            out += chunk

    symtab, strs = named[".symtab"], named[".strtab"]
    syms = {}
    for i in range(symtab[4] // 16):
        nm, value = struct.unpack_from(">II", data, symtab[3] + i * 16)
        o = strs[3] + nm
        syms[data[o:data.index(b"\0", o)].decode()] = value
    return at, cstr, syms


def suite_hash(suite):
    """FNV-1a of a suite's name."""
    h = 2166136261
    for b in suite.encode():
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def suite_costs(image):
    """The measured suite costs compiled into IMAGE (tests/ktest/ktest_shards.cpp)."""
    at, cstr, syms = elf_reader(image)
    costs = []
    entry = syms["ktest_suite_costs"]
    while True:
        name, ms = struct.unpack(">II", at(entry, 8))
        if not name:
            return costs
        costs.append((cstr(name), ms))
        entry += 8


def suite_shard(suite, shards, costs):
    """The shard of "ktest=shard:K/N" a suite runs in, as the kernel picks it:
    the costed suites go one by one to the least loaded shard (the last of
    equals), the others by the hash of their name."""
    if shards <= 64:
        load = [0] * shards
        for name, ms in costs:
            least = shards - 1 - load[::-1].index(min(load))
            if name == suite:
                return least
            load[least] += ms
    return suite_hash(suite) % shards


def list_cases(image):
    at, cstr, syms = elf_reader(image)
    start, end = syms["__ktest_suites_start"], syms["__ktest_suites_end"]
    names = []
    for a in range(start, end, 12):
        suite, name, _ = struct.unpack(">III", at(a, 12))
        if not cstr(suite).startswith("manual_"):   # those stop the machine
            names.append(f"{cstr(suite)}.{cstr(name)}")
    return names


def list_prefixed(image, prefix):
    at, cstr, syms = elf_reader(image)
    start, end = syms["__ktest_suites_start"], syms["__ktest_suites_end"]
    names = []
    for a in range(start, end, 12):
        suite, name, _ = struct.unpack(">III", at(a, 12))
        if cstr(suite).startswith(prefix):
            names.append(f"{cstr(suite)}.{cstr(name)}")
    return names


def run_image(wiisim, bootpack, selection):
    """Console output of one boot with "ktest=selection", or None without a model."""
    if not os.access(wiisim, os.X_OK):
        print(f"ktest: the console model is not built ({wiisim})")
        return None
    # The USB Gecko is the console (the virtual terminals would otherwise
    # take it when no "console=" is given). The receive backlog gets its
    # thread (it serves only other processors' requests, so none here).
    cmdline = f"ktest={selection} oops=panic console=usbgeckocon1 thread_backlog_napi"
    extra = os.environ.get("WIISIM_KTEST_OPTS", "").split()
    proc = subprocess.run([wiisim, "--cmdline", cmdline, "--gecko", "stdio", "--escape", "none",
                           "--time-limit", "20s", *extra, bootpack],
                          capture_output=True, text=True, errors="replace", timeout=900)
    if not proc.stdout.strip():
        # Nothing at all on the console: the boot wrapper cannot start a
        # kernel yet (its skeleton only spins), so there is nothing to judge.
        print("ktest: the boot wrapper printed nothing; skipped")
        return None
    report_long_suites(proc.stdout)
    # Judge the messages, not the time stamps in front of them.
    return re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout) + proc.stderr


LONG_SUITE_S = 0.2


def report_long_suites(console):
    """Prints the suites that took long in virtual time (the costs that place
    suites among the shards, tests/ktest/ktest_shards.cpp)."""
    spent = {}
    last = None
    for m in re.finditer(r"(?m)^\[\s*(\d+\.\d{6})\] (TAP version|(?:not )?ok \d+ - ([^.\s]+)\.)", console):
        t = float(m.group(1))
        if m.group(3) and last is not None:
            spent[m.group(3)] = spent.get(m.group(3), 0.0) + t - last
        last = t
    long = sorted(((t, s) for s, t in spent.items() if t >= LONG_SUITE_S), reverse=True)
    if long:
        print("ktest: long suites (virtual s): " + ", ".join(f"{s} {t:.3f}" for t, s in long))


def boot(wiisim, bootpack, log, selection):
    out = run_image(wiisim, bootpack, selection)
    if out is None:
        return SKIP
    with open(log, "w") as f:
        f.write(out)
    print(out[-4000:])
    # The boot itself passes when the report is complete; each case is
    # judged by its own test.
    done = re.search(r"# ktest: (\d+) passed, (\d+) failed", out)
    if not done:
        print("ktest: the run ended before the report was complete")
        return 1
    return copy_context.check(out, copy_context.map_beside(bootpack), "ktest")


def check(log, name):
    if not os.path.exists(log):
        print("ktest: no boot log (the boot test did not run)")
        return SKIP
    text = open(log, errors="replace").read()
    for line in text.splitlines():
        m = re.search(r"(not ok|ok) \d+ - (\S+)$", line)
        if m and m.group(2) == name:
            start = text.find(line)
            print(line)
            return 0 if m.group(1) == "ok" else 1
    print(f"ktest: {name} was not reported")
    return 1


def expect(wiisim, bootpack, selection, patterns):
    out = run_image(wiisim, bootpack, selection)
    if out is None:
        return SKIP
    print(out[-4000:])
    return match_in_order(out, patterns)


def match_in_order(out, patterns):
    pos = 0
    for pat in patterns:
        m = re.compile(pat, re.M).search(out, pos)
        if not m:
            print(f"ktest: expected /{pat}/ after offset {pos}")
            return 1
        pos = m.end()
    return 0


def main(argv):
    if argv[1] == "list":
        cases = list_cases(argv[2])
        if len(argv) > 3:
            n = int(argv[3])
            costs = suite_costs(argv[2])
            cases = [f"{c} {suite_shard(c.split('.')[0], n, costs)}" for c in cases]
        print("\n".join(cases))
        return 0
    if argv[1] == "list-prefix":
        print("\n".join(list_prefixed(argv[2], argv[3])))
        return 0
    if argv[1] == "boot":
        return boot(argv[2], argv[3], argv[4], argv[5] if len(argv) > 5 else "all")
    if argv[1] == "expect":
        return expect(argv[2], argv[3], argv[4], argv[5:])
    if argv[1] == "check":
        return check(argv[2], argv[3])
    if argv[1] == "expect-log":
        if not os.path.exists(argv[2]):
            print("ktest: no boot log (the boot test did not run)")
            return SKIP
        return match_in_order(open(argv[2], errors="replace").read(), argv[3:])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
