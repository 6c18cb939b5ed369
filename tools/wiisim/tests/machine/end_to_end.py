#!/usr/bin/env python3
"""Boots the end-to-end guest in wiisim twice and checks what happened.

usage: end_to_end.py WIISIM GUEST_ELF EXPECTED_TXT

The guest prints over the USB Gecko, echoes a line typed on it, takes a decrementer interrupt and a
power-button interrupt (pressed at 2 ms of virtual time), asks the mailbox
firmware for its version and powers off.  Both runs must exit 0 with the
expected text, and agree on the output and the instruction count.  Bad
input must give one clear message and status 1.
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile


def run(cmd):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def zeroed_program(path):
    """An ELF program whose entry is a page of zeros at 0x00800000."""
    header = struct.pack(">16sHHIIIIIHHHHHH", b"\x7fELF\x01\x02\x01" + bytes(9), 2, 20, 1, 0x00800000,
                         52, 0, 0, 52, 32, 1, 40, 0, 0)
    segment = struct.pack(">IIIIIIII", 1, 4096, 0x00800000, 0x00800000, 4096, 4096, 7, 4096)
    with open(path, "wb") as f:
        f.write((header + segment).ljust(4096, b"\0") + bytes(4096))


def stops(wiisim, guest):
    """Ways a run ends without the guest powering off."""
    failures = []
    # Zeroed memory at the entry: the program check repeats at its vector
    # forever; the model says so instead of running on.
    with tempfile.TemporaryDirectory() as tmp:
        zero = os.path.join(tmp, "zero.elf")
        zeroed_program(zero)
        status, _, err = run([wiisim, "--gecko", "none", zero])
        if status != 4 or "exception storm" not in err or "vector 0x700" not in err:
            failures.append(f"zeroed entry: status {status}\n{err}")

    # A signal is named.  The guest's first line shows the model is running.
    sim = subprocess.Popen([wiisim, "--time-limit", "1000s", guest], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sim.stdout.readline()
    sim.send_signal(signal.SIGTERM)
    _, err = sim.communicate(timeout=30)
    err = err.decode(errors="replace")
    if sim.returncode != 5 or "stopped by signal TERM" not in err:
        failures.append(f"SIGTERM: status {sim.returncode}\n{err}")

    # On a terminal: one line says how to leave (the prefix key, then q),
    # and leaving exits 0.
    master, slave = os.openpty()
    sim = subprocess.Popen([wiisim, "--time-limit", "1000s", guest], stdin=slave, stdout=slave,
                           stderr=subprocess.PIPE)
    os.close(slave)
    banner = sim.stderr.readline().decode(errors="replace")
    os.write(master, b"\x1dq")
    _, err = sim.communicate(timeout=30)
    os.close(master)
    err = banner + err.decode(errors="replace")
    if sim.returncode != 0 or "Ctrl-] then q leaves" not in banner or "left with the escape key" not in err:
        failures.append(f"escape key: status {sim.returncode}\n{err}")
    return failures


def main():
    wiisim, guest, expected_path = sys.argv[1:4]
    expected = open(expected_path).read()
    typed = tempfile.NamedTemporaryFile(suffix=".txt")
    typed.write(b"hello, guest\n")
    typed.flush()
    args = [wiisim, "--time-limit", "1s", "--press", "power@2ms", "--input", typed.name, guest]
    runs = []
    failures = []
    for i in range(2):
        status, out, err = run(args)
        text = out.replace("\r\n", "\n")
        if status != 0:
            failures.append(f"run {i}: exit status {status}\n{err}")
        if text != expected:
            failures.append(f"run {i}: output differs:\n{text}")
        m = re.search(r"after (\d+) instructions, ([0-9.]+) s", err)
        if not m:
            failures.append(f"run {i}: no summary line in:\n{err}")
        runs.append((out, m.groups() if m else None))
    if runs[0] != runs[1]:
        failures.append(f"the two runs differ: {runs[0][1]} vs {runs[1][1]}")

    # Entered at the cached mirror 0x80800000, the same run.
    with tempfile.NamedTemporaryFile(suffix=".elf") as alias:
        image = bytearray(open(guest, "rb").read())
        image[24:28] = (0x80800000).to_bytes(4, "big")
        alias.write(image)
        alias.flush()
        status, out, err = run(args[:-1] + [alias.name])
        if status != 0 or out != runs[0][0]:
            failures.append(f"alias entry: status {status}\n{out}\n{err}")

    # The console on a TCP connection instead of standard output.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    sim = subprocess.Popen([wiisim, "--gecko", f"tcp:{port}"] + args[1:], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    banner = sim.stderr.readline().decode(errors="replace")
    received = b""
    if "waiting for the Gecko console connection" in banner:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            while chunk := conn.recv(4096):
                received += chunk
    sim.communicate(timeout=30)
    if sim.returncode != 0 or received != runs[0][0].encode():
        failures.append(f"tcp console: status {sim.returncode}, banner {banner!r}, got {received!r}")

    # Without the button press the guest waits: the time limit stops it.
    status, _, err = run([wiisim, "--time-limit", "20ms", guest])
    if status != 3 or "virtual-time limit" not in err:
        failures.append(f"limit run: status {status}\n{err}")

    with tempfile.NamedTemporaryFile(suffix=".elf") as bogus:
        bogus.write(b"not an elf file\n")
        bogus.flush()
        bad_inputs = [
            ([wiisim, "/nonexistent/guest.elf"], "cannot open program"),
            ([wiisim, bogus.name], "not an ELF file"),
            ([wiisim, "--sd", "/nonexistent.img", guest], "cannot open SD card image"),
            ([wiisim, "--frobnicate", guest], "unknown option"),
            ([wiisim, "--otp", bogus.name, guest], "OTP image"),
        ]
        for cmd, message in bad_inputs:
            status, out, err = run(cmd)
            lines = err.strip().splitlines()
            if status != 1 or len(lines) != 1 or message not in lines[0] or out:
                failures.append(f"{cmd[1:]}: status {status}, stderr {err!r}")

    failures += stops(wiisim, guest)

    status, out, _ = run([wiisim, "--help"])
    if status != 0 or "usage: wiisim" not in out:
        failures.append("--help failed")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
