// Inode timestamps at the file system's granularity and range, multigrain
// change times, access-time decisions, the time updates and privilege
// stripping before writes, and the owner tests of inodes.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/timekeeping.h>
#include <orvex/user_namespace.h>

#define CTIME_QUERIED 0x80000000u
#define NO_WAIT 0x8u

static bool ts_later(timespec64 a, timespec64 b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}
static bool ts_equal(timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

timespec64 timestamp_truncate(timespec64 t, inode* i) {
    super_block* sb = i->i_sb;
    u32 gran = sb->s_time_gran ? sb->s_time_gran : 1;
    if (sb->s_time_max > sb->s_time_min) {
        if (t.tv_sec <= sb->s_time_min) {
            t.tv_sec = sb->s_time_min;
            t.tv_nsec = 0;
        } else if (t.tv_sec >= sb->s_time_max) {
            t.tv_sec = sb->s_time_max;
            t.tv_nsec = 0;
        }
    }
    if (gran == 1) return t;
    if (gran == 1000000000u) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < 1000000000u) {
        t.tv_nsec -= t.tv_nsec % gran;
    } else {
        WARN(1, "invalid file time granularity: %u", gran);
    }
    return t;
}

timespec64 inode_get_ctime(const inode* i) {
    return {i->i_change_sec, (long)(READ_ONCE(i->i_change_nsec) & ~CTIME_QUERIED)};
}

timespec64 current_time(inode* i) {
    timespec64 now;
    ktime_coarse_real_for_inode(&now);
    if ((i->i_op_flags & INODE_OPF_MULTIGRAIN)) {
        u32 c = READ_ONCE(i->i_change_nsec);
        if ((c & CTIME_QUERIED) && (u32)now.tv_nsec == (c & ~CTIME_QUERIED)) ktime_fine_real_for_inode(&now);
    }
    return timestamp_truncate(now, i);
}

void inode_set_mtime_to_ts(inode* i, timespec64 ts) {
    i->i_modify_sec = ts.tv_sec;
    i->i_modify_nsec = (u32)ts.tv_nsec;
}
void inode_set_atime_to_ts(inode* i, timespec64 ts) {
    i->i_access_sec = ts.tv_sec;
    i->i_access_nsec = (u32)ts.tv_nsec;
}

static timespec64 ts_normalise(timespec64 ts) {
    while (ts.tv_nsec >= 1000000000) {
        ts.tv_nsec -= 1000000000;
        ts.tv_sec++;
    }
    while (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec--;
    }
    return ts;
}

timespec64 inode_set_ctime_to_ts(inode* i, timespec64 ts) {
    ts = ts_normalise(ts);
    i->i_change_sec = ts.tv_sec;
    WRITE_ONCE(i->i_change_nsec, (u32)ts.tv_nsec);
    return ts;
}

// Stores (sec, nsec) unless a concurrent store won; a concurrent reader
// that only marked the time queried does not count as a change.
static timespec64 ctime_exchange(inode* i, u32 expected, timespec64 t) {
    for (;;) {
        u32 cur = expected;
        if (__atomic_compare_exchange_n(&i->i_change_nsec, &cur, (u32)t.tv_nsec, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
            i->i_change_sec = t.tv_sec;
            return t;
        }
        if (!(expected & CTIME_QUERIED) && cur == (expected | CTIME_QUERIED)) {
            expected = cur;
            continue;
        }
        return {i->i_change_sec, (long)(cur & ~CTIME_QUERIED)};
    }
}

timespec64 inode_set_ctime_current(inode* i) {
    timespec64 now;
    ktime_coarse_real_for_inode(&now);
    now = timestamp_truncate(now, i);
    if (!(i->i_op_flags & INODE_OPF_MULTIGRAIN)) return inode_set_ctime_to_ts(i, now);
    u32 word = READ_ONCE(i->i_change_nsec);
    timespec64 stored = {i->i_change_sec, (long)(word & ~CTIME_QUERIED)};
    if ((word & CTIME_QUERIED) && !ts_later(now, stored)) {
        ktime_fine_real_for_inode(&now);
        now = timestamp_truncate(now, i);
    }
    if (word == (u32)now.tv_nsec && stored.tv_sec == now.tv_sec) return now;
    return ctime_exchange(i, word, now);
}

timespec64 inode_set_ctime_supplied(inode* i, timespec64 t) {
    u32 word = READ_ONCE(i->i_change_nsec);
    timespec64 stored = {i->i_change_sec, (long)(word & ~CTIME_QUERIED)};
    if (!ts_later(t, stored)) return stored;
    timespec64 now;
    ktime_coarse_real_for_inode(&now);
    if (ts_later(t, now)) t = now;
    t = timestamp_truncate(t, i);
    if (ts_equal(t, stored)) return stored;
    return ctime_exchange(i, word, t);
}

void simple_inode_init_ts(inode* i) {
    timespec64 now = current_time(i);
    inode_set_atime_to_ts(i, now);
    inode_set_mtime_to_ts(i, now);
    inode_set_ctime_to_ts(i, now);
}

void mark_inode_dirty(inode* i) { __mark_inode_dirty(i, INODE_DIRTY_SYNC); }

static int dirty_kind(const inode* i) { return (i->i_sb->s_flags & SB_LAZYTIME) ? INODE_DIRTY_TIME : INODE_DIRTY_SYNC; }

int inode_update_time(inode* i, int kind, unsigned flags) {
    if (kind == 0) {
        timespec64 now = current_time(i);
        if (i->i_access_sec == now.tv_sec && i->i_access_nsec == (u32)now.tv_nsec) return 0;
        inode_set_atime_to_ts(i, now);
        return dirty_kind(i);
    }
    if (kind != 1) {
        WARN_ONCE(1, "WARNING: at fs/inode line 2225\n");
        return -EIO;
    }
    timespec64 old_m = {i->i_modify_sec, (long)i->i_modify_nsec};
    timespec64 old_c = inode_get_ctime(i);
    timespec64 now = inode_set_ctime_current(i);
    int dirty = ts_equal(now, old_m) && ts_equal(now, old_c) ? 0 : dirty_kind(i);
    if (i->i_sb->s_flags & SB_I_VERSION) {
        if (flags & NO_WAIT) {
            if (!(i->i_sb->s_flags & SB_LAZYTIME)) return -EAGAIN;
        }
        if (dirty != INODE_DIRTY_TIME) {
            i->i_version_counter++;
            dirty |= INODE_DIRTY_SYNC;
        }
    }
    if (!ts_equal(now, old_m)) inode_set_mtime_to_ts(i, now);
    return dirty;
}

int inode_update_time_dirty(inode* i, int kind, unsigned flags) {
    if ((flags & NO_WAIT) && i->i_sb->s_op && i->i_sb->s_op->dirty_inode) return -EAGAIN;
    int dirty = inode_update_time(i, kind, flags);
    if (dirty > 0) {
        __mark_inode_dirty(i, (u32)dirty);
        return 0;
    }
    return dirty;
}

static int update_time(inode* i, int kind, unsigned flags) {
    if (i->i_ops && i->i_ops->update_time) return i->i_ops->update_time(i, kind, (int)flags);
    return inode_update_time_dirty(i, kind, flags);
}

bool access_time_due(const path* p, inode* i) {
    if (i->i_attr_flags & INODE_FL_NOATIME) return false;
    mount_id_map* map = mnt_idmap_of(p->mnt);
    if (make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner) == (u32)-1 ||
        make_vfsgid(map, i->i_sb->s_user_ns, i->i_group) == (u32)-1)
        return false;
    if (i->i_sb->s_flags & (SB_RDONLY | SB_NOATIME)) return false;
    if (S_ISDIR(i->i_mode) && (i->i_sb->s_flags & SB_NODIRATIME)) return false;
    u32 mf = p->mnt ? p->mnt->mnt_flags : 0;
    if ((mf & MF_NOATIME) || ((mf & MF_NODIRATIME) && S_ISDIR(i->i_mode))) return false;
    timespec64 now = current_time(i);
    if (mf & MF_RELATIME) {
        timespec64 a = {i->i_access_sec, (long)i->i_access_nsec};
        timespec64 m = {i->i_modify_sec, (long)i->i_modify_nsec};
        if (!ts_later(a, m) || !ts_later(a, inode_get_ctime(i))) return !ts_equal(a, now);
        if ((s32)((u32)now.tv_sec - (u32)i->i_access_sec) >= 86400) return !ts_equal(a, now);
        return false;
    }
    return i->i_access_sec != now.tv_sec || i->i_access_nsec != (u32)now.tv_nsec;
}

void touch_atime(const path* p) {
    inode* i = p->dentry->d_inode_ref;
    if (!i || !access_time_due(p, i)) return;
    super_block* sb = i->i_sb;
    // Never waits for a frozen file system.
    if (!down_read_trylock(&sb->s_writers[0])) return;
    if (!p->mnt || mnt_get_write_access(p->mnt) == 0) {
        update_time(i, 0, 0);
        if (p->mnt) mnt_put_write_access(p->mnt);
    }
    up_read(&sb->s_writers[0]);
}

static int file_touch_cmtime_flags(file* f, unsigned flags) {
    inode* i = f->inode;
    if ((i->i_attr_flags & INODE_FL_NOCMTIME) || (f->mode & 0x800u)) return 0;
    timespec64 now = current_time(i);
    timespec64 m = {i->i_modify_sec, (long)i->i_modify_nsec};
    if (ts_equal(now, m) && ts_equal(now, inode_get_ctime(i)) && !(i->i_sb->s_flags & SB_I_VERSION)) return 0;
    bool counted = f->path.mnt && mnt_get_write_access(f->path.mnt) == 0;
    if (f->path.mnt && !counted) return 0;
    int r = update_time(i, 1, flags & NO_WAIT);
    if (counted) mnt_put_write_access(f->path.mnt);
    return r;
}

int file_update_time(file* f) {
    int r = file_touch_cmtime_flags(f, 0);
    return r < 0 ? r : 0;
}

// Set-id bits a change by the caller drops.
u32 setattr_should_drop_sgid(mount_id_map* map, const inode* i) {
    if (!(i->i_mode & S_ISGID)) return 0;
    if (i->i_mode & 0010) return AV_KILL_SGID;
    if (!in_group_or_capable(map, i, make_vfsgid(map, i->i_sb->s_user_ns, i->i_group))) return AV_KILL_SGID;
    return 0;
}

u32 setattr_should_drop_suidgid(mount_id_map* map, const inode* i) {
    u32 kill = (i->i_mode & S_ISUID) ? AV_KILL_SUID : 0;
    kill |= setattr_should_drop_sgid(map, i);
    if (kill && S_ISREG(i->i_mode) && !capable(CAP_FSETID)) return kill;
    return 0;
}

int privs_to_remove(mount_id_map* map, dentry* d) {
    inode* i = d->d_inode_ref;
    if (i->i_attr_flags & INODE_FL_NOSEC) return 0;
    int kill = (int)setattr_should_drop_suidgid(map, i);
    int caps = xattr_get_raw(d, i, "security.capability", nullptr, 0);
    if (caps > 0) kill |= AV_KILL_PRIV;
    else if (caps < 0 && caps != -ENODATA && caps != -EOPNOTSUPP) return caps;
    return kill;
}

static int file_strip_privs_flags(file* f, unsigned flags) {
    dentry* d = f->path.dentry;
    inode* i = f->inode;
    WARN_ONCE(d && d->d_inode_ref != i, "WARNING: at include/orvex/fs line 1363\n");
    if ((i->i_attr_flags & INODE_FL_NOSEC) || !S_ISREG(i->i_mode)) return 0;
    mount_id_map* map = mnt_idmap_of(f->path.mnt);
    int kill = privs_to_remove(map, d);
    if (kill < 0) return kill;
    if (kill) {
        if (flags & NO_WAIT) return -EAGAIN;
        attr_change a{};
        a.valid = (u32)kill | AV_FORCE;
        int err = notify_change(map, d, &a, nullptr);
        if (err) return err;
    }
    if (!(i->i_mode & (S_ISUID | S_ISGID)) && (i->i_sb->s_flags & SB_NOSEC_BIT)) i->i_attr_flags |= INODE_FL_NOSEC;
    return 0;
}

int file_remove_privs(file* f) { return file_strip_privs_flags(f, 0); }

int file_modified(file* f) {
    int err = file_strip_privs_flags(f, 0);
    if (err) return err;
    return file_update_time(f);
}

int kiocb_modified(io_cb* cb) {
    int err = file_strip_privs_flags(cb->ki_filp, cb->ki_flags & IOF_NOWAIT);
    if (err) return err;
    int r = file_touch_cmtime_flags(cb->ki_filp, cb->ki_flags & IOF_NOWAIT);
    return r < 0 ? r : 0;
}

// The owner from the caller; the group from a set-group-id directory,
// whose flag new directories inherit.
void inode_init_owner(mount_id_map* map, inode* i, const inode* dir, u16 mode) {
    user_namespace* ns = i->i_sb->s_user_ns;
    i->i_owner = from_vfsuid(map, ns, current_fsuid());
    if (dir && (dir->i_mode & S_ISGID)) {
        i->i_group = dir->i_group;
        if (S_ISDIR(mode)) mode |= S_ISGID;
    } else {
        i->i_group = from_vfsgid(map, ns, current_cred()->fsgid);
    }
    i->i_mode = mode;
}

bool inode_owner_or_capable(mount_id_map* map, const inode* i) {
    vfsuid_t owner = make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner);
    if (owner == current_fsuid()) return true;
    user_namespace* ns = current_user_ns();
    if (owner != (u32)-1 && from_kuid(ns, owner) != (u32)-1 && ns_capable(ns, CAP_FOWNER)) return true;
    return false;
}

bool in_group_or_capable(mount_id_map* map, const inode* i, vfsgid_t gid) {
    if (vfsgid_in_group_p(gid)) return true;
    return capable_wrt_inode_uidgid(map, i, CAP_FSETID);
}

u16 inode_mode_strip_sgid(mount_id_map* map, const inode* dir, u16 mode) {
    if ((mode & (S_ISGID | 0010)) != (S_ISGID | 0010) || S_ISDIR(mode)) return mode;
    if (!dir || !(dir->i_mode & S_ISGID)) return mode;
    if (in_group_or_capable(map, dir, make_vfsgid(map, dir->i_sb->s_user_ns, dir->i_group))) return mode;
    return mode & ~S_ISGID;
}
