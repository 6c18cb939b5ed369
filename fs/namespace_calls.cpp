// The mount system calls: mount with its flag word (new mounts, remounts,
// bind mounts, moves and propagation changes), unmount, pivot_root, and
// the descriptor-based open_tree, move_mount and mount_setattr.
#include <asm/ptrace.h>
#include <orvex/fs_calls.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/ns_common.h>
#include <orvex/fs_parser.h>
#include <orvex/mount.h>
#include <orvex/nsfs.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Turns mount requests from user space into checked edits of the mount tree of the caller's
// namespace. Entry wrappers pull arguments out of the register frame, the system calls copy
// strings and resolve paths, and workers validate under the locks before they change anything. The
// classic call funnels through mount_path, which picks one operation from the flag word, while the
// descriptor calls build detached trees in anonymous namespaces and hand them out as files. Where
// two locks are taken, the tree or mount-point lock comes first and mount_seq_lock nests inside it
// around the edit itself. Ownership of a fresh mount passes along with each step, so every failure
// path has to undo exactly what was reached.
#define A(i) (regs->gpr[3 + (i)])

#define MS_RDONLY 0x1ul
#define MS_NOSUID 0x2ul
#define MS_NODEV 0x4ul
#define MS_NOEXEC 0x8ul
#define MS_REMOUNT 0x20ul
#define MS_MANDLOCK 0x40ul
#define MS_NOSYMFOLLOW 0x100ul
#define MS_NOATIME 0x400ul
#define MS_NODIRATIME 0x800ul
#define MS_BIND 0x1000ul
#define MS_MOVE 0x2000ul
#define MS_REC 0x4000ul
#define MS_SILENT 0x8000ul
#define MS_PROPAGATION (MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE)
#define MS_RELATIME 0x200000ul
#define MS_STRICTATIME 0x1000000ul
#define MS_NOUSER 0x80000000ul
#define MS_SB_FLAGS 0x028180D1ul
// The superblock bits accepted from a remount. They are a subset of MS_SB_FLAGS: MS_RDONLY and
// MS_MANDLOCK are in both, while MS_SILENT is only in the larger set.
#define MS_RMT_MASK 0x2800051ul

void fs_roots_replace(const path* old_root, const path* new_root);

// The capability is judged in the user namespace that owns the caller's mount namespace, not in
// the caller's own user namespace, so the two can give different answers.
bool mount_may_mount() { return ns_capable(current_mount_ns()->user_ns, CAP_SYS_ADMIN); }

static bool check_mnt(const mount* m) { return m->mnt_ns == current_mount_ns(); }

// fl is the complete set of flags the mount would end up with, not a change to it. A lock on a
// restriction only forbids dropping it: with MF_LOCK_NODEV set, an fl without MF_NODEV is refused,
// while adding MF_NODEV to an unlocked mount passes. The access-time lock is stricter, since no
// mode there is simply tighter than another, so the whole field must stay equal.
static bool mount_locked_flags_allow(u32 cur, u32 fl) {
    if ((cur & MF_LOCK_READONLY) && !(fl & MF_READONLY)) return false;
    if ((cur & MF_LOCK_NODEV) && !(fl & MF_NODEV)) return false;
    if ((cur & MF_LOCK_NOSUID) && !(fl & MF_NOSUID)) return false;
    if ((cur & MF_LOCK_NOEXEC) && !(fl & MF_NOEXEC)) return false;
    if ((cur & MF_LOCK_ATIME) && ((cur & MF_ATIME_MASK) != (fl & MF_ATIME_MASK))) return false;
    return true;
}

// Replaces the settable bits as a whole: one that is missing from fl is cleared. Bits outside the
// mask keep their value whatever fl holds, so callers can pass a freshly built word without wiping
// internal state.
static void mount_flags_set_user(mount* m, u32 fl) {
    m->mnt_flags = (m->mnt_flags & ~MF_USER_SETTABLE_MASK) | (fl & MF_USER_SETTABLE_MASK);
}

static void mount_warn_mandlock() {
    static bool warned;
    if (warned) return;
    warned = true;
    pr_warn("=======================================================\n"
            "WARNING: The mand mount option has been deprecated and\n"
            "         and is ignored by this kernel. Remove the mand\n"
            "         option from the mount to silence this warning.\n"
            "=======================================================\n");
}

// Warns once per superblock, since the mark is kept in s_iflags and not on the mount. The
// threshold is 946080000 seconds, 30 years of 365 days, ahead of the current time. Read-only
// mounts are skipped without setting the mark, so a later writable remount can still warn.
static void mount_warn_time_expiry(const path* mountpoint, mount* m) {
    super_block* sb = m->mnt_sb;
    if (__mnt_is_readonly(m) || (sb->s_iflags & SBI_TS_EXPIRY_WARNED)) return;
    if (sb->s_time_max >= ktime_get_real_seconds() + 946080000ll) return;
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    const char* where = "(unknown)";
    if (buf) {
        // d_path returns a pointer into buf, so buf may be freed only after the message is
        // printed. If the allocation or the path lookup fails, the placeholder text is used and
        // the warning still goes out.
        char* p = d_path(mountpoint, buf, 4096);
        if (!IS_ERR(p)) where = p;
    }
    time64_t limit = sb->s_time_max;
    pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n", sb->s_type->name,
            mount_ns_is_mounted(m) ? "remounted" : "mounted", where, &limit, (unsigned long long)limit);
    kfree(buf);
    sb->s_iflags |= SBI_TS_EXPIRY_WARNED;
}

// Remount with bind: only the mount's own flags change.
static int mount_reconfigure_flags(const path* p, u32 mnt_flags) {
    mount* m = p->mnt;
    // The path must name the root of a mount in the caller's namespace. A directory somewhere
    // inside a mount is refused, because flags belong to the mount as a whole.
    if (!check_mnt(m) || p->dentry != m->mnt_root) return -EINVAL;
    if (!mount_locked_flags_allow(m->mnt_flags, mnt_flags)) return -EPERM;
    super_block* sb = m->mnt_sb;
    down_read(&sb->s_umount);
    mount_seq_lock();
    int err = 0;
    // Only the step from writable to read-only has to look for writers. Setting MF_READONLY on a
    // mount that already has it skips the count.
    bool to_ro = (mnt_flags & MF_READONLY) && !(m->mnt_flags & MF_READONLY);
    if (to_ro) {
        // Bit 0 of this link word serves as a temporary mark while the writers are counted. The
        // full fence keeps the store of the mark ahead of the read of mnt_writers; without it the
        // count could be read before the mark is visible to other processors.
        m->mnt_pprev_for_sb |= 1;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (m->mnt_writers > 0) err = -EBUSY;
    }
    if (!err) {
        mount_flags_set_user(m, mnt_flags);
        mount_ns_touch(m->mnt_ns);
    }
    // The mark is taken off on success and on failure alike, before the lock is released, because
    // the word is otherwise a link and must not keep a stray low bit.
    m->mnt_pprev_for_sb &= ~1ul;
    mount_seq_unlock();
    up_read(&sb->s_umount);
    mount_warn_time_expiry(p, m);
    return err;
}

// Reconfigures the superblock and then this mount's own flags. The context is built and the
// options are parsed before s_umount is taken, so bad options fail without holding the lock. The
// mount flags change only after super_reconfigure succeeds, so a refused remount leaves them as
// they were.
static int mount_remount(const path* p, unsigned long ms_flags, unsigned long sb_flags, u32 mnt_flags, void* data) {
    mount* m = p->mnt;
    super_block* sb = m->mnt_sb;
    if (!check_mnt(m) || p->dentry != m->mnt_root) return -EINVAL;
    if (!mount_locked_flags_allow(m->mnt_flags, mnt_flags)) return -EPERM;
    (void)ms_flags;
    fs_context* fc = fsctx_for_reconfigure(p->dentry, sb_flags, MS_RMT_MASK);
    if (IS_ERR(fc)) return (int)PTR_ERR(fc);
    fc->state |= FSCTX_OLDAPI;
    int err = fsctx_parse_monolithic(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        err = -EPERM;
        // This second check is against the user namespace of the superblock, not that of the mount
        // namespace: the change reaches every mount of this superblock, including those in other
        // namespaces.
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = super_reconfigure(fc);
            if (!err) {
                mount_seq_lock();
                mount_flags_set_user(m, mnt_flags);
                mount_ns_touch(m->mnt_ns);
                mount_seq_unlock();
            }
        }
        up_write(&sb->s_umount);
    }
    mount_warn_time_expiry(p, m);
    put_fs_context(fc);
    return err;
}

// A source outside the caller's namespace is normally refused. The exceptions are the two pseudo
// file systems picked by magic number and a mount in an anonymous namespace that
// mount_ns_anon_from_current accepts for the caller.
static bool mount_may_copy(mount* m, dentry* d) {
    if (check_mnt(m)) return true;
    u64 magic = d->d_super->s_magic;
    if (magic == 0x6e736673 || magic == 0x50494446) return true;  // nsfs, pidfs
    if (mount_ns_is_mounted(m) && m->mnt_ns->is_anon && mount_ns_anon_from_current(m->mnt_ns)) return true;
    return false;
}

// Returns a copy that is not attached anywhere, or an error pointer. A single-mount copy is
// refused when locked children sit below the dentry, because leaving them out would expose what
// they cover; a recursive copy takes them along and needs no such test.
static mount* mount_loopback(const path* src, bool recursive, unsigned copy_flags) {
    mount* old = src->mnt;
    if (mount_is_unbindable(old)) return (mount*)ERR_PTR(-EINVAL);
    if (!mount_may_copy(old, src->dentry)) return (mount*)ERR_PTR(-EINVAL);
    if (!recursive && mount_has_locked_children(old, src->dentry)) return (mount*)ERR_PTR(-EINVAL);
    if (recursive) return mount_copy_tree(old, src->dentry, copy_flags);
    return mount_clone(old, src->dentry, copy_flags);
}

// Copies the tree at old_name and grafts the copy onto p. The source path is resolved before the
// mount point is locked, and its reference is dropped on every way out.
static int mount_bind(const path* p, const char* old_name, bool recursive) {
    if (!old_name || !*old_name) return -EINVAL;
    path old;
    int err = kern_path(old_name, PW_FOLLOW | PW_AUTOMOUNT, &old);
    if (err) return err;
    err = -EINVAL;
    if (mount_ns_loop(old.dentry)) goto out;
    {
        mount_point_pin pin;
        err = mount_point_lock(p, &pin, false);
        // A failed lock leaves nothing to unlock, so this jump goes past mount_point_unlock.
        // Failures after this point fall through to it instead.
        if (err) goto out;
        mount* parent = pin.parent;
        err = -EINVAL;
        if (check_mnt(parent)) {
            mount* m = mount_loopback(&old, recursive, MCOPY_NS_FILE);
            if (IS_ERR(m)) {
                err = (int)PTR_ERR(m);
            } else {
                err = mount_graft(m, &pin);
                // A copy that could not be grafted belongs to nobody else, so it is taken apart
                // here, still under the mount-point lock and with mount_seq_lock nested inside.
                if (err) {
                    mount_seq_lock();
                    mount_umount_tree(m, UT_SYNC);
                    mount_seq_unlock();
                }
            }
        }
        mount_point_unlock(&pin);
    }
out:
    path_put(&old);
    return err;
}

// Yields the type only when exactly one propagation bit is set. t & (t - 1) clears the lowest set
// bit, so it is zero for a single bit and nonzero for two or more; no type and mixed types both
// come back as 0, which the caller turns into -EINVAL.
static unsigned propagation_type_of(unsigned long ms) {
    unsigned long t = ms & MS_PROPAGATION;
    return (t && !(t & (t - 1))) ? (unsigned)t : 0;
}

static int mount_change_type(const path* p, unsigned long ms_flags) {
    mount* m = p->mnt;
    if (p->dentry != m->mnt_root) return -EINVAL;
    // Other flag bits are refused here and not ignored, so a propagation change cannot be combined
    // with, say, MS_RDONLY in one call.
    if (ms_flags & ~(MS_PROPAGATION | MS_REC | MS_SILENT)) return -EINVAL;
    unsigned type = propagation_type_of(ms_flags);
    if (!type) return -EINVAL;
    bool recurse = ms_flags & MS_REC;
    mount_tree_lock();
    int err = -EINVAL;
    if (mount_ns_is_mounted(m)) {
        err = -EPERM;
        if (ns_capable(m->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
            err = 0;
            // Shared mounts need group ids, and handing them out can fail. Doing it for the whole
            // range before the loop means the loop starts only once that step has succeeded, so a
            // failure changes no propagation type.
            if (type == MS_SHARED) err = mount_group_ids_give(m, recurse);
            if (!err) {
                mount_seq_lock();
                // Without MS_REC the step expression gives null after the first pass, so only m
                // itself is changed.
                for (mount* q = m; q; q = recurse ? mount_tree_next(q, m) : nullptr) mount_change_propagation(q, type);
                mount_seq_unlock();
            }
        }
    }
    mount_tree_unlock();
    return err;
}

// Counts a mount as its own ancestor. The walk ends at the mount that is its own parent, which is
// how the top of a tree is marked, so it relies on the parent links holding still while it runs.
static bool mount_is_ancestor(const mount* anc, const mount* m) {
    for (;;) {
        if (m == anc) return true;
        if (m->mnt_parent == m) return false;
        m = m->mnt_parent;
    }
}

// Moves an attached mount, or the root of an anonymous tree, to a new place; with beneath set it
// goes under the mount already at the target. Every test after the pin runs with the mount point
// locked, so the tree it judges is the one it then changes. Both ends must be directories or both
// not.
int mount_move(const path* src, const path* to, bool beneath) {
    mount* old = src->mnt;
    if (src->dentry != old->mnt_root) return -EINVAL;
    if (d_is_dir(to->dentry) != d_is_dir(src->dentry)) return -EINVAL;
    mount_point_pin pin;
    int err = mount_point_lock(to, &pin, beneath);
    if (err) return err;
    mount* p = pin.parent;
    bool attached = mount_has_parent(old);
    err = -EINVAL;
    if (check_mnt(old)) {
        // A mount from the caller's own namespace must have a parent to leave, must not be locked
        // to it, and must not sit on a shared parent. The target has to be in the same namespace
        // as well.
        if (!attached || (old->mnt_flags & MF_LOCKED) || mount_is_shared(old->mnt_parent) || !check_mnt(p)) goto out;
    } else {
        // From another namespace only the root of an anonymous tree may be moved, so a piece
        // cannot be taken out of the middle. The target must lie outside that same tree: either in
        // the caller's namespace or in an anonymous one accepted for the caller.
        if (!mount_ns_anon_root(old) || p->mnt_ns == old->mnt_ns) goto out;
        if (!check_mnt(p) && !(mount_ns_is_mounted(p) && p->mnt_ns->is_anon && mount_ns_anon_from_current(p->mnt_ns)))
            goto out;
    }
    if (beneath) {
        mount* over = to->mnt;
        // over becomes the mount that will end up on top. If the mount the target path names is
        // not directly on the pinned parent, the one covering that parent is used instead.
        if (p != over->mnt_parent) over = p->overmount;
        // The moved mount must have nothing covering it already, there must be a mount to slide
        // under, and that mount must not be an ancestor of the moved one.
        if (old->overmount || !over || mount_is_ancestor(over, old)) goto out;
        if (mount_propagation_would_overmount(p, over, pin.mp)) goto out;
        if (check_mnt(old) && mount_propagation_would_overmount(p, old, pin.mp)) goto out;
    }
    // Attaching to a shared parent makes copies for its peers, and an unbindable mount may not be
    // copied, so one anywhere in the moved tree stops the move.
    if (mount_is_shared(p)) {
        for (mount* q = old; q; q = mount_tree_next(q, old))
            if (mount_is_unbindable(q)) goto out;
    }
    err = -ELOOP;
    // Moving a tree below itself would cut it off as a loop. For example, moving /a to /a/b, where
    // both are mounts, finds old among the ancestors of p and gives -ELOOP.
    if (!mount_ns_check_tree_nsfs(old) || mount_is_ancestor(old, p)) goto out;
    err = mount_attach_recursive(old, p, pin.mp, attached);
    // After an explicit move the mount is taken off its expiry list, so automatic expiry no longer
    // applies to it.
    if (!err) list_del_init(&old->mnt_expire);
out:
    mount_point_unlock(&pin);
    return err;
}

static int mount_move_classic(const path* p, const char* old_name) {
    if (!old_name || !*old_name) return -EINVAL;
    path old;
    int err = kern_path(old_name, PW_FOLLOW, &old);
    if (err) return err;
    err = mount_move(&old, p, false);
    path_put(&old);
    return err;
}

static bool mount_too_revealing(super_block* sb, u32* new_flags);

// Builds a context, feeds it the subtype, the source and the option data in that order, then
// creates the mount and adds it at p. Each step runs only if those before it succeeded, and the
// context is released at the end whatever the outcome.
static int mount_new(const path* p, const char* fstype, unsigned long sb_flags, u32 mnt_flags, const char* name,
                     void* data) {
    if (!fstype) return -EINVAL;
    fs_type* type = fs_type_find(fstype);
    if (!type) return -ENODEV;
    const char* subtype = nullptr;
    if (type->fs_flags & FST_HAS_SUBTYPE) {
        // The subtype is the part of the name after the first dot: for a type with this flag,
        // "fuse.demo" gives "demo". A name with no dot has no subtype, while "fuse." with nothing
        // after the dot is an error.
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                fs_type_put(type);
                return -EINVAL;
            }
        }
    }
    fs_context* fc = fsctx_for_mount(type, sb_flags);
    fs_type_put(type);
    if (IS_ERR(fc)) return (int)PTR_ERR(fc);
    fc->state |= FSCTX_OLDAPI;
    int err = 0;
    if (subtype) err = vfs_parse_fs_string(fc, "subtype", subtype);
    if (!err && name) err = vfs_parse_fs_string(fc, "source", name);
    if (!err) err = fsctx_parse_monolithic(fc, data);
    // The permission is tested after parsing but before fc_mount, so an unprivileged caller is
    // turned away before any mount is made.
    if (!err && !fc_mount_capable(fc)) err = -EPERM;
    if (!err) {
        mount* m = fc_mount(fc);
        if (IS_ERR(m)) {
            err = (int)PTR_ERR(m);
        } else {
            // This check may add lock bits to mnt_flags, so it has to come before mount_add, which
            // receives them.
            if (mount_too_revealing(m->mnt_sb, &mnt_flags)) {
                logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
                err = -EPERM;
            } else {
                mount_warn_time_expiry(p, m);
                mount_point_pin pin;
                mount_point_lock(p, &pin, false);
                err = mount_add(m, &pin, mnt_flags);
                mount_point_unlock(&pin);
            }
            // While the mount has not been added, this function still owns the reference and must
            // drop it; after success it must not.
            if (err) mntput(m);
        }
    }
    put_fs_context(fc);
    return err;
}

// Translates the flag word and chooses one operation. The path is borrowed and stays the caller's
// to release. Flags that describe the mount go into mnt_flags and those of the superblock into
// sb_flags; MS_RDONLY goes into both.
int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data) {
    // Words whose upper half is 0xC0ED keep only their lower 16 bits, so 0xC0ED0001 becomes plain
    // MS_RDONLY. This has to happen first, because that upper half contains the MS_NOUSER bit and
    // would be refused by the next line.
    if ((flags & 0xffff0000ul) == 0xC0ED0000ul) flags &= 0xffff;
    if (flags & MS_NOUSER) return -EINVAL;
    if (!mount_may_mount()) return -EPERM;
    if (flags & MS_MANDLOCK) mount_warn_mandlock();
    // Relative access time is the default. MS_NOATIME replaces it, and MS_STRICTATIME, applied
    // afterwards, clears both bits, so it wins when the two are given together.
    u32 mnt_flags = (flags & MS_NOATIME) ? 0 : MF_RELATIME;
    if (flags & MS_NOSUID) mnt_flags |= MF_NOSUID;
    if (flags & MS_NODEV) mnt_flags |= MF_NODEV;
    if (flags & MS_NOEXEC) mnt_flags |= MF_NOEXEC;
    if (flags & MS_NOATIME) mnt_flags |= MF_NOATIME;
    if (flags & MS_NODIRATIME) mnt_flags |= MF_NODIRATIME;
    if (flags & MS_STRICTATIME) mnt_flags &= ~(MF_RELATIME | MF_NOATIME);
    if (flags & MS_RDONLY) mnt_flags |= MF_READONLY;
    if (flags & MS_NOSYMFOLLOW) mnt_flags |= MF_NOSYMFOLLOW;
    // A remount that names no access-time flag keeps the mount's current mode. Without this,
    // MS_REMOUNT with MS_RDONLY on a noatime mount would silently turn it into a relatime one.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MF_ATIME_MASK;
        mnt_flags |= p->mnt->mnt_flags & MF_ATIME_MASK;
    }
    unsigned long sb_flags = flags & MS_SB_FLAGS;
    // The order of these tests is the rule for combined flags. Remount with bind must be caught
    // before plain remount, or the change would reach the superblock. A bind that also carries
    // propagation bits is only a bind, because just MS_REC is passed on.
    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND)) return mount_reconfigure_flags(p, mnt_flags);
    if (flags & MS_REMOUNT) return mount_remount(p, flags, sb_flags, mnt_flags, data);
    if (flags & MS_BIND) return mount_bind(p, dev_name, flags & MS_REC);
    if (flags & MS_PROPAGATION) return mount_change_type(p, flags);
    if (flags & MS_MOVE) return mount_move_classic(p, dev_name);
    return mount_new(p, type, sb_flags, mnt_flags, dev_name, data);
}

// A null user pointer gives null and not an error, since the callers treat the argument as
// optional. The longest accepted string is 4095 characters: a count of 4096 means that no
// terminator was found in the buffer. The caller frees the result.
static char* copy_mount_string(user_ptr<const char> u) {
    if (!u) return nullptr;
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    if (!buf) return (char*)ERR_PTR(-ENOMEM);
    long n = strncpy_from_user(buf, u, 4096);
    if (n < 0 || n == 4096) {
        kfree(buf);
        return (char*)ERR_PTR(n < 0 ? -EFAULT : -EINVAL);
    }
    return buf;
}

// The size of the user's data is unknown, so a full page is tried. If that faults, for instance
// because the string lies at the end of a mapping, the bytes are fetched one at a time up to the
// fault and the rest stays zero. Only a fault on the very first byte is an error.
static void* copy_mount_options(user_ptr<const void> u) {
    if (!u) return nullptr;
    char* page = (char*)kzalloc(4096, GFP_KERNEL);
    if (!page) return ERR_PTR(-ENOMEM);
    if (copy_from_user(page, u, 4096)) {
        size_t i = 0;
        for (; i < 4096; i++)
            if (copy_from_user(page + i, user_ptr_cast<const char>(u) + i, 1)) break;
        if (!i) {
            kfree(page);
            return ERR_PTR(-EFAULT);
        }
    }
    // The options page is one string; kernel callers pass their own
    // terminated strings, which must not be written.
    page[4095] = 0;
    return page;
}

// Copies the type, the device and the options before it resolves the directory, and frees them
// once mount_path has returned. Null results need no special case, as kfree accepts null.
extern "C" long sys_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type, unsigned long flags,
                          user_ptr<void> data) {
    char* kernel_type = copy_mount_string(type);
    if (IS_ERR(kernel_type)) return PTR_ERR(kernel_type);
    char* kernel_dev = copy_mount_string(dev_name);
    long err;
    if (IS_ERR(kernel_dev)) {
        err = PTR_ERR(kernel_dev);
        kfree(kernel_type);
        return err;
    }
    void* options = copy_mount_options(user_ptr_cast<const void>(data));
    if (IS_ERR(options)) {
        err = PTR_ERR(options);
    } else {
        path p;
        err = user_path_at(AT_FDCWD, dir_name, PW_FOLLOW, &p);
        if (!err) {
            err = mount_path(kernel_dev, &p, kernel_type, flags, options);
            path_put(&p);
        }
        kfree(options);
    }
    kfree(kernel_dev);
    kfree(kernel_type);
    return err;
}

// A(i) reads general register 3 + i, so the five arguments come from gpr[3] to gpr[7]. The entry
// functions below follow the same scheme.
extern "C" long sys_mount_entry(register_frame* regs) {
    return sys_mount(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<const char>(A(2)), A(3), user_ptr_from_addr<void>(A(4)));
}

extern "C" long sys_umount(user_ptr<const char> name, int flags) {
    if (flags & ~0xf) return -EINVAL;
    unsigned lookup = PW_MOUNTPOINT;
    // Bit 0x8 stops the last component from being followed when it is a symbolic link. The other
    // three accepted bits do not affect the lookup and go on to mount_umount with the rest.
    if (!(flags & 0x8)) lookup |= PW_FOLLOW;
    path p;
    int err = user_path_at(AT_FDCWD, name, lookup, &p);
    if (err) return err;
    return mount_umount(&p, flags);
}

extern "C" long sys_umount2_entry(register_frame* regs) { return sys_umount(user_ptr_from_addr<const char>(A(0)), (int)A(1)); }
extern "C" long sys_oldumount_entry(register_frame* regs) { return sys_umount(user_ptr_from_addr<const char>(A(0)), 0); }

// ---- pivot_root ----

int mount_pivot_root(const path* new_root, const path* old) {
    if (!mount_may_mount()) return -EPERM;
    path root;
    get_fs_root(current_fs_ctx(), &root);
    mount_point_pin pin;
    int err = mount_point_lock(old, &pin, false);
    if (err) {
        path_put(&root);
        return err;
    }
    mount* new_mnt = new_root->mnt;
    mount* root_mnt = root.mnt;
    mount* old_mnt = pin.parent;
    err = -EINVAL;
    // None of the three parents involved may be shared, since the exchange would otherwise have to
    // be propagated to their peers.
    if (mount_is_shared(old_mnt) || mount_is_shared(new_mnt->mnt_parent) || mount_is_shared(root_mnt->mnt_parent))
        goto out;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) goto out;
    if (new_mnt->mnt_flags & MF_LOCKED) goto out;
    err = -ENOENT;
    // An unhashed directory has been deleted, so it cannot become the root; the root dentry of a
    // tree may be unhashed and is let through.
    if (d_unhashed(new_root->dentry) && !IS_ROOT(new_root->dentry)) goto out;
    err = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt) goto out;
    err = -EINVAL;
    // The caller's root must itself be the root of a mount that has a parent. A caller confined to
    // a plain subdirectory, or sitting on the topmost mount, gets -EINVAL, because there would be
    // no mount point to exchange.
    if (root.dentry != root_mnt->mnt_root || !mount_has_parent(root_mnt)) goto out;
    if (new_root->dentry != new_mnt->mnt_root || !mount_has_parent(new_mnt)) goto out;
    {
        path nr = {new_mnt, new_mnt->mnt_root};
        // The place for the old root must lie under the new root, and the new root under the
        // current one. Otherwise the old tree would end up where the new root cannot see it, or
        // the exchange would tie the tree into a loop.
        if (!path_reachable(old_mnt, pin.mp->m_dentry, &nr)) goto out;
        if (!path_reachable(new_mnt, new_root->dentry, &root)) goto out;
    }
    {
        mount_seq_lock();
        mount* root_parent = root_mnt->mnt_parent;
        mount_point* root_mp = root_mnt->mnt_mp;
        // Detaching the old root could leave its mount-point record without users while root_mp is
        // still needed. This entry on the stack keeps the record in use, and it must be unlinked
        // before the block ends.
        mount_point_pin keep{};
        INIT_LIST_HEAD(&keep.node);
        list_add(&keep.node, &root_mp->m_list);  // hold the record across the detaches
        keep.mp = root_mp;
        hlist_head dentries{};
        mount_detach(new_mnt, &dentries);
        // The lock that ties the root mount to its parent passes to the mount taking its place, so
        // the exchange cannot be used to make that position detachable. The old root becomes free
        // to be unmounted.
        if (root_mnt->mnt_flags & MF_LOCKED) {
            new_mnt->mnt_flags |= MF_LOCKED;
            root_mnt->mnt_flags &= ~MF_LOCKED;
        }
        mount_attach(new_mnt, root_parent, root_mp);
        mount_detach(root_mnt, &dentries);
        mount_attach(root_mnt, old_mnt, pin.mp);
        list_del_init(&keep.node);
        mount_ns_touch(current_mount_ns());
        list_del_init(&new_mnt->mnt_expire);
        mount_seq_unlock();
        // The detaches only gathered unused records in this list. They are released after
        // mount_seq_unlock because dput can sleep. next is read before kfree, as the link lives
        // inside the record being freed.
        hlist_node* n = dentries.first;
        while (n) {
            hlist_node* next = n->next;
            mount_point* mp = container_of(n, mount_point, m_hash);
            dput(mp->m_dentry);
            kfree(mp);
            n = next;
        }
    }
    {
        path nr = {new_mnt, new_mnt->mnt_root};
        // Tasks whose root or working directory was the old root are moved over to the new one.
        // The saved root path is still referenced at this point and is dropped below.
        fs_roots_replace(&root, &nr);
    }
    err = 0;
out:
    mount_point_unlock(&pin);
    path_put(&root);
    return err;
}

// Both paths must be directories and are resolved without any mount lock held; mount_pivot_root
// repeats every test that depends on the tree once it has the lock.
extern "C" long sys_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old) {
    path n, o;
    int err = user_path_at(AT_FDCWD, new_root, PW_FOLLOW | PW_DIRECTORY, &n);
    if (err) return err;
    err = user_path_at(AT_FDCWD, put_old, PW_FOLLOW | PW_DIRECTORY, &o);
    if (!err) {
        err = mount_pivot_root(&n, &o);
        path_put(&o);
    }
    path_put(&n);
    return err;
}

extern "C" long sys_pivot_root_entry(register_frame* regs) {
    return sys_pivot_root(user_ptr_from_addr<const char>(A(0)), user_ptr_from_addr<const char>(A(1)));
}

// ---- the visibility check of mounts from user namespaces ----

static bool mount_too_revealing(super_block* sb, u32* new_flags) {
    mount_ns* ns = current_mount_ns();
    if (ns->user_ns == &init_user_ns) return false;
    if (!(sb->s_type->fs_flags & FST_USERNS_VISIBLE)) return false;
    const u32 required = SBI_NOEXEC | SBI_NODEV;
    // Both bits are needed here. A superblock with just one of them is refused, and the message
    // about it is printed once.
    if ((sb->s_iflags & required) != required) {
        static bool warned;
        if (!warned) pr_warn("Expected s_iflags to contain 0x%lx\n", (unsigned long)required);
        warned = true;
        return true;
    }
    if (sb->s_iflags & SBI_USERNS_VISIBLE) return false;
    bool visible = false;
    mount_tree_lock_read();
    mount* m;
    list_for_each_entry(m, &ns->mnt_visible_mounts, mnt_visible) {
        if (m->mnt_sb->s_type != sb->s_type || (m->mnt_sb->s_iflags & SBI_USERNS_VISIBLE)) continue;
        u32 mflags = m->mnt_flags;
        // A read-only superblock is treated like a locked read-only mount, so a new mount must be
        // read-only too or this instance does not count.
        if (m->mnt_sb->s_flags & SB_RDONLY) mflags |= MF_LOCK_READONLY;
        if ((mflags & MF_LOCK_READONLY) && !(*new_flags & MF_READONLY)) continue;
        if ((mflags & MF_LOCK_ATIME) && ((mflags & MF_ATIME_MASK) != (*new_flags & MF_ATIME_MASK))) continue;
        bool ok = true;
        mount* c;
        // A locked child over a directory with contents hides something that a fresh mount would
        // show, so the instance is not a full view. Children that are not locked, or that cover an
        // empty directory, do not matter.
        list_for_each_entry(c, &m->mnt_mounts, mnt_child) {
            if (!(c->mnt_flags & MF_LOCKED)) continue;
            if (!inode_is_empty_dir(c->mnt_mountpoint->d_inode_ref)) {
                ok = false;
                break;
            }
        }
        // The first instance that passes settles the matter. Its read-only and access-time locks
        // are copied to the new mount, so the caller cannot loosen there what is fixed here.
        if (!ok) continue;
        *new_flags |= mflags & (MF_LOCK_READONLY | MF_LOCK_ATIME);
        visible = true;
        break;
    }
    mount_tree_unlock_read();
    return !visible;
}

// ---- detached trees and the descriptor-based calls ----

fs_context* fsctx_of_file(file* f);

// Covers the one-bit attributes only. The access-time field in 0x70 and the id-mapping bit
// 0x100000 have rules of their own, and callers have to handle them separately.
static u32 mount_attr_to_flags(u64 attr) {
    u32 f = 0;
    if (attr & 0x1) f |= MF_READONLY;
    if (attr & 0x2) f |= MF_NOSUID;
    if (attr & 0x4) f |= MF_NODEV;
    if (attr & 0x8) f |= MF_NOEXEC;
    if (attr & 0x80) f |= MF_NODIRATIME;
    if (attr & 0x200000) f |= MF_NOSYMFOLLOW;
    return f;
}

// A new anonymous namespace holding the tree at m; every mount of it counts.
static int mount_ns_wrap_anon(mount* m, u64 origin) {
    mount_ns* ns = mount_ns_alloc(current_mount_ns()->user_ns, true);
    if (IS_ERR(ns)) return (int)PTR_ERR(ns);
    ns->seq_origin = origin;
    mount_tree_lock();
    for (mount* p = m; p; p = mount_tree_next(p, m)) {
        mount_ns_add(ns, p);
        ns->nr_mounts++;
    }
    ns->root = m;
    mount_tree_unlock();
    return 0;
}

// A path-only file of the tree's root that dissolves the tree when closed;
// the tree is dissolved at once when no file can be made.
static file* mount_tree_file_open(mount* m, const cred* c) {
    path p = {m, m->mnt_root};
    file* f = dentry_open(&p, O_PATH, c);
    if (IS_ERR(f)) {
        mount_dissolve_anon(m);
        return f;
    }
    // This mode bit ties the tree's life to the file, so from here on an fput by the caller is
    // enough to clean up.
    f->mode |= FM_NEED_UNMOUNT;
    return f;
}

// Takes over the tree: both failure paths dissolve it, one here and one inside
// mount_tree_file_open, so the caller must not release m again. The number is reserved first
// because it can be given back, while fd_install makes the file visible to other threads and comes
// last.
static long mount_tree_file_install(mount* m, bool cloexec, const cred* c) {
    int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC : 0);
    if (fd < 0) {
        mount_dissolve_anon(m);
        return fd;
    }
    file* f = mount_tree_file_open(m, c);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// A new (not anonymous) namespace around the tree at p: a copy of the
// caller's namespace root with the tree on it; mode 0x1 copies the tree
// recursively, 0x2 takes the single mount as it is.
int mount_ns_create_from(const path* p, unsigned mode, mount_ns** out, mount* single) {
    if ((p->dentry->d_flags & DENTRY_TYPE_MASK) != DENTRY_DIRECTORY_TYPE) return -ENOTDIR;
    mount_ns* cur = current_mount_ns();
    mount_ns* ns = mount_ns_alloc(current_user_ns(), false);
    if (IS_ERR(ns)) return (int)PTR_ERR(ns);
    // When the new namespace has a different owner, the copies are made slaves: mounts made in the
    // original groups still arrive, but changes made by the new owner do not travel back.
    unsigned copy_flags = current_user_ns() != cur->user_ns ? MCOPY_SLAVE : 0;
    path top = {cur->root, cur->root->mnt_root};
    mount_point_pin pin;
    mount_point_lock_exact(&top, &pin, true, copy_flags);
    if (IS_ERR(pin.parent)) {
        mount_ns_put(ns);
        return (int)PTR_ERR(pin.parent);
    }
    mount* root = pin.parent;
    mount* tree = single ? single : mount_loopback(p, mode & 0x1, copy_flags | MCOPY_NS_FILE);
    // The copied root is already in place at this point, so it has to be taken apart before the
    // pin and the unused namespace are released.
    if (IS_ERR(tree)) {
        mount_seq_lock();
        mount_umount_tree(root, UT_SYNC);
        mount_seq_unlock();
        mount_point_unlock(&pin);
        mount_ns_put(ns);
        return (int)PTR_ERR(tree);
    }
    mount_seq_lock();
    mount_attach(tree, root, pin.mp);
    // With a different owner the whole tree is locked, so that the new owner cannot peel off
    // single mounts and look at what is underneath.
    if (ns->user_ns != cur->user_ns) mount_lock_tree(root);
    mount_seq_unlock();
    // The count is taken after the attach, so one walk from root covers both the copied root and
    // the tree on it.
    for (mount* q = root; q; q = mount_tree_next(q, root)) {
        mount_ns_add(ns, q);
        ns->nr_mounts++;
    }
    ns->root = root;
    // The namespace is entered in the lookup tree last, when its root and its mounts are already
    // set.
    ns_tree_insert(&ns->ns);
    mount_point_unlock(&pin);
    *out = ns;
    return 0;
}

// Turns a context that has been created but not yet mounted into a mount, returned as a file of a
// detached tree or, with flag 0x2, as a new namespace. The steps on the context run under its
// uapi_mutex, and the descriptor reference is held to the end because fc->cred is still used
// afterwards.
extern "C" long sys_fsmount(int fs_fd, unsigned flags, unsigned attr) {
    if (flags & ~0x3u) return -EINVAL;
    if ((flags & 0x2) ? !ns_capable(current_user_ns(), CAP_SYS_ADMIN) : !mount_may_mount()) return -EPERM;
    if (attr & ~0x2000FFu) return -EINVAL;
    u32 mnt_flags = mount_attr_to_flags(attr);
    // The bits of 0x70 form one field and not separate flags. 0x10 and 0x20 are each valid alone
    // and zero means relative access time, but a mix such as 0x30 is refused.
    switch (attr & 0x70) {
    case 0x10: mnt_flags |= MF_NOATIME; break;
    case 0x20: break;
    case 0x0: mnt_flags |= MF_RELATIME; break;
    default: return -EINVAL;
    }
    fd_ref ref = fdget((unsigned)fs_fd);
    file* f = ref.get();
    if (!f) return -EBADF;
    long err;
    mount* m = nullptr;
    fs_context* fc = fsctx_of_file(f);
    if (!fc) {
        err = -EINVAL;
        goto out;
    }
    err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err) goto out;
    if (!fc->root) {
        err = -EINVAL;
    } else if (mount_too_revealing(fc->root->d_super, &mnt_flags)) {
        logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
        err = -EPERM;
    } else if (fc->phase != FSCTX_PHASE_AWAITING_MOUNT) {
        err = -EBUSY;
    } else {
        if (fc->root->d_super->s_flags & SB_MANDLOCK) mount_warn_mandlock();
        m = vfs_create_mount(fc);
        if (IS_ERR(m)) {
            err = PTR_ERR(m);
            m = nullptr;
        } else if (m->mnt_sb->s_flags & SB_NOUSER) {
            mntput(m);
            m = nullptr;
            err = -EINVAL;
        } else {
            // The flags are assigned whole and not merged, since nobody else can see this mount
            // yet. Clearing the context afterwards ends its use for this mount.
            m->mnt_flags = mnt_flags;
            fsctx_clean(fc);
        }
    }
    mutex_unlock(&fc->uapi_mutex);
    // Every failure inside the lock leaves m null and err set, so this one test covers them all.
    if (!m) goto out;
    if (flags & 0x2) {
        mount_ns* ns;
        path at = {m, m->mnt_root};
        err = mount_ns_create_from(&at, 0x2, &ns, m);
        if (err) {
            mntput(m);
            goto out;
        }
        err = ns_open_fd(&ns->ns);
        goto out;
    }
    err = mount_ns_wrap_anon(m, 0);
    if (err) {
        mntput(m);
        goto out;
    }
    // From here the helper owns m, so there is no mntput after it, unlike on the two failure paths
    // above.
    err = mount_tree_file_install(m, flags & 0x1, fc->cred);
out:
    fd_ref_put(ref);
    return err;
}

// The walk of open_tree and mount_setattr: links and automounts followed
// unless the flags say otherwise, an empty name when allowed.
static unsigned tree_lookup_flags(unsigned flags) {
    unsigned lookup = PW_FOLLOW | PW_AUTOMOUNT;
    if (flags & 0x800) lookup &= ~PW_AUTOMOUNT;
    if (flags & 0x100) lookup &= ~PW_FOLLOW;
    if (flags & 0x1000) lookup |= PW_EMPTY;
    return lookup;
}

// The file of open_tree: a path-only file of the name, of a detached copy
// of its tree (0x1, recursive with 0x8000) that dissolves when the file
// is closed, or of a new namespace built around the tree (0x2).
file* mount_open_tree(int dfd, user_ptr<const char> name, unsigned flags) {
    if (flags & ~(0x1u | 0x2u | 0x100u | 0x800u | 0x1000u | 0x8000u | 0x80000u)) return (file*)ERR_PTR(-EINVAL);
    // Recursion only makes sense when a tree is copied, so 0x8000 needs 0x1 or 0x2, and those two
    // exclude each other.
    if ((flags & 0x8000) && !(flags & 0x3)) return (file*)ERR_PTR(-EINVAL);
    if ((flags & 0x3) == 0x3) return (file*)ERR_PTR(-EINVAL);
    if ((flags & 0x2) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN)) return (file*)ERR_PTR(-EPERM);
    if ((flags & 0x1) && !mount_may_mount()) return (file*)ERR_PTR(-EPERM);
    path p;
    int err = user_path_at(dfd, name, tree_lookup_flags(flags), &p);
    if (err) return (file*)ERR_PTR(err);
    file* f;
    if (flags & 0x2) {
        mount_ns* ns;
        err = mount_ns_create_from(&p, flags & 0x8000 ? 0x1 : 0, &ns, nullptr);
        f = err ? (file*)ERR_PTR(err) : ns_open_file(&ns->ns);
    } else if (flags & 0x1) {
        mount_ns* src_ns = p.mnt->mnt_ns;
        u64 origin = 0;
        // Records which namespace the copy stems from. A copy of a detached tree inherits the
        // recorded origin instead of naming the anonymous namespace, so a copy of a copy still
        // points to the first source.
        if (mount_ns_is_mounted(p.mnt)) origin = src_ns->is_anon ? src_ns->seq_origin : src_ns->ns.ns_id;
        mount_tree_lock();
        mount* copy = mount_loopback(&p, flags & 0x8000, MCOPY_NS_FILE);
        mount_tree_unlock();
        if (IS_ERR(copy)) {
            f = (file*)copy;
        } else if ((err = mount_ns_wrap_anon(copy, origin))) {
            mount_tree_lock();
            mount_seq_lock();
            mount_umount_tree(copy, UT_SYNC);
            mount_seq_unlock();
            mount_tree_unlock();
            f = (file*)ERR_PTR(err);
        } else {
            f = mount_tree_file_open(copy, current_cred());
        }
    } else {
        f = dentry_open(&p, O_PATH, current_cred());
    }
    path_put(&p);
    return f;
}

extern "C" long sys_open_tree(int dfd, user_ptr<const char> name, unsigned flags) {
    // The descriptor number is reserved first and the file installed last, so a failure between
    // them only has to return the number.
    int fd = get_unused_fd_flags(flags & 0x80000 ? O_CLOEXEC : 0);
    if (fd < 0) return fd;
    file* f = mount_open_tree(dfd, name, flags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// A private internal copy of one mount, for file systems stacked on a
// path (overlays, backing files): never part of a namespace, never
// propagated to.
mount* clone_private_mount(const path* p) {
    mount* old = p->mnt;
    mount* m = (mount*)ERR_PTR(-EINVAL);
    mount_tree_lock_read();
    if (mount_is_unbindable(old)) goto out;
    // A source outside the caller's namespace is accepted only as the root of an anonymous tree
    // that also passes the namespace-file test.
    if (!check_mnt(old) && (!mount_ns_anon_root(old) || !mount_ns_check_tree_nsfs(old))) goto out;
    if (!ns_capable(old->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
        m = (mount*)ERR_PTR(-EPERM);
        goto out;
    }
    // Only one mount is cloned, so locked children below the path would be left out and what they
    // cover would show. That is refused.
    if (mount_has_locked_children(old, p->dentry)) goto out;
    m = mount_clone(old, p->dentry, MCOPY_PRIVATE);
    if (IS_ERR(m)) {
        m = (mount*)ERR_PTR(-EINVAL);
        goto out;
    }
    // The marker takes the place of a real namespace, so code that looks at mnt_ns has to compare
    // against it before following the pointer, as mount_idmap_allowed does.
    m->mnt_ns = MNT_NS_INTERNAL;
out:
    mount_tree_unlock_read();
    return m;
}

// The dentry of name inside the tree of m (whose reference is taken),
// resolved as if m were the root of a namespace of its own; the super
// block comes back active and locked for writing, with m gone.
dentry* mount_subtree(mount* m, const char* name) {
    mount_ns* ns = mount_ns_alloc(&init_user_ns, true);
    if (IS_ERR(ns)) {
        mntput(m);
        return (dentry*)ns;
    }
    mount_tree_lock();
    mount_ns_add(ns, m);
    ns->root = m;
    ns->nr_mounts = 1;
    mount_tree_unlock();
    path p;
    int err = vfs_path_lookup(m->mnt_root, m, name, PW_FOLLOW | PW_AUTOMOUNT, &p);
    // The temporary namespace is dropped whether or not the lookup worked. On success the path
    // found holds its own reference, which keeps its mount usable for the lines below.
    mount_ns_put(ns);
    if (err) return (dentry*)ERR_PTR(err);
    super_block* sb = p.mnt->mnt_sb;
    // The active count is raised before mntput, because that may drop the last mount of the
    // superblock and would otherwise let it shut down before the caller gets it.
    atomic_inc(&sb->s_active);
    mntput(p.mnt);
    down_write(&sb->s_umount);
    return p.dentry;
}

// A path from (descriptor, name) as move_mount names its ends.
static int move_mount_path(int dfd, user_ptr<const char> name, unsigned empty, unsigned follow, unsigned automount,
                           unsigned flags, path* out) {
    // A null name together with a real descriptor takes the path of the open file itself and adds
    // a reference of its own, so the result outlives the descriptor reference. Otherwise the three
    // masks passed in select the flag bits for this end of the move.
    if (!name && dfd >= 0) {
        fd_ref r = fdget((unsigned)dfd);
        file* f = r.get();
        if (!f) return -EBADF;
        *out = f->path;
        path_get(out);
        fd_ref_put(r);
        return 0;
    }
    unsigned lookup = 0;
    if (flags & follow) lookup |= PW_FOLLOW;
    if (flags & automount) lookup |= PW_AUTOMOUNT;
    if (flags & empty) lookup |= PW_EMPTY;
    return user_path_at(dfd, name, lookup, out);
}

// Puts a private mount into the propagation groups of another mount of the same superblock without
// moving either. The caller needs CAP_SYS_ADMIN over the namespaces of both.
static int mount_set_group(const path* from, const path* to) {
    mount* src = from->mnt;
    mount* dst = to->mnt;
    mount_tree_lock();
    int err = -EINVAL;
    if (!mount_ns_is_mounted(src) || !mount_ns_is_mounted(dst)) goto out;
    err = -EPERM;
    if (!ns_capable(src->mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(dst->mnt_ns->user_ns, CAP_SYS_ADMIN))
        goto out;
    err = -EINVAL;
    if (from->dentry != src->mnt_root || to->dentry != dst->mnt_root) goto out;
    if (src->mnt_sb != dst->mnt_sb) goto out;
    // The source must show at least as much as the destination: its root has to be at or above
    // that of dst, and no locked child may hide anything there. Otherwise joining the group would
    // pass on more than the source offers.
    if (!d_ancestor_of(src->mnt_root, dst->mnt_root)) goto out;
    if (mount_has_locked_children(src, dst->mnt_root)) goto out;
    // The destination must be in no group yet, since its list links are about to be added to
    // others, and the source must be in one, or there is nothing to take over.
    if (mount_is_shared(dst) || mount_is_slave(dst)) goto out;
    if (!mount_is_shared(src) && !mount_is_slave(src)) goto out;
    mount_seq_lock();
    // The two cases are not exclusive. A mount that is both a slave and shared passes on its
    // master and its peer group, and then dst ends up as both too.
    if (mount_is_slave(src)) {
        list_add(&dst->mnt_slave, &src->mnt_slave);
        dst->mnt_master = src->mnt_master;
    }
    if (mount_is_shared(src)) {
        dst->mnt_group_id = src->mnt_group_id;
        list_add(&dst->mnt_share, &src->mnt_share);
        dst->mnt_prop |= PROP_SHARED;
        dst->mnt_prop &= ~PROP_UNBINDABLE;
    }
    mount_seq_unlock();
    err = 0;
out:
    mount_tree_unlock();
    return err;
}

extern "C" long sys_move_mount(int from_dfd, user_ptr<const char> from_name, int to_dfd, user_ptr<const char> to_name, unsigned flags) {
    if (!mount_may_mount()) return -EPERM;
    if (flags & ~0x377u) return -EINVAL;
    // 0x100 joins groups and 0x200 moves beneath; they ask for different operations, so both
    // together are refused.
    if ((flags & 0x300) == 0x300) return -EINVAL;
    path to, from;
    int err = move_mount_path(to_dfd, to_name, 0x40, 0x10, 0x20, flags, &to);
    if (err) return err;
    err = move_mount_path(from_dfd, from_name, 0x4, 0x1, 0x2, flags, &from);
    if (!err) {
        // For the target end the flag bits are 0x10, 0x20 and 0x40, for the source end 0x1, 0x2
        // and 0x4. By now both paths are held, and each is released on the way out.
        err = (flags & 0x100) ? mount_set_group(&from, &to) : mount_move(&from, &to, flags & 0x200);
        path_put(&from);
    }
    path_put(&to);
    return err;
}

// ---- mount_setattr ----

// The user record of mount_setattr and open_tree_attr (its first version).
struct mount_attr_record {
    u64 attr_set;
    u64 attr_clr;
    u64 propagation;
    u64 userns_fd;
};
static_assert(sizeof(mount_attr_record) == 32);

struct mount_setattr_req {
    u32 set, clear;
    unsigned propagation;
    unsigned lookup_flags;
    unsigned flags;             // 0x1 recursive, 0x2 an id mapping may be replaced
    bool idmap_change;          // set or clear asked for the id-mapping attribute
    user_namespace* idmap_ns;   // the user namespace of a requested mapping (referenced)
    mount_id_map* idmap;        // the mapping to apply (referenced unless static)
};

// Clears the pointers after releasing them, so a second call does nothing. It also copes with a
// request that was never filled in, as long as the record started out zeroed.
static void mount_setattr_req_release(mount_setattr_req* req) {
    if (req->idmap_ns) user_ns_put(req->idmap_ns);
    if (req->idmap) mnt_idmap_release(req->idmap);
    req->idmap_ns = nullptr;
    req->idmap = nullptr;
}

// The user namespace behind a namespace-file descriptor for an id mapping.
static int mount_setattr_userns(u64 ufd, mount_setattr_req* req) {
    if (ufd > 0x7fffffff) return -EINVAL;
    file* f = fget((unsigned)ufd);
    if (!f) return -EBADF;
    int err = 0;
    if (!file_is_ns_file(f)) {
        err = -EINVAL;
    } else {
        ns_common* ns = (ns_common*)f->inode->i_fs_private;
        if (ns->ns_type != 0x10000000) {
            err = -EINVAL;
        } else {
            user_namespace* uns = to_user_ns(ns);
            if (uns == &init_user_ns || !ns_capable(uns, CAP_SYS_ADMIN))
                err = -EPERM;
            else
                req->idmap_ns = user_ns_get(uns);
        }
    }
    fput(f);
    return err;
}

// Returns 1 when there is something to apply, 0 when the record asks for nothing, and a negative
// error otherwise. A reference is taken only in the last step before returning 1, so for results
// of 0 or below there is nothing to release.
static int mount_setattr_copy(user_ptr<const void> uattr, size_t size, mount_setattr_req* req) {
    if (size > 4096) return -E2BIG;
    if (size < 32) return -EINVAL;
    if (!mount_may_mount()) return -EPERM;
    mount_attr_record rec;
    if (copy_from_user(&rec, uattr, 32)) return -EFAULT;
    // A longer record is accepted as long as the extra bytes are zero: size 40 passes if bytes 32
    // to 39 are zero. A nonzero byte there asks for something this code does not know, hence
    // -E2BIG.
    for (size_t i = 32; i < size; i++) {
        char c;
        if (copy_from_user(&c, user_ptr_cast<const char>(uattr) + i, 1)) return -EFAULT;
        if (c) return -E2BIG;
    }
    u64 set = rec.attr_set, clear = rec.attr_clr, prop = rec.propagation;
    if (!set && !clear && !prop) return 0;
    // At most one propagation type may be given; prop & (prop - 1) is nonzero once two bits are
    // set, and zero for no type at all.
    if (prop & ~(u64)MS_PROPAGATION || (prop & (prop - 1))) return -EINVAL;
    if ((set | clear) & ~0x3000FFull) return -EINVAL;
    req->propagation = (unsigned)prop;
    req->set = mount_attr_to_flags(set);
    req->clear = mount_attr_to_flags(clear);
    // The access-time field can only be replaced as a whole. Clearing 0x70 while setting 0x10
    // switches to noatime, and clearing it while setting nothing selects relatime, whose value in
    // the field is zero. Setting a mode without clearing the field is refused.
    if (clear & 0x70) {
        if ((clear & 0x70) != 0x70) return -EINVAL;
        req->clear |= MF_RELATIME | MF_NOATIME;
        switch (set & 0x70) {
        case 0x0: req->set |= MF_RELATIME; break;
        case 0x10: req->set |= MF_NOATIME; break;
        case 0x20: break;
        default: return -EINVAL;
        }
    } else if (set & 0x70) {
        return -EINVAL;
    }
    if ((set | clear) & 0x100000) {
        // Removing a mapping needs permission to replace one, which only sys_open_tree_attr
        // grants, and only when it made a detached copy.
        if ((clear & 0x100000) && !(req->flags & 0x2)) return -EINVAL;
        req->idmap_change = true;
        if (!(set & 0x100000)) {
            req->idmap = &nop_mnt_idmap;
        } else {
            int err = mount_setattr_userns(rec.userns_fd, req);
            if (err) return err;
        }
    }
    return 1;
}

// Whether an id mapping may be put on the mount: -22, -1 or 0.
static int mount_idmap_allowed(const mount* m, const mount_setattr_req* req) {
    super_block* sb = m->mnt_sb;
    if (req->idmap_ns && req->idmap_ns == sb->s_user_ns) return -EINVAL;
    if (mnt_idmap_of(m) != &nop_mnt_idmap && !(req->flags & 0x2)) return -EPERM;
    if (!(sb->s_type->fs_flags & 0x20) || (sb->s_iflags & 0x2000)) return -EINVAL;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
    if (!m->mnt_ns || m->mnt_ns == MNT_NS_INTERNAL || !m->mnt_ns->is_anon) return -EINVAL;
    return 0;
}

// Works in two passes over the same mounts: the first tests each mount and marks those that must
// have no writers, the second applies the changes or, after an error, only removes the marks. So
// the request takes effect on the whole tree or on none of it. The mapping is allocated before the
// locks are taken.
static int mount_setattr_apply(const path* p, mount_setattr_req* req) {
    mount* m = p->mnt;
    if (p->dentry != m->mnt_root) return -EINVAL;
    if (req->idmap_ns) {
        mount_id_map* map = mount_id_map_alloc(req->idmap_ns);
        if (IS_ERR(map)) return (int)PTR_ERR(map);
        req->idmap = map;
    }
    bool recurse = req->flags & 0x1;
    mount_tree_lock();
    int err = 0;
    if (req->propagation == MS_SHARED) err = mount_group_ids_give(m, recurse);
    if (err) {
        mount_tree_unlock();
        return err;
    }
    mount_seq_lock();
    err = -EINVAL;
    if (mount_ns_anon_root(m) || check_mnt(m)) {
        err = 0;
        mount* last = nullptr;
        for (mount* q = m; q; q = recurse ? mount_tree_next(q, m) : nullptr) {
            // Clearing comes before setting, so a bit in both words ends up set. The second pass
            // uses the same expression, and the two must stay alike for the test to hold for what
            // is stored.
            u32 nf = (q->mnt_flags & ~req->clear) | req->set;
            if (!mount_locked_flags_allow(q->mnt_flags, nf)) {
                err = -EPERM;
                break;
            }
            if (req->idmap_change) {
                err = mount_idmap_allowed(q, req);
                if (err) break;
            }
            // last is the newest mount that may carry a mark. It is set before marking, so a mount
            // that fails with -EBUSY is included in the cleanup; one refused by an earlier test
            // was never marked.
            last = q;
            // Writers have to be kept out when a mount turns read-only and also when it gets a
            // real mapping, since a write in progress would otherwise run under two mappings.
            // Returning to the plain mapping does not wait for writers.
            if (((nf & MF_READONLY) && !(q->mnt_flags & MF_READONLY)) ||
                (req->idmap_change && req->idmap != &nop_mnt_idmap)) {
                q->mnt_pprev_for_sb |= 1;
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                if (q->mnt_writers > 0) {
                    err = -EBUSY;
                    break;
                }
            }
        }
        for (mount* q = m; q; q = recurse ? mount_tree_next(q, m) : nullptr) {
            if (!err) {
                if (req->idmap_change) {
                    mount_id_map* old_map = q->mnt_idmap;
                    // Each mount takes its own reference to the mapping; the one held by the
                    // request is dropped later by mount_setattr_req_release.
                    q->mnt_idmap = mount_id_map_get(req->idmap);
                    mnt_idmap_release(old_map);
                }
                q->mnt_flags = (q->mnt_flags & ~req->clear) | req->set;
                if (req->propagation) mount_change_propagation(q, req->propagation);
            }
            q->mnt_pprev_for_sb &= ~1ul;
            if (q == last && err) break;
        }
        if (!err) mount_ns_touch(m->mnt_ns);
    }
    mount_seq_unlock();
    // The group ids were handed out before the tests, so a refused request for shared propagation
    // has to give them back.
    if (err && req->propagation == MS_SHARED) mount_group_ids_drop(m, nullptr);
    mount_tree_unlock();
    return err;
}

extern "C" long sys_mount_setattr(int dfd, user_ptr<const char> name, unsigned flags, user_ptr<const void> uattr, size_t size) {
    if (flags & ~(0x100u | 0x800u | 0x1000u | 0x8000u)) return -EINVAL;
    mount_setattr_req req{};
    if (flags & 0x8000) req.flags |= 0x1;
    int r = mount_setattr_copy(uattr, size, &req);
    // A result of 0 ends the call as a success before the path is even looked up, so an empty
    // record with a bad name gives no error.
    if (r <= 0) return r;
    path p;
    int err = user_path_at(dfd, name, tree_lookup_flags(flags), &p);
    if (!err) {
        err = mount_setattr_apply(&p, &req);
        path_put(&p);
    }
    mount_setattr_req_release(&req);
    return err;
}

// The attributes are applied before the descriptor is installed, so no
// other thread of the process ever sees the tree without them.
extern "C" long sys_open_tree_attr(int dfd, user_ptr<const char> name, unsigned flags, user_ptr<const void> uattr, size_t size) {
    if (!uattr && size) return -EINVAL;
    int fd = get_unused_fd_flags(flags & 0x80000 ? O_CLOEXEC : 0);
    if (fd < 0) return fd;
    file* f = mount_open_tree(dfd, name, flags);
    long r = IS_ERR(f) ? PTR_ERR(f) : 0;
    if (!r && !!uattr) {
        // The zeroed record matters, because the release below runs even when the copy stopped
        // before filling anything in.
        mount_setattr_req req{};
        // A detached copy is not in use by anyone yet, so its mapping may be replaced; opening the
        // existing tree does not give that right.
        if (flags & 0x1) req.flags |= 0x2;
        if (flags & 0x8000) req.flags |= 0x1;
        r = mount_setattr_copy(uattr, size, &req);
        if (r > 0) r = mount_setattr_apply(&f->path, &req);
        mount_setattr_req_release(&req);
        // Closing the file also dissolves a detached copy, so a tree whose attributes were refused
        // does not stay behind. The reserved number is returned separately below.
        if (r) fput(f);
    }
    if (r) {
        put_unused_fd((unsigned)fd);
        return r;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

extern "C" long sys_fsmount_entry(register_frame* regs) {
    return sys_fsmount((int)A(0), (unsigned)A(1), (unsigned)A(2));
}
extern "C" long sys_open_tree_entry(register_frame* regs) {
    return sys_open_tree((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2));
}
extern "C" long sys_move_mount_entry(register_frame* regs) {
    return sys_move_mount((int)A(0), user_ptr_from_addr<const char>(A(1)), (int)A(2), user_ptr_from_addr<const char>(A(3)), (unsigned)A(4));
}
extern "C" long sys_mount_setattr_entry(register_frame* regs) {
    return sys_mount_setattr((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<const void>(A(3)), (size_t)A(4));
}
extern "C" long sys_open_tree_attr_entry(register_frame* regs) {
    return sys_open_tree_attr((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2), user_ptr_from_addr<const void>(A(3)), (size_t)A(4));
}
