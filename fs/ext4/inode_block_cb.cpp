// The buffers of file folios: the block callbacks that map them for the
// buffer layer (ordinary, unwritten and delayed allocation) and the
// preparation of a folio's buffers for a write.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "ext4.h"

// ---- buffer state ----

bool ext4_bh_is_unmapped(const buffer_head* bh) { return !(READ_ONCE(bh->b_state) & BS_MAPPED); }

void ext4_bh_set_mapping(buffer_head* bh, super_block* sb, u64 block) {
    bh->b_device = (bdev*)sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = (u32)sb->s_blocksize;
    __atomic_fetch_or(&bh->b_state, BS_MAPPED, __ATOMIC_SEQ_CST);
}

// The state bits a mapping answer decides; a buffer of a folio may have
// other bits changed beside us, so those go in one atomic exchange.
void ext4_bh_copy_map_flags(buffer_head* bh, u32 flags) {
    constexpr unsigned long mask = EXT4_MAP_FLAGS | EXT4_MAP_QUERY_LAST_IN_LEAF;
    flags &= (u32)mask;
    if (!bh->b_host_folio) {
        bh->b_state = (bh->b_state & ~mask) | flags;
        return;
    }
    unsigned long old = READ_ONCE(bh->b_state);
    while (!__atomic_compare_exchange_n(&bh->b_state, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
}

void ext4_bh_lock(buffer_head* bh) { bh_lock(bh); }

void ext4_bh_wait_unlocked(buffer_head* bh) {
    if (READ_ONCE(bh->b_state) & BS_LOCKED) __wait_on_buffer(bh);
}

void ext4_bh_release(buffer_head* bh) {
    if (bh) __brelse(bh);
}

// ---- block callbacks ----

namespace {

int ext4_block_cb_flags(inode* i, u64 block, buffer_head* bh, unsigned flags) {
    if (ext4_inline_data_present(i)) return -ERANGE;
    super_block* sb = i->i_sb;
    ext4_map_request map = {};
    map.m_lblk = (u32)block;
    map.m_len = bh->b_size >> sb->s_blocksize_bits;
    int ret = ext4_map_blocks((handle_t*)current->journal_info, i, &map, flags);
    if (ret > 0) {
        ext4_bh_set_mapping(bh, sb, map.m_pblk);
        ext4_bh_copy_map_flags(bh, map.m_flags);
        bh->b_size = (u32)(sb->s_blocksize * (u32)ret);
        return 0;
    }
    if (ret == 0 && map.m_len) bh->b_size = (u32)(sb->s_blocksize * map.m_len);
    return ret;
}

// The blocks of a buffer for delayed allocation: an extent with disk
// space, a delayed one, or a hole that becomes delayed after space is
// reserved for it.
int ext4_da_map_blocks(inode* i, ext4_map_request* map) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_entry es;
    int ret;
    if (ext4_es_lookup(i, map->m_lblk, nullptr, &es, &map->m_seq)) {
        if (!(ext4_es_type(&es) & EXTENT_STATUS_HOLE)) return ext4_map_from_es(map, &es);
    } else {
        down_read(&ei->i_data_sem);
        ret = ext4_inline_data_present(i) ? 0 : ext4_map_query_blocks(nullptr, i, map, 0);
        up_read(&ei->i_data_sem);
        if (ret) return ret;
    }
    // A hole: another writer may have filled it meanwhile.
    down_write(&ei->i_data_sem);
    if (ext4_es_lookup(i, map->m_lblk, nullptr, &es, &map->m_seq) && !(ext4_es_type(&es) & EXTENT_STATUS_HOLE)) {
        up_write(&ei->i_data_sem);
        return ext4_map_from_es(map, &es);
    }
    if (!ext4_inline_data_present(i)) {
        ret = ext4_map_query_blocks(nullptr, i, map, 0);
        if (ret) {
            up_write(&ei->i_data_sem);
            return ret;
        }
    }
    map->m_flags |= EXT4_MAP_DELAYED;
    int err = ext4_da_reserve_hole(i, map->m_lblk, map->m_len);
    map->m_seq = ei->i_es_seq;
    up_write(&ei->i_data_sem);
    return err;
}

}  // namespace

int ext4_block_cb(inode* i, u64 block, buffer_head* bh, int create) {
    return ext4_block_cb_flags(i, block, bh, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

// Blocks allocated unwritten: they read as zeroes until the write-out that
// carries their data converts them.
int ext4_block_cb_unwritten(inode* i, u64 block, buffer_head* bh, int create) {
    WARN_ON_ONCE(!create);
    int err = ext4_block_cb_flags(i, block, bh, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
    if (!err && (bh->b_state & BS_UNWRITTEN)) __atomic_fetch_or(&bh->b_state, BS_NEW, __ATOMIC_SEQ_CST);
    return err;
}

int ext4_delalloc_block_prep_cb(inode* i, u64 block, buffer_head* bh, int create) {
    super_block* sb = i->i_sb;
    BUG_ON(!create);
    BUG_ON(bh->b_size != sb->s_blocksize);
    ext4_map_request map = {};
    map.m_lblk = (u32)block;
    map.m_len = 1;
    int ret = ext4_da_map_blocks(i, &map);
    if (ret < 0) return ret;
    if (map.m_flags & EXT4_MAP_DELAYED) {
        // No disk block yet: a number no device has stands in.
        u64 fake = ext4_sb_blocks_count(EXT4_SB(sb)->s_es) > ~0ull - 65535 ? ~0ull : ~0ull - 65535;
        ext4_bh_set_mapping(bh, sb, fake);
        __atomic_fetch_or(&bh->b_state, BS_NEW | BS_DELAYED, __ATOMIC_SEQ_CST);
        return 0;
    }
    ext4_bh_set_mapping(bh, sb, map.m_pblk);
    ext4_bh_copy_map_flags(bh, map.m_flags);
    if (bh->b_state & BS_UNWRITTEN) __atomic_fetch_or(&bh->b_state, BS_NEW | BS_MAPPED, __ATOMIC_SEQ_CST);
    return 0;
}

// ---- preparing a folio for a write ----

namespace {

void bh_set_bits(buffer_head* bh, unsigned long bits) { __atomic_fetch_or(&bh->b_state, bits, __ATOMIC_SEQ_CST); }
void bh_clear_bits(buffer_head* bh, unsigned long bits) {
    __atomic_fetch_and(&bh->b_state, ~bits, __ATOMIC_SEQ_CST);
}

}  // namespace

// Maps the buffers of [pos, pos + len) of the locked folio through cb
// (allocating under h when it is given), reads those that the write
// covers only in part, and zeroes around the write what new blocks hold.
// A restarted handle gives -EAGAIN. On failure the new buffers of the
// range are zeroed.
int ext4_folio_blocks_prepare(handle_t* h, folio* f, s64 pos, unsigned len, block_map_callback cb) {
    inode* i = folio_mapping(f)->host;
    size_t from = (size_t)(pos - folio_pos(f)), to = from + len;
    BUG_ON(!folio_test_locked(f));
    BUG_ON(to > folio_size(f));
    buffer_head* head = folio_get_or_create_buffers(f, i, 0);
    unsigned bs = head->b_size;
    u64 block = (u64)folio_pos(f) >> i->i_sb->s_blocksize_bits;
    bool journalled = ext4_data_is_journalled(i);
    buffer_head* wait[PAGE_SIZE / 512];
    int nr_wait = 0, err = 0;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bs;
        buffer_head* cur = bh;
        bh = bh->b_ring_next;
        if (end <= from || start >= to) {
            if (folio_test_uptodate(f)) bh_set_bits(cur, BS_UPTODATE);
            goto next;
        }
        if (cur->b_state & BS_NEW) {
            WARN_ON_ONCE(1);
            bh_clear_bits(cur, BS_NEW);
        }
        if (ext4_bh_is_unmapped(cur)) {
            if (h && ext4_handle_valid(h)) {
                err = ext4_handle_ensure_credits(h, ext4_credits_for_chunk(i, 1), ext4_credits_for_chunk(i, 1), 0);
                if (err > 0) err = -EAGAIN;
                if (err) break;
            }
            err = cb(i, block, cur, 1);
            if (err) break;
            if ((cur->b_state & (BS_MAPPED | BS_NEW)) == (BS_MAPPED | BS_NEW)) {
                if (journalled) {
                    err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, cur, 0);
                    if (err) break;
                }
                if (folio_test_uptodate(f)) {
                    bh_set_bits(cur, BS_UPTODATE);
                    goto next;
                }
                if (end > to) memset(cur->b_bytes + (to - start), 0, end - to);
                if (start < from) memset(cur->b_bytes, 0, from - start);
                folio_clear_dcache_clean(f);
                goto next;
            }
        }
        if (folio_test_uptodate(f)) {
            bh_set_bits(cur, BS_UPTODATE);
            goto next;
        }
        if (!(cur->b_state & (BS_UPTODATE | BS_DELAYED | BS_UNWRITTEN)) && (start < from || end > to)) {
            if (!bh_uptodate_or_lock(cur)) __bh_read(cur, 0, false);
            wait[nr_wait++] = cur;
        }
    next:
        block++;
        start = end;
    } while (bh != head);
    while (nr_wait-- > 0) {
        __wait_on_buffer(wait[nr_wait]);
        if (!(wait[nr_wait]->b_state & BS_UPTODATE)) err = -EIO;
    }
    if (err) ext4_zero_new_buffers(h, i, f, from, to);
    return err;
}

void ext4_zero_new_buffers(handle_t* h, inode* i, folio* f, size_t from, size_t to) {
    if (ext4_data_is_journalled(i) && ext4_handle_valid(h)) ext4_journalled_zero_new(h, i, f, from, to);
    else bh_zero_new_in_range(f, from, to);
}
