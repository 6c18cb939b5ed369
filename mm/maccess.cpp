// Copies that never wait for a page fault.  With the page-fault-disabled
// count raised, a fault on a bad address is not served: the access resumes
// at its exception fix-up and the copy reports -EFAULT.  They are safe
// where sleeping or re-entering the fault handler is not.  (The copy to
// user memory lives with the other user copies in lib/usercopy.cpp.)
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

extern "C" {

long user_read_nofault(void* dst, const void* src, size_t n) {
    if (!user_range_ok(src, n)) return -EFAULT;
    pagefault_disable_count();
    unsigned long left = user_copy_raw(dst, src, n);
    pagefault_enable_count();
    return left ? -EFAULT : 0;
}

long kernel_read_nofault(void* dst, const void* src, size_t n) {
    if (!addr_above_user_limit(src, n)) return -ERANGE;
    pagefault_disable_count();
    unsigned long left = kernel_copy_units(dst, src, n);
    pagefault_enable_count();
    return left ? -EFAULT : 0;
}

long kernel_write_nofault(void* dst, const void* src, size_t n) {
    pagefault_disable_count();
    unsigned long left = kernel_copy_units(dst, src, n);
    pagefault_enable_count();
    return left ? -EFAULT : 0;
}

long kernel_string_read_nofault(char* dst, const void* src, long count) {
    if (count <= 0) return 0;
    if (!addr_above_user_limit(src, (unsigned long)count)) return -ERANGE;
    const char* s = (const char*)src;
    long done = 0;
    pagefault_disable_count();
    for (;;) {
        if (kernel_byte_nofault(dst + done, s + done)) {
            dst[done] = 0;
            pagefault_enable_count();
            return -EFAULT;
        }
        if (!dst[done++] || done == count) break;
    }
    pagefault_enable_count();
    dst[done - 1] = 0;
    return done;
}

void __copy_overflow(int size, unsigned long count) { WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count); }

}
