#!/usr/bin/env python3
"""The outside judge of the ARP exchanges of the arp ktest: every frame the
test devices received ("rx") and sent ("tx") is printed in hex on
"# arpframe" lines, in order; this writes them into an Ethernet capture and
has tshark decode them. Each reply sent must answer the request received
just before it (addresses swapped, sent to its sender's hardware address),
each request sent must be a broadcast asking with an empty target hardware
address, and the IPv4 packet that waited for resolution must go to the
hardware address of the reply that resolved it.

  arp_frames_tshark.py LOG...
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FIELDS = ["eth.dst", "eth.src", "eth.type", "arp.hw.type", "arp.proto.type", "arp.hw.size", "arp.proto.size",
          "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4"]
# What the arp ktest sends: replies, requests and waiting IPv4 packets.
EXPECTED = {"reply": 13, "request": 1, "ipv4": 1}
BROADCAST = "ff:ff:ff:ff:ff:ff"


def fail(msg):
    print("arp_frames_tshark: " + msg)
    sys.exit(1)


def read_records(paths):
    records = []
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.strip().split(" ")
                if len(parts) == 4 and parts[:2] == ["#", "arpframe"] and parts[2] in ("rx", "tx"):
                    records.append((parts[2], bytes.fromhex(parts[3])))
    return records


def decode(records):
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "arp.pcap")
        with open(cap, "wb") as f:
            f.write(struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 0x40000, 1))
            for i, (_, frame) in enumerate(records):
                f.write(struct.pack(">IIII", i, 0, len(frame), len(frame)) + frame)
        cmd = ["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"]
        for name in FIELDS:
            cmd += ["-e", name]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        bad = subprocess.run(["tshark", "-r", cap, "-Y", "_ws.malformed || _ws.expert.severity >= error"],
                             capture_output=True, text=True, timeout=120)
        if bad.stdout.strip():
            fail("tshark finds malformed frames:\n" + bad.stdout)
    rows = [dict(zip(FIELDS, line.split("|"))) for line in out.stdout.splitlines()]
    if len(rows) != len(records):
        fail("tshark read %d frames of %d" % (len(rows), len(records)))
    return rows


def main():
    if len(sys.argv) < 2:
        fail("usage: arp_frames_tshark.py LOG...")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    records = read_records(sys.argv[1:])
    rows = decode(records)
    seen = {"reply": 0, "request": 0, "ipv4": 0}
    last_request = last_reply = None
    for n, ((direction, _), f) in enumerate(zip(records, rows), 1):
        where = "frame %d (%s)" % (n, direction)
        if f["eth.type"] == "0x0800":
            if direction != "tx" or last_reply is None or f["eth.dst"] != last_reply["arp.src.hw_mac"]:
                fail("%s: an IPv4 packet not sent to the address that resolved it" % where)
            seen["ipv4"] += 1
            continue
        if f["eth.type"] != "0x0806":
            fail("%s: type %s" % (where, f["eth.type"]))
        if (f["arp.hw.type"], f["arp.proto.type"], f["arp.hw.size"], f["arp.proto.size"]) != ("1", "0x0800", "6", "4"):
            fail("%s: hardware/protocol types and sizes %s" % (where, [f[k] for k in FIELDS[3:7]]))
        op = f["arp.opcode"]
        if direction == "rx":
            if op == "1":
                last_request = f
            else:
                last_reply = f
            continue
        if f["arp.src.hw_mac"] != f["eth.src"]:
            fail("%s: sender hardware address %s, frame source %s" % (where, f["arp.src.hw_mac"], f["eth.src"]))
        if op == "2":
            q = last_request
            if q is None:
                fail("%s: a reply without a request" % where)
            want = (q["arp.src.hw_mac"], q["arp.src.hw_mac"], q["arp.src.proto_ipv4"], q["arp.dst.proto_ipv4"])
            got = (f["eth.dst"], f["arp.dst.hw_mac"], f["arp.dst.proto_ipv4"], f["arp.src.proto_ipv4"])
            if got != want:
                fail("%s: reply %s does not answer request %s" % (where, got, want))
            seen["reply"] += 1
        elif op == "1":
            if f["eth.dst"] != BROADCAST or f["arp.dst.hw_mac"] != "00:00:00:00:00:00":
                fail("%s: request to %s asking %s" % (where, f["eth.dst"], f["arp.dst.hw_mac"]))
            seen["request"] += 1
        else:
            fail("%s: operation %s" % (where, op))
    if seen != EXPECTED:
        fail("sent %s, expected %s" % (seen, EXPECTED))
    print("arp_frames_tshark: tshark decoded %d frames; %d replies answer their requests, %d request, %d resolved "
          "packet" % (len(rows), seen["reply"], seen["request"], seen["ipv4"]))


if __name__ == "__main__":
    main()
