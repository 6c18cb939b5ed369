#!/usr/bin/env python3
"""The build configuration is embedded between its markers as a gzip stream."""
import gzip
import sys

image, config = sys.argv[1], sys.argv[2]
data = open(image, "rb").read()
start = data.find(b"IKCFG_ST")
end = data.find(b"IKCFG_ED")
if start < 0 or end < start:
    sys.exit("FAIL markers IKCFG_ST/IKCFG_ED not found")
stream = data[start + 8:end]
if stream[:4] != b"\x1f\x8b\x08\x00":
    sys.exit("FAIL stream does not start with 1f 8b 08 00")
if gzip.decompress(stream) != open(config, "rb").read():
    sys.exit("FAIL embedded configuration differs from " + config)
print("ok embedded configuration, %d-byte stream" % len(stream))
