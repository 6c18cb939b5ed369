#!/usr/bin/env python3
"""The RTC's battery-backed state in a host file (--rtc-file), through the
front end: made when missing (its clock then starts from the host's time),
kept across runs with the counter running on
by the host's time while the model is off, overridden by --rtc and
--rtc-control0, and a damaged or unwritable file refused with one line.

usage: rtc_file.py WIISIM GUEST_ELF
"""
import os
import re
import subprocess
import sys
import tempfile

HOST = 1800000000          # --host-clock of the first run
BIAS = 946684800           # the counter's epoch, kept in SRAM word 3


def run(wiisim, guest, *options):
    # The guest waits for a button press: the 20 ms limit ends each run.
    p = subprocess.run([wiisim, "--gecko", "none", "--quiet", "--time-limit", "20ms", *options, guest],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stderr


def fields(path):
    with open(path) as f:
        lines = f.read().splitlines()
    out = {"offset": int(lines[1].split()[1]), "control0": int(lines[2].split()[1], 16)}
    for line in lines[3:7]:
        _, reg, value = line.split()
        out[int(reg, 16)] = int(value, 16)
    out["sram"] = [int(w, 16) for w in lines[7].split()[1:]]
    return out


def main(wiisim, guest):
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got!r}, expected {want!r}")

    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "rtc.state")
        status, err = run(wiisim, guest, "--host-clock", str(HOST), "--rtc-file", state)
        expect("first run status", status, 3)
        if not os.path.exists(state):
            print("rtc_file: the missing state file was not made")
            return 1
        s = fields(state)
        # The counter holds the host's time: an offset of minus the bias.
        expect("offset of a new file", s["offset"], -BIAS)
        expect("bias in SRAM word 3", s["sram"][3], BIAS)

        # An hour later on the host: the counter ran on, so the offset holds.
        run(wiisim, guest, "--host-clock", str(HOST + 3600), "--rtc-file", state)
        expect("offset after an hour off", fields(state)["offset"], -BIAS)

        # What the file holds comes back: SRAM, control 0, plain storage.
        text = open(state).read()
        text = text.replace("control0 0x00000000", "control0 0x00000200")
        text = text.replace("reg 0x0021000d 0x00000000", "reg 0x0021000d 0x0000abcd")
        text = re.sub(r"(?m)^sram 0x00000000", "sram 0x12345678", text)
        with open(state, "w") as f:
            f.write(text)
        run(wiisim, guest, "--host-clock", str(HOST + 7200), "--rtc-file", state)
        s = fields(state)
        expect("control 0 kept", s["control0"], 0x200)
        expect("register 0x21000d kept", s[0x21000d], 0xabcd)
        expect("SRAM word 0 kept", s["sram"][0], 0x12345678)
        expect("offset kept", s["offset"], -BIAS)

        # --rtc and --rtc-control0 set the clock as if before power-on.
        run(wiisim, guest, "--host-clock", str(HOST), "--rtc", "1900000000", "--rtc-control0", "0x800",
            "--rtc-file", state)
        s = fields(state)
        expect("offset after --rtc", s["offset"], 1900000000 - BIAS - HOST)
        expect("control 0 after --rtc-control0", s["control0"], 0x800)
        expect("SRAM word 0 after --rtc", s["sram"][0], 0x12345678)

        # Without --host-clock a new file starts from the host's own clock
        # (within the second the run may cross).
        fresh = os.path.join(tmp, "fresh.state")
        run(wiisim, guest, "--rtc-file", fresh)
        if not os.path.exists(fresh):
            failures.append("new file without --host-clock: not made")
        elif abs(fields(fresh)["offset"] + BIAS) > 1:
            failures.append(f"new file without --host-clock: offset {fields(fresh)['offset']}, expected {-BIAS}")

        # Damage is refused with one line, and the file is left as it was.
        good = open(state).read()
        damaged = {
            "truncated": good[: good.index("sram")],
            "not a state file": "hello\n",
            "bad SRAM word": good.replace("0x12345678", "0x1234567z"),
            "empty": "",
        }
        for name, text in damaged.items():
            with open(state, "w") as f:
                f.write(text)
            status, err = run(wiisim, guest, "--rtc-file", state)
            lines = err.strip().splitlines()
            if status != 1 or len(lines) != 1 or not lines[0].startswith(f"wiisim: RTC state file '{state}' is refused: "):
                failures.append(f"{name}: status {status}, {err!r}")
            if open(state).read() != text:
                failures.append(f"{name}: the refused file was changed")

        # A file that cannot be made is an error before the run.
        status, err = run(wiisim, guest, "--rtc-file", os.path.join(tmp, "no", "such", "dir", "rtc.state"))
        lines = err.strip().splitlines()
        if status != 1 or len(lines) != 1 or "RTC state file: cannot write" not in lines[0]:
            failures.append(f"unwritable file: status {status}, {err!r}")

        # A run refused for its program makes no state file.
        refused = os.path.join(tmp, "refused.state")
        not_elf = os.path.join(tmp, "not.elf")
        with open(not_elf, "w") as f:
            f.write("not a program\n")
        p = subprocess.run([wiisim, "--gecko", "none", "--quiet", "--rtc-file", refused, not_elf],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if p.returncode != 1 or os.path.exists(refused):
            failures.append(f"refused program: status {p.returncode}, state file made: {os.path.exists(refused)}")

    for f in failures:
        print("rtc_file:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
