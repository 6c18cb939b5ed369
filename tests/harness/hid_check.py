#!/usr/bin/env python3
"""Judges the HID boot's log against the console model.

  hid_check.py descriptor WIISIM BOOT_LOG
      the game pad's report descriptor as the raw-HID ioctl gave it
      ("# hidraw report descriptor hid-gamepad HEX") equals the model's
      (wiisim --usb-describe hid-gamepad, its "report" line).
  hid_check.py backoff BOOT_LOG
      the keyboard's unanswered polls ("[dev] hid: hid-keyboard: no answer
      at T ms") come in bursts of three; the pauses between the first six
      bursts are the retry delays 13, 26, 52, 104, 104 ms (plus at most one
      polling interval and the completion's latency).
"""
import os
import re
import subprocess
import sys

SKIP = 77
DELAYS = [13, 26, 52, 104, 104]
SLACK_MS = 12  # an 8 ms polling interval, the done queue's frame and the interrupt


def read_log(log):
    if not os.path.exists(log):
        print("hid_check: no boot log (the HID boot did not run)")
        return None
    return open(log, errors="replace").read()


def descriptor(wiisim, log):
    text = read_log(log)
    if text is None:
        return SKIP
    m = re.search(r"(?m)^# hidraw report descriptor hid-gamepad ([0-9a-f]+)$", text)
    if not m:
        print("hid_check: the boot printed no report descriptor")
        return 1
    out = subprocess.run([wiisim, "--usb-describe", "hid-gamepad"], capture_output=True, text=True,
                         check=True).stdout
    want = re.search(r"(?m)^report ([0-9a-f]+)$", out).group(1)
    if m.group(1) != want:
        print(f"hid_check: read {m.group(1)}\nhid_check: model {want}")
        return 1
    return 0


def backoff(log):
    text = read_log(log)
    if text is None:
        return SKIP
    times = [int(t) for t in re.findall(r"(?m)^\[dev\] hid: hid-keyboard: no answer at (\d+) ms$", text)]
    bursts = []
    for t in times:
        if bursts and t - bursts[-1][-1] <= 9:
            bursts[-1].append(t)
        else:
            bursts.append([t])
    if len(bursts) < len(DELAYS) + 1:
        print(f"hid_check: {len(bursts)} bursts of unanswered polls: {bursts}")
        return 1
    failed = 0
    for i, delay in enumerate(DELAYS):
        if len(bursts[i]) != 3:
            print(f"hid_check: burst {i} has {len(bursts[i])} polls: {bursts[i]}")
            failed += 1
        gap = bursts[i + 1][0] - bursts[i][-1]
        if not delay <= gap <= delay + SLACK_MS:
            print(f"hid_check: pause {i} is {gap} ms, want {delay} ms")
            failed += 1
    return 1 if failed else 0


def main(argv):
    if argv[1:2] == ["descriptor"] and len(argv) == 4:
        return descriptor(argv[2], argv[3])
    if argv[1:2] == ["backoff"] and len(argv) == 3:
        return backoff(argv[2])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
