// Memory utility routines and the overcommit policies.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

extern int sysctl_overcommit_memory;
extern unsigned long sysctl_overcommit_kbytes, sysctl_admin_reserve_kbytes;

KTEST(mm_util, duplication) {
    char* p = kstrndup("abcdef", 3, GFP_KERNEL);
    KT_CHECK_STREQ(p, "abc");
    kfree(p);
    p = kmemdup_nul("xyz!", 3, GFP_KERNEL);
    KT_CHECK_STREQ(p, "xyz");
    kfree(p);
    KT_CHECK(kstrndup(nullptr, 3, GFP_KERNEL) == nullptr);
    KT_CHECK(kmemdup_array("ab", 0x10000, 0x10001, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "hello");
    const char* u = (const char*)ktest_user::kData;
    KT_CHECK_EQ(PTR_ERR(strndup_user(u, 5)), (long)-EINVAL);
    p = strndup_user(u, 6);
    KT_ASSERT(!IS_ERR(p));
    KT_CHECK_STREQ(p, "hello");
    kfree(p);
}

// Strict policy with a 1 MiB limit: 256 pages less the administrator's
// reserve for an unprivileged request.
KTEST(mm_util, strict_overcommit) {
    int policy = sysctl_overcommit_memory;
    unsigned long kbytes = sysctl_overcommit_kbytes, admin = sysctl_admin_reserve_kbytes;
    long before = vm_memory_committed();
    sysctl_overcommit_memory = 2;
    sysctl_overcommit_kbytes = 1024 + (unsigned long)before * 4;
    sysctl_admin_reserve_kbytes = 64;
    KT_CHECK_EQ(vm_commit_limit(), 256ul + (unsigned long)before);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 300, true), -ENOMEM);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 255, false), -ENOMEM);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 239, false), 0);
    KT_CHECK_EQ(vm_memory_committed(), before + 239);
    vm_commit_uncharge(239);
    KT_CHECK_EQ(__vm_enough_memory(nullptr, 255, true), 0);
    vm_commit_uncharge(255);
    sysctl_overcommit_memory = policy;
    sysctl_overcommit_kbytes = kbytes;
    sysctl_admin_reserve_kbytes = admin;
    KT_CHECK_EQ(vm_memory_committed(), before);
}
