// Copies between kernel and user memory; each returns the bytes not done.
#pragma once

#include <asm/asm-offsets.h>
#include <orvex/types.h>

extern "C" {
unsigned long user_copy_raw(void* dest, const void* src, unsigned long n);
unsigned long __arch_clear_user(void* dest, unsigned long n);
}

// A source at or above the user limit is clamped to it, so the copy faults
// instead of reading kernel memory.
static inline unsigned long user_copy_from_masked(void* dest, const void* src, unsigned long n) {
    unsigned long s = (unsigned long)src;
    if (s >= TASK_SIZE) s = TASK_SIZE;
    return user_copy_raw(dest, (const void*)s, n);
}

extern "C" {
// One word from user memory by a single load: 0, or -EFAULT (-14) when the
// load faults (the word is then left unset).
int user_word_load(u32* out, const void* src);
}
