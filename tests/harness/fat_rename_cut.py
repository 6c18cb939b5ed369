#!/usr/bin/env python3
"""FAT renames that were promised, judged after the model stops.

  fat_rename_cut.py WIISIM BOOTPACK RAMDISK WORKDIR [SEED]

Each boot runs /test/rename_probe (userland/tests/rename_probe.cpp) on one
FAT volume of the card (FAT12, FAT16, FAT32 with 512-byte clusters; the
card with and without a volatile write cache): promised files renamed with
long names, across folders, over an existing file and not, a folder moved
to another folder, an exchange, then a rename never promised.  The model
stops right after the last promise, or later, after the periodic
write-back has run for the unpromised rename.  Two boots make the renames
as uid 65534 on a volume mounted for it, then promise a file by its
sync() (and check the edges of syncfs() and of the device's flush).  On the host: every
promised file has its name and exact bytes (mdir, mtype), the unpromised
one holds under one of its names, and fsck.fat -n finds no more than a
cut of a mounted volume leaves (the dirty flag, a stale free count).

Taken out, these fail (checked): the fill of a moved inode's new entry,
every 1000ms boot but the two of uid 65534 and the 40000ms ones with a
cache; the write at once of a moved folder's "..", the same boots
("Invalid '..' entry in the second slot. Fixing."); the device
flush of sync(), p3-cache-1000ms-nobody.
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import log_faults  # noqa: E402
import usb_disk  # noqa: E402
from fat_judge import fsck_fat  # noqa: E402
from promise_cut import CUT_ALLOWED, pattern, read_fat, verdict  # noqa: E402

SKIP = 77
TABLE = "start=2048, size=8192, type=1;start=10240, size=32768, type=6;start=43008, size=73728, type=c"
FS = {1: "vfat12", 2: "vfat16", 3: "vfat32-s1"}


def boot(wiisim, bootpack, ramdisk, image, args, stop, cache, seed):
    usb_disk.make([image, "64M", "--table", TABLE] + [a for n, fs in FS.items() for a in ("--fs", f"{n}:{fs}")])
    cmd = [wiisim, "--cmdline", "norandmaps single -- /test/rename_probe " + " ".join(args), "--initrd", ramdisk,
           "--gecko", "stdio", "--escape", "none", "--time-limit", stop, "--timing-seed", str(seed),
           "--sd", image, "--sd-ext"] + (["--sd-write-cache", "4M"] if cache else [])
    p = subprocess.run(cmd + [bootpack], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", timeout=600)
    return log_faults.note(p.stdout.replace("\r\n", "\n"), f"/test/rename_probe {' '.join(args)} stopped at {stop}"), p.returncode


def renames(wiisim, bootpack, ramdisk, work, n, cache, stop, user="", seed=0):
    name = f"p{n}-{'cache' if cache else 'none'}-{stop}" + (f"-{user}" if user else "")
    image = os.path.join(work, name + ".img")
    out, rc = boot(wiisim, bootpack, ramdisk, image, [f"/dev/mmcblk0p{n}"] + ([user] if user else []), stop, cache, seed)
    with open(os.path.join(work, name + ".log"), "w") as f:
        f.write(out)
    bad = [] if rc == 3 else [f"status {rc}, not the stop's 3"]
    if not re.search(r"# probe: done at \d+ ms, 0 failures", out):
        bad.append("the probe did not finish: " + "; ".join(re.findall(r"# probe: FAILED.*", out)))
    bad += [line for line in out.splitlines() if re.search(r"Oops|BUG:|WARNING:|Kernel panic", line)]
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, "p.img")
        usb_disk.copy_part(image, n, part)
        bad += fsck_fat(part, CUT_ALLOWED, (0, 1))
        for fname, size, s in re.findall(r"# promised ([^\t\n]+)\t(\d+)\t(\d+)\n", out):
            got = read_fat(part, fname)
            if got != pattern(int(s), int(size)):
                bad.append(f"{fname}: " + ("absent" if got is None else f"{len(got)} bytes, not those promised"))
        for old, new, size, s in re.findall(r"# either ([^\t\n]+)\t([^\t\n]+)\t(\d+)\t(\d+)\n", out):
            held = [f for f in (old, new) if read_fat(part, f) == pattern(int(s), int(size))]
            if not held:
                bad.append(f"{old} / {new}: neither name holds the file")
    if not bad:
        os.remove(image)
    return name, bad


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    seed = int(argv[5]) if len(argv) > 5 else 0
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    # The probe is done by about 0.6 s; 1000ms stops soon after, 40000ms
    # after the periodic write-back of the unpromised rename.
    jobs = [(n, cache, stop) for n in FS for cache in (True, False) for stop in ("1000ms", "40000ms")]
    jobs += [(3, True, "1000ms", "nobody"), (1, False, "1000ms", "nobody")]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda j: renames(wiisim, bootpack, ramdisk, work, *j, seed=seed), jobs))
    return verdict(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("fat_rename_cut"))
