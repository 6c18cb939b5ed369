// Write-back of iomap files: each dirty folio's dirty block runs are
// mapped and queued by the file system; the default queueing gathers
// contiguous ranges into completion groups (a bio and the file range it
// covers) and submits them; completion ends folio writeback per range,
// records errors and, after errors, runs in a work item.
#include <orvex/bio.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fserror.h>
#include <orvex/init.h>
#include <orvex/iomap.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sort.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

#include "internal.h"

// Write-back bios of the flusher's background passes.
#define REQ_BACKGROUND 0x100000u

// Each bio from this set sits inside an ioend_record, so the last bio_put frees the record as
// well.
bioset iomap_ioend_bioset;

namespace {

// Failed groups finish in a work item: the reports may sleep.
DEFINE_SPINLOCK(failed_ioend_lock);
list_head failed_ioends;
work_item failed_ioend_work;

u32 iomap_finish_ioend_buffered_write(ioend_record* ioend) {
    inode* i = ioend->io_inode;
    bio* b = &ioend->io_bio;
    int err = ioend->io_error;
    if (err) {
        // Kept in the mapping, because the group and its error are gone after this function.
        mapping_record_error(i->i_mapping, err);
        if (!bio_flagged(b, BIO_QUIET)) {
            static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
            if (__ratelimit(&rs))
                pr_err("%s: writeback error on inode %llu, offset %lld, sector %llu\n", i->i_sb->s_id,
                       (unsigned long long)i->i_number, (long long)ioend->io_offset,
                       (unsigned long long)ioend->io_sector);
        }
    }
    u32 folios = 0;
    iomap_for_each_folio_range(b, [&](folio* f, size_t off, size_t len) {
        if (err)
            fserror_report(i->i_sb, i, FSERR_BUFFERED_WRITE, folio_pos(f) + (s64)off, (s64)len, err, GFP_ATOMIC);
        // A folio may be spread over several ranges or groups. This subtracts the range's bytes,
        // and the call that brings the folio's count to zero ends its writeback.
        iomap_finish_folio_write(i, f, len);
        folios++;
    });
    // Frees the ioend with its embedded bio, so nothing may use it afterwards.
    bio_put(b);
    return folios;
}

void failed_ioend_work_fn(work_item*) {
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    {
        spinlock_irqsave_guard g(&failed_ioend_lock);
        // Takes the whole list at once, so the groups are finished without the lock and with
        // interrupts on. A failure arriving meanwhile finds the list empty and schedules the work
        // again.
        list_splice_init(&failed_ioends, &tmp);
    }
    while (!list_empty(&tmp)) {
        ioend_record* ioend = list_first_entry(&tmp, ioend_record, io_list);
        list_del_init(&ioend->io_list);
        iomap_finish_ioend_buffered_write(ioend);
        cond_resched();
    }
}

int __init iomap_ioend_init() {
    INIT_LIST_HEAD(&failed_ioends);
    INIT_WORK(&failed_ioend_work, failed_ioend_work_fn);
    // The offset reserves room in front of each bio for the rest of the ioend_record; this is what
    // makes the conversion from bio to record work.
    if (bioset_init(&iomap_ioend_bioset, 2, offsetof(ioend_record, io_bio),
                    BIOSET_NEED_BVECS))
        panic("iomap: can't allocate the completion bio set\n");
    return 0;
}
fs_initcall(iomap_ioend_init);

// The last reference of a group: direct groups complete their direct-I/O
// bio, read groups end their folios' reads, write groups finish as
// buffered writes.
u32 iomap_group_finish(ioend_record* ioend, int error) {
    // A group split from a larger one only passes its result on: its bio is dropped, and the error
    // and the count go to the parent. The parent then finishes once, after its last piece.
    if (ioend->io_parent) {
        bio* b = &ioend->io_bio;
        ioend = ioend->io_parent;
        bio_put(b);
    }
    if (error) {
        int expected = 0;
        // Only the first error is kept; later ones don't overwrite it.
        __atomic_compare_exchange_n(&ioend->io_error, &expected, error, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    }
    if (!atomic_dec_and_test(&ioend->io_remaining)) return 0;
    bio* b = &ioend->io_bio;
    if (ioend->io_flags & IOMAP_IOEND_DIRECT) {
        // iomap_dio_bio_end_io looks only at the bio's status, so the collected error must be put
        // there first.
        if (ioend->io_error) b->bi_status = errno_to_blk_status(ioend->io_error);
        iomap_dio_bio_end_io(b);
        return 1;
    }
    if (bio_op(b) == REQ_OP_READ) {
        int err = ioend->io_error;
        iomap_for_each_folio_range(b,
                               [err](folio* f, size_t off, size_t len) { iomap_finish_folio_read(f, off, len, err); });
        bio_put(b);
        return 0;
    }
    return iomap_finish_ioend_buffered_write(ioend);
}

// True if next can be completed together with a as one range. The caller must pass them in file
// order, since only next directly after a is accepted.
bool ioend_can_merge(const ioend_record* a, const ioend_record* next) {
    if (bio_op(&a->io_bio) != REQ_OP_WRITE || bio_op(&next->io_bio) != REQ_OP_WRITE) return false;
    if (a->io_bio.bi_status != next->io_bio.bi_status) return false;
    if (a->io_private != next->io_private) return false;
    // Only next is tested: a group may start at a boundary, but it may not be joined to what lies
    // before it.
    if (next->io_flags & IOMAP_IOEND_BOUNDARY) return false;
    if ((a->io_flags & IOMAP_IOEND_NOMERGE_FLAGS) != (next->io_flags & IOMAP_IOEND_NOMERGE_FLAGS)) return false;
    // The groups must touch both in the file and on disk. If a covers 8192 bytes from offset 0 at
    // sector 1000, next has to start at offset 8192 and sector 1016.
    if (a->io_offset + (s64)a->io_size != next->io_offset) return false;
    return a->io_sector + (a->io_size >> SECTOR_SHIFT) == next->io_sector;
}

int ioend_compare(void*, const list_head* a, const list_head* b) {
    s64 x = list_entry((list_head*)a, ioend_record, io_list)->io_offset;
    s64 y = list_entry((list_head*)b, ioend_record, io_list)->io_offset;
    // Compared rather than subtracted, because the difference of two 64-bit offsets may not fit in
    // the int result.
    return x < y ? -1 : x > y ? 1 : 0;
}

u32 wbc_write_flags(const wb_control* wbc) {
    if (!wbc) return 0;
    if (wbc->sync_mode == WB_SYNC_ALL) return REQ_SYNC;
    return wbc->background ? REQ_BACKGROUND : 0;
}

ioend_record* alloc_ioend(iomap_wb_ctx* wpc, s64 pos, u16 flags) {
    // GFP_NOFS keeps the allocation from re-entering the file system, which is already in
    // write-back here.
    bio* b = bio_alloc_bioset(wpc->iomap.device, BIO_MAX_VECS, REQ_OP_WRITE | wbc_write_flags(wpc->wbc), GFP_NOFS,
                              &iomap_ioend_bioset);
    b->bi_iter.bi_sector = iomap_sector(&wpc->iomap, pos);
    b->bi_write_hint = wpc->ino->i_write_hint;
    wpc->nr_folios = 0;
    return iomap_init_ioend(wpc->ino, b, pos, flags);
}

bool can_add_to_ioend(const iomap_wb_ctx* wpc, s64 pos, u16 flags, u64 len) {
    auto* ioend = (ioend_record*)wpc->wb_ctx;
    if (flags & IOMAP_IOEND_BOUNDARY) return false;
    if ((flags & IOMAP_IOEND_NOMERGE_FLAGS) != (ioend->io_flags & IOMAP_IOEND_NOMERGE_FLAGS)) return false;
    if (pos != ioend->io_offset + (s64)ioend->io_size) return false;
    // The bio's size is a 32-bit count, so the sum is formed in 64 bits and checked before adding.
    if ((u64)ioend->io_bio.bi_iter.bi_size + len > 0xffffffffull) return false;
    if (!(wpc->iomap.flags & MAP_F_NO_ADDRESS) && iomap_sector(&wpc->iomap, pos) != bio_end_sector(&ioend->io_bio))
        return false;
    // Limits how many folios one completion has to walk through.
    return wpc->nr_folios < IOEND_MAX_FOLIOS;
}

// The folio's next run of dirty blocks at or after *pos below end: its
// length (0 for none), *pos moved to its start.
u64 find_dirty_range(folio* f, s64* pos, s64 end) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    if (*pos >= end) return 0;
    // Without per-block state the folio counts as dirty from *pos to end. After this run the
    // caller moves pos to end, and the next call returns 0.
    if (!ifs) return (u64)(end - *pos);
    inode* i = iomap_folio_inode(f);
    unsigned bits = i->i_block_bits, nr = iomap_blocks_per_folio(i, f);
    unsigned first = (unsigned)(iomap_offset_in_folio(f, *pos) >> bits);
    unsigned last = (unsigned)((iomap_offset_in_folio(f, end - 1)) >> bits);
    unsigned start = first;
    while (start <= last && !iomap_state_bit(ifs, nr + start)) start++;
    // The dirty bits start at bit nr of the state. In a 16 KiB folio with 4 KiB blocks nr is 4; if
    // blocks 1 and 2 are dirty, bits 5 and 6 are set, *pos moves 4096 bytes into the folio and
    // 8192 is returned.
    if (start > last) return 0;
    unsigned stop = start;
    while (stop <= last && iomap_state_bit(ifs, nr + stop)) stop++;
    *pos = folio_pos(f) + ((s64)start << bits);
    return (u64)(stop - start) << bits;
}

// Lets the file system map and queue one dirty run.
int writeback_range(iomap_wb_ctx* wpc, folio* f, s64 pos, u64 rlen, s64 end_pos, size_t* submitted) {
    do {
        long ret = wpc->ops->wb_map_range(wpc, f, pos, (unsigned)rlen, end_pos);
        // The file system may take less than asked, and the loop offers it the rest. A return of 0
        // would loop forever, and one above rlen would wrap the unsigned remainder.
        if (WARN_ON_ONCE(ret == 0 || ret > (long)rlen)) return -EIO;
        if (ret < 0) return (int)ret;
        rlen -= (u64)ret;
        pos += ret;
        // Hole bytes get no I/O and thus no completion, so they aren't counted.
        // iomap_writeback_folio settles them itself.
        if (wpc->iomap.type != MAP_HOLE) *submitted += (size_t)ret;
    } while (rlen);
    return 0;
}

// A folio past the file size is not written; a folio holding the size
// has its bytes after it zeroed and is written up to it.
bool handle_eof(folio* f, inode* i, s64* end_pos) {
    s64 isize = i_size_read(i);
    if (*end_pos <= isize) return true;
    size_t poff = iomap_offset_in_folio(f, isize);
    unsigned long end_index = (unsigned long)(isize >> PAGE_SHIFT);
    // With 4096-byte pages and size 8192, the folio at index 2 starts exactly at the end and is
    // skipped. With size 10000 it is kept, poff is 1808, and the bytes from there on are zeroed.
    if (folio_index(f) > end_index || (folio_index(f) == end_index && poff == 0)) return false;
    folio_zero_segment_clean(f, poff, folio_size(f));
    *end_pos = isize;
    return true;
}

}  // namespace

ioend_record* iomap_init_ioend(inode* i, bio* b, s64 file_offset, u16 flags) {
    ioend_record* ioend = iomap_ioend_from_bio(b);
    INIT_LIST_HEAD(&ioend->io_list);
    ioend->io_flags = flags;
    ioend->io_inode = i;
    // Zero for the empty bio that alloc_ioend passes; iomap_add_to_ioend then adds each range.
    ioend->io_size = b->bi_iter.bi_size;
    atomic_set(&ioend->io_remaining, 1);
    ioend->io_error = 0;
    ioend->io_parent = nullptr;
    ioend->io_offset = file_offset;
    ioend->io_sector = b->bi_iter.bi_sector;
    ioend->io_private = nullptr;
    return ioend;
}

void iomap_finish_folio_write(inode* i, folio* f, size_t len) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    WARN_ON_ONCE(iomap_blocks_per_folio(i, f) > 1 && !ifs);
    WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) <= 0);
    // Without state one completion covers the whole folio. With it, only the caller that brings
    // the pending bytes to zero ends writeback, so this happens once in whatever order the bios
    // finish.
    if (!ifs || atomic_sub_return((int)len, &ifs->write_bytes_pending) == 0) folio_end_writeback(f);
}

void iomap_wb_end_bio(bio* b) {
    ioend_record* ioend = iomap_ioend_from_bio(b);
    ioend->io_error = blk_status_to_errno(b->bi_status);
    if (!ioend->io_error) {
        iomap_finish_ioend_buffered_write(ioend);
        return;
    }
    bool first;
    {
        // Bio completions may run in interrupt context, hence the irqsave lock here and in the
        // work function.
        spinlock_irqsave_guard g(&failed_ioend_lock);
        first = list_empty(&failed_ioends);
        list_add_tail(&ioend->io_list, &failed_ioends);
    }
    // Only the change from empty to non-empty schedules the work; later failures join a list that
    // the pending work will take whole.
    if (first && !schedule_work(&failed_ioend_work)) WARN_ON_ONCE(1);
}

u32 iomap_finish_ioends(ioend_record* ioend, int error) {
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    // The merged groups are moved off first, because finishing ioend may free it together with its
    // list head.
    list_splice_init(&ioend->io_list, &tmp);
    u32 done = iomap_group_finish(ioend, error);
    while (!list_empty(&tmp)) {
        ioend_record* next = list_first_entry(&tmp, ioend_record, io_list);
        list_del_init(&next->io_list);
        done += iomap_group_finish(next, error);
    }
    return done;
}

// Chains the directly following groups of more onto ioend, stopping at the first that doesn't fit.
// The list should be sorted with iomap_sort_ioends first, and the result finished with
// iomap_finish_ioends, which walks the chain.
void iomap_ioend_try_merge(ioend_record* ioend, list_head* more) {
    INIT_LIST_HEAD(&ioend->io_list);
    while (!list_empty(more)) {
        ioend_record* next = list_first_entry(more, ioend_record, io_list);
        if (!ioend_can_merge(ioend, next)) break;
        list_move_tail(&next->io_list, &ioend->io_list);
        // The growing size moves the end of ioend, so the next candidate is compared with the end
        // of the whole chain.
        ioend->io_size += next->io_size;
    }
}

void iomap_sort_ioends(list_head* ioend_list) { list_sort(nullptr, ioend_list, ioend_compare); }

int iomap_ioend_writeback_submit(iomap_wb_ctx* wpc, int error) {
    auto* ioend = (ioend_record*)wpc->wb_ctx;
    // A file system may have set its own completion; the default is used only when none is there.
    if (!ioend->io_bio.bi_end_io) ioend->io_bio.bi_end_io = iomap_wb_end_bio;
    WARN_ON_ONCE(wpc->iomap.flags & MAP_F_NO_ADDRESS);
    // Cleared before the bio goes out, since the group may be finished and freed right away. The
    // next range then opens a new one.
    wpc->wb_ctx = nullptr;
    if (error) {
        ioend->io_bio.bi_status = errno_to_blk_status(error);
        // With an error the bio isn't sent, but it is still ended, so the folios already in it
        // leave writeback.
        bio_endio(&ioend->io_bio);
    } else {
        submit_bio(&ioend->io_bio);
    }
    return error;
}

long iomap_add_to_ioend(iomap_wb_ctx* wpc, folio* f, s64 pos, s64 end_pos, unsigned len) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    size_t poff = iomap_offset_in_folio(f, pos);
    // Cuts the range at the end of the mapping. For a mapping of 12288 bytes at offset 0, pos 8192
    // and len 8192 give 4096; writeback_range then asks for the rest.
    u64 map_len = min<u64>(len, (u64)(wpc->iomap.offset + (s64)wpc->iomap.length - pos));
    WARN_ON_ONCE(!ifs && map_len < len);
    switch (wpc->iomap.type) {
    case MAP_INLINE:
    case MAP_DELALLOC: WARN_ON_ONCE(1); return -EIO;
    case MAP_HOLE: return (long)map_len;
    default: break;
    }
    u16 flags = 0;
    if (wpc->iomap.type == MAP_UNWRITTEN) flags |= IOMAP_IOEND_UNWRITTEN;
    if (wpc->iomap.flags & MAP_F_SHARED) flags |= IOMAP_IOEND_SHARED;
    if (folio_test_dropbehind(f)) flags |= IOMAP_IOEND_DONTCACHE;
    // The boundary applies only to the mapping's first byte; later ranges of the same mapping may
    // still share a group.
    if (pos == wpc->iomap.offset && (wpc->iomap.flags & MAP_F_BOUNDARY)) flags |= IOMAP_IOEND_BOUNDARY;
    for (;;) {
        if (!wpc->wb_ctx || !can_add_to_ioend(wpc, pos, flags, map_len)) {
            if (wpc->wb_ctx) {
                int err = wpc->ops->wb_submit(wpc, 0);
                if (err) return err;
            }
            wpc->wb_ctx = alloc_ioend(wpc, pos, flags);
        }
        auto* ioend = (ioend_record*)wpc->wb_ctx;
        // After a full bio the loop relies on wb_submit having cleared wb_ctx, so that the next
        // turn opens a new group for the same range.
        if (bio_add_folio(&ioend->io_bio, f, (size_t)map_len, poff)) break;
        // A full bio: submit it and open another group.
        int err = wpc->ops->wb_submit(wpc, 0);
        if (err) return err;
    }
    auto* ioend = (ioend_record*)wpc->wb_ctx;
    ioend->io_size += (size_t)map_len;
    // The bio carries whole blocks, but io_size stops at the file's end. For a group at 8192 with
    // end_pos 10000, adding 4096 bytes leaves io_size at 1808.
    if (ioend->io_offset + (s64)ioend->io_size > end_pos)
        ioend->io_size = end_pos > ioend->io_offset ? (size_t)(end_pos - ioend->io_offset) : 0;
    return (long)map_len;
}

int iomap_writeback_folio(iomap_wb_ctx* wpc, folio* f) {
    inode* i = iomap_folio_inode(f);
    s64 pos = folio_pos(f), start = pos;
    s64 end_pos = pos + (s64)folio_size(f);
    WARN_ON_ONCE(!folio_test_locked(f));
    WARN_ON_ONCE(folio_test_dirty(f));
    WARN_ON_ONCE(folio_test_writeback(f));
    if (!(wpc->iomap.flags & MAP_F_NO_SIZE)) {
        if (!handle_eof(f, i, &end_pos)) return 0;
    } else {
        WARN_ON_ONCE(folio_pos(f) >= i_size_read(i));
    }
    WARN_ON_ONCE(end_pos <= pos);
    unsigned bits = i->i_block_bits;
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    if (iomap_blocks_per_folio(i, f) > 1) {
        if (!ifs) {
            ifs = iomap_folio_state_alloc(i, f, 0);
            // A folio without state has no record of which blocks changed, so all of it up to
            // end_pos is marked dirty.
            iomap_set_range_dirty(f, 0, (size_t)(end_pos - pos));
        }
        // The bias keeps completions from ending writeback early.
        WARN_ON_ONCE(atomic_xchg(&ifs->write_bytes_pending, (int)folio_size(f)) != 0);
    }
    // Set before any range is queued, because a completion may try to end writeback at once.
    folio_start_writeback(f);
    // Rounds up to a whole block: with 4096-byte blocks, end_pos 10000 becomes 12288.
    s64 end_aligned = (end_pos + (1ll << bits) - 1) & ~((1ll << bits) - 1);
    size_t submitted = 0;
    int error = 0;
    u64 rlen;
    while ((rlen = find_dirty_range(f, &pos, end_aligned))) {
        error = writeback_range(wpc, f, pos, rlen, end_pos, &submitted);
        if (error) break;
        pos += (s64)rlen;
    }
    if (submitted) wpc->nr_folios++;
    if (error && pos > start)
        fserror_report(i->i_sb, i, FSERR_BUFFERED_WRITE, folio_pos(f), (s64)folio_size(f), error, GFP_NOFS);
    // Clears the whole folio, including dirty bits past end_aligned that the loop above never
    // visits.
    iomap_clear_range_dirty(f, 0, folio_size(f));
    if (ifs) {
        // Gives back the part of the bias that no completion will. If 8192 of 16384 bytes were
        // queued, 8192 are dropped here and the rest by the bios; if none were, this call ends
        // writeback.
        if (folio_size(f) - submitted) iomap_finish_folio_write(i, f, folio_size(f) - submitted);
    } else if (!submitted) {
        folio_end_writeback(f);
    }
    mapping_record_error(i->i_mapping, error);
    return error;
}

int iomap_writepages(iomap_wb_ctx* wpc) {
    // Refuses calls from direct reclaim, where only PF_MEMALLOC is set; kswapd carries both bits
    // and passes.
    if ((current->process_flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC) {
        WARN_ON_ONCE(1);
        return -EIO;
    }
    page_cache_mapping* m = wpc->ino->i_mapping;
    folio* f = nullptr;
    int error = 0;
    // The previous folio and its error go back into the iterator, which uses them to choose the
    // next folio or stop.
    while ((f = writeback_iter(m, wpc->wbc, f, &error))) {
        error = iomap_writeback_folio(wpc, f);
        folio_unlock(f);
    }
    // The last group is still open when the loop ends. It is submitted even after an error, so
    // that its folios don't stay in writeback.
    if (wpc->wb_ctx) return wpc->ops->wb_submit(wpc, error);
    return error;
}
