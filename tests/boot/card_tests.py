#!/usr/bin/env python3
"""The shell's road with the default SD card of `make run`
(scripts/make-sd-card): /init mounts the boot partition at /boot and the
ext4 one at /mnt and brings lo up; what the shell writes there is on the
card after `poweroff` or `reboot`, which leave both volumes clean (judged
by fsck.fat -n, e2fsck -fn, mtype and debugfs on the host); and the
toolbox's commands that show each road: ip, ping, nc, lsusb, hwclock,
tail and dd. A few cases boot without the card or with the user suites'
larger ramdisk under a memory limit.

  card_tests.py WIISIM BOOTPACK CASE    one case; - - --list prints them
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB = 1024 * 1024
BOOT = (1 * MIB, 48 * MIB)     # the partitions of scripts/make-sd-card
ROOT = (49 * MIB, 79 * MIB)

WRITE = ("cat /boot/README.TXT\ncat /mnt/srv/hello.txt\necho from-the-shell > /mnt/new.txt\n"
         "echo on-fat > /boot/NEW.TXT\ncat /proc/net/if_inet6\n")

TOOLS = ("ip link\nip addr\nip addr add 10.1.2.3/24 dev lo\nip -4 addr\nip -4 route\nping -c 2 10.1.2.3\n"
         "ping -c 1 ::1\nip addr del 10.1.2.3/24 dev lo\nip -4 addr\n"
         "ip addr del 10.1.2.3/24 dev lo\nip link show eth0\nping -c 1 10.99.99.99\nnc 127.0.0.1 5999\n"
         "ip link set lo down\nip link\n"
         "ping -c 1 127.0.0.1\nip link set lo up\n"
         "echo from-server | nc -l 5000 > /tmp/got &\nsleep 1\necho from-client | nc 127.0.0.1 5000\nwait\n"
         "cat /tmp/got\nnc -u -6 -l 5001 < /dev/null > /tmp/gotu &\nsleep 1\necho over-udp | nc -u ::1 5001\n"
         "wait\ncat /tmp/gotu\nlsusb\nhwclock -r\nhwclock -w && hwclock -s && echo clock-set\nhwclock -f /dev/null\ntail -n 1 /mnt/etc/motd\n"
         "dd if=/dev/mmcblk0 bs=16 skip=31 count=1 2>/dev/null | hexdump -C\npoweroff\n")

CASES = {
    # (typed lines, expected wiisim status, output patterns in order, files on the card[, wiisim options])
    "poweroff-leaves-the-card-clean": (
        WRITE + "sleep 1 &\npoweroff\n", 0,
        [r"^init: mounted /dev/mmcblk0p1 on /boot \(vfat\)$", r"^init: mounted /dev/mmcblk0p2 on /mnt \(ext4\)$",
         r"^Orvex boot partition\.", r"^hello from the card$", r"^0+1 01 80 10 80 +lo$",
         r"EXT4-fs \(mmcblk0p2\): unmounting filesystem", r"reboot: Power down$"],
        {"NEW.TXT": "on-fat\n", "/new.txt": "from-the-shell\n"}),
    "reboot-leaves-the-card-clean": (
        WRITE + "reboot\n", 2,
        [r"^init: mounted /dev/mmcblk0p2 on /mnt \(ext4\)$", r"EXT4-fs \(mmcblk0p2\): unmounting filesystem",
         r"reboot: Restarting system$"],
        {"NEW.TXT": "on-fat\n", "/new.txt": "from-the-shell\n"}),
    # A busy volume (the shell sits in it) is still let go cleanly.
    "busy-volume-at-poweroff": (
        "cd /mnt\necho here > busy.txt\npoweroff\n", 0,
        [r"^init: mounted /dev/mmcblk0p2 on /mnt \(ext4\)$", r"reboot: Power down$"],
        {"/busy.txt": "here\n"}),
    # The toolbox's network and device commands over lo, the card, a USB
    # keyboard and the clock.
    "toolbox-commands": (
        TOOLS, 0,
        [r"^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 state UNKNOWN$", r"^    link/loopback 00:00:00:00:00:00$",
         r"^1: lo: inet 127\.0\.0\.1/8 scope host$", r"^1: lo: inet6 ::1/128 scope host$",
         r"^1: lo: inet 10\.1\.2\.3/24 scope global$", r"^local 10\.1\.2\.3/32 dev lo table local scope host src 10\.1\.2\.3$",
         r"^64 bytes from 10\.1\.2\.3: icmp_seq=1 time=\d+\.\d{3} ms$", r"^64 bytes from 10\.1\.2\.3: icmp_seq=2 ",
         r"^2 packets transmitted, 2 received, 0% packet loss$", r"^64 bytes from ::1: icmp_seq=1 ",
         r"^1 packets transmitted, 1 received, 0% packet loss$",
         r"# ip -4 addr\n1: lo: inet 127\.0\.0\.1/8 scope host\n# ",
         r"^ip: Cannot assign requested address$", r"^usage: ip link \[show\] \| ", r"^ping: send: Network is unreachable$",
         r"^nc: connect: Connection refused$",
         r"^1: lo: <LOOPBACK> mtu 65536 state DOWN$", r"^1 packets transmitted, 0 received, 100% packet loss$",
         r"^from-server$", r"# cat /tmp/got\nfrom-client$", r"# cat /tmp/gotu\nover-udp$",
         r"^Bus 001 Device 001: ID 1d6b:0002 ", r"^Bus 002 Device 002: ID [0-9a-f]{4}:[0-9a-f]{4}",
         r"^2026-01-01 00:00:0\d UTC$", r"^clock-set$", r"^hwclock: reading the clock: ", r"^This is the ext4 partition",
         r"^00000000  (00 ){8} (00 ){6}55 aa  \|", r"reboot: Power down$"],
        {}, ["--usb-device", "hid-keyboard@1", "--rtc", "1767225600"]),
    # A card with the write-protect switch set is mounted read-only and
    # left as it was.
    "write-protected-card-mounts-read-only": (
        "cat /mnt/srv/hello.txt\necho no > /mnt/no.txt\npoweroff\n", 0,
        [r"^init: mounted /dev/mmcblk0p1 on /boot \(vfat, read-only\)$",
         r"^init: mounted /dev/mmcblk0p2 on /mnt \(ext4, read-only\)$", r"^hello from the card$",
         r"Read-only file system", r"reboot: Power down$"],
        {"/no.txt": ""}, ["--sd-ro"]),
    # Under a memory limit the regions the tree sets aside for the USB
    # controllers (bounce and DMA pools at the top of MEM2) lie beyond the
    # linear map: a USB disk is still found and read with mem=40M.
    "usb-disk-under-a-memory-limit": (
        "sleep 3\ngrep MemTotal /proc/meminfo\nmkdir /tmp/stick\n"
        "mount -t vfat /dev/sda1 /tmp/stick\ncat /tmp/stick/STICK.TXT\npoweroff\n", 0,
        [r"^ehci-hlwd d040000\.usb: USB MEM2 bounce pool: 0x13c00000 \(2048 KiB\)$",
         r"^sd 0:0:0:0: \[sda\] Attached SCSI disk$", r"^MemTotal: +2[0-9]{4} kB$",
         r"^A file the host put on the stick\.$", r"reboot: Power down$"],
        {}, ["--cmdline", "console=usbgeckocon1 mem=40M", "--usb", "<stick>"]),
    # The same with the user suites' ramdisk and no card in the slot (the
    # unpacker then meets the boost alone): the allocator's watermark boost
    # from the unpacker's own page-cache growth is lowered by kswapd before
    # the out-of-memory step, the whole archive is unpacked, its memory
    # freed, and the shell reads the stick.  The limit grows with the
    # archive (<ramdisk-mem>: 40 MiB for 8 MiB of files), so that the
    # suites' growth keeps the same pressure rather than outgrowing it.
    "large-ramdisk-under-a-memory-limit": (
        "sleep 3\nmkdir /tmp/stick\nmount -t vfat /dev/sda1 /tmp/stick\ncat /tmp/stick/STICK.TXT\npoweroff\n", 0,
        [r"^Trying to unpack rootfs image as initramfs\.\.\.$", "<initrd freed>", r"^Run /init as init process$",
         r"^init: no SD card in the slot: nothing mounted on /boot and /mnt$",
         r"^sd 0:0:0:0: \[sda\] Attached SCSI disk$", r"^A file the host put on the stick\.$", r"reboot: Power down$"],
        {}, ["--cmdline", "console=usbgeckocon1 mem=<ramdisk-mem>", "--usb", "<stick>", "--initrd", "<user-ramdisk>",
             "--no-card"]),
}

# Kernel lines no case may show.
FAULTS = re.compile(r"^(Oops|BUG: |Kernel panic|Unable to handle|WARNING: )", re.M)


def host(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def judge(card, tmp, files):
    boot, root = os.path.join(tmp, "boot.img"), os.path.join(tmp, "root.img")
    with open(card, "rb") as f:
        for path, (start, size) in ((boot, BOOT), (root, ROOT)):
            f.seek(start)
            with open(path, "wb") as out:
                out.write(f.read(size))
    ok = True
    for fault in fsck_fat(boot):
        print(f"card: the boot volume is not clean: {fault}")
        ok = False
    for found in ext4_judge.problems(root):
        print(f"card: {found}")
        ok = False
    for name, want in files.items():
        if name.startswith("/"):
            got = host("debugfs", "-R", f"cat {name}", root).stdout
        else:
            got = host("mtype", "-i", boot, "::" + name).stdout.replace("\r\n", "\n")
        if got != want:
            print(f"card: {name} holds {got!r}, expected {want!r}")
            ok = False
    return ok


def main(argv):
    if argv[3:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    wiisim, bootpack, case = argv[1:4]
    typed, status, wanted, files, *options = CASES[case]
    options = options[0] if options else []
    slot = "--sd-ro" if "--sd-ro" in options else "--sd"  # the write-protect switch
    if "--no-card" in options:
        slot = None  # an empty slot: the card made below stays untouched
    options = [o for o in options if o not in ("--sd-ro", "--no-card")]
    with tempfile.TemporaryDirectory() as tmp:
        card = os.path.join(tmp, "sd.img")
        subprocess.run([os.path.join(TOP, "scripts", "make-sd-card"), card], check=True)
        if "<stick>" in options:
            # A stick with a FAT volume holding STICK.TXT (tests/harness/usb_stick_files).
            stick = os.path.join(tmp, "stick.img")
            harness = os.path.join(TOP, "tests", "harness")
            subprocess.run([sys.executable, os.path.join(harness, "usb_disk.py"), "make", stick, "8M", "--fs",
                            "1:vfat:" + os.path.join(harness, "usb_stick_files")], check=True)
            options = [stick if o == "<stick>" else o for o in options]
        if "<user-ramdisk>" in options:
            # The ramdisk of the user suites, built next to the boot image;
            # its pages (from the loader's page-aligned start) are freed once
            # it is unpacked.
            ramdisk = os.path.join(os.path.dirname(bootpack), "user-tests.cpio.lz4")
            options = [ramdisk if o == "<user-ramdisk>" else o for o in options]
            unpacked = len(subprocess.run(["lz4", "-dc", ramdisk], capture_output=True, check=True).stdout)
            mem = "%dM" % (40 + max(0, -(-(unpacked - (8 << 20)) // (1 << 20))))
            options = [o.replace("<ramdisk-mem>", mem) for o in options]
            freed = (os.path.getsize(ramdisk) + 4095) // 4096 * 4
            wanted = [rf"^Freeing initrd memory: {freed}K$" if p == "<initrd freed>" else p for p in wanted]
        typed_file = os.path.join(tmp, "typed")
        with open(typed_file, "w") as f:
            f.write(typed)
        proc = subprocess.run([wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "20s",
                               "--input", typed_file, "--input-prompt", "# ", *([slot, card] if slot else []),
                               *options, bootpack],
                              capture_output=True, text=True, errors="replace", timeout=300)
        out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n"))
        print(out[-4000:] + proc.stderr)
        fault = FAULTS.search(out)
        if fault:
            print(f"card: the kernel hurt itself: {out[fault.start():fault.start() + 200]!r}")
            return 1
        pos = 0
        for pat in wanted:
            m = re.compile(pat, re.M).search(out, pos)
            if not m:
                print(f"card: expected /{pat}/ after offset {pos}")
                return 1
            pos = m.end()
        if proc.returncode != status:
            print(f"card: wiisim status {proc.returncode}, expected {status}")
            return 1
        return 0 if judge(card, tmp, files) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
