// Direct I/O through iomap mappings: user memory goes straight into bios
// aimed at the mapped sectors, holes read as zeroes, and the parts of a new
// or unwritten file-system block a write leaves out get zeroes on disk.
// A request completes in the submitter (it waits), inline in the last
// bio's completion, or in the super block's "dio/%s" work queue when the
// completion must convert extents, sync or invalidate the page cache.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fserror.h>
#include <orvex/iomap.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

// Control-block flags the engine reads.
#define DIO_CB_POLLED 0x1u
#define DIO_CB_DSYNC 0x2u
#define DIO_CB_SYNC 0x4u
#define DIO_CB_NOWAIT 0x8u
#define DIO_CB_ATOMIC 0x40u

struct iomap_dio_req {
    io_cb* iocb;
    const iomap_dio_hooks* hooks;
    // The file size sampled once when the request starts. The extending-write test, the read
    // trimming and the tail zeroing for bios all use this one value, so a size change during the
    // I/O can't make them disagree.
    s64 i_size;
    // Bytes handed to bios, zero-filled or copied inline so far. They are counted at submission,
    // so this is the result only if no error is left at completion.
    s64 size;
    // One reference for the submitter and one per bio in flight. The submitter's own keeps early
    // completions from finishing the request while later bios are still being built.
    atomic_t ref;
    // Written by the submitter while it holds its reference, then by whoever drops the last one,
    // so plain updates are enough. Bio completions read only the DIRTY and BOUNCE bits, which are
    // settled before the first bio.
    unsigned flags;
    int error;
    size_t done_before;
    bool wait_for_completion;
    void* priv;
    // Used only while submitting. An asynchronous completion must not touch it, because the
    // submitter may have returned by then.
    iov_iter* iter;
    completion done;  // the last bio's signal to a waiting submitter
    work_item work;
};

namespace {

void dio_set_error(iomap_dio_req* dio, int err) {
    int expected = 0;
    // Swapping only from 0 keeps the first error: if one bio fails with -EIO and a later one with
    // -ENOSPC, the request reports -EIO.
    __atomic_compare_exchange_n(&dio->error, &expected, err, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

inode* dio_inode(const iomap_dio_req* dio) { return dio->iocb->ki_filp->mapping->host; }

void dio_complete_work(work_item* w) {
    auto* dio = container_of(w, iomap_dio_req, work);
    // Loaded first, because iomap_dio_complete frees dio.
    io_cb* cb = dio->iocb;
    long res = iomap_dio_complete(dio);
    cb->ki_complete(cb, res);
}

// The last reference of an asynchronous request: complete inline or queue
// the work that may sleep.
void dio_done(iomap_dio_req* dio) {
    // The waiting submitter wakes in __iomap_dio_rw and its caller completes and frees the
    // request, so dio must not be touched after complete().
    if (dio->wait_for_completion) {
        complete(&dio->done);
        return;
    }
    inode* i = dio_inode(dio);
    if (READ_ONCE(dio->error)) dio->flags |= IOMAP_DIO_COMP_WORK;
    if ((dio->flags & IOMAP_DIO_WRITE) && !(dio->flags & IOMAP_DIO_COMP_WORK)) {
        // Cached pages must be invalidated after the write, which is left to the queue. With none
        // cached, the NO_INVALIDATE bit makes iomap_dio_complete skip that step and the request
        // can finish inline.
        if (i->i_mapping->nrpages) dio->flags |= IOMAP_DIO_COMP_WORK;
        else dio->flags |= IOMAP_DIO_NO_INVALIDATE;
    }
    if (dio->flags & IOMAP_DIO_COMP_WORK) {
        INIT_WORK(&dio->work, dio_complete_work);
        // The queue exists by now: __iomap_dio_rw sets it up before the first bio of a request
        // that doesn't wait.
        queue_work((workqueue_struct*)i->i_sb->s_dio_done_wq, &dio->work);
        return;
    }
    io_cb* cb = dio->iocb;
    long res = iomap_dio_complete(dio);
    cb->ki_complete(cb, res);
}

void dio_put(iomap_dio_req* dio) {
    if (atomic_dec_and_test(&dio->ref)) dio_done(dio);
}

void dio_zero_end_io(bio* b) {
    auto* dio = (iomap_dio_req*)b->bi_private;
    if (b->bi_status) dio_set_error(dio, blk_status_to_errno(b->bi_status));
    bio_put(b);
    dio_put(dio);
}

void dio_submit(const iomap_walk* w, iomap_dio_req* dio, bio* b, s64 pos) {
    // Taken before the bio goes out, since it may complete before the submit call returns and its
    // end_io drops this reference.
    atomic_inc(&dio->ref);
    if (dio->iocb->ki_flags & DIO_CB_POLLED) {
        // There is room for one bio here, which is why the polled flag is cleared as soon as data
        // is left after a bio or a mapping has been handled.
        dio->iocb->private_data = b;
        b->bi_opf |= REQ_POLLED;
    }
    if (dio->hooks && dio->hooks->submit_io) {
        // The hook takes over the bio. It must see to it that the bio's end_io runs, or the
        // reference taken above is never dropped.
        dio->hooks->submit_io(w, b, pos);
        return;
    }
    WARN_ON_ONCE(w->map.flags & MAP_F_NO_ADDRESS);
    submit_bio(b);
}

// Zeroes [pos, pos+len) of the mapping on disk with the shared zero page.
void dio_zero(const iomap_walk* w, iomap_dio_req* dio, s64 pos, unsigned len) {
    // Rounds up to whole pages. With 4096-byte pages, len 6144 needs 2 vecs, of 4096 and 2048
    // bytes, both pointing at the same zero page.
    unsigned nr = (len + (unsigned)PAGE_SIZE - 1) / (unsigned)PAGE_SIZE;
    WARN_ON_ONCE(nr > BIO_MAX_VECS);
    bio* b = bio_alloc(w->map.device, (unsigned short)max(nr, 1u), REQ_OP_WRITE | REQ_SYNC | 0x8000u, GFP_KERNEL);
    b->bi_iter.bi_sector = (sector_t)iomap_sector(&w->map, pos);
    b->bi_private = dio;
    b->bi_end_io = dio_zero_end_io;
    page* zp = virt_to_page(empty_zero_page);
    while (len) {
        unsigned n = min<unsigned>(len, (unsigned)PAGE_SIZE);
        __bio_add_page(b, zp, n, 0);
        len -= n;
    }
    dio_submit(w, dio, b, pos);
}

// Bios for one mapping: 0 after advancing the walk, or an error.
int iomap_dio_map_bios(iomap_walk* w, iomap_dio_req* dio) {
    const iomap_extent* m = &w->map;
    inode* i = w->ino;
    iov_iter* it = dio->iter;
    unsigned fs_block = 1u << i->i_block_bits;
    unsigned align = (dio->flags & IOMAP_DIO_FSBLOCK_ALIGNED) ? fs_block : bdev_logical_block_size(m->device);
    s64 pos = w->pos;
    u64 length = iomap_walk_length(w);
    // Or-ing the two values tests both at once. With align 512, pos 4096 and length 1000 leave 488
    // in the low bits, so the request gets -EINVAL.
    if (((u64)pos | length) & (align - 1)) return -EINVAL;
    bool write = dio->flags & IOMAP_DIO_WRITE;
    bool zeroing = false, comp_work = false;
    u32 opf = REQ_SYNC | 0x8000u;
    if (write) {
        opf |= REQ_OP_WRITE;
        if (m->type == MAP_UNWRITTEN) {
            // Passed on to the end_io hook in the flags. An unwritten block becomes readable as a
            // whole once converted, so the parts this write doesn't cover need zeroes first.
            dio->flags |= IOMAP_DIO_UNWRITTEN;
            zeroing = true;
        } else if (m->type != MAP_MAPPED) {
            comp_work = true;
        }
        if (m->flags & MAP_F_ATOMIC_BIO) {
            // An atomic write has to fit in one bio, so a mapping shorter than the remaining data
            // is refused rather than split.
            if (length != iov_iter_count(it)) return -EINVAL;
            opf |= REQ_ATOMIC;
        }
        if (m->flags & MAP_F_SHARED) {
            dio->flags |= IOMAP_DIO_COW;
            comp_work = true;
        }
        if (m->flags & MAP_F_NEW) {
            comp_work = true;
            zeroing = true;
        }
        if (dio->flags & IOMAP_DIO_WRITE_THROUGH) {
            request_queue* q = bdev_get_queue(m->device);
            // FUA covers the data only, so it is no use where the completion also has metadata to
            // settle; comp_work must therefore be final here. One unsuitable mapping clears
            // write-through for the whole request, which then keeps NEED_SYNC and is synced at the
            // end.
            if (!comp_work && !(m->flags & MAP_F_DIRTY) && (!blk_queue_write_cache(q) || blk_queue_fua(q)))
                opf |= REQ_FUA;
            else dio->flags &= ~IOMAP_DIO_WRITE_THROUGH;
        }
        if (comp_work) {
            dio->flags |= IOMAP_DIO_COMP_WORK;
            dio->iocb->ki_flags &= ~DIO_CB_POLLED;
        }
    }
    size_t orig_count = iov_iter_count(it);
    // Limits the iterator to this mapping; the end of the function restores it. With 65536 bytes
    // left and a 16384-byte mapping, count drops to 16384 and, once all of that is submitted, is
    // set to 49152.
    if (orig_count > length) it->count = (size_t)length;
    size_t limited = iov_iter_count(it);
    size_t copied = 0;
    int ret = 0;
    if (!limited) goto out;
    if (zeroing) {
        // Zeroes the block's head. With 4096-byte blocks and pos 5632, pad is 1536 and the bytes
        // from 4096 up to 5632 are zeroed.
        unsigned pad = (unsigned)pos & (fs_block - 1);
        if (pad) dio_zero(w, dio, pos - pad, pad);
    }
    while (iov_iter_count(it)) {
        // A bio sent earlier has already failed, so no more are built. The failure is kept in
        // dio->error, so returning 0 doesn't lose it.
        if (READ_ONCE(dio->error)) {
            iov_iter_revert(it, copied);
            copied = 0;
            ret = 0;
            goto out;
        }
        int nr;
        // A bounced read gets one vec more than its user pages; capping those at BIO_MAX_VECS - 1
        // keeps the total within the limit.
        if (dio->flags & IOMAP_DIO_BOUNCE) nr = write ? iov_iter_npages(it, BIO_MAX_VECS) : iov_iter_npages(it, BIO_MAX_VECS - 1) + 1;
        else nr = iov_iter_npages(it, BIO_MAX_VECS);
        unsigned short nvecs = (unsigned short)max(nr, 1);
        bio* b = dio->hooks && dio->hooks->bio_set ? bio_alloc_bioset(m->device, nvecs, opf, GFP_KERNEL, dio->hooks->bio_set)
                                                   : bio_alloc(m->device, nvecs, opf, GFP_KERNEL);
        b->bi_iter.bi_sector = (sector_t)iomap_sector(m, pos);
        b->bi_write_hint = i->i_write_hint;
        b->bi_private = dio;
        b->bi_end_io = iomap_dio_bio_end_io;
        int err = (dio->flags & IOMAP_DIO_BOUNCE) ? bio_fill_bounced_from_iter(b, it, iov_iter_count(it), align)
                                                  : bio_fill_from_iter(b, it, align - 1);
        // This bio was never submitted and holds no reference on dio, so bio_put is enough. The
        // tail is still zeroed, because earlier bios may have ended inside a new block.
        if (err) {
            bio_put(b);
            ret = err;
            goto zero_tail;
        }
        size_t n = b->bi_iter.bi_size;
        if ((opf & REQ_ATOMIC) && n != length) {
            WARN_ON_ONCE(1);
            if (bio_flagged(b, BIO_PAGE_PINNED)) bio_release_pages_dirty(b, false);
            bio_put(b);
            ret = -EINVAL;
            goto out;
        }
        if (write) current->ioac.write_bytes += n;
        if (iov_iter_count(it)) dio->iocb->ki_flags &= ~DIO_CB_POLLED;
        dio->size += (s64)n;
        copied += n;
        dio_submit(w, dio, b, pos);
        pos += (s64)n;
    }
zero_tail:
    // Covers the rest of the last block, also for a write that ends at or past the sampled size.
    // With 4096-byte blocks and pos 10240, pad is 2048 and the 2048 bytes up to 12288 are zeroed.
    if (write && (zeroing || pos >= dio->i_size)) {
        unsigned pad = (unsigned)pos & (fs_block - 1);
        if (pad) dio_zero(w, dio, pos, fs_block - pad);
    }
out:
    it->count = orig_count - copied;
    // Progress comes before an error: if 8192 bytes went out before a fault, the walk moves on by
    // 8192 and ret is dropped.
    if (copied) return iomap_walk_advance(w, copied);
    return ret;
}

// Holes and unwritten extents read as zeroes.
int dio_zero_fill(iomap_walk* w, iomap_dio_req* dio) {
    u64 length = iomap_walk_length(w);
    size_t n = iov_iter_zero((size_t)length, dio->iter);
    // A short fill counts as progress; only a fill of nothing is a fault.
    if (!n) return -EFAULT;
    dio->size += (s64)n;
    return iomap_walk_advance(w, n);
}

int dio_inline(iomap_walk* w, iomap_dio_req* dio) {
    const iomap_extent* m = &w->map;
    inode* i = w->ino;
    iov_iter* it = dio->iter;
    u64 length = iomap_walk_length(w);
    char* base = (char*)m->inline_data + (w->pos - m->offset);
    size_t n;
    if (dio->flags & IOMAP_DIO_WRITE) {
        s64 size = i_size_read(i);
        // Clears the gap between the old end and the write, so it reads as zeroes. With size 100
        // and pos 160, the 60 bytes from 100 are cleared.
        if (w->pos > size) memset((char*)m->inline_data + (size - m->offset), 0, (size_t)(w->pos - size));
        n = _copy_from_iter(base, (size_t)length, it);
        if (w->pos + (s64)n > size) {
            i_size_write(i, w->pos + (s64)n);
            __mark_inode_dirty(i, 0x70);
        }
    } else {
        n = _copy_to_iter(base, (size_t)length, it);
    }
    dio->size += (s64)n;
    if (!n) return -EFAULT;
    return iomap_walk_advance(w, n);
}

int dio_iter(iomap_walk* w, iomap_dio_req* dio) {
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    switch (w->map.type) {
    case MAP_HOLE:
        if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_WRITE)) return -EIO;
        return dio_zero_fill(w, dio);
    case MAP_UNWRITTEN:
        if (!(dio->flags & IOMAP_DIO_WRITE)) return dio_zero_fill(w, dio);
        return iomap_dio_map_bios(w, dio);
    case MAP_MAPPED: return iomap_dio_map_bios(w, dio);
    case MAP_INLINE: return dio_inline(w, dio);
    case MAP_DELALLOC:
        // Delayed-allocation blocks have no disk address yet, so there is nothing to aim a bio at.
        // The message is rate limited because repeated requests could flood the log.
        if (__ratelimit(&rs)) {
            char buf[128];
            file* f = dio->iocb->ki_filp;
            const char* p = d_path(&f->path, buf, sizeof buf);
            printk(KERN_ERR "Direct I/O collision with buffered writes! File: %s Comm: %.20s\n",
                   IS_ERR(p) ? "(unknown)" : p, current->comm);
        }
        return -EIO;
    default: WARN_ON_ONCE(1); return -EIO;
    }
}

}  // namespace

void iomap_dio_bio_end_io(bio* b) {
    auto* dio = (iomap_dio_req*)b->bi_private;
    if (b->bi_status) dio_set_error(dio, blk_status_to_errno(b->bi_status));
    bool should_dirty = dio->flags & IOMAP_DIO_DIRTY;
    if (dio->flags & IOMAP_DIO_BOUNCE) bio_bounce_complete(b, b->bi_status != 0, should_dirty);
    else if (bio_flagged(b, BIO_PAGE_PINNED)) bio_release_pages_dirty(b, should_dirty);
    bio_put(b);
    // Must come last: it may complete and free dio.
    dio_put(dio);
}

long iomap_dio_complete(iomap_dio_req* dio) {
    io_cb* cb = dio->iocb;
    inode* i = dio_inode(dio);
    s64 offset = cb->ki_pos;
    long ret = dio->error;
    // Runs on failure too, and its return value replaces the error. It comes before the
    // invalidation and the sync, so both see its extent changes.
    if (dio->hooks && dio->hooks->end_io) ret = dio->hooks->end_io(cb, (long)dio->size, (int)ret, dio->flags);
    // -EAGAIN and -ENOTBLK ask the caller to retry or fall back, so they aren't reported as I/O
    // failures.
    if (ret && ret != -EAGAIN && ret != -ENOTBLK)
        fserror_report(i->i_sb, i, (dio->flags & IOMAP_DIO_WRITE) ? FSERR_DIRECTIO_WRITE : FSERR_DIRECTIO_READ,
                       offset, dio->size, (int)ret, GFP_NOFS);
    if (!ret) {
        ret = (long)dio->size;
        // Device blocks may reach past the end of the file. With size 10000, a read of 4096 bytes
        // at 8192 returns 1808.
        if (!(dio->flags & IOMAP_DIO_WRITE) && offset + ret > dio->i_size) ret = (long)(dio->i_size - offset);
    }
    if (ret > 0 && (dio->flags & IOMAP_DIO_WRITE) && !(dio->flags & IOMAP_DIO_NO_INVALIDATE))
        kiocb_invalidate_after_direct_write(cb, (size_t)ret);
    // Dropped only after the hook and the invalidation, so whoever waits for the count to reach
    // zero sees their effects.
    if (atomic_dec_and_test(&i->i_dio_users)) wake_up_var(&i->i_dio_users);
    if (ret > 0) {
        cb->ki_pos += ret;
        if (dio->flags & IOMAP_DIO_NEED_SYNC) {
            bool sync = cb->ki_flags & DIO_CB_SYNC;
            // ki_pos has already moved, hence the subtraction; the end is inclusive. The last
            // argument asks for a data-only sync unless the SYNC flag is set.
            int err = vfs_fsync_range(cb->ki_filp, cb->ki_pos - ret, cb->ki_pos - 1, sync ? 0 : 1);
            if (err) ret = err;
        }
        if (ret > 0) ret += (long)dio->done_before;
    }
    kfree(dio);
    return ret;
}

iomap_dio_req* __iomap_dio_rw(io_cb* cb, iov_iter* it, const iomap_map_ops* ops, const iomap_dio_hooks* hooks,
                              unsigned flags, void* priv, size_t done_before) {
    file* f = cb->ki_filp;
    inode* i = f->mapping->host;
    size_t count = iov_iter_count(it);
    if (!count) return nullptr;
    iomap_walk w = {};
    w.ino = i;
    w.pos = cb->ki_pos;
    w.len = count;
    w.flags = MAP_REQ_DIRECT;
    w.priv = priv;
    if (cb->ki_flags & DIO_CB_NOWAIT) w.flags |= MAP_REQ_NOWAIT;
    auto* dio = (iomap_dio_req*)kzalloc(sizeof(iomap_dio_req), GFP_KERNEL);
    if (!dio) return (iomap_dio_req*)ERR_PTR(-ENOMEM);
    dio->iocb = cb;
    atomic_set(&dio->ref, 1);
    dio->i_size = i_size_read(i);
    dio->hooks = hooks;
    dio->priv = priv;
    // Only these two bits are stored. The other caller flags are read from the argument in this
    // function.
    dio->flags = flags & (IOMAP_DIO_FSBLOCK_ALIGNED | IOMAP_DIO_BOUNCE);
    dio->done_before = done_before;
    dio->iter = it;
    init_completion(&dio->done);
    // The last byte, inclusive. With size 8192, a write of 4096 bytes at 4096 ends at 8191 and
    // doesn't extend the file.
    s64 end = cb->ki_pos + (s64)count - 1;
    long ret = 0;
    if (it->data_source) {
        w.flags |= MAP_REQ_WRITE;
        dio->flags |= IOMAP_DIO_WRITE;
        if (flags & IOMAP_DIO_OVERWRITE_ONLY) {
            if (cb->ki_pos >= dio->i_size || end >= dio->i_size) {
                ret = -EAGAIN;
                goto out_free;
            }
            w.flags |= MAP_REQ_OVERWRITE_ONLY;
        }
        if (cb->ki_flags & DIO_CB_ATOMIC) w.flags |= MAP_REQ_ATOMIC;
        if ((cb->ki_flags & DIO_CB_DSYNC) || (i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_attr_flags & INODE_FL_SYNC)) {
            dio->flags |= IOMAP_DIO_NEED_SYNC;
            // Write-through is tried only for data-only syncs; a full sync also has to cover
            // metadata, which FUA on the data can't do.
            if (!(cb->ki_flags & DIO_CB_SYNC)) dio->flags |= IOMAP_DIO_WRITE_THROUGH;
        }
        if (end >= dio->i_size) dio->flags |= IOMAP_DIO_COMP_WORK;
        int r = kiocb_drop_cached_range(cb, count);
        if (r) {
            // -ENOTBLK lets the caller fall back to buffered I/O. An atomic write is told to try
            // again instead.
            ret = (r == -EAGAIN || (cb->ki_flags & DIO_CB_ATOMIC)) ? -EAGAIN : -ENOTBLK;
            goto out_free;
        }
    } else {
        if (cb->ki_pos >= dio->i_size) goto out_free;
        if (user_backed_iter(it)) dio->flags |= IOMAP_DIO_DIRTY;
        // The read goes to the device, so dirty cached data in the range must be on disk first.
        int r = kiocb_write_and_wait(cb, count);
        if (r) {
            ret = r;
            goto out_free;
        }
    }
    dio->wait_for_completion = !cb->ki_complete || (flags & IOMAP_DIO_FORCE_WAIT);
    // An asynchronous completion may have to run in the queue.
    if (!dio->wait_for_completion && !i->i_sb->s_dio_done_wq) {
        int e = sb_init_dio_done_wq(i->i_sb);
        if (e) {
            ret = e;
            goto out_free;
        }
    }
    // From here on the request must end in iomap_dio_complete, which drops this count; out_free is
    // only for the exits above.
    atomic_inc(&i->i_dio_users);
    {
        blk_plug_record plug;
        blk_start_plug(&plug);
        int r;
        while ((r = iomap_walk_next(&w, ops)) > 0) {
            w.status = dio_iter(&w, dio);
            cb->ki_flags &= ~DIO_CB_POLLED;
        }
        blk_finish_plug(&plug);
        ret = r;
    }
    // A read past the size sampled at the start gives those bytes back.
    if (!(dio->flags & IOMAP_DIO_WRITE) && cb->ki_pos + dio->size > dio->i_size)
        iov_iter_revert(it, (size_t)(cb->ki_pos + dio->size - dio->i_size));
    // The user memory faulted partway. The bytes already moved are returned as a short result, so
    // the caller can fault in the rest and continue with done_before.
    if (ret == -EFAULT && dio->size && (flags & IOMAP_DIO_PARTIAL)) {
        if (!(cb->ki_flags & DIO_CB_NOWAIT)) dio->wait_for_completion = true;
        ret = 0;
    }
    if (ret == -ENOTBLK) {
        dio->wait_for_completion = true;
        ret = 0;
    }
    if (ret < 0) dio_set_error(dio, (int)ret);
    if (dio->flags & IOMAP_DIO_WRITE_THROUGH) dio->flags &= ~IOMAP_DIO_NEED_SYNC;
    else if (dio->flags & IOMAP_DIO_NEED_SYNC) dio->flags |= IOMAP_DIO_COMP_WORK;
    {
        // Copied because once the reference is dropped an asynchronous completion may free dio at
        // any time.
        bool wait = dio->wait_for_completion;
        if (!atomic_dec_and_test(&dio->ref)) {
            if (!wait) return (iomap_dio_req*)ERR_PTR(-EIOCBQUEUED);
            wait_for_completion_io(&dio->done);
        }
    }
    return dio;
out_free:
    kfree(dio);
    if (ret) return (iomap_dio_req*)ERR_PTR(ret);
    return nullptr;
}

long iomap_dio_rw(io_cb* cb, iov_iter* it, const iomap_map_ops* ops, const iomap_dio_hooks* hooks, unsigned flags,
                  void* priv, size_t done_before) {
    iomap_dio_req* dio = __iomap_dio_rw(cb, it, ops, hooks, flags, priv, done_before);
    if (!dio) return 0;
    if (IS_ERR(dio)) return PTR_ERR(dio);
    return iomap_dio_complete(dio);
}
