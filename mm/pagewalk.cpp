// Page tables under their directory entries: mapping a table, locking it
// after checking that its directory entry still holds it, clearing or
// aging one entry with the translation flush, and a corrupt entry.
#include <asm/mmu.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>

// Maps and locks page tables and walks address ranges through callbacks. The page_table_walk
// functions check range and lock mode; walk_areas splits a range into areas and gaps, and
// walk_directory goes down one directory entry at a time to walk_table_entries. The callbacks
// share one page_walk and steer through w->action: descend, skip the span or repeat it. A nonzero
// callback error ends the walk. Mapping a table opens an RCU read section that the matching unmap
// closes, and folio_walk_lookup returns with that section and the page table lock still held.
pte_t* pte_map(pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out) {
    // Entered before the directory entry is read and left open on success for pte_unmap to close.
    // Both null returns close it themselves, so a null result must not be unmapped.
    rcu_read_lock();
    pgd_t v = READ_ONCE(*dir_entry);
    if (dir_value_out) *dir_value_out = v;
    if (v < PAGE_SIZE) {
        rcu_read_unlock();
        return nullptr;
    }
    // A table address is page aligned, so low bits mean corruption: 0x01234010 is reported and
    // cleared, and the caller sees no table.
    if (v & (PAGE_SIZE - 1)) {
        dir_entry_clear_bad(dir_entry);
        rcu_read_unlock();
        return nullptr;
    }
    // The entry holds a physical address, hence __va. With 1024 entries per table, addr 0x00403000
    // has page number 0x403 and so index 3.
    return (pte_t*)__va(v) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

void pte_unmap(pte_t*) { rcu_read_unlock(); }

// Only hands out the lock without taking it. A caller that locks later has to compare the
// directory entry with dir_value_out again, as pte_map_and_lock does.
pte_t* pte_map_nolock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, pgd_t* dir_value_out,
                      spinlock_t** lock_out) {
    *lock_out = &mm->page_table_lock;
    return pte_map(dir_entry, addr, dir_value_out);
}

// On null neither the lock nor the RCU section is held and lock_out is not written. A retry can
// also end in null, when the table has gone for good.
pte_t* pte_map_and_lock(mm_struct* mm, pgd_t* dir_entry, unsigned long addr, spinlock_t** lock_out) {
    for (;;) {
        pgd_t seen;
        pte_t* ptep = pte_map(dir_entry, addr, &seen);
        if (!ptep) return nullptr;
        spin_lock(&mm->page_table_lock);
        if (READ_ONCE(*dir_entry) == seen) {
            *lock_out = &mm->page_table_lock;
            return ptep;
        }
        // The table was freed or replaced while we were not holding the lock.
        spin_unlock(&mm->page_table_lock);
        pte_unmap(ptep);
    }
}

void pte_unmap_unlock(pte_t* ptep, spinlock_t* lock) {
    spin_unlock(lock);
    pte_unmap(ptep);
}

// Prints the value before it is lost, then empties the entry so that later lookups find no table
// instead of following a bad address.
void dir_entry_clear_bad(pgd_t* dir_entry) {
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 56, (unsigned long)*dir_entry);
    WRITE_ONCE(*dir_entry, 0);
}

pte_t pte_clear_flush(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    pte_t old = *ptep;
    mm_pte_write(area->vm_mm, addr, ptep, 0);
    // _PAGE_HASHPTE only says that a hash copy exists; it is no part of the mapping the caller
    // gets back.
    return old & ~(pte_t)_PAGE_HASHPTE;
}

int pte_clear_flush_young(vm_area_struct* area, unsigned long addr, pte_t* ptep) {
    // Clearing the bit and fetching the old value in one atomic step keeps changes made to other
    // bits meanwhile.
    pte_t old = __atomic_fetch_and(ptep, ~(pte_t)_PAGE_ACCESSED, __ATOMIC_RELAXED);
    if (!(old & _PAGE_ACCESSED)) return 0;
    // The hash copy carries its own referenced bit: dropping it makes the
    // next access go through the table again and set the bit there.
    if (old & _PAGE_HASHPTE) hash_flush_pte_range(area->vm_mm->context.id, addr & PAGE_MASK, ptep, 1);
    return 1;
}

// ---- the walker ----

namespace {
unsigned long dir_end(unsigned long addr, unsigned long end) {
    unsigned long next = ((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
    // Comparing with 1 subtracted handles a next that wraps to 0. With 32-bit addresses and 4 MiB
    // spans, addr 0xffc00000 gives next 0, whose 0xffffffff is not below end - 1, so end is
    // returned.
    return next - 1 < end - 1 ? next : end;
}

// Must agree with what the callbacks need: WALK_LOCK_HELD accepts a reader or a writer,
// WALK_LOCK_AREA_READ is not checked here, and other modes demand the writer.
void walk_lock_check(mm_struct* mm, int mode) {
    if (mode == WALK_LOCK_AREA_READ) return;
    long count = __atomic_load_n(&mm->mmap_lock.count, __ATOMIC_RELAXED);
    if (mode == WALK_LOCK_HELD) BUG_ON(!(count & RWSEM_LOCK_MASK));
    else BUG_ON(!(count & RWSEM_WRITER_LOCKED));
}

int walk_table_entries(page_walk* w, pgd_t* de, unsigned long addr, unsigned long end) {
    const page_walk_ops* ops = w->ops;
    mm_struct* mm = w->mm;
    spinlock_t* ptl = nullptr;
    pte_t* first = w->area ? pte_map_and_lock(mm, de, addr, &ptl) : pte_map(de, addr, nullptr);
    if (!first) {
        // The table vanished after walk_directory saw it; asking for a repeat makes the caller
        // read the directory entry again.
        w->action = WALK_AGAIN;
        return 0;
    }
    int err = 0;
    for (pte_t* pte = first; addr < end; addr += PAGE_SIZE, pte++) {
        if (ops->install_entry && pte_none(*pte)) {
            pte_t n = 0;
            // An error leaves this entry empty but keeps those already installed, and breaks out
            // rather than returning so that the table is still unlocked and unmapped.
            if ((err = ops->install_entry(addr, addr + PAGE_SIZE, &n, w))) break;
            mm_pte_write(mm, addr, pte, n);
            WARN_ON_ONCE(!w->area);
            mmu_cache_preload_pte(mm->context.id, mm->pgd, addr);
        } else if (ops->table_entry && (err = ops->table_entry(pte, addr, addr + PAGE_SIZE, w))) {
            break;
        }
    }
    if (ptl) pte_unmap_unlock(first, ptl);
    else pte_unmap(first);
    return err;
}

// Runs one level's callback; WALK_AGAIN repeats it.  The callback's error,
// or 0 with w->action telling whether to go below.
int walk_level(int (*cb)(pgd_t*, unsigned long, unsigned long, page_walk*), pgd_t* de, unsigned long addr,
               unsigned long next, page_walk* w) {
    do {
        // Reset before each call so that an action left by an earlier callback cannot steer this
        // one.
        w->action = WALK_DESCEND;
        if (!cb) return 0;
        int err = cb(de, addr, next, w);
        if (err) return err;
    } while (w->action == WALK_AGAIN);
    return 0;
}

int walk_directory(page_walk* w, unsigned long addr, unsigned long end) {
    const page_walk_ops* ops = w->ops;
    pgd_t* base = w->pgd ? w->pgd : w->mm->pgd;
    int err = 0;
    for (unsigned long next; addr < end; addr = next) {
        next = dir_end(addr, end);
        pgd_t* de = &base[addr >> PGDIR_SHIFT];
        // The folded levels are the directory entry itself.
        if ((err = walk_level(ops->dir_entry, de, addr, next, w))) return err;
        // Skips the rest of this directory span, including the callbacks of the lower levels.
        if (w->action == WALK_CONTINUE) continue;
        if ((err = walk_level(ops->fourth_entry, de, addr, next, w))) return err;
        if (w->action == WALK_CONTINUE) continue;
        if ((err = walk_level(ops->upper_entry, de, addr, next, w))) return err;
        if (w->action == WALK_CONTINUE) continue;
        // Each repeat reads the directory entry afresh, since a callback or another thread may
        // have changed it. A corrupt entry is cleared and then handled as empty.
        for (;;) {
            pgd_t v = READ_ONCE(*de);
            if (v >= PAGE_SIZE && (v & (PAGE_SIZE - 1))) {
                dir_entry_clear_bad(de);
                v = 0;
            }
            if (v < PAGE_SIZE) {
                if (ops->install_entry) {
                    // An installing walk needs a table to fill, so it allocates one and goes on
                    // down instead of reporting a hole.
                    if (!pte_alloc_lookup(w->mm, addr)) return -ENOMEM;
                } else {
                    w->action = WALK_DESCEND;
                    if (ops->hole && (err = ops->hole(addr, next, 0, w))) return err;
                    if (w->action == WALK_AGAIN) continue;
                    break;
                }
            }
            w->action = WALK_DESCEND;
            if (ops->middle_entry && (err = ops->middle_entry(de, addr, next, w))) return err;
            if (w->action == WALK_AGAIN) continue;
            if (w->action == WALK_CONTINUE) break;
            if (!ops->table_entry && !ops->install_entry) break;
            if ((err = walk_table_entries(w, de, addr, next))) return err;
            if (w->action != WALK_AGAIN) break;
        }
    }
    return 0;
}

// If before_area fails, after_area is not called; once it has passed, after_area runs even when
// the walk failed.
int walk_area_part(page_walk* w, unsigned long start, unsigned long end) {
    const page_walk_ops* ops = w->ops;
    int err = ops->before_area ? ops->before_area(start, end, w) : 0;
    if (err) return err;
    err = walk_directory(w, start, end);
    if (ops->after_area) ops->after_area(w);
    return err;
}

// Zero means walk the area, a positive value skip it, a negative one stop with that error.
int walk_area_test(page_walk* w, unsigned long start, unsigned long end) {
    const page_walk_ops* ops = w->ops;
    if (ops->test_area) return ops->test_area(start, end, w);
    // Raw frames have no pages behind them to show.
    if (w->area->vm_flags & VM_PFNMAP) {
        int err = ops->hole ? ops->hole(start, end, -1, w) : 0;
        return err ? err : 1;
    }
    return 0;
}

int walk_areas(page_walk* w, unsigned long start, unsigned long end) {
    const page_walk_ops* ops = w->ops;
    vm_area_struct* a = mm_area_find(w->mm, start);
    int err = 0;
    do {
        unsigned long next;
        // For 0x1000 to 0x9000 with one area at 0x4000 to 0x6000, the loop reports a hole up to
        // 0x4000, walks the area, then reports a hole from 0x6000 to the end.
        if (!a || start < a->vm_start) {
            next = a && a->vm_start < end ? a->vm_start : end;
            w->area = nullptr;
            if (!ops->hole) {
                if (!a) break;
            } else if ((err = ops->hole(start, next, -1, w))) {
                break;
            }
        } else {
            w->area = a;
            next = a->vm_end < end ? a->vm_end : end;
            a = a->vm_end ? mm_area_find(w->mm, a->vm_end) : nullptr;
            err = walk_area_test(w, start, next);
            // A skipped area is no error, so the positive value must not reach the caller.
            if (err > 0) err = 0;
            else if (!err) err = walk_area_part(w, start, next);
            if (err) break;
        }
        start = next;
    } while (start < end);
    return err;
}

int walk_one_area(vm_area_struct* area, unsigned long start, unsigned long end, const page_walk_ops* ops,
                  void* priv) {
    // The range must be non-empty and lie wholly inside the area, as no gaps are looked for below
    // this point.
    if (!area->vm_mm || start >= end || start < area->vm_start || end > area->vm_end) return -EINVAL;
    walk_lock_check(area->vm_mm, ops->lock_mode);
    page_walk w = {ops, area->vm_mm, nullptr, area, 0, false, priv};
    return walk_area_part(&w, start, end);
}
}  // namespace

int page_table_walk_range(mm_struct* mm, unsigned long start, unsigned long end, const page_walk_ops* ops,
                          void* priv) {
    if (!mm || start >= end || ops->install_entry) return -EINVAL;
    walk_lock_check(mm, ops->lock_mode);
    page_walk w = {ops, mm, nullptr, nullptr, 0, false, priv};
    return walk_areas(&w, start, end);
}

// The only one of these four entry points that accepts install_entry; the others refuse it with
// -EINVAL.
int page_table_walk_area_range(vm_area_struct* area, unsigned long start, unsigned long end,
                               const page_walk_ops* ops, void* priv) {
    return walk_one_area(area, start, end, ops, priv);
}

int page_table_walk_area_range_checked(vm_area_struct* area, unsigned long start, unsigned long end,
                                       const page_walk_ops* ops, void* priv) {
    if (ops->install_entry) return -EINVAL;
    return walk_one_area(area, start, end, ops, priv);
}

int page_table_walk_area(vm_area_struct* area, const page_walk_ops* ops, void* priv) {
    if (!area->vm_mm || ops->install_entry) return -EINVAL;
    return walk_one_area(area, area->vm_start, area->vm_end, ops, priv);
}

// On success the caller must finish with pte_unmap_unlock on the entry and lock stored in fw. On
// null everything is released and fw is untouched. The mmap lock must be held on entry.
folio* folio_walk_lookup(folio_walk* fw, vm_area_struct* area, unsigned long addr, unsigned flags) {
    mm_struct* mm = area->vm_mm;
    BUG_ON(!rwsem_is_locked(&mm->mmap_lock));
    if (WARN_ON_ONCE(addr < area->vm_start || addr >= area->vm_end)) return nullptr;
    spinlock_t* ptl;
    pte_t* ptep = pte_map_and_lock(mm, &mm->pgd[addr >> PGDIR_SHIFT], addr, &ptl);
    if (!ptep) return nullptr;
    pte_t e = *ptep;
    page* p = nullptr;
    if (pte_present(e)) {
        p = pte_to_normal_page(area, addr, e);
        // The shared zero page is not returned as a normal page, so it is recognised by its frame
        // number, and only if the caller asked for it.
        if (!p && (flags & FOLIO_WALK_ZERO_PAGE) && (e >> PAGE_SHIFT) == zero_page_pfn) p = pfn_to_page(zero_page_pfn);
    }
    if (!p) {
        pte_unmap_unlock(ptep, ptl);
        return nullptr;
    }
    *fw = {p, 0, ptep, e, ptl};
    return page_folio(p);
}
