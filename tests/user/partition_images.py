#!/usr/bin/env python3
"""Partition tables made by the host's tools, for the partition suite.

  partition_images.py tables OUT   writes the table sectors of each layout
                                   below (made with sfdisk, sgdisk and
                                   parted on a 64 MiB image) into OUT
  partition_images.py blank IMAGE  a zero-filled 64 MiB card image
  partition_images.py judge-fat IMAGE
                                   the FAT volume the suite wrote at the
                                   start of the card through the disk node:
                                   fsck.fat -n is clean and mtype shows the
                                   files mkfs.fat and mcopy put there

OUT holds, big-endian: "PTAB", the number of layouts, then per layout its
name (16 bytes), the number of sectors, the number of expected partitions,
the expected partitions (slot, start, size in sectors; slot 0 = any slot),
and the sectors themselves (LBA, then 512 bytes). The suite writes a
layout's sectors onto the card, rescans it and compares.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402

SECTOR = 512
DISK = 64 * 2048  # sectors of the card


def run(*args, stdin=None):
    subprocess.run(args, input=stdin, check=True, capture_output=True, text=True)


def image(path, sectors=DISK):
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)


def nonzero_sectors(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    zero = bytes(SECTOR)
    for lba in range(len(data) // SECTOR):
        s = data[lba * SECTOR:(lba + 1) * SECTOR]
        if s != zero:
            out.append((lba, s))
    return out


def msdos(path):
    image(path)
    run("sfdisk", "--no-reread", "--no-tell-kernel", "-q", path, stdin="""label: dos
label-id: 0x12345678
unit: sectors
start=2048, size=8192, type=c
start=10240, size=8192, type=83
start=18432, size=40960, type=5
start=20480, size=8192, type=83
start=30720, size=8192, type=83
""")
    return [(1, 2048, 8192), (2, 10240, 8192), (3, 18432, 2), (5, 20480, 8192), (6, 30720, 8192)]


def msdos_many(path):
    """Ten logical partitions: slots 5 to 14, the later ones past the seven
    the disk's own minors hold."""
    image(path)
    lines = ["label: dos", "label-id: 0x12345679", "unit: sectors", "start=2048, size=8192, type=83", "start=10240, size=100000, type=5"]
    expect = [(1, 2048, 8192), (2, 10240, 2)]
    for k in range(10):
        start = 12288 + k * 4096
        lines.append("start=%d, size=2048, type=83" % start)
        expect.append((5 + k, start, 2048))
    run("sfdisk", "--no-reread", "--no-tell-kernel", "-q", path, stdin="\n".join(lines) + "\n")
    return expect


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def msdos_eod(path):
    """Partition 2 runs past the end of the card: it is cut to the disk."""
    image(path)
    run("sfdisk", "--no-reread", "--no-tell-kernel", "-q", path, stdin="""label: dos
label-id: 0x1234567a
unit: sectors
start=2048, size=8192, type=83
start=10240, size=8192, type=83
""")
    patch(path, 446 + 16 + 12, struct.pack("<I", 200000))
    return [(1, 2048, 8192), (2, 10240, DISK - 10240)]


def msdos_loop(path):
    """An extended chain whose link points back at its own box."""
    image(path)
    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x05, b"\0\0\0", 2048, 100000)
    mbr[510:512] = b"\x55\xaa"
    ebr = bytearray(SECTOR)
    ebr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", 2048, 1000)
    ebr[462:478] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x05, b"\0\0\0", 0, 100000)
    ebr[510:512] = b"\x55\xaa"
    patch(path, 0, bytes(mbr))
    patch(path, 2048 * SECTOR, bytes(ebr))
    return [(1, 2048, 2), (5, 4096, 1000)]


def gpt_fix_crcs(path, sectors):
    """Recomputes the entry-array and header checksums of both headers."""
    with open(path, "r+b") as f:
        for lba in (1, sectors - 1):
            f.seek(lba * SECTOR)
            hdr = bytearray(f.read(SECTOR))
            size, = struct.unpack_from("<I", hdr, 12)
            entries_lba, count, esize = struct.unpack_from("<QII", hdr, 72)
            f.seek(entries_lba * SECTOR)
            entries = f.read(count * esize)
            struct.pack_into("<I", hdr, 88, zlib.crc32(entries))
            struct.pack_into("<I", hdr, 16, 0)
            struct.pack_into("<I", hdr, 16, zlib.crc32(bytes(hdr[:size])))
            f.seek(lba * SECTOR)
            f.write(hdr)


def gpt(path, sectors=DISK):
    """Entries 1, 2 and 4 (3 left empty) and an entry 5 whose last LBA lies
    below its first."""
    image(path, sectors)
    # Fixed identifiers: the tables are the same bytes at every build.
    run("sgdisk", "-o", "-n", "1:2048:10239", "-n", "2:10240:20479", "-n", "4:20480:30719",
        "-n", "5:30720:40959", "-c", "1:alpha", "-U", "6f727665-6770-4000-8000-000000000000",
        *[a for n in (1, 2, 4, 5) for a in ("-u", f"{n}:6f727665-6770-4000-8000-00000000000{n}")], path)
    with open(path, "rb") as f:
        f.seek(SECTOR)
        entries_lba, = struct.unpack_from("<Q", f.read(SECTOR), 72)
    for lba in (entries_lba, sectors - 33):
        patch(path, lba * SECTOR + 4 * 128 + 32, struct.pack("<QQ", 40000, 39000))
    gpt_fix_crcs(path, sectors)
    return [(1, 2048, 8192), (2, 10240, 10240), (4, 20480, 10240)]


def gpt_no_alternate(path):
    """The 64 MiB table without its alternate header and entries."""
    expect = gpt(path)
    patch(path, (DISK - 33) * SECTOR, bytes(33 * SECTOR))
    return expect


def gpt_grown(path):
    """The same table made on a 48 MiB image: on the 64 MiB card its
    alternate header is not at the last sector."""
    return gpt(path, 48 * 2048)


def mac(path):
    """A parted map: every entry of the map (free space included) is a
    partition; parted's own two are among them."""
    image(path)
    run("parted", "-s", path, "mklabel", "mac", "mkpart", "one", "1MiB", "8MiB", "mkpart", "two", "8MiB", "16MiB")
    with open(path, "rb") as f:
        data = f.read(64 * SECTOR)
    count, = struct.unpack_from(">I", data, SECTOR + 4)
    expect = []
    for i in range(1, count + 1):
        entry = data[i * SECTOR:(i + 1) * SECTOR]
        assert entry[:2] == b"PM", "not an Apple map entry"
        start, size = struct.unpack_from(">II", entry, 8)
        expect.append((i, start, size))
    out = subprocess.run(["parted", "-s", "-m", path, "unit", "s", "print"], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.rstrip(";").split(":")
        if fields[0].isdigit() and len(fields) > 3:
            part = (int(fields[1].rstrip("s")), int(fields[3].rstrip("s")))
            assert part in [(e[1], e[2]) for e in expect], "parted's partition not in the map"
    return expect


FAT_SECTORS = 2048
FAT_FILES = {
    "HELLO.TXT": b"written through the disk node's page cache\n",
    "DATA.BIN": bytes((i * 7 + 3) & 255 for i in range(9000)),
}


def fat(path):
    """A 1 MiB FAT volume with two files; its one 'partition' is its extent."""
    image(path, FAT_SECTORS)
    run("mkfs.fat", "-F", "12", "-i", "12345678", "-n", "ORVEX", "--invariant", path)
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in FAT_FILES.items():
            src = os.path.join(tmp, name)
            with open(src, "wb") as f:
                f.write(data)
            os.utime(src, (1700000000, 1700000000))
            run("mcopy", "-m", "-i", path, src, "::" + name)
    return [(0, 0, FAT_SECTORS)]


def judge_fat(path):
    faults = fsck_fat(path)
    if faults:
        raise SystemExit("\n".join(faults))
    for name, data in FAT_FILES.items():
        got = subprocess.run(["mtype", "-i", path, "::" + name], check=True, capture_output=True).stdout
        if got != data:
            raise SystemExit("%s: %d bytes differ from the %d mcopy wrote" % (name, len(got), len(data)))
    print("FAT volume clean, %d files as made" % len(FAT_FILES))


LAYOUTS = [("msdos", msdos), ("msdos-many", msdos_many), ("msdos-eod", msdos_eod), ("msdos-loop", msdos_loop), ("gpt", gpt),
           ("gpt-no-alt", gpt_no_alternate), ("gpt-grown", gpt_grown), ("mac", mac), ("fat", fat)]


def tables(out):
    blob = bytearray(b"PTAB" + struct.pack(">I", len(LAYOUTS)))
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in LAYOUTS:
            path = os.path.join(tmp, name + ".img")
            expect = make(path)
            sectors = nonzero_sectors(path)
            blob += name.encode().ljust(16, b"\0") + struct.pack(">II", len(sectors), len(expect))
            for slot, start, size in expect:
                blob += struct.pack(">III", slot, start, size)
            for lba, data in sectors:
                blob += struct.pack(">I", lba) + data
    with open(out, "wb") as f:
        f.write(blob)


def main(argv):
    if argv[1] == "tables":
        tables(argv[2])
    elif argv[1] == "blank":
        image(argv[2])
    elif argv[1] == "judge-fat":
        judge_fat(argv[2])
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
