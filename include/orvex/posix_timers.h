// The POSIX timer record, shared by the timer calls and the signal layer,
// which queues its embedded signal record.
#pragma once

#include <orvex/alarmtimer.h>
#include <orvex/cpu_timers.h>
#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/signal_types.h>
#include <orvex/time.h>

struct pid;
struct process_signal_state;
struct task_struct;
struct timex_record;
struct posix_timer;

// One read-only record per clock; absent operations are empty.
struct posix_clock_ops {
    int (*op_getres)(int clock_id, timespec64* ts);
    int (*op_set)(int clock_id, const timespec64* ts);
    int (*op_read)(int clock_id, timespec64* ts);
    ktime_t (*op_read_ns)(int clock_id);
    int (*op_adjust)(int clock_id, timex_record* tx);
    int (*op_timer_new)(posix_timer* t);
    int (*op_sleep)(int clock_id, int flags, const timespec64* ts);
    int (*op_timer_set)(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old);
    int (*op_timer_del)(posix_timer* t);
    void (*op_timer_get)(posix_timer* t, itimerspec64* cur);
    bool (*op_timer_rearm)(posix_timer* t);
    s64 (*op_timer_forward)(posix_timer* t, ktime_t now);
    ktime_t (*op_timer_left)(posix_timer* t, ktime_t now);
    int (*op_timer_try_cancel)(posix_timer* t);
    bool (*op_timer_arm)(posix_timer* t, ktime_t expires, bool absolute, bool never_signals);
    void (*op_timer_wait)(posix_timer* t);
};

#define TIMER_ABSTIME 0x01
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// The part of a timer on a CPU-time clock.
struct cpu_timer {
    timer_queue_node node;         // expires: clock value in ns; 0: not armed
    timer_queue_head* base_queue;  // the base queue it is on, or none
    pid* target_pid;               // the clock's thread or process (referenced)
    list_head fire_link;           // on the tick's firing list
    bool firing;                   // collected by the tick, not yet fired
    bool nanosleep;                // a sleeper's timer: firing wakes `sleeper`
    bool thread;                   // a thread clock
    int kind;                      // 0 profiling, 1 virtual, 2 scheduler time
    task_struct* handling;         // the task running its expiry
    task_struct* sleeper;
    bool clock_gone;               // the sleeper's clock exited before the time came
};
// CPU-time clocks: the ids of the caller's process and thread, and the
// negative ids (except those naming descriptor clocks).
static inline bool posix_clock_is_cpu(int id) { return id == 2 || id == 3 || (id < 0 && (id & 7) != 3); }

struct posix_timer {
    hlist_node hash_link;
    list_head list_link;  // on the owning process's list once valid
    int id;
    int clock_id;
    int notify;
    int signo;
    s32 sigval;
    process_signal_state* owner_signal;  // low bit set: not valid
    const posix_clock_ops* clock_ops;
    pid* target_pid;  // receives the signal (referenced)
    int target_type;  // thread or process
    int status;       // 0 disarmed, 1 armed, 2 re-arm pending at delivery
    s64 overrun;
    s64 overrun_last;
    u32 signal_seq;
    u32 sigqueue_seq;    // the sequence number the queued signal was sent with
    bool periodic_sent;  // a re-arm was pending when the signal was sent
    bool deleted;
    s64 interval;
    // Parked here while the signal is ignored (periodic timers only).
    list_head ignored_link;
    hrtimer timer;
    wake_alarm alarm;
    cpu_timer cpu;
    // The timer's signal: queued on the target's pending queue, or parked
    // on the process's ignored-timers list while the signal is ignored.
    queued_signal sigq;
    rcu_head rcu;  // freed after a grace period: lookups walk the hash unlocked
};

extern "C" {
bool timer_signal_record_init(queued_signal* q);
void timer_signal_send(posix_timer* t);
void signal_queue_timer_record(queued_signal* q, task_struct* t, int type);
// A deleted timer's record leaves whichever list it is on.
void timer_signal_record_unlink(posix_timer* t);
// Handler changed from ignore: parked records of the signal are queued again.
void timer_signal_records_requeue(task_struct* t, int sig);
// The process's POSIX timers deleted, at group exit and at exec.
void posix_timers_release_all(task_struct* task);
// Signal 14 taken from the process queue: a periodic real-time interval
// timer that has fired starts its next period.
void itimer_real_rearm(task_struct* task);
// Expiry, with interrupts disabled: the timer's signal is queued.
void posix_timer_queue_signal(posix_timer* t);
// A timer signal taken from its queue: false when it is stale; a periodic
// timer is re-armed here and the signal reports its overruns.
bool posix_timer_deliver(signal_info* info, queued_signal* q);
// The operations shared by the clocks whose timers the generic code arms.
int posix_timer_common_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old);
void posix_timer_common_get(posix_timer* t, itimerspec64* cur);
int posix_timer_common_delete(posix_timer* t);
// A clock read as the caller's time namespace sees it.
void timens_add_offset(int clock_id, timespec64* ts);
// An absolute time of the caller's time namespace on the host clock.
ktime_t timens_ktime_to_host(int clock_id, ktime_t t);
int cpu_timer_create(posix_timer* t);
int cpu_timer_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old);
void cpu_timer_get(posix_timer* t, itimerspec64* cur);
int cpu_timer_delete(posix_timer* t);
bool cpu_timer_rearm(posix_timer* t);
void cpu_timer_wait(posix_timer* t);
int cpu_clock_nanosleep(int id, int flags, const timespec64* ts);
int alarm_timer_create(posix_timer* t);
bool alarm_timer_arm(posix_timer* t, ktime_t expires, bool absolute, bool never_signals);
bool alarm_timer_rearm(posix_timer* t);
s64 alarm_timer_forward(posix_timer* t, ktime_t now);
ktime_t alarm_timer_left(posix_timer* t, ktime_t now);
int alarm_timer_try_cancel(posix_timer* t);
void alarm_timer_wait(posix_timer* t);
int alarm_clock_nanosleep(int clock_id, int flags, const timespec64* ts);
ktime_t alarm_clock_get_ktime(int clock_id);
// A thread's or a process's clocks stop at exit: their timers leave the queue.
void cpu_timers_detach_task(task_struct* t);
void cpu_timers_detach_group(task_struct* t);
// The process's profiling (kind 0) or virtual (1) interval timer or CPU
// limit: with `old`, *old (absolute) becomes the time left and *newval
// (relative) absolute; the kind's base then looks at *newval.
void cpu_timers_set_process(task_struct* task, int kind, u64* newval, u64* old);
// The CPU-time limit was set to `seconds`: -3 when the task has gone.
int cpu_rlimit_changed(task_struct* task, unsigned long seconds);
}
