#!/usr/bin/env python3
"""Pages for the LZO ktests (zeros, text, random) and the streams Debian's
LZO library (python3-lzo) makes of them, as a header of byte arrays.

  lzo_ktest_data.py TEXT-FILE HEADER
"""
import os
import random
import sys

import lzo


def c_array(name, data):
    return f"static const unsigned char {name}[] = {{{','.join(str(b) for b in data) or '0'}}};\n" \
           f"static const unsigned {name}_len = {len(data)};\n"


def main(text_path, header):
    text = open(text_path, "rb").read()[:4096]
    rng = random.Random(135)
    pages = {"page_zero": bytes(4096), "page_text": text, "page_random": bytes(rng.getrandbits(8) for _ in range(4096))}
    out = ["// Made by python3-lzo at build time (tests/harness/lzo_ktest_data.py).\n#pragma once\n"]
    for name, data in pages.items():
        assert len(data) == 4096
        out.append(c_array(name, data))
        out.append(c_array(name + "_lzo1", lzo.compress(data, 1, False)))
        out.append(c_array(name + "_lzo999", lzo.compress(data, 9, False)))
    tmp = header + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(out))
    os.replace(tmp, header)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
