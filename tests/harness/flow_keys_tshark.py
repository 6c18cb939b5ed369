#!/usr/bin/env python3
"""The outside judge of the flow dissector: its ktest prints every seeded
frame in hex on a "# flowkeys" line with the keys it found (parse result,
network and IP protocol, addresses, ports, VLAN ids, MPLS labels); this
writes the frames to an Ethernet capture and checks the keys against the
fields tshark decodes from the same frames.

  flow_keys_tshark.py LOG...
"""
import ipaddress
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FIELDS = ["ieee8021ad.id", "vlan.id", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "tcp.srcport", "tcp.dstport", "udp.srcport",
          "udp.dstport", "mpls.label", "ip.proto", "icmp.type", "icmpv6.type"]
TRANSPORT = {"tcp": 6, "udp": 17, "icmp": 1, "icmpv6": 58}


def fail(msg):
    print("flow_keys_tshark: " + msg)
    sys.exit(1)


def values(field):
    return [v for v in field.split(",") if v] if field else []


def check(i, keys, row):
    ok, nproto, ipproto, at, src, dst, sport, dport, vlan1, vlan2, labels = keys
    t = dict(zip(FIELDS, (values(f) for f in row)))
    where = "frame %d" % i
    if ok != "1":
        return where + ": the kernel did not parse it"
    want_vlans = [int(v) for v in t["ieee8021ad.id"] + t["vlan.id"]]
    got_vlans = [int(v) for v in (vlan1, vlan2) if int(v) != 0xffff]
    if want_vlans != got_vlans:
        return "%s: VLAN ids %s, tshark %s" % (where, got_vlans, want_vlans)
    if t["mpls.label"]:
        got = [int(v) for v in labels.split(",")] if labels != "-" else []
        if got != [int(v) for v in t["mpls.label"]] or nproto != "8847" or at != "-":
            return "%s: MPLS keys %s %s %s, tshark labels %s" % (where, nproto, labels, at, t["mpls.label"])
        return None
    if t["ipv6.src"] and (not t["ip.src"] or nproto == "86dd"):
        want = ("86dd", "6", ipaddress.ip_address(t["ipv6.src"][-1]), ipaddress.ip_address(t["ipv6.dst"][-1]))
    elif t["ip.src"]:
        want = ("0800", "4", ipaddress.ip_address(t["ip.src"][-1]), ipaddress.ip_address(t["ip.dst"][-1]))
    else:
        return where + ": tshark found no network layer"
    got = (nproto, at, ipaddress.ip_address(bytes.fromhex(src)) if at != "-" else None,
           ipaddress.ip_address(bytes.fromhex(dst)) if at != "-" else None)
    if got != want:
        return "%s: network keys %s, tshark %s" % (where, got, want)
    for proto in ("tcp", "udp"):
        if t[proto + ".srcport"]:
            want_ports = (int(t[proto + ".srcport"][-1]), int(t[proto + ".dstport"][-1]))
            break
    else:
        want_ports = (0, 0)
    if (int(sport), int(dport)) != want_ports:
        return "%s: ports %s %s, tshark %s" % (where, sport, dport, want_ports)
    decoded = [p for p in ("tcp", "udp", "icmp", "icmpv6") if t.get(p + ".srcport") or t.get(p + ".type")]
    if decoded and int(ipproto) != TRANSPORT[decoded[-1]]:
        return "%s: IP protocol %s, tshark decoded %s" % (where, ipproto, decoded[-1])
    if not decoded and nproto == "0800" and int(ipproto) != int(t["ip.proto"][-1]):
        return "%s: IP protocol %s, tshark %s" % (where, ipproto, t["ip.proto"][-1])
    return None


def main():
    if len(sys.argv) < 2:
        fail("usage: flow_keys_tshark.py LOG...")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    frames, keys = [], []
    for path in sys.argv[1:]:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 14 and parts[:2] == ["#", "flowkeys"]:
                    frames.append(bytes.fromhex(parts[2]))
                    keys.append(parts[3:])
    if len(frames) < 100:
        fail("%d frames in the boot logs" % len(frames))
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "flows.pcap")
        with open(cap, "wb") as f:
            f.write(struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 0x40000, 1))
            for i, fr in enumerate(frames):
                f.write(struct.pack(">IIII", i, 0, len(fr), len(fr)) + fr)
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"]
        for name in FIELDS:
            cmd += ["-e", name]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        rows = [line.split("|") for line in out.stdout.splitlines()]
        if len(rows) != len(frames):
            fail("tshark read %d of %d frames" % (len(rows), len(frames)))
        errors = [e for e in (check(i + 1, k, r) for i, (k, r) in enumerate(zip(keys, rows))) if e]
        if errors:
            fail("%d of %d frames differ; first: %s" % (len(errors), len(frames), "; ".join(errors[:5])))
    print("flow_keys_tshark: the keys of %d frames match tshark's fields" % len(frames))


if __name__ == "__main__":
    main()
