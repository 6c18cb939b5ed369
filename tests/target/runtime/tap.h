// A tiny test framework for pure kernel code running on the target
// processor under the user-mode emulator.  Results are reported in TAP on
// descriptor 1; the exit status is the number of failed cases (capped).
//
//   TEST(bitmap, find_first) {
//       CHECK(find_first_bit(map, 64) == 3);
//       CHECK_EQ(x, 42u);
//   }
#pragma once

#include <stddef.h>
#include <stdint.h>

struct tap_case {
    const char* suite;
    const char* name;
    void (*fn)();
};

#define TAP_CAT2(a, b) a##b
#define TAP_CAT(a, b) TAP_CAT2(a, b)

#define TEST(suite, name)                                                       \
    static void TAP_CAT(tap_fn_##suite##_, name)();                             \
    __attribute__((section("tap_cases"), used, aligned(4)))                    \
    static const tap_case TAP_CAT(tap_case_##suite##_, name) = {               \
        #suite, #name, TAP_CAT(tap_fn_##suite##_, name)};                       \
    static void TAP_CAT(tap_fn_##suite##_, name)()

extern "C" {
void tap_fail(const char* file, int line, const char* expr);
void tap_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tap_write(const char* s, size_t len);
// A small allocator over a static arena, for code under test that needs
// memory (through whatever allocation shim the test provides).
void* test_alloc(size_t size);
void test_free(void* p);
size_t test_alloc_in_use();
// Deterministic pseudo-random numbers for randomized model tests.
uint32_t test_random();
void test_srandom(uint64_t seed);
}

#define CHECK(expr)                                                             \
    do {                                                                        \
        if (!(expr)) tap_fail(__FILE__, __LINE__, #expr);                        \
    } while (0)

// Compares two integers (or pointers) and prints both values on failure.
#define CHECK_EQ(a, b)                                                          \
    do {                                                                        \
        auto tap_a_ = (a);                                                      \
        auto tap_b_ = (b);                                                      \
        if (!(tap_a_ == tap_b_)) {                                              \
            tap_fail(__FILE__, __LINE__, #a " == " #b);                          \
            tap_diag("  left:  0x%llx (%lld)", (unsigned long long)tap_a_, (long long)tap_a_); \
            tap_diag("  right: 0x%llx (%lld)", (unsigned long long)tap_b_, (long long)tap_b_); \
        }                                                                       \
    } while (0)

// Compares two NUL-terminated strings.
#define CHECK_STREQ(a, b)                                                       \
    do {                                                                        \
        const char* tap_a_ = (a);                                               \
        const char* tap_b_ = (b);                                               \
        if (!tap_streq(tap_a_, tap_b_)) {                                       \
            tap_fail(__FILE__, __LINE__, #a " == " #b);                          \
            tap_diag("  left:  \"%s\"", tap_a_ ? tap_a_ : "(null)");              \
            tap_diag("  right: \"%s\"", tap_b_ ? tap_b_ : "(null)");              \
        }                                                                       \
    } while (0)

static inline bool tap_streq(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
