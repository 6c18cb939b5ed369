#!/usr/bin/env python3
"""The outside judge of link-layer captures: the user-mode suites print
pcap files (link type 1) in base64 between "# PCAP-BEGIN NAME LENGTH CRC32"
and "# PCAP-END NAME", with a "# PCAP-STATUS NAME INDEX STATUS" line per
frame ("# PCAP-BEGIN NAME LENGTH CRC32 lz4" when the base64 holds an LZ4
legacy frame of the pcap); this cuts them out of the boot log, checks length
and CRC-32 and has tshark read them.  A long capture comes in pieces NAME.0, NAME.1, ...,
which are judged together.

  packet_capture.py LOG NAME CHECK   CHECK names the expectations below

tshark must read a hand-made big-endian capture right first.
"""
import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def fail(msg):
    print("packet_capture: " + msg)
    sys.exit(1)


def cut(log, name):
    data, status, inside, head = [], {}, False, None
    with open(log, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("# PCAP-BEGIN " + name + " "):
                head = line.split()
                inside = True
                continue
            if not inside:
                continue
            if line == "# PCAP-END " + name:
                break
            if line.startswith("# PCAP-STATUS " + name + " "):
                _, _, _, idx, st = line.split()
                status[int(idx)] = int(st, 16)
            elif line.startswith("# "):
                data.append(line[2:])
    if not head:
        fail("no capture %s in the boot log" % name)
    raw = base64.b64decode("".join(data))
    if head[5:] == ["lz4"]:
        out = subprocess.run(["lz4", "-d", "-c"], input=raw, capture_output=True, timeout=120)
        if out.returncode != 0:
            fail("capture %s: lz4 could not decompress it: %s" % (name, out.stderr.decode(errors="replace").strip()))
        raw = out.stdout
    if len(raw) != int(head[3]) or zlib.crc32(raw) & 0xFFFFFFFF != int(head[4], 16):
        fail("capture %s: %d bytes, crc %08x; the header says %s %s" % (name, len(raw), zlib.crc32(raw), head[3],
                                                                       head[4]))
    return raw, status


def tshark(path, fields, display=None, extra=()):
    cmd = ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields",
           "-E", "separator=|", *extra]
    if display:
        cmd += ["-Y", display]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark failed: " + out.stderr.strip())
    return [line.split("|") for line in out.stdout.splitlines()]


def handmade():
    frame = b"\0" * 12 + struct.pack(">H", 0x88B5) + bytes(range(20))
    return (struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1) +
            struct.pack(">IIII", 0, 0, len(frame), len(frame)) + frame)


def expect_lo_test_frames(rows, status):
    """The frames the packet suite sent on lo: EtherType 0x88b5, payload
    i*7 + seed bytes, in order of size."""
    sizes = [1, 46, 100, 1500]
    if len(rows) != len(sizes):
        fail("%d frames, not %d" % (len(rows), len(sizes)))
    for i, (row, size) in enumerate(zip(rows, sizes)):
        etype, length, data = row
        if int(etype, 16) != 0x88B5 or int(length) != 14 + size:
            fail("frame %d: type %s length %s" % (i, etype, length))
        seed = i + 1
        want = bytes((seed + k * 7) & 0xFF for k in range(size))
        if bytes.fromhex(data.replace(":", "")) != want:
            fail("frame %d: payload differs" % i)
        if not status.get(i, 0) & 1:
            fail("frame %d: status %#x lacks the user bit" % (i, status.get(i, 0)))


def udp_payload(n):
    """The bytes of an n-byte datagram of the UDP suite."""
    return bytes((n + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def expect_udp_lo(rows, status):
    """The UDP suite's exchange on lo with MTU 1500: datagrams of 1, 100 and
    1472 bytes, one of 2992 bytes in three fragments, and a corked "abcd"."""
    # (IP length, more fragments, offset, UDP length or None, payload or None)
    want = [(29, 0, 0, 9, udp_payload(1)), (128, 0, 0, 108, udp_payload(100)),
            (1500, 0, 0, 1480, udp_payload(1472)), (1500, 1, 0, None, None), (1500, 1, 185, None, None),
            (60, 0, 370, 3000, udp_payload(2992)), (32, 0, 0, 12, b"abcd")]
    if len(rows) != len(want):
        fail("%d frames, not %d" % (len(rows), len(want)))
    for i, (row, w) in enumerate(zip(rows, want)):
        src, dst, proto, iplen, mf, off, ipsum, sport, dport, ulen, usum, data, ipid = row
        if (src, dst, proto) != ("127.0.0.1", "127.0.0.1", "17") or int(iplen) != w[0] or int(mf) != w[1] or \
                int(off) != w[2]:
            fail("frame %d: header %r" % (i, row))
        if ipsum != "1":
            fail("frame %d: IPv4 checksum status %s" % (i, ipsum))
        if w[3] is not None:
            if (sport, dport) != ("5005", "5004") or int(ulen) != w[3]:
                fail("frame %d: UDP header %r" % (i, row))
            if bytes.fromhex(data.replace(":", "")) != w[4]:
                fail("frame %d: payload differs" % i)
            # Checksums left to the device (status bit 0x8) are not final.
            if not status.get(i, 0) & 0x8 and usum != "1":
                fail("frame %d: UDP checksum status %s" % (i, usum))
    if len({row[12] for row in rows[3:6]}) != 1:
        fail("the fragments do not share one identification")


def pseudo6_sum(src, dst, length, data_sum=0, proto=17):
    """The folded ones'-complement sum of the IPv6 pseudo-header (UDP unless proto says)."""
    import ipaddress
    words = ipaddress.IPv6Address(src).packed + ipaddress.IPv6Address(dst).packed + struct.pack(">IxxxB", length, proto)
    s = data_sum + sum(struct.unpack(">%dH" % (len(words) // 2), words))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def udp6_payload(n):
    """The bytes of an n-byte datagram of the IPv6 capture case."""
    return bytes((n + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def expect_udp6_lo(rows, status):
    """The IPv6 suite's exchange on lo: datagrams of 1, 100 and 1452 bytes at
    MTU 1500, a corked "abcd", an echo and its answer; at MTU 1280 a
    3000-byte datagram in three fragments and a 1400-byte one in two, each
    fragment at most 1280 bytes with one identification per datagram, then
    1232 bytes unfragmented.  tshark reassembles the fragments."""
    # (next header, payload length, fragment offset, more, UDP length or ICMPv6 type, payload)
    want = [(17, 9, None, None, 9, udp6_payload(1)), (17, 108, None, None, 108, udp6_payload(100)),
            (17, 1460, None, None, 1460, udp6_payload(1452)), (17, 12, None, None, 12, b"abcd"),
            (58, 24, None, None, 128, None), (58, 24, None, None, 129, None),
            (44, 1240, 0, 1, None, None), (44, 1240, 1232, 1, None, None), (44, 552, 2464, 0, 3008, udp6_payload(3000)),
            (44, 1240, 0, 1, None, None), (44, 184, 1232, 0, 1408, udp6_payload(1400)),
            (17, 1240, None, None, 1240, udp6_payload(1232))]
    if len(rows) != len(want):
        fail("%d frames, not %d" % (len(rows), len(want)))
    for i, (row, w) in enumerate(zip(rows, want)):
        (flen, src, dst, nxt, plen, foff, more, ident, sport, dport, ulen, usum, ucsum, itype, isum, data) = row
        if (src, dst) != ("::1", "::1") or int(nxt) != w[0] or int(plen) != w[1] or (i >= 6 and int(flen) > 1294):
            fail("frame %d: header %r" % (i, row))
        if w[2] is not None:
            off = int(foff)
            if off * 8 != w[2] and off != w[2]:
                fail("frame %d: fragment offset %s" % (i, foff))
            if (more in ("1", "True")) != bool(w[3]) or not int(ident, 0):
                fail("frame %d: fragment flags %r" % (i, row))
        if w[0] == 58:
            if int(itype) != w[4] or isum != "1":
                fail("frame %d: ICMPv6 %r" % (i, row))
            continue
        if w[4] is None:
            continue
        if (sport, dport) != ("5005", "5004") or int(ulen) != w[4]:
            fail("frame %d: UDP header %r" % (i, row))
        if bytes.fromhex(data.replace(":", "")) != w[5]:
            fail("frame %d: payload differs" % i)
        if status.get(i, 0) & 0x8:
            # Left to the device: the field holds the pseudo-header sum.
            if int(ucsum, 16) != pseudo6_sum("::1", "::1", w[4]):
                fail("frame %d: partial checksum %s is not the pseudo-header sum" % (i, ucsum))
        elif usum != "1":
            fail("frame %d: UDP checksum status %s" % (i, usum))
    if rows[6][7] != rows[7][7] or rows[7][7] != rows[8][7] or rows[9][7] != rows[10][7] or rows[8][7] == rows[9][7]:
        fail("identifications %r" % [r[7] for r in rows[6:11]])


def expect_udp_stress(rows, status):
    """The UDP stress run's 2000 datagrams at MTU 1500 with echoes: right IPv4
    and ICMP checksums on every frame, and every datagram tshark
    reassembles carries the sender's CRC-32 of its bytes in its first four
    (shorter ones are all 0x5a)."""
    datagrams = 0
    for i, (proto, ipsum, icmpsum, mf, ulen, data) in enumerate(rows):
        if ipsum != "1":
            fail("frame %d: IPv4 checksum status %s" % (i, ipsum))
        if proto == "1" and icmpsum != "1":
            fail("frame %d: ICMP checksum status %s" % (i, icmpsum))
        if proto != "17" or not ulen or mf in ("1", "True"):
            continue
        payload = bytes.fromhex(data.replace(":", "")) if data else b""
        if len(payload) != int(ulen) - 8:
            fail("frame %d: %d payload bytes for UDP length %s" % (i, len(payload), ulen))
        if len(payload) < 4:
            ok = payload == b"\x5a" * len(payload)
        else:
            ok = struct.unpack(">I", payload[:4])[0] == zlib.crc32(payload[4:]) & 0xFFFFFFFF
        if not ok:
            fail("frame %d: datagram of %d bytes does not carry its CRC-32" % (i, len(payload)))
        datagrams += 1
    if datagrams != 2000:
        fail("%d datagrams reassembled, not 2000" % datagrams)


CHECKS = {"lo-test-frames": (["eth.type", "frame.len", "data.data"], expect_lo_test_frames),
          "udp-lo": (["ip.src", "ip.dst", "ip.proto", "ip.len", "ip.flags.mf", "ip.frag_offset", "ip.checksum.status",
                      "udp.srcport", "udp.dstport", "udp.length", "udp.checksum.status", "data.data", "ip.id"],
                     expect_udp_lo),
          "udp6-lo": (["frame.len", "ipv6.src", "ipv6.dst", "ipv6.nxt", "ipv6.plen", "ipv6.fraghdr.offset",
                       "ipv6.fraghdr.more", "ipv6.fraghdr.ident", "udp.srcport", "udp.dstport", "udp.length",
                       "udp.checksum.status", "udp.checksum", "icmpv6.type", "icmpv6.checksum.status", "data.data"],
                      expect_udp6_lo),
          "udp-stress": (["ip.proto", "ip.checksum.status", "icmp.checksum.status", "ip.flags.mf", "udp.length",
                          "data.data"], expect_udp_stress)}

# The ports a capture's datagrams use, read as plain data (tshark would
# take some of them for other protocols).
DECODE_AS = {"udp-stress": ["-d", "udp.port==5030-5033,data"]}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        fail("usage: packet_capture.py LOG NAME CHECK")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    name = sys.argv[2]
    with open(sys.argv[1], errors="replace") as f:
        pieces = ["%s.%d" % (name, i) for i in range(f.read().count("# PCAP-BEGIN %s." % name))]
    captures = [cut(sys.argv[1], p) for p in pieces or [name]]
    fields, check = CHECKS[sys.argv[3]]
    with tempfile.TemporaryDirectory() as tmp:
        ref = os.path.join(tmp, "handmade.pcap")
        with open(ref, "wb") as f:
            f.write(handmade())
        rows = tshark(ref, ["eth.type", "frame.len"])
        if len(rows) != 1 or int(rows[0][0], 16) != 0x88B5 or int(rows[0][1]) != 34:
            fail("tshark did not read the hand-made capture: %r" % rows)
        extra = DECODE_AS.get(sys.argv[3], [])
        all_rows, all_status = [], {}
        for i, (raw, status) in enumerate(captures):
            cap = os.path.join(tmp, "capture%d.pcap" % i)
            with open(cap, "wb") as f:
                f.write(raw)
            if tshark(cap, ["frame.number"], "_ws.malformed", extra):
                fail("malformed frames in %s" % (pieces[i] if pieces else name))
            all_status.update({len(all_rows) + k: v for k, v in status.items()})
            all_rows += tshark(cap, fields, extra=extra)
        check(all_rows, all_status)
    print("packet_capture: %s judged" % sys.argv[2])


if __name__ == "__main__":
    main()
