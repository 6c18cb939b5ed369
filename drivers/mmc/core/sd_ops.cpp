// SD-specific commands: the application-command prefix and wrapper, the
// interface and operating conditions, address assignment, switch function,
// bus width, SCR and SD status, the extension registers and the address
// extension of SDUC cards.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "core.h"

// Builds SD command arguments and runs them through the core's synchronous helpers, passing errors
// back to the caller. An application command takes two steps: the prefix goes out first, and the
// card then reads the very next command as an application command. Commands without data use
// mmc_app_cmd_wrap, which repeats both steps on failure, while block reads use sd_app_read, which
// makes one pass. Nothing here claims the host, so the caller has to keep other commands from
// slipping between the two steps.
int mmc_app_cmd_prefix(mmc_host* host, mmc_card_info* card) {
    if (card && card->host != host) {
        WARN_ON(1);
        return -EINVAL;
    }
    // In this mode no CMD55 is sent; the flag on the host marks the next command instead.
    if (host->uhs2_mode) {
        host->uhs2_app_cmd = 1;
        return 0;
    }
    mmc_cmd_record cmd{};
    cmd.opcode = 55;
    if (card) {
        // The card's address goes in the upper 16 bits. Without a card the argument stays 0 and
        // the command is a broadcast, as needed before an address is assigned.
        cmd.arg = card->rca << 16;
        cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    } else {
        cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_BCR;
    }
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) return err;
    // A native-mode card confirms the prefix with R1_APP_CMD. Without that bit it would take the
    // next command as an ordinary one with the same number.
    if (!mmc_host_is_spi(host) && !(cmd.resp[0] & R1_APP_CMD)) return -EOPNOTSUPP;
    return 0;
}

// Makes up to four attempts and returns the last error. The prefix covers a single command, so
// every attempt sends it again.
int mmc_app_cmd_wrap(mmc_host* host, mmc_card_info* card, mmc_cmd_record* cmd) {
    int err = -EIO;
    for (int i = 0; i < 4; ++i) {
        err = mmc_app_cmd_prefix(host, card);
        if (err) {
            if (mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND)) break;
            continue;
        }
        mmc_req_record mrq{};
        for (u32& r : cmd->resp) r = 0;
        // A retry in the lower layer would resend the command without its prefix, so retrying is
        // left to this loop.
        cmd->retries = 0;
        cmd->data = nullptr;
        mrq.cmd = cmd;
        mmc_req_run_sync(host, &mrq);
        err = cmd->error;
        if (!err) break;
        if (mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND)) break;
    }
    return err;
}

int sd_cmd_if_cond_general(mmc_host* host, u32 ocr, u32 pcie_bits, u32* result) {
    mmc_cmd_record cmd{};
    cmd.opcode = 8;
    // Any voltage bit within 0xff8000 sets the supply bit, giving 0x1aa; with pcie_bits 0x10 it
    // becomes 0x11aa. The card must echo the low byte 0xaa.
    cmd.arg = ((((ocr & 0xff8000) != 0) | pcie_bits) << 8) | 0xaa;
    cmd.flags = MMC_RSP_SPI_R7 | MMC_RSP_R7 | MMC_CMD_BCR;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) return err;
    u32 check = (mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0]) & 0xff;
    if (check != 0xaa) return -EIO;
    if (result) *result = cmd.resp[0];
    return 0;
}

int sd_cmd_if_cond(mmc_host* host, u32 ocr) { return sd_cmd_if_cond_general(host, ocr, 0, nullptr); }

// Returns 0 also when the command fails or the card shows neither PCIe bit, so 0 doesn't prove
// that express mode was entered. The offered bits 0x10 and 0x20 come back as 0x1000 and 0x2000 in
// the response.
int sd_cmd_if_cond_pcie(mmc_host* host, u32 ocr) {
    u32 pcie = 0x10;
    if ((host->caps_word2 & 0x80) && (host->caps_word2 & 0x100)) pcie |= 0x20;
    u32 result = 0;
    if (sd_cmd_if_cond_general(host, ocr, pcie, &result) || !(result & 0x3000)) return 0;
    host->ios.timing = (result & 0x3000) == 0x3000 ? 12 : 11;
    return host->ops->sd_express_init ? host->ops->sd_express_init(host, &host->ios) : 0;
}

struct sd_op_cond_poll {
    mmc_host* host;
    mmc_cmd_record* cmd;
    u32 ocr;
};

static int sd_op_cond_cb(void* p, bool* busy) {
    auto* d = (sd_op_cond_poll*)p;
    int err = mmc_app_cmd_wrap(d->host, nullptr, d->cmd);
    if (err) return err;
    // A zero ocr is only a query, so one answer ends the polling.
    if (!d->ocr) {
        *busy = false;
        return 0;
    }
    // The two modes report in opposite senses: SPI sets its idle bit while initialising, native
    // mode sets bit 31 when done.
    if (mmc_host_is_spi(d->host)) *busy = d->cmd->resp[0] & R1_SPI_IDLE;
    else *busy = !(d->cmd->resp[0] & 0x80000000u);
    return 0;
}

int sd_cmd_app_op_cond(mmc_host* host, u32 ocr, u32* rocr) {
    mmc_cmd_record cmd{};
    cmd.opcode = 41;
    cmd.arg = mmc_host_is_spi(host) ? (ocr & 0x40000000u) : ocr;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
    sd_op_cond_poll d{host, &cmd, ocr};
    int err = __mmc_poll_for_busy(host, 10000, 2000, sd_op_cond_cb, &d);
    if (err) return err;
    // In SPI mode *rocr is left untouched.
    if (rocr && !mmc_host_is_spi(host)) *rocr = cmd.resp[0];
    return 0;
}

int sd_cmd_get_rca(mmc_host* host, u32* rca) {
    mmc_cmd_record cmd{};
    cmd.opcode = 3;
    cmd.flags = MMC_RSP_R6 | MMC_CMD_BCR;
    int err = mmc_cmd_run_sync(host, &cmd, 3);
    if (err) return err;
    *rca = cmd.resp[0] >> 16;
    return 0;
}

// Groups count from 0, four bits each; 0xf in the other groups leaves their function unchanged.
// Mode 1, group 0, value 1 gives 0x80fffff1. `resp` must hold 64 bytes.
int sd_cmd_switch_func(mmc_card_info* card, int mode, int group, u8 value, u8* resp) {
    u32 arg = (u32)mode << 31 | 0x00ffffffu;
    arg &= ~(0xfu << (group * 4));
    arg |= (u32)(value & 0xf) << (group * 4);
    return mmc_cmd_read_block_data(card, card->host, 6, arg, resp, 64);
}

// Shares opcode 6 with sd_cmd_switch_func; only the application prefix tells the card which is
// meant.
int sd_cmd_bus_width(mmc_card_info* card, int width) {
    if (width != MMC_BUS_WIDTH_1 && width != MMC_BUS_WIDTH_4) return -EINVAL;
    mmc_cmd_record cmd{};
    cmd.opcode = 6;
    cmd.arg = (u32)width;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_app_cmd_wrap(card->host, card, &cmd);
}

// One application command with a data block read into `buf`.
static int sd_app_read(mmc_card_info* card, u32 opcode, u32 flags, void* buf, unsigned len) {
    int err = mmc_app_cmd_prefix(card->host, card);
    if (err) return err;
    return mmc_cmd_read_block_flags(card, card->host, opcode, 0, flags, buf, len);
}

int sd_cmd_read_scr(mmc_card_info* card) {
    u32 raw[2];
    int err = sd_app_read(card, 51, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, raw, 8);
    if (err) return err;
    // The register arrives big-endian and is stored in host order, only after a successful read.
    card->scr_words[0] = mmc_get_be32(&raw[0]);
    card->scr_words[1] = mmc_get_be32(&raw[1]);
    return 0;
}

// `ssr` must have room for 16 words, which are left in the card's byte order.
int sd_cmd_read_status(mmc_card_info* card, u32* ssr) {
    return sd_app_read(card, 13, MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_ADTC, ssr, 64);
}

// Extension registers (CMD48/CMD49): function, page and offset of the
// register; a read returns `len` bytes from there in one 512-byte block, a
// write sends one 512-byte block whose first byte is the value.
static u32 sd_ext_reg_arg(u8 fno, u8 page, u16 offset) {
    // The low nine bits stay clear for a read's length. Function 2, page 0, offset 0 gives
    // 0x10000000, and a 512-byte read adds 0x1ff.
    return (u32)(fno & 0xf) << 27 | (u32)page << 18 | (u32)(offset & 0x1ff) << 9;
}

int sd_cmd_ext_read(mmc_card_info* card, u8 fno, u8 page, u16 offset, u16 len, u8* buf) {
    if (!len || len > 512) return -EINVAL;
    // The card sends 512 bytes whatever `len` is, so they land in a scratch block and the caller's
    // buffer needs only `len` bytes. It is unchanged on error.
    u8* block = (u8*)kzalloc(512, GFP_KERNEL);
    if (!block) return -ENOMEM;
    // Length is sent less one, which lets 512 fit in nine bits.
    int err = mmc_cmd_read_block_data(card, card->host, 48, sd_ext_reg_arg(fno, page, offset) | (u32)(len - 1),
                                      block, 512);
    if (!err) memcpy(buf, block, len);
    kfree(block);
    return err;
}

int sd_cmd_ext_write(mmc_card_info* card, u8 fno, u8 page, u16 offset, u8 value) {
    u8* block = (u8*)kzalloc(512, GFP_KERNEL);
    if (!block) return -ENOMEM;
    block[0] = value;
    int err = mmc_cmd_write_block_data(card, card->host, 49, sd_ext_reg_arg(fno, page, offset), block, 512);
    kfree(block);
    return err;
}

// Does nothing and reports success without a card or on one that isn't SDUC, so callers needn't
// check the card type first.
int sd_addr_ext_send(mmc_host* host, u8 value) {
    if (!host->card || !(host->card->state & MMC_CARD_SDUC)) return 0;
    mmc_cmd_record cmd{};
    cmd.opcode = 22;
    cmd.arg = value;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_cmd_run_sync(host, &cmd, 0);
}
