// The console's OHCI glue: the platform driver "ohci-hlwd", its start hook
// (the Hollywood control word's OHCI bits) and the enqueue hook with the
// control-list workaround and the delay before bulk transfers.
#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/time.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>

#include "hlwd_bounce.h"
#include "ohci.h"

// Wraps the generic OHCI calls for the controller on the Hollywood chip. Probe hands the setup
// callback and the ops table to the common Hollywood USB probe. Start initialises the controller,
// sets extra bits in the control word and only then starts it, tearing it down again if that last
// step fails. Enqueue delays bulk URBs, and for control URBs walks the controller past a dummy ED,
// before the generic queueing runs. The dummy ED and TD are built on first use, kept in the
// controller record and released through the remove path.
int ohci_hlwd_start(usb_host_ctrl* hcd) {
    void* ctrl = ioremap(hlwd_usb_ctrl_word, 4);
    if (!ctrl) {
        dev_err(hcd->self.controller, "bad ioremap\n");
        return -ENOMEM;
    }
    int rc = ohci_init_controller(hcd);
    if (!rc) {
        out_be32(ctrl, in_be32(ctrl) | 0x000e1800u);
        rc = ohci_start_controller(hcd);
        if (rc) {
            dev_err(hcd->self.controller, "can't start %s\n", hcd->self.bus_name);
            ohci_teardown(hcd);
        }
    }
    iounmap(ctrl);
    return rc;
}

// Before a control transfer the controller is walked once through an empty
// control ED, so it does not act on a stale current-ED pointer.
static int ohci_hlwd_kick_control(ohci_ctrl* o) {
    if (!o->dummy_ed || !o->dummy_td) {
        ohci_ed* ed = o->dummy_ed ? o->dummy_ed : ohci_alloc_ed(o, GFP_ATOMIC);
        if (!ed) return -ENOMEM;
        // Stored before the TD is allocated, so if that allocation fails the next call reuses this
        // ED instead of allocating another.
        o->dummy_ed = ed;
        ohci_td* td = ohci_alloc_td(o, GFP_ATOMIC);
        if (!td) return -ENOMEM;
        ed->hw->hwNextED = 0;
        // ED words are little-endian, hence the swap, and the low four bits of the head are flags,
        // not address. Setting the tail equal to the head makes the queue empty, so the controller
        // finds no TD to run.
        ed->hw->hwHeadP = __builtin_bswap32((u32)td->td_dma & ~0xfu);
        ed->hw->hwTailP = ed->hw->hwHeadP;
        ed->hw->hwINFO = __builtin_bswap32(ED_OUT);
        // The descriptor must reach memory before the register writes below let the controller
        // fetch it.
        wmb();
        o->dummy_td = td;
    }
    unsigned long flags;
    local_irq_save(flags);
    preempt_disable();
    u32 head = ohci_read_reg(o, OHCI_ED_CONTROLHEAD);
    // A zero head means the control list is empty, so there is nothing to walk and the registers
    // stay untouched.
    if (head) {
        ohci_write_reg(o, (u32)o->dummy_ed->dma, OHCI_ED_CONTROLHEAD);
        // CLE is added only in the register, not in ctl_image, so writing ctl_image back below
        // restores the former list enable.
        ohci_write_reg(o, o->ctl_image | OHCI_CTRL_CLE, OHCI_CONTROL);
        ohci_write_reg(o, OHCI_CLF, OHCI_CMDSTATUS);
        unsigned long start = get_tbl();
        // Waits until the current-ED register reads zero, for at most about 10 microseconds. The
        // unsigned subtraction stays right when the timebase wraps, and a timeout is not reported
        // as an error.
        while (ohci_read_reg(o, OHCI_ED_CONTROLCURRENT) && get_tbl() - start < 10 * tb_ticks_per_usec) {
        }
        ohci_read_reg(o, OHCI_ED_CONTROLCURRENT);
        ohci_write_reg(o, o->ctl_image, OHCI_CONTROL);
        ohci_write_reg(o, head, OHCI_ED_CONTROLHEAD);
    }
    local_irq_restore(flags);
    preempt_enable();
    return 0;
}

int ohci_hlwd_urb_enqueue(usb_host_ctrl* hcd, urb* u, gfp_t flags) {
    if (hcd && u) {
        switch (usb_pipetype(u->pipe)) {
        case PIPE_BULK: udelay(250); break;
        case PIPE_CONTROL: {
            int rc = ohci_hlwd_kick_control(hcd_to_ohci(hcd));
            // On -ENOMEM the URB has not been queued yet, so there is nothing to undo.
            if (rc) return rc;
            break;
        }
        default: break;
        }
    }
    return ohci_queue_urb(hcd, u, flags);
}

static void ohci_hlwd_setup(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    o->hcd = hcd;
    o->quirks |= OHCI_QUIRK_BE_MMIO;
    INIT_LIST_HEAD(&o->pending);
    INIT_LIST_HEAD(&o->eds_in_use);
    o->next_statechange = jiffies;
}

static void ohci_hlwd_free_dummies(usb_host_ctrl* hcd) {
    ohci_ctrl* o = hcd_to_ohci(hcd);
    // Either pointer may be null, as both are allocated only when a control URB first arrives.
    if (o->dummy_td) ohci_free_td(o, o->dummy_td);
    if (o->dummy_ed) ohci_free_ed(o, o->dummy_ed);
    o->dummy_td = nullptr;
    o->dummy_ed = nullptr;
}

static int ohci_hlwd_probe(platform_dev* pdev) {
    return hlwd_usb_probe(pdev, &ohci_hlwd_driver_ops, "ohci-hlwd", true, ohci_hlwd_setup);
}

static void ohci_hlwd_remove(platform_dev* pdev) { hlwd_usb_remove(pdev, ohci_hlwd_free_dummies); }

static void ohci_hlwd_shutdown(platform_dev* pdev) { hlwd_usb_shutdown(pdev); }

static const of_match_entry ohci_hlwd_match[] = {
    {"", "", "nintendo,hollywood-usb-ohci", nullptr},
    {},
};

static platform_drv ohci_hlwd_driver = {
    .probe = ohci_hlwd_probe,
    .remove = ohci_hlwd_remove,
    .shutdown = ohci_hlwd_shutdown,
    .driver = {.name = "ohci-hlwd", .of_match_table = ohci_hlwd_match},
};

// After "ehci-hlwd", so the EHCI controller owns its ports first.
static int ohci_hlwd_init() { return platform_driver_register(&ohci_hlwd_driver); }
late_initcall(ohci_hlwd_init);
