// Shared-memory files and tmpfs: files whose data lives only in the page
// cache, charged against the mount's size and inode limits; the internal
// mount behind shared anonymous mappings.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cmdline.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fileattr.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/user_namespace.h>
#include <orvex/fs_parser.h>
#include <orvex/seq_file.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/map_desc.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/kobject.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "shmem.h"
#include "swap_state.h"
#include "vmscan.h"

#define TMPFS_MAGIC 0x01021994
// This is 0xffffffff pages of 4096 bytes, so the highest page index a file can have is 0xfffffffe.
// Index 0xffffffff stays free for shmem_range_drop, which uses it as the end of an open-ended
// range.
#define SHMEM_MAX_BYTES 0xffffffff000ll
// Nominal charges, not real memory sizes: a name adds 20 bytes to its directory's i_size, and an
// inode or an extra hard link takes 1024 bytes out of the mount's free_ispace.
#define BOGO_DIRENT_SIZE 20
#define BOGO_INODE_SIZE 1024
#define SHMEM_DEFAULT_MODE 01777

static kmem_cache* shmem_inode_cachep;
// Holds an error pointer instead of a mount when shmem_init failed. shmem_file_create returns that
// pointer as its own result, so callers must test the file they get with IS_ERR.
static mount* shm_mnt;
extern const mapping_operations shmem_aops;
extern const file_ops shmem_file_operations;
extern const inode_ops shmem_inode_operations;
extern const inode_ops shmem_dir_inode_operations;
extern const inode_ops shmem_special_inode_operations;
extern const inode_ops shmem_short_symlink_operations;
extern const vm_area_operations shmem_vm_ops;
extern const vm_area_operations shmem_anon_vm_ops;

// Usable only after shmem_fill_super has set s_fs_info, which it does before it creates the root
// inode.
static shmem_sb_record* SHMEM_SB(super_block* sb) { return (shmem_sb_record*)sb->s_fs_info; }

// The address of the operations table serves as the type tag. shmem_inode_create stores it in
// every inode it makes, directories and device nodes included, so a match does not prove a regular
// file.
bool mapping_is_shmem(const page_cache_mapping* m) { return m->a_ops == &shmem_aops; }
// The two vm_ops tables hold the same handlers; only their addresses differ. The anonymous one is
// chosen by shmem_mmap for files without a link and by the zero-setup functions, so merging the
// tables would break this test.
bool vma_is_anon_shmem(const vm_area_struct* a) { return a->vm_ops == &shmem_anon_vm_ops; }
bool vma_is_shmem(const vm_area_struct* a) { return vma_is_anon_shmem(a) || a->vm_ops == &shmem_vm_ops; }

// ---- charging ----

int shmem_blocks_charge(inode* i, long pages) {
    // Two budgets apply: the system-wide commit, taken here page by page only for SHMEM_NO_COMMIT
    // files, and the mount's block limit. The commit is taken first, so a refusal by the block
    // limit has to give it back. Files without the flag paid commit for their whole size when they
    // were created or resized.
    shmem_inode_record* info = SHMEM_I(i);
    shmem_sb_record* sbinfo = SHMEM_SB(i->i_sb);
    if ((info->shm_flags & SHMEM_NO_COMMIT) && vm_commit_charge(nullptr, pages))
        return -ENOSPC;
    // A max_blocks of 0 means no limit, and then used_blocks is not kept at all.
    if (sbinfo->max_blocks) {
        irq_save_guard irqs;
        // The test and the addition share one section with interrupts off, so no other charge can
        // slip in between and push the total over the limit.
        if (pages > 0 && sbinfo->used_blocks + pages > (s64)sbinfo->max_blocks) {
            if (info->shm_flags & SHMEM_NO_COMMIT) vm_commit_uncharge(pages);
            return -ENOSPC;
        }
        sbinfo->used_blocks += pages;
    }
    // The count is two words: a change preempted half-way would lose
    // another task's, so it goes under the byte count's own lock.
    if (pages >= 0)
        inode_add_bytes(i, (u64)pages << PAGE_SHIFT);
    else
        inode_sub_bytes(i, (u64)-pages << PAGE_SHIFT);
    return 0;
}

// Undoes shmem_blocks_charge for pages already taken off info->alloced. Callers drop info->lock
// before calling, and take the pages off alloced under that lock, so two recounts cannot give the
// same page back twice.
void shmem_blocks_uncharge(inode* i, long pages) {
    shmem_inode_record* info = SHMEM_I(i);
    shmem_sb_record* sbinfo = SHMEM_SB(i->i_sb);
    inode_sub_bytes(i, (u64)pages << PAGE_SHIFT);
    if (sbinfo->max_blocks) {
        irq_save_guard irqs;
        sbinfo->used_blocks -= pages;
    }
    if (info->shm_flags & SHMEM_NO_COMMIT) vm_commit_uncharge(pages);
}

// Settles the file's books. Each page in alloced should be either in the cache (nrpages) or in
// swap (swapped); whatever exceeds that has disappeared, and its blocks are returned. With alloced
// 10, swapped 3 and nrpages 5, two pages are freed and alloced becomes 8. Calling it with 0, 0
// just collects pages that went away unnoticed. The result tells whether this call gave the file
// its first swapped page.
bool shmem_usage_recalc(inode* i, long da, long ds) {
    shmem_inode_record* info = SHMEM_I(i);
    long freed;
    bool first_swap;
    {
        spinlock_guard g(&info->lock);
        // Must be read before swapped is raised two lines below.
        first_swap = info->swapped == 0 && ds > 0;
        info->alloced += (int)da;
        info->swapped += (int)ds;
        // When ds is positive, swapped rises before the page has left the cache, so the page is
        // briefly counted in both places. Adding ds back corrects for that: alloced 10, nrpages 10
        // and ds 1 give 10 - 1 - 10 + 1 = 0, and nothing is freed by mistake.
        freed = info->alloced - info->swapped - (long)i->i_mapping->nrpages + (ds > 0 ? ds : 0);
        if (freed > 0) info->alloced -= (int)freed;
    }
    if (freed > 0) shmem_blocks_uncharge(i, freed);
    return first_swap;
}

// ---- folios ----

int shmem_cache_insert(folio* f, page_cache_mapping* m, unsigned long index, void* expected, gfp_t gfp) {
    // Stores the folio at index only if the slot still holds expected: nullptr for a hole, or
    // another entry the caller wants replaced. The cache takes one reference per page, added
    // before the folio becomes visible; on failure they are dropped again and the caller keeps
    // just its own.
    unsigned long nr = folio_nr_pages(f);
    folio_ref_add(f, (int)nr);
    f->page_.mapping = m;
    f->page_.index = index;
    gfp &= 0xbece0u;
    XA_STATE(xas, &m->pages, (u32)index);
    // Nodes for the tree cannot be allocated under the lock, so xas_nomem allocates after it is
    // released and asks for another round. The slot may change in that gap, which is why the
    // comparison with expected is made again in each round.
    do {
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        if (xas_load(&xas) != expected) {
            xas_set_err(&xas, -EEXIST);
        } else {
            xas_store(&xas, f);
            if (!xas_error(&xas)) {
                mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, (long)nr);
                mod_node_page_state(NODE_DATA(0), NR_SHMEM, (long)nr);
                m->nrpages += nr;
            }
        }
        xa_unlock_irqrestore(&m->pages, flags);
    } while (xas_nomem(&xas, gfp));
    int err = xas_error(&xas);
    if (err) {
        // The folio never entered the cache, so it must not claim to belong to this mapping; code
        // elsewhere compares folio_mapping with the mapping to decide that.
        f->page_.mapping = nullptr;
        page_ref_add(&f->page_, -(int)nr);
    }
    return err;
}

// Takes a new folio out of the cache again (its charge stays for the
// caller's recount).
static void shmem_folio_uncache(folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    {
        // Statistics and removal go under one hold of the lock, so nobody sees the folio gone
        // while it is still counted. The cache's references are dropped after the lock; the
        // caller's own reference keeps the folio valid for its later unlock and put.
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        filemap_folio_stats_drop(m, f);
        filemap_unlink_folio(m, f, nullptr);
        xa_unlock_irqrestore(&m->pages, flags);
    }
    filemap_folio_free(m, f);
}

// Central lookup behind reads, writes, faults, fallocate and truncation. On success *out is a
// locked, referenced folio that the caller must unlock and put, or nullptr with result 0 when
// SHMEM_GET_READ meets a hole. The mode decides what happens to a missing page: READ reports a
// hole, NOALLOC gives -ENOENT, the others allocate one.
int shmem_get_folio_with_flags(inode* i, unsigned long index, folio** out, shmem_get_mode mode, gfp_t gfp,
                               fault_record* rec, unsigned* fault_ret) {
    page_cache_mapping* m = i->i_mapping;
    shmem_inode_record* info = SHMEM_I(i);
    *out = nullptr;
    // Modes up to SHMEM_GET_CACHE are bound by the file size. WRITE and FALLOC are not:
    // shmem_write_end raises the size only after the data is in, and fallocate may be told to
    // leave the size alone.
    if (mode <= SHMEM_GET_CACHE && (s64)index << PAGE_SHIFT >= i_size_read(i)) return -EINVAL;
    bool allocated = false;
    folio* f;
repeat:
    f = (folio*)filemap_lookup_entry(m, index);
    // A value entry in the cache stands for a page that is out in swap. If the swap-in answers
    // -EEXIST, the lookup starts over.
    if (xa_is_value(f)) {
        int err = shmem_swapin_entry(i, index, &f, mode, gfp, rec, fault_ret);
        if (err == -EEXIST) goto repeat;
        if (err) return err;
        goto out;
    }
    if (f) {
        folio_lock(f);
        // The lookup held a reference but no lock, so the folio may have been truncated or moved
        // to swap while this task waited. Only under the folio lock is its mapping stable; on a
        // mismatch, look the index up again.
        if (folio_mapping(f) != m) {
            folio_unlock(f);
            folio_put(f);
            goto repeat;
        }
        if (mode == SHMEM_GET_WRITE) folio_mark_accessed(f);
        if (folio_test_uptodate(f)) goto out;
        // A folio that is not up to date was preallocated and never filled. To a reader it is
        // still a hole, so its contents are not exposed and *out stays nullptr.
        if (mode == SHMEM_GET_READ) {
            folio_unlock(f);
            folio_put(f);
            return 0;
        }
        goto clear;
    }
    if (mode == SHMEM_GET_READ) return 0;
    if (mode == SHMEM_GET_NOALLOC) return -ENOENT;
    f = filemap_new_folio(gfp, 0);
    if (!f) return -ENOMEM;
    // Locked before it is inserted, so that whoever finds it in the cache waits until it has been
    // charged and set up.
    folio_set_flag(f, PG_locked);
    folio_set_swapbacked(f);
    {
        int err = shmem_cache_insert(f, m, index, nullptr, gfp);
        if (err) {
            folio_unlock(f);
            folio_put(f);
            // Another task filled the slot first; drop this folio and use the one that is there.
            if (err == -EEXIST) goto repeat;
            return err;
        }
    }
    // The folio is already in the cache, so nrpages counts it, but alloced does not yet. On a
    // refused charge, pages that vanished without a recount may still hold blocks, so those are
    // reclaimed and the charge is tried once more.
    if (shmem_blocks_charge(i, 1)) {
        long surplus;
        {
            spinlock_guard g(&info->lock);
            // The 1 stands for the new folio, counted in nrpages but not in alloced. With alloced
            // 8, swapped 2 and nrpages 5, the surplus is 1 + 8 - 2 - 5 = 2 pages that can be given
            // back.
            surplus = 1 + info->alloced - info->swapped - (long)m->nrpages;
            if (surplus > 0) info->alloced -= (int)surplus;
        }
        if (surplus > 0) shmem_blocks_uncharge(i, surplus);
        if (shmem_blocks_charge(i, 1)) {
            shmem_folio_uncache(f);
            folio_unlock(f);
            folio_put(f);
            return -ENOSPC;
        }
    }
    // The block was charged above; this records it in alloced. Until then the file has one more
    // cached page than its books show.
    shmem_usage_recalc(i, 1, 0);
    folio_add_lru(f);
    allocated = true;
    if (mode == SHMEM_GET_WRITE || mode == SHMEM_GET_FALLOC) folio_set_referenced(f);
    if (mode == SHMEM_GET_FALLOC) mode = SHMEM_GET_WRITE;
clear:
    if (mode != SHMEM_GET_WRITE && mode != SHMEM_GET_FALLOC && !folio_test_uptodate(f)) {
        // New pages carry whatever the memory held before, so they are zeroed before being marked
        // up to date. For SHMEM_GET_WRITE this is left to shmem_write_end, which clears only the
        // bytes the write did not cover.
        memset(folio_address(f), 0, folio_size(f));
        folio_clear_dcache_clean(f);
        folio_mark_uptodate(f);
    }
    // The size is tested again because a truncation lowers i_size before it drops pages: a folio
    // inserted behind its back would otherwise stay past the end of the file. If this call made
    // the folio, it is removed, and the recount then finds alloced one too high and returns the
    // block.
    if (mode <= SHMEM_GET_CACHE && (s64)index << PAGE_SHIFT >= i_size_read(i)) {
        if (allocated) {
            shmem_folio_uncache(f);
            shmem_usage_recalc(i, 0, 0);
        }
        folio_unlock(f);
        folio_put(f);
        return -EINVAL;
    }
out:
    (void)fault_ret;
    *out = f;
    return 0;
}

// For callers outside a page fault: uses the mapping's own allocation mask and passes no fault
// record.
int shmem_get_folio(inode* i, unsigned long index, folio** out, shmem_get_mode mode) {
    return shmem_get_folio_with_flags(i, index, out, mode, mapping_gfp_mask(i->i_mapping), nullptr, nullptr);
}

// ---- dropping ranges ----

static void shmem_range_drop(inode* i, s64 lstart, s64 lend, bool keep_prealloc) {
    // Removes the bytes lstart to lend, both inclusive, with lend -1 meaning to the end of the
    // file. Whole pages are dropped in two passes, the partly covered pages at either edge are
    // zeroed between them, and one recount at the end settles the blocks. With keep_prealloc it
    // instead undoes a failed fallocate: only folios not marked up to date go, while swap entries
    // and filled folios stay.
    page_cache_mapping* m = i->i_mapping;
    shmem_inode_record* info = SHMEM_I(i);
    // start rounds up and end rounds down, so only fully covered pages fall in start to end - 1.
    // With 4096-byte pages, lstart 5000 and lend 12287 give start 2 and end 3: page 2 is dropped,
    // and bytes 5000 to 8191 of page 1 are left to the edge step.
    unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end = lend == -1 ? 0xfffffffful : (unsigned long)((lend + 1) >> PAGE_SHIFT);
    // If the preallocated area ends inside the removed range, it now ends where that range begins.
    if (info->falloc_end > start && info->falloc_end <= end && !keep_prealloc) info->falloc_end = (u32)start;
    folio_batch b;
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch_init(&b);
    unsigned long index = start;
    long swaps_freed = 0;
    // The first pass takes the folios in locked batches and clears most of the range cheaply; the
    // second pass below waits for whatever is left.
    while (index < end && filemap_collect_locked_entries(m, &index, end - 1, &b, indices)) {
        for (unsigned k = 0; k < b.nr; k++) {
            if (xa_is_value(b.folios[k])) {
                if (!keep_prealloc) swaps_freed += (long)shmem_swap_free_entry(m, indices[k], b.folios[k]);
                continue;
            }
            folio* f = b.folios[k];
            if (!keep_prealloc || !folio_test_uptodate(f)) truncate_one_folio(m, f);
            folio_unlock(f);
        }
        folio_batch_release(&b);
        if (!index) break;
    }
    // The undo of a fallocate works on whole pages, so the edges need no zeroing.
    if (!keep_prealloc) {
        bool same = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT) && lend != -1;
        folio* f = nullptr;
        // A hole, a never-filled page or an index past the file size gives no folio here, and then
        // there is nothing to zero. That includes a truncation to a page boundary, where start
        // already covers the first page to go.
        shmem_get_folio(i, (unsigned long)(lstart >> PAGE_SHIFT), &f, SHMEM_GET_READ);
        if (f) {
            // Decided again from the folio's real extent, since one folio may hold both edges even
            // when they lie on different pages.
            same = lend != -1 && lend < folio_pos(f) + (s64)folio_size(f);
            folio_mark_dirty(f);
            // A zero result means the folio was not split and stays in the cache, so the range is
            // narrowed to step around it. Otherwise the second pass would throw away the bytes
            // outside lstart to lend.
            if (!truncate_partial_folio(f, lstart, lend)) {
                start = folio_next_index(f);
                if (same) end = folio_index(f);
            }
            folio_unlock(f);
            folio_put(f);
        }
        if (!same && lend != -1) {
            f = nullptr;
            shmem_get_folio(i, (unsigned long)(lend >> PAGE_SHIFT), &f, SHMEM_GET_READ);
            if (f) {
                folio_mark_dirty(f);
                if (!truncate_partial_folio(f, lstart, lend)) end = folio_index(f);
                folio_unlock(f);
                folio_put(f);
            }
        }
    }
    index = start;
    while (index < end) {
        unsigned long from = index;
        if (!filemap_collect_entries(m, &index, end - 1, &b, indices)) {
            // An open-ended truncation starts over until a scan from start finds nothing, because
            // pages may be added behind the scan. A bounded range ends as soon as one scan runs
            // out.
            if (from == start || end != 0xfffffffful) break;
            index = start;
            continue;
        }
        for (unsigned k = 0; k < b.nr; k++) {
            if (xa_is_value(b.folios[k])) {
                if (!keep_prealloc) swaps_freed += (long)shmem_swap_free_entry(m, indices[k], b.folios[k]);
                continue;
            }
            folio* f = b.folios[k];
            folio_lock(f);
            // These folios were collected without their lock, so membership in the mapping is
            // checked once it is held. Writeback has to end before the page is removed.
            if (folio_mapping(f) == m && (!keep_prealloc || !folio_test_uptodate(f))) {
                folio_wait_writeback(f);
                truncate_one_folio(m, f);
            }
            folio_unlock(f);
        }
        folio_batch_release(&b);
        if (!index || end != 0xfffffffful) {
            if (!index) break;
        }
        if (end != 0xfffffffful && index >= end) break;
    }
    // nrpages has already dropped with the folios; lowering swapped by the freed swap entries
    // makes both kinds show up as surplus. From alloced 10, swapped 3 and nrpages 7, dropping
    // everything leaves 10 - 0 - 0, so ten blocks are returned.
    shmem_usage_recalc(i, 0, -swaps_freed);
}

// The entry point for real changes to the contents, which also updates the times and version. The
// undo in shmem_fallocate calls shmem_range_drop directly, as no file data changes there.
void shmem_truncate_range(inode* i, s64 lstart, s64 lend) {
    shmem_range_drop(i, lstart, lend, false);
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(i, now);
    i->i_version_counter++;
}

// A shared mapping may store into the last page past the end of the file;
// those bytes are no file data. Before the size grows over them, the tail
// of that page from the current end is zeroed.
static void shmem_zero_past_end(inode* i) {
    s64 size = i_size_read(i);
    // A size on a page boundary leaves no partial page, so there is no tail to clean.
    if (!(size & (s64)(PAGE_SIZE - 1))) return;
    folio* f = nullptr;
    // Must run while i_size still has its old value: the index lies inside the file because the
    // size is not page aligned.
    shmem_get_folio(i, (unsigned long)(size >> PAGE_SHIFT), &f, SHMEM_GET_READ);
    if (!f) return;  // a hole reads as zeros
    folio_zero_segment_clean(f, (size_t)(size - folio_pos(f)), folio_size(f));
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
}

// ---- inode numbering and space ----

int shmem_inode_slot_take(super_block* sb, u64* number) {
    // Reserves room for one inode, or for one more hard link when number is nullptr, and hands out
    // an inode number. Each successful call on a limited mount has to be matched by one
    // shmem_inode_slot_return.
    shmem_sb_record* sbinfo = SHMEM_SB(sb);
    if (sb->s_flags & SB_KERNMOUNT) {
        // Numbers come from a batch of 1024 taken at a time.
        if (number) {
            // The batch is touched with preemption off, so the shared stat_lock is needed only
            // once per 1024 numbers.
            preempt_guard pg;
            u32 ino = sbinfo->ino_batch;
            // A multiple of 1024 means the batch is used up or was never filled. At the start
            // ino_batch and next_ino are 0: the batch 0 to 1023 is taken, number 0 is skipped, 1
            // is returned and 2 stored. After 1023 the stored value is 1024, which fetches the
            // next batch.
            if (!(ino % 1024)) {
                spinlock_guard g(&sbinfo->stat_lock);
                ino = sbinfo->next_ino;
                sbinfo->next_ino += 1024;
                if (!ino) ino++;
            }
            *number = ino;
            sbinfo->ino_batch = ino + 1;
        }
        return 0;
    }
    spinlock_guard g(&sbinfo->stat_lock);
    // As with blocks, a limit of 0 means unlimited, and free_ispace is then not kept.
    if (sbinfo->max_inodes) {
        if (sbinfo->free_ispace < BOGO_INODE_SIZE) return -ENOSPC;
        sbinfo->free_ispace -= BOGO_INODE_SIZE;
    }
    if (number) {
        // Number 0 is never given out, neither at the start nor after the counter wraps.
        if (!sbinfo->next_ino) sbinfo->next_ino++;
        *number = sbinfo->next_ino++;
    }
    return 0;
}

// Gives back one inode's or one link's room; extra is a further number of bytes to return with it.
void shmem_inode_slot_return(super_block* sb, unsigned long extra) {
    shmem_sb_record* sbinfo = SHMEM_SB(sb);
    if (!sbinfo->max_inodes) return;
    spinlock_guard g(&sbinfo->stat_lock);
    sbinfo->free_ispace += BOGO_INODE_SIZE + extra;
}

// Makes an inode of any type, with its slot taken and its operations set. It returns nullptr with
// *errp set on failure. From success on, iput is enough to clean up, since eviction returns the
// slot. The owner of dir is considered only when dir is given; the root and the internal files
// pass nullptr.
inode* shmem_inode_create(mount_id_map* idmap, super_block* sb, const inode* dir, u16 mode, u32 dev, unsigned long area_flags,
                          int* errp) {
    u64 ino;
    int err = shmem_inode_slot_take(sb, &ino);
    if (err) {
        *errp = err;
        return nullptr;
    }
    inode* i = new_inode(sb);
    if (!i) {
        shmem_inode_slot_return(sb, 0);
        *errp = -ENOSPC;
        return nullptr;
    }
    i->i_number = ino;
    inode_init_owner(idmap, i, dir, mode);
    // Read back because inode_init_owner may have changed the mode it was given.
    mode = i->i_mode;
    i->i_block_count = 0;
    i->i_gen = get_random_u32();
    simple_inode_init_ts(i);
    shmem_inode_record* info = SHMEM_I(i);
    info->seals = 0x1;
    // Decides how the file pays for memory. With VM_NORESERVE each page is charged to the commit
    // as it is allocated; without it the whole size was charged in advance, and shmem_setattr and
    // shmem_evict_inode must keep that sum right.
    info->shm_flags = (area_flags & VM_NORESERVE) ? SHMEM_NO_COMMIT : 0;
    info->alloced = info->swapped = 0;
    info->falloc_end = 0;
    info->falloc_run = nullptr;
    info->stop_eviction = 0;
    INIT_LIST_HEAD(&info->swap_list_link);
    info->birth_time.tv_sec = i->i_modify_sec;
    info->birth_time.tv_nsec = i->i_modify_nsec;
    spin_lock_init(&info->lock);
    // Only the two bits in 0xc0 pass from a directory to what is created in it.
    if (dir && (SHMEM_I((inode*)dir)->attr_flags & 0xc0)) {
        info->attr_flags = SHMEM_I((inode*)dir)->attr_flags & 0xc0;
        if (info->attr_flags & 0x80) i->i_attr_flags |= INODE_FL_NOATIME;
    }
    // On a noswap mount the pages have nowhere to go, so reclaim is kept off the whole mapping.
    if (SHMEM_SB(sb)->noswap) mapping_set_flag(i->i_mapping, AS_UNEVICTABLE);
    i->i_mapping->a_ops = &shmem_aops;
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_ops = &shmem_inode_operations;
        i->i_fops = &shmem_file_operations;
        break;
    case S_IFDIR:
        // The second link is the directory's own "." entry, and the size starts at 40 bytes, two
        // entries of 20. shmem_rmdir drops that extra link again.
        inc_nlink(i);
        i->i_size = 2 * BOGO_DIRENT_SIZE;
        i->i_ops = &shmem_dir_inode_operations;
        i->i_fops = &simple_dir_operations;
        break;
    // shmem_symlink picks the operations itself, as they depend on the length of the target.
    case S_IFLNK: break;
    default:
        i->i_ops = &shmem_special_inode_operations;
        init_special_inode(i, mode, dev);
        break;
    }
    return i;
}

// ---- file operations ----

static long shmem_file_read_iter(io_cb* cb, iov_iter* to) {
    file* fl = cb->ki_filp;
    inode* i = fl->mapping->host;
    long done = 0;
    int err = 0;
    // Copies page by page. With size 12000, position 5000 and 10000 bytes wanted, the first round
    // copies 4096 - 904 = 3192 bytes from page 1, the second 3808 from page 2; the position is
    // then 12000 and the read returns 7000.
    while (cb->ki_pos < i_size_read(i)) {
        unsigned long index = (unsigned long)(cb->ki_pos >> PAGE_SHIFT);
        size_t offset = (size_t)(cb->ki_pos & (PAGE_SIZE - 1));
        folio* f = nullptr;
        err = shmem_get_folio(i, index, &f, SHMEM_GET_READ);
        if (err) {
            // The file shrank between the loop test and the lookup, which is an ordinary end of
            // file and no error.
            if (err == -EINVAL) err = 0;
            break;
        }
        // The reference alone keeps the folio alive during the copy. The lock goes first, because
        // copying to user memory may fault, and a fault on this same page would wait for it.
        if (f) folio_unlock(f);
        // The size is read again after the lookup, so that bytes cut off by a truncation meanwhile
        // are not returned.
        s64 isize = i_size_read(i);
        s64 end = min(isize, cb->ki_pos + (s64)iov_iter_count(to));
        if (end <= cb->ki_pos) {
            if (f) folio_put(f);
            break;
        }
        size_t n = (size_t)min(end - cb->ki_pos, (s64)(PAGE_SIZE - offset));
        size_t c;
        if (f) {
            // Where user tasks can write through a mapping, the flag that calls the data cache
            // clean can no longer be relied on, so it is cleared before the kernel reads the page.
            if (mapping_writably_mapped(fl->mapping)) folio_clear_dcache_clean(f);
            // Counted only at the start of a page, so many small reads in a row do not make the
            // page look busier than one large read.
            if (!offset) folio_mark_accessed(f);
            c = folio_copy_to_iter(f, offset, n, to);
            folio_put(f);
        } else {
            // A hole is read without allocating a page for it.
            c = iov_iter_zero(n, to);
        }
        done += (long)c;
        cb->ki_pos += (s64)c;
        // A short copy means user memory faulted. Bytes already copied are reported as a short
        // read; -EFAULT is returned only if there were none.
        if (c < n) {
            if (!done) err = -EFAULT;
            break;
        }
        if (!iov_iter_count(to)) break;
    }
    file_note_access(fl);
    return done ? done : err;
}

static long shmem_file_write_iter(io_cb* cb, iov_iter* from) { return generic_cache_write_iter(cb, from); }

static int shmem_write_begin(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void**) {
    inode* i = m->host;
    shmem_inode_record* info = SHMEM_I(i);
    if (info->seals & (SEAL_WRITE | SEAL_FUTURE_WRITE)) return -EPERM;
    if ((info->seals & SEAL_GROW) && pos + len > i_size_read(i)) return -EPERM;
    // The write leaves a gap after the old end, and that gap becomes readable once the size grows.
    // Stray bytes in the old last page have to be zeroed first.
    if (pos > i_size_read(i)) shmem_zero_past_end(i);
    // The folio goes back locked and may not be up to date; shmem_write_end finishes it, unlocks
    // it and drops the reference.
    return shmem_get_folio(i, (unsigned long)(pos >> PAGE_SHIFT), out, SHMEM_GET_WRITE);
}

static int shmem_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                           void*) {
    inode* i = m->host;
    if (pos + copied > i_size_read(i)) i_size_write(i, pos + copied);
    // A page that was never filled gets zeros around the written part. At position 4196 with 200
    // bytes copied, from is 100, so bytes 0 to 99 and 300 to 4095 are cleared. With nothing
    // copied, the two ranges together clear the whole folio, so marking it up to date is right in
    // that case too.
    if (!folio_test_uptodate(f)) {
        if (copied < folio_size(f)) {
            size_t from = (size_t)(pos & (s64)(folio_size(f) - 1));
            folio_zero_segment_clean(f, 0, from);
            folio_zero_segment_clean(f, from + copied, folio_size(f));
        }
        folio_mark_uptodate(f);
    }
    (void)len;
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    return (int)copied;
}

static s64 shmem_file_llseek(file* f, s64 offset, int whence) {
    inode* i = f->mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(f, offset, whence, SHMEM_MAX_BYTES, i_size_read(i));
    if (offset < 0) return -ENXIO;
    // Held so that the size does not change between the range test and the search. Only data and
    // hole seeks need this.
    inode_lock(i);
    s64 r = offset >= i_size_read(i) ? -ENXIO
                                     : mapping_find_hole_or_data(f->mapping, offset, i_size_read(i), whence);
    if (r >= 0) r = vfs_setpos(f, r, SHMEM_MAX_BYTES);
    inode_unlock(i);
    return r;
}

static int shmem_file_open(inode* i, file* f) {
    f->mode |= FM_CAN_DIRECT;
    // A caller without large-file support cannot express offsets beyond 2 GiB - 1, so the open is
    // refused.
    if (!(f->open_flags & 0x10000) && i_size_read(i) > 0x7fffffffll) return -EOVERFLOW;  // without O_LARGEFILE
    return 0;
}

static int shmem_mmap(file* f, vm_area_struct* a) {
    inode* i = f->mapping->host;
    file_note_access(f);
    // A file without a name can be reached only through open handles and mappings, so it counts as
    // anonymous shared memory. Files from shmem_file_create have their link count cleared and land
    // here.
    a->vm_ops = i->i_nlink ? &shmem_vm_ops : &shmem_anon_vm_ops;
    return 0;
}

// Bit 2 of mode punches a hole and bit 1 leaves the file size as it is; other bits are refused.
// Preallocation inserts pages without zeroing them, so they read as holes until something fills
// them. The inode lock is held throughout, and each exit releases it.
static long shmem_fallocate(file* f, int mode, s64 offset, s64 len) {
    inode* i = f->mapping->host;
    shmem_inode_record* info = SHMEM_I(i);
    shmem_sb_record* sbinfo = SHMEM_SB(i->i_sb);
    if (mode & ~3) return -EOPNOTSUPP;
    inode_lock(i);
    long err = 0;
    if (mode & 2) {
        if (info->seals & (SEAL_WRITE | SEAL_FUTURE_WRITE)) {
            err = -EPERM;
        } else {
            // Only whole pages are unmapped; the edges are zeroed in place. Offset 1000 and length
            // 10000 give us 4096 and ue 8192, so page 1 is unmapped, while the parts of pages 0
            // and 2 are cleared by shmem_truncate_range.
            s64 us = (offset + PAGE_SIZE - 1) & ~(s64)(PAGE_SIZE - 1);
            s64 ue = (offset + len) & ~(s64)(PAGE_SIZE - 1);
            if (ue > us) unmap_mapping_range(f->mapping, us, ue - us, false);
            shmem_truncate_range(i, offset, offset + len - 1);
        }
        inode_unlock(i);
        return err;
    }
    s64 range_end;
    if (file_range_end_overflows(offset, len, &range_end) || range_end > SHMEM_MAX_BYTES) {
        inode_unlock(i);
        return -EFBIG;
    }
    // The file-size limit holds for the size asked for, kept or not, and
    // is judged before the seal.
    if (int e = inode_newsize_ok(i, range_end)) {
        inode_unlock(i);
        return e;
    }
    if ((info->seals & SEAL_GROW) && range_end > i_size_read(i)) {
        inode_unlock(i);
        return -EPERM;
    }
    unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // A request larger than the whole mount could never succeed, so it fails before any page is
    // allocated.
    if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
        inode_unlock(i);
        return -ENOSPC;
    }
    u32 old_falloc_end = info->falloc_end;
    if (end > info->falloc_end) info->falloc_end = (u32)end;
    // The progress record lives on this stack and is reachable through info->falloc_run, so the
    // pointer must be cleared before the function returns, on the failing path as well as on
    // success.
    shmem_falloc_state run{nullptr, start, start, 0, 0};
    info->falloc_run = &run;
    for (unsigned long idx = start; idx < end; idx++) {
        // Looked at for every page, because a large request can run for long and a killed task
        // should not have to finish it.
        if (fatal_signal_pending(current)) {
            err = -EINTR;
        } else if (run.nr_unswapped > run.nr_falloced) {
            // Reclaim met more preallocated pages than this run made.
            err = -ENOMEM;
        } else {
            folio* fo = nullptr;
            err = shmem_get_folio(i, idx, &fo, SHMEM_GET_FALLOC);
            if (!err) {
                if (!folio_test_uptodate(fo)) run.nr_falloced++;
                run.next = idx + 1;
                folio_mark_dirty(fo);
                folio_unlock(fo);
                folio_put(fo);
                continue;
            }
        }
        info->falloc_run = nullptr;
        // Put back before the undo, which with keep_prealloc leaves falloc_end alone.
        info->falloc_end = old_falloc_end;
        // The page at idx was not made, so the undo covers start to idx - 1. With start 2 and idx
        // 5 that is bytes 8192 to 20479, pages 2 to 4. If the first page failed, there is nothing
        // to undo.
        if (idx > start)
            shmem_range_drop(i, (s64)start << PAGE_SHIFT, ((s64)idx << PAGE_SHIFT) - 1, true);
        inode_unlock(i);
        return err;
    }
    info->falloc_run = nullptr;
    if (!(mode & 1) && offset + len > i_size_read(i)) {
        shmem_zero_past_end(i);
        i_size_write(i, offset + len);
    }
    file_update_time(f);
    inode_unlock(i);
    return 0;
}

const file_ops shmem_file_operations = {
    .seek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = shmem_file_write_iter,
    .mmap = shmem_mmap,
    .open = shmem_file_open,
    .fsync = fsync_noop,
    .setlease = generic_setlease,
    .fallocate = shmem_fallocate,
};

const mapping_operations shmem_aops = {
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_folio = nullptr,
};

// ---- faults ----

static unsigned shmem_fault(fault_record* rec) {
    inode* i = rec->area->vm_file->mapping->host;
    folio* f = nullptr;
    unsigned ret = 0;
    // The CACHE mode allocates missing pages but refuses those past the file size; that -EINVAL
    // ends as a bus error below.
    int err = shmem_get_folio_with_flags(i, rec->pgoff, &f, SHMEM_GET_CACHE, mapping_gfp_mask(i->i_mapping), rec,
                                         &ret);
    if (err) return err == -ENOMEM ? VM_FAULT_OOM : err == -EHWPOISON ? VM_FAULT_POISONED : VM_FAULT_BUS_ERROR;
    rec->page_ = folio_file_page(f, rec->pgoff);
    // The folio is still locked, and this flag tells the fault code so; it has to unlock the page
    // once it is mapped.
    return ret | VM_FAULT_PAGE_LOCKED;
}

const vm_area_operations shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};
const vm_area_operations shmem_anon_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

// ---- attributes and eviction ----

static int shmem_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    shmem_inode_record* info = SHMEM_I(i);
    int err = setattr_prepare(idmap, d, a);
    if (err) return err;
    // The exclusive or leaves just the mode bits that would change, so with the seal set other
    // permission bits may still be altered.
    if ((a->valid & AV_MODE) && (info->seals & SEAL_EXEC) && ((a->mode ^ i->i_mode) & 0111)) return -EPERM;
    bool update_ctime = true, update_mtime = false;
    if (S_ISREG(i->i_mode) && (a->valid & AV_SIZE)) {
        s64 old = i_size_read(i), nsize = a->size;
        if ((nsize < old && (info->seals & SEAL_SHRINK)) || (nsize > old && (info->seals & SEAL_GROW)))
            return -EPERM;
        if (nsize != old) {
            // Files charged in advance pay for the change in whole pages, before the size moves,
            // so a refusal leaves the file as it was. From 5000 to 13000 bytes is 2 pages to 4, a
            // delta of 2. SHMEM_NO_COMMIT files pay per page instead.
            if (!(info->shm_flags & SHMEM_NO_COMMIT)) {
                long delta = (long)((nsize + PAGE_SIZE - 1) >> PAGE_SHIFT) - (long)((old + PAGE_SIZE - 1) >> PAGE_SHIFT);
                if (delta > 0 && vm_commit_charge(current->mm, delta)) return -ENOMEM;
                if (delta < 0) vm_commit_uncharge(-delta);
            }
            if (nsize > old) shmem_zero_past_end(i);
            // The size is lowered before any page is dropped. From then on
            // shmem_get_folio_with_flags refuses new folios past the new end, and the truncation
            // below can finish.
            i_size_write(i, nsize);
            update_mtime = true;
        } else {
            // Setting the size to its present value counts as no change and leaves the times
            // alone.
            update_ctime = false;
        }
        // Equal sizes are included because fallocate may have left pages beyond the end, and this
        // is how they are released.
        if (nsize <= old) {
            s64 holebegin = (nsize + PAGE_SIZE - 1) & ~(s64)(PAGE_SIZE - 1);
            if (old > holebegin) unmap_mapping_range(i->i_mapping, holebegin, 0, true);
            if (info->alloced) shmem_truncate_range(i, nsize, -1);
            // Unmapped a second time because a fault between the first call and the truncation may
            // have made private copies of pages that are now gone.
            if (old > holebegin) unmap_mapping_range(i->i_mapping, holebegin, 0, true);
        }
    }
    setattr_copy(idmap, i, a);
    if (a->valid & AV_MODE) {
        err = posix_acl_chmod(idmap, d, i->i_mode);
        if (err) return err;
    }
    if (update_ctime) {
        // The change time setattr_copy stored stands: setting it again
        // could only take a coarser reading over it.
        timespec64 now = (a->valid & AV_CTIME) ? inode_get_ctime(i) : inode_set_ctime_current(i);
        if (update_mtime) inode_set_mtime_to_ts(i, now);
        i->i_version_counter++;
    }
    return 0;
}

static int shmem_getattr(const path* p, stat_result* st, u32 mask, unsigned flags) {
    inode* i = p->dentry->d_inode_ref;
    shmem_inode_record* info = SHMEM_I(i);
    // Pages can leave the cache without a recount. When the figures disagree, they are settled
    // first so that the reported block count is right.
    if (info->alloced - info->swapped != (long)i->i_mapping->nrpages) shmem_usage_recalc(i, 0, 0);
    int r = simple_getattr(p, st, mask, flags);
    st->btime.tv_sec = info->birth_time.tv_sec;
    st->btime.tv_nsec = info->birth_time.tv_nsec;
    return r;
}

// The end of an inode: returns the advance commit charge, the pages with their blocks and swap,
// and the inode slot, in that order.
static void shmem_evict_inode(inode* i) {
    shmem_inode_record* info = SHMEM_I(i);
    if (i->i_mapping->a_ops == &shmem_aops) {
        // Has to come before the size is set to 0, since the size is the only record of how much
        // was charged.
        if (!(info->shm_flags & SHMEM_NO_COMMIT) && S_ISREG(i->i_mode))
            vm_commit_uncharge((long)((i_size_read(i) + PAGE_SIZE - 1) >> PAGE_SHIFT));
        i_size_write(i, 0);
        mapping_set_flag(i->i_mapping, AS_EXITING);
        shmem_truncate_range(i, 0, -1);
        // Swap-off may be reading this file's pages back.
        wait_var_event(&info->stop_eviction, !READ_ONCE(info->stop_eviction));
        shmem_swap_list_unlink(i);
    }
    shmem_inode_slot_return(i->i_sb, 0);
    // With all pages gone, each block should have been returned; a count other than 0 means that
    // the charging and the recounts do not match.
    WARN_ON(i->i_block_count);
    clear_inode(i);
}

// ---- directories ----

// A new name in a directory: the directory grows by one entry, changes
// its times and version, and the name stays cached.
static void shmem_dir_entry_added(inode* dir, dentry* d, inode* i) {
    dir->i_size += BOGO_DIRENT_SIZE;
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    dir->i_version_counter++;
    d_make_persistent(d, i);
}

static int shmem_mknod(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev) {
    int err;
    // VM_NORESERVE makes files on a mount pay for each page as it is filled, as their final size
    // is not known at creation.
    inode* i = shmem_inode_create(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE, &err);
    if (!i) return err;
    err = memfs_acl_inherit(dir, i);
    if (err) {
        // The last iput evicts the inode, which also returns its slot.
        iput(i);
        return err;
    }
    shmem_dir_entry_added(dir, d, i);
    return 0;
}

static int shmem_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode) {
    int err = shmem_mknod(idmap, dir, d, mode | S_IFDIR, 0);
    // The new directory's ".." refers to the parent and counts as a link to it.
    if (!err) inc_nlink(dir);
    return err;
}

static int shmem_create(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool) { return shmem_mknod(idmap, dir, d, mode | S_IFREG, 0); }

static int shmem_tmpfile(mount_id_map* idmap, inode* dir, file* f, u16 mode) {
    int err;
    inode* i = shmem_inode_create(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE, &err);
    if (!i) return err;
    err = memfs_acl_inherit(dir, i);
    if (err) {
        iput(i);
        return err;
    }
    dentry* d = dentry_alloc_bare(dir->i_sb, nullptr);
    if (!d) {
        iput(i);
        return -ENOMEM;
    }
    // The file starts without a name and disappears on its last close, unless shmem_link gives it
    // one.
    clear_nlink(i);
    d_instantiate(d, i);
    f->path.dentry = d;
    return 0;
}

static int shmem_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode_ref;
    // Each further name pays for a slot of its own. An inode with no links, as from shmem_tmpfile,
    // already holds the slot taken at creation, so its first name costs nothing.
    if (i->i_nlink) {
        int err = shmem_inode_slot_take(i->i_sb, nullptr);
        if (err) return err;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_version_counter++;
    return simple_hard_link(old, dir, d);
}

static int shmem_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode_ref;
    // The counterpart of shmem_link. With three names a file holds three slots: the first two
    // unlinks, at counts 3 and 2, return one each, and the last slot waits for eviction.
    // Directories are left out because their extra links are not names.
    if (i->i_nlink > 1 && !S_ISDIR(i->i_mode)) shmem_inode_slot_return(i->i_sb, 0);
    dir->i_size -= BOGO_DIRENT_SIZE;
    dir->i_version_counter++;
    return simple_unlink(dir, d);
}

static int shmem_rmdir(inode* dir, dentry* d) {
    // Everything below assumes an empty directory. Its link count goes from 2 to 1 here and to 0
    // in shmem_unlink; the parent loses the link held by "..".
    if (!simple_empty(d)) return -ENOTEMPTY;
    drop_nlink(d->d_inode_ref);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

// A whiteout under the old name: the character device 0:0. Its entry is
// made and hashed beside the old one, which the rename then moves away;
// the directory locks keep lookups out meanwhile.
static int shmem_whiteout(inode* old_dir, dentry* old_d) {
    dentry* w = d_alloc(old_d->d_parent_dentry, &old_d->d_qname);
    if (!w) return -ENOMEM;
    int err = shmem_mknod(&nop_mnt_idmap, old_dir, w, S_IFCHR, 0);
    // Only the reference from d_alloc is dropped; shmem_mknod has made the entry persistent, so it
    // stays.
    dput(w);
    return err;
}

static int shmem_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags > 7) return -EINVAL;
    // Noted before the rename, which may change what new_d refers to.
    bool had_target = new_d->d_inode_ref != nullptr;
    if (!(flags & RENAME_FLAG_EXCHANGE) && !simple_empty(new_d)) return -ENOTEMPTY;
    if (flags & RENAME_FLAG_WHITEOUT) {
        int err = shmem_whiteout(old_dir, old_d);
        if (err) return err;
    }
    int err = simple_dir_rename(old_dir, old_d, new_dir, new_d, flags & ~RENAME_FLAG_WHITEOUT);
    if (err) return err;
    // An exchange leaves the number of names in both directories unchanged. A plain rename takes
    // one from old_dir and adds one to new_dir unless it replaced a target. With a whiteout,
    // shmem_mknod has already added 20 bytes to old_dir, so the subtraction here brings it back to
    // its former size.
    if (!(flags & RENAME_FLAG_EXCHANGE)) {
        old_dir->i_size -= BOGO_DIRENT_SIZE;
        if (!had_target) new_dir->i_size += BOGO_DIRENT_SIZE;
    }
    old_dir->i_version_counter++;
    new_dir->i_version_counter++;
    return 0;
}

static int shmem_symlink(mount_id_map* idmap, inode* dir, dentry* d, const char* target) {
    // len includes the terminating zero, so the longest target is 4095 characters, while i_size
    // below holds the length without it.
    int len = (int)strlen(target) + 1;
    if (len > (int)PAGE_SIZE) return -ENAMETOOLONG;
    int err;
    inode* i = shmem_inode_create(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE, &err);
    if (!i) return err;
    i->i_size = len - 1;
    // Targets of up to 127 characters go into a small allocation and are returned straight from
    // the inode. Longer ones use page 0 of the file, charged like any other page and able to go to
    // swap.
    if (len <= 128) {
        char* text = (char*)kmalloc((size_t)len, GFP_KERNEL);
        if (!text) {
            iput(i);
            return -ENOMEM;
        }
        memcpy(text, target, (size_t)len);
        i->i_special = text;
        i->i_op_flags |= INODE_OPF_CACHED_LINK;
        i->i_ops = &shmem_short_symlink_operations;
    } else {
        folio* f = nullptr;
        err = shmem_get_folio(i, 0, &f, SHMEM_GET_WRITE);
        if (err) {
            iput(i);
            return err;
        }
        i->i_mapping->a_ops = &shmem_aops;
        memcpy(folio_address(f), target, (size_t)len);
        // SHMEM_GET_WRITE may return a folio that is not up to date. Without this mark it would
        // read as a hole and the target would be lost.
        folio_mark_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
        i->i_ops = &page_symlink_inode_operations;
    }
    shmem_dir_entry_added(dir, d, i);
    return 0;
}

static const char* shmem_inline_get_link(dentry*, inode* i, delayed_call*) { return (const char*)i->i_special; }

const inode_ops shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = memfs_listxattr,
    .set_acl = memfs_acl_set,
    .fileattr_set = simple_fileattr_set,
    .fileattr_get = simple_fileattr_get,
};
const inode_ops shmem_dir_inode_operations = {
    .lookup = simple_dir_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = memfs_listxattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = memfs_acl_set,
    .fileattr_set = simple_fileattr_set,
    .fileattr_get = simple_fileattr_get,
};
const inode_ops shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = memfs_listxattr,
    .set_acl = memfs_acl_set,
};
const inode_ops shmem_short_symlink_operations = {
    .get_link = shmem_inline_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = memfs_listxattr,
};

// ---- super blocks ----

static inode* shmem_alloc_inode(super_block*) {
    shmem_inode_record* info = (shmem_inode_record*)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    if (!info) return nullptr;
    // Clears only the part of the record in front of the embedded inode, as a reused object still
    // holds old values there.
    memset(info, 0, offsetof(shmem_inode_record, vfs_inode));
    return &info->vfs_inode;
}

static void shmem_free_inode(inode* i) {
    if (S_ISLNK(i->i_mode) && (i->i_op_flags & INODE_OPF_CACHED_LINK)) i->i_special = nullptr;
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(i));
}

// Used when shmem_fill_super fails. Clearing the pointer matters, because shmem_kill_sb also frees
// s_fs_info and would otherwise free the record twice.
static void shmem_put_super(super_block* sb) {
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

static int shmem_statfs(dentry* d, statfs_result* st) {
    shmem_sb_record* sbinfo = SHMEM_SB(d->d_super);
    st->f_type = TMPFS_MAGIC;
    st->f_bsize = (s32)PAGE_SIZE;
    st->f_namelen = 255;
    // Fields of an unlimited resource are left untouched, so no total is reported for it.
    if (sbinfo->max_blocks) {
        st->f_blocks = sbinfo->max_blocks;
        st->f_bavail = st->f_bfree = sbinfo->max_blocks - (u64)sbinfo->used_blocks;
    }
    if (sbinfo->max_inodes) {
        st->f_files = sbinfo->max_inodes;
        st->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
    }
    const u8* u = sbinfo->uuid;
    auto le32 = [](const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; };
    // Folds the 16 random bytes drawn at mount time into two words, so each mount gets an id of
    // its own that stays the same while it lives.
    st->f_fsid[0] = le32(u) ^ le32(u + 8);
    st->f_fsid[1] = le32(u + 4) ^ le32(u + 12);
    return 0;
}

static unsigned long shmem_default_max_blocks() { return totalram_pages() / 2; }
// The cap keeps the byte total within 32 bits: 4194303 * 1024 is 4294966272, and one more inode
// would make it 2 to the power of 32. The nr_inodes option is bound by the same figure.
static unsigned long shmem_default_max_inodes() { return min(totalram_pages() / 2, 4194303ul); }

static int shmem_show_options(seq_file* m, dentry* root) {
    shmem_sb_record* sbinfo = SHMEM_SB(root->d_super);
    // Only settings that differ from the defaults are printed. Blocks are pages of 4 KiB, hence
    // the factor 4 for a size in k.
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(m, ",size=%luk", (unsigned long)sbinfo->max_blocks * 4);
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(m, ",nr_inodes=%lu", (unsigned long)sbinfo->max_inodes);
    if (sbinfo->mode != SHMEM_DEFAULT_MODE) seq_printf(m, ",mode=%03o", sbinfo->mode);
    if (sbinfo->uid) seq_printf(m, ",uid=%u", sbinfo->uid);
    if (sbinfo->gid) seq_printf(m, ",gid=%u", sbinfo->gid);
    if (sbinfo->noswap) seq_puts(m, ",noswap");
    return 0;
}

static const super_ops shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .free_inode = shmem_free_inode,
    .drop_inode = inode_just_drop,
    .evict_inode = shmem_evict_inode,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---- mount configuration ----

enum shmem_param {
    Opt_gid, Opt_huge, Opt_mode, Opt_mpol, Opt_nr_blocks, Opt_nr_inodes, Opt_size, Opt_uid, Opt_inode32,
    Opt_inode64, Opt_noswap, Opt_casefold, Opt_strict_encoding,
};

static const constant_table shmem_param_enums_huge[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {nullptr, 0},
};

const fs_param_spec shmem_fs_parameters[] = {
    fsparam_gid("gid", Opt_gid),
    fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_string("mpol", Opt_mpol),
    fsparam_string("nr_blocks", Opt_nr_blocks),
    fsparam_string("nr_inodes", Opt_nr_inodes),
    fsparam_string("size", Opt_size),
    fsparam_uid("uid", Opt_uid),
    fsparam_flag("inode32", Opt_inode32),
    fsparam_flag("inode64", Opt_inode64),
    fsparam_flag("noswap", Opt_noswap),
    fsparam_file_or_string("casefold", Opt_casefold),
    fsparam_flag("strict_encoding", Opt_strict_encoding),
    fsparam_end,
};

// Only collects and checks values in the context; they take effect in shmem_fill_super or
// shmem_reconfigure. The seen bits are needed because 0 is a valid value meaning no limit, which
// must be told apart from an option that was not given.
static int shmem_parse_param(fs_context* fc, fsctx_param* param) {
    shmem_mount_options* ctx = (shmem_mount_options*)fc->fs_private;
    fsctx_parse_result result;
    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    if (opt < 0) return opt;
    char* rest;
    unsigned long long size;
    switch (opt) {
    case Opt_size:
        size = memparse(param->string, &rest);
        // A percentage refers to total memory. For "50%" of 100000 pages: 50 * 4096 * 100000 / 100
        // is 204800000 bytes, or 50000 blocks. The division comes last so that small percentages
        // are not rounded away.
        if (*rest == '%') {
            size <<= PAGE_SHIFT;
            size *= totalram_pages();
            size /= 100;
            rest++;
        }
        if (*rest) goto bad_value;
        // Rounded up, so a size of one byte still gives one block.
        ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_blocks:
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks >= (1ull << 31)) goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes >= 0x400000) goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode: ctx->mode = (u16)(result.uint_32 & 07777); break;
    case Opt_uid:
        if (!uid_valid(result.uid)) goto bad_value;
        ctx->uid = result.uid;
        break;
    case Opt_gid:
        if (!gid_valid(result.gid)) goto bad_value;
        ctx->gid = result.gid;
        break;
    case Opt_huge:
        // Only "never", with value 0, is accepted; the other names are known to the parser but
        // refused here.
        if (result.uint_32 != 0) goto unsupported;
        break;
    case Opt_mpol: goto unsupported;
    // Accepted without effect.
    case Opt_inode32: break;
    case Opt_inode64: return invalfc(fc, "Cannot use inode64 with <64bit inums in kernel\n");
    case Opt_noswap:
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return invalfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
        ctx->noswap = true;
        break;
    case Opt_casefold:
    case Opt_strict_encoding: return invalfc(fc, "tmpfs: Kernel not built with CONFIG_UNICODE\n");
    }
    return 0;
unsupported:
    return invalfc(fc, "Unsupported parameter '%s'", param->key);
bad_value:
    return invalfc(fc, "Bad value for '%s'", param->key);
}

// A remount checks every new limit against what is in use before it
// changes anything.
static int shmem_reconfigure(fs_context* fc) {
    shmem_mount_options* ctx = (shmem_mount_options*)fc->fs_private;
    shmem_sb_record* sbinfo = SHMEM_SB(fc->root->d_super);
    const char* err = nullptr;
    spinlock_guard g(&sbinfo->stat_lock);
    // A new value of 0 skips these tests, as lifting a limit is always possible. The opposite way
    // is refused: an unlimited mount has kept no usage count, so there is nothing to compare a new
    // limit with.
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->max_blocks)
            err = "Cannot retroactively limit size";
        else if ((s64)ctx->blocks < sbinfo->used_blocks)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->max_inodes)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes * BOGO_INODE_SIZE < (u64)sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace)
            err = "Too few inodes for current use";
    }
    if (!err && ctx->noswap && !sbinfo->noswap) err = "Cannot disable swap on remount";
    if (err) return invalfc(fc, "%s", err);
    if (ctx->seen & SHMEM_SEEN_BLOCKS) sbinfo->max_blocks = (u32)ctx->blocks;
    if (ctx->seen & SHMEM_SEEN_INODES) {
        // Usage is derived from the old limit and carried over. With 100 inodes allowed and 60
        // free, 40 * 1024 = 40960 bytes are in use; a new limit of 50 leaves 51200 - 40960 =
        // 10240, room for 10.
        u32 used = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;
        sbinfo->max_inodes = (u32)ctx->inodes;
        sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE - used;
    }
    return 0;
}

// Legacy option strings: items split at commas that are not followed by a
// digit (a value may list numbers).
int shmem_parse_monolithic(fs_context* fc, char* options) {
    // Cuts the string up in place, so options must be writable. "a=1,2,b=3" gives "a=1,2" and
    // "b=3": the first comma is followed by a digit and stays. Items before a failing one have
    // already been passed on.
    char* p = options;
    while (p && *p) {
        char* item = p;
        char* q = p;
        for (;;) {
            q = strchr(q, ',');
            if (!q || !(q[1] >= '0' && q[1] <= '9')) break;
            q++;
        }
        if (q) *q++ = 0;
        p = q;
        // Empty items, as from a doubled or trailing comma, are skipped.
        if (!*item) continue;
        char* eq = strchr(item, '=');
        if (eq) *eq++ = 0;
        int err = vfs_parse_fs_string(fc, item, eq);
        if (err) return err;
    }
    return 0;
}

static int shmem_fill_super(super_block* sb, fs_context* fc) {
    shmem_mount_options* ctx = (shmem_mount_options*)fc->fs_private;
    shmem_sb_record* sbinfo = (shmem_sb_record*)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
    if (!sbinfo) return -ENOMEM;
    // Set before the root inode is created, because slot taking and inode setup read their limits,
    // counters and the noswap setting through it.
    sb->s_fs_info = sbinfo;
    spin_lock_init(&sbinfo->stat_lock);
    // The internal mount gets no defaults: its context was zeroed, so blocks and inodes stay 0,
    // that is, without limit.
    if (sb->s_flags & SB_KERNMOUNT) {
        sb->s_flags |= 0x80000000ul;
    } else {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS)) ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES)) ctx->inodes = shmem_default_max_inodes();
        sbinfo->noswap = ctx->noswap;
    }
    sb->s_flags |= 0x10000000ul | 0x10000ul;
    sbinfo->max_blocks = (u32)ctx->blocks;
    sbinfo->max_inodes = (u32)ctx->inodes;
    sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE;
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->mode = ctx->mode;
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_xattr = memfs_xattr_handlers;
    sb->s_export_op = &memfs_export_ops;
    sb->s_time_gran = 1;
    sb->s_d_flags |= DENTRY_DONT_CACHE;
    for (int k = 0; k < 16; k += 4) {
        u32 r = get_random_u32();
        memcpy(sbinfo->uuid + k, &r, 4);
    }
    int err;
    // The root takes no inode slot of its own beyond the first.
    inode* root = shmem_inode_create(&nop_mnt_idmap, sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE, &err);
    if (!root) {
        shmem_put_super(sb);
        return err;
    }
    // The root was created without a parent, so the owner chosen by the mount options is written
    // over whatever inode_init_owner set.
    root->i_owner = ctx->uid;
    root->i_group = ctx->gid;
    // d_make_root consumes the inode even when it fails, so no iput is due on the error path.
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        shmem_put_super(sb);
        return -ENOMEM;
    }
    return 0;
}

static int shmem_get_tree(fs_context* fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(fs_context* fc) { kfree(fc->fs_private); }

static int shmem_parse_options(fs_context* fc, void* data) { return shmem_parse_monolithic(fc, (char*)data); }

static const fs_context_ops shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_param,
    .parse_monolithic = shmem_parse_options,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(fs_context* fc) {
    // Zeroed, so no option counts as seen. The defaults set here are the ones the user may
    // override: an open sticky directory owned by whoever mounts it. The context is freed by
    // shmem_free_fc.
    shmem_mount_options* ctx = (shmem_mount_options*)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    ctx->mode = SHMEM_DEFAULT_MODE;
    ctx->uid = current_fsuid();
    ctx->gid = current_cred()->fsgid;
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    fc->sb_flags |= 0x800000ul;
    return 0;
}

// The mount record outlives the inodes evicted by the generic kill, which
// return their slots to it.
static void shmem_kill_sb(super_block* sb) {
    // nullptr if shmem_fill_super failed and has already freed the record; kfree ignores that.
    void* info = sb->s_fs_info;
    kill_litter_super(sb);
    kfree(info);
}

fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = 0x68,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = shmem_kill_sb,
};

// ---- internal files ----

file* shmem_file_create(mount* mnt, const char* name, s64 size, unsigned long area_flags, unsigned inode_flags) {
    if (IS_ERR(mnt)) return (file*)mnt;
    if (size < 0 || size > SHMEM_MAX_BYTES) return (file*)ERR_PTR(-EINVAL);
    long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    bool commit = !(area_flags & VM_NORESERVE);
    if (commit && vm_commit_charge(nullptr, pages)) return (file*)ERR_PTR(-ENOMEM);
    int err;
    inode* i = shmem_inode_create(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, area_flags, &err);
    if (!i) {
        // No inode exists yet, so the charge has to be returned by hand.
        if (commit) vm_commit_uncharge(pages);
        return (file*)ERR_PTR(err);
    }
    i->i_attr_flags |= inode_flags;
    // Must be set before alloc_file_pseudo: if that fails, iput evicts the inode, and eviction
    // works out the commit to return from this size.
    i->i_size = size;
    clear_nlink(i);
    file* f = alloc_file_pseudo(i, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(f)) iput(i);
    return f;
}

file* shmem_kernel_file_setup(const char* name, s64 size, unsigned long flags) {
    return shmem_file_create(shm_mnt, name, size, flags, 0x200);
}
file* shmem_file_setup(const char* name, s64 size, unsigned long flags) {
    return shmem_file_create(shm_mnt, name, size, flags, 0);
}

int shmem_lock(file* f, bool lock, user_counts* uc) {
    inode* i = f->inode;
    shmem_inode_record* info = SHMEM_I(i);
    // Locks or unlocks the file's memory as a whole and charges its size to uc. Repeating a lock
    // or an unlock changes nothing, because SHMEM_LOCKED records the state. An unlock without uc
    // is ignored.
    spinlock_guard g(&info->lock);
    if (lock && !(info->shm_flags & SHMEM_LOCKED)) {
        if (!shm_lock_charge((size_t)i_size_read(i), uc)) return -ENOMEM;
        info->shm_flags |= SHMEM_LOCKED;
        mapping_set_flag(f->mapping, AS_UNEVICTABLE);
    }
    if (!lock && (info->shm_flags & SHMEM_LOCKED) && uc) {
        shm_lock_uncharge((size_t)i_size_read(i), uc);
        info->shm_flags &= ~SHMEM_LOCKED;
        mapping_clear_flag(f->mapping, AS_UNEVICTABLE);
    }
    return 0;
}

void shmem_unlock_mapping(page_cache_mapping* m) {
    folio_batch b;
    folio_batch_init(&b);
    unsigned long index = 0;
    // Clearing the mapping flag does not move pages already set aside as unevictable, so they are
    // rechecked in batches here. The walk stops if the file is locked again meanwhile.
    while (!mapping_flag(m, AS_UNEVICTABLE) && filemap_get_folios(m, &index, ~0ul, &b)) {
        unevictable_recheck_batch(&b);
        folio_batch_release(&b);
        cond_resched();
    }
}

int shmem_zero_setup(vm_area_struct* a) {
    s64 size = (s64)(a->vm_end - a->vm_start);
    // Created before the area is touched, so a failure leaves the area as it was. vm_flags carries
    // VM_NORESERVE and so decides how the file pays for its pages.
    file* f = shmem_kernel_file_setup("dev/zero", size, a->vm_flags);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    if (a->vm_file) {
        // The area has to leave the old file's mapping before that file's reference is dropped,
        // and joins the new one only after vm_file and vm_pgoff are set.
        mapping_area_unlink(a);
        fput(a->vm_file);
    }
    a->vm_file = f;
    a->vm_pgoff = 0;
    mapping_area_link(a);
    a->vm_ops = &shmem_anon_vm_ops;
    return 0;
}

// The same while a mapping is prepared: the descriptor takes the new
// file's reference.
int shmem_zero_setup_desc(map_desc* desc) {
    file* f = shmem_kernel_file_setup("dev/zero", (s64)(desc->end - desc->start), desc->vm_flags);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    desc->vm_file = f;
    desc->pgoff = 0;
    desc->vm_ops = &shmem_anon_vm_ops;
    return 0;
}

void shmem_init() {
    // Needed first: mounting below creates the root inode, which comes from this cache. Each
    // failure handled after this point leaves an error pointer in shm_mnt.
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_record), 8, 0, nullptr);
    int err = register_filesystem(&shmem_fs_type);
    if (err) {
        printk(KERN_ERR "Could not register tmpfs\n");
        shm_mnt = (mount*)ERR_PTR(err);
        return;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        unregister_filesystem(&shmem_fs_type);
        return;
    }
    // /sys/fs/tmpfs with its "features" group (no optional feature is
    // built into this system).
    static sysfs_attribute* feature_attrs[] = {nullptr};
    static const sysfs_attr_group features = {"features", nullptr, nullptr, nullptr, feature_attrs, nullptr};
    // Without the parent directory in sysfs this counts as a failure with -ENOMEM.
    kobject* k = fs_kobj ? kobject_create_and_add("tmpfs", fs_kobj) : nullptr;
    err = k ? sysfs_create_group(k, &features) : -ENOMEM;
    if (err) {
        printk(KERN_ERR "Could not init tmpfs sysfs\n");
        if (k) kobject_put(k);
        unregister_filesystem(&shmem_fs_type);
        shm_mnt = (mount*)ERR_PTR(err);
    }
}
