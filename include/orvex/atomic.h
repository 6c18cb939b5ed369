// 32-bit atomic counters (load-reserve / store-conditional loops).
#pragma once

#include <orvex/compiler.h>

// Wraps a plain word in a struct, so that ordinary arithmetic on the counter does not compile, and
// builds its helpers on the compiler's __atomic functions. The fetch forms return the value before
// the change and the return forms the value after it. Read-modify-write calls are sequentially
// consistent unless named release or relaxed, while read and set are single accesses that order
// nothing around them.
struct atomic_t {
    int counter;
};

#define ATOMIC_INIT(i) atomic_t{(i)}

static __always_inline int atomic_read(const atomic_t* v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_set(atomic_t* v, int i) { WRITE_ONCE(v->counter, i); }
static __always_inline int atomic_fetch_add(int i, atomic_t* v) {
    return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);
}
static __always_inline int atomic_fetch_sub(int i, atomic_t* v) {
    return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);
}
// Earlier accesses stay before the decrement, but nothing is acquired: a caller that gets 1 back,
// and so dropped the last count, needs an acquire barrier before tearing the object down.
static __always_inline int atomic_fetch_sub_release(int i, atomic_t* v) {
    return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELEASE);
}
static __always_inline int atomic_add_return(int i, atomic_t* v) {
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static __always_inline int atomic_sub_return(int i, atomic_t* v) {
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static __always_inline void atomic_add(int i, atomic_t* v) { (void)atomic_fetch_add(i, v); }
static __always_inline void atomic_sub(int i, atomic_t* v) { (void)atomic_fetch_sub(i, v); }
static __always_inline void atomic_inc(atomic_t* v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t* v) { atomic_sub(1, v); }
static __always_inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
static __always_inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
// True only for the call that brings the counter to exactly 0: from 1 it returns true, from 0 it
// stores -1 and returns false.
static __always_inline bool atomic_dec_and_test(atomic_t* v) { return atomic_sub_return(1, v) == 0; }
static __always_inline int atomic_xchg(atomic_t* v, int i) {
    return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
// Returns the value found; stores `newv` only when it was `old`.
static __always_inline int atomic_cmpxchg(atomic_t* v, int old, int newv) {
    // On failure the builtin writes the value found into the local old, and on success old already
    // equals it, so returning old is right both ways. With counter 5 and old 3, nothing is stored
    // and 5 is returned.
    __atomic_compare_exchange_n(&v->counter, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
// On failure *old is updated to the value found.
static __always_inline bool atomic_try_cmpxchg(atomic_t* v, int* old, int newv) {
    return __atomic_compare_exchange_n(&v->counter, old, newv, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
// Atomic on the counter alone: it must not be used to publish or to claim other data.
static __always_inline bool atomic_try_cmpxchg_relaxed(atomic_t* v, int* old, int newv) {
    return __atomic_compare_exchange_n(&v->counter, old, newv, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}
// Adds one unless the counter is 0 (an object already on its way out);
// tells whether it did.
static __always_inline bool atomic_inc_not_zero(atomic_t* v) {
    int c = atomic_read(v);
    do {
        // Tested again on each pass, because a failed exchange reloads c. If c was read as 1 and
        // another CPU then drops the counter to 0, the exchange fails, c becomes 0 and the object
        // is not revived.
        if (!c) return false;
    } while (!atomic_try_cmpxchg(v, &c, c + 1));
    return true;
}

// A machine word updated with compare-and-swap (32 bits on this processor).
struct atomic_long_t {
    unsigned long counter;
};
static __always_inline unsigned long atomic_long_read(const atomic_long_t* v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_long_set(atomic_long_t* v, unsigned long i) { WRITE_ONCE(v->counter, i); }
static __always_inline void atomic_long_inc(atomic_long_t* v) {
    __atomic_fetch_add(&v->counter, 1, __ATOMIC_SEQ_CST);
}
// On failure *old is updated to the value found.
static __always_inline bool atomic_long_try_cmpxchg(atomic_long_t* v, unsigned long* old, unsigned long newv) {
    return __atomic_compare_exchange_n(&v->counter, old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// Takes old by value, so the caller learns only whether the swap happened, not which value was
// found.
static __always_inline bool atomic_long_cmpxchg_ok(atomic_long_t* v, unsigned long old, unsigned long newv) {
    return atomic_long_try_cmpxchg(v, &old, newv);
}
