// String copies in the general allocator.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/string.h>

// Linker symbols of the image; programs without them (the unit tests)
// have no read-only kernel data.
extern "C" char __start_rodata[] __attribute__((weak)), __end_rodata[] __attribute__((weak));

static bool in_rodata(const void* p) {
    unsigned long start = (unsigned long)__start_rodata, end = (unsigned long)__end_rodata;
    __asm__("" : "+r"(start), "+r"(end));  // weak symbols may be 0: keep the test
    return start && (unsigned long)p >= start && (unsigned long)p < end;
}

char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)kmalloc(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}

const char* kstrdup_const(const char* s, gfp_t gfp) { return in_rodata(s) ? s : kstrdup(s, gfp); }

void kfree_const(const void* x) {
    if (!in_rodata(x)) kfree(x);
}

void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp) {
    void* p = kmalloc_for_caller(len, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (p) memcpy(p, src, len);
    return p;
}

// A copy of user memory in a new allocation, or an error pointer.
void* memdup_user(const void* src, size_t len) {
    void* p = kmalloc_for_caller(len, GFP_USER | __GFP_NOWARN, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strnlen(s, max);
    char* p = (char*)kmalloc_for_caller(n + 1, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
    if (!s) return nullptr;
    char* p = (char*)kmalloc_for_caller(len + 1, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return nullptr;
    memcpy(p, s, len);
    p[len] = 0;
    return p;
}

// A product that overflows asks for the largest size, which fails.
void* kmemdup_array(const void* src, size_t count, size_t size, gfp_t gfp) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) bytes = ~(size_t)0;
    return kmemdup_noprof(src, bytes, gfp);
}

// A user buffer of len bytes with a terminator added.
char* user_buffer_dup_terminated(const void* src, size_t len) {
    if ((long)len < 0) return (char*)ERR_PTR(-EFAULT);
    char* p = (char*)kmalloc_for_caller(len + 1, GFP_USER | __GFP_NOWARN, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return (char*)ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return (char*)ERR_PTR(-EFAULT);
    }
    p[len] = 0;
    return p;
}

void* vmemdup_user(const void* src, size_t len) {
    if ((long)len < 0) return ERR_PTR(-EFAULT);
    void* p = kvmalloc(len, GFP_USER);
    if (!p) return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kvfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char* strndup_user(const char* s, long n) {
    long length = measure_user_string_bounded(s, n + 1);
    if (!length) return (char*)ERR_PTR(-EFAULT);
    if (length > n) return (char*)ERR_PTR(-EINVAL);
    char* p = (char*)memdup_user(s, (size_t)length);
    if (IS_ERR(p)) return p;
    p[length - 1] = 0;
    return p;
}
