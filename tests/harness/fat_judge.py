#!/usr/bin/env python3
"""Judges the FAT partitions the kernel wrote in the user/fat_disk boot
(userland/tests/suites/fatdisk_fs.cpp) with the host's tools.

  fat_judge.py IMAGE   for each of partitions 1-3 (FAT12, FAT16, FAT32):
                       fsck.fat -n finds nothing to mend; mdir lists exactly
                       the files of MODEL.TXT, the host's files and the
                       suite's own; mtype reads every file of the model with
                       its bytes, and DIRECT.BIN what the O_DIRECT stream wrote; the host's files are unchanged; partition 2
                       holds lfn/longfilename.text as LONGFI~1.TEX and
                       partition 3 the bytes stored through a mapping
  fat_judge.py fsck IMAGE N
                       fsck.fat -n says nothing at all of partition N
  fat_judge.py manifest IMAGE N...
                       for each partition N: fsck.fat -n says nothing at all;
                       mdir lists exactly the folders and files of the
                       MANIFEST* files at its root (long names, and short
                       names unique in each folder), and mtype reads each
                       file with the size and FNV-1a hash they give

fsck_fat (part, allowed) is the judgement every FAT host test makes of a
volume: fsck.fat -n's status and each message it prints (anything but its
version line and its summary), a message passing only when it matches one
of the allowed patterns.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usb_disk import copy_part  # noqa: E402

HOST_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fat_host_files")
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")


def pattern(seed, size):
    return bytes(((seed + i * 31 + (i >> 9)) & 0xFF) for i in range(size))


def xorshift(x):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x


def direct_model(n):
    """DIRECT.BIN as the suite's O_DIRECT stream on partition n leaves it."""
    x, data = 0xD10 + n - 1, bytearray()
    for op in range(60):
        x = xorshift(x)
        kind = x % 3
        x = xorshift(x)
        off = (x % 192) * 512
        x = xorshift(x)
        length = (x % 32 + 1) * 512
        if kind < 2:
            if off > len(data):
                data.extend(bytes(off - len(data)))
            chunk = bytes(((op * 7 + i * 13 + (i >> 9)) & 0xFF) for i in range(length))
            data[off:off + length] = chunk
    return bytes(data)


def mtools(*args):
    return subprocess.run(args, capture_output=True, env=ENV)


FSCK_VERSION = re.compile(r"^fsck\.fat \d+\.\d+ \(.*\)$")
FSCK_SUMMARY = re.compile(r"^.*: \d+ files, \d+/\d+ clusters$")


def fsck_messages(part):
    """fsck.fat -n's status and the messages it printed."""
    r = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    lines = [line for line in (r.stdout + r.stderr).splitlines()
             if line.strip() and not FSCK_VERSION.match(line) and not FSCK_SUMMARY.match(line)]
    return r.returncode, lines


def fsck_fat(part, allowed=(), status_ok=(0,)):
    """The faults fsck.fat -n finds on part: a status not in status_ok, and
    every message that matches none of the allowed patterns (regular
    expressions the whole line must match).  "Leaving filesystem unchanged." only
    follows another message, so it passes when that one is allowed."""
    status, lines = fsck_messages(part)
    bad = [] if status in status_ok else [f"fsck.fat -n: status {status}"]
    for line in lines:
        if line == "Leaving filesystem unchanged." or any(re.fullmatch(a, line) for a in allowed):
            continue
        bad.append(f"fsck.fat -n: {line}")
    return bad


def judge(part, n):
    bad = fsck_fat(part)
    model = mtools("mtype", "-i", part, "::MODEL.TXT")
    if model.returncode != 0:
        return bad + ["no MODEL.TXT"]
    files, dirs = {}, set()
    for line in model.stdout.decode().splitlines():
        path, size, seed = line.split("\t")
        if path.endswith("/"):
            dirs.add(path[:-1])
        else:
            files[path] = (int(size), int(seed))
    expect = {"MODEL.TXT", "DIRECT.BIN"} | set(files)
    if mtools("mtype", "-i", part, "::DIRECT.BIN").stdout != direct_model(n):
        bad.append("DIRECT.BIN does not hold what the O_DIRECT writes left")
    for root, _, names in os.walk(HOST_FILES):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), HOST_FILES)
            expect.add(rel)
            with open(os.path.join(root, name), "rb") as f:
                want = f.read()
            got = mtools("mtype", "-i", part, "::" + rel).stdout
            if got != want:
                bad.append(f"host file {rel} changed")
    if n == 2:
        expect |= {"lfn/longfilename.text", "ATTRS.TXT"}
        attrs = mtools("mattrib", "-i", part, "::ATTRS.TXT").stdout.decode()
        if "H" not in attrs.split("::")[0]:
            bad.append("ATTRS.TXT is not hidden: " + attrs)
    if n == 3:
        expect.add("MAPPED.BIN")
    listing = mtools("mdir", "-a", "-/", "-b", "-i", part, "::")
    seen, found_dirs = set(), set()
    for line in listing.stdout.decode().splitlines():
        path = line.rstrip("\n")
        if path.startswith("::/"):
            path = path[3:]
        if not path or path.endswith("/.") or path.endswith("/.."):
            continue
        if path.endswith("/"):
            found_dirs.add(path[:-1])
        else:
            seen.add(path)
    expect_dirs = dirs | {"Sub Dir"} | ({"lfn"} if n == 2 else set())
    for p in sorted(seen ^ expect):
        bad.append(f"{'unexpected' if p in seen else 'missing'} file {p}")
    for p in sorted(found_dirs ^ expect_dirs):
        bad.append(f"{'unexpected' if p in found_dirs else 'missing'} directory {p}")
    for path, (size, seed) in sorted(files.items()):
        got = mtools("mtype", "-i", part, "::" + path).stdout
        if got != pattern(seed, size):
            bad.append(f"{path}: {len(got)} bytes, the model has {size} of seed {seed}")
    if n == 2:
        d = mtools("mdir", "-i", part, "::lfn").stdout.decode()
        if "LONGFI~1 TEX" not in d or "longfilename.text" not in d:
            bad.append("lfn: no LONGFI~1.TEX for longfilename.text:\n" + d)
    if n == 3:
        got = mtools("mtype", "-i", part, "::MAPPED.BIN").stdout
        want = bytearray(b"a" * 8192)
        want[100:107] = b"mapped!"
        want[5000:5011] = b"second page"
        if got != bytes(want):
            bad.append("MAPPED.BIN does not hold the stores made through the mapping")
    print(f"fat_judge: partition {n}: {len(files)} files and {len(dirs)} directories of the model, "
          f"{len(bad)} faults")
    return bad


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


UTF8_ENV = dict(ENV, LC_ALL="C.utf8")


def listing(part):
    """The files and folders mdir lists on part by long names."""
    out = subprocess.run(["mdir", "-a", "-/", "-b", "-i", part, "::"], capture_output=True, env=UTF8_ENV)
    files, dirs = set(), set()
    for line in out.stdout.decode("utf-8", "replace").splitlines():
        path = line[3:] if line.startswith("::/") else line
        if not path or path.endswith("/.") or path.endswith("/.."):
            continue
        (dirs if path.endswith("/") else files).add(path.rstrip("/"))
    return files, dirs


def short_names(part, folder):
    """The 8.3 names mdir shows in a folder (its first twelve columns)."""
    out = subprocess.run(["mdir", "-a", "-i", part, "::/" + folder], capture_output=True, env=UTF8_ENV)
    names = []
    for line in out.stdout.decode("utf-8", "replace").splitlines():
        if len(line) > 12 and re.match(r"^\S", line) and re.match(r"^.{12} +(<DIR>|\d)", line):
            if not line.startswith((".  ", ".. ")):
                names.append(line[:12])
    return names


def judge_manifest(part):
    bad = fsck_fat(part)
    files, dirs, own = {}, set(), set()
    root, _ = listing(part)
    for name in sorted(p for p in root if "/" not in p and p.startswith("MANIFEST")):
        own.add(name)
        text = mtools("mtype", "-i", part, "::" + name).stdout.decode("utf-8")
        for line in text.splitlines():
            fields = line.split("\t")
            if fields[0] == "D":
                dirs.add(fields[1])
            else:
                files[fields[1]] = (int(fields[2]), int(fields[3], 16))
    if not own:
        return bad + ["no MANIFEST file"]
    seen, seen_dirs = listing(part)
    for p in sorted(seen ^ (set(files) | own)):
        bad.append(f"{'unexpected' if p in seen else 'missing'} file {p}")
    for p in sorted(seen_dirs ^ dirs):
        bad.append(f"{'unexpected' if p in seen_dirs else 'missing'} folder {p}")
    for folder in sorted(dirs):
        names = short_names(part, folder)
        want = sum(1 for p in set(files) | dirs if p.rsplit("/", 1)[0] == folder and "/" in p)
        if len(names) != want or len(set(names)) != len(names):
            bad.append(f"{folder}: {len(names)} short names ({len(set(names))} different) for {want} entries")
    for path, (size, digest) in sorted(files.items()):
        got = subprocess.run(["mtype", "-i", part, "::" + path], capture_output=True, env=UTF8_ENV).stdout
        if len(got) != size or fnv1a(got) != digest:
            bad.append(f"{path}: {len(got)} bytes of hash {fnv1a(got):016x}, the model has {size} of {digest:016x}")
    print(f"fat_judge: {len(files)} files and {len(dirs)} folders of the model, {len(bad)} faults")
    return bad


def main_manifest(image, parts):
    faults = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n in parts:
            part = os.path.join(tmp, f"p{n}.img")
            copy_part(image, n, part)
            for b in judge_manifest(part)[:30]:
                print(f"fat_judge: partition {n}: {b}")
                faults += 1
    return 1 if faults else 0


def main(image):
    faults = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1, 2, 3):
            part = os.path.join(tmp, f"p{n}.img")
            copy_part(image, n, part)
            for b in judge(part, n)[:20]:
                print(f"fat_judge: partition {n}: {b}")
                faults += 1
    return 1 if faults else 0


def main_fsck(image, n):
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, f"p{n}.img")
        copy_part(image, n, part)
        faults = fsck_fat(part)
    for b in faults:
        print(f"fat_judge: partition {n}: {b}")
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1] == "fsck":
        sys.exit(main_fsck(sys.argv[2], int(sys.argv[3])))
    if sys.argv[1] == "manifest":
        sys.exit(main_manifest(sys.argv[2], [int(n) for n in sys.argv[3:]]))
    sys.exit(main(sys.argv[1]))
