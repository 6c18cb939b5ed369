#!/usr/bin/env python3
"""The lossy many-stream load (the tcpload suite: six clients with six
streams of 192 KiB each to one reader, 3, 5 and 8 % of the segments
dropped at both ends, over IPv4 and IPv6) under many timings: each case
in a boot of its own at timing seeds FIRST..FIRST+S-1 and, with --words,
at seed 0 with W padding words (pad=WORD on the command line), each boot's
capture judged by tests/user/tcp_load_capture.py (tshark).  Not part of
`make test`, which runs the load at a few seeds only; every failure it
prints is a fault to mend, with its seed or word.

  tcp_load_sweep.py BUILD [--seeds S] [--first-seed F] [--words W] [--jobs J] [CASE...]

BUILD is the build folder (build); CASE a case of the suite (default: all
six).  Prints one line per run and, per case, the runs that passed; the
status is 1 when any run failed.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

from timing_sweep import run as boot_run, word

HERE = os.path.dirname(os.path.abspath(__file__))
JUDGE = os.path.join(HERE, "..", "user", "tcp_load_capture.py")
CASES = [f"tcpload.ipv{v}_{p}_percent_loss" for v in (4, 6) for p in ("three", "five", "eight")]


def run(build, case, timing, logdir):
    _, _, ret, took, why, log = boot_run(build, "boot-tcpload", timing, logdir, name=case, extra=(case,))
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            why += re.findall(r"(?m)^# tcpload-\S+: .*$", f.read())
    if ret == 0:
        judged = subprocess.run([sys.executable, JUDGE, log], capture_output=True, text=True, errors="replace")
        why += [l for l in judged.stdout.splitlines() if l.startswith("tcp_load_capture")][-6:]
        ret = judged.returncode
    return case, timing, ret, took, why, log


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seeds", type=int, default=30)
    ap.add_argument("--first-seed", type=int, default=1)
    ap.add_argument("--words", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--logs", default=None, help="where the boot logs go (those of failed runs are kept)")
    ap.add_argument("--keep-logs", action="store_true", help="keep the logs of the runs that passed too")
    ap.add_argument("cases", nargs="*", default=CASES)
    a = ap.parse_intermixed_args(argv[1:])
    logdir = a.logs or tempfile.mkdtemp(prefix="tcp-load-sweep-")
    os.makedirs(logdir, exist_ok=True)
    timings = [str(s) for s in range(a.first_seed, a.first_seed + a.seeds)] + [f"0/{word(n)}" for n in range(a.words)]
    jobs = [(c, t) for c in a.cases for t in timings]
    passed = {c: 0 for c in a.cases}
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = [pool.submit(run, a.build, c, t, logdir) for c, t in jobs]
        for fut in concurrent.futures.as_completed(futures):
            case, timing, ret, took, why, log = fut.result()
            status = "ok" if ret == 0 else f"FAILED ({ret})"
            print(f"{case} at {timing}: {status} in {took:.0f} s", flush=True)
            for line in why:
                print("    " + line, flush=True)
            if ret == 0:
                passed[case] += 1
                if not a.keep_logs:
                    os.unlink(log)
            else:
                failed.append((case, timing, log))
    for c in a.cases:
        print(f"{c}: {passed[c]} of {len(timings)} runs passed")
    for case, timing, log in sorted(failed):
        print(f"failed: {case} at {timing} (log {log})")
    print(f"{len(jobs) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
