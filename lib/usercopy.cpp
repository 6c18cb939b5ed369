// Checked copies between kernel and user memory, over the processor's raw
// copy routine.  A copy to user memory is checked whole against the user
// limit; a copy from it starts at the limit at the latest and stops at the
// first byte that faults, the limit's own unmapped page included, so no
// copy that starts in user memory can run on into kernel memory.
#include <asm/uaccess.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" {

unsigned long _copy_from_user(void* to, const void* from, unsigned long n) {
    user_copy_context_check(__builtin_return_address(0));
    unsigned long left = user_copy_from_masked(to, from, n);
    // Never leave stale kernel data where the user data could not be read.
    if (left) memset((char*)to + (n - left), 0, left);
    return left;
}

unsigned long _copy_to_user(void* to, const void* from, unsigned long n) {
    user_copy_context_check(__builtin_return_address(0));
    if (!user_range_ok(to, n)) return n;
    return user_copy_raw(to, from, n);
}

unsigned long _copy_from_user_keep_rest(void* to, const void* from, unsigned long n) {
    user_copy_context_check(__builtin_return_address(0));
    if (!user_range_ok(from, n)) return n;
    return user_copy_raw(to, from, n);
}

unsigned long _clear_user(void* to, unsigned long n) {
    user_copy_context_check(__builtin_return_address(0));
    if (!user_range_ok(to, n)) return n;
    return __arch_clear_user(to, n);
}

long copy_to_user_nofault(void* to, const void* from, size_t n) {
    unsigned long left = n;
    if (user_range_ok(to, n)) {
        pagefault_disable_count();
        left = user_copy_raw(to, from, n);
        pagefault_enable_count();
    }
    return left ? -EFAULT : 0;
}

int user_range_is_zeroed(const void* from, size_t size) {
    user_copy_context_check(__builtin_return_address(0));
    if (!size) return 1;
    unsigned long align = (unsigned long)from & 3;
    const char* p = (const char*)from - align;
    // Checked before widening: a length near the top would wrap to a tiny one.
    if (!user_range_ok(from, size)) return -EFAULT;
    size += align;

    u32 val;
    if (user_copy_raw(&val, p, 4)) return -EFAULT;
    // The bytes before the range are the most significant ones.
    if (align) val &= 0xffffffffu >> (8 * align);
    while (size > 4) {
        if (val) return 0;
        p += 4;
        size -= 4;
        if (user_copy_raw(&val, p, 4)) return -EFAULT;
    }
    if (size < 4) val &= ~(0xffffffffu >> (8 * size));
    return val == 0;
}

}
