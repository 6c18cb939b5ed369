"""The judge of a storage boot's console log: a kernel warning, a lost-data
report, an ext4 error or a BUG line fails the boot unless the case that
printed it causes it on purpose (ALLOWED).

Each line belongs to the case whose TAP result follows it; lines after the
last result belong to the end of the boot (unmounts, power-off)."""
import re

FAULTS = re.compile(r"WARNING:|data will be lost|This should not happen|EXT4-fs error|(?:^|\s)BUG[: ]|kernel BUG")
RESULT = re.compile(r"^(?:not )?ok \d+ - (\S+)")
END = "(end of the boot)"

# Cases that make such lines on purpose: their name (a regular expression
# matched in full) and the lines they may print (searched). Keep each entry
# as narrow as its case: a line that the case does not aim at stays a fault.
ALLOWED = [
    # A directory block the host damaged wakes the poller of the error count.
    (r"ext4_tree\.a_poller_of_the_error_count_wakes_at_an_error",
     [r"EXT4-fs error \(device mmcblk0p3\): htree_dirblock_to_tree:\d+: inode #12: .*Directory block failed checksum"]),
    # An attribute value inode whose hash the host changed.
    (r"ext4_eainode\.a_value_that_fails_its_hash_is_refused",
     [r"EXT4-fs error \(device mmcblk0p4\): ext4_xattr_inode_get:\d+: inode #13: .*EA inode hash validation failed"]),
]


def _allowed(case, line, extra):
    for name, lines in list(ALLOWED) + list(extra):
        if re.fullmatch(name, case) and any(re.search(p, line) for p in lines):
            return True
    return False


def faults(text, extra=()):
    """The (case, line) pairs of fault lines no case caused on purpose."""
    lines = text.split("\n")
    owner, pending, found = {}, [], []
    for n, line in enumerate(lines):
        m = RESULT.match(line)
        if m:
            for k in pending:
                owner[k] = m.group(1)
            pending = []
        elif FAULTS.search(line):
            pending.append(n)
    for n in sorted(owner) + pending:
        case = owner.get(n, END)
        if not _allowed(case, lines[n], extra):
            found.append((case, lines[n]))
    return found


def judge(text, who="user", extra=()):
    """0 when the log is clean, 1 (with the lines printed) otherwise."""
    found = faults(text, extra)
    for case, line in found[:40]:
        print(f"{who}: fault in the log ({case}): {line}")
    return 1 if found else 0
