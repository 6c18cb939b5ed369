#!/usr/bin/env python3
"""The crash information's BUILD-ID line names the kernel that booted: the
kexec ktest prints it ("# vmcoreinfo BUILD-ID=..."), and it must be the
descriptor of the GNU build-id note of the test image's ELF file, read
here from the file itself.

  vmcoreinfo_build_id.py KERNEL_ELF LOG...
"""
import re
import struct
import sys

LINE = re.compile(r"^# vmcoreinfo BUILD-ID=([0-9a-f]*)\s*$", re.M)
NT_GNU_BUILD_ID = 3


def sections(data):
    shoff, = struct.unpack_from(">I", data, 0x20)
    shentsize, shnum = struct.unpack_from(">HH", data, 0x2e)
    # name, type, flags, addr, offset, size, link
    return [struct.unpack_from(">IIIIIII", data, shoff + k * shentsize) for k in range(shnum)]


def symbol(data, secs, wanted):
    for _, sh_type, _, _, offset, size, link in secs:
        if sh_type != 2:  # SHT_SYMTAB
            continue
        strtab = secs[link][4]
        for at in range(offset, offset + size, 16):
            name, value = struct.unpack_from(">II", data, at)
            end = data.index(b"\0", strtab + name)
            if data[strtab + name:end] == wanted:
                return value
    raise SystemExit(f"vmcoreinfo_build_id: no symbol {wanted.decode()}")


def build_id(path):
    """The build-id note between __start_notes and __stop_notes, where the
    linker script keeps it in the image (inside its read-only data)."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        raise SystemExit(f"vmcoreinfo_build_id: {path} is not a 32-bit big-endian ELF file")
    secs = sections(data)
    start, stop = symbol(data, secs, b"__start_notes"), symbol(data, secs, b"__stop_notes")
    for _, sh_type, _, addr, offset, size, _ in secs:
        if sh_type != 8 and addr <= start and stop <= addr + size:  # not SHT_NOBITS
            at, end = offset + start - addr, offset + stop - addr
            break
    else:
        raise SystemExit(f"vmcoreinfo_build_id: the notes at {start:#x} are in no section of {path}")
    while at + 12 <= end:
        namesz, descsz, ntype = struct.unpack_from(">III", data, at)
        name = data[at + 12:at + 12 + namesz]
        desc_at = at + 12 + (namesz + 3) // 4 * 4
        if ntype == NT_GNU_BUILD_ID and name == b"GNU\0":
            return data[desc_at:desc_at + descsz].hex()
        at = desc_at + (descsz + 3) // 4 * 4
    raise SystemExit(f"vmcoreinfo_build_id: {path} has no GNU build-id note")


def main(elf, logs):
    want = build_id(elf)
    found = [m.group(1) for log in logs for m in LINE.finditer(open(log, errors="replace").read())]
    if not found:
        print("vmcoreinfo_build_id: no '# vmcoreinfo BUILD-ID=' line in the ktest logs")
        return 1
    if any(got != want for got in found):
        print(f"vmcoreinfo_build_id: the line says {found}, the image's note {want}")
        return 1
    print(f"vmcoreinfo_build_id: BUILD-ID={want}, as the image's note")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
