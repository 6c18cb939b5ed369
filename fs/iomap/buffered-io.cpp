// The page-cache side of iomap: the block state of folios that hold more
// than one block, reading folios (single and readahead) through read hooks
// with a bio-based default, buffered writes, zeroing, truncation inside a
// block, unsharing, write faults, releasing delayed allocations after a
// failed write, and the dirtying, invalidation and release slots.
#include <orvex/backing-dev.h>
#include <orvex/bio.h>
#include <orvex/bitops.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fserror.h>
#include <orvex/init.h>
#include <orvex/iomap.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

#include "internal.h"

namespace {

// The state array holds two runs of bits, up-to-date bits at 0 to nr - 1 and dirty bits at nr to 2
// * nr - 1, so a caller that means dirty bits passes first already shifted by nr. The update is a
// plain read-modify-write: once the state hangs off a folio, callers hold state_lock.
void ifs_set_bits(iomap_folio_blocks* ifs, unsigned first, unsigned n) {
    for (unsigned b = first; b < first + n; b++) ifs->state[b / BITS_PER_LONG] |= 1ul << (b % BITS_PER_LONG);
}
void ifs_clear_bits(iomap_folio_blocks* ifs, unsigned first, unsigned n) {
    for (unsigned b = first; b < first + n; b++) ifs->state[b / BITS_PER_LONG] &= ~(1ul << (b % BITS_PER_LONG));
}
// Looks at the first nr bits, the up-to-date half, and ignores the dirty half behind them.
bool ifs_all_uptodate(const iomap_folio_blocks* ifs, unsigned nr) {
    for (unsigned b = 0; b < nr; b++)
        if (!iomap_state_bit(ifs, b)) return false;
    return true;
}

}  // namespace

// The state of a folio, made when missing (a folio of one block has none).
iomap_folio_blocks* iomap_folio_state_alloc(inode* i, folio* f, unsigned flags) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    unsigned nr = iomap_blocks_per_folio(i, f);
    if (ifs || nr <= 1) return ifs;
    // Outside nowait the allocation may not fail, so a null result for a folio of several blocks
    // can come up only under MAP_REQ_NOWAIT. Callers that pass that flag must be ready for it.
    gfp_t gfp = (flags & MAP_REQ_NOWAIT) ? GFP_NOWAIT : (GFP_NOFS | __GFP_NOFAIL);
    // Two bits per block, rounded up to whole longs: with 64-bit longs, 16 blocks need (32 + 63) /
    // 64 = 1 word and 64 blocks need (128 + 63) / 64 = 2.
    size_t words = (2 * nr + BITS_PER_LONG - 1) / BITS_PER_LONG;
    ifs = (iomap_folio_blocks*)kzalloc(sizeof(*ifs) + words * sizeof(unsigned long), gfp);
    if (!ifs) return nullptr;
    spin_lock_init(&ifs->state_lock);
    // Until now the folio flags spoke for all blocks at once. Copying them into the bits keeps
    // that knowledge when the state is made late, for instance for a folio that was dirtied whole.
    if (folio_test_uptodate(f)) ifs_set_bits(ifs, 0, nr);
    if (folio_test_dirty(f)) ifs_set_bits(ifs, nr, nr);
    // The state holds a folio reference for as long as it is attached, dropped again in ifs_free.
    // Bits and lock are set up before private_ is written, so the pointer leads to a finished
    // state.
    folio_get(f);
    f->page_.private_ = (unsigned long)ifs;
    folio_set_private(f);
    return ifs;
}

namespace {

// Detaches and frees the state. No read or write may still be counted in it, and the per-block
// bits must agree with the folio's up-to-date flag. The caller needs a folio reference of its own,
// since the one taken at allocation is dropped here.
void ifs_free(folio* f) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    if (!ifs) return;
    unsigned nr = iomap_blocks_per_folio(iomap_folio_inode(f), f);
    WARN_ON_ONCE(ifs->read_bytes_pending != 0);
    WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending));
    WARN_ON_ONCE(ifs_all_uptodate(ifs, nr) != folio_test_uptodate(f));
    folio_clear_private(f);
    f->page_.private_ = 0;
    folio_put(f);
    kfree(ifs);
}

// First and count of the blocks [off, off + len) touches.
void block_span(const inode* i, size_t off, size_t len, unsigned* first, unsigned* n) {
    // With 1024-byte blocks, off 1000 and len 100 touch blocks 0 and 1: first is 0, the last byte
    // 1099 lies in block 1, so n is 2. A len of 0 gives n 0 and avoids the wrap of off + len - 1.
    unsigned bits = i->i_block_bits;
    *first = (unsigned)(off >> bits);
    *n = len ? (unsigned)((off + len - 1) >> bits) - *first + 1 : 0;
}

void ifs_set_range_uptodate(folio* f, iomap_folio_blocks* ifs, size_t off, size_t len) {
    unsigned first, n;
    block_span(iomap_folio_inode(f), off, len, &first, &n);
    spinlock_irqsave_guard g(&ifs->state_lock);
    ifs_set_bits(ifs, first, n);
    // While a read is pending the folio flag is left alone even if the last bit was just set. The
    // read's end passes the up-to-date result to folio_end_read itself, so the flag must not be
    // set twice.
    if (ifs_all_uptodate(ifs, iomap_blocks_per_folio(iomap_folio_inode(f), f)) && !ifs->read_bytes_pending)
        folio_mark_uptodate(f);
}

// A folio without state is marked up to date as a whole, whatever the range. That fits a one-block
// folio, and also a larger one that a write covers completely, for which write_begin_blocks makes
// no state.
void iomap_set_range_uptodate(folio* f, size_t off, size_t len) {
    if (folio_test_uptodate(f)) return;
    if (iomap_folio_blocks* ifs = iomap_folio_state(f)) ifs_set_range_uptodate(f, ifs, off, len);
    else folio_mark_uptodate(f);
}

}  // namespace

void iomap_set_range_dirty(folio* f, size_t off, size_t len) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    // Without a state the folio's own dirty flag stands for all blocks, so there is nothing finer
    // to record. The folio flag itself is not touched here; callers set it through
    // filemap_dirty_folio.
    if (!ifs || !len) return;
    inode* i = iomap_folio_inode(f);
    unsigned first, n;
    block_span(i, off, len, &first, &n);
    spinlock_irqsave_guard g(&ifs->state_lock);
    ifs_set_bits(ifs, iomap_blocks_per_folio(i, f) + first, n);
}

// Only whole blocks inside the range lose their dirty bit.
void iomap_clear_range_dirty(folio* f, size_t off, size_t len) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    if (!ifs) return;
    inode* i = iomap_folio_inode(f);
    unsigned bits = i->i_block_bits;
    size_t bs = 1u << bits;
    // The start rounds up and the end rounds down. With 1024-byte blocks, off 512 and len 3072
    // give first = 1 and last = 3584 >> 10 = 3, so blocks 1 and 2 are cleared while the
    // half-covered blocks 0 and 3 keep their bits, as they may hold other dirty data.
    unsigned first = (unsigned)((off + bs - 1) >> bits);
    unsigned last = (unsigned)((off + len) >> bits);
    if (last <= first) return;
    spinlock_irqsave_guard g(&ifs->state_lock);
    ifs_clear_bits(ifs, iomap_blocks_per_folio(i, f) + first, last - first);
}

namespace {

bool ifs_block_dirty(const iomap_folio_blocks* ifs, unsigned nr, unsigned b) { return iomap_state_bit(ifs, nr + b); }

// The source of the data under the walk's position: the source mapping
// when there is one, else the mapping itself.
const iomap_extent* walk_srcmap(const iomap_walk* w) { return w->srcmap.type != MAP_HOLE ? &w->srcmap : &w->map; }

// True when there is nothing on disk worth reading: the source is not plainly mapped, its blocks
// are newly allocated, or the position is at or past the file size. MAP_F_NO_SIZE switches off the
// size test for mappings the file size does not bound.
bool block_needs_zeroing(const iomap_walk* w, s64 pos) {
    const iomap_extent* src = walk_srcmap(w);
    return src->type != MAP_MAPPED || (src->flags & MAP_F_NEW) ||
           (!(w->map.flags & MAP_F_NO_SIZE) && pos >= i_size_read(w->ino));
}

// Narrows [*pos, *pos + length) inside the folio to the blocks that need
// reading: leading up-to-date blocks skipped, the run stopped before the
// next up-to-date one, and a run crossing the block that holds the file
// size stopped after it.
void adjust_read_range(inode* i, folio* f, s64* pos, s64 length, size_t* offp, size_t* lenp) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    unsigned bits = i->i_block_bits;
    size_t bs = 1u << bits;
    size_t poff = iomap_offset_in_folio(f, *pos);
    // The range never leaves the folio, however long the caller's length is.
    size_t plen = min<size_t>(folio_size(f) - poff, (size_t)length);
    unsigned first = (unsigned)(poff >> bits), last = (unsigned)((poff + plen - 1) >> bits);
    if (ifs) {
        // Position, folio offset and length move together, so the three still describe the same
        // bytes. If all blocks are up to date the length reaches 0, which callers take as nothing
        // left to read.
        for (unsigned b = first; b <= last; b++) {
            if (!iomap_state_bit(ifs, b)) break;
            *pos += (s64)bs;
            poff += bs;
            plen -= bs;
            first++;
        }
        for (unsigned b = first; b <= last; b++) {
            if (iomap_state_bit(ifs, b)) {
                // Drops block b and all behind it. With four 1024-byte blocks of which block 2 is
                // up to date, plen goes from 4096 to 4096 - 2 * 1024 = 2048 and last becomes 1.
                // Blocks after b are found by the caller's next round.
                plen -= (size_t)(last - b + 1) * bs;
                last = b - 1;
                break;
            }
        }
    }
    s64 isize = i_size_read(i);
    // Blocks wholly past the file size have to be zeroed, not read, so they must form a range of
    // their own. With a 16384-byte folio, 4096-byte blocks and a size of 5000, end is 1 and plen
    // shrinks from 16384 to 8192; the next round starts at 8192, where block_needs_zeroing holds.
    if (*pos < isize && folio_pos(f) + (s64)folio_size(f) > isize && isize > folio_pos(f)) {
        unsigned end = (unsigned)(iomap_offset_in_folio(f, isize - 1) >> bits);
        if (first <= end && last > end) plen -= (size_t)(last - end) * bs;
    }
    *offp = poff;
    *lenp = plen;
}

void report_read_error(inode* i, s64 pos, s64 len, int err, gfp_t gfp) {
    fserror_report(i->i_sb, i, FSERR_BUFFERED_READ, pos, len, err, gfp);
}

// ---- reading ----

// Copies an inline mapping into the folio and zeroes the rest.
int read_inline_data(const iomap_walk* w, folio* f) {
    const iomap_extent* src = walk_srcmap(w);
    // The inline data runs from the mapping's start to the file size. It must begin at the start
    // of the folio and fit into it, because the copy goes to the folio's first byte and the rest
    // is zeroed from there.
    size_t size = (size_t)(i_size_read(w->ino) - src->offset);
    size_t off = iomap_offset_in_folio(f, src->offset);
    if (folio_test_uptodate(f)) return 0;
    if (WARN_ON_ONCE(off != 0)) return -EIO;
    if (WARN_ON_ONCE(size > folio_size(f))) return -EIO;
    memcpy(folio_address(f), src->inline_data, size);
    folio_zero_segment_clean(f, size, folio_size(f));
    folio_mark_uptodate(f);
    return 0;
}

// Ends the walk's part in reading a folio it still owns. If no read was counted the folio is
// simply unlocked; otherwise the walk gives back its share of read_bytes_pending, and whoever
// brings the count to 0, the walk or a completion, ends the read.
void iomap_read_finish_folio(folio* f, size_t bytes_submitted) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    bool unlock = !ifs, end = false, uptodate = false;
    if (ifs) {
        spinlock_irqsave_guard g(&ifs->state_lock);
        if (!ifs->read_bytes_pending) {
            unlock = true;
        } else {
            // Bytes never submitted drop from the read bias.
            ifs->read_bytes_pending -= (unsigned)(folio_size(f) - bytes_submitted);
            // For a 16384-byte folio with 12288 bytes submitted, the walk takes off 4096 and the
            // completions take off 12288 between them. If they all ran first, the count was 4096
            // and reaches 0 here.
            end = !ifs->read_bytes_pending;
            uptodate = end && ifs_all_uptodate(ifs, iomap_blocks_per_folio(iomap_folio_inode(f), f));
        }
    }
    if (unlock) {
        WARN_ON_ONCE(bytes_submitted);
        folio_unlock(f);
    } else if (end) {
        folio_end_read(f, uptodate);
    }
}

// Handles the part of the current folio that lies in the current mapping and advances the walk
// over it. bytes_submitted runs on across mappings of the same folio, since it is what
// iomap_read_finish_folio later settles against the folio size.
int iomap_read_folio_range_step(iomap_walk* w, iomap_read_ctx* ctx, size_t* bytes_submitted) {
    folio* f = ctx->cur_folio;
    if (walk_srcmap(w)->type == MAP_INLINE) {
        int err = read_inline_data(w, f);
        if (err) return err;
        return iomap_walk_advance(w, iomap_walk_length(w));
    }
    iomap_folio_blocks* ifs = iomap_folio_state_alloc(w->ino, f, w->flags);
    s64 fend = folio_pos(f) + (s64)folio_size(f);
    u64 length = min<u64>(iomap_walk_length(w), (u64)(fend - w->pos));
    while (length) {
        s64 pos = w->pos;
        size_t poff, plen;
        adjust_read_range(w->ino, f, &pos, (s64)length, &poff, &plen);
        // Blocks already up to date are stepped over first, so that the walk's position matches
        // pos before the read hook runs; the default hook takes its file position from the walk.
        u64 skipped = min<u64>((u64)(pos - w->pos), length);
        int err = iomap_walk_advance(w, skipped);
        if (err) return err;
        length -= skipped;
        plen = (size_t)min<u64>(plen, length);
        if (!plen) break;
        if (w->map.type == MAP_HOLE && (w->map.flags & MAP_F_NO_SIZE)) {
            iomap_set_range_uptodate(f, poff, plen);
        } else if (block_needs_zeroing(w, pos)) {
            folio_zero_segment_clean(f, poff, poff + plen);
            iomap_set_range_uptodate(f, poff, plen);
        } else {
            // Before the first submission the whole folio size is put on the count, not just the
            // bytes submitted. Otherwise an early completion could bring it to 0 and unlock the
            // folio while the walk is still adding ranges or zeroing blocks.
            if (ifs && !*bytes_submitted) {
                spinlock_irqsave_guard g(&ifs->state_lock);
                WARN_ON_ONCE(ifs->read_bytes_pending != 0);
                ifs->read_bytes_pending = (unsigned)folio_size(f);
            }
            err = ctx->ops->read_folio_range(w, ctx, plen);
            // The failed range is not added to bytes_submitted, so the finishing step takes it off
            // the count and its blocks stay not up to date.
            if (err) {
                report_read_error(w->ino, pos, (s64)plen, err, GFP_NOFS);
                return err;
            }
            *bytes_submitted += plen;
            // The completion ends the read of a folio given up here.
            if (!ifs || *bytes_submitted == folio_size(f)) ctx->cur_folio = nullptr;
        }
        err = iomap_walk_advance(w, plen);
        if (err) return err;
        length -= plen;
        // With cur_folio cleared, the completion may unlock the folio at any time, so this loop
        // must not touch it again.
        if (!ctx->cur_folio) break;
    }
    return 0;
}

void submit_pending(const iomap_walk* w, iomap_read_ctx* ctx) {
    if (ctx->ops->submit_read) ctx->ops->submit_read(w, ctx);
}

// ---- default bio hooks ----

void finish_bio_read(bio* b, int err) {
    // One bio may carry ranges of several folios, and each range is settled on its own. The bio is
    // put after the walk over its folios, which still needs it.
    iomap_for_each_folio_range(b,
                               [err](folio* f, size_t off, size_t len) { iomap_finish_folio_read(f, off, len, err); });
    bio_put(b);
}

// Failed reads end their folios from a work item: error reports may sleep.
DEFINE_SPINLOCK(failed_read_lock);
bio_fifo failed_reads;
work_item failed_read_work;

void failed_read_work_fn(work_item*) {
    bio_fifo list;
    {
        // The whole list is taken and reset under the lock, and the bios are finished outside it.
        // A failure arriving meanwhile finds the list empty and schedules the work again.
        spinlock_irqsave_guard g(&failed_read_lock);
        list = failed_reads;
        bio_fifo_init(&failed_reads);
    }
    while (bio* b = bio_fifo_pop(&list)) finish_bio_read(b, blk_status_to_errno(b->bi_status));
}

int __init iomap_buffered_init() {
    bio_fifo_init(&failed_reads);
    INIT_WORK(&failed_read_work, failed_read_work_fn);
    return 0;
}
fs_initcall(iomap_buffered_init);

void bio_read_end_io(bio* b) {
    if (!b->bi_status) {
        finish_bio_read(b, 0);
        return;
    }
    bool first;
    {
        spinlock_irqsave_guard g(&failed_read_lock);
        // Only the bio that makes the list non-empty schedules the work; later ones are picked up
        // by the same run, as the work takes the list in one go.
        first = bio_fifo_empty(&failed_reads);
        bio_fifo_add(&failed_reads, b);
    }
    if (first && !schedule_work(&failed_read_work)) WARN_ON_ONCE(1);
}

void bio_submit_read(const iomap_walk* w, iomap_read_ctx* ctx) { iomap_bio_submit_read_endio(w, ctx, bio_read_end_io); }

// A one-segment read of [pos, pos + len) of the folio from the source
// mapping, waited for.
int read_folio_range_sync(const iomap_walk* w, folio* f, s64 pos, size_t len) {
    const iomap_extent* src = walk_srcmap(w);
    // Bio and vector live on the stack, which is possible because the call waits for completion
    // before returning. A single vector is enough, since just one folio range is added.
    bvec v;
    bio b;
    bio_init(&b, src->device, &v, 1, REQ_OP_READ);
    b.bi_iter.bi_sector = iomap_sector(src, pos);
    bio_add_folio_nofail(&b, f, len, iomap_offset_in_folio(f, pos));
    int err = submit_bio_wait(&b);
    bio_uninit(&b);
    return err;
}

void zero_segments(folio* f, size_t s1, size_t e1, size_t s2, size_t e2) {
    if (e1 > s1) folio_zero_segment_clean(f, s1, e1);
    if (e2 > s2) folio_zero_segment_clean(f, s2, e2);
}

}  // namespace

// Whenever the private flag is set, private_ is taken to be block state. A folio that keeps
// something else there must not be passed in.
iomap_folio_blocks* iomap_folio_state(const folio* f) {
    return folio_test_private(f) ? (iomap_folio_blocks*)f->page_.private_ : nullptr;
}

const iomap_read_hooks iomap_bio_read_ops = {
    .read_folio_range = iomap_bio_read_folio_range,
    .submit_read = bio_submit_read,
    .bio_set = nullptr,
};

bool iomap_is_partially_uptodate(folio* f, size_t from, size_t count) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    // Without a state there is no knowledge finer than the folio's own up-to-date flag, so the
    // answer is no.
    if (!ifs) return false;
    inode* i = iomap_folio_inode(f);
    // The range is cut at the folio's end. An empty one is answered with false, which also keeps
    // to - 1 from going below from.
    size_t to = min(from + count, folio_size(f));
    if (to <= from) return false;
    unsigned first = (unsigned)(from >> i->i_block_bits), last = (unsigned)((to - 1) >> i->i_block_bits);
    for (unsigned b = first; b <= last; b++)
        if (!iomap_state_bit(ifs, b)) return false;
    return true;
}

bool iomap_release_folio(folio* f, gfp_t) {
    // A dirty folio is refused: its dirty bits tell which blocks still need writing and would be
    // lost with the state.
    if (folio_test_dirty(f)) return false;
    ifs_free(f);
    return true;
}

void iomap_invalidate_folio(folio* f, size_t offset, size_t len) {
    // When the whole folio goes, its dirty flag and state go with it. A partial range keeps the
    // state and drops the dirty bits of whole blocks inside it, so those are not written back.
    if (offset == 0 && len >= folio_size(f)) {
        WARN_ON_ONCE(folio_test_writeback(f));
        if (folio_test_dirty(f)) __folio_cancel_dirty(f);
        ifs_free(f);
        return;
    }
    iomap_clear_range_dirty(f, offset, len);
}

// Dirties the whole folio, for callers that do not know which bytes changed. The state is made
// with flags 0 and so without failure for a folio of several blocks, and the block bits are set
// before the folio is tagged dirty.
bool iomap_dirty_folio(page_cache_mapping* m, folio* f) {
    inode* i = m->host;
    iomap_folio_state_alloc(i, f, 0);
    iomap_set_range_dirty(f, 0, folio_size(f));
    return filemap_dirty_folio(m, f);
}

// Settles one finished range. Without a state the range was the folio's only read and ends it
// directly. With one, a failed range leaves its bits clear, so the folio ends not up to date while
// the blocks that were read stay usable.
void iomap_finish_folio_read(folio* f, size_t off, size_t len, int error) {
    if (error) report_read_error(iomap_folio_inode(f), folio_pos(f) + (s64)off, (s64)len, error, GFP_ATOMIC);
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    if (!ifs) {
        folio_end_read(f, !error);
        return;
    }
    bool finished, uptodate;
    {
        spinlock_irqsave_guard g(&ifs->state_lock);
        if (!error) {
            unsigned first, n;
            block_span(iomap_folio_inode(f), off, len, &first, &n);
            ifs_set_bits(ifs, first, n);
        }
        // Count and bits change under one lock, so just one of several parallel completions sees
        // the count reach 0 and ends the read. The folio is not touched after that call.
        ifs->read_bytes_pending -= (unsigned)len;
        finished = !ifs->read_bytes_pending;
        uptodate = ifs_all_uptodate(ifs, iomap_blocks_per_folio(iomap_folio_inode(f), f));
    }
    if (finished) folio_end_read(f, uptodate);
}

int iomap_bio_read_folio_range(const iomap_walk* w, iomap_read_ctx* ctx, size_t len) {
    folio* f = ctx->cur_folio;
    const iomap_extent* m = &w->map;
    s64 pos = w->pos;
    size_t poff = iomap_offset_in_folio(f, pos);
    sector_t sector = iomap_sector(m, pos);
    auto* b = (bio*)ctx->read_ctx;
    // The open bio is extended when this range starts at the sector where the bio ends and there
    // is room for it. If not, the bio is submitted first, which also clears read_ctx for the new
    // one.
    if (b && bio_end_sector(b) == sector && bio_add_folio(b, f, len, poff)) return 0;
    if (b) submit_pending(w, ctx);
    bioset* bs = ctx->ops->bio_set ? ctx->ops->bio_set : &fs_bio_set;
    u64 left = iomap_walk_length(w);
    // Room for the rest of the mapping, so later folios can join this bio. With 4096-byte pages
    // and 10000 bytes left this gives 3 vectors; the count is capped at BIO_MAX_VECS.
    unsigned nr = (unsigned)min<u64>((left + PAGE_SIZE - 1) >> PAGE_SHIFT, BIO_MAX_VECS);
    if (!nr) nr = 1;
    gfp_t orig = mapping_gfp_mask(w->ino->i_mapping) & GFP_KERNEL;
    gfp_t gfp = orig;
    u32 op = REQ_OP_READ;
    if (ctx->rac) {
        // Readahead is optional, so its first allocation gives up early and quietly. The fallback
        // below asks for a single vector with the mapping's own mask.
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
        op |= REQ_RAHEAD;
    }
    b = bio_alloc_bioset(m->device, (unsigned short)nr, op, gfp, bs);
    if (!b) b = bio_alloc_bioset(m->device, 1, op, orig, bs);
    if (!b) return -ENOMEM;
    b->bi_iter.bi_sector = sector;
    bio_add_folio_nofail(b, f, len, poff);
    ctx->read_ctx = b;
    ctx->read_ctx_file_offset = pos;
    return 0;
}

void iomap_bio_submit_read_endio(const iomap_walk*, iomap_read_ctx* ctx, bio_end_io_t* end_io) {
    auto* b = (bio*)ctx->read_ctx;
    // There may be no open bio, for instance when the mapping was a hole, inline or already up to
    // date. Clearing read_ctx afterwards keeps a submitted bio from being extended.
    if (!b) return;
    b->bi_end_io = end_io;
    submit_bio(b);
    ctx->read_ctx = nullptr;
}

// The folio comes in locked and is unlocked by the time its read ends, here or in a completion.
// The result is 0 even when the walk fails; a failure shows in the folio not being up to date.
int iomap_read_folio(const iomap_map_ops* ops, iomap_read_ctx* ctx, void* priv) {
    folio* f = ctx->cur_folio;
    iomap_walk w = {};
    w.ino = iomap_folio_inode(f);
    w.pos = folio_pos(f);
    w.len = folio_size(f);
    w.priv = priv;
    size_t submitted = 0;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        if (ctx->cur_folio) w.status = iomap_read_folio_range_step(&w, ctx, &submitted);
        else w.status = iomap_walk_advance(&w, iomap_walk_length(&w));
        // The open bio is sent off before the next mapping is looked up, so no bio spans two
        // mappings here.
        submit_pending(&w, ctx);
    }
    if (ctx->cur_folio) iomap_read_finish_folio(ctx->cur_folio, submitted);
    return 0;
}

void iomap_readahead(const iomap_map_ops* ops, iomap_read_ctx* ctx, void* priv) {
    readahead_request* rac = ctx->rac;
    iomap_walk w = {};
    w.ino = rac->mapping->host;
    // The index is widened before the shift, so that a large page index does not overflow on
    // 32-bit longs.
    w.pos = (s64)rac->index << PAGE_SHIFT;
    w.len = (u64)rac->nr_pages << PAGE_SHIFT;
    w.priv = priv;
    size_t submitted = 0;
    folio* last = nullptr;  // the folio whose read the walk still has to end
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        while (iomap_walk_length(&w)) {
            // A new folio is taken when the walk has passed the end of the last one. The old one
            // is finished first if it is still owned, and the submitted count starts again at 0
            // because it belongs to a single folio. A folio that spans two mappings keeps both
            // across the outer loop.
            if (!last || w.pos >= folio_pos(last) + (s64)folio_size(last)) {
                if (ctx->cur_folio) iomap_read_finish_folio(ctx->cur_folio, submitted);
                submitted = 0;
                last = ctx->cur_folio = readahead_next_folio(rac);
                if (WARN_ON_ONCE(!last)) {
                    w.status = -EINVAL;
                    break;
                }
            }
            if (!ctx->cur_folio) {
                // Given up to its completion: skip to its end.
                u64 rest = min<u64>(iomap_walk_length(&w), (u64)(folio_pos(last) + (s64)folio_size(last) - w.pos));
                w.status = iomap_walk_advance(&w, rest);
            } else {
                w.status = iomap_read_folio_range_step(&w, ctx, &submitted);
            }
            if (w.status) break;
        }
        submit_pending(&w, ctx);
    }
    if (ctx->cur_folio) iomap_read_finish_folio(ctx->cur_folio, submitted);
    ctx->cur_folio = nullptr;
}

int iomap_bio_read_folio(folio* f, const iomap_map_ops* ops) {
    iomap_read_ctx ctx = {};
    ctx.ops = &iomap_bio_read_ops;
    ctx.cur_folio = f;
    return iomap_read_folio(ops, &ctx, nullptr);
}

void iomap_bio_readahead(readahead_request* rac, const iomap_map_ops* ops) {
    iomap_read_ctx ctx = {};
    ctx.ops = &iomap_bio_read_ops;
    ctx.rac = rac;
    iomap_readahead(ops, &ctx, nullptr);
}

// ---- writing ----

namespace {

// A put_folio hook replaces the default completely, so it has to unlock the folio and drop its
// reference too. copied is 0 when the write was given up.
void put_write_folio(iomap_walk* w, const iomap_folio_ops* fops, s64 pos, unsigned copied, folio* f) {
    if (fops && fops->put_folio) {
        fops->put_folio(w->ino, pos, copied, f);
    } else {
        folio_unlock(f);
        folio_put(f);
    }
}

// Page cache made beyond the file size for a failed write goes again.
void write_failed(inode* i, s64 pos, u64 len) {
    s64 size = i_size_read(i);
    s64 end = pos + (s64)len;
    // With a size of 1000 and a failed write of 1000 bytes at 800, the cache from 1000 to 1799 is
    // dropped. Bytes below the file size stay, as they may be valid data.
    if (end > size) truncate_pagecache_range(i, max(pos, size), end - 1);
}

// Makes the blocks a write touches only in part hold valid data before the copy. Blocks the write
// covers whole are left as they are, and write_end relies on the copy filling them.
int write_begin_blocks(iomap_walk* w, const iomap_folio_ops* fops, folio* f, size_t len) {
    inode* i = w->ino;
    s64 pos = w->pos;
    s64 bs = 1ll << i->i_block_bits;
    s64 block_start = pos & ~(bs - 1);
    s64 block_end = (pos + (s64)len + bs - 1) & ~(bs - 1);
    size_t from = iomap_offset_in_folio(f, pos), to = from + len;
    bool unshare = w->flags & MAP_REQ_UNSHARE;
    // A write over the complete folio needs nothing from disk. Unsharing is excluded, since it
    // brings no new data and must read the old contents.
    if (!unshare && pos <= folio_pos(f) && pos + (s64)len >= folio_pos(f) + (s64)folio_size(f)) return 0;
    iomap_folio_blocks* ifs = iomap_folio_state_alloc(i, f, w->flags);
    // Without a state, a folio of several blocks could not record which ones get filled below, so
    // a nowait caller is sent away to try again.
    if ((w->flags & MAP_REQ_NOWAIT) && !ifs && iomap_blocks_per_folio(i, f) > 1) return -EAGAIN;
    if (folio_test_uptodate(f)) return 0;
    size_t poff, plen;
    do {
        adjust_read_range(i, f, &block_start, block_end - block_start, &poff, &plen);
        if (!plen) break;
        // Skips a run when neither edge of the write lies strictly inside it. With 1024-byte
        // blocks and a write of folio bytes 512 to 2559, the run is 0 to 3071 and from = 512 lies
        // inside it, so it is filled. A write of bytes 1024 to 3071 has both edges on block
        // borders and is skipped.
        if (!unshare && (from <= poff || from >= poff + plen) && (to <= poff || to >= poff + plen)) continue;
        if (block_needs_zeroing(w, block_start)) {
            if (WARN_ON_ONCE(unshare)) return -EIO;
            // Only the parts around the write are zeroed: in a run of 0 to 3071 with a write from
            // 512 up to 2560, that is 0 to 511 and 2560 to 3071.
            zero_segments(f, poff, from, to, poff + plen);
        } else {
            if (w->flags & MAP_REQ_NOWAIT) return -EAGAIN;
            int err = fops && fops->read_folio_range ? fops->read_folio_range(w, f, block_start, plen)
                                                     : read_folio_range_sync(w, f, block_start, plen);
            if (err) {
                report_read_error(i, block_start, (s64)plen, err, GFP_NOFS);
                return err;
            }
            if ((w->map.flags & MAP_F_ZERO_TAIL) && to < poff + plen) folio_zero_segment_clean(f, to, poff + plen);
        }
        if (ifs) ifs_set_range_uptodate(f, ifs, poff, plen);
        else iomap_set_range_uptodate(f, poff, plen);
    } while ((block_start += (s64)plen) < block_end);
    return 0;
}

// Write end: true when the copied bytes are accepted (all of them), false
// when none are.
bool write_end(iomap_walk* w, size_t len, size_t copied, folio* f) {
    const iomap_extent* src = walk_srcmap(w);
    s64 pos = w->pos;
    // Inline data is copied straight back to the mapping's buffer and the inode is dirtied in
    // place of the folio, so no page writeback is needed for it.
    if (src->type == MAP_INLINE) {
        WARN_ON_ONCE(!folio_test_uptodate(f));
        memcpy((char*)src->inline_data + (pos - src->offset), (char*)folio_address(f) + iomap_offset_in_folio(f, pos),
               copied);
        __mark_inode_dirty(w->ino, INODE_DIRTY);
        return true;
    }
    if (src->flags & MAP_F_BUFFER_HEAD) {
        unsigned done = block_finish_write(pos, (unsigned)len, (unsigned)copied, f);
        WARN_ON_ONCE(done != copied && done != 0);
        return done == copied;
    }
    folio_clear_dcache_clean(f);
    // After a short copy into a folio that is not up to date, blocks skipped by write_begin_blocks
    // could hold neither old nor new data. Nothing is accepted then, and the caller repeats the
    // copy. In an up-to-date folio the uncopied bytes are still valid, so a short copy counts.
    if (copied < len && !folio_test_uptodate(f)) return false;
    size_t off = iomap_offset_in_folio(f, pos);
    // The whole prepared length is valid by now, but just the copied bytes are new and need
    // writing.
    iomap_set_range_uptodate(f, off, len);
    iomap_set_range_dirty(f, off, copied);
    filemap_dirty_folio(folio_mapping(f), f);
    return true;
}

int write_iter(iomap_walk* w, iov_iter* it, const iomap_folio_ops* fops) {
    page_cache_mapping* m = w->ino->i_mapping;
    size_t chunk = PAGE_SIZE;
    unsigned bdp = (w->flags & MAP_REQ_NOWAIT) ? 0x1u : 0;
    long total = 0;
    int status = 0;
    do {
        size_t offset = (size_t)(w->pos & (s64)(chunk - 1));
        u64 bytes = min<u64>(chunk - offset, iov_iter_count(it));
        status = balance_dirty_pages_ratelimited_flags(m, bdp);
        if (status) break;
        bytes = min<u64>(bytes, iomap_walk_length(w));
        // The source pages are faulted in before the folio is locked. The copy below cannot take
        // faults, and a source page that is the very folio being written would otherwise deadlock
        // on its lock. An equal count means not one byte could be reached.
        if (fault_in_iov_iter_readable(it, (size_t)bytes) == bytes) {
            status = -EFAULT;
            break;
        }
        folio* f;
        s64 pos = w->pos;
        status = iomap_folio_write_prepare(w, fops, &f, &offset, &bytes);
        if (status) {
            write_failed(w->ino, pos, bytes);
            break;
        }
        // A stale mapping ends the loop with status 0 and the position unmoved, so the walk can
        // map the range again.
        if (!f || (w->map.flags & MAP_F_STALE)) break;
        // The prepare step may have moved the walk forward to the folio's start, so the position
        // is read again.
        pos = w->pos;
        if (mapping_writably_mapped(m)) folio_clear_dcache_clean(f);
        size_t copied = copy_folio_from_iter_atomic(f, offset, (size_t)bytes, it);
        size_t written = write_end(w, (size_t)bytes, copied, f) ? copied : 0;
        s64 old_size = i_size_read(w->ino);
        bool sized = !(w->map.flags & MAP_F_NO_SIZE);
        // The size is raised while the folio is still locked, so writeback that locks it
        // afterwards sees a size that covers the new bytes. The flag tells the filesystem's end
        // step that the size changed.
        if (sized && pos + (s64)written > old_size) {
            i_size_write(w->ino, pos + (s64)written);
            w->map.flags |= MAP_F_SIZE_CHANGED;
        }
        put_write_folio(w, fops, pos, (unsigned)written, f);
        // The write began past the old end, so the page that held the old end now lies inside the
        // file and has to be treated as such.
        if (sized && old_size < pos) pagecache_isize_extended(w->ino, old_size, pos);
        cond_resched();
        if (!written) {
            write_failed(w->ino, pos, bytes);
            // The rejected bytes were already consumed from the iterator; rewinding lets the next
            // round copy them again. The walk has not advanced, so both stay in step.
            iov_iter_revert(it, copied);
            if (copied) chunk = copied;
            continue;
        }
        chunk = PAGE_SIZE;
        total += (long)written;
        status = iomap_walk_advance(w, written);
        if (status) break;
    } while (iov_iter_count(it) && iomap_walk_length(w));
    // Progress already shows in the walk's position, so an error after some bytes went in is not
    // returned here.
    return total ? 0 : status;
}

}  // namespace

// Gets the folio for the walk's position, locked and referenced, with its partly written blocks
// filled. offset and len return the part to write, cut to the folio. A return of 0 with a null
// folio means the batch ran out or the mapping went stale, so callers must check for it.
int iomap_folio_write_prepare(iomap_walk* w, const iomap_folio_ops* fops, folio** out, size_t* offset, u64* len) {
    const iomap_extent* src = walk_srcmap(w);
    u64 want = *len ? min<u64>(*len, iomap_walk_length(w)) : iomap_walk_length(w);
    *out = nullptr;
    if (fatal_signal_pending(current)) return -EINTR;
    page_cache_mapping* m = w->ino->i_mapping;
    folio* f;
    if (w->map.flags & MAP_F_FOLIO_BATCH) {
        auto* b = (folio_batch*)w->fbatch;
        if (!b || b->i >= b->nr) return 0;
        f = b->folios[b->i++];
        // This reference is separate from the batch's own, as put_write_folio drops one for each
        // prepared folio.
        folio_get(f);
        folio_lock(f);
        // The folio may have left this file's cache between lookup and lock. The mapping is marked
        // stale rather than trusting the rest of the batch.
        if (folio_mapping(f) != m) {
            w->map.flags |= MAP_F_STALE;
            folio_unlock(f);
            folio_put(f);
            return 0;
        }
    } else if (fops && fops->get_folio) {
        f = fops->get_folio(w, w->pos, (unsigned)want);
    } else {
        unsigned flags = PCF_WRITEBEGIN | PCF_NOFS;
        if (w->flags & MAP_REQ_NOWAIT) flags |= PCF_NOWAIT;
        if (w->flags & MAP_REQ_DONTCACHE) flags |= PCF_DONTCACHE;
        f = __filemap_get_folio(m, (unsigned long)(w->pos >> PAGE_SHIFT), flags, mapping_gfp_mask(m));
    }
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    // The mapping was looked up before the folio was locked and may have changed since, for
    // example through writeback. Checking under the folio lock closes that gap.
    if (fops && fops->iomap_valid && !fops->iomap_valid(w->ino, &w->map)) {
        w->map.flags |= MAP_F_STALE;
        put_write_folio(w, fops, w->pos, 0, f);
        return 0;
    }
    // Folios from a batch need not be adjacent. The clean gap in front of this one is skipped by
    // advancing the walk, and the length is cut to what is left of the mapping.
    if (folio_pos(f) > w->pos) {
        int err = iomap_walk_advance(w, (u64)(folio_pos(f) - w->pos));
        if (err) {
            put_write_folio(w, fops, w->pos, 0, f);
            return err;
        }
        want = min<u64>(want, iomap_walk_length(w));
    }
    size_t off = iomap_offset_in_folio(f, w->pos);
    want = min<u64>(want, folio_size(f) - off);
    int err;
    if (src->type == MAP_INLINE) err = read_inline_data(w, f);
    else if (src->flags & MAP_F_BUFFER_HEAD) err = block_write_begin_common(f, w->pos, (unsigned)want, nullptr, src);
    else err = write_begin_blocks(w, fops, f, (size_t)want);
    if (err) {
        put_write_folio(w, fops, w->pos, 0, f);
        return err;
    }
    *out = f;
    *offset = off;
    *len = want;
    return 0;
}

long iomap_file_buffered_write(io_cb* cb, iov_iter* from, const iomap_map_ops* ops, const iomap_folio_ops* fops,
                               void* priv) {
    iomap_walk w = {};
    w.ino = cb->ki_filp->mapping->host;
    w.pos = cb->ki_pos;
    w.len = iov_iter_count(from);
    w.flags = MAP_REQ_WRITE;
    w.priv = priv;
    if (cb->ki_flags & IOCB_NOWAIT) w.flags |= MAP_REQ_NOWAIT;
    if (cb->ki_flags & IOCB_DONTCACHE) w.flags |= MAP_REQ_DONTCACHE;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) w.status = write_iter(&w, from, fops);
    // An error is reported only if the position did not move. After a partial write the byte count
    // is returned and ki_pos advanced by it.
    if (w.pos == cb->ki_pos) return ret;
    long written = (long)(w.pos - cb->ki_pos);
    cb->ki_pos = w.pos;
    return written;
}

namespace {

int unshare_iter(iomap_walk* w, const iomap_folio_ops* fops) {
    // Blocks that are not shared, or whose source holds no mapped data, have nothing to copy to
    // new blocks and are stepped over.
    if (!(w->map.flags & MAP_F_SHARED) || w->srcmap.type != MAP_MAPPED)
        return iomap_walk_advance(w, iomap_walk_length(w));
    do {
        folio* f;
        size_t offset;
        u64 bytes = iomap_walk_length(w);
        int err = iomap_folio_write_prepare(w, fops, &f, &offset, &bytes);
        if (err) return err;
        if (w->map.flags & MAP_F_STALE) break;
        s64 pos = w->pos;
        // No bytes are changed: marking the contents just read as dirty is enough for writeback to
        // put them into the file's own blocks.
        bool ok = write_end(w, (size_t)bytes, (size_t)bytes, f);
        put_write_folio(w, fops, pos, (unsigned)bytes, f);
        if (WARN_ON_ONCE(!ok)) return -EIO;
        cond_resched();
        balance_dirty_pages_ratelimited(w->ino->i_mapping);
        err = iomap_walk_advance(w, bytes);
        if (err) return err;
    } while (iomap_walk_length(w));
    return 0;
}

// Zeroes the mapping's range in the page cache, folio by folio, and dirties it. The throttling
// call comes before a folio is locked, so the task does not wait for writeback with a folio lock
// held.
int zero_iter(iomap_walk* w, bool* did_zero, const iomap_folio_ops* fops) {
    do {
        folio* f;
        size_t offset;
        u64 bytes = iomap_walk_length(w);
        balance_dirty_pages_ratelimited(w->ino->i_mapping);
        int err = iomap_folio_write_prepare(w, fops, &f, &offset, &bytes);
        if (err) return err;
        if (!f) {
            // A batch without more folios, or a stale mapping.
            if (w->map.flags & MAP_F_STALE) return 0;
            return iomap_walk_advance(w, iomap_walk_length(w));
        }
        s64 pos = w->pos;
        WARN_ON_ONCE(folio_pos(f) >= i_size_read(w->ino));
        folio_zero_segment_clean(f, offset, offset + (size_t)bytes);
        folio_mark_accessed(f);
        bool ok = write_end(w, (size_t)bytes, (size_t)bytes, f);
        put_write_folio(w, fops, pos, (unsigned)bytes, f);
        if (WARN_ON_ONCE(!ok)) return -EIO;
        err = iomap_walk_advance(w, bytes);
        if (err) return err;
        if (did_zero) *did_zero = true;
    } while (iomap_walk_length(w));
    return 0;
}

}  // namespace

int iomap_file_unshare(inode* i, s64 pos, s64 len, const iomap_map_ops* ops, const iomap_folio_ops* fops) {
    s64 size = i_size_read(i);
    if (pos < 0 || pos >= size) return 0;
    iomap_walk w = {};
    w.ino = i;
    w.pos = pos;
    // Nothing past the file size is unshared: with size 10000, pos 8192 and len 8192 the walk
    // covers 1808 bytes.
    w.len = (u64)min(len, size - pos);
    w.flags = MAP_REQ_WRITE | MAP_REQ_UNSHARE;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) w.status = unshare_iter(&w, fops);
    return ret;
}

int iomap_zero_range(inode* i, s64 pos, s64 len, bool* did_zero, const iomap_map_ops* ops,
                     const iomap_folio_ops* fops, void* priv) {
    folio_batch batch;
    folio_batch_init(&batch);
    iomap_walk w = {};
    w.ino = i;
    w.pos = pos;
    w.len = (u64)len;
    w.flags = MAP_REQ_ZERO;
    w.priv = priv;
    w.fbatch = &batch;
    page_cache_mapping* m = i->i_mapping;
    // Asked once before the walk, as it decides whether an unwritten mapping can be skipped or
    // must be flushed first.
    bool range_dirty = filemap_range_has_writeback(m, pos, pos + len - 1);
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        const iomap_extent* src = walk_srcmap(&w);
        // With a batch, the filesystem has already named the dirty folios over this mapping, so
        // even holes and unwritten blocks go to zero_iter, which visits those folios. Without one,
        // a hole already reads as zeros and is skipped.
        if (!(w.map.flags & MAP_F_FOLIO_BATCH)) {
            if (src->type == MAP_HOLE) {
                w.status = iomap_walk_advance(&w, iomap_walk_length(&w));
                continue;
            }
            if (src->type == MAP_UNWRITTEN) {
                if (range_dirty) {
                    // Dirty data may lie over unwritten blocks: write it
                    // out once and map again.
                    range_dirty = false;
                    // Leaving the position unmoved and marking the mapping stale makes the walk
                    // ask again. Blocks that had dirty data should then come back as written, and
                    // ones still unwritten are skipped since range_dirty is now false.
                    w.map.flags |= MAP_F_STALE;
                    w.status = filemap_write_and_wait_range(m, w.pos, w.pos + (s64)iomap_walk_length(&w) - 1);
                } else {
                    w.status = iomap_walk_advance(&w, iomap_walk_length(&w));
                }
                continue;
            }
        }
        w.status = zero_iter(&w, did_zero, fops);
    }
    return ret;
}

int iomap_truncate_page(inode* i, s64 pos, bool* did_zero, const iomap_map_ops* ops, const iomap_folio_ops* fops,
                        void* priv) {
    s64 bs = 1ll << i->i_block_bits;
    s64 off = pos & (bs - 1);
    // Zeroes from pos to the end of its block. With 4096-byte blocks and pos 10000, off is 1808
    // and 2288 bytes up to 12288 are zeroed. A position on a block border needs nothing.
    if (!off) return 0;
    return iomap_zero_range(i, pos, bs - off, did_zero, ops, fops, priv);
}

unsigned iomap_page_mkwrite(fault_record* rec, const iomap_map_ops* ops, void* priv) {
    inode* i = rec->area->vm_file->inode;
    folio* f = page_folio(rec->page_);
    folio_lock(f);
    s64 size = i_size_read(i);
    int err = 0;
    // The folio may have been truncated while its lock was awaited. The fault then ends without an
    // error to the task, which repeats its access and faults afresh.
    if (folio_mapping(f) != i->i_mapping || folio_pos(f) >= size) {
        err = -EFAULT;
    } else {
        iomap_walk w = {};
        w.ino = i;
        w.pos = folio_pos(f);
        w.len = (u64)min<s64>((s64)folio_size(f), size - folio_pos(f));
        w.flags = MAP_REQ_WRITE | MAP_REQ_FAULT;
        w.priv = priv;
        int ret;
        while ((ret = iomap_walk_next(&w, ops)) > 0) {
            u64 len = iomap_walk_length(&w);
            if (w.map.flags & MAP_F_BUFFER_HEAD) {
                w.status = block_write_begin_common(f, w.pos, (unsigned)len, nullptr, &w.map);
                if (!w.status) {
                    size_t off = iomap_offset_in_folio(f, w.pos);
                    block_commit_write(f, off, off + (size_t)len);
                }
            } else {
                WARN_ON_ONCE(!folio_test_uptodate(f));
                // The store through the page table can hit any byte, so the folio is dirtied whole
                // rather than by range.
                folio_mark_dirty(f);
            }
            if (!w.status) w.status = iomap_walk_advance(&w, len);
        }
        err = ret;
    }
    if (err < 0) {
        folio_unlock(f);
        if (err == -EFAULT || err == -EAGAIN) return VM_FAULT_PTE_INSTALLED;
        if (err == -ENOMEM) return VM_FAULT_OOM;
        return VM_FAULT_BUS_ERROR;
    }
    // On success the folio stays locked for the fault handler. The wait keeps it from changing
    // under writeback on devices that need stable contents.
    folio_wait_stable(f);
    return VM_FAULT_PAGE_LOCKED;
}

// Gives back the delayed allocations in [start, end) that have no dirty data in the page cache
// over them. All below punch_start is already decided; the ranges between dirty folios are punched
// as the scan meets the next dirty one, and the remainder at the end.
void iomap_write_delalloc_release(inode* i, s64 start, s64 end, unsigned, iomap_extent* map, iomap_punch_t punch) {
    page_cache_mapping* m = i->i_mapping;
    // Cached data past the file size is not looked for, so that part goes with the final punch.
    s64 scan_end = min(end, i_size_read(i));
    s64 punch_start = start;
    s64 pos = start;
    while (pos < scan_end) {
        s64 data = mapping_find_hole_or_data(m, pos, scan_end, SEEK_DATA);
        if (data == -ENXIO || data >= scan_end) break;
        if (WARN_ON_ONCE(data < pos || data > scan_end)) return;
        s64 hole = mapping_find_hole_or_data(m, data, scan_end, SEEK_HOLE);
        if (WARN_ON_ONCE(hole <= data || hole > scan_end)) return;
        // Walk the cached run's folios: dirty parts stay, the rest goes.
        s64 p = data;
        while (p < hole) {
            folio* f = filemap_lock_folio(m, (unsigned long)(p >> PAGE_SHIFT));
            // No folio at this index: step to the next page. punch_start stays behind, so the gap
            // is punched later.
            if (IS_ERR_OR_NULL(f)) {
                p = ((p >> PAGE_SHIFT) + 1) << PAGE_SHIFT;
                continue;
            }
            s64 fnext = folio_pos(f) + (s64)folio_size(f);
            if (folio_test_dirty(f)) {
                // With 4096-byte folios, a range of 0 to 16384 and just the folio at 4096 dirty, 0
                // to 4095 is punched here, punch_start moves to 8192, and the last call punches
                // 8192 to 16383.
                if (folio_pos(f) > punch_start) punch(i, punch_start, folio_pos(f) - punch_start, map);
                // The folio's clean blocks go, its dirty ones stay.
                iomap_folio_blocks* ifs = iomap_folio_state(f);
                s64 bs = 1ll << i->i_block_bits;
                unsigned nr = iomap_blocks_per_folio(i, f);
                s64 from = max(folio_pos(f), punch_start), to = min(fnext, end);
                // Without a state the dirty flag covers the whole folio, so none of it is punched.
                if (ifs) {
                    for (unsigned b = 0; b < nr; b++) {
                        s64 bpos = folio_pos(f) + (s64)b * bs;
                        if (bpos < from || bpos >= to) continue;
                        if (!ifs_block_dirty(ifs, nr, b)) punch(i, bpos, bs, map);
                    }
                }
                punch_start = to;
            }
            folio_unlock(f);
            folio_put(f);
            p = fnext;
        }
        // A large folio may reach past the end of the cached run, and the scan must not go back
        // into it.
        pos = max(hole, p);
    }
    if (end > punch_start) punch(i, punch_start, end - punch_start, map);
}

unsigned iomap_fill_dirty_folios(iomap_walk* w, s64* start, s64 end, u16* map_flags) {
    auto* b = (folio_batch*)w->fbatch;
    // Without a batch to fill, the range counts as searched and the flag stays unset, so the
    // mapping is handled without named folios.
    if (!b) {
        *start = end;
        return 0;
    }
    unsigned long idx = (unsigned long)(*start >> PAGE_SHIFT);
    unsigned long last = (unsigned long)((end - 1) >> PAGE_SHIFT);
    // The lookup moves idx past what it has searched, so the returned start is where a further
    // call would go on. It is page-aligned and can lie past end: with 4096-byte pages and end
    // 10000, an idx of 3 gives 12288.
    unsigned n = filemap_get_folios_tag(w->ino->i_mapping, &idx, last, CACHE_MARK_DIRTY, b);
    *start = (s64)idx << PAGE_SHIFT;
    *map_flags |= MAP_F_FOLIO_BATCH;
    return n;
}
