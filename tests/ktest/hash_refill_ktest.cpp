// The real-mode refill: a mapped page's first access is served from the
// page tables into the hash table without reaching the fault handler.
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/maple_tree.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" unsigned long storage_faults_handled;

static u32* htab_find_vsid(unsigned long vsid, unsigned long ea, u32* w1) {
    u32 w0 = 0x80000000u | vsid << 7 | ((ea >> 22) & 0x3f);
    unsigned long prim = hash_group_offset(vsid, ea, htab.mask);
    for (int g = 0; g < 2; g++) {
        unsigned long off = g ? hash_secondary_offset(prim, htab.mask) : prim;
        u32* grp = (u32*)__va(htab.base_phys + off);
        for (int i = 0; i < 8; i++)
            if (grp[2 * i] == (g ? (w0 | 0x40) : w0)) {
                *w1 = grp[2 * i + 1];
                return grp + 2 * i;
            }
    }
    return nullptr;
}

static u32* htab_find(unsigned long ea, u32* w1) {
    unsigned long sr;
    __asm__ __volatile__("mfsrin %0, %1" : "=r"(sr) : "r"(ea));
    return htab_find_vsid(sr & 0xffffff, ea, w1);
}

KTEST(hash_refill, kernel_page_without_a_frame) {
    alignas(4096) static u32 page[1024];
    page[5] = 0x600df00d;
    unsigned long va = 0xfd200000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    unsigned long before = storage_faults_handled;
    KT_CHECK_EQ(((volatile u32*)va)[5], 0x600df00du);
    ((volatile u32*)va)[6] = 7;
    KT_CHECK_EQ(storage_faults_handled, before);  // served by the refill alone
    KT_CHECK_EQ(page[6], 7u);
    pte_t* ptep = kernel_pte_lookup(va);
    KT_ASSERT(ptep);
    KT_CHECK((*ptep & (_PAGE_HASHPTE | _PAGE_ACCESSED | _PAGE_DIRTY)) ==
             (_PAGE_HASHPTE | _PAGE_ACCESSED | _PAGE_DIRTY));
    u32 w1 = 0;
    KT_ASSERT(htab_find(va, &w1) != nullptr);
    KT_CHECK_EQ(w1 & 0xfffff000, (u32)__pa(page));
    KT_CHECK_EQ(w1 & 3, 0u);                    // kernel page: PP 0
    kernel_page_unmap(va);
    KT_CHECK(htab_find(va, &w1) == nullptr);    // flushed with the entry
    u32 x;
    KT_CHECK_EQ(user_copy_raw(&x, (const void*)va, 4), 4ul);
    KT_CHECK(storage_faults_handled > before);  // now it reached the handler
}

KTEST(hash_refill, page_attributes) {
    alignas(4096) static u32 page[1024];
    unsigned long va = 0xfd300000;
    KT_ASSERT(kernel_page_map(va, __pa(page), _PAGE_KERNEL) == 0);
    ((volatile u32*)va)[0] = 1;  // hashed, writable
    pte_t* ptep = kernel_pte_lookup(va);
    KT_CHECK_EQ(page_attrs_change(va, 1, 6), 0);
    KT_CHECK(!(*ptep & _PAGE_RW));
    KT_CHECK(*ptep & _PAGE_EXEC);
    KT_CHECK(!(*ptep & _PAGE_HASHPTE));  // the old hash copy is gone
    KT_CHECK_EQ(((volatile u32*)va)[0], 1u);  // still readable
    KT_CHECK_EQ(page_attrs_change(va, 1, 1), 0);
    KT_CHECK(*ptep & _PAGE_RW);
    KT_CHECK_EQ(page_attrs_change(va, 1, 9), -22);
    kernel_page_unmap(va);
}

// An entry cleared the way the generic code clears it keeps its hashed
// bit; mapping a new page there must first drop the old hash copy.
KTEST(hash_refill, remap_over_a_stale_hash_copy) {
    alignas(4096) static u32 old_page[1024], new_page[1024];
    old_page[0] = 0xaaaa;
    new_page[0] = 0xbbbb;
    unsigned long va = 0xfd400000;
    KT_ASSERT(kernel_page_map(va, __pa(old_page), _PAGE_KERNEL) == 0);
    KT_CHECK_EQ(((volatile u32*)va)[0], 0xaaaau);  // now in the hash table
    pte_t* ptep = kernel_pte_lookup(va);
    KT_ASSERT(ptep && (*ptep & _PAGE_HASHPTE));
    *ptep = _PAGE_HASHPTE;
    KT_ASSERT(kernel_page_map(va, __pa(new_page), _PAGE_KERNEL) == 0);
    KT_CHECK_EQ(((volatile u32*)va)[0], 0xbbbbu);
    kernel_page_unmap(va);
}

// A user entry that a storage fault resolved goes into the hash table at
// once; flushing the address space's areas takes it out again.
KTEST(hash_refill, user_preload_and_whole_mm_flush) {
    alignas(4096) static pgd_t pgd[1024];
    alignas(4096) static pte_t table[1024];
    alignas(4096) static u32 data[1024];
    mm_context_t ctx{};
    KT_ASSERT(mmu_context_alloc(&ctx) == 0);
    const unsigned long ua = 0x10003000;
    memset(pgd, 0, sizeof(pgd));
    memset(table, 0, sizeof(table));
    pgd[ua >> 22] = __pa(table);
    table[(ua >> 12) & 0x3ff] = __pa(data) | _PAGE_PRESENT | _PAGE_READ | _PAGE_ACCESSED | _PAGE_COHERENT;
    register_frame frame{};
    frame.trap_number = 0x300;
    register_frame* saved = current->thread.regs;
    current->thread.regs = &frame;
    mmu_cache_preload_pte(ctx.id, pgd, ua);
    current->thread.regs = saved;
    unsigned long vsid = ((unsigned long)ctx.id * 0x3810 + (ua >> 28) * 0x111) & 0xffffff;
    u32 w1;
    KT_CHECK(table[(ua >> 12) & 0x3ff] & _PAGE_HASHPTE);
    KT_ASSERT(htab_find_vsid(vsid, ua, &w1) != nullptr);
    KT_CHECK_EQ(w1 & 0xfffff000, __pa(data));
    KT_CHECK_EQ(w1 & 3, 3u);  // user, read-only
    // The address space's areas: one covering the page.
    static maple_tree areas;
    mt_init(&areas);
    KT_ASSERT(mtree_insert_span(&areas, 0x10000000, 0x10ffffff, (void*)1, GFP_KERNEL) == 0);
    hash_flush_whole_mm(ctx.id, pgd, &areas);
    KT_CHECK(!(table[(ua >> 12) & 0x3ff] & _PAGE_HASHPTE));
    KT_CHECK(htab_find_vsid(vsid, ua, &w1) == nullptr);
    mtree_clear(&areas);
    mmu_context_free(&ctx);
}
