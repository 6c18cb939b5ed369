// The interval timers of a process (setitimer, getitimer, alarm): the
// real-time timer on a high-resolution timer that sends signal 14, and the
// CPU-time timers kept for the CPU-time machinery.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/irqflags.h>
#include <orvex/jhash.h>
#include <orvex/list.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/time.h>
#include <orvex/uaccess.h>

// Keeps interval timers per process in a hash table keyed by the process's signal state, with an
// entry made when a timer is first set. The real-time timer fires once per start: its callback
// sends the signal, and itimer_real_rearm starts the next period when the signal is taken. The two
// CPU-time timers are plain expiry values that the tick compares with a CPU-time sample through
// itimer_cpu_check. The system calls at the end convert between user records in microseconds and
// the nanosecond values used inside, and itimers_release must run before the signal state goes
// away.
extern "C" int cpu_clock_read(int id, timespec64* ts);

// The process's CPU time: 0 profiling (user and system), 1 virtual (user).
static u64 cpu_sample_of_current(int kind) {
    timespec64 ts;
    cpu_clock_read(kind == 0 ? -8 : -7, &ts);  // the caller's process clocks
    return (u64)timespec64_to_ns(&ts);
}

namespace {
struct cpu_itimer {
    // Absolute process CPU time in nanoseconds; 0 means not armed.
    u64 expires;
    // Added to the expiry when it falls due; 0 makes the timer one-shot.
    u64 increment;
};

// The interval-timer state of one process, made on its first use.
struct process_itimers {
    hlist_node link;
    // The lookup key, so the threads of a process share one set of timers.
    process_signal_state* owner;
    // Embedded, so the callback can get back to this structure; it must be cancelled before the
    // structure is freed.
    hrtimer real_timer;
    ktime_t real_increment;
    cpu_itimer cpu[2];  // 0 profiling, 1 virtual
};

// Must stay a power of two, because bucket_of masks the hash with kBuckets - 1.
constexpr unsigned kBuckets = 64;
hlist_head itimer_hash[kBuckets];

unsigned bucket_of(process_signal_state* sig) {
    // Hashes just the low 32 bits of the pointer. A clash does no harm, since itimers_find
    // compares the full pointer.
    u32 word = (u32)(unsigned long)sig;
    return jenkins_hash_words(&word, 1, 0) & (kBuckets - 1);
}

process_itimers* itimers_find(process_signal_state* sig) {
    process_itimers* it;
    hlist_for_each_entry(it, &itimer_hash[bucket_of(sig)], link) {
        if (it->owner == sig) return it;
    }
    return nullptr;
}

int itimer_real_expired(hrtimer* t) {
    auto* it = container_of(t, process_itimers, real_timer);
    task_struct* leader = nullptr;
    // The thread list may be empty, and then there is no one to signal.
    if (!list_empty(&it->owner->thread_head))
        leader = list_entry(it->owner->thread_head.next, task_struct, thread_node);
    if (leader) signal_deliver_info(SIGALRM, SEND_PRIVATE, leader, PIDTYPE_TGID);
    // The next period starts when the signal is taken (itimer_real_rearm).
    return HRTIMER_NORESTART;
}

// Readers pass false and take null as "no timer was ever set", which spares them an allocation.
// Null with create set means out of memory.
process_itimers* itimers_of_current(bool create) {
    process_signal_state* sig = current->signal;
    process_itimers* it = itimers_find(sig);
    if (it || !create) return it;
    // Zeroed memory is the disarmed state of both CPU timers and of the real increment.
    it = (process_itimers*)kzalloc(sizeof(process_itimers), GFP_KERNEL);
    if (!it) return nullptr;
    it->owner = sig;
    hrtimer_setup(&it->real_timer, itimer_real_expired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hlist_add_head(&it->link, &itimer_hash[bucket_of(sig)]);
    return it;
}

void real_get(process_itimers* it, itimerspec64* v) {
    *v = itimerspec64{};
    if (!it) return;
    ktime_t rem = hrtimer_remaining(&it->real_timer);
    // A timer that is due but still active reports 1000 ns, not zero, because zero would read as
    // disarmed. It is still 1 microsecond after old_timeval_out divides by 1000.
    if (hrtimer_active(&it->real_timer)) v->it_value = rem <= 0 ? timespec64{0, 1000} : ns_to_timespec64(rem);
    v->it_interval = ns_to_timespec64(it->real_increment);
}
}

// Starts the next period from the old expiry rather than from now, so late signals do not make the
// timer drift. With expiry 100 ms, period 10 ms and the signal taken at 125 ms, the next expiry is
// 130 ms, and the missed periods bring no extra signals.
extern "C" void itimer_real_rearm(task_struct* task) {
    process_itimers* it = itimers_find(task->signal);
    if (!it || !it->real_increment) return;
    irq_save_guard g;
    hrtimer* t = &it->real_timer;
    // Already running again, for instance through a new setitimer call, whose setting must stand.
    if (hrtimer_is_queued(t)) return;
    hrtimer_advance_expiry(t, hrtimer_clock_now(t), it->real_increment);
    hrtimer_start(t, hrtimer_get_expires(t), HRTIMER_MODE_ABS);
}

extern "C" int itimer_get(int which, itimerspec64* v) {
    process_itimers* it = itimers_of_current(false);
    if (which == 0) {
        real_get(it, v);
        return 0;
    }
    if (which != 1 && which != 2) return -EINVAL;
    *v = itimerspec64{};
    if (!it) return 0;
    irq_save_guard g;
    // The user's numbers are 1 for virtual and 2 for profiling, while the array holds profiling
    // first.
    cpu_itimer& c = it->cpu[which == 2 ? 0 : 1];
    if (c.expires) {
        u64 sample = cpu_sample_of_current(which == 2 ? 0 : 1);
        // An expiry that has been reached but not yet handled by the tick shows as one
        // millisecond, since zero would mean disarmed.
        v->it_value = ns_to_timespec64(c.expires <= sample ? NSEC_PER_MSEC : (s64)(c.expires - sample));
    }
    v->it_interval = ns_to_timespec64((s64)c.increment);
    return 0;
}

// Sets one timer and, if old is given, reports its former setting. A zero value disarms it. The
// structure is created even for a disarming call, hence the possible -ENOMEM.
extern "C" int itimer_set(int which, const itimerspec64* nv, itimerspec64* old) {
    if (which < 0 || which > 2) return -EINVAL;
    process_itimers* it = itimers_of_current(true);
    if (!it) return -ENOMEM;
    if (which == 0) {
        for (;;) {
            unsigned long flags;
            local_irq_save(flags);
            // Must come before the cancel, after which the timer no longer counts as active. Each
            // retry reads it afresh.
            if (old) real_get(it, old);
            if (hrtimer_try_to_cancel(&it->real_timer) >= 0) {
                ktime_t exp = timespec64_to_ns(&nv->it_value);
                if (exp) {
                    // Stored before the start, so the increment is in place by the time the timer
                    // can expire.
                    it->real_increment = timespec64_to_ns(&nv->it_interval);
                    hrtimer_start(&it->real_timer, exp, HRTIMER_MODE_REL);
                } else {
                    it->real_increment = 0;
                }
                local_irq_restore(flags);
                return 0;
            }
            // The callback is running, so interrupts are let in again before the next try.
            local_irq_restore(flags);
        }
    }
    // The CPU interval timers: the value starts one tick later, and the
    // process's base of that kind looks at the absolute expiry.
    int kind = which == 2 ? 0 : 1;
    irq_save_guard g;
    cpu_itimer& c = it->cpu[kind];
    u64 oldexp = c.expires, oldinc = c.increment;
    u64 val = (u64)timespec64_to_ns(&nv->it_value);
    if (oldexp || val) {
        // The extra tick makes up for the one already partly used, so the timer does not fire
        // early.
        if (val) val += NSEC_PER_MSEC;
        // Both values go by pointer, and what comes back is what gets stored and reported. Skipped
        // when the timer was unarmed and stays so.
        cpu_timers_set_process(current, kind, &val, &oldexp);
    }
    c.expires = val;
    c.increment = (u64)timespec64_to_ns(&nv->it_interval);
    if (old) {
        old->it_value = ns_to_timespec64((s64)oldexp);
        old->it_interval = ns_to_timespec64((s64)oldinc);
    }
    return 0;
}

// From the tick: the process's interval timer of the kind (0 profiling,
// 1 virtual) against the sample; a due one moves on by its increment and
// *fired is set.  The expiry still armed, 0 for none.
extern "C" u64 itimer_cpu_check(task_struct* task, int kind, u64 sample, bool* fired) {
    *fired = false;
    process_itimers* it = itimers_find(task->signal);
    if (!it) return 0;
    cpu_itimer& c = it->cpu[kind];
    if (c.expires && sample >= c.expires) {
        // Moves on by one increment per call, even when several have passed: with expiry 50 ms,
        // increment 10 ms and a sample of 73 ms it becomes 60 ms and falls due again at the next
        // check.
        c.expires = c.increment ? c.expires + c.increment : 0;
        *fired = true;
    }
    return c.expires;
}

extern "C" void itimers_release(task_struct* task) {
    process_itimers* it = itimers_find(task->signal);
    if (!it) return;
    // Waits for a running callback, which still uses the structure and its owner; unlinking and
    // freeing must come after.
    hrtimer_cancel(&it->real_timer);
    hlist_del(&it->link);
    kfree(it);
}

namespace {
// The user record is four 32-bit words: interval seconds and microseconds, then value seconds and
// microseconds. The nanosecond fields hold microseconds until sys_setitimer has checked and scaled
// them.
bool old_timeval_in(user_ptr<const void> u, itimerspec64* v) {
    s32 w[4];
    if (copy_from_user(w, u, sizeof(w))) return false;
    v->it_interval = {w[0], (long)w[1]};
    v->it_value = {w[2], (long)w[3]};
    return true;
}
int old_timeval_out(const itimerspec64* v, user_ptr<void> u) {
    s32 w[4] = {(s32)v->it_interval.tv_sec, (s32)(v->it_interval.tv_nsec / 1000), (s32)v->it_value.tv_sec,
                (s32)(v->it_value.tv_nsec / 1000)};
    return copy_to_user(u, w, sizeof(w)) ? -EFAULT : 0;
}
}

extern "C" long sys_setitimer(register_frame* r) {
    int which = (int)r->gpr[3];
    itimerspec64 nv{}, old;
    if (r->gpr[4]) {
        if (!old_timeval_in(user_ptr_from_addr<const void>(r->gpr[4]), &nv)) return -EFAULT;
        // The unsigned casts let one comparison catch negative microseconds too, as -1 becomes a
        // huge number.
        if (nv.it_interval.tv_sec < 0 || nv.it_value.tv_sec < 0 || (unsigned long)nv.it_interval.tv_nsec > 999999 ||
            (unsigned long)nv.it_value.tv_nsec > 999999)
            return -EINVAL;
        nv.it_interval.tv_nsec *= 1000;
        nv.it_value.tv_nsec *= 1000;
    } else {
        // A null new value leaves nv zero and so disarms the timer; the message is printed just
        // once.
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                   current->comm);
        }
    }
    int e = itimer_set(which, &nv, r->gpr[5] ? &old : nullptr);
    if (e) return e;
    // The new setting is already in force here, so -EFAULT from this copy does not undo it.
    return r->gpr[5] ? old_timeval_out(&old, user_ptr_from_addr<void>(r->gpr[5])) : 0;
}

extern "C" long sys_getitimer(register_frame* r) {
    itimerspec64 v;
    int e = itimer_get((int)r->gpr[3], &v);
    if (e) return e;
    return old_timeval_out(&v, user_ptr_from_addr<void>(r->gpr[4]));
}

// Uses the same real-time timer as setitimer, so each replaces the other's setting. Zero seconds
// cancels the alarm.
extern "C" long sys_alarm(register_frame* r) {
    unsigned long secs = r->gpr[3];
    if (secs > 0x7fffffff) secs = 0x7fffffff;
    itimerspec64 nv{}, old;
    nv.it_value.tv_sec = (time64_t)secs;
    itimer_set(0, &nv, &old);
    long s = (long)old.it_value.tv_sec;
    // Rounds the time left to the nearest second but never down to 0 while some is left, as 0
    // means no alarm was pending: 4.6 s gives 5, 4.3 s gives 4 and 0.2 s gives 1.
    if ((!s && old.it_value.tv_nsec) || old.it_value.tv_nsec >= 500000000) s++;
    return s;
}
