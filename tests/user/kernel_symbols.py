#!/usr/bin/env python3
"""Writes "address type name" lines of the named symbols of the shipped
kernel image, as nm gives them, for the suites that hand the kernel its own
addresses (its /proc/kallsyms lists text symbols only).

  kernel_symbols.py NM IMAGE OUTPUT NAME...
"""
import subprocess
import sys


def main(argv):
    nm, image, output, names = argv[1], argv[2], argv[3], set(argv[4:])
    lines = subprocess.run([nm, image], check=True, capture_output=True, text=True).stdout.splitlines()
    found = [line for line in lines if len(line.split()) == 3 and line.split()[2] in names]
    missing = names - {line.split()[2] for line in found}
    if missing:
        sys.exit(f"kernel_symbols: not in {image}: {' '.join(sorted(missing))}")
    with open(output, "w") as f:
        f.write("".join(line + "\n" for line in found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
