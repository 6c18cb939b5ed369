// Wait queues: sleepers queue an entry, set their state and call the
// scheduler; wakers walk the queue calling each entry's wake function.
// On this single processor a head's lock is interrupts off plus a raised
// preemption count, so the head is only the list.
#pragma once

#include <orvex/list.h>
#include <orvex/sched.h>

// Puts tasks to sleep until a condition holds and lets other code wake them. The wait_event macros
// test the condition first, and if it is false they queue an on-stack entry through
// prepare_to_wait_event, test again, and then call schedule or schedule_timeout. Because the entry
// is queued and the state set before the second test, a wake that lands between test and sleep is
// not lost. The waking side must therefore change the condition first and call a wake function
// after. Bit and variable waits run the same kind of loop, but look up their queue from an address
// and carry a key saying what they wait for.
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_CUSTOM 0x04
#define WQ_FLAG_DONE 0x08
#define WQ_FLAG_PRIORITY 0x10

struct waitqueue_entry;
// The key comes from the waker. The plain wake_up macros pass null, so a wake function on a queue
// woken by them has to cope with a null key.
typedef int (*wait_queue_func_t)(waitqueue_entry* wq_entry, unsigned mode, int flags, void* key);

// The list node is embedded, so a queue holds pointers into the entry itself. An entry on a stack
// must be unlinked before its function returns, or the next walk of the queue follows a pointer
// into a dead frame.
struct waitqueue_entry {
    unsigned int flags;
    // Null for entries set up by init_waitqueue_func_entry, so a wake function must not assume
    // there is a task behind its entry.
    void* task;
    wait_queue_func_t func;
    list_head entry;
};

// An empty head points at itself in both directions. A head that is merely zeroed is not an empty
// list and must be initialised before anything is queued or tested.
struct waitqueue_head {
    list_head head;
};

// The initialiser stores the variable's own address, hence the name argument. For the same reason
// a head cannot be copied or moved by assignment: the copy would still point at the old object.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) waitqueue_head{{&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) waitqueue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

struct lock_class_key {};

void __init_waitqueue_head(waitqueue_head* wq_head, const char* name, lock_class_key* key);
// The text of the argument becomes the queue's name, so init_waitqueue_head(&dev->wq) passes
// "&dev->wq". The key is null here.
#define init_waitqueue_head(wq) __init_waitqueue_head((wq), #wq, nullptr)

// Takes no lock, so the answer can be out of date as soon as it is returned. A waker that uses it
// to skip a wake must have made the condition true beforehand; otherwise a task can test the old
// condition, queue itself after this check and sleep on.
static inline bool waitqueue_active(const waitqueue_head* wq) { return !list_empty(&wq->head); }

int default_wake_function(waitqueue_entry* wq_entry, unsigned mode, int flags, void* key);
int autoremove_wake_function(waitqueue_entry* wq_entry, unsigned mode, int sync, void* key);
int woken_wake_function(waitqueue_entry* wq_entry, unsigned mode, int sync, void* key);

// The node ends up pointing at itself, so the entry is on no queue until one of the add functions
// links it.
static inline void init_waitqueue_entry(waitqueue_entry* e, task_struct* p) {
    e->flags = 0;
    e->task = p;
    e->func = default_wake_function;
    INIT_LIST_HEAD(&e->entry);
}
// For an entry that runs a callback on a wake and does not stand for a sleeping task.
static inline void init_waitqueue_func_entry(waitqueue_entry* e, wait_queue_func_t func) {
    e->flags = 0;
    e->task = nullptr;
    e->func = func;
    INIT_LIST_HEAD(&e->entry);
}
void init_wait_entry(waitqueue_entry* wq_entry, int flags);
// Reads current where the entry is defined, so the definition belongs in the task that is going to
// sleep. The flags are 0, which makes it a non-exclusive entry.
#define DEFINE_WAIT_FUNC(name, function)                                       \
    waitqueue_entry name = {0, current, function, {&(name).entry, &(name).entry}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

void add_wait_queue(waitqueue_head* wq_head, waitqueue_entry* wq_entry);
void add_wait_queue_exclusive(waitqueue_head* wq_head, waitqueue_entry* wq_entry);
void add_wait_queue_priority(waitqueue_head* wq_head, waitqueue_entry* wq_entry);
void remove_wait_queue(waitqueue_head* wq_head, waitqueue_entry* wq_entry);

// Call it before testing the condition, not after: a wake between an early test and the queueing
// would find no entry to act on.
void prepare_to_wait(waitqueue_head* wq_head, waitqueue_entry* wq_entry, int state);
bool wait_prepare_exclusive(waitqueue_head* wq_head, waitqueue_entry* wq_entry, int state);
// A nonzero result is the error that ___wait_event hands back when a signal is pending for the
// given state. That path jumps past finish_wait, so the loop relies on the entry already being off
// the queue whenever the result is nonzero.
long prepare_to_wait_event(waitqueue_head* wq_head, waitqueue_entry* wq_entry, int state);
// Ends the wait on the path where the condition came true. The on-stack entry may go out of scope
// only after this.
void finish_wait(waitqueue_head* wq_head, waitqueue_entry* wq_entry);
int wait_lock_held_interruptible_step(waitqueue_head* wq, waitqueue_entry* e, spinlock_t* lock);
int wait_locked_interruptible_step(waitqueue_head* wq, waitqueue_entry* e, spinlock_t* lock);
long wait_woken(waitqueue_entry* wq_entry, unsigned mode, long timeout);

int __wake_up(waitqueue_head* wq_head, unsigned int mode, int nr, void* key);
void __wake_up_sync_key(waitqueue_head* wq_head, unsigned int mode, void* key);
void __wake_up_sync(waitqueue_head* wq_head, unsigned int mode);
void wake_up_current_cpu(waitqueue_head* wq_head, unsigned int mode, void* key);
int wake_up_locked_count(waitqueue_head* wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(waitqueue_head* wq_head, unsigned int mode, void* key);
void wake_up_pollfree_all(waitqueue_head* wq_head);

// The mode selects sleepers by task state and the third argument is a count, with 0 in the _all
// forms asking for no limit. The mode has to fit the sleepers: wait_event sleeps in
// TASK_UNINTERRUPTIBLE, so the wake_up_interruptible forms do not wake it.
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
// For a caller that already has the head locked, with interrupts off and the preemption count
// raised.
#define wake_up_locked(x) __wake_up_locked_key((x), TASK_NORMAL, nullptr)

// The sleep loop of the wait_event family: the entry is queued and the
// state set before each test of the condition.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)          \
    ({                                                                         \
        __label__ __out;                                                       \
        waitqueue_entry __wq_entry;                                            \
        long __ret = ret;                                                      \
        init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);       \
        for (;;) {                                                             \
            long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state); \
            if (condition) break;                                              \
            if (signal_pending_state(state, current) && __int) {               \
                __ret = __int;                                                 \
                goto __out;                                                    \
            }                                                                  \
            cmd;                                                               \
        }                                                                      \
        finish_wait(&(wq_head), &__wq_entry);                                  \
    __out:                                                                     \
        __ret;                                                                 \
    })

// A condition that already holds costs one test and no queueing. Otherwise the condition is
// evaluated again on every pass, so it must bear repetition, and it runs with the sleeping state
// set, so it should not itself sleep. It is also expanded inside the macro's scope and must not
// use names such as __ret or __int. The loop's result is dropped because a signal does not end an
// uninterruptible sleep.
#define wait_event(wq_head, condition)                                         \
    do {                                                                       \
        if (condition) break;                                                  \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
    } while (0)
// Queues with WQ_FLAG_EXCLUSIVE, so a wake with a count of 1 is spent on one such sleeper instead
// of rousing them all to compete.
#define wait_event_exclusive(wq_head, condition)                               \
    do {                                                                       \
        if (condition) break;                                                  \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0, schedule()); \
    } while (0)
// Gives 0 once the condition holds, or the nonzero value from prepare_to_wait_event when a signal
// ends the wait. The condition is tested before the signal, so if both are true the result is 0.
#define wait_event_interruptible(wq_head, condition)                           \
    ({                                                                         \
        int __r = 0;                                                           \
        if (!(condition)) __r = ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
        __r;                                                                   \
    })
// Differs from the interruptible form in the state alone: with TASK_KILLABLE only a fatal signal
// breaks the sleep.
#define wait_event_killable(wq_head, condition)                                \
    ({                                                                         \
        int __r = 0;                                                           \
        if (!(condition)) __r = ___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule()); \
        __r;                                                                   \
    })
// Waits at most `timeout` ticks: the ticks left (at least 1) once the
// condition holds, 0 when the time ran out, or the interruption's error.
#define __wait_event_timeout_state(wq_head, condition, state, timeout)          \
    ({                                                                         \
        long __t = (timeout);                                                  \
        if (!(condition)) {                                                    \
            long __r = ___wait_event(wq_head, ((condition) && (__t = __t ? __t : 1, true)) || !__t, \
                                     state, 0, 0, __t = schedule_timeout(__t)); \
            if (__r) __t = __r;                                                \
        }                                                                      \
        __t;                                                                   \
    })
// With a timeout of 100 and a wake after 30 ticks, schedule_timeout leaves 70; if the condition
// now holds, 70 is the result, otherwise the loop sleeps for those 70. If the condition turns true
// just as the count reaches 0, the result is raised to 1 to keep it apart from a timeout, which
// gives 0.
#define wait_event_timeout(wq_head, condition, timeout)                        \
    __wait_event_timeout_state(wq_head, condition, TASK_UNINTERRUPTIBLE, timeout)
// Has three kinds of result to tell apart: ticks left, 0 for a timeout, and the error of an
// interrupted wait. Testing for nonzero alone would take an interruption for success.
#define wait_event_interruptible_timeout(wq_head, condition, timeout)          \
    __wait_event_timeout_state(wq_head, condition, TASK_INTERRUPTIBLE, timeout)

// ---- bit and variable waits ----
struct wait_bit_key {
    unsigned long* flags;
    int bit_nr;
    unsigned long timeout;
};
// Joins the key and the queue entry in one record. A wake function is handed just the inner
// wq_entry and can reach the key at its fixed distance from it.
struct wait_bit_queue_entry {
    wait_bit_key key;
    waitqueue_entry wq_entry;
};
typedef int wait_bit_action_f(wait_bit_key* key, int mode);

waitqueue_head* bit_waitqueue(unsigned long* word, int bit);
waitqueue_head* __var_waitqueue(void* p);
void init_wait_var_entry(wait_bit_queue_entry* wbq_entry, void* var, int flags);
int wake_bit_function(waitqueue_entry* wq_entry, unsigned mode, int sync, void* key);
int var_key_wake_function(waitqueue_entry* wq_entry, unsigned mode, int sync, void* key);
// Clear the bit before calling this, or a woken task finds it still set and has reason to sleep
// again.
void wake_up_bit(unsigned long* word, int bit);
void wake_up_var(void* var);
int out_of_line_wait_on_bit(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode);
int out_of_line_wait_on_bit_timeout(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode);
int bit_wait(wait_bit_key* key, int mode);
int bit_wait_io(wait_bit_key* key, int mode);
int bit_wait_timeout(wait_bit_key* key, int mode);

// The acquire load makes what was written before a releasing clear of the bit visible to a caller
// that finds it clear. A result of 0 says the bit was seen clear, not that the caller owns it;
// another task may set it straight afterwards. The bit number must be below the width of unsigned
// long.
static inline int wait_on_bit(unsigned long* word, int bit, unsigned mode) {
    if (!(__atomic_load_n(word, __ATOMIC_ACQUIRE) & (1ul << bit))) return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
// Tests and sets in one atomic step. With a word of 0x1 and bit 2, the old value lacks 0x4, the
// word becomes 0x5 and the caller owns the bit. A second caller sees 0x5 as the old value, changes
// nothing by setting the bit again, and goes to the slow path.
static inline int wait_on_bit_lock(unsigned long* word, int bit, unsigned mode) {
    if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit))) return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

// Expands var twice, once to find the queue and once for the entry's key, so the argument must
// have no side effects and must give the same address both times.
#define ___wait_var_event(var, condition, state, exclusive, ret, cmd)          \
    ({                                                                         \
        waitqueue_head* __wq_head = __var_waitqueue(var);                      \
        wait_bit_queue_entry __wbq_entry;                                      \
        long __ret = ret;                                                      \
        init_wait_var_entry(&__wbq_entry, var, exclusive ? WQ_FLAG_EXCLUSIVE : 0); \
        for (;;) {                                                             \
            long __int = prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry, state); \
            if (condition) break;                                              \
            if (signal_pending_state(state, current) && __int) {               \
                __ret = __int;                                                 \
                goto __out;                                                    \
            }                                                                  \
            cmd;                                                               \
        }                                                                      \
        finish_wait(__wq_head, &__wbq_entry.wq_entry);                         \
    __out:                                                                     \
        __ret;                                                                 \
    })
// The address merely names what is waited for; the macro does not read through it, and the
// condition alone ends the wait. The waker changes the data and then calls wake_up_var with the
// same address.
#define wait_var_event(var, condition)                                         \
    do {                                                                       \
        if (condition) break;                                                  \
        (void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
    } while (0)
