// The POSIX clocks: the clock table and the clock system calls, and the
// nanosleep call.
#include <asm/ptrace.h>
#include <orvex/alarmtimer.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/posix_timers.h>
#include <orvex/ntp.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

struct posix_timer;
struct itimerspec64;

// One record per clock; the timer slots are used by the clocks whose
// timers are not the high-resolution timers of this file.
struct posix_clock_ops {
    int (*op_getres)(int clock_id, timespec64* ts);
    int (*op_set)(int clock_id, const timespec64* ts);
    int (*op_read)(int clock_id, timespec64* ts);
    ktime_t (*op_read_ns)(int clock_id);
    int (*op_adjust)(int clock_id, timex_record* tx);
    int (*op_sleep)(int clock_id, int flags, const timespec64* ts);
    int (*op_timer_new)(posix_timer* t);
    int (*op_timer_set)(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old);
    int (*op_timer_del)(posix_timer* t);
    void (*op_timer_get)(posix_timer* t, itimerspec64* cur);
    bool (*op_timer_rearm)(posix_timer* t);
    s64 (*op_timer_forward)(posix_timer* t, ktime_t now);
    ktime_t (*op_timer_left)(posix_timer* t, ktime_t now);
    int (*op_timer_try_cancel)(posix_timer* t);
    bool (*op_timer_arm)(posix_timer* t, ktime_t expires, bool absolute, bool never_signals);
    void (*op_timer_wait)(posix_timer* t);
};


extern "C" long nanosleep_on_clock(ktime_t time, unsigned int mode, int clock);
extern "C" int cpu_clock_read(int id, timespec64* ts);
extern "C" int cpu_clock_getres(int id, timespec64* ts);
extern "C" int cpu_clock_set(int id, const timespec64* ts);
const posix_clock_ops* posix_clock_lookup(int id);

namespace {
int hres_getres(int, timespec64* ts) {
    *ts = {0, TICK_NSEC};
    return 0;
}

int real_set(int, const timespec64* ts) { return settimeofday_common(ts, nullptr); }
int real_read(int, timespec64* ts) {
    ktime_get_real_ts64(ts);
    return 0;
}
ktime_t real_ns(int) { return ktime_get_real(); }
int real_adjust(int, timex_record* tx) { return timekeeping_adjtimex(tx); }

int mono_read(int, timespec64* ts) {
    ktime_get_ts64(ts);
    return 0;
}
ktime_t mono_ns(int) { return ktime_get(); }
int raw_read(int, timespec64* ts) {
    ktime_get_raw_ts64(ts);
    return 0;
}
int coarse_real_read(int, timespec64* ts) {
    ktime_get_coarse_real_ts64(ts);
    return 0;
}
int coarse_mono_read(int, timespec64* ts) {
    ktime_get_coarse_mono_ts64(ts);
    return 0;
}
int boot_read(int, timespec64* ts) {
    *ts = ns_to_timespec64(ktime_get_boottime());
    return 0;
}
ktime_t boot_ns(int) { return ktime_get_boottime(); }
int tai_read(int, timespec64* ts) {
    *ts = ns_to_timespec64(ktime_get_clocktai());
    return 0;
}
ktime_t tai_ns(int) { return ktime_get_clocktai(); }

extern "C" long restart_not_possible(restart_block*);

int hres_sleep(int clock_id, int flags, const timespec64* ts) {
    ktime_t t = timespec64_to_ns(ts);
    current->restart.fn = restart_not_possible;
    return (int)nanosleep_on_clock(t, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, clock_id);
}

int cpu_read(int id, timespec64* ts) { return cpu_clock_read(id, ts); }
int cpu_getres(int id, timespec64* ts) { return cpu_clock_getres(id, ts); }
int cpu_set(int id, const timespec64* ts) { return cpu_clock_set(id, ts); }

const posix_clock_ops clock_realtime = {hres_getres, real_set, real_read, real_ns, real_adjust, hres_sleep};
const posix_clock_ops clock_monotonic = {hres_getres, nullptr, mono_read, mono_ns, nullptr, hres_sleep};
const posix_clock_ops clock_cputime = {cpu_getres, nullptr, cpu_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_process_cputime = {cpu_getres, nullptr, cpu_read, nullptr, nullptr, cpu_clock_nanosleep};
const posix_clock_ops clock_cpu_generic = {cpu_getres, cpu_set, cpu_read, nullptr, nullptr, cpu_clock_nanosleep};
const posix_clock_ops clock_monotonic_raw = {hres_getres, nullptr, raw_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_realtime_coarse = {hres_getres, nullptr, coarse_real_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_monotonic_coarse = {hres_getres, nullptr, coarse_mono_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_boottime = {hres_getres, nullptr, boot_read, boot_ns, nullptr, hres_sleep};
const posix_clock_ops clock_tai = {hres_getres, nullptr, tai_read, tai_ns, nullptr, hres_sleep};

const posix_clock_ops clock_alarm = {alarm_clock_getres, nullptr, alarm_clock_get_timespec};

const posix_clock_ops* const posix_clocks[12] = {
    &clock_realtime, &clock_monotonic, &clock_process_cputime, &clock_cputime,
    &clock_monotonic_raw, &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime,
    &clock_alarm, &clock_alarm, nullptr, &clock_tai,
};

// A clock named by a file descriptor: no such clock device exists here.
int fd_clock_fail(int, timespec64*) { return -EINVAL; }
int fd_clock_set(int, const timespec64*) { return -EINVAL; }
int fd_clock_adjust(int, timex_record*) { return -EINVAL; }
const posix_clock_ops clock_posix_dynamic = {fd_clock_fail, fd_clock_set, fd_clock_fail, nullptr, fd_clock_adjust,
                                             nullptr};

long copy_ts_out(const timespec64* ts, void* u, bool wide) {
    return wide ? timespec64_copy_to_user(ts, u) : timespec32_copy_to_user(ts, u);
}
long copy_ts_in(timespec64* ts, const void* u, bool wide) {
    return wide ? timespec64_copy_from_user(ts, u) : timespec32_copy_from_user(ts, u);
}

long do_clock_gettime(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    if (!k || !k->op_read) return -EINVAL;
    timespec64 ts;
    int e = k->op_read((int)r->gpr[3], &ts);
    if (e) return e;
    return copy_ts_out(&ts, (void*)r->gpr[4], wide);
}

long do_clock_settime(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    if (!k || !k->op_set) return -EINVAL;
    timespec64 ts;
    if (copy_ts_in(&ts, (const void*)r->gpr[4], wide)) return -EFAULT;
    return k->op_set((int)r->gpr[3], &ts);
}

long do_clock_getres(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    if (!k) return -EINVAL;
    timespec64 ts;
    int e = k->op_getres((int)r->gpr[3], &ts);
    if (e) return e;
    if (r->gpr[4]) return copy_ts_out(&ts, (void*)r->gpr[4], wide);
    return 0;
}

long do_clock_nanosleep(register_frame* r, bool wide) {
    int id = (int)r->gpr[3];
    const posix_clock_ops* k = posix_clock_lookup(id);
    if (!k) return -EINVAL;
    if (!k->op_sleep) return -EOPNOTSUPP;
    timespec64 ts;
    if (copy_ts_in(&ts, (const void*)r->gpr[5], wide)) return -EFAULT;
    if (!timespec64_valid(&ts)) return -EINVAL;
    // An interrupted relative sleep reports the time left where asked.
    restart_block* rb = &current->restart;
    bool report = r->gpr[6] && !((int)r->gpr[4] & TIMER_ABSTIME);
    rb->data[1] = report ? (wide ? 1 : 2) : 0;
    rb->data[2] = r->gpr[6];
    return k->op_sleep(id, (int)r->gpr[4], &ts);
}

long do_clock_adjtime(register_frame* r, bool wide) {
    int id = (int)r->gpr[3];
    const posix_clock_ops* k = posix_clock_lookup(id);
    if (!k) return -EINVAL;
    if (!k->op_adjust) return -EOPNOTSUPP;
    if (!wide) {
        if (k != &clock_realtime) return k->op_adjust(id, nullptr);
        return adjtimex_syscall32((void*)r->gpr[4]);
    }
    timex_record tx;
    if (copy_from_user(&tx, (const void*)r->gpr[4], sizeof(tx))) return -EFAULT;
    int ret = k->op_adjust(id, &tx);
    if (copy_to_user((void*)r->gpr[4], &tx, sizeof(tx))) return -EFAULT;
    return ret;
}
}

const posix_clock_ops* posix_clock_lookup(int id) {
    if (id >= 0) return id < 12 ? posix_clocks[id] : nullptr;
    if ((id & 7) == 3) return &clock_posix_dynamic;
    return &clock_cpu_generic;
}

extern "C" {
long sys_clock_gettime(register_frame* r) { return do_clock_gettime(r, false); }
long sys_clock_gettime64(register_frame* r) { return do_clock_gettime(r, true); }
long sys_clock_settime(register_frame* r) { return do_clock_settime(r, false); }
long sys_clock_settime64(register_frame* r) { return do_clock_settime(r, true); }
long sys_clock_getres(register_frame* r) { return do_clock_getres(r, false); }
long sys_clock_getres_time64(register_frame* r) { return do_clock_getres(r, true); }
long sys_clock_nanosleep(register_frame* r) { return do_clock_nanosleep(r, false); }
long sys_clock_nanosleep_time64(register_frame* r) { return do_clock_nanosleep(r, true); }
long sys_clock_adjtime(register_frame* r) { return do_clock_adjtime(r, false); }
long sys_clock_adjtime64(register_frame* r) { return do_clock_adjtime(r, true); }
long sys_adjtimex(register_frame* r) { return adjtimex_syscall32((void*)r->gpr[3]); }
}

// ---- POSIX timers on the high-resolution clocks ----

#include <orvex/jhash.h>
#include <orvex/list.h>
#include <orvex/signal.h>
#include <orvex/slab.h>


namespace {
constexpr unsigned kHashBuckets = 512;
hlist_head posix_timers_hash[kHashBuckets];
int posix_next_id;

unsigned bucket_of(process_signal_state* sig, int id) {
    u32 word = (u32)(unsigned long)sig;
    return jhash2(&word, 1, (u32)id) & (kHashBuckets - 1);
}

posix_timer* posix_timer_find(process_signal_state* sig, int id) {
    posix_timer* t;
    hlist_for_each_entry(t, &posix_timers_hash[bucket_of(sig, id)], hash_link) {
        if (((unsigned long)t->owner_signal & ~1ul) == (unsigned long)sig && t->id == id) return t;
    }
    return nullptr;
}

// With interrupts disabled on return; none for an unknown id.
posix_timer* posix_timer_lock(int id, unsigned long* flags) {
    if (id < 0) return nullptr;
    posix_timer* t = posix_timer_find(current->signal, id);
    if (!t || t->owner_signal != current->signal) return nullptr;
    local_irq_save(*flags);
    return t;
}

void posix_timer_queue_signal(posix_timer* t) {
    if ((unsigned long)t->owner_signal & 1) return;
    timer_signal_send(t);
}

// A periodic timer is re-armed at its expiry; the intervals that passed
// meanwhile are its overruns, reported with the next signal.
int posix_timer_fn(hrtimer* h) {
    auto* t = container_of(h, posix_timer, timer);
    if (!t->interval) {
        t->status = 0;
        posix_timer_queue_signal(t);
        return HRTIMER_NORESTART;
    }
    u64 n = hrtimer_advance_expiry(h, hrtimer_clock_now(h), t->interval);
    t->overrun_last = n ? (s64)n - 1 : 0;
    posix_timer_queue_signal(t);
    return HRTIMER_RESTART;
}

bool hres_clock(int id) { return id == CLOCK_REALTIME || id == CLOCK_MONOTONIC || id == CLOCK_BOOTTIME || id == CLOCK_TAI; }

void posix_timer_get(posix_timer* t, itimerspec64* cur) {
    if (posix_clock_is_cpu(t->clock_id)) return cpu_timer_get(t, cur);
    *cur = itimerspec64{};
    if (t->interval) cur->it_interval = ns_to_timespec64(t->interval);
    if (!t->interval && !t->status && t->notify != SIGEV_NONE) return;
    ktime_t left = hrtimer_remaining(&t->timer);
    if (!t->status && t->notify != SIGEV_NONE) return;
    if (left > 0)
        cur->it_value = ns_to_timespec64(left);
    else if (t->notify != SIGEV_NONE)
        cur->it_value = {0, 1};
}

void posix_timer_release(posix_timer* t) {
    t->signal_seq++;
    t->owner_signal = (process_signal_state*)((unsigned long)t->owner_signal | 1);
    if (posix_clock_is_cpu(t->clock_id)) cpu_timer_delete(t);
    else hrtimer_cancel(&t->timer);
    t->status = 0;
    t->deleted = true;
    timer_signal_record_unlink(t);
    hlist_del(&t->hash_link);
    kfree(t);
}

long do_timer_create(int clock_id, const void* usev, int* uid) {
    const posix_clock_ops* k = posix_clock_lookup(clock_id);
    if (!k) return -EINVAL;
    bool cpu = posix_clock_is_cpu(clock_id);
    if (!hres_clock(clock_id) && !cpu) return -EOPNOTSUPP;
    process_signal_state* sig = current->signal;
    int requested = -1;
    if (sig->timer_create_restore_ids) {
        if (copy_from_user(&requested, uid, sizeof(requested))) return -EFAULT;
        if (requested < 0) return -EINVAL;
    }
    auto* t = (posix_timer*)kzalloc(sizeof(posix_timer), GFP_KERNEL);
    if (!t) return -EAGAIN;
    t->clock_id = clock_id;
    if (cpu) {
        if (int err = cpu_timer_create(t)) {
            kfree(t);
            return err;
        }
    }
    if (!timer_signal_record_init(&t->sigq)) {
        if (cpu) cpu_timer_delete(t);
        kfree(t);
        return -EAGAIN;
    }
    int id = -1;
    if (requested >= 0) {
        if (posix_timer_find(sig, requested)) {
            timer_signal_record_unlink(t);
            if (cpu) cpu_timer_delete(t);
            kfree(t);
            return -EBUSY;
        }
        id = requested;
        posix_next_id = requested + 1;
    } else {
        for (long tries = 0; tries < 0x7fffffffL; tries++) {
            int cand = posix_next_id++ & 0x7fffffff;
            if (!posix_timer_find(sig, cand)) {
                id = cand;
                break;
            }
        }
    }
    if (id < 0) {
        timer_signal_record_unlink(t);
        if (cpu) cpu_timer_delete(t);
        kfree(t);
        return -EAGAIN;
    }
    t->id = id;
    t->clock_id = clock_id;
    t->overrun = -1;
    t->owner_signal = (process_signal_state*)((unsigned long)sig | 1);
    hlist_add_head(&t->hash_link, &posix_timers_hash[bucket_of(sig, id)]);
    long err = 0;
    t->target = current->group_leader ? current->group_leader : current;
    if (usev) {
        // sigevent: value (4), signal number (4), notify (4), thread id (4), ...
        s32 ev[4];
        if (copy_from_user(ev, usev, sizeof(ev))) {
            err = -EFAULT;
        } else {
            t->sigval = ev[0];
            t->signo = ev[1];
            t->notify = ev[2];
            if (t->notify == SIGEV_THREAD_ID) {
                if (ev[3] != current->pid) err = -EINVAL;  // a thread of the caller
                t->target = current;
            } else if (t->notify != SIGEV_SIGNAL && t->notify != SIGEV_NONE && t->notify != SIGEV_THREAD) {
                err = -EINVAL;
            }
            if (!err && t->notify != SIGEV_NONE && (t->signo < 1 || t->signo > 64)) err = -EINVAL;
        }
    } else {
        t->notify = SIGEV_SIGNAL;
        t->signo = SIGALRM;
        t->sigval = id;
    }
    if (!err && copy_to_user(uid, &id, sizeof(id))) err = -EFAULT;
    if (err) {
        hlist_del(&t->hash_link);
        timer_signal_record_unlink(t);
        if (cpu) cpu_timer_delete(t);
        kfree(t);
        return err;
    }
    t->target_type = t->notify == SIGEV_THREAD_ID ? PIDTYPE_PID : PIDTYPE_TGID;
    t->sigq.info.si_signo = t->signo;
    t->sigq.info.si_code = SI_TIMER;
    t->sigq.info.timer.tid = t->id;
    t->sigq.info.timer.value = t->sigval;
    if (!cpu) hrtimer_setup(&t->timer, posix_timer_fn, clock_id, HRTIMER_MODE_ABS);
    unsigned long flags;
    local_irq_save(flags);
    t->owner_signal = sig;
    local_irq_restore(flags);
    return 0;
}

long do_timer_settime(int id, int tflags, const itimerspec64* nv, itimerspec64* old) {
    if (!timespec64_valid(&nv->it_value) || !timespec64_valid(&nv->it_interval)) return -EINVAL;
    unsigned long flags;
    posix_timer* t = posix_timer_lock(id, &flags);
    if (!t) return -EINVAL;
    if (posix_clock_is_cpu(t->clock_id)) {
        local_irq_restore(flags);
        return cpu_timer_set(t, tflags, nv, old);
    }
    if (old) posix_timer_get(t, old);
    t->signal_seq++;
    local_irq_restore(flags);
    hrtimer_cancel(&t->timer);
    local_irq_save(flags);
    t->status = 0;
    bool armed_value = nv->it_value.tv_sec || nv->it_value.tv_nsec;
    t->interval = armed_value ? timespec64_to_ns(&nv->it_interval) : 0;
    t->overrun_last = 0;
    t->overrun = -1;
    if (armed_value) {
        ktime_t exp = timespec64_to_ns(&nv->it_value);
        bool abs = tflags & TIMER_ABSTIME;
        int clock = t->clock_id == CLOCK_REALTIME && !abs ? CLOCK_MONOTONIC : t->clock_id;
        hrtimer_setup(&t->timer, posix_timer_fn, clock, abs ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
        if (!abs) exp = ktime_add_saturating(exp, hrtimer_clockid_now(clock));
        if (t->notify == SIGEV_NONE) {
            t->timer.node.expires = t->timer.expires_soft = exp;
            t->status = 1;
        } else if (exp <= hrtimer_clockid_now(clock)) {
            // Already expired: the signal now, a periodic timer re-armed.
            t->timer.node.expires = t->timer.expires_soft = exp;
            t->status = t->interval ? 1 : 0;
            if (posix_timer_fn(&t->timer) == HRTIMER_RESTART)
                hrtimer_start(&t->timer, hrtimer_get_expires(&t->timer), HRTIMER_MODE_ABS);
        } else {
            hrtimer_start(&t->timer, exp, HRTIMER_MODE_ABS);
            t->status = 1;
        }
    }
    local_irq_restore(flags);
    return 0;
}
}

// The process-control operation on timer ids: 0 clears and 1 sets the
// create-with-requested-ids flag, 2 reads it.
extern "C" int posix_timer_create_mode(int mode) {
    process_signal_state* sig = current->signal;
    switch (mode) {
    case 0: sig->timer_create_restore_ids = 0; return 0;
    case 1: sig->timer_create_restore_ids = 1; return 0;
    case 2: return sig->timer_create_restore_ids;
    default: return -EINVAL;
    }
}

extern "C" void posix_timers_release_all(task_struct* task) {
    process_signal_state* sig = task->signal;
    sig->timer_create_restore_ids = 0;
    for (unsigned b = 0; b < kHashBuckets; b++) {
        hlist_node* n;
        posix_timer* t;
        hlist_for_each_entry_safe(t, n, &posix_timers_hash[b], hash_link) {
            if (((unsigned long)t->owner_signal & ~1ul) == (unsigned long)sig) posix_timer_release(t);
        }
    }
}

extern "C" {
long sys_timer_create(register_frame* r) {
    return do_timer_create((int)r->gpr[3], (const void*)r->gpr[4], (int*)r->gpr[5]);
}

static long timer_settime_common(register_frame* r, bool wide) {
    itimerspec64 nv, old;
    int e = wide ? itimerspec64_copy_from_user(&nv, (const void*)r->gpr[5])
                 : itimerspec32_copy_from_user(&nv, (const void*)r->gpr[5]);
    if (e) return -EFAULT;
    long ret = do_timer_settime((int)r->gpr[3], (int)r->gpr[4], &nv, r->gpr[6] ? &old : nullptr);
    if (!ret && r->gpr[6]) {
        e = wide ? itimerspec64_copy_to_user(&old, (void*)r->gpr[6]) : itimerspec32_copy_to_user(&old, (void*)r->gpr[6]);
        if (e) return -EFAULT;
    }
    return ret;
}
long sys_timer_settime(register_frame* r) { return timer_settime_common(r, false); }
long sys_timer_settime64(register_frame* r) { return timer_settime_common(r, true); }

static long timer_gettime_common(register_frame* r, bool wide) {
    unsigned long flags;
    posix_timer* t = posix_timer_lock((int)r->gpr[3], &flags);
    if (!t) return -EINVAL;
    itimerspec64 cur;
    posix_timer_get(t, &cur);
    local_irq_restore(flags);
    int e = wide ? itimerspec64_copy_to_user(&cur, (void*)r->gpr[4]) : itimerspec32_copy_to_user(&cur, (void*)r->gpr[4]);
    return e ? -EFAULT : 0;
}
long sys_timer_gettime(register_frame* r) { return timer_gettime_common(r, false); }
long sys_timer_gettime64(register_frame* r) { return timer_gettime_common(r, true); }

long sys_timer_getoverrun(register_frame* r) {
    unsigned long flags;
    posix_timer* t = posix_timer_lock((int)r->gpr[3], &flags);
    if (!t) return -EINVAL;
    s64 o = t->overrun_last;
    local_irq_restore(flags);
    return o > 0x7fffffff ? 0x7fffffff : (long)o;
}

long sys_timer_delete(register_frame* r) {
    unsigned long flags;
    posix_timer* t = posix_timer_lock((int)r->gpr[3], &flags);
    if (!t) return -EINVAL;
    local_irq_restore(flags);
    posix_timer_release(t);
    return 0;
}
}
