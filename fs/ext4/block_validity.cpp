// The system zone: the block ranges that hold a volume's metadata (in every
// group the super-block copy, descriptor blocks, bitmaps and inode table,
// and the blocks of the journal inode), against which block numbers read
// from disk are checked before use.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

// One range in the tree, covering start_blk up to but not including start_blk + count. ino is 0
// for group metadata and the journal inode's number for its blocks. Ranges in a set never overlap,
// so ordering by start_blk alone is enough for lookups.
struct ext4_zone_entry {
    rb_tree_node node;
    u64 start_blk;
    u32 count;
    u32 ino;
};

// A complete set, built privately, published by one pointer and freed as a whole. The embedded rcu
// head lets it be queued for freeing without an allocation.
struct ext4_zone_set {
    rb_tree_root root;
    rcu_head rcu;
};

static kmem_cache* ext4_system_zone_cachep;

int ext4_system_zone_init() {
    ext4_system_zone_cachep = kmem_cache_create("ext4_system_zone", sizeof(ext4_zone_entry), 0, 0, nullptr);
    return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

// Sets freed after a grace period still hold entries of the cache.
void ext4_system_zone_exit() {
    // Waits for the queued ext4_zone_destroy_rcu callbacks, which return entries to the cache;
    // destroying the cache first would pull it from under them.
    rcu_barrier();
    kmem_cache_destroy(ext4_system_zone_cachep);
    ext4_system_zone_cachep = nullptr;
}

static ext4_zone_entry* zone_of(rb_tree_node* n) { return rb_entry_safe(n, ext4_zone_entry, node); }

// Inserts a range, refusing any overlap with -EUCLEAN. Touching is allowed: with 100 to 109
// present, 110 may be added, and with the same ino the two become one entry.
static int ext4_zone_add(ext4_zone_set* set, u64 start, u32 count, u32 ino) {
    rb_tree_node **p = &set->root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext4_zone_entry* e = zone_of(parent);
        if (start < e->start_blk) {
            // A range that reaches into the entry overlaps it.
            if (start + count > e->start_blk) return -EUCLEAN;
            p = &parent->rb_left;
        } else if (start >= e->start_blk + e->count) {
            p = &parent->rb_right;
        } else {
            return -EUCLEAN;
        }
    }
    auto* n = (ext4_zone_entry*)kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL);
    if (!n) return -ENOMEM;
    n->start_blk = start;
    n->count = count;
    n->ino = ino;
    rb_link_node(&n->node, parent, p);
    rb_insert_color(&n->node, &set->root);
    // Neighbours with the same owner that touch are kept merged.
    if (ext4_zone_entry* prev = zone_of(rb_prev(&n->node))) {
        // Different owners are kept apart even when they touch, because ext4_block_range_valid
        // decides by the entry's ino.
        if (prev->ino == ino && prev->start_blk + prev->count == n->start_blk) {
            n->start_blk = prev->start_blk;
            n->count += prev->count;
            rb_erase(&prev->node, &set->root);
            kmem_cache_free(ext4_system_zone_cachep, prev);
        }
    }
    if (ext4_zone_entry* next = zone_of(rb_next(&n->node))) {
        if (next->ino == ino && n->start_blk + n->count == next->start_blk) {
            n->count += next->count;
            rb_erase(&next->node, &set->root);
            kmem_cache_free(ext4_system_zone_cachep, next);
        }
    }
    return 0;
}

static void zone_set_destroy(ext4_zone_set* set) {
    // Postorder visits children before their parent, and the next node is fetched before the
    // current one is freed, so no freed node is read.
    rb_tree_node* n = rb_first_postorder(&set->root);
    while (n) {
        rb_tree_node* next = rb_next_postorder(n);
        kmem_cache_free(ext4_system_zone_cachep, zone_of(n));
        n = next;
    }
    kfree(set);
}

static void ext4_zone_destroy_rcu(rcu_head* h) { zone_set_destroy(container_of(h, ext4_zone_set, rcu)); }

// The journal inode's own blocks, owned by that inode.
static int ext4_protect_reserved_inode(super_block* sb, ext4_zone_set* set, u32 ino) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (ino < EXT4_ROOT_INO || ino > sbi->s_es->s_inodes_count.get()) return -EINVAL;
    inode* i = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
    if (IS_ERR(i)) return (int)PTR_ERR(i);
    // The file size is rounded up to whole blocks, so a partial last block is covered as well.
    u32 num = (u32)((i_size_read(i) + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    int err = 0;
    u32 b = 0;
    while (b < num) {
        ext4_map_request map = {};
        map.m_lblk = b;
        map.m_len = num - b;
        int n = ext4_map_blocks(nullptr, i, &map, 0);
        if (n < 0) {
            err = n;
            break;
        }
        // A result of 0 means nothing is mapped at this block, so the walk steps over the hole one
        // block at a time.
        if (n == 0) {
            b++;
            continue;
        }
        // Only the n blocks actually mapped are added, which may be fewer than asked for; the loop
        // goes on behind them.
        err = ext4_zone_add(set, map.m_pblk, (u32)n, ino);
        if (err == -EUCLEAN) {
            ext4_error_inode(i, 0, EUCLEAN, "blocks %llu-%llu from inode overlap system zone",
                             (unsigned long long)map.m_pblk, (unsigned long long)(map.m_pblk + n - 1));
        }
        if (err) break;
        b += (u32)n;
    }
    iput(i);
    return err;
}

// Collects the metadata of all groups and then the journal inode's blocks. Overlapping metadata
// fails the build with -EUCLEAN, and the partly filled set is destroyed without ever being visible
// to readers.
int ext4_system_zone_build(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    auto* set = (ext4_zone_set*)kzalloc(sizeof(ext4_zone_set), GFP_KERNEL);
    if (!set) return -ENOMEM;
    int err = 0;
    for (u32 g = 0; g < sbi->s_groups_count && !err; g++) {
        u32 meta = ext4_group_base_meta_blocks(sb, g);
        if (meta) err = ext4_zone_add(set, ext4_group_first_block_no(sb, g), meta, 0);
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (!gd) err = -EUCLEAN;
        if (!err) err = ext4_zone_add(set, ext4_gd_block_bitmap_loc(sb, gd), 1, 0);
        if (!err) err = ext4_zone_add(set, ext4_gd_inode_bitmap_loc(sb, gd), 1, 0);
        if (!err) err = ext4_zone_add(set, ext4_gd_inode_table_loc(sb, gd), sbi->s_itb_per_group, 0);
    }
    if (!err && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) && sbi->s_es->s_journal_inum.get())
        err = ext4_protect_reserved_inode(sb, set, sbi->s_es->s_journal_inum.get());
    if (err) {
        zone_set_destroy(set);
        return err;
    }
    // Published only once complete, so a reader sees either no set or a finished one.
    rcu_assign_pointer(sbi->s_system_blks, set);
    if (test_opt(sb, EXT4_MOUNT_DEBUG)) {
        printk(KERN_INFO "System zones: ");
        const char* sep = "";
        for (rb_tree_node* n = rb_first(&set->root); n; n = rb_next(n)) {
            ext4_zone_entry* e = zone_of(n);
            printk(KERN_CONT "%s%llu-%llu", sep, (unsigned long long)e->start_blk,
                   (unsigned long long)(e->start_blk + e->count - 1));
            sep = ", ";
        }
        printk(KERN_CONT "\n");
    }
    return 0;
}

// The pointer is cleared before the set is queued for freeing, so new readers find none while
// those already inside a read section can finish their walk.
void ext4_system_zone_free(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_zone_set* set = sbi->s_system_blks;
    rcu_assign_pointer(sbi->s_system_blks, (ext4_zone_set*)nullptr);
    if (set) call_rcu(&set->rcu, ext4_zone_destroy_rcu);
}

// Accepts a range that lies within the volume and touches no metadata, except metadata owned by
// inode i itself. Without a published set only the volume limits are checked.
bool ext4_block_range_valid(super_block* sb, const inode* i, u64 start, u32 count) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The middle test catches a sum that wraps around, which would slip past the upper limit.
    if (start <= ext4_first_data_block(sb) || start + count < start ||
        start + count > ext4_sb_blocks_count(sbi->s_es))
        return false;
    rcu_read_lock();
    ext4_zone_set* set = rcu_dereference(sbi->s_system_blks);
    bool ok = true;
    if (set) {
        rb_tree_node* n = set->root.rb_node;
        while (n) {
            ext4_zone_entry* e = zone_of(n);
            if (start + count - 1 < e->start_blk) {
                n = n->rb_left;
            } else if (start >= e->start_blk + e->count) {
                n = n->rb_right;
            } else {
                // The first overlapping entry found decides. Group metadata has ino 0 and so
                // matches no real inode, and a null i refuses any overlap.
                ok = i && e->ino == i->i_number;
                break;
            }
        }
    }
    rcu_read_unlock();
    return ok;
}

// Checks an array of on-disk block numbers and stops at the first bad one, reporting it under the
// caller's function and line. The journal inode is exempt.
int ext4_blockref_check(const char* function, unsigned line, inode* i, const le32* p, u32 count) {
    if (ext4_has_compat(i->i_sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) &&
        i->i_number == EXT4_SB(i->i_sb)->s_es->s_journal_inum.get())
        return 0;
    for (u32 k = 0; k < count; k++) {
        u32 blk = p[k].get();
        // Zero marks a hole in a block map, so it is skipped and not treated as a bad reference.
        if (blk && !ext4_inode_blocks_valid(i, blk, 1)) {
            ext4_report_inode_error(i, function, line, blk, EUCLEAN, "invalid block");
            return -EUCLEAN;
        }
    }
    return 0;
}
