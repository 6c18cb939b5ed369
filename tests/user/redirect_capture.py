#!/usr/bin/env python3
"""The outside judge of the redirects a forwarding lo sent in the ICMP
suite: tshark decodes each as an ICMP redirect for host (type 5, code 1) to
the sender 10.0.0.12 (from lo's address 10.0.0.1) naming gateway 192.168.50.3, with good IP and ICMP
checksums, quoting the forwarded datagram's header (10.0.0.12 -> 10.9.6.9,
UDP); four of them, as the rate limit allowed.

  redirect_capture.py LOG
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

# Outer and quoted headers: sources, destinations, protocols, checksums.
WANT = ["10.0.0.1,10.0.0.12", "10.0.0.12,10.9.6.9", "1,17", "1,1", "5", "1", "192.168.50.3", "1"]


def main():
    if len(sys.argv) != 2:
        fail("usage: redirect_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "redirect-lo")
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "redirect.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        if tshark(cap, ["frame.number"], "_ws.malformed"):
            fail("malformed frames")
        rows = tshark(cap, ["ip.src", "ip.dst", "ip.proto", "ip.checksum.status", "icmp.type", "icmp.code",
                            "icmp.redir_gw", "icmp.checksum.status"])
        if len(rows) != 4:
            fail("%d redirects, the rate limit allowed 4" % len(rows))
        for n, row in enumerate(rows, 1):
            if row != WANT:
                fail("frame %d: %s, expected %s" % (n, row, WANT))
    print("redirect_capture: %d redirects judged" % len(rows))


if __name__ == "__main__":
    main()
