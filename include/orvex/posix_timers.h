// The POSIX timer record, shared by the timer calls and the signal layer,
// which queues its embedded signal record.
#pragma once

#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/signal_types.h>
#include <orvex/time.h>

struct pid;
struct process_signal_state;
struct task_struct;

#define TIMER_ABSTIME 0x01
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// The part of a timer on a CPU-time clock.
struct cpu_timer {
    list_head node;  // on the armed list while queued
    u64 expires;     // clock value in ns; 0: not armed
    pid* target;     // the clock's thread or process (referenced)
    int kind;        // 0 profiling, 1 virtual, 2 scheduler time
    bool thread;     // a thread clock
    bool queued;
    task_struct* sleeper;  // the task sleeping on the clock
};

// CPU-time clocks: the ids of the caller's process and thread, and the
// negative ids (except those naming descriptor clocks).
static inline bool posix_clock_is_cpu(int id) { return id == 2 || id == 3 || (id < 0 && (id & 7) != 3); }

struct posix_timer {
    hlist_node hash_link;
    int id;
    int clock_id;
    int notify;
    int signo;
    s32 sigval;
    process_signal_state* owner_signal;  // low bit set: not valid
    task_struct* target;
    int target_type;  // thread or process
    int status;       // 0 disarmed, 1 armed
    s64 overrun;
    s64 overrun_last;
    u32 signal_seq;
    u32 queued_seq;     // the sequence number the queued signal was sent with
    bool periodic_sent;  // a re-arm was pending when the signal was sent
    bool deleted;
    s64 interval;
    hrtimer timer;
    cpu_timer cpu;
    // The timer's signal: queued on the target's pending queue, or parked
    // on the process's ignored-timers list while the signal is ignored.
    queued_signal sigq;
};

// Set in an embedded record's flags while it is parked.
#define SIGQUEUE_PARKED 2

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
int cpu_timer_create(posix_timer* t);
int cpu_timer_set(posix_timer* t, int flags, const itimerspec64* nv, itimerspec64* old);
void cpu_timer_get(posix_timer* t, itimerspec64* cur);
void cpu_timer_delete(posix_timer* t);
int cpu_clock_nanosleep(int id, int flags, const timespec64* ts);
// A thread's or a process's clocks stop at exit: their timers leave the queue.
void cpu_timers_detach_task(task_struct* t);
void cpu_timers_detach_group(task_struct* t);
}
