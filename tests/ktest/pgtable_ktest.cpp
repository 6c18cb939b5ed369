// Kernel page tables on the console model: page-table caches and pages,
// entry helpers, the fixed mappings, user-page clearing and the BATs laid
// over the kernel text after boot.
#include <asm/mmu.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../mm/slab.h"

extern "C" char _etext[];

KTEST(pgtable, table_caches_and_pages) {
    KT_ASSERT(page_table_cache(10) != nullptr);  // the directory cache, from boot
    page_table_cache_add(3);
    kmem_cache* c = page_table_cache(3);
    KT_ASSERT(c != nullptr);
    KT_CHECK_STREQ(c->name, "pgtable-2^3");
    unsigned char* t = (unsigned char*)kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(t != nullptr);
    // Order 3 means 8 entries of 4 bytes, and a table must be aligned to its own size of 32 bytes.
    KT_CHECK_EQ((unsigned long)t & 31, 0ul);
    bool zero = true;
    for (int i = 0; i < 32; i++) zero &= t[i] == 0;
    KT_CHECK(zero);
    kmem_cache_free(c, t);
    // Counted after the cache work above, so that pages taken by the slab allocator do not disturb
    // the comparison at the end.
    unsigned long before = nr_free_pages();
    unsigned long* table = (unsigned long*)pte_fragment_alloc_page(true);
    KT_ASSERT(table != nullptr);
    KT_CHECK(page_is_type(virt_to_page(table), PGTY_table));
    KT_CHECK_EQ(table[0] | table[1023], 0ul);
    pte_fragment_free_page(table, true);
    KT_CHECK_EQ(nr_free_pages(), before);
}

KTEST(pgtable, entry_helpers) {
    pte_t ptes[3] = {0, _PAGE_HASHPTE, 0};
    // The frame advances by one page per entry. _PAGE_HASHPTE is not taken from the value passed
    // in but kept from the old entry, so only the middle one, which started with it, still has it.
    pte_fill_contiguous_range(ptes, 0x01234000 | _PAGE_KERNEL | _PAGE_HASHPTE, 3);
    KT_CHECK_EQ(ptes[0], 0x01234000ul | _PAGE_KERNEL);
    KT_CHECK_EQ(ptes[1], 0x01235000ul | _PAGE_KERNEL | _PAGE_HASHPTE);
    KT_CHECK_EQ(ptes[2], 0x01236000ul | _PAGE_KERNEL);
    pte_t e = 0x01234000 | _PAGE_PRESENT | _PAGE_READ;
    KT_CHECK(!pte_update_flags_and_flush(nullptr, 0x10000000, &e, e));
    // Returns true because the entry changed, unlike the call before with identical flags.
    // _PAGE_COHERENT is passed too, yet the next check expects it absent: only some flags are
    // merged into an existing entry.
    KT_CHECK(pte_update_flags_and_flush(nullptr, 0x10000000, &e, e | _PAGE_RW | _PAGE_DIRTY | _PAGE_COHERENT));
    KT_CHECK_EQ(e, 0x01234000ul | _PAGE_PRESENT | _PAGE_READ | _PAGE_RW | _PAGE_DIRTY);
    // RAM keeps its protection; the Hollywood registers become uncached.
    KT_CHECK_EQ(physical_access_flags(nullptr, 0x100, 4096, 0x595), 0x595ul);
    // The second argument is a page frame number, so 0x0d800 stands for address 0x0d800000.
    // Against 0x595 the result has 0x010 cleared and 0x020 and 0x008 set.
    KT_CHECK_EQ(physical_access_flags(nullptr, 0x0d800, 4096, 0x595), 0x5adul);
}

KTEST(pgtable, fixed_mappings_and_early_slots) {
    KT_CHECK_EQ(early_io_slot_virt[0], 0xffbe0000ul);
    KT_CHECK_EQ(early_io_slot_virt[15], 0xffbe0000ul + 15 * 0x40000);
    // Each directory entry spans 4 MiB. The slots start at 0xffbe0000, under entry 1022, and slot
    // 15 at 0xfffa0000 falls under entry 1023, so both tables must exist.
    KT_CHECK(swapper_pg_dir[1022] != 0 && swapper_pg_dir[1023] != 0);
    unsigned long* pg = (unsigned long*)get_zeroed_page(GFP_KERNEL);
    KT_ASSERT(pg != nullptr);
    pg[1] = 0x5a5a5a5a;
    // Slots 0-31 lie under the debug console's block translation.
    fixmap_slot_set(40, __pa(pg), _PAGE_KERNEL);
    // Fixmap slots count downwards from 0xfffff000, which puts slot 40 at 0xfffd7000. The word
    // written through the page's ordinary kernel address must appear here.
    volatile unsigned long* va = (volatile unsigned long*)(0xfffff000ul - 40 * 4096);
    KT_CHECK_EQ(va[1], 0x5a5a5a5aul);
    // Unmapped before the page is freed, so no mapping to a reused page stays behind. The entry is
    // then inspected instead of the address, since a load there would fault.
    fixmap_slot_set(40, 0, 0);
    KT_CHECK_EQ(*kernel_pte_lookup((unsigned long)va) & _PAGE_PRESENT, 0ul);
    free_page((unsigned long)pg);
}

KTEST(pgtable, user_page_clear_and_copy) {
    page* p = alloc_page(GFP_KERNEL);
    page* q = alloc_page(GFP_KERNEL);
    KT_ASSERT(p && q);
    unsigned char* a = (unsigned char*)page_address(p);
    unsigned char* b = (unsigned char*)page_address(q);
    memset(a, 0xff, PAGE_SIZE);
    // Set by hand so that the check can see clear_user_page drop it; the copy below does the same
    // with its destination page.
    set_page_flag(p, PG_arch_1);
    clear_user_page(a, 0x10000000, p);
    KT_CHECK(a[0] == 0 && a[4095] == 0 && a[2048] == 0);
    KT_CHECK(!test_page_flag(p, PG_arch_1));
    memset(a, 0x3c, PAGE_SIZE);
    set_page_flag(q, PG_arch_1);
    copy_user_page(b, a, 0x10000000, q);
    KT_CHECK(b[0] == 0x3c && b[4095] == 0x3c);
    KT_CHECK(!test_page_flag(q, PG_arch_1));
    __free_page(p);
    __free_page(q);
}

KTEST(pgtable, instruction_bats_over_the_text) {
    unsigned long saved[8][4];
    memcpy(saved, bat_shadow, sizeof(saved));
    KT_CHECK_EQ(initmem_mark_noexec(), 0);
    // The instruction BATs cover the text rounded to 128 KiB, no more.
    unsigned long top = (__pa(_etext) + 0x1ffff) & ~0x1fffful, covered = 0;
    for (int i = 0; i < 8; i++) {
        unsigned long upper = bat_shadow[i][0];
        if (!(upper & 2)) continue;
        // Each valid block must begin exactly where the previous one ended, so gaps, overlaps and
        // blocks out of order fail here.
        KT_CHECK_EQ(upper & 0xfffe0000ul, 0xc0000000ul + covered);
        // The 11-bit length field holds the number of 128 KiB units less one: 0 means 128 KiB,
        // 0x1f means 4 MiB. Text ending at physical 0x5a1234 rounds up to 0x5c0000, which blocks
        // of 4 MiB, 1 MiB, 512 KiB and 256 KiB would cover.
        covered += ((((upper >> 2) & 0x7ff) + 1) << 17);
    }
    KT_CHECK_EQ(covered, top);
    // Restoring the shadow changes memory only; bats_update then has to load it into the
    // registers.
    memcpy(bat_shadow, saved, sizeof(saved));
    bats_update();
}

// The refill routine's immediates describe the table in use: no load of the
// parameters on the hot path.
extern "C" const s32 __start___hash_patch[], __stop___hash_patch[];
extern "C" char early_hash[];
KTEST(hash_mmu, refill_immediates_match_the_table) {
    KT_ASSERT(__stop___hash_patch - __start___hash_patch == 4);
    u32 insn[4];
    // Each table entry is an offset from its own address, so adding the two gives the address of
    // the patched instruction.
    for (int i = 0; i < 4; i++) insn[i] = *(const u32*)((unsigned long)&__start___hash_patch[i] + __start___hash_patch[i]);
    KT_CHECK_EQ(insn[0] & 0xffff, htab.base_phys >> 16);
    KT_CHECK_EQ((insn[1] >> 6) & 0x1f, htab.hash_shift);
    KT_CHECK_EQ((insn[2] >> 6) & 0x1f, htab.hash_shift2);
    KT_CHECK_EQ(insn[3] & 0xffff, htab.mask >> 10);
    KT_CHECK(htab.base_phys != __pa(early_hash));  // the real table, not the boot one
}
