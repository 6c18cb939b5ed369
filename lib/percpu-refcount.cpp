// Per-CPU reference counts: mode switches under one switch lock, the fold
// of the per-CPU sum into the shared count after a grace period, kill,
// revive and teardown.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/percpu-refcount.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
atomic_t underflows;

unsigned long* percpu_count_ptr(percpu_ref* ref) {
    // The counter is allocated with alignment 4, which leaves the low address bits free to carry
    // the mode flags; they must be masked off before the pointer is used.
    return (unsigned long*)(ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_noop_confirm_switch(percpu_ref*) {}

void percpu_ref_free_percpu(percpu_ref* ref) {
    unsigned long* c = percpu_count_ptr(ref);
    if (!c) return;
    // A pending switch still has to read this counter in its RCU callback.
    WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
    free_percpu(c);
    ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void __percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t* confirm_switch) {
    // Already atomic: the confirmation runs at once, with the switch lock held and interrupts off,
    // so the callback must neither sleep nor take that lock.
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch) confirm_switch(ref);
        return;
    }
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    // The reference keeps the object until the switch is confirmed.
    ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    percpu_ref_get_one(ref);
    call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref* ref) {
    unsigned long* c = percpu_count_ptr(ref);
    // The counter is gone once a ref without allow_reinit has finished switching to atomic, so
    // such a ref cannot return to per-CPU mode.
    BUG_ON(!c);
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) return;
    if (WARN_ON_ONCE(!ref->data->allow_reinit)) return;
    // The order matters: the bias keeps the shared count away from zero while references are
    // counted per CPU, and the release store makes the zeroed counter visible before the cleared
    // flag.
    __atomic_fetch_add(&ref->data->count.counter, PERCPU_COUNT_BIAS, __ATOMIC_RELAXED);
    *c = 0;
    __atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

// Called with the switch lock held (interrupts off).
void __percpu_ref_switch_mode(percpu_ref* ref, percpu_ref_func_t* confirm_switch, unsigned long* flags) {
    // One switch at a time: wait for one in progress, without the lock.
    while (ref->data->confirm_switch) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
        wait_event(percpu_ref_switch_waitq, !ref->data->confirm_switch);
        // The saved state goes back through the pointer because the caller unlocks with it. The
        // loop then tests again, since another switch may have begun while the lock was free.
        spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
    }
    if (ref->data->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_setup(percpu_ref* ref, percpu_ref_func_t* release, unsigned int flags, gfp_t gfp) {
    unsigned long start_count = 0;
    ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), 4, gfp);
    if (!ref->percpu_count_ptr) return -ENOMEM;
    *(unsigned long*)ref->percpu_count_ptr = 0;
    percpu_ref_shared* data = (percpu_ref_shared*)kzalloc(sizeof(*data), gfp);
    if (!data) {
        free_percpu((void*)ref->percpu_count_ptr);
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
    // The count starts at PERCPU_COUNT_BIAS + 1 in per-CPU mode, at 1 for INIT_ATOMIC alone and at
    // 0 with INIT_DEAD. Both flags force allow_reinit, so the counter survives for a later switch
    // to per-CPU mode.
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        data->allow_reinit = true;
    } else {
        start_count += PERCPU_COUNT_BIAS;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;
    atomic_long_set(&data->count, start_count);
    data->release = release;
    data->confirm_switch = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

void percpu_ref_teardown(percpu_ref* ref) {
    percpu_ref_free_percpu(ref);
    if (!ref->data) return;
    percpu_ref_shared* data;
    {
        spinlock_irqsave_guard g(&percpu_ref_switch_lock);
        data = ref->data;
        // The remaining count moves into the bits above the flags, so percpu_ref_count_is_zero can
        // still answer once data is gone. It takes the same lock and therefore sees either data or
        // the saved count.
        ref->percpu_count_ptr |= atomic_long_read(&data->count) << __PERCPU_REF_FLAG_BITS;
        ref->data = nullptr;
    }
    kfree(data);
}

bool percpu_ref_count_is_zero(percpu_ref* ref) {
    if (__ref_percpu_counter(ref)) return false;
    spinlock_irqsave_guard g(&percpu_ref_switch_lock);
    unsigned long count = ref->data ? atomic_long_read(&ref->data->count)
                                    : ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
    return count == 0;
}

void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu) {
    percpu_ref_shared* data = container_of(rcu, percpu_ref_shared, rcu);
    percpu_ref* ref = data->ref;
    // From a shared count of BIAS + 2, switch reference included, a per-CPU sum of 3 adds 3 - BIAS
    // and leaves 5. If more puts than gets landed here, the sum has wrapped, and the modular
    // addition still comes out right.
    unsigned long count = *percpu_count_ptr(ref);
    // The per-CPU sum and the bias leave together in one addition.
    long now = (long)__atomic_add_fetch(&data->count.counter, count - PERCPU_COUNT_BIAS, __ATOMIC_ACQ_REL);
    if (WARN_ONCE(now <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic", data->release, now) &&
        atomic_inc_return(&underflows) <= 3) {
        pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
               "percpu_ref_switch_to_atomic_rcu");
        pr_err("percpu_ref shared data at %p: count %ld release %ps\n", data, now, data->release);
    }
    data->confirm_switch(ref);
    // Cleared after the callback returns, because waiters take null to mean finished, and before
    // percpu_ref_free_percpu, which warns while it is set.
    data->confirm_switch = nullptr;
    wake_up_all(&percpu_ref_switch_waitq);
    if (!data->allow_reinit) percpu_ref_free_percpu(ref);
    // Drops the reference taken for the switch.
    percpu_ref_put_one(ref);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t* confirm_kill) {
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %ps!",
              "percpu_ref_kill_and_confirm", ref->data->release);
    // Set before the mode call, which reads this flag to choose atomic mode.
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill, &flags);
    // Drops the initial reference. If a switch was just queued, its own reference and the bias are
    // still in the shared count.
    percpu_ref_put_one(ref);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_return_to_percpu(percpu_ref* ref) {
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    // A ref that is marked dead stays atomic even so; it needs percpu_ref_revive to leave that
    // state.
    ref->data->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_revive(percpu_ref* ref) {
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
    WARN_ON_ONCE(__ref_percpu_counter(ref) != nullptr);
    // Must precede the mode call, which would otherwise pick atomic again. The get below replaces
    // the reference that the kill dropped.
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    percpu_ref_get_one(ref);
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit_zero(percpu_ref* ref) {
    // This only warns; the revive goes ahead even if references remain.
    WARN_ON_ONCE(!percpu_ref_count_is_zero(ref));
    percpu_ref_revive(ref);
}
