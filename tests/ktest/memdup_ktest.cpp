// Copies into new allocations: of kernel memory, and of user memory with
// its errors.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "user_program.h"

KTEST(memdup, kernel_and_user_copies) {
    static const char text[] = "orvex";
    char* k = (char*)kmemdup(text, sizeof(text), GFP_KERNEL);
    KT_ASSERT(k != nullptr);
    KT_CHECK_STREQ(k, "orvex");
    kfree(k);
    u32* d = ktest_user::data();
    for (int i = 0; i < 4; i++) d[i] = 0x01020304u * (u32)(i + 1);
    void* user = ktest_user::map_data_for_kernel();
    u32* copy = (u32*)memdup_user(user, 16);
    KT_ASSERT(!IS_ERR(copy));
    KT_CHECK(!memcmp(copy, d, 16));
    kfree(copy);
    KT_CHECK_EQ(PTR_ERR(memdup_user((const void*)0xb0000000, 16)), (long)-EFAULT);  // kernel space
    ktest_user::unmap_data_for_kernel();
}
