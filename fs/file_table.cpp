// Open-file records: allocation under the file-max limit, references, and
// the final release in its fixed order, now or from the delayed worker.
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/fasync.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/mount.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/mmzone.h>
#include <orvex/sysctl.h>
#include <orvex/init.h>
#include <orvex/workqueue.h>


s64 nr_files;
struct files_stat_struct {
    unsigned long nr_files, nr_free_files, max_files;
};
files_stat_struct files_stat = {0, 0, 8192};
static unsigned long files_max_reported;
static kmem_cache* filp_cachep;
static kmem_cache* bfilp_cachep;

// A backing file: the real file underneath, and the path users are shown.
struct backing_file {
    file f;
    path shown_path;
};
static delayed_work_item delayed_fput_work;
static void fput_delayed_worker(work_item*);

unsigned long files_max_get() { return files_stat.max_files; }

// The limit is one file per 10 KiB of the memory left once what start-up
// has taken is counted half again, and never below 8192.
static void files_max_init() {
    unsigned long pages = totalram_pages(), free = nr_free_pages();
    unsigned long used = pages > free ? pages - free : 0;
    unsigned long reserve = min(used * 3 / 2, pages ? pages - 1 : 0);
    unsigned long n = (pages - reserve) * 4 / 10;
    files_stat.max_files = n < 8192 ? 8192 : n;
}

void files_init() {
    // Its own cache: merged into another of its size (the boot caches are
    // among them) it could lose the per-processor sheaves that every open
    // and last close allocate and free through.
    filp_cachep = kmem_cache_create("filp", sizeof(file), 8, SLAB_NO_MERGE, nullptr);
    bfilp_cachep = kmem_cache_create("bfilp", sizeof(backing_file), 8, 0, nullptr);
    INIT_DELAYED_WORK(&delayed_fput_work, fput_delayed_worker);
    files_max_init();
}

// "file-nr": the count (refreshed at each read), 0 free, the maximum.
static int file_nr_sysctl(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    files_stat.nr_files = nr_files < 0 ? 0 : (unsigned long)nr_files;
    return proc_doulongvec_minmax(t, write, buf, lenp, ppos);
}

static unsigned long files_max_ceiling = 0x7fffffff;
static unsigned long files_max_floor = 0;
static const ctl_table files_sysctls[] = {
    {"file-nr", &files_stat, 3 * sizeof(unsigned long), 0444, file_nr_sysctl, nullptr, nullptr, nullptr},
    {"file-max", &files_stat.max_files, sizeof(unsigned long), 0644, proc_doulongvec_minmax, &files_max_floor,
     &files_max_ceiling, nullptr},
};

static int __init files_sysctls_init() {
    sysctl_register_or_warn("fs", files_sysctls, "files_sysctls", 2);
    return 0;
}
fs_initcall(files_sysctls_init);

static void file_init_fields(file* f, unsigned flags, const cred* c) {
    fs_record_clear(f);
    f->mode = ((flags + 1) & 3) | FM_NOTIFY_NOPERM;
    f->open_flags = flags;
    f->cred = get_cred(c);
    mutex_init(&f->pos_lock);
    atomic_set(&f->ref.refcnt, 0);
}

file* file_alloc_empty(unsigned flags, const cred* c) {
    if ((unsigned long)nr_files >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        unsigned long n = nr_files < 0 ? 0 : (unsigned long)nr_files;
        if (n >= files_stat.max_files) {
            if (n > files_max_reported) {
                printk(KERN_INFO "VFS: file-max limit %lu reached\n", files_stat.max_files);
                files_max_reported = n;
            }
            return (file*)ERR_PTR(-ENFILE);
        }
    }
    file* f = (file*)kmem_cache_alloc(filp_cachep, GFP_KERNEL);
    if (!f) return (file*)ERR_PTR(-ENOMEM);
    file_init_fields(f, flags, c);
    irq_save_guard g;
    nr_files++;
    return f;
}

file* file_alloc_empty_uncounted(unsigned flags, const cred* c) {
    file* f = (file*)kmem_cache_alloc(filp_cachep, GFP_KERNEL);
    if (!f) return (file*)ERR_PTR(-ENOMEM);
    file_init_fields(f, flags, c);
    f->mode |= FM_UNCOUNTED;
    return f;
}

file* backing_file_alloc_empty(unsigned flags, const cred* c) {
    backing_file* b = (backing_file*)kmem_cache_alloc(bfilp_cachep, GFP_KERNEL);
    if (!b) return (file*)ERR_PTR(-ENOMEM);
    file_init_fields(&b->f, flags, c);
    b->shown_path = {};
    b->f.mode |= FM_BACKING | FM_UNCOUNTED;
    return &b->f;
}

path* backing_file_shown_path(file* f) { return &container_of(f, backing_file, f)->shown_path; }

// The caller's references on the path pass to the file.
void backing_file_set_shown_path(file* f, const path* p) { *backing_file_shown_path(f) = *p; }

static inline __attribute__((always_inline)) void file_free_record(file* f) {
    if (!(f->mode & FM_UNCOUNTED)) {
        irq_save_guard g;
        nr_files--;
    }
    cred_put(f->cred);
    if (f->mode & FM_BACKING) {
        backing_file* b = container_of(f, backing_file, f);
        if (b->shown_path.dentry) path_put(&b->shown_path);
        kmem_cache_free(bfilp_cachep, b);
        return;
    }
    kmem_cache_free(filp_cachep, f);
}

void file_set_path_and_ops(file* f, const path* p, const file_ops* fops) {
    f->path = *p;
    f->inode = p->dentry->d_inode_ref;
    f->mapping = f->inode->i_mapping;
    f->wb_err_seen = errseq_sample(&f->mapping->wb_err);
    f->sb_err_seen = errseq_sample(&f->inode->i_sb->s_wb_err);
    if (fops->seek) f->mode |= FM_SEEK;
    if ((f->mode & FM_READ) && (fops->read || fops->read_iter)) f->mode |= FM_CAN_READ;
    if ((f->mode & FM_WRITE) && (fops->write || fops->write_iter)) f->mode |= FM_CAN_WRITE;
    f->io_flags = 0;
    if (f->open_flags & O_APPEND) f->io_flags |= IOF_APPEND;
    if (f->open_flags & O_DIRECT) f->io_flags |= IOF_DIRECT;
    if (f->open_flags & O_DSYNC) f->io_flags |= IOF_DSYNC;
    if (f->open_flags & __O_SYNC) f->io_flags |= IOF_SYNC;
    f->ops = fops;
    f->mode |= FM_OPENED;
    if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ) atomic_inc(&f->inode->i_readers);
}

// A path for a file that no walk reaches: a pseudo dentry of the mount's
// super block bound to the inode (which takes over the caller's reference).
int pseudo_path_alloc(const char* name, inode* i, mount* m, path* out) {
    if (S_ISDIR(i->i_mode)) {
        WARN_ONCE(1, "pseudo file for a directory\n");
        return -EINVAL;
    }
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    dentry* d = dentry_alloc_pseudo(m->mnt_sb, &q);
    if (!d) return -ENOMEM;
    *out = {mntget(m), d};
    d_instantiate(d, i);
    return 0;
}

static file* pseudo_file_open(inode* i, mount* m, const char* name, unsigned flags, const file_ops* fops,
                              bool counted) {
    path p;
    int err = pseudo_path_alloc(name, i, m, &p);
    if (err) return (file*)ERR_PTR(err);
    file* f = counted ? file_alloc_empty(flags, current_cred()) : file_alloc_empty_uncounted(flags, current_cred());
    if (IS_ERR(f)) {
        // The caller keeps its inode reference on failure.
        ihold(i);
        path_put(&p);
        return f;
    }
    file_set_path_and_ops(f, &p, fops);
    f->mode = (f->mode & ~(FM_NOTIFY_NONE | FM_NOTIFY_NOPERM)) | FM_NOTIFY_NONE;
    return f;
}

file* alloc_file_pseudo(inode* i, mount* m, const char* name, unsigned flags, const file_ops* fops) {
    return pseudo_file_open(i, m, name, flags, fops, true);
}

file* alloc_file_pseudo_uncounted(inode* i, mount* m, const char* name, unsigned flags, const file_ops* fops) {
    return pseudo_file_open(i, m, name, flags, fops, false);
}

// A second file on the same path and page cache with other operations.
file* file_clone_with_ops(file* base, unsigned flags, const file_ops* fops) {
    file* f = file_alloc_empty(flags, current_cred());
    if (IS_ERR(f)) return f;
    path_get(&base->path);
    file_set_path_and_ops(f, &base->path, fops);
    f->mapping = base->mapping;
    return f;
}

void file_ref_inc(file* f) {
    if (atomic_fetch_add(1, &f->ref.refcnt) < 0) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "file_ref_inc() on a released file reference\n");
        warned = true;
    }
}

bool file_ref_get(file_ref* r) {
    int old = atomic_fetch_add(1, &r->refcnt);
    if (old + 1 >= 0) return true;
    atomic_set(&r->refcnt, (int)0xE0000000);
    return false;
}

// A reference through a file pointer other threads may clear or change:
// -EAGAIN when the file died or moved meanwhile.
file* file_get_rcu_once(file** slot) {
    rcu_read_lock();
    file* f = READ_ONCE(*slot);
    if (f) {
        if (!file_ref_get(&f->ref)) {
            f = (file*)ERR_PTR(-EAGAIN);
        } else if (READ_ONCE(*slot) != f) {
            fput(f);
            f = (file*)ERR_PTR(-EAGAIN);
        }
    }
    rcu_read_unlock();
    return f;
}

file* file_get_rcu(file** slot) {
    for (;;) {
        file* f = file_get_rcu_once(slot);
        if (f != (file*)ERR_PTR(-EAGAIN)) return f;
    }
}

file* file_get_active(file** slot) {
    file* f = file_get_rcu_once(slot);
    return IS_ERR(f) ? nullptr : f;
}

// Drops one reference; true when it was the last.
static bool file_ref_put(file_ref* r) {
    preempt_guard g;
    int v = atomic_fetch_add(-1, &r->refcnt) - 1;
    if (v >= 0) return false;
    if ((u32)v == 0xFFFFFFFFu) return atomic_cmpxchg(&r->refcnt, -1, (int)0xE0000000) == -1;
    if ((u32)v >= 0xC0000000u) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "imbalanced put on file reference count\n");
        warned = true;
        atomic_set(&r->refcnt, (int)0xE0000000);
    } else {
        atomic_set(&r->refcnt, (int)0xA0000000);
    }
    return false;
}

// The body is in line in the synchronous put of a close.
static inline __attribute__((always_inline)) void file_final_release_body(file* f) {
    if (!(f->mode & FM_OPENED)) {
        file_free_record(f);
        return;
    }
    dentry* d = f->path.dentry;
    mount* m = f->path.mnt;
    inode* i = f->inode;
    if ((f->open_flags & FASYNC) && f->ops->fasync) f->ops->fasync(-1, f, 0);
    // Owner records, watchers and lock contexts are rare: the calls that
    // release them are skipped when there is none.
    if (READ_ONCE(f->owner)) file_f_owner_release(f);
    if (d && notify_sb_watched(d->d_super)) fsnotify_close(f);
    if (f->epoll_links) epoll_release_watched_file(f);
    if (READ_ONCE(i->i_op_flags) & INODE_OPF_HAS_LOCKS) file_locks_drop_all(f);
    if (f->ops->release) f->ops->release(i, f);
    if (S_ISCHR(i->i_mode) && i->i_special && !(f->mode & FM_PATH)) cdev_put((cdev*)i->i_special);
    if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ)
        atomic_add(-1, &i->i_readers);
    else if (f->mode & FM_WRITER) {
        atomic_add(-1, &i->i_writers);
        mnt_put_write_access(m);
        if (f->mode & FM_BACKING) mnt_put_write_access(backing_file_shown_path(f)->mnt);
    }
    // The detached tree of an open_tree or fsmount file goes with its last file.
    if (f->mode & FM_NEED_UNMOUNT) mount_dissolve_anon(m);
    dput(d);
    mntput(m);
    file_free_record(f);
}

static void file_final_release(file* f) { file_final_release_body(f); }

// Files whose final release waits for the worker: the last reference went
// in interrupt context, or under a lock the release may need.
static file* delayed_fput_list;
static void fput_delayed_worker(work_item*) {
    file* list;
    {
        irq_save_guard g;
        list = delayed_fput_list;
        delayed_fput_list = nullptr;
    }
    while (list) {
        file* next = list->release_link.next;
        file_final_release(list);
        list = next;
    }
}

static void fput_queue_delayed(file* f) {
    bool was_empty;
    {
        irq_save_guard g;
        was_empty = delayed_fput_list == nullptr;
        f->release_link.next = delayed_fput_list;
        delayed_fput_list = f;
    }
    if (was_empty) schedule_delayed_work(&delayed_fput_work, 1);
}

extern "C" int task_work_queue_callback(task_struct* t, task_work_entry* e, int mode);

// The task-work link shares the union with the delayed-release link.
static_assert(sizeof(((file*)nullptr)->release_link) == sizeof(task_work_entry));
static task_work_entry* file_task_work(file* f) { return (task_work_entry*)&f->release_link; }

static void fput_task_work_callback(task_work_entry* w) {
    file_final_release(container_of((decltype(file::release_link)*)w, file, release_link));
}

// The final release runs when the dropping task next returns to user mode
// (or at its exit), outside whatever locks its caller holds; from
// interrupts, kernel threads and exiting tasks it waits for the worker.
// A task without a user address space yet (the init task before its first
// program) has no return to user mode to wait for: its release runs at
// once, in its own context (its callers that hold locks the release may
// need use fput_deferred).
static void fput_defer(file* f) {
    if (!(f->mode & (FM_OPENED | FM_BACKING))) {
        file_free_record(f);
        return;
    }
    if (in_interrupt() || (current->process_flags & PF_KTHREAD)) {
        fput_queue_delayed(f);
        return;
    }
    if (!current->mm) {
        file_final_release(f);
        return;
    }
    task_work_entry* w = file_task_work(f);
    w->func = fput_task_work_callback;
    if (task_work_queue_callback(current, w, 1)) fput_queue_delayed(f);
}

void fput_deferred(file* f) {
    if (!file_ref_put(&f->ref)) return;
    if (!(f->mode & (FM_OPENED | FM_BACKING)))
        file_free_record(f);
    else
        fput_queue_delayed(f);
}

void fput(file* f) {
    if (file_ref_put(&f->ref)) fput_defer(f);
}

void __fput_sync(file* f) {
    if (file_ref_put(&f->ref)) file_final_release(f);
}

static bool file_ref_put_close(file_ref* r) {
    if (atomic_read(&r->refcnt) == 0 && atomic_cmpxchg(&r->refcnt, 0, (int)0xE0000000) == 0) return true;
    return file_ref_put(r);
}

void fput_at_close_sync(file* f) {
    if (file_ref_put_close(&f->ref)) file_final_release_body(f);
}

void fput_at_close(file* f) {
    if (file_ref_put_close(&f->ref)) fput_defer(f);
}

void fput_flush_delayed() {
    fput_delayed_worker(nullptr);
    flush_delayed_work(&delayed_fput_work);
}
