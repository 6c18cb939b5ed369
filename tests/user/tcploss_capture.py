#!/usr/bin/env python3
"""The outside judges of the loss-recovery suite's capture on lo (frames cut
to their headers): scapy counts, per direction, the data segments that carry
only bytes sent before, which must equal the sender's retransmission count
the suite printed ("# tcploss-retrans PORT COUNT"); tshark must find SACK
and D-SACK blocks in the ACKs.

  tcploss_capture.py LOG
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

try:
    from scapy.all import IP, TCP, rdpcap  # noqa: E402
except ImportError:
    fail("scapy is missing (scripts/install-deps installs python3-scapy)")


def covered(spans, lo, hi):
    """Whether [lo, hi) lies inside the union of the sorted spans."""
    for a, b in spans:
        if a <= lo < b:
            if hi <= b:
                return True
            lo = b
        elif a > lo:
            return False
    return False


def add(spans, lo, hi):
    spans.append((lo, hi))
    spans.sort()
    merged = []
    for a, b in spans:
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    spans[:] = merged


def main():
    if len(sys.argv) != 2:
        fail("usage: tcploss_capture.py LOG")
    raw, _ = cut(sys.argv[1], "tcploss-lo")
    with open(sys.argv[1], errors="replace") as f:
        want = {int(p): int(n) for p, n in re.findall(r"# tcploss-retrans (\d+) (\d+)", f.read())}
    if len(want) != 2:
        fail("no retransmission counts for both ends in the boot log")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tcploss.pcap")
        with open(path, "wb") as f:
            f.write(raw)
        spans, isn, counted = {}, {}, {p: 0 for p in want}
        for pkt in rdpcap(path):
            if IP not in pkt or TCP not in pkt:
                continue
            ip, tcp = pkt[IP], pkt[TCP]
            if tcp.sport not in want:
                continue
            payload = ip.len - ip.ihl * 4 - tcp.dataofs * 4
            if tcp.flags & 0x02:
                isn[tcp.sport] = tcp.seq
                continue
            if payload <= 0 or tcp.sport not in isn:
                continue
            lo = (tcp.seq - isn[tcp.sport]) % (1 << 32)
            s = spans.setdefault(tcp.sport, [])
            if covered(s, lo, lo + payload):
                counted[tcp.sport] += 1
            add(s, lo, lo + payload)
        for port, n in want.items():
            print("tcploss_capture: port %d sent %d segments again, its record says %d" % (port, counted[port], n))
            if counted[port] != n:
                fail("port %d: %d segments carried only old bytes, the sender counted %d" % (port, counted[port], n))
            if n == 0:
                fail("port %d: nothing was sent again at 10%% loss" % port)
        if not tshark(path, ["frame.number"], "tcp.options.sack_le"):
            fail("tshark finds no SACK block")
        if not tshark(path, ["frame.number"], "tcp.options.sack.dsack_le"):
            fail("tshark finds no D-SACK block")
    print("tcploss_capture: ok")


if __name__ == "__main__":
    main()
