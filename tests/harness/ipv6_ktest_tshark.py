#!/usr/bin/env python3
"""The outside judge of frames the IPv6 ktests print as captures (link type
1, hex on "# pcap-NAME" lines, joined in order):

  "icmp6-ext": a destination unreachable with the RFC 4884 extension;
      tshark must read a good ICMPv6 checksum, a quoted length of 128
      bytes, an extension of version 2 with a good checksum and one
      interface information object (class 2) naming "icm2", its global
      address 2001:db8::1 and MTU 1500.
  "ipv6-ufo": the fragments fragmentation offload cut from one UDP
      datagram of 3000 bytes; tshark must reassemble them into one
      datagram of 3008 bytes with a good UDP checksum.

  ipv6_ktest_tshark.py LOG...
"""
import os
import shutil
import subprocess
import sys
import tempfile


def fail(msg):
    print("ipv6_ktest_tshark: " + msg)
    sys.exit(1)


def capture(logs, name):
    tag = "# pcap-%s " % name
    hexdata = ""
    for path in logs:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            hexdata += "".join(l.strip()[len(tag):] for l in f if l.startswith(tag))
    if not hexdata:
        fail("no %s capture in the boot logs" % name)
    return bytes.fromhex(hexdata)


def tshark(raw, fields, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "c.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
               "-E", "aggregator=,"] + list(extra)
        for fld in fields:
            cmd += ["-e", fld]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        bad = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed"] + list(extra), capture_output=True,
                             text=True, timeout=120)
        if bad.stdout.strip():
            fail("malformed frames: " + bad.stdout.strip())
    return [dict(zip(fields, l.split("|"))) for l in out.stdout.splitlines()]


def judge_extension(logs):
    fields = ["icmpv6.type", "icmpv6.code", "icmpv6.checksum.status", "icmpv6.length", "icmp.ext.version",
              "icmp.ext.checksum.status", "icmp.ext.class", "icmp.int_info.name", "icmp.int_info.ipv6",
              "icmp.int_info.mtu"]
    rows = tshark(capture(logs, "icmp6-ext"), fields)
    if len(rows) != 1:
        fail("%d extended errors, not 1" % len(rows))
    r = {k: v.split(",")[0] for k, v in rows[0].items()}
    # The length field counts 64-bit words (16) or bytes (128) by tshark version.
    want = {"icmpv6.type": "1", "icmpv6.code": "4", "icmpv6.checksum.status": "1", "icmp.ext.version": "2",
            "icmp.ext.checksum.status": "1", "icmp.ext.class": "2", "icmp.int_info.name": "icm2",
            "icmp.int_info.ipv6": "2001:db8::1", "icmp.int_info.mtu": "1500"}
    got = {k: r.get(k) for k in want}
    if got != want or r["icmpv6.length"] not in ("16", "128"):
        fail("extended error %r, not %r with length 16" % (r, want))
    print("ipv6_ktest_tshark: the interface information extension judged")


def judge_fragments(logs):
    fields = ["ipv6.fraghdr.offset", "ipv6.fraghdr.more", "ipv6.fraghdr.ident", "ipv6.reassembled.length",
              "udp.length", "udp.checksum.status"]
    rows = tshark(capture(logs, "ipv6-ufo"), fields,
                  ["-o", "ipv6.defragment:TRUE", "-o", "udp.check_checksum:TRUE"])
    if len(rows) != 3:
        fail("%d fragments, not 3" % len(rows))
    idents = {r["ipv6.fraghdr.ident"] for r in rows}
    if len(idents) != 1:
        fail("fragments of identifications %r" % idents)
    last = rows[-1]
    if last["ipv6.reassembled.length"] != "3008" or last["udp.length"] != "3008" or \
            last["udp.checksum.status"] != "1":
        fail("reassembled datagram %r" % last)
    print("ipv6_ktest_tshark: the offloaded fragments judged")


def main():
    if len(sys.argv) < 2:
        fail("usage: ipv6_ktest_tshark.py LOG...")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    judge_extension(sys.argv[1:])
    judge_fragments(sys.argv[1:])


if __name__ == "__main__":
    main()
