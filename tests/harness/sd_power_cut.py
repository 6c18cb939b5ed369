#!/usr/bin/env python3
"""Power cuts on the USB disk: the cut stream (userland/tests/suites/
usbdiskcut_stream.cpp) writes 4 KiB records to /dev/sda1 and prints each
one's number once fsync returned; the machine is stopped with
--insn-limit at seeded instants, and every record printed as synced must
be in the image.

  sd_power_cut.py WIISIM BOOTPACK RAMDISK WORKDIR [CUTS SEED]
"""
import os
import random
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_disk  # noqa: E402

SKIP = 77
CMDLINE = "norandmaps single -- /bin/sh /test/run-usbdisk-cut"


def record(n):
    rec = struct.pack(">III", 0x43555452, n, n ^ 0xffffffff)
    return (rec * (4096 // 12 + 1))[:4096]


def boot(wiisim, bootpack, ramdisk, image, limit=None):
    args = [wiisim, "--cmdline", CMDLINE, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
            "--time-limit", "60s", "--usb", image]
    if limit:
        args += ["--insn-limit", str(limit)]
    proc = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=900)
    return proc.stdout.replace("\r\n", "\n") + proc.stderr, proc.returncode


def make_image(path):
    usb_disk.make([path, "16M", "--table", "start=2048, type=83"])


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    cuts = int(argv[5]) if len(argv) > 5 else 20
    seed = int(argv[6]) if len(argv) > 6 else 1
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "cut.img")
    make_image(image)
    out, _ = boot(wiisim, bootpack, ramdisk, image)
    # The whole run is the log its test case is judged from.
    with open(os.path.join(work, "full-run.log"), "w") as f:
        f.write(re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", out))
    if "# cut stream: end" not in out:
        print(out[-3000:])
        print("sd_power_cut: the full stream did not finish")
        return 1
    m = re.search(r"after (\d+) instructions", out)
    total = int(m.group(1))
    first = re.search(r"# synced 0\n", out)
    rng = random.Random(seed)
    # The instants fall between 40% of the run (before the first record)
    # and its end.
    failures = 0
    for k in range(cuts):
        limit = rng.randrange(int(total * 0.4), total)
        make_image(image)
        out, rc = boot(wiisim, bootpack, ramdisk, image, limit)
        synced = [int(x) for x in re.findall(r"# synced (\d+)\n", out)]
        last = max(synced) if synced else -1
        start = usb_disk.partitions(image)[1][0] * usb_disk.SECTOR
        with open(image, "rb") as f:
            data = f.read()
        missing = [n for n in range(last + 1) if data[start + n * 4096:start + (n + 1) * 4096] != record(n)]
        print(f"cut {k}: --insn-limit {limit}: records 0-{last} synced, {len(missing)} missing")
        if rc != 3:
            print(f"cut {k}: the run ended with status {rc}, not the cut's 3")
        if missing or rc != 3:
            failures += 1
    del first
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
