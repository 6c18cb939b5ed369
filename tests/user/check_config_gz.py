#!/usr/bin/env python3
"""The configuration stream that /proc/config.gz gave in the user-mode boot
(its "# config.gz: " hex lines) is a gzip stream of the build's
configuration, and the image carries exactly those bytes between its
"IKCFG_ST" and "IKCFG_ED" markers.

  check_config_gz.py LOG CONFIG IMAGE
"""
import gzip
import os
import sys

SKIP = 77


def main(log, config, image):
    if not os.path.exists(log):
        print("no user-mode boot log (the boot did not run)")
        return SKIP
    hexdata = "".join(line.split(": ", 1)[1].strip() for line in open(log, errors="replace")
                      if line.startswith("# config.gz: "))
    if not hexdata:
        print("the boot printed no configuration stream")
        return 1
    stream = bytes.fromhex(hexdata)
    text = gzip.decompress(stream)
    want = open(config, "rb").read()
    if text != want:
        print(f"decompressed {len(text)} bytes, the configuration has {len(want)}: they differ")
        return 1
    data = open(image, "rb").read()
    start = data.find(b"IKCFG_ST")
    end = data.find(b"IKCFG_ED", start)
    if start < 0 or end < 0 or data[start + 8:end] != stream:
        print("the image does not carry the stream between its markers")
        return 1
    print(f"{len(stream)} bytes of gzip, {len(text)} bytes of configuration: as built")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
