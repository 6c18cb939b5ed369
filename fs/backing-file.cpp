// Backing files: a stacking file system opens lower files through these
// and passes its reads, writes, splices and mappings on to them, on its own
// credentials; asynchronous requests complete through a clone.
#include <orvex/backing-file.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/map_desc.h>
#include <orvex/mm_area.h>
#include <orvex/refcount.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

// An asynchronous request passed down: the clone the lower file completes,
// shared by the submitter and the completion.
struct backing_aio {
    io_cb cb;
    refcount_t ref;
    io_cb* orig;
    void (*end_write)(io_cb* cb, long res);
    work_item work;
    long res;
};

// Made by the first asynchronous request: most systems never stack file
// systems and spend no memory on it.
static kmem_cache* backing_aio_cachep;

static kmem_cache* backing_aio_cache() {
    kmem_cache* c = __atomic_load_n(&backing_aio_cachep, __ATOMIC_ACQUIRE);
    if (c) return c;
    c = kmem_cache_create("backing_aio", sizeof(backing_aio), 8, 0, nullptr);
    if (!c) return nullptr;
    kmem_cache* expected = nullptr;
    if (!__atomic_compare_exchange_n(&backing_aio_cachep, &expected, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        kmem_cache_destroy(c);
        c = expected;
    }
    return c;
}

const cred* backing_creds_swap(const cred* c) {
    const cred* old = current->cred;
    current->cred = c;
    return old;
}

file* backing_file_open(const path* user_path, unsigned flags, const path* real_path, const cred* c) {
    file* f = backing_file_alloc_empty(flags, c);
    if (IS_ERR(f)) return f;
    path_get(user_path);
    backing_file_set_shown_path(f, user_path);
    int err = vfs_open_path(real_path, f);
    if (err) {
        fput(f);
        return (file*)ERR_PTR(err);
    }
    return f;
}

file* backing_tmpfile_open(const path* user_path, unsigned flags, const path* real_parent, u16 mode, const cred* c) {
    file* f = backing_file_alloc_empty(flags, c);
    if (IS_ERR(f)) return f;
    path_get(user_path);
    backing_file_set_shown_path(f, user_path);
    int err = tmpfile_create_open(real_parent, f, mode);
    if (err) {
        fput(f);
        return (file*)ERR_PTR(err);
    }
    return f;
}

static bool is_backing_file(file* f) { return !WARN_ON_ONCE(!(f->mode & FM_BACKING)); }

static void backing_aio_put(backing_aio* aio) {
    if (!refcount_dec_and_test(&aio->ref)) return;
    fput(aio->cb.ki_filp);
    kmem_cache_free(backing_aio_cachep, aio);
}

static void backing_aio_finish(backing_aio* aio, long res) {
    io_cb* orig = aio->orig;
    orig->ki_pos = aio->cb.ki_pos;
    if (aio->end_write) aio->end_write(orig, res);
    backing_aio_put(aio);
}

static void backing_aio_done(io_cb* cb, long res) {
    backing_aio* aio = container_of(cb, backing_aio, cb);
    io_cb* orig = aio->orig;
    if (cb->ki_flags & IOF_WRITE) file_write_end(cb->ki_filp);
    backing_aio_finish(aio, res);
    orig->ki_complete(orig, res);
}

static void backing_aio_complete_work(work_item* w) {
    backing_aio* aio = container_of(w, backing_aio, work);
    backing_aio_done(&aio->cb, aio->res);
}

// Write completions run on the super block's completion queue, so that
// size and time updates of the upper file are serialised.
static void backing_aio_defer_done(io_cb* cb, long res) {
    backing_aio* aio = container_of(cb, backing_aio, cb);
    aio->res = res;
    INIT_WORK(&aio->work, backing_aio_complete_work);
    queue_work((workqueue_struct*)aio->orig->ki_filp->inode->i_sb->s_dio_done_wq, &aio->work);
}

// The completion queue of the super block a write's completion runs on:
// the one of the caller's file, which may sit on another file system than
// the lower file.
static long completion_queue_ready(super_block* sb) { return sb->s_dio_done_wq ? 0 : sb_init_dio_done_wq(sb); }

static backing_aio* backing_aio_clone(file* f, io_cb* orig, u32 flags, void (*done)(io_cb*, long)) {
    kmem_cache* cache = backing_aio_cache();
    auto* aio = cache ? (backing_aio*)kmem_cache_zalloc(cache, GFP_KERNEL) : nullptr;
    if (!aio) return nullptr;
    aio->orig = orig;
    aio->cb.ki_filp = get_file(f);
    aio->cb.ki_pos = orig->ki_pos;
    aio->cb.ki_flags = flags;
    aio->cb.ki_complete = done;
    refcount_set(&aio->ref, 2);
    return aio;
}

long backing_file_read_iter(file* f, iov_iter* it, io_cb* cb, u32 flags, const backing_io_ctx* ctx) {
    if (!is_backing_file(f)) return -EIO;
    if (!iov_iter_count(it)) return 0;
    if ((cb->ki_flags & IOF_DIRECT) && !(f->mode & FM_CAN_DIRECT)) return -EINVAL;
    const cred* old = backing_creds_swap(ctx->cred);
    long ret;
    if (!cb->ki_complete) {
        ret = vfs_iter_read_pos(f, it, &cb->ki_pos, flags & 0x1f);
    } else if (backing_aio* aio = backing_aio_clone(f, cb, cb->ki_flags, backing_aio_done)) {
        ret = vfs_iocb_iter_read(f, &aio->cb, it);
        backing_aio_put(aio);
        if (ret != -EIOCBQUEUED) backing_aio_finish(aio, ret);
    } else {
        ret = -ENOMEM;
    }
    backing_creds_swap(old);
    if (ctx->accessed) ctx->accessed(cb->ki_filp);
    return ret;
}

long backing_file_write_iter(file* f, iov_iter* it, io_cb* cb, u32 flags, const backing_io_ctx* ctx) {
    if (!is_backing_file(f)) return -EIO;
    if (!iov_iter_count(it)) return 0;
    int err = file_remove_privs(cb->ki_filp);
    if (err) return err;
    if ((cb->ki_flags & IOF_DIRECT) && !(f->mode & FM_CAN_DIRECT)) return -EINVAL;
    const cred* old = backing_creds_swap(ctx->cred);
    long ret;
    if (!cb->ki_complete) {
        file_write_begin(f);
        ret = vfs_iter_write_pos(f, it, &cb->ki_pos, flags & 0x1f);
        file_write_end(f);
        if (ctx->end_write) ctx->end_write(cb, ret);
    } else if ((ret = completion_queue_ready(cb->ki_filp->inode->i_sb))) {
        // no queue for the completion
    } else if (backing_aio* aio = backing_aio_clone(f, cb, flags, backing_aio_defer_done)) {
        aio->end_write = ctx->end_write;
        // The freeze protection is held until the write completes.
        aio->cb.ki_flags &= ~IOF_WRITE;
        if (S_ISREG(f->inode->i_mode)) {
            aio->cb.ki_flags |= IOF_WRITE;
            file_write_begin(f);
        }
        ret = vfs_iocb_iter_write(f, &aio->cb, it);
        backing_aio_put(aio);
        if (ret != -EIOCBQUEUED) {
            if (aio->cb.ki_flags & IOF_WRITE) file_write_end(f);
            backing_aio_finish(aio, ret);
        }
    } else {
        ret = -ENOMEM;
    }
    backing_creds_swap(old);
    return ret;
}

long backing_file_splice_read(file* f, io_cb* cb, void* pipe, size_t len, unsigned flags, const backing_io_ctx* ctx) {
    if (!is_backing_file(f)) return -EIO;
    const cred* old = backing_creds_swap(ctx->cred);
    long ret = file_splice_read_checked(f, &cb->ki_pos, (pipe_info*)pipe, len, flags);
    backing_creds_swap(old);
    if (ctx->accessed) ctx->accessed(cb->ki_filp);
    return ret;
}

long backing_file_splice_write(void* pipe, file* f, io_cb* cb, size_t len, unsigned flags, const backing_io_ctx* ctx) {
    if (!is_backing_file(f)) return -EIO;
    if (!f->ops->splice_write) return -EINVAL;
    int err = file_remove_privs(cb->ki_filp);
    if (err) return err;
    const cred* old = backing_creds_swap(ctx->cred);
    file_write_begin(f);
    long ret = f->ops->splice_write(pipe, f, &cb->ki_pos, len, flags);
    file_write_end(f);
    backing_creds_swap(old);
    if (ctx->end_write) ctx->end_write(cb, ret);
    return ret;
}

int backing_file_mmap(file* f, vm_area_struct* vma, const backing_io_ctx* ctx) {
    if (!is_backing_file(f)) return -EIO;
    if (!f->ops->mmap && !f->ops->mmap_setup) return -ENODEV;
    if (WARN_ON_ONCE(f->ops->mmap && f->ops->mmap_setup)) return -ENODEV;
    file* user_file = vma->vm_file;
    // The area holds the lower file from now on; the caller still holds
    // the user's.
    vma_replace_file(vma, f);
    const cred* old = backing_creds_swap(ctx->cred);
    int ret = f->ops->mmap ? f->ops->mmap(f, vma) : vma_run_mmap_prepare(f, vma);
    backing_creds_swap(old);
    if (ctx->accessed) ctx->accessed(user_file);
    return ret;
}
