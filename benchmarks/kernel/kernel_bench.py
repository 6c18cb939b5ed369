#!/usr/bin/env python3
"""The kernel's hot paths in guest instructions per operation: boots the
shipped image in the console model with the benchmark's ramdisk and
kbench as the first program, and prints its figures.

  kernel_bench.py [BUILD] [--profile FILE] [--only NAME [ROUNDS]]
                                    (BUILD: the build directory of `make`)

With --profile, the model also writes its instruction profile of the run
(kbench's own symbols included); --only runs one figure (getpid, yield,
stat, open, pread, pipe, fork, exec, fault, mmap) ROUNDS times, so that
its path outweighs the boot in the profile.
"""
import argparse
import os
import subprocess
import sys

CMDLINE = "norandmaps console=usbgeckocon1 rdinit=/kbench"


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--profile")
    ap.add_argument("--only", nargs="+", metavar=("NAME", "ROUNDS"))
    a = ap.parse_args(argv[1:])
    wiisim = os.path.join(a.build, "host", "tools", "wiisim", "wiisim")
    target = os.path.join(a.build, "target")
    cmdline = CMDLINE + (" -- " + " ".join(a.only) if a.only else "")
    profile = []
    if a.profile:
        profile = ["--profile", a.profile, "--profile-symbols", os.path.join(target, "kbench-bin", "kbench")]
    p = subprocess.run([wiisim, "--cmdline", cmdline, "--initrd", os.path.join(target, "kbench.cpio.lz4"),
                        "--gecko", "stdio", "--escape", "none", "--time-limit", "20s"] + profile + [
                        os.path.join(target, "bootpack")], capture_output=True, text=True, errors="replace")
    lines = [l for l in p.stdout.replace("\r\n", "\n").splitlines() if l.startswith("kbench: ")]
    for line in lines:
        print(line[len("kbench: "):])
    if not any(l == "kbench: end" for l in lines):
        sys.stderr.write(p.stdout[-3000:] + p.stderr[-2000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
