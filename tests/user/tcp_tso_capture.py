#!/usr/bin/env python3
"""The outside judge of the loss-recovery suite's segmentation run: two
connections over lo at MTU 1500, one with lo's TCP segmentation on, one with
it off, each carrying a seeded stream both ways. tshark decodes every frame;
with segmentation on each direction has data frames larger than the MSS
(1448 bytes: MTU less 52 header bytes), with it off no frame exceeds the MTU
and no payload the MSS. No frame is flagged as retransmitted or lost, and
the streams tshark reassembles have the lengths and CRC-32s the suite
printed.

  tcp_tso_capture.py LOG
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

MTU = 1500
MSS = MTU - 52


def follow(cap, stream):
    """Both directions of a TCP stream: the first speaker's bytes, the other's."""
    out = subprocess.run(["tshark", "-r", cap, "-q", "-z", "follow,tcp,raw,%d" % stream], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark could not follow stream %d: %s" % (stream, out.stderr.strip()))
    first, second = [], []
    for line in out.stdout.splitlines():
        s = line.strip()
        if not re.fullmatch(r"[0-9a-f]+", s or "x"):
            continue
        (second if line.startswith("\t") else first).append(bytes.fromhex(s))
    return b"".join(first), b"".join(second)


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_tso_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcploss-tso")
    with open(sys.argv[1], errors="replace") as f:
        runs = re.findall(r"# TCP-TSO (on|off) (\d+) ([0-9a-f]{8}) ([0-9a-f]{8}) (\d+)", f.read())
    if sorted(r[0] for r in runs) != ["off", "on"]:
        fail("runs %s in the boot log, not one with segmentation on and one off" % [r[0] for r in runs])
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "tso.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        if tshark(cap, ["frame.number"], "_ws.malformed || _ws.expert.severity == error"):
            fail("malformed frames")
        for mode, port, crc_c, crc_s, length in runs:
            port, length = int(port), int(length)
            rows = tshark(cap, ["tcp.stream", "tcp.srcport", "ip.len", "tcp.len"], "tcp.port == %d" % port)
            if not rows:
                fail("segmentation %s: no frame of port %d" % (mode, port))
            streams = {r[0] for r in rows}
            if len(streams) != 1:
                fail("segmentation %s: port %d in streams %s" % (mode, port, sorted(streams)))
            largest = {}
            for _, sport, iplen, tcplen in rows:
                side = "client" if int(sport) == port else "server"
                largest[side] = max(largest.get(side, 0), int(tcplen))
                if mode == "off" and (int(iplen) > MTU or int(tcplen) > MSS):
                    fail("segmentation off: a %s frame of %s bytes carrying %s" % (side, iplen, tcplen))
            for side in ("client", "server"):
                if mode == "on" and largest.get(side, 0) <= MSS:
                    fail("segmentation on: the %s's largest payload is %d bytes, none above the MSS"
                         % (side, largest.get(side, 0)))
                if mode == "off" and largest.get(side, 0) != MSS:
                    fail("segmentation off: the %s's largest payload is %d bytes, not the MSS"
                         % (side, largest.get(side, 0)))
            stream = int(streams.pop())
            bad = tshark(cap, ["frame.number"], "tcp.stream == %d && (tcp.analysis.retransmission || "
                         "tcp.analysis.lost_segment || tcp.analysis.ack_lost_segment)" % stream)
            if bad:
                fail("segmentation %s: tshark's analysis flags frames %s" % (mode, ",".join(r[0] for r in bad)))
            client, server = follow(cap, stream)
            for side, data, want in (("client", client, crc_c), ("server", server, crc_s)):
                got = zlib.crc32(data) & 0xFFFFFFFF
                if len(data) != length or got != int(want, 16):
                    fail("segmentation %s: the %s's stream has %d bytes, crc %08x; the suite sent %d, crc %s"
                         % (mode, side, len(data), got, length, want))
            print("segmentation %s: largest payloads %d and %d, both streams of %d bytes whole"
                  % (mode, largest["client"], largest["server"], length))
    print("tcp_tso_capture: ok")


if __name__ == "__main__":
    main()
