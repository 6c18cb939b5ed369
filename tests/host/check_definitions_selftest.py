"""The one-definition check on small objects compiled for the target: C++
inline functions and template instances in several objects are one
definition; a second definition, weak or strong, fails; a weak definition
passes only when marked overridable."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import check_definitions  # noqa: E402

include = os.path.join(here, "..", "..", "include")
# -O0 keeps the inline function and the instance out of line, in COMDAT groups.
COMMON = '''#include <orvex/least_form.h>
inline int shared_inline(int x) { return x * 3; }
template <typename T> T twice(T v) { return v + v; }
'''
CASES = [
    # (name, sources, passes)
    ("inline and template instances", [COMMON + "int a() { return shared_inline(1) + twice(2); }",
                                       COMMON + "int b() { return shared_inline(2) + twice(3); }"], True),
    ("strong twice", ["int twin() { return 1; }", "int twin() { return 2; }"], False),
    ("weak and strong", ['extern "C" __attribute__((weak)) int hook() { return 0; }',
                         'extern "C" int hook() { return 1; }'], False),
    ("weak unmarked", ['extern "C" __attribute__((weak)) int hook() { return 0; }'], False),
    ("weak marked overridable", [COMMON + 'OVERRIDABLE_DEFAULT(hook);\n'
                                 'extern "C" __attribute__((weak)) int hook() { return 0; }'], True),
    ("least form", [COMMON + 'LEAST_FORM(service);\nextern "C" int service() { return 0; }'], True),
]

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for n, (name, sources, passes) in enumerate(CASES):
        objs = []
        for i, src in enumerate(sources):
            cpp, obj = os.path.join(tmp, f"c{n}_{i}.cpp"), os.path.join(tmp, f"c{n}_{i}.o")
            open(cpp, "w").write(src + "\n")
            subprocess.run(["clang++", "--target=powerpc-unknown-elf", "-mcpu=750", "-std=c++20", "-O0",
                            "-ffreestanding", "-nostdinc", "-I", include, "-c", cpp, "-o", obj], check=True)
            objs.append(obj)
        listing = os.path.join(tmp, f"case{n}.inputs")
        open(listing, "w").write("\n".join(objs) + "\n")
        got = check_definitions.check(listing, set())
        ok = got == passes
        failures += not ok
        print(f"{'ok' if ok else 'not ok'} {n + 1} - {name}: {'passes' if got else 'fails'}")
sys.exit(1 if failures else 0)
