// Completions: a counted one-shot event.  complete() lets one waiter
// through, complete_all() every present and future waiter.
#pragma once

#include <orvex/swait.h>

// Keeps a count of finished events beside a queue of waiters, so an event signalled before anyone
// waits is not lost. This value is the largest done_count can hold.
#define COMPLETION_ALL 0xffffffffu

struct completion {
    unsigned int done_count;
    simple_waitqueue_head wait;
};

// Both pointers lead back to the list head itself, which makes an empty list. The argument must
// therefore be the object being initialised, since a copy would still point into the original.
#define COMPLETION_INITIALIZER(work) completion{0, {{&(work).wait.task_list, &(work).wait.task_list}}}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion* x) {
    x->done_count = 0;
    __init_swait_queue_head(&x->wait, "&x->wait", nullptr);
}
// Resets the count but leaves the queue alone, so the completion must have been initialised
// before. Needed after complete_all, before the event can be waited for afresh.
static inline void reinit_completion(completion* x) { x->done_count = 0; }

void complete(completion* x);
void complete_current_cpu(completion* x);
void completion_signal(completion* x, int wake_flags);
void complete_all(completion* x);
bool completion_try_take(completion* x);
bool completion_is_done(completion* x);
void wait_for_completion(completion* x);
void wait_for_completion_io(completion* x);
unsigned long completion_wait_io_timed(completion* x, unsigned long timeout);
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
int wait_for_completion_interruptible(completion* x);
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
int wait_for_completion_killable(completion* x);
long completion_wait_killable_timed(completion* x, unsigned long timeout);
int completion_wait_in_state(completion* x, unsigned int state);
