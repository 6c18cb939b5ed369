#!/usr/bin/env python3
"""Judges the USB bounce boot: the model flickers the connection of root
port 3 for 80 ms and of port 4 for 10 s from 2 s on (--usb-bounce), each
with a test device plugged in then.  The hub's debounce needs 100 ms of a
steady connection within 2000 ms, checked every 25 ms:

- port 3's bounce is debounced away: the device is enumerated, no failure;
- port 4 is never steady: "connect-debounce failed" after exactly 80
  sleeps of the debounce loop (81 status reads, 2000 ms and the sleeps'
  rounding), and no device.

usage: usb_bounce_check.py LOG
"""
import os
import re
import sys

SKIP = 77


def reads(text, port):
    return [float(t) for t in re.findall(rf"(?m)^\[dev\] ehci: port {port} connect bounces \(read \d+ at ([\d.]+) s\)$",
                                         text)]


def main(log):
    if not os.path.exists(log):
        print("usb_bounce_check: no boot log (the boot test did not run)")
        return SKIP
    text = open(log, errors="replace").read()
    failed = []
    if "usb 1-3: new high-speed USB device number" not in text:
        failed.append("the device on port 3 was not enumerated after its short bounce")
    if re.search(r"usb1-port3: connect-debounce failed", text):
        failed.append("port 3's short bounce failed the debounce")
    if len(reads(text, 3)) < 2:
        failed.append("port 3 never bounced")
    if not re.search(r"(?m)usb1-port4: connect-debounce failed$", text):
        failed.append("no connect-debounce failure on port 4")
    if "usb 1-4: new" in text:
        failed.append("a device was enumerated on the never-steady port 4")
    # The debounce loop's iterations: reads closer than 1 ms belong to one
    # (the status read and the change clear); the first run of iterations
    # 20-40 ms apart is the loop.
    t = reads(text, 4)
    steps = [t[0]] if t else []
    for x in t[1:]:
        if x - steps[-1] > 0.001:
            steps.append(x)
    run = []
    for x in steps:
        if run and not (0.020 <= x - run[-1] <= 0.040):
            if len(run) > 1:
                break
            run = []
        run.append(x)
    span_ms = (run[-1] - run[0]) * 1000 if len(run) > 1 else 0
    print(f"usb_bounce_check: port 4 debounce loop: {len(run)} status reads over {span_ms:.3f} ms")
    if len(run) != 81 or not 2000 <= span_ms <= 2160:
        failed.append(f"the loop gave up after {len(run)} reads and {span_ms:.3f} ms, not 81 and 2000 ms")
    for f in failed:
        print("usb_bounce_check:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
