// devtmpfs: nodes follow devices, with the directories their names need;
// a node user space replaced stays; every mount shows the one instance.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);

namespace {
char* ktest_devnode(const device* dev, u16* mode) {
    if (mode) *mode = 0640;
    return DEVT_MINOR(dev->devt) == 7 ? kstrdup("ktest/deep/node7", GFP_KERNEL) : nullptr;
}
device_class ktest_devnode_class = {.name = "ktest-devnodes", .devnode = ktest_devnode};

bool mounted_at(const char* dir) {
    init_mkdir(dir, 0755);
    path p;
    if (kern_path(dir, PW_FOLLOW | PW_DIRECTORY, &p)) return false;
    int err = mount_path("devtmpfs", &p, "devtmpfs", 0, nullptr);
    path_put(&p);
    return !err;
}

// The node's mode and number, or 0 when there is no such node.
u16 node_mode(const char* name, u32* devnum = nullptr) {
    stat_result st{};
    if (init_stat(name, &st, false)) return 0;
    if (devnum) *devnum = st.rdev;
    return (u16)st.mode;
}
}  // namespace

KTEST(devtmpfs, nodes_follow_devices) {
    KT_ASSERT(mounted_at("/ktdev_a"));
    KT_ASSERT(mounted_at("/ktdev_b"));
    KT_ASSERT(class_register(&ktest_devnode_class) == 0);
    u32 n6 = (u32)(240u << 20 | 6), n7 = (u32)(240u << 20 | 7);
    device* d6 = device_create(&ktest_devnode_class, nullptr, n6, nullptr, "ktest!sub!node6");
    device* d7 = device_create(&ktest_devnode_class, nullptr, n7, nullptr, "plain7");
    KT_ASSERT(!IS_ERR_OR_NULL(d6) && !IS_ERR_OR_NULL(d7));
    u32 num = 0;
    // '!' in a device name is a directory separator; the class's hook may
    // name the node and give its mode.
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/sub/node6", &num), (u16)(S_IFCHR | 0640));
    KT_CHECK_EQ(num, n6);
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/deep/node7"), (u16)(S_IFCHR | 0640));
    KT_CHECK_EQ(node_mode("/ktdev_b/ktest/deep/node7"), (u16)(S_IFCHR | 0640));  // the same instance
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest"), (u16)(S_IFDIR | 0755));

    // A node user space replaced is left alone.
    KT_CHECK_EQ(init_unlink("/ktdev_a/ktest/sub/node6"), 0);
    file* f = filp_open("/ktdev_a/ktest/sub/node6", O_CREAT | O_WRONLY, 0644);
    KT_ASSERT(!IS_ERR(f));
    fput(f);
    device_destroy(&ktest_devnode_class, n6);
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/sub/node6"), (u16)(S_IFREG | 0644));
    KT_CHECK_EQ(init_unlink("/ktdev_a/ktest/sub/node6"), 0);

    // Removing the last node of a directory removes the directories made for it.
    device_destroy(&ktest_devnode_class, n7);
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/deep/node7"), 0);
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/deep"), 0);
    // The directory of the node devtmpfs left to user space stays.
    KT_CHECK_EQ(node_mode("/ktdev_a/ktest/sub"), (u16)(S_IFDIR | 0755));
    class_unregister(&ktest_devnode_class);
}
