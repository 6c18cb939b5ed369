#!/usr/bin/env python3
"""Five SD cards cut by a power loss while a writer fsynced small changes
on an ext4 volume with fast commits (64 MiB, one partition at sector 2048;
1 KiB or 4 KiB blocks as the name says), each with the writer's printed
states: "W i NAME:SIZE:CRC ..." (the folder after step i, printed before
its change) and "F i" once step i's fsyncs returned.  Each card is
replayed twice: by our mount ("fc_cut /dev/mmcblk0p1 recover") and by the
host's e2fsck -fy; after either, e2fsck -fn must find nothing but the
super block's free totals and the folder must read as the last fsynced
step left it, or as the step begun then.

The host's e2fsck (1.47.0) goes wrong on four cards in two ways of its
own (HOST_NOTED), and no mend of ours changes a card already written; for
those its plain replay is shown, and the fault named is checked instead:
- "journal block": it writes the fast commit's inodes into its copy, read
  before the log's replay, of the inode-table block holding the journal's
  own inode, which a full commit still in the log rewrote.  Checked: after
  its plain replay every other inode of that block reads as before the
  replay while the log's copy differs, and a copy of the card whose block
  was put home from the log's copy first replays to an allowed state.
- "attribute block": its replay recounts a fast-committed inode's blocks
  from the extents alone (whatever the record's count), so an inode with
  an attribute block comes back one block short.  Checked: its e2fsck
  finds no more than that, on inodes that have an attribute block.

  fc_cards.py WIISIM BOOTPACK RAMDISK WORKDIR
"""
import lzma
import os
import re
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
CARDS = os.path.join(HERE, "fc_cards")
PART_START, PART_SECTORS = 2048 * 512, 120000 * 512
CUT_TOTALS = re.compile(r"^(Free (blocks|inodes) count wrong \(\d+, counted=\d+\)\.|Fix\? (no|yes))$")
OOPS = re.compile(r"Oops|BUG:|WARNING:|Kernel panic|Unable to handle|EXT4-fs error")

HOST_NOTED = {
    "t12-6228ms-b4096-cache": ("journal block",),
    "t18-2950ms-b4096-cache": ("journal block",),
    "t14-4066ms-b4096": ("journal block", "attribute block"),
    "t22-4400ms-b1024-cache": ("attribute block",),
}
SHORT = re.compile(r"^Inode (\d+), i_blocks is (\d+), should be (\d+)\.  Fix\? yes$")


def debugfs(part, req):
    return subprocess.run(["debugfs", "-c", "-R", req, part], capture_output=True, text=True).stdout


def block_size(part):
    out = subprocess.run(["dumpe2fs", "-h", part], capture_output=True, text=True).stdout
    return int(re.search(r"Block size:\s+(\d+)", out).group(1))


def journal_block(part):
    """The inode-table block of the journal's inode, its last copy in the
    log (as a block of the volume), the block size and the inodes the first
    fast commit logs."""
    where = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", debugfs(part, "imap <8>"))
    block = int(where.group(1))
    logged = re.findall(r"FS block %d logged at sequence \d+, journal block (\d+)" % block,
                        debugfs(part, "logdump -b %d" % block))
    home = int(debugfs(part, "bmap <8> %s" % logged[-1]).split()[0]) if logged else None
    bs = block_size(part)
    fc = debugfs(part, "logdump").split("*** Fast Commit Area ***")[-1].split("tag TAIL")[0]
    return block, home, bs, [int(n) for n in re.findall(r"tag INODE, inode (\d+)", fc)]


def read_block(part, bs, n):
    with open(part, "rb") as f:
        f.seek(n * bs)
        return f.read(bs)


def attribute_block(part, ino):
    return re.search(r"File ACL: [1-9]", debugfs(part, "stat <%d>" % ino)) is not None


def host_replay(part, allowed, short_ok=False):
    """The host's e2fsck -fy, then the judge; with short_ok an inode with an
    attribute block may be found one block short of its count."""
    bad = []
    r = subprocess.run(["e2fsck", "-fy", part], capture_output=True, text=True)
    if r.returncode not in (0, 1):
        bad.append("e2fsck -fy status %d" % r.returncode)
    bs = block_size(part)
    fixed, excused = [], []
    for l in r.stdout.splitlines():
        if not l.strip() or l.startswith(("Pass ", "e2fsck 1.", part)) or CUT_TOTALS.match(l) or "recovering journal" in l:
            continue
        m = SHORT.match(l)
        if short_ok and m and int(m.group(3)) - int(m.group(2)) == bs // 512 and attribute_block(part, int(m.group(1))):
            excused.append(l)
            continue
        fixed.append(l)
    if fixed:
        bad.append("e2fsck -fy repaired: %s" % " | ".join(fixed)[:800])
    return bad + judge(part, allowed, "host replay"), excused


def states(text):
    w, last = {}, -1
    for line in text.splitlines():
        f = line.split()
        if f and f[0] == "W" and len(f) >= 2:
            w[int(f[1])] = {x.split(":")[0]: (int(x.split(":")[1]), x.split(":")[2]) for x in f[2:]}
        elif f and f[0] == "F" and len(f) == 2:
            last = int(f[1])
    # The state of the last fsynced step, or of the step begun after it.
    return [w[i] for i in (last, last + 1) if i in w], last


def folder(part):
    ls = subprocess.run(["debugfs", "-c", "-R", "ls -l /", part], capture_output=True, text=True).stdout
    have = {}
    with tempfile.TemporaryDirectory() as tmp:
        for line in ls.splitlines():
            name = line.split()[-1] if line.split() else ""
            if name in ("", ".", "..", "lost+found"):
                continue
            out = os.path.join(tmp, "f")
            subprocess.run(["debugfs", "-c", "-R", "dump \"/%s\" %s" % (name, out), part], capture_output=True)
            data = open(out, "rb").read() if os.path.exists(out) else b""
            have[name] = (len(data), "%08x" % (zlib.crc32(data) & 0xFFFFFFFF))
    return have


def judge(part, allowed, tag):
    bad = []
    r = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
    noise = [l for l in r.stdout.splitlines() if l.strip() and not l.startswith(("Pass ", "e2fsck 1.", part))
             and not CUT_TOTALS.match(l)]
    if r.returncode or noise:
        bad.append("%s: e2fsck -fn status %d: %s" % (tag, r.returncode, " | ".join(noise)[:800]))
    have = folder(part)
    if have not in allowed:
        bad.append("%s: the folder reads %s, not %s" % (tag, sorted(have.items()), sorted(allowed[0].items())))
    return bad


def card(wiisim, bootpack, ramdisk, work, name):
    allowed, last = states(open(os.path.join(CARDS, name + ".writer.txt")).read())
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(CARDS, name + ".img.xz")) as src, open(image, "wb") as dst:
        dst.write(src.read())
    bad, noted = [], []

    def part_of(path):
        p = path + ".part"
        with open(path, "rb") as f, open(p, "wb") as o:
            f.seek(PART_START)
            o.write(f.read(PART_SECTORS))
        return p

    host = part_of(image)
    noted_for = HOST_NOTED.get(name, ())
    if "journal block" in noted_for:
        block, home, bs, logged = journal_block(host)
        before, log_copy = read_block(host, bs, block), read_block(host, bs, home) if home else None
        put_home = host + ".home"
        with open(host, "rb") as f, open(put_home, "wb") as o:
            o.write(f.read())
        if log_copy:
            with open(put_home, "r+b") as o:
                o.seek(block * bs)
                o.write(log_copy)
    found, excused = host_replay(host, allowed, "attribute block" in noted_for)
    (noted if "journal block" in noted_for else bad).extend(found)
    noted += ["excused: " + l for l in excused]
    if "journal block" in noted_for:
        # The fault named: the block's other inodes read as before the log's
        # replay, though the log's copy differs.
        isz = 256
        after = read_block(host, bs, block)
        first = 8 - int(re.search(r"offset (0x[0-9a-f]+)", debugfs(put_home, "imap <8>")).group(1), 16) // isz
        others = [k for k in range(bs // isz) if first + k not in logged]
        slot = lambda b, k: b[k * isz:(k + 1) * isz]
        if not log_copy or any(slot(after, k) != slot(before, k) for k in others) or \
                all(slot(log_copy, k) == slot(before, k) for k in others):
            bad.append("host replay: the block of the journal's inode did not revert as noted")
        home_bad, excused = host_replay(put_home, allowed, "attribute block" in noted_for)
        bad += ["host replay, the block put home first: " + b for b in home_bad]
        noted += ["block put home first, excused: " + l for l in excused]
    cmd = [wiisim, "--cmdline", "norandmaps console=usbgeckocon1 -- /test/fc_cut /dev/mmcblk0p1 recover", "--initrd",
           ramdisk, "--gecko", "stdio", "--escape", "none", "--time-limit", "60s", "--sd", image, "--sd-ext", bootpack]
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=600)
    out = p.stdout.replace("\r\n", "\n")
    if "# fc: recovered" not in out:
        bad.append("our replay: the mount failed: %s" % out[-1000:])
    bad += ["our replay console: " + l for l in out.splitlines() if OOPS.search(l)]
    bad += judge(part_of(image), allowed, "our replay")
    return name, last, bad, noted


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    names = sorted(f[:-7] for f in os.listdir(CARDS) if f.endswith(".img.xz"))
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda n: card(wiisim, bootpack, ramdisk, work, n), names))
    failures = 0
    for name, last, bad, noted in results:
        print("%s (last fsynced step %d): %s" % (name, last, "BAD" if bad else "ok"))
        for b in bad:
            print("    " + b)
        for n in noted:
            print("    noted (%s): %s" % (", ".join(HOST_NOTED[name]), n[:400]))
        failures += bool(bad)
        if not bad:
            for f in os.listdir(work):
                if f.startswith(name):
                    os.remove(os.path.join(work, f))
    print("%d of %d cards replayed right" % (len(results) - failures, len(results)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
