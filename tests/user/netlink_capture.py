#!/usr/bin/env python3
"""The outside judge of netlink captures: the user-mode suites print netlink
messages as a capture (link type 253) in hex on "# pcap-NAME" lines of the
console; this rebuilds the capture and reads it with tshark.

  netlink_capture.py LOG     check the generic-netlink replies of the boot log

tshark must read a hand-made big-endian message right first, so a failure
of the dissector on this byte order shows as such.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def fail(msg):
    print("netlink_capture: " + msg)
    sys.exit(1)


def pcap_header():
    return struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 0x40000, 253)


def pcap_record(msg, protocol=16):
    cooked = struct.pack(">HHH8sH", 0, 824, 0, b"", protocol)
    data = cooked + msg
    return struct.pack(">IIII", 0, 0, len(data), len(data)) + data


def attr(kind, payload):
    raw = struct.pack(">HH", 4 + len(payload), kind) + payload
    return raw + b"\0" * ((4 - len(raw) % 4) % 4)


def handmade_family():
    """A new-family reply of nlctrl as this console writes it (big endian)."""
    body = struct.pack(">BBH", 1, 2, 0)
    body += attr(2, b"nlctrl\0") + attr(1, struct.pack(">H", 16)) + attr(3, struct.pack(">I", 2))
    body += attr(4, struct.pack(">I", 0)) + attr(5, struct.pack(">I", 10))
    return struct.pack(">IHHII", 16 + len(body), 16, 0, 1, 0) + body


def tshark_fields(path, fields):
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark failed: " + out.stderr.strip())
    return [line.split("|") for line in out.stdout.splitlines()]


FIELDS = ["genl.ctrl.family_id", "genl.ctrl.family_name", "genl.ctrl.version", "genl.ctrl.hdrsize",
          "genl.ctrl.maxattr", "genl.ctrl.op_id", "genl.ctrl.op_flags", "genl.ctrl.group_name",
          "genl.ctrl.group_id"]


def check_family(row, what):
    got = dict(zip(FIELDS, row))
    want = {"genl.ctrl.family_id": 16, "genl.ctrl.family_name": "nlctrl", "genl.ctrl.version": 2,
            "genl.ctrl.hdrsize": 0, "genl.ctrl.maxattr": 10}
    for k, v in want.items():
        value = got.get(k, "")
        if isinstance(v, int):
            value = int(value, 0) if value else None
        if value != v:
            fail("%s: %s is %r, not %r" % (what, k, value, v))
    return got


def main():
    if len(sys.argv) != 2:
        fail("usage: netlink_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    lines = []
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("# pcap-genl "):
                lines.append(bytes.fromhex(line.split(" ", 2)[2]))
    if len(lines) < 2 or lines[0] != pcap_header():
        fail("no generic-netlink capture in the boot log")
    with tempfile.TemporaryDirectory() as tmp:
        ref = os.path.join(tmp, "handmade.pcap")
        with open(ref, "wb") as f:
            f.write(pcap_header() + pcap_record(handmade_family()))
        rows = tshark_fields(ref, FIELDS)
        if len(rows) != 1:
            fail("tshark did not read the hand-made message")
        check_family(rows[0], "hand-made message")
        cap = os.path.join(tmp, "genl.pcap")
        with open(cap, "wb") as f:
            f.write(b"".join(lines))
        rows = tshark_fields(cap, FIELDS)
        if not rows:
            fail("tshark read no packet of the capture")
        got = check_family(rows[0], "get-family reply")
        ops = list(zip(got["genl.ctrl.op_id"].split(","), got["genl.ctrl.op_flags"].split(",")))
        flags = {int(i, 0): int(fl, 0) for i, fl in ops if i}
        if flags != {3: 0x0E, 10: 0x0C}:
            fail("operations %r, not {3: 0x0e, 10: 0x0c}" % flags)
        if got["genl.ctrl.group_name"] != "notify" or int(got["genl.ctrl.group_id"] or "0", 0) != 16:
            fail("groups %r %r, not notify 16" % (got["genl.ctrl.group_name"], got["genl.ctrl.group_id"]))
        malformed = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed"], capture_output=True, text=True)
        if malformed.stdout.strip():
            fail("malformed packets: " + malformed.stdout.strip())
    print("netlink_capture: tshark read %d generic-netlink messages" % (len(lines) - 1))


if __name__ == "__main__":
    main()
