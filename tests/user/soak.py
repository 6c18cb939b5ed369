#!/usr/bin/env python3
"""The soak: one fixed round of mixed work repeated in a boot of its own
(userland/tests/soak.cpp), the kernel's figures taken after every round and
a drop of the caches, and the card judged on the host afterwards.

  soak.py make IMAGE               MS-DOS table: p1 ext4 (1..25 MiB, mkfs.ext4),
                                   p2 FAT16 (25..41 MiB, mkfs.fat), p3 swap
                                   (41..57 MiB, mkswap)
  soak.py boot WIISIM BOOTPACK RAMDISK LOG IMAGE ROUNDS [SWITCH[,SWITCH]...]
                                   the boot (mem=48M, slab_nomerge unless merged
                                   or a leak); switches: leak (one message queue
                                   kept a round), leak-bdev (one page of the
                                   card's cache kept a round), merged, noshrink
                                   (no shrink of the slab caches after the drops:
                                   the long run by hand), parts=MASK (only some
                                   parts of the round, by hand)
  soak.py figures LOG [--expect-leak] [--expect-bdev-leak]
                                   no figure grows after the warm-up beyond its
                                   tolerance; every round checked its own data.
                                   --expect-leak: the leaking run must fail, on
                                   its kept message queues; --expect-bdev-leak:
                                   on the card's kept pages (Buffers and the
                                   card's device pages); with both, one run
                                   with both leaks must be caught on each
  soak.py card IMAGE               e2fsck -fn and dumpe2fs -h (state clean, no
                                   error count) on p1, fsck.fat -n on p2 with
                                   no message but its summary

Two judges after WARMUP rounds, each against the figure's own noise (the
spread of its rounds about their least-squares line), so that a slow leak
in a large, steady total is seen as well as one in a small count.  The
slope of the rest may exceed neither NOISE_SIGMAS of its own standard
error nor a floor: a memory total a quarter page (1 kB) a round, a slab
cache a slab's worth of objects over 20 rounds, a count (files, inodes,
dentries, pids, sockets, IPC objects) and a block device's cached pages a
quarter of one a round.  And the rise from the start: the mean of the last
third of the rounds judged against the mean of the first third may exceed
it by no more than NOISE_SIGMAS of the difference's standard error and a
floor (a memory total 32 kB, a slab cache half a slab's objects, a count or
a device's pages 2).  A figure judged grows when it passes both bounds of a
judge.

  soak.py selftest                 the judges on made series: flat and noisy
                                   totals pass, 3 kB a round over 600 rounds
                                   of a 10 MB total fails, as does a count
                                   that creeps
"""
import math
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import user_tests  # noqa: E402
import log_faults  # noqa: E402

MIB = 1 << 20
P1 = (1 * MIB, 24 * MIB)
P2 = (25 * MIB, 16 * MIB)
P3 = (41 * MIB, 16 * MIB)
DISK = 58 * MIB
WARMUP = 10
MEM_SLOPE_KB = 1
PER_SLAB_ROUNDS = 20
COUNT_SLOPE = 0.25
NOISE_SIGMAS = 6
RISE_FLOOR_KB = 32
RISE_FLOOR_COUNT = 2
# Figures whose fall, not rise, is memory going.
FALLING = {"MemFree", "SwapFree"}
# The buffer lookup cache keeps a reference of its own to the last 16
# buffers found, which the drops of the caches leave: each pins its page of
# a block device with the page's ring (up to 8 buffers of 512 bytes).  What
# it holds changes with the work: a figure flat before and after one round
# may step there by that much; a leak grows on either side.
LOOKUP_CACHE = 16
LOOKUP_HELD = {("mem", "Buffers"): LOOKUP_CACHE * 4, ("mem", "Slab"): 16, ("mem", "SReclaimable"): 16,
               ("slab", "buffer_head"): LOOKUP_CACHE * 8}
CMDLINE = "norandmaps console=usbgeckocon1 mem=48M %ssingle -- /bin/sh /test/run-soak %s"
END = "# soak suite: end"


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def volume(size, *mkfs):
    with tempfile.NamedTemporaryFile(delete=False) as t:
        t.truncate(size)
    r = run(*mkfs, t.name)
    if r.returncode:
        sys.exit("soak: %s failed: %s%s" % (mkfs[0], r.stdout, r.stderr))
    with open(t.name, "rb") as f:
        data = f.read()
    os.unlink(t.name)
    return data


def make(image):
    with open(image, "wb") as f:
        f.truncate(DISK)
    table = "label: dos\nlabel-id: 0x6f72766e\n" + "".join(
        "start=%d, size=%d, type=%s\n" % (p[0] // 512, p[1] // 512, t) for p, t in ((P1, "83"), (P2, "6"), (P3, "82")))
    r = subprocess.run(["sfdisk", "-q", image], input=table.encode(), capture_output=True)
    if r.returncode:
        sys.exit("soak: sfdisk failed: %s" % r.stderr.decode())
    with open(image, "r+b") as f:
        for part, data in ((P1, volume(P1[1], "mkfs.ext4", "-q", "-F", "-b", "4096", "-L", "orvexsoak",
                                       "-E", "lazy_itable_init=0,lazy_journal_init=0")),
                           (P2, volume(P2[1], "mkfs.fat", "-F", "16", "-n", "ORVEXSOAK")),
                           (P3, volume(P3[1], "mkswap", "-q", "-L", "orvexsoakswap"))):
            f.seek(part[0])
            f.write(data)
    return 0


WORKLOAD_SWITCHES = ("leak", "leak-bdev", "noshrink")


def boot(wiisim, bootpack, ramdisk, log, image, rounds, variant=""):
    switches = [v for v in variant.split(",") if v]
    for v in switches:
        if v not in WORKLOAD_SWITCHES + ("merged",) and not v.startswith("parts="):
            sys.exit("soak: no switch %s" % v)
    # Merged caches for the leaking runs: the default is checked there.
    merged = any(v in ("leak", "leak-bdev", "merged") for v in switches)
    args = " ".join([rounds] + [v for v in switches if v in WORKLOAD_SWITCHES or v.startswith("parts=")])
    # A long run by hand gets the time it needs.
    seconds = max(900, int(rounds) * 2)
    return user_tests.boot(wiisim, bootpack, ramdisk, log, cmdline=CMDLINE % ("" if merged else "slab_nomerge ", args),
                           end=END, options=["--sd", image], time_limit="%ds" % seconds, host_timeout=seconds + 600)


def series(log):
    """{kind: {name: [(round, value)]}}, {cache: objects a slab}."""
    out = {"mem": {}, "count": {}, "slab": {}, "dev": {}}
    for kind, rnd, rest in re.findall(r"(?m)^# soak-(mem|count|slab|dev) (\d+) (.*)$", log):
        for name, value in re.findall(r"(\S+)=(-?\d+)", rest):
            out[kind].setdefault(name, []).append((int(rnd), int(value)))
    per_slab = {}
    for rest in re.findall(r"(?m)^# soak-per-slab (.*)$", log):
        per_slab.update((n, int(v)) for n, v in re.findall(r"(\S+)=(-?\d+)", rest))
    return out, per_slab


def slope(points):
    """The least-squares slope and its standard error."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if not sxx or n < 3:
        return 0.0, 0.0
    s = sum((x - mx) * (y - my) for x, y in points) / sxx
    residual = sum((y - my - s * (x - mx)) ** 2 for x, y in points) / (n - 2)
    return s, math.sqrt(residual / sxx)


def noise(points, s):
    """The spread of the figure about its least-squares line."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    return math.sqrt(sum((y - my - s * (x - mx)) ** 2 for x, y in points) / max(n - 2, 1))


def mean(values):
    return sum(values) / len(values)


def growing(log):
    """The figures that grow after the warm-up: [(kind, name, why, first, last)],
    why saying which judge found it."""
    return judge(*series(log))


def judge(figs, per_slab):
    found = []
    for kind, names in figs.items():
        for name, points in sorted(names.items()):
            judged = [p for p in points if p[0] >= WARMUP]
            if len(judged) < 3:
                continue
            why = verdict(kind, name, judged, per_slab)
            held = LOOKUP_CACHE if kind == "dev" else LOOKUP_HELD.get((kind, name), 0)
            if why and held and lookup_step(kind, name, judged, per_slab, held):
                why = []
            if why:
                found.append((kind, name, " and ".join(why), judged[0][1], judged[-1][1]))
    return found


def lookup_step(kind, name, judged, per_slab, held):
    """Whether the series is flat on both sides of one round, the step
    between them no more than the lookup cache holds and taken mostly in
    that round: a steady growth split anywhere has two short sides that
    each pass, but no round of it carries the step."""
    sign = -1 if kind == "mem" and name in FALLING else 1
    for k in range(3, len(judged) - 2):
        before, after = judged[:k], judged[k:]
        step = sign * (mean([v for _, v in after]) - mean([v for _, v in before]))
        jump = sign * (after[0][1] - before[-1][1])
        if (step <= held and jump >= step / 2 and not verdict(kind, name, before, per_slab) and
                not verdict(kind, name, after, per_slab)):
            return True
    return False


def verdict(kind, name, judged, per_slab):
    """What each judge finds of one series: [] when it is steady."""
    sign = -1 if kind == "mem" and name in FALLING else 1
    s, s_err = slope(judged)
    spread = noise(judged, s)
    s *= sign
    if kind == "mem":
        limit, floor = MEM_SLOPE_KB, RISE_FLOOR_KB
    elif kind == "slab":
        limit = max(per_slab.get(name, 1), 1) / PER_SLAB_ROUNDS
        floor = max(per_slab.get(name, 1), 1) / 2
    else:
        limit, floor = COUNT_SLOPE, RISE_FLOOR_COUNT
    third = len(judged) // 3
    start = mean([v for _, v in judged[:third]])
    rise = sign * (mean([v for _, v in judged[-third:]]) - start)
    # Two means of a third each differ by chance by spread * sqrt(2 / third).
    rise_limit = max(floor, NOISE_SIGMAS * spread * math.sqrt(2 / third))
    limit = max(limit, NOISE_SIGMAS * s_err)
    why = []
    if s > limit:
        why.append("grows %.2f a round (tolerance %.2f)" % (s, limit))
    if rise > rise_limit:
        why.append("%s %.1f from the first third's mean %.1f to the last third's (tolerance %.1f)" % (
            "falls" if sign < 0 else "rises", rise, start, rise_limit))
    return why


def figures(logfile, expect_leaks=()):
    log = open(logfile, errors="replace").read()
    bad = 0
    end = re.search(r"(?m)^# soak: end: (\d+) rounds, (\d+) failures$", log)
    if not end:
        print("soak: the workload did not finish (see its boot)")
        return 1
    rounds = int(end.group(1))
    for line in re.findall(r"(?m)^# soak: (?!round|end|\d+ rounds).*$", log):
        print(line)
    if int(end.group(2)):
        print("soak: %s rounds checked their own data with failures" % end.group(2))
        bad += 1
    for line in re.findall(r"(?m)^.*(?:Oops|BUG[: ]|WARNING:|Kernel panic|Unknown kernel command line.*sl[au]b_).*$", log):
        print("soak: kernel: %s" % line)
        bad += 1
    # Lost data and file-system errors, which the line above does not name.
    for _, line in log_faults.faults(log):
        if not re.search(r"BUG[: ]|WARNING:", line):
            print("soak: kernel: %s" % line)
            bad += 1
    figs, per_slab = series(log)
    if rounds < WARMUP + 20 or len(figs["mem"].get("MemFree", [])) != rounds:
        print("soak: %d rounds with figures, want %d and at least %d" % (
            len(figs["mem"].get("MemFree", [])), rounds, WARMUP + 20))
        bad += 1
    # slab_nomerge: every cache under its own name; merged: the aliases are links.
    merged = "slab_nomerge" not in log.split("\n# soak:", 1)[0]
    own = {"anon_vma", "buffer_head", "sigqueue", "nsproxy", "vmap_area", "kmalloc-64"}
    alone = own & set(per_slab)
    if (merged and alone) or (not merged and alone != own):
        print("soak: caches under their own names: %s (%s)" % (sorted(alone), "merged" if merged else "slab_nomerge"))
        bad += 1
    devices = sorted(figs["dev"])
    if devices != ["mmcblk0", "mmcblk0p1", "mmcblk0p2"] or any(
            len(figs["dev"][d]) != rounds or min(v for _, v in figs["dev"][d]) < 0 for d in devices):
        print("soak: the card's device pages: %s, want mmcblk0, mmcblk0p1 and mmcblk0p2 every round" % devices)
        bad += 1
    found = growing(log)
    for kind, name, why, first, last in found:
        print("soak: %s %s %s: %d at round %d, %d at the end" % (kind, name, why, first, WARMUP, last))
    print("soak: %d rounds, %d figures judged, %d growing" % (
        rounds, sum(len(v) for v in figs.values()), len(found)))
    if expect_leaks:
        # The kept figures, and which of them the judge must name.
        want = {"leak": [("count", "ipc.msg")],
                "bdev": [("mem", "Buffers"), ("dev", "mmcblk0")]}
        what = {"leak": "the kept message queues", "bdev": "the card's kept pages"}
        names = {(kind, name) for kind, name, *_ in found}
        caught = True
        for leak in expect_leaks:
            ok = all(w in names for w in want[leak])
            print("soak: %s were %s" % (what[leak], "caught" if ok else "not caught"))
            caught = caught and ok
        return 0 if caught and not bad else 1
    return 1 if bad or found else 0


def card(image):
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        parts = {}
        for name, part in (("ext4", P1), ("fat", P2)):
            parts[name] = os.path.join(tmp, name + ".img")
            with open(image, "rb") as f, open(parts[name], "wb") as o:
                f.seek(part[0])
                o.write(f.read(part[1]))
        r = run("e2fsck", "-fn", parts["ext4"])
        if r.returncode:
            print("soak: e2fsck -fn: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
            bad += 1
        head = run("dumpe2fs", "-h", parts["ext4"]).stdout
        if not re.search(r"(?m)^Filesystem state:\s+clean$", head) or "FS Error count" in head:
            print("soak: dumpe2fs -h: %s" % " / ".join(l for l in head.splitlines()
                                                      if l.startswith(("Filesystem state", "FS Error"))))
            bad += 1
        r = run("fsck.fat", "-n", parts["fat"])
        messages = [l for l in (r.stdout + r.stderr).splitlines()
                    if l.strip() and not l.startswith("fsck.fat ") and not re.search(r": \d+ files, \d+/\d+ clusters$", l)]
        for l in messages:
            print("soak: fsck.fat: %s" % l)
        if r.returncode or messages:
            print("soak: fsck.fat -n: status %d, %d messages" % (r.returncode, len(messages)))
            bad += 1
    print("soak: the card is %s" % ("clean" if not bad else "damaged"))
    return 1 if bad else 0


def selftest():
    """The judges on made series of 600 rounds (and one of 60), with a
    repeatable noise."""
    state = [12345]

    def jitter(size):
        state[0] = (state[0] * 1103515245 + 12345) % (1 << 31)
        return (state[0] / (1 << 31) - 0.5) * 2 * size

    def made(rounds, start, per_round, size, step_at=None, step=0):
        return [(r, int(start + per_round * r + jitter(size) + (step if step_at and r >= step_at else 0)))
                for r in range(rounds)]

    cases = [  # (what, kind, series, grows)
        ("a flat 10 MB total with 200 kB of noise", "mem", made(600, 10240, 0, 200), False),
        ("a flat total with no noise", "mem", made(600, 10240, 0, 0), False),
        ("3 kB a round over 600 rounds of a 10 MB total", "mem", made(600, 10240, 3, 200), True),
        ("3 kB a round over 600 rounds with 2 MB of noise", "mem", made(600, 10240, 3, 2048), True),
        ("a 10 MB total that falls 3 kB a round", "mem", made(600, 10240, -3, 200), False),
        ("60 rounds of a flat total with 400 kB of noise", "mem", made(60, 10240, 0, 400), False),
        ("a page a round over 60 rounds", "mem", made(60, 2048, 4, 8), True),
        ("a count that creeps one in ten rounds", "count", made(600, 300, 0.1, 3), True),
        ("a count that wanders by 3", "count", made(600, 300, 0, 3), False),
        # The buffer lookup cache taking pages of a device once (a round
        # late in the run), and a leak past it.
        ("a device's pages stepping by 2 at round 33", "dev", made(60, 3, 0, 0, 33, 2), False, "mmcblk0p1"),
        ("buffer heads stepping from 3 to 45-53 at round 33", "slab", made(60, 3, 0, 8, 33, 46), False, "buffer_head"),
        ("a device keeping a page a round", "dev", made(60, 3, 1, 0), True, "mmcblk0p1"),
        ("a device's pages stepping by 17 at round 33", "dev", made(60, 3, 0, 0, 33, 17), True, "mmcblk0p1"),
        ("buffer heads stepping by 140 at round 33", "slab", made(60, 3, 0, 0, 33, 140), True, "buffer_head"),
        ("buffer heads growing 8 a round", "slab", made(60, 3, 8, 0), True, "buffer_head"),
    ]
    failures = 0
    for what, kind, points, grows, *name in cases:
        found = judge({kind: {name[0] if name else "figure": points}}, {})
        ok = bool(found) == grows
        print("%s: %s: %s" % ("ok" if ok else "FAIL", what, found[0][2] if found else "steady"))
        failures += not ok
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 3 and argv[1] == "make":
        return make(argv[2])
    if len(argv) in (8, 9) and argv[1] == "boot":
        return boot(*argv[2:])
    expect = {"--expect-leak": "leak", "--expect-bdev-leak": "bdev"}
    if len(argv) in (3, 4, 5) and argv[1] == "figures" and all(a in expect for a in argv[3:]):
        return figures(argv[2], [expect[a] for a in argv[3:]])
    if len(argv) == 3 and argv[1] == "card":
        return card(argv[2])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
