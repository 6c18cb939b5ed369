// Extended attributes: the area after the inode's extra fields, one
// attribute block per inode (shared between inodes by reference count,
// so copied before a change when others use it), and attribute inodes
// that hold one large value each, shared by value hash and counted by the
// entries that name them. Every change finds its entry with a cursor and
// edits the area in place through one entry editor.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/mbcache.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

#define EXT4_XATTR_MAGIC 0xEA020000u
#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_SYSTEM 7
#define EXT4_XATTR_INDEX_GNU 10
// A block at this count takes no more sharers: ext4_xattr_block_set clears the reusable mark when
// the count reaches 1024, and ext4_xattr_release_block sets it again when a drop brings it back to
// 1023.
#define EXT4_XATTR_REFCOUNT_MAX 1024
#define EXT4_XATTR_SIZE_MAX 0x1000000u
#define EXT4_FEATURE_COMPAT_EXT_ATTR 0x0008u

// The header of an attribute block.
struct ext4_xattr_block_header {
    // Checked together with xh_blocks, which must be 1, on each call of ext4_xattr_block_check,
    // even for a buffer already marked verified.
    le32 xh_magic;
    // Counts the inodes whose i_file_acl names this block. Only at 1 may the block be edited in
    // place. Above that, a change goes to a copy and the old block merely loses one reference.
    le32 xh_refcount;
    le32 xh_blocks;
    // Zero means the block is not to be shared: both the cache insert and the cache lookup return
    // early on it.
    le32 xh_hash;
    // Computed with this field itself taken as zero, so it has to be the last field written after
    // a change to the block.
    le32 xh_checksum;
    le32 xh_reserved[3];
};
// The literal 32 used throughout as the offset of a block's first entry depends on this size.
static_assert(sizeof(ext4_xattr_block_header) == 32);

// The header of the in-inode area.
struct ext4_xattr_inode_area_header {
    le32 h_magic;
};
static_assert(sizeof(ext4_xattr_inode_area_header) == 4);

// Where a search stands: "here" is the entry found, or where it would go.
struct ext4_xattr_cursor {
    // The lowest entry of the area. ext4_xattr_set_entry walks from here to find the end marker
    // and the lowest value, whatever entry the cursor stands on.
    ext4_xattr_item* first;
    u8* base;  // value offsets count from here
    u8* end;
    // When nothing was found, an insert happens exactly here. In a block that is the place that
    // keeps the entries sorted; in the inode it is the end marker, so new entries are appended.
    ext4_xattr_item* here;
    // Holds 0 or -ENODATA. A zeroed cursor would read as "found", so callers set -ENODATA before
    // searching, and a search that has nothing to look through leaves that value standing.
    int not_found;
};

// ext4_xattr_set_entry gets from the cursor back to this struct with container_of when it edits
// the in-inode area, so a cursor passed there with is_block false must be the s member of one of
// these.
struct ext4_xattr_ibody_search {
    ext4_xattr_cursor s;
    ext4_iloc iloc;
};

// With bh null the inode has no block, or the block has not been searched yet. s.base is null in
// the same cases, and __ext4_xattr_set_in_handle tests it to decide whether a search is still due.
// The holder of this struct releases bh.
struct ext4_xattr_block_search {
    ext4_xattr_cursor s;
    buffer_head* bh;
};

// One change: a value (none removes) for an indexed name. Attribute
// inodes whose last in-memory reference goes during the change wait on
// defer until the caller's handle is done.
struct ext4_xattr_change {
    int name_index;
    const char* name;
    // Besides null and real bytes this can be EXT4_ZERO_XATTR_VALUE, a marker address that stands
    // for value_len zero bytes and is compared, not read, by the inline paths.
    const void* value;
    size_t value_len;
    // Asks for the value to be stored in an attribute inode rather than in the area. The entry
    // then takes no value room, so only its name has to fit.
    bool in_inode;
    // A pointer to the list pointer, because growing the list replaces its allocation. Null makes
    // ea_inode_release drop the reference at once.
    ext4_ea_inode_list** defer;
};

namespace {

// Sixteen fixed bytes plus the name, rounded up to four: a 4-byte name takes 20 bytes and a 5-byte
// name takes 24. Entries therefore stay 4-byte aligned relative to the first one.
u32 entry_len(u32 name_len) { return (name_len + 16 + 3) & ~3u; }
// Inline values also take whole 4-byte units: 5 bytes occupy 8, and an empty value occupies none.
u32 value_pad(u32 size) { return (size + 3) & ~3u; }
// Does no bounds check. A walk may use it freely only on an area that passed
// ext4_xattr_entries_verify, or after checking the result against the area's end.
ext4_xattr_item* entry_next(ext4_xattr_item* e) { return (ext4_xattr_item*)((u8*)e + entry_len(e->e_name_len)); }
// The list ends at four zero bytes, not at a stored count. Reading them needs four bytes inside
// the area, which is why the checks compare the next entry plus 4 with the end.
bool entry_is_last(const ext4_xattr_item* e) { return get_unaligned_le32(e) == 0; }
bool is_zero_value(const void* v) { return v == EXT4_ZERO_XATTR_VALUE; }

ext4_xattr_block_header* block_header(void* p) { return (ext4_xattr_block_header*)p; }

// The in-inode area exists when the record leaves room for its header
// and an end marker behind the extra fields.
bool ibody_has_room(inode* i) {
    // Example with a 256-byte record and 128 bytes of original fields: extra fields of 32 bytes
    // give 128 + 32 + 8 = 168, so there is an area; 120 still gives exactly 256, and 124 does not
    // fit. Without extra fields there is no area.
    u32 extra = EXT4_I(i)->i_extra_isize;
    return extra && EXT4_GOOD_OLD_INODE_SIZE + extra + 8 <= EXT4_SB(i->i_sb)->s_inode_size;
}

// The position depends on i_extra_isize, so a header pointer taken before the extra fields grow is
// stale afterwards.
ext4_xattr_inode_area_header* ibody_header(inode* i, ext4_inode* raw) {
    return (ext4_xattr_inode_area_header*)((u8*)raw + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize);
}

u8* ibody_end(inode* i, ext4_inode* raw) { return (u8*)raw + EXT4_SB(i->i_sb)->s_inode_size; }

bool ea_feature(super_block* sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE); }

// The name is folded in bytewise with a rotation by 5, then the value in little-endian words with
// a rotation by 16. For the name "ab" without a value: 0x61, then 0xC20 ^ 0x62 = 0xC42. The
// signed_name choice matters only for bytes from 0x80 up, where 0xE9 enters as 0xFFFFFFE9 instead
// of 0xE9.
u32 entry_hash(const char* name, u32 name_len, const void* value, u32 size, bool signed_name) {
    u32 hash = 0;
    for (u32 k = 0; k < name_len; k++)
        hash = (hash << 5) ^ (hash >> 27) ^ (signed_name ? (u32)(s32)(signed char)name[k] : (u32)(u8)name[k]);
    const u8* v = (const u8*)value;
    // A value that is not a multiple of four is extended with zeros without reading past its end:
    // for size 5 there are two words, and the second takes only v[4].
    for (u32 k = 0; k < value_pad(size) / 4; k++) {
        u32 w = 0;
        for (u32 b = 0; b < 4; b++) w |= (u32)(4 * k + b < size ? v[4 * k + b] : 0) << (8 * b);
        hash = (hash << 16) ^ (hash >> 16) ^ w;
    }
    return hash;
}

// The entry hash of a value held by an attribute inode: the value part is
// the one word of the inode's value hash.
u32 ea_entry_hash(const char* name, u32 name_len, u32 value_hash, bool signed_name) {
    // The hash goes through little-endian bytes so that entry_hash, which assembles its words the
    // same way, gets the same number back on any host.
    u8 le[4];
    put_unaligned_le32(value_hash, le);
    return entry_hash(name, name_len, le, 4, signed_name);
}

// A block's hash folds its entries' hashes; one entry without a hash
// keeps the block from ever being shared.
void block_rehash(ext4_xattr_block_header* hdr, ext4_xattr_item* first) {
    u32 hash = 0;
    for (ext4_xattr_item* e = first; !entry_is_last(e); e = entry_next(e)) {
        u32 eh = e->e_hash.get();
        // A zero result stops both ext4_xattr_block_cache_add and ext4_xattr_block_cache_find, so
        // the block is neither offered nor matched. Since entries in a block are kept sorted,
        // equal sets of attributes fold in the same order and give the same hash.
        if (!eh) {
            hash = 0;
            break;
        }
        hash = (hash << 16) ^ (hash >> 16) ^ eh;
    }
    hdr->xh_hash = cpu_to_le32(hash);
}

// Folds in the block number before the data, so a block's bytes found at another address do not
// match. The checksum field is set to zero in the buffer itself for the time of the sum and then
// put back; two sums over one buffer at the same time would disturb each other.
u32 block_csum(super_block* sb, u64 block, u8* data) {
    u8 le[8];
    put_unaligned_le32((u32)block, le);
    put_unaligned_le32((u32)(block >> 32), le + 4);
    auto* hdr = block_header(data);
    u32 saved = hdr->xh_checksum.get();
    hdr->xh_checksum = cpu_to_le32(0);
    u32 c = crc32c(EXT4_SB(sb)->s_csum_seed, le, 8);
    c = crc32c(c, data, sb->s_blocksize);
    hdr->xh_checksum = cpu_to_le32(saved);
    return c;
}

void block_csum_set(super_block* sb, buffer_head* bh) {
    // Covers the whole block, including the reference count and the hash, so it has to run after
    // the last change to either. Without metadata checksums the stored field is left as it is.
    if (ext4_has_metadata_csum(sb))
        block_header(bh->b_bytes)->xh_checksum = cpu_to_le32(block_csum(sb, bh->b_blocknr, (u8*)bh->b_bytes));
}

// The charge of a value held by an attribute inode: whole clusters.
u64 ea_value_charge(super_block* sb, u64 size) {
    // With 4096-byte clusters a value of 5000 bytes is charged as 8192. The same size must be
    // passed when the charge is taken back, or the owner's count drifts.
    u64 cluster = (u64)sb->s_blocksize << EXT4_SB(sb)->s_cluster_bits;
    return (size + cluster - 1) / cluster * cluster;
}

// What one inode is charged for pointing at an attribute block that other inodes share.
u64 cluster_bytes(super_block* sb) { return (u64)sb->s_blocksize << EXT4_SB(sb)->s_cluster_bits; }

}  // namespace

// Fixes the name bytes as unsigned, the form ext4_xattr_set_entry writes. The signed form is only
// accepted when reading.
u32 ext4_xattr_entry_hash(const char* name, u32 name_len, const void* value, u32 size) {
    return entry_hash(name, name_len, value, size, false);
}

// ---- validation ----

// The checks of an area's entries and values; the first broken rule's
// text, or none.
static const char* ext4_xattr_entries_verify(inode* i, u8* end, u8* value_base, ext4_xattr_item* first) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_xattr_item* e = first;
    // The first pass looks at names only and finds the end marker. The second pass needs that
    // position, because values must start behind it.
    while (!entry_is_last(e)) {
        ext4_xattr_item* next = entry_next(e);
        // Requiring four bytes after the entry lets the next round read either an end marker or
        // the start of another entry without leaving the area. It also puts the whole name in
        // bounds before memchr scans it.
        if ((u8*)next + 4 > end) return "e_name out of bounds";
        // Names are copied out and then handled with strlen elsewhere, so an embedded zero would
        // cut the name short and make the entry impossible to find by its full name.
        if (memchr(e->e_name, 0, e->e_name_len)) return "bad e_name length";
        e = next;
    }
    u8* last = (u8*)e;
    for (e = first; !entry_is_last(e); e = entry_next(e)) {
        u32 size = e->e_value_size.get(), inum = e->e_value_inum.get();
        if (inum && !ea_feature(sb)) return "ea_inode specified without ea_inode feature enabled";
        if (inum) {
            if (inum == EXT4_ROOT_INO || inum < sbi->s_first_ino || inum > sbi->s_es->s_inodes_count.get())
                return "invalid ea_ino";
            if (!size) return "invalid size in ea xattr";
            if (size > EXT4_XATTR_SIZE_MAX) return "e_value size too large";
            // The value is in another inode, so e_value_offs says nothing here and must not be
            // checked as an offset.
            continue;
        }
        if (size > EXT4_XATTR_SIZE_MAX) return "e_value size too large";
        if (!size) continue;
        u32 offs = e->e_value_offs.get();
        // The offset is compared before a pointer is made from it. value_base differs by area: the
        // start of the block, or the first entry in the inode.
        if (offs > (u32)(end - value_base)) return "e_value out of bounds";
        u8* value = value_base + offs;
        // The value must begin behind the 4-byte end marker, and its padded size must fit as well
        // as its plain size. In a 4096-byte block, a 3-byte value at offset 4092 passes since it
        // pads to 4, while a 5-byte one does not. The size cap above keeps the padding from
        // wrapping.
        if (value < last + 4 || (u32)(end - value) < size || (u32)(end - value) < value_pad(size))
            return "overlapping e_value ";
    }
    return nullptr;
}

// An attribute block is checked once; a checked buffer is trusted.
static int ext4_xattr_block_check(inode* i, buffer_head* bh) {
    // The checksum and entry walk run once per buffer, remembered in the verified bit; the header
    // test runs on each call. A wrong checksum returns -EBADMSG, other damage -EUCLEAN, and each
    // failure is reported against the inode before returning.
    super_block* sb = i->i_sb;
    auto* hdr = block_header(bh->b_bytes);
    int err = -EUCLEAN;
    const char* why = nullptr;
    if (hdr->xh_magic.get() != EXT4_XATTR_MAGIC || hdr->xh_blocks.get() != 1) {
        why = "invalid header";
    } else if (buffer_verified(bh)) {
        return 0;
    } else {
        // block_csum writes to the buffer while it computes, so the lock keeps others from seeing
        // or disturbing the checksum field meanwhile.
        bh_lock(bh);
        if (ext4_has_metadata_csum(sb) && hdr->xh_checksum.get() != block_csum(sb, bh->b_blocknr, (u8*)bh->b_bytes)) {
            why = "invalid checksum";
            err = -EBADMSG;
        }
        unlock_buffer(bh);
        if (!why) {
            u8* data = (u8*)bh->b_bytes;
            why = ext4_xattr_entries_verify(i, data + sb->s_blocksize, data, (ext4_xattr_item*)(data + 32));
        }
    }
    if (!why) {
        // Set only after the full check succeeded. A failed buffer stays unmarked and is examined
        // again at the next use.
        set_buffer_verified(bh);
        return 0;
    }
    ext4_error_inode(i, bh->b_blocknr, -err, "corrupted xattr block %llu: %s", (unsigned long long)bh->b_blocknr, why);
    return err;
}

// The in-inode area, checked before it is trusted.
int ext4_xattr_ibody_check(inode* i, ext4_inode* raw) {
    // Unlike a block, this area has no remembered result, so it is walked again on each call.
    // Value offsets count from the byte after the 4-byte header.
    auto* hdr = ibody_header(i, raw);
    u8* end = ibody_end(i, raw);
    const char* why = nullptr;
    // The size is tested before the magic is read: the area needs the 4-byte header and a 4-byte
    // end marker.
    if (end - (u8*)hdr < 8) why = "in-inode xattr block too small";
    else if (hdr->h_magic.get() != EXT4_XATTR_MAGIC) why = "bad magic number in in-inode xattr";
    else why = ext4_xattr_entries_verify(i, end, (u8*)(hdr + 1), (ext4_xattr_item*)(hdr + 1));
    if (!why) return 0;
    ext4_error_inode(i, 0, EUCLEAN, "corrupted in-inode xattr: %s", why);
    return -EUCLEAN;
}

// The inode's attribute block, read and checked; none without one.
buffer_head* ext4_xattr_get_block(inode* i) {
    // Has three results: null for no block, an error pointer, or a buffer whose reference the
    // caller must drop. Test IS_ERR first and then null, as both mean there is nothing to release.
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

// ---- searching ----

// Walks from the cursor to the entry of (index, name): in a sorted area
// (a block) the walk stops at the first larger key, where the entry would
// go. 0 found, -ENODATA not.
static int xattr_find_entry(inode* i, ext4_xattr_item** pentry, u8* end, int index, const char* name, bool sorted) {
    if (!name) return -EINVAL;
    u32 name_len = (u32)strlen(name);
    // Starting at 1 makes an empty area answer -ENODATA, because the loop body does not run.
    int cmp = 1;
    ext4_xattr_item* e = *pentry;
    for (; !entry_is_last(e); e = entry_next(e)) {
        if ((u8*)entry_next(e) >= end) {
            ext4_error_inode(i, 0, EUCLEAN, "corrupted xattr entries");
            return -EUCLEAN;
        }
        // The key order is index, then name length, then name bytes. Within one index "b"
        // therefore comes before "ab", since the shorter name is smaller. Inserts depend on the
        // same order through the cursor.
        cmp = index - e->e_name_index;
        if (!cmp) cmp = (int)name_len - e->e_name_len;
        if (!cmp) cmp = memcmp(name, e->e_name, name_len);
        // A sorted walk ends at the first key that is equal or larger. An unsorted one ends only
        // on a match, so on a miss it leaves the cursor at the end marker.
        if (cmp <= 0 && (sorted || cmp == 0)) break;
    }
    *pentry = e;
    return cmp ? -ENODATA : 0;
}

// Positions the in-inode search; the inode's location is loaded by the
// caller.
static int ext4_xattr_inode_body_find(inode* i, const ext4_xattr_change* ch, ext4_xattr_ibody_search* is) {
    // Without room the search still succeeds and leaves the cursor empty, with not_found as the
    // caller set it. Readers then see a miss, and ext4_xattr_ibody_set answers -ENOSPC.
    if (!ibody_has_room(i)) return 0;
    ext4_inode* raw = ext4_raw_inode(&is->iloc);
    auto* hdr = ibody_header(i, raw);
    is->s.base = (u8*)(hdr + 1);
    is->s.first = is->s.here = (ext4_xattr_item*)(hdr + 1);
    is->s.end = ibody_end(i, raw);
    // Without this state the area counts as empty and the cursor stays at its first byte.
    // ext4_xattr_set_entry reads that place as the end marker, so it relies on the bytes there
    // being zero.
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        int err = ext4_xattr_ibody_check(i, raw);
        if (err) return err;
        err = xattr_find_entry(i, &is->s.here, is->s.end, ch->name_index, ch->name, false);
        if (err && err != -ENODATA) return err;
        is->s.not_found = err;
    }
    return 0;
}

// Leaves here at the first entry. A caller that already knows the position, as
// ext4_xattr_block_set does for its copy, sets here and not_found afterwards.
static void block_search_at(ext4_xattr_cursor* s, u8* data, u32 size) {
    s->base = data;
    s->first = s->here = (ext4_xattr_item*)(data + 32);
    s->end = data + size;
}

static int ext4_xattr_block_find(inode* i, const ext4_xattr_change* ch, ext4_xattr_block_search* bs) {
    if (!EXT4_I(i)->i_file_acl) return 0;
    buffer_head* bh = ext4_xattr_get_block(i);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    // Stored before the search, so that the caller's cleanup releases the buffer also when the
    // search fails.
    bs->bh = bh;
    block_search_at(&bs->s, (u8*)bh->b_bytes, (u32)i->i_sb->s_blocksize);
    int err = xattr_find_entry(i, &bs->s.here, bs->s.end, ch->name_index, ch->name, true);
    if (err && err != -ENODATA) return err;
    bs->s.not_found = err;
    return 0;
}

// ---- the block and attribute-inode caches ----

mbcache* ext4_xattr_cache_create(void) { return mbcache_create(10); }

void ext4_xattr_cache_destroy(mbcache* cache) {
    if (cache) mbcache_destroy(cache);
}

// A block is offered while it may gain references.
void ext4_xattr_block_cache_add(mbcache* cache, buffer_head* bh) {
    // A full block is still recorded, only without the reusable mark, so that
    // ext4_xattr_release_block can find its entry and mark it again once a reference goes.
    if (!cache) return;
    auto* hdr = block_header(bh->b_bytes);
    u32 hash = hdr->xh_hash.get();
    if (!hash) return;
    mbcache_entry_add(cache, GFP_NOFS, hash, bh->b_blocknr, hdr->xh_refcount.get() < EXT4_XATTR_REFCOUNT_MAX);
}

static void cache_entry_reusable(mbcache_entry* e, bool on) {
    // Atomic bit operations change this one flag without losing a change made to the entry's other
    // flags at the same moment.
    if (on) __atomic_or_fetch(&e->e_flags, MBE_REUSABLE, __ATOMIC_SEQ_CST);
    else __atomic_and_fetch(&e->e_flags, ~MBE_REUSABLE, __ATOMIC_SEQ_CST);
}

// Two areas hold the same attributes: pairwise equal entries (value
// offsets aside) and equal inline values, ending together.
static bool blocks_equal(u8* a, u8* b) {
    auto* ea = (ext4_xattr_item*)(a + 32);
    auto* eb = (ext4_xattr_item*)(b + 32);
    // Walking in pairs is enough because block entries are sorted. Offsets are left out because
    // they reflect the order in which values were added: the same two values can lie the other way
    // round in the other block.
    for (; !entry_is_last(ea); ea = entry_next(ea), eb = entry_next(eb)) {
        if (entry_is_last(eb) || ea->e_hash.get() != eb->e_hash.get() || ea->e_name_index != eb->e_name_index ||
            ea->e_name_len != eb->e_name_len || ea->e_value_size.get() != eb->e_value_size.get() ||
            ea->e_value_inum.get() != eb->e_value_inum.get() || memcmp(ea->e_name, eb->e_name, ea->e_name_len))
            return false;
        // Values held by attribute inodes were already settled by comparing inode numbers. Only
        // inline bytes are left, each read at its own block's offset.
        if (!ea->e_value_inum.get() &&
            memcmp(a + ea->e_value_offs.get(), b + eb->e_value_offs.get(), ea->e_value_size.get()))
            return false;
    }
    // The loop ends when the first area ends, so the second must end there too, or it has extra
    // attributes.
    return entry_is_last(eb);
}

// A cached block with the same attributes as the built one, with its
// cache entry held in *pce.
static buffer_head* ext4_xattr_block_cache_find(inode* i, u8* built, mbcache_entry** pce) {
    super_block* sb = i->i_sb;
    mbcache* c = EXT4_SB(sb)->ea_block_cache;
    u32 hash = block_header(built)->xh_hash.get();
    *pce = nullptr;
    if (!c || !hash) return nullptr;
    for (mbcache_entry* e = mbcache_find_first(c, hash); e; e = mbcache_find_next(c, e)) {
        buffer_head* bh = ext4_meta_bread(sb, e->e_value, REQ_META);
        if (IS_ERR(bh)) {
            // Sharing only saves space, so a lack of memory is treated as "no equal block" and the
            // change goes on with a block of its own. Other read errors are returned to the
            // caller.
            if (PTR_ERR(bh) == -ENOMEM) {
                mbcache_entry_put(c, e);
                return nullptr;
            }
            ext4_error_inode(i, 0, EIO, "block %lu read error", (unsigned long)e->e_value);
            mbcache_entry_put(c, e);
            return bh;
        }
        if (blocks_equal((u8*)bh->b_bytes, built)) {
            *pce = e;
            // The caller now owns both the buffer reference and the cache entry. Holding the entry
            // is what makes a concurrent in-place edit of that block see it as busy.
            return bh;
        }
        // Only the buffer is released here; the cache entry passes on to mbcache_find_next, which
        // gives it up as it moves to the next one.
        __brelse(bh);
    }
    return nullptr;
}

// ---- attribute inodes ----

namespace {

// The reference count of an attribute inode: the upper half in the change
// time's seconds, the lower half in the version counter. The value hash
// is in the access time's seconds.
u64 ea_ref_get(inode* ea) { return ((u64)(u32)ea->i_change_sec << 32) | (u32)ea->i_version_counter; }

// A count of 0x100000002 is stored as change-time seconds 1 and version 2. This changes the
// in-memory inode only, and the caller has to write it out under a handle.
void ea_ref_set(inode* ea, u64 ref) {
    inode_set_ctime_to_ts(ea, timespec64{(s64)(ref >> 32), 0});
    ea->i_version_counter = (u32)ref;
}

u32 ea_hash_get(inode* ea) { return (u32)ea->i_access_sec; }

// Seeded with the volume's checksum seed, so equal values have equal hashes within a volume but
// generally not between volumes.
u32 ea_value_hash(super_block* sb, const void* value, u32 size) { return crc32c(EXT4_SB(sb)->s_csum_seed, value, size); }

bool ea_old_style(inode* ea) { return ext4_test_inode_state(ea, EXT4_STATE_LUSTRE_EA_INODE); }

// Reads an attribute inode's value (size bytes) into buf.
int ea_read_value(inode* ea, u8* buf, u32 size) {
    u32 bs = (u32)ea->i_sb->s_blocksize;
    for (u32 b = 0, done = 0; done < size; b++) {
        buffer_head* bh = ext4_inode_block_read(nullptr, ea, b, 0);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        // An attribute inode's value has no holes: ext4_xattr_inode_write maps each block. A
        // missing block within the size therefore counts as damage, not as zeros.
        if (!bh) return -EUCLEAN;
        // The last block is usually partial: with 4096-byte blocks a 5000-byte value copies 4096
        // and then 904 bytes.
        u32 n = min(bs, size - done);
        memcpy(buf + done, bh->b_bytes, n);
        __brelse(bh);
        done += n;
    }
    return 0;
}

// Charges go to the inode that owns the entry, also when the value or block behind it is shared.
// Each sharer carries the full amount, and each charge needs a matching uncharge when that inode
// lets go.
void charge(inode* i, u64 bytes) { inode_add_bytes(i, bytes); }
void uncharge(inode* i, u64 bytes) { inode_sub_bytes(i, bytes); }

}  // namespace

void ext4_ea_inode_list_free(ext4_ea_inode_list* list) {
    if (!list) return;
    // Dropping a last reference can delete the inode, which is work of its own in the journal.
    // ext4_xattr_set therefore ends its handle before calling this.
    for (int k = 0; k < list->count; k++) iput(list->inodes[k]);
    kfree(list);
}

// Keeps an inode reference for the caller to drop after its handle; the
// list starts with room for 15 and grows by 16.
static int ea_inode_list_add(ext4_ea_inode_list** list, inode* ea) {
    ext4_ea_inode_list* l = *list;
    if (!l || l->count == l->room) {
        // Room grows 15, 31, 47 and so on. The old list is replaced only once the new one is
        // allocated, so on -ENOMEM the list is intact and the caller still owns its reference to
        // ea.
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

// Drops an in-memory reference now, or after the handle when the change
// keeps a list (the last reference of an unlinked inode frees it).
static void ea_inode_release(const ext4_xattr_change* ch, inode* ea) {
    // Null is accepted, so callers need not ask whether the change had an attribute inode. If the
    // list cannot grow, the reference is dropped at once rather than leaked.
    if (!ea) return;
    if (ch && ch->defer && !ea_inode_list_add(ch->defer, ea)) return;
    iput(ea);
}

// Loads the attribute inode ino of parent. An inode of the old kind (its
// hash does not match, its modification time names the parent and the
// generations agree) counts one reference and is never shared.
static int ext4_xattr_inode_iget(inode* parent, u32 ino, u32 ea_hash, inode** out) {
    // An inode naming itself as the holder of its own value can only be damage. It is refused
    // before the lookup, so later steps do not lock or count the owner as if it were its value.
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
    // A hash that differs without the other two signs of the old kind is not an error here.
    // ext4_xattr_inode_get finds it when it compares the value with its hashes. The state set here
    // tells later code to skip those comparisons and the charge.
    if (ea_hash_get(ea) != ea_hash && ea->i_modify_sec == (s64)parent->i_number && ea->i_gen == parent->i_gen) {
        ext4_set_inode_state(ea, EXT4_STATE_LUSTRE_EA_INODE);
        ea_ref_set(ea, 1);
    }
    *out = ea;
    // The caller receives an in-memory reference and must drop it. The stored count is a separate
    // matter and changes only through ext4_xattr_inode_update_ref.
    return 0;
}

// Changes an attribute inode's reference count by change (+1 or -1): the
// first reference links it, the last one unlinks it onto the orphan list,
// where it stays until its last in-memory reference goes.
static int ext4_xattr_inode_update_ref(handle_t* h, inode* ea, int change) {
    // The lock covers the whole read, change and write of the count, so two owners adding or
    // dropping a reference at once do not lose one.
    inode_lock(ea);
    ext4_iloc iloc;
    // Write access to the record comes first, so a failure here leaves the count, link count and
    // orphan list untouched.
    int err = ext4_reserve_inode_write(h, ea, &iloc);
    if (err) {
        inode_unlock(ea);
        return err;
    }
    u64 ref = ea_ref_get(ea);
    // A drop from 0 or a rise from the highest count would wrap, so it is refused and reported
    // before anything is stored.
    if ((ref == 0 && change < 0) || (ref == ~0ull && change > 0)) {
        ext4_error_inode(ea, 0, EUCLEAN, "EA inode %llu ref wraparound: ref_count=%lld ref_change=%d",
                         (unsigned long long)ea->i_number, (long long)ref, change);
        __brelse(iloc.bh);
        inode_unlock(ea);
        return -EUCLEAN;
    }
    ref += change;
    ea_ref_set(ea, ref);
    // An inode whose count fell to 0 can still be in memory and be found again through the inode
    // cache. Going from 0 to 1 takes it back off the orphan list and gives it its link again.
    if (change > 0 && ref == 1) {
        if (ea->i_nlink) ext4_warning_inode(ea, "EA inode %llu i_nlink=%u", (unsigned long long)ea->i_number, ea->i_nlink);
        set_nlink(ea, 1);
        err = ext4_orphan_del(h, ea);
    } else if (change < 0 && ref == 0) {
        if (ea->i_nlink != 1)
            ext4_warning_inode(ea, "EA inode %llu i_nlink=%u", (unsigned long long)ea->i_number, ea->i_nlink);
        // With no link and a place on the orphan list, the inode is freed when its last in-memory
        // reference goes, or by orphan recovery if the machine stops before that.
        clear_nlink(ea);
        err = ext4_orphan_add(h, ea);
    }
    // Written after the count, link and orphan steps, so the record carries their results. It runs
    // even if the orphan step failed, and the orphan step's error is the one returned in that
    // case.
    int e2 = ext4_do_update_inode(h, ea, &iloc);
    if (e2) ext4_warning_inode(ea, "ext4_mark_iloc_dirty() failed ret=%d", e2);
    inode_unlock(ea);
    return err ? err : e2;
}

// Reads a value held by an attribute inode into buf and checks it
// against its hashes; a good one joins the inode cache.
static int ext4_xattr_inode_get(inode* parent, ext4_xattr_item* e, void* buf, size_t size) {
    inode* ea;
    u32 vsize = e->e_value_size.get();
    int err = ext4_xattr_inode_iget(parent, e->e_value_inum.get(), e->e_hash.get(), &ea);
    if (err) return err;
    // The entry and the inode both record the length. They must agree before anything is copied,
    // since the entry's size decides how much of buf is filled.
    if ((u64)ea->i_size != vsize) {
        ext4_error_inode(ea, 0, EUCLEAN, "ea_inode file size=%llu entry size=%zu", (unsigned long long)ea->i_size,
                         (size_t)vsize);
        iput(ea);
        return -EUCLEAN;
    }
    err = size < vsize ? -ERANGE : ea_read_value(ea, (u8*)buf, vsize);
    // Old-style inodes do not carry a value hash in their access time, so comparing would reject
    // good values.
    if (!err && !ea_old_style(ea)) {
        u32 vh = ea_value_hash(ea->i_sb, buf, vsize);
        bool ok = vh == ea_hash_get(ea);
        // Two hashes must agree: the inode's own over the value, and the entry's over name and
        // value hash. The entry is tried with unsigned name bytes first and then with signed ones,
        // which some volumes carry and which differ only for names with bytes from 0x80 up.
        if (ok && ea_entry_hash(e->e_name, e->e_name_len, vh, false) != e->e_hash.get()) {
            ok = ea_entry_hash(e->e_name, e->e_name_len, vh, true) == e->e_hash.get();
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
    // The root directory is also the parent given to the inode allocator below, so without it
    // there is nothing to create the inode under.
    if (!sb->s_root) {
        ext4_warning(sb, "refuse to create EA inode when umounting");
        return (inode*)ERR_PTR(-EINVAL);
    }
    inode* ea = __ext4_new_inode(&nop_mnt_idmap, h, d_inode(sb->s_root), S_IFREG | 0600, nullptr,
                                 (u32)parent->i_number + 1, parent, EXT4_EA_INODE_FL);
    if (IS_ERR(ea)) return ea;
    // The operations are set before unlock_new_inode, since from then on others can find and use
    // the inode.
    ea->i_ops = &ext4_regular_file_inode_ops;
    ea->i_fops = &ext4_regular_file_ops;
    ext4_select_aops(ea);
    unlock_new_inode(ea);
    ea_ref_set(ea, 1);
    inode_set_atime_to_ts(ea, timespec64{(s64)ea_hash, 0});
    int err = ext4_mark_inode_dirty(h, ea);
    if (err) {
        // Taking the count from 1 back to 0 unlinks the inode onto the orphan list, so that the
        // iput that follows frees it.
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
    // One call may map fewer blocks than asked, so the loop goes on from where it got to. A value
    // of 5000 bytes with 4096-byte blocks needs two. Blocks are all mapped before any data is
    // written.
    for (u32 done = 0; done < blocks;) {
        ext4_map_request map = {};
        map.m_lblk = done;
        map.m_len = blocks - done;
        int ret = ext4_map_blocks(h, ea, &map, EXT4_GET_BLOCKS_CREATE);
        if (ret <= 0) {
            ext4_mark_inode_dirty(h, ea);
            // A retry goes on with the same done, so blocks already mapped are kept. A result of 0
            // without a retry is turned into -ENOSPC, since no progress was made.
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
        // Create access, since the block is new and overwritten in full, so its former contents do
        // not matter to the journal.
        int err = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, 0);
        if (!err) {
            u32 n = min(bs, size - b * bs);
            memcpy(bh->b_bytes, (const u8*)value + (size_t)b * bs, n);
            // Clears the rest of the last block, 3192 bytes for a 5000-byte value, so old disk
            // contents do not end up in the attribute inode.
            memset((u8*)bh->b_bytes + n, 0, bs - n);
            // Marked up to date only after the bytes are in place; earlier, a reader could take
            // the old contents for the value.
            __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
        }
        unlock_buffer(bh);
        if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, ea, bh);
        __brelse(bh);
        if (err) return err;
    }
    inode_lock(ea);
    spin_lock(&ea->i_state_lock);
    // The size is set only once the blocks hold the value. Until then a candidate found through
    // the cache fails the size comparison in ext4_xattr_inode_find_or_make.
    ea->i_size = size;
    EXT4_I(ea)->i_disksize = size;
    spin_unlock(&ea->i_state_lock);
    inode_unlock(ea);
    return ext4_mark_inode_dirty(h, ea);
}

// An attribute inode holding the value, with one reference taken for the
// caller: an equal one found through the inode cache, or a new one. The
// owner is charged for the value.
static inode* ext4_xattr_inode_find_or_make(handle_t* h, inode* parent, const void* value, u32 size) {
    super_block* sb = parent->i_sb;
    u32 hash = ea_value_hash(sb, value, size);
    if (mbcache* c = EXT4_SB(sb)->ea_inode_cache) {
        // The buffer serves only the comparison with candidates. If it cannot be allocated, the
        // search is skipped and a new inode is made, which costs space but not correctness.
        u8* tmp = (u8*)kmalloc(size, GFP_NOFS);
        for (mbcache_entry* e = tmp ? mbcache_find_first(c, hash) : nullptr; e; e = mbcache_find_next(c, e)) {
            inode* ea;
            // A candidate that cannot be loaded is passed over; the search goes on with the next
            // one of the same hash.
            if (ext4_xattr_inode_iget(parent, (u32)e->e_value, hash, &ea)) continue;
            // An equal hash is not proof of an equal value, so the tests end with comparing the
            // bytes. They run from cheap to dear, and the value is read only when size and hash
            // already agree.
            bool same = !ea_old_style(ea) && (u64)ea->i_size == size &&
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
        // The new inode's only reference is dropped, which puts it on the orphan list, and the
        // iput then frees it with whatever blocks it got.
        int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
        if (e2) ext4_warning_inode(ea, "cleanup dec ref error %d", e2);
        iput(ea);
        return (inode*)ERR_PTR(err);
    }
    // Offered for sharing only now that the value is fully written.
    if (mbcache* c = EXT4_SB(sb)->ea_inode_cache) mbcache_entry_add(c, GFP_NOFS, hash, ea->i_number, true);
    return ea;
}

static inode* ext4_xattr_inode_lookup_create(handle_t* h, inode* parent, const void* value, u32 size) {
    super_block* sb = parent->i_sb;
    // ext4_xattr_entries_verify rejects an entry that names an attribute inode with size 0, so an
    // empty value must stay inline.
    BUG_ON(!size);
    // Charged before the search and taken back here only if no inode is returned. Once it is
    // returned, a caller that fails later must undo both the reference and the charge.
    charge(parent, ea_value_charge(sb, size));
    inode* ea = ext4_xattr_inode_find_or_make(h, parent, value, size);
    if (IS_ERR(ea)) uncharge(parent, ea_value_charge(sb, size));
    return ea;
}

// An evicted attribute inode leaves the inode cache.
void ext4_xattr_inode_forget(inode* ea) {
    mbcache* c = EXT4_SB(ea->i_sb)->ea_inode_cache;
    if (!c) return;
    for (;;) {
        // Null means nothing is left to remove. Otherwise the entry returned is in use by a
        // lookup, so the loop waits for that user to finish and tries again. When this returns,
        // the cache no longer leads to the inode.
        mbcache_entry* e = mbcache_entry_remove(c, ea_hash_get(ea), ea->i_number);
        if (!e) return;
        mbcache_entry_wait_unused(e);
        mbcache_entry_put(c, e);
    }
}


// ---- references of whole areas ----

// Raises the reference of every attribute inode a new block names; on a
// failure the ones raised go back down.
static int ext4_xattr_inode_inc_ref_all(handle_t* h, inode* parent, ext4_xattr_item* first) {
    int err = 0;
    ext4_xattr_item* failed = nullptr;
    for (ext4_xattr_item* e = first; !entry_is_last(e); e = entry_next(e)) {
        if (!e->e_value_inum.get()) continue;
        inode* ea;
        err = ext4_xattr_inode_iget(parent, e->e_value_inum.get(), e->e_hash.get(), &ea);
        if (!err) {
            err = ext4_xattr_inode_update_ref(h, ea, 1);
            // Drops only the in-memory reference from the lookup; the raised count is stored and
            // stays.
            iput(ea);
        }
        if (err) {
            ext4_warning_inode(parent, "inc ref error %d", err);
            failed = e;
            break;
        }
    }
    if (!failed) return 0;
    // Undoes the entries before the failed one and stops there, since the failed one was not
    // raised. Problems during the undo are only logged, and the first error is the one returned.
    for (ext4_xattr_item* e = first; e != failed; e = entry_next(e)) {
        if (!e->e_value_inum.get()) continue;
        inode* ea;
        int e2 = ext4_xattr_inode_iget(parent, e->e_value_inum.get(), e->e_hash.get(), &ea);
        if (e2) {
            ext4_warning_inode(parent, "cleanup ea_ino %u iget error %d", e->e_value_inum.get(), e2);
            continue;
        }
        e2 = ext4_xattr_inode_update_ref(h, ea, -1);
        if (e2) ext4_warning_inode(parent, "cleanup dec ref error %d", e2);
        iput(ea);
    }
    return err;
}

// Drops the references the entries of an area hold on attribute inodes
// (bh holds an attribute block; null means the in-inode area, whose
// inode-table block is loaded here). The handle is extended or restarted
// per inode; an entry whose reference cannot be dropped keeps it.
static void ext4_xattr_inode_dec_ref_all(handle_t* h, inode* parent, buffer_head* bh, ext4_xattr_item* first,
                                         u8* end, bool block_csum_on, ext4_ea_inode_list** list, int extra_credits,
                                         bool skip_quota) {
    super_block* sb = parent->i_sb;
    buffer_head* loaded = nullptr;
    if (!bh) {
        ext4_iloc iloc;
        int err = ext4_get_inode_loc(parent, &iloc);
        if (err) {
            ext4_error_inode(parent, 0, -err, "parent inode loc (error %d)", err);
            return;
        }
        bh = loaded = iloc.bh;
    }
    bool dirty = false;
    // Also bounded by end, so the walk stops at the area's edge even if no end marker comes first.
    for (ext4_xattr_item* e = first; (u8*)e + 4 <= end && !entry_is_last(e); e = entry_next(e)) {
        u32 ino = e->e_value_inum.get();
        if (!ino) continue;
        inode* ea;
        // An inode that cannot be loaded is passed over and its entry left as it is, so the rest
        // can still be released.
        if (ext4_xattr_inode_iget(parent, ino, e->e_hash.get(), &ea)) continue;
        // The list takes the in-memory reference before the count drops, so the inode's deletion
        // waits until the caller frees the list. From here on, failures must not iput it: the list
        // does that.
        int err = ea_inode_list_add(list, ea);
        if (err) {
            ext4_warning_inode(parent, "Expand inode array err=%d", err);
            iput(ea);
            continue;
        }
        err = ext4_handle_ensure_credits(h, 2 + extra_credits, 2 + extra_credits, 1 << EXT4_SB(sb)->s_cluster_bits);
        // A positive result means the handle could not be extended and must be restarted. A
        // restart ends the current transaction's hold on bh, so entries already cleared are
        // recorded first, with the checksum brought up to date, and write access is taken again
        // afterwards.
        if (err > 0) {
            if (dirty) {
                if (block_csum_on) block_csum_set(sb, bh);
                int e2 = __ext4_handle_dirty_metadata(__func__, __LINE__, h, parent, bh);
                if (e2) ext4_warning_inode(parent, "Handle metadata (error %d)", e2);
            }
            err = jbd2_handle_restart(h, 2 + extra_credits, 1 << EXT4_SB(sb)->s_cluster_bits, GFP_NOFS);
            if (!err) {
                err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
                if (err) {
                    ext4_warning_inode(parent, "Re-get write access err=%d", err);
                    continue;
                }
            }
        }
        if (err) {
            ext4_warning_inode(parent, "Ensure credits err=%d", err);
            continue;
        }
        err = ext4_xattr_inode_update_ref(h, ea, -1);
        if (err) {
            ext4_warning_inode(parent, "ea_inode dec ref err=%d", err);
            continue;
        }
        // Callers pass skip_quota for a block, where the owner's charges are settled elsewhere.
        // For the in-inode area, this is where the owner's charge for the value goes.
        if (!skip_quota && !ea_old_style(ea)) uncharge(parent, ea_value_charge(sb, e->e_value_size.get()));
        // Cleared once the reference is gone, so that another walk over the same area, for
        // instance after a restart and a crash, does not drop it a second time.
        e->e_value_inum = cpu_to_le32(0);
        e->e_value_size = cpu_to_le32(0);
        dirty = true;
    }
    if (dirty) {
        int err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, parent, bh);
        if (err) ext4_warning_inode(parent, "handle dirty metadata err=%d", err);
    }
    if (loaded) __brelse(loaded);
}

// ---- editing an area ----

// The one editor of both areas: puts the change's value (or its removal)
// at the cursor. Everything that can fail comes before the first change
// to the area.
static int ext4_xattr_set_entry(ext4_xattr_change* ch, ext4_xattr_cursor* s, handle_t* h, inode* i, inode* new_ea,
                                bool is_block) {
    super_block* sb = i->i_sb;
    ext4_xattr_item* here = s->here;
    bool found = !s->not_found;
    u32 name_len = (u32)strlen(ch->name);
    // Padded room the new value takes in the area. It is 0 for a removal, for an empty value and
    // for a value in an attribute inode; old_size below is 0 for the same kinds of old value.
    u32 new_size = (ch->value && !ch->in_inode) ? value_pad((u32)ch->value_len) : 0;
    u32 old_size = (found && !here->e_value_inum.get() && here->e_value_size.get()) ? value_pad(here->e_value_size.get())
                                                                                 : 0;
    // Equal padded sizes are enough: replacing 5 bytes with 7 keeps the 8 bytes of room, so
    // neither entries nor other values move and no space check is needed.
    if (new_size && new_size == old_size) {
        // Same room: the value is overwritten where it is.
        u8* val = s->base + here->e_value_offs.get();
        here->e_value_size = cpu_to_le32((u32)ch->value_len);
        if (is_zero_value(ch->value)) memset(val, 0, ch->value_len);
        else memcpy(val, ch->value, ch->value_len);
        // Clears the padding so that no byte of a longer old value remains behind the new one.
        memset(val + ch->value_len, 0, new_size - ch->value_len);
        goto update_hash;
    }
    {
        // Values fill the area from the end downwards while entries grow upwards. min_offs ends as
        // the lowest value's offset, or the area's size when there is no inline value, and the gap
        // between it and the end marker is the free room.
        u32 min_offs = (u32)(s->end - s->base);
        ext4_xattr_item* last = s->first;
        for (; !entry_is_last(last); last = entry_next(last)) {
            if ((u8*)entry_next(last) >= s->end) {
                ext4_error_inode(i, 0, EUCLEAN, "corrupted xattr entries");
                return -EUCLEAN;
            }
            if (!last->e_value_inum.get() && last->e_value_size.get() && last->e_value_offs.get() < min_offs)
                min_offs = last->e_value_offs.get();
        }
        // For a block on a volume with attribute inodes there is a second limit: inline values may
        // not reach below the smaller of an eighth of the block and 1024. In a 4096-byte block
        // that is offset 512, so a first value may take at most 3584 bytes. The -ENOSPC lets
        // __ext4_xattr_set_in_handle retry with an attribute inode.
        if (ch->value) {
            // Signed arithmetic, with 4 bytes kept for the end marker. On a replacement the old
            // entry and value count as free, because both are about to be reused.
            s64 free = (s64)min_offs - ((u8*)last - s->base) - 4;
            if (found) free += entry_len(here->e_name_len) + old_size;
            // A 3-byte name with a 10-byte value needs 20 + 12 = 32 bytes. A removal skips this
            // test, as it only frees room.
            if (free < (s64)(entry_len(name_len) + new_size)) return -ENOSPC;
            // With attribute inodes a block keeps room for more entries.
            if (is_block && ea_feature(sb) && new_size &&
                (s64)min_offs + old_size - new_size < (s64)min((u32)sb->s_blocksize / 8, 1024u))
                return -ENOSPC;
        }
        // The old attribute inode loses its reference while the entry still names it and the area
        // is unchanged, so an error can still return with the area as it was.
        if (found && here->e_value_inum.get()) {
            inode* old_ea;
            int err = ext4_xattr_inode_iget(i, here->e_value_inum.get(), here->e_hash.get(), &old_ea);
            if (err) return err;
            err = ext4_xattr_inode_update_ref(h, old_ea, -1);
            if (err) {
                iput(old_ea);
                return err;
            }
            if (!ea_old_style(old_ea)) uncharge(i, ea_value_charge(sb, here->e_value_size.get()));
            ea_inode_release(ch, old_ea);
        }
        if (old_size) {
            // Close the old value's hole: the values below it move up.
            u32 offs = here->e_value_offs.get();
            // Example: lowest value at 4040, old value of 20 bytes at 4060. The 20 bytes from 4040
            // move to 4060, entries with offsets below 4060 gain 20, and min_offs becomes 4060.
            // The strict comparison leaves out the old value's own entry, whose fields are handled
            // below.
            u8* low = s->base + min_offs;
            memmove(low + old_size, low, offs - min_offs);
            memset(low, 0, old_size);
            for (ext4_xattr_item* e = s->first; !entry_is_last(e); e = entry_next(e))
                if (!e->e_value_inum.get() && e->e_value_size.get() && e->e_value_offs.get() < offs)
                    e->e_value_offs = cpu_to_le16((u16)(e->e_value_offs.get() + old_size));
            min_offs += old_size;
        }
        // Removing a name that was not found changes no entry and goes on to the block hash.
        if (!ch->value) {
            if (found) {
                u32 size = entry_len(here->e_name_len);
                // Everything behind the removed entry moves down, including the 4-byte end marker.
                // The freed bytes are cleared so that the gap holds nothing that could read as an
                // entry.
                u32 rest = (u32)((u8*)last - (u8*)here) - size + 4;
                memmove(here, (u8*)here + size, rest);
                memset((u8*)here + rest, 0, size);
                // The inline data's entry may have moved with the others, and the inode remembers
                // where it is. It has to be found again on the same raw record, reached through
                // the search struct around the cursor.
                if (!is_block && ext4_inline_data_present(i)) {
                    ext4_xattr_ibody_search* is = container_of(s, ext4_xattr_ibody_search, s);
                    int err = ext4_find_inline_data_nolock(i, ext4_raw_inode(&is->iloc));
                    if (err) {
                        ext4_warning_inode(i, "unable to update i_inline_off");
                        return err;
                    }
                }
            }
            goto update_block_hash;
        }
        if (!found) {
            u32 size = entry_len(name_len);
            // Entries from the cursor on, with the end marker, move up by the new entry's length.
            // At the end of the list only the 4 marker bytes move. The cursor's position alone
            // decides where the entry goes, so block order depends on the search having been a
            // sorted one.
            u32 rest = (u32)((u8*)last - (u8*)here) + 4;
            memmove((u8*)here + size, here, rest);
            memset(here, 0, size);
            here->e_name_index = (u8)ch->name_index;
            here->e_name_len = (u8)name_len;
            memcpy(here->e_name, ch->name, name_len);
        } else {
            // The name and its length stay; the value fields are reset first, so a new kind of
            // value does not keep the old inode number or offset. For an empty value they remain
            // 0.
            here->e_value_inum = cpu_to_le32(0);
            here->e_value_offs = cpu_to_le16(0);
            here->e_value_size = cpu_to_le32(0);
        }
        if (new_ea) {
            here->e_value_inum = cpu_to_le32((u32)new_ea->i_number);
        } else if (ch->value_len) {
            // The new value goes directly below the lowest one, so values stay packed against the
            // end without holes.
            min_offs -= new_size;
            u8* val = s->base + min_offs;
            here->e_value_offs = cpu_to_le16((u16)min_offs);
            if (is_zero_value(ch->value)) memset(val, 0, ch->value_len);
            else memcpy(val, ch->value, ch->value_len);
            memset(val + ch->value_len, 0, new_size - ch->value_len);
        }
        // Set for both kinds of value: readers compare it with the attribute inode's size, and the
        // charge is computed from it.
        here->e_value_size = cpu_to_le32((u32)ch->value_len);
    }
update_hash:
    // The order matters: the hash is made from the name and value just stored. An entry with an
    // attribute inode has a hash in either area, because the lookup of that inode compares it.
    if (new_ea) {
        here->e_hash = cpu_to_le32(ea_entry_hash(here->e_name, here->e_name_len, ea_hash_get(new_ea), false));
    } else if (is_block) {
        here->e_hash = cpu_to_le32(entry_hash(here->e_name, here->e_name_len, s->base + here->e_value_offs.get(),
                                              here->e_value_size.get(), false));
    } else {
        // Inline values in the inode are not shared, so their entries carry no hash.
        here->e_hash = cpu_to_le32(0);
    }
update_block_hash:
    // Also runs after a removal and after an overwrite in place. Without it a lookup could not
    // match the block by what it now holds.
    if (is_block) block_rehash(block_header(s->base), s->first);
    return 0;
}

// Sets the change in the inode's own area.
static int ext4_xattr_ibody_set(handle_t* h, inode* i, ext4_xattr_change* ch, ext4_xattr_ibody_search* is) {
    if (!ibody_has_room(i)) return -ENOSPC;
    inode* new_ea = nullptr;
    if (ch->value && ch->in_inode) {
        BUG_ON(!ch->value_len);
        new_ea = ext4_xattr_inode_lookup_create(h, i, ch->value, (u32)ch->value_len);
        if (IS_ERR(new_ea)) return (int)PTR_ERR(new_ea);
    }
    int err = ext4_xattr_set_entry(ch, &is->s, h, i, new_ea, false);
    if (err) {
        // ext4_xattr_set_entry does not take over the new inode when it fails, so the stored
        // reference, the charge and the in-memory reference are undone here.
        if (new_ea) {
            int e2 = ext4_xattr_inode_update_ref(h, new_ea, -1);
            if (e2) ext4_warning_inode(i, "dec ref error=%d", e2);
            uncharge(i, ea_value_charge(i->i_sb, ch->value_len));
            ea_inode_release(ch, new_ea);
        }
        return err;
    }
    auto* hdr = ibody_header(i, ext4_raw_inode(&is->iloc));
    // The magic and the state bit follow whether any entry is left. Clearing them after the last
    // removal makes the next search treat the area as empty instead of checking it.
    if (!entry_is_last(is->s.first)) {
        hdr->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        ext4_set_inode_state(i, EXT4_STATE_XATTR);
    } else {
        hdr->h_magic = cpu_to_le32(0);
        ext4_clear_inode_state(i, EXT4_STATE_XATTR);
    }
    // The entry now owns the stored reference, so only the in-memory one is let go.
    ea_inode_release(ch, new_ea);
    return 0;
}

static void ext4_xattr_release_block(handle_t* h, inode* i, buffer_head* bh, ext4_ea_inode_list** list,
                                     int extra_credits);

// Sets the change in the inode's attribute block: in place when only this
// inode uses it, else in a copy; the result is shared with an equal block
// when the cache knows one, else it becomes a block of its own.
static int ext4_xattr_block_set(handle_t* h, inode* i, ext4_xattr_change* ch, ext4_xattr_block_search* bs) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    mbcache* cache = EXT4_SB(sb)->ea_block_cache;
    u32 bsize = (u32)sb->s_blocksize;
    // A working copy of the cursor. Its base later shows which case applies: the buffer's own
    // bytes for an edit in place, otherwise an allocation that the end of the method frees.
    ext4_xattr_cursor s = bs->s;
    buffer_head* new_bh = nullptr;
    mbcache_entry* ce = nullptr;
    inode* ea = nullptr;
    u64 old_ea_charge = 0;
    int err = 0;
    if (ch->value && ch->in_inode) {
        BUG_ON(!ch->value_len);
        ea = ext4_xattr_inode_lookup_create(h, i, ch->value, (u32)ch->value_len);
        if (IS_ERR(ea)) {
            err = (int)PTR_ERR(ea);
            // The failed lookup already undid its charge and left no inode, so cleanup must not
            // treat the error pointer as one.
            ea = nullptr;
            goto cleanup;
        }
    }
    if (bs->bh) {
        // Kept as an offset so that the found position can be applied to the copy, whose address
        // differs.
        u32 offset = (u32)((u8*)bs->s.here - (u8*)bs->bh->b_bytes);
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bs->bh, 0);
        if (err) goto cleanup;
        bh_lock(bs->bh);
        // Reference count 1 alone is not enough to edit in place. The cache entry must also go
        // first, so that nobody finds the block under its old hash while its contents change.
        if (block_header(bs->bh->b_bytes)->xh_refcount.get() == 1) {
            mbcache_entry* busy = cache ? mbcache_entry_remove(cache, block_header(bs->bh->b_bytes)->xh_hash.get(),
                                                               bs->bh->b_blocknr)
                                        : nullptr;
            if (busy) {
                // Someone is about to share it: leave it as it is.
                mbcache_entry_put(cache, busy);
            } else {
                err = ext4_xattr_set_entry(ch, &s, h, i, ea, true);
                if (!err) block_csum_set(sb, bs->bh);
                unlock_buffer(bs->bh);
                // Damage found by the editor is reported with the block number; running out of
                // room is an ordinary result that the caller handles.
                if (err == -EUCLEAN) goto bad_block;
                if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bs->bh);
                if (err) goto cleanup;
                goto inserted;
            }
        }
        unlock_buffer(bs->bh);
        u8* copy = (u8*)kmalloc(bsize, GFP_NOFS);
        if (!copy) {
            err = -ENOMEM;
            goto cleanup;
        }
        memcpy(copy, bs->bh->b_bytes, bsize);
        // The copy stands for a block that only this inode uses, whatever count the original had.
        block_header(copy)->xh_refcount = cpu_to_le32(1);
        block_search_at(&s, copy, bsize);
        s.here = (ext4_xattr_item*)(copy + offset);
        s.not_found = bs->s.not_found;
        if (!s.not_found && s.here->e_value_inum.get()) {
            // That reference belongs to the block being copied.
            inode* old;
            err = ext4_xattr_inode_iget(i, s.here->e_value_inum.get(), s.here->e_hash.get(), &old);
            if (err) goto cleanup;
            // The original block keeps its stored reference on this inode, but this owner's charge
            // has to end. It is remembered and taken back only when the new block is installed, so
            // a failure in between leaves the accounting alone. Clearing the fields below also
            // stops the editor from dropping the reference.
            if (!ea_old_style(old)) old_ea_charge = ea_value_charge(sb, s.here->e_value_size.get());
            iput(old);
            s.here->e_value_inum = cpu_to_le32(0);
            s.here->e_value_size = cpu_to_le32(0);
        }
    } else {
        u8* fresh = (u8*)kzalloc(bsize, GFP_NOFS);
        if (!fresh) {
            err = -ENOMEM;
            goto cleanup;
        }
        auto* hdr = block_header(fresh);
        hdr->xh_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        hdr->xh_blocks = cpu_to_le32(1);
        hdr->xh_refcount = cpu_to_le32(1);
        block_search_at(&s, fresh, bsize);
        // A fresh block has no entry of the name, so the change is an insert at the first
        // position.
        s.not_found = -ENODATA;
    }
    err = ext4_xattr_set_entry(ch, &s, h, i, ea, true);
    if (err == -EUCLEAN) goto bad_block;
    if (err) goto cleanup;
inserted:
    // When the change removed the last entry, new_bh stays null. Then the inode ends with
    // i_file_acl 0 and the old block is released.
    if (!entry_is_last(s.first)) {
        new_bh = ext4_xattr_block_cache_find(i, s.base, &ce);
        if (IS_ERR(new_bh)) {
            err = (int)PTR_ERR(new_bh);
            new_bh = nullptr;
            goto cleanup;
        }
        // Finding the inode's current block again needs no second reference or charge.
        if (new_bh && new_bh != bs->bh) {
            charge(i, cluster_bytes(sb));
            err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, new_bh, 0);
            if (err) {
                uncharge(i, cluster_bytes(sb));
                goto cleanup;
            }
            bh_lock(new_bh);
            auto* hdr = block_header(new_bh->b_bytes);
            u32 ref = hdr->xh_refcount.get();
            // The count is read again under the buffer lock, since other inodes may have joined
            // after the lookup. A full block loses its reusable mark and the search starts over,
            // which by then passes it by.
            if (ref >= EXT4_XATTR_REFCOUNT_MAX) {
                cache_entry_reusable(ce, false);
                unlock_buffer(new_bh);
                uncharge(i, cluster_bytes(sb));
                __brelse(new_bh);
                new_bh = nullptr;
                mbcache_entry_put(cache, ce);
                ce = nullptr;
                goto inserted;
            }
            // The increment, the reusable mark and the checksum are done under one lock, so other
            // sharers see a count and checksum that agree.
            hdr->xh_refcount = cpu_to_le32(++ref);
            if (ref == EXT4_XATTR_REFCOUNT_MAX) cache_entry_reusable(ce, false);
            block_csum_set(sb, new_bh);
            unlock_buffer(new_bh);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, new_bh);
            if (err) {
                uncharge(i, cluster_bytes(sb));
                goto cleanup;
            }
            // The equal block holds its own reference on the new value's
            // inode; the one taken for the discarded copy goes.
            if (ea && !(bs->bh && s.base == (u8*)bs->bh->b_bytes)) {
                // After an edit in place this is left out: the old block then holds the reference
                // itself, and ext4_xattr_release_block drops it when that block is freed below.
                int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
                if (e2) ext4_warning_inode(i, "dec ref error=%d", e2);
            }
        }
        if (new_bh) {
            mbcache_entry_touch(cache, ce);
            mbcache_entry_put(cache, ce);
            ce = nullptr;
        } else if (bs->bh && s.base == (u8*)bs->bh->b_bytes) {
            // Edited in place: offered under its new hash.
            ext4_xattr_block_cache_add(cache, bs->bh);
            // The extra reference balances the release of new_bh in cleanup, as the caller still
            // releases bs->bh on its own.
            new_bh = bs->bh;
            bh_get(new_bh);
        } else {
            // Asks for a place near the start of the inode's block group. On failure the allocator
            // returns 0 and puts the reason into err.
            u64 goal = ext4_group_first_block_no(sb, ei->i_block_group);
            u64 block = ext4_meta_blocks_alloc(h, i, goal, mb_hint_try_goal, nullptr, &err);
            if (!block) goto cleanup;
            new_bh = bdev_getblk((bdev*)sb->s_bdev, block, bsize, GFP_NOFS);
            if (!new_bh) {
                err = -ENOMEM;
                goto getblk_failed;
            }
            // The copied entries name the same attribute inodes as the old block, and the new
            // block needs references of its own. They are raised before the old block is released,
            // so a count does not touch 0 in between.
            err = ext4_xattr_inode_inc_ref_all(h, i, s.first);
            if (err) goto getblk_failed;
            if (ea) {
                // The new block's own reference was raised with the rest.
                int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
                if (e2) ext4_warning_inode(i, "dec ref error=%d", e2);
                ea_inode_release(ch, ea);
                // Cleared so that cleanup does not drop the reference or the charge again.
                ea = nullptr;
            }
            bh_lock(new_bh);
            err = __ext4_journal_get_create_access(__func__, __LINE__, h, sb, new_bh, 0);
            if (err) {
                unlock_buffer(new_bh);
                err = -EIO;
                goto getblk_failed;
            }
            memcpy(new_bh->b_bytes, s.base, bsize);
            block_csum_set(sb, new_bh);
            __atomic_fetch_or(&new_bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
            // The contents were built and edited here, so the first reader need not repeat the
            // checks on this buffer.
            set_buffer_verified(new_bh);
            unlock_buffer(new_bh);
            ext4_xattr_block_cache_add(cache, new_bh);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, new_bh);
            if (err) goto cleanup;
            goto installed;
        getblk_failed:
            ext4_free_blocks(h, i, block, 1, EXT4_FREE_BLOCKS_METADATA);
            goto cleanup;
        }
    }
installed:
    if (old_ea_charge) uncharge(i, old_ea_charge);
    // Changes the in-memory inode only. The caller writes the record in the same handle, as
    // __ext4_xattr_set_in_handle does after this returns.
    ei->i_file_acl = new_bh ? new_bh->b_blocknr : 0;
    // Runs only after the new block is in place. The old one may be freed here, or merely lose
    // this inode's reference when others still use it.
    if (bs->bh && bs->bh != new_bh) ext4_xattr_release_block(h, i, bs->bh, ch->defer, 0);
    err = 0;
// Reached on success as well as on failure; err tells them apart. Only on failure are the new
// value's reference and charge undone, while the in-memory references and the held cache entry are
// released either way.
cleanup:
    if (ea) {
        if (err) {
            int e2 = ext4_xattr_inode_update_ref(h, ea, -1);
            if (e2) ext4_warning_inode(i, "dec ref error=%d", e2);
            uncharge(i, ea_value_charge(sb, ch->value_len));
        }
        ea_inode_release(ch, ea);
    }
    if (ce) mbcache_entry_put(cache, ce);
    if (new_bh) __brelse(new_bh);
    if (!(bs->bh && s.base == (u8*)bs->bh->b_bytes)) kfree(s.base);
    return err;
bad_block:
    ext4_error_inode(i, 0, EUCLEAN, "bad block %llu", (unsigned long long)ei->i_file_acl);
    goto cleanup;
}

// Drops the inode's reference to an attribute block; the last one frees
// it, with the references its entries hold.
static void ext4_xattr_release_block(handle_t* h, inode* i, buffer_head* bh, ext4_ea_inode_list** list,
                                     int extra_credits) {
    super_block* sb = i->i_sb;
    mbcache* cache = EXT4_SB(sb)->ea_block_cache;
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (err) {
        ext4_report_errno_error(sb, __func__, __LINE__, err);
        return;
    }
    // Starts over when the cache entry is in use. Its holder may be adding a reference to this
    // block right now, so after the wait the count is read afresh and the block may no longer be
    // the last user's.
    for (;;) {
        bh_lock(bh);
        auto* hdr = block_header(bh->b_bytes);
        u32 hash = hdr->xh_hash.get(), ref = hdr->xh_refcount.get();
        if (ref == 1) {
            if (cache) {
                mbcache_entry* busy = mbcache_entry_remove(cache, hash, bh->b_blocknr);
                if (busy) {
                    unlock_buffer(bh);
                    mbcache_entry_wait_unused(busy);
                    mbcache_entry_put(cache, busy);
                    continue;
                }
            }
            // The buffer lock has to be dropped before the entries' references go, since that can
            // restart the handle and take other inodes' locks. The additional buffer reference
            // covers that stretch.
            bh_get(bh);
            unlock_buffer(bh);
            if (ea_feature(sb))
                ext4_xattr_inode_dec_ref_all(h, i, bh, (ext4_xattr_item*)((u8*)bh->b_bytes + 32),
                                             (u8*)bh->b_bytes + sb->s_blocksize, true, list, extra_credits, true);
            // Read before the buffer reference goes, because the number is needed to free the
            // block.
            u64 block = bh->b_blocknr;
            __brelse(bh);
            err = ext4_free_blocks(h, i, block, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
        } else {
            hdr->xh_refcount = cpu_to_le32(--ref);
            // The count has just come down from 1024, so the block can gain sharers again. At
            // lower counts the mark is already set.
            if (ref == EXT4_XATTR_REFCOUNT_MAX - 1 && cache) {
                if (mbcache_entry* e = mbcache_entry_get(cache, hash, bh->b_blocknr)) {
                    cache_entry_reusable(e, true);
                    mbcache_entry_put(cache, e);
                }
            }
            block_csum_set(sb, bh);
            unlock_buffer(bh);
            err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
            if (((EXT4_I(i)->i_flags & EXT4_SYNC_FL) || (sb->s_flags & SB_SYNCHRONOUS)) && ext4_handle_valid(h))
                h->h_sync = 1;
            // This inode's share of a block that lives on for others.
            uncharge(i, cluster_bytes(sb));
        }
        break;
    }
    if (err) ext4_report_errno_error(sb, __func__, __LINE__, err);
}

// ---- reading ----

// Copies an entry's value out of its area or its attribute inode.
static int entry_value_get(inode* i, ext4_xattr_cursor* s, void* buf, size_t size) {
    ext4_xattr_item* e = s->here;
    u32 vsize = e->e_value_size.get();
    if (vsize > EXT4_XATTR_SIZE_MAX) return -ERANGE;
    // A null buffer asks only for the size, so an attribute inode is not read for it.
    if (!buf) return (int)vsize;
    if (size < vsize) return -ERANGE;
    if (e->e_value_inum.get()) {
        int err = ext4_xattr_inode_get(i, e, buf, size);
        return err ? err : (int)vsize;
    }
    u8* val = s->base + e->e_value_offs.get();
    // The value must end within the area it is copied from.
    if (val + vsize > s->end) return -ERANGE;
    memcpy(buf, val, vsize);
    return (int)vsize;
}

// The value of an attribute of the in-inode area; the caller holds
// xattr_sem.
int ext4_xattr_inode_area_get(inode* i, u8 index, const char* name, void* buf, size_t size) {
    // Without the state bit there is nothing to look for, and the inode's record need not be
    // loaded.
    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR)) return -ENODATA;
    ext4_xattr_change ch = {index, name, nullptr, 0, false, nullptr};
    ext4_xattr_ibody_search is = {};
    // The zeroed struct would otherwise say "found" when the search returns early for lack of
    // room.
    is.s.not_found = -ENODATA;
    int err = ext4_get_inode_loc(i, &is.iloc);
    if (err) return err;
    err = ext4_xattr_inode_body_find(i, &ch, &is);
    if (!err) err = is.s.not_found ? -ENODATA : entry_value_get(i, &is.s, buf, size);
    __brelse(is.iloc.bh);
    return err;
}

int ext4_xattr_value_get(inode* i, u8 index, const char* name, void* buf, size_t size) {
    if (ext4_fs_stopped_errno(i->i_sb) == -EIO) return -EIO;
    // The stored name length is one byte, so a longer name cannot exist.
    if (strlen(name) > 255) return -ERANGE;
    ext4_xattr_change ch = {index, name, nullptr, 0, false, nullptr};
    down_read(&EXT4_I(i)->xattr_sem);
    int err = ext4_xattr_inode_area_get(i, index, name, buf, size);
    // The inode is searched first and the block only on a miss there. Other errors, such as a
    // buffer that is too small, are returned and do not lead to the block.
    if (err == -ENODATA && EXT4_I(i)->i_file_acl) {
        ext4_xattr_block_search bs = {};
        bs.s.not_found = -ENODATA;
        err = ext4_xattr_block_find(i, &ch, &bs);
        // Reading also offers the block for sharing, so blocks written before this mount become
        // known to the cache.
        if (bs.bh) ext4_xattr_block_cache_add(EXT4_SB(i->i_sb)->ea_block_cache, bs.bh);
        if (!err) err = bs.s.not_found ? -ENODATA : entry_value_get(i, &bs.s, buf, size);
        if (bs.bh) __brelse(bs.bh);
    }
    up_read(&EXT4_I(i)->xattr_sem);
    return err;
}

// ---- the name spaces ----

namespace {

int user_get(const ext4_xattr_handler_rec* hd, dentry*, inode* i, const char* name, void* buf, size_t size) {
    // The trusted name space uses this method as well and does not depend on the user-attribute
    // mount option. The index in flags tells the two apart.
    if (hd->flags != EXT4_XATTR_INDEX_TRUSTED && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_value_get(i, (u8)hd->flags, name, buf, size);
}

int user_set(const ext4_xattr_handler_rec* hd, dentry*, inode* i, const char* name, const void* value, size_t size,
             int flags) {
    if (hd->flags != EXT4_XATTR_INDEX_TRUSTED && !test_opt(i->i_sb, EXT4_MOUNT_XATTR_USER)) return -EOPNOTSUPP;
    return ext4_xattr_set(i, (u8)hd->flags, name, value, size, flags);
}

bool user_list(dentry* d) { return test_opt(d->d_super, EXT4_MOUNT_XATTR_USER); }
bool trusted_list(dentry*) { return capable(CAP_SYS_ADMIN); }

const ext4_xattr_handler_rec ext4_user_handler = {nullptr, "user.", EXT4_XATTR_INDEX_USER, user_list, user_get,
                                                  user_set};
const ext4_xattr_handler_rec ext4_trusted_handler = {nullptr, "trusted.", EXT4_XATTR_INDEX_TRUSTED, trusted_list,
                                                     user_get, user_set};
const ext4_xattr_handler_rec ext4_gnu_handler = {nullptr, "gnu.", EXT4_XATTR_INDEX_GNU, user_list, user_get,
                                                 user_set};

// The text an entry lists under, or none when it is not to be shown.
const char* entry_prefix(dentry* d, u8 index) {
    switch (index) {
    case EXT4_XATTR_INDEX_USER: return user_list(d) ? "user." : nullptr;
    case EXT4_XATTR_INDEX_TRUSTED: return trusted_list(d) ? "trusted." : nullptr;
    case EXT4_XATTR_INDEX_GNU: return user_list(d) ? "gnu." : nullptr;
    case EXT4_XATTR_INDEX_POSIX_ACL_ACCESS:
        return (d->d_super->s_flags & SB_POSIXACL) ? "system.posix_acl_access" : nullptr;
    case EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT:
        return (d->d_super->s_flags & SB_POSIXACL) ? "system.posix_acl_default" : nullptr;
    }
    // Entries with other indexes are not shown. This includes index 7, under which the inode's
    // inline contents are stored.
    return nullptr;
}

// Lists an area's names into buf (room bytes left); the bytes they take.
long list_entries(dentry* d, ext4_xattr_item* first, char* buf, size_t room) {
    size_t used = 0;
    for (ext4_xattr_item* e = first; !entry_is_last(e); e = entry_next(e)) {
        const char* prefix = entry_prefix(d, e->e_name_index);
        if (!prefix) continue;
        // The ACL handlers name the whole attribute.
        bool full = e->e_name_index == EXT4_XATTR_INDEX_POSIX_ACL_ACCESS ||
                    e->e_name_index == EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT;
        if (full && e->e_name_len) continue;
        // The prefix, the name and a terminating zero: "user." with "abc" takes 5 + 3 + 1 = 9
        // bytes. Without a buffer these are only added up, so a caller can ask for the size first.
        size_t pl = strlen(prefix), nl = e->e_name_len, n = pl + nl + 1;
        if (buf) {
            // Tested for the whole name before any of it is copied, so a partial name is not
            // written.
            if (used + n > room) return -ERANGE;
            memcpy(buf + used, prefix, pl);
            memcpy(buf + used + pl, e->e_name, nl);
            buf[used + n - 1] = 0;
        }
        used += n;
    }
    return (long)used;
}

}  // namespace

const ext4_xattr_handler_rec* const ext4_xattr_handlers[] = {&ext4_user_handler, &ext4_trusted_handler,
                                                              &ext4_gnu_handler, nullptr};

long ext4_xattr_list(dentry* d, char* list, size_t size) {
    inode* i = d_inode(d);
    long total = 0, err = 0;
    down_read(&EXT4_I(i)->xattr_sem);
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        ext4_iloc iloc;
        err = ext4_get_inode_loc(i, &iloc);
        if (!err) {
            ext4_inode* raw = ext4_raw_inode(&iloc);
            err = ext4_xattr_ibody_check(i, raw);
            if (!err) err = list_entries(d, (ext4_xattr_item*)(ibody_header(i, raw) + 1), list, size);
            __brelse(iloc.bh);
            // list_entries returns either bytes or a negative error in the same variable. It is
            // split here so that the block is listed only if this part went well.
            if (err >= 0) {
                total = err;
                err = 0;
            }
        }
    }
    if (!err) {
        buffer_head* bh = ext4_xattr_get_block(i);
        if (IS_ERR(bh)) {
            err = PTR_ERR(bh);
        } else if (bh) {
            ext4_xattr_block_cache_add(EXT4_SB(i->i_sb)->ea_block_cache, bh);
            // The block's names follow those of the inode: with a 100-byte buffer and 30 bytes
            // used, 70 remain. A null list stays null so that this part only counts, too.
            err = list_entries(d, (ext4_xattr_item*)((u8*)bh->b_bytes + 32), list ? list + total : nullptr,
                               list ? size - (size_t)total : 0);
            __brelse(bh);
            if (err >= 0) {
                total += err;
                err = 0;
            }
        }
    }
    up_read(&EXT4_I(i)->xattr_sem);
    return err ? err : total;
}

// ---- setting ----

// Journal credits of a change: the owner, the old and new blocks with
// their bitmaps and descriptors; with attribute inodes a new one with its
// blocks and tree, an old one of the largest size freed, and one for each
// inode the block names (their counts rise when the block is copied).
static int ext4_xattr_credits_needed(super_block* sb, inode* i, buffer_head* block, size_t size, bool is_create) {
    int credits = 7;
    if (i && ext4_inline_data_present(i)) credits += 3 + 1;
    if (!ea_feature(sb)) return credits;
    u32 bits = sb->s_blocksize_bits;
    // With 4096-byte blocks a 5000-byte value needs 2 blocks, so this adds 4 + 3 * (2 + 1) = 13.
    credits += 4 + 3 * (int)(((size + sb->s_blocksize - 1) >> bits) + 1);
    // A create has no old value to free. Otherwise, with 4096-byte blocks, this adds 13 + 2 * 16 =
    // 45, for 65 in total with the example above and the base of 7.
    if (!is_create) credits += 13 + 2 * (int)(65536u >> bits);
    if (block)
        for (ext4_xattr_item* e = (ext4_xattr_item*)((u8*)block->b_bytes + 32); !entry_is_last(e); e = entry_next(e))
            if (e->e_value_inum.get()) credits++;
    return credits;
}

// The credits of a new attribute of size bytes on an inode without one.
int ext4_xattr_credits_for_new(super_block* sb, size_t size) {
    return ext4_xattr_credits_needed(sb, nullptr, nullptr, size, true);
}

int ext4_xattr_credits_for_set(inode* i, size_t size, bool is_create, int* credits) {
    *credits = 0;
    // Without a journal no credits are needed, and the block is not read.
    if (!EXT4_SB(i->i_sb)->s_journal) return 0;
    down_read(&EXT4_I(i)->xattr_sem);
    buffer_head* bh = ext4_xattr_get_block(i);
    int err = IS_ERR(bh) ? (int)PTR_ERR(bh) : 0;
    if (!err) *credits = ext4_xattr_credits_needed(i->i_sb, i, bh, size, is_create);
    if (!IS_ERR_OR_NULL(bh)) __brelse(bh);
    up_read(&EXT4_I(i)->xattr_sem);
    return err;
}

// The first attribute of a volume marks it as having them.
static void ext4_xattr_feature_note(handle_t* h, super_block* sb) {
    // Runs after each successful change but does its work only until the bit is set. If write
    // access fails it returns without an error, and the next change tries again.
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_EXT_ATTR)) return;
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (__ext4_journal_get_write_access(__func__, __LINE__, h, sb, sbi->s_sbh, 0)) return;
    // The feature bit and the superblock's checksum are changed under one lock, in this order, so
    // the checksum covers the new bit.
    bh_lock(sbi->s_sbh);
    ext4_update_dynamic_rev(sb);
    sbi->s_es->s_feature_compat = cpu_to_le32(sbi->s_es->s_feature_compat.get() | EXT4_FEATURE_COMPAT_EXT_ATTR);
    ext4_sb_update_checksum(sb);
    unlock_buffer(sbi->s_sbh);
    __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, sbi->s_sbh);
}

// The value an entry already holds inline.
static bool entry_holds(ext4_xattr_cursor* s, const void* value, size_t len) {
    ext4_xattr_item* e = s->here;
    // A value in an attribute inode answers false even if its bytes are equal, so setting it again
    // goes through the normal path. That finds the same inode through the cache when it can.
    if (e->e_value_inum.get() || e->e_value_size.get() != len) return false;
    const u8* v = s->base + e->e_value_offs.get();
    if (is_zero_value(value)) {
        for (size_t k = 0; k < len; k++)
            if (v[k]) return false;
        return true;
    }
    return !memcmp(v, value, len);
}

// Sets (or with no value removes) one attribute inside the caller's
// handle: in the inode when it fits, else in the block, else in an
// attribute inode. Attribute inodes whose references went wait on *defer.
static int __ext4_xattr_set_in_handle(handle_t* h, inode* i, u8 index, const char* name, const void* value,
                                      size_t size, int flags, ext4_ea_inode_list** defer, bool check_credits,
                                      bool locked = false) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    if (!name) return -EINVAL;
    if (strlen(name) > 255) return -ERANGE;
    // Without a value the length is forced to 0, whatever size the caller passed.
    ext4_xattr_change ch = {index, name, value, value ? size : 0, false, defer};
    ext4_xattr_ibody_search is = {};
    ext4_xattr_block_search bs = {};
    is.s.not_found = bs.s.not_found = -ENODATA;
    bool unchanged = false, removed = false;
    if (!locked) down_write(&ei->xattr_sem);
    // Remembers whether the state was already set, by a caller or an earlier failed growth, so
    // that it is cleared at the end only if this call set it. While it is set, marking the inode
    // dirty does not grow the extra fields and move the entries the cursors point at.
    bool no_expand = locked || ext4_test_inode_state(i, EXT4_STATE_NO_EXPAND);
    ext4_set_inode_state(i, EXT4_STATE_NO_EXPAND);
    int err = 0;
    // A caller's handle must hold what the change may need; the handle
    // of ext4_xattr_set was started for it (or joins an outer one).
    if (check_credits && ext4_handle_valid(h)) {
        int credits;
        buffer_head* bh = ext4_xattr_get_block(i);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            goto out;
        }
        credits = ext4_xattr_credits_needed(sb, i, bh, ch.value_len, flags & XATTR_CREATE);
        if (bh) __brelse(bh);
        // Checked before anything is changed. The caller's handle is not extended here, so too few
        // credits come back as -ENOSPC.
        if (ext4_handle_buffer_credits(h) < credits) {
            err = -ENOSPC;
            goto out;
        }
    }
    // Takes write access to the inode's record and loads its location, which the in-inode search
    // and edits below work on directly.
    err = ext4_reserve_inode_write(h, i, &is.iloc);
    if (err) goto out;
    // A new inode's record may still hold bytes of an earlier one, which would read as extra
    // fields or entries. It is cleared once, before the first search.
    if (ext4_test_inode_state(i, EXT4_STATE_NEW)) {
        memset(ext4_raw_inode(&is.iloc), 0, EXT4_SB(sb)->s_inode_size);
        ext4_clear_inode_state(i, EXT4_STATE_NEW);
    }
    err = ext4_xattr_inode_body_find(i, &ch, &is);
    // The block is searched only on a miss in the inode. When the name was found there, bs stays
    // empty, and the block has to be searched later if the value must move.
    if (!err && is.s.not_found) err = ext4_xattr_block_find(i, &ch, &bs);
    if (err) goto out;
    if (is.s.not_found && bs.s.not_found) {
        if (flags & XATTR_REPLACE) err = -ENODATA;
        // Removing a name that does not exist succeeds without a change, unless XATTR_REPLACE
        // asked for it to be there.
        if (err || !value) goto out;
    } else if (flags & XATTR_CREATE) {
        err = -EEXIST;
        goto out;
    }
    if (!value) {
        if (!is.s.not_found) err = ext4_xattr_ibody_set(h, i, &ch, &is);
        else if (!bs.s.not_found) err = ext4_xattr_block_set(h, i, &ch, &bs);
        removed = true;
    } else {
        // Nothing is journalled for an equal value: the times stay as they are and the fast commit
        // remains usable.
        if ((!is.s.not_found && entry_holds(&is.s, value, size)) || (!bs.s.not_found && entry_holds(&bs.s, value, size))) {
            unchanged = true;
            goto out;
        }
        // A value that could not fit a block goes straight to an attribute inode. With 4096-byte
        // blocks the limit is 4040: a value of 4040 bytes is still tried inline, while 4041 pads
        // to 4044 and is not.
        if (ea_feature(sb) && value_pad((u32)size) > sb->s_blocksize - 56) ch.in_inode = true;
        // Runs at most twice: it is repeated only after in_inode turns from false to true.
        for (;;) {
            err = ext4_xattr_ibody_set(h, i, &ch, &is);
            if (!err && !bs.s.not_found) {
                // The value now lives in the inode, so the older one in the block must go, or the
                // name would exist twice.
                ch.value = nullptr;
                err = ext4_xattr_block_set(h, i, &ch, &bs);
            } else if (err == -ENOSPC) {
                // The inline contents never leave the inode.
                if (index == EXT4_XATTR_INDEX_SYSTEM) break;
                // The name was found in the inode, so the block was not searched before. Its
                // cursor is needed now that the value moves there.
                if (ei->i_file_acl && !bs.s.base) {
                    err = ext4_xattr_block_find(i, &ch, &bs);
                    if (err) break;
                }
                err = ext4_xattr_block_set(h, i, &ch, &bs);
                if (!err && !is.s.not_found) {
                    // The opposite move: the block has the new value, and the old entry is taken
                    // out of the inode only after that succeeded.
                    ch.value = nullptr;
                    err = ext4_xattr_ibody_set(h, i, &ch, &is);
                } else if (err == -ENOSPC && ea_feature(sb) && size && !ch.in_inode) {
                    ch.in_inode = true;
                    // Both searches start again: the block may have moved.
                    if (bs.bh) __brelse(bs.bh);
                    bs = {};
                    bs.s.not_found = -ENODATA;
                    err = ext4_xattr_block_find(i, &ch, &bs);
                    if (err) break;
                    continue;
                }
            }
            break;
        }
    }
    if (!err) {
        ext4_xattr_feature_note(h, sb);
        inode_set_ctime_current(i);
        inode_maybe_inc_iversion(i, false);
        // A removal may have made room, so the block on growth is lifted even if an earlier failed
        // attempt had set it. With the lock held by the caller it stays as found.
        if (removed && !locked) no_expand = false;
        // Stores the new i_file_acl, the times and the edited area together, in the same handle as
        // the block's changes.
        err = ext4_do_update_inode(h, i, &is.iloc);
        if (((ei->i_flags & EXT4_SYNC_FL) || (sb->s_flags & SB_SYNCHRONOUS)) && ext4_handle_valid(h)) h->h_sync = 1;
    }
out:
    // Fast commits do not carry attribute changes, so the next commit has to be a full one. This
    // is also done on failure, because part of the change may already be in the handle.
    if (!unchanged) ext4_fc_disqualify(sb, EXT4_FC_REASON_XATTR, h);
    if (is.iloc.bh) __brelse(is.iloc.bh);
    if (bs.bh) __brelse(bs.bh);
    if (!no_expand) ext4_clear_inode_state(i, EXT4_STATE_NO_EXPAND);
    if (!locked) up_write(&ei->xattr_sem);
    return err;
}

// The same in the caller's handle with xattr_sem held for writing (changes
// of inline data, which take the lock around more than the attribute).
int ext4_xattr_set_locked(handle_t* h, inode* i, u8 index, const char* name, const void* value, size_t size,
                          int flags) {
    // The credit check is left out here, so the caller's handle must already have room for the
    // change.
    ext4_ea_inode_list* defer = nullptr;
    int err = __ext4_xattr_set_in_handle(h, i, index, name, value, size, flags, &defer, false, true);
    ext4_ea_inode_list_free(defer);
    return err;
}

int ext4_xattr_set_in_handle(handle_t* h, inode* i, u8 index, const char* name, const void* value, size_t size,
                             int flags) {
    ext4_ea_inode_list* defer = nullptr;
    int err = __ext4_xattr_set_in_handle(h, i, index, name, value, size, flags, &defer, true);
    ext4_ea_inode_list_free(defer);
    return err;
}

// Sets one attribute in a handle of its own, again after -ENOSPC while a
// commit may still free space.
int ext4_xattr_set(inode* i, u8 index, const char* name, const void* value, size_t size, int flags) {
    super_block* sb = i->i_sb;
    if (!name) return -EINVAL;
    if (strlen(name) > 255) return -ERANGE;
    int retries = 0;
    for (;;) {
        int credits;
        // Computed anew for each attempt, since the inode's block and the entries in it may have
        // changed meanwhile. A removal is counted with size 0.
        int err = ext4_xattr_credits_for_set(i, value ? size : 0, flags & XATTR_CREATE, &credits);
        if (err) return err;
        if (credits < 24) credits = 24;
        handle_t* h =
            ext4_handle_begin_inode(i, __LINE__, ext4_op_xattr, credits, 8 * (1 << EXT4_SB(sb)->s_cluster_bits));
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        ext4_ea_inode_list* defer = nullptr;
        err = __ext4_xattr_set_in_handle(h, i, index, name, value, size, flags, &defer, false);
        // The handle ends before the list is freed, because dropping a last reference can start
        // the deletion of an attribute inode. An error from ending the handle is returned only if
        // the change itself went well.
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        ext4_ea_inode_list_free(defer);
        if (err == -ENOSPC && ext4_alloc_retry_check(sb, &retries)) continue;
        return err ? err : e2;
    }
}

// ---- deleting an inode's attributes ----

// Releases what an inode being deleted holds: the references its in-inode
// entries and its block hold (the inodes go to list, for the caller to
// release after its handle) and its block.
int ext4_xattr_delete_inode(handle_t* h, inode* i, ext4_ea_inode_list** list, int extra_credits) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    int revoke = 1 << EXT4_SB(sb)->s_cluster_bits;
    // A positive result means the handle cannot grow and must be restarted; only a negative one,
    // or a failed restart, ends the deletion here.
    int err = ext4_handle_ensure_credits(h, extra_credits, extra_credits, revoke);
    if (err > 0) err = jbd2_handle_restart(h, extra_credits, revoke, GFP_NOFS);
    if (err) {
        ext4_error_inode(i, 0, -err, "ensure credits (error %d)", err);
        return err;
    }
    // Without attribute inodes the in-inode entries hold nothing outside the record, so they
    // disappear with it and need no work.
    if (ea_feature(sb) && ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        ext4_iloc iloc;
        err = ext4_get_inode_loc(i, &iloc);
        if (err) {
            ext4_error_inode(i, 0, -err, "inode loc (error %d)", err);
            return err;
        }
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, iloc.bh, 0);
        if (err) {
            __brelse(iloc.bh);
            ext4_error_inode(i, 0, -err, "write access (error %d)", err);
            return err;
        }
        ext4_inode* raw = ext4_raw_inode(&iloc);
        auto* hdr = ibody_header(i, raw);
        // Passes a null buffer, so ext4_xattr_inode_dec_ref_all loads the same inode-table block
        // itself. There is no block checksum to update, and the owner's charges are taken back as
        // the references go.
        if (hdr->h_magic.get() == EXT4_XATTR_MAGIC)
            ext4_xattr_inode_dec_ref_all(h, i, nullptr, (ext4_xattr_item*)(hdr + 1), ibody_end(i, raw), false, list,
                                         extra_credits, false);
        __brelse(iloc.bh);
    }
    if (ei->i_file_acl) {
        buffer_head* bh = ext4_meta_bread(sb, ei->i_file_acl, REQ_META);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            if (err == -EIO) ext4_error_inode(i, ei->i_file_acl, EIO, "block %llu read error", (unsigned long long)ei->i_file_acl);
            return err;
        }
        err = ext4_xattr_block_check(i, bh);
        if (err) {
            __brelse(bh);
            return err;
        }
        // This owner's charges end here even if the block lives on for others.
        // ext4_xattr_release_block does not touch them, since it releases with skip_quota set.
        if (ea_feature(sb))
            for (ext4_xattr_item* e = (ext4_xattr_item*)((u8*)bh->b_bytes + 32); !entry_is_last(e); e = entry_next(e))
                if (e->e_value_inum.get()) uncharge(i, ea_value_charge(sb, e->e_value_size.get()));
        ext4_xattr_release_block(h, i, bh, list, extra_credits);
        __brelse(bh);
        // Cleared and written so that the inode no longer names a block that may just have been
        // freed.
        ei->i_file_acl = 0;
        err = ext4_mark_inode_dirty(h, i);
        if (err) {
            ext4_error_inode(i, 0, -err, "mark inode dirty (error %d)", err);
            return err;
        }
        ext4_fc_disqualify(sb, EXT4_FC_REASON_XATTR, h);
    }
    return 0;
}

// ---- growing the extra inode fields ----

namespace {

// Free bytes of an area (from its first entry) and, in *used, the bytes
// of its header, entries and end marker.
u32 area_free(ext4_xattr_item* first, u8* base, u8* end, u32 header, u32* used) {
    // Example for a 4096-byte block with one 3-byte name and a 12-byte value at 4084: the entries
    // end at 32 + 20 = 52, so 4084 - 52 - 4 = 4028 bytes are free and used is 32 + 20 + 4 = 56.
    u32 min_offs = (u32)(end - base);
    u32 total = header;
    ext4_xattr_item* e = first;
    for (; !entry_is_last(e); e = entry_next(e)) {
        total += entry_len(e->e_name_len);
        if (!e->e_value_inum.get() && e->e_value_size.get() && e->e_value_offs.get() < min_offs)
            min_offs = e->e_value_offs.get();
    }
    u32 entries = (u32)((u8*)e - base);
    if (used) *used = total + 4;
    // Answers 0 instead of wrapping to a huge number when entries and values touch.
    return min_offs > entries + 4 ? min_offs - entries - 4 : 0;
}

bool is_inline_data_entry(const ext4_xattr_item* e) {
    return e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4);
}

// What the entry will take in a block. A value in an attribute inode adds nothing, as only the
// entry itself moves.
u32 entry_room(const ext4_xattr_item* e) {
    return entry_len(e->e_name_len) + (e->e_value_inum.get() ? 0 : value_pad(e->e_value_size.get()));
}

}  // namespace

// Moves one in-inode entry to the attribute block: the same name and
// value there, then removed from the inode.
static int ext4_xattr_move_out(handle_t* h, inode* i, ext4_inode* raw, ext4_xattr_item* entry,
                               ext4_ea_inode_list** defer) {
    u32 vsize = entry->e_value_size.get();
    bool in_ea = entry->e_value_inum.get() != 0;
    // Room for the longest name a one-byte length allows, 255 bytes, and its terminator. The name
    // is copied because the entry it comes from is removed before this returns.
    char name[256];
    memcpy(name, entry->e_name, entry->e_name_len);
    name[entry->e_name_len] = 0;
    u8* buffer = nullptr;
    const void* value;
    if (in_ea) {
        buffer = (u8*)kvmalloc(vsize ? vsize : 1, GFP_NOFS);
        if (!buffer) return -ENOMEM;
        int err = ext4_xattr_inode_get(i, entry, buffer, vsize);
        if (err) {
            kvfree(buffer);
            return err;
        }
        value = buffer;
    } else {
        // Points into the in-inode area itself. That works only because the block receives its
        // copy before the entry is removed below.
        value = (u8*)(ibody_header(i, raw) + 1) + entry->e_value_offs.get();
    }
    ext4_xattr_change ch = {entry->e_name_index, name, value, vsize, in_ea, defer};
    ext4_xattr_ibody_search is = {};
    ext4_xattr_block_search bs = {};
    is.s.not_found = bs.s.not_found = -ENODATA;
    // The caller holds the inode record; the search works on the same.
    int err = ext4_get_inode_loc(i, &is.iloc);
    // The search must work on the very record the caller holds. If the location gives another
    // address, the edit would change something the caller does not see.
    if (!err && (u8*)ext4_raw_inode(&is.iloc) != (u8*)raw) err = -EIO;
    if (!err) err = ext4_xattr_inode_body_find(i, &ch, &is);
    if (!err) err = ext4_xattr_block_find(i, &ch, &bs);
    // First the block, then the inode: if the block has no room, the entry is still where it was.
    if (!err) err = ext4_xattr_block_set(h, i, &ch, &bs);
    if (!err) {
        ch.value = nullptr;
        err = ext4_xattr_ibody_set(h, i, &ch, &is);
    }
    if (is.iloc.bh) __brelse(is.iloc.bh);
    if (bs.bh) __brelse(bs.bh);
    if (buffer) kvfree(buffer);
    return err;
}

// Grows i_extra_isize to new_extra_isize on the raw record the caller
// holds under h: in-inode entries that no longer fit go to the block
// (never the inline contents), then the area moves up.
int ext4_expand_extra_isize_ea(inode* i, int new_extra_isize, ext4_inode* raw, handle_t* h) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    // Limits the warning below to one for each new mount count, instead of one for each inode that
    // cannot grow.
    static u16 warned_mnt_count = 0xFFFF;
    ext4_ea_inode_list* defer = nullptr;
    bool tried_min = false;
    int err = 0;
retry:
    if (ei->i_extra_isize >= new_extra_isize) goto out;
    {
        u32 need = (u32)(new_extra_isize - ei->i_extra_isize);
        auto* hdr = ibody_header(i, raw);
        auto* first = (ext4_xattr_item*)(hdr + 1);
        u8* end = ibody_end(i, raw);
        u32 used;
        u32 ifree = area_free(first, (u8*)first, end, 4, &used);
        if (ifree < need) {
            // Without a block, a whole empty one is assumed to be available.
            u32 bfree = (u32)sb->s_blocksize;
            if (ei->i_file_acl) {
                buffer_head* bh = ext4_xattr_get_block(i);
                if (IS_ERR(bh)) {
                    err = (int)PTR_ERR(bh);
                    goto fail;
                }
                bfree = area_free((ext4_xattr_item*)((u8*)bh->b_bytes + 32), (u8*)bh->b_bytes,
                                  (u8*)bh->b_bytes + sb->s_blocksize, 32, nullptr);
                __brelse(bh);
            }
            // Stops early when even moving entries could not free enough, so nothing is moved in
            // vain.
            if (ifree + bfree < need) goto no_room;
            while (ifree < need) {
                ext4_xattr_item *chosen = nullptr, *fallback = nullptr;
                u32 best = ~0u;
                // Picks the smallest entry that alone makes enough room, else the last smaller one
                // seen, and goes round again. With 8 bytes free, 32 needed and entries of 20, 40
                // and 60 bytes: 20 is only a fallback, since 28 is short, and 40 is chosen.
                for (ext4_xattr_item* e = first; !entry_is_last(e); e = entry_next(e)) {
                    if (is_inline_data_entry(e)) continue;
                    u32 size = entry_room(e);
                    if (size > bfree || size >= best) continue;
                    if (ifree + size >= need) {
                        chosen = e;
                        best = size;
                    } else {
                        fallback = e;
                    }
                }
                if (!chosen) chosen = fallback;
                if (!chosen) goto no_room;
                u32 size = entry_room(chosen);
                err = ext4_xattr_move_out(h, i, raw, chosen, &defer);
                if (err == -ENOSPC) goto no_room;
                if (err) goto fail;
                // Counted again rather than calculated, because the move changed the area. If
                // nothing was gained the loop gives up, so it cannot run forever.
                u32 now = area_free(first, (u8*)first, end, 4, &used);
                if (now <= ifree) goto no_room;
                ifree = now;
                bfree = bfree > size ? bfree - size : 0;
            }
        }
        // The values stay where they are; header and entries move up.
        u32 shift = (u32)(new_extra_isize - ei->i_extra_isize);
        // Offsets count from the byte after the header, and that byte moves up while the values
        // stay. Each inline offset therefore shrinks by the shift: with a shift of 4, a value at
        // 80 is found at 76.
        if (ext4_test_inode_state(i, EXT4_STATE_XATTR) && hdr->h_magic.get() == EXT4_XATTR_MAGIC) {
            for (ext4_xattr_item* e = first; !entry_is_last(e); e = entry_next(e))
                if (!e->e_value_inum.get() && e->e_value_size.get())
                    e->e_value_offs = cpu_to_le16((u16)(e->e_value_offs.get() - shift));
            area_free(first, (u8*)first, end, 4, &used);
            // Must come after the offsets are changed, as that walk uses the old position, and
            // before the clearing below, which would wipe the header.
            memmove((u8*)hdr + shift, hdr, used);
        }
        // The bytes given up by the area become new extra fields, which have to start as zeros.
        memset(hdr, 0, shift);
        // The in-memory and the stored size change together. From here on ibody_header gives the
        // new position, which the search for the inline data below depends on.
        ei->i_extra_isize = (u16)new_extra_isize;
        raw->i_extra_isize = cpu_to_le16((u16)new_extra_isize);
        if (ext4_inline_data_present(i)) err = ext4_find_inline_data_nolock(i, raw);
        if (err) goto fail;
        goto out;
    }
no_room:
    // When the wanted size is out of reach, one more attempt is made with the volume's minimum. If
    // the inode already has at least that, the test at retry ends the work.
    if (!tried_min && EXT4_SB(sb)->s_es->s_min_extra_isize.get()) {
        tried_min = true;
        new_extra_isize = EXT4_SB(sb)->s_es->s_min_extra_isize.get();
        goto retry;
    }
    err = -ENOSPC;
fail:
    if (EXT4_SB(sb)->s_es->s_mnt_count.get() != warned_mnt_count) {
        ext4_warning(sb, "Unable to expand inode %llu. Delete some EAs or run e2fsck.",
                     (unsigned long long)i->i_number);
        warned_mnt_count = EXT4_SB(sb)->s_es->s_mnt_count.get();
    }
out:
    ext4_ea_inode_list_free(defer);
    return err;
}

// Marking an inode dirty grows its extra fields to the mount's wanted
// size when nothing holds the area still and the handle has room.
void ext4_extra_isize_try_grow(handle_t* h, inode* i, ext4_iloc* iloc) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    ext4_incore_inode* ei = EXT4_I(i);
    u32 want = sbi->s_want_extra_isize;
    if (sbi->s_inode_size <= EXT4_GOOD_OLD_INODE_SIZE || ei->i_extra_isize >= want) return;
    // An inode on its way out keeps its layout: its attributes are being
    // released.
    if (ext4_test_inode_state(i, EXT4_STATE_NO_EXPAND) || ext4_test_inode_state(i, EXT4_STATE_NEW) || !i->i_nlink)
        return;
    // The size in the inode has to be a multiple of 4 and lie within the record before any
    // position is calculated from it.
    if (ei->i_extra_isize & 3 || EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > sbi->s_inode_size) return;
    if (want < 4 || want > sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE) return;
    // More credits are needed than the caller planned for. If the handle cannot be extended, the
    // growth is simply left out; nothing else depends on it.
    if (ext4_handle_valid(h) &&
        jbd2_handle_extend(h, ext4_has_incompat(i->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 24 : 12, 0))
        return;
    // Only tried, not waited for: the thread marking the inode dirty may hold this lock already,
    // as an attribute change does, and waiting would block it on itself.
    if (!down_write_trylock(&ei->xattr_sem)) return;
    // Moving entries out can mark this inode dirty again; the state makes that nested call return
    // early.
    ext4_set_inode_state(i, EXT4_STATE_NO_EXPAND);
    ext4_inode* raw = ext4_raw_inode(iloc);
    int err = 0;
    if (ext4_test_inode_state(i, EXT4_STATE_XATTR) && ibody_header(i, raw)->h_magic.get() == EXT4_XATTR_MAGIC) {
        err = ext4_expand_extra_isize_ea(i, (int)want, raw, h);
    } else {
        // Without attributes there is nothing to move, so the new fields are only cleared and the
        // in-memory size raised.
        memset((u8*)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 0, want - ei->i_extra_isize);
        ei->i_extra_isize = (u16)want;
    }
    // A failed attempt is not repeated for this inode.
    if (!err) ext4_clear_inode_state(i, EXT4_STATE_NO_EXPAND);
    up_write(&ei->xattr_sem);
}
