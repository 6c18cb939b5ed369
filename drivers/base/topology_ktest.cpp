// Processor topology files: one processor in every mask, "ppin" hidden,
// the mask files read in pieces without losing bytes.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

// Reads each file of a table through sysfs and compares length and text with the expected row,
// where a null text means that opening must fail with -ENOENT.
KTEST(topology, processor_masks_and_capacity) {
    KT_ASSERT(ktest_mount_sysfs());
    static const struct {
        const char* file;
        const char* text;  // null: absent
        // Bytes asked for per read. With 1, "1\n" arrives in two reads and a third must report the
        // end, which exercises the NUL handling at the end of a mask file.
        size_t chunk;
    } cases[] = {
        {"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n", 100},
        {"/sys/devices/system/cpu/cpu0/topology/core_id", "0\n", 100},
        {"/sys/devices/system/cpu/cpu0/topology/ppin", nullptr, 100},
        {"/sys/devices/system/cpu/cpu0/topology/core_cpus", "1\n", 100},
        {"/sys/devices/system/cpu/cpu0/topology/core_cpus", "1\n", 1},
        {"/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0\n", 100},
        {"/sys/devices/system/cpu/cpu0/topology/package_cpus_list", "0\n", 1},
        {"/sys/devices/system/cpu/cpu0/cpu_capacity", "1024\n", 100},
    };
    char buf[256];
    for (const auto& c : cases) {
        long n = ktest_sysfs_read(c.file, buf, sizeof(buf), c.chunk);
        if (!c.text) {
            KT_CHECK_EQ(n, (long)-ENOENT);
            continue;
        }
        // The length is checked too, since a counted closing NUL would not show in the string
        // comparison.
        KT_CHECK_EQ(n, (long)strlen(c.text));
        KT_CHECK_STREQ(buf, c.text);
    }
}
