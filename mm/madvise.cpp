// Memory advice: read-ahead hints, fork and dump behaviour, dropping pages,
// prefaulting and guard regions, applied area by area over each range.
#include <asm/ptrace.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/ptrace.h>
#include <orvex/slab.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uio.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>

#include "swap_state.h"

bool folio_take_off_lru(folio* f);
void folio_return_to_lru(folio* f);
unsigned long reclaim_caller_folios(list_head* folios);

// One madvise call: its address space, advice and the gather of the
// advice that removes entries.
struct madvise_request {
    mm_struct* mm;
    int advice;
    tlb_gather* tlb;
    bool write_lock;
};

namespace {

enum : int {
    MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
    MADV_FREE = 8, MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_DONTDUMP = 16,
    MADV_DODUMP = 17, MADV_WIPEONFORK = 18, MADV_KEEPONFORK = 19, MADV_COLD = 20, MADV_PAGEOUT = 21,
    MADV_POPULATE_READ = 22, MADV_POPULATE_WRITE = 23, MADV_DONTNEED_LOCKED = 24, MADV_GUARD_INSTALL = 102,
    MADV_GUARD_REMOVE = 103,
};

bool advice_changes_flags(int advice) {
    switch (advice) {
    case MADV_NORMAL: case MADV_RANDOM: case MADV_SEQUENTIAL: case MADV_DONTFORK: case MADV_DOFORK:
    case MADV_DONTDUMP: case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK: return true;
    default: return false;
    }
}

bool advice_valid(int advice) {
    if (advice_changes_flags(advice)) return true;
    switch (advice) {
    case MADV_WILLNEED: case MADV_DONTNEED: case MADV_FREE: case MADV_REMOVE: case MADV_COLD:
    case MADV_PAGEOUT: case MADV_POPULATE_READ: case MADV_POPULATE_WRITE: case MADV_DONTNEED_LOCKED:
    case MADV_GUARD_INSTALL: case MADV_GUARD_REMOVE: return true;
    default: return false;
    }
}

// The new flags for a flag advice, or an error.
long advised_flags(vm_area_struct* a, int advice) {
    unsigned long f = a->vm_flags;
    switch (advice) {
    case MADV_NORMAL: return f & ~(VM_SEQ_READ | VM_RAND_READ);
    case MADV_RANDOM: return (f & ~VM_SEQ_READ) | VM_RAND_READ;
    case MADV_SEQUENTIAL: return (f & ~VM_RAND_READ) | VM_SEQ_READ;
    case MADV_DONTFORK: return f | VM_DONTCOPY;
    case MADV_DOFORK:
        if (f & VM_SPECIAL) return -EINVAL;
        return f & ~VM_DONTCOPY;
    case MADV_DONTDUMP: return f | VM_DONTDUMP;
    case MADV_DODUMP:
        if ((f & (VM_SPECIAL | VM_DROPPABLE))) return -EINVAL;
        return f & ~VM_DONTDUMP;
    case MADV_WIPEONFORK:
        if (a->vm_file || (f & VM_SHARED) || a->vm_ops) return -EINVAL;
        return f | VM_WIPEONFORK;
    case MADV_KEEPONFORK:
        if (f & VM_DROPPABLE) return -EINVAL;
        return f & ~VM_WIPEONFORK;
    }
    return -EINVAL;
}

int guard_install_walk_pte(pte_t* pte, unsigned long, unsigned long, page_walk* w) {
    if (pte_is_guard_marker(*pte)) {
        ++*(unsigned long*)w->priv;
        return 0;
    }
    return 1;  // a page is mapped here: it goes first
}

int guard_install_new_pte(unsigned long, unsigned long, pte_t* entry, page_walk* w) {
    *entry = PTE_GUARD_MARKER;
    ++*(unsigned long*)w->priv;
    return 0;
}

int guard_remove_walk_pte(pte_t* pte, unsigned long addr, unsigned long, page_walk* w) {
    if (pte_is_guard_marker(*pte)) mm_pte_write(w->mm, addr, pte, 0);
    return 0;
}

const page_walk_ops guard_install_ops = {
    .table_entry = guard_install_walk_pte, .install_entry = guard_install_new_pte, .lock_mode = WALK_LOCK_HELD};
const page_walk_ops guard_remove_ops = {.table_entry = guard_remove_walk_pte, .lock_mode = WALK_LOCK_HELD};

constexpr unsigned long kGuardRefused = VM_SPECIAL | VM_HUGETLB;
constexpr unsigned long kColdRefused = VM_LOCKED | VM_PFNMAP | VM_HUGETLB;

// The cold and page-out walks: their gather and which of the two.
struct cold_walk {
    tlb_gather* tlb;
    bool pageout;
    bool anon_only;
};

}  // namespace

// Swapped-out pages of the range are read back into the swap cache.
int madvise_swapin_walk_pmd(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* w) {
    for (unsigned long at = addr; at < next; at += PAGE_SIZE) {
        spinlock_t* ptl;
        pte_t* ptep = pte_map_and_lock(w->mm, entry, at, &ptl);
        if (!ptep) return 0;
        unsigned long word = pte_to_swap_word(*ptep);
        pte_unmap_unlock(ptep, ptl);
        if (swap_word_kind(word) != SWAP_KIND_SWAP) continue;
        if (folio* f = swap_read_async(word, GFP_HIGHUSER_MOVABLE)) folio_put(f);
    }
    return 0;
}

// Pages mapped by this process alone lose their recency (cold) or are
// taken off their lists and reclaimed now (page out).
int madvise_cold_walk_pmd(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* w) {
    cold_walk* d = (cold_walk*)w->priv;
    if (fatal_signal_pending(current)) return -EINTR;
    mm_struct* mm = w->mm;
    d->tlb->page_size = PAGE_SIZE;
    spinlock_t* ptl;
    pte_t* first = pte_map_and_lock(mm, entry, addr, &ptl);
    if (!first) return 0;
    LIST_HEAD(out);
    pte_t* ptep = first;
    for (unsigned long at = addr; at < next; at += PAGE_SIZE, ptep++) {
        pte_t e = *ptep;
        if (!pte_present(e)) continue;
        page* p = pte_to_normal_page(w->area, at, e);
        if (!p) continue;
        folio* f = page_folio(p);
        if (!folio_test_lru(f) || folio_mapcount(f) != (int)folio_nr_pages(f)) continue;
        if (d->anon_only && !folio_test_anon(f)) continue;
        if (!d->pageout && (e & _PAGE_ACCESSED)) {
            mm_pte_write(mm, at, ptep, e & ~(pte_t)_PAGE_ACCESSED);
            tlb_gather_note_range(d->tlb, at, PAGE_SIZE);
        }
        folio_clear_referenced(f);
        if (folio_test_active(f)) folio_set_workingset(f);
        if (!d->pageout) {
            folio_queue_deactivate(f);
        } else if (folio_take_off_lru(f)) {
            if (folio_test_unevictable(f))
                folio_return_to_lru(f);
            else
                list_add(&f->page_.lru, &out);
        }
    }
    pte_unmap_unlock(first, ptl);
    if (!list_empty(&out)) reclaim_caller_folios(&out);
    return 0;
}

namespace {
// The free walk's gather, and the span of pages that no list would ever
// free lazily: they are dropped after the walk.
struct free_walk {
    tlb_gather* tlb;
    unsigned long drop_start, drop_end;
};
}  // namespace

// Private pages the process no longer needs: swapped copies are dropped at
// once, resident pages are made clean and queued to be freed lazily unless
// written again first.
int madvise_free_walk_pmd(pgd_t* entry, unsigned long addr, unsigned long next, page_walk* w) {
    free_walk* d = (free_walk*)w->priv;
    tlb_gather* tlb = d->tlb;
    mm_struct* mm = w->mm;
    tlb->page_size = PAGE_SIZE;
    spinlock_t* ptl;
    pte_t* first = pte_map_and_lock(mm, entry, addr, &ptl);
    if (!first) return 0;
    long swapped = 0;
    pte_t* ptep = first;
    for (unsigned long at = addr; at < next; at += PAGE_SIZE, ptep++) {
        pte_t e = *ptep;
        if (pte_none(e)) continue;
        if (!pte_present(e)) {
            unsigned long word = pte_to_swap_word(e);
            swap_kind k = swap_word_kind(word);
            if (k == SWAP_KIND_SWAP) {
                swap_entries_release_range(word, 1);
                mm_pte_write(mm, at, ptep, 0);
                swapped--;
            } else if (k == SWAP_KIND_MARKER && (swap_word_offset(word) & PTE_MARKER_POISONED)) {
                mm_pte_write(mm, at, ptep, 0);
            }
            continue;
        }
        page* p = pte_to_normal_page(w->area, at, e);
        if (!p) continue;
        folio* f = page_folio(p);
        if (!folio_test_lru(f)) {
            if (!d->drop_end) d->drop_start = at;
            d->drop_end = at + PAGE_SIZE;
            continue;
        }
        if (folio_test_flag(f, PG_swapcache) || folio_test_dirty(f)) {
            if (!folio_lock_try(f)) continue;
            bool ok = folio_mapcount(f) == (int)folio_nr_pages(f) &&
                      (!folio_test_flag(f, PG_swapcache) || folio_release_swap_if_unused(f));
            if (ok) folio_clear_dirty(f);
            folio_unlock(f);
            if (!ok) continue;
        }
        if (e & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
            mm_pte_write(mm, at, ptep, e & ~(pte_t)(_PAGE_ACCESSED | _PAGE_DIRTY));
            tlb_gather_note_range(tlb, at, PAGE_SIZE);
        }
        folio_queue_lazyfree(f);
    }
    mm->rss_stat[MM_SWAPENTS] += swapped;
    pte_unmap_unlock(first, ptl);
    return 0;
}

// Page out of a shared file's pages is for those who could write it.
bool area_file_pageout_allowed(vm_area_struct* a) {
    file* f = a->vm_file;
    if (!f) return true;
    return inode_owner_or_capable(file_mnt_idmap(f), f->inode) ||
           inode_permission(file_mnt_idmap(f), f->inode, ACC_WRITE) == 0;
}

namespace {
const page_walk_ops swapin_walk_ops = {.middle_entry = madvise_swapin_walk_pmd, .lock_mode = WALK_LOCK_HELD};
const page_walk_ops cold_walk_ops = {.middle_entry = madvise_cold_walk_pmd, .lock_mode = WALK_LOCK_HELD};
const page_walk_ops free_walk_ops = {.middle_entry = madvise_free_walk_pmd, .lock_mode = WALK_LOCK_HELD};

long advise_cold(vm_area_struct* a, unsigned long start, unsigned long end, bool pageout) {
    if (a->vm_flags & kColdRefused) return -EINVAL;
    bool may_shared = a->vm_file && (a->vm_flags & VM_MAYSHARE);
    if (pageout && a->vm_file && !area_file_pageout_allowed(a) && may_shared) return 0;
    lru_flush_local_batches();
    tlb_gather tlb;
    tlb_gather_start(&tlb, a->vm_mm);
    cold_walk d = {&tlb, pageout, pageout && a->vm_file && !area_file_pageout_allowed(a)};
    int err = page_table_walk_area_range(a, start, end, &cold_walk_ops, &d);
    tlb_gather_finish(&tlb);
    return err;
}

long guard_install(vm_area_struct* a, unsigned long start, unsigned long end) {
    if (a->vm_flags & (kGuardRefused | VM_LOCKED)) return -EINVAL;
    __atomic_fetch_or(&a->vm_flags, VM_MAYBE_GUARD, __ATOMIC_RELAXED);
    if (area_is_anonymous(a)) {
        int err = a->anon ? 0 : anon_vma_attach_area(a);
        if (err) return err;
    }
    for (int tries = 0; tries < 3; tries++) {
        unsigned long installed = 0;
        int r = page_table_walk_area_range(a, start, end, &guard_install_ops, &installed);
        if (r <= 0) return r;
        // Mapped pages give way to the markers; markers already there stay.
        vma_zap_range(a, start, end - start);
    }
    // Faults keep filling the range: let the call start over.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

unsigned long area_pgoff_of(const vm_area_struct* a, unsigned long addr) {
    return a->vm_pgoff + ((addr - a->vm_start) >> PAGE_SHIFT);
}

// File-system calls run without the mmap lock: the file is held, the lock
// released, and the caller looks its areas up again afterwards.
file* file_call_unlocked(madvise_request* req, vm_area_struct* a) {
    file* f = get_file(a->vm_file);
    up_read(&req->mm->mmap_lock);
    return f;
}

void file_call_relock(madvise_request* req, file* f) {
    fput(f);
    down_read(&req->mm->mmap_lock);
}

// Swapped-out pages of a shared-memory file's range come back into the
// swap cache; the walk pauses while each is read.
void shmem_swapin_range(page_cache_mapping* m, unsigned long first, unsigned long last) {
    gfp_t gfp = mapping_gfp_mask(m);
    XA_STATE(xas, &m->pages, (u32)first);
    rcu_read_lock();
    void* e;
    while ((e = xas_find(&xas, (u32)last))) {
        if (xas_retry(&xas, e) || !xa_is_value(e)) continue;
        unsigned long word = index_entry_to_swp(e);
        if (swp_type(word) >= MAX_SWAPFILES) continue;
        xas_pause(&xas);
        rcu_read_unlock();
        if (folio* f = swap_read_async(word, gfp)) folio_put(f);
        cond_resched();
        rcu_read_lock();
    }
    rcu_read_unlock();
    lru_flush_local_batches();
}

// Remove punches a hole in the file under a shared writable mapping,
// keeping the file's size.
long advise_remove(madvise_request* req, vm_area_struct* a, unsigned long start, unsigned long end) {
    if ((a->vm_flags & VM_LOCKED) || !a->vm_file || !a->vm_file->mapping || !a->vm_file->mapping->host)
        return -EINVAL;
    if ((a->vm_flags & (VM_SHARED | VM_MAYWRITE)) != (VM_SHARED | VM_MAYWRITE)) return -EACCES;
    s64 off = (s64)(start - a->vm_start) + ((s64)a->vm_pgoff << PAGE_SHIFT);
    file* f = file_call_unlocked(req, a);
    int err = vfs_fallocate(f, 3, off, (s64)(end - start));
    file_call_relock(req, f);
    return err;
}

long advise_area(madvise_request* req, vm_area_struct* a, unsigned long start, unsigned long end) {
    int advice = req->advice;
    if (advice_changes_flags(advice)) {
        long nf = advised_flags(a, advice);
        if (nf < 0) return nf;
        int err = vma_modify_set_flags(a, start, end, (unsigned long)nf);
        return err == -ENOMEM ? -EAGAIN : err;
    }
    switch (advice) {
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_FREE:
        if ((a->vm_flags & VM_PFNMAP) || (advice != MADV_DONTNEED_LOCKED && (a->vm_flags & VM_LOCKED)))
            return -EINVAL;
        if (advice == MADV_FREE) {
            if (a->vm_ops) return -EINVAL;
            lru_flush_local_batches();
            unsigned long rss = mm_rss(a->vm_mm);
            if (a->vm_mm->hiwater_rss < rss) a->vm_mm->hiwater_rss = rss;
            free_walk d = {req->tlb, 0, 0};
            int err = page_table_walk_area_range(a, start, end, &free_walk_ops, &d);
            if (!err && d.drop_end) vma_zap_range(a, d.drop_start, d.drop_end - d.drop_start);
            return err;
        }
        vma_zap_range(a, start, end - start);
        if (req->tlb) tlb_gather_note_range(req->tlb, start, end - start);
        return 0;
    case MADV_REMOVE: return advise_remove(req, a, start, end);
    case MADV_GUARD_INSTALL: return guard_install(a, start, end);
    case MADV_GUARD_REMOVE:
        if (a->vm_flags & kGuardRefused) return -EINVAL;
        return page_table_walk_area_range(a, start, end, &guard_remove_ops, nullptr);
    case MADV_WILLNEED:
        // Files read ahead through their own advice path, shared memory and
        // anonymous pages come back from swap.
        if (a->vm_file) {
            if (mapping_is_shmem(a->vm_file->mapping)) {
                shmem_swapin_range(a->vm_file->mapping, area_pgoff_of(a, start), area_pgoff_of(a, end - 1));
                return 0;
            }
            s64 off = (s64)(start - a->vm_start) + ((s64)a->vm_pgoff << PAGE_SHIFT);
            file* f = file_call_unlocked(req, a);
            vfs_fadvise(f, off, (s64)(end - start), MADV_WILLNEED);
            file_call_relock(req, f);
            return 0;
        }
        page_table_walk_area_range(a, start, end, &swapin_walk_ops, nullptr);
        lru_flush_local_batches();
        return 0;
    case MADV_COLD: return advise_cold(a, start, end, false);
    case MADV_PAGEOUT: return advise_cold(a, start, end, true);
    default: return 0;
    }
}

bool advice_removes_entries(int advice) {
    return advice == MADV_DONTNEED || advice == MADV_FREE || advice == MADV_DONTNEED_LOCKED;
}

bool range_valid(unsigned long start, unsigned long len) {
    if (start & ~PAGE_MASK) return false;
    unsigned long end = start + PAGE_ALIGN(len);
    return !(end < start || (len && PAGE_ALIGN(len) == 0));
}

// Population takes the lock page by page; other advice holds it across.
bool advice_populates(int advice) { return advice == MADV_POPULATE_READ || advice == MADV_POPULATE_WRITE; }

int madvise_lock(madvise_request* req) {
    if (advice_populates(req->advice)) return 0;
    req->write_lock = advice_changes_flags(req->advice);
    return req->write_lock ? down_write_killable(&req->mm->mmap_lock) : down_read_killable(&req->mm->mmap_lock);
}

void madvise_unlock(madvise_request* req) {
    if (advice_populates(req->advice)) return;
    if (req->write_lock) up_write(&req->mm->mmap_lock);
    else up_read(&req->mm->mmap_lock);
}

}  // namespace

int madvise_walk_range(unsigned long start, unsigned long len, madvise_request* req) {
    mm_struct* mm = req->mm;
    unsigned long end = start + PAGE_ALIGN(len);
    if (advice_populates(req->advice)) {
        for (unsigned long a = start; a < end; a += PAGE_SIZE) {
            vm_area_struct* area = mm_fault_lock_area(mm, a, nullptr);
            if (!area) return -ENOMEM;
            unsigned r = area_fault_resolve(area, a, req->advice == MADV_POPULATE_WRITE ? FAULT_F_WRITE : 0, nullptr);
            if (!(r & (VM_FAULT_AGAIN | VM_FAULT_DONE_UNLOCKED))) up_read(&mm->mmap_lock);
            if (r & VM_FAULT_OOM) return -ENOMEM;
            if (r & VM_FAULT_ERROR_MASK) return -EFAULT;
        }
        return 0;
    }
    bool hole = false;
    for (unsigned long at = start; at < end;) {
        vm_area_struct* a = mm_area_find(mm, at);
        if (!a || a->vm_start >= end) return -ENOMEM;
        if (a->vm_start > at) hole = true, at = a->vm_start;
        unsigned long e = a->vm_end < end ? a->vm_end : end;
        // Advice that calls into a file gives the lock up meanwhile: the
        // next area is always looked up afresh.
        long err = advise_area(req, a, at, e);
        if (err) return (int)err;
        at = e;
    }
    return hole ? -ENOMEM : 0;
}

int madvise_apply(mm_struct* mm, unsigned long start, unsigned long len, int advice) {
    if (!advice_valid(advice) || !range_valid(start, len)) return -EINVAL;
    if (!PAGE_ALIGN(len)) return 0;
    madvise_request req = {mm, advice, nullptr, false};
    if (madvise_lock(&req)) return -EINTR;
    tlb_gather tlb;
    if (advice_removes_entries(advice)) tlb_gather_start(&tlb, mm), req.tlb = &tlb;
    int err = madvise_walk_range(start, len, &req);
    if (req.tlb) tlb_gather_finish(req.tlb);
    madvise_unlock(&req);
    return err;
}

long madvise_apply_vector(mm_struct* mm, iov_iter* iter, int advice) {
    madvise_request req = {mm, advice, nullptr, false};
    if (madvise_lock(&req)) return -EINTR;
    tlb_gather tlb;
    if (advice_removes_entries(advice)) tlb_gather_start(&tlb, mm), req.tlb = &tlb;
    iovec one = {iter->ubuf, iter->count};
    const iovec* vec = iter_is_ubuf(iter) ? &one : iter->iov;
    unsigned long n = iter_is_ubuf(iter) ? 1 : iter->nr_segs;
    long ret = 0;
    size_t done = 0;
    for (unsigned long k = 0; k < n;) {
        unsigned long start = (unsigned long)vec[k].iov_base, len = vec[k].iov_len;
        if (!range_valid(start, len)) {
            ret = -EINVAL;
            break;
        }
        ret = PAGE_ALIGN(len) ? madvise_walk_range(start, len, &req) : 0;
        if (ret == -ERESTARTNOINTR) {
            // A contended guard installation: let faults finish, then retry.
            if (fatal_signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            if (req.tlb) tlb_gather_finish(req.tlb);
            madvise_unlock(&req);
            if (madvise_lock(&req)) return done ? (long)done : -EINTR;
            if (req.tlb) tlb_gather_start(req.tlb, mm);
            continue;
        }
        if (ret < 0) break;
        done += len;
        k++;
    }
    if (req.tlb) tlb_gather_finish(req.tlb);
    madvise_unlock(&req);
    return done ? (long)done : ret;
}

extern "C" long sys_madvise_entry(register_frame* regs) {
    mm_struct* mm = current->mm;
    if (!mm) return -ENOMEM;
    return madvise_apply(mm, regs->gpr[3], regs->gpr[4], (int)regs->gpr[5]);
}

long process_madvise(int pidfd, user_ptr<const iovec> uvec, unsigned long vlen, int advice, unsigned flags) {
    if (flags) return -EINVAL;
    iovec inline_vec[8];
    iovec* iov = inline_vec;
    iov_iter iter;
    long ret = import_iovec(ITER_DEST, uvec, vlen, 8, &iov, &iter);
    if (ret < 0) return ret;
    task_struct* t = pidfd_resolve_task(pidfd, nullptr);
    if (IS_ERR(t)) {
        ret = PTR_ERR(t);
    } else {
        mm_struct* mm = task_mm_access_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
        if (IS_ERR(mm)) {
            ret = PTR_ERR(mm);
        } else {
            if (!advice_valid(advice))
                ret = -EINVAL;
            else if (mm != current->mm && advice != MADV_WILLNEED && advice != MADV_COLD && advice != MADV_PAGEOUT)
                ret = -EINVAL;
            else if (mm != current->mm && !capable(CAP_SYS_NICE))
                ret = -EPERM;
            else
                ret = madvise_apply_vector(mm, &iter, advice);
            mm_drop_user(mm);
        }
        put_task_struct(t);
    }
    if (iov && iov != inline_vec) kfree(iov);
    return ret;
}

extern "C" long sys_process_madvise_entry(register_frame* regs) {
    return process_madvise((int)regs->gpr[3], user_ptr_from_addr<const iovec>(regs->gpr[4]), regs->gpr[5], (int)regs->gpr[6],
                           (unsigned)regs->gpr[7]);
}
