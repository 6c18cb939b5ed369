// High-resolution timers: eight queues (four clocks, hard and soft) of
// timers ordered by expiry, run once per tick and from soft interrupt 8.
#include <orvex/irqflags.h>
#include <orvex/spinlock.h>
#include <orvex/bug.h>
#include <orvex/hrtimer.h>
#include <orvex/timerfd.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/math64.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/tick.h>
#include <orvex/timekeeping.h>
#include <orvex/workqueue.h>

namespace {
// The one state shared by the whole file, guarded by hrtimer_lock. Queues 0 to 3 are the hard ones
// and 4 to 7 the soft ones, in the same clock order, and bit i of active_mask says that queue i
// holds timers. The recorded next events are monotonic times, whatever clock the timer uses.
hrtimer_cpu_state cpu_state;
constexpr u32 kHardMask = 0x0f, kSoftMask = 0xf0;
const u32 queue_clock[8] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
                            CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};

DEFINE_RAW_SPINLOCK(hrtimer_lock);
// Holds hrtimer_lock with interrupts off for its scope, since the tick takes the same lock.
struct hr_guard : spinlock_irqsave_guard {
    hr_guard() : spinlock_irqsave_guard(&hrtimer_lock) {}
};

int clock_index(int clock_id) {
    switch (clock_id) {
    case CLOCK_MONOTONIC: return 0;
    case CLOCK_REALTIME: return 1;
    case CLOCK_BOOTTIME: return 2;
    case CLOCK_TAI: return 3;
    default: return -1;
    }
}

// Passes null through, so an empty queue or a missing neighbour becomes a null timer.
hrtimer* node_timer(timer_queue_linked_node* n) { return n ? container_of(n, hrtimer, node) : nullptr; }
hrtimer* queue_first(hrtimer_clock_queue* q) { return node_timer(timerqueue_linked_first(&q->active)); }
hrtimer* timer_next(hrtimer* t) {
    rb_node_linked* n = t->node.node.next;
    return n ? node_timer(container_of(n, timer_queue_linked_node, node)) : nullptr;
}
hrtimer* timer_prev(hrtimer* t) {
    rb_node_linked* n = t->node.node.prev;
    return n ? node_timer(container_of(n, timer_queue_linked_node, node)) : nullptr;
}

// Brings the cached first expiry back in line with the queue's head; an empty queue reads
// KTIME_MAX and so never wins a search for the earliest event.
void refresh_first(hrtimer_clock_queue* q) {
    hrtimer* f = queue_first(q);
    q->first_expiry = f ? f->node.expires : KTIME_MAX;
}

ktime_t queue_now(hrtimer_clock_queue* q) {
    switch (q->clock_id) {
    case CLOCK_REALTIME: return ktime_get_real();
    case CLOCK_BOOTTIME: return ktime_get_boottime();
    case CLOCK_TAI: return ktime_get_clocktai();
    default: return ktime_get();
    }
}

// Taking a clock's offset off an expiry can give a negative time, which counts as due at once.
ktime_t clamp0(ktime_t e) { return e < 0 ? 0 : e; }

// Finds the earliest event among the active queues in mask. Subtracting each queue's offset turns
// its expiry into monotonic time, so different clocks can be compared. On a tie the lower queue
// wins, and with nothing queued the result is KTIME_MAX and a null timer.
void hrtimer_queues_earliest(u32 mask, ktime_t* event, hrtimer** timer) {
    *event = KTIME_MAX;
    *timer = nullptr;
    // Clearing the lowest set bit visits just the active queues: 0x25 under mask 0x0f leaves 0x05,
    // so queues 0 and 2.
    for (u32 bits = cpu_state.active_mask & mask; bits; bits &= bits - 1) {
        hrtimer_clock_queue* q = &cpu_state.queues[__builtin_ctz(bits)];
        ktime_t e = clamp0(q->first_expiry - q->offset);
        if (e < *event) {
            *event = e;
            *timer = queue_first(q);
        }
    }
}

void hrtimer_next_event_update(ktime_t* hard, hrtimer** hard_timer) {
    ktime_t soft = KTIME_MAX;
    hrtimer* st = nullptr;
    // While the soft interrupt is pending, soft timers are left out: it will run them itself and
    // then record the next soft event.
    if (!cpu_state.softirq_raised) {
        hrtimer_queues_earliest(kSoftMask, &soft, &st);
        cpu_state.next_soft_event = soft;
        cpu_state.next_soft_timer = st;
    }
    hrtimer_queues_earliest(kHardMask, hard, hard_timer);
    if (soft < *hard) {
        *hard = soft;
        *hard_timer = st;
    }
}

// Rebuilds the next event from the queues, for cases where the recorded one may rest on a timer
// that has moved or gone. The caller holds hrtimer_lock.
void hrtimer_next_event_force() {
    ktime_t e;
    hrtimer* t;
    hrtimer_next_event_update(&e, &t);
    if (e != cpu_state.next_hard_event) {
        cpu_state.next_hard_event = e;
        cpu_state.next_hard_timer = t;
    }
}

// The cheap path for a timer that has just become first in its queue: it can only bring the next
// event forward, so comparing with the recorded times is enough and no queue is scanned.
void hrtimer_note_first(hrtimer* t) {
    hrtimer_clock_queue* q = t->queue;
    ktime_t e = clamp0(t->node.expires - q->offset);
    if (t->soft) {
        if (cpu_state.softirq_raised) return;
        if (e >= cpu_state.next_soft_event) return;
        cpu_state.next_soft_event = e;
        cpu_state.next_soft_timer = t;
        if (e >= cpu_state.next_hard_event) return;
    }
    // During the hard pass the event is left alone, as hrtimer_run_from_tick recomputes it once at
    // the end.
    if (e < cpu_state.next_hard_event && !cpu_state.in_hrtirq) {
        cpu_state.next_hard_event = e;
        cpu_state.next_hard_timer = t;
    }
}

// Returns whether the timer is now first in its queue, which tells the caller that the next event
// may have changed.
bool hrtimer_enqueue(hrtimer* t, hrtimer_clock_queue* q) {
    cpu_state.active_mask |= 1u << q->index;
    t->state = 1;
    bool first = timerqueue_insert_linked(&q->active, &t->node);
    if (first) refresh_first(q);
    return first;
}

// Does nothing for a timer that is not queued. With reprogram set, the next event is recomputed if
// it rested on this timer, except for lazy timers, whose recorded event is left standing; within
// the hard pass this is put off to the end.
void hrtimer_dequeue(hrtimer* t, hrtimer_clock_queue* q, u8 state, bool reprogram) {
    if (!(t->state & 1)) return;
    t->state = state;
    // Must be read before the removal, after which the head is another timer.
    bool was_first = queue_first(q) == t;
    if (!timerqueue_remove_linked(&t->node, &q->active)) cpu_state.active_mask &= ~(1u << q->index);
    if (!timerqueue_linked_first(&q->active)) cpu_state.active_mask &= ~(1u << q->index);
    if (was_first) {
        refresh_first(q);
        if (reprogram && t == cpu_state.next_hard_timer && !t->lazy) {
            if (cpu_state.in_hrtirq)
                cpu_state.deferred_rearm = 1;
            else
                hrtimer_next_event_force();
        }
    }
}

// Queues or moves a timer and tells the caller what is left to do: 0 for nothing, 1 to offer the
// timer to hrtimer_note_first, 2 to recompute the next event. The caller holds hrtimer_lock.
int hrtimer_start_locked(hrtimer* t, ktime_t time, u64 slack, unsigned int mode) {
    hrtimer_clock_queue* q = t->queue;
    WARN_ON_ONCE(!!t->soft != !!(mode & HRTIMER_MODE_SOFT));
    // Relative times become absolute on the queue's own clock; a huge value saturates at KTIME_MAX
    // instead of wrapping.
    if (mode & HRTIMER_MODE_REL) time = ktime_add_saturating(time, queue_now(q));
    // Noted before the timer moves, because the recorded event still holds its old time.
    bool was_next = t == cpu_state.next_hard_timer;
    int result;
    if (!(t->state & 1)) {
        // The timer may run from expires_soft on, while the queue is ordered by the end of its
        // slack. With time 1000 and slack 50 the keys are 1000 and 1050, so a pass at 1020 that
        // finds it at the head runs it.
        t->expires_soft = time;
        t->node.expires = ktime_add_saturating(time, (ktime_t)slack);
        result = hrtimer_enqueue(t, q) ? 1 : 0;
    } else {
        hrtimer* next = timer_next(t);
        hrtimer* prev = timer_prev(t);
        if ((next && next->node.expires < time) || (prev && prev->node.expires > time)) {
            bool first = queue_first(q) == t;
            timerqueue_remove_linked(&t->node, &q->active);
            t->state = 0;
            t->expires_soft = time;
            t->node.expires = ktime_add_saturating(time, (ktime_t)slack);
            result = hrtimer_enqueue(t, q) ? 1 : 0;
            if (first && !result) {
                refresh_first(q);
                result = 0;
            }
        } else {
            t->expires_soft = time;
            t->node.expires = ktime_add_saturating(time, (ktime_t)slack);
            if (queue_first(q) == t) {
                q->first_expiry = t->expires_soft;
                result = 1;
            } else {
                result = 0;
            }
        }
    }
    // A start from a callback in the hard pass is just noted, and the tick works out the next
    // event afterwards.
    if (cpu_state.in_hrtirq) {
        cpu_state.deferred_rearm = 1;
        return 0;
    }
    // The recorded event was this timer's old time, so it needs a fresh scan. A lazy timer asks
    // for one only if it now expires earlier than that record.
    if (was_next) {
        if (!t->lazy) return 2;
        return clamp0(t->node.expires - q->offset) < cpu_state.next_hard_event ? 2 : 0;
    }
    return result;
}

// Runs due timers from the queues in mask. The lock is held on entry and exit but dropped around
// each callback, so a callback may start or cancel other timers. Since now is fixed for the pass,
// a timer re-armed at or before it runs again here.
void hrtimer_run_queues_of(ktime_t now, unsigned long* saved, u32 mask) {
    for (int i = 0; i < 8; i++) {
        if (!(cpu_state.active_mask & mask & (1u << i))) continue;
        hrtimer_clock_queue* q = &cpu_state.queues[i];
        ktime_t qnow = now + q->offset;
        while (hrtimer* t = queue_first(q)) {
            if (t->expires_soft > qnow) break;
            // Marked as running before the dequeue clears its queued state, and unmarked after any
            // requeue, so that hrtimer_active does not find it idle in between. The sequence steps
            // tell that lockless reader to look again.
            q->running = t;
            q->sequence += 2;
            hrtimer_dequeue(t, q, 0, false);
            // Read under the lock, as the timer may be changed once the lock is dropped.
            auto fn = t->function;
            raw_spin_unlock_irqrestore(&hrtimer_lock, *saved);
            int r = fn(t);
            raw_spin_lock_irqsave(&hrtimer_lock, *saved);
            // The callback or another caller may have started the timer meanwhile, and linking it
            // twice would break the queue. Unless a restart is asked for, the timer's memory is
            // not touched again here.
            if (r == HRTIMER_RESTART && !(t->state & 1)) hrtimer_enqueue(t, q);
            q->sequence += 2;
            WARN_ON_ONCE(q->running != t);
            q->running = nullptr;
        }
    }
}

ktime_t hrtimer_refresh_offsets() {
    // The locals begin with the present offsets, so any that the call leaves alone keep their
    // value. The hard and soft queues of a clock then get the same offset.
    ktime_t real = cpu_state.queues[1].offset, boot = cpu_state.queues[2].offset, tai = cpu_state.queues[3].offset;
    ktime_t now = ktime_now_and_offsets(&cpu_state.clock_set_seq, &real, &boot, &tai);
    cpu_state.queues[1].offset = cpu_state.queues[5].offset = real;
    cpu_state.queues[2].offset = cpu_state.queues[6].offset = boot;
    cpu_state.queues[3].offset = cpu_state.queues[7].offset = tai;
    return now;
}

void raise_soft() {
    if (force_irqthreads)
        softirq_timer_thread_mark_pending(HRTIMER_SOFTIRQ);
    else
        softirq_mark_pending(HRTIMER_SOFTIRQ);
}

int hrtimer_sleeper_wake(hrtimer* t) {
    auto* sl = container_of(t, hrtimer_sleeper, timer);
    task_struct* task = sl->task;
    // Cleared before the wake-up, so the woken task sees null and knows the timer fired. The local
    // copy is used from here on because the sleeper may belong to a frame that then goes away.
    sl->task = nullptr;
    if (task) wake_up_process(task);
    return HRTIMER_NORESTART;
}

void softirq_action() { hrtimer_softirq_run(); }
}

u64 ktime_divide(ktime_t a, ktime_t b) { return div64_u64((u64)a, (u64)b); }

extern "C" hrtimer_cpu_state* hrtimer_state() { return &cpu_state; }

// Adds as unsigned to avoid signed overflow, then tests the result. KTIME_MAX plus 1 wraps
// negative and yields KTIME_MAX; any other negative sum, such as -5 plus 3, gives KTIME_MAX as
// well.
ktime_t ktime_add_saturating(ktime_t a, ktime_t b) {
    ktime_t r = (ktime_t)((u64)a + (u64)b);
    if (r < 0 || (a > 0 && b > 0 && r < a)) return KTIME_MAX;
    return r;
}

extern "C" int hrtimer_noop_callback(hrtimer*) { return HRTIMER_NORESTART; }

// Clears the whole timer, links included, so it must not be called on a queued one. An unknown
// clock falls back to monotonic, and a null callback is replaced by one that does nothing.
extern "C" void hrtimer_setup(hrtimer* t, int (*fn)(hrtimer*), int clock_id, unsigned int mode) {
    memset(t, 0, sizeof(*t));
    t->soft = !!(mode & HRTIMER_MODE_SOFT);
    t->hard = !!(mode & HRTIMER_MODE_HARD);
    t->lazy = !!(mode & HRTIMER_MODE_LAZY);
    int idx = clock_index(clock_id);
    if (idx < 0) {
        printk(KERN_WARNING "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        idx = 0;
    }
    // A relative wait on the real-time clock is counted on the monotonic one, so setting the clock
    // does not stretch or cut it.
    if (idx == 1 && (mode & HRTIMER_MODE_REL)) idx = 0;
    // Soft timers sit four queues further on: a soft CLOCK_TAI timer goes to queue 4 + 3 = 7.
    t->queue = &cpu_state.queues[(t->soft ? 4 : 0) + idx];
    timerqueue_linked_init(&t->node);
    if (!fn) {
        WARN_ON_ONCE(1);
        fn = hrtimer_noop_callback;
    }
    t->function = fn;
}

extern "C" void hrtimer_start_range_ns(hrtimer* t, ktime_t time, u64 slack, unsigned int mode) {
    hr_guard g;
    int r = hrtimer_start_locked(t, time, slack, mode);
    if (r == 1)
        hrtimer_note_first(t);
    else if (r == 2)
        hrtimer_next_event_force();
}

// Arms a sleeper; one whose time has already passed is not left queued and
// its task pointer is cleared.
extern "C" void hrtimer_sleeper_arm(hrtimer_sleeper* sl, ktime_t time, u64 slack, unsigned int mode) {
    if (!hrtimer_start_report(&sl->timer, time, slack, mode)) sl->task = nullptr;
}

// Like hrtimer_start_range_ns, but returns 0 when the timer became first in its queue and was
// already due, in which case it is taken off again and its callback will not run. Otherwise it
// returns 1.
extern "C" int hrtimer_start_report(hrtimer* t, ktime_t time, u64 slack, unsigned int mode) {
    hr_guard g;
    int r = hrtimer_start_locked(t, time, slack, mode);
    if (r == 1) {
        hrtimer_clock_queue* q = t->queue;
        if (t->expires_soft <= queue_now(q)) {
            hrtimer_dequeue(t, q, 0, true);
            return 0;
        }
        hrtimer_note_first(t);
    } else if (r == 2) {
        hrtimer_next_event_force();
    }
    return 1;
}

// Tells without the lock whether the timer is queued or its callback is running. The answer counts
// only if the sequence and the queue are unchanged around the two reads; otherwise it looks again.
extern "C" bool hrtimer_active(const hrtimer* t) {
    for (;;) {
        hrtimer_clock_queue* q = READ_ONCE(t->queue);
        u32 seq = __atomic_load_n(&q->sequence, __ATOMIC_ACQUIRE);
        if (seq & 1) continue;
        bool active = (t->state & 1) || q->running == t;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (seq == __atomic_load_n(&q->sequence, __ATOMIC_RELAXED) && q == t->queue) return active;
    }
}

// Returns 1 if it took the timer off, 0 if the timer was idle, and -1 if its callback is running
// and cannot be stopped.
extern "C" int hrtimer_try_to_cancel(hrtimer* t) {
    if (!hrtimer_active(t)) return 0;
    hr_guard g;
    hrtimer_clock_queue* q = t->queue;
    if (q->running == t) return -1;
    // Saved first, because the dequeue clears the state.
    bool queued = t->state & 1;
    hrtimer_dequeue(t, q, 0, true);
    return queued;
}

// Repeats until the callback has finished. A callback must not call this on its own timer, which
// would wait for itself for ever; nor may the caller hold a lock the callback needs.
extern "C" int hrtimer_cancel(hrtimer* t) {
    int r;
    do {
        r = hrtimer_try_to_cancel(t);
    } while (r < 0);
    return r;
}

// Moves an idle timer's expiry past now in whole intervals and returns how many were added, or 0
// if it has not expired yet. With expiry 100 ms, now 135 ms and interval 10 ms, three intervals
// give 130, one more gives 140, and the result is 4.
extern "C" u64 hrtimer_advance_expiry(hrtimer* t, ktime_t now, ktime_t interval) {
    ktime_t delta = now - t->node.expires;
    if (delta < 0) return 0;
    // Changing the expiry of a queued timer would break the queue's order.
    if (WARN_ON(t->state & 1)) return 0;
    if (interval < TICK_NSEC) interval = TICK_NSEC;
    u64 n = 1;
    if (delta >= interval) {
        n = ktime_divide(delta, interval);
        t->node.expires = ktime_add_saturating(t->node.expires, (ktime_t)(n * (u64)interval));
        t->expires_soft = ktime_add_saturating(t->expires_soft, (ktime_t)(n * (u64)interval));
        if (t->node.expires > now) return n;
        n++;
    }
    t->node.expires = ktime_add_saturating(t->node.expires, interval);
    t->expires_soft = ktime_add_saturating(t->expires_soft, interval);
    return n;
}

extern "C" ktime_t hrtimer_clockid_now(int clock_id) {
    int idx = clock_index(clock_id);
    if (idx < 0) {
        printk(KERN_WARNING "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        idx = 0;
    }
    return queue_now(&cpu_state.queues[idx]);
}

extern "C" ktime_t hrtimer_clock_now(const hrtimer* t) { return queue_now(t->queue); }
// Measured to the end of the slack, and negative once that has passed.
extern "C" ktime_t hrtimer_remaining(const hrtimer* t) { return t->node.expires - queue_now(t->queue); }

extern "C" void hrtimer_run_from_tick() {
    unsigned long saved;
    raw_spin_lock_irqsave(&hrtimer_lock, saved);
    ktime_t now = hrtimer_refresh_offsets();
    // The soft event is set to KTIME_MAX once raised, so later ticks do not raise it again before
    // hrtimer_softirq_run has recorded a new one.
    if (now >= cpu_state.next_soft_event) {
        cpu_state.next_soft_event = KTIME_MAX;
        cpu_state.softirq_raised = 1;
        raise_soft();
    }
    // With nothing queued and nothing deferred the next events stand.
    if ((cpu_state.active_mask & kHardMask) || cpu_state.deferred_rearm) {
        // While this is set, starts and cancels from callbacks leave the next event alone; a
        // single recomputation after the pass covers them.
        cpu_state.in_hrtirq = 1;
        hrtimer_run_queues_of(now, &saved, kHardMask);
        cpu_state.in_hrtirq = 0;
        cpu_state.deferred_rearm = 0;
        hrtimer_next_event_force();
    }
    raw_spin_unlock_irqrestore(&hrtimer_lock, saved);
}

extern "C" void hrtimer_softirq_run() {
    unsigned long saved;
    raw_spin_lock_irqsave(&hrtimer_lock, saved);
    ktime_t now = hrtimer_refresh_offsets();
    hrtimer_run_queues_of(now, &saved, kSoftMask);
    // Must be cleared before hrtimer_note_first, which ignores soft timers while it is set. The
    // fresh search also picks up soft timers queued during the pass.
    cpu_state.softirq_raised = 0;
    ktime_t e;
    hrtimer* t;
    hrtimer_queues_earliest(kSoftMask, &e, &t);
    if (t) hrtimer_note_first(t);
    raw_spin_unlock_irqrestore(&hrtimer_lock, saved);
}

// The queues pick the new offsets up at the next tick; only the timer
// files that asked to be cancelled need telling.
extern "C" void hrtimer_clock_set_notify(unsigned int) { timerfd_notify_clock_set(); }

// From the tick (a leap second) the timer files are told from a worker.
static work_item clock_set_work;
static void clock_set_work_fn(work_item*) { hrtimer_clock_set_notify(0xaa); }
extern "C" void hrtimer_clock_set_notify_later() {
    // No timer file exists before the work queues do.
    if (system_wq) schedule_work(&clock_set_work);
}

// Empties the queues and forgets the recorded events, so it must run before any timer is started;
// timers already linked would be lost.
extern "C" void hrtimer_cpu_prepare() {
    cpu_state.cpu = 0;
    for (u32 i = 0; i < 8; i++) {
        hrtimer_clock_queue* q = &cpu_state.queues[i];
        q->owner = &cpu_state;
        q->index = i;
        q->clock_id = queue_clock[i];
        q->first_expiry = KTIME_MAX;
        q->running = nullptr;
        timerqueue_linked_init_head(&q->active);
    }
    cpu_state.active_mask = 0;
    cpu_state.in_hrtirq = cpu_state.deferred_rearm = cpu_state.softirq_raised = 0;
    cpu_state.next_hard_event = cpu_state.next_soft_event = KTIME_MAX;
    cpu_state.next_hard_timer = cpu_state.next_soft_timer = nullptr;
}

extern "C" void hrtimer_cpu_start() { cpu_state.online = 1; }

extern "C" void hrtimers_init() {
    INIT_WORK(&clock_set_work, clock_set_work_fn);
    hrtimer_cpu_prepare();
    hrtimer_cpu_start();
    // Registered last, so the handler cannot run before the queues are set up.
    softirq_register(HRTIMER_SOFTIRQ, softirq_action);
}

// Set up as any timer: what the name records is that the timer dies with
// its caller's frame, so the caller cancels it before returning.
extern "C" void hrtimer_setup_stack_timer(hrtimer* t, int (*function)(hrtimer*), int clock_id, unsigned int mode) {
    hrtimer_setup(t, function, clock_id, mode);
}

// Records the calling task as the one to wake, so the task that is going to sleep must make this
// call itself.
extern "C" void hrtimer_sleeper_setup(hrtimer_sleeper* sl, int clock_id, unsigned int mode) {
    hrtimer_setup_stack_timer(&sl->timer, hrtimer_sleeper_wake, clock_id, mode);
    sl->task = current;
}
