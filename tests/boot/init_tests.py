#!/usr/bin/env python3
"""The first user process: bootpack boots in the console model and starts
/init of the built-in archive with its environment, or panics when the
requested init cannot run or no init program can.

  init_tests.py WIISIM BOOTPACK CASE    one case; - - --list prints them
"""
import os
import re
import subprocess
import sys
import tempfile


def no_init_ramdisk(tmp):
    """A ramdisk made by cpio that puts directories where /init and /bin/sh
    were: the unpacker replaces the programs, and no init can run."""
    tree = os.path.join(tmp, "rd")
    for d in ("init", "bin/sh"):
        os.makedirs(os.path.join(tree, d))
    names = "init\nbin\nbin/sh\n"
    data = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=names.encode(),
                          capture_output=True, check=True).stdout
    path = os.path.join(tmp, "no-init.cpio")
    with open(path, "wb") as f:
        f.write(data)
    return path


def small_ramdisk(tmp):
    """A ramdisk made by cpio holding /hello; newc archives are padded to
    512 bytes, so this one is 512 bytes long."""
    tree = os.path.join(tmp, "rd")
    os.makedirs(tree)
    with open(os.path.join(tree, "hello"), "w") as f:
        f.write("hello\n")
    data = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=b"hello\n",
                          capture_output=True, check=True).stdout
    assert len(data) == 512
    path = os.path.join(tmp, "small.cpio")
    with open(path, "wb") as f:
        f.write(data)
    return path


CASES = {
    # (command line or None for the built-in one, patterns in order, unwanted texts, wiisim status[,
    #  ramdisk maker])
    "runs-init": (None, [r"^Run /init as init process$", r"^  with environment:$", r"^    HOME=/$",
                         r"^    TERM=orvex$"], ["Kernel panic", "Failed to execute", "NOTICE"], 3),
    # Without the ramdisk command the root is mounted from "root=": tmpfs
    # needs no device, and the type list is tried in order.
    "requested-init-fails": ("rdinit=/nonexistent init=/nonexistent root=none rootfstype=nosuchfs,tmpfs",
                             [r"^check access for rdinit=/nonexistent failed: -2, ignoring$",
                              r"^VFS: Mounted root \(tmpfs filesystem\) readonly on device 0:\d+\.$",
                              r"^VFS: Pivoted into new rootfs$",
                              r"^Run /nonexistent as init process$",
                              r"^Kernel panic - not syncing: Requested init /nonexistent failed \(error -2\)\.$"],
                             ["Run /sbin/init"], None),
    # A root device no block device stands for: the block file systems
    # cannot open it.
    "root-mount-fails": ("rdinit=/nonexistent root=/dev/sda1",
                         [r"^check access for rdinit=/nonexistent failed: -2, ignoring$",
                          r'^VFS: Cannot open root device "/dev/sda1" or unknown-block\(0,0\): error -6$',
                          r'^Please append a correct "root=" boot option; here are the available partitions:$',
                          r"^List of all bdev filesystems:$", r"^ ext3 ext2 ext4 vfat$",
                          r"^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)$"],
                         ["Run /sbin/init", "VFS: Mounted root"], None),
    "no-working-init": ("root=/dev/sda1 rootwait panic=-1",
                        [r"^Run /init as init process$", r"^Failed to execute /init \(error -13\)$",
                         r"^Run /sbin/init as init process$", r"^Run /bin/sh as init process$",
                         r"^Starting init: /bin/sh exists but couldn't execute it \(error -13\)$",
                         r"^Kernel panic - not syncing: No working init found\.  Try passing init= option to kernel\. "
                         r"See Orvex Documentation/admin-guide/init\.rst for guidance\.$"],
                        ["Initramfs unpacking failed"], 2, no_init_ramdisk),
    # More init arguments than fit stop the boot instead of being dropped.
    "too-many-init-args": (" ".join(f"a{i}" for i in range(40)),
                           [r"^Kernel panic - not syncing: Too many boot init vars at `a32'$"],
                           ["Run /init as init process"], None),
    # "never" takes effect with the memory set-up: the boot logs the notice
    # and the kernel's own netlink sockets are listed at their addresses.
    "hash-pointers-never": ('no_hash_pointers -- /bin/sh -c "cat /proc/net/netlink"',
                            [r"^Hash pointers mode set to never\.$", r"^\*{58}$",
                             r"^\*\*   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   \*\*$",
                             r"^\*\* This system shows unhashed kernel memory addresses   \*\*$",
                             r"^\*\* Use hash_pointers=always to force this mode off      \*\*$", r"^\*{58}$",
                             r"^sk +Eth Pid", r"^c[0-9a-f]{7} 0 ", r"^c[0-9a-f]{7} 4 "],
                            [], 0),
    "hash-pointers-always": ('hash_pointers=always -- /bin/sh -c "cat /proc/net/netlink"',
                             [r"^Hash pointers mode set to always\.$", r"^sk +Eth Pid"], ["NOTICE"], 0),
    # The kept ramdisk is /sys/firmware/initrd, byte for byte ("070701" first).
    "retain-initrd": ('retain_initrd -- /bin/sh -c "cat /hello; wc -c /sys/firmware/initrd; '
                      'hexdump -C -n 6 /sys/firmware/initrd"',
                      [r"^hello$", r"^ +512 /sys/firmware/initrd$",
                       r"^00000000  30 37 30 37 30 31 +\|070701\|$"],
                      ["Failed to create initrd sysfs file", "Initramfs unpacking failed"], 0, small_ramdisk),
}


def main(argv):
    if argv[3:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    wiisim, bootpack, case = argv[1:4]
    cmdline, wanted, unwanted, code, *ramdisk = CASES[case]
    args = [wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "5s"]
    if cmdline:
        args += ["--cmdline", cmdline]
    with tempfile.TemporaryDirectory() as tmp:
        if ramdisk:
            args += ["--initrd", ramdisk[0](tmp)]
        proc = subprocess.run(args + [bootpack], capture_output=True, text=True, errors="replace", timeout=300)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout)
    print(out[-3000:] + proc.stderr)
    pos = 0
    for pat in wanted:
        m = re.compile(pat, re.M).search(out, pos)
        if not m:
            print(f"init: expected /{pat}/ after offset {pos}")
            return 1
        pos = m.end()
    for text in unwanted:
        if text in out:
            print(f"init: unexpected '{text}'")
            return 1
    if code is not None and proc.returncode != code:
        print(f"init: wiisim status {proc.returncode}, expected {code}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
