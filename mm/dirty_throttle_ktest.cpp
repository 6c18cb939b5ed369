// Dirty limits: the thresholds from ratios and byte counts, the position
// curve, the settings that replace each other, the device ratios, and the
// reclaim setting's limits.
#include <orvex/backing-dev.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/string.h>

#include "../fs/proc/proc_ktest.h"

extern int vm_dirty_ratio, dirty_background_ratio;
extern unsigned long vm_dirty_bytes, dirty_background_bytes;
unsigned long dirtyable_memory_pages();
long dirty_ratio_curve(unsigned long setpoint, unsigned long dirty, unsigned long limit);

namespace {
long write_setting(const char* name, const char* text) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return n;
}
}  // namespace

KTEST(dirty, thresholds_from_ratios_and_bytes) {
    int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
    struct {
        int bg_ratio, ratio;
        unsigned long bg_bytes, bytes;
        long want_bg, want;  // pages; -1: from the ratio, -2: half the hard threshold
    } cases[] = {
        {10, 20, 0, 0, -1, -1},
        {30, 20, 0, 0, -2, -1},              // background above hard: half of it
        {10, 20, 4097, 0, 2, -1},            // bytes round up to pages
        {5, 0, 0, 8 << 20, -1, 2048},        // dirty_bytes wins over the ratio
        {0, 0, 4 << 20, 4 << 20, 512, 1024}, // equal: background halves
    };
    for (auto& c : cases) {
        dirty_background_ratio = c.bg_ratio;
        vm_dirty_ratio = c.ratio;
        dirty_background_bytes = c.bg_bytes;
        vm_dirty_bytes = c.bytes;
        unsigned long bg, hard;
        dirty_global_limits(&bg, &hard);
        unsigned long avail = dirtyable_memory_pages();
        unsigned long want = c.want >= 0 ? (unsigned long)c.want : avail * ((unsigned long)c.ratio * 4096 / 100) / 4096;
        unsigned long want_bg = c.want_bg == -2   ? want / 2
                                : c.want_bg == -1 ? avail * ((unsigned long)c.bg_ratio * 4096 / 100) / 4096
                                                  : (unsigned long)c.want_bg;
        // The free pages may move by a page or two between the calls.
        KT_CHECK(hard <= want + 2 && hard + 2 >= want);
        KT_CHECK(bg <= want_bg + 2 && bg + 2 >= want_bg);
    }
    vm_dirty_ratio = ratio;
    dirty_background_ratio = bg_ratio;
    dirty_background_bytes = vm_dirty_bytes = 0;
}

KTEST(dirty, position_curve) {
    struct {
        unsigned long setpoint, dirty, limit;
        long want;
    } cases[] = {
        {1000, 1000, 1101, 1024},  // 1.0 at the set point
        {1000, 0, 1101, 2048},     // far below: 2.0
        {1000, 1101, 1101, 0},     // at the limit: 0
        {1000, 899, 1101, 2048},   // one span below the set point
    };
    for (auto& c : cases) KT_CHECK_EQ(dirty_ratio_curve(c.setpoint, c.dirty, c.limit), c.want);
}

KTEST(dirty, settings_replace_each_other) {
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK_EQ(write_setting("/proc/sys/vm/dirty_bytes", "8388608"), 7l);
    KT_CHECK(proc_kt::read_file("/proc/sys/vm/dirty_ratio") > 0);
    KT_CHECK_STREQ(proc_kt::text, "0\n");
    KT_CHECK_EQ(write_setting("/proc/sys/vm/dirty_ratio", "20"), 2l);
    KT_CHECK(proc_kt::read_file("/proc/sys/vm/dirty_bytes") > 0);
    KT_CHECK_STREQ(proc_kt::text, "0\n");
    // Below two pages is refused.
    KT_CHECK_EQ(write_setting("/proc/sys/vm/dirty_bytes", "8191"), (long)-EINVAL);
    KT_CHECK_EQ(write_setting("/proc/sys/vm/dirty_background_bytes", "1048576"), 7l);
    KT_CHECK(proc_kt::read_file("/proc/sys/vm/dirty_background_ratio") > 0);
    KT_CHECK_STREQ(proc_kt::text, "0\n");
    KT_CHECK_EQ(write_setting("/proc/sys/vm/dirty_background_ratio", "10"), 2l);
    KT_CHECK_EQ(dirty_background_bytes, 0ul);
    KT_CHECK(proc_kt::read_file("/proc/sys/vm/dirty_writeback_centisecs") > 0);
    KT_CHECK_STREQ(proc_kt::text, "500\n");
    KT_CHECK(proc_kt::read_file("/proc/sys/vm/dirty_expire_centisecs") > 0);
    KT_CHECK_STREQ(proc_kt::text, "3000\n");
    // The reclaim setting takes 0 to 200.
    KT_CHECK_EQ(write_setting("/proc/sys/vm/swappiness", "201"), (long)-EINVAL);
    KT_CHECK_EQ(write_setting("/proc/sys/vm/swappiness", "200"), 3l);
    KT_CHECK_EQ(write_setting("/proc/sys/vm/swappiness", "0"), 1l);
    KT_CHECK_EQ(write_setting("/proc/sys/vm/swappiness", "60"), 2l);
}

KTEST(dirty, device_ratio_limits) {
    backing_dev_info a{}, b{};
    backing_dev_init(&a);
    backing_dev_init(&b);
    KT_CHECK_EQ(bdi_set_max_ratio(&a, 1000001), -EINVAL);
    KT_CHECK_EQ(bdi_set_max_ratio(&a, 500000), 0);
    KT_CHECK_EQ(a.max_prop_frac, 512u);
    KT_CHECK_EQ(bdi_set_min_ratio(&a, 600000), -EINVAL);  // above its maximum
    KT_CHECK_EQ(bdi_set_min_ratio(&a, 400000), 0);
    KT_CHECK_EQ(bdi_set_max_ratio(&a, 300000), -EINVAL);  // below its minimum
    // The minimums of all devices stay below 100 %.
    KT_CHECK_EQ(bdi_set_min_ratio(&b, 600000), -EINVAL);
    KT_CHECK_EQ(bdi_set_min_ratio(&b, 500000), 0);
    KT_CHECK_EQ(bdi_set_min_ratio(&a, 0), 0);
    KT_CHECK_EQ(bdi_set_min_ratio(&b, 0), 0);
    KT_CHECK_EQ(bdi_set_strict_limit(&a, 2), -EINVAL);
    KT_CHECK_EQ(bdi_set_strict_limit(&a, 1), 0);
    KT_CHECK(a.capabilities & BDI_CAP_STRICTLIMIT);
}
