// Namespace files: one inode per namespace, the link text, the ioctls, and
// the loop check of binding a mount namespace's file.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/ns_common.h>
#include <orvex/nsfs.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" long sys_close(unsigned fd);

KTEST(nsfs, files_links_and_ioctls) {
    path p;
    if (kern_path("/proc/self", 0, &p) == 0) {
        path_put(&p);
    } else {
        init_mkdir("/proc", 0555);
        initfs_mount("proc", "/proc", "proc", 0, nullptr);
    }
    file* a = filp_open("/proc/self/ns/mnt", O_RDONLY, 0);
    file* b = filp_open("/proc/self/ns/mnt", O_RDONLY, 0);
    file* u = filp_open("/proc/self/ns/uts", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(u));
    KT_CHECK(file_is_ns_file(a) && file_is_ns_file(u));
    KT_CHECK(a->inode == b->inode);
    KT_CHECK_EQ(a->inode->i_number, (u64)0xeffffff8u);
    char buf[64];
    char* name = d_path(&a->path, buf, sizeof(buf));
    KT_CHECK(!IS_ERR(name) && !strcmp(name, "mnt:[4026531832]"));
    KT_CHECK_EQ(a->ops->ioctl(a, 0x2000b703, user_ptr_from_addr<void>(0)), 0x20000l);
    KT_CHECK_EQ(u->ops->ioctl(u, 0x2000b702, user_ptr_from_addr<void>(0)), (long)-EINVAL);  // no parent
    KT_CHECK_EQ(u->ops->ioctl(u, 0x4008b705, user_ptr_from_addr<void>(0)), (long)-EINVAL);  // not a mount namespace
    u8* page = (u8*)ktest_user::map_data_for_kernel();
    KT_CHECK_EQ(a->ops->ioctl(a, 0x4008b705, user_ptr_from_addr<void>((unsigned long)page)), 0l);
    u64 id;
    memcpy(&id, page, 8);
    KT_CHECK_EQ(id, 8ull);
    memset(page, 0xee, 32);
    KT_CHECK_EQ(a->ops->ioctl(a, 0x4018b70a, user_ptr_from_addr<void>((unsigned long)page)), 0l);  // a 24-byte record gets 16
    u32 size, count;
    memcpy(&size, page, 4);
    memcpy(&count, page + 4, 4);
    KT_CHECK_EQ(size, 16u);
    KT_CHECK_EQ(count, current_mount_ns()->nr_mounts);
    KT_CHECK_EQ(page[16], 0xee);
    // The next mount namespace in id order, opened with its record.
    mount_ns* copy = mount_ns_copy(clone_new_mount_ns, current_mount_ns(), current_mount_ns()->user_ns, nullptr);
    KT_ASSERT(!IS_ERR(copy));
    memset(page, 0, 32);
    // Walk forward in id order until the copy comes up.
    file* at = a;
    long nfd = -1;
    u64 last = 8;
    for (int step = 0; step < 16; step++) {
        long next = at->ops->ioctl(at, 0x4010b70b, user_ptr_from_addr<void>((unsigned long)page));
        if (next < 0) break;
        memcpy(&id, page + 8, 8);
        KT_CHECK(id > last);
        last = id;
        if (at != a) fput(at);
        if (nfd >= 0) sys_close((unsigned)nfd);
        nfd = next;
        at = fget((unsigned)nfd);
        if (id == copy->ns.ns_id) break;
    }
    KT_CHECK_EQ(last, copy->ns.ns_id);
    if (at != a) fput(at);
    if (nfd >= 0) sys_close((unsigned)nfd);
    mount_ns_put(copy);
    KT_CHECK_EQ(a->ops->ioctl(a, 0x4010b70c, user_ptr_from_addr<void>((unsigned long)page)), (long)-ENOENT);  // nothing before the first
    // Binding the file of this (not newer) namespace would loop.
    char* src = (char*)page + 100;
    char* dst = (char*)page + 200;
    strcpy(src, "/proc/self/ns/mnt");
    strcpy(dst, "/kt_nsf");
    KT_ASSERT(init_mkdir("/kt_nsf", 0755) == 0);
    KT_CHECK_EQ(user_call(sys_mount, src, dst, nullptr, 0x1000, nullptr), (long)-EINVAL);
    KT_CHECK_EQ(init_rmdir("/kt_nsf"), 0);
    ktest_user::unmap_data_for_kernel();
    fput(a);
    fput(b);
    fput(u);
}

KTEST(nsfs, file_handles) {
    file* a = filp_open("/proc/self/ns/mnt", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(a));
    super_block* sb = a->inode->i_sb;
    auto* ops = (const export_ops*)sb->s_export_op;
    KT_ASSERT(ops && ops->encode_fh && ops->fh_to_dentry);
    u32 fh[6] = {};
    int len = 3;
    KT_CHECK_EQ(ops->encode_fh(a->inode, fh, &len, nullptr), FILEID_INVALID);
    KT_CHECK_EQ(len, 4);
    KT_CHECK_EQ(ops->encode_fh(a->inode, fh, &len, nullptr), 0xf1);
    KT_CHECK_EQ(fh[2], clone_new_mount_ns);
    KT_CHECK_EQ(fh[3], (u32)a->inode->i_number);
    // The handle leads back to the namespace's one dentry.
    dentry* d = ops->fh_to_dentry(sb, fh, 4, 0xf1);
    KT_ASSERT(!IS_ERR_OR_NULL(d));
    KT_CHECK(d == a->path.dentry);
    dput(d);
    // Malformed handles are not ours: wrong type, short, trailing words,
    // type without inode number, an id no namespace has.
    struct {
        int len, type;
        u32 w2, w3, w4;
        u64 id;
    } bad[] = {{4, 0xf2, fh[2], fh[3], 0, 0}, {3, 0xf1, fh[2], fh[3], 0, 0}, {5, 0xf1, fh[2], fh[3], 1, 0},
               {4, 0xf1, fh[2], 0, 0, 0},    {4, 0xf1, fh[2], fh[3], 0, 0x7fffffffffull}};
    for (auto& c : bad) {
        u32 h[5] = {fh[0], fh[1], c.w2, c.w3, c.w4};
        if (c.id) {
            h[0] = (u32)(c.id >> 32);
            h[1] = (u32)c.id;
        }
        KT_CHECK(ops->fh_to_dentry(sb, h, c.len, c.type) == nullptr);
    }
    // Only the id: any namespace of that id.
    u32 by_id[4] = {fh[0], fh[1], 0, 0};
    d = ops->fh_to_dentry(sb, by_id, 4, 0xf1);
    KT_CHECK(d == a->path.dentry);
    if (!IS_ERR_OR_NULL(d)) dput(d);
    // A namespace that is gone decodes to nothing.
    mount_ns* copy = mount_ns_copy(clone_new_mount_ns, current_mount_ns(), current_mount_ns()->user_ns, nullptr);
    KT_ASSERT(!IS_ERR(copy));
    u32 gone[4] = {(u32)(copy->ns.ns_id >> 32), (u32)copy->ns.ns_id, clone_new_mount_ns, copy->ns.inum};
    d = ops->fh_to_dentry(sb, gone, 4, 0xf1);
    KT_CHECK(!IS_ERR_OR_NULL(d));
    if (!IS_ERR_OR_NULL(d)) dput(d);
    mount_ns_put(copy);
    KT_CHECK(ops->fh_to_dentry(sb, gone, 4, 0xf1) == nullptr);
    path p = a->path;
    unsigned flags = O_RDONLY;
    KT_CHECK_EQ(ops->permission(&p, flags), 0);
    file* again = ops->open(&p, O_RDONLY);
    KT_ASSERT(!IS_ERR(again));
    KT_CHECK(again->inode == a->inode);
    fput(again);
    fput(a);
}
