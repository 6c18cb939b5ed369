#!/usr/bin/env python3
"""Seeded Ethernet frames and tcpdump-compiled filters for the socket-filter
suite, and the judge of what the guest's filters selected.

  filter_frames.py make FRAMES PROGRAMS PCAP
      3000 seeded frames (IPv4 with options and fragments, IPv6, ARP, TCP,
      UDP, ICMP, random bytes; 60-1514 bytes) into PCAP (for tcpdump) and
      FRAMES (for the guest: count, then per frame its length and bytes);
      EXPRESSIONS compiled with `tcpdump -ddd` into PROGRAMS (count, then
      per program its instruction count and instructions), big-endian.
  filter_frames.py judge LOG PCAP
      every "# tcpdump-filter N HEX" line of the guest's log (a bitmap of
      the frames the N-th program let through) must equal the frames that
      `tcpdump -r PCAP EXPRESSION` selects (named by their time stamps).
"""

import random
import re
import struct
import subprocess
import sys

COUNT = 3000
EXPRESSIONS = [
    "ip", "ip6", "arp", "tcp", "udp", "icmp", "tcp port 80", "udp port 53", "host 10.0.0.1",
    "src net 192.168.1.0/24", "dst host 10.0.0.2 and tcp", "tcp[tcpflags] & tcp-syn != 0",
    "ip[6:2] & 0x1fff != 0", "ip[0] & 0xf > 5", "greater 1000", "less 100", "ether broadcast",
    "icmp[icmptype] == icmp-echo", "ip6 and udp", "not ip and not arp", "portrange 1000-2000",
    "ether src 02:00:00:00:00:01",
]

IPS4 = [bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]), bytes([192, 168, 1, 7]), bytes([192, 168, 2, 9]),
        bytes([172, 16, 0, 3])]
IPS6 = [bytes.fromhex("fe800000000000000000000000000001"), bytes.fromhex("20010db8000000000000000000000002"),
        bytes.fromhex("20010db8000000000000000000000003")]
PORTS = [22, 53, 80, 443, 1234, 1500, 3000, 67, 123]
MACS = [bytes.fromhex("020000000001"), bytes.fromhex("020000000002"), b"\xff" * 6]


def transport(r, proto):
    if proto == 6:
        flags = r.choice([0x02, 0x12, 0x10, 0x11, 0x04, 0x18])
        return struct.pack(">HHIIBBHHH", r.choice(PORTS), r.choice(PORTS), r.getrandbits(32), r.getrandbits(32),
                           0x50, flags, 8192, 0, 0)
    if proto == 17:
        return struct.pack(">HHHH", r.choice(PORTS), r.choice(PORTS), 8, 0)
    if proto in (1, 58):
        return struct.pack(">BBHI", r.choice([0, 8, 3, 11, 128, 129]), r.randrange(4), 0, r.getrandbits(32))
    return bytes(r.getrandbits(8) for _ in range(8))


def frame(r):
    kind = r.randrange(10)
    size = r.randrange(60, 1515)
    eth = r.choice(MACS) + r.choice(MACS[:2])
    if kind == 9:  # random bytes after a random type
        body = bytes(r.getrandbits(8) for _ in range(size - 12))
        return eth + body
    if kind == 8:  # ARP
        body = struct.pack(">HHBBH", 1, 0x0800, 6, 4, r.choice([1, 2])) + MACS[0] + r.choice(IPS4) + MACS[1] + \
            r.choice(IPS4)
        pkt = eth + b"\x08\x06" + body
    elif kind == 7:  # IPv6
        nh = r.choice([6, 17, 58, 44])
        payload = transport(r, nh if nh != 44 else 6)
        if nh == 44:
            payload = struct.pack(">BBHI", 6, 0, r.randrange(2) * 8 | 1, r.getrandbits(32)) + payload
        hdr = struct.pack(">IHBB", 0x60000000, len(payload), nh, 64) + r.choice(IPS6) + r.choice(IPS6)
        pkt = eth + b"\x86\xdd" + hdr + payload
    else:  # IPv4
        proto = r.choice([6, 6, 17, 17, 1, 47])
        opts = bytes([1] * 4 * r.randrange(3)) if r.randrange(4) == 0 else b""
        ihl = 5 + len(opts) // 4
        frag = 0
        if r.randrange(6) == 0:
            frag = r.choice([0x2000, 0x2000 | r.randrange(1, 100), r.randrange(1, 100)])
        payload = transport(r, proto)
        total = 4 * ihl + len(payload)
        hdr = struct.pack(">BBHHHBBH", 0x40 | ihl, 0, total, r.getrandbits(16), frag, 64, proto, 0) + \
            r.choice(IPS4) + r.choice(IPS4) + opts
        pkt = eth + b"\x08\x00" + hdr + payload
    if len(pkt) < size:
        pkt += bytes(size - len(pkt))  # padding the filters never read
    return pkt


def frames():
    r = random.Random(5150)
    return [frame(r) for _ in range(COUNT)]


def write_pcap(path, fs):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, p in enumerate(fs):
            f.write(struct.pack("<IIII", i, 0, len(p), len(p)) + p)


def compile_expr(pcap, expr):
    out = subprocess.run(["tcpdump", "-ddd", "-r", pcap, expr], check=True, capture_output=True, text=True).stdout
    lines = out.split("\n")
    n = int(lines[0])
    return [tuple(int(v) for v in lines[1 + i].split()) for i in range(n)]


def selected(pcap, expr):
    # Each frame's time stamp is its index in seconds.
    out = subprocess.run(["tcpdump", "-tt", "-nn", "-r", pcap, expr], check=True, capture_output=True,
                         text=True).stdout
    return {int(m.group(1)) for m in re.finditer(r"(?m)^(\d+)\.000000 ", out)}


def make(frames_out, programs_out, pcap):
    fs = frames()
    write_pcap(pcap, fs)
    with open(frames_out, "wb") as f:
        f.write(struct.pack(">I", len(fs)))
        for p in fs:
            f.write(struct.pack(">H", len(p)) + p)
    progs = []
    for expr in EXPRESSIONS:
        code = compile_expr(pcap, expr)
        # Packet loads only: no ancillary offsets.
        assert all(not (c & 0x07 == 0 and k >= 0xFFFFF000) for c, _, _, k in code), expr
        progs.append(code)
    with open(programs_out, "wb") as f:
        f.write(struct.pack(">I", len(progs)))
        for code in progs:
            f.write(struct.pack(">H", len(code)))
            for c, jt, jf, k in code:
                f.write(struct.pack(">HBBI", c, jt, jf, k))


def judge(log, pcap):
    text = open(log, errors="replace").read()
    got = dict(re.findall(r"(?m)^# tcpdump-filter (\d+) ([0-9a-f]+)$", text))
    if len(got) != len(EXPRESSIONS):
        print(f"sockfilter: {len(got)} of {len(EXPRESSIONS)} programs reported")
        return 1
    failed = 0
    for i, expr in enumerate(EXPRESSIONS):
        bits = bytes.fromhex(got[str(i)])
        guest = {n for n in range(COUNT) if bits[n // 8] >> (n % 8) & 1}
        want = selected(pcap, expr)
        if guest != want:
            extra, missing = sorted(guest - want)[:5], sorted(want - guest)[:5]
            print(f"sockfilter: \"{expr}\": {len(guest)} frames, tcpdump {len(want)}; extra {extra} missing {missing}")
            failed += 1
        else:
            print(f"sockfilter: \"{expr}\": {len(want)} frames, as tcpdump")
    return 1 if failed else 0


def main(argv):
    if argv[1] == "make":
        make(argv[2], argv[3], argv[4])
        return 0
    if argv[1] == "judge":
        return judge(argv[2], argv[3])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
