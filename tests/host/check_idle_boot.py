#!/usr/bin/env python3
"""Boots bootpack in the console model for 10 s of virtual time and judges
the interrupt and clock lines of the boot log and the idle loop: while the
kernel idles the processor naps, so the run executes only a small part of
the instructions a busy processor would (10 s at 729 MHz)."""
import re
import subprocess
import sys

wiisim, bootpack = sys.argv[1], sys.argv[2]
proc = subprocess.run([wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "10s", bootpack],
                      capture_output=True, text=True, errors="replace", timeout=300)
out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout)
expected = [
    r"^NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16$",
    r"^time_init: decrementer frequency = 60\.750000 MHz$",
    r"^clocksource: timebase mult\[[0-9a-f]+\] shift\[\d+\] registered$",
    r"^clockevent: decrementer mult\[[0-9a-f]+\] shift\[\d+\] cpu\[0\]$",
    r"^clocksource: Switched to clocksource timebase$",
]
failed = False
for pat in expected:
    if not re.search(pat, out, re.M):
        print(f"missing /{pat}/")
        failed = True
m = re.search(r"wiisim: virtual-time limit reached \(limit\) after (\d+) instructions", proc.stderr)
if proc.returncode != 3 or not m:
    print(f"the run did not end at its time limit (status {proc.returncode}):\n{proc.stderr[-2000:]}")
    sys.exit(1)
insns = int(m.group(1))
print(f"10 s of virtual time in {insns} instructions")
# A busy processor would execute 7.29e9; napping leaves the tick's work.
if insns > 500_000_000:
    print("the idle loop does not nap")
    failed = True
sys.exit(1 if failed else 0)
