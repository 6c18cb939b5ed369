// The timer wheel: 9 levels of 64 buckets; level n has a granule of 8^n
// jiffies.  Timers never run early: a coarse bucket rounds the expiry up.
#include <orvex/irqflags.h>
#include <orvex/spinlock.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/hrtimer.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/irq_work.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/tick.h>
#include <orvex/timer.h>

namespace {
wheel_timer* const kPoison = (wheel_timer*)0x00000122;

// next_expiry is never later than the first pending bucket, but it may be too early after a
// deletion; next_expiry_recalc marks that. running_timer is set while a callback runs with the
// lock dropped. A set bit in pending_map means that its bucket may hold timers.
struct timer_wheel_base {
    wheel_timer* running_timer;
    u32 clk;
    u32 next_expiry;
    u32 cpu;
    u8 next_expiry_recalc;
    u8 timers_pending;
    unsigned long pending_map[WHEEL_SIZE / BITS_PER_LONG];
    wheel_timer* vectors[WHEEL_SIZE];
} base;

// The base lock: interrupts and preemption off.
DEFINE_RAW_SPINLOCK(timer_base_lock);
struct timer_lock_base : spinlock_irqsave_guard {
    timer_lock_base() : spinlock_irqsave_guard(&timer_base_lock) {}
};

inline unsigned int lvl_start(unsigned int n) { return n ? (WHEEL_LVL_SIZE - 1) << ((n - 1) * WHEEL_LVL_CLK_SHIFT) : 0; }

unsigned int bucket_for(u32 expires, u32 clk, u32* bucket_expiry) {
    u32 delta = expires - clk;
    if ((s32)delta < 0) {
        *bucket_expiry = clk;
        return clk & (WHEEL_LVL_SIZE - 1);
    }
    // Expiries beyond the wheel's reach are filed WHEEL_TIMEOUT_CUT ahead of clk; the timer's own
    // expires field keeps the requested value.
    if (delta >= WHEEL_TIMEOUT_MAX) {
        expires = clk + WHEEL_TIMEOUT_CUT;
        delta = WHEEL_TIMEOUT_CUT;
    }
    unsigned int lvl = 0;
    while (lvl < WHEEL_DEPTH - 1 && delta >= lvl_start(lvl + 1)) lvl++;
    unsigned int sh = lvl * WHEEL_LVL_CLK_SHIFT;
    // Adding 1 rounds up to the next granule. With clk 0, an expiry of 100 falls in level 1 (63 to
    // 503): e is 13, the bucket runs at jiffy 104 and its index is 77.
    u32 e = (expires >> sh) + 1;
    *bucket_expiry = e << sh;
    return lvl * WHEEL_LVL_SIZE + (e & (WHEEL_LVL_SIZE - 1));
}

void wheel_enqueue_bucket(wheel_timer* t, unsigned int idx, u32 bucket_expiry) {
    t->next = base.vectors[idx];
    if (t->next) t->next->pprev = &t->next;
    base.vectors[idx] = t;
    t->pprev = &base.vectors[idx];
    __set_bit(idx, base.pending_map);
    // The bucket index is kept in the upper flag bits, so that detaching finds the bucket without
    // searching.
    t->flags = (t->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
    if ((s32)(bucket_expiry - base.next_expiry) < 0) {
        base.next_expiry = bucket_expiry;
        base.timers_pending = true;
        base.next_expiry_recalc = false;
    }
}

// A null pprev marks the timer as not pending. timer_modify_common passes clear as false because
// it queues the timer again under the same lock, and pprev then never shows null in between.
void unlink(wheel_timer* t, bool clear) {
    *t->pprev = t->next;
    if (t->next) t->next->pprev = t->pprev;
    t->next = kPoison;
    if (clear) t->pprev = nullptr;
}

bool wheel_detach_if_pending(wheel_timer* t, bool clear) {
    if (!t->pprev) return false;
    unsigned int idx = t->flags >> TIMER_ARRAYSHIFT;
    // True only for the last timer in its bucket. A timer already moved to the caller's list by
    // collect_expired does not match, so the bit of a refilled bucket stays set.
    if (base.vectors[idx] == t && !t->next) {
        __clear_bit(idx, base.pending_map);
        base.next_expiry_recalc = true;
    }
    unlink(t, clear);
    return true;
}

void wheel_forward_clock() {
    u32 jnow = (u32)jiffies;
    if ((s32)(jnow - base.clk) < 1) return;
    if ((s32)(base.next_expiry - jnow) > 0) {
        base.clk = jnow;
    } else {
        if (WARN_ON_ONCE((s32)(base.next_expiry - base.clk) < 0)) return;
        // The clock stops at next_expiry and does not go on to jiffies, because passing a pending
        // bucket would leave its timers waiting for a full turn of the level.
        base.clk = base.next_expiry;
    }
}

enum { MODE_PENDING_ONLY = 1, MODE_REDUCE = 2, MODE_NOT_PENDING = 4 };

int timer_modify_common(wheel_timer* t, u32 expires, unsigned int mode) {
    // A quick look without the lock for callers that set the same expiry again and again. The
    // state can change before the lock is taken, so pending and the reduce rule are tested again
    // below.
    if (!(mode & MODE_NOT_PENDING) && timer_pending(t)) {
        if (t->expires == expires) return 1;
        if ((mode & MODE_REDUCE) && (s32)(t->expires - expires) <= 0) return 1;
    }
    timer_lock_base g;
    // A null function marks a timer that has been shut down; it can no longer be armed.
    if (!t->function) return 0;
    wheel_forward_clock();
    unsigned int idx = ~0u;
    u32 bexp = 0, clk = base.clk;
    if (timer_pending(t)) {
        if ((mode & MODE_REDUCE) && (s32)(t->expires - expires) <= 0) return 1;
        idx = bucket_for(expires, base.clk, &bexp);
        // The new expiry rounds to the same bucket, so the timer stays linked where it is.
        if (idx == (t->flags >> TIMER_ARRAYSHIFT)) {
            if (!(mode & MODE_REDUCE) || (s32)(expires - t->expires) < 0) t->expires = expires;
            return 1;
        }
    }
    bool was = wheel_detach_if_pending(t, false);
    if (!was && (mode & MODE_PENDING_ONLY)) return 0;
    t->expires = expires;
    if (idx == ~0u || clk != base.clk) idx = bucket_for(expires, base.clk, &bexp);
    wheel_enqueue_bucket(t, idx, bexp);
    return was;
}

// Distance from slot clk to the first pending bucket of a level, wrapping
// round; ~0 when the level is empty.
u32 next_pending_bucket(unsigned int offset, unsigned int clk) {
    const unsigned long* w = &base.pending_map[offset / BITS_PER_LONG];
    u64 map = ((u64)w[1] << 32) | w[0];
    if (!map) return ~0u;
    u64 ahead = map >> clk;
    if (ahead) return (u32)__builtin_ctzll(ahead);
    // Nothing lies ahead of clk, so the search wraps: from slot 60 to pending slot 2 is 2 + 64 -
    // 60, or 6.
    return (u32)__builtin_ctzll(map) + WHEEL_LVL_SIZE - clk;
}

u32 next_expiry_compute() {
    u32 clk = base.clk, next = base.clk + 0x3fffffff;
    for (unsigned int lvl = 0; lvl < WHEEL_DEPTH; lvl++) {
        unsigned int offset = lvl * WHEEL_LVL_SIZE;
        unsigned int lvl_clk = clk & (WHEEL_LVL_SIZE - 1);
        u32 pos = next_pending_bucket(offset, lvl_clk);
        if (pos != ~0u) {
            u32 tmp = (clk + pos) << (lvl * WHEEL_LVL_CLK_SHIFT);
            if ((s32)(tmp - next) < 0) next = tmp;
            // Higher levels expire only at multiples of 8 of this level's clock. At clk 13 the
            // next is 16, three slots on, so a bucket no further than that cannot be beaten.
            if (pos <= ((8 - (lvl_clk & 7)) & 7)) break;
        }
        // Rounds up because the higher bucket for the current granule was already collected when
        // the granule began: clk 13 continues at 2, not 1.
        clk = (clk & 7) ? (clk >> 3) + 1 : clk >> 3;
    }
    base.next_expiry_recalc = false;
    base.timers_pending = next != base.clk + 0x3fffffff;
    return next;
}

int collect_expired(wheel_timer** heads) {
    u32 clk = base.clk = base.next_expiry;
    int levels = 0;
    for (unsigned int i = 0; i < WHEEL_DEPTH; i++) {
        unsigned int idx = (clk & (WHEEL_LVL_SIZE - 1)) + i * WHEEL_LVL_SIZE;
        if (__test_and_clear_bit(idx, base.pending_map)) {
            wheel_timer* h = base.vectors[idx];
            base.vectors[idx] = nullptr;
            // The first timer now points back at the caller's slot, so deleting it before its
            // callback runs unlinks it from that list.
            if (h) h->pprev = &heads[levels];
            heads[levels++] = h;
        }
        // A level is due only when the clock below it reaches a multiple of 8. At 64, buckets 0,
        // 72 and 129 are collected before the walk stops.
        if (clk & (8 - 1)) break;
        clk >>= WHEEL_LVL_CLK_SHIFT;
    }
    return levels;
}

void timer_call_callback(wheel_timer* t, void (*fn)(wheel_timer*)) {
    int count = preempt_count();
    fn(t);
    if (count != preempt_count()) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "timer: %pS preempt leak: %08x -> %08x\n", (void*)fn, count, preempt_count());
        }
        *preempt_count_ptr() = count;
    }
}

void expire_list(wheel_timer** head) {
    while (wheel_timer* t = *head) {
        base.running_timer = t;
        // Detached before the callback, which may therefore arm the timer again or free it; t is
        // not dereferenced once the callback has started.
        unlink(t, true);
        auto fn = t->function;
        if (!fn) {
            WARN_ON_ONCE(1);
            base.running_timer = nullptr;
            continue;
        }
        if (t->flags & TIMER_IRQSAFE) {
            raw_spin_unlock(&timer_base_lock);
            timer_call_callback(t, fn);
            raw_spin_lock(&timer_base_lock);
        } else {
            raw_spin_unlock_irq(&timer_base_lock);
            timer_call_callback(t, fn);
            raw_spin_lock_irq(&timer_base_lock);
        }
        base.running_timer = nullptr;
    }
}
}

extern "C" unsigned int wheel_bucket_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry) {
    u32 e;
    unsigned int idx = bucket_for((u32)expires, (u32)clk, &e);
    *bucket_expiry = e;
    return idx;
}

extern "C" unsigned long timer_wheel_next_expiry() { return base.next_expiry; }

// Clears the links without detaching, so it must not be used on a timer that is still queued.
extern "C" void timer_init_key(wheel_timer* t, void (*fn)(wheel_timer*), unsigned int flags, const char*, void*) {
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS)) flags &= TIMER_INIT_FLAGS;
    t->pprev = nullptr;
    t->next = nullptr;
    t->function = fn;
    t->flags = flags;
}

extern "C" int mod_timer(wheel_timer* t, unsigned long expires) { return timer_modify_common(t, (u32)expires, 0); }
extern "C" int timer_modify_if_pending(wheel_timer* t, unsigned long expires) {
    return timer_modify_common(t, (u32)expires, MODE_PENDING_ONLY);
}
extern "C" int timer_reduce(wheel_timer* t, unsigned long expires) { return timer_modify_common(t, (u32)expires, MODE_REDUCE); }

extern "C" void timer_start_at_expiry(wheel_timer* t) {
    if (WARN_ON_ONCE(timer_pending(t))) return;
    timer_modify_common(t, t->expires, MODE_NOT_PENDING);
}

extern "C" void timer_start_on_cpu(wheel_timer* t, int) {
    if (WARN_ON_ONCE(timer_pending(t))) return;
    timer_lock_base g;
    if (!t->function) return;
    t->flags |= TIMER_PINNED;
    wheel_forward_clock();
    u32 bexp;
    unsigned int idx = bucket_for(t->expires, base.clk, &bexp);
    wheel_enqueue_bucket(t, idx, bexp);
}

extern "C" void timer_start_global(wheel_timer* t) {
    t->flags &= ~TIMER_PINNED;
    timer_start_at_expiry(t);
}

static int delete_common(wheel_timer* t, bool shutdown) {
    if (!timer_pending(t) && !shutdown) return 0;
    timer_lock_base g;
    int r = wheel_detach_if_pending(t, true);
    if (shutdown) t->function = nullptr;
    return r;
}

extern "C" int timer_delete(wheel_timer* t) { return delete_common(t, false); }

static int try_delete_common(wheel_timer* t, bool shutdown) {
    timer_lock_base g;
    // The callback is running with the lock dropped. Returning -1 lets delete_sync_common try
    // again until it has finished.
    if (base.running_timer == t) return -1;
    int r = wheel_detach_if_pending(t, true);
    if (shutdown) t->function = nullptr;
    return r;
}

extern "C" int timer_try_delete(wheel_timer* t) { return try_delete_common(t, false); }

// Waiting for a running callback from hard-interrupt context would spin
// forever on the callback this interrupt stopped: refused.
static int delete_sync_common(wheel_timer* t, bool shutdown) {
    if (in_hardirq() && !(t->flags & TIMER_IRQSAFE)) {
        WARN_ON(1);
        return 0;
    }
    int r;
    // The lock is released between attempts so that the callback can complete. Calling this from
    // the timer's own callback would never end, because running_timer stays set until that
    // callback returns.
    do {
        r = try_delete_common(t, shutdown);
    } while (r < 0);
    return r;
}

extern "C" int timer_delete_sync(wheel_timer* t) { return delete_sync_common(t, false); }
extern "C" int timer_shutdown_sync(wheel_timer* t) { return delete_sync_common(t, true); }

extern "C" void timer_softirq_run() {
    if ((s32)((u32)jiffies - base.next_expiry) < 0) return;
    timer_lock_base g;
    // A callback is in progress with the lock dropped, so a nested run leaves the wheel alone.
    if (base.running_timer) return;
    wheel_timer* heads[WHEEL_DEPTH];
    while ((s32)((u32)jiffies - base.clk) >= 0 && (s32)((u32)jiffies - base.next_expiry) >= 0) {
        int levels = collect_expired(heads);
        if (!levels && !base.next_expiry_recalc && base.timers_pending) WARN_ON_ONCE(1);
        // Steps past the bucket just collected and finds the next expiry before any callback runs.
        // Timers armed by callbacks are then filed against the new clock and can still bring
        // next_expiry forward.
        base.clk++;
        base.next_expiry = next_expiry_compute();
        while (levels--) expire_list(&heads[levels]);
    }
}

static void timer_softirq_action() { timer_softirq_run(); }

extern "C" void timers_init() {
    base.cpu = 0;
    base.clk = (u32)jiffies;
    base.next_expiry = base.clk + 0x3fffffff;
    softirq_register(TIMER_SOFTIRQ, timer_softirq_action);
}

extern "C" void tick_process_times_update(int user_tick) {
    tick_account_task_time(current, user_tick);
    hrtimer_run_from_tick();
    if ((s32)((u32)jiffies - base.next_expiry) >= 0) {
        if (force_irqthreads)
            softirq_timer_thread_mark_pending(TIMER_SOFTIRQ);
        else
            softirq_mark_pending(TIMER_SOFTIRQ);
    }
    rcu_tick_check(user_tick);
    if (in_hardirq()) irq_work_run_from_tick();
    scheduler_tick_run();
    cpu_timers_run(current);
}
