// The POSIX clocks: the clock table and the clock system calls, and the
// nanosleep call.
#include <asm/ptrace.h>
#include <orvex/alarmtimer.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/posix_timers.h>
#include <orvex/ntp.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

// Turns a clock id into a table of operations and calls through it, so a clock supplies just the
// operations it supports and a null entry becomes an error. Timers sit in a hash keyed by process
// and id; a system call finds one with interrupts off, works on it through its clock's operations
// and unlocks it. Creation hashes a timer first and makes it valid last, deletion marks it invalid
// first and frees it last, and the low bit of `owner_signal` carries that mark. `status` is 0 for
// idle, 1 for armed and 2 for a periodic timer whose signal awaits delivery, which is when it is
// armed again. `signal_seq` moves on whenever a timer is set or deleted, so that a signal queued
// earlier is dropped at delivery.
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

// The offset of the caller's time namespace is added to the value reported, which is why the id is
// passed on. The real-time and TAI reads add none.
int mono_read(int id, timespec64* ts) {
    ktime_get_ts64(ts);
    timens_add_offset(id, ts);
    return 0;
}
// Host time, without the namespace offset that `mono_read` adds: timer expiries are kept in host
// time, and the time left is the difference of the two.
ktime_t mono_ns(int) { return ktime_get(); }
int raw_read(int id, timespec64* ts) {
    ktime_get_raw_ts64(ts);
    timens_add_offset(id, ts);
    return 0;
}
int coarse_real_read(int, timespec64* ts) {
    ktime_get_coarse_real_ts64(ts);
    return 0;
}
int coarse_mono_read(int id, timespec64* ts) {
    ktime_get_coarse_mono_ts64(ts);
    timens_add_offset(id, ts);
    return 0;
}
int boot_read(int id, timespec64* ts) {
    *ts = ns_to_timespec64(ktime_get_boottime());
    timens_add_offset(id, ts);
    return 0;
}
ktime_t boot_ns(int) { return ktime_get_boottime(); }
int tai_read(int, timespec64* ts) {
    *ts = ns_to_timespec64(ktime_get_clocktai());
    return 0;
}
ktime_t tai_ns(int) { return ktime_get_clocktai(); }

extern "C" long restart_not_possible(restart_block*);

// An absolute time is given in the caller's time namespace and must be turned into host time
// before it is compared with the clock. A relative one is a plain length and needs no conversion.
int hres_sleep(int clock_id, int flags, const timespec64* ts) {
    ktime_t t = timespec64_to_ns(ts);
    bool abs = flags & TIMER_ABSTIME;
    if (abs) t = timens_ktime_to_host(clock_id, t);
    return (int)nanosleep_on_clock(t, abs ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, clock_id);
}

int cpu_read(int id, timespec64* ts) { return cpu_clock_read(id, ts); }
int cpu_getres(int id, timespec64* ts) { return cpu_clock_getres(id, ts); }
int cpu_set(int id, const timespec64* ts) { return cpu_clock_set(id, ts); }

// Timers on the high-resolution clocks.
int hres_timer_new(posix_timer* t);
bool hres_timer_rearm(posix_timer* t);
s64 hres_timer_forward(posix_timer* t, ktime_t now);
ktime_t hres_timer_left(posix_timer* t, ktime_t now);
int hres_timer_try_cancel(posix_timer* t);
bool hres_timer_arm(posix_timer* t, ktime_t expires, bool absolute, bool never_signals);
void hres_timer_wait(posix_timer* t);

// Shared by the real-time, monotonic, boot-time and TAI clocks. The common set, get and delete
// call back through the rearm, forward, left, try-cancel and arm entries, so a clock that uses the
// common ones has to fill those in, along with `op_read_ns`.
#define HRES_TIMER_OPS                                                                                      \
    .op_timer_new = hres_timer_new, .op_sleep = hres_sleep, .op_timer_set = posix_timer_common_set,          \
    .op_timer_del = posix_timer_common_delete, .op_timer_get = posix_timer_common_get,                      \
    .op_timer_rearm = hres_timer_rearm, .op_timer_forward = hres_timer_forward,                             \
    .op_timer_left = hres_timer_left, .op_timer_try_cancel = hres_timer_try_cancel,                         \
    .op_timer_arm = hres_timer_arm, .op_timer_wait = hres_timer_wait

const posix_clock_ops clock_realtime = {.op_getres = hres_getres, .op_set = real_set, .op_read = real_read,
                                        .op_read_ns = real_ns, .op_adjust = real_adjust, HRES_TIMER_OPS};
const posix_clock_ops clock_monotonic = {.op_getres = hres_getres, .op_read = mono_read, .op_read_ns = mono_ns,
                                         HRES_TIMER_OPS};
const posix_clock_ops clock_boottime = {.op_getres = hres_getres, .op_read = boot_read, .op_read_ns = boot_ns,
                                        HRES_TIMER_OPS};
const posix_clock_ops clock_tai = {.op_getres = hres_getres, .op_read = tai_read, .op_read_ns = tai_ns, HRES_TIMER_OPS};
// This clock and the two coarse ones can be read but have no timer or sleep entry: creating a
// timer or sleeping on them gives -EOPNOTSUPP.
const posix_clock_ops clock_monotonic_raw = {.op_getres = hres_getres, .op_read = raw_read};
const posix_clock_ops clock_realtime_coarse = {.op_getres = hres_getres, .op_read = coarse_real_read};
const posix_clock_ops clock_monotonic_coarse = {.op_getres = hres_getres, .op_read = coarse_mono_read};

// The CPU-time clocks: id 3 the caller's thread, id 2 its process, the
// negative ids any thread or process.
#define CPU_TIMER_OPS                                                                                       \
    .op_timer_new = cpu_timer_create, .op_sleep = cpu_clock_nanosleep, .op_timer_set = cpu_timer_set,        \
    .op_timer_del = cpu_timer_delete, .op_timer_get = cpu_timer_get, .op_timer_rearm = cpu_timer_rearm,      \
    .op_timer_wait = cpu_timer_wait
// The CPU_TIMER_OPS list without `op_sleep`: a thread sleeping on its own CPU time would stop the
// very clock it waits for, so a sleep here ends in -EOPNOTSUPP.
const posix_clock_ops clock_thread_cputime = {.op_getres = cpu_getres, .op_read = cpu_read,
                                              .op_timer_new = cpu_timer_create, .op_timer_set = cpu_timer_set,
                                              .op_timer_del = cpu_timer_delete, .op_timer_get = cpu_timer_get,
                                              .op_timer_rearm = cpu_timer_rearm, .op_timer_wait = cpu_timer_wait};
// The CPU-time clocks bring their own set, get and delete, so they need no `op_read_ns` or
// try-cancel entry. With no `op_set`, setting this id gives -EINVAL, while a negative id that
// names an existing target gets -EPERM from `cpu_clock_set`.
const posix_clock_ops clock_process_cputime = {.op_getres = cpu_getres, .op_read = cpu_read, CPU_TIMER_OPS};
const posix_clock_ops clock_cpu_generic = {.op_getres = cpu_getres, .op_set = cpu_set, .op_read = cpu_read,
                                           CPU_TIMER_OPS};

const posix_clock_ops clock_alarm = {.op_getres = alarm_clock_getres,
                                     .op_read = alarm_clock_get_timespec,
                                     .op_read_ns = alarm_clock_get_ktime,
                                     .op_timer_new = alarm_timer_create,
                                     .op_sleep = alarm_clock_nanosleep,
                                     .op_timer_set = posix_timer_common_set,
                                     .op_timer_del = posix_timer_common_delete,
                                     .op_timer_get = posix_timer_common_get,
                                     .op_timer_rearm = alarm_timer_rearm,
                                     .op_timer_forward = alarm_timer_forward,
                                     .op_timer_left = alarm_timer_left,
                                     .op_timer_try_cancel = alarm_timer_try_cancel,
                                     .op_timer_arm = alarm_timer_arm,
                                     .op_timer_wait = alarm_timer_wait};

// Indexed by clock id, so the order is part of the system call interface. Ids 8 and 9 share one
// set of operations, which tell them apart by the id they are given; id 10 is empty and looks up
// as no clock.
const posix_clock_ops* const posix_clocks[12] = {
    &clock_realtime, &clock_monotonic, &clock_process_cputime, &clock_thread_cputime,
    &clock_monotonic_raw, &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime,
    &clock_alarm, &clock_alarm, nullptr, &clock_tai,
};

// A clock named by a file descriptor: no such clock device exists here.
int fd_clock_fail(int, timespec64*) { return -EINVAL; }
int fd_clock_set(int, const timespec64*) { return -EINVAL; }
int fd_clock_adjust(int, timex_record*) { return -EINVAL; }
// With no timer or sleep entry, creating a timer or sleeping on such an id gives -EOPNOTSUPP,
// while reading, setting, resolution and adjusting give -EINVAL.
const posix_clock_ops clock_posix_dynamic = {
    .op_getres = fd_clock_fail, .op_set = fd_clock_set, .op_read = fd_clock_fail, .op_adjust = fd_clock_adjust};

long copy_ts_out(const timespec64* ts, user_ptr<void> u, bool wide) {
    return wide ? timespec64_copy_to_user(ts, u) : timespec32_copy_to_user(ts, u);
}
long copy_ts_in(timespec64* ts, user_ptr<const void> u, bool wide) {
    return wide ? timespec64_copy_from_user(ts, u) : timespec32_copy_from_user(ts, u);
}

// The arguments start at `gpr[3]`: here the clock id, then the user address in `gpr[4]`. `wide`
// picks the 64-bit or the 32-bit layout of the time in user memory; the work in between is the
// same for both calls.
long do_clock_gettime(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    if (!k || !k->op_read) return -EINVAL;
    timespec64 ts;
    int e = k->op_read((int)r->gpr[3], &ts);
    if (e) return e;
    return copy_ts_out(&ts, user_ptr_from_addr<void>(r->gpr[4]), wide);
}

long do_clock_settime(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    if (!k || !k->op_set) return -EINVAL;
    timespec64 ts;
    if (copy_ts_in(&ts, user_ptr_from_addr<const void>(r->gpr[4]), wide)) return -EFAULT;
    return k->op_set((int)r->gpr[3], &ts);
}

long do_clock_getres(register_frame* r, bool wide) {
    const posix_clock_ops* k = posix_clock_lookup((int)r->gpr[3]);
    // `op_getres` is called unchecked because each operation table here fills it in. A new clock
    // must do so too.
    if (!k) return -EINVAL;
    timespec64 ts;
    int e = k->op_getres((int)r->gpr[3], &ts);
    if (e) return e;
    // A null result pointer is allowed: the call then just tells whether the clock exists.
    if (r->gpr[4]) return copy_ts_out(&ts, user_ptr_from_addr<void>(r->gpr[4]), wide);
    return 0;
}

long do_clock_nanosleep(register_frame* r, bool wide) {
    int id = (int)r->gpr[3];
    const posix_clock_ops* k = posix_clock_lookup(id);
    if (!k) return -EINVAL;
    if (!k->op_sleep) return -EOPNOTSUPP;
    timespec64 ts;
    if (copy_ts_in(&ts, user_ptr_from_addr<const void>(r->gpr[5]), wide)) return -EFAULT;
    if (!timespec64_valid(&ts)) return -EINVAL;
    // An interrupted relative sleep reports the time left where asked.
    restart_block* rb = &current->restart;
    // For an absolute sleep the time left is not reported, as the caller can repeat the call with
    // the same time.
    bool report = r->gpr[6] && !((int)r->gpr[4] & TIMER_ABSTIME);
    // The restart block is filled before the sleep, since the sleep code reads the format from it
    // when a signal interrupts. Format 0 means report nothing, 1 the 64-bit layout and 2 the
    // 32-bit one. A sleep that can be resumed replaces `fn` with its own function; until then a
    // stale one from an earlier call must not remain.
    rb->fn = restart_not_possible;
    rb->data[RB_FORMAT] = report ? (wide ? 1 : 2) : 0;
    rb->data[RB_DEST] = r->gpr[6];
    return k->op_sleep(id, (int)r->gpr[4], &ts);
}

long do_clock_adjtime(register_frame* r, bool wide) {
    int id = (int)r->gpr[3];
    const posix_clock_ops* k = posix_clock_lookup(id);
    if (!k) return -EINVAL;
    if (!k->op_adjust) return -EOPNOTSUPP;
    if (!wide) {
        // Besides the real-time clock, just the descriptor clocks have `op_adjust`, and theirs
        // fails without looking at the record, so null will do. A new clock with this entry would
        // need the 32-bit record converted first.
        if (k != &clock_realtime) return k->op_adjust(id, nullptr);
        return adjtimex_syscall32(user_ptr_from_addr<s32>(r->gpr[4]));
    }
    user_ptr<timex_record> utx = user_ptr_from_addr<timex_record>(r->gpr[4]);
    timex_record tx;
    if (copy_from_user(&tx, utx, sizeof(tx))) return -EFAULT;
    int ret = k->op_adjust(id, &tx);
    // The record is copied back even when the adjustment failed, and a fault in that copy takes
    // the place of the adjustment's own result.
    if (copy_to_user(utx, &tx, sizeof(tx))) return -EFAULT;
    return ret;
}
}

const posix_clock_ops* posix_clock_lookup(int id) {
    // Negative ids encode their kind in the low three bits: 3 is a file descriptor's clock, the
    // rest are CPU-time clocks. For example -5 & 7 is 3, a descriptor, while -6 & 7 is 2, the CPU
    // time of the caller's process. Whether the target exists is left to the operations.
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
long sys_adjtimex(register_frame* r) { return adjtimex_syscall32(user_ptr_from_addr<s32>(r->gpr[3])); }
}

// ---- POSIX timers ----
//
// A timer's expiry queues its signal and leaves the clock timer stopped;
// a periodic timer is re-armed when that signal is delivered, and the
// intervals that passed meanwhile are its overruns.

#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/signal.h>
#include <orvex/slab.h>

namespace {
constexpr unsigned kHashBuckets = 512;
hlist_head posix_timers_hash[kHashBuckets];
kmem_cache* posix_timers_cache;

int posix_timers_init() {
    // SLAB_PANIC stops the boot if the cache can't be made, so later code uses the pointer without
    // a check.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0, SLAB_PANIC, nullptr);
    return 0;
}
core_initcall(posix_timers_init);

unsigned bucket_of(process_signal_state* sig, int id) {
    u32 word = (u32)(unsigned long)sig;
    // The mask works as a remainder just because the bucket count is a power of two. Two processes
    // may share a bucket, so walkers compare both owner and id.
    return jenkins_hash_words(&word, 1, (u32)id) & (kHashBuckets - 1);
}

// Whether (process, id) is in the hash, valid or not.
bool posix_timer_id_taken(process_signal_state* sig, int id) {
    rcu_read_lock();
    posix_timer* t;
    bool taken = false;
    hlist_for_each_entry(t, &posix_timers_hash[bucket_of(sig, id)], hash_link) {
        // The low bit is masked off so that a timer still being created or deleted keeps its id
        // occupied until it leaves the hash.
        if (((unsigned long)t->owner_signal & ~1ul) == (unsigned long)sig && t->id == id) {
            taken = true;
            break;
        }
    }
    rcu_read_unlock();
    return taken;
}

bool posix_timer_valid(const posix_timer* t) { return !((unsigned long)t->owner_signal & 1); }

// A valid timer of the caller's process, returned with interrupts disabled
// (which excludes its expiry); none for an unknown or invalid id.
posix_timer* posix_timer_lock(int id, unsigned long* flags) {
    // On a null return interrupts are as they were and there is nothing to unlock; on success the
    // caller must pass `flags` to `posix_timer_unlock`.
    if (id < 0) return nullptr;
    process_signal_state* sig = current->signal;
    posix_timer* t;
    rcu_read_lock();
    hlist_for_each_entry(t, &posix_timers_hash[bucket_of(sig, id)], hash_link) {
        // An invalid timer has the low bit set in `owner_signal`, so this plain comparison skips
        // it as well as timers of other processes.
        if (t->owner_signal != sig || t->id != id) continue;
        // Interrupts go off before the read side ends, leaving no gap in which the timer found
        // could be freed. The owner is then compared again, because a deletion may have marked the
        // timer between the first test and this point.
        local_irq_save(*flags);
        rcu_read_unlock();
        if (t->owner_signal == sig) return t;
        local_irq_restore(*flags);
        return nullptr;
    }
    rcu_read_unlock();
    return nullptr;
}

void posix_timer_unlock(posix_timer*, unsigned long flags) { local_irq_restore(flags); }

ktime_t timespec_ns(const timespec64* ts) { return timespec64_to_ns(ts); }
}  // namespace

// At expiry, with interrupts disabled.
extern "C" void posix_timer_queue_signal(posix_timer* t) {
    // A timer being deleted may still expire once; it must not send anything then.
    if (!posix_timer_valid(t)) return;
    // A periodic timer waits in state 2 until `posix_timer_deliver` arms it again. A one-shot
    // timer is finished and idle.
    t->status = t->interval ? 2 : 0;
    timer_signal_send(t);
}

namespace {
int posix_timer_fn(hrtimer* h) {
    auto* t = container_of(h, posix_timer, timer);
    irq_save_guard g;
    posix_timer_queue_signal(t);
    // The callback doesn't restart a periodic timer: that happens at delivery, so a process that
    // is slow to take its signals isn't flooded with expiries.
    return HRTIMER_NORESTART;
}
}  // namespace

// ---- the high-resolution clocks' timer operations ----

namespace {
// The first setting cancels the timer before it arms it, so the hrtimer has to be initialised
// here, even though `hres_timer_arm` sets it up again with the final clock and mode.
int hres_timer_new(posix_timer* t) {
    hrtimer_setup(&t->timer, posix_timer_fn, t->clock_id, HRTIMER_MODE_ABS);
    return 0;
}

// A relative real-time timer runs on the monotonic clock, so that setting
// the clock does not move it.
bool hres_timer_arm(posix_timer* t, ktime_t expires, bool absolute, bool never_signals) {
    int clock = t->clock_id;
    if (clock == CLOCK_REALTIME) {
        // The operations are switched along with the clock, so that a later get reads the same
        // clock the expiry is measured on. An absolute setting switches them back.
        t->clock_ops = absolute ? &clock_realtime : &clock_monotonic;
        if (!absolute) clock = CLOCK_MONOTONIC;
    }
    hrtimer_setup(&t->timer, posix_timer_fn, clock, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
    // A relative time becomes absolute here, which is why the start below uses the absolute mode
    // in both cases. The addition saturates, so a huge interval means a very late expiry and not
    // one in the past.
    if (!absolute) expires = ktime_add_saturating(expires, hrtimer_clockid_now(clock));
    t->timer.node.expires = t->timer.expires_soft = expires;
    // A timer that never signals isn't started; its expiry is just recorded, so that a get can
    // work out the time left.
    if (never_signals) return true;
    return hrtimer_start_report(&t->timer, expires, 0, HRTIMER_MODE_ABS);
}

bool hres_timer_rearm(posix_timer* t) {
    // The expiry moves past now by whole intervals and the number added goes to the overruns.
    // Since the count starts at -1, the regular expiry itself isn't an overrun: an advance by four
    // intervals gives -1 + 4 = 3. False is returned when the new expiry is already due.
    t->overrun += (s64)hrtimer_advance_expiry(&t->timer, hrtimer_clock_now(&t->timer), t->interval);
    return hrtimer_start_report(&t->timer, hrtimer_get_expires(&t->timer), 0, HRTIMER_MODE_ABS);
}

s64 hres_timer_forward(posix_timer* t, ktime_t now) {
    return (s64)hrtimer_advance_expiry(&t->timer, now, t->interval);
}

ktime_t hres_timer_left(posix_timer* t, ktime_t now) { return hrtimer_get_expires(&t->timer) - now; }
int hres_timer_try_cancel(posix_timer* t) { return hrtimer_try_to_cancel(&t->timer); }
// `hrtimer_cancel` waits for a running callback to finish, so callers turn interrupts back on
// first and then retry their own operation.
void hres_timer_wait(posix_timer* t) { hrtimer_cancel(&t->timer); }
}  // namespace

// ---- the generic operations ----

extern "C" void posix_timer_common_get(posix_timer* t, itimerspec64* cur) {
    const posix_clock_ops* k = t->clock_ops;
    *cur = itimerspec64{};
    // A one-shot timer that is idle reports zeros. One that never signals goes on, because its
    // status stays 0 even while it is counting.
    if (t->interval) cur->it_interval = ns_to_timespec64(t->interval);
    else if (!t->status && t->notify != SIGEV_NONE) return;
    ktime_t now = k->op_read_ns(t->clock_id);
    // A periodic timer waiting for its signal's delivery is not running:
    // its next expiry is computed here.
    if (t->interval && t->status != 1) t->overrun += k->op_timer_forward(t, now);
    // Negative or zero once the expiry has passed. A signalling timer then reports one nanosecond,
    // as zero would read as disarmed; a timer that never signals does report zero.
    ktime_t left = k->op_timer_left(t, now);
    if (left > 0) cur->it_value = ns_to_timespec64(left);
    else if (t->notify != SIGEV_NONE) cur->it_value = {0, 1};
}

// 1 when the expiry callback is running (the caller waits and retries).
extern "C" int posix_timer_common_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old) {
    const posix_clock_ops* k = t->clock_ops;
    // The old setting is read before the cancel and the resets below, which destroy it.
    if (old) posix_timer_common_get(t, old);
    // On 1 the setting hasn't been changed yet, so the caller can wait and start over.
    if (k->op_timer_try_cancel(t) < 0) return 1;
    t->status = 0;
    bool value = nv->it_value.tv_sec || nv->it_value.tv_nsec;
    // Setting a zero value disarms the timer and clears the interval with it, whatever interval
    // was passed, so nothing arms it again.
    t->interval = value ? timespec_ns(&nv->it_interval) : 0;
    t->overrun_last = 0;
    // -1, as the first interval counted at the delivery stands for the expiry itself and not for
    // an overrun.
    t->overrun = -1;
    if (!value) return 0;
    bool abs = flags & TIMER_ABSTIME;
    ktime_t expires = timespec_ns(&nv->it_value);
    if (abs) expires = timens_ktime_to_host(t->clock_id, expires);
    bool never = t->notify == SIGEV_NONE;
    // False means that the time had already passed when the timer was to start: the signal is then
    // queued at once, and `posix_timer_queue_signal` sets the status.
    if (k->op_timer_arm(t, expires, abs, never)) {
        if (!never) t->status = 1;
    } else {
        posix_timer_queue_signal(t);  // already expired
    }
    return 0;
}

extern "C" int posix_timer_common_delete(posix_timer* t) {
    if (t->clock_ops->op_timer_try_cancel(t) < 0) return 1;
    t->status = 0;
    return 0;
}

// Called by the signal layer, under the signal lock, when a timer's signal
// is taken from its queue; false drops it.
extern "C" bool posix_timer_deliver(signal_info* info, queued_signal* q) {
    posix_timer* t = container_of(q, posix_timer, sigq);
    // Setting or deleting the timer advances `signal_seq`, so a signal queued before that no
    // longer matches and is dropped.
    if (t->signal_seq != t->sigqueue_seq) return false;  // changed since: stale
    if (WARN_ON_ONCE(!posix_timer_valid(t))) return false;
    // A one-shot timer has nothing to arm; its signal is delivered as it is.
    if (!t->interval) return true;
    if (WARN_ON_ONCE(t->status != 2)) return true;
    bool armed = t->clock_ops->op_timer_rearm(t);
    // The count is saved for `timer_getoverrun` and started anew before the signal may be queued
    // again below, so each delivery reports its own overruns.
    t->overrun_last = t->overrun;
    t->overrun = -1;
    t->signal_seq++;
    // The signal's field has 32 bits: a larger count is reported as the largest positive value
    // instead of wrapping to a negative one.
    info->timer.overrun = (s32)(t->overrun_last > 0x7fffffff ? 0x7fffffff : t->overrun_last);
    if (armed) t->status = 1;
    else posix_timer_queue_signal(t);  // due again already
    return true;
}

namespace {
void posix_timer_rcu_free(rcu_head* h) { kmem_cache_free(posix_timers_cache, container_of(h, posix_timer, rcu)); }

// Unhashed at once, freed once no lookup can still be walking past it.
void posix_timer_free(posix_timer* t) {
    {
        // With preemption off no other task on this CPU can change the chain halfway through the
        // removal. `posix_timer_lock` readers may still stand on the entry, hence the delayed
        // free.
        preempt_guard g;
        hlist_del(&t->hash_link);
    }
    // The signal record is embedded in the timer, so it has to be off its lists before the memory
    // goes.
    timer_signal_record_unlink(t);
    put_pid(t->target_pid);
    call_rcu(&t->rcu, posix_timer_rcu_free);
}

// Under the timer's lock: invalid from here on, its clock timer stopped.
void posix_timer_delete(posix_timer* t, unsigned long* flags) {
    // From here a signal already queued is stale.
    t->signal_seq++;
    // The mark hides the timer from `posix_timer_lock` and silences its expiry, and must be set
    // before the loop below turns interrupts on, or another thread could find the timer half
    // deleted. The id stays taken until the timer is unhashed.
    t->owner_signal = (process_signal_state*)((unsigned long)t->owner_signal | 1);
    t->deleted = true;
    list_del_init(&t->list_link);
    const posix_clock_ops* k = t->clock_ops;
    while (k->op_timer_del(t) == 1) {
        // The callback can't finish while interrupts are held off here, so they are restored for
        // the wait. That is why the flags come by pointer: they are saved again and the caller
        // restores the latest ones.
        local_irq_restore(*flags);
        k->op_timer_wait(t);
        local_irq_save(*flags);
    }
}

long do_timer_create(int clock_id, user_ptr<const void> usev, user_ptr<int> uid) {
    const posix_clock_ops* k = posix_clock_lookup(clock_id);
    if (!k) return -EINVAL;
    if (!k->op_timer_new) return -EOPNOTSUPP;
    process_signal_state* sig = current->signal;
    int requested = -1;
    // In this mode the caller picks the id, passing it in through the same pointer that receives
    // the result.
    if (sig->timer_create_restore_ids) {
        if (copy_from_user(&requested, uid, sizeof(requested))) return -EFAULT;
        if (requested < 0) return -EINVAL;
    }
    auto* t = (posix_timer*)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
    if (!t) return -EAGAIN;
    INIT_LIST_HEAD(&t->ignored_link);
    INIT_LIST_HEAD(&t->list_link);
    // Until the timer is in the hash nobody else can see it, so these early failures free it
    // directly, without waiting for readers.
    if (!timer_signal_record_init(&t->sigq)) {
        kmem_cache_free(posix_timers_cache, t);
        return -EAGAIN;
    }
    int id = -1;
    if (requested >= 0) {
        if (posix_timer_id_taken(sig, requested)) {
            timer_signal_record_unlink(t);
            kmem_cache_free(posix_timers_cache, t);
            return -EBUSY;
        }
        id = requested;
        // Later automatic ids continue after the requested one.
        sig->next_posix_timer_id = (u32)requested + 1;
    } else {
        for (long tries = 0; tries < 0x7fffffffL; tries++) {
            // The counter runs freely and the mask keeps the ids from 0 to 0x7fffffff: after
            // 0x7fffffff the counter is 0x80000000, which gives id 0 again. Ids still in use are
            // passed over.
            int cand = (int)(sig->next_posix_timer_id++ & 0x7fffffff);
            if (!posix_timer_id_taken(sig, cand)) {
                id = cand;
                break;
            }
        }
    }
    if (id < 0) {
        timer_signal_record_unlink(t);
        kmem_cache_free(posix_timers_cache, t);
        return -EAGAIN;
    }
    t->id = id;
    t->clock_id = clock_id;
    t->clock_ops = k;
    t->overrun = -1;
    // The timer is hashed while marked invalid: its id is taken, but a thread that guesses it
    // can't lock a timer that is still being set up.
    t->owner_signal = (process_signal_state*)((unsigned long)sig | 1);
    {
        preempt_guard g;
        hlist_add_head(&t->hash_link, &posix_timers_hash[bucket_of(sig, id)]);
    }
    long err = 0;
    task_struct* target = current;
    if (user_ptr_addr(usev)) {
        // sigevent: value (4), signal number (4), notify (4), thread id (4), ...
        s32 ev[4];
        if (copy_from_user(ev, usev, sizeof(ev))) {
            err = -EFAULT;
        } else {
            t->sigval = ev[0];
            t->signo = ev[1];
            t->notify = ev[2];
            if (t->notify == SIGEV_THREAD_ID) {
                rcu_read_lock();
                target = pid_find_task_current_ns(ev[3]);
                // The thread must belong to the caller's own process. The reference is taken
                // inside the read side, while the task can't go away.
                if (!target || target->signal != sig) err = -EINVAL;  // a thread of the caller
                else t->target_pid = get_task_pid(target, PIDTYPE_PID);
                rcu_read_unlock();
            } else if (t->notify != SIGEV_SIGNAL && t->notify != SIGEV_NONE && t->notify != SIGEV_THREAD) {
                err = -EINVAL;
            }
            // The signal number matters just when one will be sent, so SIGEV_NONE accepts any
            // value.
            if (!err && t->notify != SIGEV_NONE && (t->signo < 1 || t->signo > 64)) err = -EINVAL;
        }
    } else {
        // Without a sigevent the timer sends SIGALRM to the process, with the timer's id as its
        // value.
        t->notify = SIGEV_SIGNAL;
        t->signo = SIGALRM;
        t->sigval = id;
    }
    t->target_type = t->notify == SIGEV_THREAD_ID ? PIDTYPE_PID : PIDTYPE_TGID;
    if (!err && !t->target_pid) t->target_pid = get_task_pid(current, PIDTYPE_TGID);
    t->sigq.info.si_signo = t->signo;
    t->sigq.info.si_code = SI_TIMER;
    t->sigq.info.timer.tid = t->id;
    t->sigq.info.timer.value = t->sigval;
    // The id reaches user memory before the timer is valid, so a failure after this leaves a
    // written id that names no timer.
    if (!err && copy_to_user(uid, &id, sizeof(id))) err = -EFAULT;
    if (!err) err = k->op_timer_new(t);
    if (err) {
        // Once hashed, the timer may be seen by a reader walking the chain, so it goes through the
        // delayed free.
        posix_timer_free(t);
        return err;
    }
    unsigned long flags;
    local_irq_save(flags);
    // The last step: clearing the mark makes the timer visible to lookups, once its clock part is
    // ready.
    t->owner_signal = sig;
    list_add(&t->list_link, &sig->posix_timers);
    local_irq_restore(flags);
    return 0;
}

long do_timer_settime(int id, int tflags, const itimerspec64* nv, itimerspec64* old) {
    if (!timespec64_valid(&nv->it_value) || !timespec64_valid(&nv->it_interval)) return -EINVAL;
    if (old) *old = itimerspec64{};
    for (;;) {
        unsigned long flags;
        // Looked up anew in each round, since another thread may have deleted the timer while
        // interrupts were on for the wait.
        posix_timer* t = posix_timer_lock(id, &flags);
        if (!t) return -EINVAL;
        if (old) old->it_interval = ns_to_timespec64(t->interval);
        t->signal_seq++;  // a queued signal is stale from here
        int r = t->clock_ops->op_timer_set(t, tflags, nv, old);
        if (r != 1) {
            posix_timer_unlock(t, flags);
            return r;
        }
        // The expiry callback is running: wait for it and try again,
        // without reporting the old value twice.
        posix_timer_unlock(t, flags);
        t->clock_ops->op_timer_wait(t);
        // The first round has already stored the old value; a second one would report the timer as
        // changed in between.
        old = nullptr;
    }
}
}  // namespace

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
    LIST_HEAD(timers);
    {
        irq_save_guard g;
        // The timers move to a private list in one step; `posix_timer_delete` takes each off that
        // list, which is what lets the loop below end.
        list_splice_init(&sig->posix_timers, &timers);
    }
    while (!list_empty(&timers)) {
        posix_timer* t = list_first_entry(&timers, posix_timer, list_link);
        unsigned long flags;
        local_irq_save(flags);
        posix_timer_delete(t, &flags);
        local_irq_restore(flags);
        posix_timer_free(t);
    }
    WARN_ON_ONCE(!list_empty(&sig->ignored_posix_timers));
}

extern "C" {
long sys_timer_create(register_frame* r) {
    return do_timer_create((int)r->gpr[3], user_ptr_from_addr<const void>(r->gpr[4]), user_ptr_from_addr<int>(r->gpr[5]));
}

static long timer_settime_common(register_frame* r, bool wide) {
    itimerspec64 nv, old;
    user_ptr<const void> unew = user_ptr_from_addr<const void>(r->gpr[5]);
    user_ptr<void> uold = user_ptr_from_addr<void>(r->gpr[6]);
    int e = wide ? itimerspec64_copy_from_user(&nv, unew) : itimerspec32_copy_from_user(&nv, unew);
    if (e) return -EFAULT;
    long ret = do_timer_settime((int)r->gpr[3], (int)r->gpr[4], &nv, r->gpr[6] ? &old : nullptr);
    // The new setting is already in force here: a fault in copying the old value out returns
    // -EFAULT but doesn't undo it.
    if (!ret && r->gpr[6]) {
        e = wide ? itimerspec64_copy_to_user(&old, uold) : itimerspec32_copy_to_user(&old, uold);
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
    t->clock_ops->op_timer_get(t, &cur);
    // The result is copied out after the unlock, because access to user memory may fault and
    // sleep, which can't be done with interrupts off.
    posix_timer_unlock(t, flags);
    user_ptr<void> ucur = user_ptr_from_addr<void>(r->gpr[4]);
    int e = wide ? itimerspec64_copy_to_user(&cur, ucur) : itimerspec32_copy_to_user(&cur, ucur);
    return e ? -EFAULT : 0;
}
long sys_timer_gettime(register_frame* r) { return timer_gettime_common(r, false); }
long sys_timer_gettime64(register_frame* r) { return timer_gettime_common(r, true); }

long sys_timer_getoverrun(register_frame* r) {
    unsigned long flags;
    posix_timer* t = posix_timer_lock((int)r->gpr[3], &flags);
    if (!t) return -EINVAL;
    // The count saved at the latest delivery, not the running one in `overrun`, which starts at
    // -1. It is capped in the same way as the count sent with the signal.
    s64 o = t->overrun_last;
    posix_timer_unlock(t, flags);
    return o > 0x7fffffff ? 0x7fffffff : (long)o;
}

long sys_timer_delete(register_frame* r) {
    unsigned long flags;
    posix_timer* t = posix_timer_lock((int)r->gpr[3], &flags);
    if (!t) return -EINVAL;
    posix_timer_delete(t, &flags);
    posix_timer_unlock(t, flags);
    // Freed after the unlock: the timer has been invalid since the deletion, so no other call can
    // lock it in the meantime.
    posix_timer_free(t);
    return 0;
}
}
