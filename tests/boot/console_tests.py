#!/usr/bin/env python3
"""The USB Gecko terminal from the shell: bytes typed on the model's Gecko
(wiisim --input) are edited by the line discipline, echoed, and read by the
shell that /init starts on /dev/console.

  console_tests.py WIISIM BOOTPACK CASE    one case; - - --list prints them
"""
import re
import subprocess
import sys

CASES = {
    # (command line or None for the built-in one, typed bytes, output lines in order, unwanted texts)
    # Erase (DEL) and carriage return read as a newline; kill (^U) of a whole line;
    # cat reads a line and ends at ^D, the shell goes on with the next line.
    "editing": ("console=usbgeckocon1",
                b"echo ab\x7fc\rjunk\x15echo killed\ncat\none\n\x04echo after-eof\npoweroff\n",
                # Typed-ahead echo lands between prompts and outputs wherever
                # the timing puts it: an output is a line of its own, or
                # follows a prompt.
                [r"^echo ab\x08 \x08c$", r"(^|# )ac$", r"(^|# )killed$", r"(^|# )one$", r"(^|# )after-eof$",
                 r"reboot: Power down$"],
                ["junkecho", "not found"]),
    # The built-in command line names tty0 last: the virtual terminals'
    # console becomes /dev/console when it registers and the boot console
    # gives way; the Gecko still prints the kernel's messages, and /init
    # keeps its shell on the Gecko line.
    "shell-stays-on-the-gecko": (None, b"echo hi\npoweroff\n",
                                 [r"^printk: legacy console \[tty0\] enabled$",
                                  r"^printk: legacy bootconsole \[udbg0\] disabled$",
                                  r"^printk: console \[usbgecko1\] enabled$",
                                  r"(^|# )hi$"],
                                 []),
}


def main(argv):
    if argv[3:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    wiisim, bootpack, case = argv[1:4]
    cmdline, typed, wanted, unwanted = CASES[case]
    import tempfile
    with tempfile.NamedTemporaryFile() as f:
        f.write(typed)
        f.flush()
        args = [wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "5s", "--input", f.name]
        if cmdline:
            args += ["--cmdline", cmdline]
        proc = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=300)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n"))
    print(out[-3000:] + proc.stderr)
    pos = 0
    for pat in wanted:
        m = re.compile(pat, re.M).search(out, pos)
        if not m:
            print(f"console: expected /{pat}/ after offset {pos}")
            return 1
        pos = m.end()
    for text in unwanted:
        if text in out:
            print(f"console: unexpected '{text}'")
            return 1
    if proc.returncode != 0:
        print(f"console: wiisim status {proc.returncode}; the shell should have powered off")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
