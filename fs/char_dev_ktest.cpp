// Character-device numbers: dynamic majors, overlapping ranges, ranges
// across majors, and opening device nodes with and without a driver.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include <orvex/cdev.h>
#include <orvex/device.h>

namespace {
// Counts calls of t_open. Each test that reads it sets it to zero first, so the tests do not
// depend on their order.
int opened;
int t_open(inode*, file*) {
    opened++;
    return 0;
}
long t_read(file*, user_ptr<char> buf, size_t, s64*) {
    (void)buf;
    return 7;
}
const file_ops t_fops = {.read = t_read, .open = t_open};

// Creates a character node with the given number. path_create_done has to follow a successful
// start even when vfs_mknod fails, so the error is kept and returned afterwards.
int mknod_at(const char* name, u32 dev) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    int err = vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, S_IFCHR | 0600, dev);
    path_create_done(&parent, d);
    return err;
}
// A name that does not resolve is skipped silently.
void unlink_at(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return;
    vfs_unlink(mnt_idmap_of(p.mnt), p.dentry->d_parent_dentry->d_inode_ref, p.dentry);
    path_put(&p);
}
}  // namespace

KTEST(char_dev, dynamic_majors_and_ranges) {
    u32 devs[22];
    // Twenty-two requests cover the longest case: 254 down to 234 is 21 majors, so even then
    // devs[21] has to come from the upper region.
    for (int k = 0; k < 22; k++) KT_CHECK_EQ(alloc_chrdev_region(&devs[k], 0, 1, "kt"), 0);
    // Dynamic majors count down from 254 to 234 (drivers registered at
    // boot hold the first ones), then from 511.
    u32 first = devs[0] >> 20;
    KT_CHECK(first <= 254u && first > 234u + 1);
    unsigned k = 0;
    // Leaves k at the first entry past the lower region. With a first major of 250, the majors 250
    // to 234 use indexes 0 to 16 and k ends at 17.
    for (u32 want = first; want >= 234u; want--, k++) KT_CHECK_EQ(devs[k] >> 20, want);
    KT_CHECK_EQ(devs[k] >> 20, 511u);
    for (int k = 0; k < 22; k++) unregister_chrdev_region(devs[k], 1);
    // Minors 4:64-66 are the USB Gecko's lines: the ranges lie above them.
    KT_CHECK_EQ(register_chrdev_region((4u << 20) | 192, 64, "a"), 0);
    KT_CHECK_EQ(register_chrdev_region((4u << 20) | 192, 64, "a"), -EBUSY);
    // 192 + 64 = 256, so this range touches the previous one without overlapping it.
    KT_CHECK_EQ(register_chrdev_region((4u << 20) | 256, 128, "b"), 0);
    unregister_chrdev_region((4u << 20) | 192, 64);
    unregister_chrdev_region((4u << 20) | 256, 128);
    KT_CHECK_EQ(register_chrdev_region(20u << 20, (1u << 20) + 10, "two"), 0);  // two pieces
    // Minor 0 of major 21 belongs to the second piece, which covers minors 0-9.
    KT_CHECK_EQ(register_chrdev_region(21u << 20, 1, "x"), -EBUSY);
    unregister_chrdev_region(20u << 20, (1u << 20) + 10);
    KT_CHECK_EQ(register_chrdev_region(21u << 20, 1, "x"), 0);
    unregister_chrdev_region(21u << 20, 1);
    // 512 is the first major beyond the limit and is refused before an entry is allocated.
    KT_CHECK_EQ(register_chrdev_region(512u << 20, 1, "big"), -EINVAL);
}

KTEST(char_dev, open_reaches_the_driver) {
    // Major 0 asks for a dynamic one, so success returns the major instead of 0. The range covers
    // minors 0-3, and the node below uses 2.
    int major = __register_chrdev(0, 0, 4, "ktdev", &t_fops);
    KT_ASSERT(major > 0);
    KT_ASSERT(mknod_at("/ktdev0", ((u32)major << 20) | 2) == 0);
    KT_ASSERT(mknod_at("/ktdev_none", (300u << 20) | 1) == 0);
    opened = 0;
    file* f = filp_open("/ktdev0", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(opened, 1);
    // Shows that char_device_open replaced the node's initial operations on the file.
    KT_CHECK(f->ops == &t_fops);
    fput(f);
    f = filp_open("/ktdev_none", O_RDONLY, 0);
    KT_CHECK(f == ERR_PTR(-ENXIO));
    unlink_at("/ktdev0");
    unlink_at("/ktdev_none");
    __unregister_chrdev(major, 0, 4, "ktdev");
}

// Nothing to free, as the test's device is static.
void plain_release(device*) {}

// A device and its number go live and away together.
KTEST(char_dev, device_with_its_number) {
    u32 base;
    KT_ASSERT(alloc_chrdev_region(&base, 0, 4, "ktcdev") == 0);
    static device dev;
    static cdev c;
    dev = {};
    device_initialize(&dev);
    dev.release = plain_release;
    dev.devt = base | 3;
    dev_set_name(&dev, "ktcdev3");
    cdev_init(&c, &t_fops);
    KT_ASSERT(cdev_device_add(&c, &dev) == 0);
    KT_CHECK(c.kobj.parent == &dev.kobj);
    KT_ASSERT(mknod_at("/ktcdev3", base | 3) == 0);
    opened = 0;
    file* f = filp_open("/ktcdev3", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(opened, 1);
    fput(f);
    cdev_device_del(&c, &dev);
    // The node is still there, but cdev_del removed the number from the map, and releasing the
    // cdev cleared the pointer cached in the inode by the first open.
    f = filp_open("/ktcdev3", O_RDONLY, 0);
    KT_CHECK(f == ERR_PTR(-ENXIO));
    unlink_at("/ktcdev3");
    KT_CHECK_EQ(kobject_refs(&dev.kobj), 1u);  // the cdev gave its parent reference back
    put_device(&dev);
    unregister_chrdev_region(base, 4);
}

int nfs_stat_to_errno(int status);
int nfs4_stat_to_errno(int status);

KTEST(char_dev, bad_inodes_and_type_codes) {
    path root;
    get_fs_root(current_fs_ctx(), &root);
    inode* i = new_inode(root.dentry->d_super);
    path_put(&root);
    KT_ASSERT(i);
    make_bad_inode(i);
    KT_CHECK(is_bad_inode(i));
    KT_CHECK_EQ(i->i_mode, (u16)S_IFREG);
    KT_CHECK_EQ(i->i_ops->permission(&nop_mnt_idmap, i, ACC_READ), -EIO);
    // The null dentry here and the null file below work only if the bad inode's operations fail
    // without touching their arguments.
    KT_CHECK(i->i_ops->lookup(i, nullptr, 0) == ERR_PTR(-EIO));
    KT_CHECK_EQ(i->i_fops->open(i, nullptr), -EIO);
    iput(i);
    KT_CHECK_EQ(fs_umode_to_dtype(S_IFDIR), (unsigned char)DT_DIR);
    KT_CHECK_EQ(fs_umode_to_dtype(S_IFLNK), (unsigned char)DT_LNK);
    KT_CHECK_EQ(fs_umode_to_ftype(S_IFSOCK), (unsigned char)6);
    KT_CHECK_EQ(fs_ftype_to_dtype(9), (unsigned char)DT_UNKNOWN);
    KT_CHECK_EQ(nfs_stat_to_errno(63), -36);
    KT_CHECK_EQ(nfs_stat_to_errno(12345), -EIO);
    // 10050 comes back merely negated, whereas 20000 gives the same -121 as 10006.
    KT_CHECK_EQ(nfs4_stat_to_errno(10050), -10050);
    KT_CHECK_EQ(nfs4_stat_to_errno(10006), -121);
    KT_CHECK_EQ(nfs4_stat_to_errno(20000), -121);
}
