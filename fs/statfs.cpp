// File-system statistics: the super block's statfs slot with the mount's
// flags, copied out in the 32-bit, 64-bit and per-device forms.
#include <orvex/fs_calls.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// The record is zeroed before the slot runs, so fields a file system does not fill read as 0. That
// matters because the 64-bit calls copy the whole structure to the user.
int statfs_by_dentry(dentry* d, statfs_result* st) {
    super_block* sb = d->d_super;
    if (!sb->s_op || !sb->s_op->statfs) return -ENOSYS;
    memset(st, 0, sizeof(*st));
    int err = sb->s_op->statfs(d, st);
    // A slot that sets no fragment size gets the block size in its place.
    if (!err && !st->f_frsize) st->f_frsize = st->f_bsize;
    return err;
}

// Read-only is reported if either the super block or the mount says so. The other mount flags need
// a mount, and a null one is tolerated. The two super block bits at the end keep their positions.
static u32 statfs_flags(const mount* m, const super_block* sb) {
    u32 f = 0x20;
    if ((sb->s_flags & SB_RDONLY) || (m && (m->mnt_flags & MF_READONLY))) f |= 0x1;
    if (m) {
        if (m->mnt_flags & MF_NOSUID) f |= 0x2;
        if (m->mnt_flags & MF_NODEV) f |= 0x4;
        if (m->mnt_flags & MF_NOEXEC) f |= 0x8;
        if (m->mnt_flags & MF_NOATIME) f |= 0x400;
        if (m->mnt_flags & MF_NODIRATIME) f |= 0x800;
        if (m->mnt_flags & MF_RELATIME) f |= 0x1000;
        if (m->mnt_flags & MF_NOSYMFOLLOW) f |= 0x2000;
    }
    if (sb->s_flags & 0x10) f |= 0x10;
    if (sb->s_flags & 0x40) f |= 0x40;
    return f;
}

// The flags are added here because they depend on the mount, which statfs_by_dentry does not see.
// sys_ustat has no mount and calls that function directly.
int vfs_statfs(const path* p, statfs_result* st) {
    int err = statfs_by_dentry(p->dentry, st);
    if (!err) st->f_flags = statfs_flags(p->mnt, p->dentry->d_super);
    return err;
}

// A stale handle is retried once with revalidation.
static int statfs_by_name(user_ptr<const char> uname, statfs_result* st) {
    unsigned flags = PW_FOLLOW | PW_AUTOMOUNT;
    // The name is read from the user once and reused by both passes, then released at the single
    // exit below. Unlike stat_lookup, a stale result of the lookup itself also restarts the loop.
    pathname* name = pathname_from_user(uname, 0, nullptr);
    for (;;) {
        path p;
        int err = pathname_lookup(AT_FDCWD, name, flags, &p, nullptr);
        if (!err) {
            err = vfs_statfs(&p, st);
            path_put(&p);
        }
        if (err != -ESTALE || (flags & PW_REVAL)) {
            pathname_put(name);
            return err;
        }
        flags |= PW_REVAL;
    }
}

static int statfs_by_fd(unsigned fd, statfs_result* st) {
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    int err = vfs_statfs(&f->path, st);
    fd_ref_put(r);
    return err;
}

static int put_statfs32(const statfs_result* st, user_ptr<void> ubuf) {
    u32 r[16] = {};
    // ORing the three counts lets one shift find a high bit in any of them; 0x100000000 blocks
    // give -EOVERFLOW.
    if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32) return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0) return -EOVERFLOW;
    // All ones is let through: it narrows to 0xffffffff and stays all ones in the 32-bit record.
    if ((st->f_files != ~0ull && (st->f_files >> 32)) || (st->f_ffree != ~0ull && (st->f_ffree >> 32)))
        return -EOVERFLOW;
    r[0] = st->f_type;
    r[1] = (u32)st->f_bsize;
    r[2] = (u32)st->f_blocks;
    r[3] = (u32)st->f_bfree;
    r[4] = (u32)st->f_bavail;
    r[5] = (u32)st->f_files;
    r[6] = (u32)st->f_ffree;
    r[7] = st->f_fsid[0];
    r[8] = st->f_fsid[1];
    r[9] = st->f_namelen;
    r[10] = (u32)st->f_frsize;
    r[11] = st->f_flags;
    // All 16 words go out, and the last four remain zero from the initialiser.
    return copy_to_user(ubuf, r, sizeof(r)) ? -EFAULT : 0;
}

extern "C" long sys_statfs(user_ptr<const char> name, user_ptr<void> buf) {
    statfs_result st;
    int err = statfs_by_name(name, &st);
    return err ? err : put_statfs32(&st, buf);
}

extern "C" long sys_fstatfs(unsigned fd, user_ptr<void> buf) {
    statfs_result st;
    int err = statfs_by_fd(fd, &st);
    return err ? err : put_statfs32(&st, buf);
}

// The size must match exactly, since the kernel's record is copied out as it stands. A mismatch is
// refused before the name is read.
extern "C" long sys_statfs64(user_ptr<const char> name, size_t size, user_ptr<void> buf) {
    if (size != sizeof(statfs_result)) return -EINVAL;
    statfs_result st;
    int err = statfs_by_name(name, &st);
    if (err) return err;
    return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
}

extern "C" long sys_fstatfs64(unsigned fd, size_t size, user_ptr<void> buf) {
    if (size != sizeof(statfs_result)) return -EINVAL;
    statfs_result st;
    int err = statfs_by_fd(fd, &st);
    if (err) return err;
    return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
}

// The old per-device form: free blocks and free files of the file system
// mounted from a device, and twelve zero bytes of names never filled.
extern "C" long sys_ustat(u32 udev, user_ptr<void> ubuf) {
    super_block* sb = super_get_by_devnum(user_dev_decode(udev), false);
    if (!sb) return -EINVAL;
    statfs_result st;
    int err = statfs_by_dentry(sb->s_root, &st);
    // Released before the error test, so both outcomes drop the super block, and before the copy
    // to user memory.
    super_unlock_put_shared(sb);
    if (err) return err;
    u32 r[5] = {(u32)st.f_bfree, (u32)st.f_ffree, 0, 0, 0};
    static_assert(sizeof(r) == 20);
    return copy_to_user(ubuf, r, sizeof(r)) ? -EFAULT : 0;
}
