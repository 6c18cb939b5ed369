// Fixed-size integer types and the kernel's basic scalar types.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Names the scalar types and stops the build where the sizes they assume do not hold.
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef long ssize_t;
typedef unsigned long uintptr;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef long long loff_t;
typedef unsigned int gfp_t;

// Equal sizes let uintptr, an unsigned long, hold any pointer without losing bits.
static_assert(sizeof(long) == 4 && sizeof(void*) == 4, "32-bit target");
static_assert(sizeof(long long) == 8, "64-bit long long");
