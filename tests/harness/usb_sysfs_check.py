#!/usr/bin/env python3
"""Compares the test device's sysfs files, as the USB ktest boot printed
them ("# usbsysfs NAME VALUE"), with the console model's definition of the
device (wiisim --usb-describe test).

  usb_sysfs_check.py WIISIM BOOT_LOG
"""
import os
import re
import subprocess
import sys

SKIP = 77


def main(wiisim, log):
    if not os.path.exists(log):
        print("usb_sysfs_check: no boot log (the USB boot did not run)")
        return SKIP
    seen = {}
    for line in open(log, errors="replace"):
        m = re.search(r"# usbsysfs (\S+) ?(.*)$", line)
        if m:
            seen[m.group(1)] = m.group(2).strip()
    out = subprocess.run([wiisim, "--usb-describe", "test"], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    device, configs = bytes.fromhex(lines[0]), []
    strings = {}
    for l in lines[1:]:
        if l.startswith("string "):
            _, idx, *text = l.split(" ", 2)
            strings[int(idx)] = text[0] if text else ""
        else:
            configs.append(bytes.fromhex(l))
    le16 = lambda b, o: b[o] | b[o + 1] << 8
    want = {
        "idVendor": f"{le16(device, 8):04x}",
        "idProduct": f"{le16(device, 10):04x}",
        "bcdDevice": f"{le16(device, 12):04x}",
        "manufacturer": strings[device[14]],
        "product": strings[device[15]],
        "serial": strings[device[16]],
        "speed": "480",
        "bNumConfigurations": str(device[17]),
        "descriptors": (device + b"".join(configs)).hex(),
    }
    bad = 0
    for k, v in want.items():
        got = seen.get(k)
        if got != v:
            print(f"usb_sysfs_check: {k}: sysfs shows {got!r}, the model defines {v!r}")
            bad += 1
        else:
            print(f"usb_sysfs_check: {k} = {v}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
