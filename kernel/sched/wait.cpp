// Wait queues, and the bit and variable waits on one hashed table of 256
// queues.
#include "sched.h"

#include <orvex/wait.h>

#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/spinlock.h>

namespace {
// The head's lock: interrupts off, preemption raised.
struct wq_lock {
    unsigned long flags;
    // The guard names no queue. It shuts out other code on this processor, and because it saves
    // the interrupt state it found, guards may nest.
    wq_lock() {
        flags = arch_local_irq_save();
        preempt_disable();
    }
    ~wq_lock() {
        // Interrupts are still off here, so the reschedule check is put off until they are
        // restored. The last line then makes up for it, but not inside an outer section that still
        // holds preemption off.
        preempt_enable_no_resched();
        arch_local_irq_restore(flags);
        if (!preempt_count() && preempt_resched_due()) preempt_count_zero_check();
    }
};

// An entry that links to itself is on no queue, so it must have been initialised before it is
// tested.
bool entry_linked(const waitqueue_entry* e) { return e->entry.next != &e->entry || e->entry.prev != &e->entry; }

// In front of the non-priority entries, behind the leading priority run.
void add_nonexclusive(waitqueue_head* wq, waitqueue_entry* e) {
    // With priority entries P1 P2 followed by N1 and an exclusive X1, adding N2 gives P1 P2 N2 N1
    // X1. Non-exclusive entries must stay ahead of the ordinary exclusive ones, where a walk may
    // stop.
    list_head* pos = &wq->head;
    while (pos->next != &wq->head &&
           (list_entry(pos->next, waitqueue_entry, entry)->flags & WQ_FLAG_PRIORITY))
        pos = pos->next;
    list_add(&e->entry, pos);
}

// The common walk; returns the exclusive count left.
int wake_walk(waitqueue_head* wq, unsigned mode, int nr, int wake_flags, void* key) {
    list_head* pos = wq->head.next;
    while (pos != &wq->head) {
        // The next link and the flags are read before the wake function runs, because that
        // function may unlink the entry and its owner may then reuse it.
        list_head* next = pos->next;
        waitqueue_entry* e = list_entry(pos, waitqueue_entry, entry);
        unsigned flags = e->flags;
        int ret = e->func(e, mode, wake_flags, key);
        if (ret < 0) break;
        // Only an exclusive entry that was really woken uses up the count. Starting from nr 1, the
        // first one stops the walk; starting from 0, the count goes to -1 and on down, so the walk
        // does not stop here and reaches everyone.
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr) break;
        pos = next;
    }
    return nr;
}
}  // namespace

void __init_waitqueue_head(waitqueue_head* wq, const char*, lock_class_key*) { INIT_LIST_HEAD(&wq->head); }

void init_wait_entry(waitqueue_entry* e, int flags) {
    e->flags = flags;
    e->task = current;
    e->func = autoremove_wake_function;
    INIT_LIST_HEAD(&e->entry);
}

void add_wait_queue(waitqueue_head* wq, waitqueue_entry* e) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    wq_lock l;
    add_nonexclusive(wq, e);
}

void add_wait_queue_exclusive(waitqueue_head* wq, waitqueue_entry* e) {
    e->flags |= WQ_FLAG_EXCLUSIVE;
    wq_lock l;
    list_add_tail(&e->entry, &wq->head);
}

void add_wait_queue_priority(waitqueue_head* wq, waitqueue_entry* e) {
    e->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    wq_lock l;
    // Goes to the very front, so of several priority entries the one added last is called first.
    list_add(&e->entry, &wq->head);
}

void remove_wait_queue(waitqueue_head*, waitqueue_entry* e) {
    wq_lock l;
    list_del(&e->entry);
}

void prepare_to_wait(waitqueue_head* wq, waitqueue_entry* e, int state) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    wq_lock l;
    // Queues the entry just when it is off the queue, so a wait loop can call this on each round,
    // also after autoremove_wake_function has unlinked it. The state is set after queueing and
    // before the caller tests its condition, so a wake-up in between is not lost.
    if (list_empty(&e->entry)) add_nonexclusive(wq, e);
    set_current_state(state);
}

bool wait_prepare_exclusive(waitqueue_head* wq, waitqueue_entry* e, int state) {
    bool was_empty = false;
    e->flags |= WQ_FLAG_EXCLUSIVE;
    wq_lock l;
    if (list_empty(&e->entry)) {
        // Tells the caller whether it is the first waiter. An entry that was already queued
        // reports false.
        was_empty = list_empty(&wq->head);
        list_add_tail(&e->entry, &wq->head);
    }
    set_current_state(state);
    return was_empty;
}

long prepare_to_wait_event(waitqueue_head* wq, waitqueue_entry* e, int state) {
    wq_lock l;
    // A waiter that gives up is unlinked at once, so that it cannot use up an exclusive wake-up
    // meant for another. The task state is not changed on this path.
    if (signal_pending_state(state, current)) {
        list_del_init(&e->entry);
        return -512;
    }
    if (list_empty(&e->entry)) {
        if (e->flags & WQ_FLAG_EXCLUSIVE)
            list_add_tail(&e->entry, &wq->head);
        else
            add_nonexclusive(wq, e);
    }
    set_current_state(state);
    return 0;
}

void finish_wait(waitqueue_head*, waitqueue_entry* e) {
    __set_current_state(TASK_RUNNING);
    // The test is made without the guard, which spares taking it when the wake-up has already
    // unlinked the entry.
    if (entry_linked(e)) {
        wq_lock l;
        list_del_init(&e->entry);
    }
}

int wait_lock_held_interruptible_step(waitqueue_head* wq, waitqueue_entry* e, spinlock_t* lock) {
    // One round of a caller's loop, entered with lock held. The entry is queued and the state set
    // before the lock is dropped, so a waker that takes the lock afterwards finds the sleeper.
    if (!entry_linked(e)) list_add_tail(&e->entry, &wq->head);
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current)) return -512;
    spin_unlock(lock);
    schedule();
    spin_lock(lock);
    return 0;
}

int wait_locked_interruptible_step(waitqueue_head* wq, waitqueue_entry* e, spinlock_t* lock) {
    if (!entry_linked(e)) list_add_tail(&e->entry, &wq->head);
    set_current_state(TASK_INTERRUPTIBLE);
    // Returns with the lock held, the entry queued and the state still interruptible; the caller
    // has to undo the last two, as finish_wait does.
    if (signal_pending(current)) return -512;
    spin_unlock_irq(lock);
    schedule();
    spin_lock_irq(lock);
    return 0;
}

bool kthread_stop_or_park_pending();

long wait_woken(waitqueue_entry* e, unsigned mode, long timeout) {
    // The state is set before the flag is read, while woken_wake_function sets the flag before it
    // wakes. A wake-up therefore either shows in the flag or makes the task runnable again, and
    // the sleep ends.
    set_current_state(mode);
    if (!(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & WQ_FLAG_WOKEN) && !kthread_stop_or_park_pending())
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // Uses up the wake-up, so the next call can sleep. The caller must test its condition after
    // this, or an event that arrived earlier would go unnoticed.
    __atomic_fetch_and(&e->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
    return timeout;
}

int __wake_up(waitqueue_head* wq, unsigned int mode, int nr, void* key) {
    wq_lock l;
    // Gives the number of exclusive entries woken: with nr 3 and two woken, 1 is left and the
    // result is 2. With nr 0 and two woken, the walk returns -2 and the result is again 2.
    return nr - wake_walk(wq, mode, nr, 0, key);
}

void __wake_up_sync_key(waitqueue_head* wq, unsigned int mode, void* key) {
    if (!wq) return;
    wq_lock l;
    wake_walk(wq, mode, 1, WF_SYNC, key);
}
void __wake_up_sync(waitqueue_head* wq, unsigned int mode) { __wake_up_sync_key(wq, mode, nullptr); }

void wake_up_current_cpu(waitqueue_head* wq, unsigned int mode, void* key) {
    wq_lock l;
    wake_walk(wq, mode, 1, WF_CURRENT_CPU, key);
}

// Takes no guard itself; the caller must already keep the queue from changing.
int wake_up_locked_count(waitqueue_head* wq, unsigned int mode, int nr) {
    return nr - wake_walk(wq, mode, nr, 0, nullptr);
}
void __wake_up_locked_key(waitqueue_head* wq, unsigned int mode, void* key) { wake_walk(wq, mode, 1, 0, key); }

void wake_up_pollfree_all(waitqueue_head* wq) {
    // With a count of 0 the walk is not cut short by exclusive entries. Each entry is expected to
    // unlink itself, and one that stays behind raises the warning.
    __wake_up(wq, TASK_NORMAL, 0, (void*)0x4010);
    WARN_ON_ONCE(waitqueue_active(wq));
}

int autoremove_wake_function(waitqueue_entry* e, unsigned mode, int sync, void* key) {
    int ret = default_wake_function(e, mode, sync, key);
    // An entry whose task was not woken stays queued for a later call. A removed one links to
    // itself again, which is what prepare_to_wait and finish_wait test.
    if (ret) list_del_init(&e->entry);
    return ret;
}

int woken_wake_function(waitqueue_entry* e, unsigned mode, int sync, void* key) {
    __atomic_fetch_or(&e->flags, WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
    return default_wake_function(e, mode, sync, key);
}

// ---- bit and variable waits ----

static waitqueue_head bit_wait_heads[256];

extern "C" void wait_bit_heads_init() {
    for (auto& h : bit_wait_heads) INIT_LIST_HEAD(&h.head);
}

// The top 8 bits of the product give an index from 0 to 255, one for each queue: 1 gives 0x61, or
// 97, and 2 gives 0xC3, or 195.
static unsigned hash_top8(u32 v) { return (v * 0x61C88647u) >> 24; }

waitqueue_head* bit_waitqueue(unsigned long* word, int bit) {
    // The shift makes room for a bit number from 0 to 31: word 0x1000 with bit 3 hashes 0x20003
    // and lands on queue 49. Unrelated words can share a queue, so the wake functions compare
    // keys.
    return &bit_wait_heads[hash_top8(((u32)(unsigned long)word << 5) | (u32)bit)];
}
waitqueue_head* __var_waitqueue(void* p) { return &bit_wait_heads[hash_top8((u32)(unsigned long)p)]; }

int wake_bit_function(waitqueue_entry* e, unsigned mode, int sync, void* arg) {
    wait_bit_key* key = (wait_bit_key*)arg;
    wait_bit_queue_entry* w = container_of(e, wait_bit_queue_entry, wq_entry);
    // Returning 0 leaves the waiter asleep and does not use up the wake count, so a stranger on
    // the same queue, or a bit that has been set again, costs nothing.
    if (w->key.flags != key->flags || w->key.bit_nr != key->bit_nr ||
        (__atomic_load_n(key->flags, __ATOMIC_ACQUIRE) & (1ul << key->bit_nr)))
        return 0;
    return autoremove_wake_function(e, mode, sync, key);
}

int var_key_wake_function(waitqueue_entry* e, unsigned mode, int sync, void* arg) {
    wait_bit_key* key = (wait_bit_key*)arg;
    wait_bit_queue_entry* w = container_of(e, wait_bit_queue_entry, wq_entry);
    if (w->key.flags != key->flags || w->key.bit_nr != key->bit_nr) return 0;
    return autoremove_wake_function(e, mode, sync, key);
}

void init_wait_var_entry(wait_bit_queue_entry* w, void* var, int flags) {
    w->key.flags = (unsigned long*)var;
    // A bit number of -1 keeps variable waits apart from bit waits on the same address.
    w->key.bit_nr = -1;
    w->key.timeout = 0;
    w->wq_entry.flags = flags;
    w->wq_entry.task = current;
    w->wq_entry.func = var_key_wake_function;
    INIT_LIST_HEAD(&w->wq_entry.entry);
}

static void init_wait_bit_entry(wait_bit_queue_entry* w, unsigned long* word, int bit) {
    w->key.flags = word;
    w->key.bit_nr = bit;
    w->key.timeout = 0;
    w->wq_entry.flags = 0;
    w->wq_entry.task = current;
    w->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&w->wq_entry.entry);
}

void wake_up_bit(unsigned long* word, int bit) {
    waitqueue_head* wq = bit_waitqueue(word, bit);
    // The bit must be cleared before this call, as wake_bit_function turns waiters away while it
    // is set. One exclusive waiter at most is woken, with the matching non-exclusive ones ahead of
    // it.
    if (!waitqueue_active(wq)) return;
    wait_bit_key key{word, bit, 0};
    __wake_up(wq, TASK_NORMAL, 1, &key);
}

void wake_up_var(void* var) {
    waitqueue_head* wq = __var_waitqueue(var);
    if (!waitqueue_active(wq)) return;
    wait_bit_key key{(unsigned long*)var, -1, 0};
    __wake_up(wq, TASK_NORMAL, 1, &key);
}

static bool bit_is_set(const unsigned long* word, int bit) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE) & (1ul << bit);
}

static int wait_on_bit_common(waitqueue_head* wq, wait_bit_queue_entry* w, wait_bit_action_f* action,
                              unsigned mode) {
    int ret = 0;
    // Queues first and tests afterwards, so a bit cleared in between is seen. A nonzero result
    // from action ends the wait and is returned even if the bit has become clear by then.
    do {
        prepare_to_wait(wq, &w->wq_entry, mode);
        if (bit_is_set(w->key.flags, w->key.bit_nr)) ret = action(&w->key, mode);
    } while (bit_is_set(w->key.flags, w->key.bit_nr) && !ret);
    finish_wait(wq, &w->wq_entry);
    return ret;
}

int out_of_line_wait_on_bit(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode) {
    wait_bit_queue_entry w;
    init_wait_bit_entry(&w, word, bit);
    return wait_on_bit_common(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_timeout(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode,
                                    unsigned long timeout) {
    wait_bit_queue_entry w;
    init_wait_bit_entry(&w, word, bit);
    // An absolute time, so that being woken early and sleeping again in bit_wait_timeout does not
    // stretch the wait.
    w.key.timeout = jiffies + timeout;
    return wait_on_bit_common(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_lock(unsigned long* word, int bit, wait_bit_action_f* action, unsigned mode) {
    waitqueue_head* wq = bit_waitqueue(word, bit);
    wait_bit_queue_entry w;
    init_wait_bit_entry(&w, word, bit);
    for (;;) {
        int ret = 0;
        bool finished = false;
        // Waiting exclusively lets one release wake one contender instead of all.
        wait_prepare_exclusive(wq, &w.wq_entry, mode);
        if (bit_is_set(word, bit)) {
            ret = action(&w.key, mode);
            if (ret) {
                finish_wait(wq, &w.wq_entry);
                finished = true;
            }
        }
        // Tried even after action has failed: this waiter may have used up the only wake-up, and
        // taking a free bit keeps that from being lost. The old value shows who won; a clear bit
        // means this caller now owns it and gets 0 despite the error.
        if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit))) {
            if (!finished) finish_wait(wq, &w.wq_entry);
            return 0;
        }
        if (ret) return ret;
    }
}

static int signal_result(int mode) { return signal_pending_state(mode, current) ? -4 : 0; }

int bit_wait(wait_bit_key*, int mode) {
    schedule();
    return signal_result(mode);
}
int bit_wait_io(wait_bit_key*, int mode) {
    io_schedule();
    return signal_result(mode);
}
int bit_wait_timeout(wait_bit_key* key, int mode) {
    unsigned long now = jiffies;
    // Compares in a way that survives a wrap of jiffies. At 990 with a limit of 1000 it sleeps for
    // up to 10 ticks; from 1000 on it returns -11.
    if (time_after_eq(now, key->timeout)) return -11;
    schedule_timeout(key->timeout - now);
    return signal_result(mode);
}
