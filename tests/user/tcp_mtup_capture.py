#!/usr/bin/env python3
"""The outside judge of the loss-recovery suite's path-MTU probing run: two
streams over 127.0.0.1 with lo at MTU 1500 and 3000 and "tcp_mtu_probing"
2. tshark reads the client's data segments of each stream: the first ones
carry the "tcp_base_mss" payload (1024: the floor is the MTU of that segment
size with its 32 header bytes, time stamps included), larger probes follow, no packet exceeds the MTU, and the stream ends within the
search threshold (8 bytes) of the largest payload the MTU allows (MTU - 52).

  tcp_mtup_capture.py LOG
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

# The probe floor: MTU = 1024 + 32 (TCP header with time stamps) + 20; its
# segment size is that MTU less the same headers.
BASE_PAYLOAD = (1024 + 32 + 20) - 20 - 32
THRESHOLD = 8


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_mtup_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcploss-mtup")
    with open(sys.argv[1], errors="replace") as f:
        runs = [(int(m.group(1)), int(m.group(2))) for m in re.finditer(r"# TCP-MTUP (\d+) (\d+)", f.read())]
    if len(runs) != 2:
        fail("%d probing runs in the boot log, not 2" % len(runs))
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "mtup.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        for mtu, port in runs:
            rows = tshark(cap, ["ip.len", "tcp.len"], "tcp.srcport == %d" % port)
            if not rows:
                fail("MTU %d: no segment from port %d" % (mtu, port))
            too_big = [r for r in rows if int(r[0]) > mtu]
            if too_big:
                fail("MTU %d: a packet of %s bytes" % (mtu, too_big[0][0]))
            data = [int(r[1]) for r in rows if int(r[1]) > 0]
            if len(data) < 20:
                fail("MTU %d: %d data segments" % (mtu, len(data)))
            if data[0] != BASE_PAYLOAD:
                fail("MTU %d: the first data segment carries %d bytes, not %d" % (mtu, data[0], BASE_PAYLOAD))
            if not any(n > BASE_PAYLOAD for n in data):
                fail("MTU %d: no probe larger than %d bytes" % (mtu, BASE_PAYLOAD))
            best = max(data[len(data) // 2:])
            if not mtu - 52 - THRESHOLD <= best <= mtu - 52:
                fail("MTU %d: the segments end at %d bytes, not within %d of %d" % (mtu, best, THRESHOLD, mtu - 52))
            print("MTU %d: %d data segments, from %d up to %d bytes" % (mtu, len(data), data[0], best))
    print("tcp_mtup_capture: ok")


if __name__ == "__main__":
    main()
