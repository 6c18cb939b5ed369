#!/usr/bin/env python3
"""What FAT costs the guest: one boot of the user program manual_bench_fat
(userland/tests/suites/manual_bench_fat.cpp) on a USB disk whose first
partition is a 1 GiB FAT32 volume made by mkfs.vfat, printing

  - the mount of the volume;
  - a 4 KiB read and a 4 KiB write of a file in the page cache, a 4 KiB
    read after the caches were dropped, a 4 KiB write with fdatasync;
  - files created in one directory, to 1000 files (per busy guest second
    and instructions per file).

Figures are guest instructions of busy time (the model skips the cycles
the processor naps).

  fat_bench.py BUILD      (the build directory of `make`)
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import usb_disk  # noqa: E402


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    bootpack = os.path.join(build, "target", "bootpack")
    ramdisk = os.path.join(build, "target", "user-tests.cpio.lz4")
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "fat32.img")
        usb_disk.make([image, "1040M", "--table", "start=2048, size=2097152, type=c", "--fs", "1:vfat32"])
        p = subprocess.run([wiisim, "--cmdline", "norandmaps single -- /test/manual_bench_fat", "--initrd", ramdisk,
                            "--gecko", "stdio", "--escape", "none", "--time-limit", "900s", "--usb", image, bootpack],
                           capture_output=True, text=True, errors="replace", timeout=3600)
    lines = re.findall(r"# fat bench: (.*)", p.stdout)
    if not lines or "ok 1 - manual_bench_fat.figures" not in p.stdout:
        print(p.stdout[-3000:] + p.stderr[-1000:])
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
