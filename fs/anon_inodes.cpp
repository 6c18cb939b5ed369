// anon_inodefs: event, timer and signal descriptors, epoll instances and
// the like are files on its one shared inode or on inodes of their own.
#include <orvex/anon_inodes.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>

// Mounts an internal pseudo filesystem once at start-up and makes files on it whose behaviour
// comes wholly from the operations and private pointer passed in. anon_inode_init sets the mount
// and the shared inode that the file makers rely on; while the mount pointer is null they return
// -ENODEV. They meet in anon_inode_file_on, which neither takes nor drops an inode reference: its
// caller brings one and drops it again on failure.
#define ANON_INODE_FS_MAGIC 0x09041934

static const super_ops anon_inodefs_ops = {
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
};

// Unrelated files share one inode, so a mode or owner change through one of them would show in the
// others. The refusal also covers the inodes made one per file, which use the same operations.
static int anon_inode_setattr(mount_id_map* idmap, dentry*, attr_change*) { return -EOPNOTSUPP; }

static const inode_ops anon_inode_operations = {
    .setattr = anon_inode_setattr,
};

// The name in /proc/PID/fd and the like: the entry's own
// "anon_inode:[kind]".
static char* anon_inodefs_dname(dentry* d, char* buf, int len) {
    return pseudo_dentry_name_format(buf, len, "%s", (const char*)d->d_qname.name);
}

static const dentry_ops anon_inodefs_dentry_ops = {
    .dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, ANON_INODE_FS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &anon_inodefs_ops;
    ctx->dops = &anon_inodefs_dentry_ops;
    return 0;
}

static fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

static mount* anon_inode_mnt;
static inode* anon_inode_shared;

static inode* anon_inode_make(super_block* sb) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_number = get_next_ino();
    i->i_mode = 0600;  // no file type: these are neither files nor directories
    i->i_owner = current_cred()->fsuid;
    i->i_group = current_cred()->fsgid;
    i->i_ops = &anon_inode_operations;
    return i;
}

// Registered and mounted once, internally, at start-up.
static int __init anon_inode_init() {
    register_filesystem(&anon_inode_fs_type);
    mount* m = kern_mount(&anon_inode_fs_type);
    if (IS_ERR_OR_NULL(m)) {
        pr_err("anon_inode_init() kernel mount failed (%ld)\n", m ? PTR_ERR(m) : -ENOMEM);
        return -ENODEV;
    }
    inode* i = anon_inode_make(m->mnt_sb);
    if (!i) {
        pr_err("anon_inode_init() inode allocation failed (%ld)\n", (long)-ENOMEM);
        return -ENODEV;
    }
    // Set only after both steps worked, so a failed start leaves the mount null and the makers
    // refuse.
    anon_inode_mnt = m;
    anon_inode_shared = i;
    return 0;
}
fs_initcall(anon_inode_init);

static file* anon_inode_file_on(inode* i, const char* name, const file_ops* fops, void* priv, int flags) {
    // The prefix takes 11 characters and the terminator one, so a name beyond 52 characters is
    // cut. "[aio-probe]" becomes "anon_inode:[aio-probe]".
    char full[64];
    snprintf(full, sizeof(full), "anon_inode:%s", name);
    file* f = alloc_file_pseudo(i, anon_inode_mnt, full, flags & (O_ACCMODE | O_NONBLOCK), fops);
    if (IS_ERR(f)) return f;
    f->mapping = i->i_mapping;
    f->private_data = priv;
    return f;
}

file* anon_inode_file_new(const char* name, const file_ops* fops, void* priv, int flags) {
    if (!anon_inode_mnt) return (file*)ERR_PTR(-ENODEV);
    // On success the new file keeps this reference; only the error path gives it back.
    ihold(anon_inode_shared);
    file* f = anon_inode_file_on(anon_inode_shared, name, fops, priv, flags);
    if (IS_ERR(f)) iput(anon_inode_shared);
    return f;
}

file* anon_inode_file_fresh(const char* name, const file_ops* fops, void* priv, int flags, const inode*) {
    if (!anon_inode_mnt) return (file*)ERR_PTR(-ENODEV);
    inode* i = anon_inode_make(anon_inode_mnt->mnt_sb);
    if (!i) return (file*)ERR_PTR(-ENOMEM);
    file* f = anon_inode_file_on(i, name, fops, priv, flags);
    if (IS_ERR(f)) iput(i);
    return f;
}

file* anon_inode_file_mode_bits(const char* name, const file_ops* fops, void* priv, int flags, u32 mode_bits) {
    file* f = anon_inode_file_new(name, fops, priv, flags);
    if (!IS_ERR(f)) f->mode |= mode_bits;
    return f;
}

int anon_inode_getfd(const char* name, const file_ops* fops, void* priv, int flags) {
    // The descriptor is reserved first because that can still be undone. fd_install comes last,
    // since from then on other threads can use the file.
    int fd = get_unused_fd_flags(flags & O_CLOEXEC);
    if (fd < 0) return fd;
    file* f = anon_inode_file_new(name, fops, priv, flags);
    if (IS_ERR_OR_NULL(f)) {
        put_unused_fd(fd);
        return f ? (int)PTR_ERR(f) : -ENOMEM;
    }
    fd_install(fd, f);
    return fd;
}
