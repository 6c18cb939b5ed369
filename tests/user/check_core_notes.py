#!/usr/bin/env python3
"""The core of a three-thread process that the user-mode boot printed (its
"# core: " hex lines: the ELF header, program headers and notes) holds, as
llvm-readelf reads it, a status note and a floating-point note for each of
the three threads; with a debugger given, gdb-multiarch sees the three
threads, each with its own id and its own stack pointer, and in each pausing
thread the markers it left in r14-r31 and f14.  With --socket,
the one-thread core the suite received over a UNIX socket ("# socket core: "
lines) is read instead: a core file with one note of each kind.  With
--maps, the core of a process with file, anonymous and vdso areas
("# mapcore: " lines, zero runs left out, and its "# mapcore-maps: " lines):
every area of the maps has its LOAD segment, the file note lists exactly
the file areas of the maps with their offsets, and every dumped byte of the
mapped test files ("map-*") equals the file's; with GDB and the program
too, gdb-multiarch reads the core with the program and finds the bytes of
the program and of the mapped files in every area no one could write.

With --card IMAGE, the same for the core the storage boot left on the
card's ext4 partition, whose skipped pages must be holes in the file.

  check_core_notes.py LOG READELF [GDB | --socket | --maps [GDB PROGRAM] | --card IMAGE]
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

SKIP = 77


def threads_in_gdb(gdb, core, markers):
    """gdb-multiarch sees three threads, each with its own stack pointer, and
    in each pausing thread (markers: LWP -> (r14 marker, f14's raw bits))
    r14-r31 holding marker + 0 .. marker + 17 and f14 its double."""
    regs = " ".join(f"r{n}" for n in range(14, 32)) + " f14"
    out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set architecture powerpc:common", "-ex", f"core-file {core}",
                          "-ex", "info threads", "-ex", "thread apply all p/x $r1",
                          "-ex", f"thread apply all info registers {regs}"],
                         capture_output=True, text=True, timeout=120)
    print(out.stdout + out.stderr)
    lwps = set(re.findall(r"^\[New LWP (\d+)\]", out.stdout, re.M))
    stacks = set(re.findall(r"^\$\d+ = (0x[0-9a-f]+)", out.stdout, re.M))
    if len(lwps) != 3 or len(stacks) != 3:
        print(f"gdb: {len(lwps)} threads with {len(stacks)} stack pointers; want 3 and 3")
        return 1
    # The register listings, thread by thread.
    seen = {}
    parts = re.split(r"^Thread \d+ \(LWP (\d+)\)[^\n]*\n", out.stdout, flags=re.M)
    for lwp, body in zip(parts[1::2], parts[2::2]):
        r = {int(n): int(v, 16) for n, v in re.findall(r"^r(\d+)\s+(0x[0-9a-f]+)", body, re.M)}
        f = re.search(r"^f14\s+.*\(raw (0x[0-9a-f]+)\)", body, re.M)
        if len(r) == 18:
            seen[lwp] = (r, int(f.group(1), 16) if f else None)
    bad = 0
    if len(markers) != 2:
        print(f"the boot printed {len(markers)} pausing threads' markers; want 2")
        bad += 1
    for lwp, (marker, fbits) in markers.items():
        if lwp not in seen:
            print(f"gdb listed no r14-r31 for LWP {lwp}")
            bad += 1
            continue
        r, f14 = seen[lwp]
        want = {14 + k: marker + k for k in range(18)}
        if r != want:
            print(f"LWP {lwp}: gdb reads {[hex(r[n]) for n in sorted(r)]}; want {[hex(want[n]) for n in sorted(want)]}")
            bad += 1
        if f14 != fbits:
            print(f"LWP {lwp}: gdb reads f14 raw {f14 and hex(f14)}; want {fbits:#x}")
            bad += 1
    return 1 if bad else 0


def thread_markers(log):
    """LWP -> (r14 marker, f14's raw bits) from the "# core-thread: " lines."""
    markers = {}
    for line in open(log, errors="replace"):
        if line.startswith("# core-thread: "):
            tid, marker, fbits = line.split()[2:5]
            markers[tid] = (int(marker, 16), int(fbits, 16))
    return markers


MAP_FILES = {"map-priv-untouched": 1, "map-priv-touched": 2, "map-shared-untouched": 3, "map-shared-touched": 4}


def mapped_byte(file_id, off):
    """The byte the coredump suite wrote at off of its mapped file."""
    if file_id == 1 and off < 4:
        return b"\x7fELF"[off]
    return (off * 31 + file_id * 17 + (off >> 9) + 1) & 0xff


def file_note(text):
    """(start, end, page offset, path) of the NT_FILE note as llvm-readelf prints it."""
    entries, want_path = [], None
    for line in text.splitlines():
        m = re.match(r"\s*(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$", line)
        if m:
            want_path = tuple(int(x, 16) for x in m.groups())
            continue
        if want_path is not None:
            entries.append(want_path + (line.strip(),))
            want_path = None
    return entries


def maps_core_ok(core, maps, readelf, file_bytes):
    """The core against the maps lines: LOAD segments, the file note and
    the bytes of the mapped test files (file_bytes(name) gives a file's)."""
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(core)
        f.flush()
        out = subprocess.run([readelf, "--file-header", "--program-headers", "--notes", f.name],
                             capture_output=True, text=True)
    print(out.stdout + out.stderr)
    if out.returncode != 0 or out.stderr.strip():
        print("llvm-readelf failed or warned")
        return 1
    loads = {}
    for m in re.finditer(r"^\s*LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)",
                         out.stdout, re.M):
        offset, vaddr, filesz, memsz = (int(x, 16) for x in m.groups())
        loads[vaddr] = (offset, filesz, memsz)
    notes = file_note(out.stdout[out.stdout.find("NT_FILE"):]) if "NT_FILE" in out.stdout else []
    bad = 0
    want_files = []
    for line in maps:
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        offset = int(fields[2], 16)
        path = fields[5] if len(fields) > 5 else ""
        if start not in loads or loads[start][2] != end - start:
            print(f"no LOAD segment of {end - start:#x} bytes at {start:#x} for: {line}")
            bad += 1
            continue
        if path.startswith("/"):
            want_files.append((start, end, offset // 4096, path))
        name = os.path.basename(path)
        if name in MAP_FILES:
            seg_off, filesz, _ = loads[start]
            want = file_bytes(name)[offset:offset + filesz]
            if bytes(core[seg_off:seg_off + filesz]) != want:
                print(f"the dumped bytes of {path} at {start:#x} differ from the file's")
                bad += 1
            elif filesz != end - start:
                print(f"{path} at {start:#x}: {filesz:#x} bytes dumped, want the whole {end - start:#x} (filter 0x7f)")
                bad += 1
    if sorted(notes) != sorted(want_files):
        print(f"the file note lists {notes}; the maps give {want_files}")
        bad += 1
    if not any(name in " ".join(maps) for name in MAP_FILES):
        print("the maps hold none of the mapped test files")
        bad += 1
    return 1 if bad else 0


def gdb_reads_the_files(gdb, core, maps, program):
    """gdb-multiarch, given the program and the core, follows the stack
    from the kill back to main and reads every area of the maps that no one
    could write (the program's own and the mapped test files): each must
    hold the file's bytes (zeros past its end)."""
    areas = []
    for line in maps:
        fields = line.split()
        path = fields[5] if len(fields) > 5 else ""
        name = os.path.basename(path)
        if "w" in fields[1] or not (path == "/test/" + os.path.basename(program) or name in MAP_FILES):
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        areas.append((start, end, int(fields[2], 16), program if name not in MAP_FILES else name))
    if not any(src == program for *_, src in areas):
        print(f"the maps hold no read-only area of {program}")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "core")
        with open(path, "wb") as f:
            f.write(core)
        cmds = ["-ex", f"file {program}", "-ex", f"core-file {path}", "-ex", "info target", "-ex", "bt"]
        for i, (start, end, _, _) in enumerate(areas):
            cmds += ["-ex", f"dump binary memory {tmp}/area{i} {start:#x} {end:#x}"]
        out = subprocess.run([gdb, "-nx", "-batch", *cmds], capture_output=True, text=True, timeout=120)
        print(out.stdout + out.stderr)
        bad = 0
        # The crasher's stack, read from the core, leads from the kill
        # back to main.
        frames = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\w+)", out.stdout, re.M)
        if not frames or frames[0] != "kill" or "main" not in frames:
            print(f"gdb's backtrace {frames}: want kill first and main among the callers")
            bad += 1
        if "Cannot access memory" in out.stdout + out.stderr:
            print("gdb could not read some of the memory it was asked for")
            bad += 1
        for i, (start, end, offset, src) in enumerate(areas):
            dumped = os.path.join(tmp, f"area{i}")
            if not os.path.exists(dumped):
                print(f"gdb could not read {end - start:#x} bytes at {start:#x}")
                bad += 1
                continue
            data = open(src, "rb").read() if src == program else pattern_file(src)
            want = data[offset:offset + end - start]
            want += bytes(end - start - len(want))
            if open(dumped, "rb").read() != want:
                print(f"gdb reads other bytes than {src}'s at {start:#x} (file offset {offset:#x})")
                bad += 1
    return 1 if bad else 0


def pattern_file(name):
    return bytes(mapped_byte(MAP_FILES[name], i) for i in range(0x2000))


def check_maps_core(log, readelf, gdb=None, program=None):
    size, chunks, maps = None, [], []
    for line in open(log, errors="replace"):
        if line.startswith("# mapcore-size: "):
            size = int(line.split()[2])
        elif line.startswith("# mapcore: "):
            at, data = line[len("# mapcore: "):].split()
            chunks.append((int(at, 16), bytes.fromhex(data)))
        elif line.startswith("# mapcore-maps: "):
            maps.append(line[len("# mapcore-maps: "):].rstrip("\n"))
    if size is None:
        print("the boot printed no mapped-file core")
        return 1
    core = bytearray(size)
    for at, data in chunks:
        core[at:at + len(data)] = data
    bad = maps_core_ok(bytes(core), maps, readelf, pattern_file)
    if gdb:
        bad |= gdb_reads_the_files(gdb, bytes(core), maps, program)
    return bad


CARD_CASE = "coredump.file_areas_hold_the_file_bytes"


def check_card_core(image, log, readelf):
    """The core, maps and files the storage boot left in /cores of the card's
    ext4 partition, read by debugfs; the case itself passed in that boot."""
    from storage_image import P2, extract  # noqa: E402
    if not os.path.exists(image) or not os.path.exists(log):
        print("no storage boot (its image or log is missing)")
        return SKIP
    text = open(log, errors="replace").read()
    if not re.search(r"^ok \d+ - " + re.escape(CARD_CASE) + r"$", text, re.M):
        print(f"the storage boot did not pass {CARD_CASE}")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        ext = os.path.join(tmp, "ext4.img")
        extract(image, *P2, ext)
        got = {}
        for name in ["mapcore-0x7f", "maps-0x7f.txt"] + list(MAP_FILES):
            out = os.path.join(tmp, name)
            subprocess.run(["debugfs", "-R", f"dump /cores/{name} {out}", ext], capture_output=True)
            if not os.path.exists(out):
                print(f"debugfs: no /cores/{name} on the card")
                return 1
            got[name] = open(out, "rb").read()
        for name in MAP_FILES:
            if got[name] != pattern_file(name):
                print(f"/cores/{name} on the card is not the file the suite wrote")
                return 1
        maps = got["maps-0x7f.txt"].decode(errors="replace").splitlines()
        bad = maps_core_ok(got["mapcore-0x7f"], maps, readelf, lambda name: got[name])
        return bad | holes_on_card(ext, got["mapcore-0x7f"], maps)


def written_pages(ext, path):
    """The 4 KiB pages of a file on the ext4 image that have blocks with
    data, from debugfs's extent list (uninitialised extents read as
    zeros and count as holes)."""
    head = subprocess.run(["dumpe2fs", "-h", ext], capture_output=True, text=True).stdout
    block = int(re.search(r"^Block size:\s+(\d+)", head, re.M).group(1))
    out = subprocess.run(["debugfs", "-R", f"ex {path}", ext], capture_output=True, text=True).stdout
    pages = set()
    for line in out.splitlines():
        m = re.fullmatch(r" *(\d+)/ *(\d+) +\d+/ *\d+ +(\d+) +- +(\d+) +\d+ +- +\d+ +\d+ *(\w*) *", line)
        if not m:
            continue
        level, depth, first, last, flags = m.groups()
        if level != depth or flags == "Uninit":
            continue
        for b in range(int(first), int(last) + 1):
            pages.add(b * block // 4096)
    return pages


def holes_on_card(ext, core, maps):
    """The core file on the card is sparse where the dump skipped: the
    file and vdso areas have every page written, the crasher's two
    anonymous areas only the pages it wrote (the first of 8 KiB, the last
    of 1 MiB); the rest of them are holes in the file."""
    written = written_pages(ext, "/cores/mapcore-0x7f")
    phoff, phnum = struct.unpack_from(">I", core, 28)[0], struct.unpack_from(">H", core, 44)[0]
    loads = {}
    for i in range(phnum):
        kind, offset, vaddr, _, filesz, _ = struct.unpack_from(">6I", core, phoff + 32 * i)
        if kind == 1:
            loads[vaddr] = (offset, filesz)
    bad, anon_seen = 0, 0
    for line in maps:
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        path = fields[5] if len(fields) > 5 else ""
        size = end - start
        if path.startswith("/") or path == "[vdso]":
            want = set(range(size // 4096))
        elif not path and size in (0x2000, 0x100000):
            want = {0} if size == 0x2000 else {size // 4096 - 1}
            anon_seen += 1
        else:
            continue
        offset, filesz = loads.get(start, (0, 0))
        if offset % 4096 or filesz != size:
            print(f"{line}: dumped at {offset:#x} with {filesz:#x} bytes, want all {size:#x} page-aligned")
            bad += 1
            continue
        got = {p - offset // 4096 for p in written if 0 <= p - offset // 4096 < size // 4096}
        if got != want:
            print(f"{line}: {len(got)} pages of the core file hold data ({sorted(got)[:8]}...), "
                  f"want {len(want)} ({sorted(want)[:8]}...)")
            bad += 1
    if anon_seen != 2:
        print(f"{anon_seen} of the crasher's two anonymous areas in the maps")
        bad += 1
    return 1 if bad else 0


def main(log, readelf, gdb=None):
    if not os.path.exists(log):
        print("no user-mode boot log (the boot did not run)")
        return SKIP
    if gdb == "--maps":
        return check_maps_core(log, readelf, *sys.argv[4:6])
    if gdb == "--card":
        return check_card_core(sys.argv[4], log, readelf)
    socket = gdb == "--socket"
    prefix = "# socket core: " if socket else "# core: "
    threads = 1 if socket else 3
    hexdata = "".join(line[len(prefix):].strip() for line in open(log, errors="replace")
                      if line.startswith(prefix))
    if not hexdata:
        print("the boot printed no core")
        return 1
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(bytes.fromhex(hexdata))
        f.flush()
        out = subprocess.run([readelf, "--file-header", "--notes", f.name], capture_output=True, text=True)
        if gdb and not socket:
            return threads_in_gdb(gdb, f.name, thread_markers(log))
    print(out.stdout)
    lines = out.stdout.splitlines()
    status = sum(1 for line in lines if "NT_PRSTATUS" in line)
    fpregs = sum(1 for line in lines if "NT_FPREGSET" in line)
    info = sum(1 for line in lines if "NT_PRPSINFO" in line)
    if status != threads or fpregs != threads or info != 1:
        print(f"llvm-readelf: {status} status, {fpregs} floating-point and {info} process notes; "
              f"want {threads}, {threads} and 1")
        return 1
    if not any(re.match(r"\s*Type:\s+CORE", line) for line in lines):
        print("llvm-readelf: not a core file")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
