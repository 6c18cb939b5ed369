#!/usr/bin/env python3
"""The streams the LZO ktest printed ("# lzo-stream NAME OFFSET HEX" in a
ktest shard's log) decompress with Debian's LZO library (python3-lzo) to
the pages the build gave the ktest (made again from their seeds).

  check_lzo_streams.py LOG...
"""
import os
import re
import sys

import lzo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lzo_ktest_data import pages  # noqa: E402

SKIP = 77


def main(logs):
    streams, ends = {}, {}
    for log in logs:
        if not os.path.exists(log):
            continue
        for line in open(log, errors="replace"):
            m = re.match(r"# lzo-stream (\w+) (\d+) ([0-9a-f]+)$", line.strip())
            if m:
                streams.setdefault(m.group(1), {})[int(m.group(2))] = bytes.fromhex(m.group(3))
            m = re.match(r"# lzo-stream (\w+) end (\d+)$", line.strip())
            if m:
                ends[m.group(1)] = int(m.group(2))
    if not ends:
        print("no ktest shard printed LZO streams")
        return SKIP
    want = pages()
    failed = 0
    for name, n in ends.items():
        data = b"".join(chunk for _, chunk in sorted(streams.get(name, {}).items()))
        if len(data) != n:
            print(f"{name}: {len(data)} of {n} stream bytes printed")
            failed += 1
            continue
        if lzo.decompress(data, False, 4096) != want[name]:
            print(f"{name}: python3-lzo restores other bytes")
            failed += 1
        else:
            print(f"{name}: python3-lzo restores the page from the kernel's {n}-byte stream")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
