// The key collector: frees keys whose last reference went, prunes dead
// and expired links out of keyrings and takes the keys of an unregistered
// type through its three phases.
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#include "internal.h"

// Scans the tree of all keys from one work item. The timer and the scheduling methods queue that
// work, some after setting a bit in key_gc_flags; the worker turns those bits into its own state,
// walks the tree under key_serial_lock and frees what it unlinked once the lock is dropped.
// Removing a type takes several runs, with the phase kept in key_gc_state between them, while
// key_gc_remove_type sleeps until the worker reports the end. The delay is in seconds.
unsigned key_gc_delay = 5 * 60;

void key_free_record(key_record* key);

static void key_gc_worker(work_item*);
static work_item key_gc_work;
static wheel_timer key_gc_timer;
// The earliest time the timer is armed for, or KEY_EXPIRY_NONE when it is idle.
static s64 key_gc_next_run = KEY_EXPIRY_NONE;
static key_type_record* key_gc_dead_keytype;
static unsigned long key_gc_flags;
static unsigned key_gc_state;
static DECLARE_WAIT_QUEUE_HEAD(key_gc_removal_wq);

// These are bit numbers in key_gc_flags and are shifted at each use, unlike the ready-made masks
// for the worker's state further down.
#define KEY_GC_KEY_EXPIRED 0
#define KEY_GC_REAP_KEYTYPE 1
#define KEY_GC_REAPING_KEYTYPE 2

static void key_gc_timer_func(wheel_timer*) {
    // Without this reset, key_gc_schedule_at would take the fired timer for a pending one and
    // ignore later times.
    key_gc_next_run = KEY_EXPIRY_NONE;
    __atomic_fetch_or(&key_gc_flags, 1ul << KEY_GC_KEY_EXPIRED, __ATOMIC_SEQ_CST);
    schedule_work(&key_gc_work);
}

void key_gc_init() {
    INIT_WORK(&key_gc_work, key_gc_worker);
    timer_setup(&key_gc_timer, key_gc_timer_func, 0);
}

void key_gc_queue_work() { schedule_work(&key_gc_work); }

void key_gc_flush() { flush_work(&key_gc_work); }

void key_gc_schedule_at(s64 when) {
    s64 now = key_now();
    if (when <= now || (key_gc_flags & (1ul << KEY_GC_REAP_KEYTYPE))) {
        schedule_work(&key_gc_work);
    } else if (when < key_gc_next_run) {
        // The timer only ever moves earlier; a later time is dropped, as each scan works out the
        // next one anew. With now 1000 and when 1300 it is set 300 * HZ jiffies ahead.
        key_gc_next_run = when;
        mod_timer(&key_gc_timer, jiffies + (unsigned long)(when - now) * HZ);
    }
}

void key_gc_schedule_links() {
    __atomic_fetch_or(&key_gc_flags, 1ul << KEY_GC_KEY_EXPIRED, __ATOMIC_SEQ_CST);
    schedule_work(&key_gc_work);
}

void key_gc_remove_type(key_type_record* ktype) {
    // The type is stored before the flags that make the worker look at it. There is one slot, so
    // two removals must not overlap, and the caller must be able to sleep.
    key_gc_dead_keytype = ktype;
    __atomic_fetch_or(&key_gc_flags, (1ul << KEY_GC_REAPING_KEYTYPE) | (1ul << KEY_GC_REAP_KEYTYPE), __ATOMIC_SEQ_CST);
    schedule_work(&key_gc_work);
    wait_event(key_gc_removal_wq, !(READ_ONCE(key_gc_flags) & (1ul << KEY_GC_REAPING_KEYTYPE)));
    key_gc_dead_keytype = nullptr;
}

static bool test_and_clear(unsigned long* w, int bit) {
    return __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_SEQ_CST) & (1ul << bit);
}

#define KEY_GC_REAP_AGAIN 0x01
#define KEY_GC_REAPING_LINKS 0x02
#define KEY_GC_SET_TIMER 0x04
#define KEY_GC_REAPING_DEAD_1 0x10
#define KEY_GC_REAPING_DEAD_2 0x20
#define KEY_GC_REAPING_DEAD_3 0x40
#define KEY_GC_FOUND_DEAD_KEY 0x80

static void key_gc_worker(work_item*) {
    LIST_HEAD(graveyard);
    unsigned state = key_gc_state;
    key_type_record* dead = key_gc_dead_keytype;
    // The shift moves a removal on by one phase: 0x10 becomes 0x20, 0x20 becomes 0x40, and the
    // mask drops a finished 0x40.
    state = (state << 1) & (KEY_GC_REAPING_DEAD_2 | KEY_GC_REAPING_DEAD_3);
    if (test_and_clear(&key_gc_flags, KEY_GC_KEY_EXPIRED)) state |= KEY_GC_REAPING_LINKS;
    if (test_and_clear(&key_gc_flags, KEY_GC_REAP_KEYTYPE)) state |= KEY_GC_REAPING_DEAD_1;
    s64 limit = key_now();
    s64 new_timer = KEY_EXPIRY_NONE;
    // Keyrings to prune are taken one at a time with a reference, since
    // pruning sleeps.
    key_record* prune = nullptr;
    spin_lock(&key_serial_lock);
    rb_tree_node* cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key_record* key = container_of(cursor, key_record, serial_node);
        // Step on before the key may be erased, since its node can't be followed afterwards.
        cursor = rb_next(cursor);
        if (!key_flag(key, KEY_FLAG_FINAL_PUT)) {
            rb_erase(&key->serial_node, &key_serial_tree);
            list_add_tail(&key->graveyard_link, &graveyard);
            state |= KEY_GC_REAP_AGAIN;
            continue;
        }
        if ((state & KEY_GC_REAPING_DEAD_1) && key->index_key.type == dead) {
            __atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_DEAD, __ATOMIC_SEQ_CST);
            key->perm = 0;
            state |= KEY_GC_FOUND_DEAD_KEY;
            continue;
        }
        if ((state & KEY_GC_REAPING_DEAD_1) && key->index_key.type == &key_type_keyring)
            keyring_drop_dead_restriction(key, dead);
        s64 expiry = key->expiry;
        if (expiry != KEY_EXPIRY_NONE) {
            // Expired keys stay for the delay unless their type is reaped at once. With limit 1000
            // and delay 300, an expiry of 900 still counts (1200 > 1000) and leads to a run at
            // 1200; one of 600 sets no timer.
            s64 eff = expiry;
            if (!(key->index_key.type->flags & KEY_TYPE_INSTANT_REAP)) eff += key_gc_delay;
            if (eff > limit && expiry < new_timer) new_timer = expiry;
        }
        if ((state & KEY_GC_REAPING_DEAD_2) && key->index_key.type == dead) state |= KEY_GC_FOUND_DEAD_KEY;
        if ((state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && key->index_key.type == &key_type_keyring &&
            refcount_inc_not_zero(&key->usage)) {
            spin_unlock(&key_serial_lock);
            key_put(prune);
            keyring_prune_dead_links(key, limit);
            // The reference is held until the next keyring is pruned or the walk ends, so this
            // node is still valid when the walk resumes from it.
            prune = key;
            spin_lock(&key_serial_lock);
            // The tree may have changed: resume after this keyring.
            cursor = rb_next(&key->serial_node);
            continue;
        }
        if ((state & KEY_GC_REAPING_DEAD_3) && key->index_key.type == dead) {
            // Taking the semaphore can sleep, which is not allowed under the spinlock.
            spin_unlock(&key_serial_lock);
            down_write(&key->sem);
            key->index_key.type = &key_type_dead;
            if (dead->destroy) dead->destroy(key);
            memset(&key->payload, 0xbd, sizeof(key->payload));
            up_write(&key->sem);
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);
    key_put(prune);
    if (new_timer != KEY_EXPIRY_NONE) key_gc_schedule_at(new_timer + key_gc_delay);
    // Waits for RCU readers that may still see the unlinked keys. In phase 2 it also lets readers
    // of the dead type's payloads finish before phase 3 destroys them.
    if ((state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard)) synchronize_rcu();
    while (!list_empty(&graveyard)) {
        key_record* key = list_first_entry(&graveyard, key_record, graveyard_link);
        list_del(&key->graveyard_link);
        key_free_record(key);
    }
    // A phase that found keys of the type asks for another run, where the shift moves it on. One
    // that found none goes straight to phase 3, so removing an unused type ends in a single run.
    if (state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (state & KEY_GC_FOUND_DEAD_KEY)
            state |= KEY_GC_REAP_AGAIN;
        else {
            state &= ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
            state |= KEY_GC_REAPING_DEAD_3;
        }
    }
    if (state & KEY_GC_REAPING_DEAD_3) {
        // The flag is cleared before the wake-up because key_gc_remove_type tests it on waking and
        // would otherwise sleep on.
        __atomic_fetch_and(&key_gc_flags, ~(1ul << KEY_GC_REAPING_KEYTYPE), __ATOMIC_SEQ_CST);
        wake_up_all(&key_gc_removal_wq);
    }
    key_gc_state = state & ~(KEY_GC_FOUND_DEAD_KEY | KEY_GC_REAP_AGAIN);
    if (state & KEY_GC_REAP_AGAIN) schedule_work(&key_gc_work);
}
