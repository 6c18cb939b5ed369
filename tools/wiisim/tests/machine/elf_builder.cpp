/*
 * Lays out a 32-bit big-endian ELF image in one growing byte vector: file header, program headers,
 * segment bytes, then, when sections are given, their bytes, the name table and the section
 * headers. Data offsets are taken from the vector's size just before each append, and header
 * fields are written by absolute position into space already reserved.
 */
#include "elf_builder.h"

namespace wiisim {

namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v >> 8); b[at + 1] = uint8_t(v); }
// Most significant byte first, so 0x12345678 is stored as 12 34 56 78; the four bytes must already
// exist in b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
}  // namespace

std::vector<uint8_t> build_elf(uint32_t entry, const std::vector<TestSegment>& segments,
                               const std::vector<TestSection>& sections) {
    const uint32_t phoff = 52, phnum = uint32_t(segments.size());
    // The zero fill leaves header fields not set below at 0. With two segments the first data byte
    // lands at 52 + 64 = 116.
    std::vector<uint8_t> b(phoff + 32 * phnum);
    b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F'; b[4] = 1; b[5] = 2; b[6] = 1;
    put16(b, 16, 2);
    put16(b, 18, 20);
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, phoff);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, uint16_t(phnum));
    for (uint32_t i = 0; i < phnum; ++i) {
        const TestSegment& s = segments[i];
        uint32_t off = uint32_t(b.size());
        b.insert(b.end(), s.data.begin(), s.data.end());
        size_t p = phoff + 32 * i;
        put32(b, p, 1);
        put32(b, p + 4, off);
        put32(b, p + 8, s.vaddr);
        put32(b, p + 12, s.paddr);
        put32(b, p + 16, uint32_t(s.data.size()));
        // A memsz above the data size describes a tail that has no bytes in the file.
        put32(b, p + 20, s.memsz);
        put32(b, p + 24, 7);
    }
    if (!sections.empty()) {
        // Section data, then the name table, then the headers (null, ..., .shstrtab).
        std::vector<uint32_t> offsets;
        for (const TestSection& s : sections) {
            offsets.push_back(uint32_t(b.size()));
            b.insert(b.end(), s.data.begin(), s.data.end());
        }
        // Offset 0 is the empty name of the null section; with .text and .data the names land at 1
        // and 7, and .shstrtab at 13.
        std::string names(1, '\0');
        std::vector<uint32_t> name_at;
        for (const TestSection& s : sections) {
            name_at.push_back(uint32_t(names.size()));
            names += s.name + '\0';
        }
        uint32_t shstr_name = uint32_t(names.size());
        names += std::string(".shstrtab") + '\0';
        uint32_t names_off = uint32_t(b.size());
        b.insert(b.end(), names.begin(), names.end());
        while (b.size() % 4) b.push_back(0);
        uint32_t shoff = uint32_t(b.size());
        uint32_t shnum = uint32_t(sections.size()) + 2;
        b.resize(b.size() + 40 * shnum);
        for (size_t i = 0; i < sections.size(); ++i) {
            // Header 0 stays all zero as the null section, so section i takes slot i + 1.
            size_t h = shoff + 40 * (i + 1);
            put32(b, h, name_at[i]);
            put32(b, h + 4, 1);
            put32(b, h + 12, sections[i].addr);
            put32(b, h + 16, offsets[i]);
            put32(b, h + 20, uint32_t(sections[i].data.size()));
        }
        size_t h = shoff + 40 * (shnum - 1);
        put32(b, h, shstr_name);
        put32(b, h + 4, 3);
        put32(b, h + 16, names_off);
        put32(b, h + 20, uint32_t(names.size()));
        put32(b, 32, shoff);
        put16(b, 46, 40);
        put16(b, 48, uint16_t(shnum));
        put16(b, 50, uint16_t(shnum - 1));
    }
    return b;
}

}  // namespace wiisim
