#!/usr/bin/env python3
"""The scripted shell session: `make run`'s boot (scripts/run-wiisim) with
commands typed on the USB Gecko console, each once the shell's prompt is
there; each command's output is checked, and poweroff must end the model
with status 0.  Reported in TAP.

  shell_session.py RUN_WIISIM BUILD
"""
import re
import subprocess
import sys
import tempfile

PROMPT = "# "
# (command, patterns each line of its output must match somewhere, in
# order, or an exact text)
SESSION = [
    ("uname -a", [r"^Orvex \S+ 7\.2\.3-wii\+ #\d+ PREEMPT .* ppc$"]),
    ("ls -l /proc/self/", [r"^-r--r--r-- .* cmdline$", r"^lrwxrwxrwx .* exe -> /bin/toolbox$", r"^dr-x------ .* fd$",
                           r"^-r--r--r-- .* stat$", r"^-r--r--r-- .* status$"]),
    ("cat /proc/cpuinfo", [r"^processor\t: 0$", r"^cpu\t\t: 750CL$", r"^machine\t\t: Nintendo Wii$"]),
    ("echo hi | wc -c", "3\n"),
    ("sleep 100 &", [r"^\[1\] \d+$"]),
    ("kill %1", ""),
    ("jobs", [r"^\[1\]\+  Terminated +sleep 100$"]),
    ("jobs", ""),
    ("mount", [r"^proc /proc proc rw,nosuid,nodev,noexec", r"^sysfs /sys sysfs rw,nosuid,nodev,noexec",
               r"^devpts /dev/pts devpts ", r"^tmpfs /tmp tmpfs rw,nosuid,nodev"]),
    ("dmesg | head", [r"^\[ *\d+\.\d{6}\] "] * 10),
    ("dmesg | head | wc -l", "10\n"),
    ("ps", [r"^ +PID +PPID +PGID +SID S +TIME COMMAND$", r"^ +1 +0 +1 +1 S [0-9:]+ /init$", r" -sh$"]),
    ("free", [r"^Mem: +\d+ +\d+ +\d+"]),
    ("df /tmp", [r"^tmpfs +\d+ +\d+ +\d+ +\d+% /tmp$"]),
    ("cd /tmp; mkdir -p a/b; echo text > a/b/f; cat a/b/f; pwd", "text\n/tmp\n"),
    ("false; echo $?; true && echo yes", "1\nyes\n"),
    # /tmp is mounted nodev: its device nodes do not open; the root's do.
    ("mknod n c 1 3; chown 5:6 n; stat -c '%F %t %T %u %g %a' n; echo abc > n; mknod /n c 1 3; echo abc > /n; "
     "cat /n | wc -c", "character special file 1 3 5 6 644\nsh: n: Permission denied\n0\n"),
    ("echo abcdefghijklmnopq | hexdump -C",
     "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
     "00000010  71 0a                                             |q.|\n00000012\n"),
    ("X=1; Y=$X$X; echo ${Y}z; ls -a / | grep -c proc", "11z\n1\n"),
    ("mkdir -p /mnt; mount -t tmpfs -o size=1m,mode=700 none /mnt; stat -c %a /mnt; df /mnt | grep -c ' 1024 '; "
     "umount /mnt; mount | grep -c /mnt", "700\n1\n0\n"),
    ("sleep 1 & wait %1; echo waited $?; jobs", [r"^\[1\] \d+$", r"^waited 0$"]),
    ("cat /proc/self/maps", [r" r-xp [0-9a-f]{8} [0-9a-f]+:[0-9a-f]+ [1-9]\d* +/bin/toolbox$",
                             r" rw-p [0-9a-f]{8} [0-9a-f]+:[0-9a-f]+ [1-9]\d* +/bin/toolbox$"]),
    ("grep Mapped /proc/meminfo", [r"^Mapped: +[1-9]\d* kB$"]),
    ("hexdump -C /proc/self/auxv", [r"00 00 00 10 8c 00 00 01", r"00 00 00 0f( [0-9a-f]{2}){4}"]),
    # The time the user sets is the clock's: hwclock -w stores it, and
    # hwclock -s brings it back after the system time went elsewhere.
    ("date -s '2030-06-15 12:34:56'", "Sat Jun 15 12:34:56 UTC 2030\n"),
    ("date 061512342031.10; hwclock -w; hwclock -r", [r"^Sun Jun 15 12:34:10 UTC 2031$", r"^2031-06-15 12:34:1\d UTC$"]),
    ("date -s '2001-01-01 00:00:00' > /dev/null; hwclock -s; date", [r"^Sun Jun 15 12:34:1\d UTC 2031$"]),
    ("nc -l -p 5555 < /dev/null > /tmp/got & sleep 1; echo over | nc 127.0.0.1 5555; wait; cat /tmp/got",
     [r"^\[1\] \d+$", r"^over$"]),
    ("echo 'echo one' > /tmp/s; echo 'uname' >> /tmp/s; echo 'echo two' >> /tmp/s; sh /tmp/s; echo status $?",
     "one\nOrvex\ntwo\nstatus 0\n"),
    ("echo hi > /dev/full; echo $?", "echo: write error: No space left on device\n1\n"),
    ("poweroff", None),
]


def outputs(text):
    """(command, output) pairs as the console shows them: the echoed
    command after a prompt at the start of a line, then everything up to
    the next command's."""
    lines = text.replace("\r\n", "\n").split("\n")
    found, k = [], 0
    for cmd, _ in SESSION:
        while k < len(lines) and lines[k] != PROMPT + cmd:
            if found:
                found[-1][1].append(lines[k])
            k += 1
        if k == len(lines):
            break
        found.append((cmd, []))
        k += 1
    if found:
        found[-1][1].extend(lines[k:])
    return [(cmd, "".join(line + "\n" for line in out)) for cmd, out in found]


def matches(want, got):
    if want is None:
        return True, ""
    if isinstance(want, str):
        return got == want, f"got {got!r}, want {want!r}"
    lines, k = got.splitlines(), 0
    for pat in want:
        while k < len(lines) and not re.search(pat, lines[k]):
            k += 1
        if k == len(lines):
            return False, f"no line /{pat}/ in {got[-800:]!r}"
        k += 1
    return True, ""


def main(argv):
    run, build = argv[1], argv[2]
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as typed:
        typed.write("".join(cmd + "\n" for cmd, _ in SESSION))
        typed.flush()
        proc = subprocess.run([run, build, "--input", typed.name, "--input-prompt", PROMPT, "--gecko", "stdio",
                               "--escape", "none", "--time-limit", "20s"], capture_output=True, text=True,
                              errors="replace", timeout=600)
    if "unable to open an initial console" in proc.stdout and PROMPT + SESSION[0][0] not in proc.stdout:
        print(proc.stdout[-2000:])
        print("session: no console device, so /init has no shell; skipped")
        return 77
    print(f"1..{len(SESSION) + 1}")
    failed = 0
    seen = outputs(proc.stdout)
    for n, (cmd, want) in enumerate(SESSION, 1):
        if n - 1 < len(seen):
            ok, why = matches(want, seen[n - 1][1])
        else:
            ok, why = False, "the command never ran (no prompt for it)"
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} {n} - {cmd}")
        if not ok:
            print(f"# {why}")
    powered_off = proc.returncode == 0 and "the guest powered off" in proc.stderr + proc.stdout
    print(f"{'ok' if powered_off else 'not ok'} {len(SESSION) + 1} - poweroff ends the model with status 0")
    if failed or not powered_off:
        print(proc.stdout[-5000:] + proc.stderr)
    return 1 if failed or not powered_off else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
