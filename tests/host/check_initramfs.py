#!/usr/bin/env python3
"""mkinitramfs output, judged by cpio and lz4."""
import os
import subprocess
import sys
import tempfile

script, data = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    lz, raw = os.path.join(tmp, "a.lz4"), os.path.join(tmp, "a.cpio")
    subprocess.run([sys.executable, script, "--list", os.path.join(data, "sample.list"), "--root", data,
                    "--output", lz, "--cpio", raw], check=True)
    with open(lz, "rb") as f:
        check(f.read(4) == bytes([0x02, 0x21, 0x4c, 0x18]), "legacy LZ4 frame magic")
    inflated = subprocess.run(["lz4", "-dc", lz], capture_output=True, check=True).stdout
    check(inflated == open(raw, "rb").read(), "lz4 -d gives back the cpio archive")
    listing = subprocess.run(["cpio", "-itv", "--quiet", "--numeric-uid-gid"], input=inflated,
                             capture_output=True, check=True).stdout.decode().splitlines()
    rows = [l.split() for l in listing]
    names = [r[-1] if "->" not in r else r[-3] for r in rows]
    check(names == ["bin", "bin/hello", "bin/link", "dev-null", "sda"], f"names in order: {names}")
    by = dict(zip(names, rows))
    check(by["bin"][0] == "drwxr-xr-x", "directory mode")
    check(by["bin/hello"][0] == "-rw-r--r--" and by["bin/hello"][2:4] == ["1000", "100"], "file mode and owner")
    check(by["bin/hello"][4] == "13", "file size")
    check(by["bin/link"][0].startswith("l") and by["bin/link"][-1] == "hello", "symbolic link target")
    check(by["dev-null"][0] == "crw-rw-rw-" and by["dev-null"][4:6] == ["1,", "3"], "character device 1,3")
    check(by["sda"][0] == "brw-rw----" and by["sda"][4:6] == ["8,", "0"], "block device 8,0")
    os.chdir(tmp)
    subprocess.run(["cpio", "-id", "--quiet", "bin/hello"], input=inflated, check=True)
    check(open("bin/hello", "rb").read() == b"hello, world\n", "file contents extract")
    # Bad input is refused in one line that names what is wrong, and no
    # output is left behind.
    bad = os.path.join(tmp, "bad.list")
    cases = [
        ("dir /x 0755 0\n", "bad.list:1: cannot parse"),
        ('dir "/x 0755 0 0\n', "bad.list:1: no closing quotation"),
        ("file /x missing.txt 0644 0 0\n", "bad.list:1: cannot read the file 'missing.txt'"),
        (None, "cannot read the list file"),
    ]
    for text, message in cases:
        if text is None:
            os.remove(bad)
        else:
            open(bad, "w").write(text)
        r = subprocess.run([sys.executable, script, "--list", bad, "--root", data, "--output",
                            os.path.join(tmp, "bad.lz4")], capture_output=True, text=True)
        lines = r.stderr.strip().splitlines()
        refused = r.returncode != 0 and len(lines) == 1 and message in lines[0]
        check(refused and not os.path.exists(os.path.join(tmp, "bad.lz4")),
              f"refused with {message!r}" + ("" if refused else f", not {r.stderr!r}"))

sys.exit(1 if failures else 0)
