// Discard, zero-out and secure erase: a sector range cut into bios the
// device takes, chained so one wait covers them all, issued under a plug.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>

static inline sector_t bio_discard_limit(bdev* bd, sector_t sector) {
    unsigned g = bdev_discard_granularity(bd) >> SECTOR_SHIFT;
    if (!g) g = 1;
    sector += bd->bd_start_sect;
    sector_t aligned = (sector + g - 1) / g * g;
    if (aligned != sector) return aligned - sector;
    return (sector_t)((0xFFFFFFFFull + 1 - ((u64)g << SECTOR_SHIFT)) >> SECTOR_SHIFT);
}

bio* discard_bio_alloc(bdev* bd, sector_t* sector, sector_t* nr_sects, gfp_t gfp) {
    sector_t n = min(*nr_sects, bio_discard_limit(bd, *sector));
    if (!n) return nullptr;
    bio* b = bio_alloc(bd, 0, REQ_OP_DISCARD, gfp);
    if (!b) return nullptr;
    b->bi_iter.bi_sector = *sector;
    b->bi_iter.bi_size = (u32)(n << SECTOR_SHIFT);
    *sector += n;
    *nr_sects -= n;
    return b;
}

void __blkdev_issue_discard(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, bio** biop) {
    while (bio* b = discard_bio_alloc(bd, &sector, &nr_sects, gfp)) *biop = bio_chain_and_submit(*biop, b);
}

int blkdev_issue_discard(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp) {
    bio* b = nullptr;
    blk_plug_record plug;
    blk_start_plug(&plug);
    __blkdev_issue_discard(bd, sector, nr_sects, gfp, &b);
    int ret = 0;
    if (b) {
        ret = submit_bio_wait(b);
        if (ret == -EOPNOTSUPP) ret = 0;
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

static bool killable_stop(unsigned flags) { return (flags & BLKDEV_ZERO_KILLABLE) && fatal_signal_pending(current); }

// Waits for the chain of a zeroing run and ends its plug; a run a fatal
// signal cut short (sectors left) is -EINTR.
static int finish_zeroing(bio* b, blk_plug_record* plug, unsigned flags, sector_t left) {
    int ret = 0;
    if (b) {
        ret = bio_submit_wait_killable(b, (flags & BLKDEV_ZERO_KILLABLE) ? BIO_AWAIT_KILLABLE : 0);
        bio_put(b);
    }
    blk_finish_plug(plug);
    if (!ret && left) ret = -EINTR;
    return ret;
}

static int issue_write_zeroes(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags) {
    unsigned lbs_sectors = bdev_logical_block_size(bd) >> SECTOR_SHIFT;
    sector_t limit = min<sector_t>(bdev_write_zeroes_sectors(bd), ALIGN_DOWN(0x7FFFFFu, lbs_sectors));
    bio* b = nullptr;
    blk_plug_record plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        if (killable_stop(flags)) break;
        sector_t len = min(nr_sects, limit);
        bio* n = bio_alloc(bd, 0, REQ_OP_WRITE_ZEROES | ((flags & BLKDEV_ZERO_NOUNMAP) ? REQ_NOUNMAP : 0), gfp);
        n->bi_iter.bi_sector = sector;
        n->bi_iter.bi_size = (u32)(len << SECTOR_SHIFT);
        b = bio_chain_and_submit(b, n);
        sector += len;
        nr_sects -= len;
        cond_resched();
    }
    return finish_zeroing(b, &plug, flags, nr_sects);
}

static int issue_zero_pages(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags) {
    bio* b = nullptr;
    blk_plug_record plug;
    blk_start_plug(&plug);
    page* zp = pfn_to_page(zero_page_pfn);
    while (nr_sects) {
        if (killable_stop(flags)) break;
        unsigned nr_vecs = (unsigned)min<sector_t>(BIO_MAX_VECS, DIV_ROUND_UP(nr_sects, PAGE_SIZE >> SECTOR_SHIFT));
        bio* n = bio_alloc(bd, (unsigned short)nr_vecs, REQ_OP_WRITE, gfp);
        n->bi_iter.bi_sector = sector;
        while (nr_sects) {
            unsigned len = (unsigned)min<sector_t>(PAGE_SIZE, nr_sects << SECTOR_SHIFT);
            if (bio_add_page(n, zp, len, 0) < (int)len) break;
            nr_sects -= len >> SECTOR_SHIFT;
            sector += len >> SECTOR_SHIFT;
        }
        b = bio_chain_and_submit(b, n);
        cond_resched();
    }
    return finish_zeroing(b, &plug, flags, nr_sects);
}

int blkdev_issue_zeroout(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags) {
    unsigned lbs_sectors = bdev_logical_block_size(bd) >> SECTOR_SHIFT;
    if ((sector | nr_sects) & (lbs_sectors - 1)) return -EINVAL;
    if (bdev_read_only(bd)) return -EPERM;
    if (bdev_write_zeroes_sectors(bd)) {
        int ret = issue_write_zeroes(bd, sector, nr_sects, gfp, flags);
        if (ret != -EOPNOTSUPP && bdev_write_zeroes_sectors(bd)) return ret;
    }
    if (flags & BLKDEV_ZERO_NOFALLBACK) return -EOPNOTSUPP;
    return issue_zero_pages(bd, sector, nr_sects, gfp, flags);
}

int bdev_issue_secure_erase(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp) {
    unsigned lbs_sectors = bdev_logical_block_size(bd) >> SECTOR_SHIFT;
    sector_t limit = ALIGN_DOWN(min<sector_t>(bd->bd_queue->limits.max_secure_erase_sectors, 0x7FFFFFu), lbs_sectors);
    if (!limit) return -EOPNOTSUPP;
    if ((sector | nr_sects) & (lbs_sectors - 1)) return -EINVAL;
    if (bdev_read_only(bd)) return -EPERM;
    bio* b = nullptr;
    blk_plug_record plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        sector_t len = min(nr_sects, limit);
        bio* n = bio_alloc(bd, 0, REQ_OP_SECURE_ERASE, gfp);
        n->bi_iter.bi_sector = sector;
        n->bi_iter.bi_size = (u32)(len << SECTOR_SHIFT);
        b = bio_chain_and_submit(b, n);
        sector += len;
        nr_sects -= len;
        cond_resched();
    }
    int ret = 0;
    if (b) {
        ret = submit_bio_wait(b);
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}
