// Extended attributes: the area after the inode's extra fields and one
// attribute block per inode (shared between inodes by reference count, so
// copied before a change when others use it), and attribute inodes that
// hold one large value each, shared by value hash and reference-counted
// by the entries that name them. A change gathers every attribute of the
// inode, applies itself, and lays them out again: as many as fit inside
// the inode, the rest in the block.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/mbcache.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

#define EXT4_XATTR_MAGIC 0xEA020000u
#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_SECURITY 6
#define EXT4_XATTR_REFCOUNT_MAX 1024
#define EXT4_XATTR_SIZE_MAX 0x1000000u

namespace {

// The header of an attribute block.
struct ext4_xattr_block_header {
    le32 xh_magic;
    le32 xh_refcount;
    le32 xh_blocks;
    le32 xh_hash;
    le32 xh_checksum;
    le32 xh_reserved[3];
};
static_assert(sizeof(ext4_xattr_block_header) == 32);

u32 entry_len(u32 name_len) { return (name_len + 16 + 3) & ~3u; }
u32 value_len(u32 size) { return (size + 3) & ~3u; }

// One attribute in memory. A value held by an attribute inode is not
// read in: the entry keeps the inode's number and its own hash.
struct xattr_item {
    u8 index;
    u8 name_len;
    char name[256];
    u32 size;
    u8* value;
    u32 inum;
    u32 ehash;
    bool fresh;   // this change took the reference of inum for it
    bool is_new;  // the value this change sets
};

// A reference the gathered areas hold on an attribute inode.
struct ea_ref {
    u32 inum;
    bool in_block;
};

struct xattr_set {
    xattr_item* items;
    int n, cap;
    ea_ref* refs;
    int nrefs, refs_cap;
    u64 ea_charge;  // bytes the inode is charged for its attribute-inode values
};

void set_free(xattr_set* s) {
    for (int k = 0; k < s->n; k++) kfree(s->items[k].value);
    kfree(s->items);
    kfree(s->refs);
    *s = {};
}

xattr_item* set_slot(xattr_set* s, u8 index, const char* name, u32 name_len, u32 size) {
    if (s->n == s->cap) {
        int cap = s->cap ? 2 * s->cap : 8;
        auto* more = (xattr_item*)kmalloc(sizeof(xattr_item) * cap, GFP_NOFS);
        if (!more) return nullptr;
        if (s->n) memcpy(more, s->items, sizeof(xattr_item) * s->n);
        kfree(s->items);
        s->items = more;
        s->cap = cap;
    }
    xattr_item* it = &s->items[s->n];
    *it = {};
    it->index = index;
    it->name_len = (u8)name_len;
    memcpy(it->name, name, name_len);
    it->name[name_len] = 0;
    it->size = size;
    return it;
}

int set_add(xattr_set* s, u8 index, const char* name, u32 name_len, const void* value, u32 size) {
    xattr_item* it = set_slot(s, index, name, name_len, size);
    if (!it) return -ENOMEM;
    it->value = (u8*)kmalloc(size ? size : 1, GFP_NOFS);
    if (!it->value) return -ENOMEM;
    memcpy(it->value, value, size);
    s->n++;
    return 0;
}

int set_add_ea(xattr_set* s, u8 index, const char* name, u32 name_len, u32 size, u32 inum, u32 ehash, bool fresh) {
    xattr_item* it = set_slot(s, index, name, name_len, size);
    if (!it) return -ENOMEM;
    it->inum = inum;
    it->ehash = ehash;
    it->fresh = fresh;
    s->n++;
    return 0;
}

int set_note_ref(xattr_set* s, u32 inum, bool in_block) {
    if (s->nrefs == s->refs_cap) {
        int cap = s->refs_cap ? 2 * s->refs_cap : 8;
        auto* more = (ea_ref*)kmalloc(sizeof(ea_ref) * cap, GFP_NOFS);
        if (!more) return -ENOMEM;
        if (s->nrefs) memcpy(more, s->refs, sizeof(ea_ref) * s->nrefs);
        kfree(s->refs);
        s->refs = more;
        s->refs_cap = cap;
    }
    s->refs[s->nrefs++] = {inum, in_block};
    return 0;
}

// The charge of a value held by an attribute inode: whole clusters.
u64 ea_value_charge(super_block* sb, u32 size) {
    u64 cluster = (u64)sb->s_blocksize << EXT4_SB(sb)->s_cluster_bits;
    return (size + cluster - 1) / cluster * cluster;
}

u32 entry_hash(const char* name, u32 name_len, const void* value, u32 size, bool signed_name) {
    u32 hash = 0;
    for (u32 k = 0; k < name_len; k++)
        hash = (hash << 5) ^ (hash >> 27) ^ (signed_name ? (u32)(s32)(signed char)name[k] : (u32)(u8)name[k]);
    const u8* v = (const u8*)value;
    for (u32 k = 0; k < value_len(size) / 4; k++) {
        u32 w = 0;
        for (u32 b = 0; b < 4; b++) w |= (u32)(4 * k + b < size ? v[4 * k + b] : 0) << (8 * b);
        hash = (hash << 16) ^ (hash >> 16) ^ w;
    }
    return hash;
}

// The entry hash of a value held by an attribute inode: the value part is
// the one word of the inode's value hash.
u32 ea_entry_hash(const char* name, u32 name_len, u32 value_hash, bool signed_name) {
    u8 le[4];
    put_unaligned_le32(value_hash, le);
    return entry_hash(name, name_len, le, 4, signed_name);
}

}  // namespace

// The hash of an entry: its name (bytes taken unsigned), then its value's
// words.
u32 ext4_xattr_entry_hash(const char* name, u32 name_len, const void* value, u32 size) {
    return entry_hash(name, name_len, value, size, false);
}

namespace {

// Reads the entries of an area (entries from first, values from base);
// block is the attribute block's number, 0 for the inode's own area.
int area_read(inode* i, xattr_set* s, u8* first, u8* end, u8* base, u32 value_room, u64 block) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    for (u8* p = first; p + 4 <= end && get_unaligned_le32(p) != 0;) {
        auto* e = (xattr_entry_disk*)p;
        u32 el = entry_len(e->e_name_len);
        const char* bad = nullptr;
        u32 offs = e->e_value_offs.get(), size = e->e_value_size.get(), inum = e->e_value_inum.get();
        if (p + el + 4 > end) bad = "e_name out of bounds";
        else if (memchr(e->e_name, 0, e->e_name_len)) bad = "bad e_name length";
        else if (inum && !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
            bad = "ea_inode specified without ea_inode feature enabled";
        else if (inum && (inum == EXT4_ROOT_INO || inum < sbi->s_first_ino || inum > sbi->s_es->s_inodes_count.get()))
            bad = "invalid ea_ino";
        else if (inum && !size) bad = "invalid size in ea xattr";
        else if (size > EXT4_XATTR_SIZE_MAX) bad = "e_value size too large";
        else if (!inum && size && offs + value_len(size) > value_room) bad = "e_value out of bounds";
        if (bad) {
            if (block) ext4_error_inode(i, block, EUCLEAN, "corrupted xattr block %llu: %s", (unsigned long long)block, bad);
            else ext4_error_inode(i, 0, EUCLEAN, "corrupted in-inode xattr: %s", bad);
            return -EUCLEAN;
        }
        int err;
        if (inum) {
            err = set_add_ea(s, e->e_name_index, e->e_name, e->e_name_len, size, inum, e->e_hash.get(), false);
            if (!err) err = set_note_ref(s, inum, block != 0);
            s->ea_charge += ea_value_charge(sb, size);
        } else {
            err = set_add(s, e->e_name_index, e->e_name, e->e_name_len, base + offs, size);
        }
        if (err) return err;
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
    auto* hdr = (ext4_xattr_block_header*)data;
    u32 saved = hdr->xh_checksum.get();
    hdr->xh_checksum = cpu_to_le32(0);
    u32 c = crc32c(sbi->s_csum_seed, le, 8);
    c = crc32c(c, data, i->i_sb->s_blocksize);
    hdr->xh_checksum = cpu_to_le32(saved);
    return c;
}

}  // namespace

// Checks an attribute block's header and checksum.
static int ext4_xattr_block_check(inode* i, buffer_head* bh) {
    ext4_incore_inode* ei = EXT4_I(i);
    auto* hdr = (ext4_xattr_block_header*)bh->b_bytes;
    int err = 0;
    if (hdr->xh_magic.get() != EXT4_XATTR_MAGIC || hdr->xh_blocks.get() != 1) {
        ext4_error_inode(i, ei->i_file_acl, EUCLEAN, "corrupted xattr block %llu: %s", (unsigned long long)ei->i_file_acl,
                         "invalid header");
        err = -EUCLEAN;
    } else if (ext4_has_metadata_csum(i->i_sb) &&
               hdr->xh_checksum.get() != xattr_block_csum(i, ei->i_file_acl, (u8*)bh->b_bytes)) {
        ext4_error_inode(i, ei->i_file_acl, EBADMSG, "corrupted xattr block %llu: %s", (unsigned long long)ei->i_file_acl,
                         "invalid checksum");
        err = -EBADMSG;
    }
    return err;
}

// The inode's attribute block, read and checked; null without one.
static buffer_head* ext4_xattr_get_block(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_file_acl) return nullptr;
    buffer_head* bh = ext4_meta_bread(i->i_sb, ei->i_file_acl, REQ_META);
    if (IS_ERR(bh)) return bh;
    int err = ext4_xattr_block_check(i, bh);
    if (err) {
        __brelse(bh);
        return (buffer_head*)ERR_PTR(err);
    }
    return bh;
}

namespace {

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
        if (get_unaligned_le32(area) == EXT4_XATTR_MAGIC) err = area_read(i, s, area + 4, area + 4 + room, area + 4, room, 0);
        __brelse(iloc.bh);
        if (err) return err;
    }
    buffer_head* bh = ext4_xattr_get_block(i);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (bh) {
        auto* hdr = (ext4_xattr_block_header*)bh->b_bytes;
        u32 bs = (u32)i->i_sb->s_blocksize;
        err = area_read(i, s, (u8*)bh->b_bytes + 32, (u8*)bh->b_bytes + bs, (u8*)bh->b_bytes, bs, ei->i_file_acl);
        if (!err) ext4_xattr_block_cache_add(i->i_sb, hdr->xh_hash.get(), ei->i_file_acl, hdr->xh_refcount.get());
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
// grow down from value_end, offsets counted from base. Inline values in
// the inode's area carry no hash.
void area_write(xattr_set* s, int* order, int from, int to, u8* first, u8* base, u8* value_end, bool in_block) {
    u8* p = first;
    u8* v = value_end;
    for (int k = from; k < to; k++) {
        xattr_item* it = &s->items[order[k]];
        auto* e = (xattr_entry_disk*)p;
        e->e_name_len = it->name_len;
        e->e_name_index = it->index;
        e->e_value_size = cpu_to_le32(it->size);
        if (it->inum) {
            e->e_value_offs = cpu_to_le16(0);
            e->e_value_inum = cpu_to_le32(it->inum);
            e->e_hash = cpu_to_le32(it->ehash);
        } else {
            v -= value_len(it->size);
            memset(v, 0, value_len(it->size));
            memcpy(v, it->value, it->size);
            e->e_value_offs = cpu_to_le16((u16)(it->size ? v - base : 0));
            e->e_value_inum = cpu_to_le32(0);
            e->e_hash = cpu_to_le32(in_block ? ext4_xattr_entry_hash(it->name, it->name_len, it->value, it->size) : 0);
        }
        memset(e->e_name, 0, entry_len(it->name_len) - 16);
        memcpy(e->e_name, it->name, it->name_len);
        p += entry_len(it->name_len);
    }
    put_unaligned_le32(0, p);
}

// The bytes an item takes in an area.
u32 item_room(const xattr_item* it) { return entry_len(it->name_len) + (it->inum ? 0 : value_len(it->size)); }

}  // namespace

// ---- sharing attribute blocks ----

// Blocks are found by their hash; a block at the reference limit is kept
// out of reach.
void ext4_xattr_block_cache_add(super_block* sb, u32 hash, u64 block, u32 refs) {
    mbcache* c = EXT4_SB(sb)->ea_block_cache;
    if (!c || !hash) return;
    mbcache_entry_add(c, GFP_NOFS, hash, block, refs < EXT4_XATTR_REFCOUNT_MAX);
}

// The caches of attribute blocks and attribute inodes: 1024 buckets.
mbcache* ext4_xattr_cache_create(void) { return mbcache_create(10); }

void ext4_xattr_cache_destroy(mbcache* cache) {
    if (cache) mbcache_destroy(cache);
}

// A block back below the reference limit is offered again.
void ext4_xattr_block_cache_reusable(super_block* sb, u32 hash, u64 block) {
    mbcache* c = EXT4_SB(sb)->ea_block_cache;
    if (!c) return;
    mbcache_entry* e = mbcache_entry_get(c, hash, block);
    if (!e) return;
    e->e_flags |= MBE_REUSABLE;
    mbcache_entry_put(c, e);
}

void ext4_xattr_block_cache_forget(super_block* sb, u32 hash, u64 block) {
    mbcache* c = EXT4_SB(sb)->ea_block_cache;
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
    auto* hdr = (ext4_xattr_block_header*)bh->b_bytes;
    bh_lock(bh);
    u32 refs = hdr->xh_refcount.get();
    if (refs <= 1) {
        unlock_buffer(bh);
        ext4_xattr_block_cache_forget(sb, hdr->xh_hash.get(), block);
        bh_lock(bh);
        refs = hdr->xh_refcount.get();
    }
    return refs;
}

// A cached block other than skip with the entries of img: it gains a
// reference under the handle and comes back with write access, else null.
buffer_head* ext4_xattr_block_cache_find(handle_t* h, inode* i, const u8* img, u32 hash, u64 skip) {
    super_block* sb = i->i_sb;
    mbcache* c = EXT4_SB(sb)->ea_block_cache;
    if (!c || !hash) return nullptr;
    u32 bs = (u32)sb->s_blocksize;
    for (mbcache_entry* e = mbcache_entry_find_first(c, hash); e; e = mbcache_entry_find_next(c, e)) {
        u64 block = e->e_value;
        if (block == skip) continue;
        buffer_head* bh = ext4_meta_bread(sb, block, REQ_META);
        if (IS_ERR(bh)) continue;
        auto* hdr = (ext4_xattr_block_header*)bh->b_bytes;
        if (hdr->xh_magic.get() != EXT4_XATTR_MAGIC || hdr->xh_blocks.get() != 1 || hdr->xh_hash.get() != hash ||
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
        u32 refs = hdr->xh_refcount.get();
        if (refs < 1 || refs >= EXT4_XATTR_REFCOUNT_MAX) {
            unlock_buffer(bh);
            __brelse(bh);
            continue;
        }
        hdr->xh_refcount = cpu_to_le32(refs + 1);
        if (ext4_has_metadata_csum(sb)) hdr->xh_checksum = cpu_to_le32(xattr_block_csum(i, block, (u8*)bh->b_bytes));
        unlock_buffer(bh);
        if (refs + 1 >= EXT4_XATTR_REFCOUNT_MAX) e->e_flags &= ~MBE_REUSABLE;
        mbcache_entry_put(c, e);
        return bh;
    }
    return nullptr;
}

// ---- attribute inodes ----

namespace {

// The reference count of an attribute inode: the upper half in the change
// time's seconds, the lower half in the version counter. The value hash
// is in the access time's seconds.
u64 ea_ref_get(inode* ea) { return ((u64)(u32)ea->i_change_sec << 32) | (u32)ea->i_version_counter; }

void ea_ref_set(inode* ea, u64 ref) {
    inode_set_ctime_to_ts(ea, timespec64{(s64)(ref >> 32), 0});
    ea->i_version_counter = (u32)ref;
}

u32 ea_hash_get(inode* ea) { return (u32)ea->i_access_sec; }

u32 ea_value_hash(super_block* sb, const void* value, u32 size) {
    return crc32c(EXT4_SB(sb)->s_csum_seed, value, size);
}

// Reads an attribute inode's value (size bytes) into buf.
int ea_read_value(inode* ea, u8* buf, u32 size) {
    u32 bs = (u32)ea->i_sb->s_blocksize;
    for (u32 b = 0, done = 0; done < size; b++) {
        buffer_head* bh = ext4_inode_block_read(nullptr, ea, b, 0);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        if (!bh) return -EUCLEAN;
        u32 n = min(bs, size - done);
        memcpy(buf + done, bh->b_bytes, n);
        __brelse(bh);
        done += n;
    }
    return 0;
}

}  // namespace

void ext4_ea_inode_list_free(ext4_ea_inode_list* list) {
    if (!list) return;
    for (int k = 0; k < list->count; k++) iput(list->inodes[k]);
    kfree(list);
}

// Keeps an inode reference for the caller to drop after its handle; the
// list starts with room for 15 and grows by 16.
static int ea_inode_list_add(ext4_ea_inode_list** list, inode* ea) {
    ext4_ea_inode_list* l = *list;
    if (!l || l->count == l->room) {
        int room = l ? l->room + 16 : 15;
        auto* more = (ext4_ea_inode_list*)kmalloc(sizeof(ext4_ea_inode_list) + sizeof(inode*) * room, GFP_NOFS);
        if (!more) return -ENOMEM;
        more->count = l ? l->count : 0;
        more->room = room;
        if (l) memcpy(more->inodes, l->inodes, sizeof(inode*) * l->count);
        kfree(l);
        *list = l = more;
    }
    l->inodes[l->count++] = ea;
    return 0;
}

// Loads the attribute inode ino of parent. An inode of the old kind (its
// hash does not match, its modification time names the parent and the
// generations agree) counts one reference and is never shared.
static int ext4_xattr_inode_iget(inode* parent, u32 ino, u32 ea_hash, inode** out) {
    if (ino == parent->i_number) {
        ext4_error_inode(parent, 0, EUCLEAN, "Parent and EA inode have the same ino %lu", (unsigned long)ino);
        return -EUCLEAN;
    }
    inode* ea = ext4_iget(parent->i_sb, ino, EXT4_IGET_EA_INODE);
    if (IS_ERR(ea)) {
        int err = (int)PTR_ERR(ea);
        ext4_error_inode(parent, 0, -err, "error while reading EA inode %lu err=%d", (unsigned long)ino, err);
        return err;
    }
    if (ea_hash_get(ea) != ea_hash && ea->i_modify_sec == (s64)parent->i_number && ea->i_gen == parent->i_gen) {
        ext4_set_inode_state(ea, EXT4_STATE_LUSTRE_EA_INODE);
        ea_ref_set(ea, 1);
    }
    *out = ea;
    return 0;
}

// Changes an attribute inode's reference count by change (+1 or -1): the
// first reference links it, the last one unlinks it onto the orphan list,
// where it stays until its last in-memory reference goes.
static int ext4_xattr_inode_update_ref(handle_t* h, inode* ea, int change) {
    inode_lock(ea);
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(h, ea, &iloc);
    if (err) {
        inode_unlock(ea);
        return err;
    }
    u64 ref = ea_ref_get(ea);
    if ((ref == 0 && change < 0) || (ref == ~0ull && change > 0)) {
        ext4_error_inode(ea, 0, EUCLEAN, "EA inode %llu ref wraparound: ref_count=%lld ref_change=%d",
                         (unsigned long long)ea->i_number, (long long)ref, change);
        __brelse(iloc.bh);
        inode_unlock(ea);
        return -EUCLEAN;
    }
    ref += change;
    ea_ref_set(ea, ref);
    if (change > 0 && ref == 1) {
        if (ea->i_nlink) ext4_warning_inode(ea, "EA inode %llu i_nlink=%u", (unsigned long long)ea->i_number, ea->i_nlink);
        set_nlink(ea, 1);
        err = ext4_orphan_del(h, ea);
    } else if (change < 0 && ref == 0) {
        if (ea->i_nlink != 1)
            ext4_warning_inode(ea, "EA inode %llu i_nlink=%u", (unsigned long long)ea->i_number, ea->i_nlink);
        clear_nlink(ea);
        err = ext4_orphan_add(h, ea);
    }
    int e2 = ext4_do_update_inode(h, ea, &iloc);
    if (e2) ext4_warning_inode(ea, "ext4_mark_iloc_dirty() failed ret=%d", e2);
    inode_unlock(ea);
    return err ? err : e2;
}

// Reads a value held by an attribute inode into buf and checks it
// against its hashes; a good one joins the inode cache.
static int ext4_xattr_inode_get(inode* parent, const xattr_item* it, void* buf, size_t size) {
    inode* ea;
    int err = ext4_xattr_inode_iget(parent, it->inum, 0, &ea);
    if (err) return err;
    if ((u64)ea->i_size != it->size) {
        ext4_error_inode(ea, 0, EUCLEAN, "ea_inode file size=%llu entry size=%zu", (unsigned long long)ea->i_size,
                         (size_t)it->size);
        iput(ea);
        return -EUCLEAN;
    }
    err = size < it->size ? -ERANGE : ea_read_value(ea, (u8*)buf, it->size);
    if (!err && !ext4_test_inode_state(ea, EXT4_STATE_LUSTRE_EA_INODE)) {
        u32 vh = ea_value_hash(ea->i_sb, buf, it->size);
        bool ok = vh == ea_hash_get(ea);
        if (ok && ea_entry_hash(it->name, it->name_len, vh, false) != it->ehash) {
            ok = ea_entry_hash(it->name, it->name_len, vh, true) == it->ehash;
            if (ok) pr_warn_once("ext4: filesystem with signed xattr name hash\n");
        }
        if (!ok) {
            ext4_error_inode(ea, 0, EUCLEAN, "EA inode hash validation failed");
            err = -EUCLEAN;
        } else if (mbcache* c = EXT4_SB(ea->i_sb)->ea_inode_cache) {
            mbcache_entry_add(c, GFP_NOFS, vh, ea->i_number, true);
        }
    }
    iput(ea);
    return err;
}

// Makes a new attribute inode for a value of hash ea_hash, owned like
// parent, with one reference.
static inode* ext4_xattr_inode_create(handle_t* h, inode* parent, u32 ea_hash) {
    super_block* sb = parent->i_sb;
    if (!sb->s_root) {
        ext4_warning(sb, "refuse to create EA inode when umounting");
        return (inode*)ERR_PTR(-EINVAL);
    }
    inode* ea = __ext4_new_inode(&nop_mnt_idmap, h, d_inode(sb->s_root), S_IFREG | 0600, nullptr,
                                 (u32)parent->i_number + 1, parent, EXT4_EA_INODE_FL);
    if (IS_ERR(ea)) return ea;
    ea->i_ops = &ext4_regular_file_inode_ops;
    ea->i_fops = &ext4_regular_file_ops;
    ext4_select_aops(ea);
    unlock_new_inode(ea);
    ea_ref_set(ea, 1);
    inode_set_atime_to_ts(ea, timespec64{(s64)ea_hash, 0});
    int err = ext4_mark_inode_dirty(h, ea);
    if (err) {
        int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
        if (e2) ext4_warning_inode(ea, "cleanup dec ref error %d", e2);
        iput(ea);
        return (inode*)ERR_PTR(err);
    }
    return ea;
}

// Writes the value into the new attribute inode's blocks, from block 0,
// through the journal.
static int ext4_xattr_inode_write(handle_t* h, inode* ea, const void* value, u32 size) {
    super_block* sb = ea->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    u32 blocks = (size + bs - 1) / bs;
    int retries = 0;
    for (u32 done = 0; done < blocks;) {
        ext4_map_request map = {};
        map.m_lblk = done;
        map.m_len = blocks - done;
        int ret = ext4_map_blocks(h, ea, &map, EXT4_GET_BLOCKS_CREATE);
        if (ret <= 0) {
            ext4_mark_inode_dirty(h, ea);
            if (ret == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
            return ret ? ret : -ENOSPC;
        }
        done += (u32)ret;
    }
    for (u32 b = 0; b < blocks; b++) {
        buffer_head* bh = ext4_getblk(h, ea, b, 0);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        if (!bh) {
            ext4_error_inode(ea, 0, EUCLEAN, "ext4_getblk() return bh = NULL");
            return -EUCLEAN;
        }
        bh_lock(bh);
        int err = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
        if (!err) {
            u32 n = min(bs, size - b * bs);
            memcpy(bh->b_bytes, (const u8*)value + (size_t)b * bs, n);
            memset((u8*)bh->b_bytes + n, 0, bs - n);
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        }
        unlock_buffer(bh);
        if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, ea, bh);
        __brelse(bh);
        if (err) return err;
    }
    inode_lock(ea);
    spin_lock(&ea->i_state_lock);
    ea->i_size = size;
    EXT4_I(ea)->i_disksize = size;
    spin_unlock(&ea->i_state_lock);
    inode_unlock(ea);
    return ext4_mark_inode_dirty(h, ea);
}

// An attribute inode holding the value, with one reference taken for the
// caller: an equal one found through the inode cache, or a new one.
static inode* ext4_xattr_inode_lookup_create(handle_t* h, inode* parent, const void* value, u32 size) {
    super_block* sb = parent->i_sb;
    BUG_ON(!size);
    u32 hash = ea_value_hash(sb, value, size);
    if (mbcache* c = EXT4_SB(sb)->ea_inode_cache) {
        u8* tmp = (u8*)kmalloc(size, GFP_NOFS);
        for (mbcache_entry* e = tmp ? mbcache_entry_find_first(c, hash) : nullptr; e; e = mbcache_entry_find_next(c, e)) {
            inode* ea;
            if (ext4_xattr_inode_iget(parent, (u32)e->e_value, hash, &ea)) continue;
            bool same = !ext4_test_inode_state(ea, EXT4_STATE_LUSTRE_EA_INODE) && (u64)ea->i_size == size &&
                        ea_hash_get(ea) == hash && !ea_read_value(ea, tmp, size) &&
                        ea_value_hash(sb, tmp, size) == hash && !memcmp(tmp, value, size);
            if (same) {
                mbcache_entry_touch(c, e);
                mbcache_entry_put(c, e);
                kfree(tmp);
                int err = ext4_xattr_inode_update_ref(h, ea, 1);
                if (err) {
                    iput(ea);
                    return (inode*)ERR_PTR(err);
                }
                return ea;
            }
            iput(ea);
        }
        kfree(tmp);
    }
    inode* ea = ext4_xattr_inode_create(h, parent, hash);
    if (IS_ERR(ea)) return ea;
    int err = ext4_xattr_inode_write(h, ea, value, size);
    if (err) {
        int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
        if (e2) ext4_warning_inode(ea, "cleanup dec ref error %d", e2);
        iput(ea);
        return (inode*)ERR_PTR(err);
    }
    if (mbcache* c = EXT4_SB(sb)->ea_inode_cache) mbcache_entry_add(c, GFP_NOFS, hash, ea->i_number, true);
    return ea;
}

// An evicted attribute inode leaves the inode cache.
void ext4_xattr_inode_forget(inode* ea) {
    mbcache* c = EXT4_SB(ea->i_sb)->ea_inode_cache;
    if (!c) return;
    for (;;) {
        mbcache_entry* e = mbcache_entry_remove(c, ea_hash_get(ea), ea->i_number);
        if (!e) return;
        mbcache_entry_wait_unused(e);
        mbcache_entry_put(c, e);
    }
}

namespace {

// A change in the references the inode's areas hold on attribute inodes.
struct ref_change {
    u32 inum;
    int delta;
};

void ref_change_add(ref_change* ch, int* n, u32 inum, int delta) {
    for (int k = 0; k < *n; k++)
        if (ch[k].inum == inum) {
            ch[k].delta += delta;
            return;
        }
    ch[(*n)++] = {inum, delta};
}

// Applies the raises (raise) or the drops of the changes; the inodes go to
// list for the caller to release after its handle.
int ref_changes_apply(handle_t* h, inode* i, ref_change* ch, int n, ext4_ea_inode_list** list, bool raise) {
    int first_err = 0;
    for (int k = 0; k < n; k++) {
        int d = ch[k].delta;
        if (!d || raise != (d > 0)) continue;
        inode* ea;
        int err = ext4_xattr_inode_iget(i, ch[k].inum, 0, &ea);
        if (!err && ea_inode_list_add(list, ea)) {
            iput(ea);
            err = -ENOMEM;
        }
        for (; !err && d; d += d > 0 ? -1 : 1) {
            err = ext4_handle_ensure_credits(h, 4, 4, 0);
            if (err > 0) err = -ENOSPC;  // a restart here would split the change
            if (!err) err = ext4_xattr_inode_update_ref(h, ea, d > 0 ? 1 : -1);
        }
        if (err) {
            ext4_warning_inode(i, "ea_inode %s ref err=%d", raise ? "inc" : "dec", err);
            if (!first_err) first_err = err;
        }
    }
    return first_err;
}

}  // namespace

// The raises of the references a new layout's entries hold, and the drops
// of those the old one's entries held: raises go first, so that no inode
// passes through zero on the way.
static int ext4_xattr_inode_inc_ref_all(handle_t* h, inode* i, ref_change* ch, int n, ext4_ea_inode_list** list) {
    return ref_changes_apply(h, i, ch, n, list, true);
}

static int ext4_xattr_inode_dec_ref_all(handle_t* h, inode* i, ref_change* ch, int n, ext4_ea_inode_list** list) {
    return ref_changes_apply(h, i, ch, n, list, false);
}

namespace {

// Lays the attributes out again: the inode's area first, the rest in a
// block of the inode's own or one shared with inodes holding the same.
// The references of the areas on attribute inodes follow the new layout;
// the inodes touched go to list.
int ext4_xattr_store(handle_t* h, inode* i, xattr_set* s, ext4_ea_inode_list** list) {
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
        u32 need = item_room(it);
        if (used + need > room) break;
        used += need;
        in_inode++;
    }
    u32 block_used = 32 + 4, block_values = 0;
    bool new_inline_in_block = false;
    for (int k = in_inode; k < s->n; k++) {
        xattr_item* it = &s->items[order[k]];
        block_used += item_room(it);
        if (!it->inum) block_values += value_len(it->size);
        if (it->is_new && !it->inum && it->size) new_inline_in_block = true;
    }
    bool ea_feature = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE);
    int err = 0;
    // With attribute inodes a block keeps room for more entries: a value
    // that would fill it goes to an inode of its own instead.
    if ((in_inode < s->n && block_used > bs) ||
        (ea_feature && new_inline_in_block && bs - block_values < min(bs / 8, 1024u))) {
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
            area_write(s, order, 0, in_inode, area + 4, area + 4, area + 4 + room, false);
            ext4_set_inode_state(i, EXT4_STATE_XATTR);
        } else {
            ext4_clear_inode_state(i, EXT4_STATE_XATTR);
        }
        err = ext4_do_update_inode(h, i, &iloc);
        if (err) goto out;
    }
    {
        // The block's new image; an identical block another inode uses is
        // shared instead (found through the block cache by its hash).
        // The old one is rewritten in place when only this inode uses it,
        // else it loses a reference.
        u64 old = ei->i_file_acl, nb = 0;
        bool want_block = in_inode < s->n;
        // Whether the old block's entries stop counting and the new
        // block's start to (a block shared with others keeps its own).
        bool old_gone = false, new_counts = false;
        u8* img = nullptr;
        u32 hash = 0;
        if (want_block) {
            img = (u8*)kzalloc(bs, GFP_NOFS);
            if (!img) {
                err = -ENOMEM;
                goto out;
            }
            auto* hdr = (ext4_xattr_block_header*)img;
            hdr->xh_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
            hdr->xh_refcount = cpu_to_le32(1);
            hdr->xh_blocks = cpu_to_le32(1);
            area_write(s, order, in_inode, s->n, img + 32, img, img + bs, true);
            for (u8* p = img + 32; get_unaligned_le32(p) != 0; p += entry_len(p[0])) {
                u32 eh = ((xattr_entry_disk*)p)->e_hash.get();
                if (!eh) {
                    hash = 0;
                    break;
                }
                hash = (hash << 16) ^ (hash >> 16) ^ eh;
            }
            hdr->xh_hash = cpu_to_le32(hash);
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
            auto* ohdr = (ext4_xattr_block_header*)obh->b_bytes;
            err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, obh, 0);
            if (err) {
                __brelse(obh);
                if (shared) __brelse(shared);
                kfree(img);
                goto out;
            }
            u32 refs = xattr_block_lock_refs(sb, obh, old);
            if (refs <= 1) old_gone = true;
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
                ohdr->xh_refcount = cpu_to_le32(refs - 1);
                if (ext4_has_metadata_csum(sb)) ohdr->xh_checksum = cpu_to_le32(xattr_block_csum(i, old, (u8*)obh->b_bytes));
                unlock_buffer(obh);
                if (refs - 1 == EXT4_XATTR_REFCOUNT_MAX - 1) ext4_xattr_block_cache_reusable(sb, ohdr->xh_hash.get(), old);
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
                auto* hdr = (ext4_xattr_block_header*)data;
                if (ext4_has_metadata_csum(sb)) hdr->xh_checksum = cpu_to_le32(xattr_block_csum(i, nb, data));
                set_buffer_verified(bh);
                new_counts = true;
                err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
                __brelse(bh);
                ei->i_file_acl = nb;
                int e2 = ext4_mark_inode_dirty(h, i);
                if (!err) err = e2;
                if (!err) ext4_xattr_block_cache_add(sb, hash, nb, 1);
            }
        }
        kfree(img);
        if (err) goto out;
        // References on attribute inodes: the areas' old entries against
        // the new ones; the references this change took count already.
        int most = s->nrefs + s->n;
        if (most) {
            auto* ch = (ref_change*)kmalloc(sizeof(ref_change) * most, GFP_NOFS | __GFP_NOFAIL);
            int nch = 0;
            u64 charge = 0;
            for (int k = 0; k < s->nrefs; k++)
                if (!s->refs[k].in_block || old_gone) ref_change_add(ch, &nch, s->refs[k].inum, -1);
            for (int k = 0; k < s->n; k++) {
                xattr_item* it = &s->items[order[k]];
                if (!it->inum) continue;
                charge += ea_value_charge(sb, it->size);
                if (k < in_inode || new_counts) ref_change_add(ch, &nch, it->inum, 1);
                if (it->fresh) ref_change_add(ch, &nch, it->inum, -1);
            }
            err = ext4_xattr_inode_inc_ref_all(h, i, ch, nch, list);
            int e2 = ext4_xattr_inode_dec_ref_all(h, i, ch, nch, list);
            if (!err) err = e2;
            kfree(ch);
            // The inode is charged the clusters of the values it names.
            if (charge != s->ea_charge) {
                spin_lock(&i->i_state_lock);
                i->i_block_count = i->i_block_count + (charge >> 9) - (s->ea_charge >> 9);
                spin_unlock(&i->i_state_lock);
                s->ea_charge = charge;
                int e2 = ext4_mark_inode_dirty(h, i);
                if (!err) err = e2;
            }
        }
    }
out:
    kfree(order);
    return err;
}

}  // namespace

int ext4_xattr_value_get(inode* i, u8 index, const char* name, void* buf, size_t size) {
    int err = ext4_fs_stopped_errno(i->i_sb);
    if (err) return err;
    u32 len = (u32)strlen(name);
    if (len > 255) return -ERANGE;
    xattr_set s = {};
    down_read(&EXT4_I(i)->xattr_sem);
    err = ext4_xattr_gather(i, &s);
    if (!err) {
        int k = find_item(&s, index, name, len);
        if (k < 0) {
            err = -ENODATA;
        } else {
            xattr_item* it = &s.items[k];
            err = (int)it->size;
            if (buf && size < it->size) err = -ERANGE;
            else if (buf && it->inum) err = ext4_xattr_inode_get(i, it, buf, size) ?: (int)it->size;
            else if (buf) memcpy(buf, it->value, it->size);
        }
    }
    up_read(&EXT4_I(i)->xattr_sem);
    set_free(&s);
    return err;
}

// Journal credits of a change: the owner, the old and new blocks with
// their bitmaps and descriptors; with attribute inodes a new one with its
// blocks and tree, an old one of the largest size freed, and one for each
// inode the block names (their counts rise when the block is copied).
static int ext4_xattr_credits_needed(super_block* sb, inode* i, buffer_head* block, size_t size, bool is_create) {
    int credits = 7;
    if (i && ext4_inline_data_present(i)) credits += 3 + 1;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) return credits;
    u32 bits = sb->s_blocksize_bits;
    credits += 4 + 3 * (int)(((size + sb->s_blocksize - 1) >> bits) + 1);
    if (!is_create) credits += 13 + 2 * (int)(65536u >> bits);
    if (block) {
        u8* end = (u8*)block->b_bytes + sb->s_blocksize;
        for (u8* p = (u8*)block->b_bytes + 32; p + 4 <= end && get_unaligned_le32(p);) {
            auto* e = (xattr_entry_disk*)p;
            if (e->e_value_inum.get()) credits++;
            p += entry_len(e->e_name_len);
        }
    }
    return credits;
}

// The credits of a new attribute of size bytes on an inode without one.
int ext4_xattr_credits_for_new(super_block* sb, size_t size) {
    return ext4_xattr_credits_needed(sb, nullptr, nullptr, size, true);
}

static int ext4_xattr_credits_for_set(inode* i, size_t size, bool is_create, int* credits) {
    *credits = 0;
    if (!EXT4_SB(i->i_sb)->s_journal) return 0;
    down_read(&EXT4_I(i)->xattr_sem);
    buffer_head* bh = ext4_xattr_get_block(i);
    int err = IS_ERR(bh) ? (int)PTR_ERR(bh) : 0;
    if (!err) *credits = ext4_xattr_credits_needed(i->i_sb, i, bh, size, is_create);
    if (!IS_ERR_OR_NULL(bh)) __brelse(bh);
    up_read(&EXT4_I(i)->xattr_sem);
    return err;
}

// The checks every set makes before it changes anything.
static int ext4_xattr_set_check(inode* i, const char* name, size_t size, u32* len) {
    super_block* sb = i->i_sb;
    *len = (u32)strlen(name);
    if (*len > 255) return -ERANGE;
    u32 bs = (u32)sb->s_blocksize;
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE) && size > bs - 32 - 4 - entry_len(*len))
        return -ENOSPC;
    if (size > EXT4_XATTR_SIZE_MAX) return -ENOSPC;
    return ext4_fs_stopped_errno(sb);
}

// Sets (or with no value removes) one attribute inside the caller's
// handle; attribute inodes that lose their last reference are put on
// *list, to be released after the handle.
static int __ext4_xattr_set_in_handle(handle_t* h, inode* i, u8 index, const char* name, const void* value,
                                      size_t size, int flags, ext4_ea_inode_list** list) {
    super_block* sb = i->i_sb;
    u32 len;
    int err = ext4_xattr_set_check(i, name, size, &len);
    if (err) return err;
    bool ea_feature = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE);
    u32 bs = (u32)sb->s_blocksize;
    // Other attributes may not push the inline contents out of the inode.
    if (index != 7 && ext4_inline_data_present(i)) {
        err = ext4_convert_inline_data(i);
        if (err) return err;
    }
    bool unchanged = false;
    xattr_set s = {};
    down_write(&EXT4_I(i)->xattr_sem);
    err = ext4_xattr_gather(i, &s);
    if (!err) {
        int k = find_item(&s, index, name, len);
        if (k >= 0 && (flags & XATTR_CREATE)) err = -EEXIST;
        else if (k < 0 && ((flags & XATTR_REPLACE) || !value)) err = -ENODATA;
        // The value it already has: nothing is written.
        if (!err && k >= 0 && value && !s.items[k].inum && s.items[k].size == size &&
            !memcmp(s.items[k].value, value, size))
            unchanged = true;
        if (!err && !unchanged) {
            ext4_fc_disqualify(sb, EXT4_FC_REASON_XATTR, h);
            if (k >= 0) {
                kfree(s.items[k].value);
                s.items[k] = s.items[s.n - 1];
                s.n--;
            }
            // A value above a block's room less 56 bytes goes to an inode
            // of its own at once, one that fits nowhere else after trying.
            bool to_inode = ea_feature && value && size && value_len((u32)size) > bs - 56;
            inode* ea = nullptr;
            for (;;) {
                if (value && to_inode) {
                    ea = ext4_xattr_inode_lookup_create(h, i, value, (u32)size);
                    if (IS_ERR(ea)) {
                        err = (int)PTR_ERR(ea);
                        ea = nullptr;
                        break;
                    }
                    u32 vh = ea_hash_get(ea);
                    err = set_add_ea(&s, index, name, len, (u32)size, (u32)ea->i_number,
                                     ea_entry_hash(name, len, vh, false), true);
                } else if (value) {
                    err = set_add(&s, index, name, len, value, (u32)size);
                    if (!err) s.items[s.n - 1].is_new = true;
                }
                if (!err) err = ext4_xattr_store(h, i, &s, list);
                if (err == -ENOSPC && ea_feature && value && size && !to_inode) {
                    kfree(s.items[s.n - 1].value);
                    s.n--;
                    to_inode = true;
                    err = 0;
                    continue;
                }
                break;
            }
            if (ea) {
                // The reference taken for the entry goes back if the entry
                // was not stored.
                if (err) {
                    int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
                    if (e2) ext4_warning_inode(i, "dec ref error=%d", e2);
                }
                if (ea_inode_list_add(list, ea)) iput(ea);
            }
        }
    }
    up_write(&EXT4_I(i)->xattr_sem);
    set_free(&s);
    if (!err && !unchanged) {
        inode_set_ctime_current(i);
        inode_maybe_inc_iversion(i, false);
        err = ext4_mark_inode_dirty(h, i);
        if (((EXT4_I(i)->i_flags & EXT4_SYNC_FL) || (sb->s_flags & SB_SYNCHRONOUS)) && ext4_handle_valid(h)) h->h_sync = 1;
    }
    return err;
}

int ext4_xattr_set_in_handle(handle_t* h, inode* i, u8 index, const char* name, const void* value, size_t size,
                             int flags) {
    ext4_ea_inode_list* list = nullptr;
    int err = __ext4_xattr_set_in_handle(h, i, index, name, value, size, flags, &list);
    ext4_ea_inode_list_free(list);
    return err;
}

// Sets one attribute in a handle of its own, again after -ENOSPC while a
// commit may still free space.
int ext4_xattr_set(inode* i, u8 index, const char* name, const void* value, size_t size, int flags) {
    super_block* sb = i->i_sb;
    u32 len;
    int err = ext4_xattr_set_check(i, name, size, &len);
    if (err) return err;
    int credits, retries = 0;
    err = ext4_xattr_credits_for_set(i, value ? size : 0, flags & XATTR_CREATE, &credits);
    if (err) return err;
    if (credits < 24) credits = 24;
    for (;;) {
        handle_t* h =
            ext4_handle_begin_inode(i, __LINE__, ext4_op_xattr, credits, 8 * (1 << EXT4_SB(sb)->s_cluster_bits));
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        ext4_ea_inode_list* list = nullptr;
        err = __ext4_xattr_set_in_handle(h, i, index, name, value, size, flags, &list);
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        ext4_ea_inode_list_free(list);
        if (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
        return err ? err : e2;
    }
}

namespace {

int user_get(const xattr_prefix_handler* hd, dentry*, inode* i, const char* name, void* buf, size_t size) {
    if (hd->flags == EXT4_XATTR_INDEX_USER && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_value_get(i, (u8)hd->flags, name, buf, size);
}

int user_set(const xattr_prefix_handler* hd, dentry*, inode* i, const char* name, const void* value, size_t size,
             int flags) {
    if (hd->flags == EXT4_XATTR_INDEX_USER && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_set(i, (u8)hd->flags, name, value, size, flags);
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

long ext4_xattr_list(dentry* d, char* list, size_t size) {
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
    auto* hdr = (ext4_xattr_block_header*)bh->b_bytes;
    u64 block = ei->i_file_acl;
    u32 refs = xattr_block_lock_refs(sb, bh, block);
    unlock_buffer(bh);
    if (refs <= 1) {
        __brelse(bh);
        err = ext4_free_blocks(h, i, block, 1, EXT4_FREE_BLOCKS_METADATA);
    } else {
        bh_lock(bh);
        refs = hdr->xh_refcount.get();
        hdr->xh_refcount = cpu_to_le32(refs - 1);
        if (ext4_has_metadata_csum(sb)) hdr->xh_checksum = cpu_to_le32(xattr_block_csum(i, block, (u8*)bh->b_bytes));
        unlock_buffer(bh);
        if (refs - 1 == EXT4_XATTR_REFCOUNT_MAX - 1) ext4_xattr_block_cache_reusable(sb, hdr->xh_hash.get(), block);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
        __brelse(bh);
    }
    ei->i_file_acl = 0;
    return err;
}

// Releases what an inode being deleted holds: its attribute block's
// reference and, with attribute inodes, the references its entries hold
// (the inodes go to list, for the caller to release after its handle).
int ext4_xattr_delete_inode(handle_t* h, inode* i, ext4_ea_inode_list** list, int extra_credits) {
    super_block* sb = i->i_sb;
    int revoke = 1 << EXT4_SB(sb)->s_cluster_bits;
    int err = ext4_handle_ensure_credits(h, extra_credits, extra_credits, revoke);
    if (err > 0) err = jbd2_handle_restart(h, extra_credits, revoke, GFP_NOFS);
    if (err) {
        ext4_error_inode(i, 0, -err, "ensure credits (error %d)", err);
        return err;
    }
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) return ext4_xattr_release_block(h, i);
    xattr_set s = {};
    down_write(&EXT4_I(i)->xattr_sem);
    err = ext4_xattr_gather(i, &s);
    if (!err) {
        // Laid out empty: the in-inode entries go and the block goes or
        // loses this inode's reference.
        for (int k = 0; k < s.n; k++) kfree(s.items[k].value);
        s.n = 0;
        err = ext4_xattr_store(h, i, &s, list);
    }
    up_write(&EXT4_I(i)->xattr_sem);
    set_free(&s);
    if (!err) ext4_fc_disqualify(sb, EXT4_FC_REASON_XATTR, h);
    return err;
}
