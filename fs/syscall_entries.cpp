// The table entries of the file system calls: each takes its arguments
// from the saved registers r3-r8 (64-bit values in register pairs, high
// word first) and calls the handler of the same name without "_entry".
#include <asm/forward_call.h>
#include <asm/ptrace.h>
#include <orvex/fs.h>
#include <orvex/fs_calls.h>
#include <orvex/types.h>
#include <orvex/uio.h>

// Turns a saved register frame into typed handler arguments, so the handlers can be written as
// ordinary functions that know nothing of registers. Control passes from an entry straight to its
// handler, and the handler's long comes back unchanged, negative error codes included. A and W do
// the unpacking and need a parameter named regs in scope; the assembly forwarders rely instead on
// the frame offset asserted below. No state is kept between calls. An entry reads just the words
// its handler takes, so the index given to A or W is part of the user-visible calling convention
// and cannot be renumbered freely.
#define A(i) (regs->gpr[3 + (i)])
// The busiest entries, whose handlers take plain words in register order,
// are branches that load the registers (asm/forward_call.h).
static_assert(__builtin_offsetof(register_frame, gpr[3]) == 12);
// Joins A(i) as the high half and A(i + 1) as the low half. The u64 cast must come before the
// shift, since shifting a 32-bit word by 32 is undefined, and the u32 cast keeps the low half from
// spreading sign bits into the high one. Words 1 and 0x80000000 give 0x180000000; words 0xffffffff
// and 0xfffffffe give -2. The uses below pass 2 or 4, that is r5/r6 or r7/r8, because the 32-bit
// PowerPC convention starts a 64-bit argument at an odd register and leaves a skipped one unused.
#define W(i) ((s64)(((u64)A(i) << 32) | (u32)A((i) + 1)))

extern "C" {
// The entries share one shape, a frame pointer in and a long out, so one table type can hold them
// whatever their handlers take. C linkage keeps the symbol names plain, which the assembly
// forwarders need in order to define and reach them by name.
long sys_oldstat_entry(register_frame* regs);
long sys_oldfstat_entry(register_frame* regs);
long sys_oldlstat_entry(register_frame* regs);
long sys_newstat_entry(register_frame* regs);
long sys_newlstat_entry(register_frame* regs);
long sys_newfstat_entry(register_frame* regs);
long sys_sendfile_entry(register_frame* regs);
long sys_sendfile64_entry(register_frame* regs);
long sys_copy_file_range_entry(register_frame* regs);
long sys_setxattr_entry(register_frame* regs);
long sys_lsetxattr_entry(register_frame* regs);
long sys_fsetxattr_entry(register_frame* regs);
long sys_getxattr_entry(register_frame* regs);
long sys_lgetxattr_entry(register_frame* regs);
long sys_fgetxattr_entry(register_frame* regs);
long sys_listxattr_entry(register_frame* regs);
long sys_llistxattr_entry(register_frame* regs);
long sys_flistxattr_entry(register_frame* regs);
long sys_removexattr_entry(register_frame* regs);
long sys_lremovexattr_entry(register_frame* regs);
long sys_fremovexattr_entry(register_frame* regs);
long sys_statfs_entry(register_frame* regs);
long sys_fstatfs_entry(register_frame* regs);
long sys_ustat_entry(register_frame* regs);
long dup3_call_entry(register_frame* regs);
long sys_statfs64_entry(register_frame* regs);
long sys_fstatfs64_entry(register_frame* regs);
// These handlers are defined in fs/sync.cpp and declared again here by hand. With C linkage the
// symbol carries no parameter types, so a changed signature there would still link against the old
// one here and the arguments would arrive in the wrong registers. Change both places together.
long sys_fadvise64_64(int, s64, s64, int);
long sys_fallocate(int, int, s64, s64);
long sys_fdatasync(unsigned);
long sys_fsync(unsigned);
long sys_readahead(unsigned, s64, size_t);
long sys_sync();
long sys_sync_file_range2(unsigned, unsigned, s64, s64);
long sys_utime_entry(register_frame* regs);
long sys_sync_entry(register_frame* regs);
long sys_old_readdir_entry(register_frame* regs);
long sys_syncfs(int fd);
long sys_syncfs_entry(register_frame* regs);
long sys_fsync_entry(register_frame* regs);
long sys_fdatasync_entry(register_frame* regs);
long sys_readahead_entry(register_frame* regs);
long sys_fadvise64_entry(register_frame* regs);
long sys_utimes_entry(register_frame* regs);
long sys_fadvise64_64_pair_entry(register_frame* regs);
long sys_futimesat_entry(register_frame* regs);
long sys_utimensat_entry(register_frame* regs);
long sys_sync_file_range2_entry(register_frame* regs);
long sys_fallocate_entry(register_frame* regs);
long sys_utimensat_time64_entry(register_frame* regs);
// Handlers declared for the descriptor-based entries. The parameter types decide how a register
// word is read: the s64 length of sys_ftruncate64 needs a register pair, while the long of
// sys_ftruncate fits in one word.
long dup2_call(unsigned oldfd, unsigned newfd);
long dup3_call(unsigned oldfd, unsigned newfd, int flags);
long dup_call(unsigned oldfd);
long fd_range_close_call(unsigned first, unsigned last, unsigned flags);
long sys_close(unsigned fd);
long sys_fchdir(unsigned fd);
long sys_fchmod(unsigned fd, u32 mode);
long sys_fchown(unsigned fd, u32 u, u32 g);
long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);
long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg);
long sys_ftruncate(unsigned fd, long len);
long sys_ftruncate64(unsigned fd, s64 length);
long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg);
long sys_lseek(unsigned fd, long offset, unsigned whence);
long sys_umask(int mask);
long sys_read_entry(register_frame* regs);
long sys_write_entry(register_frame* regs);
long sys_open_entry(register_frame* regs);
long sys_close_entry(register_frame* regs);
long sys_creat_entry(register_frame* regs);
long sys_link_entry(register_frame* regs);
long sys_unlink_entry(register_frame* regs);
long sys_chdir_entry(register_frame* regs);
long sys_mknod_entry(register_frame* regs);
long sys_chmod_entry(register_frame* regs);
long sys_lchown_entry(register_frame* regs);
long sys_lseek_entry(register_frame* regs);
long sys_access_entry(register_frame* regs);
long sys_rename_entry(register_frame* regs);
long sys_mkdir_entry(register_frame* regs);
long sys_rmdir_entry(register_frame* regs);
long dup_call_entry(register_frame* regs);
long sys_ioctl_entry(register_frame* regs);
long sys_fcntl_entry(register_frame* regs);
long sys_fcntl64_entry(register_frame* regs);
long sys_umask_entry(register_frame* regs);
long sys_chroot_entry(register_frame* regs);
long dup2_call_entry(register_frame* regs);
long sys_symlink_entry(register_frame* regs);
long sys_readlink_entry(register_frame* regs);
long sys_truncate_entry(register_frame* regs);
long sys_ftruncate_entry(register_frame* regs);
long sys_fchmod_entry(register_frame* regs);
long sys_fchown_entry(register_frame* regs);
long sys_fchdir_entry(register_frame* regs);
long sys_llseek_entry(register_frame* regs);
long sys_getdents_entry(register_frame* regs);
long sys_readv_entry(register_frame* regs);
long sys_writev_entry(register_frame* regs);
long sys_pread64_entry(register_frame* regs);
long sys_pwrite64_entry(register_frame* regs);
long sys_chown_entry(register_frame* regs);
long sys_getcwd_entry(register_frame* regs);
long sys_truncate64_entry(register_frame* regs);
long sys_ftruncate64_entry(register_frame* regs);
long sys_stat64_entry(register_frame* regs);
long sys_lstat64_entry(register_frame* regs);
long sys_fstat64_entry(register_frame* regs);
long sys_getdents64_entry(register_frame* regs);
long sys_openat_entry(register_frame* regs);
long sys_mkdirat_entry(register_frame* regs);
long sys_mknodat_entry(register_frame* regs);
long sys_fchownat_entry(register_frame* regs);
long sys_fstatat64_entry(register_frame* regs);
long sys_unlinkat_entry(register_frame* regs);
long sys_renameat_entry(register_frame* regs);
long sys_linkat_entry(register_frame* regs);
long sys_symlinkat_entry(register_frame* regs);
long sys_readlinkat_entry(register_frame* regs);
long sys_fchmodat_entry(register_frame* regs);
long sys_faccessat_entry(register_frame* regs);
long sys_preadv_entry(register_frame* regs);
long sys_pwritev_entry(register_frame* regs);
long sys_preadv2_entry(register_frame* regs);
long sys_pwritev2_entry(register_frame* regs);
long sys_renameat2_entry(register_frame* regs);
long sys_statx_entry(register_frame* regs);
long fd_range_close_call_entry(register_frame* regs);
long sys_openat2_entry(register_frame* regs);
long sys_faccessat2_entry(register_frame* regs);
long sys_fchmodat2_entry(register_frame* regs);
}

// The digit in the macro name is the number of argument words handed on and has to match the
// handler's parameter count. On arrival r3 holds regs, yet r3 must also carry the handler's first
// argument, so the frame pointer is gone once that word is loaded. The compiler does not compare
// these pairs with the handler's prototype, so a changed parameter list in sys_read must be
// matched here by hand.
ASM_FORWARD_FRAME_ARGS3(sys_read_entry, sys_read);
ASM_FORWARD_FRAME_ARGS3(sys_write_entry, sys_write);
// The third word is handed on even when the program called open with two arguments. It then holds
// whatever was left in r5, so it means something only when the flags ask for a file to be created.
ASM_FORWARD_FRAME_ARGS3(sys_open_entry, sys_open);
ASM_FORWARD_FRAME_ARGS1(sys_close_entry, sys_close);
// Path words become typed user pointers here, and numbers are cast to the handler's parameter
// type. The entry tests neither, so a null address or an odd mode is left for the handler to
// judge.
extern "C" long sys_creat_entry(register_frame* regs) { return sys_creat(user_ptr_from_addr<const char>(A(0)), (u32)A(1)); }
extern "C" long sys_link_entry(register_frame* regs) { return sys_link(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1))); }
extern "C" long sys_unlink_entry(register_frame* regs) { return sys_unlink(user_ptr_from_addr<const char>(A(0))); }
extern "C" long sys_chdir_entry(register_frame* regs) { return sys_chdir(user_ptr_from_addr<const char>(A(0))); }
extern "C" long sys_mknod_entry(register_frame* regs) { return sys_mknod(user_ptr_from_addr<const char>(A(0)), (u32)A(1), (u32)A(2)); }
extern "C" long sys_chmod_entry(register_frame* regs) { return sys_chmod(user_ptr_from_addr<const char>(A(0)), (u32)A(1)); }
// An id of -1 arrives as 0xffffffff and stays so as u32, the value by which the chown calls mean
// "leave this id alone". The same holds for the other chown entries below.
extern "C" long sys_lchown_entry(register_frame* regs) { return sys_lchown(user_ptr_from_addr<const char>(A(0)), (u32)A(1), (u32)A(2)); }
// The offset is read as a signed 32-bit long, so 0xfffffff0 becomes -16 and seeks backwards from
// the current position or the end. Positions past 2^31 - 1 do not fit and go through sys_llseek.
extern "C" long sys_lseek_entry(register_frame* regs) { return sys_lseek((unsigned)A(0), (long)A(1), (unsigned)A(2)); }
extern "C" long sys_access_entry(register_frame* regs) { return sys_access(user_ptr_from_addr<const char>(A(0)), (int)A(1)); }
extern "C" long sys_rename_entry(register_frame* regs) { return sys_rename(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1))); }
extern "C" long sys_mkdir_entry(register_frame* regs) { return sys_mkdir(user_ptr_from_addr<const char>(A(0)), (u32)A(1)); }
extern "C" long sys_rmdir_entry(register_frame* regs) { return sys_rmdir(user_ptr_from_addr<const char>(A(0))); }
extern "C" long dup_call_entry(register_frame* regs) { return dup_call((unsigned)A(0)); }
// The third word stays an unsigned long, since the command decides whether it is a number or a
// user address. Converting it to a pointer here would be wrong for the commands that take a plain
// value.
extern "C" long sys_ioctl_entry(register_frame* regs) { return sys_ioctl((unsigned)A(0), (unsigned)A(1), (unsigned long)A(2)); }
extern "C" long sys_fcntl_entry(register_frame* regs) { return sys_fcntl((unsigned)A(0), (unsigned)A(1), (unsigned long)A(2)); }
// Unpacks exactly as sys_fcntl_entry does; what sets the two calls apart lies in the handlers, so
// the entries must stay separate.
extern "C" long sys_fcntl64_entry(register_frame* regs) {
    return sys_fcntl64((unsigned)A(0), (unsigned)A(1), (unsigned long)A(2));
}
extern "C" long sys_umask_entry(register_frame* regs) { return sys_umask((int)A(0)); }
extern "C" long sys_chroot_entry(register_frame* regs) { return sys_chroot(user_ptr_from_addr<const char>(A(0))); }
extern "C" long dup2_call_entry(register_frame* regs) { return dup2_call((unsigned)A(0), (unsigned)A(1)); }
// Differs from dup2 by the flags word in A(2). The dup2 entry never reads that register, as a dup2
// caller need not have set it.
extern "C" long dup3_call_entry(register_frame* regs) {
    return dup3_call((unsigned)A(0), (unsigned)A(1), (int)A(2));
}
extern "C" long sys_symlink_entry(register_frame* regs) { return sys_symlink(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1))); }
// The path is const because it is read, the buffer is not because it is written. The size goes on
// as a signed int, so 0xffffffff reaches the handler as -1 rather than as a huge length.
extern "C" long sys_readlink_entry(register_frame* regs) { return sys_readlink(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<char>(A(1)), (int)A(2)); }
// The length is a signed 32-bit long, which caps it at 2^31 - 1; sys_truncate64_entry takes larger
// ones.
extern "C" long sys_truncate_entry(register_frame* regs) { return sys_truncate(user_ptr_from_addr<const char>(A(0)), (long)A(1)); }
extern "C" long sys_ftruncate_entry(register_frame* regs) { return sys_ftruncate((unsigned)A(0), (long)A(1)); }
extern "C" long sys_fchmod_entry(register_frame* regs) { return sys_fchmod((unsigned)A(0), (u32)A(1)); }
extern "C" long sys_fchown_entry(register_frame* regs) { return sys_fchown((unsigned)A(0), (u32)A(1), (u32)A(2)); }
extern "C" long sys_fchdir_entry(register_frame* regs) { return sys_fchdir((unsigned)A(0)); }
// The two halves of the offset go on as separate words because the handler takes them that way.
// They sit in A(1) and A(2), which is not an aligned pair, so W is not the tool here. The
// resulting position is returned through the s64 pointer, as a long could not hold it.
extern "C" long sys_llseek_entry(register_frame* regs) { return sys_llseek((unsigned)A(0), (unsigned long)A(1), (unsigned long)A(2), user_ptr_from_addr<s64>(A(3)), (unsigned)A(4)); }
extern "C" long sys_old_readdir_entry(register_frame* regs) { return sys_old_readdir((unsigned)A(0), user_ptr_from_addr<void>(A(1)), (unsigned)A(2)); }
extern "C" long sys_getdents_entry(register_frame* regs) { return sys_getdents((unsigned)A(0), user_ptr_from_addr<void>(A(1)), (unsigned)A(2)); }
// The iovec array is passed by address together with its element count, not a byte count. The
// array still lies in user memory at this point.
extern "C" long sys_readv_entry(register_frame* regs) { return sys_readv((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2)); }
extern "C" long sys_writev_entry(register_frame* regs) { return sys_writev((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2)); }
// A(3) is skipped on purpose: three words fill r3 to r5, and the 64-bit position must start at an
// odd register, so r6 stays unused and the pair is r7/r8. Using W(3) would take the unused word as
// the high half.
extern "C" long sys_pread64_entry(register_frame* regs) { return sys_pread64((unsigned)A(0), user_ptr_from_addr<char>(A(1)), (size_t)A(2), W(4)); }
extern "C" long sys_pwrite64_entry(register_frame* regs) { return sys_pwrite64((unsigned)A(0), user_ptr_from_addr<const char>(A(1)), (size_t)A(2), W(4)); }
extern "C" long sys_chown_entry(register_frame* regs) { return sys_chown(user_ptr_from_addr<const char>(A(0)), (u32)A(1), (u32)A(2)); }
extern "C" long sys_getcwd_entry(register_frame* regs) { return sys_getcwd(user_ptr_from_addr<char>(A(0)), (unsigned long)A(1)); }
// The path fills r3 and r4 is skipped, so the length is in r5/r6. With A(2) = 1 and A(3) = 0 the
// handler receives 4294967296, a length sys_truncate_entry could not express.
extern "C" long sys_truncate64_entry(register_frame* regs) { return sys_truncate64(user_ptr_from_addr<const char>(A(0)), W(2)); }
extern "C" long sys_ftruncate64_entry(register_frame* regs) { return sys_ftruncate64((unsigned)A(0), W(2)); }
// Two plain words, so this one can use the forwarder; the lstat64 and fstat64 entries that follow
// unpack the same two registers in C++.
ASM_FORWARD_FRAME_ARGS2(sys_stat64_entry, sys_stat64);
extern "C" long sys_lstat64_entry(register_frame* regs) { return sys_lstat64(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_fstat64_entry(register_frame* regs) { return sys_fstat64((unsigned)A(0), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_getdents64_entry(register_frame* regs) { return sys_getdents64((unsigned)A(0), user_ptr_from_addr<void>(A(1)), (unsigned)A(2)); }
// The directory descriptor is signed because AT_FDCWD, the "start at the current directory"
// marker, is negative. The mode in A(3) is read on every call, though a program that creates
// nothing may not have set it.
extern "C" long sys_openat_entry(register_frame* regs) { return sys_openat((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), (u32)A(3)); }
extern "C" long sys_mkdirat_entry(register_frame* regs) { return sys_mkdirat((int)A(0), user_ptr_from_addr<const char>(A(1)), (u32)A(2)); }
extern "C" long sys_mknodat_entry(register_frame* regs) { return sys_mknodat((int)A(0), user_ptr_from_addr<const char>(A(1)), (u32)A(2), (u32)A(3)); }
extern "C" long sys_fchownat_entry(register_frame* regs) { return sys_fchownat((int)A(0), user_ptr_from_addr<const char>(A(1)), (u32)A(2), (u32)A(3), (int)A(4)); }
extern "C" long sys_fstatat64_entry(register_frame* regs) { return sys_fstatat64((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<void>(A(2)), (int)A(3)); }
extern "C" long sys_unlinkat_entry(register_frame* regs) { return sys_unlinkat((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2)); }
extern "C" long sys_renameat_entry(register_frame* regs) { return sys_renameat((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), user_ptr_from_addr<const char>(A(3))); }
extern "C" long sys_linkat_entry(register_frame* regs) { return sys_linkat((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), user_ptr_from_addr<const char>(A(3)), (int)A(4)); }
// The directory descriptor comes second here, unlike in the other calls ending in "at". The first
// path is the text stored in the link and is not looked up, so the descriptor belongs to the
// second one.
extern "C" long sys_symlinkat_entry(register_frame* regs) { return sys_symlinkat(user_ptr_from_addr<const char>(A(0)), (int)A(1), user_ptr_from_addr<const char>(A(2))); }
extern "C" long sys_readlinkat_entry(register_frame* regs) { return sys_readlinkat((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<char>(A(2)), (int)A(3)); }
// Has no flags argument and leaves A(3) unread, since callers of this form may have anything in
// r6. sys_fchmodat2_entry reads that word as flags, which is why it is a separate call;
// sys_faccessat and sys_faccessat2 are divided the same way.
extern "C" long sys_fchmodat_entry(register_frame* regs) { return sys_fchmodat((int)A(0), user_ptr_from_addr<const char>(A(1)), (u32)A(2)); }
extern "C" long sys_faccessat_entry(register_frame* regs) { return sys_faccessat((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2)); }
// The position travels as two separate unsigned words, A(3) and A(4), and is put together by the
// handler. They start at r6, an even register, so they are not a pair in the sense of W.
extern "C" long sys_preadv_entry(register_frame* regs) { return sys_preadv((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2), (unsigned long)A(3), (unsigned long)A(4)); }
// The same five words as sys_preadv plus flags in A(5), the last of the six argument registers.
extern "C" long sys_preadv2_entry(register_frame* regs) { return sys_preadv2((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2), (unsigned long)A(3), (unsigned long)A(4), (u32)A(5)); }
extern "C" long sys_pwritev_entry(register_frame* regs) { return sys_pwritev((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2), (unsigned long)A(3), (unsigned long)A(4)); }
extern "C" long sys_pwritev2_entry(register_frame* regs) { return sys_pwritev2((unsigned)A(0), user_ptr_from_addr<const iovec>(A(1)), (unsigned long)A(2), (unsigned long)A(3), (unsigned long)A(4), (u32)A(5)); }
// Adds the flags in A(4) to the four words of sys_renameat, whose own entry does not look at that
// register.
extern "C" long sys_renameat2_entry(register_frame* regs) { return sys_renameat2((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), user_ptr_from_addr<const char>(A(3)), (unsigned)A(4)); }
extern "C" long sys_statx_entry(register_frame* regs) { return sys_statx((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), (u32)A(3), user_ptr_from_addr<void>(A(4))); }
extern "C" long fd_range_close_call_entry(register_frame* regs) { return fd_range_close_call((unsigned)A(0), (unsigned)A(1), (unsigned)A(2)); }
// The open options come as a structure in user memory with its size in A(3), so the structure can
// grow without another call: the size tells the handler which form the program was built with.
extern "C" long sys_openat2_entry(register_frame* regs) { return sys_openat2((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const void>(A(2)), (size_t)A(3)); }
extern "C" long sys_faccessat2_entry(register_frame* regs) { return sys_faccessat2((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), (int)A(3)); }
extern "C" long sys_fchmodat2_entry(register_frame* regs) { return sys_fchmodat2((int)A(0), user_ptr_from_addr<const char>(A(1)), (u32)A(2), (unsigned)A(3)); }
extern "C" long sys_utime_entry(register_frame* regs) { return sys_utime(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const s32>(A(1))); }
// The one entry here that does not touch regs; the parameter stays so that it fits the common
// entry shape. sys_sync returns 0 whatever the writeback met, so a program that needs to see
// errors has to use syncfs or fsync.
extern "C" long sys_sync_entry(register_frame* regs) { return sys_sync(); }
extern "C" long sys_syncfs_entry(register_frame* regs) { return sys_syncfs((int)A(0)); }
// Differs from fdatasync only in the handler, which passes datasync 0 here and 1 there; with 0 the
// inode's lazily kept times are flushed before the file's own fsync runs.
extern "C" long sys_fsync_entry(register_frame* regs) { return sys_fsync((unsigned)A(0)); }
extern "C" long sys_fdatasync_entry(register_frame* regs) { return sys_fdatasync((unsigned)A(0)); }
// r4 is skipped to align the offset in r5/r6, and the count follows in r7. The offset must keep
// its sign, because sys_readahead answers a negative one with -EINVAL.
extern "C" long sys_readahead_entry(register_frame* regs) { return sys_readahead((unsigned)A(0), W(2), (size_t)A(4)); }
// The older form with a 32-bit length, sharing sys_fadvise64_64 instead of having a handler of its
// own name. The length passes through long so that it is widened with its sign: 0xffffffff becomes
// -1, not 4294967295. The advice is in the last register, A(5).
extern "C" long sys_fadvise64_entry(register_frame* regs) { return sys_fadvise64_64((int)A(0), W(2), (s64)(long)A(4), (int)A(5)); }
extern "C" long sys_utimes_entry(register_frame* regs) { return sys_utimes(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const s32>(A(1))); }
// The advice sits in A(1), ahead of the offset and length, although the handler takes it last. In
// the handler's order the two aligned pairs would use r5 to r8 and push the advice out to r9, past
// the six argument words; placed second, it fills the register that alignment would otherwise
// waste.
extern "C" long sys_fadvise64_64_pair_entry(register_frame* regs) { return sys_fadvise64_64((int)A(0), W(2), W(4), (int)A(1)); }
extern "C" long sys_futimesat_entry(register_frame* regs) { return sys_futimesat((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const s32>(A(2))); }
extern "C" long sys_utimensat_entry(register_frame* regs) { return sys_utimensat((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const s32>(A(2)), (int)A(3)); }
// The flags come second for the same reason: fd, flags and two aligned pairs fill r3 to r8
// exactly. The handler's parameters are already in this order, so nothing is rearranged.
extern "C" long sys_sync_file_range2_entry(register_frame* regs) { return sys_sync_file_range2((unsigned)A(0), (unsigned)A(1), W(2), W(4)); }
// Fills all six registers with no gap. Length words 0 and 0x1000 give 4096. Both pairs are signed,
// which lets vfs_fallocate refuse a negative offset and a length of zero or less with -EINVAL.
extern "C" long sys_fallocate_entry(register_frame* regs) { return sys_fallocate((int)A(0), (int)A(1), W(2), W(4)); }
// Same registers as sys_utimensat_entry; only the type behind the times pointer changes, from
// 32-bit to 64-bit words. Swapping the two handlers would misread the user's time structures
// without any compile error in the register unpacking itself.
extern "C" long sys_utimensat_time64_entry(register_frame* regs) { return sys_utimensat_time64((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const s64>(A(2)), (int)A(3)); }
extern "C" long sys_statfs_entry(register_frame* regs) { return sys_statfs(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_fstatfs_entry(register_frame* regs) { return sys_fstatfs((unsigned)A(0), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_ustat_entry(register_frame* regs) { return sys_ustat((u32)A(0), user_ptr_from_addr<void>(A(1))); }
// The size in A(1) moves the buffer to A(2), whereas plain statfs has its buffer in A(1). Mixing
// up the two layouts would pass a size as an address.
extern "C" long sys_statfs64_entry(register_frame* regs) { return sys_statfs64(user_ptr_from_addr<const char>(A(0)), (size_t)A(1), user_ptr_from_addr<void>(A(2))); }
extern "C" long sys_fstatfs64_entry(register_frame* regs) { return sys_fstatfs64((unsigned)A(0), (size_t)A(1), user_ptr_from_addr<void>(A(2))); }
// The value is const input and its size is in A(3), with the flags in A(4). The get calls below
// use the same first four registers, but there the buffer is written and the size is its capacity.
extern "C" long sys_setxattr_entry(register_frame* regs) { return sys_setxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const void>(A(2)), (size_t)A(3), (int)A(4)); }
extern "C" long sys_lsetxattr_entry(register_frame* regs) { return sys_lsetxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const void>(A(2)), (size_t)A(3), (int)A(4)); }
extern "C" long sys_fsetxattr_entry(register_frame* regs) { return sys_fsetxattr((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const void>(A(2)), (size_t)A(3), (int)A(4)); }
extern "C" long sys_getxattr_entry(register_frame* regs) { return sys_getxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<void>(A(2)), (size_t)A(3)); }
extern "C" long sys_lgetxattr_entry(register_frame* regs) { return sys_lgetxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<void>(A(2)), (size_t)A(3)); }
extern "C" long sys_fgetxattr_entry(register_frame* regs) { return sys_fgetxattr((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<void>(A(2)), (size_t)A(3)); }
// No attribute name is passed, so the buffer and its size move down to A(1) and A(2), one register
// lower than in sys_getxattr_entry.
extern "C" long sys_listxattr_entry(register_frame* regs) { return sys_listxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<char>(A(1)), (size_t)A(2)); }
extern "C" long sys_llistxattr_entry(register_frame* regs) { return sys_llistxattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<char>(A(1)), (size_t)A(2)); }
extern "C" long sys_flistxattr_entry(register_frame* regs) { return sys_flistxattr((int)A(0), user_ptr_from_addr<char>(A(1)), (size_t)A(2)); }
extern "C" long sys_removexattr_entry(register_frame* regs) { return sys_removexattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1))); }
extern "C" long sys_lremovexattr_entry(register_frame* regs) { return sys_lremovexattr(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1))); }
extern "C" long sys_fremovexattr_entry(register_frame* regs) { return sys_fremovexattr((int)A(0), user_ptr_from_addr<const char>(A(1))); }
// The offset goes by address, so the handler can both read the start and store the new position.
// Its type is the only difference from sys_sendfile64_entry: 32 bits here, 64 bits there, and the
// wrong one would touch the wrong number of user bytes.
extern "C" long sys_sendfile_entry(register_frame* regs) { return sys_sendfile((int)A(0), (int)A(1), user_ptr_from_addr<s32>(A(2)), (size_t)A(3)); }
extern "C" long sys_sendfile64_entry(register_frame* regs) { return sys_sendfile64((int)A(0), (int)A(1), user_ptr_from_addr<s64>(A(2)), (size_t)A(3)); }
// Both offsets are user addresses, one register each. Passed by value, the two 64-bit offsets
// alone would take four registers and leave no room for two descriptors, a length and flags in the
// six available.
extern "C" long sys_copy_file_range_entry(register_frame* regs) { return sys_copy_file_range((int)A(0), user_ptr_from_addr<s64>(A(1)), (int)A(2), user_ptr_from_addr<s64>(A(3)), (size_t)A(4), (unsigned)A(5)); }
// The three generations of stat calls, old, new and 64, unpack alike and differ in the handler
// that fills the buffer. The void pointer hides which structure layout is meant, so the choice of
// handler is all that keeps the layout right.
extern "C" long sys_oldstat_entry(register_frame* regs) { return sys_oldstat(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_oldfstat_entry(register_frame* regs) { return sys_oldfstat((unsigned)A(0), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_oldlstat_entry(register_frame* regs) { return sys_oldlstat(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_newstat_entry(register_frame* regs) { return sys_newstat(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_newlstat_entry(register_frame* regs) { return sys_newlstat(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<void>(A(1))); }
extern "C" long sys_newfstat_entry(register_frame* regs) { return sys_newfstat((unsigned)A(0), user_ptr_from_addr<void>(A(1))); }
