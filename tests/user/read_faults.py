#!/usr/bin/env python3
"""Failing metadata reads: one card whose partitions each hold a volume the
host made (mkfs.ext4 -d, mkfs.fat and mcopy), booted with the model's read
faults (--sd-fault rcrc@FIRST-LAST, enough times to outlast every retry)
on one metadata block of each: an ext4 inode-table block, block bitmap,
directory block, extent leaf and journal super block, a FAT sector and a
FAT directory cluster, found on the host (debugfs, dumpe2fs) before the
boot.  /test/read_faults mounts each volume and makes its calls.

  read_faults.py WIISIM BOOTPACK RAMDISK WORKDIR

Judged: each call's answer and the kernel's report of the failure (whole
console lines); no Oops, BUG or WARNING; afterwards, on the host, the
volume's state as the error leaves it: an ext4 volume with errors=remount-ro
is read-only from the error on, its super block records the error (dumpe2fs
-h: state "clean with errors", the error count, the first and last failing
function) and e2fsck -fn finds nothing else; a volume whose mount failed
is as the host made it; fsck.fat -n finds the FAT volumes as made.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402
from damaged_cards import Fat, pack, BAD_CONSOLE  # noqa: E402

MIB = 1 << 20
EIO, EROFS = -5, -30
EXT4_OPTIONS = "errors=remount-ro"
# Reads of a block fail this many times: more than the driver's retries
# and every later read of the boot.
FAULT_REPEAT = 100000


def run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1", E2FSPROGS_FAKE_TIME="1700000000"))
    if r.returncode:
        sys.exit("read_faults: %s: %s" % (" ".join(cmd), r.stdout + r.stderr))
    return r.stdout


def ext4_tree(root):
    os.makedirs(os.path.join(root, "d"))
    for k in range(20):
        with open(os.path.join(root, "d", "f%02d" % k), "wb") as f:
            f.write(bytes([65 + k]) * (100 + k))
    # One block in every second: 200 extents, three leaves under the inode.
    with open(os.path.join(root, "sparse"), "wb") as f:
        for k in range(200):
            f.seek(k * 2048)
            f.write(bytes([k & 255]) * 1024)


def fat_tree(root):
    os.makedirs(os.path.join(root, "sub"))
    for k in range(8):
        with open(os.path.join(root, "sub", "x%d.txt" % k), "wb") as f:
            f.write(b"file %d\n" % k)
    # A file whose chain lies in the FAT's first sector; then a filler
    # that takes the clusters of the next sectors, so the chain of big.bin
    # lies in a sector no mount reads.
    with open(os.path.join(root, "aearly.txt"), "wb") as f:
        f.write(b"early\n" * 500)
    with open(os.path.join(root, "afill.bin"), "wb") as f:
        f.write(bytes(range(256)) * 1200)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes((k * 7) & 255 for k in range(20000)))


class Volume:
    def __init__(self, tag, fmt, data, block, case):
        self.tag, self.fmt, self.data = tag, fmt, data
        self.block = block      # (first, last) 512-byte sectors in the volume
        self.ops = case["ops"]  # the calls, as read_faults takes them
        self.want = case["want"]  # {op: answer}
        self.lines = case.get("lines", [])  # the console's report, whole lines ({dev}, \\d+ for a source line)
        self.error = case.get("error")  # the function the super block's error record names
        self.fsck = case.get("fsck", [])  # what fsck.fat -n may say (whole lines)
        self.options = case.get("options", EXT4_OPTIONS if fmt == "ext4" else "errors=remount-ro")
        self.keep = case.get("keep")  # a volume with no fault: /long's bytes afterwards
        self.dev = self.disk = None
        self.start = 0


def ext4_volume(tmp, tree):
    path = os.path.join(tmp, "ext4.img")
    with open(path, "wb") as f:
        f.truncate(6 * MIB)
    run("mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "128", "-J", "size=1", "-U",
        "4d2c8a9e-1f3b-4c5d-8e7f-0a1b2c3d4e5f", "-E",
        "root_owner=0:0,hash_seed=11111111-2222-3333-4444-555555555555", "-d", tree, path)
    with open(path, "rb") as f:
        data = f.read()
    imap = re.search(r"located at block (\d+)", run("debugfs", "-R", "imap /d/f00", path)).group(1)
    bitmap = re.search(r"Block bitmap at (\d+)", run("dumpe2fs", path)).group(1)
    dirblock = run("debugfs", "-R", "blocks /d", path).split()[0]
    leaves = re.findall(r"\(ETB0\):(\d+)", run("debugfs", "-R", "stat /sparse", path))
    journal = run("debugfs", "-R", "bmap <8> 0", path).split()[0]
    if len(leaves) != 3:
        sys.exit("read_faults: /sparse has %d leaves, not 3" % len(leaves))
    blocks = {"itable": imap, "bitmap": bitmap, "dirblock": dirblock, "leaf": leaves[0], "journal": journal}
    return data, {k: (int(b) * 2, int(b) * 2 + 1) for k, b in blocks.items()}


# The file the truncation of the restart volume cuts: one extent in each
# of about 115 block groups of 256 blocks (no flex groups, so each group's
# own bitmaps and inode table break the runs), its data journalled, so
# that every extent freed asks for a revoke record per block.  The removal
# then needs more credits than one transaction of the 1 MiB journal holds
# and restarts its handle several times on the way.
RESTART_SIZE = 28 * MIB
RESTART_KEEP = MIB + 12345


def restart_bytes():
    pattern = bytes((k * 37 + 11) & 255 for k in range(1021))
    return (pattern * (RESTART_SIZE // len(pattern) + 1))[:RESTART_SIZE]


def ext4_restart_volume(tmp):
    root = os.path.join(tmp, "r")
    os.makedirs(root)
    with open(os.path.join(root, "long"), "wb") as f:
        f.write(restart_bytes())
    path = os.path.join(tmp, "restart.img")
    with open(path, "wb") as f:
        f.truncate(32 * MIB)
    run("mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "128", "-g", "256", "-N", "2048", "-O", "^flex_bg,^resize_inode",
        "-J", "size=1", "-U", "4d2c8a9e-1f3b-4c5d-8e7f-0a1b2c3d4e60", "-E",
        "root_owner=0:0,hash_seed=11111111-2222-3333-4444-555555555555", "-d", root, path)
    # Extents and journalled data.
    run("debugfs", "-w", "-R", "set_inode_field /long flags 0x84000", path)
    extents = re.findall(r"\(\d+-\d+\):\d+-\d+", run("debugfs", "-R", "stat /long", path))
    if len(extents) < 100:
        sys.exit("read_faults: /long has %d extents, not 100 or more" % len(extents))
    with open(path, "rb") as f:
        return f.read()


def fat_volume(tmp, tree):
    path = os.path.join(tmp, "fat.img")
    with open(path, "wb") as f:
        f.truncate(4 * MIB)
    run("mkfs.fat", "-F", "16", "-s", "1", "-n", "CARD", "-i", "1234abcd", path)
    run("mcopy", "-i", path, "-s", "-Q", "-m", *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::/")
    with open(path, "rb") as f:
        data = f.read()
    fat = Fat(data)
    first = {e[1].lower(): e[3] for e in fat.entries()}
    fat_sector = fat.entry_off(first["big.bin"]) // 512
    if fat_sector - fat.reserved < 2:
        sys.exit("read_faults: big.bin's chain is in the FAT's first sectors")
    sub = (fat.data_off + (first["sub"] - 2) * fat.csize) // 512
    return data, {"fat": (fat_sector, fat_sector), "dircluster": (sub, sub + fat.spc - 1)}


def volumes(tmp):
    e_tree, f_tree = os.path.join(tmp, "e"), os.path.join(tmp, "f")
    ext4_tree(e_tree)
    fat_tree(f_tree)
    e_data, e_blocks = ext4_volume(tmp, e_tree)
    f_data, f_blocks = fat_volume(tmp, f_tree)
    # ext4 with errors=remount-ro: after the error every change is refused
    # (-30) while the mount itself stays as it was (statfs: rw).
    ext4 = {
        # The inode of d and its files: the lookup fails.
        "itable": {"ops": ["stat=d/f00", "state", "create=new"],
                   "want": {"stat=d/f00": EIO, "state": "rw", "create=new": EROFS},
                   "lines": [r"EXT4-fs error \(device {dev}\): ext4_lookup:\d+: inode #12: block %(itable)d: "
                             r"comm read_faults: unable to read itable block",
                             r"Aborting journal on device {dev}-8\.", r"EXT4-fs \({dev}\): Remounting filesystem read-only"],
                   "error": "ext4_lookup"},
        # The first allocation of blocks meets the bitmap.
        "bitmap": {"ops": ["create=new", "state", "create=other"],
                   "want": {"create=new": EIO, "state": "rw", "create=other": EROFS},
                   "lines": [r"EXT4-fs error \(device {dev}\): ext4_wait_block_bitmap:\d+: comm read_faults: "
                             r"Cannot read block bitmap - block_group = 0, block_bitmap = %(bitmap)d",
                             r"EXT4-fs \({dev}\): Remounting filesystem read-only"],
                   "error": "ext4_wait_block_bitmap"},
        # Reading the directory warns; looking a name up in it is an error.
        "dirblock": {"ops": ["list=d", "stat=d/f00", "state", "create=new"],
                     "want": {"list=d": EIO, "stat=d/f00": EIO, "state": "rw", "create=new": EROFS},
                     "lines": [r"EXT4-fs warning \(device {dev}\): htree_dirblock_to_tree:\d+: inode #12: lblock 0: comm "
                               r"read_faults: error -EIO reading directory block",
                               r"EXT4-fs error \(device {dev}\): __ext4_find_entry:\d+: inode #12: comm read_faults: "
                               r"reading directory lblock 0",
                               r"EXT4-fs \({dev}\): Remounting filesystem read-only"],
                     "error": "__ext4_find_entry"},
        # The removal at the last reference walks the tree from its end: two
        # leaves go, then the first leaf cannot be read and the eviction
        # reports the truncation's error; the name is gone.  (These small
        # extents fit one transaction: the restart volume below is the one
        # whose removal restarts.)
        "leaf": {"ops": ["unlink=sparse", "state", "stat=sparse", "create=new"],
                 "want": {"unlink=sparse": 0, "state": "rw", "stat=sparse": -2, "create=new": EROFS},
                 "lines": [r"EXT4-fs error \(device {dev}\): ext4_evict_inode:\d+: comm read_faults: "
                           r"couldn't truncate inode 33 \(err -5\)",
                           r"EXT4-fs \({dev}\): Remounting filesystem read-only"],
                 "error": "ext4_evict_inode"},
        # No read fails: the truncation of the many-extent file restarts
        # its handle while it removes (see RESTART_SIZE), and the removal
        # goes on from where it was: the file ends at the new size with its
        # first bytes as they were and the volume stays clean.
        "restart": {"ops": ["truncate=long:%d" % RESTART_KEEP, "state", "read=long"],
                    "want": {"truncate=long:%d" % RESTART_KEEP: 0, "state": "rw", "read=long": 0},
                    "keep": restart_bytes()[:RESTART_KEEP],
                    # Without delayed allocation the inode's journalled-data flag holds.
                    "options": EXT4_OPTIONS + ",nodelalloc"},
        # The journal's super block: the mount fails and writes nothing.
        "journal": {"ops": [], "want": {},
                    "lines": [r"journal_load_superblock: Cannot read journal superblock",
                              r"EXT4-fs \({dev}\): Could not load journal inode"]},
    }
    fat = {
        # A FAT sector: the chains through it fail, the others read; the
        # volume stays writable (no volume error) and statfs, which counts
        # the free clusters through the whole FAT, fails too.
        "fat": {"ops": ["read=big.bin", "read=aearly.txt", "state"],
                "want": {"read=big.bin": EIO, "read=aearly.txt": 0, "state": EIO},
                "lines": [r"FAT-fs \({dev}\): FAT read failed \(blocknr %(fat)d\)"]},
        # A directory's cluster: its block is skipped, so the directory has
        # no "." or "..", which is a volume error: the volume is set read-only.
        "dircluster": {"ops": ["list=sub", "stat=sub/x0.txt", "state"],
                       "want": {"list=sub": EIO, "stat=sub/x0.txt": EIO, "state": "ro"},
                       "lines": [r"FAT-fs \({dev}\): Directory bread\(block %(dircluster)d\) failed",
                                 r"FAT-fs \({dev}\): error, corrupted directory \(invalid entries\)",
                                 r"FAT-fs \({dev}\): Filesystem has been set read-only"],
                       # Set read-only, the unmount leaves the volume marked as in use.
                       "fsck": [r"Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.",
                                r" Automatically removing dirty bit\."]},
    }
    blocks = {k: b[0] // 2 for k, b in e_blocks.items() if b}
    blocks.update({k: b[0] for k, b in f_blocks.items()})
    for cases in (ext4, fat):
        for case in cases.values():
            case["lines"] = [l % blocks for l in case.get("lines", [])]
    # 128-byte inodes keep times up to 2038: each writable mount warns once.
    for case in ext4.values():
        if case["ops"]:
            case["lines"].insert(0, r"ext4 filesystem being mounted at /mnt/{dev} supports timestamps until "
                                    r"2038-01-19 \(0x7fffffff\)")
    e_blocks["restart"] = None
    datas = dict.fromkeys(ext4, e_data)
    datas["restart"] = ext4_restart_volume(tmp)
    return [Volume(t, "ext4", datas[t], e_blocks[t], c) for t, c in ext4.items()] + \
        [Volume(t, "fat16", f_data, f_blocks[t], c) for t, c in fat.items()]


def boot(wiisim, bootpack, ramdisk, disk, vols, log):
    faults = ",".join("rcrc@%d-%dx%d" % (v.start // 512 + v.block[0], v.start // 512 + v.block[1], FAULT_REPEAT)
                      for v in vols if v.block)
    volume_args = " ".join("|".join([v.dev, "ext4" if v.fmt == "ext4" else "vfat", v.options] + v.ops) for v in vols)
    cmd = [wiisim, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none", "--time-limit", "240s",
           "--sd", disk, "--sd-fault", faults,
           "--cmdline", "norandmaps console=usbgeckocon1 -- /test/read_faults " + volume_args, bootpack]
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", p.stdout.replace("\r\n", "\n"))
    with open(log, "w") as f:
        f.write(out)
    return out


def volume_bytes(v):
    with open(v.disk, "rb") as f:
        f.seek(v.start)
        return f.read(len(v.data))


def judge_calls(v, out):
    bad = []
    mounted = re.search(r"^# mount %s: (-?\d+)$" % v.dev, out, re.M)
    if not v.ops:
        if not mounted or int(mounted.group(1)) != EIO:
            bad.append("the mount with its journal unreadable answered %s, not %d" %
                       (mounted and mounted.group(1), EIO))
        return bad
    if not mounted or mounted.group(1) != "0":
        return ["the mount answered %s" % (mounted and mounted.group(1))]
    for op, want in v.want.items():
        m = re.search(r"^# op %s %s: (\S+)$" % (v.dev, re.escape(op)), out, re.M)
        got = m and m.group(1)
        if got != str(want):
            bad.append("%s answered %s, not %s" % (op, got, want))
    if not re.search(r"^# umount %s: 0$" % v.dev, out, re.M):
        bad.append("the unmount failed")
    return bad


def judge_lines(v, out):
    return ["no console line %r" % l for l in v.lines
            if not re.search("^" + l.replace("{dev}", re.escape(v.dev)) + "$", out, re.M)]


def judge_volume(v, tmp):
    path = os.path.join(tmp, v.tag + "-after.img")
    data = volume_bytes(v)
    with open(path, "wb") as f:
        f.write(data)
    if v.fmt != "ext4":
        return fsck_fat(path, allowed=v.fsck, status_ok=(1,) if v.fsck else (0,))
    if not v.ops:
        return [] if data == v.data else ["the volume whose mount failed was changed"]
    if v.keep is not None:
        return judge_clean(v, path)
    # The aborted journal is left to the next mount's recovery; the super
    # block's free counts were written from the mount's own figures, which
    # the lost transaction's changes were in: e2fsck's preen pass mends
    # them unasked.  Nothing else may be reported.
    r = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
    noise = ext4_judge.fsck_noise(r.stdout)
    allowed = [r"Warning: skipping journal recovery because doing a read-only filesystem check\.",
               r"Free (blocks|inodes) count wrong \(\d+, counted=\d+\)\.", r"Fix\? no"]
    bad = ["e2fsck -fn: " + l for l in noise if not any(re.fullmatch(a, l) for a in allowed)]
    if r.returncode != 0:
        bad.append("e2fsck -fn: status %d" % r.returncode)
    head = run("dumpe2fs", "-h", path)
    field = dict((k.strip(), val.strip()) for k, val in re.findall(r"^([^:\n]+):(.*)$", head, re.M))
    want = {"Filesystem state": "clean with errors", "FS Error count": "1", "First error function": v.error,
            "Last error function": v.error}
    for k, w in want.items():
        if field.get(k) != w:
            bad.append("dumpe2fs -h: %s %r, not %r" % (k, field.get(k), w))
    v.error_record = "; ".join("%s: %s" % (k, field.get(k)) for k in list(want)[1:3])
    return bad


def judge_clean(v, path):
    r = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
    bad = ["e2fsck -fn: " + l for l in ext4_judge.fsck_noise(r.stdout)]
    if r.returncode != 0:
        bad.append("e2fsck -fn: status %d" % r.returncode)
    head = run("dumpe2fs", "-h", path)
    if not re.search(r"^Filesystem state: +clean$", head, re.M) or "FS Error count" in head:
        bad.append("dumpe2fs -h: the volume is not clean: " + " ".join(
            l for l in head.splitlines() if l.startswith(("Filesystem state", "FS Error", "First error function"))))
    out = path + ".long"
    run("debugfs", "-R", "dump /long " + out, path)
    with open(out, "rb") as f:
        got = f.read()
    if got != v.keep:
        bad.append("/long holds %d bytes%s, not the first %d as they were" %
                   (len(got), "" if got == v.keep[:len(got)] else " that differ", len(v.keep)))
    v.error_record = "clean, /long cut to %d bytes" % len(got)
    return bad


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    problems = []
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        vols = volumes(tmp)
        disk = os.path.join(work, "read-faults-sd.img")
        pack(disk, vols, "mmcblk0p")
        out = boot(wiisim, bootpack, ramdisk, disk, vols, os.path.join(work, "read-faults-boot.log"))
        if "# faults: end" not in out:
            problems.append("the calls did not end")
        for line in out.splitlines():
            if BAD_CONSOLE.search(line):
                problems.append("console: " + line)
        for v in vols:
            bad = judge_calls(v, out) + judge_lines(v, out) + judge_volume(v, tmp)
            where = "sectors %d-%d" % v.block if v.block else "no fault"
            print("%s %s (%s on %s, %s): %s" % ("BAD" if bad else "ok", v.tag, v.fmt, v.dev, where,
                                                "; ".join(bad) or getattr(v, "error_record", "")))
            problems += ["%s: %s" % (v.tag, b) for b in bad]
        if problems:
            print(out[-8000:])
    print("read faults: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
