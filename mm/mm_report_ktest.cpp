// The allocators' reports as the console shows them: flag names in the
// allocation-flag fix-up and the rate limit of the failure report.
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

KTEST(mm_report, invalid_gfp_bits_are_named) {
    ktest_log_text seen[] = {
        {"Unexpected gfp: 0x2 (__GFP_HIGHMEM). Fixing up to gfp: 0xcc0 (GFP_KERNEL). Fix your code!", 0},
        // The slab path adds its own bits to the corrected mask.
        {"Unexpected gfp: 0x4 (GFP_DMA32). Fixing up to gfp: 0x82820 (GFP_ATOMIC|__GFP_NOWARN|__GFP_NOMEMALLOC)", 0},
    };
    ktest_log_watch(seen, 2);
    // A large kmalloc, and the first slab of a new cache.
    void* big = kmalloc(10000, GFP_KERNEL | __GFP_HIGHMEM);
    kmem_cache* c = kmem_cache_create("ktest-gfp", 48, 0, SLAB_NO_MERGE, nullptr);
    void* obj = c ? kmem_cache_alloc(c, GFP_ATOMIC | __GFP_DMA32) : nullptr;
    ktest_log_unwatch();
    KT_CHECK(big != nullptr);
    KT_CHECK(obj != nullptr);
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(seen[1].seen >= 1u);
    kfree(big);
    if (obj) kmem_cache_free(c, obj);
    if (c) kmem_cache_destroy(c);
}

KTEST(mm_report, allocation_failure_report_once_per_ten_seconds) {
    char text[80];
    snprintf(text, sizeof(text), "%s: ktest failure, mode:0xcc0(GFP_KERNEL), nodemask=(null)", current->comm);
    ktest_log_text seen[] = {{text, 0}};
    // Past any earlier report's interval, so the first one below prints.
    jiffies = jiffies + 10 * HZ + 1;
    ktest_log_watch(seen, 1);
    warn_alloc(GFP_KERNEL, nullptr, "ktest %s", "failure");
    warn_alloc(GFP_KERNEL, nullptr, "ktest %s", "failure");
    KT_CHECK_EQ(seen[0].seen, 1u);
    jiffies = jiffies + 10 * HZ;
    warn_alloc(GFP_KERNEL, nullptr, "ktest %s", "failure");
    KT_CHECK_EQ(seen[0].seen, 1u);
    jiffies = jiffies + 1;
    warn_alloc(GFP_KERNEL, nullptr, "ktest %s", "failure");
    KT_CHECK_EQ(seen[0].seen, 2u);
    // Requests that ask for silence never print.
    jiffies = jiffies + 10 * HZ + 1;
    warn_alloc(GFP_KERNEL | __GFP_NOWARN, nullptr, "ktest %s", "failure");
    KT_CHECK_EQ(seen[0].seen, 2u);
    ktest_log_unwatch();
}
