#!/usr/bin/env python3
"""SD card images with swap areas made by the host's mkswap for the swap
boots, and the host's judgement of them after the guest powered off.

Layout (MS-DOS table): p1 at 1 MiB (P1 MiB swap, 40 unless given, label
"orvexswap"), then p2 (4 MiB swap whose header lists bad pages 10, 20 and
30), p3 (2 MiB of zeros: no signature), p4 extended holding p5 1 MiB
further on (4 MiB swap whose header names twice the pages the partition
holds).  mkswap writes the host's byte order (little-endian), which the
console reads as a byte-swapped header.

  swap_image.py make IMAGE [P1] the image
  swap_image.py check-file IMAGE  e2fsck -fn on the ext4 volume of
                                tests/user/ext4_image.py's card, and the
                                guest's swap file on it: its header, and
                                the pages the guest pushed out to it
  swap_image.py check IMAGE [P1] blkid and swaplabel still find p1's and
                                p2's headers, label and UUID as made
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

MIB = 1 << 20
PARTS = {}


def layout(p1_mib):
    """The partitions' (start, size) for a first partition of p1_mib; the
    disk's size (12 MiB left free after p5)."""
    e = (1 + p1_mib) * MIB
    PARTS.update({1: (1 * MIB, p1_mib * MIB), 2: (e, 4 * MIB), 3: (e + 4 * MIB, 2 * MIB), 5: (e + 7 * MIB, 4 * MIB)})
    return PARTS[5][0] + PARTS[5][1] + 12 * MIB


layout(40)
UUID1 = "6f727665-7800-4000-8000-000000000051"
UUID2 = "6f727665-7800-4000-8000-000000000052"
BAD = (10, 20, 30)


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode:
        sys.exit("swap_image: %s failed (%d): %s%s" % (cmd[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def mkswap(size, *args):
    with tempfile.NamedTemporaryFile(delete=False) as t:
        t.truncate(size)
    try:
        run("mkswap", "-q", *args, t.name)
        with open(t.name, "rb") as f:
            return bytearray(f.read(4096))
    finally:
        os.unlink(t.name)


def put(img, part, data):
    with open(img, "r+b") as f:
        f.seek(PARTS[part][0])
        f.write(data)


def make(img, p1_mib=40):
    disk = layout(p1_mib)
    with open(img, "wb") as f:
        f.truncate(disk)
    table = "label: dos\nlabel-id: 0x6f727665\n"
    table += "start=2048, size=%d, type=82\n" % (PARTS[1][1] // 512)
    table += "start=%d, size=%d, type=82\n" % (PARTS[2][0] // 512, PARTS[2][1] // 512)
    table += "start=%d, size=%d, type=83\n" % (PARTS[3][0] // 512, PARTS[3][1] // 512)
    table += "start=%d, type=5\n" % ((PARTS[5][0] - MIB) // 512)
    table += "start=%d, size=%d, type=82\n" % (PARTS[5][0] // 512, PARTS[5][1] // 512)
    run("sfdisk", "-q", img, input=table)
    put(img, 1, mkswap(PARTS[1][1], "-L", "orvexswap", "-U", UUID1))
    h = mkswap(PARTS[2][1], "-L", "orvexbad", "-U", UUID2)
    struct.pack_into("<I", h, 1032, len(BAD))
    for k, page in enumerate(BAD):
        struct.pack_into("<I", h, 1536 + 4 * k, page)
    put(img, 2, h)
    h = mkswap(PARTS[5][1])
    last = struct.unpack_from("<I", h, 1028)[0]
    struct.pack_into("<I", h, 1028, 2 * last)
    put(img, 5, h)


def part_copy(img, part, out):
    with open(img, "rb") as f, open(out, "wb") as o:
        f.seek(PARTS[part][0])
        o.write(f.read(PARTS[part][1]))


def check(img):
    bad = 0
    for part, label, uuid in ((1, "orvexswap", UUID1), (2, "orvexbad", UUID2)):
        with tempfile.NamedTemporaryFile(delete=False) as t:
            name = t.name
        try:
            part_copy(img, part, name)
            found = run("blkid", "-p", "-o", "export", name)
            want = {"TYPE": "swap", "LABEL": label, "UUID": uuid}
            got = dict(line.split("=", 1) for line in found.split("\n") if "=" in line)
            for k, v in want.items():
                if got.get(k) != v:
                    print("swap_image: p%d: blkid %s=%s, want %s" % (part, k, got.get(k), v))
                    bad += 1
            lab = run("swaplabel", name)
            if "LABEL: %s" % label not in lab or "UUID:  %s" % uuid not in lab:
                print("swap_image: p%d: swaplabel says %r" % (part, lab))
                bad += 1
        finally:
            os.unlink(name)
    print("swap_image: %s" % ("headers intact" if not bad else "%d differences" % bad))
    return 1 if bad else 0


# The pages the guest's swap_file suite pushed out: 32-bit words at every
# 512 bytes hold their own address XOR this.
PAGE_KEY = 0x5A17F11E
PUSHED = 64


def check_file(img):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import ext4_image
    with tempfile.TemporaryDirectory() as tmp:
        p2, ok = ext4_image.e2fsck_p2(img, tmp)
        # Its extents are still unwritten (the swap I/O went around the
        # file system), so the blocks are read from the volume itself.
        bsize = int(re.search(r"Block size:\s+(\d+)", run("dumpe2fs", "-h", p2)).group(1))
        blocks = [int(b) for b in run("debugfs", "-R", "blocks /swapfile", p2).split()]
        with open(p2, "rb") as f:
            data = b""
            for b in blocks:
                f.seek(b * bsize)
                data += f.read(bsize)
    if data[4086:4096] != b"SWAPSPACE2":
        print("swap_image: the swap file has no signature")
        ok = False
    bases = set()
    # Swap pages lie on whole pages of the device, which need not be whole
    # pages of the file: the search goes block by block.
    for off in range(4096, len(data) - 4095, 512):
        words = [struct.unpack_from(">I", data, off + 512 * k)[0] ^ PAGE_KEY for k in range(8)]
        if words[0] % 4096 == 0 and words[0] and all(w == words[0] + 512 * k for k, w in enumerate(words)):
            bases.add(words[0])
    if len(bases) < PUSHED:
        print("swap_image: %d of the %d pages pushed out are in the swap file" % (len(bases), PUSHED))
        ok = False
    print("swap_image: %s" % ("volume and swap file as expected" if ok else "differences"))
    return 0 if ok else 1


def main(argv):
    if argv[1] == "make":
        make(argv[2], *[int(a) for a in argv[3:4]])
        return 0
    if argv[1] == "check-file":
        return check_file(argv[2])
    if argv[1] == "check":
        layout(int(argv[3]) if argv[3:] else 40)
        return check(argv[2])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
