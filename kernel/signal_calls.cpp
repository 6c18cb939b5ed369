// Signal system calls, blocked masks, actions, the alternate stack, and
// the forced signals and resets other subsystems use.
#include <orvex/kernel_calls.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/pid.h>
#include <orvex/wait.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/proc_fs.h>
#include <orvex/signal.h>
#include <orvex/posix_timers.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Manages a task's signal state: blocked mask, handler table, pending sets and alternate stack,
// plus waiting for signals and sending them with caller-supplied details. System call entries copy
// fixed 32-bit user layouts in, hand kernel structures to workers such as signal_set_action,
// signal_timed_wait and do_sigaltstack, then copy results out. Ordinary mask changes end in
// signal_set_task_blocked, which passes on shared pending signals before it overwrites the mask,
// and forced signals end in signal_force_to_task. Action changes, dequeues and forced sends hold
// the sighand lock. A mask change must be followed by recomputing the pending flag, because that
// flag ends the sleeps here.
template <class P>
static bool user_addr_bad(P p) {
    return user_ptr_addr(p) >= TASK_SIZE;
}

// ---- blocked sets ----

extern "C" void signal_retarget_shared(task_struct* t, const signal_set* which) {
    // Finds other threads to take process-wide signals that t is about to stop accepting. With
    // {10, 12} to place and a thread blocking only 12, that thread takes 10 and the search goes on
    // with {12}. Signals that all candidates block simply stay in the shared queue.
    signal_set retarget;
    sigandsets(&retarget, &t->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget)) return;
    task_struct* th;
    list_for_each_entry(th, &t->signal->thread_head, thread_node) {
        // An exiting thread is passed over because it cannot be relied on to handle the signal.
        if (th == t || (th->process_flags & PF_EXITING)) continue;
        signal_set wants;
        sigandnsets(&wants, &retarget, &th->blocked);
        if (sigisemptyset(&wants)) continue;
        // Keeping only what th blocks removes the signals th can take, so later threads are not
        // woken for the same ones.
        sigandsets(&retarget, &retarget, &th->blocked);
        // A thread whose pending flag is already up needs no second wake; it will look at the
        // shared queue anyway.
        if (!signal_pending(th)) signal_wake_task(th, 0);
        if (sigisemptyset(&retarget)) break;
    }
}

// Runs under the sighand lock. It recomputes the pending flag through recalc_sigpending, which
// takes no task argument, so t has to be the current task, as it is for both callers here.
extern "C" void signal_set_task_blocked(task_struct* t, const signal_set* set) {
    if (signal_pending(t) && t->signal->nr_threads > 1) {
        signal_set newly;
        // Must be computed before t->blocked is overwritten, since it is the new mask minus the
        // old one: blocked {2} changed to {2, 15} gives {15}.
        sigandnsets(&newly, set, &t->blocked);
        signal_retarget_shared(t, &newly);
    }
    t->blocked = *set;
    recalc_sigpending();
}

// Takes the sighand lock itself, so it is called without it. It does not filter the set: keeping
// SIGKILL and SIGSTOP unblocked is up to the caller.
extern "C" void signal_set_blocked_locked(const signal_set* set) {
    task_struct* t = current;
    if (t->blocked.sig[0] == set->sig[0] && t->blocked.sig[1] == set->sig[1]) return;
    unsigned long irq;
    task_sighand_lock(t, &irq);
    signal_set_task_blocked(t, set);
    task_sighand_unlock(t, &irq);
}

extern "C" void signal_set_blocked_mask(const signal_set* set) {
    signal_set s = *set;
    // Signal n is bit n-1 of the first word for n up to 32. The clearing is done on a copy, so the
    // caller's set is unchanged.
    sigdelsetmask(&s, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
    signal_set_blocked_locked(&s);
}

// With {2, 15} blocked and {15} passed, how 0 gives {2, 15}, 1 gives {2} and 2 gives {15}. The old
// mask is written before how is checked, so it is filled in even when -EINVAL comes back. Unlike
// signal_set_blocked_mask, this does not strip SIGKILL and SIGSTOP.
extern "C" int sigprocmask(int how, const signal_set* set, signal_set* oldset) {
    task_struct* t = current;
    if (oldset) *oldset = t->blocked;
    signal_set n;
    switch (how) {
    case 0: sigorsets(&n, &t->blocked, set); break;
    case 1: sigandnsets(&n, &t->blocked, set); break;
    case 2: n = *set; break;
    default: return -EINVAL;
    }
    signal_set_blocked_locked(&n);
    return 0;
}

// A null pointer means no temporary mask and succeeds before the size is looked at. The copy from
// user space precedes all state changes, so -EFAULT leaves the current mask in force.
extern "C" int signal_install_user_mask(user_ptr<const signal_set> uset, size_t size) {
    if (!uset) return 0;
    if (size != sizeof(signal_set)) return -EINVAL;
    signal_set s;
    if (copy_from_user(&s, uset, sizeof(s))) return -EFAULT;
    current->sigmask_flags |= TASK_RESTORE_SIGMASK;
    // The old mask must be saved before signal_set_blocked_mask replaces it, or the restore would
    // bring back the temporary one.
    current->saved_sigmask = current->blocked;
    signal_set_blocked_mask(&s);
    return 0;
}

static void sleep_until_signal() {
    while (!signal_pending(current)) {
        // The state is set before the second check. A signal arriving after that check makes the
        // task runnable again, so schedule() returns instead of missing the wake-up.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Returns with the temporary mask still installed. The flag and saved_sigmask leave the restore to
// the return path, so a signal that only the temporary mask lets through can still be delivered.
extern "C" long signal_suspend_with(const signal_set* set) {
    current->saved_sigmask = current->blocked;
    signal_set_blocked_mask(set);
    sleep_until_signal();
    current->sigmask_flags |= TASK_RESTORE_SIGMASK;
    return -ERESTARTNOHAND;
}

// ---- actions ----

extern "C" int signal_set_action(int sig, const signal_action* act, signal_action* oact) {
    task_struct* t = current;
    if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig))) return -EINVAL;
    signal_action* k = &t->sighand->action[sig - 1];
    unsigned long irq;
    task_sighand_lock(t, &irq);
    if (k->flags & SA_IMMUTABLE) {
        task_sighand_unlock(t, &irq);
        return -EINVAL;
    }
    if (oact) {
        *oact = *k;
        // Only bits in SA_USER_MASK cross this interface, here on the way out and below on the way
        // in.
        oact->flags &= SA_USER_MASK;
    }
    if (act) {
        // Read before the entry is overwritten, because the requeue of timer signals below depends
        // on the previous handler.
        bool was_ignored = k->handler == SIG_IGN;
        *k = *act;
        k->flags &= SA_USER_MASK;
        sigdelsetmask(&k->mask, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
        // Default counts as ignored for signals whose default is to do nothing. Instances already
        // queued are then discarded from the shared queue and from each thread's own, so they
        // cannot surface if a handler is installed later.
        if (k->handler == SIG_IGN || (k->handler == SIG_DFL && sig_kernel_ignore(sig))) {
            signal_set m = sigmask_of(sig);
            signal_flush_mask(t, &m, &t->signal->shared_pending);
            task_struct* th;
            list_for_each_entry(th, &t->signal->thread_head, thread_node) signal_flush_mask(th, &m, &th->pending);
        } else if (was_ignored) {
            timer_signal_records_requeue(t, sig);
        }
    }
    task_sighand_unlock(t, &irq);
    return 0;
}

// User layout: three 32-bit words and an 8-byte mask, 20 bytes in all. Field order is part of the
// interface, and the positional initialisers below rely on it too.
struct user_sigaction {
    u32 handler;
    u32 flags;
    u32 restorer;
    signal_set mask;
};
static_assert(sizeof(user_sigaction) == 20);
// The older layout puts a one-word mask second, so it can describe signals 1 to 32 only.
struct user_old_sigaction {
    u32 handler;
    u32 mask;
    u32 flags;
    u32 restorer;
};
static_assert(sizeof(user_old_sigaction) == 16);

// The old action is copied out after the new one is installed, so -EFAULT from that last step does
// not undo the change.
extern "C" long sys_sigaction(int sig, user_ptr<const user_sigaction> act, user_ptr<user_sigaction> oact, size_t size) {
    if (size != sizeof(signal_set)) return -EINVAL;
    signal_action n, o;
    if (!!act) {
        user_sigaction u;
        if (copy_from_user(&u, act, sizeof(u))) return -EFAULT;
        n = {u.handler, u.flags, u.restorer, u.mask};
    }
    int ret = signal_set_action(sig, !!act ? &n : nullptr, !!oact ? &o : nullptr);
    if (!ret && !!oact) {
        user_sigaction u = {(u32)o.handler, o.flags, (u32)o.restorer, o.mask};
        if (copy_to_user(oact, &u, sizeof(u))) return -EFAULT;
    }
    return ret;
}

extern "C" long sys_sigaction_old(int sig, user_ptr<const user_old_sigaction> act, user_ptr<user_old_sigaction> oact) {
    signal_action n, o;
    if (!!act) {
        user_old_sigaction u;
        if (user_addr_bad(act) || copy_from_user(&u, act, sizeof(u))) return -EFAULT;
        // The second mask word is set to zero, so signals 33 to 64 are not blocked while the
        // handler runs.
        n = {u.handler, u.flags, u.restorer, {{u.mask, 0}}};
    }
    int ret = signal_set_action(sig, !!act ? &n : nullptr, !!oact ? &o : nullptr);
    if (!ret && !!oact) {
        user_old_sigaction u = {(u32)o.handler, o.mask.sig[0], o.flags, (u32)o.restorer};
        if (user_addr_bad(oact) || copy_to_user(oact, &u, sizeof(u))) return -EFAULT;
    }
    return ret;
}

// Installs a one-shot handler: SA_RESETHAND drops it on delivery and SA_NODEFER leaves the signal
// unblocked while it runs. Success returns the previous handler value instead of zero.
extern "C" long sys_signal(int sig, unsigned long handler) {
    signal_action n = {handler, SA_RESETHAND | SA_NODEFER, 0, {}}, o;
    int ret = signal_set_action(sig, &n, &o);
    return ret ? ret : (long)o.handler;
}

extern "C" long sys_sigprocmask(int how, user_ptr<const signal_set> uset, user_ptr<signal_set> uold, size_t size) {
    if (size != sizeof(signal_set)) return -EINVAL;
    // Taken before any change, so the caller gets the previous mask even if both pointers name the
    // same memory.
    signal_set old = current->blocked;
    if (!!uset) {
        signal_set s;
        if (copy_from_user(&s, uset, sizeof(s))) return -EFAULT;
        sigdelsetmask(&s, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
        int err = sigprocmask(how, &s, nullptr);
        if (err) return err;
    }
    if (!!uold && copy_to_user(uold, &old, sizeof(old))) return -EFAULT;
    return 0;
}

// Changes the first mask word only. Starting from a copy of the full mask keeps the blocking of
// signals 33 to 64 as it was.
extern "C" long sys_sigprocmask_old(int how, user_ptr<const u32> uset, user_ptr<u32> uold) {
    u32 old = current->blocked.sig[0];
    if (!!uset) {
        u32 w;
        if (copy_from_user(&w, uset, 4)) return -EFAULT;
        signal_set s = current->blocked;
        switch (how) {
        case 0: s.sig[0] |= w; break;
        case 1: s.sig[0] &= ~w; break;
        case 2: s.sig[0] = w; break;
        default: return -EINVAL;
        }
        signal_set_blocked_mask(&s);
    }
    if (!!uold && copy_to_user(uold, &old, 4)) return -EFAULT;
    return 0;
}

extern "C" long sys_get_blocked_word() { return current->blocked.sig[0]; }
extern "C" long sys_set_blocked_word(u32 mask) {
    long old = current->blocked.sig[0];
    // Unlike sys_sigprocmask_old, this zeroes the second word, so signals 33 to 64 become
    // unblocked.
    signal_set s = {{mask, 0}};
    signal_set_blocked_mask(&s);
    return old;
}

// Merges the thread's own queue with the process-wide one under the lock, then keeps only blocked
// signals; those not blocked are on their way to delivery and are not reported.
static signal_set pending_visible() {
    task_struct* t = current;
    unsigned long irq;
    task_sighand_lock(t, &irq);
    signal_set s;
    sigorsets(&s, &t->pending.signal, &t->signal->shared_pending.signal);
    task_sighand_unlock(t, &irq);
    sigandsets(&s, &s, &t->blocked);
    return s;
}

extern "C" long sys_sigpending(user_ptr<signal_set> uset, size_t size) {
    // A smaller size is accepted and copies just the leading bytes: 4 returns signals 1 to 32.
    if (size > sizeof(signal_set)) return -EINVAL;
    signal_set s = pending_visible();
    return copy_to_user(uset, &s, size) ? -EFAULT : 0;
}
extern "C" long sys_sigpending_old(user_ptr<u32> uset) {
    signal_set s = pending_visible();
    return copy_to_user(uset, &s.sig[0], 4) ? -EFAULT : 0;
}

extern "C" long sys_sigsuspend(user_ptr<const signal_set> uset, size_t size) {
    if (size != sizeof(signal_set)) return -EINVAL;
    signal_set s;
    if (copy_from_user(&s, uset, sizeof(s))) return -EFAULT;
    return signal_suspend_with(&s);
}
extern "C" long sys_sigsuspend_old(u32 mask) {
    signal_set s = {{mask, 0}};
    return signal_suspend_with(&s);
}

extern "C" long sys_pause() {
    sleep_until_signal();
    return -ERESTARTNOHAND;
}

// ---- timed wait ----

// Sleeps interruptibly for `ns` on the high-resolution clock, with the
// task's timer slack; true when woken before the time ran out.
static bool sleep_relative_ns(u64 ns) {
    ktime_t rel = (ktime_t)ns;
    set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
    return sleep_until_hrtime_range(&rel, current->timer_slack_ns, HRTIMER_MODE_REL) != 0;
}

// Returns the signal number taken, -EAGAIN when the time ran out, or -EINTR when the sleep ended
// without a wanted signal. A null timeout waits without limit, and a zero timeout polls once.
extern "C" long signal_timed_wait(const signal_set* which, signal_info* info, const s64* timeout_ns) {
    task_struct* t = current;
    signal_set want = *which;
    sigdelsetmask(&want, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
    // signal_dequeue takes a mask of signals to leave alone, so the wanted set is inverted.
    // SIGKILL and SIGSTOP were removed from it first and therefore cannot be consumed here.
    signal_set mask = {{~want.sig[0], ~want.sig[1]}};
    unsigned long irq;
    int type;
    task_sighand_lock(t, &irq);
    int sig = signal_dequeue(&mask, info, &type);
    bool interrupted = false;
    if (!sig && (!timeout_ns || *timeout_ns != 0)) {
        // Wanted signals are normally blocked and would not wake the sleeper, so they are
        // unblocked for the sleep. With {10, 12} blocked and 10 wanted, the mask becomes {12},
        // while real_blocked records {10, 12}. The flag is recomputed to match the smaller mask.
        t->real_blocked = t->blocked;
        sigandsets(&t->blocked, &t->blocked, &mask);
        recalc_sigpending();
        task_sighand_unlock(t, &irq);
        if (timeout_ns) {
            interrupted = sleep_relative_ns((u64)*timeout_ns);
        } else {
            sleep_until_signal();
            interrupted = true;
        }
        task_sighand_lock(t, &irq);
        // The full mask goes back before the second dequeue and under the same lock hold, so a
        // wanted signal is taken here and not delivered to a handler.
        signal_set_task_blocked(t, &t->real_blocked);
        sigemptyset(&t->real_blocked);
        sig = signal_dequeue(&mask, info, &type);
    }
    task_sighand_unlock(t, &irq);
    if (sig) return sig;
    return interrupted ? -EINTR : -EAGAIN;
}

struct old_timespec {
    s32 sec;
    s32 nsec;
};
struct timespec64_user {
    s64 sec;
    s64 nsec;
};

// The set is checked and read before the time-out: its errors come first.
static long read_wait_set(user_ptr<const signal_set> uset, size_t size, signal_set* s) {
    if (size != sizeof(signal_set)) return -EINVAL;
    return copy_from_user(s, uset, sizeof(*s)) ? -EFAULT : 0;
}

static long timed_wait_finish(const signal_set* s, user_ptr<void> uinfo, const s64* timeout) {
    signal_info info{};
    long r = signal_timed_wait(s, &info, timeout);
    // Details are copied only when a signal was taken; on time-out or interruption the user's
    // buffer is untouched.
    if (r > 0 && !!uinfo && siginfo_copy_to_user(uinfo, &info)) return -EFAULT;
    return r;
}

// Rejects negative parts and nanoseconds of a full second or more, then converts to nanoseconds.
static bool timeout_to_ns(s64 sec, s64 nsec, s64* out) {
    if (sec < 0 || nsec < 0 || nsec > 999999999) return false;
    // Compares the seconds in two 32-bit halves. The limit is 2 * 4294967296 + 633437443 =
    // 9223372035 seconds, which still fits in s64 with 999999999 ns added; anything longer
    // saturates to the largest value instead of overflowing.
    u32 hi = (u32)((u64)sec >> 32), lo = (u32)sec;
    if (hi > 2 || (hi == 2 && lo > 0x25c17d03u)) *out = 0x7fffffffffffffffll;
    else *out = sec * 1000000000ll + nsec;
    return true;
}

extern "C" long sys_sigtimedwait(user_ptr<const signal_set> uset, user_ptr<void> uinfo, user_ptr<const old_timespec> uts, size_t size) {
    signal_set s;
    if (long e = read_wait_set(uset, size, &s)) return e;
    s64 ns;
    if (!!uts) {
        old_timespec ts;
        if (copy_from_user(&ts, uts, sizeof(ts))) return -EFAULT;
        if (!timeout_to_ns(ts.sec, ts.nsec, &ns)) return -EINVAL;
    }
    return timed_wait_finish(&s, uinfo, !!uts ? &ns : nullptr);
}

extern "C" long sys_sigtimedwait_time64(user_ptr<const signal_set> uset, user_ptr<void> uinfo, user_ptr<const timespec64_user> uts, size_t size) {
    signal_set s;
    if (long e = read_wait_set(uset, size, &s)) return e;
    s64 ns;
    if (!!uts) {
        timespec64_user ts;
        if (copy_from_user(&ts, uts, sizeof(ts))) return -EFAULT;
        if (!timeout_to_ns(ts.sec, ts.nsec, &ns)) return -EINVAL;
    }
    return timed_wait_finish(&s, uinfo, !!uts ? &ns : nullptr);
}

// ---- queueing with information ----

static int read_user_info(signal_info* info, user_ptr<const void> uinfo, int sig) {
    int err = siginfo_copy_from_user(info, uinfo);
    if (err) return err;
    // The signal argument overrides the number in the user's record, so the two cannot disagree.
    info->si_signo = sig;
    return 0;
}

// True for codes that would pass as coming from the kernel, kill or tkill: all non-negative ones
// and SI_TKILL. A task may use these only towards itself; other negative codes, such as SI_QUEUE,
// are open to anyone.
static bool forged(const signal_info* info) { return info->si_code >= 0 || info->si_code == SI_TKILL; }

extern "C" long sys_sigqueue_info(int pidnr, int sig, user_ptr<const void> uinfo) {
    signal_info info;
    int err = read_user_info(&info, uinfo, sig);
    if (err) return err;
    if (forged(&info) && pidnr != task_pid_vnr(current)) return -EPERM;
    // No reference is taken on the pid, so the RCU read section has to cover both the lookup and
    // the send.
    rcu_read_lock();
    pid* p = pidnr > 0 ? pid_lookup_in_current_ns(pidnr) : nullptr;
    long ret = p ? signal_send_to_pid_info(sig, &info, p) : -ESRCH;
    rcu_read_unlock();
    return ret;
}

extern "C" long sys_thread_sigqueue_info(int tgid, int pidnr, int sig, user_ptr<const void> uinfo) {
    signal_info info;
    int err = read_user_info(&info, uinfo, sig);
    if (err) return err;
    if (tgid <= 0 || pidnr <= 0) return -EINVAL;
    if (forged(&info) && pidnr != task_pid_vnr(current)) return -EPERM;
    return signal_send_to_thread_checked(tgid, pidnr, sig, &info);
}

// ---- the alternate stack ----

struct user_stack_t {
    u32 ss_sp;
    u32 ss_flags;
    u32 ss_size;
};
static_assert(sizeof(user_stack_t) == 12);

static bool on_sig_stack(unsigned long sp) {
    task_struct* t = current;
    // With SS_AUTODISARM the task never counts as being on the stack, so the settings may be
    // changed even from a handler.
    if (t->sas_ss_flags & SS_AUTODISARM) return false;
    // The stack grows down, so the top address is included and the base is not: base 0x1000 and
    // size 0x800 accept 0x1001 to 0x1800. A size of zero matches nothing.
    return sp > t->sas_ss_sp && sp <= t->sas_ss_sp + t->sas_ss_size;
}

// The old settings are filled in before the new ones are applied. A zero size stands for no stack,
// which is why SS_DISABLE clears both address and size.
static int do_sigaltstack(const user_stack_t* n, user_stack_t* o, unsigned long sp) {
    task_struct* t = current;
    if (o) {
        o->ss_sp = (u32)t->sas_ss_sp;
        o->ss_size = (u32)t->sas_ss_size;
        o->ss_flags = (t->sas_ss_flags & SS_AUTODISARM) |
                      (t->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0);
    }
    if (n) {
        // The stack must not be moved while the task is running on it.
        if (on_sig_stack(sp)) return -EPERM;
        unsigned mode = n->ss_flags & ~SS_AUTODISARM;
        if (mode > SS_DISABLE) return -EINVAL;
        // Unchanged settings succeed here, ahead of the minimum size check.
        if (n->ss_sp == t->sas_ss_sp && n->ss_size == t->sas_ss_size && n->ss_flags == t->sas_ss_flags) return 0;
        unsigned long ss_sp = n->ss_sp, ss_size = n->ss_size;
        if (mode == SS_DISABLE) {
            ss_sp = ss_size = 0;
        } else if (ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        t->sas_ss_sp = ss_sp;
        t->sas_ss_size = ss_size;
        t->sas_ss_flags = n->ss_flags;
    }
    return 0;
}

static unsigned long user_sp() {
    register_frame* regs = current->thread.regs;
    // General register 1 is the stack pointer in the PowerPC ABI. Without a register frame the
    // result is 0, which on_sig_stack never accepts.
    return regs ? regs->gpr[1] : 0;
}

extern "C" long sys_sigaltstack(user_ptr<const user_stack_t> uss, user_ptr<user_stack_t> uoss) {
    user_stack_t n, o;
    if (!!uss && copy_from_user(&n, uss, sizeof(n))) return -EFAULT;
    int err = do_sigaltstack(!!uss ? &n : nullptr, &o, user_sp());
    if (!err && !!uoss && copy_to_user(uoss, &o, sizeof(o))) return -EFAULT;
    return err;
}

// Fails only when the settings cannot be read. A refusal by do_sigaltstack is deliberately dropped
// and leaves the current settings in place.
extern "C" int signal_restore_alt_stack(user_ptr<const void> uss) {
    user_stack_t n;
    if (copy_from_user(&n, uss, sizeof(n))) return -EFAULT;
    (void)do_sigaltstack(&n, nullptr, user_sp());
    return 0;
}

extern "C" int signal_save_alt_stack(user_ptr<void> uss) {
    task_struct* t = current;
    // Stores the raw flags rather than the computed SS_ONSTACK state, so that
    // signal_restore_alt_stack can hand the same settings back.
    user_stack_t o = {(u32)t->sas_ss_sp, t->sas_ss_flags, (u32)t->sas_ss_size};
    return copy_to_user(uss, &o, sizeof(o)) ? -EFAULT : 0;
}

// ---- forced signals ----

extern "C" int signal_force_to_task(signal_info* info, task_struct* t, int mode) {
    int sig = info->si_signo;
    unsigned long irq;
    if (!task_sighand_lock(t, &irq)) return -ESRCH;
    signal_action* a = &t->sighand->action[sig - 1];
    bool ignored = a->handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored || mode) {
        a->handler = SIG_DFL;
        if (mode == 2) a->flags |= SA_IMMUTABLE;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            signal_recalc_task(t);
        }
    }
    // The default action has to be able to kill even a protected process. A traced task keeps its
    // protection unless mode is 2, as the tracer may still step in.
    if (a->handler == SIG_DFL && (!t->ptrace || mode == 2)) t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = signal_send_locked(sig, info, t, PIDTYPE_PID);
    // Covers a send that did not raise the pending flag, so the target still gets to look at its
    // signals.
    if (!signal_pending(t)) signal_wake_task(t, 0);
    task_sighand_unlock(t, &irq);
    return ret;
}

extern "C" int signal_force_info(signal_info* info) { return signal_force_to_task(info, current, 0); }

static void force_kernel(int sig, int mode) {
    signal_info info{};
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    signal_force_to_task(&info, current, mode);
}

extern "C" void signal_force_on_current(int sig) { force_kernel(sig, 0); }
extern "C" void signal_force_fatal(int sig) { force_kernel(sig, 1); }
extern "C" void signal_force_exit(int sig) { force_kernel(sig, 2); }

// A SIGSEGV that itself could not be delivered goes to the default action; calling its handler
// again could fail the same way without end. After trouble with another signal, a SIGSEGV handler
// still gets its chance.
extern "C" void signal_force_segv(int sig) {
    if (sig == SIGSEGV) signal_force_fatal(SIGSEGV);
    else signal_force_on_current(SIGSEGV);
}

extern "C" int signal_force_fault_to_task(int sig, int code, unsigned long addr, task_struct* t) {
    signal_info info{};
    info.si_signo = sig;
    info.si_code = code;
    info.fault.addr = (u32)addr;
    return signal_force_to_task(&info, t, 0);
}

extern "C" void signal_force_fault(int sig, int code, unsigned long addr) {
    signal_force_fault_to_task(sig, code, addr, current);
}

// ---- resets ----

extern "C" void signal_flush_all(task_struct* t) {
    unsigned long irq = arch_local_irq_save();
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    signal_queue_flush(&t->pending);
    signal_queue_flush(&t->signal->shared_pending);
    arch_local_irq_restore(irq);
}

extern "C" void signal_ignore_all(task_struct* t) {
    for (int i = 0; i < _NSIG; i++) t->sighand->action[i].handler = SIG_IGN;
    signal_flush_all(t);
}

// Without force_default, ignored signals stay ignored while caught ones return to default, since a
// handler address means nothing in a new program image. Flags, restorer and mask are cleared in
// both cases, SA_IMMUTABLE included.
extern "C" void signal_handlers_reset(task_struct*, signal_handler_table* sh, bool force_default) {
    for (int i = 0; i < _NSIG; i++) {
        signal_action* a = &sh->action[i];
        if (force_default || a->handler != SIG_IGN) a->handler = SIG_DFL;
        a->flags = 0;
        a->restorer = 0;
        sigemptyset(&a->mask);
    }
}

extern "C" void signal_handlers_flush(task_struct* t) { signal_handlers_reset(t, t->sighand, false); }

// Sets the current process's handler directly, without the range, kernel-only and SA_IMMUTABLE
// checks of signal_set_action, so sig must be valid. Flags and mask keep their values.
extern "C" void kernel_sigaction(int sig, unsigned long handler) {
    task_struct* t = current;
    unsigned long irq;
    task_sighand_lock(t, &irq);
    t->sighand->action[sig - 1].handler = handler;
    if (handler == SIG_IGN) {
        signal_set m = sigmask_of(sig);
        signal_flush_mask(t, &m, &t->signal->shared_pending);
        signal_flush_mask(t, &m, &t->pending);
        // The flush may have removed the only reason for the pending flag, so it is worked out
        // again.
        recalc_sigpending();
    }
    task_sighand_unlock(t, &irq);
}

extern "C" void signal_recalc_after_fork() {
    unsigned long irq;
    task_sighand_lock(current, &irq);
    // The flag is raised first and the recompute then decides whether it stays, so work noted
    // during the fork is not overlooked.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    recalc_sigpending();
    task_sighand_unlock(current, &irq);
}

// Fills the whole record, so callers may pass an uninitialised one. A code other than 4 or 5 warns
// once but is still used.
static void bus_info(signal_info* info, int code, unsigned long addr, u16 lsb) {
    WARN_ON_ONCE(code != 4 && code != 5);
    *info = {};
    info->si_signo = SIGBUS;
    info->si_code = code;
    info->fault.addr = (u32)addr;
    info->fault.addr_lsb = lsb;
}

extern "C" int signal_force_bus_error(int code, unsigned long addr, u16 lsb) {
    signal_info info;
    bus_info(&info, code, addr, lsb);
    return signal_force_to_task(&info, current, 0);
}

// Goes through the ordinary send path to a chosen task, without the unblocking and handler reset
// of signal_force_bus_error.
extern "C" int signal_send_bus_error(int code, unsigned long addr, u16 lsb, task_struct* t) {
    signal_info info;
    bus_info(&info, code, addr, lsb);
    return signal_send_to_task_info(SIGBUS, &info, t);
}

// The filter's reason travels in si_errno, and the call address is the saved instruction pointer,
// or 0 without a register frame. Asking for a core dump selects mode 2, so no handler can
// intercept the signal.
extern "C" void signal_force_sys_filter(int syscall, int reason, bool force_coredump) {
    signal_info info{};
    info.si_signo = SIGSYS;
    info.si_code = 1;
    info.si_errno = reason;
    register_frame* regs = current->thread.regs;
    info.sys.call_addr = regs ? (u32)regs->nip : 0;
    info.sys.syscall = syscall;
    info.sys.arch = 20;
    signal_force_to_task(&info, current, force_coredump ? 2 : 0);
}

// exec: pending timer signals go; a bit stays while a record of another
// origin is still queued for it.
static void flush_timer_records(signal_pending_queue* q) {
    queued_signal *e, *n;
    list_for_each_entry_safe(e, n, &q->list, list) {
        if (e->info.si_code != SI_TIMER) continue;
        // Read before the record is freed, because the bit test below still needs it.
        int sig = e->info.si_signo;
        list_del_init(&e->list);
        queued_signal_free(e);
        bool other = false;
        queued_signal* r;
        // With two timer records for signal 14, removing the first finds the second and keeps the
        // bit; removing the second finds none and clears it. A kill record for 14 would keep the
        // bit throughout.
        list_for_each_entry(r, &q->list, list) if (r->info.si_signo == sig) other = true;
        if (!other) sigdelset(&q->signal, sig);
    }
}

extern "C" void signal_flush_timer_records(task_struct* t) {
    unsigned long irq;
    if (!task_sighand_lock(t, &irq)) return;
    flush_timer_records(&t->pending);
    flush_timer_records(&t->signal->shared_pending);
    task_sighand_unlock(t, &irq);
}

// The pid of a signalling descriptor, with a reference: a pidfd or an open
// /proc process directory. Its default link type is the thread for a
// thread pidfd, else the process.
static pid* pidfd_signal_target(int fd, int* type) {
    file* f = fget((unsigned)fd);
    if (!f) return (pid*)ERR_PTR(-EBADF);
    pid* p = pidfd_file_to_pid(f);
    if (IS_ERR(p)) p = proc_pidfd_pid(f);
    if (!IS_ERR(p)) {
        // The reference is taken before fput, since dropping the file could release the last hold
        // on the pid. The type is written only on success.
        pid_get(p);
        *type = (f->open_flags & PIDFD_THREAD) ? PIDTYPE_PID : PIDTYPE_TGID;
    }
    fput(f);
    return p;
}

static long pidfd_signal_pid(pid* p, int sig, user_ptr<const void> uinfo, unsigned int flags, int type);

// -10000 names the calling thread, -10001 its thread group.
extern "C" long sys_pidfd_signal(int pidfd, int sig, user_ptr<const void> uinfo, unsigned int flags) {
    // Accepts 0 or a single one of the bits 1, 2 and 4: 4 & 3 is 0 and passes, while 3 & 2 is 2
    // and is refused.
    if (flags > 7 || (flags & (flags - 1))) return -EINVAL;
    int type;
    pid* p;
    if (pidfd == PIDFD_SELF_THREAD) {
        type = PIDTYPE_PID;
        p = pid_get(current->thread_pid);
    } else if (pidfd == PIDFD_SELF_THREAD_GROUP) {
        type = PIDTYPE_TGID;
        p = pid_get(current->signal->pids[PIDTYPE_TGID]);
    } else {
        p = pidfd_signal_target(pidfd, &type);
        if (IS_ERR(p)) return PTR_ERR(p);
        pid_namespace* mine = task_active_pid_ns(current);
        // Compares the target's innermost pid namespace with the caller's own. The two self values
        // skip this, as they name the caller.
        if (!pid_ns_is_ancestor(p->numbers[p->level].ns, mine)) {
            put_pid(p);
            return -EINVAL;
        }
    }
    long r = pidfd_signal_pid(p, sig, uinfo, flags, type);
    put_pid(p);
    return r;
}

// A flag replaces the default target type; 0 keeps it. The caller holds the reference on p
// throughout.
static long pidfd_signal_pid(pid* p, int sig, user_ptr<const void> uinfo, unsigned int flags, int type) {
    if (flags == 1) type = PIDTYPE_PID;
    else if (flags == 2) type = PIDTYPE_TGID;
    else if (flags == 4) type = PIDTYPE_PGID;
    signal_info info;
    if (!!uinfo) {
        int err = siginfo_copy_from_user(&info, uinfo);
        if (err) return err;
        // Here a mismatching number in the user's record is an error, where read_user_info would
        // overwrite it.
        if (info.si_signo != sig) return -EINVAL;
        // Only a send to the caller's own thread or process may carry a reserved code. A group
        // send is always checked, because it reaches other processes as well.
        if (!(p == current->thread_pid && type <= PIDTYPE_TGID) && forged(&info)) return -EPERM;
    } else {
        signal_info_for_kill(&info, sig, type);
    }
    if (type != PIDTYPE_PGID) return signal_send_to_pid_type(sig, &info, p, type);
    // The process group the named process belongs to.
    task_struct* t = pid_get_task_ref(p, PIDTYPE_PID);
    if (!t) return -ESRCH;
    // get_task_pid takes its own reference on the group pid, so the task can be released before
    // the send.
    pid* pg = get_task_pid(t, PIDTYPE_PGID);
    put_task_struct(t);
    long r = pg ? signal_send_to_pgrp_info(sig, &info, pg) : -ESRCH;
    put_pid(pg);
    return r;
}
