// No-lock consoles: each is printed by its own thread "pr/<name><index>",
// under the driver's device lock, one record at a time; in emergencies,
// panics and at shutdown the writers print atomically themselves through
// the driver's atomic hook.  An owner word keeps the thread and the atomic
// writers apart; a more urgent context may take the console between two
// records, a panic at any time.
#include <orvex/console.h>
#include <orvex/err.h>
#include <orvex/irq_work.h>
#include <orvex/irqflags.h>
#include <orvex/kthread.h>
#include <orvex/least_form.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include "internal.h"

namespace {

constexpr size_t kTextSize = PRINTKRB_RECORD_MAX;
constexpr size_t kOutSize = CONSOLE_LOG_MAX;
constexpr size_t kBufferSize = kTextSize + kOutSize;

bool threads_running;
DECLARE_WAIT_QUEUE_HEAD(printer_wait);
char panic_text[kTextSize];
char panic_out[kOutSize];

void wake_work_fn(irq_work*) { wake_up_interruptible_all(&printer_wait); }
irq_work wake_work = IRQ_WORK_INIT(wake_work_fn);

bool nbcon_usable(const console* con) {
    return (con->flags & CON_NBCON) && (con->flags & CON_ENABLED) && !(con->flags & CON_SUSPENDED);
}

bool nbcon_acquire(console* con, int prio, bool takeover) {
    int cur = __atomic_load_n(&con->owner_state, __ATOMIC_ACQUIRE);
    for (;;) {
        if (cur >= prio && !(takeover && prio == 3)) return false;
        if (cur && !takeover) return false;
        if (__atomic_compare_exchange_n(&con->owner_state, &cur, prio, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
}

// False when another context took the console meanwhile.
bool nbcon_release(console* con, int prio) {
    int cur = prio;
    return __atomic_compare_exchange_n(&con->owner_state, &cur, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Prints the next record with ownership held; false when none was ready
// or the console was lost.
bool nbcon_print_one(console* con, int prio, bool atomic) {
    bool panic_buffers = panic_on_this_cpu_test();
    char* text = panic_buffers ? panic_text : con->print_buffers;
    char* out = panic_buffers ? panic_out : con->print_buffers + kTextSize;
    if (!text) return false;
    printk_info info;
    ring_record r = {&info, text, kTextSize};
    u64 seq = con->next_seq;
    if (!ring_read_valid(prb, &seq, &r, nullptr)) return false;
    u32 dropped = con->dropped + (u32)(seq - con->next_seq);
    if (info.text_len > kTextSize) info.text_len = kTextSize;
    bool force = info.record_flags() & rec_flag_force_console;
    size_t len = 0;
    if (ignore_loglevel || force || (int)info.log_level() < console_loglevel) {
        if (con->flags & CON_EXTENDED) {
            len = record_format_ext(&info, text, out, kOutSize);
        } else {
            len = record_format_text(&info, text, out, kOutSize, console_msg_format & 1, time_prefix_on);
            if (dropped) {
                char note[64];
                int n = snprintf(note, sizeof(note), "** %lu printk messages dropped **\n", (unsigned long)dropped);
                if (len + n < kOutSize) {
                    memmove(out + n, out, len + 1);
                    memcpy(out, note, n);
                    len += n;
                }
                dropped = 0;
            }
        }
    }
    if (len) {
        nbcon_write_context w = {out, (unsigned)len, false};
        if (atomic)
            con->atomic_write(con, &w);
        else
            con->thread_write(con, &w);
        if (!w.outbuf || __atomic_load_n(&con->owner_state, __ATOMIC_ACQUIRE) != prio) return false;
    }
    con->dropped = dropped;
    con->next_seq = seq + 1;
    return true;
}

// A finished record waits at the console's position (one still being
// written is not: its writer wakes the thread when it is done).
bool record_pending(const console* con) {
    printk_info info;
    return ring_read_info(prb, con->next_seq, &info, nullptr);
}

int printer_thread_fn(void* data) {
    auto* con = (console*)data;
    for (;;) {
        wait_event_interruptible(printer_wait, kthread_should_stop() ||
                                                   (nbcon_usable(con) && nbcon_default_prio() == 1 &&
                                                    !panic_in_progress_elsewhere() && record_pending(con)));
        if (kthread_should_stop()) break;
        bool more;
        do {
            more = false;
            if (!nbcon_usable(con)) break;
            unsigned long flags = 0;
            con->lock_device(con, &flags);
            if (nbcon_acquire(con, 1, false)) {
                more = nbcon_print_one(con, 1, false);
                if (!nbcon_release(con, 1)) more = false;
            }
            con->unlock_device(con, flags);
            more = more && record_pending(con) && nbcon_default_prio() == 1;
            cond_resched();
        } while (more);
    }
    return 0;
}

void flush_one_atomic(console* con, int prio, bool takeover) {
    if (!nbcon_usable(con) || !con->atomic_write) return;
    u64 target = ring_next_reserve_seq(prb);
    while (con->next_seq < target) {
        unsigned long flags;
        local_irq_save(flags);
        bool ok = nbcon_acquire(con, prio, takeover);
        bool printed = ok && nbcon_print_one(con, prio, true);
        if (ok) nbcon_release(con, prio);
        local_irq_restore(flags);
        if (!printed) break;
    }
}

void flush_all_atomic(bool takeover) {
    int prio = nbcon_default_prio();
    for (console* c = console_first(); c; c = console_next(c)) flush_one_atomic(c, prio, takeover);
}

}  // namespace

extern "C" {

LEAST_FORM(nbcon_setup);
int nbcon_setup(console* con) {
    if (!con->thread_write || !con->lock_device || !con->unlock_device) {
        pr_warn("printk: console [%s%d] lacks the hooks of a no-lock console\n", con->name, con->index);
        return -22;
    }
    con->owner_state = 0;
    con->printer_thread = nullptr;
    con->print_buffers = (char*)kmalloc(kBufferSize, GFP_KERNEL);
    if (!con->print_buffers) {
        printk(KERN_ERR "%s%sconsole [%s%d] failed to allocate printing buffer\n", "", "", con->name, con->index);
        return -12;
    }
    return 0;
}

LEAST_FORM(nbcon_teardown);
void nbcon_teardown(console* con) {
    if (con->printer_thread) {
        kthread_stop(con->printer_thread);
        con->printer_thread = nullptr;
    }
    con->owner_state = 0;
    kfree(con->print_buffers);
    con->print_buffers = nullptr;
}

LEAST_FORM(printer_threads_check);
void printer_threads_check() {
    extern int system_state;
    if (system_state < 1) return;
    bool boot = false, any = false;
    for (console* c = console_first(); c; c = console_next(c)) {
        if (c->flags & CON_BOOT) boot = true;
        if (c->flags & CON_NBCON) any = true;
    }
    if (boot || !any) {
        threads_running = false;
        return;
    }
    for (console* c = console_first(); c; c = console_next(c)) {
        if (!(c->flags & CON_NBCON) || c->printer_thread) continue;
        task_struct* t = kthread_create(printer_thread_fn, c, "pr/%s%d", c->name, c->index);
        if (IS_ERR_OR_NULL(t)) {
            printk(KERN_ERR "%s%sconsole [%s%d] failed to start printing thread\n", "", "", c->name, c->index);
            continue;
        }
        set_user_nice(t, -20);
        c->printer_thread = t;
        wake_up_process(t);
    }
    threads_running = true;
    wake_up_interruptible_all(&printer_wait);
}

LEAST_FORM(printer_threads_shutdown);
void printer_threads_shutdown() {
    threads_running = false;
    flush_all_atomic(false);
}

LEAST_FORM(nbcon_printer_threads_running);
bool nbcon_printer_threads_running() { return threads_running; }

LEAST_FORM(nbcon_wake_threads);
void nbcon_wake_threads() {
    if (threads_running) irq_work_queue(&wake_work);
}

LEAST_FORM(nbcon_flush_pending);
void nbcon_flush_pending() { flush_all_atomic(false); }

LEAST_FORM(nbcon_flush_unsafe);
void nbcon_flush_unsafe() { flush_all_atomic(true); }

}  // extern "C"
