#!/usr/bin/env python3
"""The kernel's reports of a copy to or from user memory made where no page
fault can be served (a spinlock held, interrupts or preemption off): a
boot whose console holds one fails, and each report is named by the
calling function, its offset and the source file that holds it (from the
image's link map beside the boot pack).

  copy_context.py LOG [MAP]   0 when LOG holds no report, else 1
  copy_context.py --scan DIR STAMP MAP
                              every *.log under DIR written since STAMP:
                              0 when none holds a report (what `make test`
                              runs after the tests, for the harnesses that
                              save a boot's console without judging it)
"""
import os
import re
import sys

REPORT = re.compile(r"BUG: user copy where a fault cannot be taken: (\S+)(.*)")
# An input section of the link map: the object file and the function's
# own text section (the image is built with a section per function).
SECTION = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+\s+(\S+\.obj):\(\.text\.?(\S*)\)")
SYMBOL = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+\s{10,}(.+)$")


def source_files(map_path):
    """Function name (as a stack dump prints it, without its arguments) ->
    the source file of its object."""
    files = {}
    if not map_path or not os.path.exists(map_path):
        return files
    obj = None
    with open(map_path, errors="replace") as f:
        for line in f:
            m = SECTION.match(line)
            if m:
                obj = m.group(1)
                continue
            m = SYMBOL.match(line)
            if m and obj:
                name = m.group(1).replace("(anonymous namespace)::", "").split("(")[0].strip()
                name = name.rsplit("::", 1)[-1]
                src = re.sub(r"^CMakeFiles/[^/]+\.dir/", "", obj)
                files.setdefault(name, re.sub(r"\.obj$", "", src))
    return files


# The suite that checks the report itself makes reports of its own sites.
OWN_SITES = "user_copy_context_ktest_"


def reports(text):
    return [m for m in REPORT.finditer(text) if not m.group(1).startswith(OWN_SITES)]


def describe(text, map_path=None):
    """Lines naming each report's site: 'file: function+offset (state)'."""
    found = reports(text)
    if not found:
        return []
    files = source_files(map_path)
    lines = []
    for m in found:
        site = m.group(1)
        func = site.split("+")[0]
        line = "%s: %s%s" % (files.get(func, "?"), site, m.group(2))
        if line not in lines:  # a log may carry a report twice (a suite's own dump of the kernel log)
            lines.append(line)
    return lines


def check(text, map_path=None, who="boot"):
    """0 when the console holds no report, else prints the sites and 1."""
    sites = describe(text, map_path)
    if not sites:
        return 0
    print(f"{who}: the kernel copied to or from user memory where a fault cannot be taken:")
    for s in sites:
        print("  " + s)
    return 1


def map_beside(bootpack):
    """The kernel's link map in the target build beside a boot pack."""
    d = os.path.dirname(os.path.abspath(bootpack))
    for name in ("orvimage.map", "orvimage-ktest.map"):
        p = os.path.join(d, name)
        if os.path.exists(p) and ("ktest" in os.path.basename(bootpack)) == ("ktest" in name):
            return p
    return None


def scan(top, stamp, map_path):
    since = os.path.getmtime(stamp) if os.path.exists(stamp) else 0
    failed = 0
    for d, _, names in os.walk(top):
        for n in sorted(names):
            p = os.path.join(d, n)
            if n.endswith(".log") and os.path.getmtime(p) >= since:
                with open(p, errors="replace") as f:
                    failed |= check(f.read(), map_path, os.path.relpath(p, top))
    return failed


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--scan":
        sys.exit(scan(sys.argv[2], sys.argv[3], sys.argv[4]))
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    with open(sys.argv[1], errors="replace") as f:
        sys.exit(check(f.read(), sys.argv[2] if len(sys.argv) > 2 else None, os.path.basename(sys.argv[1])))
