// Independent access ranges over the RAM test disk: a set is checked
// against the capacity, sorted, and shown under the queue directory; an
// invalid set leaves the disk without ranges, an equal one changes nothing.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "blk_testdisk.h"

namespace {

// The disk of the running case (each case has its own name).
const char* g_disk = "ktia0";
constexpr const char* kHole = "Invalid non-contiguous independent access ranges";
constexpr const char* kShort = "Independent access ranges do not match disk capacity";

// The text of a range attribute ("" when it cannot be opened).
const char* range_attr(int index, const char* name) {
    static char buf[64];
    char path[128];
    snprintf(path, sizeof(path), "/sys/block/%s/queue/independent_access_ranges/%d/%s", g_disk, index, name);
    buf[0] = 0;
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return buf;
    s64 pos = 0;
    long n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    fput(f);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

bool dir_present() {
    char path[96];
    snprintf(path, sizeof(path), "/sys/block/%s/queue/independent_access_ranges", g_disk);
    file* f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) return false;
    fput(f);
    return true;
}

struct span {
    sector_t sector, nr;
};

disk_ia_ranges* ranges_of(blk_disk* disk, const span* spans, int n) {
    disk_ia_ranges* r = disk_ia_ranges_alloc(disk, n);
    if (!r) return nullptr;
    for (int i = 0; i < n; i++) {
        r->ia_range[i].sector = spans[i].sector;
        r->ia_range[i].nr_sectors = spans[i].nr;
    }
    return r;
}

}  // namespace

KTEST(blk_ia_ranges, sorted_shown_and_kept_when_equal) {
    KT_ASSERT(ktest_mount_sysfs());
    g_disk = "ktia0";
    testdisk_config cfg = testdisk_defaults(g_disk, 2000);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    blk_disk* disk = td->disk;
    KT_CHECK(!dir_present());
    // Given in reverse order: accepted, shown sorted.
    const span reverse[] = {{1000, 1000}, {0, 1000}};
    disk_ia_ranges* r = ranges_of(disk, reverse, 2);
    KT_ASSERT(r);
    disk_ia_ranges_set(disk, r);
    KT_ASSERT(disk->ia_ranges == r);
    KT_CHECK(r->sysfs_registered);
    KT_CHECK(dir_present());
    KT_CHECK_STREQ(range_attr(0, "sector"), "0\n");
    KT_CHECK_STREQ(range_attr(0, "nr_sectors"), "1000\n");
    KT_CHECK_STREQ(range_attr(1, "sector"), "1000\n");
    KT_CHECK_STREQ(range_attr(1, "nr_sectors"), "1000\n");
    KT_CHECK_STREQ(range_attr(2, "sector"), "");
    // The same set again: the installed record stays, the new one goes.
    const span same[] = {{0, 1000}, {1000, 1000}};
    disk_ia_ranges_set(disk, ranges_of(disk, same, 2));
    KT_CHECK(disk->ia_ranges == r);
    KT_CHECK_STREQ(range_attr(1, "sector"), "1000\n");
    // A different set replaces it.
    const span three[] = {{0, 500}, {1500, 500}, {500, 1000}};
    disk_ia_ranges* r3 = ranges_of(disk, three, 3);
    disk_ia_ranges_set(disk, r3);
    KT_CHECK(disk->ia_ranges == r3);
    KT_CHECK_STREQ(range_attr(1, "sector"), "500\n");
    KT_CHECK_STREQ(range_attr(1, "nr_sectors"), "1000\n");
    KT_CHECK_STREQ(range_attr(2, "sector"), "1500\n");
    // None: the directory goes.
    disk_ia_ranges_set(disk, nullptr);
    KT_CHECK(disk->ia_ranges == nullptr);
    KT_CHECK(!dir_present());
    testdisk_destroy(td);
}

KTEST(blk_ia_ranges, invalid_sets_leave_no_ranges) {
    KT_ASSERT(ktest_mount_sysfs());
    g_disk = "ktia1";
    testdisk_config cfg = testdisk_defaults(g_disk, 2000);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    blk_disk* disk = td->disk;
    const struct {
        span spans[3];
        int n;
        const char* message;
    } cases[] = {
        {{{0, 900}, {1000, 1000}}, 2, kHole},           // a hole
        {{{0, 1000}, {900, 1100}}, 2, kHole},           // an overlap
        {{{100, 1900}}, 1, kHole},                      // not from sector 0
        {{{0, 1000}, {1000, 0}, {1000, 1000}}, 3, kHole},  // an empty range
        {{{0, 1000}, {1000, 500}}, 2, kShort},          // short of the capacity
        {{{0, 1000}, {1000, 1001}}, 2, kShort},         // past it
    };
    for (const auto& c : cases) {
        // Each starts from a valid set, which the invalid one removes.
        const span good[] = {{0, 2000}};
        disk_ia_ranges_set(disk, ranges_of(disk, good, 1));
        KT_ASSERT(disk->ia_ranges && dir_present());
        disk_ia_ranges* r = ranges_of(disk, c.spans, c.n);
        KT_ASSERT(r);
        KT_CHECK(ktest_logs(c.message, [&] { disk_ia_ranges_set(disk, r); }));
        KT_CHECK(disk->ia_ranges == nullptr);
        KT_CHECK(!dir_present());
    }
    testdisk_destroy(td);
}

KTEST(blk_ia_ranges, removed_with_the_disk) {
    KT_ASSERT(ktest_mount_sysfs());
    g_disk = "ktia2";
    testdisk_config cfg = testdisk_defaults(g_disk, 2000);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    const span halves[] = {{0, 1000}, {1000, 1000}};
    disk_ia_ranges_set(td->disk, ranges_of(td->disk, halves, 2));
    KT_CHECK(dir_present());
    testdisk_destroy(td);
    KT_CHECK(!dir_present());
    // A new disk of the same name starts without ranges.
    td = testdisk_create(&cfg);
    KT_ASSERT(td);
    KT_CHECK(td->disk->ia_ranges == nullptr);
    KT_CHECK(!dir_present());
    testdisk_destroy(td);
}
