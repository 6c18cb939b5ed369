// Setting file times: one attribute change for every form of the call.
#include <orvex/fs_calls.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/uaccess.h>

#include "namei.h"

// Both markers lie above 999999999 (they are 1073741823 and 1073741822), so they cannot collide
// with a real nanosecond count.
#define UTIME_NOW 0x3fffffffl
#define UTIME_OMIT 0x3ffffffel

// Changes the access time from times[0] and the modification time from times[1]; a null array sets
// both to now. Returns 0 or a negative error, and leaves the array as it was.
int vfs_utimes(const path* p, timespec64* times) {
    if (times) {
        for (int k = 0; k < 2; k++)
            if (times[k].tv_nsec != UTIME_NOW && times[k].tv_nsec != UTIME_OMIT &&
                (unsigned long)times[k].tv_nsec > 999999999ul)
                return -EINVAL;
        // Two "now" entries are the same request as a null array and take the same path.
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
    }
    int err = mnt_want_write(p->mnt);
    if (err) return err;
    attr_change a{};
    // Starts with all three times and removes what is omitted. Example: {now, omit} ends with
    // AV_ATIME, AV_CTIME and AV_TIMES_SET, but without AV_ATIME_SET, as no explicit time was
    // given.
    a.valid = AV_ATIME | AV_MTIME | AV_CTIME;
    if (!times) {
        a.valid |= AV_TOUCH;
    } else {
        if (times[0].tv_nsec == UTIME_OMIT)
            a.valid &= ~AV_ATIME;
        else if (times[0].tv_nsec != UTIME_NOW) {
            a.atime = times[0];
            a.valid |= AV_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT)
            a.valid &= ~AV_MTIME;
        else if (times[1].tv_nsec != UTIME_NOW) {
            a.mtime = times[1];
            a.valid |= AV_MTIME_SET;
        }
        a.valid |= AV_TIMES_SET;
    }
    inode* i = p->dentry->d_inode_ref;
    for (;;) {
        err = inode_lock_killable(i);
        // Leaves the loop instead of returning, so that the write access to the mount is still
        // dropped.
        if (err) break;
        inode* deleg = nullptr;
        // Each attempt gets a fresh copy, because notify_change receives a pointer it may write
        // through.
        attr_change c = a;
        err = notify_change(mnt_idmap_of(p->mnt), p->dentry, &c, &deleg);
        inode_unlock(i);
        // A delegation held elsewhere is broken first, then the change repeated.
        if (deleg && !(err = deleg_break_wait(&deleg))) continue;
        break;
    }
    mnt_drop_write(p->mnt);
    return err;
}

static long utimes_common(int dfd, user_ptr<const char> uname, timespec64* times, int flags) {
    // Without a name a real descriptor means the open file itself, and no flags are accepted.
    if (!uname && dfd != AT_FDCWD) {
        if (flags) return -EINVAL;
        fd_ref r = fdget((unsigned)dfd);
        file* f = r.get();
        if (!f) return -EBADF;
        long err = vfs_utimes(&f->path, times);
        fd_ref_put(r);
        return err;
    }
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    if (!uname) return -EFAULT;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    long err = 0;
    // At most two rounds: when the lookup or the change gives -ESTALE, the whole step is repeated
    // once with PW_REVAL, and the second result is final.
    for (unsigned reval = 0;; reval = PW_REVAL) {
        path p;
        err = user_path_at(dfd, uname, lf | reval, &p);
        if (!err) {
            err = vfs_utimes(&p, times);
            path_put(&p);
        }
        if (err != -ESTALE || reval) return err;
    }
}

extern "C" long sys_utimensat(int dfd, user_ptr<const char> name, user_ptr<const s32> utimes, int flags) {
    if (!utimes) return utimes_common(dfd, name, nullptr, flags);
    s32 raw[4];
    if (copy_from_user(raw, utimes, sizeof(raw))) return -EFAULT;
    // Negative nanoseconds turn into large unsigned values and fail the range check in vfs_utimes.
    timespec64 t[2] = {{raw[0], (long)(u32)raw[1]}, {raw[2], (long)(u32)raw[3]}};
    // With nothing to change the call succeeds before the name or descriptor is looked at.
    if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT) return 0;
    return utimes_common(dfd, name, t, flags);
}

extern "C" long sys_utimensat_time64(int dfd, user_ptr<const char> name, user_ptr<const s64> utimes, int flags) {
    if (!utimes) return utimes_common(dfd, name, nullptr, flags);
    s64 raw[4];
    if (copy_from_user(raw, utimes, sizeof(raw))) return -EFAULT;
    // Only the low half of each 64-bit nanosecond word counts.
    timespec64 t[2] = {{raw[0], (long)(u32)raw[1]}, {raw[2], (long)(u32)raw[3]}};
    if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT) return 0;
    return utimes_common(dfd, name, t, flags);
}

long utimes_timeval_at(int dfd, user_ptr<const char> name, user_ptr<const s32> tv) {
    if (!tv) return utimes_common(dfd, name, nullptr, 0);
    s32 raw[4];
    if (!user_range_ok(tv, sizeof(raw)) || copy_from_user(raw, tv, sizeof(raw))) return -EFAULT;
    // At most 999999 us becomes 999999000 ns, so the result passes the later range check and
    // cannot equal a marker. Example: 250000 us gives 250000000 ns.
    if ((u32)raw[1] > 999999u || (u32)raw[3] > 999999u) return -EINVAL;
    timespec64 t[2] = {{raw[0], (long)raw[1] * 1000}, {raw[2], (long)raw[3] * 1000}};
    return utimes_common(dfd, name, t, 0);
}

extern "C" long sys_futimesat(int dfd, user_ptr<const char> name, user_ptr<const s32> tv) { return utimes_timeval_at(dfd, name, tv); }
extern "C" long sys_utimes(user_ptr<const char> name, user_ptr<const s32> tv) { return utimes_timeval_at(AT_FDCWD, name, tv); }

extern "C" long sys_utime(user_ptr<const char> name, user_ptr<const s32> times) {
    if (!times) return utimes_common(AT_FDCWD, name, nullptr, 0);
    s32 raw[2];
    if (copy_from_user(raw, times, sizeof(raw))) return -EFAULT;
    // Whole seconds only, so the nanoseconds are 0.
    timespec64 t[2] = {{raw[0], 0}, {raw[1], 0}};
    return utimes_common(AT_FDCWD, name, t, 0);
}
