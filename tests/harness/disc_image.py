#!/usr/bin/env python3
"""Disc images for boots with the model's disc drive (--disc), made with
xorriso on the host, and the host's judgement of what the kernel read.

  disc_image.py make IMAGE KIB [SEED]   an ISO 9660 image holding files of
                                        seeded bytes, about KIB KiB in all
  disc_image.py crc LOG IMAGE           0 when the "# hlwddi: N bytes, crc32 C"
                                        line of the boot log matches IMAGE
"""
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib


def make(image, kib, seed=1):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as tmp:
        left = kib * 1024
        n = 0
        while left > 0:
            size = min(left, rng.randrange(1, 256) * 1024)
            with open(os.path.join(tmp, f"FILE{n:03d}.BIN"), "wb") as f:
                f.write(rng.randbytes(size))
            left -= size
            n += 1
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", f"ORVEX{seed}", "-o", image, tmp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return 0


def crc(log, image):
    text = open(log, errors="replace").read()
    m = re.search(r"# hlwddi: (\d+) bytes, crc32 ([0-9a-f]{8})", text)
    if not m:
        print("disc_image: no checksum line in the boot log")
        return 1
    data = open(image, "rb").read()
    size = int(m.group(1))
    want = zlib.crc32(data[:size]) & 0xffffffff
    print(f"disc_image: kernel {size} bytes crc32 {m.group(2)}, host {len(data)} bytes crc32 {want:08x}")
    return 0 if size == len(data) and int(m.group(2), 16) == want else 1


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "make":
        sys.exit(make(a[2], int(a[3]), int(a[4]) if len(a) > 4 else 1))
    if a[1] == "crc":
        sys.exit(crc(a[2], a[3]))
    raise SystemExit(__doc__)
