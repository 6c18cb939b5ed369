#!/usr/bin/env python3
"""The outside judge of the TCP suite's capture on lo: tshark decodes the
handshake (the SYN's 20 option bytes: MSS 65495, SACK-permitted with the
timestamps, NOP and window scale; the SYN-ACK in kind; the SYN's window
65495), finds no
retransmission, lost segment or ACK of an unseen segment in the stream, and
reassembles the stream whose CRC-32 and length the suite printed.

  tcp_capture.py LOG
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


def opts_of(hexbytes):
    return bytes.fromhex(hexbytes.replace(":", ""))


def check_syn_options(opts, what):
    if len(opts) != 20:
        fail("%s: %d option bytes, not 20" % (what, len(opts)))
    if opts[0:4] != bytes([2, 4, 0xFF, 0xD7]):
        fail("%s: options start %s, not MSS 65495" % (what, opts[0:4].hex()))
    if opts[4:8] != bytes([4, 2, 8, 10]):
        fail("%s: %s where SACK-permitted and the timestamp option belong" % (what, opts[4:8].hex()))
    if opts[16:19] != bytes([1, 3, 3]):
        fail("%s: %s where NOP and window scale belong" % (what, opts[16:19].hex()))
    return int.from_bytes(opts[8:12], "big"), int.from_bytes(opts[12:16], "big")


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcp-lo")
    with open(sys.argv[1], errors="replace") as f:
        m = re.search(r"# TCP-STREAM-CRC ([0-9a-f]{8}) (\d+)", f.read())
    if not m:
        fail("no stream CRC in the boot log")
    want_crc, want_len = int(m.group(1), 16), int(m.group(2))
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "tcp.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        if tshark(cap, ["frame.number"], "_ws.malformed"):
            fail("malformed frames")
        rows = tshark(cap, ["tcp.flags", "tcp.options", "tcp.options.mss_val", "tcp.options.wscale.shift",
                            "tcp.options.timestamp.tsval", "tcp.options.timestamp.tsecr", "tcp.window_size_value"], "tcp")
        if len(rows) < 3:
            fail("%d TCP frames" % len(rows))
        syn, synack, ack = rows[0], rows[1], rows[2]
        if int(syn[0], 16) != 0x02 or int(synack[0], 16) != 0x12 or int(ack[0], 16) & 0x17 != 0x10:
            fail("the first frames are %s %s %s, not SYN, SYN-ACK, ACK" % (syn[0], synack[0], ack[0]))
        tsval, tsecr = check_syn_options(opts_of(syn[1]), "SYN")
        if tsecr != 0:
            fail("SYN echoes %d" % tsecr)
        sa_val, sa_ecr = check_syn_options(opts_of(synack[1]), "SYN-ACK")
        if sa_ecr != tsval:
            fail("SYN-ACK echoes %d, the SYN's stamp was %d" % (sa_ecr, tsval))
        if syn[2] != "65495" or synack[2] != "65495":
            fail("tshark reads MSS %s and %s" % (syn[2], synack[2]))
        # The SYN's window: the 65536 bytes of its buffer in whole segments
        # of 65495 (no recent time stamp, so no option bytes come off; a
        # SYN that took them off anyway said 65483).
        if syn[6] != "65495":
            fail("SYN window %s, not 65495" % syn[6])
        bad = tshark(cap, ["frame.number"], "tcp.analysis.retransmission || tcp.analysis.lost_segment || "
                     "tcp.analysis.ack_lost_segment || tcp.analysis.fast_retransmission")
        if bad:
            fail("tshark's analysis flags frames %s" % ",".join(r[0] for r in bad))
        out = subprocess.run(["tshark", "-r", cap, "-q", "-z", "follow,tcp,raw,0"], capture_output=True, text=True,
                             timeout=120)
        if out.returncode != 0:
            fail("tshark could not follow the stream: " + out.stderr.strip())
        # The client's bytes: the lines of the first direction (no leading tab).
        client = b"".join(bytes.fromhex(l.strip()) for l in out.stdout.splitlines()
                          if re.fullmatch(r"[0-9a-f]+", l.strip() or "x") and not l.startswith("\t"))
        if len(client) != want_len or zlib.crc32(client) & 0xFFFFFFFF != want_crc:
            fail("the reassembled stream has %d bytes, crc %08x; the suite sent %d, crc %08x" %
                 (len(client), zlib.crc32(client) & 0xFFFFFFFF, want_len, want_crc))
    print("tcp_capture: handshake and stream judged")


if __name__ == "__main__":
    main()
