// Path names of dentries, from the entry up to the root, crossing mounts,
// and the working-directory call.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern spinlock_t dcache_lock;

static int prepend(char** p, char* start, const char* s, int len) {
    if (*p - start < len) return -ENAMETOOLONG;
    *p -= len;
    memcpy(*p, s, len);
    return 0;
}

// Writes the name of p relative to root at the end of buf; 1 when the
// walk reached the top without meeting root.
static int prepend_path(const path* p, const path* root, char* buf, char** out) {
    char* end = buf;
    dentry* d = p->dentry;
    mount* m = p->mnt;
    int err = 0;
    int unreachable = 0;
    spinlock_guard g(&dcache_lock);
    while (!(d == root->dentry && m == root->mnt)) {
        if (d == m->mnt_root || IS_ROOT(d)) {
            if (m->mnt_parent != m && d == m->mnt_root) {
                d = m->mnt_mountpoint;
                m = m->mnt_parent;
                continue;
            }
            unreachable = 1;
            break;
        }
        err = prepend(out, end, (const char*)d->d_qname.name, (int)d->d_qname.len);
        if (!err) err = prepend(out, end, "/", 1);
        if (err) return err;
        d = d->d_parent_dentry;
    }
    return unreachable;
}

char* d_path(const path* p, char* buf, int buflen) {
    if (p->dentry->d_ops && p->dentry->d_ops->dname) return p->dentry->d_ops->dname(p->dentry, buf, buflen);
    path root;
    get_fs_root(current_fs_ctx(), &root);
    char* out = buf + buflen;
    int err = prepend(&out, buf, "", 1);
    if (!err) {
        if (d_unhashed(p->dentry) && !IS_ROOT(p->dentry)) err = prepend(&out, buf, " (deleted)", 10);
    }
    char* mark = out;
    if (!err) err = prepend_path(p, &root, buf, &out);
    if (err >= 0 && out == mark && prepend(&out, buf, "/", 1)) err = -ENAMETOOLONG;
    path_put(&root);
    if (err < 0) return (char*)ERR_PTR(err);
    return out;
}

// The name of p as seen from root: null when root cannot be reached from
// p, the mount tables leave such mounts out.
char* d_path_from_root(const path* p, const path* root, char* buf, int buflen) {
    char* out = buf + buflen;
    int err = prepend(&out, buf, "", 1);
    if (!err && d_unhashed(p->dentry) && !IS_ROOT(p->dentry)) err = prepend(&out, buf, " (deleted)", 10);
    char* mark = out;
    if (!err) err = prepend_path(p, root, buf, &out);
    if (err > 0) return nullptr;
    if (!err && out == mark && prepend(&out, buf, "/", 1)) err = -ENAMETOOLONG;
    if (err < 0) return (char*)ERR_PTR(err);
    return out;
}

// The name of d within its own file system.
char* dentry_path_raw(dentry* d, char* buf, int buflen) {
    char* out = buf + buflen;
    if (prepend(&out, buf, "", 1)) return (char*)ERR_PTR(-ENAMETOOLONG);
    char* mark = out;
    spinlock_guard g(&dcache_lock);
    while (!IS_ROOT(d)) {
        if (prepend(&out, buf, (const char*)d->d_qname.name, (int)d->d_qname.len) || prepend(&out, buf, "/", 1))
            return (char*)ERR_PTR(-ENAMETOOLONG);
        d = d->d_parent_dentry;
    }
    if (out == mark && prepend(&out, buf, "/", 1)) return (char*)ERR_PTR(-ENAMETOOLONG);
    return out;
}

extern "C" long sys_getcwd(char* ubuf, unsigned long size) {
    char* page = (char*)kmalloc(PATH_MAX_BYTES, GFP_KERNEL);
    if (!page) return -ENOMEM;
    path pwd, root;
    get_fs_pwd(current_fs_ctx(), &pwd);
    get_fs_root(current_fs_ctx(), &root);
    long err = -ENOENT;
    if (!d_unhashed(pwd.dentry) || IS_ROOT(pwd.dentry)) {
        char* out = page + PATH_MAX_BYTES;
        prepend(&out, page, "", 1);
        int r = prepend_path(&pwd, &root, page, &out);
        if (r >= 0) {
            if (r == 1) r = prepend(&out, page, "(unreachable)", 13);
            if (out == page + PATH_MAX_BYTES - 1) r = prepend(&out, page, "/", 1);
        }
        if (r < 0) {
            err = r;
        } else {
            unsigned long len = page + PATH_MAX_BYTES - out;
            err = -ERANGE;
            if (len <= size) err = copy_to_user(ubuf, out, len) ? -EFAULT : (long)len;
        }
    }
    path_put(&pwd);
    path_put(&root);
    kfree(page);
    return err;
}
