#!/usr/bin/python3
"""IPv6 packets with extension headers built by scapy for the IPv6 datagram
suite, which sends them to ::1 through a packet socket on lo, and the judge
of the ICMPv6 answers it captured.

  ipv6_frames.py make FRAMES
      the frames (count, then per frame its length and bytes; big-endian)
  ipv6_frames.py judge LOG
      tshark reads the answers the suite printed as the capture
      "ipv6-exthdr": type, code and pointer of each, and the length of the
      quoted part.
  ipv6_frames.py judge-reasm LOG
      the same for the answers to the fragment sets, capture "ipv6-reasm".
  ipv6_frames.py judge-ndisc LOG
      tshark reads the neighbour advertisement of the capture "ndisc-lo".
  ipv6_frames.py judge-mld LOG
      tshark reads the listener reports of the capture "mld-lo".
  ipv6_frames.py judge-mld-filter LOG / judge-mld1 LOG
      tshark reads the source-filter reports of "mld-filter-lo" and the
      MLDv1 messages of "mld1-lo".
  ipv6_frames.py judge-stable LOG
      recomputes the stable-privacy addresses the suite printed.

scapy runs under /usr/bin/python3 (python3-scapy).
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def frames():
    from scapy.all import (Ether, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, UDP, Raw,
                           Pad1, PadN, RouterAlert, Jumbo, HBHOptUnknown, ICMPv6PacketTooBig)

    def base(nh=None):
        ip = IPv6(src="::1", dst="::1")
        if nh is not None:
            ip.nh = nh
        return Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / ip

    def udp(n):
        return UDP(sport=6001, dport=6000) / Raw(b"case%02d" % n)

    def dst(options):
        return IPv6ExtHdrDestOpt(autopad=0, options=options)

    unknown = lambda t, n: HBHOptUnknown(otype=t, optdata=b"\0" * n)
    out = [
        # 0: seven Pad1 bytes before another option are padding enough
        base() / dst([Pad1()] * 7 + [unknown(0x1E, 5)]) / udp(0),
        # 1: eight are too many
        base() / dst([Pad1()] * 8 + [unknown(0x1E, 4)]) / udp(1),
        # 2: PadN carries zeros only
        base() / dst([unknown(0x1E, 6), PadN(optdata=b"\0\x01\0\0")]) / udp(2),
        # 3: nine router alerts pass the option limit of 8
        base() / IPv6ExtHdrHopByHop(autopad=0, options=[RouterAlert()] * 9 + [PadN(optdata=b"")]) / udp(3),
        # 4-6: unknown options of the action classes 10, 01 and 00
        base() / dst([unknown(0x80, 6), PadN(optdata=b"\0" * 4)]) / udp(4),
        base() / dst([unknown(0x40, 6), PadN(optdata=b"\0" * 4)]) / udp(5),
        base() / dst([unknown(0x1E, 6), PadN(optdata=b"\0" * 4)]) / udp(6),
        # 7: a jumbo payload option may not hold a length up to 65535
        base() / IPv6ExtHdrHopByHop(autopad=0, options=[Jumbo(jumboplen=65535)]) / udp(7),
        # 8-9: a routing header of type 0 with one segment left, then none
        base() / IPv6ExtHdrRouting(type=0, segleft=1, addresses=["::1"]) / udp(8),
        base() / IPv6ExtHdrRouting(type=0, segleft=0, addresses=["::1"]) / udp(9),
    ]
    # 10-11: twelve destination headers in a row, then thirteen
    for n, count in ((10, 12), (11, 13)):
        p = base()
        for _ in range(count):
            p = p / dst([PadN(optdata=b"\0" * 4)])
        out.append(p / udp(n))
    # 12-13: behind a hop-by-hop header the limit comes one header earlier
    for n, count in ((12, 11), (13, 12)):
        p = base() / IPv6ExtHdrHopByHop(autopad=0, options=[PadN(optdata=b"\0" * 4)])
        for _ in range(count):
            p = p / dst([PadN(optdata=b"\0" * 4)])
        out.append(p / udp(n))
    # 14: an unknown next header; 15: the same with 2000 bytes
    out.append(base(253) / Raw(b"case14"))
    out.append(base(253) / Raw(b"case15" + b"\xa5" * 1994))
    # 16-17: packet too big of 1279, then 1280, about a datagram ::1 sent
    quoted = IPv6(src="::1", dst="::1") / UDP(sport=7100, dport=7101) / Raw(b"quoted")
    for mtu in (1279, 1280):
        out.append(base() / ICMPv6PacketTooBig(mtu=mtu) / quoted)
    # 18-21: neighbour solicitations for ::1 from fe80::2: one that draws an
    # advertisement, then with hop limit 64, with code 1 and with an option
    # of length 0, which draw nothing
    from scapy.all import ICMPv6ND_NS, ICMPv6ND_RA, ICMPv6NDOptMTU

    def ns(hlim=255, code=0, opts=b""):
        ip = IPv6(src="fe80::2", dst="::1", hlim=hlim)
        return Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / ip / ICMPv6ND_NS(tgt="::1", code=code) / \
            Raw(opts)

    out += [ns(), ns(hlim=64), ns(code=1), ns(opts=b"\x01\x00" + b"\0" * 6)]
    # 22: a router advertisement of lifetime 0 with retransmit 5 ms, reachable
    # 50 ms and an MTU option of 1200
    ra = ICMPv6ND_RA(routerlifetime=0, reachabletime=50, retranstimer=5) / ICMPv6NDOptMTU(mtu=1200)
    out.append(Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / IPv6(src="fe80::2", dst="::1", hlim=255) / ra)
    # 23-24: a general MLDv2 query from fe80::2 behind a router alert with
    # a maximum response delay of 10 ms, hop limit 1, then hop limit 2
    from scapy.all import IPv6ExtHdrHopByHop as HBH, RouterAlert as RA, ICMPv6MLQuery2
    for hlim in (1, 2):
        q = IPv6(src="fe80::2", dst="::1", hlim=hlim) / HBH(options=[RA(value=0), PadN(optdata=b"")]) / \
            ICMPv6MLQuery2(mrd=10)
        out.append(Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / q)
    # 25: a general MLDv1 query (24 bytes) with a maximum delay of 10 ms
    # 26-27: group-and-source MLDv2 queries for ff02::124 asking about
    # 2001:db8::1, then about 2001:db8::99
    from scapy.all import ICMPv6MLQuery
    queries = [ICMPv6MLQuery(mrd=10, mladdr="::"),
               ICMPv6MLQuery2(mrd=10, mladdr="ff02::124", sources=["2001:db8::1"]),
               ICMPv6MLQuery2(mrd=10, mladdr="ff02::124", sources=["2001:db8::99"])]
    for q in queries:
        ip = IPv6(src="fe80::2", dst="::1", hlim=1) / HBH(options=[RA(value=0), PadN(optdata=b"")]) / q
        out.append(Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / ip)
    # 28-31: router advertisements of lifetime 0 with one prefix option
    # each: 2001:db8:5::/64 on-link and autonomous (valid 5400 s, preferred
    # 3600 s); 2001:db8:7::/64 with preferred 3600 s over valid 1800 s;
    # 2001:db8:6::/48 on-link and autonomous; 2001:db8:5::/64 again with
    # valid and preferred 60 s
    from scapy.all import ICMPv6NDOptPrefixInfo as PIO
    for prefix, plen, valid, preferred in [("2001:db8:5::", 64, 5400, 3600), ("2001:db8:7::", 64, 1800, 3600),
                                           ("2001:db8:6::", 48, 5400, 3600), ("2001:db8:5::", 64, 60, 60)]:
        ra = ICMPv6ND_RA(routerlifetime=0) / PIO(prefix=prefix, prefixlen=plen, L=1, A=1, validlifetime=valid,
                                                 preferredlifetime=preferred)
        out.append(Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") /
                   IPv6(src="fe80::2", dst="::1", hlim=255) / ra)
    out += fragment_sets()
    return [bytes(p) for p in out]


def fragment_sets():
    """Frames 32 on: fragments of UDP datagrams from ::1 port 6001 to ::1
    port 6000, each datagram's data starting "fragNN", one identification
    per set (the reassembly table of the datagram suite, in its order)."""
    from scapy.all import IPv6, IPv6ExtHdrFragment as Frag, UDP, Raw

    def ether():
        return Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00")

    def upper(n, size):
        # The UDP header and data of the whole datagram, checksum included.
        data = b"frag%02d" % n + bytes(i & 0xff for i in range(size - 6))
        return bytes(IPv6(src="::1", dst="::1") / UDP(sport=6001, dport=6000) / Raw(data))[40:]

    def piece(ident, body, off, more, nh=17, tc=0):
        return ether() / IPv6(src="::1", dst="::1", nh=44, tc=tc) / Frag(nh=nh, offset=off // 8, m=more, id=ident) / \
            Raw(body)

    def split(n, ident, order, size=1000, cuts=(0, 400, 800), tcs=None):
        u = upper(n, size)
        ends = list(cuts[1:]) + [len(u)]
        ps = [piece(ident, u[a:b], a, int(i < len(cuts) - 1), tc=tcs[i] if tcs else 0)
              for i, (a, b) in enumerate(zip(cuts, ends))]
        return [ps[i] for i in order]

    from scapy.all import Ether
    out = []
    # 0: an atomic fragment
    out += [piece(0x100, upper(0, 6), 0, 0)]
    # 1-3: in order, reversed, shuffled
    out += split(1, 0x101, [0, 1, 2]) + split(2, 0x102, [2, 1, 0]) + split(3, 0x103, [1, 0, 2])
    # 4: the first fragment twice
    out += split(4, 0x104, [0, 0, 1, 2])
    # 5: a fragment over half of the first ends the queue
    u = upper(5, 1000)
    out += [piece(0x105, u[0:400], 0, 1), piece(0x105, u[200:600], 200, 1)]
    # 6: a second fragment header
    out += [ether() / IPv6(src="::1", dst="::1", nh=44) / Frag(nh=44, offset=0, m=0, id=0x106) /
            Frag(nh=17, offset=0, m=0, id=0x106) / Raw(upper(6, 6))]
    # 7: a fragment that is not the last with 1001 bytes
    out += [piece(0x107, upper(7, 1001 - 8), 0, 1)]
    # 8: one that ends past 65535
    out += [piece(0x108, b"\0" * 16, 65528, 0)]
    # 9: a first fragment with 10 bytes of TCP
    out += [piece(0x109, b"\0" * 10, 0, 1, nh=6)]
    # 10: ECT(0), ECT(0) and CE; 11: Not-ECT with ECT(0)
    out += split(10, 0x10a, [0, 1, 2], tcs=[2, 2, 3])
    out += split(11, 0x10b, [0, 1], cuts=(0, 400), tcs=[0, 2])
    # 12: the first fragment without the last; 13: a later one alone
    u = upper(12, 1000)
    out += [piece(0x10c, u[0:400], 0, 1)]
    u = upper(13, 1000)
    out += [piece(0x10d, u[400:800], 400, 1)]
    return out


# The answers: (frame, ICMPv6 type, code, pointer, quoted bytes) in order.
ANSWERS = [(4, 4, 2, 42, None), (7, 4, 0, 44, None), (8, 4, 0, 42, None), (14, 4, 1, 6, 46), (15, 4, 1, 6, 1232)]
# The answers to the fragment sets, by set: the second fragment header,
# the 1001-byte piece, the end past 65535, the short first fragment, the
# reassembly time-out of the set without its last fragment.
REASM_ANSWERS = [(6, 4, 0, 48, None), (7, 4, 0, 4, None), (8, 4, 0, 42, None), (9, 4, 3, 0, None),
                 (12, 3, 1, 0, None)]


def make(path):
    fs = frames()
    with open(path, "wb") as f:
        f.write(struct.pack(">I", len(fs)))
        for b in fs:
            f.write(struct.pack(">I", len(b)) + b)


def judge_ndisc(log):
    """The one advertisement lo sent: to fe80::2 from ::1 with hop limit 255,
    solicited, neither router nor override, for ::1, checksum good."""
    import packet_capture as pc
    raw, _ = pc.cut(log, "ndisc-lo")
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "ndisc.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        rows = pc.tshark(cap, ["ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.code",
                               "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o",
                               "icmpv6.nd.na.target_address", "icmpv6.checksum.status", "icmpv6.opt.type"])
    want = ["::1", "fe80::2", "255", "136", "0", "0", "1", "0", "::1", "1", ""]
    if len(rows) != 1:
        pc.fail("%d advertisements, not 1: %r" % (len(rows), rows))
    # Flags read as 1/0 or True/False by the tshark version.
    row = [{"True": "1", "False": "0"}.get(f, f) for f in rows[0]]
    if row != want:
        pc.fail("advertisement %r, not %r" % (row, want))
    print("ipv6_frames: the neighbour advertisement judged")


def judge_mld(log):
    """The reports lo sent for ff02::123: two change-to-exclude records after
    the join, one mode-is-exclude record answering the query, two
    change-to-include records after the leave; each to ff02::16 from ::
    with hop limit 1 behind a router alert."""
    import packet_capture as pc
    raw, _ = pc.cut(log, "mld-lo")
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "mld.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        rows = pc.tshark(cap, ["ipv6.src", "ipv6.dst", "ipv6.hlim", "ipv6.nxt", "ipv6.opt.type", "icmpv6.type",
                               "icmpv6.checksum.status", "icmpv6.mldr.nb_mcast_records",
                               "icmpv6.mldr.mar.record_type", "icmpv6.mldr.mar.multicast_address"])
    want = [["::", "ff02::16", "1", "0", "0x05,0x01", "143", "1", "1", t, "ff02::123"] for t in "44233"]
    if rows != want:
        pc.fail("reports %r, not %r" % (rows, want))
    print("ipv6_frames: the MLD reports judged")


def mld_rows(log, name, fields):
    import packet_capture as pc
    import tempfile
    raw, _ = pc.cut(log, name)
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, name + ".pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        return pc.tshark(cap, ["ipv6.src", "ipv6.hlim", "ipv6.opt.type", "icmpv6.checksum.status"] + fields)


def judge_mld_filter(log):
    """The reports of the source-filter case: two allow-new-sources records
    of ff02::124 with 2001:db8::1 after the source join, the include-mode
    answer to the group-and-source query naming only 2001:db8::1, and two
    block-old-sources records of all 64 sources after the close; each to
    ff02::16 behind a router alert."""
    import packet_capture as pc
    rows = mld_rows(log, "mld-filter-lo", ["ipv6.dst", "icmpv6.type", "icmpv6.mldr.nb_mcast_records",
                                           "icmpv6.mldr.mar.record_type", "icmpv6.mldr.mar.multicast_address",
                                           "icmpv6.mldr.mar.nb_sources", "icmpv6.mldr.mar.source_address"])
    every = ",".join("2001:db8::%x" % i for i in range(1, 65))
    want = [["::", "1", "0x05,0x01", "1", "ff02::16", "143", "1", t, "ff02::124", n, a]
            for t, n, a in [("5", "1", "2001:db8::1"), ("5", "1", "2001:db8::1"), ("1", "1", "2001:db8::1"),
                            ("6", "64", every), ("6", "64", every)]]
    if len(rows) == 5 and rows[3][-1] != every:
        # tshark lists the sources in packet order; the order of a block
        # record is the filter's, compared as a set
        for r in rows[3:]:
            if sorted(r[-1].split(",")) == sorted(every.split(",")):
                r[-1] = every
    if rows != want:
        pc.fail("reports %r, not %r" % (rows, want))
    print("ipv6_frames: the source-filter reports judged")


def judge_mld1(log):
    """The MLDv1 messages: the report answering the version 1 query (to
    ff02::125, about it), the report of the new group ff02::126 (once, or
    twice when its repeat, sent at a random time below the unsolicited
    report interval, fell inside the case's window) and its done message
    to ff02::2; 24-byte messages behind a router alert."""
    import packet_capture as pc
    rows = mld_rows(log, "mld1-lo", ["ipv6.dst", "icmpv6.type", "icmpv6.mld.multicast_address", "ipv6.plen"])
    head = ["::", "1", "0x05,0x01", "1"]
    join = head + ["ff02::126", "131", "ff02::126", "32"]
    want = [head + ["ff02::125", "131", "ff02::125", "32"], join, head + ["ff02::2", "132", "ff02::126", "32"]]
    if rows != want and rows != want[:2] + [join] + want[2:]:
        pc.fail("messages %r, not %r" % (rows, want))
    print("ipv6_frames: the MLDv1 messages judged")


def sha1_compress(block):
    """The SHA-1 state after compressing one 64-byte block from the
    standard initial values (no padding block)."""
    import struct as st
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = list(st.unpack(">16I", block))
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xffffffff
    for i in range(16, 80):
        w.append(rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1))
    a, b, c, d, e = h
    for i in range(80):
        if i < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif i < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif i < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rol(a, 5) + f + e + k + w[i]) & 0xffffffff, a, rol(b, 30), c, d
    return [(x + y) & 0xffffffff for x, y in zip(h, [a, b, c, d, e])]


def judge_stable(log):
    """Every "# stable-address SECRET PREFIX HWADDR COUNTER ADDRESS" line the
    suite printed: the address is the prefix's 64 bits and the first two
    words of the SHA-1 state after the one block secret, prefix, hardware
    address (32 bytes), counter, zeros."""
    import ipaddress
    import packet_capture as pc
    lines = [l.split() for l in open(log, errors="replace") if l.startswith("# stable-address ")]
    if not lines:
        pc.fail("no stable-address line in the log")
    for _, _, secret, prefix, hw, counter, addr in lines:
        block = (ipaddress.IPv6Address(secret).packed + ipaddress.IPv6Address(prefix).packed[:8] +
                 bytes.fromhex(hw).ljust(32, b"\0") + bytes([int(counter)]) + bytes(7))
        state = sha1_compress(block)
        want = ipaddress.IPv6Address(ipaddress.IPv6Address(prefix).packed[:8] + struct.pack(">2I", *state[:2]))
        if ipaddress.IPv6Address(addr) != want:
            pc.fail("stable address %s, not %s" % (addr, want))
    print("ipv6_frames: %d stable addresses judged" % len(lines))


def judge_sock(log):
    """The socket suite's captures "ipv6-flow-lo" and "ipv6-srh-lo": a datagram sent with a
    reserved flow label (the frame's status) carries it; a datagram with a sticky segment-routing header goes to its
    first segment with the destination in segment 0."""
    import packet_capture as pc
    import tempfile
    rows, status = [], None
    fields = ["ipv6.flow", "ipv6.dst", "udp.dstport", "udp.checksum.status", "ipv6.routing.type",
              "ipv6.routing.segleft", "ipv6.routing.srh.last_entry", "ipv6.routing.srh.addr"]
    for name in ("ipv6-flow-lo", "ipv6-srh-lo"):
        raw, st = pc.cut(log, name)
        if status is None:
            status = st
        with tempfile.TemporaryDirectory() as tmp:
            cap = os.path.join(tmp, "sock.pcap")
            with open(cap, "wb") as f:
                f.write(raw)
            rows += pc.tshark(cap, fields)
    if len(rows) != 2:
        pc.fail("%d frames, not 2: %r" % (len(rows), rows))
    # (lo leaves the UDP checksum partial: its field holds the pseudo-header sum.)
    flow, dst, port = rows[0][:3]
    if int(flow, 0) != status.get(0) or not status.get(0) or (dst, port) != ("::1", "4711"):
        pc.fail("labelled datagram %r, label %r" % (rows[0], status.get(0)))
    want = ["2001:db8:1::1", "4712", "4", "1", "1", "::1,2001:db8:1::1"]
    got = [rows[1][1], rows[1][2]] + rows[1][4:]
    if got != want:
        pc.fail("segment-routing datagram %r, not %r" % (got, want))
    print("ipv6_frames: the flow label and the segment-routing header judged")


def judge(log, name="ipv6-exthdr", answers=ANSWERS):
    import packet_capture as pc
    raw, _ = pc.cut(log, name)
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "answers.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        rows = pc.tshark(cap, ["icmpv6.type", "icmpv6.code", "icmpv6.pointer", "icmpv6.checksum.status", "ipv6.plen"])
    if len(rows) != len(answers):
        pc.fail("%d answers, not %d: %r" % (len(rows), len(answers), rows))
    for row, (frame, t, c, ptr, quoted) in zip(rows, answers):
        # The outer message's fields come first (the quoted packet follows).
        typ, code, pointer, csum, plen = (f.split(",")[0] for f in row)
        # Only parameter problems carry a pointer.
        if (int(typ), int(code), int(pointer or 0)) != (t, c, ptr) or csum != "1":
            pc.fail("answer to frame %d: %r" % (frame, row))
        if quoted is not None and int(plen) != 8 + quoted:
            pc.fail("answer to frame %d quotes %d bytes, not %d" % (frame, int(plen) - 8, quoted))
    print("ipv6_frames: answers judged")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge":
        judge(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-reasm":
        judge(sys.argv[2], "ipv6-reasm", REASM_ANSWERS)
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-ndisc":
        judge_ndisc(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-mld":
        judge_mld(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-mld-filter":
        judge_mld_filter(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-mld1":
        judge_mld1(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-stable":
        judge_stable(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "judge-sock":
        judge_sock(sys.argv[2])
    else:
        sys.exit("usage: ipv6_frames.py make FRAMES | judge LOG | judge-reasm LOG | judge-ndisc LOG | judge-mld LOG | "
                 "judge-mld-filter LOG | judge-mld1 LOG | judge-stable LOG | judge-sock LOG")
