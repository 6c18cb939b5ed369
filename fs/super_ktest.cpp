// The per-super-block cache shrinker: unused inodes of a mounted file
// system are counted and freed, never without file-system reentry allowed.
// Super blocks on block devices: the source's errors, and the holder
// operations through which a device freezes, syncs and kills its file
// system.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/init_fs.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/shrinker.h>
#include <orvex/string.h>

namespace {

int kt_fill(super_block* sb, fs_context*) {
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
int kt_get_tree(fs_context* fc) { return get_tree_nodev(fc, kt_fill); }
const fs_context_ops kt_ctx_ops = {.get_tree = kt_get_tree};
int kt_init(fs_context* fc) {
    fc->ops = &kt_ctx_ops;
    return 0;
}
fs_type kt_shrinkfs = {.name = "kt-shrinkfs", .init_fs_context = kt_init, .kill_sb = kill_anon_super};

int kt_bdev_get_tree(fs_context* fc) { return get_tree_bdev(fc, kt_fill); }
const fs_context_ops kt_bdev_ctx_ops = {.get_tree = kt_bdev_get_tree};
int kt_bdev_init(fs_context* fc) {
    fc->ops = &kt_bdev_ctx_ops;
    return 0;
}
fs_type kt_bdevfs = {
    .name = "kt-bdevfs", .fs_flags = FST_REQUIRES_DEV, .init_fs_context = kt_bdev_init, .kill_sb = kill_block_super};

}  // namespace

KTEST(super, cache_shrinker_counts_and_frees) {
    KT_ASSERT(register_filesystem(&kt_shrinkfs) == 0);
    mount* m = kern_mount(&kt_shrinkfs);
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    shrinker* s = sb->s_shrink;
    KT_ASSERT(s && s->private_data == sb);
    KT_CHECK(s->flags & SHRINKER_REGISTERED);
    shrink_control sc{};
    sc.gfp_mask = GFP_KERNEL;
    KT_CHECK_EQ(s->count_objects(s, &sc), SHRINK_EMPTY);
    // Hashed inodes without users stay cached on the inode LRU.
    for (u64 n = 10; n < 13; n++) {
        inode* i = new_inode(sb);
        i->i_number = n;
        i->i_mode = S_IFREG | 0644;
        __insert_inode_hash(i, n);
        iput(i);
    }
    KT_CHECK_EQ(sb->s_inode_lru_count, 3ul);
    KT_CHECK_EQ(s->count_objects(s, &sc), 3u);
    // Reclaim that may not enter file systems is refused.
    sc.gfp_mask = GFP_NOFS;
    sc.nr_to_scan = 16;
    KT_CHECK_EQ(s->scan_objects(s, &sc), SHRINK_STOP);
    sc.gfp_mask = GFP_KERNEL;
    sc.nr_to_scan = 16;
    KT_CHECK_EQ(s->scan_objects(s, &sc), 3u);
    KT_CHECK_EQ(sb->s_inode_lru_count, 0ul);
    KT_CHECK(!ilookup(sb, 11));
    KT_CHECK_EQ(s->count_objects(s, &sc), SHRINK_EMPTY);
    kern_unmount_one(m);
    KT_CHECK_EQ(unregister_filesystem(&kt_shrinkfs), 0);
}

KTEST(super, block_device_sources_and_holder_operations) {
    KT_ASSERT(register_filesystem(&kt_bdevfs) == 0);
    KT_ASSERT(init_mknod("/kt_blk", S_IFBLK | 0600, 8u << 20 | 1) == 0);
    static const struct {
        const char* source;
        long err;
    } sources[] = {
        {nullptr, -EINVAL}, {"/kt_nosuch", -ENOENT}, {"/", -ENOTBLK}, {"/kt_blk", -ENXIO},  // no disk drivers
    };
    for (const auto& c : sources) KT_CHECK_EQ(PTR_ERR(kern_mount_type(&kt_bdevfs, 0, c.source, nullptr)), c.err);
    KT_CHECK_EQ(init_unlink("/kt_blk"), 0);
    KT_CHECK_EQ(unregister_filesystem(&kt_bdevfs), 0);

    // A device held by a mounted file system.
    KT_ASSERT(register_filesystem(&kt_shrinkfs) == 0);
    mount* m = kern_mount(&kt_shrinkfs);
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    bdev bd{};
    mutex_init(&bd.bd_holder_lock);
    mutex_init(&bd.bd_fsfreeze_mutex);
    bd.bd_holder_ops = &fs_holder_ops;
    bd.bd_holder = sb;
    sb->s_bdev = &bd;
    int active = atomic_read(&sb->s_active);
    // Two device freezes nest; the first thaw leaves the file system frozen.
    for (int k = 0; k < 2; k++) {
        mutex_lock(&bd.bd_holder_lock);
        KT_CHECK_EQ(fs_holder_ops.freeze(&bd), 0);
    }
    KT_CHECK_EQ(sb->s_freeze_state, (u16)4);
    KT_CHECK_EQ(atomic_read(&sb->s_active), active + 1);
    mutex_lock(&bd.bd_holder_lock);
    KT_CHECK_EQ(fs_holder_ops.thaw(&bd), -EINVAL);
    KT_CHECK_EQ(sb->s_freeze_state, (u16)4);
    mutex_lock(&bd.bd_holder_lock);
    KT_CHECK_EQ(fs_holder_ops.thaw(&bd), 0);
    KT_CHECK_EQ(sb->s_freeze_state, (u16)0);
    KT_CHECK_EQ(atomic_read(&sb->s_active), active);
    // A device frozen twice thaws its file system with the last thaw.
    mutex_lock(&bd.bd_holder_lock);
    KT_CHECK_EQ(fs_holder_ops.freeze(&bd), 0);
    bd.bd_fsfreeze_count = 2;
    KT_CHECK_EQ(bdev_thaw(&bd), 0);
    KT_CHECK_EQ(sb->s_freeze_state, (u16)4);
    KT_CHECK_EQ(bdev_thaw(&bd), 0);
    KT_CHECK_EQ(sb->s_freeze_state, (u16)0);
    KT_CHECK_EQ(bdev_thaw(&bd), -EINVAL);
    mutex_lock(&bd.bd_holder_lock);
    fs_holder_ops.sync(&bd);
    // A device gone: unused inodes are dropped, the file system stays.
    inode* i = new_inode(sb);
    i->i_number = 20;
    i->i_mode = S_IFREG | 0644;
    __insert_inode_hash(i, 20);
    iput(i);
    KT_CHECK_EQ(sb->s_inode_lru_count, 1ul);
    mutex_lock(&bd.bd_holder_lock);
    fs_holder_ops.mark_dead(&bd, false);
    KT_CHECK_EQ(sb->s_inode_lru_count, 0ul);
    KT_CHECK(!mutex_is_locked(&bd.bd_holder_lock));
    sb->s_bdev = nullptr;
    kern_unmount_one(m);
    KT_CHECK_EQ(unregister_filesystem(&kt_shrinkfs), 0);
}

// Freeze holders: user freezes nest only when asked, kernel and user
// holders count apart and the last thaw unfreezes, an exclusive kernel
// freeze is thawed only with its owner's cookie; a read-only file system
// freezes without holding back its writers.
KTEST(super, freeze_holders_and_thaws) {
    KT_ASSERT(register_filesystem(&kt_shrinkfs) == 0);
    mount* m = kern_mount(&kt_shrinkfs);
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    int active = atomic_read(&sb->s_active);
    static int cookie_a, cookie_b;
    static const struct {
        bool freeze;
        unsigned who;
        const void* owner;
        int result;
        u16 state;
    } steps[] = {
        {false, FRZ_USER, nullptr, -EINVAL, 0},  // not frozen
        {true, FRZ_USER, nullptr, 0, 4},
        {true, FRZ_USER, nullptr, -EBUSY, 4},
        {true, FRZ_USER | FRZ_NEST, nullptr, 0, 4},
        {true, FRZ_KERNEL, nullptr, 0, 4},
        {false, FRZ_KERNEL, nullptr, -EINVAL, 4},  // user holders remain
        {false, FRZ_USER, nullptr, -EINVAL, 4},
        {false, FRZ_KERNEL, nullptr, -EINVAL, 4},  // no kernel holder left
        {false, FRZ_USER, nullptr, 0, 0},
        {true, FRZ_KERNEL | FRZ_EXCL, &cookie_a, 0, 4},
        {true, FRZ_KERNEL | FRZ_EXCL, &cookie_b, -EBUSY, 4},
        {false, FRZ_KERNEL | FRZ_EXCL, &cookie_b, -EINVAL, 4},
        {false, FRZ_KERNEL, nullptr, -EINVAL, 4},  // its one kernel holder is owned
        {false, FRZ_KERNEL | FRZ_EXCL, &cookie_a, 0, 0},
    };
    int k = 0;
    for (const auto& s : steps) {
        int r = s.freeze ? freeze_super(sb, s.who, s.owner) : thaw_super(sb, s.who, s.owner);
        KT_CHECK_EQ(r, s.result);
        KT_CHECK_EQ(sb->s_freeze_state, s.state);
        if (r != s.result || sb->s_freeze_state != s.state) ktest_diag("  step %d", k);
        k++;
    }
    KT_CHECK_EQ(atomic_read(&sb->s_active), active);
    kern_unmount_one(m);
    m = kern_mount_type(&kt_shrinkfs, SB_RDONLY, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(m));
    sb = m->mnt_sb;
    KT_CHECK_EQ(freeze_super(sb, FRZ_USER, nullptr), 0);
    KT_CHECK_EQ(sb->s_freeze_state, (u16)4);
    KT_CHECK(down_read_trylock(&sb->s_writers[0]));
    up_read(&sb->s_writers[0]);
    KT_CHECK_EQ(thaw_super(sb, FRZ_USER, nullptr), 0);
    kern_unmount_one(m);
    KT_CHECK_EQ(unregister_filesystem(&kt_shrinkfs), 0);
}
