// nullfs, the always-empty bottom of the mount tree, and the file-system
// error reports delivered to a file system's hook after the fact.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#define NULLFS_MAGIC 0x4e554c4c

static int nullfs_super_fill(super_block* sb, fs_context*) {
    sb->s_blocksize = 4096;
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
    work_item work;
    super_block* sb;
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

void fserror_sb_start(super_block* sb) { atomic_set(&sb->s_fserror_pending, 1); }

static void fserror_put(super_block* sb) {
    if (atomic_fetch_add(-1, &sb->s_fserror_pending) == 1) wake_up_all(fserror_waitq());
}

void fserror_sb_drain(super_block* sb) {
    fserror_put(sb);
    wait_event(*fserror_waitq(), atomic_read(&sb->s_fserror_pending) == 0);
}

static void fserror_deliver_work(work_item* w) {
    fserror_record* r = container_of(w, fserror_record, work);
    super_block* sb = r->sb;
    if ((sb->s_flags & SB_ACTIVE_BIT) && sb->s_op->error_hook) sb->s_op->error_hook(sb, r);
    if (r->ino) iput(r->ino);
    fserror_put(sb);
    kfree(r);
}

static void fserror_lost(super_block* sb, inode* i, u32 type, s64 pos, s64 len, int error) {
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
    int v = atomic_read(&sb->s_fserror_pending);
    do {
        if (!v) {
            fserror_lost(sb, i, type, pos, len, error);
            return;
        }
    } while (!__atomic_compare_exchange_n(&sb->s_fserror_pending.counter, &v, v + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    fserror_record* r = (sb->s_flags & SB_ACTIVE_BIT) ? (fserror_record*)kzalloc(sizeof(*r), gfp) : nullptr;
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
