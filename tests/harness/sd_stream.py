#!/usr/bin/env python3
"""Replays the seeded stream of userland/tests/suites/usbdisk_disk.cpp on
the host and compares the image the kernel left behind.

  sd_stream.py IMAGE   0 when the window of sda2 holds what the stream wrote
                       (and the stamps where it wrote nothing), and the rest
                       of the disk its stamps
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usb_disk import SECTOR, stamp  # noqa: E402

PART2, WINDOW, OPS, SEED = 34816, 4 << 20, 160, 0x5eed0001


def run(image):
    x = SEED

    def nxt():
        nonlocal x
        x ^= (x << 13) & 0xffffffff
        x ^= x >> 17
        x ^= (x << 5) & 0xffffffff
        return x

    model = bytearray(b"".join(stamp(PART2 + s, 0) for s in range(WINDOW // SECTOR)))
    for _ in range(OPS):
        nxt()  # direct or buffered
        write = nxt() & 1
        sectors = 1 + nxt() % 2048
        start = nxt() % (WINDOW // SECTOR - sectors + 1)
        if write:
            data = b"".join(struct.pack(">I", nxt()) for _ in range(sectors * SECTOR // 4))
            model[start * SECTOR:(start + sectors) * SECTOR] = data
    with open(image, "rb") as f:
        disk = f.read()
    got = disk[PART2 * SECTOR:PART2 * SECTOR + WINDOW]
    bad = [i for i in range(WINDOW // SECTOR) if got[i * SECTOR:(i + 1) * SECTOR] != model[i * SECTOR:(i + 1) * SECTOR]]
    for i in bad[:10]:
        print(f"sd_stream: sda2 sector {i} differs from the stream")
    outside = 0
    for lba in list(range(1, PART2)) + list(range(PART2 + WINDOW // SECTOR, len(disk) // SECTOR)):
        if disk[lba * SECTOR:(lba + 1) * SECTOR] != stamp(lba, 0):
            outside += 1
    print(f"sd_stream: {len(bad)} sectors of the window and {outside} outside it differ")
    return 1 if bad or outside else 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1]))
