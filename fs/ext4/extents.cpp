// The extent tree: node checks, the lookup path from the inode's root down
// to the leaf that covers a logical block, caching of leaves in the
// extent-status cache, holes, and the read side of extent mapping.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/iomap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "ext4.h"
#include "ext4_extents.h"

static int ext4_ext_space_block(inode* i) { return (int)((i->i_sb->s_blocksize - sizeof(ext4_extent_hdr)) / 12); }

static ext4_extent_tail* find_ext4_extent_tail(ext4_extent_hdr* eh) {
    return (ext4_extent_tail*)((char*)eh + 12 * (eh->eh_max.get() + 1));
}

static u32 ext4_extent_block_csum_seeded(u32 seed, ext4_extent_hdr* eh) {
    return crc32c(seed, eh, 12 * (eh->eh_max.get() + 1));
}

static u32 ext4_extent_block_csum(inode* i, ext4_extent_hdr* eh) {
    return ext4_extent_block_csum_seeded(EXT4_I(i)->i_csum_seed, eh);
}

static bool ext4_extent_block_csum_verify(inode* i, ext4_extent_hdr* eh) {
    if (!ext4_has_metadata_csum(i->i_sb)) return true;
    return find_ext4_extent_tail(eh)->et_checksum.get() == ext4_extent_block_csum(i, eh);
}

static bool ext4_valid_extent_entries(inode* i, ext4_extent_hdr* eh, u32 lblk, u64* pblk, int depth) {
    u16 entries = eh->eh_entries.get();
    if (entries == 0) return true;
    bool root = depth == ext_depth(i);
    if (eh->eh_depth.get() == 0) {
        ext4_extent_leaf* ext = EXT_FIRST_EXTENT(eh);
        if (!root && ext->ee_block.get() != lblk) return false;
        u32 prev_end = 0;
        for (u16 k = 0; k < entries; k++, ext++) {
            u32 start = ext->ee_block.get(), len = ext4_extent_true_len(ext);
            *pblk = ext4_extent_pblock(ext);
            if (len == 0 || start + len <= start) return false;
            if (!ext4_inode_blocks_valid(i, *pblk, len)) return false;
            if (k && start < prev_end) return false;
            prev_end = start + len;
        }
        return true;
    }
    ext4_extent_index* idx = EXT_FIRST_INDEX(eh);
    if (!root && idx->ei_block.get() != lblk) return false;
    u32 prev = 0;
    for (u16 k = 0; k < entries; k++, idx++) {
        *pblk = ext4_idx_pblock(idx);
        if (!ext4_inode_blocks_valid(i, *pblk, 1)) return false;
        if (k && idx->ei_block.get() <= prev) return false;
        prev = idx->ei_block.get();
    }
    return true;
}

int ext4_extent_check(const char* function, unsigned line, inode* i, ext4_extent_hdr* eh, int depth, u64 pblk,
                      u32 lblk) {
    const char* error_msg;
    int err = -EUCLEAN;
    int max = 0;
    u64 bad_pblk = pblk;
    if (eh->eh_magic.get() != EXT4_EXT_MAGIC) {
        error_msg = "invalid magic";
        goto corrupted;
    }
    if (eh->eh_depth.get() != depth) {
        error_msg = "unexpected eh_depth";
        goto corrupted;
    }
    if (eh->eh_max.get() == 0) {
        error_msg = "invalid eh_max";
        goto corrupted;
    }
    max = depth == ext_depth(i) ? 4 : ext4_ext_space_block(i);
    if (eh->eh_max.get() > max) {
        error_msg = "too large eh_max";
        goto corrupted;
    }
    if (eh->eh_entries.get() > eh->eh_max.get()) {
        error_msg = "invalid eh_entries";
        goto corrupted;
    }
    if (!eh->eh_entries.get() && depth > 0) {
        error_msg = "eh_entries is 0 but eh_depth is > 0";
        goto corrupted;
    }
    if (!ext4_valid_extent_entries(i, eh, lblk, &bad_pblk, depth)) {
        error_msg = "invalid extent entries";
        goto corrupted;
    }
    if (depth > 32) {
        error_msg = "too large eh_depth";
        goto corrupted;
    }
    if (depth != ext_depth(i) && !ext4_extent_block_csum_verify(i, eh)) {
        error_msg = "extent tree corrupted";
        err = -EBADMSG;
        goto corrupted;
    }
    return 0;
corrupted:
    ext4_report_inode_error(i, function, line, 0, -err,
                            "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
                            (unsigned long long)bad_pblk, error_msg, eh->eh_magic.get(), eh->eh_entries.get(),
                            eh->eh_max.get(), (unsigned)max, eh->eh_depth.get(), (unsigned)depth);
    return err;
}

int ext4_ext_check_inode(inode* i) {
    return ext4_extent_check(__func__, __LINE__, i, ext_inode_hdr(i), ext_depth(i), 0, 0);
}

// Enters a leaf's extents, and the holes between them, into the cache.
static void ext4_extent_leaf_cache(inode* i, ext4_extent_hdr* eh) {
    ext4_extent_leaf* ex = EXT_FIRST_EXTENT(eh);
    u32 prev = 0;
    for (u16 k = 0; k < eh->eh_entries.get(); k++, ex++) {
        u32 lblk = ex->ee_block.get(), len = ext4_extent_true_len(ex);
        if (prev && prev != lblk) ext4_es_cache_extent(i, prev, lblk - prev, ~0ull, EXTENT_STATUS_HOLE);
        ext4_es_cache_extent(i, lblk, len, ext4_extent_pblock(ex),
                             ext4_extent_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
        prev = lblk + len;
    }
}

buffer_head* ext4_extent_block_read(const char* function, unsigned line, inode* i, ext4_extent_index* idx,
                                           int depth, unsigned flags) {
    u64 pblk = ext4_idx_pblock(idx);
    buffer_head* bh = bdev_getblk((bdev*)i->i_sb->s_bdev, pblk, (unsigned)i->i_sb->s_blocksize, GFP_NOFS);
    if (!bh) return (buffer_head*)ERR_PTR(-ENOMEM);
    if (!(bh->b_state & BS_UPTODATE)) {
        int err = ext4_bh_lock_and_read(bh, REQ_META, true);
        if (err) {
            __brelse(bh);
            return (buffer_head*)ERR_PTR(err);
        }
    }
    if (buffer_verified(bh) && !(flags & EXT4_EX_FORCE_CACHE)) return bh;
    int err = ext4_extent_check(function, line, i, (ext4_extent_hdr*)bh->b_bytes, depth, pblk,
                                idx->ei_block.get());
    if (err) {
        __brelse(bh);
        return (buffer_head*)ERR_PTR(err);
    }
    set_buffer_verified(bh);
    if (depth == 0 && !(flags & EXT4_EX_NOCACHE)) ext4_extent_leaf_cache(i, (ext4_extent_hdr*)bh->b_bytes);
    return bh;
}

static void ext4_extent_path_release(ext4_extent_path* path) {
    if (!path) return;
    int depth = path->p_height;
    for (int k = 0; k <= depth; k++) {
        if (path[k].p_buf) __brelse(path[k].p_buf);
        path[k].p_buf = nullptr;
    }
}

void ext4_ext_path_free(ext4_extent_path* path) {
    if (IS_ERR_OR_NULL(path)) return;
    ext4_extent_path_release(path);
    kfree(path);
}

ext4_extent_path* ext4_find_extent(inode* i, u32 block, ext4_extent_path* path, unsigned flags) {
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    int depth = eh->eh_depth.get();
    if (depth < 0 || depth > EXT4_MAX_EXTENT_DEPTH) {
        ext4_error_inode(i, 0, EUCLEAN, "inode has invalid extent depth: %d", depth);
        ext4_ext_path_free(path);
        return (ext4_extent_path*)ERR_PTR(-EUCLEAN);
    }
    if (path) {
        ext4_extent_path_release(path);
        if (depth > path[0].p_capacity) {
            kfree(path);
            path = nullptr;
        }
    }
    if (!path) {
        path = (ext4_extent_path*)kzalloc(sizeof(ext4_extent_path) * (depth + 2),
                                          (flags & EXT4_EX_NOFAIL) ? GFP_NOFS | __GFP_NOFAIL : GFP_NOFS);
        if (!path) return (ext4_extent_path*)ERR_PTR(-ENOMEM);
        path[0].p_capacity = (u16)(depth + 1);
    }
    path[0].p_hdr = eh;
    path[0].p_buf = nullptr;
    if (!(flags & EXT4_EX_NOCACHE) && depth == 0) ext4_extent_leaf_cache(i, eh);
    int k = 0;
    for (int level = depth; level > 0; level--, k++) {
        ext4_extent_index* l = EXT_FIRST_INDEX(eh) + 1;
        ext4_extent_index* r = EXT_LAST_INDEX(eh);
        while (l <= r) {
            ext4_extent_index* m = l + (r - l) / 2;
            if (block < m->ei_block.get()) r = m - 1;
            else l = m + 1;
        }
        path[k].p_idx = l - 1;
        path[k].p_pblock = ext4_idx_pblock(l - 1);
        path[k].p_height = (u16)level;
        path[k].p_ext = nullptr;
        path[k].p_hdr = eh;
        buffer_head* bh = ext4_extent_block_read(__func__, __LINE__, i, path[k].p_idx, level - 1, flags);
        if (IS_ERR(bh)) {
            ext4_ext_path_free(path);
            return (ext4_extent_path*)bh;
        }
        eh = (ext4_extent_hdr*)bh->b_bytes;
        path[k + 1].p_buf = bh;
        path[k + 1].p_hdr = eh;
    }
    path[k].p_height = 0;
    path[k].p_idx = nullptr;
    path[k].p_hdr = eh;
    path[k].p_ext = nullptr;
    if (eh->eh_entries.get()) {
        ext4_extent_leaf* l = EXT_FIRST_EXTENT(eh) + 1;
        ext4_extent_leaf* r = EXT_LAST_EXTENT(eh);
        while (l <= r) {
            ext4_extent_leaf* m = l + (r - l) / 2;
            if (block < m->ee_block.get()) r = m - 1;
            else l = m + 1;
        }
        path[k].p_ext = l - 1;
        path[k].p_pblock = ext4_extent_pblock(l - 1);
    }
    // Entry 0 carries the depth of the whole tree.
    path[0].p_height = (u16)depth;
    return path;
}

u32 ext4_extent_next_allocated(ext4_extent_path* path) {
    int depth = path[0].p_height;
    if (depth == 0 && path->p_ext == nullptr) return EXT4_MAX_LBLK;
    for (int k = depth; k >= 0; k--) {
        if (k == depth) {
            if (path[k].p_ext && path[k].p_ext != EXT_LAST_EXTENT(path[k].p_hdr))
                return (path[k].p_ext + 1)->ee_block.get();
        } else if (path[k].p_idx != EXT_LAST_INDEX(path[k].p_hdr)) {
            return (path[k].p_idx + 1)->ei_block.get();
        }
    }
    return EXT4_MAX_LBLK;
}

// The first block of the leaf after the path's leaf, or the end of the
// logical space.
u32 ext4_extent_next_leaf_start(ext4_extent_path* path) {
    int depth = path[0].p_height;
    for (int k = depth - 1; k >= 0; k--)
        if (path[k].p_idx != EXT_LAST_INDEX(path[k].p_hdr)) return (path[k].p_idx + 1)->ei_block.get();
    return EXT4_MAX_LBLK;
}

// The mapped block nearest left of *logical (which the path looked up):
// *logical and *phys become the last block of the extent before it; *phys
// stays 0 when there is none.
int ext4_ext_search_left(inode* i, ext4_extent_path* path, u32* logical, u64* phys) {
    if (!path) {
        ext4_error_inode(i, 0, EUCLEAN, "path == NULL *logical %d!", (int)*logical);
        return -EUCLEAN;
    }
    *phys = 0;
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex) return 0;
    u32 ee_block = ex->ee_block.get(), ee_len = ext4_extent_true_len(ex);
    if (*logical < ee_block) {
        if (ex != EXT_FIRST_EXTENT(path[depth].p_hdr)) {
            ext4_error_inode(i, 0, EUCLEAN, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", (int)*logical,
                             (int)ee_block);
            return -EUCLEAN;
        }
        for (int k = depth - 1; k >= 0; k--) {
            if (path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr)) {
                ext4_error_inode(i, 0, EUCLEAN, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
                                 path[k].p_idx ? (int)path[k].p_idx->ei_block.get() : 0,
                                 (int)EXT_FIRST_INDEX(path[k].p_hdr)->ei_block.get(), depth);
                return -EUCLEAN;
            }
        }
        return 0;
    }
    if (*logical - ee_block < ee_len) {
        ext4_error_inode(i, 0, EUCLEAN, "logical %d < ee_block %d + ee_len %d!", (int)*logical, (int)ee_block,
                         (int)ee_len);
        return -EUCLEAN;
    }
    *logical = ee_block + ee_len - 1;
    *phys = ext4_extent_pblock(ex) + ee_len - 1;
    return 0;
}

// The first extent right of *logical, also in a later leaf: 1 with its
// start in *logical and *phys (and a copy in *ret), 0 when none follows.
int ext4_ext_search_right(inode* i, ext4_extent_path* path, u32* logical, u64* phys, ext4_extent_leaf* ret,
                          unsigned flags) {
    if (!path) {
        ext4_error_inode(i, 0, EUCLEAN, "path == NULL *logical %d!", (int)*logical);
        return -EUCLEAN;
    }
    *phys = 0;
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex) return 0;
    u32 ee_block = ex->ee_block.get(), ee_len = ext4_extent_true_len(ex);
    if (*logical < ee_block) {
        if (ex != EXT_FIRST_EXTENT(path[depth].p_hdr)) {
            ext4_error_inode(i, 0, EUCLEAN, "first_extent(path[%d].p_hdr) != ex", depth);
            return -EUCLEAN;
        }
        for (int k = depth - 1; k >= 0; k--) {
            if (path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr)) {
                ext4_error_inode(i, 0, EUCLEAN, "ix != EXT_FIRST_INDEX *logical %d!", (int)*logical);
                return -EUCLEAN;
            }
        }
    } else if (*logical - ee_block < ee_len) {
        ext4_error_inode(i, 0, EUCLEAN, "logical %d < ee_block %d + ee_len %d!", (int)*logical, (int)ee_block,
                         (int)ee_len);
        return -EUCLEAN;
    } else if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
        ex++;
    } else {
        // Up to the nearest level with an index after the path's, then down
        // its leftmost entries.
        int k = depth - 1;
        while (k >= 0 && path[k].p_idx == EXT_LAST_INDEX(path[k].p_hdr)) k--;
        if (k < 0) return 0;
        ext4_extent_index* ix = path[k].p_idx + 1;
        buffer_head* bh = nullptr;
        for (int level = k + 1;; level++) {
            buffer_head* nb = ext4_extent_block_read(__func__, __LINE__, i, ix, depth - level, flags);
            if (bh) __brelse(bh);
            if (IS_ERR(nb)) return (int)PTR_ERR(nb);
            bh = nb;
            auto* eh = (ext4_extent_hdr*)bh->b_bytes;
            if (level == depth) {
                ex = EXT_FIRST_EXTENT(eh);
                break;
            }
            ix = EXT_FIRST_INDEX(eh);
        }
        *logical = ex->ee_block.get();
        *phys = ext4_extent_pblock(ex);
        if (ret) *ret = *ex;
        __brelse(bh);
        return 1;
    }
    *logical = ex->ee_block.get();
    *phys = ext4_extent_pblock(ex);
    if (ret) *ret = *ex;
    return 1;
}

u32 ext4_extent_hole_note(inode* i, ext4_extent_path* path, u32 lblk) {
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    u32 start, len;
    if (!ex) {
        start = 0;
        len = EXT4_MAX_LBLK;
    } else if (lblk < ex->ee_block.get()) {
        start = lblk;
        len = ex->ee_block.get() - lblk;
    } else {
        u32 end = ex->ee_block.get() + ext4_extent_true_len(ex);
        start = end;
        u32 next = ext4_extent_next_allocated(path);
        len = next - end;
    }
    // A delayed extent inside the hole shortens it.
    for (;;) {
        ext4_es_entry es;
        ext4_es_find_range(i, ext4_es_is_delayed, start, start + len - 1, &es);
        if (!es.es_len) break;
        if (ext4_es_end(&es) < lblk) {
            u32 end = start + len;
            start = lblk;
            len = end - lblk;
            continue;
        }
        if (es.es_lblk <= lblk) return ext4_es_end(&es) - lblk + 1;
        len = es.es_lblk - start;
        break;
    }
    ext4_es_cache_extent(i, start, len, ~0ull, EXTENT_STATUS_HOLE);
    return start + len - lblk;
}

// ---- changing the tree ----

static void ext4_extent_tail_store(inode* i, ext4_extent_hdr* eh) {
    if (!ext4_has_metadata_csum(i->i_sb)) return;
    find_ext4_extent_tail(eh)->et_checksum = cpu_to_le32(ext4_extent_block_csum(i, eh));
}

// Write access to a node; the root, in the inode, needs none. The node is
// checked again on its next read unless it is written back below.
int ext4_ext_get_access(handle_t* h, inode* i, ext4_extent_path* p) {
    if (!p->p_buf) return 0;
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, p->p_buf, 0);
    if (!err) clear_buffer_verified(p->p_buf);
    return err;
}

// A changed node: the root lives in the inode record, the others in their
// blocks with a checksum tail.
int __ext4_ext_dirty(const char* function, unsigned line, handle_t* h, inode* i, ext4_extent_path* p) {
    if (!rwsem_is_locked(&EXT4_I(i)->i_data_sem))
        printk(KERN_WARNING "EXT4-fs: %s:%u: extent node changed without the inode's data lock\n", function, line);
    if (!p->p_buf) return ext4_mark_inode_dirty(h, i);
    ext4_extent_tail_store(i, p->p_hdr);
    int err = __ext4_handle_dirty_metadata(function, line, h, i, p->p_buf);
    if (!err) set_buffer_verified(p->p_buf);
    return err;
}

void ext4_ext_tree_init(inode* i) {
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    eh->eh_depth = cpu_to_le16(0);
    eh->eh_entries = cpu_to_le16(0);
    eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    eh->eh_max = cpu_to_le16(4);
    eh->eh_spare = cpu_to_le32(0);
}

// A goal block for a file's allocation near logical block lblk.
u64 ext4_extent_goal(inode* i, ext4_extent_path* path, u32 lblk) {
    if (path) {
        int depth = path[0].p_height;
        ext4_extent_leaf* ex = path[depth].p_ext;
        if (ex) {
            u64 start = ext4_extent_pblock(ex);
            u32 eb = ex->ee_block.get();
            if (lblk > eb) return start + (lblk - eb);
            return start > (eb - lblk) ? start - (eb - lblk) : start;
        }
        if (path[depth].p_buf) return path[depth].p_buf->b_blocknr;
    }
    super_block* sb = i->i_sb;
    return ext4_group_first_block_no(sb, EXT4_I(i)->i_block_group);
}

// Room in the handle for a tree change. When the transaction must be
// restarted, the inode's data lock is let go meanwhile (the commit of the
// old transaction may need to map blocks of this file): 1 then tells the
// caller that what it looked up may have changed.
int ext4_extent_credits_ensure(handle_t* h, inode* i, int check, int extend, int revoke) {
    int err = ext4_handle_ensure_credits(h, check, extend, revoke);
    if (err <= 0) return err;
    ext4_discard_preallocations(i);
    err = ext4_mark_inode_dirty(h, i);
    up_write(&EXT4_I(i)->i_data_sem);
    if (!err && ext4_handle_valid(h)) err = jbd2_handle_restart(h, extend, revoke, GFP_NOFS);
    down_write(&EXT4_I(i)->i_data_sem);
    return err ? err : 1;
}

// A new tree block under the handle, zeroed and with write access.
static buffer_head* ext4_ext_new_block(handle_t* h, inode* i, u64 goal, int* errp) {
    u64 b = ext4_meta_blocks_alloc(h, i, goal, mb_hint_try_goal, nullptr, errp);
    if (!b) {
        // No block and no error would pass for success.
        if (!*errp) {
            ext4_error_inode(i, 0, EUCLEAN, "newblock == 0!");
            *errp = -EUCLEAN;
        }
        return nullptr;
    }
    super_block* sb = i->i_sb;
    buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, b, (unsigned)sb->s_blocksize, GFP_NOFS);
    if (!bh) {
        ext4_free_blocks(h, i, b, 1, EXT4_FREE_BLOCKS_METADATA);
        *errp = -ENOMEM;
        return nullptr;
    }
    bh_lock(bh);
    *errp = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
    if (*errp) {
        unlock_buffer(bh);
        __brelse(bh);
        ext4_free_blocks(h, i, b, 1, EXT4_FREE_BLOCKS_METADATA);
        return nullptr;
    }
    memset(bh->b_bytes, 0, sb->s_blocksize);
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    unlock_buffer(bh);
    set_buffer_verified(bh);
    return bh;
}

static void ext4_ext_hdr_init(ext4_extent_hdr* eh, int depth, int max) {
    eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    eh->eh_entries = cpu_to_le16(0);
    eh->eh_max = cpu_to_le16((u16)max);
    eh->eh_depth = cpu_to_le16((u16)depth);
    eh->eh_spare = cpu_to_le32(0);
}

// The root moves into a new block and becomes an index of one entry.
static int ext4_ext_grow_indepth(handle_t* h, inode* i) {
    ext4_extent_hdr* root = ext_inode_hdr(i);
    int err;
    u64 goal = ext4_extent_goal(i, nullptr, 0);
    if (root->eh_depth.get() && root->eh_entries.get()) {
        u64 child = ext4_idx_pblock(EXT_FIRST_INDEX(root));
        if (child > EXT4_SB(i->i_sb)->s_es->s_first_data_block.get()) goal = child - 1;
    } else if (root->eh_entries.get()) {
        goal = ext4_extent_pblock(EXT_FIRST_EXTENT(root));
    }
    buffer_head* bh = ext4_ext_new_block(h, i, goal, &err);
    if (!bh) return err;
    auto* neh = (ext4_extent_hdr*)bh->b_bytes;
    memcpy(neh + 1, root + 1, 12 * root->eh_entries.get());
    ext4_ext_hdr_init(neh, root->eh_depth.get(), ext4_ext_space_block(i));
    neh->eh_entries = root->eh_entries;
    ext4_extent_tail_store(i, neh);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
    if (!err) {
        u32 first = root->eh_entries.get() ? (root->eh_depth.get() ? EXT_FIRST_INDEX(root)->ei_block.get()
                                                                   : EXT_FIRST_EXTENT(root)->ee_block.get())
                                           : 0;
        ext4_extent_index* idx = EXT_FIRST_INDEX(root);
        idx->ei_block = cpu_to_le32(first);
        ext4_idx_pblock_store(idx, bh->b_blocknr);
        idx->ei_spare = cpu_to_le16(0);
        root->eh_entries = cpu_to_le16(1);
        if (!root->eh_depth.get()) root->eh_max = cpu_to_le16(4);
        root->eh_depth = cpu_to_le16((u16)(root->eh_depth.get() + 1));
        err = ext4_mark_inode_dirty(h, i);
    }
    __brelse(bh);
    return err;
}

// Puts an index entry (border -> child) into the node of path level k, next
// to the entry the path chose there.
static int ext4_ext_insert_index(handle_t* h, inode* i, ext4_extent_path* p, u32 border, u64 child) {
    ext4_extent_hdr* eh = p->p_hdr;
    ext4_extent_index* cur = p->p_idx;
    if (border == cur->ei_block.get()) {
        ext4_error_inode(i, 0, EUCLEAN, "logical %d == ei_block %d!", (int)border, (int)cur->ei_block.get());
        return -EUCLEAN;
    }
    if (eh->eh_entries.get() >= eh->eh_max.get()) {
        ext4_error_inode(i, 0, EUCLEAN, "eh_entries %d >= eh_max %d!", eh->eh_entries.get(), eh->eh_max.get());
        return -EUCLEAN;
    }
    int err = ext4_ext_get_access(h, i, p);
    if (err) return err;
    ext4_extent_index* at = border > cur->ei_block.get() ? cur + 1 : cur;
    if (at > EXT_FIRST_INDEX(eh) + eh->eh_max.get() - 1) {
        ext4_error_inode(i, 0, EUCLEAN, "ix > EXT_MAX_INDEX!");
        return -EUCLEAN;
    }
    if (at > EXT_LAST_INDEX(eh) + 1) {
        ext4_error_inode(i, 0, EUCLEAN, "ix > EXT_LAST_INDEX!");
        return -EUCLEAN;
    }
    int tail = (int)(EXT_LAST_INDEX(eh) - at) + 1;
    if (tail > 0) memmove(at + 1, at, 12 * tail);
    at->ei_block = cpu_to_le32(border);
    ext4_idx_pblock_store(at, child);
    at->ei_spare = cpu_to_le16(0);
    eh->eh_entries = cpu_to_le16((u16)(eh->eh_entries.get() + 1));
    err = ext4_ext_dirty(h, i, p);
    if (err) ext4_report_errno_error(i->i_sb, __func__, __LINE__, err);
    return err;
}

// The leaf of path is full and level k has room: new nodes for the levels
// below k take the entries right of the path, starting at border. Blocks
// taken for them go back when a step fails.
static int ext4_ext_split(handle_t* h, inode* i, ext4_extent_path* path, int k, u32 lblk) {
    int depth = path[0].p_height;
    ext4_extent_path* leaf = &path[depth];
    ext4_extent_leaf* ex = leaf->p_ext;
    u32 border;
    ext4_extent_leaf* move_from = nullptr;
    if (ex && ex > EXT_FIRST_EXTENT(leaf->p_hdr) + leaf->p_hdr->eh_max.get() - 1) {
        ext4_error_inode(i, 0, EUCLEAN, "p_ext > EXT_MAX_EXTENT!");
        return -EUCLEAN;
    }
    if (ex && ex != EXT_LAST_EXTENT(leaf->p_hdr)) {
        move_from = ex + 1;
        border = move_from->ee_block.get();
    } else {
        border = lblk;
    }
    if (depth - k - 1 < 0) {
        ext4_error_inode(i, 0, EUCLEAN, "k %d < 0!", depth - k - 1);
        return -EUCLEAN;
    }
    int err = 0;
    buffer_head* made[EXT4_MAX_EXTENT_DEPTH + 1] = {};
    u64 goal = ext4_extent_goal(i, path, lblk);
    // The new leaf.
    buffer_head* bh = ext4_ext_new_block(h, i, goal, &err);
    if (!bh) return err;
    made[depth] = bh;
    auto* neh = (ext4_extent_hdr*)bh->b_bytes;
    ext4_ext_hdr_init(neh, 0, ext4_ext_space_block(i));
    if (leaf->p_hdr->eh_entries.get() != leaf->p_hdr->eh_max.get()) {
        ext4_error_inode(i, 0, EUCLEAN, "eh_entries %d != eh_max %d!", leaf->p_hdr->eh_entries.get(),
                         leaf->p_hdr->eh_max.get());
        err = -EUCLEAN;
        goto fail;
    }
    if (move_from) {
        int n = (int)(EXT_LAST_EXTENT(leaf->p_hdr) - move_from) + 1;
        memcpy(EXT_FIRST_EXTENT(neh), move_from, 12 * n);
        neh->eh_entries = cpu_to_le16((u16)n);
    }
    ext4_extent_tail_store(i, neh);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
    if (err) goto fail;
    if (move_from) {
        err = ext4_ext_get_access(h, i, leaf);
        if (err) goto fail;
        leaf->p_hdr->eh_entries = cpu_to_le16((u16)(leaf->p_hdr->eh_entries.get() - neh->eh_entries.get()));
        err = ext4_ext_dirty(h, i, leaf);
        if (err) goto fail;
    }
    // New index nodes between level k and the leaf.
    for (int m = depth - 1; m > k; m--) {
        ext4_extent_path* p = &path[m];
        buffer_head* nb = ext4_ext_new_block(h, i, goal, &err);
        if (!nb) goto fail;
        made[m] = nb;
        auto* nh = (ext4_extent_hdr*)nb->b_bytes;
        ext4_ext_hdr_init(nh, depth - m, ext4_ext_space_block(i));
        ext4_extent_index* first = EXT_FIRST_INDEX(nh);
        first->ei_block = cpu_to_le32(border);
        ext4_idx_pblock_store(first, made[m + 1]->b_blocknr);
        if (EXT_LAST_INDEX(p->p_hdr) != EXT_FIRST_INDEX(p->p_hdr) + p->p_hdr->eh_max.get() - 1) {
            ext4_error_inode(i, 0, EUCLEAN, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!", (int)border);
            err = -EUCLEAN;
            goto fail;
        }
        int n = (int)(EXT_LAST_INDEX(p->p_hdr) - p->p_idx);
        if (n > 0) memcpy(first + 1, p->p_idx + 1, 12 * n);
        nh->eh_entries = cpu_to_le16((u16)(n + 1));
        ext4_extent_tail_store(i, nh);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, nb);
        if (err) goto fail;
        if (n > 0) {
            err = ext4_ext_get_access(h, i, p);
            if (err) goto fail;
            p->p_hdr->eh_entries = cpu_to_le16((u16)(p->p_hdr->eh_entries.get() - n));
            err = ext4_ext_dirty(h, i, p);
            if (err) goto fail;
        }
    }
    // The index of the new subtree at level k, right of the path.
    err = ext4_ext_insert_index(h, i, &path[k], border, made[k + 1]->b_blocknr);
fail:
    for (int m = 0; m <= depth; m++) {
        if (!made[m]) continue;
        u64 blk = made[m]->b_blocknr;
        __brelse(made[m]);
        if (err) ext4_free_blocks(h, i, blk, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
    }
    return err;
}

// Index keys above a leaf whose first extent now starts elsewhere. A
// failure above the first level leaves the nodes changed below to be
// checked again on their next read.
int ext4_ext_correct_indexes(handle_t* h, inode* i, ext4_extent_path* path) {
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    ext4_extent_hdr* eh = path[depth].p_hdr;
    if (!ex || !eh) {
        ext4_error_inode(i, 0, EUCLEAN, "ex %p == NULL or eh %p == NULL", ex, eh);
        return -EUCLEAN;
    }
    if (!depth || ex != EXT_FIRST_EXTENT(eh)) return 0;
    u32 border = ex->ee_block.get();
    for (int k = depth - 1; k >= 0; k--) {
        if (path[k].p_idx > EXT_LAST_INDEX(path[k].p_hdr)) {
            ext4_error_inode(i, 0, EUCLEAN, "path[%d].p_idx %p > EXT_LAST_INDEX %p", k, path[k].p_idx,
                             EXT_LAST_INDEX(path[k].p_hdr));
            return -EUCLEAN;
        }
        int err = ext4_ext_get_access(h, i, &path[k]);
        if (!err) {
            path[k].p_idx->ei_block = cpu_to_le32(border);
            err = ext4_ext_dirty(h, i, &path[k]);
        }
        if (err) {
            for (int m = k + 1; m < depth; m++)
                if (path[m].p_buf) clear_buffer_verified(path[m].p_buf);
            return err;
        }
        if (path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr)) break;
    }
    return 0;
}

// Whether right continues left: the same state, adjacent logically and
// physically, and the sum of the lengths within the limit of that state.
bool ext4_extent_mergeable(const ext4_extent_leaf* left, const ext4_extent_leaf* right) {
    if (ext4_extent_is_unwritten(left) != ext4_extent_is_unwritten(right)) return false;
    u32 l = ext4_extent_true_len(left), r = ext4_extent_true_len(right);
    u32 max = ext4_extent_is_unwritten(left) ? EXT_UNWRITTEN_MAX_LEN : EXT_INIT_MAX_LEN;
    if (l + r > max) return false;
    return left->ee_block.get() + l == right->ee_block.get() && ext4_extent_pblock(left) + l == ext4_extent_pblock(right);
}

void ext4_ext_store(ext4_extent_leaf* e, u32 lblk, u64 pblk, u32 len, bool unwritten) {
    e->ee_block = cpu_to_le32(lblk);
    e->ee_len = cpu_to_le16((u16)len);
    if (unwritten) ext4_extent_set_unwritten(e);
    ext4_extent_pblock_store(e, pblk);
}

// Joins the entries after ex into it while they continue it (the leaf is
// open for writing). 1 when something merged.
int ext4_ext_try_to_merge_right(inode* i, ext4_extent_path* path, ext4_extent_leaf* ex) {
    int depth = path[0].p_height;
    ext4_extent_hdr* eh = path[depth].p_hdr;
    int merged = 0;
    while (ex < EXT_LAST_EXTENT(eh) && ext4_extent_mergeable(ex, ex + 1)) {
        bool unwritten = ext4_extent_is_unwritten(ex);
        ex->ee_len = cpu_to_le16((u16)(ext4_extent_true_len(ex) + ext4_extent_true_len(ex + 1)));
        if (unwritten) ext4_extent_set_unwritten(ex);
        int tail = (int)(EXT_LAST_EXTENT(eh) - (ex + 1));
        if (tail > 0) memmove(ex + 1, ex + 2, 12 * tail);
        eh->eh_entries = cpu_to_le16((u16)(eh->eh_entries.get() - 1));
        merged = 1;
        if (!eh->eh_entries.get()) {
            ext4_error_inode(i, 0, EUCLEAN, "eh->eh_entries = 0!");
            break;
        }
    }
    return merged;
}

// A depth-1 tree whose single leaf fits in the inode moves back into the
// root; the leaf's block goes. Quietly nothing when the handle has no room.
static void ext4_ext_try_merge_up(handle_t* h, inode* i, ext4_extent_path* path) {
    ext4_extent_hdr* root = ext_inode_hdr(i);
    if (path[0].p_height != 1 || root->eh_entries.get() != 1 || path[1].p_hdr->eh_entries.get() > 4) return;
    if (ext4_handle_valid(h) && jbd2_handle_extend(h, 2, (int)EXT4_SB(i->i_sb)->s_cluster_ratio)) return;
    u64 blk = ext4_idx_pblock(EXT_FIRST_INDEX(root));
    ext4_extent_hdr* leaf = path[1].p_hdr;
    size_t at = path[1].p_ext ? (size_t)(path[1].p_ext - EXT_FIRST_EXTENT(leaf)) : 0;
    u16 n = leaf->eh_entries.get();
    memcpy(root + 1, leaf + 1, 12 * n);
    root->eh_entries = cpu_to_le16(n);
    root->eh_depth = cpu_to_le16(0);
    root->eh_max = cpu_to_le16(4);
    path[0].p_height = 0;
    path[0].p_hdr = root;
    path[0].p_idx = nullptr;
    path[0].p_ext = n ? EXT_FIRST_EXTENT(root) + at : nullptr;
    __brelse(path[1].p_buf);
    path[1].p_buf = nullptr;
    if (ext4_mark_inode_dirty(h, i)) return;
    ext4_free_blocks(h, i, blk, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
}

// After an insertion: ex joins its left neighbour or takes in the right
// ones; a tree left with one small leaf shrinks back into the inode.
void ext4_extent_try_merge(handle_t* h, inode* i, ext4_extent_path* path, ext4_extent_leaf* ex) {
    int depth = path[0].p_height;
    int merged = 0;
    if (ex > EXT_FIRST_EXTENT(path[depth].p_hdr)) merged = ext4_ext_try_to_merge_right(i, path, ex - 1);
    if (merged) path[depth].p_ext = ex - 1;
    else ext4_ext_try_to_merge_right(i, path, ex);
    ext4_ext_try_merge_up(h, i, path);
}


// Inserts the extent (lblk, pblk, len) into the tree, merging it with the
// neighbour it continues or that continues it; the tree grows and splits
// as needed.
int ext4_ext_insert_extent(handle_t* h, inode* i, u32 lblk, u64 pblk, u32 len, bool unwritten) {
    return ext4_ext_insert(h, i, lblk, pblk, len, unwritten, true);
}

// Places the new extent into the path's leaf, which has a free entry, and
// writes the leaf back.
static int ext4_ext_place(handle_t* h, inode* i, ext4_extent_path* path, const ext4_extent_leaf* nex, bool may_merge) {
    int depth = path[0].p_height;
    ext4_extent_path* leaf = &path[depth];
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_leaf* ex = leaf->p_ext;
    int err = ext4_ext_get_access(h, i, leaf);
    if (err) return err;
    ext4_extent_leaf* at;
    if (!ex || !eh->eh_entries.get()) at = EXT_FIRST_EXTENT(eh);
    else if (nex->ee_block.get() > ex->ee_block.get()) at = ex + 1;
    else at = ex;
    int tail = eh->eh_entries.get() ? (int)(EXT_LAST_EXTENT(eh) - at) + 1 : 0;
    if (tail > 0) memmove(at + 1, at, 12 * tail);
    *at = *nex;
    eh->eh_entries = cpu_to_le16((u16)(eh->eh_entries.get() + 1));
    leaf->p_ext = at;
    if (may_merge) ext4_extent_try_merge(h, i, path, at);
    depth = path[0].p_height;
    err = ext4_ext_correct_indexes(h, i, path);
    if (!err) err = ext4_ext_dirty(h, i, &path[depth]);
    return err;
}

int ext4_ext_insert(handle_t* h, inode* i, u32 lblk, u64 pblk, u32 len, bool unwritten, bool may_merge) {
    ext4_extent_leaf nex;
    ext4_ext_store(&nex, lblk, pblk, len, unwritten);
    if (!len) {
        ext4_error_inode(i, 0, EUCLEAN, "ext4_ext_get_actual_len(newext) == 0");
        return -EUCLEAN;
    }
    for (int tries = 0; tries < 2 * EXT4_MAX_EXTENT_DEPTH + 4; tries++) {
        ext4_extent_path* path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
        if (IS_ERR(path)) return (int)PTR_ERR(path);
        int depth = path[0].p_height;
        ext4_extent_path* leaf = &path[depth];
        ext4_extent_hdr* eh = leaf->p_hdr;
        ext4_extent_leaf* ex = leaf->p_ext;
        int err;
        if (!eh) {
            ext4_error_inode(i, 0, EUCLEAN, "path[%d].p_hdr == NULL", depth);
            ext4_ext_path_free(path);
            return -EUCLEAN;
        }
        if (may_merge && ex) {
            // Append to the extent before the new one, or prepend to the
            // one after it.
            ext4_extent_leaf* m = ex;
            bool prepend_only = false;
            if (ex != EXT_LAST_EXTENT(eh) && ex->ee_block.get() + ext4_extent_true_len(ex) <= lblk) {
                m = ex + 1;
                prepend_only = true;
            } else if (ex != EXT_FIRST_EXTENT(eh) && lblk + len <= ex->ee_block.get()) {
                m = ex - 1;
            }
            bool append = !prepend_only && ext4_extent_mergeable(m, &nex);
            if (append || ext4_extent_mergeable(&nex, m)) {
                err = ext4_ext_get_access(h, i, leaf);
                if (!err) {
                    if (append) {
                        ext4_ext_store(m, m->ee_block.get(), ext4_extent_pblock(m), ext4_extent_true_len(m) + len,
                                       unwritten);
                    } else {
                        ext4_ext_store(m, lblk, pblk, ext4_extent_true_len(m) + len, unwritten);
                    }
                    leaf->p_ext = m;
                    ext4_extent_try_merge(h, i, path, m);
                    err = ext4_ext_correct_indexes(h, i, path);
                    if (!err) err = ext4_ext_dirty(h, i, &path[path[0].p_height]);
                }
                ext4_ext_path_free(path);
                return err;
            }
        }
        if (eh->eh_entries.get() < eh->eh_max.get()) {
            err = ext4_ext_place(h, i, path, &nex, may_merge);
            ext4_ext_path_free(path);
            return err;
        }
        // A full leaf: an extent after its last one may open the next leaf.
        if (ex && lblk > EXT_LAST_EXTENT(eh)->ee_block.get()) {
            u32 next = ext4_extent_next_leaf_start(path);
            if (next != EXT4_MAX_LBLK) {
                ext4_extent_path* npath = ext4_find_extent(i, next, nullptr, EXT4_EX_NOCACHE);
                if (IS_ERR(npath)) {
                    ext4_ext_path_free(path);
                    return (int)PTR_ERR(npath);
                }
                ext4_extent_hdr* neh = npath[depth].p_hdr;
                if (npath[0].p_height == depth && neh->eh_entries.get() < neh->eh_max.get()) {
                    ext4_ext_path_free(path);
                    err = ext4_ext_place(h, i, npath, &nex, may_merge);
                    ext4_ext_path_free(npath);
                    return err;
                }
                ext4_ext_path_free(npath);
            }
        }
        // Split below the lowest index level with room, or grow the tree
        // by one level.
        int k = depth - 1;
        while (k >= 0 && path[k].p_hdr->eh_entries.get() >= path[k].p_hdr->eh_max.get()) k--;
        if (k >= 0) {
            err = ext4_ext_split(h, i, path, k, lblk);
        } else if (depth >= EXT4_MAX_EXTENT_DEPTH) {
            err = -ENOSPC;
        } else {
            err = ext4_ext_grow_indepth(h, i);
        }
        ext4_ext_path_free(path);
        if (err) return err;
    }
    return -EUCLEAN;
}

// ---- mapping ----

// How much of [lblk, lblk + len) can be mapped before the next extent (at
// cluster granularity), without wrapping past the end of the logical space.
static u32 ext4_extent_overlap_clip(inode* i, ext4_extent_path* path, u32 lblk, u32 len) {
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    u32 cmask = ~(EXT4_SB(i->i_sb)->s_cluster_ratio - 1);
    if (!ex) return len;
    u32 b2 = ex->ee_block.get() & cmask;
    if (b2 <= lblk) {
        b2 = ext4_extent_next_allocated(path);
        if (b2 == EXT4_MAX_LBLK) return lblk + len < lblk ? EXT4_MAX_LBLK - lblk : len;
        b2 &= cmask;
    }
    if (lblk + len < lblk) len = EXT4_MAX_LBLK - lblk;
    if (lblk + len > b2) len = b2 - lblk;
    return len;
}


// Written blocks of the mapping become unwritten (zero range); the
// mapping then says what they are.
static int ext4_ext_convert_to_unwritten(handle_t* h, inode* i, ext4_map_request* map, unsigned flags, u32 available,
                                         u64 pblk) {
    u32 want = map->m_len;
    map->m_len = min(want, available);
    int err = ext4_split_extent(h, i, map, flags);
    if (err) return err;
    ext4_fsync_trans_note(h, i, false);
    u32 s, n;
    u64 p;
    bool u;
    if (!ext4_ext_find_at(i, map->m_lblk, &s, &n, &p, &u, &err) || s > map->m_lblk) return err ? err : -EUCLEAN;
    map->m_pblk = pblk;
    map->m_flags |= u ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED;
    map->m_len = min(want, s + n - map->m_lblk);
    return (int)map->m_len;
}

// The mapping lies in an unwritten extent: at I/O completion it becomes
// written, a write into it makes it written (zeroing what is cheaper to
// zero than to split off), anything else reads it as zeroes.
static int ext4_ext_map_unwritten(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    if (flags & EXT4_GET_BLOCKS_CONVERT) {
        int err = ext4_split_extent(h, i, map, flags | EXT4_GET_BLOCKS_METADATA_NOFAIL);
        if (err) return err;
        ext4_fsync_trans_note(h, i, true);
        map->m_flags |= EXT4_MAP_MAPPED;
        return (int)map->m_len;
    }
    if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) {
        map->m_flags |= EXT4_MAP_UNWRITTEN | EXT4_MAP_MAPPED;
        return (int)map->m_len;
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
        map->m_flags |= EXT4_MAP_UNWRITTEN;
        return (int)map->m_len;
    }
    int ret = ext4_ext_convert_to_initialized(h, i, map, flags);
    if (ret < 0) return ret;
    ext4_fsync_trans_note(h, i, true);
    if (!ret) {
        ext4_error_inode(i, map->m_lblk, EUCLEAN, "unexpected allocated == 0, m_len = %u", map->m_len);
        return -EUCLEAN;
    }
    if ((u32)ret < map->m_len) map->m_len = (u32)ret;
    map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
    return (int)map->m_len;
}

// Whether the cluster of the mapping's first block is the first or last
// cluster of extent ex, whose blocks are allocated already (bigalloc): the
// mapping then gets that cluster's blocks, up to its end, to ex's start
// and to the next allocated block.
int ext4_extent_implied_cluster(super_block* sb, ext4_map_request* map, const ext4_extent_leaf* ex,
                                ext4_extent_path* path) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 coff = map->m_lblk & (sbi->s_cluster_ratio - 1);
    u32 eb = ex->ee_block.get(), elen = ext4_extent_true_len(ex);
    u64 ep = ext4_extent_pblock(ex);
    u32 c = map->m_lblk >> sbi->s_cluster_bits;
    u32 c_first = eb >> sbi->s_cluster_bits, c_last = (eb + elen - 1) >> sbi->s_cluster_bits;
    if (c != c_first && c != c_last) return 0;
    if (c == c_last) ep += elen - 1;
    map->m_pblk = (ep & ~(u64)(sbi->s_cluster_ratio - 1)) + coff;
    map->m_len = min(map->m_len, sbi->s_cluster_ratio - coff);
    if (map->m_lblk < eb) map->m_len = min(map->m_len, eb - map->m_lblk);
    if (map->m_lblk > eb) map->m_len = min(map->m_len, ext4_extent_next_allocated(path) - map->m_lblk);
    return 1;
}

// Blocks of a cluster the file has already go into the tree without an
// allocation.
static int ext4_ext_map_implied(handle_t* h, inode* i, ext4_map_request* map, bool unwritten) {
    int err = ext4_ext_insert_extent(h, i, map->m_lblk, map->m_pblk, map->m_len, unwritten);
    if (err) return err;
    ext4_fsync_trans_note(h, i, !unwritten);
    map->m_flags |= EXT4_MAP_NEW | (unwritten ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED);
    return (int)map->m_len;
}

// Maps the request's first block: the extent that covers it, or the hole
// there, which a creating request fills with newly allocated blocks.
int ext4_ext_map_blocks(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    ext4_extent_path* path = ext4_find_extent(i, map->m_lblk, nullptr, flags & (EXT4_EX_NOFAIL | EXT4_EX_NOCACHE));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    if (depth && !path[depth].p_ext) {
        ext4_error_inode(i, map->m_lblk, EUCLEAN, "bad extent address lblock: %lu, depth: %d pblock %lld",
                         (unsigned long)map->m_lblk, depth, (long long)path[depth].p_pblock);
        ext4_ext_path_free(path);
        return -EUCLEAN;
    }
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (ex) {
        u32 ee_block = ex->ee_block.get(), ee_len = ext4_extent_true_len(ex);
        u64 ee_start = ext4_extent_pblock(ex);
        if (map->m_lblk >= ee_block && map->m_lblk < ee_block + ee_len) {
            u32 off = map->m_lblk - ee_block;
            u32 allocated = ee_len - off;
            bool unwritten = ext4_extent_is_unwritten(ex);
            bool last_in_leaf = ex == EXT_LAST_EXTENT(path[depth].p_hdr);
            ext4_ext_path_free(path);
            if (!unwritten && (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)) {
                if (map->m_len > EXT_UNWRITTEN_MAX_LEN) map->m_len = EXT_UNWRITTEN_MAX_LEN / 2;
                return ext4_ext_convert_to_unwritten(h, i, map, flags, allocated, ee_start + off);
            }
            if (allocated > map->m_len) allocated = map->m_len;
            map->m_pblk = ee_start + off;
            map->m_len = allocated;
            if (unwritten) return ext4_ext_map_unwritten(h, i, map, flags);
            map->m_flags |= EXT4_MAP_MAPPED;
            if ((flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && last_in_leaf) map->m_flags |= EXT4_MAP_QUERY_LAST_IN_LEAF;
            return (int)allocated;
        }
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
        u32 hole = ext4_extent_hole_note(i, path, map->m_lblk);
        map->m_pblk = 0;
        if (hole < map->m_len) map->m_len = hole;
        ext4_ext_path_free(path);
        return 0;
    }
    // On bigalloc the block's cluster may be allocated already, by the
    // extent found or by the one right of the hole.
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    bool unwritten = flags & EXT4_GET_BLOCKS_UNWRIT_EXT;
    if ((map->m_lblk & (sbi->s_cluster_ratio - 1)) && ex && ext4_extent_implied_cluster(i->i_sb, map, ex, path)) {
        ext4_ext_path_free(path);
        return ext4_ext_map_implied(h, i, map, unwritten);
    }
    // The mapped neighbours of the hole guide the allocator.
    ext4_alloc_request ar = {};
    u32 ll = map->m_lblk, lr = map->m_lblk;
    u64 pl = 0, pr = 0;
    ext4_extent_leaf right;
    int err = ext4_ext_search_left(i, path, &ll, &pl);
    int found = err ? err : ext4_ext_search_right(i, path, &lr, &pr, &right, 0);
    if (found < 0) {
        ext4_ext_path_free(path);
        return found;
    }
    if (found && sbi->s_cluster_ratio > 1 && ext4_extent_implied_cluster(i->i_sb, map, &right, path)) {
        ext4_ext_path_free(path);
        return ext4_ext_map_implied(h, i, map, unwritten);
    }
    if (pl) {
        ar.logical_left = ll;
        ar.physical_left = pl;
    }
    if (found) {
        ar.logical_right = lr;
        ar.physical_right = pr;
    }
    u32 len = map->m_len;
    if (len > EXT_INIT_MAX_LEN || (len == EXT_INIT_MAX_LEN && unwritten))
        len = unwritten ? EXT_UNWRITTEN_MAX_LEN : EXT_INIT_MAX_LEN;
    len = ext4_extent_overlap_clip(i, path, map->m_lblk, len);
    // The allocator hands out whole clusters: the request starts at the
    // cluster of the first block, and the blocks before it in that
    // cluster are not the mapping's.
    u32 coff = map->m_lblk & (sbi->s_cluster_ratio - 1);
    ar.inode = i;
    ar.logical = map->m_lblk - coff;
    ar.len = (u32)(((u64)coff + len + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
    ar.goal = ext4_extent_goal(i, path, map->m_lblk) - coff;
    ext4_ext_path_free(path);
    ar.flags = mb_hint_try_goal | (S_ISREG(i->i_mode) ? mb_hint_data : 0) |
               ((flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? mb_delalloc_reserved : 0) |
               ((flags & EXT4_GET_BLOCKS_NO_NORMALIZE) ? mb_hint_no_prealloc : 0) |
               ((flags & EXT4_GET_BLOCKS_METADATA_NOFAIL) ? mb_use_reserved : 0);
    u64 cstart = ext4_mb_allocate_blocks(h, &ar, &err);
    if (!cstart) return err;
    u32 clusters = ar.len;
    len = min(len, (clusters << sbi->s_cluster_bits) - coff);
    u64 pblk = cstart + coff;
    err = ext4_ext_insert_extent(h, i, map->m_lblk, pblk, len, unwritten);
    if (err) {
        ext4_discard_preallocations(i);
        ext4_free_blocks(h, i, cstart, clusters << sbi->s_cluster_bits, 0);
        return err;
    }
    ext4_fsync_trans_note(h, i, !unwritten);
    map->m_pblk = pblk;
    map->m_len = len;
    map->m_flags |= EXT4_MAP_NEW | (unwritten ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED);
    return (int)len;
}

// A root with a single index whose child fits inside the inode takes the
// child's entries, and the child's block goes: the tree is no deeper than
// it needs to be.
int ext4_ext_try_shrink(handle_t* h, inode* i) {
    for (;;) {
        ext4_extent_hdr* root = ext_inode_hdr(i);
        if (!root->eh_depth.get() || root->eh_entries.get() != 1) return 0;
        ext4_extent_index* idx = EXT_FIRST_INDEX(root);
        u64 blk = ext4_idx_pblock(idx);
        buffer_head* bh = ext4_meta_bread(i->i_sb, blk, REQ_META);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        auto* eh = (ext4_extent_hdr*)bh->b_bytes;
        u16 n = eh->eh_entries.get();
        if (n > 4 || eh->eh_magic.get() != EXT4_EXT_MAGIC || eh->eh_depth.get() + 1 != root->eh_depth.get()) {
            __brelse(bh);
            return 0;
        }
        memcpy(root + 1, eh + 1, 12 * n);
        root->eh_entries = cpu_to_le16(n);
        root->eh_depth = eh->eh_depth;
        root->eh_max = cpu_to_le16(4);
        __brelse(bh);
        int err = ext4_mark_inode_dirty(h, i);
        if (!err) err = ext4_free_blocks(h, i, blk, 1, EXT4_FREE_BLOCKS_METADATA);
        if (err) return err;
    }
}

// The node of path level k became empty: its index entry leaves the parent
// (whose new first key climbs the tree) and its block is freed.
int ext4_ext_rm_idx(handle_t* h, inode* i, ext4_extent_path* path, int k) {
    ext4_extent_path* parent = &path[k - 1];
    if (!parent->p_hdr->eh_entries.get()) {
        ext4_error_inode(i, 0, EUCLEAN, "path[%d].p_hdr->eh_entries == 0", k - 1);
        return -EUCLEAN;
    }
    int err = ext4_ext_get_access(h, i, parent);
    if (err) return err;
    u64 nb = ext4_idx_pblock(parent->p_idx);
    ext4_extent_index* idx = parent->p_idx;
    int after = (int)(EXT_LAST_INDEX(parent->p_hdr) - idx);
    if (after > 0) memmove(idx, idx + 1, 12 * after);
    parent->p_hdr->eh_entries = cpu_to_le16((u16)(parent->p_hdr->eh_entries.get() - 1));
    err = ext4_ext_dirty(h, i, parent);
    if (err) return err;
    if (path[k].p_buf) {
        __brelse(path[k].p_buf);
        path[k].p_buf = nullptr;
    }
    err = ext4_free_blocks(h, i, nb, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
    if (err) return err;
    if (idx != EXT_FIRST_INDEX(parent->p_hdr) || !parent->p_hdr->eh_entries.get()) return 0;
    // The node's new first key moves up the tree.
    u32 key = idx->ei_block.get();
    for (int m = k - 2; m >= 0; m--) {
        err = ext4_ext_get_access(h, i, &path[m]);
        if (!err) {
            path[m].p_idx->ei_block = cpu_to_le32(key);
            err = ext4_ext_dirty(h, i, &path[m]);
        }
        if (err) {
            for (int j = m + 1; j < k; j++)
                if (path[j].p_buf) clear_buffer_verified(path[j].p_buf);
            return err;
        }
        if (path[m].p_idx != EXT_FIRST_INDEX(path[m].p_hdr)) break;
    }
    return 0;
}

// ---- removal ----

// How a file's freed blocks leave the journal: those of directories, links
// and attribute inodes are metadata, forgotten with their revoke records;
// journalled file data is forgotten too.
unsigned ext4_free_flags_default(inode* i) {
    if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode) || (EXT4_I(i)->i_flags & EXT4_EA_INODE_FL))
        return EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET;
    if (ext4_data_is_journalled(i)) return EXT4_FREE_BLOCKS_FORGET;
    return 0;
}

// Every node block of the tree below the root, read with flags, to fn;
// fn's error ends the walk. The caller holds the data lock.
template <typename Fn>
static int ext4_ext_tree_walk(inode* i, unsigned flags, Fn fn) {
    int depth = ext_depth(i);
    if (!depth) return 0;
    auto* path = (ext4_extent_path*)kzalloc(sizeof(ext4_extent_path) * (depth + 1), GFP_NOFS);
    if (!path) return -ENOMEM;
    int err = ext4_ext_check_inode(i);
    path[0].p_hdr = ext_inode_hdr(i);
    path[0].p_idx = EXT_FIRST_INDEX(path[0].p_hdr);
    int k = 0;
    while (!err && k >= 0) {
        if (k == depth || path[k].p_idx > EXT_LAST_INDEX(path[k].p_hdr)) {
            if (path[k].p_buf) __brelse(path[k].p_buf);
            path[k].p_buf = nullptr;
            k--;
            if (k >= 0) path[k].p_idx++;
            continue;
        }
        buffer_head* bh = ext4_extent_block_read(__func__, __LINE__, i, path[k].p_idx, depth - k - 1, flags);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            break;
        }
        k++;
        path[k].p_buf = bh;
        path[k].p_hdr = (ext4_extent_hdr*)bh->b_bytes;
        path[k].p_idx = EXT_FIRST_INDEX(path[k].p_hdr);
        err = fn(bh);
    }
    for (int j = 0; j <= depth; j++)
        if (path[j].p_buf) __brelse(path[j].p_buf);
    kfree(path);
    return err;
}

int ext4_ext_precache(inode* i) {
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL)) return 0;
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->i_data_sem);
    int err = ext4_ext_tree_walk(i, EXT4_EX_FORCE_CACHE, [](buffer_head*) { return 0; });
    up_read(&ei->i_data_sem);
    if (!err) ext4_set_inode_state(i, EXT4_STATE_EXT_PRECACHED);
    return err;
}

int ext4_ext_tree_node_count(inode* i, int* count) {
    *count = 0;
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL) || !ext4_has_metadata_csum(i->i_sb)) return 0;
    return ext4_ext_tree_walk(i, EXT4_EX_NOCACHE, [&](buffer_head*) {
        ++*count;
        return 0;
    });
}

int ext4_ext_tree_restamp(handle_t* h, inode* i, u32 seed) {
    if (!ext4_test_inode_flag(i, EXT4_EXTENTS_FL) || !ext4_has_metadata_csum(i->i_sb)) return 0;
    return ext4_ext_tree_walk(i, EXT4_EX_NOCACHE, [&](buffer_head* bh) {
        int err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0);
        if (err) return err;
        // Checked again, against its new owner, on its next read.
        clear_buffer_verified(bh);
        auto* eh = (ext4_extent_hdr*)bh->b_bytes;
        find_ext4_extent_tail(eh)->et_checksum = cpu_to_le32(ext4_extent_block_csum_seeded(seed, eh));
        return __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
    });
}

// Where the inode's attributes lie: the area after the inode's fixed part
// inside its inode-table block, else its attribute block.
static int ext4_xattr_report_begin(inode* i, s64 off, s64 len, unsigned flags, iomap_extent* map,
                                   iomap_extent* srcmap) {
    (void)len;
    (void)flags;
    (void)srcmap;
    super_block* sb = i->i_sb;
    u64 physical, length;
    u16 type;
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        ext4_iloc iloc;
        int err = ext4_get_inode_loc(i, &iloc);
        if (err) return err;
        u32 fixed = 128 + EXT4_I(i)->i_extra_isize;
        physical = ((u64)iloc.bh->b_blocknr << sb->s_blocksize_bits) + iloc.offset + fixed;
        length = EXT4_SB(sb)->s_inode_size - fixed;
        __brelse(iloc.bh);
        type = MAP_INLINE;
    } else if (EXT4_I(i)->i_file_acl) {
        physical = EXT4_I(i)->i_file_acl << sb->s_blocksize_bits;
        length = sb->s_blocksize;
        type = MAP_MAPPED;
    } else {
        return -ENOENT;
    }
    if ((u64)off >= length) return -ENOENT;
    map->addr = physical;
    map->offset = 0;
    map->length = length;
    map->type = type;
    map->flags = 0;
    map->device = (bdev*)sb->s_bdev;
    return 0;
}

static const iomap_map_ops ext4_xattr_report_ops = {ext4_xattr_report_begin, nullptr};

// Whether any block of logical cluster lclu is mapped: 1, 0, or -EUCLEAN
// for a tree without the leaf extent a lookup must find.
int ext4_clu_mapped(inode* i, u32 lclu) {
    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA) || ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL))
        return 0;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u32 first = lclu << sbi->s_cluster_bits;
    ext4_extent_path* path = ext4_find_extent(i, first, nullptr, 0);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    int ret = 0;
    if (!ex) {
        if (depth) {
            ext4_error_inode(i, first, EUCLEAN, "bad extent address - lblock: %lu, depth: %d, pblock: %lld",
                             (unsigned long)first, depth, (long long)path[depth].p_pblock);
            ret = -EUCLEAN;
        }
    } else {
        u32 s = ex->ee_block.get(), len = ext4_extent_true_len(ex);
        u32 c_first = s >> sbi->s_cluster_bits, c_last = (s + len - 1) >> sbi->s_cluster_bits;
        if (lclu < c_first) ret = 0;
        else if (lclu <= c_last) ret = 1;
        else {
            u32 next = ext4_extent_next_allocated(path);
            ret = next != EXT4_MAX_LBLK && (next >> sbi->s_cluster_bits) == lclu;
        }
    }
    ext4_ext_path_free(path);
    return ret;
}

static int es_is_mapped(const ext4_es_entry* es) {
    return ext4_es_status(es) & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN);
}

// What delayed allocation finds in the cluster of lblk: 0 nothing, 1
// delayed blocks (the cluster is reserved already), 2 blocks on disk (the
// cluster is allocated), or an error of the tree lookup.
int ext4_clu_alloc_state(inode* i, u32 lblk) {
    if (ext4_es_cluster_has(i, ext4_es_is_delayed, lblk)) return 1;
    if (ext4_es_cluster_has(i, es_is_mapped, lblk)) return 2;
    int ret = ext4_clu_mapped(i, lblk >> EXT4_SB(i->i_sb)->s_cluster_bits);
    if (ret < 0) return ret;
    return ret ? 2 : 0;
}

// The range of a mapping report within the largest file this inode can be.
int ext4_fiemap_range_clip(inode* i, u64 start, u64* len) {
    u64 limit = ext4_test_inode_flag(i, EXT4_EXTENTS_FL) ? (u64)i->i_sb->s_maxbytes
                                                          : (u64)EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
    if (*len == 0) return -EINVAL;
    if (start > limit) return -EFBIG;
    if (*len > limit || limit - *len < start) *len = limit - start;
    return 0;
}

int ext4_extent_fiemap(inode* i, fiemap_info* info, u64 start, u64 len) {
    inode_lock_shared(i);
    int err = 0;
    if (info->flags & 0x4u) {
        err = ext4_ext_precache(i);
        info->flags &= ~0x4u;
    }
    if (!err) err = ext4_fiemap_range_clip(i, start, &len);
    if (!err) {
        if (info->flags & FIEMAP_FLAG_XATTR) {
            info->flags &= ~FIEMAP_FLAG_XATTR;
            err = iomap_fiemap(i, info, start, len, &ext4_xattr_report_ops);
        } else {
            err = iomap_fiemap(i, info, start, len, &ext4_block_report_map_ops);
        }
    }
    inode_unlock_shared(i);
    return err;
}

// ---- changing ranges in place ----

// The extent of the tree that covers lblk, or the first one after it; its
// start, length, physical start and state. False when none follows.
bool ext4_ext_find_at(inode* i, u32 lblk, u32* s, u32* n, u64* p, bool* unwritten, int* err) {
    ext4_extent_path* path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
    *err = 0;
    if (IS_ERR(path)) {
        *err = (int)PTR_ERR(path);
        return false;
    }
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    bool found = false;
    if (ex && ex->ee_block.get() + ext4_extent_true_len(ex) > lblk) {
        found = true;
    } else {
        u32 next = ext4_extent_next_allocated(path);
        if (ex && ex->ee_block.get() > lblk) next = ex->ee_block.get();
        ext4_ext_path_free(path);
        if (next == EXT4_MAX_LBLK) return false;
        path = ext4_find_extent(i, next, nullptr, EXT4_EX_NOCACHE);
        if (IS_ERR(path)) {
            *err = (int)PTR_ERR(path);
            return false;
        }
        ex = path[path[0].p_height].p_ext;
        found = ex != nullptr;
    }
    if (found) {
        *s = ex->ee_block.get();
        *n = ext4_extent_true_len(ex);
        *p = ext4_extent_pblock(ex);
        *unwritten = ext4_extent_is_unwritten(ex);
    }
    ext4_ext_path_free(path);
    return found;
}

// The extent starting at s shrinks or moves in place to (ns, np, nn, nu).
int ext4_ext_replace(handle_t* h, inode* i, u32 s, u32 ns, u64 np, u32 nn, bool nu) {
    ext4_extent_path* path = ext4_find_extent(i, s, nullptr, EXT4_EX_NOCACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    int err = -EUCLEAN;
    if (ex && ex->ee_block.get() == s) {
        err = ext4_ext_get_access(h, i, &path[depth]);
        if (!err) {
            ext4_ext_store(ex, ns, np, nn, nu);
            err = ext4_ext_dirty(h, i, &path[depth]);
        }
        if (!err && ns != s) err = ext4_ext_correct_indexes(h, i, path);
    }
    ext4_ext_path_free(path);
    return err;
}

// Blocks [lblk, lblk+len) change state (written or unwritten) or, with
// remove, leave the tree and are freed. Holes are skipped. The caller
// holds the data lock.
int ext4_ext_change_range(handle_t* h, inode* i, u32 lblk, u32 len, int what) {
    if (!len) return 0;
    if (what == EXT4_RANGE_REMOVE) return ext4_ext_remove_space(i, lblk, lblk + len - 1);
    unsigned flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_EX_NOCACHE |
                     (what == EXT4_RANGE_UNWRITTEN ? EXT4_GET_BLOCKS_CONVERT_UNWRITTEN : EXT4_GET_BLOCKS_CONVERT);
    u32 end = lblk + len;
    for (u32 b = lblk; b < end;) {
        int err = ext4_extent_credits_ensure(h, i, ext4_credits_for_chunk(i, 1), ext4_credits_for_chunk(i, 1), 0);
        if (err < 0) return err;
        u32 s, n;
        u64 p;
        bool u;
        if (!ext4_ext_find_at(i, b, &s, &n, &p, &u, &err)) return err;
        if (s >= end) break;
        if (s > b) b = s;
        ext4_map_request map = {};
        map.m_lblk = b;
        map.m_len = min(s + n, end) - b;
        int ret = ext4_ext_map_blocks(h, i, &map, flags);
        if (ret <= 0) return ret ? ret : -EUCLEAN;
        b += (u32)ret;
    }
    return 0;
}

// ---- exchanging blocks between two files ----

namespace {

// The extent starting at lblk joins its neighbours where they continue
// one another.
int ext4_extent_try_merge_at(handle_t* h, inode* i, u32 lblk) {
    ext4_extent_path* path = ext4_find_extent(i, lblk, nullptr, EXT4_EX_NOCACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_path* leaf = &path[depth];
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_leaf* ex = leaf->p_ext;
    int err = 0;
    if (ex && ex->ee_block.get() == lblk &&
        ((ex > EXT_FIRST_EXTENT(eh) && ext4_extent_mergeable(ex - 1, ex)) ||
         (ex < EXT_LAST_EXTENT(eh) && ext4_extent_mergeable(ex, ex + 1)))) {
        err = ext4_ext_get_access(h, i, leaf);
        if (!err) {
            ext4_extent_try_merge(h, i, path, ex);
            err = ext4_ext_dirty(h, i, &path[path[0].p_height]);
        }
    }
    ext4_ext_path_free(path);
    return err;
}

}  // namespace

// Exchanges the blocks behind [start1, start1+count) of i1 and [start2,
// start2+count) of i2, extent piece by extent piece; ranges where either
// side has a hole are skipped on both. i2's pieces become unwritten when
// asked; i1's keep the state its old pieces had. Both inodes and their
// data are locked by the caller.
u32 ext4_swap_extents(handle_t* h, inode* i1, inode* i2, u32 start1, u32 start2, u32 count, bool unwritten,
                      int* errp) {
    *errp = 0;
    ext4_es_remove(i1, start1, count);
    ext4_es_remove(i2, start2, count);
    u32 swapped = 0;
    while (count) {
        int err = 0;
        u32 s1, n1, s2, n2;
        u64 p1, p2;
        bool u1, u2;
        bool f1 = ext4_ext_find_at(i1, start1, &s1, &n1, &p1, &u1, &err);
        if (err) {
            *errp = err;
            break;
        }
        bool f2 = ext4_ext_find_at(i2, start2, &s2, &n2, &p2, &u2, &err);
        if (err) {
            *errp = err;
            break;
        }
        if (!f1 || !f2) break;
        if (s1 > start1 || s2 > start2) {
            // A hole on either side: skip the longer gap on both.
            u32 d1 = s1 > start1 ? s1 - start1 : 0, d2 = s2 > start2 ? s2 - start2 : 0;
            u32 skip = min(max(d1, d2), count);
            start1 += skip;
            start2 += skip;
            count -= skip;
            continue;
        }
        int credits = 6 * max(ext_depth(i1), ext_depth(i2)) + 16;
        err = ext4_handle_ensure_credits(h, credits, credits, 0);
        if (err > 0) err = -ENOSPC;
        if (err) {
            *errp = err;
            break;
        }
        if (s1 < start1) {
            err = ext4_split_extent_at(h, i1, start1, EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO);
        } else if (s2 < start2) {
            err = ext4_split_extent_at(h, i2, start2, EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO);
        } else {
            u32 n = min(count, min(n1, n2));
            if (n1 > n) {
                err = ext4_split_extent_at(h, i1, start1 + n, EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO);
            } else if (n2 > n) {
                err = ext4_split_extent_at(h, i2, start2 + n, EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO);
            } else {
                // Both pieces are exactly n blocks: exchange them.
                err = ext4_ext_replace(h, i1, start1, start1, p2, n, u1);
                if (!err) err = ext4_ext_replace(h, i2, start2, start2, p1, n, unwritten);
                if (!err) err = ext4_extent_try_merge_at(h, i2, start2);
                if (!err) err = ext4_extent_try_merge_at(h, i1, start1);
                if (!err) {
                    start1 += n;
                    start2 += n;
                    count -= n;
                    swapped += n;
                }
            }
        }
        if (err) {
            *errp = err;
            break;
        }
    }
    // Merged pieces may fit in the inodes again (a freed node is revoked).
    if (!*errp && swapped) {
        int credits = 6 * max(ext_depth(i1), ext_depth(i2)) + 16;
        int err = ext4_handle_ensure_credits(h, credits, credits, 4);
        if (!err) {
            err = ext4_ext_try_shrink(h, i1);
            if (!err) err = ext4_ext_try_shrink(h, i2);
        } else if (err > 0) {
            err = 0;  // no room in the handle: the trees stay as deep as they are
        }
        *errp = err;
    }
    return swapped;
}

// ---- operations of fast-commit replay ----
// They run at mount, before the volume is in use, with no-journal handles:
// buffers are written directly.

namespace {
constexpr unsigned EXT4_REPLAY_SPLIT_FLAGS =
    EXT4_EX_NOCACHE | EXT4_EX_NOFAIL | EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL;
handle_t* ext4_replay_handle(inode* i) { return ext4_handle_begin_inode(i, __LINE__, ext4_op_misc, 1, 0); }
}  // namespace

// [start, start + len) becomes exactly one extent at pblk, written or not.
int ext4_ext_replay_update_ex(inode* i, u32 start, u32 len, u64 pblk, bool unwritten) {
    handle_t* h = ext4_replay_handle(i);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    u32 s, n;
    u64 p;
    bool u;
    int err = 0;
    down_write(&EXT4_I(i)->i_data_sem);
    if (!ext4_ext_find_at(i, start, &s, &n, &p, &u, &err) || s > start) {
        if (!err) err = -EUCLEAN;
        goto out;
    }
    if (s < start) {
        err = ext4_split_extent_at(h, i, start, EXT4_REPLAY_SPLIT_FLAGS);
        if (err) goto out;
        p += start - s;
        n -= start - s;
        s = start;
    }
    if (n > len) {
        err = ext4_split_extent_at(h, i, start + len, EXT4_REPLAY_SPLIT_FLAGS);
        if (err) goto out;
        n = len;
    }
    err = ext4_ext_replace(h, i, s, s, pblk, n, unwritten);
out:
    up_write(&EXT4_I(i)->i_data_sem);
    if (!err) err = ext4_mark_inode_dirty(h, i);
    ext4_handle_end(__func__, __LINE__, h);
    return err;
}

// Pieces the replay left side by side join again, up to block end.
void ext4_ext_replay_shrink_inode(inode* i, u32 end) {
    handle_t* h = ext4_replay_handle(i);
    if (IS_ERR(h)) return;
    for (u32 b = 0; b < end;) {
        u32 s, n;
        u64 p;
        bool u;
        int err;
        down_write(&EXT4_I(i)->i_data_sem);
        bool found = ext4_ext_find_at(i, b, &s, &n, &p, &u, &err);
        if (found) err = ext4_extent_try_merge_at(h, i, s);
        up_write(&EXT4_I(i)->i_data_sem);
        ext4_mark_inode_dirty(h, i);
        if (!found || err) break;
        // A merge into the left neighbour leaves s inside it: look again
        // from there.
        down_write(&EXT4_I(i)->i_data_sem);
        found = ext4_ext_find_at(i, s > 0 ? s - 1 : s, &s, &n, &p, &u, &err);
        up_write(&EXT4_I(i)->i_data_sem);
        if (!found) break;
        b = max(b + 1, s + n);
    }
    ext4_handle_end(__func__, __LINE__, h);
}

// The inode's block count from its extents: data blocks and the tree's
// node blocks below the root.
// Moves *cur past the hole it lies in (to the next mapped block or end).
static int ext4_replay_skip_hole(inode* i, u32* cur, u32 end) {
    if (*cur >= end) return 0;
    ext4_map_request map = {};
    map.m_lblk = *cur;
    map.m_len = end - *cur;
    int ret = ext4_map_blocks(nullptr, i, &map, 0);
    if (ret < 0) return ret;
    if (ret == 0) *cur += map.m_len ? map.m_len : end - *cur;
    return 0;
}

// The inode's block usage from its tree: the mapped data blocks and one
// block per node below the root. (Only index levels name node blocks: the
// leaf entry of a path carries a data block, which is not counted again.)
int ext4_ext_replay_set_iblocks(inode* i) {
    ext4_extent_path* path = ext4_find_extent(i, EXT4_MAX_LBLK - 1, nullptr, EXT4_EX_NOCACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    ext4_extent_leaf* ex = path[path[0].p_height].p_ext;
    u32 end = ex ? ex->ee_block.get() + ext4_extent_true_len(ex) : 0;
    ext4_ext_path_free(path);
    path = nullptr;
    // Counted in clusters: on bigalloc runs of one cluster share it, and
    // every tree block has a cluster of its own.
    unsigned cbits = EXT4_SB(i->i_sb)->s_cluster_bits;
    u64 count = 0, last_pclu = ~0ull;
    // Data blocks, run by run.
    for (u32 cur = 0; cur < end;) {
        ext4_map_request map = {};
        map.m_lblk = cur;
        map.m_len = end - cur;
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) goto store;
        if (ret > 0) {
            u64 first = map.m_pblk >> cbits, last = (map.m_pblk + map.m_len - 1) >> cbits;
            count += last - first + 1 - (first == last_pclu);
            last_pclu = last;
        }
        if (!map.m_len) goto store;
        cur += map.m_len;
    }
    // Tree blocks: the first path's nodes, then each node a later path
    // reaches that the one before did not.
    if (end) {
        u32 cur = 0;
        if (ext4_replay_skip_hole(i, &cur, end)) goto store;
        path = ext4_find_extent(i, cur, nullptr, EXT4_EX_NOCACHE);
        if (IS_ERR(path)) goto store;
        count += path[0].p_height;
        while (cur < end) {
            path = ext4_find_extent(i, cur, path, EXT4_EX_NOCACHE);
            if (IS_ERR(path)) goto store;
            int depth = path[0].p_height;
            ex = path[depth].p_ext;
            if (!ex) {
                ext4_ext_path_free(path);
                return 0;
            }
            cur = max(cur + 1, ex->ee_block.get() + ext4_extent_true_len(ex));
            if (ext4_replay_skip_hole(i, &cur, end)) break;
            ext4_extent_path* path2 = ext4_find_extent(i, cur, nullptr, EXT4_EX_NOCACHE);
            if (IS_ERR(path2)) break;
            for (int l = 0; l < depth && l < path2[0].p_height; l++)
                if (path2[l].p_pblock && path2[l].p_pblock != path[l].p_pblock) count++;
            ext4_ext_path_free(path2);
        }
    }
store:
    if (!IS_ERR_OR_NULL(path)) ext4_ext_path_free(path);
    // The attribute block is the inode's too: leaving it out makes a
    // replayed file with attributes count one cluster short.
    if (EXT4_I(i)->i_file_acl) count++;
    i->i_block_count = (count << cbits) << (i->i_sb->s_blocksize_bits - 9);
    handle_t* h = ext4_replay_handle(i);
    if (!IS_ERR(h)) {
        ext4_mark_inode_dirty(h, i);
        ext4_handle_end(__func__, __LINE__, h);
    }
    return 0;
}

// Every block of the inode (data and tree nodes below the root) is marked
// free in the bitmaps and kept from the replay allocator.
int ext4_ext_replay_free_blocks(inode* i) {
    if (ext4_inline_data_present(i)) return 0;
    super_block* sb = i->i_sb;
    u64 last_node[8] = {};
    int err = 0;
    for (u32 b = 0;;) {
        u32 s, n;
        u64 p;
        bool u;
        if (!ext4_ext_find_at(i, b, &s, &n, &p, &u, &err)) break;
        ext4_extent_path* path = ext4_find_extent(i, s, nullptr, EXT4_EX_NOCACHE);
        if (!IS_ERR(path)) {
            int depth = path[0].p_height;
            for (int l = 0; l < depth && l < 8; l++)
                if (path[l].p_pblock && path[l].p_pblock != last_node[l]) {
                    last_node[l] = path[l].p_pblock;
                    ext4_mb_mark_bb(sb, path[l].p_pblock, 1, false);
                    ext4_fc_add_region(sb, (u32)i->i_number, 0, path[l].p_pblock, 1, true);
                }
            ext4_ext_path_free(path);
        }
        ext4_mb_mark_bb(sb, p, n, false);
        ext4_fc_add_region(sb, (u32)i->i_number, s, p, n, true);
        b = s + n;
    }
    return err;
}
