// The handlers of the file-system calls that take their user addresses
// typed (user_ptr.h), as the table's entries (fs/syscall_entries.cpp) call
// them; each defining file includes this, so a definition that differs
// does not compile.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct iovec;
struct file_handle;

extern "C" {
// fs/copy_range.cpp
long sys_copy_file_range(int fd_in, user_ptr<s64> upos_in, int fd_out, user_ptr<s64> upos_out, size_t len, unsigned flags);
long sys_sendfile(int out_fd, int in_fd, user_ptr<s32> uoffset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, user_ptr<s64> uoffset, size_t count);
// fs/d_path.cpp
long sys_getcwd(user_ptr<char> ubuf, unsigned long size);
// fs/readdir.cpp
long sys_getdents(unsigned fd, user_ptr<void> dirent, unsigned count);
long sys_getdents64(unsigned fd, user_ptr<void> dirent, unsigned count);
long sys_old_readdir(unsigned fd, user_ptr<void> dirent, unsigned);
// fs/fhandle.cpp
long sys_name_to_handle_at(int dfd, user_ptr<const char> uname, user_ptr<file_handle> uh, user_ptr<void> umnt, int flags);
long sys_open_by_handle_at(int mountdirfd, user_ptr<file_handle> uh, int oflags);
// fs/fsopen.cpp
long fsctx_config(int fd, unsigned cmd, user_ptr<const char> ukey, user_ptr<const void> uvalue, int aux);
long fsctx_open(user_ptr<const char> uname, unsigned flags);
long fsctx_pick(int dfd, user_ptr<const char> upath, unsigned flags);
// fs/namespace_calls.cpp
long sys_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type, unsigned long flags, user_ptr<void> data);
long sys_mount_setattr(int dfd, user_ptr<const char> name, unsigned flags, user_ptr<const void> uattr, size_t size);
long sys_move_mount(int from_dfd, user_ptr<const char> from_name, int to_dfd, user_ptr<const char> to_name, unsigned flags);
long sys_open_tree(int dfd, user_ptr<const char> name, unsigned flags);
long sys_open_tree_attr(int dfd, user_ptr<const char> name, unsigned flags, user_ptr<const void> uattr, size_t size);
long sys_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old);
long sys_umount(user_ptr<const char> name, int flags);
// fs/namei.cpp
long sys_link(user_ptr<const char> o, user_ptr<const char> n);
long sys_linkat(int olddfd, user_ptr<const char> uold, int newdfd, user_ptr<const char> unew, int flags);
long sys_mkdir(user_ptr<const char> name, u32 mode);
long sys_mkdirat(int dfd, user_ptr<const char> name, u32 mode);
long sys_mknod(user_ptr<const char> name, u32 mode, u32 dev);
long sys_mknodat(int dfd, user_ptr<const char> name, u32 mode, u32 dev);
long sys_readlink(user_ptr<const char> name, user_ptr<char> buf, int size);
long sys_readlinkat(int dfd, user_ptr<const char> uname, user_ptr<char> buf, int size);
long sys_rename(user_ptr<const char> o, user_ptr<const char> n);
long sys_renameat(int od, user_ptr<const char> o, int nd, user_ptr<const char> n);
long sys_renameat2(int olddfd, user_ptr<const char> uold, int newdfd, user_ptr<const char> unew, unsigned flags);
long sys_rmdir(user_ptr<const char> name);
long sys_symlink(user_ptr<const char> o, user_ptr<const char> n);
long sys_symlinkat(user_ptr<const char> uold, int dfd, user_ptr<const char> unew);
long sys_unlink(user_ptr<const char> name);
long sys_unlinkat(int dfd, user_ptr<const char> name, int flags);
// fs/open.cpp
long sys_access(user_ptr<const char> n, int mode);
long sys_chdir(user_ptr<const char> uname);
long sys_chmod(user_ptr<const char> n, u32 mode);
long sys_chown(user_ptr<const char> n, u32 u, u32 g);
long sys_chroot(user_ptr<const char> uname);
long sys_creat(user_ptr<const char> name, u32 mode);
long sys_faccessat(int dfd, user_ptr<const char> n, int mode);
long sys_faccessat2(int dfd, user_ptr<const char> n, int mode, int flags);
long sys_fchmodat(int dfd, user_ptr<const char> n, u32 mode);
long sys_fchmodat2(int dfd, user_ptr<const char> uname, u32 mode, unsigned flags);
long sys_fchownat(int dfd, user_ptr<const char> uname, u32 user, u32 group, int flags);
long sys_lchown(user_ptr<const char> n, u32 u, u32 g);
long sys_open(user_ptr<const char> name, int flags, u32 mode);
long sys_openat(int dfd, user_ptr<const char> name, int flags, u32 mode);
long sys_openat2(int dfd, user_ptr<const char> name, user_ptr<const void> uhow, size_t size);
long sys_truncate(user_ptr<const char> n, long len);
long sys_truncate64(user_ptr<const char> uname, s64 length);
// fs/read_write.cpp
long sys_llseek(unsigned fd, unsigned long high, unsigned long low, user_ptr<s64> result, unsigned whence);
long sys_pread64(unsigned fd, user_ptr<char> buf, size_t count, s64 pos);
long sys_preadv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi);
long sys_preadv2(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi, u32 flags);
long sys_pwrite64(unsigned fd, user_ptr<const char> buf, size_t count, s64 pos);
long sys_pwritev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi);
long sys_pwritev2(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen, unsigned long lo, unsigned long hi, u32 flags);
long sys_read(unsigned fd, user_ptr<char> buf, size_t count);
long sys_readv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen);
long sys_write(unsigned fd, user_ptr<const char> buf, size_t count);
long sys_writev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen);
// fs/stat.cpp
long sys_fstat64(unsigned fd, user_ptr<void> buf);
long sys_fstatat64(int dfd, user_ptr<const char> name, user_ptr<void> buf, int flags);
long sys_lstat64(user_ptr<const char> name, user_ptr<void> buf);
long sys_newfstat(unsigned fd, user_ptr<void> buf);
long sys_newlstat(user_ptr<const char> name, user_ptr<void> buf);
long sys_newstat(user_ptr<const char> name, user_ptr<void> buf);
long sys_oldfstat(unsigned fd, user_ptr<void> buf);
long sys_oldlstat(user_ptr<const char> name, user_ptr<void> buf);
long sys_oldstat(user_ptr<const char> name, user_ptr<void> buf);
long sys_stat64(user_ptr<const char> name, user_ptr<void> buf);
long sys_statx(int dfd, user_ptr<const char> uname, int flags, u32 mask, user_ptr<void> ubuf);
// fs/statfs.cpp
long sys_fstatfs(unsigned fd, user_ptr<void> buf);
long sys_fstatfs64(unsigned fd, size_t size, user_ptr<void> buf);
long sys_statfs(user_ptr<const char> name, user_ptr<void> buf);
long sys_statfs64(user_ptr<const char> name, size_t size, user_ptr<void> buf);
long sys_ustat(u32 udev, user_ptr<void> ubuf);
// fs/utimes.cpp
long sys_futimesat(int dfd, user_ptr<const char> name, user_ptr<const s32> tv);
long sys_utime(user_ptr<const char> name, user_ptr<const s32> times);
long sys_utimensat(int dfd, user_ptr<const char> name, user_ptr<const s32> utimes, int flags);
long sys_utimensat_time64(int dfd, user_ptr<const char> name, user_ptr<const s64> utimes, int flags);
long sys_utimes(user_ptr<const char> name, user_ptr<const s32> tv);
// fs/xattr.cpp
long sys_fgetxattr(int fd, user_ptr<const char> n, user_ptr<void> v, size_t s);
long sys_flistxattr(int fd, user_ptr<char> l, size_t s);
long sys_fremovexattr(int fd, user_ptr<const char> n);
long sys_fsetxattr(int fd, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f);
long sys_getxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<void> v, size_t s);
long sys_getxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname, user_ptr<void> uargs, size_t usize);
long sys_lgetxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<void> v, size_t s);
long sys_listxattr(user_ptr<const char> p, user_ptr<char> l, size_t s);
long sys_listxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<char> ubuf, size_t size);
long sys_llistxattr(user_ptr<const char> p, user_ptr<char> l, size_t s);
long sys_lremovexattr(user_ptr<const char> p, user_ptr<const char> n);
long sys_lsetxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f);
long sys_removexattr(user_ptr<const char> p, user_ptr<const char> n);
long sys_removexattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname);
long sys_setxattr(user_ptr<const char> p, user_ptr<const char> n, user_ptr<const void> v, size_t s, int f);
long sys_setxattrat(int dfd, user_ptr<const char> upath, unsigned at_flags, user_ptr<const char> uname, user_ptr<const void> uargs, size_t usize);
}
