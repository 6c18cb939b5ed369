// Card commands shared by the card types and the block device: the basic
// identification and addressing commands, status, single-block reads, the
// EXT_CSD switch, busy polling, high-priority interrupt, background
// operations, sanitize, the command queue switch, the bus test and erase.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "core.h"

// Returns the bus to idle with command 0. On a native bus chip select must be high while it goes
// out, since a card that sees it low at that moment enters SPI mode. The clean-up below runs
// whether or not the command succeeded, and the caller still gets the error.
int mmc_cmd_go_idle(mmc_host* host) {
    mmc_cmd_record cmd{};
    if (!mmc_host_is_spi(host)) {
        mmc_bus_cs_set(host, MMC_CS_HIGH);
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    }
    cmd.opcode = 0;
    cmd.arg = 0;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_NONE | MMC_CMD_BC;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    if (!mmc_host_is_spi(host)) {
        mmc_bus_cs_set(host, MMC_CS_DONTCARE);
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    }
    // The reset turns CRC checking off in an SPI card, so the host's flag has to drop too, until
    // mmc_cmd_spi_crc turns both on again.
    host->flag_bits &= ~MMC_HOST_USE_SPI_CRC;
    return err;
}

// SPI sends CID and CSD as a 16-byte data block, not as a long response. The big-endian words are
// converted so the caller gets the same four CPU-order words as on a native bus; out is untouched
// on failure. The stack buffer is fine because mmc_cmd_read_block_flags transfers through a
// kmalloc buffer.
static int mmc_read_reg_spi(mmc_card_info* card, mmc_host* host, u32 opcode, u32* out) {
    u32 buf[4];
    int err = mmc_cmd_read_block_data(card, host, opcode, 0, buf, 16);
    if (err) return err;
    for (int i = 0; i < 4; ++i) out[i] = mmc_get_be32(&buf[i]);
    return 0;
}

// The SPI path passes a null card, so nothing on it may depend on card data. cid needs room for
// four words and is written only on success.
int mmc_cmd_all_send_cid(mmc_host* host, u32* cid) {
    if (mmc_host_is_spi(host)) return mmc_read_reg_spi(nullptr, host, 10, cid);
    mmc_cmd_record cmd{};
    cmd.opcode = 2;
    cmd.flags = MMC_RSP_R2 | MMC_CMD_BCR;
    int err = mmc_cmd_run_sync(host, &cmd, 3);
    if (err) return err;
    memcpy(cid, cmd.resp, 16);
    return 0;
}

int mmc_cmd_set_dsr(mmc_host* host) {
    mmc_cmd_record cmd{};
    cmd.opcode = 4;
    // The register value takes the upper half of the argument and the lower half is filler: a dsr
    // of 0x0404 gives 0x0404ffff.
    cmd.arg = (host->dsr << 16) | 0xffff;
    cmd.flags = MMC_RSP_NONE | MMC_CMD_AC;
    return mmc_cmd_run_sync(host, &cmd, 3);
}

// State carried from one poll to the next: cmd is reused, so its argument can be changed between
// tries and its last response is still there when polling ends.
struct mmc_op_cond_poll {
    mmc_host* host;
    mmc_cmd_record cmd;
    bool query;
};

// Sends the command once and reports whether the card is still powering up. The two buses signal
// this in opposite senses: SPI sets an idle bit while busy, a native card sets bit 31 once ready.
// A command error ends the polling at once.
static int mmc_op_cond_cb(void* p, bool* busy) {
    auto* d = (mmc_op_cond_poll*)p;
    int err = mmc_cmd_run_sync(d->host, &d->cmd, 0);
    if (err) return err;
    if (mmc_host_is_spi(d->host)) {
        *busy = d->cmd.resp[0] & R1_SPI_IDLE;
    } else {
        *busy = !(d->cmd.resp[0] & 0x80000000u);
        // A pure query asks the card for its window; the next poll asks it to start.
        if (*busy && d->query) d->cmd.arg = d->cmd.resp[0] | 0x40000000u;
    }
    return 0;
}

// An ocr of 0 makes this a query, and the callback then fills in the argument from the card's
// reply. Polls start 4 ms apart and give up after about a second. On SPI the argument stays 0 and
// *rocr is not written, so the caller has to read the OCR with mmc_cmd_spi_read_ocr.
int mmc_cmd_op_cond(mmc_host* host, u32 ocr, u32* rocr) {
    mmc_op_cond_poll d{};
    d.host = host;
    d.cmd.opcode = 1;
    d.cmd.arg = mmc_host_is_spi(host) ? 0 : ocr;
    d.cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
    d.query = !ocr;
    int err = __mmc_poll_for_busy(host, 4000, 1000, mmc_op_cond_cb, &d);
    if (err) return err;
    if (rocr && !mmc_host_is_spi(host)) *rocr = d.cmd.resp[0];
    return 0;
}

int mmc_cmd_set_rca(mmc_card_info* card) {
    mmc_cmd_record cmd{};
    cmd.opcode = 3;
    // The address goes in the upper 16 bits, so rca 1 is sent as 0x00010000. card->rca must be set
    // before the call.
    cmd.arg = card->rca << 16;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_cmd_run_sync(card->host, &cmd, 3);
}

// On success the caller owns the 512-byte buffer in *out and must kfree it. On any error *out is
// left alone and nothing has to be freed.
int mmc_ext_csd_read(mmc_card_info* card, u8** out) {
    if (!card || !out) return -EINVAL;
    if (card->csd.mmca_version <= 3) return -EOPNOTSUPP;
    u8* buf = (u8*)kzalloc(512, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int err = mmc_cmd_read_block_data(card, card->host, 8, 0, buf, 512);
    if (err) {
        kfree(buf);
        return err;
    }
    *out = buf;
    return 0;
}

static int mmc_select_arg(mmc_host* host, u32 arg, u32 flags) {
    mmc_cmd_record cmd{};
    cmd.opcode = 7;
    cmd.arg = arg;
    cmd.flags = flags;
    return mmc_cmd_run_sync(host, &cmd, 3);
}

int mmc_cmd_select(mmc_card_info* card) {
    return mmc_select_arg(card->host, card->rca << 16, MMC_RSP_R1 | MMC_CMD_AC);
}

// Address 0 matches no selected card, so whichever card was selected drops out; none replies,
// which is why no response is expected.
int mmc_cmd_deselect(mmc_host* host) { return mmc_select_arg(host, 0, MMC_RSP_NONE | MMC_CMD_AC); }

int mmc_cmd_send_csd(mmc_card_info* card, u32* csd) {
    mmc_host* host = card->host;
    if (mmc_host_is_spi(host)) return mmc_read_reg_spi(card, host, 9, csd);
    mmc_cmd_record cmd{};
    cmd.opcode = 9;
    cmd.arg = card->rca << 16;
    cmd.flags = MMC_RSP_R2 | MMC_CMD_AC;
    int err = mmc_cmd_run_sync(host, &cmd, 3);
    if (err) return err;
    memcpy(csd, cmd.resp, 16);
    return 0;
}

// The whole status ends up in resp[0] on either bus. SPI selects its card by wire, not by address,
// so the argument stays 0 there. status may be null when only the success of the command matters.
int __mmc_cmd_status(mmc_card_info* card, u32* status, unsigned retries) {
    mmc_host* host = card->host;
    mmc_cmd_record cmd{};
    cmd.opcode = 13;
    if (!mmc_host_is_spi(host)) cmd.arg = card->rca << 16;
    cmd.flags = MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_AC;
    int err = mmc_cmd_run_sync(host, &cmd, (int)retries);
    if (err) return err;
    if (status) *status = cmd.resp[0];
    return 0;
}

int mmc_cmd_status(mmc_card_info* card, u32* status) { return __mmc_cmd_status(card, status, 3); }

// resp[0] holds the SPI status byte, so the OCR is taken from resp[1]. *ocrp is assigned even when
// the command fails: use it only if the return value is 0.
int mmc_cmd_spi_read_ocr(mmc_host* host, int highcap, u32* ocrp) {
    mmc_cmd_record cmd{};
    cmd.opcode = 58;
    cmd.arg = highcap ? 0x40000000u : 0;
    cmd.flags = MMC_RSP_SPI_R3;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    *ocrp = cmd.resp[1];
    return err;
}

int mmc_cmd_spi_crc(mmc_host* host, int on) {
    mmc_cmd_record cmd{};
    cmd.opcode = 59;
    cmd.arg = on ? 1 : 0;
    cmd.flags = MMC_RSP_SPI_R1;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    // The host flag changes only after the card has accepted the command, so both ends keep
    // agreeing on CRC use if it fails.
    if (!err) {
        if (on) host->flag_bits |= MMC_HOST_USE_SPI_CRC;
        else host->flag_bits &= ~MMC_HOST_USE_SPI_CRC;
    }
    return err;
}

int mmc_cmd_abort_tuning(mmc_host* host, u32 opcode) {
    // Only tuning with opcode 21 is stopped by command 12; for any other opcode this reports
    // success and sends nothing.
    if (opcode != 21) return 0;
    mmc_cmd_record cmd{};
    cmd.opcode = 12;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    cmd.busy_limit_ms = 150;
    return mmc_cmd_run_sync(host, &cmd, 0);
}

int mmc_cmd_read_block_data(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, void* buf, unsigned len) {
    return mmc_cmd_read_block_flags(card, host, opcode, arg, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, buf, len);
}

// One block of data to or from the card through a bounce buffer.
static int mmc_cmd_block_transfer(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, u32 flags, void* bounce,
                                  unsigned len, bool write) {
    // The request, command, data and scatterlist live on this stack frame, which works only
    // because the request is run synchronously. The bounce buffer itself goes straight into the
    // scatterlist, so it must be memory the host can do DMA on.
    mmc_req_record mrq{};
    mmc_cmd_record cmd{};
    mmc_data_record data{};
    scatterlist sg;
    mrq.cmd = &cmd;
    mrq.data = &data;
    cmd.opcode = opcode;
    cmd.arg = arg;
    cmd.flags = flags;
    data.blksz = len;
    data.blocks = 1;
    data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
    data.sg = &sg;
    data.sg_entries = 1;
    sg_init_one(&sg, bounce, len);
    // Register reads over SPI are limited in clocks, not time. Other transfers take the limit from
    // the card's own timing, and without a card record a flat 100 ms applies.
    if ((opcode == 9 || opcode == 10) && mmc_host_is_spi(host)) {
        data.time_limit_ns = 0;
        data.time_limit_clocks = 64;
    } else if (card) {
        mmc_data_timeout_compute(&data, card);
    } else {
        data.time_limit_ns = 100000000;
    }
    mmc_req_run_sync(host, &mrq);
    // A command error takes precedence, because the data result says little once the command
    // itself has failed.
    if (cmd.error) return cmd.error;
    return data.error;
}

// Reads into a kmalloc buffer and copies from there, so buf may be on the caller's stack. Use its
// contents only when 0 is returned.
int mmc_cmd_read_block_flags(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, u32 flags, void* buf,
                             unsigned len) {
    void* bounce = kmalloc(len, GFP_KERNEL);
    if (!bounce) return -ENOMEM;
    int err = mmc_cmd_block_transfer(card, host, opcode, arg, flags, bounce, len, false);
    memcpy(buf, bounce, len);
    kfree(bounce);
    return err;
}

// Unlike the read side, this hands buf directly to the transfer, so the caller must supply heap
// memory, not a stack array.
int mmc_cmd_write_block_data(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, void* buf, unsigned len) {
    return mmc_cmd_block_transfer(card, host, opcode, arg, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, buf, len, true);
}

// --- busy polling --------------------------------------------------------------------------

int __mmc_poll_for_busy(mmc_host* host, unsigned period_us, unsigned timeout_ms, mmc_busy_cb cb, void* data) {
    // Calls cb until it reports not busy, fails, or the deadline passes. The sleep doubles each
    // round to keep short waits quick and long ones cheap: from 32 us it climbs to 32768 and stays
    // there, while a start of 4000 goes 8000, 16000, 32000 and ends at 64000.
    if (!period_us) period_us = 32;
    // The extra jiffy makes up for the one already partly elapsed, so the wait is not cut short.
    unsigned long deadline = jiffies + msecs_to_jiffies(timeout_ms) + 1;
    for (;;) {
        // Expiry is sampled before the callback. If this thread was kept off the CPU past the
        // deadline, the card still gets one check after it, and a card that has finished is not
        // reported as timed out.
        bool expired = time_after(jiffies, deadline);
        bool busy = false;
        int err = cb(data, &busy);
        if (err) return err;
        if (expired) {
            if (busy) {
                pr_err("%s: Card stuck being busy! %s\n", mmc_hostname(host), "__mmc_poll_for_busy");
                return -ETIMEDOUT;
            }
            return 0;
        }
        if (!busy) return 0;
        usleep_range_state(period_us, period_us * 2, TASK_UNINTERRUPTIBLE);
        if (period_us < 32768) period_us *= 2;
    }
}

// Context for mmc_busy_cb_status. kind selects which status bits count as failures, and
// retry_crc_err makes a corrupted status reply mean busy.
struct mmc_busy_data {
    mmc_card_info* card;
    bool retry_crc_err;
    int kind;
};

static int mmc_busy_cb_status(void* p, bool* busy) {
    auto* d = (mmc_busy_data*)p;
    mmc_host* host = d->card->host;
    // A host that can sense the busy line spares the status command, but then no error bits are
    // looked at here. MMC_BUSY_IO goes by the card's status regardless.
    if (d->kind != MMC_BUSY_IO && host->ops->card_busy_test) {
        *busy = host->ops->card_busy_test(host);
        return 0;
    }
    u32 status = 0;
    int err = mmc_cmd_status(d->card, &status);
    // With retry_crc_err set, a garbled reply is taken as still busy, so polling goes on until a
    // clean reply or the deadline.
    if (d->retry_crc_err && err == -EILSEQ) {
        *busy = true;
        return 0;
    }
    if (err) return err;
    // Error bits are judged before readiness, so a failed switch or erase ends the polling
    // straight away. After that the card counts as done only when it is both ready for data and
    // back in the transfer state; either sign alone is not enough.
    switch (d->kind) {
    case MMC_BUSY_CMD6:
        if (status & R1_ERROR_BITS) pr_warn("%s: unexpected status %#x after switch\n", mmc_hostname(host), status);
        if (status & R1_SWITCH_ERROR) return -EBADMSG;
        break;
    case MMC_BUSY_ERASE:
        if (status & R1_ERROR_BITS) return -EIO;
        break;
    // These kinds ignore the error bits and wait only for the card to become ready.
    case MMC_BUSY_HPI:
    case MMC_BUSY_EXTR_SINGLE:
    case MMC_BUSY_IO: break;
    default: return -EINVAL;
    }
    *busy = !((status & R1_READY_FOR_DATA) && R1_CURRENT_STATE(status) == R1_STATE_TRAN);
    return 0;
}

// The period of 0 selects the default back-off, starting at 32 us.
int mmc_poll_for_busy(mmc_card_info* card, unsigned timeout_ms, bool crc_retry, int kind) {
    mmc_busy_data d{card, crc_retry, kind};
    return __mmc_poll_for_busy(card->host, 0, timeout_ms, mmc_busy_cb_status, &d);
}

// Chooses between a response with busy signalling and a plain one, and overwrites cmd->flags. With
// a host limit of 1000 ms, a 1500 ms operation gets plain R1 and false, so the caller must wait
// for the card itself. A limit of 0 means none, and MMC_CAP_NEED_RSP_BUSY forces the busy response
// whatever the time.
bool mmc_busy_cmd_prepare(mmc_host* host, mmc_cmd_record* cmd, unsigned timeout_ms) {
    if (!(host->caps & MMC_CAP_NEED_RSP_BUSY) && host->busy_timeout_limit && timeout_ms > host->busy_timeout_limit) {
        cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1 | MMC_RSP_R1;
        return false;
    }
    cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1B | MMC_RSP_R1B;
    cmd->busy_limit_ms = timeout_ms;
    return true;
}

// --- the EXT_CSD switch -----------------------------------------------------------------------

int mmc_cmd_switch_check(mmc_card_info* card, bool crc_error_fatal) {
    // A refused switch shows up only in a later status read, hence this separate check. With
    // crc_error_fatal false, a corrupted status reply passes as success; a refusal gives -EBADMSG
    // on either bus.
    mmc_host* host = card->host;
    u32 status = 0;
    int err = mmc_cmd_status(card, &status);
    if (!crc_error_fatal && err == -EILSEQ) return 0;
    if (err) return err;
    if (mmc_host_is_spi(host)) return (status & R1_SPI_ILLEGAL_COMMAND) ? -EBADMSG : 0;
    if (status & R1_ERROR_BITS) pr_warn("%s: unexpected status %#x after switch\n", mmc_hostname(host), status);
    if (status & R1_SWITCH_ERROR) return -EBADMSG;
    return 0;
}

// msleep works in whole jiffies and can badly overshoot short waits, so up to 20 ms uses the finer
// timer.
static void mmc_busy_sleep(unsigned ms) {
    if (ms <= 20) usleep_range_state(ms * 1000, ms * 1000 + 100, TASK_UNINTERRUPTIBLE);
    else msleep(ms);
}

int mmc_cmd_switch_ext(mmc_card_info* card, u8 set, u8 index, u8 value, unsigned timeout_ms, u8 timing,
                       bool status_after_busy, bool crc_retry, unsigned retries) {
    mmc_host* host = card->host;
    // Kept so the host can go back to the timing the card is still using if the switch turns out
    // to have failed.
    u8 old_timing = host->ios.timing;
    // The matching release is at out, so every exit after this point has to go through that label.
    mmc_tuning_hold(host);
    if (!timeout_ms) {
        pr_warn("%s: unspecified timeout for CMD6 - use generic\n", mmc_hostname(host));
        timeout_ms = card->ext.cmd6_time_limit;
    }
    mmc_cmd_record cmd{};
    cmd.opcode = 6;
    // Index, value and command set fill the lower three bytes: index 0xb9, value 1 and set 1 give
    // 0x03b90101.
    cmd.arg = 0x03000000u | (u32)index << 16 | (u32)value << 8 | set;
    bool use_r1b = mmc_busy_cmd_prepare(host, &cmd, timeout_ms);
    int err = mmc_cmd_run_sync(host, &cmd, (int)retries);
    if (err) goto out;
    // The wait is skipped on SPI, and when the host has already sat out the busy phase, which
    // takes both the capability and a busy response.
    if (!mmc_host_is_spi(host) && !((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b)) {
        if (status_after_busy || host->ops->card_busy_test) {
            err = mmc_poll_for_busy(card, timeout_ms, crc_retry, MMC_BUSY_CMD6);
            if (err) goto out;
        } else {
            // The caller ruled out status commands and the host cannot sense busy, so the full
            // time-out is slept. With no timing to change, nothing is left to do after it.
            mmc_busy_sleep(timeout_ms);
            if (!timing) goto out;
        }
    }
    // The host changes timing before the status check, because the card has already switched and
    // its reply comes at the new timing.
    if (timing) mmc_bus_timing_set(host, timing);
    if (status_after_busy) {
        err = mmc_cmd_switch_check(card, true);
        if (err && timing) mmc_bus_timing_set(host, old_timing);
    }
out:
    mmc_tuning_unhold(host);
    return err;
}

// The usual form: no timing change, status checked afterwards, corrupted replies treated as
// errors, and up to three retries.
int mmc_cmd_switch(mmc_card_info* card, u8 set, u8 index, u8 value, unsigned timeout_ms) {
    return mmc_cmd_switch_ext(card, set, index, value, timeout_ms, 0, true, false, 3);
}

// --- high-priority interrupt, background operations, sanitize -------------------------------------

int mmc_cmd_hpi(mmc_card_info* card) {
    // Interrupts a card that is busy programming. Returns 0 when the card is free, a negative
    // error, or 1 when the feature is off, so callers testing for 0 do not report an abort that
    // never took place.
    mmc_host* host = card->host;
    if (!card->ext.hpi_on) {
        pr_info("%s: HPI enable bit unset\n", mmc_hostname(host));
        return 1;
    }
    u32 status = 0;
    int err = mmc_cmd_status(card, &status);
    if (err) {
        pr_err("%s: Get card status fail\n", mmc_hostname(host));
        return err;
    }
    switch (R1_CURRENT_STATE(status)) {
    // In these states the card is not working on anything, so there is nothing to interrupt. Only
    // state 7, programming, goes on to the command; the rest are refused.
    case 0: case 1: case 3: case 4: return 0;
    case 7: break;
    default: return -EINVAL;
    }
    mmc_cmd_record cmd{};
    cmd.opcode = card->ext.hpi_command;
    // Bit 0 marks the command as an interrupt; without it the card would see an ordinary stop or
    // status command.
    cmd.arg = card->rca << 16 | 1;
    bool use_r1b = false;
    // Only command 12 can carry a busy response. For any other opcode use_r1b stays false and the
    // poll at the end does the waiting.
    if (cmd.opcode == 12) use_r1b = mmc_busy_cmd_prepare(host, &cmd, card->ext.hpi_oot_ms);
    else cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) {
        pr_warn("%s: HPI error %d. Command response %#x\n", mmc_hostname(host), err, cmd.resp[0]);
        return err;
    }
    if ((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b) return 0;
    return mmc_poll_for_busy(card, card->ext.hpi_oot_ms, false, MMC_BUSY_HPI);
}

// Runs background work synchronously, waiting up to two minutes. Failures are only logged, so the
// caller cannot tell whether the work was done.
void mmc_background_ops_run(mmc_card_info* card) {
    if (!card->ext.bkops_manual_on) return;
    mmc_host* host = card->host;
    u8* ext = nullptr;
    int err = mmc_ext_csd_read(card, &ext);
    if (err) {
        pr_err("%s: Failed to read bkops status: %d\n", mmc_hostname(host), err);
        return;
    }
    // Only these two bytes of the cached register are refreshed, and they have to be copied before
    // the buffer is freed.
    card->ext.raw[246] = ext[246];
    card->ext.raw[54] = ext[54];
    kfree(ext);
    // Levels 0 and 1 are not urgent enough to hold up the card.
    if (card->ext.raw[246] < 2) return;
    mmc_tuning_hold(host);
    err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BKOPS_START, 1, 120000);
    if (err == -ETIMEDOUT) {
        // The time-out leaves the card busy, so it is interrupted to make it usable again; the
        // message appears only if that worked.
        if (!mmc_cmd_hpi(card)) pr_warn("%s: BKOPS aborted\n", mmc_hostname(host));
    } else if (err) {
        pr_warn("%s: Error %d running bkops\n", mmc_hostname(host), err);
    }
    mmc_tuning_unhold(host);
}

int mmc_cmd_sanitize(mmc_card_info* card, unsigned timeout_ms) {
    mmc_host* host = card->host;
    if (!mmc_card_has_sanitize(card)) {
        pr_warn("%s: Sanitize not supported\n", mmc_hostname(host));
        return -EOPNOTSUPP;
    }
    mmc_tuning_hold(host);
    // A time-out of 0 becomes four minutes. Retries are 0, so a failed command is not sent again.
    int err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_SANITIZE_START, 1,
                                 timeout_ms ? timeout_ms : 240000, 0, true, false, 0);
    if (err) {
        pr_err("%s: Sanitize failed err=%d\n", mmc_hostname(host), err);
        // Interrupting the card does not turn the result into success: the caller still receives
        // -ETIMEDOUT.
        if (err == -ETIMEDOUT && !mmc_cmd_hpi(card)) pr_warn("%s: Sanitize aborted\n", mmc_hostname(host));
    }
    mmc_tuning_unhold(host);
    return err;
}

static int mmc_cmdq_switch(mmc_card_info* card, bool on) {
    if (!card->ext.cmdq_capable) return -EOPNOTSUPP;
    int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_CMDQ_MODE_EN, on ? 1 : 0,
                             card->ext.cmd6_time_limit);
    // The cached state follows the card only after a successful switch, so a failed one leaves the
    // old value in force.
    if (!err) card->ext.cmdq_en = on;
    return err;
}

int mmc_cmdq_switch_on(mmc_card_info* card) { return mmc_cmdq_switch(card, true); }
int mmc_cmdq_switch_off(mmc_card_info* card) { return mmc_cmdq_switch(card, false); }

// --- the bus test ----------------------------------------------------------------------------

static int mmc_bus_test_one(mmc_card_info* card, u32 opcode, u8* buf, unsigned len, bool write) {
    // Sends or receives one pattern block with a zero argument. buf goes directly into the
    // scatterlist, so it must be heap memory; mmc_bus_width_test allocates it for that reason.
    mmc_host* host = card->host;
    mmc_req_record mrq{};
    mmc_cmd_record cmd{};
    mmc_data_record data{};
    scatterlist sg;
    mrq.cmd = &cmd;
    mrq.data = &data;
    cmd.opcode = opcode;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    data.blksz = len;
    data.blocks = 1;
    data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
    data.sg = &sg;
    data.sg_entries = 1;
    sg_init_one(&sg, buf, len);
    mmc_data_timeout_compute(&data, card);
    mmc_req_run_sync(host, &mrq);
    return cmd.error ? cmd.error : data.error;
}

// Writes a pattern with command 19 and reads it back with command 14, where the card returns it
// with the bits inverted. A single data line needs no test and passes at once.
int mmc_bus_width_test(mmc_card_info* card, unsigned width) {
    static const u8 pattern4[] = {0x5a, 0x00, 0x00, 0x00};
    static const u8 pattern8[] = {0x55, 0xaa, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (width == MMC_BUS_WIDTH_1) return 0;
    unsigned len;
    const u8* pattern;
    if (width == MMC_BUS_WIDTH_4) {
        len = 4;
        pattern = pattern4;
    } else if (width == MMC_BUS_WIDTH_8) {
        len = 8;
        pattern = pattern8;
    } else {
        return -EINVAL;
    }
    u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    memcpy(buf, pattern, len);
    int err = mmc_bus_test_one(card, 19, buf, len, true);
    if (!err) {
        // Clearing the buffer keeps the sent pattern from being mistaken for a reply.
        memset(buf, 0, len);
        err = mmc_bus_test_one(card, 14, buf, len, false);
        // Only the first byte at 4 lines, or the first two at 8, carries the pattern. A good reply
        // to 0x5a is 0xa5, and their XOR is 0xff; a byte that never arrived leaves 0x5a and fails.
        for (unsigned i = 0; !err && i < len / 4; ++i)
            if ((buf[i] ^ pattern[i]) != 0xff) err = -EIO;
    }
    kfree(buf);
    return err;
}

// --- erase ---------------------------------------------------------------------------------

bool mmc_card_has_erase(const mmc_card_info* card) { return (card->csd.cmdclass & 0x20) && card->erase_size; }
// The quirk bit overrides what the card advertises, so a card that claims trim can still be denied
// it.
bool mmc_card_has_trim(const mmc_card_info* card) {
    return (card->ext.security_features & 0x10) && !(card->quirks & 0x1000);
}
bool mmc_card_has_discard(const mmc_card_info* card) { return card->ext.features_capable & MMC_DISCARD_FEATURE; }
bool mmc_card_has_secure_trim(const mmc_card_info* card) {
    return (card->ext.security_features & 0x1) && !(card->quirks & 0x400);
}
bool mmc_card_has_sanitize(const mmc_card_info* card) {
    return (mmc_card_has_trim(card) || mmc_card_has_erase(card)) && (card->ext.security_features & 0x40);
}

// SD cards announce the command in their SCR, but SDUC cards are refused regardless; MMC cards
// qualify by version alone.
bool mmc_card_has_block_count_cmd(const mmc_card_info* card) {
    if (mmc_card_sd_memory(card)) return !(card->state & MMC_CARD_SDUC) && (card->scr.cmds & 0x2);
    return card->type == MMC_TYPE_MMC && card->csd.mmca_version >= 3;
}

void mmc_erase_params_init(mmc_card_info* card) {
    unsigned sz = card->erase_size;
    // A shift of 0 tells the other erase functions to divide by erase_size. That covers sizes that
    // are not a power of two, and also a size of 1.
    card->erase_size_shift = (sz && mmc_is_pow2(sz)) ? mmc_ilog2(sz) : 0;
    if (mmc_card_sd_memory(card) && card->ssr.au) {
        card->erase_preferred = card->ssr.au;
        // From here on units are counted in allocation units, not in erase_size; the shift is
        // exact only if au is a power of two.
        card->erase_size_shift = mmc_ilog2(card->ssr.au);
    } else if (sz) {
        // Capacity is turned into 512-byte sectors, then MiB at 2048 sectors each: 1048576 blocks
        // of 512 bytes are 512 MiB, which selects 4096 below.
        u64 mib = (card->csd.capacity << (card->csd.read_block_bits - 9)) >> 11;
        unsigned pref = mib < 128 ? 1024 : mib < 512 ? 2048 : mib < 1024 ? 4096 : 8192;
        // The preferred size is rounded up to whole units: for 4096 and a unit of 3000 it is 6000.
        // A unit already larger than the target is used as it is.
        card->erase_preferred = sz <= pref ? (pref + sz - 1) / sz * sz : sz;
    } else {
        card->erase_preferred = 0;
    }
}

// Returns milliseconds for the given number of units. The same figure bounds the busy wait in
// mmc_erase_blocks and sizes requests in mmc_discard_search, so a change here affects both.
u32 mmc_erase_time_limit(mmc_card_info* card, u32 arg, u32 groups) {
    if (mmc_card_sd_memory(card)) {
        if (arg == 1) return 250;
        // Without a time-out from the card each unit counts 250 ms, and the total is at least a
        // second: 3 units make 750, returned as 1000.
        u32 t = card->ssr.erase_timeout ? groups * card->ssr.erase_timeout + card->ssr.erase_offset : groups * 250;
        return t < 1000 ? 1000 : t;
    }
    u32 per_group;
    if (arg == 3 || (arg == 1 && card->ext.rev > 5)) {
        per_group = card->ext.trim_time_limit;
    } else if (card->ext.erase_group_mode) {
        per_group = (arg & 0x8003) ? card->ext.trim_time_limit : card->ext.hc_erase_time_limit;
    } else {
        // Older cards give no erase time, so it is built from the CSD access time and write
        // factor. With taac_ns 1500000 and factor 2, mult is 40 and 1500 us * 40 is 60 ms per
        // unit, before any clock part.
        u32 mult = 10u << card->csd.r2w_factor;
        // Small values are multiplied first so that dividing by 1000 does not lose their
        // precision.
        u64 us = card->csd.taac_ns >= 1000000 ? (u64)(card->csd.taac_ns / 1000) * mult
                                              : (u64)card->csd.taac_ns * mult / 1000;
        u32 khz = card->host->ios.clock / 1000;
        // A stopped clock gives khz 0, and the clock part is then left out to avoid dividing by
        // zero.
        if (khz) us += (u64)card->csd.taac_clks * mult * 2 * 1000 / khz;
        per_group = (u32)(us / 1000);
        if (!per_group) per_group = 1;
    }
    // Bit 31 marks the secure variants, which take a multiple of the normal time.
    if (arg & 0x80000000u) per_group *= arg == 0x80000000u ? card->ext.secure_erase_mult : card->ext.secure_trim_mult;
    u32 t = groups * per_group;
    if (mmc_host_is_spi(card->host) && t < 1000) t = 1000;
    return t;
}

// Erases the sectors from..to, both included, with three commands in fixed order: start, end,
// erase. A failing command is logged, ends the sequence and is reported as -EIO.
static int mmc_erase_blocks(mmc_card_info* card, u64 from, u64 to, u32 arg) {
    mmc_host* host = card->host;
    mmc_tuning_hold(host);
    // The erase units the range touches; an SD card without whole units counts sectors.
    u32 groups;
    // Counts the units touched, not the length: with a shift of 10, sectors 1000 to 2047 touch
    // units 0 and 1, so 2.
    if (card->erase_size_shift) groups = (u32)((to >> card->erase_size_shift) - (from >> card->erase_size_shift) + 1);
    else if (mmc_card_sd_memory(card)) groups = (u32)(to - from + 1);
    else groups = (u32)(to / card->erase_size - from / card->erase_size + 1);
    // Byte addressing is applied only after the unit count, which needs sector numbers.
    if (!mmc_card_blockaddr(card)) {
        from <<= 9;
        to <<= 9;
    }
    mmc_cmd_record cmd{};
    int err;
    bool sd = mmc_card_sd_memory(card);
    // An SDUC card takes the address bits above 32 in a CMD22 sent first.
    bool sduc = card->state & MMC_CARD_SDUC;
    cmd.opcode = sd ? 32 : 35;
    cmd.arg = (u32)from;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    cmd.ext_addr_present = sduc;
    cmd.ext_addr_bits = (u8)(from >> 32);
    err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) {
        pr_err("mmc_erase: group start error %d, status %#x\n", err, cmd.resp[0]);
        err = -EIO;
        goto out;
    }
    // Starting from an empty record keeps the previous command's response and settings out of this
    // one.
    cmd = mmc_cmd_record{};
    cmd.opcode = sd ? 33 : 36;
    cmd.arg = (u32)to;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    cmd.ext_addr_present = sduc;
    cmd.ext_addr_bits = (u8)(to >> 32);
    err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) {
        pr_err("mmc_erase: group end error %d, status %#x\n", err, cmd.resp[0]);
        err = -EIO;
        goto out;
    }
    {
        cmd = mmc_cmd_record{};
        cmd.opcode = 38;
        cmd.arg = arg;
        u32 busy_ms = mmc_erase_time_limit(card, arg, groups);
        bool use_r1b = mmc_busy_cmd_prepare(host, &cmd, busy_ms);
        err = mmc_cmd_run_sync(host, &cmd, 0);
        if (err) {
            pr_err("mmc_erase: erase error %d, status %#x\n", err, cmd.resp[0]);
            err = -EIO;
            goto out;
        }
        // If the host did not wait out the busy phase, the card is polled with the same limit, and
        // here the poll's own error is passed on.
        if (!mmc_host_is_spi(host) && !((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b))
            err = mmc_poll_for_busy(card, busy_ms, false, MMC_BUSY_ERASE);
    }
out:
    mmc_tuning_unhold(host);
    return err;
}

// Checks that the card supports arg, trims the range to what that operation allows, and passes
// inclusive bounds on. Plain erases shrink inwards to whole units so that neighbouring data
// survives; trims keep their exact range.
int mmc_erase(mmc_card_info* card, u64 from, u32 nr, u32 arg) {
    if (!(card->csd.cmdclass & 0x20) || !card->erase_size) return -EOPNOTSUPP;
    bool round = true;
    if (mmc_card_sd_memory(card)) {
        if (arg != 0 && arg != 1) return -EOPNOTSUPP;
        round = arg == 0;
    } else {
        if ((arg & 0x80000000u) && !(card->ext.security_features & 0x1)) return -EOPNOTSUPP;
        if (arg & 0x8003) {
            if (arg != 3 && !(card->ext.security_features & 0x10)) return -EOPNOTSUPP;
            round = false;
        } else if (arg == 0x80000000u) {
            // A secure erase is not silently shrunk: a misaligned range is refused instead.
            if (from % card->erase_size || nr % card->erase_size) return -EINVAL;
            round = false;
        }
    }
    u64 count = nr;
    if (round) {
        u64 sz = card->erase_size;
        // With units of 1024, a request for 3000 sectors from 1000 skips 24 and drops the last
        // 928, which leaves 1024 to 3071.
        u64 rem = from % sz;
        if (rem) {
            u64 skip = sz - rem;
            from += skip;
            count = count > skip ? count - skip : 0;
        }
        count -= count % sz;
    }
    // A range holding no whole unit is a success with nothing erased.
    if (!count) return 0;
    u64 to = from + count;
    // Catches a range whose end wraps around 64 bits.
    if (to <= from) return -EINVAL;
    to -= 1;
    // mmc_discard_search sets erase_group_bound when only one unit fits the time limit, so one
    // command must not straddle two.
    if (!mmc_card_sd_memory(card) && (arg & 0x8003) && card->erase_group_bound) {
        // A range that starts inside an erase unit and runs past its end goes in two steps.
        u64 sz = card->erase_size;
        u64 unit_end = from - from % sz + sz - 1;
        // With units of 1024, sectors 1000 to 3000 become 1000 to 1023 and then 1024 to 3000. If
        // the first part fails, the second is not attempted.
        if (from % sz && to > unit_end) {
            int err = mmc_erase_blocks(card, from, unit_end, arg);
            if (err) return err;
            from = unit_end + 1;
        }
    }
    return mmc_erase_blocks(card, from, to, arg);
}

// Both the start and the length must be multiples of the unit, and a card with no erase size is
// never aligned. A shift of 10 gives the mask 0x3ff.
bool mmc_erase_is_group_aligned(mmc_card_info* card, u64 from, u32 nr) {
    if (!card->erase_size) return false;
    if (card->erase_size_shift) {
        u32 mask = (1u << card->erase_size_shift) - 1;
        return !(from & mask) && !(nr & mask);
    }
    return !(from % card->erase_size) && !(nr % card->erase_size);
}

int mmc_gpt_alternate_sector(mmc_card_info* card, u64* sector) {
    if (!(card->host->caps_word2 & MMC_CAP2_ALT_GPT_TEGRA)) return -EOPNOTSUPP;
    if (card->type != MMC_TYPE_MMC || card->ext.rev < 3 || !mmc_card_blockaddr(card) ||
        !(card->host->caps & MMC_CAP_NONREMOVABLE))
        return -ENOENT;
    *sector = (u64)card->ext.sectors - 1 - (u64)card->ext.raw[226] * 512;
    return 0;
}

// The largest count of erase units an erase with arg may cover while its
// time-out stays within the host's busy limit (counts up to the preferred
// erase size always pass), in sectors. An SD card without whole units is
// counted in sectors.
static u32 mmc_discard_search(mmc_card_info* card, u32 arg) {
    mmc_host* host = card->host;
    // A host without a busy limit is treated as having one minute.
    u32 limit = host->busy_timeout_limit ? host->busy_timeout_limit : 60000;
    u32 shift = card->erase_size_shift;
    bool sd = mmc_card_sd_memory(card);
    u32 max_qty, min_qty;
    if (shift) {
        // Capped so that the final conversion back to sectors fits in 32 bits.
        max_qty = UINT32_MAX >> shift;
        min_qty = card->erase_preferred >> shift;
    } else if (sd) {
        max_qty = UINT32_MAX;
        min_qty = card->erase_preferred;
    } else {
        max_qty = UINT32_MAX / card->erase_size;
        min_qty = card->erase_preferred / card->erase_size;
    }
    u32 qty = 0, last = 0, step;
    do {
        step = 0;
        // Each round doubles x to find the largest step that still fits, then the next round
        // starts from the new total. At 300 ms a unit, a limit of 1000 and min_qty 1, the first
        // round adds 2, the second adds 1 and the third adds nothing, giving 3. The subtraction in
        // the test keeps qty + x from overflowing.
        for (u32 x = 1; x && x <= max_qty && max_qty - x >= qty; x <<= 1) {
            u32 t = mmc_erase_time_limit(card, arg, qty + x);
            if (qty + x > min_qty && t > limit) break;
            // More units cannot take less time, so a falling result means the 32-bit product
            // wrapped.
            if (t < last) break;
            last = t;
            step = x;
        }
        qty += step;
    } while (step);
    if (!qty) return 0;
    // A misaligned range touches one unit more than its length suggests, so one is given up: 3
    // becomes 2. A single unit cannot be reduced, so the flag makes mmc_erase split such ranges
    // instead.
    if (qty == 1) card->erase_group_bound = 1;
    else qty -= 1;
    if (shift) return qty << shift;
    // Counted in single sectors there is no misalignment to allow for, so the one taken off is put
    // back.
    return sd ? qty + 1 : qty * card->erase_size;
}

u32 mmc_discard_limit_compute(mmc_card_info* card) {
    // An eMMC without erase groups erases its preferred size.
    if (!mmc_card_sd_memory(card) && (!card->ext.erase_group_mode || !card->erase_size)) return card->erase_preferred;
    // Sized for a plain erase: a card whose discards are sent as erases
    // must still finish each within the host's busy limit.
    u32 best = mmc_discard_search(card, 0);
    if (mmc_card_has_trim(card)) {
        u32 trim = mmc_discard_search(card, 1);
        // Trims may be slower than erases, so the smaller limit wins; a trim result of 0 does not
        // override a usable erase limit.
        if (trim && (!best || trim < best)) best = trim;
    } else if (best < card->erase_size) {
        // Without trim, mmc_erase works in whole units, so a limit below one unit could never
        // erase anything and 0 is reported.
        best = 0;
    }
    return best;
}
