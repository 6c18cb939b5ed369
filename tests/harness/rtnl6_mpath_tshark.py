#!/usr/bin/env python3
"""The outside judge of an IPv6 multipath route message: the multipath
ktest prints the dump message of its two-way group as a capture (link type
253) on "# pcap-rtnl6-mpath" lines; tshark's routing-netlink dissector must
read one well-formed route message of family 10 for 2003:db8::/64 whose
nexthops travel in a multipath attribute (9), not as a single gateway (5)
and output interface (4).

  rtnl6_mpath_tshark.py LOG...
"""
import os
import shutil
import subprocess
import sys
import tempfile

FIELDS = ["netlink-route.rt_family", "netlink-route.rt_dst_len", "netlink-route.rt_table",
          "netlink-route.rt_type", "netlink-route.rta_attr_type"]


def fail(msg):
    print("rtnl6_mpath_tshark: " + msg)
    sys.exit(1)


def main():
    if len(sys.argv) < 2:
        fail("usage: rtnl6_mpath_tshark.py LOG...")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    lines = []
    for path in sys.argv[1:]:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            lines += [l.strip().split(" ", 2)[2] for l in f if l.startswith("# pcap-rtnl6-mpath ")]
    if len(lines) != 2:
        fail("%d capture lines in the boot logs, not a header and one message" % len(lines))
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "mpath.pcap")
        with open(cap, "wb") as f:
            f.write(bytes.fromhex(lines[0]) + bytes.fromhex(lines[1]))
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
        for fld in FIELDS:
            cmd += ["-e", fld]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        malformed = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed"], capture_output=True, text=True)
        if malformed.stdout.strip():
            fail("malformed message: " + malformed.stdout.strip())
    rows = [dict(zip(FIELDS, l.split("|"))) for l in out.stdout.splitlines()]
    if len(rows) != 1:
        fail("tshark read %d messages, not 1" % len(rows))
    r = rows[0]
    head = tuple(int(r[k], 0) for k in FIELDS[:4])
    if head != (10, 64, 254, 1):
        fail("family, length, table, type are %r, not (10, 64, 254, 1)" % (head,))
    types = {int(t, 0) for t in r[FIELDS[4]].split(",") if t}
    if 9 not in types or 4 in types or 5 in types:
        fail("attribute types %r: want the multipath attribute and no single nexthop" % sorted(types))
    print("rtnl6_mpath_tshark: tshark read the group as one multipath route message")


if __name__ == "__main__":
    main()
