#!/usr/bin/env python3
"""The console's clock survives a power-off when the model keeps its
battery in a file (--rtc-file): one boot sets the time through /dev/rtc0
(as a clock tool does), the next boot, an hour later by the host's clock,
reads it back.  The host's clock is fixed (--host-clock) so the runs repeat.

usage: rtc_file_boot.py WIISIM BOOTPACK RAMDISK DIR

The time read must be the time set plus the hour the model was off plus
the monotonic time between the set and the read within each boot: within
a second (the counter counts whole seconds).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "user"))
import user_tests  # noqa: E402

HOST = 1800000000
OFF = 3600
SET = 1900000000
LINE = re.compile(r"^# rtc-clock: (set|read) (\d+) at (\d+)$", re.M)


def boot(wiisim, bootpack, ramdisk, log, script, host_clock, state):
    cmdline = f"norandmaps console=usbgeckocon1 single -- /bin/sh {script}"
    status = user_tests.boot(wiisim, bootpack, ramdisk, log, cmdline=cmdline, end="# scripted suites: end",
                             options=["--host-clock", str(host_clock), "--rtc-file", state], time_limit="20s")
    if status:
        return status, None
    m = LINE.search(open(log).read())
    if not m:
        print(f"rtc_file_boot: no clock line in {log}")
        return 1, None
    return 0, (int(m.group(2)), int(m.group(3)))


def main(wiisim, bootpack, ramdisk, work):
    os.makedirs(work, exist_ok=True)
    state = os.path.join(work, "rtc.state")
    if os.path.exists(state):
        os.remove(state)
    status, first = boot(wiisim, bootpack, ramdisk, os.path.join(work, "set.log"), "/test/run-rtcfile-set", HOST,
                         state)
    if status:
        return status
    if not os.path.exists(state):
        print("rtc_file_boot: the model made no state file")
        return 1
    # The first run's host time ran with its virtual time; the next powers
    # on an hour after the first did, by the host's clock.
    status, second = boot(wiisim, bootpack, ramdisk, os.path.join(work, "read.log"), "/test/run-rtcfile-read",
                          HOST + OFF, state)
    if status:
        return status
    (set_to, set_at), (read, read_at) = first, second
    if set_to != SET:
        print(f"rtc_file_boot: set {set_to}, not {SET}")
        return 1
    # Monotonic time starts at the same point of both boots: the clock ran
    # the hour, less the set's time into the first boot, plus the read's
    # into the second.
    expected = SET + OFF + (read_at - set_at) / 1e9
    print(f"rtc_file_boot: set {SET} at {set_at / 1e9:.3f} s, read {read} at {read_at / 1e9:.3f} s "
          f"after {OFF} s off: expected {expected:.3f}")
    if abs(read - expected) > 1:
        print(f"rtc_file_boot: the clock read {read}, {read - expected:+.3f} s from the time kept")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
