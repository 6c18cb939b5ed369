// Requesting and freeing interrupt handlers, disable nesting and wake-up
// nesting of a line.
#include <orvex/irqflags.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include "internals.h"
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/err.h>
#include <orvex/interrupt.h>
#include <orvex/kthread.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/wait.h>

extern "C" {
// Read when an action is set up and again when its thread starts, where it decides whether the
// handler runs with interrupts off.
bool force_irqthreads;
}

int sched_setscheduler_kernel(task_struct* p, int policy, int prio);
extern "C" {
int task_work_queue_callback(task_struct* t, task_work_entry* e, int mode);
task_work_entry* task_work_cancel_if(task_struct* t, bool (*match)(task_work_entry*, void*), void* data);
void irq_thread_exit_hook(task_work_entry* w);
}

namespace {

// Ends one thread's share in a oneshot line. Each threaded action owns a bit in oneshot_pending,
// and the line is unmasked when the last bit goes. With two sharers holding bits 1 and 2, pending
// falls from 3 to 2 and the line stays masked; the second thread brings it to 0 and unmasks it.
void irq_thread_oneshot_done(irq_desc* desc, irq_action* action) {
    // A secondary action never gets a thread_mask of its own, so it has no bit to give back.
    if (!(desc->core_state & IRQS_ONESHOT_LINE) || action->handler == irq_forced_secondary) return;
    irq_chip* chip = desc->irq_data.chip;
    for (;;) {
        if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
        raw_spin_lock_irq(&desc->lock);
        // The hard handler may still be running on another processor. Both locks are dropped
        // before each retry, so that the other side can take the descriptor lock and finish.
        if (!(desc->state & DATA_IN_PROGRESS)) break;
        raw_spin_unlock_irq(&desc->lock);
        if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
    }
    // If the thread has been asked to run again meanwhile, the bit stays set and the line stays
    // masked. The coming run ends here too and settles it.
    if (!(__atomic_load_n(&action->thread_flags, __ATOMIC_RELAXED) & THREAD_RUN)) {
        desc->oneshot_pending &= ~action->thread_mask;
        if (!desc->oneshot_pending && !(desc->state & DATA_DISABLED) && (desc->state & DATA_MASKED))
            irq_line_unmask_threaded(desc);
    }
    raw_spin_unlock_irq(&desc->lock);
    if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
}

irqreturn_t irq_thread_fn(irq_desc* desc, irq_action* action) {
    irqreturn_t r = action->thread_fn((int)action->irq, action->cookie);
    if (r == IRQ_CLAIMED) atomic_inc(&desc->threads_handled);
    // Comes after the thread function, so a oneshot line stays masked until the device has been
    // served.
    irq_thread_oneshot_done(desc, action);
    return r;
}

// A hard handler forced into the thread runs with bottom halves and
// interrupts off, as it would have run.
irqreturn_t irq_forced_thread_fn(irq_desc* desc, irq_action* action) {
    local_bh_disable();
    local_irq_disable();
    irqreturn_t r = irq_thread_fn(desc, action);
    local_irq_enable();
    local_bh_enable();
    return r;
}

// Takes the request in one atomic step. A wake-up arriving afterwards sets the bit anew and causes
// another run, so it is not lost.
bool test_and_clear_run(irq_action* a) {
    return __atomic_fetch_and(&a->thread_flags, ~(unsigned long)THREAD_RUN, __ATOMIC_ACQ_REL) & THREAD_RUN;
}

// Takes one finished run off active_threads. When the count reaches zero, the waiters in
// synchronize_irq are woken.
void irq_thread_finish(irq_desc* desc) {
    if (atomic_dec_and_test(&desc->active_threads)) wake_up_all(&desc->wait_for_threads);
}

// The exit hook a handler thread keeps queued on itself while it runs.
struct irq_thread_hook {
    // The hook lives on the stack of irq_thread_main, and the exit routine gets back from this
    // member to the whole hook with container_of.
    task_work_entry work;
    irq_action* action;
    bool in_work;  // inside the work routine, with a run owed to active_threads
};

// Matches by address, so only the thread's own hook is cancelled and other queued work is left
// alone.
bool exit_hook_is(task_work_entry* w, void* hook) { return w == hook; }
}

// Run when a handler thread dies without being stopped: what it owed the
// line is settled, so that the line is not left masked and waiters for its
// threads are not left waiting.  A death inside the work routine leaves
// the run it was doing unfinished as well.
extern "C" void irq_thread_exit_hook(task_work_entry* w) {
    auto* hook = container_of(w, irq_thread_hook, work);
    irq_action* action = hook->action;
    task_struct* t = current;
    if (WARN_ON_ONCE(!(t->process_flags & PF_EXITING))) return;
    irq_desc* desc = irq_desc_lookup(action->irq);
    if (!desc) return;
    printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", t->comm, t->pid,
           (int)action->irq);
    // Two runs can be owed at once: one requested but not started, and one interrupted midway.
    // Each is taken off active_threads separately, or synchronize_irq would wait forever.
    if (test_and_clear_run(action)) irq_thread_finish(desc);
    if (hook->in_work) irq_thread_finish(desc);
    // Must follow the clearing of the run flag: with the flag still set, irq_thread_oneshot_done
    // would leave the bit in place, and no thread is left to clear it.
    irq_thread_oneshot_done(desc, action);
}

namespace {
// Body of each handler thread. It sleeps until THREAD_RUN is set, runs the thread function once
// per consumed request, and leaves when it is stopped.
int irq_thread_main(void* data) {
    auto* action = (irq_action*)data;
    irq_desc* desc = irq_desc_lookup(action->irq);
    // Announces that the thread has entered its function. The release pairs with the acquire load
    // in irq_thread_start_and_wait, which sleeps on the same queue.
    __atomic_fetch_or(&action->thread_flags, THREAD_READY, __ATOMIC_RELEASE);
    wake_up_all(&desc->wait_for_threads);
    // A higher number wins under SCHED_FIFO, so a forced primary handler at 50 goes ahead of
    // secondary threads at 49.
    sched_setscheduler_kernel(current, SCHED_FIFO, action->handler == irq_forced_secondary ? 49 : 50);
    bool forced = force_irqthreads && (action->thread_flags & THREAD_FORCED);
    irq_thread_hook hook = {{nullptr, irq_thread_exit_hook}, action, false};
    // Queued before the first run, so that a thread dying inside a handler still settles what it
    // owes.
    task_work_queue_callback(current, &hook.work, 0);
    for (;;) {
        // The state is set before the flags are tested. A wake-up between the test and schedule()
        // then makes the task runnable again; in the opposite order it would be lost and the
        // thread would sleep on a pending request.
        set_current_state(TASK_INTERRUPTIBLE);
        // Sampled before the run flag is taken, so a request still pending when the stop arrives
        // is served once more before the thread exits.
        bool stop = kthread_should_stop();
        if (!test_and_clear_run(action)) {
            if (stop) {
                __set_current_state(TASK_RUNNING);
                break;
            }
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        // From here to irq_thread_finish the request is already consumed but still counted, and
        // only this field tells the exit hook so.
        hook.in_work = true;
        irqreturn_t r = forced ? irq_forced_thread_fn(desc, action) : irq_thread_fn(desc, action);
        if (r == IRQ_WAKE_THREAD) {
            if (action->secondary) {
                // The wake-up normally comes from a hard interrupt, so the same conditions are set
                // up here: interrupts off and preemption disabled.
                local_irq_disable();
                preempt_disable();
                irq_wake_thread_for(desc, action->secondary);
                preempt_enable_no_resched();
                local_irq_enable();
            } else {
                WARN_ON_ONCE(1);
            }
        }
        irq_thread_finish(desc);
        hook.in_work = false;
        if (stop) break;
    }
    // The hook is a local variable; left queued, it would be run at task exit after this stack
    // frame is gone.
    task_work_cancel_if(current, exit_hook_is, &hook.work);
    return 0;
}

// For interrupt 17 and the name "eth0" the thread is called "irq/17-eth0", and the secondary one
// "irq/17-s-eth0". kthread_create leaves it asleep until irq_thread_start_and_wait wakes it.
int irq_thread_create(irq_action* action, bool secondary) {
    task_struct* t = secondary ? kthread_create(irq_thread_main, action, "irq/%d-s-%s", (int)action->irq, action->name)
                               : kthread_create(irq_thread_main, action, "irq/%d-%s", (int)action->irq, action->name);
    if (IS_ERR(t)) return (int)PTR_ERR(t);
    // The extra reference keeps the task structure valid even if the thread dies early;
    // irq_thread_stop gives it back through kthread_stop_put.
    action->thread = get_task_struct(t);
    __atomic_fetch_or(&action->thread_flags, THREAD_BOUND, __ATOMIC_RELAXED);
    return 0;
}

// Null actions and actions without a thread are skipped, so callers can pass action->secondary
// without testing it.
void irq_thread_start_and_wait(irq_desc* desc, irq_action* action) {
    if (!action || !action->thread) return;
    wake_up_process(action->thread);
    wait_event(desc->wait_for_threads, __atomic_load_n(&action->thread_flags, __ATOMIC_ACQUIRE) & THREAD_READY);
}

void irq_thread_stop(irq_action* action) {
    if (!action || !action->thread) return;
    task_struct* t = action->thread;
    // Cleared before the stop, so that irq_wake_thread_by_cookie no longer sees a thread on this
    // action.
    action->thread = nullptr;
    kthread_stop_put(t);
}

// Moves a hard handler H into a thread: the default primary takes its place and H becomes the
// thread function. If the action already had a thread function T, a secondary action carries T,
// and H wakes it by returning IRQ_WAKE_THREAD.
int irq_setup_forced_threading(irq_action* action) {
    if (!force_irqthreads) return 0;
    // Per-CPU actions, those that forbid threading and those already oneshot keep their hard
    // handler. A default primary needs no change, since its work is threaded anyway.
    if (action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PER_CPU | IRQ_REQ_ONESHOT)) return 0;
    if (action->handler == irq_default_primary) return 0;
    // H now runs long after the hard interrupt, so the line has to stay masked until its thread is
    // done.
    action->flags |= IRQ_REQ_ONESHOT;
    if (action->thread_fn) {
        auto* sec = (irq_action*)kzalloc(sizeof(irq_action), GFP_KERNEL);
        if (!sec) return -ENOMEM;
        sec->handler = irq_forced_secondary;
        sec->thread_fn = action->thread_fn;
        sec->cookie = action->cookie;
        sec->irq = action->irq;
        sec->name = action->name;
        action->secondary = sec;
    }
    __atomic_fetch_or(&action->thread_flags, THREAD_FORCED, __ATOMIC_RELAXED);
    action->thread_fn = action->handler;
    action->handler = irq_default_primary;
    return 0;
}
}

// Does nothing but wake the thread; it stands in when a request brings no hard handler, or when
// the handler was moved into a thread.
extern "C" irqreturn_t irq_default_primary(int, void*) { return IRQ_WAKE_THREAD; }

// Installed on lines nested under another interrupt's thread, where only the thread function is
// meant to run. A call to it is reported and left unclaimed.
extern "C" irqreturn_t irq_nested_primary(int irq, void*) {
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_UNCLAIMED;
}

extern "C" irqreturn_t irq_forced_secondary(int irq, void*) {
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_UNCLAIMED;
}

static int irq_setup_pinned(unsigned int irq, irq_desc* desc, irq_action* action);

// The module that owns the line stays while the line has a handler.
static int irq_setup_action(unsigned int irq, irq_desc* desc, irq_action* action) {
    if (!desc) return -EINVAL;
    if (desc->irq_data.chip == &irq_chip_none) return -ENOSYS;
    if (!try_module_get(desc->owner)) return -ENODEV;
    int err = irq_setup_pinned(irq, desc, action);
    // On success the reference stays with the installed action, and irq_remove_action drops it.
    if (err) module_put(desc->owner);
    return err;
}

// Creates the threads first, then installs the action under three locks, taken in the order
// request_lock, bus lock, desc->lock and released in reverse. On failure the threads are stopped,
// but the action and its secondary still belong to the caller, which frees them.
static int irq_setup_pinned(unsigned int irq, irq_desc* desc, irq_action* action) {
    irq_chip* chip = desc->irq_data.chip;
    action->irq = irq;
    // A request that names no trigger takes the one already recorded on the line, for instance
    // from the firmware specifier.
    if (!(action->flags & IRQ_TYPE_SENSE_MASK)) action->flags |= desc->state & IRQ_TYPE_SENSE_MASK;
    WARN_ONCE((action->flags & IRQ_REQ_ONESHOT) && !action->thread_fn, "oneshot without a thread function\n");
    if (desc->settings & IRQ_THREAD_NESTED) {
        // A nested line gets no thread of its own here, so without a thread function nothing could
        // serve it.
        if (!action->thread_fn) return -EINVAL;
        action->handler = irq_nested_primary;
    } else {
        if (!(desc->settings & IRQ_NOTHREAD)) {
            int err = irq_setup_forced_threading(action);
            if (err) return err;
        }
        // kthread_create can sleep, so the threads have to exist before desc->lock is taken.
        if (action->thread_fn) {
            int err = irq_thread_create(action, false);
            if (err) return err;
        }
        if (action->secondary) {
            int err = irq_thread_create(action->secondary, true);
            if (err) {
                irq_thread_stop(action);
                return err;
            }
        }
    }
    // Such a chip needs no masking between the hard handler and the thread, so the action goes on
    // as if it had not asked for oneshot, and it gets no thread_mask bit.
    if (chip->flags & CHIP_ONESHOT_SAFE) action->flags &= ~IRQ_REQ_ONESHOT;

    mutex_lock(&desc->request_lock);
    if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
    // Resources belong to the line, not to an action: the first action acquires them and they go
    // back when the last one leaves. The request_lock keeps two first requests from both getting
    // here.
    if (!desc->action && chip->request_resources) {
        int err = chip->request_resources(&desc->irq_data);
        if (err) {
            printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", action->name,
                   (int)irq, chip->name);
            if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
            mutex_unlock(&desc->request_lock);
            irq_thread_stop(action->secondary);
            irq_thread_stop(action);
            return err;
        }
    }
    unsigned long saved;
    raw_spin_lock_irqsave(&desc->lock, saved);
    int err = 0;
    bool shared = false;
    u32 collected = 0;
    irq_action** tail = &desc->action;
    if (desc->action) {
        irq_action* old = desc->action;
        u32 oldtype;
        bool percpu_cookie = desc->settings & IRQ_PERCPU_COOKIE;
        if ((desc->core_state & IRQS_NMI_LINE) && !percpu_cookie) {
            printk(KERN_ERR "genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", action->name,
                   (int)irq, chip->name);
            err = -EINVAL;
            goto out;
        }
        // Actions of a per-CPU-cookie line may share it only on disjoint
        // processors (CPU 0 is the only one) and with their own cookies.
        if (percpu_cookie) {
            for (irq_action* a = desc->action; a; a = a->next) {
                bool overlap = a->cpu_mask && action->cpu_mask && (*a->cpu_mask & *action->cpu_mask & 1);
                if (overlap || a->cookie == action->cookie) {
                    printk(KERN_ERR "genirq: Overlapping affinities for %s (irq %d) on irqchip %s.\n", action->name,
                           (int)irq, chip->name);
                    err = -EINVAL;
                    goto out;
                }
            }
        }
        // A trigger already configured is binding for newcomers. If none was, the new action's
        // trigger is recorded and becomes the one to compare with.
        if (desc->state & DATA_TRIGGER_SET) {
            oldtype = desc->state & IRQ_TYPE_SENSE_MASK;
        } else {
            oldtype = action->flags & IRQ_TYPE_SENSE_MASK;
            irq_trigger_record(&desc->irq_data, oldtype);
        }
        // IRQ_REQ_COND_ONESHOT means the caller accepts either mode, so it follows the action
        // already installed instead of failing the comparison below.
        if ((old->flags & IRQ_REQ_ONESHOT) && (action->flags & IRQ_REQ_COND_ONESHOT)) action->flags |= IRQ_REQ_ONESHOT;
        // Sharing needs consent from both sides, the same trigger, and agreement on oneshot and
        // per-CPU, because these describe the line as a whole. IRQ_REQ_PROBE_SHARED only silences
        // the message; the result is still -EBUSY.
        if (!(old->flags & action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_TYPE_SENSE_MASK) != oldtype ||
            ((old->flags ^ action->flags) & (IRQ_REQ_ONESHOT | IRQ_REQ_PER_CPU))) {
            if (!(action->flags & IRQ_REQ_PROBE_SHARED))
                printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", (int)irq,
                       (unsigned)action->flags, action->name, (unsigned)old->flags, old->name);
            err = -EBUSY;
            goto out;
        }
        // One walk does two things: it gathers the thread bits in use and leaves tail at the end
        // of the list, where the new action is linked.
        for (; *tail; tail = &(*tail)->next) collected |= (*tail)->thread_mask;
        shared = true;
    }
    if (action->flags & IRQ_REQ_ONESHOT) {
        // All 32 bits are taken, so another oneshot thread could not be tracked in
        // oneshot_pending.
        if (collected == ~0u) {
            err = -EBUSY;
            goto out;
        }
        // Picks the lowest free bit. With bits 1011 in use, adding one gives 1100, and the
        // complement of 1011 leaves only 0100 of that. The first action gets bit 1, and bits of
        // freed actions are used again.
        action->thread_mask = ~collected & (collected + 1);
    } else if (action->handler == irq_default_primary && !(chip->flags & CHIP_ONESHOT_SAFE)) {
        printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
               action->name, (int)irq);
        err = -EINVAL;
        goto out;
    }
    // Only the first action configures the line itself: trigger, activation, cleared leftovers of
    // earlier use, then startup. Later actions have to fit what is set here.
    if (!shared) {
        if (action->flags & IRQ_TYPE_SENSE_MASK) {
            err = irq_trigger_apply(desc, action->flags & IRQ_TYPE_SENSE_MASK);
            if (err) goto out;
        }
        irq_line_activate(desc);
        desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_LINE | IRQS_WAITING);
        desc->state &= ~DATA_IN_PROGRESS;
        if (action->flags & IRQ_REQ_PER_CPU) {
            desc->state |= DATA_PER_CPU;
            desc->settings |= IRQ_PER_CPU;
            if (action->flags & IRQ_REQ_NO_DEBUG) desc->settings |= IRQ_NO_SPURIOUS_CHECK;
        }
        if (spurious_check_off) desc->settings |= IRQ_NO_SPURIOUS_CHECK;
        if (action->flags & IRQ_REQ_ONESHOT) desc->core_state |= IRQS_ONESHOT_LINE;
        if (action->flags & IRQ_REQ_NO_BALANCE) {
            desc->settings |= IRQ_PINNED;
            desc->state |= DATA_PINNED;
        }
        if (!(action->flags & IRQ_REQ_NO_AUTOEN) && !(desc->settings & IRQ_NOAUTOEN)) {
            irq_line_startup(desc, true, false);
        } else if (!(desc->settings & IRQ_PERCPU_COOKIE)) {
            WARN_ON_ONCE(action->flags & IRQ_REQ_SHARED);
            // The line stays off with one disable counted, so a single enable_irq finds depth 1
            // and starts it. Per-CPU-cookie lines are left out, as irq_enable_percpu turns them
            // on.
            desc->depth = 1;
        }
    } else if ((action->flags & IRQ_TYPE_SENSE_MASK) &&
               (action->flags & IRQ_TYPE_SENSE_MASK) != (desc->state & IRQ_TYPE_SENSE_MASK)) {
        printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", (int)irq,
               (unsigned)(desc->state & IRQ_TYPE_SENSE_MASK), (unsigned)(action->flags & IRQ_TYPE_SENSE_MASK));
    }
    *tail = action;
    // The counts of unhandled interrupts start afresh, since the new handler may be the one that
    // claims them.
    desc->recent_count = 0;
    desc->unhandled_count = 0;
    // A line switched off as spurious gets another chance when a sharer joins. The shutdown
    // counted as one disable: at depth 1 the line starts again, while at depth 3 it drops to 2 and
    // stays off for the other holders.
    if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
        desc->core_state &= ~IRQS_SPURIOUS_OFF;
        if (desc->depth == 1) {
            desc->settings |= IRQ_NOPROBE;
            irq_line_startup(desc, true, true);
        } else if (desc->depth) {
            desc->depth--;
        }
    }
    irq_proc_update_listed(desc);
out:
    raw_spin_unlock_irqrestore(&desc->lock, saved);
    // Gives back the resources only if no action is on the line. The request_lock is still held,
    // so that cannot change meanwhile.
    if (err && !desc->action && chip->release_resources) chip->release_resources(&desc->irq_data);
    if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
    mutex_unlock(&desc->request_lock);
    if (err) {
        // Stopping a thread waits for it to exit, which must not happen under desc->lock.
        irq_thread_stop(action->secondary);
        irq_thread_stop(action);
        return err;
    }
    // The threads start only after all locks are dropped, because the wait sleeps. An interrupt
    // arriving earlier leaves THREAD_RUN set, and the thread finds it on its first pass.
    irq_thread_start_and_wait(desc, action);
    irq_thread_start_and_wait(desc, action->secondary);
    irq_proc_register(irq, desc);
    irq_proc_register_handler(irq, action);
    return 0;
}

extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                    unsigned long flags, const char* name, void* cookie) {
    if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
    // A shared action is found again by its cookie, so it must have one. A shared line cannot be
    // requested switched off, conditional suspend makes sense only among sharers, and the two
    // suspend flags contradict each other.
    if (((flags & IRQ_REQ_SHARED) && !cookie) ||
        ((flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_NO_AUTOEN)) ||
        (!(flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_COND_SUSPEND)) ||
        ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || (desc->settings & IRQ_NOREQUEST)) return -EINVAL;
    if (desc->settings & IRQ_PERCPU_COOKIE) {
        WARN_ON(1);
        return -EINVAL;
    }
    if (!handler) {
        if (!thread_fn) return -EINVAL;
        handler = irq_default_primary;
    }
    auto* action = (irq_action*)kzalloc(sizeof(irq_action), GFP_KERNEL);
    if (!action) return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = (u32)flags;
    // Only the pointer is kept, and it is handed back by free_irq, so the string must outlive the
    // action.
    action->name = name;
    action->cookie = cookie;
    int err = irq_setup_action(irq, desc, action);
    if (err) {
        kfree(action->secondary);
        kfree(action);
    }
    return err;
}

// Returns 1 when the handler will run in a nested thread, 0 when it was passed as the hard
// handler, and a negative error otherwise. Callers must not treat every nonzero value as failure.
extern "C" int irq_request_any_context(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                       const char* name, void* cookie) {
    if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc) return -EINVAL;
    if (desc->settings & IRQ_THREAD_NESTED) {
        int r = request_threaded_irq(irq, nullptr, handler, flags, name, cookie);
        return r ? r : 1;
    }
    return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, cookie);
}

// Spins without the lock first, then confirms under it. The chip is asked as well, because an
// interrupt can be active in the controller before the software flag is set. A chip that cannot
// answer counts as inactive.
static void synchronize_hardirq_wait(irq_desc* desc) {
    for (;;) {
        while (READ_ONCE(desc->state) & DATA_IN_PROGRESS) barrier();
        bool busy, active = false;
        {
            spinlock_irqsave_guard g(&desc->lock);
            busy = desc->state & DATA_IN_PROGRESS;
            if (!busy && irq_chip_get_state(&desc->irq_data, 1, &active) != 0) active = false;
        }
        if (!busy && !active) return;
    }
}

// The hard handler is waited for first, since it may still wake threads. This may sleep, and it
// must not be called from one of the line's own handlers, which would be waiting for itself.
extern "C" void synchronize_irq(unsigned int irq) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc) return;
    synchronize_hardirq_wait(desc);
    wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));
}

// Freeing from interrupt context would free the action that may be
// running on this very path (its own handler): refused.
static const void* irq_remove_action(unsigned int irq, irq_desc* desc, void* cookie);

extern "C" const void* free_irq(unsigned int irq, void* cookie) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc) return nullptr;
    if (desc->settings & IRQ_PERCPU_COOKIE) {
        WARN_ON(1);
        return nullptr;
    }
    return irq_remove_action(irq, desc, cookie);
}

// Actions of a per-CPU-cookie line come only through this request: each
// names the processors it serves (the mask stays the caller's), and
// actions share the line only on disjoint processors with cookies of
// their own.
extern "C" int irq_request_percpu(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                                  void* cookie, const unsigned long* cpu_mask) {
    if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
    if (!handler || !cpu_mask) return -EINVAL;
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || (desc->settings & IRQ_NOREQUEST) || !(desc->settings & IRQ_PERCPU_COOKIE)) return -EINVAL;
    auto* action = (irq_action*)kzalloc(sizeof(irq_action), GFP_KERNEL);
    if (!action) return -ENOMEM;
    action->handler = handler;
    // IRQ_REQ_NO_THREAD keeps forced threading away, so there is no secondary action and a plain
    // kfree suffices on failure. Sharing still needs IRQ_REQ_SHARED on each action, as
    // irq_setup_pinned checks the flags here too.
    action->flags = (u32)(flags | IRQ_REQ_PER_CPU | IRQ_REQ_NO_THREAD);
    action->name = name;
    action->cookie = cookie;
    action->cpu_mask = cpu_mask;
    int err = irq_setup_action(irq, desc, action);
    if (err) kfree(action);
    return err;
}

extern "C" const void* irq_free_percpu(unsigned int irq, void* cookie) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc) return nullptr;
    if (!(desc->settings & IRQ_PERCPU_COOKIE)) {
        WARN_ON(1);
        return nullptr;
    }
    return irq_remove_action(irq, desc, cookie);
}

// Unlinks the action under the locks, then waits until nothing can be running it, and only then
// frees it. It returns the name given at request time, or null when nothing was removed.
static const void* irq_remove_action(unsigned int irq, irq_desc* desc, void* cookie) {
    if (in_interrupt()) {
        WARN(1, "Trying to free IRQ %d from IRQ context!\n", (int)irq);
        return nullptr;
    }
    irq_chip* chip = desc->irq_data.chip;
    mutex_lock(&desc->request_lock);
    if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
    unsigned long saved;
    raw_spin_lock_irqsave(&desc->lock, saved);
    // Walking the address of the link lets the first action be removed like any other. With equal
    // cookies, the one installed first goes.
    irq_action** pp = &desc->action;
    while (*pp && (*pp)->cookie != cookie) pp = &(*pp)->next;
    irq_action* action = *pp;
    if (!action) {
        raw_spin_unlock_irqrestore(&desc->lock, saved);
        if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
        mutex_unlock(&desc->request_lock);
        WARN(1, "Trying to free already-free IRQ %d\n", (int)irq);
        return nullptr;
    }
    *pp = action->next;
    if (!desc->action) {
        desc->settings &= ~IRQ_DISABLE_NOW;
        irq_line_shutdown(desc);
    }
    irq_proc_update_listed(desc);
    raw_spin_unlock_irqrestore(&desc->lock, saved);
    if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
    irq_proc_unregister_handler(irq, action);
    // Called after desc->lock is released, because it takes that lock itself. The request_lock
    // stays held, so no new action can be installed before the test of desc->action below.
    synchronize_hardirq_wait(desc);
    // The primary's thread goes before the secondary's, because it is the one that wakes the
    // secondary.
    irq_thread_stop(action);
    irq_thread_stop(action->secondary);
    if (!desc->action) {
        desc->state &= ~DATA_ACTIVATED;
        if (chip->release_resources) chip->release_resources(&desc->irq_data);
    }
    mutex_unlock(&desc->request_lock);
    module_put(desc->owner);
    // Read before the action is freed; the string itself belongs to the requester.
    const char* name = action->name;
    kfree(action->secondary);
    kfree(action);
    return name;
}

extern "C" int irq_disable_nowait(unsigned int irq) {
    desc_guard g(irq, true, 1);
    if (!g.desc) return -EINVAL;
    // Disables nest: only the step from 0 to 1 touches the line, and later ones just count. It
    // does not wait for a running handler, so it can be used from the handler itself.
    if (!g.desc->depth++) irq_line_disable(g.desc);
    return 0;
}

// On return no handler of the line is running any more. It may sleep, and calling it from the
// line's own handler would wait for itself.
extern "C" void irq_disable_and_wait(unsigned int irq) {
    if (!irq_disable_nowait(irq)) synchronize_irq(irq);
}

extern "C" void enable_irq(unsigned int irq) {
    desc_guard g(irq, true, 1);
    irq_desc* desc = g.desc;
    if (!desc) return;
    if (!desc->irq_data.chip) {
        WARN(1, "enable_irq before setup/request_irq: irq %u\n", irq);
        return;
    }
    // While the line is asleep, the last disable level belongs to suspend. Taking it away here
    // would turn the line on too early, so it counts as unbalanced.
    if (desc->depth == 0 || (desc->depth == 1 && (desc->core_state & IRQS_ASLEEP))) {
        printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", (int)irq);
        WARN_ON(1);
    } else if (desc->depth == 1) {
        desc->settings |= IRQ_NOPROBE;
        irq_line_startup(desc, true, true);
    } else {
        desc->depth--;
    }
}

// A chip flagged CHIP_NO_SET_WAKE needs no action and reports success, while a chip with neither
// the flag nor a callback gives -ENXIO.
static int set_wake_at_chip(irq_desc* desc, unsigned int on) {
    irq_chip* c = desc->irq_data.chip;
    if (c->flags & CHIP_NO_SET_WAKE) return 0;
    if (c->set_wake) return c->set_wake(&desc->irq_data, on);
    return -ENXIO;
}

// Wake-up requests nest like disables, and the chip is called only on the way from 0 to 1 and
// back. If it refuses, the depth returns to its earlier value and DATA_WAKEUP is left as it was,
// so the same call can be repeated.
extern "C" int irq_set_irq_wake(unsigned int irq, unsigned int on) {
    desc_guard g(irq, true, 1);
    irq_desc* desc = g.desc;
    if (!desc || (desc->core_state & IRQS_NMI_LINE)) return -EINVAL;
    if (on) {
        if (desc->wake_depth++ == 0) {
            int r = set_wake_at_chip(desc, 1);
            if (r) {
                desc->wake_depth = 0;
                return r;
            }
            desc->state |= DATA_WAKEUP;
        }
        return 0;
    }
    if (desc->wake_depth == 0) {
        WARN(1, "Unbalanced IRQ %d wake disable\n", (int)irq);
        return 0;
    }
    if (--desc->wake_depth == 0) {
        int r = set_wake_at_chip(desc, 0);
        if (r) {
            desc->wake_depth = 1;
            return r;
        }
        desc->state &= ~DATA_WAKEUP;
    }
    return 0;
}

// Runs a handler thread without a hardware interrupt. Only the first action with this cookie is
// considered, and nothing happens if it has no thread.
extern "C" void irq_wake_thread_by_cookie(unsigned int irq, void* cookie) {
    desc_guard g(irq, false);
    if (!g.desc) return;
    if (g.desc->settings & IRQ_PERCPU_COOKIE) {
        WARN_ON(1);
        return;
    }
    for (irq_action* a = g.desc->action; a; a = a->next)
        if (a->cookie == cookie) {
            if (a->thread) irq_wake_thread_for(g.desc, a);
            return;
        }
}

extern "C" int irq_chip_get_state(irq_data* d, int which, bool* state) {
    if (!d->chip) {
        WARN_ON(1);
        return -ENODEV;
    }
    // Having no callback is an ordinary error without a warning; synchronize_hardirq_wait relies
    // on that and falls back to the software flag.
    if (!d->chip->get_state) return -EINVAL;
    return d->chip->get_state(d, which, state);
}

extern "C" int irq_set_line_state(unsigned int irq, int which, bool value) {
    desc_guard g(irq, true, 1);
    if (!g.desc) return -EINVAL;
    irq_chip* c = g.desc->irq_data.chip;
    if (!c) {
        WARN_ON(1);
        return -ENODEV;
    }
    if (!c->set_state) return -EINVAL;
    return c->set_state(&g.desc->irq_data, which, value);
}

// No controller of this system delivers non-maskable interrupts.
extern "C" int irq_request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char*, void*) {
    if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
    if ((flags & (IRQ_REQ_SHARED | IRQ_REQ_POLL | IRQ_REQ_COND_SUSPEND)) || !(flags & IRQ_REQ_PER_CPU) || !handler)
        return -EINVAL;
    return -EINVAL;
}

extern "C" int irq_prepare_percpu_nmi(unsigned int irq) {
    // The setup concerns the current processor, so the caller must not be able to move to another
    // one during the call.
    WARN_ON(!preempt_count() && !irqs_disabled());
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || !(desc->settings & IRQ_PERCPU_COOKIE) || !(desc->core_state & IRQS_NMI_LINE)) {
        WARN(1, "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq);
        return -EINVAL;
    }
    irq_chip* c = desc->irq_data.chip;
    // A missing callback and a nonzero result are both treated as failure.
    if (!c->nmi_setup || c->nmi_setup(&desc->irq_data)) {
        printk(KERN_ERR "genirq: Failed to setup NMI delivery: irq %u\n", irq);
        return -EINVAL;
    }
    return 0;
}

extern "C" void irq_teardown_percpu_nmi(unsigned int irq) {
    WARN_ON(!preempt_count() && !irqs_disabled());
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || !(desc->settings & IRQ_PERCPU_COOKIE) || !(desc->core_state & IRQS_NMI_LINE)) {
        WARN(1, "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq);
        return;
    }
    if (desc->irq_data.chip->nmi_teardown) desc->irq_data.chip->nmi_teardown(&desc->irq_data);
}

extern "C" void irq_free_percpu_nmi(unsigned int irq, void*) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || !(desc->core_state & IRQS_NMI_LINE)) return;
    if (in_interrupt()) {
        WARN(1, "Trying to free IRQ %d from IRQ context!\n", (int)irq);
        return;
    }
    if (!desc->action) WARN(1, "Trying to free already-free IRQ %d\n", (int)irq);
}

// A per-CPU line is enabled on this processor; no per-CPU line exists on
// this machine's controllers.
extern "C" void irq_enable_percpu(unsigned int irq, unsigned int type) {
    desc_guard g(irq, true, 3);
    if (!g.desc) return;
    // The trigger is applied before the line is enabled, so no interrupt arrives under the old
    // setting. A type without sense bits keeps the present trigger.
    if (type & IRQ_TYPE_SENSE_MASK) irq_trigger_apply(g.desc, type);
    irq_line_percpu_enable(g.desc, 0);
}

extern "C" const void* irq_free_nmi(unsigned int irq, void*) {
    irq_desc* desc = irq_desc_lookup(irq);
    WARN_ON(!desc || !(desc->core_state & IRQS_NMI_LINE));
    // irq_request_nmi installs no handler, so there is no name to hand back.
    return nullptr;
}
