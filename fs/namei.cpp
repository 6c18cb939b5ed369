// Path names: records of user and kernel names, name hashing, permission
// checks, the path walk (symlinks, "." and "..", mount crossing, the
// resolve restrictions), lookups for kernel callers, and the operations
// that change directories together with their system calls.
#include <orvex/fs_calls.h>
#include <orvex/blkdev.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/pagemap.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/filelock.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>

#include "internal.h"
#include "namei.h"

// ---- name hashing ----
u32 full_name_hash(const void* salt, const char* name, unsigned len) {
    // The low 32 bits of the salt seed the hash, so equal names under different salts normally get
    // different hashes.
    u32 h = (u32)(unsigned long)salt;
    for (unsigned i = 0; i < len; i++) h = hash_step(h, (u8)name[i]);
    return hash_finish(h);
}

// Finds the length while hashing: the length goes into the upper 32 bits, the hash into the lower.
// For "abc" the upper half is 3, and the lower half equals full_name_hash with the same salt and
// length 3.
u64 hashlen_string(const void* salt, const char* name) {
    u32 h = (u32)(unsigned long)salt;
    unsigned len = 0;
    while (name[len]) h = hash_step(h, (u8)name[len++]);
    return ((u64)len << 32) | hash_finish(h);
}

// ---- path-name records ----
#define PATHNAME_INLINE_MAX 180
// The name points into the record itself, so a record must not be copied or moved. The small flag
// decides in pathname_free whether it may become the spare.
static pathname* pathname_init(pathname* p, bool small) {
    p->name = p->inline_buf;
    p->uptr = user_ptr<const char>{};
    p->refcnt = 1;
    p->aname = 0;
    p->small = small;
    return p;
}

// len does not count the terminator; the extra byte is for it.
static pathname* pathname_alloc(size_t len) {
    pathname* p = (pathname*)kmalloc(sizeof(pathname) + len + 1, GFP_KERNEL);
    return p ? pathname_init(p, false) : nullptr;
}

// Nearly every call copies one name and releases it before the next, so
// the last released record of the common size is kept for the next one
// instead of going back to the allocator.  The exchanges only need to be
// indivisible: on this one processor a task that takes the record sees
// what its last owner wrote, whichever task that was.
static pathname* spare_pathname;

static pathname* pathname_alloc_small() {
    // Leaving null behind makes sure two tasks never get the same spare record.
    pathname* p = __atomic_exchange_n(&spare_pathname, nullptr, __ATOMIC_RELAXED);
    // The size includes the terminator, so a small record holds names of up to 179 characters.
    if (!p) p = (pathname*)kmalloc(sizeof(pathname) + PATHNAME_INLINE_MAX, GFP_KERNEL);
    return p ? pathname_init(p, true) : nullptr;
}

static void pathname_free(pathname* p) {
    // The exchange hands back the earlier spare, if there was one, and that is what gets freed. At
    // most one record is kept, and full-size records never take its place.
    if (p->small) p = __atomic_exchange_n(&spare_pathname, p, __ATOMIC_RELAXED);
    if (p) kfree(p);
}

// Returns a record with one reference or an error pointer, never null. *empty is only ever set to
// 1, so the caller must clear it first.
pathname* pathname_from_user(user_ptr<const char> uname, int flags, int* empty) {
    // Most names fit a small record; longer ones are copied again into a
    // record of the full size.
    pathname* p = pathname_alloc_small();
    if (!p) return (pathname*)ERR_PTR(-ENOMEM);
    long len = strncpy_from_user(p->inline_buf, uname, PATHNAME_INLINE_MAX);
    // A result equal to the limit means no terminator was found: a name of 180 characters or more
    // ends up here, one of 179 does not.
    if (len == PATHNAME_INLINE_MAX) {
        pathname_free(p);
        p = pathname_alloc(PATH_MAX_BYTES - 1);
        if (!p) return (pathname*)ERR_PTR(-ENOMEM);
        // Reads the user's memory from the start again, so the result does not mix bytes of the
        // two copies.
        len = strncpy_from_user(p->inline_buf, uname, PATH_MAX_BYTES);
    }
    // A negative length is the copy's own error. A name that fills the whole buffer has no room
    // for its terminator and is too long.
    long err = len < 0 ? len : len == PATH_MAX_BYTES ? -ENAMETOOLONG : 0;
    if (!err && len == 0) {
        if (empty) *empty = 1;
        if (!(flags & PW_EMPTY)) err = -ENOENT;
    }
    if (err) {
        pathname_free(p);
        return (pathname*)ERR_PTR(err);
    }
    p->uptr = uname;
    return p;
}

pathname* pathname_from_user_plain(user_ptr<const char> uname) { return pathname_from_user(uname, 0, nullptr); }

// Only AT_EMPTY_PATH matters here; checking the other flags is left to the caller.
pathname* pathname_from_user_at(user_ptr<const char> uname, int at_flags) {
    return pathname_from_user(uname, (at_flags & AT_EMPTY_PATH) ? PW_EMPTY : 0, nullptr);
}

// Null for an empty name, without allocating.
pathname* pathname_from_user_maybe_empty(user_ptr<const char> uname) {
    if (!user_range_ok(uname, 1)) return (pathname*)ERR_PTR(-EFAULT);
    char c;
    if (copy_from_user(&c, uname, 1)) return (pathname*)ERR_PTR(-EFAULT);
    if (!c) return nullptr;
    // The name is read a second time here, and another thread may have emptied it since the first
    // byte was looked at. The second test keeps the promise of null for an empty name.
    int empty = 0;
    pathname* p = pathname_from_user(uname, PW_EMPTY, &empty);
    if (!IS_ERR(p) && empty) {
        pathname_put(p);
        return nullptr;
    }
    return p;
}

// The text is copied, so the caller's string may go away. uptr stays null, as there is no user
// address behind the name.
pathname* pathname_from_kernel(const char* kname) {
    size_t len = strlen(kname);
    if (len >= PATH_MAX_BYTES) return (pathname*)ERR_PTR(-ENAMETOOLONG);
    pathname* p = pathname_alloc(len);
    if (!p) return (pathname*)ERR_PTR(-ENOMEM);
    memcpy(p->inline_buf, kname, len + 1);
    return p;
}

// Accepts null and error pointers, which lets the callers below release their names on every path
// without testing them.
void pathname_put(pathname* p) {
    if (!p || IS_ERR(p)) return;
    if (--p->refcnt == 0) pathname_free(p);
}

// ---- permission checks ----

int generic_permission(mount_id_map* idmap, inode* i, int mask) {
    // The cheap case first. After it exactly one class of mode bits is chosen (owner, then ACL or
    // group, then others), and capabilities are asked only when that class refuses.
    if (inode_granted_to_all(i, mask)) return 0;
    unsigned mode = i->i_mode;
    int want = mask & (ACC_READ | ACC_WRITE | ACC_EXEC);
    void* cached = READ_ONCE(i->i_acl_cache);
    unsigned bits;
    // An owner that does not map through the mount matches nobody, not even a caller whose id is
    // invalid too.
    vfsuid_t owner = inode_owner_mapped(idmap, i);
    if (owner != (vfsuid_t)-1 && current_fsuid() == owner) {
        // The owner class is final: with mode 0070 the owner is refused by these bits even as a
        // member of the group.
        bits = (mode >> 6) & 7;
    } else {
        // The group class: an access ACL decides when the inode has one.
        int acl_result = 1;
        // Where an inode has an ACL, the group bits hold its mask. If they are all clear, no named
        // entry could grant anything and the lookup is saved.
        if (mode & 070) {
            posix_acl* acl;
            if (mask & ACC_NOT_BLOCK) {
                // Only a cached answer, without sleeping.
                if (cached == ACL_CACHE_UNKNOWN && i->i_ops && i->i_ops->get_inode_acl) return -ECHILD;
                // A real ACL in the cache is not evaluated in this mode either; -ECHILD asks for a
                // repeat that may sleep.
                if (cached && cached != ACL_CACHE_NEVER && cached != ACL_CACHE_UNKNOWN) return -ECHILD;
                acl = nullptr;
            } else {
                acl = get_inode_acl(i, ACL_KIND_ACCESS);
                if (IS_ERR(acl)) return (int)PTR_ERR(acl);
            }
            if (acl) {
                // 0 grants and 1 leaves the decision to the mode bits; other results refuse and
                // leave only the capabilities.
                acl_result = acl_check_mask(idmap, i, acl, want);
                posix_acl_release(acl);
            }
        }
        if (acl_result == 0) return 0;
        if (acl_result == 1)
            bits = vfsgid_in_group_p(inode_group_mapped(idmap, i)) ? (mode >> 3) & 7 : mode & 7;
        else
            bits = 0;  // refused by the ACL: only the overrides below remain
    }
    // ACC_READ 4, ACC_WRITE 2, ACC_EXEC 1 match the rwx bit order.
    if ((want & ~bits) == 0) return 0;
    // The overrides hold only over inodes whose ids map into the caller's
    // namespace through the mount.
    if (S_ISDIR(mode)) {
        // On a directory CAP_DAC_READ_SEARCH covers listing and searching but no request that
        // includes writing. CAP_DAC_OVERRIDE covers all three, even without execute bits.
        if (!(mask & ACC_WRITE) && capable_wrt_inode_uidgid(idmap, i, CAP_DAC_READ_SEARCH)) return 0;
        if (capable_wrt_inode_uidgid(idmap, i, CAP_DAC_OVERRIDE)) return 0;
        return -EACCES;
    }
    // On other inodes the weaker capability serves pure reads only: a request for read and write
    // together needs CAP_DAC_OVERRIDE.
    if (want == ACC_READ && capable_wrt_inode_uidgid(idmap, i, CAP_DAC_READ_SEARCH)) return 0;
    // Execution needs at least one execute bit, even for the privileged.
    if ((mask & ACC_EXEC) && !(mode & 0111)) return -EACCES;
    if (capable_wrt_inode_uidgid(idmap, i, CAP_DAC_OVERRIDE)) return 0;
    return -EACCES;
}

// Refusals that no capability can lift come first: read-only file system, immutable inode, ids
// that do not map. Then either the file system's own check or the generic one decides, not both.
int inode_permission_checked(mount_id_map* idmap, inode* i, int mask) {
    if (mask & ACC_WRITE) {
        u16 m = i->i_mode;
        // Devices, fifos and sockets are left out, since writing to them does not change the
        // read-only file system.
        if ((i->i_sb->s_flags & SB_RDONLY) && (S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m))) return -EROFS;
        if (i->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
        // A write may store the inode again, which needs an owner and a group that can be
        // expressed through this mount.
        if (inode_owner_mapped(idmap, i) == (vfsuid_t)-1 || inode_group_mapped(idmap, i) == (vfsgid_t)-1)
            return -EACCES;
    }
    // The flag remembers that the inode has no check of its own, so later calls skip the two
    // pointer tests.
    if (!(i->i_op_flags & INODE_OPF_FASTPERM)) {
        if (i->i_ops && i->i_ops->permission) {
            // File systems' own checks may sleep.
            if (mask & ACC_NOT_BLOCK) return -ECHILD;
            return i->i_ops->permission(idmap, i, mask);
        }
        // Other flags of the word change under the same lock.
        spinlock_guard g(&i->i_state_lock);
        // The guard ends with this block, so the generic check, which may sleep while it loads an
        // ACL, runs without the spinlock.
        i->i_op_flags |= INODE_OPF_FASTPERM;
    }
    // The first step of the generic check, without the call.
    if (inode_granted_to_all(i, mask)) return 0;
    return generic_permission(idmap, i, mask);
}

// Sticky directories: only the owner of the entry or of the directory
// (or the privileged) may remove or rename it.
bool sticky_denies(mount_id_map* idmap, inode* dir, inode* i) {
    // True means refuse. Without the sticky bit, write access to the directory, checked elsewhere,
    // is enough.
    if (!(dir->i_mode & S_ISVTX)) return false;
    kuid_t me = current_fsuid();
    if (inode_owner_mapped(idmap, i) == me || inode_owner_mapped(idmap, dir) == me) return false;
    return !capable_wrt_inode_uidgid(idmap, i, CAP_FOWNER);
}

// Ids that do not map are stored as the invalid id.
static inline bool uid_valid_id(kuid_t u) { return u != (kuid_t)-1; }
static inline bool gid_valid_id(kgid_t g) { return g != (kgid_t)-1; }

// The caller's file-system ids, seen from the mount, must name ids of the
// super block's namespace for anything it creates to have an owner.
bool caller_ids_mapped(super_block* sb, mount_id_map* idmap) {
    // Runs the mapping backwards, from the mount to what would be stored. If the user or the group
    // has no result, may_create_dentry fails with -EOVERFLOW.
    user_namespace* ns = sb->s_user_ns;
    return uid_valid_id(from_vfsuid(idmap, ns, current_fsuid())) &&
           gid_valid_id(from_vfsgid(idmap, ns, current_cred()->fsgid));
}

// ---- the hardening rules ----
int sysctl_protected_symlinks, sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular;

// A const object at namespace scope is private to its file in C++; this declaration makes the
// table visible to other files.
extern const ctl_table namei_sysctls[4];
// The first two settings are switches, 0 or 1. The last two also take 2, which extends the rule to
// group-writable directories in protected_create_check.
const ctl_table namei_sysctls[4] = {
    {"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     SYSCTL_ONE, nullptr},
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     SYSCTL_ONE, nullptr},
    {"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO,
     nullptr},
    {"protected_regular", &sysctl_protected_regular, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     SYSCTL_TWO, nullptr},
};

// Decides whether the walk may follow link. A link is refused only when its directory is both
// sticky and writable by all, and neither the caller nor the directory's owner owns the link.
int protected_symlink_check(walk_state* nd, inode* link) {
    if (!sysctl_protected_symlinks) return 0;
    vfsuid_t link_owner = inode_owner_mapped(mnt_idmap_of(nd->path.mnt), link);
    if (current_fsuid() == link_owner) return 0;
    // Both bits must be set: a directory of mode 01777 goes on to the owner test, one of 0755 or
    // 01755 is allowed here.
    if ((nd->parent_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002)) return 0;
    if (uid_valid_id(nd->parent_owner) && nd->parent_owner == link_owner) return 0;
    // In the lock-free walk the refusal is not final: -ECHILD has the walk repeated in the mode
    // that holds references, where the check is made again.
    return (nd->flags & PW_RCU) ? -ECHILD : -EACCES;
}

// A source one may link to without owning it.
static bool safe_hardlink_source(mount_id_map* idmap, inode* i) {
    u16 mode = i->i_mode;
    if (!S_ISREG(mode) || (mode & S_ISUID)) return false;
    // Set-group-id counts only together with group execute: mode 02755 is turned down here, while
    // 02644 goes on to the access test.
    if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) return false;
    return inode_permission(idmap, i, ACC_READ | ACC_WRITE) == 0;
}

// Ids that do not map fail even when the rule is switched off. Otherwise it is enough that the
// rule is off, that the file is harmless to link, or that the caller owns it or has power over it.
int protected_hardlink_check(const path* src) {
    inode* i = src->dentry->d_inode_ref;
    mount_id_map* idmap = mnt_idmap_of(src->mnt);
    if (!uid_valid_id(inode_owner_mapped(idmap, i)) || !gid_valid_id(inode_group_mapped(idmap, i))) return -EOVERFLOW;
    if (!sysctl_protected_hardlinks || safe_hardlink_source(idmap, i) || inode_owner_or_capable(idmap, i)) return 0;
    return -EPERM;
}

// For a name that already exists although the caller asked to create it: in a sticky directory it
// could be a file planted by someone else.
int protected_create_check(walk_state* nd, inode* i) {
    u16 dir_mode = nd->parent_mode;
    if (!(dir_mode & S_ISVTX)) return 0;
    if (S_ISREG(i->i_mode) && !sysctl_protected_regular) return 0;
    if (S_ISFIFO(i->i_mode) && !sysctl_protected_fifos) return 0;
    vfsuid_t owner = inode_owner_mapped(mnt_idmap_of(nd->path.mnt), i);
    if (uid_valid_id(owner) && uid_valid_id(nd->parent_owner) && owner == nd->parent_owner) return 0;
    if (owner == current_fsuid()) return 0;
    if (dir_mode & 0002) return -EACCES;
    // Example: in a directory of mode 01770 another user's regular file passes with
    // protected_regular at 1 and is refused at 2.
    if ((dir_mode & 0020) && ((S_ISFIFO(i->i_mode) && sysctl_protected_fifos >= 2) ||
                              (S_ISREG(i->i_mode) && sysctl_protected_regular >= 2)))
        return -EACCES;
    return 0;
}

// ---- checks of directory changes ----

int may_create_dentry(mount_id_map* idmap, inode* dir, dentry* child) {
    // Tested first, so an existing name gives -EEXIST even where the caller could not write to the
    // directory.
    if (child->d_inode_ref) return -EEXIST;
    // rmdir and rename set this flag on a directory they remove. Without the test a caller that
    // found the directory earlier could add names to it.
    if (dir->i_attr_flags & INODE_FL_DEAD) return -ENOENT;
    if (!caller_ids_mapped(dir->i_sb, idmap)) return -EOVERFLOW;
    return inode_permission(idmap, dir, ACC_WRITE | ACC_EXEC);
}

// is_dir says which kind the caller means to remove; the wrong kind gives -ENOTDIR or -EISDIR.
// Access to the directory is checked before the kind, so a caller without it learns nothing about
// the victim.
int may_delete_dentry(mount_id_map* idmap, inode* dir, dentry* victim, bool is_dir) {
    inode* i = victim->d_inode_ref;
    if (!i) return -ENOENT;
    if (!uid_valid_id(inode_owner_mapped(idmap, i)) || !gid_valid_id(inode_group_mapped(idmap, i))) return -EOVERFLOW;
    int err = inode_permission(idmap, dir, ACC_WRITE | ACC_EXEC);
    if (err) return err;
    // An append-only directory may gain names but not lose them.
    if (dir->i_attr_flags & INODE_FL_APPEND) return -EPERM;
    if (sticky_denies(idmap, dir, i) || (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE | INODE_FL_SWAPFILE)))
        return -EPERM;
    if (is_dir) {
        if (!d_is_dir(victim)) return -ENOTDIR;
        if (IS_ROOT(victim)) return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (dir->i_attr_flags & INODE_FL_DEAD) return -ENOENT;
    if (victim->d_flags & DENTRY_MOVED_ASIDE) return -EBUSY;
    return 0;
}

// The mode of a new inode: set-group-id stripped as the directory
// requires, the umask applied unless ACLs decide, type added.
u16 mode_prepare_create(mount_id_map* idmap, inode* dir, u16 mode, u16 mask, u16 type) {
    // A set-group-id executable made in a set-group-id directory by a
    // caller outside its group (as the mount maps it) loses the bit.
    mode = inode_mode_strip_sgid(idmap, dir, (u16)(mode | (type & S_IFMT)));
    // A default ACL on the directory replaces the umask; without one the
    // umask applies even where ACLs are enabled.
    bool acl_decides = false;
    if (dir->i_sb->s_flags & SB_POSIXACL) {
        posix_acl* acl = get_inode_acl(dir, ACL_KIND_DEFAULT);
        acl_decides = !IS_ERR_OR_NULL(acl);
        if (acl_decides) posix_acl_release(acl);
    }
    if (!acl_decides && !(dir->i_sb->s_iflags & SBI_NOUMASK)) mode &= ~current_fs_ctx()->umask;
    // Example without ACLs: mode 0666 with umask 022 and mask 07777 leaves 0644, and the file type
    // is added after that.
    return (u16)((mode & mask & 07777) | (type & S_IFMT));
}

// ---- delegations ----

int deleg_try_break(inode* i, unsigned kind, inode** slot) {
    // With a slot, -EWOULDBLOCK also leaves a referenced inode there. The caller must drop its
    // locks, call deleg_break_wait and start again; without a slot it only gets the error.
    if (!inode_has_leases(i)) return 0;
    int err = __break_lease(i, kind | LEASE_BREAK_DELEG | LEASE_BREAK_NONBLOCK);
    if (err == -EWOULDBLOCK && slot) {
        ihold(i);
        *slot = i;
    }
    return err;
}

// Sleeps until the holder gives the delegation back, so no directory or inode lock may be held. It
// drops the reference and clears the slot; 0 means the operation can be tried again.
int deleg_break_wait(inode** slot) {
    int err = __break_lease(*slot, LEASE_BREAK_DELEG);
    iput(*slot);
    *slot = nullptr;
    return err;
}

// ---- the operations ----

void create_notify(inode* dir, dentry* d) { fsnotify_create(dir, d); }

// The pattern of the create operations: check the directory, settle the mode, break delegations,
// call the file system, send the event on success. The directory must already be locked, or the
// name could appear between check and creation.
int vfs_create(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool excl) {
    int err = may_create_dentry(idmap, dir, d);
    if (err) return err;
    if (!dir->i_ops->create) return -EACCES;
    mode = mode_prepare_create(idmap, dir, mode, 07777, S_IFREG);
    // Comes after the checks, so a request that is refused anyway does not disturb the holder of a
    // delegation.
    err = deleg_try_break(dir, DELEG_BREAK_CREATE, nullptr);
    if (err) return err;
    err = dir->i_ops->create(idmap, dir, d, mode, excl);
    if (!err) create_notify(dir, d);
    return err;
}

int vfs_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode) {
    int err = may_create_dentry(idmap, dir, d);
    if (err) return err;
    if (!dir->i_ops->mkdir) return -EPERM;
    // The mask keeps the sticky bit but drops set-user-id and set-group-id asked for by the
    // caller: 02755 becomes 0755 before the umask. The type is added in the call below.
    mode = mode_prepare_create(idmap, dir, mode, 01777, 0);
    err = deleg_try_break(dir, DELEG_BREAK_CREATE, nullptr);
    if (err) return err;
    err = dir->i_ops->mkdir(idmap, dir, d, (u16)(mode | S_IFDIR));
    if (!err) fsnotify_mkdir(dir, d);
    return err;
}

int vfs_mknod(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev) {
    int err = may_create_dentry(idmap, dir, d);
    if (err) return err;
    // A character device numbered 0 is a mere marker that gives access to no hardware, so it needs
    // no privilege.
    bool whiteout = S_ISCHR(mode) && dev == 0;
    if ((S_ISBLK(mode) || (S_ISCHR(mode) && !whiteout)) && !capable(CAP_MKNOD)) return -EPERM;
    if (!dir->i_ops->mknod) return -EPERM;
    // Passing mode as its own mask keeps all its permission bits, and passing it as the type keeps
    // the file type.
    mode = mode_prepare_create(idmap, dir, mode, mode, mode);
    err = deleg_try_break(dir, DELEG_BREAK_CREATE, nullptr);
    if (err) return err;
    err = dir->i_ops->mknod(idmap, dir, d, mode, dev);
    if (!err) create_notify(dir, d);
    return err;
}

int vfs_symlink(mount_id_map* idmap, inode* dir, dentry* d, const char* target) {
    int err = may_create_dentry(idmap, dir, d);
    if (err) return err;
    if (!dir->i_ops->symlink) return -EPERM;
    err = deleg_try_break(dir, DELEG_BREAK_CREATE, nullptr);
    if (err) return err;
    err = dir->i_ops->symlink(idmap, dir, d, target);
    if (!err) create_notify(dir, d);
    return err;
}

// With a non-null deleg, a delegation in the way fails the call and is left there for the caller
// to wait on. The directory must be locked; the source inode is locked here.
static int vfs_link_deleg(dentry* old, mount_id_map* idmap, inode* dir, dentry* d, inode** deleg) {
    inode* i = old->d_inode_ref;
    if (!i) return -ENOENT;
    int err = may_create_dentry(idmap, dir, d);
    if (err) return err;
    if (dir->i_sb != i->i_sb) return -EXDEV;
    if (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE)) return -EPERM;
    // A new link changes the inode's link count, and an inode with unmapped ids could not be
    // stored properly through this mount.
    if (!uid_valid_id(inode_owner_mapped(idmap, i)) || !gid_valid_id(inode_group_mapped(idmap, i))) return -EPERM;
    if (!dir->i_ops->link) return -EPERM;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    inode_lock(i);
    // A file whose last name is gone is on its way out and must not get a name again.
    // INODE_LINKABLE marks the ones that may, and the first successful link clears it.
    if (i->i_nlink == 0 && !(i->i_state_bits & INODE_LINKABLE))
        err = -ENOENT;
    else {
        err = deleg_try_break(dir, DELEG_BREAK_CREATE, deleg);
        // The source's link count changes as well, so both the directory and the file can have a
        // delegation in the way.
        if (!err) err = deleg_try_break(i, 0, deleg);
        if (!err) err = dir->i_ops->link(old, dir, d);
    }
    if (!err) i->i_state_bits &= ~INODE_LINKABLE;
    inode_unlock(i);
    if (!err) fsnotify_link(dir, i, d);
    return err;
}

int vfs_link(dentry* old, mount_id_map* idmap, inode* dir, dentry* d) { return vfs_link_deleg(old, idmap, dir, d, nullptr); }

// The entry leaves the cache and the delete event goes out.
static void delete_notify(inode* dir, dentry* d, inode* i) {
    ihold(i);  // for the events after the name is gone
    // The entry may lose its inode here, which is why the inode is passed in and held separately.
    d_delete(d);
    if (S_ISDIR(i->i_mode))
        fsnotify_rmdir(dir, i, &d->d_qname);
    else
        fsnotify_unlink(dir, d, i, &d->d_qname);
    iput(i);
}

// Expects a locked directory. A delegation in the way fails the call, with the inode left in
// *deleg when the caller gave a slot.
static int vfs_unlink_deleg(mount_id_map* idmap, inode* dir, dentry* d, inode** deleg) {
    int err = may_delete_dentry(idmap, dir, d, false);
    if (err) return err;
    if (!dir->i_ops->unlink) return -EPERM;
    inode* i = d->d_inode_ref;
    inode_lock(i);
    // Tested again under the inode lock, because the flag could have been set since
    // may_delete_dentry looked.
    if (i->i_attr_flags & INODE_FL_SWAPFILE)
        err = -EPERM;
    else if (d_mountpoint(d))
        err = -EBUSY;
    else {
        err = deleg_try_break(dir, DELEG_BREAK_REMOVE, deleg);
        if (!err) err = deleg_try_break(i, 0, deleg);
        if (!err) err = dir->i_ops->unlink(dir, d);
        // Set while the inode is still locked, so that nothing gets mounted on a name that no
        // longer exists.
        if (!err) dentry_flags_set(d, DENTRY_NO_MOUNT);
    }
    inode_unlock(i);
    if (!err) {
        // An entry with this flag was refused at the start, so it was set since then. The file
        // lives on under the entry, which therefore stays in the cache; only the event is sent.
        if (d->d_flags & DENTRY_MOVED_ASIDE) {
            fsnotify_unlink(dir, d, i, &d->d_qname);
        } else {
            // The link count has changed, which watchers of the file itself see as a change of
            // attributes.
            fsnotify_inode(i, FSN_ATTRIB);
            delete_notify(dir, d, i);
        }
    }
    return err;
}

int vfs_unlink(mount_id_map* idmap, inode* dir, dentry* d) { return vfs_unlink_deleg(idmap, dir, d, nullptr); }

int vfs_rmdir(mount_id_map* idmap, inode* dir, dentry* d) {
    int err = may_delete_dentry(idmap, dir, d, true);
    if (err) return err;
    if (!dir->i_ops->rmdir) return -EPERM;
    inode* i = d->d_inode_ref;
    // Keeps the entry usable after d_delete, up to the end of the function.
    dget(d);
    inode_lock(i);
    if (d_mountpoint(d) || (i->i_attr_flags & INODE_FL_KERNEL_FILE)) {
        err = -EBUSY;
    } else {
        err = deleg_try_break(dir, DELEG_BREAK_REMOVE, nullptr);
        if (!err) {
            // Unused cached children would still count as users of the directory, so they are
            // dropped before the file system removes it.
            shrink_dcache_parent(d);
            err = dir->i_ops->rmdir(dir, d);
        }
        if (!err) {
            // From here on may_create_dentry fails with -ENOENT for anyone who still holds the
            // removed directory.
            i->i_attr_flags |= INODE_FL_DEAD;
            dentry_flags_set(d, DENTRY_NO_MOUNT);
        }
    }
    inode_unlock(i);
    if (!err) delete_notify(dir, d, i);
    dput(d);
    return err;
}

static void rename_notify(inode* old_dir, inode* new_dir, const hashed_name* old_name, bool is_dir, inode* target,
                          dentry* moved) {
    fsnotify_move(old_dir, new_dir, old_name, is_dir, target, moved);
}

// Both parents must be locked and both entries looked up, as the start_renaming functions leave
// them. The order is: checks, locks on the moved inodes, delegations, the file system's rename,
// then the cache, and the events once the inodes are unlocked.
int vfs_rename(rename_request* rd) {
    inode* old_dir = rd->old_parent->d_inode_ref;
    inode* new_dir = rd->new_parent->d_inode_ref;
    dentry* old_d = rd->old_dentry;
    dentry* new_d = rd->new_dentry;
    unsigned flags = rd->flags;
    inode* src = old_d->d_inode_ref;
    inode* target = new_d->d_inode_ref;
    // Two names of the same file: the rename succeeds and both names stay.
    if (src == target) return 0;
    bool is_dir = d_is_dir(old_d);
    bool exchange = flags & RENAME_FLAG_EXCHANGE;
    bool new_is_dir = false;
    mount_id_map* idmap = rd->idmap ? rd->idmap : &nop_mnt_idmap;
    int err = may_delete_dentry(idmap, old_dir, old_d, is_dir);
    if (err) return err;
    if (!target) {
        err = may_create_dentry(idmap, new_dir, new_d);
    } else {
        new_is_dir = d_is_dir(new_d);
        // A plain rename needs a target of the source's kind: a directory over a file gives
        // -ENOTDIR, a file over a directory -EISDIR. An exchange accepts mixed kinds, so the
        // target is judged by its own.
        err = may_delete_dentry(idmap, new_dir, new_d, exchange ? new_is_dir : is_dir);
    }
    if (err) return err;
    if (!old_dir->i_ops->rename) return -EPERM;
    if (new_dir != old_dir) {
        // A directory that changes its parent has its ".." entry rewritten, which needs write
        // access to the directory itself. In an exchange the source was not covered by this test.
        if (is_dir && !exchange) {
            err = inode_permission(idmap, src, ACC_WRITE);
            if (err) return err;
        }
        if (exchange && new_is_dir) {
            err = inode_permission(idmap, target, ACC_WRITE);
            if (err) return err;
        }
    }
    // The old name, for the events once the entry has moved.
    dentry_name_snapshot old_name;
    take_dentry_name_snapshot(&old_name, old_d);
    dget(new_d);
    // A subdirectory is locked only if its parent changes or it is about to be replaced. An
    // exchange within one directory does neither, so no subdirectory is locked then.
    bool lock_old = new_dir != old_dir;
    bool lock_new = new_dir != old_dir || !exchange;
    inode *l1 = nullptr, *l2 = nullptr;
    if (is_dir) {
        if (lock_old) inode_lock(l1 = src);
        // The target may be a plain file in an exchange; a file is locked in every case.
        if (target && (!new_is_dir || lock_new)) inode_lock(l2 = target);
    } else if (new_is_dir) {
        // Directories are locked before other inodes, so here the target comes before the source.
        if (lock_new) inode_lock(l2 = target);
        inode_lock(l1 = src);
    } else {
        // Takes both locks in an order of its own, so two renames in opposite directions cannot
        // block each other. The target may be null here.
        lock_two_nondirectories(src, target);
        l1 = src;
        l2 = target;
    }
    // Within one directory this is a rename for its delegation holders; across two, the old
    // directory loses a name and the new one gains one.
    unsigned kind = new_dir == old_dir ? DELEG_BREAK_RENAME : DELEG_BREAK_REMOVE;
    super_block* sb = new_dir->i_sb;
    if ((src->i_attr_flags & INODE_FL_SWAPFILE) || (target && (target->i_attr_flags & INODE_FL_SWAPFILE)))
        err = -EPERM;
    else if (d_mountpoint(old_d) || d_mountpoint(new_d))
        err = -EBUSY;
    // Each break runs only if the one before it succeeded, so at most one inode is left in the
    // slot, and the caller comes back once for each delegation in the way.
    if (!err) err = deleg_try_break(old_dir, kind, rd->delegated);
    if (!err && new_dir != old_dir) err = deleg_try_break(new_dir, DELEG_BREAK_CREATE, rd->delegated);
    if (!err && !is_dir) err = deleg_try_break(src, 0, rd->delegated);
    if (!err && target && !new_is_dir) err = deleg_try_break(target, 0, rd->delegated);
    if (!err) {
        if (target && !exchange && is_dir) shrink_dcache_parent(new_d);
        err = old_dir->i_ops->rename(old_dir, old_d, new_dir, new_d, flags);
    }
    if (!err) {
        if (target && !exchange) {
            // The replaced directory is gone, and the flag stops anyone from still creating names
            // in it.
            if (is_dir) target->i_attr_flags |= INODE_FL_DEAD;
            dentry_flags_set(new_d, DENTRY_NO_MOUNT);
        }
        // Some file systems move the entry themselves inside rename; moving it again would undo or
        // corrupt that.
        if (!(sb->s_type->fs_flags & FST_RENAME_DOES_D_MOVE)) {
            if (exchange) {
                d_exchange(old_d, new_d);
            } else {
                // The replaced name must leave the cache before the moved entry takes its place.
                if (target) d_delete(new_d);
                d_move(old_d, new_d);
            }
        }
    }
    // This reference keeps the target alive for the event below. It is dropped last, when the
    // inode locks taken here are released.
    if (target) ihold(target);
    // The unlocks mirror the three locking cases above; l1 and l2 are null where no lock was
    // taken.
    if (l1 == src && is_dir) inode_unlock(src);
    if (is_dir && l2) inode_unlock(l2);
    if (!is_dir && new_is_dir) {
        inode_unlock(src);
        if (l2) inode_unlock(l2);
    }
    if (!is_dir && !new_is_dir) unlock_two_nondirectories(src, target);
    dput(new_d);
    // An exchange removes nothing, so no replaced inode is reported.
    if (!err) rename_notify(old_dir, new_dir, &old_name.name, is_dir, exchange ? nullptr : target, old_d);
    if (target) iput(target);
    release_dentry_name_snapshot(&old_name);
    return err;
}

// ---- locking the parents of a rename ----

// Renames between different directories are serialised, so that the
// ancestry of the two parents cannot change while they are locked.
DEFINE_MUTEX(rename_mutex);

// The ancestor of d just below top, or null when top is not above d.
static dentry* child_below(dentry* d, dentry* top) {
    // Example: for d at /a/b/c and top at /a the result is the entry of b. When d is top itself
    // the walk goes past it and gives null.
    while (!IS_ROOT(d)) {
        dentry* p = d->d_parent_dentry;
        if (p == top) return d;
        d = p;
    }
    return nullptr;
}

static dentry* tree_root_of(dentry* d) {
    while (!IS_ROOT(d)) d = d->d_parent_dentry;
    return d;
}

// Locks both parents, ancestor first; returns the trap (the entry that
// neither source nor target may be), null, or -EXDEV for unconnected trees.
static dentry* rename_lock_two_dirs(dentry* p1, dentry* p2) {
    // Taken before the ancestry is looked at; otherwise another rename could move one parent below
    // the other between the test and the locks.
    mutex_lock(&rename_mutex);
    dentry* trap;
    // p2 lies above p1, so the trap is the child of p2 on the way down to p1. On success the mutex
    // stays held until rename_unlock.
    if ((trap = child_below(p1, p2))) {
        inode_lock_nested(p2->d_inode_ref, 0);
        inode_lock_nested(p1->d_inode_ref, 1);
        return trap;
    }
    if ((trap = child_below(p2, p1))) {
        inode_lock_nested(p1->d_inode_ref, 0);
        inode_lock_nested(p2->d_inode_ref, 1);
        return trap;
    }
    // Without a common root the two names can never be joined. The mutex is released and no
    // directory is locked, so the caller must not unlock.
    if (tree_root_of(p1) != tree_root_of(p2)) {
        mutex_unlock(&rename_mutex);
        return (dentry*)ERR_PTR(-EXDEV);
    }
    // Neither lies above the other. The order does not matter between renames, since the mutex
    // admits only one of them at a time.
    inode_lock_nested(p1->d_inode_ref, 0);
    inode_lock_nested(p2->d_inode_ref, 1);
    return nullptr;
}

static void rename_unlock(dentry* p1, dentry* p2) {
    inode_unlock(p1->d_inode_ref);
    // The same comparison as in rename_lock: the mutex is held exactly when the parents differ.
    if (p1 != p2) {
        inode_unlock(p2->d_inode_ref);
        mutex_unlock(&rename_mutex);
    }
}

static dentry* rename_lock(dentry* p1, dentry* p2) {
    if (p1 == p2) {
        inode_lock_nested(p1->d_inode_ref, 0);
        return nullptr;
    }
    return rename_lock_two_dirs(p1, p2);
}

// Locks the source's parent with the target directory; the source may
// move meanwhile, so its parent is read again under the locks.
static dentry* rename_lock_child(dentry* child, dentry* new_parent, dentry** old_parent) {
    for (;;) {
        // This reference goes to the caller through *old_parent on success and is dropped on every
        // other path.
        dentry* p = dget_parent(child);
        dentry* trap = rename_lock(p, new_parent);
        if (IS_ERR(trap)) {
            dput(p);
            return trap;
        }
        // The parent was read without a lock. If the child has moved meanwhile, the wrong
        // directory is locked and everything is undone for another round.
        if (child->d_parent_dentry == p) {
            *old_parent = p;
            return trap;
        }
        rename_unlock(p, new_parent);
        dput(p);
    }
}

// An exchange needs an existing target, so the lookup gets no create flags; a plain rename may
// find none. NOREPLACE adds PW_EXCL, which makes an existing target an error.
static unsigned rename_target_flags(unsigned walk_flags, unsigned rflags) {
    unsigned f = walk_flags;
    if (rflags & RENAME_FLAG_NOREPLACE) f |= PW_EXCL;
    if (!(rflags & RENAME_FLAG_EXCHANGE)) f |= PW_CREATE | PW_RENAME_TARGET;
    return f;
}

static int rename_apply_traps(rename_request* rd, dentry* trap) {
    // Example: moving /a to /a/b/c locks / and /a/b, and the trap is a. The source equals the
    // trap, so the directory would end up inside itself.
    if (trap && rd->old_dentry == trap) return -EINVAL;
    // The target lies above the source, so it cannot be empty. In an exchange it would move below
    // itself instead.
    if (trap && rd->new_dentry == trap) return (rd->flags & RENAME_FLAG_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
    return 0;
}

// Both names looked up under the two locked parents.
static int rename_start_names(rename_request* rd, unsigned walk_flags, hashed_name* old_name, hashed_name* new_name) {
    dentry* trap = rename_lock(rd->old_parent, rd->new_parent);
    if (IS_ERR(trap)) return (int)PTR_ERR(trap);
    int err;
    dentry* od = lookup_one_excl(old_name, rd->old_parent, walk_flags);
    if (IS_ERR(od)) {
        err = (int)PTR_ERR(od);
        goto out_unlock;
    }
    {
        dentry* nd = lookup_one_excl(new_name, rd->new_parent, rename_target_flags(walk_flags, rd->flags));
        if (IS_ERR(nd)) {
            err = (int)PTR_ERR(nd);
            dput(od);
            goto out_unlock;
        }
        rd->old_dentry = od;
        rd->new_dentry = nd;
        // Runs after the lookups because only now are both entries known. On failure their
        // references are dropped, so rd must not be passed to end_renaming.
        err = rename_apply_traps(rd, trap);
        if (err) {
            dput(nd);
            dput(od);
            goto out_unlock;
        }
    }
    // end_renaming drops a reference on the old parent. This one balances it, as the reference
    // from dget_parent does in start_renaming_dentry.
    dget(rd->old_parent);
    return 0;
out_unlock:
    rename_unlock(rd->old_parent, rd->new_parent);
    return err;
}

// Both names are checked before any lock is taken. After a return of 0 the locks and references
// are held until end_renaming; after an error nothing is held.
int start_renaming(rename_request* rd, unsigned walk_flags, hashed_name* old_name, hashed_name* new_name) {
    int err = lookup_one_check(old_name, rd->old_parent);
    if (!err) err = lookup_one_check(new_name, rd->new_parent);
    if (err) return err;
    return rename_start_names(rd, walk_flags, old_name, new_name);
}

// For a caller that already has the source entry. rd->old_parent may be null and is then filled
// in; if it is set, the source must still be in that directory.
int start_renaming_dentry(rename_request* rd, unsigned walk_flags, dentry* old_dentry, hashed_name* new_name) {
    int err = lookup_one_check(new_name, rd->new_parent);
    if (err) return err;
    dentry* old_parent;
    dentry* trap = rename_lock_child(old_dentry, rd->new_parent, &old_parent);
    if (IS_ERR(trap)) return (int)PTR_ERR(trap);
    // Under the locks it is certain whether the source was removed or moved elsewhere in the
    // meantime.
    if (d_unhashed(old_dentry) || (rd->old_parent && rd->old_parent != old_parent)) {
        err = -EINVAL;
    } else {
        dentry* nd = lookup_one_excl(new_name, rd->new_parent, rename_target_flags(walk_flags, rd->flags));
        if (IS_ERR(nd)) {
            err = (int)PTR_ERR(nd);
        } else {
            rd->old_parent = old_parent;
            rd->old_dentry = dget(old_dentry);
            rd->new_dentry = nd;
            err = rename_apply_traps(rd, trap);
            if (!err) return 0;
            dput(nd);
            dput(old_dentry);
        }
    }
    rename_unlock(old_parent, rd->new_parent);
    dput(old_parent);
    return err;
}

int start_renaming_two_dentries(rename_request* rd, dentry* old_dentry, dentry* new_dentry) {
    dentry* trap = rename_lock(rd->old_parent, rd->new_parent);
    if (IS_ERR(trap)) return (int)PTR_ERR(trap);
    int err = 0;
    // Both entries were found before the locks were taken, so they are checked again: each must
    // still be in the cache under the parent it is supposed to have.
    if (d_unhashed(old_dentry) || old_dentry->d_parent_dentry != rd->old_parent || d_unhashed(new_dentry) ||
        new_dentry->d_parent_dentry != rd->new_parent)
        err = -EINVAL;
    else if ((rd->flags & RENAME_FLAG_NOREPLACE) && !d_is_negative(new_dentry))
        err = -EEXIST;
    if (!err) {
        rd->old_dentry = old_dentry;
        rd->new_dentry = new_dentry;
        err = rename_apply_traps(rd, trap);
    }
    if (err) {
        rename_unlock(rd->old_parent, rd->new_parent);
        return err;
    }
    // References are taken only on success, one for each dput in end_renaming; the caller keeps
    // its own.
    dget(old_dentry);
    dget(new_dentry);
    dget(rd->old_parent);
    return 0;
}

// Unlocks first, so that dropping the last reference to an entry does not happen under the
// directory locks.
void end_renaming(rename_request* rd) {
    rename_unlock(rd->old_parent, rd->new_parent);
    dput(rd->old_dentry);
    dput(rd->new_dentry);
    dput(rd->old_parent);
}

// ---- symlink bodies ----
const char* vfs_get_link(dentry* d, delayed_call* done) {
    inode* i = d->d_inode_ref;
    if (!i || !d_is_symlink(d) || !i->i_ops || !i->i_ops->get_link) return (const char*)ERR_PTR(-EINVAL);
    // A cached body lives with the inode, so nothing needs releasing and done stays as the caller
    // set it.
    if ((i->i_op_flags & INODE_OPF_CACHED_LINK) && i->i_special) return (const char*)i->i_special;
    return i->i_ops->get_link(d, i, done);
}

// A link that names an object rather than a text: the walk moves there
// and there is no body to follow.
const char* path_walk_jump(delayed_call*, const path* p) {
    int err = walk_jump_to_path(p);
    // Null means success without a body, which callers must tell apart from an error pointer.
    return err ? (const char*)ERR_PTR(err) : nullptr;
}

int link_body_copy_out(user_ptr<char> ubuf, int len, const char* link, int linklen) {
    // A short buffer cuts the body without an error, and no terminator is written: 10 characters
    // into a buffer of 4 return 4.
    if (linklen > len) linklen = len;
    if (copy_to_user(ubuf, link, linklen)) return -EFAULT;
    return linklen;
}

int vfs_readlink(dentry* d, user_ptr<char> ubuf, int len) {
    inode* i = d->d_inode_ref;
    if (!i) return -EINVAL;
    if ((i->i_op_flags & INODE_OPF_CACHED_LINK) && i->i_special)
        return link_body_copy_out(ubuf, len, (const char*)i->i_special,
                                  (int)strlen((const char*)i->i_special));
    // The flag remembers that this inode is a symlink without a readlink of its own, so the tests
    // are made only until it is set.
    if (!(i->i_op_flags & INODE_OPF_DEFAULT_READLINK)) {
        if (i->i_ops && i->i_ops->readlink) return i->i_ops->readlink(d, ubuf, len);
        if (!d_is_symlink(d)) return -EINVAL;
        inode_lock(i);
        i->i_op_flags |= INODE_OPF_DEFAULT_READLINK;
        inode_unlock(i);
    }
    // Starts empty because get_link may leave nothing to release. If it does set a call, the body
    // is valid only until that call runs, so it comes after the copy.
    delayed_call done = {nullptr, nullptr};
    const char* link = i->i_ops->get_link(d, i, &done);
    if (IS_ERR(link)) return (int)PTR_ERR(link);
    int r = link_body_copy_out(ubuf, len, link, (int)strlen(link));
    do_delayed_call(&done);
    return r;
}

// The body stays in the cached folio of page 0; the reference taken here
// is dropped when the caller is done with it.
void page_put_link(void* fo) { folio_put((folio*)fo); }

// A null d marks the lock-free walk: only a folio already in the cache and valid will do, and
// -ECHILD asks for a repeat that may read from disk.
const char* page_get_link_raw(dentry* d, inode* i, delayed_call* done) {
    folio* f;
    if (!d) {
        // A lock-free walk cannot wait for I/O.
        f = filemap_get_folio(i->i_mapping, 0);
        if (IS_ERR_OR_NULL(f)) return (const char*)ERR_PTR(-ECHILD);
        if (!folio_test_uptodate(f)) {
            folio_put(f);
            return (const char*)ERR_PTR(-ECHILD);
        }
    } else {
        f = read_cache_folio(i->i_mapping, 0, nullptr, nullptr);
        // The folio pointer carries the error code, so the cast passes it on unchanged.
        if (IS_ERR(f)) return (const char*)f;
    }
    done->fn = page_put_link;
    done->arg = f;
    return (const char*)folio_address(f);
}

const char* page_get_link(dentry* d, inode* i, delayed_call* done) {
    const char* body = page_get_link_raw(d, i, done);
    if (IS_ERR(body)) return body;
    // The stored body has no terminator, so one is written behind it: a size of 11 puts the zero
    // at index 11. The limit of 4095 keeps it within the first 4096 bytes.
    s64 end = i->i_size < 4095 ? i->i_size : 4095;
    ((char*)body)[end] = 0;
    return body;
}

// len counts the terminator, which is not stored.
int page_symlink_write(inode* i, const char* target, int len) {
    // The limit includes the terminator, so at most 4095 bytes of text are stored.
    if (len > 4096) return -ENAMETOOLONG;
    page_cache_mapping* m = i->i_mapping;
    for (;;) {
        folio* f;
        void* fsdata = nullptr;
        int err = m->a_ops->write_begin(nullptr, m, 0, (unsigned)len - 1, &f, &fsdata);
        if (err) return err;
        memcpy(folio_address(f), target, len - 1);
        err = m->a_ops->write_end(nullptr, m, 0, (unsigned)len - 1, (unsigned)len - 1, f, fsdata);
        if (err < 0) return err;
        // write_end reports how many bytes it accepted; after a short write the whole body is
        // written again.
        if (err >= len - 1) break;
    }
    mark_inode_dirty(i);
    return 0;
}

// With readlink null, vfs_readlink reads the body through get_link, so walking and reading use the
// same code.
const inode_ops page_symlink_inode_operations = {
    .get_link = page_get_link,
    .readlink = nullptr,
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// ---- system calls ----
// A change of the name space dirties directory and allocation blocks in the
// disk's cache, where no write() throttles them: the caller pays for them
// here, as a writer pays for its pages, once no lock is held.
static void create_done_throttled(path* parent, dentry* d) {
    // path_create_done gives up the caller's hold on the parent, so a second reference keeps the
    // mount and its super block alive for the throttling. File systems without a block device are
    // not throttled.
    path kept = *parent;
    path_get(&kept);
    path_create_done(parent, d);
    if (bdev* bd = (bdev*)kept.mnt->mnt_sb->s_bdev) balance_dirty_pages_ratelimited((page_cache_mapping*)bd->bd_mapping);
    path_put(&kept);
}

static void removal_parent_done(path* parent);
// The counterpart for removals; the caller must have ended the directory operation first, since
// the throttling may sleep for long.
static void removal_done_throttled(path* parent) {
    path kept = *parent;
    path_get(&kept);
    removal_parent_done(parent);
    if (bdev* bd = (bdev*)kept.mnt->mnt_sb->s_bdev) balance_dirty_pages_ratelimited((page_cache_mapping*)bd->bd_mapping);
    path_put(&kept);
}

// Repeats a step once with revalidation after -ESTALE.
template <typename Step>
static long retry_estale(Step step) {
    // The step may run twice, so it has to take and release everything it uses itself. A second
    // -ESTALE goes to the caller.
    long err = step(0u);
    if (err == -ESTALE) err = step(PW_REVAL);
    return err;
}

// Releases name on every path, including the early refusals; the other functions here that take a
// pathname do the same.
long mknod_at_name(int dfd, pathname* name, u16 mode, u32 dev) {
    u16 type = mode & S_IFMT;
    long err;
    if (S_ISDIR(mode)) {
        err = -EPERM;  // directories are made by mkdir
    } else if (type != 0 && type != S_IFREG && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO &&
               type != S_IFSOCK) {
        err = -EINVAL;
    } else {
        // No type given means a regular file.
        if (type == 0) mode |= S_IFREG;
        // The device number counts only for device nodes; for the other types it is replaced by 0.
        dev = S_ISCHR(mode) || S_ISBLK(mode) ? user_dev_decode(dev) : 0;
        err = retry_estale([&](unsigned reval) -> long {
            path parent;
            dentry* d = create_at_name_start(dfd, name, &parent, reval);
            if (IS_ERR(d)) return PTR_ERR(d);
            inode* dir = parent.dentry->d_inode_ref;
            mount_id_map* idmap = mnt_idmap_of(parent.mnt);
            // Regular files go through the create operation, with excl set because the name must
            // not exist yet; the rest goes through mknod.
            long e = S_ISREG(mode) ? vfs_create(idmap, dir, d, mode, true) : vfs_mknod(idmap, dir, d, mode, dev);
            create_done_throttled(&parent, d);
            return e;
        });
    }
    pathname_put(name);
    return err;
}

long mkdir_at_name(int dfd, pathname* name, u16 mode) {
    long err = retry_estale([&](unsigned reval) -> long {
        path parent;
        dentry* d = create_at_name_start(dfd, name, &parent, reval | PW_DIRECTORY);
        if (IS_ERR(d)) return PTR_ERR(d);
        long e = vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, mode);
        create_done_throttled(&parent, d);
        return e;
    });
    pathname_put(name);
    return err;
}

// The parent of a removal, held with write access on its mount; a last
// component that is no plain name gives the error of its kind.
static long removal_parent_start(int dfd, pathname* name, unsigned reval, bool dir, path* parent,
                                 hashed_name* last) {
    int type;
    long e = pathname_parent_lookup(dfd, name, reval, parent, last, &type);
    if (e) return e;
    // Removing a directory named "." gives -EINVAL, ".." gives -ENOTEMPTY, and other special ends
    // such as the root give -EBUSY. For a plain unlink all of them are -EISDIR.
    if (type != COMP_NORMAL)
        e = !dir ? -EISDIR : type == COMP_DOT ? -EINVAL : type == COMP_DOTDOT ? -ENOTEMPTY : -EBUSY;
    else
        e = mnt_want_write(parent->mnt);
    // After an error the parent is already released. After 0 the caller owes a call that drops
    // both the write access and the path.
    if (e) path_put(parent);
    return e;
}

static void removal_parent_done(path* parent) {
    // Write access is dropped first, because the path's reference is what keeps the mount alive.
    mnt_drop_write(parent->mnt);
    path_put(parent);
}

long rmdir_at_name(int dfd, pathname* name) {
    long err = retry_estale([&](unsigned reval) -> long {
        path parent;
        hashed_name last;
        long e = removal_parent_start(dfd, name, reval, true, &parent, &last);
        if (e) return e;
        dentry* d = dirop_start_plain(parent.dentry, &last, reval);
        if (IS_ERR(d)) {
            e = PTR_ERR(d);
        } else {
            e = vfs_rmdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d);
            end_dirop(d);
        }
        // Also reached when the lookup failed, since the parent and its write access are held
        // either way.
        removal_done_throttled(&parent);
        return e;
    });
    pathname_put(name);
    return err;
}

long unlink_at_name(int dfd, pathname* name) {
    long err = retry_estale([&](unsigned reval) -> long {
        path parent;
        hashed_name last;
        long e = removal_parent_start(dfd, name, reval, false, &parent, &last);
        if (e) return e;
        // The component points into the full path, so the byte after it is zero only at the very
        // end. In "a/f/" it is a slash, which says the caller expects a directory.
        bool trailing = last.name[last.len] != 0;
        for (;;) {
            inode* deleg = nullptr;
            inode* victim = nullptr;
            dentry* d = dirop_start_plain(parent.dentry, &last, reval);
            if (IS_ERR(d)) {
                e = PTR_ERR(d);
            } else if (trailing) {
                // Nothing is removed in this case; only the error depends on what the name turned
                // out to be.
                e = d_is_dir(d) ? -EISDIR : -ENOTDIR;
                end_dirop(d);
            } else {
                victim = d->d_inode_ref;
                // With this reference the directory operation never drops the last one, so freeing
                // the file's blocks does not hold up the directory.
                ihold(victim);
                e = vfs_unlink_deleg(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, &deleg);
                end_dirop(d);
            }
            // The final release never runs under the directory lock.
            if (victim) iput(victim);
            // All locks are released by now, so waiting is allowed. The name is looked up afresh
            // afterwards, as it may stand for another file by then; the parent stays held
            // throughout.
            if (deleg && !deleg_break_wait(&deleg)) continue;
            break;
        }
        removal_done_throttled(&parent);
        return e;
    });
    pathname_put(name);
    return err;
}

extern "C" long sys_mknodat(int dfd, user_ptr<const char> name, u32 mode, u32 dev) {
    return mknod_at_name(dfd, pathname_from_user_plain(name), (u16)mode, dev);
}
extern "C" long sys_mknod(user_ptr<const char> name, u32 mode, u32 dev) { return sys_mknodat(AT_FDCWD, name, mode, dev); }
extern "C" long sys_mkdirat(int dfd, user_ptr<const char> name, u32 mode) {
    return mkdir_at_name(dfd, pathname_from_user_plain(name), (u16)mode);
}
extern "C" long sys_mkdir(user_ptr<const char> name, u32 mode) { return sys_mkdirat(AT_FDCWD, name, mode); }

long symlink_at_name(pathname* target, int dfd, pathname* name) {
    long err;
    // The target is only text and is never looked up, so a failed copy has to be caught here. Both
    // records are released below in either case.
    if (IS_ERR(target)) {
        err = PTR_ERR(target);
    } else {
        err = retry_estale([&](unsigned reval) -> long {
            path parent;
            dentry* d = create_at_name_start(dfd, name, &parent, reval);
            if (IS_ERR(d)) return PTR_ERR(d);
            long e = vfs_symlink(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, target->name);
            create_done_throttled(&parent, d);
            return e;
        });
    }
    pathname_put(target);
    pathname_put(name);
    return err;
}

extern "C" long sys_symlinkat(user_ptr<const char> uold, int dfd, user_ptr<const char> unew) {
    return symlink_at_name(pathname_from_user_plain(uold), dfd, pathname_from_user_plain(unew));
}
extern "C" long sys_symlink(user_ptr<const char> o, user_ptr<const char> n) { return sys_symlinkat(o, AT_FDCWD, n); }

long link_at_name(int olddfd, pathname* oname, int newdfd, pathname* nname, int flags) {
    long err;
    // Both names are copied before the flags are checked, so even this refusal must go through the
    // releases at the end.
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
        err = -EINVAL;
    } else {
        // By default a symlink at the end of the old name is linked itself, not what it points to.
        unsigned how = (flags & AT_SYMLINK_FOLLOW) ? PW_FOLLOW : 0;
        if (flags & AT_EMPTY_PATH) how |= PW_LINKAT_EMPTY;
        err = retry_estale([&](unsigned reval) -> long {
            for (;;) {
                path old;
                // Looked up again in each round, because everything was released for the wait and
                // the name may have changed.
                long e = pathname_lookup(olddfd, oname, how | reval, &old, nullptr);
                if (e) return e;
                path parent;
                inode* deleg = nullptr;
                dentry* d = create_at_name_start(newdfd, nname, &parent, reval);
                if (IS_ERR(d)) {
                    e = PTR_ERR(d);
                } else {
                    // The mounts are compared, not the file systems: two mounts of one file system
                    // still give -EXDEV.
                    if (old.mnt != parent.mnt)
                        e = -EXDEV;
                    else if (!(e = protected_hardlink_check(&old)))
                        e = vfs_link_deleg(old.dentry, mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, &deleg);
                    path_create_done(&parent, d);
                }
                // Both paths are released before the wait for a delegation, so a slow holder
                // blocks no one else.
                path_put(&old);
                if (deleg && !deleg_break_wait(&deleg)) continue;
                return e;
            }
        });
    }
    pathname_put(oname);
    pathname_put(nname);
    return err;
}

// AT_EMPTY_PATH applies to the old name only; an empty new name is an error with any flags.
extern "C" long sys_linkat(int olddfd, user_ptr<const char> uold, int newdfd, user_ptr<const char> unew, int flags) {
    return link_at_name(olddfd, pathname_from_user_at(uold, flags), newdfd, pathname_from_user_plain(unew), flags);
}
extern "C" long sys_link(user_ptr<const char> o, user_ptr<const char> n) { return sys_linkat(AT_FDCWD, o, AT_FDCWD, n, 0); }

extern "C" long sys_unlinkat(int dfd, user_ptr<const char> name, int flags) {
    // Checked before the name is copied, so there is nothing to release yet.
    if (flags & ~AT_REMOVEDIR) return -EINVAL;
    pathname* p = pathname_from_user_plain(name);
    return (flags & AT_REMOVEDIR) ? rmdir_at_name(dfd, p) : unlink_at_name(dfd, p);
}
extern "C" long sys_unlink(user_ptr<const char> name) { return unlink_at_name(AT_FDCWD, pathname_from_user_plain(name)); }
extern "C" long sys_rmdir(user_ptr<const char> name) { return rmdir_at_name(AT_FDCWD, pathname_from_user_plain(name)); }

long rename_at_name(int olddfd, pathname* oname, int newdfd, pathname* nname, unsigned flags) {
    long err;
    // NOREPLACE wants no target and EXCHANGE needs one, so they exclude each other. A whiteout
    // fills the place an exchange would fill, and as a device node it needs CAP_MKNOD.
    if (flags & ~(RENAME_FLAG_NOREPLACE | RENAME_FLAG_EXCHANGE | RENAME_FLAG_WHITEOUT))
        err = -EINVAL;
    else if ((flags & (RENAME_FLAG_NOREPLACE | RENAME_FLAG_WHITEOUT)) && (flags & RENAME_FLAG_EXCHANGE))
        err = -EINVAL;
    else if ((flags & RENAME_FLAG_WHITEOUT) && !capable(CAP_MKNOD))
        err = -EPERM;
    else
        err = retry_estale([&](unsigned reval) -> long {
            path op, np;
            hashed_name olast, nlast;
            int otype, ntype;
            long e = pathname_parent_lookup(olddfd, oname, reval, &op, &olast, &otype);
            if (e) return e;
            e = pathname_parent_lookup(newdfd, nname, reval, &np, &nlast, &ntype);
            // Only the first parent is held at this point; from here on both are released at the
            // end of the step.
            if (e) {
                path_put(&op);
                return e;
            }
            // Since both parents must be on the same mount, one mnt_want_write covers the whole
            // rename.
            if (op.mnt != np.mnt)
                e = -EXDEV;
            else if (otype != COMP_NORMAL)
                e = -EBUSY;
            else if (ntype != COMP_NORMAL)
                e = (flags & RENAME_FLAG_NOREPLACE) ? -EEXIST : -EBUSY;
            else
                e = mnt_want_write(op.mnt);
            if (!e) {
                // True when the path goes on after the last component, as in "dir/"; such a name
                // is accepted only for a directory.
                bool otrail = olast.name[olast.len] != 0, ntrail = nlast.name[nlast.len] != 0;
                for (;;) {
                    inode* deleg = nullptr;
                    // Built anew in each round, because start_renaming fills in the two entries
                    // and end_renaming gives them up. The slot lets vfs_rename name the delegation
                    // to wait for.
                    rename_request rd = {mnt_idmap_of(op.mnt), op.dentry, nullptr, np.dentry, nullptr, &deleg, flags};
                    e = start_renaming(&rd, reval, &olast, &nlast);
                    if (e) break;
                    // An exchange checks each name against its own entry. In a plain rename the
                    // target may not exist, so a slash after either name requires the source to be
                    // a directory.
                    if ((flags & RENAME_FLAG_EXCHANGE) && !d_is_dir(rd.new_dentry) && ntrail)
                        e = -ENOTDIR;
                    else if (!d_is_dir(rd.old_dentry) && (otrail || (!(flags & RENAME_FLAG_EXCHANGE) && ntrail)))
                        e = -ENOTDIR;
                    else
                        e = vfs_rename(&rd);
                    // Releases the locks before the wait below; the next round locks the parents
                    // and looks both names up again.
                    end_renaming(&rd);
                    if (deleg && !deleg_break_wait(&deleg)) continue;
                    break;
                }
                mnt_drop_write(op.mnt);
            }
            path_put(&op);
            path_put(&np);
            return e;
        });
    pathname_put(oname);
    pathname_put(nname);
    return err;
}

extern "C" long sys_renameat2(int olddfd, user_ptr<const char> uold, int newdfd, user_ptr<const char> unew, unsigned flags) {
    return rename_at_name(olddfd, pathname_from_user_plain(uold), newdfd, pathname_from_user_plain(unew), flags);
}
extern "C" long sys_renameat(int od, user_ptr<const char> o, int nd, user_ptr<const char> n) { return sys_renameat2(od, o, nd, n, 0); }
extern "C" long sys_rename(user_ptr<const char> o, user_ptr<const char> n) { return sys_renameat2(AT_FDCWD, o, AT_FDCWD, n, 0); }

long readlink_at(int dfd, user_ptr<const char> uname, user_ptr<char> buf, int size) {
    if (size <= 0) return -EINVAL;
    int empty = 0;
    // An empty name is accepted at first, since it can stand for the object dfd refers to. empty
    // remembers this for the choice of error below.
    pathname* name = pathname_from_user(uname, PW_EMPTY, &empty);
    long err = retry_estale([&](unsigned reval) -> long {
        path p;
        long e = pathname_lookup(dfd, name, PW_EMPTY | reval, &p, nullptr);
        if (e) return e;
        inode* i = p.dentry->d_inode_ref;
        // Inodes that are no symlinks pass if they have a readlink of their own. Otherwise an
        // empty name gives -ENOENT and a real one -EINVAL.
        if (!d_is_symlink(p.dentry) && !(i->i_ops && i->i_ops->readlink)) {
            e = empty ? -ENOENT : -EINVAL;
        } else {
            // Reading a link counts as an access, so the time is updated before the body is copied
            // out, whether or not the copy succeeds.
            touch_atime(&p);
            e = vfs_readlink(p.dentry, buf, size);
        }
        path_put(&p);
        return e;
    });
    pathname_put(name);
    return err;
}

extern "C" long sys_readlinkat(int dfd, user_ptr<const char> uname, user_ptr<char> buf, int size) {
    return readlink_at(dfd, uname, buf, size);
}
extern "C" long sys_readlink(user_ptr<const char> name, user_ptr<char> buf, int size) { return readlink_at(AT_FDCWD, name, buf, size); }
