#!/usr/bin/env python3
"""External ramdisks made by cpio, lz4 and gzip, handed to the kernel with
wiisim --initrd: what the unpacker makes of them and what it reports.

  initrd_tests.py WIISIM BOOTPACK_KTEST CASE    one case; --list prints them
"""
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77
FAILED = "Initramfs unpacking failed: "


def cpio(tree, names, fmt="newc"):
    return subprocess.run(["cpio", "-o", "-H", fmt, "--quiet"], cwd=tree, input=("\n".join(names) + "\n").encode(),
                          capture_output=True, check=True).stdout


def compress(tool, data):
    args = {"lz4": ["lz4", "-l", "-c", "-q"], "gzip": ["gzip", "-c", "-n"]}[tool]
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def make_tree(tmp):
    """tmp/t/rd: hello (0640), its hard link, a symbolic link to it, a
    nested directory and a larger file; tmp/escape beside the tree."""
    t = os.path.join(tmp, "t")
    os.makedirs(os.path.join(t, "rd", "sub", "deep"))
    with open(os.path.join(t, "rd", "hello"), "w") as f:
        f.write("hello\n")
    os.chmod(os.path.join(t, "rd", "hello"), 0o640)
    os.link(os.path.join(t, "rd", "hello"), os.path.join(t, "rd", "hard"))
    os.symlink("hello", os.path.join(t, "rd", "ln"))
    with open(os.path.join(t, "rd", "cut"), "wb") as f:
        f.write(bytes(range(256)) * 16)
    with open(os.path.join(tmp, "escape"), "w") as f:
        f.write("outside\n")
    return t


TREE = ["rd", "rd/sub", "rd/sub/deep", "rd/hello", "rd/hard", "rd/ln"]
STAMP = 981173106


def make_timed_tree(tmp):
    """tmp/t/rt: a file, a directory, a FIFO, a hard link and a symbolic
    link, every one (the link itself too) with the time STAMP."""
    t = os.path.join(tmp, "t")
    rt = os.path.join(t, "rt")
    os.makedirs(os.path.join(rt, "dir"))
    with open(os.path.join(rt, "file"), "w") as f:
        f.write("timed\n")
    os.mkfifo(os.path.join(rt, "fifo"))
    os.link(os.path.join(rt, "file"), os.path.join(rt, "hard"))
    os.symlink("file", os.path.join(rt, "link"))
    for name in ["file", "dir", "fifo", "link", "."]:
        os.utime(os.path.join(rt, name), (STAMP, STAMP), follow_symlinks=False)
    return t


TIMED = ["rt", "rt/dir", "rt/file", "rt/fifo", "rt/hard", "rt/link"]


def archive(case, tmp):
    """(ramdisk bytes, ktest selection, console patterns in order, unwanted patterns)."""
    t = make_tree(tmp)
    ok_tree = [r"^ok \d+ - manual_initramfs\.external_tree$"]
    absent = [r"^ok \d+ - manual_initramfs\.refused_members_absent$"]
    if case == "lz4":
        return compress("lz4", cpio(t, TREE)), "manual_initramfs", ok_tree, [FAILED]
    if case == "lz4-stray":
        data = compress("lz4", cpio(t, TREE))
        return data + b"\x07\x07\x07", "manual_initramfs", ok_tree, [FAILED]
    if case == "plain-then-lz4":
        first = cpio(t, TREE[:3])
        return first + b"\0" * 8 + compress("lz4", cpio(t, TREE[3:])), "manual_initramfs", ok_tree, [FAILED]
    if case == "gzip":
        return (compress("gzip", cpio(t, TREE)), "none",
                [r"^compression method gzip not configured$", "^" + FAILED + "decompressor failed$"], [])
    if case == "crc-bad":
        data = bytearray(cpio(t, TREE, "crc"))
        assert data[:6] == b"070702"
        at = data.index(b"hello\n")
        data[at] = ord("j")
        return bytes(data), "none", ["^" + FAILED + "bad data checksum$"], []
    if case == "dotdot":
        return (cpio(t, ["rd", "../escape"]), "manual_initramfs.refused_members_absent",
                [r'^initramfs name with a ".." component: \.\./escape$', "^" + FAILED + "malformed archive$"] +
                absent, [])
    if case == "truncated":
        data = cpio(t, ["rd", "rd/cut"])
        at = data.index(bytes(range(256)))
        return (data[:at + 1000], "manual_initramfs.refused_members_absent", ["^" + FAILED + "truncated archive$"] + absent, [])
    if case == "times":
        return (cpio(make_timed_tree(os.path.join(tmp, "timed")), TIMED), "manual_initramfs.external_times",
                [r"^ok \d+ - manual_initramfs\.external_times$"], [FAILED])
    raise KeyError(case)


CASES = ["lz4", "lz4-stray", "plain-then-lz4", "gzip", "crc-bad", "dotdot", "truncated", "times"]


def main(argv):
    if argv[3:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    wiisim, bootpack, case = argv[1], argv[2], argv[3]
    if not os.access(wiisim, os.X_OK):
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        data, selection, wanted, unwanted = archive(case, tmp)
        rd = os.path.join(tmp, "initrd")
        with open(rd, "wb") as f:
            f.write(data)
        proc = subprocess.run([wiisim, "--cmdline", f"ktest={selection} oops=panic console=usbgeckocon1", "--gecko", "stdio",
                               "--escape", "none", "--time-limit", "10s", "--initrd", rd, bootpack],
                              capture_output=True, text=True, errors="replace", timeout=300)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout) + proc.stderr
    print(out[-3000:])
    pos = 0
    for pat in wanted:
        m = re.compile(pat, re.M).search(out, pos)
        if not m:
            print(f"initrd: expected /{pat}/ after offset {pos}")
            return 1
        pos = m.end()
    for pat in unwanted:
        if pat in out:
            print(f"initrd: unexpected '{pat}'")
            return 1
    if "Trying to unpack rootfs image as initramfs..." not in out:
        print("initrd: the ramdisk was not unpacked")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
