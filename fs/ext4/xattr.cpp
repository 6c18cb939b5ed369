// Extended attributes: the area after the inode's extra fields and one
// attribute block per inode (shared between inodes by reference count, so
// copied before a change when others use it). A change gathers every
// attribute of the inode, applies itself, and lays them out again: as many
// as fit inside the inode, the rest in the block.
#include <orvex/capability.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/mbcache.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

#define EXT4_XATTR_MAGIC 0xEA020000u
#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_SECURITY 6
#define EXT4_XATTR_REFCOUNT_MAX 1024

namespace {

struct xattr_header_disk {
    le32 h_magic;
    le32 h_refcount;
    le32 h_blocks;
    le32 h_hash;
    le32 h_checksum;
    le32 h_reserved[3];
};
static_assert(sizeof(xattr_header_disk) == 32);

u32 entry_len(u32 name_len) { return (name_len + 16 + 3) & ~3u; }
u32 value_len(u32 size) { return (size + 3) & ~3u; }

// One attribute in memory.
struct xattr_item {
    u8 index;
    u8 name_len;
    char name[256];
    u32 size;
    u8* value;
};

struct xattr_set {
    xattr_item* items;
    int n, cap;
};

void set_free(xattr_set* s) {
    for (int k = 0; k < s->n; k++) kfree(s->items[k].value);
    kfree(s->items);
    s->items = nullptr;
    s->n = s->cap = 0;
}

int set_add(xattr_set* s, u8 index, const char* name, u32 name_len, const void* value, u32 size) {
    if (s->n == s->cap) {
        int cap = s->cap ? 2 * s->cap : 8;
        auto* more = (xattr_item*)kmalloc(sizeof(xattr_item) * cap, GFP_NOFS);
        if (!more) return -ENOMEM;
        if (s->n) memcpy(more, s->items, sizeof(xattr_item) * s->n);
        kfree(s->items);
        s->items = more;
        s->cap = cap;
    }
    xattr_item* it = &s->items[s->n];
    it->index = index;
    it->name_len = (u8)name_len;
    memcpy(it->name, name, name_len);
    it->name[name_len] = 0;
    it->size = size;
    it->value = (u8*)kmalloc(size ? size : 1, GFP_NOFS);
    if (!it->value) return -ENOMEM;
    memcpy(it->value, value, size);
    s->n++;
    return 0;
}

}  // namespace

// The hash of an entry: its name, then its value's words.
u32 ext4_xattr_entry_hash(const char* name, u32 name_len, const void* value, u32 size) {
    u32 hash = 0;
    for (u32 k = 0; k < name_len; k++) hash = (hash << 5) ^ (hash >> 27) ^ (u32)(signed char)name[k];
    const u8* v = (const u8*)value;
    for (u32 k = 0; k < value_len(size) / 4; k++) {
        u32 w = 0;
        for (u32 b = 0; b < 4; b++) w |= (u32)(4 * k + b < size ? v[4 * k + b] : 0) << (8 * b);
        hash = (hash << 16) ^ (hash >> 16) ^ w;
    }
    return hash;
}

namespace {

// Reads the entries of an area (entries from first, values from base).
int area_read(inode* i, xattr_set* s, u8* first, u8* end, u8* base, u32 value_room) {
    for (u8* p = first; p + 4 <= end && get_unaligned_le32(p) != 0;) {
        auto* e = (xattr_entry_disk*)p;
        u32 el = entry_len(e->e_name_len);
        if (p + el > end) return -EUCLEAN;
        u32 offs = e->e_value_offs.get(), size = e->e_value_size.get();
        if (e->e_value_inum.get()) {
            // Values in attribute inodes are not read here.
            ext4_warning_inode(i, "attribute value in inode %u skipped", e->e_value_inum.get());
        } else {
            if (offs + size > value_room) return -EUCLEAN;
            int err = set_add(s, e->e_name_index, e->e_name, e->e_name_len, base + offs, size);
            if (err) return err;
        }
        p += el;
    }
    return 0;
}

u32 inode_area_size(inode* i) {
    u32 isz = EXT4_SB(i->i_sb)->s_inode_size;
    u32 used = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
    return isz > used + 4 ? isz - used - 4 : 0;
}

u32 xattr_block_csum(inode* i, u64 block, u8* data) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u8 le[8];
    put_unaligned_le32((u32)block, le);
    put_unaligned_le32((u32)(block >> 32), le + 4);
    auto* hdr = (xattr_header_disk*)data;
    u32 saved = hdr->h_checksum.get();
    hdr->h_checksum = cpu_to_le32(0);
    u32 c = crc32c(sbi->s_csum_seed, le, 8);
    c = crc32c(c, data, i->i_sb->s_blocksize);
    hdr->h_checksum = cpu_to_le32(saved);
    return c;
}

// Gathers every attribute of the inode.
int ext4_xattr_gather(inode* i, xattr_set* s) {
    ext4_incore_inode* ei = EXT4_I(i);
    int err = 0;
    if (inode_area_size(i)) {
        ext4_iloc iloc;
        err = ext4_get_inode_loc(i, &iloc);
        if (err) return err;
        u8* raw = (u8*)ext4_raw_inode(&iloc);
        u8* area = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
        u32 room = inode_area_size(i);
        if (get_unaligned_le32(area) == EXT4_XATTR_MAGIC) err = area_read(i, s, area + 4, area + 4 + room, area + 4, room);
        __brelse(iloc.bh);
        if (err) return err;
    }
    if (ei->i_file_acl) {
        buffer_head* bh = ext4_meta_bread(i->i_sb, ei->i_file_acl, REQ_META);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        auto* hdr = (xattr_header_disk*)bh->b_bytes;
        u32 bs = (u32)i->i_sb->s_blocksize;
        if (hdr->h_magic.get() != EXT4_XATTR_MAGIC || hdr->h_blocks.get() != 1) {
            ext4_error_inode(i, ei->i_file_acl, EUCLEAN, "bad block %llu", (unsigned long long)ei->i_file_acl);
            err = -EUCLEAN;
        } else if (ext4_has_metadata_csum(i->i_sb) &&
                   hdr->h_checksum.get() != xattr_block_csum(i, ei->i_file_acl, (u8*)bh->b_bytes)) {
            ext4_error_inode(i, ei->i_file_acl, EBADMSG, "bad block %llu", (unsigned long long)ei->i_file_acl);
            err = -EBADMSG;
        } else {
            err = area_read(i, s, (u8*)bh->b_bytes + 32, (u8*)bh->b_bytes + bs, (u8*)bh->b_bytes, bs);
            if (!err) ext4_xattr_block_cache_insert(i->i_sb, hdr->h_hash.get(), ei->i_file_acl, hdr->h_refcount.get());
        }
        __brelse(bh);
    }
    return err;
}

int find_item(xattr_set* s, u8 index, const char* name, u32 len) {
    for (int k = 0; k < s->n; k++)
        if (s->items[k].index == index && s->items[k].name_len == len && !memcmp(s->items[k].name, name, len))
            return k;
    return -1;
}

// Writes entries and values of items [from, to) into an area; the values
// grow down from value_end, offsets counted from base.
void area_write(xattr_set* s, int* order, int from, int to, u8* first, u8* base, u8* value_end) {
    u8* p = first;
    u8* v = value_end;
    for (int k = from; k < to; k++) {
        xattr_item* it = &s->items[order[k]];
        auto* e = (xattr_entry_disk*)p;
        v -= value_len(it->size);
        memset(v, 0, value_len(it->size));
        memcpy(v, it->value, it->size);
        e->e_name_len = it->name_len;
        e->e_name_index = it->index;
        e->e_value_offs = cpu_to_le16((u16)(it->size ? v - base : 0));
        e->e_value_inum = cpu_to_le32(0);
        e->e_value_size = cpu_to_le32(it->size);
        e->e_hash = cpu_to_le32(ext4_xattr_entry_hash(it->name, it->name_len, it->value, it->size));
        memset(e->e_name, 0, entry_len(it->name_len) - 16);
        memcpy(e->e_name, it->name, it->name_len);
        p += entry_len(it->name_len);
    }
    put_unaligned_le32(0, p);
}

}  // namespace

// ---- sharing attribute blocks ----

// Blocks are found by their hash; a block at the reference limit is kept
// out of reach.
void ext4_xattr_block_cache_insert(super_block* sb, u32 hash, u64 block, u32 refs) {
    mbcache* c = EXT4_SB(sb)->s_ea_block_cache;
    if (!c || !hash) return;
    mbcache_entry_add(c, GFP_NOFS, hash, block, refs < EXT4_XATTR_REFCOUNT_MAX);
}

void ext4_ea_block_cache_release(ext4_mount_info* sbi) {
    if (sbi->s_ea_block_cache) mbcache_destroy(sbi->s_ea_block_cache);
    sbi->s_ea_block_cache = nullptr;
}

// A block back below the reference limit is offered again.
void ext4_xattr_block_cache_reusable(super_block* sb, u32 hash, u64 block) {
    mbcache* c = EXT4_SB(sb)->s_ea_block_cache;
    if (!c) return;
    mbcache_entry* e = mbcache_entry_get(c, hash, block);
    if (!e) return;
    e->e_flags |= MBE_REUSABLE;
    mbcache_entry_put(c, e);
}

void ext4_xattr_block_cache_forget(super_block* sb, u32 hash, u64 block) {
    mbcache* c = EXT4_SB(sb)->s_ea_block_cache;
    if (!c) return;
    for (;;) {
        mbcache_entry* e = mbcache_entry_remove(c, hash, block);
        if (!e) return;
        mbcache_entry_wait_unused(e);
        mbcache_entry_put(c, e);
    }
}

// Locks an attribute block and gives its reference count. A block this
// inode alone uses leaves the cache first: no one may start sharing a
// block that changes or goes.
static u32 xattr_block_lock_refs(super_block* sb, buffer_head* bh, u64 block) {
    auto* hdr = (xattr_header_disk*)bh->b_bytes;
    bh_lock(bh);
    u32 refs = hdr->h_refcount.get();
    if (refs <= 1) {
        unlock_buffer(bh);
        ext4_xattr_block_cache_forget(sb, hdr->h_hash.get(), block);
        bh_lock(bh);
        refs = hdr->h_refcount.get();
    }
    return refs;
}

// A cached block other than skip with the entries of img: it gains a
// reference under the handle and comes back with write access, else null.
buffer_head* ext4_xattr_block_cache_find(handle_t* h, inode* i, const u8* img, u32 hash, u64 skip) {
    super_block* sb = i->i_sb;
    mbcache* c = EXT4_SB(sb)->s_ea_block_cache;
    if (!c || !hash) return nullptr;
    u32 bs = (u32)sb->s_blocksize;
    for (mbcache_entry* e = mbcache_entry_find_first(c, hash); e; e = mbcache_entry_find_next(c, e)) {
        u64 block = e->e_value;
        if (block == skip) continue;
        buffer_head* bh = ext4_meta_bread(sb, block, REQ_META);
        if (IS_ERR(bh)) continue;
        auto* hdr = (xattr_header_disk*)bh->b_bytes;
        if (hdr->h_magic.get() != EXT4_XATTR_MAGIC || hdr->h_blocks.get() != 1 || hdr->h_hash.get() != hash ||
            memcmp((u8*)bh->b_bytes + 32, img + 32, bs - 32)) {
            __brelse(bh);
            continue;
        }
        int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
        if (err) {
            __brelse(bh);
            mbcache_entry_put(c, e);
            return (buffer_head*)ERR_PTR(err);
        }
        bh_lock(bh);
        u32 refs = hdr->h_refcount.get();
        if (refs < 1 || refs >= EXT4_XATTR_REFCOUNT_MAX) {
            unlock_buffer(bh);
            __brelse(bh);
            continue;
        }
        hdr->h_refcount = cpu_to_le32(refs + 1);
        if (ext4_has_metadata_csum(sb)) hdr->h_checksum = cpu_to_le32(xattr_block_csum(i, block, (u8*)bh->b_bytes));
        unlock_buffer(bh);
        if (refs + 1 >= EXT4_XATTR_REFCOUNT_MAX) e->e_flags &= ~MBE_REUSABLE;
        mbcache_entry_put(c, e);
        return bh;
    }
    return nullptr;
}

namespace {

// Lays the attributes out again: the inode's area first, the rest in a
// block of the inode's own or one shared with inodes holding the same.
int ext4_xattr_store(handle_t* h, inode* i, xattr_set* s) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    u32 bs = (u32)sb->s_blocksize;
    int* order = (int*)kmalloc(sizeof(int) * (s->n + 1), GFP_NOFS);
    if (!order) return -ENOMEM;
    // Block entries go sorted by index, name length and name.
    for (int k = 0; k < s->n; k++) order[k] = k;
    for (int a = 1; a < s->n; a++) {
        int v = order[a], b = a;
        auto less = [&](int x, int y) {
            xattr_item *p = &s->items[x], *q = &s->items[y];
            if (p->index != q->index) return p->index < q->index;
            if (p->name_len != q->name_len) return p->name_len < q->name_len;
            return memcmp(p->name, q->name, p->name_len) < 0;
        };
        while (b > 0 && less(v, order[b - 1])) {
            order[b] = order[b - 1];
            b--;
        }
        order[b] = v;
    }
    u32 room = inode_area_size(i), used = 4;
    int in_inode = 0;
    while (in_inode < s->n) {
        xattr_item* it = &s->items[order[in_inode]];
        u32 need = entry_len(it->name_len) + value_len(it->size);
        if (used + need > room) break;
        used += need;
        in_inode++;
    }
    u32 block_used = 32 + 4;
    for (int k = in_inode; k < s->n; k++) {
        xattr_item* it = &s->items[order[k]];
        block_used += entry_len(it->name_len) + value_len(it->size);
    }
    int err = 0;
    if (in_inode < s->n && block_used > bs) {
        kfree(order);
        return -ENOSPC;
    }
    // The inode's area.
    if (room) {
        ext4_iloc iloc;
        err = ext4_reserve_inode_write(h, i, &iloc);
        if (err) goto out;
        u8* area = (u8*)ext4_raw_inode(&iloc) + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
        memset(area, 0, room + 4);
        if (in_inode) {
            put_unaligned_le32(EXT4_XATTR_MAGIC, area);
            area_write(s, order, 0, in_inode, area + 4, area + 4, area + 4 + room);
            ext4_set_inode_state(i, EXT4_STATE_XATTR);
        } else {
            ext4_clear_inode_state(i, EXT4_STATE_XATTR);
        }
        err = ext4_mark_iloc_dirty(h, i, &iloc);
        if (err) goto out;
    }
    {
        // The block's new image; an identical block another inode uses is
        // shared instead (found through the block cache by its hash).
        // The old one is rewritten in place when only this inode uses it,
        // else it loses a reference.
        u64 old = ei->i_file_acl, nb = 0;
        bool want_block = in_inode < s->n;
        u8* img = nullptr;
        u32 hash = 0;
        if (want_block) {
            img = (u8*)kzalloc(bs, GFP_NOFS);
            if (!img) {
                err = -ENOMEM;
                goto out;
            }
            auto* hdr = (xattr_header_disk*)img;
            hdr->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
            hdr->h_refcount = cpu_to_le32(1);
            hdr->h_blocks = cpu_to_le32(1);
            area_write(s, order, in_inode, s->n, img + 32, img, img + bs);
            for (u8* p = img + 32; get_unaligned_le32(p) != 0; p += entry_len(p[0])) {
                u32 eh = ((xattr_entry_disk*)p)->e_hash.get();
                if (!eh) {
                    hash = 0;
                    break;
                }
                hash = (hash << 16) ^ (hash >> 16) ^ eh;
            }
            hdr->h_hash = cpu_to_le32(hash);
        }
        buffer_head* bh = nullptr;
        buffer_head* shared = want_block ? ext4_xattr_block_cache_find(h, i, img, hash, old) : nullptr;
        if (IS_ERR(shared)) {
            err = (int)PTR_ERR(shared);
            kfree(img);
            goto out;
        }
        if (old) {
            buffer_head* obh = ext4_meta_bread(sb, old, REQ_META);
            if (IS_ERR(obh)) {
                err = (int)PTR_ERR(obh);
                if (shared) __brelse(shared);
                kfree(img);
                goto out;
            }
            auto* ohdr = (xattr_header_disk*)obh->b_bytes;
            err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, obh, 0);
            if (err) {
                __brelse(obh);
                if (shared) __brelse(shared);
                kfree(img);
                goto out;
            }
            u32 refs = xattr_block_lock_refs(sb, obh, old);
            if (refs <= 1 && want_block && !shared) {
                unlock_buffer(obh);
                nb = old;
                bh = obh;
            } else if (refs <= 1) {
                // The inode leaves the block: it goes.
                unlock_buffer(obh);
                __brelse(obh);
                ei->i_file_acl = 0;
                err = ext4_free_blocks(h, i, old, 1, EXT4_FREE_BLOCKS_METADATA);
                if (!err && !want_block) err = ext4_mark_inode_dirty(h, i);
            } else {
                ohdr->h_refcount = cpu_to_le32(refs - 1);
                if (ext4_has_metadata_csum(sb)) ohdr->h_checksum = cpu_to_le32(xattr_block_csum(i, old, (u8*)obh->b_bytes));
                unlock_buffer(obh);
                if (refs - 1 == EXT4_XATTR_REFCOUNT_MAX - 1) ext4_xattr_block_cache_reusable(sb, ohdr->h_hash.get(), old);
                err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, obh);
                __brelse(obh);
                // The shared block no longer counts for this inode.
                spin_lock(&i->i_state_lock);
                u64 sectors = (u64)bs >> 9;
                i->i_block_count = i->i_block_count > sectors ? i->i_block_count - sectors : 0;
                spin_unlock(&i->i_state_lock);
                ei->i_file_acl = 0;
                if (!err && !want_block) err = ext4_mark_inode_dirty(h, i);
            }
            if (err) {
                if (bh) __brelse(bh);
                if (shared) __brelse(shared);
                kfree(img);
                goto out;
            }
        }
        if (shared) {
            spin_lock(&i->i_state_lock);
            i->i_block_count += (u64)bs >> 9;
            spin_unlock(&i->i_state_lock);
            ei->i_file_acl = shared->b_blocknr;
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, shared);
            __brelse(shared);
            int e2 = ext4_mark_inode_dirty(h, i);
            if (!err) err = e2;
        } else if (want_block) {
            if (!bh) {
                u64 goal = ext4_group_first_block_no(sb, ei->i_block_group);
                u32 count = 1;
                nb = ext4_new_blocks(h, i, goal, &count, &err);
                if (nb) bh = bdev_getblk((bdev*)sb->s_bdev, nb, bs, GFP_NOFS);
                if (nb && !bh) {
                    ext4_free_blocks(h, i, nb, 1, EXT4_FREE_BLOCKS_METADATA);
                    err = -ENOMEM;
                }
                if (bh) {
                    bh_lock(bh);
                    err = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
                    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
                    unlock_buffer(bh);
                    if (err) {
                        __brelse(bh);
                        bh = nullptr;
                        ext4_free_blocks(h, i, nb, 1, EXT4_FREE_BLOCKS_METADATA);
                    }
                }
            }
            if (bh) {
                u8* data = (u8*)bh->b_bytes;
                memcpy(data, img, bs);
                auto* hdr = (xattr_header_disk*)data;
                if (ext4_has_metadata_csum(sb)) hdr->h_checksum = cpu_to_le32(xattr_block_csum(i, nb, data));
                set_buffer_verified(bh);
                err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
                __brelse(bh);
                ei->i_file_acl = nb;
                int e2 = ext4_mark_inode_dirty(h, i);
                if (!err) err = e2;
                if (!err) ext4_xattr_block_cache_insert(sb, hash, nb, 1);
            }
        }
        kfree(img);
    }
out:
    kfree(order);
    return err;
}

}  // namespace

int ext4_xattr_get_item(inode* i, u8 index, const char* name, void* buf, size_t size) {
    u32 len = (u32)strlen(name);
    if (len > 255) return -ERANGE;
    xattr_set s = {};
    down_read(&EXT4_I(i)->xattr_sem);
    int err = ext4_xattr_gather(i, &s);
    up_read(&EXT4_I(i)->xattr_sem);
    if (!err) {
        int k = find_item(&s, index, name, len);
        if (k < 0) {
            err = -ENODATA;
        } else {
            err = (int)s.items[k].size;
            if (buf) {
                if (size < s.items[k].size) err = -ERANGE;
                else memcpy(buf, s.items[k].value, s.items[k].size);
            }
        }
    }
    set_free(&s);
    return err;
}

int ext4_xattr_set_item(inode* i, u8 index, const char* name, const void* value, size_t size, int flags) {
    u32 len = (u32)strlen(name);
    if (len > 255) return -ERANGE;
    if (size > i->i_sb->s_blocksize - 32 - 4 - entry_len(len)) return -ENOSPC;
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    // Other attributes may not push the inline contents out of the inode.
    if (index != 7 && ext4_inline_data_present(i)) {
        err = ext4_convert_inline_data(i);
        if (err) return err;
    }
    handle_t* h = ext4_handle_begin_inode(i, __LINE__, ext4_op_xattr, 24, 8);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    ext4_fc_disqualify(i->i_sb, EXT4_FC_REASON_XATTR, h);
    xattr_set s = {};
    down_write(&EXT4_I(i)->xattr_sem);
    err = ext4_xattr_gather(i, &s);
    if (!err) {
        int k = find_item(&s, index, name, len);
        if (k >= 0 && (flags & XATTR_CREATE)) err = -EEXIST;
        else if (k < 0 && ((flags & XATTR_REPLACE) || !value)) err = -ENODATA;
        if (!err && k >= 0) {
            kfree(s.items[k].value);
            s.items[k] = s.items[s.n - 1];
            s.n--;
        }
        if (!err && value) err = set_add(&s, index, name, len, value, (u32)size);
        if (!err) err = ext4_xattr_store(h, i, &s);
    }
    up_write(&EXT4_I(i)->xattr_sem);
    set_free(&s);
    if (!err) {
        inode_set_ctime_current(i);
        err = ext4_mark_inode_dirty(h, i);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

namespace {

int user_get(const xattr_prefix_handler* hd, dentry*, inode* i, const char* name, void* buf, size_t size) {
    if (hd->flags == EXT4_XATTR_INDEX_USER && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_get_item(i, (u8)hd->flags, name, buf, size);
}

int user_set(const xattr_prefix_handler* hd, dentry*, inode* i, const char* name, const void* value, size_t size,
             int flags) {
    if (hd->flags == EXT4_XATTR_INDEX_USER && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_set_item(i, (u8)hd->flags, name, value, size, flags);
}

bool user_list(dentry* d) { return test_opt(d->d_super, EXT4_MOUNT_XATTR_USER); }
bool always_list(dentry*) { return true; }

const xattr_prefix_handler ext4_user_handler = {nullptr, "user.", EXT4_XATTR_INDEX_USER, user_list, user_get,
                                                user_set};
const xattr_prefix_handler ext4_trusted_handler = {nullptr, "trusted.", EXT4_XATTR_INDEX_TRUSTED, always_list,
                                                   user_get, user_set};
const xattr_prefix_handler ext4_security_handler = {nullptr, "security.", EXT4_XATTR_INDEX_SECURITY, always_list,
                                                    user_get, user_set};

const char* index_prefix(u8 index) {
    switch (index) {
    case EXT4_XATTR_INDEX_USER: return "user.";
    case EXT4_XATTR_INDEX_TRUSTED: return "trusted.";
    case EXT4_XATTR_INDEX_SECURITY: return "security.";
    }
    return nullptr;
}

}  // namespace

const xattr_prefix_handler* const ext4_xattr_handlers[] = {&ext4_user_handler, &ext4_trusted_handler,
                                                            &ext4_security_handler, nullptr};

long ext4_listxattr(dentry* d, char* list, size_t size) {
    inode* i = d_inode(d);
    xattr_set s = {};
    down_read(&EXT4_I(i)->xattr_sem);
    int err = ext4_xattr_gather(i, &s);
    up_read(&EXT4_I(i)->xattr_sem);
    long total = 0;
    for (int k = 0; !err && k < s.n; k++) {
        const char* prefix = index_prefix(s.items[k].index);
        if (s.items[k].index == EXT4_XATTR_INDEX_POSIX_ACL_ACCESS || s.items[k].index == EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT)
            prefix = (d->d_super->s_flags & SB_POSIXACL) && !s.items[k].name_len
                         ? (s.items[k].index == EXT4_XATTR_INDEX_POSIX_ACL_ACCESS ? "system.posix_acl_access"
                                                                                  : "system.posix_acl_default")
                         : nullptr;
        if (!prefix) continue;
        if (s.items[k].index == EXT4_XATTR_INDEX_USER && !test_opt(d->d_super, EXT4_MOUNT_XATTR_USER)) continue;
        if (s.items[k].index == EXT4_XATTR_INDEX_TRUSTED && !capable(CAP_SYS_ADMIN)) continue;
        size_t pl = strlen(prefix), n = pl + s.items[k].name_len + 1;
        if (list) {
            if ((size_t)total + n > size) {
                err = -ERANGE;
                break;
            }
            memcpy(list + total, prefix, pl);
            memcpy(list + total + pl, s.items[k].name, s.items[k].name_len);
            list[total + n - 1] = 0;
        }
        total += (long)n;
    }
    set_free(&s);
    return err ? err : total;
}

// An evicted inode's attribute block loses its reference, and goes with
// the last one.
int ext4_xattr_release_block(handle_t* h, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_file_acl) return 0;
    super_block* sb = i->i_sb;
    buffer_head* bh = ext4_meta_bread(sb, ei->i_file_acl, REQ_META);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (err) {
        __brelse(bh);
        return err;
    }
    auto* hdr = (xattr_header_disk*)bh->b_bytes;
    u64 block = ei->i_file_acl;
    u32 refs = xattr_block_lock_refs(sb, bh, block);
    unlock_buffer(bh);
    if (refs <= 1) {
        __brelse(bh);
        err = ext4_free_blocks(h, i, block, 1, EXT4_FREE_BLOCKS_METADATA);
    } else {
        bh_lock(bh);
        refs = hdr->h_refcount.get();
        hdr->h_refcount = cpu_to_le32(refs - 1);
        if (ext4_has_metadata_csum(sb)) hdr->h_checksum = cpu_to_le32(xattr_block_csum(i, block, (u8*)bh->b_bytes));
        unlock_buffer(bh);
        if (refs - 1 == EXT4_XATTR_REFCOUNT_MAX - 1) ext4_xattr_block_cache_reusable(sb, hdr->h_hash.get(), block);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
        __brelse(bh);
    }
    ei->i_file_acl = 0;
    return err;
}
