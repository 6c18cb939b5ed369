// Extended attributes: handlers by name prefix, the permission rules of
// each namespace, the get, set, list and remove paths with their system
// calls, and the in-memory store.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

static bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

const char* xattr_full_name(const xattr_prefix_handler* h, const char* name) {
    return name - strlen(h->prefix ? h->prefix : h->name);
}

static const xattr_prefix_handler* xattr_resolve_handler(inode* i, const char** name) {
    if (!(i->i_op_flags & INODE_OPF_HAS_XATTR) || !i->i_sb->s_xattr)
        return (const xattr_prefix_handler*)ERR_PTR(-EOPNOTSUPP);
    for (const xattr_prefix_handler* const* hp = i->i_sb->s_xattr; *hp; hp++) {
        const xattr_prefix_handler* h = *hp;
        if (h->prefix) {
            if (!starts_with(*name, h->prefix)) continue;
            const char* rest = *name + strlen(h->prefix);
            if (!*rest) return (const xattr_prefix_handler*)ERR_PTR(-EINVAL);
            *name = rest;
            return h;
        }
        if (h->name && !strcmp(*name, h->name)) {
            *name += strlen(h->name);
            return h;
        }
    }
    return (const xattr_prefix_handler*)ERR_PTR(-EOPNOTSUPP);
}

static bool is_acl_name(const char* name) {
    return !strcmp(name, "system.posix_acl_access") || !strcmp(name, "system.posix_acl_default");
}

static int xattr_permission_check(inode* i, const char* name, int mask) {
    if (mask & ACC_WRITE) {
        if (i->i_attr_flags & (INODE_FL_APPEND | INODE_FL_IMMUTABLE)) return -EPERM;
    }
    if (starts_with(name, "security.") || starts_with(name, "system.")) return 0;
    if (starts_with(name, "trusted.")) {
        if (!capable(CAP_SYS_ADMIN)) return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (starts_with(name, "user.")) {
        if ((i->i_mode & 0xB000) != 0x8000 && !S_ISDIR(i->i_mode)) return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(i->i_mode) && (i->i_mode & S_ISVTX) && (mask & ACC_WRITE) && !inode_owner_or_capable(i))
            return -EPERM;
    }
    return inode_permission(i, mask);
}

int xattr_get_raw(dentry* d, inode* i, const char* name, void* buf, size_t size) {
    if (is_acl_name(name)) return -EOPNOTSUPP;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &name);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (!h->get) return -EOPNOTSUPP;
    return h->get(h, d, i, name, buf, size);
}

static int xattr_set_raw(dentry* d, inode* i, const char* name, const void* value, size_t size, int flags) {
    if (is_acl_name(name)) return -EOPNOTSUPP;
    const xattr_prefix_handler* h = xattr_resolve_handler(i, &name);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    if (!h->set) return -EOPNOTSUPP;
    if (!size && value) value = "";
    return h->set(h, d, i, name, value, size, flags);
}

long vfs_getxattr(dentry* d, const char* name, void* buf, size_t size) {
    inode* i = d->d_inode_ref;
    int err = xattr_permission_check(i, name, ACC_READ);
    if (err) return err;
    return xattr_get_raw(d, i, name, buf, size);
}

static int xattr_set_noperm(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode_ref;
    if (!(i->i_op_flags & INODE_OPF_HAS_XATTR)) return -EOPNOTSUPP;
    int err = xattr_set_raw(d, i, name, value, size, flags);
    if (err == -EAGAIN) err = -EOPNOTSUPP;
    if (!err) {
        inode_set_ctime_current(i);
        mark_inode_dirty(i);
    }
    return err;
}

int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode_ref;
    inode_lock(i);
    int err = xattr_permission_check(i, name, ACC_WRITE);
    if (!err) err = cap_check_setxattr(d, name);
    const void* stored = value;
    if (!err && size && !strcmp(name, "security.capability")) {
        int n = cap_convert_file_caps_for_write(nullptr, d, &stored, size);
        if (n < 0) err = n;
        else size = (size_t)n;
    }
    if (!err) err = xattr_set_noperm(d, name, stored, size, flags);
    inode_unlock(i);
    if (stored != value) kfree((void*)stored);
    return err;
}

int vfs_removexattr(dentry* d, const char* name) {
    inode* i = d->d_inode_ref;
    inode_lock(i);
    int err = xattr_permission_check(i, name, ACC_WRITE);
    if (!err) err = cap_check_removexattr(nullptr, d, name);
    if (!err) err = xattr_set_noperm(d, name, nullptr, 0, XATTR_FLAG_REPLACE);
    inode_unlock(i);
    return err;
}

long vfs_listxattr(dentry* d, char* list, size_t size) {
    inode* i = d->d_inode_ref;
    if (i->i_ops && i->i_ops->listxattr) return i->i_ops->listxattr(d, list, size);
    return 0;
}

static int xattr_list_put_name(char** buf, size_t* left, const char* name) {
    size_t len = strlen(name) + 1;
    if (*buf) {
        if (*left < len) return -ERANGE;
        memcpy(*buf, name, len);
        *buf += len;
    }
    *left -= len;
    return 0;
}

long generic_listxattr(dentry* d, char* list, size_t size) {
    size_t left = size ? size : (size_t)-1;
    char* p = size ? list : nullptr;
    const xattr_prefix_handler* const* hp = d->d_super->s_xattr;
    for (; hp && *hp; hp++) {
        const xattr_prefix_handler* h = *hp;
        if (!h->name || (h->list && !h->list(d))) continue;
        int err = xattr_list_put_name(&p, &left, h->name);
        if (err) return err;
    }
    return size ? (long)(size - left) : (long)((size_t)-1 - left);
}

// ---- the in-memory store ----
void simple_xattrs_init(simple_xattrs* xs) {
    INIT_LIST_HEAD(&xs->head);
    xs->ready = true;
}

simple_xattr* simple_xattr_make(const void* value, size_t size) {
    if (!value) return nullptr;
    if (size >= 4294967264u) return (simple_xattr*)ERR_PTR(-ENOMEM);
    simple_xattr* x = (simple_xattr*)kvmalloc(sizeof(*x) + size, GFP_KERNEL_ACCOUNT);
    if (!x) return (simple_xattr*)ERR_PTR(-ENOMEM);
    x->size = (u32)size;
    x->name = nullptr;
    memcpy(x->value, value, size);
    return x;
}

void simple_xattr_free(simple_xattr* x) {
    if (IS_ERR_OR_NULL(x)) return;
    kfree(x->name);
    kvfree(x);
}

static simple_xattr* simple_xattr_lookup(simple_xattrs* xs, const char* name) {
    simple_xattr* x;
    list_for_each_entry(x, &xs->head, list) if (!strcmp(x->name, name)) return x;
    return nullptr;
}

int simple_xattr_find(simple_xattrs* xs, const char* name, void* buf, size_t size) {
    if (!xs->ready) return -ENODATA;
    simple_xattr* x = simple_xattr_lookup(xs, name);
    if (!x) return -ENODATA;
    if (buf) {
        if (x->size > size) return -ERANGE;
        memcpy(buf, x->value, x->size);
    }
    return (int)x->size;
}

// Stores, replaces or (without a value) removes an entry; the entry that
// left the store is returned for the caller to free.
simple_xattr* simple_xattr_store(simple_xattrs* xs, const char* name, const void* value, size_t size, int flags) {
    if (!xs->ready) {
        if (!value) return (flags & XATTR_FLAG_REPLACE) ? (simple_xattr*)ERR_PTR(-ENODATA) : nullptr;
        simple_xattrs_init(xs);
    }
    simple_xattr* n = nullptr;
    if (value) {
        n = simple_xattr_make(value, size);
        if (IS_ERR(n)) return n;
        n->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
        if (!n->name) {
            kvfree(n);
            return (simple_xattr*)ERR_PTR(-ENOMEM);
        }
    }
    simple_xattr* old = simple_xattr_lookup(xs, name);
    if (old) {
        if (flags & XATTR_FLAG_CREATE) {
            simple_xattr_free(n);
            return (simple_xattr*)ERR_PTR(-EEXIST);
        }
        if (n)
            list_replace(&old->list, &n->list);
        else
            list_del(&old->list);
        return old;
    }
    if (flags & XATTR_FLAG_REPLACE) {
        simple_xattr_free(n);
        return (simple_xattr*)ERR_PTR(-ENODATA);
    }
    if (n) list_add_tail(&n->list, &xs->head);
    return nullptr;
}

long simple_xattr_list_names(inode* i, simple_xattrs* xs, char* buf, size_t size) {
    size_t left = size ? size : (size_t)-1;
    char* p = size ? buf : nullptr;
    (void)i;
    if (xs->ready) {
        simple_xattr* x;
        list_for_each_entry(x, &xs->head, list) {
            // Trusted names are listed only to the privileged.
            if (starts_with(x->name, "trusted.") && !capable(CAP_SYS_ADMIN)) continue;
            int err = xattr_list_put_name(&p, &left, x->name);
            if (err) return err;
        }
    }
    return size ? (long)(size - left) : (long)((size_t)-1 - left);
}

void simple_xattrs_free_all(simple_xattrs* xs) {
    if (!xs->ready) return;
    while (!list_empty(&xs->head)) {
        simple_xattr* x = list_first_entry(&xs->head, simple_xattr, list);
        list_del(&x->list);
        simple_xattr_free(x);
    }
}

// ---- system calls ----
static long xattr_name_from_user(const char* uname, char* name) {
    long len = copy_user_string_bounded(name, uname, XATTR_NAME_LIMIT + 1);
    if (len < 0) return len;
    if (len == 0 || len > XATTR_NAME_LIMIT) return -ERANGE;
    return 0;
}

static long xattr_target(const char* upath, unsigned lf, int fd, path* p, bool* is_fd) {
    *is_fd = false;
    if (!upath) {
        file* f = fget((unsigned)fd);
        if (!f) return -EBADF;
        *p = f->path;
        path_get(p);
        fput(f);
        *is_fd = true;
        return 0;
    }
    return user_path_at(AT_FDCWD, upath, lf, p);
}

static long setxattr_common(const char* upath, unsigned lf, int fd, const char* uname, const void* uvalue, size_t size,
                            int flags) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    if (flags & ~(XATTR_FLAG_CREATE | XATTR_FLAG_REPLACE)) return -EINVAL;
    if (size > XATTR_VALUE_LIMIT) return -E2BIG;
    void* value = nullptr;
    if (size) {
        value = kvmalloc(size, GFP_KERNEL);
        if (!value) return -ENOMEM;
        if (copy_from_user(value, uvalue, size)) {
            kvfree(value);
            return -EFAULT;
        }
    }
    path p;
    bool is_fd;
    err = xattr_target(upath, lf, fd, &p, &is_fd);
    if (!err) {
        err = mnt_want_write(p.mnt);
        if (!err) {
            err = is_acl_name(name) ? -EOPNOTSUPP : vfs_setxattr(p.dentry, name, value ? value : "", size, flags);
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
    }
    kvfree(value);
    return err;
}

static long getxattr_common(const char* upath, unsigned lf, int fd, const char* uname, void* ubuf, size_t size) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    size_t asked = size;
    if (size > XATTR_VALUE_LIMIT) size = XATTR_VALUE_LIMIT;
    void* kbuf = nullptr;
    if (size) {
        kbuf = kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
        if (!kbuf) return -ENOMEM;
    }
    path p;
    bool is_fd;
    err = xattr_target(upath, lf, fd, &p, &is_fd);
    if (!err) {
        if (!strcmp(name, "security.capability")) {
            void* v = nullptr;
            err = cap_read_file_caps_xattr(nullptr, p.dentry->d_inode_ref, "capability", &v, size != 0);
            if (err > 0 && size && (size_t)err > size) err = -ERANGE;
            if (err > 0 && size) memcpy(kbuf, v, (size_t)err);
            kfree(v);
        } else {
            err = is_acl_name(name) ? -EOPNOTSUPP : vfs_getxattr(p.dentry, name, kbuf, size);
        }
        path_put(&p);
    }
    if (err > 0 && size && copy_to_user(ubuf, kbuf, err)) err = -EFAULT;
    if (err == -ERANGE && asked >= XATTR_VALUE_LIMIT) err = -E2BIG;
    kvfree(kbuf);
    return err;
}

static long listxattr_common(const char* upath, unsigned lf, int fd, char* ubuf, size_t size) {
    size_t asked = size;
    if (size > XATTR_LIST_LIMIT) size = XATTR_LIST_LIMIT;
    char* kbuf = nullptr;
    if (size) {
        kbuf = (char*)kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
        if (!kbuf) return -ENOMEM;
    }
    path p;
    bool is_fd;
    long err = xattr_target(upath, lf, fd, &p, &is_fd);
    if (!err) {
        err = vfs_listxattr(p.dentry, kbuf, size);
        path_put(&p);
    }
    if (err > 0 && size && copy_to_user(ubuf, kbuf, err)) err = -EFAULT;
    if (err == -ERANGE && asked >= XATTR_LIST_LIMIT) err = -E2BIG;
    kvfree(kbuf);
    return err;
}

static long removexattr_common(const char* upath, unsigned lf, int fd, const char* uname) {
    char name[XATTR_NAME_LIMIT + 1];
    long err = xattr_name_from_user(uname, name);
    if (err) return err;
    path p;
    bool is_fd;
    err = xattr_target(upath, lf, fd, &p, &is_fd);
    if (!err) {
        err = mnt_want_write(p.mnt);
        if (!err) {
            err = is_acl_name(name) ? -EOPNOTSUPP : vfs_removexattr(p.dentry, name);
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
    }
    return err;
}

extern "C" long sys_setxattr(const char* p, const char* n, const void* v, size_t s, int f) {
    return setxattr_common(p, PW_FOLLOW, -1, n, v, s, f);
}
extern "C" long sys_lsetxattr(const char* p, const char* n, const void* v, size_t s, int f) {
    return setxattr_common(p, 0, -1, n, v, s, f);
}
extern "C" long sys_fsetxattr(int fd, const char* n, const void* v, size_t s, int f) {
    return setxattr_common(nullptr, 0, fd, n, v, s, f);
}
extern "C" long sys_getxattr(const char* p, const char* n, void* v, size_t s) { return getxattr_common(p, PW_FOLLOW, -1, n, v, s); }
extern "C" long sys_lgetxattr(const char* p, const char* n, void* v, size_t s) { return getxattr_common(p, 0, -1, n, v, s); }
extern "C" long sys_fgetxattr(int fd, const char* n, void* v, size_t s) { return getxattr_common(nullptr, 0, fd, n, v, s); }
extern "C" long sys_listxattr(const char* p, char* l, size_t s) { return listxattr_common(p, PW_FOLLOW, -1, l, s); }
extern "C" long sys_llistxattr(const char* p, char* l, size_t s) { return listxattr_common(p, 0, -1, l, s); }
extern "C" long sys_flistxattr(int fd, char* l, size_t s) { return listxattr_common(nullptr, 0, fd, l, s); }
extern "C" long sys_removexattr(const char* p, const char* n) { return removexattr_common(p, PW_FOLLOW, -1, n); }
extern "C" long sys_lremovexattr(const char* p, const char* n) { return removexattr_common(p, 0, -1, n); }
extern "C" long sys_fremovexattr(int fd, const char* n) { return removexattr_common(nullptr, 0, fd, n); }
