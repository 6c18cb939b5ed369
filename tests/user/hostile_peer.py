#!/usr/bin/env python3
"""The hostile-peer suite (/test/hostile): one boot with a fresh seed whose
console becomes LOG (its cases are CTest results of their own), and one
boot for each seed kept in KEPT_SEEDS, all at once.

  hostile_peer.py WIISIM BOOTPACK RAMDISK LOG [SEED]

Every boot must end, pass every case and keep the kernel quiet (no Oops,
BUG or WARNING). The seed is printed; a seed that failed goes to KEPT_SEEDS.
"""
import concurrent.futures
import random
import re
import subprocess
import sys

# Seeds that once failed, run again on every run.
KEPT_SEEDS = [84983760719, 92513755491, 553192089679]
END = "# hostile suites: end"
FAULTS = re.compile(r"Oops|BUG[: ]|WARNING:|Kernel panic|Call Trace|cut here|Unable to handle|refcount_t:|"
                    r"list_(add|del) corruption|Bad page")


def boot(wiisim, bootpack, ramdisk, seed):
    cmdline = "norandmaps console=usbgeckocon1 single HOSTILE_SEED=%d -- /bin/sh /test/run-hostile" % seed
    p = subprocess.run([wiisim, "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                        "--time-limit", "60s", bootpack], capture_output=True, text=True, errors="replace",
                       timeout=600)
    return re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", p.stdout.replace("\r\n", "\n")) + p.stderr


def judge(seed, out):
    bad = []
    if END not in out:
        bad.append("the suite did not end")
    if "# hostile seed %d" % seed not in out:
        bad.append("the suite did not take seed %d" % seed)
    bad += [l for l in out.splitlines() if l.startswith("not ok")]
    if len(re.findall(r"(?m)^ok ", out)) < 4:
        bad.append("fewer than 4 cases passed")
    bad += ["console: " + l for l in out.splitlines() if FAULTS.search(l)]
    return bad


def main(argv):
    wiisim, bootpack, ramdisk, log = argv[1:5]
    seed = int(argv[5]) if len(argv) > 5 else random.SystemRandom().randrange(1, 1 << 40)
    seeds = [seed] + [s for s in KEPT_SEEDS if s != seed]
    print("hostile: seed %d (again: hostile_peer.py ... LOG %d)" % (seed, seed))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda s: boot(wiisim, bootpack, ramdisk, s), seeds))
    with open(log, "w") as f:
        f.write(outs[0])
    problems = 0
    for s, out in zip(seeds, outs):
        bad = judge(s, out)
        if bad:
            print(out[-8000:])
        for b in bad:
            print("BAD seed %d: %s" % (s, b))
        problems += len(bad)
        print("hostile seed %d: %s" % (s, "ok" if not bad else "%d problems" % len(bad)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
