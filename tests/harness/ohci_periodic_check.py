#!/usr/bin/env python3
"""Judges the OHCI driver's interrupt tree by what the model's controller
walks.  The periodic ktest boot queues a read on each interrupt IN
endpoint of the model's "intervals" device, on an empty tree, and prints,
in the order it queued them, each ED's address and load
("# ohciperiodic ed ADDR load L") and the frames in which all were
scheduled ("# ohciperiodic frames F0 F1").  The model's
--ohci-periodic-log lists each frame slot's chain of EDs whenever it
changes, each ED with the function address and endpoint number it names.
An ED's polling period comes from the device's own endpoint descriptor
(wiisim --usb-describe intervals): the largest power of two, up to 32,
not above its bInterval; its load too, the bus time of one full-speed
interrupt transaction of its wMaxPacketSize, which the driver's reported
load must equal.  This judge checks that each ED is walked in the
slots of one branch of that period, and places the EDs itself: each on
the branch 0..period-1 of least load (any of equals) among those where
every slot it would use stays within 900 us, in every slot of that branch,
after the EDs of longer period; and checks that the chain the controller
walked in every slot 0-31 at the end of the window is that placement (EDs
of equal period in any order among themselves), and that nothing changed
in the second half of the window.

  ohci_periodic_check.py WIISIM BOOT_LOG PERIODIC_LOG
"""
import os
import re
import subprocess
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


def full_speed_interrupt_load(max_packet):
    """Microseconds of bus time of one full-speed interrupt transaction of
    max_packet bytes, by the USB 2.0 formula (bit time = bytes x 56 / 6)."""
    bit_time = max_packet * 56 // 6
    return (8354 * (31 + 10 * bit_time) // 1000 + 9107 + 1000) // 1000


def device_endpoints(wiisim):
    """Endpoint number -> (polling period, load in us) of each interrupt IN
    endpoint the device's configuration descriptor lists; the load from
    the endpoint's wMaxPacketSize at full speed, the only speed a device
    with a 64-byte control endpoint has behind the OHCI controller."""
    out = subprocess.run([wiisim, "--usb-describe", "intervals"], capture_output=True, text=True,
                         check=True).stdout
    device = bytes.fromhex(out.splitlines()[0])
    if device[7] != 64:
        raise SystemExit(f"ohci_periodic_check: the device's control endpoint takes {device[7]} bytes, not 64")
    config = bytes.fromhex(out.splitlines()[1])
    periods, at = {}, 0
    while at + 1 < len(config) and config[at] >= 2:
        length, kind = config[at], config[at + 1]
        if kind == 5 and config[at + 2] & 0x80 and config[at + 3] & 3 == 3:
            interval = config[at + 6]
            if interval == 0:
                raise SystemExit(f"ohci_periodic_check: endpoint {config[at + 2]:#x} has bInterval 0")
            period = 1
            while period * 2 <= min(interval, SLOTS):
                period *= 2
            max_packet = (config[at + 4] | config[at + 5] << 8) & 0x7ff
            periods[config[at + 2] & 0xf] = (period, full_speed_interrupt_load(max_packet))
        at += length
    return periods


def main(wiisim, boot_log, periodic_log):
    if not os.path.exists(boot_log) or not os.path.exists(periodic_log):
        print("ohci_periodic_check: no boot or periodic log (the USB boot did not run)")
        return SKIP
    periods = device_endpoints(wiisim)
    if len(periods) != 7:
        print(f"ohci_periodic_check: the device describes {len(periods)} interrupt IN endpoints, not 7")
        return 1
    reported, window = [], None
    for line in open(boot_log, errors="replace"):
        m = re.search(r"# ohciperiodic ed 0x([0-9a-f]+) load (\d+)", line)
        if m:
            reported.append((int(m.group(1), 16), int(m.group(2))))
        m = re.search(r"# ohciperiodic frames (\d+) (\d+)", line)
        if m:
            window = (int(m.group(1)), int(m.group(2)))
    if not reported or not window:
        print("ohci_periodic_check: the boot log has no placement report")
        return 1
    first, last = window
    if last - first <= SLOTS:
        print(f"ohci_periodic_check: the window {first}..{last} does not cover every slot")
        return 1
    addrs = {a for a, _ in reported}
    entries = []  # (controller, frame, slot, chain)
    named = {}  # ED address -> (function address, endpoint number)
    for line in open(periodic_log):
        m = re.match(r"(\S+) frame (\d+) slot (\d+):((?: 0x[0-9a-f]+\(\d+\.\d+\))*)$", line)
        if not m:
            print(f"ohci_periodic_check: malformed line {line!r}")
            return 1
        chain = []
        for ed, fa, en in re.findall(r"0x([0-9a-f]+)\((\d+)\.(\d+)\)", m.group(4)):
            chain.append(int(ed, 16))
            if int(m.group(2)) <= last:
                named[int(ed, 16)] = (int(fa), int(en))
        entries.append((m.group(1), int(m.group(2)), int(m.group(3)), chain))
    names = [e[0] for e in entries if first < e[1] <= last and addrs & set(e[3])]
    if not names:
        print("ohci_periodic_check: no controller walked the reported EDs in the window")
        return 1
    name = names[0]
    # Each reported ED, by the endpoint the controller saw it name, with the
    # period that endpoint's own descriptor gives.
    missing = [hex(a) for a in addrs if a not in named]
    if missing:
        print(f"ohci_periodic_check: the controller never walked the EDs {missing}")
        return 1
    endpoints = sorted(named[a] for a in addrs)
    if len({fa for fa, _ in endpoints}) != 1 or [en for _, en in endpoints] != sorted(periods):
        print(f"ohci_periodic_check: the EDs name {endpoints}, not each of the device's endpoints {sorted(periods)} once")
        return 1
    # Period and load from the device's descriptors; the driver's own
    # report of a load must agree.
    eds = [(a,) + periods[named[a][1]] for a, _ in reported]
    wrong = [f"endpoint {named[a][1]}: {load} us, not {periods[named[a][1]][1]}"
             for a, load in reported if load != periods[named[a][1]][1]]
    if wrong:
        print(f"ohci_periodic_check: the driver reports loads {wrong}")
        return 1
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
    for addr, period, _ in eds:
        slots = [s for s in range(SLOTS) if addr in state[s]]
        if not slots or slots != list(range(slots[0] % period, SLOTS, period)):
            print(f"ohci_periodic_check: endpoint {named[addr][1]} (period {period} ms) is walked in slots {slots}")
            failed = True
    want = place(eds, state)
    interval_of = {a: iv for a, iv, _ in eds}
    for s in range(SLOTS):
        # EDs of one period may stand in any order among themselves.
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
