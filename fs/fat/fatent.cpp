// The file allocation table in its three widths: reading and writing
// entries, keeping every copy identical, claiming, freeing, counting and
// trimming clusters, and the FSINFO sector.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include <orvex/backing-dev.h>

#include "fat.h"

// Reads and changes cluster chain entries through a table of width-specific functions, one set
// each for 12, 16 and 32 bit entries, picked by fat_ent_setup. A cursor carries the entry number,
// one or two block buffers and a pointer into them. The usual path is ent_blocknr to locate an
// entry, ent_bread to load its block and aim the cursor, then ent_get, ent_put or ent_next.
// Writers change the first table, then pass the touched buffers to fat_copy_to_mirrors. Claiming,
// freeing, counting and trimming hold fat_lock while they walk entries, and the first three also
// keep free_clusters current.
struct fat_ent_ops {
    void (*ent_blocknr)(super_block*, int, int*, u64*);
    void (*ent_set_ptr)(fat_ent_cursor*, int);
    int (*ent_bread)(super_block*, fat_ent_cursor*, int, u64);
    int (*ent_get)(fat_ent_cursor*);
    void (*ent_put)(fat_ent_cursor*, int);
    int (*ent_next)(fat_ent_cursor*);
};

namespace {

// Neighbouring FAT12 entries share a byte, and an entry may span two buffers, so neither a read
// nor an update is a single access. The lock keeps fat12_ent_get from seeing half an update, and
// keeps writers of neighbouring entries from losing each other's four bits.
DEFINE_SPINLOCK(fat12_entry_lock);

// An entry takes one and a half bytes, so its first byte is at entry * 1.5 rounded down. Entry 3
// starts at byte 4. Entry 341 starts at byte 511, the last of a 512-byte block, so its second byte
// lies in the following block.
void fat12_ent_blocknr(super_block* sb, int entry, int* offset, u64* blocknr) {
    fat_volume* v = MSDOS_SB(sb);
    int bytes = entry + (entry >> 1);
    WARN_ON(!fat_valid_entry(v, (u32)entry));
    *offset = bytes & (int)(sb->s_blocksize - 1);
    *blocknr = v->fat_start + (bytes >> sb->s_blocksize_bits);
}

// Entries are a power of two wide and never straddle blocks. With shift 2 and 512-byte blocks,
// entry 200 is byte 800, which is offset 288 in the table's second block.
void fat_ent_blocknr(super_block* sb, int entry, int* offset, u64* blocknr) {
    fat_volume* v = MSDOS_SB(sb);
    int bytes = entry << v->fatent_shift;
    WARN_ON(!fat_valid_entry(v, (u32)entry));
    *offset = bytes & (int)(sb->s_blocksize - 1);
    *blocknr = v->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat12_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    buffer_head** bhs = fe->bhs;
    if (fe->nr_bhs == 1) {
        WARN_ON(offset >= (int)(bhs[0]->b_size - 1));
        fe->u.ent12_p[0] = (u8*)bhs[0]->b_bytes + offset;
        fe->u.ent12_p[1] = (u8*)bhs[0]->b_bytes + (offset + 1);
    } else {
        // Two buffers are only right for an entry that begins on the last byte of the first one;
        // its second byte is then byte 0 of the second buffer.
        WARN_ON(offset != (int)(bhs[0]->b_size - 1));
        fe->u.ent12_p[0] = (u8*)bhs[0]->b_bytes + offset;
        fe->u.ent12_p[1] = (u8*)bhs[1]->b_bytes;
    }
}

void fat16_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    WARN_ON(offset & (2 - 1));
    fe->u.ent16_p = (u16*)(fe->bhs[0]->b_bytes + offset);
}

void fat32_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    WARN_ON(offset & (4 - 1));
    fe->u.ent32_p = (u32*)(fe->bhs[0]->b_bytes + offset);
}

int fat12_ent_bread(super_block* sb, fat_ent_cursor* fe, int offset, u64 blocknr) {
    buffer_head** bhs = fe->bhs;
    WARN_ON(blocknr < MSDOS_SB(sb)->fat_start);
    fe->fat_inode = MSDOS_SB(sb)->fat_inode;
    bhs[0] = fat_sb_bread(sb, blocknr);
    if (!bhs[0]) goto err;
    // The entry needs two bytes, so only an offset on the block's last byte calls for a second
    // read.
    if ((offset + 1) < (int)sb->s_blocksize) {
        fe->nr_bhs = 1;
    } else {
        blocknr++;
        bhs[1] = fat_sb_bread(sb, blocknr);
        // nr_bhs is still unset here, so on failure the first buffer has to be dropped by hand;
        // the cursor does not count it as held.
        if (!bhs[1]) goto err_brelse;
        fe->nr_bhs = 2;
    }
    fat12_ent_set_ptr(fe, offset);
    return 0;
err_brelse:
    brelse(bhs[0]);
err:
    fat_log(sb, KERN_ERR, "FAT read failed (blocknr %llu)", (unsigned long long)blocknr);
    return -EIO;
}

int fat_ent_bread(super_block* sb, fat_ent_cursor* fe, int offset, u64 blocknr) {
    const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
    WARN_ON(blocknr < MSDOS_SB(sb)->fat_start);
    fe->fat_inode = MSDOS_SB(sb)->fat_inode;
    fe->bhs[0] = fat_sb_bread(sb, blocknr);
    if (!fe->bhs[0]) {
        if (__ratelimit(&MSDOS_SB(sb)->ratelimit))
            fat_log(sb, KERN_ERR, "FAT read failed (blocknr %llu)", (unsigned long long)blocknr);
        return -EIO;
    }
    fe->nr_bhs = 1;
    ops->ent_set_ptr(fe, offset);
    return 0;
}

// The parity of the entry picks the nibbles. From bytes 0x34 0x12 an odd entry yields 0x123, and
// an even one yields 0x234 once the mask has dropped the neighbour's four bits.
int fat12_ent_get(fat_ent_cursor* fe) {
    u8** ent12_p = fe->u.ent12_p;
    int next;
    spin_lock(&fat12_entry_lock);
    if (fe->entry & 1) next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
    else next = (*ent12_p[1] << 8) | *ent12_p[0];
    spin_unlock(&fat12_entry_lock);
    next &= 0x0fff;
    // Every value from BAD_FAT12 up is folded into FAT_ENT_EOF, so callers test one end value
    // whatever the width. A bad-cluster mark therefore also reads as the end of a chain.
    if (next >= BAD_FAT12) next = FAT_ENT_EOF;
    return next;
}

int fat16_ent_get(fat_ent_cursor* fe) {
    int next = get_le16(fe->u.ent16_p);
    if (next >= BAD_FAT16) next = FAT_ENT_EOF;
    return next;
}

int fat32_ent_get(fat_ent_cursor* fe) {
    // Only 28 bits belong to the cluster number. Masking also keeps the result non-negative, which
    // lets fat_ent_read return errors as negative values.
    int next = (int)(get_le32(fe->u.ent32_p) & 0x0fffffff);
    if (next >= BAD_FAT32) next = FAT_ENT_EOF;
    return next;
}

// Rewrites twelve bits and keeps the neighbour's four. Storing 0x123 in an odd entry whose first
// byte is 0xAB gives 0x3B 0x12: the low nibble B belongs to the entry before.
void fat12_ent_put(fat_ent_cursor* fe, int new_val) {
    u8** ent12_p = fe->u.ent12_p;
    if (new_val == FAT_ENT_EOF) new_val = EOF_FAT12;
    spin_lock(&fat12_entry_lock);
    if (fe->entry & 1) {
        *ent12_p[0] = (u8)((new_val << 4) | (*ent12_p[0] & 0x0f));
        *ent12_p[1] = (u8)(new_val >> 4);
    } else {
        *ent12_p[0] = (u8)(new_val & 0xff);
        *ent12_p[1] = (u8)((*ent12_p[1] & 0xf0) | (new_val >> 8));
    }
    spin_unlock(&fat12_entry_lock);
    fat_mark_meta_dirty(fe->bhs[0], fe->fat_inode);
    // A straddling entry has changed a byte in both blocks, so both must be marked.
    if (fe->nr_bhs == 2) fat_mark_meta_dirty(fe->bhs[1], fe->fat_inode);
}

void fat16_ent_put(fat_ent_cursor* fe, int new_val) {
    if (new_val == FAT_ENT_EOF) new_val = EOF_FAT16;
    put_le16(fe->u.ent16_p, (u16)new_val);
    fat_mark_meta_dirty(fe->bhs[0], fe->fat_inode);
}

void fat32_ent_put(fat_ent_cursor* fe, int new_val) {
    WARN_ON(new_val & 0xf0000000);
    // The top four bits are not part of the entry and must survive a write, so they are read back
    // and merged in.
    u32 old = get_le32(fe->u.ent32_p) & 0xf0000000;
    put_le32(fe->u.ent32_p, old | (u32)new_val);
    fat_mark_meta_dirty(fe->bhs[0], fe->fat_inode);
}

// Steps to the next entry without a new read if it lies in the loaded buffers. The entry number
// advances even when 0 is returned; scan loops rely on that to load the right block next.
int fat12_ent_next(fat_ent_cursor* fe) {
    u8** ent12_p = fe->u.ent12_p;
    buffer_head** bhs = fe->bhs;
    // nextp is the second byte of the next entry. After an even entry the next one starts on the
    // shared byte, one further on; after an odd one it starts two further on, hence the extra 1.
    u8* nextp = ent12_p[1] + 1 + (fe->entry & 1);
    fe->entry++;
    if (fe->nr_bhs == 1) {
        if (nextp < (u8*)(bhs[0]->b_bytes + (bhs[0]->b_size - 1))) {
            ent12_p[0] = nextp - 1;
            ent12_p[1] = nextp;
            return 1;
        }
    } else {
        // The current entry straddles the blocks, so the next one lies wholly in the second
        // buffer. That buffer moves to slot 0 and its reference moves with it; only the first is
        // released.
        ent12_p[0] = nextp - 1;
        ent12_p[1] = nextp;
        brelse(bhs[0]);
        bhs[0] = bhs[1];
        fe->nr_bhs = 1;
        return 1;
    }
    ent12_p[0] = nullptr;
    ent12_p[1] = nullptr;
    return 0;
}

int fat16_ent_next(fat_ent_cursor* fe) {
    const buffer_head* bh = fe->bhs[0];
    fe->entry++;
    // The limit is the last whole entry of the block: a pointer already on it cannot advance.
    if (fe->u.ent16_p < (u16*)(bh->b_bytes + (bh->b_size - 2))) {
        fe->u.ent16_p++;
        return 1;
    }
    fe->u.ent16_p = nullptr;
    return 0;
}

int fat32_ent_next(fat_ent_cursor* fe) {
    const buffer_head* bh = fe->bhs[0];
    fe->entry++;
    if (fe->u.ent32_p < (u32*)(bh->b_bytes + (bh->b_size - 4))) {
        fe->u.ent32_p++;
        return 1;
    }
    fe->u.ent32_p = nullptr;
    return 0;
}

const fat_ent_ops fat12_ops = {fat12_ent_blocknr, fat12_ent_set_ptr, fat12_ent_bread,
                               fat12_ent_get,     fat12_ent_put,     fat12_ent_next};
const fat_ent_ops fat16_ops = {fat_ent_blocknr, fat16_ent_set_ptr, fat_ent_bread,
                               fat16_ent_get,   fat16_ent_put,     fat16_ent_next};
const fat_ent_ops fat32_ops = {fat_ent_blocknr, fat32_ent_set_ptr, fat_ent_bread,
                               fat32_ent_get,   fat32_ent_put,     fat32_ent_next};

// Discards count clusters from first on (the result is not checked by
// the freeing path).
int fat_discard_run(super_block* sb, u32 first, u32 count) {
    // Shifting by s_blocksize_bits - 9 converts blocks to 512-byte sectors, so 4096-byte blocks
    // shift by 3. Callers hold fat_lock, and GFP_NOFS keeps memory reclaim from entering the
    // filesystem meanwhile.
    fat_volume* v = MSDOS_SB(sb);
    return blkdev_issue_discard((bdev*)sb->s_bdev, (sector_t)fat_clus_to_blknr(v, first) << (sb->s_blocksize_bits - 9),
                                (sector_t)count * v->sec_per_clus << (sb->s_blocksize_bits - 9), GFP_NOFS);
}

inline void lock_fat(fat_volume* v) { mutex_lock(&v->fat_lock); }
inline void unlock_fat(fat_volume* v) { mutex_unlock(&v->fat_lock); }

// Tries to reuse the buffers the cursor already holds, which saves a lookup for each step of a
// chain that stays in one block. On false the caller must release the cursor and load the block.
bool fat_ent_update_ptr(super_block* sb, fat_ent_cursor* fe, int offset, u64 blocknr) {
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    buffer_head** bhs = fe->bhs;
    if (!fe->nr_bhs || bhs[0]->b_blocknr != blocknr) return false;
    if (is_fat12(v)) {
        if ((offset + 1) < (int)sb->s_blocksize) {
            // The previous entry straddled but this one does not, so the second buffer is dropped
            // to keep nr_bhs in line with what fat12_ent_set_ptr expects.
            if (fe->nr_bhs == 2) {
                brelse(bhs[1]);
                fe->nr_bhs = 1;
            }
        } else {
            if (fe->nr_bhs != 2) return false;
            if (bhs[1]->b_blocknr != blocknr + 1) return false;
        }
    }
    ops->ent_set_ptr(fe, offset);
    return true;
}

// Copies the given FAT blocks into every further FAT.
int fat_copy_to_mirrors(super_block* sb, buffer_head** bhs, int nr_bhs) {
    // The buffers must come from the first table, since a copy's block is found by adding whole
    // table lengths: with fat_length 100, block 33 is mirrored to 133, then 233. With a single
    // table the loop does nothing and 0 is returned.
    fat_volume* v = MSDOS_SB(sb);
    int err = 0;
    for (int copy = 1; copy < v->fats; copy++) {
        u64 backup_fat = (u64)v->fat_length * copy;
        for (int n = 0; n < nr_bhs; n++) {
            // The block is fetched without reading it, because all of its content is overwritten
            // below; that is also why it can be flagged up to date.
            buffer_head* c_bh = fat_sb_getblk(sb, backup_fat + bhs[n]->b_blocknr);
            if (!c_bh) return -ENOMEM;
            bh_lock(c_bh);
            memcpy(c_bh->b_bytes, bhs[n]->b_bytes, sb->s_blocksize);
            c_bh->b_state |= BS_UPTODATE;
            unlock_buffer(c_bh);
            fat_mark_meta_dirty(c_bh, v->fat_inode);
            if (sb->s_flags & SB_SYNCHRONOUS) err = sync_dirty_buffer(c_bh);
            brelse(c_bh);
            if (err) return err;
        }
    }
    return err;
}

// Returns 0 both at the end of the block and at the end of the table. Callers tell the two apart
// by testing fe->entry in their outer loop.
int fat_ent_next(fat_volume* v, fat_ent_cursor* fe) {
    if (v->fatent_ops->ent_next(fe)) {
        if (fe->entry < (int)v->max_cluster) return 1;
    }
    return 0;
}

int fat_ent_read_block(super_block* sb, fat_ent_cursor* fe) {
    const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
    u64 blocknr;
    int offset;
    fat_ent_release(fe);
    ops->ent_blocknr(sb, fe->entry, &offset, &blocknr);
    return ops->ent_bread(sb, fe, offset, blocknr);
}

// Adds the cursor's buffers to the list unless already there, so a block holding many changed
// entries is synced and mirrored once. Each listed buffer gets its own reference and outlives the
// cursor's. The list's capacity is not checked here; callers must leave room.
void fat_gather_buffers(buffer_head** bhs, int* nr_bhs, fat_ent_cursor* fe) {
    for (int n = 0; n < fe->nr_bhs; n++) {
        int i;
        for (i = 0; i < *nr_bhs; i++)
            if (fe->bhs[n] == bhs[i]) break;
        if (i == *nr_bhs) {
            bh_get(fe->bhs[n]);
            bhs[i] = fe->bhs[n];
            (*nr_bhs)++;
        }
    }
}

constexpr int MAX_BUF_PER_PAGE = 8;

// Read-ahead of FAT blocks for a scan of entries from..to.
struct fatent_ra {
    // Positions count blocks from the start of the scan, not disk blocks. cur is the block being
    // scanned, limit the scan's length, ra_next the next block to request, ra_limit the end of the
    // current window, and ra_advance the position at which the next window is requested.
    u64 cur, limit, ra_blocks, ra_advance, ra_next, ra_limit;
};

void fat_ra_init(super_block* sb, fatent_ra* ra, fat_ent_cursor* fe, int ent_limit) {
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    // The backing device's read-ahead window, in pages.
    u64 ra_pages = sb->s_bdi ? ((backing_dev_info*)sb->s_bdi)->ra_pages : 0;
    u64 blocknr, block_end;
    int offset;
    if (ra_pages == 0 || fe->entry >= ent_limit) {
        ra->ra_blocks = 0;
        return;
    }
    ra->ra_blocks = (ra_pages << PAGE_SHIFT) >> sb->s_blocksize_bits;
    ops->ent_blocknr(sb, fe->entry, &offset, &blocknr);
    // ent_limit is exclusive, so the last block is the one holding ent_limit - 1.
    ops->ent_blocknr(sb, ent_limit - 1, &offset, &block_end);
    ra->cur = 0;
    ra->limit = (block_end + 1) - blocknr;
    ra->ra_advance = ra->cur;
    ra->ra_next = ra->cur;
    ra->ra_limit = ra->cur + min(ra->ra_blocks * 2, ra->limit);
}

// Call once per block, before reading it. With ra_blocks 32 and limit 100, the first call requests
// blocks 0 to 63, the call at block 32 requests 64 to 95, and the one at 64 requests 96 to 99.
// Requests thus stay at least half a window ahead until the scan's end.
void fat_ent_reada(super_block* sb, fatent_ra* ra, fat_ent_cursor* fe) {
    if (ra->ra_next >= ra->ra_limit) return;
    if (ra->cur >= ra->ra_advance) {
        const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
        u64 blocknr;
        int offset;
        ops->ent_blocknr(sb, fe->entry, &offset, &blocknr);
        // Turns scan-relative positions into disk block numbers.
        u64 diff = blocknr - ra->cur;
        blk_plug_record plug;
        blk_start_plug(&plug);
        for (; ra->ra_next < ra->ra_limit; ra->ra_next++)
            __breadahead((bdev*)sb->s_bdev, ra->ra_next + diff, (unsigned)sb->s_blocksize);
        blk_finish_plug(&plug);
        ra->ra_advance += ra->ra_blocks;
        // Clamped to what is left, so read-ahead does not run past the scan's last block.
        ra->ra_limit += min(ra->ra_blocks, ra->limit - ra->ra_limit);
    }
    ra->cur++;
}

}  // namespace

// Must run before any other access to the table, since it initialises fat_lock and selects the
// operations. An unknown width is only reported, and fatent_ops is then left as it was.
void fat_ent_setup(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    mutex_init(&v->fat_lock);
    switch (v->fat_bits) {
    case 32:
        v->fatent_shift = 2;
        v->fatent_ops = &fat32_ops;
        break;
    case 16:
        v->fatent_shift = 1;
        v->fatent_ops = &fat16_ops;
        break;
    case 12:
        // One and a half bytes cannot be written as a shift; fat12_ent_blocknr does not use this
        // field.
        v->fatent_shift = -1;
        v->fatent_ops = &fat12_ops;
        break;
    default: fat_volume_error_report(sb, "invalid FAT variant, %u bits", v->fat_bits);
    }
}

// Returns the entry's value, FAT_ENT_EOF at the end of a chain, or a negative error. The cursor
// must have been initialised, as its held buffers are tried first. It stays loaded on success, so
// fat_ent_store or ent_put can then change the same entry.
int fat_ent_read(inode* i, fat_ent_cursor* fe, int entry) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    if (!fat_valid_entry(v, (u32)entry)) {
        fat_ent_release(fe);
        fat_volume_error_limited(sb, "invalid access to FAT (entry 0x%08x)", entry);
        return -EIO;
    }
    fatent_set_entry(fe, entry);
    u64 blocknr;
    int offset;
    ops->ent_blocknr(sb, entry, &offset, &blocknr);
    if (!fat_ent_update_ptr(sb, fe, offset, blocknr)) {
        fat_ent_release(fe);
        int err = ops->ent_bread(sb, fe, offset, blocknr);
        if (err) return err;
    }
    return ops->ent_get(fe);
}

// Writes to the entry the cursor is on, so a successful fat_ent_read must come first. With wait
// set, the first table reaches the disk before the copies are touched, and a failed sync leaves
// the copies unchanged.
int fat_ent_store(inode* i, fat_ent_cursor* fe, int new_val, int wait) {
    super_block* sb = i->i_sb;
    const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
    ops->ent_put(fe, new_val);
    if (wait) {
        int err = fat_sync_bhs(fe->bhs, fe->nr_bhs);
        if (err) return err;
    }
    return fat_copy_to_mirrors(sb, fe->bhs, fe->nr_bhs);
}

// Claims nr_cluster free clusters and links them into one chain ending in FAT_ENT_EOF, storing
// their numbers in cluster[]. They need not be contiguous. It is all or nothing: on failure the
// clusters taken so far are freed again.
int fat_claim_clusters(inode* i, int* cluster, int nr_cluster) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    fat_ent_cursor fatent, prev_ent;
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    int i_cl, count, err, nr_bhs, idx_clus;
    // A FAT12 entry can touch two blocks, so four clusters need up to eight buffers, exactly the
    // size of bhs.
    BUG_ON(nr_cluster > (MAX_BUF_PER_PAGE / 2));
    lock_fat(v);
    // The early refusal needs a count that is both known and valid; otherwise the scan has to find
    // out.
    if (v->free_clusters != (u32)-1 && v->free_clus_valid && v->free_clusters < (u32)nr_cluster) {
        unlock_fat(v);
        return -ENOSPC;
    }
    err = nr_bhs = idx_clus = 0;
    count = FAT_START_ENT;
    fatent_init(&prev_ent);
    fatent_init(&fatent);
    // The search resumes after the last claimed cluster and wraps. With max_cluster 100 and
    // prev_free 97 it tries 98 and 99, then goes from FAT_START_ENT up to 97. count, not the entry
    // number, ends it after one full round.
    fatent_set_entry(&fatent, (int)v->prev_free + 1);
    while (count < (int)v->max_cluster) {
        if (fatent.entry >= (int)v->max_cluster) fatent.entry = FAT_START_ENT;
        fatent_set_entry(&fatent, fatent.entry);
        err = fat_ent_read_block(sb, &fatent);
        if (err) goto out;
        do {
            if (ops->ent_get(&fatent) == FAT_ENT_FREE) {
                int entry = fatent.entry;
                // The new cluster is terminated before the previous one is pointed at it, so the
                // chain has an end at each step.
                ops->ent_put(&fatent, FAT_ENT_EOF);
                if (prev_ent.nr_bhs) ops->ent_put(&prev_ent, entry);
                // The reference taken here also keeps prev_ent usable: its pointers stay valid
                // after fatent has released the block and moved on.
                fat_gather_buffers(bhs, &nr_bhs, &fatent);
                v->prev_free = (u32)entry;
                if (v->free_clusters != (u32)-1) v->free_clusters--;
                cluster[idx_clus] = entry;
                idx_clus++;
                if (idx_clus == nr_cluster) goto out;
                // The previous entry's buffers go with the cursor copy.
                prev_ent = fatent;
            }
            count++;
            if (count == (int)v->max_cluster) break;
        } while (fat_ent_next(v, &fatent));
    }
    // A full round found too few free entries, so the count is now known to be zero. Clusters
    // claimed on the way are added back when fat_free_clusters undoes them.
    v->free_clusters = 0;
    v->free_clus_valid = 1;
    err = -ENOSPC;
out:
    unlock_fat(v);
    fat_fsinfo_touch(sb);
    fat_ent_release(&fatent);
    if (!err) {
        if (fat_needs_sync(i)) err = fat_sync_bhs(bhs, nr_bhs);
        if (!err) err = fat_copy_to_mirrors(sb, bhs, nr_bhs);
    }
    for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
    // fat_free_clusters takes fat_lock itself, so this must come after unlock_fat. The claimed
    // clusters are already linked, so freeing from the first one covers them all.
    if (err && idx_clus) fat_free_clusters(i, cluster[0]);
    (void)i_cl;
    return err;
}

// Frees the chain from cluster to its end. On an error part way, the entries already cleared stay
// free and the rest of the chain is left as it was.
int fat_free_clusters(inode* i, int cluster) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    fat_ent_cursor fatent;
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    int err = 0, nr_bhs = 0, first_cl = cluster, dirty_fsinfo = 0;
    fatent_init(&fatent);
    lock_fat(v);
    do {
        // The next link is read before the entry is cleared, since clearing destroys it. The
        // cursor stays on the old entry while cluster already names the following one.
        cluster = fat_ent_read(i, &fatent, cluster);
        if (cluster < 0) {
            err = cluster;
            goto error;
        } else if (cluster == FAT_ENT_FREE) {
            fat_volume_error_report(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
            err = -EIO;
            goto error;
        }
        if (v->options.flags & FATF_DISCARD) {
            // Discard the run when the chain stops being contiguous.
            if (cluster != fatent.entry + 1) {
                // For the chain 5, 6, 7, 20 the jump after 7 discards three clusters from 5, and
                // the end mark after 20 discards one. FAT_ENT_EOF never equals entry + 1, so the
                // last run is covered too.
                fat_discard_run(sb, (u32)first_cl, (u32)(fatent.entry - first_cl + 1));
                first_cl = cluster;
            }
        }
        ops->ent_put(&fatent, FAT_ENT_FREE);
        if (v->free_clusters != (u32)-1) {
            v->free_clusters++;
            dirty_fsinfo = 1;
        }
        // The list is flushed when the cursor's buffers might not fit, even if they are already in
        // it. The entry just cleared is gathered afterwards and goes out with the next batch.
        if (nr_bhs + fatent.nr_bhs > MAX_BUF_PER_PAGE) {
            if (sb->s_flags & SB_SYNCHRONOUS) {
                err = fat_sync_bhs(bhs, nr_bhs);
                if (err) goto error;
            }
            err = fat_copy_to_mirrors(sb, bhs, nr_bhs);
            if (err) goto error;
            for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
            nr_bhs = 0;
        }
        fat_gather_buffers(bhs, &nr_bhs, &fatent);
    } while (cluster != FAT_ENT_EOF);
    if (sb->s_flags & SB_SYNCHRONOUS) {
        err = fat_sync_bhs(bhs, nr_bhs);
        if (err) goto error;
    }
    err = fat_copy_to_mirrors(sb, bhs, nr_bhs);
error:
    fat_ent_release(&fatent);
    for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
    unlock_fat(v);
    if (dirty_fsinfo) fat_fsinfo_touch(sb);
    return err;
}

// Makes sure v->free_clusters holds a valid count, scanning the whole table only if it does not.
// The return value is 0 or an error, not the count; after a read error the stored count is
// unchanged.
int fat_count_free(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    fat_ent_cursor fatent;
    fatent_ra fatent_ra;
    int err = 0, free;
    lock_fat(v);
    if (v->free_clusters != (u32)-1 && v->free_clus_valid) goto out;
    free = 0;
    fatent_init(&fatent);
    fatent_set_entry(&fatent, FAT_START_ENT);
    fat_ra_init(sb, &fatent_ra, &fatent, (int)v->max_cluster);
    while (fatent.entry < (int)v->max_cluster) {
        fat_ent_reada(sb, &fatent_ra, &fatent);
        err = fat_ent_read_block(sb, &fatent);
        if (err) goto out;
        do {
            if (ops->ent_get(&fatent) == FAT_ENT_FREE) free++;
        } while (fat_ent_next(v, &fatent));
        cond_resched();
    }
    v->free_clusters = (u32)free;
    v->free_clus_valid = 1;
    fat_fsinfo_touch(sb);
    fat_ent_release(&fatent);
out:
    unlock_fat(v);
    return err;
}

int fat_clusters_flush(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    if (!is_fat32(v)) return 0;
    buffer_head* bh = fat_sb_bread(sb, v->fsinfo_sector);
    if (!bh) {
        fat_log(sb, KERN_ERR, "bread failed in fat_clusters_flush");
        return -EIO;
    }
    auto* fsinfo = (fat_fsinfo*)bh->b_bytes;
    // Without both signatures the sector is left alone. This is only logged, and the function
    // still returns 0.
    if (le32(fsinfo->signature1) != FSINFO_SIG1 || le32(fsinfo->signature2) != FSINFO_SIG2) {
        fat_log(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", le32(fsinfo->signature1),
                le32(fsinfo->signature2), (unsigned long)v->fsinfo_sector);
    } else {
        // (u32)-1 stands for an unknown value, so the number already on disk is kept.
        if (v->free_clusters != (u32)-1) fsinfo->free_clusters = le32(v->free_clusters);
        if (v->prev_free != (u32)-1) fsinfo->next_cluster = le32(v->prev_free);
        mark_buffer_dirty(bh);
    }
    brelse(bh);
    return 0;
}

// Defers the write by marking fsinfo_inode dirty. Read-only mounts, other widths and a missing
// inode are skipped.
void fat_fsinfo_touch(super_block* sb) {
    fat_volume* v = MSDOS_SB(sb);
    if (!(sb->s_flags & SB_RDONLY) && is_fat32(v) && v->fsinfo_inode) __mark_inode_dirty(v->fsinfo_inode, INODE_DIRTY_SYNC);
}

// Discards runs of free clusters in a byte range. len_p is the range's length on entry and the
// number of bytes discarded on return, also after an error in the scan; -EINVAL leaves it
// untouched.
int fat_trim_free_space(inode* i, u64* start_p, u64* len_p, u64 minlen_b) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    const fat_ent_ops* ops = v->fatent_ops;
    fat_ent_cursor fatent;
    fatent_ra fatent_ra;
    u64 ent_start = max<u64>(*start_p >> v->cluster_bits, FAT_START_ENT);
    // The end is inclusive: with 4096-byte clusters, start 40960 and length 16384 cover clusters
    // 10 to 13. A length below one cluster would put the end before the start, which the check
    // below rejects.
    u64 ent_end = ent_start + (*len_p >> v->cluster_bits) - 1;
    u64 minlen = minlen_b >> v->cluster_bits;
    u64 trimmed = 0;
    u32 free = 0;
    int err = 0;
    if (ent_start >= v->max_cluster || *len_p < v->cluster_size) return -EINVAL;
    if (ent_end >= v->max_cluster) ent_end = v->max_cluster - 1;
    fatent_init(&fatent);
    lock_fat(v);
    fatent_set_entry(&fatent, (int)ent_start);
    fat_ra_init(sb, &fatent_ra, &fatent, (int)ent_end + 1);
    auto discard = [&](u32 first, u32 count) -> int {
        int r = fat_discard_run(sb, first, count);
        // A device without discard support is not an error; the scan goes on, but those clusters
        // are not counted as trimmed.
        if (r && r != -EOPNOTSUPP) return r;
        if (!r) trimmed += count;
        return 0;
    };
    while (fatent.entry <= (int)ent_end) {
        fat_ent_reada(sb, &fatent_ra, &fatent);
        err = fat_ent_read_block(sb, &fatent);
        if (err) goto error;
        do {
            if (ops->ent_get(&fatent) == FAT_ENT_FREE) {
                free++;
            } else if (free) {
                if (free >= minlen) {
                    // The entry in use sits just past the run: at entry 10 with free at 4, the run
                    // is 6 to 9.
                    err = discard((u32)fatent.entry - free, free);
                    if (err) goto error;
                }
                free = 0;
            }
        } while (fat_ent_next(v, &fatent) && fatent.entry <= (int)ent_end);
        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto error;
        }
        if (need_resched()) {
            fat_ent_release(&fatent);
            unlock_fat(v);
            cond_resched();
            lock_fat(v);
        }
    }
    // A run reaching the end of the range meets no used entry to close it. The cursor has already
    // stepped past the last entry, so the same subtraction gives its start.
    if (free && free >= minlen) err = discard((u32)fatent.entry - free, free);
error:
    unlock_fat(v);
    fat_ent_release(&fatent);
    *len_p = trimmed << v->cluster_bits;
    return err;
}
