// Getting and pinning user pages ("GUP"): the pages behind a user range,
// faulted in as needed, with an ordinary reference (get) or a pin.  A pin
// tells the rest of the system that the page may be under DMA or
// long-term use: fork copies such a page instead of sharing it, reclaim
// and migration leave it alone.  Also the fault-in routines of the copy
// paths and the population of ranges for mmap, mlock and advice.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/migrate.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

// Turns user address ranges into arrays of referenced or pinned pages. The fast entry points first
// walk the page tables without the mmap lock, and what that walk leaves goes to gup_core, which
// alternates lookup and fault for one page after another. gup_locked_loop wraps gup_core to take
// the mmap lock, and to take it again after a fault that dropped it; an int* named locked carries
// that state back to callers. Long-term pins pass through a further loop that moves pages out of
// the movable zone and pins again. Population and prefaulting reuse the same walk with no page
// array, so they make pages present and take no reference.
constexpr unsigned kInternal = 0x7f0000u;
// One pin is worth this many ordinary references in the folio's single count, so three pins add 3
// * 1024 = 3072. Grab, release and the fast walk must agree on the value.
constexpr int kPinBias = 1024;
constexpr unsigned long kUserTop = TASK_SIZE;

bool is_zero_page(const page* p) { return page_to_pfn(p) == zero_page_pfn; }

void pin_stat(node_stat_item i, long n) { mod_node_page_state(NODE_DATA(0), i, n); }

}  // namespace

// Argument checks shared by the entry points; on success *flags carries the
// entry's own internal flags.
bool gup_args_valid(page** pages, int* locked, unsigned* flags, unsigned to_set) {
    // Works on a copy, so the caller's flags stay as they were when a check fails. The internal
    // bits are tested before to_set is merged in, which makes them an error from outside yet legal
    // from an entry point.
    unsigned f = *flags;
    if (WARN_ON_ONCE(f & kInternal)) return false;
    f |= to_set;
    if (locked) {
        // A caller that passes locked must already hold the mmap lock and say so with 1. In return
        // the walk may drop the lock, which GUP_MAY_UNLOCK records.
        if (WARN_ON_ONCE(*locked != 1)) return false;
        f |= GUP_MAY_UNLOCK;
    }
    if (WARN_ON_ONCE((f & (GUP_PIN | GUP_GET)) == (GUP_PIN | GUP_GET))) return false;
    if (WARN_ON_ONCE((f & GUP_LONGTERM) && !(f & GUP_PIN))) return false;
    // A get or pin without an array would leave references that nobody could give back. A null
    // array is fine for a walk that only faults pages in.
    if (WARN_ON_ONCE(!pages && (f & (GUP_PIN | GUP_GET)))) return false;
    if (WARN_ON_ONCE((f & GUP_LONGTERM) && (f & GUP_P2P))) return false;
    *flags = f;
    return true;
}

// ---- references and pins ----

// Takes a get or a pin on a folio whose count is known to be positive.
int gup_folio_grab(folio* f, int refs, unsigned flags) {
    if (WARN_ON_ONCE(folio_ref_count(f) <= 0)) return -ENOMEM;
    if (flags & GUP_GET) {
        folio_ref_add(f, refs);
    } else if (flags & GUP_PIN) {
        // A pin of the zero page changes no count, while a get does count it. gup_folio_release
        // makes the same exception, and the two must stay in step or the zero page's count would
        // drift.
        if (is_zero_page(&f->page_)) return 0;
        folio_ref_add(f, refs * kPinBias);
        pin_stat(NR_FOLL_PIN_ACQUIRED, refs);
    }
    return 0;
}

// Undoes gup_folio_grab, so flags must name the same kind of reference that was taken; passing
// GUP_GET for a pin would leave 1023 references behind.
void gup_folio_release(folio* f, int refs, unsigned flags) {
    if (flags & GUP_PIN) {
        if (is_zero_page(&f->page_)) return;
        pin_stat(NR_FOLL_PIN_RELEASED, refs);
        refs *= kPinBias;
    }
    // Everything but the last reference goes in one subtraction, and folio_put drops the last so
    // that its release handling runs if the count reaches zero. For two pins refs is 2048: 2047
    // are subtracted here and one is put.
    if (refs > 1) folio_ref_add(f, -(refs - 1));
    folio_put(f);
}

// Adds a pin to a folio that is already pinned, hence the check that the count holds at least one
// bias. It does not look for the zero page, unlike gup_folio_grab.
void folio_pin_more(folio* f) {
    WARN_ON_ONCE(folio_ref_count(f) < kPinBias);
    folio_ref_add(f, kPinBias);
    pin_stat(NR_FOLL_PIN_ACQUIRED, 1);
}

void user_folio_unpin_refs(folio* f, int refs) {
    // Catches an errno passed on as a count: -14 cast to unsigned long falls within the top 4095
    // values, so it warns and releases nothing.
    if (WARN_ON_ONCE((unsigned long)refs >= (unsigned long)-4095)) return;
    gup_folio_release(f, refs, GUP_PIN);
}

void unpin_folio(folio* f) { gup_folio_release(f, 1, GUP_PIN); }
void unpin_user_page(page* p) { gup_folio_release(page_folio(p), 1, GUP_PIN); }

// Runs of entries of one folio are released together.
void unpin_page_array(page** pages, unsigned long n) {
    if (WARN_ON_ONCE(n >= (unsigned long)-4095)) return;
    for (unsigned long i = 0; i < n;) {
        // Null slots are skipped, so an array that was only partly filled, or partly cleared, can
        // be passed whole.
        if (!pages[i]) {
            i++;
            continue;
        }
        folio* f = page_folio(pages[i]);
        unsigned long j = i + 1;
        while (j < n && pages[j] && page_folio(pages[j]) == f) j++;
        // The run length becomes the number of pins dropped. Pages A0 A1 B0 of folios A and B give
        // one release of 2 and one of 1; only neighbours are merged, so A0 B0 A1 takes three
        // releases.
        gup_folio_release(f, (int)(j - i), GUP_PIN);
        i = j;
    }
}

// Takes folios directly and, unlike the page version, expects no null entries: each entry is
// handed to the release as it is.
void unpin_folio_array(folio** folios, unsigned long n) {
    if (WARN_ON_ONCE(n >= (unsigned long)-4095)) return;
    for (unsigned long i = 0; i < n;) {
        unsigned long j = i + 1;
        while (j < n && folios[j] == folios[i]) j++;
        gup_folio_release(folios[i], (int)(j - i), GUP_PIN);
        i = j;
    }
}

// Dirtying comes before unpinning because the pins are what keep the folios alive while they are
// locked and marked. Taking the folio lock can sleep, so make_dirty rules out atomic context.
void unpin_pages_mark_dirty(page** pages, unsigned long n, bool make_dirty) {
    if (WARN_ON_ONCE(n >= (unsigned long)-4095)) return;
    if (make_dirty)
        for (unsigned long i = 0; i < n; i++) {
            if (!pages[i]) continue;
            folio* f = page_folio(pages[i]);
            // Testing before locking saves the lock for folios already dirty, such as the later
            // pages of a folio handled a moment ago. The shared zero page must not be dirtied at
            // all.
            if (folio_test_dirty(f) || is_zero_page(&f->page_)) continue;
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        }
    unpin_page_array(pages, n);
}

// ---- areas ----

// Shared writable file areas whose clean pages must fault on the first
// write, so that the file sees it (write notification, dirty accounting).
bool vma_tracks_dirty_writes(vm_area_struct* a) {
    if ((a->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) return false;
    // The mkwrite hooks are tested before VM_PFNMAP, so a raw frame mapping that asks for write
    // notification still counts as tracked.
    if (a->vm_ops && (a->vm_ops->page_mkwrite || a->vm_ops->pfn_mkwrite)) return true;
    if (a->vm_flags & VM_PFNMAP) return false;
    if (!a->vm_file || !a->vm_file->mapping) return false;
    return mapping_can_writeback(a->vm_file->mapping);
}

// Returns the area containing addr, or null for a hole. mm_area_find may return the next area
// above addr, so the start has to be compared as well.
vm_area_struct* gup_area_lookup(mm_struct* mm, unsigned long addr) {
    vm_area_struct* a = mm_area_find(mm, addr);
    if (!a || a->vm_start <= addr) return a;
    // This walk never grows stacks; say so, at most once an hour.
    if ((a->vm_flags & VM_GROWSDOWN) && a->vm_start - addr < 65536) {
        static unsigned long next_report;
        static bool reported;
        // The separate flag lets the first report through whatever jiffies holds at that time;
        // time_after against the initial 0 could be false, as the comparison is circular.
        if (!reported || time_after(jiffies, next_report)) {
            reported = true;
            next_report = jiffies + 3600000;
            printk(KERN_WARNING "GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm,
                   current->pid, a->vm_start, a->vm_end, addr);
            dump_stack();
        }
    }
    return nullptr;
}

// Decides from the area alone whether the request may proceed, before any table is read. GUP_FORCE
// widens the rules: a write to a read-only private mapping passes because it lands in a private
// copy, while the same write to a read-only shared mapping gets -EFAULT.
int gup_area_flags_check(vm_area_struct* a, unsigned flags) {
    unsigned long vf = a->vm_flags;
    if (vf & (VM_IO | VM_PFNMAP)) return -EFAULT;
    if ((flags & GUP_ANON_ONLY) && !area_is_anonymous(a)) return -EFAULT;
    if (flags & GUP_WRITE) {
        // A long-term write pin lets data change with no further fault, so a file that relies on
        // the fault to learn of writes would miss them. The fast walk has no area to ask and
        // refuses such folios by another test.
        if ((flags & GUP_LONGTERM) && a->vm_file && vma_tracks_dirty_writes(a)) return -EFAULT;
        if (!(vf & VM_WRITE) && !((flags & GUP_FORCE) && area_is_cow(vf))) return -EFAULT;
    } else if (!(vf & VM_READ) && !((flags & GUP_FORCE) && (vf & VM_MAYREAD))) {
        return -EFAULT;
    }
    return 0;
}

// A read-only pin of a shared anonymous page must unshare it first, or a
// later copy-on-write break would leave the pin on a page nobody maps.
bool gup_unshare_needed(vm_area_struct* a, unsigned flags, page* p, bool entry_writable) {
    if (!(flags & GUP_PIN) || (flags & GUP_WRITE) || entry_writable) return false;
    // A file page needs unsharing only for a long-term pin in a copy-on-write area, where a later
    // write would replace it with a private copy. The fast walk passes a null area, and the
    // unknown is answered with yes, which sends the page to the slow path.
    if (!page_is_anon(p)) return (flags & GUP_LONGTERM) && (!a || area_is_cow(a->vm_flags));
    // For anonymous pages PG_owner_2 decides: when it is set, the page can be pinned in place
    // without an unshare fault.
    return !test_page_flag(p, PG_owner_2);
}

namespace {

// What the lookup found.
enum { kFound = 0, kNoPage = 1 };

// Looks the page up under the table lock; kFound with *out set, kNoPage
// when it must be faulted (*unshare when as an unshare fault), or an error.
int gup_lookup(vm_area_struct* a, unsigned long addr, unsigned flags, page** out, bool* unshare) {
    mm_struct* mm = a->vm_mm;
    *unshare = false;
    pgd_t* dir = &mm->pgd[addr >> PGDIR_SHIFT];
    spinlock_t* ptl;
    pte_t* ptep = pte_map_and_lock(mm, dir, addr, &ptl);
    // A dump must not fill memory just to write it out, so where nothing but a fresh page could
    // come from a fault, an empty entry is reported as an error. Areas with a fault operation are
    // still faulted in.
    bool hole_is_error = (flags & GUP_DUMP) && (area_is_anonymous(a) || !a->vm_ops->fault);
    if (!ptep) return hole_is_error ? -EFAULT : kNoPage;
    int r = kNoPage;
    pte_t e = *ptep;
    if (pte_none(e)) {
        if (hole_is_error) r = -EFAULT;
    } else if (pte_present(e)) {
        page* p = pte_to_normal_page(a, addr, e);
        bool writable = e & _PAGE_RW;
        // A forced write may use a read-only entry once the copy has been made, that is when the
        // page is anonymous and has PG_owner_2 set. The area itself stays read-only, so insisting
        // on a writable entry would have the caller fault the same address over and over.
        if ((flags & GUP_WRITE) && !writable &&
            !((flags & GUP_FORCE) && area_is_cow(a->vm_flags) && !(a->vm_flags & (VM_WRITE | VM_MAYSHARE)) && p &&
              page_is_anon(p) && test_page_flag(p, PG_owner_2))) {
            r = kNoPage;
        } else if (!p && (e >> PAGE_SHIFT) != zero_page_pfn) {
            if (flags & GUP_DUMP) {
                r = -EFAULT;
            } else {
                if (flags & GUP_TOUCH) *ptep |= _PAGE_ACCESSED | ((flags & GUP_WRITE) ? _PAGE_DIRTY : 0);
                // The entry is present but has no page to hand out. gup_core steps over this code
                // when no array was asked for and otherwise passes it on as the error.
                r = -EEXIST;
            }
        } else {
            if (!p) p = pfn_to_page(zero_page_pfn);
            // Tested while the table lock is held and before the reference is taken, so a page
            // that needs unsharing leaves with r still kNoPage and nothing to undo.
            if (!is_zero_page(p) && gup_unshare_needed(a, flags, p, writable)) {
                *unshare = true;
            } else if ((r = gup_folio_grab(page_folio(p), 1, flags)) == 0) {
                if ((flags & GUP_TOUCH) && !is_zero_page(p)) {
                    folio* f = page_folio(p);
                    if ((flags & GUP_WRITE) && !(e & _PAGE_DIRTY) && !folio_test_dirty(f)) folio_mark_dirty(f);
                    folio_mark_accessed(f);
                }
                *out = p;
                r = kFound;
            }
        }
    }
    pte_unmap_unlock(ptep, ptl);
    return r;
}

// Faults addr in for the walk: 0 to look again, 1 when the mmap lock was
// dropped (the walk ends), or an error.
int gup_fault(vm_area_struct* a, unsigned long addr, unsigned flags, bool unshare, int* locked) {
    if (flags & GUP_NOFAULT) return -EFAULT;
    unsigned ff = 0;
    if (flags & GUP_WRITE) ff |= FAULT_F_WRITE;
    if (flags & GUP_REMOTE) ff |= FAULT_F_REMOTE;
    // Dropping the lock is offered to the fault handler only if the caller can be told about it.
    // The same condition makes the wait killable, and GUP_INTR extends that to other signals.
    if (flags & GUP_MAY_UNLOCK) ff |= FAULT_F_RETRY_OK | FAULT_F_KILLABLE | ((flags & GUP_INTR) ? FAULT_F_INTR : 0);
    if (flags & GUP_NOWAIT) ff |= FAULT_F_RETRY_OK | FAULT_F_NOWAIT;
    if (flags & GUP_RETRIED) ff |= FAULT_F_RETRIED;
    if (unshare) ff |= FAULT_F_UNSHARE;
    unsigned r = area_fault_resolve(a, addr, ff, nullptr);
    if (r & VM_FAULT_DONE_UNLOCKED) {
        // A no-wait fault was asked not to give up the lock, so finding it gone breaks that
        // agreement. *locked is cleared all the same, or a later unlock would release a lock not
        // held.
        WARN_ON_ONCE(flags & GUP_NOWAIT);
        if (locked) *locked = 0;
        return 1;
    }
    if (r & VM_FAULT_ERROR_MASK) {
        if (r & VM_FAULT_OOM) return -ENOMEM;
        if (r & (VM_FAULT_POISONED | VM_FAULT_POISONED_RANGE)) return (flags & GUP_POISON_ERR) ? -EHWPOISON : -EFAULT;
        return -EFAULT;
    }
    if (r & VM_FAULT_AGAIN) {
        // With GUP_NOWAIT the lock is still held after a retry answer, so *locked keeps its value;
        // otherwise the handler dropped the lock and the flag must say so. Both cases end the
        // walk.
        if (!(flags & GUP_NOWAIT) && locked) *locked = 0;
        return 1;
    }
    return 0;
}

}  // namespace

// Needs the mmap lock held on entry and may return without it, with *locked at 0. The result is
// the number of leading pages handled; an error shows only if there were none. With three pages
// done and a bad fourth the caller gets 3, and meets the error when it asks again from there.
long gup_core(mm_struct* mm, unsigned long start, unsigned long nr, unsigned flags, page** pages, int* locked) {
    WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
    if (!nr) return 0;
    vm_area_struct* a = nullptr;
    unsigned long done = 0;
    long err = 0;
    for (; done < nr; done++) {
        unsigned long addr = start + (done << PAGE_SHIFT);
        // The area is looked up again only once the address passes its end. Keeping the pointer
        // across pages relies on the lock staying held, which is why a dropped lock ends the walk.
        if (!a || addr >= a->vm_end) {
            // Population reports why it stopped: -ENOMEM for a hole and -EINVAL for an area that
            // does not allow the access, where the ordinary walk gives -EFAULT for both.
            if (flags & GUP_POPULATE) {
                a = mm_area_find(mm, addr);
                if (!a || a->vm_start > addr) {
                    err = -ENOMEM;
                    break;
                }
                if (gup_area_flags_check(a, flags)) {
                    err = -EINVAL;
                    break;
                }
            } else {
                a = gup_area_lookup(mm, addr);
                if (!a) {
                    err = -EFAULT;
                    break;
                }
                if ((err = gup_area_flags_check(a, flags))) break;
            }
        }
        if (fatal_signal_pending(current)) {
            err = -EINTR;
            break;
        }
        page* p = nullptr;
        int r;
        // A fault that succeeds hands back no page, so the lookup runs again under the table lock.
        // It can miss again, for instance if the entry changed in between, hence a loop and not a
        // single retry.
        for (;;) {
            bool unshare;
            r = gup_lookup(a, addr, flags, &p, &unshare);
            if (r != kNoPage) break;
            r = gup_fault(a, addr, flags, unshare, locked);
            if (r) break;
        }
        if (r == 1) break;  // the lock went: the caller resumes here
        if (r == -EEXIST && !pages) continue;
        if (r < 0) {
            err = r;
            break;
        }
        // Without an array nothing was taken: the walk only made pages present.
        if (pages) {
            pages[done] = p;
            folio_clear_dcache_clean(page_folio(p));
        }
    }
    return done ? (long)done : err;
}

namespace {

// The slow walk with the mmap lock taken here when the caller does not
// hold it, retaking it after faults that dropped it.
long gup_locked_loop(mm_struct* mm, unsigned long start, unsigned long nr, page** pages, int* locked,
                     unsigned flags) {
    int local_locked = 1;
    bool took = false;
    // A null locked, or one holding 0, means the lock is taken here. took remembers this so that
    // the lock is also released here.
    if (!locked || !*locked) {
        if (down_read_killable(&mm->mmap_lock)) return -EAGAIN;
        took = true;
        if (!locked) locked = &local_locked;
        *locked = 1;
    }
    // The flag is set before the first pin is taken, so code that tests it cannot find a pinned
    // page in an mm not yet marked.
    if (flags & GUP_PIN) __atomic_fetch_or(&mm->flags, 1ul << MMF_HAS_PINNED, __ATOMIC_RELAXED);
    if (pages && !(flags & GUP_PIN)) flags |= GUP_GET;
    long total = 0;
    if (!(flags & GUP_MAY_UNLOCK)) {
        total = gup_core(mm, start, nr, flags, pages, locked);
    } else {
        // Say 5 pages are wanted and the walk returns 2 with the lock gone: total is 2 and 3
        // remain. The third page is then retried alone with GUP_RETRIED, and after it succeeds the
        // full walk resumes for the last 2.
        for (;;) {
            long r = gup_core(mm, start, nr, flags, pages, locked);
            if (*locked) {
                if (r < 0 && !total) total = r;
                else if (r > 0) total += r;
                break;
            }
            // The lock went away in a fault: keep what was obtained, then
            // retry the page that asked for it with the lock retaken.
            if (r > 0) {
                total += r;
                nr -= r;
                start += (unsigned long)r << PAGE_SHIFT;
                if (pages) pages += r;
            }
            if (!nr) break;
            for (;;) {
                // Signals are checked before the lock is retaken, so a task being killed does not
                // go on waiting. Pages already obtained are still reported, and -EINTR shows only
                // if there are none.
                if (fatal_signal_pending(current) || ((flags & GUP_INTR) && signal_pending(current))) {
                    if (!total) total = -EINTR;
                    goto out;
                }
                if (down_read_killable(&mm->mmap_lock)) {
                    if (!total) total = -EINTR;
                    goto out;
                }
                *locked = 1;
                took = true;
                r = gup_core(mm, start, 1, flags | GUP_RETRIED, pages, locked);
                // If the lock is gone again, the same page is retried; with the lock held the
                // result is final, good or bad.
                if (*locked) break;
            }
            if (r != 1) {
                if (r < 0 && !total) total = r;
                break;
            }
            total++;
            nr--;
            start += PAGE_SIZE;
            if (pages) pages++;
            if (!nr) break;
        }
    }
out:
    // A lock the caller held throughout stays held. Once it was dropped and retaken here it is
    // released and *locked set to 0, which also tells the caller that areas it looked up earlier
    // may have changed.
    if (took && *locked) {
        up_read(&mm->mmap_lock);
        *locked = 0;
    }
    // Zero is a legal answer only under GUP_NOWAIT, where a fault may decline to wait. Otherwise
    // it is turned into an error, so callers that loop on progress cannot spin.
    if (!total && !(flags & GUP_NOWAIT)) {
        WARN_ON_ONCE(1);
        return -EFAULT;
    }
    return total;
}

}  // namespace

// A folio's references when nobody but its mappings and its cache holds it.
int folio_expected_refs(page_cache_mapping* m, folio* f) {
    // A page-cache folio of 4 pages, mapped twice and carrying private data, gives 2 + 4 + 1 = 7.
    // Anonymous folios count their pages only while in the swap cache.
    int refs = folio_mapcount(f);
    if (folio_test_anon(f)) return refs + (folio_test_flag(f, PG_swapcache) ? (int)folio_nr_pages(f) : 0);
    if (m) refs += (int)folio_nr_pages(f) + (folio_test_private(f) ? 1 : 0);
    return refs;
}

// Pages pinned for the long term must not sit in the movable zone, where
// compaction would want to move them.  -11 when the caller must pin again.
long pin_migrate_out_of_movable(page_or_folio_array* pofs) {
    LIST_HEAD(movable);
    bool collected = false;
    int drains = 0;
    folio* prev = nullptr;
    for (unsigned long i = 0; i < pofs->nr; i++) {
        folio* f = pofs->has_folios ? pofs->folios[i] : (pofs->pages[i] ? page_folio(pofs->pages[i]) : nullptr);
        if (!f || f == prev || is_zero_page(&f->page_) || page_zonenum(&f->page_) != ZONE_MOVABLE) continue;
        prev = f;
        // Set before isolation is tried: a movable folio that cannot be isolated this time must
        // still lead to another round, or it would stay pinned where it is.
        collected = true;
        // A fresh folio may still wait in an LRU batch: this CPU's batches
        // are drained the first time, every CPU's the second.
        if (!folio_test_lru(f) && drains < 2) {
            if (drains++ == 0)
                lru_flush_local_batches();
            else
                lru_flush_all_batches();
        }
        if (folio_isolate_lru(f)) list_add_tail(&f->page_.lru, &movable);
    }
    if (!collected) return 0;
    // The whole array is unpinned, including pages already well placed, because the pins are extra
    // references that would block migration and the caller starts again from the first page.
    // Clearing the slots keeps stale pointers from being released twice.
    for (unsigned long i = 0; i < pofs->nr; i++) {
        if (pofs->has_folios) {
            if (pofs->folios[i]) unpin_folio(pofs->folios[i]);
            pofs->folios[i] = nullptr;
        } else {
            if (pofs->pages[i]) unpin_user_page(pofs->pages[i]);
            pofs->pages[i] = nullptr;
        }
    }
    if (!list_empty(&movable)) {
        migration_target_control mtc = {-1, nullptr, GFP_USER | __GFP_NOWARN, MR_LONGTERM_PIN};
        unsigned moved = 0;
        int rc = migrate_pages(&movable, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC,
                               MR_LONGTERM_PIN, &moved);
        // Whatever migration left on the list goes back before the result is judged, since
        // isolated folios would otherwise be lost to the LRU.
        putback_movable_pages(&movable);
        if (rc) return -ENOMEM;
    }
    // Pinned again, the pages are found where they now live.
    return -EAGAIN;
}

long gup_pin_longterm(mm_struct* mm, unsigned long start, unsigned long nr, page** pages, int* locked,
                      unsigned flags) {
    if (!(flags & GUP_LONGTERM)) return gup_locked_loop(mm, start, nr, pages, locked, flags);
    // While the flag is set, faults in this task allocate outside the movable zone, so fresh pages
    // need no migration. It is cleared below only if it was set here, which lets an outer section
    // keep its own.
    bool set_here = !(current->process_flags & PF_MEMALLOC_PIN);
    if (set_here) current->process_flags |= PF_MEMALLOC_PIN;
    long r;
    for (;;) {
        r = gup_locked_loop(mm, start, nr, pages, locked, flags);
        if (r == 0 && !(flags & GUP_NOWAIT)) {
            WARN_ON_ONCE(1);
            r = -EFAULT;
        }
        if (r <= 0) break;
        // The array covers just the r pages obtained in this round. If some must move, all r pins
        // are gone on return, and either the loop pins the range anew or the error replaces the
        // count.
        page_or_folio_array pofs{{pages}, false, (unsigned long)r};
        long m = pin_migrate_out_of_movable(&pofs);
        if (m != -EAGAIN) {
            if (m) r = m;
            break;
        }
    }
    if (set_here) current->process_flags &= ~PF_MEMALLOC_PIN;
    return r;
}

// ---- the lock-free walk ----

namespace {

// Present pages the walk can take without the mmap lock, with interrupts
// off so that no table is freed under it; stops at the first page that
// needs the slow path.
unsigned long gup_fast_walk(mm_struct* mm, unsigned long start, unsigned long end, unsigned flags, page** pages) {
    irq_save_guard g;
    unsigned long n = 0;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, n++) {
        pgd_t* dir = &mm->pgd[addr >> PGDIR_SHIFT];
        pgd_t dv = READ_ONCE(*dir);
        // Goes on only for a page-aligned, nonzero directory value, which can be used as the
        // address of a page table.
        if (dv < PAGE_SIZE || (dv & (PAGE_SIZE - 1))) break;
        pte_t* ptep = (pte_t*)__va(dv) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
        pte_t e = READ_ONCE(*ptep);
        // Both bits are required, so an entry that is present but not readable is left to the slow
        // path, which can fault on it.
        if ((e & (_PAGE_PRESENT | _PAGE_READ)) != (_PAGE_PRESENT | _PAGE_READ)) break;
        if ((flags & GUP_WRITE) && !(e & _PAGE_RW)) break;
        if ((e & _PAGE_SPECIAL) && (e >> PAGE_SHIFT) != zero_page_pfn) break;
        if (!pfn_valid(e >> PAGE_SHIFT)) break;
        page* p = pfn_to_page(e >> PAGE_SHIFT);
        folio* f = page_folio(p);
        bool zero = is_zero_page(p);
        int c = folio_ref_count(f);
        if (WARN_ON_ONCE(c < 0) || !c) break;
        if (!zero || (flags & GUP_GET)) folio_ref_add(f, 1);
        if ((flags & GUP_PIN) && !zero) {
            if ((flags & GUP_LONGTERM) && page_zonenum(p) == ZONE_MOVABLE) {
                folio_put(f);
                break;
            }
            // One reference was added above, so 1023 more complete the pin.
            folio_ref_add(f, kPinBias - 1);
            pin_stat(NR_FOLL_PIN_ACQUIRED, 1);
        }
        unsigned took = (flags & GUP_PIN) ? GUP_PIN : GUP_GET;
        // The reference was taken without a lock, so the entry is read again afterwards. If the
        // entry or its table changed, the page may no longer belong to this address and the
        // reference is given back.
        if (READ_ONCE(*dir) != dv || !pte_same(READ_ONCE(*ptep), e)) {
            if (!zero || (flags & GUP_GET)) gup_folio_release(f, 1, took);
            break;
        }
        // Without an area the walk cannot tell whether the file tracks writes, so long-term write
        // pins are accepted here only for anonymous and shmem folios.
        if ((flags & (GUP_LONGTERM | GUP_WRITE)) == (GUP_LONGTERM | GUP_WRITE) && !zero && !folio_test_anon(f)) {
            page_cache_mapping* m = folio_mapping(f);
            if (!m || !mapping_is_shmem(m)) {
                gup_folio_release(f, 1, took);
                break;
            }
        }
        if (!zero && gup_unshare_needed(nullptr, flags, p, e & _PAGE_RW)) {
            gup_folio_release(f, 1, took);
            break;
        }
        if (!zero) folio_set_referenced(f);
        pages[n] = p;
    }
    return n;
}

}  // namespace

long gup_lockless_then_slow(unsigned long start, unsigned long nr, unsigned flags, page** pages) {
    constexpr unsigned kAllowed = GUP_WRITE | GUP_GET | GUP_FORCE | GUP_NOFAULT | GUP_LONGTERM | GUP_P2P |
                                  GUP_NUMA_HINT | GUP_PIN | GUP_FAST_ONLY;
    if (WARN_ON_ONCE(flags & ~kAllowed)) return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm) return -EFAULT;
    if (flags & GUP_PIN) __atomic_fetch_or(&mm->flags, 1ul << MMF_HAS_PINNED, __ATOMIC_RELAXED);
    start &= PAGE_MASK;
    unsigned long len = nr << PAGE_SHIFT;
    // Shifting back finds lost high bits, and the next test finds a range that wraps round the
    // address space. Both must pass before end can be compared with the user limit.
    if (nr && (len >> PAGE_SHIFT) != nr) return -EOVERFLOW;
    unsigned long end = start + len;
    if (end < start) return -EOVERFLOW;
    if (end > kUserTop) return -EFAULT;
    if (!nr) return 0;
    unsigned long got = 0;
    unsigned seq = __atomic_load_n(&mm->write_protect_seq, __ATOMIC_ACQUIRE);
    // An odd sequence means write protection is under way, so pins skip the fast walk at once.
    // Plain gets do not depend on the sequence.
    if (!(flags & GUP_PIN) || !(seq & 1)) {
        got = gup_fast_walk(mm, start, end, flags, pages);
        // A fork write-protecting entries meanwhile may have shared a page
        // just pinned: give them back and let the slow path decide.
        if ((flags & GUP_PIN) && __atomic_load_n(&mm->write_protect_seq, __ATOMIC_ACQUIRE) != seq) {
            unpin_page_array(pages, got);
            got = 0;
        }
    }
    if (got == nr || (flags & GUP_FAST_ONLY)) return (long)got;
    int locked = 0;
    long r = gup_pin_longterm(mm, start + (got << PAGE_SHIFT), nr - got, pages + got, &locked,
                              flags | GUP_TOUCH | GUP_MAY_UNLOCK);
    // Pages from the fast walk are never discarded for a later error: with 3 got and -EFAULT from
    // the slow path the result is 3, and with 2 more it is 5.
    if (r < 0) return got ? (long)got : r;
    return (long)got + r;
}

// ---- entry points ----

long user_pages_get_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages) {
    if (!gup_args_valid(pages, nullptr, &gup_flags, GUP_GET)) return -EINVAL;
    if (nr_pages < 0) return -EINVAL;
    return gup_lockless_then_slow(start, (unsigned long)nr_pages, gup_flags, pages);
}

long user_pages_pin_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages) {
    if (!gup_args_valid(pages, nullptr, &gup_flags, GUP_PIN)) return -EINVAL;
    if (nr_pages < 0) return -EINVAL;
    return gup_lockless_then_slow(start, (unsigned long)nr_pages, gup_flags, pages);
}

long user_pages_get_remote(mm_struct* mm, unsigned long start, unsigned long nr, unsigned gup_flags, page** pages,
                           int* locked) {
    if (!gup_args_valid(pages, locked, &gup_flags, GUP_TOUCH | GUP_REMOTE | (pages ? GUP_GET : 0))) return -EINVAL;
    return gup_locked_loop(mm, start, nr, pages, locked, gup_flags);
}

long user_pages_pin_remote(mm_struct* mm, unsigned long start, unsigned long nr, unsigned gup_flags, page** pages,
                           int* locked) {
    // Rejected arguments give 0 here, where the other entry points return -EINVAL.
    if (!gup_args_valid(pages, locked, &gup_flags, GUP_PIN | GUP_TOUCH | GUP_REMOTE)) return 0;
    return gup_pin_longterm(mm, start, nr, pages, locked, gup_flags);
}

long user_pages_get_unlocked(unsigned long start, unsigned long nr, page** pages, unsigned gup_flags) {
    mm_struct* mm = current->mm;
    if (!mm) return -EFAULT;
    // Starts at 0 so that gup_locked_loop takes and releases the lock itself. The argument check
    // accepts only 1, so it gets a null pointer and GUP_MAY_UNLOCK is added by hand.
    int locked = 0;
    if (!gup_args_valid(pages, nullptr, &gup_flags, GUP_TOUCH | GUP_MAY_UNLOCK | (pages ? GUP_GET : 0)))
        return -EINVAL;
    return gup_locked_loop(mm, start, nr, pages, &locked, gup_flags);
}

// Null means there is nothing to dump at addr, whether a hole or a failure. A page returned
// carries a reference that the caller must put.
page* core_dump_page_get(unsigned long addr, int* locked) {
    page* p = nullptr;
    unsigned flags = GUP_FORCE | GUP_DUMP | GUP_GET;
    long r = gup_locked_loop(current->mm, addr, 1, &p, locked, flags | (locked ? GUP_MAY_UNLOCK : 0));
    WARN_ON_ONCE(r == 0);
    return r == 1 ? p : nullptr;
}

// ---- faulting in ----

int user_address_fault_in(mm_struct* mm, unsigned long addr, unsigned fault_flags, bool* unlocked) {
    WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
    // Only a caller that passes unlocked can learn that the lock was dropped, so only then are
    // retries switched on here.
    if (unlocked) fault_flags |= FAULT_F_RETRY_OK | FAULT_F_KILLABLE;
    for (;;) {
        // Looked up afresh on each round, because the area may have changed or gone while the lock
        // was dropped.
        vm_area_struct* a = gup_area_lookup(mm, addr);
        if (!a) return -EFAULT;
        if (!(a->vm_flags & ((fault_flags & FAULT_F_WRITE) ? VM_WRITE : VM_READ))) return -EFAULT;
        if ((fault_flags & FAULT_F_KILLABLE) && fatal_signal_pending(current)) return -EINTR;
        unsigned r = area_fault_resolve(a, addr, fault_flags, nullptr);
        if (r & VM_FAULT_DONE_UNLOCKED) {
            // The fault is complete but the lock is gone; it is retaken so that the caller finds
            // it held, and *unlocked warns that older area pointers are stale.
            down_read(&mm->mmap_lock);
            if (unlocked) *unlocked = true;
            return 0;
        }
        if (r & VM_FAULT_ERROR_MASK) {
            if (r & VM_FAULT_OOM) return -ENOMEM;
            BUG_ON(!(r & (VM_FAULT_BUS_ERROR | VM_FAULT_POISONED | VM_FAULT_POISONED_RANGE | VM_FAULT_SEGV)));
            return -EFAULT;
        }
        if (!(r & VM_FAULT_AGAIN)) return 0;
        down_read(&mm->mmap_lock);
        if (unlocked) *unlocked = true;
        fault_flags |= FAULT_F_RETRIED;
    }
}

namespace {

// Touches one byte of each page; the bytes left from the first page that
// would not fault in.
size_t prefault_touch(char* uaddr, size_t size, bool write) {
    if (!size) return 0;
    unsigned long start = (unsigned long)uaddr;
    // size is compared first so that the subtraction cannot wrap. A range outside user space
    // counts as wholly untouched.
    if (size > kUserTop || start > kUserTop - size) return size;
    unsigned long end = start + size;
    // The first touch is at the exact start and later ones at page starts. With 4 KiB pages, 4
    // bytes at 0x1ffe touch 0x1ffe and 0x2000; if the second fails, 0x2002 - 0x2000 = 2 bytes are
    // left.
    for (unsigned long a = start; a < end; a = (a & PAGE_MASK) + PAGE_SIZE) {
        char c = 0;
        user_ptr<char> at = user_ptr_from_addr<char>(a);
        // The write form stores a zero in each page it touches, so it suits only buffers about to
        // be overwritten.
        bool ok = write ? copy_to_user(at, &c, 1) == 0 : copy_from_user(&c, at, 1) == 0;
        if (!ok) return end - a;
    }
    return 0;
}

}  // namespace

size_t user_range_prefault_readable(const char* uaddr, size_t size) {
    return prefault_touch(const_cast<char*>(uaddr), size, false);
}
size_t user_range_prefault_writable(char* uaddr, size_t size) { return prefault_touch(uaddr, size, true); }
size_t fault_in_subpage_writeable(char* uaddr, size_t size) { return user_range_prefault_writable(uaddr, size); }

// Faults the range in for writing without storing anything, for memory
// where a write would have effects of its own.
size_t user_range_prefault_safe_writable(const char* uaddr, size_t size) {
    mm_struct* mm = current->mm;
    if (!size) return 0;
    unsigned long start = (unsigned long)uaddr;
    if (!mm || size > kUserTop || start > kUserTop - size) return size;
    unsigned long end = start + size;
    down_read(&mm->mmap_lock);
    unsigned long a = start;
    for (; a < end; a = (a & PAGE_MASK) + PAGE_SIZE) {
        bool unlocked = false;
        // The address is rounded down for the fault only; a keeps its offset so the remainder is
        // exact. That the lock was dropped in between does not matter, as no area pointer is kept
        // across rounds.
        if (user_address_fault_in(mm, a & PAGE_MASK, FAULT_F_WRITE, &unlocked)) break;
    }
    up_read(&mm->mmap_lock);
    return a < end ? end - a : 0;
}

// ---- populating ranges ----

long area_populate_range(vm_area_struct* a, unsigned long start, unsigned long end, int* locked) {
    mm_struct* mm = a->vm_mm;
    unsigned long nr = (end - start) >> PAGE_SHIFT;
    WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
    // Areas to be locked on fault are left empty. The full count is reported so that the caller
    // moves past them as if they were filled.
    if (a->vm_flags & VM_LOCKONFAULT) return (long)nr;
    if (!(a->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) return -EFAULT;
    unsigned flags = GUP_TOUCH;
    // Private writable areas are faulted for writing, which makes the copy now and spares a second
    // fault later. Shared ones are only read, so that populating them does not dirty the file.
    if ((a->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        flags |= GUP_WRITE;
    else
        flags |= GUP_FORCE;
    if (locked) flags |= GUP_MAY_UNLOCK;
    return gup_core(mm, start, nr, flags, nullptr, locked);
}

int mm_prefault_range(unsigned long start, unsigned long len, bool ignore_errors) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    int locked = 0;
    long r = 0;
    vm_area_struct* a = nullptr;
    for (unsigned long at = start; at < end;) {
        // The area pointer is good only while the lock is held, so both are renewed together.
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_lock);
            a = mm_area_find_intersection(mm, at, end);
        } else if (a && at >= a->vm_end) {
            a = mm_area_find_intersection(mm, at, end);
        }
        if (!a) break;
        if (at < a->vm_start) at = a->vm_start;
        unsigned long stop = min(end, a->vm_end);
        if (a->vm_flags & (VM_IO | VM_PFNMAP)) {
            at = stop;
            continue;
        }
        r = area_populate_range(a, at, stop, &locked);
        if (r < 0) {
            // Gives up on the rest of this area and goes on with the next, so one bad area does
            // not stop the range.
            if (ignore_errors) {
                r = 0;
                at = stop;
                continue;
            }
            break;
        }
        at += (unsigned long)r << PAGE_SHIFT;
        if (!r) break;
    }
    if (locked) up_read(&mm->mmap_lock);
    return r < 0 ? (int)r : 0;
}

long user_range_populate_advice(mm_struct* mm, unsigned long start, unsigned long end, bool write, int* locked) {
    // Also keeps a page count of zero away from gup_locked_loop, which would treat an empty result
    // as an error.
    if (end - start < PAGE_SIZE) return 0;
    unsigned flags = GUP_TOUCH | GUP_POISON_ERR | GUP_MAY_UNLOCK | GUP_POPULATE | (write ? GUP_WRITE : 0);
    return gup_locked_loop(mm, start, (end - start) >> PAGE_SHIFT, nullptr, locked, flags);
}

// ---- another address space's memory ----

// Reads or writes another address space's memory a page at a time through
// the kernel's direct map, falling back to the area's own access
// operation for memory without pages; the bytes moved.
long remote_mm_access(mm_struct* mm, unsigned long addr, void* buf, size_t len, unsigned flags) {
    if (WARN_ON_ONCE(flags & GUP_NOWAIT)) return 0;
    if (down_read_killable(&mm->mmap_lock)) return 0;
    if (!mm_area_find_intersection(mm, addr, addr + 1) && !mm_stack_expand_relock(mm, addr)) return 0;
    bool write = flags & GUP_WRITE;
    size_t done = 0;
    while (done < len) {
        unsigned long a = addr + done;
        unsigned long off = a & ~PAGE_MASK;
        // A chunk ends at the page boundary, as neighbouring user pages need not be neighbours in
        // the direct map. With 4 KiB pages, 0x30 bytes at 0x1ff0 go as 0x10 and then 0x20.
        size_t n = min(len - done, (size_t)(PAGE_SIZE - off));
        page* p = nullptr;
        int locked = 1;
        long got = user_pages_get_remote(mm, a & PAGE_MASK, 1, flags & (GUP_WRITE | GUP_FORCE | GUP_ANON_ONLY), &p,
                                         &locked);
        // The helper has already released the mmap lock, so this path must skip the unlock at the
        // end; the page reference is still ours to drop.
        if (!locked) {
            if (got == 1) folio_put(page_folio(p));
            return (long)done;
        }
        if (got != 1) {
            vm_area_struct* area = mm_area_find_intersection(mm, a, a + 1);
            if (!area) break;
            if (!area->vm_ops || !area->vm_ops->access) break;
            // The whole remaining length is offered, not just this page's share, since the
            // operation reports how much it moved. Zero or an error ends the transfer with the
            // bytes moved so far.
            int moved = area->vm_ops->access(area, a, (char*)buf + done, (int)(len - done), write);
            if (moved <= 0) break;
            done += (size_t)moved;
            continue;
        }
        char* kaddr = (char*)page_address(p) + off;
        if (write) {
            memcpy(kaddr, (const char*)buf + done, n);
            user_page_icache_flush(mm_area_find_intersection(mm, a, a + 1), p, a, n);
            // The write went through the kernel mapping and set no dirty bit in the user's entry,
            // so the folio is marked by hand, before its reference is dropped.
            folio* f = page_folio(p);
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        } else {
            memcpy((char*)buf + done, kaddr, n);
        }
        folio_put(page_folio(p));
        done += n;
    }
    up_read(&mm->mmap_lock);
    return (long)done;
}
