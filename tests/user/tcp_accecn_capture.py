#!/usr/bin/env python3
"""The outside judge of the TCP suite's accurate-ECN exchange on lo
("tcp_ecn" 3): tshark reads the handshake's ACE bits, the ECN field of the
data and the byte counters of the AccECN option.  The SYN carries AE, CWR
and ECE; the SYN-ACK reflects a not-ECT SYN (ACE 2: CWR only) and carries
the option; data leaves ECT(0); each end's option ends up reporting the
ECT(0) bytes it received (20000 from the client, 3000 from the server).

  tcp_accecn_capture.py LOG
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

FIELDS = ["tcp.srcport", "tcp.flags.syn", "tcp.flags.ack", "tcp.flags.ae", "tcp.flags.cwr", "tcp.flags.ece",
          "ip.dsfield.ecn", "tcp.len", "tcp.options.acc_ecn.ee0b"]


def bit(v):
    return 1 if v in ("1", "True") else 0


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_accecn_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcp-accecn")
    with open(sys.argv[1], errors="replace") as f:
        m = re.search(r"# TCP-ACCECN (\d+) (\d+)", f.read())
    if not m:
        fail("no TCP-ACCECN line in the boot log")
    client, server = m.group(1), m.group(2)
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "accecn.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        rows = tshark(cap, FIELDS, "tcp.port == %s && tcp.port == %s" % (client, server))
    if not rows:
        fail("no segment of the connection")
    syn = [r for r in rows if r[0] == client and bit(r[1]) and not bit(r[2])]
    synack = [r for r in rows if r[0] == server and bit(r[1]) and bit(r[2])]
    if not syn or not synack:
        fail("the handshake is missing")
    s = syn[0]
    if (bit(s[3]), bit(s[4]), bit(s[5])) != (1, 1, 1):
        fail("the SYN's AE, CWR, ECE are %s %s %s, not all set" % (s[3], s[4], s[5]))
    a = synack[0]
    if (bit(a[3]), bit(a[4]), bit(a[5])) != (0, 1, 0):
        fail("the SYN-ACK's ACE is not 2 (AE %s CWR %s ECE %s)" % (a[3], a[4], a[5]))
    if a[8] == "":
        fail("the SYN-ACK carries no AccECN option")
    for port, total in ((client, 20000), (server, 3000)):
        data = [r for r in rows if r[0] == port and int(r[7] or 0) > 0]
        if not data:
            fail("no data from port %s" % port)
        not_ect0 = [r for r in data if r[6] != "2"]
        if not_ect0:
            fail("data from port %s with ECN field %s, not ECT(0)" % (port, not_ect0[0][6]))
        other = server if port == client else client
        counts = [int(r[8]) for r in rows if r[0] == other and r[8] != ""]
        if not counts or max(counts) != total:
            fail("port %s reports %s ECT(0) bytes, not %d" % (other, max(counts) if counts else "no", total))
        print("port %s: %d data segments ECT(0), the peer reports %d bytes" % (port, len(data), total))
    print("tcp_accecn_capture: ok")


if __name__ == "__main__":
    main()
