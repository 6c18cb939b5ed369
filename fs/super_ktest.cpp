// The per-super-block cache shrinker: unused inodes of a mounted file
// system are counted and freed, never without file-system reentry allowed.
#include <orvex/errno.h>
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
