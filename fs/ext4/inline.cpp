// Inline data: small files, directories and symbolic links keep their
// contents inside the inode record, the first 60 bytes in the block array
// and the rest in the value of the in-inode attribute "system.data".
// Small files are written in place and grow into the attribute value;
// inline directories take and drop names in both regions. Contents that
// no longer fit move into a block of their own.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/iomap.h>
#include <orvex/jbd2.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

constexpr u32 EXT4_MIN_INLINE_DATA_SIZE = 60;
constexpr u32 EXT4_INLINE_DOTDOT_SIZE = 4;
constexpr u8 EXT4_XATTR_INDEX_SYSTEM = 7;
constexpr u32 EXT4_XATTR_MAGIC_IBODY = 0xEA020000u;

// The "data" entry of the in-inode attribute area of raw, or nullptr;
// *value points to its value.
ext4_xattr_item* find_data_entry(inode* i, u8* raw, u8** value, int* err) {
    u32 isz = EXT4_SB(i->i_sb)->s_inode_size, used = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
    *err = 0;
    if (isz < used + 4 + 4) return nullptr;
    u8* area = raw + used;
    if (get_unaligned_le32(area) != EXT4_XATTR_MAGIC_IBODY) return nullptr;
    u8 *first = area + 4, *end = raw + isz;
    for (u8* p = first; p + 4 <= end && get_unaligned_le32(p) != 0;) {
        auto* e = (ext4_xattr_item*)p;
        u32 el = (e->e_name_len + 16 + 3) & ~3u;
        if (p + el > end) break;
        if (e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4)) {
            u32 offs = e->e_value_offs.get(), size = e->e_value_size.get();
            if (e->e_value_inum.get() || first + offs + size > end) {
                *err = -EUCLEAN;
                return nullptr;
            }
            *value = first + offs;
            return e;
        }
        p += el;
    }
    return nullptr;
}

// The inline contents (up to len bytes) from the inode record.
int read_inline(inode* i, char* buf, u32 len, buffer_head** keep) {
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(i, &iloc);
    if (err) return err;
    u8* raw = (u8*)ext4_raw_inode(&iloc);
    u32 n = min(len, EXT4_MIN_INLINE_DATA_SIZE);
    memcpy(buf, raw + offsetof(ext4_inode, i_block), n);
    if (len > EXT4_MIN_INLINE_DATA_SIZE) {
        u8* value = nullptr;
        ext4_xattr_item* e = find_data_entry(i, raw, &value, &err);
        if (e) {
            u32 more = min(len - EXT4_MIN_INLINE_DATA_SIZE, e->e_value_size.get());
            memcpy(buf + n, value, more);
            n += more;
        }
    }
    if (keep) *keep = iloc.bh;
    else __brelse(iloc.bh);
    return err ? err : (int)n;
}

// The two regions of an inline directory in the inode record: bytes 4-59
// of the block array and the whole "data" value.
struct inline_regions {
    buffer_head* bh;
    char* part[2];
    u32 size[2];
};

// On failure r->bh is the buffer to release, or null.
int inline_dir_regions(inode* dir, inline_regions* r) {
    *r = {};
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(dir, &iloc);
    if (err) return err;
    u8* raw = (u8*)ext4_raw_inode(&iloc);
    r->bh = iloc.bh;
    r->part[0] = (char*)raw + offsetof(ext4_inode, i_block) + EXT4_INLINE_DOTDOT_SIZE;
    r->size[0] = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    u8* value = nullptr;
    ext4_xattr_item* e = find_data_entry(dir, raw, &value, &err);
    r->part[1] = e ? (char*)value : nullptr;
    r->size[1] = e ? e->e_value_size.get() : 0;
    return err;
}

u32 inline_parent(const inline_regions* r) { return get_unaligned_le32(r->part[0] - EXT4_INLINE_DOTDOT_SIZE); }

}  // namespace

// Finds the "data" attribute of a freshly read inode.
int ext4_find_inline_data_nolock(inode* i, void* raw_inode) {
    ext4_incore_inode* ei = EXT4_I(i);
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    u8* value = nullptr;
    int err;
    ext4_xattr_item* e = find_data_entry(i, (u8*)raw_inode, &value, &err);
    if (err) return err;
    if (!e) return 0;
    ei->i_inline_off = (u16)((u8*)e - (u8*)raw_inode);
    ei->i_inline_size = (u16)(EXT4_MIN_INLINE_DATA_SIZE + e->e_value_size.get());
    return 0;
}

int ext4_read_inline_data_buf(inode* i, char* buf, u32 len) { return read_inline(i, buf, len, nullptr); }

// Folio 0 of an inline file from the inode; the others are zeroes.
int ext4_read_inline_folio(inode* i, folio* f) {
    size_t fsize = folio_size(f);
    char* kaddr = (char*)folio_address(f);
    memset(kaddr, 0, fsize);
    if (!EXT4_I(i)->i_inline_off) {
        ext4_warning(i->i_sb, "inode %llu doesn't have inline data.", (unsigned long long)i->i_number);
        return 0;
    }
    int ret = 0;
    if (folio_index(f) == 0) {
        u32 len = (u32)min((s64)EXT4_I(i)->i_inline_size, i->i_size);
        if (len > PAGE_SIZE) {
            ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN, "inline size %zu exceeds PAGE_SIZE", (size_t)len);
            ret = -EUCLEAN;
        } else if (len) {
            ret = read_inline(i, kaddr, len, nullptr);
        }
    }
    if (ret >= 0) {
        folio_mark_uptodate(f);
        ret = 0;
    }
    return ret;
}

char* ext4_inline_link_target(inode* i) {
    u32 n = EXT4_I(i)->i_inline_size;
    char* buf = (char*)kmalloc(n + 1, GFP_NOFS);
    if (!buf) return (char*)ERR_PTR(-ENOMEM);
    int got = read_inline(i, buf, n, nullptr);
    if (got < 0) {
        kfree(buf);
        return (char*)ERR_PTR(got);
    }
    buf[min((s64)got, i->i_size)] = 0;
    return buf;
}

// Readdir positions: 0 ".", 12 "..", then an entry at inline offset x at
// x + 20 (offsets of the second region continue after 60).
int ext4_read_inline_dir(file* f, dir_iter_context* ctx) {
    inode* dir = f->inode;
    super_block* sb = dir->i_sb;
    u32 size = EXT4_I(dir)->i_inline_size;
    char* buf = (char*)kmalloc(size, GFP_NOFS);
    if (!buf) return -ENOMEM;
    int n = read_inline(dir, buf, size, nullptr);
    if (n < 0) {
        kfree(buf);
        return n;
    }
    s64 extended = (s64)n + 20;
    // After a change the position is moved back to an entry boundary.
    u64* cookie = ext4_readdir_cookie(f);
    if (cookie && *cookie != dir->i_version_counter) {
        s64 p = 0;
        while (p < ctx->pos && p < extended) {
            if (p < 24) {
                p += 12;
                continue;
            }
            u32 off = (u32)(p - 20);
            bool second = off >= EXT4_MIN_INLINE_DATA_SIZE;
            u32 region = second ? (u32)n - EXT4_MIN_INLINE_DATA_SIZE : EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
            u32 rl = ext4_dirent_len_decode(((ext4_dirent*)(buf + off))->rec_len.get(), region);
            if (rl < 12) break;
            p += rl;
        }
        ctx->pos = p;
        *cookie = dir->i_version_counter;
    }
    while (ctx->pos < extended) {
        if (ctx->pos == 0) {
            if (!dir_emit(ctx, ".", 1, dir->i_number, DT_DIR)) break;
            ctx->pos = 12;
        } else if (ctx->pos == 12) {
            if (!dir_emit(ctx, "..", 2, get_unaligned_le32(buf), DT_DIR)) break;
            ctx->pos = 24;
        } else {
            u32 off = (u32)(ctx->pos - 20);
            auto* de = (ext4_dirent*)(buf + off);
            bool second = off >= EXT4_MIN_INLINE_DATA_SIZE;
            u32 region = second ? (u32)n - EXT4_MIN_INLINE_DATA_SIZE : EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
            u32 base = second ? EXT4_MIN_INLINE_DATA_SIZE : EXT4_INLINE_DOTDOT_SIZE;
            if (ext4_dirent_validate(__func__, __LINE__, dir, f, de, nullptr, buf + base, region, off - base)) break;
            u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), region);
            if (de->inode.get() &&
                !dir_emit(ctx, de->name, de->name_len, de->inode.get(), ext4_filetype_to_dtype(sb, de->file_type)))
                break;
            ctx->pos += rlen;
        }
    }
    kfree(buf);
    return 0;
}

// The entry of a name in an inline directory: the inode record's buffer
// (held) with *res_dir inside it, nullptr when not there.
buffer_head* ext4_inline_dir_lookup(inode* dir, const char* name, u32 len, ext4_dirent** res_dir) {
    inline_regions r;
    int err = inline_dir_regions(dir, &r);
    if (err) {
        if (r.bh) __brelse(r.bh);
        return (buffer_head*)ERR_PTR(err);
    }
    for (int k = 0; k < 2; k++) {
        if (!r.part[k] || !r.size[k]) continue;
        for (char* p = r.part[k]; p + 8 <= r.part[k] + r.size[k];) {
            auto* de = (ext4_dirent*)p;
            u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), r.size[k]);
            if (rlen < 12 || p + rlen > r.part[k] + r.size[k]) {
                ext4_report_inode_error(dir, __func__, __LINE__, 0, EUCLEAN, "bad inline directory entry");
                __brelse(r.bh);
                return (buffer_head*)ERR_PTR(-EUCLEAN);
            }
            if (de->inode.get() && de->name_len == len && !memcmp(de->name, name, len)) {
                *res_dir = de;
                return r.bh;
            }
            p += rlen;
        }
    }
    __brelse(r.bh);
    return nullptr;
}

bool empty_inline_dir(inode* dir) {
    inline_regions r;
    int err = inline_dir_regions(dir, &r);
    if (err) {
        ext4_warning_inode(dir, "error %d getting inode %llu block", err, (unsigned long long)dir->i_number);
        if (r.bh) __brelse(r.bh);
        return false;
    }
    bool empty = true;
    if (!inline_parent(&r)) {
        ext4_warning(dir->i_sb, "bad inline directory (dir #%llu) - no `..'", (unsigned long long)dir->i_number);
        empty = false;
    }
    for (int k = 0; k < 2 && empty; k++) {
        if (!r.part[k] || !r.size[k]) continue;
        for (char* p = r.part[k]; p + 8 <= r.part[k] + r.size[k] && empty;) {
            auto* de = (ext4_dirent*)p;
            u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), r.size[k]);
            if (rlen < 12 || de->inode.get()) {
                if (rlen < 12)
                    ext4_warning(dir->i_sb,
                                 "bad inline directory (dir #%llu) - inode %u, rec_len %u, name_len %dinline size %d",
                                 (unsigned long long)dir->i_number, de->inode.get(), rlen, de->name_len,
                                 (int)EXT4_I(dir)->i_inline_size);
                empty = false;
            }
            p += rlen;
        }
    }
    __brelse(r.bh);
    return empty;
}

namespace {

// The inline storage goes: the "data" attribute, the block array, the
// flag; the inode gets an empty extent tree where the volume has them.
// The caller holds the attribute lock for writing.
int ext4_destroy_inline_data_nolock(handle_t* h, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = ext4_xattr_set_locked(h, i, EXT4_XATTR_INDEX_SYSTEM, "data", nullptr, 0, 0);
    if (err == -ENODATA) err = 0;
    if (err) return err;
    down_write(&ei->i_data_sem);
    memset(ei->i_data, 0, sizeof(ei->i_data));
    __atomic_fetch_and(&ei->i_flags, ~(unsigned long)EXT4_INLINE_DATA_FL, __ATOMIC_SEQ_CST);
    if (ext4_has_incompat(i->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS) &&
        (S_ISDIR(i->i_mode) || S_ISREG(i->i_mode) || S_ISLNK(i->i_mode))) {
        __atomic_fetch_or(&ei->i_flags, (unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
        ext4_ext_tree_init(i);
    }
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    up_write(&ei->i_data_sem);
    return ext4_mark_inode_dirty(h, i);
}

// A directory's inline entries as one block: ".", "..", then every entry
// in use, the last one reaching the end (or the checksum tail).
void build_dir_block(inode* dir, const char* old, u32 n, char* out) {
    u32 bs = (u32)dir->i_sb->s_blocksize;
    u32 space = bs - (ext4_has_metadata_csum(dir->i_sb) ? sizeof(ext4_dirent_tail) : 0);
    memset(out, 0, bs);
    auto* de = (ext4_dirent*)out;
    auto put = [&](u32 ino, const char* name, u32 len, u8 type) {
        de->inode = cpu_to_le32(ino);
        de->name_len = (u8)len;
        de->file_type = type;
        memcpy(de->name, name, len);
        u32 rl = ext4_dirent_min_len(len);
        de->rec_len = cpu_to_le16(ext4_dirent_len_encode(rl, bs));
        ext4_dirent* last = de;
        de = (ext4_dirent*)((char*)de + rl);
        return last;
    };
    u8 dtype = ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE) ? 2 : 0;
    ext4_dirent* last = put((u32)dir->i_number, ".", 1, dtype);
    last = put(get_unaligned_le32(old), "..", 2, dtype);
    for (int k = 0; k < 2; k++) {
        u32 base = k ? EXT4_MIN_INLINE_DATA_SIZE : EXT4_INLINE_DOTDOT_SIZE;
        u32 end = k ? n : min(n, EXT4_MIN_INLINE_DATA_SIZE);
        u32 region = end > base ? end - base : 0;
        for (u32 off = base; off + 8 <= end;) {
            auto* e = (const ext4_dirent*)(old + off);
            u32 rl = ext4_dirent_len_decode(e->rec_len.get(), region);
            if (rl < 12) break;
            if (e->inode.get()) last = put(e->inode.get(), e->name, e->name_len, e->file_type);
            off += rl;
        }
    }
    last->rec_len = cpu_to_le16(ext4_dirent_len_encode((u32)(out + space - (char*)last), bs));
    if (ext4_has_metadata_csum(dir->i_sb)) {
        auto* t = (ext4_dirent_tail*)(out + bs - sizeof(ext4_dirent_tail));
        t->det_rec_len = cpu_to_le16(sizeof(ext4_dirent_tail));
        t->det_reserved_ft = EXT4_FT_DIR_CSUM;
    }
}

}  // namespace

int ext4_inline_destroy(handle_t* h, inode* i) {
    int no_expand;
    ext4_inline_write_lock(i, &no_expand);
    int err = ext4_destroy_inline_data_nolock(h, i);
    ext4_inline_write_unlock(i, no_expand);
    return err;
}

// Puts size bytes of old contents back into the inline storage of an inode
// whose conversion to a block failed.
void ext4_inline_restore(handle_t* h, inode* i, const char* old, u32 size) {
    int r = ext4_create_inline_data(h, i, size);
    ext4_iloc iloc;
    if (!r) r = ext4_reserve_inode_write(h, i, &iloc);
    if (!r) {
        int no_expand;
        ext4_inline_write_lock(i, &no_expand);
        ext4_write_inline_data_buf(i, (u8*)ext4_raw_inode(&iloc), old, 0, size);
        ext4_inline_write_unlock(i, no_expand);
        r = ext4_do_update_inode(h, i, &iloc);
    }
    if (r)
        printk(KERN_EMERG "error restoring inline_data for inode -- potential data loss! (inode %llu, error %d)\n",
               (unsigned long long)i->i_number, r);
    else
        ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
}

// Moves an inline inode's contents (inline size bytes, n of them data)
// into block 0 of its own (a directory: a one-block directory with "."
// and ".."). When no block can be had the inline contents are put back.
int ext4_convert_inline_data_nolock(handle_t* h, inode* i, const char* old, u32 size, u32 n) {
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    char* blk = nullptr;
    if (S_ISDIR(i->i_mode)) {
        blk = (char*)kmalloc(sb->s_blocksize, GFP_NOFS);
        if (!blk) return -ENOMEM;
        build_dir_block(i, old, size, blk);
    }
    int err = ext4_inline_destroy(h, i);
    if (err) {
        kfree(blk);
        return err;
    }
    bool mapped = false;
    if (!S_ISDIR(i->i_mode) && n) {
        // File data reaches the disk before the commit that maps it.
        ext4_map_request map = {};
        map.m_lblk = 0;
        map.m_len = 1;
        int r = ext4_map_blocks(h, i, &map, EXT4_GET_BLOCKS_CREATE);
        if (r <= 0) {
            err = r ? r : -EIO;
        } else {
            mapped = true;
            buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, map.m_pblk, (unsigned)sb->s_blocksize, GFP_NOFS);
            if (!bh) {
                err = -ENOMEM;
            } else {
                bh_lock(bh);
                memset(bh->b_bytes, 0, sb->s_blocksize);
                memcpy(bh->b_bytes, old, n);
                __atomic_fetch_or(&bh->b_state, BS_UPTODATE | BS_DIRTY, __ATOMIC_SEQ_CST);
                unlock_buffer(bh);
                err = __sync_dirty_buffer(bh, REQ_SYNC);
                __brelse(bh);
            }
        }
    }
    if (S_ISDIR(i->i_mode)) {
        buffer_head* bh = ext4_getblk(h, i, 0, EXT4_GET_BLOCKS_CREATE);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
        } else {
            mapped = true;
            bh_lock(bh);
            memcpy(bh->b_bytes, blk, sb->s_blocksize);
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
            unlock_buffer(bh);
            err = ext4_handle_dirty_dirblock(h, i, bh);
            i_size_write(i, (s64)sb->s_blocksize);
            ei->i_disksize = (s64)sb->s_blocksize;
            __brelse(bh);
        }
    }
    kfree(blk);
    if (err && !mapped) {
        // Nothing was mapped: the contents go back where they were.
        ext4_inline_restore(h, i, old, size);
        return err;
    }
    int e2 = ext4_mark_inode_dirty(h, i);
    return err ? err : e2;
}

// Moves an inline inode's contents into a block before anything changes
// them in a way the inode cannot hold.
int ext4_convert_inline_data(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_inline_data_present(i)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return 0;
    }
    if (!ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        // Folio 0 holds the contents as delayed blocks: write-out finishes
        // the conversion.
        int err = filemap_flush(i->i_mapping);
        if (err) return err;
        if (!ext4_inline_data_present(i)) return 0;
    }
    super_block* sb = i->i_sb;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, ext4_credits_for_page_write(i, 1), 8);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    int err = 0;
    char* old = nullptr;
    down_read(&ei->xattr_sem);
    u32 size = ei->i_inline_size, n = 0;
    if (ext4_inline_data_present(i)) {
        old = (char*)kmalloc(max(size, (u32)sb->s_blocksize), GFP_NOFS);
        err = old ? read_inline(i, old, size, nullptr) : -ENOMEM;
    }
    up_read(&ei->xattr_sem);
    if (old && err >= 0) {
        size = (u32)err;
        n = S_ISDIR(i->i_mode) ? size : (u32)min((s64)size, i->i_size);
        err = ext4_convert_inline_data_nolock(h, i, old, size, n);
    }
    kfree(old);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err || err > 0) err = e2;
    return err;
}

// ---- room in the inode ----

namespace {

// Bytes the "data" value may take in the in-inode attribute area of raw:
// the free room, plus what the value holds already.
u32 get_max_inline_xattr_value_size(inode* i, u8* raw) {
    u32 isz = EXT4_SB(i->i_sb)->s_inode_size, extra = EXT4_I(i)->i_extra_isize;
    if (EXT4_GOOD_OLD_INODE_SIZE + extra + 8 > isz) return 0;
    u32 room = isz - EXT4_GOOD_OLD_INODE_SIZE - extra - 4;
    u8* area = raw + EXT4_GOOD_OLD_INODE_SIZE + extra;
    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR) || get_unaligned_le32(area) != EXT4_XATTR_MAGIC_IBODY)
        return (isz - extra - 156) & ~3u;
    u8 *first = area + 4, *end = raw + isz;
    u32 min_offs = room, entries = 0, data_size = 0;
    bool data = false;
    for (u8* p = first; get_unaligned_le32(p) != 0;) {
        auto* e = (ext4_xattr_item*)p;
        u32 el = (e->e_name_len + 16 + 3) & ~3u;
        if (p + el + 4 > end) {
            ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN, "corrupt xattr in inline inode");
            return 0;
        }
        if (!e->e_value_inum.get() && e->e_value_size.get() && e->e_value_offs.get() < min_offs)
            min_offs = e->e_value_offs.get();
        if (e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4)) {
            data = true;
            data_size = e->e_value_size.get();
        }
        entries += el;
        p += el;
    }
    if (min_offs < entries + 4) return 0;
    u32 free = min_offs - entries - 4;
    if (data) return free + ((data_size + 3) & ~3u);
    if (free < 20) return 0;
    free -= 20;
    return free > 3 ? free & ~3u : 0;
}

// The entry hash follows a value changed in place.
void inline_value_rehash(inode* i, u8* raw) {
    u8* value = nullptr;
    int err;
    ext4_xattr_item* e = find_data_entry(i, raw, &value, &err);
    if (e) e->e_hash = cpu_to_le32(ext4_xattr_entry_hash("data", 4, value, e->e_value_size.get()));
}

// Refreshes the inline offset and size from the inode record.
int inline_refresh(inode* i) {
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(i, &iloc);
    if (err) return err;
    err = ext4_find_inline_data_nolock(i, ext4_raw_inode(&iloc));
    __brelse(iloc.bh);
    return err;
}

}  // namespace

// The most the inline area of i may hold: 60 bytes and the attribute room.
u32 ext4_get_max_inline_size(inode* i) {
    if (!EXT4_I(i)->i_extra_isize) return 0;
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(i, &iloc);
    if (err) {
        ext4_report_inode_error(i, __func__, __LINE__, 0, -err, "can't get inode location %llu",
                                (unsigned long long)i->i_number);
        return 0;
    }
    down_read(&EXT4_I(i)->xattr_sem);
    u32 n = get_max_inline_xattr_value_size(i, (u8*)ext4_raw_inode(&iloc));
    up_read(&EXT4_I(i)->xattr_sem);
    __brelse(iloc.bh);
    return n ? n + EXT4_MIN_INLINE_DATA_SIZE : 0;
}

// New inline storage of len bytes: the block array and, past 60 bytes, a
// zeroed "data" value. The extents flag gives way to the inline flag.
int ext4_create_inline_data(handle_t* h, inode* i, u32 len) {
    ext4_incore_inode* ei = EXT4_I(i);
    u32 vlen = len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0;
    char* value = (char*)kzalloc(vlen + 1, GFP_NOFS);
    if (!value) return -ENOMEM;
    int err = ext4_xattr_set(i, EXT4_XATTR_INDEX_SYSTEM, "data", value, vlen, XATTR_CREATE);
    kfree(value);
    if (err == -EEXIST) {
        ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN, "unexpected inline data xattr");
        return -EUCLEAN;
    }
    if (err == -ENOSPC) ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    if (err) return err;
    down_write(&ei->i_data_sem);
    memset(ei->i_data, 0, sizeof(ei->i_data));
    __atomic_fetch_and(&ei->i_flags, ~(unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&ei->i_flags, (unsigned long)EXT4_INLINE_DATA_FL, __ATOMIC_SEQ_CST);
    up_write(&ei->i_data_sem);
    err = ext4_mark_inode_dirty(h, i);
    if (!err) err = inline_refresh(i);
    if (!err && !ei->i_inline_off) err = -EIO;
    return err;
}

// Grows the "data" value so that the inline area holds len bytes; the new
// bytes are zero.
int ext4_update_inline_data(handle_t* h, inode* i, u32 len) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (len <= ei->i_inline_size) return 0;
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(i, &iloc);
    if (err) return err;
    u8* old = nullptr;
    ext4_xattr_item* e = find_data_entry(i, (u8*)ext4_raw_inode(&iloc), &old, &err);
    if (!e) {
        __brelse(iloc.bh);
        if (err) return err;
        ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN, "missing inline data xattr");
        return -EUCLEAN;
    }
    u32 vlen = len - EXT4_MIN_INLINE_DATA_SIZE;
    char* value = (char*)kzalloc(vlen, GFP_NOFS);
    if (!value) {
        __brelse(iloc.bh);
        return -ENOMEM;
    }
    __brelse(iloc.bh);
    down_read(&ei->xattr_sem);
    err = ext4_xattr_inode_area_get(i, EXT4_XATTR_INDEX_SYSTEM, "data", value, vlen);
    up_read(&ei->xattr_sem);
    if (err < 0) {
        kfree(value);
        return err;
    }
    err = ext4_xattr_set(i, EXT4_XATTR_INDEX_SYSTEM, "data", value, vlen, XATTR_REPLACE);
    kfree(value);
    if (!err) err = inline_refresh(i);
    // The value must stay in the inode record.
    if (!err && ei->i_inline_size != len) err = -EUCLEAN;
    if (!err) ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    (void)h;
    return err;
}

// Makes the inline area of i hold len bytes (created or grown); -ENOSPC
// when the inode cannot.
int ext4_inline_prepare(handle_t* h, inode* i, u32 len) {
    if (!ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA) || ext4_get_max_inline_size(i) < len) return -ENOSPC;
    inline_refresh(i);
    if (EXT4_I(i)->i_inline_off) return ext4_update_inline_data(h, i, len);
    return ext4_create_inline_data(h, i, len);
}

// Stores len bytes at pos of the inline area of raw (the inode record
// being changed): below 60 in the block array, the rest in the value.
void ext4_write_inline_data_buf(inode* i, u8* raw, const char* buf, u32 pos, u32 len) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (ext4_fs_is_shut_down(i->i_sb)) return;
    BUG_ON(!ei->i_inline_off || pos + len > ei->i_inline_size);
    if (pos < EXT4_MIN_INLINE_DATA_SIZE) {
        u32 n = min(len, EXT4_MIN_INLINE_DATA_SIZE - pos);
        memcpy((char*)ei->i_data + pos, buf, n);
        memcpy(raw + offsetof(ext4_inode, i_block) + pos, buf, n);
        buf += n;
        pos += n;
        len -= n;
    }
    if (!len) return;
    u8* value = nullptr;
    int err;
    ext4_xattr_item* e = find_data_entry(i, raw, &value, &err);
    if (!e) return;
    memcpy(value + (pos - EXT4_MIN_INLINE_DATA_SIZE), buf, len);
    inline_value_rehash(i, raw);
}

// ---- writing small files inline ----

// The attribute lock for a change of the inline contents; the extra inode
// area must not grow meanwhile (that would move the in-inode area).
void ext4_inline_write_lock(inode* i, int* no_expand) {
    down_write(&EXT4_I(i)->xattr_sem);
    *no_expand = ext4_test_inode_state(i, EXT4_STATE_NO_EXPAND);
    ext4_set_inode_state(i, EXT4_STATE_NO_EXPAND);
}

void ext4_inline_write_unlock(inode* i, int no_expand) {
    if (!no_expand) ext4_clear_inode_state(i, EXT4_STATE_NO_EXPAND);
    up_write(&EXT4_I(i)->xattr_sem);
}

// Folio 0 of an inline file from the inode, the others zeroes; -EAGAIN
// (the folio still locked) when the inode no longer holds inline data.
int ext4_inline_read_path(inode* i, folio* f) {
    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_inline_data_present(i)) {
        up_read(&EXT4_I(i)->xattr_sem);
        return -EAGAIN;
    }
    int ret = 0;
    if (!folio_index(f)) {
        ret = ext4_read_inline_folio(i, f);
    } else if (!folio_test_uptodate(f)) {
        folio_zero_segment_clean(f, 0, folio_size(f));
        folio_mark_uptodate(f);
    }
    up_read(&EXT4_I(i)->xattr_sem);
    folio_unlock(f);
    return ret > 0 ? 0 : ret;
}

// Moves the inline contents of a file that a write makes too large into
// block 0 through folio 0: the folio takes the contents, the inline
// storage goes, and the folio's buffers get the block through the block
// callbacks; the write-out writes it. When no block can be had the
// contents go back into the inode.
int ext4_convert_inline_data_to_extent(page_cache_mapping* m, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    if (!ext4_inline_data_present(i)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return 0;
    }
    int err = ext4_inode_ordered_record_attach(i);
    if (err) return err;
    int retries = 0;
    for (;;) {
        handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, ext4_credits_for_page_write(i, 1), 8);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        folio* f = __filemap_get_folio(m, 0, PCF_WRITEBEGIN | PCF_NOFS, mapping_gfp_mask(m));
        if (IS_ERR(f)) {
            ext4_handle_end(__func__, __LINE__, h);
            return (int)PTR_ERR(f);
        }
        char* old = nullptr;
        u32 size = 0;
        down_read(&ei->xattr_sem);
        if (ext4_inline_data_present(i)) {
            size = ei->i_inline_size;
            old = (char*)kmalloc(size, GFP_NOFS);
            err = old ? read_inline(i, old, size, nullptr) : -ENOMEM;
            if (err >= 0 && !folio_test_uptodate(f)) err = ext4_read_inline_folio(i, f);
        }
        up_read(&ei->xattr_sem);
        if (!old || err < 0) {
            // Converted meanwhile, or nothing to carry over.
            folio_unlock(f);
            folio_put(f);
            kfree(old);
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            return err < 0 ? err : e2;
        }
        ext4_fc_note_inode(h, i);
        u32 len = (u32)min<s64>(size, i_size_read(i));
        err = ext4_inline_destroy(h, i);
        bool destroyed = !err;
        if (!err && len) {
            err = ext4_folio_blocks_prepare(h, f, 0, len, ext4_block_cb);
            if (!err && ext4_inode_data_journaling_mode(i) == EXT4_INODE_ORDERED_DATA_MODE && ext4_handle_valid(h))
                err = jbd2_inode_track_write_range(h, ei->jinode, 0, len);
        }
        if (!err) {
            block_commit_write(f, 0, len);
            folio_unlock(f);
            folio_put(f);
            kfree(old);
            return ext4_handle_end(__func__, __LINE__, h);
        }
        folio_unlock(f);
        if (destroyed) {
            // No block: the contents go back where they were, and the
            // folio no longer stands for a block.
            truncate_inode_pages(m, 0);
            ext4_inline_restore(h, i, old, size);
        }
        folio_put(f);
        kfree(old);
        ext4_handle_end(__func__, __LINE__, h);
        if (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
        return err;
    }
}

namespace {

// A delayed write too large for the inode: folio 0 takes the contents as
// delayed blocks and the inline storage stays until write-out destroys it
// and allocates (the inode is no longer marked may-inline meanwhile). On
// failure folio 0 and its reservations go; the inode keeps its contents.
int ext4_inline_delayed_convert(page_cache_mapping* m, inode* i, void** fsdata) {
    ext4_incore_inode* ei = EXT4_I(i);
    int retries = 0;
    for (;;) {
        folio* f = __filemap_get_folio(m, 0, PCF_WRITEBEGIN | PCF_NOFS, mapping_gfp_mask(m));
        if (IS_ERR(f)) return (int)PTR_ERR(f);
        down_read(&ei->xattr_sem);
        if (!ext4_inline_data_present(i)) {
            up_read(&ei->xattr_sem);
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
            folio_unlock(f);
            folio_put(f);
            return 0;
        }
        u32 len = (u32)min<s64>(ei->i_inline_size, i_size_read(i));
        int err = folio_test_uptodate(f) ? 0 : ext4_read_inline_folio(i, f);
        if (err >= 0 && len) err = ext4_folio_blocks_prepare(nullptr, f, 0, len, ext4_delalloc_block_prep_cb);
        if (err >= 0) {
            ext4_folio_buffers_walk(i, f, 0, len, [](buffer_head* bh, u64) {
                __atomic_fetch_and(&bh->b_state, ~BS_NEW, __ATOMIC_SEQ_CST);
                return 0;
            });
            if (len) block_commit_write(f, 0, len);
            folio_mark_dirty(f);
            folio_mark_uptodate(f);
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
            *fsdata = &ext4_inline_delayed_token;
            up_read(&ei->xattr_sem);
            folio_unlock(f);
            folio_put(f);
            return 0;
        }
        up_read(&ei->xattr_sem);
        folio_unlock(f);
        folio_put(f);
        truncate_inode_pages(m, 0);
        down_write(&ei->i_data_sem);
        ext4_es_remove(i, 0, EXT4_MAX_LBLK);
        up_write(&ei->i_data_sem);
        if (err == -ENOSPC && ext4_alloc_retry_check(i->i_sb, &retries)) continue;
        return err;
    }
}

}  // namespace

// The start of a write to an inline file that fits the inode: 1 with folio
// 0 locked and filled from the inode and the handle running (for
// ext4_write_inline_data_end); 0 when the write goes to blocks, the inline
// contents having moved there first (into delayed blocks of folio 0 for a
// delayed write); or an error.
int ext4_generic_write_inline_data(page_cache_mapping* m, inode* i, s64 pos, unsigned len, folio** out,
                                   void** fsdata, bool delayed) {
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 8, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    int err = ext4_inline_prepare(h, i, (u32)(pos + len));
    if (err == -ENOSPC) {
        ext4_handle_end(__func__, __LINE__, h);
        if (delayed) return ext4_inline_delayed_convert(m, i, fsdata);
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return ext4_convert_inline_data_to_extent(m, i);
    }
    folio* f = err ? nullptr : __filemap_get_folio(m, 0, PCF_WRITEBEGIN | PCF_NOFS, mapping_gfp_mask(m));
    if (IS_ERR(f)) {
        err = (int)PTR_ERR(f);
        f = nullptr;
    }
    if (f) {
        down_read(&EXT4_I(i)->xattr_sem);
        if (!ext4_inline_data_present(i)) {
            err = 0;
        } else {
            err = folio_test_uptodate(f) ? 0 : ext4_read_inline_folio(i, f);
            if (!err) err = 1;
        }
        up_read(&EXT4_I(i)->xattr_sem);
    }
    if (err == 1) {
        ext4_iloc iloc;
        err = ext4_reserve_inode_write(h, i, &iloc);
        if (!err) {
            __brelse(iloc.bh);
            *out = f;
            return 1;
        }
    }
    if (f) {
        folio_unlock(f);
        folio_put(f);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// A write to a regular file that is (or may become) inline; as
// ext4_generic_write_inline_data.
int ext4_inline_write_begin(inode* i, page_cache_mapping* m, s64 pos, unsigned len, folio** out) {
    bool present = ext4_inline_data_present(i);
    if (!S_ISREG(i->i_mode) || (!present && !ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)))
        return ext4_convert_inline_data_to_extent(m, i);
    if ((!present && i->i_size) || pos + len > (s64)ext4_get_max_inline_size(i)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return ext4_convert_inline_data_to_extent(m, i);
    }
    return ext4_generic_write_inline_data(m, i, pos, len, out, nullptr, false);
}

// The copied bytes go into the inode record, in the handle write_begin
// started; the folio stays clean.
int ext4_write_inline_data_end(inode* i, s64 pos, unsigned len, unsigned copied, folio* f) {
    ext4_incore_inode* ei = EXT4_I(i);
    auto* h = (handle_t*)current->journal_info;
    if (copied < len && !folio_test_uptodate(f)) copied = 0;
    int err = 0;
    if (copied) {
        ext4_iloc iloc;
        err = ext4_get_inode_loc(i, &iloc);
        if (!err) {
            int no_expand;
            ext4_inline_write_lock(i, &no_expand);
            BUG_ON(!ext4_test_inode_flag(i, EXT4_INLINE_DATA_FL));
            u8* raw = (u8*)ext4_raw_inode(&iloc);
            err = ext4_find_inline_data_nolock(i, raw);
            if (!err && (!ei->i_inline_off || pos + copied > ei->i_inline_size)) err = -EIO;
            if (!err) {
                ext4_write_inline_data_buf(i, raw, (char*)folio_address(f) + pos, (u32)pos, copied);
                folio_mark_uptodate(f);
            }
            ext4_inline_write_unlock(i, no_expand);
            __brelse(iloc.bh);
            s64 last = pos + copied;
            if (!err && last > i_size_read(i)) i_size_write(i, last);
            if (!err) ext4_disksize_raise(i, last);
        }
    }
    folio_unlock(f);
    folio_put(f);
    if (copied && !err) err = ext4_mark_inode_dirty(h, i);
    bool past_end = pos + len > i_size_read(i);
    if (past_end && S_ISREG(i->i_mode)) ext4_orphan_add(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    if (past_end) {
        ext4_failed_write_truncate(i);
        if (i->i_nlink) ext4_orphan_del(nullptr, i);
    }
    return err ? err : (int)copied;
}

// ---- small directories inline ----

// A new directory keeps its entries in the inode: its parent's number in
// the first 4 bytes of the block array and one unused entry over the
// other 56. Fails (the caller makes a block directory) when the inode has
// no room for the "data" attribute.
int ext4_inline_dir_create(handle_t* h, inode* dir, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = ext4_inline_prepare(h, i, EXT4_MIN_INLINE_DATA_SIZE);
    if (err) return err;
    down_write(&ei->i_data_sem);
    put_unaligned_le32((u32)dir->i_number, ei->i_data);
    auto* de = (ext4_dirent*)((char*)ei->i_data + EXT4_INLINE_DOTDOT_SIZE);
    de->rec_len = cpu_to_le16((u16)(EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE));
    up_write(&ei->i_data_sem);
    i_size_write(i, EXT4_MIN_INLINE_DATA_SIZE);
    ei->i_disksize = EXT4_MIN_INLINE_DATA_SIZE;
    set_nlink(i, 2);
    return ext4_mark_inode_dirty(h, i);
}

namespace {

// An inline directory open for change: the record under write access,
// the first region in the in-memory block array (copied into the record
// when it is written), the second in the record's value.
struct inline_edit {
    ext4_iloc iloc;
    u8* raw;
    char* part[2];
    u32 size[2];
};

int inline_edit_begin(handle_t* h, inode* dir, inline_edit* e) {
    int err = ext4_reserve_inode_write(h, dir, &e->iloc);
    if (err) return err;
    e->raw = (u8*)ext4_raw_inode(&e->iloc);
    err = ext4_find_inline_data_nolock(dir, e->raw);
    e->part[0] = (char*)EXT4_I(dir)->i_data + EXT4_INLINE_DOTDOT_SIZE;
    e->size[0] = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    u8* value = nullptr;
    ext4_xattr_item* x = err ? nullptr : find_data_entry(dir, e->raw, &value, &err);
    e->part[1] = x ? (char*)value : nullptr;
    e->size[1] = x ? x->e_value_size.get() : 0;
    if (err) {
        __brelse(e->iloc.bh);
        e->iloc.bh = nullptr;
    }
    return err;
}

int inline_edit_end(handle_t* h, inode* dir, inline_edit* e) {
    if (e->part[1]) inline_value_rehash(dir, e->raw);
    return ext4_do_update_inode(h, dir, &e->iloc);
}

// The entry at de of the inode record rb as a place in the edit: its
// region and the entry there.
int inline_edit_locate(inline_edit* e, buffer_head* rb, ext4_dirent* de, ext4_dirent** at) {
    char* base = rb->b_bytes + e->iloc.offset + offsetof(ext4_inode, i_block);
    s64 off = (char*)de - base;
    if (off >= EXT4_INLINE_DOTDOT_SIZE && off < EXT4_MIN_INLINE_DATA_SIZE) {
        *at = (ext4_dirent*)(e->part[0] + (off - EXT4_INLINE_DOTDOT_SIZE));
        return 0;
    }
    if (e->part[1] && (char*)de >= e->part[1] && (char*)de < e->part[1] + e->size[1]) {
        *at = de;
        return 1;
    }
    return -ENOENT;
}

}  // namespace

// A place for a name of len bytes in the region [buf, buf+size): an unused
// entry or the slack after a used one. -ENOSPC when there is none, -EEXIST
// when the name is there, -EUCLEAN for a damaged region.
int ext4_find_dest_de(inode* dir, char* buf, u32 size, const char* name, u32 len, ext4_dirent** slot) {
    u32 need = ext4_dirent_min_len(len);
    for (u32 off = 0; off < size;) {
        auto* de = (ext4_dirent*)(buf + off);
        if (ext4_check_dir_entry(dir, nullptr, de, nullptr, buf, size, off)) return -EUCLEAN;
        if (de->inode.get() && de->name_len == len && !memcmp(de->name, name, len)) return -EEXIST;
        u32 rl = ext4_dirent_len_decode(de->rec_len.get(), size);
        u32 used = de->inode.get() ? ext4_dirent_min_len(de->name_len) : 0;
        if (rl >= used + need) {
            *slot = de;
            return 0;
        }
        off += rl;
    }
    return -ENOSPC;
}

// Enters name into a region of an inline directory: 1, or -ENOSPC.
int ext4_add_dirent_to_inline(inode* dir, char* buf, u32 size, const char* name, u32 len, inode* i) {
    ext4_dirent* de = nullptr;
    int err = ext4_find_dest_de(dir, buf, size, name, len, &de);
    if (err) return err;
    u32 rl = ext4_dirent_len_decode(de->rec_len.get(), size);
    if (de->inode.get()) {
        // The entry keeps what it uses; the rest becomes the new one.
        u32 used = ext4_dirent_min_len(de->name_len);
        auto* n = (ext4_dirent*)((char*)de + used);
        n->rec_len = cpu_to_le16(ext4_dirent_len_encode(rl - used, size));
        de->rec_len = cpu_to_le16(ext4_dirent_len_encode(used, size));
        de = n;
    }
    de->inode = cpu_to_le32((u32)i->i_number);
    de->name_len = (u8)len;
    de->file_type = ext4_mode_to_filetype(dir->i_sb, i->i_mode);
    memcpy(de->name, name, len);
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    if (!ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_test_inode_flag(dir, EXT4_INDEX_FL)) {
        if (ext4_has_metadata_csum(dir->i_sb)) WARN_ON_ONCE(1);
        __atomic_fetch_and(&EXT4_I(dir)->i_flags, ~(unsigned long)EXT4_INDEX_FL, __ATOMIC_SEQ_CST);
    }
    inode_maybe_inc_iversion(dir, false);
    return 1;
}

// The region [buf, buf+new_size) after it grew from old_size: a new region
// is one unused entry, else its last entry takes the added bytes.
void ext4_inline_region_extend_last(char* buf, u32 old_size, u32 new_size) {
    if (!old_size) {
        auto* de = (ext4_dirent*)buf;
        memset(de, 0, 8);
        de->rec_len = cpu_to_le16(ext4_dirent_len_encode(new_size, new_size));
        return;
    }
    ext4_dirent* last = nullptr;
    for (u32 off = 0; off < old_size;) {
        last = (ext4_dirent*)(buf + off);
        u32 rl = ext4_dirent_len_decode(last->rec_len.get(), old_size);
        if (rl < 12) return;
        off += rl;
    }
    if (last)
        last->rec_len = cpu_to_le16(ext4_dirent_len_encode(
            ext4_dirent_len_decode(last->rec_len.get(), old_size) + new_size - old_size, new_size));
}

// Removes de from the region [buf, buf+size), folding its record into the
// one before (the first entry just loses its inode).
int ext4_generic_delete_entry(inode* dir, ext4_dirent* de_del, char* buf, u32 size) {
    ext4_dirent* prev = nullptr;
    for (u32 off = 0; off < size;) {
        auto* de = (ext4_dirent*)(buf + off);
        if (ext4_check_dir_entry(dir, nullptr, de, nullptr, buf, size, off)) return -EUCLEAN;
        u32 rl = ext4_dirent_len_decode(de->rec_len.get(), size);
        if (de == de_del) {
            if (prev)
                prev->rec_len = cpu_to_le16(
                    ext4_dirent_len_encode(ext4_dirent_len_decode(prev->rec_len.get(), size) + rl, size));
            else
                de->inode = cpu_to_le32(0);
            inode_maybe_inc_iversion(dir, false);
            return 0;
        }
        prev = de;
        off += rl;
    }
    return -ENOENT;
}

// Enters name for i in an inline directory: first in the block array,
// then in the attribute value (grown to all the inode's room when the
// directory has none yet). 1 when it fit, 0 when both regions are full
// (the directory must become a block one), or an error.
int ext4_try_add_inline_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i) {
    ext4_incore_inode* ei = EXT4_I(dir);
    if (!ext4_inline_data_present(dir)) return 0;
    inline_edit e;
    int err = inline_edit_begin(h, dir, &e);
    if (err) return err;
    down_write(&ei->xattr_sem);
    int r = ext4_add_dirent_to_inline(dir, e.part[0], e.size[0], name, len, i);
    up_write(&ei->xattr_sem);
    if (r != -ENOSPC) {
        err = inline_edit_end(h, dir, &e);
        return r < 0 ? r : err ? err : 1;
    }
    if (!e.size[1]) {
        // Room for more than one minimal entry in the attribute area: the
        // value takes all of it as the second region.
        u32 room = get_max_inline_xattr_value_size(dir, e.raw);
        __brelse(e.iloc.bh);
        e.iloc.bh = nullptr;
        bool grown = false;
        if (room > ext4_dirent_min_len(1)) {
            err = ext4_update_inline_data(h, dir, EXT4_MIN_INLINE_DATA_SIZE + room);
            if (err && err != -ENOSPC) return err;
            grown = !err;
        }
        err = inline_edit_begin(h, dir, &e);
        if (err) return err;
        if (grown && e.size[1]) {
            ext4_inline_region_extend_last(e.part[1], 0, e.size[1]);
            i_size_write(dir, ei->i_inline_size);
            ei->i_disksize = ei->i_inline_size;
        }
    }
    r = -ENOSPC;
    if (e.size[1]) {
        down_write(&ei->xattr_sem);
        r = ext4_add_dirent_to_inline(dir, e.part[1], e.size[1], name, len, i);
        up_write(&ei->xattr_sem);
    }
    err = inline_edit_end(h, dir, &e);
    if (r == -ENOSPC) return err;
    return r < 0 ? r : err ? err : 1;
}

// Removes the entry de (inside the inode record rb found by a lookup) from
// an inline directory.
int ext4_delete_inline_entry(handle_t* h, inode* dir, ext4_dirent* de, buffer_head* rb) {
    ext4_incore_inode* ei = EXT4_I(dir);
    inline_edit e;
    int err = inline_edit_begin(h, dir, &e);
    if (err) return err;
    ext4_dirent* at = nullptr;
    down_write(&ei->xattr_sem);
    int k = inline_edit_locate(&e, rb, de, &at);
    err = k < 0 ? k : ext4_generic_delete_entry(dir, at, e.part[k], e.size[k]);
    up_write(&ei->xattr_sem);
    int e2 = inline_edit_end(h, dir, &e);
    if (!err) err = e2;
    if (err && err != -ENOENT) ext4_report_errno_error(dir->i_sb, __func__, __LINE__, err);
    return err;
}

// Points the entry de (inside the inode record rb) of an inline directory
// at inode i.
int ext4_inline_set_entry(handle_t* h, inode* dir, ext4_dirent* de, buffer_head* rb, inode* i) {
    inline_edit e;
    int err = inline_edit_begin(h, dir, &e);
    if (err) return err;
    ext4_dirent* at = nullptr;
    down_write(&EXT4_I(dir)->xattr_sem);
    int k = inline_edit_locate(&e, rb, de, &at);
    if (k >= 0) {
        at->inode = cpu_to_le32((u32)i->i_number);
        at->file_type = ext4_mode_to_filetype(i->i_sb, i->i_mode);
        inode_maybe_inc_iversion(dir, false);
    }
    up_write(&EXT4_I(dir)->xattr_sem);
    err = inline_edit_end(h, dir, &e);
    return k < 0 ? k : err;
}

// The parent record of an inline directory (its first 4 bytes) now names
// parent.
int ext4_inline_dir_parent_record(handle_t* h, inode* dir, inode* parent) {
    down_write(&EXT4_I(dir)->xattr_sem);
    put_unaligned_le32((u32)parent->i_number, EXT4_I(dir)->i_data);
    up_write(&EXT4_I(dir)->xattr_sem);
    return ext4_mark_inode_dirty(h, dir);
}

// The names of an inline directory for a listing in hash order: "." and
// ".." and every entry in use whose hash is not below the start pair.
// Gives the count stored or an error.
int ext4_inlinedir_to_tree(file* f, inode* dir, ext4_hash_info* hinfo, u32 start_hash, u32 start_minor_hash,
                           int* has_inline) {
    u32 size = EXT4_I(dir)->i_inline_size;
    *has_inline = ext4_inline_data_present(dir);
    if (!*has_inline) return 0;
    char* buf = (char*)kmalloc(size, GFP_NOFS);
    if (!buf) return -ENOMEM;
    down_read(&EXT4_I(dir)->xattr_sem);
    int n = read_inline(dir, buf, size, nullptr);
    up_read(&EXT4_I(dir)->xattr_sem);
    if (n < 0) {
        kfree(buf);
        return n;
    }
    u8 dtype = ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE) ? 2 : 0;
    int count = 0;
    for (u32 pos = 0; pos < (u32)n + 20;) {
        ext4_dirent* de;
        char local[12 + 4];
        if (pos == 0 || pos == 12) {
            de = (ext4_dirent*)local;
            memset(local, 0, sizeof(local));
            de->inode = cpu_to_le32(pos ? get_unaligned_le32(buf) : (u32)dir->i_number);
            de->name_len = pos ? 2 : 1;
            de->rec_len = cpu_to_le16((u16)ext4_dirent_min_len(de->name_len));
            de->file_type = dtype;
            de->name[0] = '.';
            de->name[1] = '.';
            pos += 12;
        } else {
            u32 off = pos - 20;
            bool second = off >= EXT4_MIN_INLINE_DATA_SIZE;
            u32 base = second ? EXT4_MIN_INLINE_DATA_SIZE : EXT4_INLINE_DOTDOT_SIZE;
            u32 region = second ? (u32)n - EXT4_MIN_INLINE_DATA_SIZE : EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
            de = (ext4_dirent*)(buf + off);
            if (ext4_dirent_validate(__func__, __LINE__, dir, f, de, nullptr, buf + base, region, off - base)) break;
            pos += ext4_dirent_len_decode(de->rec_len.get(), region);
        }
        int r = ext4_htree_store_entry(f, dir, hinfo, de, start_hash, start_minor_hash);
        if (r < 0) {
            count = r;
            break;
        }
        count += r;
    }
    kfree(buf);
    return count;
}

// ---- truncation and mapping reports ----

// Cuts an inline file to its new size (already in i_size) in place: the
// value shrinks, the block array is zeroed past the end. *has_inline is 0
// when the file holds no inline data (the caller truncates blocks).
int ext4_inline_data_truncate(inode* i, int* has_inline) {
    ext4_incore_inode* ei = EXT4_I(i);
    *has_inline = 1;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_inode, 8, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    int err = 0;
    if (!ext4_inline_data_present(i)) {
        *has_inline = 0;
        goto out;
    }
    if (i->i_nlink) ext4_orphan_add(h, i);
    {
        s64 isz = i->i_size;
        spin_lock(&i->i_state_lock);
        ei->i_disksize = isz;
        spin_unlock(&i->i_state_lock);
        if (isz < ei->i_inline_size) {
            u32 keep = (u32)isz;
            if (ei->i_inline_size > EXT4_MIN_INLINE_DATA_SIZE) {
                u32 vlen = keep > EXT4_MIN_INLINE_DATA_SIZE ? keep - EXT4_MIN_INLINE_DATA_SIZE : 0;
                // The whole inline area is read; the kept part of the value
                // is stored again.
                char* value = (char*)kzalloc(EXT4_MIN_INLINE_DATA_SIZE + vlen + 1, GFP_NOFS);
                if (!value) {
                    err = -ENOMEM;
                } else {
                    err = read_inline(i, value, EXT4_MIN_INLINE_DATA_SIZE + vlen, nullptr);
                    if (err >= 0) {
                        memmove(value, value + EXT4_MIN_INLINE_DATA_SIZE, vlen);
                        err = ext4_xattr_set(i, EXT4_XATTR_INDEX_SYSTEM, "data", value, vlen, XATTR_REPLACE);
                        if (err == -ENODATA) {
                            ext4_report_inode_error(i, __func__, __LINE__, 0, EUCLEAN, "missing inline data xattr");
                            err = -EUCLEAN;
                        }
                    }
                    kfree(value);
                }
                if (!err) err = inline_refresh(i);
            }
            if (!err && keep < EXT4_MIN_INLINE_DATA_SIZE) {
                int no_expand;
                ext4_inline_write_lock(i, &no_expand);
                memset((char*)ei->i_data + keep, 0, EXT4_MIN_INLINE_DATA_SIZE - keep);
                ext4_inline_write_unlock(i, no_expand);
            }
        }
    }
    if (i->i_nlink) ext4_orphan_del(h, i);
    if (!err) {
        timespec64 now = inode_set_ctime_current(i);
        inode_set_mtime_to_ts(i, now);
        err = ext4_mark_inode_dirty(h, i);
        if (((EXT4_I(i)->i_flags & EXT4_SYNC_FL) || (i->i_sb->s_flags & SB_SYNCHRONOUS)) && ext4_handle_valid(h))
            h->h_sync = 1;
    }
out:
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// The inline contents as one mapping record: their bytes in the inode
// table block; -EAGAIN when the inode holds no inline data.
int ext4_inline_mapping_report(inode* i, iomap_extent* m) {
    down_read(&EXT4_I(i)->xattr_sem);
    int err = -EAGAIN;
    if (ext4_inline_data_present(i)) {
        ext4_iloc iloc;
        err = ext4_get_inode_loc(i, &iloc);
        if (!err) {
            m->addr = ((u64)iloc.bh->b_blocknr << i->i_sb->s_blocksize_bits) + iloc.offset +
                      offsetof(ext4_inode, i_block);
            __brelse(iloc.bh);
            m->offset = 0;
            m->length = (u64)min((s64)EXT4_I(i)->i_inline_size, i_size_read(i));
            m->type = MAP_INLINE;
            m->flags = 0;
            m->device = (bdev*)i->i_sb->s_bdev;
        }
    }
    up_read(&EXT4_I(i)->xattr_sem);
    return err;
}
