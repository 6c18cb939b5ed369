// Open flags and resolve restrictions, and walks across a mount point.
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"
#include <orvex/fs_calls.h>
#include "user_call.h"

extern "C" {
// These take plain numbers and are called directly; calls with user pointers go through user_call.
long sys_close(unsigned);
long sys_lseek(unsigned, long, unsigned);
long sys_fcntl(unsigned, unsigned, unsigned long);
}

namespace {
// Hands out strings from a mapped page one after another. There is no bounds check: the strings of
// a test must end before the buffers it places at fixed offsets, the lowest being 1024.
struct scratch {
    char* base;
    char* put(const char* s) {
        char* p = base;
        strcpy(p, s);
        // Steps past the terminating null, so earlier strings stay intact: "/of" takes bytes 0 to
        // 3 and the next string starts at 4.
        base += strlen(s) + 1;
        return p;
    }
};
// The argument block of openat2. Its size is passed along with it, here 24 bytes for three 64-bit
// fields.
struct open_how {
    u64 flags, mode, resolve;
};
}  // namespace

KTEST(vfs_open, flags_and_resolve) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* dir = s.put("/of");
    char* file = s.put("/of/f");
    char* link = s.put("/of/l");
    char* abslink = s.put("/of/abs");
    char* rel = s.put("f");
    char* up = s.put("../of/f");
    char* slash = s.put("/of/f/");
    // A relative target is resolved from the directory holding the link, so /of/l leads to /of/f.
    char* linktarget = s.put("f");
    char* abstarget = s.put("/of/f");
    char* data = s.put("0123456789");
    char* buf = page + 2048;
    open_how* how = (open_how*)(page + 1024);
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    long fd = user_call(sys_openat, AT_FDCWD, file, O_CREAT | O_WRONLY, 0644);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(user_call(sys_write, fd, data, 10), 10l);
    sys_close(fd);
    KT_CHECK_EQ(user_call(sys_symlink, linktarget, link), 0l);
    KT_CHECK_EQ(user_call(sys_symlink, abstarget, abslink), 0l);
    // O_TRUNC, O_APPEND, O_CLOEXEC.
    fd = user_call(sys_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(sys_fcntl(fd, 1, 0), 1l);  // F_GETFD: close-on-exec
    // The position is moved to 0 on purpose: with O_APPEND the write must still land after the
    // existing 10 bytes, leaving the position at 12.
    KT_CHECK_EQ(sys_lseek(fd, 0, SEEK_SET), 0l);
    KT_CHECK_EQ(user_call(sys_write, fd, data, 2), 2l);
    KT_CHECK_EQ(sys_lseek(fd, 0, SEEK_CUR), 12l);  // appended at the end
    sys_close(fd);
    // O_TRUNC empties the file, so the read below returns 0. O_CLOEXEC is left out, so the
    // descriptor flags must read 0 as well.
    fd = user_call(sys_openat, AT_FDCWD, file, O_RDWR | O_TRUNC, 0);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(sys_fcntl(fd, 0x404, 0), 0l);  // not created by this open
    // The descriptor compared with itself gives 1; a number that is not open is an error, not a
    // plain 0.
    KT_CHECK_EQ(sys_fcntl(fd, 0x403, fd), 1l);
    KT_CHECK_EQ(sys_fcntl(fd, 0x403, 999), (long)-EBADF);
    KT_CHECK_EQ(user_call(sys_read, fd, buf, 100), 0l);
    KT_CHECK_EQ(sys_fcntl(fd, 1, 0), 0l);
    sys_close(fd);
    // O_NOFOLLOW and O_PATH on a symlink; trailing slashes on a file.
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, link, O_RDONLY | O_NOFOLLOW, 0), (long)-ELOOP);
    // Adding O_PATH turns the refusal above into a handle on the link itself, which can be held
    // but not read.
    fd = user_call(sys_openat, AT_FDCWD, link, O_PATH | O_NOFOLLOW, 0);
    KT_CHECK(fd >= 0);
    if (fd >= 0) {
        KT_CHECK_EQ(user_call(sys_read, fd, buf, 1), (long)-EBADF);  // path-only
        sys_close(fd);
    }
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, slash, O_RDONLY, 0), (long)-ENOTDIR);
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, dir, O_WRONLY, 0), (long)-EISDIR);
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, file, O_RDONLY | O_DIRECTORY, 0), (long)-ENOTDIR);
    // RESOLVE_* through openat2, relative to the directory.
    long dfd = user_call(sys_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(dfd >= 0);
    // Zero flags mean O_RDONLY with no mode, so the next opens differ in the resolve field and the
    // path alone.
    memset(how, 0, sizeof(*how));
    how->resolve = 0x08;  // RESOLVE_BENEATH
    fd = user_call(sys_openat2, dfd, rel, how, sizeof(*how));
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close(fd);
    // "../of/f" would come back to the same file, but the first ".." already leaves the directory.
    // The two absolute cases below, a path and a link target, fail in the same way.
    KT_CHECK_EQ(user_call(sys_openat2, dfd, up, how, sizeof(*how)), (long)-EXDEV);
    KT_CHECK_EQ(user_call(sys_openat2, dfd, abstarget, how, sizeof(*how)), (long)-EXDEV);
    KT_CHECK_EQ(user_call(sys_openat2, dfd, s.put("abs"), how, sizeof(*how)), (long)-EXDEV);
    how->resolve = 0x04;  // RESOLVE_NO_SYMLINKS
    // The target of l lies in the same directory; being a symlink is enough to refuse it.
    KT_CHECK_EQ(user_call(sys_openat2, dfd, s.put("l"), how, sizeof(*how)), (long)-ELOOP);
    how->resolve = 0x10;  // RESOLVE_IN_ROOT: "/" is the directory
    // Relative to dfd as the root, "/f" means /of/f.
    char* inroot = s.put("/f");
    fd = user_call(sys_openat2, dfd, inroot, how, sizeof(*how));
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close(fd);
    char* dotdot_root = s.put("../../f");
    fd = user_call(sys_openat2, dfd, dotdot_root, how, sizeof(*how));  // ".." stops at the root
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close(fd);
    // 0x08 and 0x10 together: the two restrictions exclude each other.
    how->resolve = 0x18;
    KT_CHECK_EQ(user_call(sys_openat2, dfd, rel, how, sizeof(*how)), (long)-EINVAL);
    how->resolve = 0;
    how->flags = O_RDONLY;
    how->mode = 0644;  // a mode without O_CREAT
    KT_CHECK_EQ(user_call(sys_openat2, dfd, rel, how, sizeof(*how)), (long)-EINVAL);
    // The mode left from the previous case is valid once O_CREAT is set, so the call gets as far
    // as finding that the file exists.
    how->flags = O_CREAT | O_EXCL | O_WRONLY;
    KT_CHECK_EQ(user_call(sys_openat2, dfd, rel, how, sizeof(*how)), (long)-EEXIST);
    sys_close(dfd);
    KT_CHECK_EQ(user_call(sys_unlink, link), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, abslink), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, file), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}

// Mounts a ramfs on /mp and checks that walks enter it going down and leave it through "..".
// Whatever refers to the mount has to be dropped before the unmount at the end.
KTEST(vfs_open, mount_crossing_and_dotdot) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* mp = s.put("/mp");
    char* inside = s.put("/mp/inner");
    char* back = s.put("/mp/inner/../..");
    char* root = s.put("/");
    char* buf = page + 2048;
    KT_ASSERT(user_call(sys_mkdir, mp, 0755) == 0);
    KT_ASSERT(initfs_mount("test", "/mp", "ramfs", 0, nullptr) == 0);
    path where;
    KT_ASSERT(kern_path("/mp", PW_FOLLOW, &where) == 0);
    // Borrowed from where, so it may be used until where is put.
    mount* m = where.mnt;
    KT_CHECK_EQ(user_call(sys_mkdir, inside, 0700), 0l);  // lands on the mounted tree
    KT_CHECK_EQ(user_call(sys_stat64, inside, buf), 0l);
    path p;
    KT_ASSERT(kern_path("/mp/inner", 0, &p) == 0);
    KT_CHECK(p.mnt == m);
    // The parent must be the root of the mounted tree, not the /mp directory it covers.
    KT_CHECK(p.dentry->d_parent_dentry == m->mnt_root);
    path_put(&p);
    KT_CHECK_EQ(user_call(sys_rmdir, mp), (long)-EBUSY);  // a mount sits on it
    KT_CHECK_EQ(user_call(sys_chdir, back), 0l);           // ".." climbs out through the mount point
    // The length includes the terminating null: 2 for "/", and 10 for the nine characters of
    // "/mp/inner" below.
    KT_CHECK_EQ(user_call(sys_getcwd, buf, 64), 2l);
    KT_CHECK_STREQ(buf, "/");
    KT_CHECK_EQ(user_call(sys_chdir, inside), 0l);
    KT_CHECK_EQ(user_call(sys_getcwd, buf, 64), 10l);
    KT_CHECK_STREQ(buf, "/mp/inner");
    // A working directory inside the mount would keep it busy, so the task leaves first.
    KT_CHECK_EQ(user_call(sys_chdir, root), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, inside), 0l);
    // This reference also pins the mount and has to go before the unmount.
    path_put(&where);
    KT_CHECK_EQ(initfs_umount("/mp", 0), 0);
    KT_CHECK_EQ(user_call(sys_rmdir, mp), 0l);
    ktest_user::unmap_data_for_kernel();
}

extern "C" {
}

// Checks how both copying calls use and move file positions, and which descriptors they refuse.
// Null offsets mean that the descriptors' own positions are used.
KTEST(vfs_open, sendfile_and_copy_file_range) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* a = s.put("/cp_a");
    char* b = s.put("/cp_b");
    char* data = s.put("0123456789");
    char* buf = page + 2048;
    long fa = user_call(sys_openat, AT_FDCWD, a, O_CREAT | O_RDWR, 0644);
    long fb = user_call(sys_openat, AT_FDCWD, b, O_CREAT | O_RDWR, 0644);
    KT_ASSERT(fa >= 0 && fb >= 0);
    KT_CHECK_EQ(user_call(sys_write, fa, data, 10), 10l);
    // The write left the position at 10; without the rewind there would be nothing to send.
    sys_lseek(fa, 0, SEEK_SET);
    KT_CHECK_EQ(user_call(sys_sendfile64, fb, fa, nullptr, 100), 10l);
    KT_CHECK_EQ(sys_lseek(fb, 0, SEEK_CUR), 10l);
    sys_lseek(fb, 0, SEEK_SET);
    KT_CHECK_EQ(user_call(sys_read, fb, buf, 100), 10l);
    KT_CHECK(!memcmp(buf, "0123456789", 10));
    // Starting at 2 of 10 bytes leaves 8 to copy. The refused call with flag 1 must not move the
    // position, or the next one would return less than 8.
    sys_lseek(fa, 2, SEEK_SET);
    KT_CHECK_EQ(user_call(sys_copy_file_range, fa, nullptr, fb, nullptr, 100, 1), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_copy_file_range, fa, nullptr, fb, nullptr, 100, 0), 8l);  // to the end of the input
    KT_CHECK_EQ(user_call(sys_copy_file_range, fa, nullptr, fb, nullptr, 100, 0), 0l);  // at its end
    sys_lseek(fa, 0, SEEK_SET);
    sys_lseek(fb, 0, SEEK_SET);
    // Input and output are the same file at the same position, so the two 4-byte ranges coincide.
    KT_CHECK_EQ(user_call(sys_copy_file_range, fa, nullptr, fa, nullptr, 4, 0), (long)-EINVAL);  // overlapping
    sys_close(fb);
    // Reopened so that both refusals can be tried: copy_file_range rejects an output opened for
    // appending, and sendfile rejects it as an input.
    fb = user_call(sys_openat, AT_FDCWD, b, O_WRONLY | O_APPEND, 0);
    KT_CHECK_EQ(user_call(sys_copy_file_range, fa, nullptr, fb, nullptr, 4, 0), (long)-EBADF);
    KT_CHECK_EQ(user_call(sys_sendfile64, fa, fb, nullptr, 4), (long)-EBADF);  // input opened write-only
    sys_close(fb);
    sys_close(fa);
    KT_CHECK_EQ(user_call(sys_unlink, a), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, b), 0l);
    ktest_user::unmap_data_for_kernel();
}

void fs_roots_replace(const path* old_root, const path* new_root);

// Calls the replacement step directly, without a pivot: a task whose working directory is the old
// path must find itself in the new one.
KTEST(vfs_open, roots_replaced_after_a_pivot) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* a = s.put("/pr_a");
    char* b = s.put("/pr_b");
    char* root = s.put("/");
    char* buf = page + 2048;
    KT_ASSERT(user_call(sys_mkdir, a, 0755) == 0 && user_call(sys_mkdir, b, 0755) == 0);
    KT_CHECK_EQ(user_call(sys_chdir, a), 0l);
    path pa, pb;
    KT_ASSERT(kern_path("/pr_a", 0, &pa) == 0 && kern_path("/pr_b", 0, &pb) == 0);
    fs_roots_replace(&pa, &pb);
    // Five characters of "/pr_b" plus the terminating null.
    KT_CHECK_EQ(user_call(sys_getcwd, buf, 64), 6l);
    KT_CHECK_STREQ(buf, "/pr_b");
    path_put(&pa);
    path_put(&pb);
    // Leaves /pr_b before it is removed, so later tests do not start in a deleted directory.
    KT_CHECK_EQ(user_call(sys_chdir, root), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, a), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, b), 0l);
    ktest_user::unmap_data_for_kernel();
}
