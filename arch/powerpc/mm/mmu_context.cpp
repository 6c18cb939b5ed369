// Context ids of address spaces and the switch of the user segments.
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <orvex/irqflags.h>
#include <orvex/maple_tree.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

static unsigned long context_map[(LAST_CONTEXT + 1) / 32] = {1};  // id 0 is the kernel's
static unsigned long next_context = 1;

static bool test_and_set(unsigned long id) {
    unsigned long bit = 1ul << (id & 31);
    unsigned long old = __atomic_fetch_or(&context_map[id >> 5], bit, __ATOMIC_RELAXED);
    return old & bit;
}

extern "C" int mmu_context_alloc(mm_context_t* ctx) {
    unsigned long id = next_context;
    while (test_and_set(id)) id = (id + 1) & LAST_CONTEXT;
    next_context = (id + 1) & LAST_CONTEXT;
    ctx->id = (long)id;
    ctx->sr0 = (id * 0x3810) & 0xfffff0;
    return 0;
}

extern "C" void mmu_context_free(mm_context_t* ctx) {
    preempt_guard g;
    if (ctx->id == NO_CONTEXT) return;
    __atomic_fetch_and(&context_map[ctx->id >> 5], ~(1ul << (ctx->id & 31)), __ATOMIC_RELAXED);
    ctx->id = NO_CONTEXT;
}

extern "C" void mmu_switch_address_space(mm_context_t* prev, mm_context_t* next, pgd_t* pgd,
                                         task_struct* task) {
    if (!(next->cpu_mask & 1)) __atomic_fetch_or(&next->cpu_mask, 1ul, __ATOMIC_RELAXED);
    task->thread.pgdir_phys = __pa(pgd);
    task->thread.seg_base = next->sr0;
    if (prev == next) return;
    if (next->id < 0) panic("mm_struct %p has no context ID", next);
    unsigned long base = next->sr0 & 0xf0ffffff;
    __asm__ __volatile__("isync" ::: "memory");
    for (unsigned long n = 0; n < 11; n++)
        __asm__ __volatile__("mtsrin %0, %1" ::"r"(base + n * 0x111), "r"(n << 28) : "memory");
    __asm__ __volatile__("sync; isync" ::: "memory");
}

extern "C" void hash_flush_one_page(long context, pgd_t* pgd, unsigned long addr) {
    if (addr >= TASK_SIZE) pgd = swapper_pg_dir;
    pgd_t pde = pgd[addr >> PGDIR_SHIFT];
    if (!(pde & 0xfffff000)) return;
    pte_t* ptep = (pte_t*)__va(pde & 0xfffff000) + ((addr >> PAGE_SHIFT) & 0x3ff);
    hash_flush_pte_range(context, addr & ~(PAGE_SIZE - 1), ptep, 1);
}

// One 4 MiB directory slot at a time, the entries of each present table.
extern "C" void hash_flush_mm_range(long context, pgd_t* pgd, unsigned long start, unsigned long end) {
    unsigned long addr = start & ~(PAGE_SIZE - 1);
    while (addr < end) {
        unsigned long slot_end = (addr & ~((1ul << PGDIR_SHIFT) - 1)) + (1ul << PGDIR_SHIFT);
        if (slot_end > end || slot_end == 0) slot_end = end;
        pgd_t pde = pgd[addr >> PGDIR_SHIFT];
        unsigned long count = (slot_end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (pde & 0xfffff000) {
            pte_t* ptep = (pte_t*)__va(pde & 0xfffff000) + ((addr >> PAGE_SHIFT) & 0x3ff);
            hash_flush_pte_range(context, addr, ptep, count);
        }
        addr += count << PAGE_SHIFT;
        if (!addr) break;
    }
}

extern "C" void hash_flush_whole_mm(long context, pgd_t* pgd, maple_tree* areas) {
    MA_STATE(mas, areas, 0, 0);
    mas.flags |= MA_STATE_KEEP_POSITION;  // flushing leaves the tree as it is
    for (void* area = mtree_cursor_find(&mas, ~0u); area; area = mtree_cursor_find(&mas, ~0u))
        hash_flush_mm_range(context, pgd, mas.index, (unsigned long)mas.last + 1);
}

extern "C" void hash_flush_vma_range(long context, pgd_t* pgd, maple_tree* areas, unsigned long start,
                                     unsigned long end) {
    if (end - start < 0x40000000ul)
        hash_flush_mm_range(context, pgd, start, end);
    else
        hash_flush_whole_mm(context, pgd, areas);
}

extern "C" void mmu_cache_preload_pte(long context, pgd_t* pgd, unsigned long addr) {
    if (addr >= TASK_SIZE) return;
    register_frame* regs = current->thread.regs;
    if (!regs) return;
    unsigned long trap = regs->trap_number & ~0xful;
    if (trap != 0x300 && trap != 0x400) return;
    pgd_t pde = pgd[addr >> PGDIR_SHIFT];
    if (!(pde & 0xfffff000)) return;
    pte_t* ptep = (pte_t*)__va(pde & 0xfffff000) + ((addr >> PAGE_SHIFT) & 0x3ff);
    pte_t old = *ptep;
    if (!(old & _PAGE_ACCESSED)) return;
    irq_save_guard irqs;
    if (!(old & _PAGE_HASHPTE)) old = __atomic_fetch_or(ptep, (pte_t)_PAGE_HASHPTE, __ATOMIC_RELAXED);
    unsigned long vsid = ((unsigned long)context * 0x3810 + (addr >> 28) * 0x111) & 0xffffff;
    hash_pte_insert(vsid, addr & ~(PAGE_SIZE - 1), old | _PAGE_HASHPTE, old);
}
