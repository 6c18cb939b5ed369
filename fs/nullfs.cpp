// nullfs, the always-empty bottom of the mount tree, the file-system
// error reports delivered to a file system's hook after the fact, and
// dropping clean caches on request.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/sysctl.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/fserror.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Provides a file system holding one empty, immutable directory, hands file-system error reports
// to a super block's hook, and runs the drop_caches sysctl. A report takes a count in
// s_fserror_pending, is copied into a record and goes to a work item, which calls the hook and
// gives the count back. fserror_sb_start has to open that count before reports are accepted;
// fserror_sb_drain closes it and waits until the queued records are done. Cache dropping walks the
// inodes of a super block under inode_hash_lock and lets go of the lock around the page work.
#define NULLFS_MAGIC 0x4e554c4c

static int nullfs_super_fill(super_block* sb, fs_context*) {
    sb->s_blocksize = 4096;
    // Has to stay the base-2 logarithm of s_blocksize: 1 << 12 is 4096.
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 0x00000ffffffff000ll;
    sb->s_magic = NULLFS_MAGIC;
    static const super_ops nullfs_super_ops = {.statfs = simple_statfs};
    sb->s_op = &nullfs_super_ops;
    sb->s_time_gran = 1;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    inode_make_empty_dir(root);
    simple_inode_init_ts(root);
    // The immutable flag comes on top of the empty-directory setup, so the root refuses changes as
    // well as having no entries.
    root->i_attr_flags |= INODE_FL_IMMUTABLE;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

static int nullfs_tree_get(fs_context* fc) { return get_tree_single(fc, nullfs_super_fill); }

static const fs_context_ops nullfs_context_ops = {.get_tree = nullfs_tree_get};

static int nullfs_context_init(fs_context* fc) {
    fc->ops = &nullfs_context_ops;
    fc->state |= FSCTX_GLOBAL;
    fc->sb_flags |= SB_NOUSER;
    fc->s_iflags |= SBI_NOEXEC | SBI_NODEV;
    return 0;
}

fs_type nullfs_fs_type = {
    .name = "nullfs",
    .init_fs_context = nullfs_context_init,
    .kill_sb = kill_anon_super,
};

// ---- error reports ----

struct fserror_record {
    // Embedded, so that the worker gets from the work item back to its record with container_of.
    work_item work;
    // Carries no reference of its own; the pending count taken by fserror_report keeps a drain
    // waiting while the record uses it.
    super_block* sb;
    // Null for a report about the whole file system; otherwise the record owns the reference that
    // igrab took.
    inode* ino;
    s64 pos, len;
    u32 type;
    s32 error;
};

static waitqueue_head fserror_wq;
static bool fserror_wq_ready;
static waitqueue_head* fserror_waitq() {
    if (!fserror_wq_ready) {
        init_waitqueue_head(&fserror_wq);
        fserror_wq_ready = true;
    }
    return &fserror_wq;
}

// The count starts at 1, not 0, because 0 means closed. With two reports in flight it stands at 3;
// the drain takes it to 2, and the two deliveries bring it to 0.
void fserror_sb_start(super_block* sb) { atomic_set(&sb->s_fserror_pending, 1); }

static void fserror_put(super_block* sb) {
    // atomic_fetch_add returns the value before the change, so 1 means this call reached zero.
    if (atomic_fetch_add(-1, &sb->s_fserror_pending) == 1) wake_up_all(fserror_waitq());
}

// Gives back the starting count and sleeps until the last delivery is done. Once the count is zero
// fserror_report refuses new reports, so it cannot rise again by that route.
void fserror_sb_drain(super_block* sb) {
    fserror_put(sb);
    wait_event(*fserror_waitq(), atomic_read(&sb->s_fserror_pending) == 0);
}

static void fserror_deliver_work(work_item* w) {
    fserror_record* r = container_of(w, fserror_record, work);
    super_block* sb = r->sb;
    // Tested again at delivery, since the super block may have stopped being active after the
    // report was queued.
    if ((sb->s_flags & SB_ACTIVE_BIT) && sb->s_op->error_hook) sb->s_op->error_hook(sb, r);
    // The inode goes back before the pending count: once that count reaches zero a drain may
    // return, and neither the inode nor the super block may be used here after that.
    if (r->ino) iput(r->ino);
    fserror_put(sb);
    kfree(r);
}

static void fserror_lost(super_block* sb, inode* i, u32 type, s64 pos, s64 len, int error) {
    // One static limiter serves all super blocks, so a flood from one can also silence messages
    // about another.
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (!__ratelimit(&rs)) return;
    if (i)
        pr_err("%s: lost file I/O error report for ino %llu type %u pos 0x%llx len 0x%llx error %d", sb->s_id,
               (unsigned long long)i->i_number, type, (unsigned long long)pos, (unsigned long long)len, error);
    else
        pr_err("%s: lost filesystem error report for type %u error %d", sb->s_id, type, error);
}

void fserror_report(super_block* sb, inode* i, u32 type, s64 pos, s64 len, int error, gfp_t gfp) {
    WARN_ON(error >= 0);
    WARN_ON(i && i->i_sb != sb);
    // Takes a count only while it is not zero. A failed exchange reloads v, so a drain that
    // finishes in between is seen by the zero test on the next round.
    int v = atomic_read(&sb->s_fserror_pending);
    do {
        if (!v) {
            fserror_lost(sb, i, type, pos, len, error);
            return;
        }
    } while (!__atomic_compare_exchange_n(&sb->s_fserror_pending.counter, &v, v + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    fserror_record* r = (sb->s_flags & SB_ACTIVE_BIT) ? (fserror_record*)kzalloc(sizeof(*r), gfp) : nullptr;
    // The count is already held here, so a failed allocation, an inactive super block or an inode
    // being freed must give it back before the loss is logged.
    if (!r || (i && !igrab(i))) {
        kfree(r);
        fserror_put(sb);
        fserror_lost(sb, i, type, pos, len, error);
        return;
    }
    r->sb = sb;
    r->ino = i;
    r->pos = pos;
    r->len = len;
    r->type = type;
    r->error = error;
    INIT_WORK(&r->work, fserror_deliver_work);
    schedule_work(&r->work);
}

// ---- drop_caches ----

int sysctl_drop_caches;
static int drop_caches_quiet;
unsigned long drop_pagecache_events, drop_slab_events;

extern spinlock_t inode_hash_lock;

// Drops the clean, unlocked cached pages of every inode of the super block.
static void drop_sb_page_cache(super_block* sb, void*) {
    inode* prev = nullptr;
    spin_lock(&inode_hash_lock);
    inode* i;
    list_for_each_entry(i, &sb->s_inodes, i_sb_link) {
        // Inodes still being set up or torn down must not be pinned, and those without cached
        // pages have nothing to drop.
        if ((i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE)) || !i->i_mapping ||
            !i->i_mapping->nrpages)
            continue;
        // This reference keeps the inode on the list while the lock is dropped, so the walk can
        // continue from it.
        atomic_fetch_add(1, &i->i_refs);
        spin_unlock(&inode_hash_lock);
        invalidate_mapping_pages(i->i_mapping, 0, ~0ul);
        // The previous inode is released only with the lock dropped, as a last iput may tear the
        // inode down.
        if (prev) iput(prev);
        prev = i;
        // A volume of many cached files must not hold the processor.
        cond_resched();
        spin_lock(&inode_hash_lock);
    }
    spin_unlock(&inode_hash_lock);
    if (prev) iput(prev);
}

static int drop_caches_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err || !write) return err;
    int v = sysctl_drop_caches;
    if (v & 1) {
        // Pages still held in the per-CPU batches are not on the LRU yet.
        lru_flush_all_batches();
        super_iterate(drop_sb_page_cache, nullptr);
        drop_pagecache_events++;
    }
    if (v & 2) {
        // One pass prunes the dentries; the inodes they pinned reach the
        // inode LRU only then, for a later pass.
        slab_drop_all();
        drop_slab_events++;
    }
    // Printed before bit 4 takes effect: a first write of 5 drops the page cache and is logged,
    // and later writes are silent. The bit is only ever added, so logging does not come back.
    if (!drop_caches_quiet) printk(KERN_INFO "%s (%d): drop_caches: %d\n", current->comm, task_pid_vnr(current), v);
    drop_caches_quiet |= v & 4;
    return 0;
}

extern int sysctl_mount_max;

static const ctl_table vm_drop_caches_table[] = {
    {"drop_caches", &sysctl_drop_caches, sizeof(int), 0200, drop_caches_handler, SYSCTL_ONE, (void*)&sysctl_vals[4],
     nullptr},
};
static const ctl_table fs_namespace_sysctls[] = {
    {"mount-max", &sysctl_mount_max, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr, nullptr},
};

static int vfs_sysctls_init() {
    sysctl_register_or_warn("vm", vm_drop_caches_table, "vm_drop_caches_table", 1);
    sysctl_register_or_warn("fs", fs_namespace_sysctls, "fs_namespace_sysctls", 1);
    return 0;
}
fs_initcall(vfs_sysctls_init);
