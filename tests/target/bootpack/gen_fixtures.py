#!/usr/bin/env python3
"""Fixtures of the boot-wrapper service tests: gzip makes the streams (with
and without a stored file name), dtc compiles the console's tree without
padding; the broken streams are cut or bit-flipped copies of gzip's output.
Writes the blobs and an assembly file that links them in."""
import argparse
import pathlib
import subprocess

ap = argparse.ArgumentParser()
ap.add_argument("--gzip", required=True)
ap.add_argument("--dtc", required=True)
ap.add_argument("--dts", required=True)
ap.add_argument("--out", required=True)
args = ap.parse_args()
out = pathlib.Path(args.out)
out.mkdir(parents=True, exist_ok=True)

# 200 KB that compresses but not to nothing: numbered lines with a
# pseudo-random word each.
state = 12345
lines = []
for i in range(8000):
    state = (state * 1103515245 + 12345) & 0x7fffffff
    lines.append(f"line {i:05d} {state:08x}\n")
payload = "".join(lines).encode()
(out / "payload.bin").write_bytes(payload)

named = subprocess.run([args.gzip, "-9", "-c", str(out / "payload.bin")], check=True,
                       stdout=subprocess.PIPE).stdout
plain = subprocess.run([args.gzip, "-9", "-n", "-c"], input=payload, check=True,
                       stdout=subprocess.PIPE).stdout
assert named[3] & 0x08 and not plain[3] & 0x08
blobs = {
    "payload": payload,
    "named_gz": named,
    "plain_gz": plain,
    "truncated_gz": plain[: len(plain) // 2],
    "no_trailer_gz": plain[:-8],
    "bad_crc_gz": plain[:-8] + bytes([plain[-8] ^ 0xff]) + plain[-7:],
    "bad_len_gz": plain[:-4] + bytes([plain[-4] ^ 0x01]) + plain[-3:],
    "corrupt_gz": plain[:20] + bytes(b ^ 0x5a for b in plain[20:60]) + plain[60:],
}
blobs["wii_dtb"] = subprocess.run([args.dtc, "-q", "-I", "dts", "-O", "dtb", args.dts],
                                  check=True, stdout=subprocess.PIPE).stdout

asm = ["    .section .rodata.fixtures, \"a\""]
for name, data in blobs.items():
    path = out / f"{name}.blob"
    path.write_bytes(data)
    asm += ["    .balign 8", f"    .globl fixture_{name}", f"    .globl fixture_{name}_end",
            f"fixture_{name}:", f"    .incbin \"{path}\"", f"fixture_{name}_end:"]
# The console's tree is also the test program's carried tree.
asm[-3:-1] = ["fixture_wii_dtb:", "    .globl _dtb_start", "_dtb_start:", asm[-2]]
asm += ["    .globl _dtb_end", "_dtb_end:"]
(out / "fixtures.S").write_text("\n".join(asm) + "\n")
