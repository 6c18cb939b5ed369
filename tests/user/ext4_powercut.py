#!/usr/bin/env python3
"""Power cuts of an ext4 volume being written: /test/ext4_cut writes a
seeded stream of files on p2 of a card made by ext4_image.py make-write,
printing "# synced NAME SIZE CRC" after each fsync returned and
"# open-unlinked" while a deleted file is still open.  An uncut run gives
the instruction count of the whole run and a bisection the count at
"# cut: start"; runs stopped by --insn-limit at seeded counts in between
are judged twice: a copy replayed by the host's e2fsck -fy, and the image
itself after the next mount ("ext4_cut recover": the journal replays and
orphans go).  Both must pass e2fsck -fn, read the same, and hold every
synced file whole; a cut while a deleted file was open ends with
"1 orphan inode deleted" at that mount.

  ext4_powercut.py WIISIM BOOTPACK RAMDISK WORKDIR [RUNS [SEED [FEATURES]]]

RUNS is a number of cuts, or FIRST-LAST: the cuts of those numbers in the
seed's sequence of counts (so one sequence can be judged in parallel
slices; the counts do not depend on the slice).

With FEATURES (orphan_file, fast_commit, bigalloc, or journal_data: the
mounts default to data=journal; several joined by commas) p2 is made with
them; with
orphan_file every orphan block must also end in its magic after each
replay, with fast_commit the uncut run must have written fast commits (its
fsyncs after the first), which the cut runs' mounts then replay, and a
fixed case ("ext4_cut reuse": a removed file's inode number taken by a new
file before a fast commit, then the guest's own power cut) is judged too.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import ext4_image  # noqa: E402
import log_faults  # noqa: E402

CMDLINE = "norandmaps console=usbgeckocon1 -- /test/ext4_cut %s"


def boot(wiisim, bootpack, ramdisk, image, mode, limit=None):
    cmd = [wiisim, "--cmdline", CMDLINE % mode, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
           "--time-limit", "60s", "--sd", image]
    if limit:
        cmd += ["--insn-limit", str(limit)]
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=600)
    out = p.stdout.replace("\r\n", "\n")
    # Every boot's log is judged, the cut runs' up to the cut.
    FAULTS.extend("%s%s: %s" % (mode, " cut at %d" % limit if limit else "", line)
                  for _, line in log_faults.faults(re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", out)))
    return p.returncode, out, p.stderr


FAULTS = []


def contents(p2):
    """Name -> (size, crc) of the root's regular files, through debugfs."""
    listing = ext4_image.run("debugfs", "-R", "ls -p /", p2)
    names = sorted(f.split("/")[5] for f in listing.splitlines()
                   if f.startswith("/") and f.split("/")[2].startswith("10"))
    out = {}
    tmp = p2 + ".dump"
    for n in names:
        ext4_image.run("debugfs", "-R", "dump /%s %s" % (n, tmp), p2)
        try:
            with open(tmp, "rb") as f:
                data = f.read()
            out["/" + n] = (len(data), zlib.crc32(data) & 0xFFFFFFFF)
        except OSError:
            out["/" + n] = None
    if os.path.exists(tmp):
        os.unlink(tmp)
    return out


def judge(image, work, out, tag):
    """e2fsck -fn and the synced files of p2; the contents, or None."""
    p2 = os.path.join(work, "p2-%s.img" % tag)
    ext4_image.extract(image, ext4_image.P2, p2)
    if not ext4_image.fsck_clean(p2, 2):
        return None, ["e2fsck -fn is not clean (%s)" % tag]
    have = contents(p2)
    problems = []
    for name, size, crc in re.findall(r"# synced (\S+) (\d+) ([0-9a-f]{8})", out):
        if have.get(name) != (int(size), int(crc, 16)):
            problems.append("%s: synced %s (%s bytes) reads %s" % (tag, name, size, have.get(name)))
    return have, problems


def judge_replays(wiisim, bootpack, ramdisk, image, work, out, features, open_unlinked):
    """Problems of a cut image: a copy replayed by the host's e2fsck -fy and
    the image replayed by the next mount must both be clean, hold every
    synced file and read the same."""
    copy = os.path.join(work, "copy.img")
    shutil.copy(image, copy)
    p2copy = os.path.join(work, "p2-copy-fy.img")
    ext4_image.extract(copy, ext4_image.P2, p2copy)
    subprocess.run(["e2fsck", "-fy", p2copy], capture_output=True)
    with open(copy, "r+b") as c, open(p2copy, "rb") as p:
        c.seek(ext4_image.P2[0])
        shutil.copyfileobj(p, c)
    host, problems = judge(copy, work, out, "host-replay")
    rc2, out2, _ = boot(wiisim, bootpack, ramdisk, image, "recover")
    if "# cut: recovered" not in out2:
        problems.append("the next mount failed: %s" % out2[-2000:])
    if open_unlinked and "1 orphan inode deleted" not in out2:
        problems.append("the file deleted while open did not go at the next mount")
    mine, more = judge(image, work, out, "kernel-replay")
    problems += more
    if "orphan_file" in features:
        p2 = os.path.join(work, "p2-orphans.img")
        ext4_image.extract(image, ext4_image.P2, p2)
        if not ext4_image.orphan_file_empty(p2, work):
            problems.append("the orphan file is not empty and well-formed after the next mount")
    if host is not None and mine is not None and host != mine:
        problems.append("the two replays differ: %s / %s" % (sorted(set(host.items()) ^ set(mine.items())), ""))
    return problems


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    span = argv[5] if len(argv) > 5 else "12"
    first, last = (int(x) for x in span.split("-")) if "-" in span else (1, int(span))
    runs = last - first + 1
    seed = int(argv[6]) if len(argv) > 6 else 1
    features = tuple(argv[7].split(",")) if len(argv) > 7 else ()
    os.makedirs(work, exist_ok=True)
    base = os.path.join(work, "base.img")
    ext4_image.make_write(base, features)
    image = os.path.join(work, "cut.img")
    shutil.copy(base, image)
    rc, out, err = boot(wiisim, bootpack, ramdisk, image, "run")
    m = re.search(r"after (\d+) instructions", err)
    if rc != 0 or "# cut: end" not in out or not m:
        print("uncut run: status %d\n%s\n%s" % (rc, out[-4000:], err[-1000:]))
        return 1
    total = int(m.group(1))
    _, problems = judge(image, work, out, "uncut")
    fc = re.search(r"# fc: (\d+) commits", out)
    if "fast_commit" in features and not (fc and int(fc.group(1)) > 0):
        problems.append("no fast commit was written: %s" % (fc.group(0) if fc else "no fc_info"))
    if problems:
        print("uncut run: %s" % problems)
        return 1
    lo, hi = 0, total
    while hi - lo > total // 256:
        mid = (lo + hi) // 2
        shutil.copy(base, image)
        _, out, _ = boot(wiisim, bootpack, ramdisk, image, "run", mid)
        if "# cut: start" in out:
            hi = mid
        else:
            lo = mid
    start = hi
    rng = random.Random(seed)
    failures = 0
    orphan_cuts = 0
    for i in range(last):
        limit = rng.randrange(start, total)
        if i + 1 < first:
            continue
        shutil.copy(base, image)
        rc, out, _ = boot(wiisim, bootpack, ramdisk, image, "run", limit)
        open_unlinked = "# open-unlinked" in out and "# closed" not in out
        problems = judge_replays(wiisim, bootpack, ramdisk, image, work, out, features, open_unlinked)
        if rc != 3:
            problems.append("the run ended with status %d, not the cut's 3" % rc)
        orphan_cuts += open_unlinked
        print("cut %2d: --insn-limit %d: %d files synced%s, %s" %
              (i + 1, limit, len(re.findall(r"# synced", out)), ", a deleted file open" if open_unlinked else "",
               "ok" if not problems else "BAD"))
        for p in problems:
            print("    " + p)
        failures += bool(problems)
    if "fast_commit" in features:
        # The fixed case: an inode number freed and taken again before a
        # fast commit, then a cut of the guest's own.
        shutil.copy(base, image)
        _, out, _ = boot(wiisim, bootpack, ramdisk, image, "reuse")
        problems = judge_replays(wiisim, bootpack, ramdisk, image, work, out, features, False)
        if "# reuse: inode" not in out or "# synced /reuse-synced" not in out:
            problems.append("the reuse case did not run: %s" % out[-1000:])
        elif not re.search(r"# reuse: inode \d+ reused", out):
            problems.append("the new file did not take the freed inode number")
        print("reuse: %s" % ("ok" if not problems else "BAD"))
        for p in problems:
            print("    " + p)
        failures += bool(problems)
        runs += 1
    print("%d of %d cut images judged good (%d with a deleted file open)" % (runs - failures, runs, orphan_cuts))
    for line in FAULTS[:40]:
        print("fault in a boot's log: " + line)
    failures += bool(FAULTS)
    if not failures:
        # Half a gigabyte of images per run: kept only when they show a fault.
        for name in os.listdir(work):
            if name.endswith(".img") or name.endswith(".img.made"):
                os.remove(os.path.join(work, name))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
