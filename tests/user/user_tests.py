#!/usr/bin/env python3
"""The user-mode test suites: programs in an external ramdisk that /init
runs on the console of the shipped image in the console model; each case's
TAP line becomes a CTest result.

  user_tests.py boot-tcp WIISIM BOOTPACK RAMDISK LOG  the TCP suite's boot (240 s)
  user_tests.py boot-tcploss WIISIM BOOTPACK RAMDISK LOG
                                                 the TCP loss-recovery suite's boot (150 s)
  user_tests.py boot-tcpload WIISIM BOOTPACK RAMDISK LOG [CASE...]
                                                 the lossy many-stream load's boot (its
                                                 cases, or all six)
  user_tests.py boot-ipv4long WIISIM BOOTPACK RAMDISK LOG
                                                 the long IPv4 cases' boot (120 s)
  user_tests.py boot-sweep WIISIM BOOTPACK RAMDISK LOG
                                                 the boundary sweeps' boot (60 s), with
                                                 an SD card, a USB disk, a USB keyboard
                                                 and a disc
  user_tests.py boot-edges WIISIM BOOTPACK RAMDISK LOG PROGRAM
                                                 one sweep of numbers at their edges (edges_*)
  user_tests.py boot-probes WIISIM BOOTPACK RAMDISK LOG
                                                 the probes' boot (programs probe_*)
  user_tests.py boot-waits WIISIM BOOTPACK RAMDISK LOG
                                                 the measured waits' boot (programs waits_*)
  user_tests.py boot-debugger WIISIM BOOTPACK RAMDISK LOG
                                                 the debugger suite's boot
  user_tests.py boot-processor WIISIM BOOTPACK RAMDISK LOG
                                                 the processor suite's boot
  user_tests.py list PROGRAM...                  suite.case names in the programs
  user_tests.py boot WIISIM BOOTPACK RAMDISK LOG boots once, saves the console
  user_tests.py check LOG NAME                   0 passed, 77 skipped, 1 failed
  user_tests.py fuzz WIISIM BOOTPACK RAMDISK LOG [SEED ROUNDS CALLS]
                                                 the system-call fuzzer as the
                                                 first program: 0 when the kernel
                                                 stayed quiet and powered off
  user_tests.py boot-devices WIISIM BOOTPACK RAMDISK LOG
                                                 the device suites' boot, with the
                                                 model's device options
  user_tests.py boot-storage WIISIM BOOTPACK RAMDISK LOG [--append ARGS] [--all-ok] OPTION...
                                                 the storage suites' boot: the model's
                                                 options give the media images (for
                                                 example --sd IMAGE); the host judges
                                                 the images afterwards
  user_tests.py boot-with WIISIM BOOTPACK RAMDISK LOG SCRIPT
                                                 boots running /bin/sh SCRIPT from the
                                                 ramdisk, with the model options of
                                                 $WIISIM_KTEST_OPTS (tests/harness/usb_disk.cmake)
  user_tests.py boot-ext4 WIISIM BOOTPACK RAMDISK LOG PROGRAM OPTION...
                                                 one ext4 suite with its SD card image
  user_tests.py boot-swap WIISIM BOOTPACK RAMDISK LOG PROGRAM [--append ARGS] OPTION...
                                                 one swap suite with its SD card image
  user_tests.py boot-load WIISIM BOOTPACK RAMDISK LOG OPTION...
                                                 the load suite with its card and stick
  user_tests.py boot-exhaust WIISIM BOOTPACK RAMDISK LOG
                                                 kernel-held memory run out by a plain
                                                 user, kind after kind (40 MiB)
  user_tests.py boot-ext4-root WIISIM BOOTPACK OPTION...
  user_tests.py boot-usb-root WIISIM BOOTPACK OPTION...
                                                 the same from sda1 of the USB disk
                                                 the ext4 partition of the card as the
                                                 root file system, its program as init
  user_tests.py seeded SEED[/WORD] MODE ARGS...  a boot of MODE (boot, boot-tcp, ...) with the
                                                 model's --timing-seed SEED and, with WORD,
                                                 pad=WORD on the kernel command line;
                                                 fails when any case failed
  user_tests.py trace LOG                        the guest's "# expect-trace:" and
                                                 "# expect-no-trace:" lines against
                                                 the model's event trace
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from ktest import elf_reader  # noqa: E402
import copy_context  # noqa: E402
import log_faults  # noqa: E402

SKIP = 77
END = "# user-mode suites: end"
# /init runs the suites' runner instead of the shell, then powers off; the
# bare word "single", which the kernel passes to init, is an option of
# init, not the program to run.
# The USB Gecko is the console of these boots: with no "console=" the
# virtual terminals, which register first, would take /dev/console.  The
# console's own cache option is there as on the console's command line.
CMDLINE = "norandmaps console=usbgeckocon1 l2cr=0x80000000 single -- /bin/sh /test/run"


def list_cases(program):
    """The cases of a suite program; none for the other files the ramdisk
    carries (the fuzzer, the test module)."""
    with open(program, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return []
    at, cstr, syms = elf_reader(program)
    if "__start_utest_cases" not in syms or "__stop_utest_cases" not in syms:
        return []
    start, stop = syms["__start_utest_cases"], syms["__stop_utest_cases"]
    return [f"{cstr(s)}.{cstr(n)}" for s, n, _ in (struct.unpack(">III", at(a, 12)) for a in range(start, stop, 12))]


# The TCP suite's boot: /test/run-tcp.
TCP_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-tcp"
TCP_END = "# tcp suites: end"
TCPLOSS_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-tcploss"
TCPLOSS_END = "# tcploss suites: end"
TCPLOAD_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-tcpload"
TCPLOAD_END = "# tcpload suites: end"
IPV4LONG_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-ipv4long"
IPV4LONG_END = "# ipv4long suites: end"
# The boundary sweeps' boot: /test/run-sweep.
SWEEP_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-sweep"
SWEEP_END = "# sweep suites: end"
# The sweeps of numbers at their edges: one program a boot (/test/run-edges PROGRAM).
EDGES_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-edges %s"
EDGES_END = "# edge suites: end"

# The probes that change settings and drop caches: /test/run-probes.
PROBES_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-probes"
PROBES_END = "# probe suites: end"
# The suites that measure waits against the clock: /test/run-waits.
WAITS_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-waits"
WAITS_END = "# wait suites: end"
# The debugger suite alone: /test/run-debugger.
DEBUGGER_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-debugger"
DEBUGGER_END = "# debugger suite: end"
# The processor suite alone: /test/run-processor.
PROCESSOR_CMDLINE = "norandmaps console=usbgeckocon1 single -- /bin/sh /test/run-processor"
PROCESSOR_END = "# processor suite: end"
# The device suites' boot: /test/run-devices, with the model's clock, its
# status bits and its event trace (lines "[dev] ..." on its error output).
DEVICES_CMDLINE = "norandmaps console=usbgeckocon1 force_keyboard_port=4 -- /bin/sh /test/run-devices"
RSEQ_STRICT_CMDLINE = "rseq_debug=1 norandmaps console=usbgeckocon1 single -- /bin/sh /test/run_rseq"
DEVICES_END = "# device suites: end"
# The storage suites' boot: /test/run-storage with media images given as
# the model's options.
STORAGE_CMDLINE = "norandmaps console=usbgeckocon1 -- /bin/sh /test/run-storage"
STORAGE_END = "# storage suites: end"
# The partition suites' boot: /test/run-partitions with a blank card.
PARTITIONS_CMDLINE = "norandmaps console=usbgeckocon1 -- /bin/sh /test/run-partitions"
PARTITIONS_END = "# partition suites: end"
# The ext4 boots: one suite (/test/run-ext4 PROGRAM) with its SD card image;
# the root boot mounts the card's ext4 partition as the root (waiting for
# the card, which is found after the controller's probe) and runs the
# program the host put there.
EXT4_CMDLINE = "norandmaps -- /bin/sh /test/run-ext4 %s"
EXT4_END = "# ext4 suites: end"
SWAP_CMDLINE = "norandmaps console=usbgeckocon1 %s-- /bin/sh /test/run-swap %s"
SWAP_END = "# swap suites: end"
# The load boot: /test/run-load with the card (ext4 and a swap partition)
# and the stick (FAT32) of tests/user/load_image.py, little memory, so
# that the hog rounds reach the swap partition.
LOAD_CMDLINE = "norandmaps console=usbgeckocon1 mem=40M single -- /bin/sh /test/run-load"
LOAD_END = "# load suite: end"
# The exhaustion boot: a plain user takes each kind of kernel-held memory
# of a 40 MiB machine in turn (exhaust_kmem).
EXHAUST_CMDLINE = "norandmaps console=usbgeckocon1 mem=40M slab_nomerge single -- /bin/sh /test/run-exhaust"
EXHAUST_END = "# exhaustion suite: end"
EXT4_ROOT_CMDLINE = "console=usbgeckocon1 rdinit=/none root=PARTUUID=6f727665-02 rootwait rootfstype=ext4 init=/sbin/ext4init"
EXT4_ROOT_EXPECT = ["check access for rdinit=/none failed: -2, ignoring",
                    "VFS: Mounted root (ext4 filesystem) readonly on device 179:2.",
                    "ext4init: running from the root file system, type 0xef53 (0)"]
# The same volume as the only partition of the USB disk, named by its node.
USB_ROOT_CMDLINE = "console=usbgeckocon1 rdinit=/none root=/dev/sda1 rootwait rootfstype=ext4 init=/sbin/ext4init"
USB_ROOT_EXPECT = ["VFS: Mounted root (ext4 filesystem) readonly on device 8:1.",
                   "ext4init: running from the root file system, type 0xef53 (0)"]
DEVICES_OPTIONS = ["--rtc", "1700000000", "--rtc-control0", "0xa00", "--trace", "events",
                   # devices_input: presses, then a press with two bounces
                   "--press", "power@1s/50ms", "--press", "eject@1500ms/50ms",
                   "--press", "power@2s/1ms", "--press", "power@2002ms/1ms", "--press", "power@2003500us/20ms",
                   # devices_gpio: edges on POWER
                   "--press", "power@4s/100ms", "--press", "power@4500ms/100ms", "--press", "power@5s/50ms",
                   # devices_pads: a controller on port 1, an unknown device on port 4
                   "--si", "1@0s:controller", "--si", "4@0s:device=0x1234",
                   "--si", "1@6s:buttons=0x0100,sy=0", "--si", "1@6200ms:buttons=0,sy=128",
                   "--si", "4@6500ms:keys=10/11", "--si", "4@6700ms:keys=11", "--si", "4@6900ms:keys=",
                   "--si", "1@8s:unplug"]


# The timing seed and padding word of a seeded boot: the seed moves the
# model's device timings, the word the kernel's random pool and layout.
TIMING = {"seed": None, "pad": None}


def padded(cmdline):
    if not TIMING["pad"]:
        return cmdline
    word = f"pad={TIMING['pad']} "
    at = cmdline.find("console=usbgeckocon1 ")
    at = 0 if at < 0 else at + len("console=usbgeckocon1 ")
    return cmdline[:at] + word + cmdline[at:]


# The model reports where it is when virtual time crawls (a twentieth of
# its usual rate for 20 s of host time).
SLOW_REPORT = ["--slow-report", "0.05/20s"]


def timing_options():
    return SLOW_REPORT + (["--timing-seed", TIMING["seed"]] if TIMING["seed"] else [])


def failed_cases(log):
    """The cases a boot log reports as failed (known faults, TODO, aside)."""
    text = open(log, errors="replace").read()
    return re.findall(r"(?m)^not ok \d+ - (\S+)$", text)


def case_running(text):
    """The case a log names as begun with no result after it, or None."""
    begun = list(re.finditer(r"(?m)^# case (\d+): (\S+)$", text))
    if not begun:
        return None
    last = begun[-1]
    if re.search(r"(?m)^(not ok|ok) " + last.group(1) + " - " + re.escape(last.group(2)) + r"\b", text[last.end():]):
        return None
    return last.group(2)


def boot(wiisim, bootpack, ramdisk, log, cmdline=CMDLINE, end=END, options=(), time_limit="60s", host_timeout=900,
         judge_log=False):
    """judge_log: a boot that mounts volumes; a fault line in its log that no
    case caused on purpose fails it (tests/harness/log_faults.py)."""
    cmdline = padded(cmdline)
    proc = subprocess.run([wiisim, *timing_options(), "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                           "--time-limit", time_limit, *options, bootpack], capture_output=True, text=True,
                          errors="replace", timeout=host_timeout)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n")) + proc.stderr
    with open(log, "w") as f:
        f.write(out)
    print(out[-6000:])
    if "TAP version 13" not in out and "unable to open an initial console" in out:
        print("user: no console device, so /init cannot run the suites; skipped")
        return SKIP
    if end not in out:
        running = case_running(out)
        print("user: the run ended before the suites did" + (f", during {running}" if running else ""))
        return 1
    if proc.returncode != 0:
        print(f"user: wiisim status {proc.returncode}; /init should have powered off")
        return 1
    ret = copy_context.check(out, copy_context.map_beside(bootpack), "user")
    return ret or (log_faults.judge(out) if judge_log else 0)


def sweep_media(log):
    """The model options of the sweeps' boot: an SD card, a USB disk, a USB
    keyboard and a disc, so that the SCSI, MMC, hidraw, usbfs and disc
    handlers have nodes to be swept. Blank images beside the log: the
    sweep needs the nodes, not their contents."""
    base = os.path.splitext(log)[0]
    options = []
    for option, kind, size in (("--sd", "sd", 4 << 20), ("--usb", "usb", 4 << 20), ("--disc", "disc", 2048 * 512)):
        path = "%s-%s.img" % (base, kind)
        with open(path, "wb") as f:
            f.truncate(size)
        options += [option, path]
    return options + ["--usb-device", "hid-keyboard@1"]


def sweep_hangup_quiet(log):
    """After the sweeps' report run-sweep hangs up the console's line, which
    ends the report: from the hangup to the release of the line's files the
    kernel must log no fault."""
    with open(log) as f:
        lines = f.read().split("\n")
    hung = next((i for i, l in enumerate(lines) if l.startswith("sweep: the console's line /dev/")), None)
    released = next((i for i, l in enumerate(lines) if l.startswith("sweep: the console's line was released")), None)
    if hung is None or released is None:
        print("user: the hangup of the console's line did not run to its end")
        return 1
    faults = [l for l in lines[hung:] if FUZZ_FAULTS.search(l)]
    if faults:
        print("user: the kernel reported faults after the hangup of the console's line:")
        print("\n".join(faults[:20]))
        return 1
    print(lines[hung])
    return 0


# Kernel lines of a fault; the out-of-memory reports' stack dumps are the
# exhaustion boot's own.
EXHAUST_FAULTS = re.compile(r"WARNING|BUG[: ]|Oops|Kernel panic|cut here|Unable to handle|list_(add|del) corruption|"
                            r"Bad page|refcount_t:|UBSAN|This should not happen|blocked for more than")


def exhaust_log_quiet(log):
    """Memory run out leaves the kernel reporting no fault of its own."""
    with open(log) as f:
        faults = [l for l in f.read().split("\n") if EXHAUST_FAULTS.search(l)]
    for l in faults[:20]:
        print(f"user: the kernel reported a fault: {l}")
    return 1 if faults else 0


# Kernel lines that end a fuzz run: the kernel hurt itself.
FUZZ_FAULTS = re.compile(r"Oops|BUG[: ]|WARNING:|Kernel panic|Call Trace|------------\[ cut here|"
                         r"soft lockup|blocked for more than|Unable to handle|list_(add|del) corruption|"
                         r"Bad page|refcount_t:|UBSAN|stack-protector|Kernel stack overflow")
# An identical kernel line this many times is a message storm.
FUZZ_STORM = 50


def fuzz(wiisim, bootpack, ramdisk, log, seed="1", rounds="600", calls="250"):
    cmdline = f"rdinit=/test/fuzz console=usbgeckocon1 -- {seed} {rounds} {calls}"
    proc = subprocess.Popen([wiisim, "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                             "--time-limit", "120s", bootpack], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")
    # A storm is cut short: the run would only repeat it until the limit.
    raw, seen, cut = [], {}, False
    for line in proc.stdout:
        raw.append(line)
        key = re.sub(r"^\[\s*\d+\.\d{6}\] ", "", line.rstrip("\r\n"))
        seen[key] = seen.get(key, 0) + 1
        if seen[key] > 20 * FUZZ_STORM and not key.startswith("#"):
            cut = True
            proc.kill()
            break
    stderr = proc.stderr.read()
    proc.wait()
    text = "".join(raw).replace("\r\n", "\n")
    with open(log, "w") as f:
        f.write(text + stderr)
    if cut:
        print("fuzz: the run was stopped in a message storm")
    lines = [re.sub(r"^\[\s*\d+\.\d{6}\] ", "", l) for l in text.split("\n")]
    start = next((i for i, l in enumerate(lines) if l.startswith("# fuzz: seed")), None)
    failed = False
    if start is None:
        print("fuzz: the fuzzer did not start")
        print(text[-4000:])
        return 1
    run = lines[start:]
    faults = [l for l in run if FUZZ_FAULTS.search(l)]
    if faults:
        print("fuzz: the kernel reported faults:")
        print("\n".join(faults[:40]))
        failed = True
    failed |= copy_context.check(text, copy_context.map_beside(bootpack), "fuzz") != 0
    counts = {}
    for l in run:
        if l and not l.startswith("#"):
            counts[l] = counts.get(l, 0) + 1
    storms = sorted(((n, l) for l, n in counts.items() if n >= FUZZ_STORM), reverse=True)
    for n, l in storms[:10]:
        print(f"fuzz: message storm: {n} times: {l}")
        failed |= bool(storms)
    end = [l for l in run if l.startswith("# fuzz: end:")]
    if not end:
        print("fuzz: the run ended before the fuzzer did")
        failed = True
    elif not end[0].startswith(f"# fuzz: end: {rounds} rounds, 0 with faults"):
        print(f"fuzz: {end[0]}")
        failed = True
    if proc.returncode != 0:
        print(f"fuzz: wiisim status {proc.returncode}; the fuzzer should have powered off")
        failed = True
    print("\n".join(l for l in run if l.startswith("#")))
    print(stderr.strip())
    return 1 if failed else 0


def check(log, name):
    if not os.path.exists(log):
        print("user: no boot log (the boot test did not run)")
        return SKIP
    text = open(log, errors="replace").read()
    if "TAP version 13" not in text:
        print("user: the suites did not start (see user/boot)")
        return SKIP
    pattern = re.compile(r"^(not ok|ok) \d+ - " + re.escape(name) + r"( # (SKIP|TODO).*)?$", re.M)
    m = pattern.search(text)
    if not m:
        running = case_running(text)
        print(f"user: {name} was not reported" +
              (f"; the boot ended during {running}" if running else ""))
        return 1
    # The case's own comment lines come just before its result.
    start = text.rfind("\nok ", 0, m.start())
    start = max(start, text.rfind("\nnot ok ", 0, m.start()))
    print(text[start + 1:m.end()])
    if m.group(3) == "SKIP":
        return SKIP
    if m.group(3) == "TODO":
        # A known fault of the system: reported, not counted until mended.
        return 0 if m.group(1) == "ok" else SKIP
    return 0 if m.group(1) == "ok" else 1


def trace(log):
    if not os.path.exists(log):
        print("user: no boot log (the boot test did not run)")
        return SKIP
    text = open(log, errors="replace").read()
    events = set(re.findall(r"(?m)^\[dev\] (.*)$", text))
    failed = 0
    for kind, line in re.findall(r"(?m)^# (expect-trace|expect-no-trace): (.*)$", text):
        if (line in events) != (kind == "expect-trace"):
            print(f"user: {kind}: {line}")
            failed += 1
    return 1 if failed else 0


def boot_ext4_root(wiisim, bootpack, options, cmdline=EXT4_ROOT_CMDLINE, expect=EXT4_ROOT_EXPECT):
    proc = subprocess.run([wiisim, "--cmdline", cmdline, "--gecko", "stdio", "--escape", "none",
                           "--time-limit", "30s", *options, bootpack], capture_output=True, text=True,
                          errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n")) + proc.stderr
    print(out[-6000:])
    missing = [line for line in expect if line not in out]
    for line in missing:
        print(f"user: missing from the console: {line}")
    if proc.returncode != 0:
        print(f"user: wiisim status {proc.returncode}; the root's program should have powered off")
        return 1
    if missing:
        return 1
    return copy_context.check(out, copy_context.map_beside(bootpack), "user") or log_faults.judge(out)


def main(argv):
    if argv[1] == "list":
        for program in argv[2:]:
            cases = list_cases(program)
            if cases:
                print("\n".join(cases))
        return 0
    if argv[1] == "boot":
        # Every suite of the run script in one boot: about 74 s of virtual
        # time, with room for the timing seeds' slower runs.
        return boot(*argv[2:6], time_limit="100s")
    if argv[1] == "boot-tcp":
        # TCP connections linger 60 s in time-wait: this boot has more time.
        # Its 240 guest seconds of streams can take half an hour of host time on a loaded machine.
        return boot(*argv[2:6], cmdline=TCP_CMDLINE, end=TCP_END, time_limit="240s", host_timeout=1800)
    if argv[1] == "boot-tcploss":
        return boot(*argv[2:6], cmdline=TCPLOSS_CMDLINE, end=TCPLOSS_END, time_limit="150s")
    if argv[1] == "boot-tcpload":
        # The lossy many-stream load: each case has its 229 s budget
        # (tcpload.cpp) and 20 s for its clients and its capture; the cases named after the log,
        # or all six (the script passes its six arguments on, empty ones
        # too).
        cases = argv[6:] or ["tcpload"]
        return boot(*argv[2:6], cmdline=TCPLOAD_CMDLINE + " " + " ".join(cases), end=TCPLOAD_END,
                    time_limit=f"{250 * (len([c for c in argv[6:] if c]) or 6) + 15}s", host_timeout=1800)
    if argv[1] == "boot-ipv4long":
        # The reassembly time-out takes 30 s; the UDP stress run's capture,
        # LZ4-compressed to some 300 KB, a few seconds of the console.
        return boot(*argv[2:6], cmdline=IPV4LONG_CMDLINE, end=IPV4LONG_END, time_limit="120s", host_timeout=900)
    if argv[1] == "boot-sweep":
        ret = boot(*argv[2:6], cmdline=SWEEP_CMDLINE, end=SWEEP_END, options=sweep_media(argv[5]), time_limit="60s",
                   host_timeout=600)
        return ret if ret != 0 else sweep_hangup_quiet(argv[5])
    if argv[1] == "boot-edges":
        return boot(*argv[2:6], cmdline=EDGES_CMDLINE % argv[6], end=EDGES_END, time_limit="60s", host_timeout=600)
    if argv[1] == "boot-probes":
        return boot(*argv[2:6], cmdline=PROBES_CMDLINE, end=PROBES_END)
    if argv[1] == "boot-waits":
        return boot(*argv[2:6], cmdline=WAITS_CMDLINE, end=WAITS_END)
    if argv[1] == "boot-debugger":
        return boot(*argv[2:6], cmdline=DEBUGGER_CMDLINE, end=DEBUGGER_END)
    if argv[1] == "boot-processor":
        # Its fault lines are the cases' own; a warning or BUG line fails it.
        return boot(*argv[2:6], cmdline=PROCESSOR_CMDLINE, end=PROCESSOR_END, judge_log=True)
    if argv[1] == "boot-devices":
        return boot(*argv[2:6], cmdline=DEVICES_CMDLINE, end=DEVICES_END, options=DEVICES_OPTIONS)
    if argv[1] == "boot-storage":
        # Optional: --append TEXT (kernel arguments of a variant boot), then
        # --all-ok (the boot itself fails when a case failed).
        # --script PATH runs that script of the ramdisk in place of /test/run-storage.
        rest, append, all_ok, cmdline = argv[6:], "", False, STORAGE_CMDLINE
        if rest[:1] == ["--append"]:
            append, rest = rest[1] + " ", rest[2:]
        if rest[:1] == ["--all-ok"]:
            all_ok, rest = True, rest[1:]
        if rest[:1] == ["--script"]:
            cmdline, rest = cmdline.replace("/test/run-storage", rest[1]), rest[2:]
        ret = boot(*argv[2:6], cmdline=append + cmdline, end=STORAGE_END, options=rest, judge_log=True)
        if ret == 0 and all_ok:
            with open(argv[5]) as f:
                failed = [l for l in f if l.startswith("not ok") and "# TODO" not in l]
            if failed:
                print("user: failed cases:\n" + "".join(failed))
                return 1
        return ret
    if argv[1] == "boot-partitions":
        return boot(*argv[2:6], cmdline=PARTITIONS_CMDLINE, end=PARTITIONS_END, options=argv[6:], judge_log=True)
    if argv[1] == "boot-ext4":
        return boot(*argv[2:6], cmdline=EXT4_CMDLINE % argv[6], end=EXT4_END, options=argv[7:], judge_log=True)
    if argv[1] == "boot-swap":
        # PROGRAM, then optional --append TEXT (kernel arguments), then model options.
        rest, append = argv[7:], ""
        if rest[:1] == ["--append"]:
            append, rest = rest[1] + " ", rest[2:]
        return boot(*argv[2:6], cmdline=SWAP_CMDLINE % (append, argv[6]), end=SWAP_END, options=rest, judge_log=True)
    if argv[1] == "boot-load":
        # 30 s of load after the boot; the hog rounds and the host's
        # emulation of swap I/O make it take longer on the host.
        return boot(*argv[2:6], cmdline=LOAD_CMDLINE, end=LOAD_END, options=argv[6:], time_limit="90s", judge_log=True)
    if argv[1] == "boot-exhaust":
        ret = boot(*argv[2:6], cmdline=EXHAUST_CMDLINE, end=EXHAUST_END, time_limit="150s")
        return ret if ret != 0 else exhaust_log_quiet(argv[5])
    if argv[1] == "boot-ext4-root":
        return boot_ext4_root(*argv[2:4], argv[4:])
    if argv[1] == "boot-usb-root":
        return boot_ext4_root(*argv[2:4], argv[4:], USB_ROOT_CMDLINE, USB_ROOT_EXPECT)
    if argv[1] == "boot-rseq-strict":
        # The restartable-sequence suite again with strict checking; every
        # case must pass in that mode too.
        ret = boot(*argv[2:6], cmdline=RSEQ_STRICT_CMDLINE)
        with open(argv[5]) as f:
            failures = re.findall(r"(?m)^not ok .*$", f.read())
        for line in failures:
            print(f"user: strict mode: {line}")
        return ret or (1 if failures else 0)
    if argv[1] == "boot-with":
        options = os.environ.get("WIISIM_KTEST_OPTS", "").split()
        return boot(*argv[2:6], cmdline=f"norandmaps console=usbgeckocon1 single -- /bin/sh {argv[6]}", end="# scripted suites: end",
                    options=options, judge_log=True)
    if argv[1] == "trace":
        return trace(argv[2])
    if argv[1] == "check":
        return check(argv[2], argv[3])
    if argv[1] == "seeded":
        seed, _, pad = argv[2].partition("/")
        TIMING["seed"], TIMING["pad"] = seed, pad or None
        inner = [argv[0], *argv[3:]]
        ret = main(inner)
        if ret == 0:
            failed = failed_cases(inner[5])
            for name in failed:
                print(f"user: {name} failed at timing seed {seed}" + (f", pad={pad}" if pad else ""))
            ret = 1 if failed else 0
        return ret
    if argv[1] == "fuzz":
        return fuzz(*argv[2:])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
