#!/usr/bin/env python3
"""The hostile executables of the loader suite, made on the host: small
PowerPC ELF programs written field by field, and damaged or strange
variants of them, bundled into one file the suite unpacks into DIR
(/tmp/hx in the guest).

Bundle: for each file a 48-byte record (name, zero-padded to 32 bytes;
mode; expected outcome; data size; kind of outcome) and the data.  The
outcome: kind 0, execve gives -value; kind 1, the program runs and exits
with status value; kind 2, the exec passes the point of no return and the
process is killed by signal value.

  hostile_execs.py make OUT
"""
import struct
import sys

DIR = "/tmp/hx"
BASE = 0x10000000
ENOENT, EIO, EACCES, ENOEXEC, EINVAL, ELIBBAD = 2, 5, 13, 8, 22, 80
SIGBUS, SIGSEGV = 7, 11
PT_LOAD, PT_INTERP, PT_GNU_STACK = 1, 3, 0x6474e551
ERR, EXIT, KILLED = 0, 1, 2


def code(status, touch=None):
    # With touch: lis r4,hi; ori r4,r4,lo; lwz r5,0(r4) (a load from that
    # address). Then li r0,1 (exit); li r3,status; sc.
    words = []
    if touch is not None:
        words += [0x3C800000 | touch >> 16, 0x60840000 | (touch & 0xFFFF), 0x80A40000]
    words += [0x38000001, 0x38600000 | status, 0x44000002]
    return struct.pack(">%dI" % len(words), *words)


def elf(status=42, base=BASE, interp=None, phnum_extra=0, loads=None, etype=2, touch=None):
    """A static program that exits with status (after a load from touch,
    when given); with interp a PT_INTERP naming it (bytes, written as
    given); phnum_extra PT_NULL headers; loads a list of (offset, vaddr,
    filesz, memsz, flags) replacing the one load, a size of None standing
    for the file's size."""
    phdrs = []
    nph = 1 + len(loads or [None]) + (1 if interp is not None else 0) + phnum_extra
    text_off = 52 + 32 * nph
    text_off = (text_off + 15) & ~15
    body = bytearray(text_off)
    body += code(status, touch)
    interp_off = len(body)
    if interp is not None:
        body += interp
    size = len(body)
    if interp is not None:
        phdrs.append((PT_INTERP, interp_off, 0, 0, len(interp), len(interp), 4, 1))
    for off, vaddr, filesz, memsz, flags in loads or [(0, base, size, size, 5)]:
        filesz, memsz = size if filesz is None else filesz, size if memsz is None else memsz
        phdrs.append((PT_LOAD, off, vaddr, vaddr, filesz, memsz, flags, 0x1000))
    phdrs.append((PT_GNU_STACK, 0, 0, 0, 0, 0, 6, 16))
    phdrs += [(0, 0, 0, 0, 0, 0, 0, 0)] * phnum_extra
    nph = len(phdrs)
    head = b"\x7fELF" + bytes([1, 2, 1]) + bytes(9)
    head += struct.pack(">HHIIIIIHHHHHH", etype, 20, 1, base + text_off, 52, 0, 0, 52, 32, nph, 40, 0, 0)
    body[0:52] = head
    table = b"".join(struct.pack(">IIIIIIII", *p) for p in phdrs)
    body[52:52 + len(table)] = table
    return bytes(body)


def elf_many_headers(count, status=42):
    """A program with count program headers (the rest PT_NULL), its code
    after them."""
    text_off = 52 + 32 * count
    text_off = (text_off + 15) & ~15
    size = text_off + 12
    phdrs = [(PT_LOAD, 0, BASE, BASE, size, size, 5, 0x1000), (PT_GNU_STACK, 0, 0, 0, 0, 0, 6, 16)]
    phdrs += [(0, 0, 0, 0, 0, 0, 0, 0)] * (count - 2)
    head = b"\x7fELF" + bytes([1, 2, 1]) + bytes(9)
    head += struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, BASE + text_off, 52, 0, 0, 52, 32, count & 0xffff, 40, 0, 0)
    table = b"".join(struct.pack(">IIIIIIII", *p) for p in phdrs)
    body = head + table
    body += bytes(text_off - len(body)) + code(status)
    return body


def cases():
    base = elf()
    size = len(base)
    yield "plain", base, EXIT, 42
    # Interpreter paths: a file size of 4095 and 4096 (the path and its
    # terminator) is looked up; 4097 is refused; so is a path without its
    # terminator.
    for n in (4095, 4096):
        path = ("/x" * n)[: n - 1].encode() + b"\0"
        yield f"interp{n}", elf(interp=path), ERR, ENOENT
    yield "interp4097", elf(interp=("/x" * 4097)[:4096].encode() + b"\0"), ERR, ENOEXEC
    yield "interp_unterminated", elf(interp=b"/tmp/hx/plain"), ERR, ENOEXEC
    yield "interp_missing", elf(interp=b"/tmp/hx/none\0"), ERR, ENOENT
    yield "interp_directory", elf(interp=b"/tmp/hx\0"), ERR, EACCES
    yield "script", b"#!/tmp/hx/plain\n" + b"#" * 63 + b"\n", EXIT, 42
    yield "short_script", b"#!/tmp/hx/plain\n", EXIT, 42
    # A script as an ELF interpreter: its first 52 bytes are no ELF header;
    # a file shorter than that is a short read.
    yield "interp_script", elf(interp=b"/tmp/hx/script\0"), ERR, ELIBBAD
    yield "interp_short", elf(interp=b"/tmp/hx/short_script\0"), ERR, EIO
    # An interpreter that names an interpreter of its own (missing, so that
    # it cannot run by itself): that one is never looked at when it is the
    # interpreter; it runs.
    yield "dynamic", elf(status=43, base=0x20000000, interp=b"/tmp/hx/none\0"), ERR, ENOENT
    yield "interp_dynamic", elf(interp=b"/tmp/hx/dynamic\0"), EXIT, 43
    # 2048 program headers are 64 KiB, the most there may be.
    yield "phdrs2048", elf_many_headers(2048), EXIT, 42
    yield "phdrs2049", elf_many_headers(2049), ERR, ENOEXEC
    # Segment geometry found while mapping, past the point of no return.
    yield "filesz_over_memsz", elf(loads=[(0, BASE, size, size - 4, 5)]), KILLED, SIGSEGV
    yield "segment_at_the_top", elf(loads=[(0, BASE, None, None, 5), (0, 0xafc00000, 0, 0x1000, 6)]), KILLED, SIGSEGV
    yield "segment_past_the_top", elf(loads=[(0, BASE, None, None, 5), (0, 0xafbff000, 0, 0x2000, 6)]), KILLED, SIGSEGV
    # Segments are mapped in file order wherever their addresses say, each
    # after the first replacing what is there: out of address order the
    # program runs; where two overlap the later one's page is the one seen
    # (its code exits with 44).
    yield "segments_out_of_order", elf(loads=[(0, BASE + 0x10000, 0, 0x1000, 6), (0, BASE, None, None, 5)]), EXIT, 42
    first = elf(loads=[(0, BASE, None, None, 5), (0x1000, BASE, None, None, 5)])
    later = elf(status=44, loads=[(0, BASE, None, None, 5), (0x1000, BASE, None, None, 5)])
    yield "segments_overlap", first + bytes(0x1000 - len(first)) + later, EXIT, 44
    # A last segment that runs past the file's end maps; its pages past the
    # end are there to be touched, and touching one is a bus error.
    past_end = [(0, BASE, None, None, 5), (0, BASE + 0x10000, 0x3000, 0x3000, 6)]
    yield "segment_past_the_file_end", elf(loads=past_end), EXIT, 42
    yield "touch_past_the_file_end", elf(loads=past_end, touch=BASE + 0x11000), KILLED, SIGBUS
    # Zero memory that begins inside a page another segment maps leaves
    # that page as it is (here the code) and starts at the next page.
    yield "bss_in_the_code_page", elf(loads=[(0, BASE, None, None, 5), (0x800, BASE + 0x800, 0, 0x1000, 6)], touch=BASE + 0x1000), EXIT, 42
    # The zeroed tail of a writable segment's last file page is its own
    # copy: the same file page mapped as code still holds the code.
    yield "bss_tail_on_the_code_bytes", elf(loads=[(0, BASE, None, None, 5), (0x10, BASE + 0x1010, 0x10, 0x100, 6)]), EXIT, 42
    # A file range whose end wraps the 32-bit offsets does not map.
    yield "file_offset_wraps", elf(loads=[(0, BASE, None, None, 5), (0xFFFFF000, BASE + 0x10000, 0x2000, 0x2000, 6)]), KILLED, SIGSEGV
    # Truncated files: in the file header, in the program headers.
    yield "cut_in_header", base[:40], ERR, ENOEXEC
    yield "cut_in_phdrs", base[:52 + 40], ERR, ENOEXEC


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "make":
        print(__doc__)
        return 2
    out = bytearray()
    for name, data, kind, value in cases():
        assert len(name) < 32, name
        out += name.encode().ljust(32, b"\0") + struct.pack(">IiII", 0o755, value, len(data), kind) + data
    with open(sys.argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
