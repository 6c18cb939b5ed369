#!/usr/bin/env python3
"""A seeded random HID session and what its readers must get.

  hid_random.py make SEED SCRIPT EXPECTED OPTIONS
      writes the model's input script (tests/harness/hid_script.txt's
      format: key presses on the keyboard of port 1, moves and clicks of
      the wheel mice of ports 2 and 3), the model options that plug the
      devices and pull the mouse of port 2 out and back in, and the records
      the guest's readers must see (userland/tests/suites/hidrand_input.cpp):
      the keyboard's key events ("key CODE VALUE") and the PS/2 packets of
      /dev/input/mice ("mice BYTE0 DX DY"), each reader's in order.
  hid_random.py check EXPECTED BOOT_LOG
      the records the boot printed ("# hidrand ...") against EXPECTED.
"""
import json
import os
import random
import re
import sys

SKIP = 77
START_MS, END_MS = 4000, 14000  # the guest reads until 16 s
UNPLUG_MS, REPLUG_MS = 8500, 9000  # the mouse of port 2
QUIET = (8000, 11000)  # no input for port 2 around its absence
GAP_MS = 60  # between two mouse events, so that each is read on its own
# Keyboard usages of letters and digits and their key codes.
KEYS = dict(zip(range(0x04, 0x28), [
    0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19,
    0x10, 0x13, 0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b]))


def keyboard(rng, script, records):
    t = START_MS
    held = {}  # usage -> release time
    while t < END_MS:
        t += rng.randrange(30, 90)
        for usage, until in sorted(held.items(), key=lambda kv: kv[1]):
            if until <= t:
                script.append((until, 1, f"key {usage:#04x} up"))
                records.append(("key", KEYS[usage], 0, until))
                del held[usage]
        if len(held) < 3 and t < END_MS:
            usage = rng.choice([u for u in KEYS if u not in held])
            # Released well before the autorepeat's first 250 ms.
            held[usage] = t + rng.randrange(30, 200)
            script.append((t, 1, f"key {usage:#04x} down"))
            records.append(("key", KEYS[usage], 1, t))
    for usage, until in sorted(held.items(), key=lambda kv: kv[1]):
        script.append((until, 1, f"key {usage:#04x} up"))
        records.append(("key", KEYS[usage], 0, until))


def mice(rng, script, records):
    t = START_MS
    buttons = 0  # the mixer's: one button of one mouse at a time
    hold = None  # (port, button, release time)
    while t < END_MS:
        t += rng.randrange(GAP_MS, 2 * GAP_MS)
        if hold and hold[2] <= t:
            port, button, _ = hold
            script.append((t, port, f"button {button} up"))
            buttons = 0
            records.append(("mice", 0x08, 0, 0, t))
            hold = None
            continue
        port = hold[0] if hold else rng.choice([2, 3])
        if port == 2 and QUIET[0] <= t < QUIET[1]:
            if hold:
                continue
            port = 3
        if not hold and rng.random() < 0.25:
            button = rng.randrange(1, 4)
            hold = (port, button, t + rng.randrange(GAP_MS, 4 * GAP_MS))
            buttons = 1 << (button - 1)
            script.append((t, port, f"button {button} down"))
            records.append(("mice", 0x08 | buttons, 0, 0, t))
            continue
        dx, dy = rng.randrange(-100, 101), rng.randrange(-100, 101)
        if not dx and not dy:
            dx = 1
        script.append((t, port, f"move {dx} {dy}"))
        # The packet's y grows upwards; the mouse's downwards.
        b0 = 0x08 | buttons | (0x10 if dx < 0 else 0) | (0x20 if -dy < 0 else 0)
        records.append(("mice", b0, dx, -dy, t))
    if hold:
        t += GAP_MS
        script.append((t, hold[0], f"button {hold[1]} up"))
        records.append(("mice", 0x08, 0, 0, t))


def make(seed, script_path, expected_path, options_path):
    rng = random.Random(int(seed))
    script, keys, packets = [], [], []
    keyboard(rng, script, keys)
    mice(rng, script, packets)
    script.sort(key=lambda s: (s[0], s[1]))
    with open(script_path, "w") as f:
        f.write(f"# hid_random.py make {seed}: TIME PORT COMMAND\n")
        for t, port, words in script:
            f.write(f"{t} {port} {words}\n")
    with open(expected_path, "w") as f:
        json.dump({"seed": int(seed),
                   "key": [[c, v] for _, c, v, _ in keys],
                   "mice": [[b, x, y] for _, b, x, y, _ in packets]}, f)
    with open(options_path, "w") as f:
        f.write(f"--usb-device hid-keyboard@1 --usb-device hid-mouse@2 --usb-device hid-mouse@3 "
                f"--usb-detach 2@{UNPLUG_MS}ms --usb-device hid-mouse@2@{REPLUG_MS}ms "
                f"--hid-script {os.path.abspath(script_path)}")
    return 0


def records(text):
    """The records of the log, per reader."""
    got = {"key": [], "mice": []}
    for reader, fields in re.findall(r"(?m)^# hidrand (key|mice) (-?\d+(?: -?\d+)+)$", text):
        got[reader].append([int(v) for v in fields.split()])
    return got


def check(expected_path, log):
    if not os.path.exists(log):
        print("hid_random: no boot log (the boot did not run)")
        return SKIP
    want = json.load(open(expected_path))
    got = records(open(log, errors="replace").read())
    failed = 0
    for reader in ("key", "mice"):
        w, g = want[reader], got[reader]
        if w == g:
            continue
        failed += 1
        first = next((i for i, (a, b) in enumerate(zip(w, g)) if a != b), min(len(w), len(g)))
        print(f"hid_random: seed {want['seed']}: {reader}: {len(g)} records, want {len(w)}; "
              f"first difference at {first}: got {g[first:first + 3]}, want {w[first:first + 3]}")
    return 1 if failed else 0


def main(argv):
    if argv[1:2] == ["make"] and len(argv) == 6:
        return make(*argv[2:])
    if argv[1:2] == ["check"] and len(argv) == 4:
        return check(argv[2], argv[3])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
