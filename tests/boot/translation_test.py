#!/usr/bin/env python3
"""Translated code against the interpreter: boots of the shipped and the
test image run twice, with the processor's translation and with
--no-translate, and must print the same console bytes and end with the same
summary (the reason, the instruction count and the virtual time), so that
device events, the decrementer and the limits fell on the same instruction.

  translation_test.py WIISIM TARGET_BUILD
"""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "user"))
import storage_image  # noqa: E402
import user_tests  # noqa: E402

KTEST_CMDLINE = "ktest=shard:0/12 oops=panic console=usbgeckocon1 thread_backlog_napi"


def cases(build, scratch):
    bootpack = os.path.join(build, "bootpack")
    ramdisk = os.path.join(build, "user-tests.cpio.lz4")
    ktest = os.path.join(build, "bootpack-ktest")
    card = os.path.join(scratch, "storage-sd.img")
    # name, options, image, a file each run gets a fresh copy of
    return [
        ("user boot", ["--cmdline", user_tests.CMDLINE, "--initrd", ramdisk, "--time-limit", "4s"], bootpack, None),
        # The whole first shard, to its power-off.
        ("ktest shard", ["--cmdline", KTEST_CMDLINE, "--time-limit", "20s"], ktest, None),
        ("storage boot", ["--cmdline", user_tests.STORAGE_CMDLINE, "--initrd", ramdisk, "--time-limit", "4s",
                          "--trace", "events", "--sd", card], bootpack, card),
        # An instruction limit that falls inside a block.
        ("instruction limit", ["--cmdline", KTEST_CMDLINE, "--insn-limit", "123456789"], ktest, None),
    ]


def start(wiisim, options, image, card, scratch, tag):
    if card:
        copy = os.path.join(scratch, f"{tag}.img")
        shutil.copyfile(card, copy)
        options = [copy if o == card else o for o in options]
    out = open(os.path.join(scratch, f"{tag}.out"), "w+b")
    err = open(os.path.join(scratch, f"{tag}.err"), "w+b")
    proc = subprocess.Popen([wiisim, "--gecko", "stdio", "--escape", "none", *options, image],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    return proc, out, err


def main(argv):
    wiisim, build = argv[1], argv[2]
    if not os.path.exists(os.path.join(build, "user-tests.cpio.lz4")):
        print("translation: no user-test ramdisk built; skipped")
        return 77
    failed = 0
    with tempfile.TemporaryDirectory(prefix="wiisim-translation-") as scratch:
        card = os.path.join(scratch, "storage-sd.img")
        storage_image.main(["storage_image.py", "make", card])
        for name, options, image, fresh in cases(build, scratch):
            # The two ways run side by side.
            runs = [start(wiisim, options + extra, image, fresh, scratch, f"{name.replace(' ', '-')}{i}")
                    for i, extra in enumerate([[], ["--no-translate"]])]
            results = []
            for proc, out, err in runs:
                status = proc.wait(timeout=900)
                out.seek(0)
                err.seek(0)
                results.append((status, out.read(), err.read()))
            (s1, o1, e1), (s2, o2, e2) = results
            summary = e1.decode(errors="replace").strip().splitlines()[-1:] or ["(no summary)"]
            print(f"translation: {name}: status {s1}, {len(o1)} console bytes; {summary[0]}")
            if s1 != s2:
                print(f"translation: {name}: status {s1} translated, {s2} interpreted")
                failed += 1
            if o1 != o2:
                at = next((i for i in range(min(len(o1), len(o2))) if o1[i] != o2[i]), min(len(o1), len(o2)))
                print(f"translation: {name}: console output differs from byte {at}:")
                print("  translated:  " + repr(o1[max(0, at - 80):at + 80]))
                print("  interpreted: " + repr(o2[max(0, at - 80):at + 80]))
                failed += 1
            if e1 != e2:
                print(f"translation: {name}: the model's own output (trace, summary) differs:")
                print("  translated:  " + repr(e1[-300:]))
                print("  interpreted: " + repr(e2[-300:]))
                failed += 1
            if not o1:
                print(f"translation: {name}: nothing on the console")
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
