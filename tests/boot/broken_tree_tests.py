#!/usr/bin/env python3
"""Boots the test image with broken device trees handed by the loader
(wiisim --dtb): the wrapper refuses each malformed one and hands on its own,
never an oops.  A well-formed tree whose memory node is wrong reaches the
kernel, which stops saying what is wrong with it (no bug report, no idle
task killed).  The trees are the console's own, compiled by dtc, edited
with fdtput and then damaged at the byte level.

usage: broken_tree_tests.py WIISIM DTC BOOTPACK_KTEST DTS CASE | - - - - --list"""
import os
import re
import struct
import subprocess
import sys
import tempfile

WIISIM, DTC, IMAGE, DTS, CASE = sys.argv[1:6]
NOTE = "Loader device tree is malformed, using the built-in tree"


def compile_tree(work):
    dtb = os.path.join(work, "tree.dtb")
    subprocess.run([DTC, "-q", "-I", "dts", "-O", "dtb", "-p", "1024", "-o", dtb, DTS], check=True)
    subprocess.run(["fdtput", "-t", "s", dtb, "/chosen", "bootargs", "ktest=none console=usbgeckocon1"],
                   check=True)
    return dtb


def struct_offsets(blob):
    magic, total, off_struct, off_strings = struct.unpack_from(">IIII", blob, 0)
    return off_struct, off_strings


def first_prop_of(blob, node_name):
    """Offset (in the blob) of the first FDT_PROP token of the named node."""
    off_struct, _ = struct_offsets(blob)
    needle = struct.pack(">I", 1) + node_name.encode() + b"\0"
    at = blob.index(needle, off_struct)
    p = at + 4 + (len(node_name) + 1 + 3) // 4 * 4
    assert struct.unpack_from(">I", blob, p)[0] == 3, "property token"
    return p


def bad_property_name(blob):
    p = first_prop_of(blob, "exi@d006800")
    struct.pack_into(">I", blob, p + 8, 0x7ffffff0)  # name offset past the strings block
    return [NOTE]


def bad_token(blob):
    p = first_prop_of(blob, "exi@d006800")
    struct.pack_into(">I", blob, p, 0x77)  # not a structure token
    return [NOTE]


def bad_property_length(blob):
    p = first_prop_of(blob, "exi@d006800")
    struct.pack_into(">I", blob, p + 4, 0x7ffffff0)  # value runs past the blob
    return [NOTE]


# A well-formed tree whose /memory "reg" gives no usable range: the kernel
# names the fault and stops (it cannot run without its first memory block).
NO_MEMORY = "no usable memory range in the device tree"
STOPS = ["Kernel panic - not syncing: "]
# The panic's trace names the scan by its own name, though it opens the
# init text and so shares its address with the section's start symbol
# (the trace once read "_sinittext+0x8f4/0x948").
SCAN_FRAME = re.compile(r"^\[ *[0-9.]+\] \[[0-9a-f]{8}\] \[[0-9a-f]{8}\] early_devtree_scan\+0x[0-9a-f]+/0x[0-9a-f]+$",
                        re.M)


def memory_reg(cells):
    def edit(blob, work):
        dtb = os.path.join(work, "edit.dtb")
        open(dtb, "wb").write(blob)
        subprocess.run(["fdtput", "-t", "x", dtb, "/memory@0", "reg", *cells], check=True)
        blob[:] = open(dtb, "rb").read()
    return edit


def memory_zero_sizes(blob, work=None):
    memory_reg(["0", "0", "10000000", "0"])(blob, work)
    return ['OF: fdt: /memory@0: "reg" entry 0 has size 0', 'OF: fdt: /memory@0: "reg" entry 1 has size 0',
            NO_MEMORY] + STOPS + [SCAN_FRAME]


def memory_three_cells(blob, work=None):
    memory_reg(["0", "1800000", "10000000"])(blob, work)
    return ['OF: fdt: /memory@0: "reg" of 12 bytes is not a whole number of (address, size) entries of 2 cells',
            NO_MEMORY] + STOPS


CASES = {f.__name__.replace("_", "-"): f
         for f in (bad_property_name, bad_token, bad_property_length, memory_zero_sizes, memory_three_cells)}
FATAL = {"memory-zero-sizes", "memory-three-cells"}


def main():
    if len(sys.argv) > 6 and sys.argv[6] == "--list":
        print(";".join(CASES))
        return 0
    with tempfile.TemporaryDirectory() as work:
        dtb = compile_tree(work)
        blob = bytearray(open(dtb, "rb").read())
        expect = CASES[CASE](blob, work) if CASE in FATAL else CASES[CASE](blob)
        open(dtb, "wb").write(blob)
        run = subprocess.run([WIISIM, "--quiet", "--gecko", "stdio", "--insn-limit", "1000000000", "--cmdline", "ktest=none console=usbgeckocon1", "--dtb", dtb,
                              IMAGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    out = run.stdout.decode("latin-1").replace("\r", "")
    err = run.stderr.decode("latin-1")
    problems = []
    bad_texts = ("Oops", "BUG:", "kernel BUG", "Attempted to kill the idle task")
    for bad in bad_texts if CASE in FATAL else bad_texts + ("Kernel panic",):
        if bad in out:
            problems.append(f"the console shows {bad!r}")
    if run.returncode != 0 and CASE not in FATAL:
        problems.append(f"the model ended with status {run.returncode}, not the power-off")
    for text in expect:
        if (text.search(out) is None) if isinstance(text, re.Pattern) else (text not in out):
            problems.append(f"missing {text if isinstance(text, str) else text.pattern!r}")
    # A frame named by a section boundary instead of its function.
    for line in re.findall(r"^.*\] (?:_sinittext|_stext|_text)\+0x.*$", out, re.M):
        problems.append(f"a frame named by a section boundary: {line!r}")
    if problems:
        sys.stdout.write(out[-4000:] + err[-2000:])
        print("\n".join(problems))
        return 1
    return 0


sys.exit(main())
