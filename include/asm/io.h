// Device register access: big-endian words in program order.  A sync goes
// before every access; after a load a trap-never that depends on the value
// and an isync make later instructions wait for the load to complete.
#pragma once

#include <orvex/types.h>

// The 8, 16 and 32-bit inline accessors carry the ordering themselves, and the little-endian and
// bit-changing helpers are built on them and inherit it. Pointers are dereferenced as given, so a
// device's physical address has to be mapped before it is used here. The memory clobbers also keep
// the compiler from moving other memory accesses across one of these.
static inline u32 in_be32(const volatile void* addr) {
    u32 v;
    // The %U and %X modifiers add the u or x suffix that matches the address form the compiler
    // picks for the operand.
    __asm__ __volatile__("sync\n\tlwz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync"
                         : "=r"(v) : "m"(*(const volatile u32*)addr) : "memory");
    return v;
}

static inline void out_be32(volatile void* addr, u32 v) {
    // Nothing waits after the store, so this may return before the device has seen it; the sync
    // opening the next access keeps the two in order.
    __asm__ __volatile__("sync\n\tstw%U0%X0 %1,%0" : "=m"(*(volatile u32*)addr) : "r"(v) : "memory");
}

static inline u16 in_be16(const volatile void* addr) {
    u16 v;
    __asm__ __volatile__("sync\n\tlhz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync"
                         : "=r"(v) : "m"(*(const volatile u16*)addr) : "memory");
    return v;
}

static inline void out_be16(volatile void* addr, u16 v) {
    __asm__ __volatile__("sync\n\tsth%U0%X0 %1,%0" : "=m"(*(volatile u16*)addr) : "r"(v) : "memory");
}

static inline u8 in_8(const volatile void* addr) {
    u8 v;
    __asm__ __volatile__("sync\n\tlbz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync"
                         : "=r"(v) : "m"(*(const volatile u8*)addr) : "memory");
    return v;
}

static inline void out_8(volatile void* addr, u8 v) {
    __asm__ __volatile__("sync\n\tstb%U0%X0 %1,%0" : "=m"(*(volatile u8*)addr) : "r"(v) : "memory");
}

// Little-endian registers: the same accesses with the bytes swapped.
static inline u32 in_le32(const volatile void* addr) { return __builtin_bswap32(in_be32(addr)); }
// 0x11223344 goes out as the big-endian word 0x44332211, which puts 0x44 at the lowest address.
static inline void out_le32(volatile void* addr, u32 v) { out_be32(addr, __builtin_bswap32(v)); }
static inline u16 in_le16(const volatile void* addr) { return __builtin_bswap16(in_be16(addr)); }
static inline void out_le16(volatile void* addr, u16 v) { out_be16(addr, __builtin_bswap16(v)); }

// The load and the store are separate accesses, so callers must keep other writers of the register
// out in between, interrupt handlers included.
static inline void setbits32(volatile void* addr, u32 bits) { out_be32(addr, in_be32(addr) | bits); }
// Clearing 0x30 in a register that reads 0xf0 writes back 0xc0.
static inline void clrbits32(volatile void* addr, u32 bits) { out_be32(addr, in_be32(addr) & ~bits); }

extern "C" {
void* ioremap(phys_addr_t addr, unsigned long size);
void* ioremap_uncached(phys_addr_t addr, unsigned long size);
void* ioremap_write_through(phys_addr_t addr, unsigned long size);
void* ioremap_with_flags(phys_addr_t addr, unsigned long size, unsigned long flags);
void* __ioremap_caller(phys_addr_t addr, unsigned long size, unsigned long flags, void* caller);
void iounmap(volatile void* addr);
void _memcpy_fromio(void* dest, const volatile void* src, size_t n);
void _memcpy_toio(volatile void* dest, const void* src, size_t n);
}
