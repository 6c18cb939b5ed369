#!/usr/bin/env python3
"""Checks every kernel source for casts of a user address to a pointer.

A user_ptr is a scoped enumeration (so that it travels in a register), and
the language lets any enumeration be cast to a pointer: `(char*)uptr` and
reinterpret_cast<char*>(uptr) compile in the real build.  With
ORVEX_USER_PTR_STRICT the type is a class instead, which has no such
conversion; this compiles every C++ source of the given targets that way
(syntax only, the build's own flags) and fails on any error, printing where.
The number a user address is (user_ptr_addr) can still be cast to a
pointer in either form; the sources are also read for such casts, which
only a report's %p may use.

  user_ptr_casts.py NINJA BUILD_DIR TARGET...
"""
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

# The parts of a compile command that make or name outputs.
DROP_WITH_VALUE = {"-MT", "-MF", "-o", "-MQ"}
DROP = {"-MD", "-MMD"}


def strict_command(line):
    words = shlex.split(line)
    out, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in DROP_WITH_VALUE:
            skip = True
            continue
        if w in DROP:
            continue
        out.append(w)
    return out[:1] + ["-DORVEX_USER_PTR_STRICT", "-fsyntax-only"] + out[1:]


def compile_commands(ninja, build, targets):
    text = subprocess.run([ninja, "-C", build, "-t", "commands", *targets], capture_output=True, text=True,
                          check=True).stdout
    seen, commands = set(), []
    for line in text.splitlines():
        m = re.search(r" -c (\S+\.cpp)$", line)
        if not m or "--target=powerpc" not in line or m.group(1) in seen:
            continue
        seen.add(m.group(1))
        commands.append((m.group(1), strict_command(line)))
    return commands


# A cast to a pointer type applied to user_ptr_addr(...).
NUMBER_TO_POINTER = re.compile(
    r"(\((?:const\s+)?[\w:]+(?:\s+const)?\s*\*+\s*\)|reinterpret_cast<[^>]*\*\s*>)\s*\(?\s*user_ptr_addr\s*\(")


def number_casts(sources):
    """The lines that make a user address's number a pointer, except to print it."""
    found = []
    for source in sources:
        with open(source, errors="replace") as f:
            for number, line in enumerate(f, 1):
                if NUMBER_TO_POINTER.search(line) and "%p" not in line and not line.lstrip().startswith("//"):
                    found.append(f"{source}:{number}: {line.strip()}")
    return found


def main(argv):
    ninja, build, targets = argv[1], argv[2], argv[3:]
    commands = compile_commands(ninja, build, targets)
    if not commands:
        print("user_ptr_casts: no kernel sources found")
        return 1

    def run(item):
        source, cmd = item
        r = subprocess.run(cmd, cwd=build, capture_output=True, text=True)
        return source, r.returncode, r.stdout + r.stderr

    failed = 0
    workers = min(4, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for source, rc, out in pool.map(run, commands):
            if rc != 0:
                failed += 1
                errors = [l for l in out.splitlines() if ": error:" in l]
                print("\n".join(errors or out.splitlines()[:5]))
    casts = number_casts(sorted({os.path.join(build, source) for source, _ in commands}))
    for line in casts:
        print(f"{line}\nerror: a user address's number cast to a pointer")
    print(f"user_ptr_casts: {len(commands)} sources, {failed} with a user address cast to a pointer, "
          f"{len(casts)} casts of its number")
    return 1 if failed or casts else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
