#!/usr/bin/env python3
"""The outside judge of frames sent on the loopback device: the netdev ktest
prints every frame its test handlers receive as a capture record in hex on
"# pcap-eth" lines (the first 64 bytes and the full length); this rebuilds
an Ethernet capture and has tshark read the types and 802.3 lengths sent.

  frames_capture.py LOG...
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SENT = [("type", 0x88B5, n) for n in (14, 15, 60, 64, 1500, 1514, 9000, 65550)] + \
       [("len", 46, 60), ("len", 100, 114)]


def fail(msg):
    print("frames_capture: " + msg)
    sys.exit(1)


def main():
    if len(sys.argv) < 2:
        fail("usage: frames_capture.py LOG...")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    records = []
    for path in sys.argv[1:]:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                line = line.strip()
                if line.startswith("# pcap-eth "):
                    records.append(bytes.fromhex(line.split(" ", 2)[2]))
    if len(records) != len(SENT):
        fail("%d frames in the boot logs, not %d" % (len(records), len(SENT)))
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "lo.pcap")
        with open(cap, "wb") as f:
            f.write(struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 0x40000, 1) + b"".join(records))
        out = subprocess.run(["tshark", "-r", cap, "-T", "fields", "-E", "separator=|", "-e", "frame.len",
                              "-e", "eth.type", "-e", "eth.len"], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail("tshark failed: " + out.stderr.strip())
        rows = [line.split("|") for line in out.stdout.splitlines()]
        if len(rows) != len(SENT):
            fail("tshark read %d frames" % len(rows))
        for (kind, value, length), (flen, etype, elen) in zip(SENT, rows):
            got = int(etype, 0) if kind == "type" and etype else (int(elen, 0) if elen else None)
            if int(flen) != length or got != value:
                fail("frame of %s: length %s, %s %r (sent %d bytes, %s 0x%x)" % (flen, kind, kind, got, length,
                                                                              kind, value))
    print("frames_capture: tshark read %d frames with the types and lengths sent" % len(rows))


if __name__ == "__main__":
    main()
