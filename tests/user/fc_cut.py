#!/usr/bin/env python3
"""The fast-commit cut table: small changes promised by fsyncs of the file
and its folders on an ext4 volume with fast commits (p2 1 KiB blocks, p3
4 KiB blocks), the card with and without its volatile write cache, and the
machine stopped right after (--time-limit, before any periodic commit).
Each boot runs /test/fc_cut (userland/tests/fc_cut.cpp): files committed
by sync(), then the row's changes, so that only fast commits hold them.

Each cut image is replayed twice: a copy by the host's e2fsck (the journal
alone, -E journal_only), the image itself by our next mount ("fc_cut DEV
recover").  After either replay e2fsck -fn must be clean and every state
the workload printed must read back (debugfs): "# file NAME SIZE CRC
LINKS" with its bytes and link count, "# gone NAME" absent.  The host's
e2fsprogs is the judge of the fast-commit area's format (tags, lengths,
checksums, tail).

Rows: each fixed case alone and all in turn, a folder grown by blocks,
seeded streams of such changes (with preallocation, punched and zeroed
ranges and attributes in the wide ones), four writers at once each in a
folder of its own, and a writer's steps at twelve seeds (STEP_CASES); the
writers, two wide streams and the steps are also cut at CUTS seeded times
between their start and end, and at the kept times of KEPT.  Each writer announces the names an operation may change before it
("# begin W NAMES") and their states after its fsyncs ("# end W"): the
names of an operation the stop caught are not judged.

The mends this table guards, taken out, fail these rows (checked): a
folder change of the committed transaction, noted while its full commit
ran, logged again in the next fast commit (the host's replay fails on the
unlink of a name already gone, or ours doubles a name): the kept cuts of
p2-cache-writers-1 and -2; a last unlink in a fast commit (the host's
replay leaves the inode "Unattached"): the kept cuts of p2-cache-writers-1
and p3-cache-writers-2; a file without names written and fsynced while
open (its record without links: ours loses another file's fsynced append,
the host's leaves "Deleted inode has zero dtime"): the openunlink rows; a
new folder in a fast commit (the host's replay: its inode in the "unused
inodes area"; ours: the folder's and its parent's link counts and the
group's folder count wrong): the fcdir rows; a fast commit written over a
full commit still in the log that rewrote the inode-table block of the
journal's inode (the host's replay writes the fast commit's inodes into
its copy of that block from before the log's replay: the file comes back
old): the p3 settle rows; an inode with an attribute block in a fast
commit (both replays count its blocks without that block): the steps
rows.

  fc_cut.py WIISIM BOOTPACK RAMDISK WORKDIR [ROW-PATTERN]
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
import ext4_image  # noqa: E402
import ext4_judge  # noqa: E402  (tests/harness, put on the path by ext4_image)


MIB = 1 << 20
PARTS = {2: ((8 * MIB, 32 * MIB), "1024"), 3: ((40 * MIB, 32 * MIB), "4096")}
CASES = ("write", "append", "truncate", "grow", "unlink", "link", "newdir", "fcdir", "openunlink", "rename", "bigdir", "settle",
         "write,append,truncate,grow,unlink,link,newdir,rename", "stream:1:40", "stream:2:40", "stream:3:40",
         "writers:1:30", "writers:2:30", "writers:3:30", "wide:1:60", "wide:2:60", "wide:3:60", "wide:4:60")
# A writer's shape at seeds of its own (also the model's timing seed):
# renames and links of fsynced files, appends, truncates and attribute
# steps that force full commits, in the volume's root.
# FC_STEP_SEEDS=FIRST-LAST runs other seeds by hand.
_FIRST, _LAST = (int(x) for x in os.environ.get("FC_STEP_SEEDS", "1-12").split("-"))
STEP_CASES = tuple("steps:%d:80" % seed for seed in range(_FIRST, _LAST + 1))
# Rows also cut at CUTS seeded times while their writers run.
CUT_CASES = ("writers:1:30", "writers:2:30", "writers:3:30", "wide:1:60", "wide:2:60") + STEP_CASES
CUTS = int(os.environ.get("FC_CUTS", "3"))
# The model's time when the kernel's clock starts (the firmware and the
# loader run first).
BOOT_US = 200000
# The workload is done by about 1 s; the stop comes before the journal's
# periodic commit (5 s) could write what the fast commits hold.
STOP = "2500ms"
OOPS = re.compile(r"Oops|BUG:|WARNING:|Kernel panic|Unable to handle|EXT4-fs error|This should not happen|"
                  r"data will be lost")


def make(image):
    with tempfile.TemporaryDirectory() as tmp:
        vols = {}
        for n, ((_, size), block) in PARTS.items():
            vols[n] = os.path.join(tmp, "p%d.img" % n)
            ext4_image.mkfs(vols[n], size, extra=("-b", block, "-O", "fast_commit"))
        ext4_image.assemble(image, "W\n", vols[2], vols[3], PARTS[3][0], p2_part=PARTS[2][0], keep_made=False)


def boot(wiisim, bootpack, ramdisk, image, args, cache, stop=None, timing=0):
    cmd = [wiisim, "--cmdline", "norandmaps console=usbgeckocon1 -- /test/fc_cut " + " ".join(args), "--initrd",
           ramdisk, "--gecko", "stdio", "--escape", "none", "--time-limit", stop or "60s", "--sd", image, "--sd-ext",
           "--timing-seed", str(timing)]
    if cache:
        cmd += ["--sd-write-cache", "4M"]
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=600)
    return p.returncode, p.stdout.replace("\r\n", "\n")


# What e2fsck -fn may say of a volume cut while mounted, once its journal
# is replayed: the super block's free totals, kept up to date only at
# unmount (each group's own counts must be right).
CUT_TOTALS = re.compile(r"^(Free (blocks|inodes) count wrong \(\d+, counted=\d+\)\.|Fix\? no)$")


def host_check(part):
    r = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
    noise = [l for l in ext4_judge.fsck_noise(r.stdout) if not CUT_TOTALS.match(l)]
    found = ["e2fsck -fn: status %d: %s" % (r.returncode, "\n".join(noise))] if r.returncode or noise else []
    return found + ext4_judge.state_problems(part, cut=True)


def promised(out):
    """Name -> (size, crc, links) or None (gone) of every promise the output
    shows: the states printed after each operation's fsyncs ("# file-now
    W NAME SIZE CRC LINKS", "# file-gone W NAME") and at the end ("# file",
    "# gone"); the names of an operation begun ("# begin W NAMES") but not
    ended ("# end W") when the machine stopped are left out."""
    state, pending = {}, {}
    # A line cut short by the stop is dropped: each line is out before the
    # operation it announces begins.
    for line in out.split("\n")[:-1]:
        f = line.split()
        if line.startswith("# begin ") and len(f) > 2:
            pending[f[2]] = f[3:]
        elif line.startswith("# end ") and len(f) == 3:
            pending.pop(f[2], None)
        elif line.startswith("# file-now ") and len(f) == 7:
            state[f[3]] = (int(f[4]), int(f[5], 16), f[6])
        elif line.startswith("# file-gone ") and len(f) == 4:
            state[f[3]] = None
        elif line.startswith("# file ") and len(f) == 6:
            state[f[2]] = (int(f[3]), int(f[4], 16), f[5])
        elif line.startswith("# gone ") and len(f) == 3:
            state[f[2]] = None
    for names in pending.values():
        for n in names:
            state.pop(n, None)
    return state


def read_back(part, out, tag):
    """The faults of a replayed volume: every promised state (debugfs)."""
    bad = []
    for name, want in sorted(promised(out).items()):
        if want is None:
            r = subprocess.run(["debugfs", "-R", "stat \"%s\"" % name, part], capture_output=True, text=True)
            if "Inode:" in r.stdout:
                bad.append("%s: %s is there, though its removal was promised" % (tag, name))
            continue
        size, crc, links = want
        with tempfile.TemporaryDirectory() as tmp:
            dump = os.path.join(tmp, "f")
            subprocess.run(["debugfs", "-R", "dump \"%s\" %s" % (name, dump), part], capture_output=True)
            data = open(dump, "rb").read() if os.path.exists(dump) else None
        if data is None:
            bad.append("%s: %s is absent" % (tag, name))
            continue
        if len(data) != size or zlib.crc32(data) & 0xFFFFFFFF != crc:
            bad.append("%s: %s reads %d bytes (crc %08x), not the %d promised" %
                       (tag, name, len(data), zlib.crc32(data) & 0xFFFFFFFF, size))
            continue
        stat = ext4_image.run("debugfs", "-R", "stat \"%s\"" % name, part)
        m = re.search(r"Links: (\d+)", stat)
        if not m or m.group(1) != links:
            bad.append("%s: %s has %s links, not %s" % (tag, name, m.group(1) if m else "no", links))
    return bad


def row_name(vol, cache, case, cut=None):
    return "p%d-%s-%s%s" % (vol, "cache" if cache else "none", "all" if "," in case else case.replace(":", "-"),
                            "-cut%dus" % cut if cut else "")


# Rows cut while the committed state lists orphan inodes: the host's
# e2fsck (1.47.0) replays their fast commits into a super block that fails
# its checksum ("Superblock checksum does not match" on reopening it), the
# same with the log's tags alone; its findings are shown, ours judged.
HOST_ORPHANS_NOTED = ("openunlink",)

# Cuts that once found a fault, kept: microseconds after the workload's
# start (and BOOT_US), by row.
KEPT = {
    # A rename of a committed transaction logged again; a last unlink
    # logged (the host's replay: "end of extent exceeds allowed value").
    "p2-cache-writers-1-30": [222453, 352011],
    # A folder change of the committed transaction logged again; the first
    # fast commit after the sync cut short (our mount failed, "journal
    # recovery failed").
    "p2-cache-writers-2-30": [9960, 392169],
    # A last unlink logged: the host's replay leaves an unattached inode.
    "p3-cache-writers-2-30": [197387],
    "p3-cache-writers-3-30": [254603],
}


def row(wiisim, bootpack, ramdisk, work, made, vol, cache, case, cut=None):
    """One row: the uncut run stopped at STOP, or with cut (microseconds)
    the run stopped then, wherever the writers are."""
    name = row_name(vol, cache, case, cut)
    image = os.path.join(work, name + ".img")
    shutil.copy(made, image)
    dev = "/dev/mmcblk0p%d" % vol
    timing = int(case.split(":")[1]) if case.startswith("steps:") else 0
    rc, out = boot(wiisim, bootpack, ramdisk, image, [dev, case], cache, "%dus" % cut if cut else STOP, timing)
    with open(os.path.join(work, name + ".log"), "w") as f:
        f.write(out)
    bad = [] if rc == 3 else ["the run ended with status %d, not the stop's 3" % rc]
    if cut is None and not re.search(r"# fc: done at \d+ us, 0 failures", out):
        bad.append("the workload did not finish: %s" % "; ".join(re.findall(r"# fc: .*", out)))
    m = re.search(r"# fc: (\d+) commits", out)
    if cut is None and (not m or int(m.group(1)) == 0):
        bad.append("no fast commit was written")
    bad += ["console: " + l for l in out.splitlines() if OOPS.search(l)]
    part = PARTS[vol][0]
    with tempfile.TemporaryDirectory() as tmp:
        host = os.path.join(tmp, "host.img")
        ext4_image.extract(image, part, host)
        r = subprocess.run(["e2fsck", "-y", "-E", "journal_only", host], capture_output=True, text=True)
        found = []
        if r.returncode not in (0, 1):
            found.append("host replay: e2fsck -E journal_only: status %d %s" % (r.returncode, r.stdout[-500:]))
        found += ["host replay: " + f[:1500] for f in host_check(host)]
        found += read_back(host, out, "host replay")
        if case in HOST_ORPHANS_NOTED:
            if found:
                print("%s: noted (the host's replay over listed orphans): %s" % (name, found[0][:300]))
        else:
            bad += found
        rc2, out2 = boot(wiisim, bootpack, ramdisk, image, [dev, "recover"], cache)
        if "# fc: recovered" not in out2:
            bad.append("our replay: the mount failed: %s" % out2[-1500:])
        bad += ["our replay console: " + l for l in out2.splitlines() if OOPS.search(l)]
        mine = os.path.join(tmp, "mine.img")
        ext4_image.extract(image, part, mine)
        bad += ["our replay: " + f[:1500] for f in ext4_judge.problems(mine, output=True)]
        bad += read_back(mine, out, "our replay")
    if not bad:
        os.remove(image)
    return name, bad, out


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    only = re.compile(argv[5]) if len(argv) > 5 else None
    os.makedirs(work, exist_ok=True)
    made = os.path.join(work, "made.img")
    make(made)
    rows = [(vol, cache, case) for vol in PARTS for cache in (False, True) for case in CASES + STEP_CASES]
    if only:
        rows = [r for r in rows if only.search(row_name(*r))]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda r: row(wiisim, bootpack, ramdisk, work, made, *r), rows))
        # The cut rows: the uncut run's span from "# fc: start" to its end,
        # cut at times seeded by the row's name (the same at every run,
        # whichever rows run).
        cuts = []
        for (vol, cache, case), (name, _, out) in zip(rows, results):
            span = re.search(r"# fc: start at (\d+) us", out), re.search(r"# fc: done at (\d+) us", out)
            if case in CUT_CASES and all(span):
                rng = random.Random(name)
                lo, hi = (int(m.group(1)) + BOOT_US for m in span)
                # (each cut once: rows of one name share their image)
                at = sorted(set([rng.randrange(0, hi - lo) for _ in range(CUTS)] + KEPT.get(name, [])))
                cuts += [(vol, cache, case, lo + a) for a in at]
        results += list(pool.map(lambda r: row(wiisim, bootpack, ramdisk, work, made, *r), cuts))
    failures = 0
    for name, bad, _ in results:
        print("%s: %s" % (name, "ok" if not bad else "BAD"))
        for b in bad[:20]:
            print("    " + b)
        failures += bool(bad)
    print("%d of %d cut images judged good after both replays" % (len(results) - failures, len(results)))
    if not failures:
        os.remove(made)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
