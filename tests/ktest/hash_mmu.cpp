// Hash-table formulas, block sizes and protection values.
#include <asm/mmu.h>
#include <orvex/ktest.h>

// Compares the hash-table, VSID, block-size and page-protection helpers with literals or with the
// formula written out beside the call. The tests share no state, so a failure points at one
// helper.
KTEST(hash_mmu, table_size_for_memory) {
    static const struct {
        unsigned long long total;
        unsigned long groups;
    } cases[] = {
        {16ull << 20, 1024},   // below 32 MiB: the minimum table
        {31ull << 20, 1024},
        {32ull << 20, 1024},
        {88ull << 20, 2048},   // this console: 2816 groups rounded down
        {96ull << 20, 2048},
        {128ull << 20, 4096},
    };
    for (auto& c : cases) KT_CHECK_EQ(hash_groups_for_memory(c.total), c.groups);
    KT_CHECK_EQ(hash_groups_for_memory(88ull << 20) * 64, 128ul * 1024);
    // The low nine bits are groups / 1024 - 1, so 2048 groups give 1 and the minimum table gives
    // 0.
    KT_CHECK_EQ(sdr1_value(0x00fe0000, 2048) & 0x1ff, 1ul);
    KT_CHECK_EQ(sdr1_value(0x00ff0000, 1024) & 0x1ff, 0ul);
}

KTEST(hash_mmu, group_index) {
    // VSID 0x111 (segment 1 of context 0), page 0x10000000 >> 12.
    unsigned long mask = 2047;
    unsigned long prim = hash_group_offset(0x111, 0x10003000, mask);
    KT_CHECK_EQ(prim, ((0x111ul ^ 0x0003) & mask) << 6);
    // 0x111 ^ 3 is 0x112, offset 0x4480; its complement under the mask is 0x6ed, offset 0x1bb40.
    KT_CHECK_EQ(hash_secondary_offset(prim, mask), ((~((0x111ul ^ 0x0003)) & mask) << 6));
    KT_CHECK_EQ(prim % 64, 0ul);
    KT_CHECK(hash_group_offset(0xfffff, 0xfffff000, 1023) < 1024ul * 64);
}

KTEST(hash_mmu, vsid_rule) {
    KT_CHECK_EQ(vsid_for(0, 0x00000000), 0ul);
    KT_CHECK_EQ(vsid_for(0, 0xb0000000), 0x111ul * 11);
    KT_CHECK_EQ(vsid_for(1, 0x20000000), (0x3810ul + 0x222) & 0xffffff);
    // The product needs more than 24 bits, so this case depends on the mask and wraps to 0x7d7ef.
    KT_CHECK_EQ(vsid_for(0x7fff, 0xf0000000), (0x7ffful * 0x3810 + 15 * 0x111) & 0xffffff);
}

KTEST(hash_mmu, bat_block_size) {
    // 24 MiB is no power of two: the first block takes 16 MiB, and the next check covers the
    // remaining 8.
    KT_CHECK_EQ(bat_size_for_range(0, 0x01800000), 0x01000000ul);
    KT_CHECK_EQ(bat_size_for_range(0x01000000, 0x01800000), 0x00800000ul);
    KT_CHECK_EQ(bat_size_for_range(0x10000000, 0x14000000), 0x04000000ul);
    KT_CHECK_EQ(bat_size_for_range(0, 0x40000000), 0x10000000ul);   // capped at 256 MiB
    KT_CHECK_EQ(bat_size_for_range(0x20000, 0x100000), 0x20000ul);   // limited by alignment
}

KTEST(hash_mmu, page_protection) {
    // Same value as the read-only case checked last, so a first store faults and the page can be
    // copied; sharing adds 0x400.
    KT_CHECK_EQ(vm_get_page_prot(0x2), 0x115ul);        // private writable: copy-on-write
    KT_CHECK_EQ(vm_get_page_prot(0x8 | 0x2), 0x515ul);  // shared writable
    KT_CHECK_EQ(vm_get_page_prot(0x4), 0x311ul);
    KT_CHECK_EQ(vm_get_page_prot(0xf), 0x715ul);
    KT_CHECK_EQ(vm_get_page_prot(0x10 | 0x1), 0x115ul);
}
