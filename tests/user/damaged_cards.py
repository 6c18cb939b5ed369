#!/usr/bin/env python3
"""Cards and sticks another machine wrote, some damaged: ext4, FAT32 and
FAT16 volumes made by mkfs.ext4, mkfs.fat and mcopy with one known tree,
damaged by a seeded table of edits, packed as partitions of SD cards and
USB sticks (two logical units), booted several at a time, each volume
walked read-only by /test/damaged_walk, then (mode rwalk or rw) walked
again read-write without access times, and (rw) written.

  damaged_cards.py WIISIM BOOTPACK RAMDISK WORKDIR kept
  damaged_cards.py WIISIM BOOTPACK RAMDISK WORKDIR seeded [SEED]

kept: the damage a look at a card once destroyed, each volume read-only
on the SD card and on a USB stick. seeded: clean volumes of each format
and SEEDED_PER_FORMAT damaged ones, from the seed printed (and the seeds
kept in KEPT_SEEDS).

Judged: no Oops, BUG, WARNING or lost-data report (but the damage's own,
LOST_DATA) and no hang; mounts and walks fail only
with the errors a damaged volume gives (ERRNOS); after a read-only mount
every byte of the device is as the host made it, and after a read-write
walk of FAT all but the boot sector's state byte (ext4 may record an error
in its primary super block: only the fields of SUPER_MAY_CHANGE); where
ext4's metadata checksums cover the damaged bytes, a file read that
succeeds returns the host's bytes; a clean volume walks exactly as the
host made it, and what the kernel wrote there reads back on the host
(mtools, debugfs) and passes fsck.fat -n / e2fsck -fn.
"""
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402

MIB = 1 << 20
SIZES = {"fat16": 4 * MIB, "fat32": 33 * MIB, "ext4": 6 * MIB}  # FAT32 needs 65525 clusters
FSTYPE = {"fat16": "vfat", "fat32": "vfat", "ext4": "ext4"}
PTYPE = {"fat16": "6", "fat32": "c", "ext4": "83"}
SEEDED_PER_FORMAT = 8
# Seeds that once failed, walked again on every run.
KEPT_SEEDS = [58239738, 681356993, 547928886, 852327254]
# What a damaged volume may answer: EIO, EUCLEAN (corrupt metadata),
# EBADMSG (a checksum that does not match), EINVAL (a refused super block
# or boot sector), EFBIG (a volume too large to address), ELOOP (a damaged
# entry that leads back into a folder above it: the lookup that would make
# the loop is refused); writes also ENOSPC and EROFS (errors=remount-ro).
ERRNOS = {5, 117, 74, 22, 27, 40}
WRITE_ERRNOS = ERRNOS | {28, 30}
# Primary ext4 super block fields an error report may rewrite: free blocks
# and inodes, write time, state, kilobytes written, error count and
# records (0x194 to the end of the last error's function name at 0x200),
# their high time bytes and codes, and the checksum.
SUPER_MAY_CHANGE = [(0x0C, 8), (0x158, 4), (0x30, 4), (0x3A, 2), (0x178, 8), (0x194, 0x6C), (0x274, 10),
                    (0x3FC, 4)]
BAD_CONSOLE = re.compile(r"Oops|BUG[: ]|WARNING|Kernel panic|Unable to handle|stack overflow|data will be lost|This should not happen")
# An ext4 volume here is one block group: once its block bitmap is found
# damaged (and marked so) no group is left to give delayed blocks space,
# so the write-out gives the data up and says so. Those two lines are the
# damage's, on a damaged volume, after that volume's bitmap error.
BITMAP_BAD = (r"^EXT4-fs error \(device %s\): \S+ .*(?:bad block bitmap checksum|invalid block bitmap|padding at end "
              r"of block bitmap|[Cc]annot read block bitmap|Invalid block bitmap block|block bitmap and bg descriptor "
              r"inconsistent|block bitmap corrupt)")
LOST_DATA = (r"^EXT4-fs \(%s\): (?:Delayed block allocation failed for inode \d+ at logical offset \d+ with max "
             r"blocks \d+ with error -(\d+)|This should not happen!! Data will be lost)$")


def run(*cmd, input=None, env=None):
    e = dict(os.environ, MTOOLS_SKIP_CHECK="1", E2FSPROGS_FAKE_TIME="1700000000")
    if env:
        e.update(env)
    r = subprocess.run(cmd, input=input, capture_output=True, env=e)
    if r.returncode:
        sys.exit("damaged_cards: %s: %s" % (" ".join(cmd), (r.stdout + r.stderr).decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def content(name, size):
    seed = zlib.crc32(name.encode())
    return bytes(((k * 31 + (k >> 7) + seed) & 0xFF) for k in range(size))


# The tree every volume starts with: (path, size), a directory when size is None.
TREE = [("README.TXT", 300), ("Long File Name.txt", 5000), ("docs", None), ("docs/a.bin", 3000),
        ("docs/b.bin", 7000), ("docs/Mixed Case Name.dat", 1200), ("docs/deep", None),
        ("docs/deep/c.bin", 20000), ("big.bin", 60000), ("many", None)] + \
       [("many/file%02d.dat" % k, 100 + 37 * k) for k in range(40)]
EXT4_LINK = ("link", "docs/a.bin")


def make_tree(root, ext4):
    for path, size in TREE:
        full = os.path.join(root, path)
        if size is None:
            os.makedirs(full)
        else:
            with open(full, "wb") as f:
                f.write(content(path, size))
    if ext4:
        os.symlink(EXT4_LINK[1], os.path.join(root, EXT4_LINK[0]))


def expected_walk(fmt):
    """The lines a clean volume's walk gives: path -> (mode, size, nlink, result)."""
    want = {}
    subdirs = {}
    for path, size in TREE:
        parent = os.path.dirname(path)
        if size is None:
            subdirs[parent] = subdirs.get(parent, 0) + 1
    for path, size in TREE:
        if size is None:
            nlink = subdirs.get(path, 0) + 2
            mode = 0o40755
            want[path] = (mode, None, nlink, "d")
        else:
            want[path] = (0o100755 if fmt != "ext4" else 0o100644, size, 1,
                          "c=%08x" % zlib.crc32(content(path, size)))
    if fmt == "ext4":
        want[EXT4_LINK[0]] = (0o120777, len(EXT4_LINK[1]), 1, "l=" + EXT4_LINK[1].encode().hex())
        want["lost+found"] = (0o40700, None, 2, "d")
    return want


def make_volume(fmt, path, tmp):
    tree = tempfile.mkdtemp(dir=tmp)
    make_tree(tree, fmt == "ext4")
    with open(path, "wb") as f:
        f.truncate(SIZES[fmt])
    if fmt == "ext4":
        run("mkfs.ext4", "-q", "-F", "-b", "1024", "-J", "size=1", "-U", "4d2c8a9e-1f3b-4c5d-8e7f-0a1b2c3d4e5f",
            "-E", "root_owner=0:0,hash_seed=11111111-2222-3333-4444-555555555555", "-d", tree, path)
    else:
        run("mkfs.fat", "-F", fmt[3:], "-s", "1", "-n", "CARD", "-i", "1234abcd", path)
        items = [os.path.join(tree, n) for n in sorted(os.listdir(tree))]
        run("mcopy", "-i", path, "-s", "-Q", "-m", *items, "::/")
    shutil.rmtree(tree)


# ---- FAT layout, read the way the edits need it ----

def fat_is_fat32(data):
    """FAT32 by its 16-bit FAT size of 0 (readable on any damaged boot sector)."""
    return struct.unpack_from("<H", data, 22)[0] == 0


class Fat:
    def __init__(self, data):
        self.d = data
        b = data
        self.bps = struct.unpack_from("<H", b, 11)[0]
        self.spc = b[13]
        self.reserved = struct.unpack_from("<H", b, 14)[0]
        self.nfats = b[16]
        self.rootents = struct.unpack_from("<H", b, 17)[0]
        tot = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
        fatsz = struct.unpack_from("<H", b, 22)[0]
        self.fat32 = fatsz == 0
        if self.fat32:
            fatsz = struct.unpack_from("<I", b, 36)[0]
        self.fatsz = fatsz
        self.fat_off = self.reserved * self.bps
        root_secs = (self.rootents * 32 + self.bps - 1) // self.bps
        self.root_off = self.fat_off + self.nfats * fatsz * self.bps
        self.data_off = self.root_off + root_secs * self.bps
        self.csize = self.spc * self.bps
        self.clusters = (tot * self.bps - self.data_off) // self.csize
        self.root_clus = struct.unpack_from("<I", b, 44)[0] if self.fat32 else 0
        self.eoc = 0x0FFFFFFF if self.fat32 else 0xFFFF

    def entry_off(self, clus, copy=0):
        return self.fat_off + copy * self.fatsz * self.bps + clus * (4 if self.fat32 else 2)

    def get(self, clus):
        if self.fat32:
            return struct.unpack_from("<I", self.d, self.entry_off(clus))[0] & 0x0FFFFFFF
        return struct.unpack_from("<H", self.d, self.entry_off(clus))[0]

    def chain(self, clus):
        out = []
        while 2 <= clus < self.clusters + 2 and len(out) < 100000:
            out.append(clus)
            clus = self.get(clus)
        return out

    def set_edits(self, clus, value, copies):
        fmt = "<I" if self.fat32 else "<H"
        return [(self.entry_off(clus, c), struct.pack(fmt, value)) for c in copies]

    def dir_offsets(self, clus):
        if clus == 0 and not self.fat32:
            return [self.root_off + 32 * k for k in range(self.rootents)]
        out = []
        for c in self.chain(clus or self.root_clus):
            base = self.data_off + (c - 2) * self.csize
            out += [base + 32 * k for k in range(self.csize // 32)]
        return out

    def subdirs_if_folder(self, clus):
        """The folders a file's bytes would hold if its entry said folder."""
        n = 0
        for off in self.dir_offsets(clus):
            e = self.d[off:off + 32]
            if e[0] == 0:
                break
            n += e[0] != 0xE5 and bool(e[11] & 0x10)
        return n

    def entries(self):
        """Every short entry: (offset, path, attr, first cluster, lfn offsets)."""
        found = []

        def scan(clus, prefix, depth):
            lfn = []
            for off in self.dir_offsets(clus):
                e = self.d[off:off + 32]
                if e[0] == 0:
                    break
                if e[0] == 0xE5:
                    lfn = []
                    continue
                if e[11] == 0x0F:
                    lfn.append(off)
                    continue
                name = e[0:8].decode("latin-1").rstrip() + ("." + e[8:11].decode("latin-1").rstrip()
                                                           if e[8:11].strip() else "")
                first = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16 if self.fat32 else 0)
                if name not in (".", "..") and not e[11] & 0x08:
                    found.append((off, prefix + name, e[11], first, lfn))
                    if e[11] & 0x10 and depth < 8:
                        scan(first, prefix + name + "/", depth + 1)
                lfn = []

        scan(0, "", 0)
        return found


def fat_edit(rng, data):
    """One seeded damage of a FAT volume: (description, [(offset, bytes)])."""
    f = Fat(data)
    ents = f.entries()
    files = [e for e in ents if not e[2] & 0x10 and len(f.chain(e[3])) >= 2]
    dirs = [e for e in ents if e[2] & 0x10]
    both = rng.choice([[0], [0, 1], [0, 1]])
    kind = rng.choice(["bpb", "bpb", "loop", "cross", "range", "free", "bad", "early", "attr", "attr", "start",
                       "size", "name", "dotdot", "lfn-csum", "lfn-seq", "lfn-chars", "lfn-orphan", "dirbytes"])
    if kind == "bpb":
        fields = [(11, "<H", [0, 1024, 513, 4096]), (13, "B", [0, 2, 3, 64, 128]), (14, "<H", [0, 1, 9999]),
                  (16, "B", [0, 3, 255]), (19, "<H", [1, 65535]), (32, "<I", [1, 0xFFFFFFFF, 3000000])]
        if f.fat32:
            fields += [(36, "<I", [0, 1, 0xFFFFFF]), (44, "<I", [0, 1, 0xFFFFFF0, 3]), (48, "<H", [0, 255, 9999])]
        else:
            fields += [(17, "<H", [0, 1, 3, 65535]), (22, "<H", [0, 1, 2000])]
        off, fmt, values = rng.choice(fields)
        v = rng.choice(values)
        return "boot sector byte %d = %d" % (off, v), [(off, struct.pack(fmt, v))]
    if kind in ("loop", "cross", "range", "free", "bad", "early") and files:
        e = rng.choice(files)
        ch = f.chain(e[3])
        k = rng.randrange(len(ch))
        if kind == "loop":
            v = ch[rng.randrange(k + 1)]
        elif kind == "cross":
            other = rng.choice([x for x in ents if x[3] >= 2 and x[3] != e[3]] or [e])
            v = rng.choice(f.chain(other[3]) or [2])
        elif kind == "range":
            v = f.clusters + 2 + rng.randrange(1, 5000)
        elif kind == "free":
            v = 0
        elif kind == "bad":
            v = 0x0FFFFFF7 if f.fat32 else 0xFFF7
        else:
            v = f.eoc
            k = 0
        return "%s: FAT entry %d (of %s) = %#x in FATs %s" % (kind, ch[k], e[1], v, both), f.set_edits(ch[k], v, both)
    if kind in ("attr", "start", "size", "name") or not files:
        e = rng.choice(ents)
        off = e[0]
        if kind == "attr":
            v = rng.choice([0x10, 0x30, 0x08, 0x04, 0x40, 0x80, 0xFF, 0x20])
            return "attribute of %s = %#x" % (e[1], v), [(off + 11, bytes([v]))]
        if kind == "start":
            v = rng.choice([0, 1, f.clusters + 2, 0xFFFF, rng.choice(ents)[3], f.root_clus])
            ed = [(off + 26, struct.pack("<H", v & 0xFFFF))]
            if f.fat32:
                ed.append((off + 20, struct.pack("<H", v >> 16)))
            return "first cluster of %s = %d" % (e[1], v), ed
        if kind == "size":
            v = rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 65536 * 1024])
            return "size of %s = %d" % (e[1], v), [(off + 28, struct.pack("<I", v))]
        v = rng.choice([0x00, 0xE5, 0x2E, 0x20, 0x2F, 0x05])
        return "first name byte of %s = %#x" % (e[1], v), [(off, bytes([v]))]
    if kind == "dotdot" and dirs:
        e = rng.choice(dirs)
        off = f.dir_offsets(e[3])[1]
        v = rng.choice([0, 1, e[3], f.clusters + 7])
        ed = [(off + 26, struct.pack("<H", v & 0xFFFF))]
        if f.fat32:
            ed.append((off + 20, struct.pack("<H", v >> 16)))
        return "'..' of %s points at %d" % (e[1], v), ed
    with_lfn = [e for e in ents if e[4]]
    if kind.startswith("lfn") and with_lfn:
        e = rng.choice(with_lfn)
        lo = rng.choice(e[4])
        if kind == "lfn-csum":
            return "long-name checksum of %s" % e[1], [(lo + 13, bytes([data[lo + 13] ^ 0x5A]))]
        if kind == "lfn-seq":
            v = rng.choice([0x00, 0x41, 0x55, 0x7F, data[lo] ^ 0x40])
            return "long-name sequence of %s = %#x" % (e[1], v), [(lo, bytes([v]))]
        if kind == "lfn-chars":
            return "long name of %s holds a lone surrogate" % e[1], [(lo + 1, b"\x00\xd8\x3a\x00")]
        return "short entry after the long name of %s deleted" % e[1], [(e[0], b"\xe5")]
    e = rng.choice(dirs)
    offs = f.dir_offsets(e[3])
    off = rng.choice(offs)
    junk = bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 32])))
    return "bytes at directory %s entry %d" % (e[1], offs.index(off)), [(off + rng.randrange(32 - len(junk) + 1), junk)]


# ---- ext4 damage: debugfs edits keep the checksums valid, raw ones do not ----

def ext4_edit(rng, path):
    """Damages the ext4 volume at path: (description, checksum-covered)."""
    inodes = {"big.bin": None, "docs": None, "docs/deep/c.bin": None, "many": None, "README.TXT": None}
    for name in inodes:
        out = run("debugfs", "-R", "stat /%s" % name, path)
        inodes[name] = int(re.search(r"Inode: (\d+)", out).group(1))
    name = rng.choice(sorted(inodes))
    ino = inodes[name]
    kind = rng.choice(["ssv", "ssv", "sb-raw", "set_bg", "set_bg", "bg-raw", "sif", "sif", "sif", "inode-raw",
                       "extent", "extent", "dir-raw", "bitmap-raw"])
    if kind == "ssv":
        field, v = rng.choice([("inodes_count", 1), ("inodes_count", 0xFFFFFFF), ("log_block_size", 3),
                               ("blocks_per_group", 7), ("first_data_block", 5), ("inodes_per_group", 9),
                               ("first_ino", 1), ("inode_size", 129), ("rev_level", 7), ("blocks_count", 100),
                               ("feature_incompat", 0xFFFF), ("log_groups_per_flex", 40), ("desc_size", 3)])
        run("debugfs", "-w", "-R", "ssv %s %d" % (field, v), path)
        return "super block %s = %d (checksum recomputed)" % (field, v), False
    if kind == "set_bg":
        field, v = rng.choice([("block_bitmap", 1), ("block_bitmap", 99999999), ("inode_bitmap", 0),
                               ("inode_table", 2), ("inode_table", 99999999), ("free_blocks_count", 60000),
                               ("itable_unused", 9999), ("flags", 7), ("free_inodes_count", 0)])
        run("debugfs", "-w", "-R", "set_bg 0 %s %d" % (field, v), path)
        run("debugfs", "-w", "-R", "set_bg 0 checksum calc", path)
        return "group 0 %s = %d (checksum recomputed)" % (field, v), False
    if kind in ("sif", "extent"):
        if kind == "sif":
            field, v = rng.choice([("mode", 0o170777), ("mode", 0o20644), ("size", 0x7FFFFFFFFFFF), ("size", 1),
                                   ("links_count", 0), ("flags", 0x10000000), ("flags", 0x80), ("flags", 0x40000000),
                                   ("size_high", 77), ("file_acl", 99999999)])
        else:
            field, v = rng.choice([("block[0]", 0x0001F30B), ("block[0]", 0x0009F30A), ("block[1]", 0x00050004),
                                   ("block[1]", 0x00040007), ("block[3]", 5000), ("block[4]", 0x00000080),
                                   ("block[5]", 99999999), ("block[5]", 1), ("block[4]", 0x000F8001)])
        run("debugfs", "-w", "-R", "sif <%d> %s %d" % (ino, field, v), path)
        return "inode %d (%s) %s = %#x (checksum recomputed)" % (ino, name, field, v), False
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if kind == "sb-raw":
            off = 1024 + rng.randrange(0x100)
        elif kind == "bg-raw":
            off = 2048 + rng.randrange(32)
        elif kind == "inode-raw":
            m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", run("debugfs", "-R", "imap <%d>" % ino, path))
            off = int(m.group(1)) * 1024 + int(m.group(2), 16) + rng.randrange(160)
        elif kind == "dir-raw":
            name = rng.choice(["docs", "many", "docs/deep"])
            blocks = run("debugfs", "-R", "blocks /%s" % name, path).split()
            off = int(rng.choice(blocks)) * 1024 + rng.randrange(1024)
        else:
            out = run("dumpe2fs", path)
            bm = [int(x) for x in re.findall(r"(?:Block|Inode) bitmap at (\d+)", out)]
            off = rng.choice(bm) * 1024 + rng.randrange(8)
        data[off] ^= 1 << rng.randrange(8)
        f.seek(0)
        f.write(data)
    return "bit flipped at byte %d (%s, %s)" % (off, kind, name), True


# ---- cards, sticks and boots ----

class Volume:
    def __init__(self, tag, fmt, data, mode, damage, covered):
        self.tag, self.fmt, self.data, self.mode, self.damage, self.covered = tag, fmt, data, mode, damage, covered
        self.dev = None
        self.disk = None
        self.start = 0


def pack(disk_path, vols, prefix):
    """Writes vols as the partitions of one disk (3 primary, then logical)."""
    start = MIB
    layout = ["label: dos"]
    for n, v in enumerate(vols):
        if n == 3:
            layout.append("start=%d, type=5" % (start // 512))
            start += MIB
        v.start = start
        layout.append("start=%d, size=%d, type=%s" % (start // 512, len(v.data) // 512, PTYPE[v.fmt]))
        number = n + 1 if n < 3 else n + 2
        v.dev = "%s%d" % (prefix, number)
        v.disk = disk_path
        start += len(v.data) + MIB
    with open(disk_path, "wb") as f:
        f.truncate(start + MIB)
    if len(vols) > 3:
        # The extended partition reaches to the end; logical ones follow it.
        ext_start = vols[3].start - MIB
        layout[4] = "start=%d, size=%d, type=5" % (ext_start // 512, (start - ext_start) // 512)
    run("sfdisk", "-q", disk_path, input="\n".join(layout).encode() + b"\n")
    with open(disk_path, "r+b") as f:
        for v in vols:
            f.seek(v.start)
            f.write(v.data)


def boot(wiisim, bootpack, ramdisk, work, logs, name, sd, usb0, usb1):
    """One boot with the volumes of sd, usb0 and usb1 (lists) on the card
    and the stick's two units; returns the console."""
    cmd = [wiisim, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none", "--time-limit", "240s"]
    for vols, disk, prefix, option in ((sd, "sd", "mmcblk0p", "--sd"), (usb0, "usb0", "sda", "--usb"),
                                       (usb1, "usb1", "sdb", "--usb-lun1")):
        if vols:
            path = os.path.join(work, "%s-%s.img" % (name, disk))
            pack(path, vols, prefix)
            cmd += [option, path]
    specs = " ".join("%s,%s,%s" % (v.dev, FSTYPE[v.fmt], v.mode) for v in sd + usb0 + usb1)
    cmd += ["--cmdline", "norandmaps console=usbgeckocon1 -- /test/damaged_walk " + specs]
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", p.stdout.replace("\r\n", "\n"))
    with open(os.path.join(logs, name + ".log"), "w") as f:
        f.write(out)
    return out


def walk_lines(out, dev):
    got = {}
    prefix = "/mnt/%s/" % dev
    for m in re.finditer(r"^# e %s (\S+) (\S+) (\S+) (\S+) (\S+)$" % re.escape(dev), out, re.M):
        path = bytes.fromhex(m.group(1)).decode("latin-1")
        got[path[len(prefix):] if path.startswith(prefix) else path] = m.group(2, 3, 4, 5)
    return got


def part_bytes(v):
    with open(v.disk, "rb") as f:
        f.seek(v.start)
        return f.read(len(v.data))


def judge(v, out, tmp):
    bad = []
    m = re.search(r"^# mount %s ro: (-?\d+)$" % v.dev, out, re.M)
    if not m:
        return ["no read-only mount"]
    r = int(m.group(1))
    if v.damage is None and r:
        bad.append("the clean volume did not mount: %d" % r)
    elif r and -r not in ERRNOS:
        bad.append("mount failed with errno %d" % -r)
    got = walk_lines(out, v.dev)
    for path, (mode, size, nlink, res) in got.items():
        e = re.match(r"x=(-\d+)@(\w+)", res)
        if e and -int(e.group(1)) not in ERRNOS:
            bad.append("%s: errno %s at %s" % (path, e.group(1), e.group(2)))
    if v.damage is None and not r:
        want = expected_walk(v.fmt)
        have = {p: (int(a[0], 8), None if a[0][0:2] == "40" else int(a[1]), int(a[2]), a[3]) for p, a in got.items()
                if a[0] != "-"}
        for p in sorted(set(want) | set(have)):
            if want.get(p) != have.get(p):
                bad.append("clean walk: %s is %s, not %s" % (p, have.get(p), want.get(p)))
        if len(got) != len(want):
            bad.append("clean walk: %d entries, not %d" % (len(got), len(want)))
    if v.covered and v.fmt == "ext4":
        sizes = dict(TREE)
        for path, (mode, size, nlink, res) in got.items():
            if res.startswith("c=") and sizes.get(path) is not None and \
                    res != "c=%08x" % zlib.crc32(content(path, sizes[path])):
                bad.append("%s read wrong data without an error under a checksum" % path)
    # Every byte as it was after the read-only mount (ext4's error record apart).
    m = re.search(r"^# raw %s (\d+) ([0-9a-f]{8}) ?([0-9a-f]*)$" % v.dev, out, re.M)
    if not m:
        bad.append("no raw read after the unmount")
    else:
        data = v.data
        if v.fmt == "ext4":
            crc = zlib.crc32(data[2048:], zlib.crc32(data[:1024]))
            sb = bytes.fromhex(m.group(3))
            allowed = set()
            for off, n in SUPER_MAY_CHANGE:
                allowed.update(range(off, off + n))
            changed = [k for k in range(1024) if sb[k] != data[1024 + k] and k not in allowed]
            if changed:
                bad.append("the read-only mount changed super block bytes %s" % changed[:16])
        else:
            crc = zlib.crc32(data)
        if int(m.group(1)) != len(data) or int(m.group(2), 16) != crc:
            bad.append("the read-only mount changed the device (raw crc %s, made %08x)" % (m.group(2), crc))
    if v.mode in ("ro", "rwalk"):
        made = os.path.join(tmp, v.dev + "-made.img")
        with open(made, "wb") as f:
            f.write(v.data)
        r = subprocess.run(["cmp", "-l", "-n", str(len(v.data)), "-i", "0:%d" % v.start, made, v.disk],
                           capture_output=True, text=True)
        # A read-write mount that met an error leaves the volume marked
        # for checking (the boot sector's state byte): nothing else.
        if v.fmt == "ext4":
            state = {1024 + k for off, n in SUPER_MAY_CHANGE for k in range(off, off + n)}
        else:
            state = {65 if fat_is_fat32(v.data) else 37} if v.mode == "rwalk" else set()
        changed = [int(l.split()[0]) - 1 for l in r.stdout.splitlines()]
        if r.returncode > 1 or [k for k in changed if k not in state]:
            bad.append("after a %s boot, cmp -l: %s" % (v.mode, (r.stdout[:300] + r.stderr).strip()))
        if v.mode == "ro":
            return bad
    m = re.search(r"^# mount %s walk: (-?\d+)$" % v.dev, out, re.M)
    if not m:
        bad.append("no read-write walk")
    elif int(m.group(1)) and (v.damage is None or -int(m.group(1)) not in ERRNOS):
        bad.append("read-write mount for the walk failed with errno %s" % m.group(1))
    if v.mode == "rwalk":
        return bad
    m = re.search(r"^# mount %s rw: (-?\d+)$" % v.dev, out, re.M)
    w = re.search(r"^# wrote %s: (-?\d+)$" % v.dev, out, re.M)
    if v.damage is None:
        if not m or m.group(1) != "0" or not w or w.group(1) != "0":
            return bad + ["the clean volume was not written: %s %s" % (m and m.group(1), w and w.group(1))]
        bad += readback(v, tmp)
    elif m and int(m.group(1)) and -int(m.group(1)) not in ERRNOS:
        bad.append("read-write mount failed with errno %s" % m.group(1))
    elif w and int(w.group(1)) and (-int(w.group(1))) % 1000 not in WRITE_ERRNOS:
        bad.append("the write failed with %s" % w.group(1))
    return bad


def damage_lost_data(vols, lines, n):
    """Whether console line n is the lost-data report of a damaged ext4
    volume whose block bitmap the kernel reported bad before it."""
    for v in vols:
        if v.damage is None or v.fmt != "ext4":
            continue
        m = re.match(LOST_DATA % re.escape(v.dev), lines[n])
        if m and (m.group(1) is None or int(m.group(1)) in WRITE_ERRNOS) and \
                any(re.match(BITMAP_BAD % re.escape(v.dev), line) for line in lines[:n]):
            return True
    return False


def readback(v, tmp):
    bad = []
    path = os.path.join(tmp, v.dev + "-after.img")
    with open(path, "wb") as f:
        f.write(part_bytes(v))
    pattern = bytes(((k * 7 + (k >> 9) + 1) & 0xFF) for k in range(20000))
    if v.fmt == "ext4":
        bad += [f[-800:] for f in ext4_judge.problems(path)]
        got = subprocess.run(["debugfs", "-R", "cat /KWROTE.BIN", path], capture_output=True).stdout
        inner = subprocess.run(["debugfs", "-R", "cat /KDIR/inner.txt", path], capture_output=True).stdout
    else:
        bad += fsck_fat(path)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        got = subprocess.run(["mtype", "-i", path, "::/KWROTE.BIN"], capture_output=True, env=env).stdout
        inner = subprocess.run(["mtype", "-i", path, "::/KDIR/inner.txt"], capture_output=True, env=env).stdout
    if got != pattern:
        bad.append("the kernel's /KWROTE.BIN does not read back on the host (%d bytes)" % len(got))
    if inner != b"written by the kernel\n":
        bad.append("the kernel's /KDIR/inner.txt does not read back on the host: %r" % inner[:40])
    return bad


def base_volumes(tmp):
    base = {}
    for fmt in SIZES:
        path = os.path.join(tmp, "base-%s.img" % fmt)
        make_volume(fmt, path, tmp)
        with open(path, "rb") as f:
            base[fmt] = f.read()
    return base


def apply(data, edits):
    data = bytearray(data)
    for off, b in edits:
        data[off:off + len(b)] = b
    return bytes(data)


def kept_volumes(base):
    """The two cards whose look once freed clusters, each on the card and a stick."""
    vols = []
    f16 = Fat(base["fat16"])
    e = [x for x in f16.entries() if not x[2] & 0x10 and f16.subdirs_if_folder(x[3]) < 2 and len(f16.chain(x[3])) > 2][0]
    attr = apply(base["fat16"], [(e[0] + 11, b"\x30")])
    f32 = Fat(base["fat32"])
    geo = apply(base["fat32"], [(13, b"\x02"), (48, struct.pack("<H", 255))])
    # A group descriptor whose checksum fails: the refused mount records
    # its error, the function's name filling the last error record.
    group = apply(base["ext4"], [(2049, b"\x04")])
    for where in ("sd", "usb"):
        for mode in ("ro", "rwalk"):
            vols.append(Volume("%s-%s-fat16-file-says-folder" % (where, mode), "fat16", attr, mode,
                               "%s attribute 0x30" % e[1], False))
            vols.append(Volume("%s-%s-fat32-geometry" % (where, mode), "fat32", geo, mode,
                               "2 sectors per cluster, FSInfo 255", False))
        vols.append(Volume("%s-ro-ext4-group-checksum" % where, "ext4", group, "ro",
                           "group 0 block bitmap byte 1 = 4", False))
    return vols


def seeded_volumes(base, seed, tmp):
    rng = random.Random(seed)
    vols = [Volume("clean-%s" % fmt, fmt, base[fmt], "rw", None, False) for fmt in SIZES]
    for fmt in SIZES:
        for n in range(SEEDED_PER_FORMAT):
            mode = rng.choice(["ro", "rw"] + (["rwalk"] if fmt != "ext4" else []))
            if fmt == "ext4":
                path = os.path.join(tmp, "edit.img")
                with open(path, "wb") as f:
                    f.write(base[fmt])
                what, covered = ext4_edit(rng, path)
                with open(path, "rb") as f:
                    data = f.read()
            else:
                what, edits = fat_edit(rng, base[fmt])
                data, covered = apply(base[fmt], edits), False
            vols.append(Volume("%s-%d" % (fmt, n), fmt, data, mode, what, covered))
    return vols


def main(argv):
    wiisim, bootpack, ramdisk, work, which = argv[1:6]
    os.makedirs(work, exist_ok=True)
    problems = []
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        base = base_volumes(tmp)
        boots = []
        if which == "kept":
            vols = kept_volumes(base)
            usb = [v for v in vols if v.tag.startswith("usb")]
            boots.append(([v for v in vols if v.tag.startswith("sd")], usb[:2], usb[2:]))
        else:
            seeds = [int(argv[6])] if len(argv) > 6 else [int(os.environ.get("DAMAGE_SEED", "0")) or
                                                          random.SystemRandom().randrange(1, 1 << 30)]
            seeds += [s for s in KEPT_SEEDS if s not in seeds]
            for seed in seeds:
                print("damaged_cards: seed %d (again: damaged_cards.py ... seeded %d)" % (seed, seed))
                vols = seeded_volumes(base, seed, tmp)
                random.Random(seed).shuffle(vols)
                # Three boots of a card with up to five partitions and a stick with two units.
                for k in range(3):
                    part = vols[k::3]
                    boots.append((part[:5], part[5:7], part[7:]))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = []
            for n, (sd, u0, u1) in enumerate(boots):
                futures.append(pool.submit(boot, wiisim, bootpack, ramdisk, tmp, work, "boot%d" % n, sd, u0, u1))
            outs = [f.result() for f in futures]
        for (sd, u0, u1), out in zip(boots, outs):
            boot_bad = []
            if "# walk: end" not in out:
                boot_bad.append("the walk did not end")
            lines = out.splitlines()
            for n, line in enumerate(lines):
                if BAD_CONSOLE.search(line) and not damage_lost_data(sd + u0 + u1, lines, n):
                    boot_bad.append("console: " + line)
            for v in sd + u0 + u1:
                bad = judge(v, out, tmp)
                print("%s %s (%s on %s, %s): %s" % ("BAD" if bad else "ok", v.tag, v.fmt, v.dev, v.damage or "clean",
                                                   "; ".join(bad) if bad else v.mode))
                problems += ["%s: %s" % (v.tag, b) for b in bad]
            if boot_bad:
                print(out[-6000:])
                print("\n".join(boot_bad))
            problems += boot_bad
    print("damaged cards: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
