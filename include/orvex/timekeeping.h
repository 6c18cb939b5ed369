// The system clocks: monotonic, real, boot, TAI and raw time.
#pragma once

#include <orvex/ktime.h>
#include <orvex/types.h>

struct clocksource;

enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

struct system_time_snapshot {
    u64 cycles;
    u64 cycles_secondary;
    ktime_t real;
    ktime_t raw;
    int cs_id;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
    u8 valid;
};

extern "C" {
// Nanoseconds since boot from the processor's time base.
u64 sched_clock();
ktime_t ktime_get();
ktime_t ktime_get_with_offset(int offs);
ktime_t ktime_monotonic_to_clock(ktime_t t, int offs);
ktime_t ktime_get_raw_ns();
void ktime_get_real_ts64(timespec64* ts);
void ktime_get_ts64(timespec64* ts);
void ktime_get_raw_ts64(timespec64* ts);
time64_t ktime_get_seconds();
time64_t ktime_get_real_seconds();
void ktime_get_coarse_real_ts64(timespec64* ts);
void ktime_get_coarse_mono_ts64(timespec64* ts);
void getboottime64(timespec64* ts);
ktime_t ktime_now_and_offsets(u32* seq, ktime_t* real, ktime_t* boot, ktime_t* tai);
void ktime_coarse_real_for_inode(timespec64* ts);
void ktime_fine_real_for_inode(timespec64* ts);
void ktime_snapshot_for_clock(int clock_id, system_time_snapshot* snap);
bool timekeeping_clock_highres_capable();
// Whether the clock source counts time between ticks (not jiffies).
bool timekeeping_clock_continuous();
void timekeeping_tick_update();
void jiffies_advance(unsigned long ticks);
int timekeeping_switch_clocksource(clocksource* cs);
bool tk_advance(int mode);
void tk_publish(unsigned int actions);
void timekeeping_init();
// Setting the clock.
int do_settimeofday64(const timespec64* ts);
int timekeeping_inject_offset(const timespec64* ts);
bool timespec64_settable(const timespec64* ts);
// The TAI offset in seconds.
s32 timekeeping_tai_offset();
void timekeeping_tai_offset_set(s32 offset);
// The clock source in use and its frequency-mode advance (NTP).
void timekeeping_frequency_changed();
}

static inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
