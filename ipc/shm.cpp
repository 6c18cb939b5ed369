// System V shared memory: segments of anonymous memory, each backed by an
// unlinked file of the internal shared-memory file system, attached by
// mapping a per-attach clone of that file.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ipc.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "../mm/shmem.h"

// Creates, maps, reports on and removes System V segments, which live in a per-namespace id table.
// An attach clones the segment's backing file, and the clone's mmap wraps the memory area's
// operations so that copying or closing an area adjusts the segment's attach count. A segment goes
// away when that count is zero and it is marked for removal or the namespace forces removal. Paths
// that may destroy take the table's rwsem for writing, then enter an RCU read section, then lock
// the segment; shm_destroy releases the last two and leaves the rwsem to its caller.
extern int sysctl_overcommit_memory;

#define SHM_DEST 0x200
// This bit and SHM_DEST sit above the 0777 permission bits in the stored mode. Creation masks the
// caller's flags with 0777, so neither can be set through shmget.
#define SHM_LOCKED 0x400
#define SHM_HUGETLB 0x800
#define SHM_NORESERVE 0x1000
// Shares its value with SHM_NORESERVE. The two do not clash because one is tested in the creation
// flags and the other in the attach flags.
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_EXEC 0x8000
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHM_STAT_ANY 15

// One segment, kept in the id table through shm_perm and reference counted there. It is freed
// through RCU, so a lookup may still reach it while it is being removed.
struct shm_segment_record {
    ipc_object_perm shm_perm;
    file* shm_file;
    // Counts mapped areas plus attaches in progress, and changes under the segment lock. While it
    // is above zero the segment is not destroyed.
    unsigned long nattch;
    size_t segsz;
    s64 atime, dtime, ctime;
    pid* cprid;
    pid* lprid;
    // The account charged by SHM_LOCK, kept so that the unlock is credited to the same one even if
    // another task performs it.
    user_counts* mlock_ucounts;
    task_struct* creator;
    // Links the segment into its creator's list under shm_creator_lock. Being unlinked is what
    // marks a segment as an orphan.
    list_head clist;
    // A plain pointer with no reference taken, so shm_exit_task must obtain one before it uses the
    // namespace outside shm_creator_lock.
    ipc_namespace_record* ns;
};

// Private data of one attachment file. It owns a reference to the namespace and one to the backing
// file, both dropped in shm_file_release.
struct shm_attach_data {
    int id;
    ipc_namespace_record* ns;
    file* file;
    // The backing file's own area operations, null until shm_mmap has saved them.
    const vm_area_operations* vm_ops;
};

static ipc_id_table* shm_ids(ipc_namespace_record* ns) { return &ns->ids[IPC_SHM_IDS]; }
static shm_segment_record* shp_of(ipc_object_perm* p) { return container_of(p, shm_segment_record, shm_perm); }
static shm_attach_data* sfd_of(file* f) { return (shm_attach_data*)f->private_data; }

// Guards every task's list of the segments it created.
static DEFINE_SPINLOCK(shm_creator_lock);

// A zeroed list head that was never initialized has a null next, which counts as not linked. A
// task's list stays in that state until its first segment is created.
static bool list_linked(const list_head* l) { return l->next && !list_empty(l); }

static void shm_segment_free_rcu(rcu_head* head) { kfree(container_of(head, shm_segment_record, shm_perm.rcu)); }

// Rounds up to whole pages: with 4096-byte pages, 1 and 4096 give 1, and 4097 gives 2. Creation
// and destruction both use it, so shm_tot loses exactly what it gained.
static unsigned long shm_pages(size_t size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// With the segment locked and the table write-locked; unlocks it.
static void shm_destroy(ipc_namespace_record* ns, shm_segment_record* shp) {
    file* f = shp->shm_file;
    // Cleared under the segment lock, so that code which still reaches the record sees that it has
    // no file.
    shp->shm_file = nullptr;
    ns->shm_tot -= shm_pages(shp->segsz);
    {
        // The creator may have exited already and unlinked the segment, hence the test. This lock
        // nests inside the segment lock, so do not take a segment lock while holding it.
        spinlock_guard g(&shm_creator_lock);
        if (list_linked(&shp->clist)) list_del_init(&shp->clist);
    }
    ipc_id_remove(shm_ids(ns), &shp->shm_perm);
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    // Unlocking pages and dropping the file wait until the spinlock and the RCU section are
    // released. The record stays valid meanwhile because the table's reference is not dropped
    // until the end.
    if (shp->shm_perm.mode & SHM_LOCKED) {
        shmem_lock(f, false, shp->mlock_ucounts);
        shmem_unlock_mapping(f->mapping);
    }
    fput(f);
    put_pid(shp->cprid);
    put_pid(shp->lprid);
    // The memory is freed after a grace period once the last reference is gone; shm_exit_task may
    // briefly hold another one.
    ipc_ref_put(&shp->shm_perm, shm_segment_free_rcu);
}

static bool shm_may_destroy(shm_segment_record* shp) {
    // Call with the segment locked, so the count cannot change between this test and the
    // destruction. With neither forced removal nor SHM_DEST, a segment with no attachments stays.
    return shp->nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// The removal routine of IPC_RMID and of namespace teardown: called with
// the segment locked inside an RCU read section, releases both.
static void shm_rmid(ipc_namespace_record* ns, ipc_object_perm* p) {
    shm_segment_record* shp = shp_of(p);
    // A segment in use is only marked here, and the last detach destroys it. Making the key
    // private frees that key for a new segment, while shm_attach by id still works.
    if (shp->nattch) {
        shp->shm_perm.mode |= SHM_DEST;
        ipc_key_make_private(shm_ids(ns), p);
        ipc_unlock_object(p);
        rcu_read_unlock();
        return;
    }
    shm_destroy(ns, shp);
}

// ---- creation ----

static int shm_segment_create(ipc_namespace_record* ns, ipc_get_params* params) {
    size_t size = params->size;
    int flags = params->flags;
    if (size < 1 || size > ns->shmmax) return -EINVAL;
    unsigned long numpages = shm_pages(size);
    // Catches a size so large that rounding up wraps. If size + PAGE_SIZE - 1 overflows to a small
    // value, numpages becomes 0, and 0 bytes is less than size.
    if (numpages << PAGE_SHIFT < size) return -ENOSPC;
    // The first comparison catches a sum that wraps, which would otherwise slip under shmall.
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shmall) return -ENOSPC;
    shm_segment_record* shp = (shm_segment_record*)kzalloc(sizeof(*shp), GFP_KERNEL_ACCOUNT);
    if (!shp) return -ENOMEM;
    shp->shm_perm.key = params->key;
    shp->shm_perm.mode = (u16)(flags & 0777);
    if (flags & SHM_HUGETLB) {
        kfree(shp);
        return -EINVAL;
    }
    // Exactly fits "SYSV", eight hex digits and the terminator: 4 + 8 + 1. Key 0x1234 gives
    // SYSV00001234, and the unsigned cast keeps key -1 at eight digits.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", (unsigned)params->key);
    // The request to skip reservation is ignored under strict overcommit, mode 2, where all memory
    // must be accounted.
    unsigned long acct = ((flags & SHM_NORESERVE) && sysctl_overcommit_memory != 2) ? VM_NORESERVE : 0;
    file* f = shmem_kernel_file_setup(name, (s64)size, acct);
    if (IS_ERR(f)) {
        kfree(shp);
        return (int)PTR_ERR(f);
    }
    shp->cprid = ipc_current_tgid_ref();
    shp->lprid = nullptr;
    shp->atime = shp->dtime = 0;
    shp->ctime = ktime_get_real_seconds();
    shp->segsz = size;
    shp->nattch = 0;
    shp->shm_file = f;
    shp->creator = current;
    INIT_LIST_HEAD(&shp->clist);
    // On success the segment is visible in the table but comes back locked, inside an RCU read
    // section, so the remaining setup finishes before others can lock it. On failure the pid and
    // file references taken above are dropped by hand.
    int err = ipc_id_add(shm_ids(ns), &shp->shm_perm, ns->shmmni);
    if (err < 0) {
        put_pid(shp->cprid);
        fput(f);
        kfree(shp);
        return err;
    }
    // Must be set before the segment joins the creator's list, because shm_exit_task reads ns from
    // whatever it finds there.
    shp->ns = ns;
    {
        spinlock_guard g(&shm_creator_lock);
        if (!current->sysvshm_list.next) INIT_LIST_HEAD(&current->sysvshm_list);
        list_add(&shp->clist, &current->sysvshm_list);
    }
    // Has to follow ipc_id_add, which assigns the id.
    f->inode->i_number = (unsigned long)shp->shm_perm.id;
    ns->shm_tot += numpages;
    int id = shp->shm_perm.id;
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    return id;
}

static int shm_more_checks(ipc_object_perm* p, ipc_get_params* params) {
    // A request may name a size smaller than the segment, 0 included, but not a larger one. Asking
    // for 8192 bytes of a 4096-byte segment gives -EINVAL.
    return shp_of(p)->segsz < params->size ? -EINVAL : 0;
}

static const ipc_get_ops shm_get_ops = {shm_segment_create, nullptr, shm_more_checks};

long ksys_shmget(int key, size_t size, int flags) {
    ipc_namespace_record* ns = current_ipc_ns();
    ipc_get_params params{};
    params.key = key;
    params.flags = flags;
    params.size = size;
    return ipc_get(ns, shm_ids(ns), &shm_get_ops, &params);
}

// ---- attachment counting ----

static int shm_attach_count_up(vm_area_struct* vma) {
    // Looks the segment up again by id instead of keeping a pointer, then counts one more mapped
    // area and records the time and the calling process. Nothing is counted on error.
    file* f = vma->vm_file;
    shm_attach_data* sfd = sfd_of(f);
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(shm_ids(sfd->ns), sfd->id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return (int)PTR_ERR(p);
    }
    shm_segment_record* shp = shp_of(p);
    ipc_lock_object(p);
    int err = 0;
    // Comparing files detects an id that now belongs to a different segment. A removed segment
    // gives -EIDRM, a replaced one -EINVAL.
    if (!ipc_valid_object(p) || shp->shm_file != sfd->file) {
        err = ipc_valid_object(p) ? -EINVAL : -EIDRM;
    } else {
        shp->atime = ktime_get_real_seconds();
        put_pid(shp->lprid);
        shp->lprid = ipc_current_tgid_ref();
        shp->nattch++;
    }
    ipc_unlock_object(p);
    rcu_read_unlock();
    return err;
}

static void shm_attach_count_down(vm_area_struct* vma) {
    shm_attach_data* sfd = sfd_of(vma->vm_file);
    ipc_namespace_record* ns = sfd->ns;
    ipc_id_table* ids = shm_ids(ns);
    // Taken for writing because dropping the last attachment may remove the segment from the
    // table. Callers can hold mmap_lock here, so mmap_lock comes before this rwsem.
    down_write(&ids->rwsem);
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(ids, sfd->id);
    if (IS_ERR(p)) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "shm: a detached segment is gone\n");
        warned = true;
        rcu_read_unlock();
        up_write(&ids->rwsem);
        return;
    }
    shm_segment_record* shp = shp_of(p);
    ipc_lock_object(p);
    put_pid(shp->lprid);
    shp->lprid = ipc_current_tgid_ref();
    shp->dtime = ktime_get_real_seconds();
    shp->nattch--;
    // With SHM_DEST set, going from 1 to 0 destroys the segment here. shm_destroy releases the
    // segment lock and the RCU section itself, so just the other branch does so.
    if (shm_may_destroy(shp)) {
        shm_destroy(ns, shp);
    } else {
        ipc_unlock_object(p);
        rcu_read_unlock();
    }
    up_write(&ids->rwsem);
}

static void shm_vm_open(vm_area_struct* vma) {
    // Runs when an area is duplicated, as on fork or when one is split, so each copy is counted
    // separately. It cannot return an error, so a failed count is merely logged, once.
    shm_attach_data* sfd = sfd_of(vma->vm_file);
    if (sfd->vm_ops && sfd->vm_ops->open) sfd->vm_ops->open(vma);
    if (shm_attach_count_up(vma)) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "shm: an attachment's segment vanished\n");
        warned = true;
    }
}

static void shm_vm_close(vm_area_struct* vma) {
    // The backing file's close runs first, while this area still counts as an attachment; the
    // count drop after it may destroy the segment.
    shm_attach_data* sfd = sfd_of(vma->vm_file);
    if (sfd->vm_ops && sfd->vm_ops->close) sfd->vm_ops->close(vma);
    shm_attach_count_down(vma);
}

static int shm_vm_may_split(vm_area_struct* vma, unsigned long addr) {
    shm_attach_data* sfd = sfd_of(vma->vm_file);
    return sfd->vm_ops && sfd->vm_ops->may_split ? sfd->vm_ops->may_split(vma, addr) : 0;
}

static unsigned shm_vm_fault(fault_record* rec) {
    // Relies on the backing file's mmap having installed operations with a fault handler, since
    // neither pointer is tested.
    shm_attach_data* sfd = sfd_of(rec->area->vm_file);
    return sfd->vm_ops->fault(rec);
}

static unsigned long shm_vm_pagesize(vm_area_struct* vma) {
    shm_attach_data* sfd = sfd_of(vma->vm_file);
    return sfd->vm_ops && sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : PAGE_SIZE;
}

// The address of this table also serves as a mark: shm_detach recognizes shared-memory areas by
// comparing vm_ops with it.
static const vm_area_operations shm_vm_ops = {
    .open = shm_vm_open,
    .close = shm_vm_close,
    .may_split = shm_vm_may_split,
    .fault = shm_vm_fault,
    .pagesize = shm_vm_pagesize,
};

// ---- the attachment file ----

static int shm_mmap(file* f, vm_area_struct* vma) {
    // Counts the area before mapping it, so the segment cannot disappear halfway. If the backing
    // file refuses the mapping, the count is taken back, which may itself destroy a segment marked
    // for removal.
    shm_attach_data* sfd = sfd_of(f);
    int err = shm_attach_count_up(vma);
    if (err) return err;
    err = sfd->file->ops->mmap(sfd->file, vma);
    if (err) {
        shm_attach_count_down(vma);
        return err;
    }
    // Save the backing file's operations before replacing them; the wrappers forward to this saved
    // copy.
    sfd->vm_ops = vma->vm_ops;
    vma->vm_ops = &shm_vm_ops;
    return 0;
}

static int shm_file_release(inode*, file* f) {
    // Undoes what shm_attach stored in the file. The attach count is not touched here, as it
    // follows the mapped areas and not the file.
    shm_attach_data* sfd = sfd_of(f);
    ipc_ns_put(sfd->ns);
    fput(sfd->file);
    kfree(sfd);
    f->private_data = nullptr;
    return 0;
}

// Ignores the requested offset and reports the current position, so seeking has no effect.
static s64 shm_file_seek(file* f, s64, int) { return f->pos; }

static int shm_file_fsync(file* f, s64 start, s64 end, int datasync) {
    // Forwards to the backing file, passing that file and not the clone.
    file* base = sfd_of(f)->file;
    return base->ops->fsync ? base->ops->fsync(base, start, end, datasync) : -EINVAL;
}

static long shm_file_fallocate(file* f, int mode, s64 offset, s64 len) {
    file* base = sfd_of(f)->file;
    return base->ops->fallocate ? base->ops->fallocate(base, mode, offset, len) : -EOPNOTSUPP;
}



static const file_ops shm_file_operations = {
    .seek = shm_file_seek,
    .mmap = shm_mmap,
    .release = shm_file_release,
    .fsync = shm_file_fsync,
    .fallocate = shm_file_fallocate,
};

// Placement: the backing file has no placement of its own, so the
// attachment file takes the default one.

// ---- attach and detach ----

long shm_attach(int id, unsigned long addr, int shmflg, unsigned long* raddr, unsigned long align) {
    // Works in three stages: pin the segment with a temporary count, map a clone of its file, then
    // drop the temporary count. A first successful attach takes nattch from 0 to 1, to 2 in
    // shm_mmap, and back to 1. The align argument must be a power of two for the masks below to
    // work.
    ipc_namespace_record* ns = current_ipc_ns();
    if (id < 0) return -EINVAL;
    unsigned long flags = 0x01;  // shared
    if (addr) {
        // With align 0x1000 and SHM_RND, 0x12345 becomes 0x12000. An address such as 0x800 rounds
        // down to 0, which is refused together with SHM_REMAP.
        if (addr & (align - 1)) {
            if (!(shmflg & SHM_RND)) return -EINVAL;
            addr &= ~(align - 1);
            if (!addr && (shmflg & SHM_REMAP)) return -EINVAL;
        }
        flags |= 0x10;  // fixed
    } else if (shmflg & SHM_REMAP) {
        return -EINVAL;
    }
    unsigned long prot;
    int acc_mode;
    unsigned f_flags;
    if (shmflg & SHM_RDONLY) {
        prot = 1;
        acc_mode = 0444;
        f_flags = O_RDONLY;
    } else {
        prot = 3;
        acc_mode = 0666;
        f_flags = O_RDWR;
    }
    if (shmflg & SHM_EXEC) {
        prot |= 4;
        acc_mode |= 0111;
    }
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(shm_ids(ns), id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    shm_segment_record* shp = shp_of(p);
    if (ipc_permission_check(ns, p, acc_mode)) {
        rcu_read_unlock();
        return -EACCES;
    }
    ipc_lock_object(p);
    // The segment may have been removed between the lookup and taking its lock, so validity is
    // tested again under the lock.
    if (!ipc_valid_object(p)) {
        ipc_unlock_object(p);
        rcu_read_unlock();
        return -EIDRM;
    }
    file* base = get_file(shp->shm_file);
    // This temporary count keeps shp usable after both locks are dropped, even if IPC_RMID arrives
    // meanwhile, because removal then just marks the segment.
    shp->nattch++;
    size_t size = (size_t)i_size_read(base->inode);
    ipc_unlock_object(p);
    rcu_read_unlock();

    long err;
    file* f = nullptr;
    shm_attach_data* sfd = (shm_attach_data*)kzalloc(sizeof(*sfd), GFP_KERNEL);
    if (!sfd) {
        fput(base);
        err = -ENOMEM;
        goto out_nattch;
    }
    f = file_clone_with_ops(base, f_flags, &shm_file_operations);
    if (IS_ERR(f)) {
        kfree(sfd);
        fput(base);
        err = PTR_ERR(f);
        goto out_nattch;
    }
    sfd->id = shp->shm_perm.id;
    sfd->ns = ipc_ns_get(ns);
    // From here the clone's private data owns the base reference, so later failures drop f alone
    // and the release routine cleans up the rest.
    sfd->file = base;
    sfd->vm_ops = nullptr;
    f->private_data = sfd;
    {
        mm_struct* mm = current->mm;
        if (down_write_killable(&mm->mmap_lock)) {
            err = -EINTR;
            goto out_fput;
        }
        // A fixed mapping would replace whatever is already there, so overlap is refused unless
        // SHM_REMAP asks for it. The first test rejects a range whose end wraps past the top of
        // the address space.
        if (addr && !(shmflg & SHM_REMAP)) {
            if (addr + size < addr || mm_area_find_intersection(mm, addr, addr + size)) {
                err = -EINVAL;
                up_write(&mm->mmap_lock);
                goto out_fput;
            }
        }
        unsigned long populate = 0;
        unsigned long r = mm_create_mapping(f, addr, size, prot, flags, 0, 0, &populate, nullptr);
        err = 0;
        // Errors come back as addresses in the top 4095 values, so -ENOMEM, which is -12, lands in
        // this range. In that case *raddr is left untouched.
        if (r >= (unsigned long)-4095)
            err = (long)r;
        else
            *raddr = r;
        up_write(&mm->mmap_lock);
        // Prefaulting waits until mmap_lock has been released.
        if (!err && populate) mm_prefault_range(r, populate, true);
    }
out_fput:
    // Reached on success as well: this drops the function's own reference, and a successful
    // mapping keeps the file open.
    fput(f);
out_nattch: {
    ipc_id_table* ids = shm_ids(ns);
    // Taken after mmap_lock is released. If the segment was marked for removal during a failed
    // attach, this drop is the one that destroys it.
    down_write(&ids->rwsem);
    rcu_read_lock();
    ipc_lock_object(&shp->shm_perm);
    shp->nattch--;
    if (shm_may_destroy(shp)) {
        shm_destroy(ns, shp);
    } else {
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
    }
    up_write(&ids->rwsem);
}
    return err;
}

long shm_detach(unsigned long addr) {
    mm_struct* mm = current->mm;
    if (addr & ~PAGE_MASK) return -EINVAL;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    long retval = -EINVAL;
    file* found = nullptr;
    unsigned long size = 0;
    // An attachment may have been split into several areas, so the first loop finds one piece and
    // its file, and the second removes the other pieces of the same file.
    vm_area_struct* vma = mm_area_find(mm, addr);
    while (vma) {
        unsigned long next_start = vma->vm_end;
        // A piece belongs to an attachment at addr if its distance from addr in pages equals its
        // file offset. For addr 0x10000 and 4096-byte pages, a piece at 0x12000 must have offset
        // 2.
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
            found = vma->vm_file;
            size = (unsigned long)i_size_read(sfd_of(found)->file->inode);
            // Unmapping may drop the last reference to the file. Holding one keeps the pointer
            // valid for the comparisons in the second loop.
            get_file(found);
            mm_unmap_range(mm, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
            retval = 0;
            vma = mm_area_find(mm, next_start);
            break;
        }
        vma = mm_area_find(mm, next_start);
    }
    size = PAGE_ALIGN(size);
    // The search stops at the segment's page-rounded size: 5000 bytes gives 8192 with 4096-byte
    // pages. If the first loop found nothing, this one is skipped and -EINVAL is returned.
    while (found && vma && vma->vm_end - addr <= size) {
        // Read before unmapping, since the area may no longer exist afterwards.
        unsigned long next_start = vma->vm_end;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff &&
            vma->vm_file == found)
            mm_unmap_range(mm, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
        vma = mm_area_find(mm, next_start);
    }
    up_write(&mm->mmap_lock);
    if (found) fput(found);
    return retval;
}

// ---- control ----

struct shmid64_user {
    ipc64_perm_user perm;
    u32 atime_high, atime;
    u32 dtime_high, dtime;
    u32 ctime_high, ctime;
    u32 unused0;
    u32 segsz;
    s32 cpid, lpid;
    u32 nattch;
    u32 unused[3];
};
// User programs depend on this layout, so a change in size has to fail the build.
static_assert(sizeof(shmid64_user) == 104);

// The older layout, with 32-bit times and 16-bit process ids and attach count. Larger values lose
// their upper bits when shmctl_stat fills it.
struct shmid_old_user {
    ipc_old_perm_user perm;
    s32 segsz;
    s32 atime, dtime, ctime;
    u16 cpid, lpid, nattch;
    u16 unused;
    u32 unused2, unused3;
};
static_assert(sizeof(shmid_old_user) == 60);

struct shminfo64_user {
    u32 shmmax, shmmin, shmmni, shmseg, shmall;
    u32 unused[4];
};
static_assert(sizeof(shminfo64_user) == 36);

struct shminfo_old_user {
    s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old_user) == 20);

struct shm_info_user {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info_user) == 24);

static long shmctl_stat(ipc_namespace_record* ns, int id, int cmd, user_ptr<void> ubuf, int version) {
    // Zeroed so that the unused fields do not carry stack contents to user space.
    shmid64_user out{};
    rcu_read_lock();
    // IPC_STAT takes a segment id, while the other two commands take a table index and return the
    // id found there. That lets a caller walk the table up to the highest index reported by
    // shmctl_info.
    ipc_object_perm* p = cmd == IPC_STAT ? ipc_lookup_id(shm_ids(ns), id) : ipc_lookup_index(shm_ids(ns), id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    shm_segment_record* shp = shp_of(p);
    if (cmd != SHM_STAT_ANY && ipc_permission_check(ns, p, 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    ipc_lock_object(p);
    if (!ipc_valid_object(p)) {
        ipc_unlock_object(p);
        rcu_read_unlock();
        return -EIDRM;
    }
    ipc_perm_to_user(p, &out.perm);
    // Times are split into two 32-bit halves: 0x100000005 gives high 1 and low 5.
    out.atime_high = (u32)((u64)shp->atime >> 32);
    out.atime = (u32)shp->atime;
    out.dtime_high = (u32)((u64)shp->dtime >> 32);
    out.dtime = (u32)shp->dtime;
    out.ctime_high = (u32)((u64)shp->ctime >> 32);
    out.ctime = (u32)shp->ctime;
    out.segsz = (u32)shp->segsz;
    out.cpid = pid_vnr(shp->cprid);
    out.lpid = pid_vnr(shp->lprid);
    out.nattch = (u32)shp->nattch;
    int ident = p->id;
    ipc_unlock_object(p);
    rcu_read_unlock();
    // The copy waits until the locks are gone because touching user memory can fault and sleep.
    if (version == IPC_64) {
        if (copy_to_user(ubuf, &out, sizeof(out))) return -EFAULT;
    } else {
        shmid_old_user old{};
        old.perm.key = out.perm.key;
        old.perm.uid = out.perm.uid;
        old.perm.gid = out.perm.gid;
        old.perm.cuid = out.perm.cuid;
        old.perm.cgid = out.perm.cgid;
        old.perm.mode = out.perm.mode;
        old.perm.seq = (u16)out.perm.seq;
        old.segsz = (s32)out.segsz;
        old.atime = (s32)out.atime;
        old.dtime = (s32)out.dtime;
        old.ctime = (s32)out.ctime;
        old.cpid = (u16)out.cpid;
        // Keeps the low 16 bits, so process id 70000 is reported as 4464.
        old.lpid = (u16)out.lpid;
        old.nattch = (u16)out.nattch;
        if (copy_to_user(ubuf, &old, sizeof(old))) return -EFAULT;
    }
    return cmd == IPC_STAT ? 0 : ident;
}

static long shmctl_info(ipc_namespace_record* ns, int cmd, user_ptr<void> ubuf, int version) {
    ipc_id_table* ids = shm_ids(ns);
    if (cmd == IPC_INFO) {
        shminfo64_user info{};
        info.shmmax = (u32)ns->shmmax;
        info.shmmin = 1;
        info.shmmni = (u32)ns->shmmni;
        info.shmseg = (u32)ns->shmmni;
        info.shmall = (u32)ns->shmall;
        down_read(&ids->rwsem);
        int max_idx = ipc_max_idx_result(ids);
        up_read(&ids->rwsem);
        // Copying after the rwsem is released matters: a fault here can take mmap_lock, which
        // other paths take before the rwsem.
        if (version == IPC_64) {
            if (copy_to_user(ubuf, &info, sizeof(info))) return -EFAULT;
        } else {
            shminfo_old_user old;
            // Clamped to fit a signed field: the initial limit of 4278190079 is reported as
            // 2147483647.
            old.shmmax = ns->shmmax > 0x7fffffffUL ? 0x7fffffff : (s32)ns->shmmax;
            old.shmmin = 1;
            old.shmmni = (s32)info.shmmni;
            old.shmseg = (s32)info.shmseg;
            old.shmall = (s32)info.shmall;
            if (copy_to_user(ubuf, &old, sizeof(old))) return -EFAULT;
        }
        return max_idx;
    }
    shm_info_user info{};
    down_read(&ids->rwsem);
    info.used_ids = ids->in_use;
    info.shm_tot = (u32)ns->shm_tot;
    int next;
    void* e;
    rcu_read_lock();
    idr_for_each_entry(&ids->ipcs_idr, e, next) {
        file* f = shp_of((ipc_object_perm*)e)->shm_file;
        if (!f) continue;
        // Both totals are in pages, not bytes.
        info.shm_rss += (u32)f->mapping->nrpages;
        info.shm_swp += (u32)SHMEM_I(f->inode)->swapped;
    }
    rcu_read_unlock();
    int max_idx = ipc_max_idx_result(ids);
    up_read(&ids->rwsem);
    if (copy_to_user(ubuf, &info, sizeof(info))) return -EFAULT;
    return max_idx;
}

static long shmctl_lock(ipc_namespace_record* ns, int id, int cmd) {
    rcu_read_lock();
    ipc_object_perm* p = ipc_lookup_id(shm_ids(ns), id);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    shm_segment_record* shp = shp_of(p);
    ipc_lock_object(p);
    long err = 0;
    file* unlocked = nullptr;
    // Without CAP_IPC_LOCK the caller must be the owner or creator, and for locking must also have
    // a nonzero memlock limit. Unlocking does not depend on that limit.
    if (!ipc_valid_object(p)) {
        err = -EIDRM;
    } else if (!ns_capable(ns->user_ns, CAP_IPC_LOCK) &&
               ((current_euid() != p->uid && current_euid() != p->cuid) ||
                (cmd == SHM_LOCK && !current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur))) {
        err = -EPERM;
    } else if (cmd == SHM_LOCK) {
        // Locking a locked segment, or unlocking an unlocked one, succeeds and changes nothing, so
        // the account is charged once.
        if (!(p->mode & SHM_LOCKED)) {
            user_counts* uc = current_cred()->ucounts;
            err = shmem_lock(shp->shm_file, true, uc);
            if (!err) {
                p->mode |= SHM_LOCKED;
                shp->mlock_ucounts = uc;
            }
        }
    } else if (p->mode & SHM_LOCKED) {
        shmem_lock(shp->shm_file, false, shp->mlock_ucounts);
        p->mode &= ~SHM_LOCKED;
        shp->mlock_ucounts = nullptr;
        // The page work below runs without the locks, when another task could destroy the segment,
        // so the file needs its own reference.
        unlocked = get_file(shp->shm_file);
    }
    ipc_unlock_object(p);
    rcu_read_unlock();
    if (unlocked) {
        shmem_unlock_mapping(unlocked->mapping);
        fput(unlocked);
    }
    return err;
}

static long shmctl_down(ipc_namespace_record* ns, int id, int cmd, user_ptr<void> ubuf, int version) {
    ipc64_perm_user perm{};
    // User data is read before any lock is taken, because the copy can fault.
    if (cmd == IPC_SET) {
        if (version == IPC_64) {
            shmid64_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            perm = in.perm;
        } else {
            shmid_old_user in;
            if (copy_from_user(&in, ubuf, sizeof(in))) return -EFAULT;
            ipc_perm_from_old_user(&in.perm, &perm);
        }
    }
    ipc_id_table* ids = shm_ids(ns);
    // On success this returns with the rwsem write-locked and an RCU read section open; on error
    // neither is left held.
    ipc_object_perm* p = ipc_ctl_obtain_down(ns, ids, id);
    if (IS_ERR(p)) return PTR_ERR(p);
    long err = 0;
    ipc_lock_object(p);
    if (cmd == IPC_RMID) {
        // Releases the segment lock and the RCU section in both of its outcomes, leaving just the
        // rwsem for the end of this function.
        shm_rmid(ns, p);
    } else {
        err = ipc_perm_update(&perm, p);
        if (!err) shp_of(p)->ctime = ktime_get_real_seconds();
        ipc_unlock_object(p);
        rcu_read_unlock();
    }
    up_write(&ids->rwsem);
    return err;
}

long ksys_shmctl(int id, int cmd, user_ptr<void> ubuf, int version) {
    ipc_namespace_record* ns = current_ipc_ns();
    if (id < 0 || cmd < 0) return -EINVAL;
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO: return shmctl_info(ns, cmd, ubuf, version);
    case IPC_STAT:
    case SHM_STAT:
    case SHM_STAT_ANY: return shmctl_stat(ns, id, cmd, ubuf, version);
    case IPC_RMID:
    case IPC_SET: return shmctl_down(ns, id, cmd, ubuf, version);
    case SHM_LOCK:
    case SHM_UNLOCK: return shmctl_lock(ns, id, cmd);
    default: return -EINVAL;
    }
}

// ---- exit, orphans and namespaces ----

extern "C" void shm_exit_task(task_struct* t) {
    // Takes one segment per pass, because the spinlock has to be dropped before the rwsem can be
    // taken. Each pass unlinks its entry first, so the loop ends when the list is empty.
    for (;;) {
        shm_segment_record* shp;
        ipc_namespace_record* ns;
        bool held;
        {
            spinlock_guard g(&shm_creator_lock);
            if (!list_linked(&t->sysvshm_list)) return;
            shp = list_first_entry(&t->sysvshm_list, shm_segment_record, clist);
            ns = shp->ns;
            // Without forced removal the segment becomes an orphan.
            list_del_init(&shp->clist);
            // If the namespace count has already reached zero, its teardown deals with the
            // segment.
            if (!ns->shm_rmid_forced || !ns_ref_get_not_zero(&ns->ns)) continue;
            // The reference must be taken under the spinlock: shm_destroy has to unlink the
            // segment under that lock before it drops its own reference, so shp is still valid
            // here.
            held = ipc_ref_get_not_zero(&shp->shm_perm);
        }
        if (!held) {
            ipc_ns_put(ns);
            continue;
        }
        ipc_id_table* ids = shm_ids(ns);
        down_write(&ids->rwsem);
        rcu_read_lock();
        ipc_lock_object(&shp->shm_perm);
        // Dropping the extra reference this early is fine because the RCU read section keeps the
        // memory in place until the lock is released.
        ipc_ref_put(&shp->shm_perm, shm_segment_free_rcu);
        // Another task may have removed the segment before the rwsem was obtained. One that is
        // still attached stays, and its last detach destroys it if removal is still forced.
        if (ipc_valid_object(&shp->shm_perm) && shm_may_destroy(shp)) {
            shm_destroy(ns, shp);
        } else {
            ipc_unlock_object(&shp->shm_perm);
            rcu_read_unlock();
        }
        up_write(&ids->rwsem);
        ipc_ns_put(ns);
    }
}
extern "C" void shm_release_on_exit(task_struct* t) { shm_exit_task(t); }

void shm_destroy_orphans(ipc_namespace_record* ns) {
    ipc_id_table* ids = shm_ids(ns);
    down_write(&ids->rwsem);
    int next;
    void* e;
    idr_for_each_entry(&ids->ipcs_idr, e, next) {
        ipc_object_perm* p = (ipc_object_perm*)e;
        shm_segment_record* shp = shp_of(p);
        bool orphan;
        {
            spinlock_guard g(&shm_creator_lock);
            // Segments whose creator still lists them are left alone, even with no attachments.
            // The spinlock is released before the segment lock is taken, keeping the lock order of
            // shm_destroy.
            orphan = !list_linked(&shp->clist);
        }
        if (!orphan) continue;
        rcu_read_lock();
        ipc_lock_object(p);
        if (shm_may_destroy(shp))
            shm_destroy(ns, shp);
        else {
            ipc_unlock_object(p);
            rcu_read_unlock();
        }
    }
    up_write(&ids->rwsem);
}

void shm_ns_init(ipc_namespace_record* ns) {
    ns->shmmax = 4278190079UL;
    ns->shmall = 4278190079UL;
    ns->shm_tot = 0;
    ns->shmmni = 4096;
    // Off at first, so segments outlive the task that created them until they are removed
    // explicitly.
    ns->shm_rmid_forced = 0;
    ipc_id_table_init(shm_ids(ns));
}

void shm_ns_exit(ipc_namespace_record* ns) {
    // Segments are removed before the table that holds them is destroyed. An attachment file holds
    // a namespace reference until its release.
    ipc_ids_free_all(ns, shm_ids(ns), shm_rmid);
    ipc_id_table_destroy(shm_ids(ns));
}

int sysvipc_shm_proc_show(seq_file* s, ipc_object_perm* p) {
    shm_segment_record* shp = shp_of(p);
    // Process ids are shown as seen from the reader's pid namespace, owners as seen from the
    // opener's user namespace.
    pid_namespace* pns = sysvipc_reader_pid_ns(s);
    user_namespace* uns = sysvipc_opener_user_ns(s);
    unsigned long rss = 0, swp = 0;
    // A segment without a file is still listed, with zero resident and swapped sizes. Both are
    // page counts, printed in bytes: 3 pages of 4096 show as 12288.
    if (shp->shm_file) {
        rss = shp->shm_file->mapping->nrpages;
        swp = (unsigned long)SHMEM_I(shp->shm_file->inode)->swapped;
    }
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", p->key,
               p->id, p->mode, (unsigned long)shp->segsz, (unsigned)pid_nr_ns(shp->cprid, pns),
               (unsigned)pid_nr_ns(shp->lprid, pns), shp->nattch, from_kuid_munged(uns, p->uid),
               from_kgid_munged(uns, p->gid), from_kuid_munged(uns, p->cuid), from_kgid_munged(uns, p->cgid),
               (unsigned long long)shp->atime, (unsigned long long)shp->dtime, (unsigned long long)shp->ctime,
               rss * PAGE_SIZE, swp * PAGE_SIZE);
    return 0;
}
