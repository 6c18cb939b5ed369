#!/usr/bin/env python3
"""Boots the shipped image with loader trees (wiisim --dtb) that lack what
the ends of a run need: no GPIO block for the power-off, no control block
for the restart and the halt, or its register range, a /memory of size 0
for a panic before the blocks are mapped, a root that names no machine of
this kernel.  Each run must end halted: the model finds the processor
spinning on one branch with interrupts off (nothing can change its
registers or the console after that), in the function that stops the
machine, and the kernel's last line is the one that stop prints; the set-up
reports each block it mapped or left unmapped.  The trees are the
console's own source, edited and compiled by dtc.

usage: halt_tests.py WIISIM DTC BOOTPACK ORVIMAGE RAMDISK DTS CASE | - - - - - - --list"""
import bisect
import os
import re
import subprocess
import sys
import tempfile

WIISIM, DTC, BOOTPACK, ORVIMAGE, RAMDISK, DTS, CASE = sys.argv[1:8]
CONSOLE = "console=usbgeckocon1"
STACK_BLOCK = 8192  # a kernel stack: 8 KiB, aligned to its size at least

# case: (edit of the tree's source, command line, kernel's last line, the
# function the processor spins in, kernel lines the run must show)
CASES = {
    "poweroff-without-gpio": ('"nintendo,hollywood-gpio"', f"{CONSOLE} -- /sbin/poweroff",
                              "reboot: Power down", "wii_machine_power_off",
                              ["wii: no compatible node found for nintendo,hollywood-gpio",
                               "wii: hw_ctrl at 0x0x0d800100 mapped to 0x(ptrval)",
                               "flipper-pic: controller at 0x0x0c003000 mapped to 0x(ptrval)",
                               "hlwd-pic: controller at 0x0x0d800030 mapped to 0x(ptrval)"]),
    "reboot-without-control": ('"nintendo,hollywood-control"', f"{CONSOLE} -- /sbin/reboot",
                               "reboot: Restarting system", "wii_machine_restart",
                               ["wii: no compatible node found for nintendo,hollywood-control",
                                "wii: hw_gpio at 0x0x0d8000c0 mapped to 0x(ptrval)"]),
    # A control node without a register range is left unmapped too.
    "reboot-without-control-range": ("control-reg", f"{CONSOLE} -- /sbin/reboot",
                                     "reboot: Restarting system", "wii_machine_restart",
                                     ["wii: no valid reg found for control"]),
    # The halt hook hands over to the restart hook.
    "halt-without-control": ('"nintendo,hollywood-control"', f"{CONSOLE} -- /test/stop halt",
                             "reboot: System halted", "wii_machine_restart", []),
    # The panic comes before a machine is selected: after its wait the
    # restart has no hook and ends in the generic halt.
    "early-panic": ("memory", f"{CONSOLE} panic=1", "System Halted, OK to turn off power", "machine_halt_forever",
                    []),
    "no-machine": ('"nintendo,wii"', CONSOLE, "No suitable machine description found !", "arch_setup", []),
}


def tree(work, edit):
    src = open(DTS).read()
    if edit == "memory":
        src = re.sub(r"(memory@0 \{[^}]*?reg = <)[^>]*>", r"\g<1>0x00000000 0x00000000>", src, count=1, flags=re.S)
    elif edit == "control-reg":
        src, n = re.subn(r"(control@d800100 \{[^}]*?)reg = <[^>]*>;", r"\1", src, count=1, flags=re.S)
        assert n == 1, edit
    elif edit == '"nintendo,wii"':
        src = src.replace('compatible = "nintendo,wii";', 'compatible = "nintendo,other";', 1)
    else:
        assert edit in src, edit
        src = src.replace(edit, edit[:-1] + '-absent"')
    dts, dtb = os.path.join(work, "tree.dts"), os.path.join(work, "tree.dtb")
    open(dts, "w").write(src)
    subprocess.run([DTC, "-q", "-I", "dts", "-O", "dtb", "-p", "1024", "-o", dtb, dts], check=True)
    return dtb


def function_at(pc):
    out = subprocess.run(["llvm-nm", "-n", "--defined-only", ORVIMAGE], check=True, capture_output=True,
                         text=True).stdout
    syms = [(int(a, 16), n) for a, t, n in (l.split() for l in out.splitlines() if len(l.split()) == 3)
            if t in "tTwW"]
    at = bisect.bisect_right([a for a, _ in syms], pc) - 1
    name = syms[at][1] if at >= 0 else "?"
    return subprocess.run(["llvm-cxxfilt", name], capture_output=True, text=True).stdout.strip() or name


def main():
    if CASE == "--list":
        print(";".join(CASES))
        return 0
    edit, cmdline, last, spinner, shown = CASES[CASE]
    with tempfile.TemporaryDirectory() as work:
        dtb = tree(work, edit)
        run = subprocess.run([WIISIM, "--quiet", "--gecko", "stdio", "--escape", "none", "--time-limit", "20s", "--insn-limit", "1500000000",
                              "--cmdline", cmdline, "--initrd", RAMDISK, "--dtb", dtb, BOOTPACK],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    out = run.stdout.decode("latin-1").replace("\r", "")
    err = run.stderr.decode("latin-1")
    kernel = [re.sub(r"^\[\s*\d+\.\d+\] ", "", l) for l in out.splitlines() if re.match(r"^\[\s*\d+\.\d+\] ", l)]
    problems = []
    m = re.search(r"the processor spins at 0x([0-9a-f]{8}) \(stack pointer 0x([0-9a-f]{8})\) with interrupts off", err)
    if run.returncode != 4 or not m:
        problems.append(f"the run did not end spinning with interrupts off (status {run.returncode}): {err.strip()}")
    else:
        where = function_at(int(m.group(1), 16))
        sp = int(m.group(2), 16)
        # A frame of the kernel's, inside its stack block and not at its
        # last kilobyte: no run of calls that grew the stack led here.
        if sp < 0xc0000000 or sp % 16 or sp % STACK_BLOCK < STACK_BLOCK // 8:
            problems.append(f"the stack pointer is {sp:#010x}")
        if not re.search(rf"(^|::){spinner}(\(|$)", where):
            problems.append(f"the processor spins in {where}, not in {spinner}")
    for line in shown:
        if line not in kernel:
            problems.append(f"the kernel did not print {line!r}")
    if not kernel or kernel[-1] != last:
        problems.append(f"the kernel's last line is {kernel[-1] if kernel else None!r}, not {last!r}")
    for bad in ("Oops", "BUG:", "kernel BUG", "Kernel panic - not syncing: Fatal"):
        if bad in out:
            problems.append(f"the console shows {bad!r}")
    if out.count("System Halted") > 1:
        problems.append(f"the halt was printed {out.count('System Halted')} times")
    if problems:
        sys.stdout.write(out[-4000:] + err[-2000:])
        print("\n".join(problems))
        return 1
    print(f"{CASE}: spins in {where} (stack pointer {sp:#010x}) after {last!r}")
    return 0


sys.exit(main())
