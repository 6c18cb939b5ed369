// Taking blocks out of an extent tree: a range is removed leaf by leaf
// from the right, each extent losing its tail, emptied nodes leaving their
// parents. On bigalloc volumes a cluster shared by a removed and a
// remaining extent stays allocated, and a cluster that still holds delayed
// blocks gets its reservation back when it is freed.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "ext4.h"
#include "ext4_extents.h"

namespace {

inline u64 b2c(ext4_mount_info* sbi, u64 b) { return b >> sbi->s_cluster_bits; }
inline u64 c2b(ext4_mount_info* sbi, u64 c) { return c << sbi->s_cluster_bits; }
inline u32 lblk_coff(ext4_mount_info* sbi, u32 b) { return b & (sbi->s_cluster_ratio - 1); }
inline u32 lblk_cmask(ext4_mount_info* sbi, u32 b) { return b & ~(sbi->s_cluster_ratio - 1); }

// Frees the partial cluster when it was only ever used by removed blocks,
// giving back a reservation of delayed blocks still in it.
int ext4_partial_cluster_free(handle_t* h, inode* i, ext4_partial_cluster* partial) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    unsigned flags = ext4_free_flags_default(i);
    bool rereserve = ext4_pending_present(i, partial->lblk);
    if (rereserve) flags |= EXT4_FREE_BLOCKS_RERESERVE_CLUSTER;
    int err = ext4_free_blocks(h, i, c2b(sbi, partial->pclu), sbi->s_cluster_ratio, flags);
    if (!err && rereserve) ext4_cluster_rereserve(i, partial->lblk);
    partial->state = ext4_partial_cluster::none;
    return err;
}

// Frees the blocks [from, to] at the tail of extent ex.
int ext4_remove_blocks(handle_t* h, inode* i, ext4_extent_leaf* ex, ext4_partial_cluster* partial, u32 from,
                       u32 to) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u32 s = ex->ee_block.get(), len = ext4_extent_true_len(ex);
    if (from < s || to != s + len - 1) {
        ext4_error(i->i_sb, "strange request: removal(2) %u-%u from %u:%u", from, to, s, len);
        return 0;
    }
    u64 last_pblk = ext4_extent_pblock(ex) + len - 1;
    int err = 0;
    if (partial->state != ext4_partial_cluster::none && partial->pclu != b2c(sbi, last_pblk)) {
        if (partial->state == ext4_partial_cluster::free_later) err = ext4_partial_cluster_free(h, i, partial);
        partial->state = ext4_partial_cluster::none;
        if (err) return err;
    }
    u32 num = s + len - from;
    u64 pblk = ext4_extent_pblock(ex) + len - num;
    // The cluster of the last block holds nothing else of the file when it
    // starts inside the removed part and nobody kept it.
    if (lblk_coff(sbi, to) != sbi->s_cluster_ratio - 1 && lblk_cmask(sbi, to) >= from &&
        partial->state != ext4_partial_cluster::keep) {
        unsigned flags = ext4_free_flags_default(i);
        bool rereserve = ext4_pending_present(i, to);
        if (rereserve) flags |= EXT4_FREE_BLOCKS_RERESERVE_CLUSTER;
        err = ext4_free_blocks(h, i, c2b(sbi, b2c(sbi, last_pblk)), sbi->s_cluster_ratio, flags);
        if (err) return err;
        if (rereserve) ext4_cluster_rereserve(i, to);
        partial->state = ext4_partial_cluster::none;
    }
    err = ext4_free_blocks(h, i, pblk, num,
                           ext4_free_flags_default(i) | EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER |
                               EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER);
    if (err) return err;
    if (partial->state != ext4_partial_cluster::none && partial->pclu != b2c(sbi, pblk))
        partial->state = ext4_partial_cluster::none;
    // A first cluster shared with blocks left of the extent is decided
    // when the extent to the left is known.
    if (lblk_coff(sbi, from) && num == len) {
        if (partial->state == ext4_partial_cluster::none) {
            partial->pclu = b2c(sbi, pblk);
            partial->lblk = from;
            partial->state = ext4_partial_cluster::free_later;
        }
    } else {
        partial->state = ext4_partial_cluster::none;
    }
    return 0;
}

// Revoke credits of freeing tree blocks at every level below the root.
int ext4_free_metadata_revoke_credits(inode* i, int depth) {
    return depth * (int)EXT4_SB(i->i_sb)->s_cluster_ratio;
}

// Removes from the path's leaf every extent part within [start, end],
// from the chosen extent (or the last) leftwards. -EAGAIN when the handle
// had to be restarted: the removal then starts over.
int ext4_ext_rm_leaf(handle_t* h, inode* i, ext4_extent_path* path, ext4_partial_cluster* partial, u32 start,
                     u32 end) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    int depth = path[0].p_height;
    ext4_extent_hdr* eh = path[depth].p_hdr;
    if (!eh) {
        ext4_error_inode(i, 0, EUCLEAN, "path[%d].p_hdr == NULL", depth);
        return -EUCLEAN;
    }
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex) ex = EXT_LAST_EXTENT(eh);
    bool correct_index = false;
    int err = 0;
    while (eh->eh_entries.get() && ex >= EXT_FIRST_EXTENT(eh)) {
        u32 eb = ex->ee_block.get(), elen = ext4_extent_true_len(ex);
        if (eb + elen <= start) break;
        bool unwritten = ext4_extent_is_unwritten(ex);
        path[depth].p_ext = ex;
        u32 a = max(eb, start), b = min(eb + elen - 1, end);
        if (end < eb) {
            // Wholly right of the range: its first cluster stays.
            if (sbi->s_cluster_ratio > 1) {
                partial->pclu = b2c(sbi, ext4_extent_pblock(ex));
                partial->state = ext4_partial_cluster::keep;
            }
            ex--;
            continue;
        }
        if (b != eb + elen - 1) {
            ext4_error_inode(i, 0, EUCLEAN, "can not handle truncate %u:%u on extent %u:%u", start, end, eb, elen);
            return -EUCLEAN;
        }
        u32 keep = a - eb;
        int credits = 7 + 2 * (int)(elen / sbi->s_blocks_per_group);
        if (ex == EXT_FIRST_EXTENT(eh)) {
            correct_index = true;
            credits += depth + 1;
        }
        int revoke = ext4_free_metadata_revoke_credits(i, depth);
        if (!test_opt(sb, EXT4_MOUNT_JOURNAL_DATA) && ext4_data_is_journalled(i))
            revoke += (int)(b - a + 1) + 2 * ((int)sbi->s_cluster_ratio - 1);
        err = ext4_extent_credits_ensure(h, i, credits, credits, revoke);
        if (err) return err > 0 ? -EAGAIN : err;
        err = ext4_ext_get_access(h, i, &path[depth]);
        if (err) return err;
        err = ext4_remove_blocks(h, i, ex, partial, a, b);
        if (err) return err;
        if (!keep) {
            ext4_ext_store(ex, eb, 0, 0, false);
            if (end < EXT4_MAX_LBLK - 1) {
                int after = (int)(EXT_LAST_EXTENT(eh) - ex);
                if (after > 0) memmove(ex, ex + 1, 12 * after);
                memset(EXT_LAST_EXTENT(eh), 0, sizeof(ext4_extent_leaf));
            }
            eh->eh_entries = cpu_to_le16((u16)(eh->eh_entries.get() - 1));
        } else {
            ext4_ext_store(ex, eb, ext4_extent_pblock(ex), keep, unwritten);
        }
        err = ext4_ext_dirty(h, i, &path[depth]);
        if (err) return err;
        ex--;
    }
    if (correct_index && eh->eh_entries.get()) {
        path[depth].p_ext = EXT_FIRST_EXTENT(eh);
        err = ext4_ext_correct_indexes(h, i, path);
        if (err) return err;
    }
    // An extent left of the removed ones decides the partial cluster: it
    // stays when that extent ends in it.
    if (partial->state == ext4_partial_cluster::free_later && eh->eh_entries.get() && ex >= EXT_FIRST_EXTENT(eh)) {
        u64 last = ext4_extent_pblock(ex) + ext4_extent_true_len(ex) - 1;
        if (partial->pclu != b2c(sbi, last)) err = ext4_partial_cluster_free(h, i, partial);
        partial->state = ext4_partial_cluster::none;
        if (err) return err;
    }
    if (!eh->eh_entries.get() && path[depth].p_buf) err = ext4_ext_rm_idx(h, i, path, depth);
    return err;
}

// Whether the walk should go down the chosen index of level k: it lies in
// the node, and the node lost an entry since the walk last came up here
// (a child that kept entries means the removal ended inside it).
bool ext4_ext_more_to_rm(const ext4_extent_path* p, u32 seen) {
    if (p->p_idx < EXT_FIRST_INDEX(p->p_hdr)) return false;
    return p->p_hdr->eh_entries.get() != seen;
}

// One pass of the removal of [start, end] under the handle.
int ext4_ext_remove_pass(handle_t* h, inode* i, u32 start, u32 end, ext4_partial_cluster* partial) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    int depth = ext_depth(i);
    ext4_extent_path* path = nullptr;
    int err = 0;
    if (end < EXT4_MAX_LBLK - 1) {
        // A hole inside the file: the extent across its end is split first.
        path = ext4_find_extent(i, end, nullptr, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
        if (IS_ERR(path)) return (int)PTR_ERR(path);
        depth = path[0].p_height;
        ext4_extent_leaf* ex = path[depth].p_ext;
        if (!ex) {
            ext4_ext_path_free(path);
            if (depth) {
                ext4_error_inode(i, end, EUCLEAN, "path[%d].p_hdr == NULL", depth);
                return -EUCLEAN;
            }
            return 0;
        }
        u32 eb = ex->ee_block.get(), ee = eb + ext4_extent_true_len(ex) - 1;
        if (end >= eb && end < ee) {
            if (sbi->s_cluster_ratio > 1) {
                partial->pclu = b2c(sbi, ext4_extent_pblock(ex) + (end - eb) + 1);
                partial->state = ext4_partial_cluster::keep;
            }
            ext4_ext_path_free(path);
            err = ext4_split_extent_at(h, i, end + 1,
                                       EXT4_EX_NOCACHE | EXT4_EX_NOFAIL | EXT4_GET_BLOCKS_PRE_IO |
                                           EXT4_GET_BLOCKS_METADATA_NOFAIL);
            if (err) return err;
            path = ext4_find_extent(i, end, nullptr, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
            if (IS_ERR(path)) return (int)PTR_ERR(path);
            depth = path[0].p_height;
        } else if (sbi->s_cluster_ratio > 1 && end >= ee && partial->state == ext4_partial_cluster::none) {
            u32 lblk = ee + 1;
            u64 pblk = 0;
            int found = ext4_ext_search_right(i, path, &lblk, &pblk, nullptr, EXT4_EX_NOCACHE);
            if (found < 0) {
                ext4_ext_path_free(path);
                return found;
            }
            if (found) {
                partial->pclu = b2c(sbi, pblk);
                partial->state = ext4_partial_cluster::keep;
            }
        }
    }
    u32 seen[EXT4_MAX_EXTENT_DEPTH + 1] = {};
    int k;
    if (path) {
        for (k = 0; k < depth; k++) seen[k] = path[k].p_hdr->eh_entries.get() + 1u;
        k = depth;
    } else {
        path = (ext4_extent_path*)kzalloc(sizeof(ext4_extent_path) * (depth + 2), GFP_NOFS | __GFP_NOFAIL);
        path[0].p_capacity = (u16)(depth + 1);
        path[0].p_height = (u16)depth;
        path[0].p_hdr = ext_inode_hdr(i);
        if (ext4_extent_check(__func__, __LINE__, i, path[0].p_hdr, depth, 0, 0)) {
            kfree(path);
            return -EUCLEAN;
        }
        k = 0;
    }
    while (k >= 0 && !err) {
        if (k == depth) {
            err = ext4_ext_rm_leaf(h, i, path, partial, start, end);
            if (path[k].p_buf) __brelse(path[k].p_buf);
            path[k].p_buf = nullptr;
            k--;
            continue;
        }
        if (!path[k].p_idx) {
            path[k].p_idx = EXT_LAST_INDEX(path[k].p_hdr);
            seen[k] = path[k].p_hdr->eh_entries.get() + 1u;
        } else {
            path[k].p_idx--;
        }
        if (ext4_ext_more_to_rm(&path[k], seen[k])) {
            buffer_head* bh =
                ext4_extent_block_read(__func__, __LINE__, i, path[k].p_idx, depth - k - 1, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
            if (IS_ERR(bh)) {
                err = (int)PTR_ERR(bh);
                break;
            }
            auto* ch = (ext4_extent_hdr*)bh->b_bytes;
            if (depth - k - 1 != ch->eh_depth.get()) {
                WARN_ONCE(1, "ext4: extent node deeper than its tree");
                __brelse(bh);
                err = -EUCLEAN;
                break;
            }
            seen[k] = path[k].p_hdr->eh_entries.get();
            k++;
            path[k].p_buf = bh;
            path[k].p_hdr = ch;
            path[k].p_idx = nullptr;
            path[k].p_ext = nullptr;
        } else {
            if (!path[k].p_hdr->eh_entries.get() && k > 0) err = ext4_ext_rm_idx(h, i, path, k);
            if (path[k].p_buf) __brelse(path[k].p_buf);
            path[k].p_buf = nullptr;
            k--;
        }
    }
    for (int m = 0; m <= depth; m++)
        if (path[m].p_buf) __brelse(path[m].p_buf);
    kfree(path);
    if (err) return err;
    if (partial->state == ext4_partial_cluster::free_later) {
        err = ext4_partial_cluster_free(h, i, partial);
        if (err) return err;
    }
    ext4_extent_hdr* root = ext_inode_hdr(i);
    if (!root->eh_entries.get()) {
        root->eh_depth = cpu_to_le16(0);
        root->eh_max = cpu_to_le16(4);
        err = ext4_mark_inode_dirty(h, i);
    }
    return err;
}

}  // namespace

// Takes the blocks of a freed cluster that still holds delayed blocks
// back into the inode's reservation: they will need the cluster again.
void ext4_cluster_rereserve(inode* i, u32 lblk) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    inode_sub_bytes(i, (u64)sbi->s_cluster_ratio << i->i_sb->s_blocksize_bits);
    ext4_dirty_inode(i, 0);
    spin_lock(&i->i_state_lock);
    EXT4_I(i)->i_reserved_data_blocks++;
    spin_unlock(&i->i_state_lock);
    {
        spinlock_guard g(&sbi->s_counters_lock);
        sbi->s_dirtyclusters_counter++;
    }
    ext4_counters_add(i->i_sb, 1, 0, 0);
    ext4_pending_remove(i, lblk);
}

// Removes the logical blocks [start, end] (end EXT4_MAX_LBLK - 1: to the
// end of the file) and frees them, in a handle of its own (nested in the
// caller's). The caller holds the data lock.
int ext4_ext_remove_space(inode* i, u32 start, u32 end) {
    int depth = ext_depth(i);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_truncate, depth + 1,
                                          ext4_free_metadata_revoke_credits(i, depth));
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    ext4_partial_cluster partial = {};
    int err;
    do {
        err = ext4_ext_remove_pass(h, i, start, end, &partial);
    } while (err == -EAGAIN);
    // A tree left with a single small leaf moves back into the inode.
    if (!err) {
        int credits = 3 * ext_depth(i) + 4;
        int ret = ext4_handle_ensure_credits(h, credits, credits, ext4_free_metadata_revoke_credits(i, ext_depth(i)));
        if (ret < 0) err = ret;
        else if (!ret) err = ext4_ext_try_shrink(h, i);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// Frees everything past the size (the caller holds the data lock); out of
// memory is waited out.
int ext4_ext_truncate(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    spin_lock(&i->i_state_lock);
    EXT4_I(i)->i_disksize = i->i_size;
    spin_unlock(&i->i_state_lock);
    int err = ext4_mark_inode_dirty(h, i);
    if (err) return err;
    u32 last = (u32)(((u64)i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    ext4_es_remove(i, last, EXT4_MAX_LBLK - last);
    for (;;) {
        err = ext4_ext_remove_space(i, last, EXT4_MAX_LBLK - 1);
        if (err != -ENOMEM) return err;
        schedule_timeout_uninterruptible(msecs_to_jiffies(20));
    }
}
