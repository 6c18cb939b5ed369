// Uncached register access with the ordering the chipset needs: every
// store is followed by sync, every load waits for its data before the next
// instruction is fetched.
#pragma once

#include <orvex/types.h>

static inline u32 in_be32(u32 addr) {
    u32 v;
    __asm__ __volatile__("lwz %0,0(%1); twi 0,%0,0; isync" : "=r"(v) : "b"(addr) : "memory");
    return v;
}

static inline void out_be32(u32 addr, u32 v) {
    __asm__ __volatile__("stw %0,0(%1); sync" : : "r"(v), "b"(addr) : "memory");
}

static inline u16 in_be16(u32 addr) {
    u16 v;
    __asm__ __volatile__("lhz %0,0(%1); twi 0,%0,0; isync" : "=r"(v) : "b"(addr) : "memory");
    return v;
}

static inline void out_be16(u32 addr, u16 v) {
    __asm__ __volatile__("sth %0,0(%1); sync" : : "r"(v), "b"(addr) : "memory");
}
