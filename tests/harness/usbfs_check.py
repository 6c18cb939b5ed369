#!/usr/bin/env python3
"""Compares what a user program read through the test device's usbfs file
("# usbfs-read HEX": read() at offset 0; "# usbfs-control HEX": a
GET_DESCRIPTOR control transfer) with the console model's definition of
the device (wiisim --usb-describe test).  read() gives the device
descriptor with its 16-bit fields in the processor's byte order (big-endian
on this console), then the configuration descriptors as the device sent
them; the control transfer gives the device descriptor as sent.

  usbfs_check.py WIISIM BOOT_LOG
"""
import os
import re
import subprocess
import sys

SKIP = 77


def main(wiisim, log):
    if not os.path.exists(log):
        print("usbfs_check: no boot log (the usbfs boot did not run)")
        return SKIP
    seen = {}
    for line in open(log, errors="replace"):
        m = re.search(r"# (usbfs-read|usbfs-control) ([0-9a-f]+)\s*$", line)
        if m:
            seen[m.group(1)] = bytes.fromhex(m.group(2))
    out = subprocess.run([wiisim, "--usb-describe", "test"], capture_output=True, text=True, check=True).stdout
    lines = [l for l in out.splitlines() if not l.startswith("string ")]
    device, configs = bytes.fromhex(lines[0]), [bytes.fromhex(l) for l in lines[1:]]
    swapped = bytearray(device)
    for off in (2, 8, 10, 12):
        swapped[off], swapped[off + 1] = device[off + 1], device[off]
    want = {"usbfs-read": bytes(swapped) + b"".join(configs), "usbfs-control": device}
    bad = 0
    for k, v in want.items():
        got = seen.get(k)
        if got != v:
            print(f"usbfs_check: {k}: the guest read {got.hex() if got else None}, the model defines {v.hex()}")
            bad += 1
        else:
            print(f"usbfs_check: {k} = {v.hex()}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
