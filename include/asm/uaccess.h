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

// One word from user memory, by a single load whose fault the exception
// table turns into a nonzero answer (the word is then left unset).
static inline int user_word_load(u32* out, const void* src) {
    u32 v;
    int err = 0;
    __asm__ __volatile__(
        "1:  lwz     %0, 0(%2)\n"
        "2:\n"
        "    .pushsection .text.user_word_load_fixup, \"ax\"\n"
        "3:  li      %1, -14\n"
        "    b       2b\n"
        "    .popsection\n"
        "    .pushsection __ex_table, \"a\"\n"
        "    .balign 4\n"
        "    .long   1b - ., 3b - .\n"
        "    .popsection\n"
        : "=&r"(v), "+r"(err)
        : "b"(src)
        : "memory");
    if (!err) *out = v;
    return err;
}
