#!/usr/bin/env python3
"""The several-writers suite: four writers at once on one volume, two of
them as uid 65534, each with a model of its own folder (/test/writers,
userland/tests/writers.cpp), on each volume kind at a timing seed:

  ext4 with 1 KiB and 4 KiB blocks, mounted ordered, data=journal and
  data=writeback, and without a journal; FAT16 and FAT32

Each boot is judged by its writers (every round's files against their
models, the folder's entries, files unlinked while open), by its console
(no WARNING, BUG, Oops, "This should not happen", "data will be lost" or
EXT4-fs error line), and after its clean unmount on the host: e2fsck -fn
and dumpe2fs -h, or fsck.fat -n, say nothing, and every file, folder,
link and attribute of the models reads back (debugfs, mtools).

  writers.py WIISIM BOOTPACK RAMDISK WORKDIR SEED [OPS [KIND-PATTERN]]
"""
import io
import os
import re
import subprocess
import sys
import tempfile
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ext4_image  # noqa: E402
import ext4_judge  # noqa: E402  (tests/harness, put on the path by ext4_image)
from fat_judge import fsck_fat  # noqa: E402
from promise_cut import read_fat  # noqa: E402

SKIP = 77
JUDGE_LOCK = threading.Lock()
MIB = 1 << 20
PART = (8 * MIB, 48 * MIB)
# kind: (file system, mkfs arguments, mount options)
KINDS = {
    "ext4-1k-ordered": ("ext4", ("-b", "1024"), "-"),
    "ext4-4k-ordered": ("ext4", ("-b", "4096"), "-"),
    "ext4-1k-journal": ("ext4", ("-b", "1024"), "data=journal"),
    "ext4-4k-journal": ("ext4", ("-b", "4096"), "data=journal"),
    "ext4-1k-writeback": ("ext4", ("-b", "1024"), "data=writeback"),
    "ext4-4k-writeback": ("ext4", ("-b", "4096"), "data=writeback"),
    "ext4-1k-nojournal": ("ext4", ("-b", "1024", "-O", "^has_journal"), "-"),
    "ext4-4k-nojournal": ("ext4", ("-b", "4096", "-O", "^has_journal"), "-"),
    "fat16": ("vfat", ("-F", "16"), "umask=000"),
    "fat32": ("vfat", ("-F", "32", "-s", "1"), "umask=000"),
}
CONSOLE_FAULT = re.compile(r"Oops|BUG:|WARNING:|Kernel panic|Unable to handle|hung task|This should not happen|"
                           r"data will be lost|EXT4-fs error")


def make(image, kind, tmp):
    fs, args, _ = KINDS[kind]
    vol = os.path.join(tmp, "vol.img")
    if fs == "ext4":
        ext4_image.mkfs(vol, PART[1], extra=args)
    else:
        with open(vol, "wb") as f:
            f.truncate(PART[1])
        subprocess.run(["mkfs.fat", *args, vol], check=True, capture_output=True)
    ext4_image.assemble(image, "W\n", vol, None, p2_part=PART, keep_made=False)


def judge_fat(part, lines):
    bad = fsck_fat(part)
    for l in lines:
        if l[0] == "F":
            data = read_fat(part, l[1].lstrip("/"))
            if data is None or len(data) != int(l[2]) or zlib.crc32(data) & 0xFFFFFFFF != int(l[3], 16):
                bad.append("%s reads back %s bytes, the model has %s" % (l[1], None if data is None else len(data),
                                                                         l[2]))
        elif l[0] == "D":
            r = subprocess.run(["mdir", "-b", "-i", part, "::" + l[1]], capture_output=True,
                               env=dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C"))
            if r.returncode:
                bad.append("folder %s is missing" % l[1])
    return bad


def boot(wiisim, bootpack, ramdisk, work, kind, seed, ops):
    name = "%s-s%d" % (kind, seed)
    image = os.path.join(work, name + ".img")
    fs, _, opts = KINDS[kind]
    with tempfile.TemporaryDirectory() as tmp:
        make(image, kind, tmp)
    cmd = [wiisim, "--cmdline", "norandmaps console=usbgeckocon1 -- /test/writers /dev/mmcblk0p2 %s %s %d %d" %
           (fs, opts, seed, ops), "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
           "--time-limit", "300s", "--timing-seed", str(seed), "--sd", image, bootpack]
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=900)
    out = p.stdout.replace("\r\n", "\n")
    with open(os.path.join(work, name + ".log"), "w") as f:
        f.write(out)
    bad = [] if p.returncode == 0 else ["the boot ended with status %d" % p.returncode]
    if "# writers: done, 0 writers failed" not in out:
        bad.append("the writers did not all finish well")
    bad += [l for l in out.splitlines() if re.match(r"# (ext4_write|writers|writer \d: .*[1-9]\d* (failures|differences))", l)
            and not re.match(r"# writers: (start|done, 0)", l) and not re.match(r"# writer \d: \d+ operations, 0 failures, 0 differences", l)]
    bad += ["console: " + l for l in out.splitlines() if CONSOLE_FAULT.search(l)]
    lines = [l[len("# model "):].split() for l in out.splitlines() if l.startswith("# model ")]
    if not lines:
        bad.append("no model was printed")
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, "p2.img")
        ext4_image.extract(image, PART, part)
        if fs == "ext4":
            bad += ext4_judge.problems(part, output=True)
            # judge_model takes "T vol path ..." lines, and prints.
            buf = io.StringIO()
            # (stdout is the process's: one judge at a time)
            with JUDGE_LOCK, redirect_stdout(buf):
                ok = ext4_image.judge_model(2, part, [[l[0], "2"] + l[1:] for l in lines], tmp)
            if not ok:
                bad += buf.getvalue().splitlines()
        else:
            bad += judge_fat(part, lines)
    if not bad:
        os.remove(image)
    return name, len(lines), bad


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    seed = int(argv[5])
    ops = int(argv[6]) if len(argv) > 6 else 300
    only = re.compile(argv[7]) if len(argv) > 7 else None
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    kinds = [k for k in KINDS if not only or only.search(k)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda k: boot(wiisim, bootpack, ramdisk, work, k, seed, ops), kinds))
    failures = 0
    for name, count, bad in results:
        print("%s: %d model lines, %s" % (name, count, "ok" if not bad else "BAD"))
        for b in bad[:25]:
            print("    " + b[:1500])
        failures += bool(bad)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
