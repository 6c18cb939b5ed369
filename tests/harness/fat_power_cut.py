#!/usr/bin/env python3
"""Power cuts of a FAT volume: the cut stream (userland/tests/suites/
fatcut_stream.h) changes a FAT16 volume on /dev/sda1 (mounted with
dirsync, or in the default mode) and prints every file it fsync'ed; the
machine is stopped with --insn-limit at seeded instants.  After each cut fsck.fat -n may report only what FAT cannot
avoid (a set dirty bit, lost clusters, a free count or FAT copies not yet
brought up to date) and every file printed as fsync'ed reads back whole
(mtype).  The full run must leave a clean volume.

  fat_power_cut.py WIISIM BOOTPACK RAMDISK WORKDIR [CUTS SEED [MODE [WIISIM-OPTION...]]]

MODE is dirsync (the default) or default (no mount flag: directory changes
leave with the write-back, and nothing is synced before a cut but what the
stream fsyncs); the WIISIM-OPTIONs go to every boot (say, the USB disk's
volatile write cache, --usb-write-cache 256K).
"""
import os
import random
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import log_faults  # noqa: E402
import usb_disk  # noqa: E402
from fat_judge import fsck_messages  # noqa: E402

SKIP = 77
CMDLINES = {"dirsync": "norandmaps single -- /bin/sh /test/run-fatcut",
            "default": "norandmaps single -- /bin/sh /test/run-fatcut-default"}
CMDLINE = CMDLINES["dirsync"]
EXTRA = []
# Boots run side by side, each on an image of its own.
WORKERS = 4
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")
# What fsck.fat -n may say after a cut.
ALLOWED = [
    r"fsck\.fat \d.*",
    r"Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.",
    r" ?Automatically removing dirty bit\.",
    r"Reclaimed \d+ unused clusters? \(\d+ bytes\)\.",
    r"Free cluster summary wrong \(\d+ vs\. really \d+\)",
    r"\s*Auto-correcting\.",
    r"FATs differ but appear to be intact\.",
    r"\s*Using first FAT\.",
    r"Leaving filesystem unchanged\.",
    # A chain longer than its file's size (the size was written, the cut
    # came before the chain's end): the rest is lost clusters.
    r"/.*",
    r"\s*File size is \d+ bytes, cluster chain length is > \d+ bytes\.",
    r"\s*Truncating file to \d+ bytes\.",
    # A name whose long-name slots and short entry lie in two sectors: the
    # cut came between the two writes, the slots without their entry go.
    r"Orphaned long file name part \".*\"",
    r"\s*Auto-deleting\.",
    # The same cut seen from the other side: the sector with the slot that
    # starts the name was not written, the one with its other slots was.
    r"Long filename fragment \".*\" found outside a LFN sequence\.",
    r"\s*\(Maybe the start bit is missing on the last fragment\)",
    r"\s*Not auto-correcting this\.",
    r".*: \d+ files, \d+/\d+ clusters",
]
# In the default mode the entries and the allocation table of a file that
# was not synced leave in any order: below a name in /Churn, fsck.fat may
# also find an entry whose chain was not written yet (a free cluster, a
# chain shorter than the size) or a new directory whose first cluster was
# not.
CHURN_ALLOWED = [
    r"\s*Contains a free cluster \(\d+\)\. Assuming EOF\.",
    r"\s*File size is \d+ bytes, cluster chain length is \d+ bytes\.",
    r"\s*Expected a valid '\.\.?' entry in the (first|second) slot, found free entry\.",
    r"\s*Creating\.",
]
MODE = "dirsync"


def pattern(seed, size):
    return bytes(((seed + i * 31 + (i >> 9)) & 0xFF) for i in range(size))


def boot(wiisim, bootpack, ramdisk, image, limit=None):
    args = [wiisim, "--cmdline", CMDLINE, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
            "--time-limit", "60s", "--usb", image, *EXTRA]
    if limit:
        args += ["--insn-limit", str(limit)]
    proc = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=900)
    # The console alone: a line the cut broke off has no new line.
    out = log_faults.note(proc.stdout.replace("\r\n", "\n"), f"the boot cut at {limit}" if limit else "the whole run")
    return out, proc.stderr, proc.returncode


def make_image(path):
    usb_disk.make([path, "20M", "--table", "start=2048, type=6", "--fs", "1:vfat16"])


def judge(image, out, clean):
    """Faults of the image after a boot whose console said out."""
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, "p1.img")
        usb_disk.copy_part(image, 1, part)
        status, lines = fsck_messages(part)
        if status not in ((0,) if clean else (0, 1)):
            bad.append(f"fsck.fat -n: status {status}")
        name = ""
        for line in lines:
            if line.startswith("/"):
                name = line
            if not line.strip() or any(re.fullmatch(a, line) for a in ALLOWED):
                continue
            if MODE == "default" and name.startswith("/Churn/") and any(re.fullmatch(a, line) for a in CHURN_ALLOWED):
                continue
            bad.append(f"fsck.fat: {name}: {line}")
        for name, size, seed in re.findall(r"# fsynced ([^\t\n]+)\t(\d+)\t(\d+)\n", out):
            got = subprocess.run(["mtype", "-i", part, "::" + name], capture_output=True, env=ENV).stdout
            if got != pattern(int(seed), int(size)):
                bad.append(f"{name}: {len(got)} bytes, {size} of seed {seed} were fsync'ed")
    return bad


def first_count_reaching(pool, total, workers, reached):
    """The least instruction count, to within total / 256, at which a run
    cut there has reached its marker: reached(k, count) runs probe k cut at
    count. Each round tries workers - 1 points of the interval at once."""
    lo, hi = 0, total
    while hi - lo > total // 256:
        points = [lo + (hi - lo) * k // workers for k in range(1, workers)]
        flags = list(pool.map(lambda a: reached(*a), enumerate(points)))
        new_lo, new_hi = lo, hi
        for point, flag in zip(points, flags):
            if flag:
                new_hi = point
                break
            new_lo = point
        lo, hi = new_lo, new_hi
    return hi


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    global CMDLINE, EXTRA, MODE
    cuts = int(argv[5]) if len(argv) > 5 else 20
    seed = int(argv[6]) if len(argv) > 6 else 1
    mode = argv[7] if len(argv) > 7 else "dirsync"
    if mode not in CMDLINES:
        raise SystemExit(f"fat_power_cut: unknown mode {mode} (dirsync, default)")
    CMDLINE = CMDLINES[mode]
    MODE = mode
    EXTRA = argv[8:]
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "fatcut.img")
    make_image(image)
    out, err, _ = boot(wiisim, bootpack, ramdisk, image)
    out += err
    # The whole run is the log its test case is judged from.
    with open(os.path.join(work, "full-run.log"), "w") as f:
        f.write(re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", out))
    if "# fat cut stream: end" not in out:
        print(out[-3000:])
        print("fat_power_cut: the full stream did not finish")
        return 1
    failures = 0
    for b in judge(image, out, True):
        print(f"full run: {b}")
        failures += 1
    total = int(re.search(r"after (\d+) instructions", out).group(1))
    # The instruction count at the stream's start, by a search that tries
    # WORKERS - 1 points of the interval at once.
    probe = [os.path.join(work, f"probe-{k}.img") for k in range(WORKERS - 1)]

    def started(k, count):
        make_image(probe[k])
        return "# fat cut stream: start" in boot(wiisim, bootpack, ramdisk, probe[k], count)[0]

    with ThreadPoolExecutor(WORKERS) as pool:
        hi = first_count_reaching(pool, total, WORKERS, started)
    for p in probe:
        if os.path.exists(p):
            os.remove(p)
    rng = random.Random(seed)
    limits = [rng.randrange(hi, total) for _ in range(cuts)]
    images = [os.path.join(work, f"fatcut-{k}.img") for k in range(cuts)]

    def cut(k):
        make_image(images[k])
        out, _, rc = boot(wiisim, bootpack, ramdisk, images[k], limits[k])
        bad = judge(images[k], out, False)
        # A run that stopped before its cut is judged by an image it never
        # finished writing.
        if rc != 3:
            bad.append(f"the run ended with status {rc}, not the cut's 3")
        if not bad:
            os.remove(images[k])
        return len(re.findall(r"# fsynced ", out)), bad

    with ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(cut, range(cuts)))
    for k, (synced, bad) in enumerate(results):
        print(f"cut {k}: --insn-limit {limits[k]}: {synced} files fsync'ed, {len(bad)} faults")
        for b in bad[:10]:
            print(f"cut {k}: {b}")
        failures += bool(bad)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("fat_power_cut"))
