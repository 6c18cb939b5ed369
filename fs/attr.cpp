// Attribute changes: the checks of a change, its application to the
// inode, and the path through the inode's setattr slot.  Owners and groups
// in an attr_change are mount-side ids, translated through the id mapping
// of the mount the change came through.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

#include "namei.h"

// Checks attribute changes and carries them out. notify_change drives a change: it fills in the
// times, turns the kill bits into a new mode, refuses ids that do not map, calls the inode's
// setattr slot or simple_setattr, and reports the result to fsnotify. setattr_prepare and
// setattr_copy are the two halves of such a setattr step: the first checks permissions and may
// edit the request, the second stores it and cannot fail, so the order matters.
int inode_newsize_ok(const inode* i, s64 offset) {
    if (offset < 0) return -EINVAL;
    // Only growth is held against the limits, so a file already above its limit can still shrink.
    // An equal size takes the other branch, where a swap file refuses it.
    if (i->i_size < offset) {
        u64 limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && (u64)offset > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > i->i_sb->s_maxbytes) return -EFBIG;
    } else if (i->i_attr_flags & INODE_FL_SWAPFILE) {
        return -ETXTBSY;
    }
    return 0;
}

int may_setattr_check(mount_id_map* map, inode* i, u32 valid) {
    if (valid & (AV_MODE | AV_UID | AV_GID | AV_TIMES_SET)) {
        if (i->i_attr_flags & (INODE_FL_IMMUTABLE | INODE_FL_APPEND)) return -EPERM;
    }
    // Setting the times to now asks less than setting chosen times: an append-only inode allows
    // it, and a caller who is not the owner needs only write permission.
    if (valid & AV_TOUCH) {
        if (i->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
        if (!inode_owner_or_capable(map, i)) {
            int err = inode_permission(map, i, ACC_WRITE);
            if (err) return err;
        }
    }
    return 0;
}

// Without the capability an owner can only "change" the file to the owner it already has. An owner
// with no mapping reads as -1, and then the capability must be held in the superblock's own user
// namespace.
static bool chown_ok(mount_id_map* map, const inode* i, vfsuid_t uid) {
    vfsuid_t owner = make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner);
    if (current_fsuid() == owner && uid == owner) return true;
    if (capable_wrt_inode_uidgid(map, i, CAP_CHOWN)) return true;
    return owner == (u32)-1 && ns_capable(i->i_sb->s_user_ns, CAP_CHOWN);
}

static bool chgrp_ok(mount_id_map* map, const inode* i, vfsgid_t gid) {
    vfsuid_t owner = make_vfsuid(map, i->i_sb->s_user_ns, i->i_owner);
    vfsgid_t group = make_vfsgid(map, i->i_sb->s_user_ns, i->i_group);
    if (current_fsuid() == owner && (gid == group || vfsgid_in_group_p(gid))) return true;
    if (capable_wrt_inode_uidgid(map, i, CAP_CHOWN)) return true;
    return group == (u32)-1 && ns_capable(i->i_sb->s_user_ns, CAP_CHOWN);
}

int setattr_prepare(mount_id_map* map, dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    u32 v = a->valid;
    if (v & AV_SIZE) {
        if (i->i_attr_flags & INODE_FL_NO_RESIZE) return -EPERM;
        int err = inode_newsize_ok(i, a->size);
        if (err) return err;
    }
    // AV_FORCE skips the ownership checks only; the size checks above and the capability removal
    // below still run.
    if (!(v & AV_FORCE)) {
        if ((v & AV_UID) && !chown_ok(map, i, a->uid)) return -EPERM;
        if ((v & AV_GID) && !chgrp_ok(map, i, a->gid)) return -EPERM;
        if (v & AV_MODE) {
            if (!inode_owner_or_capable(map, i)) return -EPERM;
            // The set-group-ID bit is judged against the group the file will have after this
            // change. An owner outside that group who asks for 02755 gets 0755, without an error.
            vfsgid_t g = (v & AV_GID) ? a->gid : make_vfsgid(map, i->i_sb->s_user_ns, i->i_group);
            if (!in_group_or_capable(map, i, g)) a->mode &= ~S_ISGID;
        }
        if ((v & (AV_MTIME_SET | AV_ATIME_SET | AV_TIMES_SET)) && !inode_owner_or_capable(map, i)) return -EPERM;
    }
    // Removing the attribute alters the file, so it comes after every check that can refuse the
    // change. Having no such attribute counts as success.
    if (v & AV_KILL_PRIV) {
        int err = vfs_removexattr(map, d, "security.capability");
        if (err && err != -EOPNOTSUPP && err != -ENODATA) return err;
    }
    return 0;
}

void setattr_copy(mount_id_map* map, inode* i, const attr_change* a) {
    u32 v = a->valid;
    if (v & AV_UID) i->i_owner = from_vfsuid(map, i->i_sb->s_user_ns, a->uid);
    if (v & AV_GID) i->i_group = from_vfsgid(map, i->i_sb->s_user_ns, a->gid);
    if (v & AV_MODE) {
        u16 mode = a->mode;
        // i_group may have been replaced just above, so this tests the new group; storing the mode
        // first would test the old one.
        if (!in_group_or_capable(map, i, make_vfsgid(map, i->i_sb->s_user_ns, i->i_group))) mode &= ~S_ISGID;
        i->i_mode = mode;
    }
    if (i->i_op_flags & INODE_OPF_MULTIGRAIN) {
        if (v & AV_CTIME_SET)
            inode_set_ctime_supplied(i, a->ctime);
        else if (v & AV_CTIME)
            inode_set_ctime_current(i);
        if (v & (AV_ATIME_SET | AV_ATIME)) inode_set_atime_to_ts(i, a->atime);
        if (v & (AV_MTIME_SET | AV_MTIME)) inode_set_mtime_to_ts(i, a->mtime);
        return;
    }
    if (v & AV_ATIME) inode_set_atime_to_ts(i, a->atime);
    if (v & AV_MTIME) inode_set_mtime_to_ts(i, a->mtime);
    // notify_change can add AV_CTIME to a request that also carries AV_CTIME_SET, so the supplied
    // time is tested first and wins.
    if (v & AV_CTIME_SET) {
        inode_set_ctime_supplied(i, a->ctime);
        return;
    }
    if (v & AV_CTIME) inode_set_ctime_to_ts(i, a->ctime);
}

// Applies a change to the dentry's inode (whose lock the caller holds).
int notify_change(mount_id_map* map, dentry* d, attr_change* a, inode** delegated) {
    inode* i = d->d_inode_ref;
    WARN_ONCE(!rwsem_is_locked(&i->i_rwsem), "WARNING: at fs/attr.c: inode not locked\n");
    u16 mode = i->i_mode;
    int err = may_setattr_check(map, i, a->valid);
    if (err) return err;
    // may_setattr_check does not look at AV_SIZE, so resizing an immutable inode is refused here.
    if ((a->valid & AV_SIZE) && (i->i_attr_flags & INODE_FL_IMMUTABLE)) return -EPERM;
    u32 v = a->valid;
    if (v & AV_MODE) {
        if (S_ISLNK(i->i_mode)) return -EOPNOTSUPP;
        if (a->mode & (S_ISUID | S_ISGID)) i->i_attr_flags &= ~INODE_FL_NOSEC;
    }
    timespec64 now = current_time(i);
    // One reading of the clock serves all three, so times that are not supplied come out equal.
    a->atime = (v & AV_ATIME_SET) ? timestamp_truncate(a->atime, i) : now;
    a->ctime = (v & AV_CTIME_SET) ? timestamp_truncate(a->ctime, i) : now;
    a->mtime = (v & AV_MTIME_SET) ? timestamp_truncate(a->mtime, i) : now;
    if (v & AV_KILL_PRIV) {
        int caps = cap_inode_has_file_caps(d);
        if (caps < 0) return caps;
        // With no file capabilities there is nothing to remove, and a request for that alone can
        // end early below.
        if (!caps) v &= ~AV_KILL_PRIV;
    }
    if (v & (AV_KILL_SUID | AV_KILL_SGID)) {
        // The kill bits build a->mode from the inode's current mode, which would overwrite a mode
        // the caller had asked for.
        BUG_ON(v & AV_MODE);
        if ((v & AV_KILL_SUID) && (mode & S_ISUID)) {
            v |= AV_MODE;
            a->mode = mode & ~S_ISUID;
        }
        if ((v & AV_KILL_SGID) && (mode & S_ISGID)) {
            // If the set-user-ID step already made a mode, this continues from it: 06755 with both
            // bits becomes 02755, then 0755. Otherwise it starts from the inode's mode.
            if (!(v & AV_MODE)) a->mode = mode;
            v |= AV_MODE;
            a->mode &= ~S_ISGID;
        }
    }
    // Nothing but kill bits left means they found nothing to clear, as with mode 0755; neither
    // setattr nor an event follows.
    if (!(v & ~(AV_KILL_SUID | AV_KILL_SGID))) return 0;
    user_namespace* ns = i->i_sb->s_user_ns;
    if ((v & AV_UID) && from_vfsuid(map, ns, a->uid) == (u32)-1) return -EOVERFLOW;
    if ((v & AV_GID) && from_vfsgid(map, ns, a->gid) == (u32)-1) return -EOVERFLOW;
    // An existing owner or group that does not map also stops the change, unless this same change
    // replaces it.
    if (!(v & AV_UID) && make_vfsuid(map, ns, i->i_owner) == (u32)-1) return -EOVERFLOW;
    if (!(v & AV_GID) && make_vfsgid(map, ns, i->i_group) == (u32)-1) return -EOVERFLOW;
    if (!(v & AV_DELEG)) {
        err = deleg_try_break(i, 0, delegated);
        if (err) return err;
    }
    // Owner, group, mode and size changes also move the ctime. The local v stays without that bit,
    // and the events below are chosen from v.
    a->valid = v | ((v & (AV_UID | AV_GID | AV_MODE | AV_SIZE)) ? AV_CTIME : 0);
    err = (i->i_ops && i->i_ops->setattr) ? i->i_ops->setattr(map, d, a) : simple_setattr(map, d, a);
    if (err) return err;
    u32 ev = 0;
    if (v & (AV_UID | AV_GID | AV_MODE)) ev |= FSN_ATTRIB;
    if (v & AV_SIZE) ev |= FSN_MODIFY;
    // Both times together count as an attribute change; one alone looks like a read or a write.
    if ((v & (AV_ATIME | AV_MTIME)) == (AV_ATIME | AV_MTIME))
        ev |= FSN_ATTRIB;
    else if (v & AV_ATIME)
        ev |= FSN_ACCESS;
    else if (v & AV_MTIME)
        ev |= FSN_MODIFY;
    if (ev) fsnotify_change(d, ev);
    return 0;
}
