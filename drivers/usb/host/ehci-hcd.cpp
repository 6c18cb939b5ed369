// The EHCI controller driver: set-up, run and stop, the interrupt handler,
// the event timer, the root hub (with the hand-off of full- and low-speed
// ports to the companion controller), the asynchronous schedule of
// control and bulk transfers, and the periodic schedule of interrupt QHs
// and high-speed isochronous streams.
#include <asm/barrier.h>
#include <asm/io.h>
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/dma-mapping.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "../core/hub.h"
#include "ehci.h"

// Moves URBs between the USB core and the controller's DMA structures. ehci_queue_urb turns a URB
// into qTDs on an endpoint's QH, or into iTDs or siTDs of a stream, and links them into the
// asynchronous ring or the frame list; the interrupt and the event timer lead to ehci_scan, which
// retires finished descriptors and gives URBs back. Shared state is guarded by e->lock, which is
// dropped around a giveback, so scanning code must expect submits and cancels in between. While
// the controller runs, an unlinked QH is reused or freed only after a doorbell or a delay.
static bool ignore_oc;
module_param_named_prefix("ehci_hcd", ignore_oc, ignore_oc, bool, 0444);
// Zero leaves park mode off; ehci_init_controller cuts larger values to 3 and ignores the setting
// when the capability bit is missing.
static unsigned park;
module_param_named_prefix("ehci_hcd", park, park, uint, 0444);
// Log2 of the interrupt threshold in microframes. Values outside 0 to 6 are treated as 0, so 3
// means at most one interrupt in 8 microframes, which is 1 ms.
static int log2_irq_thresh;
module_param_named_prefix("ehci_hcd", log2_irq_thresh, log2_irq_thresh, int, 0444);

// Structures in memory are little-endian; this processor is big-endian.
static inline u32 hc32(u32 x) { return __builtin_bswap32(x); }

// in_be32 yields the register as a big-endian word, so the value is swapped unless the registers
// really are big-endian. The barriers on both sides keep the access in order with reads and writes
// of the descriptors in memory.
u32 ehci_read_reg(ehci_ctrl* e, unsigned reg) {
    mb();
    u32 v = e->big_endian_mmio ? in_be32(e->regs + reg) : __builtin_bswap32(in_be32(e->regs + reg));
    mb();
    return v;
}

void ehci_write_reg(ehci_ctrl* e, u32 value, unsigned reg) {
    mb();
    out_be32(e->regs + reg, e->big_endian_mmio ? value : __builtin_bswap32(value));
    mb();
}

// Polls with udelay, so it may run under a spinlock but then holds the processor for up to `usec`
// microseconds. The register is read once more than `usec`: 2 gives three reads with two delays, 0
// gives a single read. An all-ones value is taken as a controller that no longer answers, and ends
// the wait with -ENODEV.
int ehci_wait_reg(ehci_ctrl* e, unsigned reg, u32 mask, u32 done, unsigned usec) {
    for (;;) {
        u32 v = ehci_read_reg(e, reg);
        if (v == ~0u) return -ENODEV;
        if ((v & mask) == done) return 0;
        if (!usec--) return -ETIMEDOUT;
        udelay(1);
    }
}

// The command register is written from e->cmd_image, not by read-modify-write, so the image must
// hold each bit that has to stay set. The read afterwards pushes the write out to the controller
// before the caller goes on.
void ehci_cmd_set(ehci_ctrl* e, u32 bit) {
    e->cmd_image |= bit;
    ehci_write_reg(e, e->cmd_image, EHCI_USBCMD);
    ehci_read_reg(e, EHCI_USBCMD);
}

void ehci_cmd_clear(ehci_ctrl* e, u32 bit) {
    e->cmd_image &= ~bit;
    ehci_write_reg(e, e->cmd_image, EHCI_USBCMD);
    ehci_read_reg(e, EHCI_USBCMD);
}

// --- the event timer ------------------------------------------------------------------

static const unsigned event_delays_ms[EHCI_HRTIMER_NUM_EVENTS] = {1, 1, 1, 2, 2, 2, 5, 6, 10, 10, 15, 100};

// With `resched` the delay starts anew; without it the event keeps its earlier expiry, which the
// timer callback uses to put back an event that was not due yet. One timer serves all events. Call
// with e->lock held.
void ehci_arm_event(ehci_ctrl* e, unsigned event, bool resched) {
    if (resched) e->event_expiry[event] = jiffies + event_delays_ms[event];
    e->enabled_events |= 1u << event;
    // next_event is the lowest event the timer is set for, or 99 for none. A lower number moves
    // the timer; a higher one leaves it alone as long as it is pending, because the callback
    // re-arms whatever has not expired.
    if (event < e->next_event) {
        e->next_event = event;
        mod_timer(&e->event_timer, e->event_expiry[event] + 1);
    } else if (!timer_pending(&e->event_timer)) {
        mod_timer(&e->event_timer, e->event_expiry[event] + 1);
    }
}

static void ehci_check_async_status(ehci_ctrl* e);
static void ehci_check_periodic_status(ehci_ctrl* e);
static void ehci_finish_async_unlinks(ehci_ctrl* e);
static void ehci_unlink_idle_async(ehci_ctrl* e);
static void ehci_stop_async_schedule(ehci_ctrl* e);
static void ehci_scan(ehci_ctrl* e);
static void ehci_dead_check(ehci_ctrl* e);
static void ehci_stop_periodic_schedule(ehci_ctrl* e);
static void ehci_finish_intr_unlinks(ehci_ctrl* e);
static void ehci_begin_intr_unlinks(ehci_ctrl* e);
static void scan_intr(ehci_ctrl* e);
static void scan_isoc(ehci_ctrl* e);
static void ehci_release_cached_itds(ehci_ctrl* e);

// Keeps a periodic scan going in case an interrupt is missed. Isochronous work needs it
// regardless; asynchronous and interrupt work only with need_io_watchdog. As ehci_scan ends with
// this check, the event renews itself while there is work and dies out when there is none.
static void ehci_io_watchdog_check(ehci_ctrl* e) {
    if (e->hub_state == EHCI_RH_RUNNING && !(e->enabled_events & (1u << EHCI_HRTIMER_IO_WATCHDOG)) &&
        (e->isoc_count || (e->need_io_watchdog && (e->async_count || e->intr_count))))
        ehci_arm_event(e, EHCI_HRTIMER_IO_WATCHDOG, true);
}

static void ehci_iaa_timeout(ehci_ctrl* e) {
    if (e->hub_state != EHCI_RH_RUNNING || !e->iaa_in_progress) return;
    u32 status = ehci_read_reg(e, EHCI_USBSTS);
    u32 cmd = ehci_read_reg(e, EHCI_USBCMD);
    // The doorbell may have been answered without the interrupt being seen. The status bit is then
    // acknowledged here, so that it can't be mistaken for the answer to the next doorbell. The
    // unlink goes on in either case.
    if ((status & STS_IAA) || !(cmd & CMD_IAAD)) ehci_write_reg(e, STS_IAA, EHCI_USBSTS);
    ehci_finish_async_unlinks(e);
}

static void ehci_timer_fired(wheel_timer* t) {
    ehci_ctrl* e = container_of(t, ehci_ctrl, event_timer);
    spinlock_irqsave_guard g(&e->lock);
    // The set is copied and cleared before any handler runs, because handlers arm events
    // themselves: a scan, for instance, may renew the watchdog. Clearing afterwards would lose
    // those requests.
    unsigned events = e->enabled_events;
    e->enabled_events = 0;
    e->next_event = 99;
    unsigned long now = jiffies;
    for (unsigned i = 0; i < EHCI_HRTIMER_NUM_EVENTS; ++i) {
        if (!(events & (1u << i))) continue;
        // The timer was set for the lowest event, so others may still have time left. They go back
        // with their old expiry, not a new full delay.
        if (time_after(e->event_expiry[i], now)) {
            ehci_arm_event(e, i, false);
            continue;
        }
        switch (i) {
        case EHCI_HRTIMER_POLL_ASS: ehci_check_async_status(e); break;
        case EHCI_HRTIMER_POLL_PSS: ehci_check_periodic_status(e); break;
        case EHCI_HRTIMER_POLL_DEAD: ehci_dead_check(e); break;
        case EHCI_HRTIMER_ASYNC_UNLINKS: ehci_unlink_idle_async(e); break;
        case EHCI_HRTIMER_IAA_WATCHDOG: ehci_iaa_timeout(e); break;
        case EHCI_HRTIMER_ACTIVE_UNLINK: ehci_finish_async_unlinks(e); break;
        case EHCI_HRTIMER_DISABLE_ASYNC: ehci_stop_async_schedule(e); break;
        case EHCI_HRTIMER_DISABLE_PERIODIC: ehci_stop_periodic_schedule(e); break;
        case EHCI_HRTIMER_UNLINK_INTR: ehci_finish_intr_unlinks(e); break;
        case EHCI_HRTIMER_START_UNLINK_INTR: ehci_begin_intr_unlinks(e); break;
        case EHCI_HRTIMER_FREE_ITDS: ehci_release_cached_itds(e); break;
        case EHCI_HRTIMER_IO_WATCHDOG: ehci_scan(e); break;
        default: break;
        }
    }
}

// Brings the asynchronous schedule in line with its users, but only once the status bit agrees
// with the enable bit, since EHCI does not allow the enable bit to change while the two differ.
// Users without a running schedule switch it on at once; a running schedule without users is
// switched off later through an event, which avoids stopping and starting it between two
// transfers.
static void ehci_check_async_status(ehci_ctrl* e) {
    if (e->hub_state != EHCI_RH_RUNNING) return;
    u32 want = e->cmd_image & CMD_ASE;
    u32 actual = ehci_read_reg(e, EHCI_USBSTS) & STS_ASS;
    if (want != (actual ? CMD_ASE : 0)) {
        // Polls twice more at most: counts 0 and 1 re-arm the event, and the third look goes on as
        // if the bits agreed.
        if (e->ass_poll_count++ < 2) {
            ehci_arm_event(e, EHCI_HRTIMER_POLL_ASS, true);
            return;
        }
    }
    e->ass_poll_count = 0;
    if (!want && e->async_count > 0) {
        ehci_cmd_set(e, CMD_ASE);
    } else if (want && e->async_count == 0) {
        ehci_arm_event(e, EHCI_HRTIMER_DISABLE_ASYNC, true);
    }
}

static void ehci_stop_async_schedule(ehci_ctrl* e) {
    // Checked again when the delay is over, as a QH may have been linked since the event was
    // armed.
    if (e->async_count == 0 && e->hub_state == EHCI_RH_RUNNING) ehci_cmd_clear(e, CMD_ASE);
}

// The periodic schedule follows its users once PSS agrees with PSE.
static void ehci_check_periodic_status(ehci_ctrl* e) {
    if (e->hub_state != EHCI_RH_RUNNING) return;
    u32 want = e->cmd_image & CMD_PSE;
    u32 actual = ehci_read_reg(e, EHCI_USBSTS) & STS_PSS;
    if (want != (actual ? CMD_PSE : 0)) {
        if (e->pss_poll_count++ < 2) {
            ehci_arm_event(e, EHCI_HRTIMER_POLL_PSS, true);
            return;
        }
    }
    e->pss_poll_count = 0;
    // ehci_periodic_get and ehci_periodic_put call this at each change between no users and some,
    // so this is where the first interrupt QH or isochronous URB gets the schedule running.
    if (!want && e->periodic_count > 0) {
        ehci_cmd_set(e, CMD_PSE);
    } else if (want && e->periodic_count == 0) {
        ehci_arm_event(e, EHCI_HRTIMER_DISABLE_PERIODIC, true);
    }
}

// After a fatal error: wait a little for the controller to halt, then take
// everything back from it even if it never does.
static void ehci_dead_check(ehci_ctrl* e) {
    u32 status = ehci_read_reg(e, EHCI_USBSTS);
    if (!(status & STS_HALT)) {
        // The first four looks re-arm the event; the fifth stops waiting, so a controller that
        // never reports a halt can't hold back the URBs for good.
        if (++e->died_poll_count < 5) {
            ehci_arm_event(e, EHCI_HRTIMER_POLL_DEAD, true);
            return;
        }
        dev_warn(e->hcd->self.controller, "Waited too long for the controller to stop, giving up\n");
    }
    // The state must change before the scan: ehci_scan_qh leaves active qTDs alone while the state
    // is running, and ends them with -ESHUTDOWN otherwise. The interrupt handler also returns
    // early once it sees this state.
    e->hub_state = EHCI_RH_HALTED;
    ehci_write_reg(e, 0, EHCI_CONFIGFLAG);
    ehci_write_reg(e, 0, EHCI_USBINTR);
    e->enabled_events = 0;
    // Every URB still queued is given back by the scan (not running).
    ehci_scan(e);
    ehci_finish_async_unlinks(e);
}

// --- memory ---------------------------------------------------------------------------------

static ehci_qtd* ehci_qtd_alloc(ehci_ctrl* e, gfp_t flags) {
    dma_addr_t dma;
    auto* qtd = (ehci_qtd*)dma_pool_alloc(e->qtd_pool, flags, &dma);
    if (!qtd) return nullptr;
    memset(qtd, 0, sizeof(*qtd));
    qtd->qtd_dma = dma;
    qtd->hw_token = hc32(QTD_STS_HALT);
    qtd->hw_next = hc32(EHCI_LIST_END);
    qtd->hw_alt_next = hc32(EHCI_LIST_END);
    INIT_LIST_HEAD(&qtd->qtd_list);
    return qtd;
}

static void ehci_qtd_free(ehci_ctrl* e, ehci_qtd* qtd) { dma_pool_free(e->qtd_pool, qtd, qtd->qtd_dma); }

// Each QH owns a spare halted qTD, its dummy, that stands at the end of the queue.
// ehci_append_qtds needs it to add work while the controller is reading the queue. If the dummy
// can't be had, the QH goes back to its pool and the caller gets null.
static ehci_qh* ehci_new_qh(ehci_ctrl* e, gfp_t flags) {
    dma_addr_t dma;
    auto* qh = (ehci_qh*)dma_pool_alloc(e->qh_pool, flags, &dma);
    if (!qh) return nullptr;
    memset(qh, 0, sizeof(*qh));
    qh->qh_dma = dma;
    INIT_LIST_HEAD(&qh->qtd_list);
    INIT_LIST_HEAD(&qh->unlink_node);
    INIT_LIST_HEAD(&qh->ps.ps_list);
    qh->dummy = ehci_qtd_alloc(e, flags);
    if (!qh->dummy) {
        dma_pool_free(e->qh_pool, qh, dma);
        return nullptr;
    }
    return qh;
}

static void ehci_qh_free(ehci_ctrl* e, ehci_qh* qh) {
    if (qh->dummy) ehci_qtd_free(e, qh->dummy);
    dma_pool_free(e->qh_pool, qh, qh->qh_dma);
}

// Also cleans up after an ehci_mem_init that failed half way, so each resource is checked before
// it is released and its pointer is nulled after. The descriptors must go before their pools are
// destroyed. The cached lists are walked first, which is why ehci_init_controller sets the list
// heads up before it allocates.
static void ehci_free_memory(ehci_ctrl* e) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    while (!list_empty(&e->cached_itd_list)) {
        ehci_itd* itd = list_first_entry(&e->cached_itd_list, ehci_itd, itd_list);
        list_del(&itd->itd_list);
        dma_pool_free(e->itd_pool, itd, itd->itd_dma);
    }
    e->last_itd_to_free = nullptr;
    while (!list_empty(&e->cached_sitd_list)) {
        ehci_sitd* sitd = list_first_entry(&e->cached_sitd_list, ehci_sitd, sitd_list);
        list_del(&sitd->sitd_list);
        dma_pool_free(e->sitd_pool, sitd, sitd->sitd_dma);
    }
    e->last_sitd_to_free = nullptr;
    if (e->async) ehci_qh_free(e, e->async);
    e->async = nullptr;
    if (e->periodic) dma_free_coherent(hcd->self.sysdev, e->frame_list_size * 4, e->periodic, e->periodic_dma);
    e->periodic = nullptr;
    kfree(e->pshadow);
    e->pshadow = nullptr;
    if (e->qtd_pool) dma_pool_destroy(e->qtd_pool);
    if (e->qh_pool) dma_pool_destroy(e->qh_pool);
    if (e->itd_pool) dma_pool_destroy(e->itd_pool);
    if (e->sitd_pool) dma_pool_destroy(e->sitd_pool);
    e->qtd_pool = e->qh_pool = e->itd_pool = e->sitd_pool = nullptr;
}

static int ehci_mem_init(ehci_ctrl* e, gfp_t flags) {
    device* dev = ehci_to_hcd(e)->self.sysdev;
    // The pools align to 32 bytes, which leaves the low five bits of a bus address free for the
    // link type and end bits, and let no block cross a 4096-byte boundary.
    e->qtd_pool = dma_pool_create("ehci_qtd", dev, sizeof(ehci_qtd), 32, 4096);
    e->qh_pool = dma_pool_create("ehci_qh", dev, sizeof(ehci_qh), 32, 4096);
    e->itd_pool = dma_pool_create("ehci_itd", dev, sizeof(ehci_itd), 32, 4096);
    e->sitd_pool = dma_pool_create("ehci_sitd", dev, sizeof(ehci_sitd), 32, 4096);
    if (!e->qtd_pool || !e->qh_pool || !e->itd_pool || !e->sitd_pool) goto fail;
    e->async = ehci_new_qh(e, flags);
    if (!e->async) goto fail;
    e->periodic = (u32*)dma_alloc_coherent(dev, e->frame_list_size * 4, &e->periodic_dma, 0);
    if (!e->periodic) goto fail;
    // The hardware frame list holds bus addresses that can't be followed from here, so pshadow
    // keeps the matching pointers. The two chains must change together, element by element.
    e->pshadow = (ehci_shadow*)kzalloc(sizeof(ehci_shadow) * e->frame_list_size, flags);
    if (!e->pshadow) goto fail;
    for (unsigned i = 0; i < e->frame_list_size; ++i) e->periodic[i] = hc32(EHCI_LIST_END);
    return 0;
fail:
    ehci_free_memory(e);
    return -ENOMEM;
}

// --- set-up, reset, run, stop ------------------------------------------------------------------

static void ehci_halt_controller(ehci_ctrl* e) {
    {
        // The lock is taken here, so callers must not hold it. Run is also cleared in the cached
        // command value; otherwise the next ehci_cmd_set or ehci_cmd_clear would start the
        // controller again. IAAD is left out of the write, since a one there rings the doorbell.
        spinlock_irqsave_guard g(&e->lock);
        ehci_write_reg(e, 0, EHCI_USBINTR);
        e->cmd_image &= ~CMD_RUN;
        u32 t = ehci_read_reg(e, EHCI_USBCMD);
        t &= ~(CMD_RUN | CMD_IAAD);
        ehci_write_reg(e, t, EHCI_USBCMD);
    }
    // Waits outside the lock for up to 2 ms, the 16 microframes that EHCI allows a controller for
    // coming to a halt.
    ehci_wait_reg(e, EHCI_USBSTS, STS_HALT, STS_HALT, 2000);
}

// Waits up to 250 ms for the reset bit to clear by itself. The bit is set in a value read from the
// register, so e->cmd_image keeps the settings that ehci_start writes later. The reset also clears
// the list base registers, which is why ehci_start loads them again.
int ehci_reset_controller(ehci_ctrl* e) {
    u32 cmd_image = ehci_read_reg(e, EHCI_USBCMD);
    cmd_image |= CMD_RESET;
    ehci_write_reg(e, cmd_image, EHCI_USBCMD);
    e->hub_state = EHCI_RH_HALTED;
    e->next_statechange = jiffies;
    int retval = ehci_wait_reg(e, EHCI_USBCMD, CMD_RESET, 0, 250000);
    if (retval) return retval;
    e->suspend_change_mask = e->suspended_mask = e->resuming_mask = 0;
    return 0;
}

int ehci_init_controller(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    e->hcd = hcd;
    u32 cap0 = in_be32(e->caps);
    // The length of the capability block, where the operational registers begin, is one byte of
    // the first word: the top byte if that block is big-endian, else the lowest. For 0x20 in that
    // byte the registers start 32 bytes on.
    e->regs = e->caps + (e->big_endian_capbase ? (cap0 >> 24) : (cap0 & 0xff));
    e->hcs_params = in_be32(e->caps + 4);
    e->bus_release = 0x20;
    e->need_io_watchdog = 1;
    spin_lock_init(&e->lock);
    timer_setup(&e->event_timer, ehci_timer_fired, 0);
    e->hcc_params = in_be32(e->caps + 8);
    e->next_event = 99;
    e->uframe_periodic_max = 100;
    INIT_LIST_HEAD(&e->async_unlink);
    e->old_current = ~0u;
    e->old_token = 0;
    INIT_LIST_HEAD(&e->async_idle);
    INIT_LIST_HEAD(&e->intr_unlink);
    INIT_LIST_HEAD(&e->intr_unlink_wait);
    INIT_LIST_HEAD(&e->cached_itd_list);
    INIT_LIST_HEAD(&e->cached_sitd_list);
    INIT_LIST_HEAD(&e->tt_list);
    // Both sizes are powers of two. The isochronous code depends on that, as it wraps frame and
    // microframe numbers with size - 1 as a mask.
    e->frame_list_size = (e->hcc_params & 0x2) ? 512 : 1024;
    int retval = ehci_mem_init(e, GFP_KERNEL);
    if (retval < 0) return retval;
    // How far ahead of the controller an isochronous transfer must be placed, in microframes. Zero
    // stands for a controller that may hold a whole frame in its cache; ehci_iso_schedule then
    // rounds up to a frame boundary. Otherwise a field value of 1 gives 2 + 1 = 3.
    e->iso_threshold = (e->hcc_params & 0x80) ? 0 : 2 + ((e->hcc_params >> 4) & 7);
    ehci_qh* head = e->async;
    head->qh_next = nullptr;
    // The ring's head points to itself, so the ring is closed even when empty. It is halted and
    // has no qTD, so nothing runs from it. Its dummy serves a second purpose: ehci_build_qtds aims
    // the alternate link of reads at that halted qTD to stop a queue after a short read.
    head->hw_next = hc32((u32)head->qh_dma | QH_TYPE);
    head->hw_info1 = hc32(QH_HEAD);
    head->hw_token = hc32(QTD_STS_HALT);
    head->hw_qtd_next = hc32(EHCI_LIST_END);
    head->qh_state = QH_STATE_LINKED;
    head->hw_alt_next = hc32((u32)head->dummy->qtd_dma);
    int thresh = log2_irq_thresh < 0 || log2_irq_thresh > 6 ? 0 : log2_irq_thresh;
    // The threshold field starts at bit 16 and holds a number of microframes: a setting of 3 puts
    // 8 there, a setting of 0 puts 1.
    u32 temp = 1u << (16 + thresh);
    if (e->hcc_params & (1u << 18)) {
        e->per_port_change_event = 1;
        temp |= CMD_PPCEE;
    }
    if ((e->hcc_params & 0x4) && park) temp |= (park < 3 ? park : 3) << 8 | 0x800;
    // Tells the controller that the frame list has 512 entries. It must match the size chosen for
    // frame_list_size, or the controller would run past the end of the list.
    if (e->hcc_params & 0x2) temp |= 1u << 2;
    e->cmd_image = temp;
    // EHCI allows a reset only while the controller is halted, so the order of these two calls
    // matters.
    ehci_halt_controller(e);
    return ehci_reset_controller(e);
}

// Prints the ports given away through companion_store, one to a line and counted from 1, whereas
// the mask counts from bit 0. It shows what was requested, not the owner bit in the port register.
static ssize_t companion_show(device* dev, device_attribute*, char* buf) {
    ehci_ctrl* e = hcd_to_ehci((usb_host_ctrl*)dev_get_drvdata(dev));
    int n = 0;
    for (unsigned i = 0; i < (e->hcs_params & 0xf); ++i)
        if (e->companion_mask & (1u << i)) n += scnprintf(buf + n, (size_t)(4096 - n), "%d\n", i + 1);
    return n;
}

// Hands port `index` to the companion (or takes it back): up to four
// tries 5 ms apart, done once OWNER has the wanted value or the port is
// neither connected nor owned.
static void ehci_move_port(ehci_ctrl* e, int index, bool to_companion) {
    unsigned reg = EHCI_PORTSC + 4 * (unsigned)index;
    for (int tries = 4; tries > 0; --tries) {
        u32 status = ehci_read_reg(e, reg);
        if (!!(status & PORT_OWNER) == to_companion || !(status & (PORT_CONNECT | PORT_OWNER))) return;
        status ^= PORT_OWNER;
        // The change bits are cleared by writing a one, so a value read from the port must not be
        // written back with them set: a pending connect change would be lost before the hub code
        // saw it. ehci_set_port_power masks them for the same reason.
        status &= ~(PORT_PE | PORT_RWC_BITS);
        ehci_write_reg(e, status, reg);
        // Sleeps between tries, so callers must be in a context that may sleep and can't hold
        // e->lock. There is no sleep after the last try.
        if (tries > 1) msleep(5);
    }
}

// Port power on or off, the change bits masked out.
static void ehci_set_port_power(ehci_ctrl* e, unsigned index, bool on) {
    unsigned reg = EHCI_PORTSC + 4 * index;
    u32 status = ehci_read_reg(e, reg) & ~PORT_RWC_BITS;
    ehci_write_reg(e, on ? status | PORT_POWER : status & ~PORT_POWER, reg);
}

// A positive number gives that port to the companion and a negative one takes it back: "3" hands
// over port 3, "-3" returns it. Zero and numbers beyond the port count give -ENOENT. The mask is
// updated even if the port itself does not change hands.
static ssize_t companion_store(device* dev, device_attribute*, const char* buf, size_t count) {
    ehci_ctrl* e = hcd_to_ehci((usb_host_ctrl*)dev_get_drvdata(dev));
    int portnum;
    if (kstrtoint(buf, 10, &portnum)) return -EINVAL;
    bool new_owner = portnum >= 0;
    if (portnum < 0) portnum = -portnum;
    if (portnum <= 0 || portnum > (int)(e->hcs_params & 0xf)) return -ENOENT;
    --portnum;
    if (new_owner) e->companion_mask |= 1u << portnum;
    else e->companion_mask &= ~(1u << portnum);
    ehci_move_port(e, portnum, new_owner);
    return (ssize_t)count;
}
static device_attribute dev_attr_companion = {{"companion", 0644}, companion_show, companion_store};

static ssize_t uframe_periodic_max_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", hcd_to_ehci((usb_host_ctrl*)dev_get_drvdata(dev))->uframe_periodic_max);
}
// USB 2.0 keeps 80% of a microframe (100 us) for periodic transfers; up to
// 124 us may be allowed, never less than what is already reserved.
static ssize_t uframe_periodic_max_store(device* dev, device_attribute*, const char* buf, size_t count) {
    ehci_ctrl* e = hcd_to_ehci((usb_host_ctrl*)dev_get_drvdata(dev));
    unsigned v;
    if (kstrtouint(buf, 10, &v)) return -EINVAL;
    if (v < 100 || v >= 125) {
        dev_info(dev, "rejecting invalid request for uframe_periodic_max=%u\n", v);
        return -EINVAL;
    }
    spinlock_irqsave_guard g(&e->lock);
    // Only a lower limit can clash with existing reservations. The largest entry of the table
    // decides: with 110 us already reserved in one microframe, a request for 105 is refused. The
    // lock keeps new reservations out while this is checked.
    if (v < e->uframe_periodic_max) {
        unsigned reserved = 0;
        for (u8 b : e->bandwidth) reserved = max(reserved, (unsigned)b);
        if (reserved > v) {
            dev_info(dev, "cannot decrease uframe_periodic_max because periodic bandwidth is already allocated "
                          "(%u > %u)\n", reserved, v);
            return -EINVAL;
        }
    }
    dev_info(dev, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", v * 100 / 125, v);
    if (v != 100) dev_warn(dev, "max periodic bandwidth set is non-standard\n");
    e->uframe_periodic_max = v;
    return (ssize_t)count;
}
static device_attribute dev_attr_uframe_periodic_max = {{"uframe_periodic_max", 0644}, uframe_periodic_max_show,
                                                        uframe_periodic_max_store};

// Sets a freshly reset controller going. The list addresses are loaded while it is still halted,
// both schedules start switched off and are enabled by their first user, and interrupts are
// enabled only after the halt bit has cleared.
static int ehci_start(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    hcd->uses_new_polling = 1;
    ehci_write_reg(e, (u32)e->periodic_dma, EHCI_FRAME_LIST);
    ehci_write_reg(e, (u32)e->async->qh_dma, EHCI_ASYNC_NEXT);
    if (e->hcc_params & 1) ehci_write_reg(e, 0, EHCI_SEGMENT);
    e->cmd_image &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
    e->cmd_image |= CMD_RUN;
    ehci_write_reg(e, e->cmd_image, EHCI_USBCMD);
    // Setting CONFIGFLAG routes the ports to this controller. The write side of the semaphore is
    // held across that switch and the settling time, so that code resetting a port under the read
    // side does not have the port move away half way.
    down_write(&ehci_cf_port_reset_rwsem);
    e->hub_state = EHCI_RH_RUNNING;
    ehci_write_reg(e, 1, EHCI_CONFIGFLAG);
    ehci_read_reg(e, EHCI_USBCMD);
    msleep(5);
    int rc = ehci_wait_reg(e, EHCI_USBSTS, STS_HALT, 0, 100000);
    up_write(&ehci_cf_port_reset_rwsem);
    if (rc) {
        dev_err(hcd->self.controller, "USB %x.%x, controller refused to start: %d\n", e->bus_release >> 4, e->bus_release & 0xf, rc);
        return rc;
    }
    u32 hcc = in_be32(e->caps);
    dev_info(hcd->self.controller, "USB %x.%x started, EHCI %x.%02x%s\n", e->bus_release >> 4, e->bus_release & 0xf, hcc >> 24,
             (hcc >> 16) & 0xff, ignore_oc ? ", overcurrent ignored" : "");
    ehci_write_reg(e, INTR_MASK, EHCI_USBINTR);
    // The second attribute is tried only if the first could be made. A failure of either one does
    // not fail the start.
    if (!device_create_file(hcd->self.controller, &dev_attr_companion))
        device_create_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
    return 0;
}

// The order matters: stop the hardware, give back what is queued, stop the timer, and only then
// free the memory that the scan and the timer callback use.
static void ehci_teardown(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    device_remove_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
    device_remove_file(hcd->self.controller, &dev_attr_companion);
    ehci_halt_controller(e);
    {
        spinlock_irqsave_guard g(&e->lock);
        // With this state the scan treats active qTDs as finished and returns their URBs with
        // -ESHUTDOWN.
        e->hub_state = EHCI_RH_HALTED;
        e->enabled_events = 0;
        ehci_scan(e);
    }
    // Must follow the scan, since a QH that goes idle there can arm an event. It must also be
    // outside the lock: the callback takes e->lock, and waiting for it with the lock held would
    // never end.
    timer_delete_sync(&e->event_timer);
    ehci_reset_controller(e);
    ehci_free_memory(e);
}

// Halts the controller, powers every port off with its change bits cleared
// and gives the ports back to the companion.
static void ehci_silence(ehci_ctrl* e) {
    ehci_halt_controller(e);
    e->hub_state = EHCI_RH_HALTED;
    for (unsigned port = 0; port < (e->hcs_params & 0xf); ++port) {
        ehci_set_port_power(e, port, false);
        unsigned reg = EHCI_PORTSC + 4 * port;
        // Here the ones are wanted: they clear any change still pending on the port.
        ehci_write_reg(e, ehci_read_reg(e, reg) | PORT_RWC_BITS, reg);
    }
    ehci_write_reg(e, 0, EHCI_CONFIGFLAG);
    ehci_read_reg(e, EHCI_CONFIGFLAG);
}

// Stops the hardware without giving back URBs or freeing memory. Marking the controller as
// stopping under the lock first keeps events and schedule changes that test for the running state
// from writing to it again.
static void ehci_power_down(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    {
        spinlock_irqsave_guard g(&e->lock);
        e->is_shut_down = 1;
        e->hub_state = EHCI_RH_STOPPING;
        e->enabled_events = 0;
    }
    ehci_silence(e);
    timer_delete_sync(&e->event_timer);
}

static int ehci_frame_number(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    // FRINDEX counts microframes, eight to a frame. A value of 8200 is frame 1025, which is 1 in a
    // list of 1024.
    return (int)((ehci_read_reg(e, EHCI_FRINDEX) >> 3) % e->frame_list_size);
}

// --- the asynchronous schedule --------------------------------------------------------------------

static unsigned ehci_fill_qtd(ehci_qtd* qtd, dma_addr_t buf, size_t len, u32 token, unsigned maxpacket) {
    // A qTD has five page pointers, so it covers the rest of the first page and up to four whole
    // pages. For an offset of 0x100 and 30000 bytes left that is 3840 + 4 * 4096 = 20224.
    qtd->hw_buf[0] = hc32((u32)buf);
    u32 count = 0x1000 - (buf & 0x0fff);
    if (len < count) {
        count = (u32)len;
    } else {
        buf += 0x1000;
        buf &= ~0x0fffu;
        for (int i = 1; count < len && i < 5; ++i) {
            qtd->hw_buf[i] = hc32((u32)buf);
            buf += 0x1000;
            if (count + 0x1000 < len) count += 0x1000;
            else count = (u32)len;
        }
        // A qTD that does not finish the transfer must end on a packet boundary, or a short packet
        // in the middle would end the transfer early. With 512-byte packets the 20224 bytes become
        // 19968, and the caller starts the next qTD there. A zero `maxpacket` is used only with
        // zero length, which takes the other branch and never divides.
        if (count != len) count -= (count % maxpacket);
    }
    qtd->hw_token = hc32(token | count << 16);
    qtd->length = count;
    return count;
}

static void qtd_list_free(ehci_ctrl* e, list_head* head) {
    while (!list_empty(head)) {
        ehci_qtd* qtd = list_first_entry(head, ehci_qtd, qtd_list);
        list_del(&qtd->qtd_list);
        ehci_qtd_free(e, qtd);
    }
}

// Builds the whole chain of a URB on a private list, without the QH and without e->lock, so
// `flags` may allow sleeping. On failure the qTDs made so far are freed and false is returned. On
// success they belong to the caller until ehci_append_qtds moves them to a QH.
static bool ehci_build_qtds(ehci_ctrl* e, urb* u, list_head* head, gfp_t flags) {
    ehci_qtd* qtd = ehci_qtd_alloc(e, flags);
    if (!qtd) return false;
    list_add_tail(&qtd->qtd_list, head);
    qtd->u = u;
    // The 3 at bit 10 is the number of errors the controller may see on this qTD before it halts
    // the queue.
    u32 token = QTD_STS_ACTIVE | 3u << 10;
    size_t len = u->transfer_buffer_length;
    bool is_input = usb_pipein(u->pipe);
    ehci_qtd* qtd_prev;
    if (usb_pipecontrol(u->pipe)) {
        // The SETUP packet is 8 bytes with PID code 2 and starts at DATA0. The toggle is then
        // flipped, as the data or status stage that follows begins with DATA1.
        ehci_fill_qtd(qtd, u->setup_dma, 8, token | (2u << 8), 8);
        token ^= QTD_TOGGLE;
        qtd_prev = qtd;
        qtd = ehci_qtd_alloc(e, flags);
        if (!qtd) goto cleanup;
        qtd->u = u;
        qtd_prev->hw_next = hc32((u32)qtd->qtd_dma);
        list_add_tail(&qtd->qtd_list, head);
        if (len == 0) token |= 1u << 8;  // no data stage: the status stage goes IN
    }
    {
        dma_addr_t buf = u->transfer_dma;
        if (is_input) token |= 1u << 8;
        unsigned maxpacket = usb_endpoint_maxp(&u->ep->desc);
        for (;;) {
            unsigned this_qtd_len = ehci_fill_qtd(qtd, buf, len, token, maxpacket);
            len -= this_qtd_len;
            buf += this_qtd_len;
            // On a short packet the controller follows this link and not the next one. It leads to
            // a halted qTD, so the queue stops and the following qTDs can't be filled with data of
            // a later transfer. ehci_scan_qh recognises the case by this link.
            if (is_input) qtd->hw_alt_next = hc32((u32)e->async->dummy->qtd_dma);
            if ((maxpacket & (this_qtd_len + (maxpacket - 1))) == 0) token ^= QTD_TOGGLE;
            if (len <= 0) break;
            qtd_prev = qtd;
            qtd = ehci_qtd_alloc(e, flags);
            if (!qtd) goto cleanup;
            qtd->u = u;
            qtd_prev->hw_next = hc32((u32)qtd->qtd_dma);
            list_add_tail(&qtd->qtd_list, head);
        }
    }
    // Now `qtd` is the last one with data. If a short read is acceptable there, the queue simply
    // goes on; for a control transfer it goes on to the status stage, which has to run even after
    // less data than asked for.
    if ((u->transfer_flags & URB_SHORT_IS_ERROR) == 0 || usb_pipecontrol(u->pipe))
        qtd->hw_alt_next = hc32(EHCI_LIST_END);
    // Some transfers need a zero-length qTD at the end: the status stage of a control transfer
    // with data, or the closing empty packet of a bulk write. A write of 1024 bytes to a 512-byte
    // endpoint with URB_END_WITH_ZLP gets one, since it would otherwise end on a full packet; 1000
    // bytes need none.
    if (u->transfer_buffer_length != 0) {
        bool one_more = false;
        if (usb_pipecontrol(u->pipe)) {
            one_more = true;
            token ^= 0x0100;  // the status stage reverses the direction
            token |= QTD_TOGGLE;
        } else if (usb_pipeout(u->pipe) && (u->transfer_flags & URB_END_WITH_ZLP) &&
                   !(u->transfer_buffer_length % usb_endpoint_maxp(&u->ep->desc))) {
            one_more = true;
        }
        if (one_more) {
            qtd_prev = qtd;
            qtd = ehci_qtd_alloc(e, flags);
            if (!qtd) goto cleanup;
            qtd->u = u;
            qtd_prev->hw_next = hc32((u32)qtd->qtd_dma);
            list_add_tail(&qtd->qtd_list, head);
            ehci_fill_qtd(qtd, 0, 0, token, 0);
        }
    }
    // Only the last qTD asks for an interrupt, so a URB split into many qTDs causes a single one.
    // With the hint set, its completion is noticed by some other scan.
    if (!(u->transfer_flags & URB_NO_IRQ_HINT)) qtd->hw_token |= hc32(QTD_IOC);
    return true;
cleanup:
    qtd_list_free(e, head);
    return false;
}

// Translates the endpoint and its speed into the two static words of a QH and, for interrupt
// endpoints, works out the bus time and period that the scheduler needs. The QH comes back idle
// and unlinked, with no slot reserved. An oversized packet or an unknown speed gives null, as a
// failed allocation does.
static ehci_qh* ehci_make_qh(ehci_ctrl* e, urb* u, gfp_t flags) {
    ehci_qh* qh = ehci_new_qh(e, flags);
    if (!qh) return nullptr;
    unsigned maxp = usb_endpoint_maxp(&u->ep->desc);
    unsigned mult = usb_endpoint_maxp_mult(&u->ep->desc);
    if (maxp > 1024) goto fail;
    {
        u32 info1 = usb_pipedevice(u->pipe) | usb_pipeendpoint(u->pipe) << 8;
        u32 info2 = 0;
        int type = usb_pipetype(u->pipe);
        usb_device* dev = u->dev;
        switch (dev->speed) {
        case USB_SPEED_LOW:
            info1 |= 1u << 12;
            [[fallthrough]];
        case USB_SPEED_FULL:
            // A control endpoint takes the data toggle from each qTD, because every SETUP restarts
            // it. Other endpoints carry it on in the overlay from one qTD to the next.
            if (type != PIPE_CONTROL) info1 |= maxp << 16;
            else info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL | maxp << 16;
            info2 |= 1u << 30;
            if (dev->tt) {
                info2 |= (u32)dev->ttport << 23;
                // The hub address is set only for a hub that has a parent. A root hub has no
                // address on the bus.
                if (dev->tt->hub && dev->tt->hub->parent) info2 |= (u32)dev->tt->hub->devnum << 16;
            }
            break;
        case USB_SPEED_HIGH:
            info1 |= 2u << 12;
            if (type == PIPE_CONTROL) {
                info1 |= 4u << 28 | 64u << 16 | QH_TOGGLE_CTL;
                info2 |= 1u << 30;
            } else if (type == PIPE_BULK) {
                info1 |= 4u << 28 | maxp << 16;
                info2 |= 1u << 30;
            } else {
                info1 |= maxp << 16;
                info2 |= mult << 30;
            }
            break;
        default:
            goto fail;
        }
        // No periodic slot yet. Control and bulk QHs keep this value, and the unlink paths use
        // phase >= 0 to tell an interrupt QH from one on the asynchronous ring.
        qh->phase = -1;
        if (type == PIPE_INTERRUPT && dev->speed != USB_SPEED_HIGH) {
            // Split figures: the start and complete splits on the high-speed
            // side, the transaction itself on the translator's bus.
            bool in = usb_pipein(u->pipe);
            unsigned data = (unsigned)((usb_host_bus_time(USB_SPEED_HIGH, in, 0, (int)maxp) + 999) / 1000);
            long fs_ns = usb_host_bus_time(dev->speed, in, 0, (int)maxp);
            qh->gap_uf = 1 + (unsigned)(fs_ns / 125000);
            // Which split carries the data depends on the direction: an IN has a bare start split
            // of 1 us and data in the complete split, an OUT the reverse. The bus times come in
            // nanoseconds and are rounded up, so a reservation is not too small.
            qh->usecs = in ? 1 : data + 1;
            qh->c_usecs = in ? data + 1 : 1;
            unsigned think = dev->tt ? dev->tt->think_time : 0;
            qh->ps.tt_usecs = (u16)((think + fs_ns + 999) / 1000);
            unsigned interval = (unsigned)u->interval;
            if (interval > e->frame_list_size) interval = e->frame_list_size;
            if (!interval) interval = 1;
            // The bandwidth period is the largest power of two within bInterval, at most 8 frames,
            // and no longer than the polling interval. A bInterval of 6 gives 4 frames; with an
            // interval of 4 both periods become 32 microframes.
            unsigned b = u->ep->desc.bInterval < 8 ? u->ep->desc.bInterval : 8;
            unsigned pow = 1;
            while (pow * 2 <= b) pow *= 2;
            unsigned bwp = pow < interval ? pow : interval;
            qh->period = interval * 8;
            qh->bw_period = bwp * 8;
            qh->ps.bw_period = (u8)bwp;
        } else if (type == PIPE_INTERRUPT) {
            // Bus time of one service interval, and its period in microframes.
            qh->usecs = (unsigned)((usb_host_bus_time(USB_SPEED_HIGH, usb_pipein(u->pipe), 0, (int)(mult * maxp)) +
                                    999) / 1000);
            unsigned interval = (unsigned)u->interval;
            // Intervals of 2 to 7 microframes are polled in every microframe. An interrupt QH
            // therefore has a period of 1 or of at least 8, and ehci_link_intr_qh can work in
            // whole frames.
            if (interval >= 2 && interval <= 7) interval = 1;
            if (interval > e->frame_list_size * 8) interval = e->frame_list_size * 8;
            qh->period = interval ? interval : 1;
            // The reservation repeats within a table of 64 microframes, so longer periods are
            // charged as 64. A bInterval of 9 with an interval of 256 is polled every 256
            // microframes but booked every 64.
            unsigned b = u->ep->desc.bInterval ? 1u << (u->ep->desc.bInterval - 1) : 1;
            qh->bw_period = qh->period < b ? qh->period : b;
            if (qh->bw_period > 64) qh->bw_period = 64;
        }
        qh->qh_state = QH_STATE_IDLE;
        qh->hw_info1 = hc32(info1);
        qh->hw_info2 = hc32(info2);
        qh->is_out = !usb_pipein(u->pipe);
        qh->dev = u->dev;
        // A software toggle of 1 means that the overlay's own toggle holds. ehci_refresh_qh resets
        // the overlay to DATA0 when it finds 0, which is what ehci_reset_endpoint_toggle sets.
        usb_settoggle(u->dev, usb_pipeendpoint(u->pipe), !usb_pipein(u->pipe), 1);
        return qh;
    }
fail:
    ehci_qh_free(e, qh);
    return nullptr;
}

// Prepares the overlay of a QH that is off the schedule so that the controller starts at the right
// qTD. It must not run on a linked QH, since the controller writes the same words.
static void ehci_refresh_qh(ehci_ctrl* e, ehci_qh* qh) {
    (void)e;
    // An empty queue points at the halted dummy. Once ehci_append_qtds fills that dummy in place,
    // the controller finds the new work there.
    if (list_empty(&qh->qtd_list)) {
        qh->hw_qtd_next = hc32((u32)qh->dummy->qtd_dma);
    } else {
        ehci_qtd* qtd = list_first_entry(&qh->qtd_list, ehci_qtd, qtd_list);
        if (hc32(qh->hw_token) & QTD_STS_ACTIVE) {
            // The overlay is this first qTD, part done: it goes on to
            // what follows it (qTDs behind may have been retired).
            qh->hw_qtd_next = qtd->hw_next;
            if (qh->should_be_inactive) pr_warn("qh %p should be inactive!\n", qh);
        } else {
            qh->hw_qtd_next = hc32((u32)qtd->qtd_dma);
            qh->hw_alt_next = hc32(EHCI_LIST_END);
            // Drops halt, active and the error bits but keeps the toggle and the ping state. With
            // neither halt nor active set, the controller fetches the qTD named by hw_qtd_next.
            qh->hw_token &= hc32(QTD_TOGGLE | QTD_STS_PING);
            if (!(hc32(qh->hw_info1) & QH_TOGGLE_CTL)) {
                unsigned epnum = (hc32(qh->hw_info1) >> 8) & 0xf;
                if (!usb_gettoggle(qh->dev, epnum, qh->is_out)) {
                    qh->hw_token &= ~hc32(QTD_TOGGLE);
                    usb_settoggle(qh->dev, epnum, qh->is_out, 1);
                }
            }
        }
    }
    qh->should_be_inactive = 0;
}

// Puts an idle QH right behind the ring's head. The QH must be complete, including its own link,
// before the barrier; once the head's link is written the controller may read it at any moment. A
// QH in another state is left alone, so a submit during an unlink does no harm.
static void ehci_link_async_qh(ehci_ctrl* e, ehci_qh* qh) {
    if (qh->clearing_tt) return;  // linked again once the translator is clear
    if (qh->qh_state != QH_STATE_IDLE) return;
    ehci_refresh_qh(e, qh);
    ehci_qh* head = e->async;
    qh->qh_next = head->qh_next;
    qh->hw_next = head->hw_next;
    wmb();
    head->qh_next = qh;
    head->hw_next = hc32((u32)qh->qh_dma | QH_TYPE);
    qh->xacterrs = 0;
    qh->unlink_reason = 0;
    qh->qh_state = QH_STATE_LINKED;
    if (++e->async_count == 1) {
        // A pending switch-off is cancelled, as the ring has a user again. The enable bit is then
        // set only if it was already cleared.
        e->enabled_events &= ~(1u << EHCI_HRTIMER_DISABLE_ASYNC);
        if (!(e->cmd_image & CMD_ASE)) ehci_cmd_set(e, CMD_ASE);
        ehci_io_watchdog_check(e);
    }
}

// Adds qTDs to a queue that the controller may be reading. The QH is made on the endpoint's first
// URB and kept in ep->hcpriv. Null is returned only when that QH can't be made; the qTDs then
// remain on the caller's list.
static ehci_qh* ehci_append_qtds(ehci_ctrl* e, urb* u, list_head* qtd_list, gfp_t flags) {
    auto* qh = (ehci_qh*)u->ep->hcpriv;
    if (!qh) {
        qh = ehci_make_qh(e, u, flags);
        if (!qh) return nullptr;
        qh->ep = u->ep;
        u->ep->hcpriv = qh;
    }
    if (!list_empty(qtd_list)) {
        // A device being reset answers at address 0.
        if (usb_pipeendpoint(u->pipe) == 0 && usb_pipedevice(u->pipe) == 0)
            qh->hw_info1 &= ~hc32(0x7f);
        ehci_qtd* qtd = list_first_entry(qtd_list, ehci_qtd, qtd_list);
        u32 token = qtd->hw_token;
        // The real token is held back while the chain is put together, so the copy in the dummy
        // stays halted until the very end.
        qtd->hw_token = hc32(QTD_STS_HALT);
        ehci_qtd* dummy = qh->dummy;
        dma_addr_t dma = dummy->qtd_dma;
        // The dummy takes the first qTD's place; the first qTD becomes the dummy.
        dummy->hw_next = qtd->hw_next;
        dummy->hw_alt_next = qtd->hw_alt_next;
        dummy->hw_token = qtd->hw_token;
        memcpy(dummy->hw_buf, qtd->hw_buf, sizeof dummy->hw_buf);
        dummy->u = qtd->u;
        dummy->length = qtd->length;
        dummy->qtd_dma = dma;
        list_del(&qtd->qtd_list);
        list_add(&dummy->qtd_list, qtd_list);
        // With a queue ending in dummy D and new qTDs A and B, D takes over A's contents, the
        // queue becomes D, B, and A, wiped, is the next dummy. The controller already has a link
        // to D, so no link that it might be reading has to change.
        list_splice_tail_init(qtd_list, &qh->qtd_list);
        dma_addr_t qtd_dma = qtd->qtd_dma;
        memset(qtd, 0, sizeof(*qtd));
        qtd->qtd_dma = qtd_dma;
        qtd->hw_token = hc32(QTD_STS_HALT);
        qtd->hw_next = hc32(EHCI_LIST_END);
        qtd->hw_alt_next = hc32(EHCI_LIST_END);
        INIT_LIST_HEAD(&qtd->qtd_list);
        qh->dummy = qtd;
        ehci_qtd* last = list_last_entry(&qh->qtd_list, ehci_qtd, qtd_list);
        last->hw_next = hc32((u32)qtd_dma);
        wmb();
        // This single write starts the new work. The barrier before it makes sure that the
        // controller, on seeing the qTD active, also sees its buffers and the links behind it.
        dummy->hw_token = token;
        u->hcpriv = qh;
    }
    return qh;
}

static void ehci_start_iaa(ehci_ctrl* e) {
    // One doorbell is outstanding at a time. A QH queued meanwhile waits its turn:
    // ehci_finish_async_unlinks rings again as long as the list is not empty.
    if (e->iaa_in_progress) return;
    // A stopped controller would not answer, and it holds no QH any more, so the unlinks finish at
    // once.
    if (e->hub_state != EHCI_RH_RUNNING) {
        ehci_finish_async_unlinks(e);
        return;
    }
    // The doorbell rings on every write that carries it: it never goes
    // into the cached command value, or later writes would ring it again.
    ehci_write_reg(e, e->cmd_image | CMD_IAAD, EHCI_USBCMD);
    ehci_read_reg(e, EHCI_USBCMD);
    e->iaa_in_progress = 1;
    ehci_arm_event(e, EHCI_HRTIMER_IAA_WATCHDOG, true);
}

// Takes a QH out of the ring but leaves its own hardware link in place, since the controller may
// be on it and has to find its way back. The QH counts as in use until ehci_finish_async_unlinks
// has seen the doorbell answered.
static void ehci_unlink_async_qh(ehci_ctrl* e, ehci_qh* qh) {
    if (qh->qh_state != QH_STATE_LINKED) return;
    ehci_qh* prev = e->async;
    while (prev->qh_next != qh) prev = prev->qh_next;
    prev->hw_next = qh->hw_next;
    prev->qh_next = qh->qh_next;
    // A scan may be under way with the lock dropped for a giveback. Its cursor must not stay on a
    // QH that has left the ring.
    if (e->qh_scan_next == qh) e->qh_scan_next = qh->qh_next;
    wmb();
    qh->qh_state = QH_STATE_UNLINK_WAIT;
    list_add_tail(&qh->unlink_node, &e->async_unlink);
    ehci_start_iaa(e);
}

static void ehci_give_back_urb(ehci_ctrl* e, urb* u, int status) {
    if (usb_pipeint(u->pipe)) --ehci_to_hcd(e)->self.bandwidth_int_reqs;
    // A transfer without an error still has -EINPROGRESS here and ends as 0. So does -EREMOTEIO,
    // the mark for a short read: how much arrived is told by actual_length. For a cancelled URB
    // the reason given by the canceller wins over whatever the hardware reported.
    if (!u->unlinked && (status == -EINPROGRESS || status == -EREMOTEIO)) status = 0;
    if (u->unlinked) status = u->unlinked;
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    // The completion may submit or cancel on this controller, and both take e->lock. Only the lock
    // is released and interrupts stay off. After this call the caller must not rely on list
    // positions it read before.
    spin_unlock(&e->lock);
    usb_hcd_giveback_urb(hcd, u, status);
    spin_lock(&e->lock);
}

static int qtd_copy_status(u32 token, bool in, int status) {
    // The tests run from the specific to the general. A halt with errors still left in the counter
    // was not caused by repeated failures, so it is a stall and gives -EPIPE; with the counter at
    // zero it is a buffer error or a failed transaction.
    if (!(token & QTD_STS_HALT)) return status;
    if (token & QTD_STS_BABBLE) return -EOVERFLOW;
    if ((token & QTD_STS_MMF) && in) return -EPROTO;
    if (QTD_CERR(token)) return -EPIPE;
    if (token & QTD_STS_DBE) return in ? -ENOSR : -ECOMM;
    return -EPROTO;
}

// Retires finished qTDs of a QH; gives back their URBs.
// A split transaction stopped half way may leave the translator's buffer
// busy: the hub driver clears it (not for interrupt pipes, whose buffers
// the translator recycles every period), and the QH stays off the ring
// until it is done.
static void ehci_clear_tt(ehci_ctrl* e, ehci_qh* qh, urb* u) {
    if (usb_pipeint(u->pipe) || qh->clearing_tt) return;
    usb_device* dev = qh->dev;
    if (dev->speed == USB_SPEED_HIGH || !dev->tt || !dev->tt->hub || !dev->tt->hub->parent) return;
    if (e->hub_state != EHCI_RH_RUNNING) return;
    // The flag is set only if the hub driver took the request. ehci_link_async_qh refuses the QH
    // while it is set, and ehci_tt_cleared clears it and links the QH again.
    if (usb_hub_tt_clear_request(u) == 0) qh->clearing_tt = 1;
}

// Takes `qtd` (the one after `prev`) off the QH's queue; a qTD left
// before it in the queue is linked past it for the controller.
static void ehci_retire_qtd(ehci_ctrl* e, ehci_qh* qh, list_head* prev, ehci_qtd* qtd) {
    if (prev != &qh->qtd_list) {
        list_entry(prev, ehci_qtd, qtd_list)->hw_next = qtd->hw_next;
        wmb();
    }
    list_del(&qtd->qtd_list);
    ehci_qtd_free(e, qtd);
}

// Walks the queue from the front, adds each finished qTD to its URB and gives a URB back once none
// of its qTDs is left. The lock is dropped in each giveback. It works on linked and on unlinked
// QHs; `stopped` says that the controller can't be advancing this queue, so active qTDs may be
// taken too.
static void ehci_scan_qh(ehci_ctrl* e, ehci_qh* qh) {
    if (list_empty(&qh->qtd_list)) return;
    u8 state = qh->qh_state;
    // While this state is set, a cancel from a completion only asks for a rescan, and a submit
    // only appends. Neither links nor unlinks the QH under the loop. The old state is restored at
    // the end.
    qh->qh_state = QH_STATE_COMPLETING;
    bool stopped = state == QH_STATE_IDLE || state == QH_STATE_UNLINK_WAIT || state == QH_STATE_UNLINK;
    urb* last = nullptr;
    int last_status = -EINPROGRESS;
rescan:
    qh->needs_rescan = 0;
    // `prev` is the list node before the qTD looked at: the head, or a qTD
    // skipped (still active, its URB neither faulted nor unlinked).
    list_head* prev = &qh->qtd_list;
    while (prev->next != &qh->qtd_list) {
        ehci_qtd* qtd = list_entry(prev->next, ehci_qtd, qtd_list);
        urb* u = qtd->u;
        // Reaching a qTD of another URB shows that the previous one is complete.
        if (last && last != u) {
            ehci_give_back_urb(e, last, last_status);
            last = nullptr;
            last_status = -EINPROGRESS;
        }
        u32 token = hc32(qtd->hw_token);
        if (token & QTD_STS_ACTIVE) {
            // The controller may still be using it: an unlinked URB waits
            // for its QH to come off the schedule.
            if (!stopped && e->hub_state == EHCI_RH_RUNNING && last_status == -EINPROGRESS) break;
            // A halted controller will not finish this qTD, so it is taken back as it stands.
            if (e->hub_state != EHCI_RH_RUNNING) {
                last_status = -ESHUTDOWN;
                qh->unlink_reason |= QH_UNLINK_SHUTDOWN;
            } else if (!u->unlinked && last_status == -EINPROGRESS) {
                // An idle QH: leave this one for the controller and look
                // further for unlinked URBs.  Its URB, part done maybe, is
                // not given back before its last qTD is.
                if (last == u) last = nullptr;
                prev = prev->next;
                continue;
            }
            // Off the schedule, the overlay holds the newest state of the
            // qTD it was working on (the bytes a cancelled read got so far).
            if (state == QH_STATE_IDLE && hc32(qh->hw_current) == (u32)qtd->qtd_dma) token = hc32(qh->hw_token);
        } else if (token & QTD_STS_HALT) {
            // The controller gave up after its own retries. The transaction is started again, with
            // a new error count, up to 31 times, as such errors are often brief. The count returns
            // to zero when the QH is next linked. A cancelled URB is not retried.
            if ((token & QTD_STS_XACT) && QTD_CERR(token) == 0 && ++qh->xacterrs < 32 && !u->unlinked &&
                e->hub_state == EHCI_RH_RUNNING) {
                token = (token & ~(QTD_STS_HALT | QTD_STS_XACT | (3u << 10))) | QTD_STS_ACTIVE | (3u << 10);
                // The qTD is set first and the overlay second: it is the overlay that lets the
                // controller run again.
                qtd->hw_token = hc32(token);
                wmb();
                qh->hw_token = hc32(token);
                break;
            }
            stopped = true;
            qh->unlink_reason |= QH_UNLINK_HALTED;
            ehci_clear_tt(e, qh, u);
        } else if (QTD_LENGTH(token) && QTD_PID(token) == 1 && qtd->hw_alt_next != hc32(EHCI_LIST_END)) {
            stopped = true;
            qh->unlink_reason |= QH_UNLINK_SHORT_READ;
        }
        if (!last) last = u;
        // The 8 bytes of a SETUP packet are not part of the data. For other qTDs the token holds
        // the bytes not transferred: 512 asked with 112 left adds 400.
        if (QTD_PID(token) != 2)
            u->actual_length += (u32)(qtd->length - QTD_LENGTH(token));
        // An unlinked qTD still active in the overlay of an idle QH: the
        // overlay must not go on with it once the QH is linked again.
        if ((token & QTD_STS_ACTIVE) && stopped && hc32(qh->hw_current) == (u32)qtd->qtd_dma &&
            (hc32(qh->hw_token) & QTD_STS_ACTIVE)) {
            qh->hw_token &= ~hc32(QTD_STS_ACTIVE);
            qh->should_be_inactive = 1;
            ehci_clear_tt(e, qh, u);
        }
        // The first error decides the status; later qTDs of the same URB can't overwrite it.
        if (last_status == -EINPROGRESS) {
            last_status = qtd_copy_status(token, QTD_PID(token) == 1, last_status);
            if (last_status == -EINPROGRESS && (qh->unlink_reason & QH_UNLINK_SHORT_READ) && QTD_LENGTH(token) &&
                QTD_PID(token) == 1 && !(token & QTD_STS_ACTIVE))
                last_status = -EREMOTEIO;
        }
        ehci_retire_qtd(e, qh, prev, qtd);
        // After a short read the rest of this URB is skipped.
        if (last_status == -EREMOTEIO || last_status == -EPIPE || (last_status != -EINPROGRESS && stopped)) {
            // Only qTDs of the failed or short URB are dropped. The next URB in the queue keeps
            // its own and starts when the QH is linked again.
            while (prev->next != &qh->qtd_list) {
                ehci_qtd* next = list_entry(prev->next, ehci_qtd, qtd_list);
                if (next->u != u) break;
                ehci_retire_qtd(e, qh, prev, next);
            }
        }
    }
    if (last) {
        // The URB's last qTD was retired only when the loop passed it.
        bool done = prev->next == &qh->qtd_list || list_entry(prev->next, ehci_qtd, qtd_list)->u != last;
        if (done) ehci_give_back_urb(e, last, last_status);
        last = nullptr;
    }
    // Something was cancelled while the lock was dropped. Its qTDs may lie before the point
    // reached, so the walk starts over from the head.
    if (qh->needs_rescan) goto rescan;
    qh->qh_state = state;
    if (stopped || list_empty(&qh->qtd_list)) {
        if (hc32(qh->hw_qtd_next) & EHCI_LIST_END) qh->unlink_reason |= QH_UNLINK_DUMMY_OVERLAY;
    }
}

// The last step of an unlink, when the controller no longer knows the QH. The extra scan picks up
// what finished or was cancelled since, and completions may queue more work in it. Hence the queue
// is tested after the scan, and a QH with work goes straight back on the ring.
static void ehci_qh_idle(ehci_ctrl* e, ehci_qh* qh) {
    qh->qh_state = QH_STATE_IDLE;
    qh->qh_next = nullptr;
    ehci_scan_qh(e, qh);
    --e->async_count;
    if (!list_empty(&qh->qtd_list) && e->hub_state == EHCI_RH_RUNNING) ehci_link_async_qh(e, qh);
    if (e->async_count == 0) ehci_arm_event(e, EHCI_HRTIMER_DISABLE_ASYNC, true);
}

// After an IAA cycle (or the re-check event) for the first unlinked QH:
// one that went for a fault or an empty queue is idle now; another gets a
// second cycle once its overlay stops changing, and is idle after that.
static void ehci_finish_async_unlinks(ehci_ctrl* e) {
    e->iaa_in_progress = 0;
    e->enabled_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
    if (list_empty(&e->async_unlink)) return;
    // Nothing has to be waited for on a stopped controller, so the whole list is emptied in one
    // go.
    if (e->hub_state != EHCI_RH_RUNNING) {
        while (!list_empty(&e->async_unlink)) {
            ehci_qh* qh = list_first_entry(&e->async_unlink, ehci_qh, unlink_node);
            list_del_init(&qh->unlink_node);
            ehci_qh_idle(e, qh);
        }
        e->old_current = ~0u;
        e->old_token = 0;
        return;
    }
    ehci_qh* qh = list_first_entry(&e->async_unlink, ehci_qh, unlink_node);
    if (qh->qh_state != QH_STATE_UNLINK) {
        bool at_once = (qh->unlink_reason & (QH_UNLINK_HALTED | QH_UNLINK_SHORT_READ | QH_UNLINK_DUMMY_OVERLAY)) ||
                       list_empty(&qh->qtd_list) || (hc32(qh->hw_token) & QTD_STS_HALT);
        if (!at_once) {
            // A QH taken off with a transfer in progress may still be written by the controller
            // after the first doorbell. Its current qTD and token are compared with the last look:
            // a difference means it is still moving, and the event checks again shortly. Two equal
            // looks lead to a second doorbell.
            u32 overlay_at = hc32(qh->hw_current), token = hc32(qh->hw_token);
            if (overlay_at != e->old_current || token != e->old_token) {
                e->old_current = overlay_at;
                e->old_token = token;
                ++e->active_unlink_rechecks;
                ehci_arm_event(e, EHCI_HRTIMER_ACTIVE_UNLINK, true);
                return;
            }
            // This state tells the next call that the second cycle is over.
            qh->qh_state = QH_STATE_UNLINK;
            e->old_current = ~0u;
            e->old_token = 0;
            ehci_start_iaa(e);
            return;
        }
    }
    // Forget the last look, so the next QH is not compared with this one. All ones can't equal the
    // address of a qTD, as those are aligned to 32 bytes.
    e->old_current = ~0u;
    e->old_token = 0;
    list_del_init(&qh->unlink_node);
    ehci_qh_idle(e, qh);
    if (!list_empty(&e->async_unlink)) ehci_start_iaa(e);
}

static void ehci_unlink_idle_async(ehci_ctrl* e) {
    bool again = false;
    for (ehci_qh* qh = e->async->qh_next; qh;) {
        // Read before the unlink, which can clear the link.
        ehci_qh* next = qh->qh_next;
        if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
            // A QH goes only if it was empty before the current cycle began. One stamped 5 is
            // unlinked when the counter is at 6; one found empty during cycle 6 waits for another
            // round. This spares an endpoint that is used again at once from being unlinked and
            // linked each time.
            if (qh->unlink_cycle != e->async_unlink_cycle) {
                qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
                ehci_unlink_async_qh(e, qh);
            } else {
                again = true;
            }
        }
        qh = next;
    }
    ++e->async_unlink_cycle;
    if (again) ehci_arm_event(e, EHCI_HRTIMER_ASYNC_UNLINKS, true);
}

static void scan_async(ehci_ctrl* e) {
    bool check_unlinks_later = false;
    // The cursor lives in the controller's state and not in a local variable, so that
    // ehci_unlink_async_qh can move it on while a giveback has the lock released.
    e->qh_scan_next = e->async->qh_next;
    while (e->qh_scan_next) {
        ehci_qh* qh = e->qh_scan_next;
        e->qh_scan_next = qh->qh_next;
        ehci_scan_qh(e, qh);
        // A cancel during the scan left its QH on the ring: unlinked now.
        if (qh->unlink_reason & (QH_UNLINK_HALTED | QH_UNLINK_SHORT_READ | QH_UNLINK_SHUTDOWN | QH_UNLINK_REQUESTED)) {
            ehci_unlink_async_qh(e, qh);
        } else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
            qh->unlink_reason &= ~QH_UNLINK_DUMMY_OVERLAY;
            qh->unlink_cycle = e->async_unlink_cycle;
            check_unlinks_later = true;
        }
    }
    if (check_unlinks_later && e->hub_state == EHCI_RH_RUNNING &&
        !(e->enabled_events & (1u << EHCI_HRTIMER_ASYNC_UNLINKS))) {
        ehci_arm_event(e, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        // Starts a new cycle after the stamps above, so the QHs found empty in this scan are old
        // enough when the event fires.
        ++e->async_unlink_cycle;
    }
}

static void ehci_scan(ehci_ctrl* e) {
    // A giveback drops the lock, so an interrupt on another processor or a nested call can arrive
    // here during a scan. It leaves a note, and the running scan makes another pass instead of two
    // scans sharing one cursor.
    if (e->in_scan) {
        e->rescan_wanted = 1;
        return;
    }
    e->in_scan = 1;
    do {
        e->rescan_wanted = 0;
        if (e->async_count || !list_empty(&e->async_unlink)) scan_async(e);
        if (e->intr_count) scan_intr(e);
        if (e->isoc_count) scan_isoc(e);
        // On a stopped controller no doorbell or event will finish the unlinks that the scan
        // began, so they are finished here.
        if (e->hub_state != EHCI_RH_RUNNING && !list_empty(&e->intr_unlink)) ehci_finish_intr_unlinks(e);
        if (e->hub_state != EHCI_RH_RUNNING && !list_empty(&e->async_unlink)) ehci_finish_async_unlinks(e);
    } while (e->rescan_wanted);
    e->in_scan = 0;
    ehci_io_watchdog_check(e);
}


// --- the periodic schedule: interrupt QHs of high-speed devices -------------------------------

static void ehci_periodic_get(ehci_ctrl* e) {
    // Counts the users of the periodic schedule, each linked interrupt QH and each isochronous URB
    // being one. The first cancels a pending switch-off and gets the schedule started.
    if (e->periodic_count++ == 0) {
        e->enabled_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
        ehci_check_periodic_status(e);
        ehci_io_watchdog_check(e);
    }
}

static void ehci_periodic_put(ehci_ctrl* e) {
    if (--e->periodic_count == 0) ehci_check_periodic_status(e);
}

static void ehci_stop_periodic_schedule(ehci_ctrl* e) {
    if (e->periodic_count == 0 && e->hub_state == EHCI_RH_RUNNING) ehci_cmd_clear(e, CMD_PSE);
}

// The successor slot of the element that `link` names (`here` is its
// shadow); `hw_p` is moved to that element's hardware link.
static ehci_shadow* ehci_next_shadow(ehci_shadow* here, u32 link, u32** hw_p) {
    if (EHCI_LINK_TYPE(link) == QH_TYPE) {
        *hw_p = &here->qh->hw_next;
        // Treats the QH's next pointer as a shadow slot, so a slot must keep the layout of a
        // single pointer. This lets one walk cross all three kinds of element.
        return reinterpret_cast<ehci_shadow*>(&here->qh->qh_next);
    }
    if (EHCI_LINK_TYPE(link) == SITD_TYPE) {
        *hw_p = &here->sitd->hw_next;
        return &here->sitd->sitd_next;
    }
    *hw_p = &here->itd->hw_next;
    return &here->itd->itd_next;
}

// The slot of a frame's chain after its isochronous elements, where its
// interrupt QHs begin; `hw_p` is moved to the hardware link of that slot.
static ehci_shadow* periodic_qhs(ehci_ctrl* e, unsigned frame, u32** hw_p) {
    ehci_shadow* here = &e->pshadow[frame];
    for (;;) {
        // The type bits in the hardware link say which kind of pointer the shadow slot holds; the
        // slot itself does not record it. Following a slot without looking at its link first would
        // read the wrong kind.
        u32 link = hc32(**hw_p);
        if ((link & EHCI_LIST_END) || EHCI_LINK_TYPE(link) == QH_TYPE) return here;
        here = ehci_next_shadow(here, link, hw_p);
    }
}

// --- transaction translators: their periodic users and budgets --------------------------------

// Microseconds a translator may start in each microframe of a frame.
static const u8 ehci_tt_uframe_limit[8] = {125, 125, 125, 125, 125, 125, 30, 0};

// The translator record of a full- or low-speed device (one per hub, or
// per port of a multiple-TT hub), made on first use; null for a device
// that is not behind one, an error pointer when memory is short.
static ehci_tt_state* ehci_find_tt(ehci_ctrl* e, usb_device* udev) {
    // Must be called with e->lock held, hence the atomic allocations. The new record has no users
    // yet: a caller that then reserves nothing has to pass it to ehci_drop_tt, or it stays behind.
    usb_tt_rec* utt = udev->tt;
    if (!utt) return nullptr;
    ehci_tt_state** slot;
    if (utt->multi) {
        auto** ports = (ehci_tt_state**)utt->hcpriv;
        if (!ports) {
            int n = utt->hub && utt->hub->maxchild > 0 ? utt->hub->maxchild : 31;
            ports = (ehci_tt_state**)kzalloc(sizeof(ehci_tt_state*) * (size_t)n, GFP_ATOMIC);
            if (!ports) return (ehci_tt_state*)ERR_PTR(-ENOMEM);
            utt->hcpriv = ports;
        }
        // Ports count from 1, the array from 0.
        slot = &ports[udev->ttport - 1];
    } else {
        slot = (ehci_tt_state**)&utt->hcpriv;
    }
    if (!*slot) {
        auto* tt = (ehci_tt_state*)kzalloc(sizeof(ehci_tt_state), GFP_ATOMIC);
        if (!tt) return (ehci_tt_state*)ERR_PTR(-ENOMEM);
        INIT_LIST_HEAD(&tt->tt_list);
        INIT_LIST_HEAD(&tt->ps_list);
        tt->utt = utt;
        tt->port = utt->multi ? udev->ttport : 0;
        list_add_tail(&tt->tt_list, &e->tt_list);
        *slot = tt;
    }
    return *slot;
}

// A translator without users is forgotten (with the per-port array of a
// multiple-TT hub once every port's record is gone).
static void ehci_drop_tt(ehci_tt_state* tt) {
    if (!list_empty(&tt->ps_list)) return;
    usb_tt_rec* utt = tt->utt;
    list_del(&tt->tt_list);
    if (utt->multi) {
        auto** ports = (ehci_tt_state**)utt->hcpriv;
        // Must come to the same length as in ehci_find_tt, since the loop below reads the whole
        // array before freeing it.
        int n = utt->hub && utt->hub->maxchild > 0 ? utt->hub->maxchild : 31;
        ports[tt->port - 1] = nullptr;
        bool empty = true;
        for (int i = 0; i < n; ++i) empty &= ports[i] == nullptr;
        if (empty) {
            kfree(ports);
            utt->hcpriv = nullptr;
        }
    } else {
        utt->hcpriv = nullptr;
    }
    kfree(tt);
}

// The translator's budget: each user's time, in each frame it is served,
// packed into the first microframes from its start split that have room
// (at most 125 us each).
static void ehci_tt_budget(ehci_tt_state* tt, u16 budget[64]) {
    memset(budget, 0, 64 * sizeof(u16));
    ehci_per_sched* ps;
    list_for_each_entry(ps, &tt->ps_list, ps_list) {
        unsigned step = ps->bw_period ? ps->bw_period : 1;
        for (unsigned f = ps->bw_phase; f < 8; f += step) {
            u16* line = &budget[f * 8];
            unsigned x = ps->tt_usecs;
            for (unsigned uf = ps->phase_uf; uf < 8; ++uf) {
                // A user that does not fit overflows into the next microframe. For 200 us starting
                // in an empty microframe 0, that one is filled to 125 and microframe 1 gets the
                // other 75.
                x += line[uf];
                if (x <= 125) {
                    line[uf] = (u16)x;
                    break;
                }
                line[uf] = 125;
                x -= 125;
            }
        }
    }
}

// Whether the translator can start `usecs` of full-/low-speed time in
// microframe `uf` of every frame of the phase `frame` (step `bw_period`).
static bool ehci_tt_fits(ehci_tt_state* tt, const u16 budget[64], unsigned bw_period, unsigned frame, unsigned uf,
                         unsigned usecs) {
    if (!bw_period || uf >= 7) return false;
    for (; frame < 8; frame += bw_period) {
        // At most 900 us of each 1000 us frame may be used by periodic transfers on the
        // translator's bus.
        if (tt->bandwidth[frame] + usecs > 900) return false;
        const u16* line = &budget[frame * 8];
        if (line[uf] >= ehci_tt_uframe_limit[uf]) return false;
        // A transfer longer than one microframe needs the following full ones empty: 300 us in
        // microframe 1 requires 2 and 3 to be unused.
        if (usecs > 125) {
            for (unsigned i = uf + 1; i < uf + 1 + usecs / 125 && i < 8; ++i)
                if (line[i]) return false;
        }
        unsigned t[8];
        for (unsigned i = 0; i < 8; ++i) t[i] = line[i];
        // Tries the new time on a copy and passes what exceeds a limit on to the next microframe.
        // In an empty frame, 150 us at microframe 5 leave 25 for microframe 6, which fits under
        // 30. With 160 us it would be 35, the excess 5 falls into microframe 7, whose limit is 0,
        // and the slot is refused.
        t[uf] += usecs;
        for (unsigned i = uf; i < 7; ++i)
            if (t[i] > ehci_tt_uframe_limit[i]) {
                t[i + 1] += t[i] - ehci_tt_uframe_limit[i];
                t[i] = ehci_tt_uframe_limit[i];
            }
        if (t[7] > ehci_tt_uframe_limit[7]) return false;
    }
    return true;
}

// Adds (sign 1) or removes (-1) a user's time in its translator's frames.
static void ehci_tt_reserve(ehci_tt_state* tt, ehci_per_sched* ps, int sign) {
    unsigned step = ps->bw_period ? ps->bw_period : 1;
    for (unsigned f = ps->bw_phase; f < 8; f += step) tt->bandwidth[f] = (u16)(tt->bandwidth[f] + sign * ps->tt_usecs);
    if (sign > 0) {
        ps->tt = tt;
        list_add_tail(&ps->ps_list, &tt->ps_list);
    } else {
        list_del_init(&ps->ps_list);
        ps->tt = nullptr;
        // Removing the last user frees the record, so `tt` must not be used after a call with sign
        // -1.
        ehci_drop_tt(tt);
    }
}

// The microframes of one service interval from `phase`, in the 8-frame
// table: the start (split) time, the complete-split time in the complete
// mask's microframes, and the translator's time.
static void ehci_reserve_intr_bandwidth(ehci_ctrl* e, ehci_qh* qh, int sign) {
    // Adding and removing must use the same phase, periods, times and masks, or the table drifts;
    // they may only change while nothing is reserved. A split QH with phase 10 and a period of 32
    // books its start in microframes 10 and 42, and its complete splits in 12 to 14 and 44 to 46.
    unsigned bp = qh->bw_period ? qh->bw_period : 1;
    u32 cmask = (hc32(qh->hw_info2) >> 8) & 0xff;
    for (unsigned m = (unsigned)qh->phase; m < 64; m += bp) {
        e->bandwidth[m] = (u8)(e->bandwidth[m] + sign * (int)qh->usecs);
        if (qh->dev->speed == USB_SPEED_HIGH) continue;
        unsigned base = m & ~7u;
        for (unsigned c = 0; c < 8; ++c)
            if (cmask & (1u << c)) e->bandwidth[base + c] = (u8)(e->bandwidth[base + c] + sign * (int)qh->c_usecs);
    }
    if (sign > 0 && qh->ps.tt == nullptr && qh->dev->speed != USB_SPEED_HIGH) {
        ehci_tt_state* tt = ehci_find_tt(e, qh->dev);
        if (tt && !IS_ERR(tt)) ehci_tt_reserve(tt, &qh->ps, 1);
    } else if (sign < 0 && qh->ps.tt) {
        ehci_tt_reserve(qh->ps.tt, &qh->ps, -1);
    }
}

// The 64 entries cover eight frames, and each holds the microseconds already promised in that
// microframe. All entries that the phase touches must stay within the limit.
static bool ehci_check_period(ehci_ctrl* e, unsigned start, unsigned bp, unsigned usecs) {
    for (unsigned m = start; m < 64; m += bp)
        if (e->bandwidth[m] + usecs > e->uframe_periodic_max) return false;
    return true;
}

// Whether every microframe of the phase `start` in the 8-frame table has
// room for the QH; for a split QH also its translator and the complete
// splits two to four microframes after the start (their mask in *cmask).
static bool ehci_check_intr_slot(ehci_ctrl* e, ehci_qh* qh, unsigned start, ehci_tt_state* tt, const u16* budget,
                                 u32* cmask) {
    unsigned bp = qh->bw_period ? qh->bw_period : 1;
    if (!ehci_check_period(e, start, bp, qh->usecs)) return false;
    *cmask = 0;
    if (qh->dev->speed == USB_SPEED_HIGH) return true;
    unsigned uf = start & 7;
    // The first complete split comes two microframes after the start and has to lie in the same
    // frame, so a start after microframe 5 is too late.
    if (uf > 5) return false;
    if (tt && !ehci_tt_fits(tt, budget, qh->ps.bw_period, start / 8, uf, qh->ps.tt_usecs)) return false;
    for (unsigned c = uf + 2; c <= uf + 4 && c < 8; ++c) {
        if (!ehci_check_period(e, (start & ~7u) + c, bp, qh->c_usecs)) return false;
        *cmask |= 1u << c;
    }
    return true;
}

// Finds and reserves a slot for an interrupt QH. Returns 0 with the phase and masks set, -ENOSPC
// when no phase has room, or the error from the translator lookup. The QH is not linked here; that
// is left to ehci_link_intr_qh.
static int ehci_schedule_intr_qh(ehci_ctrl* e, ehci_qh* qh) {
    qh->hw_next = hc32(EHCI_LIST_END);
    if (qh->phase >= 0) return 0;  // keeps its slot when linked again
    unsigned bp = qh->bw_period ? qh->bw_period : 1;
    unsigned frames = (bp + 7) / 8;
    ehci_tt_state* tt = nullptr;
    u16 budget[64];
    if (qh->dev->speed != USB_SPEED_HIGH) {
        tt = ehci_find_tt(e, qh->dev);
        if (IS_ERR(tt)) return PTR_ERR(tt);
        if (tt) ehci_tt_budget(tt, budget);
    }
    for (unsigned tries = 0; tries < bp; ++tries) {
        // The running counter gives each search another first frame, so QHs with the same period
        // spread over the frames. Within a frame the earliest microframe with room is taken.
        unsigned frame = e->random_frame++ % frames;
        for (unsigned uf = 0; uf < 8; ++uf) {
            unsigned start = frame * 8 + uf;
            u32 cmask = 0;
            if (start >= bp) continue;
            if (!ehci_check_intr_slot(e, qh, start, tt, budget, &cmask)) continue;
            qh->phase = (int)start;
            u32 smask = 0;
            // A period of 1 gives the mask 0xff, a poll in every microframe. Longer periods get
            // the single bit of their microframe; the frame is then chosen by where the QH is
            // linked.
            if (qh->period < 8)
                for (unsigned k = start % qh->period; k < 8; k += qh->period) smask |= 1u << k;
            else
                smask = 1u << (start & 7);
            qh->hw_info2 = hc32((hc32(qh->hw_info2) & ~0xffffu) | smask | cmask << 8);
            qh->ps.bw_phase = (u8)(start / 8);
            qh->ps.phase_uf = (u8)(start & 7);
            qh->ps.cs_mask = (u16)(smask | cmask << 8);
            ehci_reserve_intr_bandwidth(e, qh, 1);
            return 0;
        }
    }
    if (tt && list_empty(&tt->ps_list)) ehci_drop_tt(tt);
    return -ENOSPC;
}

static void ehci_link_intr_qh(ehci_ctrl* e, ehci_qh* qh) {
    unsigned step = qh->period >= 8 ? qh->period / 8 : 1;
    unsigned first = qh->period >= 8 ? (unsigned)qh->phase / 8 : 0;
    // The QH is entered in each frame of its phase. With a period of 32 microframes and phase 10
    // these are frames 1, 5, 9 and so on.
    for (unsigned i = first; i < e->frame_list_size; i += step) {
        u32* hw_p = &e->periodic[i];
        ehci_qh** prev = &periodic_qhs(e, i, &hw_p)->qh;
        ehci_qh* here = *prev;
        // Longer periods first: a QH's successor is then the same in every frame.
        while (here && here != qh && here->period > qh->period) {
            prev = &here->qh_next;
            hw_p = &here->hw_next;
            here = *prev;
        }
        // Frames share their tails: a QH with a longer period ahead of this one already leads
        // here. The link was made in an earlier frame, and linking again would make the QH point
        // to itself.
        if (here == qh) continue;
        qh->qh_next = here;
        // The QH's own link is written before the barrier and the link to it after, so the
        // controller never follows it into an unset pointer.
        if (here) qh->hw_next = *hw_p;
        wmb();
        *prev = qh;
        *hw_p = hc32((u32)qh->qh_dma | QH_TYPE);
    }
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->unlink_reason = 0;
    // Scans walk this separate list, which holds a QH once, instead of the frames, where it
    // appears many times.
    qh->intr_next = e->intr_qhs;
    e->intr_qhs = qh;
    ++e->intr_count;
    ehci_periodic_get(e);
    ehci_io_watchdog_check(e);
}

// Takes the QH out of all frames. Its own hardware link stays as it was, because the controller
// may be on it in the current frame. The slot and its bandwidth are kept, so the QH can come back
// to the same place; ehci_drop_endpoint releases them.
static void ehci_unlink_intr_qh(ehci_ctrl* e, ehci_qh* qh) {
    if (qh->qh_state != QH_STATE_LINKED) return;
    list_del_init(&qh->unlink_node);  // off the idle list, if it waited there
    for (unsigned i = 0; i < e->frame_list_size; ++i) {
        u32* hw_p = &e->periodic[i];
        ehci_qh** prev = &periodic_qhs(e, i, &hw_p)->qh;
        while (*prev && *prev != qh) {
            hw_p = &(*prev)->hw_next;
            prev = &(*prev)->qh_next;
        }
        if (*prev == qh) {
            *hw_p = qh->hw_next;
            *prev = qh->qh_next;
        }
    }
    for (ehci_qh** p = &e->intr_qhs; *p; p = &(*p)->intr_next)
        if (*p == qh) {
            *p = qh->intr_next;
            break;
        }
    qh->qh_state = QH_STATE_UNLINK;
    qh->qh_next = nullptr;
    wmb();
    list_add_tail(&qh->unlink_node, &e->intr_unlink);
    // The controller may still hold it for the rest of this frame.
    if (e->hub_state != EHCI_RH_RUNNING) ehci_finish_intr_unlinks(e);
    else ehci_arm_event(e, EHCI_HRTIMER_UNLINK_INTR, true);
}

// The delay has passed, so the controller is done with these QHs. Each is scanned a last time and,
// if work was queued meanwhile, linked again in the slot it still holds.
static void ehci_finish_intr_unlinks(ehci_ctrl* e) {
    while (!list_empty(&e->intr_unlink)) {
        ehci_qh* qh = list_first_entry(&e->intr_unlink, ehci_qh, unlink_node);
        list_del_init(&qh->unlink_node);
        qh->qh_state = QH_STATE_IDLE;
        qh->hw_next = hc32(EHCI_LIST_END);
        ehci_scan_qh(e, qh);
        --e->intr_count;
        ehci_periodic_put(e);
        if (!list_empty(&qh->qtd_list) && e->hub_state == EHCI_RH_RUNNING) {
            int rc = ehci_schedule_intr_qh(e, qh);
            if (rc == 0) {
                ehci_refresh_qh(e, qh);
                ehci_link_intr_qh(e, qh);
            } else {
                pr_err("can't reschedule qh %p, err %d\n", qh, rc);
            }
        }
    }
}

// Unlinks, in order, the idle interrupt QHs queued in an earlier cycle (all
// of them when the controller no longer runs); re-armed while QHs wait.
static void ehci_begin_intr_unlinks(ehci_ctrl* e) {
    bool running = e->hub_state == EHCI_RH_RUNNING;
    while (!list_empty(&e->intr_unlink_wait)) {
        ehci_qh* qh = list_first_entry(&e->intr_unlink_wait, ehci_qh, unlink_node);
        // The list is in order of waiting, so the first QH stamped with the current cycle ends the
        // search: those behind it are no older.
        if (running && qh->unlink_cycle == e->intr_unlink_wait_cycle) break;
        list_del_init(&qh->unlink_node);
        qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
        ehci_unlink_intr_qh(e, qh);
    }
    if (running && !list_empty(&e->intr_unlink_wait)) {
        ehci_arm_event(e, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++e->intr_unlink_wait_cycle;
    }
}

// An interrupt QH that went empty stays linked for a while (a driver
// usually submits again from its completion), then leaves the schedule.
static void ehci_queue_idle_intr_qh(ehci_ctrl* e, ehci_qh* qh) {
    if (!list_empty(&qh->unlink_node)) return;
    qh->unlink_cycle = e->intr_unlink_wait_cycle;
    bool first = list_empty(&e->intr_unlink_wait);
    list_add_tail(&qh->unlink_node, &e->intr_unlink_wait);
    if (e->hub_state != EHCI_RH_RUNNING) {
        ehci_begin_intr_unlinks(e);
    } else if (first) {
        ehci_arm_event(e, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++e->intr_unlink_wait_cycle;
    }
}

static void scan_intr(ehci_ctrl* e) {
    for (ehci_qh* qh = e->intr_qhs; qh;) {
        // Taken before the scan, which may lead to this QH being unlinked.
        ehci_qh* next = qh->intr_next;
        ehci_scan_qh(e, qh);
        if (qh->unlink_reason & (QH_UNLINK_HALTED | QH_UNLINK_SHUTDOWN | QH_UNLINK_REQUESTED))
            ehci_unlink_intr_qh(e, qh);
        else if (qh->qh_state == QH_STATE_LINKED && list_empty(&qh->qtd_list)) ehci_queue_idle_intr_qh(e, qh);
        qh = next;
    }
}

// The qTDs are made before the lock is taken. The slot is reserved before they join the queue, so
// a full schedule is reported as -ENOSPC with nothing to undo but the endpoint link. On each
// failure the qTDs are still on the local list and are freed here.
static int ehci_submit_intr(usb_host_ctrl* hcd, urb* u, gfp_t flags) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    list_head qtd_list;
    INIT_LIST_HEAD(&qtd_list);
    if (!ehci_build_qtds(e, u, &qtd_list, flags)) return -ENOMEM;
    spinlock_irqsave_guard g(&e->lock);
    int rc;
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        rc = -ESHUTDOWN;
        goto fail;
    }
    rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc) goto fail;
    {
        auto* qh = (ehci_qh*)u->ep->hcpriv;
        if (!qh) {
            qh = ehci_make_qh(e, u, flags);
            if (!qh) {
                usb_hcd_unlink_urb_from_ep(hcd, u);
                rc = -ENOMEM;
                goto fail;
            }
            qh->ep = u->ep;
            u->ep->hcpriv = qh;
        }
        if (qh->qh_state == QH_STATE_IDLE) {
            rc = ehci_schedule_intr_qh(e, qh);
            if (rc) {
                usb_hcd_unlink_urb_from_ep(hcd, u);
                goto fail;
            }
        }
        // New work for a QH waiting to leave as idle: it stays.
        if (qh->qh_state == QH_STATE_LINKED) list_del_init(&qh->unlink_node);
        ehci_append_qtds(e, u, &qtd_list, flags);
        // Only an idle QH is linked here. If it is being scanned or unlinked, the code doing that
        // finds the new qTDs and carries on with them.
        if (qh->qh_state == QH_STATE_IDLE) {
            ehci_refresh_qh(e, qh);
            ehci_link_intr_qh(e, qh);
        }
    }
    ++hcd->self.bandwidth_int_reqs;
    return 0;
fail:
    qtd_list_free(e, &qtd_list);
    return rc;
}

// --- the periodic schedule: isochronous streams of high-speed devices -------------------------

// Microseconds of one high-speed isochronous transaction of `bytes` bytes.
static unsigned hs_iso_usecs(unsigned bytes) {
    // Bytes become bit times with the worst case of bit stuffing, 8 * 7/6 = 56/6 bits a byte, at
    // 2.083 ns a bit, plus a fixed overhead, rounded up. For 1024 bytes this is 21 us, for 3072
    // bytes 61 us.
    return (((56 * bytes / 6) * 2083 + 639481) / 1000 + 5 + 999) / 1000;
}

// Works out once, at the endpoint's first URB, all that its descriptors have in common. The masks
// in `splits` are still relative to microframe 0; ehci_iso_schedule moves them when it has chosen
// a slot.
static void iso_stream_init(ehci_ctrl* e, ehci_stream* st, urb* u) {
    usb_endpoint_desc* d = &u->ep->desc;
    unsigned maxp = usb_endpoint_maxp(d), mult = usb_endpoint_maxp_mult(d);
    bool in = usb_pipein(u->pipe);
    usb_device* dev = u->dev;
    st->udev = dev;
    st->ep = u->ep;
    st->phase = EHCI_NO_FRAME;
    INIT_LIST_HEAD(&st->ps.ps_list);
    st->highspeed = dev->speed == USB_SPEED_HIGH;
    if (!st->highspeed) {
        // Through the translator: start splits carry up to 188 bytes each.
        unsigned hub = dev->tt && dev->tt->hub && dev->tt->hub->parent ? dev->tt->hub->devnum : 0;
        st->address = (in ? 1u << 31 : 0) | (u32)dev->ttport << 24 | hub << 16 |
                      (u32)usb_pipeendpoint(u->pipe) << 8 | usb_pipedevice(u->pipe);
        unsigned n = (maxp + 187) / 188;
        if (!n) n = 1;
        if (n > 6) n = 6;
        if (in) {
            st->usecs = 1;
            st->c_usecs = hs_iso_usecs(maxp);
            // The start mask is in the low byte, the complete mask above it. For a packet of up to
            // 188 bytes n is 1, which gives 0x1c01: start in microframe 0, complete in 2, 3 and 4.
            st->splits = 0x01 | (((1u << (n + 2)) - 1) << 2) << 8;
        } else {
            st->usecs = hs_iso_usecs(maxp);
            st->c_usecs = 0;
            st->splits = (1u << n) - 1;
        }
        unsigned think = dev->tt ? dev->tt->think_time : 0;
        st->ps.tt_usecs = (u16)((think + usb_host_bus_time(USB_SPEED_FULL, in, 1, (int)maxp) + 999) / 1000);
        unsigned interval = (unsigned)u->interval;  // frames
        unsigned b = d->bInterval ? 1u << (d->bInterval - 1) : 1;
        unsigned bwp = interval < 8 ? interval : 8;
        if (b < bwp) bwp = b;
        if (!bwp) bwp = 1;
        st->period = interval * 8;
        st->bw_period = bwp * 8;
        st->ps.bw_period = (u8)bwp;
        st->bandwidth = (st->usecs + st->c_usecs) / bwp;
        (void)e;
        return;
    }
    // These words go into the low 12 bits of an iTD's first three page pointers: address and
    // endpoint, packet size with the direction at bit 11, and transactions per microframe.
    st->buf0 = (u32)usb_pipeendpoint(u->pipe) << 8 | usb_pipedevice(u->pipe);
    st->buf1 = maxp | (in ? 0x800u : 0);
    st->buf2 = mult;
    st->usecs = hs_iso_usecs(maxp * mult);
    st->period = (unsigned)u->interval;
    unsigned b = d->bInterval ? 1u << (d->bInterval - 1) : 1;
    st->bw_period = st->period < b ? st->period : b;
    if (st->bw_period > 64) st->bw_period = 64;
    if (!st->bw_period) st->bw_period = 1;
    st->bandwidth = st->usecs * 8 / st->bw_period;
    (void)e;
}

static ehci_stream* iso_stream_find(ehci_ctrl* e, urb* u) {
    auto* st = (ehci_stream*)u->ep->hcpriv;
    if (st) return st;
    // For an isochronous endpoint ep->hcpriv holds a stream, for others a QH, so code that reads
    // it has to look at the endpoint type first. The lock is held here, hence the atomic
    // allocation.
    st = (ehci_stream*)kzalloc(sizeof *st, GFP_ATOMIC);
    if (!st) return nullptr;
    INIT_LIST_HEAD(&st->td_list);
    INIT_LIST_HEAD(&st->free_list);
    iso_stream_init(e, st, u);
    u->ep->hcpriv = st;
    return st;
}

// Whether every microframe of that phase in the 8-frame table has room
// for the stream.
static bool ehci_check_itd_slot(ehci_ctrl* e, ehci_stream* st, unsigned uframe) {
    for (unsigned m = uframe % st->bw_period; m < 64; m += st->bw_period)
        if (e->bandwidth[m] + st->usecs > e->uframe_periodic_max) return false;
    return true;
}

// Whether a full-speed stream fits with its start split in `uframe`: its
// masks inside the frame (no start in microframes 6 and 7), its
// translator's budget, and room for the start- and complete-split times
// in every bandwidth period.
static bool ehci_check_sitd_slot(ehci_ctrl* e, ehci_stream* st, unsigned uframe, ehci_tt_state* tt,
                                 const u16* budget) {
    unsigned uf = uframe & 7;
    if (uf >= 6) return false;
    // Both masks shift with the start. 0x1c01 at microframe 2 starts in 2 and completes in 4, 5
    // and 6. At microframe 4 the last complete split would leave the frame, and the slot is
    // refused.
    u32 smask = (st->splits & 0xff) << uf, cmask = (st->splits >> 8) << uf;
    if (smask & ~0x7fu) return false;
    if (cmask & ~0xffu) return false;
    if (tt && !ehci_tt_fits(tt, budget, st->ps.bw_period, (uframe / 8) % st->ps.bw_period, uf, st->ps.tt_usecs))
        return false;
    for (unsigned base = (uframe % st->bw_period) & ~7u; base < 64; base += st->bw_period)
        for (unsigned k = 0; k < 8; ++k) {
            if ((smask & (1u << k)) && e->bandwidth[base + k] + st->usecs > e->uframe_periodic_max) return false;
            if ((cmask & (1u << k)) && e->bandwidth[base + k] + st->c_usecs > e->uframe_periodic_max) return false;
        }
    return true;
}

static void iso_bandwidth(ehci_ctrl* e, ehci_stream* st, int sign) {
    if (st->highspeed) {
        for (unsigned m = st->bw_phase; m < 64; m += st->bw_period)
            e->bandwidth[m] = (u8)(e->bandwidth[m] + sign * (int)st->usecs);
        return;
    }
    u32 smask = st->splits & 0xff, cmask = st->splits >> 8;
    // Uses the masks after their shift to the final microframe, so a stream must have its slot
    // before this is called with either sign.
    for (unsigned base = st->bw_phase & ~7u; base < 64; base += st->bw_period)
        for (unsigned k = 0; k < 8; ++k) {
            if (smask & (1u << k)) e->bandwidth[base + k] = (u8)(e->bandwidth[base + k] + sign * (int)st->usecs);
            if (cmask & (1u << k)) e->bandwidth[base + k] = (u8)(e->bandwidth[base + k] + sign * (int)st->c_usecs);
        }
    if (sign > 0 && !st->ps.tt) {
        ehci_tt_state* tt = ehci_find_tt(e, st->udev);
        if (tt && !IS_ERR(tt)) ehci_tt_reserve(tt, &st->ps, 1);
    } else if (sign < 0 && st->ps.tt) {
        ehci_tt_reserve(st->ps.tt, &st->ps, -1);
    }
}

// Descriptors go to the cache; event 4 returns them to their pool once the
// controller can no longer be reading them.
static void ehci_cache_itds(ehci_ctrl* e, list_head* list) {
    if (list_empty(list)) return;
    list_splice_tail_init(list, &e->cached_itd_list);
    if (!(e->enabled_events & (1u << EHCI_HRTIMER_FREE_ITDS))) {
        // The mark says how far the coming round may free. If the event is already armed the mark
        // stays where it is; entries added since have not waited long enough, and
        // ehci_release_cached_itds marks them at the end of its round.
        e->last_itd_to_free = list_last_entry(&e->cached_itd_list, ehci_itd, itd_list);
        ehci_arm_event(e, EHCI_HRTIMER_FREE_ITDS, true);
    }
}

static void ehci_cache_sitds(ehci_ctrl* e, list_head* list) {
    if (list_empty(list)) return;
    list_splice_tail_init(list, &e->cached_sitd_list);
    if (!(e->enabled_events & (1u << EHCI_HRTIMER_FREE_ITDS))) {
        e->last_sitd_to_free = list_last_entry(&e->cached_sitd_list, ehci_sitd, sitd_list);
        ehci_arm_event(e, EHCI_HRTIMER_FREE_ITDS, true);
    }
}

// A stream's free descriptors, of its own kind, to the cache.
static void ehci_cache_stream_tds(ehci_ctrl* e, ehci_stream* st) {
    if (st->highspeed) ehci_cache_itds(e, &st->free_list);
    else ehci_cache_sitds(e, &st->free_list);
}

// Frees the cached descriptors marked when the event was armed (entries
// cached later wait for the next round, which marks them).
static void ehci_release_cached_itds(ehci_ctrl* e) {
    while (e->last_sitd_to_free && !list_empty(&e->cached_sitd_list)) {
        ehci_sitd* sitd = list_first_entry(&e->cached_sitd_list, ehci_sitd, sitd_list);
        list_del(&sitd->sitd_list);
        dma_pool_free(e->sitd_pool, sitd, sitd->sitd_dma);
        if (sitd == e->last_sitd_to_free) break;
    }
    while (e->last_itd_to_free && !list_empty(&e->cached_itd_list)) {
        ehci_itd* itd = list_first_entry(&e->cached_itd_list, ehci_itd, itd_list);
        list_del(&itd->itd_list);
        dma_pool_free(e->itd_pool, itd, itd->itd_dma);
        if (itd == e->last_itd_to_free) break;
    }
    // What is left was cached after the marks were set. It becomes the next round's share, and the
    // event goes on until both lists are empty.
    e->last_sitd_to_free = list_empty(&e->cached_sitd_list)
                               ? nullptr
                               : list_last_entry(&e->cached_sitd_list, ehci_sitd, sitd_list);
    e->last_itd_to_free = list_empty(&e->cached_itd_list)
                              ? nullptr
                              : list_last_entry(&e->cached_itd_list, ehci_itd, itd_list);
    if (e->last_sitd_to_free || e->last_itd_to_free) ehci_arm_event(e, EHCI_HRTIMER_FREE_ITDS, true);
}

static void iso_sched_free(ehci_stream* st, ehci_iso_sched* sched) {
    if (!sched) return;
    // Descriptors that were not used return to the stream for the next URB. The free list is
    // shared, so this needs e->lock.
    list_splice_tail_init(&sched->td_list, &st->free_list);
    kfree(sched);
}

// Prepares each packet's transaction word before the lock is taken and before its frame is known.
// Only the page number within the iTD is still missing; itd_patch adds it.
static ehci_iso_sched* itd_sched_init(urb* u, gfp_t flags) {
    auto* sched = (ehci_iso_sched*)kzalloc(sizeof(ehci_iso_sched) + (size_t)u->number_of_packets *
                                           sizeof(ehci_iso_packet), flags);
    if (!sched) return nullptr;
    INIT_LIST_HEAD(&sched->td_list);
    for (int i = 0; i < u->number_of_packets; ++i) {
        u32 len = u->iso_frame_desc[i].length;
        u32 buf = (u32)u->transfer_dma + u->iso_frame_desc[i].offset;
        u32 t = EHCI_ITD_ACTIVE | (buf & 0xfff) | len << 16;
        if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_IRQ_HINT)) t |= EHCI_ITD_IOC;
        sched->packet[i].transaction = t;
        sched->packet[i].bufp = buf & ~0xfffu;
        // 1024 bytes at offset 0xe00 end at 0x1200, past the page, so the packet needs a second
        // page pointer.
        sched->packet[i].cross = (buf & 0xfff) + len > 0x1000;
    }
    sched->span = (unsigned)u->number_of_packets * (unsigned)u->interval;
    return sched;
}

// The descriptors an URB needs: reused from the stream's free list when the
// controller has left the frame they were in, else new from the pool.
static int itd_urb_transaction(ehci_ctrl* e, ehci_stream* st, ehci_iso_sched* sched, urb* u, gfp_t flags) {
    // An iTD covers one frame. Packets closer together than a frame share it, and one more is
    // needed since the URB may start in the middle: 8 packets at interval 1 fill one frame or
    // straddle two, so 2 are made. Any surplus goes to the free list.
    unsigned n = u->interval >= 8 ? (unsigned)u->number_of_packets
                                   : ((unsigned)u->number_of_packets * (unsigned)u->interval + 7) / 8 + 1;
    for (unsigned i = 0; i < n; ++i) {
        ehci_itd* itd = nullptr;
        dma_addr_t dma = 0;
        {
            // Locked anew for each descriptor, so the pool allocation below runs without the lock
            // and may sleep if `flags` allow it.
            spinlock_irqsave_guard g(&e->lock);
            unsigned now = (ehci_read_reg(e, EHCI_FRINDEX) >> 3) & (e->frame_list_size - 1);
            if (!list_empty(&st->free_list)) {
                ehci_itd* first = list_first_entry(&st->free_list, ehci_itd, itd_list);
                // The controller may still be reading a descriptor from the frame it is in now.
                // Finished ones are added at the tail, so if the first is too fresh no other is
                // tried.
                if (first->frame != now) {
                    itd = first;
                    list_del(&itd->itd_list);
                    dma = itd->itd_dma;
                }
            }
        }
        if (!itd) {
            itd = (ehci_itd*)dma_pool_alloc(e->itd_pool, flags, &dma);
            // Those already collected stay on sched->td_list; the caller returns them through
            // iso_sched_free.
            if (!itd) return -ENOMEM;
        }
        memset(itd, 0, sizeof *itd);
        itd->itd_dma = dma;
        itd->frame = EHCI_NO_FRAME;
        list_add_tail(&itd->itd_list, &sched->td_list);
    }
    return 0;
}

// Places a stream's URB on the schedule: its first microframe, late
// packets skipped.  0, a positive value when every packet is already
// late, or -28, -27.
static int ehci_iso_schedule(ehci_ctrl* e, urb* u, ehci_stream* st, ehci_iso_sched* sched) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    unsigned mod = e->frame_list_size * 8, period = st->period, span = sched->span;
    bool empty = list_empty(&st->td_list);
    // A resubmit from the stream's own completion finds the list empty but continues the stream,
    // so it must not be treated as a fresh start. The completing count and the endpoint test tell
    // the two apart.
    bool is_new = empty && hcd->high_prio_bh.completing_ep != u->ep && !st->completing;
    if (is_new && st->phase == EHCI_NO_FRAME) {
        // The counter makes each new stream start its search in another frame. With a period of 32
        // and the counter at 0, the candidate is 24 and microframes 55 down to 24 are tried, which
        // is one full period.
        unsigned candidate = (unsigned)(-(int)((e->random_frame + 1) * 8)) % period;
        ++e->random_frame;
        ehci_tt_state* tt = nullptr;
        u16 budget[64];
        if (!st->highspeed) {
            tt = ehci_find_tt(e, st->udev);
            if (IS_ERR(tt)) return PTR_ERR(tt);
            if (tt) ehci_tt_budget(tt, budget);
        }
        bool found = false;
        unsigned uf = 0;
        for (unsigned k = period; k-- > 0;) {
            uf = candidate + k;
            if (st->highspeed ? ehci_check_itd_slot(e, st, uf) : ehci_check_sitd_slot(e, st, uf, tt, budget)) {
                found = true;
                break;
            }
        }
        if (!found) {
            if (tt && list_empty(&tt->ps_list)) ehci_drop_tt(tt);
            return -ENOSPC;
        }
        if (!st->highspeed) {
            // The masks move to the chosen microframe for good.
            unsigned shift = uf & 7;
            st->splits = ((st->splits & 0xff) << shift) | (((st->splits >> 8) << shift) & 0xff) << 8;
            st->ps.bw_phase = (u8)((uf / 8) % st->ps.bw_period);
            st->ps.phase_uf = (u8)shift;
            st->ps.cs_mask = (u16)st->splits;
        }
        unsigned period_frames = period >= 8 ? period / 8 : 1;
        // The frame within the period and the microframe within the frame are kept for the life of
        // the stream, so a restart after a pause needs no new search and no new reservation.
        st->phase = (uf / 8) % period_frames;
        st->phase_uf = uf & 7;
        st->bw_phase = uf % st->bw_period;
        iso_bandwidth(e, st, 1);
        st->next_uframe = st->phase * 8 + st->phase_uf;
    } else if (is_new) {
        st->next_uframe = st->phase * 8 + st->phase_uf;
    }
    unsigned now = ehci_read_reg(e, EHCI_FRINDEX) & (mod - 1);
    // Without a threshold the transfer has to start at a frame boundary at least two microframes
    // ahead: at 14 that is 16, at 15 it is 24.
    unsigned earliest = e->iso_threshold ? now + e->iso_threshold : (now + 9) & ~7u;
    if (!e->isoc_count) e->last_iso_frame = now >> 3;
    // From here on, positions are distances from the frame where the last scan stopped. That makes
    // them comparable although the schedule is a ring that wraps.
    unsigned base = e->last_iso_frame * 8;
    unsigned next = (earliest - base) & (mod - 1);
    unsigned start = (st->next_uframe - base) & (mod - 1);
    unsigned skip = 0, wrap = 0;
    bool all_late = false;
    bool asap = u->transfer_flags & URB_ISO_START_ASAP;
    // The first slot of the stream's phase at or after `next` (unsigned
    // differences wrap by a multiple of the power-of-two period).
    auto asap_slot = [&] { return next + (start - next) % period; };
    // For next = 20, start = 5 and a period of 8, the slot is 21, the first one from 20 on with
    // the same remainder as 5.
    if (is_new) {
        start = asap_slot();
    } else {
        unsigned now2 = (now - base) & (mod - 1);
        if (!empty && start < period) return -EFBIG;  // the schedule would wrap
        bool late = false;
        if (!empty || start <= now2 + period) {
            if (asap && start < next) {
                start = asap_slot();
            } else if (start < now2) {
                late = true;
            }
        } else if (asap) {
            start = asap_slot();
        } else {
            wrap = mod;
            now2 += mod;
            late = true;
        }
        if (late) {
            // The number of microframes to skip is rounded up to whole periods. With now2 = 30,
            // start = 10 and a period of 8 it is 24, so three packets are dropped and the fourth
            // goes at 34.
            skip = (now2 - start + period - 1) / period * period;
            if (skip >= span) {
                if (empty) {
                    skip = span;
                    all_late = true;
                } else {
                    skip = span - period;  // keep the last packet
                }
            }
            u->error_count = (int)(skip / period);
            sched->first_packet = skip / period;
        }
    }
    // The last packet must fall within one turn of the schedule, or it would land in frames that
    // still hold earlier work.
    if (start + span - period >= mod + wrap) return -EFBIG;
    start += base;
    st->next_uframe = (start + skip) & (mod - 1);
    // The start frame counts from the first packet, even a skipped one. It is in microframes for a
    // high-speed stream and in frames for the others.
    u->start_frame = (int)(start & (mod - 1));
    if (!st->highspeed) u->start_frame >>= 3;
    return all_late ? 1 : 0;
}

static void itd_patch(ehci_itd* itd, ehci_iso_sched* sched, unsigned index, unsigned uframe) {
    ehci_iso_packet* p = &sched->packet[index];
    unsigned pg = itd->pg;
    // An iTD has seven page pointers, and packets in the same page share one. A new page takes the
    // next pointer, so packets must be added in ascending order.
    if ((itd->pages_set & (1u << pg)) && itd->page[pg] != p->bufp) ++pg;
    if (pg + (p->cross ? 1 : 0) > 6) {
        // Packets scattered over more pages than a descriptor holds.
        WARN_ON_ONCE(1);
        pg = 6 - (p->cross ? 1 : 0);
    }
    itd->index[uframe] = (u16)index;
    itd->hw_transaction[uframe] = hc32(p->transaction | pg << 12);
    auto set_page = [&](unsigned n, u32 page) {
        itd->page[n] = page;
        itd->pages_set |= 1u << n;
        // The low 12 bits of the first pointers hold the endpoint's address and packet size and
        // must survive the change of page.
        itd->hw_bufp[n] = hc32((hc32(itd->hw_bufp[n]) & 0xfff) | page);
    };
    set_page(pg, p->bufp);
    if (p->cross) set_page(++pg, p->bufp + 0x1000);
    itd->pg = pg;
}

// Links a descriptor into a frame, after the isochronous elements already
// there and before the interrupt QHs.
static void itd_link(ehci_ctrl* e, unsigned frame, ehci_itd* itd) {
    u32* hw_p = &e->periodic[frame];
    ehci_shadow* prev = periodic_qhs(e, frame, &hw_p);
    itd->itd_next = *prev;
    itd->hw_next = *hw_p;
    itd->frame = frame;
    // The iTD already continues to what the frame held before, so the controller sees either the
    // old chain or the new one, never a broken one.
    wmb();
    prev->itd = itd;
    *hw_p = hc32((u32)itd->itd_dma | ITD_TYPE);
}

static void itd_link_urb(ehci_ctrl* e, urb* u, ehci_stream* st, ehci_iso_sched* sched) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    unsigned mod = e->frame_list_size * 8;
    unsigned next_uframe = st->next_uframe & (mod - 1);
    // The stream's share of the bus is counted once, when it goes from idle to busy, and taken
    // back in itd_complete or sitd_complete when its last descriptor is done.
    if (list_empty(&st->td_list)) hcd->self.bandwidth_allocated += (int)st->bandwidth;
    ehci_itd* itd = nullptr;
    unsigned frame = 0;
    for (unsigned packet = sched->first_packet; packet < (unsigned)u->number_of_packets;) {
        if (!itd) {
            itd = list_first_entry(&sched->td_list, ehci_itd, itd_list);
            list_move_tail(&itd->itd_list, &st->td_list);
            itd->stream = st;
            itd->u = u;
            itd->hw_next = hc32(EHCI_LIST_END);
            itd->hw_bufp[0] = hc32(st->buf0);
            itd->hw_bufp[1] = hc32(st->buf1);
            itd->hw_bufp[2] = hc32(st->buf2);
            // The scan uses this value to tell unused microframes from those that carry a packet.
            for (unsigned i = 0; i < 8; ++i) itd->index[i] = EHCI_ITD_NO_PACKET;
            frame = next_uframe >> 3;
        }
        itd_patch(itd, sched, packet, next_uframe & 7);
        next_uframe = (next_uframe + st->period) & (mod - 1);
        ++packet;
        // The iTD is complete when the next packet belongs to another frame. A stream of period 1
        // starting at microframe 6 puts two packets in the first iTD and up to eight in the next.
        if ((next_uframe >> 3) != frame || packet == (unsigned)u->number_of_packets) {
            itd_link(e, frame & (e->frame_list_size - 1), itd);
            itd = nullptr;
        }
    }
    st->next_uframe = next_uframe;
    iso_sched_free(st, sched);
    u->hcpriv = st;
    ++e->isoc_count;
    ehci_periodic_get(e);
    ehci_io_watchdog_check(e);
}

// The completion usually submits the next URB. The completing count tells ehci_iso_schedule that
// such a URB continues the stream, even if nothing is queued at that moment. The URB's own status
// is 0, as errors are reported for each packet.
static void ehci_give_back_iso(ehci_ctrl* e, urb* u, ehci_stream* st) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    --hcd->self.bandwidth_isoc_reqs;
    ++st->completing;
    usb_hcd_unlink_urb_from_ep(hcd, u);
    spin_unlock(&e->lock);
    usb_hcd_giveback_urb(hcd, u, 0);
    spin_lock(&e->lock);
    --st->completing;
}

// Takes a finished descriptor's packets into its URB; true when that gave
// the URB back (the lock was dropped meanwhile).
static bool itd_complete(ehci_ctrl* e, ehci_itd* itd) {
    urb* u = itd->u;
    ehci_stream* st = itd->stream;
    bool in = st->buf1 & 0x800;
    bool last = false;
    for (unsigned uf = 0; uf < 8; ++uf) {
        if (itd->index[uf] == EHCI_ITD_NO_PACKET) continue;
        usb_iso_packet_descriptor* d = &u->iso_frame_desc[itd->index[uf]];
        // Descriptors of a URB finish in order, so the packet with the highest index marks its
        // end.
        last |= itd->index[uf] + 1 == u->number_of_packets;
        u32 t = hc32(itd->hw_transaction[uf]);
        itd->hw_transaction[uf] = 0;
        if (t & EHCI_ITD_ACTIVE) {
            ++u->error_count;  // the controller never served it
            continue;
        }
        if (t & EHCI_ISOC_ERRS) {
            ++u->error_count;
            if (t & EHCI_ISOC_BUF_ERR) d->status = in ? -ENOSR : -ECOMM;
            else if (t & EHCI_ISOC_BABBLE) d->status = -EOVERFLOW;
            else d->status = -EPROTO;
            if (t & EHCI_ISOC_BABBLE) continue;
        } else {
            d->status = 0;
        }
        d->actual_length = in ? EHCI_ITD_LENGTH(t) : d->length;
        u->actual_length += d->actual_length;
    }
    itd->u = nullptr;
    // Done before the giveback, so a URB submitted from the completion can already reuse the
    // descriptor.
    list_move_tail(&itd->itd_list, &st->free_list);
    if (!last) return false;
    --e->isoc_count;
    ehci_periodic_put(e);
    if (list_empty(&st->td_list)) {
        // The stream goes idle: its bus allocation is returned.
        ehci_to_hcd(e)->self.bandwidth_allocated -= (int)st->bandwidth;
        ehci_cache_stream_tds(e, st);
    }
    ehci_give_back_iso(e, u, st);
    return true;
}

static bool sitd_complete(ehci_ctrl* e, ehci_sitd* sitd);

// Looks at each frame the controller has passed since the last scan and takes finished iTDs and
// siTDs out of the chains. In the current frame a descriptor that is still active is skipped and
// left for the next scan.
static void scan_isoc(ehci_ctrl* e) {
    unsigned fmask = e->frame_list_size - 1;
    bool live = e->hub_state == EHCI_RH_RUNNING;
    // When the controller is stopped, the end is set just behind the start, so that the loop
    // covers the whole ring: from 5 it goes up to 1023 and round to 4.
    unsigned now_frame = live ? (ehci_read_reg(e, EHCI_FRINDEX) >> 3) & fmask : (e->last_iso_frame - 1) & fmask;
    unsigned frame = e->last_iso_frame;
    for (;;) {
        bool again = true;
        while (again) {
            again = false;
            u32* hw_p = &e->periodic[frame];
            ehci_shadow* prev = &e->pshadow[frame];
            for (;;) {
                u32 link = hc32(*hw_p);
                if ((link & EHCI_LIST_END) || EHCI_LINK_TYPE(link) == QH_TYPE) break;
                // The unlink comes before the completion: the descriptor moves to the free list
                // and may be reused while the lock is dropped. After a giveback the frame is
                // walked again from its start, as the saved positions may no longer be valid.
                if (EHCI_LINK_TYPE(link) == SITD_TYPE) {
                    ehci_sitd* sitd = prev->sitd;
                    if (live && frame == now_frame && (hc32(sitd->hw_results) & EHCI_SITD_ACTIVE)) {
                        prev = ehci_next_shadow(prev, link, &hw_p);
                        continue;
                    }
                    *prev = sitd->sitd_next;
                    *hw_p = sitd->hw_next;
                    wmb();
                    if (sitd_complete(e, sitd)) {
                        again = true;
                        break;
                    }
                    continue;
                }
                if (EHCI_LINK_TYPE(link) != ITD_TYPE) break;
                ehci_itd* itd = prev->itd;
                bool busy = false;
                if (live && frame == now_frame)
                    for (unsigned uf = 0; uf < 8; ++uf) busy |= (hc32(itd->hw_transaction[uf]) & EHCI_ITD_ACTIVE) != 0;
                if (busy) {
                    prev = ehci_next_shadow(prev, link, &hw_p);
                    continue;
                }
                *prev = itd->itd_next;
                *hw_p = itd->hw_next;
                wmb();
                if (itd_complete(e, itd)) {
                    again = true;  // the chain may have changed while unlocked
                    break;
                }
            }
        }
        if (frame == now_frame) break;
        frame = (frame + 1) & fmask;
    }
    // The current frame is the first of the next scan, so whatever was still active in it is seen
    // again.
    e->last_iso_frame = now_frame;
}

// --- full-speed isochronous streams: siTDs through the translator ---------------------------

static ehci_iso_sched* sitd_sched_init(urb* u, gfp_t flags) {
    // Like itd_sched_init, but with one packet to a descriptor, and with the second page pointer
    // prepared for each packet whether it is needed or not.
    auto* sched = (ehci_iso_sched*)kzalloc(sizeof(ehci_iso_sched) + (size_t)u->number_of_packets *
                                           sizeof(ehci_iso_packet), flags);
    if (!sched) return nullptr;
    INIT_LIST_HEAD(&sched->td_list);
    bool in = usb_pipein(u->pipe);
    for (int i = 0; i < u->number_of_packets; ++i) {
        u32 len = u->iso_frame_desc[i].length;
        u32 buf = (u32)u->transfer_dma + u->iso_frame_desc[i].offset;
        u32 t = EHCI_SITD_ACTIVE | len << 16;
        if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_IRQ_HINT)) t |= EHCI_SITD_IOC;
        sched->packet[i].transaction = t;
        sched->packet[i].bufp = buf;
        sched->packet[i].cross = (buf & 0xfff) + len > 0x1000;
        // OUT: the transaction count and position of its start splits.
        u32 page1 = (buf & ~0xfffu) + 0x1000;
        if (!in) {
            // The low bits of the second page pointer are free for the split count and position.
            // 400 bytes need three start splits of up to 188 bytes and are marked as the beginning
            // of a series; 100 bytes need one and are marked as complete.
            u32 count = len ? (len + 187) / 188 : 1;
            page1 |= count | (count > 1 ? 1u << 3 : 0);
        }
        sched->packet[i].page1 = page1;
    }
    // The interval is in frames here, while the scheduler works in microframes.
    sched->span = (unsigned)u->number_of_packets * (unsigned)u->interval * 8;
    return sched;
}

// One siTD per packet: reused from the stream's free list when the
// controller has left its frame, else new from the pool.
static int sitd_urb_transaction(ehci_ctrl* e, ehci_stream* st, ehci_iso_sched* sched, urb* u, gfp_t flags) {
    for (int i = 0; i < u->number_of_packets; ++i) {
        ehci_sitd* sitd = nullptr;
        dma_addr_t dma = 0;
        {
            spinlock_irqsave_guard g(&e->lock);
            unsigned now = (ehci_read_reg(e, EHCI_FRINDEX) >> 3) & (e->frame_list_size - 1);
            if (!list_empty(&st->free_list)) {
                ehci_sitd* first = list_first_entry(&st->free_list, ehci_sitd, sitd_list);
                if (first->frame != now) {
                    sitd = first;
                    list_del(&sitd->sitd_list);
                    dma = sitd->sitd_dma;
                }
            }
        }
        if (!sitd) {
            sitd = (ehci_sitd*)dma_pool_alloc(e->sitd_pool, flags, &dma);
            if (!sitd) return -ENOMEM;
        }
        memset(sitd, 0, sizeof *sitd);
        sitd->sitd_dma = dma;
        sitd->frame = EHCI_NO_FRAME;
        list_add_tail(&sitd->sitd_list, &sched->td_list);
    }
    return 0;
}

static void sitd_link(ehci_ctrl* e, unsigned frame, ehci_sitd* sitd) {
    u32* hw_p = &e->periodic[frame];
    ehci_shadow* prev = periodic_qhs(e, frame, &hw_p);
    sitd->sitd_next = *prev;
    sitd->hw_next = *hw_p;
    sitd->frame = frame;
    // As in itd_link, the siTD has to be complete and point onwards before the frame points to it.
    wmb();
    prev->sitd = sitd;
    *hw_p = hc32((u32)sitd->sitd_dma | SITD_TYPE);
}

// The counterpart of itd_link_urb. As a siTD holds a single packet, each packet is linked into its
// frame at once.
static void sitd_link_urb(ehci_ctrl* e, urb* u, ehci_stream* st, ehci_iso_sched* sched) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    unsigned mod = e->frame_list_size * 8;
    unsigned next_uframe = st->next_uframe & (mod - 1);
    if (list_empty(&st->td_list)) hcd->self.bandwidth_allocated += (int)st->bandwidth;
    // The late packets skipped by the scheduler have no siTD.
    for (unsigned i = 0; i < sched->first_packet && !list_empty(&sched->td_list); ++i)
        list_move_tail(sched->td_list.next, &st->free_list);
    for (unsigned packet = sched->first_packet; packet < (unsigned)u->number_of_packets; ++packet) {
        ehci_sitd* sitd = list_first_entry(&sched->td_list, ehci_sitd, sitd_list);
        list_move_tail(&sitd->sitd_list, &st->td_list);
        ehci_iso_packet* p = &sched->packet[packet];
        sitd->stream = st;
        sitd->u = u;
        sitd->index = packet;
        sitd->hw_next = hc32(EHCI_LIST_END);
        sitd->hw_fullspeed_ep = hc32(st->address);
        sitd->hw_uframe = hc32(st->splits);
        sitd->hw_results = hc32(p->transaction);
        sitd->hw_buf[0] = hc32(p->bufp);
        sitd->hw_buf[1] = hc32(p->page1);
        // No link back to an earlier siTD, so each has to hold its complete splits within its own
        // frame. The slot check makes sure of that.
        sitd->hw_backpointer = hc32(EHCI_LIST_END);
        sitd_link(e, (next_uframe >> 3) & (e->frame_list_size - 1), sitd);
        next_uframe = (next_uframe + st->period) & (mod - 1);
    }
    st->next_uframe = next_uframe;
    iso_sched_free(st, sched);
    u->hcpriv = st;
    ++e->isoc_count;
    ehci_periodic_get(e);
    ehci_io_watchdog_check(e);
}

// Takes a finished siTD's packet into its URB; true when that gave the URB
// back (the lock was dropped meanwhile).
static bool sitd_complete(ehci_ctrl* e, ehci_sitd* sitd) {
    urb* u = sitd->u;
    ehci_stream* st = sitd->stream;
    bool in = st->address & (1u << 31);
    usb_iso_packet_descriptor* d = &u->iso_frame_desc[sitd->index];
    u32 t = hc32(sitd->hw_results);
    // Still active although its frame has passed: it counts as an error, but the packet's status
    // and length are left as they were.
    if (t & EHCI_SITD_ACTIVE) {
        ++u->error_count;  // the controller never served it
    } else if (t & (EHCI_SITD_ERR | EHCI_SITD_DBE | EHCI_SITD_BABBLE | EHCI_SITD_XACT | EHCI_SITD_MMF)) {
        ++u->error_count;
        if (t & EHCI_SITD_DBE) d->status = in ? -ENOSR : -ECOMM;
        else if (t & EHCI_SITD_BABBLE) d->status = -EOVERFLOW;
        else d->status = -EPROTO;
    } else {
        d->status = 0;
        d->actual_length = d->length - EHCI_SITD_LENGTH(t);
        u->actual_length += d->actual_length;
    }
    bool last = sitd->index + 1 == (unsigned)u->number_of_packets;
    sitd->u = nullptr;
    list_move_tail(&sitd->sitd_list, &st->free_list);
    if (!last) return false;
    --e->isoc_count;
    ehci_periodic_put(e);
    if (list_empty(&st->td_list)) {
        ehci_to_hcd(e)->self.bandwidth_allocated -= (int)st->bandwidth;
        // An idle stream gives up its descriptors, but only to the cache, as the controller may
        // not have finished with the last of them.
        ehci_cache_sitds(e, &st->free_list);
    }
    ehci_give_back_iso(e, u, st);
    return true;
}

// An isochronous URB: its stream, its descriptors (iTDs at high speed,
// siTDs through a translator), its place on the schedule.
static int ehci_submit_iso(ehci_ctrl* e, urb* u, gfp_t flags) {
    usb_host_ctrl* hcd = ehci_to_hcd(e);
    ehci_stream* st;
    {
        spinlock_irqsave_guard g(&e->lock);
        st = iso_stream_find(e, u);
    }
    if (!st) return -ENOMEM;
    bool hs = st->highspeed;
    // The reservation was made for the interval of the endpoint's first URB. Another interval
    // would miss the reserved slots, so it is refused.
    if ((hs ? u->interval : u->interval * 8) != (int)st->period) return -EINVAL;
    ehci_iso_sched* sched = hs ? itd_sched_init(u, flags) : sitd_sched_init(u, flags);
    if (!sched) return -ENOMEM;
    int rc = hs ? itd_urb_transaction(e, st, sched, u, flags) : sitd_urb_transaction(e, st, sched, u, flags);
    spinlock_irqsave_guard g(&e->lock);
    // The allocation result is looked at only now because the clean-up moves descriptors to the
    // stream's free list, which needs the lock.
    if (rc) goto fail;
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        rc = -ESHUTDOWN;
        goto fail;
    }
    rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc) goto fail;
    rc = ehci_iso_schedule(e, u, st, sched);
    if (rc < 0) {
        usb_hcd_unlink_urb_from_ep(hcd, u);
        goto fail;
    }
    // Counted before the case below, since ehci_give_back_iso takes the count off again.
    ++hcd->self.bandwidth_isoc_reqs;
    if (rc > 0) {
        // Every packet is already late: the URB is done.
        iso_sched_free(st, sched);
        ehci_give_back_iso(e, u, st);
        return 0;
    }
    if (hs) itd_link_urb(e, u, st, sched);
    else sitd_link_urb(e, u, st, sched);
    return 0;
fail:
    iso_sched_free(st, sched);
    return rc;
}

static int ehci_submit_itd(ehci_ctrl* e, urb* u, gfp_t flags) { return ehci_submit_iso(e, u, flags); }
static int ehci_submit_sitd(ehci_ctrl* e, urb* u, gfp_t flags) { return ehci_submit_iso(e, u, flags); }

// Sends a URB on its way by transfer type. Control and bulk URBs get their qTDs without the lock
// and join the endpoint's QH under it. Until ehci_append_qtds succeeds, the qTDs are on the local
// list and are freed here on an error.
static int ehci_queue_urb(usb_host_ctrl* hcd, urb* u, gfp_t flags) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    list_head qtd_list;
    INIT_LIST_HEAD(&qtd_list);
    switch (usb_pipetype(u->pipe)) {
    case PIPE_CONTROL:
        // 16384 bytes fit into one qTD at any page offset, since even the worst case holds 1 + 4 *
        // 4096 = 16385. The data stage of a control transfer thus needs no second qTD.
        if (u->transfer_buffer_length > 16384) return -EMSGSIZE;
        [[fallthrough]];
    case PIPE_BULK:
        break;
    case PIPE_INTERRUPT:
        return ehci_submit_intr(hcd, u, flags);
    default:
        if (u->dev->speed != USB_SPEED_HIGH) return ehci_submit_sitd(e, u, flags);
        return ehci_submit_itd(e, u, flags);
    }
    if (!ehci_build_qtds(e, u, &qtd_list, flags)) return -ENOMEM;
    spinlock_irqsave_guard g(&e->lock);
    int rc;
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        rc = -ESHUTDOWN;
        goto done;
    }
    rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc) goto done;
    {
        ehci_qh* qh = ehci_append_qtds(e, u, &qtd_list, flags);
        if (!qh) {
            usb_hcd_unlink_urb_from_ep(hcd, u);
            rc = -ENOMEM;
            goto done;
        }
        // A linked QH already sees the new qTDs. One being scanned or unlinked is left to that
        // code, which links it again if it has work.
        if (qh->qh_state == QH_STATE_IDLE) ehci_link_async_qh(e, qh);
    }
    return 0;
done:
    qtd_list_free(e, &qtd_list);
    return rc;
}

// Only starts the cancellation. While the controller may use the QH, the URB is given back later
// by the scan that follows the unlink; u->unlinked then supplies its status. A return of 0
// therefore does not mean that the URB is finished.
static int ehci_cancel_urb(usb_host_ctrl* hcd, urb* u, int status) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    spinlock_irqsave_guard g(&e->lock);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc) return rc;
    // Isochronous URBs finish by themselves when their frames have passed.
    if (usb_pipeisoc(u->pipe)) return 0;
    auto* qh = (ehci_qh*)u->hcpriv;
    if (!qh) return 0;
    qh->unlink_reason |= QH_UNLINK_REQUESTED;
    switch (qh->qh_state) {
    case QH_STATE_LINKED:
        if (qh->phase >= 0) ehci_unlink_intr_qh(e, qh);
        else ehci_unlink_async_qh(e, qh);
        break;
    // The QH is being scanned with the lock released for a giveback, so that scan is asked to go
    // round again.
    case QH_STATE_COMPLETING: qh->needs_rescan = 1; break;
    case QH_STATE_IDLE: ehci_scan_qh(e, qh); break;
    // The QH is already leaving the schedule, and the scan at the end of that unlink finds the
    // cancelled URB.
    default: break;
    }
    return 0;
}

// Sleeps and tries again until the endpoint's QH or stream is off the schedule and empty, then
// releases its bandwidth and memory. It must be called from a context that may sleep, with e->lock
// not held.
static void ehci_drop_endpoint(usb_host_ctrl* hcd, usb_endpoint_rec* ep) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    for (;;) {
        {
            spinlock_irqsave_guard g(&e->lock);
            if (usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_ISOC) {
                auto* st = (ehci_stream*)ep->hcpriv;
                if (!st) return;
                // With the controller stopped no interrupt will finish the descriptors, so the
                // scan is run from here.
                if (e->hub_state < EHCI_RH_RUNNING && !list_empty(&st->td_list)) scan_isoc(e);
                if (list_empty(&st->td_list)) {
                    if (st->phase != EHCI_NO_FRAME) iso_bandwidth(e, st, -1);
                    ehci_cache_stream_tds(e, st);
                    kfree(st);
                    ep->hcpriv = nullptr;
                    return;
                }
                // Leaving the block releases the lock, so the interrupt handler can make progress
                // during the sleep.
                goto wait;
            }
            auto* qh = (ehci_qh*)ep->hcpriv;
            if (!qh) return;
            if (e->hub_state < EHCI_RH_RUNNING) qh->qh_state = QH_STATE_IDLE;
            switch (qh->qh_state) {
            case QH_STATE_LINKED:
                // The unlink takes effect later. The loop comes back each millisecond until the
                // state is idle.
                qh->unlink_reason |= QH_UNLINK_REQUESTED | QH_UNLINK_QUEUE_EMPTY;
                if (qh->phase >= 0) ehci_unlink_intr_qh(e, qh);
                else ehci_unlink_async_qh(e, qh);
                break;
            case QH_STATE_UNLINK:
            case QH_STATE_UNLINK_WAIT:
                break;
            case QH_STATE_IDLE:
                if (list_empty(&qh->qtd_list)) {
                    // A QH keeps its slot through idle times, so the reservation ends only here,
                    // with the QH itself.
                    if (qh->phase >= 0) ehci_reserve_intr_bandwidth(e, qh, -1);
                    ehci_qh_free(e, qh);
                    ep->hcpriv = nullptr;
                    return;
                }
                [[fallthrough]];
            default:
                dev_err(hcd->self.controller, "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress,
                        qh->qh_state, list_empty(&qh->qtd_list) ? "" : " (has tds)");
                ep->hcpriv = nullptr;
                return;
            }
        }
    wait:
        msleep(1);
    }
}

// Makes the endpoint start again with DATA0 after its halt was cleared. Control endpoints need
// nothing, as their toggle comes from each qTD.
static void ehci_reset_endpoint_toggle(usb_host_ctrl* hcd, usb_endpoint_rec* ep) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    int eptype = usb_endpoint_type(&ep->desc);
    if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT) return;
    spinlock_irqsave_guard g(&e->lock);
    auto* qh = (ehci_qh*)ep->hcpriv;
    if (!qh) return;
    if (!list_empty(&qh->qtd_list)) {
        static bool warned;
        if (!warned) pr_warn("clear_halt for a busy endpoint\n");
        warned = true;
        return;
    }
    usb_settoggle(qh->dev, usb_endpoint_num(&ep->desc), !usb_endpoint_dir_in(&ep->desc), 0);
    // The toggle in use is in the overlay, which may be changed only off the schedule. Taking the
    // QH off makes the next link go through ehci_refresh_qh, which finds the 0 and resets it.
    qh->unlink_reason |= QH_UNLINK_REQUESTED;
    if (qh->qh_state == QH_STATE_LINKED) {
        if (qh->phase >= 0) ehci_unlink_intr_qh(e, qh);
        else ehci_unlink_async_qh(e, qh);
    }
}

static void ehci_tt_cleared(usb_host_ctrl* hcd, usb_endpoint_rec* ep) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    spinlock_irqsave_guard g(&e->lock);
    auto* qh = (ehci_qh*)ep->hcpriv;
    if (!qh) return;
    qh->clearing_tt = 0;
    // URBs may have been queued while the translator was being cleared; the QH could not be linked
    // then, so it is done now.
    if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) && e->hub_state == EHCI_RH_RUNNING)
        ehci_link_async_qh(e, qh);
}

// --- the interrupt ------------------------------------------------------------------------------------

static int ehci_interrupt(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    bool bh = false, dead = false;
    u32 status, masked_status, pcd_status = 0;
    {
        spinlock_irqsave_guard g(&e->lock);
        status = ehci_read_reg(e, EHCI_USBSTS);
        // A register that reads as all ones belongs to a controller that no longer answers.
        if (status == ~0u) {
            dead = true;
            goto died;
        }
        masked_status = status & (INTR_MASK | STS_FLR);
        if (!masked_status || e->hub_state == EHCI_RH_HALTED) return 0;
        for (;;) {
            // Writing the bits back clears them. An event can come in between that write and the
            // return, so the status is read again until nothing is left, and all that was seen is
            // gathered in `status`.
            ehci_write_reg(e, masked_status, EHCI_USBSTS);
            u32 again = ehci_read_reg(e, EHCI_USBSTS);
            status |= again;
            masked_status = again & INTR_MASK;
            if (!masked_status) break;
        }
        if (status & (STS_INT | STS_ERR)) bh = true;
        if (status & STS_IAA) {
            e->enabled_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
            // The timer may still be set for the watchdog just cancelled. Raising next_event by
            // one lets a watchdog armed for the next doorbell count as earlier and set the timer
            // anew.
            if (e->next_event == EHCI_HRTIMER_IAA_WATCHDOG) ++e->next_event;
            if (e->iaa_in_progress) ehci_finish_async_unlinks(e);
        }
        if (status & STS_PCD) pcd_status = status;
        if (status & STS_FATAL) {
            dev_err(hcd->self.controller, "fatal error\n");
            dead = true;
        }
    died:
        if (dead) {
            usb_host_ctrl_died(hcd);
            e->is_shut_down = 1;
            e->hub_state = EHCI_RH_STOPPING;
            // The image is cleared as well as the register, so no later command write can start
            // the controller again.
            e->cmd_image &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
            ehci_write_reg(e, e->cmd_image, EHCI_USBCMD);
            ehci_write_reg(e, 0, EHCI_USBINTR);
            ehci_dead_check(e);
            // ehci_dead_check scans by itself once the controller has halted; a scan before that
            // would be too early.
            bh = false;
        }
        if (bh) ehci_scan(e);
    }
    // Outside the block because ehci_rh_status takes e->lock itself.
    if (pcd_status) usb_hcd_poll_rh_status(hcd);
    return 1;
}

// --- the root hub ---------------------------------------------------------------------------------------

static unsigned n_ports(ehci_ctrl* e) { return e->hcs_params & 0xf; }

static int ehci_rh_status(usb_host_ctrl* hcd, char* buf) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    if (e->hub_state != EHCI_RH_RUNNING) return 0;
    unsigned ports = n_ports(e);
    u32 mask = PORT_CSC | PORT_PEC | (ignore_oc ? 0 : PORT_OCC);
    // Bit 0 stands for the hub and port 1 is bit 1, so 7 ports fit into one byte and 8 ports need
    // two.
    int retval = 1 + ports / 8;
    memset(buf, 0, (size_t)retval);
    bool status = false;
    spinlock_irqsave_guard g(&e->lock);
    for (unsigned i = 0; i < ports; ++i) {
        u32 temp = ehci_read_reg(e, EHCI_PORTSC + 4 * i);
        // The companion's hub reports a port it owns. The connect change is acknowledged here so
        // it does not remain pending, and nothing is reported.
        if (temp & PORT_OWNER) {
            if (temp & PORT_CSC) {
                temp &= ~PORT_RWC_BITS;
                temp |= PORT_CSC;
                ehci_write_reg(e, temp, EHCI_PORTSC + 4 * i);
            }
            continue;
        }
        if ((temp & mask) || (e->port_c_reset & (1u << i)) ||
            (e->port_deadline[i] && time_after_eq(jiffies, e->port_deadline[i]))) {
            // A port whose reset time is over also counts as changed: the hub code then asks for
            // its status, and that request is what ends the reset.
            buf[(i + 1) / 8] |= (char)(1 << ((i + 1) % 8));
            status = true;
        }
    }
    return status ? retval : 0;
}

static void ehci_hub_descriptor(ehci_ctrl* e, usb_hub_descriptor* desc) {
    unsigned ports = n_ports(e);
    memset(desc, 0, sizeof(*desc));
    desc->bDescriptorType = USB_DT_HUB;
    desc->bPwrOn2PwrGood = 10;
    desc->bNbrPorts = (u8)ports;
    unsigned temp = 1 + ports / 8;
    // Seven fixed bytes and two bitmaps of `temp` bytes each. With 4 ports that is 7 + 2 = 9; the
    // second bitmap, all ones, follows directly after the first.
    desc->bDescLength = (u8)(7 + 2 * temp);
    memset(&desc->DeviceRemovable[0], 0, temp);
    memset(&desc->DeviceRemovable[temp], 0xff, temp);
    u16 chars = 0x0008;  // per-port over-current protection
    chars |= (e->hcs_params & 0x10) ? 0x0001 : 0x0002;
    desc->wHubCharacteristics[0] = (u8)chars;
    desc->wHubCharacteristics[1] = (u8)(chars >> 8);
}

// A high-speed device has its port enabled by the end of the reset. A port that is connected but
// not enabled holds a slower device and is handed to the companion. The returned value includes
// the new owner bit, so the caller reports the port as empty.
static int check_reset_complete(ehci_ctrl* e, int index, unsigned reg, u32 port_status) {
    if (!(port_status & PORT_CONNECT)) return (int)port_status;
    if (!(port_status & PORT_PE)) {
        dev_info(ehci_to_hcd(e)->self.controller, "port %d full speed --> companion\n", index + 1);
        port_status |= PORT_OWNER;
        port_status &= ~PORT_RWC_BITS;
        ehci_write_reg(e, port_status, reg);
    }
    return (int)port_status;
}

static int ehci_rh_request(usb_host_ctrl* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    unsigned ports = n_ports(e);
    int retval = 0;
    // Ports are numbered from 1 in the low byte of wIndex. For port 0 this gives no valid
    // register, so it is used only after the range check in each port case.
    unsigned reg = EHCI_PORTSC + 4 * (unsigned)((wIndex & 0xff) - 1);
    int index = (wIndex & 0xff) - 1;
    irq_save_guard g;
    spin_lock(&e->lock);
    switch (typeReq) {
    case ClearHubFeature:
        if (wValue > 1) goto error;
        break;
    case ClearPortFeature: {
        if (!(wIndex & 0xff) || (unsigned)(wIndex & 0xff) > ports) goto error;
        // With all change bits masked, each case below clears just the one that it names.
        u32 temp = ehci_read_reg(e, reg) & ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_ENABLE: ehci_write_reg(e, temp & ~PORT_PE, reg); break;
        case USB_PORT_FEAT_C_ENABLE: ehci_write_reg(e, temp | PORT_PEC, reg); break;
        case USB_PORT_FEAT_SUSPEND: break;
        case USB_PORT_FEAT_C_SUSPEND: e->suspend_change_mask &= ~(1u << index); break;
        case USB_PORT_FEAT_POWER:
            if (e->hcs_params & 0x10) ehci_set_port_power(e, index, false);
            break;
        case USB_PORT_FEAT_C_CONNECTION: ehci_write_reg(e, temp | PORT_CSC, reg); break;
        case USB_PORT_FEAT_C_OVER_CURRENT: ehci_write_reg(e, temp | PORT_OCC, reg); break;
        case USB_PORT_FEAT_C_RESET: e->port_c_reset &= ~(1u << index); break;
        default: goto error;
        }
        ehci_read_reg(e, EHCI_USBCMD);
        break;
    }
    case GetHubDescriptor:
        ehci_hub_descriptor(e, (usb_hub_descriptor*)buf);
        break;
    case GetHubStatus:
        memset(buf, 0, 4);
        break;
    case GetPortStatus: {
        if (!(wIndex & 0xff) || (unsigned)(wIndex & 0xff) > ports) goto error;
        u32 status = 0, temp = ehci_read_reg(e, reg);
        u32 change = 0;
        if (temp & PORT_CSC) change |= USB_PORT_STAT_C_CONNECTION;
        if (temp & PORT_PEC) change |= USB_PORT_STAT_C_ENABLE;
        if ((temp & PORT_OCC) && !ignore_oc) {
            change |= USB_PORT_STAT_C_OVERCURRENT;
            if (e->hcs_params & 0x10) ehci_set_port_power(e, index, false);
        }
        // A finished reset: end it and see whether a high-speed device answered.
        if ((temp & PORT_RESET) && e->port_deadline[index] && time_after_eq(jiffies, e->port_deadline[index])) {
            e->port_c_reset |= 1u << index;
            e->port_deadline[index] = 0;
            ehci_write_reg(e, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
            // The wait can take 2 ms, so the lock is released for it; interrupts stay disabled
            // through the guard.
            spin_unlock(&e->lock);
            retval = ehci_wait_reg(e, reg, PORT_RESET, 0, 2000);
            spin_lock(&e->lock);
            if (retval != 0) {
                dev_err(hcd->self.controller, "port %d reset error %d\n", wIndex, retval);
                goto error;
            }
            temp = (u32)check_reset_complete(e, index, reg, ehci_read_reg(e, reg));
        }
        if (e->port_c_reset & (1u << index)) change |= USB_PORT_STAT_C_RESET;
        if (temp & PORT_OWNER) {
            // The companion has it: nothing is connected here.
            if (temp & PORT_CSC) change |= USB_PORT_STAT_C_CONNECTION;
            // Only the power bit is kept, so a port owned by the companion looks powered but
            // empty.
            temp &= PORT_POWER;
        }
        if (temp & PORT_CONNECT) status |= USB_PORT_STAT_CONNECTION;
        if (temp & PORT_PE) status |= USB_PORT_STAT_ENABLE | USB_PORT_STAT_HIGH_SPEED;
        if (temp & (PORT_SUSPEND | PORT_RESUME)) status |= USB_PORT_STAT_SUSPEND;
        if (temp & PORT_OC) status |= USB_PORT_STAT_OVERCURRENT;
        if (temp & PORT_RESET) status |= USB_PORT_STAT_RESET;
        if (temp & PORT_POWER) status |= USB_PORT_STAT_POWER;
        buf[0] = (char)status;
        buf[1] = (char)(status >> 8);
        buf[2] = (char)change;
        buf[3] = (char)(change >> 8);
        break;
    }
    case SetHubFeature:
        if (wValue > 1) goto error;
        break;
    case SetPortFeature: {
        unsigned selector = wIndex >> 8;
        (void)selector;
        if (!(wIndex & 0xff) || (unsigned)(wIndex & 0xff) > ports) goto error;
        u32 temp = ehci_read_reg(e, reg);
        // The port belongs to the companion for now, so requests for it succeed without any
        // effect.
        if (temp & PORT_OWNER) break;
        temp &= ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_SUSPEND: break;
        case USB_PORT_FEAT_POWER:
            if (e->hcs_params & 0x10) ehci_set_port_power(e, index, true);
            break;
        case USB_PORT_FEAT_RESET:
            if (temp & PORT_RESUME) goto error;
            // A low-speed device goes to the companion without a reset.
            if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && (temp & PORT_LS_MASK) == 0x400) {
                dev_info(hcd->self.controller, "port %d low speed --> companion\n", wIndex & 0xff);
                temp |= PORT_OWNER;
            } else {
                temp |= PORT_RESET;
                temp &= ~PORT_PE;
                // The reset is only started here. GetPortStatus ends it once the deadline has
                // passed, so no one has to sleep for its duration.
                e->port_deadline[index] = jiffies + 50;
            }
            ehci_write_reg(e, temp, reg);
            break;
        default: goto error;
        }
        ehci_read_reg(e, EHCI_USBCMD);
        break;
    }
    default:
    error:
        // An unknown or invalid request ends like a stall from a real hub. The lock is held on
        // every path that leads here, and is released below.
        retval = -EPIPE;
    }
    spin_unlock(&e->lock);
    (void)wLength;
    return retval;
}

static void ehci_give_port(usb_host_ctrl* hcd, int portnum) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    // The core counts ports from 1. The move may sleep between its tries.
    ehci_move_port(e, portnum - 1, true);
}

static int ehci_port_given(usb_host_ctrl* hcd, int portnum) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    return (ehci_read_reg(e, EHCI_PORTSC + 4 * (unsigned)(portnum - 1)) & PORT_OWNER) != 0;
}

const usb_host_driver_ops ehci_hlwd_driver_ops = {
    .description = "ehci_hcd",
    .product_desc = "Nintendo Wii EHCI Host Controller",
    .hcd_priv_size = sizeof(ehci_ctrl),
    .irq = ehci_interrupt,
    .flags = HCD_USB2 | HCD_NO_COHERENT_MEM | HCD_DMA,
    .reset = ehci_hlwd_reset,
    .start = ehci_start,
    .pm_slots = {},
    .stop = ehci_teardown,
    .shutdown = ehci_power_down,
    .get_frame_number = ehci_frame_number,
    .urb_enqueue = ehci_queue_urb,
    .urb_dequeue = ehci_cancel_urb,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ehci_drop_endpoint,
    .endpoint_reset = ehci_reset_endpoint_toggle,
    .hub_status_data = ehci_rh_status,
    .hub_control = ehci_rh_request,
    .bus_slots = {},
    .relinquish_port = ehci_give_port,
    .port_handed_over = ehci_port_given,
    .clear_tt_buffer_complete = ehci_tt_cleared,
};
