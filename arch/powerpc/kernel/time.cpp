// The time base and the decrementer: frequencies, the "timebase" clock
// source, the "decrementer" clock-event device and its interrupt, delays,
// the scheduler clock and the platform wall clock.
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <asm/vdso.h>
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/interrupt.h>
#include <orvex/irq_work.h>
#include <orvex/printk.h>
#include <orvex/time.h>
extern "C" {
#include <libfdt.h>
}

extern "C" {
unsigned long tb_ticks_per_jiffy;
unsigned long tb_ticks_per_usec;
unsigned long tb_ticks_per_sec;
unsigned long ppc_tb_freq = 125000000;
unsigned long ppc_proc_freq = 1000000000;
unsigned long loops_per_jiffy;
}

namespace {
constexpr u32 kDecMax = 0x7fffffff;
// Zero until time_init stores the scale, and sched_clock takes zero to mean that it cannot convert
// yet.
u64 tb_to_ns_scale;
unsigned int tb_to_ns_shift;
u64 boot_tb;
// Absolute time-base value at which the next event is due. All ones means that no event is
// pending.
u64 decrementer_next_tb = ~0ULL;
// While this is set, code that programs an event loads 0 into the decrementer instead, so queued
// work is not held back until the event is due.
u8 irq_work_pending_flag;
bool timebase_for_delays;
bool boot_offset_pending = true;
time64_t boot_offset;

inline u32 mftbu() {
    u32 v;
    __asm__ __volatile__("mftbu %0" : "=r"(v));
    return v;
}
inline u32 mftbl() {
    u32 v;
    __asm__ __volatile__("mftb %0" : "=r"(v));
    return v;
}
inline void set_dec(u32 v) { mtspr(SPRN_DEC, v); }

u64 timebase_clock_read(clocksource*) { return timebase_read(); }

clocksource clocksource_timebase = {
    .read = timebase_clock_read,
    .mask = ~0ULL,
    .name = "timebase",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

int decrementer_next_event(unsigned long evt, clockevent_device*) { return decrementer_set_next(evt); }

int decrementer_shutdown(clockevent_device*) {
    decrementer_next_tb = ~0ULL;
    set_dec(irq_work_pending_flag ? 0 : kDecMax - 1);
    return 0;
}

clockevent_device decrementer_clockevent = {
    .set_next_event = decrementer_next_event,
    .feature_flags = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP,
    .state_oneshot_stopped = decrementer_shutdown,
    .state_shutdown = decrementer_shutdown,
    .name = "decrementer",
    .rating = 200,
    .irq = 0,
};

bool clocksource_registered(clocksource* cs) { return cs->link.next != nullptr; }

// Tries the wide property first, then the narrow one. A value of eight bytes or more yields its
// second big-endian cell, the low word: cells 0 and 0x07735940 give 125000000. A missing or too
// short property returns 0 with found false.
unsigned long fdt_cpu_u32(const void* fdt, int cpu, const char* wide, const char* narrow, bool* found) {
    int len;
    const fdt32_t* p = (const fdt32_t*)fdt_getprop(fdt, cpu, wide, &len);
    if (!p) p = (const fdt32_t*)fdt_getprop(fdt, cpu, narrow, &len);
    *found = p && len >= 4;
    if (!*found) return 0;
    return len >= 8 ? fdt32_to_cpu(p[1]) : fdt32_to_cpu(p[0]);
}

// Defaults go in first, so a missing tree, cpu node or property leaves them in place. The length 4
// in the search counts the terminating zero of "cpu".
void generic_calibrate_decr() {
    ppc_tb_freq = 125000000;
    ppc_proc_freq = 1000000000;
    const void* fdt = initial_boot_params();
    int cpu = fdt ? fdt_node_offset_by_prop_value(fdt, -1, "device_type", "cpu", 4) : -1;
    bool found = false;
    unsigned long v = cpu >= 0 ? fdt_cpu_u32(fdt, cpu, "ibm,extended-timebase-frequency", "timebase-frequency", &found) : 0;
    if (found)
        ppc_tb_freq = v;
    else
        printk(KERN_ERR "WARNING: Estimating decrementer frequency (not found)\n");
    v = cpu >= 0 ? fdt_cpu_u32(fdt, cpu, "ibm,extended-clock-frequency", "clock-frequency", &found) : 0;
    if (found)
        ppc_proc_freq = v;
    else
        printk(KERN_ERR "WARNING: Estimating processor frequency (not found)\n");
}

void decrementer_register() {
    clockevent_device* dec = &decrementer_clockevent;
    // The lower limit of 2 keeps delta - 1 above zero, and the upper limit keeps the loaded value
    // below the register's sign bit.
    clockevent_config_register(dec, (u32)ppc_tb_freq, 2, kDecMax);
    printk(KERN_DEBUG "clockevent: %s mult[%x] shift[%d] cpu[%d]\n", dec->name, dec->mult, dec->shift, 0);
}
}

// Upper 64 bits of the 128-bit product, built from four 32-bit partial products. The sum in cross
// cannot overflow: its largest value is (2^32 - 1) + (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1.
extern "C" u64 timebase_mul_high(u64 a, u64 b) {
    u64 a_lo = a & 0xffffffffULL, a_hi = a >> 32, b_lo = b & 0xffffffffULL, b_hi = b >> 32;
    u64 lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
    u64 cross = (lo_lo >> 32) + (hi_lo & 0xffffffffULL) + lo_hi;
    return hi_hi + (hi_lo >> 32) + (cross >> 32);
}

// The two halves are read separately, so a carry may fall between the reads. If the upper half
// goes from 1 to 2 while the lower wraps to 0, hi and hi2 differ and the reads are repeated.
extern "C" u64 timebase_read() {
    u32 hi, lo, hi2;
    do {
        hi = mftbu();
        lo = mftbl();
        hi2 = mftbu();
    } while (hi != hi2);
    return ((u64)hi << 32) | lo;
}

// Nanoseconds since boot_tb. At 125 MHz the scale is 2^63 and the shift 4, so 1000 ticks become
// 500 and then 8000 ns.
extern "C" u64 sched_clock() {
    if (!tb_to_ns_scale) return 0;
    return timebase_mul_high(timebase_read() - boot_tb, tb_to_ns_scale) << tb_to_ns_shift;
}

// The interrupt comes when the count passes below zero, hence delta - 1. A delta of 0 would wrap
// to 0xffffffff, so callers must pass at least 1.
extern "C" int decrementer_set_next(unsigned long delta) {
    decrementer_next_tb = timebase_read() + delta;
    set_dec(irq_work_pending_flag ? 0 : (u32)delta - 1);
    return 0;
}

// After a decrementer interrupt taken by someone else's hook, the next
// event is programmed again.
extern "C" void decrementer_rearm() {
    if (decrementer_next_tb == ~0ULL) return;
    u64 now = timebase_read();
    // An overdue event gets a distance of 1, which loads 0 and interrupts at once. One too far off
    // is cut to kDecMax, and decrementer_interrupt then finds it not yet due and programs the
    // rest.
    u64 d = decrementer_next_tb > now ? decrementer_next_tb - now : 1;
    if (d > kDecMax) d = kDecMax;
    set_dec(irq_work_pending_flag ? 0 : (u32)d - 1);
}

extern "C" void irq_work_raise() {
    irq_work_pending_flag = 1;
    set_dec(0);
}

extern "C" void decrementer_interrupt(register_frame* regs) {
    register_frame* old = irq_regs;
    irq_regs = regs;
    irq_enter_context();
    if (irq_work_pending_flag) {
        irq_work_pending_flag = 0;
        irq_work_run_all();
    }
    u64 now = timebase_read();
    if (now >= decrementer_next_tb) {
        // The deadline is dropped before the handler runs, because the handler may program the
        // next event; clearing it afterwards would lose that one.
        decrementer_next_tb = ~0ULL;
        set_dec(kDecMax - 1);
        clockevent_device* evt = &decrementer_clockevent;
        if (evt->event_handler) evt->event_handler(evt);
        irq_stat.timer_irqs_event++;
    } else {
        u64 d = decrementer_next_tb - now;
        if (d > kDecMax) d = kDecMax;
        set_dec(irq_work_pending_flag ? 0 : (u32)d - 1);
        irq_stat.timer_irqs_others++;
    }
    irq_leave_context();
    irq_regs = old;
}

extern "C" void delay_ticks(unsigned long ticks) {
    if (!timebase_for_delays) return;
    // The 32-bit difference stays right when the lower half wraps: from 0xfffffff0 to 0x10 counts
    // 0x20 ticks.
    u32 start = mftbl();
    while (mftbl() - start < ticks) barrier();
}

// Sixty time-base ticks per microsecond: the integer part of 60.75.
extern "C" void udelay(unsigned long us) { delay_ticks(us * tb_ticks_per_usec); }
extern "C" void mdelay(unsigned long ms) {
    while (ms--) udelay(1000);
}

extern "C" void delay_calibrate_from_timebase() { loops_per_jiffy = tb_ticks_per_jiffy; }

extern "C" void platform_read_wall_clock(timespec64* ts) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    if (boot_offset_pending) {
        boot_offset_pending = false;
        boot_offset = 0;
    }
    if (ppc_md.get_boot_time) {
        ts->tv_sec = ppc_md.get_boot_time() - boot_offset;
    } else if (ppc_md.get_rtc_time) {
        rtc_time tm = {};
        ppc_md.get_rtc_time(&tm);
        ts->tv_sec = mktime64((unsigned)tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday,
                              (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec) -
                     boot_offset;
    }
}

extern "C" int platform_set_wall_clock(const timespec64* ts) {
    if (!ppc_md.set_rtc_time) return -19;
    tm t;
    time64_to_tm(ts->tv_sec, 0, &t);
    rtc_time r = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, (int)t.tm_year, t.tm_wday, t.tm_yday, 0};
    return ppc_md.set_rtc_time(&r);
}

// Calibration must come first, since the tick counts, the conversion scale and both device
// registrations are computed from ppc_tb_freq.
extern "C" void time_init() {
    if (ppc_md.calibrate_decr)
        ppc_md.calibrate_decr();
    else
        generic_calibrate_decr();
    printk(KERN_DEBUG "time_init: decrementer frequency = %lu.%.6lu MHz\n", ppc_tb_freq / 1000000,
           ppc_tb_freq % 1000000);
    printk(KERN_DEBUG "time_init: processor frequency   = %lu.%.6lu MHz\n", ppc_proc_freq / 1000000,
           ppc_proc_freq % 1000000);
    tb_ticks_per_jiffy = ppc_tb_freq / 1000;
    tb_ticks_per_sec = ppc_tb_freq;
    tb_ticks_per_usec = ppc_tb_freq / 1000000;
    vdso_arch_data_page()->tb_ticks_per_sec = ppc_tb_freq;
    // scale = 10^9 * 2^64 / frequency as a 64-bit fixed-point number,
    // shifted right by the bits of its integer part.
    u64 whole = 1000000000ULL / ppc_tb_freq;
    u64 rem = 1000000000ULL % ppc_tb_freq;
    unsigned int shift = 0;
    while (whole >> shift) shift++;
    u64 frac = 0;
    // Binary long division, one bit of the fraction per round. At 60.75 MHz rem starts as
    // 28000000: doubled to 56000000 it is below the frequency and gives 0, doubled again to
    // 112000000 it gives 1 and leaves 51250000.
    for (int i = 0; i < 64; i++) {
        rem <<= 1;
        frac <<= 1;
        if (rem >= ppc_tb_freq) {
            rem -= ppc_tb_freq;
            frac |= 1;
        }
    }
    // With a frequency above 1 GHz whole and shift are 0, and the separate case avoids a shift by
    // 64, which is undefined.
    u64 scale = shift ? (frac >> shift) | (whole << (64 - shift)) : frac;
    tb_to_ns_scale = scale;
    tb_to_ns_shift = shift;
    boot_tb = timebase_read();
    timebase_for_delays = true;
    if (clocksource_registered(&clocksource_timebase)) {
        printk(KERN_ERR "clocksource: %s is already registered\n", clocksource_timebase.name);
    } else {
        clocksource_register_hz(&clocksource_timebase, (u32)ppc_tb_freq);
        printk(KERN_INFO "clocksource: %s mult[%x] shift[%d] registered\n", clocksource_timebase.name,
               clocksource_timebase.mult, clocksource_timebase.shift);
    }
    decrementer_register();
}
