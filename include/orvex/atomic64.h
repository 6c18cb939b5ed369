// 64-bit atomics for a processor without 64-bit atomic instructions: each
// operation masks interrupts around a plain update of both words, which
// is all the exclusion this single processor needs.
#pragma once

#include <orvex/types.h>

struct atomic64_t {
    s64 counter;  // high word first
};

#define ATOMIC64_INIT(i) atomic64_t{(i)}

s64 generic_atomic64_read(const atomic64_t* v);
void generic_atomic64_set(atomic64_t* v, s64 i);
void generic_atomic64_add(s64 i, atomic64_t* v);
void generic_atomic64_sub(s64 i, atomic64_t* v);
s64 generic_atomic64_add_return(s64 i, atomic64_t* v);
s64 generic_atomic64_sub_result(s64 i, atomic64_t* v);
s64 generic_atomic64_fetch_add(s64 i, atomic64_t* v);
void generic_atomic64_bit_and(s64 i, atomic64_t* v);
void generic_atomic64_bit_or(s64 i, atomic64_t* v);
void generic_atomic64_bit_xor(s64 i, atomic64_t* v);
s64 generic_atomic64_fetch_bit_and(s64 i, atomic64_t* v);
s64 generic_atomic64_fetch_bit_or(s64 i, atomic64_t* v);
s64 generic_atomic64_fetch_bit_xor(s64 i, atomic64_t* v);
// The old value; stores `newv` only when it equalled `old`.
s64 generic_atomic64_cmpxchg(atomic64_t* v, s64 old, s64 newv);
s64 generic_atomic64_swap(atomic64_t* v, s64 newv);

static inline s64 atomic64_read(const atomic64_t* v) { return generic_atomic64_read(v); }
static inline void atomic64_set(atomic64_t* v, s64 i) { generic_atomic64_set(v, i); }
static inline void atomic64_add(s64 i, atomic64_t* v) { generic_atomic64_add(i, v); }
static inline void atomic64_sub(s64 i, atomic64_t* v) { generic_atomic64_sub(i, v); }
static inline s64 atomic64_add_return(s64 i, atomic64_t* v) { return generic_atomic64_add_return(i, v); }
static inline s64 atomic64_sub_return(s64 i, atomic64_t* v) { return generic_atomic64_sub_result(i, v); }
static inline void atomic64_inc(atomic64_t* v) { generic_atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t* v) { generic_atomic64_sub(1, v); }
static inline s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n) { return generic_atomic64_cmpxchg(v, o, n); }
static inline s64 atomic64_xchg(atomic64_t* v, s64 n) { return generic_atomic64_swap(v, n); }
