#!/usr/bin/env python3
"""The journal on the SD card, judged on the host. The host-made ext4 volume
is the card (/dev/mmcblk0) of the console model.

1. A boot with "ktest=manual_jbd2_card" writes a stream of transactions into
   the volume's journal and stops without emptying the log: debugfs
   "logdump -a -f" reads the log area copied out of the card image (each
   transaction's revoke block, descriptor tags and commit block, in order)
   and e2fsck replays it onto the blocks the stream left.
2. Power cuts: the same boot stopped by --insn-limit at 30 seeded counts
   inside the stream, then a boot with "ktest=manual_jbd2_card_recover" that
   opens (recovers) the journal: the card's blocks are the state after some
   prefix of the transactions that holds every transaction whose commit the
   stream reported, each block wholly one transaction's copy or as it was,
   and no revoked copy restored.

  jbd2_card.py WIISIM BOOTPACK VOLUME_LZ4 VOLUME_HEADER
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import log_faults  # noqa: E402
import jbd2_logdump  # noqa: E402
import ktest  # noqa: E402

CUTS = 30
SEED = 0x41C0DE


def boot(wiisim, bootpack, card, selection, limit=None):
    args = [wiisim, "--cmdline", f"ktest={selection} oops=panic console=usbgeckocon1", "--gecko", "stdio", "--escape", "none",
            "--time-limit", "20s", "--sd", card]
    if limit:
        args += ["--insn-limit", str(limit)]
    proc = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=600)
    return re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout) + proc.stderr


def instructions(out):
    m = re.search(r"after (\d+) instructions", out)
    return int(m.group(1)) if m else None


def first_count(wiisim, bootpack, image, tmp, marker, lo, hi, before=False):
    """The smallest instruction limit (to 1/256 of the range) whose run prints
    marker; with before, the largest limit known not to print it."""
    card = os.path.join(tmp, "probe.img")
    step = max((hi - lo) // 256, 1)
    while hi - lo > step:
        mid = (lo + hi) // 2
        shutil.copyfile(image, card)
        if marker in boot(wiisim, bootpack, card, "manual_jbd2_card", mid):
            hi = mid
        else:
            lo = mid
    return lo if before else hi


def prefix_state(txs, k):
    """Block -> id of the copy recovery leaves after transactions txs[:k]."""
    return jbd2_logdump.final_state(txs[:k])


def judge_card(card, before, txs, committed, bs):
    data = open(card, "rb").read()
    blocks = sorted({b for _, blks, rev in txs for b in blks + ([rev] if rev is not None else [])})

    def holds(b):
        got = data[b * bs:(b + 1) * bs]
        if got == before[b * bs:(b + 1) * bs]:
            return None
        tid = int.from_bytes(got[:4], "big")
        if got == (tid.to_bytes(4, "big") + b.to_bytes(4, "big")) * (bs // 8):
            return tid
        return "torn"

    now = {b: holds(b) for b in blocks}
    if "torn" in now.values():
        return f"a torn block: {[b for b, v in now.items() if v == 'torn']}"
    done = sum(1 for t in txs if t[0] <= committed)
    for k in range(done, len(txs) + 1):
        want = prefix_state(txs, k)
        if all(now[b] == want.get(b) for b in blocks):
            return None
    return f"no prefix of at least {done} transactions matches {now}"


def main():
    wiisim, bootpack, volume, header = sys.argv[1:5]
    if not os.access(wiisim, os.X_OK):
        return ktest.SKIP
    hv = jbd2_logdump.header_values(header)
    bs, start, length = hv["JIMG_BLOCK"], hv["JIMG_JOURNAL_START"], hv["JIMG_JOURNAL_LEN"]
    before = subprocess.run(["lz4", "-d", "-c", volume], check=True, capture_output=True).stdout
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "volume.img")
        with open(image, "wb") as f:
            f.write(before)
        card = os.path.join(tmp, "card.img")
        shutil.copyfile(image, card)
        out = boot(wiisim, bootpack, card, "manual_jbd2_card")
        txs = jbd2_logdump.expected(out, "jbd2-card")
        total = instructions(out)
        if not re.search(r"^ok 1 - manual_jbd2_card\.", out, re.M) or "jbd2-card end" not in out or not total:
            print(out[-4000:])
            print("jbd2_card: the stream did not complete")
            return 1
        if log_faults.judge(out, "jbd2_card"):
            return 1
        # The log the stream left, as debugfs and e2fsck read it.
        log = open(card, "rb").read()[start * bs:(start + length) * bs]
        if jbd2_logdump.logdump_ok(log, txs):
            return 1
        if jbd2_logdump.replayed_ok(before, open(card, "rb").read(), txs, bs, start):
            return 1
        # Power cuts inside the stream.
        lo = first_count(wiisim, bootpack, image, tmp, "jbd2-card start", 0, total)
        # Cuts stay below every limit that is known to let the stream end.
        hi = first_count(wiisim, bootpack, image, tmp, "jbd2-card end", lo, total, before=True)
        rng = random.Random(SEED)
        failures = 0
        for n in sorted(rng.randrange(lo, hi) for _ in range(CUTS)):
            shutil.copyfile(image, card)
            cut = boot(wiisim, bootpack, card, "manual_jbd2_card", n)
            if "jbd2-card end" in cut:
                print(f"jbd2_card: the cut at {n} did not stop the stream")
                failures += 1
                continue
            done = [t[0] for t in jbd2_logdump.expected(cut, "jbd2-card")]
            committed = max(done) if done else 0
            rec = boot(wiisim, bootpack, card, "manual_jbd2_card_recover")
            if not re.search(r"^ok 1 - manual_jbd2_card_recover\.", rec, re.M) or log_faults.judge(rec, "jbd2_card"):
                print(rec[-3000:])
                print(f"jbd2_card: recovery after the cut at {n} failed")
                failures += 1
                continue
            verdict = judge_card(card, before, txs, committed, bs)
            print(f"jbd2_card: cut at {n}: {len(done)} commits reported, "
                  f"{'all or nothing' if not verdict else verdict}")
            failures += verdict is not None
        print(f"jbd2_card: {CUTS} cuts in [{lo}, {hi}), {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
