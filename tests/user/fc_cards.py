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

The host's replay of four cards is shown, not judged: what those cards'
logs hold leads the host's e2fsck (1.47.0) astray, and no mend of ours
changes a card already written (see HOST_NOTED).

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

# The host's replay of these cards goes wrong on what the card holds:
# a full commit still in the log rewrote the inode-table block that holds
# the journal's own inode, and the host's e2fsck writes the fast commit's
# inodes over the copy of that block it read before its replay (every
# inode of the block reverts); on t22 it counts a replayed file's blocks
# without its attribute block.
HOST_NOTED = {
    "t12-6228ms-b4096-cache": "the inode-table block of the journal inode",
    "t18-2950ms-b4096-cache": "the inode-table block of the journal inode",
    "t14-4066ms-b4096": "the inode-table block of the journal inode",
    "t22-4400ms-b1024-cache": "the attribute block left out of i_blocks",
}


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
    r = subprocess.run(["e2fsck", "-fy", host], capture_output=True, text=True)
    found = [] if r.returncode in (0, 1) else ["host replay: e2fsck -fy status %d" % r.returncode]
    fixed = [l for l in r.stdout.splitlines() if l.strip() and not l.startswith(("Pass ", "e2fsck 1.", host))
             and not CUT_TOTALS.match(l) and "recovering journal" not in l]
    if fixed:
        found.append("host replay: e2fsck -fy repaired: %s" % " | ".join(fixed)[:800])
    found += judge(host, allowed, "host replay")
    (noted if name in HOST_NOTED else bad).extend(found)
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
            print("    noted (%s): %s" % (HOST_NOTED[name], n[:400]))
        failures += bool(bad)
        if not bad:
            for f in os.listdir(work):
                if f.startswith(name):
                    os.remove(os.path.join(work, f))
    print("%d of %d cards replayed right" % (len(results) - failures, len(results)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
