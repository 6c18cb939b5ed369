// The processor's time base (the clock source) and decrementer (the only
// clock-event device).
#pragma once

#include <orvex/time64.h>
#include <orvex/types.h>

struct register_frame;

extern "C" {
extern unsigned long tb_ticks_per_jiffy;
extern unsigned long tb_ticks_per_usec;
extern unsigned long tb_ticks_per_sec;
extern unsigned long ppc_tb_freq;
extern unsigned long ppc_proc_freq;
extern unsigned long loops_per_jiffy;
void time_init();
u64 timebase_read();
int decrementer_set_next(unsigned long delta);
void decrementer_rearm();
void irq_work_raise();
void decrementer_interrupt(register_frame* regs);
void delay_ticks(unsigned long ticks);
void udelay(unsigned long us);
void mdelay(unsigned long ms);
u64 sched_clock();
void delay_calibrate_from_timebase();
void platform_read_wall_clock(timespec64* ts);
int platform_set_wall_clock(const timespec64* ts);
u64 timebase_mul_high(u64 a, u64 b);
}

// The lower word of the time base.
static inline unsigned long get_tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}
