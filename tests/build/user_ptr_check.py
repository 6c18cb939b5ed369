#!/usr/bin/env python3
"""Compiles one case of user_ptr_cases.cpp with the target compiler and the
kernel's flags: "good" must compile without a diagnostic, any other case
must be refused by the compiler with an error on the case's own line
(and, where the case line says "// refused: TEXT", an error with that text).
A case named strict_* is compiled with the check build's form of the type
(ORVEX_USER_PTR_STRICT).

  user_ptr_check.py CASE COMPILER FLAG...
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "user_ptr_cases.cpp")


def case_line(case):
    """The line of the case's code (the one after its CASE(...) test) and the
    text its error must carry, if the test names one."""
    with open(SOURCE) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if re.search(r"CASE\(%s\)" % re.escape(case), line) and line.startswith("#"):
            m = re.search(r"// refused: (.*)$", line)
            return i + 2, m.group(1).strip() if m else None
    sys.exit(f"user_ptr_check: no case {case}")


def main(argv):
    case, compiler, flags = argv[1], argv[2], argv[3:]
    strict = ["-DORVEX_USER_PTR_STRICT"] if case.startswith("strict_") else []
    cmd = [compiler, *flags, *strict, "-fsyntax-only", f"-DUSER_PTR_CASE_{case}", SOURCE]
    r = subprocess.run(cmd, capture_output=True, text=True)
    out = r.stdout + r.stderr
    if case in ("good", "strict_good"):
        if r.returncode != 0 or out.strip():
            print(out)
            print("user_ptr_check: the correct uses did not compile cleanly")
            return 1
        print("user_ptr_check: the correct uses compile")
        return 0
    line, reason = case_line(case)
    # A warning made an error (an unused variable of the case) is no refusal.
    errors = re.findall(r"user_ptr_cases\.cpp:(\d+):\d+: error:(?!.*\[-Werror)(.*)", out)
    if r.returncode == 0:
        print(f"user_ptr_check: the misuse '{case}' compiled")
        return 1
    at_line = [text for l, text in errors if l == str(line)]
    if not at_line:
        print(out)
        print(f"user_ptr_check: '{case}' failed to compile, but not at its line {line}")
        return 1
    if reason and not any(reason in text for text in at_line):
        print(out)
        print(f"user_ptr_check: '{case}' failed to compile at its line, but not with '{reason}'")
        return 1
    print(f"user_ptr_check: '{case}' is refused: {out.splitlines()[0] if out else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
