// Copies between kernel buffers and user memory.  User addresses lie below
// the user limit (user_ptr.h); a range is accepted only when it lies wholly
// below it.  The copies are declared with the type (user_ptr<T>) and take
// nothing else: a raw pointer handed to one is refused by the deleted forms
// at the end.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

static inline bool user_range_ok(const void* addr, unsigned long n) {
    return n <= USER_ADDR_LIMIT && (unsigned long)addr <= USER_ADDR_LIMIT - n;
}
#define access_ok(addr, n) user_range_ok((addr), (n))

// Kernel memory starts at the user limit.
static inline bool addr_above_user_limit(const void* addr, unsigned long) {
    return (unsigned long)addr >= USER_ADDR_LIMIT;
}

extern "C" {
// Processor routines: each returns the number of bytes NOT copied.
unsigned long user_copy_raw(void* dst, const void* src, unsigned long n);

unsigned long _copy_from_user(void* to, const void* from, unsigned long n);
unsigned long _copy_to_user(void* to, const void* from, unsigned long n);
unsigned long kernel_copy_units(void* dst, const void* src, unsigned long n);
int kernel_byte_nofault(char* dst, const char* src);

// Copies that never wait for a fault: the page-fault-disabled count is
// raised around them, so a bad address ends the copy at its exception
// fix-up.  For code patching, stack and symbol readers, reports and the
// tracing of user memory.  0, -EFAULT, or -ERANGE for a kernel source
// that lies in user space.
long copy_to_user_nofault(void* to, const void* from, size_t n);
long user_read_nofault(void* dst, const void* src, size_t n);
long kernel_read_nofault(void* dst, const void* src, size_t n);
long kernel_write_nofault(void* dst, const void* src, size_t n);
// Bytes copied including the terminating NUL (a string cut at count
// still ends with one), 0 for count <= 0, -ERANGE, or -EFAULT.
long kernel_string_read_nofault(char* dst, const void* src, long count);
// A copy longer than the object it fills: warned about, never done.
void __copy_overflow(int size, unsigned long count);
// 1 when the user range holds only zero bytes (also for n = 0), 0 when not,
// -EFAULT on a fault or a bad range.
int user_range_is_zeroed(const void* from, size_t n);

// The loops behind strncpy_from_user and strnlen_user.
long copy_user_string_bounded(char* dst, const char* src, long count);
long measure_user_string_bounded(const char* src, long count);
}

// A pointer is no user address: make one with user_ptr_from_addr() or
// as_user_ptr() where it enters, never pass a raw one.
unsigned long copy_from_user(void* to, const void* from, unsigned long n) = delete;
unsigned long copy_to_user(void* to, const void* from, unsigned long n) = delete;
template <class V>
int get_user(V& out, const void* from) = delete;
template <class V>
int put_user(const V& value, void* to) = delete;
unsigned long clear_user(void* to, unsigned long n) = delete;
long strncpy_from_user(char* dst, const char* src, long count) = delete;
long strnlen_user(const char* src, long count) = delete;
