// Backing devices: registration with increasing ids, the "bdi" class
// attributes as a reader and writer see them, and release.
#include <orvex/backing-dev.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../fs/sysfs/sysfs_ktest.h"

// Two devices are taken through their whole life: created, registered, read and written through
// sysfs, unregistered and put. Registering the first one again must return 0 and leave its id and
// name alone. Writing 512 to read_ahead_kb must leave 128 pages of 4 KB in the record, while 101
// for max_ratio is over 100 percent and must be refused with -EINVAL. The name reads "(unknown)"
// before registration and after unregistration, and the puts come last because they free the
// records.
KTEST(backing_dev, register_attributes_and_release) {
    KT_ASSERT(ktest_mount_sysfs());
    backing_dev_info* a = backing_dev_create(0);
    backing_dev_info* b = backing_dev_create(0);
    KT_ASSERT(a && b);
    KT_CHECK_STREQ(bdi_dev_name(a), "(unknown)");
    KT_CHECK_EQ(a->ra_pages, 32ul);
    KT_ASSERT(backing_dev_register(a, "ktest-bdi-%d", 1) == 0);
    KT_ASSERT(backing_dev_register(b, "ktest-bdi-%d", 2) == 0);
    KT_CHECK(b->id > a->id);
    u64 id = a->id;
    KT_CHECK_EQ(backing_dev_register(a, "other"), 0);
    KT_CHECK_EQ(a->id, id);
    KT_CHECK_STREQ(bdi_dev_name(a), "ktest-bdi-1");
    char text[256];
    struct {
        const char* name;
        const char* want;
    } reads[] = {{"/sys/class/bdi/ktest-bdi-1/read_ahead_kb", "128\n"},
                 {"/sys/class/bdi/ktest-bdi-1/max_ratio", "100\n"},
                 {"/sys/class/bdi/ktest-bdi-1/max_ratio_fine", "1000000\n"},
                 {"/sys/class/bdi/ktest-bdi-1/min_ratio", "0\n"},
                 {"/sys/class/bdi/ktest-bdi-1/strict_limit", "0\n"}};
    for (auto& r : reads) {
        long n = ktest_sysfs_read(r.name, text, sizeof(text) - 1);
        KT_CHECK_EQ(n, (long)strlen(r.want));
        if (n > 0) {
            text[n] = 0;
            KT_CHECK_STREQ(text, r.want);
        }
    }
    KT_CHECK_EQ(ktest_sysfs_write("/sys/class/bdi/ktest-bdi-1/read_ahead_kb", "512", 3), 3l);
    KT_CHECK_EQ(a->ra_pages, 128ul);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/class/bdi/ktest-bdi-1/max_ratio", "101", 3), (long)-EINVAL);
    backing_dev_unregister(a);
    backing_dev_unregister(b);
    KT_CHECK_STREQ(bdi_dev_name(a), "(unknown)");
    bdi_put(a);
    bdi_put(b);
}
