// TLB gathering: the translations an operation on an address space made
// stale are collected as one range and flushed once at the end.
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

#include "swap_state.h"

// Page tables waiting for a grace period: the batch fills one page.
struct tlb_table_batch {
    rcu_head head;
    unsigned nr;
    void* tables[(PAGE_SIZE - sizeof(rcu_head) - sizeof(unsigned)) / sizeof(void*)];
};
static_assert(sizeof(tlb_table_batch) <= PAGE_SIZE);

namespace {
void tlb_table_batch_free(rcu_head* head) {
    tlb_table_batch* b = (tlb_table_batch*)head;
    for (unsigned i = 0; i < b->nr; i++) pte_fragment_free_page(b->tables[i], false);
    free_page((unsigned long)b);
}

void tlb_table_batch_hand_off(tlb_gather* tlb) {
    if (!tlb->tables) return;
    call_rcu(&tlb->tables->head, tlb_table_batch_free);
    tlb->tables = nullptr;
}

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
    tlb->tables = nullptr;
    tlb->extra_batches = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = TLB_GATHER_BATCH_EMBEDDED;
    tlb->local.entries = tlb->local_entries;
    tlb->active = &tlb->local;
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

namespace {
constexpr unsigned long kDelayRmap = 0x1, kCountFollows = 0x2;

void tlb_release_batches(tlb_gather* tlb) {
    for (tlb_page_batch* b = &tlb->local; b && b->nr; b = b->next) {
        // Freed folios leave the LRU lists under one hold of its lock per
        // batch; unmapped swap-cache folios give their slots back first.
        release_pages_and_swap_cache((void* const*)b->entries, (int)b->nr);
        b->nr = 0;
        cond_resched();
    }
    tlb->active = &tlb->local;
}
}  // namespace

void tlb_gather_add_table(tlb_gather* tlb, void* table) {
    tlb->flags |= TLB_GATHER_TABLES_FREED;
    if (!tlb->tables) {
        tlb->tables = (tlb_table_batch*)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
        if (!tlb->tables) {
            // No batch page: wait out the readers here instead.
            synchronize_rcu();
            pte_fragment_free_page(table, false);
            return;
        }
        tlb->tables->nr = 0;
    }
    tlb_table_batch* b = tlb->tables;
    b->tables[b->nr++] = table;
    if (b->nr == sizeof(b->tables) / sizeof(b->tables[0])) tlb_table_batch_hand_off(tlb);
}

bool tlb_gather_add_pages(tlb_gather* tlb, page* pg, unsigned nr, bool delay_rmap) {
    tlb_page_batch* b = tlb->active;
    unsigned long e = (unsigned long)pg | (delay_rmap ? kDelayRmap : 0);
    if (nr == 1) {
        b->entries[b->nr++] = e;
    } else {
        b->entries[b->nr++] = e | kCountFollows;
        b->entries[b->nr++] = (unsigned long)nr << 2;
    }
    if (b->max - b->nr > 1) return false;
    if (delay_rmap && b != &tlb->local) return true;
    if (b->next) {
        tlb->active = b->next;
        return false;
    }
    if (tlb->extra_batches >= TLB_GATHER_MAX_EXTRA) return true;
    tlb_page_batch* n = (tlb_page_batch*)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
    if (!n) return true;
    n->next = nullptr;
    n->nr = 0;
    n->max = (PAGE_SIZE - sizeof(tlb_page_batch)) / sizeof(unsigned long);
    n->entries = (unsigned long*)(n + 1);
    b->next = n;
    tlb->active = n;
    tlb->extra_batches++;
    return false;
}

void tlb_gather_flush(tlb_gather* tlb) {
    mm_struct* mm = tlb->mm;
    if (tlb->flags & (TLB_GATHER_TABLES_FREED | 0x0f10u)) {
        // Hashed translations come from the entries of page tables: with
        // every table freed (a teardown) there is none left to flush.
        if (tlb->flags & TLB_GATHER_FULL_MM) {
            if (mm->pgtables_bytes) hash_flush_whole_mm(mm->context.id, mm->pgd, &mm->mm_mt);
        }
        else if (tlb->end > tlb->start)
            hash_flush_vma_range(mm->context.id, mm->pgd, &mm->mm_mt, tlb->start, tlb->end);
        tlb_range_reset(tlb);
    }
    tlb_table_batch_hand_off(tlb);
    tlb_release_batches(tlb);
}

namespace {
void tlb_free_extra_batches(tlb_gather* tlb) {
    for (tlb_page_batch* b = tlb->local.next; b;) {
        tlb_page_batch* n = b->next;
        free_page((unsigned long)b);
        b = n;
    }
    tlb->local.next = nullptr;
    tlb->extra_batches = 0;
}
}  // namespace

void tlb_gather_finish(tlb_gather* tlb) {
    // Another operation on the space has a flush outstanding: flush all,
    // so that neither leaves a stale translation behind.
    if (__atomic_load_n(&tlb->mm->tlb_flush_pending, __ATOMIC_RELAXED) > 1) {
        tlb->flags |= TLB_GATHER_FULL_MM | TLB_GATHER_TABLES_FREED;
        tlb->start = tlb->end = ~0ul;
    }
    tlb_gather_flush(tlb);
    tlb_free_extra_batches(tlb);
    __atomic_fetch_sub(&tlb->mm->tlb_flush_pending, 1, __ATOMIC_RELAXED);
}
