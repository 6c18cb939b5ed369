// Conversions between time units, user copies of time records, expiry
// rounding, and the old time system calls.
#pragma once

#include <orvex/ktime.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Declares the conversions between jiffies, user ticks, nanoseconds and timespecs, along with
// wall-clock setting and the 32-bit time calls. Kernel-side times travel as timespec64; the copy
// helpers come in 64-bit and 32-bit pairs, so a caller must pick the one matching the user's
// record layout.
struct register_frame;

// Ticks as user space counts them, 10 ms each; with one jiffy per millisecond, 50 jiffies equal 5
// user ticks.
#define USER_HZ 100
// 1073741822 jiffies, about 12.4 days at one jiffy per millisecond.
#define MAX_JIFFY_OFFSET 0x3ffffffeUL

// A zero it_value means disarmed; a zero it_interval means the timer fires once.
struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

struct timezone_record {
    // Minutes to add to local time to reach UTC, so zones east of Greenwich are negative: UTC+1 is
    // -60.
    s32 tz_minuteswest;
    s32 tz_dsttime;
};

extern "C" {
extern timezone_record system_timezone;
extern bool rtc_keeps_local_time;
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
                  unsigned int sec);
void timespec64_normalize_set(timespec64* ts, time64_t sec, s64 nsec);
unsigned long __msecs_to_jiffies(unsigned int ms);
unsigned long __usecs_to_jiffies(unsigned int us);
unsigned long timespec64_to_jiffies(const timespec64* ts);
u64 nsecs_to_jiffies64_value(u64 ns);
unsigned long nsecs_to_jiffies(u64 ns);
void jiffies_to_timespec64_value(unsigned long j, timespec64* ts);
unsigned long user_ticks_to_jiffies(unsigned long t);
unsigned long jiffies_to_user_ticks(unsigned long j);
u64 jiffies64_to_user_ticks(u64 j);
u64 nsecs_to_user_ticks(u64 ns);
// The s32 seconds can hold at most 2147483647, which as a wall-clock time falls in January 2038.
void ns_to_kernel_old_timeval(s64 ns, s32* sec, s32* usec);
timespec64 timespec64_add_saturating(timespec64 a, timespec64 b);
int timespec64_copy_to_user(const timespec64* ts, user_ptr<void> uts);
int timespec32_copy_to_user(const timespec64* ts, user_ptr<void> uts);
int timespec64_copy_from_user(timespec64* ts, user_ptr<const void> uts);
int timespec32_copy_from_user(timespec64* ts, user_ptr<const void> uts);
int itimerspec64_copy_to_user(const itimerspec64* it, user_ptr<void> uit);
int itimerspec32_copy_to_user(const itimerspec64* it, user_ptr<void> uit);
int itimerspec64_copy_from_user(itimerspec64* it, user_ptr<const void> uit);
int itimerspec32_copy_from_user(itimerspec64* it, user_ptr<const void> uit);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
int settimeofday_common(const timespec64* tv, const timezone_record* tz);
int timekeeping_set_realtime(const timespec64* ts);
int timekeeping_shift_realtime(const timespec64* offset);
void timekeeping_apply_rtc_timezone();
timespec64 timespec64_difference(timespec64 a, timespec64 b);
long timespec64_compare_order(const timespec64* a, const timespec64* b);
int security_settime_check(const timespec64* ts, const timezone_record* tz);
long time_syscall32(register_frame* regs);
long stime_syscall32(register_frame* regs);
long gettimeofday_syscall32(register_frame* regs);
long settimeofday_syscall32(register_frame* regs);
}

static inline unsigned long msecs_to_jiffies(unsigned int ms) { return __msecs_to_jiffies(ms); }
// A plain cast suffices because one jiffy is one millisecond; a different tick rate would need
// real scaling here.
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
