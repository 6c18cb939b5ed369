// The space map of a volume: who owns each stretch of its blocks (free
// space, super block copies, descriptors and their reserve, bitmaps, inode
// tables, and the unknown owner of blocks in use by files), in block
// order from a low key on, each stretch one record; an external journal's
// device follows with its one record.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

namespace {

constexpr u64 OWN_FREE = 1, OWN_UNKNOWN = 2;
constexpr u64 OWN_FS = 0x5800000001ull, OWN_LOG = 0x5800000002ull, OWN_INODES = 0x5800000005ull;
constexpr u64 OWN_GDT = 0x6600000001ull, OWN_RESV_GDT = 0x6600000002ull, OWN_BLKBM = 0x6600000003ull,
              OWN_INOBM = 0x6600000004ull;

struct meta_run {
    u64 start, len, owner;
};

struct ext4_fsmap_query {
    ext4_fsmap_request* head;
    ext4_fsmap_format_fn fn;
    void* arg;
    u64 next;      // the block after what was emitted
    bool aborted;
    u32 dev;
};

// Emits [start, start + len) of owner; false ends the walk (*err says
// whether with an error).
bool ext4_fsmap_emit(ext4_fsmap_query* q, u64 start, u64 len, u64 owner, int* err) {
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
int ext4_fsmap_fixed_metadata(super_block* sb, meta_run** out, u32* n) {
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

// The data device's stretches from block low to block high (both clamped
// to the volume): one owner for a run of free, fixed or used blocks; free
// runs cross group boundaries.
int ext4_fsmap_data_device(super_block* sb, ext4_fsmap_query* q, u64 low, u64 high) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    if (low >= blocks) return 0;
    high = min(high, blocks - 1);
    u64 start = max(low, (u64)ext4_first_data_block(sb));
    if (high < start) return 0;
    meta_run* meta;
    u32 nmeta;
    int err = ext4_fsmap_fixed_metadata(sb, &meta, &nmeta);
    if (err) return err;
    q->next = start;
    u32 mi = 0;
    u64 run_start = start, run_owner = 0;
    buffer_head* bh = nullptr;
    u32 bh_group = ~0u;
    for (u64 b = start; b <= high + 1 && !err && !q->aborted; b++) {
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
            if (!ext4_fsmap_emit(q, run_start, b - run_start, run_owner, &err)) break;
            run_start = b;
            run_owner = owner;
        }
    }
    if (bh) __brelse(bh);
    kvfree(meta);
    return err;
}

// An external journal: one record for the whole journal on its device.
int ext4_fsmap_journal_device(super_block* sb, ext4_fsmap_query* q, u64 low, u64 high) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    q->next = 0;
    if (low > 0 || !j) return 0;
    int err = 0;
    ext4_fsmap_emit(q, j->j_first - 1, j->j_total_len, OWN_LOG, &err);
    (void)high;
    return err;
}

// A device number as the records carry it.
u32 fsmap_dev(bdev* bd) {
    u32 mj = bd->bd_dev >> 20, mn = bd->bd_dev & 0xFFFFF;
    return (mn & 0xFF) | (mj << 8) | ((mn & ~0xFFu) << 12);
}

}  // namespace

int ext4_space_map_query(super_block* sb, ext4_fsmap_request* head, ext4_fsmap_format_fn fn, void* arg) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    struct handler {
        u32 dev;
        int (*fn)(super_block*, ext4_fsmap_query*, u64, u64);
    } devs[2] = {{fsmap_dev((bdev*)sb->s_bdev), ext4_fsmap_data_device}};
    int ndev = 1;
    jbd2_journal* j = sbi->s_journal;
    if (j && j->j_dev && j->j_dev != j->j_fs_dev) {
        devs[ndev++] = {fsmap_dev(j->j_dev), ext4_fsmap_journal_device};
        if (devs[1].dev < devs[0].dev) {
            handler t = devs[0];
            devs[0] = devs[1];
            devs[1] = t;
        }
    }
    head->fmh_entries = 0;
    head->fmh_oflags = 1;
    if (head->fmh_iflags) return -EINVAL;
    for (int k = 0; k < 2; k++) {
        u32 d = head->fmh_keys[k].fmr_device;
        bool known = d == 0 || d == 0xFFFFFFFFu;
        for (int n = 0; n < ndev; n++) known |= d == devs[n].dev;
        if (!known) return -EINVAL;
    }
    const ext4_fsmap_head_rec& lo = head->fmh_keys[0];
    const ext4_fsmap_head_rec& hi = head->fmh_keys[1];
    u64 low = lo.fmr_physical + lo.fmr_length;
    if (lo.fmr_device > hi.fmr_device || (lo.fmr_device == hi.fmr_device && low > hi.fmr_physical)) return -EINVAL;
    ext4_fsmap_query q = {head, fn, arg, 0, false, 0};
    int err = 0;
    for (int n = 0; n < ndev && !err && !q.aborted; n++) {
        if (lo.fmr_device > devs[n].dev) continue;
        if (hi.fmr_device < devs[n].dev) break;
        u64 high = hi.fmr_device == devs[n].dev ? hi.fmr_physical : ~0ull;
        u64 from = lo.fmr_device < devs[n].dev ? 0 : low;
        q.dev = devs[n].dev;
        err = devs[n].fn(sb, &q, from, high);
    }
    if (q.aborted) return 0;
    return err;
}
