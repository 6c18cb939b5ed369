// Time-unit conversions, user copies of time records, expiry rounding and
// the old time system calls.
#include <orvex/capability.h>
#include <asm/ptrace.h>
#include <asm/asm-offsets.h>
#include <orvex/irqflags.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/math64.h>
#include <orvex/sched.h>
#include <orvex/time.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

extern "C" {
// Converts between jiffies, clock units and user ticks, copies time records to and from user
// memory, rounds expiries to whole seconds, and serves the 32-bit time calls. One jiffy is one
// millisecond and one user tick is ten jiffies; the arithmetic has these ratios built in. The
// calls that set the clock read user memory first, then check the capability, and only then change
// anything. The timezone is shared state: settimeofday_common stores it, gettimeofday_syscall32
// reports it, and timekeeping_apply_rtc_timezone derives a clock shift from it.
timezone_record system_timezone;
bool rtc_keeps_local_time;
}


namespace {
constexpr int kCapSysTime = 25;
bool timezone_set_once;

}

// Values with the top bit set, from 2147483648 up, count as an endless wait and become
// MAX_JIFFY_OFFSET.
extern "C" unsigned long __msecs_to_jiffies(unsigned int ms) {
    if ((int)ms < 0) return MAX_JIFFY_OFFSET;
    return ms;
}

extern "C" unsigned long __usecs_to_jiffies(unsigned int us) {
    // The limit also keeps the + 999 below from wrapping in 32 bits. Rounding is upward, so 1 and
    // 1000 both give 1 jiffy and 1001 gives 2.
    if (us > 4294965296u) return MAX_JIFFY_OFFSET;
    return (us + 999) / 1000;
}

extern "C" unsigned long timespec64_to_jiffies(const timespec64* ts) {
    u64 sec = (u64)ts->tv_sec;
    // The unsigned cast sends negative seconds to this cap as well.
    if (sec >= 1073741) return 1073741000;
    u64 n = (u64)ts->tv_nsec + 999999;
    // Fixed-point arithmetic with 22 fraction bits: 4194304000 is 1000 << 22, and 2251799814 is
    // 2^51 / 1000000 rounded up, so an exact millisecond does not fall one short. For 1 s and 1
    // ns, n is 1000000, the parts are 1000 << 22 and 1 << 22, and the result is 1001.
    return (unsigned long)((sec * 4194304000ULL + ((n * 2251799814ULL) >> 29)) >> 22);
}

extern "C" u64 nsecs_to_jiffies64_value(u64 ns) { return div64_u64(ns, NSEC_PER_MSEC); }
extern "C" unsigned long nsecs_to_jiffies(u64 ns) { return (unsigned long)nsecs_to_jiffies64_value(ns); }

extern "C" void jiffies_to_timespec64_value(unsigned long j, timespec64* ts) {
    u32 rem;
    ts->tv_sec = (time64_t)div_u64_with_rem((u64)j * NSEC_PER_MSEC, NSEC_PER_SEC, &rem);
    ts->tv_nsec = (long)rem;
}

extern "C" unsigned long user_ticks_to_jiffies(unsigned long t) {
    // The limit keeps the product within 32 bits: 429496728 gives 4294967280. Larger inputs
    // saturate to all ones.
    if (t > 429496728UL) return ~0UL;
    return t * 10;
}

// Divides by ten and drops the remainder, so 25 jiffies give 2 ticks, which convert back to only
// 20 jiffies.
extern "C" unsigned long jiffies_to_user_ticks(unsigned long j) {
    return (unsigned long)div64_u64((u64)j * 1000000ULL, 10000000ULL);
}
extern "C" u64 jiffies64_to_user_ticks(u64 j) { return div64_u64(j * 1000000ULL, 10000000ULL); }
extern "C" u64 nsecs_to_user_ticks(u64 ns) { return div64_u64(ns, 10000000ULL); }

extern "C" void ns_to_kernel_old_timeval(s64 ns, s32* sec, s32* usec) {
    timespec64 ts = ns_to_timespec64(ns);
    *sec = (s32)ts.tv_sec;
    *usec = (s32)(ts.tv_nsec / 1000);
}

extern "C" timespec64 timespec64_add_saturating(timespec64 a, timespec64 b) {
    timespec64 r;
    // The seconds are added as unsigned because signed overflow is undefined; a wrapped sum then
    // shows up below as smaller than an operand. That test presumes neither operand has negative
    // seconds.
    set_normalized_timespec64(&r, (time64_t)((u64)a.tv_sec + (u64)b.tv_sec), (s64)a.tv_nsec + b.tv_nsec);
    if (r.tv_sec < a.tv_sec || r.tv_sec < b.tv_sec) return timespec64{KTIME_MAX, 0};
    return r;
}

extern "C" int timespec64_copy_to_user(const timespec64* ts, user_ptr<void> uts) {
    s64 w[2] = {ts->tv_sec, (s64)ts->tv_nsec};
    return copy_to_user(uts, w, sizeof(w)) ? -EFAULT : 0;
}

extern "C" int timespec32_copy_to_user(const timespec64* ts, user_ptr<void> uts) {
    s32 w[2] = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
    return copy_to_user(uts, w, sizeof(w)) ? -EFAULT : 0;
}

extern "C" int timespec64_copy_from_user(timespec64* ts, user_ptr<const void> uts) {
    s64 w[2];
    if (copy_from_user(w, uts, sizeof(w))) return -EFAULT;
    ts->tv_sec = w[0];
    // Only the low 32 bits of the second word count, so whatever a caller leaves in the upper half
    // is ignored.
    ts->tv_nsec = (long)(s32)(u32)w[1];
    return 0;
}

// Performs no range check; nanosleep_syscall32 runs timespec64_valid on the result before using
// it.
extern "C" int timespec32_copy_from_user(timespec64* ts, user_ptr<const void> uts) {
    s32 w[2];
    if (copy_from_user(w, uts, sizeof(w))) return -EFAULT;
    ts->tv_sec = w[0];
    ts->tv_nsec = w[1];
    return 0;
}

// The interval comes first and the value follows 16 bytes later, the size of two s64 words; the
// 32-bit variants use 8. If the second copy fails, the interval has already been written.
extern "C" int itimerspec64_copy_to_user(const itimerspec64* it, user_ptr<void> uit) {
    if (timespec64_copy_to_user(&it->it_interval, uit)) return -EFAULT;
    return timespec64_copy_to_user(&it->it_value, uit + 16);
}
extern "C" int itimerspec32_copy_to_user(const itimerspec64* it, user_ptr<void> uit) {
    if (timespec32_copy_to_user(&it->it_interval, uit)) return -EFAULT;
    return timespec32_copy_to_user(&it->it_value, uit + 8);
}
extern "C" int itimerspec64_copy_from_user(itimerspec64* it, user_ptr<const void> uit) {
    if (timespec64_copy_from_user(&it->it_interval, uit)) return -EFAULT;
    return timespec64_copy_from_user(&it->it_value, uit + 16);
}
extern "C" int itimerspec32_copy_from_user(itimerspec64* it, user_ptr<const void> uit) {
    if (timespec32_copy_from_user(&it->it_interval, uit)) return -EFAULT;
    return timespec32_copy_from_user(&it->it_value, uit + 8);
}

// Rounds to a whole second so that expiries gather on the same tick. With HZ at 1000, 5200 goes
// down to 5000 and 5300 goes up to 6000; with force_up even an exact 5000 becomes 6000. The
// per-CPU offset of 3 jiffies is added before rounding and taken off afterwards.
static unsigned long round_jiffies_skewed(unsigned long j, int cpu, bool force_up) {
    unsigned long original = j;
    j += 3 * cpu;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j -= rem;
    else
        j = j - rem + HZ;
    j -= 3 * cpu;
    // Rounding down may land on a time already reached, in which case the unrounded value is kept.
    return time_is_after_jiffies(j) ? j : original;
}

extern "C" unsigned long round_jiffies(unsigned long j) { return round_jiffies_skewed(j, 0, false); }
extern "C" unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_skewed(j, 0, true); }
static unsigned long round_jiffies_relative_skewed(unsigned long j, int cpu) {
    // One reading serves both the addition and the subtraction, so a tick in between cannot skew
    // the result. At 4900, a delay of 300 becomes 5200, rounds to 5000 and returns 100.
    unsigned long now = jiffies;
    return round_jiffies_skewed(j + now, cpu, false) - now;
}

extern "C" unsigned long round_jiffies_relative(unsigned long j) { return round_jiffies_relative_skewed(j, 0); }

extern "C" timespec64 timespec64_difference(timespec64 a, timespec64 b) { return timespec64_sub(a, b); }

// Only the sign matters to callers: with equal seconds the result is the nanosecond difference,
// not just -1, 0 or 1.
extern "C" long timespec64_compare_order(const timespec64* a, const timespec64* b) {
    if (a->tv_sec < b->tv_sec) return -1;
    if (a->tv_sec > b->tv_sec) return 1;
    return a->tv_nsec - b->tv_nsec;
}

extern "C" int security_settime_check(const timespec64*, const timezone_record*) {
    return capable(kCapSysTime) ? 0 : -EPERM;
}

extern "C" void timekeeping_apply_rtc_timezone() {
    if (!system_timezone.tz_minuteswest) return;
    rtc_keeps_local_time = true;
    // Minutes west become a forward shift in seconds: 300 gives 18000.
    timespec64 off = {(time64_t)system_timezone.tz_minuteswest * 60, 0};
    int r;
    {
        irq_save_guard g;
        r = timekeeping_shift_realtime(&off);
    }
    // Runs after the interrupt guard's scope has closed, and only if the shift succeeded.
    if (!r) hrtimer_clock_set_notify(0xaa);
}

extern "C" int settimeofday_common(const timespec64* tv, const timezone_record* tz) {
    if (tv && !timespec64_settable(tv)) return -EINVAL;
    int err = security_settime_check(tv, tz);
    if (err) return err;
    if (tz) {
        if (tz->tz_minuteswest > 900 || tz->tz_minuteswest < -900) return -EINVAL;
        system_timezone = *tz;
        vdso_update_tz();
        // The flag is set even when a time comes along with the timezone, so a later timezone-only
        // call no longer shifts the clock.
        if (!timezone_set_once) {
            timezone_set_once = true;
            if (!tv) timekeeping_apply_rtc_timezone();
        }
    }
    if (tv) return timekeeping_set_realtime(tv);
    return 0;
}

extern "C" long time_syscall32(register_frame* regs) {
    s32 s = (s32)ktime_get_real_seconds();
    user_ptr<s32> p = user_ptr_from_addr<s32>(regs->gpr[3]);
    if (user_ptr_addr(p)) {
        if (!user_range_ok(p, 4) || copy_to_user(p, &s, 4)) return -EFAULT;
    }
    // Marks the call as successful, so that a time value resembling a negative error code is not
    // taken for one.
    set_tsk_thread_flag(current, TIF_NOERROR);
    return s;
}

// Setting the clock can fail (a time before boot); the caller learns it.
extern "C" long stime_syscall32(register_frame* regs) {
    user_ptr<const s32> p = user_ptr_from_addr<const s32>(regs->gpr[3]);
    s32 s;
    if (!user_range_ok(p, 4) || copy_from_user(&s, p, 4)) return -EFAULT;
    timespec64 ts = {s, 0};
    int err = security_settime_check(&ts, nullptr);
    if (err) return err;
    return timekeeping_set_realtime(&ts);
}

extern "C" long gettimeofday_syscall32(register_frame* regs) {
    user_ptr<s32> tvp = user_ptr_from_addr<s32>(regs->gpr[3]);
    user_ptr<timezone_record> tzp = user_ptr_from_addr<timezone_record>(regs->gpr[4]);
    if (user_ptr_addr(tvp)) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        s32 w[2] = {(s32)ts.tv_sec, (s32)(ts.tv_nsec / 1000)};
        if (!user_range_ok(tvp, 8) || copy_to_user(tvp, w, 8)) return -EFAULT;
    }
    if (user_ptr_addr(tzp) && copy_to_user(tzp, &system_timezone, sizeof(system_timezone))) return -EFAULT;
    return 0;
}

extern "C" long settimeofday_syscall32(register_frame* regs) {
    user_ptr<const s32> tvp = user_ptr_from_addr<const s32>(regs->gpr[3]);
    user_ptr<const timezone_record> tzp = user_ptr_from_addr<const timezone_record>(regs->gpr[4]);
    timespec64 ts;
    timezone_record tz;
    if (user_ptr_addr(tvp)) {
        s32 w[2];
        if (!user_range_ok(tvp, 8) || copy_from_user(w, tvp, 8)) return -EFAULT;
        // Checked before scaling: at most 999999 * 1000 fits a 32-bit long.
        if (w[1] < 0 || w[1] > 999999) return -EINVAL;
        ts = {w[0], (long)w[1] * 1000};
    }
    if (user_ptr_addr(tzp) && copy_from_user(&tz, tzp, sizeof(tz))) return -EFAULT;
    // A record is filled only if its user pointer was non-null, so null is passed on for the other
    // one instead of uninitialized stack data.
    return settimeofday_common(user_ptr_addr(tvp) ? &ts : nullptr, user_ptr_addr(tzp) ? &tz : nullptr);
}
