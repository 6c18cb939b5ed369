// NTP adjustment: the tick length steered by a time daemon through
// adjtimex, and the leap-second state machine run once per second.
#include <orvex/capability.h>
#include <orvex/irqflags.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/kstrtox.h>
#include <orvex/math64.h>
#include <orvex/ntp.h>
#include <orvex/rtc.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/workqueue.h>
#include <orvex/time.h>
#include <asm/time.h>

#ifndef CAP_SYS_TIME
#define CAP_SYS_TIME 25
#endif

namespace {
// Largest phase offset taken, in nanoseconds: half a second.
constexpr s64 kMaxPhase = 500000000;
// 500000 ns per second, or 500 ppm, with 32 fractional bits like time_freq.
constexpr s64 kMaxFreq = 500000LL << 32;
// Microseconds, so 16 s. At 500 us added per second, an error bound of 0 passes this after about
// 32000 s without a daemon's update.
constexpr u32 kMaxError = 16000000;
constexpr u32 kMaxTimeConst = 10;

// Tick lengths are nanoseconds with 32 fractional bits for one of the 1000 ticks in a second;
// tick_length is tick_length_base plus the slewing of the current second. time_offset is the phase
// still to be corrected in the same per-tick unit, time_freq is nanoseconds per second with 32
// fractional bits, and time_adjust is microseconds still to be slewed.
struct ntp_state {
    u32 tick_usec = 10000;
    u64 tick_length;
    u64 tick_length_base;
    u32 time_state = TIME_OK;
    u32 time_status = STA_UNSYNC;
    s64 time_offset;
    u32 time_constant = 2;
    u32 time_maxerror = kMaxError;
    u32 time_esterror = kMaxError;
    s64 time_freq;
    u64 time_reftime;
    s32 time_adjust;
    s64 ntp_tick_adj;
    s64 next_leap_sec = KTIME_MAX;
};
// constinit requires static initialisation, so the defaults hold before any constructor runs.
constinit ntp_state ntp{};

s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Signed division rounding towards zero.
s64 sdiv(s64 a, s64 b) {
    // div64_u64 is unsigned, so the magnitudes are divided and the sign is put back: sdiv(-7, 2)
    // gives -3. b must not be 0.
    bool neg = (a < 0) != (b < 0);
    u64 q = div64_u64((u64)(a < 0 ? -a : a), (u64)(b < 0 ? -b : b));
    return neg ? -(s64)q : (s64)q;
}

void ntp_frequency_update() {
    // tick_usec describes a tick of 1/100 s: 10000 us * 100000 gives 1000000000 ns per second. The
    // accepted maximum of 11000 gives 1100000000, which still fits in 32 bits.
    u64 second = (u64)(u32)(ntp.tick_usec * 100000u) << 32;
    second += (u64)ntp.ntp_tick_adj;
    // A negative frequency is added modulo 2^64, which subtracts it.
    second += (u64)ntp.time_freq;
    u64 base = div_u64(second, 1000);
    // Moving tick_length by the change in the base applies a new frequency at once and keeps the
    // slewing of the current second.
    ntp.tick_length += base - ntp.tick_length_base;
    ntp.tick_length_base = base;
}

bool capable_systime() { return capable(CAP_SYS_TIME); }
}

extern "C" void ntp_reset(unsigned int) {
    ntp.time_adjust = 0;
    ntp.time_status |= STA_UNSYNC;
    ntp.time_maxerror = ntp.time_esterror = kMaxError;
    ntp_frequency_update();
    // Unlike the update above, this also discards slewing in progress. The frequency and time
    // constant survive a reset.
    ntp.tick_length = ntp.tick_length_base;
    ntp.time_offset = 0;
    ntp.next_leap_sec = KTIME_MAX;
}


extern "C" u64 ntp_tick_length_get(unsigned int) { return ntp.tick_length; }

extern "C" ktime_t ntp_next_leap_time(unsigned int number) {
    if (number == 0 && ntp.time_state == TIME_INS && (ntp.time_status & STA_INS))
        return ntp.next_leap_sec > 9223372035LL ? KTIME_MAX : ntp.next_leap_sec * NSEC_PER_SEC;
    return KTIME_MAX;
}

extern "C" time64_t ntp_clock_seconds(unsigned int) { return ktime_get_real_seconds(); }

// Expects the second just begun and returns what the caller has to add to the clock: -1 to repeat
// a second, 1 to skip one, otherwise 0. It also sets the tick length for the coming second.
extern "C" int ntp_second_overflow(unsigned int, time64_t secs) {
    int leap = 0;
    switch (ntp.time_state) {
    case TIME_OK:
        if (ntp.time_status & STA_INS) {
            ntp.time_state = TIME_INS;
            // The next midnight UTC: secs = 100 gives 100 + 86400 - 100 = 86400.
            ntp.next_leap_sec = secs + 86400 - (secs % 86400);
        } else if (ntp.time_status & STA_DEL) {
            ntp.time_state = TIME_DEL;
            // The last second of the day, which is the one to skip: secs = 100 gives 100 + 86400 -
            // 101 = 86399.
            ntp.next_leap_sec = secs + 86400 - ((secs + 1) % 86400);
        }
        break;
    case TIME_INS:
        // The daemon may withdraw the request before midnight, which cancels the leap.
        if (!(ntp.time_status & STA_INS)) {
            ntp.next_leap_sec = KTIME_MAX;
            ntp.time_state = TIME_OK;
        } else if (secs == ntp.next_leap_sec) {
            // Midnight is reached: going back one second makes 23:59:59 count twice. next_leap_sec
            // is kept through TIME_OOP because ntp_apply_timex compares against it.
            leap = -1;
            ntp.time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(ntp.time_status & STA_DEL)) {
            ntp.next_leap_sec = KTIME_MAX;
            ntp.time_state = TIME_OK;
        } else if (secs == ntp.next_leap_sec) {
            // At 23:59:59 the clock jumps straight to midnight.
            leap = 1;
            ntp.next_leap_sec = KTIME_MAX;
            ntp.time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        ntp.next_leap_sec = KTIME_MAX;
        ntp.time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Waits until both request flags are cleared; otherwise a flag left set would schedule
        // another leap for the next day.
        if (!(ntp.time_status & (STA_INS | STA_DEL))) ntp.time_state = TIME_OK;
        break;
    }
    // The error bound grows by 500 us each second, matching the 500 ppm limit, until the daemon
    // sets it again; past the maximum the clock counts as unsynchronised.
    ntp.time_maxerror += 500;
    if (ntp.time_maxerror > kMaxError) {
        ntp.time_maxerror = kMaxError;
        ntp.time_status |= STA_UNSYNC;
    }
    // Starting from the base drops the slewing of the previous second.
    ntp.tick_length = ntp.tick_length_base;
    // A fixed fraction of the remaining offset is corrected each second, 1/16 with time_constant
    // 2, so the correction fades out. Division rounds towards zero for both signs, where a right
    // shift would round negative values down.
    s64 delta = ntp.time_offset / ((s64)1 << (ntp.time_constant + 2));
    ntp.time_offset -= delta;
    ntp.tick_length += (u64)delta;
    // 500 ns on each of 1000 ticks is 500 us per second. An adjustment of 1200 us is spread as
    // 500, 500 and 200.
    if (ntp.time_adjust > 500) {
        ntp.time_adjust -= 500;
        ntp.tick_length += 500ULL << 32;
    } else if (ntp.time_adjust < -500) {
        ntp.time_adjust += 500;
        ntp.tick_length -= 500ULL << 32;
    } else {
        ntp.tick_length += (u64)((s64)ntp.time_adjust << 32);
        ntp.time_adjust = 0;
    }
    return leap;
}

static void ntp_update_offset(s64 offset) {
    if (!(ntp.time_status & STA_PLL)) return;
    if (!(ntp.time_status & STA_NANO)) {
        // Limits the microseconds to one second before the multiplication, so that it cannot
        // overflow.
        offset = clamp64(offset, -USEC_PER_SEC, USEC_PER_SEC);
        offset *= NSEC_PER_USEC;
    }
    offset = clamp64(offset, -kMaxPhase, kMaxPhase);
    s64 r = ntp_clock_seconds(0);
    // An interval of 0 makes both frequency terms vanish, which is how STA_FREQHOLD keeps the
    // frequency.
    s64 secs = (ntp.time_status & STA_FREQHOLD) ? 0 : r - (s64)ntp.time_reftime;
    ntp.time_reftime = (u64)r;
    ntp.time_status &= ~STA_MODE;
    s64 fll = 0;
    // The frequency-locked term needs at least 256 s between updates, and applies without STA_FLL
    // once they are more than 2048 s apart.
    if (secs >= 256 && ((ntp.time_status & STA_FLL) || secs > 2048)) {
        ntp.time_status |= STA_MODE;
        // 2^30 is a quarter of the 2^32 scale: with STA_FLL set, 1 ms gained over 1000 s is 1000
        // ns per second, and 250 of it is applied.
        fll = sdiv(offset * ((s64)1 << 30), secs);
    }
    // Caps how much a long interval can weigh in the phase-locked term: 32 s with time_constant 2.
    // The cap also keeps that product small, below 2^56 at constant 0.
    s64 lim = (s64)1 << (ntp.time_constant + 3);
    if (secs > lim) secs = lim;
    // The shift falls from 24 at constant 0 to 4 at constant 10, so a larger constant reacts more
    // gently.
    s64 f = fll + ((offset * secs) << (24 - 2 * ntp.time_constant)) + ntp.time_freq;
    ntp.time_freq = clamp64(f, -kMaxFreq, kMaxFreq);
    // Stored as the share of one tick out of 1000; ntp_second_overflow hands it out in decreasing
    // parts.
    ntp.time_offset = sdiv(offset * ((s64)1 << 32), 1000);
}

extern "C" int ntp_apply_timex(unsigned int, timex_record* tx, const timespec64* now, s32* tai) {
    if ((tx->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        s64 old = ntp.time_adjust;
        // With ADJ_NANO this form just reads the remaining adjustment; either way the amount left
        // before the call is returned in offset.
        if (!(tx->modes & ADJ_NANO)) {
            ntp.time_adjust = (s32)tx->offset;
            ntp_frequency_update();
        }
        tx->offset = old;
    } else {
        u32 m = tx->modes;
        if (m & ADJ_STATUS) {
            // Switching the phase-locked loop off also abandons a pending leap second.
            if ((ntp.time_status & STA_PLL) && !(tx->status & STA_PLL)) {
                ntp.time_state = TIME_OK;
                ntp.time_status = STA_UNSYNC;
                ntp.next_leap_sec = KTIME_MAX;
            }
            // The loop starts measuring now; otherwise its first offset would be spread over the
            // time since an old reference.
            if (!(ntp.time_status & STA_PLL) && (tx->status & STA_PLL)) ntp.time_reftime = (u64)ntp_clock_seconds(0);
            // The caller cannot set or clear the STA_RONLY bits.
            ntp.time_status = (ntp.time_status & STA_RONLY) | ((u32)tx->status & ~STA_RONLY);
        }
        // The unit has to be settled before ADJ_TIMECONST and ADJ_OFFSET below, which depend on
        // STA_NANO. If both flags are given, ADJ_MICRO wins.
        if (m & ADJ_NANO) ntp.time_status |= STA_NANO;
        if (m & ADJ_MICRO) ntp.time_status &= ~STA_NANO;
        // The user's unit is ppm with 16 fractional bits: 65536, or 1 ppm, times 65536000 is 1000
        // << 32, that is 1000 ns per second.
        if (m & ADJ_FREQUENCY) ntp.time_freq = clamp64(tx->freq * 65536000LL, -kMaxFreq, kMaxFreq);
        if (m & ADJ_MAXERROR) ntp.time_maxerror = (u32)clamp64(tx->maxerror, 0, kMaxError);
        if (m & ADJ_ESTERROR) ntp.time_esterror = (u32)clamp64(tx->esterror, 0, kMaxError);
        if (m & ADJ_TIMECONST) {
            s64 c = clamp64(tx->constant, 0, kMaxTimeConst);
            // In microsecond mode the constant is counted from 4 lower: 3 becomes 7, and 8 becomes
            // 12 and is cut to 10.
            if (!(ntp.time_status & STA_NANO)) c += 4;
            ntp.time_constant = (u32)clamp64(c, 0, kMaxTimeConst);
        }
        if ((m & ADJ_TAI) && tx->constant >= 0 && tx->constant <= 100000) *tai = (s32)tx->constant;
        if (m & ADJ_OFFSET) ntp_update_offset(tx->offset);
        // timekeeping_adjtimex has already limited the value to 9000 to 11000.
        if (m & ADJ_TICK) ntp.tick_usec = (u32)tx->tick;
        if (m & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_frequency_update();
        // Turns the per-tick share back into whole nanoseconds, then into microseconds unless
        // STA_NANO is set.
        tx->offset = sdiv(ntp.time_offset * 1000, (s64)1 << 32);
        if (!(ntp.time_status & STA_NANO)) tx->offset = sdiv(tx->offset, 1000);
    }
    int result = (int)ntp.time_state;
    if (ntp.time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;
    // Scaled ppm, rounded towards zero: a negative frequency reads back as set.
    s64 freq_mag = ntp.time_freq < 0 ? -ntp.time_freq : ntp.time_freq;
    // Divides by 65536000 * 2^16 / 2^16 in two steps: 34359739 is 2^51 / 65536000 rounded up, and
    // the shifts by 19 and 32 make up the 51. Rounding up lets 1 ppm read back as exactly 65536.
    freq_mag = ((freq_mag >> 19) * 34359739LL) >> 32;
    tx->freq = ntp.time_freq < 0 ? -freq_mag : freq_mag;
    tx->maxerror = ntp.time_maxerror;
    tx->esterror = ntp.time_esterror;
    tx->status = (s32)ntp.time_status;
    tx->constant = ntp.time_constant;
    tx->precision = 1;
    // 500 ppm with 16 fractional bits.
    tx->tolerance = 32768000;
    tx->tick = ntp.tick_usec;
    tx->tai = *tai;
    tx->ppsfreq = tx->jitter = tx->stabil = tx->jitcnt = tx->calcnt = tx->errcnt = tx->stbcnt = 0;
    tx->shift = 0;
    tx->time_sec = now->tv_sec;
    tx->time_usec = now->tv_nsec;
    if (!(ntp.time_status & STA_NANO)) tx->time_usec = now->tv_nsec / 1000;
    // The clock can reach the leap before ntp_second_overflow has handled it, so the reply is
    // corrected here: at an insertion due at 86400, a reading of 86400 is reported as 86399 with
    // TIME_OOP. The stored state is left alone.
    if (now->tv_sec >= ntp.next_leap_sec) {
        if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
            result = TIME_OOP;
            tx->tai++;
            tx->time_sec--;
        } else if (ntp.time_state == TIME_DEL && (ntp.time_status & STA_DEL)) {
            result = TIME_WAIT;
            tx->tai--;
            tx->time_sec++;
        } else if (ntp.time_state == TIME_OOP && now->tv_sec == ntp.next_leap_sec) {
            result = TIME_WAIT;
        }
    }
    return result;
}

extern "C" int timekeeping_shift_realtime(const timespec64* offset);
extern "C" bool timekeeping_clock_valid();
extern "C" void timekeeping_next_leap_refresh();

extern "C" int timekeeping_adjtimex(timex_record* tx) {
    // The single-shot form needs ADJ_OFFSET as well; reading the remaining adjustment, marked by
    // ADJ_NANO, needs no privilege.
    if (tx->modes & 0x8000) {
        if (!(tx->modes & ADJ_OFFSET)) return -EINVAL;
        if (!(tx->modes & ADJ_NANO) && !capable_systime()) return -EPERM;
    } else {
        if (tx->modes && !capable_systime()) return -EPERM;
        if ((tx->modes & ADJ_TICK) && (tx->tick < 9000 || tx->tick > 11000)) return -EINVAL;
    }
    if (tx->modes & ADJ_SETOFFSET) {
        if (!capable_systime()) return -EPERM;
        // The fraction is non-negative even for a step backwards: -0.5 s is passed as -1 s and
        // 500000 us.
        if (tx->time_usec < 0 || tx->time_usec >= ((tx->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC))
            return -EINVAL;
    }
    bool clock_set = false;
    int ret;
    timespec64 step = {0, 0};
    {
        unsigned long saved;
        // With interrupts off, the local tick cannot run between the step, the clock reading and
        // the NTP update.
        local_irq_save(saved);
        if (!timekeeping_clock_valid()) {
            local_irq_restore(saved);
            return -ENODEV;
        }
        if (tx->modes & ADJ_SETOFFSET) {
            step.tv_sec = tx->time_sec;
            step.tv_nsec = (long)((tx->modes & ADJ_NANO) ? tx->time_usec : tx->time_usec * 1000);
            int e = timekeeping_shift_realtime(&step);
            // Nothing of the NTP state has changed yet, so returning here leaves it as it was.
            if (e) {
                local_irq_restore(saved);
                return e;
            }
            clock_set = true;
        }
        timespec64 now;
        // Read after the step, so that the reply and the leap check use the new time.
        ktime_get_real_ts64(&now);
        s32 tai = timekeeping_tai_offset(), orig = tai;
        ret = ntp_apply_timex(0, tx, &now, &tai);
        if (tai != orig) {
            timekeeping_tai_offset_set(tai);
            clock_set = true;
        } else {
            timekeeping_next_leap_refresh();
        }
        if (tx->modes & (ADJ_FREQUENCY | ADJ_TICK)) timekeeping_frequency_changed();
        local_irq_restore(saved);
    }
    if (ret >= 0) {
        // Done with interrupts enabled again, after a step or a change of the TAI offset.
        if (clock_set) hrtimer_clock_set_notify(0xaa);
        ntp_rtc_sync_kick(step.tv_sec != 0);
    }
    return ret;
}

// The write-back of the synchronised time to the real-time clock, every
// 11 minutes, within 5 ms of the second boundary the clock wants.
extern "C" {
u32 ntp_sync_offset_ns = 500000000;
}

namespace {
hrtimer ntp_sync_timer;
work_item ntp_sync_work;
bool ntp_sync_ready;

void ntp_sync_timer_arm(long result) {
    // Counting from the whole second puts the expiry at the wanted fraction: with the initial
    // offset of 0.5 s the timer fires at half past a second, about 11 minutes ahead after success
    // and about 2 s after a failure.
    ktime_t next = (ktime_t)ktime_get_real_seconds() * NSEC_PER_SEC +
                   (result ? 2LL * NSEC_PER_SEC : 660LL * NSEC_PER_SEC) - ntp_sync_offset_ns;
    hrtimer_start(&ntp_sync_timer, next, HRTIMER_MODE_ABS);
}
}

extern "C" int platform_write_wall_clock(const timespec64* ts) { return platform_set_wall_clock(ts); }

extern "C" void ntp_rtc_sync_work(work_item*) {
    // Returning without arming the timer ends the cycle while unsynchronised; ntp_rtc_sync_kick
    // starts it again.
    if ((ntp.time_status & STA_UNSYNC) || hrtimer_is_queued(&ntp_sync_timer)) return;
    timespec64 now;
    ktime_get_real_ts64(&now);
    // Gives the time to write, which should fall on a whole second: at 100.503 with an offset of
    // 0.5 s, t is 100.003 and is cut to 100.
    timespec64 t = timespec64_add(now, timespec64{-1, (long)ntp_sync_offset_ns});
    long result;
    if (t.tv_nsec < 5000000) {
        t.tv_nsec = 0;
    } else if (t.tv_nsec > 995000000) {
        t.tv_sec++;
        t.tv_nsec = 0;
    } else {
        // Too far from the boundary, for instance because the work ran late; try again in about 2
        // s.
        ntp_sync_timer_arm(-EAGAIN);
        return;
    }
    // tz_minuteswest is positive west of Greenwich, where local time is behind UTC.
    if (rtc_keeps_local_time) t.tv_sec -= (time64_t)system_timezone.tz_minuteswest * 60;
    result = platform_write_wall_clock(&t);
    if (result == -ENODEV) {
        // No platform clock setter: the "rtc0" device of the RTC class.
        rtc_dev* rtc = rtc_open_by_name("rtc0");
        if (!rtc) return;
        if (!rtc->ops || !rtc->ops->set_time) {
            result = -ENODEV;
        } else if ((s64)ntp_sync_offset_ns != rtc->set_offset_nsec) {
            ntp_sync_offset_ns = (u32)rtc->set_offset_nsec;  // the device's timing, from the next try
            result = -EAGAIN;
        } else {
            rtc_time tm;
            rtc_seconds_to_tm(t.tv_sec, &tm);
            result = rtc_time_put(rtc, &tm);
        }
        rtc_close(rtc);
        // Without a way to set a clock, retrying is pointless, so the timer stays unarmed.
        if (result == -ENODEV) return;
    }
    ntp_sync_timer_arm(result);
}

static int ntp_sync_timer_fired(hrtimer*) {
    // The callback cannot sleep, while setting a clock may, so the write is left to a work item,
    // which arms the timer for the next round.
    queue_work(system_freezable_power_efficient_wq, &ntp_sync_work);
    return HRTIMER_NORESTART;
}

extern "C" void ntp_rtc_sync_kick(bool stepped) {
    // Before ntp_init has run, neither the timer nor the work item is set up.
    if (!ntp_sync_ready) return;
    // The pending expiry was computed from the time before the step.
    if (stepped) hrtimer_cancel(&ntp_sync_timer);
    if (!(ntp.time_status & STA_UNSYNC) && !hrtimer_is_queued(&ntp_sync_timer))
        queue_work(system_freezable_power_efficient_wq, &ntp_sync_work);
}

extern "C" int ntp_tick_adj_setup(const char* value) {
    long long v;
    // The value is nanoseconds per second, so 1000 is 1 ppm. It takes effect at the next
    // ntp_frequency_update; text that does not parse leaves the old value.
    if (!kstrtoll(value, 0, &v)) ntp.ntp_tick_adj = (s64)((u64)v << 32);
    return 1;
}

// The 32-bit user record of 32 words, widened and narrowed around the call.
static long adjtimex32(user_ptr<s32> utx) {
    s32 w[32];
    if (copy_from_user(w, utx, sizeof(w))) return -EFAULT;
    timex_record tx;
    memset(&tx, 0, sizeof(tx));
    tx.modes = (u32)w[0];
    tx.offset = w[1];
    tx.freq = w[2];
    tx.maxerror = w[3];
    tx.esterror = w[4];
    tx.status = w[5];
    tx.constant = w[6];
    tx.precision = w[7];
    tx.tolerance = w[8];
    tx.time_sec = w[9];
    tx.time_usec = w[10];
    tx.tick = w[11];
    tx.ppsfreq = w[12];
    tx.jitter = w[13];
    tx.shift = w[14];
    tx.stabil = w[15];
    tx.jitcnt = w[16];
    tx.calcnt = w[17];
    tx.errcnt = w[18];
    tx.stbcnt = w[19];
    tx.tai = w[20];
    int ret = timekeeping_adjtimex(&tx);
    // Must list the fields in the order of the words read above. The record is written back even
    // when the call failed, and the words past these 21 go out as zero.
    s64 f[] = {(s64)tx.modes, tx.offset, tx.freq, tx.maxerror, tx.esterror, tx.status, tx.constant,
               tx.precision, tx.tolerance, tx.time_sec, tx.time_usec, tx.tick, tx.ppsfreq, tx.jitter,
               tx.shift, tx.stabil, tx.jitcnt, tx.calcnt, tx.errcnt, tx.stbcnt, tx.tai};
    memset(w, 0, sizeof(w));
    for (unsigned i = 0; i < sizeof(f) / sizeof(f[0]); i++) w[i] = (s32)f[i];
    if (copy_to_user(utx, w, sizeof(w))) return -EFAULT;
    return ret;
}

// System call 124.
extern "C" long adjtimex_syscall32(user_ptr<s32> utx) { return adjtimex32(utx); }

extern "C" void ntp_init() {
    ntp_reset(0);
    hrtimer_setup(&ntp_sync_timer, ntp_sync_timer_fired, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    INIT_WORK(&ntp_sync_work, ntp_rtc_sync_work);
    // Set last, as it lets ntp_rtc_sync_kick use the timer and the work item.
    ntp_sync_ready = true;
}
