#!/usr/bin/env python3
"""The model's slowness report on a guest that writes over its own hot code
after a plain loop: with --slow-report the slow part is reported with the
guest's address inside the rewriting loop, the code page written over and
the blocks decoded again; the plain part is not reported, and without the
option nothing is.  Reported in TAP.

  slow_report.py WIISIM SELFMOD_ELF
"""
import re
import subprocess
import sys

LOOP, LOOP_END, PAGE = 0x00800044, 0x00800050, 0x00800000
# The plain loop runs 0x08000000 passes of one instruction; then a few
# million of the rewriting loop's.
LIMIT = str(0x08000000 + 1_500_000)


def model(wiisim, elf, *extra):
    p = subprocess.run([wiisim, "--gecko", "none", "--insn-limit", LIMIT, *extra, elf],
                       capture_output=True, text=True, timeout=100)
    return p.returncode, p.stderr


def main(argv):
    wiisim, elf = argv[1], argv[2]
    cases = []
    rc, err = model(wiisim, elf, "--slow-report", "0.5/50ms")
    reports = [l for l in err.splitlines() if l.startswith("wiisim: slow: ")]
    cases.append(("the rewriting loop is reported slow", rc == 3 and len(reports) >= 1, err[-2000:]))
    pcs = [int(m, 16) for m in re.findall(r"guest at 0x([0-9a-f]{8})", "\n".join(reports))]
    cases.append(("every report names an address in the rewriting loop",
                  bool(pcs) and all(LOOP <= pc < LOOP_END for pc in pcs), pcs))
    pages = re.findall(r"code pages written most: 0x([0-9a-f]{8}) \((\d+) times\)", "\n".join(reports))
    cases.append(("every report names the loop's page as the one written most",
                  len(pages) == len(reports) and all(int(p, 16) == PAGE and int(n) > 1000 for p, n in pages), pages))
    again = [(int(a), int(b)) for a, b in re.findall(r"(\d+) blocks decoded \((\d+) again on such pages\)",
                                                     "\n".join(reports))]
    cases.append(("the blocks are decoded again as often as the writes throw them away",
                  bool(again) and all(b > 1000 and a - b < 100 for a, b in again), again))
    rc0, err0 = model(wiisim, elf)
    cases.append(("without the option there is no report", rc0 == 3 and "wiisim: slow" not in err0, err0[-500:]))
    print(f"1..{len(cases)}")
    failed = 0
    for n, (name, ok, detail) in enumerate(cases, 1):
        print(f"{'ok' if ok else 'not ok'} {n} - {name}")
        if not ok:
            print(f"# {detail}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
