/*
 * Switches swap areas on and off; a priority sits in the low 15 bits, so 5 is passed as
 * SWAP_FLAG_PREFER | 5.
 */
#pragma once
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#ifdef __cplusplus
extern "C" {
#endif
int swapon(const char* path, int flags);
int swapoff(const char* path);
#ifdef __cplusplus
}
#endif
