// File status: attributes from the inode (or its getattr slot) copied into
// the user layouts of the stat family and statx.
#include <orvex/fs_calls.h>
#include <orvex/errno.h>
#include <orvex/block_early.h>
#include <orvex/cred.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "internal.h"

// Owner and group as the caller's user namespace sees them (the overflow
// ids when unmapped).
static u32 seen_uid(const stat_result* st) { return from_kuid_munged(current_user_ns(), st->uid); }
static u32 seen_gid(const stat_result* st) { return from_kgid_munged(current_user_ns(), st->gid); }

// Kernel-internal bit: the statx paths strip it from the request and cp_statx strips it from the
// result, so a user program can neither ask for the cookie nor see the flag.
#define STATX_CHANGE_COOKIE 0x40000000u
// stat_path_fill reports exactly one of the next two bits, depending on whether the request
// carried the unique one.
#define STATX_MNT_ID 0x1000u
#define STATX_MNT_ID_UNIQUE 0x4000u
#define STATX_ATTR_MOUNT_ROOT 0x2000u

// A multigrain inode's change time is marked as queried, so that the next
// change takes a fine-grained clock reading.
void fill_mg_cmtime(stat_result* st, u32 request_mask, inode* i) {
    // With neither time requested, both bits come out of the result mask that vfs_getattr_nosec
    // set beforehand. Returning here also leaves the inode unmarked, so a query that ignores the
    // times does not cost the next change a fine-grained clock reading.
    if (!(request_mask & (STATX_MTIME | STATX_CTIME))) {
        st->result_mask &= ~(STATX_MTIME | STATX_CTIME);
        return;
    }
    st->mtime = {i->i_modify_sec, (long)i->i_modify_nsec};
    st->ctime.tv_sec = i->i_change_sec;
    u32 ns = __atomic_load_n(&i->i_change_nsec, __ATOMIC_RELAXED);
    // Bit 31 of the nanosecond word is the queried mark. It is free for that use because a
    // nanosecond count stays below 1,000,000,000, which fits in 30 bits. Testing the loaded value
    // first spares an atomic write when the inode is already marked.
    if (!(ns & 0x80000000u)) __atomic_fetch_or(&i->i_change_nsec, 0x80000000u, __ATOMIC_SEQ_CST);
    // Without the mask a marked inode would report a nanosecond count that is 2,147,483,648 too
    // high.
    st->ctime.tv_nsec = (long)(ns & 0x7fffffff);
}

// Fills the basic fields straight from the inode. It does not set their result bits, because
// vfs_getattr_nosec has done so before calling, and it stores the ids unmapped, because the same
// caller applies the mount's id mapping afterwards.
void generic_fillattr(u32 request_mask, inode* i, stat_result* st) {
    st->dev = i->i_sb->s_dev;
    st->ino = i->i_number;
    st->mode = i->i_mode;
    st->nlink = i->i_nlink;
    st->uid = i->i_owner;
    st->gid = i->i_group;
    st->rdev = i->i_devnum;
    st->size = i->i_size;
    st->atime = {i->i_access_sec, (long)i->i_access_nsec};
    if (i->i_op_flags & INODE_OPF_MULTIGRAIN) {
        fill_mg_cmtime(st, request_mask, i);
    } else {
        st->mtime = {i->i_modify_sec, (long)i->i_modify_nsec};
        // The queried mark shares this word, so it is masked off in this branch as well.
        st->ctime = {i->i_change_sec, (long)(i->i_change_nsec & 0x7fffffff)};
    }
    // The inode keeps the block size as an exponent: 12 bits give 4096 bytes.
    st->blksize = 1u << i->i_block_bits;
    st->blocks = i->i_block_count;
    // The cookie needs both a request for it and a super block that keeps inode versions.
    // Otherwise the result bit stays clear and tells the requester that the field holds nothing.
    if ((request_mask & STATX_CHANGE_COOKIE) && (i->i_sb->s_flags & SB_I_VERSION)) {
        st->result_mask |= STATX_CHANGE_COOKIE;
        st->change_cookie = inode_query_iversion(i);
    }
}

// The attribute mask gets both bits whether or not the inode has the flags, so a reader can tell
// "not immutable" from "not reported". Everything is ORed in, which keeps the bits set earlier by
// vfs_getattr_nosec.
void generic_fill_statx_attr(inode* i, stat_result* st) {
    if (i->i_attr_flags & INODE_FL_IMMUTABLE) st->attributes |= 0x10;
    if (i->i_attr_flags & INODE_FL_APPEND) st->attributes |= 0x20;
    st->attributes_mask |= 0x30;
}

// A zero unit_min means that atomic writes are known about but not supported here: the result and
// mask bits are still set, while the attribute and the limits are left alone.
void generic_fill_statx_atomic_writes(stat_result* st, u32 unit_min, u32 unit_max, u32 unit_max_opt) {
    st->result_mask |= 0x10000;
    st->attributes_mask |= 0x400000;
    if (unit_min) {
        st->atomic_write_unit_min = unit_min;
        st->atomic_write_unit_max = unit_max;
        st->atomic_write_unit_max_opt = unit_max_opt;
        st->atomic_write_segments_max = 1;
        st->attributes |= 0x400000;
    }
}

// ---- byte accounting ----
void inode_bytes_add_unlocked(inode* i, u64 bytes) {
    // The size is kept as whole 512-byte units plus a tail that must stay below 512. One carry is
    // enough, since two tails add up to 1022 at most. Adding 1000 bytes to 0 units and a tail of
    // 100 gives 1 unit and 588, which carries to 2 units and 76.
    i->i_block_count += bytes >> 9;
    i->i_tail_bytes += bytes & 511;
    if (i->i_tail_bytes >= 512) {
        i->i_block_count++;
        i->i_tail_bytes -= 512;
    }
}

// Mirror of the addition, borrowing one unit when the tail is too small. Taking 1000 bytes from 2
// units and a tail of 76 leaves 1 unit, borrows to 0 units and 588, and ends with a tail of 100.
// The amount must not exceed the recorded total.
void inode_bytes_sub_unlocked(inode* i, u64 bytes) {
    i->i_block_count -= bytes >> 9;
    if ((bytes & 511) > i->i_tail_bytes) {
        i->i_block_count--;
        i->i_tail_bytes += 512;
    }
    i->i_tail_bytes -= bytes & 511;
}

void inode_add_bytes(inode* i, u64 bytes) {
    preempt_guard g;  // the inode lock of the byte count
    inode_bytes_add_unlocked(i, bytes);
}

void inode_sub_bytes(inode* i, u64 bytes) {
    preempt_guard g;  // the inode lock of the byte count
    inode_bytes_sub_unlocked(i, bytes);
}

// Replaces both fields without taking the guard that its neighbours take, so keeping other updates
// out is up to the caller.
void inode_set_bytes(inode* i, u64 bytes) {
    i->i_block_count = bytes >> 9;
    i->i_tail_bytes = bytes & 511;
}

u64 inode_get_bytes(inode* i) {
    preempt_guard g;  // the inode lock of the byte count
    // The guard covers both reads, because the sum is meaningful only if units and tail belong to
    // the same update: 3 units and a tail of 10 make 1546 bytes.
    return (i->i_block_count << 9) + i->i_tail_bytes;
}

// ---- getattr ----
int vfs_getattr_nosec(const path* p, stat_result* st, u32 mask, unsigned flags) {
    inode* i = p->dentry->d_inode_ref;
    // The record is cleared first, so callers may pass an uninitialised one, and a retry starts
    // without leftovers from the failed attempt.
    fs_record_clear(st);
    // The two values differ in bit 0x20, the access time, which is not claimed for a super block
    // that keeps none.
    st->result_mask = (i->i_sb->s_flags & SB_NOATIME) ? 0x7df : 0x7ff;
    if (i->i_attr_flags & INODE_FL_AUTOMOUNT) st->attributes = 0x1000;
    // The masks are assigned before the slot runs because the fill helpers OR their own bits in.
    // Assigning them afterwards would wipe those out.
    st->attributes_mask = 0x201000;
    int err = 0;
    // A file system with its own slot takes over the whole fill and sees just the sync bits of the
    // flags; the others matter to the path walk alone.
    if (i->i_ops && i->i_ops->getattr)
        err = i->i_ops->getattr(p, st, mask, flags & AT_STATX_SYNC_TYPE);
    else
        generic_fillattr(mask, i, st);
    if (!err && S_ISBLK(i->i_mode)) bdev_fill_statx(i, st, mask);
    // An id-mapped mount shows the owner and group as its mapping gives them.
    mount_id_map* map = mnt_idmap_of(p->mnt);
    if (!err && map != &nop_mnt_idmap) {
        // The mapping is applied to whatever ids the fill left behind, so a getattr slot has to
        // deliver them unmapped or they would be translated twice. The user's namespace comes in
        // later, in seen_uid and seen_gid.
        st->uid = make_vfsuid(map, i->i_sb->s_user_ns, st->uid);
        st->gid = make_vfsgid(map, i->i_sb->s_user_ns, st->gid);
    }
    return err;
}

int vfs_getattr(const path* p, stat_result* st, u32 mask, unsigned flags) { return vfs_getattr_nosec(p, st, mask, flags); }

// Adds what depends on the mount rather than the inode. Only the statx layout can report this per
// call, yet the lookup used by the older calls comes through here too; stat_fd skips it.
int stat_path_fill(const path* p, unsigned at_flags, stat_result* st, u32 mask) {
    int err = vfs_getattr_nosec(p, st, mask, at_flags);
    if (err) return err;
    if (mask & STATX_MNT_ID_UNIQUE) {
        st->mnt_id = p->mnt->mnt_id_unique;
        st->result_mask |= STATX_MNT_ID_UNIQUE;
    } else {
        st->mnt_id = (u64)(s64)p->mnt->mnt_id;
        st->result_mask |= STATX_MNT_ID;
    }
    // The mask bit below is set in either case, so a clear attribute reads as "not a mount root"
    // and not as "unknown".
    if (p->dentry == p->mnt->mnt_root) st->attributes |= STATX_ATTR_MOUNT_ROOT;
    st->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
    return 0;
}

// In line in its two callers: one frame fewer on every stat of a name.
static inline __attribute__((always_inline)) int stat_lookup(int dfd, pathname* name, unsigned flags, stat_result* st,
                                                              u32 mask) {
    // Unknown bits are refused before any walk starts, which keeps them available for later
    // meanings.
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT)) lf |= PW_AUTOMOUNT;
    // At most two passes: the second carries PW_REVAL, and with that bit set any result is final.
    // The restart is for a stale handle met while reading attributes; an error from the lookup
    // itself returns at once.
    for (;;) {
        path p;
        int err = pathname_lookup(dfd, name, lf, &p, nullptr);
        if (err) return err;
        err = stat_path_fill(&p, flags, st, mask);
        // The path reference is dropped on success and failure alike, before a possible second
        // lookup overwrites p.
        path_put(&p);
        if (err != -ESTALE || (lf & PW_REVAL)) return err;
        lf |= PW_REVAL;
    }
}

// No record for an empty name under AT_EMPTY_PATH.
static pathname* stat_name_from_user(user_ptr<const char> uname, unsigned at_flags) {
    // A null user pointer is accepted under AT_EMPTY_PATH and treated like an empty name. Callers
    // must therefore tell a null result apart from a record.
    if (at_flags & AT_EMPTY_PATH) return !uname ? nullptr : pathname_from_user_maybe_empty(uname);
    return pathname_from_user(uname, 0, nullptr);
}

static int stat_fd(unsigned fd, stat_result* st) {
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    // The file reference is held across the fill because the path belongs to the file. The result
    // is copied into st, so nothing of the file is needed after the put.
    int err = vfs_getattr_nosec(&f->path, st, STATX_BASIC_STATS, 0);
    fd_ref_put(r);
    return err;
}

// An empty name under AT_EMPTY_PATH with a descriptor is the descriptor's
// file; stat calls never trigger an automount.  In line in the calls, so
// that the branches their constant arguments rule out fold away.
static inline __attribute__((always_inline)) int stat_at(int dfd, user_ptr<const char> uname, stat_result* st,
                                                        unsigned at_flags) {
    pathname* name = stat_name_from_user(uname, at_flags);
    int err;
    // AT_FDCWD is negative, so an empty name relative to the current directory fails this test and
    // goes through the lookup below with an empty kernel string.
    if (!name && dfd >= 0) {
        err = stat_fd((unsigned)dfd, st);
    } else {
        pathname* walk = name ? name : pathname_from_kernel("");
        err = stat_lookup(dfd, walk, at_flags | AT_NO_AUTOMOUNT, st, STATX_BASIC_STATS);
        // The substitute record was made here and is released here; a record that came from the
        // user is released after both branches.
        if (!name) pathname_put(walk);
    }
    pathname_put(name);
    return err;
}

// The 104-byte layout of the 64-bit stat calls.
struct stat64_record {
    u64 st_dev;
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u16 pad2;
    u16 pad2b;
    // Padding is spelled out as fields so that cp_stat64 can zero it. An unnamed gap before the
    // 64-bit size would carry stack bytes to the user.
    u32 pad2c;
    s64 st_size;
    s32 st_blksize;
    u32 pad3;
    s64 st_blocks;
    s32 st_atime;
    u32 st_atime_nsec;
    s32 st_mtime;
    u32 st_mtime_nsec;
    s32 st_ctime;
    u32 st_ctime_nsec;
    u32 unused4;
    u32 unused5;
};
// User programs have these offsets compiled in, so a changed field must break the build and not
// the callers.
static_assert(sizeof(stat64_record) == 104);
static_assert(offsetof(stat64_record, st_size) == 48);
static_assert(offsetof(stat64_record, st_blksize) == 56);
static_assert(offsetof(stat64_record, st_blocks) == 64);
static_assert(offsetof(stat64_record, st_atime) == 72);

// Internally a device is a 12-bit major above a 20-bit minor. The encoding puts the low 8 minor
// bits first, then the major, then the rest of the minor: major 8, minor 300 is 0x80012c inside
// and becomes 0x10082c.
static u64 huge_encode_dev(u32 dev) { return ((u64)(dev >> 20) << 8) | (dev & 0xff) | ((u64)(dev & 0xfff00) << 12); }

// Every field, padding included, is stored once: the record is built
// directly rather than cleared and then filled.
static int cp_stat64(const stat_result* st, user_ptr<void> ubuf) {
    stat64_record r;
    r.st_dev = huge_encode_dev(st->dev);
    r.st_ino = st->ino;
    r.st_mode = st->mode;
    r.st_nlink = st->nlink;
    r.st_uid = seen_uid(st);
    r.st_gid = seen_gid(st);
    r.st_rdev = huge_encode_dev(st->rdev);
    r.pad2 = 0;
    r.pad2b = 0;
    r.pad2c = 0;
    r.st_size = st->size;
    r.st_blksize = (s32)st->blksize;
    r.pad3 = 0;
    r.st_blocks = (s64)st->blocks;
    r.st_atime = (s32)st->atime.tv_sec;
    r.st_atime_nsec = (u32)st->atime.tv_nsec;
    r.st_mtime = (s32)st->mtime.tv_sec;
    r.st_mtime_nsec = (u32)st->mtime.tv_nsec;
    r.st_ctime = (s32)st->ctime.tv_sec;
    r.st_ctime_nsec = (u32)st->ctime.tv_nsec;
    r.unused4 = 0;
    r.unused5 = 0;
    return copy_to_user(ubuf, &r, sizeof(r)) ? -EFAULT : 0;
}

// Flags of 0 follow a final symbolic link; the lstat form differs by passing AT_SYMLINK_NOFOLLOW.
extern "C" long sys_stat64(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, 0);
    return err ? err : cp_stat64(&st, buf);
}
extern "C" long sys_lstat64(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW);
    return err ? err : cp_stat64(&st, buf);
}
extern "C" long sys_fstat64(unsigned fd, user_ptr<void> buf) {
    stat_result st;
    int err = stat_fd(fd, &st);
    return err ? err : cp_stat64(&st, buf);
}
// The flags come from the user as they are; when a name is walked, stat_lookup rejects the unknown
// ones.
extern "C" long sys_fstatat64(int dfd, user_ptr<const char> name, user_ptr<void> buf, int flags) {
    stat_result st;
    int err = stat_at(dfd, name, &st, (unsigned)flags);
    return err ? err : cp_stat64(&st, buf);
}

// The extended record.
struct statx_timestamp {
    s64 tv_sec;
    u32 tv_nsec;
    s32 reserved;
};
struct statx_record {
    u32 stx_mask;
    u32 stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink;
    u32 stx_uid;
    u32 stx_gid;
    u16 stx_mode;
    u16 spare0;
    u64 stx_ino;
    u64 stx_size;
    u64 stx_blocks;
    u64 stx_attributes_mask;
    statx_timestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
    u32 stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align, stx_dio_offset_align;
    u64 stx_subvol;
    u32 stx_atomic_write_unit_min, stx_atomic_write_unit_max, stx_atomic_write_segments_max;
    u32 stx_dio_read_offset_align, stx_atomic_write_unit_max_opt;
    u32 spare2;
    u64 spare3[8];
};
static_assert(sizeof(statx_record) == 256);
static_assert(offsetof(statx_record, stx_mnt_id) == 144 && offsetof(statx_record, stx_atomic_write_unit_max_opt) == 184);

static int cp_statx(const stat_result* st, user_ptr<void> ubuf) {
    // Value initialisation zeroes the spare fields, which are copied out with the rest of the 256
    // bytes.
    statx_record r{};
    r.stx_mask = st->result_mask & ~STATX_CHANGE_COOKIE;
    r.stx_blksize = st->blksize;
    // Bit 63 is held back from the user in the same way as the cookie bit above.
    r.stx_attributes = st->attributes & ~(1ull << 63);
    r.stx_nlink = st->nlink;
    r.stx_uid = seen_uid(st);
    r.stx_gid = seen_gid(st);
    r.stx_mode = st->mode;
    r.stx_ino = st->ino;
    r.stx_size = (u64)st->size;
    r.stx_blocks = st->blocks;
    r.stx_attributes_mask = st->attributes_mask;
    r.stx_atime = {st->atime.tv_sec, (u32)st->atime.tv_nsec, 0};
    r.stx_btime = {st->btime.tv_sec, (u32)st->btime.tv_nsec, 0};
    r.stx_mtime = {st->mtime.tv_sec, (u32)st->mtime.tv_nsec, 0};
    r.stx_ctime = {st->ctime.tv_sec, (u32)st->ctime.tv_nsec, 0};
    // Here the device goes out as two separate numbers, so no encoding is needed: 0x80012c gives
    // major 8 and minor 300.
    r.stx_rdev_major = st->rdev >> 20;
    r.stx_rdev_minor = st->rdev & 0xfffff;
    r.stx_dev_major = st->dev >> 20;
    r.stx_dev_minor = st->dev & 0xfffff;
    r.stx_mnt_id = st->mnt_id;
    r.stx_dio_mem_align = st->dio_mem_align;
    r.stx_dio_offset_align = st->dio_offset_align;
    r.stx_subvol = st->subvol;
    r.stx_atomic_write_unit_min = st->atomic_write_unit_min;
    r.stx_atomic_write_unit_max = st->atomic_write_unit_max;
    r.stx_atomic_write_segments_max = st->atomic_write_segments_max;
    r.stx_dio_read_offset_align = st->dio_read_offset_align;
    r.stx_atomic_write_unit_max_opt = st->atomic_write_unit_max_opt;
    return copy_to_user(ubuf, &r, sizeof(r)) ? -EFAULT : 0;
}

static int statx_checks(unsigned flags, u32 mask) {
    if (mask & STATX__RESERVED) return -EINVAL;
    // The two sync bits ask for opposite things, forcing a sync and avoiding one, so both together
    // are refused.
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE) return -EINVAL;
    return 0;
}

static int stat_ext_by_name(int dfd, pathname* name, unsigned flags, u32 mask, user_ptr<void> ubuf) {
    int err = statx_checks(flags, mask);
    if (err) return err;
    stat_result st;
    err = stat_lookup(dfd, name, flags, &st, mask & ~STATX_CHANGE_COOKIE);
    return err ? err : cp_statx(&st, ubuf);
}

// Uses stat_path_fill and not stat_fd, because statx also reports the mount id and the mount-root
// attribute for a descriptor. The file is released before the copy to the user.
static int stat_ext_by_fd(int fd, unsigned flags, u32 mask, user_ptr<void> ubuf) {
    int err = statx_checks(flags, mask);
    if (err) return err;
    fd_ref r = fd_light_get_any((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    stat_result st;
    err = stat_path_fill(&f->path, flags, &st, mask & ~STATX_CHANGE_COOKIE);
    fd_ref_put(r);
    return err ? err : cp_statx(&st, ubuf);
}

// Makes the same choice as stat_at between descriptor and walk, but passes the flags on unchanged,
// so a statx by name may trigger an automount unless AT_NO_AUTOMOUNT is given.
extern "C" long sys_statx(int dfd, user_ptr<const char> uname, int flags, u32 mask, user_ptr<void> ubuf) {
    pathname* name = stat_name_from_user(uname, (unsigned)flags);
    int err;
    if (!name && dfd >= 0) {
        err = stat_ext_by_fd(dfd, (unsigned)flags & ~AT_NO_AUTOMOUNT, mask, ubuf);
    } else {
        pathname* walk = name ? name : pathname_from_kernel("");
        err = stat_ext_by_name(dfd, walk, (unsigned)flags, mask, ubuf);
        if (!name) pathname_put(walk);
    }
    pathname_put(name);
    return err;
}

static u32 old_encode_dev(u32 dev) { return ((dev >> 20) << 8) | (dev & 0xff); }
// The cast loses nothing: the major takes bits 8 to 19 and the upper minor bits take 20 to 31.
static u32 new_encode_dev(u32 dev) { return (u32)huge_encode_dev(dev); }

// The 72-byte record of slots 106-108.
static int cp_new_stat(const stat_result* st, user_ptr<void> ubuf) {
    // Values too wide for this layout fail the call instead of being cut, as a shortened size or
    // inode number would look valid. A size of 0x7fffffff still passes.
    if (st->size > 0x7fffffff) return -EOVERFLOW;
    if (st->ino >> 32) return -EOVERFLOW;
    if (st->nlink > 0xffff) return -EOVERFLOW;
    u32 r[18] = {};
    r[0] = new_encode_dev(st->dev);
    r[1] = (u32)st->ino;
    r[2] = st->mode;
    // The link count occupies the upper 16 bits of its word, which is why it was checked against
    // 0xffff above.
    r[3] = st->nlink << 16;
    r[4] = seen_uid(st);
    r[5] = seen_gid(st);
    r[6] = new_encode_dev(st->rdev);
    r[7] = (u32)st->size;
    r[8] = st->blksize;
    r[9] = (u32)st->blocks;
    r[10] = (u32)st->atime.tv_sec;
    r[11] = (u32)st->atime.tv_nsec;
    r[12] = (u32)st->mtime.tv_sec;
    r[13] = (u32)st->mtime.tv_nsec;
    r[14] = (u32)st->ctime.tv_sec;
    r[15] = (u32)st->ctime.tv_nsec;
    return copy_to_user(ubuf, r, sizeof(r)) ? -EFAULT : 0;
}

// One countdown shared by all processes. It drops before the range checks in cp_old_stat, so calls
// that end in -EOVERFLOW use it up as well.
static int old_stat_warnings = 5;

// The 32-byte record of slots 18, 28 and 84.
static int cp_old_stat(const stat_result* st, user_ptr<void> ubuf) {
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    }
    if (st->ino >> 16) return -EOVERFLOW;
    if (st->nlink > 0xffff) return -EOVERFLOW;
    if (st->size > 0x7fffffff) return -EOVERFLOW;
    // Eight 16-bit values; the closing zero fills the gap before the 32-bit size. Ids that do not
    // fit are replaced and do not fail the call: 70000 is shown as 65534.
    u16 h[8] = {(u16)old_encode_dev(st->dev),
                (u16)st->ino,
                st->mode,
                (u16)st->nlink,
                (u16)(seen_uid(st) > 0xffff ? 65534 : seen_uid(st)),
                (u16)(seen_gid(st) > 0xffff ? 65534 : seen_gid(st)),
                (u16)old_encode_dev(st->rdev),
                0};
    u32 w[4] = {(u32)st->size, (u32)st->atime.tv_sec, (u32)st->mtime.tv_sec, (u32)st->ctime.tv_sec};
    u8 rec[32];
    memcpy(rec, h, 16);
    memcpy(rec + 16, w, 16);
    return copy_to_user(ubuf, rec, sizeof(rec)) ? -EFAULT : 0;
}

extern "C" long sys_newstat(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, 0);
    return err ? err : cp_new_stat(&st, buf);
}
extern "C" long sys_newlstat(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW);
    return err ? err : cp_new_stat(&st, buf);
}
extern "C" long sys_newfstat(unsigned fd, user_ptr<void> buf) {
    stat_result st;
    int err = stat_fd(fd, &st);
    return err ? err : cp_new_stat(&st, buf);
}
extern "C" long sys_oldstat(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, 0);
    return err ? err : cp_old_stat(&st, buf);
}
extern "C" long sys_oldlstat(user_ptr<const char> name, user_ptr<void> buf) {
    stat_result st;
    int err = stat_at(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW);
    return err ? err : cp_old_stat(&st, buf);
}
extern "C" long sys_oldfstat(unsigned fd, user_ptr<void> buf) {
    stat_result st;
    int err = stat_fd(fd, &st);
    return err ? err : cp_old_stat(&st, buf);
}
