#!/usr/bin/env python3
"""The outside judge of IPv6 address and route messages: the IPv6 suites
print the RTM_NEWADDR dump after adding 2001:db8::1/64 to lo and the route
dump that follows as captures (link type 253) on "# pcap-rtnl6-addr" and
"# pcap-rtnl6-route" lines; tshark's routing-netlink dissector reads them.

  rtnl6_capture.py LOG
"""
import os
import shutil
import subprocess
import sys
import tempfile


def fail(msg):
    print("rtnl6_capture: " + msg)
    sys.exit(1)


ADDR_FIELDS = ["netlink-route.ifa_family", "netlink-route.ifa_prefixlen", "netlink-route.ifa_flags",
               "netlink-route.ifa_scope", "netlink-route.ifa_index", "netlink-route.ifa_flags32",
               "netlink-route.ifa_address.ipv6", "netlink-route.ifa_attr_type"]
ROUTE_FIELDS = ["netlink-route.rt_family", "netlink-route.rt_dst_len", "netlink-route.rt_src_len",
                "netlink-route.rt_tos", "netlink-route.rt_table", "netlink-route.rt_protocol",
                "netlink-route.rt_scope", "netlink-route.rt_type", "netlink-route.rta_oif",
                "netlink-route.rta_attr_type"]


def records(log, tag):
    out = []
    with open(log, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("# %s " % tag):
                out.append(bytes.fromhex(line.split(" ", 2)[2]))
    # Each message comes after a copy of the capture header: keep one header.
    if not out:
        return None
    header = out[0]
    return header + b"".join(r for r in out if r != header)


def read(data, fields):
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "rtnl6.pcap")
        with open(cap, "wb") as f:
            f.write(data)
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
        for fld in fields:
            cmd += ["-e", fld]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        malformed = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed"], capture_output=True, text=True)
        if malformed.stdout.strip():
            fail("malformed packets: " + malformed.stdout.strip())
        return [dict(zip(fields, line.split("|"))) for line in out.stdout.splitlines()]


def num(row, k):
    v = row.get(k, "").split(",")[0]
    return int(v, 0) if v else None


def main():
    if len(sys.argv) != 2:
        fail("usage: rtnl6_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    addr = records(sys.argv[1], "pcap-rtnl6-addr")
    route = records(sys.argv[1], "pcap-rtnl6-route")
    if addr is None or route is None:
        fail("no IPv6 routing-netlink capture in the boot log")
    rows = read(addr, ADDR_FIELDS)
    if len(rows) != 2:
        fail("tshark read %d address messages, not 2" % len(rows))
    by_addr = {r["netlink-route.ifa_address.ipv6"]: r for r in rows}
    want = {"2001:db8::1": (10, 64, 0x80, 0, 1, 0x80), "::1": (10, 128, 0x80, 254, 1, 0x80)}
    for a, w in want.items():
        r = by_addr.get(a)
        if r is None:
            fail("no address message for %s (%r)" % (a, sorted(by_addr)))
        got = tuple(num(r, k) for k in ADDR_FIELDS[:6])
        if got != w:
            fail("%s: family, prefix length, flags, scope, index, flags32 are %r, not %r" % (a, got, w))
    rows = read(route, ROUTE_FIELDS)
    if len(rows) != 3:
        fail("tshark read %d route messages, not 3" % len(rows))
    got = sorted(tuple(num(r, k) for k in ROUTE_FIELDS[:9]) for r in rows)
    want = sorted([(10, 128, 0, 0, 254, 2, 0, 2, 1), (10, 128, 0, 0, 254, 2, 0, 2, 1), (10, 64, 0, 0, 254, 2, 0, 1, 1)])
    if got != want:
        fail("route headers %r, not %r" % (got, want))
    print("rtnl6_capture: tshark read 2 address and 3 route messages of family 10")


if __name__ == "__main__":
    main()
