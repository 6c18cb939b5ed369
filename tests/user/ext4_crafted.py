#!/usr/bin/env python3
"""ext4 volumes made (and some damaged) by the host's mkfs.ext4 and
debugfs, mounted by /test/ext4_crafted over two boots, judged by the host's
dumpe2fs, debugfs and e2fsck in between and afterwards.

  ext4_crafted.py WIISIM BOOTPACK RAMDISK WORKDIR

The card (1 KiB blocks throughout):
  p2  16 MiB, metadata checksums: its journal must get checksum v3
  p3  16 MiB, no metadata checksums, mounted with journal_checksum: the
      journal must get the compatible checksum and no asynchronous commit
  p5  as p3 with the encrypt feature, mounted with journal_async_commit
      (and data=journal): both features, and the warning that encrypted
      files keep data=ordered
  p6  16 MiB, inode tables not zeroed, group 0's unused count raised so
      that zeroing would start inside the reserved inodes (its descriptor
      checksum valid): the lazy zeroing must refuse it and stop there
  p7  16 MiB: owners above 65535 with and without nouid32, and a deleted
      file of such an owner
  p8  8 MiB whose super block claims 2^35 blocks
The first boot writes a synced file on p2, p3 and p5 and powers off with
them mounted. A copy replayed by e2fsck -fy must hold the file (the host
checks the journal's checksums as it replays). Then one byte of the last
block each journal logged is flipped, and the second boot's mount must
refuse the block: p2 and p3 are not mounted, p5 drops its torn last
transaction, and no flipped block reaches its home.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import ext4_image  # noqa: E402
import log_faults  # noqa: E402

MIB = ext4_image.MIB
CMDLINE = "norandmaps console=usbgeckocon1 -- /test/ext4_crafted %s"
PARTS = {
    "p2": (8 * MIB, 16 * MIB),
    "p3": (24 * MIB, 16 * MIB),
    "p5": (41 * MIB, 16 * MIB),
    "p6": (58 * MIB, 16 * MIB),
    "p7": (75 * MIB, 16 * MIB),
    "p8": (92 * MIB, 8 * MIB),
}
JOURNALLED = ("p2", "p3", "p5")
# Journal features each journalled volume must show, and must not.
FEATURES = {
    "p2": (("journal_checksum_v3",), ("journal_async_commit", "journal_checksum ")),
    "p3": (("journal_checksum",), ("journal_async_commit", "journal_checksum_v3", "journal_checksum_v2")),
    "p5": (("journal_checksum", "journal_async_commit"), ("journal_checksum_v3", "journal_checksum_v2")),
}
# The second boot's mount of each flipped volume.
REPLAYED = {"p2": "errno 74", "p3": "errno 117", "p5": "ok"}
LAZY_GROUP0_UNUSED = 2046
# The lazy zeroing's refusal of p6's group 0, on purpose.
LOG_ALLOWED = [(r"\(end of the boot\)",
                [r"EXT4-fs error \(device mmcblk0p6\): ext4_init_inode_table:\d+: comm ext4lazyinit: "
                 r"Something is wrong with group 0: itable unused count: %d; itables initialized count: 1$"
                 % LAZY_GROUP0_UNUSED])]


def pattern(n):
    return bytes((k * 13 + n * 7 + (k >> 8)) & 0xFF for k in range(5000))


def boot(wiisim, bootpack, ramdisk, image, mode):
    cmd = [wiisim, "--cmdline", CMDLINE % mode, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
           "--time-limit", "90s", "--sd", image, bootpack]
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", p.stdout.replace("\r\n", "\n"))
    log_faults.note(out, "the %s boot" % mode, LOG_ALLOWED)
    return p.returncode, out


def read_part(image, name):
    off, size = PARTS[name]
    with open(image, "rb") as f:
        f.seek(off)
        return f.read(size)


def write_part(image, name, data):
    with open(image, "r+b") as f:
        f.seek(PARTS[name][0])
        f.write(data)


def part_file(image, name, work, tag):
    path = os.path.join(work, "%s-%s.img" % (name, tag))
    with open(path, "wb") as f:
        f.write(read_part(image, name))
    return path


def make(image, work):
    vols = {}
    for name in PARTS:
        path = os.path.join(work, name + ".made")
        extra = ["-b", "1024"]
        if name in ("p3", "p5"):
            extra += ["-O", "^metadata_csum"]
        if name == "p5":
            extra += ["-O", "encrypt"]
        if name == "p6":
            extra += ["-E", "lazy_itable_init=1,nodiscard"]
        ext4_image.mkfs(path, PARTS[name][1], extra=extra)
        vols[name] = path
    ext4_image.run("debugfs", "-w", "-R", "set_bg 0 itable_unused %d" % LAZY_GROUP0_UNUSED, vols["p6"])
    ext4_image.run("debugfs", "-w", "-R", "set_bg 0 checksum calc", vols["p6"])
    if "%d unused inodes" % LAZY_GROUP0_UNUSED not in ext4_image.run("dumpe2fs", vols["p6"]):
        sys.exit("ext4_crafted: p6's group 0 was not changed")
    ext4_image.run("debugfs", "-w", "-R", "ssv blocks_count %d" % (1 << 35), vols["p8"])
    logical = [(vols[n], PARTS[n]) for n in ("p5", "p6", "p7", "p8")]
    ext4_image.assemble(image, "C\n", vols["p2"], vols["p3"], PARTS["p3"], logical=logical, keep_made=False,
                         p2_part=PARTS["p2"])
    return vols


def inode_record(path, ino):
    """The on-disk bytes of inode ino of a 1 KiB-block volume."""
    out = ext4_image.run("debugfs", "-R", "imap <%d>" % ino, path)
    m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", out)
    with open(path, "rb") as f:
        f.seek(int(m.group(1)) * 1024 + int(m.group(2), 16))
        return f.read(256)


def owners(path, name):
    out = ext4_image.run("debugfs", "-R", "stat %s" % name, path)
    m = re.search(r"User:\s+(\d+)\s+Group:\s+(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def last_logged(path):
    """(home block, journal block) of the last block the journal logged."""
    out = ext4_image.run("debugfs", "-R", "logdump -a", path)
    found = re.findall(r"FS block (\d+) logged at journal block (\d+)", out)
    return tuple(int(x) for x in found[-1]) if found else None


def judge_first_boot(image, work, vols, out):
    problems = []
    for n, name in enumerate(JOURNALLED, 1):
        if "# synced %s: ok" % name not in out:
            problems.append("%s: the synced file was not written" % name)
        path = part_file(image, name, work, "cut")
        head = ext4_image.run("dumpe2fs", "-h", path)
        line = (re.search(r"^Journal features:(.*)$", head, re.M) or [None, ""])[1] + " "
        want, never = FEATURES[name]
        for f in want:
            if f + " " not in line:
                problems.append("%s: the journal lacks %s:%s" % (name, f, line))
        for f in never:
            if f in line:
                problems.append("%s: the journal has %s:%s" % (name, f.strip(), line))
        if name == "p2" and not re.search(r"^Journal checksum type:\s+crc32c$", head, re.M):
            problems.append("p2: the journal's checksum type is not crc32c")
        if "needs_recovery" not in head:
            problems.append("%s: the volume does not need recovery" % name)
        # The host replays a copy: every checksum must hold.
        copy = os.path.join(work, "%s-fy.img" % name)
        shutil.copy(path, copy)
        r = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
        if re.search(r"corrupt|checksum error|invalid checksum", r.stdout + r.stderr, re.I):
            problems.append("%s: e2fsck -fy: %s" % (name, (r.stdout + r.stderr)[-1500:]))
        if not ext4_image.fsck_clean(copy, int(name[1:])):
            problems.append("%s: e2fsck -fn is not clean after the host's replay" % name)
        dump = os.path.join(work, "%s-a" % name)
        ext4_image.run("debugfs", "-R", "dump /a %s" % dump, copy)
        with open(dump, "rb") as f:
            if f.read() != pattern(n):
                problems.append("%s: /a does not read back as synced after the host's replay" % name)
    # p6: no zeroing, and the refusal said why.
    msg = ("Something is wrong with group 0: itable unused count: %d; itables initialized count: 1" %
           LAZY_GROUP0_UNUSED)
    if msg not in out:
        problems.append("p6: no \"%s\"" % msg)
    if "# options p6: init_itable=3" not in out:
        problems.append("p6: the options do not list init_itable=3")
    p6 = part_file(image, "p6", work, "after")
    for ino in (7, 8, 11):
        if inode_record(p6, ino) != inode_record(vols["p6"], ino):
            problems.append("p6: inode %d changed" % ino)
    groups = subprocess.run(["dumpe2fs", p6], capture_output=True, text=True).stdout
    # The refusal ends the lazy zeroing: group 1 is not zeroed either.
    for g in (0, 1):
        line = re.search(r"^Group %d:.*$" % g, groups, re.M)
        if not line or "ITABLE_ZEROED" in line.group(0):
            problems.append("p6: group %d is marked zeroed" % g)
    # p7: sixteen-bit owners take the overflow id; a deleted file keeps no
    # high halves; a live one keeps them.
    p7 = part_file(image, "p7", work, "after")
    if not ext4_image.fsck_clean(p7, 7):
        problems.append("p7: e2fsck -fn is not clean")
    gone = re.search(r"# gone: inode (\d+)", out)
    for name, want in (("/big", (65534, 65534)), ("/edge", (65535, 65535)), ("/keep", (70000, 70001)),
                       ("<%s>" % (gone.group(1) if gone else 0), (70000 & 0xFFFF, 70001 & 0xFFFF))):
        have = owners(p7, name)
        if have != want:
            problems.append("p7: %s is owned by %s, not %s" % (name, have, want))
    if "EXT4-fs (mmcblk0p5): encrypted files will use data=ordered instead of data journaling mode" not in out:
        problems.append("p5: no warning that encrypted files keep data=ordered")
    # p8: refused with its reason.
    if "# mount p8: errno 27" not in out or "filesystem too large to mount safely on this system" not in out:
        problems.append("p8: not refused as too large (errno 27)")
    return problems


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "crafted.img")
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        vols = make(image, tmp)
        rc, out = boot(wiisim, bootpack, ramdisk, image, "write")
        if "# crafted: end" in out or "# synced p5" not in out:
            print(out[-6000:])
            print("the first boot did not end in its power cut")
            return 1
        problems = judge_first_boot(image, tmp, vols, out)
        first = out
        # One byte of the last logged block of each journal flipped.
        flipped = {}
        for name in JOURNALLED:
            path = part_file(image, name, tmp, "cut")
            logged = last_logged(path)
            if not logged:
                problems.append("%s: the journal logged nothing" % name)
                continue
            home, jblock = logged
            bmap = int(ext4_image.run("debugfs", "-R", "bmap <8> %d" % jblock, path).split()[-1])
            data = bytearray(read_part(image, name))
            data[bmap * 1024 + 100] ^= 0xFF
            flipped[name] = (home, bytes(data[bmap * 1024:(bmap + 1) * 1024]))
            write_part(image, name, bytes(data))
        rc, out = boot(wiisim, bootpack, ramdisk, image, "replay")
        if "# crafted: end" not in out:
            problems.append("the second boot did not end: status %d" % rc)
        for name, (home, block) in flipped.items():
            if "# mount %s: %s" % (name, REPLAYED[name]) not in out:
                problems.append("%s: the mount after the flip is not \"%s\"" % (name, REPLAYED[name]))
            path = part_file(image, name, tmp, "replayed")
            with open(path, "rb") as f:
                f.seek(home * 1024)
                if f.read(1024) == block:
                    problems.append("%s: the flipped copy of block %d reached its home" % (name, home))
        home2 = flipped["p2"][0] if "p2" in flipped else None
        if "JBD2: Invalid checksum recovering data block %s in journal block" % home2 not in out:
            problems.append("p2: no \"Invalid checksum recovering data block\" for block %s" % home2)
        if not re.search(r"JBD2: journal transaction \d+ on mmcblk0p3\S* is corrupt\.", out):
            problems.append("p3: no \"journal transaction ... is corrupt.\"")
        p5 = part_file(image, "p5", tmp, "replayed")
        if not ext4_image.fsck_clean(p5, 5):
            problems.append("p5: e2fsck -fn is not clean after the kernel dropped the torn transaction")
        if "# mount p6: ok" not in out:
            problems.append("p6: the next mount failed")
        if problems:
            print(first[-8000:])
            print(out[-6000:])
        for p in problems:
            print("BAD: " + p)
        print("crafted volumes: %d problems" % len(problems))
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv) or log_faults.verdict("ext4_crafted"))
