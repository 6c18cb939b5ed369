#!/usr/bin/env python3
"""Judges the model's trace of the SD card with extension registers
(--sd-ext, the storage ext boot): the cache was turned on before the first
block write, a cache flush followed the write of the suite's sector (its
fsync), and the power-off notification came after the last block write and
before the power went off.

usage: sd_ext_trace.py LOG SECTOR
"""
import os
import re
import sys

SKIP = 77


def main(log, sector):
    if not os.path.exists(log):
        print("sd_ext_trace: no boot log (the boot test did not run)")
        return SKIP
    trace = re.findall(r"(?m)^\[dev\] (.*)$", open(log, errors="replace").read())
    writes = [i for i, l in enumerate(trace) if re.match(r"sdhci0: CMD2[45] arg ", l)]
    ours = [i for i, l in enumerate(trace) if re.match(rf"sdhci0: CMD2[45] arg 0x{int(sector):08x} ", l)]
    cache_on = [i for i, l in enumerate(trace) if l == "sd: cache on"]
    flushes = [i for i, l in enumerate(trace) if l == "sd: cache flush"]
    notes = [i for i, l in enumerate(trace) if l == "sd: power-off notification"]
    off = [i for i, l in enumerate(trace) if l == "gpio: SHUTDOWN asserted"]
    failed = []
    if not writes or not ours:
        failed.append(f"no block writes traced ({len(writes)}), or none of sector {sector}")
    if not cache_on or (writes and cache_on[0] > writes[0]):
        failed.append("the cache was not turned on before the first write")
    if ours and not any(f > ours[-1] for f in flushes):
        failed.append(f"no cache flush after the write of sector {sector}")
    if len(notes) != 1:
        failed.append(f"{len(notes)} power-off notifications, not 1")
    elif writes and notes[0] < writes[-1]:
        failed.append("a block write came after the power-off notification")
    if not off or (notes and notes[-1] > off[0]):
        failed.append("the power went off before the notification, or never")
    for f in failed:
        print("sd_ext_trace:", f)
    print(f"sd_ext_trace: {len(writes)} writes, {len(flushes)} flushes, notification at {notes}, power-off at {off}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
