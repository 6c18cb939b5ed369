// Timekeeping: the current clock source's readings turned into the system
// clocks, advanced once per tick and steered by NTP.  Writers change a
// shadow copy and publish it whole inside a sequence count.
#include <orvex/irqflags.h>
#include <orvex/spinlock.h>
#include <asm/time.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/clocksource.h>
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/math64.h>
#include <orvex/ntp.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/tick.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>

namespace {
// A reader gets the time as base plus (cycles since cycle_last * mult + xtime_nsec) >> shift.
// xtime_nsec stays scaled up by shift so that fractions of a nanosecond survive from tick to tick.
// The fields are valid only as one set: changing mult, shift or cycle_last alone makes the clock
// jump.
struct clock_read_base {
    clocksource* clock;
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    u64 xtime_nsec;
    ktime_t base;
    u64 base_real;
};

// xtime_sec with tkr_mono.xtime_nsec is the wall clock. Adding wall_to_monotonic gives monotonic
// time, and offs_real is the same value negated in nanoseconds, so the two change together through
// tk_set_wall_to_monotonic. The bases and ktime_sec are derived in tk_publish_record; after a
// change to the shadow they are stale until then.
struct timekeeper_record {
    clock_read_base tkr_mono;
    u64 xtime_sec;
    u32 ktime_sec;
    timespec64 wall_to_monotonic;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    u32 coarse_nsec;
    u32 number;
    clock_read_base tkr_raw;
    u64 raw_sec;
    int cs_id;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
    u8 clock_valid;
    timespec64 monotonic_to_boot;
    u64 cycle_interval;
    u64 xtime_interval;
    s64 xtime_remainder;
    u64 raw_interval;
    ktime_t next_leap_ktime;
    u64 ntp_tick;
    // Time NTP asked for minus time accumulated, in units of 2^-32 ns: the clock's own shift plus
    // ntp_error_shift makes 32 bits. Above zero, the clock lags and tk_adjust_mult speeds it up.
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 ntp_err_mult;
    u32 skip_second_overflow;
    s32 tai_offset;
};

// The work of an update is done in shadow, and tk_publish_shadow makes seq odd just for the copy
// into timekeeper. Readers therefore retry for the length of a structure copy, not for the whole
// calculation.
struct timekeeping_core {
    u32 seq;
    timekeeper_record timekeeper;
    timekeeper_record shadow;
} tk_core;

struct tk_fast {
    u32 seq;
    clock_read_base base[2];
} tk_fast_mono, tk_fast_raw;

// Monotonic time of the latest fine-grained inode timestamp, 0 before the first. Being monotonic,
// it does not move when the wall clock is set; offs_real is added at each use.
u64 mg_timestamp_floor;

enum { TK_CLEAR_NTP = 1, TK_CLOCK_WAS_SET = 2 };

// The writer side: interrupts and preemption off.
DEFINE_RAW_SPINLOCK(timekeeper_lock);
struct tk_write_guard : spinlock_irqsave_guard {
    tk_write_guard() : spinlock_irqsave_guard(&timekeeper_lock) {}
};

// Runs f on the live record until the count is even and unchanged around the call. f can run
// several times and can see a half-copied record, so it must have no side effects and its result
// counts only once the loop ends.
template <typename F>
auto tk_read(F f) {
    u32 seq;
    decltype(f(tk_core.timekeeper)) r;
    do {
        seq = __atomic_load_n(&tk_core.seq, __ATOMIC_ACQUIRE);
        r = f(tk_core.timekeeper);
        // Keeps the record reads made by f ahead of the second load of seq; without it a torn copy
        // could pass the check.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    } while ((seq & 1) || seq != __atomic_load_n(&tk_core.seq, __ATOMIC_RELAXED));
    return r;
}

int fls64_(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

// (delta * mult + nsec) >> shift with a 128-bit intermediate.
u64 tk_cycles_to_ns_wide(u64 delta, u32 mult, u64 nsec, u32 shift) {
    // A 64-by-32-bit product needs up to 96 bits, so the two halves of delta are multiplied apart,
    // and the carries out of the low word are collected in high.
    u64 lo = (delta & 0xffffffffULL) * mult;
    u64 hi = (delta >> 32) * mult;
    u64 low = lo + (hi << 32);
    u64 high = (hi >> 32) + (low < lo ? 1 : 0);
    u64 sum = low + nsec;
    if (sum < low) high++;
    // With shift 0 the line below would shift high by 64 bits, which C++ leaves undefined.
    if (!shift) return sum;
    return (sum >> shift) | (high << (64 - shift));
}

u64 tkr_elapsed_ns(const clock_read_base& tkr) {
    u64 now = tkr.clock->read(tkr.clock);
    u64 delta = (now - tkr.cycle_last) & tkr.mask;
    // Up to max_cycles the plain 64-bit product is used; larger deltas take the slow path.
    if (delta > tkr.clock->max_cycles) {
        // A delta in the upper half of the mask means the counter read slightly behind cycle_last.
        // With a 32-bit mask, cycle_last 100 and a reading of 98 give 0xfffffffe. Counting no
        // cycles at all then avoids a huge leap forward.
        if (delta & ~(tkr.mask >> 1)) return tkr.xtime_nsec >> tkr.shift;
        return tk_cycles_to_ns_wide(delta, tkr.mult, tkr.xtime_nsec, tkr.shift);
    }
    return (delta * tkr.mult + tkr.xtime_nsec) >> tkr.shift;
}

u64 tk_read_delta(const clock_read_base& tkr) { return (tkr.clock->read(tkr.clock) - tkr.cycle_last) & tkr.mask; }

void tk_set_wall_to_monotonic(timekeeper_record& tk, timespec64 wtm) {
    WARN_ON_ONCE(tk.offs_real != -timespec64_to_ns(&tk.wall_to_monotonic));
    tk.wall_to_monotonic = wtm;
    // Negates wtm while keeping tv_nsec within 0..999999999. For -4.7 s, stored as {-5,
    // 300000000}, the result is {4, 700000000}.
    timespec64 neg = {-wtm.tv_sec, 0};
    if (wtm.tv_nsec) {
        neg.tv_sec -= 1;
        neg.tv_nsec = NSEC_PER_SEC - wtm.tv_nsec;
    }
    // A signed 64-bit nanosecond count ends at about 9223372036.85 s, so 9223372035 is the last
    // second that fits with any nanosecond part. Beyond it the offset saturates instead of
    // wrapping.
    tk.offs_real = neg.tv_sec > 9223372035LL ? KTIME_MAX : timespec64_to_ns(&neg);
    tk.offs_tai = ktime_add_saturating(tk.offs_real, (s64)tk.tai_offset * NSEC_PER_SEC);
}

unsigned int tk_carry_seconds(timekeeper_record& tk) {
    u64 nsecps = (u64)NSEC_PER_SEC << tk.tkr_mono.shift;
    unsigned int action = 0;
    while (tk.tkr_mono.xtime_nsec >= nsecps) {
        tk.tkr_mono.xtime_nsec -= nsecps;
        tk.xtime_sec++;
        // tk_adjust_mult borrowed this second back after it had already been counted. Passing it
        // again must not run the NTP second handling, and with it a leap second, twice.
        if (tk.skip_second_overflow) {
            tk.skip_second_overflow = 0;
            continue;
        }
        int leap = ntp_second_overflow(tk.number, (time64_t)tk.xtime_sec);
        if (leap) {
            tk.xtime_sec += leap;
            timespec64 wtm = tk.wall_to_monotonic;
            // The leap moves the wall clock alone: what xtime_sec gains, wall_to_monotonic loses,
            // so monotonic time runs on evenly. The TAI offset takes the opposite step for the
            // same reason.
            wtm.tv_sec -= leap;
            tk_set_wall_to_monotonic(tk, wtm);
            tk.tai_offset -= leap;
            tk.offs_tai = ktime_add_saturating(tk.offs_real, (s64)tk.tai_offset * NSEC_PER_SEC);
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

void tk_fast_update(tk_fast& f, const clock_read_base& b) {
    f.seq++;
    f.base[0] = b;
    f.seq++;
    f.base[1] = b;
}

// The vDSO copy of the clocks, inside its own sequence count.
void vdso_update(const timekeeper_record& tk) {
    vdso_clock_data& d = vdso_time_page.clock_data[0];
    vdso_clock_data& raw = vdso_time_page.clock_data[1];
    d.seq++;
    raw.seq++;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    int mode = tk.tkr_mono.clock ? tk.tkr_mono.clock->vdso_mode : 0;
    d.clock_mode = raw.clock_mode = mode;
    d.basetime[CLOCK_REALTIME] = {tk.xtime_sec, tk.tkr_mono.xtime_nsec};
    d.basetime[CLOCK_REALTIME_COARSE] = {tk.xtime_sec, tk.coarse_nsec};
    u64 sec = tk.xtime_sec + (u64)tk.wall_to_monotonic.tv_sec;
    // Coarse nanoseconds are unscaled, so they add directly to tv_nsec. The high-resolution sums
    // further down must first shift tv_nsec up to the clock's scale.
    u64 nsec = (u64)tk.coarse_nsec + (u64)tk.wall_to_monotonic.tv_nsec;
    while (nsec >= (u64)NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        sec++;
    }
    d.basetime[CLOCK_MONOTONIC_COARSE] = {sec, nsec};
    vdso_time_page.hrtimer_res = TICK_NSEC;
    // With mode 0 the cycle fields and high-resolution bases keep their former contents; the
    // coarse clocks above are refreshed either way.
    if (mode) {
        d.cycle_last = tk.tkr_mono.cycle_last;
        d.mask = tk.tkr_mono.mask;
        d.mult = tk.tkr_mono.mult;
        d.shift = tk.tkr_mono.shift;
        raw.cycle_last = tk.tkr_raw.cycle_last;
        raw.mask = tk.tkr_raw.mask;
        raw.mult = tk.tkr_raw.mult;
        raw.shift = tk.tkr_raw.shift;
        u64 unit = (u64)NSEC_PER_SEC << tk.tkr_mono.shift;
        u64 msec = tk.xtime_sec + (u64)tk.wall_to_monotonic.tv_sec;
        u64 mns = tk.tkr_mono.xtime_nsec + ((u64)tk.wall_to_monotonic.tv_nsec << tk.tkr_mono.shift);
        while (mns >= unit) {
            mns -= unit;
            msec++;
        }
        d.basetime[CLOCK_MONOTONIC] = {msec, mns};
        u64 bsec = msec, bns = mns + ((u64)(tk.offs_boot % NSEC_PER_SEC) << tk.tkr_mono.shift);
        bsec += (u64)(tk.offs_boot / NSEC_PER_SEC);
        while (bns >= unit) {
            bns -= unit;
            bsec++;
        }
        d.basetime[CLOCK_BOOTTIME] = {bsec, bns};
        d.basetime[CLOCK_TAI] = {tk.xtime_sec + (u64)(s64)tk.tai_offset, tk.tkr_mono.xtime_nsec};
        raw.basetime[CLOCK_MONOTONIC_RAW] = {tk.raw_sec, tk.tkr_raw.xtime_nsec};
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    d.seq++;
    raw.seq++;
}

void tk_next_leap_update(timekeeper_record& tk) {
    ktime_t leap = ntp_next_leap_time(tk.number);
    // The leap time comes as wall time. Taking offs_real off lets ktime_now_and_offsets compare it
    // with monotonic time. KTIME_MAX stands for no leap and must pass through unchanged.
    tk.next_leap_ktime = leap == KTIME_MAX ? KTIME_MAX : leap - tk.offs_real;
}

void tk_publish_record(timekeeper_record& tk, unsigned int actions) {
    if (actions & TK_CLEAR_NTP) {
        tk.ntp_error = 0;
        ntp_reset(tk.number);
    }
    tk_next_leap_update(tk);
    s64 sec = (s64)tk.xtime_sec + tk.wall_to_monotonic.tv_sec;
    // xtime_nsec is left out of base because readers add it themselves in tkr_elapsed_ns.
    tk.tkr_mono.base = sec * NSEC_PER_SEC + tk.wall_to_monotonic.tv_nsec;
    u64 nsec = (u64)tk.wall_to_monotonic.tv_nsec + (tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift);
    // Both parts are under a second, so one carry is enough: 700000000 from wall_to_monotonic and
    // 400000000 from xtime_nsec make 1.1 s, and ktime_sec goes up by one.
    if (nsec >= (u64)NSEC_PER_SEC) sec++;
    tk.ktime_sec = (u32)sec;
    tk.tkr_raw.base = (s64)tk.raw_sec * NSEC_PER_SEC;
    tk.tkr_mono.base_real = tk.tkr_mono.base + tk.offs_real;
    if (tk.number == 0) vdso_update(tk);
    tk_fast_update(tk_fast_mono, tk.tkr_mono);
    tk_fast_update(tk_fast_raw, tk.tkr_raw);
    // Counted in the shadow before the copy, so that readers get the new number together with the
    // new offsets.
    if (actions & TK_CLOCK_WAS_SET) tk.clock_was_set_seq++;
}

void tk_publish_shadow(unsigned int actions) {
    tk_publish_record(tk_core.shadow, actions);
    // The odd count must be visible before any byte of the copy, and the even one only after the
    // last. The two release fences give that order.
    __atomic_store_n(&tk_core.seq, tk_core.seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    tk_core.timekeeper = tk_core.shadow;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&tk_core.seq, tk_core.seq + 1, __ATOMIC_RELAXED);
}

// Carries whole seconds without asking NTP, unlike tk_carry_seconds, so no leap second is applied
// on this path. It serves clock sets and clock source switches.
void tk_carry_nanoseconds(timekeeper_record& tk) {
    u64 nsecps = (u64)NSEC_PER_SEC << tk.tkr_mono.shift;
    while (tk.tkr_mono.xtime_nsec >= nsecps) {
        tk.tkr_mono.xtime_nsec -= nsecps;
        tk.xtime_sec++;
    }
    u64 rawps = (u64)NSEC_PER_SEC << tk.tkr_raw.shift;
    while (tk.tkr_raw.xtime_nsec >= rawps) {
        tk.tkr_raw.xtime_nsec -= rawps;
        tk.raw_sec++;
    }
}

void tk_forward_now(timekeeper_record& tk) {
    u64 now = tk.tkr_mono.clock->read(tk.tkr_mono.clock);
    // Subtracting under the mask gives the right distance even when the counter has wrapped since
    // cycle_last.
    u64 delta = (now - tk.tkr_mono.cycle_last) & tk.tkr_mono.mask;
    tk.tkr_mono.cycle_last = tk.tkr_raw.cycle_last = now;
    tk.tkr_mono.xtime_nsec += delta * tk.tkr_mono.mult;
    tk.tkr_raw.xtime_nsec += delta * tk.tkr_raw.mult;
    tk_carry_nanoseconds(tk);
}

// The caller must first bring the record up to date with tk_forward_now if a source is attached.
// cycle_last is overwritten here, and cycles of the old source not yet accumulated would be lost.
void tk_attach_clocksource(timekeeper_record& tk, clocksource* cs) {
    clocksource* old = tk.tkr_mono.clock;
    tk.cs_was_changed_seq++;
    tk.tkr_mono.clock = tk.tkr_raw.clock = cs;
    tk.tkr_mono.mask = tk.tkr_raw.mask = cs->mask;
    tk.tkr_mono.cycle_last = tk.tkr_raw.cycle_last = cs->read(cs);
    tk.cs_id = cs->id_code;
    u64 interval_ns = (u64)NSEC_PER_MSEC << cs->shift;
    // Rounds one millisecond to the nearest whole number of cycles. With shift 8 and mult 300000,
    // interval_ns is 256000000 and the interval 853 cycles; these make 255900000, and
    // xtime_remainder keeps the missing 100000. It is negative when the rounding goes up.
    u64 interval = div_u64(interval_ns + cs->mult / 2, cs->mult);
    // A zero interval would keep the loop in tk_advance from ending and make tk_adjust_mult divide
    // by zero.
    if (!interval) interval = 1;
    tk.cycle_interval = interval;
    tk.xtime_interval = tk.raw_interval = interval * cs->mult;
    tk.xtime_remainder = (s64)(interval_ns - tk.xtime_interval);
    // The accumulated fractions are still in the old source's scale. Going from shift 10 to shift
    // 8 moves them right by 2, so the time they stand for stays the same.
    if (old) {
        int d = (int)cs->shift - (int)old->shift;
        if (d < 0) {
            tk.tkr_mono.xtime_nsec >>= -d;
            tk.tkr_raw.xtime_nsec >>= -d;
        } else {
            tk.tkr_mono.xtime_nsec <<= d;
            tk.tkr_raw.xtime_nsec <<= d;
        }
    }
    tk.tkr_mono.shift = tk.tkr_raw.shift = cs->shift;
    tk.ntp_error = 0;
    tk.ntp_error_shift = 32 - cs->shift;
    tk.ntp_tick = interval_ns << tk.ntp_error_shift;
    tk.tkr_mono.mult = tk.tkr_raw.mult = cs->mult;
    tk.ntp_err_mult = 0;
    tk.skip_second_overflow = 0;
}

void tk_adjust_mult(timekeeper_record& tk, s64 offset) {
    u64 ntp_tl = ntp_tick_length_get(tk.number);
    u32 cur = tk.tkr_mono.mult, mult;
    if (tk.ntp_tick == ntp_tl) {
        // The tick length is unchanged, so only the extra 1 added last time comes off and the
        // division is spared.
        mult = cur - tk.ntp_err_mult;
    } else {
        tk.ntp_tick = ntp_tl;
        mult = (u32)div64_u64((tk.ntp_tick >> tk.ntp_error_shift) - (u64)tk.xtime_remainder, tk.cycle_interval);
    }
    // The exact rate usually lies between two multipliers. Adding 1 while the clock lags and
    // dropping it once it has caught up makes the average follow NTP.
    tk.ntp_err_mult = tk.ntp_error > 0 ? 1 : 0;
    mult += tk.ntp_err_mult;
    s32 adj = (s32)(mult - cur);
    if (adj) {
        s64 interval = (s64)tk.cycle_interval * adj;
        s64 o = offset * adj;
        if (adj > 0 && (u64)cur + (u32)adj > 0xffffffffULL) {
            WARN_ONCE(1, "timekeeping: multiplier overflow\n");
        } else {
            tk.tkr_mono.mult = cur + (u32)adj;
            tk.xtime_interval += (u64)interval;
            // Keeps the present time unchanged across the new rate. With 100 cycles pending and
            // adj 1, readers will add 100 more units, so 100 are taken off here.
            tk.tkr_mono.xtime_nsec -= (u64)o;
        }
    }
    clocksource* cs = tk.tkr_mono.clock;
    s64 diff = (s64)tk.tkr_mono.mult - (s64)cs->mult;
    if (cs->max_adjust && (diff > cs->max_adjust || -diff > cs->max_adjust)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk.tkr_mono.mult,
                   (long)(cs->mult + cs->max_adjust));
        }
    }
    // The correction can exceed what xtime_nsec held, leaving it negative when read as signed. One
    // second is borrowed to bring it back into range.
    if ((s64)tk.tkr_mono.xtime_nsec < 0) {
        tk.tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk.tkr_mono.shift;
        tk.xtime_sec--;
        tk.skip_second_overflow = 1;
    }
}
}

// Moves the shadow forward by whole cycle intervals, steers the multiplier, then publishes. Mode 0
// is the tick and returns early when less than one interval has passed; another mode goes on even
// then, so that a new NTP frequency takes effect. The result tells whether a leap second set the
// clock.
extern "C" bool tk_advance(int mode) {
    timekeeper_record& tk = tk_core.shadow;
    u64 offset = tk_read_delta(tk.tkr_mono);
    if (offset > tk.tkr_mono.clock->max_sane_delta) offset = 0;
    if (mode == 0 && offset < tk_core.timekeeper.cycle_interval) return false;
    int shift = fls64_(offset) - fls64_(tk.cycle_interval);
    // Limits the shift so that the NTP tick length shifted by it still fits in 63 bits when added
    // to ntp_error.
    int maxshift = 63 - fls64_(ntp_tick_length_get(tk.number));
    if (shift < 0) shift = 0;
    if (shift > maxshift) shift = maxshift;
    unsigned int action = 0;
    bool accumulated = false;
    // Takes the largest power-of-two multiple first, so a long gap needs few rounds. With an
    // interval of 1000 and an offset of 5300, shift starts at 3; chunks of 4000 and 1000 are taken
    // and 300 cycles remain.
    while (offset >= tk.cycle_interval) {
        u64 chunk = tk.cycle_interval << shift;
        if (offset >= chunk) {
            accumulated = true;
            offset -= chunk;
            tk.tkr_mono.cycle_last += chunk;
            tk.tkr_raw.cycle_last += chunk;
            tk.tkr_mono.xtime_nsec += tk.xtime_interval << shift;
            action |= tk_carry_seconds(tk);
            tk.tkr_raw.xtime_nsec += tk.raw_interval << shift;
            u64 rawps = (u64)NSEC_PER_SEC << tk.tkr_raw.shift;
            while (tk.tkr_raw.xtime_nsec >= rawps) {
                tk.tkr_raw.xtime_nsec -= rawps;
                tk.raw_sec++;
            }
            tk.ntp_error += (s64)(tk.ntp_tick << shift);
            tk.ntp_error -= (s64)(((u64)tk.xtime_interval + (u64)tk.xtime_remainder) << (tk.ntp_error_shift + shift));
        }
        if (offset < chunk && shift > 0) shift--;
    }
    // The cycles left over stay pending behind cycle_last, and readers still count them, which is
    // why the adjustment needs their number.
    tk_adjust_mult(tk, (s64)offset);
    action |= tk_carry_seconds(tk);
    // Without an accumulated interval, the adjustment alone could have lowered xtime_nsec, and the
    // coarse clock would step back.
    if (accumulated) tk.coarse_nsec = (u32)(tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift);
    tk_publish_shadow(action);
    return action & TK_CLOCK_WAS_SET;
}

extern "C" void tk_publish(unsigned int actions) { tk_publish_shadow(actions); }

extern "C" ktime_t ktime_get() {
    return tk_read([](const timekeeper_record& tk) { return tk.tkr_mono.base + (ktime_t)tkr_elapsed_ns(tk.tkr_mono); });
}

static ktime_t tk_offset(const timekeeper_record& tk, int offs) {
    return offs == TK_OFFS_REAL ? tk.offs_real : offs == TK_OFFS_BOOT ? tk.offs_boot : tk.offs_tai;
}

extern "C" ktime_t ktime_get_with_offset(int offs) {
    return tk_read([offs](const timekeeper_record& tk) {
        return tk.tkr_mono.base + tk_offset(tk, offs) + (ktime_t)tkr_elapsed_ns(tk.tkr_mono);
    });
}

extern "C" ktime_t ktime_monotonic_to_clock(ktime_t t, int offs) {
    return t + tk_read([offs](const timekeeper_record& tk) { return tk_offset(tk, offs); });
}

extern "C" ktime_t ktime_get_raw_ns() {
    return tk_read([](const timekeeper_record& tk) { return tk.tkr_raw.base + (ktime_t)tkr_elapsed_ns(tk.tkr_raw); });
}

extern "C" void ktime_get_real_ts64(timespec64* ts) {
    *ts = tk_read([](const timekeeper_record& tk) {
        timespec64 r;
        // Elapsed nanoseconds can reach a second or more when a tick is late, so the pair is
        // normalised instead of stored directly.
        set_normalized_timespec64(&r, (time64_t)tk.xtime_sec, (s64)tkr_elapsed_ns(tk.tkr_mono));
        return r;
    });
}

extern "C" void ktime_get_ts64(timespec64* ts) {
    *ts = tk_read([](const timekeeper_record& tk) {
        timespec64 r;
        set_normalized_timespec64(&r, (time64_t)tk.xtime_sec + tk.wall_to_monotonic.tv_sec,
                                  (s64)tkr_elapsed_ns(tk.tkr_mono) + tk.wall_to_monotonic.tv_nsec);
        return r;
    });
}

extern "C" void ktime_get_raw_ts64(timespec64* ts) {
    *ts = tk_read([](const timekeeper_record& tk) {
        timespec64 r;
        set_normalized_timespec64(&r, (time64_t)tk.raw_sec, (s64)tkr_elapsed_ns(tk.tkr_raw));
        return r;
    });
}

// ktime_sec is a single 32-bit word that cannot be read half-updated, so the sequence count is not
// needed.
extern "C" time64_t ktime_get_seconds() { return (time64_t)READ_ONCE(tk_core.timekeeper.ktime_sec); }
extern "C" time64_t ktime_get_real_seconds() {
    return tk_read([](const timekeeper_record& tk) { return (time64_t)tk.xtime_sec; });
}

extern "C" void ktime_get_coarse_real_ts64(timespec64* ts) {
    *ts = tk_read([](const timekeeper_record& tk) { return timespec64{(time64_t)tk.xtime_sec, (long)tk.coarse_nsec}; });
}

extern "C" void ktime_get_coarse_mono_ts64(timespec64* ts) {
    *ts = tk_read([](const timekeeper_record& tk) {
        timespec64 r;
        set_normalized_timespec64(&r, (time64_t)tk.xtime_sec + tk.wall_to_monotonic.tv_sec,
                                  (s64)tk.coarse_nsec + tk.wall_to_monotonic.tv_nsec);
        return r;
    });
}

extern "C" void getboottime64(timespec64* ts) {
    *ts = ns_to_timespec64(tk_read([](const timekeeper_record& tk) { return tk.offs_real - tk.offs_boot; }));
}

extern "C" ktime_t ktime_now_and_offsets(u32* seq, ktime_t* real, ktime_t* boot, ktime_t* tai) {
    u32 s;
    ktime_t now;
    do {
        s = __atomic_load_n(&tk_core.seq, __ATOMIC_ACQUIRE);
        const timekeeper_record& tk = tk_core.timekeeper;
        now = tk.tkr_mono.base + (ktime_t)tkr_elapsed_ns(tk.tkr_mono);
        // The caller keeps its offsets between calls; they are fetched again only when the
        // clock-set number differs from the one it last saw.
        if (*seq != tk.clock_was_set_seq) {
            *seq = tk.clock_was_set_seq;
            *real = tk.offs_real;
            *boot = tk.offs_boot;
            *tai = tk.offs_tai;
        }
        if (now >= tk.next_leap_ktime) *real -= NSEC_PER_SEC;
    } while ((s & 1) || s != __atomic_load_n(&tk_core.seq, __ATOMIC_RELAXED));
    return now;
}

extern "C" void ktime_coarse_real_for_inode(timespec64* ts) {
    ktime_t offs_real;
    timespec64 coarse;
    u32 seq;
    do {
        seq = __atomic_load_n(&tk_core.seq, __ATOMIC_ACQUIRE);
        coarse = {(time64_t)tk_core.timekeeper.xtime_sec, (long)tk_core.timekeeper.coarse_nsec};
        offs_real = tk_core.timekeeper.offs_real;
    } while ((seq & 1) || seq != __atomic_load_n(&tk_core.seq, __ATOMIC_RELAXED));
    ktime_t floor;
    {
        irq_save_guard g;
        floor = (ktime_t)mg_timestamp_floor;
    }
    ktime_t f = floor + offs_real;
    // The coarse clock stands still between ticks and may lie behind a fine timestamp already
    // handed out. Returning the floor in that case keeps later timestamps from sorting before
    // earlier ones.
    if (floor && f > timespec64_to_ns(&coarse)) coarse = ns_to_timespec64(f);
    *ts = coarse;
}

extern "C" void ktime_fine_real_for_inode(timespec64* ts) {
    u64 old;
    {
        irq_save_guard g;
        old = mg_timestamp_floor;
    }
    ktime_t mono, offs_real;
    u32 seq;
    do {
        seq = __atomic_load_n(&tk_core.seq, __ATOMIC_ACQUIRE);
        const timekeeper_record& tk = tk_core.timekeeper;
        mono = tk.tkr_mono.base + (ktime_t)tkr_elapsed_ns(tk.tkr_mono);
        offs_real = tk.offs_real;
    } while ((seq & 1) || seq != __atomic_load_n(&tk_core.seq, __ATOMIC_RELAXED));
    bool swapped;
    {
        irq_save_guard g;
        // The floor moves only if nobody changed it since it was read at the top. Otherwise the
        // newer floor, set while this call was running, becomes the result.
        swapped = mg_timestamp_floor == old;
        if (swapped)
            mg_timestamp_floor = (u64)mono;
        else
            old = mg_timestamp_floor;
    }
    *ts = ns_to_timespec64(swapped ? mono + offs_real : (ktime_t)old + offs_real);
}

extern "C" void ktime_snapshot_for_clock(int clock_id, system_time_snapshot* snap) {
    // Stays 0 on each early return, so callers must test valid before using the other fields.
    snap->valid = 0;
    if (clock_id >= 16 && clock_id <= 23) return;
    if (clock_id != 0 && clock_id != 1 && clock_id != 4 && clock_id != 7) {
        WARN_ON_ONCE(1);
        return;
    }
    u32 seq;
    do {
        seq = __atomic_load_n(&tk_core.seq, __ATOMIC_ACQUIRE);
        const timekeeper_record& tk = tk_core.timekeeper;
        if (!tk.clock_valid) return;
        clocksource* cs = tk.tkr_mono.clock;
        // One counter reading feeds both the raw and the adjusted time, so the two describe the
        // same instant.
        u64 now = cs->read(cs);
        snap->cycles = now;
        snap->cycles_secondary = 0;
        snap->cs_id = tk.cs_id;
        snap->cs_was_changed_seq = tk.cs_was_changed_seq;
        snap->clock_was_set_seq = tk.clock_was_set_seq;
        u64 d = (now - tk.tkr_mono.cycle_last) & tk.tkr_mono.mask;
        ktime_t mono = tk.tkr_mono.base + (ktime_t)((d * tk.tkr_mono.mult + tk.tkr_mono.xtime_nsec) >> tk.tkr_mono.shift);
        snap->raw = tk.tkr_raw.base + (ktime_t)((d * tk.tkr_raw.mult + tk.tkr_raw.xtime_nsec) >> tk.tkr_raw.shift);
        ktime_t offs = clock_id == 0 ? tk.offs_real : clock_id == 7 ? tk.offs_boot : 0;
        snap->real = clock_id == 4 ? snap->raw : mono + offs;
    } while ((seq & 1) || seq != __atomic_load_n(&tk_core.seq, __ATOMIC_RELAXED));
    snap->valid = 1;
}

extern "C" bool timekeeping_clock_highres_capable() {
    clocksource* cs = READ_ONCE(tk_core.timekeeper.tkr_mono.clock);
    return cs && (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

extern "C" bool timekeeping_clock_continuous() {
    clocksource* cs = READ_ONCE(tk_core.timekeeper.tkr_mono.clock);
    return cs && (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS);
}

extern "C" void timekeeping_tick_update() {
    bool set;
    {
        tk_write_guard g;
        set = tk_advance(0);
    }
    // The notification runs after the guard's scope has ended, so timekeeper_lock is no longer
    // held.
    if (set) hrtimer_clock_set_notify_later();
}

// jiffies is the low word of the 64-bit count; the high word follows its
// carries.
extern "C" void jiffies_advance(unsigned long ticks) {
    u32 old = (u32)jiffies;
    u32 now = old + (u32)ticks;
    // The sum wraps when it ends up below the old value: 0xfffffffe plus 3 ticks gives 1, and the
    // high word goes up by one.
    u32 high = (u32)(jiffies_64 >> 32) + (now < old ? 1 : 0);
    jiffies = now;
    jiffies_64 = ((u64)high << 32) | now;
    sched_load_average_update();
}

extern "C" int timekeeping_switch_clocksource(clocksource* cs) {
    if (tk_core.timekeeper.tkr_mono.clock == cs) return 0;
    if (cs->enable_hook && cs->enable_hook(cs)) return -1;
    clocksource* old;
    {
        tk_write_guard g;
        timekeeper_record& tk = tk_core.shadow;
        old = tk.tkr_mono.clock;
        // Time must be accumulated with the old source's mult and cycle_last before the new source
        // replaces them.
        tk_forward_now(tk);
        tk_attach_clocksource(tk, cs);
        tk_publish_shadow(TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
    }
    // The old source is stopped only after the new record is live, since readers call its read
    // hook for as long as the record points to it.
    if (old && old->disable_hook) old->disable_hook(old);
    return tk_core.timekeeper.tkr_mono.clock == cs ? 0 : -1;
}

extern "C" bool timespec64_settable(const timespec64* ts) {
    return ts->tv_sec >= 0 && ts->tv_sec <= 8277292035LL && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC;
}

extern "C" s32 timekeeping_tai_offset() { return tk_core.timekeeper.tai_offset; }

extern "C" void timekeeping_tai_offset_set(s32 offset) {
    timekeeper_record& tk = tk_core.shadow;
    tk.tai_offset = offset;
    tk.offs_tai = ktime_add_saturating(tk.offs_real, (s64)offset * NSEC_PER_SEC);
    tk_publish_shadow(TK_CLOCK_WAS_SET);
}

extern "C" void timekeeping_frequency_changed() { tk_advance(1); }

extern "C" bool timekeeping_clock_valid() { return tk_core.timekeeper.clock_valid; }

extern "C" void timekeeping_next_leap_refresh() {
    ktime_t leap = ntp_next_leap_time(0);
    ktime_t v = leap == KTIME_MAX ? KTIME_MAX : leap - tk_core.shadow.offs_real;
    tk_core.shadow.next_leap_ktime = v;
    __atomic_store_n(&tk_core.seq, tk_core.seq + 1, __ATOMIC_RELAXED);
    tk_core.timekeeper.next_leap_ktime = v;
    __atomic_store_n(&tk_core.seq, tk_core.seq + 1, __ATOMIC_RELEASE);
}

static void tk_restore_shadow() { tk_core.shadow = tk_core.timekeeper; }

static timespec64 tk_real_now(const timekeeper_record& tk) {
    timespec64 r;
    set_normalized_timespec64(&r, (time64_t)tk.xtime_sec, (s64)(tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift));
    return r;
}

static bool ts_greater(const timespec64& a, const timespec64& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

extern "C" int timekeeping_set_realtime(const timespec64* ts) {
    if (!timespec64_settable(ts)) return -EINVAL;
    {
        tk_write_guard g;
        timekeeper_record& tk = tk_core.shadow;
        tk_forward_now(tk);
        timespec64 delta = timespec64_sub(*ts, tk_real_now(tk));
        // wall_to_monotonic minus delta must not become positive, which would put the wall clock
        // behind monotonic time. The shadow, already moved forward, is reset from the live record
        // before refusing.
        if (ts_greater(tk.wall_to_monotonic, delta)) {
            tk_restore_shadow();
            return -EINVAL;
        }
        tk_set_wall_to_monotonic(tk, timespec64_sub(tk.wall_to_monotonic, delta));
        tk.xtime_sec = (u64)ts->tv_sec;
        tk.tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk.tkr_mono.shift;
        tk.coarse_nsec = (u32)ts->tv_nsec;
        tk_publish_shadow(TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
    }
    hrtimer_clock_set_notify(0xaa);
    return 0;
}

extern "C" int timekeeping_shift_realtime(const timespec64* offset) {
    // tv_nsec is never negative, even for a step backwards: minus half a second is {-1,
    // 500000000}. The unsigned additions below then wrap to the right result.
    if (offset->tv_nsec < 0 || offset->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    timekeeper_record& tk = tk_core.shadow;
    tk_forward_now(tk);
    timespec64 now = timespec64_add(tk_real_now(tk), *offset);
    if (ts_greater(tk.wall_to_monotonic, *offset) || !timespec64_settable(&now)) {
        tk_restore_shadow();
        return -EINVAL;
    }
    tk.xtime_sec += (u64)offset->tv_sec;
    tk.tkr_mono.xtime_nsec += (u64)offset->tv_nsec << tk.tkr_mono.shift;
    tk_carry_nanoseconds(tk);
    tk.coarse_nsec = (u32)(tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift);
    tk_set_wall_to_monotonic(tk, timespec64_sub(tk.wall_to_monotonic, *offset));
    tk_publish_shadow(TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
    return 0;
}

extern "C" int do_settimeofday64(const timespec64* ts) { return timekeeping_set_realtime(ts); }

extern "C" void timekeeping_init() {
    timespec64 now = {0, 0};
    platform_read_wall_clock(&now);
    timespec64 boot = ns_to_timespec64((s64)sched_clock());
    s64 n = timespec64_to_ns(&now);
    if (!(timespec64_settable(&now) && n > 0)) {
        if (n != 0) printk(KERN_WARNING "Persistent clock returned invalid value");
        now = {0, 0};
    }
    // Time since boot cannot exceed the wall clock without making wall_to_monotonic positive. With
    // no usable wall clock, both start from zero.
    if (ts_greater(boot, now)) boot = {0, 0};
    tk_write_guard g;
    timekeeper_record& tk = tk_core.shadow;
    tk.number = 0;
    tk.clock_valid = 1;
    tk_core.timekeeper.clock_valid = 1;
    tk.next_leap_ktime = KTIME_MAX;
    ntp_init();
    clocksource* cs = jiffies_clock_default();
    if (cs->enable_hook) cs->enable_hook(cs);
    tk_attach_clocksource(tk, cs);
    tk.xtime_sec = (u64)now.tv_sec;
    tk.tkr_mono.xtime_nsec = (u64)now.tv_nsec << tk.tkr_mono.shift;
    tk.coarse_nsec = (u32)now.tv_nsec;
    tk.raw_sec = 0;
    // Satisfies the check in tk_set_wall_to_monotonic, which compares offs_real with the old
    // wall_to_monotonic before replacing it.
    tk.offs_real = -timespec64_to_ns(&tk.wall_to_monotonic);
    tk_set_wall_to_monotonic(tk, timespec64_sub(boot, now));
    tk_publish_shadow(TK_CLOCK_WAS_SET);
}
