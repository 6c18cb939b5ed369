#!/usr/bin/env python3
"""The build's products do not depend on the folder it runs in.

  reproducible_build.py folders SOURCE TARGET_BUILD
      rebuilds a few products of the target build (the generated system-call
      stubs and their object, a user program and its object, a kernel object
      with BUG and WARNING sites) with the build's own commands in two
      temporary copies of the tree at different depths, and compares them
      byte for byte (a whole second build is too slow for a test)
  reproducible_build.py paths SOURCE TARGET_BUILD
      the image, the boot wrapper and the test archives of the build hold
      neither the source nor the build folder's absolute path
  reproducible_build.py fixtures SOURCE TARGET_BUILD
      the public-key fixtures (keys, certificates, signatures, ciphertexts)
      and the ext4 volumes of the test image (journals with written
      transactions among them), made twice in two folders at two moments,
      are the same bytes

Reported in TAP.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Built in this order: later ones use what earlier ones made.
PRODUCTS = [
    "gen/userland/syscalls.S",
    "CMakeFiles/orvex_ulibc.dir/gen/userland/syscalls.S.obj",
    "CMakeFiles/user-init.dir/userland/init/init.cpp.obj",
    "userland-bin/init",
    "CMakeFiles/orvimage.dir/arch/powerpc/lib/sstep.cpp.obj",
]
# Made by the first command along with its named output.
ALSO_MADE = ["gen/userland/syscalls.h"]


def ninja(build, *args):
    return subprocess.run(["ninja", "-C", build, *args], capture_output=True, text=True, check=True).stdout


def inputs_of(build, out):
    """Every file `out` is made from: its explicit inputs and the headers
    its last compile read."""
    found = []
    text = ninja(build, "-t", "query", out)
    section = None
    for line in text.splitlines()[1:]:
        if line.startswith("  ") and not line.startswith("    "):
            section = line.strip()
        elif line.startswith("    ") and section and section.startswith("input"):
            item = line.strip()
            if item.startswith("|| "):  # order-only: not read
                continue
            found.append(item[2:] if item.startswith("| ") else item)
    for line in ninja(build, "-t", "deps", out).splitlines()[1:]:
        if line.startswith("    "):
            found.append(line.strip())
    return [p if os.path.isabs(p) else os.path.join(build, p) for p in found]


class Relocation:
    """Paths of the real tree and of a copy at `root`."""

    def __init__(self, source, build, root):
        self.source, self.build = source, build
        self.new_source = os.path.join(root, "orvex")
        rel = os.path.relpath(build, source)
        self.new_build = os.path.join(self.new_source, rel) if not rel.startswith("..") else os.path.join(root, "out")

    def move(self, text):
        # The build folder first: it may lie inside the source folder.
        return text.replace(self.build, self.new_build).replace(self.source, self.new_source)


def copy_tree_for(build, source, reloc, generated):
    for out in PRODUCTS:
        for path in inputs_of(build, out):
            path = os.path.normpath(path)
            rel_build = os.path.relpath(path, build)
            if rel_build in generated or not (path.startswith(source + "/") or path.startswith(build + "/")):
                continue
            if rel_build in PRODUCTS:
                continue
            dest = reloc.move(path)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if not os.path.exists(dest):
                shutil.copy2(path, dest)


def build_copy(build, source, root):
    reloc = Relocation(source, build, root)
    generated = set(PRODUCTS) | set(ALSO_MADE)
    copy_tree_for(build, source, reloc, generated)
    for out in PRODUCTS:
        os.makedirs(os.path.dirname(os.path.join(reloc.new_build, out)), exist_ok=True)
        command = reloc.move(ninja(build, "-t", "commands", "-s", out).strip())
        r = subprocess.run(command, shell=True, cwd=reloc.new_build, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{out}: {command}\n{r.stderr}")
    return reloc


def folders(source, build):
    cases = []
    with tempfile.TemporaryDirectory() as tmp:
        roots = [os.path.join(tmp, "a"), os.path.join(tmp, "much", "deeper", "than", "the", "first")]
        copies = [build_copy(build, source, r) for r in roots]
        for out in PRODUCTS:
            data = [open(os.path.join(c.new_build, out), "rb").read() for c in copies]
            cases.append((f"{out}: the same bytes built in two folders", data[0] == data[1],
                          f"{len(data[0])} and {len(data[1])} bytes"))
            for c, d in zip(copies, data):
                leaked = [p for p in (c.new_source, c.new_build) if p.encode() in d]
                cases.append((f"{out}: no folder name in the copy at depth {c.new_source.count('/')}",
                              not leaked, f"holds {leaked}"))
    return cases


def lz4_text(path):
    return subprocess.run(["lz4", "-dc", path], capture_output=True, check=True).stdout


def paths(source, build):
    products = {
        "orvimage": lambda p: open(p, "rb").read(),
        "bootpack": lambda p: open(p, "rb").read(),
        "user-tests.cpio.lz4": lz4_text,
        "kbench.cpio.lz4": lz4_text,
        "gen/initramfs.cpio": lambda p: open(p, "rb").read(),
    }
    cases = []
    for name, read in products.items():
        data = read(os.path.join(build, name))
        counts = {p: data.count(p.encode()) for p in (source, build)}
        cases.append((f"{name} holds no absolute path of the build", not any(counts.values()),
                      ", ".join(f"'{p}' {n} times" for p, n in counts.items())))
    return cases


def tree_files(root):
    found = {}
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = open(path, "rb").read()
    return found


def make_fixtures(source, build, root):
    def script(*path):
        return [sys.executable, os.path.join(source, *path)]

    for d in ("ext4", "journal"):
        os.makedirs(os.path.join(root, d))
    for cmd in [script("tests", "harness", "pkey_fixtures.py") +
                ["--out", os.path.join(root, "out"), "--header", os.path.join(root, "h", "pkey_ktest_data.h"),
                 "--user-out", os.path.join(root, "user"), "--signed", os.path.join(build, "gen", "ktest_mod.ko")],
                script("scripts", "mkext4-images") + [os.path.join(root, "ext4")],
                script("scripts", "mkjournal-image") + [os.path.join(root, "journal", "jbd2_volume.lz4"),
                                                        os.path.join(root, "journal", "jbd2_volume.h")]]:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return tree_files(root)


def fixtures(source, build):
    made = []
    with tempfile.TemporaryDirectory() as tmp:
        for n, root in enumerate([os.path.join(tmp, "a"), os.path.join(tmp, "b", "deeper", "still")]):
            if n:
                time.sleep(1.1)  # a second later: no date or time may show
            made.append(make_fixtures(source, build, root))
    cases = [("the two runs made the same files", made[0].keys() == made[1].keys(),
              f"{sorted(made[0].keys() ^ made[1].keys())}")]
    for name in sorted(made[0].keys() & made[1].keys()):
        cases.append((f"{name}: the same bytes", made[0][name] == made[1][name], "the bytes differ"))
    return cases


def main(argv):
    mode, source, build = argv[1], os.path.realpath(argv[2]), os.path.realpath(argv[3])
    cases = {"folders": folders, "paths": paths, "fixtures": fixtures}[mode](source, build)
    print(f"1..{len(cases)}")
    failed = 0
    for n, (name, ok, detail) in enumerate(cases, 1):
        print(f"{'ok' if ok else 'not ok'} {n} - {name}")
        if not ok:
            print(f"# {detail}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
