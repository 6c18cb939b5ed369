// Per-CPU reference counts: gets and puts touch a per-CPU counter while the
// object is live; killing switches to one shared atomic count (after an RCU
// grace period) so that reaching zero can be seen and the release run.
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(percpu_ref* ref);

#define __PERCPU_REF_ATOMIC (1ul << 0)
#define __PERCPU_REF_DEAD (1ul << 1)
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2
#define PERCPU_COUNT_BIAS (1ul << 31)

// Initialisation flags.
#define PERCPU_REF_INIT_ATOMIC (1u << 0)
#define PERCPU_REF_INIT_DEAD (1u << 1)
#define PERCPU_REF_ALLOW_REINIT (1u << 2)

struct percpu_ref_shared {
    atomic_long_t count;
    percpu_ref_func_t* release;
    percpu_ref_func_t* confirm_switch;  // non-null while a switch to atomic is in progress
    bool force_atomic : 1;
    bool allow_reinit : 1;
    rcu_head rcu;
    percpu_ref* ref;
};

struct percpu_ref {
    unsigned long percpu_count_ptr;  // counter address | flag bits
    percpu_ref_shared* data;
};

int percpu_ref_setup(percpu_ref* ref, percpu_ref_func_t* release, unsigned int flags, gfp_t gfp);
void percpu_ref_teardown(percpu_ref* ref);
bool percpu_ref_count_is_zero(percpu_ref* ref);
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t* confirm_kill);
void percpu_ref_return_to_percpu(percpu_ref* ref);
void percpu_ref_revive(percpu_ref* ref);
void percpu_ref_reinit_zero(percpu_ref* ref);
void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu);

static inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter when the reference is in per-CPU mode, else null.
static inline unsigned long* __ref_percpu_counter(percpu_ref* ref) {
    unsigned long v = READ_ONCE(ref->percpu_count_ptr);
    if (v & __PERCPU_REF_ATOMIC_DEAD) return nullptr;
    return (unsigned long*)v;
}

static inline void percpu_ref_get_many(percpu_ref* ref, unsigned long nr) {
    rcu_read_lock();
    if (unsigned long* c = __ref_percpu_counter(ref)) {
        unsigned long flags = arch_local_irq_save();
        *c += nr;
        arch_local_irq_restore(flags);
    } else {
        __atomic_fetch_add(&ref->data->count.counter, nr, __ATOMIC_RELAXED);
    }
    rcu_read_unlock();
}

static inline void percpu_ref_put_many(percpu_ref* ref, unsigned long nr) {
    rcu_read_lock();
    if (unsigned long* c = __ref_percpu_counter(ref)) {
        unsigned long flags = arch_local_irq_save();
        *c -= nr;
        arch_local_irq_restore(flags);
    } else if (__atomic_sub_fetch(&ref->data->count.counter, nr, __ATOMIC_ACQ_REL) == 0) {
        ref->data->release(ref);
    }
    rcu_read_unlock();
}

static inline void percpu_ref_get_one(percpu_ref* ref) { percpu_ref_get_many(ref, 1); }
static inline void percpu_ref_put_one(percpu_ref* ref) { percpu_ref_put_many(ref, 1); }
