// The namespace file system: every namespace can be held open as a file on
// one internal mount, one inode per namespace through its stashed dentry;
// the file's ioctls move between related namespaces and translate ids.
#include <orvex/capability.h>
#include <orvex/cgroup.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/ipc.h>
#include <orvex/exportfs.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/mount.h>
#include <orvex/net_namespace.h>
#include <orvex/ns_common.h>
#include <orvex/nsfs.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/time_namespace.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>
#include <orvex/nsproxy.h>
#include <orvex/seq_file.h>

// Gives each namespace a file by tying an inode on the internal mount to an ns_common through
// i_fs_private. Lookups by task, callback, file handle or ioctl first obtain a counted namespace,
// then hand that reference to path_from_stash, which yields the path to open. The reference then
// belongs to the inode and is dropped at eviction, so an open file keeps its namespace alive. A
// caller that has passed a reference on must not put it again, even on error. nsfs_init has to run
// before any path is made.
#define NSFS_MAGIC 0x6e736673

static mount* nsfs_mnt;

// Null for an inode that nsfs_inode_setup never filled in, which is why eviction checks the
// result.
static ns_common* ns_of_inode(const inode* i) { return (ns_common*)i->i_fs_private; }

static long ns_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg);

const file_ops ns_file_operations = {
    .ioctl = ns_file_ioctl,
};

// The operations table serves as the type tag, so ns files must keep using exactly this table.
bool file_is_ns_file(file* f) { return f->ops == &ns_file_operations; }

// From here on the inode owns the namespace reference passed in as data; nsfs_inode_evict gives it
// back. The inode number is the namespace's inum, the same number ns_name_format prints.
static int nsfs_inode_setup(inode* i, void* data) {
    ns_common* ns = (ns_common*)data;
    i->i_fs_private = ns;
    i->i_mode = S_IFREG | 0444;
    i->i_number = ns->inum;
    i->i_fops = &ns_file_operations;
    return 0;
}

// Gives back a reference that was handed over with the stash data but did not end up in an inode.
static void nsfs_stash_put(void* data) {
    ns_common* ns = (ns_common*)data;
    ns->ops->put(ns);
}

static const stash_operations nsfs_stash_ops = {
    .stash = nullptr,
    .put_data = nsfs_stash_put,
    .init_inode = nsfs_inode_setup,
};

static void nsfs_inode_evict(inode* i) {
    clear_inode(i);
    ns_common* ns = ns_of_inode(i);
    if (ns) ns->ops->put(ns);
}

// Builds the name at the end of buf and returns a pointer into it, not buf itself. With len 64 and
// a name of 16 characters, the text starts at offset 47 and its terminator fills the last byte.
static char* ns_dentry_name(dentry* d, char* buf, int len) {
    inode* i = d->d_inode_ref;
    char name[64];
    int n = snprintf(name, sizeof(name), "%s:[%llu]", ns_of_inode(i)->ops->name, (unsigned long long)i->i_number);
    if (n > 255 || n >= len) return (char*)ERR_PTR(-ENAMETOOLONG);
    char* out = buf + len - n - 1;
    memcpy(out, name, (size_t)n + 1);
    return out;
}

static int nsfs_path_show(seq_file* m, dentry* d) {
    char buf[64];
    char* s = ns_dentry_name(d, buf, sizeof(buf));
    if (IS_ERR(s)) return (int)PTR_ERR(s);
    seq_puts(m, s);
    return 0;
}

static const super_ops nsfs_super_ops = {
    .drop_inode = inode_just_drop,
    .evict_inode = nsfs_inode_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_path_show,
};

static const dentry_ops nsfs_dentry_operations = {
    .prune = stash_slot_prune,
    .dname = ns_dentry_name,
};

static int ns_path_of(ns_common* ns, path* p);

// Handle type 0xf1: the namespace id (high word first), its type and its
// inode number.
static int ns_encode_handle(inode* i, u32* fh, int* max_len, inode*) {
    // Lengths count 32-bit words. A short buffer is told the needed size, 4, so that the caller
    // can try again.
    if (*max_len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    ns_common* ns = ns_of_inode(i);
    // An id of 0x100000002 is stored as 1, then 2.
    fh[0] = (u32)(ns->ns_id >> 32);
    fh[1] = (u32)ns->ns_id;
    fh[2] = ns->ns_type;
    fh[3] = ns->inum;
    *max_len = 4;
    return 0xf1;
}

// Turns a handle back into a dentry the caller owns. Null means the handle is malformed or matches
// no live namespace; an error pointer means the namespace was found but may not be opened this
// way.
static dentry* ns_handle_to_dentry(super_block*, const u32* fh, int fh_len, int fh_type) {
    if (fh_type != 0xf1 || fh_len < 4) return nullptr;
    // A longer handle is accepted only if all its extra words are zero.
    for (int k = 4; k < fh_len; k++)
        if (fh[k]) return nullptr;
    u64 id = ((u64)fh[0] << 32) | fh[1];
    u32 type = fh[2], inum = fh[3];
    // Type and inode number must be both given or both zero. With both zero the id alone selects
    // the namespace.
    if (!id || !type != !inum) return nullptr;
    ns_common* ns;
    {
        rcu_read_lock();
        ns = ns_tree_lookup(id, type);
        // The lookup result is only borrowed under RCU. The reference is tried last, so a mismatch
        // leaves nothing to put, and a namespace whose count has already reached zero counts as
        // not found.
        if (ns && ((inum && ns->inum != inum) || (type && ns->ns_type != type) || !ns->ops || !ns_ref_get_not_zero(ns)))
            ns = nullptr;
        rcu_read_unlock();
    }
    if (!ns) return nullptr;
    if (!(ns->ns_type & CLONE_NS_ALL)) {
        // The reference is held from here on, so each refusal has to put it.
        ns->ops->put(ns);
        return (dentry*)ERR_PTR(-EOPNOTSUPP);
    }
    // Another task's namespaces are for the administrator of the whole system.
    if (!ns_is_current(ns) &&
        (task_active_pid_ns(current) != &init_pid_ns || !ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN))) {
        ns->ops->put(ns);
        return (dentry*)ERR_PTR(-EPERM);
    }
    path p;
    // Takes over the reference on failure too, hence no put on the error return.
    int err = ns_path_of(ns, &p);
    if (err) return (dentry*)ERR_PTR(err);
    // The dentry gets a reference of its own, because path_put drops the one held by the path.
    dentry* d = dget(p.dentry);
    path_put(&p);
    return d;
}

// Adds no check of its own; ns_handle_to_dentry has already decided who may reach the namespace.
static int ns_handle_permission(const path*, unsigned) { return 0; }

static file* ns_handle_open(const path* p, unsigned open_flags) { return dentry_open(p, open_flags, current_cred()); }

static const export_ops nsfs_export_ops = {
    .encode_fh = ns_encode_handle,
    .fh_to_dentry = ns_handle_to_dentry,
    .permission = ns_handle_permission,
    .open = ns_handle_open,
};

static int nsfs_context_init(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, NSFS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &nsfs_super_ops;
    ctx->eops = &nsfs_export_ops;
    ctx->dops = &nsfs_dentry_operations;
    // Unused dentries are not kept in the cache, so a closed file does not go on pinning its
    // namespace.
    ctx->s_d_flags = DENTRY_DONT_CACHE;
    return 0;
}

static fs_type nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_context_init,
    .kill_sb = kill_anon_super,
};

// The callback must return a counted namespace, or null for none, which becomes -ENOENT. The count
// passes to path_from_stash.
int ns_path_get_by_callback(path* p, ns_common* (*get)(void* data), void* data) {
    ns_common* ns = get(data);
    if (!ns) return -ENOENT;
    return path_from_stash((dentry**)&ns->stashed, nsfs_mnt, ns, p);
}

int ns_path_get_for_task(path* p, task_struct* t, const ns_operations* ops) {
    ns_common* ns = ops->get(t);
    if (!ns) return -ENOENT;
    return path_from_stash((dentry**)&ns->stashed, nsfs_mnt, ns, p);
}

// No path takes over the reference here, so it is put after printing. As with snprintf, a result
// of size or more means the text was cut short.
int ns_name_format(char* buf, size_t size, task_struct* t, const ns_operations* ops) {
    ns_common* ns = ops->get(t);
    if (!ns) return -ENOENT;
    int n = snprintf(buf, size, "%s:[%u]", ops->real_ns_name ? ops->real_ns_name : ops->name, ns->inum);
    ops->put(ns);
    return n;
}

// A path on the namespace mount for ns (whose reference it takes over).
static int ns_path_of(ns_common* ns, path* p) { return path_from_stash((dentry**)&ns->stashed, nsfs_mnt, ns, p); }

// The caller receives a reference on both the mount and its root and has to put the path.
int nsfs_get_root(path* p) {
    *p = {mntget(nsfs_mnt), dget(nsfs_mnt->mnt_root)};
    return 0;
}

// Uses up the caller's reference on ns whether or not it succeeds. The opened file holds its own
// references, so the temporary path can go.
file* ns_open_file(ns_common* ns) {
    path p;
    int err = ns_path_of(ns, &p);
    if (err) return (file*)ERR_PTR(err);
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    return f;
}

// Also uses up the reference on every way out. The descriptor is reserved first and the file
// installed last, since an installed file is at once visible to other threads.
int ns_open_fd(ns_common* ns) {
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        // ns_open_file has not run yet, so the reference is still ours to drop; after it has run,
        // only the descriptor needs undoing.
        ns->ops->put(ns);
        return fd;
    }
    file* f = ns_open_file(ns);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// ns is only borrowed. get_ns must return a counted namespace or an error pointer, and that count
// goes to ns_open_fd.
int open_related_ns(ns_common* ns, ns_common* (*get_ns)(ns_common* ns)) {
    ns_common* rel = get_ns(ns);
    if (IS_ERR(rel)) return (int)PTR_ERR(rel);
    return ns_open_fd(rel);
}

// The owner is counted through its user_namespace, and the embedded ns_common returned stands for
// that same count.
static ns_common* ns_owner_ref(ns_common* ns) {
    user_namespace* owner = ns->ops->owner(ns);
    if (!owner) return (ns_common*)ERR_PTR(-EPERM);
    user_ns_get(owner);
    return &owner->ns;
}

// Kinds of namespace without a parent leave get_parent null and get -EINVAL.
static ns_common* ns_parent_ref(ns_common* ns) {
    if (!ns->ops->get_parent) return (ns_common*)ERR_PTR(-EINVAL);
    return ns->ops->get_parent(ns);
}

// The nsproxy can be null in an exiting task, so the cases that use it test it first. The cgroup,
// pid and user namespaces are found by other means.
bool ns_is_current(const ns_common* ns) {
    nsproxy* set = current->nsproxy;
    switch (ns->ns_type) {
    case clone_new_mount_ns: return set && &set->mnt_ns->ns == ns;
    case clone_new_uts_ns: return set && &set->uts_ns->ns == ns;
    case clone_new_ipc_ns: return set && &set->ipc_ns->ns == ns;
    case clone_new_net_ns: return set && &set->net_ns->ns == ns;
    case clone_new_cgroup_ns: return cgroup_ns_common(current_cgroup_ns()) == ns;
    case clone_new_time_ns: return set && &set->time_ns->ns == ns;
    case clone_new_pid_ns: return &task_active_pid_ns(current)->ns == ns;
    case clone_new_user_ns: return &current_user_ns()->ns == ns;
    default: return false;
    }
}

// A read command of the base command's type and number, any non-zero size.
static bool ns_ioctl_size_matches(unsigned cmd, unsigned base) {
    // For 0x4010b70a the top three bits give 2, the low half 0xb70a and the size field 16. The
    // same command with size 8 or 24 matches as well; size 0 does not.
    return (cmd >> 29) == 2 && (cmd & 0xffffu) == (base & 0xffffu) && ((cmd >> 16) & 0x1fff);
}

static long ns_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    // Borrowed from the inode, which the open file keeps alive for the whole call.
    ns_common* ns = ns_of_inode(f->inode);
    switch (cmd) {
    case 0x2000b701: return open_related_ns(ns, ns_owner_ref);
    case 0x2000b702: return open_related_ns(ns, ns_parent_ref);
    case 0x2000b703: return (long)ns->ns_type;
    case 0x2000b704: {
        if (ns->ns_type != clone_new_user_ns) return -EINVAL;
        user_namespace* uns = container_of(ns, user_namespace, ns);
        // The owner is translated for the caller's user namespace; one that has no mapping there
        // is reported as the overflow id rather than as an error.
        u32 uid = from_kuid_munged(current_user_ns(), uns->owner);
        return copy_to_user(arg, &uid, 4) ? -EFAULT : 0;
    }
    case 0x4008b705:
        // This command is limited to mount namespaces and then shares the copy of the id below.
        if (ns->ns_type != clone_new_mount_ns) return -EINVAL;
        [[fallthrough]];
    case 0x4008b70d: return copy_to_user(arg, &ns->ns_id, 8) ? -EFAULT : 0;
    case 0x4004b706:
    case 0x4004b707:
    case 0x4004b708:
    case 0x4004b709: {
        if (ns->ns_type != clone_new_pid_ns) return -EINVAL;
        pid_namespace* target = container_of(ns, pid_namespace, ns);
        pid_namespace* mine = task_active_pid_ns(current);
        // The first two commands look the number up in the file's namespace and report it in the
        // caller's; the other two go the opposite way. Within each pair, the first reports the
        // thread id and the second the thread group id.
        bool from_target = cmd == 0x4004b706 || cmd == 0x4004b707;
        pid_namespace* lookup_ns = from_target ? target : mine;
        pid_namespace* report_ns = from_target ? mine : target;
        // Neither the pid nor the task is counted, so both are used only inside this section.
        rcu_read_lock();
        pid* p = find_pid_ns((int)user_ptr_addr(arg), lookup_ns);
        task_struct* t = p ? pid_first_task(p, PIDTYPE_PID) : nullptr;
        long r = 0;
        if (t) r = (cmd == 0x4004b706 || cmd == 0x4004b708) ? task_pid_nr_ns(t, report_ns) : task_tgid_nr_ns(t, report_ns);
        rcu_read_unlock();
        // Zero means there is no such task, or that it has no number in the reporting namespace.
        return r > 0 ? r : -ESRCH;
    }
    }
    // These commands accept several record sizes, so they cannot be plain switch cases.
    bool info = ns_ioctl_size_matches(cmd, 0x4010b70au);
    bool next = ns_ioctl_size_matches(cmd, 0x4010b70bu), prev = ns_ioctl_size_matches(cmd, 0x4010b70cu);
    if (info || next || prev) {
        if (ns->ns_type != clone_new_mount_ns) return -EINVAL;
        mount_ns* mns = container_of(ns, mount_ns, ns);
        long fd = 0;
        if (next || prev) {
            // Stepping to a neighbour can reach namespaces the caller has no part in, so it takes
            // system-wide privilege. The plain query does not need it.
            if (task_active_pid_ns(current) != &init_pid_ns || !ns_capable(&init_user_ns, CAP_SYS_ADMIN)) return -EPERM;
            mns = mount_ns_next(mns, prev);
            if (IS_ERR(mns)) return PTR_ERR(mns);
        }
        u32 rec[4];
        u32 usize = cmd >> 16 & 0x1fff;
        // The size reported is also the number of bytes copied. A caller offering 24 gets 16; one
        // offering 8 gets the size and the mount count but not the id.
        rec[0] = usize < 16 ? usize : 16;
        rec[1] = mns->nr_mounts;
        memcpy(&rec[2], &mns->ns.ns_id, 8);
        if (next || prev) {
            // Hands on the reference obtained from mount_ns_next. The plain query skips this, as
            // its namespace is borrowed from the file, and returns 0.
            fd = ns_open_fd(&mns->ns);
            if (fd < 0) return fd;
        }
        if (copy_to_user(arg, rec, rec[0])) {
            if (fd) close_fd((unsigned)fd);
            return -EFAULT;
        }
        return fd;
    }
    return -ENOIOCTLCMD;
}

void nsfs_init() {
    register_filesystem(&nsfs_type);
    nsfs_mnt = kern_mount(&nsfs_type);
    if (IS_ERR(nsfs_mnt)) panic("can't set nsfs up\n");
    // The super block exists only once mounted, so the stash callbacks are attached here, before
    // the first namespace path is requested.
    nsfs_mnt->mnt_sb->s_fs_info = (void*)&nsfs_stash_ops;
}
