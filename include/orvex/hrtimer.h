// High-resolution timers: nanosecond expiry on one of four clocks, run from
// the tick (hard) or from soft interrupt 8 (soft).
#pragma once

#include <orvex/ktime.h>
#include <orvex/rbtree.h>
#include <orvex/timerqueue.h>
#include <orvex/types.h>

struct hrtimer_clock_queue;
struct task_struct;
struct restart_block;
struct timespec64;

// Restart-record words of an interrupted timed sleep: clock id (or alarm
// type), remaining-time format (0 none, 1 64-bit layout, 2 32-bit layout),
// destination, and the absolute expiry in two words.
#define RB_CLOCK 0
#define RB_FORMAT 1
#define RB_DEST 2
#define RB_EXPIRY_HI 3
#define RB_EXPIRY_LO 4

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

#define HRTIMER_MODE_ABS 0x0
#define HRTIMER_MODE_REL 0x1
#define HRTIMER_MODE_PINNED 0x2
#define HRTIMER_MODE_SOFT 0x4
#define HRTIMER_MODE_HARD 0x8
#define HRTIMER_MODE_LAZY 0x10

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11

struct hrtimer {
    timer_queue_linked_node node;
    ktime_t expires_soft;
    hrtimer_clock_queue* queue;
    u8 state;
    u8 soft;
    u8 hard;
    u8 lazy;
    int (*function)(hrtimer* t);
};

struct hrtimer_sleeper {
    hrtimer timer;
    task_struct* task;
};

struct hrtimer_cpu_state;

struct hrtimer_clock_queue {
    hrtimer_cpu_state* owner;
    u32 index;
    u32 clock_id;
    u32 sequence;
    ktime_t first_expiry;
    hrtimer* running;
    timer_queue_linked_head active;
    ktime_t offset;
};

struct hrtimer_cpu_state {
    u32 cpu;
    u32 active_mask;
    u32 clock_set_seq;
    u8 in_hrtirq;
    u8 deferred_rearm;
    u8 softirq_raised;
    u8 online;
    ktime_t next_hard_event;
    hrtimer* next_hard_timer;
    ktime_t next_soft_event;
    hrtimer* next_soft_timer;
    hrtimer_clock_queue queues[8];
};

extern "C" {
void hrtimer_setup(hrtimer* timer, int (*function)(hrtimer*), int clock_id, unsigned int mode);
void hrtimer_start_range_ns(hrtimer* timer, ktime_t time, u64 slack, unsigned int mode);
int hrtimer_start_report(hrtimer* timer, ktime_t time, u64 slack, unsigned int mode);
int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
bool hrtimer_active(const hrtimer* timer);
u64 hrtimer_advance_expiry(hrtimer* timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_remaining(const hrtimer* timer);
ktime_t hrtimer_clockid_now(int clock_id);
ktime_t hrtimer_clock_now(const hrtimer* timer);
void hrtimer_run_from_tick();
void hrtimer_softirq_run();
void hrtimer_clock_set_notify(unsigned int mask);
void hrtimer_clock_set_notify_later();
int hrtimer_noop_callback(hrtimer* t);
void hrtimer_cpu_prepare();
void hrtimer_cpu_start();
void hrtimers_init();
hrtimer_cpu_state* hrtimer_state();
void hrtimer_sleeper_setup(hrtimer_sleeper* sl, int clock_id, unsigned int mode);
// A timer in its user's stack frame, cancelled before the frame ends.
void hrtimer_setup_stack_timer(hrtimer* timer, int (*function)(hrtimer*), int clock_id, unsigned int mode);
// Writes the time left of an interrupted sleep where its restart record
// says: -516 (restart with the record) after the write, -14 on a fault.
long nanosleep_copy_remaining(restart_block* rb, const timespec64* ts);
void hrtimer_sleeper_arm(hrtimer_sleeper* sl, ktime_t time, u64 slack, unsigned int mode);
}

u64 ktime_divide(ktime_t a, ktime_t b);
// Sleeps in the state the caller set until the time (relative or absolute,
// on the monotonic clock) plus up to `slack`, or a wake-up: 0 when the time
// passed, -4 when woken earlier.
int sleep_until_hrtime_range(const ktime_t* expires, u64 slack, unsigned int mode);

static inline ktime_t hrtimer_get_expires(const hrtimer* t) { return t->node.expires; }
static inline bool hrtimer_is_queued(const hrtimer* t) { return t->state & 1; }
static inline void hrtimer_start(hrtimer* t, ktime_t time, unsigned int mode) { hrtimer_start_range_ns(t, time, 0, mode); }
