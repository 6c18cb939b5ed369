// The kernel's ELF header checks over the first 256 bytes of the file.
#include "shims.h"

#include <orvex/string.h>

namespace {

u8 hdr[256];

void put16(unsigned off, u16 v) { hdr[off] = u8(v >> 8), hdr[off + 1] = u8(v); }
void put32(unsigned off, u32 v) { put16(off, u16(v >> 16)), put16(off + 2, u16(v)); }

// A 32-bit big-endian PowerPC executable: a note header, then the loadable one.
void make_elf32(u16 phnum = 2, u32 phoff = 52) {
    memset(hdr, 0, sizeof(hdr));
    memcpy(hdr, "\x7f" "ELF\x01\x02\x01", 7);
    put16(16, 2);
    put16(18, 20);
    put32(28, phoff);
    put16(44, phnum);
    if (phoff + 64 <= sizeof(hdr)) {
        put32(phoff, 4);  // PT_NOTE
        put32(phoff + 32, 1);
        put32(phoff + 32 + 4, 0x10000);
        put32(phoff + 32 + 16, 0x123456);
        put32(phoff + 32 + 20, 0x200000);
    }
}

void make_elf64() {
    memset(hdr, 0, sizeof(hdr));
    memcpy(hdr, "\x7f" "ELF\x02\x02\x01", 7);
    put16(16, 3);
    put16(18, 21);
    put32(36, 64);
    put16(56, 1);
    put32(64, 1);
    put32(64 + 12, 0x20000);
    put32(64 + 36, 0x1000);
    put32(64 + 44, 0x3000);
}

}  // namespace

TEST(elf, accepts_ppc32_and_uses_the_first_loadable_header) {
    elf_info ei{};
    make_elf32();
    CHECK_EQ(parse_elf64(hdr, &ei), 0);
    CHECK_EQ(parse_elf32(hdr, &ei), 1);
    CHECK_EQ(ei.elfoffset, 0x10000ul);
    CHECK_EQ(ei.loadsize, 0x123456ul);
    CHECK_EQ(ei.memsize, 0x200000ul);
    put16(16, 3);  // a shared object is accepted too
    CHECK_EQ(parse_elf32(hdr, &ei), 1);
}

TEST(elf, accepts_ppc64) {
    elf_info ei{};
    make_elf64();
    CHECK_EQ(parse_elf32(hdr, &ei), 0);
    CHECK_EQ(parse_elf64(hdr, &ei), 1);
    CHECK_EQ(ei.elfoffset, 0x20000ul);
    CHECK_EQ(ei.loadsize, 0x1000ul);
    CHECK_EQ(ei.memsize, 0x3000ul);
}

TEST(elf, refusals) {
    struct refusal {
        unsigned off;
        unsigned size;  // 1, 2 or 4
        u32 value;
    };
    const refusal cases[] = {
        {0, 1, 0x7e},   // magic
        {3, 1, 'G'},
        {4, 1, 2},      // class 64 for a 32-bit header
        {5, 1, 1},      // little endian
        {16, 2, 1},     // relocatable
        {16, 2, 4},     // core
        {18, 2, 3},     // x86
        {18, 2, 21},    // PowerPC 64 in a 32-bit file
        {44, 2, 0},     // no program headers
        {84, 4, 2},     // no loadable header among those counted
        {28, 4, 200},   // program headers past the buffer
        {28, 4, 0xfffffff0},
    };
    elf_info ei{};
    for (const auto& c : cases) {
        make_elf32();
        if (c.size == 1) hdr[c.off] = u8(c.value);
        if (c.size == 2) put16(c.off, u16(c.value));
        if (c.size == 4) put32(c.off, c.value);
        if (parse_elf32(hdr, &ei) || parse_elf64(hdr, &ei)) {
            tap_diag("accepted with byte %u = %u", c.off, c.value);
            CHECK(false);
        }
    }
    // Only the first loadable header needs to be inside the buffer.
    make_elf32(200);
    CHECK_EQ(parse_elf32(hdr, &ei), 1);
}
