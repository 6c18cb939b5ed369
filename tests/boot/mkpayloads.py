#!/usr/bin/env python3
"""The boot tests' payloads, made from the probe's stripped ELF: gzip
compresses, and the broken variants are patched copies of the ELF or of
gzip's output.

  named         gzip -9, with the stored file name
  plain         the ELF itself, uncompressed
  plain-short   the ELF, uncompressed, cut inside its first segment
  truncated     gzip -n, cut after 60 % of the stream
  corrupt-head  deflate data garbled right after the gzip header
  corrupt-tail  deflate data garbled after 60 % of the stream
  bad-crc       the trailer's CRC-32 flipped
  x86           e_machine 3
  no-phdr       e_phnum 0
  exact         first segment's file size 0x00800000 (accepted, but the file is short)
  huge          first segment's file size 0x00800001
  bigmem        first segment's memory size 0x01000000
"""
import argparse
import pathlib
import shutil
import struct
import subprocess

ap = argparse.ArgumentParser()
ap.add_argument("--gzip", required=True)
ap.add_argument("--out", required=True)
ap.add_argument("elf")
ap.add_argument("variants", nargs="+")
args = ap.parse_args()
out = pathlib.Path(args.out)
out.mkdir(parents=True, exist_ok=True)
elf = pathlib.Path(args.elf).read_bytes()
assert elf[:4] == b"\x7fELF" and elf[4] == 1 and elf[5] == 2


def gzip(data, name=None):
    if name:
        path = out / name
        path.write_bytes(data)
        return subprocess.run([args.gzip, "-9", "-c", str(path)], check=True,
                              stdout=subprocess.PIPE).stdout
    return subprocess.run([args.gzip, "-9", "-n", "-c"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def patched(offset, fmt, value):
    data = bytearray(elf)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def first_load():
    phoff, = struct.unpack_from(">I", elf, 28)
    phnum, = struct.unpack_from(">H", elf, 44)
    for i in range(phnum):
        if struct.unpack_from(">I", elf, phoff + 32 * i)[0] == 1:
            return phoff + 32 * i
    raise SystemExit("probe has no loadable segment")


def garble(data, at, length=64):
    return data[:at] + bytes(b ^ 0xa5 for b in data[at:at + length]) + data[at + length:]


plain = gzip(elf)
cut = len(plain) * 6 // 10
made = {
    "named": lambda: gzip(elf, "vmprobe"),
    "plain": lambda: elf,
    "plain-short": lambda: elf[:struct.unpack_from(">I", elf, first_load() + 4)[0] + 16],
    "truncated": lambda: plain[:cut],
    "corrupt-head": lambda: garble(plain, 10, 16),
    "corrupt-tail": lambda: garble(plain, cut),
    "bad-crc": lambda: plain[:-8] + bytes([plain[-8] ^ 0xff]) + plain[-7:],
    "x86": lambda: gzip(patched(18, ">H", 3)),
    "no-phdr": lambda: gzip(patched(44, ">H", 0)),
    "exact": lambda: gzip(patched(first_load() + 16, ">I", 0x00800000)),
    "huge": lambda: gzip(patched(first_load() + 16, ">I", 0x00800001)),
    "bigmem": lambda: gzip(patched(first_load() + 20, ">I", 0x01000000)),
}
for variant in args.variants:
    (out / f"{variant}.payload").write_bytes(made[variant]())
