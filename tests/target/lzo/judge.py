#!/usr/bin/env python3
"""Runs the LZO test program and hands every stream the library compressed
(printed as "# lzo-stream <version> <input index> <hex>" lines) to Debian's
LZO decompressor, which must restore the input exactly.  LZO-RLE streams
(version 1) have no outside decoder; they are only counted here and are
checked by the program itself."""
import pathlib
import subprocess
import sys

import lzo

qemu, exe, fixtures = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
run = subprocess.run([qemu, "-cpu", "750cl", exe], stdout=subprocess.PIPE, text=True)
checked = failed = rle = 0
for line in run.stdout.splitlines():
    if not line.startswith("# lzo-stream "):
        continue
    _, _, version, index, hexdata = line.split(" ", 4)
    stream = bytes.fromhex(hexdata)
    data = (fixtures / f"lzo_in_{index}.bin").read_bytes()
    if version == "1":
        rle += 1
        continue
    checked += 1
    try:
        ok = lzo.decompress(stream, False, max(len(data), 1)) == data
    except lzo.error as e:
        ok = False
    if not ok:
        failed += 1
        print(f"not restored by the reference: input {index}")
print(f"{checked} streams restored by the reference decompressor, {failed} failed ({rle} LZO-RLE skipped)")
sys.exit(1 if failed or checked == 0 or run.returncode else 0)
