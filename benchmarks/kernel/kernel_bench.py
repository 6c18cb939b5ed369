#!/usr/bin/env python3
"""The kernel's hot paths in guest instructions per operation: boots the
shipped image in the console model with the benchmark's ramdisk and
kbench as the first program, and prints its figures.

  kernel_bench.py [BUILD] [--profile FILE]   (BUILD: the build directory of `make`)

With --profile, the model also writes its instruction profile of the run
(kbench's own symbols included).
"""
import os
import subprocess
import sys

CMDLINE = "norandmaps console=usbgeckocon1 rdinit=/kbench"


def main(argv):
    args = argv[1:]
    profile = []
    if "--profile" in args:
        at = args.index("--profile")
        profile = ["--profile", args[at + 1]]
        del args[at:at + 2]
    build = args[0] if args else "build"
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    target = os.path.join(build, "target")
    if profile:
        profile += ["--profile-symbols", os.path.join(target, "kbench-bin", "kbench")]
    p = subprocess.run([wiisim, "--cmdline", CMDLINE, "--initrd", os.path.join(target, "kbench.cpio.lz4"),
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
