#!/usr/bin/env python3
"""Power cuts of the SD card: the workload /test/powercut_sd writes numbered
4 KiB blocks with O_DIRECT from the start of /dev/mmcblk0, printing
"# written N" after each returned write.  An uncut run gives the instruction
count of the whole run and a bisection the count at "# powercut: start";
then runs stopped by --insn-limit at seeded counts between the two are
judged: every 512-byte sector is wholly old or wholly new, the new sectors
of the write in flight form a prefix of it, nothing after it is new, and
every write whose marker was printed is there.

With --cache the card has extension registers and a volatile write cache
of 1 MiB (--sd-ext --sd-write-cache 1M) that the kernel turns on, and each
write is followed by fsync before its marker: only the kernel's cache
flush at fsync puts a block on the medium before the cut.  The uncut run
must then show the cache turned on and one flush at least per fsync; a
run without fsync must find every block on the medium after its clean
power-off, flushed before the card's power-off notification.

  sd_powercut.py WIISIM BOOTPACK RAMDISK WORKDIR [--cache] [RUNS [SEED]]
"""
import os
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

BLOCKS = 48
OLD = 0xa5
IMAGE_BYTES = 4 << 20
# Boots run side by side, each on an image of its own.
WORKERS = 4
CMDLINE = "norandmaps console=usbgeckocon1 -- /test/powercut_sd"
CACHE = False


def new_sector(block, s):
    return bytes((block * 31 + s * 7 + i + 1) & 0xff for i in range(512))


def boot(wiisim, bootpack, ramdisk, image, limit=None, fsync=True):
    with open(image, "wb") as f:
        f.write(bytes([OLD]) * IMAGE_BYTES)
    cmd = [wiisim, "--cmdline", CMDLINE + (" fsync" if CACHE and fsync else ""), "--initrd", ramdisk, "--gecko", "stdio",
           "--escape", "none", "--time-limit", "30s", "--sd", image]
    if CACHE:
        cmd += ["--sd-ext", "--sd-write-cache", "1M", "--trace", "events"]
    if limit:
        cmd += ["--insn-limit", str(limit)]
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=300)
    return p.returncode, p.stdout, p.stderr


def judge(image, out):
    written = [int(m) for m in re.findall(r"# written (\d+)", out)]
    done = max(written) + 1 if written else 0
    with open(image, "rb") as f:
        data = f.read()
    old = bytes([OLD]) * 512
    problems = []
    for b in range(BLOCKS):
        states = []
        for s in range(8):
            at = (b * 8 + s) * 512
            sec = data[at:at + 512]
            if sec == new_sector(b, s):
                states.append("n")
            elif sec == old:
                states.append("o")
            else:
                problems.append(f"block {b} sector {s} is neither old nor new")
                states.append("?")
        text = "".join(states)
        if b < done and text != "n" * 8:
            problems.append(f"block {b} returned before the cut but reads {text}")
        if b == done and not re.fullmatch(r"n*o*", text):
            problems.append(f"block {b} (in flight) is not a prefix: {text}")
        if b > done and text != "o" * 8:
            problems.append(f"block {b} after the write in flight reads {text}")
    return done, problems


def main(argv):
    global CACHE
    if argv[5:6] == ["--cache"]:
        CACHE = True
        argv = argv[:5] + argv[6:]
    wiisim, bootpack, ramdisk, work = argv[1:5]
    runs = int(argv[5]) if len(argv) > 5 else 20
    seed = int(argv[6]) if len(argv) > 6 else 1
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "powercut.img")
    rc, out, err = boot(wiisim, bootpack, ramdisk, image)
    m = re.search(r"after (\d+) instructions", err)
    if rc != 0 or "# powercut: end" not in out or not m:
        print(f"uncut run: status {rc}\n{out[-3000:]}\n{err[-1000:]}")
        return 1
    total = int(m.group(1))
    done, problems = judge(image, out)
    if done != BLOCKS or problems:
        print(f"uncut run: {done} blocks, {problems}")
        return 1
    if CACHE:
        flushes = err.count("[dev] sd: cache flush")
        print(f"uncut run: {flushes} cache flushes for {BLOCKS} fsyncs")
        if "[dev] sd: cache on" not in err or flushes < BLOCKS:
            print("uncut run: the kernel did not turn the card's cache on or flush it at each fsync")
            return 1
        rc, out, err = boot(wiisim, bootpack, ramdisk, image, fsync=False)
        done, problems = judge(image, out)
        events = re.findall(r"(?m)^\[dev\] sd: (cache flush|power-off notification)$", err)
        print(f"run without fsync: {done} blocks written, the card's last events {events[-2:]}")
        if rc != 0 or done != BLOCKS or problems or events[-2:] != ["cache flush", "power-off notification"]:
            print(f"run without fsync: status {rc}, {problems[:3]}: the cache was not flushed before the power went")
            return 1
    # The instruction count at the workload's start marker, by a search that
    # tries WORKERS - 1 points of the interval at once.
    images = [os.path.join(work, f"powercut-{i}.img") for i in range(max(WORKERS, runs))]
    lo, hi = 0, total
    with ThreadPoolExecutor(WORKERS) as pool:
        while hi - lo > total // 512:
            points = [lo + (hi - lo) * k // WORKERS for k in range(1, WORKERS)]
            outs = list(pool.map(lambda a: boot(wiisim, bootpack, ramdisk, images[a[0]], a[1])[1],
                                 enumerate(points)))
            new_lo, new_hi = lo, hi
            for point, out in zip(points, outs):
                if "# powercut: start" in out:
                    new_hi = point
                    break
                new_lo = point
            lo, hi = new_lo, new_hi
        start = hi
        rng = random.Random(seed)
        limits = [rng.randrange(start, total) for _ in range(runs)]

        def cut(i):
            rc, out, _ = boot(wiisim, bootpack, ramdisk, images[i], limits[i])
            return rc, judge(images[i], out)

        results = list(pool.map(cut, range(runs)))
    failures = 0
    for i, (rc, (done, problems)) in enumerate(results):
        # A run that stopped before its cut (a crash, a hang ended by a
        # time limit) would be judged by an image it never finished.
        if rc != 3:
            problems = problems + [f"the run ended with status {rc}, not the cut's 3"]
        status = "ok" if not problems else "BAD"
        print(f"cut {i + 1:2}: --insn-limit {limits[i]} (status {rc}): {done} writes returned, {status}")
        for p in problems:
            print(f"    {p}")
        failures += bool(problems)
    print(f"{runs - failures} of {runs} cut images judged good")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
