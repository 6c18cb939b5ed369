#!/usr/bin/env python3
"""The boot suites under many timings: each suite under timing seeds 1..S
(the model's --timing-seed) and under W command lines that differ only in
a padding word (pad=WORD, which moves the kernel's random pool and layout
as well as the timing).  Not part of `make test` (it takes many minutes);
every failure it prints is a fault to mend, with its seed or word.

  timing_sweep.py BUILD [--seeds S] [--words W] [--first-word F] [--jobs J] [MODE...]

BUILD is the build folder (build); MODE a boot of tests/user/user_tests.py
(default: every boot suite that needs no media image).  Prints one line per
run and a closing count; the status is 1 when any run failed.
"""
import argparse
import concurrent.futures
import hashlib
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER_PY = os.path.join(HERE, "..", "user", "user_tests.py")
MODES = ["boot", "boot-tcp", "boot-tcploss", "boot-ipv4long", "boot-devices", "boot-rseq-strict", "boot-debugger"]


def word(n):
    """The n-th padding word: the same words in every sweep."""
    return hashlib.sha256(b"pad %d" % n).hexdigest()[:8 + 2 * (n % 9)]


def run(build, mode, timing, logdir, name=None, extra=()):
    """One seeded boot of MODE (its log named after NAME, else the mode),
    with EXTRA arguments after the log."""
    target = os.path.join(build, "target")
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    log = os.path.join(logdir, f"{name or mode}-{timing.replace('/', '_')}.log")
    start = time.monotonic()
    proc = subprocess.run([sys.executable, USER_PY, "seeded", timing, mode, wiisim,
                           os.path.join(target, "bootpack"), os.path.join(target, "user-tests.cpio.lz4"), log,
                           *extra], capture_output=True, text=True, errors="replace")
    why = [l for l in proc.stdout.splitlines() if l.startswith("user: ")]
    return mode, timing, proc.returncode, time.monotonic() - start, why, log


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--words", type=int, default=20)
    ap.add_argument("--first-word", type=int, default=0, help="start at this padding word (to sweep on)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--logs", default=None, help="where the boot logs go (those of failed runs are kept)")
    ap.add_argument("--keep-logs", action="store_true", help="keep the logs of the runs that passed too")
    ap.add_argument("modes", nargs="*", default=MODES)
    a = ap.parse_intermixed_args(argv[1:])
    logdir = a.logs or tempfile.mkdtemp(prefix="timing-sweep-")
    os.makedirs(logdir, exist_ok=True)
    # Seed 0 with a word: the word alone moves the run.
    timings = [str(s) for s in range(1, a.seeds + 1)] + [f"0/{word(n)}" for n in range(a.first_word, a.first_word + a.words)]
    jobs = [(m, t) for m in a.modes for t in timings]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for mode, timing, rc, took, why, log in pool.map(lambda j: run(a.build, j[0], j[1], logdir), jobs):
            ok = rc in (0, 77)
            failed += not ok
            if ok and not a.keep_logs and os.path.exists(log):
                os.remove(log)
            print(f"{'ok' if ok else 'FAILED'} {mode} seed/word {timing} ({took:.0f} s)" +
                  ("" if ok else f": {'; '.join(why) or 'status ' + str(rc)} (log {log})"), flush=True)
    print(f"timing sweep: {len(jobs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
