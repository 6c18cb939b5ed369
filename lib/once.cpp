// Run-once helpers and the crash path's lock-debugging and oops flags.
#include <orvex/once.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/workqueue.h>

#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/jump_label.h>
#include <orvex/module.h>
#include <orvex/preempt.h>

// Services of the core kernel and the scheduler.
void static_key_switch_off(static_key* key);
void module_put(module* mod);
void console_make_verbose();
void console_unblank_all();
void log_wake_up_readers();

namespace {

struct once_work {
    work_item work;
    static_key* key;
    module* mod;
};

void once_deferred(work_item* w) {
    once_work* work = container_of(w, once_work, work);
    BUG_ON(static_key_enable_count(work->key) <= 0);
    static_key_switch_off(work->key);
    module_put(work->mod);
    kfree(work);
}

void disable_jump(static_key* key, module* mod) {
    once_work* w = (once_work*)kmalloc(sizeof(*w), GFP_ATOMIC);
    // Without memory the key stays on; *done is already set, so once_begin still refuses a second
    // run.
    if (!w) return;
    INIT_WORK(&w->work, once_deferred);
    w->key = key;
    w->mod = mod;
    // Taken before queueing, because the work may run at once and drop it. It keeps the module
    // loaded until once_deferred is finished with the key.
    __module_get(mod);
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &w->work);
}

// The sleepable form's lock: a flag the waiter sleeps on.
volatile bool once_busy;

}  // namespace

// On true, interrupts and preemption stay off until once_finish gets the same flags; on false both
// are already restored.
bool once_begin(bool* done, unsigned long* flags) {
    local_irq_save(*flags);
    preempt_disable();
    if (*done) {
        preempt_enable();
        local_irq_restore(*flags);
        return false;
    }
    return true;
}

void once_finish(bool* done, static_key* once_key, unsigned long* flags, module* mod) {
    *done = true;
    preempt_enable();
    local_irq_restore(*flags);
    disable_jump(once_key, mod);
}

// On true, once_busy stays set until once_sleepable_finish. One flag serves every done pointer, so
// the guarded code must not begin another sleepable once: it would wait for itself.
bool once_sleepable_begin(bool* done) {
    while (once_busy) schedule();
    once_busy = true;
    if (*done) {
        once_busy = false;
        return false;
    }
    return true;
}

void once_sleepable_finish(bool* done, static_key* once_key, module* mod) {
    *done = true;
    once_busy = false;
    static_key_switch_off(once_key);
    module_put(mod);
}

int debug_locks = 1;
int debug_locks_silent;
int oops_in_progress;

int lock_debug_switch_off() {
    // The exchange lets one caller win each switch-off. With debug_locks_silent set, the winner
    // still clears the flag but returns 0.
    if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_ACQ_REL)) {
        if (!debug_locks_silent) {
            console_make_verbose();
            return 1;
        }
    }
    return 0;
}

void oops_progress_mark(int entering) {
    if (entering) {
        ++oops_in_progress;
        return;
    }
    // Runs before the decrement, so oops_in_progress is still nonzero here. With nested marks,
    // only the outermost exit wakes the log readers.
    console_unblank_all();
    if (--oops_in_progress == 0) log_wake_up_readers();
}
