#!/usr/bin/env python3
"""Boot figures of the shipped image in the console model: the virtual
time, guest instructions and wall time until the kernel starts /init and
until the shell's first prompt, and orvimage's size and split.

  boot_bench.py BUILD      (the build directory of `make`)

Runs are deterministic, so each point is found by bisecting the virtual
time limit for the first run whose console shows it; wiisim reports the
instructions executed up to the limit.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "host"))
import elfinfo  # noqa: E402

CORE_HZ = 729_000_000


def run(wiisim, bootpack, cycles):
    start = time.monotonic()
    p = subprocess.run([wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", f"{cycles}c", bootpack],
                       capture_output=True, text=True, errors="replace", timeout=600)
    wall = time.monotonic() - start
    m = re.search(r"after (\d+) instructions", p.stderr + p.stdout)
    return p.stdout.replace("\r\n", "\n"), int(m.group(1)) if m else 0, wall


def first_time(wiisim, bootpack, seen, hi):
    """The smallest limit (in cycles, to 10 us) whose run shows the point."""
    lo = 0
    step = CORE_HZ // 100000
    while hi - lo > step:
        mid = (lo + hi) // 2
        if seen(run(wiisim, bootpack, mid)[0]):
            hi = mid
        else:
            lo = mid
    return hi


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    bootpack = os.path.join(build, "target", "bootpack")
    orvimage = os.path.join(build, "target", "orvimage")
    points = [("/init started", lambda out: "Run /init as init process" in out),
              ("shell prompt", lambda out: re.search(r"(?m)^# ", out.split("Run /init as init process")[-1]) is not None
               if "Run /init as init process" in out else False)]
    full, _, _ = run(wiisim, bootpack, 2 * CORE_HZ)
    for name, seen in points:
        if not seen(full):
            print(f"{name}: not reached within 2 s of virtual time")
            continue
        at = first_time(wiisim, bootpack, seen, 2 * CORE_HZ)
        _, insns, wall = run(wiisim, bootpack, at)
        print(f"{name}: {at * 1000 / CORE_HZ:.1f} ms virtual, {insns / 1e6:.1f} M guest instructions, {wall:.2f} s wall")
    loads = elfinfo.loads(orvimage)
    mem = sum(l[4] for l in loads)
    stripped = subprocess.run(["llvm-objcopy", "--strip-all", orvimage, "-"], capture_output=True, check=True).stdout
    print(f"orvimage: {len(stripped)} bytes stripped ({os.path.getsize(orvimage)} with symbols), {mem} bytes "
          f"loaded in memory; bootpack {os.path.getsize(bootpack)} bytes")
    archive = os.path.join(build, "target", "gen", "initramfs.cpio")
    if os.path.exists(archive):
        print(f"built-in archive: {os.path.getsize(archive + '.lz4')} bytes compressed, {os.path.getsize(archive)} "
              "uncompressed")
    out = elfinfo.readelf("-SW", orvimage)
    split = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m and "A" in m.group(5) and int(m.group(3), 16):
            split[m.group(1)] = int(m.group(4), 16)
    for name, n in sorted(split.items(), key=lambda kv: -kv[1]):
        if n >= 4096:
            print(f"  {name:24} {n:9}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
