// Devpts: the slave ends of pseudo-terminals as character-device nodes
// named by their index, and a "ptmx" node for opening new ones. Every mount
// is an instance with an index space of its own; a system-wide count keeps
// a share of the terminals for mounts made from the initial namespace.
#include <orvex/cred.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/fsnotify.h>
#include <orvex/init.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

// Keeps one devpts_instance per super block, with its options, its index allocator and a pointer
// to its ptmx inode. A mount context creates the instance, option parsing fills it, and
// devpts_fill_super hands it to the super block, whose kill_sb hook frees it. A terminal goes from
// devpts_index_alloc through devpts_slave_create and devpts_slave_remove to devpts_index_free;
// node and index are released separately. A ptmx file is matched to its instance by walking the
// mounts around the file's path. pty_count is shared by the instances and changed atomically.
#define PTMX_MINOR 2
#define TTYAUX_MAJOR 5

int pty_limit = 4096;
// Instances without the reserve flag are stopped this many terminals short of pty_limit.
int pty_reserve = 1024;
atomic_t pty_count;

// kernel/pty: the limits and the count of terminals in use.
const ctl_table pty_table[3] = {
    {"max", &pty_limit, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX},
    {"reserve", &pty_reserve, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX},
    {"nr", &pty_count, sizeof(int), 0444, proc_dointvec, nullptr, nullptr},
};

namespace {

// The major sits above 20 minor bits: major 5 and minor 2 give 5 * 1048576 + 2 = 5242882.
u32 mkdev(unsigned major, unsigned minor) { return ((u32)major << 20) | minor; }

devpts_instance* devpts_of(super_block* sb) { return (devpts_instance*)sb->s_fs_info; }

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max };

const fs_param_spec devpts_param_specs[] = {
    fsparam_gid("gid", Opt_gid),
    fsparam_s32("max", Opt_max),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_flag("newinstance", Opt_newinstance),
    fsparam_u32oct("ptmxmode", Opt_ptmxmode),
    fsparam_uid("uid", Opt_uid),
    fsparam_end,
};

// Values go into the instance held by the context, so on a remount the live options stay unchanged
// until devpts_reconfigure copies them.
int devpts_parse_param(fs_context* fc, fsctx_param* param) {
    devpts_mount_opts* opts = &((devpts_instance*)fc->fs_private)->mount_opts;
    fsctx_parse_result result;
    int opt = fs_parse(fc, devpts_param_specs, param, &result);
    if (opt < 0) return opt;
    switch (opt) {
    case Opt_uid:
        opts->uid = result.uid;
        opts->setuid = 1;
        break;
    case Opt_gid:
        opts->gid = result.gid;
        opts->setgid = 1;
        break;
    // The mask keeps permission and set-id bits, so an option cannot disturb the file type that is
    // or-ed in later.
    case Opt_mode: opts->mode = result.uint_32 & S_IALLUGO; break;
    case Opt_ptmxmode: opts->ptmxmode = result.uint_32 & S_IALLUGO; break;
    case Opt_newinstance: break;  // every mount is a new instance already
    case Opt_max:
        // The cast lets one comparison reject both ends: -1 turns into 4294967295. Zero passes and
        // leaves an instance that can give out no index.
        if ((unsigned)result.int_32 > NR_UNIX98_PTY_MAX) return invalfc(fc, "max out of range");
        opts->max = result.int_32;
        break;
    }
    return 0;
}

int devpts_show_options(seq_file* s, dentry* root) {
    devpts_mount_opts* opts = &devpts_of(root->d_super)->mount_opts;
    // An owner is shown only if it was set by option; otherwise each slave node takes the ids of
    // its creator and there is no single value to show.
    if (opts->setuid) seq_printf(s, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (opts->setgid) seq_printf(s, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    seq_printf(s, ",mode=%03o", opts->mode);
    seq_printf(s, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX) seq_printf(s, ",max=%d", opts->max);
    return 0;
}

const super_ops devpts_sops = {
    .statfs = simple_statfs,
    .show_options = devpts_show_options,
};

int devpts_ptmx_node_make(devpts_instance* fsi) {
    super_block* sb = fsi->sb;
    dentry* d = d_alloc_name(sb->s_root, "ptmx");
    if (!d) {
        printk(KERN_NOTICE "devpts: Unable to alloc dentry for ptmx node\n");
        return -ENOMEM;
    }
    inode* i = new_inode(sb);
    if (!i) {
        printk(KERN_NOTICE "devpts: Unable to alloc inode for ptmx node\n");
        dput(d);
        return -ENOMEM;
    }
    // The root is inode 1 and slave nodes start at 3, so 2 stays free for this node.
    i->i_number = 2;
    simple_inode_init_ts(i);
    init_special_inode(i, S_IFCHR | fsi->mount_opts.ptmxmode, mkdev(TTYAUX_MAJOR, PTMX_MINOR));
    // The uid and gid options apply to slave nodes; this one belongs to the task that sets up the
    // super block.
    i->i_owner = current_fsuid();
    i->i_group = current_fsgid();
    d_make_persistent(d, i);
    // The persistent node holds a reference of its own, so dropping this one leaves it in place.
    dput(d);
    // A plain pointer without a reference of its own, kept so that devpts_reconfigure can change
    // the mode.
    fsi->ptmx_inode = i;
    return 0;
}

int devpts_fill_super(super_block* sb, fs_context* fc) {
    auto* fsi = (devpts_instance*)fc->fs_private;
    // The nodes here are devices that have to be opened, so the flags that forbid device files are
    // cleared.
    sb->s_flags &= ~SB_NODEV;
    sb->s_iflags &= ~SBI_NODEV;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_magic = DEVPTS_SUPER_MAGIC;
    sb->s_op = &devpts_sops;
    sb->s_d_flags |= DENTRY_DONT_CACHE;
    sb->s_time_gran = 1;
    // Ownership moves from the context to the super block. Clearing fs_private keeps
    // devpts_free_fc from freeing the instance a second time; on a later failure it is left to
    // devpts_kill_sb.
    sb->s_fs_info = fsi;
    fsi->sb = sb;
    fc->fs_private = nullptr;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    simple_inode_init_ts(root);
    root->i_mode = S_IFDIR | 0755;
    root->i_ops = &simple_dir_inode_operations;
    root->i_fops = &simple_dir_operations;
    set_nlink(root, 2);
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        printk(KERN_ERR "devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    return devpts_ptmx_node_make(fsi);
}

int devpts_get_tree(fs_context* fc) { return get_tree_nodev(fc, devpts_fill_super); }

// Null is normal input: a context that has handed its instance over passes it.
void devpts_instance_free(devpts_instance* fsi) {
    if (!fsi) return;
    ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
}

void devpts_free_fc(fs_context* fc) { devpts_instance_free((devpts_instance*)fc->fs_private); }

// Remounting: the new options (except the reserve flag) replace the old
// ones, and the ptmx node takes the new mode at once.
int devpts_reconfigure(fs_context* fc) {
    // The context's instance began with the defaults, so an option not named on the remount
    // returns to its default: after max=8, a remount without max allows the full range again.
    // Existing slave nodes keep their mode and owner; new ones follow the new options.
    devpts_instance* fsi = devpts_of(fc->root->d_super);
    const devpts_mount_opts* n = &((devpts_instance*)fc->fs_private)->mount_opts;
    devpts_mount_opts* o = &fsi->mount_opts;
    o->setuid = n->setuid;
    o->setgid = n->setgid;
    o->uid = n->uid;
    o->gid = n->gid;
    o->mode = n->mode;
    o->ptmxmode = n->ptmxmode;
    o->max = n->max;
    if (fsi->ptmx_inode) fsi->ptmx_inode->i_mode = S_IFCHR | o->ptmxmode;
    return 0;
}

const fs_context_ops devpts_context_ops = {
    .free = devpts_free_fc,
    .parse_param = devpts_parse_param,
    .get_tree = devpts_get_tree,
    .reconfigure = devpts_reconfigure,
};

int devpts_init_fs_context(fs_context* fc) {
    auto* fsi = (devpts_instance*)kzalloc(sizeof(devpts_instance), GFP_KERNEL);
    if (!fsi) return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.uid = GLOBAL_ROOT_UID;
    fsi->mount_opts.gid = GLOBAL_ROOT_GID;
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
    // New mounts of the initial mount namespace may use the reserved share.
    if (fc->purpose == FSCTX_FOR_MOUNT && current_mount_ns() == &init_mount_ns) fsi->mount_opts.reserve = 1;
    fc->fs_private = fsi;
    fc->ops = &devpts_context_ops;
    return 0;
}

void devpts_kill_sb(super_block* sb) {
    // The pointer is fetched while the super block is intact, and the instance is freed after the
    // nodes are torn down.
    devpts_instance* fsi = devpts_of(sb);
    kill_litter_super(sb);
    devpts_instance_free(fsi);
}

fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = 0x8,
    .init_fs_context = devpts_init_fs_context,
    .parameters = devpts_param_specs,
    .kill_sb = devpts_kill_sb,
};

// Mounts stacked on a path: the path ends on the topmost root.
void follow_mounts_down(path* p) {
    // References on the next mount are taken before those on the present one are dropped, until
    // nothing more is mounted on top.
    while (mount* m = mount_lookup_child(p)) {
        path next = {m, dget(m->mnt_root)};
        path_put(p);
        *p = next;
    }
}

// The root of the devpts mount that a ptmx node at p stands for: p itself
// when the node is on devpts, else the devpts mounted at "pts" beside it.
// p keeps its references either way.
int devpts_ptmx_path(path* p) {
    // Climbs while p is the root of an attached mount, as when a single ptmx file is bind-mounted
    // over /dev/ptmx. p then names the covered /dev/ptmx, and "pts" is looked for in /dev.
    while (p->dentry == p->mnt->mnt_root && p->mnt->mnt_parent != p->mnt) {
        path up = {mntget(p->mnt->mnt_parent), dget(p->mnt->mnt_mountpoint)};
        path_put(p);
        *p = up;
    }
    if (p->mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC) return 0;
    dentry* parent = dget_parent(p->dentry);
    hashed_name q = {0, 3, (const unsigned char*)"pts"};
    dentry* child = dcache_hash_and_lookup(parent, &q);
    dput(parent);
    if (IS_ERR_OR_NULL(child)) return -ENODEV;
    // The child lies on the same mount, so just the dentry changes; the reference from the lookup
    // passes to p.
    dput(p->dentry);
    p->dentry = child;
    follow_mounts_down(p);
    // A plain "pts" directory with nothing mounted on it fails the first test. The second makes
    // sure that p ended on the root of its mount.
    if (p->mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || p->mnt->mnt_root != p->dentry) return -ENODEV;
    return 0;
}

}  // namespace

devpts_instance* devpts_instance_of_ptmx(file* f) {
    path p = f->path;
    path_get(&p);
    int err = devpts_ptmx_path(&p);
    devpts_instance* fsi = (devpts_instance*)ERR_PTR(err);
    if (!err) {
        super_block* sb = p.mnt->mnt_sb;
        // The active reference keeps the super block, and with it the instance, alive once the
        // path is put. devpts_instance_release gives it back.
        atomic_inc(&sb->s_active);
        fsi = devpts_of(sb);
    }
    path_put(&p);
    return fsi;
}

void devpts_instance_release(devpts_instance* fsi) { deactivate_super(fsi->sb); }

mount* devpts_mount_get(file* master, devpts_instance* fsi) {
    path p = master->path;
    path_get(&p);
    int err = devpts_ptmx_path(&p);
    mount* m = (mount*)ERR_PTR(err);
    // The path may lead to another devpts by now, so the mount is returned only if it still
    // belongs to fsi. The caller owns the new mount reference.
    if (!err) m = devpts_of(p.mnt->mnt_sb) == fsi ? mntget(p.mnt) : (mount*)ERR_PTR(-ENODEV);
    path_put(&p);
    return m;
}

int devpts_index_alloc(devpts_instance* fsi) {
    // With the default settings the limit is 4096 with the reserve flag and 4096 - 1024 = 3072
    // without it.
    int limit = fsi->mount_opts.reserve ? pty_limit : pty_limit - pty_reserve;
    // Counting first and checking the result keeps two callers from both taking the last place.
    // The raised count must stay below the limit, so a limit of 8 admits 7 terminals.
    if (atomic_inc_return(&pty_count) >= limit) {
        atomic_dec(&pty_count);
        return -ENOSPC;
    }
    // A maximum of 0 leaves no index to give.
    int index = fsi->mount_opts.max > 0
                    ? ida_alloc_max(&fsi->allocated_ptys, fsi->mount_opts.max - 1, GFP_KERNEL)
                    : -ENOSPC;
    // No index was given, so the place counted above is returned.
    if (index < 0) atomic_dec(&pty_count);
    return index;
}

// For indexes obtained from devpts_index_alloc on the same instance, once each; the system-wide
// count drops with every call.
void devpts_index_free(devpts_instance* fsi, int idx) {
    ida_free(&fsi->allocated_ptys, idx);
    atomic_dec(&pty_count);
}

// Expects an index already allocated from fsi. Failure comes back as an error pointer, never null,
// and leaves the index allocated for the caller to free.
dentry* devpts_slave_create(devpts_instance* fsi, int index, void* priv) {
    super_block* sb = fsi->sb;
    devpts_mount_opts* opts = &fsi->mount_opts;
    inode* i = new_inode(sb);
    if (!i) return (dentry*)ERR_PTR(-ENOMEM);
    // Skips the root and ptmx numbers: index 0 becomes inode 3, index 1 becomes inode 4.
    i->i_number = index + 3;
    i->i_owner = opts->setuid ? opts->uid : current_fsuid();
    i->i_group = opts->setgid ? opts->gid : current_fsgid();
    simple_inode_init_ts(i);
    init_special_inode(i, S_IFCHR | opts->mode, mkdev(UNIX98_PTY_SLAVE_MAJOR, index));
    char name[16];
    snprintf(name, sizeof(name), "%d", index);
    dentry* d = d_alloc_name(sb->s_root, name);
    if (!d) {
        iput(i);
        return (dentry*)ERR_PTR(-ENOMEM);
    }
    // Set before the inode is attached, so the node does not appear without its data.
    d->d_fs_data = priv;
    d_make_persistent(d, i);
    dput(d);
    fsnotify(FSN_CREATE, d, FSN_DATA_DENTRY, sb->s_root->d_inode_ref, &d->d_qname, nullptr, 0);
    // The reference from the allocation is already dropped. The pointer stays valid because the
    // node is persistent, until devpts_slave_remove.
    return d;
}

// Gives null for a dentry of another file system, whose d_fs_data would mean something else, and
// for a devpts node whose data was cleared or never set.
void* devpts_slave_data(dentry* d) {
    if (d->d_super->s_magic != DEVPTS_SUPER_MAGIC) return nullptr;
    return d->d_fs_data;
}

void devpts_slave_remove(dentry* d) {
    static bool warned;
    if (d->d_super->s_magic != DEVPTS_SUPER_MAGIC && !warned) {
        warned = true;
        printk(KERN_WARNING "devpts: removing a node that is not on devpts\n");
    }
    d->d_fs_data = nullptr;
    inode* i = d->d_inode_ref;
    if (i) drop_nlink(i);
    // Unhashing stops new lookups by name, while the dentry itself still supplies the name and
    // parent for the notification below.
    d_drop(d);
    static bool warned_negative;
    if (i)
        fsnotify(FSN_DELETE | (S_ISDIR(i->i_mode) ? FSN_ISDIR : 0), i, FSN_DATA_INODE,
                 d->d_parent_dentry->d_inode_ref, &d->d_qname, nullptr, 0);
    else if (!warned_negative) {
        warned_negative = true;
        printk(KERN_WARNING "devpts: removing a node without an inode\n");
    }
    // Gives up the reference that kept the node persistent. This may free the dentry, so it comes
    // after the last use of d.
    d_make_discardable(d);
}

static int devpts_init() {
    int err = register_filesystem(&devpts_fs_type);
    if (err) printk(KERN_ERR "devpts: registering the file system failed (%d)\n", err);
    return err;
}
fs_initcall(devpts_init);
