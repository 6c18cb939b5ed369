// The SDIO commands: IO_SEND_OP_COND (CMD5), IO_RW_DIRECT (CMD52) and
// IO_RW_EXTENDED (CMD53), and the I/O reset through the CCCR.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

#include "core.h"

// Builds the SDIO commands, runs them synchronously on the host and turns the response into an
// error code. Register access takes an argument word only, while extended transfers also describe
// the caller's buffer as a scatterlist. For both, a host error is returned first and the card's
// own response flags are checked after it. SPI hosts lay out their responses differently, so each
// reader of a response tests for them.
#define MMC_RSP_R4 MMC_RSP_PRESENT
#define MMC_RSP_R5 (MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE)
#define MMC_RSP_SPI_R4 (MMC_RSP_SPI_S1 | MMC_RSP_SPI_B4)
#define MMC_RSP_SPI_R5 (MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2)

// An ocr of 0 is a query and returns after one command. Otherwise the command repeats until the
// card sets bit 31, at most 100 times with at least 10 ms between tries. The last response reaches
// rocr even on failure.
int sdio_cmd_io_op_cond(mmc_host* host, u32 ocr, u32* rocr) {
    mmc_cmd_record cmd{};
    int err = 0;
    for (int i = 0; i < 100; ++i) {
        cmd = mmc_cmd_record{};
        cmd.opcode = 5;
        cmd.arg = ocr;
        cmd.flags = MMC_RSP_SPI_R4 | MMC_RSP_R4 | MMC_CMD_BCR;
        err = mmc_cmd_run_sync(host, &cmd, 3);
        if (err) break;
        if (!ocr) break;
        u32 r = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
        if (r & 0x80000000u) break;
        // Overwritten by the next try, so it survives only when the tries run out.
        err = -ETIMEDOUT;
        usleep_range_state(10000, 12500, TASK_UNINTERRUPTIBLE);
    }
    if (rocr) *rocr = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
    return err;
}

// The first matching flag wins: 0xa00 gives -EIO, not -EINVAL.
static int sdio_r5_error(mmc_host* host, u32 resp) {
    if (mmc_host_is_spi(host)) return 0;
    if (resp & 0x800) return -EIO;
    if (resp & 0x200) return -EINVAL;
    if (resp & 0x100) return -ERANGE;
    return 0;
}

int sdio_cmd_direct_host(mmc_host* host, bool write, unsigned fn, unsigned addr, u8 in, u8* out) {
    if (fn > 7 || addr >= 0x20000) return -EINVAL;
    mmc_cmd_record cmd{};
    cmd.opcode = 52;
    // Writing 0x02 to address 0x02 of function 0 gives 0x80000402. A write with a non-null out
    // also sets bit 27, asking for the register to be read back.
    cmd.arg = (write ? 0x80000000u : 0) | fn << 28 | ((write && out) ? 0x08000000u : 0) | addr << 9 | in;
    cmd.flags = MMC_RSP_SPI_R5 | MMC_RSP_R5 | MMC_CMD_AC;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) return err;
    err = sdio_r5_error(host, cmd.resp[0]);
    if (err) return err;
    if (out) *out = mmc_host_is_spi(host) ? (u8)(cmd.resp[0] >> 8) : (u8)cmd.resp[0];
    return 0;
}

int sdio_cmd_direct(mmc_card_info* card, bool write, unsigned fn, unsigned addr, u8 in, u8* out) {
    return sdio_cmd_direct_host(card->host, write, fn, addr, in, out);
}

int sdio_cmd_extended(mmc_card_info* card, bool write, unsigned fn, unsigned addr, bool incr, void* buf,
                      unsigned blocks, unsigned blksz) {
    mmc_host* host = card->host;
    if (fn > 7 || addr >= 0x20000) return -EINVAL;
    if (!blksz) pr_warn("%s: SDIO transfer with a block size of 0\n", mmc_hostname(host));
    mmc_req_record mrq{};
    mmc_cmd_record cmd{};
    mmc_data_record data{};
    mrq.cmd = &cmd;
    mrq.data = &data;
    cmd.opcode = 53;
    cmd.arg = (write ? 0x80000000u : 0) | fn << 28 | (incr ? 0x04000000u : 0) | addr << 9;
    // Block mode sets bit 27 and puts the count in the low nine bits. Byte mode puts the length
    // there, with 512 encoded as 0.
    if (blocks) cmd.arg |= 0x08000000u | blocks;
    else cmd.arg |= blksz == 512 ? 0 : blksz;
    cmd.flags = MMC_RSP_SPI_R5 | MMC_RSP_R5 | MMC_CMD_ADTC;
    data.blksz = blksz;
    data.blocks = blocks ? blocks : 1;
    data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
    u32 bytes = data.blksz * data.blocks;
    // A segment limit of 0 means no limit. With 4096, a transfer of 10000 bytes needs three
    // entries: 4096, 4096 and 1808.
    u32 seg = host->seg_size_limit ? host->seg_size_limit : bytes;
    unsigned nents = (bytes + seg - 1) / seg;
    scatterlist one;
    scatterlist* sg = &one;
    if (nents > 1) {
        sg = (scatterlist*)kcalloc(nents, sizeof(scatterlist), GFP_KERNEL);
        if (!sg) return -ENOMEM;
        sg_init_table(sg, nents);
        for (unsigned i = 0; i < nents; ++i) {
            u32 n = min(seg, bytes - i * seg);
            sg_set_buf(&sg[i], (u8*)buf + i * seg, n);
        }
    } else {
        sg_init_one(&one, buf, bytes);
    }
    data.sg = sg;
    data.sg_entries = nents;
    mmc_data_timeout_compute(&data, card);
    if (host->ops->req_pre) host->ops->req_pre(host, &mrq);
    mmc_req_run_sync(host, &mrq);
    int err = cmd.error ? cmd.error : data.error;
    if (host->ops->req_post) host->ops->req_post(host, &mrq, err);
    // Only a table from kcalloc is freed; a single entry lives on the stack.
    if (sg != &one) kfree(sg);
    if (err) return err;
    return sdio_r5_error(host, cmd.resp[0]);
}

int sdio_card_reset_io(mmc_host* host) {
    u8 abort = 0;
    int err = sdio_cmd_direct_host(host, false, 0, 0x06, 0, &abort);
    // Keeps the register's other bits if it could be read, else writes the reset bit alone. Only
    // the write decides the result.
    abort = err ? 0x08 : (u8)(abort | 0x08);
    return sdio_cmd_direct_host(host, true, 0, 0x06, abort, nullptr);
}
