// Strict number parsing: 0 on success, -EINVAL for malformed text, -ERANGE
// for a value out of range; the result is stored only on success.  One
// trailing newline is accepted.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
int kstrtoll(const char* s, unsigned int base, long long* res);
int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
int _kstrtol(const char* s, unsigned int base, long* res);
int kstrtouint(const char* s, unsigned int base, unsigned int* res);
int kstrtoint(const char* s, unsigned int base, int* res);
int kstrtou16(const char* s, unsigned int base, u16* res);
int kstrto_short(const char* s, unsigned int base, s16* res);
int kstrtou8(const char* s, unsigned int base, u8* res);
int kstrtos8(const char* s, unsigned int base, s8* res);
int kstrtobool(const char* s, bool* res);

int kstrtoul_from_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned long* res);
int kstrtouint_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned int* res);
int kstrtoull_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned long long* res);
int kstrtobool_from_user(user_ptr<const char> user_s, size_t count, bool* res);

// The radix rule: base 0 picks 16 for "0x" followed by a hex digit, 8 for
// a leading 0, else 10; with base 16 a "0x" is skipped.
const char* parse_base_prefix(const char* s, unsigned int* base);
// Raw digit scanner: characters consumed, KSTRTOX_OVERFLOW set on overflow
// (the value is then all ones).
unsigned int parse_uint_base(const char* s, unsigned int base, unsigned long long* res);
unsigned int parse_uint_base_limited(const char* s, unsigned int base, unsigned long long* res,
                                     size_t max_chars);
}

static inline int kstrtoul(const char* s, unsigned int base, unsigned long* res) {
    return _kstrtoul(s, base, res);
}
static inline int kstrtol(const char* s, unsigned int base, long* res) { return _kstrtol(s, base, res); }
static inline int kstrtos16(const char* s, unsigned int base, s16* res) {
    return kstrto_short(s, base, res);
}
