#!/usr/bin/env python3
"""Judges the OHCI driver's interrupt tree by what the model's controller
walks.  The USB ktest boot queues interrupt EDs of several polling
intervals on an empty tree and prints, in the order it queued them, each
ED's address, interval and load ("# ohciperiodic ed ADDR interval N load L")
and the frames in which all were scheduled ("# ohciperiodic frames F0 F1").
The model's --ohci-periodic-log lists each frame slot's chain of ED
addresses whenever it changes.  This judge places the EDs itself: each on
the branch 0..interval-1 of least load (any of equals) among those
where every slot it would use stays within 900 us, in every slot of that
branch, after the EDs of longer interval; and checks that the chain the
controller walked in every slot 0-31 at the end of the window is that
placement (EDs of equal interval in any order among themselves), and that
nothing changed in the second half of the window.

  ohci_periodic_check.py BOOT_LOG PERIODIC_LOG
"""
import os
import re
import sys

SKIP = 77
SLOTS = 32
BUDGET = 900


def place(eds, walked):
    """The chains of every slot; of branches that tie for least load, the
    one the controller walked the ED in (when it is one of them)."""
    load = [0] * SLOTS
    chains = [[] for _ in range(SLOTS)]  # (interval, address), in walk order
    for addr, interval, ed_load in eds:
        fits = [b for b in range(interval) if all(load[s] + ed_load <= BUDGET for s in range(b, SLOTS, interval))]
        if not fits:
            raise SystemExit(f"ohci_periodic_check: no branch for the ED at {addr:#x}")
        least = [b for b in fits if load[b] == min(load[f] for f in fits)]
        seen = sorted(s for s in range(SLOTS) if addr in walked[s])
        branch = seen[0] if seen and seen[0] in least else least[0]
        for s in range(branch, SLOTS, interval):
            chain = chains[s]
            at = next((k for k, (iv, _) in enumerate(chain) if iv < interval), len(chain))
            chain.insert(at, (interval, addr))
            load[s] += ed_load
    return [[a for _, a in c] for c in chains]


def main(boot_log, periodic_log):
    if not os.path.exists(boot_log) or not os.path.exists(periodic_log):
        print("ohci_periodic_check: no boot or periodic log (the USB boot did not run)")
        return SKIP
    eds, window = [], None
    for line in open(boot_log, errors="replace"):
        m = re.search(r"# ohciperiodic ed 0x([0-9a-f]+) interval (\d+) load (\d+)", line)
        if m:
            eds.append((int(m.group(1), 16), int(m.group(2)), int(m.group(3))))
        m = re.search(r"# ohciperiodic frames (\d+) (\d+)", line)
        if m:
            window = (int(m.group(1)), int(m.group(2)))
    if not eds or not window:
        print("ohci_periodic_check: the boot log has no placement report")
        return 1
    first, last = window
    if last - first <= SLOTS:
        print(f"ohci_periodic_check: the window {first}..{last} does not cover every slot")
        return 1
    addrs = {a for a, _, _ in eds}
    entries = []  # (controller, frame, slot, chain)
    for line in open(periodic_log):
        m = re.match(r"(\S+) frame (\d+) slot (\d+):(.*)$", line)
        if not m:
            print(f"ohci_periodic_check: malformed line {line!r}")
            return 1
        entries.append((m.group(1), int(m.group(2)), int(m.group(3)), [int(w, 16) for w in m.group(4).split()]))
    names = [e[0] for e in entries if first < e[1] <= last and addrs & set(e[3])]
    if not names:
        print("ohci_periodic_check: no controller walked the reported EDs in the window")
        return 1
    name = names[0]
    state = [[] for _ in range(SLOTS)]
    previous = -1
    failed = False
    for ctl, frame, slot, chain in entries:
        if ctl != name:
            continue
        if frame < previous:
            print(f"ohci_periodic_check: {name}'s frame numbers go back ({previous} -> {frame})")
            return 1
        previous = frame
        if frame > last:
            break
        if frame > first + SLOTS:
            print(f"ohci_periodic_check: slot {slot} changed in frame {frame}, inside the settled window")
            failed = True
        state[slot] = chain
    want = place(eds, state)
    interval_of = {a: iv for a, iv, _ in eds}
    for s in range(SLOTS):
        # EDs of one interval may stand in any order among themselves.
        walked = [interval_of.get(a) for a in state[s]]
        if walked != [interval_of[a] for a in want[s]] or sorted(state[s]) != sorted(want[s]):
            print(f"ohci_periodic_check: slot {s}: the controller walks {[hex(a) for a in state[s]]}, "
                  f"the placement gives {[hex(a) for a in want[s]]}")
            failed = True
    if failed:
        return 1
    print(f"ohci_periodic_check: {len(eds)} EDs, all 32 slots of {name} as placed")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
