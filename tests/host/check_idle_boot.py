#!/usr/bin/env python3
"""Boots bootpack in the console model for 10 s of virtual time and judges
the interrupt and clock lines of the boot log and the idle loop: while the
kernel idles the processor naps, so the seconds after the boot execute only
a small part of the instructions a busy processor would (729 MHz). The
idle rate is the difference between a 10 s run and a 5 s one, so that the
boot's own work, which grows with the system, does not count."""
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


def instructions(stderr, status):
    m = re.search(r"wiisim: virtual-time limit reached \(limit\) after (\d+) instructions", stderr)
    if status != 3 or not m:
        print(f"the run did not end at its time limit (status {status}):\n{stderr[-2000:]}")
        sys.exit(1)
    return int(m.group(1))


insns = instructions(proc.stderr, proc.returncode)
short = subprocess.run([wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "5s", bootpack],
                       capture_output=True, text=True, errors="replace", timeout=300)
rate = (insns - instructions(short.stderr, short.returncode)) / 5
print(f"10 s of virtual time in {insns} instructions; {rate:.0f} per second between 5 s and 10 s")
# A busy processor would execute 729e6 a second; napping leaves the tick's work.
if rate > 72_900_000:
    print("the idle loop does not nap")
    failed = True
sys.exit(1 if failed else 0)
