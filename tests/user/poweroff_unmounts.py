#!/usr/bin/env python3
"""poweroff leaves every volume clean, also those the user mounted: `make
run`'s boot (scripts/run-wiisim) with a card of four partitions and a USB
stick.  /init mounts the FAT boot partition on /boot and the ext4 one on
/mnt; the shell mounts a third (FAT) inside /mnt, the stick inside that,
and a fourth (ext4) on /tmp/e, switches on the swap file the host put on
that one, writes a file on each and powers off.  The host's checkers then
judge each volume (fsck.fat -n, e2fsck -fn, and no ext4 journal left to
replay) and read the files back (mtools, debugfs).  Reported in TAP.

  poweroff_unmounts.py RUN_WIISIM BUILD WORKDIR
"""
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fat_judge import fsck_fat  # noqa: E402
import ext4_judge  # noqa: E402
import log_faults  # noqa: E402

MIB = 1 << 20
PROMPT = "# "
# (partition number, start MiB, size MiB, kind) of the card.
CARD = [(1, 1, 16, "vfat"), (2, 17, 16, "ext4"), (3, 33, 8, "vfat"), (4, 41, 8, "ext4")]
CARD_MIB = 50
STICK_MIB = 16
SWAP_PART, SWAP_MIB = 4, 2  # the ext4 partition holding a swap file
# (volume, where the guest mounts it, the file written there, its text)
FILES = [
    ("card p1", "/boot", "BOOT.TXT", "on the boot partition"),
    ("card p2", "/mnt", "root.txt", "on the root partition"),
    ("card p3", "/mnt/fat", "P3.TXT", "on a partition inside /mnt"),
    ("stick", "/mnt/fat/usb", "STICK.TXT", "on the stick inside that"),
    ("card p4", "/tmp/e", "ext.txt", "on an ext4 partition on /tmp/e"),
]
# More mounts than any fixed table would hold come first: the volumes
# mounted after them must still be unmounted.
EXTRA_MOUNTS = 135
SESSION = [
    "; ".join(f"mkdir /tmp/m{i}; mount -t tmpfs none /tmp/m{i}" for i in range(at, min(at + 15, EXTRA_MOUNTS)))
    for at in range(0, EXTRA_MOUNTS, 15)
] + [
    "mkdir /mnt/fat /tmp/e; mount -t vfat /dev/mmcblk0p3 /mnt/fat; mkdir /mnt/fat/usb; "
    "mount -t ext4 /dev/mmcblk0p4 /tmp/e; swapon /tmp/e/swapfile; sleep 2; mount -t vfat /dev/sda1 /mnt/fat/usb; "
    "mount; cat /proc/swaps",
    "; ".join(f"echo '{text}' > {where}/{name}" for _, where, name, text in FILES) + "; cat /mnt/fat/usb/STICK.TXT",
    "poweroff",
]


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


def swap_tree(work):
    """A directory holding a swap file for mkfs.ext4 -d: its pages are not
    zero, so the copy leaves no holes, which a swap file may not have."""
    tree = os.path.join(work, "swap-tree")
    os.makedirs(tree, exist_ok=True)
    path = os.path.join(tree, "swapfile")
    with open(path, "wb") as f:
        f.write(random.Random(4).randbytes(SWAP_MIB * MIB))
    os.chmod(path, 0o600)
    run("mkswap", path, check=True)
    return tree


def make_disk(path, mib, table, parts, trees=None):
    with open(path, "wb") as f:
        f.truncate(mib * MIB)
    run("sfdisk", "--quiet", path, input=table, check=True)
    for number, start, size, kind in parts:
        vol = path + ".part"
        if os.path.exists(vol):
            os.remove(vol)
        with open(vol, "wb") as f:
            f.truncate(size * MIB)
        if kind == "vfat":
            run("mkfs.fat", vol, check=True)
        else:
            tree = (trees or {}).get(number)
            # Blocks of a page: a swap file is on a volume of 4 KiB blocks.
            run("mkfs.ext4", "-q", "-F", *(["-b", "4096", "-d", tree] if tree else []), vol, check=True)
        run("dd", f"if={vol}", f"of={path}", "bs=1M", f"seek={start}", "conv=notrunc,sparse", "status=none",
            check=True)
        os.remove(vol)


def volume(path, start, size, out):
    with open(path, "rb") as f, open(out, "wb") as o:
        f.seek(start * MIB)
        o.write(f.read(size * MIB))
    return out


def judge(vol, kind, name):
    """(clean, why, text of the file or None)."""
    if kind == "vfat":
        faults = fsck_fat(vol)
        text = run("mtype", "-i", vol, "::" + name)
        return not faults, " / ".join(faults[-4:]), text.stdout if text.returncode == 0 else None
    text = run("debugfs", "-R", f"cat /{name}", vol)
    # e2fsck -n skips a journal to replay and may still answer 0.
    features = run("dumpe2fs", "-h", vol).stdout
    if "needs_recovery" in features:
        return False, "the journal needs recovery: not unmounted", text.stdout if text.returncode == 0 else None
    found = ext4_judge.problems(vol)
    return not found, " / ".join(found)[-600:], text.stdout if text.returncode == 0 else None


def main(run_wiisim, build, work):
    os.makedirs(work, exist_ok=True)
    card, stick = os.path.join(work, "card.img"), os.path.join(work, "stick.img")
    table = "label: dos\n" + "".join(f"start={s}MiB, size={n}MiB, type={'e' if k == 'vfat' else '83'}\n"
                                     for _, s, n, k in CARD)
    make_disk(card, CARD_MIB, table, CARD, {SWAP_PART: swap_tree(work)})
    make_disk(stick, STICK_MIB, "label: dos\nstart=1MiB, type=e\n", [(1, 1, STICK_MIB - 1, "vfat")])
    typed = os.path.join(work, "typed.txt")
    with open(typed, "w") as f:
        f.write("".join(line + "\n" for line in SESSION))
    env = {k: v for k, v in os.environ.items() if k not in ("WIISIM_OPTS", "RUN_SD_CARD", "RUN_RTC_FILE")}
    proc = run(run_wiisim, build, "--sd", card, "--usb", stick, "--input", typed, "--input-prompt", PROMPT,
               "--gecko", "stdio", "--escape", "none", "--time-limit", "30s", env=env, errors="replace",
               timeout=600)
    with open(os.path.join(work, "console.log"), "w") as f:
        f.write(proc.stdout + proc.stderr)
    if "unable to open an initial console" in proc.stdout:
        print("poweroff_unmounts: no console device, so /init has no shell; skipped")
        return 77
    results = []
    out = proc.stdout.replace("\r\n", "\n")
    mounted = all(f" {where} " in out for _, where, _, _ in FILES)
    results.append((mounted, "the shell mounted every volume", out[-1500:]))
    swapping = "/tmp/e/swapfile" in out.split("Priority", 1)[-1]
    results.append((swapping, "the swap file on /tmp/e was switched on", out[-1500:]))
    powered_off = proc.returncode == 0 and "the guest powered off" in proc.stderr + proc.stdout
    results.append((powered_off, "poweroff ends the model with status 0", f"status {proc.returncode}"))
    quiet = "busy" not in out and "not unmounted" not in out
    results.append((quiet, "nothing was busy at the unmount", out[-1500:]))
    faults = log_faults.faults(re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", out))
    results.append((not faults, "the console shows no kernel fault", "\n".join(line for _, line in faults[:20])))
    volumes = {f"card p{n}": (card, s, size, k) for n, s, size, k in CARD}
    volumes["stick"] = (stick, 1, STICK_MIB - 1, "vfat")
    for label, where, name, text in FILES:
        path, start, size, kind = volumes[label]
        vol = volume(path, start, size, os.path.join(work, "volume-" + label.replace(" ", "-") + ".img"))
        clean, why, got = judge(vol, kind, name)
        checker = "fsck.fat -n" if kind == "vfat" else "e2fsck -fn"
        results.append((clean, f"{label} ({where}) clean under {checker}", why))
        results.append((got == text + "\n", f"{label}: {name} holds what was written", f"got {got!r}"))
    print(f"1..{len(results)}")
    for n, (ok, what, why) in enumerate(results, 1):
        print(f"{'ok' if ok else 'not ok'} {n} - {what}")
        if not ok:
            print("# " + why.replace("\n", "\n# "))
    return 0 if all(ok for ok, _, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
