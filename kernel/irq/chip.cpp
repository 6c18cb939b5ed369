// Interrupt chips, line-level controller operations and flow handlers.
#include <orvex/irqflags.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include "internals.h"
#include <orvex/printk.h>

namespace {
// Drives interrupt lines through their controller's callbacks while mirroring each line's
// condition in descriptor bits such as DATA_DISABLED, DATA_MASKED and DATA_STARTED. Setup attaches
// a chip, then a flow handler; a chained handler also starts the line at once. On an interrupt the
// flow handler checks those bits, counts the event and runs the actions, or leaves IRQS_PENDING
// behind for a later resend. Many callbacks are optional, so the line helpers choose between a
// dedicated callback and mask or unmask.
unsigned int noop_startup(irq_data*) { return 0; }
void noop(irq_data*) {}
irqreturn_t irq_chained_stray(int irq, void*) {
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_UNCLAIMED;
}


}

extern "C" {
// Stands for "no chip", so that the chip pointer need not be null. It has no mask or unmask, and
// flow_install_locked refuses to put a real handler on it.
irq_chip irq_chip_none = {
    .name = "none", .startup = noop_startup, .shutdown = noop, .enable = noop, .disable = noop,
    .ack = irq_chip_ack_bad, .flags = CHIP_NO_SET_WAKE,
};
// Unlike irq_chip_none this has mask and unmask callbacks, so DATA_MASKED is still tracked though
// no hardware is touched.
irq_chip irq_chip_dummy = {
    .name = "dummy", .startup = noop_startup, .shutdown = noop, .enable = noop, .disable = noop,
    .ack = noop, .mask = noop, .unmask = noop, .flags = CHIP_NO_SET_WAKE,
};
// Fills the action slot of a chained line, whose flow handler does the work itself; reaching this
// handler is therefore reported.
irq_action irq_chained_action = {.handler = irq_chained_stray, .name = "chained-irq"};
}

extern "C" void irq_chip_ack_bad(irq_data* d) {
    print_irq_desc(d->irq, d->common);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", d->irq);
}

extern "C" irq_data* irq_data_of_irq(unsigned int irq) {
    irq_desc* desc = irq_desc_lookup(irq);
    return desc ? &desc->irq_data : nullptr;
}

extern "C" int irq_chip_install(unsigned int irq, irq_chip* chip) {
    {
        desc_guard g(irq, false);
        if (!g.desc) return -EINVAL;
        g.desc->irq_data.chip = chip ? chip : &irq_chip_none;
    }
    // Runs after the inner scope has ended, so the descriptor guard is already released.
    irq_proc_widen_chip(chip ? chip : &irq_chip_none);
    return 0;
}

extern "C" int irq_handler_data_set(unsigned int irq, void* data) {
    desc_guard g(irq, false);
    if (!g.desc) return -EINVAL;
    g.desc->handler_data = data;
    return 0;
}

extern "C" int irq_set_chip_data(unsigned int irq, void* data) {
    desc_guard g(irq, false);
    if (!g.desc) return -EINVAL;
    g.desc->irq_data.chip_data = data;
    return 0;
}

extern "C" int irq_change_trigger_type(unsigned int irq, unsigned int type) {
    desc_guard g(irq, true, 1);
    if (!g.desc) return -EINVAL;
    return irq_trigger_apply(g.desc, type);
}

// Only records the type; the controller is not touched.
extern "C" void irq_trigger_record(irq_data* d, unsigned int type) {
    d->common->state = (d->common->state & ~IRQ_TYPE_SENSE_MASK) | (type & IRQ_TYPE_SENSE_MASK) | DATA_TRIGGER_SET;
}

extern "C" void irq_modify_status(unsigned int irq, unsigned long clear, unsigned long set) {
    desc_guard g(irq, false);
    irq_desc* desc = g.desc;
    if (!desc) return;
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    // Clearing comes before setting, so a bit named in both ends up set. Bits outside
    // IRQ_MODIFY_MASK are left alone.
    desc->settings = (desc->settings & ~(clear & IRQ_MODIFY_MASK)) | (set & IRQ_MODIFY_MASK);
    u32 old_trigger = desc->state & IRQ_TYPE_SENSE_MASK;
    // The state copies of these settings are rebuilt from scratch, so a cleared setting also
    // disappears from the state. The trigger is the exception: with none in the settings, the old
    // one is kept.
    u32 st = desc->state & ~(IRQ_TYPE_SENSE_MASK | DATA_PINNED | DATA_PER_CPU | DATA_LEVEL);
    if (desc->settings & IRQ_PINNED) st |= DATA_PINNED;
    if (desc->settings & IRQ_PER_CPU) st |= DATA_PER_CPU;
    if (desc->settings & IRQ_LEVEL) st |= DATA_LEVEL;
    u32 trig = desc->settings & IRQ_TYPE_SENSE_MASK;
    st |= trig ? trig : old_trigger;
    desc->state = st;
    irq_proc_update_listed(desc);
}

// Masking keeps DATA_MASKED in step with the controller.
extern "C" void irq_line_mask(irq_desc* desc) {
    irq_chip* c = desc->irq_data.chip;
    // Without a mask callback the flag stays clear, so DATA_MASKED never claims a masking that did
    // not happen.
    if (desc->state & DATA_MASKED || !c->mask) return;
    c->mask(&desc->irq_data);
    desc->state |= DATA_MASKED;
}

extern "C" void irq_line_unmask(irq_desc* desc) {
    irq_chip* c = desc->irq_data.chip;
    if (!(desc->state & DATA_MASKED) || !c->unmask) return;
    c->unmask(&desc->irq_data);
    desc->state &= ~DATA_MASKED;
}

extern "C" void irq_line_mask_ack(irq_desc* desc) {
    irq_chip* c = desc->irq_data.chip;
    // The combined callback runs even if the line is already masked, because the interrupt still
    // needs its acknowledge. The other branch likewise skips only a redundant mask.
    if (c->mask_ack) {
        c->mask_ack(&desc->irq_data);
        desc->state |= DATA_MASKED;
    } else {
        irq_line_mask(desc);
        if (c->ack) c->ack(&desc->irq_data);
    }
}

extern "C" void irq_line_unmask_threaded(irq_desc* desc) {
    irq_chip* c = desc->irq_data.chip;
    // The end-of-interrupt was put off for such chips and must reach the controller before the
    // line is opened again.
    if ((c->flags & CHIP_EOI_THREADED) && c->eoi) c->eoi(&desc->irq_data);
    irq_line_unmask(desc);
}

extern "C" void irq_line_enable(irq_desc* desc) {
    // A line that is not disabled may still be masked, so it is unmasked here but the enable
    // callback is not repeated.
    if (!(desc->state & DATA_DISABLED)) {
        irq_line_unmask(desc);
        return;
    }
    desc->state &= ~DATA_DISABLED;
    if (desc->irq_data.chip->enable) {
        desc->irq_data.chip->enable(&desc->irq_data);
        // The enable callback is taken to unmask as well, so the flag is cleared by hand;
        // irq_line_unmask would call the chip again.
        desc->state &= ~DATA_MASKED;
    } else {
        irq_line_unmask(desc);
    }
}

// With mask false and no disable callback, the line is only flagged and stays open in the
// controller. If it then fires, irq_flow_level masks it, irq_may_run sees DATA_DISABLED and sets
// IRQS_PENDING, and the line stays masked until irq_line_enable. A disable with no interrupt in
// between thus costs no hardware access.
extern "C" void irq_line_disable_now(irq_desc* desc, bool mask) {
    if (desc->state & DATA_DISABLED) {
        if (mask) irq_line_mask(desc);
        return;
    }
    desc->state |= DATA_DISABLED;
    if (desc->irq_data.chip->disable) {
        desc->irq_data.chip->disable(&desc->irq_data);
        desc->state |= DATA_MASKED;
    } else if (mask) {
        irq_line_mask(desc);
    }
}

extern "C" void irq_line_disable(irq_desc* desc) { irq_line_disable_now(desc, desc->settings & IRQ_DISABLE_NOW); }

extern "C" void irq_line_percpu_enable(irq_desc* desc, unsigned int cpu) {
    irq_chip* c = desc->irq_data.chip;
    if (c->enable)
        c->enable(&desc->irq_data);
    else if (c->unmask)
        c->unmask(&desc->irq_data);
    // Records the CPU in the first word of the mask, so cpu must be below the number of bits in an
    // unsigned long.
    if (desc->enabled_cpus) *(unsigned long*)desc->enabled_cpus |= 1ul << cpu;
}

extern "C" int irq_resend_check(irq_desc* desc, bool inject) {
    // A level line that is still asserted interrupts again by itself, so replaying it is refused
    // and the pending mark dropped.
    if (desc->settings & IRQ_LEVEL) {
        desc->core_state &= ~IRQS_PENDING;
        return -EINVAL;
    }
    // A replay is already on its way; irq_may_run clears the flag when it arrives.
    if (desc->core_state & IRQS_REPLAY) return -EBUSY;
    if (!(desc->core_state & IRQS_PENDING) && !inject) return 0;
    desc->core_state &= ~IRQS_PENDING;
    irq_chip* c = desc->irq_data.chip;
    // IRQS_REPLAY is set only if the chip reports, by a non-zero result, that it raised the
    // interrupt again.
    if (c->retrigger && c->retrigger(&desc->irq_data)) {
        desc->core_state |= IRQS_REPLAY;
        return 0;
    }
    return -EINVAL;
}

extern "C" int irq_line_startup(irq_desc* desc, bool resend, bool) {
    int ret = 0;
    desc->depth = 0;
    // A line already started is just enabled; the startup callback runs once per start, until
    // irq_line_shutdown clears the flag.
    if (desc->state & DATA_STARTED) {
        irq_line_enable(desc);
    } else {
        WARN_ON_ONCE(!(desc->state & DATA_ACTIVATED));
        if (desc->irq_data.chip->startup) {
            ret = (int)desc->irq_data.chip->startup(&desc->irq_data);
            // Startup counts as enabling and unmasking, so both flags are brought in line with the
            // hardware.
            desc->state &= ~(DATA_DISABLED | DATA_MASKED);
        } else {
            irq_line_enable(desc);
        }
        desc->state |= DATA_STARTED;
    }
    // The resend result is dropped; the caller gets only the startup callback's.
    if (resend) irq_resend_check(desc, false);
    return ret;
}

extern "C" int irq_line_activate(irq_desc* desc) {
    if (!(desc->state & DATA_MANAGED)) desc->state |= DATA_ACTIVATED;
    return 0;
}

extern "C" int irq_line_activate_startup(irq_desc* desc, bool resend) {
    if (WARN_ON(irq_line_activate(desc))) return 0;
    return irq_line_startup(desc, resend, true);
}

extern "C" void irq_line_shutdown(irq_desc* desc) {
    // Keeps a second shutdown from raising depth again.
    if (!(desc->state & DATA_STARTED)) return;
    desc->depth++;
    if (desc->irq_data.chip->shutdown) {
        desc->irq_data.chip->shutdown(&desc->irq_data);
        desc->state |= DATA_DISABLED | DATA_MASKED;
    } else {
        irq_line_disable_now(desc, true);
    }
    desc->state &= ~DATA_STARTED;
}

extern "C" void irq_line_shutdown_deactivate(irq_desc* desc) {
    irq_line_shutdown(desc);
    desc->state &= ~DATA_ACTIVATED;
}

extern "C" int irq_trigger_apply(irq_desc* desc, unsigned long type) {
    irq_chip* c = desc->irq_data.chip;
    if (!c || !c->set_type) return 0;
    bool unmask = false;
    // Such chips need the line masked while its type changes. A disabled line is not reopened
    // afterwards.
    if (c->flags & CHIP_TYPE_MASKED) {
        if (!(desc->state & DATA_MASKED)) irq_line_mask(desc);
        if (!(desc->state & DATA_DISABLED)) unmask = true;
    }
    type &= IRQ_TYPE_SENSE_MASK;
    int ret = c->set_type(&desc->irq_data, (unsigned)type);
    if (ret == 0 || ret == 1 || ret == 2) {
        // Result 1 means the chip has already recorded the type in the state itself, so it is not
        // overwritten; 0 and 2 leave that to this code.
        if (ret != 1) desc->state = (desc->state & ~IRQ_TYPE_SENSE_MASK) | (u32)type;
        u32 trig = desc->state & IRQ_TYPE_SENSE_MASK;
        desc->settings = (desc->settings & ~IRQ_TYPE_SENSE_MASK) | trig;
        // The level bits are derived again from the final trigger, in both state and settings,
        // because irq_resend_check relies on the settings copy.
        desc->state &= ~DATA_LEVEL;
        desc->settings &= ~IRQ_LEVEL;
        if (trig & IRQ_TYPE_LEVEL_MASK) {
            desc->state |= DATA_LEVEL;
            desc->settings |= IRQ_LEVEL;
        }
        ret = 0;
    } else {
        printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type, desc->irq_data.irq,
               (void*)c->set_type);
    }
    // Runs after a failure too, otherwise a rejected type would leave a working line masked.
    if (unmask) irq_line_unmask(desc);
    return ret;
}

static void flow_install_locked(irq_desc* desc, irq_flow_handler_t handle, int chained, const char* name) {
    // A null handler means removal: irq_flow_bad takes its place, and the line is quieted and left
    // disabled at depth 1.
    if (!handle) {
        handle = irq_flow_bad;
    } else if (desc->irq_data.chip == &irq_chip_none) {
        WARN_ON(1);
        return;
    }
    if (handle == irq_flow_bad) {
        if (desc->irq_data.chip != &irq_chip_none) irq_line_mask_ack(desc);
        desc->state |= DATA_DISABLED;
        if (chained) desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != irq_flow_bad && chained) {
        if (desc->state & IRQ_TYPE_SENSE_MASK) {
            // The type must be set before the line starts. The chip's set_type may install a flow
            // handler of its own, so the chained one is stored again afterwards.
            irq_trigger_apply(desc, desc->state & IRQ_TYPE_SENSE_MASK);
            desc->handle_irq = handle;
        }
        desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &irq_chained_action;
        // From here the interrupt can fire, so everything the handler needs must already be in
        // place.
        irq_line_activate_startup(desc, true);
    }
    irq_proc_update_listed(desc);
}

extern "C" void irq_flow_install(unsigned int irq, irq_flow_handler_t handle, int chained, const char* name) {
    desc_guard g(irq, true);
    if (g.desc) flow_install_locked(g.desc, handle, chained, name);
}

extern "C" void irq_install_chained_handler_data(unsigned int irq, irq_flow_handler_t handle, void* data) {
    desc_guard g(irq, true);
    if (!g.desc) return;
    // Stored under the same guard and before the install, which starts the line; the handler could
    // otherwise run without its data.
    g.desc->handler_data = data;
    flow_install_locked(g.desc, handle, 1, nullptr);
}

extern "C" void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle,
                                              const char* name) {
    // The chip goes first, since a real handler is refused while the line still has irq_chip_none.
    irq_chip_install(irq, chip);
    irq_flow_install(irq, handle, 0, name);
}

static bool irq_may_handle(irq_desc* desc) {
    u32 s = desc->state;
    // Refuses a line whose handler is already running or that is armed for wakeup. Polling in
    // progress only adds a warning; the answer is still no.
    if (!(s & (DATA_IN_PROGRESS | DATA_WAKEUP_ARMED))) return true;
    if ((s & DATA_IN_PROGRESS) && !(s & DATA_WAKEUP_ARMED) && irq_poll_active(desc))
        WARN_ONCE(1, "irq poll in progress on cpu %d for irq %d\n", 0, (int)desc->irq_data.irq);
    return false;
}

static bool irq_may_run(irq_desc* desc) {
    // Arrival of the interrupt ends any replay, so irq_resend_check may start another one later.
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || (desc->state & DATA_DISABLED)) {
        desc->core_state |= IRQS_PENDING;
        return false;
    }
    return true;
}

extern "C" void irq_flow_level(irq_desc* desc) {
    spinlock_guard lock(&desc->lock);
    // A level line stays asserted until its device is serviced, so without masking first it would
    // interrupt again at once.
    irq_line_mask_ack(desc);
    if (!irq_may_handle(desc) || !irq_may_run(desc)) return;
    irq_count_event(desc);
    irq_handle_event(desc);
    // The line stays masked if a handler disabled it meanwhile or if oneshot_pending is set;
    // irq_line_unmask_threaded can open it later.
    if (!(desc->state & DATA_DISABLED) && (desc->state & DATA_MASKED) && !desc->oneshot_pending)
        irq_line_unmask(desc);
}

extern "C" void handle_simple_irq(irq_desc* desc) {
    spinlock_guard lock(&desc->lock);
    if (!irq_may_handle(desc)) {
        // Remembers an interrupt that arrived while the line was busy, for lines that ask for it.
        if (desc->state & DATA_RESEND_IF_BUSY) desc->core_state |= IRQS_PENDING;
        return;
    }
    if (!irq_may_run(desc)) return;
    irq_count_event(desc);
    irq_handle_event(desc);
}

// Before another kernel takes over: every started line masked and shut down.
extern "C" void kexec_irqs_shutdown() { irq_shutdown_all_started(); }

extern "C" void irq_shutdown_all_started() {
    for (unsigned int i = 0; i < irq_total_count(); i++) {
        irq_desc* desc = irq_desc_lookup(i);
        if (!desc || !desc->irq_data.chip || !(desc->state & DATA_STARTED)) continue;
        irq_chip* c = desc->irq_data.chip;
        // An interrupt caught in mid-handling is ended first, since the controller would otherwise
        // still hold it as in service.
        if (c->eoi && (desc->state & DATA_IN_PROGRESS)) c->eoi(&desc->irq_data);
        irq_line_shutdown(desc);
    }
}
