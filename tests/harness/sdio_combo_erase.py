#!/usr/bin/env python3
"""The host's judgement of the combined card's erase boot
(userland/tests/suites/sdiocombo_erase.cpp): every range the suite printed
as cleared reads zero on the image, every other byte of its first 8 MiB
holds the suite's pattern (offset % 251 + 1), and the log shows no I/O
error and no erase error.

usage: sdio_combo_erase.py IMAGE LOG"""
import re
import sys

SIZE = 8 << 20


def main(image, log):
    text = open(log, errors="replace").read()
    cleared = [(int(a), int(n)) for a, n in re.findall(r"^# cleared (\d+) (\d+)$", text, re.M)]
    bad = [] if len(cleared) == 6 else [f"{len(cleared)} of 6 ranges cleared"]
    want = bytearray((i % 251 + 1) for i in range(SIZE))
    for at, n in cleared:
        want[at:at + n] = bytes(n)
    got = open(image, "rb").read()[:SIZE]
    if len(got) < SIZE:
        bad.append(f"the image holds {len(got)} bytes")
    else:
        wrong = [i for i in range(0, SIZE, 512) if got[i:i + 512] != want[i:i + 512]]
        for s in wrong[:10]:
            bad.append(f"sector {s // 512}: {'zeros' if not any(got[s:s + 512]) else 'other bytes'}, "
                       f"{'zeros' if not any(want[s:s + 512]) else 'the pattern'} expected")
        if len(wrong) > 10:
            bad.append(f"{len(wrong)} sectors differ")
    bad += [l for l in text.splitlines() if re.search(r"I/O error|mmc_erase:|Oops|WARNING:|BUG:", l)]
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
