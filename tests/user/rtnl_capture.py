#!/usr/bin/env python3
"""The outside judge of the loopback device's link message: the device suite
prints the unprivileged RTM_GETLINK dump of lo as a capture (link type 253)
in hex on "# pcap-rtnl" lines; this rebuilds the capture and reads it with
tshark's routing-netlink dissector.

  rtnl_capture.py LOG
"""
import os
import shutil
import subprocess
import sys
import tempfile


def fail(msg):
    print("rtnl_capture: " + msg)
    sys.exit(1)


FIELDS = ["netlink-route.ifi_type", "netlink-route.ifi_index", "netlink-route.ifi_flags",
          "netlink-route.ifla_attr_type", "netlink-route.ifla_ifname", "netlink-route.ifla_txqlen",
          "netlink-route.ifla_operstate", "netlink-route.ifla_mtu", "netlink-route.ifla_min_mtu",
          "netlink-route.ifla_max_mtu", "netlink-route.ifla_txqnum", "netlink-route.ifla_carrier",
          "netlink-route.ifla_hwaddr", "netlink-route.ifla_broadcast", "netlink-route.ifla_qdisc"]


def main():
    if len(sys.argv) != 2:
        fail("usage: rtnl_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    records = []
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("# pcap-rtnl "):
                records.append(bytes.fromhex(line.split(" ", 2)[2]))
    if len(records) != 2:
        fail("no routing-netlink capture in the boot log")
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "rtnl.pcap")
        with open(cap, "wb") as f:
            f.write(b"".join(records))
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
        for fld in FIELDS:
            cmd += ["-e", fld]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        rows = [line.split("|") for line in out.stdout.splitlines()]
        if len(rows) != 1:
            fail("tshark read %d packets, not 1" % len(rows))
        got = dict(zip(FIELDS, rows[0]))

        def num(k):
            v = got.get(k, "").split(",")[0]
            return int(v, 0) if v else None

        want = {"netlink-route.ifi_type": 772, "netlink-route.ifi_index": 1, "netlink-route.ifi_flags": 0x8,
                "netlink-route.ifla_txqlen": 1000, "netlink-route.ifla_operstate": 2,
                "netlink-route.ifla_mtu": 65536, "netlink-route.ifla_min_mtu": 0, "netlink-route.ifla_max_mtu": 0,
                "netlink-route.ifla_txqnum": 1, "netlink-route.ifla_carrier": 1}
        for k, v in want.items():
            if num(k) != v:
                fail("%s is %r, not %r" % (k, got.get(k), v))
        if got["netlink-route.ifla_ifname"] != "lo" or got["netlink-route.ifla_qdisc"] != "noop":
            fail("name %r, qdisc %r" % (got["netlink-route.ifla_ifname"], got["netlink-route.ifla_qdisc"]))
        for k in ("netlink-route.ifla_hwaddr", "netlink-route.ifla_broadcast"):
            if got[k] != "00:00:00:00:00:00":
                fail("%s is %r" % (k, got[k]))
        order = [int(t, 0) for t in got["netlink-route.ifla_attr_type"].split(",") if t]
        if order[:8] != [3, 13, 16, 17, 67, 4, 50, 51]:
            fail("attributes begin %r" % order[:8])
        malformed = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed"], capture_output=True, text=True)
        if malformed.stdout.strip():
            fail("malformed packets: " + malformed.stdout.strip())
    print("rtnl_capture: tshark read the link message of lo (%d attributes)" % len(order))


if __name__ == "__main__":
    main()
