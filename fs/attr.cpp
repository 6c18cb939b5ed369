// Attribute changes: the checks of a change, its application to the
// inode, and the path through the inode's setattr slot.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/sched.h>

int inode_newsize_ok(const inode* i, s64 offset) {
    if (offset < 0) return -EINVAL;
    if (i->i_size < offset) {
        if (offset > i->i_sb->s_maxbytes) return -EFBIG;
    } else if (i->i_attr_flags & INODE_FL_SWAPFILE) {
        return -ETXTBSY;
    }
    return 0;
}

static bool chown_ok(const inode* i, kuid_t uid) {
    if (current_fsuid() == i->i_owner && uid == i->i_owner) return true;
    return capable(CAP_CHOWN);
}

static bool chgrp_ok(const inode* i, kgid_t gid) {
    if (current_fsuid() == i->i_owner && (in_group_p(gid) || gid == i->i_group)) return true;
    return capable(CAP_CHOWN);
}

int setattr_prepare(dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    u32 v = a->valid;
    if (v & AV_SIZE) {
        int err = inode_newsize_ok(i, a->size);
        if (err) return err;
    }
    if (v & AV_FORCE) return 0;
    if ((v & AV_UID) && !chown_ok(i, a->uid)) return -EPERM;
    if ((v & AV_GID) && !chgrp_ok(i, a->gid)) return -EPERM;
    if (v & AV_MODE) {
        if (!inode_owner_or_capable(i)) return -EPERM;
        kgid_t g = (v & AV_GID) ? a->gid : i->i_group;
        if (!in_group_p(g) && !capable(CAP_FSETID)) a->mode &= ~S_ISGID;
    }
    if (v & (AV_MTIME_SET | AV_ATIME_SET | AV_TIMES_SET)) {
        if (!inode_owner_or_capable(i)) return -EPERM;
    } else if (v & AV_TOUCH) {
        // Setting both times to now: ownership or write permission.
        if (!inode_owner_or_capable(i) && inode_permission(i, ACC_WRITE)) return -EACCES;
    }
    return 0;
}

void setattr_copy(inode* i, const attr_change* a) {
    u32 v = a->valid;
    if (v & AV_UID) i->i_owner = a->uid;
    if (v & AV_GID) i->i_group = a->gid;
    if (v & AV_ATIME) inode_set_atime_to_ts(i, a->atime);
    if (v & AV_MTIME) inode_set_mtime_to_ts(i, a->mtime);
    if (v & AV_CTIME) inode_set_ctime_to_ts(i, a->ctime);
    if (v & AV_MODE) i->i_mode = a->mode;
}

// Applies a change to the dentry's inode (whose lock the caller holds).
int notify_change(dentry* d, attr_change* a, inode** delegated) {
    (void)delegated;
    inode* i = d->d_inode_ref;
    u32 v = a->valid;
    if (v & (AV_MODE | AV_UID | AV_GID | AV_TIMES_SET)) {
        if (i->i_attr_flags & (INODE_FL_IMMUTABLE | INODE_FL_APPEND)) return -EPERM;
    }
    if ((v & AV_TOUCH) && (i->i_attr_flags & INODE_FL_IMMUTABLE)) return -EPERM;
    if ((v & AV_SIZE) && (i->i_attr_flags & INODE_FL_IMMUTABLE)) return -EPERM;
    timespec64 now = current_time(i);
    a->ctime = now;
    if (!(v & AV_ATIME_SET)) a->atime = now;
    if (!(v & AV_MTIME_SET)) a->mtime = now;
    if (v & AV_KILL_PRIV) v &= ~AV_KILL_PRIV;
    if ((v & AV_KILL_SUID) && (i->i_mode & S_ISUID)) {
        v |= AV_MODE;
        a->mode = i->i_mode & ~S_ISUID;
    }
    if ((v & AV_KILL_SGID) && (i->i_mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {
        if (!(v & AV_MODE)) a->mode = i->i_mode;
        v |= AV_MODE;
        a->mode &= ~S_ISGID;
    }
    v &= ~(AV_KILL_SUID | AV_KILL_SGID);
    if (!v) return 0;
    if ((v & AV_UID) && a->uid == i->i_owner) v &= ~AV_UID;
    if ((v & AV_GID) && a->gid == i->i_group) v &= ~AV_GID;
    a->valid = v | ((v & (AV_UID | AV_GID | AV_MODE | AV_SIZE)) ? AV_CTIME : 0);
    int err = (i->i_ops && i->i_ops->setattr) ? i->i_ops->setattr(d, a) : simple_setattr(d, a);
    if (!err) fsnotify_change(d, FSN_ATTRIB);
    return err;
}
