// The standard SD host controller core: the request engine (commands, data
// by programmed I/O, SDMA or ADMA2, the two interrupt halves, resets,
// watchdogs and completion), and the host set-up from the capability
// registers with its bus settings (clock, power, width, timing).
#include "sdhci.h"

#include <asm/io.h>
#include <orvex/delay.h>
#include <orvex/devres.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>

// A request enters through sdhci_request, which issues its first command; the interrupt handler
// then carries it through response, data, stop command and retirement. The pointers cmd,
// cmd_with_data, cmd_deferred and data say what is in flight, and h->lock guards them along with
// done_reqs. Finished requests wait in the two done_reqs slots until the handler, its thread or
// the work item completes them; the last two also do resets and DMA unmapping. A glue driver calls
// sdhci_ctrl_create, fills in the host, calls sdhci_ctrl_add, and at the end sdhci_ctrl_remove.
static unsigned int debug_quirks;
static unsigned int debug_quirks2;
// A non-zero value replaces the quirks set by the glue, rather than adding to them; see
// sdhci_caps_read.
module_param_named_prefix("sdhci", debug_quirks, debug_quirks, uint, 0444);
module_param_named_prefix("sdhci", debug_quirks2, debug_quirks2, uint, 0444);

// --- register access -----------------------------------------------------------------------

u32 sdhci_rd32(sdhci_ctrl* h, int reg) {
    // A glue op takes over the access entirely; without one the register is little-endian. The
    // other accessors choose the same way.
    if (h->ops->rd32) return h->ops->rd32(h, reg);
    return in_le32((u8*)h->regs_base + reg);
}
u16 sdhci_rd16(sdhci_ctrl* h, int reg) {
    if (h->ops->rd16) return h->ops->rd16(h, reg);
    return in_le16((u8*)h->regs_base + reg);
}
u8 sdhci_rd8(sdhci_ctrl* h, int reg) {
    if (h->ops->rd8) return h->ops->rd8(h, reg);
    return in_8((u8*)h->regs_base + reg);
}
void sdhci_wr32(sdhci_ctrl* h, u32 val, int reg) {
    if (h->ops->wr32) h->ops->wr32(h, val, reg);
    else out_le32((u8*)h->regs_base + reg, val);
}
void sdhci_wr16(sdhci_ctrl* h, u16 val, int reg) {
    if (h->ops->wr16) h->ops->wr16(h, val, reg);
    else out_le16((u8*)h->regs_base + reg, val);
}
void sdhci_wr8(sdhci_ctrl* h, u8 val, int reg) {
    if (h->ops->wr8) h->ops->wr8(h, val, reg);
    else out_8((u8*)h->regs_base + reg, val);
}

static const char* hname(sdhci_ctrl* h) { return mmc_hostname(h->mmc); }

// ier is the software copy of the enabled interrupts; a change to it takes effect only through a
// write like this. Both registers get the same value, so what is recorded also interrupts.
static void sdhci_ier_write(sdhci_ctrl* h) {
    sdhci_wr32(h, h->ier, SDHCI_INT_ENABLE);
    sdhci_wr32(h, h->ier, SDHCI_SIGNAL_ENABLE);
}

void sdhci_dump_registers(sdhci_ctrl* h) {
    const char* n = hname(h);
#define DUMP(fmt, ...) pr_err("%s: sdhci: " fmt "\n", n, __VA_ARGS__)
    pr_err("%s: sdhci: ============ SDHCI REGISTER DUMP ===========\n", n);
    DUMP("Sys addr:  0x%08x | Version:  0x%08x", sdhci_rd32(h, SDHCI_DMA_ADDRESS), sdhci_rd16(h, SDHCI_HOST_VERSION));
    DUMP("Blk size:  0x%08x | Blk cnt:  0x%08x", sdhci_rd16(h, SDHCI_BLOCK_SIZE), sdhci_rd16(h, SDHCI_BLOCK_COUNT));
    DUMP("Argument:  0x%08x | Trn mode: 0x%08x", sdhci_rd32(h, SDHCI_ARGUMENT), sdhci_rd16(h, SDHCI_TRANSFER_MODE));
    DUMP("Present:   0x%08x | Host ctl: 0x%08x", sdhci_rd32(h, SDHCI_PRESENT_STATE), sdhci_rd8(h, SDHCI_HOST_CONTROL));
    DUMP("Power:     0x%08x | Blk gap:  0x%08x", sdhci_rd8(h, SDHCI_POWER_CONTROL),
         sdhci_rd8(h, SDHCI_BLOCK_GAP_CONTROL));
    DUMP("Wake-up:   0x%08x | Clock:    0x%08x", sdhci_rd8(h, SDHCI_WAKE_UP_CONTROL), sdhci_rd16(h, SDHCI_CLOCK_CONTROL));
    DUMP("Timeout:   0x%08x | Int stat: 0x%08x", sdhci_rd8(h, SDHCI_TIMEOUT_CONTROL), sdhci_rd32(h, SDHCI_INT_STATUS));
    DUMP("Int enab:  0x%08x | Sig enab: 0x%08x", sdhci_rd32(h, SDHCI_INT_ENABLE), sdhci_rd32(h, SDHCI_SIGNAL_ENABLE));
    DUMP("ACmd stat: 0x%08x | Slot int: 0x%08x", sdhci_rd16(h, SDHCI_AUTO_CMD_STATUS),
         sdhci_rd16(h, SDHCI_SLOT_INT_STATUS));
    DUMP("Caps:      0x%08x | Caps_1:   0x%08x", sdhci_rd32(h, SDHCI_CAPABILITIES), sdhci_rd32(h, SDHCI_CAPABILITIES_1));
    DUMP("Cmd:       0x%08x | Max curr: 0x%08x", sdhci_rd16(h, SDHCI_COMMAND), sdhci_rd32(h, SDHCI_MAX_CURRENT));
    DUMP("Resp[0]:   0x%08x | Resp[1]:  0x%08x", sdhci_rd32(h, SDHCI_RESPONSE), sdhci_rd32(h, SDHCI_RESPONSE + 4));
    DUMP("Resp[2]:   0x%08x | Resp[3]:  0x%08x", sdhci_rd32(h, SDHCI_RESPONSE + 8), sdhci_rd32(h, SDHCI_RESPONSE + 12));
    DUMP("Host ctl2: 0x%08x", sdhci_rd16(h, SDHCI_HOST_CONTROL2));
    if (h->flags & SDHCI_USE_ADMA) {
        if (h->flags & SDHCI_USE_64_BIT_DMA)
            DUMP("ADMA Err:  0x%08x | ADMA Ptr: 0x%08x%08x", sdhci_rd32(h, SDHCI_ADMA_ERROR),
                 sdhci_rd32(h, SDHCI_ADMA_ADDRESS_HI), sdhci_rd32(h, SDHCI_ADMA_ADDRESS));
        else
            DUMP("ADMA Err:  0x%08x | ADMA Ptr: 0x%08x", sdhci_rd32(h, SDHCI_ADMA_ERROR),
                 sdhci_rd32(h, SDHCI_ADMA_ADDRESS));
    }
    if (h->ops->extra_dump_hook) h->ops->extra_dump_hook(h);
    if (h->ops->vendor_dump_hook) h->ops->vendor_dump_hook(h);
    pr_err("%s: sdhci: ===========================================\n", n);
#undef DUMP
}

// --- resets --------------------------------------------------------------------------------

void sdhci_soft_reset(sdhci_ctrl* h, u8 mask) {
    // The controller clears the bits itself when the reset is done. This polls every 10 us for up
    // to 100 ms, without sleeping because callers may hold h->lock. A time-out is logged and
    // counted, but not returned.
    sdhci_wr8(h, mask, SDHCI_SOFTWARE_RESET);
    // The reset also stops the card clock. With h->clock at 0 the next sdhci_bus_apply programs it
    // again.
    if (mask & SDHCI_RESET_ALL) h->clock = 0;
    ktime_t deadline = ktime_get() + 100 * 1000000LL;
    for (;;) {
        // The time is taken before the register is read, so a long delay between the two cannot
        // cause a false time-out: the bits get one more look after the deadline.
        bool late = ktime_get() > deadline;
        if (!(sdhci_rd8(h, SDHCI_SOFTWARE_RESET) & mask)) return;
        if (late) {
            pr_err("%s: Reset 0x%x never completed.\n", hname(h), mask);
            h->mmc->error_counts[MMC_ERR_CTRL_TIMEOUT]++;
            sdhci_dump_registers(h);
            return;
        }
        udelay(10);
    }
}

// Returns 0 when the reset was skipped because a quirk forbids it without a card, so that
// sdhci_full_reset then leaves DMA and presets alone.
static int sdhci_soft_reset_bits(sdhci_ctrl* h, u8 mask) {
    if ((h->quirks & SDHCI_QUIRK_NO_CARD_NO_RESET) && !h->mmc->ops->card_detect_get(h->mmc)) return 0;
    h->ops->reset(h, mask);
    return 1;
}

enum { RESET_ALL_LINES, RESET_DATA_ONLY, RESET_REQUEST_ERROR };

static void sdhci_reset_by_cause(sdhci_ctrl* h, int kind) {
    if (h->quirks2 & SDHCI_QUIRK2_ISSUE_CMD_DAT_RESET_TOGETHER) {
        sdhci_soft_reset_bits(h, SDHCI_RESET_CMD | SDHCI_RESET_DATA);
        return;
    }
    if (kind == RESET_ALL_LINES) sdhci_soft_reset_bits(h, SDHCI_RESET_CMD | SDHCI_RESET_DATA);
    else if (kind == RESET_DATA_ONLY) sdhci_soft_reset_bits(h, SDHCI_RESET_DATA);
    else {
        sdhci_soft_reset_bits(h, SDHCI_RESET_CMD);
        sdhci_soft_reset_bits(h, SDHCI_RESET_DATA);
    }
}

static void sdhci_full_reset(sdhci_ctrl* h) {
    if (sdhci_soft_reset_bits(h, SDHCI_RESET_ALL)) {
        // The reset wipes the controller's DMA and preset settings, so DMA is enabled again and
        // presets count as off.
        if ((h->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) && h->ops->dma_enable_hook) h->ops->dma_enable_hook(h);
        h->presets_on = false;
    }
}

// Rebuilds ier from a fixed base set. That drops the card-detect bits, so callers follow up with
// sdhci_card_detect_irqs.
static void sdhci_ctrl_init(sdhci_ctrl* h) {
    sdhci_full_reset(h);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    h->ier = 0x00ff0003u;
    if (h->tuning_kind == 1 || h->tuning_kind == 2) h->ier |= SDHCI_INT_RETUNE;
    sdhci_ier_write(h);
    spin_unlock_irqrestore(&h->lock, flags);
}

// Enables only the event that can come next: removal with a card present, insertion without. Hosts
// with broken detection, a fixed card or a detect GPIO are left alone.
static void sdhci_card_detect_irqs(sdhci_ctrl* h, bool on) {
    if ((h->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION) || (h->mmc->caps & MMC_CAP_NONREMOVABLE) ||
        mmc_slot_gpio_has_cd(h->mmc))
        return;
    h->ier &= ~SDHCI_INT_CD_MASK;
    if (on)
        h->ier |= (sdhci_rd32(h, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT) ? SDHCI_INT_CARD_REMOVE
                                                                           : SDHCI_INT_CARD_INSERT;
    sdhci_ier_write(h);
}

// --- LED, request retirement and completion ------------------------------------------------

static void sdhci_led(sdhci_ctrl* h, bool on) {
    if (h->quirks & SDHCI_QUIRK_NO_LED) return;
    u8 c = sdhci_rd8(h, SDHCI_HOST_CONTROL);
    u8 n = on ? (c | SDHCI_CTRL_LED) : (c & ~SDHCI_CTRL_LED);
    if (n != c) sdhci_wr8(h, n, SDHCI_HOST_CONTROL);
}

static bool cmd_has_busy(const mmc_cmd_record* c) { return c->flags & MMC_RSP_BUSY; }
static bool cmd_has_data_or_busy(const mmc_cmd_record* c) { return c->data || cmd_has_busy(c); }

// An error in the command, sbc or the stop command asks for a reset, as does the quirk. A data
// error alone does not, because sdhci_data_end has already reset the lines for it.
static bool sdhci_needs_reset(sdhci_ctrl* h, mmc_req_record* mrq) {
    return !(h->flags & SDHCI_DEVICE_DEAD) &&
           ((mrq->cmd && mrq->cmd->error) || (mrq->sbc && mrq->sbc->error) ||
            (mrq->data && mrq->data->stop && mrq->data->stop->error) || (h->quirks & SDHCI_QUIRK_RESET_AFTER_REQUEST));
}

// Caller holds h->lock. Drops the pointers to the request, parks it in a free done_reqs slot and
// stops its timer. Completion comes later, from the interrupt path or the work item.
static void sdhci_req_retire(sdhci_ctrl* h, mmc_req_record* mrq) {
    if (h->cmd && h->cmd->mrq == mrq) h->cmd = nullptr;
    if (h->cmd_with_data && h->cmd_with_data->mrq == mrq) h->cmd_with_data = nullptr;
    if (h->cmd_deferred && h->cmd_deferred->mrq == mrq) h->cmd_deferred = nullptr;
    if (h->data && h->data->mrq == mrq) h->data = nullptr;
    // While this is set the interrupt handler leaves completion to its thread, and stray
    // interrupts are not reported.
    if (sdhci_needs_reset(h, mrq)) h->reset_pending = true;
    int slot = -1;
    for (int i = 0; i < 2; ++i) {
        if (h->done_reqs[i] == mrq) {
            WARN_ON(1);
            return;
        }
        if (slot < 0 && !h->done_reqs[i]) slot = i;
    }
    WARN_ON(slot < 0);
    if (slot >= 0) h->done_reqs[slot] = mrq;
    // Must use the same test as sdhci_cmd_issue, or the wrong timer stays armed.
    if (cmd_has_data_or_busy(mrq->cmd)) timer_delete(&h->data_watchdog);
    else timer_delete(&h->timer);
    if (!h->cmd && !h->cmd_with_data) sdhci_led(h, false);
}

// For callers outside the hard interrupt handler, where no later pass of that handler is sure to
// complete the request.
static void sdhci_req_retire_queue(sdhci_ctrl* h, mmc_req_record* mrq) {
    sdhci_req_retire(h, mrq);
    queue_work(h->done_wq, &h->done_work);
}

static void sdhci_complete_req(sdhci_ctrl* h, mmc_req_record* mrq) {
    if (h->ops->req_done_hook) h->ops->req_done_hook(h, mrq);
    else mmc_req_finished(h->mmc, mrq);
}

static int data_dir(const mmc_data_record* d) {
    return (d->flags & MMC_DATA_WRITE) ? DMA_DIR_TO_DEVICE : DMA_DIR_FROM_DEVICE;
}

// Completes at most one parked request and returns true if it did. False means that none is parked
// or that a reset has to wait.
static bool sdhci_req_complete_one(sdhci_ctrl* h) {
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    int slot = h->done_reqs[0] ? 0 : h->done_reqs[1] ? 1 : -1;
    if (slot < 0) {
        spin_unlock_irqrestore(&h->lock, flags);
        return false;
    }
    mmc_req_record* mrq = h->done_reqs[slot];
    if (sdhci_needs_reset(h, mrq)) {
        // A reset now would cut off a command still in flight, so the request stays parked until
        // that has ended.
        if (h->cmd || h->cmd_with_data) {
            spin_unlock_irqrestore(&h->lock, flags);
            return false;
        }
        if (h->quirks & SDHCI_QUIRK_CLOCK_BEFORE_RESET) h->ops->clock_hook(h, h->clock);
        sdhci_reset_by_cause(h, RESET_REQUEST_ERROR);
        h->reset_pending = false;
    }
    mmc_data_record* d = mrq->data;
    // Cookie 2 marks a mapping made by sdhci_data_setup, which is undone here. Cookie 1 comes from
    // sdhci_req_pre and is left for sdhci_req_post.
    if (d && d->host_cookie == 2) {
        if (h->bounce_buffer) {
            if (!(d->flags & MMC_DATA_WRITE)) {
                // sdhci_data_end sets bytes_done to 0 after an error, so nothing is copied then.
                // The sync must come before the CPU reads the buffer.
                u32 len = d->bytes_done;
                if (len > h->bounce_size) {
                    pr_err("%s: bounce buffer is %u bytes but DMA claims to have transferred %u bytes\n", hname(h),
                           h->bounce_size, len);
                    len = h->bounce_size;
                }
                __dma_sync_single_for_cpu(mmc_dev_of(h), h->bounce_dma, len, DMA_DIR_FROM_DEVICE);
                sg_copy_from_buffer(d->sg, d->sg_entries, h->bounce_buffer, len);
            } else {
                __dma_sync_single_for_cpu(mmc_dev_of(h), h->bounce_dma, d->blksz * d->blocks, DMA_DIR_TO_DEVICE);
            }
        } else {
            dma_unmap_scatterlist(mmc_dev_of(h), d->sg, (int)d->sg_entries, data_dir(d), 0);
        }
        d->host_cookie = 0;
    }
    // The slot is freed under the lock, but completion runs without it: a next request started
    // from there takes the lock in sdhci_request.
    h->done_reqs[slot] = nullptr;
    spin_unlock_irqrestore(&h->lock, flags);
    sdhci_complete_req(h, mrq);
    return true;
}

static void sdhci_done_work(work_item* w) {
    sdhci_ctrl* h = container_of(w, sdhci_ctrl, done_work);
    while (sdhci_req_complete_one(h)) {
    }
}

// --- data set-up ---------------------------------------------------------------------------

static void sdhci_adma_write_desc(sdhci_ctrl* h, void** desc, dma_addr_t addr, int len, unsigned attr) {
    if (h->ops->adma_desc_hook) {
        h->ops->adma_desc_hook(h, desc, addr, len, attr);
        return;
    }
    // Stored byte by byte, so the descriptor is little-endian on any CPU. Address 0x12345678,
    // length 512 and attributes 0x21 give 21 00 00 02 78 56 34 12.
    u8* d = (u8*)*desc;
    u16 a = (u16)attr, l = (u16)len;
    d[0] = (u8)a;
    d[1] = (u8)(a >> 8);
    d[2] = (u8)l;
    d[3] = (u8)(l >> 8);
    u32 lo = (u32)addr;
    for (int i = 0; i < 4; ++i) d[4 + i] = (u8)(lo >> (8 * i));
    if (h->desc_size == 12)
        for (int i = 0; i < 4; ++i) d[8 + i] = 0;
    *desc = d + h->desc_size;
}

// Turns the mapped list into descriptors; h->sg_count must be set. A segment that starts off a
// 4-byte boundary sends its first 1 to 3 bytes through a 4-byte cell of align_bounce and the rest
// directly. For writes those bytes are copied to the cell now; for reads sdhci_data_end copies
// them back.
static void sdhci_adma_build(sdhci_ctrl* h, mmc_data_record* data) {
    void* desc = h->adma_descs;
    u8* align = (u8*)h->align_bounce;
    dma_addr_t align_dma = h->align_bounce_dma;
    void* last = nullptr;
    scatterlist* sg = data->sg;
    for (int i = 0; i < h->sg_count && sg; ++i, sg = sg_next(sg)) {
        dma_addr_t addr = sg->dma_address;
        u32 len = sg->dma_length ? sg->dma_length : sg->length;
        // Bytes up to the next multiple of 4: address 0x1002 gives 2, 0x1003 gives 1 and 0x1000
        // gives 0.
        u32 head = (u32)(-(s32)addr) & 3;
        if (head && len >= head) {
            if (data->flags & MMC_DATA_WRITE) memcpy(align, sg_virt(sg), head);
            last = desc;
            sdhci_adma_write_desc(h, &desc, align_dma, (int)head, 0x21);
            align += 4;
            align_dma += 4;
            addr += head;
            len -= head;
        }
        // Pieces of 32768 keep the address aligned. With adma_max_len at 65532, 65535 bytes become
        // 32768 and 32767.
        while (len > h->adma_max_len) {
            last = desc;
            sdhci_adma_write_desc(h, &desc, addr, 32768, 0x21);
            addr += 32768;
            len -= 32768;
        }
        if (len) {
            last = desc;
            // The length field has 16 bits, and ADMA2 reads 0 as 65536.
            sdhci_adma_write_desc(h, &desc, addr, len == 65536 ? 0 : (int)len, 0x21);
        }
        WARN_ON((u8*)desc - (u8*)h->adma_descs >= (long)h->adma_descs_size);
    }
    // Without an end mark the controller would read on past the table. The quirk puts end bit 0x02
    // on the last data descriptor; otherwise an extra empty descriptor carries it.
    if (h->quirks & SDHCI_QUIRK_NO_ENDATTR_IN_NOPDESC) {
        if (last) ((u8*)last)[0] |= 0x02;
    } else {
        sdhci_adma_write_desc(h, &desc, 0, 0, 0x03);
    }
}

// Returns the segment count, or a negative error. cookie records who unmaps: 1 for sdhci_req_post,
// 2 for sdhci_req_complete_one. Data already mapped by sdhci_req_pre is used as it is.
static int sdhci_dma_map_data(sdhci_ctrl* h, mmc_data_record* data, int cookie) {
    if (data->host_cookie == 1) return data->sg_count;
    int count;
    if (h->bounce_buffer) {
        u32 len = data->blksz * data->blocks;
        if (len > h->bounce_size) {
            pr_err("%s: asked for transfer of %u bytes exceeds bounce buffer %u bytes\n", hname(h), len,
                   h->bounce_size);
            return -EIO;
        }
        if (data->flags & MMC_DATA_WRITE) {
            if (h->ops->bounce_copy_hook) h->ops->bounce_copy_hook(h, data, len);
            else sg_copy_to_buffer(data->sg, data->sg_entries, h->bounce_buffer, len);
        }
        // Write data must be in the buffer before this hands it to the device. The buffer counts
        // as one segment, however long the list.
        __dma_sync_single_for_device(mmc_dev_of(h), h->bounce_dma, len, data_dir(data));
        count = 1;
    } else {
        count = (int)dma_map_scatterlist(mmc_dev_of(h), data->sg, (int)data->sg_entries, data_dir(data), 0);
        if (count == 0) return -ENOSPC;
    }
    data->sg_count = count;
    data->host_cookie = cookie;
    return count;
}

static void sdhci_timeout_count(sdhci_ctrl* h, mmc_cmd_record* cmd);

static void sdhci_data_begin(sdhci_ctrl* h, mmc_data_record* data) {
    WARN_ON(h->data);
    // The limits sdhci_ctrl_setup gave the MMC core, so breaking one is a caller's bug.
    BUG_ON((u64)data->blksz * data->blocks > 524288 || data->blksz > h->mmc->blk_size_limit || data->blocks > 65535);
    h->data = data;
    h->data_end_early = 0;
    data->bytes_done = 0;
}

// Chooses DMA or PIO for this request alone. It has to finish before the command is written, as
// the transfer may begin right after that.
static void sdhci_data_setup(sdhci_ctrl* h, mmc_data_record* data) {
    if (h->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) {
        h->flags |= SDHCI_REQ_USE_DMA;
        scatterlist* sg = data->sg;
        // One segment that breaks the host's alignment rules sends the whole request to PIO. With
        // both 32-bit quirks, SDMA refuses offset 2 or length 510, for example.
        for (u32 i = 0; i < data->sg_entries && sg; ++i, sg = sg_next(sg)) {
            bool bad = false;
            if (h->flags & SDHCI_USE_ADMA) {
                if ((h->quirks & SDHCI_QUIRK_32BIT_ADMA_SIZE) && ((sg->offset | sg->length) & 3)) bad = true;
            } else {
                if ((h->quirks & SDHCI_QUIRK_32BIT_DMA_ADDR) && (sg->offset & 3)) bad = true;
                if ((h->quirks & SDHCI_QUIRK_32BIT_DMA_SIZE) && (sg->length & 3)) bad = true;
            }
            if (bad) {
                h->flags &= ~SDHCI_REQ_USE_DMA;
                break;
            }
        }
    } else {
        h->flags &= ~SDHCI_REQ_USE_DMA;
    }
    // Version 0 hosts have no DMA select field. On the others a cleared field means SDMA, and PIO
    // leaves it cleared too.
    if (h->version != 0) {
        u8 ctrl = sdhci_rd8(h, SDHCI_HOST_CONTROL) & ~SDHCI_CTRL_DMA_MASK;
        if ((h->flags & SDHCI_REQ_USE_DMA) && (h->flags & SDHCI_USE_ADMA))
            ctrl |= (h->flags & SDHCI_USE_64_BIT_DMA) ? SDHCI_CTRL_ADMA64 : SDHCI_CTRL_ADMA32;
        sdhci_wr8(h, ctrl, SDHCI_HOST_CONTROL);
    }
    if (h->flags & SDHCI_REQ_USE_DMA) {
        int count = sdhci_dma_map_data(h, data, 2);
        if (count <= 0) {
            // A failed mapping is not fatal: the request falls through to the PIO set-up below.
            WARN_ON(1);
            h->flags &= ~SDHCI_REQ_USE_DMA;
        } else if (h->flags & SDHCI_USE_ADMA) {
            h->sg_count = count;
            sdhci_adma_build(h, data);
            sdhci_wr32(h, (u32)h->adma_descs_dma, SDHCI_ADMA_ADDRESS);
            if (h->flags & SDHCI_USE_64_BIT_DMA) sdhci_wr32(h, 0, SDHCI_ADMA_ADDRESS_HI);
        } else {
            WARN_ON(count != 1);
            h->sg_count = count;
            sdhci_wr32(h, h->bounce_buffer ? (u32)h->bounce_dma : (u32)data->sg->dma_address, SDHCI_DMA_ADDRESS);
        }
    }
    if (!(h->flags & SDHCI_REQ_USE_DMA)) {
        // Atomic, because the blocks are copied in interrupt context under h->lock.
        unsigned flags = SG_MITER_ATOMIC | ((data->flags & MMC_DATA_READ) ? SG_MITER_TO_SG : SG_MITER_FROM_SG);
        sg_miter_start(&h->sg_miter, data->sg, data->sg_entries, flags);
        h->blocks = data->blocks;
    }
    if (h->flags & SDHCI_REQ_USE_DMA) {
        h->ier &= ~(SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL);
        h->ier |= SDHCI_INT_DMA_END | SDHCI_INT_ADMA_ERROR;
    } else {
        h->ier &= ~(SDHCI_INT_DMA_END | SDHCI_INT_ADMA_ERROR);
        h->ier |= SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL;
    }
    if (h->flags & (SDHCI_AUTO_CMD12 | SDHCI_AUTO_CMD23)) h->ier |= SDHCI_INT_AUTO_CMD_ERR;
    else h->ier &= ~SDHCI_INT_AUTO_CMD_ERR;
    sdhci_ier_write(h);
}

// --- time-outs -----------------------------------------------------------------------------

static void sdhci_timeout_count(sdhci_ctrl* h, mmc_cmd_record* cmd) {
    // Count n waits 2^(13+n) time-out clocks. With timeout_clock at 50000 (kHz), count 0 is 163
    // us; for a limit of 100 ms that is doubled ten times to 166912 us, so 10 is written. Commands
    // without data or busy, and hosts with the quirk, get the maximum.
    u8 count = h->timeout_count_max;
    bool hw = true;
    if (!(h->quirks & SDHCI_QUIRK_BROKEN_TIMEOUT_VAL) && cmd && cmd_has_data_or_busy(cmd)) {
        u64 target;
        mmc_data_record* d = cmd->data;
        if (!d) {
            target = (u64)cmd->busy_limit_ms * 1000;
        } else {
            target = DIV_ROUND_UP(d->time_limit_ns, 1000);
            if (h->clock && d->time_limit_clocks)
                target += DIV_ROUND_UP((u64)d->time_limit_clocks * 1000000, h->clock);
        }
        u64 current_us = 8192000 / (h->timeout_clock ? h->timeout_clock : 1);
        count = 0;
        while (current_us < target) {
            current_us <<= 1;
            count++;
            if (count > h->timeout_count_max) {
                // The limit is longer than the hardware can time. Normally the longest count has
                // to do; with this quirk the hardware time-out is switched off and data_watchdog
                // runs on data_time_limit instead.
                if (h->quirks2 & SDHCI_QUIRK2_DISABLE_HW_TIMEOUT) {
                    hw = false;
                    u64 t = target * 1000;
                    if (d) {
                        unsigned clk = h->mmc->actual_clock ? h->mmc->actual_clock : h->clock;
                        unsigned w = h->mmc->ios.data_width;
                        // Time for one block. The width code is a shift: code 2 gives 8 >> 2 = 2
                        // clocks per byte, so 512 bytes at 25 MHz take 1024 clocks, or 40960 ns.
                        u64 xfer = clk ? (u64)d->blksz * (8 >> (w ? w : 0)) * 1000000000ull / clk : 0;
                        h->data_time_limit = t * d->blocks + 2 * xfer;
                    } else {
                        h->data_time_limit = t;
                    }
                    if (h->data_time_limit) h->data_time_limit += 10000000;
                }
                count = h->timeout_count_max;
                break;
            }
        }
    }
    if (!hw) {
        h->ier &= ~SDHCI_INT_DATA_TIMEOUT;
        sdhci_ier_write(h);
        sdhci_wr8(h, h->timeout_count_max, SDHCI_TIMEOUT_CONTROL);
        return;
    }
    if (!(h->ier & SDHCI_INT_DATA_TIMEOUT)) {
        h->ier |= SDHCI_INT_DATA_TIMEOUT;
        sdhci_ier_write(h);
    }
    sdhci_wr8(h, count, SDHCI_TIMEOUT_CONTROL);
}

// --- issuing commands ----------------------------------------------------------------------

static bool sdhci_cmd_issue(sdhci_ctrl* h, mmc_cmd_record* cmd) {
    // Caller holds h->lock. Returns false, with nothing sent, while an inhibit bit is set. The
    // command register is written last: that write starts the command, so sizes, argument, mode
    // and timer must be ready.
    cmd->error = 0;
    if ((h->quirks2 & SDHCI_QUIRK2_STOP_WITH_TC) && cmd->opcode == 12) cmd->flags |= MMC_RSP_BUSY;
    u32 mask = SDHCI_CMD_INHIBIT;
    mmc_req_record* mrq = cmd->mrq;
    bool is_stop = mrq->data && cmd == mrq->data->stop;
    // Data and busy commands also wait for the data lines. A stop command does not, since it must
    // go out while the transfer may still occupy them.
    if (cmd_has_data_or_busy(cmd) && !is_stop) mask |= SDHCI_DATA_INHIBIT;
    if (sdhci_rd32(h, SDHCI_PRESENT_STATE) & mask) return false;
    WARN_ON(h->cmd && h->cmd != cmd);
    h->cmd = cmd;
    h->data_time_limit = 0;
    if (cmd_has_data_or_busy(cmd)) {
        WARN_ON(h->cmd_with_data);
        h->cmd_with_data = cmd;
        if (h->ops->set_timeout) h->ops->set_timeout(h, cmd);
        else sdhci_timeout_count(h, cmd);
    }
    if (cmd->data) {
        sdhci_data_begin(h, cmd->data);
        sdhci_data_setup(h, cmd->data);
        // The boundary code goes above the block size: code 7 with 512 bytes gives 0x7200.
        sdhci_wr16(h, (u16)((h->sdma_boundary_code << 12) | (cmd->data->blksz & 0xfff)), SDHCI_BLOCK_SIZE);
        sdhci_wr16(h, (u16)cmd->data->blocks, SDHCI_BLOCK_COUNT);
    }
    sdhci_wr32(h, cmd->arg, SDHCI_ARGUMENT);
    mmc_data_record* data = cmd->data;
    if (!data) {
        // A command without data must not trigger an automatic one. Opcodes 19 and 21 keep the
        // read mode that sdhci_tuning_send has just written, even on hosts that clear the
        // register.
        if (!(h->quirks2 & SDHCI_QUIRK2_CLEAR_TRANSFERMODE_REG_BEFORE_CMD)) {
            u16 m = sdhci_rd16(h, SDHCI_TRANSFER_MODE);
            sdhci_wr16(h, m & ~(SDHCI_TRNS_AUTO_CMD12 | SDHCI_TRNS_AUTO_CMD23), SDHCI_TRANSFER_MODE);
        } else if (cmd->opcode != 19 && cmd->opcode != 21) {
            sdhci_wr16(h, 0, SDHCI_TRANSFER_MODE);
        }
    } else {
        u16 mode = 0;
        bool multi = cmd->opcode == 18 || cmd->opcode == 25 || data->blocks > 1;
        if (multi) {
            mode = SDHCI_TRNS_BLK_CNT_EN | SDHCI_TRNS_MULTI;
            // Auto-CMD12 is for requests whose length was not fixed by sbc. With sbc and
            // auto-CMD23 the controller sends sbc itself, taking its argument from ARGUMENT2.
            if (!mrq->sbc && (h->flags & SDHCI_AUTO_CMD12) && !mrq->cmd_during_transfer && cmd->opcode != 53)
                mode |= SDHCI_TRNS_AUTO_CMD12;
            else if (mrq->sbc && (h->flags & SDHCI_AUTO_CMD23)) {
                mode |= SDHCI_TRNS_AUTO_CMD23;
                sdhci_wr32(h, mrq->sbc->arg, SDHCI_ARGUMENT2);
            }
        } else if (!(h->quirks2 & SDHCI_QUIRK2_SUPPORT_SINGLE)) {
            mode = SDHCI_TRNS_BLK_CNT_EN;
        }
        if (data->flags & MMC_DATA_READ) mode |= SDHCI_TRNS_READ;
        if (h->flags & SDHCI_REQ_USE_DMA) mode |= SDHCI_TRNS_DMA;
        sdhci_wr16(h, mode, SDHCI_TRANSFER_MODE);
    }
    if ((cmd->flags & MMC_RSP_136) && (cmd->flags & MMC_RSP_BUSY)) {
        WARN_ONCE(1, "Unsupported response type!\n");
        cmd->flags &= ~MMC_RSP_BUSY;
    }
    u16 low;
    if (!(cmd->flags & MMC_RSP_PRESENT)) low = SDHCI_CMD_RESP_NONE;
    else if (cmd->flags & MMC_RSP_136) low = SDHCI_CMD_RESP_LONG;
    else if (cmd->flags & MMC_RSP_BUSY) low = SDHCI_CMD_RESP_SHORT_BUSY;
    else low = SDHCI_CMD_RESP_SHORT;
    if (cmd->flags & MMC_RSP_CRC) low |= SDHCI_CMD_CRC;
    if (cmd->flags & MMC_RSP_OPCODE) low |= SDHCI_CMD_INDEX;
    // Tuning commands have no data record here, yet the card answers them with a data block.
    if (cmd->data || cmd->opcode == 19 || cmd->opcode == 21) low |= SDHCI_CMD_DATA;
    unsigned long timeout;
    // Software limit behind the hardware one. A busy limit of 9500 ms, being over 9000, is rounded
    // up to 10 s plus one, so 11 s.
    if (h->data_time_limit) timeout = jiffies + nsecs_to_jiffies(h->data_time_limit);
    else if (cmd->data || cmd->busy_limit_ms <= 9000) timeout = jiffies + 10 * HZ;
    else timeout = jiffies + (DIV_ROUND_UP(cmd->busy_limit_ms, 1000) + 1) * HZ;
    // Chosen by the request's main command, not by cmd, so that sbc and stop commands arm the
    // timer sdhci_req_retire deletes.
    if (cmd_has_data_or_busy(mrq->cmd)) mod_timer(&h->data_watchdog, timeout);
    else mod_timer(&h->timer, timeout);
    sdhci_wr16(h, (u16)((cmd->opcode << 8) | low), SDHCI_COMMAND);
    return true;
}

// Makes up to 11 tries with sleeps of 1 to 1.25 ms between them. h->lock is released for each
// sleep, so the caller must be able to sleep and must not rely on state read earlier. On false,
// cmd->error is set.
static bool sdhci_cmd_issue_retry(sdhci_ctrl* h, mmc_cmd_record* cmd, unsigned long* flags) {
    bool deferred = h->cmd_deferred == cmd;
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (sdhci_cmd_issue(h, cmd)) {
            if (deferred) h->cmd_deferred = nullptr;
            return true;
        }
        if (attempt == 10) break;
        spin_unlock_irqrestore(&h->lock, *flags);
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
        int present = h->mmc->ops->card_detect_get(h->mmc);
        spin_lock_irqsave(&h->lock, *flags);
        // While the lock was free another path dealt with the deferred command. True tells the
        // caller that nothing is left to issue or retire.
        if (deferred && h->cmd_deferred != cmd) return true;
        if (!present || (h->flags & SDHCI_DEVICE_DEAD)) {
            cmd->error = -ENOMEDIUM;
            return false;
        }
    }
    pr_err("%s: Controller never released inhibit bit(s).\n", hname(h));
    h->mmc->error_counts[MMC_ERR_CTRL_TIMEOUT]++;
    sdhci_dump_registers(h);
    cmd->error = -EIO;
    return false;
}

// --- data phase end ------------------------------------------------------------------------

static void sdhci_data_end(sdhci_ctrl* h, bool from_timer) {
    // Caller holds h->lock and has set data->error on failure. The request goes on with its stop
    // command or is retired here.
    mmc_cmd_record* data_cmd = h->cmd_with_data;
    mmc_data_record* data = h->data;
    h->data = nullptr;
    h->cmd_with_data = nullptr;
    if (data->error) {
        // After an error both lines are reset, unless another command is using the command line
        // and would be cut off.
        if (!h->cmd || h->cmd == data_cmd) sdhci_reset_by_cause(h, RESET_ALL_LINES);
        else sdhci_reset_by_cause(h, RESET_DATA_ONLY);
    }
    // The first bytes of unaligned read segments landed in align_bounce. They are copied to their
    // place here, taking the cells in the order in which sdhci_adma_build handed them out.
    if ((h->flags & (SDHCI_REQ_USE_DMA | SDHCI_USE_ADMA)) == (SDHCI_REQ_USE_DMA | SDHCI_USE_ADMA) &&
        (data->flags & MMC_DATA_READ)) {
        bool has_unaligned = false;
        scatterlist* sg = data->sg;
        for (int i = 0; i < data->sg_count && sg; ++i, sg = sg_next(sg))
            if (sg->dma_address & 3) has_unaligned = true;
        if (has_unaligned) {
            __dma_sync_sg_for_cpu(mmc_dev_of(h), data->sg, (int)data->sg_entries, DMA_DIR_FROM_DEVICE);
            u8* align = (u8*)h->align_bounce;
            sg = data->sg;
            for (int i = 0; i < data->sg_count && sg; ++i, sg = sg_next(sg)) {
                u32 head = (u32)(-(s32)sg->dma_address) & 3;
                if (head) {
                    memcpy(sg_virt(sg), align, head);
                    align += 4;
                }
            }
        }
    }
    data->bytes_done = data->error ? 0 : data->blksz * data->blocks;
    mmc_req_record* mrq = data->mrq;
    // Software sends the stop after a data error, and also when there is neither sbc nor
    // auto-CMD12 to end the transfer. A request with cmd_during_transfer gets none here.
    if (data->stop && !mrq->cmd_during_transfer &&
        ((mrq->sbc && data->error) || (!mrq->sbc && (!(h->flags & SDHCI_AUTO_CMD12) || data->error)))) {
        h->cmd = nullptr;
        if (!sdhci_cmd_issue(h, data->stop)) {
            // The timer path fails the request at once. The interrupt paths leave the stop in
            // cmd_deferred, for which the handler wakes its thread.
            if (from_timer) {
                data->stop->error = -EIO;
                sdhci_req_retire(h, mrq);
            } else {
                WARN_ON(h->cmd_deferred);
                h->cmd_deferred = data->stop;
            }
        }
        return;
    }
    sdhci_req_retire(h, mrq);
}

// --- interrupts ----------------------------------------------------------------------------

static void sdhci_read_response(sdhci_ctrl* h, mmc_cmd_record* cmd) {
    if (cmd->flags & MMC_RSP_136) {
        // The registers hold the lowest word first, resp[] the highest. The controller drops the
        // CRC byte, so the words are shifted up by 8: 0x00112233 followed by 0x44556677 makes
        // resp[0] 0x11223344.
        for (int i = 0; i < 4; ++i) cmd->resp[i] = sdhci_rd32(h, SDHCI_RESPONSE + (3 - i) * 4);
        if (!(h->quirks2 & SDHCI_QUIRK2_RSP_136_HAS_CRC)) {
            for (int i = 0; i < 4; ++i) {
                cmd->resp[i] <<= 8;
                if (i != 3) cmd->resp[i] |= cmd->resp[i + 1] >> 24;
            }
        }
    } else {
        cmd->resp[0] = sdhci_rd32(h, SDHCI_RESPONSE);
    }
}

// Runs once the response is in. A busy command then waits for busy to end, sbc is followed by the
// main command, a data command waits for its data, and others are retired.
static void sdhci_cmd_done(sdhci_ctrl* h) {
    mmc_cmd_record* cmd = h->cmd;
    h->cmd = nullptr;
    if (cmd->flags & MMC_RSP_PRESENT) sdhci_read_response(h, cmd);
    mmc_req_record* mrq = cmd->mrq;
    if (mrq->cmd_during_transfer && cmd == mrq->cmd) complete_all(&mrq->cmd_done);
    // The end of busy comes as a data-end interrupt. If it came first, sdhci_data_irq has cleared
    // cmd_with_data and the request is retired below.
    if (cmd_has_busy(cmd) && !cmd->data && h->cmd_with_data == cmd && !(h->quirks & SDHCI_QUIRK_NO_BUSY_IRQ)) return;
    if (cmd == mrq->sbc) {
        if (!sdhci_cmd_issue(h, mrq->cmd)) {
            WARN_ON(h->cmd_deferred);
            h->cmd_deferred = mrq->cmd;
        }
        return;
    }
    if (h->data && h->data_end_early) {
        sdhci_data_end(h, false);
        return;
    }
    if (!cmd->data) sdhci_req_retire(h, mrq);
}

// intmask_p points at the handler's full mask. Data error bits added there reach sdhci_data_irq in
// the same pass, which is how some command errors take the data error path.
static void sdhci_cmd_irq(sdhci_ctrl* h, u32 intmask, u32* intmask_p) {
    // A failed auto-CMD12 is treated as a data error, whose handling resets the lines and sends a
    // stop.
    if ((intmask & SDHCI_INT_AUTO_CMD_ERR) && h->cmd_with_data && !h->cmd_with_data->mrq->sbc &&
        (h->flags & SDHCI_AUTO_CMD12)) {
        u16 st = sdhci_rd16(h, SDHCI_AUTO_CMD_STATUS);
        *intmask_p |= (st & SDHCI_AUTO_CMD_TIMEOUT) ? SDHCI_INT_DATA_TIMEOUT : SDHCI_INT_DATA_CRC;
        return;
    }
    if (!h->cmd) {
        // With a reset pending, late interrupts of the failed command are expected.
        if (!h->reset_pending) {
            pr_err("%s: Got command interrupt 0x%08x even though no command operation was in progress.\n", hname(h),
                   intmask);
            h->mmc->error_counts[MMC_ERR_UNEXPECTED_IRQ]++;
            sdhci_dump_registers(h);
        }
        return;
    }
    if (intmask & 0x000f0000u) {
        mmc_cmd_record* cmd = h->cmd;
        if (intmask & SDHCI_INT_TIMEOUT) {
            cmd->error = -ETIMEDOUT;
            h->mmc->error_counts[MMC_ERR_CMD_TIMEOUT]++;
        } else {
            cmd->error = -EILSEQ;
            if (cmd->opcode != 19 && cmd->opcode != 21) h->mmc->error_counts[MMC_ERR_CMD_CRC]++;
        }
        // Only the response was bad, so the card may have begun the transfer. The data error path
        // ends it, with the stop command if there is one.
        if (cmd->data && (intmask & (SDHCI_INT_CRC | SDHCI_INT_TIMEOUT)) == SDHCI_INT_CRC) {
            h->cmd = nullptr;
            *intmask_p |= SDHCI_INT_DATA_CRC;
            return;
        }
        sdhci_req_retire(h, cmd->mrq);
        return;
    }
    if (intmask & SDHCI_INT_AUTO_CMD_ERR) {
        mmc_req_record* mrq = h->cmd->mrq;
        u16 st = sdhci_rd16(h, SDHCI_AUTO_CMD_STATUS);
        int err = (st & SDHCI_AUTO_CMD_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
        h->mmc->error_counts[MMC_ERR_AUTO_CMD]++;
        if (mrq->sbc && (h->flags & SDHCI_AUTO_CMD23)) {
            mrq->sbc->error = err;
            sdhci_req_retire(h, mrq);
            return;
        }
    }
    if (intmask & SDHCI_INT_RESPONSE) sdhci_cmd_done(h);
}

// Moves one block through the 32-bit buffer register, lowest byte first. The word and its byte
// count outlive a segment, so a word may span two. A 6-byte block takes two accesses: a read drops
// the upper half of the second word, a write sends it as 0.
static void sdhci_pio_block(sdhci_ctrl* h, bool read) {
    u32 blksz = h->data->blksz;
    size_t left = blksz;
    u32 word = 0;
    unsigned have = 0;
    while (left) {
        BUG_ON(!sg_miter_next(&h->sg_miter));
        size_t len = min(left, h->sg_miter.length);
        u8* buf = (u8*)h->sg_miter.addr;
        left -= len;
        // Tells the iterator how much was used, so the next block can go on in the middle of a
        // segment.
        h->sg_miter.consumed = len;
        for (size_t i = 0; i < len; ++i) {
            if (read) {
                if (!have) {
                    word = sdhci_rd32(h, SDHCI_BUFFER);
                    have = 4;
                }
                buf[i] = (u8)word;
                word >>= 8;
                have--;
            } else {
                word |= (u32)buf[i] << (have * 8);
                if (++have == 4 || (left == 0 && i + 1 == len)) {
                    sdhci_wr32(h, word, SDHCI_BUFFER);
                    word = 0;
                    have = 0;
                }
            }
        }
    }
    sg_miter_stop(&h->sg_miter);
}

static void sdhci_pio_run(sdhci_ctrl* h) {
    bool read = h->data->flags & MMC_DATA_READ;
    u32 mask = read ? SDHCI_DATA_AVAILABLE : SDHCI_SPACE_AVAILABLE;
    // With this quirk the ready bit is not waited for when one block is left: any set
    // present-state bit will do.
    if ((h->quirks & SDHCI_QUIRK_BROKEN_SMALL_PIO) && h->blocks == 1) mask = ~0u;
    while (h->blocks && (sdhci_rd32(h, SDHCI_PRESENT_STATE) & mask)) {
        if (h->quirks & SDHCI_QUIRK_PIO_NEEDS_DELAY) udelay(100);
        sdhci_pio_block(h, read);
        h->blocks--;
    }
}

static void sdhci_adma_show_error(sdhci_ctrl* h) {
    u8* d = (u8*)h->adma_descs;
    for (;;) {
        u16 attr = (u16)(d[0] | d[1] << 8);
        u16 len = (u16)(d[2] | d[3] << 8);
        u32 addr = (u32)d[4] | (u32)d[5] << 8 | (u32)d[6] << 16 | (u32)d[7] << 24;
        unsigned long long at = (unsigned long long)h->adma_descs_dma + (unsigned long long)(d - (u8*)h->adma_descs);
        if (h->desc_size == 12) {
            u32 hi = (u32)d[8] | (u32)d[9] << 8 | (u32)d[10] << 16 | (u32)d[11] << 24;
            pr_err("%s: sdhci: %08llx: DMA 0x%08x%08x, LEN 0x%04x, Attr=0x%02x\n", hname(h), at, hi, addr, len, attr);
        } else {
            pr_err("%s: sdhci: %08llx: DMA 0x%08x, LEN 0x%04x, Attr=0x%02x\n", hname(h), at, addr, len, attr);
        }
        d += h->desc_size;
        if ((attr & 0x02) || d >= (u8*)h->adma_descs + h->adma_descs_size) break;
    }
}

static void sdhci_data_irq(sdhci_ctrl* h, u32 intmask) {
    if (!h->data) {
        // Without a data record this is a tuning block, the end or time-out of a busy command, or
        // a stray. Tuning is known by the opcode in the command register, as sdhci_tuning_send
        // clears h->cmd.
        u16 cmdreg = sdhci_rd16(h, SDHCI_COMMAND);
        unsigned idx = (cmdreg >> 8) & 0x3f;
        if ((intmask & SDHCI_INT_DATA_AVAIL) && (idx == 19 || idx == 21)) {
            h->tuning_finished = true;
            wake_up(&h->buf_ready_int);
            return;
        }
        mmc_cmd_record* dc = h->cmd_with_data;
        if (dc && cmd_has_busy(dc)) {
            if (intmask & SDHCI_INT_DATA_TIMEOUT) {
                h->cmd_with_data = nullptr;
                dc->error = -ETIMEDOUT;
                h->mmc->error_counts[MMC_ERR_DAT_TIMEOUT]++;
                sdhci_req_retire(h, dc->mrq);
                return;
            }
            if (intmask & SDHCI_INT_DATA_END) {
                h->cmd_with_data = nullptr;
                // Busy ended before the response was handled. As cmd_with_data is now null,
                // sdhci_cmd_done will retire the request.
                if (h->cmd == dc) return;
                sdhci_req_retire(h, dc->mrq);
                return;
            }
        }
        if (!h->reset_pending) {
            pr_err("%s: Got data interrupt 0x%08x even though no data operation was in progress.\n", hname(h),
                   intmask);
            h->mmc->error_counts[MMC_ERR_UNEXPECTED_IRQ]++;
            sdhci_dump_registers(h);
        }
        return;
    }
    mmc_data_record* data = h->data;
    u16 cmdreg = sdhci_rd16(h, SDHCI_COMMAND);
    unsigned idx = (cmdreg >> 8) & 0x3f;
    // The first cause that matches sets the error, a time-out before the others. Errors of opcodes
    // 19 and 21 are not counted, since failed samples are a normal part of tuning.
    if (intmask & SDHCI_INT_DATA_TIMEOUT) {
        data->error = -ETIMEDOUT;
        h->mmc->error_counts[MMC_ERR_DAT_TIMEOUT]++;
    } else if (intmask & SDHCI_INT_DATA_END_BIT) {
        data->error = -EILSEQ;
        if (idx != 19 && idx != 21) h->mmc->error_counts[MMC_ERR_DAT_CRC]++;
    } else if ((intmask & (SDHCI_INT_DATA_CRC | SDHCI_INT_TUNING_ERROR)) && idx != 14) {
        data->error = -EILSEQ;
        // The tuned sampling point no longer fits, so bit 0x80, which marks it as valid, is
        // cleared.
        if (intmask & SDHCI_INT_TUNING_ERROR)
            sdhci_wr16(h, sdhci_rd16(h, SDHCI_HOST_CONTROL2) & ~0x80, SDHCI_HOST_CONTROL2);
        if (idx != 19 && idx != 21) h->mmc->error_counts[MMC_ERR_DAT_CRC]++;
    } else if (intmask & SDHCI_INT_ADMA_ERROR) {
        pr_err("%s: ADMA error: 0x%08x\n", hname(h), intmask & SDHCI_INT_DATA_MASK);
        sdhci_dump_registers(h);
        sdhci_adma_show_error(h);
        h->mmc->error_counts[MMC_ERR_ADMA]++;
        data->error = -EIO;
        if (h->ops->adma_error_hook) h->ops->adma_error_hook(h, intmask);
    }
    if (data->error) {
        sdhci_data_end(h, false);
        return;
    }
    if ((intmask & (SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL)) && h->blocks) sdhci_pio_run(h);
    if (intmask & SDHCI_INT_DMA_END) {
        // SDMA pauses at each 512 KiB boundary until the next address is written. From start
        // 0x10001000 with nothing counted yet, next is 0x10080000 and bytes_done becomes 0x7f000.
        // The boundary must match sdma_boundary_code.
        dma_addr_t start = h->bounce_buffer ? h->bounce_dma : data->sg->dma_address;
        u32 boundary = 512 * 1024;
        dma_addr_t next = ((start + data->bytes_done) & ~(dma_addr_t)(boundary - 1)) + boundary;
        data->bytes_done = (u32)(next - start);
        sdhci_wr32(h, (u32)next, SDHCI_DMA_ADDRESS);
    }
    if (intmask & SDHCI_INT_DATA_END) {
        // The data ended before the command's response was handled. Retiring now would lose the
        // response, so sdhci_cmd_done finishes the transfer.
        if (h->cmd == h->cmd_with_data) h->data_end_early = 1;
        else sdhci_data_end(h, false);
    }
}

static irqreturn_t sdhci_interrupt(int, void* cookie) {
    auto* h = (sdhci_ctrl*)cookie;
    irqreturn_t result = IRQ_UNCLAIMED;
    spin_lock(&h->lock);
    u32 intmask = sdhci_rd32(h, SDHCI_INT_STATUS);
    // The line is shared: no bits means another device raised it, and all ones is what a vanished
    // device reads as.
    if (!intmask || intmask == 0xffffffffu) {
        spin_unlock(&h->lock);
        return IRQ_UNCLAIMED;
    }
    u32 unexpected = 0;
    int loops = 16;
    do {
        if (h->ops->irq_hook) {
            // When the glue has consumed all bits, continue goes to the loop test, which ends the
            // loop.
            intmask = h->ops->irq_hook(h, intmask);
            if (!intmask) continue;
        }
        // Acknowledged before handling, so that a new event sets its bit again and the re-read
        // below sees it.
        sdhci_wr32(h, intmask & SDHCI_INT_ACK_MASK, SDHCI_INT_STATUS);
        if (intmask & SDHCI_INT_CD_MASK) {
            u32 present = sdhci_rd32(h, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT;
            // The opposite event is enabled before the second acknowledge, so a status that stays
            // set for the present state cannot keep interrupting. The rest is left to the thread,
            // which may sleep.
            h->ier &= ~SDHCI_INT_CD_MASK;
            h->ier |= present ? SDHCI_INT_CARD_REMOVE : SDHCI_INT_CARD_INSERT;
            sdhci_ier_write(h);
            sdhci_wr32(h, intmask & SDHCI_INT_CD_MASK, SDHCI_INT_STATUS);
            h->irq_bits_for_thread |= intmask & SDHCI_INT_CD_MASK;
            result = IRQ_WAKE_THREAD;
        }
        // Commands come first, because sdhci_cmd_irq may add data error bits that the next test
        // must see.
        if (intmask & SDHCI_INT_CMD_MASK) sdhci_cmd_irq(h, intmask & SDHCI_INT_CMD_MASK, &intmask);
        if (intmask & SDHCI_INT_DATA_MASK) sdhci_data_irq(h, intmask & SDHCI_INT_DATA_MASK);
        if (intmask & SDHCI_INT_BUS_POWER) pr_err("%s: Card is consuming too much power!\n", hname(h));
        if ((intmask & SDHCI_INT_RETUNE) && h->mmc->tuning_periodic) h->mmc->tuning_needed = 1;
        if ((intmask & SDHCI_INT_CARD_INT) && (h->ier & SDHCI_INT_CARD_INT)) {
            // Masked until sdhci_sdio_irq_ack, since the card holds its interrupt until it has
            // been served.
            h->ier &= ~SDHCI_INT_CARD_INT;
            sdhci_ier_write(h);
            sdio_irq_kick(h->mmc);
        }
        if (intmask & SDHCI_INT_UNEXPECTED) {
            unexpected |= intmask & SDHCI_INT_UNEXPECTED;
            sdhci_wr32(h, intmask & SDHCI_INT_UNEXPECTED, SDHCI_INT_STATUS);
        }
        if (result == IRQ_UNCLAIMED) result = IRQ_CLAIMED;
        intmask = sdhci_rd32(h, SDHCI_INT_STATUS);
    } while (intmask && --loops);
    mmc_req_record* complete_now[2] = {};
    for (int i = 0; i < 2; ++i) {
        mmc_req_record* mrq = h->done_reqs[i];
        if (!mrq) continue;
        // Resets, unmapping and bounce copies are left to the thread. Other requests leave their
        // slots under the lock and are completed after it is released.
        if (h->reset_pending || h->defer_done_always || (mrq->data && mrq->data->host_cookie == 2)) {
            result = IRQ_WAKE_THREAD;
        } else {
            h->done_reqs[i] = nullptr;
            complete_now[i] = mrq;
        }
    }
    if (h->cmd_deferred) result = IRQ_WAKE_THREAD;
    spin_unlock(&h->lock);
    for (mmc_req_record* mrq : complete_now)
        if (mrq) sdhci_complete_req(h, mrq);
    if (unexpected) {
        pr_err("%s: Unexpected interrupt 0x%08x.\n", hname(h), unexpected);
        h->mmc->error_counts[MMC_ERR_UNEXPECTED_IRQ]++;
        sdhci_dump_registers(h);
    }
    return result;
}

static irqreturn_t sdhci_interrupt_thread(int, void* cookie) {
    auto* h = (sdhci_ctrl*)cookie;
    while (sdhci_req_complete_one(h)) {
    }
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    if (mmc_cmd_record* cmd = h->cmd_deferred) {
        if (!sdhci_cmd_issue_retry(h, cmd, &flags)) sdhci_req_retire_queue(h, cmd->mrq);
    }
    // Taken and cleared under one lock, so a card event raised later is kept for the next run.
    u32 bits = h->irq_bits_for_thread;
    h->irq_bits_for_thread = 0;
    spin_unlock_irqrestore(&h->lock, flags);
    if (bits & SDHCI_INT_CD_MASK) {
        if (h->mmc->ops->card_change_event) h->mmc->ops->card_change_event(h->mmc);
        mmc_slot_changed(h->mmc, msecs_to_jiffies(200));
    }
    return IRQ_CLAIMED;
}

// --- watchdogs -----------------------------------------------------------------------------

static void sdhci_timer_fn(wheel_timer* t) {
    sdhci_ctrl* h = container_of(t, sdhci_ctrl, timer);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    // The interrupt may have ended the command just before this took the lock. Data and busy
    // commands belong to data_watchdog.
    if (h->cmd && !cmd_has_data_or_busy(h->cmd)) {
        pr_err("%s: Timeout waiting for hardware cmd interrupt.\n", hname(h));
        h->mmc->error_counts[MMC_ERR_REQ_TIMEOUT]++;
        sdhci_dump_registers(h);
        h->cmd->error = -ETIMEDOUT;
        sdhci_req_retire_queue(h, h->cmd->mrq);
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

static void sdhci_data_watchdog_fn(wheel_timer* t) {
    sdhci_ctrl* h = container_of(t, sdhci_ctrl, data_watchdog);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    if (h->data || h->cmd_with_data || (h->cmd && cmd_has_data_or_busy(h->cmd))) {
        pr_err("%s: Timeout waiting for hardware interrupt.\n", hname(h));
        h->mmc->error_counts[MMC_ERR_REQ_TIMEOUT]++;
        sdhci_dump_registers(h);
        if (h->data) {
            h->data->error = -ETIMEDOUT;
            // This may send a stop command; the request is then not parked yet, and the queued
            // work finds nothing to complete.
            sdhci_data_end(h, true);
            queue_work(h->done_wq, &h->done_work);
        } else if (h->cmd_with_data) {
            h->cmd_with_data->error = -ETIMEDOUT;
            sdhci_req_retire_queue(h, h->cmd_with_data->mrq);
        } else {
            h->cmd->error = -ETIMEDOUT;
            sdhci_req_retire_queue(h, h->cmd->mrq);
        }
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

// --- MMC host operations -------------------------------------------------------------------

static sdhci_ctrl* mmc_sdhci(mmc_host* mmc) { return (sdhci_ctrl*)mmc_host_private(mmc); }

// The order matters: a dead controller reports no card so that requests fail, and the controller's
// own bit is asked last. Broken detection reports a card.
static int sdhci_card_detect_get(mmc_host* mmc) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (h->flags & SDHCI_DEVICE_DEAD) return 0;
    if (mmc->caps & MMC_CAP_NONREMOVABLE) return 1;
    if (mmc_slot_gpio_has_cd(mmc)) return mmc_slot_gpio_cd_read(mmc);
    if (h->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION) return 1;
    return !!(sdhci_rd32(h, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT);
}

static int sdhci_read_only_get(mmc_host* mmc) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (h->flags & SDHCI_DEVICE_DEAD) return 0;
    if (h->ops->ro_hook) return h->ops->ro_hook(h);
    int ro;
    // The controller's bit is set for a writable card, hence the negation. A GPIO error, or any
    // GPIO value with caps_word2 bit 0x800, skips the inversion quirk.
    if (mmc_slot_gpio_has_ro(mmc)) {
        ro = mmc_slot_gpio_ro_read(mmc);
        if (ro < 0 || (mmc->caps_word2 & 0x800)) return ro;
    } else {
        ro = !(sdhci_rd32(h, SDHCI_PRESENT_STATE) & SDHCI_WRITE_PROTECT);
    }
    if (h->quirks & SDHCI_QUIRK_INVERTED_WRITE_PROTECT) ro = !ro;
    return ro;
}

static int sdhci_card_busy_test(mmc_host* mmc) {
    return !(sdhci_rd32(mmc_sdhci(mmc), SDHCI_PRESENT_STATE) & SDHCI_DATA_0_LVL);
}

static void sdhci_request(mmc_host* mmc, mmc_req_record* mrq) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    // Asked before the lock is taken, as reading a detect GPIO may sleep.
    int present = mmc->ops->card_detect_get(mmc);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    sdhci_led(h, true);
    if (!present || (h->flags & SDHCI_DEVICE_DEAD)) {
        mrq->cmd->error = -ENOMEDIUM;
        sdhci_req_retire_queue(h, mrq);
    } else {
        // sbc goes out first as its own command unless the controller sends it; sdhci_cmd_done
        // then issues the main command.
        mmc_cmd_record* cmd = (mrq->sbc && !(h->flags & SDHCI_AUTO_CMD23)) ? mrq->sbc : mrq->cmd;
        // No interrupt follows a command that was never sent, so the work item completes the
        // request.
        if (!sdhci_cmd_issue_retry(h, cmd, &flags)) sdhci_req_retire_queue(h, mrq);
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

static void sdhci_req_pre(mmc_host* mmc, mmc_req_record* mrq) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (!mrq->data) return;
    mrq->data->host_cookie = 0;
    // Maps ahead of the request, going by the DMA choice of the last one. A failure needs no
    // handling: the cookie stays 0 and sdhci_data_setup maps again.
    if ((h->flags & SDHCI_REQ_USE_DMA) && !h->bounce_buffer) sdhci_dma_map_data(h, mrq->data, 1);
}

static void sdhci_req_post(mmc_host* mmc, mmc_req_record* mrq, int) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    mmc_data_record* d = mrq->data;
    if (d && d->host_cookie) dma_unmap_scatterlist(mmc_dev_of(h), d->sg, (int)d->sg_entries, data_dir(d), 0);
    if (d) d->host_cookie = 0;
}

// If both pointers belong to one request, the first retirement clears both, so it is not retired
// twice.
static void sdhci_fail_pending(sdhci_ctrl* h) {
    if (h->cmd_with_data) {
        h->cmd_with_data->error = -ENOMEDIUM;
        sdhci_req_retire_queue(h, h->cmd_with_data->mrq);
    }
    if (h->cmd) {
        h->cmd->error = -ENOMEDIUM;
        sdhci_req_retire_queue(h, h->cmd->mrq);
    }
}

static void sdhci_card_change_event(mmc_host* mmc) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (h->ops->card_event_hook) h->ops->card_event_hook(h);
    int present = mmc->ops->card_detect_get(mmc);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    if ((h->cmd || h->cmd_with_data) && !present) {
        pr_err("%s: Card removed during transfer!\n", hname(h));
        pr_err("%s: Resetting controller.\n", hname(h));
        // The lines are reset before the requests are failed, so the controller is stopped when
        // their memory is handed back.
        sdhci_soft_reset_bits(h, SDHCI_RESET_CMD);
        sdhci_soft_reset_bits(h, SDHCI_RESET_DATA);
        if (h->data) {
            h->data->error = -ENOMEDIUM;
            h->data = nullptr;
        }
        sdhci_fail_pending(h);
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

// Also the acknowledge hook: the interrupt handler masks the card interrupt, and this turns it on
// again.
static void sdhci_enable_sdio_irq(mmc_host* mmc, int enable) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    if (!(h->flags & SDHCI_DEVICE_DEAD)) {
        if (enable) h->ier |= SDHCI_INT_CARD_INT;
        else h->ier &= ~SDHCI_INT_CARD_INT;
        sdhci_ier_write(h);
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

static void sdhci_sdio_irq_ack(mmc_host* mmc) { sdhci_enable_sdio_irq(mmc, 1); }

static void sdhci_card_reset_hw(mmc_host* mmc) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (h->ops->reset_hw) h->ops->reset_hw(h);
}

// --- bus settings --------------------------------------------------------------------------

// Preset-value mode on or off (3.00 and later hosts, only on a change).
static void sdhci_preset_switch(sdhci_ctrl* h, bool on) {
    // presets_on mirrors bit 0x8000, so a call without a change costs no register access.
    if (h->version < 2 || h->presets_on == on) return;
    u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2);
    sdhci_wr16(h, on ? (c2 | 0x8000) : (c2 & ~0x8000), SDHCI_HOST_CONTROL2);
    if (on) h->flags |= SDHCI_PV_ENABLED;
    else h->flags &= ~SDHCI_PV_ENABLED;
    h->presets_on = on;
}

// The preset-value register of the host's current timing.
static u16 sdhci_preset_value(sdhci_ctrl* h) {
    unsigned reg;
    switch (h->timing) {
    case MMC_TIMING_MMC_HS: case MMC_TIMING_SD_HS: reg = 0x64; break;
    case MMC_TIMING_UHS_SDR12: reg = 0x66; break;
    case MMC_TIMING_UHS_SDR25: reg = 0x68; break;
    case MMC_TIMING_UHS_SDR50: reg = 0x6a; break;
    case MMC_TIMING_UHS_SDR104: case MMC_TIMING_MMC_HS200: reg = 0x6c; break;
    case MMC_TIMING_UHS_DDR50: case MMC_TIMING_MMC_DDR52: reg = 0x6e; break;
    case MMC_TIMING_MMC_HS400: case MMC_TIMING_UHS2_SPEED_A: case MMC_TIMING_UHS2_SPEED_A_HD:
    case MMC_TIMING_UHS2_SPEED_B: case MMC_TIMING_UHS2_SPEED_B_HD: reg = 0x74; break;
    default:
        pr_warn("%s: Invalid UHS-I mode selected\n", hname(h));
        reg = 0x66;
        break;
    }
    return sdhci_rd16(h, reg);
}

// Returns the register bits for the fastest rate not above clock, as far as the divider range
// allows, and that rate in *actual. From version 2 the divider is 1 or an even number up to 2046,
// before that a power of two up to 256. In preset mode clock is ignored.
u16 sdhci_clock_divider(sdhci_ctrl* h, unsigned clock, unsigned* actual) {
    unsigned div, field, mode = 0;
    if (h->version >= 2 && h->presets_on) {
        // The controller takes the divider from the preset; the clock
        // control register only carries it.
        u16 cur = sdhci_rd16(h, SDHCI_CLOCK_CONTROL);
        u16 pre = sdhci_preset_value(h);
        field = pre & 0x3ff;
        // In programmable mode the field is the divider minus 1; otherwise it is half the divider,
        // with 0 for undivided.
        if (h->clock_multiplier && (pre & 0x400)) {
            mode = SDHCI_PROG_CLOCK_MODE;
            div = field + 1;
            *actual = h->base_clock_hz * h->clock_multiplier / div;
        } else {
            div = field ? 2 * field : 1;
            *actual = h->base_clock_hz / div;
        }
        return (u16)(cur | ((field & 0xff) << 8) | ((field >> 2) & 0xc0) | mode);
    }
    if (h->version < 2) {
        if (clock >= h->base_clock_hz) div = 1;
        else {
            // For 400 kHz from 50 MHz, 64 gives 781250 Hz and 128 gives 390625 Hz, so div is 128
            // and field 64.
            for (div = 2; div < 256; div *= 2)
                if (h->base_clock_hz / div <= clock) break;
        }
        field = div >> 1;
        *actual = h->base_clock_hz / div;
    } else {
        bool done = false;
        if (h->clock_multiplier) {
            // Tried first for its finer steps. If even 1024 leaves the clock too fast, the plain
            // divider below is used.
            for (div = 1; div <= 1024; ++div)
                if (h->base_clock_hz * h->clock_multiplier / div <= clock) break;
            if (div <= 1024) {
                field = div - 1;
                mode = SDHCI_PROG_CLOCK_MODE;
                *actual = h->base_clock_hz * h->clock_multiplier / div;
                done = true;
            }
        }
        if (!done) {
            if (clock >= h->base_clock_hz) div = 1;
            else if (clock >= h->base_clock_hz / 2) div = 2;
            else {
                // Here 400 kHz from 50 MHz gives div 126, 396825 Hz and field 63.
                for (div = 4; div < 2046; div += 2)
                    if (h->base_clock_hz / div <= clock) break;
            }
            field = div >> 1;
            *actual = h->base_clock_hz / div;
            if (!field && (h->quirks2 & 0x8000) && h->base_clock_hz <= 25000000) field = 1;
        }
    }
    // The low eight bits of the field go to bits 8 to 15, the top two to bits 6 and 7: 0x101
    // becomes 0x0140.
    return (u16)(((field & 0xff) << 8) | ((field >> 2) & 0xc0) | mode);
}

void sdhci_clock_set(sdhci_ctrl* h, unsigned clock) {
    // The clock is stopped before the divider changes, and the card gets it only once the internal
    // clock is stable. Clock 0, or a time-out, leaves the card clock off. h->clock is the caller's
    // to update.
    h->mmc->actual_clock = 0;
    sdhci_wr16(h, 0, SDHCI_CLOCK_CONTROL);
    if (!clock) return;
    unsigned actual = 0;
    u16 clk = sdhci_clock_divider(h, clock, &actual);
    h->mmc->actual_clock = actual;
    clk |= SDHCI_CLOCK_INT_EN;
    sdhci_wr16(h, clk, SDHCI_CLOCK_CONTROL);
    ktime_t deadline = ktime_get() + 150 * 1000000LL;
    for (;;) {
        bool late = ktime_get() > deadline;
        clk = sdhci_rd16(h, SDHCI_CLOCK_CONTROL);
        if (clk & SDHCI_CLOCK_INT_STABLE) break;
        if (late) {
            pr_err("%s: Internal clock never stabilised.\n", hname(h));
            h->mmc->error_counts[MMC_ERR_CTRL_TIMEOUT]++;
            sdhci_dump_registers(h);
            return;
        }
        udelay(10);
    }
    sdhci_wr16(h, clk | SDHCI_CLOCK_CARD_EN, SDHCI_CLOCK_CONTROL);
}

static void sdhci_power_set(sdhci_ctrl* h, u8 mode, unsigned short vdd) {
    u8 pwr = 0;
    if (mode != MMC_POWER_OFF) {
        // vdd is a bit number in the voltage masks of sdhci_ctrl_setup: 7 is in 0x80, 17 and 18 in
        // 0x60000, 20 and 21 in 0x300000.
        switch (vdd) {
        case 7: case 8: pwr = SDHCI_POWER_180; break;
        case 17: case 18: pwr = SDHCI_POWER_300; break;
        case 20: case 21: case 22: case 23: pwr = SDHCI_POWER_330; break;
        default: WARN(1, "%s: Invalid vdd %#x\n", hname(h), vdd); break;
        }
    }
    // Writing an unchanged voltage again would cycle the card's power.
    if (h->pwr == pwr) return;
    h->pwr = pwr;
    if (!pwr) {
        sdhci_wr8(h, 0, SDHCI_POWER_CONTROL);
        return;
    }
    // Power goes off before a new voltage is chosen. Quirks skip that step, or select the voltage
    // in a write before the power bit.
    if (!(h->quirks & SDHCI_QUIRK_SINGLE_POWER_WRITE)) sdhci_wr8(h, 0, SDHCI_POWER_CONTROL);
    if (h->quirks & SDHCI_QUIRK_NO_SIMULT_VDD_AND_POWER) sdhci_wr8(h, pwr, SDHCI_POWER_CONTROL);
    sdhci_wr8(h, pwr | SDHCI_POWER_ON, SDHCI_POWER_CONTROL);
    if (h->quirks & SDHCI_QUIRK_DELAY_AFTER_POWER) udelay(10000);
}

void sdhci_width_set(sdhci_ctrl* h, int width) {
    u8 ctrl = sdhci_rd8(h, SDHCI_HOST_CONTROL);
    if (width == MMC_BUS_WIDTH_8) {
        ctrl &= ~SDHCI_CTRL_4BITBUS;
        ctrl |= SDHCI_CTRL_8BITBUS;
    } else {
        if (h->mmc->caps & MMC_CAP_8_BIT_DATA) ctrl &= ~SDHCI_CTRL_8BITBUS;
        if (width == MMC_BUS_WIDTH_4) ctrl |= SDHCI_CTRL_4BITBUS;
        else ctrl &= ~SDHCI_CTRL_4BITBUS;
    }
    sdhci_wr8(h, ctrl, SDHCI_HOST_CONTROL);
}

void sdhci_uhs_mode_set(sdhci_ctrl* h, unsigned timing) {
    u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2) & ~0x7;
    switch (timing) {
    case 4: c2 |= 1; break;
    case 5: c2 |= 2; break;
    case 6: case 9: c2 |= 3; break;
    case 7: case 8: c2 |= 4; break;
    case 10: c2 |= 5; break;
    default: break;
    }
    sdhci_wr16(h, c2, SDHCI_HOST_CONTROL2);
}

static void sdhci_bus_apply(mmc_host* mmc, mmc_bus_settings* ios) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    if (ios->power_state == MMC_POWER_UNDEFINED || (h->flags & SDHCI_DEVICE_DEAD)) return;
    bool turning_on = !h->clock && ios->clock;
    if (ios->power_state == MMC_POWER_OFF) {
        // No signals during the reset. The card-detect bits are then chosen anew from the present
        // state; if they differ from the old ones, the card changed unnoticed and a rescan is
        // requested.
        sdhci_wr32(h, 0, SDHCI_SIGNAL_ENABLE);
        u32 old = h->ier & SDHCI_INT_CD_MASK;
        sdhci_ctrl_init(h);
        sdhci_card_detect_irqs(h, true);
        if ((h->ier & SDHCI_INT_CD_MASK) != old) mmc_slot_changed(mmc, msecs_to_jiffies(200));
    } else if (ios->power_state == MMC_POWER_UP && h->version >= 2 && !(h->quirks2 & 0x8)) {
        // Leaves the last card's preset mode, so that the divider follows ios->clock again.
        sdhci_preset_switch(h, false);
    }
    if (!ios->clock || ios->clock != h->clock) {
        h->ops->clock_hook(h, ios->clock);
        h->clock = ios->clock;
        if ((h->quirks & SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK) && h->clock) {
            // With this quirk the time-out counter runs on the card clock, so its limit moves with
            // it: at 25 MHz, 2^27 / 25000 = 5368 ms.
            h->timeout_clock = (mmc->actual_clock ? mmc->actual_clock : h->clock) / 1000;
            unsigned cnt = h->ops->timeout_count_hook ? h->ops->timeout_count_hook(h) : 1u << 27;
            mmc->busy_timeout_limit = cnt / h->timeout_clock;
        }
    }
    if (h->ops->power_hook) h->ops->power_hook(h, ios->power_state, ios->vdd);
    else sdhci_power_set(h, ios->power_state, ios->vdd);
    if (h->ops->power_mode_hook) h->ops->power_mode_hook(h, ios->power_state);
    h->ops->width_hook(h, ios->data_width);
    // Only the clock came back and the timing is the same, so the rest would rewrite known
    // settings and stop the clock again. Not taken while presets have yet to be enabled or,
    // without presets, when the driver type differs.
    if (turning_on && ios->timing == h->timing && h->version >= 2 &&
        (h->presets_on || (((h->quirks2 & 0x8) || ios->timing < 3 || ios->timing > 8) && ios->drive_type == h->drive_type)))
        return;
    u8 ctrl = sdhci_rd8(h, SDHCI_HOST_CONTROL);
    if (!(h->quirks & SDHCI_QUIRK_NO_HISPD_BIT)) {
        u8 t = ios->timing;
        if (t == 1 || t == 2 || (t >= 4 && t <= 10)) ctrl |= SDHCI_CTRL_HISPD;
        else ctrl &= ~SDHCI_CTRL_HISPD;
    }
    if (h->version < 2) {
        sdhci_wr8(h, ctrl, SDHCI_HOST_CONTROL);
        return;
    }
    u16 clk = sdhci_rd16(h, SDHCI_CLOCK_CONTROL);
    // The card clock is off while timing and driver strength change; the clock hook at the end
    // starts it again.
    if (clk & SDHCI_CLOCK_CARD_EN) sdhci_wr16(h, clk & ~SDHCI_CLOCK_CARD_EN, SDHCI_CLOCK_CONTROL);
    sdhci_wr8(h, ctrl, SDHCI_HOST_CONTROL);
    if (!h->presets_on) {
        // The driver type goes into bits 4 and 5, so type 2 is 0x20. With presets on, the
        // controller chooses it.
        u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2) & ~0x30;
        if (ios->drive_type <= 3) c2 |= (u16)(ios->drive_type == 0 ? 0 : ios->drive_type == 1 ? 0x10 : ios->drive_type == 2 ? 0x20 : 0x30);
        else pr_warn("%s: invalid driver type, default to driver type B\n", hname(h));
        sdhci_wr16(h, c2, SDHCI_HOST_CONTROL2);
        h->drive_type = ios->drive_type;
    }
    h->ops->uhs_mode_hook(h, ios->timing);
    h->timing = ios->timing;
    if (!(h->quirks2 & 0x8) && ios->timing >= MMC_TIMING_UHS_SDR12 && ios->timing <= MMC_TIMING_MMC_DDR52) {
        // The UHS timings run on the controller's preset values, which
        // also choose the driver strength.
        sdhci_preset_switch(h, true);
        u16 pre = sdhci_preset_value(h);
        // Passed back so that later calls compare with the type actually in use.
        ios->drive_type = (u8)(pre >> 14);
        h->drive_type = ios->drive_type;
    }
    h->ops->clock_hook(h, h->clock);
}

static int sdhci_signalling_switch(mmc_host* mmc, mmc_bus_settings* ios) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    // Hosts before version 2 have nothing to switch, which counts as success.
    if (h->version < 2) return 0;
    u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2);
    switch (ios->signal_level) {
    case MMC_SIGNAL_VOLTAGE_330:
        if (!(h->flags & SDHCI_SIGNALING_330)) return -EINVAL;
        sdhci_wr16(h, c2 & ~0x8, SDHCI_HOST_CONTROL2);
        usleep_range_state(5000, 5500, TASK_UNINTERRUPTIBLE);
        // After the 5 ms wait the bit is read back; if it is set, the switch did not hold.
        if (sdhci_rd16(h, SDHCI_HOST_CONTROL2) & 0x8) {
            pr_warn("%s: 3.3V regulator output did not become stable\n", hname(h));
            return -EAGAIN;
        }
        return 0;
    case MMC_SIGNAL_VOLTAGE_180:
        if (!(h->flags & SDHCI_SIGNALING_180)) return -EINVAL;
        sdhci_wr16(h, c2 | 0x8, SDHCI_HOST_CONTROL2);
        if (h->ops->signalling_hook) h->ops->signalling_hook(h);
        if (!(sdhci_rd16(h, SDHCI_HOST_CONTROL2) & 0x8)) {
            pr_warn("%s: 1.8V regulator output did not become stable\n", hname(h));
            return -EAGAIN;
        }
        return 0;
    case MMC_SIGNAL_VOLTAGE_120:
        return (h->flags & SDHCI_SIGNALING_120) ? 0 : -EINVAL;
    }
    return 0;
}

// One tuning command: the controller takes the card's tuning block itself
// and raises only buffer read ready.  False when it did not arrive.
static bool sdhci_tuning_send(sdhci_ctrl* h, u32 opcode) {
    mmc_host* mmc = h->mmc;
    // The command lives on this stack, so h->cmd is cleared and the timer deleted before the lock
    // is released after sending.
    mmc_cmd_record cmd{};
    mmc_req_record mrq{};
    cmd.opcode = opcode;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    cmd.mrq = &mrq;
    mrq.cmd = &cmd;
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    u16 blksz = opcode == 21 && mmc->ios.data_width == MMC_BUS_WIDTH_8 ? 128 : 64;
    sdhci_wr16(h, (u16)((h->sdma_boundary_code << 12) | blksz), SDHCI_BLOCK_SIZE);
    sdhci_wr16(h, SDHCI_TRNS_READ, SDHCI_TRANSFER_MODE);
    if (!sdhci_cmd_issue_retry(h, &cmd, &flags)) {
        spin_unlock_irqrestore(&h->lock, flags);
        return false;
    }
    h->cmd = nullptr;
    timer_delete(&h->timer);
    // Cleared under the lock that the interrupt handler also takes, so a block arriving right
    // after the command is not missed.
    h->tuning_finished = false;
    spin_unlock_irqrestore(&h->lock, flags);
    wait_event_timeout(h->buf_ready_int, h->tuning_finished, msecs_to_jiffies(50));
    return h->tuning_finished;
}

static int sdhci_tuning_loop(sdhci_ctrl* h, u32 opcode) {
    for (u32 i = 0; i < h->tuning_loops; ++i) {
        if (!sdhci_tuning_send(h, opcode)) {
            // No block came back: give up on this tuning.
            sdhci_wr16(h, sdhci_rd16(h, SDHCI_HOST_CONTROL2) & ~0xc0, SDHCI_HOST_CONTROL2);
            unsigned long flags;
            spin_lock_irqsave(&h->lock, flags);
            sdhci_soft_reset_bits(h, SDHCI_RESET_CMD);
            sdhci_soft_reset_bits(h, SDHCI_RESET_DATA);
            sdhci_wr32(h, h->ier, SDHCI_INT_ENABLE);
            sdhci_wr32(h, h->ier, SDHCI_SIGNAL_ENABLE);
            spin_unlock_irqrestore(&h->lock, flags);
            mmc_cmd_abort_tuning(h->mmc, opcode);
            return -ETIMEDOUT;
        }
        for (int ms = 0; ms < h->tuning_wait; ++ms) udelay(1000);
        // Bit 0x40 stays set while the controller wants more blocks. Once it clears, 0x80 tells
        // whether a sampling point was found. Running out of loops counts as failure.
        u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2);
        if (!(c2 & 0x40)) {
            if (c2 & 0x80) return 0;
            break;
        }
    }
    pr_info("%s: Tuning failed, falling back to fixed sampling clock\n", hname(h));
    // Clearing both bits returns the controller to its fixed sampling clock.
    sdhci_wr16(h, sdhci_rd16(h, SDHCI_HOST_CONTROL2) & ~0xc0, SDHCI_HOST_CONTROL2);
    return -EAGAIN;
}

static int sdhci_tuning_execute(mmc_host* mmc, u32 opcode) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    // Only kind 0 relies on the periodic timer; the other kinds get 0, as does HS200 when tuned on
    // the way to HS400.
    unsigned period = h->tuning_kind == 0 ? h->tuning_interval : 0;
    bool hs400_prepared = h->flags & SDHCI_HS400_TUNING;
    switch (h->timing) {
    case MMC_TIMING_MMC_HS200:
        if (hs400_prepared) period = 0;
        break;
    case MMC_TIMING_UHS_SDR50:
        // SDR50 is tuned only if the capabilities ask for it; returning 0 without tuning counts as
        // success.
        if (h->flags & SDHCI_SDR50_NEEDS_TUNING) break;
        h->flags &= ~SDHCI_HS400_TUNING;
        return 0;
    case MMC_TIMING_UHS_SDR104:
    case MMC_TIMING_UHS_DDR50:
        break;
    case MMC_TIMING_MMC_HS400:
        h->flags &= ~SDHCI_HS400_TUNING;
        return -EINVAL;
    default:
        h->flags &= ~SDHCI_HS400_TUNING;
        return 0;
    }
    int err;
    if (h->ops->tuning_execute) {
        err = h->ops->tuning_execute(h, opcode);
    } else {
        mmc->tuning_period_s = (int)period;
        // A negative value means not chosen yet: opcode 19 then waits 1 ms after each block,
        // others not at all.
        if (h->tuning_wait < 0) h->tuning_wait = opcode == 19 ? 1 : 0;
        unsigned long flags;
        spin_lock_irqsave(&h->lock, flags);
        u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2) | 0x40;
        if (h->quirks2 & 0x1000) c2 |= 0x80;
        sdhci_wr16(h, c2, SDHCI_HOST_CONTROL2);
        // Only buffer read ready may interrupt during tuning. ier is left unchanged, so it can be
        // written back afterwards.
        sdhci_wr32(h, SDHCI_INT_DATA_AVAIL, SDHCI_INT_ENABLE);
        sdhci_wr32(h, SDHCI_INT_DATA_AVAIL, SDHCI_SIGNAL_ENABLE);
        spin_unlock_irqrestore(&h->lock, flags);
        // The outcome is kept in tuning_status; the caller gets 0 even after a fall-back to the
        // fixed clock.
        h->tuning_status = sdhci_tuning_loop(h, opcode);
        spin_lock_irqsave(&h->lock, flags);
        sdhci_wr32(h, h->ier, SDHCI_INT_ENABLE);
        sdhci_wr32(h, h->ier, SDHCI_SIGNAL_ENABLE);
        spin_unlock_irqrestore(&h->lock, flags);
        err = 0;
    }
    // The flag is good for one tuning, so each way out clears it.
    h->flags &= ~SDHCI_HS400_TUNING;
    return err;
}

static int sdhci_hs400_tuning_prepare(mmc_host* mmc, mmc_bus_settings*) {
    sdhci_ctrl* h = mmc_sdhci(mmc);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    h->flags |= SDHCI_HS400_TUNING;
    spin_unlock_irqrestore(&h->lock, flags);
    return 0;
}

// --- allocation, set-up, registration ------------------------------------------------------

sdhci_ctrl* sdhci_ctrl_create(device* dev, size_t priv_size) {
    // The core's state and the glue's data behind it live in the mmc_host's private area, which is
    // freed with the device. ops, regs_base and irq must be set before sdhci_ctrl_add.
    mmc_host* mmc = devm_mmc_host_create(dev, (int)(sizeof(sdhci_ctrl) + priv_size));
    if (!mmc) return (sdhci_ctrl*)ERR_PTR(-ENOMEM);
    sdhci_ctrl* h = mmc_sdhci(mmc);
    h->mmc = mmc;
    mmc_host_ops_table* o = &h->mmc_host_ops;
    o->req_post = sdhci_req_post;
    o->req_pre = sdhci_req_pre;
    o->request = sdhci_request;
    o->bus_apply_hook = sdhci_bus_apply;
    o->read_only_get = sdhci_read_only_get;
    o->card_detect_get = sdhci_card_detect_get;
    o->enable_sdio_irq = sdhci_enable_sdio_irq;
    o->sdio_irq_ack = sdhci_sdio_irq_ack;
    o->signalling_switch = sdhci_signalling_switch;
    o->card_busy_test = sdhci_card_busy_test;
    o->tuning_execute = sdhci_tuning_execute;
    o->hs400_tuning_prepare = sdhci_hs400_tuning_prepare;
    o->card_reset_hw = sdhci_card_reset_hw;
    o->card_change_event = sdhci_card_change_event;
    mmc->ops = o;
    spin_lock_init(&h->lock);
    h->flags = SDHCI_SIGNALING_330;
    h->timeout_count_max = 14;
    h->adma_max_len = 65536;
    h->tuning_wait = -1;
    h->tuning_loops = 40;
    // Code 7 is the 512 KiB boundary that sdhci_data_irq computes with; the two must change
    // together.
    h->sdma_boundary_code = 7;
    // 128 segments of two descriptors, head and body, plus the end descriptor.
    h->adma_descs_count = 257;
    h->done_work_run = sdhci_done_work;
    h->irq_thread_run = sdhci_interrupt_thread;
    h->dma_addr_mask = ~0ull;
    return h;
}

static void sdhci_caps_read(sdhci_ctrl* h) {
    if (h->caps_read_done) return;
    h->caps_read_done = true;
    // The parameters are applied before the reset, so that reset quirks already hold for it.
    if (debug_quirks) h->quirks = debug_quirks;
    if (debug_quirks2) h->quirks2 = debug_quirks2;
    sdhci_full_reset(h);
    h->version = sdhci_rd16(h, SDHCI_HOST_VERSION) & 0xff;
    h->caps = sdhci_rd32(h, SDHCI_CAPABILITIES);
    // Older hosts get 0, which turns off the features tested through caps_high in
    // sdhci_ctrl_setup.
    h->caps_high = h->version >= 2 ? sdhci_rd32(h, SDHCI_CAPABILITIES_1) : 0;
}

static void sdhci_adma_free(sdhci_ctrl* h) {
    // The alignment cells and the descriptor table are one allocation. Clearing the pointers lets
    // a second call do nothing.
    if (h->align_bounce) {
        dma_free_coherent(mmc_dev_of(h), h->align_bounce_size + h->adma_descs_size, h->align_bounce,
                          h->align_bounce_dma);
        h->align_bounce = h->adma_descs = nullptr;
    }
}

static void sdhci_unmap_bounce_buffer(void* data) {
    sdhci_ctrl* h = (sdhci_ctrl*)data;
    dma_unmap_phys(mmc_dev_of(h), h->bounce_dma, h->bounce_size, DMA_DIR_BOTH, 0);
}

// A single-segment (SDMA) host moves a whole multi-segment request through
// one buffer instead of one segment per command.
static void sdhci_bounce_buffer_setup(sdhci_ctrl* h) {
    mmc_host* mmc = h->mmc;
    device* dev = mmc_dev_of(h);
    u32 size = mmc->req_size_limit < 65536 ? mmc->req_size_limit : 65536;
    void* buf = devm_kmalloc(dev, size, GFP_KERNEL);
    if (!buf) {
        pr_err("%s: failed to allocate %u bytes for bounce buffer, falling back to single segments\n", hname(h), size);
        return;
    }
    dma_addr_t dma = dma_map_single(dev, buf, size, DMA_DIR_BOTH, 0);
    if (dma == DMA_ADDR_INVALID) {
        devm_kfree(dev, buf);
        return;
    }
    h->bounce_buffer = buf;
    h->bounce_dma = dma;
    h->bounce_size = size;
    // Managed resources are released in reverse order, so the buffer is unmapped before it is
    // freed. If the action cannot be added, both steps are done here.
    if (devm_add_action(dev, sdhci_unmap_bounce_buffer, h)) {
        sdhci_unmap_bounce_buffer(h);
        devm_kfree(dev, buf);
        h->bounce_buffer = nullptr;
        return;
    }
    // A 64 KiB buffer allows 128 segments of at least one 512-byte sector.
    mmc->max_segs = size / 512;
    mmc->req_size_limit = size;
    mmc->seg_size_limit = size;
    pr_info("%s bounce up to %u segments into one, max segment size %u bytes\n", hname(h), mmc->max_segs, size);
}

// Turns capabilities and quirks into flags and limits for the MMC core. The DMA mode is settled
// first because the size limits depend on it. Failures free the ADMA memory themselves.
static int sdhci_ctrl_setup(sdhci_ctrl* h) {
    mmc_host* mmc = h->mmc;
    device* dev = mmc_dev_of(h);
    if (h->mmc->supply.io_supply == 0) mmc_supply_lookup(h->mmc);
    sdhci_caps_read(h);
    if (h->version > 5)
        pr_err("%s: Unknown controller version (%d). You may experience problems.\n", hname(h), h->version);
    // The capabilities offer a DMA mode, and quirks force or forbid it. With neither flag left the
    // host runs by PIO.
    if ((h->quirks & 0x2) || (h->caps & 0x00400000u)) h->flags |= SDHCI_USE_SDMA;
    if (h->version != 0 && (h->caps & 0x00080000u)) h->flags |= SDHCI_USE_ADMA;
    if (h->quirks & SDHCI_QUIRK_BROKEN_DMA) h->flags &= ~SDHCI_USE_SDMA;
    if (h->quirks & SDHCI_QUIRK_BROKEN_ADMA) h->flags &= ~SDHCI_USE_ADMA;
    if (h->caps & 0x10000000u) h->flags |= SDHCI_USE_64_BIT_DMA;
    if (h->flags & SDHCI_USE_64_BIT_DMA) h->flags &= ~SDHCI_USE_SDMA;
    if (h->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) {
        int fail = 0;
        if (h->ops->dma_mask_hook) {
            fail = h->ops->dma_mask_hook(h);
        } else {
            if (h->quirks2 & SDHCI_QUIRK2_BROKEN_64_BIT_DMA) h->flags &= ~SDHCI_USE_64_BIT_DMA;
            // sdhci_data_setup writes 32-bit addresses, so the memory must lie within that range.
            if (dma_set_mask(dev, 0xffffffffull)) {
                pr_warn("%s: Failed to set 32-bit DMA mask.\n", hname(h));
                fail = 1;
            } else {
                dma_set_coherent_mask(dev, 0xffffffffull);
            }
        }
        if (!fail && h->ops->dma_enable_hook) fail = h->ops->dma_enable_hook(h);
        if (fail) {
            pr_warn("%s: No suitable DMA available - falling back to PIO\n", hname(h));
            h->flags &= ~(SDHCI_USE_SDMA | SDHCI_USE_ADMA);
        }
    }
    if (h->flags & SDHCI_USE_ADMA) {
        h->desc_size = (h->flags & SDHCI_USE_64_BIT_DMA) ? 12 : 8;
        // 257 descriptors take 2056 bytes at 8 each or 3084 at 12. The 512 bytes before them are
        // 128 alignment cells, one for each segment.
        h->adma_descs_size = h->desc_size * h->adma_descs_count;
        h->align_bounce_size = 512;
        dma_addr_t dma;
        void* buf = dma_alloc_coherent(dev, h->align_bounce_size + h->adma_descs_size, &dma, GFP_KERNEL);
        if (!buf) {
            pr_warn("%s: Unable to allocate ADMA buffers - falling back to standard DMA\n", hname(h));
            h->flags &= ~SDHCI_USE_ADMA;
        } else if ((dma + h->align_bounce_size) & 7) {
            pr_warn("%s: unable to allocate aligned ADMA descriptor\n", hname(h));
            dma_free_coherent(dev, h->align_bounce_size + h->adma_descs_size, buf, dma);
            h->flags &= ~SDHCI_USE_ADMA;
        } else {
            h->align_bounce = buf;
            h->align_bounce_dma = dma;
            h->adma_descs = (u8*)buf + h->align_bounce_size;
            h->adma_descs_dma = dma + h->align_bounce_size;
        }
    }
    // With PIO the CPU moves the data, so the device puts no limit on addresses and the mask is
    // all ones.
    if (!(h->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA))) dev->dma_mask = &h->dma_addr_mask;
    // The field is in MHz, eight bits wide from version 2 on and six before: 50 gives 50000000 Hz.
    h->base_clock_hz = ((h->caps >> 8) & (h->version >= 2 ? 0xff : 0x3f)) * 1000000;
    if (!h->base_clock_hz || (h->quirks & SDHCI_QUIRK_CAP_CLOCK_BASE_BROKEN)) {
        if (!h->ops->max_clock_hook) {
            pr_err("%s: Hardware doesn't specify base clock frequency.\n", hname(h));
            sdhci_adma_free(h);
            return -ENODEV;
        }
        h->base_clock_hz = h->ops->max_clock_hook(h);
    }
    h->clock_multiplier = (h->caps_high >> 16) & 0xff;
    // The register holds the multiplier minus 1, with 0 for none.
    if (h->clock_multiplier) h->clock_multiplier += 1;
    // The largest divider sets the slowest rate: from 50 MHz, 2046 gives 24437 Hz and 256 gives
    // 195312 Hz.
    if (h->ops->min_clock_hook) mmc->clock_min_hz = h->ops->min_clock_hook(h);
    else mmc->clock_min_hz = h->base_clock_hz / (h->version >= 2 ? 2046 : 256);
    u32 max = h->base_clock_hz;
    if (h->version >= 2 && h->clock_multiplier && !h->ops->min_clock_hook) max *= h->clock_multiplier;
    if (!mmc->clock_max_hz || mmc->clock_max_hz > max) mmc->clock_max_hz = max;
    if (!(h->quirks & SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK)) {
        // timeout_clock is in kHz, and bit 0x80 says the field is in MHz: 0xb2 gives 50 * 1000.
        // The default 2^27 clocks then allow 134217728 / 50000 = 2684 ms of busy.
        u32 tc = h->caps & 0x3f;
        if (h->caps & 0x80) tc *= 1000;
        if (!tc && h->ops->timeout_clock_hook) tc = DIV_ROUND_UP(h->ops->timeout_clock_hook(h), 1000);
        if (!tc && !h->timeout_clock) {
            pr_err("%s: Hardware doesn't specify timeout clock frequency.\n", hname(h));
            sdhci_adma_free(h);
            return -ENODEV;
        }
        if (!h->timeout_clock) h->timeout_clock = tc;
        unsigned cnt = h->ops->timeout_count_hook ? h->ops->timeout_count_hook(h) : 1u << 27;
        mmc->busy_timeout_limit =
            ((h->quirks2 & SDHCI_QUIRK2_DISABLE_HW_TIMEOUT) && !h->ops->timeout_count_hook) ? 0 : cnt / h->timeout_clock;
    }
    mmc->caps |= 0x40000008u;
    mmc->caps_word2 |= 0x20000u;
    if (h->quirks & SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12) h->flags |= SDHCI_AUTO_CMD12;
    if (h->version >= 2 && (h->flags & SDHCI_USE_ADMA) && !(h->quirks2 & SDHCI_QUIRK2_ACMD23_BROKEN))
        h->flags |= SDHCI_AUTO_CMD23;
    // The wider and faster modes also go from caps_high, or the code below would add them again.
    if (h->quirks & SDHCI_QUIRK_FORCE_1_BIT_DATA) {
        h->caps_high &= ~0x7u;
        mmc->caps_word2 &= ~0x00118060u;
        mmc->caps &= ~0x001f3800u;
    } else {
        mmc->caps |= MMC_CAP_4_BIT_DATA;
    }
    if (h->quirks2 & 0x2) mmc->caps &= ~0x40000000u;
    if (h->caps & 0x00200000u) mmc->caps |= MMC_CAP_SD_HIGHSPEED | MMC_CAP_MMC_HIGHSPEED;
    if ((h->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION) && !(mmc->caps & MMC_CAP_NONREMOVABLE))
        mmc->caps |= MMC_CAP_NEEDS_POLL;
    // sdhci_dt_properties sets bit 0x4 for "no-1-8-v". The modes concerned must go before
    // capabilities are derived from caps_high below.
    if (h->quirks2 & 0x4) {
        h->caps_high &= ~0x7u;
        mmc->caps_word2 &= ~0x108020u;
        mmc->caps &= ~0x001f1000u;
    }
    if (h->caps_high & 0x7) mmc->caps |= 0x30000u;
    if (h->caps_high & 0x2) {
        mmc->caps |= 0xc0000u;
        if (!(h->quirks2 & 0x40)) mmc->caps_word2 |= 0x60u;
    } else if (h->caps_high & 0x1) {
        mmc->caps |= 0x40000u;
    }
    mmc->caps_word2 &= ~0x10040u;
    if ((h->caps_high & 0x4) && !(h->quirks2 & 0x80)) mmc->caps |= 0x100000u;
    if (h->caps_high & 0x2000) h->flags |= SDHCI_SDR50_NEEDS_TUNING;
    if (h->caps_high & 0x10) mmc->caps |= 0x800000u;
    if (h->caps_high & 0x20) mmc->caps |= 0x1000000u;
    if (h->caps_high & 0x40) mmc->caps |= 0x2000000u;
    // The retuning period doubles with each step: 1 is 1 s, 4 is 8 s, and 0 means none.
    unsigned n = (h->caps_high >> 8) & 0xf;
    h->tuning_interval = n ? 1u << (n - 1) : 0;
    h->tuning_kind = (h->caps_high >> 14) & 3;
    // One byte for each voltage, in steps of 4 mA: 0x32 means 200 mA.
    u32 ocr = 0, curr = sdhci_rd32(h, SDHCI_MAX_CURRENT);
    if (h->caps & 0x01000000u) {
        ocr |= 0x300000u;
        mmc->current_limit_330 = (curr & 0xff) * 4;
    }
    if (h->caps & 0x02000000u) {
        ocr |= 0x60000u;
        mmc->current_limit_300 = ((curr >> 8) & 0xff) * 4;
    }
    if (h->caps & 0x04000000u) {
        ocr |= 0x80u;
        mmc->current_limit_180 = ((curr >> 16) & 0xff) * 4;
    }
    // A mask already set wins, then ocr_limit_mask, then the capabilities. SD cards lose the 0x80
    // range unless ocr_supported_sd is given.
    if (!mmc->ocr_supported) mmc->ocr_supported = h->ocr_limit_mask ? h->ocr_limit_mask : ocr;
    mmc->ocr_supported_sdio = mmc->ocr_supported & (h->ocr_supported_sdio ? h->ocr_supported_sdio : ~0u);
    mmc->ocr_supported_sd = h->ocr_supported_sd ? (mmc->ocr_supported & h->ocr_supported_sd)
                                                : (mmc->ocr_supported & ~0x80u);
    mmc->ocr_supported_mmc = mmc->ocr_supported & (h->ocr_supported_mmc ? h->ocr_supported_mmc : ~0u);
    if (!mmc->ocr_supported) {
        pr_err("%s: Hardware doesn't report any support voltages.\n", hname(h));
        sdhci_adma_free(h);
        return -ENODEV;
    }
    if ((mmc->caps & 0x1f1000u) || (mmc->caps_word2 & 0x8020u)) h->flags |= SDHCI_SIGNALING_180;
    mmc->req_size_limit = 524288;
    mmc->max_segs = 128;
    // SDMA takes a single address, so one segment, and the request must fit the largest mapping
    // the DMA layer can make.
    if ((h->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) == SDHCI_USE_SDMA) {
        mmc->max_segs = 1;
        size_t lim = dma_largest_mapping_size(dev);
        if (lim && lim < mmc->req_size_limit) mmc->req_size_limit = (u32)lim;
    }
    if (h->flags & SDHCI_USE_ADMA) {
        // 65536 would be written as length 0, which these hosts cannot take, so segments stay
        // below it.
        if (h->quirks & SDHCI_QUIRK_BROKEN_ADMA_ZEROLEN_DESC) {
            mmc->seg_size_limit = 65535;
            h->adma_max_len = 65532;
        } else {
            mmc->seg_size_limit = 65536;
        }
    } else {
        mmc->seg_size_limit = mmc->req_size_limit;
    }
    // Field values 0, 1 and 2 mean 512, 1024 and 2048 bytes.
    unsigned blk = (h->caps >> 16) & 3;
    if (h->quirks & SDHCI_QUIRK_FORCE_BLK_SZ_2048) blk = 2;
    if (blk == 3) {
        pr_warn("%s: Invalid maximum block size, assuming 512 bytes\n", hname(h));
        blk = 0;
    }
    mmc->blk_size_limit = 512u << blk;
    mmc->blk_count_limit = (h->quirks & SDHCI_QUIRK_NO_MULTIBLOCK) ? 1 : 65535;
    // Comes last, as it starts from the limits above and replaces them; its failure is not an
    // error.
    if (mmc->max_segs == 1 && !(h->quirks2 & SDHCI_QUIRK2_NO_BOUNCE_BUFFER)) sdhci_bounce_buffer_setup(h);
    return 0;
}

static int sdhci_ctrl_register(sdhci_ctrl* h) {
    mmc_host* mmc = h->mmc;
    // What the interrupt handler uses must exist before request_threaded_irq, because a shared
    // line can call it at once.
    h->done_wq = alloc_workqueue_noprof("sdhci", 0x1a, 0);
    if (!h->done_wq) return -ENOMEM;
    INIT_WORK(&h->done_work, h->done_work_run);
    timer_setup(&h->timer, sdhci_timer_fn, 0);
    timer_setup(&h->data_watchdog, sdhci_data_watchdog_fn, 0);
    init_waitqueue_head(&h->buf_ready_int);
    sdhci_ctrl_init(h);
    int err = request_threaded_irq((unsigned)h->irq, sdhci_interrupt, h->irq_thread_run, IRQ_REQ_SHARED,
                                   mmc_hostname(mmc), h);
    if (err) {
        pr_err("%s: Failed to request IRQ %d: %d\n", hname(h), h->irq, err);
        destroy_workqueue(h->done_wq);
        return err;
    }
    err = mmc_host_register(mmc);
    if (err) {
        // The controller is silenced before its handler goes, and the work queue is destroyed
        // last.
        sdhci_full_reset(h);
        sdhci_wr32(h, 0, SDHCI_INT_ENABLE);
        sdhci_wr32(h, 0, SDHCI_SIGNAL_ENABLE);
        free_irq((unsigned)h->irq, h);
        destroy_workqueue(h->done_wq);
        return err;
    }
    const char* how = (h->flags & SDHCI_USE_ADMA) ? ((h->flags & SDHCI_USE_64_BIT_DMA) ? "ADMA 64-bit" : "ADMA")
                      : (h->flags & SDHCI_USE_SDMA) ? "DMA"
                                                    : "PIO";
    pr_info("%s: SDHCI controller on %s [%s] using %s\n", hname(h), h->glue_name, dev_name(mmc->parent), how);
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    // Card events are enabled only now that the MMC host is registered to receive them.
    sdhci_card_detect_irqs(h, true);
    spin_unlock_irqrestore(&h->lock, flags);
    return 0;
}

static void sdhci_ctrl_cleanup(sdhci_ctrl* h) { sdhci_adma_free(h); }

int sdhci_ctrl_add(sdhci_ctrl* h) {
    int err = sdhci_ctrl_setup(h);
    if (err) return err;
    err = sdhci_ctrl_register(h);
    // Only a failed registration needs this; sdhci_ctrl_setup frees its own memory on failure.
    if (err) sdhci_ctrl_cleanup(h);
    return err;
}

// dead means the hardware no longer answers: no interrupt will end the pending requests, so they
// are failed by hand, and the reset is left out.
void sdhci_ctrl_remove(sdhci_ctrl* h, bool dead) {
    mmc_host* mmc = h->mmc;
    if (dead) {
        unsigned long flags;
        spin_lock_irqsave(&h->lock, flags);
        h->flags |= SDHCI_DEVICE_DEAD;
        if (h->cmd || h->cmd_with_data) {
            pr_err("%s: Controller removed during  transfer!\n", hname(h));
            sdhci_fail_pending(h);
        }
        spin_unlock_irqrestore(&h->lock, flags);
    }
    sdhci_card_detect_irqs(h, false);
    // Interrupts still work here, so that requests in progress can finish.
    mmc_host_unregister(mmc);
    if (!dead) sdhci_full_reset(h);
    sdhci_wr32(h, 0, SDHCI_INT_ENABLE);
    sdhci_wr32(h, 0, SDHCI_SIGNAL_ENABLE);
    free_irq((unsigned)h->irq, h);
    // With the handler gone, the _sync form also waits for a running timer, which may still queue
    // work. So the queue goes after the timers, and the DMA memory last.
    timer_delete_sync(&h->timer);
    timer_delete_sync(&h->data_watchdog);
    destroy_workqueue(h->done_wq);
    sdhci_adma_free(h);
}
