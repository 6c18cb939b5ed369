#!/usr/bin/env python3
"""The toolbox shell and commands as programs, run under the user-mode
emulator in a scratch directory: each case is a command line for sh -c and
the output it must give.

  shell_tests.py QEMU TOOLBOX
"""
import os
import subprocess
import sys
import tempfile

CASES = [
    ("pipeline", "echo hi | wc -c", "3\n"),
    ("lists", "false || echo ok && echo two; false && echo no; echo $?", "ok\ntwo\n1\n"),
    ("quoting_and_variables", "export Y=abc; echo \"$Y x\" '$Y' a\\ b", "abc x $Y a b\n"),
    ("redirections", "echo a > f; echo b >> f; cat < f; cat missing 2>&1 | wc -l", "a\nb\n1\n"),
    ("directories", "mkdir -p d/e/f; ls d; ls d/e; rm -r d; ls d 2>/dev/null || echo gone", "e\nf\ngone\n"),
    ("status_of_a_missing_program", "no-such-program 2>/dev/null; echo $?", "127\n"),
    ("head_of_a_pipeline", "echo 1; echo 2; echo 3", "1\n2\n3\n"),
    ("files", "touch a; ln -s a l; ln a h; echo x > a; cp h c; mv c m; cat m l; ls; test -L l && echo link",
     "x\nx\na\nh\nl\nm\nlink\n"),
    ("grep_fixed_strings", "echo alpha > f; echo beta >> f; grep ta f; grep zz f || echo none", "beta\nnone\n"),
    ("test_expressions", "[ 3 -lt 5 ] && echo lt; test abc = abd || echo ne; [ ! -d f ] && echo nodir; "
     "mkdir d; test -d d && echo dir", "lt\nne\nnodir\ndir\n"),
]


def main(argv):
    qemu, toolbox = argv[1], argv[2]
    failed = 0
    print(f"1..{len(CASES)}")
    for n, (name, line, want) in enumerate(CASES, 1):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([qemu, "-cpu", "750cl", toolbox, "sh", "-c", line], cwd=tmp, capture_output=True,
                               text=True, timeout=60, env={"PATH": "/nonexistent"})
        ok = r.stdout == want
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} {n} - {name}")
        if not ok:
            print(f"# {line!r}: got {r.stdout!r} (stderr {r.stderr!r}), want {want!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
