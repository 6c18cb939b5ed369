#!/usr/bin/env python3
"""Texts the kernel image must carry exactly, NUL-terminated, such as the
messages of panics that no boot can reach (an allocation at start-up that
fails): image_texts.py IMAGE TEXT... (escapes such as \\n in TEXT)."""
import sys


def main(argv):
    with open(argv[1], "rb") as f:
        data = f.read()
    missing = [t for t in argv[2:] if t.encode().decode("unicode_escape").encode() + b"\0" not in data]
    for t in argv[2:]:
        print(("FAIL " if t in missing else "ok   ") + repr(t))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
