// The root-mount helpers: the type list of "rootfstype=" split into
// names, and root-device names resolved against the disks.
#include <orvex/block_early.h>
#include <orvex/errno.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

KTEST(root_mount, fstype_list_split) {
    static char buf[4096];
    const struct {
        const char* list;
        int count;
        const char* second;  // the second name, when there is one
    } cases[] = {
        {"tmpfs", 1, nullptr},
        {"ext4,vfat", 2, "vfat"},
        {"a,,b", 3, ""},
        {"ramfs,tmpfs,", 3, "tmpfs"},
    };
    for (const auto& c : cases) {
        KT_CHECK_EQ(fstype_list_split(buf, c.list), c.count);
        if (c.second) KT_CHECK_STREQ(buf + strlen(buf) + 1, c.second);
    }
    KT_CHECK_STREQ(buf, "ramfs");
}

// Root names against a table of disks: a disk with room for its
// partitions' numbers, one whose name ends in a digit, and one whose
// partitions carry numbers of their own.
static constexpr u32 devt(u32 major, u32 minor) { return major << 20 | minor; }

KTEST(root_mount, root_device_names) {
    static const early_part sda_parts[] = {
        {devt(8, 1), 1024, "0a1b2c3d-01", "boot"},
        {devt(8, 2), 1000, "0A1B2C3D-02", "root"},
    };
    static const early_part mmc_parts[] = {{devt(179, 1), 64, "feed-01", "sd1"}};
    static const early_part vd_parts[] = {{devt(259, 0), 64, "beef-01", nullptr}, {devt(259, 1), 0, "beef-02", "gone"}};
    early_disk disks[] = {
        {{}, "sda", "sd", 8, 0, 16, 4096, 0, 2, sda_parts},
        {{}, "mmcblk0", nullptr, 179, 0, 8, 128, 0, 1, mmc_parts},
        {{}, "vd1", nullptr, 254, 0, 1, 128, EARLY_DISK_HIDDEN, 2, vd_parts},
    };
    for (auto& d : disks) early_disk_add(&d);
    static const struct {
        const char* name;
        int err;
        u32 dev;
    } cases[] = {
        {"8:1", 0, devt(8, 1)},
        {"8:1:7", 0, devt(8, 1)},
        {"8:1x", -EINVAL, 0},
        {"8:1:7:x", -EINVAL, 0},
        {"4096:0", -EINVAL, 0},
        {"801", 0, devt(8, 1)},
        {"fe00", 0, devt(254, 0)},
        {"zz", -EINVAL, 0},
        {"/dev/sda", 0, devt(8, 0)},
        {"/dev/sda2", 0, devt(8, 2)},
        {"/dev/sda9", 0, devt(8, 9)},  // inside the disk's range
        {"/dev/sda02", -ENODEV, 0},
        {"/dev/sdb1", -ENODEV, 0},
        {"/dev/123", -ENODEV, 0},
        {"/dev/mmcblk0p1", 0, devt(179, 1)},
        {"/dev/vd1p1", 0, devt(259, 0)},
        {"/dev/vd1p2", -ENODEV, 0},  // beyond the range and not there
        {"/dev/abcdefghijklmnopqrstuvwxyz012345", -EINVAL, 0},
        {"PARTUUID=0a1b2c3d-02", 0, devt(8, 2)},
        {"PARTUUID=0A1B", 0, devt(8, 1)},  // a prefix, in any case
        {"PARTUUID=0a1b2c3d-01/PARTNROFF=1", 0, devt(8, 2)},
        {"PARTUUID=beef-01/PARTNROFF=1", -ENODEV, 0},
        {"PARTUUID=/PARTNROFF=1", -EINVAL, 0},
        {"PARTUUID=0a1b2c3d-01/PARTNROFF=1x", -EINVAL, 0},
        {"PARTUUID=nope", -ENODEV, 0},
        {"PARTLABEL=root", 0, devt(8, 2)},
        {"PARTLABEL=roo", -ENODEV, 0},
        {"PARTLABEL=gone", -ENODEV, 0},
    };
    for (const auto& c : cases) {
        u32 dev = 0;
        int err = root_devt_parse(c.name, &dev);
        KT_CHECK_EQ(err, c.err);
        if (!c.err) KT_CHECK_EQ(dev, c.dev);
        if (err != c.err || (!c.err && dev != c.dev)) ktest_diag("  root name %s", c.name);
    }
    partitions_list_print();
    for (auto& d : disks) early_disk_del(&d);
    u32 dev = 0;
    KT_CHECK_EQ(root_devt_parse("/dev/sda", &dev), -ENODEV);
}
