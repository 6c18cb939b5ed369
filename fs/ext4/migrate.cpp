// Changing how a file maps its blocks: a block-mapped file gets an extent
// tree built in a temporary inode from the runs of its block map, which
// then replaces the block map (the data blocks stay where they are); a
// small extent file whose one extent lies in the first 12 blocks goes
// back to direct pointers.
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

// The pending run of the walk over the block map.
struct migrate_run {
    // curr_block is the logical block the walk has reached; it moves past holes as well as mapped
    // blocks. The first and last fields bound the run, and first_pblock of zero means that no run
    // is pending.
    u32 first_block, last_block, curr_block;
    u64 first_pblock, last_pblock;
};

// Makes sure the running handle has enough credits, restarting it when it can't be extended. A
// positive result from ext4_handle_ensure_credits asks for the restart; zero or a negative error
// returns as is. The inode is marked dirty first so its changes belong to the transaction being
// left. Callers must expect their work to span several transactions.
int migrate_ensure_credits(handle_t* h, inode* i, int credits) {
    int err = ext4_handle_ensure_credits(h, credits, credits, (int)EXT4_SB(i->i_sb)->s_cluster_ratio);
    if (err <= 0) return err;
    err = ext4_mark_inode_dirty(h, i);
    if (!err) err = jbd2_handle_restart(h, credits, (int)EXT4_SB(i->i_sb)->s_cluster_ratio, GFP_NOFS);
    return err;
}

// Inserts the pending run into the temporary tree as one extent. Both ends are inclusive, so
// logical blocks 3 to 10 give a length of 8. With nothing pending it does nothing, so a file of
// holes ends with an empty tree.
int finish_range(handle_t* h, inode* tmp, migrate_run* r) {
    if (!r->first_pblock) return 0;
    u32 len = r->last_block - r->first_block + 1;
    down_write(&EXT4_I(tmp)->i_data_sem);
    int err = migrate_ensure_credits(h, tmp, ext4_ext_index_credits(tmp, 1) + 8);
    if (!err) err = ext4_ext_insert_extent(h, tmp, r->first_block, r->first_pblock, len, false);
    up_write(&EXT4_I(tmp)->i_data_sem);
    // Forgotten even when the insert failed, so the same run can't be inserted twice.
    r->first_pblock = 0;
    return err;
}

// Adds one mapped block to the run. It must follow both physically and logically: after logical
// 0-2 at physical 100-102, block 103 at logical 3 extends the run, but 103 at logical 4 starts a
// new one because logical 3 is a hole. Both paths advance curr_block once.
int update_extent_range(handle_t* h, inode* tmp, u64 pblock, migrate_run* r) {
    if (r->first_pblock && pblock == r->last_pblock + 1 && r->curr_block == r->last_block + 1) {
        r->last_pblock = pblock;
        r->last_block = r->curr_block++;
        return 0;
    }
    // The old run has to go into the tree before its bounds are overwritten.
    int err = finish_range(h, tmp, r);
    r->first_pblock = r->last_pblock = pblock;
    r->first_block = r->last_block = r->curr_block++;
    return err;
}

// Walks the pointer block nr at depth (1: its entries are data blocks);
// a zero entry skips its whole span.
int walk_pointer_block(handle_t* h, inode* i, inode* tmp, u32 nr, int depth, migrate_run* r) {
    super_block* sb = i->i_sb;
    u32 bits = EXT4_SB(sb)->s_addr_per_block_bits, P = 1u << bits;
    buffer_head* bh = ext4_meta_bread(sb, nr, 0);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    const le32* p = (const le32*)bh->b_bytes;
    int err = 0;
    for (u32 k = 0; k < P && !err; k++) {
        u32 b = p[k].get();
        // The span depends on depth. With 4 KiB blocks there are 1024 pointers per block, so a
        // zero entry skips 1 logical block at depth 1, 1024 at depth 2 and 1048576 at depth 3.
        // Without the skip, later blocks would land at wrong logical offsets.
        if (!b) r->curr_block += 1u << (bits * (depth - 1));
        else if (depth == 1) err = update_extent_range(h, tmp, b, r);
        else err = walk_pointer_block(h, i, tmp, b, depth - 1, r);
    }
    __brelse(bh);
    return err;
}

// Frees the pointer blocks (not the data blocks) below nr at depth.
int free_pointer_blocks(handle_t* h, inode* i, u32 nr, int depth) {
    super_block* sb = i->i_sb;
    // A depth 1 block isn't read: its entries are data blocks, which the file keeps. Deeper blocks
    // are read and their children freed first, while the pointers to them can still be reached.
    if (depth > 1) {
        buffer_head* bh = ext4_meta_bread(sb, nr, 0);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        const le32* p = (const le32*)bh->b_bytes;
        int err = 0;
        for (u32 k = 0; k < (1u << EXT4_SB(sb)->s_addr_per_block_bits) && !err; k++)
            if (p[k].get()) err = free_pointer_blocks(h, i, p[k].get(), depth - 1);
        __brelse(bh);
        if (err) return err;
    }
    int err = migrate_ensure_credits(h, i, 12);
    if (!err) err = ext4_free_blocks(h, i, nr, 1, EXT4_FREE_BLOCKS_METADATA);
    return err;
}

// Frees the index blocks of the temporary tree.
int free_ext_idx(handle_t* h, inode* i, u64 block) {
    buffer_head* bh = ext4_meta_bread(i->i_sb, block, 0);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    auto* eh = (ext4_extent_hdr*)bh->b_bytes;
    int err = 0;
    // Only index nodes are descended into. A leaf, at depth zero, lists data blocks that still
    // belong to the file, so just the leaf block itself is freed.
    if (eh->eh_depth.get())
        for (u32 k = 0; k < eh->eh_entries.get() && !err; k++)
            err = free_ext_idx(h, i, ext4_idx_pblock(EXT_FIRST_INDEX(eh) + k));
    __brelse(bh);
    if (!err) err = migrate_ensure_credits(h, i, 12);
    if (!err) err = ext4_free_blocks(h, i, block, 1, EXT4_FREE_BLOCKS_METADATA);
    return err;
}

// Frees the tree blocks below the root. The root lives inside the inode and has no block of its
// own, so a tree of depth zero needs no work.
int free_ext_block(handle_t* h, inode* tmp) {
    ext4_extent_hdr* eh = ext_inode_hdr(tmp);
    if (!eh->eh_depth.get()) return 0;
    int err = 0;
    for (u32 k = 0; k < eh->eh_entries.get() && !err; k++)
        err = free_ext_idx(h, tmp, ext4_idx_pblock(EXT_FIRST_INDEX(eh) + k));
    return err;
}

// The temporary tree becomes the file's; its old pointer blocks go.
int ext4_ext_swap_inode_data(handle_t* h, inode* i, inode* tmp) {
    ext4_incore_inode *ei = EXT4_I(i), *tei = EXT4_I(tmp);
    int err = migrate_ensure_credits(h, i, 1);
    if (err) return err;
    // Saved now because the copy below overwrites these slots, and they are the only way to reach
    // the old pointer blocks.
    u32 ind = ei->i_data[12].get(), dind = ei->i_data[13].get(), tind = ei->i_data[14].get();
    down_write(&ei->i_data_sem);
    // The state bit was set before the walk began. If it has been cleared since, the swap is
    // refused with -EAGAIN before the file's mapping is touched. The test and the swap share one
    // hold of i_data_sem.
    if (!ext4_test_inode_state(i, EXT4_STATE_EXT_MIGRATE)) {
        up_write(&ei->i_data_sem);
        return -EAGAIN;
    }
    ext4_clear_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    __atomic_fetch_or(&ei->i_flags, (unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
    memcpy(ei->i_data, tei->i_data, sizeof(ei->i_data));
    spin_lock(&i->i_state_lock);
    // Adds the blocks charged to the temporary inode while its tree was built, since that tree is
    // now the file's.
    i->i_block_count += tmp->i_block_count;
    spin_unlock(&i->i_state_lock);
    // Cached extents describe the old mapping; dropping them sends later lookups to the new tree.
    ext4_es_remove(i, 0, EXT4_MAX_LBLK);
    up_write(&ei->i_data_sem);
    if (ind) err = free_pointer_blocks(h, i, ind, 1);
    if (!err && dind) err = free_pointer_blocks(h, i, dind, 2);
    if (!err && tind) err = free_pointer_blocks(h, i, tind, 3);
    int e2 = ext4_mark_inode_dirty(h, i);
    return err ? err : e2;
}

int ext4_ext_migrate_locked(inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_migrate, 40, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    ext4_fc_disqualify(sb, EXT4_FC_REASON_MIGRATE, h);
    // First inode number of the file's own group, as numbering starts at 1: group 2 with 8192
    // inodes per group gives 16385.
    u32 goal = (ei->i_block_group * EXT4_SB(sb)->s_inodes_per_group) + 1;
    inode* root = sb->s_root->d_inode_ref;
    inode* tmp = ext4_new_inode(&nop_mnt_idmap, h, root, S_IFREG, nullptr, goal);
    if (IS_ERR(tmp)) {
        ext4_handle_end(__func__, __LINE__, h);
        return (int)PTR_ERR(tmp);
    }
    // Not linked anywhere: the orphan list keeps a crash from leaking it.
    i_size_write(tmp, i->i_size);
    // With no links left, the final iput below deletes the inode.
    clear_nlink(tmp);
    __atomic_fetch_or(&EXT4_I(tmp)->i_flags, (unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
    ext4_ext_tree_init(tmp);
    int err = ext4_orphan_add(h, tmp);
    ext4_handle_end(__func__, __LINE__, h);
    // Set before the first pointer is read, so that a change made during the walk can be noticed
    // at the swap. Taking the semaphore waits out a writer already inside.
    down_read(&ei->i_data_sem);
    ext4_set_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    up_read(&ei->i_data_sem);
    // An orphan-list error is carried on as an error pointer, so both failures share the branch
    // below and still reach the common cleanup.
    h = err ? (handle_t*)ERR_PTR(err) : ext4_handle_begin_inode(i, __LINE__, ext4_op_migrate, 16, 8);
    if (IS_ERR(h)) {
        err = (int)PTR_ERR(h);
        h = nullptr;
    } else {
        migrate_run r = {};
        for (int k = 0; k < 12 && !err; k++) {
            u32 b = ei->i_data[k].get();
            if (b) err = update_extent_range(h, tmp, b, &r);
            else r.curr_block++;
        }
        u32 bits = EXT4_SB(sb)->s_addr_per_block_bits;
        // Levels 1 to 3 use slots 12 to 14. With 1024 pointers per block they start at logical 12,
        // 1036 and 1049612, so an empty slot must still move curr_block over its whole range.
        for (int level = 1; level <= 3 && !err; level++) {
            u32 b = ei->i_data[11 + level].get();
            if (b) err = walk_pointer_block(h, i, tmp, b, level, &r);
            else r.curr_block += 1u << (bits * level);
        }
        // A run is inserted only when the next one starts, so the last is still pending here.
        if (!err) err = finish_range(h, tmp, &r);
        if (!err) err = ext4_ext_swap_inode_data(h, i, tmp);
        if (err) free_ext_block(h, tmp);
        // The temporary inode leaves empty.
        int e2 = migrate_ensure_credits(h, tmp, 1);
        i_size_write(tmp, 0);
        EXT4_I(tmp)->i_disksize = 0;
        tmp->i_block_count = 0;
        // The tree root was copied, not moved. Resetting this one keeps the deletion of the
        // temporary inode from freeing blocks that the file uses.
        ext4_ext_tree_init(tmp);
        if (!e2) e2 = ext4_mark_inode_dirty(h, tmp);
        ext4_handle_end(__func__, __LINE__, h);
        if (!err && e2 < 0) err = e2;
    }
    ext4_clear_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    unlock_new_inode(tmp);
    iput(tmp);
    return err;
}

int ext4_ind_migrate_locked(inode* i) {
    super_block* sb = i->i_sb;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_migrate, 1, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    ext4_fc_disqualify(sb, EXT4_FC_REASON_MIGRATE, h);
    ext4_incore_inode* ei = EXT4_I(i);
    // Held from the check to the end, so the extent tested is the one converted.
    down_write(&ei->i_data_sem);
    int err = ext4_ext_check_inode(i);
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    ext4_extent_leaf* ex = EXT_FIRST_EXTENT(eh);
    // Pointers hold 32 bits, so the volume must have fewer than 2^32 blocks. An extent at block 4
    // of length 8 ends at 11 and passes; length 9 is refused. An unwritten extent fails too,
    // because its stored length is above 32768.
    if (!err && (ext4_sb_blocks_count(EXT4_SB(sb)->s_es) >> 32 || eh->eh_depth.get() || eh->eh_entries.get() > 1 ||
                 (eh->eh_entries.get() && ex->ee_block.get() + ex->ee_len.get() - 1 >= 12)))
        err = -EOPNOTSUPP;
    if (!err) {
        // Copied out first: the extent sits in i_data, which is cleared below. An empty tree gives
        // length 0 and leaves every pointer zero.
        u32 start = eh->eh_entries.get() ? ex->ee_block.get() : 0, len = eh->eh_entries.get() ? ex->ee_len.get() : 0;
        u64 pblk = eh->eh_entries.get() ? ext4_extent_pblock(ex) : 0;
        __atomic_fetch_and(&ei->i_flags, ~(unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
        memset(ei->i_data, 0, sizeof(ei->i_data));
        // An extent at logical 2, length 3, physical 500 sets slots 2, 3 and 4 to 500, 501 and
        // 502.
        for (u32 k = 0; k < len; k++) ei->i_data[start + k].set((u32)(pblk + k));
        ext4_es_remove(i, 0, EXT4_MAX_LBLK);
        err = ext4_mark_inode_dirty(h, i);
    }
    up_write(&ei->i_data_sem);
    ext4_handle_end(__func__, __LINE__, h);
    return err;
}

}  // namespace

// Both conversions run with write-out kept away from the whole volume:
// no folio may be written through a mapping that is being replaced.
int ext4_ext_migrate(inode* i) {
    super_block* sb = i->i_sb;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ||
        ext4_inline_data_present(i))
        return -EINVAL;
    // A short symlink keeps its target text where block pointers would be, so there is nothing to
    // convert and the call succeeds.
    if (S_ISLNK(i->i_mode) && ext4_symlink_target_inline(i)) return 0;
    if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode) && !S_ISLNK(i->i_mode)) return -EINVAL;
    unsigned token = ext4_writepages_lock(sb);
    int err = ext4_ext_migrate_locked(i);
    ext4_writepages_unlock(sb, token);
    return err;
}

int ext4_ind_migrate(inode* i) {
    super_block* sb = i->i_sb;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || !ext4_test_inode_flag(i, EXT4_EXTENTS_FL))
        return -EINVAL;
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) return -EOPNOTSUPP;
    // Delayed blocks get theirs first: the block map can only hold real ones.
    if (test_opt(sb, EXT4_MOUNT_DELALLOC)) {
        // Must come before the lock below, which holds write-out off.
        int err = (int)filemap_write_and_wait_range(i->i_mapping, 0, INT64_MAX);
        if (err) return err;
    }
    unsigned token = ext4_writepages_lock(sb);
    int err = ext4_ind_migrate_locked(i);
    ext4_writepages_unlock(sb, token);
    return err;
}
