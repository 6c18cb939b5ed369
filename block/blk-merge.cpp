// Splitting bios to the queue's limits, counting segments, and merging
// bios into requests and requests with each other.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>

#include "blk.h"
#include "elevator.h"

// ---- gap positions ----

static inline u8 lowest_bit_pos(unsigned long v) { return v ? (u8)(__builtin_ctzl(v) + 1) : 0; }
// Zero means "no gap known" here, not the smallest position, so it must never win the comparison:
// (0, 10) gives 10 and (13, 10) gives 10.
static inline u8 min_nonzero(u8 a, u8 b) { return !a ? b : !b ? a : min(a, b); }

// The cursor is a copy, so the walk leaves the bio's own position alone. It has to walk, because
// bi_size can end in the middle of a table entry, and the raw last entry would then be too long.
static bvec bio_last_bvec(const bio* b) {
    // The last segment as the cursor sees it.
    bvec_cursor it = b->bi_iter;
    // A bio with no bytes left skips the loop and yields this zeroed segment, so callers test
    // bio_has_data first.
    bvec last{};
    bvec v;
    while (it.bi_size) {
        v = bvec_at(b->bi_io_vec, it);
        last = v;
        bvec_cursor_advance(b->bi_io_vec, &it, v.bv_len);
    }
    return last;
}
static bvec bio_first_bvec(const bio* b) { return bvec_at(b->bi_io_vec, b->bi_iter); }

static phys_addr_t bvec_phys(const bvec& v) { return page_to_phys(v.bv_page) + v.bv_offset; }

// Two segments are physically mergeable when contiguous and within one
// segment-boundary unit.
static bool bvecs_phys_mergeable(request_queue* q, const bvec& a, const bvec& b) {
    // Contiguity alone is not enough. With a mask of 0xFFFF, 0x1000 bytes at 0xF000 touch a
    // segment at 0x10000, but the first byte gives 0xFFFF and the last at least 0x1FFFF, so the
    // pair stays two segments.
    phys_addr_t end = bvec_phys(a) + a.bv_len;
    if (end != bvec_phys(b)) return false;
    u32 mask = q->limits.seg_boundary_mask;
    phys_addr_t first = bvec_phys(a), last = bvec_phys(b) + b.bv_len - 1;
    return (first | mask) == (last | mask);
}

// Works out the gap position for prev followed by next, where pos is what the request has so far.
// Positions count from 1 and the lowest non-zero one wins. If prev ends at 4096 and next starts at
// offset 512, the OR is 0x1200, whose lowest bit is bit 9, giving 10.
u8 rq_gap_position_merge(request_queue* q, bio* prev, bio* next, u8 pos) {
    if (!bio_has_data(prev)) return 0;
    u8 r = min_nonzero(pos, min_nonzero(prev->bi_gap_pos, next->bi_gap_pos));
    bvec pv = bio_last_bvec(prev), nv = bio_first_bvec(next);
    // Only a real break between the two segments adds a position. Physically contiguous ones can
    // become one device segment, so their joint leaves no gap.
    if (!bvecs_phys_mergeable(q, pv, nv)) r = min_nonzero(r, lowest_bit_pos(nv.bv_offset | (pv.bv_offset + pv.bv_len)));
    return r;
}

// Tells whether joining prev and next would break the virtual boundary rule, under which inner
// segment edges must fall on the boundary. With a mask of 4095, a prev ending at 2048 and a next
// elsewhere in memory at offset 0 leave a gap.
bool bio_gap_between(request_queue* q, bio* prev, bio* next) {
    u32 vmask = q->limits.virt_boundary_mask;
    if (!bio_has_data(prev) || !vmask) return false;
    bvec pf = bio_first_bvec(prev);
    if (pf.bv_offset & vmask) return true;
    bvec pv = bio_last_bvec(prev), nv = bio_first_bvec(next);
    if (bvecs_phys_mergeable(q, pv, nv)) return false;
    return (nv.bv_offset & vmask) || ((pv.bv_offset + pv.bv_len) & vmask);
}

// ---- split sizes ----

unsigned bio_max_io_sectors(bio* b, const queue_limits_record* lim) {
    // Largest size in sectors that a bio may have from its start sector. The limit of the
    // operation is first cut at the next chunk or atomic boundary, then trimmed so that the end
    // falls on a physical block where that is possible.
    unsigned max;
    unsigned boundary;
    bool atomic = b->bi_opf & REQ_ATOMIC;
    if (bio_op(b) == REQ_OP_WRITE_ZEROES)
        max = lim->max_write_zeroes_sectors;
    else if (atomic)
        max = lim->atomic_write_max_sectors;
    else
        max = lim->max_sectors;
    boundary = (atomic && lim->atomic_write_boundary_sectors) ? lim->atomic_write_boundary_sectors : lim->chunk_sectors;
    sector_t start = b->bi_iter.bi_sector;
    if (boundary) {
        // The mask form is a cheap modulo for powers of two; other boundaries need the division.
        // With a boundary of 256 and a start at 250, only 6 sectors are left in the chunk.
        unsigned left = (boundary & (boundary - 1)) == 0 ? boundary - (unsigned)(start & (boundary - 1))
                                                         : boundary - (unsigned)(start % boundary);
        max = min(max, left);
    }
    unsigned pbs = lim->physical_block_size >> SECTOR_SHIFT, lbs = lim->logical_block_size >> SECTOR_SHIFT;
    // With 8-sector physical blocks, a start at sector 3 and a maximum of 255, s is 3 and end is
    // 258 rounded down to 256. The result is 253 sectors, and 3 + 253 ends on a block edge.
    unsigned s = (unsigned)(start % pbs);
    unsigned end = ALIGN_DOWN(s + max, pbs);
    if (end > s) return end - s;
    // Reached when the limit is too small to get to the next physical block edge, so the size is
    // only rounded to logical blocks.
    return ALIGN_DOWN(max, lbs);
}

// Cuts one segment into device segments; false when it had to be cut short.
static bool bvec_count_device_segments(const queue_limits_record* lim, const bvec& bv, unsigned* nsegs,
                                       unsigned* bytes, unsigned max_segs, unsigned max_bytes) {
    unsigned max_len = min(max_bytes, 0xFFFFFFFFu - *bytes) - *bytes;
    if (max_bytes - *bytes < max_len) max_len = max_bytes - *bytes;
    unsigned len = min(bv.bv_len, max_len);
    unsigned total = 0;
    phys_addr_t addr = bvec_phys(bv);
    while (len && *nsegs < max_segs) {
        u32 mask = lim->seg_boundary_mask;
        // Bytes up to the next segment boundary. With a mask of 0xFFFF and an address ending in
        // 0xF000 this is 0x1000. With an all-ones mask and a zero address the 32-bit sum wraps to
        // 0, which really means 4 GiB, hence the replacement on the next line.
        unsigned to_boundary = (unsigned)(mask - (mask & (u32)(addr + total)) + 1);
        if (!to_boundary) to_boundary = 0xFFFFFFFFu;
        unsigned seg = min(min(len, lim->max_segment_size), to_boundary);
        total += seg;
        len -= seg;
        (*nsegs)++;
        // A cut inside the bvec makes a new inner edge. If that edge is off the virtual boundary,
        // the rest cannot follow in the same request, so counting stops and the leftover len
        // reports a short cut.
        if (lim->virt_boundary_mask && ((bv.bv_offset + total) & lim->virt_boundary_mask) && len) break;
    }
    *bytes += total;
    // An empty len is not proof enough, because len was clamped to max_len at the start. The whole
    // bvec fits only if it was not clamped either.
    return !len && bv.bv_len <= max_len;
}

// Walks the bio until a limit is hit. Returns 0 if it fits whole, a positive number of sectors for
// the front piece if it must be split, or a negative errno if it is misaligned or may not be
// split. segs is set only when the result is not negative.
int bio_find_split_point(bio* b, const queue_limits_record* lim, unsigned* segs, unsigned max_bytes,
                         unsigned len_align_mask) {
    unsigned nsegs = 0, bytes = 0;
    bvec bv, bvprv{};
    bool have_prev = false;
    unsigned long gaps = 0;
    bool split = false;
    bio_for_each_bvec(bv, b, it) {
        if ((bv.bv_offset & lim->dma_alignment) || (bv.bv_len & len_align_mask)) return -EINVAL;
        if (have_prev && lim->virt_boundary_mask) {
            // Between two bvecs both edges must sit on the virtual boundary, otherwise the bio is
            // split right before this bvec. The first bvec may start anywhere.
            if ((bv.bv_offset & lim->virt_boundary_mask) ||
                ((bvprv.bv_offset + bvprv.bv_len) & lim->virt_boundary_mask)) {
                split = true;
                break;
            }
        }
        // ORs every inner edge together, so that the lowest set bit at the end is the finest
        // misalignment in the bio. The start of the first bvec and the end of the last are left
        // out, as they are not gaps.
        if (have_prev) gaps |= (unsigned long)(bvprv.bv_offset + bvprv.bv_len) | bv.bv_offset;
        // Shortcut for a bvec that is sure to be one device segment. Everything else goes through
        // bvec_count_device_segments, which may count several segments or stop partway.
        if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes &&
            bv.bv_offset + bv.bv_len <= lim->min_segment_size) {
            nsegs++;
            bytes += bv.bv_len;
        } else if (!bvec_count_device_segments(lim, bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
            split = true;
            break;
        }
        bvprv = bv;
        have_prev = true;
    }
    if (!split) {
        *segs = nsegs;
        b->bi_gap_pos = lowest_bit_pos(gaps);
        return 0;
    }
    // An atomic write has to reach the device as one unit, so needing a split is an error for it.
    // A nowait bio gets -EAGAIN, since splitting may have to wait for memory.
    if (b->bi_opf & REQ_ATOMIC) return -EINVAL;
    if (b->bi_opf & REQ_NOWAIT) return -EAGAIN;
    unsigned align = (op_is_write(b->bi_opf) && lim->zone_write_granularity) ? lim->zone_write_granularity
                                                                             : lim->logical_block_size;
    // The front piece must end on a block or zone write unit: 6656 bytes with a 4096 alignment
    // become 4096, or 8 sectors. The segment count was taken before this rounding, so it can be
    // too high for the piece but not too low.
    bytes = ALIGN_DOWN(bytes, align);
    // Less than one aligned unit fits, so no split could make progress.
    if (!bytes) return -EINVAL;
    b->bi_opf &= ~REQ_POLLED;
    b->bi_gap_pos = lowest_bit_pos(gaps);
    *segs = nsegs;
    return (int)(bytes >> SECTOR_SHIFT);
}

bio* bio_split_and_resubmit(bio* b, unsigned int sectors) {
    // GFP_NOIO because this runs on the I/O path, where an allocation that starts new I/O to free
    // memory could wait on itself.
    bio* split = bio_split(b, (int)sectors, GFP_NOIO, &b->bi_bdev->bd_disk->bio_split);
    if (IS_ERR(split)) {
        bio_end_status(b, errno_to_blk_status((int)PTR_ERR(split)));
        return nullptr;
    }
    // The chain makes b complete only after the front piece has completed too. It must be in place
    // before b is submitted again, since b may finish at any time after that.
    bio_chain(split, b);
    submit_bio_noacct_at_head(b);
    return split;
}

// Turns a split result into the bio to go on with: the same bio for 0, the front piece for a
// positive count, or null after an error. On null the bio has already been ended or failed, so
// callers must not touch it.
bio* bio_split_finish(bio* b, int sectors) {
    if (sectors < 0) {
        bio_end_status(b, errno_to_blk_status(sectors));
        return nullptr;
    }
    if (sectors) {
        b = bio_split_and_resubmit(b, (unsigned)sectors);
        // The front piece was cut at a limit and its remainder is already on its way, so trying to
        // merge it again would be wasted work.
        if (b) b->bi_opf |= REQ_NOMERGE;
    }
    return b;
}

bio* bio_cut_rw(bio* b, const queue_limits_record* lim, unsigned* nr_segs) {
    return bio_split_finish(
        b, bio_find_split_point(b, lim, nr_segs, bio_max_io_sectors(b, lim) << SECTOR_SHIFT, lim->dma_alignment));
}

bio* bio_cut_discard(bio* b, const queue_limits_record* lim, unsigned* nr_segs) {
    *nr_segs = 1;
    unsigned g = max(lim->discard_granularity >> SECTOR_SHIFT, 1u);
    unsigned lim_sectors = bio_op(b) == REQ_OP_SECURE_ERASE ? lim->max_secure_erase_sectors : lim->max_discard_sectors;
    // Keeps the size in bytes within 32 bits. With 512-byte blocks this caps the piece at 0x7FFFFF
    // sectors.
    lim_sectors = min(lim_sectors, (0xFFFFFFFFu - lim->logical_block_size + 1) >> SECTOR_SHIFT);
    // Rounds down to whole granules, so a limit of 100 with a granularity of 8 becomes 96. A limit
    // smaller than one granule becomes 0, and the bio is then passed on unsplit.
    lim_sectors = lim_sectors / g * g;
    if (!lim_sectors || bio_sectors(b) <= lim_sectors) return b;
    unsigned split = lim_sectors;
    unsigned a = (unsigned)((lim->discard_alignment >> SECTOR_SHIFT) % g);
    // Shortens the piece so that the next one starts on a granule. With a granularity of 8, no
    // alignment offset, a start at sector 5 and a split of 96, r is 101 % 8 = 5, so 91 sectors are
    // cut and the rest starts at 96.
    unsigned r = (unsigned)((b->bi_iter.bi_sector + split - a) % g);
    if (split > r) split -= r;
    return bio_split_finish(b, (int)split);
}

bio* bio_cut_write_zeroes(bio* b, const queue_limits_record* lim, unsigned* nr_segs) {
    *nr_segs = 0;
    unsigned max = bio_max_io_sectors(b, lim);
    if (!max || bio_sectors(b) <= max) return b;
    return bio_split_finish(b, (int)max);
}

bio* bio_cut_zone_append(bio* b, const queue_limits_record* lim, unsigned* nr_segs) {
    int split = bio_find_split_point(b, lim, nr_segs, lim->max_zone_append_sectors << SECTOR_SHIFT, 0);
    // A zone append learns where it was written only on completion, and one bio can report just
    // one place. A bio that would need a split is therefore failed.
    if (WARN_ON_ONCE(split > 0)) split = -EINVAL;
    return bio_split_finish(b, split);
}

// The splitter of the bio's operation; the fast path counts one segment.
bio* bio_cut_to_limits(bio* b, const queue_limits_record* lim, unsigned* nr_segs) {
    if (!b->bi_iter.bi_size) {
        *nr_segs = 0;
        return b;
    }
    switch (bio_op(b)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        // The shortcut holds only for a bio that lies in a single bvec, starts at that bvec's
        // first byte and has no chunk or atomic boundary to respect. It leaves bi_gap_pos as it
        // was, since one bvec has no inner edge.
        if (!lim->chunk_sectors && b->bi_iter.bi_bvec_done == 0 && !(b->bi_opf & REQ_ATOMIC)) {
            const bvec& bv = b->bi_io_vec[b->bi_iter.bi_idx];
            if (bv.bv_len == b->bi_iter.bi_size && !((bv.bv_offset | bv.bv_len) & lim->dma_alignment) &&
                bv.bv_offset + bv.bv_len <= lim->min_segment_size &&
                bio_sectors(b) <= bio_max_io_sectors(b, lim)) {
                *nr_segs = 1;
                return b;
            }
        }
        return bio_cut_rw(b, lim, nr_segs);
    case REQ_OP_ZONE_APPEND: return bio_cut_zone_append(b, lim, nr_segs);
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE: return bio_cut_discard(b, lim, nr_segs);
    case REQ_OP_WRITE_ZEROES: return bio_cut_write_zeroes(b, lim, nr_segs);
    default: *nr_segs = 0; return b;
    }
}

// ---- segment counts of requests ----

static unsigned bio_count_segments_nolimit(request_queue* q, bio* b) {
    unsigned nsegs = 0, bytes = 0;
    bvec bv;
    // The limits on count and size are opened wide here, because the bios were already accepted.
    // What matters is how many device segments they make.
    bio_for_each_bvec(bv, b, it) bvec_count_device_segments(&q->limits, bv, &nsegs, &bytes, 0xFFFFu, 0xFFFFFFFFu);
    return nsegs;
}

unsigned rq_count_segments(blk_request* rq) {
    u32 op = req_op_of(rq);
    // Devices that take several discard ranges count one segment per bio. Otherwise the whole
    // discard is one range, however many bios it holds.
    if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE) {
        if (rq->q->limits.max_discard_segments > 1) {
            unsigned n = 0;
            for (bio* b = rq->bio_first; b; b = b->bi_next) n++;
            return n;
        }
        return 1;
    }
    if (op == REQ_OP_WRITE_ZEROES) return 0;
    unsigned n = 0;
    for (bio* b = rq->bio_first; b; b = b->bi_next) n += bio_count_segments_nolimit(rq->q, b);
    return n;
}

// ---- merging ----

bool blk_discard_mergable(const blk_request* rq) {
    return req_op_of(rq) == REQ_OP_DISCARD && rq->q->limits.max_discard_segments > 1;
}

// Tells whether a request can still grow at all. Both bio merges and request merges go through
// this, so a flag set by rq_mark_nomerge ends all later attempts on the request.
bool rq_may_merge(const blk_request* rq) {
    u32 op = req_op_of(rq);
    if (blk_rq_is_passthrough(rq) || op == REQ_OP_FLUSH || op == REQ_OP_ZONE_APPEND || op == REQ_OP_WRITE_ZEROES)
        return false;
    if (rq->cmd_flags & REQ_NOMERGE_FLAGS) return false;
    if (rq->rq_flags & RQF_NOMERGE_FLAGS) return false;
    return true;
}

bool rq_bio_mergeable(blk_request* rq, bio* b) {
    if (!rq_may_merge(rq)) return false;
    if (b->bi_opf & REQ_NOMERGE_FLAGS) return false;
    if (req_op_of(rq) != bio_op(b)) return false;
    bio* first = rq->bio_first;
    if (!first) return false;
    // The hints, stream and priority are compared with the first bio only. That is enough, because
    // each bio merged earlier had to pass the same test.
    if (first->bi_write_hint != b->bi_write_hint || first->bi_write_stream != b->bi_write_stream ||
        first->bi_ioprio != b->bi_ioprio)
        return false;
    if ((rq->cmd_flags & REQ_ATOMIC) != (b->bi_opf & REQ_ATOMIC)) return false;
    return true;
}

int rq_bio_merge_direction(blk_request* rq, bio* b) {
    // Must come first: multi-range discards need not be adjacent. For the rest, a request at
    // sector 100 with 8 sectors takes a bio at 108 at its back, and an 8-sector bio at 92 at its
    // front.
    if (blk_discard_mergable(rq)) return ELEVATOR_DISCARD_MERGE;
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->bi_iter.bi_sector) return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(b) == b->bi_iter.bi_sector) return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

unsigned rq_max_sectors_at(const blk_request* rq, sector_t offset) {
    request_queue* q = rq->q;
    const queue_limits_record* lim = &q->limits;
    u32 op = req_op_of(rq);
    if (blk_rq_is_passthrough(rq)) return lim->max_hw_sectors;
    // 0x7FFFFF sectors are 0xFFFFFE00 bytes, the largest whole number of sectors whose byte count
    // fits 32 bits.
    if (op == REQ_OP_DISCARD) return min(lim->max_discard_sectors, 0x7FFFFFu);
    if (op == REQ_OP_SECURE_ERASE) return min(lim->max_secure_erase_sectors, 0x7FFFFFu);
    unsigned max = op == REQ_OP_WRITE_ZEROES ? lim->max_write_zeroes_sectors
                   : (rq->cmd_flags & REQ_ATOMIC) ? lim->atomic_write_max_sectors
                                                 : lim->max_sectors;
    unsigned boundary = ((rq->cmd_flags & REQ_ATOMIC) && lim->atomic_write_boundary_sectors)
                            ? lim->atomic_write_boundary_sectors
                            : lim->chunk_sectors;
    if (boundary) {
        unsigned left = (boundary & (boundary - 1)) == 0 ? boundary - (unsigned)(offset & (boundary - 1))
                                                         : boundary - (unsigned)(offset % boundary);
        max = min(max, left);
    }
    return max;
}

static void rq_mark_nomerge(request_queue* q, blk_request* rq) {
    rq->cmd_flags |= REQ_NOMERGE;
    // Drops the cached merge candidate, so the next bio is not tried against a request that can no
    // longer grow.
    if (q->last_merge == rq) q->last_merge = nullptr;
}

// Copies the request's failfast bits into its bios before bios with other bits join. From then on
// each bio carries its own setting. The flag makes a second call do nothing, which keeps bits of
// later bios from being overwritten.
void rq_set_mixed_merge(blk_request* rq) {
    if (rq->rq_flags & RQF_MIXED_MERGE) return;
    u32 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    for (bio* b = rq->bio_first; b; b = b->bi_next) {
        WARN_ON_ONCE((b->bi_opf & REQ_FAILFAST_MASK) && (b->bi_opf & REQ_FAILFAST_MASK) != ff);
        b->bi_opf |= ff;
    }
    rq->rq_flags |= RQF_MIXED_MERGE;
}

static void rq_account_merge(blk_request* rq) {
    if ((rq->rq_flags & RQF_IO_STAT) && rq->part) {
        int grp = op_is_discard(rq->cmd_flags) ? STAT_DISCARD : op_is_write(rq->cmd_flags);
        rq->part->bd_stats->merges[grp]++;
        if (bdev_is_partition(rq->part)) rq->part->bd_disk->part0->bd_stats->merges[grp]++;
    }
}

static u32 bio_failfast(const bio* b) {
    if (b->bi_opf & REQ_RAHEAD) return REQ_FAILFAST_MASK;
    return b->bi_opf & REQ_FAILFAST_MASK;
}

// All checks come before the first change, so a failed merge leaves the request's bios and sizes
// untouched. Limit failures also mark the request as closed to merging, while a gap does not, as
// another bio may still fit.
static int rq_back_merge_bio(blk_request* rq, bio* b, unsigned nr_segs) {
    request_queue* q = rq->q;
    if (bio_gap_between(q, rq->biotail, b)) return BIO_MERGE_FAILED;
    if (blk_rq_sectors(rq) + bio_sectors(b) > rq_max_sectors_at(rq, blk_rq_pos(rq))) {
        rq_mark_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (!blk_discard_mergable(rq) && req_op_of(rq) != REQ_OP_DISCARD &&
        rq->nr_phys_segments + nr_segs > q->limits.max_segments) {
        rq_mark_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (req_op_of(rq) != REQ_OP_DISCARD) rq->nr_phys_segments += (u16)nr_segs;
    rq_qos_merge(q, rq, b);
    if ((rq->cmd_flags & REQ_FAILFAST_MASK) != bio_failfast(b)) rq_set_mixed_merge(rq);
    if ((rq->rq_flags & RQF_MIXED_MERGE) && (b->bi_opf & REQ_RAHEAD)) b->bi_opf |= REQ_FAILFAST_MASK;
    // Needs the old tail, so it must run before biotail moves to b.
    rq->gap_pos = rq_gap_position_merge(q, rq->biotail, b, rq->gap_pos);
    rq->biotail->bi_next = b;
    rq->biotail = b;
    rq->__data_len += b->bi_iter.bi_size;
    rq_account_merge(rq);
    return BIO_MERGE_OK;
}

static int rq_front_merge_bio(blk_request* rq, bio* b, unsigned nr_segs) {
    request_queue* q = rq->q;
    // With zone write plugging, writes to a zone have to stay in order from the write pointer, so
    // nothing may be put in front.
    if (rq->rq_flags & RQF_ZONE_WRITE_PLUGGING) return BIO_MERGE_FAILED;
    if (bio_gap_between(q, b, rq->bio_first)) return BIO_MERGE_FAILED;
    // Checked at the bio's sector, not the request's, because the merged request will start there
    // and its distance to the chunk boundary changes.
    if (blk_rq_sectors(rq) + bio_sectors(b) > rq_max_sectors_at(rq, b->bi_iter.bi_sector)) {
        rq_mark_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (req_op_of(rq) != REQ_OP_DISCARD && rq->nr_phys_segments + nr_segs > q->limits.max_segments) {
        rq_mark_nomerge(q, rq);
        return BIO_MERGE_FAILED;
    }
    if (req_op_of(rq) != REQ_OP_DISCARD) rq->nr_phys_segments += (u16)nr_segs;
    rq_qos_merge(q, rq, b);
    if ((rq->cmd_flags & REQ_FAILFAST_MASK) != bio_failfast(b)) rq_set_mixed_merge(rq);
    // In a mixed request the command flags stand for the first bio, and b is about to become the
    // first.
    if (rq->rq_flags & RQF_MIXED_MERGE) {
        rq->cmd_flags &= ~REQ_FAILFAST_MASK;
        rq->cmd_flags |= bio_failfast(b);
    }
    rq->gap_pos = rq_gap_position_merge(q, b, rq->bio_first, rq->gap_pos);
    b->bi_next = rq->bio_first;
    rq->bio_first = b;
    rq->__sector = b->bi_iter.bi_sector;
    rq->__data_len += b->bi_iter.bi_size;
    rq_account_merge(rq);
    return BIO_MERGE_OK;
}

static int rq_discard_merge_bio(request_queue* q, blk_request* rq, bio* b) {
    // A request counts as at least one range, even if its segment count is still 0.
    unsigned s = max<unsigned>(rq->nr_phys_segments, 1);
    if (s < q->limits.max_discard_segments &&
        blk_rq_sectors(rq) + bio_sectors(b) <= rq_max_sectors_at(rq, blk_rq_pos(rq))) {
        rq_qos_merge(q, rq, b);
        rq->biotail->bi_next = b;
        rq->biotail = b;
        rq->__data_len += b->bi_iter.bi_size;
        rq->nr_phys_segments = (u16)(s + 1);
        rq_account_merge(rq);
        return BIO_MERGE_OK;
    }
    rq_mark_nomerge(q, rq);
    return BIO_MERGE_FAILED;
}

// BIO_MERGE_NONE means this request does not match and the caller may try others. BIO_MERGE_FAILED
// means it was the right place but could not take the bio, so a list search ends there.
static int rq_attempt_bio_merge(request_queue* q, blk_request* rq, bio* b, unsigned nr_segs, bool sched_allow) {
    if (!rq_bio_mergeable(rq, b)) return BIO_MERGE_NONE;
    switch (rq_bio_merge_direction(rq, b)) {
    case ELEVATOR_BACK_MERGE:
        if (sched_allow && !elv_bio_merge_ok(rq, b)) return BIO_MERGE_NONE;
        return rq_back_merge_bio(rq, b, nr_segs);
    case ELEVATOR_FRONT_MERGE:
        if (sched_allow && !elv_bio_merge_ok(rq, b)) return BIO_MERGE_NONE;
        return rq_front_merge_bio(rq, b, nr_segs);
    case ELEVATOR_DISCARD_MERGE: return rq_discard_merge_bio(q, rq, b);
    default: return BIO_MERGE_NONE;
    }
}

bool plug_try_merge(request_queue* q, bio* b, unsigned nr_segs) {
    blk_plug_record* plug = current->plug;
    if (!plug || !plug->mq_list_head) return false;
    blk_request* rq = plug->mq_list_tail;
    // The newest request is the likeliest match for sequential I/O, so it alone is tried when it
    // is for this queue. Only a plug with several queues is searched, and the search stops at the
    // first request for q.
    if (rq->q == q) return rq_attempt_bio_merge(q, rq, b, nr_segs, false) == BIO_MERGE_OK;
    if (!plug->multiple_queues) return false;
    for (rq = plug->mq_list_head; rq; rq = (blk_request*)rq->queuelist.next)
        if (rq->q == q) return rq_attempt_bio_merge(q, rq, b, nr_segs, false) == BIO_MERGE_OK;
    return false;
}

bool blk_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned nr_segs) {
    int checked = 8;
    blk_request* rq;
    list_for_each_entry_reverse(rq, list, queuelist) {
        // Bounds the cost on long lists: at most the eight newest requests are tried.
        if (!checked--) break;
        switch (rq_attempt_bio_merge(q, rq, b, nr_segs, true)) {
        case BIO_MERGE_NONE: continue;
        case BIO_MERGE_OK: return true;
        case BIO_MERGE_FAILED: return false;
        }
    }
    return false;
}

bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned nr_segs, blk_request** merged_request) {
    blk_request* rq;
    switch (elv_merge_find(q, &rq, b)) {
    case ELEVATOR_BACK_MERGE:
        if (!rq_bio_mergeable(rq, b) || !elv_bio_merge_ok(rq, b)) return false;
        if (rq_back_merge_bio(rq, b, nr_segs) != BIO_MERGE_OK) return false;
        // The new tail may now touch the following request, closing a hole between the two. If
        // they join, next is the emptied one and is handed back through merged_request.
        if (blk_request* next = elv_next_request(q, rq)) {
            if (rq_try_merge_next(q, rq, next)) {
                *merged_request = next;
                return true;
            }
        }
        elv_note_merged(q, rq, ELEVATOR_BACK_MERGE);
        return true;
    case ELEVATOR_FRONT_MERGE:
        if (!rq_bio_mergeable(rq, b) || !elv_bio_merge_ok(rq, b)) return false;
        if (rq_front_merge_bio(rq, b, nr_segs) != BIO_MERGE_OK) return false;
        if (blk_request* prev = elv_prev_request(q, rq)) {
            // Here the previous request absorbs rq, so rq is the one left empty, although it has
            // just taken the bio.
            if (rq_try_merge_next(q, prev, rq)) {
                *merged_request = rq;
                return true;
            }
        }
        elv_note_merged(q, rq, ELEVATOR_FRONT_MERGE);
        return true;
    case ELEVATOR_DISCARD_MERGE: return rq_discard_merge_bio(q, rq, b) == BIO_MERGE_OK;
    default: return false;
    }
}

// Joins next onto rq; next is left without bios for the caller to free.
static bool rq_merge_requests(request_queue* q, blk_request* rq, blk_request* next) {
    if (!rq_may_merge(rq) || !rq_may_merge(next)) return false;
    if (req_op_of(rq) != req_op_of(next)) return false;
    if (rq->bio_first->bi_write_hint != next->bio_first->bi_write_hint ||
        rq->bio_first->bi_write_stream != next->bio_first->bi_write_stream ||
        rq->bio_first->bi_ioprio != next->bio_first->bi_ioprio)
        return false;
    if ((rq->cmd_flags & REQ_ATOMIC) != (next->cmd_flags & REQ_ATOMIC)) return false;
    bool discard_ranges = blk_discard_mergable(rq);
    if (discard_ranges) {
        unsigned s = max<unsigned>(rq->nr_phys_segments, 1);
        if (s >= q->limits.max_discard_segments ||
            blk_rq_sectors(rq) + bio_sectors(next->bio_first) > rq_max_sectors_at(rq, blk_rq_pos(rq))) {
            rq_mark_nomerge(q, rq);
            return false;
        }
        rq->nr_phys_segments = (u16)(s + max<unsigned>(next->nr_phys_segments, 1));
    } else {
        if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next)) return false;
        if (bio_gap_between(q, rq->biotail, next->bio_first)) return false;
        if (blk_rq_sectors(rq) + blk_rq_sectors(next) > rq_max_sectors_at(rq, blk_rq_pos(rq))) return false;
        unsigned maxs = req_op_of(rq) == REQ_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;
        if ((unsigned)rq->nr_phys_segments + next->nr_phys_segments > maxs) return false;
        rq->nr_phys_segments += next->nr_phys_segments;
        rq->nr_integrity_segments += next->nr_integrity_segments;
    }
    if ((rq->rq_flags | next->rq_flags) & RQF_MIXED_MERGE ||
        (rq->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        rq_set_mixed_merge(rq);
        rq_set_mixed_merge(next);
    }
    // The joined request keeps the earlier start time, and below it the earlier deadline, so
    // merging never makes old I/O look younger.
    if (next->alloc_time_ns && (!rq->alloc_time_ns || next->alloc_time_ns < rq->alloc_time_ns))
        rq->alloc_time_ns = next->alloc_time_ns;
    if (time_before((unsigned long)next->fifo_time, (unsigned long)rq->fifo_time)) rq->fifo_time = next->fifo_time;
    // Has to run while rq->biotail is still the last bio before the joint.
    rq->gap_pos = rq_gap_position_merge(q, rq->biotail, next->bio_first, min_nonzero(rq->gap_pos, next->gap_pos));
    rq->biotail->bi_next = next->bio_first;
    rq->biotail = next->biotail;
    rq->__data_len += next->__data_len;
    if (!discard_ranges) elv_note_requests_merged(q, rq, next);
    if (next->rq_flags & RQF_IO_STAT) {
        // The absorbed request will not complete on its own, so its merge is counted and its
        // in-flight count dropped here. This must come before RQF_IO_STAT is cleared, as
        // rq_account_merge does nothing without that flag.
        rq_account_merge(next);
        if (next->part) {
            next->part->bd_stats->in_flight[op_is_write(next->cmd_flags)]--;
            if (bdev_is_partition(next->part)) next->part->bd_disk->part0->bd_stats->in_flight[op_is_write(next->cmd_flags)]--;
        }
        next->rq_flags &= ~RQF_IO_STAT;
    }
    // The bios now belong to rq. Clearing both pointers keeps the release of next from reaching
    // them.
    next->bio_first = next->biotail = nullptr;
    return true;
}

bool rq_try_merge_next(request_queue* q, blk_request* rq, blk_request* next) {
    return rq_merge_requests(q, rq, next);
}
