// Slab caches under /sys/kernel/slab: a cache with a constructor under its
// own name, mergeable caches under their unique names with links from
// every name mapped to them, and the writable tunables.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../fs/sysfs/sysfs_ktest.h"

namespace {
char buf[256];
void ktest_ctor(void* p) { memset(p, 0, 8); }
}  // namespace

KTEST(slub_sysfs, names_links_and_tunables) {
    KT_ASSERT(ktest_mount_sysfs());
    // The kmalloc caches are merge targets, named by flags and slot size.
    static const struct {
        const char* link;
        const char* target;
    } links[] = {{"/sys/kernel/slab/kmalloc-64", ":0000064"}, {"/sys/kernel/slab/kmalloc-rcl-128", ":a-0000128"}};
    for (auto& l : links) {
        KT_CHECK(ktest_sysfs_readlink(l.link, buf, sizeof(buf)) > 0);
        KT_CHECK_STREQ(buf, l.target);
    }
    // A cache whose unique name an older one of its geometry took is
    // listed under its own name.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/kernel/slab/kmalloc-32", buf, sizeof(buf)), -EINVAL);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/kmalloc-32/slab_size", buf, sizeof(buf)), 3l);
    KT_CHECK_STREQ(buf, "32\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/:0000064/slab_size", buf, sizeof(buf)), 3l);
    KT_CHECK_STREQ(buf, "64\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/:a-0000128/reclaim_account", buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "1\n");
    KT_CHECK(ktest_sysfs_read("/sys/kernel/slab/:0000064/aliases", buf, sizeof(buf)) > 0);
    long before = simple_strtol(buf, nullptr, 10);

    // A second creator merges into the 64-byte cache and gets a link.
    kmem_cache* plain = kmem_cache_create("ktest_plain64", 64, 0, 0, nullptr);
    KT_ASSERT(plain);
    KT_CHECK(ktest_sysfs_readlink("/sys/kernel/slab/ktest_plain64", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, ":0000064");
    KT_CHECK(ktest_sysfs_read("/sys/kernel/slab/ktest_plain64/aliases", buf, sizeof(buf)) > 0);
    KT_CHECK_EQ(simple_strtol(buf, nullptr, 10), before + 1);

    // A constructor makes a cache of its own, listed under its name.
    kmem_cache* own = kmem_cache_create("ktest_ctor", 100, 0, 0, ktest_ctor);
    KT_ASSERT(own);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/kernel/slab/ktest_ctor", buf, sizeof(buf)), -EINVAL);  // a directory
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest_ctor/object_size", buf, sizeof(buf)), 4l);
    KT_CHECK_STREQ(buf, "100\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest_ctor/aliases", buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "0\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest_ctor/slabs_cpu_partial", buf, sizeof(buf)), 5l);
    KT_CHECK_STREQ(buf, "0(0)\n");
    static const struct {
        const char* file;
        const char* text;
        long result;
    } writes[] = {
        {"/sys/kernel/slab/ktest_ctor/shrink", "0", -EINVAL},   {"/sys/kernel/slab/ktest_ctor/shrink", "1\n", 2},
        {"/sys/kernel/slab/ktest_ctor/cpu_partial", "3", -EINVAL}, {"/sys/kernel/slab/ktest_ctor/cpu_partial", "0", 1},
        {"/sys/kernel/slab/ktest_ctor/min_partial", "7", 1},    {"/sys/kernel/slab/ktest_ctor/min_partial", "x", -EINVAL},
        {"/sys/kernel/slab/ktest_ctor/order", "1", -EACCES},
    };
    for (auto& w : writes) KT_CHECK_EQ(ktest_sysfs_write(w.file, w.text, strlen(w.text)), w.result);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest_ctor/min_partial", buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "7\n");
    kmem_cache_destroy(own);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest_ctor/order", buf, sizeof(buf)), (long)-ENOENT);
    kmem_cache_destroy(plain);
}
