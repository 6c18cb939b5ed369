// TLB gathering: the translations an operation on an address space made
// stale are collected as one range and flushed once at the end.
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <orvex/mm_area.h>

namespace {
void tlb_range_reset(tlb_gather* tlb) {
    if (tlb->flags & TLB_GATHER_FULL_MM) {
        tlb->start = tlb->end = ~0ul;
    } else {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
    tlb->flags &= ~(u16)(TLB_GATHER_TABLES_FREED | 0x0f10u);
}

void tlb_gather_init(tlb_gather* tlb, mm_struct* mm, bool full) {
    tlb->mm = mm;
    tlb->page_size = 0;
    tlb->flags &= ~(u16)(TLB_GATHER_FULL_MM | TLB_GATHER_FLUSH_ALL | 0x1000u | TLB_GATHER_PFNMAP | 0x0008u);
    if (full) tlb->flags |= TLB_GATHER_FULL_MM;
    tlb_range_reset(tlb);
    __atomic_fetch_add(&mm->tlb_flush_pending, 1, __ATOMIC_RELAXED);
}
}  // namespace

void tlb_gather_start(tlb_gather* tlb, mm_struct* mm) {
    tlb->flags = 0;
    tlb_gather_init(tlb, mm, false);
}

void tlb_gather_start_full(tlb_gather* tlb, mm_struct* mm) {
    tlb->flags = 0;
    tlb_gather_init(tlb, mm, true);
}

void tlb_gather_note_range(tlb_gather* tlb, unsigned long addr, unsigned long size) {
    tlb->flags |= TLB_GATHER_CLEARED_PTE;
    if (tlb->flags & TLB_GATHER_FULL_MM) return;
    if (addr < tlb->start) tlb->start = addr;
    if (addr + size > tlb->end) tlb->end = addr + size;
}

void tlb_gather_flush(tlb_gather* tlb) {
    if (!(tlb->flags & (TLB_GATHER_TABLES_FREED | 0x0f10u))) return;
    mm_struct* mm = tlb->mm;
    if (tlb->flags & TLB_GATHER_FULL_MM)
        hash_flush_whole_mm(mm->context.id, mm->pgd, &mm->mm_mt);
    else if (tlb->end > tlb->start)
        hash_flush_vma_range(mm->context.id, mm->pgd, &mm->mm_mt, tlb->start, tlb->end);
    tlb_range_reset(tlb);
}

void tlb_gather_finish(tlb_gather* tlb) {
    // Another operation on the space has a flush outstanding: flush all,
    // so that neither leaves a stale translation behind.
    if (__atomic_load_n(&tlb->mm->tlb_flush_pending, __ATOMIC_RELAXED) > 1) {
        tlb->flags |= TLB_GATHER_FULL_MM | TLB_GATHER_TABLES_FREED;
        tlb->start = tlb->end = ~0ul;
    }
    tlb_gather_flush(tlb);
    __atomic_fetch_sub(&tlb->mm->tlb_flush_pending, 1, __ATOMIC_RELAXED);
}
