// Super blocks: found or created for a mount configuration, their active
// and passive references, the lifetime bits that lockers wait on, the
// anonymous device numbers, shutdown and iteration; then freezing, the
// reconfiguration of a live super block and the emergency actions.
#include <orvex/backing-dev.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/idr.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Every super block here carries two counts: s_count keeps the memory and the s_list link,
// s_active keeps the file system running. sget_fc hands out a block with s_umount held
// exclusively, the get_tree routines fill it, and vfs_get_tree sets the born bit that lockers wait
// for. The last active reference leads through kill_sb to super_shutdown, which sets the dying
// bit, and then to super_notify_dead, which sets the dead bit and lets a waiting sget_fc retry.
// sb_lock guards the lists and s_count, while s_umount serialises shutdown, freezing and
// reconfiguration. Code that finds a block on a list takes s_count first, drops sb_lock, and only
// then sleeps for s_umount.
extern void d_genocide(dentry*);

static LIST_HEAD(super_blocks);
static DEFINE_SPINLOCK(sb_lock);
static DEFINE_IDA(anon_dev_ida);
// Lockers and sget_fc wait here for the lifetime bits to change.
static waitqueue_head super_lifetime_wq;
static bool super_wq_ready;

static waitqueue_head* super_wq() {
    if (!super_wq_ready) {
        init_waitqueue_head(&super_lifetime_wq);
        super_wq_ready = true;
    }
    return &super_lifetime_wq;
}

// The bit is set before the wake-up, so a waiter that rechecks its condition sees it. The lifetime
// bits passed here are never cleared again, which lets waiters test them without a lock.
static void super_wake(super_block* sb, unsigned long bit) {
    __atomic_or_fetch(&sb->s_flags, bit, __ATOMIC_SEQ_CST);
    wake_up_all(super_wq());
}

static unsigned long super_flags(const super_block* sb) { return __atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE); }

// ---- anonymous device numbers ----

int get_anon_bdev(u32* out) {
    // GFP_ATOMIC because sget_fc runs its set callback, and so this, under the sb_lock spinlock.
    // The range starts at 1, so device number 0 is never handed out, and ends at 20 bits, matching
    // the mask in free_anon_bdev.
    int id = ida_alloc_range(&anon_dev_ida, 1, 0xfffff, GFP_ATOMIC);
    // A used-up range is reported as -EMFILE; other failures pass through unchanged.
    if (id == -ENOSPC) return -EMFILE;
    if (id < 0) return id;
    *out = (u32)id;  // major 0
    return 0;
}

void free_anon_bdev(u32 dev) { ida_free(&anon_dev_ida, dev & 0xfffff); }

int set_anon_super(super_block* sb, void*) { return get_anon_bdev(&sb->s_dev); }
int set_anon_super_fc(super_block* sb, fs_context*) { return set_anon_super(sb, nullptr); }

// ---- the per-super-block cache shrinker ----

static unsigned long super_cached_objects(super_block* sb, shrink_control* sc) {
    long n = sb->s_op && sb->s_op->cached_count ? sb->s_op->cached_count(sb, sc) : 0;
    return n > 0 ? (unsigned long)n : 0;
}

// Takes no lock and no reference: the counts are only an estimate. deactivate_locked_super frees
// the shrinker before kill_sb runs, so the callbacks are detached before teardown begins.
static unsigned super_cache_count_objects(shrinker* s, shrink_control* sc) {
    super_block* sb = (super_block*)s->private_data;
    // Not yet filled: its lists are still being set up.
    if (!(super_flags(sb) & SB_BORN_BIT)) return 0;
    unsigned long total =
        super_cached_objects(sb, sc) + READ_ONCE(sb->s_dentry_lru_count) + READ_ONCE(sb->s_inode_lru_count);
    if (!total) return SHRINK_EMPTY;
    return (unsigned)vfs_pressure_ratio(total);
}

// Dentries first: they pin the inodes behind them.
static unsigned super_cache_scan_objects(shrinker* s, shrink_control* sc) {
    super_block* sb = (super_block*)s->private_data;
    // Without __GFP_FS the allocating task may already be inside a file system and hold its locks,
    // so pruning here could deadlock.
    if (!(sc->gfp_mask & __GFP_FS)) return SHRINK_STOP;
    // Only a trylock will do: reclaim can start in a task that already holds s_umount, and
    // sleeping for it would hang. Success also means the block is born, has a root and is not
    // dying.
    if (!super_trylock_live_shared(sb)) return SHRINK_STOP;
    unsigned long fs_objects = super_cached_objects(sb, sc);
    unsigned long dentries = READ_ONCE(sb->s_dentry_lru_count);
    unsigned long inodes = READ_ONCE(sb->s_inode_lru_count);
    // The extra 1 keeps the divisions below from dividing by zero when all the caches are empty.
    unsigned long total = dentries + inodes + fs_objects + 1;
    unsigned long to_scan = sc->nr_to_scan;
    unsigned long freed = 0;
    // The request is split in proportion to the cache sizes, plus 1 so that a small cache still
    // gets scanned. With 600 dentries, 300 inodes and 99 private objects, total is 1000, and a
    // request for 100 becomes 61, 31 and 10.
    sc->nr_to_scan = (unsigned)(to_scan * dentries / total + 1);
    freed += dcache_prune_sb(sb, sc);
    sc->nr_to_scan = (unsigned)(to_scan * inodes / total + 1);
    freed += icache_prune_sb(sb, sc);
    if (fs_objects && sb->s_op->cached_free) {
        sc->nr_to_scan = (unsigned)(to_scan * fs_objects / total + 1);
        long n = sb->s_op->cached_free(sb, sc);
        if (n > 0) freed += (unsigned long)n;
    }
    up_read(&sb->s_umount);
    return (unsigned)freed;
}

// ---- creation and references ----

static void super_destroy_unused(super_block* sb);

// Returns the block with s_umount held exclusively, one passive and one active reference, and no
// root. The caller must either publish it or pass it to super_destroy_unused, which expects that
// lock to be held.
static super_block* super_alloc(fs_context* fc, user_namespace* uns) {
    super_block* sb = (super_block*)kzalloc(sizeof(*sb), GFP_KERNEL);
    if (!sb) return nullptr;
    sb->s_user_ns = user_ns_get(uns);
    init_rwsem(&sb->s_umount);
    // Locked from birth, so that nobody who finds the block on a list can get s_umount before it
    // is filled or dropped.
    down_write(&sb->s_umount);
    for (auto& w : sb->s_writers) init_rwsem(&w);
    __init_rwsem(&sb->s_dquot.dqio_sem, "&s->s_dquot.dqio_sem", nullptr);
    sb->s_flags = fc->sb_flags;
    // Device nodes are not honoured on a block owned by a non-initial user namespace.
    if (sb->s_user_ns != &init_user_ns) sb->s_iflags |= SBI_NODEV;
    INIT_LIST_HEAD(&sb->s_list);
    INIT_LIST_HEAD(&sb->s_instances);
    INIT_LIST_HEAD(&sb->s_inodes);
    INIT_LIST_HEAD(&sb->s_inodes_wb);
    spin_lock_init(&sb->s_inode_wblist_lock);
    INIT_LIST_HEAD(&sb->s_inode_lru);
    INIT_LIST_HEAD(&sb->s_dentry_lru);
    mutex_init(&sb->s_rename_mutex);
    mutex_init(&sb->s_sync_lock);
    atomic_set(&sb->s_fserror_pending, 1);
    sb->s_count = 1;
    atomic_set(&sb->s_active, 1);
    // Defaults for a file system that sets nothing itself: timestamps in whole seconds (10^9 ns)
    // over the full signed 64-bit range, files up to 2^31 - 1 bytes, and 1024-byte blocks, which
    // is why the bits field is 10.
    sb->s_time_gran = 1000000000;
    sb->s_time_min = (s64)0x8000000000000000ull;
    sb->s_time_max = 0x7fffffffffffffffll;
    sb->s_maxbytes = 0x7fffffff;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    // An empty table rather than a null pointer: the freeze, thaw and shutdown paths test single
    // members of s_op without testing s_op itself.
    static const super_ops default_op = {};
    sb->s_op = &default_op;
    sb->s_min_writeback_pages = 1024;
    sb->s_bdi = &noop_backing_dev_info;
    // Allocated after the lock and the namespace reference are in place, because the failure path
    // releases both through super_destroy_unused.
    sb->s_shrink = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "sb-%s", fc->fs_type->name);
    if (!sb->s_shrink) {
        super_destroy_unused(sb);
        return nullptr;
    }
    sb->s_shrink->count_objects = super_cache_count_objects;
    sb->s_shrink->scan_objects = super_cache_scan_objects;
    sb->s_shrink->batch = 1024;
    sb->s_shrink->private_data = sb;
    return sb;
}

// A super block that never became visible.
static void super_destroy_unused(super_block* sb) {
    shrinker_free(sb->s_shrink);
    up_write(&sb->s_umount);
    user_ns_put(sb->s_user_ns);
    kfree(sb->s_subtype);
    kfree(sb);
}

// Runs from a workqueue, where the namespace release may sleep.
static void super_free_work(work_item* w) {
    super_block* sb = container_of(w, super_block, s_destroy_work);
    user_ns_put(sb->s_user_ns);
    kfree(sb->s_subtype);
    kfree(sb);
}

// RCU callbacks must not sleep, so this one only hands the rest of the freeing to a work item.
static void super_free_rcu(rcu_head* h) {
    super_block* sb = container_of(h, super_block, s_rcu);
    INIT_WORK(&sb->s_destroy_work, super_free_work);
    schedule_work(&sb->s_destroy_work);
}

// Needs sb_lock. The block leaves s_list only here, with the last passive reference, so a dying
// block stays on that list as long as anyone holds one. Freeing waits for an RCU grace period for
// readers that still look at it.
static void super_put_locked(super_block* sb) {
    if (--sb->s_count) return;
    list_del_init(&sb->s_list);
    WARN_ON(sb->s_dentry_lru_count || sb->s_inode_lru_count);
    WARN_ON(sb->s_mounts);
    call_rcu(&sb->s_rcu, super_free_rcu);
}

void super_put(super_block* sb) {
    spinlock_guard g(&sb_lock);
    super_put_locked(sb);
}

static bool super_born_or_dying(super_block* sb) { return super_flags(sb) & (SB_BORN_BIT | SB_DYING_BIT); }

// The caller must hold a passive reference, since this sleeps. It waits until the block is born or
// dying, then returns true with s_umount held in the chosen mode, or false with nothing held.
static bool super_lock_live(super_block* sb, bool excl) {
    wait_event(*super_wq(), super_born_or_dying(sb));
    if (super_flags(sb) & SB_DYING_BIT) return false;
    if (excl)
        down_write(&sb->s_umount);
    else
        down_read(&sb->s_umount);
    // The block may have died while this task slept on s_umount. super_shutdown sets the dying bit
    // before it releases the lock, so a check made under the lock is final for as long as the lock
    // is held.
    if (super_flags(sb) & SB_DYING_BIT) {
        if (excl)
            up_write(&sb->s_umount);
        else
            up_read(&sb->s_umount);
        return false;
    }
    WARN_ON(!(super_flags(sb) & SB_BORN_BIT));
    return true;
}

// Never sleeps: the flusher calls it under its list lock.
bool super_trylock_live_shared(super_block* sb) {
    if (!down_read_trylock(&sb->s_umount)) return false;
    unsigned long f = super_flags(sb);
    // A block without a root has nothing to work on, so it counts as not live here.
    if (!(f & SB_DYING_BIT) && sb->s_root && (f & SB_BORN_BIT)) return true;
    up_read(&sb->s_umount);
    return false;
}

static void super_unlock(super_block* sb, bool excl) {
    if (excl)
        up_write(&sb->s_umount);
    else
        up_read(&sb->s_umount);
}

// Takes a reference only if one still exists: once the count reaches zero, teardown has been
// decided and must not be undone. A failed exchange reloads v, so the loop ends as soon as another
// task drops the count to zero.
static bool active_inc_not_zero(atomic_t* a) {
    int v = atomic_read(a);
    while (v) {
        if (__atomic_compare_exchange_n(&a->counter, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// Turns a bare pointer into an active reference. The passive count keeps the memory while
// super_lock_live sleeps, and it can go once the active one is held. On success s_umount is not
// held, and the caller ends with deactivate_super.
bool super_grab_active(super_block* sb) {
    {
        spinlock_guard g(&sb_lock);
        sb->s_count++;
    }
    bool ok = false;
    if (super_lock_live(sb, true)) {
        ok = active_inc_not_zero(&sb->s_active);
        up_write(&sb->s_umount);
    }
    super_put(sb);
    return ok;
}

// Finds a block that test accepts, or creates one and lets set give it its identity. Either way it
// returns with s_umount held exclusively and an active reference for the caller, who tells the two
// apart by s_root, which is null on a new block. With a null test it always creates.
super_block* sget_fc(fs_context* fc, bool (*test)(super_block*, fs_context*), int (*set)(super_block*, fs_context*)) {
    super_block* s = nullptr;
    user_namespace* uns = fc->user_ns ? fc->user_ns : &init_user_ns;
    if (!(fc->state & FSCTX_GLOBAL) && uns != &init_user_ns &&
        !(fc->fs_type->fs_flags & (FST_USERNS_MOUNT | FST_USERNS_ALLOW))) {
        errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
        return (super_block*)ERR_PTR(-EPERM);
    }
    // A global context names one instance for the whole system, whoever
    // mounts it: the instance belongs to the initial namespace.
    if (fc->state & FSCTX_GLOBAL) uns = &init_user_ns;
retry:
    spin_lock(&sb_lock);
    if (test) {
        super_block* old;
        list_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
            if (!test(old, fc)) continue;
            // A match cannot be shared across user namespaces, nor when the context insists on a
            // fresh instance. Both give -EBUSY, and a spare block allocated in an earlier pass is
            // thrown away first.
            if (old->s_user_ns != uns || (fc->state & FSCTX_EXCLUSIVE)) {
                spin_unlock(&sb_lock);
                if (s) super_destroy_unused(s);
                if (fc->state & FSCTX_EXCLUSIVE)
                    warnfc(fc, "reusing existing filesystem not allowed");
                else
                    warnfc(fc, "reusing existing filesystem in another namespace not allowed");
                return (super_block*)ERR_PTR(-EBUSY);
            }
            // The passive reference must be taken before sb_lock is dropped, or the block could be
            // freed while super_lock_live waits for it.
            old->s_count++;
            spin_unlock(&sb_lock);
            if (super_lock_live(old, true)) {
                if (active_inc_not_zero(&old->s_active)) {
                    // The active reference now keeps the block, so the passive one is no longer
                    // needed.
                    super_put(old);
                    if (s) super_destroy_unused(s);
                    return old;
                }
                up_write(&old->s_umount);
            }
            // A dying block stays on fs_supers until super_notify_dead unlinks it. Retrying at
            // once would just find it again, so this waits for the dead bit, after which its
            // identity, such as a device number, can be used anew.
            wait_event(*super_wq(), super_flags(old) & SB_DEAD_BIT);
            super_put(old);
            goto retry;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        // Allocation may sleep, so sb_lock is dropped for it. Another task may add a matching
        // block meanwhile, hence the full rescan; s is kept across retries and allocated at most
        // once.
        s = super_alloc(fc, uns);
        if (!s) return (super_block*)ERR_PTR(-ENOMEM);
        goto retry;
    }
    // Set before the callback so that set can see the private data. On failure it is cleared again
    // and stays with the context; on success the context's own pointer is cleared, so only one of
    // them owns it.
    s->s_fs_info = fc->s_fs_info;
    int err = set(s, fc);
    if (err) {
        s->s_fs_info = nullptr;
        spin_unlock(&sb_lock);
        super_destroy_unused(s);
        return (super_block*)ERR_PTR(err);
    }
    fc->s_fs_info = nullptr;
    s->s_type = fc->fs_type;
    s->s_iflags |= fc->s_iflags;
    snprintf(s->s_id, sizeof(s->s_id), "%s", s->s_type->name);
    // Visible to other tasks from here on, but not yet born, so those that go through
    // super_lock_live sleep until vfs_get_tree or a failed fill wakes them. Adding at the tail
    // keeps super_blocks in order of creation.
    list_add_tail(&s->s_list, &super_blocks);
    list_add(&s->s_instances, &s->s_type->fs_supers);
    spin_unlock(&sb_lock);
    // Balanced by fs_type_put in deactivate_locked_super.
    fs_type_get(s->s_type);
    shrinker_register(s->s_shrink);
    return s;
}

// Unlinks the block from its type and wakes the sget_fc callers waiting for its identity. It may
// run twice, from kill_anon_super and again from deactivate_locked_super; the dead bit makes the
// second call do nothing.
static void super_notify_dead(super_block* sb) {
    {
        spinlock_guard g(&sb_lock);
        if (super_flags(sb) & SB_DEAD_BIT) return;
        list_del_init(&sb->s_instances);
    }
    super_wake(sb, SB_DEAD_BIT);
}

void fserror_sb_drain(super_block* sb);

// With s_umount held exclusively by the kill routine; releases it.
static void super_shutdown(super_block* sb) {
    // A block whose fill failed before it had a root skips the whole teardown but still gets the
    // dying bit below, which releases the tasks waiting for it to be born.
    if (sb->s_root) {
        dcache_shrink_at_umount(sb);
        sync_filesystem(sb);
        // Cleared after the sync and before the inodes are evicted; from then on
        // bdev_holder_super_lock turns the block down.
        __atomic_and_fetch(&sb->s_flags, ~SB_ACTIVE_BIT, __ATOMIC_SEQ_CST);
        fserror_sb_drain(sb);
        evict_inodes(sb);
        // The completion queue goes before put_super, so that direct I/O work still queued
        // finishes while the file system's private state exists.
        if (sb->s_dio_done_wq) {
            destroy_workqueue((workqueue_struct*)sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sb->s_op->put_super) sb->s_op->put_super(sb);
        if (!list_empty(&sb->s_inodes)) {
            pr_warn("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
            WARN_ON(1);
            inode* i;
            list_for_each_entry(i, &sb->s_inodes, i_sb_link) {
                // Inodes still in use outlive their super block. Their pointers are overwritten
                // with an invalid address, so that a later use faults at once instead of reading
                // freed memory.
                i->i_ops = (const inode_ops*)0xf5;
                i->i_sb = (super_block*)0xf5;
                i->i_mapping = (page_cache_mapping*)0xf5;
            }
        }
    }
    // Must come before the unlock: a task that then gets s_umount in super_lock_live has to see
    // the bit and back off.
    super_wake(sb, SB_DYING_BIT);
    up_write(&sb->s_umount);
    if (sb->s_bdi && sb->s_bdi != &noop_backing_dev_info) {
        backing_dev_info* bdi = (backing_dev_info*)sb->s_bdi;
        // Only a backing device made for this block is unregistered here. One borrowed from the
        // disk in super_setup_bdev just loses its reference.
        if (sb->s_iflags & SBI_PERSB_BDI) backing_dev_unregister(bdi);
        bdi_put(bdi);
        sb->s_bdi = &noop_backing_dev_info;
    }
}

// ---- backing devices and the direct-I/O completion queue ----

int super_setup_bdi_name(super_block* sb, const char* fmt, ...) {
    backing_dev_info* bdi = backing_dev_create(0);
    if (!bdi) return -ENOMEM;
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    int err = backing_dev_register(bdi, "%s", name);
    if (err) {
        bdi_put(bdi);
        return err;
    }
    WARN_ON(sb->s_bdi && sb->s_bdi != &noop_backing_dev_info);
    sb->s_bdi = bdi;
    sb->s_iflags |= SBI_PERSB_BDI;
    return 0;
}

// A device going away for good: its super block keeps working on what it
// holds, but no new mount of the device finds it, and the private backing
// device's name is free again.
void retire_super(super_block* sb) {
    WARN_ON(!sb->s_bdev);
    down_write(&sb->s_umount);
    if (sb->s_iflags & SBI_PERSB_BDI) {
        backing_dev_unregister((backing_dev_info*)sb->s_bdi);
        // Cleared so that super_shutdown does not unregister the device a second time; the
        // reference itself is still dropped there.
        sb->s_iflags &= ~SBI_PERSB_BDI;
    }
    // super_test_dev_key skips retired blocks, so a new mount of the same device number gets a new
    // super block.
    sb->s_iflags |= SBI_RETIRED;
    up_write(&sb->s_umount);
}

int super_setup_bdi(super_block* sb) {
    static long bdi_seq;
    // The counter makes names unique within one type: the first block set up this way gets its
    // type name followed by -0, the next one, of whatever type, -1.
    return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, __atomic_fetch_add(&bdi_seq, 1, __ATOMIC_RELAXED));
}

// Direct I/O that completes in interrupt context finishes on this queue.
int sb_init_dio_done_wq(super_block* sb) {
    workqueue_struct* wq = alloc_workqueue_noprof("dio/%s", WQ_MEM_RECLAIM | WQ_PERCPU, 1, sb->s_id);
    if (!wq) return -ENOMEM;
    void* expected = nullptr;
    // Several tasks may get here at once. The exchange installs a single queue, and a loser
    // destroys its own and still returns 0, since a queue is in place either way.
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &expected, (void*)wq, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        destroy_workqueue(wq);
    return 0;
}

// The device number is freed last, after the block has left its type's list, so a new block cannot
// receive it while the old one can still be found.
void kill_anon_super(super_block* sb) {
    u32 dev = sb->s_dev;
    super_shutdown(sb);
    super_notify_dead(sb);
    free_anon_bdev(dev);
}

// In-memory file systems pin their names: unpin every one first.
void kill_litter_super(super_block* sb) {
    if (sb->s_root) d_genocide(sb->s_root);
    kill_anon_super(sb);
}

// The device is closed only after the shutdown, which still writes to it. bdev is null when
// super_setup_bdev failed, and then there is nothing to close. The dead bit follows later, in
// deactivate_locked_super, so a waiting mount retries with the device already released.
void kill_block_super(super_block* sb) {
    auto* bdev = (struct bdev*)sb->s_bdev;
    super_shutdown(sb);
    if (bdev) {
        // The last writes of the unmount (a clean flag) go past the cache too.
        if (!sync_blockdev(bdev) && !(sb->s_flags & SB_RDONLY)) (void)sync_flush_device(sb);
        bdev_fput(sb->s_bdev_file);
    }
}

// Drops one active reference and always releases s_umount, which the caller must hold exclusively.
// If others remain, that is all. The last one tears the block down and gives up the passive
// reference it was created with, so the caller must not touch sb afterwards without a reference of
// its own.
void deactivate_locked_super(super_block* sb) {
    fs_type* t = sb->s_type;
    if (atomic_fetch_add(-1, &sb->s_active) != 1) {
        up_write(&sb->s_umount);
        return;
    }
    // Before kill_sb, so that reclaim no longer calls into a block being torn down.
    shrinker_free(sb->s_shrink);
    sb->s_shrink = nullptr;
    t->kill_sb(sb);
    super_notify_dead(sb);
    fs_type_put(t);
    super_put(sb);
}

void deactivate_super(super_block* sb) {
    int v = atomic_read(&sb->s_active);
    // Lock-free as long as this is not the last reference. The drop from 1 to 0 happens only under
    // s_umount, where super_grab_active and sget_fc also decide whether a block can still be
    // taken.
    while (v > 1)
        if (__atomic_compare_exchange_n(&sb->s_active.counter, &v, v - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return;
    down_write(&sb->s_umount);
    deactivate_locked_super(sb);
}

// ---- get_tree routines ----

// A new super block filled (its device claimed first when it has one) and
// made active, or dropped when that fails.
static int super_fill_new(super_block* sb, fs_context* fc, int (*fill)(super_block*, fs_context*), bool bdev) {
    int err = bdev ? super_setup_bdev(sb, fc->sb_flags, fc) : 0;
    if (!err) err = fill(sb, fc);
    if (err) {
        deactivate_locked_super(sb);
        return err;
    }
    __atomic_or_fetch(&sb->s_flags, SB_ACTIVE_BIT, __ATOMIC_SEQ_CST);
    return 0;
}

static int super_get_tree_common(fs_context* fc, bool (*test)(super_block*, fs_context*),
                                 int (*fill)(super_block*, fs_context*)) {
    super_block* sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb)) return (int)PTR_ERR(sb);
    if (!sb->s_root) {
        int err = super_fill_new(sb, fc, fill, false);
        if (err) return err;
    }
    // A reused block skips the filling, because its root already exists. The context gets its own
    // reference on the root, and s_umount stays held for the caller.
    fc->root = dget(sb->s_root);
    return 0;
}

static bool super_test_any(super_block*, fs_context*) { return true; }
static bool super_test_keyed(super_block* sb, fs_context* fc) { return sb->s_fs_info == fc->s_fs_info; }

// No test, so each mount gets a block of its own.
int get_tree_nodev(fs_context* fc, int (*fill)(super_block*, fs_context*)) {
    return super_get_tree_common(fc, nullptr, fill);
}
// Any existing block of the type matches, so all mounts share one, subject to the namespace and
// exclusivity checks in sget_fc.
int get_tree_single(fs_context* fc, int (*fill)(super_block*, fs_context*)) {
    return super_get_tree_common(fc, super_test_any, fill);
}
int get_tree_keyed(fs_context* fc, int (*fill)(super_block*, fs_context*), void* key) {
    // The key doubles as the block's private data: sget_fc moves it into s_fs_info, where
    // super_test_keyed compares it by pointer for later mounts.
    fc->s_fs_info = key;
    return super_get_tree_common(fc, super_test_keyed, fill);
}

// ---- super blocks on block devices ----

static bool super_test_dev_key(super_block* sb, fs_context* fc) {
    return !(sb->s_iflags & SBI_RETIRED) && sb->s_dev == *(const u32*)fc->sget_key;
}

static int super_set_dev_key(super_block* sb, fs_context* fc) {
    sb->s_dev = *(const u32*)fc->sget_key;
    return 0;
}

// The one super block of a device: found (locked and active) or new.
static super_block* super_get_by_dev(fs_context* fc, u32 dev) {
    // Points at a local variable, which is enough because only the two callbacks read it, during
    // sget_fc; it is cleared before the variable goes out of scope.
    fc->sget_key = &dev;
    super_block* sb = sget_fc(fc, super_test_dev_key, super_set_dev_key);
    fc->sget_key = nullptr;
    return sb;
}

// Claims the super block's device for it: opened for reading, and for
// writing unless the mount is read-only, with the super block as holder.
int super_setup_bdev(super_block* sb, unsigned long sb_flags, fs_context* fc) {
    unsigned mode = BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES | (sb_flags & SB_RDONLY ? 0 : BLK_OPEN_WRITE);
    // The super block is the holder, and this is how the callbacks in fs_holder_ops later get from
    // the device back to it.
    file* f = bdev_open_file_by_devnum(sb->s_dev, mode, sb, &fs_holder_ops);
    if (IS_ERR(f)) {
        if (fc) errorfc(fc, "%s: Can't open blockdev", fc->source);
        return (int)PTR_ERR(f);
    }
    bdev* bdev = file_bdev(f);
    // A writable mount of a read-only device is refused here with -EACCES.
    if ((mode & BLK_OPEN_WRITE) && bdev_is_read_only(bdev)) {
        bdev_fput(f);
        return -EACCES;
    }
    // Filling a block writes to or reads from a device that someone has frozen to hold still, so
    // the mount is refused.
    if (bdev->bd_fsfreeze_count > 0) {
        if (fc) warnfc(fc, "%pg: Can't mount, blockdev is frozen", bdev);
        bdev_fput(f);
        return -EBUSY;
    }
    // Stored only after all checks have passed. On the error returns above the file is already
    // closed and s_bdev stays null, so kill_block_super does not close it again.
    sb->s_bdev_file = f;
    sb->s_bdev = bdev;
    if (bdev->bd_disk && bdev->bd_disk->bdi) sb->s_bdi = bdi_get(bdev->bd_disk->bdi);
    if (bdev->bd_queue->limits.features & BLK_FEAT_STABLE_WRITES) sb->s_iflags |= SBI_STABLE_WRITES;
    snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
    sb_set_blocksize(sb, (int)bdev_block_size(bdev));
    return 0;
}

// The source names a block device; mounting it again shares its super
// block, at the same read-only state only.
int get_tree_bdev_with_flags(fs_context* fc, int (*fill)(super_block*, fs_context*), unsigned flags) {
    if (!fc->source) return invalfc(fc, "No source specified");
    u32 dev;
    int err = lookup_bdev(fc->source, &dev);
    if (err) {
        // Bit 0x1 silences the message only; the error is returned all the same.
        if (!(flags & 0x1)) errorfc(fc, "%s: Can't lookup blockdev", fc->source);
        return err;
    }
    fc->sb_flags |= SB_NOSEC_BIT;
    super_block* sb = super_get_by_dev(fc, dev);
    if (IS_ERR(sb)) return (int)PTR_ERR(sb);
    if (sb->s_root) {
        // A shared block has a single read-only state. A read-only request for a block mounted
        // writable makes the XOR leave SB_RDONLY set, so the reference just taken is dropped and
        // the mount fails with -EBUSY.
        if ((fc->sb_flags ^ sb->s_flags) & SB_RDONLY) {
            warnfc(fc, "%pg: Can't mount, would change RO state", (struct bdev*)sb->s_bdev);
            deactivate_locked_super(sb);
            return -EBUSY;
        }
    } else {
        err = super_fill_new(sb, fc, fill, true);
        if (err) return err;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

int get_tree_bdev(fs_context* fc, int (*fill)(super_block*, fs_context*)) {
    return get_tree_bdev_with_flags(fc, fill, 0);
}

// Runs the file system's get_tree and publishes the result. On success fc->root is set and
// s_umount is still held by the routines above; an fc that already has a root gets -EBUSY.
int vfs_get_tree(fs_context* fc) {
    if (fc->root) return -EBUSY;
    int err = fc->ops->get_tree(fc);
    if (err < 0) return err;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n", fc->fs_type->name, err);
        BUG();
    }
    super_block* sb = fc->root->d_super;
    // Only now may others use the block: the tasks sleeping in super_lock_live go on to s_umount
    // and get it once the mounter lets go. On a reused block the bit is already set and this
    // changes nothing.
    super_wake(sb, SB_BORN_BIT);
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         (long long)sb->s_maxbytes);
    return 0;
}

bool fc_mount_capable(fs_context* fc) {
    // A type without FST_USERNS_MOUNT needs the capability in the initial namespace.
    // FST_USERNS_ALLOW only gets past the check in sget_fc, not past this one.
    user_namespace* ns = (fc->fs_type->fs_flags & FST_USERNS_MOUNT) ? fc->user_ns : &init_user_ns;
    return ns_capable(ns ? ns : &init_user_ns, CAP_SYS_ADMIN);
}

// ---- iteration ----

void super_iterate_flags(void (*f)(super_block*, void*), void* arg, unsigned flags) {
    // Bit 0x1 takes s_umount exclusively instead of shared, 0x2 calls f without it, and 0x4 walks
    // from the newest block to the oldest.
    bool excl = flags & 0x1, nolock = flags & 0x2, reverse = flags & 0x4;
    super_block* prev = nullptr;
    spin_lock(&sb_lock);
    list_head* p = reverse ? super_blocks.prev : super_blocks.next;
    while (p != &super_blocks) {
        super_block* sb = container_of(p, super_block, s_list);
        if (super_flags(sb) & SB_DYING_BIT) {
            p = reverse ? p->prev : p->next;
            continue;
        }
        // The reference keeps the block on s_list while sb_lock is dropped for the callback, so
        // its links are still good for the next step.
        sb->s_count++;
        spin_unlock(&sb_lock);
        if (nolock) {
            f(sb, arg);
        } else if (super_lock_live(sb, excl)) {
            f(sb, arg);
            super_unlock(sb, excl);
        }
        spin_lock(&sb_lock);
        // The reference on a block is dropped one round late. Dropping it before p has moved on
        // could unlink the very entry the walk stands on.
        if (prev) super_put_locked(prev);
        prev = sb;
        p = reverse ? p->prev : p->next;
    }
    if (prev) super_put_locked(prev);
    spin_unlock(&sb_lock);
}

void super_iterate(void (*f)(super_block*, void*), void* arg) { super_iterate_flags(f, arg, 0); }

void iterate_supers_type(fs_type* t, void (*f)(super_block*, void*), void* arg) {
    super_block* prev = nullptr;
    spin_lock(&sb_lock);
    for (list_head* p = t->fs_supers.next; p != &t->fs_supers; p = p->next) {
        super_block* sb = container_of(p, super_block, s_instances);
        if (super_flags(sb) & SB_DYING_BIT) continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        if (super_lock_live(sb, false)) {
            f(sb, arg);
            up_read(&sb->s_umount);
        }
        spin_lock(&sb_lock);
        if (prev) super_put_locked(prev);
        prev = sb;
    }
    if (prev) super_put_locked(prev);
    spin_unlock(&sb_lock);
}

// Returns the block with s_umount held in the chosen mode and a passive reference;
// super_unlock_put_shared releases both for the shared case. It waits for a block still being set
// up, and gives up with null if the first match turns out to be dying.
super_block* super_get_by_devnum(u32 dev, bool excl) {
    spin_lock(&sb_lock);
    super_block* sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (sb->s_dev != dev) continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        if (super_lock_live(sb, excl)) return sb;
        spin_lock(&sb_lock);
        super_put_locked(sb);
        break;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

void super_unlock_put_shared(super_block* sb) {
    up_read(&sb->s_umount);
    super_put(sb);
}

// ---- freeze protection and freezing ----

void sb_write_begin(super_block* sb) { down_read(&sb->s_writers[0]); }
void sb_write_end(super_block* sb) { up_read(&sb->s_writers[0]); }
void sb_start_pagefault(super_block* sb) { down_read(&sb->s_writers[1]); }
void sb_end_pagefault(super_block* sb) { up_read(&sb->s_writers[1]); }
void sb_start_intwrite(super_block* sb) { down_read(&sb->s_writers[2]); }
void sb_end_intwrite(super_block* sb) { up_read(&sb->s_writers[2]); }

// In the order a freeze passes through them. The three middle states mean a freeze is in progress,
// and other freezers sleep until it has completed or fallen back to unfrozen.
enum { SB_UNFROZEN, SB_FREEZE_WRITE, SB_FREEZE_PAGEFAULT, SB_FREEZE_FS, SB_FREEZE_COMPLETE };

static int freeze_holder_add(super_block* sb, unsigned who) {
    if (who & FRZ_KERNEL) sb->s_freeze_kernel++;
    if (who & FRZ_USER) sb->s_freeze_user++;
    WARN_ON(sb->s_freeze_kernel + sb->s_freeze_user > 1 && false);
    return 0;
}

static void freeze_wake(super_block*) { wake_up_all(super_wq()); }


// The first freezer does the work and its active reference stays with the frozen block until the
// last thaw. Later ones are only counted, or get -EBUSY, and drop their own reference. s_umount is
// released on every return.
int freeze_super(super_block* sb, unsigned who, const void* owner) {
    if (who > 15 || (who & (FRZ_KERNEL | FRZ_USER)) == (FRZ_KERNEL | FRZ_USER)) WARN_ON(1);
    if (!super_lock_live(sb, true)) {
        WARN_ON(1);
        return -EINVAL;
    }
    // Live and locked, so still active: all freezers share this reference.
    atomic_fetch_add(1, &sb->s_active);
    for (;;) {
        if (sb->s_freeze_state == SB_FREEZE_COMPLETE) break;
        if (sb->s_freeze_state == SB_UNFROZEN) {
            // A read-only block has no writers to stop, so no s_writers lock is taken. The thaw
            // takes the matching shortcut, and it can rely on SB_RDONLY not having changed because
            // super_reconfigure refuses a block that is not unfrozen.
            if (sb->s_flags & SB_RDONLY) {
                freeze_holder_add(sb, who);
                sb->s_freeze_owner = owner;
                sb->s_freeze_state = SB_FREEZE_COMPLETE;
                freeze_wake(sb);
                up_write(&sb->s_umount);
                return 0;
            }
            sb->s_freeze_state = SB_FREEZE_WRITE;
            // The write level ranks outside s_umount: a writer may hold it and want s_umount.
            // Waiting for writers with s_umount held could therefore deadlock. The state set just
            // before keeps other freezers from starting during the gap.
            up_write(&sb->s_umount);
            down_write(&sb->s_writers[0]);
            down_write(&sb->s_umount);
            sb->s_freeze_state = SB_FREEZE_PAGEFAULT;
            down_write(&sb->s_writers[1]);
            // Runs with writes and page faults stopped but internal writes still allowed, since
            // writing back the data may need them. They are stopped only after it.
            int err = sync_filesystem(sb);
            if (err) {
                sb->s_freeze_state = SB_UNFROZEN;
                up_write(&sb->s_writers[1]);
                up_write(&sb->s_writers[0]);
                freeze_wake(sb);
                deactivate_locked_super(sb);
                return err;
            }
            sb->s_freeze_state = SB_FREEZE_FS;
            down_write(&sb->s_writers[2]);
            if (sb->s_op->freeze_fs) {
                err = sb->s_op->freeze_fs(sb);
                if (err) {
                    pr_err("VFS:Filesystem freeze failed\n");
                    sb->s_freeze_state = SB_UNFROZEN;
                    // Released from the innermost level outwards, the reverse of taking them.
                    for (int l = 2; l >= 0; l--) up_write(&sb->s_writers[l]);
                    freeze_wake(sb);
                    deactivate_locked_super(sb);
                    return err;
                }
            }
            freeze_holder_add(sb, who);
            sb->s_freeze_owner = owner;
            sb->s_freeze_state = SB_FREEZE_COMPLETE;
            freeze_wake(sb);
            up_write(&sb->s_umount);
            return 0;
        }
        up_write(&sb->s_umount);
        // Another task is in the middle of freezing. s_umount has to be free for it to finish, and
        // the state is looked at again under the lock, since it may have changed once more after
        // the wake-up.
        int err = wait_event_killable(*super_wq(), sb->s_freeze_state == SB_UNFROZEN ||
                                                       sb->s_freeze_state == SB_FREEZE_COMPLETE);
        down_write(&sb->s_umount);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
    }
    // Already frozen: this holder joins, sharing the first freeze's reference.
    int err = 0;
    if (!(who & FRZ_EXCL)) {
        if (!(who & (FRZ_KERNEL | FRZ_USER)))
            err = -EBUSY;
        else if ((who & FRZ_KERNEL) ? (sb->s_freeze_kernel && !(who & FRZ_NEST))
                                    : (sb->s_freeze_user && !(who & FRZ_NEST)))
            err = -EBUSY;
    } else {
        // An exclusive freeze must come from the kernel side and name an owner. It may join
        // holders that have no owner, and becomes the owner itself; a second owner is refused.
        if ((who & ~(FRZ_EXCL | FRZ_NEST)) != FRZ_KERNEL || !owner) {
            WARN_ON(1);
            err = -EINVAL;
        } else if (sb->s_freeze_owner) {
            err = -EBUSY;
        } else if (sb->s_freeze_kernel || sb->s_freeze_user) {
            sb->s_freeze_owner = owner;
        }
    }
    if (!err) freeze_holder_add(sb, who);
    deactivate_locked_super(sb);
    return err;
}

// Expects s_umount held exclusively and releases it on every path. Success drops the active
// reference the freeze left behind, so a caller that goes on using sb needs its own.
static int super_thaw_locked(super_block* sb, unsigned who, const void* owner) {
    if (sb->s_freeze_state != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    bool ok;
    if (who & FRZ_EXCL) {
        ok = (who & ~FRZ_EXCL) == FRZ_KERNEL && owner && sb->s_freeze_kernel;
        if (!ok) WARN_ON(1);
        if (ok && sb->s_freeze_owner != owner) ok = false;
        // With other holders left, the ownership ends here and they can thaw later as usual. A
        // sole holder keeps it until the thaw has succeeded, so that a failing unfreeze_fs leaves
        // the owner in place.
        if (ok && sb->s_freeze_kernel + sb->s_freeze_user > 1) sb->s_freeze_owner = nullptr;
    } else if (who & FRZ_KERNEL) {
        // An ordinary kernel thaw must not take the owner's share. With an owner and a kernel
        // count of 2 it may go down to 1, but the last one is refused.
        ok = sb->s_freeze_kernel && !(sb->s_freeze_kernel == 1 && sb->s_freeze_owner);
    } else if (who & FRZ_USER) {
        ok = sb->s_freeze_user;
    } else {
        ok = false;
    }
    if (!ok) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (who & FRZ_KERNEL)
        sb->s_freeze_kernel--;
    else
        sb->s_freeze_user--;
    // The share has been given up, but the block stays frozen for the others, and the caller
    // learns that from -EINVAL.
    if (sb->s_freeze_kernel + sb->s_freeze_user) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb->s_flags & SB_RDONLY) {
        sb->s_freeze_state = SB_UNFROZEN;
        sb->s_freeze_owner = nullptr;
        freeze_wake(sb);
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_op->unfreeze_fs) {
        int err = sb->s_op->unfreeze_fs(sb);
        if (err) {
            pr_err("VFS: Filesystem thaw failed\n");
            // The file system is still frozen, so the count taken off above is put back and the
            // thaw can be tried again.
            freeze_holder_add(sb, who);
            up_write(&sb->s_umount);
            return err;
        }
    }
    sb->s_freeze_state = SB_UNFROZEN;
    sb->s_freeze_owner = nullptr;
    freeze_wake(sb);
    // Internal writes are let go first and ordinary writes last, the reverse of the freeze.
    for (int l = 2; l >= 0; l--) up_write(&sb->s_writers[l]);
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(super_block* sb, unsigned who, const void* owner) {
    if (!super_lock_live(sb, true)) {
        WARN_ON(1);
        return -EINVAL;
    }
    return super_thaw_locked(sb, who, owner);
}

// ---- reconfiguration ----

// ---- the holder operations of block devices ----
// The block layer calls these with the device's holder lock held; it is let
// go once the holding super block is pinned.

static super_block* bdev_holder_super_lock(bdev* bdev, bool excl) {
    auto* sb = (super_block*)bdev->bd_holder;
    {
        // Counted while the holder lock still ties the device to its super block. Only then may
        // that lock go, which it must, because the wait for s_umount can be long.
        spinlock_guard g(&sb_lock);
        sb->s_count++;
    }
    mutex_unlock(&bdev->bd_holder_lock);
    bool locked = super_lock_live(sb, excl);
    // With s_umount held on a live block its shutdown cannot complete, so the passive reference
    // may go. When the lock was not obtained, the pointer is not used again.
    super_put(sb);
    if (!locked) return nullptr;
    // Being born is not enough: a block whose root is gone or whose active bit is cleared gets no
    // device callbacks.
    if (!sb->s_root || !(super_flags(sb) & SB_ACTIVE_BIT)) {
        super_unlock(sb, excl);
        return nullptr;
    }
    return sb;
}

// An active reference on the live super block that holds the device.
static super_block* bdev_holder_super_get(bdev* bdev) {
    super_block* sb = bdev_holder_super_lock(bdev, false);
    if (!sb) return nullptr;
    // Freezing and thawing take s_umount exclusively themselves, so the callbacks need a reference
    // that lasts without the lock.
    bool active = active_inc_not_zero(&sb->s_active);
    super_unlock(sb, false);
    return active ? sb : nullptr;
}

// The device is gone: the file system may handle it itself; otherwise its
// caches are dropped and it is shut down.
static void fs_holder_mark_dead(bdev* bdev, bool surprise) {
    super_block* sb = bdev_holder_super_lock(bdev, false);
    if (!sb) return;
    if (!sb->s_op->device_gone || sb->s_op->device_gone(sb, bdev)) {
        // After a surprise removal there is no device left to write to, so only an announced one
        // is synced.
        if (!surprise) sync_filesystem(sb);
        shrink_dcache_sb(sb);
        evict_inodes(sb);
        if (sb->s_op->shutdown) sb->s_op->shutdown(sb);
    }
    super_unlock(sb, false);
}

static void fs_holder_sync(bdev* bdev) {
    super_block* sb = bdev_holder_super_lock(bdev, false);
    if (!sb) return;
    sync_filesystem(sb);
    super_unlock(sb, false);
}

// A device freeze freezes its file system as a nesting user holder would.
static int fs_holder_freeze(bdev* bdev) {
    super_block* sb = bdev_holder_super_get(bdev);
    if (!sb) return -EINVAL;
    // FRZ_NEST lets this freeze join one already made by a user. The thaw below passes the same
    // flags and takes off one user share.
    int err = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb, FRZ_USER | FRZ_NEST, nullptr)
                                     : freeze_super(sb, FRZ_USER | FRZ_NEST, nullptr);
    // Writes out what freezing the file system left in the device's own cache.
    if (!err) err = sync_blockdev(bdev);
    deactivate_super(sb);
    return err;
}

static int fs_holder_thaw(bdev* bdev) {
    super_block* sb = bdev_holder_super_get(bdev);
    if (!sb) return -EINVAL;
    int err = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb, FRZ_USER | FRZ_NEST, nullptr)
                                   : thaw_super(sb, FRZ_USER | FRZ_NEST, nullptr);
    deactivate_super(sb);
    return err;
}

const bdev_holder_ops fs_holder_ops = {
    .mark_dead = fs_holder_mark_dead,
    .sync = fs_holder_sync,
    .freeze = fs_holder_freeze,
    .thaw = fs_holder_thaw,
};

// Needs s_umount held exclusively and returns with it held, though it may drop it in between. Only
// the five flags listed can change, and a frozen or freezing block is refused with -EBUSY.
int super_reconfigure(fs_context* fc) {
    super_block* sb = fc->root->d_super;
    bool remount_ro = false;
    bool force = fc->sb_flags & SB_FORCE_BIT;
    if (fc->sb_flags_mask & ~(SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME))
        return -EINVAL;
    if (sb->s_freeze_state != SB_UNFROZEN) return -EBUSY;
    if (fc->sb_flags_mask & SB_RDONLY) {
        // Going writable is impossible when the device itself is read-only.
        if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_is_read_only((struct bdev*)sb->s_bdev))
            return -EACCES;
        remount_ro = (fc->sb_flags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY);
    }
    if (remount_ro && sb->s_pins) {
        up_write(&sb->s_umount);
        sb_kill_pins(&sb->s_pins);
        down_write(&sb->s_umount);
        // The lock was dropped while the pins were killed, so the block may have been shut down or
        // frozen since. Both are checked again: without a root there is nothing left to
        // reconfigure, and a freeze gives -EBUSY.
        if (!sb->s_root) return 0;
        if (sb->s_freeze_state != SB_UNFROZEN) return -EBUSY;
    }
    shrink_dcache_sb(sb);
    if (remount_ro) {
        // A forced change skips the preparation that could refuse it, and below it also goes on
        // when the file system's own reconfigure fails.
        if (force) {
            sb->s_readonly_remount = 1;
        } else {
            int err = mount_sb_prepare_ro(sb);
            if (err) return err;
        }
    } else if ((fc->sb_flags_mask & SB_RDONLY) && !(fc->sb_flags & SB_RDONLY)) {
        sb->s_readonly_remount = 1;
    }
    if (fc->ops->reconfigure) {
        int err = fc->ops->reconfigure(fc);
        if (err) {
            if (!force) {
                // The old state stays in force, so the mark for a pending change is taken back
                // before s_flags has been touched.
                sb->s_readonly_remount = 0;
                return err;
            }
            pr_warn("forced remount of a %s fs returned %i\n", sb->s_type->name, err);
        }
    }
    // Only bits in the mask change. For the emergency remount the mask is SB_RDONLY, so the force
    // bit in sb_flags is acted on above but never stored.
    __atomic_store_n(&sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask),
                     __ATOMIC_RELEASE);
    sb->s_readonly_remount = 0;
    // Pages cached for writing through the device are of no use now.
    if (remount_ro && sb->s_bdev) invalidate_bdev((struct bdev*)sb->s_bdev);
    return 0;
}

// ---- emergency actions ----

static void emergency_remount_one(super_block* sb, void*) {
    // Only writable blocks backed by a device matter here; the others have nothing to protect on
    // disk.
    if (!sb->s_bdev || (sb->s_flags & SB_RDONLY) || !sb->s_root) return;
    fs_context* fc = fsctx_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE_BIT, SB_RDONLY);
    if (IS_ERR(fc)) return;
    super_reconfigure(fc);
    put_fs_context(fc);
}

static void emergency_remount_work(work_item* w) {
    // 0x5 is exclusive plus reverse: super_reconfigure needs s_umount held exclusively, and the
    // newest blocks are handled first.
    super_iterate_flags(emergency_remount_one, nullptr, 0x5);
    kfree(w);
    printk(KERN_EMERG "Emergency Remount complete\n");
}

static void super_thaw_all_one(super_block* sb, void*) {
    // The walk runs without s_umount, so this takes its own active reference. It also keeps the
    // block alive when the thaw below drops the one belonging to the freeze.
    if (!super_grab_active(sb)) return;
    auto* bdev = (struct bdev*)sb->s_bdev;
    while (bdev && !bdev_thaw(bdev)) printk(KERN_WARNING "Emergency Thaw on %pg\n", bdev);
    // The device goes first, since its thaw ends in fs_holder_thaw, which takes s_umount itself.
    // Only a freeze still left is then thawed here, as a user holder; super_thaw_locked releases
    // the lock, so only the other branch has to.
    down_write(&sb->s_umount);
    if (sb->s_freeze_state == SB_FREEZE_COMPLETE)
        super_thaw_locked(sb, FRZ_USER, nullptr);
    else
        up_write(&sb->s_umount);
    deactivate_super(sb);
}

static void emergency_thaw_work(work_item* w) {
    // 0x2 means no lock around the callback, because super_thaw_all_one takes s_umount exclusively
    // and would deadlock on one already held.
    super_iterate_flags(super_thaw_all_one, nullptr, 0x2);
    kfree(w);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

static void emergency_queue(work_func_t fn) {
    // Atomic, so a request may come from a context that cannot sleep; the walk itself sleeps and
    // therefore runs from a workqueue. The handler frees the item. If the allocation fails, the
    // request is dropped without a message.
    work_item* w = (work_item*)kmalloc(sizeof(*w), GFP_ATOMIC);
    if (!w) return;
    INIT_WORK(w, fn);
    schedule_work(w);
}

void emergency_remount_request() { emergency_queue(emergency_remount_work); }
void emergency_thaw_request() { emergency_queue(emergency_thaw_work); }
