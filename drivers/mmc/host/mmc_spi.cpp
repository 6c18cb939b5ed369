// The SPI driver "mmc_spi": an SD card in an EXI slot adapter driven in
// the card's SPI mode as an MMC host with the SPI-host capability.  It
// frames commands with their CRC-7, finds and decodes the SPI responses,
// moves data blocks with start tokens, CRC-16 and data-response tokens,
// waits while the card is busy and clocks the power-up sequence.
#include <orvex/crc.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spi.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "mmc_spi.h"

// Requests enter through mmcspi_request_hook, which holds the SPI bus while mmcspi_cmd_send and
// mmcspi_data_run do their work and reports completion after letting the bus go. Both phases go
// through mmcspi_xfer, which leaves the card selected, so a data phase follows its command without
// a gap and mmcspi_cs_off has to end the exchange. Command frames, responses and busy polls share
// one scratch buffer, so a received byte must be used before the next read replaces it.
// mmcspi_bus_apply handles power and clock changes, while mmcspi_attach and mmcspi_detach build
// and tear down the host around these paths.
#define MMCSPI_STATUS_BYTES 29
#define SPI_TOKEN_SINGLE 0xfe
#define SPI_TOKEN_MULTI_WRITE 0xfc
#define SPI_TOKEN_STOP_TRAN 0xfd

// Buffers shared by the command and data paths. status serves as both transmit and receive buffer,
// and its 29 bytes also fit the longest command transfer, the one for a busy response.
struct mmcspi_scratch {
    u8 status[MMCSPI_STATUS_BYTES];
    u8 data_token;
    u8 crc_val[2];
};

// Driver state kept in the private area of the mmc_host, so it lives as long as that host. ones
// and data are separate allocations freed on detach; pdata may belong to the board instead, which
// mmcspi_board_data_put sorts out.
struct mmcspi_host {
    mmc_host* mmc;
    spi_device* spi;
    // Last power state applied; mmcspi_bus_apply runs its power steps only when the requested
    // state differs.
    u8 power_state;
    u16 power_up_ms;
    mmcspi_board_data* pdata;
    u8* ones;
    mmcspi_scratch* data;
};

static mmcspi_host* host_of(mmc_host* mmc) { return (mmcspi_host*)mmc_host_private(mmc); }

// Runs one synchronous transfer of len bytes. Either buffer may be null for a one-way transfer,
// and tx and rx may be the same buffer. The bus-holding call is used because mmcspi_request_hook
// has already claimed the bus.
static int mmcspi_xfer(mmcspi_host* h, const void* tx, void* rx, unsigned len) {
    spi_xfer t{};
    spi_msg m;
    spi_msg_init(&m);
    t.tx_data = tx;
    t.rx_data = rx;
    t.len = len;
    t.flags = SPI_XFER_CS_CHANGE;  // keep the chip select active after the message
    spi_msg_add_tail(&t, &m);
    return spi_sync_holding_bus(h->spi, &m);
}

// Clocks n bytes into the start of status while sending ones, so the card sees no start of a
// command. n must not exceed MMCSPI_STATUS_BYTES, and the earlier contents of status are lost.
static int mmcspi_read_bytes(mmcspi_host* h, unsigned n) {
    return mmcspi_xfer(h, h->ones, h->data->status, n);
}

// Reads n bytes at a time until one differs from byte, and returns that one as 0 to 255; a
// negative result is an error. Later bytes of the same read stay in status but are not reported,
// so a caller that needs what follows must pass n = 1. The time is checked after a read, so even a
// timeout of 0 gets one try.
static int mmcspi_skip_bytes(mmcspi_host* h, unsigned long timeout, unsigned n, u8 byte) {
    unsigned long start = jiffies;
    u8* cp = h->data->status;
    for (;;) {
        int status = mmcspi_read_bytes(h, n);
        if (status < 0) return status;
        for (unsigned i = 0; i < n; ++i)
            if (cp[i] != byte) return cp[i];
        if (time_is_before_jiffies(start + timeout)) return -ETIMEDOUT;
    }
}

// A busy card holds its output low, so the first nonzero byte ends the wait. That byte's value is
// dropped and success is always 0.
static int mmcspi_wait_not_busy(mmcspi_host* h, unsigned long timeout) {
    int r = mmcspi_skip_bytes(h, timeout, MMCSPI_STATUS_BYTES, 0x00);
    return r < 0 ? r : 0;
}

// Setting the device up again is what releases the chip select that mmcspi_xfer leaves active.
static void mmcspi_cs_off(mmcspi_host* h) { spi_device_setup(h->spi); }

// Finds the response in the len bytes that mmcspi_cmd_send exchanged, reading further bytes when
// it starts late or runs past them. The first byte goes to resp[0], a second status byte to bits 8
// to 15 of resp[0], and a 32-bit trailer to resp[1]. Returns 0 or a negative error.
static int mmcspi_response_get(mmcspi_host* h, mmc_cmd_record* cmd, unsigned len) {
    u8* cp = h->data->status;
    u8* end = cp + len;
    cp += 8;  // the 0xff byte, the frame and the byte after it
    while (cp < end && *cp == 0xff) cp++;
    if (cp == end) {
        cp = h->data->status;
        end = cp + 1;
        int i;
        // The exchanged bytes held only ones, so up to 14 more are read singly. Reading one at a
        // time avoids consuming bytes that belong to a following data block.
        for (i = 2; i < 16; i++) {
            int v = mmcspi_read_bytes(h, 1);
            if (v < 0) return v;
            if (*cp != 0xff) break;
        }
        if (i == 16) {
            cmd->error = -ETIMEDOUT;
            return -ETIMEDOUT;
        }
    }
    unsigned bitshift = 0;
    u8 leftover = 0;
    u8 rsp = *cp++;
    if (rsp & 0x80) {
        if (cp == end) {
            if (mmcspi_read_bytes(h, 1) < 0) return -EIO;
            cp = h->data->status;
            end = cp + 1;
        }
        // A response starts with a 0 bit, so leading ones mean that it is not byte aligned. With
        // 0xc0 then 0x7f, v is 0xc07f; two shifts give 0x01fc, so rsp is 0x01 and bitshift is 2.
        // The loop ends because rsp is not 0xff and so holds a 0 bit.
        u16 v = (u16)(rsp << 8 | *cp);
        while (v & 0x8000) {
            v <<= 1;
            bitshift++;
        }
        rsp = (u8)(v >> 8);
        // Kept unshifted: its low bits are the start of the next response byte.
        leftover = *cp++;
    }
    // Delivers the next response byte with the same bit offset as the first, joining the low bits
    // of the previous raw byte to the high bits of the new one. It refills status one byte at a
    // time once the exchanged bytes run out.
    auto next_byte = [&](u8* out) -> int {
        if (cp == end) {
            int v = mmcspi_read_bytes(h, 1);
            if (v < 0) return v;
            cp = h->data->status;
            end = cp + 1;
        }
        u8 b = *cp++;
        if (bitshift) {
            *out = (u8)(leftover << bitshift | b >> (8 - bitshift));
            leftover = b;
        } else {
            *out = b;
        }
        return 0;
    };
    cmd->resp[0] = rsp;
    int value = 0;
    // The first match wins, so 0x0c gives -ENOSYS although bit 0x08 is set too. Bit 0x01 is not
    // tested, so a response of 0x01 counts as success.
    if (rsp & 0x60) value = -EFAULT;
    else if (rsp & 0x04) value = -ENOSYS;
    else if (rsp & 0x08) value = -EILSEQ;
    else if (rsp & 0x12) value = -EIO;
    switch (cmd->flags & (MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2 | MMC_RSP_SPI_B4 | MMC_RSP_SPI_BUSY)) {
    case MMC_RSP_SPI_R1: break;
    case MMC_RSP_SPI_R2: {
        u8 b;
        if (next_byte(&b)) return -EIO;
        cmd->resp[0] |= (u32)b << 8;
        break;
    }
    case MMC_RSP_SPI_R3: {
        u32 w = 0;
        for (int i = 0; i < 4; ++i) {
            u8 b;
            if (next_byte(&b)) return -EIO;
            w = w << 8 | b;
        }
        cmd->resp[1] = w;
        break;
    }
    case MMC_RSP_SPI_R1B: {
        while (cp < end && *cp == 0) cp++;
        // A nonzero byte among those already received shows that the busy phase is over. Otherwise
        // the card is polled, for 3000 ms when the command sets no limit, and a failed wait
        // replaces any earlier value.
        if (cp == end) {
            unsigned ms = cmd->busy_limit_ms ? cmd->busy_limit_ms : 3000;
            int r = mmcspi_wait_not_busy(h, msecs_to_jiffies(ms));
            if (r) value = r;
        }
        break;
    }
    default: value = -EINVAL; break;
    }
    if (value < 0) cmd->error = value;
    return value;
}

// Writes six bytes to out. The CRC covers the first five, so it must come last, and the low bit of
// the final byte is the end bit, always 1. Opcode 0 with argument 0 gives 40 00 00 00 00 95.
void mmcspi_frame(u8* out, u32 opcode, u32 arg) {
    out[0] = (u8)(0x40 | opcode);
    out[1] = (u8)(arg >> 24);
    out[2] = (u8)(arg >> 16);
    out[3] = (u8)(arg >> 8);
    out[4] = (u8)arg;
    out[5] = (u8)(crc7_mmc(0, out, 5) | 0x01);
}

// Sends the frame and receives the start of the response in one full-duplex transfer. cs_on keeps
// the card selected after success for a data phase; a failed response releases it in either case.
static int mmcspi_cmd_send(mmcspi_host* h, mmc_req_record* mrq, mmc_cmd_record* cmd, bool cs_on) {
    u8* cp = h->data->status;
    // The bytes around the frame must be ones, because they are sent while the response comes in.
    memset(cp, 0xff, sizeof(h->data->status));
    mmcspi_frame(cp + 1, cmd->opcode, cmd->arg);
    unsigned len;
    if (cs_on && mrq->data && (mrq->data->flags & MMC_DATA_READ)) {
        // One leading byte, six of frame, one gap byte and a single response byte. A longer
        // transfer could swallow the start token, which mmcspi_block_read expects to read itself.
        len = 9;
    } else {
        switch (cmd->flags & (MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2 | MMC_RSP_SPI_B4 | MMC_RSP_SPI_BUSY)) {
        case MMC_RSP_SPI_R2: len = 18; break;
        case MMC_RSP_SPI_R3: len = 21; break;
        case MMC_RSP_SPI_R1B: len = 29; break;
        default: len = 17; break;
        }
    }
    int status = mmcspi_xfer(h, cp, cp, len);
    if (status < 0) {
        cmd->error = status;
        return status;
    }
    status = mmcspi_response_get(h, cmd, len);
    if (status < 0 || !cs_on) mmcspi_cs_off(h);
    return status < 0 ? status : 0;
}

// Sends token, data and CRC while the card stays selected, then collects its answer. Returns 0
// once the card has accepted the block and is no longer busy.
static int mmcspi_block_write(mmcspi_host* h, const u8* buf, unsigned len, bool multi, unsigned long timeout) {
    mmcspi_scratch* s = h->data;
    s->data_token = multi ? SPI_TOKEN_MULTI_WRITE : SPI_TOKEN_SINGLE;
    // The two CRC bytes are sent even with checking off, then as zero, since the card expects them
    // after each block.
    u16 crc = (h->mmc->flag_bits & MMC_HOST_USE_SPI_CRC) ? crc_itu_t(0, buf, len) : 0;
    s->crc_val[0] = (u8)(crc >> 8);
    s->crc_val[1] = (u8)crc;
    int err = mmcspi_xfer(h, &s->data_token, nullptr, 1);
    if (!err) err = mmcspi_xfer(h, buf, nullptr, len);
    if (!err) err = mmcspi_xfer(h, s->crc_val, nullptr, 2);
    if (!err) err = mmcspi_read_bytes(h, MMCSPI_STATUS_BYTES);
    if (err) return err;
    u8* st = s->status;
    u32 pattern = (u32)st[0] << 24 | (u32)st[1] << 16 | (u32)st[2] << 8 | st[3];
    // The answer is a 0 bit, three status bits and a 1 bit, at any bit offset. The top three bits
    // are undefined and forced to one, then leading ones are shifted out. With st[0] = 0xe5 three
    // shifts leave 00101 on top, which is 0x05, accepted. If all 32 bits are ones, pattern becomes
    // 0 and the result is -EPROTO.
    pattern |= 0xe0000000u;
    while (pattern & 0x80000000u) pattern <<= 1;
    pattern >>= 27;
    switch (pattern) {
    case 0x05: break;
    case 0x0b: return -EILSEQ;
    case 0x0d: return -EIO;
    default: return -EPROTO;
    }
    // A 1 in the lowest bit, the last one received in that byte, means that the card has released
    // the line; if no byte shows it, polling goes on.
    for (unsigned i = 4; i < MMCSPI_STATUS_BYTES; ++i)
        if (st[i] & 0x01) return 0;
    return mmcspi_wait_not_busy(h, timeout);
}

// Waits for the start token, reads len bytes and their CRC into a temporary buffer, corrects the
// bit offset and copies the data to buf. With CRC checking on, a mismatch returns -EILSEQ, and buf
// has then already been overwritten.
static int mmcspi_block_read(mmcspi_host* h, u8* buf, unsigned len, unsigned long timeout) {
    u8* st = h->data->status;
    int err = mmcspi_read_bytes(h, 1);
    if (err) return err;
    int token = st[0];
    if (token == 0xff || token == 0x00) {
        // Bytes are read singly here, since anything read beyond the token would be lost data.
        token = mmcspi_skip_bytes(h, timeout, 1, 0xff);
        if (token < 0) return token;
    }
    u8 t = (u8)token;
    unsigned shifts = 0;
    // Counts the ones before the token's 0 bit; 0xfe gives 7, which means that the data starts on
    // a byte boundary.
    while (t & 0x80) {
        t <<= 1;
        shifts++;
    }
    // The CRC bytes are read together with the data so that the realignment below moves them too.
    size_t total = len + 2;
    u8* raw = (u8*)kmalloc(total, GFP_KERNEL);
    if (!raw) return -ENOMEM;
    // raw is also the transmit buffer, so it is filled with ones to keep the line to the card
    // high.
    memset(raw, 0xff, total);
    err = mmcspi_xfer(h, raw, raw, (unsigned)total);
    if (err) {
        kfree(raw);
        return err;
    }
    if (shifts < 7) {
        // The token's 0 bit was not the last bit of its byte: realign.
        unsigned sh = 7 - shifts;
        // The bits after the token's 0 bit already belong to the data. With token 0xfc, shifts is
        // 6 and sh is 1: its lowest bit becomes the top bit of raw[0], and each later byte takes
        // its top bit from the raw byte before it.
        u8 prev = (u8)token;
        for (size_t i = 0; i < total; ++i) {
            u8 b = raw[i];
            raw[i] = (u8)(prev << (8 - sh) | b >> sh);
            prev = b;
        }
    }
    memcpy(buf, raw, len);
    u16 crc = (u16)(raw[len] << 8 | raw[len + 1]);
    kfree(raw);
    if ((h->mmc->flag_bits & MMC_HOST_USE_SPI_CRC) && crc != crc_itu_t(0, buf, len)) return -EILSEQ;
    return 0;
}

// Moves the blocks of one request through its scatterlist and stops at the first error, which it
// leaves in data->error. A block is never joined across two entries, so each entry has to hold
// whole blocks.
static void mmcspi_data_run(mmcspi_host* h, mmc_cmd_record* cmd, mmc_data_record* data) {
    // The fallback clock avoids a division by zero. 1000 limit clocks at 400000 Hz come to 2500
    // us, to which the nanosecond part is added; the extra jiffy covers rounding.
    u32 clock = h->spi->speed_max_hz ? h->spi->speed_max_hz : 400000;
    u64 us = (u64)data->time_limit_clocks * 1000000 / clock + data->time_limit_ns / 1000;
    unsigned long timeout = __usecs_to_jiffies((unsigned)us) + 1;
    // Opcodes 18 and 25 count as multi-block even for a single block, because the start token and
    // the stop token depend on the command used.
    bool multi = data->blocks > 1 || cmd->opcode == 18 || cmd->opcode == 25;
    bool write = data->flags & MMC_DATA_WRITE;
    scatterlist* sg = data->sg;
    for (u32 i = 0; i < data->sg_entries && sg && !data->error; ++i, sg = sg_next(sg)) {
        u8* p = (u8*)sg_virt(sg);
        u32 left = sg->length;
        while (left && !data->error) {
            u32 n = min(left, data->blksz);
            int err = write ? mmcspi_block_write(h, p, n, multi, timeout) : mmcspi_block_read(h, p, n, timeout);
            if (err) {
                data->error = err;
                break;
            }
            data->bytes_done += n;
            p += n;
            left -= n;
            if (!multi) break;
        }
        if (!write && !data->error) {
            for (u32 off = 0; off < sg->length; off += 4096) {
                folio_clear_dcache_clean(virt_to_folio((u8*)sg_virt(sg) + off));
            }
        }
    }
    // A multi-block write ends with a stop token, not with a block count. After an error it is not
    // sent here, and the request hook ends the transfer by command.
    if (write && multi && !data->error) {
        u8* st = h->data->status;
        memset(st, 0xff, MMCSPI_STATUS_BYTES);
        st[0] = SPI_TOKEN_STOP_TRAN;
        mmcspi_xfer(h, st, st, 28);
        bool ready = false;
        // The first two bytes came in during and right after the token and do not show the busy
        // state yet. A nonzero byte after them means that the card is ready.
        for (unsigned i = 2; i < 28; ++i)
            if (st[i]) ready = true;
        if (!ready) {
            int err = mmcspi_wait_not_busy(h, timeout);
            if (err) data->error = err;
        }
    }
}

// Runs one request from claiming the bus to reporting completion. A command that fails or carries
// no data ends the loop at once; only a data CRC error leads to another of the six attempts.
static void mmcspi_request_hook(mmc_host* mmc, mmc_req_record* mrq) {
    mmcspi_host* h = host_of(mmc);
    spi_bus_claim(h->spi->controller);
    for (int attempt = 0; attempt < 6; ++attempt) {
        int status = mmcspi_cmd_send(h, mrq, mrq->cmd, mrq->data != nullptr);
        if (status || !mrq->data) break;
        mmcspi_data_run(h, mrq->cmd, mrq->data);
        // Command 12 stops the transfer the card may still be in before the whole request is sent
        // again. The sixth attempt does not come here, so its -EILSEQ stays in data->error for the
        // caller.
        if (mrq->data->error == -EILSEQ && attempt < 5) {
            mmc_cmd_record stop{};
            stop.opcode = 12;
            stop.flags = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
            mmcspi_cmd_send(h, mrq, &stop, false);
            // mmcspi_data_run moves nothing while an error is set, and bytes_done must not count
            // the failed attempt.
            mrq->data->error = 0;
            mrq->data->bytes_done = 0;
            continue;
        }
        // Either branch releases the chip select: the stop command is sent with cs_on false.
        if (mrq->stop) mmcspi_cmd_send(h, mrq, mrq->stop, false);
        else mmcspi_cs_off(h);
        break;
    }
    spi_bus_unclaim(h->spi->controller);
    mmc_req_finished(mmc, mrq);
}

// Applies a changed power state first, then the clock.
static void mmcspi_bus_apply(mmc_host* mmc, mmc_bus_settings* ios) {
    mmcspi_host* h = host_of(mmc);
    if (h->power_state != ios->power_state) {
        bool powered = false;
        // The board hook switches the supply for off and power-up; the later step to fully on
        // changes no supply and only runs the clocking below.
        if (h->pdata && h->pdata->setpower && ios->power_state != MMC_POWER_ON) {
            h->pdata->setpower(&h->spi->dev, ios->vdd);
            if (ios->power_state == MMC_POWER_UP) msleep(h->power_up_ms);
            powered = true;
        }
        if (ios->power_state == MMC_POWER_OFF && powered) {
            // Let the card's inputs fall with the supply: clock and data low.
            spi_device* spi = h->spi;
            u32 mode = spi->mode;
            spi->mode &= ~(SPI_CPOL | SPI_CPHA);
            int err = spi_device_setup(spi);
            if (!err) {
                static const u8 zero = 0;
                mmcspi_xfer(h, &zero, nullptr, 1);
                msleep(10);
                spi->mode = mode | SPI_CPOL | SPI_CPHA;
                spi_device_setup(spi);
            } else {
                spi->mode = mode;
            }
        }
        if (ios->power_state == MMC_POWER_ON) {
            // Lets a card that is still busy with an earlier command finish before the start-up
            // clocks.
            mmcspi_wait_not_busy(h, 3000);
            memset(h->data->status, 0xff, 10);
            mmcspi_xfer(h, h->ones, nullptr, 10);
            spi_device* spi = h->spi;
            // With the polarity flipped, a transfer drives the select line to its normally
            // inactive level. The 18 bytes below thus give the card 144 clocks while unselected,
            // above the 74 it needs before its first command.
            spi->mode ^= SPI_CS_HIGH;
            if (spi_device_setup(spi)) {
                pr_warn("%s: can't change chip-select polarity\n", dev_name(&spi->dev));
                // The setup failed, so the flag goes back to match the polarity still in use.
                spi->mode ^= SPI_CS_HIGH;
            } else {
                mmcspi_xfer(h, h->ones, nullptr, 18);
                spi->mode ^= SPI_CS_HIGH;
                if (spi_device_setup(spi)) pr_err("%s: can't restore chip-select polarity\n", dev_name(&spi->dev));
            }
        }
        h->power_state = ios->power_state;
    }
    // A clock of 0 leaves the speed alone, since the SPI clock runs only during transfers.
    if (ios->clock && ios->clock != h->spi->speed_max_hz) {
        h->spi->speed_max_hz = ios->clock;
        spi_device_setup(h->spi);
    }
}

static const mmc_host_ops_table mmcspi_ops = {
    .request = mmcspi_request_hook,
    .bus_apply_hook = mmcspi_bus_apply,
    .read_only_get = mmc_slot_gpio_ro_read,
    .card_detect_get = mmc_slot_gpio_cd_read,
};

// --- board data ----------------------------------------------------------------------------

static irqreturn_t mmcspi_detect_irq(int, void* cookie) {
    auto* mmc = (mmc_host*)cookie;
    mmcspi_host* h = host_of(mmc);
    mmc_slot_changed(mmc, msecs_to_jiffies(h->pdata ? h->pdata->cd_debounce_ms : 0));
    return IRQ_CLAIMED;
}

// Detection runs in the interrupt thread. With no primary handler the one-shot flag is required,
// as it keeps the line masked until the thread is done. h->pdata must be set before this call, and
// mmc must be the cookie given to free_irq.
static int mmcspi_dt_init(device* dev, irq_handler_t detect, void* mmc) {
    mmcspi_host* h = host_of((mmc_host*)mmc);
    return request_threaded_irq((unsigned)h->pdata->detect_irq, nullptr, detect, IRQ_REQ_ONESHOT, dev_name(dev), mmc);
}

static void mmcspi_dt_exit(device*, void* mmc) {
    mmcspi_host* h = host_of((mmc_host*)mmc);
    free_irq((unsigned)h->pdata->detect_irq, mmc);
}

// Returns the board's own data if there is any, else a new structure filled from the device tree.
// Null means neither was usable; mmcspi_attach then goes on with a default voltage range.
mmcspi_board_data* mmcspi_board_data_get(spi_device* spi, mmc_host* mmc) {
    device* dev = &spi->dev;
    if (dev->platform_data) return (mmcspi_board_data*)dev->platform_data;
    if (!dev->of_node) return nullptr;
    auto* pd = (mmcspi_board_data*)kzalloc(sizeof(mmcspi_board_data), GFP_KERNEL);
    if (!pd) return nullptr;
    u32 mask = 0;
    if (mmc_dt_voltage_ranges(mmc, &mask) < 0) {
        kfree(pd);
        return nullptr;
    }
    pd->ocr_limit_mask = mask;
    pd->detect_irq = spi->irq;
    // Without an interrupt the slot is polled and init and exit stay null, so callers test them
    // before use.
    if (spi->irq < 1) {
        pd->caps |= MMC_CAP_NEEDS_POLL;
    } else {
        pd->init = mmcspi_dt_init;
        pd->exit = mmcspi_dt_exit;
    }
    if (of_property_read_bool(dev->of_node, "cap-sd-highspeed")) pd->caps |= MMC_CAP_SD_HIGHSPEED;
    if (of_property_read_bool(dev->of_node, "cap-mmc-highspeed")) pd->caps |= MMC_CAP_MMC_HIGHSPEED;
    return pd;
}

// Frees only what mmcspi_board_data_get allocated; platform data belongs to the board. Null is
// accepted.
void mmcspi_board_data_put(spi_device* spi, mmcspi_board_data* pd) {
    if (pd && pd != spi->dev.platform_data) kfree(pd);
}

// Sets up the SPI device, the host and its buffers, then registers the host. Buffers, board data
// and capabilities must be in place before mmc_host_register, after which the callbacks can run.
// The host is device-managed, so the error paths free only the other allocations.
static int mmcspi_attach(spi_device* spi) {
    // Responses are received in the same transfer that sends the command, which half duplex cannot
    // do.
    if (spi->controller->flags & SPI_CONTROLLER_HALF_DUPLEX) return -EINVAL;
    // Mode 3 is kept if configured; any other setting becomes mode 0.
    if ((spi->mode & 3) != 3) spi->mode &= ~3u;
    spi->word_bits = 8;
    int err = spi_device_setup(spi);
    if (err) return err;
    u8* ones = (u8*)kmalloc(512, GFP_KERNEL);
    if (!ones) return -ENOMEM;
    memset(ones, 0xff, 512);
    mmc_host* mmc = devm_mmc_host_create(&spi->dev, sizeof(mmcspi_host));
    if (!mmc) {
        kfree(ones);
        return -ENOMEM;
    }
    mmcspi_host* h = host_of(mmc);
    h->mmc = mmc;
    h->spi = spi;
    h->ones = ones;
    h->power_up_ms = 250;
    mmc->ops = &mmcspi_ops;
    mmc->blk_size_limit = 512;
    mmc->max_segs = 128;
    mmc->req_size_limit = 65536;
    mmc->blk_count_limit = 128;
    mmc->seg_size_limit = 65536;
    mmc->caps = MMC_CAP_SPI;
    mmc->clock_min_hz = 400000;
    // Remembers the configured speed, because mmcspi_bus_apply overwrites speed_max_hz;
    // mmcspi_detach restores it from here.
    mmc->clock_max_hz = spi->speed_max_hz;
    h->pdata = mmcspi_board_data_get(spi, mmc);
    if (h->pdata && h->pdata->ocr_limit_mask) {
        mmc->ocr_supported = h->pdata->ocr_limit_mask;
    } else {
        dev_warn(&spi->dev, "ASSUMING 3.2-3.4 V slot power\n");
        mmc->ocr_supported = 0x300000;
    }
    if (h->pdata && h->pdata->setpower) {
        h->power_up_ms = h->pdata->power_up_ms;
        // Values outside 1 to 250 ms become 250, so both 0 and 300 give 250.
        if (h->power_up_ms < 1 || h->power_up_ms > 250) h->power_up_ms = 250;
    }
    h->data = (mmcspi_scratch*)kzalloc(sizeof(mmcspi_scratch), GFP_KERNEL);
    if (!h->data) {
        mmcspi_board_data_put(spi, h->pdata);
        kfree(ones);
        return -ENOMEM;
    }
    spi_set_drvdata(spi, mmc);
    if (h->pdata && h->pdata->init) {
        err = h->pdata->init(&spi->dev, mmcspi_detect_irq, mmc);
        if (err) {
            kfree(h->data);
            mmcspi_board_data_put(spi, h->pdata);
            kfree(ones);
            return err;
        }
    }
    if (h->pdata) {
        mmc->caps |= h->pdata->caps;
        mmc->caps_word2 |= h->pdata->caps_word2;
    }
    err = mmc_host_register(mmc);
    if (err) {
        if (h->pdata && h->pdata->exit) h->pdata->exit(&spi->dev, mmc);
        kfree(h->data);
        mmcspi_board_data_put(spi, h->pdata);
        kfree(ones);
        return err;
    }
    err = mmc_slot_gpio_cd_request(mmc, nullptr, 0, false, 1000);
    // Only a deferred probe is fatal. Other errors leave the slot with the interrupt or polling
    // chosen earlier.
    if (err == -EPROBE_DEFER) goto fail_add;
    if (!err) {
        // A working detect GPIO makes polling unnecessary, even if the board data asked for it.
        mmc->caps &= ~MMC_CAP_NEEDS_POLL;
        mmc_slot_gpio_cd_irq_request(mmc);
    }
    mmc_slot_changed(mmc, 0);
    err = mmc_slot_gpio_ro_request(mmc, nullptr, 0, 0);
    if (err == -EPROBE_DEFER) goto fail_add;
    dev_info(&spi->dev, "SD/MMC host %s%s%s%s\n", mmc_hostname(mmc), mmc_slot_gpio_has_ro(mmc) ? "" : ", no WP",
             (h->pdata && h->pdata->setpower) ? "" : ", no poweroff",
             (mmc->caps & MMC_CAP_NEEDS_POLL) ? ", cd polling" : "");
    return 0;
fail_add:
    // Unregistering comes first so that no request can still use the buffers; the interrupt goes
    // next, as its handler reads pdata.
    mmc_host_unregister(mmc);
    if (h->pdata && h->pdata->exit) h->pdata->exit(&spi->dev, mmc);
    kfree(h->data);
    mmcspi_board_data_put(spi, h->pdata);
    kfree(ones);
    return err;
}

// Undoes mmcspi_attach in the same order as its failure path. The mmc_host itself is
// device-managed, so h and mmc can still be read here after unregistering.
static void mmcspi_detach(spi_device* spi) {
    auto* mmc = (mmc_host*)spi_get_drvdata(spi);
    if (!mmc) return;
    mmcspi_host* h = host_of(mmc);
    mmc_host_unregister(mmc);
    if (h->pdata && h->pdata->exit) h->pdata->exit(&spi->dev, mmc);
    kfree(h->data);
    mmcspi_board_data_put(spi, h->pdata);
    h->pdata = nullptr;
    kfree(h->ones);
    spi->speed_max_hz = mmc->clock_max_hz;
}

// The empty last entry ends each table.
static const spi_id_entry mmcspi_ids[] = {{"mmc-spi-slot", 0}, {"", 0}};
static const of_match_entry mmcspi_match[] = {{"", "", "mmc-spi-slot", nullptr}, {}};

static spi_dev_driver mmcspi_driver = {
    .id_table = mmcspi_ids,
    .probe = mmcspi_attach,
    .remove = mmcspi_detach,
    .driver = {.name = "mmc_spi", .of_match_table = mmcspi_match},
};

static int mmcspi_init() { return __spi_register_driver(nullptr, &mmcspi_driver); }
device_initcall(mmcspi_init);
