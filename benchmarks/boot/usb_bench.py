#!/usr/bin/env python3
"""What USB costs the guest: the console model runs one case of the user
program manual_bench_usb a boot (userland/tests/suites/manual_bench_usb.cpp),
whose workload never pauses between 5 s and 9 s of virtual time:

  - a key report read from the keyboard's event device (scripted every
    20 ms): guest time from the model's report to the reader's wake-up;
  - usbfs bulk throughput on the loopback test device, synchronous
    requests and asynchronous URBs;
  - sequential 1 MiB reads and writes of the USB disk: Bulk-Only against
    USB Attached SCSI on the same full-speed device (its UAS setting left
    to usb-storage by the quirk "u"; high speed has no UAS here, as EHCI
    takes no scatter-gather lists), and Bulk-Only at high speed.

  usb_bench.py BUILD      (the build directory of `make`)

Guest time comes from the program; guest instructions of a unit of work
are those of the window (runs cut at 5 s and at 9 s) less what the idle
system runs in the same window with the same devices, divided by the units
the program counted in it.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

CORE_HZ = 729_000_000
T0, T1 = 5, 9  # s of virtual time: the program's window
DISK_BYTES = 64 << 20

KEYBOARD = ["--usb-device", "hid-keyboard@3"]
LOOPBACK = ["--usb-device", "test@1"]
FULL_SPEED_UAS = ["--usb", "@disk", "--usb-uas", "full"]
BULK_ONLY = ["--append", "usb_storage.quirks=1209:4f58:u"]
# (figure, program case, devices, idle group, unit, the disk's driver)
CASES = [
    ("key report to wake-up", "key_report_to_wakeup", KEYBOARD + ["--hid-script", "@script"], "keyboard", "report", None),
    ("usbfs bulk, synchronous 16 KiB", "usbfs_bulk_sync", LOOPBACK, "loopback", "MiB", None),
    ("usbfs bulk, 4+4 asynchronous 16 KiB URBs", "usbfs_bulk_async", LOOPBACK, "loopback", "MiB", None),
    ("full-speed disk, Bulk-Only, 1 MiB reads", "disk_read", FULL_SPEED_UAS + BULK_ONLY, "fs-bot", "MiB", "usb-storage"),
    ("full-speed disk, Bulk-Only, 1 MiB writes", "disk_write", FULL_SPEED_UAS + BULK_ONLY, "fs-bot", "MiB", "usb-storage"),
    ("full-speed disk, UAS, 1 MiB reads", "disk_read", FULL_SPEED_UAS, "fs-uas", "MiB", "uas"),
    ("full-speed disk, UAS, 1 MiB writes", "disk_write", FULL_SPEED_UAS, "fs-uas", "MiB", "uas"),
    ("high-speed disk, Bulk-Only, 1 MiB reads", "disk_read", ["--usb", "@disk"], "hs-bot", "MiB", "usb-storage"),
    ("high-speed disk, Bulk-Only, 1 MiB writes", "disk_write", ["--usb", "@disk"], "hs-bot", "MiB", "usb-storage"),
]
IDLE = {"keyboard": KEYBOARD, "loopback": LOOPBACK, "fs-bot": FULL_SPEED_UAS + BULK_ONLY, "fs-uas": FULL_SPEED_UAS,
        "hs-bot": ["--usb", "@disk"]}


def run(build, tmp, case, devices, seconds):
    """One boot to `seconds` of virtual time (None: until the program is
    done); its instruction count and console."""
    wiisim = os.path.join(build, "host", "tools", "wiisim", "wiisim")
    bootpack = os.path.join(build, "target", "bootpack")
    ramdisk = os.path.join(build, "target", "user-tests.cpio.lz4")
    fd, disk = tempfile.mkstemp(suffix=".img", dir=tmp)
    os.ftruncate(fd, DISK_BYTES)
    os.close(fd)
    options = [disk if o == "@disk" else os.path.join(tmp, "keys.txt") if o == "@script" else o for o in devices]
    extra = ""
    if "--append" in options:  # kernel parameters, not the model's options
        at = options.index("--append")
        extra = options[at + 1] + " "
        del options[at:at + 2]
    limit = f"{seconds * CORE_HZ}c" if seconds else "20s"
    cmdline = f"norandmaps console=usbgeckocon1 single {extra}-- /bin/sh /test/run-usbbench {case}"
    try:
        p = subprocess.run([wiisim, "--cmdline", cmdline, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
                            "--time-limit", limit, *options, bootpack],
                           capture_output=True, text=True, errors="replace", timeout=1800)
    finally:
        os.unlink(disk)
    m = re.search(r"after (\d+) instructions", p.stderr + p.stdout)
    if not m:
        raise SystemExit(f"usb_bench: {case} to {seconds} s did not run")
    return int(m.group(1)), p.stdout


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "keys.txt"), "w") as f:
            for t in range(3000, T1 * 1000 + 1000, 40):
                f.write(f"{t} 3 key 0x04 down\n{t + 20} 3 key 0x04 up\n")
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for group, devices in IDLE.items():
                for s in (T0, T1):
                    jobs["idle", group, s] = pool.submit(run, build, tmp, "idle", devices, s)
            for figure, case, devices, *_ in CASES:
                for s in (T0, T1, None):
                    jobs[figure, s] = pool.submit(run, build, tmp, case, devices, s)
        for figure, case, devices, group, unit, driver in CASES:
            out = jobs[figure, None].result()[1]
            line = re.search(r"^# bench [^:]*: (.*)$", out, re.M)
            if not line or f"ok 1 - manual_bench_usb.{case}" not in out:
                raise SystemExit(f"usb_bench: {figure}: the program failed:\n{out[-2000:]}")
            if driver and f"scsi host0: {driver}" not in out:
                raise SystemExit(f"usb_bench: {figure}: the disk was not driven by {driver}")
            load = jobs[figure, T1].result()[0] - jobs[figure, T0].result()[0]
            idle = jobs["idle", group, T1].result()[0] - jobs["idle", group, T0].result()[0]
            if unit == "report":
                units = int(re.search(r"(\d+) reports in the window", line.group(1)).group(1))
            else:
                units = int(re.search(r"\((\d+) KiB in the window\)", line.group(1)).group(1)) / 1024
            print(f"{figure}: {line.group(1)}")
            print(f"  {(load - idle) / units:.0f} guest instructions per {unit} "
                  f"({load / (T1 - T0):.0f} per second under load, {idle / (T1 - T0):.0f} idle)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
