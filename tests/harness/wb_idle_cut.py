#!/usr/bin/env python3
"""Write-back without sync, judged on the host.

  wb_idle_cut.py idle WIISIM BOOTPACK RAMDISK WORKDIR [WIISIM-OPTION]...
      /test/wb_idle writes files on a FAT16 volume (sda1) and an ext4
      volume without a journal (sda2) of the USB disk, never syncs, and
      powers off 40 s later: the periodic write-back (30 s expiry, 5 s
      period) must have put every file, its directory entries and the
      file-system metadata on the disk.  fsck.fat -n and e2fsck -fn judge
      the volumes (fsck.fat may only see the dirty bit of a volume not
      unmounted); mtype and debugfs read every file back.
  wb_idle_cut.py storm WIISIM BOOTPACK RAMDISK WORKDIR COUNT [journal] [WIISIM-OPTION]...
      COUNT directories made on sda2 (ext4 without a journal, or with one)
      without sync: the most Dirty memory seen stays within the dirty
      limit, no task is killed for memory, and the volume is clean after.

Extra WIISIM-OPTIONs go to the model (say, a volatile write cache).
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ext4_judge  # noqa: E402
import log_faults  # noqa: E402
import usb_disk  # noqa: E402
from fat_judge import fsck_fat  # noqa: E402

SKIP = 77
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")
TABLE = "start=2048, size=65536, type=6;start=67584, type=83"
# All fsck.fat -n may say of a volume that was written back but not
# unmounted.
FAT_ALLOWED = [
    r"fsck\.fat \d.*",
    r"Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.",
    r" ?Automatically removing dirty bit\.",
    r"Leaving filesystem unchanged\.",
    r".*: \d+ files, \d+/\d+ clusters",
]


def pattern(seed, size):
    return bytes(((seed + i * 31 + (i >> 9)) & 0xFF) for i in range(size))


def boot(wiisim, bootpack, ramdisk, image, args, extra, limit="150s"):
    cmd = [wiisim, "--cmdline", "norandmaps single -- /test/wb_idle " + args, "--initrd", ramdisk,
           "--gecko", "stdio", "--escape", "none", "--time-limit", limit, "--usb", image, *extra, bootpack]
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=1500)
    return log_faults.note(p.stdout.replace("\r\n", "\n"), "/test/wb_idle " + args) + p.stderr


def fat_faults(part, files):
    # The dirty bit alone makes the status 1.
    bad = fsck_fat(part, FAT_ALLOWED, status_ok=(0, 1))
    for name, size, seed in files:
        got = subprocess.run(["mtype", "-i", part, "::" + name], capture_output=True, env=ENV).stdout
        if got != pattern(seed, size):
            bad.append(f"fat {name}: {len(got)} bytes on the disk, {size} of seed {seed} were written")
    return bad


def ext4_faults(part, files, work):
    bad = []
    bad += [f[:1200] for f in ext4_judge.problems(part, cut=True)]
    dump = os.path.join(work, "ext4.dump")
    for name, size, seed in files:
        if os.path.exists(dump):
            os.unlink(dump)
        subprocess.run(["debugfs", "-R", f'dump "{name}" {dump}', part], capture_output=True)
        got = open(dump, "rb").read() if os.path.exists(dump) else b""
        if got != pattern(seed, size):
            bad.append(f"ext4 {name}: {len(got)} bytes on the disk, {size} of seed {seed} were written")
    return bad


def idle(wiisim, bootpack, ramdisk, work, extra):
    image = os.path.join(work, "wb-idle.img")
    usb_disk.make([image, "64M", "--table", TABLE, "--fs", "1:vfat16", "--fs", "2:ext4-nojournal"])
    out = boot(wiisim, bootpack, ramdisk, image, "idle", extra)
    with open(os.path.join(work, "idle.log"), "w") as f:
        f.write(out)
    w = re.search(r"# wb: written at (\d+) ms", out)
    off = re.search(r"# wb: power off at (\d+) ms", out)
    if not w or not off:
        print(out[-3000:])
        print("wb_idle_cut: the workload did not reach its power-off")
        return 1
    print(f"power off {int(off.group(1)) - int(w.group(1))} ms after the last write")
    files = {"fat": [], "ext4": []}
    for vol, name, size, seed in re.findall(r"# wb: file (\w+) ([^\t\n]+)\t(\d+)\t(\d+)\n", out):
        files[vol].append((name, int(size), int(seed)))
    bad = []
    if len(files["fat"]) != 5 or len(files["ext4"]) != 5:
        bad.append(f"the workload printed {len(files['fat'])} FAT and {len(files['ext4'])} ext4 files, not 5 each")
    with tempfile.TemporaryDirectory() as tmp:
        p1, p2 = os.path.join(tmp, "p1.img"), os.path.join(tmp, "p2.img")
        usb_disk.copy_part(image, 1, p1)
        usb_disk.copy_part(image, 2, p2)
        bad += fat_faults(p1, files["fat"])
        bad += ext4_faults(p2, files["ext4"], tmp)
    for b in bad:
        print(b)
    print(f"wb_idle_cut idle: {len(bad)} faults")
    return 1 if bad else 0


def storm(wiisim, bootpack, ramdisk, work, count, journal, extra):
    image = os.path.join(work, "wb-storm.img")
    # 192 MiB: an inode for each of 48 000 directories and a block for each.
    usb_disk.make([image, "224M", "--table", TABLE, "--fs", "1:vfat16",
                   "--fs", "2:ext4" if journal else "2:ext4-nojournal"])
    out = boot(wiisim, bootpack, ramdisk, image, f"storm {count}", extra, "600s")
    with open(os.path.join(work, "storm.log"), "w") as f:
        f.write(out)
    m = re.search(r"# storm: (\d+) directories, most Dirty (\d+) kB, dirty limit (\d+) kB", out)
    if not m or "# storm: end" not in out:
        print(out[-3000:])
        print("wb_idle_cut: the storm did not finish")
        return 1
    print(m.group(0))
    bad = []
    dirty, limit = int(m.group(2)), int(m.group(3))
    if not 0 < limit or dirty > limit:
        bad.append(f"Dirty reached {dirty} kB, over the dirty limit of {limit} kB")
    for pat in (r"Out of memory", r"Kernel panic", r"invoked oom-killer"):
        if re.search(pat, out):
            bad.append(f"the console says {pat!r}")
    with tempfile.TemporaryDirectory() as tmp:
        p2 = os.path.join(tmp, "p2.img")
        usb_disk.copy_part(image, 2, p2)
        bad += [f[-800:] for f in ext4_judge.problems(p2)]
        r = subprocess.run(["debugfs", "-R", "ls -l /storm", p2], capture_output=True, text=True)
        n = len(re.findall(r" d\d+\s*$", r.stdout, re.M))
        if n != count:
            bad.append(f"/storm holds {n} directories, not {count}")
    for b in bad:
        print(b)
    print(f"wb_idle_cut storm: {len(bad)} faults")
    return 1 if bad else 0


def main(argv):
    if len(argv) < 6:
        raise SystemExit(__doc__)
    mode, wiisim, bootpack, ramdisk, work = argv[1:6]
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    if mode == "idle":
        return idle(wiisim, bootpack, ramdisk, work, argv[6:])
    if mode == "storm":
        journal = len(argv) > 7 and argv[7] == "journal"
        return storm(wiisim, bootpack, ramdisk, work, int(argv[6]), journal, argv[8 if journal else 7:])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("wb_idle_cut"))
