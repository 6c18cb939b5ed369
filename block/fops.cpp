// Block-device files: open and release, seek, buffered and direct reads
// and writes, fsync, fallocate, mmap and the ioctls; and the page-cache
// operations of the device's inode, which map file block n to device
// block n.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/capability.h>
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/kernel.h>
#include <orvex/migrate.h>
#include <orvex/mpage.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/writeback.h>

#include "blk.h"

// ---- page-cache operations ----

static void blkdev_folio_read_end(bio* b) {
    // The submitter stored the folio here and left it locked. On failure the folio is unlocked
    // without being marked up to date, which is how waiters learn that the read failed.
    folio* f = (folio*)b->bi_private;
    if (!b->bi_status) folio_mark_uptodate(f);
    folio_unlock(f);
    bio_put(b);
}

// Reads a whole folio of the device (the part inside the device; the rest
// is zeroed).
// A folio that carries buffers may hold blocks that are newer than the
// device (dirty) or already read: only the blocks not up to date are read,
// one buffer at a time.
static int blkdev_read_folio_buffers(folio* f, buffer_head* head) {
    // Stays true only if no buffer read fails. A failure shows in the folio's missing up-to-date
    // mark, not in the return value, which is 0 either way.
    bool all = true;
    buffer_head* bh = head;
    do {
        if (!(bh->b_state & BS_UPTODATE)) {
            if (!(bh->b_state & BS_MAPPED)) {
                memset(bh->b_bytes, 0, bh->b_size);
                bh->b_state |= BS_UPTODATE;
            } else {
                // The state is tested again under the buffer lock, because another reader may have
                // finished this block after the first test.
                bh_lock(bh);
                if (!(bh->b_state & BS_UPTODATE) && __bh_read(bh, 0, true)) all = false;
                else if (bh->b_state & BS_LOCKED) unlock_buffer(bh);
            }
        }
        bh = bh->b_ring_next;
    } while (bh != head);
    if (all) folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

static int blkdev_read_folio(file*, folio* f) {
    inode* i = folio_mapping(f)->host;
    bdev* bd = I_BDEV(i);
    // A folio with buffers must not be read whole: that would overwrite dirty blocks with older
    // device contents.
    if (buffer_head* head = folio_buffers(f)) return blkdev_read_folio_buffers(f, head);
    s64 pos = (s64)folio_index(f) << PAGE_SHIFT;
    s64 size = i_size_read(i);
    // A folio wholly past the end of the device needs no I/O: it is zeroed, marked and unlocked
    // here.
    if (pos >= size) {
        folio_zero_segment_clean(f, 0, folio_size(f));
        folio_mark_uptodate(f);
        folio_unlock(f);
        return 0;
    }
    // Only the part inside the device is read. With 4096-byte pages and a device of 10240 bytes,
    // folio 2 starts at 8192, so 2048 bytes are read and the other 2048 zeroed. The zeroing comes
    // before submission because completion marks the whole folio up to date.
    size_t len = (size_t)min<s64>(folio_size(f), size - pos);
    if (len < folio_size(f)) folio_zero_segment_clean(f, len, folio_size(f));
    // GFP_NOIO keeps the allocation from starting further I/O to reclaim memory while the folio is
    // locked.
    bio* b = bio_alloc(bd->bd_disk->part0 == bd ? bd : bd, 1, REQ_OP_READ, GFP_NOIO);
    b->bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
    b->bi_end_io = blkdev_folio_read_end;
    b->bi_private = f;
    bio_add_folio_nofail(b, f, len, 0);
    // From here the folio belongs to the completion handler, which may already have unlocked it
    // when this call returns.
    submit_bio(b);
    return 0;
}

static void blkdev_folio_write_end(bio* b) {
    folio* f = (folio*)b->bi_private;
    // The error is recorded before writeback ends, so that a waiter woken by the next line finds
    // it in the mapping.
    if (b->bi_status) __filemap_set_wb_err(folio_mapping(f), blk_status_to_errno(b->bi_status));
    folio_end_writeback(f);
    bio_put(b);
}

// Device block n is file block n.
static int blkdev_get_block(inode* i, u64 block, buffer_head* bh, int) {
    bh->b_device = I_BDEV(i);
    bh->b_blocknr = block;
    // An atomic OR, so that a concurrent change to another state bit is not lost.
    __atomic_fetch_or(&bh->b_state, BS_MAPPED, __ATOMIC_SEQ_CST);
    return 0;
}

static int blkdev_write_pages(page_cache_mapping* m, void* arg) {
    auto* wbc = (wb_control*)arg;
    inode* i = m->host;
    bdev* bd = I_BDEV(i);
    blk_plug_record plug;
    // Bios submitted under the plug can be held back and merged, and are sent at the latest when
    // it is finished.
    blk_start_plug(&plug);
    folio* f = nullptr;
    int error = 0;
    bool wrote = false;
    // The iterator gets the previous folio back on each call and returns the next one locked. The
    // loop has no early exit, so the iterator reaches its own end and can finish its bookkeeping.
    while ((f = writeback_iter(m, wbc, f, &error))) {
        s64 pos = (s64)folio_index(f) << PAGE_SHIFT;
        s64 size = i_size_read(i);
        if (pos >= size) {
            folio_unlock(f);
            continue;
        }
        wrote = true;
        // A folio with buffers writes only its dirty buffers: the others
        // may hold blocks never read or contents a journal has not
        // committed yet.
        if (folio_buffers(f)) {
            // This call takes over the locked folio, unlocking included, so the loop goes straight
            // on. Only the first error is kept.
            int e = block_write_folio(f, wbc, blkdev_get_block);
            if (e && !error) error = e;
            continue;
        }
        size_t len = (size_t)min<s64>(folio_size(f), size - pos);
        // The writeback mark must be set before the unlock: whoever locks the folio next then sees
        // that a write is in flight.
        folio_start_writeback(f);
        folio_unlock(f);
        // Data-integrity writeback is tagged synchronous because a caller waits for it; background
        // writeback is not.
        bio* b = bio_alloc(bd, 1, REQ_OP_WRITE | (wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0), GFP_NOIO);
        b->bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
        b->bi_end_io = blkdev_folio_write_end;
        b->bi_private = f;
        bio_add_folio_nofail(b, f, len, 0);
        submit_bio(b);
    }
    blk_finish_plug(&plug);
    // Marked once the writes are sent, so that a flush that clears the
    // mark comes after them.
    if (wrote) bdev_mark_unflushed(bd);
    return error;
}

static u64 bdev_map_block(page_cache_mapping*, u64 block) { return block; }

static void blkdev_readahead(void* rq) { mpage_readahead((readahead_request*)rq, blkdev_get_block); }

// File byte n is device byte n: one mapped extent from the block holding
// pos to the end of the device, carried by buffer heads.
int bdev_iomap_map(inode* i, s64 pos, s64, unsigned, iomap_extent* map, iomap_extent*) {
    bdev* bd = I_BDEV(i);
    s64 size = i_size_read(i);
    if (pos >= size) return -EIO;
    // Rounds down to a logical block. With 512-byte blocks, pos 1300 gives start 1024, and on a
    // device of 10240 bytes the extent is 9216 bytes long.
    s64 start = pos & ~((s64)bdev_logical_block_size(bd) - 1);
    map->device = bd;
    map->offset = start;
    map->addr = (u64)start;
    map->length = (u64)(size - start);
    map->type = MAP_MAPPED;
    map->flags = MAP_F_BUFFER_HEAD;
    return 0;
}

// No end step is needed, since mapping allocates and reserves nothing.
const iomap_map_ops bdev_iomap_ops = {.map_begin = bdev_iomap_map, .map_end = nullptr};

// Buffers of the device's blocks go with their folio when nothing holds
// them.
static bool blkdev_release_folio(folio* f, gfp_t) { return folio_release_buffers(f); }

static void blkdev_invalidate_folio(folio* f, size_t offset, size_t len) {
    buffer_head* head = folio_buffers(f);
    if (!head) return;
    // Only buffers lying wholly inside the range are dropped. With 1024-byte buffers, offset 512
    // and length 3584, stop is 4096: the first buffer starts before the offset and is kept, and
    // the next three are cleared.
    size_t start = 0, stop = offset + len;
    buffer_head* bh = head;
    do {
        size_t end = start + bh->b_size;
        if (end > stop) break;
        if (start >= offset) {
            // The buffer lock waits out any I/O on the block before its state is wiped.
            bh_lock(bh);
            // Clearing the dirty bit discards the data: writeback of a folio with buffers writes
            // only dirty ones.
            bh->b_state &= ~(BS_DIRTY | BS_MAPPED | BS_UPTODATE | BS_SUBMITTED | BS_NEW | BS_DELAYED | BS_UNWRITTEN);
            bh->b_device = nullptr;
            unlock_buffer(bh);
        }
        start = end;
        bh = bh->b_ring_next;
    } while (bh != head);
    // The buffers can be detached only when the whole folio goes; after a partial invalidation the
    // remaining ones are still needed.
    if (offset == 0 && len >= folio_size(f)) folio_release_buffers(f);
}

const mapping_operations def_blk_aops = {
    .read_folio = blkdev_read_folio,
    .write_pages = blkdev_write_pages,
    // A folio dirtied whole (a shared mapping's store) dirties its buffers
    // too: writing it back writes only the dirty ones.
    .dirty_folio = block_dirty_folio,
    .readahead = blkdev_readahead,
    .invalidate_folio = blkdev_invalidate_folio,
    .release_folio = blkdev_release_folio,
    .dirty_writeback_state = block_folio_dirty_writeback_state,
    // File systems hold references on the buffers of their metadata: a
    // folio whose buffers are in use stays where it is.
    .migrate_folio = buffer_migrate_folio_norefs,
    .map_block = bdev_map_block,
};

// ---- direct I/O ----

struct blkdev_dio {
    io_cb* cb;
    task_struct* waiter;
    // Counts bytes submitted, not bytes completed, so it is a valid result only when status is
    // clear.
    size_t size;
    // One reference for the submitter and one for each bio in flight.
    atomic_t ref;
    unsigned flags;  // 0x1 dirty the user pages after a read, 0x2 synchronous
    blk_status_t status;
    completion done;
};

// The bytes done, or the first failing bio's error.
static long blkdev_dio_result(const blkdev_dio* dio) {
    // One failed bio hides the whole count: if the second of three fails, the caller gets the
    // error and not a partial length.
    return dio->status ? blk_status_to_errno(dio->status) : (long)dio->size;
}

// The last reference wakes a synchronous submitter, or reports to an
// asynchronous request's control block and frees the record.
static void blkdev_dio_put(blkdev_dio* dio) {
    if (!atomic_dec_and_test(&dio->ref)) return;
    if (dio->flags & 0x2) {
        // A synchronous record lives on the submitter's stack and may vanish once the waiter
        // wakes, so nothing may touch it after this call.
        complete(&dio->done);
        return;
    }
    io_cb* cb = dio->cb;
    // The result is taken before the record is freed, and the callback comes last because it may
    // end the life of the control block.
    long res = blkdev_dio_result(dio);
    kfree(dio);
    cb->ki_complete(cb, res);
}

static void blkdev_dio_end_io(bio* b) {
    auto* dio = (blkdev_dio*)b->bi_private;
    if (b->bi_status && !dio->status) dio->status = b->bi_status;
    // Only pages pinned from a user buffer are the bio's to give back; a
    // kernel buffer's pages were lent without references.
    if (bio_flagged(b, BIO_PAGE_PINNED)) bio_release_pages_dirty(b, dio->flags & 0x1);
    bio_put(b);
    // Must come last: the flags are read above, and after this put the record may be gone.
    blkdev_dio_put(dio);
}

static long bdev_file_direct_io(io_cb* cb, iov_iter* it) {
    file* f = cb->ki_filp;
    bdev* bd = I_BDEV(f->mapping->host);
    size_t count = iov_iter_count(it);
    if (!count) return 0;
    unsigned lbs = bdev_logical_block_size(bd);
    // The OR tests both values at once. With 512-byte blocks, position 4096 and count 1000 leave
    // 488 in the low bits and are refused.
    if ((cb->ki_pos | (s64)count) & (lbs - 1)) return -EINVAL;
    bool write = it->data_source;
    u32 opf = write ? (REQ_OP_WRITE | REQ_SYNC | 0x8000u) : REQ_OP_READ;
    // Forced unit access makes each bio's data durable by the time it completes, with no separate
    // flush.
    if (write && (cb->ki_flags & IOF_DSYNC)) opf |= REQ_FUA;
    if (cb->ki_flags & IOF_NOWAIT) opf |= REQ_NOWAIT;
    // An atomic write must fit in one bio. Counting up to one page more than the limit tells an
    // exact fit from an overrun.
    if ((cb->ki_flags & IOF_ATOMIC) && iov_iter_npages(it, BIO_MAX_VECS + 1) > (int)BIO_MAX_VECS) return -EINVAL;
    // A request with a completion routine is asynchronous: its record lives
    // until the last bio ends.
    bool sync = !cb->ki_complete;
    // The synchronous record can live on the stack because this function does not return before
    // the last bio has ended.
    blkdev_dio on_stack{};
    blkdev_dio* dio = &on_stack;
    if (!sync) {
        dio = (blkdev_dio*)kzalloc(sizeof(*dio), GFP_KERNEL);
        if (!dio) return -ENOMEM;
    }
    dio->cb = cb;
    dio->waiter = sync ? current : nullptr;
    // The submitter's own reference keeps the count above zero while bios are still being added,
    // even if the early ones have already ended.
    atomic_set(&dio->ref, 1);
    init_completion(&dio->done);
    // The device fills user pages behind the CPU's back on a read, so they must be marked dirty; a
    // write leaves them unchanged.
    dio->flags = ((!write && user_backed_iter(it)) ? 0x1 : 0) | (sync ? 0x2 : 0);
    s64 pos = cb->ki_pos;
    long ret = 0;
    while (iov_iter_count(it)) {
        int nr = iov_iter_npages(it, BIO_MAX_VECS);
        bio* b = bio_alloc(bd, (unsigned short)max(nr, 1), opf, GFP_KERNEL);
        b->bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
        b->bi_private = dio;
        b->bi_end_io = blkdev_dio_end_io;
        b->bi_ioprio = 0;
        if (cb->ki_flags & IOF_ATOMIC) b->bi_opf |= REQ_ATOMIC;
        int err = bio_fill_from_iter(b, it, lbs - 1);
        // This bio was never submitted and holds no reference on the record, so a plain put is
        // enough. Earlier bios carry on.
        if (err) {
            bio_put(b);
            if (!ret) ret = err;
            break;
        }
        // The size must be read now, because the bio may be completed and freed as soon as it is
        // submitted.
        size_t n = b->bi_iter.bi_size;
        if (write) current->ioac.write_bytes += n;
        pos += (s64)n;
        dio->size += n;
        // Taken before submission: a bio that ended at once would otherwise drop a reference it
        // never had.
        atomic_inc(&dio->ref);
        submit_bio(b);
        // A request that must not wait sends one bio at most. What was sent still counts, since
        // the error is returned only when nothing was.
        if ((cb->ki_flags & IOF_NOWAIT) && iov_iter_count(it)) {
            if (!ret) ret = -EAGAIN;
            break;
        }
    }
    if (!sync) {
        // Nothing submitted: the error is the caller's to report.
        if (!dio->size) {
            kfree(dio);
            return ret;
        }
        // Drops the submitter's reference. If the bios have all ended already, the completion
        // routine runs right here, so the record and the control block must not be used
        // afterwards.
        blkdev_dio_put(dio);
        return -EIOCBQUEUED;
    }
    // If this was the last reference, no bio is left to signal the completion, and waiting would
    // hang.
    if (!atomic_dec_and_test(&dio->ref)) wait_for_completion_io(&dio->done);
    if (dio->status) return blkdev_dio_result(dio);
    if (ret && !dio->size) return ret;
    return (long)dio->size;
}

// ---- reads and writes ----

static long bdev_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    s64 size = i_size_read(i);
    s64 pos = cb->ki_pos;
    if (pos >= size) return 0;
    size_t count = iov_iter_count(to);
    size_t shorted = 0;
    // Trims the request to the end of the device: with 10240 bytes, a read of 4096 at 8192 hides
    // 2048 and reads 2048. Later exits go through reexpand, which restores the hidden count for
    // the caller.
    if ((s64)count > size - pos) {
        shorted = count - (size_t)(size - pos);
        to->count -= shorted;
    }
    long ret = 0;
    if (!iov_iter_count(to)) goto reexpand;
    if (cb->ki_flags & IOF_DIRECT) {
        // Dirty cached data must reach the device first, or the direct read would return older
        // contents. The end of the range is inclusive, hence the -1.
        ret = filemap_write_and_wait_range(f->mapping, pos, pos + (s64)iov_iter_count(to) - 1);
        if (ret < 0) goto reexpand;
        size_t before = iov_iter_count(to);
        ret = bdev_file_direct_io(cb, to);
        if (ret > 0) {
            cb->ki_pos += ret;
        } else if (ret < 0 && ret != -EIOCBQUEUED) {
            // Gives the consumed bytes back after a failure. A queued request is left alone
            // because its bios are still working on the buffer.
            iov_iter_revert(to, before - iov_iter_count(to));
        }
        goto reexpand;
    }
    // Shared, so that readers run together but not alongside fallocate, which holds the lock
    // exclusively while it drops and zeroes blocks.
    down_read(&i->i_rwsem);
    ret = filemap_read(cb, to, 0);
    up_read(&i->i_rwsem);
reexpand:
    to->count += shorted;
    return ret;
}

static long bdev_file_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    bdev* bd = I_BDEV(i);
    s64 size = i_size_read(i);
    if (bdev_read_only(bd)) return -EPERM;
    if (i->i_attr_flags & 0x100) return -ETXTBSY;
    // Tested before the position, so an empty write at the end of the device returns 0 and not
    // -ENOSPC.
    if (!iov_iter_count(from)) return 0;
    if (cb->ki_pos >= size) return -ENOSPC;
    // True only when NOWAIT is set without DIRECT: a buffered write may have to wait, so it is
    // refused.
    if ((cb->ki_flags & (IOF_NOWAIT | IOF_DIRECT)) == IOF_NOWAIT) return -EOPNOTSUPP;
    size_t shorted = 0;
    if ((cb->ki_flags & IOF_ATOMIC)) {
        int err = generic_atomic_write_valid(cb, from);
        if (err) return err;
    }
    if ((s64)iov_iter_count(from) > size - cb->ki_pos) {
        // Other writes are shortened at the end of the device, but an atomic write is all or
        // nothing.
        if (cb->ki_flags & IOF_ATOMIC) return -EINVAL;
        shorted = iov_iter_count(from) - (size_t)(size - cb->ki_pos);
        from->count -= shorted;
    }
    long ret = file_update_time(f);
    if (ret) goto out;
    if (cb->ki_flags & IOF_DIRECT) {
        s64 start = cb->ki_pos;
        // Cached pages over the range are written out and dropped before the direct write. -EBUSY
        // means some could not be dropped, and the data then goes through the page cache instead,
        // which keeps both views consistent.
        ret = filemap_invalidate_pages(f->mapping, start, start + (s64)iov_iter_count(from) - 1,
                                       cb->ki_flags & IOF_NOWAIT);
        if (ret && ret != -EBUSY) goto out;
        if (!ret) {
            ret = bdev_file_direct_io(cb, from);
            if (ret > 0) {
                bdev_mark_unflushed(bd);
                // Drops pages that readers may have brought in during the write with the old
                // contents.
                invalidate_mapping_pages(f->mapping, (unsigned long)(start >> PAGE_SHIFT),
                                         (unsigned long)((start + ret - 1) >> PAGE_SHIFT));
                cb->ki_pos += ret;
            }
            // A direct write that stopped short falls through, and the rest is written through the
            // page cache.
            if (ret < 0 || !iov_iter_count(from)) goto out;
        }
    }
    {
        down_read(&i->i_rwsem);
        long b = iomap_file_buffered_write(cb, from, &bdev_iomap_ops, nullptr, nullptr);
        up_read(&i->i_rwsem);
        // After a partial direct write, both parts are combined into one result; otherwise,
        // including after -EBUSY, the buffered result stands alone.
        ret = ret > 0 ? direct_write_fallback(cb, from, ret, b) : b;
    }
    if (ret > 0) {
        // The position has already moved past the data, so the range is counted backwards: ret
        // 4096 and position 12288 give bytes 8192 to 12287. DSYNC waits for the writes, while
        // UNCACHED only starts them.
        if ((cb->ki_flags & IOF_DSYNC))
            filemap_write_and_wait_range(f->mapping, cb->ki_pos - ret, cb->ki_pos - 1);
        else if (cb->ki_flags & IOF_UNCACHED)
            filemap_fdatawrite_range(f->mapping, cb->ki_pos - ret, cb->ki_pos - 1);
    }
out:
    from->count += shorted;
    return ret;
}

static s64 bdev_file_seek(file* f, s64 offset, int whence) {
    inode* i = f->mapping->host;
    down_write(&i->i_rwsem);
    // The size is passed twice: as the largest position allowed and as the end that SEEK_END
    // counts from.
    s64 r = generic_file_llseek_size(f, offset, whence, i_size_read(i), i_size_read(i));
    up_write(&i->i_rwsem);
    return r;
}

static int bdev_file_fsync(file* f, s64 start, s64 end, int) {
    bdev* bd = I_BDEV(f->mapping->host);
    // The pages must reach the device before the flush, which covers only writes already
    // completed.
    long err = filemap_write_and_wait_range(f->mapping, start, end);
    if (err) return (int)err;
    int e = blkdev_issue_flush(bd);
    // A device without flush support has nothing to flush, so this counts as success.
    return e == -EOPNOTSUPP ? 0 : e;
}

// ---- open and release ----

static unsigned bdev_file_open_mode(file* f) {
    unsigned mode = 0;
    if (f->mode & FM_READ) mode |= BLK_OPEN_READ;
    if (f->mode & FM_WRITE) mode |= BLK_OPEN_WRITE;
    // An exclusive open is recognised by either sign, since this function also runs for fallocate,
    // long after the open.
    if (f->private_data || (f->open_flags & O_EXCL)) mode |= BLK_OPEN_EXCL;
    if (f->open_flags & O_NONBLOCK) mode |= BLK_OPEN_NDELAY;
    // Access mode 3 is none of read-only, write-only and read-write, which are 0, 1 and 2.
    if ((f->open_flags & O_ACCMODE) == 3) mode |= BLK_OPEN_WRITE_IOCTL;
    return mode;
}

static int bdev_node_open(inode* i, file* f) {
    unsigned mode = bdev_file_open_mode(f);
    // The file itself is the holder, so two exclusive opens have different holders.
    void* holder = (mode & BLK_OPEN_EXCL) ? (void*)f : nullptr;
    // Checked before the device is looked up, so that a refusal has no reference to give back.
    int ret = bdev_open_check(mode, holder);
    if (ret) return ret;
    bdev* bd = blkdev_get_no_open(i->i_devnum, true);
    if (!bd) return -ENXIO;
    request_queue* q = bd->bd_queue;
    if (q->limits.atomic_write_unit_min) {
        // A partition must start on a multiple of the larger value. For 16384 bytes that is 32
        // sectors: a start at 2048 qualifies, one at 63 leaves 31 and does not. The test of a
        // avoids dividing by zero.
        u32 a = max(q->limits.atomic_write_hw_unit_min, q->limits.atomic_write_hw_boundary) >> SECTOR_SHIFT;
        if (!bdev_is_partition(bd) || !a || !(bd->bd_start_sect % a)) f->mode |= FM_CAN_ATOMIC_WRITE;
    }
    ret = bdev_open_on_file(bd, mode, holder, nullptr, f);
    // A failed open gives back the reference from the lookup; after success it is held until
    // release.
    if (ret) bdev_put_no_open(bd);
    return ret;
}

static int bdev_node_release(inode*, file* f) {
    bdev_release_file(f);
    return 0;
}

static int bdev_file_mmap(file* f, vm_area_struct* vma) {
    // This variant refuses shared mappings that could be written to.
    if (bdev_read_only(I_BDEV(f->mapping->host))) return generic_file_readonly_mmap(f, vma);
    return generic_file_mmap(f, vma);
}

static long bdev_file_fallocate(file* f, int mode, s64 start, s64 len) {
    inode* i = f->mapping->host;
    bdev* bd = I_BDEV(i);
    s64 size = i_size_read(i);
    if (mode & ~(0x1 | 0x2 | 0x10 | 0x80)) return -EOPNOTSUPP;
    if ((mode & 0x80) && !bd->bd_queue->limits.max_wzeroes_unmap_sectors) return -EOPNOTSUPP;
    if (start >= size) return -EINVAL;
    if (start + len > size) {
        // An overrun is cut only when bit 0x1 is set. On a device of 1048576 bytes, start 1044480
        // with length 8192 becomes 4096, or fails without the bit.
        if (!(mode & 0x1)) return -EINVAL;
        len = size - start;
    }
    unsigned lbs = bdev_logical_block_size(bd);
    if ((start | len) & (lbs - 1)) return -EINVAL;
    unsigned flags;
    // The whole mode is matched, so combinations that pass the mask above, such as 0x2 alone,
    // still end in -EOPNOTSUPP.
    switch (mode) {
    // Fails if the device cannot zero the range itself, rather than writing zeroes out; NOUNMAP
    // below keeps the blocks allocated.
    case 0x3: flags = BLKDEV_ZERO_NOFALLBACK; break;
    case 0x10:
    case 0x11: flags = BLKDEV_ZERO_NOUNMAP; break;
    case 0x80: flags = 0; break;
    default: return -EOPNOTSUPP;
    }
    down_write(&i->i_rwsem);
    // Held across both steps, so that no page can be filled with old data between dropping the
    // cache and zeroing the blocks.
    down_write(&i->i_mapping->invalidate_lock);
    // Cached pages go first; a dirty one left behind could later be written over the zeroes.
    long err = bdev_truncate_range(bd, bdev_file_open_mode(f), start, start + len - 1);
    if (!err)
        err = blkdev_issue_zeroout(bd, (sector_t)(start >> SECTOR_SHIFT), (sector_t)(len >> SECTOR_SHIFT), GFP_KERNEL,
                                   flags);
    up_write(&i->i_mapping->invalidate_lock);
    up_write(&i->i_rwsem);
    return err;
}

long bdev_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg);

const file_ops def_blk_fops = {
    .owner = nullptr,
    .flags = 0x1,
    .seek = bdev_file_seek,
    .read_iter = bdev_file_read,
    .write_iter = bdev_file_write,
    .ioctl = bdev_file_ioctl,
    .mmap = bdev_file_mmap,
    .open = bdev_node_open,
    .release = bdev_node_release,
    .fsync = bdev_file_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .fallocate = bdev_file_fallocate,
};
