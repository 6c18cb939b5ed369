// Detection of lines that nobody handles, their polling, and the repair of
// misrouted interrupts ("irqfixup", "irqpoll").
#include <orvex/moduleparam.h>
#include <orvex/irqflags.h>
#include <orvex/atomic.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/timer.h>
#include <asm/switch_to.h>

extern "C" {
int spurious_fixup_mode;
bool spurious_check_off;
// Also settable at run time: the mode at the next event, the check for
// lines installed afterwards.
module_param_named_prefix("spurious", irqfixup, spurious_fixup_mode, int, 0644);
module_param_named_prefix("spurious", noirqdebug, spurious_check_off, bool, 0644);
}

namespace {
int spurious_bogus_reports = 100;
atomic_t spurious_poll_active;
int spurious_poll_cpu;
wheel_timer spurious_poll_timer;
constexpr u32 kDeferredFlag = 0x80000000u;
constexpr unsigned long kPollInterval = 100;

void spurious_poll_all(wheel_timer*);

bool spurious_try_others(irq_desc* self) {
    bool handled = false;
    if (atomic_inc_return(&spurious_poll_active) == 1) {
        spurious_poll_cpu = 0;
        for (irq_desc* d = irq_desc_next(1); d; d = irq_desc_next(d->irq_data.irq + 1))
            if (d != self && spurious_try_line(d, false)) handled = true;
    }
    atomic_dec(&spurious_poll_active);
    return handled;
}

void spurious_poll_all(wheel_timer*) {
    if (atomic_inc_return(&spurious_poll_active) == 1) {
        spurious_poll_cpu = 0;
        for (irq_desc* d = irq_desc_next(1); d; d = irq_desc_next(d->irq_data.irq + 1)) {
            if (!(d->core_state & IRQS_SPURIOUS_OFF)) continue;
            local_irq_disable();
            spurious_try_line(d, true);
            local_irq_enable();
        }
    }
    atomic_dec(&spurious_poll_active);
    mod_timer(&spurious_poll_timer, jiffies + kPollInterval);
}

void poll_timer_arm() {
    if (!spurious_poll_timer.function) timer_init_key(&spurious_poll_timer, spurious_poll_all, 0, nullptr, nullptr);
    mod_timer(&spurious_poll_timer, jiffies + kPollInterval);
}
}

extern "C" bool irq_poll_active(irq_desc* desc) {
    return (desc->core_state & IRQS_POLLING) && atomic_read(&spurious_poll_active) && spurious_poll_cpu == 0;
}

extern "C" bool spurious_try_line(irq_desc* desc, bool force) {
    bool handled = false;
    raw_spin_lock(&desc->lock);
    irq_action* first = desc->action;
    if ((desc->settings & (IRQ_PER_CPU | IRQ_THREAD_NESTED | IRQ_POLLED)) ||
        ((desc->state & DATA_DISABLED) && !force) || !first || !(first->flags & IRQ_REQ_SHARED) ||
        (first->flags & IRQ_REQ_TIMER))
        goto out;
    if (desc->state & DATA_IN_PROGRESS) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }
    desc->core_state |= IRQS_POLLING;
    do {
        if (irq_handle_event(desc) == IRQ_CLAIMED) handled = true;
    } while ((desc->core_state & IRQS_PENDING) && desc->action);
    desc->core_state &= ~IRQS_POLLING;
out:
    raw_spin_unlock(&desc->lock);
    return handled;
}

extern "C" void spurious_report(irq_desc* desc, irqreturn_t result) {
    unsigned int irq = desc->irq_data.irq;
    if (result != IRQ_UNCLAIMED && result != IRQ_CLAIMED && result != IRQ_WAKE_THREAD &&
        result != (IRQ_CLAIMED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", (int)irq, (unsigned)result);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", (int)irq);
    print_call_trace(current, nullptr, KERN_ERR);
    printk(KERN_ERR "handlers:\n");
    spinlock_irqsave_guard g(&desc->lock);
    for (irq_action* a = desc->action; a; a = a->next) {
        printk(KERN_ERR "[<%p>] %ps", (void*)a->handler, (void*)a->handler);
        if (a->thread_fn) printk(KERN_CONT " threaded [<%p>] %ps", (void*)a->thread_fn, (void*)a->thread_fn);
        printk(KERN_CONT "\n");
    }
}

extern "C" void spurious_note_result(irq_desc* desc, irqreturn_t result) {
    if ((desc->core_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED)) return;
    if ((unsigned)result > 3) {
        if (spurious_bogus_reports > 0) {
            spurious_bogus_reports--;
            spurious_report(desc, result);
        }
        return;
    }
    if (result & IRQ_WAKE_THREAD) {
        if (result == IRQ_WAKE_THREAD) {
            u32 last = (u32)desc->threads_handled_last;
            if (!(last & kDeferredFlag)) {
                desc->threads_handled_last = (s32)(last | kDeferredFlag);
                return;
            }
            u32 now = (u32)atomic_read(&desc->threads_handled) | kDeferredFlag;
            if (now != last) {
                desc->threads_handled_last = (s32)now;
                result = IRQ_CLAIMED;
            } else {
                result = IRQ_UNCLAIMED;
            }
        } else {
            desc->threads_handled_last = (s32)((u32)desc->threads_handled_last & ~kDeferredFlag);
        }
    }
    bool unhandled = result == IRQ_UNCLAIMED;
    if (unhandled) {
        if (time_after(jiffies, (unsigned long)desc->last_unhandled + kPollInterval))
            desc->unhandled_count = 1;
        else
            desc->unhandled_count++;
        desc->last_unhandled = (u32)jiffies;
    }
    if (spurious_fixup_mode &&
        (unhandled || (spurious_fixup_mode == 2 &&
                       (desc->irq_data.irq == 0 || (desc->action && (desc->action->flags & IRQ_REQ_POLL)))))) {
        bool other = spurious_try_others(desc);
        if (unhandled && other) desc->unhandled_count--;
    }
    if (!desc->unhandled_count) return;
    if (++desc->recent_count <= 99999) return;
    desc->recent_count = 0;
    if (desc->unhandled_count > 99900) {
        spurious_report(desc, result);
        printk(KERN_EMERG "Disabling IRQ #%d\n", (int)desc->irq_data.irq);
        desc->core_state |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_line_disable(desc);
        poll_timer_arm();
    }
    desc->unhandled_count = 0;
}

extern "C" int irqfixup_setup(const char*) {
    spurious_fixup_mode = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}

extern "C" int irqpoll_setup(const char*) {
    spurious_fixup_mode = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}

extern "C" int noirqdebug_setup(const char*) {
    spurious_check_off = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
