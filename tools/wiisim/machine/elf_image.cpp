/*
 * Checks the bytes of an ELF executable and turns them into a list of loadable segments and a list
 * of named sections. parse() throws LoadError when a table or a segment's data leaves the file, so
 * later code can copy segment bytes without checking again. section() and physical() then search
 * those lists, and the file's bytes stay in the image because segments and sections hold offsets
 * into them.
 */
#include "machine/elf_image.h"

namespace wiisim {

namespace {
constexpr uint16_t kEmPpc = 20;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNobits = 8;

// u16() and u32() index without a check, so the range must have passed in() first.
struct Reader {
    const std::vector<uint8_t>& b;
    // Subtracting after the first test keeps the sum from wrapping. In a 100-byte file, offset 90
    // with length 20 fails because 20 exceeds the 10 bytes left.
    bool in(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
    uint16_t u16(uint32_t off) const { return uint16_t(b[off] << 8 | b[off + 1]); }
    uint32_t u32(uint32_t off) const {
        return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
    }
};
}  // namespace

ElfImage ElfImage::parse(std::vector<uint8_t> bytes) {
    ElfImage img;
    img.bytes = std::move(bytes);
    Reader r{img.bytes};
    // 52 bytes is the whole 32-bit ELF header, which covers the fixed-offset reads below.
    if (!r.in(0, 52) || img.bytes[0] != 0x7f || img.bytes[1] != 'E' || img.bytes[2] != 'L' ||
        img.bytes[3] != 'F')
        throw LoadError("not an ELF file");
    if (img.bytes[4] != 1 || img.bytes[5] != 2)
        throw LoadError("not a 32-bit big-endian ELF file");
    if (r.u16(18) != kEmPpc) throw LoadError("not a PowerPC ELF file");
    if (r.u16(16) != 2) throw LoadError("not an executable ELF file");
    img.entry = r.u32(24);

    uint32_t phoff = r.u32(28), shoff = r.u32(32);
    uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);
    if (phnum == 0) throw LoadError("ELF file has no program headers");
    // Entries longer than 32 bytes are accepted, and the loop steps by the file's own entry size.
    if (phentsize < 32 || !r.in(phoff, uint64_t(phentsize) * phnum))
        throw LoadError("ELF program headers lie outside the file");
    for (unsigned i = 0; i < phnum; ++i) {
        uint32_t p = phoff + i * phentsize;
        if (r.u32(p) != kPtLoad) continue;
        ElfSegment s{r.u32(p + 8), r.u32(p + 12), r.u32(p + 4), r.u32(p + 16), r.u32(p + 20)};
        // The loader clears memsz - filesz bytes, which would wrap if this did not hold.
        if (s.filesz > s.memsz) throw LoadError("ELF segment " + std::to_string(i) + " has more file than memory bytes");
        if (!r.in(s.offset, s.filesz)) throw LoadError("ELF segment " + std::to_string(i) + " lies outside the file");
        if (s.memsz) img.segments.push_back(s);
    }
    if (img.segments.empty()) throw LoadError("ELF file has no loadable segment");

    if (shoff && shnum) {
        if (shentsize < 40 || !r.in(shoff, uint64_t(shentsize) * shnum) || shstrndx >= shnum)
            throw LoadError("ELF section headers lie outside the file");
        uint32_t strtab_hdr = shoff + shstrndx * shentsize;
        uint32_t stroff = r.u32(strtab_hdr + 16), strsize = r.u32(strtab_hdr + 20);
        if (!r.in(stroff, strsize)) throw LoadError("ELF section names lie outside the file");
        for (unsigned i = 0; i < shnum; ++i) {
            uint32_t h = shoff + i * shentsize;
            uint32_t name = r.u32(h);
            std::string n;
            // The name ends at a zero byte or at the table's end. A name offset beyond the table
            // gives an empty name.
            for (uint32_t k = name; k < strsize && img.bytes[stroff + k]; ++k) n += char(img.bytes[stroff + k]);
            ElfSection s{n, r.u32(h + 12), r.u32(h + 16), r.u32(h + 20), r.u32(h + 4) != kShtNobits};
            // A section with data outside the file stays listed for its address, but readers must
            // not fetch its bytes.
            if (s.has_file_data && !r.in(s.offset, s.size)) s.has_file_data = false;
            img.sections.push_back(s);
        }
    }
    return img;
}

const ElfSection* ElfImage::section(const std::string& name) const {
    for (const ElfSection& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<uint32_t> ElfImage::physical(uint32_t vaddr) const {
    // Subtracting the base avoids a wrap for a segment that ends at the top of the address space.
    // With vaddr 0x80800000 and paddr 0x00800000, address 0x80800010 gives 0x00800010.
    for (const ElfSegment& s : segments)
        if (vaddr >= s.vaddr && vaddr - s.vaddr < s.memsz) return s.paddr + (vaddr - s.vaddr);
    return std::nullopt;
}

}  // namespace wiisim
