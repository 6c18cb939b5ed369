#!/usr/bin/env python3
"""The console log of a boot holds the given lines, in the given order.

  check_boot_lines.py LOG LINE...
"""
import os
import sys

SKIP = 77


def main(log, lines):
    if not os.path.exists(log):
        print("no boot log (the boot did not run)")
        return SKIP
    text = [l.rstrip("\r\n") for l in open(log, errors="replace")]
    at = 0
    for want in lines:
        while at < len(text) and text[at] != want:
            at += 1
        if at == len(text):
            print(f"missing (in order): {want!r}")
            return 1
        at += 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
