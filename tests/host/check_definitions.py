"""One definition per interface: inspects the objects and archives a kernel
image is linked from.

Fails when a symbol is defined in more than one object (weak or strong),
and on a weak definition that is not marked as an overridable default
(OVERRIDABLE_DEFAULT, a note in ".discard.overridable").  Definitions in
COMDAT groups (C++ inline functions, template instances, which the linker
folds into one) are not counted.  Lists the overridable defaults and the
least-form services still in force (LEAST_FORM, a note in
".discard.least_form").

usage: check_definitions.py LIST...   (each LIST names one object or
archive per line, as the target build writes it for an image)
"""
import struct
import sys

SHT_SYMTAB, SHT_GROUP = 2, 17
GRP_COMDAT = 1
SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xFFF1, 0xFFF2
STB_GLOBAL, STB_WEAK = 1, 2
LEAST_FORM_SECTION = ".discard.least_form"
OVERRIDABLE_SECTION = ".discard.overridable"


class Elf:
    """A relocatable ELF object: its defined global symbols and its notes."""

    def __init__(self, data, name):
        if data[:4] != b"\x7fELF":
            raise ValueError(f"{name}: not an ELF object")
        wide = data[4] == 2
        self.e = ">" if data[5] == 2 else "<"
        if wide:
            shoff, = struct.unpack_from(self.e + "Q", data, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(self.e + "HHH", data, 0x3A)
            fmt = "IIQQQQIIQQ"
        else:
            shoff, = struct.unpack_from(self.e + "I", data, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(self.e + "HHH", data, 0x2E)
            fmt = "IIIIIIIIII"
        self.data, self.wide, self.name = data, wide, name
        self.sections = [struct.unpack_from(self.e + fmt, data, shoff + i * shentsize) for i in range(shnum)]
        names = self.sections[shstrndx]
        self.section_names = [self._str(names, s[0]) for s in self.sections]

    def _str(self, strtab, off):
        start = strtab[4] + off
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _body(self, sec):
        return self.data[sec[4]:sec[4] + sec[5]]

    def comdat_sections(self):
        members = set()
        for sec in self.sections:
            if sec[1] != SHT_GROUP:
                continue
            words = struct.unpack(self.e + "%dI" % (sec[5] // 4), self._body(sec))
            if words and words[0] & GRP_COMDAT:
                members.update(words[1:])
        return members

    def definitions(self):
        """(name, weak) of every global or weak symbol defined outside a COMDAT group."""
        comdat = self.comdat_sections()
        out = []
        for sec in self.sections:
            if sec[1] != SHT_SYMTAB:
                continue
            strtab = self.sections[sec[6]]
            entsize = 24 if self.wide else 16
            for i in range(1, sec[5] // entsize):
                off = sec[4] + i * entsize
                if self.wide:
                    name, info, _, shndx = struct.unpack_from(self.e + "IBBH", self.data, off)
                else:
                    name, _, _, info, _, shndx = struct.unpack_from(self.e + "IIIBBH", self.data, off)
                bind = info >> 4
                if bind not in (STB_GLOBAL, STB_WEAK) or shndx == SHN_UNDEF:
                    continue
                if shndx < len(self.sections) and shndx in comdat:
                    continue
                out.append((self._str(strtab, name), bind == STB_WEAK))
        return out

    def notes(self, section):
        out = []
        for sec, name in zip(self.sections, self.section_names):
            if name == section:
                out += [s.decode() for s in self._body(sec).split(b"\0") if s]
        return out


def archive_members(data, path):
    """(member name, bytes) of a System V / GNU archive."""
    pos, longnames = 8, b""
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode().strip()
        size = int(header[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == "//":
            longnames = body
        elif name.startswith("/") and name[1:].isdigit():
            off = int(name[1:])
            yield longnames[off:longnames.index(b"/\n", off)].decode(), body
        elif name not in ("/", "/SYM64/"):
            yield name.rstrip("/"), body


def objects(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"!<arch>\n"):
        for member, body in archive_members(data, path):
            if body.startswith(b"\x7fELF"):
                yield f"{path}({member})", Elf(body, member)
    else:
        yield path, Elf(data, path)


def short(path):
    for marker in ("/CMakeFiles/", "/build/"):
        if marker in path:
            return path.split(marker, 1)[1]
    return path


def check(list_file, reported):
    with open(list_file) as f:
        paths = [line.strip() for line in f if line.strip()]
    defined = {}
    least = []
    overridable = set()
    for path in paths:
        for where, elf in objects(path):
            for name, weak in elf.definitions():
                defined.setdefault(name, []).append((short(where), weak))
            least += [(name, short(where)) for name in elf.notes(LEAST_FORM_SECTION)]
            overridable.update(elf.notes(OVERRIDABLE_SECTION))
    image = list_file.rsplit("/", 1)[-1].split(".")[0]
    dups = {n: d for n, d in defined.items() if len(d) > 1}
    weak = sorted((n, d[0][0]) for n, d in defined.items() if len(d) == 1 and d[0][1])
    hooks = [(n, w) for n, w in weak if n in overridable]
    unmarked = [(n, w) for n, w in weak if n not in overridable]
    print(f"{image}: {len(paths)} inputs, {len(defined)} global definitions, "
          f"{len(hooks)} overridable defaults, {len(least)} least-form services")
    for name, where in hooks:
        if ("weak", name) not in reported:
            print(f"  overridable default: {name}  ({where})")
            reported.add(("weak", name))
    for name, where in unmarked:
        print(f"  WEAK, NOT MARKED OVERRIDABLE: {name}  ({where})")
    for name, where in sorted(least):
        if ("least", name) not in reported:
            print(f"  least form in force: {name}  ({where})")
            reported.add(("least", name))
    for name, defs in sorted(dups.items()):
        print(f"  DEFINED {len(defs)} TIMES: {name}")
        for where, is_weak in defs:
            print(f"      {'weak  ' if is_weak else 'strong'} {where}")
    return not dups and not unmarked


def main():
    reported = set()
    ok = all([check(path, reported) for path in sys.argv[1:]])
    if not ok:
        print("one definition per interface: keep a single plain definition in the owner's directory "
              "(LEAST_FORM for a least form); a weak one only for an overridable default")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
