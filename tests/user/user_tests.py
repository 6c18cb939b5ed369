#!/usr/bin/env python3
"""The user-mode test suites: programs in an external ramdisk that /init
runs on the console of the shipped image in the console model; each case's
TAP line becomes a CTest result.

  user_tests.py list PROGRAM...                  suite.case names in the programs
  user_tests.py boot WIISIM BOOTPACK RAMDISK LOG boots once, saves the console
  user_tests.py check LOG NAME                   0 passed, 77 skipped, 1 failed
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from ktest import elf_reader  # noqa: E402

SKIP = 77
END = "# user-mode suites: end"
# /init runs the suites' runner instead of the shell, then powers off.
CMDLINE = "norandmaps -- /bin/sh /test/run"


def list_cases(program):
    at, cstr, syms = elf_reader(program)
    start, stop = syms["__start_utest_cases"], syms["__stop_utest_cases"]
    return [f"{cstr(s)}.{cstr(n)}" for s, n, _ in (struct.unpack(">III", at(a, 12)) for a in range(start, stop, 12))]


def boot(wiisim, bootpack, ramdisk, log):
    proc = subprocess.run([wiisim, "--cmdline", CMDLINE, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                           "--time-limit", "30s", bootpack], capture_output=True, text=True, errors="replace",
                          timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n")) + proc.stderr
    with open(log, "w") as f:
        f.write(out)
    print(out[-6000:])
    if "TAP version 13" not in out and "unable to open an initial console" in out:
        print("user: no console device, so /init cannot run the suites; skipped")
        return SKIP
    if END not in out:
        print("user: the run ended before the suites did")
        return 1
    if proc.returncode != 0:
        print(f"user: wiisim status {proc.returncode}; /init should have powered off")
        return 1
    return 0


def check(log, name):
    if not os.path.exists(log):
        print("user: no boot log (the boot test did not run)")
        return SKIP
    text = open(log, errors="replace").read()
    if "TAP version 13" not in text:
        print("user: the suites did not start (see user/boot)")
        return SKIP
    pattern = re.compile(r"^(not ok|ok) \d+ - " + re.escape(name) + r"( # (SKIP|TODO).*)?$", re.M)
    m = pattern.search(text)
    if not m:
        print(f"user: {name} was not reported")
        return 1
    # The case's own comment lines come just before its result.
    start = text.rfind("\nok ", 0, m.start())
    start = max(start, text.rfind("\nnot ok ", 0, m.start()))
    print(text[start + 1:m.end()])
    if m.group(3) == "SKIP":
        return SKIP
    if m.group(3) == "TODO":
        # A known fault of the system: reported, not counted until mended.
        return 0 if m.group(1) == "ok" else SKIP
    return 0 if m.group(1) == "ok" else 1


def main(argv):
    if argv[1] == "list":
        for program in argv[2:]:
            print("\n".join(list_cases(program)))
        return 0
    if argv[1] == "boot":
        return boot(*argv[2:6])
    if argv[1] == "check":
        return check(argv[2], argv[3])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
