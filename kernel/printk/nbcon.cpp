// No-lock consoles: each is printed by its own thread "pr/<name><index>",
// under the driver's device lock, one record at a time; in emergencies,
// panics and at shutdown the writers print atomically themselves through
// the driver's atomic hook.  An owner word keeps the thread and the atomic
// writers apart: a more urgent context may take the console whenever the
// owner is outside an unsafe region, and only the final flush of a panic
// may take it from inside one (after which the console stays unsafe).
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/cpumask.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/init.h>
#include <orvex/irq_work.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include "internal.h"

namespace {

// Set by printer_threads_allow and not cleared again in this code. Until then nbcon_setup starts
// no thread and printer_threads_check returns at once.
bool printer_threads_allowed;
// False while a boot console is registered or no no-lock console is left, as far as
// printer_threads_check last saw. nbcon_wake_threads does nothing while it is false.
bool printer_threads_running;
// Emergency nesting of the one CPU and the number of CPUs inside an
// emergency section.
unsigned emergency_nesting;
// The printing threads read this in thread_should_print and stand back while it is not zero, so
// that they do not compete with emergency output for the consoles.
unsigned emergency_cpus;
// Set for the final flush of a panic, when an owner will never return.
bool unsafe_takeover_allowed;
// The panic CPU formats here, because the owner it interrupted or displaced may have been halfway
// through using the console's own buffers.
printk_buffers panic_pbufs;

// Bounds the wait for a handover: at most 2000 rounds of udelay(1), so about 2 ms for each attempt
// to print a record.
constexpr unsigned kAtomicSpinwaitUs = 2000;

u32 state_prio(u32 s) { return s >> NBCON_STATE_PRIO_SHIFT; }
u32 state_req(u32 s) { return (s >> NBCON_STATE_REQ_SHIFT) & 3; }
u32 state_cpu(u32 s) { return (s >> NBCON_STATE_CPU_SHIFT) & NBCON_STATE_CPU_MASK; }
// Packs the whole ownership into one word so that a single compare-and-exchange can change it. A
// released console without a request or flags is the word 0.
u32 state_make(u32 prio, u32 req, u32 flags, u32 cpu) {
    return prio << NBCON_STATE_PRIO_SHIFT | req << NBCON_STATE_REQ_SHIFT | flags |
           (cpu & NBCON_STATE_CPU_MASK) << NBCON_STATE_CPU_SHIFT;
}
u32 state_load(const console* con) { return __atomic_load_n(&con->owner_state, __ATOMIC_ACQUIRE); }
// A failed exchange stores the word's present value in *cur, so the loops around this call can
// judge the new state without loading it again.
bool state_cas(console* con, u32* cur, u32 next) {
    return __atomic_compare_exchange_n(&con->owner_state, cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
u32 this_cpu() { return (u32)smp_processor_id(); }

// Ownership is known by priority and CPU, not by the context object. A more urgent context on the
// same CPU therefore makes this false for the one it interrupted, and an owner must still be on
// the CPU where it acquired the console.
bool is_owner(const printk_owner_ctx* c, u32 s) {
    return state_prio(s) == c->prio && state_cpu(s) == this_cpu();
}

// The owner may go on; a waiting more urgent context gets the console as
// soon as the owner is outside an unsafe region.
bool can_proceed(printk_owner_ctx* c, u32 s) {
    if (!is_owner(c, s)) return false;
    // With a request waiting, an owner in an unsafe region still goes on. It meets the request
    // again in nbcon_set_unsafe when it leaves the region.
    if (!state_req(s) || (s & NBCON_STATE_UNSAFE)) return true;
    nbcon_release(c);
    return false;
}

bool nbcon_usable(const console* con) {
    return (con->flags & CON_NBCON) && (con->flags & CON_ENABLED) && !(con->flags & CON_SUSPENDED);
}

// Spins for an owner on another CPU to hand the console over.
bool acquire_handover(printk_owner_ctx* c, u32 cur) {
    // The request is added beside the owner's unchanged priority and CPU, so the owner still
    // passes is_owner and goes on until it can let go.
    u32 req = state_make(state_prio(cur), c->prio, cur & NBCON_STATE_UNSAFE, state_cpu(cur));
    if (!state_cas(c->con, &cur, req)) return false;
    for (unsigned us = 0; us < c->spinwait_max_us; us++) {
        u32 s = state_load(c->con);
        // The request field no longer holds our priority, so another context has replaced the
        // request or taken the console. Nothing of ours is left to withdraw.
        if (state_req(s) != c->prio) return false;
        if (state_prio(s) == NBCON_PRIO_NONE &&
            state_cas(c->con, &s, state_make(c->prio, 0, s & NBCON_STATE_UNSAFE, this_cpu())))
            return true;
        udelay(1);
    }
    // Withdraw the request unless someone else changed it.
    u32 s = state_load(c->con);
    // Clears just the two request bits and leaves the owner's fields alone. A failed exchange
    // reloads s, and the loop ends by itself once the request is no longer ours.
    while (state_req(s) == c->prio && !state_cas(c->con, &s, s & ~(3u << NBCON_STATE_REQ_SHIFT))) {
    }
    return false;
}

// A finished record waits at the console's position (one still being
// written is not: its writer wakes the thread when it is done).
bool record_pending(const console* con) {
    u64 seq = nbcon_position(con);
    u64 first = ring_first_seq(prb);
    // Records below the oldest one in the ring are gone, so the check moves up to what can still
    // be read. The console's stored position is not changed here.
    if (seq < first) seq = first;
    printk_info info;
    return ring_read_info(prb, seq, &info, nullptr);
}

// Both the thread's sleep condition and its test between records. Emergencies and panics hold it
// back because those contexts print for themselves with the atomic hook.
bool thread_should_print(const console* con) {
    return !__atomic_load_n(&emergency_cpus, __ATOMIC_RELAXED) && !panic_in_progress_elsewhere() &&
           !panic_is_running() && nbcon_usable(con) && record_pending(con);
}

int printer_thread_fn(void* data) {
    auto* con = (console*)data;
    for (;;) {
        wait_event_interruptible(con->thread_wait, kthread_should_stop() || thread_should_print(con));
        // Tested before printing, so a request to stop ends the thread even when records are still
        // pending.
        if (kthread_should_stop()) break;
        for (;;) {
            // The read section covers one record rather than the whole backlog, so whoever
            // unregisters the console waits for one record at most. The console's flags are looked
            // at again inside it, since they may have changed after the wait.
            int idx = srcu_read_lock(&console_list_srcu);
            bool more = false;
            if (nbcon_usable(con)) {
                printk_owner_ctx c = {};
                c.con = con;
                c.prio = NBCON_PRIO_NORMAL;
                nbcon_write_context w = {};
                w.ctxt = &c;
                more = nbcon_emit_one(&w, false);
            }
            srcu_read_unlock(&console_list_srcu, idx);
            // When nothing was printed, for example because the console was lost, control goes
            // back to the wait. Its condition is tested before sleeping, so a record that is still
            // pending is tried again.
            if (!more || !thread_should_print(con) || kthread_should_stop()) break;
            cond_resched();
        }
    }
    return 0;
}

void wake_work_fn(irq_work* work) {
    console* con = container_of(work, console, wake_work);
    wake_up_interruptible(&con->thread_wait);
}

int thread_start(console* con) {
    task_struct* t = kthread_create(printer_thread_fn, con, "pr/%s%d", con->name, con->index);
    // Thread creation can give an error pointer or null. Null has no code of its own and is
    // reported as -12.
    if (IS_ERR_OR_NULL(t)) return t ? (int)PTR_ERR(t) : -12;
    set_user_nice(t, -20);
    con->printer_thread = t;
    wake_up_process(t);
    return 0;
}

// Does nothing without a thread, so teardown may follow a shutdown that has already stopped it.
// Otherwise kthread_stop waits for the thread to exit, so the caller must be able to sleep.
void thread_stop(console* con) {
    if (!con->printer_thread) return;
    kthread_stop(con->printer_thread);
    con->printer_thread = nullptr;
}

// A console once taken from inside an unsafe region keeps the takeover mark and is left out from
// then on, except while the final panic flush allows such takeovers.
bool atomic_usable(const console* con) {
    return nbcon_usable(con) && con->atomic_write &&
           (unsafe_takeover_allowed || !(state_load(con) & NBCON_STATE_UNSAFE_TAKEOVER));
}

// Prints one console atomically up to the target; false when it stopped
// early (ownership not had or lost, or the next record unfinished).
bool flush_one_atomic(console* con, u64 target) {
    while (nbcon_position(con) < target) {
        printk_owner_ctx c = {};
        c.con = con;
        // Worked out anew for each record, because this CPU may be in an emergency or a panic and
        // that decides whom it may displace.
        c.prio = (unsigned)nbcon_default_prio();
        c.spinwait_max_us = kAtomicSpinwaitUs;
        c.allow_unsafe_takeover = unsafe_takeover_allowed;
        nbcon_write_context w = {};
        w.ctxt = &c;
        if (!nbcon_emit_one(&w, true)) return false;
    }
    return true;
}

void flush_all_atomic() {
    for (console* con = console_first(); con; con = console_next(con)) {
        if (!atomic_usable(con)) continue;
        // The target is the next number to be reserved, so it also covers records that are still
        // being written. Reaching one of those makes flush_one_atomic stop with false, and the
        // loop moves on to the next console.
        u64 target = ring_next_reserve_seq(prb);
        while (nbcon_position(con) < target && flush_one_atomic(con, target)) {
            // Nobody else will print what came meanwhile: go on with it.
            if (printk_get_flush_type().nbcon_offload) break;
            // With a target of 120 and three records added during the flush, the target becomes
            // 123 and the loop prints those three as well.
            target = ring_next_reserve_seq(prb);
        }
    }
}

bool any_boot_console() {
    for (console* c = console_first(); c; c = console_next(c))
        if (c->flags & CON_BOOT) return true;
    return false;
}

}  // namespace

// The spin time and the takeover permission stay zero, so this call neither waits for an owner nor
// takes a console in an unsafe region. The record is then left for a later attempt.
bool nbcon_legacy_emit_next(console* con) {
    printk_owner_ctx c = {};
    c.con = con;
    c.prio = (unsigned)nbcon_default_prio();
    nbcon_write_context w = {};
    w.ctxt = &c;
    return nbcon_emit_one(&w, true);
}

extern "C" {

int nbcon_default_prio() {
    // Panic is tested first because it may strike inside an emergency section, and it must then
    // outrank that section.
    if (panic_on_this_cpu_test()) return NBCON_PRIO_PANIC;
    return emergency_nesting ? NBCON_PRIO_EMERGENCY : NBCON_PRIO_NORMAL;
}

// Rebuilds the 64-bit number from its stored low 32 bits, taking it to lie within 2^31 of the
// ring's first record. With first 0x100000005, a stored 0xfffffffe differs by 7 and gives
// 0xfffffffe, while a stored 8 differs by -3 and gives 0x100000008.
u64 nbcon_position(const console* con) {
    u64 first = ring_first_seq(prb);
    u32 low = __atomic_load_n(&con->nbcon_next_seq, __ATOMIC_ACQUIRE);
    return first - (s64)(s32)((u32)first - low);
}

void nbcon_set_position(console* con, u64 seq) {
    u64 first = ring_first_seq(prb);
    if (seq < first) seq = first;
    __atomic_store_n(&con->nbcon_next_seq, (u32)seq, __ATOMIC_RELEASE);
}

// Tries three ways in order: take a console that is free or held by a less urgent owner, ask an
// owner on another CPU to hand it over, and in the final panic flush seize it. On success the
// context gets its buffers and position.
bool nbcon_acquire(printk_owner_ctx* c) {
    console* con = c->con;
    u32 cur = state_load(con);
    for (;;) {
        if (panic_in_progress_elsewhere()) return false;
        // An equal priority is refused, and so is a context no more urgent than one already
        // waiting. With a normal owner and an emergency request, a second emergency context fails
        // here while a panic goes on.
        if (state_prio(cur) >= c->prio || state_req(cur) >= c->prio) return false;
        if (cur & NBCON_STATE_UNSAFE) break;
        u32 keep = cur & NBCON_STATE_UNSAFE_TAKEOVER;
        if (state_cas(con, &cur, state_make(c->prio, 0, keep ? keep | NBCON_STATE_UNSAFE : 0, this_cpu())))
            goto acquired;
    }
    // An owner on this CPU was interrupted by the present context and cannot run until it returns,
    // so spinning for it would be useless.
    if (state_cpu(cur) != this_cpu() && !(cur & NBCON_STATE_UNSAFE_TAKEOVER) && c->spinwait_max_us &&
        acquire_handover(c, cur))
        goto acquired;
    if (!c->allow_unsafe_takeover || c->prio != NBCON_PRIO_PANIC) return false;
    cur = state_load(con);
    for (;;) {
        // Replaces the word whoever owns it. Both marks are set because the device may have been
        // left in the middle of an operation, and nbcon_release keeps them.
        u32 flags = NBCON_STATE_UNSAFE | NBCON_STATE_UNSAFE_TAKEOVER;
        if (state_cas(con, &cur, state_make(NBCON_PRIO_PANIC, 0, flags, this_cpu()))) break;
    }
acquired:
    c->pbufs = panic_on_this_cpu_test() ? &panic_pbufs : con->print_buffers;
    // Read after ownership is gained, so that records the previous owner finished are not printed
    // again.
    c->seq = nbcon_position(con);
    return true;
}

// Leaves the word alone when the console was already lost, so it may be called again after
// can_proceed has released it. The request bits are kept because the waiting context looks for its
// own request in them.
void nbcon_release(printk_owner_ctx* c) {
    console* con = c->con;
    u32 cur = state_load(con);
    while (is_owner(c, cur)) {
        u32 keep = cur & NBCON_STATE_UNSAFE_TAKEOVER;
        if (state_cas(con, &cur, state_make(NBCON_PRIO_NONE, state_req(cur), keep ? keep | NBCON_STATE_UNSAFE : 0, 0)))
            break;
    }
    c->pbufs = nullptr;
}

// Enters or leaves an unsafe region; false means the console is gone and the caller must stop
// touching the device. Leaving is also the moment when a waiting request is served, through the
// can_proceed check on the new state.
bool nbcon_set_unsafe(nbcon_write_context* w, bool unsafe) {
    printk_owner_ctx* c = w->ctxt;
    u32 cur = state_load(c->con);
    bool ok;
    for (;;) {
        if (!can_proceed(c, cur)) {
            ok = false;
            break;
        }
        // After an unsafe takeover the console never becomes safe again.
        if (!unsafe && (cur & NBCON_STATE_UNSAFE_TAKEOVER)) {
            ok = true;
            break;
        }
        u32 next = unsafe ? (cur | NBCON_STATE_UNSAFE) : (cur & ~NBCON_STATE_UNSAFE);
        if (state_cas(c->con, &cur, next)) {
            ok = can_proceed(c, next);
            break;
        }
    }
    // The buffer may now belong to another context. nbcon_print_one also looks for this null after
    // the driver's hook to learn that the console was lost during the write.
    if (!ok) w->outbuf = nullptr;
    return ok;
}

// Formatting and bookkeeping run in unsafe regions, because a takeover there would leave shared
// buffers or counters half changed. The write itself runs outside, so a more urgent context can
// step in unless the driver marks a region of its own.
bool nbcon_print_one(nbcon_write_context* w, bool use_atomic) {
    printk_owner_ctx* c = w->ctxt;
    console* con = c->con;
    c->backlog = false;
    if (!c->pbufs || !nbcon_set_unsafe(w, true)) return false;
    char* text = c->pbufs->text;
    char* out = c->pbufs->out;
    printk_info info;
    ring_record r = {&info, text, PRINTKRB_RECORD_MAX};
    u64 seq = c->seq;
    if (!ring_read_valid(prb, &seq, &r, nullptr)) {
        nbcon_set_unsafe(w, false);
        return false;
    }
    c->backlog = true;
    // ring_read_valid skips to the next readable record. If 100 was wanted and 104 was found, four
    // are lost, and with 2 not yet reported the count becomes 6.
    u32 dropped = con->dropped + (u32)(seq - c->seq);
    if (info.text_len > PRINTKRB_RECORD_MAX) info.text_len = PRINTKRB_RECORD_MAX;
    bool force = info.record_flags() & rec_flag_force_console;
    size_t len = 0;
    // With a console level of 7, levels 0 to 6 are printed and 7 is not. A suppressed record
    // leaves len at 0 but still moves the position past it.
    if (ignore_loglevel || force || (int)info.log_level() < console_loglevel) {
        bool ext = con->flags & CON_EXTENDED;
        if (ext)
            len = record_format_ext(&info, text, out, CONSOLE_LOG_MAX);
        else
            len = record_format_text(&info, text, out, CONSOLE_LOG_MAX, console_msg_format & 1, time_prefix_on);
        char note[64];
        // The extended form has no room for a note, but it carries the sequence number, in which a
        // reader can see the gap.
        if (dropped && !ext) {
            snprintf(note, sizeof(note), "** %lu printk messages dropped **\n", (unsigned long)dropped);
            console_prepend_note(out, &len, note);
            dropped = 0;
        }
        // A record begun by a context that lost the console is printed
        // again whole, marked so that the reader sees why.
        if (seq == con->prev_seq)
            console_prepend_note(out, &len, "** replaying previous printk message **\n");
        else
            con->prev_seq = seq;
    }
    if (!nbcon_set_unsafe(w, false)) return false;
    if (len) {
        w->outbuf = out;
        w->len = (unsigned)len;
        w->unsafe_takeover = state_load(con) & NBCON_STATE_UNSAFE_TAKEOVER;
        if (use_atomic)
            con->atomic_write(con, w);
        else
            con->thread_write(con, w);
        if (!w->outbuf) {
            nbcon_release(c);
            return false;
        }
    }
    // Fails when the console was taken during the write. The position then stays put and the new
    // owner prints this record again, with the replay note.
    if (!nbcon_set_unsafe(w, true)) return false;
    // Stored only after the write went through, so a drop note lost with the console is made
    // again.
    con->dropped = dropped;
    // nbcon_set_position does not take ownership and may have moved the position during the write.
    // The exchange then fails and the newly set position is kept.
    u32 expect = (u32)c->seq;
    if (__atomic_compare_exchange_n(&con->nbcon_next_seq, &expect, (u32)(seq + 1), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        c->seq = seq + 1;
    else
        c->seq = nbcon_position(con);
    return nbcon_set_unsafe(w, false);
}

// Prints one record with the console held just for that time. Atomic callers switch interrupts
// off; the thread holds the driver's device lock instead, which is taken before the ownership and
// dropped after it.
bool nbcon_emit_one(nbcon_write_context* w, bool use_atomic) {
    printk_owner_ctx* c = w->ctxt;
    console* con = c->con;
    bool progress = false;
    unsigned long flags = 0;
    if (use_atomic)
        local_irq_save(flags);
    else
        con->lock_device(con, &con->device_context);
    if (nbcon_acquire(c)) {
        progress = nbcon_print_one(w, use_atomic);
        nbcon_release(c);
    }
    if (use_atomic)
        local_irq_restore(flags);
    else
        con->unlock_device(con, con->device_context);
    return progress;
}

int nbcon_setup(console* con) {
    // The atomic hook is not required here. Without it the console is passed over by the atomic
    // flushes and relies on its thread.
    if (!con->thread_write || !con->lock_device || !con->unlock_device) {
        WARN(1, "console [%s%d] lacks the hooks of a no-lock console\n", con->name, con->index);
        return -22;
    }
    con->owner_state = 0;
    con->prev_seq = ~0ull;
    // Read back by nbcon_position this is the first record plus 2^31, far ahead of the log, so
    // nothing counts as pending until nbcon_set_position gives a real position.
    con->nbcon_next_seq = (u32)ring_first_seq(prb) - 0x80000000u;
    con->printer_thread = nullptr;
    init_waitqueue_head(&con->thread_wait);
    init_irq_work(&con->wake_work, wake_work_fn);
    if (con->flags & CON_BOOT) {
        con->print_buffers = &printk_shared_pbufs;
    } else {
        con->print_buffers = (printk_buffers*)kmalloc(sizeof(printk_buffers), GFP_KERNEL);
        if (!con->print_buffers) {
            printk(KERN_ERR "%s%sconsole [%s%d] failed to allocate printing buffer\n", "", "", con->name,
                   con->index);
            return -12;
        }
    }
    // While a boot console is registered no thread is started. printer_threads_check does that
    // later, once the boot consoles are gone.
    if (printer_threads_allowed && !any_boot_console()) {
        int err = thread_start(con);
        if (err) {
            kfree(con->print_buffers);
            con->print_buffers = nullptr;
            return err;
        }
        printer_threads_running = true;
    }
    return 0;
}

void nbcon_teardown(console* con) {
    if (printer_threads_running) {
        // The thread must have ended before the buffers are freed below, since it formats records
        // into them.
        thread_stop(con);
        bool any = false;
        for (console* c = console_first(); c; c = console_next(c))
            if (c->flags & CON_NBCON) any = true;
        if (!any) printer_threads_running = false;
    }
    con->owner_state = 0;
    // Boot consoles use the shared static buffers, which must not be freed.
    if (!(con->flags & CON_BOOT)) kfree(con->print_buffers);
    con->print_buffers = nullptr;
}

void printer_threads_check() {
    if (!printer_threads_allowed) return;
    bool any = false;
    for (console* c = console_first(); c; c = console_next(c))
        if (c->flags & CON_NBCON) any = true;
    if (any_boot_console() || !any) {
        printer_threads_running = false;
        return;
    }
    console* failed = nullptr;
    for (console* c = console_first(); c; c = console_next(c)) {
        // Consoles that already have a thread are skipped, so this check can be repeated whenever
        // the set of consoles changes.
        if (!(c->flags & CON_NBCON) || c->printer_thread) continue;
        if (thread_start(c)) {
            printk(KERN_ERR "%s%sconsole [%s%d] failed to start printing thread\n", "", "", c->name, c->index);
            failed = c;
        }
    }
    printer_threads_running = true;
    // Removing checks again, so one failed console at a time is enough.
    if (failed) {
        console_remove_driver(failed);
        return;
    }
    nbcon_wake_threads();
}

void printer_threads_allow() {
    printer_threads_allowed = true;
    printer_threads_check();
}

void printer_threads_shutdown() {
    // The threads are stopped where the context may sleep; from atomic
    // contexts they simply lose the console to the flush below.
    if (!preempt_count() && !irqs_disabled()) {
        for (console* c = console_first(); c; c = console_next(c)) thread_stop(c);
    }
    printer_threads_running = false;
    flush_all_atomic();
}

bool nbcon_printer_threads_running() { return printer_threads_running; }

void nbcon_wake_threads() {
    if (!printer_threads_running) return;
    for (console* c = console_first(); c; c = console_next(c))
        if ((c->flags & CON_NBCON) && c->printer_thread) irq_work_queue(&c->wake_work);
}

void nbcon_flush_pending() { flush_all_atomic(); }

bool nbcon_console_atomic_usable(const console* con) { return (con->flags & CON_NBCON) && atomic_usable(con); }

// Prints one console atomically up to the newest record, trying again for
// up to timeout_ms while another context holds it.
bool nbcon_flush_console(console* con, unsigned timeout_ms) {
    const unsigned long end = jiffies + msecs_to_jiffies(timeout_ms);
    for (;;) {
        // Fetched again in each round, so records that arrive meanwhile are printed too. The time
        // limit is looked at only after a failed attempt, which means that even a timeout of 0
        // makes one try.
        const u64 target = ring_next_reserve_seq(prb);
        if (nbcon_position(con) >= target) return true;
        if (flush_one_atomic(con, target)) continue;
        if (time_after(jiffies, end)) return false;
        udelay(100);
    }
}

void nbcon_flush_unsafe() {
    unsafe_takeover_allowed = true;
    flush_all_atomic();
    unsafe_takeover_allowed = false;
}

// Preemption stays off for the whole section so that the nesting count keeps belonging to this
// CPU. Only the outermost entry counts the CPU.
void printk_emergency_enter() {
    preempt_disable();
    if (!emergency_nesting++) __atomic_add_fetch(&emergency_cpus, 1, __ATOMIC_RELAXED);
}

void printk_emergency_exit() {
    if (WARN_ON_ONCE(!emergency_nesting)) {
        preempt_enable();
        return;
    }
    if (!--emergency_nesting) {
        if (WARN_ON_ONCE(!emergency_cpus)) {
        } else if (!__atomic_sub_fetch(&emergency_cpus, 1, __ATOMIC_RELAXED) &&
                   printk_get_flush_type().nbcon_offload) {
            nbcon_wake_threads();
        }
    }
    preempt_enable();
}

}  // extern "C"

// Consoles registered before this initcall have no thread yet; the check made here gives them one.
static int printer_threads_start() {
    printer_threads_allow();
    return 0;
}
__define_initcall(printer_threads_start, 1);
