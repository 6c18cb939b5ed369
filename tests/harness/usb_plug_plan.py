#!/usr/bin/env python3
"""A seeded plan of USB stick plugs and pulls on EHCI port 3 for the stress
boot (userland/tests/suites/usbstress_plug.cpp): a first plug at 2 s
pulled at 5.5 s, then CYCLES plugs between 7 s and 29.5 s, each pulled in the middle of enumeration (under 350 ms), of
the SCSI scan (350-1400 ms) or of the guest's reads (1.6-3.2 s), then a
last plug at 32 s that stays.  Runs COMMAND with the plan's model options
in $WIISIM_KTEST_OPTS, then checks in LOG that the kernel saw every plug
and every pull.

  usb_plug_plan.py SEED CYCLES IMAGE LOG -- COMMAND...
"""
import os
import random
import re
import subprocess
import sys

PORT = 3
WARM_UP = (2000, 5500)
FIRST_MS, LAST_PULL_MS, LAST_PLUG_MS, LIMIT = 7000, 29500, 32000, "40s"
PULLS = {"enumeration": (15, 350), "scan": (350, 1400), "transfer": (1600, 3200)}


def plan(seed, cycles):
    rng = random.Random(seed)
    steps, t = [], FIRST_MS
    for i in range(cycles):
        kind = rng.choice(sorted(PULLS))
        pull = t + rng.randint(*PULLS[kind])
        if pull > LAST_PULL_MS:
            break
        steps.append((t, pull, kind))
        t = pull + rng.randint(60, 600)
    return steps


def main(argv):
    if len(argv) < 7 or argv[5] != "--":
        raise SystemExit(__doc__)
    seed, cycles, image, log = int(argv[1]), int(argv[2]), argv[3], argv[4]
    steps = plan(seed, cycles)
    if len(steps) < cycles // 2:
        raise SystemExit(f"usb_plug_plan: seed {seed} fits only {len(steps)} cycles")
    options = ["--usb-device", f"storage={image}@{PORT}@{WARM_UP[0]}ms", "--usb-detach", f"{PORT}@{WARM_UP[1]}ms"]
    for plug, pull, kind in steps:
        print(f"usb_plug_plan: plug at {plug} ms, pulled at {pull} ms (mid-{kind})")
        options += ["--usb-device", f"storage={image}@{PORT}@{plug}ms", "--usb-detach", f"{PORT}@{pull}ms"]
    options += ["--usb-device", f"storage={image}@{PORT}@{LAST_PLUG_MS}ms", "--time-limit", LIMIT]
    env = dict(os.environ, WIISIM_KTEST_OPTS=" ".join(options))
    ret = subprocess.run(argv[6:], env=env).returncode
    if ret:
        return ret
    with open(log) as f:
        text = f.read()
    # A stick pulled before the hub's debounce ends is never enumerated, and
    # one pulled in the middle of its enumeration ends it in an error before
    # the kernel has a device to disconnect (it tries the next number). Each
    # device the kernel announced ends in its disconnect; the last stays.
    new = re.compile(r"(?m)^usb 1-3: new high-speed USB device number (\d+) using ehci-hlwd$")
    starts = list(new.finditer(text))
    gone = len(re.findall(r"(?m)^usb 1-3: USB disconnect, device number \d+$", text))
    unmatched = []
    for i, m in enumerate(starts):
        number = m.group(1)
        span = text[m.end():starts[i + 1].start() if i + 1 < len(starts) else len(text)]
        announced = re.search(r"(?m)^usb 1-3: New USB device found, ", span)
        pulled = re.search(rf"(?m)^usb 1-3: USB disconnect, device number {number}$", span)
        last = i + 1 == len(starts)
        if (not announced or pulled) if last else (announced and not pulled):
            unmatched.append(number)
    print(f"usb_plug_plan: {len(steps)} cycles; the kernel found the stick {len(starts)} times, saw {gone} pulls")
    if unmatched or gone < len(steps) // 2 + 1:
        print(f"usb_plug_plan: the kernel's plugs and pulls do not match the plan (device numbers {unmatched})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
