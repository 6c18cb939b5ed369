// Swap I/O: the data of swap-cache folios between memory and an area.  An
// all-zero page is only noted in its slot word; the compressed cache gets
// the next chance; the rest goes to the file system's own swap I/O in
// batches, or to the area's block device as one-page requests, waited for
// on a device that completes at once.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mempool.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/writeback.h>

#include "swap_state.h"

namespace {

// Moves swap-cache folios between memory and their swap slots. swap_folio_write and
// swap_folio_read try the zero marks first, then the compressed cache, then the device, where
// SWP_FS_OPS chooses between fs_io and device_io. Folios come in locked: a device write starts
// writeback before unlocking and its completion ends the writeback, while a device read keeps the
// lock until its completion. A plug carries an open swap_io_batch from call to call, and the
// caller has to submit the last one itself. swap_io_pool must exist before fs_io runs.
void set_zero_bits(swap_device* d, folio* f, bool zero) {
    spinlock_guard g(&d->lock);
    unsigned long off = swp_offset(f->page_.private_);
    // One slot word per page: a folio of 4 pages at offset 100 updates words 100 to 103.
    for (unsigned long i = 0; i < folio_nr_pages(f); i++) {
        u32 w = swap_slot_word(d, off + i);
        swap_slot_word_set(d, off + i, zero ? w | SWP_TB_ZERO : w & ~SWP_TB_ZERO);
    }
}

bool folio_all_zero(folio* f) {
    for (unsigned long i = 0; i < folio_nr_pages(f); i++) {
        const u32* w = (const u32*)page_address(&f->page_ + i);
        // The first word is tested alone so that a page with data at its start is rejected without
        // a scan; memchr_inv returns null when the remaining bytes are all zero.
        if (w[0] || memchr_inv(w + 1, 0, PAGE_SIZE - 4)) return false;
    }
    return true;
}

// Looking at the first segment is enough because device_io puts exactly one folio in a bio.
folio* bio_folio(bio* b) { return page_folio(b->bi_io_vec[0].bv_page); }

// On error the flags are changed before folio_end_writeback, because once writeback ends others
// may treat the folio as clean.
void swap_write_done(bio* b) {
    folio* f = bio_folio(b);
    if (b->bi_status) {
        // The data stays in memory and is written again later.
        folio_set_flag(f, PG_dirty);
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            printk(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", b->bi_bdev->bd_dev >> 20,
                   b->bi_bdev->bd_dev & 0xfffff, (unsigned long long)b->bi_iter.bi_sector);
        folio_clear_flag(f, PG_reclaim);
    }
    folio_end_writeback(f);
}

// A failed read unlocks the folio without marking it up to date; the missing flag is what tells a
// waiter on the lock that the data did not arrive.
void swap_read_done(bio* b) {
    folio* f = bio_folio(b);
    if (b->bi_status) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            printk(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n", b->bi_bdev->bd_dev >> 20,
                   b->bi_bdev->bd_dev & 0xfffff, (unsigned long long)b->bi_iter.bi_sector);
    } else {
        folio_mark_uptodate(f);
    }
    folio_unlock(f);
}

// For bios from bio_alloc only: bio_put gives up the request, so b is dead afterwards.
void swap_write_end_io(bio* b) {
    swap_write_done(b);
    bio_put(b);
}
void swap_read_end_io(bio* b) {
    swap_read_done(b);
    bio_put(b);
}

// One request for the folio; the sector is taken before the folio is let go.
void device_io(swap_device* d, folio* f, bool write, gfp_t gfp) {
    u32 op = write ? REQ_OP_WRITE | REQ_SWAP : REQ_OP_READ;
    sector_t sector = swap_slot_sector(f);
    if (d->flags & SWP_SYNCHRONOUS_IO) {
        // The bio and its vector can live on the stack only because submit_bio_wait returns after
        // the request has finished. No end_io is set, so the completion step is called by hand.
        bvec vec;
        bio b;
        bio_init(&b, d->bdev_, &vec, 1, op);
        b.bi_iter.bi_sector = sector;
        bio_add_folio_nofail(&b, f, folio_size(f), 0);
        if (write) {
            count_vm_events(PSWPOUT, folio_nr_pages(f));
            folio_start_writeback(f);
            folio_unlock(f);
        } else {
            count_vm_events(PSWPIN, folio_nr_pages(f));
        }
        submit_bio_wait(&b);
        if (write)
            swap_write_done(&b);
        else
            swap_read_done(&b);
        bio_uninit(&b);
        return;
    }
    bio* b = bio_alloc(d->bdev_, 1, op, gfp);
    b->bi_iter.bi_sector = sector;
    bio_add_folio_nofail(b, f, folio_size(f), 0);
    b->bi_end_io = write ? swap_write_end_io : swap_read_end_io;
    if (write) {
        count_vm_events(PSWPOUT, folio_nr_pages(f));
        // Writeback starts before the lock is dropped, so the folio never looks idle while its
        // data is still to be written.
        folio_start_writeback(f);
        folio_unlock(f);
    } else {
        count_vm_events(PSWPIN, folio_nr_pages(f));
    }
    // The completion may run before submit_bio returns, so b and f are not touched after this.
    submit_bio(b);
}

// ---- file-system I/O in batches ----

constexpr int kBatchSegments = 32;

}  // namespace

// One contiguous transfer in a swap file, starting at iocb.ki_pos and len bytes long, with one
// segment per folio. The completions get only the iocb and find the batch with container_of.
struct swap_io_batch {
    io_cb iocb;
    bio_vec bvec[kBatchSegments];
    int nr_bvec;
    size_t len;
};

namespace {

mempool* swap_io_pool;

void batch_write_done(io_cb* cb, long ret) {
    swap_io_batch* b = container_of(cb, swap_io_batch, iocb);
    // A short count fails the whole batch: each folio in it is made dirty again, even those whose
    // data may have been written.
    if (ret != (long)b->len) {
        // The data stays in memory and is written again later.
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            printk(KERN_ERR "Write error %ld on dio swapfile (%llu)\n", ret,
                   (unsigned long long)swp_offset(page_folio(b->bvec[0].bv_page)->page_.private_) << PAGE_SHIFT);
        for (int k = 0; k < b->nr_bvec; k++) {
            folio* f = page_folio(b->bvec[k].bv_page);
            folio_set_flag(f, PG_dirty);
            folio_clear_flag(f, PG_reclaim);
        }
    }
    for (int k = 0; k < b->nr_bvec; k++) folio_end_writeback(page_folio(b->bvec[k].bv_page));
    mempool_free(b, swap_io_pool);
}

void batch_read_done(io_cb* cb, long ret) {
    swap_io_batch* b = container_of(cb, swap_io_batch, iocb);
    if (ret == (long)b->len) {
        for (int k = 0; k < b->nr_bvec; k++) {
            folio* f = page_folio(b->bvec[k].bv_page);
            folio_mark_uptodate(f);
            folio_unlock(f);
        }
        // File-system reads are counted here, on success only; device_io counts its reads at
        // submission.
        count_vm_events(PSWPIN, b->len / PAGE_SIZE);
    } else {
        for (int k = 0; k < b->nr_bvec; k++) folio_unlock(page_folio(b->bvec[k].bv_page));
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs)) printk(KERN_ALERT "Read-error on swap-device\n");
    }
    mempool_free(b, swap_io_pool);
}

// Appends the folio to the plugged batch when it continues it in the same
// file, else to a new one; a full batch, or one without a plug, goes at once.
void fs_io(swap_device* d, folio* f, swap_io_batch** plug, bool write) {
    // Widened before the shift: offset 1048576 is byte 4 GiB with 4 KiB pages, which does not fit
    // in 32 bits.
    s64 pos = (s64)swp_offset(f->page_.private_) << PAGE_SHIFT;
    swap_io_batch* b = plug ? *plug : nullptr;
    // A batch at 40960 with len 8192 accepts only position 49152, which is slot 12. The direction
    // is not compared, so a plug must serve reads or writes, not both.
    if (b && (b->iocb.ki_filp != d->swap_file || b->iocb.ki_pos + (s64)b->len != pos)) {
        write ? swap_submit_write_batch(b) : swap_submit_read_batch(b);
        b = nullptr;
    }
    if (!b) {
        // A write may run while memory is being reclaimed, so its allocation must not start
        // further I/O.
        b = (swap_io_batch*)mempool_alloc(swap_io_pool, write ? GFP_NOIO : GFP_KERNEL);
        io_cb_init_sync(&b->iocb, d->swap_file);
        b->iocb.ki_pos = pos;
        b->iocb.ki_complete = write ? batch_write_done : batch_read_done;
        b->nr_bvec = 0;
        b->len = 0;
    }
    b->bvec[b->nr_bvec++] = {&f->page_, (u32)folio_size(f), 0};
    b->len += folio_size(f);
    if (write) {
        count_vm_events(PSWPOUT, folio_nr_pages(f));
        folio_start_writeback(f);
        folio_unlock(f);
    }
    if (b->nr_bvec == kBatchSegments || !plug) {
        write ? swap_submit_write_batch(b) : swap_submit_read_batch(b);
        b = nullptr;
    }
    // Leaves the open batch with the caller, or null once it was submitted, so that a finished
    // batch is not used again.
    if (plug) *plug = b;
}

void submit_batch(swap_io_batch* b, unsigned direction) {
    iov_iter iter;
    iov_iter_bvec(&iter, direction, b->bvec, (unsigned long)b->nr_bvec, b->len);
    long ret = b->iocb.ki_filp->mapping->a_ops->swap_rw(&b->iocb, &iter);
    // Any other result means the transfer is already over and the completion runs here. With
    // -EIOCBQUEUED it runs elsewhere and may already have freed b.
    if (ret != -EIOCBQUEUED) b->iocb.ki_complete(&b->iocb, ret);
}

void swap_device_write(swap_device* d, folio* f, void* plug) {
    if (d->flags & SWP_FS_OPS)
        fs_io(d, f, (swap_io_batch**)plug, true);
    else
        device_io(d, f, true, GFP_NOIO);
}
void swap_device_read(swap_device* d, folio* f, void* plug) {
    if (d->flags & SWP_FS_OPS)
        fs_io(d, f, (swap_io_batch**)plug, false);
    else
        device_io(d, f, false, GFP_KERNEL);
}

}  // namespace

// The iterator direction is seen from memory: a write takes its data from the folios, a read fills
// them.
void swap_submit_write_batch(swap_io_batch* b) { submit_batch(b, ITER_SOURCE); }
void swap_submit_read_batch(swap_io_batch* b) { submit_batch(b, ITER_DEST); }

int swap_io_pool_create() {
    if (READ_ONCE(swap_io_pool)) return 0;
    mempool* p = mempool_create_kmalloc_pool(kBatchSegments, sizeof(swap_io_batch));
    // Two callers may both build a pool; the exchange keeps the first and the loser destroys its
    // own. The result then depends on the shared pointer, so a caller whose own allocation failed
    // still succeeds if another's did not.
    if (p && __sync_val_compare_and_swap(&swap_io_pool, (mempool*)nullptr, p)) mempool_destroy(p);
    return READ_ONCE(swap_io_pool) ? 0 : -ENOMEM;
}

// Skips the zero check and the compressed cache, and with no plug a file-system write is submitted
// at once.
void swap_folio_write_device(folio* f) { swap_device_write(swap_area_of(f->page_.private_), f, nullptr); }

// Returns 0 on every path, with the folio unlocked; a device error shows up only as a folio made
// dirty again.
int swap_folio_write(folio* f, void* plug) {
    if (folio_release_swap_if_unused(f)) {
        folio_unlock(f);
        return 0;
    }
    swap_device* d = swap_area_of(f->page_.private_);
    if (WARN_ON_ONCE(!d)) {
        folio_unlock(f);
        return 0;
    }
    if (folio_all_zero(f)) {
        set_zero_bits(d, f, true);
        count_vm_events(SWPOUT_ZERO, folio_nr_pages(f));
        folio_unlock(f);
        return 0;
    }
    // A mark left by an earlier write must go before the new data is stored, or swap_folio_read
    // would return zeroes in its place.
    set_zero_bits(d, f, false);
    if (zswap_offer_folio(f)) {
        folio_unlock(f);
        return 0;
    }
    swap_device_write(d, f, plug);
    return 0;
}

void swap_folio_read(folio* f, void* plug) {
    swap_device* d = swap_area_of(f->page_.private_);
    if (WARN_ON_ONCE(!d)) {
        folio_unlock(f);
        return;
    }
    unsigned zero = 0;
    {
        spinlock_guard g(&d->lock);
        unsigned long off = swp_offset(f->page_.private_);
        for (unsigned long i = 0; i < folio_nr_pages(f); i++) zero += !!(swap_slot_word(d, off + i) & SWP_TB_ZERO);
    }
    // The marks must cover the whole folio or none of it. With 3 of 4 pages marked, neither a fill
    // nor a device read would be right for all pages, so the folio is unlocked without being up to
    // date.
    if (zero && zero != folio_nr_pages(f)) {
        WARN_ON_ONCE(1);
        folio_unlock(f);
        return;
    }
    if (zero) {
        count_vm_events(SWPIN_ZERO, folio_nr_pages(f));
        memset(folio_address(f), 0, folio_size(f));
        for (unsigned long i = 0; i < folio_nr_pages(f); i++) clear_page_flag(&f->page_ + i, PG_arch_1);
        folio_mark_uptodate(f);
        folio_unlock(f);
        return;
    }
    // Only -ENOENT sends the read on to the device; any other result, errors included, ends it
    // here without an unlock in this function.
    if (zswap_fetch_folio(f) != -ENOENT) return;
    zswap_note_disk_swapin(f);
    swap_device_read(d, f, plug);
}
