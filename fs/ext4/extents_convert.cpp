// Splitting extents and turning unwritten blocks into written ones (and
// back): a neighbour may take the converted blocks over, short unwritten
// rests are zeroed on disk instead of split off, and a split that finds no
// room for a new tree block falls back to zeroing.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>

#include "ext4.h"
#include "ext4_extents.h"

namespace {

struct ext4_extent_span {
    u32 s, n;
    u64 p;
    bool u;
};

// The extent that covers lblk, or false (with *err set when the lookup
// failed).
bool ext4_extent_covering(inode* i, u32 lblk, ext4_extent_span* x, int* err) {
    if (!ext4_ext_find_at(i, lblk, &x->s, &x->n, &x->p, &x->u, err)) return false;
    return x->s <= lblk;
}

// Zeroing on disk is worth it for up to this many blocks of an extent
// that lies inside the file.
u32 ext4_zeroout_limit(inode* i) {
    return EXT4_SB(i->i_sb)->s_extent_max_zeroout_kb >> (i->i_sb->s_blocksize_bits - 10);
}

// The first block past the on-disk size, but not before end.
u32 ext4_disk_eof_block(inode* i, u32 end) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 eof = ((u64)EXT4_I(i)->i_disksize + i->i_sb->s_blocksize - 1) >> bits;
    return eof < end ? end : (u32)min<u64>(eof, EXT4_MAX_LBLK);
}

bool ext4_split_fallback_error(int err) { return err == -ENOSPC || err == -EDQUOT || err == -ENOMEM; }

}  // namespace

int ext4_blocks_write_zeroes(inode* i, u32 lblk, u64 pblk, u32 len) {
    (void)lblk;
    if (S_ISREG(i->i_mode) && ext4_test_inode_flag(i, EXT4_ENCRYPT_FL)) return -EOPNOTSUPP;
    unsigned shift = i->i_sb->s_blocksize_bits - 9;
    int ret = blkdev_issue_zeroout((bdev*)i->i_sb->s_bdev, (sector_t)(pblk << shift), (sector_t)((u64)len << shift),
                                   GFP_NOFS, 0);
    return ret > 0 ? 0 : ret;
}

int ext4_extent_zero_blocks(inode* i, const ext4_extent_leaf* ex) {
    return ext4_blocks_write_zeroes(i, ex->ee_block.get(), ext4_extent_pblock(ex), ext4_extent_true_len(ex));
}

// Zeroed blocks read as the written zeroes they now are.
void ext4_es_note_zeroed(inode* i, const ext4_extent_leaf* ex) {
    u32 len = ext4_extent_true_len(ex);
    if (len) ext4_es_insert(i, ex->ee_block.get(), len, ext4_extent_pblock(ex), EXTENT_STATUS_WRITTEN, false);
}

// The extent covering split becomes two, the second starting at split.
// When the second cannot be inserted for lack of space or memory, the
// extent gets its old length back. On any failure the cache forgets the
// extent, so that later lookups read the tree again.
int ext4_split_extent_at(handle_t* h, inode* i, u32 split, unsigned flags) {
    ext4_extent_path* path = ext4_find_extent(i, split, nullptr, EXT4_EX_NOCACHE | (flags & EXT4_EX_NOFAIL));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex || split < ex->ee_block.get() || split - ex->ee_block.get() >= ext4_extent_true_len(ex)) {
        ext4_ext_path_free(path);
        ext4_error_inode(i, split, EUCLEAN, "unexpected hole at %lu", (unsigned long)split);
        return -EUCLEAN;
    }
    u32 s = ex->ee_block.get(), n = ext4_extent_true_len(ex);
    u64 p = ext4_extent_pblock(ex);
    bool u = ext4_extent_is_unwritten(ex);
    if (split == s) {
        ext4_ext_path_free(path);
        return 0;
    }
    int err = ext4_ext_get_access(h, i, &path[depth]);
    if (!err) {
        ext4_ext_store(ex, s, p, split - s, u);
        err = ext4_ext_dirty(h, i, &path[depth]);
        if (err) {
            ext4_ext_store(ex, s, p, n, u);
            ext4_ext_dirty(h, i, &path[depth]);
        }
    }
    ext4_ext_path_free(path);
    if (!err) {
        err = ext4_ext_insert(h, i, split, p + (split - s), s + n - split, u, !(flags & EXT4_GET_BLOCKS_PRE_IO));
        if (ext4_split_fallback_error(err)) {
            path = ext4_find_extent(i, s, nullptr, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
            if (IS_ERR(path)) {
                ext4_error_inode(i, s, EIO, "Failed split extent on %u, err %pe", s, path);
            } else {
                depth = path[0].p_height;
                ex = path[depth].p_ext;
                if (!ex || ex->ee_block.get() != s) {
                    ext4_error_inode(i, s, EUCLEAN, "bad extent address lblock: %lu, depth: %d pblock %llu",
                                     (unsigned long)s, depth, (unsigned long long)path[depth].p_pblock);
                    err = -EUCLEAN;
                } else if (!ext4_ext_get_access(h, i, &path[depth])) {
                    ext4_ext_store(ex, s, p, n, u);
                    ext4_ext_dirty(h, i, &path[depth]);
                }
                ext4_ext_path_free(path);
            }
        }
    }
    if (err) ext4_es_remove(i, s, n);
    return err;
}

namespace {

// A split that found no room: the mapping is written as part of the whole
// extent instead, the rest of which is zeroed on disk (converting), or the
// mapping is zeroed and stays written (making unwritten). Only for an
// extent inside the file; 0 when done.
int ext4_split_extent_zeroout(handle_t* h, inode* i, const ext4_map_request* map, unsigned flags,
                              const ext4_extent_span* was) {
    u32 m = map->m_lblk, e = was->s + was->n;
    if (e > ext4_disk_eof_block(i, m + map->m_len)) return -ENOSPC;
    if ((flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) && map->m_len > ext4_zeroout_limit(i)) return -ENOSPC;
    ext4_extent_path* path = ext4_find_extent(i, m, nullptr, EXT4_EX_NOCACHE | EXT4_EX_NOFAIL);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    int err = 0;
    if (!ex || ex->ee_block.get() != was->s || ext4_extent_true_len(ex) != was->n ||
        ext4_extent_is_unwritten(ex) != was->u) {
        ext4_warning_inode(i, "extent at %u changed under a split", m);
        err = -EUCLEAN;
    } else if ((flags & EXT4_GET_BLOCKS_CONVERT) && was->u) {
        ext4_extent_leaf head, tail;
        ext4_ext_store(&head, was->s, was->p, m - was->s, false);
        ext4_ext_store(&tail, m + map->m_len, was->p + (m + map->m_len - was->s), e - (m + map->m_len), false);
        if (m > was->s) err = ext4_extent_zero_blocks(i, &head);
        if (!err && ext4_extent_true_len(&tail)) err = ext4_extent_zero_blocks(i, &tail);
        if (!err) err = ext4_ext_get_access(h, i, &path[depth]);
        if (!err) {
            ext4_extent_set_written(ex);
            err = ext4_ext_dirty(h, i, &path[depth]);
        }
    } else if ((flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) && !was->u) {
        ext4_extent_leaf mid;
        ext4_ext_store(&mid, m, was->p + (m - was->s), map->m_len, false);
        err = ext4_extent_zero_blocks(i, &mid);
        if (!err) err = ext4_ext_get_access(h, i, &path[depth]);
        if (!err) err = ext4_ext_dirty(h, i, &path[depth]);
    } else {
        WARN_ONCE(1, "ext4: zero-out of a split with flags %#x", flags);
        err = -EINVAL;
    }
    ext4_ext_path_free(path);
    return err;
}

}  // namespace

// The mapping's blocks, inside one extent, become a piece of their own and
// take the state the flags ask for: written (convert) or unwritten.
int ext4_split_extent(handle_t* h, inode* i, const ext4_map_request* map, unsigned flags) {
    u32 m = map->m_lblk, n = map->m_len;
    ext4_extent_span was;
    int err = 0;
    if (!ext4_extent_covering(i, m, &was, &err)) {
        if (err) return err;
        ext4_error_inode(i, m, EUCLEAN, "unexpected hole at %lu", (unsigned long)m);
        return -EUCLEAN;
    }
    u32 e = was.s + was.n;
    bool zeroed = false;
    if (m != was.s || m + n != e) {
        unsigned sflags = flags | EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO;
        if (m + n < e) err = ext4_split_extent_at(h, i, m + n, sflags);
        if (!err && m > was.s) err = ext4_split_extent_at(h, i, m, sflags);
        if (ext4_split_fallback_error(err)) {
            if (ext4_split_extent_zeroout(h, i, map, flags, &was)) return err;
            zeroed = true;
            err = 0;
        }
        if (err) return err;
    }
    ext4_extent_path* path = ext4_find_extent(i, m, nullptr, flags & (EXT4_EX_NOCACHE | EXT4_EX_NOFAIL));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex || m < ex->ee_block.get() || m - ex->ee_block.get() >= ext4_extent_true_len(ex)) {
        ext4_ext_path_free(path);
        ext4_error_inode(i, m, EUCLEAN, "unexpected hole at %lu", (unsigned long)m);
        return -EUCLEAN;
    }
    if (!zeroed) {
        err = ext4_ext_get_access(h, i, &path[depth]);
        if (!err) {
            if (flags & EXT4_GET_BLOCKS_CONVERT) ext4_extent_set_written(ex);
            else if (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) ext4_extent_set_unwritten(ex);
            if (!(flags & EXT4_GET_BLOCKS_PRE_IO)) ext4_extent_try_merge(h, i, path, ex);
            depth = path[0].p_height;
            ex = path[depth].p_ext;
            err = ext4_ext_correct_indexes(h, i, path);
            if (!err) err = ext4_ext_dirty(h, i, &path[depth]);
        }
    }
    if (!err && !(flags & EXT4_EX_NOCACHE))
        ext4_es_insert(i, ex->ee_block.get(), ext4_extent_true_len(ex), ext4_extent_pblock(ex),
                       ext4_extent_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN, false);
    ext4_ext_path_free(path);
    return err;
}

namespace {

// The first n blocks of the unwritten extent ex move over to the written
// extent that ends right before it (or its last n blocks to the one that
// starts right after it), when both lie in one leaf. n, or 0 when neither
// neighbour can take them.
int ext4_ext_transfer_to_neighbour(handle_t* h, inode* i, ext4_extent_path* path, u32 m, u32 n) {
    int depth = path[0].p_height;
    ext4_extent_hdr* eh = path[depth].p_hdr;
    ext4_extent_leaf* ex = path[depth].p_ext;
    u32 s = ex->ee_block.get(), len = ext4_extent_true_len(ex);
    u64 p = ext4_extent_pblock(ex);
    if (n >= len) return 0;
    ext4_extent_leaf* prev = ex > EXT_FIRST_EXTENT(eh) ? ex - 1 : nullptr;
    ext4_extent_leaf* next = ex < EXT_LAST_EXTENT(eh) ? ex + 1 : nullptr;
    ext4_extent_leaf* abut = nullptr;
    if (m == s && prev && !ext4_extent_is_unwritten(prev)) {
        u32 pl = ext4_extent_true_len(prev);
        if (prev->ee_block.get() + pl == s && ext4_extent_pblock(prev) + pl == p && pl < EXT_INIT_MAX_LEN - n)
            abut = prev;
    } else if (m + n == s + len && next && !ext4_extent_is_unwritten(next)) {
        u32 nl = ext4_extent_true_len(next);
        if (next->ee_block.get() == s + len && ext4_extent_pblock(next) == p + len && nl < EXT_INIT_MAX_LEN - n)
            abut = next;
    }
    if (!abut) return 0;
    int err = ext4_ext_get_access(h, i, &path[depth]);
    if (err) return err;
    if (abut == prev) {
        ext4_ext_store(prev, prev->ee_block.get(), ext4_extent_pblock(prev), ext4_extent_true_len(prev) + n, false);
        ext4_ext_store(ex, s + n, p + n, len - n, true);
    } else {
        ext4_ext_store(next, m, p + (m - s), ext4_extent_true_len(next) + n, false);
        ext4_ext_store(ex, s, p, len - n, true);
    }
    err = ext4_ext_dirty(h, i, &path[depth]);
    if (err) return err;
    path[depth].p_ext = abut;
    return (int)n;
}

}  // namespace

// A write of the mapping's blocks into an unwritten extent: they become
// written. Short unwritten rests beside them inside the file are zeroed
// and written too, rather than left as extents of their own. The number
// of blocks made written from the mapping's start, or an error.
int ext4_ext_convert_to_initialized(handle_t* h, inode* i, ext4_map_request* map, unsigned flags) {
    u32 m = map->m_lblk, n = map->m_len;
    ext4_extent_path* path = ext4_find_extent(i, m, nullptr, EXT4_EX_NOCACHE | (flags & EXT4_EX_NOFAIL));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    int depth = path[0].p_height;
    ext4_extent_leaf* ex = path[depth].p_ext;
    if (!ex || m < ex->ee_block.get() || m - ex->ee_block.get() >= ext4_extent_true_len(ex) ||
        !ext4_extent_is_unwritten(ex)) {
        ext4_ext_path_free(path);
        ext4_error_inode(i, m, EUCLEAN, "unexpected hole at %lu", (unsigned long)m);
        return -EUCLEAN;
    }
    u32 s = ex->ee_block.get(), e = s + ext4_extent_true_len(ex);
    u64 p = ext4_extent_pblock(ex);
    if (n > e - m) n = e - m;
    int moved = ext4_ext_transfer_to_neighbour(h, i, path, m, n);
    ext4_ext_path_free(path);
    if (moved) return moved;
    u32 z = e <= ext4_disk_eof_block(i, m + n) ? ext4_zeroout_limit(i) : 0;
    u32 a = e - m;
    ext4_map_request split = *map;
    split.m_len = n;
    ext4_extent_leaf head = {}, tail = {};
    int result = (int)a;
    int err = 0;
    if (z && n < a) {
        if (a <= z) {
            ext4_ext_store(&tail, m + n, p + (m + n - s), a - n, false);
            err = ext4_extent_zero_blocks(i, &tail);
            split.m_len = a;
        }
        if (!err && (m - s) + split.m_len < z) {
            if (m > s) {
                ext4_ext_store(&head, s, p, m - s, false);
                err = ext4_extent_zero_blocks(i, &head);
            }
            split.m_len += m - s;
            split.m_lblk = s;
            result = (int)n;
        }
    }
    if (!err) err = ext4_split_extent(h, i, &split, flags | EXT4_GET_BLOCKS_CONVERT | EXT4_GET_BLOCKS_METADATA_NOFAIL);
    if (err) return err;
    ext4_es_note_zeroed(i, &tail);
    ext4_es_note_zeroed(i, &head);
    return result;
}
