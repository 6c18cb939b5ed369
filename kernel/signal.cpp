// Signal records, queues and sending: every signal ends in
// signal_queue_locked under the target's signal lock.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/init.h>
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/signal.h>
#include <orvex/posix_timers.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/wait.h>

#define TASK_STOPPED_STATE __TASK_STOPPED
#define TASK_TRACED_STATE __TASK_TRACED
#define PF_KTHREAD_FLAG PF_KTHREAD

int print_fatal_signals;
// Fault reports of user programs that have no handler for their signal.
int show_unhandled_signals = 1;

static const ctl_table signal_sysctl_table[] = {
    {"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
static const ctl_table signal_debug_table[] = {
    {"exception-trace", &show_unhandled_signals, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
static int signal_sysctl_init() {
    sysctl_register_or_warn("kernel", signal_sysctl_table, "signal_sysctl_table", 1);
    sysctl_register_or_warn("debug", signal_debug_table, "signal_debug_table", 1);
    return 0;
}
__define_initcall(signal_sysctl_init, 4);

// Base 0 lets the number be given in decimal, in octal with a leading 0 or in hex with 0x. Text
// that holds no number gives 0, which leaves the reports off. Returning 1 marks the option as
// consumed.
static int print_fatal_signals_setup(char* str) {
    print_fatal_signals = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("print-fatal-signals=", print_fatal_signals_setup);

// Filled by position, so each value must stay in step with the field order of
// process_signal_state. The thread list is tied by hand: its head points both ways at
// init_task.thread_node, so a walk finds exactly one thread before any is created.
process_signal_state init_signals = {
    ATOMIC_INIT(1), ATOMIC_INIT(1), __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit), 0, 1, 1,
    {&init_task.thread_node, &init_task.thread_node}, &init_task,
    {LIST_HEAD_INIT(init_signals.shared_pending.list), {}}, 0, nullptr, 0, 0, nullptr,
    LIST_HEAD_INIT(init_signals.multiprocess), LIST_HEAD_INIT(init_signals.ignored_posix_timers),
    LIST_HEAD_INIT(init_signals.posix_timers),
    0, 0, 0, 0, {nullptr, &init_struct_pid, &init_struct_pid, &init_struct_pid}, 0, nullptr,
    {{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
     {8388608, RLIM_INFINITY}, {0, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {0, 0}, {1024, 4096},
     {8388608, 8388608}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {0, 0},
     {819200, 819200}, {0, 0}, {0, 0}, {RLIM_INFINITY, RLIM_INFINITY}},
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // the times and counters
    {}, {}, 0, 0, {}, 0, 0, false, nullptr, nullptr, {}, nullptr,
};

signal_handler_table init_sighand = {ATOMIC_INIT(1), __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh), {}};

static kmem_cache* sigqueue_cachep;

extern "C" long restart_not_possible(restart_block*) { return -EINTR; }

extern "C" void signals_init() {
    // SLAB_PANIC halts the boot if the cache can't be made, so the send path uses sigqueue_cachep
    // without testing it. This has to run before the first signal that needs a record.
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(queued_signal), 0, SLAB_PANIC, nullptr);
}

// ---- layouts and user copies ----

static int sig_code_limit(int sig) {
    // The highest si_code that has a meaning of its own for each signal. The default of 0 makes a
    // test of a positive code against the limit fail, so such a signal has no specific codes.
    switch (sig) {
    case SIGILL: return 11;
    case SIGTRAP: return 6;
    case SIGBUS: return 5;
    case SIGFPE: return 15;
    case SIGSEGV: return 10;
    case SIGCHLD: return 6;
    case SIGPOLL: return 6;
    case SIGSYS: return 2;
    default: return 0;
    }
}

// Decides which member of the record's union is in use, from signal and code together.
// signal_send_locked relies on the answer before it touches the pid and uid, so a wrong layout
// would have it rewrite part of an address or another payload.
extern "C" int siginfo_layout_of(int sig, int code) {
    // Codes outside 1 to SI_KERNEL-1 mean the same for every signal, so the signal number isn't
    // looked at here. SI_USER is 0 and ends as SIL_KILL, while a negative code such as SI_TKILL
    // ends as SIL_RT.
    if (code < 1 || code >= SI_KERNEL) {
        if (code == SI_TIMER) return SIL_TIMER;
        if (code == SI_SIGIO) return SIL_POLL;
        if (code < 0) return SIL_RT;
        return SIL_KILL;
    }
    // The single codes with extra fields are picked out before the general switch. SIGSEGV with
    // code 3 gives SIL_FAULT_BNDERR, while code 1 falls through to plain SIL_FAULT.
    if (sig_specific_codes(sig) && code <= sig_code_limit(sig)) {
        if (sig == SIGBUS && (code == 4 || code == 5)) return SIL_FAULT_MCEERR;
        if (sig == SIGSEGV && code == 3) return SIL_FAULT_BNDERR;
        if (sig == SIGSEGV && code == 4) return SIL_FAULT_PKUERR;
        if (sig == SIGTRAP && code == 6) return SIL_FAULT_PERF_EVENT;
        switch (sig) {
        case SIGCHLD: return SIL_CHLD;
        case SIGPOLL: return SIL_POLL;
        case SIGSYS: return SIL_SYS;
        default: return SIL_FAULT;
        }
    }
    // Reached by signals without codes of their own and by codes above the limit. SIGBUS with code
    // 6 exceeds its limit of 5 and is read as SIL_POLL; SIGSEGV with code 11 becomes SIL_KILL.
    return code <= 6 ? SIL_POLL : SIL_KILL;
}

extern "C" int siginfo_copy_to_user(user_ptr<void> uinfo, const signal_info* info) {
    // The user's structure is longer than the kernel's record. The rest is written as zeros so
    // that no stale bytes stay there, and so that a record handed back unchanged passes
    // siginfo_check_user_tail.
    static const u8 zeros[SIGINFO_USER_SIZE - sizeof(signal_info)] = {};
    if (copy_to_user(uinfo, info, sizeof(*info))) return -EFAULT;
    if (copy_to_user(user_ptr_cast<u8>(uinfo) + sizeof(*info), zeros, sizeof(zeros))) return -EFAULT;
    return 0;
}

// Tells whether the kernel knows all the fields that go with this code. SI_ASYNCNL is tested by
// name because it lies outside the run from -7 to 0.
static bool known_layout(const signal_info* info) {
    int code = info->si_code, sig = info->si_signo;
    if (code == SI_KERNEL) return true;
    if ((code >= -7 && code <= 0) || code == SI_ASYNCNL) return true;
    if (sig_specific_codes(sig)) return code >= 1 && code <= sig_code_limit(sig);
    return code >= 1 && code <= 6;
}

// The kernel keeps only the first sizeof(*info) bytes. For a code it doesn't know, a nonzero byte
// beyond them would be lost silently, so the record is refused with -E2BIG; for known codes the
// tail is not even read.
extern "C" int siginfo_check_user_tail(const signal_info* info, user_ptr<const void> uinfo) {
    if (known_layout(info)) return 0;
    for (unsigned i = sizeof(*info); i < SIGINFO_USER_SIZE; i++) {
        u8 b;
        if (copy_from_user(&b, user_ptr_cast<const u8>(uinfo) + i, 1)) return -EFAULT;
        if (b) return -E2BIG;
    }
    return 0;
}

extern "C" int siginfo_copy_from_user(signal_info* info, user_ptr<const void> uinfo) {
    // The record is already filled in when the tail check fails, so a caller must go by the return
    // value and not by the contents of info.
    if (copy_from_user(info, uinfo, sizeof(*info))) return -EFAULT;
    return siginfo_check_user_tail(info, uinfo);
}

// ---- locking and waking ----

extern "C" signal_handler_table* task_sighand_lock(task_struct* t, unsigned long* flags) {
    // Taking this lock means turning off interrupts and preemption on the current CPU; no lock
    // word is involved. The table pointer is read first, and a null one ends the attempt with
    // nullptr, interrupts as they were and flags unset, so the caller must not unlock then.
    for (;;) {
        rcu_read_lock();
        signal_handler_table* sh = READ_ONCE(t->sighand);
        if (!sh) {
            rcu_read_unlock();
            return nullptr;
        }
        *flags = arch_local_irq_save();
        preempt_disable();
        // The table may have been replaced or dropped between the first read and the moment
        // interrupts went off. On a mismatch everything is undone in reverse order and the loop
        // starts again with the new pointer.
        if (sh == READ_ONCE(t->sighand)) {
            rcu_read_unlock();
            return sh;
        }
        preempt_enable_no_resched();
        arch_local_irq_restore(*flags);
        rcu_read_unlock();
    }
}

extern "C" void task_sighand_unlock(task_struct*, unsigned long* flags) {
    // Preemption is counted down without rescheduling because interrupts are still off here. The
    // check for a due reschedule comes after the flags are restored, and only if no outer section
    // still holds the count.
    preempt_enable_no_resched();
    arch_local_irq_restore(*flags);
    if (preempt_count() == 0) preempt_count_zero_check();
}

// The flag is set before the wake-up, so a task that leaves its sleep already finds a signal
// pending. TASK_INTERRUPTIBLE is added to whatever states the caller asks for.
extern "C" void signal_wake_task(task_struct* t, unsigned int states) {
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    task_wake_in_state(t, states | TASK_INTERRUPTIBLE);
}

extern "C" void signal_wake_task_fatal(task_struct* t, bool fatal) {
    unsigned states = 0;
    // A fatal wake also reaches killable sleeps and traced stops, and it clears the stop bits
    // first so the task doesn't count as stopped once it runs. A task frozen by its tracer keeps
    // its bits and gets only the ordinary wake.
    if (fatal && !(t->jobctl & jc_tracer_frozen)) {
        t->jobctl &= ~(jc_stopped | jc_traced);
        states = TASK_WAKEKILL | TASK_TRACED_STATE;
    }
    signal_wake_task(t, states);
}

// Sets the pending flag but never clears it: false only says that nothing unblocked was found.
// Callers clear the flag themselves, and only for the current task. A pending SIGTERM that is
// blocked does not count, in either the thread's own or the shared set.
extern "C" bool signal_recalc_task(task_struct* t) {
    if ((t->jobctl & (jc_pending_mask | jc_trap_freeze)) ||
        (t->pending.signal.sig[0] & ~t->blocked.sig[0]) || (t->pending.signal.sig[1] & ~t->blocked.sig[1]) ||
        (t->signal && ((t->signal->shared_pending.signal.sig[0] & ~t->blocked.sig[0]) ||
                       (t->signal->shared_pending.signal.sig[1] & ~t->blocked.sig[1])))) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return true;
    }
    return false;
}

extern "C" void recalc_sigpending() {
    if (!signal_recalc_task(current)) clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

// ---- queues ----

extern "C" void queued_signal_free(queued_signal* q) {
    // A preallocated record is embedded in its posix_timer and did not come from the slab cache.
    // It is left alone here and keeps its charge until timer_signal_record_unlink.
    if (q->flags & SIGQUEUE_PREALLOC) return;
    if (q->ucounts) {
        ucounts_rlimit_put(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
        q->ucounts = nullptr;
    }
    kmem_cache_free(sigqueue_cachep, q);
}

extern "C" void signal_queue_flush(signal_pending_queue* q) {
    sigemptyset(&q->signal);
    while (!list_empty(&q->list)) {
        queued_signal* e = list_first_entry(&q->list, queued_signal, list);
        // Unlinking with re-initialisation matters for timer records, which outlive the flush: an
        // empty link is how timer_signal_send sees that the record is not queued.
        list_del_init(&e->list);
        queued_signal_free(e);
    }
}

// A deleted or one-shot timer's record is simply dropped; a periodic
// one waits on the ignored list for a handler.
static void timer_signal_record_park(queued_signal* q, process_signal_state* sig) {
    // Stepping from record to timer is valid only for an embedded record, which is why
    // signal_flush_mask checks both SIGQUEUE_PREALLOC and SI_TIMER before it calls this.
    posix_timer* t = container_of(q, posix_timer, sigq);
    if (t->deleted || !t->periodic_sent) return;
    list_add(&t->ignored_link, &sig->ignored_posix_timers);
}

// Removes the masked signals from one queue, both bits and records. With SIGCONT and SIGTERM
// pending and a mask of SIGCONT, SIGTERM keeps its bit and its record. If no masked bit is set,
// the list is not walked at all.
extern "C" void signal_flush_mask(task_struct* t, const signal_set* mask, signal_pending_queue* q) {
    signal_set m;
    sigandsets(&m, mask, &q->signal);
    if (sigisemptyset(&m)) return;
    sigandnsets(&q->signal, &q->signal, mask);
    queued_signal *e, *n;
    list_for_each_entry_safe(e, n, &q->list, list) {
        if (sigismember(mask, e->info.si_signo)) {
            list_del_init(&e->list);
            if ((e->flags & SIGQUEUE_PREALLOC) && e->info.si_code == SI_TIMER && t->signal)
                timer_signal_record_park(e, t->signal);
            else queued_signal_free(e);
        }
    }
}

static void print_dropped_signal(int sig) {
    static DEFINE_RATELIMIT_STATE(dropped_rs, 5 * 100, 10);
    // The switch is tested before the rate limiter, so messages that are turned off don't use up
    // its allowance.
    if (!print_fatal_signals) return;
    if (!___ratelimit(&dropped_rs, "print_dropped_signal")) return;
    pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
            task_pid_nr_ns(current, &init_pid_ns), sig);
}

// Counts one pending signal against the target's user and returns the counts to be released later,
// or null if the charge was refused. A caller that gets a pointer owns that charge and must store
// it in a record or put it back.
static user_counts* signal_queue_charge_user(task_struct* t, int sig, bool override) {
    rcu_read_lock();
    user_counts* uc = READ_ONCE(t->real_cred)->ucounts;
    long n = ucounts_rlimit_get(uc, UCOUNT_RLIMIT_SIGPENDING, override);
    rcu_read_unlock();
    if (!n) return nullptr;
    // The count is raised first and compared afterwards. With a limit of 2 and two signals queued,
    // n is 3, so the charge is taken back; reaching the limit exactly is allowed. Override skips
    // the comparison.
    if (!override && (unsigned long)n > READ_ONCE(t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)) {
        ucounts_rlimit_put(uc, UCOUNT_RLIMIT_SIGPENDING);
        print_dropped_signal(sig);
        return nullptr;
    }
    return uc;
}

// ---- permission ----

static bool kill_ok_by_cred(task_struct* t) {
    const cred* s = current_cred();
    const cred* tc = READ_ONCE(t->real_cred);
    // The sender's effective or real uid must match the target's saved or real uid. The target's
    // effective uid is not considered; CAP_KILL in the target's user namespace is the last resort.
    return s->euid == tc->suid || s->euid == tc->uid || s->uid == tc->suid || s->uid == tc->uid ||
           ns_capable(tc->user_ns, CAP_KILL);
}

static bool si_fromuser(const signal_info* info) {
    // SEND_NO_INFO and SEND_PRIVATE are marker values and not records, so both have to be ruled
    // out before si_code is read.
    return info == SEND_NO_INFO || (info != SEND_PRIVATE && info->si_code <= 0);
}

// Returns 0 at the first rule that permits the send. Signals from the kernel itself and signals
// within one process need no credential check.
extern "C" int signal_kill_permission(int sig, signal_info* info, task_struct* t) {
    if (!valid_signal(sig)) return -EINVAL;
    if (!si_fromuser(info)) return 0;
    if (same_thread_group(current, t)) return 0;
    if (kill_ok_by_cred(t)) return 0;
    // SIGCONT may go to any process in the sender's session whatever its user, so that a shell can
    // resume jobs that run under another uid.
    if (sig == SIGCONT) {
        pid* sid = t->signal->pids[PIDTYPE_SID];
        if (!sid || sid == current->signal->pids[PIDTYPE_SID]) return 0;
    }
    return -EPERM;
}

// ---- the core ----

static bool sig_handler_ignored(unsigned long handler, int sig) {
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool signal_is_ignored(task_struct* t, int sig, bool force) {
    // A blocked signal must stay pending even if it is ignored now, since the handler may change
    // before it is unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
    // A tracer gets to see signals its tracee would ignore; SIGKILL is not held for it.
    if (t->ptrace && sig != SIGKILL) return false;
    unsigned long handler = t->sighand->action[sig - 1].handler;
    // This comes before force is looked at, so SIGKILL and SIGSTOP are dropped for the first
    // process however they are sent.
    if (task_tgid_nr_ns(t, &init_pid_ns) == 1 && sig_kernel_only(sig)) return true;
    // An unkillable process loses every signal left at its default action, except a forced SIGKILL
    // or SIGSTOP. SIGTERM without a handler is therefore dropped even when forced.
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    if ((t->process_flags & PF_KTHREAD_FLAG) && handler == SIG_KTHREAD_KERNEL && !force) return true;
    return sig_handler_ignored(handler, sig);
}

static void for_each_thread_of(task_struct* t, void (*fn)(task_struct*, void*), void* arg) {
    process_signal_state* sig = t->signal;
    task_struct* th;
    list_for_each_entry(th, &sig->thread_head, thread_node) fn(th, arg);
}

extern "C" void signal_set_stop_flags(process_signal_state* sig, unsigned int flags) {
    WARN_ON(sig->flags & SIGNAL_GROUP_EXIT);
    // Only the stop bits are replaced; the other flags of the process are kept.
    sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

extern "C" void jobctl_clear_trapping(task_struct* t) {
    if (t->jobctl & jc_trapping) {
        // The bit is cleared before the wake-up, so a waiter that checks it again finds it gone
        // and doesn't go back to sleep.
        t->jobctl &= ~jc_trapping;
        wake_up_bit(&t->jobctl, 21);
    }
}

extern "C" void jobctl_clear_pending(task_struct* t, unsigned long mask) {
    // The consume and dequeued bits describe a pending stop and would be stale without it. Once no
    // pending bit is left, anyone waiting for the trap is released as well.
    if (mask & jc_stop_pending) mask |= jc_stop_consume | jc_stop_dequeued;
    t->jobctl &= ~mask;
    if (!(t->jobctl & jc_pending_mask)) jobctl_clear_trapping(t);
}

extern "C" bool jobctl_set_pending(task_struct* t, unsigned long mask) {
    if (t->signal->flags & SIGNAL_GROUP_EXIT) return false;
    // The old stop signal is wiped before the new one is ORed in, as the two numbers would
    // otherwise mix: 19 OR 20 gives 23.
    if (mask & jc_stop_signal) t->jobctl &= ~jc_stop_signal;
    t->jobctl |= mask;
    if (mask & jc_stop_pending) signal_wake_task(t, 0);
    return true;
}

extern "C" void ptrace_trap_notify(task_struct* t) {
    t->jobctl |= jc_trap_notify;
    // A listening tracee is woken out of its traced state to report again. Any other tracee just
    // gets the pending flag and an interruptible wake.
    signal_wake_task(t, (t->jobctl & jc_listening) ? TASK_TRACED_STATE : 0);
}

// Does the side effects of a signal and then tells whether it should be queued. The side effects
// come first on purpose: SIGCONT resumes a stopped process even if it is ignored or blocked. Must
// run under the target's signal lock.
static bool signal_prepare(int sig, task_struct* p, bool force) {
    process_signal_state* signal = p->signal;
    if (signal->flags & SIGNAL_GROUP_EXIT) {
        // An exiting group takes no more signals. While it is still dumping core, SIGKILL is let
        // through so the dump can be cut short.
        if (signal->core_state) return sig == SIGKILL;
        return false;
    }
    if (sig_kernel_stop(sig)) {
        // Stop signals and SIGCONT cancel each other in the shared queue and in every thread's
        // own, so the later one wins. The mask goes through the void pointer because the callback
        // is a plain function pointer and its lambda can't capture.
        signal_set m = sigmask_of(SIGCONT);
        signal_flush_mask(p, &m, &signal->shared_pending);
        for_each_thread_of(p, [](task_struct* th, void* a) { signal_flush_mask(th, (signal_set*)a, &th->pending); }, &m);
    } else if (sig == SIGCONT) {
        signal_set m{};
        sigaddsetmask(&m, SIG_KERNEL_STOP_MASK);
        signal_flush_mask(p, &m, &signal->shared_pending);
        for_each_thread_of(
            p,
            [](task_struct* th, void* a) {
                signal_flush_mask(th, (signal_set*)a, &th->pending);
                jobctl_clear_pending(th, jc_stop_pending);
                // A seized tracee is not resumed here; it is told to trap again, so its tracer
                // learns of the change. The others lose the stopped bit before they are woken.
                if (!(th->ptrace & PT_SEIZED)) {
                    th->jobctl &= ~jc_stopped;
                    task_wake_in_state(th, TASK_STOPPED_STATE);
                } else {
                    ptrace_trap_notify(th);
                }
            },
            &m);
        unsigned why = 0;
        // A completed stop is reported as continued. If the stop was still under way, say with one
        // of three threads stopped and a count of 2, the stop itself is reported. With neither,
        // the process was running and its flags stay as they are.
        if (signal->flags & SIGNAL_STOP_STOPPED) why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count) why = SIGNAL_CLD_STOPPED;
        if (why) {
            signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !signal_is_ignored(p, sig, force);
}

static bool thread_wants_signal(int sig, task_struct* p) {
    if (sigismember(&p->blocked, sig)) return false;
    if (p->process_flags & PF_EXITING) return false;
    // SIGKILL is accepted before the stopped test, so it can pick a stopped thread. A thread that
    // already has a signal pending is passed over unless it is the current one, which spreads the
    // work.
    if (sig == SIGKILL) return true;
    if (p->jobctl & (jc_stopped | jc_traced)) return false;
    return p == current || !signal_pending(p);
}

static bool sig_fatal(task_struct* t, int sig) {
    return !sig_in_mask(sig, 0x087f0000u) && t->sighand->action[sig - 1].handler == SIG_DFL;
}

static void signal_complete(int sig, task_struct* p, int type) {
    process_signal_state* signal = p->signal;
    task_struct* t;
    // The thread the signal was sent to is preferred. If it can't take the signal and no other
    // thread may, nobody is woken and the signal simply stays pending.
    if (thread_wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDTYPE_PID || signal->nr_threads <= 1) {
        return;
    } else {
        // The search starts after the thread chosen last time and goes once round the ring. With
        // threads A, B and C and curr_target at B, it tests C, A and then B before it gives up.
        t = signal->curr_target ? signal->curr_target : p;
        task_struct* start = t;
        for (;;) {
            list_head* next = t->thread_node.next;
            // The list head lies in the shared signal state and not in a task, so it must be
            // stepped over before container_of is applied.
            if (next == &signal->thread_head) next = next->next;
            t = container_of(next, task_struct, thread_node);
            if (thread_wants_signal(sig, t)) break;
            if (t == start) return;
        }
        signal->curr_target = t;
    }
    // A group already exiting gets here only with SIGKILL during a core
    // dump: that kill must reach every thread's own set, where the dump's
    // writes look for it.
    if (sig_fatal(p, sig) && !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
        // A signal that dumps core is not spread here; its thread is only woken, so that it can
        // dequeue the signal itself with the group still intact.
        if (!sig_kernel_coredump(sig)) {
            // For other fatal signals the whole group is ended at once. The exit code keeps the
            // real signal, 15 for SIGTERM, while each thread gets SIGKILL in its own set and
            // needn't dequeue the original.
            signal->flags = SIGNAL_GROUP_EXIT;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            task_struct* th;
            list_for_each_entry(th, &signal->thread_head, thread_node) {
                jobctl_clear_pending(th, jc_pending_mask);
                sigaddset(&th->pending.signal, SIGKILL);
                signal_wake_task_fatal(th, true);
            }
            return;
        }
    }
    signal_wake_task_fatal(t, sig == SIGKILL);
}

static int pid_nr_of_current_in(task_struct* t) {
    // Gives the sender's process id as the target's namespace sees it, or 0 if the sender is not
    // visible there.
    return task_tgid_nr_ns(current, task_active_pid_ns(t));
}

// Readers and pollers of signalfd files wait on the handler table (a
// table whose queue was never initialised has none).
static void signalfd_readers_wake(task_struct* t) {
    waitqueue_head* sfd = t->sighand ? &t->sighand->signalfd_wqh : nullptr;
    if (sfd && sfd->head.next && waitqueue_active(sfd)) wake_up(sfd);
}

// Must be called with the target's signal lock held. A result of 0 doesn't mean that anything was
// queued: ignored and duplicate signals also return 0.
extern "C" int signal_queue_locked(int sig, signal_info* info, task_struct* t, int type, bool force) {
    if (!signal_prepare(sig, t, force)) return 0;
    signal_pending_queue* pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
    // A standard signal is pending at most once per queue, so a second SIGUSR1 is merged and the
    // first one's record is kept. Real-time signals get a record for each send.
    if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;
    // SIGKILL and signals to kernel threads are carried by the pending bit alone, so neither
    // memory nor a limit can stop them.
    if (sig != SIGKILL && !(t->process_flags & PF_KTHREAD_FLAG)) {
        // Standard signals with a marker or a code of 0 or above skip the limit. SIGTERM from kill
        // has SI_USER, which is 0, and is exempt; from tkill it has a negative code and is
        // counted.
        bool override = sig < SIGRTMIN && (info == SEND_NO_INFO || info == SEND_PRIVATE || info->si_code >= 0);
        user_counts* uc = signal_queue_charge_user(t, sig, override);
        queued_signal* q = nullptr;
        if (uc) {
            // Interrupts are off under the signal lock, so the allocation must not sleep and can
            // fail. The charge already taken is then returned.
            q = (queued_signal*)kmem_cache_alloc(sigqueue_cachep, GFP_ATOMIC);
            if (!q) ucounts_rlimit_put(uc, UCOUNT_RLIMIT_SIGPENDING);
        }
        if (q) {
            INIT_LIST_HEAD(&q->list);
            q->flags = 0;
            q->ucounts = uc;
            list_add_tail(&q->list, &pending->list);
            memset(&q->info, 0, sizeof(q->info));
            if (info == SEND_NO_INFO) {
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                q->info.kill.pid = pid_nr_of_current_in(t);
                rcu_read_lock();
                // The uid is expressed in the target's user namespace; one with no mapping there
                // is replaced by the overflow uid.
                q->info.kill.uid = from_kuid_munged(READ_ONCE(t->real_cred)->user_ns, current_uid());
                rcu_read_unlock();
            } else if (info == SEND_PRIVATE) {
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                q->info = *info;
            }
        } else if (sig >= SIGRTMIN && info != SEND_NO_INFO && info != SEND_PRIVATE && info->si_code != SI_USER) {
            // A real-time signal from a user carries data that a bare bit would lose, so the
            // sender is told to try again. Other signals go on without a record and lose only the
            // details.
            return -EAGAIN;
        }
    }
    sigaddset(&pending->signal, sig);
    // Types above PIDTYPE_TGID address a set of processes. Such a signal is also noted in each
    // entry of multiprocess, where stop signals and SIGCONT cancel each other just as they do in
    // the queues.
    if (type > PIDTYPE_TGID) {
        fork_signal_record* d;
        list_for_each_entry(d, &t->signal->multiprocess, node) {
            if (sig == SIGCONT) sigdelsetmask(&d->signal, SIG_KERNEL_STOP_MASK);
            else if (sig_kernel_stop(sig)) sigdelset(&d->signal, SIGCONT);
            sigaddset(&d->signal, sig);
        }
    }
    signalfd_readers_wake(t);
    signal_complete(sig, t, type);
    return 0;
}

extern "C" int signal_send_locked(int sig, signal_info* info, task_struct* t, int type) {
    bool force = false;
    pid_namespace* tns = task_active_pid_ns(t);
    if (info == SEND_NO_INFO) {
        // A sender with no id in the target's pid namespace comes from outside it, and its signal
        // is forced so that it can kill that namespace's otherwise protected init.
        force = !task_pid_nr_ns(current, tns);
    } else if (info == SEND_PRIVATE) {
        force = true;
    } else {
        int layout = siginfo_layout_of(info->si_signo, info->si_code);
        // Only these layouts hold a sender's pid and uid. In a fault record the same bytes are
        // part of an address and must not be translated.
        if (layout == SIL_KILL || layout == SIL_CHLD || layout == SIL_RT) {
            user_namespace* tuser = READ_ONCE(t->real_cred)->user_ns;
            if (tuser != current_user_ns()) {
                kuid_t k = make_kuid(current_user_ns(), info->kill.uid);
                info->kill.uid = from_kuid_munged(tuser, k);
            }
            force = info->si_code == SI_KERNEL;
            if (!task_pid_nr_ns(current, tns)) {
                info->kill.pid = 0;
                force = true;
            }
        }
    }
    return signal_queue_locked(sig, info, t, type, force);
}

// ---- POSIX-timer signals ----

// Charged like a send of signal -1 by the creator: a creator over its
// pending-signal limit gets no timer.
extern "C" bool timer_signal_record_init(queued_signal* q) {
    user_counts* uc = signal_queue_charge_user(current, -1, false);
    if (!uc) return false;
    // The signal number is zeroed too, so the creator has to fill it in before the first expiry;
    // timer_signal_send uses it to look up the handler.
    memset(&q->info, 0, sizeof(q->info));
    INIT_LIST_HEAD(&q->list);
    q->flags = SIGQUEUE_PREALLOC;
    q->ucounts = uc;
    return true;
}

// The caller holds the signal lock and has made sure that the record is not linked. No duplicate
// test is made, so two timers with the same signal both have their record queued.
extern "C" void signal_queue_timer_record(queued_signal* q, task_struct* t, int type) {
    int sig = q->info.si_signo;
    signal_pending_queue* pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
    list_add_tail(&q->list, &pending->list);
    sigaddset(&pending->signal, sig);
    signalfd_readers_wake(t);
    signal_complete(sig, t, type);
}

// The target of a timer's signal: a thread, or its process's leader.
static task_struct* timer_signal_target(posix_timer* tm) { return pid_first_task(tm->target_pid, tm->target_type); }

// Under the read-side critical section and the target's signal lock. A
// record still queued from an earlier expiry stays as it is.
extern "C" void timer_signal_send(posix_timer* tm) {
    rcu_read_lock();
    task_struct* t = timer_signal_target(tm);
    unsigned long flags;
    if (!t || !task_sighand_lock(t, &flags)) {
        rcu_read_unlock();
        return;
    }
    queued_signal* q = &tm->sigq;
    int sig = q->info.si_signo;
    tm->sigqueue_seq = tm->signal_seq;
    tm->periodic_sent = tm->status == 2;
    // A record can be queued, parked on the ignored list or neither. Both links are tested before
    // any list operation, because adding an entry that is already linked would corrupt the list.
    bool parked = !list_empty(&tm->ignored_link);
    bool linked = !list_empty(&q->list);
    if (!signal_prepare(sig, t, false)) {
        if (!linked) {
            // The signal is ignored: a periodic timer is parked until a handler appears, and one
            // that is no longer periodic is taken off the list.
            if (tm->periodic_sent && !parked) list_add(&tm->ignored_link, &t->signal->ignored_posix_timers);
            else if (!tm->periodic_sent && parked) list_del_init(&tm->ignored_link);
        }
    } else if (!linked) {
        if (parked) list_del_init(&tm->ignored_link);
        signal_queue_timer_record(q, t, tm->target_type);
    }
    task_sighand_unlock(t, &flags);
    rcu_read_unlock();
}

static bool queue_holds_signal(signal_pending_queue* p, int sig) {
    queued_signal* e;
    list_for_each_entry(e, &p->list, list) if (e->info.si_signo == sig) return true;
    return false;
}

extern "C" void timer_signal_record_unlink(posix_timer* tm) {
    queued_signal* q = &tm->sigq;
    unsigned long flags;
    rcu_read_lock();
    task_struct* t = timer_signal_target(tm);
    if (t && task_sighand_lock(t, &flags)) {
        if (!list_empty(&q->list)) {
            list_del_init(&q->list);
            int sig = q->info.si_signo;
            signal_pending_queue* p = tm->target_type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
            // The pending bit is shared by all records of that signal in the queue. If another
            // timer has SIGALRM queued too, the bit must stay or that record would never be found.
            if (!queue_holds_signal(p, sig)) sigdelset(&p->signal, sig);
            if (!signal_recalc_task(t) && t == current) clear_tsk_thread_flag(t, TIF_SIGPENDING);
        }
        task_sighand_unlock(t, &flags);
    }
    rcu_read_unlock();
    {
        // Runs even if the target is gone, since the timer may still be parked. The lock was
        // dropped above, so interrupts are turned off again for the list change.
        irq_save_guard g;
        if (!list_empty(&tm->ignored_link)) list_del_init(&tm->ignored_link);
    }
    if (q->ucounts) {
        ucounts_rlimit_put(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
        // Clearing the pointer keeps a second call from returning the same charge twice.
        q->ucounts = nullptr;
    }
}

// Under the caller's signal lock.
extern "C" void timer_signal_records_requeue(task_struct* t, int sig) {
    posix_timer *tm, *n;
    // The safe form of the walk is needed because matching entries are unlinked on the way. A
    // timer whose target no longer exists just leaves the list.
    list_for_each_entry_safe(tm, n, &t->signal->ignored_posix_timers, ignored_link) {
        if (tm->sigq.info.si_signo != sig) continue;
        list_del_init(&tm->ignored_link);
        if (WARN_ON_ONCE(!list_empty(&tm->sigq.list))) continue;
        task_struct* target = timer_signal_target(tm);
        if (target && target->sighand) signal_queue_timer_record(&tm->sigq, target, tm->target_type);
    }
}

extern "C" int signal_deliver_info(int sig, signal_info* info, task_struct* t, int type) {
    unsigned long flags;
    if (!task_sighand_lock(t, &flags)) return -ESRCH;
    int ret = signal_send_locked(sig, info, t, type);
    task_sighand_unlock(t, &flags);
    return ret;
}

// Makes no permission check, so it suits senders inside the kernel; the signal goes to this one
// thread and not to its process.
extern "C" int signal_send_to_task_info(int sig, signal_info* info, task_struct* t) {
    if (!valid_signal(sig)) return -EINVAL;
    return signal_deliver_info(sig, info, t, PIDTYPE_PID);
}

extern "C" int send_sig(int sig, task_struct* t, int priv) {
    return signal_send_to_task_info(sig, priv ? SEND_PRIVATE : SEND_NO_INFO, t);
}

extern "C" int signal_send_group_checked(int sig, signal_info* info, task_struct* t, int type) {
    rcu_read_lock();
    int ret = signal_kill_permission(sig, info, t);
    rcu_read_unlock();
    // Signal 0 stops after the permission check, which makes it a probe for whether the target
    // exists and may be signalled.
    if (!ret && sig) ret = signal_deliver_info(sig, info, t, type);
    return ret;
}

extern "C" int signal_send_to_pid_type(int sig, signal_info* info, pid* p, int type) {
    for (;;) {
        rcu_read_lock();
        task_struct* t = pid_first_task(p, PIDTYPE_PID);
        int ret = -ESRCH;
        if (t) ret = signal_send_group_checked(sig, info, t, type);
        rcu_read_unlock();
        // If a task was found but the send gave -ESRCH, its handler table went away after the
        // lookup. The pid is looked up again in case another task now holds it, and the loop ends
        // once there is none.
        if (!t || ret != -ESRCH) return ret;
    }
}

extern "C" int signal_send_to_pid_info(int sig, signal_info* info, pid* p) {
    return signal_send_to_pid_type(sig, info, p, PIDTYPE_TGID);
}

extern "C" int signal_send_to_pid(pid* p, int sig, int priv) {
    return signal_send_to_pid_info(sig, priv ? SEND_PRIVATE : SEND_NO_INFO, p);
}

extern "C" int signal_send_to_pgrp_locked(int sig, signal_info* info, pid* pgrp) {
    bool success = false;
    int retval = -ESRCH;
    task_struct* t;
    do_each_pid_task(pgrp, PIDTYPE_PGID, t) {
        int err = signal_send_group_checked(sig, info, t, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    }
    // One accepted send makes the call succeed: results of -EPERM, 0 and -EPERM give 0. If all
    // fail, the last error is returned, and an empty group gives -ESRCH.
    return success ? 0 : retval;
}

extern "C" int signal_send_to_pgrp_info(int sig, signal_info* info, pid* pgrp) {
    preempt_disable();
    int ret = signal_send_to_pgrp_locked(sig, info, pgrp);
    preempt_enable();
    return ret;
}

// The asynchronous-I/O completion of the USB device files: the sender is
// judged by the credentials it had when it asked.
extern "C" int signal_send_to_pid_with_cred(int sig, int errno_value, u32 value, pid* p, const cred* c) {
    if (!valid_signal(sig)) return -EINVAL;
    signal_info info{};
    info.si_signo = sig;
    info.si_errno = errno_value;
    info.si_code = SI_ASYNCIO;
    info.words[0] = value;
    rcu_read_lock();
    int ret = -ESRCH;
    task_struct* t = pid_first_task(p, PIDTYPE_PID);
    if (t) {
        const cred* tc = READ_ONCE(t->real_cred);
        ret = -EPERM;
        // The same uid rules as in kill_ok_by_cred, but with the stored credentials and without
        // the CAP_KILL fallback, because the current task may have nothing to do with the request.
        if (c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid) {
            ret = 0;
            if (sig) {
                unsigned long irq;
                if (task_sighand_lock(t, &irq)) {
                    // signal_send_locked is bypassed since it works out force and the sender's ids
                    // from the current task, which at completion time can be any task.
                    ret = signal_queue_locked(sig, &info, t, PIDTYPE_TGID, false);
                    task_sighand_unlock(t, &irq);
                } else {
                    ret = -ESRCH;
                }
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

extern "C" int signal_send_to_pgrp(pid* pgrp, int sig, int priv) {
    preempt_disable();
    int ret = signal_send_to_pgrp_locked(sig, priv ? SEND_PRIVATE : SEND_NO_INFO, pgrp);
    preempt_enable();
    return ret;
}

extern "C" void signal_info_for_kill(signal_info* info, int sig, int type) {
    // The whole record is cleared because it can be copied out to a user later, and unset bytes
    // would carry old kernel stack contents.
    memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_code = type == PIDTYPE_PID ? SI_TKILL : SI_USER;
    info->kill.pid = task_tgid_vnr(current);
    info->kill.uid = from_kuid_munged(current_user_ns(), current_uid());
}

extern "C" int signal_send_to_thread_checked(int tgid, int pidnr, int sig, signal_info* info) {
    rcu_read_lock();
    int ret = -ESRCH;
    task_struct* t = pid_find_task_current_ns(pidnr);
    // A positive tgid must match the thread's process, which protects against a thread id that was
    // reused elsewhere. With 0 any process will do.
    if (t && (tgid <= 0 || task_tgid_vnr(t) == tgid)) {
        ret = signal_kill_permission(sig, info, t);
        if (!ret && sig) {
            ret = signal_deliver_info(sig, info, t, PIDTYPE_PID);
            // The thread existed when permission was checked and exited before the lock was taken.
            // That counts as a signal delivered just before its death.
            if (ret == -ESRCH) ret = 0;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Every process but init (ids <= 1) and the caller's own.  A refusal by
// every target is reported as -EPERM, not as success.
extern "C" int signal_kill_all(int sig, signal_info* info) {
    int ret = 0, count = 0, refused = 0;
    preempt_disable();
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
            // PIDTYPE_MAX lies above PIDTYPE_TGID, so the signal goes to the shared queue and is
            // noted for forks in progress as well.
            int err = signal_send_group_checked(sig, info, p, PIDTYPE_MAX);
            ++count;
            if (err == -EPERM) refused++;
            else ret = err;
        }
    }
    preempt_enable();
    if (!count) return -ESRCH;
    // With three targets, two refusals and one success, the result is 0; only three refusals out
    // of three give -EPERM. Any other error is kept from the latest target that was not a refusal.
    if (refused == count) return -EPERM;
    return ret;
}

extern "C" long sys_kill(int pidnr, int sig) {
    signal_info info;
    signal_info_for_kill(&info, sig, PIDTYPE_TGID);
    if (pidnr > 0) {
        // The read-side section spans both the lookup and the send, so the pid can't be freed
        // between them.
        rcu_read_lock();
        int ret = signal_send_to_pid_info(sig, &info, pid_lookup_in_current_ns(pidnr));
        rcu_read_unlock();
        return ret;
    }
    if (pidnr == -1) return signal_kill_all(sig, &info);
    // The smallest int has no positive counterpart, so it must be caught before the negation
    // below.
    if (pidnr == (int)0x80000000) return -ESRCH;
    preempt_disable();
    // 0 means the caller's own process group, and a negative number names a group: -5 signals
    // group 5.
    pid* pg = pidnr ? pid_lookup_in_current_ns(-pidnr) : current->signal->pids[PIDTYPE_PGID];
    int ret = signal_send_to_pgrp_locked(sig, &info, pg);
    preempt_enable();
    return ret;
}

static long do_tkill(int tgid, int pidnr, int sig) {
    signal_info info;
    signal_info_for_kill(&info, sig, PIDTYPE_PID);
    return signal_send_to_thread_checked(tgid, pidnr, sig, &info);
}

extern "C" long sys_thread_group_kill(int tgid, int pidnr, int sig) {
    // A tgid of 0 would switch off the process check in signal_send_to_thread_checked, so this
    // call refuses it; sys_thread_kill passes 0 for exactly that effect.
    if (pidnr <= 0 || tgid <= 0) return -EINVAL;
    return do_tkill(tgid, pidnr, sig);
}

extern "C" long sys_thread_kill(int pidnr, int sig) {
    if (pidnr <= 0) return -EINVAL;
    return do_tkill(0, pidnr, sig);
}

// Looking at the thread's own set is enough for a group kill, because signal_complete puts SIGKILL
// into every thread's set.
extern "C" bool task_sigkill_pending(const task_struct* t) { return sigismember(&t->pending.signal, SIGKILL); }
