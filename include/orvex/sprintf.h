// Formatted output into bounded buffers, formatted input, and the old
// number parsers without error reporting.
#pragma once

#include <stdarg.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

// The argument of "%pV": a nested format and its argument list.
struct va_format {
    const char* fmt;
    va_list* va;
};

extern "C" {
// Writes at most size bytes including the NUL; returns the length the whole
// output needs.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
// Return the number of characters actually written (at most size - 1).
int vsnprintf_clamped(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vsprintf(char* buf, const char* fmt, va_list args) __printf(2, 0);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
// Right-aligns num in width with spaces, no NUL; 0 when it does not fit.
int decimal_to_text(char* buf, size_t size, unsigned long long num, unsigned width);

// Newly allocated formatted strings (kfree them), or null.
char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);
// As kvasprintf, but a format without conversions, or "%s" alone, yields a
// kstrdup_const of the text (free with kfree_const).
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);

int sscanf(const char* text, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
int vsscanf_args(const char* text, const char* fmt, va_list args) __attribute__((format(scanf, 2, 0)));

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_text_to_u64(const char* cp, char** endp, unsigned int base);
long long simple_text_to_s64(const char* cp, char** endp, unsigned int base);
unsigned long long simple_text_to_u64_limited(const char* cp, char** endp, unsigned int base,
                                              size_t max_chars);
long long simple_text_to_s64_limited(const char* cp, char** endp, unsigned int base,
                                     size_t max_chars);

// Pointer hashing: the key arrives once the random generator is seeded.
void vsprintf_hash_pointers_init();
// Boot options "hash_pointers=", "no_hash_pointers", "debug_boot_weak_hash".
int hash_pointers_mode_parse(const char* value);
int no_hash_pointers_option(const char* value);
int debug_boot_weak_hash_option(const char* value);
// Applies the chosen mode during memory set-up; logs the notice when
// addresses will be printed unhashed.
void hash_pointers_finalize(bool slab_debug);
}

extern int kptr_restrict;
