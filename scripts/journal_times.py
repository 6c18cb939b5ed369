"""debugfs stamps the commit blocks it writes with the host's clock (it does
not follow E2FSPROGS_FAKE_TIME): settle_commit_times() sets them to a fixed
time so that a volume with a written transaction has the same bytes at
every build."""
import struct

JBD2_MAGIC = 0xC03B3998
JBD2_COMMIT_BLOCK = 2
# Journal checksums (v2, v3) would cover the commit time.
JBD2_CSUM_FEATURES = 0x8 | 0x10


def settle_commit_times(img, block, stamp):
    with open(img, "r+b") as f:
        data = bytearray(f.read())
    commits = 0
    for at in range(0, len(data), block):
        magic, kind = struct.unpack_from(">II", data, at)
        if magic != JBD2_MAGIC:
            continue
        if kind in (3, 4):  # a journal superblock (v1, v2)
            incompat = struct.unpack_from(">I", data, at + 0x28)[0]
            if kind == 4 and incompat & JBD2_CSUM_FEATURES:
                raise SystemExit(f"{img}: the journal has checksums; the commit time cannot be set alone")
        elif kind == JBD2_COMMIT_BLOCK:
            struct.pack_into(">QI", data, at + 0x30, stamp, 0)
            commits += 1
    if not commits:
        raise SystemExit(f"{img}: no commit block found")
    with open(img, "r+b") as f:
        f.write(data)
    return commits
