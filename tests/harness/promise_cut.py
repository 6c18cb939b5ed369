#!/usr/bin/env python3
"""What a sync promises, judged after the machine stops or the medium goes.

  promise_cut.py WIISIM BOOTPACK RAMDISK WORKDIR MEDIUM CACHE [SEED [ROWS]]

MEDIUM is sd (the slot's card, with --sd-ext), emmc or usb (the stick);
CACHE is cache (a volatile write cache the kernel turns on: 4M on the card,
--usb-write-cache on the stick) or none.  The card holds FAT12, FAT16,
FAT32 (512-byte clusters), ext4 and ext4 without a journal; the stick FAT32
and ext4.  Each boot runs /test/promise (userland/tests/promise.cpp):

  each      every volume: fsync, fdatasync, O_SYNC and O_DSYNC writes, the
            safe replacement (write, fsync, rename over an old file, fsync
            of the folder), a renamed folder, files made in a folder made
            during the mount and promised by that folder's fsync alone (one
            renamed in it), files grown by ftruncate and by fallocate with
            and without keep-size then fsynced, msync(MS_SYNC)
  each-journal, each-writeback
            the same on the ext4 volume mounted data=journal and
            data=writeback
  whole-R   (R = 0, 1, 2) each volume promised whole by syncfs, umount or
            a sync mount, rotated so that every volume gets each; the
            volumes that flush anyway (sync mounts, ext4) go first
  sync      files on every volume, then one sync(); with a cache a boot
            for each volume (sync-pN), since one flush serves the device
  node      the device node of a partition without a file system: 64 KiB
            promised by fsync, 64 KiB more by BLKFLSBUF (and, without a
            cache, 64 KiB more by sync()); with a cache node-fsync,
            node-sync, node-closed-sync and node-emergency promise 64 KiB
            by fsync alone, by sync() alone (the node open, then closed
            after its last close wrote the pages) and by SysRq's
            emergency sync alone
  pull      (every medium with a cache; on the card at eight more timing
            seeds as pull-sN, on the eMMC at one more) four writers fsyncing on FAT32 (sd, emmc)
            or ext4 (usb) when the medium goes: no oops, each ends with an
            error within a second, and the gone cache is not flushed
            ("error -123 writing Cache Flush bit", "cache flush error -123")
            nor its failed flush reported as an I/O error

  shape-a, shape-b, shape-a-stale
            (the card) a new file fsynced alone whose name depends on
            another block of its folder than its short entry's: a name
            after another new name that filled the folder's cluster (a),
            a name whose long-name slots end one block and whose short
            entry starts the next (b); FAT12, FAT16, FAT32 and the ext4
            controls.  The model stops right after; the card is judged,
            then booted again ("after"), which makes and fsyncs two files
            in each cut folder, and judged again with both boots'
            promises.  shape-a-stale first clears on the host the entries
            of the name that filled the cluster, as a cut in the write-back
            leaves them: the file after them is unreachable, the folder's
            next names go in its place
  shape-c   (the card, every free cluster first filled on the host with
            entries a folder could hold) a folder that fills its cluster
            gets one more name, which takes a new cluster, and a file in
            the root is fsynced: the FAT that reaches the card links the
            cluster, whose old bytes must not read as entries

Once the workload prints "# promise: done" it idles; the model stops at a
set time (--time-limit) or, in the each and pull boots, the medium is taken
away first (--sd-fault remove@TIME, --usb-detach 2@TIME).  Then on the
host: every file printed as promised reads back with its exact name and
bytes (mdir and mtype, debugfs), and fsck.fat -n and e2fsck -fn (after the
journal's replay on a copy) report only what a cut of a mounted volume
leaves: FAT's dirty flag (and its FAT32 boot-sector backup differing in
it), a stale free-cluster count, an ext4 volume "not clean".  An unmounted
volume must be wholly clean.

Each mend this suite guards, taken out, fails these boots (checked):
the fill of a renamed FAT entry: "each" of every case, on every FAT volume
(the replaced file and the renamed folder's file absent, fsck.fat
"Start does point to root directory. Deleting dir."); the device flushes
of a volume's sync and of sync() (the unmount's kept): "whole-1" and
"sync-p1".."sync-p3" of sd_cache and emmc_cache, "whole-0" and "sync-p1"
of usb_cache; the flush after the unmount's last writes alone: "whole-0"
and "whole-2" of sd_cache and emmc_cache, "whole-1" of usb_cache (the
volume unmounted is left empty or with its dirty flag);
the flush at BLKFLSBUF: "node" of the three cache cases; the flush at a
device node's fsync: "node-fsync" of the three; the flush of the devices
whose pages sync() wrote: "node-sync" of the three, and of a closed
node whose last close wrote them: "node-closed-sync" of the three, and
of the emergency sync: "node-emergency" of the three; the quiet flush of a
gone card (no flush command): "pull" of sd_cache; its failed flush not an
I/O error line: "pull-s7", "pull-s12" and "pull-s26" of sd_cache; a new
folder's blocks written by its own fsync: "each" of every case, on every
FAT volume ("Made now/Renamed in it.bin" absent); the eMMC's flush that
meets the device gone ending quietly: "pull-s51" of emmc_cache ("mmc0:
cache flush error -123").
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ext4_judge  # noqa: E402
import log_faults  # noqa: E402
import usb_disk  # noqa: E402
from fat_judge import fsck_fat  # noqa: E402
from fat_power_cut import ALLOWED as FAT_CUT_ALLOWED  # noqa: E402

SKIP = 77
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")
# The last partition has no file system: the node boot writes it through
# its device node.
CARD_TABLE = ("start=2048, size=8192, type=1;start=10240, size=32768, type=6;start=43008, size=73728, type=c;"
              "start=116736, size=57344, type=5;start=118784, size=24576, type=83;start=145408, size=20480, type=83;"
              "start=167936, size=4096, type=83")
CARD_FS = {1: "vfat12", 2: "vfat16", 3: "vfat32-s1", 5: "ext4", 6: "ext4-nojournal"}
USB_TABLE = "start=2048, size=73728, type=c;start=75776, size=32768, type=83;start=108544, size=4096, type=83"
USB_FS = {1: "vfat32-s1", 2: "ext4"}
# What fsck.fat -n may say of a volume cut off while mounted, every file of
# it promised: the dirty flag (FAT32 keeps it in the boot sector only, so
# the backup differs), a free count not brought up to date, FAT copies
# written one after the other.
CUT_ALLOWED = [
    r"Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.",
    r" ?Automatically removing dirty bit\.",
    r"There are differences between boot sector and its backup\.",
    r"This is mostly harmless\. Differences: \(offset:original/backup\)",
    r"\s*65:01/00",
    r"\s*Not automatically fixing this\.",
    r"Free cluster summary wrong \(\d+ vs\. really \d+\)",
    r"\s*Auto-correcting\.",
    r"FATs differ but appear to be intact\.",
    r"\s*Using first FAT\.",
]
# Timing seeds of the card's pull boots beside the suite's own.
PULL_SEEDS = (7, 12, 26, 33, 45, 58, 71, 89)
# The eMMC's: one at which a flush meets the device as it goes.
EMMC_PULL_SEEDS = (51,)
OOPS = re.compile(r"Oops|BUG:|WARNING:|Kernel panic|Unable to handle|hung task")


def pattern(seed, size):
    return bytes(((seed + i * 31 + (i >> 9)) & 0xFF) for i in range(size))


class Medium:
    def __init__(self, kind, cache):
        self.kind, self.cache = kind, cache
        card = kind in ("sd", "emmc")
        self.table, self.fs = (CARD_TABLE, CARD_FS) if card else (USB_TABLE, USB_FS)
        self.raw = 7 if card else 3
        self.dev = "/dev/mmcblk0p" if card else "/dev/sda"
        # The eMMC's last 512 KiB are its boot and RPMB areas.
        self.size = "86M" if card else "56M"

    def volumes(self, parts=None, kinds=None):
        return ",".join(f"{self.dev}{n}:{'vfat' if self.fs[n].startswith('vfat') else 'ext4'}" +
                        (f":{kinds[n]}" if kinds else "") for n in (parts or self.fs))

    def whole_order(self, kinds):
        """The volumes of a whole boot: those that flush as they go (a sync
        mount) first, then ext4 (whose sync flushes the device), FAT last,
        so that no later flush of the same device hides a missing one."""
        return sorted(self.fs, key=lambda n: (kinds[n] != "sync", self.fs[n].startswith("vfat"),
                                              self.fs[n] == "ext4-nojournal", n))

    def options(self, image):
        if self.kind == "sd":
            opts = ["--sd", image, "--sd-ext"]
            return opts + (["--sd-write-cache", "4M"] if self.cache else [])
        if self.kind == "emmc":
            return ["--emmc", image] + (["--sd-write-cache", "4M"] if self.cache else [])
        return ["--usb", image] + (["--usb-write-cache", "4M"] if self.cache else [])

    def pull_option(self, when):
        return [f"--sd-fault", f"remove@{when}"] if self.kind != "usb" else ["--usb-detach", f"2@{when}"]


def boot(wiisim, bootpack, ramdisk, medium, image, args, stop, pull_at=None, seed=0, fresh=True):
    if fresh:
        usb_disk.make([image, medium.size, "--table", medium.table] +
                      [a for n, fs in medium.fs.items() for a in ("--fs", f"{n}:{fs}")])
    cmd = [wiisim, "--cmdline", "norandmaps single -- /test/promise " + " ".join(args), "--initrd", ramdisk,
           "--gecko", "stdio", "--escape", "none", "--time-limit", stop, "--timing-seed", str(seed),
           *medium.options(image)]
    if pull_at:
        cmd += medium.pull_option(pull_at)
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=600)
    out = p.stdout.replace("\r\n", "\n")
    # A pulled medium fails its writes on purpose: such a boot keeps the
    # console check of its judge alone.
    if pull_at is None:
        log_faults.note(out, f"/test/promise {' '.join(args)} stopped at {stop}")
    return out, p.returncode


# A file preallocated with keep-size keeps the clusters past its size until
# its inode goes: cut before that, fsck.fat -n notes the longer chain.
PREALLOC_NOTE = ("fsck.fat -n: /Preallocated, size kept.bin",
                 r"fsck.fat -n:   File size is \d+ bytes, cluster chain length is > \d+ bytes\.",
                 r"fsck.fat -n:   Truncating file to \d+ bytes\.")


def without_prealloc_note(found):
    """fsck.fat's findings less its note of the preallocated file (the
    three lines in turn, and a status 1 that came of them alone)."""
    out, k = [], 0
    while k < len(found):
        if found[k] == PREALLOC_NOTE[0] and all(k + j < len(found) and re.fullmatch(PREALLOC_NOTE[j], found[k + j])
                                                for j in (1, 2)):
            k += 3
            continue
        out.append(found[k])
        k += 1
    return out


def fat_names(part, folder):
    r = subprocess.run(["mdir", "-b", "-i", part, "::/" + folder], capture_output=True, text=True, env=ENV)
    return {line.rsplit("/", 1)[-1] for line in r.stdout.splitlines()}


def read_fat(part, name):
    folder, _, base = name.rpartition("/")
    if base not in fat_names(part, folder):
        return None
    r = subprocess.run(["mtype", "-i", part, "::/" + name], capture_output=True, env=ENV)
    return r.stdout if r.returncode == 0 else None


def read_ext4(part, name, tmp):
    dump = os.path.join(tmp, "dump")
    if os.path.exists(dump):
        os.unlink(dump)
    subprocess.run(["debugfs", "-R", f"dump \"/{name}\" {dump}", part], capture_output=True)
    return open(dump, "rb").read() if os.path.exists(dump) else None


def judge(medium, image, out, in_flight=False):
    """Every fault of the image: the promised files and each volume's check."""
    bad = []
    promised = {}
    for dev, name, size, seed in re.findall(r"# promised (\S+) ([^\t\n]+)\t(\d+)\t(\d+)\n", out):
        promised.setdefault(int(dev[len(medium.dev):]), {})[name] = (int(size), int(seed))
    # Grown files: the pattern's first DATA bytes, then zeros up to SIZE.
    for dev, name, size, seed, data in re.findall(r"# promised-grown (\S+) ([^\t\n]+)\t(\d+)\t(\d+)\t(\d+)\n",
                                                  out):
        promised.setdefault(int(dev[len(medium.dev):]), {})[name] = (int(size), int(seed), int(data))
    unmounted = {int(d[len(medium.dev):]) for d in re.findall(r"# whole (\S+) umount\n", out)}
    raw = re.findall(r"# promised-raw (\S+) (\d+)\t(\d+)\t(\d+)\n", out)
    with tempfile.TemporaryDirectory() as tmp:
        if raw:
            part = os.path.join(tmp, "raw.img")
            usb_disk.copy_part(image, medium.raw, part)
            data = open(part, "rb").read()
            for dev, at, size, seed in raw:
                at, size = int(at), int(size)
                if data[at:at + size] != pattern(int(seed), size):
                    bad.append(f"{dev}: bytes {at}-{at + size - 1} are not those of seed {seed}")
        for n, fs in medium.fs.items():
            part = os.path.join(tmp, f"p{n}.img")
            usb_disk.copy_part(image, n, part)
            vol = f"p{n} ({fs})"
            if fs.startswith("vfat"):
                # Writers cut off mid-file leave what FAT cannot avoid.
                allowed = () if n in unmounted else CUT_ALLOWED + (FAT_CUT_ALLOWED if in_flight else [])
                found = fsck_fat(part, allowed, (0,) if n in unmounted else (0, 1))
                bad += [f"{vol}: {f}" for f in (found if n in unmounted else without_prealloc_note(found))]
                read = lambda name: read_fat(part, name)  # noqa: E731
            else:
                if fs == "ext4" and n not in unmounted:
                    r = subprocess.run(["e2fsck", "-y", "-E", "journal_only", part], capture_output=True, text=True)
                    if r.returncode not in (0, 1):
                        bad.append(f"{vol}: e2fsck -E journal_only: status {r.returncode}")
                bad += [f"{vol}: {f[:1200]}" for f in ext4_judge.problems(part, output=n in unmounted, cut=n not in unmounted)]
                read = lambda name: read_ext4(part, name, tmp)  # noqa: E731
            for name, (size, seed, *data) in promised.get(n, {}).items():
                got = read(name)
                want = pattern(seed, data[0]) + bytes(size - data[0]) if data else pattern(seed, size)
                if got != want:
                    state = "absent" if got is None else f"{len(got)} bytes, not the {size} of seed {seed}"
                    bad.append(f"{vol}: {name}: {state}")
    return bad, sum(len(v) for v in promised.values()) + len(raw)


def clear_name(image, medium, name):
    """Clears, on every FAT volume of the image, the long-name slot and the
    short entry of NAME (thirteen units, one slot): what a cut leaves when
    their block never reached the medium."""
    slot = b"".join(c.encode() + b"\0" for c in name[:5])
    parts = usb_disk.partitions(image)
    with open(image, "r+b") as f:
        for n in (n for n, fs in medium.fs.items() if fs.startswith("vfat")):
            start, size = parts[n][0] * 512, parts[n][1] * 512
            f.seek(start)
            data = f.read(size)
            at = data.find(slot)
            while at >= 0 and (at - 1) % 32:
                at = data.find(slot, at + 1)
            if at >= 0:
                f.seek(start + at - 1)
                f.write(bytes(64))


def dirty_free_clusters(image, medium):
    """Fills, on every FAT volume of the image, each free cluster with
    entries a folder could hold: what a medium keeps of earlier files."""
    parts = usb_disk.partitions(image)
    with open(image, "r+b") as f:
        for n in (n for n, fs in medium.fs.items() if fs.startswith("vfat")):
            start = parts[n][0] * 512
            f.seek(start)
            bs = f.read(512)
            sector, per_clus, reserved, fats = (int.from_bytes(bs[11:13], "little"), bs[13],
                                                int.from_bytes(bs[14:16], "little"), bs[16])
            roots = int.from_bytes(bs[17:19], "little")
            total = int.from_bytes(bs[19:21], "little") or int.from_bytes(bs[32:36], "little")
            fat_size = int.from_bytes(bs[22:24], "little") or int.from_bytes(bs[36:40], "little")
            data = reserved + fats * fat_size + (roots * 32 + sector - 1) // sector
            clusters = (total - data) // per_clus
            width = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
            f.seek(start + reserved * sector)
            fat = f.read(fat_size * sector)
            clus = per_clus * sector
            entry = b"".join(b"DIRT%04d" % k + b"BIN" + bytes([0x20]) + bytes(14) +
                             (2).to_bytes(2, "little") + (4096).to_bytes(4, "little") for k in range(clus // 32))
            for c in range(2, clusters + 2):
                if width == 12:
                    v = int.from_bytes(fat[c * 3 // 2:c * 3 // 2 + 2], "little")
                    v = v >> 4 if c & 1 else v & 0xFFF
                else:
                    v = int.from_bytes(fat[c * width // 8:(c + 1) * width // 8], "little") & 0x0FFFFFFF
                if v == 0:
                    f.seek(start + (data + (c - 2) * per_clus) * sector)
                    f.write(entry)


def run(wiisim, bootpack, ramdisk, work, medium, what, seed):
    """One boot of the table: its name, the number of promises judged and its faults."""
    name, args, stop, pull_at = what[:4]
    seed = what[4] if len(what) > 4 else seed
    image = os.path.join(work, f"{name}.img")
    fresh = args[0] != "shape-c"
    if not fresh:
        usb_disk.make([image, medium.size, "--table", medium.table] +
                      [a for n, fs in medium.fs.items() for a in ("--fs", f"{n}:{fs}")])
        dirty_free_clusters(image, medium)
    out, rc = boot(wiisim, bootpack, ramdisk, medium, image, args, stop, pull_at, seed, fresh)
    with open(os.path.join(work, f"{name}.log"), "w") as f:
        f.write(out)
    bad = run_faults(medium, image, out, rc, args)
    again = ""
    if args[0].startswith("shape") and not bad:
        # The cut folder booted again: its next names go in and the volume
        # stays writable.
        if name.endswith("-stale"):
            # The state the checker calls clean, the file behind the
            # cleared entries unreachable.
            clear_name(image, medium, "x-newname.bin")
            out = "".join(line for line in out.splitlines(True)
                          if not re.match(r"# promised \S+p[123] Shape a/y-newname\.bin\t", line))
            bad += [f"cleared: {b}" for b in judge(medium, image, out)[0]]
        again, rc = boot(wiisim, bootpack, ramdisk, medium, image, ["after"] + args[1:], stop, None, seed, False)
        with open(os.path.join(work, f"{name}-after.log"), "w") as f:
            f.write(again)
        bad += [f"after: {b}" for b in run_faults(medium, image, out + again, rc, ["after"], name.endswith("-stale"))]
    if not bad:
        os.remove(image)
    done = re.search(r"# promise: done at (\d+) ms", out)
    return name, len(re.findall(r"# promised", out + again)), (done.group(1) if done else "-"), bad


def run_faults(medium, image, out, rc, args, stale=False):
    """The faults of one boot's console and of the image it left."""
    bad = []
    done = re.search(r"# promise: done at (\d+) ms \((\d+) ms of work\), (\d+) failures", out)
    if not done:
        bad.append("the workload did not finish its promises before the stop")
    elif done.group(3) != "0":
        bad += re.findall(r"# promise: FAILED .*", out)
    if rc != 3:
        bad.append(f"the run ended with status {rc}, not the stop's 3")
    bad += [f"console: {line}" for line in out.splitlines() if OOPS.search(line)]
    if args[0] == "pull":
        ended = re.findall(r"# pull: writer (\d) ended with (-?\d+), (\d+) ms after its last promise", out)
        if len(ended) != 4 or "# pull: all writers ended" not in out:
            bad.append(f"{len(ended)} of 4 writers ended")
        bad += [f"writer {w} ended with {r} after {ms} ms" for w, r, ms in ended if int(r) >= 0 or int(ms) > 1000]
        bad += [f"console: {line}" for line in out.splitlines()
                if "Cache Flush bit" in line or "cache flush error" in line]
        # Nor is the flush of a medium known to be gone an I/O error.
        bad += [f"console: {line}" for line in out.splitlines()
                if re.search(r"I/O error, dev \S+, sector \d+ op 0x1:\(WRITE\) flags 0x800 phys_seg 0 ", line)]
    if args[0].startswith("shape") or args[0] == "after":
        bad += [f"console: {line}" for line in out.splitlines() if re.search(r"FAT-fs \(.*error|read-only", line)]
    faults, count = judge(medium, image, out, args[0] == "pull" or stale)
    return bad + faults


def main(argv):
    wiisim, bootpack, ramdisk, work, kind, cache = argv[1:7]
    if kind not in ("sd", "emmc", "usb") or cache not in ("cache", "none"):
        raise SystemExit("promise_cut: MEDIUM is sd, emmc or usb and CACHE cache or none")
    seed = int(argv[7]) if len(argv) > 7 else 0
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    medium = Medium(kind, cache == "cache")
    # The workload is done by 0.6 s on the card and 1.7 s on the stick
    # (which the bus finds later): the stop comes soon after, before any
    # periodic write-back or journal commit could write or flush for it.
    at = 2000 if kind != "usb" else 3000
    # (name, workload arguments, stop time, time the medium goes)
    table = [("each", ["each", medium.volumes()], f"{at + 200}ms", f"{at}ms")]
    for r in range(3):
        kinds = {n: ("syncfs", "umount", "sync")[(k + r) % 3] for k, n in enumerate(medium.fs)}
        table.append((f"whole-{r}", ["whole", medium.volumes(medium.whole_order(kinds), kinds)], f"{at}ms", None))
    # One device flush at sync() serves every volume of the device: with a
    # cache each volume gets a sync() of its own.
    for n in medium.fs if medium.cache else ():
        table.append((f"sync-p{n}", ["sync", medium.volumes([n])], f"{at}ms", None))
    if not medium.cache:
        table.append(("sync", ["sync", medium.volumes()], f"{at}ms", None))
    # The node's promises: with a cache each one alone as well, since the
    # flush of a later one would keep the data of an earlier one.
    node = f"{medium.dev}{medium.raw}"
    table.append(("node", ["node", node, "fsync", "flsbuf"] + ([] if medium.cache else ["sync"]), f"{at}ms", None))
    for how in ("fsync", "sync", "closed-sync", "emergency") if medium.cache else ():
        table.append((f"node-{how}", ["node", node, how], f"{at}ms", None))
    # The ext4 volume's promises again with its data journalled, and with
    # data written back unordered.
    ext4 = [n for n, fs in medium.fs.items() if fs == "ext4"][0]
    for mode in ("journal", "writeback"):
        table.append((f"each-{mode}", ["each", f"{medium.dev}{ext4}:ext4::data={mode}"], f"{at + 200}ms", f"{at}ms"))
    # A new name fsynced alone, and the next boot in its folder.
    if kind == "sd":
        shapes = medium.volumes([1, 2, 3, 5, 6])
        for shape in ("shape-a", "shape-b", "shape-a-stale", "shape-c"):
            table.append((shape, [shape[:7], shapes], f"{at}ms", None))
    if medium.cache:
        pull = 1200 if kind != "usb" else 2500
        table.append(("pull", ["pull", medium.volumes([3] if kind != "usb" else [2])], f"{pull + 1500}ms", f"{pull}ms"))
        # Timings at which a flush meets the card as it goes.
        for s in PULL_SEEDS if kind == "sd" else EMMC_PULL_SEEDS if kind == "emmc" else ():
            table.append((f"pull-s{s}", ["pull", medium.volumes([3])], f"{pull + 1500}ms", f"{pull}ms", s))
    # ROWS (a regular expression) picks boots of the table by name.
    if len(argv) > 8:
        table = [w for w in table if re.fullmatch(argv[8], w[0])]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda w: run(wiisim, bootpack, ramdisk, work, medium, w, seed), table))
    return verdict((f"{kind} {cache} {name}: {count} promises, done at {done} ms", bad)
                   for name, count, done, bad in results)


def verdict(boots):
    """Prints each boot's title with its count of faults and the first 20 of
    them; 1 when any boot had one, else 0."""
    failures = 0
    for title, bad in boots:
        print(f"{title}, {len(bad)} faults")
        for b in bad[:20]:
            print(f"    {b}")
        failures += bool(bad)
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("promise_cut"))
