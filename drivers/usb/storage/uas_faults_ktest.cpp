// Recovery of the model's UAS disk (tests/harness/CMakeLists.txt,
// ktest/uas_faults): a stamped 8 MiB image at full speed, driven by "uas",
// with --usb-fault uas-stray-status@5000: a Sense IU of tag 0 comes before
// the READ's own status, so one status URB is used up and the READ never
// hears back. It times out, the abort fails (as it always does here) and
// the error handler resets the host.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../scsi/scsi_priv.h"
#include "../../../tests/ktest/log_watch.h"
#include "../../../tests/ktest/usb_disk_stamp.h"

namespace {

constexpr u32 kSda = 8u << 20;
constexpr u32 kSectors = 8;

bdev* wait_disk(u32 devt) {
    for (int i = 0; i < 100; ++i) {
        if (bdev* bd = blkdev_get_no_open(devt, false)) return bd;
        msleep(50);
    }
    return nullptr;
}

struct read_job {
    completion done;
    int error;
    u8* buf;
    u32 lba;
};

void read_job_done(bio* b) {
    auto* job = (read_job*)b->bi_private;
    job->error = blk_status_to_errno(b->bi_status);
    bio_put(b);
    complete(&job->done);
}

void start_read(bdev* bd, read_job* job, u32 lba) {
    init_completion(&job->done);
    job->error = -EINPROGRESS;
    job->lba = lba;
    job->buf = (u8*)kzalloc(kSectors * 512, GFP_KERNEL);
    bio* b = bio_alloc(bd, 1, REQ_OP_READ, GFP_KERNEL);
    b->bi_iter.bi_sector = lba;
    bio_add_page(b, virt_to_page(job->buf), kSectors * 512, 0);
    b->bi_private = job;
    b->bi_end_io = read_job_done;
    submit_bio(b);
}

// Waits at most `ms` of guest time; the bio's error, or -ETIMEDOUT.
int finish_read(read_job* job, unsigned ms) {
    if (!wait_for_completion_timeout(&job->done, msecs_to_jiffies(ms))) return -ETIMEDOUT;
    return job->error;
}

unsigned unstamped(const read_job* job) {
    unsigned bad = 0;
    for (u32 s = 0; s < kSectors; ++s)
        if (!sector_has_stamp(job->buf + s * 512, job->lba + s, 0)) bad++;
    return bad;
}

}  // namespace

// Two reads in flight; the one at 5000 loses its status. After the host
// reset both end with their data, and the disk keeps working.
KTEST(manual_uas_faults, stray_status_read_recovers_after_the_host_reset) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    request_queue* q = sda->bd_disk->queue;
    unsigned old = q->rq_timeout;
    blk_queue_rq_timeout(q, HZ);  // a second instead of thirty
    auto* sdev = (scsi_device*)q->queuedata;
    ktest_log::log_watch stray, reset;  // each count reads its records once
    static read_job a, b;  // a read that never ends still has somewhere to land
    start_read(sda, &a, 5000);
    start_read(sda, &b, 7000);
    int ea = finish_read(&a, 60000), eb = finish_read(&b, 60000);
    KT_CHECK_EQ(ea, 0);
    KT_CHECK_EQ(eb, 0);
    if (ea != -ETIMEDOUT && eb != -ETIMEDOUT) {
        KT_CHECK_EQ(unstamped(&a), 0u);
        KT_CHECK_EQ(unstamped(&b), 0u);
        kfree(a.buf);
        kfree(b.buf);
    }
    KT_CHECK_EQ(stray.count("stat urb: no pending cmd for uas-tag 0"), 1);
    KT_CHECK_EQ(reset.count("uas_eh_host_reset_handler success"), 1);
    KT_CHECK(scsi_device_is_online(sdev));
    // Later I/O works.
    static read_job c;
    start_read(sda, &c, 6000);
    int ec = finish_read(&c, 10000);
    KT_CHECK_EQ(ec, 0);
    if (ec != -ETIMEDOUT) {
        KT_CHECK_EQ(unstamped(&c), 0u);
        kfree(c.buf);
    }
    blk_queue_rq_timeout(q, old);
    bdev_put_no_open(sda);
}
