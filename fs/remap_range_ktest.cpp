// Clone and dedupe ioctls where no file system shares data: the checks
// before the file system is asked, and its refusal.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/remap_range.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);
extern "C" {
long sys_ioctl_entry(register_frame*);
long sys_open_entry(register_frame*);
long sys_close_entry(register_frame*);
long sys_write_entry(register_frame*);
}

using ktest_user::call;

KTEST(remap_range, clone_and_dedupe_checks) {
    init_mkdir("/kt_remap_tmp", 0755);
    path where;
    KT_ASSERT(kern_path("/kt_remap_tmp", PW_FOLLOW, &where) == 0);
    KT_ASSERT(mount_path("tmpfs", &where, "tmpfs", 0, nullptr) == 0);
    path_put(&where);
    ktest_user::map_data_for_kernel();
    u8* k = (u8*)ktest_user::data();
    const unsigned long u = ktest_user::kData;
    strcpy((char*)k + 1024, "/kt_remap_a");
    strcpy((char*)k + 1100, "/kt_remap_b");
    strcpy((char*)k + 1200, "/kt_remap_tmp/c");
    strcpy((char*)k + 1300, "/");
    int a = (int)call(sys_open_entry, u + 1024, O_CREAT | O_RDWR, 0644);
    int b = (int)call(sys_open_entry, u + 1100, O_CREAT | O_RDWR, 0644);
    int c = (int)call(sys_open_entry, u + 1200, O_CREAT | O_RDWR, 0644);
    int dir = (int)call(sys_open_entry, u + 1300, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(a >= 0 && b >= 0 && c >= 0 && dir >= 0);
    KT_CHECK_EQ(call(sys_write_entry, a, u, 100), 100);
    KT_CHECK_EQ(call(sys_ioctl_entry, b, FICLONE, a), -EOPNOTSUPP);  // the same mount, no sharing
    KT_CHECK_EQ(call(sys_ioctl_entry, c, FICLONE, a), -EXDEV);
    KT_CHECK_EQ(call(sys_ioctl_entry, b, FICLONE, 999), -EBADF);
    // Dedupe: header (offset, length, count, reserved) then one entry.
    memset(k, 0, 64);
    k[15] = 100;  // length
    k[17] = 1;    // one entry
    k[31] = (u8)b;
    KT_CHECK_EQ(call(sys_ioctl_entry, a, FIDEDUPERANGE, u), -EOPNOTSUPP);
    k[20] = 1;
    KT_CHECK_EQ(call(sys_ioctl_entry, a, FIDEDUPERANGE, u), -EINVAL);
    k[20] = 0;
    KT_CHECK_EQ(call(sys_ioctl_entry, dir, FIDEDUPERANGE, u), -EISDIR);
    int fds[] = {a, b, c, dir};
    for (int fd : fds) call(sys_close_entry, fd);
    ktest_user::unmap_data_for_kernel();
}

// The preparation a sharing file system runs: lengths grown to the end of
// file or shortened to whole blocks, alignment, overlap and data checks.
KTEST(remap_range, preparation_checks) {
    init_mkdir("/kt_remap_ram", 0755);
    KT_ASSERT(initfs_mount("none", "/kt_remap_ram", "ramfs", 0, nullptr) == 0);
    file* a = filp_open("/kt_remap_ram/a", O_CREAT | O_RDWR, 0644);
    file* b = filp_open("/kt_remap_ram/b", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    char* data = (char*)kmalloc(12000, GFP_KERNEL);
    KT_ASSERT(data);
    for (int i = 0; i < 12000; i++) data[i] = (char)(i * 13);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(a, data, 10000, &pos), 10000l);
    pos = 0;
    KT_CHECK_EQ(kernel_write(b, data, 12000, &pos), 12000l);
    const unsigned D = REMAP_FILE_DEDUP, S = REMAP_FILE_CAN_SHORTEN;
    struct {
        bool same_file;
        s64 pos_in, pos_out, len;
        unsigned flags;
        int want;
        s64 len_after;
    } cases[] = {
        {false, 0, 4096, 0, 0, 0, 10000},       // length 0: to the end of the source
        {false, 0, 0, 0, 0, -EINVAL, 10000},    // its partial last block inside the destination
        {false, 10000, 0, 0, 0, 0, 0},          // at the end: nothing
        {false, 12288, 0, 0, 0, -EINVAL, 0},    // beyond it
        {false, 100, 0, 4096, 0, -EINVAL, 4096},  // not block-aligned
        {true, 0, 4096, 8192, 0, -EINVAL, 8192},  // overlapping in one file
        {false, 0, 0, 8192, D, 0, 8192},        // equal data
        {false, 0, 0, 9000, D, -EINVAL, 9000},  // partial block inside both, not shortened
        {false, 0, 0, 9000, D | S, 0, 8192},    // shortened to whole blocks
        {false, 0, 0, 0, D, 0, 0},              // dedupe of nothing
    };
    for (auto& t : cases) {
        s64 len = t.len;
        KT_CHECK_EQ(generic_remap_file_range_prep(a, t.pos_in, t.same_file ? a : b, t.pos_out, &len, t.flags), t.want);
        KT_CHECK_EQ(len, t.len_after);
    }
    pos = 5000;
    KT_CHECK_EQ(kernel_write(b, "x", 1, &pos), 1l);
    s64 len = 8192;
    KT_CHECK_EQ(generic_remap_file_range_prep(a, 0, b, 0, &len, D), -EBADE);  // data differs
    len = 4096;
    KT_CHECK_EQ(generic_remap_file_range_prep(a, 0, b, 0, &len, D), 0);  // before the change
    b->inode->i_attr_flags |= INODE_FL_IMMUTABLE;
    KT_CHECK_EQ(generic_remap_file_range_prep(a, 0, b, 0, &len, 0), -EPERM);
    b->inode->i_attr_flags &= ~INODE_FL_IMMUTABLE;
    kfree(data);
    fput(a);
    fput(b);
    KT_CHECK_EQ(initfs_umount("/kt_remap_ram", 0x2), 0);
}
