// Checks of the kernel's ELF header and the first loadable segment.  Only
// the first 256 bytes of the file are at hand.
#include "ops.h"

namespace {

constexpr unsigned long HEADER_BYTES = 256;
constexpr u32 PT_LOAD = 1;

inline u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

bool ident_ok(const u8* h, u8 elf_class, u16 machine) {
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return false;
    if (h[4] != elf_class || h[5] != 2) return false;  // big endian
    u16 type = be16(h + 16);
    if (type != 2 && type != 3) return false;  // executable or shared object
    return be16(h + 18) == machine;
}

// Walks the counted program headers; the first loadable one is used.  A
// header that lies past the buffer refuses the file.
int find_load(const u8* h, u32 phoff, u32 phnum, u32 entsize, u32 off_at, u32 filesz_at,
              u32 memsz_at, elf_info* info) {
    for (u32 i = 0; i < phnum; i++) {
        u64 ph = u64(phoff) + u64(i) * entsize;
        if (ph + entsize > HEADER_BYTES) return 0;
        const u8* p = h + ph;
        if (be32(p) != PT_LOAD) continue;
        info->elfoffset = be32(p + off_at);
        info->loadsize = be32(p + filesz_at);
        info->memsize = be32(p + memsz_at);
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

int parse_elf32(void* hdr, elf_info* info) {
    const u8* h = static_cast<const u8*>(hdr);
    if (!ident_ok(h, 1, 20)) return 0;
    u32 phnum = be16(h + 44);
    if (phnum == 0) return 0;
    return find_load(h, be32(h + 28), phnum, 32, 4, 16, 20, info);
}

int parse_elf64(void* hdr, elf_info* info) {
    const u8* h = static_cast<const u8*>(hdr);
    if (!ident_ok(h, 2, 21)) return 0;
    u32 phnum = be16(h + 56);
    if (phnum == 0) return 0;
    if (be32(h + 32) != 0) return 0;  // program headers beyond 4 GiB
    return find_load(h, be32(h + 36), phnum, 56, 12, 36, 44, info);
}

}  // extern "C"
