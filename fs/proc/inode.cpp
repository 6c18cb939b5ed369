// Inodes of /proc entries and the guarded file operations through which
// every call reaches an entry that may be removed at any moment.
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>

static kmem_cache* proc_inode_cachep;
static kmem_cache* pde_opener_cachep;

struct pde_opener {
    list_head lh;
    file* f;
    bool closing;
    completion* c;
};

void proc_inode_caches_init() {
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 8, 0, nullptr);
    pde_opener_cachep = kmem_cache_create("pde_opener", sizeof(pde_opener), 8, 0, nullptr);
}

inode* proc_inode_alloc(super_block*) {
    proc_inode_info* pi = (proc_inode_info*)kmem_cache_zalloc(proc_inode_cachep, GFP_KERNEL);
    if (!pi) return nullptr;
    INIT_LIST_HEAD(&pi->sibling_inodes);
    return &pi->vfs_inode;
}

void proc_inode_free(inode* i) {
    proc_inode_info* pi = PROC_I(i);
    if (pi->pde) proc_entry_put(pi->pde);
    if (pi->pid) put_pid(pi->pid);
    kmem_cache_free(proc_inode_cachep, pi);
}

void proc_sysctl_evict_inode(inode* i);
void proc_pid_inode_unlink(inode* i);

void proc_inode_evict(inode* i) {
    truncate_inode_pages(&i->i_own_mapping, 0);
    clear_inode(i);
    if (PROC_I(i)->pid) proc_pid_inode_unlink(i);
    proc_sysctl_evict_inode(i);
}

// Drops the cached names of every inode on a list (of one sysctl table):
// each inode is held while the lock is dropped to invalidate its names.
void proc_invalidate_inode_list(list_head* inodes, spinlock_t* lock) {
    spin_lock(lock);
    while (!list_empty(inodes)) {
        proc_inode_info* pi = list_first_entry(inodes, proc_inode_info, sibling_inodes);
        list_del_init(&pi->sibling_inodes);
        inode* i = igrab(&pi->vfs_inode);
        spin_unlock(lock);
        if (i) {
            d_invalidate_aliases(i);
            iput(i);
        }
        spin_lock(lock);
    }
    spin_unlock(lock);
}

// The in-use guard.
static bool use_pde(proc_dir_entry* de) {
    int v = atomic_read(&de->in_use);
    for (;;) {
        if (v < 0) return false;
        if (atomic_try_cmpxchg(&de->in_use, &v, v + 1)) return true;
    }
}

static void unuse_pde(proc_dir_entry* de) {
    if (atomic_dec_return(&de->in_use) == PDE_REMOVAL_BIAS) complete(de->pde_unload_completion);
}

// Entered with the openers lock held; returns with it dropped.
static void proc_opener_close(proc_dir_entry* de, pde_opener* op) {
    if (op->closing) {
        completion c;
        init_completion(&c);
        op->c = &c;
        spin_unlock(&de->pde_unload_lock);
        wait_for_completion(&c);
        return;
    }
    op->closing = true;
    spin_unlock(&de->pde_unload_lock);
    file* f = op->f;
    de->proc_ops->proc_release(f->inode, f);
    spin_lock(&de->pde_unload_lock);
    list_del(&op->lh);
    completion* c = op->c;
    spin_unlock(&de->pde_unload_lock);
    if (c) complete(c);
    kmem_cache_free(pde_opener_cachep, op);
}

void proc_entry_drain(proc_dir_entry* de) {
    completion c;
    init_completion(&c);
    de->pde_unload_completion = &c;
    if (atomic_fetch_add(PDE_REMOVAL_BIAS, &de->in_use) != 0) wait_for_completion(&c);
    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        pde_opener* op = list_first_entry(&de->pde_openers, pde_opener, lh);
        proc_opener_close(de, op);
        spin_lock(&de->pde_unload_lock);
    }
    spin_unlock(&de->pde_unload_lock);
}

// Runs one call of the entry's operations inside the guard; permanent
// entries skip it.
template <typename F, typename R>
static R guarded(proc_dir_entry* de, R gone, F call) {
    if (pde_is_permanent(de)) return call();
    if (!use_pde(de)) return gone;
    R r = call();
    unuse_pde(de);
    return r;
}

static s64 proc_guard_lseek(file* f, s64 off, int whence) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, (s64)-EINVAL, [&] { return de->proc_ops->proc_lseek(f, off, whence); });
}

static long proc_guard_read_iter(io_cb* cb, iov_iter* it) {
    proc_dir_entry* de = PDE(cb->ki_filp->inode);
    return guarded(de, (long)-EIO, [&] { return de->proc_ops->proc_read_iter(cb, it); });
}

static long proc_guard_read(file* f, user_ptr<char> buf, size_t n, s64* pos) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, (long)-EIO, [&] {
        return de->proc_ops->proc_read ? de->proc_ops->proc_read(f, buf, n, pos) : (long)-EIO;
    });
}

static long proc_guard_write(file* f, user_ptr<const char> buf, size_t n, s64* pos) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, (long)-EIO, [&] {
        return de->proc_ops->proc_write ? de->proc_ops->proc_write(f, buf, n, pos) : (long)-EIO;
    });
}

static u32 proc_guard_poll(file* f, poll_table* pt) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, (u32)0x145, [&] { return de->proc_ops->proc_poll ? de->proc_ops->proc_poll(f, pt) : 0x145u; });
}

static long proc_guard_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, (long)-ENOTTY, [&] {
        return de->proc_ops->proc_ioctl ? de->proc_ops->proc_ioctl(f, cmd, arg) : (long)-ENOTTY;
    });
}

static int proc_guard_mmap(file* f, vm_area_struct* vma) {
    proc_dir_entry* de = PDE(f->inode);
    return guarded(de, -EIO, [&] { return de->proc_ops->proc_mmap ? de->proc_ops->proc_mmap(f, vma) : -EIO; });
}

static int proc_guard_open(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    if (!(de->flags & PROC_ENTRY_F_SEEKABLE)) f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    const proc_entry_ops* ops = de->proc_ops;
    if (pde_is_permanent(de)) return ops->proc_open ? ops->proc_open(i, f) : 0;
    if (!use_pde(de)) return -ENOENT;
    pde_opener* op = nullptr;
    int rv = 0;
    if (ops->proc_release) {
        op = (pde_opener*)kmem_cache_alloc(pde_opener_cachep, GFP_KERNEL);
        if (!op) {
            unuse_pde(de);
            return -ENOMEM;
        }
    }
    if (ops->proc_open) rv = ops->proc_open(i, f);
    if (op) {
        if (!rv) {
            op->f = f;
            op->closing = false;
            op->c = nullptr;
            spin_lock(&de->pde_unload_lock);
            list_add(&op->lh, &de->pde_openers);
            spin_unlock(&de->pde_unload_lock);
        } else {
            kmem_cache_free(pde_opener_cachep, op);
        }
    }
    unuse_pde(de);
    return rv;
}

static int proc_guard_release(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    if (pde_is_permanent(de)) return de->proc_ops->proc_release ? de->proc_ops->proc_release(i, f) : 0;
    spin_lock(&de->pde_unload_lock);
    pde_opener* op;
    list_for_each_entry(op, &de->pde_openers, lh) {
        if (op->f == f) {
            proc_opener_close(de, op);
            return 0;
        }
    }
    spin_unlock(&de->pde_unload_lock);
    return 0;
}

const file_ops proc_guard_iter_fops = {
    .seek = proc_guard_lseek,
    .write = proc_guard_write,
    .read_iter = proc_guard_read_iter,
    .poll = proc_guard_poll,
    .ioctl = proc_guard_ioctl,
    .mmap = proc_guard_mmap,
    .open = proc_guard_open,
    .release = proc_guard_release,
};

const file_ops proc_guard_read_fops = {
    .seek = proc_guard_lseek,
    .read = proc_guard_read,
    .write = proc_guard_write,
    .poll = proc_guard_poll,
    .ioctl = proc_guard_ioctl,
    .mmap = proc_guard_mmap,
    .open = proc_guard_open,
    .release = proc_guard_release,
};

static void proc_link_done(void* arg) { unuse_pde((proc_dir_entry*)arg); }

const char* proc_link_get(dentry* d, inode* i, delayed_call* done) {
    (void)d;
    proc_dir_entry* de = PDE(i);
    if (!use_pde(de)) return (const char*)ERR_PTR(-EINVAL);
    done->fn = proc_link_done;
    done->arg = de;
    return (const char*)de->data;
}

const inode_ops proc_link_inode_ops = {
    .get_link = proc_link_get,
};

inode* proc_inode_for_entry(super_block* sb, proc_dir_entry* de) {
    inode* i = new_inode(sb);
    if (!i) {
        proc_entry_put(de);
        return nullptr;
    }
    PROC_I(i)->pde = de;
    i->i_fs_private = de->data;
    i->i_number = de->low_ino;
    simple_inode_init_ts(i);
    if (de->mode) {
        i->i_mode = de->mode;
        i->i_owner = de->uid;
        i->i_group = de->gid;
    }
    if (de->size) i->i_size = de->size;
    if (de->nlink) set_nlink(i, de->nlink);
    if (S_ISREG(i->i_mode)) {
        i->i_ops = de->proc_iops;
        i->i_fops = (de->flags & PROC_ENTRY_F_READ_ITER) ? &proc_guard_iter_fops : &proc_guard_read_fops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_ops = de->proc_iops;
        i->i_fops = de->proc_dir_ops;
    } else if (S_ISLNK(i->i_mode)) {
        i->i_ops = de->proc_iops;
        i->i_fops = nullptr;
    } else {
        panic("kernel BUG at fs/proc/inode.cpp: entry '%s' of mode %o\n", de->name, de->mode);
    }
    return i;
}
