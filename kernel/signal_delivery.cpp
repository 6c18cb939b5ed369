// Signal delivery: taking signals off the queues, job control, tracer
// stops, default actions, parent notifications and the exit-time signal
// work of a thread.
#include <orvex/coredump.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/fork.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/signal.h>
#include <orvex/cgroup.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

// Turns pending signal bits and queued records into an action for the current thread: a handler to
// run, a stop, a tracer stop or the end of the process. signal_get_deliverable drives this in a
// loop, and the caller reports back through signal_delivery_done once it has tried to set up the
// handler. Threads of a process share the process queue, the stop count and the stop flags in
// their signal state, while the private queue and jobctl belong to one thread. Those fields are
// worked on under the sighand lock, so a helper that drops the lock forces the loop to start again
// from the top. Stops and exits end in a SIGCHLD-style record for the parent or tracer and a
// wake-up of its waiters.
extern "C" void task_work_run_all();
extern "C" bool current_pgrp_is_orphaned();
extern "C" __noreturn void exit_thread_group(int code);
extern "C" void queued_signal_free(queued_signal* q);

// One tick is 10 ms, and a partial tick is dropped: 25,000,000 ns gives 2.
static u32 ns_to_ticks(u64 ns) { return (u32)(ns / 10000000ull); }

// ---- dequeue ----

static int signal_next_number(signal_pending_queue* q, const signal_set* mask) {
    // The mask names the signals to leave alone, so what remains is pending and deliverable.
    // Signal n sits at bit n-1: bit 14 of word 0 is signal 15, and bit 0 of word 1 is signal 33.
    // Synchronous signals win over lower-numbered ones. The zero tests are needed because
    // __builtin_ctz is undefined for 0.
    u32 w0 = q->signal.sig[0] & ~mask->sig[0];
    if (w0 & SIG_KERNEL_SYNC_MASK) return __builtin_ctz(w0 & SIG_KERNEL_SYNC_MASK) + 1;
    if (w0) return __builtin_ctz(w0) + 1;
    u32 w1 = q->signal.sig[1] & ~mask->sig[1];
    if (w1) return __builtin_ctz(w1) + 33;
    return 0;
}

// A timer's own record is handed back in *timer_rec instead of freed.
static int signal_collect(signal_pending_queue* q, const signal_set* mask, signal_info* info,
                          queued_signal** timer_rec) {
    int sig = signal_next_number(q, mask);
    if (!sig) return 0;
    queued_signal *first = nullptr, *e;
    // A second record for the same signal means the pending bit has to stay set, or that record
    // would no longer be found. With two records queued, the first call leaves the bit and the
    // second call clears it.
    bool more = false;
    list_for_each_entry(e, &q->list, list) {
        if (e->info.si_signo != sig) continue;
        if (first) {
            more = true;
            break;
        }
        first = e;
    }
    if (!more) sigdelset(&q->signal, sig);
    if (first) {
        // The record is unlinked and copied out before it may be freed, since the caller reads
        // only its own copy.
        list_del_init(&first->list);
        *info = first->info;
        if ((first->flags & SIGQUEUE_PREALLOC) && first->info.si_code == SI_TIMER) *timer_rec = first;
        else queued_signal_free(first);
    } else {
        // The pending bit can be set with no record behind it, as signal_kill_other_threads does
        // for SIGKILL. The caller then gets a zeroed record that holds just the number.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
    }
    return sig;
}

// Taking signal 14 from the process queue re-arms the interval timer; a
// timer's signal goes through the timer code, which drops a stale one.
extern "C" int signal_dequeue(const signal_set* mask, signal_info* info, int* type) {
    // The private queue is tried before the process-wide one, and type reports which of them
    // supplied the signal so that a requeue can go back to the same kind of queue. Works on
    // current, and signal_get_deliverable calls it with the sighand lock held.
    task_struct* t = current;
    int sig;
    for (;;) {
        queued_signal* timer_rec = nullptr;
        *type = PIDTYPE_PID;
        sig = signal_collect(&t->pending, mask, info, &timer_rec);
        if (!sig) {
            *type = PIDTYPE_TGID;
            sig = signal_collect(&t->signal->shared_pending, mask, info, &timer_rec);
            if (sig == SIGALRM) itimer_real_rearm(t);
        }
        // Collecting may have cleared the last deliverable bit, so the thread's pending flag is
        // worked out again before the result is judged.
        recalc_sigpending();
        // When posix_timer_deliver returns false the signal is dropped and the search starts over,
        // so a discarded timer signal does not hide another one that is waiting.
        if (!sig || !timer_rec || posix_timer_deliver(info, timer_rec)) break;
    }
    // signal_group_stop refuses to begin a stop unless this mark is still set. The check matters
    // because the lock is dropped between here and there for the orphaned-group test.
    if (sig && sig_kernel_stop(sig)) t->jobctl |= jc_stop_dequeued;
    return sig;
}

// A synchronous signal with a positive code on the private queue goes first.
static int dequeue_synchronous(signal_info* info) {
    task_struct* t = current;
    // A cheap test on the bits first: the list is walked only when an unblocked synchronous signal
    // is pending on this thread.
    u32 sync = t->pending.signal.sig[0] & ~t->blocked.sig[0] & SIG_KERNEL_SYNC_MASK;
    if (!sync) return 0;
    queued_signal *q, *n;
    list_for_each_entry(q, &t->pending.list, list) {
        int sig = q->info.si_signo;
        // Records with a zero or negative code are passed over here and left to signal_dequeue.
        // The shift counts from bit 0, so signal 11 tests bit 10.
        if (q->info.si_code > 0 && sig_kernel_synchronous(sig) && ((sync >> (sig - 1)) & 1)) {
            bool more = false;
            for (n = list_entry(q->list.next, queued_signal, list); &n->list != &t->pending.list;
                 n = list_entry(n->list.next, queued_signal, list))
                if (n->info.si_signo == sig) more = true;
            if (!more) {
                sigdelset(&t->pending.signal, sig);
                recalc_sigpending();
            }
            list_del_init(&q->list);
            *info = q->info;
            queued_signal_free(q);
            return sig;
        }
    }
    return 0;
}

// ---- notifications ----

extern "C" void parent_wait_wake(task_struct* p, task_struct* parent) {
    // The exiting or stopping task is passed as the wake-up key. Waiters sleep on a queue shared
    // by the whole parent process, so any of its threads may be the one woken.
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

extern "C" void pidfd_notify_exit(task_struct* t) {
    // The exit state has to be set before pollers are woken, or they could look, see a live task
    // and go back to sleep.
    WARN_ON_ONCE(!t->exit_state);
    struct pid* p = t->thread_pid;
    if (p && !list_empty(&p->wait_pidfd)) __wake_up((waitqueue_head*)&p->wait_pidfd, TASK_NORMAL, 0, (void*)0x41);
}

extern "C" void signal_notify_parent_stop(task_struct* t, bool for_tracer, int why) {
    task_struct* parent;
    if (for_tracer) {
        parent = t->parent;
    } else {
        // Without a tracer the news concerns the whole process, so t is switched to the leader.
        // The pid, uid and times below are then the leader's, whichever thread called.
        t = t->group_leader;
        parent = t->real_parent;
    }
    signal_info info{};
    info.si_signo = SIGCHLD;
    info.si_code = why;
    rcu_read_lock();
    // The pid and uid are translated into the parent's namespaces, because the parent would not
    // recognise the numbers the child sees for itself.
    info.chld.pid = task_pid_nr_ns(t, task_active_pid_ns(parent));
    info.chld.uid = from_kuid_munged(READ_ONCE(parent->real_cred)->user_ns, READ_ONCE(t->real_cred)->uid);
    rcu_read_unlock();
    info.chld.utime = (s32)ns_to_ticks(t->utime);
    info.chld.stime = (s32)ns_to_ticks(t->stime);
    switch (why) {
    case 6: info.chld.status = SIGCONT; break;
    // The stop signal comes from the group's exit code for a group stop, but from the thread's own
    // exit code for a tracer stop. The low seven bits hold the signal number.
    case 5: info.chld.status = t->signal->group_exit_code & 0x7f; break;
    case 4: info.chld.status = t->exit_code & 0x7f; break;
    default: WARN_ON_ONCE(1);
    }
    unsigned long flags;
    signal_handler_table* sh = task_sighand_lock(parent, &flags);
    if (sh) {
        signal_action* a = &sh->action[SIGCHLD - 1];
        // SIG_IGN or SA_NOCLDSTOP suppresses only the signal. Waiters are still woken below, so a
        // blocked wait call learns of the change either way.
        if (a->handler != SIG_IGN && !(a->flags & SA_NOCLDSTOP))
            signal_send_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
        task_sighand_unlock(parent, &flags);
    }
    parent_wait_wake(t, parent);
}

extern "C" bool signal_notify_parent_exit(task_struct* t, int sig) {
    WARN_ON_ONCE(sig == -1);
    WARN_ON_ONCE(t->jobctl & (jc_stopped | jc_traced));
    pidfd_notify_exit(t);
    task_struct* parent = t->parent;
    // The recorded exec id no longer matches when the parent has started another program since. A
    // special exit signal could surprise that program, so plain SIGCHLD is sent instead.
    if (sig != SIGCHLD && t->parent_exec_id != READ_ONCE(parent->self_exec_id)) sig = SIGCHLD;
    signal_info info{};
    info.si_signo = sig;
    rcu_read_lock();
    info.chld.pid = task_pid_nr_ns(t, task_active_pid_ns(parent));
    info.chld.uid = from_kuid_munged(READ_ONCE(parent->real_cred)->user_ns, READ_ONCE(t->real_cred)->uid);
    rcu_read_unlock();
    // The task's own times are added to the totals kept in its signal state.
    info.chld.utime = (s32)ns_to_ticks(t->utime + t->signal->utime);
    info.chld.stime = (s32)ns_to_ticks(t->stime + t->signal->stime);
    int status = t->exit_code;
    // Bit 7 is tested first because such a status also has a signal in its low seven bits. Status
    // 0x8b gives code 3 and signal 11, 0x0b gives code 2 and signal 11, and 0x0300 gives code 1
    // and exit value 3.
    if (status & 0x80) {
        info.si_code = 3;
        info.chld.status = status & 0x7f;
    } else if (status & 0x7f) {
        info.si_code = 2;
        info.chld.status = status & 0x7f;
    } else {
        info.si_code = 1;
        info.chld.status = status >> 8;
    }
    bool autoreap = false;
    unsigned long flags;
    signal_handler_table* sh = task_sighand_lock(parent, &flags);
    if (!sh) return false;
    // Both settings let the child vanish without being waited for, but they differ in the signal:
    // SIG_IGN also cancels it, while SA_NOCLDWAIT alone still sends it. A traced task is excluded
    // from this shortcut.
    if (!t->ptrace && sig == SIGCHLD) {
        signal_action* a = &sh->action[SIGCHLD - 1];
        if (a->handler == SIG_IGN || (a->flags & SA_NOCLDWAIT)) {
            autoreap = true;
            if (a->handler == SIG_IGN) sig = 0;
        }
    }
    // This process setting does not depend on the parent's handler, and it cancels the signal as
    // well.
    if (!t->ptrace && t->signal->autoreap) {
        autoreap = true;
        sig = 0;
    }
    if (valid_signal(sig) && sig) signal_queue_locked(sig, &info, parent, PIDTYPE_TGID, false);
    parent_wait_wake(t, parent);
    task_sighand_unlock(parent, &flags);
    // True tells the caller that no wait by the parent is needed to release the task.
    return autoreap;
}

// ---- group stop ----

extern "C" bool signal_stop_participate(task_struct* t) {
    // Returns true for the one thread that completes the stop, and that caller must then notify
    // the parent. With three threads counted in, the count goes 2, 1, 0 and only the third call
    // returns true. The consume flag is read before the pending state is cleared, so the clearing
    // cannot affect the answer.
    bool consume = t->jobctl & jc_stop_consume;
    WARN_ON_ONCE(!(t->jobctl & jc_stop_pending));
    jobctl_clear_pending(t, jc_stop_pending);
    if (!consume) return false;
    process_signal_state* sig = t->signal;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0)) sig->group_stop_count--;
    // If the group is already marked stopped, completing the count again yields false, so the
    // parent is not told twice.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
        return true;
    }
    return false;
}

extern "C" void signal_stop_join_new_thread(task_struct* t) {
    process_signal_state* sig = t->signal;
    // The new thread inherits the stop signal number from the thread that creates it.
    unsigned long signr = current->jobctl & jc_stop_signal;
    if (sig->group_stop_count) {
        // A stop still in progress has to count the newcomer, and the consume flag makes it give
        // that count back. In a finished stop it gets no consume flag, so it stops without
        // touching the count or causing a second notice.
        sig->group_stop_count++;
        t->jobctl |= signr | jc_stop_pending | jc_stop_consume;
    } else if (sig->flags & SIGNAL_STOP_STOPPED) {
        t->jobctl |= signr | jc_stop_pending;
    }
}

static void sighand_unlock_current(unsigned long* flags) { task_sighand_unlock(current, flags); }

// Lock held on entry; returns with it dropped when the thread stopped.
static bool signal_group_stop(int signr, unsigned long* irq) {
    task_struct* me = current;
    process_signal_state* sig = me->signal;
    // A thread that already has a stop pending just joins it, which is why signal_get_deliverable
    // can pass 0 as the signal. Otherwise this thread starts the stop for the group.
    if (!(me->jobctl & jc_stop_pending)) {
        WARN_ON_ONCE(signr & ~jc_stop_signal);
        // The stop is called off if the dequeue mark is gone, or if the group is exiting or in an
        // exec. False leaves the lock held.
        if (!(me->jobctl & jc_stop_dequeued) || (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task)
            return false;
        // A group that is already stopped keeps the signal that first stopped it as the one
        // reported.
        if (!(sig->flags & SIGNAL_STOP_STOPPED)) sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (jobctl_set_pending(me, signr | jc_stop_pending | jc_stop_consume)) sig->group_stop_count++;
        task_struct* t;
        list_for_each_entry(t, &sig->thread_head, thread_node) {
            // Threads already stopped are not counted: they are not running to give the count
            // back, and the stop would never complete.
            if (t == me || (t->jobctl & jc_stopped)) continue;
            if (!t->exit_state && jobctl_set_pending(t, signr | jc_stop_pending | jc_stop_consume)) {
                sig->group_stop_count++;
                if (t->ptrace & PT_SEIZED) ptrace_trap_notify(t);
                else signal_wake_task(t, 0);
            }
        }
    }
    // A traced thread does not sleep here. It sets the trap flag and returns with the lock held,
    // and the delivery loop then stops it through do_jobctl_trap.
    if (me->ptrace) {
        me->jobctl |= jc_trap_stop;
        return false;
    }
    int notify = signal_stop_participate(me) ? 5 : 0;
    me->jobctl |= jc_stopped;
    // The state is set before the lock is released, so a wake-up that arrives before schedule()
    // takes effect instead of being lost.
    set_special_state(TASK_STOPPED);
    sighand_unlock_current(irq);
    if (notify) {
        preempt_disable();
        signal_notify_parent_stop(me, false, notify);
        preempt_enable();
    }
    schedule();
    return true;
}

// ---- tracer stops ----

// Lock held on entry and return.
extern "C" int ptrace_stop_task(int exit_code, int why, unsigned long message, signal_info* info) {
    task_struct* me = current;
    unsigned long irq = 0;
    // Without a tracer, or with SIGKILL pending, there is no stop and the code comes back
    // unchanged. For a signal being delivered this acts as if the tracer had let it through.
    if (!me->ptrace || sigismember(&me->pending.signal, SIGKILL)) return exit_code;
    set_special_state(TASK_TRACED);
    me->jobctl |= jc_traced;
    me->last_siginfo = info;
    me->ptrace_message = message;
    // This field carries traffic both ways: the tracer reads why the thread stopped, and the value
    // found there on resuming becomes the return value.
    me->exit_code = exit_code;
    bool gstop_done = false;
    // A stop reported as 5 also takes part in the group stop, since this thread will not pass
    // through the sleeping path of signal_group_stop.
    if (why == 5 && (me->jobctl & jc_stop_pending)) gstop_done = signal_stop_participate(me);
    me->jobctl &= ~jc_trap_stop;
    // Bits 8-15 equal to 0x80 mark the trap from do_jobctl_trap: 0x8005 shifted right by 8 is
    // 0x80. That stop answers a requested trap notification, so the request is cleared.
    if (info && ((info->si_code >> 8) & 0xff) == 0x80) me->jobctl &= ~jc_trap_notify;
    jobctl_clear_trapping(me);
    // The caller took the lock with interrupts on; it unlocks again with
    // its own saved state after the stop.
    preempt_disable();
    preempt_enable_no_resched();
    local_irq_enable();
    if (me->ptrace) signal_notify_parent_stop(me, true, why);
    // When this thread completed the group stop, the real parent is told too, unless the tracer
    // belongs to the same process and has just been notified.
    if (gstop_done && (!me->ptrace || me->parent->signal != me->real_parent->signal))
        signal_notify_parent_stop(me, false, why);
    preempt_enable_no_resched();
    cgroup_task_mark_frozen();
    schedule();
    cgroup_task_clear_frozen(true);
    task_sighand_lock(me, &irq);
    int code = me->exit_code;
    // The record may live on the caller's stack, as in ptrace_notify_tracer, so the pointer must
    // not outlive the stop.
    me->last_siginfo = nullptr;
    me->ptrace_message = 0;
    me->exit_code = 0;
    me->jobctl &= ~(jc_listening | jc_tracer_frozen);
    // Signals may have arrived or been changed during the stop, so the pending flag is worked out
    // afresh.
    signal_recalc_task(me);
    return code;
}

extern "C" int ptrace_notify_tracer(int signr, int exit_code, int why, unsigned long message) {
    signal_info info{};
    info.si_signo = signr;
    // The full exit code is stored as the record's code, and ptrace_stop_task reads the marking in
    // bits 8-15 back out of it.
    info.si_code = exit_code;
    info.kill.pid = task_pid_vnr(current);
    info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
    return ptrace_stop_task(exit_code, why, message, &info);
}

extern "C" int ptrace_report_event(int exit_code, unsigned long message) {
    // An event number in bits 8-15, or the system-call marking 0x80.
    BUG_ON((exit_code & ~0xff80) != SIGTRAP);
    // Queued work runs before the lock is taken, so it is free to take the lock itself.
    task_work_run_all();
    unsigned long irq;
    task_sighand_lock(current, &irq);
    int r = ptrace_notify_tracer(SIGTRAP, exit_code, 4, message);
    task_sighand_unlock(current, &irq);
    return r;
}

static void do_jobctl_trap() {
    task_struct* me = current;
    int signr = me->jobctl & jc_stop_signal;
    if (me->ptrace & PT_SEIZED) {
        // A seized thread reports the stop signal while a group stop is under way or complete, and
        // SIGTRAP for any other trap. Signal 19 is sent as 0x8013 and signal 5 as 0x8005. An
        // unseized thread reports the bare number with no record. The value the tracer leaves is
        // ignored in both cases.
        if (!me->signal->group_stop_count && !(me->signal->flags & SIGNAL_STOP_STOPPED)) signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_notify_tracer(signr, signr | (0x80 << 8), 5, 0);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop_task(signr, 5, 0, nullptr);
    }
}

// ---- the delivery loop ----

static void fatal_report(int signr) {
    pr_info("%s: potentially unexpected fatal signal %d.\n", current->comm, signr);
}

// The default action ends the process (a user worker only returns).  A
// core-dump signal sets the core bit of the exit code.
static bool signal_fatal(int signr, const signal_info* info, unsigned long* irq) {
    task_struct* me = current;
    // exit_thread_group does not return, so this is the last chance to release the lock.
    task_sighand_unlock(me, irq);
    me->process_flags |= PF_SIGNALED;
    int code = signr;
    if (sig_kernel_coredump(signr)) {
        if (print_fatal_signals) fatal_report(signr);
        // A written dump sets the core bit of the group's exit code.
        coredump_start(info);
    }
    if (me->process_flags & PF_USER_WORKER) return true;
    exit_thread_group(code);
}

extern "C" bool signal_get_deliverable(signal_delivery* d) {
    task_struct* me = current;
    process_signal_state* sig = me->signal;
    signal_handler_table* sh = me->sighand;
    // The flag is cleared before the work runs, so a notification that arrives meanwhile sets it
    // again and is not lost.
    clear_tsk_thread_flag(me, TIF_NOTIFY_SIGNAL);
    if (me->task_works) task_work_run_all();
    if (!signal_pending(me)) return false;
    unsigned long irq;
relock:
    task_sighand_lock(me, &irq);
    if (sig->flags & SIGNAL_CLD_MASK) {
        int why = (sig->flags & SIGNAL_CLD_CONTINUED) ? 6 : 5;
        // Clearing the flags under the lock makes one thread responsible for the notice. The lock
        // is then dropped, as notifying takes the parent's lock, and everything is checked again.
        sig->flags &= ~SIGNAL_CLD_MASK;
        task_sighand_unlock(me, &irq);
        preempt_disable();
        signal_notify_parent_stop(me, false, why);
        task_struct* leader = me->group_leader;
        // A tracer in another process than the real parent needs a notice of its own.
        if (leader->ptrace && leader->parent->signal != leader->real_parent->signal)
            signal_notify_parent_stop(leader, true, why);
        preempt_enable();
        goto relock;
    }
    for (;;) {
        int signr;
        // Tested on each pass before stops and queued signals, so a dying group cannot be held up
        // by either.
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
            signr = SIGKILL;
            sigdelset(&me->pending.signal, SIGKILL);
            recalc_sigpending();
            d->info = {};
            d->info.si_signo = SIGKILL;
            return signal_fatal(signr, &d->info, &irq);
        }
        if ((me->jobctl & jc_stop_pending) && signal_group_stop(0, &irq)) goto relock;
        if (me->jobctl & (jc_trap_mask | jc_trap_freeze)) {
            if (me->jobctl & jc_trap_mask) {
                do_jobctl_trap();
                task_sighand_unlock(me, &irq);
            } else if (me->jobctl & jc_stop_pending) {
                task_sighand_unlock(me, &irq);
            } else {
                // The freezer's stop: asleep until the cgroup thaws, or a
                // fatal signal ends the group (checked first above).
                __set_current_state(TASK_INTERRUPTIBLE);
                // With the pending flag still set, the interruptible sleep would end at once.
                clear_tsk_thread_flag(me, TIF_SIGPENDING);
                task_sighand_unlock(me, &irq);
                cgroup_task_mark_frozen();
                schedule();
                cgroup_task_clear_frozen(false);
            }
            goto relock;
        }
        int type;
        signr = dequeue_synchronous(&d->info);
        type = PIDTYPE_PID;
        if (!signr) signr = signal_dequeue(&me->blocked, &d->info, &type);
        if (!signr) break;
        signal_action* ka = &sh->action[signr - 1];
        // SIGKILL and actions marked SA_IMMUTABLE are kept from the tracer, which could otherwise
        // cancel or replace them.
        if (me->ptrace && signr != SIGKILL && !(ka->flags & SA_IMMUTABLE)) {
            // The tracer may answer with a stop signal that was never dequeued, and
            // signal_group_stop would reject it without this mark.
            me->jobctl |= jc_stop_dequeued;
            int nsig = ptrace_stop_task(signr, 4, 0, &d->info);
            // Zero means that the tracer swallowed the signal.
            if (!nsig) continue;
            // The old record no longer fits a substituted signal, so a new one names the tracer as
            // the sender.
            if (nsig != d->info.si_signo) {
                d->info = {};
                d->info.si_signo = nsig;
                d->info.kill.pid = task_pid_vnr(me->parent);
                d->info.kill.uid = from_kuid_munged(current_user_ns(), READ_ONCE(me->parent->real_cred)->uid);
            }
            signr = nsig;
            // The thread may now block the signal, or be dying. The signal is then queued again at
            // the level given by type, rather than handled now.
            if (sigismember(&me->blocked, signr) || fatal_signal_pending(me)) {
                signal_send_locked(signr, &d->info, me, type);
                continue;
            }
            // The number may have changed, so the action is looked up again.
            ka = &sh->action[signr - 1];
        }
        if (ka->handler == SIG_IGN) continue;
        if (ka->handler != SIG_DFL) {
            // The action is copied before SA_RESETHAND resets it, otherwise the caller would
            // receive SIG_DFL instead of the handler.
            d->ka = *ka;
            if (ka->flags & SA_RESETHAND) ka->handler = SIG_DFL;
            task_sighand_unlock(me, &irq);
            d->sig = signr;
            return true;
        }
        if (sig_kernel_ignore(signr)) continue;
        // An unkillable process ignores default actions, except for signals accepted by
        // sig_kernel_only.
        if ((sig->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr)) continue;
        if (sig_kernel_stop(signr)) {
            // Default stops other than SIGSTOP do nothing in an orphaned process group, where
            // nobody is left to continue it. The lock is released for the check, so the stop must
            // pass the dequeue mark test again.
            if (signr != SIGSTOP) {
                task_sighand_unlock(me, &irq);
                if (current_pgrp_is_orphaned()) goto relock;
                task_sighand_lock(me, &irq);
            }
            // True means the thread has slept and no longer holds the lock, hence the jump to
            // relock. False means the lock is still held and the loop can simply go on.
            if (signal_group_stop(signr, &irq)) goto relock;
            continue;
        }
        return signal_fatal(signr, &d->info, &irq);
    }
    task_sighand_unlock(me, &irq);
    d->sig = 0;
    return false;
}

extern "C" void signal_delivery_done(int failed, signal_delivery* d, int stepping) {
    task_struct* me = current;
    // The handler could not be set up, so SIGSEGV is forced and the mask and alternate stack stay
    // as they were.
    if (failed) {
        signal_force_segv(d->sig);
        return;
    }
    // The saved mask must not be put back on this return, as that would undo the mask installed
    // below.
    me->sigmask_flags &= ~TASK_RESTORE_SIGMASK;
    signal_set blocked;
    // While the handler runs, its mask is added to the signals already blocked. With 2 blocked, 10
    // in the mask and signal 15 arriving, the result is 2, 10 and 15, or just 2 and 10 under
    // SA_NODEFER.
    sigorsets(&blocked, &me->blocked, &d->ka.mask);
    if (!(d->ka.flags & SA_NODEFER)) sigaddset(&blocked, d->sig);
    signal_set_blocked_mask(&blocked);
    if (me->sas_ss_flags & SS_AUTODISARM) {
        me->sas_ss_sp = 0;
        me->sas_ss_size = 0;
        me->sas_ss_flags = SS_DISABLE;
    }
    if (stepping) ptrace_report_event(SIGTRAP, 0);
}

// ---- exit-time work ----

extern "C" void signal_thread_exiting(task_struct* t) {
    process_signal_state* sig = t->signal;
    // With no other thread to take over signals, or the whole group exiting, there is nothing to
    // hand on and the lock is not needed.
    if (sig->nr_threads <= 1 || (sig->flags & SIGNAL_GROUP_EXIT)) {
        t->process_flags |= PF_EXITING;
        return;
    }
    unsigned long irq;
    task_sighand_lock(t, &irq);
    t->process_flags |= PF_EXITING;
    int notify = 0;
    if (signal_pending(t)) {
        signal_set unblocked;
        // The complement of the blocked set is what this thread would have accepted. Shared
        // signals in that set are offered to other threads, which may still be asleep and unaware
        // of them.
        unblocked.sig[0] = ~t->blocked.sig[0];
        unblocked.sig[1] = ~t->blocked.sig[1];
        signal_retarget_shared(t, &unblocked);
    }
    // A leaving thread must give back its share of a stop in progress, or the count would never
    // reach zero. If it was the last one awaited, it notifies the parent once the lock is dropped.
    if ((t->jobctl & jc_stop_pending) && signal_stop_participate(t)) notify = 5;
    task_sighand_unlock(t, &irq);
    if (notify) {
        preempt_disable();
        signal_notify_parent_stop(t, false, notify);
        preempt_enable();
    }
}

extern "C" int signal_kill_other_threads(task_struct* p) {
    int count = 0;
    // The stop is abandoned: the count and the pending flags are cleared together, so no thread
    // later gives back a count that is gone. No lock is taken here, so guarding the thread list
    // and pending sets is left to the caller.
    p->signal->group_stop_count = 0;
    jobctl_clear_pending(p, jc_pending_mask);
    task_struct* t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node) {
        if (t == p) continue;
        jobctl_clear_pending(t, jc_pending_mask);
        // Threads already exiting are counted as well, though they are not sent SIGKILL. The
        // result is the number of other threads on the list, not the number woken.
        count++;
        if (t->exit_state) continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_task_fatal(t, true);
    }
    return count;
}

extern "C" bool signal_is_unhandled(task_struct* t, int sig) {
    // Process 1 of the initial namespace is reported as unhandled whatever its handlers are.
    if (task_tgid_nr_ns(t, &init_pid_ns) == 1) return true;
    unsigned long h = t->sighand->action[sig - 1].handler;
    // An ignored signal counts as unhandled too; only a real handler function gives false here.
    if (h != SIG_DFL && h != SIG_IGN) return false;
    if (fatal_signal_pending(t)) return false;
    // A tracer may still deal with the signal, so a traced task is not reported.
    return !t->ptrace;
}

extern "C" long sys_restart_call() {
    restart_block* rb = &current->restart;
    // An interrupted call leaves its continuation in the thread's restart block, and the result of
    // that function becomes the result of this call.
    return rb->fn(rb);
}

struct vm_area_struct;

// No memory area has a name of the processor's own.
extern "C" const char* vma_arch_special_name(vm_area_struct*) { return nullptr; }
