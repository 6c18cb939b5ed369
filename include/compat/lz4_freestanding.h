/* Force-included when lz4.c is compiled: its freestanding mode takes the
 * memory routines as macros.  Fixed-size copies (the unaligned loads and
 * stores of the decoder) go through the compiler's builtin so they stay
 * inline loads and stores; every other copy calls the kernel's memcpy. */
#ifndef ORVEX_LZ4_FREESTANDING_H
#define ORVEX_LZ4_FREESTANDING_H

#include <string.h>

#define LZ4_FREESTANDING 1
#define LZ4_memcpy(dst, src, size) __builtin_memcpy((dst), (src), (size))
#define LZ4_memmove(dst, src, size) memmove((dst), (src), (size))
#define LZ4_memset(dst, c, size) memset((dst), (c), (size))

#endif
