#!/usr/bin/env python3
"""Seeded input streams: button presses with bounces on the power and eject
buttons, controller button states and keyboard scancodes held for several
poll periods, played by the console model's script options; the key events
a user-mode reader gets must equal what a model of the debounce and the
polling predicts, nothing lost or doubled.

  stream_tests.py WIISIM BOOTPACK RAMDISK SEED
"""
import random
import re
import subprocess
import sys

SKIP = 77
START_MS = 1000      # the reader is waiting by then (the suites' ramdisk takes a while to unpack)
LENGTH_MS = 3000     # the reader stops 4 s after it is ready (a case lasts at most 5 s)
PAD_KEYS = [(304, 0x0100), (305, 0x0200), (307, 0x0400), (308, 0x0800), (309, 0x0010), (310, 0x0040),
            (311, 0x0020), (315, 0x1000), (256, 0x0008), (257, 0x0002), (258, 0x0004), (259, 0x0001)]
KEYBOARD = {0x10: 30, 0x11: 48, 0x12: 46, 0x13: 32, 0x4c: 1, 0x59: 57}


def stream(seed):
    rnd = random.Random(seed)
    opts, want = [], {0: [], 1: [], 2: []}
    button_events = []
    # Buttons: each press may bounce twice (1 ms presses 2 ms apart) before
    # it is held; a press and the next are well apart.
    for button, code in (("power", 116), ("eject", 161)):
        t = START_MS + rnd.randrange(0, 200) + (0 if button == "power" else 7)
        while t < START_MS + LENGTH_MS - 400:
            for _ in range(rnd.randrange(0, 3)):
                opts += ["--press", f"{button}@{t}ms/1ms"]
                t += 2
            hold = rnd.randrange(20, 150)
            opts += ["--press", f"{button}@{t}ms/{hold}ms"]
            button_events += [(t, code, 1), (t + hold, code, 0)]
            t += hold + rnd.randrange(60, 300)
    # The two buttons' reports come in the order of their edges (their
    # debounce delays are equal); edges of the two closer than the tick are
    # kept apart by the stream.
    want[0] = [(code, value) for _, code, value in sorted(button_events)]
    # Controller states, each held at least three poll periods.
    state = 0
    t = START_MS
    while t < START_MS + LENGTH_MS - 300:
        new = 0
        for _, bit in PAD_KEYS:
            if rnd.random() < 0.3:
                new |= bit
        opts += ["--si", f"1@{t}ms:buttons=0x{new:04x}"]
        for code, bit in PAD_KEYS:
            if (state ^ new) & bit:
                want[1].append((code, 1 if new & bit else 0))
        state = new
        t += rnd.randrange(60, 200)
    opts += ["--si", f"1@{t}ms:buttons=0x0000"]
    for code, bit in PAD_KEYS:
        if state & bit:
            want[1].append((code, 0))
    # Keyboard: up to three scancodes held, in slots.
    old = [0, 0, 0]
    down = set()
    t = START_MS + 30
    while t < START_MS + LENGTH_MS - 300:
        n = rnd.randrange(0, 4)
        new = rnd.sample(sorted(KEYBOARD), n) + [0] * (3 - n)
        opts += ["--si", f"4@{t}ms:keys=" + "/".join(f"{c:x}" for c in new if c)]
        for c in old:
            if c and c not in new and KEYBOARD[c] in down:
                want[2].append((KEYBOARD[c], 0))
                down.discard(KEYBOARD[c])
        for c in new:
            if c and KEYBOARD[c] not in down:
                want[2].append((KEYBOARD[c], 1))
                down.add(KEYBOARD[c])
        old = new
        t += rnd.randrange(60, 200)
    opts += ["--si", f"4@{t}ms:keys="]
    for c in old:
        if c and KEYBOARD[c] in down:
            want[2].append((KEYBOARD[c], 0))
            down.discard(KEYBOARD[c])
    return opts, want


def main(argv):
    if len(argv) != 5:
        raise SystemExit(__doc__)
    wiisim, bootpack, ramdisk, seed = argv[1], argv[2], argv[3], int(argv[4])
    opts, want = stream(seed)
    cmdline = "norandmaps console=usbgeckocon1 -- /bin/sh /test/run-stream"  # the stream lasts 8 s
    proc = subprocess.run([wiisim, "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                           "--time-limit", "30s", "--si", "1@0s:controller", "--si", "4@0s:keyboard", *opts, bootpack],
                          capture_output=True, text=True, errors="replace", timeout=900)
    out = proc.stdout
    if "# stream: ready" not in out:
        print(out[-3000:])
        print("stream: the reader did not start")
        return 1
    got = {0: [], 1: [], 2: []}
    for dev, code, value in re.findall(r"(?m)^# ev (\d) (\d+) (-?\d+)\s*$", out):
        if int(value) != 2:  # autorepeat of a held key is the core's, not the stream's
            got[int(dev)].append((int(code), int(value)))
    # Each button on its own: edges of the two buttons within one tick may
    # be reported in either order.
    for d in (got, want):
        d[0] = sorted(d[0], key=lambda e: e[0])
    failed = False
    for dev, name in ((0, "buttons"), (1, "controller"), (2, "keyboard")):
        if got[dev] != want[dev]:
            failed = True
            print(f"stream {seed}: {name}: got {len(got[dev])} events, expected {len(want[dev])}")
            for i, (g, w) in enumerate(zip(got[dev] + [None] * len(want[dev]), want[dev] + [None] * len(got[dev]))):
                if g != w:
                    print(f"  first difference at {i}: got {g}, expected {w}")
                    break
        else:
            print(f"stream {seed}: {name}: {len(got[dev])} events as predicted")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
