// Locking pages in memory: mlock, mlock2, munlock, mlockall, munlockall.
// Locked areas have their pages faulted in, and their folios carry the
// mlocked bit and sit on the unevictable list, out of reclaim's reach.
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/user_namespace.h>

// ---- the batch of folios to lock or unlock ----

// Folios queued for a change of their list: the two low bits of each
// entry say what to do.  Each queued folio holds a reference.
struct mlock_batch {
    // Stays below 31 between calls, because batch_add empties the array as soon as the last slot
    // fills.
    u8 nr;
    unsigned long folios[31];
};
namespace {
constexpr unsigned long kBatchUnlock = 0, kBatchLock = 1, kBatchLockNew = 2;
// mlockall's flags.
constexpr unsigned long MCL_CURRENT = 0x2000, MCL_FUTURE = 0x4000, MCL_ONFAULT = 0x8000;
// Touched only with interrupts off, so an interrupt can't add an entry halfway through another
// update.
mlock_batch the_batch;  // one processor

void batch_lock(folio* f, bool fresh) {
    if (!fresh && !folio_test_lru(f)) return;  // isolated by someone else
    bool evictable = folio_is_evictable(f);
    // The mlocked bit was cleared after this entry was queued, so there is nothing left to lock.
    // At most the folio leaves the unevictable list for an ordinary one.
    if (!fresh && evictable) {
        if (folio_test_unevictable(f)) {
            folio_lru_del(f);
            folio_add_lru(f);
            count_vm_events(UNEVICTABLE_PGS_RESCUED, 1);
        }
        return;
    }
    // Already where it belongs; returning here keeps a repeated lock from being counted as another
    // cull.
    if (folio_test_unevictable(f) && folio_test_lru(f)) return;
    // The folio comes off its list before its active and unevictable flags change, so the flags
    // describe the list for as long as it is linked there.
    if (folio_test_lru(f)) folio_lru_del(f);
    folio_clear_active(f);
    if (!evictable) folio_set_unevictable(f);
    folio_add_lru(f);
    count_vm_events(UNEVICTABLE_PGS_CULLED, 1);
}

void batch_unlock(folio* f) {
    // Both states are read first because the steps below change them.
    bool isolated = folio_test_lru(f), was_unevictable = folio_test_unevictable(f);
    if (isolated) folio_lru_del(f);
    // Only the call that really clears the bit lowers NR_MLOCK. Unlocking a folio that was never
    // locked therefore leaves the counters alone, which matters because mlock_area_pages queues an
    // unlock for every normal page it finds.
    if (folio_test_clear_flag(f, PG_mlocked)) {
        mod_zone_page_state(page_zone(&f->page_), NR_MLOCK, -(long)folio_nr_pages(f));
        // An unevictable folio that was off the LRU can't be moved from here, so its pages count
        // as stranded rather than munlocked.
        count_vm_events(isolated || !was_unevictable ? UNEVICTABLE_PGS_MUNLOCKED : UNEVICTABLE_PGS_STRANDED,
                        folio_nr_pages(f));
    }
    if (isolated) {
        // Asked after the bit is cleared: a folio whose mapping is itself unevictable still fails
        // the test and isn't counted as rescued.
        if (was_unevictable && folio_is_evictable(f)) count_vm_events(UNEVICTABLE_PGS_RESCUED, 1);
        folio_add_lru(f);
    }
}

// Runs with interrupts off, which both callers arrange. Entries are handled in queue order, so a
// lock followed by an unlock of the same folio ends unlocked.
void batch_process(mlock_batch* b) {
    for (unsigned i = 0; i < b->nr; i++) {
        folio* f = (folio*)(b->folios[i] & ~3ul);
        switch (b->folios[i] & 3) {
        case kBatchLock: batch_lock(f, false); break;
        case kBatchLockNew: batch_lock(f, true); break;
        default: batch_unlock(f); break;
        }
    }
    // References go only after all list work is done. A folio queued twice holds two, one for each
    // entry.
    for (unsigned i = 0; i < b->nr; i++) folio_put((folio*)(b->folios[i] & ~3ul));
    b->nr = 0;
}

void batch_add(folio* f, unsigned long tag) {
    // Keeps the folio alive until the batch is processed, even if it is unmapped meanwhile.
    folio_get(f);
    irq_save_guard g;
    mlock_batch* b = &the_batch;
    b->folios[b->nr++] = (unsigned long)f | tag;
    // A multi-page folio isn't left waiting; it takes everything queued before it along.
    if (b->nr == 31 || folio_nr_pages(f) > 1) batch_process(b);
}
}  // namespace

bool folio_is_evictable(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    if (m && mapping_flag(m, AS_UNEVICTABLE)) return false;
    return !folio_test_flag(f, PG_mlocked);
}

// The bit and the counters change at once, while the move between lists waits for the batch.
// Test-and-set counts a folio mapped by several locked areas once.
void folio_mlock(folio* f) {
    if (!folio_test_set_flag(f, PG_mlocked)) {
        mod_zone_page_state(page_zone(&f->page_), NR_MLOCK, (long)folio_nr_pages(f));
        count_vm_events(UNEVICTABLE_PGS_MLOCKED, folio_nr_pages(f));
    }
    batch_add(f, kBatchLock);
}

// Unlike folio_mlock, this leaves the bit and NR_MLOCK unchanged until batch_unlock runs.
void folio_munlock(vm_area_struct*, folio* f) { batch_add(f, kBatchUnlock); }

void mlock_batch_flush_local() {
    irq_save_guard g;
    if (the_batch.nr) batch_process(&the_batch);
}

// A processor gone offline leaves its batch behind; this machine has one.
void mlock_batch_flush_remote(int cpu) {
    WARN_ON_ONCE(cpu == 0);
    mlock_batch_flush_local();
}

bool mlock_permitted();

namespace {
// Callers clear both bits before setting new ones, so a plain mlock over an on-fault area turns
// on-fault off.
constexpr unsigned long kLockMask = VM_LOCKED | VM_LOCKONFAULT;

// The limit is in bytes and rounds down to whole pages. An all-ones value, or a task without
// signal state, means unlimited and gives ~0ul.
unsigned long memlock_limit_pages() {
    u32 v = current->signal ? current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur : ~0u;
    return v == ~0u ? ~0ul : v >> PAGE_SHIFT;
}

// The folios mapped in [start, end) of an area follow its lock state.
void mlock_area_pages(vm_area_struct* a, unsigned long start, unsigned long end) {
    mm_struct* mm = a->vm_mm;
    bool lock = (a->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pte_t* ptep = pte_offset_lookup(mm, addr);
        if (!ptep) {
            // No page table here, so go to the last page of the span it would cover; the loop's
            // increment then lands on the next span. In the topmost span the sum wraps to 0, and
            // the check below stops the walk from starting over at address 0.
            addr = (((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT) - PAGE_SIZE;
            if (addr + PAGE_SIZE == 0) break;
            continue;
        }
        // Held until the folio is queued with its own reference, so the entry can't be changed
        // under the lock in between.
        spinlock_guard g(&mm->page_table_lock);
        pte_t e = *ptep;
        page* p = pte_present(e) ? pte_to_normal_page(a, addr, e) : nullptr;
        if (!p || (e >> PAGE_SHIFT) == zero_page_pfn) continue;
        if (lock)
            folio_mlock(page_folio(p));
        else
            folio_munlock(a, page_folio(p));
    }
    mlock_batch_flush_local();
}

int mlock_area_fixup(vm_area_struct* a, unsigned long start, unsigned long end, unsigned long newflags) {
    // Special and droppable areas are skipped but reported as success, so a range containing them
    // doesn't fail.
    if (newflags == a->vm_flags || (a->vm_flags & (VM_SPECIAL | VM_DROPPABLE))) return 0;
    vm_area_struct* r;
    int err = vma_modify_set_flags(a, start, end, newflags, &r);
    // The change may split or merge areas, so from here on use r, not a. The flags must already be
    // set, since mlock_area_pages reads them to choose between lock and unlock.
    if (!err) mlock_area_pages(r, start, end);
    return err;
}

unsigned long locked_pages_in(mm_struct* mm, unsigned long start, unsigned long end) {
    unsigned long n = 0;
    for (vm_area_struct* a = mm_area_find_intersection(mm, start, end); a && a->vm_start < end;
         a = mm_area_find(mm, a->vm_end)) {
        if (!(a->vm_flags & VM_LOCKED)) continue;
        // Clips the area to the range: an area 0x1000-0x5000 against 0x3000-0x8000 counts
        // 0x3000-0x5000.
        unsigned long s = a->vm_start > start ? a->vm_start : start, e = a->vm_end < end ? a->vm_end : end;
        n += (e - s) >> PAGE_SHIFT;
        if (a->vm_end >= end) break;
    }
    return n;
}
}  // namespace

// Callers here hold mmap_lock for writing. Areas change one by one without rollback: when a hole
// gives -ENOMEM, those before it keep their new flags.
int mlock_range_set_flags(unsigned long start, unsigned long len, unsigned long lock_flags) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    if (end < start) return -EINVAL;
    if (!len) return 0;
    vm_area_struct* a = mm_area_find_intersection(mm, start, end);
    if (!a) return -ENOMEM;
    unsigned long at = start;
    while (at < end) {
        a = mm_area_find(mm, at);
        if (!a || a->vm_start > at) return -ENOMEM;
        unsigned long e = a->vm_end < end ? a->vm_end : end;
        int err = mlock_area_fixup(a, at, e, (a->vm_flags & ~kLockMask) | lock_flags);
        if (err) return err;
        at = e;
    }
    return 0;
}

int mlock_range_apply(unsigned long start, unsigned long len, unsigned long area_flags) {
    if (!mlock_permitted()) return -EPERM;
    // The offset must be added before start is rounded down. With 4096-byte pages, start 0x1ffc
    // and len 8 give 0x1004, rounded to 0x2000 from 0x1000: both pages touched.
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm, limit = memlock_limit_pages();
    if (locked > limit && !capable(CAP_IPC_LOCK)) {
        unsigned long end = start + len < start ? TASK_SIZE : start + len;
        // Pages already locked were counted twice. With limit 16, 10 locked and 8 requested, 18 is
        // too many; if 4 of the 8 were locked already, 14 passes.
        locked -= locked_pages_in(mm, start, end);
        if (locked > limit) {
            up_write(&mm->mmap_lock);
            return -ENOMEM;
        }
    }
    int err = mlock_range_set_flags(start, len, area_flags);
    up_write(&mm->mmap_lock);
    if (err) return err;
    if (area_flags & VM_LOCKONFAULT) return 0;
    // Faulting in happens after mmap_lock is released. A failure here is returned, but the areas
    // stay marked as locked.
    err = mm_prefault_range(start, len, false);
    return err == -EFAULT ? -ENOMEM : err == -ENOMEM ? -EAGAIN : err;
}

int mlockall_set_flags(unsigned long flags) {
    mm_struct* mm = current->mm;
    mm->def_flags &= ~kLockMask;
    if (flags & MCL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT) mm->def_flags |= VM_LOCKONFAULT;
        // Future-only requests leave existing areas alone. With flags 0, as munlockall passes, the
        // loop below runs and clears the lock bits everywhere.
        if (!(flags & MCL_CURRENT)) return 0;
    }
    unsigned long bits = 0;
    if (flags & MCL_CURRENT) bits = (flags & MCL_ONFAULT) ? kLockMask : VM_LOCKED;
    // By address: an area changed may be merged into the one before it.
    for (unsigned long at = 0; vm_area_struct* a = mm_area_find(mm, at);) {
        // Saved before the fixup, which may merge the area away. The fixup's result is ignored, so
        // one failing area doesn't stop the rest.
        at = a->vm_end;
        mlock_area_fixup(a, a->vm_start, at, (a->vm_flags & ~kLockMask) | bits);
        if (!at || at >= TASK_SIZE) break;
    }
    return 0;
}

extern "C" long sys_mlock_entry(register_frame* regs) { return mlock_range_apply(regs->gpr[3], regs->gpr[4], VM_LOCKED); }

extern "C" long sys_mlock2_entry(register_frame* regs) {
    unsigned long flags = regs->gpr[5];
    if (flags & ~1ul) return -EINVAL;
    return mlock_range_apply(regs->gpr[3], regs->gpr[4], flags ? kLockMask : VM_LOCKED);
}

extern "C" long sys_munlock_entry(register_frame* regs) {
    unsigned long start = regs->gpr[3], len = regs->gpr[4];
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = mlock_range_set_flags(start, len, 0);
    up_write(&mm->mmap_lock);
    return err;
}

extern "C" long sys_mlockall_entry(register_frame* regs) {
    unsigned long flags = regs->gpr[3];
    // MCL_ONFAULT only modifies the other two flags, so alone it is invalid.
    if (!flags || flags == MCL_ONFAULT || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT))) return -EINVAL;
    if (!mlock_permitted()) return -EPERM;
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    int err = 0;
    // Locking everything is measured by the whole address space, not by what is locked now.
    if ((flags & MCL_CURRENT) && mm->total_vm > memlock_limit_pages() && !capable(CAP_IPC_LOCK))
        err = -ENOMEM;
    else
        mlockall_set_flags(flags);
    up_write(&mm->mmap_lock);
    if (!err && (flags & MCL_CURRENT) && !(flags & MCL_ONFAULT)) {
        // The result is dropped: mlockall succeeds even if some pages couldn't be faulted in.
        mm_prefault_range(0, TASK_SIZE, true);
    }
    return err;
}

extern "C" long sys_munlockall_entry(register_frame*) {
    mm_struct* mm = current->mm;
    if (!mm) return 0;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    mlockall_set_flags(0);
    up_write(&mm->mmap_lock);
    return 0;
}

// ---- locked shared-memory segments ----

bool shm_lock_charge(size_t size, user_counts* uc) {
    long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long limit = memlock_limit_pages();
    // Charges first and checks the new total, then takes the charge back on failure. The reference
    // on uc is taken only once the limit check has passed, and shm_lock_uncharge drops it.
    long locked = ucounts_rlimit_add(uc, UCOUNT_RLIMIT_MEMLOCK, pages);
    bool over = locked == 0x7fffffff || (limit != ~0ul && (unsigned long)locked > limit);
    if ((over && !capable(CAP_IPC_LOCK)) || !ucounts_get(uc)) {
        ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_MEMLOCK, pages);
        return false;
    }
    return true;
}

void shm_lock_uncharge(size_t size, user_counts* uc) {
    // Needs the same size as the charge, so that the rounding yields the same page count.
    long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_MEMLOCK, pages);
    ucounts_put(uc);
}
