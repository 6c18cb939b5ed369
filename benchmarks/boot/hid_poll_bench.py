#!/usr/bin/env python3
"""What polling HID devices costs the guest: the console model with two
wheel mice held open through /dev/input/mice (userland/tests/suites/
run-hidpoll), polled at their own 8 ms and, with "usbhid.mousepoll=1",
every 1 ms; first idle (every poll unanswered), then with the model's
script moving both mice every millisecond (every poll answered).

  hid_poll_bench.py BUILD      (the build directory of `make`)

Each case runs to 8 s and to 14 s of virtual time; the guest instructions
between the two are 6 s of that load.
"""
import os
import re
import subprocess
import sys
import tempfile

CORE_HZ = 729_000_000
T0, T1 = 8, 14  # s of virtual time


def instructions(wiisim, bootpack, ramdisk, seconds, extra, script):
    cmdline = " ".join(["norandmaps console=usbgeckocon1 single", extra, "-- /bin/sh /test/run-hidpoll"]).replace("  ", " ")
    options = ["--usb-device", "hid-mouse@2", "--usb-device", "hid-mouse@3"]
    if script:
        options += ["--hid-script", script]
    p = subprocess.run([wiisim, "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                        "--time-limit", f"{seconds * CORE_HZ}c", *options, bootpack],
                       capture_output=True, text=True, errors="replace", timeout=900)
    m = re.search(r"after (\d+) instructions", p.stderr + p.stdout)
    if not m or "hid-generic" not in p.stdout:
        raise SystemExit(f"hid_poll_bench: the run to {seconds} s found no mice")
    return int(m.group(1))


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    bootpack = os.path.join(build, "target", "bootpack")
    ramdisk = os.path.join(build, "target", "user-tests.cpio.lz4")
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for t in range(T0 * 1000 - 1000, T1 * 1000):
            f.write(f"{t} 2 move 1 0\n{t} 3 move 1 0\n")
        moving = f.name
    try:
        per_s = {}
        for interval, extra in (("8 ms", ""), ("1 ms", "usbhid.mousepoll=1")):
            for load, script in (("idle", None), ("moving", moving)):
                a = instructions(wiisim, bootpack, ramdisk, T0, extra, script)
                b = instructions(wiisim, bootpack, ramdisk, T1, extra, script)
                per_s[interval, load] = (b - a) / (T1 - T0)
                print(f"two mice polled every {interval}, {load}: {per_s[interval, load]:.0f} guest instructions per second")
        for interval, reports in (("8 ms", 125), ("1 ms", 1000)):
            extra = per_s[interval, "moving"] - per_s[interval, "idle"]
            print(f"{interval}: {extra:.0f} instructions per second for {2 * reports} reports, "
                  f"{extra / (2 * reports):.0f} per report")
    finally:
        os.unlink(moving)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
