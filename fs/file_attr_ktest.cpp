// File attribute flags on tmpfs through the ioctls and the two system
// calls, and their argument errors; a file system without them refuses.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fileattr.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

// Runs the attribute calls against one file on a fresh tmpfs and one on the root file system,
// entering the system call functions through ktest_user::call. Paths and argument records share
// one user data area, so a step's record often overwrites the one before it. The flags stored by
// one step are what later steps read back, which makes their order matter.
int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);
extern "C" {
long sys_ioctl_entry(register_frame*);
long sys_open_entry(register_frame*);
long sys_close_entry(register_frame*);
long sys_file_getattr_entry(register_frame*);
long sys_file_setattr_entry(register_frame*);
}

using ktest_user::call;

KTEST(file_attr, flags_on_tmpfs_and_checks) {
    init_mkdir("/kt_fattr", 0755);
    path where;
    KT_ASSERT(kern_path("/kt_fattr", PW_FOLLOW, &where) == 0);
    KT_ASSERT(mount_path("tmpfs", &where, "tmpfs", 0, nullptr) == 0);
    path_put(&where);
    u8* d = (u8*)ktest_user::map_data_for_kernel();
    (void)d;
    u8* k = (u8*)ktest_user::data();
    // u and k reach the same bytes: the test fills them through k and the system calls get
    // addresses based on u, so a string written at k + 1024 is passed as u + 1024.
    const unsigned long u = ktest_user::kData;
    strcpy((char*)k + 1024, "/kt_fattr/f");
    strcpy((char*)k + 1100, "/kt_fattr_plain");
    int fd = (int)call(sys_open_entry, u + 1024, O_CREAT | O_RDWR, 0644);
    int plain = (int)call(sys_open_entry, u + 1100, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(fd >= 0 && plain >= 0);

    u32* w = (u32*)k;
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_GETFLAGS, u), 0);
    KT_CHECK_EQ(w[0], 0u);
    w[0] = 0x40;  // no dump
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_SETFLAGS, u), 0);
    // Wiped so that the 0x40 checked below can come only from the call.
    w[0] = 0;
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_GETFLAGS, u), 0);
    KT_CHECK_EQ(w[0], 0x40u);
    // The extended view of the same bit.
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_FSGETXATTR, u), 0);
    // Byte 3 ends the record's leading 32-bit flags word, where big-endian order puts the low
    // byte; k[7] below does the same for a 64-bit word.
    KT_CHECK_EQ(k[3], 0x80u);
    memset(k, 0, 28);
    k[3] = 0x4;
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_FSSETXATTR, u), -EOPNOTSUPP);

    // file_getattr: 24 bytes of data, the rest of a longer record zeroed.
    memset(k, 0xee, 64);
    KT_CHECK_EQ(call(sys_file_getattr_entry, (unsigned long)-100, u + 1024, u, 32, 0), 0);
    KT_CHECK_EQ(k[7], 0x80u);
    // The 0xee fill before the call shows that these zeros were written by it.
    KT_CHECK_EQ(k[28], 0u);
    KT_CHECK_EQ(k[31], 0u);
    KT_CHECK_EQ(call(sys_file_getattr_entry, (unsigned long)-100, u + 1024, u, 23, 0), -EINVAL);
    KT_CHECK_EQ(call(sys_file_getattr_entry, (unsigned long)-100, u + 1024, u, 24, 0x2), -EINVAL);
    memset(k, 0, 32);
    // Byte 26 lies past the 24 bytes of data, so a nonzero value there is refused rather than
    // ignored.
    k[26] = 1;
    KT_CHECK_EQ(call(sys_file_setattr_entry, (unsigned long)-100, u + 1024, u, 32, 0), -E2BIG);
    k[26] = 0;
    k[7] = 0x4;
    KT_CHECK_EQ(call(sys_file_setattr_entry, (unsigned long)-100, u + 1024, u, 24, 0), -EINVAL);
    k[7] = 0;  // clear everything again
    KT_CHECK_EQ(call(sys_file_setattr_entry, (unsigned long)-100, u + 1024, u, 24, 0), 0);
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_GETFLAGS, u + 64), 0);
    KT_CHECK_EQ(w[16], 0u);

    // Immutable: the file refuses a new writer.
    w[0] = 0x10;
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_SETFLAGS, u), 0);
    KT_CHECK_EQ(call(sys_open_entry, u + 1024, O_WRONLY, 0), -EPERM);
    w[0] = 0;
    // fd was opened before the flag was set, so it can still be used to lift it.
    KT_CHECK_EQ(call(sys_ioctl_entry, fd, FS_IOC_SETFLAGS, u), 0);

    // The root file system keeps no attribute flags.
    KT_CHECK_EQ(call(sys_ioctl_entry, plain, FS_IOC_GETFLAGS, u), -ENOTTY);
    KT_CHECK_EQ(call(sys_file_getattr_entry, (unsigned long)-100, u + 1100, u, 24, 0), -EOPNOTSUPP);
    call(sys_close_entry, fd);
    call(sys_close_entry, plain);
    ktest_user::unmap_data_for_kernel();
}
