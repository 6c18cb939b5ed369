// Block-mapped files: the inode's block array holds 12 direct block
// numbers and the roots of a single, a double and a triple indirect tree
// of 32-bit little-endian block numbers. Lookup walks the chain of
// pointers to a logical block, allocation grows the missing part of a
// branch and splices it in, truncation and hole punching free whole
// branches and the tails and heads of the blocks that survive.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

constexpr int kDirectBlocks = 12;
constexpr int kIndBlock = 12, kDindBlock = 13, kTindBlock = 14;

void ext4_ind_assert_fail(const char* fn, unsigned line, const char* what) {
    printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", fn, "fs/ext4/indirect", line, what);
    BUG();
}

u32 addr_bits(inode* i) { return EXT4_SB(i->i_sb)->s_addr_per_block_bits; }
u32 addr_per_block(inode* i) { return 1u << addr_bits(i); }

}  // namespace

// One step of the way from the inode to a data block: where the pointer
// word lives, what it held when read, and the block holding it (none for
// the inode's own array).
struct ext4_ind_chain_link {
    le32* p;
    u32 key;
    buffer_head* bh;
};

// The offsets of logical block lblk at each level (up to four) and the
// number of further slots after the last offset in its array; 0 for a
// block beyond the triple tree.
static int ext4_block_to_path(inode* i, u32 lblk, u32 offsets[4], int* boundary) {
    u32 p = addr_bits(i);
    u64 P = 1ull << p, L = lblk;
    int n = 0, final = 0;
    if (L < kDirectBlocks) {
        offsets[n++] = (u32)L;
        final = kDirectBlocks;
    } else if ((L -= kDirectBlocks) < P) {
        offsets[n++] = kIndBlock;
        offsets[n++] = (u32)L;
        final = (int)P;
    } else if ((L -= P) < (P << p)) {
        offsets[n++] = kDindBlock;
        offsets[n++] = (u32)(L >> p);
        offsets[n++] = (u32)(L & (P - 1));
        final = (int)P;
    } else if (((L -= P << p) >> (2 * p)) < P) {
        offsets[n++] = kTindBlock;
        offsets[n++] = (u32)(L >> (2 * p));
        offsets[n++] = (u32)((L >> p) & (P - 1));
        offsets[n++] = (u32)(L & (P - 1));
        final = (int)P;
    } else {
        ext4_warning(i->i_sb, "block %lu > max in inode %llu", (unsigned long)lblk, (unsigned long long)i->i_number);
    }
    if (boundary) *boundary = n ? final - 1 - (int)offsets[n - 1] : 0;
    return n;
}

static void chain_add(ext4_ind_chain_link* l, buffer_head* bh, le32* v) {
    l->p = v;
    l->key = v->get();
    l->bh = bh;
}

static void chain_release(ext4_ind_chain_link* chain, ext4_ind_chain_link* end) {
    for (ext4_ind_chain_link* l = chain; l < end; l++)
        if (l->bh) __brelse(l->bh);
}

// Reads an indirect block and checks its pointers once.
static buffer_head* ext4_ind_block_read(inode* i, u32 block, int* err) {
    super_block* sb = i->i_sb;
    buffer_head* bh = ext4_meta_bread(sb, block, 0);
    if (IS_ERR(bh)) {
        *err = PTR_ERR(bh) == -ENOMEM ? -ENOMEM : -EIO;
        return nullptr;
    }
    if (!buffer_verified(bh)) {
        if (ext4_blockref_check(__func__, __LINE__, i, (le32*)bh->b_bytes, addr_per_block(i))) {
            __brelse(bh);
            *err = -EIO;
            return nullptr;
        }
        set_buffer_verified(bh);
    }
    return bh;
}

// Follows the chain of depth links; returns nullptr when the data block
// was reached, else the link whose pointer is zero (or failed to read,
// with *err set).
static ext4_ind_chain_link* ext4_get_branch(inode* i, int depth, const u32* offsets, ext4_ind_chain_link* chain,
                                            int* err) {
    *err = 0;
    ext4_ind_chain_link* l = chain;
    chain_add(l, nullptr, EXT4_I(i)->i_data + offsets[0]);
    if (!l->key) return l;
    u64 blocks = ext4_sb_blocks_count(EXT4_SB(i->i_sb)->s_es);
    while (--depth) {
        if (l->key >= blocks) {
            *err = -EUCLEAN;
            return l;
        }
        buffer_head* bh = ext4_ind_block_read(i, l->key, err);
        if (!bh) return l;
        ++l;
        chain_add(l, bh, (le32*)bh->b_bytes + *++offsets);
        if (!l->key) return l;
    }
    return nullptr;
}

static u32 ext4_inode_alloc_goal(inode* i) {
    return (u32)ext4_group_first_block_no(i->i_sb, EXT4_I(i)->i_block_group);
}

// The block to allocate near: the nearest used slot before the missing
// one, else the indirect block that holds it, else the inode's group.
static u32 ext4_ind_find_goal(inode* i, ext4_ind_chain_link* chain, ext4_ind_chain_link* partial) {
    le32* start = partial->bh ? (le32*)partial->bh->b_bytes : EXT4_I(i)->i_data;
    for (le32* p = partial->p - 1; p >= start; --p)
        if (p->get()) return p->get();
    if (partial->bh) return (u32)partial->bh->b_blocknr;
    (void)chain;
    return ext4_inode_alloc_goal(i);
}

// One metadata block for a new level of a branch.
static u32 ext4_ind_meta_block_alloc(handle_t* h, inode* i, u32 goal, int* err) {
    u64 b = ext4_meta_blocks_alloc(h, i, goal, mb_hint_try_goal, nullptr, err);
    if (b >> 32) {
        ext4_free_blocks(h, i, b, 1, EXT4_FREE_BLOCKS_METADATA);
        *err = -ENOSPC;
        return 0;
    }
    return (u32)b;
}

// Data blocks of a branch through the allocator; *count is what it gave.
static u32 ext4_mb_allocate_blocks(handle_t* h, inode* i, u32 goal, u32* count, int* err) {
    u64 b = ext4_new_blocks(h, i, goal, count, err);
    if (b && (b + *count - 1) >> 32) {
        ext4_free_blocks(h, i, b, *count, 0);
        *err = -ENOSPC;
        return 0;
    }
    return (u32)b;
}

// Allocates `indirect` new indirect blocks and *count data blocks and
// links them into a chain below `branch` (whose keys become the new
// pointers). The top pointer is not stored yet.
static int ext4_alloc_branch(handle_t* h, inode* i, u32 goal, int indirect, u32* count, const u32* offsets,
                             ext4_ind_chain_link* branch) {
    super_block* sb = i->i_sb;
    u32 new_blocks[4] = {};
    int err = 0, made = 0;
    for (; made < indirect; made++) {
        new_blocks[made] = ext4_ind_meta_block_alloc(h, i, goal, &err);
        if (!new_blocks[made]) goto failed;
        goal = new_blocks[made];
    }
    new_blocks[indirect] = ext4_mb_allocate_blocks(h, i, goal, count, &err);
    if (!new_blocks[indirect]) goto failed;
    branch[0].key = new_blocks[0];
    for (int n = 1; n <= indirect; n++) {
        buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, new_blocks[n - 1], (unsigned)sb->s_blocksize, GFP_NOFS);
        if (!bh) {
            err = -ENOMEM;
            goto failed_buffers;
        }
        branch[n].bh = bh;
        bh_lock(bh);
        err = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
        if (err) {
            unlock_buffer(bh);
            goto failed_buffers;
        }
        memset(bh->b_bytes, 0, sb->s_blocksize);
        branch[n].p = (le32*)bh->b_bytes + offsets[n];
        branch[n].key = new_blocks[n];
        branch[n].p->set(new_blocks[n]);
        if (n == indirect)
            for (u32 k = 1; k < *count; k++) branch[n].p[k].set(new_blocks[n] + k);
        __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        set_buffer_verified(bh);
        unlock_buffer(bh);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
        if (err) goto failed_buffers;
    }
    return 0;
failed_buffers:
    for (int n = 1; n <= indirect; n++) {
        if (!branch[n].bh) continue;
        __ext4_forget(__func__, __LINE__, h, true, i, branch[n].bh, new_blocks[n - 1]);
        __brelse(branch[n].bh);
        branch[n].bh = nullptr;
    }
    ext4_free_blocks(h, i, new_blocks[indirect], *count, 0);
    for (int n = 0; n < indirect; n++) ext4_free_blocks(h, i, new_blocks[n], 1, 0);
    return err;
failed:
    for (int n = 0; n < made; n++) ext4_free_blocks(h, i, new_blocks[n], 1, EXT4_FREE_BLOCKS_METADATA);
    return err;
}

// Stores the new branch's top pointer where the chain was missing it.
static int ext4_splice_branch(handle_t* h, inode* i, ext4_ind_chain_link* where, int indirect, u32 count) {
    super_block* sb = i->i_sb;
    int err = 0;
    if (where->bh) {
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, where->bh, 0);
        if (err) goto failed;
    }
    where->p->set(where->key);
    if (!indirect && count > 1)
        for (u32 k = 1; k < count; k++) where->p[k].set(where->key + k);
    if (where->bh) {
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, where->bh);
        if (err) goto failed;
    }
    // A pointer in the inode itself: the caller marks the inode dirty.
    return 0;
failed:
    for (int n = 1; n <= indirect; n++) {
        __ext4_forget(__func__, __LINE__, h, true, i, where[n].bh, where[n - 1].key);
        ext4_free_blocks(h, i, where[n - 1].key, 1, 0);
    }
    ext4_free_blocks(h, i, where[indirect].key, count, 0);
    return err;
}

int ext4_ind_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    if (ext4_test_inode_flag(i, EXT4_EXTENTS_FL))
        ext4_ind_assert_fail(__func__, __LINE__, "!(ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))");
    if (!(h != nullptr || (flags & EXT4_GET_BLOCKS_CREATE) == 0))
        ext4_ind_assert_fail(__func__, __LINE__, "handle != NULL || (flags & EXT4_GET_BLOCKS_CREATE) == 0");
    u32 offsets[4];
    ext4_ind_chain_link chain[4] = {};
    int boundary = 0, err = 0;
    int depth = ext4_block_to_path(i, map->m_lblk, offsets, &boundary);
    if (!depth) return -EIO;
    ext4_ind_chain_link* partial = ext4_get_branch(i, depth, offsets, chain, &err);
    u32 count = 0;
    if (!partial) {
        // The whole chain is there: count the run that follows on disk.
        u32 first = chain[depth - 1].key;
        count = 1;
        while (count < map->m_len && (int)count <= boundary) {
            u32 next = chain[depth - 1].p[count].get();
            if (next != first + count) break;
            count++;
        }
        map->m_flags |= EXT4_MAP_MAPPED;
        map->m_pblk = first;
        map->m_len = count;
        if ((int)count > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
        chain_release(chain, chain + depth);
        return (int)count;
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE) || err == -EIO || err == -EUCLEAN || err == -ENOMEM) {
        int ret = 0;
        if (err) {
            ret = err;
        } else {
            // The hole reaches to the end of every level below the
            // missing pointer.
            u64 P = addr_per_block(i), hole = 0;
            for (int n = (int)(partial - chain) + 1; n < depth; n++) hole = hole * P + (P - 1 - offsets[n]);
            hole += 1;
            map->m_pblk = 0;
            if (hole < map->m_len) map->m_len = (u32)hole;
        }
        chain_release(chain, chain + depth);
        return ret;
    }
    if (ext4_has_ro_compat(i->i_sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
        ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN,
                                "Can't allocate blocks for non-extent mapped inodes with bigalloc");
        chain_release(chain, chain + depth);
        return -EUCLEAN;
    }
    u32 goal = ext4_ind_find_goal(i, chain, partial);
    int indirect = (int)(chain + depth - partial) - 1;
    if (indirect > 0) {
        count = min(map->m_len, (u32)boundary + 1);
    } else {
        count = 1;
        while (count < map->m_len && (int)count <= boundary && !partial->p[count].get()) count++;
    }
    err = ext4_alloc_branch(h, i, goal, indirect, &count, offsets + (partial - chain), partial);
    if (!err) err = ext4_splice_branch(h, i, partial, indirect, count);
    if (err) {
        chain_release(chain, chain + depth);
        return err;
    }
    map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
    // A format migration running meanwhile must start again.
    ext4_clear_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    if (ext4_handle_valid(h) && !ext4_handle_is_aborted(h) && h->h_transaction) {
        EXT4_I(i)->i_sync_tid = h->h_transaction->t_tid;
        EXT4_I(i)->i_datasync_tid = h->h_transaction->t_tid;
    }
    map->m_pblk = chain[depth - 1].key;
    map->m_len = count;
    if ((int)count > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
    chain_release(chain, chain + depth);
    return (int)count;
}

int ext4_ind_credits_for_blocks(inode* i, int nrblocks) {
    int P = (int)addr_per_block(i);
    return (nrblocks + P - 1) / P + 4;
}

int ext4_ind_truncate_credits(inode* i) {
    super_block* sb = i->i_sb;
    int base = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 24 : 12;
    u64 blocks = i->i_block_count >> (sb->s_blocksize_bits - 9);
    u64 n = base + blocks;
    if (n < 2) n = 2;
    if (n > 64) n = 64;
    return (int)n;
}

// ---- freeing ----

// Makes sure the handle can free a little more; when it cannot be
// extended the handle is restarted in a new transaction (the buffer, if
// any, is dirtied first and claimed again after).
static int ext4_ind_truncate_ensure_credits(handle_t* h, inode* i, buffer_head* bh, int revoke) {
    if (!ext4_handle_valid(h)) return 0;
    int credits = ext4_ind_truncate_credits(i);
    if (ext4_handle_buffer_credits(h) >= 12 && h->h_revoke_credits >= revoke) return 0;
    int err = ext4_handle_ensure_credits(h, 12, credits, revoke);
    if (err <= 0) return err;
    if (!EXT4_SB(i->i_sb)->s_journal) ext4_ind_assert_fail(__func__, __LINE__, "sbi->s_journal");
    // ext4_ind_trunc_restart_fn: what was changed so far goes with the
    // old transaction.
    if (bh) {
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
        if (err) return err;
    }
    err = ext4_mark_inode_dirty(h, i);
    // The file's preallocations go while the data lock is still held.
    ext4_discard_preallocations(i);
    up_write(&EXT4_I(i)->i_data_sem);
    if (!err) err = jbd2_handle_restart(h, credits, revoke, GFP_NOFS);
    down_write(&EXT4_I(i)->i_data_sem);
    if (!err && bh) err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0);
    return err;
}

// Frees a run of count data blocks from b whose pointers are slots
// [first, last); returns 1 when the run is not in the data zone (the walk
// stops there).
static int ext4_clear_blocks(handle_t* h, inode* i, buffer_head* bh, u32 b, u32 count, le32* first, le32* last) {
    unsigned fl = 0;
    if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode) || ext4_inode_data_journaling_mode(i) == EXT4_INODE_JOURNAL_DATA_MODE)
        fl = EXT4_FREE_BLOCKS_METADATA;
    if (!ext4_inode_blocks_valid(i, b, count)) {
        ext4_report_inode_error(i, __func__, __LINE__, b, EUCLEAN, "attempt to clear invalid blocks %llu len %lu",
                                (unsigned long long)b, (unsigned long)count);
        return 1;
    }
    int err = ext4_ind_truncate_ensure_credits(h, i, bh, fl ? (int)count + 2 : 0);
    if (err < 0) {
        ext4_report_inode_error(i, __func__, __LINE__, b, -err, "error %d truncating blocks", err);
        return err;
    }
    for (le32* p = first; p < last; p++) p->set(0);
    ext4_free_blocks(h, i, b, count, fl);
    return 0;
}

// Frees the data blocks named by slots [first, last) of bh (or of the
// inode), in ascending runs.
static void ext4_free_data(handle_t* h, inode* i, buffer_head* bh, le32* first, le32* last) {
    if (bh) {
        if (__ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0)) return;
    }
    u32 run_start = 0, run_len = 0;
    le32* run_first = nullptr;
    bool stopped = false;
    for (le32* p = first; p < last && !stopped; p++) {
        u32 nr = p->get();
        if (!nr) continue;
        if (run_len && nr == run_start + run_len) {
            run_len++;
            continue;
        }
        if (run_len && ext4_clear_blocks(h, i, bh, run_start, run_len, run_first, p)) stopped = true;
        run_start = nr;
        run_len = 1;
        run_first = p;
    }
    if (!stopped && run_len) ext4_clear_blocks(h, i, bh, run_start, run_len, run_first, last);
    if (bh) {
        jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
        if (j && !bh2jh(bh))
            ext4_report_inode_error(i, __func__, __LINE__, bh->b_blocknr, EUCLEAN,
                                    "circular indirect block detected at block %llu",
                                    (unsigned long long)bh->b_blocknr);
        else
            __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
    }
}

// Frees the whole trees below slots [first, last) of parent (or of the
// inode) at the given depth (0: the slots are data pointers), last slot
// first; each pointer is cleared after its block was freed.
static void ext4_free_branches(handle_t* h, inode* i, buffer_head* parent, le32* first, le32* last, int depth) {
    if (ext4_handle_is_aborted(h)) return;
    if (!depth) {
        ext4_free_data(h, i, parent, first, last);
        return;
    }
    super_block* sb = i->i_sb;
    u32 P = addr_per_block(i);
    for (le32* p = last; p-- > first;) {
        u32 nr = p->get();
        if (!nr) continue;
        if (!ext4_inode_blocks_valid(i, nr, 1)) {
            ext4_report_inode_error(i, __func__, __LINE__, nr, EUCLEAN, "invalid indirect mapped block %lu (level %d)",
                                    (unsigned long)nr, depth);
            break;
        }
        buffer_head* bh = ext4_meta_bread_must(sb, nr);
        if (IS_ERR(bh)) {
            ext4_report_inode_error(i, __func__, __LINE__, nr, EIO, "Read failure");
            continue;
        }
        ext4_free_branches(h, i, bh, (le32*)bh->b_bytes, (le32*)bh->b_bytes + P, depth - 1);
        __brelse(bh);
        if (ext4_handle_is_aborted(h)) return;
        if (ext4_ind_truncate_ensure_credits(h, i, parent, (int)EXT4_SB(sb)->s_cluster_ratio) < 0) return;
        ext4_free_blocks(h, i, nr, 1, EXT4_FREE_BLOCKS_METADATA);
        if (parent) {
            if (__ext4_journal_get_write_access(__func__, __LINE__, h, sb, parent, 0)) continue;
            p->set(0);
            __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, parent);
        } else {
            p->set(0);
        }
    }
}

// Whether the pointers of a block from its start up to (not including) p
// are all holes.
static bool ind_slots_zero(const buffer_head* bh, const le32* p) {
    for (const le32* q = (const le32*)bh->b_bytes; q < p; q++)
        if (q->get()) return false;
    return true;
}

// The branch to block offsets[0..depth) that a cut there keeps: the link
// returned is the deepest one whose block survives (its slot the last one
// kept when the rest of that block goes); *top is the pointer of the part
// of the branch below it that is freed whole (0: none). Links below the
// returned one are released.
static ext4_ind_chain_link* ext4_ind_find_shared(inode* i, int depth, const u32* offsets, ext4_ind_chain_link* chain,
                                                 u32* top) {
    *top = 0;
    int k = depth;
    while (k > 1 && !offsets[k - 1]) k--;
    int err;
    ext4_ind_chain_link* partial = ext4_get_branch(i, k, offsets, chain, &err);
    if (!partial) partial = chain + k - 1;
    // A slot filled since the walk read it belongs to a branch that stays.
    if (!partial->key && partial->p->get()) return partial;
    ext4_ind_chain_link* p = partial;
    while (p > chain && ind_slots_zero(p->bh, p->p)) p--;
    if (p == chain + k - 1 && p > chain) {
        // The rest of the deepest block goes with the tail of that block.
        p->p--;
    } else {
        *top = p->p->get();
    }
    while (partial > p) {
        __brelse(partial->bh);
        partial--;
    }
    return partial;
}

// The part of a branch that a cut detaches whole: top hangs from the slot
// of the kept link (the inode's slot is cleared here).
static void ind_free_top(handle_t* h, inode* i, ext4_ind_chain_link* chain, ext4_ind_chain_link* partial, int n,
                         u32 top) {
    le32 nr;
    nr.set(top);
    int depth = (int)(chain + n - 1 - partial);
    if (partial == chain) {
        ext4_free_branches(h, i, nullptr, &nr, &nr + 1, depth);
        partial->p->set(0);
    } else {
        ext4_free_branches(h, i, partial->bh, partial->p, partial->p + 1, depth);
    }
}

// The tails (after the kept slot) of the indirect blocks along a kept
// branch, deepest first; their buffers are released.
static void ind_free_tails(handle_t* h, inode* i, ext4_ind_chain_link* chain, ext4_ind_chain_link* partial, int n) {
    u32 P = addr_per_block(i);
    for (; partial > chain; partial--) {
        ext4_free_branches(h, i, partial->bh, partial->p + 1, (le32*)partial->bh->b_bytes + P,
                           (int)(chain + n - 1 - partial));
        __brelse(partial->bh);
    }
}

// The heads (before the slot) of the indirect blocks along the branch of a
// punch's end, deepest first; their buffers are released.
static void ind_free_heads(handle_t* h, inode* i, ext4_ind_chain_link* chain, ext4_ind_chain_link* partial, int n) {
    for (; partial > chain; partial--) {
        ext4_free_branches(h, i, partial->bh, (le32*)partial->bh->b_bytes, partial->p, (int)(chain + n - 1 - partial));
        __brelse(partial->bh);
    }
}

static void ind_release(ext4_ind_chain_link* chain, ext4_ind_chain_link* partial) {
    for (; partial > chain; partial--) __brelse(partial->bh);
}

// Everything from the block of path offsets (depth n) to the end of its
// level goes.
static void ind_free_to_level_end(handle_t* h, inode* i, int n, const u32* offsets) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (n == 1) {
        ext4_free_data(h, i, nullptr, ei->i_data + offsets[0], ei->i_data + kDirectBlocks);
        return;
    }
    ext4_ind_chain_link chain[4];
    u32 top;
    ext4_ind_chain_link* partial = ext4_ind_find_shared(i, n, offsets, chain, &top);
    if (top) ind_free_top(h, i, chain, partial, n, top);
    ind_free_tails(h, i, chain, partial, n);
}

// The whole trees of the paths of depth first..last (2: the single tree,
// 4: the triple one); their inode slots are cleared.
static void ind_free_trees(handle_t* h, inode* i, int first, int last) {
    ext4_incore_inode* ei = EXT4_I(i);
    for (int d = max(first, 2); d <= last; d++) {
        int slot = kIndBlock + d - 2;
        if (!ei->i_data[slot].get()) continue;
        le32 nr = ei->i_data[slot];
        ext4_free_branches(h, i, nullptr, &nr, &nr + 1, d - 1);
        ei->i_data[slot].set(0);
    }
}

// Truncation: everything past the inode's size goes. The branch that
// holds the new last block keeps its blocks; below it the first part to
// go is detached whole, then the tails of the surviving indirect blocks
// (deepest first), then the whole trees of the levels after it.
void ext4_ind_cut_tail(handle_t* h, inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned bits = sb->s_blocksize_bits;
    u64 last = ((u64)i->i_size + sb->s_blocksize - 1) >> bits;
    u64 max = (EXT4_SB(sb)->s_bitmap_maxbytes + sb->s_blocksize - 1) >> bits;
    if (last >= max) return;
    u32 offsets[4];
    int n = ext4_block_to_path(i, (u32)last, offsets, nullptr);
    if (!n) return;
    ext4_es_remove(i, (u32)last, EXT4_MAX_LBLK - (u32)last);
    spin_lock(&i->i_state_lock);
    ei->i_disksize = i->i_size;
    spin_unlock(&i->i_state_lock);
    ind_free_to_level_end(h, i, n, offsets);
    ind_free_trees(h, i, n + 1, 4);
}

// Punching [start, end): the start's branch is cut as a truncation would
// cut it, the end's branch loses the heads of its blocks, and what lies
// wholly between goes whole. Within one level both branches are walked up
// in step until they meet in one block, where the slots between go.
int ext4_ind_punch_range(handle_t* h, inode* i, u32 start, u32 end) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    u64 max = (EXT4_SB(sb)->s_bitmap_maxbytes + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    u64 e = min((u64)end, max);
    if (start >= e || start > max) return 0;
    ext4_es_remove(i, start, (u32)(e - start));
    u32 off1[4], off2[4];
    int n = ext4_block_to_path(i, start, off1, nullptr);
    if (!n) return 0;
    // An end past the block map's last block: the punch runs to the end.
    int n2 = e < max ? ext4_block_to_path(i, (u32)e, off2, nullptr) : 0;
    if (n2 && n > n2) ext4_ind_assert_fail(__func__, __LINE__, "n <= n2");
    if (n == 1 && n2 == 1) {
        ext4_free_data(h, i, nullptr, ei->i_data + off1[0], ei->i_data + off2[0]);
        return 0;
    }
    if (n != n2) {
        ind_free_to_level_end(h, i, n, off1);
        if (n2 > 1) {
            ext4_ind_chain_link chain2[4];
            u32 top2;
            ext4_ind_chain_link* partial2 = ext4_ind_find_shared(i, n2, off2, chain2, &top2);
            // A detached top at the inode: the end starts its level, which
            // keeps everything.
            if (!top2 || partial2 != chain2) {
                if (!top2) partial2->p++;
                ind_free_heads(h, i, chain2, partial2, n2);
            }
        }
        ind_free_trees(h, i, n + 1, n2 ? n2 - 1 : 4);
        return 0;
    }
    ext4_ind_chain_link chain[4], chain2[4];
    u32 top, top2;
    ext4_ind_chain_link* partial = ext4_ind_find_shared(i, n, off1, chain, &top);
    ext4_ind_chain_link* partial2 = ext4_ind_find_shared(i, n2, off2, chain2, &top2);
    if (top) {
        // Not when the end's branch runs below it.
        int level = (int)min(partial - chain, partial2 - chain2);
        bool subtree = true;
        for (int k = 0; k <= level; k++)
            if (off1[k] != off2[k]) subtree = false;
        if (!subtree) ind_free_top(h, i, chain, partial, n, top);
    }
    if (!top2) partial2->p++;
    u32 P = addr_per_block(i);
    while (partial > chain || partial2 > chain2) {
        int depth = (int)(chain + n - 1 - partial), depth2 = (int)(chain2 + n2 - 1 - partial2);
        if (partial > chain && partial2 > chain2 && partial->bh->b_blocknr == partial2->bh->b_blocknr) {
            ext4_free_branches(h, i, partial->bh, partial->p + 1, partial2->p, depth);
            ind_release(chain, partial);
            ind_release(chain2, partial2);
            return 0;
        }
        if (partial > chain && depth <= depth2) {
            ext4_free_branches(h, i, partial->bh, partial->p + 1, (le32*)partial->bh->b_bytes + P, depth);
            __brelse(partial->bh);
            partial--;
        }
        if (partial2 > chain2 && depth2 <= depth) {
            ext4_free_branches(h, i, partial2->bh, (le32*)partial2->bh->b_bytes, partial2->p, depth2);
            __brelse(partial2->bh);
            partial2--;
        }
    }
    return 0;
}
