// The MMC host and request core: claiming a host, starting, waiting for and
// finishing requests with their retries, data time-outs from the card's
// registers, the bus-settings setters and re-tuning.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/leds.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "core.h"

// --- claiming -------------------------------------------------------------------------------

int mmc_host_claim_for(mmc_host* host, mmc_claim_owner* ctx, int* abort) {
    // A null ctx makes the calling task the owner. A context owns the claim itself and records no
    // task, so another thread that passes the same ctx can nest the claim. The wait ends when the
    // host is free, when this owner already holds it, or when *abort is non-zero.
    task_struct* task = ctx ? nullptr : current;
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&host->wq, &wait);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    int stop = 0;
    for (;;) {
        // The state is set before the condition is tested, so a wake-up that arrives after the
        // lock is dropped makes the task runnable again and schedule() does not sleep through it.
        set_current_state(TASK_UNINTERRUPTIBLE);
        stop = abort ? *abort : 0;
        if (stop || !host->claimed || host->claimer == ctx ||
            (!ctx && host->claimer && host->claimer->task == task))
            break;
        spin_unlock_irqrestore(&host->lock, flags);
        schedule();
        spin_lock_irqsave(&host->lock, flags);
    }
    set_current_state(TASK_RUNNING);
    if (!stop) {
        host->claimed = 1;
        // A nested claim keeps the claimer and only raises the depth: two claims by one task give
        // depth 2 and need two calls of mmc_host_unclaim.
        if (!host->claimer) host->claimer = ctx ? ctx : &host->default_owner;
        host->claimer->task = task;
        host->claim_depth += 1;
    } else {
        // An aborted claim leaves the owner and the depth untouched, and wakes the queue so that
        // the other waiters test the condition again.
        wake_up(&host->wq);
    }
    spin_unlock_irqrestore(&host->lock, flags);
    remove_wait_queue(&host->wq, &wait);
    return stop;
}

void mmc_host_claim(mmc_host* host) { mmc_host_claim_for(host, nullptr, nullptr); }

// Only the outermost release frees the host; at depth 2 the count drops to 1 and the call returns
// early. The wake-up comes after the lock is dropped, so a woken waiter can take it.
void mmc_host_unclaim(mmc_host* host) {
    WARN_ON(!host->claimed);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    if (--host->claim_depth) {
        spin_unlock_irqrestore(&host->lock, flags);
        return;
    }
    host->claimed = 0;
    host->claimer->task = nullptr;
    host->claimer = nullptr;
    spin_unlock_irqrestore(&host->lock, flags);
    wake_up(&host->wq);
}

void mmc_card_claim(mmc_card_info* card, mmc_claim_owner* ctx) { mmc_host_claim_for(card->host, ctx, nullptr); }

void mmc_card_unclaim(mmc_card_info* card, mmc_claim_owner* ctx) {
    WARN_ON(ctx && card->host->claimer != ctx);
    mmc_host_unclaim(card->host);
}

// --- requests ------------------------------------------------------------------------------

static bool mmc_ongoing(mmc_host* host) { return host->req_in_flight != nullptr; }

// A request of the ordinary path needs the bus: an engine that is on
// steps aside first (it stays enabled for the card).
static void mmc_cmdq_engine_off(mmc_host* host) {
    if (host->cmdq_engine_active && host->cmdq_engine_ops->off) host->cmdq_engine_ops->off(host);
}

// Links the parts of the request to each other and clears old errors, so a reused record does not
// carry the result of its last run. Data that breaks a host limit is refused before the driver
// sees it.
static int mmc_req_prepare_data(mmc_host* host, mmc_req_record* mrq) {
    if (mrq->cmd) {  // engine data requests have none
        mrq->cmd->error = 0;
        mrq->cmd->mrq = mrq;
        mrq->cmd->data = mrq->data;
    }
    if (mrq->sbc) {
        mrq->sbc->error = 0;
        mrq->sbc->mrq = mrq;
    }
    if (mrq->data) {
        mmc_data_record* d = mrq->data;
        if (d->blksz > host->blk_size_limit || d->blocks > host->blk_count_limit ||
            (u64)d->blocks * d->blksz > host->req_size_limit)
            return -EINVAL;
        // The scatter list has to cover the transfer exactly: 8 blocks of 512 bytes need entries
        // adding up to 4096, and a shorter or longer list gives -EINVAL.
        u64 sz = 0;
        scatterlist* sg = d->sg;
        for (u32 i = 0; i < d->sg_entries && sg; ++i, sg = sg_next(sg)) sz += sg->length;
        if (sz != (u64)d->blocks * d->blksz) return -EINVAL;
        d->error = 0;
        d->mrq = mrq;
        if (mrq->stop) {
            d->stop = mrq->stop;
            mrq->stop->error = 0;
            mrq->stop->mrq = mrq;
        }
    }
    return 0;
}

// Serves both the first start and the retries of mmc_req_await. Failures are reported through
// mmc_req_finished, so the waiter is woken just as after a transfer.
static void mmc_req_hand_to_host(mmc_host* host, mmc_req_record* mrq) {
    int err = mmc_tuning_redo(host);
    if (err) {
        mrq->cmd->error = err;
        mmc_req_finished(host, mrq);
        return;
    }
    u32 op = mrq->cmd->opcode;
    // The register number sits in bits 9 to 25 of the argument: 0xc00 >> 9 is 6. Command 52 to
    // registers 6 and 12 skips the busy wait below.
    u32 reg = (mrq->cmd->arg >> 9) & 0x1ffff;
    if ((op == 53 || (op == 52 && reg != 6 && reg != 12)) && host->ops->card_busy_test) {
        // The count reaches 0 only if the card was busy at each of 500 tests, with 499 sleeps of
        // at least 1 ms between them.
        int tries = 500;
        while (host->ops->card_busy_test(host) && --tries) msleep(1);
        if (!tries) {
            mrq->cmd->error = -EBUSY;
            mmc_req_finished(host, mrq);
            return;
        }
    }
    // Remembered so that mmc_req_run_sync can hold back the next command until this one's command
    // phase is over.
    if (mrq->cmd_during_transfer) {
        host->req_in_flight = mrq;
        reinit_completion(&mrq->cmd_done);
    }
    mmc_cmdq_engine_off(host);
    host->ops->request(host, mrq);
}

int mmc_req_begin(mmc_host* host, mmc_req_record* mrq) {
    if (mrq->cmd->ext_addr_present) {
        int err = sd_addr_ext_send(host, mrq->cmd->ext_addr_bits);
        if (err) return err;
    }
    init_completion(&mrq->cmd_done);
    // The first hold marks tuning as due, so a pending re-tune runs in mmc_req_hand_to_host just
    // before the command. A nested hold does not mark it.
    mmc_tuning_hold(host);
    if (mmc_card_removed(host->card)) return -ENOMEDIUM;
    WARN_ON(!host->claimed);
    int err = mmc_req_prepare_data(host, mrq);
    if (err) return err;
    if (host->uhs2_mode) uhs2_cmd_prepare(host, mrq);
    if (host->led) led_trigger_event(host->led, 255);
    mmc_req_hand_to_host(host, mrq);
    return 0;
}

void mmc_req_finished(mmc_host* host, mmc_req_record* mrq) {
    mmc_cmd_record* cmd = mrq->cmd;
    int err = cmd->error;
    // A CRC error in the command, the block count, the data or the stop asks for a re-tune.
    // Commands 19 and 21 are the tuning itself, where such errors are part of the search.
    if (cmd->opcode != 19 && cmd->opcode != 21 && !(host->flag_bits & MMC_HOST_CRC_NO_RETUNE)) {
        bool crc = err == -EILSEQ || (mrq->sbc && mrq->sbc->error == -EILSEQ) ||
                   (mrq->data && mrq->data->error == -EILSEQ) || (mrq->stop && mrq->stop->error == -EILSEQ);
        if (crc && host->tuning_periodic) host->tuning_needed = 1;
    }
    // A command the card calls illegal will not succeed later, so its retries are dropped.
    if (err && cmd->retries && mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND)) cmd->retries = 0;
    if (host->req_in_flight == mrq) host->req_in_flight = nullptr;
    if (mrq->cmd_during_transfer && !completion_is_done(&mrq->cmd_done)) complete_all(&mrq->cmd_done);
    // The LED stays lit while a retry is still to come.
    if (!(err && cmd->retries && !mmc_card_removed(host->card))) {
        if (!mmc_ongoing(host) && host->led) led_trigger_event(host->led, 0);
    }
    // This must come last: done can wake a waiter whose request lives on its stack, as in
    // mmc_cmd_run_sync, so mrq may no longer exist afterwards.
    if (mrq->done) mrq->done(mrq);
}

static void mmc_wait_done(mmc_req_record* mrq) { complete(&mrq->done_signal); }

// Retries run in the waiting task, not in the completion path. A command with 3 retries is started
// at most 4 times.
static void mmc_req_await(mmc_host* host, mmc_req_record* mrq) {
    for (;;) {
        wait_for_completion(&mrq->done_signal);
        mmc_cmd_record* cmd = mrq->cmd;
        if (!cmd->error || !cmd->retries || mmc_card_removed(host->card)) break;
        // A count of 1 is this request's own hold, so tuning may run before the retry. A higher
        // count means an outer holder, such as mmc_cmdq_engine_recover, that must be left
        // undisturbed.
        if (host->tuning_hold_count <= 1) host->tuning_due_now = 1;
        cmd->retries--;
        cmd->error = 0;
        init_completion(&mrq->done_signal);
        mmc_req_hand_to_host(host, mrq);
    }
    mmc_tuning_unhold(host);
}

void mmc_req_run_sync(mmc_host* host, mmc_req_record* mrq) {
    // The earlier request may still be moving data; only its command phase has to be over before a
    // new command goes out.
    if (mmc_ongoing(host) && !completion_is_done(&host->req_in_flight->cmd_done))
        wait_for_completion(&host->req_in_flight->cmd_done);
    init_completion(&mrq->done_signal);
    mrq->done = mmc_wait_done;
    mrq->host = host;
    int err = mmc_req_begin(host, mrq);
    if (err) {
        mrq->cmd->error = err;
        complete_all(&mrq->cmd_done);
        complete(&mrq->done_signal);
    }
    if (!mrq->cmd_during_transfer) {
        if (err) {
            // The start failed before the request reached the host.
            wait_for_completion(&mrq->done_signal);
            mmc_tuning_unhold(host);
            return;
        }
        mmc_req_await(host, mrq);
    }
}

int mmc_cmd_run_sync(mmc_host* host, mmc_cmd_record* cmd, int retries) {
    mmc_req_record mrq{};
    WARN_ON(!host->claimed);
    for (u32& r : cmd->resp) r = 0;
    cmd->retries = (u32)retries;
    mrq.cmd = cmd;
    cmd->data = nullptr;
    mmc_req_run_sync(host, &mrq);
    return cmd->error;
}

// --- data time-outs -------------------------------------------------------------------------

void mmc_data_timeout_compute(mmc_data_record* data, const mmc_card_info* card) {
    if (card->type == MMC_TYPE_SDIO) {
        data->time_limit_ns = 1000000000;
        data->time_limit_clocks = 0;
        return;
    }
    // The CSD holds typical times, which are multiplied by 100 for SD and 10 for MMC. Writes scale
    // by a further power of two: an MMC write factor of 2 gives 10 << 2 = 40.
    unsigned mult = mmc_card_sd_memory(card) ? 100 : 10;
    if (data->flags & MMC_DATA_WRITE) mult <<= card->csd.r2w_factor;
    // In 64 bits: a long access time times the write factor passes 2^32 ns.
    u64 ns = (u64)card->csd.taac_ns * mult;
    data->time_limit_ns = ns > 0xffffffffu ? 0xffffffffu : (u32)ns;
    data->time_limit_clocks = card->csd.taac_clks * mult;
    mmc_host* host = card->host;
    if (mmc_card_sd_memory(card)) {
        u64 us = ns / 1000;
        // Clock cycles become microseconds: 10000 cycles at 25 MHz are 10000 * 1000 / 25000 = 400.
        if (host->ios.clock) us += (u64)data->time_limit_clocks * 1000 / (host->ios.clock / 1000);
        u32 limit = (data->flags & MMC_DATA_WRITE) ? 3000000 : 100000;
        // SD is capped at 3 s for writes and 100 ms for reads. The clock part is zeroed because it
        // would otherwise be added on top; 3000000 * 1000 still fits in 32 bits.
        if (us > limit) {
            data->time_limit_ns = limit * 1000;
            data->time_limit_clocks = 0;
        }
        // A CSD that yields no time at all gets the cap instead of a zero time-out.
        if (!us) data->time_limit_ns = limit * 1000;
    }
    // Placed after the SD cap, so the 600 ms of this quirk win over the 100 ms read limit.
    if ((card->quirks & 0x200) && (data->flags & MMC_DATA_READ)) {
        data->time_limit_ns = 600000000;
        data->time_limit_clocks = 0;
    }
    // These are lower bounds, applied last so that they raise whatever the steps above produced.
    if (mmc_host_is_spi(host)) {
        if (data->flags & MMC_DATA_WRITE) {
            if (data->time_limit_ns < 1000000000) data->time_limit_ns = 1000000000;
        } else if (data->time_limit_ns < 100000000) {
            data->time_limit_ns = 100000000;
        }
    }
}

// --- bus settings ---------------------------------------------------------------------------

void mmc_bus_settings_apply(mmc_host* host) { host->ops->bus_apply_hook(host, &host->ios); }

// Zero passes without a warning. A rate above the maximum is lowered to it silently, while one
// below the minimum warns but is still applied.
void mmc_bus_clock_set(mmc_host* host, u32 hz) {
    WARN_ON(hz && hz < host->clock_min_hz);
    if (hz > host->clock_max_hz) hz = host->clock_max_hz;
    host->ios.clock = hz;
    mmc_bus_settings_apply(host);
}

void mmc_bus_cs_set(mmc_host* host, u8 mode) {
    host->ios.cs_state = mode;
    mmc_bus_settings_apply(host);
}

void mmc_bus_mode_set(mmc_host* host, u8 mode) {
    host->ios.line_drive = mode;
    mmc_bus_settings_apply(host);
}

void mmc_bus_width_set(mmc_host* host, u8 width) {
    host->ios.data_width = width;
    mmc_bus_settings_apply(host);
}

void mmc_bus_timing_set(mmc_host* host, u8 timing) {
    host->ios.timing = timing;
    mmc_bus_settings_apply(host);
}

void mmc_bus_drive_type_set(mmc_host* host, u8 type) {
    host->ios.drive_type = type;
    mmc_bus_settings_apply(host);
}

// Engine and tuning stop before the bus changes under them, and the new settings reach the driver
// in one call at the end. The clock is not touched; emmc_reset_hw sets it beforehand.
void mmc_bus_reset_state(mmc_host* host) {
    mmc_cmdq_engine_off(host);
    mmc_tuning_periodic_off(host);
    host->ios.cs_state = mmc_host_is_spi(host) ? MMC_CS_HIGH : MMC_CS_DONTCARE;
    host->ios.line_drive = MMC_BUSMODE_PUSHPULL;
    host->ios.data_width = MMC_BUS_WIDTH_1;
    host->ios.timing = MMC_TIMING_LEGACY;
    host->ios.drive_type = 0;
    host->ios.strobe_enhanced = false;
    if ((host->caps_word2 & 0x100000) && host->ops->hs400_strobe_enhanced)
        host->ops->hs400_strobe_enhanced(host, &host->ios);
    mmc_bus_settings_apply(host);
}

int mmc_card_hard_reset(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!host->card_type_ops || !host->card_type_ops->reset_hw) return -EOPNOTSUPP;
    int ret = host->card_type_ops->reset_hw(host);
    if (ret < 0) pr_warn("%s: tried to HW reset card, got error %d\n", mmc_hostname(host), ret);
    return ret;
}

// --- re-tuning ------------------------------------------------------------------------------

static void mmc_tuning_timer_fn(wheel_timer* t) {
    mmc_host* host = container_of(t, mmc_host, tuning_timer);
    // The timer only raises a flag, since tuning has to sleep; the work waits for a request that
    // passes through mmc_tuning_redo.
    if (host->tuning_periodic) host->tuning_needed = 1;
}

void mmc_tuning_setup(mmc_host* host) { timer_setup(&host->tuning_timer, mmc_tuning_timer_fn, 0); }

void mmc_tuning_periodic_on(mmc_host* host) {
    host->tuning_periodic = 1;
    if (host->tuning_period_s) mod_timer(&host->tuning_timer, jiffies + host->tuning_period_s * HZ);
}

// The order matters: the periodic flag goes first so the timer stops asking, timer_delete_sync
// waits for a running callback, and only then can the request flags be cleared for good.
void mmc_tuning_periodic_off(mmc_host* host) {
    mmc_tuning_resume(host);
    host->tuning_periodic = 0;
    timer_delete_sync(&host->tuning_timer);
    host->tuning_due_now = 0;
    host->tuning_needed = 0;
}

// tuning_paused makes repeated calls harmless to the count: a second pause adds no hold, and a
// resume without a pause removes none.
void mmc_tuning_pause(mmc_host* host) {
    if (!host->tuning_paused) {
        host->tuning_paused = 1;
        mmc_tuning_hold(host);
    }
}

void mmc_tuning_resume(mmc_host* host) {
    if (host->tuning_paused) {
        host->tuning_paused = 0;
        mmc_tuning_unhold(host);
    }
}

void mmc_tuning_hold(mmc_host* host) {
    if (!host->tuning_hold_count) host->tuning_due_now = 1;
    host->tuning_hold_count += 1;
}

void mmc_tuning_unhold(mmc_host* host) {
    WARN_ON(!host->tuning_hold_count);
    if (host->tuning_hold_count) host->tuning_hold_count -= 1;
}

int mmc_tuning_run(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!host->ops->tuning_execute) return 0;
    mmc_cmdq_engine_off(host);
    u32 opcode = card->type == MMC_TYPE_MMC ? 21 : 19;
    int err = host->ops->tuning_execute(host, opcode);
    if (err) {
        // A failure during a slot change is neither logged nor counted, as the card may simply
        // have been pulled out.
        if (!host->slot_change_flag) {
            pr_err("%s: tuning execution failed: %d\n", mmc_hostname(host), err);
            host->error_counts[MMC_ERR_TUNING]++;
        }
        return err;
    }
    host->tuning_due_now = 0;
    host->tuning_needed = 0;
    mmc_tuning_periodic_on(host);
    return 0;
}

int mmc_tuning_redo(mmc_host* host) {
    // tuning_needed says a re-tune is wanted, tuning_due_now that it may run at this point. The
    // due mark is used up even when nothing is needed.
    if (!host->tuning_due_now) return 0;
    host->tuning_due_now = 0;
    if (!host->tuning_needed || (host->flag_bits & MMC_HOST_TUNING_ACTIVE) || !host->card) return 0;
    host->tuning_needed = 0;
    host->flag_bits |= MMC_HOST_TUNING_ACTIVE;
    int err = mmc_tuning_run(host->card);
    host->flag_bits &= ~MMC_HOST_TUNING_ACTIVE;
    return err;
}

// --- command-queue engine ---------------------------------------------------------------------

int mmc_cmdq_engine_start(mmc_host* host, mmc_req_record* mrq) {
    // Tuning switches the engine off, so it has to come before the request is queued there.
    int err = mmc_tuning_redo(host);
    if (err) return err;
    mrq->host = host;
    err = mmc_req_prepare_data(host, mrq);
    if (err) return err;
    if (host->uhs2_mode && mrq->cmd) uhs2_cmd_prepare(host, mrq);
    return host->cmdq_engine_ops->request(host, mrq);
}

void mmc_cmdq_engine_post(mmc_host* host, mmc_req_record* mrq) {
    if (host->cmdq_engine_ops->req_post) host->cmdq_engine_ops->req_post(host, mrq);
}

static int mmc_cmdq_discard_queue(mmc_host* host) {
    mmc_cmd_record cmd{};
    cmd.opcode = 48;  // CMDQ_TASK_MGMT: discard the whole queue
    cmd.arg = 1;
    cmd.flags = MMC_RSP_R1B_NO_CRC | MMC_CMD_AC;
    cmd.busy_limit_ms = 1000;
    return mmc_cmd_run_sync(host, &cmd, 3);
}

// After an engine error: stop whatever transfer runs, wait for the card and
// empty its queue, with re-tuning held throughout.
int mmc_cmdq_engine_recover(mmc_host* host) {
    const mmc_cmdq_engine_ops* ops = host->cmdq_engine_ops;
    // mmc_tuning_hold would mark tuning as due, so the hold is taken by hand. The commands below
    // raise the count from 1 to 2, and neither their start nor a retry then sets tuning_due_now.
    host->tuning_due_now = 0;
    host->tuning_hold_count += 1;
    pr_warn("%s: running CQE recovery\n", mmc_hostname(host));
    if (ops->recovery_begin) ops->recovery_begin(host);
    mmc_cmd_record stop{};
    stop.opcode = 12;
    stop.flags = MMC_RSP_R1B_NO_CRC | MMC_CMD_AC;
    stop.busy_limit_ms = 1000;
    // The result of the stop is not used; what decides is whether the queue can be emptied.
    mmc_cmd_run_sync(host, &stop, 3);
    if (host->card) mmc_poll_for_busy(host->card, 1000, true, MMC_BUSY_IO);
    int err = mmc_cmdq_discard_queue(host);
    if (ops->recovery_done) ops->recovery_done(host);
    // A failed discard gets one more chance once the engine's own recovery is done.
    if (err) err = mmc_cmdq_discard_queue(host);
    mmc_tuning_unhold(host);
    return err;
}
