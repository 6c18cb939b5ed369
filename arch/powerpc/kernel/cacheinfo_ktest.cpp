// The processor in sysfs: the cpu subsystem's masks and modalias, the
// processor's device with its physical id, and the level-1 caches the
// device tree describes (split 32 KiB caches with 32-byte lines).
#include <orvex/cpu.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../../fs/sysfs/sysfs_ktest.h"

namespace {
char buf[512];
}

KTEST(cpu_sysfs, subsystem_device_and_caches) {
    KT_ASSERT(ktest_mount_sysfs());
    static const struct {
        const char* file;
        const char* text;
    } files[] = {
        {"/sys/devices/system/cpu/online", "0\n"},
        {"/sys/devices/system/cpu/possible", "0\n"},
        {"/sys/devices/system/cpu/present", "0\n"},
        {"/sys/devices/system/cpu/kernel_max", "0\n"},
        {"/sys/devices/system/cpu/offline", "\n"},
        {"/sys/devices/system/cpu/isolated", "\n"},
        {"/sys/devices/system/cpu/housekeeping", "\n"},
        {"/sys/devices/system/cpu/cpu0/physical_id", "0\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/type", "Data\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/level", "1\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "32\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_list", "0\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_map", "1\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index1/type", "Instruction\n"},
        {"/sys/devices/system/cpu/cpu0/cache/index1/size", "32K\n"},
    };
    for (auto& f : files) {
        KT_CHECK_EQ(ktest_sysfs_read(f.file, buf, sizeof(buf)), (long)strlen(f.text));
        KT_CHECK_STREQ(buf, f.text);
    }
    // No set counts in the tree: those two are not there at all.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/system/cpu/cpu0/cache/index0/number_of_sets", buf, sizeof(buf)),
                (long)-ENOENT);
    KT_CHECK_EQ(
        ktest_sysfs_read("/sys/devices/system/cpu/cpu0/cache/index0/ways_of_associativity", buf, sizeof(buf)),
        (long)-ENOENT);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/system/cpu/cpu0/cache/index2/type", buf, sizeof(buf)), (long)-ENOENT);
    // The modalias: platform, then feature numbers in increasing order.
    long n = ktest_sysfs_read("/sys/devices/system/cpu/modalias", buf, sizeof(buf));
    KT_ASSERT(n > 0);
    KT_CHECK(!strncmp(buf, "cpu:type:", 9));
    const char* feat = strstr(buf, ":feature:");
    KT_ASSERT(feat);
    int last = -1;
    for (const char* p = feat + 9; *p == ','; p += 5) {
        int v = 0;
        for (int i = 1; i <= 4; i++) {
            char c = p[i];
            KT_ASSERT((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
            v = v * 16 + (c <= '9' ? c - '0' : c - 'A' + 10);
        }
        KT_CHECK(v > last);
        last = v;
    }
    KT_CHECK_EQ(buf[n - 1], '\n');
    KT_CHECK(ktest_sysfs_read("/sys/devices/system/cpu/cpu0/uevent", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "MODALIAS=cpu:type:") != nullptr);
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/system/cpu/cpu0/subsystem", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "../../../../bus/cpu");
    KT_CHECK(cpu_device_of(0) != nullptr);
    KT_CHECK(cpu_device_of(1) == nullptr);
}
