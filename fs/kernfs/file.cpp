// Kernfs files: every read, write, seek, poll and map is forwarded to the
// owner's operations inside an active reference of the node, so removal
// waits for running calls and fails later ones.  Each file node keeps the
// set of its open handles, and a change notification wakes pollers and
// tells file-system watchers from a work item.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fsnotify.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "kernfs-internal.h"

#define KERNFS_POLL_DEFAULT (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
#define KERNFS_POLL_CHANGED (KERNFS_POLL_DEFAULT | POLLERR | POLLPRI)
#define KERNFS_PAGE 4096

// The seq_file in private_data is the only link from an open file to its handle. kernfs_file_open
// sets up both directions, so this works from a successful open until release.
static kernfs_file_handle* kernfs_handle_of_file(file* f) {
    return kernfs_handle_of((seq_file*)f->private_data);
}

static kernfs_node* kernfs_node_of_file(file* f) { return (kernfs_node*)f->inode->i_fs_private; }

// ---- the sequential-file side ----

static void* kernfs_seq_start(seq_file* sf, s64* ppos) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    mutex_lock(&of->mutex_);
    // The mutex stays held until stop, even on failure.
    if (!kernfs_active_get(of->kn)) return ERR_PTR(-ENODEV);
    const kernfs_file_ops* ops = of->kn->attr.ops;
    if (ops->seq_start) {
        void* next = ops->seq_start(sf, ppos);
        // Stop treats this value as "nothing to put", so the reference has to be dropped here.
        // Otherwise it would leak and removal would wait on it.
        if (next == ERR_PTR(-ENODEV)) kernfs_active_put(of->kn);
        return next;
    }
    // Without an iterator the file is a single record: position 0 yields a dummy non-null token so
    // that show runs once, and a later position yields null, which ends the sequence.
    return *ppos ? nullptr : (void*)1;
}

static void* kernfs_seq_next(seq_file* sf, void* v, s64* ppos) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    const kernfs_file_ops* ops = of->kn->attr.ops;
    if (ops->seq_next) {
        void* next = ops->seq_next(sf, v, ppos);
        if (next == ERR_PTR(-ENODEV)) kernfs_active_put(of->kn);
        return next;
    }
    // The position must move even at the end, so that a following start sees 1 instead of 0 and
    // does not show the record again.
    ++*ppos;
    return nullptr;
}

static void kernfs_seq_stop(seq_file* sf, void* v) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    if (v != ERR_PTR(-ENODEV)) {
        const kernfs_file_ops* ops = of->kn->attr.ops;
        if (ops->seq_stop) ops->seq_stop(sf, v);
        kernfs_active_put(of->kn);
    }
    // Unlocking is unconditional because start leaves the mutex held on its failure path too.
    mutex_unlock(&of->mutex_);
}

static int kernfs_seq_show(seq_file* sf, void* v) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    // The counter is sampled before the content is produced. A change that arrives during show
    // then leaves the handle's value behind the set's, and the next poll reports it; sampling
    // afterwards could lose that change. The open set cannot go away here because this handle is a
    // member of it.
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

static const seq_ops kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// ---- reading and writing ----

static long kernfs_file_read_iter(io_cb* cb, iov_iter* iter) {
    file* f = cb->ki_filp;
    kernfs_file_handle* of = kernfs_handle_of_file(f);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW) return seq_read_iter(cb, iter);
    size_t len = iov_iter_count(iter);
    if (len > KERNFS_PAGE) len = KERNFS_PAGE;
    char* buf;
    if (of->prealloc_buf) {
        // The preallocated buffer is shared by all calls on this handle, so its mutex is held from
        // here until the data has been copied out. It is taken before the handle mutex, and the
        // write path uses the same order.
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = (char*)kmalloc(len, GFP_KERNEL);
        if (!buf) return -ENOMEM;
    }
    long len_done;
    mutex_lock(&of->mutex_);
    if (!kernfs_active_get(of->kn)) {
        len_done = -ENODEV;
        mutex_unlock(&of->mutex_);
    } else {
        of->event = atomic_read(&of->kn->attr.open->event);
        const kernfs_file_ops* ops = of->kn->attr.ops;
        len_done = ops->read ? ops->read(of, buf, len, cb->ki_pos) : -EINVAL;
        kernfs_active_put(of->kn);
        mutex_unlock(&of->mutex_);
    }
    if (len_done >= 0) {
        if (copy_to_iter(buf, (size_t)len_done, iter) != (size_t)len_done)
            len_done = -EFAULT;
        else
            cb->ki_pos += len_done;
    }
    // A kmalloc'ed buffer is never null here, so equality means that the shared buffer is in use
    // and its mutex must be released instead of the memory being freed.
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len_done;
}

// The user's data is copied in before the handle mutex and active reference are taken, so a fault
// on user memory happens outside both.
static long kernfs_file_write_iter(io_cb* cb, iov_iter* iter) {
    kernfs_file_handle* of = kernfs_handle_of_file(cb->ki_filp);
    size_t len = iov_iter_count(iter);
    // With an atomic limit, a write is passed on whole or refused: with a limit of 100, 101 bytes
    // give -E2BIG. Without one, a long write is cut to one page, so 5000 bytes become 4096 and the
    // caller sees a short count.
    if (of->atomic_write_len) {
        if (len > of->atomic_write_len) return -E2BIG;
    } else if (len > KERNFS_PAGE) {
        len = KERNFS_PAGE;
    }
    char* buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = (char*)kmalloc(len + 1, GFP_KERNEL);
        if (!buf) return -ENOMEM;
    }
    long done;
    if (copy_from_iter(buf, len, iter) != len) {
        done = -EFAULT;
    } else {
        // The terminator lets the write operation parse the buffer as a string. It is not counted
        // in len, which is why the allocation asks for len + 1.
        buf[len] = 0;
        mutex_lock(&of->mutex_);
        if (!kernfs_active_get(of->kn)) {
            done = -ENODEV;
        } else {
            const kernfs_file_ops* ops = of->kn->attr.ops;
            done = ops->write ? ops->write(of, buf, len, cb->ki_pos) : -EINVAL;
            kernfs_active_put(of->kn);
        }
        mutex_unlock(&of->mutex_);
        if (done > 0) cb->ki_pos += done;
    }
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return done;
}

static s64 kernfs_file_llseek(file* f, s64 offset, int whence) {
    kernfs_file_handle* of = kernfs_handle_of_file(f);
    mutex_lock(&of->mutex_);
    s64 ret;
    if (!kernfs_active_get(of->kn)) {
        ret = -ENODEV;
    } else {
        const kernfs_file_ops* ops = of->kn->attr.ops;
        ret = ops->llseek ? ops->llseek(of, offset, whence) : generic_file_llseek(f, offset, whence);
        kernfs_active_put(of->kn);
    }
    mutex_unlock(&of->mutex_);
    return ret;
}

// ---- polling and notification ----

u32 kernfs_poll_generic(kernfs_file_handle* of, poll_table* pt) {
    kernfs_open_set* on = of->kn->attr.open;
    poll_wait(of->filp, &on->poll, pt);
    if (of->event != atomic_read(&on->event)) return KERNFS_POLL_CHANGED;
    return KERNFS_POLL_DEFAULT;
}

static u32 kernfs_file_poll(file* f, poll_table* pt) {
    kernfs_file_handle* of = kernfs_handle_of_file(f);
    kernfs_node* kn = kernfs_node_of_file(f);
    // A removed node reports a change with error bits instead of a plain ready state, so that
    // pollers wake up and find the failure on their next read.
    if (!kernfs_active_get(kn)) return KERNFS_POLL_CHANGED;
    u32 ret = kn->attr.ops->poll ? kn->attr.ops->poll(of, pt) : kernfs_poll_generic(of, pt);
    kernfs_active_put(kn);
    return ret;
}

// Pending nodes are chained through their notify link; the list's own
// address ends the chain, so a null link means "not queued".
static kernfs_node* kernfs_notify_list = (kernfs_node*)&kernfs_notify_list;
static DEFINE_SPINLOCK(kernfs_notify_lock);
static void kernfs_notify_worker(work_item*);
static work_item kernfs_notify_work = {};
static bool kernfs_notify_work_ready;

// Takes nodes off the list one at a time until only the end marker is left. Each queued node
// carries a reference taken by kernfs_node_notify_change, which is dropped after its watchers have
// been told.
static void kernfs_notify_worker(work_item*) {
    for (;;) {
        kernfs_node* kn;
        {
            spinlock_irqsave_guard g(&kernfs_notify_lock);
            kn = kernfs_notify_list;
            if (kn == (kernfs_node*)&kernfs_notify_list) return;
            kernfs_notify_list = kn->attr.notify_next;
            // Clearing the link under the lock marks the node as not queued. A change that arrives
            // while the events below are sent can therefore queue it again and is not lost.
            kn->attr.notify_next = nullptr;
        }
        kernfs_hierarchy* root = kernfs_root_of(kn);
        down_read(&root->kernfs_supers_rwsem);
        down_read(&root->kernfs_rwsem);
        kernfs_mount_info* info;
        list_for_each_entry(info, &root->supers, node) {
            inode* i = ilookup(info->sb, kernfs_ino(kn));
            // Only an inode already in the cache can have a watcher, so a mount that has not
            // loaded this node is skipped.
            if (!i) continue;
            hashed_name name = {0, (u32)strlen(kn->name), (const unsigned char*)kn->name};
            kernfs_node* parent = kn->parent;
            inode* p_inode = parent ? ilookup(info->sb, kernfs_ino(parent)) : nullptr;
            // When the parent's inode is cached too, the event carries the name and reaches
            // watchers of the directory as well as of the file. Otherwise only the file's own
            // inode is told.
            if (p_inode) {
                fsnotify(FSN_MODIFY | FSN_ON_CHILD, i, FSN_DATA_INODE, p_inode, &name, i, 0);
                iput(p_inode);
            } else {
                fsnotify(FSN_MODIFY | (inode_is_dir(i) ? FSN_ISDIR : 0), i, FSN_DATA_INODE, nullptr, nullptr, i,
                         0);
            }
            iput(i);
        }
        up_read(&root->kernfs_rwsem);
        up_read(&root->kernfs_supers_rwsem);
        kernfs_put(kn);
    }
}

// Pollers are woken at once, while file-system watchers are told later from the worker, which
// takes sleeping locks. The RCU section keeps the open set from being freed between loading the
// pointer and waking its queue.
void kernfs_node_notify_change(kernfs_node* kn) {
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE)) return;
    rcu_read_lock();
    kernfs_open_set* on = __atomic_load_n(&kn->attr.open, __ATOMIC_ACQUIRE);
    if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
    rcu_read_unlock();
    spinlock_irqsave_guard g(&kernfs_notify_lock);
    // A node that is already queued is not added twice, so several changes before the worker runs
    // merge into one event. The end marker makes this test work for the last node as well, since
    // its link is non-null.
    if (!kn->attr.notify_next) {
        // This reference keeps the node alive while it is on the list, even if it is removed
        // meanwhile.
        kernfs_node_hold(kn);
        kn->attr.notify_next = kernfs_notify_list;
        kernfs_notify_list = kn;
        // The work item is set up on first use. The list lock makes sure that this happens once
        // and before it is queued.
        if (!kernfs_notify_work_ready) {
            INIT_WORK(&kernfs_notify_work, kernfs_notify_worker);
            kernfs_notify_work_ready = true;
        }
        queue_work(system_percpu_wq, &kernfs_notify_work);
    }
}

// ---- mapping ----

static vm_area_operations const* kernfs_saved_vm_ops(vm_area_struct* vma) {
    file* f = vma->vm_file;
    return (const vm_area_operations*)kernfs_handle_of_file(f)->vm_ops;
}

static void kernfs_vma_open(vm_area_struct* vma) {
    const vm_area_operations* ops = kernfs_saved_vm_ops(vma);
    kernfs_node* kn = kernfs_node_of_file(vma->vm_file);
    if (!ops || !kernfs_active_get(kn)) return;
    if (ops->open) ops->open(vma);
    kernfs_active_put(kn);
}

#define KERNFS_VM_FAULT_SIGBUS 2u

// Once the node is removed, or if the owner has no fault handler, the access ends in SIGBUS
// instead of reaching the owner's code.
static unsigned kernfs_vma_fault(fault_record* rec) {
    vm_area_struct* vma = rec->area;
    const vm_area_operations* ops = kernfs_saved_vm_ops(vma);
    kernfs_node* kn = kernfs_node_of_file(vma->vm_file);
    if (!ops || !kernfs_active_get(kn)) return KERNFS_VM_FAULT_SIGBUS;
    unsigned ret = ops->fault ? ops->fault(rec) : KERNFS_VM_FAULT_SIGBUS;
    kernfs_active_put(kn);
    return ret;
}

static unsigned kernfs_vma_page_mkwrite(fault_record* rec) {
    vm_area_struct* vma = rec->area;
    const vm_area_operations* ops = kernfs_saved_vm_ops(vma);
    kernfs_node* kn = kernfs_node_of_file(vma->vm_file);
    if (!ops || !kernfs_active_get(kn)) return KERNFS_VM_FAULT_SIGBUS;
    unsigned ret = 0;
    if (ops->page_mkwrite)
        ret = ops->page_mkwrite(rec);
    else
        file_update_time(vma->vm_file);
    kernfs_active_put(kn);
    return ret;
}

static const vm_area_operations kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
};

static int kernfs_file_mmap(file* f, vm_area_struct* vma) {
    kernfs_file_handle* of = kernfs_handle_of_file(f);
    kernfs_node* kn = of->kn;
    if (!(kn->flags & KERNFS_HAS_MMAP)) return -ENODEV;
    mutex_lock(&of->mutex_);
    int rc = -ENODEV;
    if (kernfs_active_get(kn)) {
        rc = kn->attr.ops->mmap(of, vma);
        // The owner may have redirected the area to another file. That file's private data is not
        // a kernfs handle, so the wrappers must not be installed on it.
        if (!rc && vma->vm_file == f) {
            // One handle stores a single vm_ops pointer for all its areas, so a second mapping
            // with different operations cannot be represented and is refused.
            if (of->mmapped && of->vm_ops != vma->vm_ops)
                rc = -EINVAL;
            else if (vma->vm_ops && vma->vm_ops->close)
                rc = -EINVAL;
            else {
                // nr_mmapped counts handles, not areas: mapping the same handle three times adds
                // one. The count belongs to the open set and so needs the open-file mutex, nested
                // inside the handle mutex.
                if (!of->mmapped) {
                    mutex* m = kernfs_open_file_mutex_of(kn);
                    mutex_lock(m);
                    of->mmapped = true;
                    kn->attr.open->nr_mmapped++;
                    mutex_unlock(m);
                }
                of->vm_ops = vma->vm_ops;
                vma->vm_ops = &kernfs_vm_ops;
            }
        }
        kernfs_active_put(kn);
    }
    mutex_unlock(&of->mutex_);
    return rc;
}

// ---- open and release ----

static int kernfs_open_set_join(kernfs_node* kn, kernfs_file_handle* of) {
    mutex* m = kernfs_open_file_mutex_of(kn);
    mutex_lock(m);
    kernfs_open_set* on = kn->attr.open;
    if (!on) {
        on = (kernfs_open_set*)kzalloc(sizeof(*on), GFP_KERNEL);
        if (!on) {
            mutex_unlock(m);
            return -ENOMEM;
        }
        // The counter starts at 1 while a new zeroed handle has 0, so the first poll of a handle
        // that has not read yet reports a change.
        atomic_set(&on->event, 1);
        init_waitqueue_head(&on->poll);
        INIT_LIST_HEAD(&on->files);
        // Release ordering pairs with the acquire loads in the lockless readers, which thus see an
        // initialised counter, queue and list.
        __atomic_store_n(&kn->attr.open, on, __ATOMIC_RELEASE);
    }
    list_add_tail(&of->list, &on->files);
    if (kn->flags & KERNFS_HAS_RELEASE) on->nr_to_release++;
    mutex_unlock(m);
    return 0;
}

static void kernfs_open_set_free_rcu(rcu_head* head) { kfree(container_of(head, kernfs_open_set, rcu_head_)); }

static void kernfs_open_set_leave(kernfs_node* kn, kernfs_file_handle* of, bool open_failed) {
    mutex* m = kernfs_open_file_mutex_of(kn);
    mutex_lock(m);
    kernfs_open_set* on = kn->attr.open;
    if (on) {
        if (kn->flags & KERNFS_HAS_RELEASE) {
            // After a normal close the handle must already be released, and after a failed open it
            // must not be; the other two combinations trigger the warning.
            WARN_ON_ONCE(of->released == open_failed);
            if (open_failed) on->nr_to_release--;
        }
        if (of->mmapped) on->nr_mmapped--;
        list_del(&of->list);
        if (list_empty(&on->files)) {
            // The pointer is cleared before the free is deferred, so new RCU readers find null
            // while earlier ones finish with the old set.
            __atomic_store_n(&kn->attr.open, nullptr, __ATOMIC_RELEASE);
            call_rcu(&on->rcu_head_, kernfs_open_set_free_rcu);
        }
    }
    mutex_unlock(m);
}

// Holds an active reference throughout, so the node cannot finish being removed while the handle
// is half set up. Later failures undo the set membership and the seq_file first, then share the
// common exit.
static int kernfs_file_open(inode* i, file* f) {
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    if (!kernfs_active_get(kn)) return -ENODEV;
    const kernfs_file_ops* ops = kn->attr.ops;
    bool readable = ops->seq_show || ops->read || ops->mmap;
    bool writable = ops->write || ops->mmap;
    int err = -EACCES;
    kernfs_file_handle* of = nullptr;
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((f->mode & FM_WRITE) && (!(i->i_mode & 0222) || !writable)) goto fail;
        if ((f->mode & FM_READ) && (!(i->i_mode & 0444) || !readable)) goto fail;
    }
    err = -ENOMEM;
    of = (kernfs_file_handle*)kzalloc(sizeof(*of), GFP_KERNEL);
    if (!of) goto fail;
    mutex_init(&of->mutex_);
    of->kn = kn;
    of->filp = f;
    of->atomic_write_len = ops->atomic_write_len;
    INIT_LIST_HEAD(&of->list);
    if (ops->prealloc) {
        err = -EINVAL;
        // Files shown through seq_file use that layer's own buffer for reads, so combining them
        // with a preallocated one is rejected.
        if (ops->seq_show) goto fail;
        size_t len = of->atomic_write_len ? of->atomic_write_len + 1 : KERNFS_PAGE + 1;
        err = -ENOMEM;
        of->prealloc_buf = (char*)kmalloc(len, GFP_KERNEL);
        if (!of->prealloc_buf) goto fail;
        mutex_init(&of->prealloc_mutex);
    }
    err = seq_open(f, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (err) goto fail;
    of->seq_file_ = (seq_file*)f->private_data;
    of->seq_file_->sf_private = of;
    // seq_open clears positional writing, so it is switched on again for writers.
    if (f->mode & FM_WRITE) f->mode |= FM_PWRITE;
    err = kernfs_open_set_join(kn, of);
    if (err) {
        seq_release(i, f);
        goto fail;
    }
    if (ops->open) {
        err = ops->open(of);
        if (err) {
            kernfs_open_set_leave(kn, of, true);
            seq_release(i, f);
            goto fail;
        }
    }
    kernfs_active_put(kn);
    return 0;
fail:
    if (of) kfree(of->prealloc_buf);
    kfree(of);
    kernfs_active_put(kn);
    return err;
}

// Runs the owner's release once per handle, whether close or drain gets there first. The caller
// must hold the open-file mutex, which protects the flag and the count.
static void kernfs_release_one(kernfs_node* kn, kernfs_file_handle* of) {
    if (!of->released) {
        kn->attr.ops->release(of);
        of->released = true;
        kn->attr.open->nr_to_release--;
    }
}

static int kernfs_file_release(inode* i, file* f) {
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    kernfs_file_handle* of = kernfs_handle_of_file(f);
    if (kn->flags & KERNFS_HAS_RELEASE) {
        mutex* m = kernfs_open_file_mutex_of(kn);
        mutex_lock(m);
        kernfs_release_one(kn, of);
        mutex_unlock(m);
    }
    // Leaving comes after the release step because it checks the released flag and may drop the
    // last user of the set.
    kernfs_open_set_leave(kn, of, false);
    seq_release(i, f);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

bool kernfs_open_needs_drain(kernfs_node* kn) {
    if (kernfs_type(kn) != KERNFS_FILE) return false;
    rcu_read_lock();
    kernfs_open_set* on = __atomic_load_n(&kn->attr.open, __ATOMIC_ACQUIRE);
    bool ret = on && (on->nr_mmapped || on->nr_to_release);
    rcu_read_unlock();
    return ret;
}

// Cuts remaining handles off from the owner: mappings are torn down and owner releases are run
// now, not at close. The handles stay in the set, and the cleared mmapped and set released flags
// keep the later close from counting or releasing a second time.
void kernfs_open_drain(kernfs_node* kn) {
    mutex* m = kernfs_open_file_mutex_of(kn);
    mutex_lock(m);
    kernfs_open_set* on = kn->attr.open;
    if (on) {
        kernfs_file_handle* of;
        list_for_each_entry(of, &on->files, list) {
            if (of->mmapped) {
                unmap_mapping_range(of->filp->mapping, 0, 0, true);
                of->mmapped = false;
                on->nr_mmapped--;
            }
            if (kn->flags & KERNFS_HAS_RELEASE) kernfs_release_one(kn, of);
        }
        WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
    }
    mutex_unlock(m);
}

const file_ops kernfs_file_fops = {
    .seek = kernfs_file_llseek,
    .read_iter = kernfs_file_read_iter,
    .write_iter = kernfs_file_write_iter,
    .poll = kernfs_file_poll,
    .mmap = kernfs_file_mmap,
    .open = kernfs_file_open,
    .release = kernfs_file_release,
    .fsync = fsync_noop,
};

kernfs_node* kernfs_file_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid, s64 size,
                                const kernfs_file_ops* ops, void* priv, const void* ns) {
    kernfs_node* kn =
        kernfs_node_create(parent, name, (u16)((mode & S_IALLUGO) | S_IFREG), uid, gid, KERNFS_FILE, ns);
    if (!kn) return (kernfs_node*)ERR_PTR(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // The flags record which operations exist, so later paths can test them on the node without
    // reading the ops table, as close does when it has no active reference.
    if (ops->seq_show) kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap) kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release) kn->flags |= KERNFS_HAS_RELEASE;
    int err = kernfs_node_link_in(kn);
    if (!err) return kn;
    // Linking failed, so the creation reference is dropped here and the caller gets only the error
    // pointer.
    kernfs_put(kn);
    return (kernfs_node*)ERR_PTR(err);
}
