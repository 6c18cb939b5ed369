#!/usr/bin/env python3
"""The journal's log, read back by e2fsprogs: boots the ktest image with
"ktest=manual_jbd2_logdump", which writes a stream of transactions into the
journal of the host-made ext4 volume and prints every log block it changed;
the log area of the volume with those blocks is given to
debugfs -R "logdump -a -f FILE", whose report must show each transaction's
revoke block, descriptor tags and commit block in order, and no complaint;
then e2fsck replays the volume's journal (checking the commit checksums)
and every block holds what the stream left in it, revoked blocks their old
contents; a copy with one commit block changed is refused as corrupt.

  jbd2_logdump.py WIISIM BOOTPACK VOLUME_LZ4 VOLUME_HEADER
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktest  # noqa: E402


def header_values(path):
    text = open(path).read()
    return {k: int(v) for k, v in re.findall(r"#define (JIMG_\w+) (\d+)", text)}


def expected(out, tag="jbd2-logdump"):
    txs = []
    for tid, blocks, rev in re.findall(r"^%s tx (\d+) blocks ([\d,]+) revokes (none|\d+)$" % tag, out, re.M):
        txs.append((int(tid), [int(b) for b in blocks.split(",")], None if rev == "none" else int(rev)))
    return txs


def changed_blocks(out):
    blocks = {}
    for b, off, hexdata in re.findall(r"^jbd2-logdump block (\d+) (\d+) ([0-9a-f]{128})$", out, re.M):
        blocks.setdefault(int(b), {})[int(off)] = bytes.fromhex(hexdata)
    return blocks


def records(report):
    """(sequence, kind, payload) in the order the report walks the log."""
    recs = []
    seq = None
    for line in report.splitlines():
        m = re.match(r"Found expected sequence (\d+), type (\d+) \(([^)]*)\) at block (\d+)", line)
        if m:
            seq = int(m.group(1))
            recs.append([seq, m.group(3), []])
            continue
        m = re.match(r"\s+FS block (\d+) logged at journal block (\d+)", line)
        if m and recs and recs[-1][1] == "descriptor block":
            recs[-1][2].append(int(m.group(1)))
            continue
        m = re.match(r"\s+Revoke FS block (\d+)", line)
        if m and recs and recs[-1][1] == "revoke table":
            recs[-1][2].append(int(m.group(1)))
    return recs


def main():
    wiisim, bootpack, volume, header = sys.argv[1:5]
    out = ktest.run_image(wiisim, bootpack, "manual_jbd2_logdump")
    if out is None:
        return ktest.SKIP
    if not re.search(r"^ok 1 - manual_jbd2_logdump\.", out, re.M) or "jbd2-logdump end" not in out:
        print(out[-4000:])
        print("jbd2_logdump: the stream did not complete")
        return 1
    hv = header_values(header)
    bs, start, length = hv["JIMG_BLOCK"], hv["JIMG_JOURNAL_START"], hv["JIMG_JOURNAL_LEN"]
    image = subprocess.run(["lz4", "-d", "-c", volume], check=True, capture_output=True).stdout
    log = bytearray(image[start * bs:(start + length) * bs])
    blocks = changed_blocks(out)
    for b, parts in blocks.items():
        if sorted(parts) != list(range(0, bs, 64)):
            print(f"jbd2_logdump: log block {b} printed only in part")
            return 1
        for off, data in parts.items():
            log[b * bs + off:b * bs + off + 64] = data
    txs = expected(out)
    if len(txs) < 2 or not blocks:
        print("jbd2_logdump: no stream in the console output")
        return 1
    if logdump_ok(bytes(log), txs):
        return 1
    volume_log = bytearray(image)
    volume_log[start * bs:(start + length) * bs] = log
    return replayed_ok(bytes(image), bytes(volume_log), txs, bs, start)


def logdump_ok(log, txs):
    """0 when debugfs reads each transaction of txs from the log area, in order."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "log")
        with open(path, "wb") as f:
            f.write(log)
        proc = subprocess.run(["debugfs", "-R", f"logdump -a -f {path}"], capture_output=True, text=True)
    report = proc.stdout + proc.stderr
    print(report)
    bad = [l for l in report.splitlines() if re.search(r"checksum|corrupt|bad|invalid|error", l, re.I)]
    if bad:
        print("jbd2_logdump: debugfs complains:", bad)
        return 1
    want = []
    for tid, blks, rev in txs:
        if rev is not None:
            want.append([tid, "revoke table", [rev]])
        want.append([tid, "descriptor block", blks])
        want.append([tid, "commit block", []])
    got = [r for r in records(report) if txs[0][0] <= r[0] <= txs[-1][0]]
    if got != want:
        print("jbd2_logdump: the log read back differs from the stream")
        print(" want:", want)
        print(" got: ", got)
        return 1
    print(f"jbd2_logdump: {len(txs)} transactions read back in order")
    return 0


def final_state(txs):
    """Block -> transaction id whose copy recovery leaves in it (None: the
    block keeps what it held before the stream)."""
    state = {}
    for tid, blks, rev in txs:
        if rev is not None:
            state[rev] = None
        for b in blks:
            state[b] = tid
    return state


def e2fsck(path):
    proc = subprocess.run(["e2fsck", "-fy", path], capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def replayed_ok(before, volume, txs, bs, start):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "volume")
        with open(path, "wb") as f:
            f.write(volume)
        rc, report = e2fsck(path)
        print(report)
        if rc > 1 or "corrupt" in report or "recovering journal" not in report:
            print(f"jbd2_logdump: e2fsck did not replay the log cleanly (exit {rc})")
            return 1
        after = open(path, "rb").read()
        for b, tid in sorted(final_state(txs).items()):
            got = after[b * bs + 8:(b + 1) * bs]
            if tid is None:
                want = before[b * bs + 8:(b + 1) * bs]
            else:
                want = (tid.to_bytes(4, "big") + b.to_bytes(4, "big")) * ((bs - 8) // 8)
            if got != want:
                print(f"jbd2_logdump: block {b} after replay is not the copy of transaction {tid}")
                return 1
        # The judge checks commit blocks: one changed byte is refused.
        first_commit = None
        for blk in range(1, 64):
            at = (start + blk) * bs
            if volume[at:at + 4] == bytes.fromhex("c03b3998") and volume[at + 4:at + 8] == (2).to_bytes(4, "big"):
                first_commit = at
                break
        if first_commit is None:
            print("jbd2_logdump: no commit block in the log")
            return 1
        bad = bytearray(volume)
        bad[first_commit + 20] ^= 0xFF
        with open(path, "wb") as f:
            f.write(bad)
        rc, report = e2fsck(path)
        if "was corrupt" not in report:
            print(report)
            print("jbd2_logdump: e2fsck accepted a changed commit block")
            return 1
    print(f"jbd2_logdump: e2fsck replays the log; {len(final_state(txs))} blocks as the stream left them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
