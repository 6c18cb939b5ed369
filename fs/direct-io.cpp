// Direct I/O of block-mapped files: the file is mapped through the file
// system's map-block callback and bios are built straight from the
// caller's pages.  The I/O unit may be finer than the file-system block
// (down to the device's logical block size); new blocks written in part
// get zeroes on disk around the data.  A write that meets a hole stops
// there so the caller finishes it through the page cache.  A request with
// a completion routine completes from its bios: the submitter waits only
// for the bios of earlier windows of pinned pages, and the last bio (or
// the super block's "dio/%s" queue, when the completion may sleep)
// reports to the control block.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/completion.h>
#include <orvex/direct-io.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#define DIO_PAGES 64u

struct dio_request {
    int flags;
    u32 op;
    bool defer_completion;
    bool should_dirty;
    bool is_async;
    bool is_pinned;
    inode* ino;
    s64 i_size;
    dio_end_io_t* end_io;
    void* private_word;
    int page_errors;
    int io_error;
    long result;
    atomic_t refs;  // 1 for the submitter plus one per bio in flight
    completion all_done;
    io_cb* iocb;
    s64 offset;           // the control block's position at the start
    unsigned nr_window;   // pinned pages of the last window, for the completion
    bool submitter_gone;  // the last bio completes the request
    work_item complete_work;
    page* pages[DIO_PAGES];
};

struct dio_submit_state {
    bio* b;
    unsigned unit_shift;  // log2 of the I/O unit
    unsigned blkfactor;   // file-system block shift minus the unit shift
    bool start_zero_done;
    bool map_new;  // the current mapping was allocated by this request
    bool map_boundary;
    u64 pos_unit, final_unit;
    u64 units_available, next_disk_unit;
    u64 bio_next_unit;  // the disk unit that would continue the open bio
    block_map_callback cb;
    // The window of pinned pages: [head, tail), the first starting at
    // from_first, the last ending at to_last.
    unsigned head, tail;
    size_t from_first, to_last;
};

static kmem_cache* dio_cache;

static kmem_cache* dio_cachep() {
    if (!dio_cache) dio_cache = kmem_cache_create("dio_request", sizeof(dio_request), 8, SLAB_PANIC, nullptr);
    return dio_cache;
}

namespace {

#define DIO_COMPLETE_ASYNC 0x1
#define DIO_COMPLETE_INVALIDATE 0x2

void dio_release_pages(dio_request* dio, unsigned n) {
    for (unsigned k = 0; k < n; k++) {
        page* p = dio->pages[k];
        if (!p || p == virt_to_page(empty_zero_page)) continue;
        if (dio->should_dirty) {
            folio* f = page_folio(p);
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        }
        if (dio->is_pinned) unpin_user_page(p);
    }
}

// Completes a request: the result from the errors and the bytes moved, the
// end-I/O hook, invalidation of a written range, the inode's direct-I/O
// count; an asynchronous request also moves the control block's position,
// syncs a synchronous write and reports through the completion routine.
long dio_complete(dio_request* dio, long ret, unsigned flags) {
    io_cb* iocb = dio->iocb;
    inode* i = dio->ino;
    s64 offset = dio->offset;
    bool write = dio->op != REQ_OP_READ;
    if (ret == -EIOCBQUEUED) ret = 0;
    long transferred = dio->result;
    if (!write && offset + transferred > dio->i_size) transferred = dio->i_size - offset;
    if (transferred < 0) transferred = 0;
    if (ret == -EFAULT && transferred) ret = 0;
    if (!ret) ret = dio->page_errors;
    if (!ret) ret = dio->io_error;
    if (!ret) ret = transferred;
    if (dio->end_io) {
        int e = dio->end_io(iocb, offset, ret, dio->private_word);
        if (e) ret = e;
    }
    if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && write && i->i_mapping->nrpages)
        invalidate_inode_pages2_range(i->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                      (unsigned long)((offset + ret - 1) >> PAGE_SHIFT));
    if (atomic_dec_and_test(&i->i_dio_users)) wake_up_var(&i->i_dio_users);
    if (flags & DIO_COMPLETE_ASYNC) {
        dio_release_pages(dio, dio->nr_window);
        iocb->ki_pos += transferred;
        if (ret > 0 && write) {
            bool dsync = (iocb->ki_flags & IOCB_DSYNC) || (i->i_sb->s_flags & SB_SYNCHRONOUS) ||
                         (i->i_attr_flags & INODE_FL_SYNC);
            if (dsync) {
                int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                          (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
                if (err) ret = err;
            } else if (iocb->ki_flags & IOCB_DONTCACHE) {
                filemap_fdatawrite_range(i->i_mapping, iocb->ki_pos - ret, iocb->ki_pos - 1);
            }
        }
        iocb->ki_complete(iocb, ret);
    }
    kmem_cache_free(dio_cachep(), dio);
    return ret;
}

void dio_complete_work(work_item* w) {
    auto* dio = container_of(w, dio_request, complete_work);
    dio_complete(dio, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

// The last reference of an asynchronous request.  Completion sleeps when it
// dirties pages, syncs, or invalidates cached pages of a written range: it
// then runs in the super block's direct-I/O queue.
void dio_async_done(dio_request* dio) {
    bool write = dio->op != REQ_OP_READ;
    if (dio->result &&
        (dio->defer_completion || dio->should_dirty || (write && dio->ino->i_mapping->nrpages) || dio->end_io)) {
        INIT_WORK(&dio->complete_work, dio_complete_work);
        queue_work((workqueue_struct*)dio->ino->i_sb->s_dio_done_wq, &dio->complete_work);
        return;
    }
    dio_complete(dio, 0, DIO_COMPLETE_ASYNC);
}

void dio_bio_end_io(bio* b) {
    auto* dio = (dio_request*)b->bi_private;
    if (b->bi_status) WRITE_ONCE(dio->io_error, -EIO);
    bio_put(b);
    if (!atomic_dec_and_test(&dio->refs)) return;
    // An asynchronous request whose submitter is done: this was the last.
    if (__atomic_load_n(&dio->submitter_gone, __ATOMIC_SEQ_CST)) dio_async_done(dio);
    else complete(&dio->all_done);
}

void dio_submit_bio(dio_request* dio, dio_submit_state* st) {
    if (!st->b) return;
    atomic_inc(&dio->refs);
    submit_bio(st->b);
    st->b = nullptr;
}

// Waits for every bio in flight; the request keeps its own reference.
void dio_wait_all(dio_request* dio, dio_submit_state* st) {
    dio_submit_bio(dio, st);
    if (!atomic_dec_and_test(&dio->refs)) wait_for_completion_io(&dio->all_done);
    reinit_completion(&dio->all_done);
    atomic_set(&dio->refs, 1);
}

void dio_add_section(dio_request* dio, dio_submit_state* st, bdev* bd, page* pg, unsigned off, unsigned len,
                     u64 disk_unit) {
    if (st->b && st->bio_next_unit != disk_unit) dio_submit_bio(dio, st);
    for (int tries = 0;; tries++) {
        if (!st->b) {
            st->b = bio_alloc(bd, DIO_PAGES, dio->op, GFP_KERNEL);
            st->b->bi_iter.bi_sector = (sector_t)(disk_unit << (st->unit_shift - 9));
            st->b->bi_private = dio;
            st->b->bi_end_io = dio_bio_end_io;
            st->b->bi_write_hint = dio->ino->i_write_hint;
        }
        if (bio_add_page(st->b, pg, len, off) == (int)len) break;
        BUG_ON(tries);
        dio_submit_bio(dio, st);
    }
    st->bio_next_unit = disk_unit + (len >> st->unit_shift);
}

// Writes zeroes over nunits I/O units at the next disk unit of the
// mapping (the parts of a new file-system block the request leaves out).
void dio_zero_units(dio_request* dio, dio_submit_state* st, bdev* bd, u64 nunits) {
    page* zp = virt_to_page(empty_zero_page);
    while (nunits) {
        u64 n = min<u64>(nunits, PAGE_SIZE >> st->unit_shift);
        dio_add_section(dio, st, bd, zp, 0, (unsigned)(n << st->unit_shift), st->next_disk_unit);
        st->next_disk_unit += n;
        nunits -= n;
    }
}

void dio_release_window(dio_request* dio, dio_submit_state* st) {
    dio_release_pages(dio, st->tail);
    st->head = st->tail = 0;
}

// Pins the next pages of the iterator; 0, or an error with nothing pinned.
int dio_refill(dio_request* dio, dio_submit_state* st, iov_iter* it) {
    page** pages = dio->pages;
    size_t off0 = 0;
    ssize_t got = iov_iter_extract_pages(it, &pages, (size_t)-1 >> 1, DIO_PAGES, 0, &off0);
    if (got <= 0) {
        int err = got < 0 ? (int)got : -EFAULT;
        // Blocks already allocated for this write still get written, with
        // zeroes, so no stale data shows.
        if (dio->op != REQ_OP_READ && st->units_available) {
            if (!dio->page_errors) dio->page_errors = err;
            dio->pages[0] = virt_to_page(empty_zero_page);
            st->head = 0;
            st->tail = 1;
            st->from_first = 0;
            st->to_last = PAGE_SIZE;
            return 0;
        }
        return err;
    }
    st->head = 0;
    st->tail = (unsigned)((off0 + (size_t)got + PAGE_SIZE - 1) / PAGE_SIZE);
    st->from_first = off0;
    st->to_last = off0 + (size_t)got - (size_t)(st->tail - 1) * PAGE_SIZE;
    return 0;
}

// Maps more of the file; 1 when the position lies in a hole.
int dio_map_more(dio_request* dio, dio_submit_state* st, bool* hole) {
    inode* i = dio->ino;
    unsigned blkbits = st->unit_shift + st->blkfactor;
    u64 fs_block = st->pos_unit >> st->blkfactor;
    u64 fs_end = (st->final_unit + (1ull << st->blkfactor) - 1) >> st->blkfactor;
    buffer_head map = {};
    map.b_size = (u32)min<u64>((fs_end - fs_block) << blkbits, 0x7ffff000u);
    int create = dio->op != REQ_OP_READ;
    if ((dio->flags & DIO_SKIP_HOLES) && i_size_read(i) && (s64)(fs_block << blkbits) < i_size_read(i)) create = 0;
    int err = st->cb(i, fs_block, &map, create);
    if (err) return err;
    dio->private_word = map.b_fs_private;
    if (map.b_state & BS_DEFER_COMPLETION) dio->defer_completion = true;
    *hole = !(map.b_state & BS_MAPPED);
    if (*hole) return 0;
    st->map_new = map.b_state & BS_NEW;
    st->map_boundary = map.b_state & BS_BOUNDARY;
    st->units_available = (u64)map.b_size >> st->unit_shift;
    st->next_disk_unit = map.b_blocknr << st->blkfactor;
    if (st->map_new) clean_bdev_aliases(map.b_device, map.b_blocknr, map.b_size >> blkbits);
    if (st->blkfactor) {
        u64 rem = st->pos_unit & ((1ull << st->blkfactor) - 1);
        if (!st->map_new) st->next_disk_unit += rem;
        st->units_available -= rem;
    }
    return 0;
}

}  // namespace

long __blockdev_direct_IO(io_cb* iocb, inode* i, bdev* bd, iov_iter* it, block_map_callback cb,
                          dio_end_io_t* end_io, int flags) {
    s64 offset = iocb->ki_pos;
    size_t count = iov_iter_count(it);
    bool write = it->data_source;
    if (!write && !count) return 0;
    auto* dio = (dio_request*)kmem_cache_alloc(dio_cachep(), GFP_KERNEL);
    if (!dio) return -ENOMEM;
    memset(dio, 0, offsetof(dio_request, pages));
    dio->flags = flags;
    dio->ino = i;
    dio->iocb = iocb;
    dio->end_io = end_io;
    bool locked = (flags & DIO_LOCKING) && !write;
    if (locked) inode_lock(i);
    dio->is_pinned = user_backed_iter(it);
    dio->i_size = i_size_read(i);
    long ret = 0;
    dio_submit_state st = {};
    st.cb = cb;
    unsigned blkbits = i->i_block_bits, unit_shift = blkbits;
    if (!write && offset >= dio->i_size) goto out_free;
    if (!bd) {
        ret = -EINVAL;
        goto out_free;
    }
    if (((u64)offset | iov_iter_alignment(it)) & ((1u << blkbits) - 1)) {
        unit_shift = (unsigned)__builtin_ctz(bdev_logical_block_size(bd));
        if (((u64)offset | iov_iter_alignment(it)) & ((1u << unit_shift) - 1)) {
            ret = -EINVAL;
            goto out_free;
        }
    }
    if (locked) {
        ret = filemap_write_and_wait_range(i->i_mapping, offset, offset + (s64)count - 1);
        if (ret) goto out_free;
    }
    dio->op = write ? (REQ_OP_WRITE | REQ_SYNC | 0x8000u) : REQ_OP_READ;
    dio->should_dirty = dio->is_pinned && !write;
    dio->offset = offset;
    // A write ending past the size completes before the size moves.
    dio->is_async = iocb->ki_complete && !(write && offset + (s64)count > dio->i_size);
    if (dio->is_async) {
        if (write && ((iocb->ki_flags & IOCB_DSYNC) || (i->i_sb->s_flags & SB_SYNCHRONOUS) ||
                      (i->i_attr_flags & INODE_FL_SYNC)))
            dio->defer_completion = true;
        if (!i->i_sb->s_dio_done_wq) {
            ret = sb_init_dio_done_wq(i->i_sb);
            if (ret) goto out_free;
        }
    }
    atomic_inc(&i->i_dio_users);
    atomic_set(&dio->refs, 1);
    init_completion(&dio->all_done);
    st.unit_shift = unit_shift;
    st.blkfactor = blkbits - unit_shift;
    st.pos_unit = (u64)offset >> unit_shift;
    st.final_unit = (u64)(offset + (s64)count) >> unit_shift;
    {
        blk_plug_record plug;
        blk_start_plug(&plug);
        bool stop = false, hole_stop = false;
        while (!stop && st.pos_unit < st.final_unit) {
            if (st.head == st.tail) {
                // Pinned pages go back once their bios are done.
                dio_wait_all(dio, &st);
                dio_release_window(dio, &st);
                int err = dio_refill(dio, &st, it);
                if (err) {
                    ret = err;
                    break;
                }
            }
            page* pg = dio->pages[st.head];
            size_t from = st.head == 0 ? st.from_first : 0;
            size_t to = st.head + 1 == st.tail ? st.to_last : PAGE_SIZE;
            while (from < to && st.pos_unit < st.final_unit) {
                if (!st.units_available) {
                    bool hole;
                    int err = dio_map_more(dio, &st, &hole);
                    if (err) {
                        ret = err;
                        stop = true;
                        break;
                    }
                    if (hole) {
                        if (write) {
                            hole_stop = stop = true;
                            break;
                        }
                        unsigned fbs = 1u << blkbits;
                        s64 pos = (s64)(st.pos_unit << unit_shift);
                        if (pos >= ((dio->i_size + fbs - 1) & ~(s64)(fbs - 1))) {
                            stop = true;
                            break;
                        }
                        size_t n = min<size_t>(to - from, fbs - (size_t)(pos & (fbs - 1)));
                        memset((char*)page_address(pg) + from, 0, n);
                        from += n;
                        st.pos_unit += n >> unit_shift;
                        dio->result += (long)n;
                        continue;
                    }
                    if (st.blkfactor && st.map_new && !st.start_zero_done) {
                        st.start_zero_done = true;
                        dio_zero_units(dio, &st, bd, st.pos_unit & ((1ull << st.blkfactor) - 1));
                    }
                }
                u64 chunk = min<u64>(st.units_available, min<u64>((to - from) >> unit_shift,
                                                                  st.final_unit - st.pos_unit));
                BUG_ON(!chunk);
                unsigned len = (unsigned)(chunk << unit_shift);
                dio_add_section(dio, &st, bd, pg, (unsigned)from, len, st.next_disk_unit);
                st.next_disk_unit += chunk;
                st.units_available -= chunk;
                if (!st.units_available && st.map_boundary) dio_submit_bio(dio, &st);
                st.pos_unit += chunk;
                from += len;
                dio->result += len;
                if (write) current->ioac.write_bytes += len;
            }
            if (stop) break;
            st.head++;
        }
        (void)hole_stop;
        if (st.blkfactor && st.map_new && st.units_available) {
            u64 rem = st.pos_unit & ((1ull << st.blkfactor) - 1);
            if (rem) dio_zero_units(dio, &st, bd, (1ull << st.blkfactor) - rem);
        }
        dio_submit_bio(dio, &st);
        blk_finish_plug(&plug);
    }
    if (dio->is_async && !ret && dio->result && (!write || dio->result == (long)count)) {
        // Queued: the pinned pages go with the request to its completion.
        dio->nr_window = st.tail;
        if (locked) {
            inode_unlock(i);
            locked = false;
        }
        __atomic_store_n(&dio->submitter_gone, true, __ATOMIC_SEQ_CST);
        if (!atomic_dec_and_test(&dio->refs)) return -EIOCBQUEUED;
        // Every bio ended already: the caller gets the result at once.
        dio_release_window(dio, &st);
        return dio_complete(dio, 0, DIO_COMPLETE_INVALIDATE);
    }
    dio_wait_all(dio, &st);
    // The window may hold pages never put into a bio.
    dio_release_window(dio, &st);
    if (locked) inode_unlock(i);
    return dio_complete(dio, ret, DIO_COMPLETE_INVALIDATE);
out_free:
    if (locked) inode_unlock(i);
    kmem_cache_free(dio_cachep(), dio);
    return ret;
}
