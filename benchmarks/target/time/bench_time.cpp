// The tick and the timers, measured in guest instructions between the
// bench_mark() calls, each phase 1000 operations:
//   cmake --build build/target --target bench-time
//   scripts/bench-target build/target/bench-time 1000 "tick, no timers due" \
//       "wheel timer arm+fire" "hrtimer start+cancel" "ktime_get" \
//       "timekeeping tick update" "hrtimers from the tick" "clock-event program" \
//       "per-tick process times"
// The tick is the clock-event handler of the decrementer (jiffies, the
// clocks, the per-tick work, re-arming the device) on a simulated time
// base; the exception entry and exit around it are not counted.
#define KERNEL_SHIMS_IMPL
#include "kernel_shims.h"

#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/hrtimer.h>
#include <orvex/irq_work.h>
#include <orvex/ntp.h>
#include <orvex/timekeeping.h>
#include <orvex/rtc.h>
#include <orvex/time_namespace.h>
#include <orvex/timer.h>
#include <orvex/timerfd.h>
#include <orvex/workqueue.h>
#include <asm/ptrace.h>

#include "../../../kernel/time/clockevents.cpp"
#include "../../../kernel/time/clocksource.cpp"
#include "../../../kernel/time/hrtimer.cpp"
#include "../../../kernel/time/ntp.cpp"
#include "../../../kernel/time/timekeeping.cpp"
#include "../../../kernel/time/timer.cpp"

constexpr int N = 1000;
constexpr u64 kTicksPerJiffy = 60750;

extern "C" __attribute__((noinline, used)) void bench_mark(int id) { __asm__ volatile("" : : "r"(id) : "memory"); }

// The environment of the time code.
u64 jiffies_64;
u64 get_jiffies_64() { return jiffies_64; }
bool capable(int) { return true; }
void tick_account_task_time(task_struct*, int) {}
void rcu_tick_check(int) {}
void scheduler_tick_run() {}
void sched_load_average_update() {}
int wake_up_process(task_struct*) { return 0; }
void timerfd_notify_clock_set() {}
bool queue_work_on(int, workqueue_struct*, work_item*) { return true; }
timezone_record system_timezone;
bool rtc_keeps_local_time;
workqueue_struct* system_freezable_power_efficient_wq;
extern "C" {
void mutex_lock(mutex*) {}
void mutex_unlock(mutex*) {}
int platform_set_wall_clock(const timespec64*) { return -19; }
rtc_dev* rtc_open_by_name(const char*) { return nullptr; }
void rtc_close(rtc_dev*) {}
void rtc_seconds_to_tm(time64_t, rtc_time*) {}
int rtc_time_put(rtc_dev*, rtc_time*) { return -19; }
vdso_time_data vdso_time_page;
register_frame* irq_regs;
bool force_irqthreads;
void cpu_timers_run(task_struct*) {}
void irq_work_run_from_tick() {}
void softirq_open(unsigned int, softirq_handler_t) {}
void softirq_mark_pending(unsigned int) {}
void ktimers_raise(unsigned int) {}
void platform_read_wall_clock(timespec64* ts) { *ts = {1700000000, 0}; }
u64 sched_clock() { return 0; }
void print_call_trace(task_struct*, unsigned long*, const char*) {}
}
namespace {
u64 fake_tb;
u64 fake_tb_read(clocksource*) { return fake_tb; }
clocksource fake_timebase = {.read = fake_tb_read, .mask = ~0ULL, .name = "timebase", .rating = 400,
                             .flags = CLOCK_SOURCE_IS_CONTINUOUS};
int fake_set_next(unsigned long, clockevent_device*) { return 0; }
clockevent_device fake_dec = {.set_next_event = fake_set_next,
                              .feature_flags = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP,
                              .name = "decrementer", .rating = 200};
int fired;
void wheel_fn(wheel_timer*) { fired++; }
int hr_fn(hrtimer*) { return HRTIMER_NORESTART; }
}

TEST(bench, tick_and_timers) {
    shim::install_task();
    timers_init();
    timekeeping_init();
    hrtimers_init();
    clocksource_register_hz(&fake_timebase, 60750000);
    clocksource_boot_finish();
    clockevent_config_register(&fake_dec, 60750000, 2, 0x7fffffff);
    // Warm-up ticks.
    for (int i = 0; i < 10; i++) {
        fake_tb += kTicksPerJiffy;
        fake_dec.event_handler(&fake_dec);
    }
    bench_mark(1);
    for (int i = 0; i < N; i++) {
        fake_tb += kTicksPerJiffy;
        fake_dec.event_handler(&fake_dec);
    }
    bench_mark(2);
    wheel_timer t;
    timer_setup(&t, wheel_fn, 0);
    for (int i = 0; i < N; i++) {
        mod_timer(&t, jiffies + 1);
        jiffies = jiffies + 2;
        timer_softirq_run();
    }
    bench_mark(3);
    hrtimer h;
    hrtimer_setup(&h, hr_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    for (int i = 0; i < N; i++) {
        hrtimer_start(&h, NSEC_PER_MSEC, HRTIMER_MODE_REL);
        hrtimer_cancel(&h);
    }
    bench_mark(4);
    // The parts of the tick.
    for (int i = 0; i < N; i++) {
        volatile ktime_t x = ktime_get();
        (void)x;
    }
    bench_mark(5);
    for (int i = 0; i < N; i++) {
        fake_tb += kTicksPerJiffy;
        timekeeping_tick_update();
    }
    bench_mark(6);
    for (int i = 0; i < N; i++) hrtimer_run_from_tick();
    bench_mark(7);
    for (int i = 0; i < N; i++) clockevent_program(&fake_dec, ktime_get() + 1000000, false);
    bench_mark(8);
    for (int i = 0; i < N; i++) tick_process_times_update(0);
    bench_mark(9);
    CHECK_EQ(fired, N);
}
