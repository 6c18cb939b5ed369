// GNU build-id extraction from ELF images and note buffers.  ELF fields are
// read in the image's own byte order.
#include <orvex/buildid.h>
#include <orvex/errno.h>
#include <orvex/string.h>

namespace {

constexpr u32 kNoteGnuBuildId = 3;
constexpr u32 kPtNote = 4;
constexpr unsigned int kMaxPhdrs = 256;

struct reader {
    bool big;
    u32 u32_at(const u8* p) const {
        return big ? ((u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3])
                   : ((u32)p[3] << 24 | (u32)p[2] << 16 | (u32)p[1] << 8 | p[0]);
    }
    u64 u64_at(const u8* p) const {
        return big ? ((u64)u32_at(p) << 32 | u32_at(p + 4)) : ((u64)u32_at(p + 4) << 32 | u32_at(p));
    }
    u16 u16_at(const u8* p) const { return big ? (u16)(p[0] << 8 | p[1]) : (u16)(p[1] << 8 | p[0]); }
};

inline u32 pad4(u32 n) { return (n + 3) & ~3u; }

// Walks notes in [pos, pos + len); 0 with the id filled in, or -EINVAL.
int parse_notes(build_id_source* src, const reader& r, u64 pos, u64 len, u8* build_id, u32* size) {
    u64 end = pos + len;
    if (end < pos) return -EINVAL;
    while (pos + 12 <= end) {
        u8 hdr[12];
        if (src->fetch(src, pos, 12, hdr)) return -EINVAL;
        u32 namesz = r.u32_at(hdr), descsz = r.u32_at(hdr + 4), type = r.u32_at(hdr + 8);
        u64 name_at = pos + 12;
        u64 desc_at = name_at + pad4(namesz);
        u64 next = desc_at + pad4(descsz);
        if (pad4(namesz) < namesz || pad4(descsz) < descsz || next < pos || next > end) return -EINVAL;
        if (namesz == 4 && type == kNoteGnuBuildId && descsz > 0 && descsz <= BUILD_ID_SIZE_MAX) {
            char name[4];
            if (!src->fetch(src, name_at, 4, name) && !memcmp(name, "GNU", 4)) {
                memset(build_id, 0, BUILD_ID_SIZE_MAX);
                if (src->fetch(src, desc_at, descsz, build_id)) return -EINVAL;
                if (size) *size = descsz;
                return 0;
            }
        }
        pos = next;
    }
    return -EINVAL;
}

int fetch_buffer(build_id_source* src, u64 pos, size_t len, void* out) {
    if (pos > src->size || len > src->size - pos) return -ERANGE;
    memcpy(out, (const u8*)src->data + pos, len);
    return 0;
}

}  // namespace

int build_id_parse(build_id_source* src, u8* build_id, u32* size) {
    u8 ident[18];
    if (src->fetch(src, 0, 18, ident)) return -EINVAL;
    if (memcmp(ident, "\x7f" "ELF", 4)) return -EINVAL;
    reader r{ident[5] == 2};
    u16 type = r.u16_at(ident + 16);
    if (type != 2 && type != 3) return -EINVAL;
    bool is64 = ident[4] == 2;
    if (!is64 && ident[4] != 1) return -EINVAL;
    u8 eh[64];
    if (src->fetch(src, 0, is64 ? 64 : 52, eh)) return -EINVAL;
    u64 phoff = is64 ? r.u64_at(eh + 32) : r.u32_at(eh + 28);
    unsigned int phnum = is64 ? r.u16_at(eh + 56) : r.u16_at(eh + 44);
    unsigned int phsize = is64 ? 56 : 32;
    if (phnum > kMaxPhdrs) phnum = kMaxPhdrs;
    if (phoff + (u64)phnum * phsize < phoff) return -EINVAL;
    for (unsigned int k = 0; k < phnum; ++k) {
        u8 ph[56];
        if (src->fetch(src, phoff + (u64)k * phsize, phsize, ph)) return -EINVAL;
        if (r.u32_at(ph) != kPtNote) continue;
        u64 off = is64 ? r.u64_at(ph + 8) : r.u32_at(ph + 4);
        u64 filesz = is64 ? r.u64_at(ph + 32) : r.u32_at(ph + 16);
        if (!parse_notes(src, r, off, filesz, build_id, size)) return 0;
    }
    return -EINVAL;
}

int build_id_from_elf_buffer(const void* elf, size_t size, u8* build_id, u32* out_size) {
    build_id_source src = {fetch_buffer, elf, size};
    return build_id_parse(&src, build_id, out_size);
}

int build_id_from_buffer(const void* notes, u8* build_id, u32 length) {
    build_id_source src = {fetch_buffer, notes, length};
    // Notes inside the kernel are in its own (big-endian) order.
    reader r{true};
    return parse_notes(&src, r, 0, length, build_id, nullptr);
}
