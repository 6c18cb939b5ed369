"""The host's judgement of an ext4 volume, shared by every test that reads
one: e2fsck -fn answers 0 (it does so even on a volume whose super block
records errors), and dumpe2fs -h shows the state "clean" and no
"FS Error count".

  problems(path)            the judge's findings, [] when the volume is clean
  problems(path, output=True)
                            also every line of e2fsck's report beyond its
                            passes and its summary
  problems(path, cut=True)  a volume cut off while mounted: its state may
                            be "not clean" (as a volume without a journal
                            is while mounted), never with errors
  state_problems(path)      the recorded state alone, for a test that lets
                            e2fsck -fn answer otherwise
  import ext4_judge         from tests/user or tests/boot: sys.path gets
                            tests/harness first (see harness_path)
"""
import os
import re
import subprocess
import sys

HARNESS = os.path.dirname(os.path.abspath(__file__))


def harness_path():
    """Puts tests/harness on sys.path, for the callers in other folders."""
    if HARNESS not in sys.path:
        sys.path.insert(0, HARNESS)


def state_problems(path, cut=False):
    r = subprocess.run(["dumpe2fs", "-h", path], capture_output=True, text=True)
    if r.returncode != 0:
        return ["dumpe2fs -h: status %d: %s" % (r.returncode, r.stderr.strip()[-300:])]
    found = []
    m = re.search(r"^Filesystem state:\s+(.*)$", r.stdout, re.M)
    if not m or m.group(1).strip() not in (("clean", "not clean") if cut else ("clean",)):
        found.append("dumpe2fs -h: state %r" % (m.group(1).strip() if m else None))
    for line in r.stdout.splitlines():
        if line.startswith("FS Error count") or line.startswith("First error") or line.startswith("Last error"):
            found.append("dumpe2fs -h: " + line.strip())
    return found


def fsck_noise(out):
    """The lines of e2fsck's report beyond its passes, summary and banner."""
    return [l for l in out.splitlines() if l.strip() and not l.startswith("Pass ") and
            not re.match(r"^\S+: \d+/\d+ files", l) and not l.startswith("e2fsck ")]


def problems(path, journal=None, extra=(), output=False, cut=False):
    r = subprocess.run(["e2fsck", "-fn", *extra, *(("-j", journal) if journal else ()), path], capture_output=True,
                       text=True)
    found = []
    if r.returncode != 0 or (output and fsck_noise(r.stdout)):
        found.append("e2fsck -fn: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    return found + state_problems(path, cut)
