#!/usr/bin/env python3
"""wiisim --profile over a boot of the shipped image: the table counts
exactly the instructions the model reports, costliest function first, with
the boot wrapper's and the kernel's functions named from their symbols and
their callers from the sampled stacks; the folded stacks add up to the
samples the table counts.  A user program named with --profile-symbols has
its own functions named.

  profile_test.py WIISIM BUILD_TARGET_DIR
"""
import os
import re
import subprocess
import sys
import tempfile


def fail(text):
    print("profile:", text)
    return 1


def main(argv):
    wiisim, target = argv[1:3]
    with tempfile.TemporaryDirectory() as tmp:
        table, folded = os.path.join(tmp, "p.txt"), os.path.join(tmp, "p.folded")
        typed = os.path.join(tmp, "typed")
        with open(typed, "w") as f:
            f.write("echo profiled\npoweroff\n")
        toolbox = os.path.join(target, "userland-bin", "toolbox")
        args = [wiisim, "--gecko", "stdio", "--escape", "none", "--time-limit", "10s", "--input", typed,
                "--input-prompt", "# ", "--profile", table, "--profile-folded", folded]
        if os.path.exists(toolbox):
            args += ["--profile-symbols", toolbox]
        r = subprocess.run(args + [os.path.join(target, "bootpack")], capture_output=True, text=True, errors="replace",
                           timeout=600)
        print(r.stderr[-2000:])
        m = re.search(r"after (\d+) instructions", r.stderr)
        if r.returncode != 0 or not m:
            return fail(f"wiisim status {r.returncode}")
        ran = int(m.group(1))
        lines = open(table).read().splitlines()
        head = re.match(r"# wiisim profile: (\d+) instructions \(untranslated (\d+), supervisor (\d+), user (\d+)\)",
                        lines[0])
        if not head:
            return fail(f"header {lines[0]!r}")
        total, parts = int(head.group(1)), [int(x) for x in head.group(2, 3, 4)]
        if total != ran or sum(parts) != total:
            return fail(f"the table counts {total} ({parts}), the model ran {ran}")
        samples = int(re.match(r"# (\d+) call stacks sampled, one every (\d+)", lines[1]).group(1))
        interval = int(re.match(r"# \d+ call stacks sampled, one every (\d+)", lines[1]).group(1))
        rows = [re.match(r"\s*(\d+)\s+[\d.]+%\s+[\d.]+%\s+(.*)$", l) for l in lines[4:]]
        if not all(rows):
            return fail("a row that is not 'instructions self in function'")
        counts = [int(x.group(1)) for x in rows]
        if counts != sorted(counts, reverse=True) or sum(counts) != total:
            return fail("rows not sorted by cost, or not adding up to the total")
        names = {x.group(2).split(" <-")[0]: x.group(2) for x in rows}
        if parts[2] == 0:
            return fail("no user instructions counted")
        for want in ("inflate_fast [bootpack]", "kernel_generic_start", "schedule"):
            if want not in names:
                return fail(f"no row for {want}")
        if "<- inflate [bootpack]" not in names["inflate_fast [bootpack]"]:
            return fail("inflate_fast's caller is not inflate")
        if os.path.exists(toolbox) and "main" not in names and "sh_main" not in names:
            return fail("the toolbox's functions are not named")
        stacks = [l.rsplit(" ", 1) for l in open(folded).read().splitlines()]
        if sum(int(n) for _, n in stacks) != samples * interval:
            return fail("the folded stacks do not add up to the samples")
        if samples != ran // interval:
            return fail(f"{samples} samples for {ran} instructions every {interval}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
