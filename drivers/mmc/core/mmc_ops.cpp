// Card commands shared by the card types and the block device: the basic
// identification and addressing commands, status, single-block reads, busy
// polling and erase.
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
    host->flag_bits &= ~MMC_HOST_USE_SPI_CRC;
    return err;
}

static int mmc_read_reg_spi(mmc_card_info* card, mmc_host* host, u32 opcode, u32* out) {
    u32 buf[4];
    int err = mmc_cmd_read_block_data(card, host, opcode, 0, buf, 16);
    if (err) return err;
    for (int i = 0; i < 4; ++i) out[i] = mmc_get_be32(&buf[i]);
    return 0;
}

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
    cmd.arg = (host->dsr << 16) | 0xffff;
    cmd.flags = MMC_RSP_NONE | MMC_CMD_AC;
    return mmc_cmd_run_sync(host, &cmd, 3);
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
    if (!err) {
        if (on) host->flag_bits |= MMC_HOST_USE_SPI_CRC;
        else host->flag_bits &= ~MMC_HOST_USE_SPI_CRC;
    }
    return err;
}

int mmc_cmd_abort_tuning(mmc_host* host, u32 opcode) {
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

int mmc_cmd_read_block_flags(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, u32 flags, void* buf,
                             unsigned len) {
    void* bounce = kmalloc(len, GFP_KERNEL);
    if (!bounce) return -ENOMEM;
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
    data.flags = MMC_DATA_READ;
    data.sg = &sg;
    data.sg_entries = 1;
    sg_init_one(&sg, bounce, len);
    if ((opcode == 9 || opcode == 10) && mmc_host_is_spi(host)) {
        data.time_limit_ns = 0;
        data.time_limit_clocks = 64;
    } else if (card) {
        mmc_data_timeout_compute(&data, card);
    } else {
        data.time_limit_ns = 100000000;
    }
    mmc_req_run_sync(host, &mrq);
    memcpy(buf, bounce, len);
    kfree(bounce);
    if (cmd.error) return cmd.error;
    return data.error;
}

// --- busy polling --------------------------------------------------------------------------

int __mmc_poll_for_busy(mmc_host* host, unsigned period_us, unsigned timeout_ms, mmc_busy_cb cb, void* data) {
    if (!period_us) period_us = 32;
    unsigned long deadline = jiffies + msecs_to_jiffies(timeout_ms) + 1;
    for (;;) {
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

struct mmc_busy_data {
    mmc_card_info* card;
    bool retry_crc_err;
    int kind;
};

static int mmc_busy_cb_status(void* p, bool* busy) {
    auto* d = (mmc_busy_data*)p;
    mmc_host* host = d->card->host;
    if (d->kind != MMC_BUSY_IO && host->ops->card_busy_test) {
        *busy = host->ops->card_busy_test(host);
        return 0;
    }
    u32 status = 0;
    int err = mmc_cmd_status(d->card, &status);
    if (d->retry_crc_err && err == -EILSEQ) {
        *busy = true;
        return 0;
    }
    if (err) return err;
    switch (d->kind) {
    case MMC_BUSY_CMD6:
        if (status & R1_ERROR_BITS) pr_warn("%s: unexpected status %#x after switch\n", mmc_hostname(host), status);
        if (status & R1_SWITCH_ERROR) return -EBADMSG;
        break;
    case MMC_BUSY_ERASE:
        if (status & R1_ERROR_BITS) return -EIO;
        break;
    case MMC_BUSY_HPI:
    case MMC_BUSY_EXTR_SINGLE:
    case MMC_BUSY_IO: break;
    default: return -EINVAL;
    }
    *busy = !((status & R1_READY_FOR_DATA) && R1_CURRENT_STATE(status) == R1_STATE_TRAN);
    return 0;
}

int mmc_poll_for_busy(mmc_card_info* card, unsigned timeout_ms, bool crc_retry, int kind) {
    mmc_busy_data d{card, crc_retry, kind};
    return __mmc_poll_for_busy(card->host, 0, timeout_ms, mmc_busy_cb_status, &d);
}

bool mmc_busy_cmd_prepare(mmc_host* host, mmc_cmd_record* cmd, unsigned timeout_ms) {
    if (!(host->caps & MMC_CAP_NEED_RSP_BUSY) && host->busy_timeout_limit && timeout_ms > host->busy_timeout_limit) {
        cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1 | MMC_RSP_R1;
        return false;
    }
    cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1B | MMC_RSP_R1B;
    cmd->busy_limit_ms = timeout_ms;
    return true;
}

// --- erase ---------------------------------------------------------------------------------

bool mmc_card_has_erase(const mmc_card_info* card) { return (card->csd.cmdclass & 0x20) && card->erase_size; }
bool mmc_card_has_trim(const mmc_card_info*) { return false; }
bool mmc_card_has_discard(const mmc_card_info*) { return false; }
bool mmc_card_has_secure_trim(const mmc_card_info*) { return false; }

bool mmc_card_has_block_count_cmd(const mmc_card_info* card) {
    if (card->type == MMC_TYPE_SD) return !(card->state & MMC_CARD_SDUC) && (card->scr.cmds & 0x2);
    return card->type == MMC_TYPE_MMC && card->csd.mmca_version >= 3;
}

void mmc_erase_params_init(mmc_card_info* card) {
    unsigned sz = card->erase_size;
    card->erase_size_shift = (sz && mmc_is_pow2(sz)) ? mmc_ilog2(sz) : 0;
    if (card->type == MMC_TYPE_SD && card->ssr.au) {
        card->erase_preferred = card->ssr.au;
        card->erase_size_shift = mmc_ilog2(card->ssr.au);
    } else if (sz) {
        u64 mib = (card->csd.capacity << (card->csd.read_block_bits - 9)) >> 11;
        unsigned pref = mib < 128 ? 1024 : mib < 512 ? 2048 : mib < 1024 ? 4096 : 8192;
        card->erase_preferred = sz <= pref ? (pref + sz - 1) / sz * sz : sz;
    } else {
        card->erase_preferred = 0;
    }
}

u32 mmc_erase_time_limit(mmc_card_info* card, u32 arg, u32 groups) {
    if (card->type == MMC_TYPE_SD) {
        if (arg == 1) return 250;
        u32 t = card->ssr.erase_timeout ? groups * card->ssr.erase_timeout + card->ssr.erase_offset : groups * 250;
        return t < 1000 ? 1000 : t;
    }
    return groups * 250 < 1000 ? 1000 : groups * 250;
}

static int mmc_erase_blocks(mmc_card_info* card, u64 from, u64 to, u32 arg) {
    mmc_host* host = card->host;
    mmc_tuning_hold(host);
    u32 groups;
    if (card->type == MMC_TYPE_SD) groups = (u32)(to - from + 1);
    else groups = (u32)((to - from + 1) / card->erase_size);
    if (card->erase_size_shift && card->type != MMC_TYPE_SD) groups = (u32)(((to - from) >> card->erase_size_shift) + 1);
    if (!mmc_card_blockaddr(card)) {
        from <<= 9;
        to <<= 9;
    }
    mmc_cmd_record cmd{};
    int err;
    bool sd = card->type == MMC_TYPE_SD;
    cmd.opcode = sd ? 32 : 35;
    cmd.arg = (u32)from;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) {
        pr_err("mmc_erase: group start error %d, status %#x\n", err, cmd.resp[0]);
        err = -EIO;
        goto out;
    }
    cmd = mmc_cmd_record{};
    cmd.opcode = sd ? 33 : 36;
    cmd.arg = (u32)to;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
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
        if (!mmc_host_is_spi(host) && !((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b))
            err = mmc_poll_for_busy(card, busy_ms, false, MMC_BUSY_ERASE);
    }
out:
    mmc_tuning_unhold(host);
    return err;
}

int mmc_erase(mmc_card_info* card, u64 from, u32 nr, u32 arg) {
    if (!(card->csd.cmdclass & 0x20) || !card->erase_size) return -EOPNOTSUPP;
    if (card->type == MMC_TYPE_SD && arg != 0 && arg != 1) return -EOPNOTSUPP;
    u64 count = nr;
    if (!(card->type == MMC_TYPE_SD && arg == 1)) {
        u64 sz = card->erase_size;
        u64 rem = from % sz;
        if (rem) {
            u64 skip = sz - rem;
            from += skip;
            count = count > skip ? count - skip : 0;
        }
        count -= count % sz;
    }
    if (!count) return 0;
    u64 to = from + count;
    if (to <= from) return -EINVAL;
    return mmc_erase_blocks(card, from, to - 1, arg);
}

u32 mmc_discard_limit_compute(mmc_card_info* card) {
    // Largest count whose erase time-out stays within the host's limit.
    mmc_host* host = card->host;
    u32 limit = host->busy_timeout_limit ? host->busy_timeout_limit : 60000;
    if (card->type == MMC_TYPE_SD && card->erase_argument == 1) return UINT32_MAX >> 9;
    u32 best = 0;
    for (u32 n = 1; n && n < (1u << 30); n <<= 1) {
        if (mmc_erase_time_limit(card, card->erase_argument, n) > limit && n > card->erase_preferred) break;
        best = n;
    }
    if (best == 1) card->erase_group_bound = 1;
    else if (best > 1) best -= 1;
    return card->type == MMC_TYPE_SD ? best + 1 : best;
}
