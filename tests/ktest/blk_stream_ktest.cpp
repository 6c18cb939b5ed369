// A seeded random stream of reads and writes of random sizes and offsets,
// submitted under plugs, split to small limits and merged back, reads back
// exactly what a model of the disk holds: with mq-deadline, with "none",
// switching between them part way, on one and on four hardware queues.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "../../block/elevator.h"
#include "blk_testdisk.h"

namespace {

constexpr u32 kSectors = 2048;  // 1 MiB
constexpr int kPages = 8;       // data pages of one bio at most

struct rng {
    u32 s;
    u32 next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    u32 below(u32 n) { return next() % n; }
};

struct stream_io {
    bio* b;
    bool write;
    sector_t sector;
    u32 sectors;
    page* pages[kPages];
    int npages;
};

atomic_t g_inflight;
void blk_io_wait_short() { schedule_timeout_uninterruptible(1); }
int g_errors;

void stream_end_io(bio* b) {
    if (b->bi_status) g_errors++;
    atomic_dec(&g_inflight);
}

// Builds a bio of the given sectors out of pieces of several pages at
// random sector-aligned offsets, so that its segments merge and split.
void build_io(rng& r, bdev* bd, stream_io* io) {
    u32 left = io->sectors;
    io->npages = 0;
    io->b = bio_alloc(bd, BIO_MAX_VECS / 16, io->write ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);
    io->b->bi_iter.bi_sector = io->sector;
    io->b->bi_end_io = stream_end_io;
    while (left) {
        page* pg = alloc_pages(GFP_KERNEL, 0);
        io->pages[io->npages++] = pg;
        u32 off = r.below(8);  // sectors into the page
        u32 n = min<u32>(left, 8 - off);
        if (r.below(2)) n = min<u32>(n, 1 + r.below(n));
        if (io->write)
            for (u32 i = 0; i < n * 512; i++) ((u8*)page_address(pg))[off * 512 + i] = (u8)r.next();
        bio_add_page(io->b, pg, n * 512, off * 512);
        left -= n;
        if (io->npages == kPages && left) {
            // Out of pages: finish the bio here.
            io->sectors -= left;
            break;
        }
    }
}

// Copies the bio's data into (write) or compares it with (read) the model.
bool apply_model(stream_io* io, u8* model, bool check) {
    sector_t pos = io->sector;
    bool ok = true;
    bvec* bv;
    bio_for_each_bvec_all(bv, io->b, i) {
        u8* mem = (u8*)page_address(bv->bv_page) + bv->bv_offset;
        u8* m = model + pos * 512;
        if (io->write)
            memcpy(m, mem, bv->bv_len);
        else if (check && memcmp(m, mem, bv->bv_len))
            ok = false;
        pos += bv->bv_len / 512;
    }
    return ok;
}

void free_io(stream_io* io) {
    bio_put(io->b);
    for (int i = 0; i < io->npages; i++) __free_page(io->pages[i]);
}

int switch_scheduler(testdisk* td, const char* name) {
    return (int)scheduler_attr_store(td->disk, name, strlen(name));
}

// Runs batches of non-overlapping reads and writes; each batch goes under
// one plug, reads are checked against the model as it was before the
// batch and writes are applied to it after.  Returns mismatching reads.
int run_stream(ktest* kt, testdisk* td, u32 seed, int batches, const char* switch_to) {
    rng r{seed};
    u8* model = (u8*)vzalloc_noprof(kSectors * 512);
    u8* used = (u8*)kzalloc(kSectors, GFP_KERNEL);
    bdev* bd = testdisk_bdev(td);
    memcpy(model, td->view, kSectors * 512);
    int mismatches = 0;
    auto* ios = (stream_io*)kzalloc(sizeof(stream_io) * 16, GFP_KERNEL);
    for (int batch = 0; batch < batches; batch++) {
        if (switch_to && batch == batches / 2) KT_CHECK(switch_scheduler(td, switch_to) > 0);
        memset(used, 0, kSectors);
        int n = 0;
        for (int k = 0; k < 16; k++) {
            stream_io* io = &ios[n];
            io->write = r.below(3) != 0;
            io->sectors = 1 + r.below(40);
            io->sector = r.below(kSectors - io->sectors);
            bool clash = false;
            for (u32 s = 0; s < io->sectors; s++) clash |= used[io->sector + s];
            if (clash) continue;
            build_io(r, bd, io);
            for (u32 s = 0; s < io->sectors; s++) used[io->sector + s] = 1;
            n++;
        }
        atomic_set(&g_inflight, n);
        blk_plug_record plug;
        blk_start_plug_batch(&plug, (unsigned short)(1 + r.below(8)));
        for (int k = 0; k < n; k++) submit_bio(ios[k].b);
        blk_finish_plug(&plug);
        while (atomic_read(&g_inflight)) blk_io_wait_short();
        for (int k = 0; k < n; k++)
            if (!ios[k].write && !apply_model(&ios[k], model, true)) mismatches++;
        for (int k = 0; k < n; k++) {
            if (ios[k].write) apply_model(&ios[k], model, false);
            free_io(&ios[k]);
        }
    }
    KT_CHECK(!memcmp(model, td->view, kSectors * 512));
    kfree(ios);
    kfree(used);
    vfree(model);
    return mismatches;
}

testdisk* small_limits_disk(const char* name, unsigned hwq) {
    testdisk_config cfg = testdisk_defaults(name, kSectors);
    cfg.nr_hw_queues = hwq;
    cfg.lim.max_hw_sectors = 8;
    cfg.lim.max_segments = 4;
    cfg.lim.max_segment_size = 4096;
    return testdisk_create(&cfg);
}

}  // namespace

KTEST(blk_stream, deadline_one_queue) {
    testdisk* td = small_limits_disk("ktstr0", 1);
    KT_ASSERT(td);
    KT_CHECK(td->disk->queue->elv != nullptr);
    g_errors = 0;
    KT_CHECK_EQ(run_stream(kt, td, 0x1234567, 40, nullptr), 0);
    KT_CHECK_EQ(g_errors, 0);
    KT_CHECK(td->max_seen_sectors <= 8 && td->max_seen_segments <= 4);
    testdisk_destroy(td);
}

KTEST(blk_stream, none_one_queue_then_deadline) {
    testdisk* td = small_limits_disk("ktstr1", 1);
    KT_ASSERT(td);
    KT_CHECK(switch_scheduler(td, "none") > 0);
    KT_CHECK(td->disk->queue->elv == nullptr);
    g_errors = 0;
    KT_CHECK_EQ(run_stream(kt, td, 0xBADC0DE, 40, "mq-deadline"), 0);
    KT_CHECK(td->disk->queue->elv != nullptr);
    KT_CHECK_EQ(g_errors, 0);
    testdisk_destroy(td);
}

KTEST(blk_stream, four_queues_none_then_deadline) {
    testdisk* td = small_limits_disk("ktstr2", 4);
    KT_ASSERT(td);
    KT_CHECK_EQ(td->disk->queue->nr_hw_queues, 4u);
    KT_CHECK(td->disk->queue->elv == nullptr);  // several hardware queues: no default scheduler
    g_errors = 0;
    KT_CHECK_EQ(run_stream(kt, td, 0x7777, 30, "deadline"), 0);
    KT_CHECK(td->disk->queue->elv != nullptr);
    KT_CHECK_EQ(g_errors, 0);
    testdisk_destroy(td);
}

KTEST(blk_stream, four_queues_deadline_then_none_deferred_completion) {
    testdisk_config cfg = testdisk_defaults("ktstr3", kSectors);
    cfg.nr_hw_queues = 4;
    cfg.lim.max_hw_sectors = 8;
    cfg.lim.max_segments = 4;
    cfg.lim.max_segment_size = 4096;
    cfg.defer_completion = true;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    KT_CHECK(switch_scheduler(td, "mq-deadline") > 0);
    g_errors = 0;
    KT_CHECK_EQ(run_stream(kt, td, 0x31337, 30, "none"), 0);
    KT_CHECK(td->disk->queue->elv == nullptr);
    KT_CHECK_EQ(g_errors, 0);
    testdisk_destroy(td);
}
