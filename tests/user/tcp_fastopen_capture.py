#!/usr/bin/env python3
"""tshark judges the fast-open exchange the loss-recovery suite captured on
lo: a SYN asks for a cookie, a SYN-ACK hands one out, SYNs carry data with
a cookie the server gave, and their SYN-ACKs acknowledge that data.

  tcp_fastopen_capture.py LOG
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

SYN = "tcp.flags.syn==1 && tcp.flags.ack==0"
SYNACK = "tcp.flags.syn==1 && tcp.flags.ack==1"


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_fastopen_capture.py LOG")
    raw, _ = cut(sys.argv[1], "tcploss-fo")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fastopen.pcap")
        with open(path, "wb") as f:
            f.write(raw)
        if not tshark(path, ["frame.number"], SYN + " && tcp.options.tfo.request"):
            fail("no SYN asks for a fast-open cookie")
        given = {row[0] for row in tshark(path, ["tcp.options.tfo.cookie"], SYNACK + " && tcp.options.tfo.cookie")}
        if not given:
            fail("no SYN-ACK carries a cookie")
        used = tshark(path, ["tcp.options.tfo.cookie", "tcp.len"], SYN + " && tcp.len > 0 && tcp.options.tfo.cookie")
        if len(used) < 2:
            fail("%d SYNs carry data with a cookie, 2 expected" % len(used))
        for cookie, n in used:
            if cookie not in given:
                fail("a SYN's cookie %s was never handed out" % cookie)
        acked = tshark(path, ["tcp.ack"], SYNACK + " && tcp.ack > 1")
        if len(acked) < 2:
            fail("%d SYN-ACKs acknowledge SYN data, 2 expected" % len(acked))
        print("fastopen_capture: %d cookies handed out, %d data SYNs, acknowledged %s" %
              (len(given), len(used), ",".join(r[0] for r in acked)))
    print("fastopen_capture: ok")


if __name__ == "__main__":
    main()
