// Path names of dentries, built backwards from the end of a buffer: from
// the entry up to the task's root or a given root, crossing mounts, or up
// to the root of the entry's own file system; names of pseudo files made
// on demand; and the working-directory call.
#include <orvex/fs_calls.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mount.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern spinlock_t dcache_lock;
extern u32 dcache_rename_seq;

// The text written so far starts at buf; len bytes are still free, -1
// once the text did not fit.
struct name_buffer {
    char* buf;
    int len;
};

static bool name_prepend_char(name_buffer* b, char c) {
    if (b->len <= 0) {
        b->len = -1;
        return false;
    }
    *--b->buf = c;
    b->len--;
    return true;
}

static bool name_prepend(name_buffer* b, const char* s, int n) {
    if (b->len < 0) return false;
    if (n > b->len) {
        // Only the end of the text fits.
        b->buf -= b->len;
        memcpy(b->buf, s + n - b->len, (size_t)b->len);
        b->len = -1;
        return false;
    }
    b->buf -= n;
    b->len -= n;
    memcpy(b->buf, s, (size_t)n);
    return true;
}

// "/name", so that every component of the final text follows a "/".
static bool name_prepend_component(name_buffer* b, const dentry* d) {
    return name_prepend(b, (const char*)d->d_qname.name, (int)READ_ONCE(d->d_qname.len)) &&
           name_prepend_char(b, '/');
}

static char* name_buffer_result(const name_buffer* b) {
    return b->len >= 0 ? b->buf : (char*)ERR_PTR(-ENAMETOOLONG);
}

static inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }

// 0: reached root; 1: the top of a mounted namespace; 2: a tree in no
// namespace or an anonymous one; 3: escaped (an own-parent entry that is
// no mount root).
static int path_name_walk(const path* p, const path* root, name_buffer* b) {
    dentry* d = p->dentry;
    mount* m = p->mnt;
    while (d != root->dentry || m != root->mnt) {
        if (d == m->mnt_root) {
            mount* parent = READ_ONCE(m->mnt_parent);
            if (parent != m) {
                d = READ_ONCE(m->mnt_mountpoint);
                m = parent;
                continue;
            }
            const mount_ns* ns = READ_ONCE(m->mnt_ns);
            return (ns && ns != MNT_NS_INTERNAL && !ns->is_anon) ? 1 : 2;
        }
        if (IS_ROOT(d)) return 3;
        if (!name_prepend_component(b, d)) break;
        d = READ_ONCE(d->d_parent_dentry);
    }
    return 0;
}

static bool rename_seq_changed(u32 seq) { return READ_ONCE(dcache_rename_seq) != seq; }

static u32 rename_seq_sample() {
    u32 s;
    while ((s = READ_ONCE(dcache_rename_seq)) & 1) barrier();
    return s;
}

// Lock-free, checked by the rename and mount sequences; a second attempt
// holds both locks and cannot fail.
static int path_name_build(const path* p, const path* root, name_buffer* b) {
    name_buffer snap = *b;
    rcu_read_lock();
    u32 mseq = mount_seq_begin();
    u32 rseq = rename_seq_sample();
    int r = path_name_walk(p, root, b);
    if (rename_seq_changed(rseq) || mount_seq_retry(mseq)) {
        *b = snap;
        mount_seq_lock();
        {
            spinlock_guard g(&dcache_lock);
            r = path_name_walk(p, root, b);
        }
        mount_seq_unlock();
    }
    rcu_read_unlock();
    if (r == 3) *b = snap;
    if (b->buf == snap.buf) name_prepend_char(b, '/');
    return r;
}

char* d_path(const path* p, char* buf, int buflen) {
    dentry* d = p->dentry;
    if (d->d_ops && d->d_ops->dname && (!IS_ROOT(d) || d != p->mnt->mnt_root)) return d->d_ops->dname(d, buf, buflen);
    path root;
    get_fs_root(current_fs_ctx(), &root);
    name_buffer b = {buf + buflen, buflen};
    if (d_unlinked(d))
        name_prepend(&b, " (deleted)", 11);
    else
        name_prepend(&b, "", 1);
    path_name_build(p, &root, &b);
    path_put(&root);
    return name_buffer_result(&b);
}

// Null when p is not below root: the mount tables leave such mounts out.
char* d_path_under_root(const path* p, const path* root, char* buf, int buflen) {
    name_buffer b = {buf + buflen, buflen};
    name_prepend(&b, "", 1);
    if (path_name_build(p, root, &b) != 0) return nullptr;
    return name_buffer_result(&b);
}

static void dentry_name_walk(dentry* d, name_buffer* b) {
    while (!IS_ROOT(d)) {
        if (!name_prepend_component(b, d)) break;
        d = READ_ONCE(d->d_parent_dentry);
    }
}

static char* dentry_name_build(dentry* d, name_buffer* b) {
    name_buffer snap = *b;
    rcu_read_lock();
    u32 rseq = rename_seq_sample();
    dentry_name_walk(d, b);
    if (rename_seq_changed(rseq)) {
        *b = snap;
        spinlock_guard g(&dcache_lock);
        dentry_name_walk(d, b);
    }
    rcu_read_unlock();
    if (b->buf == snap.buf) name_prepend_char(b, '/');
    return name_buffer_result(b);
}

char* dentry_path_raw(dentry* d, char* buf, int buflen) {
    name_buffer b = {buf + buflen, buflen};
    name_prepend(&b, "", 1);
    return dentry_name_build(d, &b);
}

char* dentry_path_marked(dentry* d, char* buf, int buflen) {
    name_buffer b = {buf + buflen, buflen};
    if (d_unlinked(d))
        name_prepend(&b, "//deleted", 10);
    else
        name_prepend(&b, "", 1);
    return dentry_name_build(d, &b);
}

char* pseudo_dname_deleted(dentry* d, char* buf, int buflen) {
    name_buffer b = {buf + buflen, buflen};
    name_prepend(&b, " (deleted)", 11);
    name_prepend(&b, (const char*)d->d_qname.name, (int)d->d_qname.len);
    name_prepend_char(&b, '/');
    return name_buffer_result(&b);
}

char* pseudo_dentry_name_format(char* buf, int buflen, const char* fmt, ...) {
    char tmp[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(tmp, sizeof(tmp), fmt, args) + 1;
    va_end(args);
    if (n >= (int)sizeof(tmp) || n > buflen) return (char*)ERR_PTR(-ENAMETOOLONG);
    char* out = buf + buflen - n;
    memcpy(out, tmp, (size_t)n);
    return out;
}

extern "C" long sys_getcwd(user_ptr<char> ubuf, unsigned long size) {
    char* page = (char*)kmalloc(PATH_MAX_BYTES, GFP_KERNEL);
    if (!page) return -ENOMEM;
    // Both read together, so that a concurrent chroot cannot split them.
    task_fs_ctx* fs = current_fs_ctx();
    path pwd, root;
    {
        spinlock_guard g(&fs->lock);
        pwd = fs->cwd;
        root = fs->root;
        path_get(&pwd);
        path_get(&root);
    }
    long err;
    if (d_unlinked(pwd.dentry)) {
        err = -ENOENT;
    } else {
        name_buffer b = {page + PATH_MAX_BYTES, PATH_MAX_BYTES};
        name_prepend(&b, "", 1);
        if (path_name_build(&pwd, &root, &b) != 0) name_prepend(&b, "(unreachable)", 13);
        if (b.len < 0) {
            err = -ENAMETOOLONG;
        } else {
            unsigned long len = PATH_MAX_BYTES - b.len;
            err = len > size ? -ERANGE : copy_to_user(ubuf, b.buf, len) ? -EFAULT : (long)len;
        }
    }
    path_put(&pwd);
    path_put(&root);
    kfree(page);
    return err;
}
