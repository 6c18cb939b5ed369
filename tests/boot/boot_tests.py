#!/usr/bin/env python3
"""Boots the wrapper around the probe (a stand-in kernel) in the console
model and judges what the USB Gecko shows.

usage: boot_tests.py WIISIM TARGET_BUILD CASE"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

WIISIM, BUILD, CASE = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
BOOTARGS = ("mark.start=1 root=/dev/sda1 console=usbgeckocon1 console=tty0      oops=panic "
            "force_keyboard_port=4 video=gcnfb:tv=auto rootwait dhash_entries=2048 "
            "ihash_entries=1024 panic=0             loglevel=8 consoleblank=0 "
            "l2cr=0x80000000          mark.end=1")
RESERVED = ["probe: reserved 10000000+00004000", "probe: reserved 01800000+0e800000"]
# A halted wrapper spins with interrupts off: the model ends the run as a
# guest fault (exit status 4) and says so.  The limit is only a backstop.
LIMIT = "60000000"
HALTED = "the processor spins at 0x"


def image(variant="named"):
    return os.path.join(BUILD, f"bootpack-probe-{variant}")


def device_trace(img, *args, gecko="stdio"):
    """The model's trace of device accesses of a boot."""
    run = subprocess.run([WIISIM, "--quiet", "--gecko", gecko, "--trace", "devices", "--insn-limit", LIMIT,
                          *args, img], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    return run.returncode, run.stderr.decode("latin-1")


def boot(img, *args):
    run = subprocess.run([WIISIM, "--quiet", "--gecko", "stdio", "--insn-limit", LIMIT, *args, img],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = run.stdout.decode("latin-1").replace("\r", "")
    return run.returncode, out, run.stderr.decode("latin-1")


class Failed(Exception):
    pass


def in_order(text, expected):
    """Every expected line (or line start) appears, in this order."""
    pos = 0
    for want in expected:
        at = text.find(want, pos)
        if at < 0:
            raise Failed(f"missing, or out of order: {want!r}")
        pos = at + len(want)


def absent(text, unwanted):
    for bad in unwanted:
        if bad in text:
            raise Failed(f"unexpected: {bad!r}")


def status(code, want, err):
    if code != want:
        raise Failed(f"wiisim exit status {code}, expected {want}: {err.strip()}")


def second_run(out):
    """The wrapper's second run, after the probe entered it again."""
    at = out.find("probe: re-entering bootpack")
    if at < 0:
        raise Failed("the probe did not enter the wrapper again")
    return out[at:]


def boundary(out):
    m = re.search(r"probe: mini boundary ([0-9a-f]{8})", out)
    if not m:
        raise Failed("the probe found no firmware header")
    return int(m.group(1), 16)


def check_normal_boot(code, out, err, bootargs=BOOTARGS):
    status(code, 0, err)
    top = boundary(out)
    m = re.search(r"Finalizing device tree\.\.\. flat tree at 0x([0-9a-f]+)\n", out)
    if not m:
        raise Failed("no packed tree reported")
    tree = int(m.group(1), 16)
    in_order(out, [
        f"top of MEM2 @ {top:08X}\n",
        "\nbootpack starting: loaded at 0x00800000 (sp: 0x",
        "Allocating 0x", " bytes for kernel...\n",
        "Decompressing (0x00000000 <- 0x",
        "Done! Decompressed 0x",
        "\nOrvex/PowerPC load: " + bootargs + "\n",
        "Finalizing device tree... flat tree at 0x",
        f"probe: entered at 0x00000000 r3=0x{tree:08x} r4=0x0 r5=0x0 msr ir/dr on ee off\n",
        "probe: tree version 17, packed, above the kernel\n",
        f'probe: bootargs ({len(bootargs) + 1} bytes) "{bootargs}"\n',
        f"probe: memory 00000000 01800000 08000000 00300000 10000000 {top - 0x10000000:08x}\n",
        *RESERVED,
        "probe: power off\n",
    ])
    if not 0x00800000 < tree < 0x01800000:
        raise Failed(f"tree at 0x{tree:x} is not in the wrapper's heap")


def case_probe():
    check_normal_boot(*boot(image()))


def case_alias_entry():
    # The loader enters through the cached mirror 0x80800000.
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "bootpack-alias")
        shutil.copy(image(), img)
        with open(img, "r+b") as f:
            f.seek(24)
            f.write(struct.pack(">I", 0x80800000))
        check_normal_boot(*boot(img))


def case_platform_setup():
    # LED, video blanking, EXI enable, then the console probe on channel 0
    # and 1, in that order; the blanking keeps each field's length.
    code, trace = device_trace(image())
    status(code, 0, trace[-300:])
    vtr = int(re.search(r"vi: read16 0x0c002000 -> 0x([0-9a-f]+)", trace).group(1), 16)
    vto = int(re.search(r"vi: read32 0x0c00200c -> 0x([0-9a-f]+)", trace).group(1), 16)
    vte = int(re.search(r"vi: read32 0x0c002010 -> 0x([0-9a-f]+)", trace).group(1), 16)
    lines = (vtr >> 4) & 0x3ff
    if lines == 0:
        raise Failed("the model's video timing has no active lines")
    in_order(trace, [
        "gpio: write32 0x0d0000c0 = 0x00000020", "SLOT_LED on",
        f"vi: write16 0x0c002000 = 0x{vtr & 0xc00f:04x}",
        f"vi: write32 0x0c00200c = 0x{vto + 2 * lines + 0x1fffe:08x}",
        f"vi: write32 0x0c002010 = 0x{vte + 2 * lines + 0x1fffe:08x}",
        "control: write32 0x0d800070 = 0x00000001",
        "exi: write32 0x0d006800 = 0x000000d0", "exi: write32 0x0d006810 = 0x90000000",
        "exi: write32 0x0d006814 = 0x000000d0", "exi: write32 0x0d006824 = 0x90000000",
        "SHUTDOWN asserted",
    ])


def case_video_already_blank():
    # The second run finds no active lines (the first blanked them) and
    # writes none of the three video registers.
    code, trace = device_trace(image(), "--cmdline", "probe.ee")
    status(code, 0, trace[-300:])
    runs = trace.split("vi: read16 0x0c002000")
    if len(runs) != 3:
        raise Failed(f"expected two runs of the wrapper, found {len(runs) - 1}")
    in_order(runs[1], ["vi: write16", "vi: write32", "vi: write32"])
    absent(runs[2], ["vi: write"])
    vtr = int(re.match(r" -> 0x([0-9a-f]+)", runs[2]).group(1), 16)
    if (vtr >> 4) & 0x3ff:
        raise Failed(f"second run read the timing register as 0x{vtr:04x}")


def case_no_gecko():
    # Without an adapter the wrapper stays silent and still boots the kernel.
    code, trace = device_trace(image(), gecko="none")
    status(code, 0, trace[-300:])
    wrapper = trace[:trace.find("(pc 0xc0")]
    in_order(wrapper, ["exi: write32 0x0d006810 = 0x90000000", "exi: write32 0x0d006824 = 0x90000000"])
    absent(wrapper, ["= 0xc0000000", "= 0xb"])
    in_order(trace, ["SHUTDOWN asserted"])


def case_plain_elf():
    code, out, err = boot(image("plain"))
    status(code, 0, err)
    in_order(out, ["bootpack starting", "Decompression error: 'Not a gzip file'\n",
                   "No valid compressed data found, assume uncompressed data\n",
                   " bytes of uncompressed data copied\n", "probe: tree version 17, packed",
                   "probe: power off"])


def case_builtin_cmdline():
    args = "console=tty1  two  spaces   root=/dev/mmcblk0p2"
    check_normal_boot(*boot(image(), "--cmdline", args), bootargs=args)


def case_long_cmdline():
    code, out, err = boot(image(), "--cmdline", "a" * 2047)
    status(code, 0, err)
    # The formatted line is cut to the 1023 characters of the output buffer.
    line = "\nOrvex/PowerPC load: " + "a" * (1023 - len("\n\rOrvex/PowerPC load: ")) + "\n"
    in_order(out, [line, "Finalizing device tree...", "probe: bootargs (2048 bytes)",
                   "probe: power off"])


def boot_with_loader_tree(bootargs):
    """Boots with the console's tree as the loader's, with other bootargs."""
    with open(os.path.join(HERE, "..", "..", "boot", "wii.dts")) as f:
        dts = re.sub(r'bootargs = "[^"]*";', f'bootargs = "{bootargs}";', f.read())
    with tempfile.TemporaryDirectory() as tmp:
        dtb = os.path.join(tmp, "loader.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], input=dts.encode(),
                       check=True)
        return boot(image(), "--dtb", dtb)


def case_loader_dtb():
    # A tree from the loader, with a command line of its own.
    check_normal_boot(*boot_with_loader_tree("loader  tree args"), bootargs="loader  tree args")


def case_loader_long_bootargs():
    # 3000 characters from the tree: the kernel gets the first 2047.
    code, out, err = boot_with_loader_tree("b" * 2999 + "c")
    status(code, 0, err)
    in_order(out, ["Finalizing device tree", 'probe: bootargs (2048 bytes) "bbbb', "probe: power off"])


def case_loader_initrd():
    # The loader's ramdisk reaches the kernel unchanged.
    with tempfile.TemporaryDirectory() as tmp:
        rd = os.path.join(tmp, "initrd")
        with open(rd, "wb") as f:
            f.write(b"R" * 10000)
        code, out, err = boot(image(), "--initrd", rd)
    status(code, 0, err)
    in_order(out, ["Finalizing device tree", f"probe: initrd 0x10100000-0x{0x10100000 + 10000:08x}\n",
                   "probe: power off"])
    absent(out, ["Relocating", "dropped"])


# The firmware header, changed by the probe before the wrapper's second run:
# (mode, messages, MEM2 top).  The pointer must be word aligned with the
# whole header inside MEM2.
MINI = {
    "zero": (["mini: invalid hdr 00000000\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "magic": (["mini: invalid magic\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "unaligned": (["mini: invalid hdr 13FFF002\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "straddle": (["mini: invalid hdr 13FFFFFC\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "top": (["mini: invalid hdr 14000000\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "low": (["mini: invalid mem2_boundary 0F000000\n", "top of MEM2 @ 13400000\n"], 0x13400000),
    "mid": (["top of MEM2 @ 13800000\n"], 0x13800000),
    "full": ([], 0x14000000),
}


def case_interrupts_off():
    # Entered again with external interrupts on: the wrapper turns them off
    # before it writes over the exception vectors.
    code, out, err = boot(image(), "--cmdline", "probe.ee")
    status(code, 0, err)
    again = second_run(out)
    if "ee on" not in again.split("\n")[0]:
        raise Failed("the probe did not re-enter with interrupts on")
    in_order(again, ["bootpack starting", "probe: entered at 0x00000000", "msr ir/dr on ee off\n",
                     "probe: second entry"])


def case_caches_on():
    # Caches that are on at entry are neither enabled again nor invalidated.
    code, out, err = boot(image(), "--cmdline", "probe.caches")
    status(code, 0, err)
    first = int(re.search(r"probe: hid0 ([0-9a-f]{8})", out).group(1), 16)
    if first & 0xcc00 != 0xcc00:
        raise Failed(f"first entry: HID0 {first:08x} has not both caches enabled and invalidated")
    again = second_run(out)
    second = int(re.search(r"probe: hid0 ([0-9a-f]{8})", again).group(1), 16)
    if second & 0xcc00 != 0xc000:
        raise Failed(f"second entry: HID0 {second:08x}, expected the caches on without invalidation")


def case_mini(mode):
    messages, top = MINI[mode]
    code, out, err = boot(image(), "--cmdline", f"probe.mini={mode}")
    status(code, 0, err)
    again = second_run(out)
    in_order(again, [*messages, "bootpack starting: loaded at 0x00800000",
                     f"probe: memory 00000000 01800000 08000000 00300000 10000000 {top - 0x10000000:08x}\n",
                     "probe: second entry, kernel memory kept\n", "probe: power off"])
    if not messages:
        absent(again, ["mini:", "top of MEM2"])


# Loader trees the probe builds (a marked copy of its own) and passes to the
# wrapper's second run: (mode, expected lines, unexpected lines, exit status).
CARRIED = "probe: tree is the carried one\n"
LOADERS = "probe: tree is the loader's\n"
TREES = {
    "good": ([LOADERS], [], 0),
    "unaligned": ([CARRIED], [], 0),
    "r5": ([CARRIED], [], 0),
    "badmagic": ([CARRIED], [], 0),
    "wrapper": (["Loader device tree overlaps the wrapper or its heap, using the built-in tree\n",
                 CARRIED], [], 0),
    "nomemory": (["Can't find memory node\n"], ["bootpack starting", "probe: second entry"], 4),
    "twopairs": (["top of MEM2 @ 13F00000\n", LOADERS, "probe: memory 00000000 01800000 10000000 03f00000\n"],
                 [], 0),
    "fwrange": (["warning: unexpected /memory, reserving 13F00000-14000000\n", LOADERS,
                 "probe: memory 00000000 01800000 13f80000 00080000\n", "probe: reserved 13f00000+00100000\n"],
                [], 0),
    "initrd-low": (["Relocating loader initrd 0x", "probe: initrd 0x008", "probe: initrd head INITRD!!\n",
                    LOADERS], [], 0),
    "initrd-wrapper": (["Loader initrd 0x00900000-0x00901000 overlaps the wrapper, dropped\n", LOADERS],
                       ["probe: initrd 0x"], 0),
}


def case_tree(mode):
    lines, unwanted, want = TREES[mode]
    code, out, err = boot(image(), "--cmdline", f"probe.tree={mode}")
    status(code, want, err)
    if want == 4 and HALTED not in err:
        raise Failed(f"the halt was not reported: {err.strip()}")
    again = second_run(out)
    in_order(again, lines + (["probe: second entry, kernel memory kept\n"] if want == 0 else []))
    absent(again, unwanted)


# Broken kernel images: each ends in its message and a halt, never a jump.
BROKEN = {
    "truncated": ["Decompressing (0x00000000 <- 0x", "Decompression error: 'read error'\n",
                  "Decompression failed with error code -1\n"],
    "corrupt-head": ["No valid compressed data found, assume uncompressed data\n",
                     "Error: not a valid PPC32 or PPC64 ELF file!\n"],
    "corrupt-tail": ["Decompressing (0x00000000 <- 0x", "Decompression failed with error code -1\n"],
    "bad-crc": ["Decompression error: 'CRC-32 mismatch'\n", "Decompression failed with error code -1\n"],
    "x86": ["Error: not a valid PPC32 or PPC64 ELF file!\n"],
    "no-phdr": ["Error: not a valid PPC32 or PPC64 ELF file!\n"],
    "exact": ["Decompressing (0x00000000 <- 0x", "Decompression error: got 0x0 bytes, expected 0x800000.\n"],
    "huge": ["Insufficient memory for kernel at address 0! (_start=00800000, uncompressed size=00800001)\n"],
    "plain-short": ["No valid compressed data found, assume uncompressed data\n",
                    "Error: kernel segment 0x10000+0x", "lies outside the image (0x10010 bytes)\n"],
    "bigmem": ["Allocating 0x1000000 bytes for kernel...\n",
               "The final kernel image would overwrite the device tree\n"],
}


def case_broken(variant):
    code, out, err = boot(image(variant))
    status(code, 4, err)
    if HALTED not in err or "interrupts off" not in err:
        raise Failed(f"the halt was not reported: {err.strip()}")
    in_order(out, ["bootpack starting: loaded at 0x00800000", *BROKEN[variant]])
    absent(out, ["probe:", "Finalizing device tree", "Done! Decompressed"])


def main():
    cases = {"probe": case_probe, "alias-entry": case_alias_entry, "platform-setup": case_platform_setup,
             "no-gecko": case_no_gecko, "interrupts-off": case_interrupts_off,
             "caches-on": case_caches_on, "video-already-blank": case_video_already_blank,
             "plain-elf": case_plain_elf,
             "builtin-cmdline": case_builtin_cmdline, "long-cmdline": case_long_cmdline,
             "loader-dtb": case_loader_dtb, "loader-long-bootargs": case_loader_long_bootargs, "loader-initrd": case_loader_initrd}
    cases.update({f"mini-{m}": (lambda m=m: case_mini(m)) for m in MINI})
    cases.update({f"tree-{m}": (lambda m=m: case_tree(m)) for m in TREES})
    cases.update({f"broken-{v}": (lambda v=v: case_broken(v)) for v in BROKEN})
    if CASE == "--list":
        print(";".join(cases))
        return 0
    try:
        cases[CASE]()
    except Failed as e:
        print(f"FAIL {CASE}: {e}")
        return 1
    print(f"ok {CASE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
