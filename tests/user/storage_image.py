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
                                     each, boot0 and boot1 starting "ORVEX-BOOT0/1"),
                                     and the card's own memory; boot1 sectors 1..13
                                     hold RPMB request frames and the answers the
                                     card must give (MACs with a fresh random key)
  storage_image.py check-emmc IMAGE  check, the pattern the guest wrote into
                                     boot0 (sectors 1..8), and the authenticated
                                     write in the RPMB area with the card's key and
                                     counter
  storage_image.py make-emmc4k IMAGE an eMMC device with 4 KiB data sectors: an MS-DOS
                                     table of 4096-byte sectors, p1 FAT16 made with
                                     4096-byte sectors (1..24 MiB), p2 ext4 of 4 KiB
                                     blocks (24..56 MiB), then the boot and RPMB areas
  storage_image.py check-emmc4k IMAGE
                                     fsck.fat -n on p1, e2fsck -fn and dumpe2fs -h on
                                     p2, and the files the guest wrote to both
  storage_image.py check-ucopy IMAGE UCOPY.BIN on p1 (mcopy) and on p2 (debugfs): the
                                     bytes the storage_user_copy suite's writes from
                                     buffers before an unmapped page left
  storage_image.py check-file IMAGE PATH ORIGINAL
                                     debugfs: the file PATH on p2 holds exactly
                                     the bytes of the host file ORIGINAL
  storage_image.py unchanged IMAGE COPY
                                     cmp: a read-only run left the image as made
"""
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402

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


def volumes(image, tmp):
    """The card's FAT and ext4 partitions copied out into tmp: their paths."""
    fat, ext = os.path.join(tmp, "fat.img"), os.path.join(tmp, "ext4.img")
    extract(image, *P1, fat)
    extract(image, *P2, ext)
    return fat, ext


def check(image):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        fat, ext = volumes(image, tmp)
        for fault in fsck_fat(fat):
            print(fault)
            ok = False
        for found in ext4_judge.problems(ext):
            print(found)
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


# The storage_user_copy suite's cases: the bytes mapped before the unmapped
# page, the file offset and the length asked of each write.
UCOPY_GOOD = [0, 1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 100, 127, 164, 200, 255, 256, 300, 1000, 4095]
UCOPY_STRIDE = 8192


def ucopy_expected():
    size = len(UCOPY_GOOD) * UCOPY_STRIDE
    out = bytearray((p * 11 + 5) & 0xff for p in range(size))
    for i, good in enumerate(UCOPY_GOOD):
        off = i * UCOPY_STRIDE + (i * 37) % 61
        for p in range(off, off + good):
            out[p] = (((p * 7) >> 1) ^ 0xc3) & 0xff
    return bytes(out)


def check_ucopy(image):
    """Each write took exactly its mapped bytes: every other byte of the
    file is the one written before."""
    ok, want = True, ucopy_expected()
    with tempfile.TemporaryDirectory() as tmp:
        fat, ext = volumes(image, tmp)
        fat_out, ext_out = os.path.join(tmp, "fat.bin"), os.path.join(tmp, "ext4.bin")
        run("mcopy", "-n", "-i", fat, "::UCOPY.BIN", fat_out)
        run("debugfs", "-R", f"dump /UCOPY.BIN {ext_out}", ext, stderr=subprocess.DEVNULL)
        for name, path in (("FAT", fat_out), ("ext4", ext_out)):
            got = open(path, "rb").read() if os.path.exists(path) else b""
            if got == want:
                print(f"{name}: UCOPY.BIN as written")
                continue
            ok = False
            if len(got) != len(want):
                print(f"{name}: UCOPY.BIN has {len(got)} bytes, not {len(want)}")
                continue
            bad = [p for p in range(len(want)) if got[p] != want[p]]
            case = bad[0] // UCOPY_STRIDE
            print(f"{name}: {len(bad)} bytes differ, the first at {bad[0]} (case {case}, "
                  f"{UCOPY_GOOD[case]} good bytes): {got[bad[0]]:#x}, not {want[bad[0]]:#x}")
    return 0 if ok else 1


def check_file(image, name, original):
    with tempfile.TemporaryDirectory() as tmp:
        _, ext = volumes(image, tmp)
        out = os.path.join(tmp, "file.bin")
        run("debugfs", "-R", f"dump {name} {out}", ext, stderr=subprocess.DEVNULL)
        got = open(out, "rb").read() if os.path.exists(out) else None
    want = open(original, "rb").read()
    if got is None:
        print(f"ext4: no {name}")
        return 1
    if got != want:
        bad = next((p for p in range(min(len(got), len(want))) if got[p] != want[p]), min(len(got), len(want)))
        print(f"ext4: {name} ({len(got)} bytes) differs from {original} ({len(want)} bytes) from byte {bad}")
        return 1
    print(f"ext4: {name} is byte for byte {original}")
    return 0


EMMC_AREA = 128 * 1024


# RPMB frames: key/MAC at 196, data at 228, nonce at 484, counter at 500,
# address at 504, block count at 506, result at 508, type at 510.
RPMB_ADDRESS = 7


def rpmb_frame(kind, result=0, counter=0, address=0, count=0, nonce=b"", data=b"", key_or_mac=b""):
    f = bytearray(512)
    f[196:196 + len(key_or_mac)] = key_or_mac
    f[228:228 + len(data)] = data
    f[484:484 + len(nonce)] = nonce
    f[500:504] = counter.to_bytes(4, "big")
    f[504:506] = address.to_bytes(2, "big")
    f[506:508] = count.to_bytes(2, "big")
    f[508:510] = result.to_bytes(2, "big")
    f[510:512] = kind.to_bytes(2, "big")
    return f


def rpmb_signed(key, frame):
    frame[196:228] = hmac.new(key, bytes(frame[228:512]), hashlib.sha256).digest()
    return frame


def rpmb_data():
    return bytes((i * 7 + 3) & 0xff for i in range(256))


def rpmb_frames(key):
    """The guest's script for the RPMB device: request, then the answer the
    card must give, in boot1 sectors 1..13."""
    n1, n2 = bytes(range(16, 32)), bytes(range(48, 64))
    write = rpmb_signed(key, rpmb_frame(3, counter=0, address=RPMB_ADDRESS, count=1, data=rpmb_data()))
    tampered = rpmb_signed(key, rpmb_frame(3, counter=1, address=RPMB_ADDRESS, count=1, data=b"\xee" * 256))
    tampered[300] ^= 1
    return [
        rpmb_frame(1, key_or_mac=key),                                    # 1 program the key
        rpmb_frame(5),                                                    # 2 result read
        rpmb_frame(0x100),                                                # 3 key programmed
        rpmb_frame(2, nonce=n1),                                          # 4 read the counter
        rpmb_signed(key, rpmb_frame(0x200, counter=0, nonce=n1)),         # 5 counter 0
        write,                                                            # 6 authenticated write
        rpmb_signed(key, rpmb_frame(0x300, counter=1, address=RPMB_ADDRESS)),  # 7 written, counter 1
        rpmb_frame(4, address=RPMB_ADDRESS, count=1, nonce=n2),           # 8 authenticated read
        rpmb_signed(key, rpmb_frame(0x400, address=RPMB_ADDRESS, count=1, nonce=n2, data=rpmb_data())),  # 9
        rpmb_signed(key, rpmb_frame(0x300, result=3, counter=1, address=RPMB_ADDRESS)),  # 10 the replay of 6
        tampered,                                                         # 11 a changed frame
        rpmb_signed(key, rpmb_frame(0x300, result=2, counter=1, address=RPMB_ADDRESS)),  # 12 refused
        bytearray(512),
    ]


# The ranges the storage_sd suite erases with BLKSECDISCARD on the eMMC: a
# whole erase group (secure erase) and a range inside one (secure trim).
# The image holds the pattern there and one sector either side; the erased
# ranges must read as the card's erased byte (0x00) afterwards.
SECURE_ERASED = [(TAIL + 6144, 1024), (TAIL + 7300, 37)]
ERASED_BYTE = 0x00


def secure_ranges_filled(image):
    with open(image, "r+b") as f:
        for sector, count in SECURE_ERASED:
            f.seek((sector - 1) * SECTOR)
            f.write(pattern(sector - 1, count + 2))


def secure_ranges_judged(image):
    ok = True
    with open(image, "rb") as f:
        for sector, count in SECURE_ERASED:
            f.seek((sector - 1) * SECTOR)
            got = f.read((count + 2) * SECTOR)
            want = pattern(sector - 1, 1) + bytes([ERASED_BYTE]) * (count * SECTOR) + pattern(sector + count, 1)
            if got != want:
                bad = next(i for i in range(len(got)) if got[i] != want[i])
                print(f"secure discard of {count} sectors at {sector}: byte {bad} of the range and its "
                      f"neighbours is {got[bad]:#04x}, not {want[bad]:#04x}")
                ok = False
    return ok


# The eMMC with 4 KiB data sectors: the partition table and both file
# systems count in 4096-byte sectors.
BIG = 4096
FOUR_FILES = {"fat": ("FOURK.TXT", "written through 4096-byte sectors\n" * 300),
              "ext4": ("/fourk/data.txt", "ext4 on a 4 KiB card\n" * 900)}


def make_emmc4k(image):
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(DISK)
        # sfdisk here takes the sector size from the device, so the table's
        # two entries are written as they are (LBA start and size in 4 KiB
        # units); fdisk -b 4096 reads them back in check-emmc4k.
        mbr = bytearray(SECTOR)
        for i, (kind, (off, size)) in enumerate(((0x06, P1), (0x83, P2))):
            e = 446 + 16 * i
            mbr[e + 1:e + 4] = mbr[e + 5:e + 8] = b"\xfe\xff\xff"  # CHS past the limit: use the LBA fields
            mbr[e + 4] = kind
            mbr[e + 8:e + 12] = (off // BIG).to_bytes(4, "little")
            mbr[e + 12:e + 16] = (size // BIG).to_bytes(4, "little")
        mbr[440:444] = bytes.fromhex("0c0ffee4")
        mbr[510:512] = b"\x55\xaa"
        with open(disk, "r+b") as f:
            f.write(mbr)
        fat = os.path.join(tmp, "fat.img")
        run("mkfs.fat", "-F", "16", "-S", str(BIG), "-s", "1", "-n", "ORVEXBOOT", "-i", "0c0ffee4", "-C", fat,
            str(P1[1] // 1024))
        hello = os.path.join(tmp, "hello.txt")
        with open(hello, "w") as f:
            f.write("hello from the host\n")
        run("mcopy", "-i", fat, hello, "::HELLO.TXT")
        ext = os.path.join(tmp, "ext4.img")
        run("mkfs.ext4", "-q", "-F", "-b", str(BIG), "-L", "orvexroot", "-U", "6f727665-7800-4000-8000-000000000004",
            "-E", "root_owner=0:0", ext, f"{P2[1] // MIB}M")
        with open(disk, "r+b") as d:
            for part, (off, _) in ((fat, P1), (ext, P2)):
                with open(part, "rb") as p:
                    d.seek(off)
                    shutil.copyfileobj(p, d)
            d.seek(DISK)
            for area in range(4):
                block = bytearray(EMMC_AREA)
                if area < 2:
                    block[:11] = f"ORVEX-BOOT{area}".encode()
                d.write(block)
        os.replace(disk, image)
    return 0


def check_emmc4k(image, fresh=False):
    """fresh: the image as made, before the guest wrote its files."""
    ok = True
    with open(image, "rb") as f:
        mbr = f.read(SECTOR)
    r = subprocess.run(["fdisk", "-l", "-b", str(BIG), "-o", "Device,Start,Sectors,Id", image], capture_output=True,
                       text=True)
    rows = [l.split()[1:] for l in r.stdout.splitlines() if l.startswith(image)]
    want = [[str(P1[0] // BIG), str(P1[1] // BIG), "6"], [str(P2[0] // BIG), str(P2[1] // BIG), "83"]]
    if r.returncode != 0 or rows != want or r.stderr.strip():
        print(f"fdisk -l -b 4096: status {r.returncode}, partitions {rows}, not {want}\n{r.stderr}")
        ok = False
    with tempfile.TemporaryDirectory() as tmp:
        fat, ext = volumes(image, tmp)
        for fault in fsck_fat(fat):
            print(fault)
            ok = False
        r = subprocess.run(["fsck.fat", "-n", "-v", fat], capture_output=True, text=True)
        if f"\n{BIG:10d} bytes per logical sector\n" not in r.stdout:
            print("fsck.fat -v: the FAT volume's logical sectors are not 4096 bytes")
            ok = False
        for found in ext4_judge.problems(ext, output=True):
            print(found)
            ok = False
        r = subprocess.run(["dumpe2fs", "-h", ext], capture_output=True, text=True)
        if "\nBlock size:               4096\n" not in r.stdout:
            print("dumpe2fs -h: the volume's block size is not 4096")
            ok = False
        if not fresh:
            name, text = FOUR_FILES["fat"]
            r = subprocess.run(["mtype", "-i", fat, "::" + name], capture_output=True,
                               env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
            if r.returncode != 0 or r.stdout != text.encode():
                print(f"mtype {name}: status {r.returncode}, {len(r.stdout)} bytes, not the guest's {len(text)}")
                ok = False
            name, text = FOUR_FILES["ext4"]
            r = subprocess.run(["debugfs", "-R", f"cat {name}", ext], capture_output=True)
            if r.stdout != text.encode():
                print(f"debugfs cat {name}: {len(r.stdout)} bytes, not the guest's {len(text)}")
                ok = False
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def make_emmc(image):
    ret = make(image)
    # The key is the card owner's secret: made afresh for every image.
    key = subprocess.run(["openssl", "rand", "32"], check=True, capture_output=True).stdout
    assert len(key) == 32
    with open(image, "ab") as f:
        for area in range(4):
            block = bytearray(EMMC_AREA)
            if area < 2:
                block[:11] = f"ORVEX-BOOT{area}".encode()
            if area == 1:
                for i, frame in enumerate(rpmb_frames(key)):
                    block[(i + 1) * SECTOR:(i + 2) * SECTOR] = frame
            f.write(block)
    secure_ranges_filled(image)
    return ret


def check_emmc(image):
    ok = check(image) == 0
    ok = secure_ranges_judged(image) and ok
    with open(image, "rb") as f:
        f.seek(DISK + SECTOR)
        if f.read(8 * SECTOR) != pattern(1, 8):
            print("boot0 sectors 1..8 do not hold the guest's pattern")
            ok = False
        f.seek(DISK)
        if f.read(11) != b"ORVEX-BOOT0":
            print("boot0 sector 0 changed")
            ok = False
        # The card kept the programmed key (the one in the script) and the
        # counter of the one accepted write, whose data is in the area.
        f.seek(DISK + EMMC_AREA + SECTOR)
        key = f.read(SECTOR)[196:228]
        f.seek(DISK + 2 * EMMC_AREA + RPMB_ADDRESS * 256)
        if f.read(256) != rpmb_data():
            print("the RPMB area does not hold the authenticated write")
            ok = False
        f.seek(DISK + 3 * EMMC_AREA)
        if f.read(44) != b"RPMBKEY\0" + key + (1).to_bytes(4, "big"):
            print("the card's memory does not hold the programmed key and write counter 1")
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
    if argv[1] == "check-ucopy":
        return check_ucopy(argv[2])
    if argv[1] == "check":
        return check(argv[2])
    if argv[1] == "check-file":
        return check_file(argv[2], argv[3], argv[4])
    if argv[1] == "make-emmc":
        return make_emmc(argv[2])
    if argv[1] == "check-emmc":
        return check_emmc(argv[2])
    if argv[1] == "make-emmc4k":
        return make_emmc4k(argv[2])
    if argv[1] == "check-emmc4k":
        return check_emmc4k(argv[2])
    if argv[1] == "clock-trace":
        return clock_trace(argv[2])
    if argv[1] == "unchanged":
        return unchanged(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
