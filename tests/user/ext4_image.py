#!/usr/bin/env python3
"""SD card images with ext4 volumes made by the host's tools for the ext4
boots, and the host's judgement of them after the guest powered off.

Layout (MS-DOS table, label id 0x6f727665): p1 at 1 MiB (7 MiB, raw: the
manifest the guest checks against, NUL-terminated text), p2 at 8 MiB
(64 MiB ext4, 1 KiB blocks, a 4096-block journal), p3 at 72 MiB (4 MiB
ext4, a scratch volume whose super block the guest damages).

  ext4_image.py make-tree IMAGE        p2 from the seeded tree of
                                       scripts/mkext4-images, e2fsck -fD;
                                       p3 with a directory /dirsum whose
                                       block fails its checksum;
                                       in an extended p4, p5 and p6 8 MiB
                                       volumes with 8 and 16 KiB blocks
  ext4_image.py check-big-blocks IMAGE p5 and p6 byte for byte as made and
                                       clean by e2fsck -fn
  ext4_image.py make-journal IMAGE     p2 with a transaction written by
                                       debugfs (jo, jw, jc) onto free blocks
                                       and an unlinked file on the orphan list
  ext4_image.py make-root IMAGE INIT   p2 holding INIT as /sbin/ext4init
  ext4_image.py make-root-first IMAGE INIT
                                       a disk whose only partition, p1, holds
                                       that volume (the USB disk's sda1)
  ext4_image.py make-write IMAGE       p2 (1 KiB blocks) and a 32 MiB p3 with
                                       4 KiB blocks and an orphan file for the
                                       read-write suite
  ext4_image.py check-write IMAGE      e2fsck -fn on p2 and p3, then the
                                       guest's model (text at 1 MiB into p1)
                                       against debugfs and dumpe2fs, and p3's
                                       orphan file empty
  ext4_image.py check-extents IMAGE    check-write, where extent trees may
                                       have nodes e2fsck would merge
  ext4_image.py make-compat IMAGE      p2 an ext2 volume (1 KiB blocks), p3 an
                                       ext3 one (4 KiB blocks), p4 a 24 MiB
                                       ext4 one in 32 MiB with unzeroed
                                       inode tables and multi-mount
                                       protection
  ext4_image.py check-compat IMAGE     e2fsck -fn on p2, p3 and p4, then the
                                       guest's model against debugfs
  ext4_image.py make-inline IMAGE      p2 a 16 MiB ext4 volume with inline
                                       data: small files, directories and a
                                       long link inside their inodes
  ext4_image.py check-inline IMAGE     e2fsck -fn on p2, then the guest's
                                       model against debugfs
  ext4_image.py make-resize IMAGE      p2 a 20 MiB ext4 volume (1 KiB blocks)
                                       in a 136 MiB partition, with an empty
                                       directory and a host file; p3 and p4
                                       4 MiB volumes in 40 MiB partitions
                                       with too few descriptor blocks
  ext4_image.py check-resize IMAGE     e2fsck -fn on the grown p2-p4, then
                                       the guest's model against dumpe2fs
                                       and debugfs
  ext4_image.py make-extjournal IMAGE  p2 a 32 MiB ext4 volume (1 KiB blocks)
                                       whose journal is p3, a journal device
                                       made by mke2fs -O journal_dev, with a
                                       transaction written by debugfs; p4 a
                                       copy of p3 that names two users, the
                                       device p2 names
  ext4_image.py check-extjournal IMAGE e2fsck -fn on p2 with p3 as its
                                       journal, p2 naming p3, then the
                                       guest's model against debugfs
  ext4_image.py make-fastcommit IMAGE  p2 a 32 MiB ext4 volume (1 KiB blocks)
                                       made with -O fast_commit
  ext4_image.py check-fastcommit IMAGE e2fsck -fn on p2, then the guest's
                                       model against debugfs
  ext4_image.py make-eainode IMAGE     p2 a 32 MiB ext4 volume with 1 KiB
                                       blocks and p3 one with 4 KiB blocks,
                                       both -O ea_inode, each with a value
                                       debugfs stored in an attribute inode;
                                       p4 a copy of p3 whose attribute inode
                                       has another value hash
  ext4_image.py check-eainode IMAGE    e2fsck -fn on p2 and p3, then each
                                       value the guest set ("V" lines)
                                       against debugfs ea_get
  ext4_image.py make-writeout IMAGE    p2 a 32 MiB ext4 volume with 1 KiB
                                       blocks (two 100-byte files with stale
                                       bytes past their end in their block),
                                       p3 one with 4 KiB blocks, p4 a 16 MiB
                                       one without a journal
  ext4_image.py check-writeout IMAGE   e2fsck -fn on p2, p3 and p4, and the
                                       mount points the guest used recorded
                                       as where each was last mounted, and
                                       p3's /journalled with the journal-data
                                       flag
  ext4_image.py make-bigalloc IMAGE     p2 (1 KiB blocks), a 15 MiB p3 (4 KiB
                                       blocks, groups of 512 clusters) and a
                                       6 MiB p4 to grow, made with -O bigalloc
                                       -C 16384: 16, 4 and 16 blocks per
                                       cluster
  ext4_image.py check-bigalloc IMAGE   e2fsck -fn on p2, p3 and p4, then the
                                       guest's model against debugfs and
                                       dumpe2fs
  ext4_image.py make-bench IMAGE [replay]
                                       a card whose p2 is a 1 GiB volume (4
                                       KiB blocks) with the seeded tree, clean
                                       or needing replay, p3 and p4 64 MiB
                                       ones made with -O fast_commit and -O
                                       inline_data, for manual_bench_ext4_card
  ext4_image.py make-move IMAGE        seven layouts for the extent-move and
                                       sequence suites: p2 (1 KiB blocks) and
                                       p3 (4 KiB) with a journal, p5 (1 KiB)
                                       and p6 (4 KiB, no metadata checksums)
                                       without, p7 inline data, p8 bigalloc,
                                       p9 block maps
  ext4_image.py check-move IMAGE       e2fsck -fn and dumpe2fs -h on p2, p3
                                       and p5-p9, then the guest's model
                                       against debugfs; e2fsck -fn on p10
                                       (4 KiB blocks, no journal), which
                                       may be "not clean" after a shutdown
  ext4_image.py fsck-move IMAGE        the same without the guest's model
  ext4_image.py check-bench IMAGE      e2fsck -fn on p2, p3 and p4
  ext4_image.py check IMAGE            e2fsck -fn on p2
  ext4_image.py check-journal IMAGE    e2fsck -fn on p2, the named blocks hold
                                       the logged bytes, no recovery pending
  ext4_image.py unchanged IMAGE COPY   p1 and p2 byte for byte as made
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import types
import zlib

MIB = 1 << 20
SECTOR = 512
P1 = (1 * MIB, 7 * MIB)
P2 = (8 * MIB, 64 * MIB)
P3 = (72 * MIB, 4 * MIB)
DISK = 76 * MIB
UUID = "6f727665-7800-4000-8000-000000000002"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import ext4_judge  # noqa: E402


def images_module():
    path = os.path.join(HERE, "..", "..", "scripts", "mkext4-images")
    mod = types.ModuleType("mkext4images")
    mod.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), mod.__dict__)
    return mod


def run(*cmd, ok=(0,), **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    if r.returncode not in ok:
        sys.exit("ext4_image: %s failed (%d): %s%s" % (cmd[0], r.returncode, r.stdout.decode(errors="replace"),
                                                       r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="surrogateescape")


def mkfs(path, size, tree=None, extra=()):
    with open(path, "wb") as f:
        f.truncate(size)
    args = ["mkfs.ext4", "-q", "-F", "-U", UUID, "-E", "root_owner=0:0", *extra]
    if tree:
        args += ["-d", tree]
    run(*args, path)


def copy_sparse(src, dst):
    """src into dst at its position, leaving holes where src has zeros."""
    while True:
        chunk = src.read(MIB)
        if not chunk:
            return
        if chunk.count(0) == len(chunk):
            dst.seek(len(chunk), 1)
        else:
            dst.write(chunk)


def assemble(image, manifest, p2, p3=None, p3_part=P3, more=(), p2_part=P2, keep_made=True,
             logical=()):
    """The card: p1 the manifest, p2 and p3, and (file, (offset, size))
    pairs of further partitions; logical ones (p5 on) go in an extended p4
    that starts 1 MiB before the first; with keep_made a copy of it as made."""
    parts = [(p2, p2_part), (p3, p3_part), *more]
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(max(off + size for _, (off, size) in parts + list(logical)))
        layout = "label: dos\nlabel-id: 0x6f727665\n"
        for off, size in [P1] + [part for _, part in parts]:
            layout += "start=%d, size=%d, type=83\n" % (off // SECTOR, size // SECTOR)
        if logical:
            layout += "start=%d, type=5\n" % ((logical[0][1][0] - MIB) // SECTOR)
            for _, (off, size) in logical:
                layout += "start=%d, size=%d, type=83\n" % (off // SECTOR, size // SECTOR)
        parts += logical
        run("sfdisk", "-q", disk, input=layout.encode())
        with open(disk, "r+b") as d:
            d.seek(P1[0])
            d.write(manifest.encode("utf-8", "surrogateescape") + b"\0")
            for part, (off, _) in parts:
                if part:
                    with open(part, "rb") as p:
                        d.seek(off)
                        copy_sparse(p, d)
        os.replace(disk, image)
    # The image as made, for the judges that want it unchanged.
    if keep_made:
        shutil.copy(image, image + ".made")


def make_tree(image):
    mod = images_module()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        files = mod.make_tree(root)
        big = os.path.join(root, "bigdir")
        for name in os.listdir(big):
            if name.startswith("entry-"):
                files["bigdir/" + name] = b""
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, P2[1], root)
        run("e2fsck", "-fyD", p2, ok=(0, 1))
        run("e2fsck", "-fn", p2)
        names = sorted(files)
        cmds = ["stat \"/%s\"" % n for n in names] + ["stat /link_fast", "stat /link_slow", "stat /bigdir"]
        cmds += ["dump_extents /sparse1", "dump_extents /sparse2", "dump_extents /big.bin"]
        bmap_blocks = [0, 1, 8, 9, 20, 64, 65, 72]
        cmds += ["bmap /sparse1 %d" % b for b in bmap_blocks]
        outs = mod.split_output(mod.debugfs(p2, cmds))
        lines = []
        for n, text in zip(names, outs):
            ino, mode, links, size = mod.stat_fields(text)
            lines.append("F /%s %d %08x %d %o %d" % (n, size, zlib.crc32(files[n]) & 0xFFFFFFFF, ino, mode, links))
        k = len(names)
        for name, target in (("link_fast", "hello.txt"), ("link_slow", "./" * 40 + "files/f001")):
            ino, mode, links, size = mod.stat_fields(outs[k])
            lines.append("L /%s %s %d %d" % (name, target, size, ino))
            k += 1
        ino, mode, links, size = mod.stat_fields(outs[k])
        k += 1
        entries = len(os.listdir(big))
        lines.append("D /bigdir %d %d %d" % (ino, links, entries))
        for name in ("sparse1", "sparse2", "big.bin"):
            for lo, ph, ln in mod.extents_of(outs[k]):
                lines.append("E /%s %d %d %d" % (name, lo * 1024, ph * 1024, ln * 1024))
            k += 1
        for b in bmap_blocks:
            lines.append("B /sparse1 %d %s" % (b, outs[k].strip().splitlines()[-1].strip()))
            k += 1
        p3 = os.path.join(tmp, "p3.img")
        mkfs(p3, P3[1])
        # A directory of the scratch volume whose block fails its checksum:
        # one byte of its unused space flipped.
        run("debugfs", "-w", "-R", "mkdir /dirsum", p3)
        block = int(run("debugfs", "-R", "bmap /dirsum 0", p3).split()[-1])
        bs = int(re.search(r"Block size:\s+(\d+)", run("dumpe2fs", "-h", p3)).group(1))
        with open(p3, "r+b") as f:
            f.seek(block * bs + 30)
            b = f.read(1)[0]
            f.seek(block * bs + 30)
            f.write(bytes([b ^ 0xFF]))
        assemble(image, "\n".join(lines) + "\n", p2, p3, logical=big_block_volumes(tmp))
    return 0


# Volumes whose blocks are larger than a page, which a mount refuses.
BIG_BLOCK_PARTS = ((5, 8192, (77 * MIB, 8 * MIB)), (6, 16384, (86 * MIB, 8 * MIB)))


def big_block_volumes(tmp):
    root = os.path.join(tmp, "big-tree")
    os.makedirs(root)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello, large blocks\n")
    vols = []
    for n, bs, part in BIG_BLOCK_PARTS:
        path = os.path.join(tmp, "p%d.img" % n)
        mkfs(path, part[1], root, extra=("-b", str(bs)))
        if "Block size:               %d" % bs not in run("dumpe2fs", "-h", path):
            sys.exit("ext4_image: the host's mkfs made no %d-byte blocks" % bs)
        vols.append((path, part))
    return vols


def check_big_blocks(image):
    """The refused volumes as made, byte for byte, and clean."""
    with tempfile.TemporaryDirectory() as tmp:
        for n, _, (off, size) in BIG_BLOCK_PARTS:
            with open(image, "rb") as a, open(image + ".made", "rb") as b:
                a.seek(off)
                b.seek(off)
                if a.read(size) != b.read(size):
                    print("p%d changed" % n)
                    return 1
            path = os.path.join(tmp, "p%d.img" % n)
            extract(image, (off, size), path)
            found = ext4_judge.problems(path)
            if found:
                print("p%d: %s" % (n, "\n".join(found)))
                return 1
    return 0


def make_journal(image):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello, journal\n")
        with open(os.path.join(root, "doomed"), "wb") as f:
            f.write(bytes(range(256)) * 20)
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, P2[1], root)
        # /doomed loses its name and its last link and heads the orphan
        # list, as if the system stopped while it was still open.
        ino = int(re.search(r"Inode: (\d+)", run("debugfs", "-R", "stat /doomed", p2)).group(1))
        orphan = os.path.join(tmp, "orphan")
        with open(orphan, "w") as f:
            f.write("unlink /doomed\nsif <%d> links_count 0\nssv last_orphan %d\n" % (ino, ino))
        run("debugfs", "-w", "-f", orphan, p2)
        if not re.search(r"First orphan inode:\s+%d$" % ino, run("dumpe2fs", "-h", p2), re.M):
            sys.exit("ext4_image: the volume has no orphan")
        out = run("debugfs", "-R", "ffb 3 30000", p2)
        free = [int(x) for x in re.findall(r"\d+", out.split(":", 1)[1])][:3]
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            for b in free:
                f.write((b"JRNL" + b.to_bytes(4, "big")) * 128)
        cmds = os.path.join(tmp, "cmds")
        with open(cmds, "w") as f:
            f.write("jo\njw -b %s %s\njc\n" % (",".join(map(str, free)), data))
        run("debugfs", "-w", "-f", cmds, p2)
        if "needs_recovery" not in run("dumpe2fs", "-h", p2):
            sys.exit("ext4_image: the volume does not need recovery")
        assemble(image, "J %s\n" % " ".join(map(str, free)), p2)
    return 0


def root_tree(tmp, init):
    root = os.path.join(tmp, "tree")
    for d in ("sbin", "dev", "proc", "tmp"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(init, os.path.join(root, "sbin", "ext4init"))
    os.chmod(os.path.join(root, "sbin", "ext4init"), 0o755)
    os.mknod(os.path.join(root, "dev", "console"), 0o20600, os.makedev(5, 1))
    return root


def make_root(image, init):
    with tempfile.TemporaryDirectory() as tmp:
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, P2[1], root_tree(tmp, init))
        assemble(image, "R\n", p2)
    return 0


def make_root_first(image, init):
    with tempfile.TemporaryDirectory() as tmp:
        p1 = os.path.join(tmp, "p1.img")
        mkfs(p1, P2[1], root_tree(tmp, init))
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(P1[0] + P2[1])
        layout = "label: dos\nlabel-id: 0x6f727665\nstart=%d, size=%d, type=83\n" % (P1[0] // SECTOR,
                                                                                    P2[1] // SECTOR)
        run("sfdisk", "-q", disk, input=layout.encode())
        with open(disk, "r+b") as d, open(p1, "rb") as p:
            d.seek(P1[0])
            shutil.copyfileobj(p, d)
        os.replace(disk, image)
    return 0


# The benchmark card: a 1 GiB volume (4 KiB blocks) holding the seeded
# tree, then 64 MiB ones with fast commits and with inline data.
BENCH_P2 = (8 * MIB, 1024 * MIB)
BENCH_P3 = (BENCH_P2[0] + BENCH_P2[1], 64 * MIB)
BENCH_P4 = (BENCH_P3[0] + BENCH_P3[1], 64 * MIB)


def make_bench(image, replay):
    mod = images_module()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        mod.make_tree(root)
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, BENCH_P2[1], root)
        run("e2fsck", "-fyD", p2, ok=(0, 1))
        run("e2fsck", "-fn", p2)
        if replay:
            out = run("debugfs", "-R", "ffb 3 30000", p2)
            free = [int(x) for x in re.findall(r"\d+", out.split(":", 1)[1])][:3]
            data = os.path.join(tmp, "data")
            with open(data, "wb") as f:
                f.write(b"\x5a" * 4096 * len(free))
            cmds = os.path.join(tmp, "cmds")
            with open(cmds, "w") as f:
                f.write("jo\njw -b %s %s\njc\n" % (",".join(map(str, free)), data))
            run("debugfs", "-w", "-f", cmds, p2)
            if "needs_recovery" not in run("dumpe2fs", "-h", p2):
                sys.exit("ext4_image: the bench volume does not need recovery")
        p3 = os.path.join(tmp, "p3.img")
        mkfs(p3, BENCH_P3[1], extra=("-b", "4096", "-O", "fast_commit"))
        p4 = os.path.join(tmp, "p4.img")
        mkfs(p4, BENCH_P4[1], extra=("-b", "4096", "-O", "inline_data", "-I", "256"))
        assemble(image, "R\n", p2, p3, p3_part=BENCH_P3, more=((p4, BENCH_P4),), p2_part=BENCH_P2, keep_made=False)
    return 0


def check_bench(image):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for n, part in ((2, BENCH_P2), (3, BENCH_P3), (4, BENCH_P4)):
            vol = os.path.join(tmp, "p%d.img" % n)
            extract(image, part, vol)
            found = ext4_judge.problems(vol)
            if found:
                print("p%d: %s" % (n, "\n".join(found)))
                ok = False
            os.unlink(vol)
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


P3_WRITE = (72 * MIB, 32 * MIB)
P4_WRITE = (104 * MIB, 4 * MIB)


# Names make_write takes as default mount options of p2 rather than features.
MOUNT_DEFAULTS = ("journal_data",)


def make_write(image, p2_features=()):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello, ext4\n")
        with open(os.path.join(root, "host-small"), "w") as f:
            f.write("small\n")
        with open(os.path.join(root, "host-large"), "w") as f:
            f.write("large\n")
        p2 = os.path.join(tmp, "p2.img")
        features = [f for f in p2_features if f not in MOUNT_DEFAULTS]
        mkfs(p2, P2[1], root, extra=("-b", "1024") + tuple(a for f in features for a in ("-O", f)))
        for f in p2_features:
            if f in MOUNT_DEFAULTS:
                run("tune2fs", "-o", f, p2)
        # Attributes set by the host: one inside the inode, one too large
        # for it (in the attribute block).
        run("debugfs", "-w", "-R", "ea_set /host-small user.host from-the-host", p2)
        run("debugfs", "-w", "-R", "ea_set /host-large user.big " + "b" * 300, p2)
        p3 = os.path.join(tmp, "p3.img")
        # p3 keeps its orphans in an orphan file.
        mkfs(p3, P3_WRITE[1], root, extra=("-b", "4096", "-N", "8192", "-O", "orphan_file"))
        # p4 wants 64 bytes of extra inode fields where the host's inodes
        # have 32: /grow1's two attributes no longer both fit in its inode.
        p4 = os.path.join(tmp, "p4.img")
        mkfs(p4, P4_WRITE[1], extra=("-b", "1024", "-I", "256"))
        cmds = os.path.join(tmp, "p4cmds")
        with open(cmds, "w") as f:
            f.write("write /dev/null grow1\nwrite /dev/null grow2\n"
                    "ea_set /grow1 user.a %s\nea_set /grow1 user.b %s\nea_set /grow2 user.c %s\n"
                    "ssv want_extra_isize 64\n" % ("a" * 16, "b" * 16, "c" * 16))
        run("debugfs", "-w", "-f", cmds, p4)
        if "Size of extra inode fields: 32" not in run("debugfs", "-R", "stat /grow1", p4):
            print("p4: /grow1 does not have 32 bytes of extra fields")
            return 1
        assemble(image, "W\n", p2, p3, P3_WRITE, more=((p4, P4_WRITE),))
    return 0


# The bigalloc card's p4: a 6 MiB volume (groups of 256 clusters of 16
# blocks) in a 24 MiB partition, for online growth.
P4_BIGALLOC = (104 * MIB, 24 * MIB)


def make_bigalloc(image):
    with tempfile.TemporaryDirectory() as tmp:
        vols = []
        # p3 is a 15 MiB volume in its 32 MiB partition (filling it stays
        # short, and the guest grows it): groups of 512 clusters, the last
        # one short.
        for vol, size, extra in ((2, P2[1], ("-b", "1024")), (3, 15 * MIB, ("-b", "4096", "-g", "512")),
                                 (4, 6 * MIB, ("-b", "1024", "-g", "256"))):
            path = os.path.join(tmp, "p%d.img" % vol)
            mkfs(path, size, extra=(*extra, "-O", "bigalloc", "-C", "16384"))
            vols.append(path)
        if not re.search(r"Blocks per group:\s+4096$", run("dumpe2fs", "-h", vols[2]), re.M):
            sys.exit("ext4_image: the host's tool made other groups for p4")
        assemble(image, "W\n", vols[0], vols[1], P3_WRITE, more=((vols[2], P4_BIGALLOC),))
    return 0


# The compatibility card: ext2, ext3 and an ext4 volume with inline data.
P2_COMPAT = (8 * MIB, 32 * MIB)
P3_COMPAT = (40 * MIB, 32 * MIB)
P4_COMPAT = (72 * MIB, 32 * MIB)
COMPAT_PARTS = ((2, P2_COMPAT), (3, P3_COMPAT), (4, P4_COMPAT))
# A file the host writes through its block map: direct blocks, the single
# and the start of the double indirect tree (1 KiB blocks).
HOST_MAPPED = bytes((k * 37 + (k >> 10)) & 0xFF for k in range(300 * 1024))


def make_compat(image):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello, old formats\n")
        with open(os.path.join(root, "mapped.bin"), "wb") as f:
            f.write(HOST_MAPPED)
        vols = []
        # p4: inode tables left for the kernel to zero, multi-mount
        # protection, a volume smaller than its partition.
        for n, (kind, size, extra) in enumerate((("ext2", None, ("-b", "1024")), ("ext3", None, ("-b", "4096")),
                                                 ("ext4", 24 * MIB, ("-b", "1024", "-O", "mmp", "-E",
                                                                     "lazy_itable_init=1,nodiscard")))):
            path = os.path.join(tmp, "p%d.img" % (n + 2))
            mkfs(path, size or COMPAT_PARTS[n][1][1], root, extra=("-t", kind, *extra))
            vols.append(path)
        manifest = "F /mapped.bin %d %08x\n" % (len(HOST_MAPPED), zlib.crc32(HOST_MAPPED) & 0xFFFFFFFF)
        assemble(image, manifest, vols[0], vols[1], P3_COMPAT, more=((vols[2], P4_COMPAT),), p2_part=P2_COMPAT)
    return 0


INLINE_SIZES = (0, 1, 59, 60, 61, 100, 128)
INLINE_LINK = "t" * 80


def make_inline(image):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(root, "few"))
        os.makedirs(os.path.join(root, "empty"))
        os.makedirs(os.path.join(root, "many"))
        lines = []
        for n in INLINE_SIZES + (200, 5000):
            data = bytes((k * 7 + n) & 0xFF for k in range(n))
            with open(os.path.join(root, "f%d" % n), "wb") as f:
                f.write(data)
            lines.append("F /f%d %d %08x" % (n, n, zlib.crc32(data) & 0xFFFFFFFF))
        for name in ("a", "bb", "ccc"):
            with open(os.path.join(root, "few", name), "w") as f:
                f.write(name + "\n")
        for k in range(40):
            open(os.path.join(root, "many", "name-%02d" % k), "w").close()
        os.symlink(INLINE_LINK, os.path.join(root, "longlink"))
        lines += ["D /few 3", "D /empty 0", "D /many 40", "L /longlink " + INLINE_LINK]
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, 16 * MIB, root, extra=("-b", "4096", "-O", "inline_data", "-I", "256"))
        out = run("debugfs", "-R", "stat /f100", p2)
        if "Size of inline data: 100" not in out:
            sys.exit("ext4_image: the host's tool made no inline file")
        assemble(image, "\n".join(lines) + "\n", p2)
    return 0


RESIZE_PART = (8 * MIB, 136 * MIB)
# Two 4 MiB volumes (1 KiB blocks, groups of 1024 blocks, 16 descriptors a
# block) in 40 MiB partitions, whose growth needs more descriptor blocks
# than they have: p3 without a resize inode, p4 with one reserved block.
RESIZE_META_PARTS = ((144 * MIB, 40 * MIB), (184 * MIB, 40 * MIB))


def make_resize(image):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(root, "gone"))
        data = bytes((k * 31 + 7) & 0xFF for k in range(200 * 1024))
        with open(os.path.join(root, "data.bin"), "wb") as f:
            f.write(data)
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, 20 * MIB, root, extra=("-b", "1024"))
        head = run("dumpe2fs", "-h", p2)
        if "resize_inode" not in head or not re.search(r"Reserved GDT blocks:\s+[1-9]", head):
            sys.exit("ext4_image: the host's tool reserved no descriptor blocks")
        manifest = "F /data.bin %d %08x\n" % (len(data), zlib.crc32(data) & 0xFFFFFFFF)
        p3, p4 = os.path.join(tmp, "p3.img"), os.path.join(tmp, "p4.img")
        mkfs(p3, 4 * MIB, extra=("-b", "1024", "-g", "1024", "-O", "^resize_inode"))
        mkfs(p4, 4 * MIB, extra=("-b", "1024", "-g", "1024", "-E", "resize=24576"))
        if "resize_inode" in run("dumpe2fs", "-h", p3) or \
                not re.search(r"Reserved GDT blocks:\s+1$", run("dumpe2fs", "-h", p4), re.M):
            sys.exit("ext4_image: the host's tool laid out the descriptor blocks otherwise")
        assemble(image, manifest, p2, p2_part=RESIZE_PART, p3=p3, p3_part=RESIZE_META_PARTS[0],
                 more=((p4, RESIZE_META_PARTS[1]),))
    return 0


# The external journal card: the volume, its journal device and a copy of
# that device with a second user.
EJ_PARTS = ((8 * MIB, 32 * MIB), (40 * MIB, 4 * MIB), (44 * MIB, 4 * MIB))
EJ_UUID = "6f727665-7800-4000-8000-00000000000a"


def make_extjournal(image):
    """The host's mkfs.ext4 -J device= wants a block device; on an image
    file the same fields are set as it sets them: the volume's journal
    UUID, device number (p4 as the card numbers it, 179:4) and no journal
    inode, and the volume's UUID as the journal's only user."""
    p2_part, p3_part, p4_part = EJ_PARTS
    with tempfile.TemporaryDirectory() as tmp:
        p3 = os.path.join(tmp, "p3.img")
        with open(p3, "wb") as f:
            f.truncate(p3_part[1])
        run("mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "1024", "-U", EJ_UUID, p3)
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, p2_part[1], extra=("-b", "1024", "-O", "^has_journal"))
        cmds = os.path.join(tmp, "cmds")
        with open(cmds, "w") as f:
            f.write("feature has_journal\nssv journal_uuid %s\nssv journal_dev 0xb304\nssv journal_inum 0\n" % EJ_UUID)
        run("debugfs", "-w", "-f", cmds, p2)
        with open(p3, "r+b") as f:
            f.seek(2048 + 64)
            f.write((1).to_bytes(4, "big"))
            f.seek(2048 + 256)
            f.write(bytes.fromhex(UUID.replace("-", "")))
        # A transaction in the journal device, replayed by the first mount.
        out = run("debugfs", "-R", "ffb 3 20000", p2)
        free = [int(x) for x in re.findall(r"\d+", out.split(":", 1)[1])][:3]
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            for b in free:
                f.write((b"JRNL" + b.to_bytes(4, "big")) * 128)
        with open(cmds, "w") as f:
            f.write("jo -f %s\njw -b %s %s\njc\n" % (p3, ",".join(map(str, free)), data))
        run("debugfs", "-w", "-f", cmds, p2)
        if "needs_recovery" not in run("dumpe2fs", "-h", p2):
            sys.exit("ext4_image: the volume does not need recovery")
        p4 = os.path.join(tmp, "p4.img")
        shutil.copy(p3, p4)
        with open(p4, "r+b") as f:
            f.seek(2048 + 64)
            f.write((2).to_bytes(4, "big"))
            f.seek(2048 + 256 + 16)
            f.write(bytes(range(16)))
        assemble(image, "J %s\n" % " ".join(map(str, free)), p2, p3, p3_part, more=((p4, p4_part),),
                 p2_part=p2_part)
    return 0


def check_extjournal(image):
    p2_part, p3_part, _ = EJ_PARTS
    with tempfile.TemporaryDirectory() as tmp:
        p2 = os.path.join(tmp, "p2.img")
        extract(image, p2_part, p2)
        head = run("dumpe2fs", "-h", p2)
        ok = True
        if not re.search(r"Journal device:\s+0xb303", head) or "needs_recovery" in head:
            print("p2 does not name p3 (179:3) as its clean journal:\n" + head)
            ok = False
    return check_write(image, ((2, p2_part),), (), {2: p3_part}) if ok else 1


FC_PART = (8 * MIB, 32 * MIB)


def make_fastcommit(image):
    with tempfile.TemporaryDirectory() as tmp:
        p2 = os.path.join(tmp, "p2.img")
        mkfs(p2, FC_PART[1], extra=("-b", "1024", "-O", "fast_commit"))
        if "fast_commit" not in run("dumpe2fs", "-h", p2):
            sys.exit("ext4_image: the host's mkfs made no fast_commit volume")
        assemble(image, "W\n", p2, p2_part=FC_PART, p3_part=(FC_PART[0] + FC_PART[1], 1 * MIB))
    return 0


# Attribute inodes: two volumes with -O ea_inode.
EA_PARTS = ((2, (8 * MIB, 32 * MIB)), (3, (40 * MIB, 32 * MIB)))
EA_BAD_PART = (72 * MIB, 32 * MIB)


def ea_pattern(n, seed=0):
    return bytes((k * 13 + 5 + seed * (k >> 8)) & 0xFF for k in range(n))


def make_eainode(image):
    with tempfile.TemporaryDirectory() as tmp:
        vols = []
        for (vol, part), bs, host_len in zip(EA_PARTS, (1024, 4096), (1024, 4096)):
            path = os.path.join(tmp, "p%d.img" % vol)
            mkfs(path, part[1], extra=("-b", str(bs), "-O", "ea_inode"))
            value = os.path.join(tmp, "value")
            with open(value, "wb") as f:
                f.write(ea_pattern(host_len))
            run("debugfs", "-w", "-R", "write /dev/null host-ea", path)
            # (debugfs stores at most one block of a value read from a file.)
            run("debugfs", "-w", "-R", "ea_set -f %s host-ea user.big" % value, path)
            # debugfs does not charge the file for the value's inode: e2fsck
            # mends the block count, after which the volume is clean.
            run("e2fsck", "-fy", path, ok=(0, 1))
            if not fsck_clean(path, vol):
                return 1
            vols.append(path)
        # p4: p3 with the value hash of its attribute inode changed.
        p4 = os.path.join(tmp, "p4.img")
        shutil.copy(vols[1], p4)
        if "Flags: 0x280000" not in run("debugfs", "-R", "stat <13>", p4):
            print("p4: inode 13 is not the attribute inode")
            return 1
        run("debugfs", "-w", "-R", "sif <13> atime 12345", p4)
        assemble(image, "E\n", vols[0], vols[1], EA_PARTS[1][1], more=((p4, EA_BAD_PART),), p2_part=EA_PARTS[0][1])
    return 0


def check_eainode(image):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        with open(image, "rb") as f:
            f.seek(P1[0] + MIB)
            text = f.read(256 * 1024).split(b"\0")[0].decode()
        lines = [l.split(" ") for l in text.splitlines() if l]
        values = [l for l in lines if l[0] == "V"]
        if not values:
            print("the guest left no values")
            return 1
        for vol, part in EA_PARTS:
            path = os.path.join(tmp, "p%d.img" % vol)
            extract(image, part, path)
            ok &= fsck_clean(path, vol)
            mine = [l for l in values if l[1] == str(vol)]
            for k, (_, _, name, attr, size, crc) in enumerate(mine):
                out = os.path.join(tmp, "v%d-%d" % (vol, k))
                run("debugfs", "-R", "ea_get -f %s \"%s\" %s" % (out, name, attr), path)
                data = open(out, "rb").read() if os.path.exists(out) else b""
                if len(data) != int(size) or (zlib.crc32(data) & 0xFFFFFFFF) != int(crc, 16):
                    print("p%d: %s %s reads %d bytes (crc %08x), the guest set %s (%s)" %
                          (vol, name, attr, len(data), zlib.crc32(data) & 0xFFFFFFFF, size, crc))
                    ok = False
            print("p%d: %d values judged" % (vol, len(mine)))
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


# Write-out: two journalled volumes and one without a journal.
WO_PARTS = ((2, (8 * MIB, 32 * MIB)), (3, (40 * MIB, 32 * MIB)), (4, (72 * MIB, 16 * MIB)))
WO_MOUNTS = {2: "/mnt-wo1", 3: "/mnt-wo4", 4: "/mnt-wo0"}
WO_STALE = ("grown-by-fallocate", "grown-by-truncate")


# The move card, seven layouts: p2 1 KiB and p3 4 KiB blocks with a
# journal, p5 1 KiB and p6 4 KiB blocks without one (p6 also without
# metadata checksums), p7 inline data, p8 bigalloc (16 KiB clusters), p9
# block maps (1 KiB blocks, no extents).
MOVE_PARTS = ((2, (8 * MIB, 32 * MIB), ("-b", "1024")), (3, (40 * MIB, 32 * MIB), ("-b", "4096")),
              (5, (74 * MIB, 16 * MIB), ("-b", "1024", "-O", "^has_journal")),
              (6, (91 * MIB, 16 * MIB), ("-b", "4096", "-O", "^has_journal,^metadata_csum")),
              (7, (108 * MIB, 16 * MIB), ("-b", "4096", "-I", "256", "-O", "inline_data")),
              (8, (125 * MIB, 16 * MIB), ("-b", "4096", "-O", "bigalloc", "-C", "16384")),
              (9, (142 * MIB, 16 * MIB), ("-b", "1024", "-O", "^extent,^64bit")))
# p10 (4 KiB blocks, no journal) is shut down by the extent-move suite: a
# volume without a journal keeps the state "not clean" that its shutdown
# left until it is checked, so only its consistency is judged.
MOVE_SHUT_PART = (10, (159 * MIB, 8 * MIB), ("-b", "4096", "-O", "^has_journal"))


def make_move(image):
    with tempfile.TemporaryDirectory() as tmp:
        vols = {}
        for n, part, extra in MOVE_PARTS + (MOVE_SHUT_PART,):
            vols[n] = os.path.join(tmp, "p%d.img" % n)
            mkfs(vols[n], part[1], extra=extra)
        parts = {n: part for n, part, _ in MOVE_PARTS + (MOVE_SHUT_PART,)}
        # The sequence suite's seed: EXT4_SEQ_SEED repeats one.
        seed = int(os.environ.get("EXT4_SEQ_SEED", "0")) or random.SystemRandom().randrange(1, 1 << 31)
        print("ext4_image: sequence seed %d" % seed)
        assemble(image, "W\nR %d\n" % seed, vols[2], vols[3], parts[3], p2_part=parts[2],
                 logical=tuple((vols[n], parts[n]) for n in sorted(parts) if n > 4))
    return 0


def check_move(image, model):
    """check-write on the move card's volumes (without the guest's model:
    e2fsck -fn and dumpe2fs -h alone), and p10 judged as a volume that may
    be "not clean"."""
    parts = tuple((n, part) for n, part, _ in MOVE_PARTS)
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        if model:
            ok = check_write(image, parts, ()) == 0
        else:
            for n, part in parts:
                path = os.path.join(tmp, "p%d.img" % n)
                extract(image, part, path)
                ok &= fsck_clean(path, n)
        n, part, _ = MOVE_SHUT_PART
        path = os.path.join(tmp, "p%d.img" % n)
        extract(image, part, path)
        found = ext4_judge.problems(path, output=True, cut=True)
        if found:
            print("p%d: %s" % (n, "\n".join(found)))
        ok &= not found
    print("move card judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def make_writeout(image):
    with tempfile.TemporaryDirectory() as tmp:
        vols = []
        for (vol, part), extra in zip(WO_PARTS, (("-b", "1024"), ("-b", "4096"), ("-b", "1024", "-O", "^has_journal"))):
            path = os.path.join(tmp, "p%d.img" % vol)
            mkfs(path, part[1], extra=extra)
            vols.append(path)
        # p2: files of 100 bytes whose last block holds stale bytes past the
        # end, which growing the files must not bring to light.
        src = os.path.join(tmp, "short")
        with open(src, "wb") as f:
            f.write(b"s" * 100)
        for name in WO_STALE:
            run("debugfs", "-w", "-R", "write %s %s" % (src, name), vols[0])
            block = int(run("debugfs", "-R", "bmap %s 0" % name, vols[0]).split()[-1])
            with open(vols[0], "r+b") as f:
                f.seek(block * 1024 + 100)
                f.write(b"\xaa" * (1024 - 100))
        assemble(image, "W\n", vols[0], vols[1], WO_PARTS[1][1], more=((vols[2], WO_PARTS[2][1]),),
                 p2_part=WO_PARTS[0][1])
    return 0


def check_writeout(image):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for vol, part in WO_PARTS:
            path = os.path.join(tmp, "p%d.img" % vol)
            extract(image, part, path)
            ok &= fsck_clean(path, vol)
            # The first open for writing recorded the mount point.
            m = re.search(r"^Last mounted on:\s*(\S*)", run("dumpe2fs", "-h", path), re.M)
            if not m or m.group(1) != WO_MOUNTS[vol]:
                print("p%d: last mounted on %s, not %s" % (vol, m.group(1) if m else "?", WO_MOUNTS[vol]))
                ok = False
        # The file the guest left with its data journalled.
        p3 = os.path.join(tmp, "p3.img")
        if "Flags: 0x84000" not in run("debugfs", "-R", "stat /journalled", p3):
            print("p3: /journalled does not have the journal-data flag")
            ok = False
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def judge_model(vol, path, lines, tmp):
    """The guest's model of one volume against debugfs and dumpe2fs."""
    ok = True
    files = [l for l in lines if l[0] == "F"]
    cmds = []
    for k, l in enumerate(files):
        cmds.append("dump \"%s\" %s/f%d" % (l[2], tmp, k))
    for l in lines:
        if l[0] in "FDLW":
            cmds.append("stat \"%s\"" % l[2])
    out = debugfs_batch(path, cmds)
    stats = [p for p in split_output(out) if not p.startswith("dump ")]
    for k, l in enumerate(files):
        name, size, crc, links = l[2], int(l[3]), int(l[4], 16), int(l[5])
        try:
            with open("%s/f%d" % (tmp, k), "rb") as f:
                data = f.read()
        except OSError:
            data = None
        # debugfs dumps the whole 60 bytes of a small inline file.
        if data is not None and len(data) == 60 and size < 60 and not any(data[size:]):
            data = data[:size]
        if data is None or len(data) != size or (zlib.crc32(data) & 0xFFFFFFFF) != crc:
            print("p%d: %s reads back %s bytes, the model has %d" % (vol, name, None if data is None else len(data), size))
            ok = False
    k = 0
    for l in lines:
        if l[0] not in "FDLW":
            continue
        text = stats[k] if k < len(stats) else ""
        k += 1
        m = re.search(r"Type: (\w+)", text)
        # "W": a whiteout, a character device 0:0.
        kind = {"F": "regular", "D": "directory", "L": "symlink", "W": "character"}[l[0]]
        if not m or m.group(1) != kind:
            print("p%d: %s is %s, the model says %s" % (vol, l[2], m.group(1) if m else "missing", kind))
            ok = False
            continue
        if l[0] == "F":
            links = int(re.search(r"Links: (\d+)", text).group(1))
            if links != int(l[5]):
                print("p%d: %s has %d links, the model %s" % (vol, l[2], links, l[5]))
                ok = False
        if l[0] == "L":
            fast = re.search(r'Fast link dest: "(.*)"', text)
            target = fast.group(1) if fast else run("debugfs", "-R", "cat \"%s\"" % l[2], path)
            if target != l[3]:
                print("p%d: link %s leads to %r, the model to %r" % (vol, l[2], target, l[3]))
                ok = False
    # "J vol path size block-size": a preallocated file whose size is the
    # end of its last extent (debugfs ex: the leaves' logical ranges), so
    # that no block lies past the size.
    for l in [l for l in lines if l[0] == "J"]:
        text = run("debugfs", "-R", "stat \"%s\"" % l[2], path)
        size = re.search(r"Size: (\d+)", text)
        rows = re.findall(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)",
                          run("debugfs", "-R", "ex \"%s\"" % l[2], path), re.M)
        end = max((int(e) + 1 for lv, d, _, e in rows if lv == d), default=0) * int(l[4])
        if not size or int(size.group(1)) != int(l[3]) or end != int(l[3]):
            print("p%d: %s has size %s and extents to byte %d, the guest saw size %s" %
                  (vol, l[2], size.group(1) if size else None, end, l[3]))
            ok = False
    # Attributes: each file's "user." names and values as ea_list shows them.
    want = {}
    for l in lines:
        if l[0] == "F":
            want.setdefault(l[2], {})
        elif l[0] == "X":
            want.setdefault(l[2], {})[l[3]] = l[4]
    # ea_list names them (it leaves out long values), ea_get reads each.
    names = sorted(want)
    outs = split_output(debugfs_batch(path, ["ea_list \"%s\"" % n for n in names])) if names else []
    gets = [(n, a) for n in names for a in sorted(want[n])]
    values = split_output(debugfs_batch(path, ["ea_get \"%s\" %s" % g for g in gets])) if gets else []
    for n, text in zip(names, outs):
        listed = sorted(re.findall(r'^\s+(user\.\S+) \(\d+\)', text, re.M))
        if listed != sorted(want[n]):
            print("p%d: %s lists attributes %s, the model %s" % (vol, n, listed, sorted(want[n])))
            ok = False
    for (n, a), text in zip(gets, values):
        m = re.search(r'^%s \((\d+)\)(?: = "(.*)")?$' % re.escape(a), text, re.M)
        if not m or (m.group(2) or "") != want[n][a]:
            print("p%d: %s: %s reads %r, the model %r" % (vol, n, a, m.group(2) if m else None, want[n][a]))
            ok = False
    # Files that share one attribute block.
    for l in lines:
        if l[0] != "A":
            continue
        blocks = [re.search(r"File ACL: (\d+)", run("debugfs", "-R", "stat \"%s\"" % n, path)) for n in l[2:4]]
        acl = [int(b.group(1)) if b else 0 for b in blocks]
        if not acl[0] or acl[0] != acl[1]:
            print("p%d: %s and %s have attribute blocks %s, not one shared" % (vol, l[2], l[3], acl))
            ok = False
    # Attributes the guest set that are not "user." ones (ACLs): listed.
    acls = [l for l in lines if l[0] == "C"]
    outs = split_output(debugfs_batch(path, ["ea_list \"%s\"" % l[2] for l in acls])) if acls else []
    for l, text in zip(acls, outs):
        if l[3] not in text:
            print("p%d: %s does not list %s: %s" % (vol, l[2], l[3], text.strip()))
            ok = False
    # Generations and flags ("G path generation flags"), the extents flag
    # of migrated files ("E path").
    for l in lines:
        if l[0] not in "GE":
            continue
        text = run("debugfs", "-R", "stat \"%s\"" % l[2], path)
        gen = re.search(r"Generation: (\d+)", text)
        flags = re.search(r"Flags: (0x[0-9a-f]+)", text)
        flags = int(flags.group(1), 16) if flags else -1
        if l[0] == "G" and (not gen or gen.group(1) != l[3] or flags != int(l[4], 16)):
            print("p%d: %s: generation %s flags %#x, the guest set %s %s" % (vol, l[2], gen and gen.group(1), flags,
                                                                           l[3], l[4]))
            ok = False
        if l[0] == "E" and not (flags & 0x80000):
            print("p%d: %s is not extent-mapped (flags %#x)" % (vol, l[2], flags))
            ok = False
    # Label, UUID and mount count ("N label [uuid count]"), in the primary
    # super block and in every backup dumpe2fs finds.
    for l in [l for l in lines if l[0] == "N"]:
        heads = [run("dumpe2fs", "-h", path)]
        size = int(re.search(r"Block size:\s+(\d+)", heads[0]).group(1))
        for g in re.findall(r"Backup superblock at (\d+)", run("dumpe2fs", path)):
            heads.append(run("dumpe2fs", "-h", "-o", "superblock=" + g, "-o", "blocksize=%d" % size, path))
        for head in heads:
            name = re.search(r"Filesystem volume name:\s+(\S+)", head)
            if not name or name.group(1) != l[2]:
                print("p%d: a super block names the volume %s, the guest %s" % (vol, name and name.group(1), l[2]))
                ok = False
        if len(l) > 3:
            uuid = re.search(r"Filesystem UUID:\s+(\S+)", heads[0]).group(1)
            count = re.search(r"Mount count:\s+(\d+)", heads[0]).group(1)
            if (uuid, count) != (l[3], l[4]):
                print("p%d: UUID %s mount count %s, the guest set %s %s" % (vol, uuid, count, l[3], l[4]))
                ok = False
    # "R start length owner": the guest's space map; its free stretches are
    # the free ranges dumpe2fs lists (joined across groups), and it covers
    # the volume from the first data block on.
    recs = [(int(l[2]), int(l[3]), int(l[4], 16)) for l in lines if l[0] == "R"]
    if recs:
        free = []
        for a, b in re.findall(r"(\d+)(?:-(\d+))?", " ".join(
                re.findall(r"^\s+Free blocks: (.*)$", run("dumpe2fs", path), re.M))):
            a, b = int(a), int(b or a)
            if free and free[-1][1] + 1 == a:
                free[-1][1] = b
            else:
                free.append([a, b])
        mine = [[p, p + n - 1] for p, n, o in recs if o == 1]
        if mine != free:
            print("p%d: the space map's free stretches %s, dumpe2fs %s" % (vol, mine[:8], free[:8]))
            ok = False
    # "Q path size": the inode's extra fields take size bytes.
    for l in [l for l in lines if l[0] == "Q"]:
        m = re.search(r"Size of extra inode fields: (\d+)", run("debugfs", "-R", "stat \"%s\"" % l[2], path))
        if not m or m.group(1) != l[3]:
            print("p%d: %s has %s bytes of extra fields, the guest grew them to %s" % (vol, l[2], m and m.group(1), l[3]))
            ok = False
    # "I path": still inline data; "E path" (below) extent-mapped.
    for l in [l for l in lines if l[0] == "I"]:
        text = run("debugfs", "-R", "stat \"%s\"" % l[2], path)
        flags = re.search(r"Flags: (0x[0-9a-f]+)", text)
        if not flags or not int(flags.group(1), 16) & 0x10000000:
            print("p%d: %s is no longer inline: %s" % (vol, l[2], flags and flags.group(1)))
            ok = False
    # "P path address": the guest's FIEMAP address of an inline file is its
    # inode's block array (debugfs imap: the inode's block and offset).
    for l in [l for l in lines if l[0] == "P"]:
        m = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", run("debugfs", "-R", "imap \"%s\"" % l[2], path))
        size = int(re.search(r"Block size:\s+(\d+)", run("dumpe2fs", "-h", path)).group(1))
        if not m or int(m.group(1)) * size + int(m.group(2), 16) + 40 != int(l[3]):
            print("p%d: %s: FIEMAP gave %s, the inode's block array is at %s" % (vol, l[2], l[3], m and m.groups()))
            ok = False
    # "M": the MMP block says nobody has the volume.
    for l in [l for l in lines if l[0] == "M"]:
        text = run("debugfs", "-R", "dump_mmp", path)
        if not re.search(r"^sequence: ff4d4d50$", text, re.M) or not re.search(r"^magic: 0x4d4d50$", text, re.M):
            print("p%d: the MMP block is not clean:\n%s" % (vol, text))
            ok = False
    # "Z": every group's inode table zeroed.
    for l in [l for l in lines if l[0] == "Z"]:
        groups = re.findall(r"^Group (\d+): (.*)$", run("dumpe2fs", path), re.M)
        unzeroed = [g for g, f in groups if "ITABLE_ZEROED" not in f]
        if not groups or unzeroed:
            print("p%d: groups %s have inode tables not zeroed" % (vol, unzeroed))
            ok = False
    # Indexed directories: the root's limit and the names debugfs lists.
    for l in lines:
        if l[0] != "H":
            continue
        text = run("debugfs", "-R", "htree \"%s\"" % l[2], path)
        limit = re.search(r"Number of entries \(limit\): (\d+)", text)
        if not limit or (int(limit.group(1)) != 507 and vol == 3):
            print("p%d: %s: htree root %s" % (vol, l[2], limit.group(0) if limit else "missing"))
            ok = False
        levels = re.search(r"Indirect levels: (\d+)", text)
        if len(l) > 4 and (not levels or levels.group(1) != l[4]):
            print("p%d: %s: %s, the guest expects %s" % (vol, l[2], levels.group(0) if levels else "no levels", l[4]))
            ok = False
        # Unused slots at the start of a block are listed with inode 0.
        names = [n for n in run("debugfs", "-R", "ls -p \"%s\"" % l[2], path).splitlines()
                 if n.startswith("/") and not n.startswith("/0/")]
        if len(names) != int(l[3]) + 2:
            print("p%d: %s lists %d names, the model %d" % (vol, l[2], len(names) - 2, int(l[3])))
            ok = False
    # "K vol feature": dumpe2fs lists the feature ("-feature": it does not).
    for l in [l for l in lines if l[0] == "K"]:
        features = re.search(r"Filesystem features:\s+(.*)$", run("dumpe2fs", "-h", path), re.M).group(1).split()
        if (l[2].lstrip("-") in features) == l[2].startswith("-"):
            print("p%d: features %s, the guest expects %s" % (vol, features, l[2]))
            ok = False
    # "B vol / blocks": the block count of the grown volume.
    for l in [l for l in lines if l[0] == "B"]:
        count = int(re.search(r"Block count:\s+(\d+)", run("dumpe2fs", "-h", path)).group(1))
        if count != int(l[3]):
            print("p%d: %d blocks, the guest grew it to %s" % (vol, count, l[3]))
            ok = False
    # "T vol path n": the file has at most n extents (debugfs ex, leaf level).
    for l in [l for l in lines if l[0] == "T"]:
        rows = re.findall(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+", run("debugfs", "-R", "ex \"%s\"" % l[2], path), re.M)
        leaves = [r for r in rows if r[0] == r[1]]
        if not leaves or len(leaves) > int(l[3]):
            print("p%d: %s has %d extents, more than %s" % (vol, l[2], len(leaves), l[3]))
            ok = False
    # "U vol path first-last[u] ...": the file's leaf extents exactly, in
    # order, "u" marking unwritten ones (debugfs ex).
    for l in [l for l in lines if l[0] == "U"]:
        rows = re.findall(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+\d+\s*-\s*\d+\s+\d+[ \t]*(\S*)",
                          run("debugfs", "-R", "ex \"%s\"" % l[2], path), re.M)
        got = ["%s-%s%s" % (r[2], r[3], "u" if r[4] == "Uninit" else "") for r in rows if r[0] == r[1]]
        if got != l[3:]:
            print("p%d: %s has the extents %s, the guest expects %s" % (vol, l[2], " ".join(got), " ".join(l[3:])))
            ok = False
    # "Y vol path depth": the file's extent tree is that many levels deep
    # below the inode (debugfs ex: level/depth of its first row).
    for l in [l for l in lines if l[0] == "Y"]:
        rows = re.findall(r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+", run("debugfs", "-R", "ex \"%s\"" % l[2], path), re.M)
        depth = int(rows[0][1]) if rows else -1
        if depth != int(l[3]):
            print("p%d: %s has an extent tree of depth %d, the guest expects %s" % (vol, l[2], depth, l[3]))
            ok = False
    # The last statfs figures the guest took before an unmount.
    for l in [l for l in lines if l[0] == "S"][-1:]:
        if l[0] == "S":
            head = run("dumpe2fs", "-h", path)
            free_blocks = int(re.search(r"Free blocks:\s+(\d+)", head).group(1))
            free_inodes = int(re.search(r"Free inodes:\s+(\d+)", head).group(1))
            if (free_blocks, free_inodes) != (int(l[2]), int(l[3])):
                print("p%d: statfs said %s free blocks and %s free inodes, dumpe2fs %d and %d" %
                      (vol, l[2], l[3], free_blocks, free_inodes))
                ok = False
    return ok


def debugfs_batch(path, cmds):
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        f.write("\n".join(cmds) + "\n")
        name = f.name
    try:
        return run("debugfs", "-f", name, path)
    finally:
        os.unlink(name)


def split_output(out):
    return [p for p in re.split(r"^debugfs: ", out, flags=re.M) if p.strip()]


def fsck_clean(path, vol, journal=None, extra=()):
    found = ext4_judge.problems(path, journal, extra, output=True)
    if found:
        print("p%d: %s" % (vol, "\n".join(found)))
    return not found


def orphan_file_empty(path, tmp):
    """Every block of the orphan file ends in its magic and has no slot
    taken."""
    head = run("dumpe2fs", "-h", path)
    m = re.search(r"Orphan file inode:\s+(\d+)", head)
    bs = int(re.search(r"Block size:\s+(\d+)", head).group(1))
    if not m:
        print("%s: no orphan file" % os.path.basename(path))
        return False
    dump = os.path.join(tmp, "orphan-file")
    run("debugfs", "-R", "dump <%s> %s" % (m.group(1), dump), path)
    with open(dump, "rb") as f:
        data = f.read()
    if not data or len(data) % bs:
        print("%s: orphan file of %d bytes" % (os.path.basename(path), len(data)))
        return False
    for b in range(len(data) // bs):
        blk = data[b * bs:(b + 1) * bs]
        if int.from_bytes(blk[bs - 8:bs - 4], "little") != 0x0B10CA04 or any(blk[:bs - 8]):
            print("%s: orphan file block %d: magic %s, slots taken %d" %
                  (os.path.basename(path), b, blk[bs - 8:bs - 4].hex(), sum(1 for k in range(0, bs - 8, 4) if any(blk[k:k + 4]))))
            return False
    return True


def check_write(image, parts=((2, P2), (3, P3_WRITE)), orphan_file_vols=(3,), journal_parts=None, fsck_extra=()):
    """journal_parts: the partitions of external journals by volume."""
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        with open(image, "rb") as f:
            f.seek(P1[0] + MIB)
            text = f.read(256 * 1024).split(b"\0")[0].decode()
        lines = [l.split(" ") for l in text.splitlines() if l]
        if not lines:
            print("the guest left no model")
            return 1
        for vol, part in parts:
            path = os.path.join(tmp, "p%d.img" % vol)
            extract(image, part, path)
            journal = None
            if journal_parts and vol in journal_parts:
                journal = os.path.join(tmp, "j%d.img" % vol)
                extract(image, journal_parts[vol], journal)
            ok &= fsck_clean(path, vol, journal, fsck_extra)
            mine = [l for l in lines if l[1] == str(vol)]
            work = os.path.join(tmp, "dump%d" % vol)
            os.makedirs(work)
            ok &= judge_model(vol, path, mine, work)
            if vol in orphan_file_vols:
                ok &= orphan_file_empty(path, work)
            print("p%d: %d names judged" % (vol, len(mine)))
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def extract(image, part, path):
    with open(image, "rb") as src, open(path, "wb") as dst:
        src.seek(part[0])
        dst.write(src.read(part[1]))


def e2fsck_p2(image, tmp):
    p2 = os.path.join(tmp, "p2.img")
    extract(image, P2, p2)
    found = ext4_judge.problems(p2)
    if found:
        print("\n".join(found))
    return p2, not found


def check(image):
    with tempfile.TemporaryDirectory() as tmp:
        _, ok = e2fsck_p2(image, tmp)
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def check_journal(image):
    with tempfile.TemporaryDirectory() as tmp:
        p2, ok = e2fsck_p2(image, tmp)
        with open(image, "rb") as f:
            f.seek(P1[0])
            blocks = [int(x) for x in f.read(4096).split(b"\0")[0].split()[1:]]
        with open(p2, "rb") as f:
            for b in blocks:
                f.seek(b * 1024)
                if f.read(1024) != (b"JRNL" + b.to_bytes(4, "big")) * 128:
                    print("block %d does not hold the logged bytes" % b)
                    ok = False
        if "needs_recovery" in run("dumpe2fs", "-h", p2):
            print("the volume still needs recovery")
            ok = False
    print("image judged" + (" good" if ok else " bad"))
    return 0 if ok else 1


def unchanged(image, copy):
    with open(image, "rb") as a, open(copy, "rb") as b:
        for off, size in (P1, P2):
            a.seek(off)
            b.seek(off)
            if a.read(size) != b.read(size):
                print("the partition at %d MiB changed" % (off // MIB))
                return 1
    return 0


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "make-tree":
        return make_tree(argv[2])
    if cmd == "make-journal":
        return make_journal(argv[2])
    if cmd == "make-root":
        return make_root(argv[2], argv[3])
    if cmd == "make-root-first":
        return make_root_first(argv[2], argv[3])
    if cmd == "make-bench":
        return make_bench(argv[2], len(argv) > 3 and argv[3] == "replay")
    if cmd == "check-bench":
        return check_bench(argv[2])
    if cmd == "make-write":
        return make_write(argv[2])
    if cmd == "check-write":
        return check_write(argv[2], ((2, P2), (3, P3_WRITE), (4, P4_WRITE)))
    if cmd == "make-bigalloc":
        return make_bigalloc(argv[2])
    if cmd == "check-bigalloc":
        return check_write(argv[2], ((2, P2), (3, P3_WRITE), (4, P4_BIGALLOC)), ())
    if cmd == "make-compat":
        return make_compat(argv[2])
    if cmd == "check-compat":
        return check_write(argv[2], COMPAT_PARTS, ())
    if cmd == "make-inline":
        return make_inline(argv[2])
    if cmd == "check-extents":
        # Trees changed in place keep half-empty nodes, as e2fsck would
        # rebuild them narrower: that hint is not a fault.
        return check_write(argv[2], fsck_extra=("-E", "no_optimize_extents"))
    if cmd == "check-inline":
        return check_write(argv[2], ((2, (8 * MIB, 16 * MIB)),), ())
    if cmd == "make-resize":
        return make_resize(argv[2])
    if cmd == "check-resize":
        return check_write(argv[2], ((2, RESIZE_PART), (3, RESIZE_META_PARTS[0]), (4, RESIZE_META_PARTS[1])), ())
    if cmd == "make-extjournal":
        return make_extjournal(argv[2])
    if cmd == "check-extjournal":
        return check_extjournal(argv[2])
    if cmd == "make-eainode":
        return make_eainode(argv[2])
    if cmd == "check-eainode":
        return check_eainode(argv[2])
    if cmd == "make-move":
        return make_move(argv[2])
    if cmd in ("check-move", "fsck-move"):
        return check_move(argv[2], cmd == "check-move")
    if cmd == "make-writeout":
        return make_writeout(argv[2])
    if cmd == "check-writeout":
        return check_writeout(argv[2])
    if cmd == "make-fastcommit":
        return make_fastcommit(argv[2])
    if cmd == "check-fastcommit":
        return check_write(argv[2], ((2, FC_PART),), ())
    if cmd == "check":
        return check(argv[2])
    if cmd == "check-big-blocks":
        return check_big_blocks(argv[2])
    if cmd == "check-journal":
        return check_journal(argv[2])
    if cmd == "unchanged":
        return unchanged(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
