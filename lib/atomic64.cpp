// 64-bit atomics with interrupts masked around each read-modify-write.
#include <orvex/atomic64.h>
#include <orvex/compiler.h>
#include <orvex/irqflags.h>

namespace {

// Runs op(old) -> new with interrupts masked; returns the old value.
template <typename Op> s64 update(atomic64_t* v, Op op) {
    // Masking stops interrupts on the local CPU only, so atomicity here rests on no other CPU
    // changing the counter.
    unsigned long flags;
    local_irq_save(flags);
    s64 old = v->counter;
    v->counter = op(old);
    local_irq_restore(flags);
    return old;
}

}  // namespace

s64 generic_atomic64_read(const atomic64_t* v) {
    unsigned long flags;
    // A 64-bit load can take two instructions on a 32-bit machine, and an interrupt between them
    // could mix halves of two values.
    local_irq_save(flags);
    s64 val = v->counter;
    local_irq_restore(flags);
    return val;
}

void generic_atomic64_set(atomic64_t* v, s64 i) {
    update(v, [i](s64) { return i; });
}

s64 generic_atomic64_fetch_add(s64 i, atomic64_t* v) {
    // Adds as unsigned, so overflow wraps instead of being undefined.
    return update(v, [i](s64 old) { return (s64)((u64)old + (u64)i); });
}
void generic_atomic64_add(s64 i, atomic64_t* v) { generic_atomic64_fetch_add(i, v); }
// Negating through u64 is defined even for the lowest s64 value.
void generic_atomic64_sub(s64 i, atomic64_t* v) { generic_atomic64_fetch_add((s64)(0 - (u64)i), v); }
s64 generic_atomic64_add_return(s64 i, atomic64_t* v) {
    // Derived from the returned old value; reading the counter again could pick up a later change.
    return (s64)((u64)generic_atomic64_fetch_add(i, v) + (u64)i);
}
s64 generic_atomic64_sub_result(s64 i, atomic64_t* v) {
    // With a counter of 10 and i of 3, the fetch returns 10 and the result is 7.
    return (s64)((u64)generic_atomic64_fetch_add((s64)(0 - (u64)i), v) - (u64)i);
}

s64 generic_atomic64_fetch_bit_and(s64 i, atomic64_t* v) {
    return update(v, [i](s64 old) { return old & i; });
}
s64 generic_atomic64_fetch_bit_or(s64 i, atomic64_t* v) {
    return update(v, [i](s64 old) { return old | i; });
}
s64 generic_atomic64_fetch_bit_xor(s64 i, atomic64_t* v) {
    return update(v, [i](s64 old) { return old ^ i; });
}
void generic_atomic64_bit_and(s64 i, atomic64_t* v) { generic_atomic64_fetch_bit_and(i, v); }
void generic_atomic64_bit_or(s64 i, atomic64_t* v) { generic_atomic64_fetch_bit_or(i, v); }
void generic_atomic64_bit_xor(s64 i, atomic64_t* v) { generic_atomic64_fetch_bit_xor(i, v); }

s64 generic_atomic64_cmpxchg(atomic64_t* v, s64 old, s64 newv) {
    // The exchange took place exactly when the returned value equals old; otherwise the same value
    // is written back.
    return update(v, [old, newv](s64 cur) { return cur == old ? newv : cur; });
}

s64 generic_atomic64_swap(atomic64_t* v, s64 newv) {
    return update(v, [newv](s64) { return newv; });
}
