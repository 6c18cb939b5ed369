#!/usr/bin/env python3
"""The root hubs' first activation does not hold up the boot: the hub
driver powers the ports and leaves the power-on-to-good wait (20 ms on the
EHCI root hub, whose bPwrOn2PwrGood is 10) to its delayed work, so the
line after "hub 1-0:1.0: 4 ports detected" follows within a tick (4 ms)
instead of after the wait.  Each root hub is still announced, in order.

  root_hub_test.py WIISIM BOOTPACK
"""
import re
import subprocess
import sys

HUBS = ["hub 1-0:1.0: 4 ports detected", "hub 2-0:1.0: 4 ports detected", "hub 3-0:1.0: 2 ports detected"]
TICK = 0.004


def main(argv):
    wiisim, bootpack = argv[1:3]
    proc = subprocess.run([wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "700ms", bootpack],
                          capture_output=True, text=True, errors="replace", timeout=300)
    lines = [(float(m.group(1)), m.group(2)) for m in
             re.finditer(r"(?m)^\[\s*(\d+\.\d{6})\] (.*?)\r?$", proc.stdout)]
    texts = [t for _, t in lines]
    at = -1
    for hub in HUBS:
        if hub not in texts[at + 1:]:
            print(f"root hub: missing (in order): {hub!r}")
            return 1
        at = texts.index(hub, at + 1)
    first = texts.index(HUBS[0])
    gap = lines[first + 1][0] - lines[first][0]
    print(f"{HUBS[0]!r} -> {lines[first + 1][1]!r}: {gap * 1000:.3f} ms")
    if gap >= TICK:
        print(f"root hub: the boot waited {gap * 1000:.3f} ms after the first root hub, more than a tick")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
