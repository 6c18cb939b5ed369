// Copies between kernel buffers and user memory.  User addresses lie below
// the user limit; a range is accepted only when it lies wholly below it.
#pragma once

#include <orvex/types.h>

#define USER_ADDR_LIMIT 0xafc00000UL

static inline bool user_range_ok(const void* addr, unsigned long n) {
    return n <= USER_ADDR_LIMIT && (unsigned long)addr <= USER_ADDR_LIMIT - n;
}
#define access_ok(addr, n) user_range_ok((addr), (n))

extern "C" {
// Processor routines: each returns the number of bytes NOT copied.
unsigned long user_copy_raw(void* dst, const void* src, unsigned long n);

unsigned long _copy_from_user(void* to, const void* from, unsigned long n);
unsigned long _copy_to_user(void* to, const void* from, unsigned long n);
// Copies to user memory without ever waiting for a fault: 0 or -EFAULT.
long copy_to_user_nofault(void* to, const void* from, size_t n);
// 1 when the user range holds only zero bytes (also for n = 0), 0 when not,
// -EFAULT on a fault or a bad range.
int user_range_is_zeroed(const void* from, size_t n);

// The loops behind strncpy_from_user and strnlen_user.
long copy_user_string_bounded(char* dst, const char* src, long count);
long measure_user_string_bounded(const char* src, long count);
}

static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    return _copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    return _copy_to_user(to, from, n);
}
