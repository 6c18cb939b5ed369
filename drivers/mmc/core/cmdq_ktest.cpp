// The block driver on a host with a command-queue engine, against the
// model's eMMC (wiisim --emmc).  The engine here is a small one of the
// test's own that drives the card's command queue through the ordinary
// host: CMD44/CMD45 queue each task, CMD13 with SQS reads the ready
// ones, CMD46/CMD47 run them; direct commands and whole software-queue
// requests go straight to the host.
#include <orvex/atomic.h>
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#include "../../tests/ktest/sd_card_ktest.h"
#include "block.h"

namespace {

constexpr u32 kR1Errors = 0xe4380000u;
constexpr int kSlots = 64;  // the tag space of a software queue's tag set
constexpr u64 bit(int tag) { return 1ull << tag; }

struct test_engine {
    mmc_host* host;
    spinlock_t lock;
    mmc_req_record* slot[kSlots];  // by block-layer tag
    u64 waiting;                   // handed over, not yet on the card
    u64 on_card;                   // queued on the card (tags below the card's depth)
    bool halted;
    work_item work;
    waitqueue_head idle;
    int enables, disables, dcmds, tasks, whole, recoveries, max_inflight;
    bool bad_address_once;
};
test_engine eng;

int eng_send(u32 opcode, u32 arg, u32* resp) {
    mmc_cmd_record c{};
    c.opcode = opcode;
    c.arg = arg;
    c.flags = MMC_RSP_R1 | MMC_CMD_AC;
    int err = mmc_cmd_run_sync(eng.host, &c, 0);
    if (resp) *resp = c.resp[0];
    if (!err && opcode != 13 && (c.resp[0] & kR1Errors)) err = -EIO;
    return err;
}

void eng_finish(int tag, int err) {
    mmc_req_record* mrq;
    {
        unsigned long f;
        spin_lock_irqsave(&eng.lock, f);
        mrq = eng.slot[tag];
        eng.slot[tag] = nullptr;
        eng.waiting &= ~bit(tag);
        eng.on_card &= ~bit(tag);
        spin_unlock_irqrestore(&eng.lock, f);
    }
    if (!mrq) return;
    if (err) {
        if (mrq->data) mrq->data->error = err;
        else mrq->cmd->error = err;
    }
    mrq->done(mrq);
    wake_up(&eng.idle);
}

// The task could not be queued: the request keeps its slot until the
// recovery ends, and nothing more runs meanwhile.
void eng_fault(int tag) {
    mmc_req_record* mrq;
    {
        unsigned long f;
        spin_lock_irqsave(&eng.lock, f);
        eng.halted = true;
        mrq = eng.slot[tag];
        spin_unlock_irqrestore(&eng.lock, f);
    }
    mrq->data->error = -EIO;
    mrq->recovery_notifier(mrq);
}

int eng_run_task(int tag, mmc_data_record* d) {
    mmc_cmd_record c{};
    c.opcode = (d->flags & MMC_DATA_READ) ? 46 : 47;
    c.arg = (u32)tag << 16;
    c.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    mmc_req_record r{};
    r.cmd = &c;
    r.data = d;
    mmc_req_run_sync(eng.host, &r);
    if (c.error) return c.error;
    if (d->error) return d->error;
    return (c.resp[0] & kR1Errors) ? -EIO : 0;
}

// A software-queue request is a whole card request: run as it is.
int eng_run_whole(mmc_req_record* mrq) {
    mmc_req_record r{};
    r.sbc = mrq->sbc;
    r.cmd = mrq->cmd;
    r.data = mrq->data;
    r.stop = mrq->stop;
    mmc_req_run_sync(eng.host, &r);
    return 0;  // the errors stay in the records for the done callback
}

void eng_work(work_item*) {
    for (;;) {
        u64 waiting, on_card;
        mmc_req_record* slots[kSlots];
        {
            unsigned long f;
            spin_lock_irqsave(&eng.lock, f);
            if (eng.halted) {
                spin_unlock_irqrestore(&eng.lock, f);
                return;
            }
            waiting = eng.waiting;
            on_card = eng.on_card;
            memcpy(slots, eng.slot, sizeof slots);
            spin_unlock_irqrestore(&eng.lock, f);
        }
        if (!waiting && !on_card) return;
        u64 dcmd = 0;
        for (int tag = 0; tag < kSlots; ++tag) {
            if (!(waiting & bit(tag))) continue;
            mmc_req_record* mrq = slots[tag];
            if (mrq->cmd && mrq->data) {
                eng.whole++;
                eng_finish(tag, eng_run_whole(mrq));
                continue;
            }
            if (mrq->cmd) {
                dcmd |= bit(tag);
                continue;
            }
            mmc_data_record* d = mrq->data;
            u32 params = ((d->flags & MMC_DATA_READ) ? 1u << 30 : 0) | ((d->flags & MMC_DATA_REL_WR) ? 1u << 31 : 0) |
                         (u32)tag << 16 | d->blocks;
            u32 addr = d->block_addressed;
            if (eng.bad_address_once) {
                eng.bad_address_once = false;
                addr = (u32)eng.host->card->ext.sectors;  // past the end: the card refuses it
            }
            if (eng_send(44, params, nullptr) || eng_send(45, addr, nullptr)) {
                eng_fault(tag);
                return;
            }
            eng.tasks++;
            unsigned long f;
            spin_lock_irqsave(&eng.lock, f);
            eng.waiting &= ~bit(tag);
            eng.on_card |= bit(tag);
            on_card = eng.on_card;
            spin_unlock_irqrestore(&eng.lock, f);
        }
        if (on_card) {
            u32 qsr = 0;
            if (eng_send(13, (u32)eng.host->card->rca << 16 | 0x8000, &qsr)) qsr = 0;
            for (int tag = 0; tag < 32; ++tag)
                if ((qsr & bit(tag)) && (on_card & bit(tag))) eng_finish(tag, eng_run_task(tag, slots[tag]->data));
        } else {
            // Direct commands run with the card's queue empty.
            for (int tag = 0; tag < kSlots; ++tag) {
                if (!(dcmd & bit(tag))) continue;
                eng.dcmds++;
                eng_finish(tag, mmc_cmd_run_sync(eng.host, slots[tag]->cmd, 0));
            }
        }
    }
}

int eng_enable(mmc_host*, mmc_card_info*) {
    eng.enables++;
    return 0;
}
void eng_disable(mmc_host*) { eng.disables++; }

// A software-queue request was prepared by the host (req_pre): undone here.
void eng_req_post(mmc_host* host, mmc_req_record* mrq) {
    if (mrq->cmd && mrq->data && host->ops->req_post) host->ops->req_post(host, mrq, 0);
}

int eng_request(mmc_host*, mmc_req_record* mrq) {
    int tag = mrq->tag;
    unsigned long f;
    spin_lock_irqsave(&eng.lock, f);
    if (eng.halted) {
        spin_unlock_irqrestore(&eng.lock, f);
        return -EBUSY;
    }
    if (tag < 0 || tag >= kSlots || eng.slot[tag]) {
        spin_unlock_irqrestore(&eng.lock, f);
        return -EINVAL;
    }
    eng.slot[tag] = mrq;
    eng.waiting |= bit(tag);
    int n = 0;
    for (auto* s : eng.slot) n += s != nullptr;
    if (n > eng.max_inflight) eng.max_inflight = n;
    spin_unlock_irqrestore(&eng.lock, f);
    queue_work(system_unbound_wq, &eng.work);
    return 0;
}

bool eng_empty() {
    unsigned long f;
    spin_lock_irqsave(&eng.lock, f);
    bool empty = true;
    for (auto* s : eng.slot) empty &= s == nullptr;
    spin_unlock_irqrestore(&eng.lock, f);
    return empty;
}

int eng_idle_wait(mmc_host*) {
    wait_event(eng.idle, eng_empty());
    return 0;
}

void eng_recovery_begin(mmc_host*) {
    unsigned long f;
    spin_lock_irqsave(&eng.lock, f);
    eng.halted = true;
    spin_unlock_irqrestore(&eng.lock, f);
    flush_work(&eng.work);
    eng.recoveries++;
}

// The card's queue was discarded: every request still held ends with an
// error, and the block driver retries it.
void eng_recovery_done(mmc_host*) {
    {
        unsigned long f;
        spin_lock_irqsave(&eng.lock, f);
        eng.halted = false;
        spin_unlock_irqrestore(&eng.lock, f);
    }
    for (int tag = 0; tag < kSlots; ++tag) eng_finish(tag, -EIO);
}

const mmc_cmdq_engine_ops eng_ops = {
    .enable = eng_enable,
    .disable = eng_disable,
    .request = eng_request,
    .req_post = eng_req_post,
    .idle_wait = eng_idle_wait,
    .recovery_begin = eng_recovery_begin,
    .recovery_done = eng_recovery_done,
};

mmcblk_disk_record* record_of(bdev* bd) { return (mmcblk_disk_record*)bd->bd_disk->private_data; }

// Brings the card up again on the host with the engine in place (and the
// card's command queue asked for or not).
bdev* rescan_with_engine(file** fp, bool card_queue) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    if (!bd) return nullptr;
    mmc_host* host = record_of(bd)->queue.card->host;
    bdev_fput(f);
    mmc_host_halt(host);
    memset(&eng, 0, sizeof(eng));
    spin_lock_init(&eng.lock);
    init_waitqueue_head(&eng.idle);
    INIT_WORK(&eng.work, eng_work);
    eng.host = host;
    host->cmdq_engine_ops = &eng_ops;
    host->cmdq_engine_depth = 8;
    host->sw_queue_depth = 4;
    if (card_queue) host->caps_word2 |= MMC_CAP2_CQE | MMC_CAP2_CQE_DCMD;
    else host->caps_word2 &= ~(MMC_CAP2_CQE | MMC_CAP2_CQE_DCMD);
    mmc_host_begin(host);
    return ktest_open_card(fp);
}

struct io_batch {
    atomic_t left;
    atomic_t errors;
    completion done;
};

void batch_end(bio* b) {
    auto* io = (io_batch*)b->bi_private;
    if (b->bi_status) atomic_inc(&io->errors);
    bio_put(b);
    if (atomic_dec_and_test(&io->left)) complete(&io->done);
}

// n extents of len bytes, every second extent skipped so that none merge.
int rw_extents(bdev* bd, u32 op, u8* buf, unsigned n, unsigned len, sector_t first) {
    io_batch io;
    atomic_set(&io.left, (int)n);
    atomic_set(&io.errors, 0);
    init_completion(&io.done);
    for (unsigned i = 0; i < n; ++i) {
        bio* b = bio_alloc(bd, 1, op, GFP_KERNEL);
        b->bi_iter.bi_sector = first + (sector_t)i * 2 * (len / 512);
        bio_add_virt_nofail(b, buf + i * len, len);
        b->bi_end_io = batch_end;
        b->bi_private = &io;
        submit_bio(b);
    }
    if (!wait_for_completion_timeout(&io.done, 10 * HZ)) return -ETIMEDOUT;
    return atomic_read(&io.errors);
}

bool round_trip(bdev* bd, sector_t first, u8 seed) {
    constexpr unsigned n = 8, len = 8192;
    u8* out = (u8*)kmalloc(n * len, GFP_KERNEL);
    u8* back = (u8*)kzalloc(n * len, GFP_KERNEL);
    bool ok = out && back;
    if (ok) {
        for (unsigned i = 0; i < n * len; ++i) out[i] = (u8)(i * 7 + seed + i / 512);
        ok = rw_extents(bd, REQ_OP_WRITE, out, n, len, first) == 0 &&
             rw_extents(bd, REQ_OP_READ, back, n, len, first) == 0 && memcmp(out, back, n * len) == 0;
    }
    kfree(out);
    kfree(back);
    return ok;
}

}  // namespace

// The card's command queue on: tasks in flight together, flushes as
// direct commands, the queue depth of the engine.
KTEST(manual_emmc_cmdq, engine_runs_the_card_queue) {
    file* f;
    bdev* bd = rescan_with_engine(&f, true);
    KT_ASSERT(bd);
    mmcblk_disk_record* md = record_of(bd);
    mmc_card_info* card = md->queue.card;
    mmc_host* host = card->host;
    KT_CHECK_EQ(eng.enables, 1);
    KT_CHECK_EQ(card->ext.cmdq_en, 1u);
    KT_CHECK_EQ(card->ext.cmdq_slots, 16u);
    KT_CHECK(host->cmdq_engine_ready && !host->sw_queue_on);
    KT_CHECK_EQ(md->queue.tag_set_record.queue_depth, 8u);
    int before = eng.tasks;  // the partition scans may still run
    KT_CHECK(round_trip(bd, 2048, 1));
    KT_CHECK(eng.tasks - before >= 16);
    KT_CHECK(eng.max_inflight >= 2);
    KT_CHECK_EQ(eng.whole, 0);
    KT_CHECK(blkdev_issue_flush(bd) == 0);
    KT_CHECK_EQ(eng.dcmds, 1);
    // A task the card refuses: the engine's recovery (CMD12, CMD48) and a retry.
    eng.bad_address_once = true;
    KT_CHECK(round_trip(bd, 4096, 2));
    KT_CHECK_EQ(eng.recoveries, 1);
    KT_CHECK(!md->queue.needs_recovery);
    // The reader is woken by the completion before the queue counts the
    // request as done: give that count a moment, never an unbounded wait.
    auto issued = [&] { return md->queue.issued_counts[0] + md->queue.issued_counts[1] + md->queue.issued_counts[2]; };
    for (int i = 0; i < 100 && issued(); i++) msleep(1);
    KT_CHECK_EQ(issued(), 0);
    bdev_fput(f);
    // Removing the card disables the engine.
    mmc_host_halt(host);
    KT_CHECK_EQ(eng.disables, 1);
    KT_CHECK(!host->cmdq_engine_ready);
    mmc_host_begin(host);
}

// Without the card's queue the engine serves as a software queue of whole
// card requests.
KTEST(manual_emmc_cmdq, software_queue_without_the_card_queue) {
    file* f;
    bdev* bd = rescan_with_engine(&f, false);
    KT_ASSERT(bd);
    mmcblk_disk_record* md = record_of(bd);
    mmc_card_info* card = md->queue.card;
    mmc_host* host = card->host;
    KT_CHECK_EQ(card->ext.cmdq_en, 0u);
    KT_CHECK(host->cmdq_engine_ready && host->sw_queue_on);
    KT_CHECK_EQ(md->queue.tag_set_record.queue_depth, 64u);
    int before = eng.whole;
    KT_CHECK(round_trip(bd, 6144, 3));
    KT_CHECK_EQ(eng.tasks, 0);
    KT_CHECK(eng.whole - before >= 16);
    KT_CHECK(eng.max_inflight >= 2 && eng.max_inflight <= 5);
    KT_CHECK(blkdev_issue_flush(bd) == 0);
    KT_CHECK_EQ(eng.dcmds, 0);  // synchronous: the card type's flush
    bdev_fput(f);
}
