// Write-out through I/O end records: the blocks of dirty folios that
// continue the run on disk of the folios before them join one bio, which
// goes out when the run breaks, the bio is full or the pass ends; its
// completion ends the writeback of its folios, and the pass ends when all
// of its bios have. A failed bio records its
// error in the mapping (fsync and close report it) and in the super block,
// from a work item where the report may sleep, before its folios end.
// Blocks written into unwritten extents are converted to written ones on
// the volume's "ext4-rsv-conversion" queue once their bio completed, and
// only then do their folios end writeback.
#include <orvex/bio.h>
#include <orvex/buffer_head.h>
#include <orvex/bug.h>
#include <orvex/bio_folio.h>
#include <orvex/init.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

#include "ext4.h"

namespace {

spinlock_t deferred_lock;
list_head deferred_ends;
work_item deferred_work;
kmem_cache* io_end_cachep;
kmem_cache* io_end_vec_cachep;

}  // namespace

int ext4_pageio_caches_create() {
    io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 0, 0, nullptr);
    io_end_vec_cachep = kmem_cache_create("ext4_io_end_vec", sizeof(ext4_io_end_vec), 0, 0, nullptr);
    return io_end_cachep && io_end_vec_cachep ? 0 : -ENOMEM;
}

void ext4_pageio_caches_destroy() {
    kmem_cache_destroy(io_end_cachep);
    kmem_cache_destroy(io_end_vec_cachep);
    io_end_cachep = io_end_vec_cachep = nullptr;
}

ext4_io_end_vec* ext4_io_end_add_vec(ext4_io_end* io) {
    auto* v = (ext4_io_end_vec*)kmem_cache_zalloc(io_end_vec_cachep, GFP_NOFS | __GFP_NOFAIL);
    if (!v) return (ext4_io_end_vec*)ERR_PTR(-ENOMEM);
    list_add_tail(&v->list, &io->list_vec);
    return v;
}

ext4_io_end_vec* ext4_io_end_last_vec(ext4_io_end* io) {
    BUG_ON(list_empty(&io->list_vec));
    return list_last_entry(&io->list_vec, ext4_io_end_vec, list);
}

// A record starts with the submitter's reference; its bio takes another.
static ext4_io_end* ext4_io_end_alloc(inode* i) {
    auto* io = (ext4_io_end*)kmem_cache_zalloc(io_end_cachep, GFP_NOFS | __GFP_NOFAIL);
    INIT_LIST_HEAD(&io->list);
    INIT_LIST_HEAD(&io->list_vec);
    io->inode = i;
    atomic_set(&io->count, 1);
    return io;
}

// Frees a record; the pass that made it ends with its last record.
static void ext4_io_end_free(ext4_io_end* io) {
    ext4_write_submit* sub = io->submit;
    BUG_ON(!list_empty(&io->list));
    BUG_ON(io->flag & EXT4_IO_END_UNWRITTEN);
    WARN_ON(io->handle);
    ext4_io_end_vec *v, *n;
    list_for_each_entry_safe(v, n, &io->list_vec, list) {
        list_del(&v->list);
        kmem_cache_free(io_end_vec_cachep, v);
    }
    kmem_cache_free(io_end_cachep, io);
    if (sub && atomic_dec_and_test(&sub->io_pending)) complete(&sub->io_done);
}

// The error of a write-out: recorded in the mapping and, as an I/O error of
// the volume, through the inode error path.
static void ext4_mapping_record_error(inode* i, s64 offset, int error) {
    __filemap_set_wb_err(i->i_mapping, error);
    ext4_report_inode_error(i, __func__, __LINE__, 0, -error, "write-out at offset %lld failed (error %d)",
                            (long long)offset, error);
}

// The buffers of the folio within [off, off + len), under the folio's
// buffer lock (the walk races with bio completions on that folio).
template <typename Fn>
static void ext4_folio_buffers_walk(folio* f, size_t off, size_t len, Fn fn) {
    buffer_head* first = folio_buffers(f);
    spinlock_irqsave_guard g(&first->b_ring_lock);
    buffer_head* bh = first;
    do {
        size_t at = (size_t)(bh->b_bytes - (char*)folio_address(f));
        fn(bh, at >= off && at + bh->b_size <= off + len);
        bh = bh->b_ring_next;
    } while (bh != first);
}

// Ends the writeback of the folios of a finished bio. A folio with
// buffers ends once none of its buffers is still being written; on an
// error the bio's buffers get their write-error bit and a report.
static void ext4_bio_finish_folios(bio* b) {
    int error = blk_status_to_errno(b->bi_status);
    bvec* bv;
    bio_for_each_bvec_all(bv, b, k) {
        for (size_t done = 0; done < bv->bv_len;) {
            size_t byte = bv->bv_offset + done;
            page* pg = bv->bv_page + byte / PAGE_SIZE;
            folio* f = page_folio(pg);
            size_t off = (size_t)(pg - &f->page_) * PAGE_SIZE + byte % PAGE_SIZE;
            size_t len = min(bv->bv_len - done, folio_size(f) - off);
            done += len;
            if (!folio_buffers(f)) {
                folio_end_writeback(f);
                continue;
            }
            bool busy = false;
            ext4_folio_buffers_walk(f, off, len, [&](buffer_head* bh, bool inside) {
                if (!inside) {
                    busy |= (bh->b_state & BS_ASYNC_WRITE) != 0;
                    return;
                }
                bh->b_state &= ~BS_ASYNC_WRITE;
                if (error && !(bh->b_state & BS_WRITE_EIO)) {
                    bh->b_state |= BS_WRITE_EIO;
                    pr_err_ratelimited("Buffer I/O error on device %pg, logical block %llu\n", b->bi_bdev,
                                       (unsigned long long)bh->b_blocknr);
                }
            });
            if (!busy) folio_end_writeback(f);
        }
    }
}

// Failed bios are finished in process context (their report may sleep),
// and so are those whose blocks went into unwritten extents (their
// conversion needs a handle).
static bool ext4_io_end_needs_deferral(const ext4_io_end* io) {
    return io->error != 0 || ((io->flag & EXT4_IO_END_UNWRITTEN) && !list_empty(&io->list_vec));
}

// The completion of a record whose last reference went (process context):
// a failed record reports its error and leaves its unwritten blocks
// unwritten (they read back as zeroes); otherwise its ranges become
// written. Only then do the folios of its kept bio end.
static void ext4_io_end_complete(ext4_io_end* io) {
    inode* i = io->inode;
    handle_t* h = io->handle;
    io->handle = nullptr;
    int ret = 0;
    if (io->error) {
        ret = -EIO;
        ext4_mapping_record_error(i, io->offset, io->error);
        if (h) jbd2_reserved_handle_discard(h);
        ext4_mount_info* sbi = EXT4_SB(i->i_sb);
        if (test_opt(i->i_sb, EXT4_MOUNT_DATA_ERR_ABORT) && sbi->s_journal) jbd2_abort_journal(sbi->s_journal, -EIO);
    } else if (io->flag & EXT4_IO_END_UNWRITTEN) {
        ret = ext4_convert_unwritten_io_end_vec(h, io);
    } else if (h) {
        jbd2_reserved_handle_discard(h);
    }
    if (ret < 0 && !ext4_fs_stopped_errno(i->i_sb) && (io->flag & EXT4_IO_END_UNWRITTEN))
        ext4_msg(i->i_sb, KERN_EMERG,
                 "failed to convert unwritten extents to written extents -- potential data loss!  (inode %llu, error %d)",
                 (unsigned long long)i->i_number, ret);
    io->flag &= ~EXT4_IO_END_UNWRITTEN;
    if (io->bio) {
        ext4_bio_finish_folios(io->bio);
        bio_put(io->bio);
        io->bio = nullptr;
    }
    ext4_io_end_free(io);
}

// Failed records without conversion work (no volume queue is needed for
// their report).
static void ext4_deferred_work_fn(work_item*) {
    list_head todo;
    INIT_LIST_HEAD(&todo);
    {
        spinlock_irqsave_guard g(&deferred_lock);
        list_splice_init(&deferred_ends, &todo);
    }
    while (!list_empty(&todo)) {
        ext4_io_end* io = list_first_entry(&todo, ext4_io_end, list);
        list_del_init(&io->list);
        ext4_io_end_complete(io);
    }
}

// The inode's records waiting for conversion, completed in the order
// their bios finished.
void ext4_rsv_conversion_run(work_item* w) {
    ext4_incore_inode* ei = container_of(w, ext4_incore_inode, i_rsv_conversion_work);
    list_head todo;
    INIT_LIST_HEAD(&todo);
    {
        spinlock_irqsave_guard g(&deferred_lock);
        list_splice_init(&ei->i_rsv_conversion_list, &todo);
    }
    while (!list_empty(&todo)) {
        ext4_io_end* io = list_first_entry(&todo, ext4_io_end, list);
        list_del_init(&io->list);
        BUG_ON(!io->error && !(io->flag & EXT4_IO_END_UNWRITTEN));
        ext4_io_end_complete(io);
    }
}

// Drops a reference from interrupt context: the last one frees the record,
// or queues it for completion in process context when it needs that.
static void ext4_io_end_defer(ext4_io_end* io);

static void ext4_io_end_put_deferred(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return;
    if (!ext4_io_end_needs_deferral(io)) {
        ext4_io_end_free(io);
        return;
    }
    ext4_io_end_defer(io);
}

// Queues a record for completion in process context: conversions on the
// volume's queue, in the order the records finished.
static void ext4_io_end_defer(ext4_io_end* io) {
    inode* i = io->inode;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    spinlock_irqsave_guard g(&deferred_lock);
    if (!(io->flag & EXT4_IO_END_UNWRITTEN) || !sbi->rsv_conversion_wq) {
        list_add_tail(&io->list, &deferred_ends);
        queue_work(system_wq, &deferred_work);
        return;
    }
    ext4_incore_inode* ei = EXT4_I(i);
    if (list_empty(&ei->i_rsv_conversion_list)) queue_work(sbi->rsv_conversion_wq, &ei->i_rsv_conversion_work);
    list_add_tail(&io->list, &ei->i_rsv_conversion_list);
}

// The blocks of [pos, pos + len), just added to the bio being built, went
// into unwritten extents: the bio's record converts them when it is done,
// in the reserved handle *rsv when the record has none yet.
int ext4_io_note_unwritten(ext4_write_submit* io, s64 pos, u64 len, handle_t** rsv) {
    auto* end = (ext4_io_end*)io->io_bio->bi_private;
    if (!list_empty(&end->list_vec)) {
        ext4_io_end_vec* v = ext4_io_end_last_vec(end);
        if (v->offset + (s64)v->size == pos) {
            v->size += len;
            return 0;
        }
    }
    ext4_io_end_vec* v = ext4_io_end_add_vec(end);
    if (IS_ERR(v)) return (int)PTR_ERR(v);
    v->offset = pos;
    v->size = len;
    end->flag |= EXT4_IO_END_UNWRITTEN;
    if (!end->handle && rsv && *rsv) {
        end->handle = *rsv;
        *rsv = nullptr;
    }
    return 0;
}

// Drops the submitter's reference in process context; the last one
// completes a record that needs it. Gives the completion's error.
int ext4_io_end_put(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return 0;
    int err = io->error;
    // A conversion starts its reserved handle, which the submitter may not
    // be inside of: the queue runs it.
    if (io->flag & EXT4_IO_END_UNWRITTEN) ext4_io_end_defer(io);
    else if (ext4_io_end_needs_deferral(io)) ext4_io_end_complete(io);
    else ext4_io_end_free(io);
    return err;
}

static void ext4_end_bio(bio* b) {
    auto* io = (ext4_io_end*)b->bi_private;
    if (WARN_ONCE(!io, "io_end is NULL: %pg: sector %Lu len %u err %d\n", b->bi_bdev,
                  (unsigned long long)b->bi_iter.bi_sector, bio_sectors(b), blk_status_to_errno(b->bi_status))) {
        ext4_bio_finish_folios(b);
        bio_put(b);
        return;
    }
    b->bi_end_io = nullptr;
    io->error = blk_status_to_errno(b->bi_status);
    if (io->error)
        pr_warn_ratelimited("EXT4-fs warning: I/O error %d writing to inode %llu starting block %llu)\n", io->error,
                            (unsigned long long)io->inode->i_number,
                            (unsigned long long)(b->bi_iter.bi_sector >> (io->inode->i_sb->s_blocksize_bits - 9)));
    if (ext4_io_end_needs_deferral(io)) {
        // The record keeps the bio: its folios end after the report.
        ext4_io_end_put_deferred(io);
        return;
    }
    // The reference goes first: the inode may go once the folios have ended.
    io->bio = nullptr;
    ext4_io_end_put_deferred(io);
    ext4_bio_finish_folios(b);
    bio_put(b);
}

void ext4_io_submit_setup(ext4_write_submit* io, wb_control* wbc) {
    io->io_wbc = wbc;
    io->io_bio = nullptr;
    io->io_next_block = 0;
    atomic_set(&io->io_pending, 1);
    init_completion(&io->io_done);
}

// Sends the last bio and waits until every bio of the pass has finished.
void ext4_io_submit_wait(ext4_write_submit* io) {
    ext4_io_flush_bio(io);
    if (!atomic_dec_and_test(&io->io_pending)) wait_for_completion(&io->io_done);
}

// Sends the bio being gathered and drops the submitter's reference to its
// record.
void ext4_io_flush_bio(ext4_write_submit* io) {
    bio* b = io->io_bio;
    if (!b) return;
    io->io_bio = nullptr;
    auto* end = (ext4_io_end*)b->bi_private;
    submit_bio(b);
    ext4_io_end_put(end);
}

// Adds len bytes of the folio from off, which go to disk block pblk on, to
// the bio being gathered, or to a new one when they do not continue it.
void ext4_folio_submit_write(ext4_write_submit* io, inode* i, folio* f, size_t off, size_t len, u64 pblk) {
    super_block* sb = i->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    if (io->io_bio && (pblk != io->io_next_block || !bio_add_folio(io->io_bio, f, len, off))) ext4_io_flush_bio(io);
    if (!io->io_bio) {
        u32 op = REQ_OP_WRITE | (io->io_wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0);
        bio* b = bio_alloc((bdev*)sb->s_bdev, BIO_MAX_VECS, op, GFP_NOFS);
        b->bi_iter.bi_sector = (sector_t)(pblk << (bits - 9));
        ext4_io_end* end = ext4_io_end_alloc(i);
        atomic_inc(&end->count);  // the bio's
        end->bio = b;
        end->submit = io;
        atomic_inc(&io->io_pending);
        end->offset = folio_pos(f) + (s64)off;
        b->bi_private = end;
        b->bi_end_io = ext4_end_bio;
        bio_add_folio_nofail(b, f, len, off);
        io->io_bio = b;
    }
    ((ext4_io_end*)io->io_bio->bi_private)->size += len;
    io->io_next_block = pblk + (len >> bits);
    // The folio's writeback ends when none of its buffers is still out.
    if (folio_buffers(f))
        ext4_folio_buffers_walk(f, off, len, [](buffer_head* bh, bool inside) {
            if (inside) bh->b_state |= BS_ASYNC_WRITE;
        });
}

static int __init ext4_pageio_init() {
    spin_lock_init(&deferred_lock);
    INIT_LIST_HEAD(&deferred_ends);
    INIT_WORK(&deferred_work, ext4_deferred_work_fn);
    return 0;
}
fs_initcall(ext4_pageio_init);
