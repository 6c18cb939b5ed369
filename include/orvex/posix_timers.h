// The POSIX timer record, shared by the timer calls and the signal layer,
// which queues its embedded signal record.
#pragma once

#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/signal_types.h>

struct process_signal_state;
struct task_struct;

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
}
