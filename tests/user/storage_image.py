#!/usr/bin/env python3
"""Host-made disk images for the storage boots, and the host's judgement of
them after the guest powered off.

  storage_image.py make IMAGE [COPY] 64 MiB: MS-DOS table, p1 FAT16 (1..24 MiB,
                                     made by mkfs.fat, a file put by mcopy),
                                     p2 ext4 (24..56 MiB, mkfs.ext4), and a raw
                                     tail (56..64 MiB) in no partition
  (COPY: a second file with the same bytes, for `unchanged`)
  storage_image.py check IMAGE       fsck.fat -n on p1, e2fsck -fn on p2, and the
                                     pattern the guest's storage_sd suite wrote
                                     into the tail (every sector it names)
  storage_image.py make-emmc IMAGE   the same image as an eMMC device's user area,
                                     then 512 KiB for boot0, boot1 and RPMB (128 KiB
                                     each, boot0 and boot1 starting "ORVEX-BOOT0/1")
  storage_image.py check-emmc IMAGE  check, and the pattern the guest wrote into
                                     boot0 (sectors 1..8)
  storage_image.py unchanged IMAGE COPY
                                     cmp: a read-only run left the image as made
"""
import os
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
SECTOR = 512
P1 = (1 * MIB, 23 * MIB)    # offset, size
P2 = (24 * MIB, 32 * MIB)
DISK = 64 * MIB
TAIL = 56 * 2048            # first sector of the raw tail

# The writes of storage_sd (sector, sectors), in the order it makes them.
WRITES = [(TAIL, 8), (TAIL + 8, 2048), (TAIL + 8 + 2048 + 3, 1), (DISK // SECTOR - 8, 8), (TAIL + 4096, 16)]


def pattern(sector, count):
    out = bytearray(count * SECTOR)
    for s in range(count):
        for i in range(SECTOR):
            out[s * SECTOR + i] = ((sector + s) * 7 + i * 13 + (i >> 8)) & 0xff
    return bytes(out)


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def make(image):
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(DISK)
        layout = (f"label: dos\nstart={P1[0] // SECTOR}, size={P1[1] // SECTOR}, type=6\n"
                  f"start={P2[0] // SECTOR}, size={P2[1] // SECTOR}, type=83\n")
        run("sfdisk", "-q", disk, input=layout.encode())
        fat = os.path.join(tmp, "fat.img")
        run("mkfs.fat", "-F", "16", "-n", "ORVEXBOOT", "-i", "0c0ffee0", "-C", fat, str(P1[1] // 1024))
        hello = os.path.join(tmp, "hello.txt")
        with open(hello, "w") as f:
            f.write("hello from the host\n")
        run("mcopy", "-i", fat, hello, "::HELLO.TXT")
        ext = os.path.join(tmp, "ext4.img")
        run("mkfs.ext4", "-q", "-F", "-L", "orvexroot", "-U", "6f727665-7800-4000-8000-000000000001",
            "-E", "root_owner=0:0", ext, f"{P2[1] // MIB}M")
        with open(disk, "r+b") as d:
            for part, (off, _) in ((fat, P1), (ext, P2)):
                with open(part, "rb") as p:
                    d.seek(off)
                    shutil.copyfileobj(p, d)
        os.replace(disk, image)
    return 0


def extract(image, off, size, path):
    with open(image, "rb") as src, open(path, "wb") as dst:
        src.seek(off)
        dst.write(src.read(size))


def check(image):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        fat = os.path.join(tmp, "fat.img")
        ext = os.path.join(tmp, "ext4.img")
        extract(image, *P1, fat)
        extract(image, *P2, ext)
        for cmd in (["fsck.fat", "-n", fat], ["e2fsck", "-fn", ext]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                print(f"{' '.join(cmd[:2])}: status {r.returncode}\n{r.stdout}{r.stderr}")
                ok = False
    with open(image, "rb") as f:
        for sector, count in WRITES:
            f.seek(sector * SECTOR)
            got = f.read(count * SECTOR)
            if got != pattern(sector, count):
                bad = next(i for i in range(len(got)) if got[i:i + 1] != pattern(sector, count)[i:i + 1])
                print(f"tail write at sector {sector} ({count} sectors) differs from byte {bad}")
                ok = False
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


EMMC_AREA = 128 * 1024


def make_emmc(image):
    ret = make(image)
    with open(image, "ab") as f:
        for area in range(4):
            block = bytearray(EMMC_AREA)
            if area < 2:
                block[:11] = f"ORVEX-BOOT{area}".encode()
            f.write(block)
    return ret


def check_emmc(image):
    ok = check(image) == 0
    with open(image, "rb") as f:
        f.seek(DISK + SECTOR)
        if f.read(8 * SECTOR) != pattern(1, 8):
            print("boot0 sectors 1..8 do not hold the guest's pattern")
            ok = False
        f.seek(DISK)
        if f.read(11) != b"ORVEX-BOOT0":
            print("boot0 sector 0 changed")
            ok = False
    return 0 if ok else 1


def clock_trace(log):
    """The slot's clock register in the model's trace: the identification
    clock first, the full base clock after the switch to high speed."""
    ident = "sdhci0: clock 0x4007 field 64, SD clock 390625 Hz"
    fast = "sdhci0: clock 0x0007 field 0, SD clock 50000000 Hz"
    with open(log) as f:
        text = f.read()
    a, b = text.find(ident), text.find(fast)
    if a < 0 or b < a:
        print(f"expected '{ident}' and later '{fast}' in {log}")
        return 1
    return 0


def unchanged(image, copy):
    r = subprocess.run(["cmp", image, copy])
    return r.returncode


def main(argv):
    if argv[1] == "make":
        ret = make(argv[2])
        if ret == 0 and len(argv) > 3:
            shutil.copyfile(argv[2], argv[3])
        return ret
    if argv[1] == "check":
        return check(argv[2])
    if argv[1] == "make-emmc":
        return make_emmc(argv[2])
    if argv[1] == "check-emmc":
        return check_emmc(argv[2])
    if argv[1] == "clock-trace":
        return clock_trace(argv[2])
    if argv[1] == "unchanged":
        return unchanged(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
