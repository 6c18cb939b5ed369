#!/usr/bin/env python3
"""The outside judge of the IGMP suite's capture on lo: tshark decodes every
frame as IGMP in an IPv4 packet with TTL 1, TOS 0xC0, don't-fragment and the
router-alert option, finds the IP and IGMP checksums good, and reads the
joins and leaves of versions 3, 2 and 1 in the order the suite made them.

  igmp_capture.py LOG
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

# (destination, version, type, record type, group, sources)
EXPECTED = (
    [("224.0.0.22", "3", "0x22", "4", "239.1.2.3", "0")] * 2 +      # join: change to exclude
    [("224.0.0.22", "3", "0x22", "3", "239.1.2.3", "0")] * 2 +      # leave: change to include
    [("239.1.2.4", "2", "0x16", "", "239.1.2.4", "")] * 2 +         # version 2 reports
    [("224.0.0.2", "2", "0x17", "", "239.1.2.4", "")] +             # and its leave
    [("239.1.2.5", "1", "0x12", "", "239.1.2.5", "")] * 2 +         # version 1 reports, no leave
    [("224.0.0.22", "3", "0x22", "5", "239.1.2.6", "1")] * 2 +      # a source allowed in
    [("224.0.0.22", "3", "0x22", "6", "239.1.2.6", "1")] * 2        # and blocked at close
)


def main():
    if len(sys.argv) != 2:
        fail("usage: igmp_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "igmp-lo")
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "igmp.pcap")
        with open(cap, "wb") as f:
            f.write(raw)
        if tshark(cap, ["frame.number"], "_ws.malformed"):
            fail("malformed frames")
        rows = tshark(cap, ["ip.dst", "igmp.version", "igmp.type", "igmp.record_type", "igmp.maddr", "igmp.num_src",
                            "igmp.saddr", "ip.ttl", "ip.dsfield", "ip.flags.df", "ip.opt.type", "ip.checksum.status",
                            "igmp.checksum.status"])
        if len(rows) != len(EXPECTED):
            fail("%d frames, the suite made %d IGMP messages" % (len(rows), len(EXPECTED)))
        for n, (row, want) in enumerate(zip(rows, EXPECTED), 1):
            if tuple(row[0:6]) != want:
                fail("frame %d: %s, expected %s" % (n, row[0:6], want))
            if want[5] == "1" and row[6] != "10.9.8.7":
                fail("frame %d names source %s, not 10.9.8.7" % (n, row[6]))
            if row[7:11] != ["1", "0xc0", "1", "148"]:
                fail("frame %d: TTL %s, TOS %s, DF %s, option %s" % (n, row[7], row[8], row[9], row[10]))
            if row[11] != "1" or row[12] != "1":
                fail("frame %d: IP checksum status %s, IGMP checksum status %s" % (n, row[11], row[12]))
    print("igmp_capture: %d IGMP messages judged" % len(rows))


if __name__ == "__main__":
    main()
