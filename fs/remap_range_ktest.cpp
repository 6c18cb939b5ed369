// Clone and dedupe ioctls where no file system shares data: the checks
// before the file system is asked, and its refusal.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/remap_range.h>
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
