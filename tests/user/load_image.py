#!/usr/bin/env python3
"""The media of the load boot, and the host's judgement of them after the
guest powered off.

  load_image.py make SD USB    SD: MS-DOS table, p1 ext4 (1..33 MiB, mkfs.ext4),
                               p2 swap (33..49 MiB, mkswap); USB: MS-DOS table,
                               p1 FAT32 (1..41 MiB, mkfs.fat)
  load_image.py check SD USB LOG [--fake-mismatch]
                               e2fsck -fn on the ext4 volume, fsck.fat -n on the
                               FAT volume, and every file the guest's load suite
                               reported as synced ("# load-synced: VOL NAME SEED
                               SIZE" in the boot log) read back with debugfs or
                               mtools and compared with its pattern; a file it
                               reported removed ("# load-removed: VOL NAME") must
                               be gone.  --fake-mismatch spoils the first
                               expected file by one byte: exactly that one fault
                               must be found (status 0 then).
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402

MIB = 1 << 20
SD_P1 = (1 * MIB, 32 * MIB)
SD_P2 = (33 * MIB, 16 * MIB)
SD_DISK = 50 * MIB
USB_P1 = (1 * MIB, 40 * MIB)
USB_DISK = 42 * MIB
UUID = "6f727665-7800-4000-8000-00000000100a"
# The guest's directories on the two volumes.
DIRS = {"ext4": "/load", "fat": "/load"}


def pattern(seed, size):
    """The bytes of a file of the load suite: the same formula as the
    guest's (load_mix.cpp); the i >> 8 and i >> 16 terms move with every
    block, so a block written at the wrong place does not match."""
    return bytes((seed * 131 + i * 7 + (i >> 8) * 13 + (i >> 16) * 29) & 0xff for i in range(size))


def run(*cmd, ok=(0,), **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    if r.returncode not in ok:
        sys.exit("load_image: %s failed (%d): %s%s" % (cmd[0], r.returncode, r.stdout.decode(errors="replace"),
                                                       r.stderr.decode(errors="replace")))
    return r


def volume(size, *mkfs):
    with tempfile.NamedTemporaryFile(delete=False) as t:
        t.truncate(size)
    run(*mkfs, t.name)
    with open(t.name, "rb") as f:
        data = f.read()
    os.unlink(t.name)
    return data


def put(img, offset, data):
    with open(img, "r+b") as f:
        f.seek(offset)
        f.write(data)


def part_copy(img, part, out):
    with open(img, "rb") as f, open(out, "wb") as o:
        f.seek(part[0])
        o.write(f.read(part[1]))


def make(sd, usb):
    with open(sd, "wb") as f:
        f.truncate(SD_DISK)
    run("sfdisk", "-q", sd, input=("label: dos\nlabel-id: 0x6f72766c\nstart=2048, size=%d, type=83\n"
                                   "start=%d, size=%d, type=82\n" % (SD_P1[1] // 512, SD_P2[0] // 512,
                                                                     SD_P2[1] // 512)).encode())
    put(sd, SD_P1[0], volume(SD_P1[1], "mkfs.ext4", "-q", "-F", "-b", "4096", "-L", "orvexload",
                             "-E", "lazy_itable_init=0,lazy_journal_init=0"))
    put(sd, SD_P2[0], volume(SD_P2[1], "mkswap", "-q", "-L", "orvexloadswap", "-U", UUID))
    with open(usb, "wb") as f:
        f.truncate(USB_DISK)
    run("sfdisk", "-q", usb, input=("label: dos\nlabel-id: 0x6f72766d\nstart=2048, size=%d, type=c\n"
                                    % (USB_P1[1] // 512)).encode())
    put(usb, USB_P1[0], volume(USB_P1[1], "mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "-n", "ORVEXLOAD"))
    return 0


def reported(log):
    """The files the guest reported synced and not removed since, and the
    ones it removed: {(vol, name): (seed, size)}, {(vol, name)}."""
    synced, removed = {}, set()
    for kind, vol, name, rest in re.findall(r"(?m)^# load-(synced|removed): (ext4|fat) (\S+)(.*)$", log):
        if kind == "synced":
            seed, size = (int(x) for x in rest.split())
            synced[(vol, name)] = (seed, size)
            removed.discard((vol, name))
        else:
            synced.pop((vol, name), None)
            removed.add((vol, name))
    return synced, removed


def read_back(vol, image, name, out):
    path = DIRS[vol] + "/" + name
    if vol == "ext4":
        r = run("debugfs", "-R", "dump %s %s" % (path, out), image)
        return os.path.exists(out) and b"File not found" not in r.stderr
    r = run("mcopy", "-n", "-i", image, "::" + path, out, ok=(0, 1))
    return r.returncode == 0


def check(sd, usb, logfile, fake=False):
    log = open(logfile, errors="replace").read()
    if "# load suite: end" not in log:
        print("load_image: the load suite did not finish (see its boot)")
        return -1
    bad = 0
    # The console saw every kernel line, also ones a full ring lost.
    for line in re.findall(r"(?m)^.*(?:Oops|BUG[: ]|WARNING:|Kernel panic|Killed process \d+ \((?!loadhog\))).*$", log):
        print("load_image: kernel: %s" % line)
        bad += 1
    with tempfile.TemporaryDirectory() as tmp:
        ext4, fat = os.path.join(tmp, "ext4.img"), os.path.join(tmp, "fat.img")
        part_copy(sd, SD_P1, ext4)
        part_copy(usb, USB_P1, fat)
        for found in ext4_judge.problems(ext4):
            print("load_image: %s" % found)
            bad += 1
        for fault in fsck_fat(fat):
            print("load_image: %s" % fault)
            bad += 1
        synced, removed = reported(log)
        counts = {"ext4": 0, "fat": 0}
        for n, ((vol, name), (seed, size)) in enumerate(sorted(synced.items())):
            out = os.path.join(tmp, "out%d" % n)
            image = ext4 if vol == "ext4" else fat
            if not read_back(vol, image, name, out):
                print("load_image: %s %s: not on the volume" % (vol, name))
                bad += 1
                continue
            want = bytearray(pattern(seed, size))
            if fake and n == 0 and want:
                want[len(want) // 2] ^= 0x40
            with open(out, "rb") as f:
                got = f.read()
            os.unlink(out)
            if got != want:
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                print("load_image: %s %s: %d bytes, want %d; first difference at %d" % (vol, name, len(got),
                                                                                      len(want), at))
                bad += 1
            counts[vol] += 1
        for vol, name in sorted(removed):
            out = os.path.join(tmp, "gone")
            if read_back(vol, ext4 if vol == "ext4" else fat, name, out):
                print("load_image: %s %s: removed by the guest but still there" % (vol, name))
                bad += 1
            if os.path.exists(out):
                os.unlink(out)
        if not synced:
            print("load_image: the log names no synced file")
            bad += 1
    print("load_image: %d ext4 and %d FAT files compared, %d removed ones absent; %s" % (
        counts["ext4"], counts["fat"], len(removed), "all intact" if not bad else "%d faults" % bad))
    return bad


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        return make(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "check":
        return 1 if check(argv[2], argv[3], argv[4]) else 0
    if len(argv) == 6 and argv[1] == "check" and argv[5] == "--fake-mismatch":
        # Exactly the one spoilt file must be found, nothing else.
        bad = check(argv[2], argv[3], argv[4], True)
        print("load_image: the faked mismatch was %s" % ("caught" if bad == 1 else "not caught alone"))
        return 0 if bad == 1 else 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
