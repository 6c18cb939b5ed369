#!/usr/bin/env python3
"""Host-made disk images for boots with the model's USB disk (--usb), and
the host's judgement of what the kernel left in them.

  usb_disk.py make IMAGE SIZE [--table SFDISK] [--stamp] [--fs N:KIND[:DIR]]...
      a SIZE (bytes, or with K/M suffix) image; SFDISK is an sfdisk script
      with ';' for new lines (default: one type-0x83 partition from 1 MiB);
      --stamp fills every sector with its stamp (below) before the table;
      --fs makes a file system on partition N (KIND vfat, vfat12, vfat16,
      vfat32 (mkfs.vfat -F; a suffix -sN asks for N sectors a cluster), ext4
      or ext4-nojournal, filled from DIR when given) with
      mkfs.vfat/mtools or mkfs.ext4 -d
  usb_disk.py part IMAGE N OUT      copies partition N of IMAGE to OUT
  usb_disk.py check IMAGE N CMD...  runs CMD with '{}' replaced by a copy of
                                    partition N; its status is the result
  usb_disk.py stamps IMAGE [LBA:COUNT:SEED]...
      every sector carries the stamp of seed 0, except the ranges given,
      which carry their seed's stamp (the partition table's sector 0 and
      file-system areas are not stamped and so not judged: pass --from)

A stamp is the 16-byte record "ORVX", LBA, seed, LBA ^ 0xffffffff (32-bit
big-endian) repeated through the 512-byte sector; the kernel's tests write
the same records (stamp_sector in tests/ktest/usb_disk_stamp.h).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512


def stamp(lba, seed):
    rec = b"ORVX" + struct.pack(">III", lba & 0xffffffff, seed & 0xffffffff, (lba ^ 0xffffffff) & 0xffffffff)
    return rec * (SECTOR // len(rec))


def size_of(text):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in mult:
        return int(text[:-1]) * mult[text[-1].upper()]
    return int(text)


def partitions(image):
    """(start sector, sectors) of each partition, by number."""
    out = subprocess.run(["sfdisk", "--json", image], capture_output=True, text=True, check=True).stdout
    import json
    table = json.loads(out)["partitiontable"]
    parts = {}
    for p in table.get("partitions", []):
        n = int(p["node"].rsplit(image, 1)[-1].lstrip("p") or 0)
        parts[n] = (p["start"], p["size"])
    return parts


def make(args):
    image, size = args[0], size_of(args[1])
    table = "start=2048, type=83"
    do_stamp = False
    fss = []
    i = 2
    while i < len(args):
        if args[i] == "--table":
            table = args[i + 1].replace(";", "\n")
            i += 2
        elif args[i] == "--stamp":
            do_stamp = True
            i += 1
        elif args[i] == "--fs":
            fss.append(args[i + 1])
            i += 2
        else:
            raise SystemExit(f"usb_disk.py make: unknown option {args[i]}")
    with open(image, "wb") as f:
        if do_stamp:
            for lba in range(size // SECTOR):
                f.write(stamp(lba, 0))
        else:
            f.truncate(size)
    if table != "none":
        subprocess.run(["sfdisk", "-q", image], input="label: dos\n" + table + "\n", text=True, check=True)
    parts = partitions(image) if fss else {}
    for layout in fss:
        fields = layout.split(":", 2)
        n, kind = int(fields[0]), fields[1]
        src = fields[2] if len(fields) > 2 else None
        start, count = parts[n]
        with tempfile.TemporaryDirectory() as tmp:
            part = os.path.join(tmp, "part.img")
            with open(part, "wb") as f:
                f.truncate(count * SECTOR)
            base, _, per_clus = kind.partition("-s")
            if base in ("vfat", "vfat12", "vfat16", "vfat32"):
                width = ["-F", base[4:]] if base != "vfat" else []
                width += ["-s", per_clus] if per_clus else []
                subprocess.run(["mkfs.vfat", "--invariant", *width, part], check=True, stdout=subprocess.DEVNULL)
                if src:
                    entries = [os.path.join(src, e) for e in sorted(os.listdir(src))]
                    if entries:
                        subprocess.run(["mcopy", "-s", "-i", part, *entries, "::"], check=True)
            elif kind in ("ext4", "ext4-nojournal"):
                cmd = ["mkfs.ext4", "-q", "-F"] + (["-O", "^has_journal"] if kind == "ext4-nojournal" else [])
                if src:
                    cmd += ["-d", src]
                subprocess.run(cmd + [part], check=True)
            else:
                raise SystemExit(f"usb_disk.py make: unknown file system {kind}")
            with open(part, "rb") as p, open(image, "r+b") as f:
                f.seek(start * SECTOR)
                shutil.copyfileobj(p, f)
    return 0


def copy_part(image, n, out):
    start, count = partitions(image)[n]
    with open(image, "rb") as f, open(out, "wb") as o:
        f.seek(start * SECTOR)
        o.write(f.read(count * SECTOR))


def check(args):
    image, n, cmd = args[0], int(args[1]), args[2:]
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, "part.img")
        copy_part(image, n, part)
        cmd = [part if c == "{}" else c for c in cmd]
        proc = subprocess.run(cmd)
        return proc.returncode


def stamps(args):
    image = args[0]
    first = 1
    ranges = []
    for a in args[1:]:
        if a.startswith("--from="):
            first = int(a.split("=", 1)[1])
            continue
        lba, count, seed = (int(x, 0) for x in a.split(":"))
        ranges.append((lba, count, seed))
    bad = 0
    with open(image, "rb") as f:
        data = f.read()
    for lba in range(first, len(data) // SECTOR):
        seed = 0
        for start, count, s in ranges:
            if start <= lba < start + count:
                seed = s
        if data[lba * SECTOR:(lba + 1) * SECTOR] != stamp(lba, seed):
            if bad < 10:
                got = data[lba * SECTOR:lba * SECTOR + 16]
                print(f"usb_disk: sector {lba}: expected seed {seed}, found {got!r}")
            bad += 1
    print(f"usb_disk: {bad} sectors differ")
    return 1 if bad else 0


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    if argv[1] == "make":
        return make(argv[2:])
    if argv[1] == "part":
        copy_part(argv[2], int(argv[3]), argv[4])
        return 0
    if argv[1] == "check":
        return check(argv[2:])
    if argv[1] == "stamps":
        return stamps(argv[2:])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
