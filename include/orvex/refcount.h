// Saturating reference counts.  A misuse (increment from 0, overflow,
// underflow, an unexpected drop to 0) pins the counter at a saturation
// value and warns once, so a bug leaks the object instead of freeing it
// while in use.
#pragma once

#include <orvex/atomic.h>
#include <orvex/compiler.h>
#include <orvex/preempt.h>

struct spinlock_t;
struct mutex;

struct refcount_t {
    atomic_t refs;
};

#define REFCOUNT_INIT(n) refcount_t{ATOMIC_INIT(n)}
#define REFCOUNT_SATURATED ((int)0xc0000000u)

enum refcount_saturation_type {
    REFCOUNT_ADD_NOT_ZERO_OVF,
    REFCOUNT_ADD_OVF,
    REFCOUNT_ADD_UAF,
    REFCOUNT_SUB_UAF,
    REFCOUNT_DEC_LEAK,
};

void refcount_warn_saturate(refcount_t* r, enum refcount_saturation_type t);
bool refcount_dec_if_one(refcount_t* r);
bool refcount_dec_not_one(refcount_t* r);
bool refcount_dec_and_test_slow(refcount_t* r);
bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock);
bool refcount_dec_and_lock_irqoff(refcount_t* r, spinlock_t* lock, unsigned long* flags);
bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock);

static inline void refcount_set(refcount_t* r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t* r) { return (unsigned)atomic_read(&r->refs); }

static inline void refcount_add(int i, refcount_t* r) {
    int old = atomic_fetch_add(i, &r->refs);
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || (int)((unsigned)old + (unsigned)i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
static inline void refcount_inc(refcount_t* r) { refcount_add(1, r); }

static inline bool refcount_add_not_zero(int i, refcount_t* r) {
    int old = atomic_read(&r->refs);
    do {
        if (!old) break;
    } while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, (int)((unsigned)old + (unsigned)i)));
    if (unlikely(old < 0 || (int)((unsigned)old + (unsigned)i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old != 0;
}
static inline bool refcount_inc_not_zero(refcount_t* r) { return refcount_add_not_zero(1, r); }

// True when this dropped the last reference: the caller frees the object.
static inline bool refcount_sub_and_test(int i, refcount_t* r) {
    int old = atomic_fetch_sub_release(i, &r->refs);
    if (old == i) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
    if (unlikely(old < 0 || old - i < 0)) refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}
static inline bool refcount_dec_and_test(refcount_t* r) { return refcount_sub_and_test(1, r); }

// For a caller that knows it does not hold the last reference.
static inline void refcount_dec(refcount_t* r) {
    if (unlikely(atomic_fetch_sub_release(1, &r->refs) <= 1)) refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

// RCU-protected references count from 0 = one reference; the top zones of
// the word mark saturated (0x80000000-0xbfffffff), released
// (0xc0000000-0xfffffffe) and no references (0xffffffff).
struct rcuref_t {
    atomic_t refcnt;
};

#define RCUREF_ONEREF 0x00000000u
#define RCUREF_MAXREF 0x7fffffffu
#define RCUREF_SATURATED 0xa0000000u
#define RCUREF_RELEASED 0xc0000000u
#define RCUREF_DEAD 0xe0000000u
#define RCUREF_NOREF 0xffffffffu

bool rcuref_get_slow(rcuref_t* ref);
bool rcuref_put_slow(rcuref_t* ref, unsigned int cnt);

static inline void rcuref_init(rcuref_t* ref, unsigned int cnt) { atomic_set(&ref->refcnt, (int)(cnt - 1)); }
static inline unsigned int rcuref_read(rcuref_t* ref) {
    unsigned int c = (unsigned)atomic_read(&ref->refcnt);
    return c >= RCUREF_RELEASED ? 0 : c + 1;
}
static inline bool rcuref_get(rcuref_t* ref) {
    if (likely(atomic_add_return(1, &ref->refcnt) >= 0)) return true;
    return rcuref_get_slow(ref);
}
// True when this put dropped the last reference: the caller destroys it.
static inline bool rcuref_put(rcuref_t* ref) {
    preempt_disable();
    int cnt = atomic_sub_return(1, &ref->refcnt);
    bool released = cnt < 0 && rcuref_put_slow(ref, (unsigned)cnt);
    preempt_enable();
    return released;
}
