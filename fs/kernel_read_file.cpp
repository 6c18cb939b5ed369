// Whole-file reading for kernel users: a file read into kernel memory
// with writers held off for the duration.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>

long file_read_into_kernel(file* f, s64 offset, void** buf, size_t size, size_t* file_size, int id) {
    (void)id;
    if (offset && (!*buf || !file_size)) return -EINVAL;
    inode* i = f->inode;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    int w = atomic_read(&i->i_writers);
    do {
        if (w > 0) return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&i->i_writers, &w, w - 1));
    long ret;
    void* allocated = nullptr;
    s64 isize = i->i_size;
    bool whole;
    size_t copied = 0;
    s64 pos = offset;
    if (isize > 0x7fffffff) {
        ret = -EFBIG;
        goto out;
    }
    if (isize <= 0) {
        ret = -EINVAL;
        goto out;
    }
    whole = offset == 0 && (size_t)isize <= size;
    if (file_size)
        *file_size = (size_t)isize;
    else if ((size_t)isize > size) {
        ret = -EFBIG;
        goto out;
    }
    if (!*buf) {
        *buf = allocated = vmalloc((unsigned long)isize);
        if (!*buf) {
            ret = -ENOMEM;
            goto out;
        }
    }
    while (copied < size) {
        size_t want = min(size - copied, (size_t)(isize - pos));
        if (!want) break;
        long r = kernel_read(f, (char*)*buf + copied, want, &pos);
        if (r < 0) {
            ret = r;
            goto out;
        }
        if (r == 0) break;
        copied += r;
    }
    ret = (whole && pos != isize) ? -EIO : (long)copied;
out:
    if (ret < 0 && allocated) {
        vfree(allocated);
        *buf = nullptr;
    }
    atomic_add(1, &i->i_writers);
    return ret;
}

long kernel_read_file_from_path(const char* name, s64 offset, void** buf, size_t size, size_t* file_size, int id) {
    if (!name || !*name) return -EINVAL;
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    long ret = file_read_into_kernel(f, offset, buf, size, file_size, id);
    fput(f);
    return ret;
}

// Names relative to the initial task's root, whatever the caller's is.
long file_read_into_kernel_initns(const char* name, s64 offset, void** buf, size_t size, size_t* file_size, int id) {
    if (!name || !*name) return -EINVAL;
    path root;
    get_fs_root(&init_fs_ctx, &root);
    pathname* pn = pathname_from_kernel(name);
    path p;
    long ret = pathname_lookup(AT_FDCWD, pn, PW_FOLLOW, &p, &root);
    pathname_put(pn);
    path_put(&root);
    if (ret) return ret;
    file* f = S_ISDIR(p.dentry->d_inode_ref->i_mode) ? (file*)ERR_PTR(-EISDIR) : dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f)) return PTR_ERR(f);
    ret = file_read_into_kernel(f, offset, buf, size, file_size, id);
    fput(f);
    return ret;
}
