// Clock-event devices and the periodic tick, emulated on a one-shot
// device by re-arming it one tick ahead on every interrupt.
#include <orvex/irqflags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/mutex.h>
#include <orvex/errno.h>
#include <orvex/math64.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/tick.h>
#include <orvex/timekeeping.h>
#include <orvex/timer.h>

namespace {
// Registered devices, both the one driving the tick and the detached ones that could replace it.
list_head clockevent_devices = {&clockevent_devices, &clockevent_devices};
// Saves the base index, not the clock id, and the expiry already converted to host time, so the
// restart needs no further conversion.
list_head clockevents_released = {&clockevents_released, &clockevents_released};
// The device that drives the tick; evtdev is null until the first usable device is installed.
tick_device the_tick_device;
const unsigned long cpu0_mask = 1;


// Returns 0 when the device may take the state. A missing callback counts as success, except for
// ONESHOT_STOPPED, which needs one and can be entered only from ONESHOT. Dummy devices accept
// everything.
int apply_state(clockevent_device* dev, int state) {
    if (dev->feature_flags & CLOCK_EVT_FEAT_DUMMY) return 0;
    dev->min_delta_forced = 0;
    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN: return dev->state_shutdown ? dev->state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->feature_flags & CLOCK_EVT_FEAT_PERIODIC)) return -ENOSYS;
        return dev->state_periodic ? dev->state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->feature_flags & CLOCK_EVT_FEAT_ONESHOT)) return -ENOSYS;
        return dev->state_oneshot ? dev->state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
        if (dev->state != CLOCK_EVT_STATE_ONESHOT) {
            WARN_ONCE(1, "Current state: %d\n", dev->state);
            return -EINVAL;
        }
        return dev->state_oneshot_stopped ? dev->state_oneshot_stopped(dev) : -ENOSYS;
    default: return -ENOSYS;
    }
}

// The programmed tick's moment on the time base (sched_clock), which runs
// on whatever clock source timekeeping uses: on one that is not
// continuous (jiffies) the monotonic clock stands still between ticks,
// so a delta from it would not measure the period.
u64 tick_due_sched;

// Carries the distance to the event over to sched_clock: an event 4 ms ahead on the monotonic
// clock is noted as sched_clock() plus 4 ms.
void tick_due_note(ktime_t expires) { tick_due_sched = sched_clock() + (u64)(expires - ktime_get()); }

// The device must serve CPU 0. One without one-shot support never displaces one that has it,
// whatever the ratings, and an equal rating keeps the current device. With no current device, any
// that serves CPU 0 wins.
bool tick_device_is_better(clockevent_device* cur, clockevent_device* dev) {
    if (!(*dev->cpu_mask & 1)) return false;
    if (!(dev->feature_flags & CLOCK_EVT_FEAT_ONESHOT) && cur && (cur->feature_flags & CLOCK_EVT_FEAT_ONESHOT))
        return false;
    if (!cur) return true;
    return dev->rating > cur->rating;
}

void tick_do_periodic(clockevent_device*) {
    preempt_disable();
    // The count is odd while the deadline and jiffies change and even again afterwards, so a
    // reader that sees an odd or changed count retries. The fences keep the updates between the
    // two increments.
    jiffies_lock_seq++;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    tick_next_deadline += TICK_NSEC;
    jiffies_advance(1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    jiffies_lock_seq++;
    preempt_enable_no_resched();
    timekeeping_tick_update();
    register_frame* regs = irq_regs;
    tick_process_times_update(regs && (regs->msr & 0x4000));
}

// Periodic hardware is switched on and left to run. Otherwise the device goes to one-shot and is
// aimed at the next deadline, moving on a tick at a time while that deadline is refused as past.
void tick_setup_periodic_mode(clockevent_device* dev) {
    dev->event_handler = tick_periodic_handler;
    if (dev->feature_flags & CLOCK_EVT_FEAT_DUMMY) return;
    if (dev->feature_flags & CLOCK_EVT_FEAT_PERIODIC) {
        clockevent_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
        return;
    }
    ktime_t next;
    u32 seq;
    do {
        seq = __atomic_load_n(&jiffies_lock_seq, __ATOMIC_ACQUIRE);
        next = tick_next_deadline;
    } while ((seq & 1) || seq != __atomic_load_n(&jiffies_lock_seq, __ATOMIC_ACQUIRE));
    // Must precede programming, because clockevent_program expects the one-shot state.
    clockevent_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
    while (clockevent_program(dev, next, false)) next += TICK_NSEC;
    tick_due_note(next);
}

void tick_install_device(clockevent_device* dev) {
    clockevent_device* old = the_tick_device.evtdev;
    if (!old) {
        // -2 means no CPU keeps time yet. Only the first installation starts the deadline from the
        // present; later devices continue the existing one.
        if (tick_timekeeper_cpu == -2) {
            tick_timekeeper_cpu = 0;
            tick_next_deadline = ktime_get();
        }
        the_tick_device.mode = 0;
    } else {
        // A late interrupt from the displaced device must not count a tick.
        old->event_handler = clockevent_noop_handler;
    }
    the_tick_device.evtdev = dev;
    BUG_ON(the_tick_device.mode != 0);
    tick_setup_periodic_mode(dev);
}
}

extern "C" {
u32 jiffies_lock_seq;
ktime_t tick_next_deadline;
int tick_timekeeper_cpu = -2;
}

// The inverse of the conversion in clockevent_program: cycles shifted left, divided by mult,
// saturating on overflow, and never below 1000 ns.
extern "C" u64 clockevent_delta_to_ns(unsigned long cycles, clockevent_device* dev, bool is_max) {
    u64 value = (u64)cycles << dev->shift;
    if ((value >> dev->shift) != cycles) value = ~0ULL;
    if (!dev->mult) {
        WARN_ON(1);
        dev->mult = 1;
    }
    u64 rnd = (u64)dev->mult - 1;
    // Rounds up so that a minimum converted back is not too short. With mult 5 and shift 1, 10001
    // cycles give 4000.4 ns; 4000 would convert back to 10000 cycles, 4001 to 10002. A maximum
    // must not be exceeded, so when mult is above 1 << shift it is rounded down. The sum is also
    // skipped if it would wrap.
    if (value + rnd >= value && (!is_max || dev->mult <= (1ULL << dev->shift))) value += rnd;
    value = div_u64(value, dev->mult);
    return value < 1000 ? 1000 : value;
}

extern "C" void clockevent_config(clockevent_device* dev, u32 freq) {
    if (!(dev->feature_flags & CLOCK_EVT_FEAT_ONESHOT)) return;
    // The longest span in seconds, for which mult and shift are chosen: 2147483647 cycles at 33
    // MHz give 65. Spans under a second count as one.
    u64 sec = dev->max_delta_cycles / freq;
    if (!sec) sec = 1;
    clock_mult_shift_compute(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = clockevent_delta_to_ns(dev->min_delta_cycles, dev, false);
    dev->max_delta_ns = clockevent_delta_to_ns(dev->max_delta_cycles, dev, true);
}

extern "C" void clockevent_register(clockevent_device* dev) {
    dev->state = CLOCK_EVT_STATE_DETACHED;
    if (!dev->cpu_mask) dev->cpu_mask = &cpu0_mask;
    irq_save_guard g;
    list_add(&dev->link, &clockevent_devices);
    tick_check_device(dev);
    // If the new device took over the tick, the old one is waiting here and goes back on the main
    // list as a spare. A takeover needs a strictly higher rating, so the loop ends.
    while (!list_empty(&clockevents_released)) {
        clockevent_device* d = list_entry(clockevents_released.next, clockevent_device, link);
        list_move(&d->link, &clockevent_devices);
        tick_check_device(d);
    }
}

extern "C" void clockevent_config_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
                                           unsigned long max_delta) {
    dev->min_delta_cycles = (u32)min_delta;
    dev->max_delta_cycles = (u32)max_delta;
    // The cycle limits must be set first, as the nanosecond limits are derived from them.
    clockevent_config(dev, freq);
    clockevent_register(dev);
}

extern "C" void clockevent_set_state(clockevent_device* dev, int state) {
    if (dev->state == state) return;
    // When the device refuses, the recorded state stays as it was.
    if (apply_state(dev, state)) return;
    dev->state = state;
    // A zero mult would turn every interval into zero cycles.
    if (state == CLOCK_EVT_STATE_ONESHOT && !dev->mult) {
        WARN_ON(1);
        dev->mult = 1;
    }
}

extern "C" void clockevent_shutdown(clockevent_device* dev) {
    clockevent_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
    dev->min_delta_forced = 0;
}

// Returns 0 when the event is set or the device is shut down, and -ETIME when the time is past and
// force is not given. Callers in this file pass force as false and step to a later tick on
// failure.
extern "C" int clockevent_program(clockevent_device* dev, ktime_t expires, bool force) {
    if (expires < 0) {
        WARN_ON_ONCE(1);
        return -ETIME;
    }
    dev->next_event = expires;
    if (dev->state == CLOCK_EVT_STATE_SHUTDOWN) return 0;
    if (dev->state != CLOCK_EVT_STATE_ONESHOT) WARN_ONCE(1, "Current state: %d\n", dev->state);
    if (dev->feature_flags & CLOCK_EVT_FEAT_KTIME) return dev->set_next_time_ns(expires, dev);
    s64 delta = expires - ktime_get();
    if (delta <= 0 && !force) return -ETIME;
    if (delta > (s64)dev->min_delta_ns) {
        // A distant event is cut to the longest the device can count, so the interrupt comes early
        // while next_event keeps the requested time.
        if ((u64)delta > dev->max_delta_ns) delta = (s64)dev->max_delta_ns;
        unsigned long cycles = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(cycles, dev) == 0) {
            dev->min_delta_forced = 0;
            return 0;
        }
    }
    // The shortest delay is already running; programming it again would push the interrupt further
    // back.
    if (dev->min_delta_forced) return 0;
    if (dev->set_next_event(dev->min_delta_cycles, dev) == 0) {
        dev->min_delta_forced = 1;
        return 0;
    }
    if (!force) return -ETIME;
    // Last resort when forced: up to ten tries with a delay growing by min_delta_ns each time, so
    // a 1000 ns minimum tries 1000, 2000 and so on to 10000. next_event follows what is really
    // programmed.
    u64 acc = 0;
    for (int i = 0; i < 10; i++) {
        acc += dev->min_delta_ns;
        dev->next_event = ktime_get() + (s64)acc;
        if (dev->state == CLOCK_EVT_STATE_SHUTDOWN) {
            dev->min_delta_forced = 1;
            return 0;
        }
        dev->retries++;
        if (dev->set_next_event((unsigned long)((acc * dev->mult) >> dev->shift), dev) == 0) {
            dev->min_delta_forced = 1;
            return 0;
        }
    }
    return -ETIME;
}

extern "C" void clockevent_noop_handler(clockevent_device*) {}

// The old device is detached and parked on the released list. The new one must arrive detached and
// leaves shut down with no event pending, ready for tick_install_device.
extern "C" void clockevent_exchange(clockevent_device* old_dev, clockevent_device* new_dev) {
    if (old_dev) {
        clockevent_set_state(old_dev, CLOCK_EVT_STATE_DETACHED);
        list_move(&old_dev->link, &clockevents_released);
    }
    if (new_dev) {
        BUG_ON(new_dev->state != CLOCK_EVT_STATE_DETACHED);
        clockevent_shutdown(new_dev);
    }
}

extern "C" void tick_check_device(clockevent_device* dev) {
    clockevent_device* cur = the_tick_device.evtdev;
    if (!tick_device_is_better(cur, dev)) return;
    clockevent_exchange(cur, dev);
    tick_install_device(dev);
}

// Skips the comparison with the current device; the caller has already chosen.
extern "C" void tick_install_replacement(clockevent_device* dev) {
    clockevent_exchange(the_tick_device.evtdev, dev);
    tick_install_device(dev);
}

extern "C" tick_device* tick_get_device() { return &the_tick_device; }

extern "C" void tick_periodic_handler(clockevent_device* dev) {
    // The interrupt has arrived, so a minimum delay is no longer pending and may be programmed
    // again.
    dev->min_delta_forced = 0;
    ktime_t next = dev->next_event;
    tick_do_periodic(dev);
    if (dev->state != CLOCK_EVT_STATE_ONESHOT) return;
    bool continuous = timekeeping_clock_continuous();
    for (;;) {
        // Steps from the previous due time, not from now, so interrupt latency does not build up.
        next += TICK_NSEC;
        if (!continuous) {
            // One period after the last due moment as the time base
            // counts it, put into the monotonic clock's present frame; a
            // moment already past is skipped (such a source has no
            // high-resolution catch-up).
            tick_due_sched += TICK_NSEC;
            s64 ahead = (s64)(tick_due_sched - sched_clock());
            if (ahead <= 0) continue;
            next = ktime_get() + ahead;
        }
        if (!clockevent_program(dev, next, false)) {
            if (continuous) tick_due_note(next);
            return;
        }
        // Counts each period that was missed. If the tick due at 100 is handled at 102.5 ticks, it
        // is counted once above, then 101 and 102 are refused and counted here, and 103 is
        // programmed.
        if (timekeeping_clock_highres_capable()) tick_do_periodic(dev);
    }
}

// Writes the name, a newline and a terminator, and returns the length without the terminator; with
// no device the result is empty.
extern "C" ssize_t clockevents_current_show(char* buf) {
    clockevent_device* d = the_tick_device.evtdev;
    if (!d) {
        buf[0] = 0;
        return 0;
    }
    size_t l = strlen(d->name);
    memcpy(buf, d->name, l);
    buf[l] = '\n';
    buf[l + 1] = 0;
    return (ssize_t)(l + 1);
}

// Serialises the sysfs unbinding.
DEFINE_MUTEX(clockevents_sysfs_lock);

extern "C" ssize_t clockevents_unbind_store(const char* buf, size_t count) {
    char name[32];
    ssize_t r = clock_name_from_user(buf, name, count);
    if (r < 0) return r;
    // The mutex can sleep, so it is taken before interrupts go off.
    mutex_guard m(&clockevents_sysfs_lock);
    irq_save_guard g;
    clockevent_device* found = nullptr;
    clockevent_device* d;
    list_for_each_entry(d, &clockevent_devices, link) {
        if (!strcmp(d->name, name)) {
            found = d;
            break;
        }
    }
    if (!found) return -ENODEV;
    // A detached device is idle and can simply be dropped. Of the others, only the current tick
    // device can go, and only if a detached one can take over; otherwise the tick would stop.
    if (found->state == CLOCK_EVT_STATE_DETACHED) {
        list_del_init(&found->link);
        return r;
    }
    if (found != the_tick_device.evtdev) return -EBUSY;
    clockevent_device* best = nullptr;
    list_for_each_entry(d, &clockevent_devices, link) {
        if (d == found || d->state != CLOCK_EVT_STATE_DETACHED) continue;
        if (tick_device_is_better(best, d)) best = d;
    }
    if (!best) return -EBUSY;
    tick_install_replacement(best);
    // The exchange parked the device on the released list; removing it there keeps the next
    // registration from bringing it back.
    list_del_init(&found->link);
    return r;
}
