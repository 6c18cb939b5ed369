#!/usr/bin/env python3
"""Boots the test image with broken device trees handed by the loader
(wiisim --dtb): the wrapper refuses each and hands on its own, never an oops.
The trees are the console's own, compiled by dtc, edited with fdtput and
then damaged at the byte level.

usage: broken_tree_tests.py WIISIM DTC BOOTPACK_KTEST DTS CASE | - - - - --list"""
import os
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


CASES = {f.__name__.replace("_", "-"): f for f in (bad_property_name, bad_token, bad_property_length)}


def main():
    if len(sys.argv) > 6 and sys.argv[6] == "--list":
        print(";".join(CASES))
        return 0
    with tempfile.TemporaryDirectory() as work:
        dtb = compile_tree(work)
        blob = bytearray(open(dtb, "rb").read())
        expect = CASES[CASE](blob)
        open(dtb, "wb").write(blob)
        run = subprocess.run([WIISIM, "--quiet", "--gecko", "stdio", "--insn-limit", "1000000000", "--cmdline", "ktest=none console=usbgeckocon1", "--dtb", dtb,
                              IMAGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    out = run.stdout.decode("latin-1").replace("\r", "")
    err = run.stderr.decode("latin-1")
    problems = []
    for bad in ("Oops", "Kernel panic", "BUG:"):
        if bad in out:
            problems.append(f"the console shows {bad!r}")
    if run.returncode != 0:
        problems.append(f"the model ended with status {run.returncode}, not the power-off")
    for text in expect:
        if text not in out:
            problems.append(f"missing {text!r}")
    if problems:
        sys.stdout.write(out[-4000:] + err[-2000:])
        print("\n".join(problems))
        return 1
    return 0


sys.exit(main())
