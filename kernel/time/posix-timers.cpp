// The POSIX clocks: the clock table and the clock system calls, and the
// nanosleep call.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ntp.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

struct posix_clock_ops {
    int (*op_getres)(int clock_id, timespec64* ts);
    int (*op_set)(int clock_id, const timespec64* ts);
    int (*op_read)(int clock_id, timespec64* ts);
    ktime_t (*op_read_ns)(int clock_id);
    int (*op_adjust)(int clock_id, timex_record* tx);
    int (*op_sleep)(int clock_id, int flags, const timespec64* ts);
};

#define TIMER_ABSTIME 0x01

extern "C" long nanosleep_on_clock(ktime_t time, unsigned int mode, int clock);
const posix_clock_ops* posix_clock_lookup(int id);

namespace {
int hres_getres(int, timespec64* ts) {
    *ts = {0, TICK_NSEC};
    return 0;
}
int cpu_getres(int, timespec64* ts) {
    *ts = {0, 1};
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

int hres_sleep(int clock_id, int flags, const timespec64* ts) {
    ktime_t t = timespec64_to_ns(ts);
    return (int)nanosleep_on_clock(t, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, clock_id);
}

// The calling thread's (and, with one thread per process, its process's)
// run time.
int cpu_read(int, timespec64* ts) {
    *ts = ns_to_timespec64((s64)task_runtime_now(current));
    return 0;
}
ktime_t cpu_ns(int) { return (ktime_t)task_runtime_now(current); }

const posix_clock_ops clock_realtime = {hres_getres, real_set, real_read, real_ns, real_adjust, hres_sleep};
const posix_clock_ops clock_monotonic = {hres_getres, nullptr, mono_read, mono_ns, nullptr, hres_sleep};
const posix_clock_ops clock_cputime = {cpu_getres, nullptr, cpu_read, cpu_ns, nullptr, nullptr};
const posix_clock_ops clock_process_cputime = {cpu_getres, nullptr, cpu_read, cpu_ns, nullptr, hres_sleep};
const posix_clock_ops clock_monotonic_raw = {hres_getres, nullptr, raw_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_realtime_coarse = {hres_getres, nullptr, coarse_real_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_monotonic_coarse = {hres_getres, nullptr, coarse_mono_read, nullptr, nullptr, nullptr};
const posix_clock_ops clock_boottime = {hres_getres, nullptr, boot_read, boot_ns, nullptr, hres_sleep};
const posix_clock_ops clock_tai = {hres_getres, nullptr, tai_read, tai_ns, nullptr, hres_sleep};

const posix_clock_ops* const posix_clocks[12] = {
    &clock_realtime, &clock_monotonic, &clock_process_cputime, &clock_cputime,
    &clock_monotonic_raw, &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime,
    nullptr, nullptr, nullptr, &clock_tai,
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
    return nullptr;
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
