// Constant-time comparison and byte-wise XOR for the crypto routines.
#pragma once

#include <orvex/types.h>

// 0 when the regions are equal, non-zero otherwise; time depends on size only.
unsigned long __crypto_memneq(const void* a, const void* b, size_t size);
static inline int crypto_memneq(const void* a, const void* b, size_t size) {
    return __crypto_memneq(a, b, size) != 0ul;
}
void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned int len);
static inline void crypto_xor(u8* dst, const u8* src, unsigned int len) { __crypto_xor(dst, dst, src, len); }
