#!/usr/bin/env python3
"""The outside judge of the TCP suite's ECN exchanges on lo: tshark reads
the handshake's AE, CWR and ECE bits, the ECN field of the data and the
byte counters of the AccECN option.  Classic ECN ("tcp_ecn" 1): the SYN
carries ECE and CWR, the SYN-ACK ECE.  Accurate ECN ("tcp_ecn" 3): the
SYN carries AE, CWR and ECE; the SYN-ACK reflects a not-ECT SYN (ACE 2:
CWR only) and carries the option; each end's option ends up reporting the
ECT(0) bytes it received (20000 from the client, 3000 from the server).
Data leaves ECT(0) in both.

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


def judge(log, name, client, server):
    raw, _ = cut(log, name)
    accurate = name == "tcp-accecn"
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, name + ".pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        rows = tshark(cap, FIELDS, "tcp.port == %s && tcp.port == %s" % (client, server))
    if not rows:
        fail("%s: no segment of the connection" % name)
    syn = [r for r in rows if r[0] == client and bit(r[1]) and not bit(r[2])]
    synack = [r for r in rows if r[0] == server and bit(r[1]) and bit(r[2])]
    if not syn or not synack:
        fail("%s: the handshake is missing" % name)
    want_syn, want_synack = ((1, 1, 1), (0, 1, 0)) if accurate else ((0, 1, 1), (0, 0, 1))
    s = syn[0]
    if (bit(s[3]), bit(s[4]), bit(s[5])) != want_syn:
        fail("%s: the SYN's AE, CWR, ECE are %s %s %s" % (name, s[3], s[4], s[5]))
    a = synack[0]
    if (bit(a[3]), bit(a[4]), bit(a[5])) != want_synack:
        fail("%s: the SYN-ACK's AE, CWR, ECE are %s %s %s" % (name, a[3], a[4], a[5]))
    if accurate and a[8] == "":
        fail("%s: the SYN-ACK carries no AccECN option" % name)
    for port, total in ((client, 20000), (server, 3000)):
        data = [r for r in rows if r[0] == port and int(r[7] or 0) > 0]
        if not data:
            fail("%s: no data from port %s" % (name, port))
        not_ect0 = [r for r in data if r[6] != "2"]
        if not_ect0:
            fail("%s: data from port %s with ECN field %s, not ECT(0)" % (name, port, not_ect0[0][6]))
        if accurate:
            other = server if port == client else client
            counts = [int(r[8]) for r in rows if r[0] == other and r[8] != ""]
            if not counts or max(counts) != total:
                fail("%s: port %s reports %s ECT(0) bytes, not %d" % (name, other, max(counts) if counts else "no",
                                                                      total))
        print("%s: port %s: %d data segments ECT(0)" % (name, port, len(data)))


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_accecn_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    with open(sys.argv[1], errors="replace") as f:
        runs = re.findall(r"# TCP-ECN (\S+) (\d+) (\d+)", f.read())
    if sorted(r[0] for r in runs) != ["tcp-accecn", "tcp-ecn"]:
        fail("the boot log has the ECN runs %s, not tcp-ecn and tcp-accecn" % [r[0] for r in runs])
    for name, client, server in runs:
        judge(sys.argv[1], name, client, server)
    print("tcp_accecn_capture: ok")


if __name__ == "__main__":
    main()
