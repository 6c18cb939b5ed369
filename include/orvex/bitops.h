// Single-bit operations on arrays of 32-bit words (bit i is bit i % 32 of
// word i / 32).  The double-underscore forms are not atomic: callers hold the
// lock that protects the word.
#pragma once

#include <orvex/types.h>

#define BITS_PER_LONG 32
#define BIT(n) (1ul << (n))
#define BIT_WORD(n) ((n) / BITS_PER_LONG)
#define BIT_MASK(n) (1ul << ((n) % BITS_PER_LONG))
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)

static inline void __set_bit(unsigned int nr, unsigned long* addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
static inline void __clear_bit(unsigned int nr, unsigned long* addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
static inline bool test_bit(unsigned int nr, const unsigned long* addr) {
    return addr[BIT_WORD(nr)] & BIT_MASK(nr);
}
static inline bool __test_and_set_bit(unsigned int nr, unsigned long* addr) {
    bool old = test_bit(nr, addr);
    __set_bit(nr, addr);
    return old;
}
static inline bool __test_and_clear_bit(unsigned int nr, unsigned long* addr) {
    bool old = test_bit(nr, addr);
    __clear_bit(nr, addr);
    return old;
}

// The atomic forms, for words that several contexts change without a lock.
static inline void set_bit(unsigned int nr, unsigned long* addr) {
    __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(unsigned int nr, unsigned long* addr) {
    __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline bool test_and_set_bit(unsigned int nr, unsigned long* addr) {
    return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_clear_bit(unsigned int nr, unsigned long* addr) {
    return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

// Index of the lowest / highest set bit of a non-zero word.
static inline unsigned int __ffs(unsigned long word) { return (unsigned int)__builtin_ctzl(word); }
static inline unsigned int __fls(unsigned long word) { return 31u - (unsigned int)__builtin_clzl(word); }
static inline u32 rol32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
static inline u32 ror32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
static inline unsigned int hweight32(u32 w) { return (unsigned int)__builtin_popcount(w); }
