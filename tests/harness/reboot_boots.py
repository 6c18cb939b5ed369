#!/usr/bin/env python3
"""The ways root's reboot call ends a run, each a boot of the shipped image
judged by the model's exit status and the kernel's last lines:

  restart    reboot: Restarting system                         status 2
  restart2   the command text, cut to 255 bytes                status 2
  halt       reboot: System halted (the console then resets)   status 2
  poweroff   reboot: Power down                                status 0
  kexec      a second kernel: the boot wrapper itself, given to the
             guest as its card, loaded segment by segment at its physical
             addresses by kexec_load with a command line of its own, and
             booted by the reboot call's kexec command; its /init runs
             echo, which prints a line, and powers off        status 0

usage: reboot_boots.py WIISIM BOOTPACK RAMDISK WORKDIR"""
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from promise_cut import verdict  # noqa: E402

SKIP = 77
LONG = "".join(chr(ord("a") + i % 26) for i in range(300))
SECOND = "second kernel: init ran"
OOPS = re.compile(r"Oops|BUG:|WARNING:|Kernel panic|Unable to handle|Machine check")

# name: (init's command, status, lines in this order)
CASES = {
    "restart": ("/test/stop restart", 2, ["reboot: Restarting system", "wiisim: the guest reset the system"]),
    "restart2": (f"/test/stop restart2 {LONG}", 2,
                 [f"reboot: Restarting system with command '{LONG[:255]}'", "wiisim: the guest reset the system"]),
    "halt": ("/test/stop halt", 2, ["reboot: System halted", "wiisim: the guest reset the system"]),
    "poweroff": ("/test/stop poweroff", 0, ["reboot: Power down", "wiisim: the guest powered off"]),
    "kexec": (f"/test/stop kexec /dev/mmcblk0 /bin/echo {SECOND}", 0,
              ["stop: ", "kexec_core: Starting new kernel", "Kernel command line: -- /bin/echo", SECOND,
               "reboot: Power down", "wiisim: the guest powered off"]),
}


def run(wiisim, bootpack, ramdisk, work, name):
    command, status, lines = CASES[name]
    cmd = [wiisim, "--cmdline", f"-- {command}", "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none",
           "--time-limit", "60s"]
    if name == "kexec":
        # The card holds the boot wrapper's file, padded to the card's unit.
        card = os.path.join(work, "kexec-card.img")
        data = open(bootpack, "rb").read()
        with open(card, "wb") as f:
            f.write(data + bytes(-len(data) % (512 << 10)))
        cmd += ["--sd", card]
    p = subprocess.run(cmd + [bootpack], capture_output=True, text=True, errors="replace", timeout=600)
    out = (p.stdout + p.stderr).replace("\r\n", "\n")
    with open(os.path.join(work, f"{name}.log"), "w") as f:
        f.write(out)
    bad = [] if p.returncode == status else [f"the run ended with status {p.returncode}, not {status}"]
    text = [re.sub(r"^\[\s*\d+\.\d+\] ", "", l) for l in out.splitlines()]
    at = 0
    for want in lines:
        found = next((i for i in range(at, len(text)) if text[i].startswith(want)), None)
        if found is None:
            bad.append(f"no line {want!r} after line {at}")
            break
        at = found + 1
    if name == "kexec" and text.count(SECOND) != 1:
        bad.append(f"{SECOND!r} printed {text.count(SECOND)} times")
    bad += [f"console: {l}" for l in text if OOPS.search(l)]
    return name, bad


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    if not os.access(wiisim, os.X_OK):
        return SKIP
    os.makedirs(work, exist_ok=True)
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda n: run(wiisim, bootpack, ramdisk, work, n), CASES))
    return verdict(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
