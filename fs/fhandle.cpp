// File handles: a path turned into the file system's opaque name of its
// inode, and that name opened again relative to a mount.
#include <asm/ptrace.h>
#include <orvex/fs_calls.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/nsfs.h>
#include <orvex/pidfs.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#define MAX_HANDLE_SZ 128
#define FILEID_IS_CONNECTABLE 0x10000
#define FILEID_IS_DIR 0x20000
#define FILEID_USER_FLAGS_MASK 0xffff0000
#define AT_HANDLE_FID 0x200
#define AT_HANDLE_MNT_ID_UNIQUE 0x1
#define AT_HANDLE_CONNECTABLE 0x2
#define FD_PIDFS_ROOT -10002
#define FD_NSFS_ROOT -10003

// The user record: handle_bytes, handle_type, the opaque bytes.
struct file_handle {
    u32 handle_bytes;
    s32 handle_type;
    unsigned char f_handle[];
};
static_assert(sizeof(file_handle) == 8);

static bool exportable(super_block* sb, unsigned eflags) {
    auto* ops = (const export_ops*)sb->s_export_op;
    if (eflags & EXPORT_FH_FID) return !ops || ops->encode_fh;
    if (!ops || !ops->fh_to_dentry) return false;
    return !(eflags & EXPORT_FH_CONNECTABLE) || ops->fh_to_parent;
}

static long do_sys_name_to_handle(const path* p, user_ptr<file_handle> uh, user_ptr<void> umnt, int flags, unsigned eflags) {
    if (!exportable(p->dentry->d_super, eflags)) return -EOPNOTSUPP;
    if ((eflags & EXPORT_FH_CONNECTABLE) && (p->dentry->d_flags & DENTRY_DISCONNECTED)) {
        WARN_ONCE(1, "WARNING: at fs/fhandle.c: connectable handle of a disconnected dentry\n");
        return -EINVAL;
    }
    u32 want;
    if (copy_from_user(&want, user_ptr_cast<u8>(uh) + offsetof(file_handle, handle_bytes), sizeof(want))) return -EFAULT;
    if (want > MAX_HANDLE_SZ) return -EINVAL;
    auto* h = (file_handle*)kzalloc(sizeof(file_handle) + want, GFP_KERNEL);
    if (!h) return -ENOMEM;
    int words = (int)(want >> 2);
    int type = exportfs_encode_from_dentry(p->dentry, (u32*)h->f_handle, &words, eflags);
    h->handle_type = type;
    h->handle_bytes = (u32)words * 4;
    long ret = 0;
    if (h->handle_bytes > want || type == FILEID_INVALID || type < 0) {
        ret = (type == FILEID_INVALID || type == -ENOSPC || type >= 0) ? -EOVERFLOW : type;
        h->handle_bytes = (u32)words * 4;
    } else if (eflags & EXPORT_FH_CONNECTABLE) {
        h->handle_type |= FILEID_IS_CONNECTABLE;
        if (d_is_dir(p->dentry)) h->handle_type |= FILEID_IS_DIR;
    }
    mount* m = p->mnt;
    long put;
    if (flags & AT_HANDLE_MNT_ID_UNIQUE)
        put = copy_to_user(umnt, &m->mnt_id_unique, sizeof(u64)) ? -EFAULT : 0;
    else
        put = copy_to_user(umnt, &m->mnt_id, sizeof(int)) ? -EFAULT : 0;
    if (put) ret = -EFAULT;
    if (ret != -EFAULT) {
        size_t n = sizeof(file_handle) + (ret ? 0 : h->handle_bytes);
        if (copy_to_user(uh, h, n)) ret = -EFAULT;
    }
    kfree(h);
    return ret;
}

extern "C" long sys_name_to_handle_at(int dfd, user_ptr<const char> uname, user_ptr<file_handle> uh, user_ptr<void> umnt, int flags) {
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH | AT_HANDLE_FID | AT_HANDLE_MNT_ID_UNIQUE | AT_HANDLE_CONNECTABLE))
        return -EINVAL;
    if ((flags & AT_HANDLE_CONNECTABLE) && (flags & (AT_HANDLE_FID | AT_EMPTY_PATH))) return -EINVAL;
    unsigned eflags = (flags & AT_HANDLE_CONNECTABLE) ? EXPORT_FH_CONNECTABLE : (flags & AT_HANDLE_FID) ? EXPORT_FH_FID : 0;
    pathname* name = pathname_from_user_at(uname, (int)flags);
    if (IS_ERR(name)) return PTR_ERR(name);
    path p;
    long err = pathname_lookup(dfd, name, (flags & AT_SYMLINK_FOLLOW) ? PW_FOLLOW : 0, &p, nullptr);
    if (!err) {
        err = do_sys_name_to_handle(&p, uh, umnt, flags, eflags);
        path_put(&p);
    }
    pathname_put(name);
    return err;
}

// In-memory file systems: inodes named by (generation, number); an inode
// joins the inode hash when its first handle is made, so that a handle
// finds it again for as long as it lives.
static int memfs_encode_fh(inode* i, u32* fh, int* max_len, inode*) {
    if (*max_len < 3) {
        *max_len = 3;
        return FILEID_INVALID;
    }
    if (!i->i_hash_link.pprev) __insert_inode_hash(i, i->i_number + i->i_gen);
    fh[0] = i->i_gen;
    fh[1] = (u32)i->i_number;
    fh[2] = (u32)(i->i_number >> 32);
    *max_len = 3;
    return 1;
}

static int memfs_fh_match(inode* i, void* data) {
    const u32* fh = (const u32*)data;
    return i->i_gen == fh[0] && i->i_number == (fh[1] | ((u64)fh[2] << 32));
}

static dentry* memfs_fh_to_dentry(super_block* sb, const u32* fh, int len, int type) {
    if (len < 3 || type != 1) return nullptr;
    u64 ino = fh[1] | ((u64)fh[2] << 32);
    inode* i = ilookup5(sb, ino + fh[0], memfs_fh_match, (void*)fh);
    if (!i) return nullptr;
    if (dentry* d = d_find_alias(i)) {
        iput(i);
        return d;
    }
    return d_obtain_alias(i);
}

const export_ops memfs_export_ops = {.encode_fh = memfs_encode_fh, .fh_to_dentry = memfs_fh_to_dentry};

// What the decoded dentries must satisfy.
struct handle_ctx {
    path root;
    unsigned flags;  // HANDLE_CHECK_*
    unsigned eflags;
};
#define HANDLE_CHECK_PERMS 0x1u
#define HANDLE_CHECK_SUBTREE 0x2u

static int vfs_dentry_acceptable(void* arg, dentry* d) {
    auto* ctx = (handle_ctx*)arg;
    if (!ctx->root.dentry || !ctx->flags) return 1;
    user_namespace* ns = current_user_ns();
    mount_id_map* map = mnt_idmap_of(ctx->root.mnt);
    if (!cap_inode_ids_mapped(ns, map, d->d_inode_ref)) return 0;
    dentry* p = d;
    bool at_root = false;
    while (p != ctx->root.dentry && !IS_ROOT(p)) {
        p = p->d_parent_dentry;
        if (!cap_inode_ids_mapped(ns, map, p->d_inode_ref)) return 0;
    }
    at_root = p == ctx->root.dentry;
    if (!(ctx->flags & HANDLE_CHECK_SUBTREE) || at_root) return 1;
    if ((ctx->eflags & EXPORT_FH_DIR_ONLY) && p != d->d_super->s_root)
        WARN_ONCE(1, "WARNING: at fs/fhandle.c: directory handle outside the root\n");
    return 0;
}

static int get_path_anchor(int fd, path* root) {
    if (fd >= 0) {
        file* f = fget((unsigned)fd);
        if (!f) return -EBADF;
        *root = f->path;
        path_get(root);
        fput(f);
        return 0;
    }
    if (fd == AT_FDCWD) {
        get_fs_pwd(current_fs_ctx(), root);
        return 0;
    }
    if (fd == FD_PIDFS_ROOT) return pidfs_get_root(root);
    if (fd == FD_NSFS_ROOT) return nsfs_get_root(root);
    return -EBADF;
}

static int may_decode_fh(handle_ctx* ctx, unsigned oflags) {
    super_block* sb = ctx->root.mnt->mnt_sb;
    auto* ops = (const export_ops*)sb->s_export_op;
    if (ops && ops->permission) return ops->permission(&ctx->root, oflags);
    if (ns_capable(&init_user_ns, CAP_DAC_READ_SEARCH)) return 0;
    if (!(oflags & O_DIRECTORY)) return -EPERM;
    mount* m = ctx->root.mnt;
    if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        ctx->flags = HANDLE_CHECK_PERMS;
    } else if (m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL && ns_capable(m->mnt_ns->user_ns, CAP_SYS_ADMIN) &&
               !mount_has_locked_children(m, ctx->root.dentry)) {
        ctx->flags = HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE;
    } else {
        return -EPERM;
    }
    if (!ns_capable(current_user_ns(), CAP_DAC_READ_SEARCH)) return -EPERM;
    ctx->eflags |= EXPORT_FH_DIR_ONLY;
    return 0;
}

static int handle_to_path(int mountdirfd, user_ptr<file_handle> uh, path* out, unsigned oflags) {
    file_handle head;
    if (copy_from_user(&head, uh, sizeof(head))) return -EFAULT;
    if (!head.handle_bytes || head.handle_bytes > MAX_HANDLE_SZ || (u32)head.handle_type >= 0x40000u) return -EINVAL;
    handle_ctx ctx{};
    int err = get_path_anchor(mountdirfd, &ctx.root);
    if (err) return err;
    err = may_decode_fh(&ctx, oflags);
    if (err) {
        path_put(&ctx.root);
        return err;
    }
    auto* h = (file_handle*)kmalloc(sizeof(file_handle) + head.handle_bytes, GFP_KERNEL);
    if (!h) {
        path_put(&ctx.root);
        return -ENOMEM;
    }
    if (copy_from_user(h, uh, sizeof(file_handle) + head.handle_bytes)) {
        err = -EFAULT;
        goto out;
    }
    if (h->handle_bytes != head.handle_bytes || h->handle_type != head.handle_type) {
        err = -EINVAL;
        goto out;
    }
    if (h->handle_type & FILEID_IS_CONNECTABLE) {
        ctx.eflags |= EXPORT_FH_CONNECTABLE;
        ctx.flags |= HANDLE_CHECK_SUBTREE;
    }
    if (h->handle_type & FILEID_IS_DIR) ctx.eflags |= EXPORT_FH_DIR_ONLY;
    {
        dentry* d = exportfs_decode_core(ctx.root.mnt, (const u32*)h->f_handle, (int)(h->handle_bytes >> 2),
                                         h->handle_type & ~FILEID_USER_FLAGS_MASK, ctx.eflags, vfs_dentry_acceptable,
                                         &ctx);
        if (IS_ERR_OR_NULL(d)) {
            err = d == ERR_PTR(-ENOMEM) ? -ENOMEM : -ESTALE;
            goto out;
        }
        *out = {mntget(ctx.root.mnt), d};
        err = 0;
    }
out:
    kfree(h);
    path_put(&ctx.root);
    return err;
}

static int handle_open_checks(const path* p, unsigned oflags) {
    if (oflags & O_PATH) return 0;
    inode* i = p->dentry->d_inode_ref;
    if (!i) return -ENOENT;
    unsigned acc = oflags & O_ACCMODE;
    int mask = ACC_OPEN;
    if (acc == O_RDONLY || acc == O_RDWR) mask |= ACC_READ;
    if (acc == O_WRONLY || acc == O_RDWR || (oflags & O_TRUNC)) mask |= ACC_WRITE;
    if (d_is_dir(p->dentry) && (mask & ACC_WRITE)) return -EISDIR;
    if ((oflags & O_DIRECTORY) && !d_is_dir(p->dentry)) return -ENOTDIR;
    if (d_is_symlink(p->dentry)) return -ELOOP;
    return inode_permission(mnt_idmap_of(p->mnt), i, mask);
}

extern "C" long sys_open_by_handle_at(int mountdirfd, user_ptr<file_handle> uh, int oflags) {
    path p;
    int err = handle_to_path(mountdirfd, uh, &p, (unsigned)oflags);
    if (err) return err;
    int fd = get_unused_fd_flags((unsigned)oflags);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    auto* ops = (const export_ops*)p.mnt->mnt_sb->s_export_op;
    file* f;
    if (ops && ops->open) {
        f = ops->open(&p, (unsigned)oflags);
    } else {
        // A handle names the object, not the right to open it: the open
        // checks of a path open still apply.
        int perr = handle_open_checks(&p, (unsigned)oflags);
        f = perr ? (file*)ERR_PTR(perr) : dentry_open(&p, (unsigned)oflags, current_cred());
    }
    path_put(&p);
    if (IS_ERR_OR_NULL(f)) {
        put_unused_fd((unsigned)fd);
        return f ? PTR_ERR(f) : -ENOMEM;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

#define A(k) (regs->gpr[3 + (k)])
extern "C" long sys_name_to_handle_at_entry(register_frame* regs) {
    return sys_name_to_handle_at((int)A(0), user_ptr_from_addr<const char>(A(1)), user_ptr_from_addr<file_handle>(A(2)), user_ptr_from_addr<void>(A(3)), (int)A(4));
}
extern "C" long sys_open_by_handle_at_entry(register_frame* regs) {
    return sys_open_by_handle_at((int)A(0), user_ptr_from_addr<file_handle>(A(1)), (int)A(2));
}
#undef A
