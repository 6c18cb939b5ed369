// File access advice: the POSIX_FADV values applied to a file's readahead
// state and page cache, and the page-cache statistics of a byte range.
#include <orvex/backing-dev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/uaccess.h>

#include "mm_internal.h"
#include "swap_state.h"

// Applies access advice to an open file and counts the cached pages of a byte range. Advice goes
// from a descriptor through vfs_fadvise, where a file's own operation takes precedence, to
// generic_fadvise, which changes the readahead window and mode bits, starts reads, or drops clean
// pages. The statistics call checks the caller's rights, turns bytes into page indices and walks
// the page cache under RCU. Both halves treat a length of 0, or one that overflows, as reaching
// the end of the file.
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
#define FMODE_NOREUSE_ACCESS 0x800000u

// Files without real storage behind them (every in-memory file system)
// sit on the backing device that does nothing: advice changes nothing.
static bool mapping_on_noop_device(page_cache_mapping* m) { return inode_to_bdi(m->host) == &noop_backing_dev_info; }

// Pipes and bad ranges are refused before the advice value is looked at. On the do-nothing backing
// device a known value succeeds without effect, while an unknown one still gets -EINVAL.
int generic_fadvise(file* f, s64 offset, s64 len, int advice) {
    inode* i = f->inode;
    page_cache_mapping* m = f->mapping;
    if (S_ISFIFO(i->i_mode)) return -ESPIPE;
    if (!m || offset < 0 || len < 0) return -EINVAL;
    if (mapping_on_noop_device(m)) return advice >= 0 && advice <= 5 ? 0 : -EINVAL;
    // An empty range, or one past the largest position, runs to the end.
    s64 end;
    // The end is inclusive: offset 4096 with length 8192 gives 12287.
    if (!len || file_range_end_overflows(offset, len - 1, &end)) end = 0x7fffffffffffffffll;
    file_ra_state* ra = file_ra(f);
    switch (advice) {
    case POSIX_FADV_NORMAL:
        ra->ra_pages = VM_READAHEAD_PAGES;
        f->mode &= ~(FMODE_RANDOM_ACCESS | FMODE_NOREUSE_ACCESS);
        break;
    case POSIX_FADV_RANDOM: f->mode |= FMODE_RANDOM_ACCESS; break;
    case POSIX_FADV_SEQUENTIAL:
        ra->ra_pages = VM_READAHEAD_PAGES * 2;
        f->mode &= ~FMODE_RANDOM_ACCESS;
        break;
    case POSIX_FADV_WILLNEED: {
        if (pos_past_page_index((u64)offset)) break;
        unsigned long first = (unsigned long)(offset >> PAGE_SHIFT), last = pos_to_last_index((u64)end);
        unsigned long count = last - first + 1;
        // The count wraps to 0 when the range spans every index an unsigned long can hold, so the
        // largest count stands in for it.
        if (!count) count = ~0ul;
        readahead_request rq = readahead_request_of(f, first);
        readahead_forced(&rq, count);
        break;
    }
    case POSIX_FADV_DONTNEED: {
        // Write-back is started but not waited for; pages still dirty or under write-back when the
        // invalidation reaches them stay cached.
        filemap_start_writeback_range(m, offset, end);
        u64 first = ((u64)offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
        u64 last = (u64)end >> PAGE_SHIFT;
        // Whole pages alone are dropped, except that a partial last page counts as whole when the
        // range stops at the end of the file. With 4096-byte pages, offset 100 and end 9999 give
        // first 1 and last 2; page 2 is partial, so last becomes 1.
        if ((end & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && end != i_size_read(i) - 1) {
            // Nothing but part of page 0 is covered, and the decrement below would wrap.
            if (!last) return 0;
            last--;
        }
        if (last > PAGE_INDEX_MAX) last = PAGE_INDEX_MAX;
        if (last >= first) {
            // Pages waiting in LRU batches carry an extra reference that blocks invalidation. The
            // cheap local flush comes first; all batches are flushed, and the range tried again,
            // when some pages failed.
            lru_flush_local_batches();
            unsigned long failed = 0;
            mapping_invalidate_clean(m, (unsigned long)first, (unsigned long)last, &failed);
            if (failed) {
                lru_flush_all_batches();
                invalidate_mapping_pages(m, (unsigned long)first, (unsigned long)last);
            }
        }
        break;
    }
    case POSIX_FADV_NOREUSE: f->mode |= FMODE_NOREUSE_ACCESS; break;
    default: return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(file* f, s64 offset, s64 len, int advice) {
    if (f->ops && f->ops->fadvise) return f->ops->fadvise(f, offset, len, advice);
    return generic_fadvise(f, offset, len, advice);
}

int fadvise_by_fd(int fd, s64 offset, s64 len, int advice) {
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    int r = vfs_fadvise(f, offset, len, advice);
    fput(f);
    return r;
}

// ---- cachestat ----

struct cachestat_range {
    u64 off;
    u64 len;
};
struct cachestat {
    u64 nr_cache;
    u64 nr_dirty;
    u64 nr_writeback;
    u64 nr_evicted;
    u64 nr_recently_evicted;
};
// Both records are copied to and from user memory as raw bytes, so their layout is part of the
// system call's interface.
static_assert(sizeof(cachestat_range) == 16 && sizeof(cachestat) == 40, "cachestat records");

bool workingset_test_recent(void* shadow);

// A shared-memory file's page that went to swap is judged by the shadow
// its swap slot keeps, if any; an entry of no live area has none.
static void* swap_entry_shadow(unsigned long e) {
    if (swp_type(e) >= MAX_SWAPFILES) return nullptr;
    // Holding the swap device keeps its per-slot data in place while the shadow is read.
    swap_device* d = get_swap_device(e);
    if (!d) return nullptr;
    unsigned long shadow = swap_cache_shadow(e);
    release_swap_device(d);
    return shadow ? (void*)shadow : nullptr;
}

static void filemap_cachestat(page_cache_mapping* m, unsigned long first, unsigned long last, cachestat* cs) {
    XA_STATE(xas, &m->pages, (u32)first);
    rcu_read_lock();
    void* e;
    while ((e = xas_find(&xas, (u32)last))) {
        if (xas_retry(&xas, e) || xa_is_zero(e)) continue;
        unsigned long nr = 1ul << xas_get_order(&xas);
        unsigned long base = xas.index & ~(nr - 1);
        // An entry may cover several pages, and the part outside the range must not count. A
        // four-page folio at index 4 with first 6 and last 20 adds 4 - 2 = 2 pages.
        if (base < first) nr -= first - base;
        if (base + (1ul << xas_get_order(&xas)) - 1 > last) nr -= base + (1ul << xas_get_order(&xas)) - 1 - last;
        if (xa_is_value(e)) {
            cs->nr_evicted += nr;
            // In a shared-memory file a value entry names a swap slot, so the shadow has to be
            // fetched from there; elsewhere the value is the shadow itself.
            void* shadow = mapping_is_shmem(m) ? swap_entry_shadow(index_entry_to_swp(e)) : e;
            if (shadow && workingset_test_recent(shadow)) cs->nr_recently_evicted += nr;
        } else {
            cs->nr_cache += nr;
            if (xas_get_mark(&xas, CACHE_MARK_DIRTY)) cs->nr_dirty += nr;
            if (xas_get_mark(&xas, CACHE_MARK_WRITEBACK)) cs->nr_writeback += nr;
        }
        // A large file's walk lets others run now and then.
        if (need_resched()) {
            // The cursor must be paused before the RCU section ends, because the tree node it
            // points at may be freed while others run.
            xas_pause(&xas);
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
}

// Without write access through the descriptor, the caller must own the file or have write
// permission on it. The result starts zeroed, so a file with no mapping, or an offset past the
// last page index, reports zeros as success.
long cachestat_call(unsigned fd, user_ptr<const cachestat_range> urange, user_ptr<cachestat> ustat, unsigned flags) {
    file* f = fget(fd);
    if (!f) return -EBADF;
    long err = 0;
    cachestat_range r;
    cachestat cs{};
    if (copy_from_user(&r, urange, sizeof(r))) {
        err = -EFAULT;
    } else if (!(f->mode & FM_WRITE) && !inode_owner_or_capable(file_mnt_idmap(f), f->inode) &&
               inode_permission(file_mnt_idmap(f), f->inode, ACC_WRITE)) {
        err = -EPERM;
    } else if (flags) {
        err = -EINVAL;
    } else if (f->mapping) {
        // A length of 0, or one that runs past the largest position, covers
        // the rest of the file.
        u64 end;
        bool to_end = !r.len || __builtin_add_overflow(r.off, r.len - 1, &end);
        if (!pos_past_page_index(r.off)) {
            unsigned long first = (unsigned long)(r.off >> PAGE_SHIFT);
            unsigned long last = to_end ? PAGE_INDEX_MAX : pos_to_last_index(end);
            filemap_cachestat(f->mapping, first, last, &cs);
        }
    }
    if (!err && copy_to_user(ustat, &cs, sizeof(cs))) err = -EFAULT;
    fput(f);
    return err;
}

extern "C" long sys_cachestat_entry(register_frame* regs) {
    return cachestat_call((unsigned)regs->gpr[3], user_ptr_from_addr<const cachestat_range>(regs->gpr[4]),
                          user_ptr_from_addr<cachestat>(regs->gpr[5]),
                          (unsigned)regs->gpr[6]);
}
