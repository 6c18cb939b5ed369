// Inline data: small files, directories and symbolic links keep their
// contents inside the inode record, the first 60 bytes in the block array
// and the rest in the value of the in-inode attribute "system.data".
// Inline contents are read (files through folio 0, directories by readdir
// and lookup, links by their target); anything that changes an inline
// inode first moves its contents into a block of their own.
#include <orvex/errno.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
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
xattr_entry_disk* find_data_entry(inode* i, u8* raw, u8** value, int* err) {
    u32 isz = EXT4_SB(i->i_sb)->s_inode_size, used = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
    *err = 0;
    if (isz < used + 4 + 4) return nullptr;
    u8* area = raw + used;
    if (get_unaligned_le32(area) != EXT4_XATTR_MAGIC_IBODY) return nullptr;
    u8 *first = area + 4, *end = raw + isz;
    for (u8* p = first; p + 4 <= end && get_unaligned_le32(p) != 0;) {
        auto* e = (xattr_entry_disk*)p;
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
        xattr_entry_disk* e = find_data_entry(i, raw, &value, &err);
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

int inline_dir_regions(inode* dir, inline_regions* r) {
    ext4_iloc iloc;
    int err = ext4_get_inode_loc(dir, &iloc);
    if (err) return err;
    u8* raw = (u8*)ext4_raw_inode(&iloc);
    r->bh = iloc.bh;
    r->part[0] = (char*)raw + offsetof(ext4_inode, i_block) + EXT4_INLINE_DOTDOT_SIZE;
    r->size[0] = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    u8* value = nullptr;
    xattr_entry_disk* e = find_data_entry(dir, raw, &value, &err);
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
    xattr_entry_disk* e = find_data_entry(i, (u8*)raw_inode, &value, &err);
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
    // Inline directories never change in place (they become block
    // directories first), so a position stays on an entry boundary.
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
int ext4_destroy_inline_data_nolock(handle_t* h, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = ext4_xattr_set_item(i, EXT4_XATTR_INDEX_SYSTEM, "data", nullptr, 0, 0);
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

// Moves an inline inode's contents into block 0 of its own (a directory:
// a one-block directory with "." and ".."), before anything changes it.
int ext4_convert_inline_data(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_inline_data_present(i)) return 0;
    super_block* sb = i->i_sb;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, 32, 8);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    down_write(&ei->xattr_sem);
    int err = 0;
    char* old = nullptr;
    u32 n = 0;
    if (!ext4_inline_data_present(i)) goto out;
    n = ei->i_inline_size;
    old = (char*)kmalloc(max(n, (u32)sb->s_blocksize), GFP_NOFS);
    if (!old) {
        err = -ENOMEM;
        goto out;
    }
    err = read_inline(i, old, n, nullptr);
    if (err < 0) goto out;
    n = (u32)err;
    if (!S_ISDIR(i->i_mode)) n = (u32)min((s64)n, i->i_size);
    up_write(&ei->xattr_sem);
    err = ext4_destroy_inline_data_nolock(h, i);
    down_write(&ei->xattr_sem);
    if (err) goto out;
    if (!S_ISDIR(i->i_mode) && n) {
        // File data reaches the disk before the commit that maps it.
        ext4_map_request map = {};
        map.m_lblk = 0;
        map.m_len = 1;
        int r = ext4_map_blocks(h, i, &map, EXT4_GET_BLOCKS_CREATE);
        if (r <= 0) {
            err = r ? r : -ENOSPC;
            goto out;
        }
        buffer_head* bh = bdev_getblk((bdev*)sb->s_bdev, map.m_pblk, (unsigned)sb->s_blocksize, GFP_NOFS);
        if (!bh) {
            err = -ENOMEM;
            goto out;
        }
        bh_lock(bh);
        memset(bh->b_bytes, 0, sb->s_blocksize);
        memcpy(bh->b_bytes, old, n);
        __atomic_fetch_or(&bh->b_state, BS_UPTODATE | BS_DIRTY, __ATOMIC_SEQ_CST);
        unlock_buffer(bh);
        err = __sync_dirty_buffer(bh, REQ_SYNC);
        __brelse(bh);
    }
    if (S_ISDIR(i->i_mode)) {
        buffer_head* bh = ext4_getblk(h, i, 0, EXT4_GET_BLOCKS_CREATE);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            goto out;
        }
        char* blk = (char*)kmalloc(sb->s_blocksize, GFP_NOFS);
        if (!blk) {
            __brelse(bh);
            err = -ENOMEM;
            goto out;
        }
        build_dir_block(i, old, n, blk);
        bh_lock(bh);
        memcpy(bh->b_bytes, blk, sb->s_blocksize);
        __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        unlock_buffer(bh);
        kfree(blk);
        err = ext4_dirblock_write(h, i, bh);
        i_size_write(i, (s64)sb->s_blocksize);
        ei->i_disksize = (s64)sb->s_blocksize;
        __brelse(bh);
    }
    if (!err) err = ext4_mark_inode_dirty(h, i);
out:
    up_write(&ei->xattr_sem);
    kfree(old);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err || err > 0) err = e2;
    return err;
}

// ---- writing small files inline ----

namespace {

// A regular file that holds no data yet takes its first bytes inline: an
// empty "data" attribute in the inode and the block array for the bytes.
int ext4_create_inline_data(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = ext4_xattr_set_item(i, EXT4_XATTR_INDEX_SYSTEM, "data", "", 0, XATTR_CREATE);
    if (err) return err;
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, 2, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    down_write(&ei->i_data_sem);
    memset(ei->i_data, 0, sizeof(ei->i_data));
    __atomic_fetch_and(&ei->i_flags, ~(unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&ei->i_flags, (unsigned long)EXT4_INLINE_DATA_FL, __ATOMIC_SEQ_CST);
    up_write(&ei->i_data_sem);
    ext4_iloc iloc;
    err = ext4_get_inode_loc(i, &iloc);
    if (!err) {
        err = ext4_find_inline_data_nolock(i, ext4_raw_inode(&iloc));
        __brelse(iloc.bh);
        if (!err && !ei->i_inline_off) err = -EIO;
    }
    int e2 = ext4_mark_inode_dirty(h, i);
    if (!err) err = e2;
    e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

}  // namespace

// The start of a write to a regular file that is (or may become) inline: 1
// with folio 0 locked and filled from the inode when [pos, pos+len) fits in
// the block array; 0 when the write goes to blocks, the inline contents
// having moved there first; or an error.
int ext4_inline_write_begin(inode* i, page_cache_mapping* m, s64 pos, unsigned len, folio** out) {
    bool present = ext4_inline_data_present(i);
    if (!S_ISREG(i->i_mode) || (!present && !ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)))
        return ext4_convert_inline_data(i);
    if (pos + len > EXT4_MIN_INLINE_DATA_SIZE || (!present && i->i_size)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return ext4_convert_inline_data(i);
    }
    if (!present) {
        int err = ext4_create_inline_data(i);
        if (err == -ENOSPC || err == -EEXIST) {
            // No room in the inode: the file goes to blocks.
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
            return 0;
        }
        if (err) return err;
    }
    folio* f = __filemap_get_folio(m, 0, PCF_WRITEBEGIN, mapping_gfp_mask(m));
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    if (!folio_test_uptodate(f)) {
        int err = ext4_read_inline_folio(i, f);
        if (err) {
            folio_unlock(f);
            folio_put(f);
            return err;
        }
    }
    *out = f;
    return 1;
}

// The copied bytes go into the inode's block array; the folio stays clean.
int ext4_inline_write_end(inode* i, s64 pos, unsigned copied, folio* f) {
    ext4_incore_inode* ei = EXT4_I(i);
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_write_page, 2, 0);
    if (IS_ERR(h)) {
        folio_unlock(f);
        folio_put(f);
        return (int)PTR_ERR(h);
    }
    down_write(&ei->xattr_sem);
    memcpy((char*)ei->i_data + pos, (char*)folio_address(f) + pos, copied);
    up_write(&ei->xattr_sem);
    s64 last = pos + copied;
    if (last > i->i_size) i_size_write(i, last);
    spin_lock(&i->i_state_lock);
    if (last > ei->i_disksize) ei->i_disksize = last;
    spin_unlock(&i->i_state_lock);
    folio_unlock(f);
    folio_put(f);
    int err = ext4_mark_inode_dirty(h, i);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    if (!err) err = e2;
    return err ? err : (int)copied;
}

// ---- small directories inline ----

// A new directory keeps its entries in the inode: its parent's number in
// the first 4 bytes of the block array and one unused entry over the
// other 56. Fails (the caller makes a block directory) when the inode has
// no room for the "data" attribute.
int ext4_inline_dir_create(handle_t* h, inode* dir, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = ext4_xattr_set_item(i, EXT4_XATTR_INDEX_SYSTEM, "data", "", 0, XATTR_CREATE);
    if (err) return err;
    down_write(&ei->i_data_sem);
    memset(ei->i_data, 0, sizeof(ei->i_data));
    put_unaligned_le32((u32)dir->i_number, ei->i_data);
    auto* de = (ext4_dirent*)((char*)ei->i_data + EXT4_INLINE_DOTDOT_SIZE);
    de->rec_len = cpu_to_le16((u16)(EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE));
    __atomic_fetch_and(&ei->i_flags, ~(unsigned long)EXT4_EXTENTS_FL, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&ei->i_flags, (unsigned long)EXT4_INLINE_DATA_FL, __ATOMIC_SEQ_CST);
    up_write(&ei->i_data_sem);
    i_size_write(i, EXT4_MIN_INLINE_DATA_SIZE);
    ei->i_disksize = EXT4_MIN_INLINE_DATA_SIZE;
    set_nlink(i, 2);
    err = ext4_mark_inode_dirty(h, i);
    if (err) return err;
    ext4_iloc iloc;
    err = ext4_get_inode_loc(i, &iloc);
    if (err) return err;
    err = ext4_find_inline_data_nolock(i, ext4_raw_inode(&iloc));
    __brelse(iloc.bh);
    if (!err && !ei->i_inline_off) err = -EIO;
    return err;
}

// Enters name for i in the block array of an inline directory: 1 when it
// fit, 0 when there is no room (the directory must become a block one).
int ext4_try_add_inline_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i) {
    ext4_incore_inode* ei = EXT4_I(dir);
    char* base = (char*)ei->i_data + EXT4_INLINE_DOTDOT_SIZE;
    u32 region = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE, need = ext4_dirent_min_len(len);
    down_write(&ei->xattr_sem);
    ext4_dirent* slot = nullptr;
    for (u32 off = 0; off + 8 <= region;) {
        auto* de = (ext4_dirent*)(base + off);
        u32 rl = ext4_dirent_len_decode(de->rec_len.get(), region);
        if (rl < 8 || off + rl > region) break;
        u32 used = de->inode.get() ? ext4_dirent_min_len(de->name_len) : 0;
        if (rl >= used + need) {
            if (used) {
                // The entry keeps what it uses; the rest becomes the new one.
                de->rec_len = cpu_to_le16((u16)used);
                slot = (ext4_dirent*)((char*)de + used);
                slot->rec_len = cpu_to_le16((u16)(rl - used));
            } else {
                slot = de;
            }
            break;
        }
        off += rl;
    }
    if (slot) {
        slot->inode = cpu_to_le32((u32)i->i_number);
        slot->name_len = (u8)len;
        slot->file_type = ext4_mode_to_filetype(dir->i_sb, i->i_mode);
        memcpy(slot->name, name, len);
    }
    up_write(&ei->xattr_sem);
    if (!slot) return 0;
    int err = ext4_mark_inode_dirty(h, dir);
    return err ? err : 1;
}
