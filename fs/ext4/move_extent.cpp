// Online defragmentation: the blocks behind a range of a file are exchanged
// with those of a donor file (usually freshly preallocated, contiguous), so
// the file ends up owning the donor's blocks with its data unchanged.
#include <orvex/buffer_head.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "ext4.h"

// Both inodes' data semaphores for writing, always in the same order.
void ext4_double_down_write_data_sem(inode* a, inode* b) {
    if (a > b) {
        inode* t = a;
        a = b;
        b = t;
    }
    down_write(&EXT4_I(a)->i_data_sem);
    down_write(&EXT4_I(b)->i_data_sem);
}

void ext4_double_up_write_data_sem(inode* a, inode* b) {
    up_write(&EXT4_I(a)->i_data_sem);
    up_write(&EXT4_I(b)->i_data_sem);
}

namespace {

struct move_state {
    inode* orig;
    inode* donor;
    ext4_map_request map;  // the file's piece being moved
    u32 donor_lblk;
};


folio* grab(inode* i, u32 lblk) {
    unsigned shift = PAGE_SHIFT - i->i_sb->s_blocksize_bits;
    folio* f = __filemap_get_folio(i->i_mapping, lblk >> shift, PCF_LOCK | PCF_CREATE | PCF_WRITE | PCF_NOFS,
                                   GFP_NOFS);
    return IS_ERR_OR_NULL(f) ? nullptr : f;
}

size_t off_in(folio* f, u32 lblk, unsigned bits) { return (size_t)(((s64)lblk << bits) - folio_pos(f)); }

// Whether the journal writes the file's data out before it commits the
// handle's transaction.
bool ordered_data(inode* i, handle_t* h) {
    return ext4_handle_valid(h) && ext4_inode_data_journaling_mode(i) == EXT4_INODE_ORDERED_DATA_MODE;
}

// Points the folio's buffers of the moved blocks at the file's new blocks
// and dirties them, so that the cached data is written there; in ordered
// mode before the exchange's transaction commits. Blocks the file had
// unwritten stay so on their new extent: their buffers take the unwritten
// state, not the mapped one, and the write-out maps them.
int remap_moved(handle_t* h, inode* i, folio* f, u32 lblk, u32 n) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    size_t from = off_in(f, lblk, bits), to = from + ((size_t)n << bits);
    if (!folio_get_or_create_buffers(f, i, 0)) return -ENOMEM;
    int err = ext4_folio_buffers_walk(i, f, from, to, [&](buffer_head* bh, u64 block) {
        int e = ext4_block_cb(i, block, bh, 0);
        if (!e && ext4_bh_is_unmapped(bh) && !(bh->b_state & BS_UNWRITTEN)) e = -EIO;
        return e;
    });
    if (err) return err;
    block_commit_write(f, from, to);
    if (!ordered_data(i, h)) return 0;
    err = ext4_inode_ordered_record_attach(i);
    if (!err) err = jbd2_inode_track_write_range(h, EXT4_I(i)->jinode, folio_pos(f) + (s64)from, (s64)(to - from));
    return err;
}

void drop(folio* f) {
    folio_unlock(f);
    folio_put(f);
}

// Moves at most the current piece, limited to what one folio of each file
// covers; *moved is the blocks exchanged, and on success the piece's
// length becomes what the move covered (moved, or a hole of the donor).
int mext_move_extent(move_state* st, u32* moved) {
    inode* orig = st->orig;
    inode* donor = st->donor;
    super_block* sb = orig->i_sb;
    unsigned bits = sb->s_blocksize_bits;
    *moved = 0;
    handle_t* h = ext4_handle_begin_inode(orig, __LINE__, ext4_op_move_extents, 2 * ext4_credits_for_chunk(orig, 1), 4);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    __atomic_fetch_or(&EXT4_SB(sb)->s_mount_flags, 1ul << EXT4_MF_FC_INELIGIBLE, __ATOMIC_SEQ_CST);
    u32 lblk = st->map.m_lblk;
    folio *fo, *fd;
    if (orig < donor) {
        fo = grab(orig, lblk);
        fd = fo ? grab(donor, st->donor_lblk) : nullptr;
    } else {
        fd = grab(donor, st->donor_lblk);
        fo = fd ? grab(orig, lblk) : nullptr;
    }
    int err = 0;
    if (!fo || !fd) {
        if (fo) drop(fo);
        if (fd) drop(fd);
        ext4_handle_end(__func__, __LINE__, h);
        return -ENOMEM;
    }
    folio_wait_writeback(fo);
    folio_wait_writeback(fd);
    u32 len = st->map.m_len;
    ext4_map_request dmap = {};
    bool copy = false;
    if (EXT4_I(orig)->i_es_seq != st->map.m_seq) {
        err = -ESTALE;
        goto out;
    }
    {
        // What both folios cover from the two starts.
        u32 in_fo = (u32)((folio_pos(fo) + (s64)folio_size(fo)) >> bits) - lblk;
        u32 in_fd = (u32)((folio_pos(fd) + (s64)folio_size(fd)) >> bits) - st->donor_lblk;
        len = min(len, min(in_fo, in_fd));
    }
    dmap.m_lblk = st->donor_lblk;
    dmap.m_len = len;
    err = ext4_map_blocks(nullptr, donor, &dmap, 0);
    if (err < 0) goto out;
    err = 0;
    // The piece is what the donor's mapping covers, moved or skipped.
    len = dmap.m_len;
    st->map.m_len = len;
    if (!(dmap.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) goto out;  // nothing to move
    copy = !((st->map.m_flags & EXT4_MAP_UNWRITTEN) && (dmap.m_flags & EXT4_MAP_UNWRITTEN));
    if (copy) {
        if (!folio_test_uptodate(fo)) {
            err = ext4_folio_fill(orig, fo);
            if (err) goto out;
            folio_mark_uptodate(fo);
        }
        // Without ordered write-out the exchange could reach the disk
        // before the re-mapped data does, and the file would lose data
        // that was safe on its old blocks: it goes to the donor's blocks
        // first, as the exchange makes them the file's.
        if (!ordered_data(orig, h)) {
            err = ext4_folio_io(orig, fo, off_in(fo, lblk, bits), dmap.m_pblk, len, REQ_OP_WRITE);
            if (err) goto out;
        }
    }
    // The buffers of both folios still name the blocks before the exchange.
    if (!filemap_release_folio(fo, 0) || !filemap_release_folio(fd, 0)) {
        err = -EBUSY;
        goto out;
    }
    {
        ext4_double_down_write_data_sem(orig, donor);
        int serr = 0;
        u32 n = ext4_swap_extents(h, orig, donor, lblk, st->donor_lblk, len, true, &serr);
        ext4_double_up_write_data_sem(orig, donor);
        if (!serr && n != len) {
            WARN_ONCE(1, "ext4: moved %u blocks of %u\n", n, len);
            serr = -EIO;
        }
        err = serr;
        *moved = n;
    }
    if (!*moved) goto out;
    // The donor's range is unwritten now: its cached copy is stale.
    {
        size_t off = off_in(fd, st->donor_lblk, bits);
        folio_zero_segment_clean(fd, off, off + ((size_t)*moved << bits));
    }
    if (copy) {
        int e = remap_moved(h, orig, fo, lblk, *moved);
        if (e) {
            // The file's data is only in its folio: its blocks go back.
            ext4_double_down_write_data_sem(orig, donor);
            int serr = 0;
            u32 n = ext4_swap_extents(h, donor, orig, st->donor_lblk, lblk, *moved, false, &serr);
            ext4_double_up_write_data_sem(orig, donor);
            if (!err) err = e;
            if (serr || n != *moved) {
                ext4_error_inode(orig, lblk, EIO, "Unable to copy data block, data will be lost!");
                err = -EIO;
            }
            // Buffers of the failed re-mapping name the donor's blocks.
            filemap_release_folio(fo, 0);
            *moved = 0;
        }
    }
out:
    drop(fo);
    drop(fd);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

int check_pair(inode* orig, inode* donor) {
    super_block* sb = orig->i_sb;
    if (orig == donor || orig->i_sb != donor->i_sb || !S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode))
        return -EINVAL;
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
        return -EOPNOTSUPP;
    }
    if (ext4_inode_data_journaling_mode(orig) == EXT4_INODE_JOURNAL_DATA_MODE ||
        ext4_inode_data_journaling_mode(donor) == EXT4_INODE_JOURNAL_DATA_MODE) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with data journaling");
        return -EOPNOTSUPP;
    }
    if (ext4_test_inode_flag(orig, EXT4_ENCRYPT_FL) || ext4_test_inode_flag(donor, EXT4_ENCRYPT_FL)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported for encrypted files");
        return -EOPNOTSUPP;
    }
    if (!ext4_test_inode_flag(orig, EXT4_EXTENTS_FL) || !ext4_test_inode_flag(donor, EXT4_EXTENTS_FL)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported for non-extent files");
        return -EOPNOTSUPP;
    }
    if (donor->i_mode & (S_ISUID | S_ISGID)) return -EINVAL;
    if (donor->i_attr_flags & (INODE_FL_IMMUTABLE | INODE_FL_APPEND)) return -EPERM;
    if ((orig->i_attr_flags | donor->i_attr_flags) & INODE_FL_SWAPFILE) return -ETXTBSY;
    if (!i_size_read(orig) || !i_size_read(donor)) return -EINVAL;
    return 0;
}

// The range, cut to both files' ends; -EINVAL when nothing is left.
int check_range(inode* orig, inode* donor, u64 ostart, u64 dstart, u64* len) {
    unsigned bits = orig->i_sb->s_blocksize_bits;
    u64 per_page_mask = (PAGE_SIZE >> bits) - 1;
    if ((ostart & per_page_mask) != (dstart & per_page_mask)) return -EINVAL;
    if (ostart > 0xFFFFFFFFull || dstart > 0xFFFFFFFFull || *len > 0xFFFFFFFFull) return -EINVAL;
    if (ostart == 0xFFFFFFFFull || dstart == 0xFFFFFFFFull) return -EINVAL;
    if (ostart + *len >= 0xFFFFFFFFull || dstart + *len >= 0xFFFFFFFFull) return -EINVAL;
    for (int k = 0; k < 2; k++) {
        inode* i = k ? donor : orig;
        u64 start = k ? dstart : ostart;
        u64 end = ((u64)i_size_read(i) + (1ull << bits) - 1) >> bits;
        if (start >= end)
            *len = 0;
        else if (start + *len > end)
            *len = end - start;
    }
    return *len ? 0 : -EINVAL;
}

}  // namespace

// Moves [orig_start, orig_start+len) of the file onto the donor's blocks
// at donor_start (block numbers); *moved counts blocks even on errors.
int ext4_defrag_move_range(file* of, file* df, u64 orig_start, u64 donor_start, u64 len, u64* moved) {
    inode* orig = of->inode;
    inode* donor = df->inode;
    *moved = 0;
    lock_two_nondirectories(orig, donor);
    int err = check_pair(orig, donor);
    if (!err) {
        inode_dio_wait(orig);
        inode_dio_wait(donor);
        err = check_range(orig, donor, orig_start, donor_start, &len);
    }
    // Both files' dirty data reaches their current blocks first.
    if (!err) err = (int)filemap_write_and_wait_range(orig->i_mapping, 0, INT64_MAX);
    if (!err) err = (int)filemap_write_and_wait_range(donor->i_mapping, 0, INT64_MAX);
    move_state st = {orig, donor, {}, (u32)donor_start};
    u32 lblk = (u32)orig_start;
    u64 left = len;
    int retries = 0;
    while (!err && left) {
        st.map = {};
        st.map.m_lblk = lblk;
        st.map.m_len = (u32)min<u64>(left, 0xFFFFFFFFu);
        int r = ext4_map_blocks(nullptr, orig, &st.map, 0);
        if (r < 0) {
            err = r;
            break;
        }
        st.map.m_seq = EXT4_I(orig)->i_es_seq;
        u32 piece = r > 0 ? (u32)r : max<u32>(st.map.m_len, 1);
        if (piece > left) piece = (u32)left;
        if (!(st.map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) {
            // A hole or delayed range: nothing to move.
            lblk += piece;
            st.donor_lblk += piece;
            left -= piece;
            continue;
        }
        st.map.m_len = piece;
        u32 done = 0;
        int e = mext_move_extent(&st, &done);
        *moved += done;
        // Past the piece the move covered (a hole of the donor's included),
        // or past what a failed one moved.
        u32 step = e ? done : max<u32>(st.map.m_len, 1);
        lblk += step;
        st.donor_lblk += step;
        left -= step;
        if (!e) {
            retries = 0;
            continue;
        }
        if (e == -ESTALE) continue;
        if (e == -ENOSPC && ext4_alloc_retry_check(orig->i_sb, &retries)) continue;
        if (e == -EBUSY && EXT4_SB(orig->i_sb)->s_journal && retries++ < 4 &&
            jbd2_commit_force_nested(EXT4_SB(orig->i_sb)->s_journal))
            continue;
        err = e;
    }
    // The inodes' preallocations name blocks by their old owners: one
    // released later would count the moved blocks as its own and free
    // them a second time once the new owner frees them.
    if (*moved) {
        inode* both[] = {orig, donor};
        for (inode* i : both) {
            down_write(&EXT4_I(i)->i_data_sem);
            ext4_discard_preallocations(i);
            up_write(&EXT4_I(i)->i_data_sem);
        }
    }
    unlock_two_nondirectories(orig, donor);
    return err;
}
