// The OHCI controller driver: endpoint and transfer descriptors, the
// control and bulk lists and the 32-branch interrupt tree, the done queue,
// the interrupt handler, the I/O watchdog, the root hub, and controller
// set-up, start and stop.
#include <asm/barrier.h>
#include <asm/io.h>
#include <orvex/delay.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../core/hub.h"
#include "hlwd_bounce.h"
#include "ohci.h"

// Turns URBs into chains of transfer descriptors that the controller walks on its own, and turns
// what it reports back into URB results. ohci_queue_urb hangs a URB's TDs on its endpoint's ED;
// the interrupt handler gathers finished TDs on a done list, and ohci_work empties that list and
// then completes pending unlinks. o->lock guards the schedules and both lists, and is dropped
// while a URB is given back, so state read before a giveback may have changed after it.
// ohci_init_controller must run before ohci_start_controller.
static bool no_handshake;
// With this set, ohci_init_controller skips the firmware takeover even when OHCI_CTRL_IR is on, so
// it neither waits nor resets the bus at that point.
module_param_named_prefix("ohci_hcd", no_handshake, no_handshake, bool, 0);
static bool distrust_firmware;
// Adds OHCI_QUIRK_HUB_POWER at set-up, which makes ohci_start_controller set RH_A_NPS: the ports
// then count as having no power switching.
module_param_named_prefix("ohci_hcd", distrust_firmware, distrust_firmware, bool, 0);

// The HCCA, EDs and TDs are little-endian; this processor is big-endian.
static inline u32 hc32(u32 x) { return __builtin_bswap32(x); }

// Indexed by the 4-bit condition code of a TD or an isochronous packet; code 4, a stall, gives
// -EPIPE. Codes 14 and 15 mark a descriptor the controller has not accessed, and ohci_update_urb
// uses neither of them as a result.
const int ohci_cc_status[16] = {
    0, -EILSEQ, -EPROTO, -EILSEQ, -EPIPE, -ETIME, -EPROTO, -EPROTO,
    -EOVERFLOW, -EREMOTEIO, -EIO, -EIO, -ECOMM, -ENOSR, -EALREADY, -EALREADY,
};

// The access itself is big-endian, so the value is swapped unless the quirk says the registers are
// big-endian too. The barriers keep register accesses in order with the descriptor writes in
// memory around them.
u32 ohci_read_reg(ohci_ctrl* o, unsigned reg) {
    mb();
    u32 v = in_be32(o->regs + reg);
    if (!(o->quirks & OHCI_QUIRK_BE_MMIO)) v = __builtin_bswap32(v);
    mb();
    return v;
}

void ohci_write_reg(ohci_ctrl* o, u32 value, unsigned reg) {
    mb();
    out_be32(o->regs + reg, (o->quirks & OHCI_QUIRK_BE_MMIO) ? value : __builtin_bswap32(value));
    mb();
}

// The controller writes the frame number into the HCCA, so this costs no register read. It wraps
// at 65536; compare two of them with tick_before, not with a plain less-than.
static u16 ohci_frame_no(ohci_ctrl* o) { return (u16)hc32(o->hcca[0x80 / 4]); }
// Compares across the wrap as long as the two are less than 32768 frames apart: a = 0xfffe and b =
// 1 differ by 0xfffd, which is -3 as s16, so a is before b.
static bool tick_before(u16 a, u16 b) { return (s16)(a - b) < 0; }
static device* ohci_dev(ohci_ctrl* o) { return o->hcd->self.controller; }

// --- descriptors ---------------------------------------------------------------------------------

static unsigned td_hash_bucket(dma_addr_t dma) { return (((u32)dma & ~0x1fu) ^ ((u32)dma >> 6)) & (TD_HASH_SIZE - 1); }

// Finds the driver's TD for a bus address the controller reported. TDs are 32-byte aligned, so the
// low five bits can be dropped. A TD enters the hash in ohci_fill_td, so one that was allocated
// but never filled is not found here.
static ohci_td* dma_to_td(ohci_ctrl* o, dma_addr_t dma) {
    dma &= ~(dma_addr_t)0x1f;
    for (ohci_td* td = o->td_hash[td_hash_bucket(dma)]; td; td = td->td_hash)
        if (td->td_dma == dma) return td;
    return nullptr;
}

// A TD is two allocations: the part the controller reads, from the DMA pool, and the driver's own
// record. If the second fails the first is given back, so the caller gets a whole TD or null.
ohci_td* ohci_alloc_td(ohci_ctrl* o, gfp_t flags) {
    dma_addr_t dma;
    auto* hw = (ohci_td_hw*)dma_pool_alloc(o->td_pool, flags, &dma);
    if (!hw) return nullptr;
    memset(hw, 0, sizeof(*hw));
    auto* td = (ohci_td*)kmem_cache_zalloc(o->td_cache, flags);
    if (!td) {
        dma_pool_free(o->td_pool, hw, dma);
        return nullptr;
    }
    td->hw = hw;
    td->td_dma = dma;
    hw->hwNextTD = hc32((u32)dma);
    INIT_LIST_HEAD(&td->td_list);
    if (dma < 0x10000000) dev_warn(ohci_dev(o), "td %p %p %pad in MEM1\n", td, hw, &dma);
    return td;
}

// Takes null, and also a TD that was never hashed: the walk then reaches the end of the bucket and
// nothing is unchained. The failure path of ohci_queue_urb and URBs with missed packets rely on
// this.
void ohci_free_td(ohci_ctrl* o, ohci_td* td) {
    if (!td) return;
    ohci_td** prev = &o->td_hash[td_hash_bucket(td->td_dma)];
    while (*prev && *prev != td) prev = &(*prev)->td_hash;
    if (*prev) *prev = td->td_hash;
    dma_pool_free(o->td_pool, td->hw, td->td_dma);
    kmem_cache_free(o->td_cache, td);
}

ohci_ed* ohci_alloc_ed(ohci_ctrl* o, gfp_t flags) {
    dma_addr_t dma;
    auto* hw = (ohci_ed_hw*)dma_pool_alloc(o->ed_pool, flags, &dma);
    if (!hw) return nullptr;
    memset(hw, 0, sizeof(*hw));
    auto* ed = (ohci_ed*)kmem_cache_zalloc(o->ed_cache, flags);
    if (!ed) {
        dma_pool_free(o->ed_pool, hw, dma);
        return nullptr;
    }
    ed->hw = hw;
    ed->dma = dma;
    INIT_LIST_HEAD(&ed->td_list);
    INIT_LIST_HEAD(&ed->in_use_list);
    if (dma < 0x10000000) dev_warn(ohci_dev(o), "ed %p %pad in MEM1\n", ed, &dma);
    return ed;
}

void ohci_free_ed(ohci_ctrl* o, ohci_ed* ed) {
    if (!ed) return;
    dma_pool_free(o->ed_pool, ed->hw, ed->dma);
    kmem_cache_free(o->ed_cache, ed);
}

// --- schedules ---------------------------------------------------------------------------------

static int ohci_balance(ohci_ctrl* o, unsigned interval, unsigned load) {
    // Finds the least loaded slot below the interval whose whole branch still has room. Slot i
    // stands for i, i + interval and so on: with interval 8, slot 3 also means 11, 19 and 27, and
    // each of them must stay within 900 with the new load added. If none fits, the negative start
    // value is returned as the error.
    int branch = -28;
    for (unsigned i = 0; i < interval; ++i) {
        if (branch >= 0 && o->load[branch] <= o->load[i]) continue;
        unsigned j;
        for (j = i; j < NUM_INTS; j += interval)
            if (o->load[j] + load > 900) break;
        if (j < NUM_INTS) continue;
        branch = (int)i;
    }
    return branch;
}

// Enters the ED in each slot of its branch, both in the driver's list and in the controller's.
// Since the chains merge, a later slot may already reach this ED through a shared tail; the walk
// then stops on it and only the slot's load is raised.
static void periodic_link(ohci_ctrl* o, ohci_ed* ed) {
    for (unsigned i = ed->branch; i < NUM_INTS; i += ed->interval) {
        ohci_ed** prev = &o->periodic[i];
        u32* prev_p = &o->hcca[i];
        ohci_ed* here = *prev;
        // Longer intervals first; the chains of the slots share their tails.
        while (here && ed != here) {
            if (ed->interval > here->interval) break;
            prev = &here->ed_next;
            prev_p = &here->hw->hwNextED;
            here = *prev;
        }
        if (ed != here) {
            ed->ed_next = here;
            // The ED must point onwards before anything points to it, because the controller may
            // be walking this chain; hence the barrier before the two links are set.
            if (here) ed->hw->hwNextED = *prev_p;
            wmb();
            *prev = ed;
            *prev_p = hc32((u32)ed->dma);
            wmb();
        }
        o->load[i] += ed->load;
    }
    // The bandwidth is an average per frame, so the load is divided by the interval.
    // periodic_unlink subtracts the same quotient, which keeps the sum balanced as long as load
    // and interval stay unchanged while linked.
    o->hcd->self.bandwidth_allocated += ed->load / ed->interval;
}

// Undoes periodic_link slot by slot. Where the chains share a tail, the first slot's pass already
// removed the ED for the others; their walk ends at null and only their load is lowered.
static void periodic_unlink(ohci_ctrl* o, ohci_ed* ed) {
    for (unsigned i = ed->branch; i < NUM_INTS; i += ed->interval) {
        ohci_ed** prev = &o->periodic[i];
        u32* prev_p = &o->hcca[i];
        while (*prev && *prev != ed) {
            prev_p = &(*prev)->hw->hwNextED;
            prev = &(*prev)->ed_next;
        }
        if (*prev) {
            *prev_p = ed->hw->hwNextED;
            *prev = ed->ed_next;
        }
        o->load[i] -= ed->load;
    }
    o->hcd->self.bandwidth_allocated -= ed->load / ed->interval;
}

// Records the frame number, the done-queue count and HcDoneHead, so that the next run of
// ohci_io_watchdog can tell whether the controller has moved since.
static void io_watchdog_arm(ohci_ctrl* o) {
    o->prev_frame_no = ohci_frame_no(o);
    o->prev_wdh_cnt = o->wdh_cnt;
    o->prev_donehead = ohci_read_reg(o, OHCI_DONEHEAD);
    mod_timer(&o->io_watchdog, jiffies + IO_WATCHDOG_DELAY);
}

// Puts an ED into the schedule its type calls for. Control and bulk EDs go to the end of their
// list; periodic ones get a branch, and only they can fail, in which case the state is left alone
// and the ED is in no list.
static int ohci_link_ed(ohci_ctrl* o, ohci_ed* ed) {
    ed->ed_prev = nullptr;
    ed->ed_next = nullptr;
    ed->hw->hwNextED = 0;
    wmb();
    switch (ed->type) {
    case PIPE_CONTROL:
    case PIPE_BULK: {
        bool control = ed->type == PIPE_CONTROL;
        ohci_ed*& tail = control ? o->ed_controltail : o->ed_bulktail;
        if (!tail) {
            ohci_write_reg(o, (u32)ed->dma, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
        } else {
            tail->ed_next = ed;
            tail->hw->hwNextED = hc32((u32)ed->dma);
        }
        ed->ed_prev = tail;
        // The list is switched on only when it was empty and no unlink is pending. Otherwise
        // ohci_finish_unlinks switches it on, once the last unlinked ED is dealt with.
        if (!tail && !o->ed_rm_list) {
            o->ctl_image |= control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE;
            ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        }
        tail = ed;
        break;
    }
    default: {
        int branch = ohci_balance(o, ed->interval, ed->load);
        if (branch < 0) return branch;
        ed->branch = (u8)branch;
        periodic_link(o, ed);
        break;
    }
    }
    ed->state = ED_OPER;
    bool first = list_empty(&o->eds_in_use);
    list_add(&ed->in_use_list, &o->eds_in_use);
    // The first ED in use starts the watchdog, unless it is already armed; the watchdog stops
    // itself when it finds no EDs left.
    if (first && o->prev_frame_no == IO_WATCHDOG_OFF) io_watchdog_arm(o);
    return 0;
}

static void ed_deschedule(ohci_ctrl* o, ohci_ed* ed) {
    // The skip bit goes out first, so that a controller that still reaches the ED passes over it
    // while the links around it change. The ED's own hwNextED is not touched, so a controller
    // standing on it still finds the rest of the list.
    ed->hw->hwINFO |= hc32(ED_SKIP);
    wmb();
    ed->state = ED_UNLINK;
    switch (ed->type) {
    case PIPE_CONTROL:
    case PIPE_BULK: {
        bool control = ed->type == PIPE_CONTROL;
        ohci_ed*& tail = control ? o->ed_controltail : o->ed_bulktail;
        // Without a predecessor the ED is the head, and the head register has to change. If it was
        // also the last one, the list is switched off before the register is set to zero.
        if (!ed->ed_prev) {
            if (!ed->hw->hwNextED) {
                o->ctl_image &= ~(control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE);
                ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
            }
            ohci_write_reg(o, hc32(ed->hw->hwNextED), control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
        } else {
            ed->ed_prev->ed_next = ed->ed_next;
            ed->ed_prev->hw->hwNextED = ed->hw->hwNextED;
        }
        if (tail == ed) tail = ed->ed_prev;
        else if (ed->ed_next) ed->ed_next->ed_prev = ed->ed_prev;
        break;
    }
    default: periodic_unlink(o, ed); break;
    }
}

// Starts an unlink that ohci_finish_unlinks ends. The controller may still hold a copy of the ED,
// so its TDs cannot be taken at once. ED_DEQUEUE tells ohci_take_td that this skip is an unlink
// and must not be lifted there.
static void ohci_begin_ed_unlink(ohci_ctrl* o, ohci_ed* ed) {
    ed->hw->hwINFO |= hc32(ED_DEQUEUE);
    ed_deschedule(o, ed);
    // From here ed_next chains the unlink list and no longer the schedule, so it must not be set
    // before ed_deschedule has used the old value.
    ed->ed_next = o->ed_rm_list;
    ed->ed_prev = nullptr;
    o->ed_rm_list = ed;
    // A start-of-frame left over from earlier is cleared before the interrupt is enabled, so that
    // the next one is for a new frame. The read after it pushes the writes out to the controller.
    ohci_write_reg(o, OHCI_INTR_SF, OHCI_INTRSTATUS);
    ohci_write_reg(o, OHCI_INTR_SF, OHCI_INTRENABLE);
    ohci_read_reg(o, OHCI_CONTROL);
    ed->tick = (u16)(ohci_frame_no(o) + 1);
}

// --- completion ---------------------------------------------------------------------------------

static void ohci_finish_urb(ohci_ctrl* o, urb* u, int status) {
    // Ends a URB: frees its TDs and private data, lowers the periodic counts and gives it back.
    // Call it with o->lock held, interrupts off and the TDs already off the ED's list. Neither the
    // TDs nor priv may be used afterwards.
    auto* priv = (ohci_urb_priv*)u->hcpriv;
    usb_host_ctrl* hcd = o->hcd;
    ohci_ed* ed = priv->ed;
    for (unsigned i = 0; i < priv->length; ++i) ohci_free_td(o, priv->td[i]);
    list_del(&priv->pending);
    kfree(priv);
    u->hcpriv = nullptr;
    if (usb_pipeisoc(u->pipe)) --hcd->self.bandwidth_isoc_reqs;
    else if (usb_pipeint(u->pipe)) --hcd->self.bandwidth_int_reqs;
    // With the last periodic URB gone, the controller need no longer walk the interrupt tree.
    // ohci_queue_urb turns both bits on again for the next one.
    if (!hcd->self.bandwidth_isoc_reqs && !hcd->self.bandwidth_int_reqs && (o->ctl_image & OHCI_CTRL_PLE)) {
        o->ctl_image &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
        ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
    }
    // A status still at -EINPROGRESS means no TD reported an error, so the URB succeeded.
    if (status == -EINPROGRESS) status = 0;
    usb_hcd_unlink_urb_from_ep(hcd, u);
    ++ed->iso_completing;  // a resubmission from the completion continues the stream
    // The completion may submit or cancel URBs, and both take this lock, so holding it here would
    // deadlock. The URB is off its endpoint and hcpriv is null by now, so nothing finds it half
    // finished.
    spin_unlock(&o->lock);
    usb_hcd_giveback_urb(hcd, u, status);
    spin_lock(&o->lock);
    --ed->iso_completing;
}

// One TD's result into its URB.
static void ohci_update_urb(ohci_td* td) {
    urb* u = td->u;
    u32 info = hc32(td->hw->hwINFO);
    if (info & TD_ISO) {
        // One packet per TD: its status word has the condition and, for
        // IN, the bytes received.
        u16 psw = __builtin_bswap16(td->hw->hwPSW[0]);
        unsigned cc = (psw >> 12) & 0xf;
        usb_iso_packet_descriptor* d = &u->iso_frame_desc[td->index];
        if (cc >= 0xe) return;  // never reached: stays missed (-18)
        if (usb_pipein(u->pipe) && cc == 9) cc = 0;  // a short packet is no error
        d->status = ohci_cc_status[cc];
        d->actual_length = usb_pipeout(u->pipe) ? d->length : (psw & 0x7ff);
        if (cc) ++u->error_count;
        u->actual_length += d->actual_length;
        return;
    }
    unsigned cc = TD_CC_GET(info);
    // Code 9 is a short read. It counts as an error only if the submitter asked for that; the
    // actual length tells the rest.
    if (cc == 9 && !(u->transfer_flags & URB_SHORT_IS_ERROR)) cc = 0;
    // The first error wins: once the status has left -EINPROGRESS, later TDs do not overwrite it.
    if (cc >= 1 && cc <= 13 && u->status == -EINPROGRESS) u->status = ohci_cc_status[cc];
    if ((info & TD_DP) == TD_DP_SETUP && usb_pipecontrol(u->pipe)) return;
    // The controller moves hwCBP as data passes and sets it to 0 when the buffer is used up. For
    // 512 bytes at 0x10001000, hwBE is 0x100011ff: hwCBP 0 gives end 0x10001200 and 512 bytes,
    // hwCBP 0x10001064 gives 100. A TD that never ran still has hwCBP at its start and adds
    // nothing.
    u32 cbp = hc32(td->hw->hwCBP), be = hc32(td->hw->hwBE);
    u32 end = cbp ? cbp : (be ? be + 1 : (u32)td->data_dma);
    if (end > (u32)td->data_dma) u->actual_length += end - (u32)td->data_dma;
}

// Books one TD back to its URB, and finishes the URB when all its TDs are counted. The TD may be
// freed on return, and the lock may have been dropped in between.
static void ohci_take_td(ohci_ctrl* o, ohci_td* td) {
    urb* u = td->u;
    auto* priv = (ohci_urb_priv*)u->hcpriv;
    ohci_ed* ed = td->ed;
    ohci_update_urb(td);
    list_del_init(&td->td_list);
    if (ed->pending_td == td) ed->pending_td = nullptr;
    ++priv->td_cnt;
    bool done = priv->td_cnt >= priv->length;
    // An ED stopped after an error goes on once the failed URB's TDs are back.
    if ((hc32(ed->hw->hwINFO) & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP && ed->state == ED_OPER) {
        // The ED stays skipped while a TD of the failed URB is at the front of its list. Only when
        // the next one belongs to another URB, or there is none, may the controller go on; control
        // and bulk lists also need their filled bit set to be looked at again.
        ohci_td* next = list_empty(&ed->td_list) ? nullptr : list_first_entry(&ed->td_list, ohci_td, td_list);
        if (!next || next->u != u) {
            ed->hw->hwINFO &= ~hc32(ED_SKIP);
            wmb();
            if (ed->type == PIPE_CONTROL) ohci_write_reg(o, OHCI_CLF, OHCI_CMDSTATUS);
            else if (ed->type == PIPE_BULK) ohci_write_reg(o, OHCI_BLF, OHCI_CMDSTATUS);
        }
    }
    if (done) ohci_finish_urb(o, u, u->status);
}

// Both the done queue and the watchdog can offer the same TD; the flag lets it in once, or it
// would be counted twice in td_cnt.
static void add_to_done_list(ohci_ctrl* o, ohci_td* td) {
    if (td->on_done_list) return;
    td->on_done_list = true;
    td->next_dl_td = nullptr;
    if (o->dl_end) o->dl_end->next_dl_td = td;
    else o->dl_start = td;
    o->dl_end = td;
}

// An ED halted by an error: skip it, clear the halt and drop the rest of the URB.
static void ohci_ed_halted(ohci_ctrl* o, ohci_td* td) {
    ohci_ed* ed = td->ed;
    urb* u = td->u;
    // The toggle carry sits in the low bits of hwHeadP. It is saved because each new head written
    // below replaces the whole word.
    u32 carry = ed->hw->hwHeadP & hc32(ED_C);
    ed->hw->hwINFO |= hc32(ED_SKIP);
    wmb();
    ed->hw->hwHeadP &= ~hc32(ED_H);
    list_head* pos = td->td_list.next;
    while (pos != &ed->td_list) {
        ohci_td* next = list_entry(pos, ohci_td, td_list);
        pos = pos->next;
        if (next->u != u) break;
        // These TDs never ran. With the condition code cleared, ohci_update_urb sees no error in
        // them and, as their buffer pointer has not moved, no data; the URB's status comes from
        // the TD that failed.
        next->hw->hwINFO = hc32(hc32(next->hw->hwINFO) & ~TD_CC);
        ed->hw->hwHeadP = next->hw->hwNextTD | carry;
        add_to_done_list(o, next);
    }
}

static void ohci_process_done_queue(ohci_ctrl* o) {
    // The low bits of the word are flags, not address. The word is read and zeroed before the
    // handler acknowledges the writeback interrupt; until then the controller does not write a new
    // queue there.
    u32 td_dma = hc32(o->hcca[0x84 / 4]) & ~0xfu;
    o->hcca[0x84 / 4] = 0;
    wmb();
    ohci_td* rev = nullptr;
    while (td_dma) {
        ohci_td* td = dma_to_td(o, td_dma);
        if (!td) {
            dev_err(ohci_dev(o), "bad entry %8x\n", td_dma);
            break;
        }
        u32 info = hc32(td->hw->hwINFO);
        // An error code alone is not enough: only a halted ED has stopped with TDs of this URB
        // still queued, which must be dropped. A short read that halts an ED before the last TD
        // comes this way too.
        if (TD_CC_GET(info) && (hc32(td->ed->hw->hwHeadP) & ED_H)) ohci_ed_halted(o, td);
        td->next_dl_td = rev;
        rev = td;
        td_dma = hc32(td->hw->hwNextTD);
    }
    // The controller's queue is newest first.
    ohci_td* fwd = nullptr;
    while (rev) {
        ohci_td* n = rev->next_dl_td;
        rev->next_dl_td = fwd;
        fwd = rev;
        rev = n;
    }
    while (fwd) {
        ohci_td* n = fwd->next_dl_td;
        add_to_done_list(o, fwd);
        fwd = n;
    }
}

static void ohci_take_done_list(ohci_ctrl* o) {
    // The TD is unhooked and the list made consistent before ohci_take_td, which may drop the lock
    // and free the TD. The head is read afresh each time round for the same reason.
    while (o->dl_start) {
        ohci_td* td = o->dl_start;
        o->dl_start = td->next_dl_td;
        if (!o->dl_start) o->dl_end = nullptr;
        ohci_take_td(o, td);
    }
}

static void ohci_finish_unlinks(ohci_ctrl* o) {
    u16 tick = ohci_frame_no(o);
    for (ohci_ed** edp = &o->ed_rm_list; *edp;) {
        ohci_ed* ed = *edp;
        // While the controller runs, an ED waits until the frame number has passed its tick.
        // Unlinked in frame 100, its tick is 101 and it is handled from frame 102 on. On a halted
        // controller there is nothing to wait for.
        if (o->rh_state == RH_RUNNING && !tick_before(ed->tick, tick)) {
            edp = &ed->ed_next;
            continue;
        }
        *edp = ed->ed_next;
        ed->ed_next = nullptr;
        list_del_init(&ed->in_use_list);
        // TDs from the controller's head on are still in the chain; those
        // of unlinked URBs are cut out and taken back now.
        u32 head = hc32(ed->hw->hwHeadP) & ~0xfu;
        bool in_chain = false;
        u32* prev = &ed->hw->hwHeadP;
        list_head* pos = ed->td_list.next;
        while (pos != &ed->td_list) {
            ohci_td* td = list_entry(pos, ohci_td, td_list);
            pos = pos->next;
            // TDs before the head have been passed by the controller and come back through the
            // done queue, so they are left alone here.
            if (!in_chain && td->td_dma == head) in_chain = true;
            if (!in_chain || td->on_done_list) continue;
            // A TD whose URB is still wanted stays and becomes the place where the next kept TD is
            // hooked on. On a halted controller nothing is kept.
            if (!td->u->unlinked && o->rh_state == RH_RUNNING) {
                prev = &td->hw->hwNextTD;
                continue;
            }
            *prev = td->hw->hwNextTD | (*prev & hc32(0xf));
            // A TD the controller had begun holds the endpoint's toggle
            // itself: the ED carries it on to the TDs after it, or their
            // first packet would be taken for a repeat and lost.
            u32 info = hc32(td->hw->hwINFO);
            if ((info & TD_T_DATA1) == TD_T_DATA0) ed->hw->hwHeadP &= ~hc32(ED_C);
            else if ((info & TD_T_DATA1) == TD_T_DATA1) ed->hw->hwHeadP |= hc32(ED_C);
            wmb();
            ohci_take_td(o, td);
        }
        ed->state = ED_IDLE;
        ed->hw->hwINFO &= ~hc32(ED_SKIP | ED_DEQUEUE);
        ed->hw->hwHeadP &= ~hc32(ED_H);
        wmb();
        // TDs of other URBs, or those queued during a giveback above, keep the endpoint busy, so
        // it goes back into the schedule. ohci_queue_urb leaves this to us, as it links only idle
        // EDs.
        if (!list_empty(&ed->td_list) && o->rh_state == RH_RUNNING) ohci_link_ed(o, ed);
    }
    // Only with no unlink left are the lists enabled again. The filled bits are needed as well,
    // since the controller may have found the lists empty and stopped looking.
    if (!o->ed_rm_list && o->rh_state == RH_RUNNING) {
        u32 cmd = 0;
        if (o->ed_controltail) {
            o->ctl_image |= OHCI_CTRL_CLE;
            cmd |= OHCI_CLF;
        }
        if (o->ed_bulktail) {
            o->ctl_image |= OHCI_CTRL_BLE;
            cmd |= OHCI_BLF;
        }
        ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        if (cmd) ohci_write_reg(o, cmd, OHCI_CMDSTATUS);
    }
}

static void ohci_work(ohci_ctrl* o) {
    ohci_take_done_list(o);
    if (o->ed_rm_list) ohci_finish_unlinks(o);
}

// --- controller set-up, start and stop ------------------------------------------------------------

static void ohci_reset_usb_state(ohci_ctrl* o) {
    // Keeps only the remote wakeup bit. That turns off every list and puts the functional state to
    // zero, which is bus reset.
    o->ctl_image &= OHCI_CTRL_RWC;
    ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
    o->rh_state = RH_HALTED;
}

static void ohci_stop_watchdog(ohci_ctrl* o) {
    o->prev_frame_no = IO_WATCHDOG_OFF;
    timer_delete(&o->io_watchdog);
}

// Marks the controller dead first, so that other paths stop waiting for frames, then silences its
// interrupts and resets the bus. The watchdog calls it with o->lock held.
static void ohci_died(ohci_ctrl* o) {
    o->rh_state = RH_HALTED;
    usb_host_ctrl_died(o->hcd);
    ohci_write_reg(o, ~0u, OHCI_INTRDISABLE);
    ohci_reset_usb_state(o);
}

// Catches what interrupts miss: TDs that finished but were never reported, a done queue that is
// not written back, and a frame counter that stands still. It works by comparing with the values
// of io_watchdog_arm, and rearms itself while EDs are in use.
static void ohci_io_watchdog(wheel_timer* t) {
    ohci_ctrl* o = container_of(t, ohci_ctrl, io_watchdog);
    spinlock_irqsave_guard g(&o->lock);
    if (o->rh_state != RH_RUNNING) {
        o->prev_frame_no = IO_WATCHDOG_OFF;
        return;
    }
    u32 status = ohci_read_reg(o, OHCI_INTRSTATUS);
    if (!(status & OHCI_INTR_WDH) && o->wdh_cnt == o->prev_wdh_cnt) {
        // HcDoneHead held a finished TD when the timer was armed, and no writeback has come since,
        // so the controller is given up.
        if (o->prev_donehead) {
            dev_err(ohci_dev(o), "HcDoneHead not written back; disabled\n");
            o->prev_frame_no = IO_WATCHDOG_OFF;
            ohci_died(o);
            return;
        }
        ohci_ed* ed;
        list_for_each_entry(ed, &o->eds_in_use, in_use_list)
            if (ed->pending_td) add_to_done_list(o, ed->pending_td);
    }
    ohci_ed* ed;
    list_for_each_entry(ed, &o->eds_in_use, in_use_list) {
        // A TD noted earlier has had its two writebacks and was still not reported, so it is taken
        // back by hand. If it was noted at count 7, this happens from count 9 on.
        if (ed->pending_td && (int)(o->wdh_cnt - ed->takeback_wdh_cnt) >= 0) add_to_done_list(o, ed->pending_td);
        // The last TD the controller has passed.
        u32 head = hc32(ed->hw->hwHeadP) & ~0xfu;
        ohci_td* passed = nullptr;
        ohci_td* td;
        // The loop stops at the TD the controller will do next, so the one before it is finished
        // and ought to turn up in a done queue soon.
        list_for_each_entry(td, &ed->td_list, td_list) {
            if (td->td_dma == head) break;
            passed = td;
        }
        if (passed && passed != ed->pending_td && !passed->on_done_list) {
            ed->pending_td = passed;
            ed->takeback_wdh_cnt = o->wdh_cnt + 2;
        }
    }
    // TDs were only gathered while walking eds_in_use. Their URBs are given back here, after the
    // walk, because that drops the lock and may change the list.
    ohci_work(o);
    bool enabled_port = false;
    for (unsigned i = 0; i < o->num_ports; ++i) {
        u32 ps = ohci_read_reg(o, OHCI_RH_PORT(i));
        if ((ps & RH_PS_PES) && !(ps & RH_PS_PSS)) enabled_port = true;
    }
    // A standing frame counter is a failure only if some port is enabled and not suspended.
    if (o->rh_state == RH_RUNNING && ohci_frame_no(o) == o->prev_frame_no && enabled_port) {
        dev_err(ohci_dev(o), "frame counter not updating; disabled\n");
        o->prev_frame_no = IO_WATCHDOG_OFF;
        ohci_died(o);
        return;
    }
    if (!list_empty(&o->eds_in_use)) io_watchdog_arm(o);
    else o->prev_frame_no = IO_WATCHDOG_OFF;
}

// Copes with a set-up that failed half-way, since each piece is checked for null. Clearing hcca
// also makes ohci_init_controller allocate everything again.
static void ohci_free_pools(ohci_ctrl* o) {
    usb_host_ctrl* hcd = o->hcd;
    if (o->hcca) dma_free_coherent(hcd->self.sysdev, 256, o->hcca, o->hcca_dma);
    o->hcca = nullptr;
    if (o->td_pool) dma_pool_destroy(o->td_pool);
    if (o->ed_pool) dma_pool_destroy(o->ed_pool);
    if (o->td_cache) kmem_cache_destroy(o->td_cache);
    if (o->ed_cache) kmem_cache_destroy(o->ed_cache);
    o->td_pool = o->ed_pool = nullptr;
    o->td_cache = o->ed_cache = nullptr;
}

// Takes the controller from the firmware and allocates the driver's memory. It may sleep. A second
// call with hcca still set repeats the register part and leaves the memory and the lock as they
// are.
int ohci_init_controller(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    o->hcd = hcd;
    o->regs = (u8*)hcd->regs;
    if (!hcd->localmem_pool) hcd->self.sg_tablesize = ~0u >> 1;
    if (distrust_firmware) o->quirks |= OHCI_QUIRK_HUB_POWER;
    o->rh_state = RH_HALTED;
    // OHCI_CTRL_IR means the firmware gets the interrupts. It is asked to let go and has 500
    // checks 10 ms apart, about 5 seconds, before the set-up fails with -EBUSY.
    if (!no_handshake && (ohci_read_reg(o, OHCI_CONTROL) & OHCI_CTRL_IR)) {
        ohci_write_reg(o, OHCI_INTR_OC, OHCI_INTRENABLE);
        ohci_write_reg(o, OHCI_OCR, OHCI_CMDSTATUS);
        unsigned checks = 0;
        while (ohci_read_reg(o, OHCI_CONTROL) & OHCI_CTRL_IR) {
            msleep(10);
            if (++checks >= 500) {
                dev_err(ohci_dev(o), "USB HC takeover failed!  (BIOS/SMM bug)\n");
                return -EBUSY;
            }
        }
        o->ctl_image = ohci_read_reg(o, OHCI_CONTROL);
        ohci_reset_usb_state(o);
    }
    ohci_write_reg(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    if (ohci_read_reg(o, OHCI_CONTROL) & OHCI_CTRL_RWC) o->ctl_image |= OHCI_CTRL_RWC;
    if (!o->num_ports) o->num_ports = ohci_read_reg(o, OHCI_RH_A) & RH_A_NDP;
    if (o->hcca) return 0;
    spin_lock_init(&o->lock);
    timer_setup(&o->io_watchdog, ohci_io_watchdog, 0);
    o->prev_frame_no = IO_WATCHDOG_OFF;
    device* dev = hcd->self.sysdev;
    o->hcca = (u32*)dma_alloc_coherent(dev, 256, &o->hcca_dma, GFP_KERNEL);
    o->td_pool = dma_pool_create("ohci_td_hw", dev, sizeof(ohci_td_hw), 32, 0);
    o->ed_pool = dma_pool_create("ohci_ed_hw", dev, sizeof(ohci_ed_hw), 16, 0);
    o->td_cache = kmem_cache_create("ohci_td", sizeof(ohci_td), 16, 0, nullptr);
    o->ed_cache = kmem_cache_create("ohci_ed", sizeof(ohci_ed), 16, 0, nullptr);
    if (!o->hcca || !o->td_pool || !o->ed_pool || !o->td_cache || !o->ed_cache) {
        ohci_free_pools(o);
        ohci_write_reg(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
        return -ENOMEM;
    }
    memset(o->hcca, 0, 256);
    return 0;
}

// Resets the controller, loads its registers and sets it running. It sleeps, and needs the HCCA
// from ohci_init_controller. The control, bulk and periodic lists stay off until URBs are queued.
int ohci_start_controller(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    bool retried = false;
    if (!o->fminterval) {
        u32 fi = ohci_read_reg(o, OHCI_FMINTERVAL) & 0x3fff;
        // The low 14 bits are the frame length, the upper half the largest data packet that may
        // still start in the frame. A length of 11999 gives (11999 - 210) * 6 / 7 = 10104, so the
        // value is 0x27782edf. It is kept because a controller reset loses it.
        o->fminterval = fi | (((fi - 210) * 6 / 7) << 16);
    }
    u32 fi = o->fminterval & 0x3fff;
    if ((o->ctl_image & OHCI_CTRL_HCFS) != OHCI_USB_OPER) {
        unsigned wait;
        switch (o->ctl_image & OHCI_CTRL_HCFS) {
        case OHCI_USB_SUSPEND:
        case OHCI_USB_RESUME:
            o->ctl_image = (o->ctl_image & OHCI_CTRL_RWC) | OHCI_USB_RESUME;
            wait = 10;
            break;
        default:
            o->ctl_image = (o->ctl_image & OHCI_CTRL_RWC) | OHCI_USB_RESET;
            wait = 50;
            break;
        }
        ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        ohci_read_reg(o, OHCI_CONTROL);
        msleep(wait);
    }
    memset(o->hcca, 0, 256);
retry:
    {
        // The reset leaves the controller in suspend, and it must be made operational within about
        // 2 ms or the bus would need a resume. Interrupts stay off so that nothing stretches that
        // time.
        irq_save_guard g;
        ohci_write_reg(o, OHCI_HCR, OHCI_CMDSTATUS);
        unsigned t;
        for (t = 0; t < 30 && (ohci_read_reg(o, OHCI_CMDSTATUS) & OHCI_HCR); ++t) udelay(1);
        if (t >= 30) {
            dev_err(ohci_dev(o), "USB HC reset timed out!\n");
            return -1;
        }
        if (o->quirks & OHCI_QUIRK_INITRESET) ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        ohci_write_reg(o, 0, OHCI_ED_CONTROLHEAD);
        ohci_write_reg(o, 0, OHCI_ED_BULKHEAD);
        ohci_write_reg(o, (u32)o->hcca_dma, OHCI_HCCA);
        u32 fmi = ohci_read_reg(o, OHCI_FMINTERVAL) & 0x80000000u;
        // The top bit has to change whenever a new frame length is loaded; that is how the
        // controller tells that it is in effect.
        ohci_write_reg(o, (fmi ^ 0x80000000u) | o->fminterval, OHCI_FMINTERVAL);
        ohci_write_reg(o, fi * 9 / 10, OHCI_PERIODICSTART);
        // Some controllers drop these writes after a reset. The start is then tried once more with
        // the quirk that rewrites the control register right after the reset; a second failure is
        // final.
        if (!(ohci_read_reg(o, OHCI_FMINTERVAL) & 0x3fff0000u) || !ohci_read_reg(o, OHCI_PERIODICSTART)) {
            if (!retried && !(o->quirks & OHCI_QUIRK_INITRESET)) {
                o->quirks |= OHCI_QUIRK_INITRESET;
                retried = true;
                goto retry;
            }
            dev_err(ohci_dev(o), "init err (%08x %04x)\n", ohci_read_reg(o, OHCI_FMINTERVAL),
                    ohci_read_reg(o, OHCI_PERIODICSTART));
            return -EOVERFLOW;
        }
        hcd->uses_new_polling = 1;
        hcd_set_flag(hcd, HCD_FLAG_POLL_RH);
        o->ctl_image &= OHCI_CTRL_RWC;
        o->ctl_image |= OHCI_CTRL_CBSR | OHCI_USB_OPER;
        ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        o->rh_state = RH_RUNNING;
        ohci_write_reg(o, RH_HS_DRWE, OHCI_RH_STATUS);
        // Old events are cleared before any interrupt is enabled. Start-of-frame is left out of
        // the enabled set, as ohci_begin_ed_unlink turns it on when needed.
        ohci_write_reg(o, ~0u & ~OHCI_INTR_MIE, OHCI_INTRSTATUS);
        ohci_write_reg(o, OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH, OHCI_INTRENABLE);
        u32 a = ohci_read_reg(o, OHCI_RH_A);
        a &= ~RH_A_NOCP;
        a |= RH_A_OCPM;
        if (o->quirks & OHCI_QUIRK_HUB_POWER) a |= RH_A_NPS;
        ohci_write_reg(o, a, OHCI_RH_A);
        ohci_write_reg(o, RH_HS_LPSC, OHCI_RH_STATUS);
        ohci_write_reg(o, (a & RH_A_NPS) ? 0 : 0xffff0000u, OHCI_RH_B);
        ohci_read_reg(o, OHCI_CONTROL);
        o->next_statechange = jiffies + 300;
    }
    // The top byte of this register is the power-on time in units of 2 ms: 15 means a wait of 30
    // ms before the ports can be used.
    for (unsigned ms = (ohci_read_reg(o, OHCI_RH_A) >> 24) * 2; ms; --ms) udelay(1000);
    return 0;
}

// The order matters: the timer callback and the interrupt handler both use the HCCA and the TDs,
// so both are stopped, the timer with a wait for a running callback, before the pools are freed.
void ohci_teardown(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    ohci_stop_watchdog(o);
    timer_delete_sync(&o->io_watchdog);
    ohci_write_reg(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    ohci_reset_usb_state(o);
    if (hcd->irq) {
        free_irq(hcd->irq, hcd);
        hcd->irq = 0;
    }
    ohci_free_pools(o);
}

static void ohci_power_down(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    spinlock_irqsave_guard g(&o->lock);
    ohci_write_reg(o, ~0u, OHCI_INTRDISABLE);
    ohci_write_reg(o, OHCI_HCR, OHCI_CMDSTATUS);
    ohci_read_reg(o, OHCI_CMDSTATUS);
    udelay(10);
    // The reset put the frame interval back to its default, so the tuned value is written again.
    ohci_write_reg(o, o->fminterval, OHCI_FMINTERVAL);
    o->rh_state = RH_HALTED;
}

static int ohci_frame_number(usb_host_ctrl* hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// --- queueing --------------------------------------------------------------------------------------

static ohci_ed* ohci_ed_for(ohci_ctrl* o, urb* u) {
    // An endpoint's ED is made on its first URB and kept in ep->hcpriv until ohci_drop_endpoint.
    // This runs under o->lock, so it must not sleep. On failure nothing is left behind.
    usb_endpoint_rec* ep = u->ep;
    auto* ed = (ohci_ed*)ep->hcpriv;
    if (ed) return ed;
    ed = ohci_alloc_ed(o, GFP_ATOMIC);
    if (!ed) return nullptr;
    ohci_td* td = ohci_alloc_td(o, GFP_ATOMIC);
    if (!td) {
        ohci_free_ed(o, ed);
        return nullptr;
    }
    // The queue always ends in an unused dummy TD. Head equal to tail means empty, so the
    // controller never runs the dummy.
    ed->dummy = td;
    ed->hw->hwTailP = hc32((u32)td->td_dma);
    ed->hw->hwHeadP = ed->hw->hwTailP;
    ed->state = ED_IDLE;
    ed->udev = u->dev;
    unsigned type = usb_pipetype(u->pipe);
    ed->type = (u8)type;
    unsigned maxp = usb_endpoint_maxp(&ep->desc);
    // Address in bits 0 to 6, endpoint from bit 7, packet size from bit 16: device 5, endpoint 2
    // and 64 bytes give 0x00400105. Control EDs get no direction, as each of their TDs has its
    // own.
    u32 info = (u32)usb_pipedevice(u->pipe) | usb_pipeendpoint(u->pipe) << 7 | maxp << 16;
    if (u->dev->speed == USB_SPEED_LOW) info |= ED_LOWSPEED;
    if (type != PIPE_CONTROL) {
        info |= usb_pipein(u->pipe) ? ED_IN : ED_OUT;
        if (type == PIPE_ISOCHRONOUS) info |= ED_ISO;
        if (type == PIPE_INTERRUPT || type == PIPE_ISOCHRONOUS) {
            unsigned interval = (unsigned)u->interval;
            if (interval > 32) interval = 32;  // the tree's longest branch; TDs name their frames
            ed->interval = (u16)(interval ? interval : 1);
            ed->load = (u16)(usb_host_bus_time(u->dev->speed, usb_pipein(u->pipe), type == PIPE_ISOCHRONOUS,
                                               (int)maxp) / 1000);
        }
    }
    ed->hw->hwINFO = hc32(info);
    ep->hcpriv = ed;
    return ed;
}

static void ohci_fill_td(ohci_ctrl* o, u32 info, dma_addr_t data, unsigned len, urb* u, int index) {
    auto* priv = (ohci_urb_priv*)u->hcpriv;
    ohci_ed* ed = priv->ed;
    ohci_td* fresh = priv->td[index];
    // Only the last TD of a URB asks for a prompt done-queue writeback; the others let it wait up
    // to six frames, which saves interrupts.
    if (index != (int)priv->length - 1 || (u->transfer_flags & URB_NO_IRQ_HINT)) info |= TD_DI_SET(6);
    // The TD takes the ED's dummy's place; the fresh one is the new dummy.
    ohci_td* td = ed->dummy;
    // Swapping lets a TD be filled while the controller cannot reach it, as the old dummy lies at
    // the tail. The URB ends up owning the old dummy, which is why priv->td[index] is rewritten at
    // the end.
    ed->dummy = fresh;
    td->ed = ed;
    td->next_dl_td = nullptr;
    td->on_done_list = false;
    td->index = index;
    td->u = u;
    td->data_dma = data;
    if (!len) data = 0;
    td->hw->hwINFO = hc32(info);
    if (info & TD_ISO) {
        // The page of the buffer and the packet's offset, not yet accessed;
        // the end is the last byte, one before the start for an empty
        // packet (which at a page start takes its page as the second one).
        u32 page = (u32)data & ~0xfffu, off = (u32)data & 0xfff;
        if (!len && !off) {
            page -= 0x1000;
            off = 0x1000;
        }
        // For 188 bytes at 0x10002340 the page is 0x10002000, the last byte 0x100023fb and the
        // packet word 0xe340.
        td->hw->hwCBP = hc32(page);
        td->hw->hwBE = hc32((u32)data + len - 1);
        td->hw->hwPSW[0] = __builtin_bswap16((u16)(off | 0xe000));
    } else {
        td->hw->hwCBP = hc32((u32)data);
        td->hw->hwBE = len ? hc32((u32)data + len - 1) : 0;
    }
    td->hw->hwNextTD = hc32((u32)fresh->td_dma);
    list_add_tail(&td->td_list, &ed->td_list);
    unsigned bucket = td_hash_bucket(td->td_dma);
    td->td_hash = o->td_hash[bucket];
    o->td_hash[bucket] = td;
    // Moving the tail is what hands the TD over. Everything the controller reads, and the hash
    // entry needed when it comes back, must be in place before that.
    wmb();
    ed->hw->hwTailP = td->hw->hwNextTD;
    priv->td[index] = td;
}

// Fills the TDs that ohci_queue_urb counted; both must cut the transfer the same way, or priv->td
// would be overrun or left partly unused. Called with the lock held and the URB's ED set.
static void ohci_build_tds(ohci_ctrl* o, urb* u) {
    auto* priv = (ohci_urb_priv*)u->hcpriv;
    bool in = usb_pipein(u->pipe);
    u32 dir = in ? TD_DP_IN : TD_DP_OUT;
    dma_addr_t data = u->transfer_dma;
    unsigned len = u->transfer_buffer_length;
    int cnt = 0;
    switch (usb_pipetype(u->pipe)) {
    case PIPE_CONTROL:
        ohci_fill_td(o, TD_CC | TD_DP_SETUP | TD_T_DATA0, u->setup_dma, 8, u, cnt++);
        if (len) ohci_fill_td(o, TD_CC | TD_R | TD_T_DATA1 | dir, data, len, u, cnt++);
        // The status stage goes against the data stage: OUT after an IN with data, else IN.
        ohci_fill_td(o, TD_CC | TD_T_DATA1 | ((in && len) ? TD_DP_OUT : TD_DP_IN), 0, 0, u, cnt++);
        wmb();
        ohci_write_reg(o, OHCI_CLF, OHCI_CMDSTATUS);
        break;
    case PIPE_BULK:
    case PIPE_INTERRUPT: {
        unsigned n_data = priv->length;
        bool zlp = false;
        if (usb_pipeout(u->pipe) && (u->transfer_flags & URB_END_WITH_ZLP) && len &&
            len % usb_endpoint_maxp(&u->ep->desc) == 0) {
            zlp = true;
            --n_data;
        }
        // A mapped scatterlist gives its entries in turn, each cut into
        // TDs of at most 4096 bytes.
        scatterlist* sg = (u->transfer_flags & URB_MAPPED_SG) ? u->sg : nullptr;
        int sg_left = sg ? u->num_mapped_sgs : 0;
        unsigned entry_left = 0;
        for (unsigned i = 0; i < n_data; ++i) {
            if (sg && !entry_left && sg_left > 0) {
                data = sg->dma_address;
                entry_left = sg->dma_length;
                // The mapping can be longer than the transfer. For 6000 bytes in entries of 5000
                // and 2000, the chunks are 4096, 904 and 1000.
                if (entry_left > len) entry_left = len;
                --sg_left;
                sg = sg_left > 0 ? sg_next(sg) : nullptr;
            }
            unsigned room = (u->transfer_flags & URB_MAPPED_SG) ? entry_left : len;
            // A TD names just the page it starts in and its last byte, so it can cover two pages;
            // 4096 bytes fit that at any alignment.
            unsigned chunk = room > 4096 ? 4096 : room;
            u32 info = TD_CC | TD_T_TOGGLE | dir;
            // Only the last TD accepts a short packet quietly. In an earlier one it halts the ED,
            // so that the URB's remaining TDs are not run with the next transfer's data.
            if (i == n_data - 1 && !(u->transfer_flags & URB_SHORT_IS_ERROR)) info |= TD_R;
            ohci_fill_td(o, info, data, chunk, u, cnt++);
            data += chunk;
            len -= chunk;
            if (u->transfer_flags & URB_MAPPED_SG) entry_left -= chunk;
        }
        if (zlp) ohci_fill_td(o, TD_CC | TD_T_TOGGLE | dir, 0, 0, u, cnt++);
        if (usb_pipebulk(u->pipe)) {
            wmb();
            ohci_write_reg(o, OHCI_BLF, OHCI_CMDSTATUS);
        }
        break;
    }
    case PIPE_ISOCHRONOUS:
        // One TD per packet, each in its own frame.
        for (int i = priv->td_cnt; i < u->number_of_packets; ++i) {
            // Starts at td_cnt, since ohci_queue_urb has already counted the late packets there as
            // done. The frame field has 16 bits and wraps like the frame number.
            unsigned frame = ((unsigned)u->start_frame + (unsigned)i * (unsigned)u->interval) & 0xffff;
            ohci_fill_td(o, TD_CC | TD_ISO | frame, data + u->iso_frame_desc[i].offset, u->iso_frame_desc[i].length,
                         u, i);
        }
        break;
    default: break;
    }
}

// Counts and allocates the TDs before taking the lock, so that the caller's flags may allow
// sleeping, then links the ED, picks the frames and fills the TDs. Until u->hcpriv is set, any
// failure goes to fail and frees it all.
int ohci_queue_urb(usb_host_ctrl* hcd, urb* u, gfp_t flags) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    unsigned type = usb_pipetype(u->pipe);
    unsigned len = u->transfer_buffer_length;
    unsigned size;
    switch (type) {
    case PIPE_CONTROL:
        if (len > 4096) return -EMSGSIZE;
        size = 2 + (len + 4095) / 4096;
        break;
    case PIPE_BULK:
    case PIPE_INTERRUPT:
        size = len ? (len + 4095) / 4096 : 1;
        if (len && (u->transfer_flags & URB_MAPPED_SG)) {
            // One TD per started 4096 bytes of every mapped entry.
            size = 0;
            unsigned left = len;
            scatterlist* sg = u->sg;
            for (int i = 0; i < u->num_mapped_sgs && left; ++i, sg = sg_next(sg)) {
                unsigned l = sg->dma_length < left ? sg->dma_length : left;
                size += (l + 4095) / 4096;
                left -= l;
            }
        }
        if (usb_pipeout(u->pipe) && (u->transfer_flags & URB_END_WITH_ZLP) && len &&
            len % usb_endpoint_maxp(&u->ep->desc) == 0)
            ++size;
        break;
    default:
        size = (unsigned)u->number_of_packets;
        break;
    }
    auto* priv = (ohci_urb_priv*)kzalloc(sizeof(ohci_urb_priv) + size * sizeof(ohci_td*), flags);
    if (!priv) return -ENOMEM;
    INIT_LIST_HEAD(&priv->pending);
    priv->length = (u16)size;
    for (unsigned i = 0; i < size; ++i) {
        priv->td[i] = ohci_alloc_td(o, flags);
        if (!priv->td[i]) {
            for (unsigned j = 0; j < i; ++j) ohci_free_td(o, priv->td[j]);
            kfree(priv);
            return -ENOMEM;
        }
    }
    spinlock_irqsave_guard g(&o->lock);
    int rc;
    ohci_ed* ed;
    // Checked under the lock, so that no URB is queued after the controller was declared halted.
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE) || o->rh_state != RH_RUNNING) {
        rc = -ENODEV;
        goto fail;
    }
    ed = ohci_ed_for(o, u);
    if (!ed) {
        rc = -ENOMEM;
        goto fail;
    }
    priv->ed = ed;
    rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc) goto fail;
    // An ED being unlinked is not linked here; ohci_finish_unlinks does that when it sees the new
    // TDs.
    if (ed->state == ED_IDLE) {
        rc = ohci_link_ed(o, ed);
        if (rc) {
            usb_hcd_unlink_urb_from_ep(hcd, u);
            goto fail;
        }
    }
    if (type == PIPE_ISOCHRONOUS) {
        unsigned iv = (unsigned)u->interval;
        u16 now = ohci_frame_no(o);
        // A stream with TDs queued (or completing) goes on from its last
        // frame; otherwise it starts anew a few frames ahead, on the ED's
        // branch.
        if (list_empty(&ed->td_list) && !ed->iso_completing) {
            // With now = 100, interval 8 and branch 3, frame is 108, rounded down to 104, last_iso
            // becomes 99 and the stream starts at 107. The mask rounds correctly only for
            // intervals that are powers of two.
            unsigned frame = now + (iv > 8 ? iv : 8);
            ed->last_iso = (u16)((frame & ~(iv - 1)) + ed->branch - iv);
        }
        u16 start = (u16)(ed->last_iso + iv);
        u16 last = (u16)(start + (u->number_of_packets - 1) * iv);
        if (tick_before(start, (u16)(now + 1))) {
            if (u->transfer_flags & URB_ISO_START_ASAP) {
                // The next frame on the interval grid still ahead.
                start = (u16)(start + ((u16)(now + 1 - start) + iv - 1) / iv * iv);
                last = (u16)(start + (u->number_of_packets - 1) * iv);
            } else {
                // The URB keeps its frames; those already past are missed.
                unsigned missed = ((u16)(now + 1 - start) + iv - 1) / iv;
                if (missed > (unsigned)u->number_of_packets) missed = (unsigned)u->number_of_packets;
                priv->td_cnt = (u16)missed;
                u->error_count = (int)missed;
            }
        }
        u->start_frame = start;
        ed->last_iso = last;
    }
    {
        unsigned epnum = usb_pipeendpoint(u->pipe);
        bool out = usb_pipeout(u->pipe);
        // A cleared toggle in the device record asks for the endpoint to start at DATA0, so the
        // ED's carry is cleared. The record is then set to 1 to show that this is done; from there
        // on the ED keeps the real toggle.
        if (!usb_gettoggle(u->dev, epnum, out)) {
            usb_settoggle(u->dev, epnum, out, 1);
            ed->hw->hwHeadP &= ~hc32(ED_C);
        }
    }
    u->hcpriv = priv;
    list_add_tail(&priv->pending, &o->pending);
    if (type == PIPE_INTERRUPT || type == PIPE_ISOCHRONOUS) {
        if (!hcd->self.bandwidth_int_reqs && !hcd->self.bandwidth_isoc_reqs) {
            o->ctl_image |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
            ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        }
        if (type == PIPE_INTERRUPT) ++hcd->self.bandwidth_int_reqs;
        else ++hcd->self.bandwidth_isoc_reqs;
    }
    // The counts were raised just before, so ohci_finish_urb lowers them evenly. No TD was hashed
    // or queued in this case.
    if (type == PIPE_ISOCHRONOUS && priv->td_cnt >= priv->length) {
        // Every packet was already late: done at once.
        ohci_finish_urb(o, u, 0);
        return 0;
    }
    ohci_build_tds(o, u);
    return 0;
fail:
    for (unsigned i = 0; i < size; ++i) ohci_free_td(o, priv->td[i]);
    kfree(priv);
    return rc;
}

// Only starts the unlink; the URB comes back from ohci_finish_unlinks some frames later. If its ED
// is already being unlinked, that pass takes this URB too. On a halted controller no frame
// interrupt will come, so the work is done at once.
static int ohci_cancel_urb(usb_host_ctrl* hcd, urb* u, int status) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    spinlock_irqsave_guard g(&o->lock);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc) return rc;
    auto* priv = (ohci_urb_priv*)u->hcpriv;
    if (!priv) return 0;
    if (priv->ed->state == ED_OPER) ohci_begin_ed_unlink(o, priv->ed);
    if (o->rh_state != RH_RUNNING) ohci_work(o);
    return 0;
}

// Waits, sleeping 1 ms at a time with the lock released, until the ED has left the schedule, then
// frees it with its dummy. An idle endpoint that is still linked is unlinked first.
static void ohci_drop_endpoint(usb_host_ctrl* hcd, usb_endpoint_rec* ep) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    for (unsigned tries = 0;; ++tries) {
        {
            spinlock_irqsave_guard g(&o->lock);
            auto* ed = (ohci_ed*)ep->hcpriv;
            if (!ed) return;
            if (o->rh_state != RH_RUNNING) {
                ed->state = ED_IDLE;
                ohci_work(o);
            }
            if (ed->state == ED_UNLINK && tries >= 1000) {
                dev_warn(ohci_dev(o), "ED unlink timeout\n");
                ed->state = ED_IDLE;
                list_del_init(&ed->in_use_list);
            }
            if (ed->state == ED_OPER && list_empty(&ed->td_list)) ohci_begin_ed_unlink(o, ed);
            if (ed->state != ED_UNLINK && ed->state != ED_OPER) {
                if (ed->state == ED_IDLE && list_empty(&ed->td_list)) {
                    ohci_free_td(o, ed->dummy);
                    ohci_free_ed(o, ed);
                } else {
                    dev_err(ohci_dev(o), "leak ed %p (#%02x) state %d%s\n", ed, ep->desc.bEndpointAddress,
                            ed->state, list_empty(&ed->td_list) ? "" : " (has tds)");
                    ohci_free_td(o, ed->dummy);
                }
                ep->hcpriv = nullptr;
                return;
            }
        }
        msleep(1);
    }
}

// --- the interrupt ------------------------------------------------------------------------------------

static int ohci_interrupt(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    // All ones is what a controller that no longer answers reads as, so it is treated as dead.
    u32 ints = ohci_read_reg(o, OHCI_INTRSTATUS);
    if (ints == ~0u) {
        o->rh_state = RH_HALTED;
        usb_host_ctrl_died(hcd);
        return 1;
    }
    for (;;) {
        // Only enabled sources count. With none pending the handler reports that the interrupt was
        // not for it.
        ints &= ohci_read_reg(o, OHCI_INTRENABLE);
        if (!ints || o->rh_state == RH_HALTED) return 0;
        if (ints & OHCI_INTR_UE) {
            dev_err(ohci_dev(o), "OHCI Unrecoverable Error, disabled\n");
            o->rh_state = RH_HALTED;
            usb_host_ctrl_died(hcd);
            ohci_reset_usb_state(o);
            return 1;
        }
        if (ints & OHCI_INTR_RHSC) {
            o->next_statechange = jiffies + 300;
            ohci_write_reg(o, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRSTATUS);
            // The change interrupt stays off while the hub is polled, or a port that keeps
            // changing would raise it again and again. ohci_rh_status enables it when all is
            // quiet. The poll is made outside o->lock, which ohci_rh_status takes itself.
            ohci_write_reg(o, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
            hcd_set_flag(hcd, HCD_FLAG_POLL_RH);
            usb_hcd_poll_rh_status(hcd);
        } else if (ints & OHCI_INTR_RD) {
            ohci_write_reg(o, OHCI_INTR_RD, OHCI_INTRSTATUS);
            hcd_set_flag(hcd, HCD_FLAG_POLL_RH);
        }
        {
            spinlock_guard g(&o->lock);
            if (ints & OHCI_INTR_WDH) ohci_process_done_queue(o);
            ohci_work(o);
            // Start-of-frame would interrupt every millisecond, and only pending unlinks need it.
            if ((ints & OHCI_INTR_SF) && !o->ed_rm_list) ohci_write_reg(o, OHCI_INTR_SF, OHCI_INTRDISABLE);
            if (o->rh_state == RH_RUNNING) {
                // Acknowledged only now that the done queue has been read out: clearing the
                // writeback bit earlier would let the controller overwrite the HCCA word before it
                // was taken.
                ohci_write_reg(o, ints, OHCI_INTRSTATUS);
                if (ints & OHCI_INTR_WDH) ++o->wdh_cnt;
                ohci_write_reg(o, OHCI_INTR_MIE, OHCI_INTRENABLE);
                ohci_read_reg(o, OHCI_CONTROL);
            }
        }
        if (o->rh_state == RH_HALTED) return 1;
        ints = ohci_read_reg(o, OHCI_INTRSTATUS);
        if (!(ints & ohci_read_reg(o, OHCI_INTRENABLE) & ~OHCI_INTR_MIE)) return 1;
    }
}

// --- the root hub ---------------------------------------------------------------------------------------

static u32 ohci_rh_descriptor_a(ohci_ctrl* o) {
    u32 v = ohci_read_reg(o, OHCI_RH_A);
    if (v == ~0u) o->rh_state = RH_HALTED;
    return v;
}

static u32 ohci_rh_port_status(ohci_ctrl* o, unsigned i) {
    u32 v = ohci_read_reg(o, OHCI_RH_PORT(i));
    if (v == ~0u) o->rh_state = RH_HALTED;
    return v;
}

// Fills the hub's change bitmap: bit 0 is the hub, bit i + 1 port i, so eight ports already need a
// second byte. Returns 0 when nothing changed. It also settles whether changes are found by
// polling or by interrupt.
static int ohci_rh_status(usb_host_ctrl* hcd, char* buf) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) return 0;
    spinlock_irqsave_guard g(&o->lock);
    int len = o->num_ports >= 8 ? 2 : 1;
    memset(buf, 0, (size_t)len);
    bool changed = false;
    if (ohci_read_reg(o, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) {
        buf[0] |= 1;
        changed = true;
    }
    // Cleared before the ports are read, so a change that comes during the scan sets it again and
    // is not lost; if it comes back at once, polling goes on.
    ohci_write_reg(o, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    bool again = ohci_read_reg(o, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
    for (unsigned i = 0; i < o->num_ports; ++i) {
        if (ohci_rh_port_status(o, i) & (RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC)) {
            buf[(i + 1) / 8] |= (char)(1 << ((i + 1) % 8));
            changed = true;
        }
    }
    if (ohci_read_reg(o, OHCI_INTRENABLE) & OHCI_INTR_RHSC) {
        hcd_clear_flag(hcd, HCD_FLAG_POLL_RH);
    } else if (changed || again) {
        hcd_set_flag(hcd, HCD_FLAG_POLL_RH);
    } else {
        ohci_write_reg(o, OHCI_INTR_RHSC, OHCI_INTRENABLE);
        hcd_clear_flag(hcd, HCD_FLAG_POLL_RH);
    }
    return changed ? len : 0;
}

// One reset by the controller lasts only about 10 ms, so it is repeated until 50 frames have
// passed, at most six times. It ends early, still with 0, when the device is gone. It sleeps, so
// no lock may be held.
static int ohci_reset_root_port(ohci_ctrl* o, unsigned port) {
    u16 start = ohci_frame_no(o);
    for (unsigned tries = 0; tries < 6; ++tries) {
        u32 temp = 0;
        for (unsigned w = 0; w < 20; ++w) {
            temp = ohci_read_reg(o, OHCI_RH_PORT(port));
            if (temp == ~0u) return -ESHUTDOWN;
            if (!(temp & RH_PS_PRS)) break;
            udelay(500);
        }
        if (!(temp & RH_PS_CCS)) break;
        if (temp & RH_PS_PRSC) ohci_write_reg(o, RH_PS_PRSC, OHCI_RH_PORT(port));
        ohci_write_reg(o, RH_PS_PRS, OHCI_RH_PORT(port));
        msleep(10);
        if ((u16)(ohci_frame_no(o) - start) >= 50) break;
    }
    return 0;
}

static void put_le32(char* buf, u32 v) {
    buf[0] = (char)v;
    buf[1] = (char)(v >> 8);
    buf[2] = (char)(v >> 16);
    buf[3] = (char)(v >> 24);
}

static int ohci_rh_request(usb_host_ctrl* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    (void)wLength;
    ohci_ctrl* o = hcd_to_ohci(hcd);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) return -ESHUTDOWN;
    unsigned ports = o->num_ports;
    // Ports are numbered from 1 in requests. For index 0 this wraps round, so port may be used
    // only after port_ok was checked.
    unsigned port = (wIndex & 0xff) - 1u;
    bool port_ok = (wIndex & 0xff) && (wIndex & 0xff) <= ports;
    switch (typeReq) {
    case ClearHubFeature:
        if (wValue == 1) ohci_write_reg(o, RH_HS_OCIC, OHCI_RH_STATUS);  // C_HUB_OVER_CURRENT
        else if (wValue != 0) return -EPIPE;                           // C_HUB_LOCAL_POWER: nothing
        return 0;
    case SetHubFeature:
        return wValue <= 1 ? 0 : -EPIPE;
    case GetHubStatus:
        put_le32(buf, ohci_read_reg(o, OHCI_RH_STATUS) & 0x7fff7fffu);
        return 0;
    case GetHubDescriptor: {
        u32 a = ohci_rh_descriptor_a(o), b = ohci_read_reg(o, OHCI_RH_B);
        auto* d = (usb_hub_descriptor*)buf;
        memset(d, 0, sizeof(*d));
        // Two bitmaps follow the fixed part, each with a bit for the hub and one per port: 2 ports
        // need one byte each and 9 in all, 10 ports two each and 11.
        unsigned bytes = 1 + ports / 8;
        d->bDescriptorType = 0x29;
        d->bNbrPorts = (u8)ports;
        d->bDescLength = (u8)(9 + 2 * (ports / 8));
        d->bPwrOn2PwrGood = (u8)(a >> 24);
        u16 chars = 0;
        if (a & RH_A_NPS) chars |= 0x0002;
        else if (a & RH_A_PSM) chars |= 0x0001;
        if (a & RH_A_NOCP) chars |= 0x0010;
        else if (a & RH_A_OCPM) chars |= 0x0008;
        d->wHubCharacteristics[0] = (u8)chars;
        d->wHubCharacteristics[1] = (u8)(chars >> 8);
        d->DeviceRemovable[0] = (u8)b;
        if (bytes == 2) d->DeviceRemovable[1] = (u8)(b >> 8);
        memset(&d->DeviceRemovable[bytes], 0xff, bytes);
        return 0;
    }
    case GetPortStatus:
        if (!port_ok) return -EPIPE;
        put_le32(buf, ohci_rh_port_status(o, port));
        return 0;
    case ClearPortFeature: {
        if (!port_ok) return -EPIPE;
        u32 bit;
        switch (wValue) {
        // In the port register, writing 1 to certain status bits clears something else: bit 0
        // disables the port, bit 3 ends its suspend and bit 9 cuts its power. The change bits are
        // cleared by writing 1 to themselves.
        case USB_PORT_FEAT_ENABLE: bit = 0x1; break;
        case USB_PORT_FEAT_SUSPEND: bit = 0x8; break;
        case USB_PORT_FEAT_POWER: bit = 0x200; break;
        case USB_PORT_FEAT_C_CONNECTION: bit = RH_PS_CSC; break;
        case USB_PORT_FEAT_C_ENABLE: bit = RH_PS_PESC; break;
        case USB_PORT_FEAT_C_SUSPEND: bit = RH_PS_PSSC; break;
        case USB_PORT_FEAT_C_OVER_CURRENT: bit = RH_PS_OCIC; break;
        case USB_PORT_FEAT_C_RESET: bit = RH_PS_PRSC; break;
        default: return -EPIPE;
        }
        ohci_write_reg(o, bit, OHCI_RH_PORT(port));
        return 0;
    }
    case SetPortFeature:
        if (!port_ok) return -EPIPE;
        switch (wValue) {
        case USB_PORT_FEAT_SUSPEND: ohci_write_reg(o, RH_PS_PSS, OHCI_RH_PORT(port)); return 0;
        case USB_PORT_FEAT_POWER: ohci_write_reg(o, RH_PS_PPS, OHCI_RH_PORT(port)); return 0;
        case USB_PORT_FEAT_RESET: return ohci_reset_root_port(o, port);
        default: return -EPIPE;
        }
    default:
        return -EPIPE;
    }
}

// Start and enqueue go through the ohci_hlwd_ functions, and the DMA mapping through the bounce
// buffers; the other hooks set here lead straight into the functions above.
const usb_host_driver_ops ohci_hlwd_driver_ops = {
    .description = "ohci_hcd",
    .product_desc = "Nintendo Wii OHCI Host Controller",
    .hcd_priv_size = sizeof(ohci_ctrl),
    .irq = ohci_interrupt,
    .flags = HCD_USB11 | HCD_NO_COHERENT_MEM | HCD_DMA,
    .reset = nullptr,
    .start = ohci_hlwd_start,
    .pm_slots = {},
    .stop = ohci_teardown,
    .shutdown = ohci_power_down,
    .get_frame_number = ohci_frame_number,
    .urb_enqueue = ohci_hlwd_urb_enqueue,
    .urb_dequeue = ohci_cancel_urb,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ohci_drop_endpoint,
    .endpoint_reset = nullptr,
    .hub_status_data = ohci_rh_status,
    .hub_control = ohci_rh_request,
};
