#!/usr/bin/env python3
"""Write-back power cuts on the SD card, judged on the host.

  sd_wb_cut.py WIISIM BOOTPACK RAMDISK WORKDIR [CUTS [SEED]]

"/test/wb_idle sd" (userland/tests/wb_idle.cpp) makes files on the card's
FAT32 volume (p1) and journalled ext4 volume (p2), syncs, prints
"# wb: ready", then without sync renames a file, renames one over
another, unlinks one, truncates one, dirties the pages of one through a
shared mapping and writes a new one; 40 s later the power goes.

The whole run: the periodic write-back must have put every change on the
card: fsck.fat -n may only see the dirty bit (in the boot sector, not in
its backup), the ext4 volume (its journal
replayed by e2fsck -E journal_only on a copy) must pass e2fsck -fn, and
every file reads back as the changes left it (mtype, debugfs).

Cuts: boots stopped with --insn-limit at seeded counts between "# wb:
ready" and the power-off, side by side. The FAT volume may only show what
FAT cannot avoid without sync; the ext4 volume, after the replay, must be
clean, and every file must be in its old or its new state: the synced
file untouched, the renamed file under exactly one name, the truncated
file the prefix of its old contents, each sector of the mapped file old
or new, the new file a prefix of what was written.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ext4_judge  # noqa: E402
import log_faults  # noqa: E402
import usb_disk  # noqa: E402
from fat_power_cut import ALLOWED as FAT_CUT_ALLOWED, CHURN_ALLOWED, first_count_reaching  # noqa: E402
from wb_idle_cut import FAT_ALLOWED  # noqa: E402
from fat_judge import fsck_fat  # noqa: E402

SKIP = 77
WORKERS = 4
# A FAT32 volume mounted and not unmounted carries the dirty flag (offset
# 65) in its boot sector and not in the backup, which the mount leaves.
FAT32_DIRTY = [
    r"There are differences between boot sector and its backup\.",
    r"This is mostly harmless\. Differences: \(offset:original/backup\)",
    r"\s*65:01/00",
    r"\s*Not automatically fixing this\.",
]
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")
TABLE = "start=2048, size=73728, type=c;start=75776, type=83"
CMDLINE = "norandmaps single -- /test/wb_idle sd"


def pattern(seed, size):
    return bytes(((seed + i * 31 + (i >> 9)) & 0xFF) for i in range(size))


# What each file holds once the changes reached the card (None: absent).
FINAL = {
    "keep.bin": pattern(21, 8192),
    "old.bin": None,
    "new.bin": pattern(22, 6000),
    "gone.bin": None,
    "cut.bin": pattern(24, 20000)[:3000],
    "map.bin": pattern(25, 16384),
    "over.bin": pattern(27, 7000),
    "repl.bin": None,
    "fresh.bin": pattern(28, 12000),
}


def make_image(path):
    usb_disk.make([path, "64M", "--table", TABLE, "--fs", "1:vfat32", "--fs", "2:ext4"])


def boot(wiisim, bootpack, ramdisk, image, limit=None):
    args = [wiisim, "--cmdline", CMDLINE, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
            "--time-limit", "90s", "--sd", image]
    if limit:
        args += ["--insn-limit", str(limit)]
    p = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=900)
    out = log_faults.note(p.stdout.replace("\r\n", "\n"), f"the boot cut at {limit}" if limit else "the whole run")
    return out, p.stderr, p.returncode


def fat_files(part):
    out = {}
    for name in FINAL:
        r = subprocess.run(["mtype", "-i", part, "::" + name], capture_output=True, env=ENV)
        out[name] = r.stdout if r.returncode == 0 else None
    return out


def ext4_files(part, tmp):
    out = {}
    listing = subprocess.run(["debugfs", "-R", "ls -p /", part], capture_output=True, text=True).stdout
    present = {f.split("/")[5] for f in listing.splitlines() if f.startswith("/") and len(f.split("/")) > 5}
    dump = os.path.join(tmp, "dump")
    for name in FINAL:
        if name not in present:
            out[name] = None
            continue
        if os.path.exists(dump):
            os.unlink(dump)
        subprocess.run(["debugfs", "-R", f"dump /{name} {dump}", part], capture_output=True)
        out[name] = open(dump, "rb").read() if os.path.exists(dump) else b"<unreadable>"
    return out


def fat_faults(part, allowed):
    return fsck_fat(part, allowed, status_ok=(0, 1))


def ext4_faults(part):
    """The journal replayed on the copy, then e2fsck -fn."""
    r = subprocess.run(["e2fsck", "-y", "-E", "journal_only", part], capture_output=True, text=True)
    if r.returncode not in (0, 1):
        return [f"e2fsck -E journal_only: status {r.returncode}: {r.stdout[-400:]}"]
    return [f[:1200] for f in ext4_judge.problems(part, cut=True)]


def final_faults(vol, have):
    return [f"{vol} {name}: {describe(have[name])}, want {describe(want)}"
            for name, want in FINAL.items() if have[name] != want]


def describe(data):
    return "absent" if data is None else f"{len(data)} bytes (crc {zlib.crc32(data):08x})"


def sectors_old_or_new(data, old, new):
    if data is None or len(data) != len(new):
        return False
    return all(data[i:i + 512] in (old[i:i + 512], new[i:i + 512]) for i in range(0, len(new), 512))


def cut_faults(have):
    """Each ext4 file in its old or its new state."""
    bad = []
    if have["keep.bin"] != pattern(21, 8192):
        bad.append(f"keep.bin (synced, untouched): {describe(have['keep.bin'])}")
    names = [n for n in ("old.bin", "new.bin") if have[n] is not None]
    if len(names) != 1 or have[names[0]] != pattern(22, 6000):
        bad.append(f"the renamed file: under {names or 'no name'}")
    over = have["over.bin"]
    repl = have["repl.bin"]
    if over == pattern(26, 100):
        if repl != pattern(27, 7000):
            bad.append(f"over.bin is old but repl.bin is {describe(repl)}")
    elif over != pattern(27, 7000) or repl is not None:
        bad.append(f"the rename over over.bin: over.bin {describe(over)}, repl.bin {describe(repl)}")
    if have["gone.bin"] not in (None, pattern(23, 9000)):
        bad.append(f"gone.bin: {describe(have['gone.bin'])}")
    if have["cut.bin"] not in (pattern(24, 20000), pattern(24, 20000)[:3000]):
        bad.append(f"cut.bin: {describe(have['cut.bin'])}")
    if not sectors_old_or_new(have["map.bin"], bytes(16384), pattern(25, 16384)):
        bad.append(f"map.bin: {describe(have['map.bin'])}, not each sector old or new")
    fresh = have["fresh.bin"]
    if fresh is not None and fresh != pattern(28, 12000)[:len(fresh)]:
        bad.append(f"fresh.bin: {len(fresh)} bytes, not a prefix of what was written")
    return bad


def judge(image, whole):
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        p1, p2 = os.path.join(tmp, "p1.img"), os.path.join(tmp, "p2.img")
        usb_disk.copy_part(image, 1, p1)
        usb_disk.copy_part(image, 2, p2)
        if whole:
            bad += fat_faults(p1, FAT_ALLOWED + FAT32_DIRTY)
            bad += final_faults("fat", fat_files(p1))
        else:
            bad += fat_faults(p1, FAT_CUT_ALLOWED + CHURN_ALLOWED + FAT32_DIRTY)
            keep = fat_files(p1)["keep.bin"]
            if keep != pattern(21, 8192):
                bad.append(f"fat keep.bin (synced, untouched): {describe(keep)}")
        more = ext4_faults(p2)
        bad += more
        if not more:
            have = ext4_files(p2, tmp)
            bad += final_faults("ext4", have) if whole else [f"ext4 {b}" for b in cut_faults(have)]
    return bad


def main(argv):
    if len(argv) < 5:
        raise SystemExit(__doc__)
    wiisim, bootpack, ramdisk, work = argv[1:5]
    cuts = int(argv[5]) if len(argv) > 5 else 12
    seed = int(argv[6]) if len(argv) > 6 else 1
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "whole.img")
    make_image(image)
    out, err, _ = boot(wiisim, bootpack, ramdisk, image)
    with open(os.path.join(work, "whole-run.log"), "w") as f:
        f.write(out + err)
    m = re.search(r"after (\d+) instructions", out + err)
    if "# wb: power off" not in out or not m:
        print(out[-3000:] + err[-1000:])
        print("sd_wb_cut: the whole run did not reach its power-off")
        return 1
    total = int(m.group(1))
    failures = 0
    for b in judge(image, True):
        print(f"whole run: {b}")
        failures += 1
    # The count at "# wb: ready", by a search that tries WORKERS - 1 points at once.
    probes = [os.path.join(work, f"probe-{k}.img") for k in range(WORKERS - 1)]

    def ready(k, count):
        make_image(probes[k])
        return "# wb: ready" in boot(wiisim, bootpack, ramdisk, probes[k], count)[0]

    with ThreadPoolExecutor(WORKERS) as pool:
        hi = first_count_reaching(pool, total, WORKERS, ready)
    for p in probes:
        if os.path.exists(p):
            os.remove(p)
    rng = random.Random(seed)
    limits = [rng.randrange(hi, total) for _ in range(cuts)]
    images = [os.path.join(work, f"cut-{k}.img") for k in range(cuts)]

    def cut(k):
        make_image(images[k])
        out, _, rc = boot(wiisim, bootpack, ramdisk, images[k], limits[k])
        if "# wb: ready" not in out:
            return "before ready", []
        bad = judge(images[k], False)
        # A run that stopped before its cut (a crash, a hang ended by the
        # time limit) left an image it never finished.
        if rc != 3:
            bad = bad + [f"the run ended with status {rc}, not the cut's 3"]
        if not bad:
            os.remove(images[k])
        return ("after the changes" if "# wb: changed" in out else "during the changes"), bad

    with ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(cut, range(cuts)))
    for k, (when, bad) in enumerate(results):
        print(f"cut {k}: --insn-limit {limits[k]} ({when}): {len(bad)} faults")
        for b in bad[:10]:
            print(f"cut {k}: {b}")
        failures += bool(bad)
    print(f"sd_wb_cut: {failures} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("sd_wb_cut"))
