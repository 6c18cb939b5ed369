#!/usr/bin/env python3
"""The outside judge of the IPv6 TCP suite's capture on lo: two connections
over ::1, at lo MTU 65536 and 1280. tshark reads the MSS option of each SYN
and SYN-ACK (65476 and 1220: the MTU less 60), the largest payload at 1280
(1208: less the 12 time-stamp bytes too) and each SYN's window (65476
and 64660: whole segments of 65536 bytes), finds every TCP checksum
good (or, for segments cut in software, the pseudo-header sum left to the
device), no retransmission or lost segment, no packet above 1280 bytes in the
second connection, and reassembles both client streams, whose CRC-32 and
length the suite printed.

  tcp6_capture.py LOG
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, pseudo6_sum  # noqa: E402


def tshark(path, fields, display):
    cmd = ["tshark", "-r", path, "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-E", "separator=|", "-Y", display]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark failed: " + out.stderr.strip())
    return [line.split("|") for line in out.stdout.splitlines()]


def client_bytes(cap, stream):
    out = subprocess.run(["tshark", "-r", cap, "-q", "-z", "follow,tcp,raw,%d" % stream], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark could not follow stream %d: %s" % (stream, out.stderr.strip()))
    # The client's bytes: the lines of the first direction (no leading tab).
    return b"".join(bytes.fromhex(l.strip()) for l in out.stdout.splitlines()
                    if re.fullmatch(r"[0-9a-f]+", l.strip() or "x") and not l.startswith("\t"))


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp6_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcp6-lo")
    with open(sys.argv[1], errors="replace") as f:
        runs = re.findall(r"# TCP6-STREAM-CRC (\d+) ([0-9a-f]{8}) (\d+)", f.read())
    if [int(r[0]) for r in runs] != [65536, 1280]:
        fail("stream lines for MTUs %s, not 65536 and 1280" % [r[0] for r in runs])
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "tcp6.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        if tshark(cap, ["frame.number"], "_ws.malformed"):
            fail("malformed frames")
        if tshark(cap, ["frame.number"], "tcp && !ipv6"):
            fail("TCP frames that are not IPv6")
        for flags, what in (("0x0002", "SYN"), ("0x0012", "SYN-ACK")):
            rows = tshark(cap, ["tcp.stream", "tcp.options.mss_val", "ipv6.src", "ipv6.dst"], "tcp.flags == " + flags)
            mss = [r[1] for r in rows]
            if mss != ["65476", "1220"]:
                fail("the %ss carry MSS %s, not 65476 then 1220" % (what, mss))
            if any(r[2] != "::1" or r[3] != "::1" for r in rows):
                fail("%s addresses %s" % (what, rows))
        # The SYNs' windows: 65536 bytes of buffer in whole segments of the
        # MSS, with no time-stamp bytes taken off a fresh open's MSS (a SYN
        # that took them off said 65464 and 65232).
        wins = [r[0] for r in tshark(cap, ["tcp.window_size_value"], "tcp.flags == 0x0002")]
        if wins != ["65476", "64660"]:
            fail("the SYNs' windows are %s, not 65476 then 64660" % wins)
        # Segments cut in software for lo leave their checksums to the
        # device: those hold the pseudo-header sum of their own length.
        bad = [r[0] for r in tshark(cap, ["frame.number", "ipv6.src", "ipv6.dst", "ipv6.plen", "tcp.checksum"],
                                    "tcp.checksum.status != 1")
               if int(r[4], 16) != pseudo6_sum(r[1], r[2], int(r[3]), proto=6)]
        if bad:
            fail("TCP checksums not good in frames %s" % ",".join(bad))
        bad = tshark(cap, ["frame.number"], "tcp.analysis.retransmission || tcp.analysis.lost_segment || "
                     "tcp.analysis.ack_lost_segment || tcp.analysis.fast_retransmission")
        if bad:
            fail("tshark's analysis flags frames %s" % ",".join(r[0] for r in bad))
        big = tshark(cap, ["frame.number", "ipv6.plen"], "tcp.stream == 1 && ipv6.plen > 1240")
        if big:
            fail("packets above 1280 bytes at MTU 1280: %s" % big[:5])
        # Full segments at MTU 1280 carry the MTU less the IPv6 and TCP
        # headers and the 12 time-stamp bytes every segment has.
        lens = [int(r[0]) for r in tshark(cap, ["tcp.len"], "tcp.stream == 1 && tcp.len > 0")]
        if not lens or max(lens) != 1280 - 40 - 20 - 12:
            fail("the largest payload at MTU 1280 is %s bytes, not %d" % (max(lens or [0]), 1280 - 40 - 20 - 12))
        for stream, (mtu, crc, length) in enumerate(runs):
            got = client_bytes(cap, stream)
            if len(got) != int(length) or zlib.crc32(got) & 0xFFFFFFFF != int(crc, 16):
                fail("MTU %s: the reassembled stream has %d bytes, crc %08x; the suite sent %s, crc %s" %
                     (mtu, len(got), zlib.crc32(got) & 0xFFFFFFFF, length, crc))
    print("tcp6_capture: handshakes, options, checksums and streams judged")


if __name__ == "__main__":
    main()
