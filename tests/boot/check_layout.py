#!/usr/bin/env python3
"""The wrapper's link layout: entry, section order, the boot stack at the
start of the BSS and the word that points at its top, the empty
command-line area and the zero first word of the GOT."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "host"))
import elfinfo  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def word_at(image, secs, name, addr):
    base, off, _ = secs[name]
    with open(image, "rb") as f:
        f.seek(addr - base + off)
        return f.read(4)


# Where each wrapper is linked and runs: the test kernel's sits higher, above
# the larger test kernel.
LINKED_AT = {"bootpack": 0x00800000, "bootpack-ktest": 0x01000000}

for image in sys.argv[1:]:
    name = os.path.basename(image)
    linked = LINKED_AT.get(name, 0x00800000)
    syms = elfinfo.symbols(image)
    secs = elfinfo.sections(image)
    order = [".text", ".rodata", ".data", ".got", "__builtin_cmdline", ".kernel:dtb",
             ".kernel:orvimage.strip", ".bss"]
    addrs = [secs[s][0] for s in order if s in secs]
    check(len(addrs) == len(order) and addrs == sorted(addrs), f"{name}: sections in link order")
    check(syms["_start"] == syms["_bootpack_start"] == linked, f"{name}: entry and first byte")
    check(syms["_etext"] == secs[".text"][0] + secs[".text"][2], f"{name}: _etext ends the code")
    check(syms["_dtb_start"] % 8 == 0, f"{name}: the tree is 8-byte aligned")
    check(syms["__bss_start"] == syms["_bss_stack"] == secs[".bss"][0] and syms["__bss_start"] % 4096 == 0,
          f"{name}: the boot stack starts the page-aligned BSS")
    top = struct.unpack(">I", word_at(image, secs, ".data", syms["_platform_stack_top"]))[0]
    check(top == syms["_bss_stack"] + 8192, f"{name}: _platform_stack_top = 0x{top:x}, an 8 KiB stack")
    check(syms["_end"] % 4096 == 0 and syms["_end"] >= top, f"{name}: _end after the stack")
    check(word_at(image, secs, ".got", syms["__got_start"]) == b"\0" * 4,
          f"{name}: not position independent (GOT word 0)")
    base, off, size = secs["__builtin_cmdline"]
    with open(image, "rb") as f:
        f.seek(off)
        check(f.read(size) == b"\0" * 2048, f"{name}: command-line area all zero")
    loads = elfinfo.loads(image)
    check(len(loads) == 1 and loads[0][1] == loads[0][2] == linked,
          f"{name}: one segment, loaded where it is linked")

sys.exit(1 if failures else 0)
