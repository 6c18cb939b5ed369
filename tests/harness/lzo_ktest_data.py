#!/usr/bin/env python3
"""Pages for the LZO ktests (zeros, text, random) and the streams Debian's
LZO library (python3-lzo) makes of them, as a header of byte arrays.  The
pages are made from fixed seeds, so the host check can make them again.

  lzo_ktest_data.py HEADER
"""
import os
import random
import sys

import lzo


def c_array(name, data):
    return f"static const unsigned char {name}[] = {{{','.join(str(b) for b in data) or '0'}}};\n" \
           f"static const unsigned {name}_len = {len(data)};\n"


WORDS = ("the kernel keeps one registry of named algorithms and every transform holds a reference on its "
         "algorithm while the compressed cache writes pages through the request interface of the compressor "
         "with scatter lists over its buffers").split()


def pages():
    rng = random.Random(135)
    text = b""
    while len(text) < 4096:
        text += rng.choice(WORDS).encode() + (b".\n" if rng.randrange(12) == 0 else b" ")
    rand = bytes(rng.getrandbits(8) for _ in range(4096))
    return {"zero": bytes(4096), "text": text[:4096], "random": rand}


def main(header):
    pages_made = {"page_" + k: v for k, v in pages().items()}
    out = ["// Made by python3-lzo at build time (tests/harness/lzo_ktest_data.py).\n#pragma once\n"]
    for name, data in pages_made.items():
        assert len(data) == 4096
        out.append(c_array(name, data))
        out.append(c_array(name + "_lzo1", lzo.compress(data, 1, False)))
        out.append(c_array(name + "_lzo999", lzo.compress(data, 9, False)))
    tmp = header + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(out))
    os.replace(tmp, header)


if __name__ == "__main__":
    main(sys.argv[1])
