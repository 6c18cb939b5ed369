// Path names: records of user and kernel names, name hashing, permission
// checks, the path walk (symlinks, "." and "..", mount crossing, the
// resolve restrictions), lookups for kernel callers, and the operations
// that change directories together with their system calls.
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
#include <orvex/uaccess.h>

#include "internal.h"

// ---- name hashing ----
static inline u32 hash_step(u32 h, u8 c) { return (h + (c << 4) + (c >> 4)) * 11; }
static inline u32 hash_finish(u32 h, const void* salt) { return h ^ (u32)((unsigned long)salt >> 3) * 0x9e370001u; }

u32 full_name_hash(const void* salt, const char* name, unsigned len) {
    u32 h = 0;
    for (unsigned i = 0; i < len; i++) h = hash_step(h, (u8)name[i]);
    return hash_finish(h, salt);
}

u64 hashlen_string(const void* salt, const char* name) {
    u32 h = 0;
    unsigned len = 0;
    while (name[len]) h = hash_step(h, (u8)name[len++]);
    return ((u64)len << 32) | hash_finish(h, salt);
}

// ---- path-name records ----
#define PATHNAME_INLINE_MAX 224
static pathname* pathname_alloc(size_t len) {
    pathname* p = (pathname*)kmalloc(sizeof(pathname) + len + 1, GFP_KERNEL);
    if (!p) return nullptr;
    p->name = p->inline_buf;
    p->uptr = nullptr;
    p->refcnt = 1;
    p->aname = 0;
    return p;
}

pathname* pathname_from_user(const char* uname, int flags, int* empty) {
    // Most names fit a small record; longer ones are copied again into a
    // record of the full size.
    pathname* p = pathname_alloc(PATHNAME_INLINE_MAX - 1);
    if (!p) return (pathname*)ERR_PTR(-ENOMEM);
    long len = copy_user_string_bounded(p->inline_buf, uname, PATHNAME_INLINE_MAX);
    if (len == PATHNAME_INLINE_MAX) {
        kfree(p);
        p = pathname_alloc(PATH_MAX_BYTES - 1);
        if (!p) return (pathname*)ERR_PTR(-ENOMEM);
        len = copy_user_string_bounded(p->inline_buf, uname, PATH_MAX_BYTES);
    }
    long err = len < 0 ? len : len == PATH_MAX_BYTES ? -ENAMETOOLONG : 0;
    if (!err && len == 0) {
        if (empty) *empty = 1;
        if (!(flags & PW_EMPTY)) err = -ENOENT;
    }
    if (err) {
        kfree(p);
        return (pathname*)ERR_PTR(err);
    }
    p->uptr = uname;
    return p;
}

pathname* pathname_from_user_plain(const char* uname) { return pathname_from_user(uname, 0, nullptr); }

pathname* pathname_from_kernel(const char* kname) {
    size_t len = strlen(kname);
    if (len >= PATH_MAX_BYTES) return (pathname*)ERR_PTR(-ENAMETOOLONG);
    pathname* p = pathname_alloc(len);
    if (!p) return (pathname*)ERR_PTR(-ENOMEM);
    memcpy(p->inline_buf, kname, len + 1);
    return p;
}

void pathname_put(pathname* p) {
    if (!p || IS_ERR(p)) return;
    if (--p->refcnt == 0) kfree(p);
}

void path_get(const path* p) {
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path* p) {
    dput(p->dentry);
    mntput(p->mnt);
}

// ---- permission checks ----
static bool caller_in_group(kgid_t g) { return in_group_p(g); }

int generic_permission(inode* i, int mask) {
    unsigned mode = i->i_mode;
    int want = mask & (ACC_READ | ACC_WRITE | ACC_EXEC);
    unsigned bits;
    if (current_fsuid() == i->i_owner) {
        bits = (mode >> 6) & 7;
    } else {
        // The group class: an access ACL decides when the inode has one.
        int acl_result = 1;
        if (mode & 070) {
            posix_acl* acl = get_inode_acl(i, ACL_KIND_ACCESS);
            if (IS_ERR(acl)) return (int)PTR_ERR(acl);
            if (acl) {
                acl_result = acl_check_mask(i, acl, want);
                posix_acl_release(acl);
            }
        }
        if (acl_result == 0) return 0;
        if (acl_result == 1)
            bits = caller_in_group(i->i_group) ? (mode >> 3) & 7 : mode & 7;
        else
            bits = 0;  // refused by the ACL: only the overrides below remain
    }
    // ACC_READ 4, ACC_WRITE 2, ACC_EXEC 1 match the rwx bit order.
    if ((want & ~bits) == 0) return 0;
    if (S_ISDIR(mode)) {
        if (!(mask & ACC_WRITE) && capable(CAP_DAC_READ_SEARCH)) return 0;
        if (capable(CAP_DAC_OVERRIDE)) return 0;
        return -EACCES;
    }
    // Execution needs at least one execute bit, even for the privileged.
    if (!(mask & ACC_EXEC) || (mode & 0111))
        if (capable(CAP_DAC_OVERRIDE)) return 0;
    if (want == ACC_READ && capable(CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
}

int inode_permission(inode* i, int mask) {
    if (mask & ACC_WRITE) {
        u16 m = i->i_mode;
        if ((i->i_sb->s_flags & SB_RDONLY) && (S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m))) return -EROFS;
        if (i->i_attr_flags & INODE_FL_IMMUTABLE) return -EPERM;
    }
    if (i->i_ops && i->i_ops->permission) return i->i_ops->permission(i, mask);
    return generic_permission(i, mask);
}

static int may_lookup(inode* dir) { return inode_permission(dir, ACC_EXEC | ACC_NOT_BLOCK); }

// Sticky directories: only the owner of the entry or of the directory
// (or the privileged) may remove or rename it.
static bool sticky_denies(inode* dir, inode* i) {
    if (!(dir->i_mode & S_ISVTX)) return false;
    kuid_t me = current_fsuid();
    if (i->i_owner == me || dir->i_owner == me) return false;
    return !capable(CAP_FOWNER);
}

static int may_delete(inode* dir, dentry* victim, bool isdir) {
    inode* i = victim->d_inode_ref;
    if (!i) return -ENOENT;
    int err = inode_permission(dir, ACC_WRITE | ACC_EXEC);
    if (err) return err;
    if (sticky_denies(dir, i) || (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE | INODE_FL_SWAPFILE)))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim)) return -ENOTDIR;
        if (IS_ROOT(victim)) return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (victim->d_inode_ref->i_attr_flags & INODE_FL_DEAD) return -ENOENT;
    return 0;
}

static int may_create(inode* dir, dentry* child) {
    if (child->d_inode_ref) return -EEXIST;
    if (dir->i_attr_flags & INODE_FL_DEAD) return -ENOENT;
    return inode_permission(dir, ACC_WRITE | ACC_EXEC);
}

// ---- the walk ----
enum { COMP_NORMAL, COMP_ROOT, COMP_DOT, COMP_DOTDOT };

struct walk_state {
    path cur;
    path root;
    unsigned flags;
    int links_followed;
    char* buf;          // the name still to walk (symlink bodies spliced in)
    const char* rest;   // position in buf
    hashed_name last;   // last component, for parent lookups
    int last_kind;
    char last_buf[256];
    bool trailing_slash;
};

static void walk_state_leave(walk_state* nd) {
    path_put(&nd->cur);
    path_put(&nd->root);
    kfree(nd->buf);
}

static int walk_set_text(walk_state* nd, const char* a, size_t alen, const char* b) {
    size_t blen = b ? strlen(b) : 0;
    if (alen + 1 + blen >= PATH_MAX_BYTES) return -ENAMETOOLONG;
    char* n = (char*)kmalloc(alen + blen + 2, GFP_KERNEL);
    if (!n) return -ENOMEM;
    memcpy(n, a, alen);
    size_t k = alen;
    if (blen) {
        n[k++] = '/';
        memcpy(n + k, b, blen);
        k += blen;
    }
    n[k] = 0;
    kfree(nd->buf);
    nd->buf = n;
    nd->rest = n;
    return 0;
}

static int walk_jump_root(walk_state* nd) {
    if (nd->flags & PW_BENEATH) return -EXDEV;
    path_put(&nd->cur);
    nd->cur = nd->root;
    path_get(&nd->cur);
    return 0;
}

// Moves down through everything mounted on the current dentry.
static int walk_cross_mounts(walk_state* nd, path* p) {
    while (d_mountpoint(p->dentry)) {
        mount* m = mount_lookup_child(p);
        if (!m) break;
        if (nd->flags & PW_NO_XDEV) {
            mntput(m);
            return -EXDEV;
        }
        dput(p->dentry);
        mntput(p->mnt);
        p->mnt = m;
        p->dentry = dget(m->mnt_root);
    }
    return 0;
}

static int walk_dotdot(walk_state* nd) {
    for (;;) {
        if (path_equal(&nd->cur, &nd->root)) {
            if (nd->flags & PW_BENEATH) return -EXDEV;
            return 0;
        }
        if (nd->cur.dentry != nd->cur.mnt->mnt_root) break;
        mount* parent = nd->cur.mnt->mnt_parent;
        if (!parent || parent == nd->cur.mnt) return 0;  // the top of the tree
        if (nd->flags & PW_NO_XDEV) return -EXDEV;
        path up = {mntget(parent), dget(nd->cur.mnt->mnt_mountpoint)};
        path_put(&nd->cur);
        nd->cur = up;
    }
    dentry* p = dget_parent(nd->cur.dentry);
    dput(nd->cur.dentry);
    nd->cur.dentry = p;
    return walk_cross_mounts(nd, &nd->cur);
}

// Looks a name up below dir, whose lock the caller holds: the cache, then
// the directory's lookup slot.
dentry* lookup_in_locked(dentry* dir, hashed_name* name, unsigned flags) {
    dentry* d = dcache_hash_and_lookup(dir, name);
    if (IS_ERR(d)) return d;
    if (d && (d->d_flags & DENTRY_OP_REVALIDATE)) {
        int r = d->d_ops->revalidate(dir->d_inode_ref, name, d, flags);
        if (r < 0) {
            dput(d);
            return (dentry*)ERR_PTR(r);
        }
        if (r == 0) {
            d_invalidate(d);
            dput(d);
            d = nullptr;
        }
    }
    if (d) return d;
    inode* di = dir->d_inode_ref;
    if (di->i_attr_flags & INODE_FL_DEAD) return (dentry*)ERR_PTR(-ENOENT);
    // Lookups of one name under a shared directory lock wait for each other.
    dentry* n = d_alloc_parallel(dir, name);
    if (IS_ERR(n) || !d_in_lookup(n)) return n;
    dentry* r = di->i_ops->lookup(di, n, flags);
    __d_lookup_unhash_wake(n);
    if (r) {
        dput(n);
        return r;
    }
    return n;
}

// The same, taking the directory's lock for a miss.
dentry* lookup_in(dentry* dir, hashed_name* name, unsigned flags) {
    dentry* d = dcache_hash_and_lookup(dir, name);
    if (IS_ERR(d)) return d;
    if (d && !(d->d_flags & DENTRY_OP_REVALIDATE)) return d;
    dput(d);
    inode* di = dir->d_inode_ref;
    inode_lock_shared(di);
    d = lookup_in_locked(dir, name, flags);
    inode_unlock_shared(di);
    return d;
}

static int parse_component(walk_state* nd, hashed_name* q, int* kind) {
    while (*nd->rest == '/') nd->rest++;
    const char* s = nd->rest;
    unsigned len = 0;
    while (s[len] && s[len] != '/') len++;
    if (len > 255) return -ENAMETOOLONG;
    q->name = (const unsigned char*)s;
    q->len = len;
    *kind = COMP_NORMAL;
    if (len == 1 && s[0] == '.') *kind = COMP_DOT;
    if (len == 2 && s[0] == '.' && s[1] == '.') *kind = COMP_DOTDOT;
    nd->rest = s + len;
    return 0;
}

static bool at_end(const char* r) {
    while (*r == '/') r++;
    return *r == 0;
}

// Follows the symlink d found at the current position: its body is put in
// front of what is left of the name.
static int walk_link(walk_state* nd, path* link) {
    if (nd->flags & PW_NO_SYMLINKS) return -ELOOP;
    // A mount that follows no symbolic links ("nosymfollow").
    if (link->mnt && (link->mnt->mnt_flags & MF_NOSYMFOLLOW)) return -ELOOP;
    if (++nd->links_followed > MAX_LINK_FOLLOWS) return -ELOOP;
    int err = may_lookup(nd->cur.dentry->d_inode_ref);
    if (err) return err;
    touch_atime(link);
    delayed_call done = {nullptr, nullptr};
    const char* body = vfs_get_link(link->dentry, &done);
    if (IS_ERR(body)) return (int)PTR_ERR(body);
    if (body == PATH_WALK_JUMPED) {
        // The link named an object, not a text: go on from there.
        if (nd->flags & PW_NO_MAGICLINKS) {
            do_delayed_call(&done);
            return -ELOOP;
        }
        path_put(&nd->cur);
        nd->cur = *(const path*)done.arg;
        path_get(&nd->cur);
        do_delayed_call(&done);
        return 0;
    }
    if (!body) return -EINVAL;
    if (!*body) {
        do_delayed_call(&done);
        return -ENOENT;
    }
    const char* rest = at_end(nd->rest) ? (nd->trailing_slash ? "." : nullptr) : nd->rest;
    char* old = nd->buf;
    nd->buf = nullptr;
    err = walk_set_text(nd, body, strlen(body), rest);
    kfree(old);
    bool absolute = body[0] == '/';
    do_delayed_call(&done);
    if (err) return err;
    if (absolute) {
        if (nd->flags & PW_BENEATH) return -EXDEV;
        return walk_jump_root(nd);
    }
    return 0;
}

// One normal step into name below the current directory.
static int walk_step_into(walk_state* nd, hashed_name* q, bool last, bool follow) {
    dentry* d = lookup_in(nd->cur.dentry, q, last ? nd->flags : 0);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    path next = {mntget(nd->cur.mnt), d};
    int err = walk_cross_mounts(nd, &next);
    if (err) {
        path_put(&next);
        return err;
    }
    if (d_is_symlink(next.dentry) && (!last || follow)) {
        err = walk_link(nd, &next);
        path_put(&next);
        return err;
    }
    path_put(&nd->cur);
    nd->cur = next;
    return 0;
}

static int walk_start(walk_state* nd, int dfd, const char* name, unsigned flags, const path* root) {
    memset(nd, 0, sizeof(*nd));
    nd->flags = flags;
    task_fs_ctx* fs = current_fs_ctx();
    path start;
    if (name[0] == '/' && (flags & PW_BENEATH)) return -EXDEV;
    bool need_base = name[0] != '/' || (flags & (PW_IN_ROOT | PW_BENEATH));
    if (!need_base || dfd == AT_FDCWD) {
        get_fs_pwd(fs, &start);
    } else {
        file* f = fget_raw((unsigned)dfd);
        if (!f) return -EBADF;
        if (!d_is_dir(f->path.dentry) && *name) {
            fput(f);
            return -ENOTDIR;
        }
        start = f->path;
        path_get(&start);
        fput(f);
    }
    if (root) {
        nd->root = *root;
        path_get(&nd->root);
    } else if (flags & (PW_IN_ROOT | PW_BENEATH)) {
        nd->root = start;
        path_get(&nd->root);
    } else {
        get_fs_root(fs, &nd->root);
    }
    if (name[0] == '/') {
        path_put(&start);
        nd->cur = nd->root;
        path_get(&nd->cur);
    } else {
        nd->cur = start;
    }
    // The name is walked in place; symlink bodies get a buffer of their own.
    nd->rest = name;
    size_t n = strlen(name);
    nd->trailing_slash = n && name[n - 1] == '/';
    return 0;
}

// Walks every component but the last; the last is left in nd->last.
static int walk_components(walk_state* nd) {
    for (;;) {
        if (d_is_negative(nd->cur.dentry)) return -ENOENT;
        if (!d_is_dir(nd->cur.dentry)) return -ENOTDIR;
        hashed_name q;
        int kind;
        const char* save = nd->rest;
        (void)save;
        int err = parse_component(nd, &q, &kind);
        if (err) return err;
        if (at_end(nd->rest)) {
            nd->trailing_slash = nd->trailing_slash || *nd->rest == '/';
            if (q.len == 0) {
                nd->last_kind = COMP_ROOT;
                nd->last.len = 0;
                return 0;
            }
            memcpy(nd->last_buf, q.name, q.len);
            nd->last_buf[q.len] = 0;
            nd->last.name = (const unsigned char*)nd->last_buf;
            nd->last.len = q.len;
            nd->last_kind = kind;
            return 0;
        }
        err = may_lookup(nd->cur.dentry->d_inode_ref);
        if (err) return err;
        if (kind == COMP_DOT) continue;
        if (kind == COMP_DOTDOT) {
            err = walk_dotdot(nd);
            if (err) return err;
            continue;
        }
        err = walk_step_into(nd, &q, false, true);
        if (err) return err;
    }
}

// Resolves the last component into nd->cur.
static int walk_last(walk_state* nd) {
    for (;;) {
        int err = walk_components(nd);
        if (err) return err;
        bool must_dir = nd->trailing_slash || (nd->flags & PW_DIRECTORY);
        if (nd->last_kind == COMP_ROOT || nd->last_kind == COMP_DOT) {
            if (nd->last_kind == COMP_DOT) {
                err = may_lookup(nd->cur.dentry->d_inode_ref);
                if (err) return err;
            }
            return 0;
        }
        err = may_lookup(nd->cur.dentry->d_inode_ref);
        if (err) return err;
        if (nd->last_kind == COMP_DOTDOT) return walk_dotdot(nd);
        hashed_name q = nd->last;
        char* before = nd->buf;
        bool follow = (nd->flags & PW_FOLLOW) || nd->trailing_slash;
        err = walk_step_into(nd, &q, true, follow);
        if (err) return err;
        if (nd->buf != before) continue;  // a symlink was spliced in
        if (d_is_negative(nd->cur.dentry)) return -ENOENT;
        if (must_dir && !d_is_dir(nd->cur.dentry)) return -ENOTDIR;
        return 0;
    }
}

int pathname_lookup(int dfd, pathname* name, unsigned flags, path* out, const path* root) {
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    walk_state nd;
    int err = walk_start(&nd, dfd, name->name, flags, root);
    if (!err) err = walk_last(&nd);
    if (!err) {
        // The walk's reference moves to the caller: no put in between that
        // would clear a mount's expiry mark.
        *out = nd.cur;
        nd.cur = {nullptr, nullptr};
    }
    walk_state_leave(&nd);
    return err;
}

// The parent of the last component, and the component.
int pathname_parent_lookup(int dfd, pathname* name, unsigned flags, path* parent, char* last, int* kind) {
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    walk_state nd;
    int err = walk_start(&nd, dfd, name->name, flags, nullptr);
    if (!err) err = walk_components(&nd);
    if (!err) {
        *parent = nd.cur;
        path_get(parent);
        memcpy(last, nd.last_buf, nd.last.len + 1);
        if (nd.last_kind == COMP_ROOT) last[0] = 0;
        *kind = nd.last_kind;
        if (nd.trailing_slash && nd.last_kind == COMP_NORMAL) *kind |= 0x100;
    }
    walk_state_leave(&nd);
    return err;
}

int kern_path(const char* name, unsigned flags, path* out) {
    pathname* p = pathname_from_kernel(name);
    int err = pathname_lookup(AT_FDCWD, p, flags, out, nullptr);
    pathname_put(p);
    return err;
}

int user_path_at(int dfd, const char* uname, unsigned flags, path* out) {
    pathname* p = pathname_from_user(uname, flags, nullptr);
    int err = pathname_lookup(dfd, p, flags, out, nullptr);
    pathname_put(p);
    return err;
}

dentry* lookup_one_len(const char* name, dentry* base, int len) {
    hashed_name q = {0, (u32)len, (const unsigned char*)name};
    if (!len) return (dentry*)ERR_PTR(-EACCES);
    for (int i = 0; i < len; i++)
        if (name[i] == '/' || !name[i]) return (dentry*)ERR_PTR(-EACCES);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return (dentry*)ERR_PTR(-EACCES);
    int err = inode_permission(base->d_inode_ref, ACC_EXEC);
    if (err) return (dentry*)ERR_PTR(err);
    return lookup_in(base, &q, 0);
}

// ---- creating and removing ----
static dentry* lookup_for_create(path* parent, const char* last) {
    hashed_name q = {0, (u32)strlen(last), (const unsigned char*)last};
    return lookup_in_locked(parent->dentry, &q, PW_CREATE);
}

// Finds the parent of name and the (locked) child entry to create.
static dentry* path_create_at(int dfd, pathname* name, path* parent, unsigned flags, bool want_dir) {
    char last[256];
    int kind;
    int err = pathname_parent_lookup(dfd, name, flags & PW_FOLLOW, parent, last, &kind);
    if (err) return (dentry*)ERR_PTR(err);
    if ((kind & 0xff) != COMP_NORMAL) {
        path_put(parent);
        return (dentry*)ERR_PTR(-EEXIST);
    }
    err = mnt_want_write(parent->mnt);
    inode_lock(parent->dentry->d_inode_ref);
    dentry* d = lookup_for_create(parent, last);
    if (IS_ERR(d)) goto fail;
    if (d->d_inode_ref) {
        dput(d);
        d = (dentry*)ERR_PTR(-EEXIST);
        goto fail;
    }
    if ((kind & 0x100) && !want_dir) {
        dput(d);
        d = (dentry*)ERR_PTR(-ENOENT);
        goto fail;
    }
    if (err) {
        dput(d);
        d = (dentry*)ERR_PTR(err);
        goto fail;
    }
    return d;
fail:
    inode_unlock(parent->dentry->d_inode_ref);
    if (!err) mnt_drop_write(parent->mnt);
    path_put(parent);
    return d;
}

void done_path_create(path* parent, dentry* d) {
    dput(d);
    inode_unlock(parent->dentry->d_inode_ref);
    mnt_drop_write(parent->mnt);
    path_put(parent);
}

dentry* kern_path_create(int dfd, const char* name, path* parent, unsigned flags) {
    pathname* p = pathname_from_kernel(name);
    dentry* d = path_create_at(dfd, p, parent, flags, flags & PW_DIRECTORY);
    pathname_put(p);
    return d;
}

int vfs_create(inode* dir, dentry* d, u16 mode, bool excl) {
    int err = may_create(dir, d);
    if (err) return err;
    if (!dir->i_ops->create) return -EACCES;
    mode = (mode & S_IALLUGO) | S_IFREG;
    err = dir->i_ops->create(dir, d, mode, excl);
    if (!err) fsnotify_create(dir, d);
    return err;
}

int vfs_mkdir(inode* dir, dentry* d, u16 mode) {
    int err = may_create(dir, d);
    if (err) return err;
    if (!dir->i_ops->mkdir) return -EPERM;
    err = dir->i_ops->mkdir(dir, d, (mode & (S_IRWXUGO | S_ISVTX)) | S_IFDIR);
    if (!err) fsnotify_mkdir(dir, d);
    return err;
}

int vfs_mknod(inode* dir, dentry* d, u16 mode, u32 dev) {
    int err = may_create(dir, d);
    if (err) return err;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
    if (!dir->i_ops->mknod) return -EPERM;
    err = dir->i_ops->mknod(dir, d, mode, dev);
    if (!err) fsnotify_create(dir, d);
    return err;
}

int vfs_symlink(inode* dir, dentry* d, const char* target) {
    int err = may_create(dir, d);
    if (err) return err;
    if (!dir->i_ops->symlink) return -EPERM;
    err = dir->i_ops->symlink(dir, d, target);
    if (!err) fsnotify_create(dir, d);
    return err;
}

int vfs_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode_ref;
    if (!i) return -ENOENT;
    int err = may_create(dir, d);
    if (err) return err;
    if (dir->i_sb != i->i_sb) return -EXDEV;
    if (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE)) return -EPERM;
    if (!dir->i_ops->link) return -EPERM;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    inode_lock(i);
    if (i->i_nlink == 0 && !(i->i_state_bits & INODE_LINKABLE))
        err = -ENOENT;
    else
        err = dir->i_ops->link(old, dir, d);
    inode_unlock(i);
    if (!err) fsnotify_link(dir, i, d);
    return err;
}

int vfs_unlink(inode* dir, dentry* d) {
    int err = may_delete(dir, d, false);
    if (err) return err;
    if (!dir->i_ops->unlink) return -EPERM;
    inode* i = d->d_inode_ref;
    inode_lock(i);
    if (d_mountpoint(d))
        err = -EBUSY;
    else
        err = dir->i_ops->unlink(dir, d);
    inode_unlock(i);
    if (!err) {
        ihold(i);  // for the events after the name is gone
        fsnotify_inode(i, FSN_ATTRIB);
        d_delete(d);
        fsnotify_unlink(dir, d, i, &d->d_qname);
        iput(i);
    }
    return err;
}

int vfs_rmdir(inode* dir, dentry* d) {
    int err = may_delete(dir, d, true);
    if (err) return err;
    if (!dir->i_ops->rmdir) return -EPERM;
    inode* i = d->d_inode_ref;
    dget(d);
    inode_lock(i);
    if (d_mountpoint(d)) {
        err = -EBUSY;
    } else {
        shrink_dcache_parent(d);
        err = dir->i_ops->rmdir(dir, d);
        if (!err) {
            i->i_attr_flags |= INODE_FL_DEAD;
        }
    }
    inode_unlock(i);
    if (!err) {
        ihold(i);
        d_delete(d);
        fsnotify_rmdir(dir, i, &d->d_qname);
        iput(i);
    }
    dput(d);
    return err;
}

extern bool d_ancestor_of(const dentry* ancestor, const dentry* d);

int vfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (old_d == new_d) return 0;
    inode* src = old_d->d_inode_ref;
    inode* target = new_d->d_inode_ref;
    bool is_dir = d_is_dir(old_d);
    bool exchange = flags & RENAME_EXCHANGE;
    int err = may_delete(old_dir, old_d, is_dir);
    if (err) return err;
    if (!target)
        err = may_create(new_dir, new_d);
    else if (exchange)
        err = may_delete(new_dir, new_d, d_is_dir(new_d));
    else
        err = may_delete(new_dir, new_d, is_dir);
    if (err) return err;
    if (!old_dir->i_ops->rename) return -EPERM;
    if (is_dir && new_dir != old_dir) {
        err = inode_permission(src, ACC_WRITE);
        if (err) return err;
    }
    if (exchange && target && d_is_dir(new_d) && new_dir != old_dir) {
        err = inode_permission(target, ACC_WRITE);
        if (err) return err;
    }
    if (d_mountpoint(old_d) || d_mountpoint(new_d)) return -EBUSY;
    if (target && !exchange && is_dir) shrink_dcache_parent(new_d);
    // The old name, for the events once the entry has moved.
    unsigned char old_buf[256];
    u32 old_len = old_d->d_qname.len < sizeof(old_buf) - 1 ? old_d->d_qname.len : (u32)sizeof(old_buf) - 1;
    memcpy(old_buf, old_d->d_qname.name, old_len);
    old_buf[old_len] = 0;
    hashed_name old_name = {old_d->d_qname.hash, old_len, old_buf};
    err = old_dir->i_ops->rename(old_dir, old_d, new_dir, new_d, flags);
    if (err) return err;
    if (target) ihold(target);
    if (exchange) {
        d_exchange(old_d, new_d);
    } else {
        if (target) {
            if (is_dir) target->i_attr_flags |= INODE_FL_DEAD;
            d_delete(new_d);
        }
        d_move(old_d, new_d);
    }
    fsnotify_move(old_dir, new_dir, &old_name, is_dir, exchange ? nullptr : target, old_d);
    if (target) iput(target);
    return 0;
}

// ---- symlink bodies ----
const char* vfs_get_link(dentry* d, delayed_call* done) {
    inode* i = d->d_inode_ref;
    if (!i || !i->i_ops || !i->i_ops->get_link) return (const char*)ERR_PTR(-EINVAL);
    if ((i->i_op_flags & INODE_OPF_CACHED_LINK) && i->i_special) return (const char*)i->i_special;
    return i->i_ops->get_link(d, i, done);
}

static void path_walk_jump_done(void* arg) {
    path_put((path*)arg);
    kfree(arg);
}

const char* path_walk_jump(delayed_call* done, const path* p) {
    path* held = (path*)kmalloc(sizeof(path), GFP_KERNEL);
    if (!held) return (const char*)ERR_PTR(-ENOMEM);
    *held = *p;
    path_get(held);
    done->fn = path_walk_jump_done;
    done->arg = held;
    return PATH_WALK_JUMPED;
}

int readlink_copy(char* ubuf, int len, const char* link, int linklen) {
    if (linklen > len) linklen = len;
    if (copy_to_user(ubuf, link, linklen)) return -EFAULT;
    return linklen;
}

int vfs_readlink(dentry* d, char* ubuf, int len) {
    inode* i = d->d_inode_ref;
    if (!i || !d_is_symlink(d)) return -EINVAL;
    if (i->i_ops->readlink) return i->i_ops->readlink(d, ubuf, len);
    delayed_call done = {nullptr, nullptr};
    const char* link = vfs_get_link(d, &done);
    if (IS_ERR(link)) return (int)PTR_ERR(link);
    int r = readlink_copy(ubuf, len, link, (int)strlen(link));
    do_delayed_call(&done);
    return r;
}

// The link text stays in the cached folio of page 0; the reference taken
// here is dropped when the caller is done with the text.
static void page_link_release(void* fo) { folio_put((folio*)fo); }

const char* page_get_link(dentry*, inode* i, delayed_call* done) {
    folio* f = read_cache_folio(i->i_mapping, 0, nullptr, nullptr);
    if (IS_ERR(f)) return (const char*)ERR_PTR(-EIO);
    done->fn = page_link_release;
    done->arg = f;
    return (const char*)folio_address(f);
}

int page_readlink(dentry* d, char* buf, int len) {
    delayed_call done = {nullptr, nullptr};
    const char* link = page_get_link(d, d->d_inode_ref, &done);
    if (IS_ERR(link)) return (int)PTR_ERR(link);
    int r = readlink_copy(buf, len, link, (int)strlen(link));
    do_delayed_call(&done);
    return r;
}

// The body with its terminating NUL in the first page of the file, written
// through the mapping's own write operations.
int page_symlink(inode* i, const char* target, int len) {
    if (len > 4096) return -ENAMETOOLONG;
    page_cache_mapping* m = i->i_mapping;
    folio* f;
    void* fsdata = nullptr;
    int err = m->a_ops->write_begin(nullptr, m, 0, (unsigned)len, &f, &fsdata);
    if (err) return err;
    char* p = (char*)folio_address(f);
    memcpy(p, target, len);
    p[len - 1] = 0;
    err = m->a_ops->write_end(nullptr, m, 0, (unsigned)len, (unsigned)len, f, fsdata);
    if (err < 0) return err;
    i->i_size = len - 1;
    return 0;
}

const inode_ops page_symlink_inode_operations = {
    .get_link = page_get_link,
    .readlink = page_readlink,
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// ---- system calls ----
// The user's device number (major in bits 8-19, minor in bits 0-7 and
// 20-31) as the kernel's (major << 20 | minor).
static u32 user_dev_decode(u32 dev) {
    u32 major = (dev & 0xfff00) >> 8, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return major << 20 | minor;
}

static long do_mknodat(int dfd, const char* uname, u16 mode, u32 dev) {
    u16 type = mode & S_IFMT;
    if (S_ISDIR(mode)) return -EPERM;  // directories are made by mkdir
    if (type == 0) mode |= S_IFREG;
    else if (type != S_IFREG && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK)
        return -EINVAL;
    dev = S_ISCHR(mode) || S_ISBLK(mode) ? user_dev_decode(dev) : 0;
    pathname* name = pathname_from_user_plain(uname);
    path parent;
    dentry* d = path_create_at(dfd, name, &parent, 0, false);
    pathname_put(name);
    if (IS_ERR(d)) return PTR_ERR(d);
    inode* dir = parent.dentry->d_inode_ref;
    mode &= ~current_fs_ctx()->umask | S_IFMT;
    long err;
    if (S_ISREG(mode))
        err = vfs_create(dir, d, mode, true);
    else
        err = vfs_mknod(dir, d, mode, dev);
    done_path_create(&parent, d);
    return err;
}

extern "C" long sys_mknodat(int dfd, const char* name, u32 mode, u32 dev) { return do_mknodat(dfd, name, (u16)mode, dev); }
extern "C" long sys_mknod(const char* name, u32 mode, u32 dev) { return do_mknodat(AT_FDCWD, name, (u16)mode, dev); }

extern "C" long sys_mkdirat(int dfd, const char* uname, u32 mode) {
    pathname* name = pathname_from_user_plain(uname);
    path parent;
    dentry* d = path_create_at(dfd, name, &parent, 0, true);
    pathname_put(name);
    if (IS_ERR(d)) return PTR_ERR(d);
    long err = vfs_mkdir(parent.dentry->d_inode_ref, d, (u16)(mode & ~current_fs_ctx()->umask));
    done_path_create(&parent, d);
    return err;
}
extern "C" long sys_mkdir(const char* name, u32 mode) { return sys_mkdirat(AT_FDCWD, name, mode); }

extern "C" long sys_symlinkat(const char* uold, int dfd, const char* unew) {
    pathname* target = pathname_from_user_plain(uold);
    if (IS_ERR(target)) return PTR_ERR(target);
    pathname* name = pathname_from_user_plain(unew);
    path parent;
    dentry* d = path_create_at(dfd, name, &parent, 0, false);
    pathname_put(name);
    long err;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        err = vfs_symlink(parent.dentry->d_inode_ref, d, target->name);
        done_path_create(&parent, d);
    }
    pathname_put(target);
    return err;
}
extern "C" long sys_symlink(const char* o, const char* n) { return sys_symlinkat(o, AT_FDCWD, n); }

extern "C" long sys_linkat(int olddfd, const char* uold, int newdfd, const char* unew, int flags) {
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned how = (flags & AT_SYMLINK_FOLLOW) ? PW_FOLLOW : 0;
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
        how |= PW_EMPTY;
    }
    pathname* oname = pathname_from_user(uold, how, nullptr);
    path old;
    long err = pathname_lookup(olddfd, oname, how, &old, nullptr);
    pathname_put(oname);
    if (err) return err;
    pathname* nname = pathname_from_user_plain(unew);
    path parent;
    dentry* d = path_create_at(newdfd, nname, &parent, 0, false);
    pathname_put(nname);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        err = old.mnt != parent.mnt ? -EXDEV : vfs_link(old.dentry, parent.dentry->d_inode_ref, d);
        done_path_create(&parent, d);
    }
    path_put(&old);
    return err;
}
extern "C" long sys_link(const char* o, const char* n) { return sys_linkat(AT_FDCWD, o, AT_FDCWD, n, 0); }

long remove_name(int dfd, pathname* name, bool dir) {
    path parent;
    char last[256];
    int kind;
    long err = pathname_parent_lookup(dfd, name, 0, &parent, last, &kind);
    pathname_put(name);
    if (err) return err;
    if ((kind & 0xff) != COMP_NORMAL) {
        path_put(&parent);
        if (!dir) return (kind & 0xff) == COMP_ROOT ? -EISDIR : -EISDIR;
        return (kind & 0xff) == COMP_DOT ? -EINVAL : (kind & 0xff) == COMP_DOTDOT ? -ENOTEMPTY : -EBUSY;
    }
    err = mnt_want_write(parent.mnt);
    if (err) {
        path_put(&parent);
        return err;
    }
    inode* di = parent.dentry->d_inode_ref;
    inode_lock(di);
    hashed_name q = {0, (u32)strlen(last), (const unsigned char*)last};
    dentry* d = lookup_in_locked(parent.dentry, &q, 0);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (d_is_negative(d))
            err = -ENOENT;
        else if (!dir && (kind & 0x100))
            err = d_is_dir(d) ? -EISDIR : -ENOTDIR;
        else
            err = dir ? vfs_rmdir(di, d) : vfs_unlink(di, d);
        dput(d);
    }
    inode_unlock(di);
    mnt_drop_write(parent.mnt);
    path_put(&parent);
    return err;
}

extern "C" long sys_unlinkat(int dfd, const char* name, int flags) {
    if (flags & ~AT_REMOVEDIR) return -EINVAL;
    return remove_name(dfd, pathname_from_user_plain(name), flags & AT_REMOVEDIR);
}
extern "C" long sys_unlink(const char* name) { return remove_name(AT_FDCWD, pathname_from_user_plain(name), false); }
extern "C" long sys_rmdir(const char* name) { return remove_name(AT_FDCWD, pathname_from_user_plain(name), true); }

DEFINE_MUTEX(rename_mutex);

extern "C" long sys_renameat2(int olddfd, const char* uold, int newdfd, const char* unew, unsigned flags) {
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE)) return -EINVAL;
    if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
    pathname* oname = pathname_from_user_plain(uold);
    pathname* nname = pathname_from_user_plain(unew);
    path op, np;
    char olast[256], nlast[256];
    int okind, nkind;
    long err = pathname_parent_lookup(olddfd, oname, 0, &op, olast, &okind);
    if (err) {
        pathname_put(oname);
        pathname_put(nname);
        return err;
    }
    err = pathname_parent_lookup(newdfd, nname, 0, &np, nlast, &nkind);
    pathname_put(oname);
    pathname_put(nname);
    if (err) {
        path_put(&op);
        return err;
    }
    if (op.mnt != np.mnt) {
        err = -EXDEV;
        goto out_paths;
    }
    if ((okind & 0xff) != COMP_NORMAL) {
        err = -EBUSY;
        goto out_paths;
    }
    if ((nkind & 0xff) != COMP_NORMAL) {
        err = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
        goto out_paths;
    }
    err = mnt_want_write(op.mnt);
    if (err) goto out_paths;
    {
        mutex_lock(&rename_mutex);
        inode* odir = op.dentry->d_inode_ref;
        inode* ndir = np.dentry->d_inode_ref;
        inode_lock(odir);
        if (ndir != odir) inode_lock(ndir);
        hashed_name oq = {0, (u32)strlen(olast), (const unsigned char*)olast};
        hashed_name nq = {0, (u32)strlen(nlast), (const unsigned char*)nlast};
        dentry* od = lookup_in_locked(op.dentry, &oq, 0);
        dentry* nd = IS_ERR(od) ? nullptr : lookup_in_locked(np.dentry, &nq, PW_RENAME_TARGET);
        if (IS_ERR(od)) {
            err = PTR_ERR(od);
        } else if (IS_ERR(nd)) {
            err = PTR_ERR(nd);
            dput(od);
        } else {
            if (d_is_negative(od))
                err = -ENOENT;
            else if ((flags & RENAME_EXCHANGE) && d_is_negative(nd))
                err = -ENOENT;
            else if ((flags & RENAME_NOREPLACE) && !d_is_negative(nd))
                err = -EEXIST;
            else if (((okind | nkind) & 0x100) && !d_is_dir(od))
                err = -ENOTDIR;
            else if (d_ancestor_of(od, np.dentry))
                err = -EINVAL;  // a directory into itself
            else if (!(flags & RENAME_EXCHANGE) && d_ancestor_of(nd, op.dentry))
                err = -ENOTEMPTY;
            else if ((flags & RENAME_EXCHANGE) && d_ancestor_of(nd, op.dentry))
                err = -EINVAL;
            else
                err = vfs_rename(odir, od, ndir, nd, flags);
            dput(nd);
            dput(od);
        }
        if (ndir != odir) inode_unlock(ndir);
        inode_unlock(odir);
        mutex_unlock(&rename_mutex);
        mnt_drop_write(op.mnt);
    }
out_paths:
    path_put(&op);
    path_put(&np);
    return err;
}
extern "C" long sys_renameat(int od, const char* o, int nd, const char* n) { return sys_renameat2(od, o, nd, n, 0); }
extern "C" long sys_rename(const char* o, const char* n) { return sys_renameat2(AT_FDCWD, o, AT_FDCWD, n, 0); }

extern "C" long sys_readlinkat(int dfd, const char* uname, char* buf, int size) {
    if (size <= 0) return -EINVAL;
    pathname* name = pathname_from_user(uname, PW_EMPTY, nullptr);
    path p;
    long err = pathname_lookup(dfd, name, PW_EMPTY, &p, nullptr);
    pathname_put(name);
    if (err) return err;
    inode* i = p.dentry->d_inode_ref;
    if (!d_is_symlink(p.dentry) && !(i->i_ops && i->i_ops->readlink))
        err = -EINVAL;
    else {
        touch_atime(&p);
        err = vfs_readlink(p.dentry, buf, size);
    }
    path_put(&p);
    return err;
}
extern "C" long sys_readlink(const char* name, char* buf, int size) { return sys_readlinkat(AT_FDCWD, name, buf, size); }
