// Write-out through I/O end records, one for each handle pass of the
// write-out: the dirty buffers whose blocks continue the run on disk of
// the buffers before them join one bio, which goes out when the run
// breaks or the bio is full; its completion ends the writeback of its
// folios; a data-integrity pass ends when all of its records have, while
// background write-back leaves them in flight. A failed bio
// records its error in the mapping (fsync and close report it) and in the
// super block's write-back error sequence (syncfs reports it) as it
// completes, and marks its buffers. Blocks written into unwritten extents
// are converted to written ones on the volume's "ext4-rsv-conversion"
// queue once their bio completed, and only then do their folios end
// writeback; so are failed records on a volume mounted with
// data_err=abort, whose completion aborts the journal.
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

// Guards the inodes' conversion lists against bio completions.
spinlock_t deferred_lock;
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

// A record starts with the submitter's reference; each of its bios takes
// another.
ext4_io_end* ext4_io_end_alloc(inode* i, gfp_t gfp) {
    auto* io = (ext4_io_end*)kmem_cache_zalloc(io_end_cachep, gfp);
    if (!io) return nullptr;
    INIT_LIST_HEAD(&io->list);
    INIT_LIST_HEAD(&io->list_vec);
    io->inode = i;
    atomic_set(&io->count, 1);
    return io;
}

static void ext4_bio_finish_folios(bio* b);

// Frees a record after the folios of the bios it kept; the pass that made
// it ends with its last record.
static void ext4_io_end_free(ext4_io_end* io) {
    ext4_write_submit* sub = io->submit;
    BUG_ON(!list_empty(&io->list));
    BUG_ON(io->flag & EXT4_IO_END_UNWRITTEN);
    WARN_ON(io->handle);
    for (bio* b = io->bio; b;) {
        bio* next = (bio*)b->bi_private;
        ext4_bio_finish_folios(b);
        bio_put(b);
        b = next;
    }
    io->bio = nullptr;
    ext4_io_end_vec *v, *n;
    list_for_each_entry_safe(v, n, &io->list_vec, list) {
        list_del(&v->list);
        kmem_cache_free(io_end_vec_cachep, v);
    }
    kmem_cache_free(io_end_cachep, io);
    if (sub && atomic_dec_and_test(&sub->io_pending)) complete(&sub->io_done);
}

// The error of a write-out, in the mapping and its super block's
// sequence (interrupt context: nothing here sleeps).
static void ext4_mapping_record_error(page_cache_mapping* m, int error) { mapping_record_error(m, error); }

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
            if (error) ext4_mapping_record_error(folio_mapping(f), error);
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

// Records whose blocks went into unwritten extents finish in process
// context (their conversion needs a handle), and so do failed ones whose
// completion aborts the journal.
static bool ext4_io_end_needs_deferral(const ext4_io_end* io) {
    if ((io->flag & EXT4_IO_END_UNWRITTEN) && !list_empty(&io->list_vec)) return true;
    super_block* sb = io->inode->i_sb;
    return (io->flag & EXT4_IO_END_FAILED) && test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT) && !ext4_fs_stopped_errno(sb);
}

// The completion of a record whose last reference went (process context):
// a failed record leaves its unwritten blocks unwritten (they read back as
// zeroes); otherwise its ranges become written. Only then do the folios of
// its kept bio end.
static int ext4_io_end_complete(ext4_io_end* io) {
    inode* i = io->inode;
    handle_t* h = io->handle;
    io->handle = nullptr;
    int ret = 0;
    if (io->flag & EXT4_IO_END_FAILED) {
        ret = -EIO;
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
    ext4_io_end_free(io);
    return ret;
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
        BUG_ON(!(io->flag & (EXT4_IO_END_FAILED | EXT4_IO_END_UNWRITTEN)));
        ext4_io_end_complete(io);
    }
}

// Queues a record for completion on the volume's conversion queue, in the
// order the records finished.
static void ext4_io_end_defer(ext4_io_end* io) {
    inode* i = io->inode;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    spinlock_irqsave_guard g(&deferred_lock);
    ext4_incore_inode* ei = EXT4_I(i);
    if (list_empty(&ei->i_rsv_conversion_list)) queue_work(sbi->rsv_conversion_wq, &ei->i_rsv_conversion_work);
    list_add_tail(&io->list, &ei->i_rsv_conversion_list);
}

// Drops a reference from interrupt context: the last one frees the record,
// or queues it for completion in process context when it needs that.
static void ext4_io_end_put_deferred(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return;
    if (!ext4_io_end_needs_deferral(io)) {
        ext4_io_end_free(io);
        return;
    }
    WARN_ON(!(io->flag & (EXT4_IO_END_FAILED | EXT4_IO_END_UNWRITTEN)));
    WARN_ON((io->flag & EXT4_IO_END_UNWRITTEN) && !io->handle && EXT4_SB(io->inode->i_sb)->s_journal);
    WARN_ON(!io->bio);
    ext4_io_end_defer(io);
}

// Drops the submitter's reference in process context; the last one
// completes a record that needs it. Gives the completion's error.
int ext4_io_end_put(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return 0;
    // A conversion starts its reserved handle, which the submitter may be
    // inside of: the queue runs it.
    if (io->flag & EXT4_IO_END_UNWRITTEN) {
        ext4_io_end_defer(io);
        return 0;
    }
    if (ext4_io_end_needs_deferral(io)) return ext4_io_end_complete(io);
    ext4_io_end_free(io);
    return 0;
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
    int error = blk_status_to_errno(b->bi_status);
    if (error) {
        pr_warn_ratelimited("EXT4-fs warning: I/O error %d writing to inode %llu starting block %llu)\n", error,
                            (unsigned long long)io->inode->i_number,
                            (unsigned long long)(b->bi_iter.bi_sector >> (io->inode->i_sb->s_blocksize_bits - 9)));
        io->flag |= EXT4_IO_END_FAILED;
        ext4_mapping_record_error(io->inode->i_mapping, error);
    }
    if (ext4_io_end_needs_deferral(io)) {
        // The record keeps the bio: its folios end after the conversion
        // or the journal's abort.
        b->bi_private = __atomic_exchange_n(&io->bio, b, __ATOMIC_ACQ_REL);
        ext4_io_end_put_deferred(io);
        return;
    }
    // The reference goes first: the inode may go once the folios have ended.
    ext4_io_end_put_deferred(io);
    ext4_bio_finish_folios(b);
    bio_put(b);
}

void ext4_io_submit_setup(ext4_write_submit* io, wb_control* wbc) {
    io->io_wbc = wbc;
    io->io_bio = nullptr;
    io->io_end = nullptr;
    io->io_next_block = 0;
    atomic_set(&io->io_pending, 1);
    init_completion(&io->io_done);
}

// The record of the next handle pass. A data-integrity pass waits for it at
// its end; background write-back leaves it to the folios' write-back state.
ext4_io_end* ext4_io_submit_new_end(ext4_write_submit* io, inode* i) {
    ext4_io_end* end = ext4_io_end_alloc(i, GFP_KERNEL);
    if (!end) return nullptr;
    if (io->io_wbc->sync_mode == WB_SYNC_ALL) {
        end->submit = io;
        atomic_inc(&io->io_pending);
    }
    io->io_end = end;
    return end;
}

// Sends what is gathered and waits until every record the pass waits for
// has finished.
void ext4_io_submit_wait(ext4_write_submit* io) {
    ext4_io_flush_bio(io);
    if (!atomic_dec_and_test(&io->io_pending)) wait_for_completion(&io->io_done);
}

// Sends the bio being gathered.
void ext4_io_flush_bio(ext4_write_submit* io) {
    bio* b = io->io_bio;
    if (!b) return;
    io->io_bio = nullptr;
    if (io->io_wbc->sync_mode == WB_SYNC_ALL) b->bi_opf |= REQ_SYNC;
    submit_bio(b);
}

// Adds a buffer of the folio (at byte off) to the bio being gathered, or
// to a new one when its block does not continue that bio.
static void ext4_io_add_buffer(ext4_write_submit* io, folio* f, buffer_head* bh, size_t off) {
    if (io->io_bio && bh->b_blocknr != io->io_next_block) ext4_io_flush_bio(io);
    for (int tries = 0;; tries++) {
        if (!io->io_bio) {
            super_block* sb = io->io_end->inode->i_sb;
            bio* b = bio_alloc((bdev*)sb->s_bdev, BIO_MAX_VECS, REQ_OP_WRITE, GFP_NOIO);
            b->bi_iter.bi_sector = (sector_t)(bh->b_blocknr << (sb->s_blocksize_bits - 9));
            atomic_inc(&io->io_end->count);  // the bio's
            b->bi_private = io->io_end;
            b->bi_end_io = ext4_end_bio;
            b->bi_write_hint = io->io_end->inode->i_write_hint;
            io->io_bio = b;
            io->io_next_block = bh->b_blocknr;
        }
        if (bio_add_folio(io->io_bio, f, bh->b_size, off)) break;
        BUG_ON(tries);
        ext4_io_flush_bio(io);
    }
    io->io_next_block++;
}

// Writes the mapped dirty buffers of a locked folio of which len bytes are
// valid; buffers waiting for disk space stay dirty and keep the folio
// dirty for a later pass.
void ext4_folio_submit_write(ext4_write_submit* io, folio* f, size_t len) {
    if (len < folio_size(f)) folio_zero_segment_clean(f, len, folio_size(f));
    buffer_head* head = folio_buffers(f);
    BUG_ON(!head);
    bool keep = false;
    int nr = 0;
    ext4_folio_buffers_walk(f, 0, folio_size(f), [&](buffer_head* bh, bool) {
        size_t at = (size_t)(bh->b_bytes - (char*)folio_address(f));
        unsigned long st = READ_ONCE(bh->b_state);
        if (at >= len) {
            __atomic_fetch_and(&bh->b_state, ~BS_DIRTY, __ATOMIC_SEQ_CST);
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
            return;
        }
        if (!(st & BS_DIRTY) || (st & BS_DELAYED) || !(st & BS_MAPPED) || (st & BS_UNWRITTEN)) {
            if (!(st & BS_MAPPED)) st = __atomic_and_fetch(&bh->b_state, ~BS_DIRTY, __ATOMIC_SEQ_CST);
            // Dirty again, or still the journal's to write: a later pass.
            if ((st & BS_DIRTY) || ((st & (1ul << BH_JBD)) && (st & (1ul << BH_JBDDirty)))) keep = true;
            return;
        }
        __atomic_fetch_and(&bh->b_state, ~(BS_NEW | BS_DIRTY), __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&bh->b_state, BS_ASYNC_WRITE, __ATOMIC_SEQ_CST);
        nr++;
    });
    if (keep && !folio_test_dirty(f)) folio_redirty_for_writepage(io->io_wbc, f);
    __folio_start_writeback(f, keep);
    if (!nr) {
        folio_end_writeback(f);
        return;
    }
    size_t at = 0;
    buffer_head* bh = head;
    do {
        if (READ_ONCE(bh->b_state) & BS_ASYNC_WRITE) ext4_io_add_buffer(io, f, bh, at);
        at += bh->b_size;
        bh = bh->b_ring_next;
    } while (bh != head);
}

static int __init ext4_pageio_init() {
    spin_lock_init(&deferred_lock);
    return 0;
}
fs_initcall(ext4_pageio_init);
