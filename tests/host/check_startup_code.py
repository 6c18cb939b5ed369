"""No start-up code: nothing the target build makes runs .init_array,
.preinit_array or .ctors entries (the kernel, the boot wrapper, the
modules, the user programs and their library, the target test programs
and their runtime, the benchmarks, the boot probe), so a global whose
initial value needs code would silently stay zero.  The optimiser usually
folds such an initial value, which hides it; at -O0 the compiler emits the
start-up code the language asks for.  So every unit the target build
compiles is compiled again at -O0 with the build's other flags (taken from
its compile commands), in parallel into a scratch directory, and each
object must carry no .init_array, .preinit_array, .ctors, .fini_array or
.dtors section.  The two image linker scripts refuse such sections too.

The same flag set must hold for the user programs: their units carry the
kernel's code-generation semantics (-fno-strict-aliasing and the kept
semantics), so one flag set covers every program of the target.

A unit found clean is remembered (--cache FILE) under a digest of its
-O0 command, the compiler and the bytes of the source and of every header
the build recorded for its object (ninja's dependency log); it is compiled
again only when one of them changes.  A fault is never remembered.

usage: check_startup_code.py TARGET_BUILD [JOBS] [--cache FILE]
       check_startup_code.py --selftest TARGET_BUILD   (a lambda-initialised
           table, a global constructor, an attribute constructor: refused;
           a constinit table: passes; a remembered clean unit whose
           source or header changes is compiled again; each image's
           linker script links an object without start-up entries and
           refuses one with each kind)
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from check_definitions import Elf  # noqa: E402

STARTUP_SECTIONS = (".init_array", ".preinit_array", ".ctors", ".fini_array", ".dtors")
USER_TARGETS = ("orvex_ulibc.dir", "user-", "utest-", "ulibc-test.dir")
# What the kernel's code generation promises; every user program keeps it too.
SEMANTICS = ("-fno-strict-aliasing", "-fno-vectorize", "-fno-slp-vectorize", "-fwrapv",
             "-fno-delete-null-pointer-checks", "-trap-unreachable")
# Flags that only concern the normal build's objects or that an -O0 build
# cannot keep: the frame limit (an unoptimised frame is larger), warnings
# as errors, dependency files, debug information (no effect on sections).
DROP = {"-Werror", "-g", "-MD"}
DROP_WITH_ARG = {"-MT", "-MF", "-o"}


def startup_sections(obj):
    with open(obj, "rb") as f:
        elf = Elf(f.read(), obj)
    return [n for n in elf.section_names if any(n == s or n.startswith(s + ".") for s in STARTUP_SECTIONS)]


def unoptimised(argv, out):
    cmd = []
    skip = False
    for a in argv:
        if skip:
            skip = False
            continue
        if a in DROP_WITH_ARG:
            skip = True
            continue
        if a in DROP or a.startswith("-Wframe-larger-than") or a == "-Werror=frame-larger-than":
            continue
        if a.startswith("-O"):
            continue
        cmd.append(a)
    return cmd[:1] + ["-O0"] + cmd[1:] + ["-o", out]


def target_of(output):
    parts = output.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "CMakeFiles" else ""


def compile_commands(build):
    out = subprocess.run(["ninja", "-C", build, "-t", "compdb"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def target_units(entries):
    """Every C and C++ unit the target build compiles, one command per
    distinct (source, flags): the ktest image shares most units with the
    plain one."""
    seen = {}
    for e in entries:
        if not target_of(e["output"]) or not e["file"].endswith((".cpp", ".c")):
            continue
        argv = shlex.split(e["command"])
        key = (e["file"], tuple(a for a in unoptimised(argv, "") if not a.startswith("CMakeFiles/")))
        seen.setdefault(key, (e["directory"], argv, e["file"]))
    return list(seen.values())


def frontend_only(argv, out):
    """The build's own command, stopped after the front end: the module it
    hands to the optimiser, whose llvm.global_ctors list becomes
    .init_array."""
    cmd = unoptimised(argv, out)
    cmd = [a for a in cmd if a != "-O0"]
    optimised = [a for a in argv if a.startswith("-O")]
    return cmd[:1] + optimised[-1:] + cmd[1:] + ["-S", "-emit-llvm", "-Xclang", "-disable-llvm-passes"]


def compile_and_look(unit, scratch, n):
    directory, argv, source = unit
    obj = os.path.join(scratch, "%d.o" % n)
    r = subprocess.run(unoptimised(argv, obj), cwd=directory, capture_output=True, text=True)
    if r.returncode == 0:
        found = startup_sections(obj)
        os.unlink(obj)
        return source, found, ""
    # A unit whose inline assembly needs constants only the optimiser
    # propagates (a static branch's key) cannot be built at -O0: its
    # front end's output is read instead, before any pass could fold an
    # initialiser away.
    ll = obj[:-2] + ".ll"
    r2 = subprocess.run(frontend_only(argv, ll), cwd=directory, capture_output=True, text=True)
    if r2.returncode:
        return source, None, r.stderr + r2.stderr
    with open(ll) as f:
        text = f.read()
    os.unlink(ll)
    return source, [g + " (front end)" for g in ("@llvm.global_ctors", "@llvm.global_dtors") if g + " =" in text], ""


def recorded_headers(build):
    """Object -> (when it was logged, the files its compilation read), as
    ninja logged them; an object whose record is stale has none."""
    build = os.path.abspath(build)
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, files = {}, None
    for line in out.splitlines():
        if line.startswith("    "):
            if files is not None:
                files.append(os.path.normpath(os.path.join(build, line.strip())))
        elif line.strip():
            obj, _, state = line.partition(": #deps")
            logged = re.search(r"deps mtime (\d+) \(VALID\)$", state)
            files = [] if logged else None
            if files is not None:
                deps[os.path.normpath(os.path.join(build, obj))] = (int(logged.group(1)), files)
    return deps


class Digests:
    """The digest a unit is remembered under, or None when one of its
    inputs is unknown or unreadable."""

    def __init__(self, build):
        self.deps = recorded_headers(build) if build else {}
        self.files = {}
        self.compilers = {}

    def file(self, path):
        """(digest, modification time in ns) or None."""
        if path not in self.files:
            try:
                with open(path, "rb") as f:
                    self.files[path] = (hashlib.sha256(f.read()).hexdigest(), os.fstat(f.fileno()).st_mtime_ns)
            except OSError:
                self.files[path] = None
        return self.files[path]

    def compiler(self, argv0):
        if argv0 not in self.compilers:
            r = subprocess.run([argv0, "--version"], capture_output=True, text=True)
            self.compilers[argv0] = r.stdout if r.returncode == 0 else None
        return self.compilers[argv0]

    def unit(self, unit):
        directory, argv, source = unit
        obj = argv[argv.index("-o") + 1] if "-o" in argv else None
        logged = obj and self.deps.get(os.path.normpath(os.path.join(os.path.abspath(directory), obj)))
        if not logged or self.compiler(argv[0]) is None:
            return None
        # Older ninja logs seconds.  A file changed since the log may now
        # read headers the log does not name.
        when, files = logged
        when = when if when > 1 << 40 else when * 10**9
        h = hashlib.sha256()
        # The check's own text too: a sharper check looks at everything again.
        for part in [self.file(os.path.abspath(__file__))[0], directory, self.compilers[argv[0]], source] + \
                unoptimised(argv, ""):
            h.update(part.encode() + b"\0")
        for path in sorted(set(files + [source])):
            d = self.file(path)
            if d is None or d[1] > when:
                return None
            h.update(path.encode() + b"\0" + d[0].encode() + b"\0")
        return h.hexdigest()


def load_cache(path):
    try:
        with open(path) as f:
            return set(json.load(f))
    except (OSError, ValueError):
        return set()


def check_units(units, jobs, digests=None, cache=None):
    """Compiles the units not remembered clean; cache (a set of digests)
    is left holding the clean ones."""
    bad = 0
    keys = [digests.unit(u) if digests else None for u in units]
    todo = [(n, u) for n, (u, k) in enumerate(zip(units, keys)) if k is None or cache is None or k not in cache]
    clean = set(k for k in keys if k is not None) if cache is not None else set()
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for (n, _), (source, found, err) in zip(todo, pool.map(lambda p: compile_and_look(p[1], scratch, p[0]), todo)):
            if found is None:
                print("FAIL: %s does not compile at -O0:\n%s" % (source, err))
                bad += 1
            elif found:
                print("FAIL: %s carries start-up code: %s" % (source, " ".join(found)))
                bad += 1
            else:
                continue
            clean.discard(keys[n])
    if cache is not None:
        cache.clear()
        cache.update(clean)
    return bad, len(todo)


def check_user_flags(entries):
    bad = 0
    for e in entries:
        t = target_of(e["output"])
        if not t.startswith(USER_TARGETS) or not e["file"].endswith((".cpp", ".c")):
            continue
        argv = shlex.split(e["command"])
        missing = [s for s in SEMANTICS if s not in argv]
        if missing or "-fstrict-aliasing" in argv:
            print("FAIL: %s (%s) is built without %s" % (e["file"], t, " ".join(missing) or "-fno-strict-aliasing"))
            bad += 1
    return bad


SELFTEST = [
    # (name, source, passes)
    ("table set up by a called lambda",
     "static inline int halfword(int v) { return v; }\nstruct T { int a; const char* id; };\n"
     "T tbl = [] { T t{}; t.a = halfword(4); t.id = \"x\"; return t; }();\n", False),
    ("global with a constructor", "struct C { C(); int v; };\nC c;\n", False),
    # Not seen by the compiler's global-constructor warning; the object shows it.
    ("attribute constructor", "__attribute__((constructor)) static void early() {}\n", False),
    ("constinit table", "struct T { int a; const char* id; };\nconstinit T tbl = {.a = 4, .id = \"x\"};\n", True),
    # Does not build at -O0 (the constraint wants a constant): read at the front end.
    ("unit that needs the optimiser, with a lambda-initialised table",
     "static inline int halfword(int v) { return v; }\nstruct T { int a; };\nT tbl = [] { T t{}; t.a = halfword(4); return t; }();\n"
     "static inline __attribute__((always_inline)) void k(int v) { asm volatile(\"# %0\" :: \"i\"(v)); }\n"
     "inline void use(int v) { k(v); }\nvoid f() { use(3); }\n", False),
    ("unit that needs the optimiser, constinit",
     "struct T { int a; };\nconstinit T tbl = {4};\n"
     "static inline __attribute__((always_inline)) void k(int v) { asm volatile(\"# %0\" :: \"i\"(v)); }\n"
     "inline void use(int v) { k(v); }\nvoid f() { use(3); }\n", True),
]


def selftest(build):
    entries = compile_commands(build)
    template = next(e for e in entries if target_of(e["output"]) == "orvimage.dir" and e["file"].endswith(".cpp"))
    argv = shlex.split(template["command"])
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        units = []
        for n, (name, source, passes) in enumerate(SELFTEST):
            cpp = os.path.join(tmp, "case%d.cpp" % n)
            with open(cpp, "w") as f:
                f.write(source)
            units.append((template["directory"], argv[:-1] + [cpp], cpp))
        for n, ((name, _, passes), unit) in enumerate(zip(SELFTEST, units)):
            bad, _ = check_units([unit], 1)
            ok = (bad == 0) == passes
            print("%s: %s (%s)" % ("ok" if ok else "FAIL", name, "passes" if bad == 0 else "refused"))
            failures += not ok
        failures += remembered(template["directory"], argv, tmp)
        failures += linker_scripts_refuse(tmp)
    return 1 if failures else 0


def remembered(directory, argv, tmp):
    """A clean unit is compiled once; a change to its header or to its own
    text brings the compiler back, and a refused unit stays refused; so
    does a file newer than the build's record of what the unit reads."""
    cpp, header = os.path.join(tmp, "kept.cpp"), os.path.join(tmp, "kept.h")
    lambda_table, constinit_table = SELFTEST[0][1], SELFTEST[3][1]
    unit = (directory, argv[:-1] + [cpp], cpp)
    digests = Digests(None)
    obj = os.path.normpath(os.path.join(os.path.abspath(directory), argv[argv.index("-o") + 1]))
    digests.deps[obj] = (1 << 62, [cpp, header])
    cache = set()
    failures = 0
    # (what the header holds, what the source holds after it, refused, compiled)
    steps = [(constinit_table, "", False, 1), (constinit_table, "", False, 0), (lambda_table, "", True, 1),
             (lambda_table, "", True, 1), (constinit_table, "", False, 1), (constinit_table, "int other;\n", False, 1),
             ("", lambda_table, True, 1), (constinit_table, "", False, 1), (constinit_table, "", False, 0),
             (constinit_table, "", False, 1)]
    for n, (in_header, in_source, refused, compiled) in enumerate(steps):
        if n == len(steps) - 1:
            digests.deps[obj] = (0, [cpp, header])
        with open(header, "w") as f:
            f.write(in_header)
        with open(cpp, "w") as f:
            f.write('#include "kept.h"\n' + in_source)
        digests.files.clear()
        bad, done = check_units([unit], 1, digests, cache)
        ok = (bad > 0) == refused and done == compiled
        print("%s: remembered unit, step %d: %s, %d compiled" % ("ok" if ok else "FAIL", n,
                                                                "refused" if bad else "passes", done))
        failures += not ok
    return failures


# An object that links against either image's script (the vectors reach
# 0x3000 in the head), alone and with one start-up entry of each kind.
ENTRY_ASM = (".section .head.text,\"ax\"\n.globl _start\n_start: blr\n.space 0x3004\n"
             ".section .text,\"ax\"\n.globl kernel_entry\nkernel_entry: blr\n")
ENTRY_SECTIONS = (None, ".init_array", ".preinit_array", ".ctors", ".fini_array")


def linker_scripts_refuse(tmp):
    root = os.path.join(here, "..", "..")
    failures = 0
    for image, script in (("orvimage", "arch/powerpc/kernel/orvimage.lds"), ("bootpack", "boot/bootpack.lds")):
        message = "start-up code (.init_array/.preinit_array/.ctors) in %s" % image
        for section in ENTRY_SECTIONS:
            src, obj = os.path.join(tmp, "entry.s"), os.path.join(tmp, "entry.o")
            with open(src, "w") as f:
                f.write(ENTRY_ASM + (".section %s,\"aw\"\n.long _start\n" % section if section else ""))
            subprocess.run(["clang", "--target=powerpc-unknown-elf", "-c", src, "-o", obj], check=True)
            r = subprocess.run(["ld.lld", "-T", os.path.join(root, script), obj, "-o", os.path.join(tmp, "x.elf")],
                               capture_output=True, text=True)
            refused = message in r.stderr
            # Without an entry the link must succeed, so that a refusal
            # seen with one is the script's and not some other failure.
            ok = refused and r.returncode != 0 if section else r.returncode == 0 and not refused
            print("%s: %s link %s: %s%s" % ("ok" if ok else "FAIL", image,
                                             "with " + section if section else "without start-up entries",
                                             "refused" if refused else "linked" if r.returncode == 0 else "failed",
                                             "" if ok or refused or r.returncode == 0 else "\n" + r.stderr))
            failures += not ok
    return failures


def main():
    if sys.argv[1] == "--selftest":
        return selftest(sys.argv[2])
    args = sys.argv[1:]
    cache_path = None
    if "--cache" in args:
        at = args.index("--cache")
        cache_path = args[at + 1]
        del args[at:at + 2]
    build = args[0]
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count()
    entries = compile_commands(build)
    units = target_units(entries)
    cache = load_cache(cache_path) if cache_path else None
    bad, compiled = check_units(units, jobs, Digests(build) if cache_path else None, cache)
    if cache_path:
        with open(cache_path + ".new", "w") as f:
            json.dump(sorted(cache), f)
        os.replace(cache_path + ".new", cache_path)
    bad += check_user_flags(entries)
    print("%d units, %d compiled at -O0 (the others unchanged since found clean), %d faults" %
          (len(units), compiled, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
