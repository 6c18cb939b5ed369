// The space map of a volume: who owns each stretch of its blocks (free
// space, super block copies, descriptors and their reserve, bitmaps, inode
// tables, and the unknown owner of blocks in use by files), in block
// order from a low key on, each stretch one record.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

constexpr u64 OWN_FREE = 1, OWN_UNKNOWN = 2;
constexpr u64 OWN_FS = 0x5800000001ull, OWN_INODES = 0x5800000005ull;
constexpr u64 OWN_GDT = 0x6600000001ull, OWN_RESV_GDT = 0x6600000002ull, OWN_BLKBM = 0x6600000003ull,
              OWN_INOBM = 0x6600000004ull;

struct meta_run {
    u64 start, len, owner;
};

struct query {
    ext4_fsmap_request* head;
    ext4_fsmap_format_fn fn;
    void* arg;
    u64 next;      // the block after what was emitted
    bool aborted;
    u32 dev;
};

// Emits [start, start + len) of owner; false ends the walk (*err says
// whether with an error).
bool emit(query* q, u64 start, u64 len, u64 owner, int* err) {
    if (fatal_signal_pending(current)) {
        *err = -EINTR;
        return false;
    }
    if (start + len <= q->next) return true;
    if (start < q->next) {
        len -= q->next - start;
        start = q->next;
    }
    ext4_fsmap_head_rec rec = {};
    rec.fmr_device = q->dev;
    rec.fmr_flags = 0x10;
    rec.fmr_physical = start;
    rec.fmr_owner = owner;
    rec.fmr_length = len;
    if (!q->head->fmh_count) {
        if (q->head->fmh_entries == 0xFFFFFFFFu) {
            q->aborted = true;
            return false;
        }
        q->head->fmh_entries++;
    } else {
        if (q->head->fmh_entries >= q->head->fmh_count) {
            q->aborted = true;
            return false;
        }
        *err = q->fn(&rec, q->arg);
        if (*err) return false;
        q->head->fmh_entries++;
    }
    q->next = start + len;
    return true;
}

int meta_cmp(const meta_run& a, const meta_run& b) { return a.start < b.start ? -1 : a.start > b.start; }

// Every group's fixed metadata, sorted, adjacent runs of one owner merged.
int fixed_metadata(super_block* sb, meta_run** out, u32* n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 cap = sbi->s_groups_count * 6 + 4, k = 0;
    auto* runs = (meta_run*)kvmalloc(sizeof(meta_run) * cap, GFP_KERNEL);
    if (!runs) return -ENOMEM;
    u32 per_block = (u32)(sb->s_blocksize / sbi->s_inode_size);
    u32 itable = (sbi->s_inodes_per_group + per_block - 1) / per_block;
    u32 resv = sbi->s_es->s_reserved_gdt_blocks.get();
    bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (!gd) {
            kvfree(runs);
            return -EUCLEAN;
        }
        u64 first = ext4_group_first_block_no(sb, g);
        if (ext4_group_holds_sb_copy(sb, g)) {
            runs[k++] = {first, 1, OWN_FS};
            u32 gdt = ext4_group_desc_block_count(sb, g);
            if (gdt) runs[k++] = {first + 1, gdt, OWN_GDT};
            if (resv && !meta_bg) runs[k++] = {first + 1 + gdt, resv, OWN_RESV_GDT};
        }
        runs[k++] = {ext4_gd_block_bitmap_loc(sb, gd), 1, OWN_BLKBM};
        runs[k++] = {ext4_gd_inode_bitmap_loc(sb, gd), 1, OWN_INOBM};
        runs[k++] = {ext4_gd_inode_table_loc(sb, gd), itable, OWN_INODES};
    }
    // Insertion sort: nearly sorted already.
    for (u32 a = 1; a < k; a++)
        for (u32 b = a; b > 0 && meta_cmp(runs[b], runs[b - 1]) < 0; b--) {
            meta_run t = runs[b];
            runs[b] = runs[b - 1];
            runs[b - 1] = t;
        }
    u32 m = 0;
    for (u32 a = 0; a < k; a++) {
        if (m && runs[m - 1].owner == runs[a].owner && runs[m - 1].start + runs[m - 1].len == runs[a].start)
            runs[m - 1].len += runs[a].len;
        else
            runs[m++] = runs[a];
    }
    *out = runs;
    *n = m;
    return 0;
}

}  // namespace

int ext4_space_map_query(super_block* sb, ext4_fsmap_request* head, ext4_fsmap_format_fn fn, void* arg) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    bdev* bd = (bdev*)sb->s_bdev;
    u32 mj = bd->bd_dev >> 20, mn = bd->bd_dev & 0xFFFFF;
    u32 dev = (mn & 0xFF) | (mj << 8) | ((mn & ~0xFFu) << 12);
    head->fmh_entries = 0;
    head->fmh_oflags = 1;
    if (head->fmh_iflags) return -EINVAL;
    for (int k = 0; k < 2; k++) {
        u32 d = head->fmh_keys[k].fmr_device;
        if (d != 0 && d != 0xFFFFFFFFu && d != dev) return -EINVAL;
    }
    const ext4_fsmap_head_rec& lo = head->fmh_keys[0];
    const ext4_fsmap_head_rec& hi = head->fmh_keys[1];
    u64 low = lo.fmr_physical + lo.fmr_length;
    if (lo.fmr_device > dev || hi.fmr_device < dev) return 0;
    if (hi.fmr_device == dev && low > hi.fmr_physical) return -EINVAL;
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    u64 high = hi.fmr_device == dev ? min(hi.fmr_physical, blocks - 1) : blocks - 1;
    if (lo.fmr_device < dev) low = 0;
    if (low >= blocks) return 0;
    u64 start = max(low, (u64)ext4_first_data_block(sb));
    if (high < start) return 0;
    meta_run* meta;
    u32 nmeta;
    int err = fixed_metadata(sb, &meta, &nmeta);
    if (err) return err;
    query q = {head, fn, arg, start, false, dev};
    // Stretches in block order: one owner for a run of free, fixed or used
    // blocks; free runs cross group boundaries.
    u32 mi = 0;
    u64 run_start = start, run_owner = 0;
    buffer_head* bh = nullptr;
    u32 bh_group = ~0u;
    for (u64 b = start; b <= high + 1 && !err && !q.aborted; b++) {
        u64 owner = 0;
        if (b <= high) {
            while (mi < nmeta && meta[mi].start + meta[mi].len <= b) mi++;
            if (mi < nmeta && meta[mi].start <= b) {
                owner = meta[mi].owner;
            } else {
                u32 g, off;
                ext4_block_to_group_and_offset(sb, b, &g, &off);
                if (g != bh_group) {
                    if (bh) __brelse(bh);
                    bh = ext4_block_bitmap_read_sync(sb, g);
                    if (IS_ERR(bh)) {
                        err = (int)PTR_ERR(bh);
                        bh = nullptr;
                        break;
                    }
                    bh_group = g;
                }
                owner = ext4_le_bit_test((u8*)bh->b_bytes, off >> sbi->s_cluster_bits) ? OWN_UNKNOWN : OWN_FREE;
            }
        }
        if (b == start) {
            run_owner = owner;
            continue;
        }
        // A fixed-metadata run ends where its record ends, even when the
        // next block has the same kind of owner.
        bool split = owner != run_owner || b > high;
        if (!split && run_owner != OWN_FREE && run_owner != OWN_UNKNOWN && mi < nmeta && meta[mi].start == b) split = true;
        if (split) {
            if (!emit(&q, run_start, b - run_start, run_owner, &err)) break;
            run_start = b;
            run_owner = owner;
        }
    }
    if (bh) __brelse(bh);
    kvfree(meta);
    if (q.aborted) return 0;
    return err;
}
