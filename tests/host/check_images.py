#!/usr/bin/env python3
"""Entry points, load addresses and carried payloads of orvimage and bootpack."""
import gzip
import os
import sys

import elfinfo

build = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


# Each kernel and the address its wrapper is linked (and runs) at: the test
# wrapper sits higher, above the larger test kernel.
WRAPPER_AT = {"orvimage": 0x00800000, "orvimage-ktest": 0x01000000}

for kernel in ("orvimage", "orvimage-ktest"):
    path = os.path.join(build, kernel)
    h = elfinfo.header(path)
    check(h["Machine"] == "PowerPC" and h["Class"] == "ELF32" and "big endian" in h["Data"],
          f"{kernel}: 32-bit big-endian PowerPC")
    check(int(h["Entry point address"], 16) == 0xc0000000, f"{kernel}: entry at 0xc0000000")
    segs = elfinfo.loads(path)
    check(len(segs) >= 1 and segs[0][1] == 0xc0000000 and segs[0][2] == 0,
          f"{kernel}: first segment linked at 0xc0000000, loaded at physical 0")
    end = max(p + memsz for _, _, p, _, memsz in segs)
    base = WRAPPER_AT[kernel]
    check(end < base, f"{kernel}: loaded size 0x{end:x} below the wrapper at 0x{base:08x}")
    syms = elfinfo.symbols(path)
    check(syms.get("kernel_entry") == 0xc0000000, f"{kernel}: kernel_entry is the first byte")

for wrapper, kernel in (("bootpack", "orvimage"), ("bootpack-ktest", "orvimage-ktest")):
    path = os.path.join(build, wrapper)
    h = elfinfo.header(path)
    base = WRAPPER_AT[kernel]
    check(int(h["Entry point address"], 16) == base, f"{wrapper}: entry at 0x{base:08x}")
    syms = elfinfo.symbols(path)
    for s in ("_start", "_bootpack_start", "_etext", "_dtb_start", "_dtb_end", "_orvimage_start",
              "_orvimage_end", "_initrd_start", "_initrd_end", "__bss_start", "_end", "cmdline"):
        check(s in syms, f"{wrapper}: symbol {s}")
    check(syms.get("_start") == base == syms.get("_bootpack_start"), f"{wrapper}: _start at 0x{base:08x}")
    check(syms.get("_initrd_start") == syms.get("_initrd_end"), f"{wrapper}: no attached ramdisk")
    secs = elfinfo.sections(path)
    for s in ("__builtin_cmdline", ".kernel:dtb", ".kernel:orvimage.strip"):
        check(s in secs, f"{wrapper}: section {s}")
    if "__builtin_cmdline" in secs:
        check(secs["__builtin_cmdline"][2] == 2048, f"{wrapper}: 2048-byte command-line area")
    # The carried kernel is the stripped kernel, gzip-compressed.
    with open(path, "rb") as f:
        image = f.read()
    addr, off, size = secs[".kernel:orvimage.strip"]
    start = syms["_orvimage_start"] - addr + off
    blob = image[start:start + syms["_orvimage_end"] - syms["_orvimage_start"]]
    check(blob[:2] == b"\x1f\x8b", f"{wrapper}: payload is a gzip stream")
    with open(os.path.join(build, "gen", kernel + ".strip"), "rb") as f:
        check(gzip.decompress(blob) == f.read(), f"{wrapper}: payload inflates to the stripped {kernel}")

sys.exit(1 if failures else 0)
