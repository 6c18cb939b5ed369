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

// A stretch of the map in file-system blocks, as the query keeps it.
struct ext4_fsmap_rec {
    list_head link;
    u32 dev, flags;
    u64 physical, owner, length;
};

struct ext4_fsmap_query {
    ext4_fsmap_request* head;
    ext4_fsmap_format_fn fn;
    void* arg;
    u64 next;  // the block after what was reported
    u32 dev;
    bool aborted;
    bool last;            // the closing record: only the gap before it counts
    bool have_free;       // a free stretch kept back to merge with the next group's
    ext4_fsmap_rec free;  // that stretch
    list_head meta;       // the fixed metadata not reported yet, in block order
};

// Hands one record to the caller (or counts it); false ends the walk.
bool fsmap_deliver(ext4_fsmap_query* q, u64 start, u64 len, u64 owner, int* err) {
    ext4_fsmap_request* h = q->head;
    if (!h->fmh_count) {
        if (h->fmh_entries == 0xFFFFFFFFu) {
            q->aborted = true;
            return false;
        }
        h->fmh_entries++;
        return true;
    }
    if (h->fmh_entries >= h->fmh_count) {
        q->aborted = true;
        return false;
    }
    ext4_fsmap_head_rec rec = {};
    rec.fmr_device = q->dev;
    rec.fmr_flags = 0x10;
    rec.fmr_physical = start;
    rec.fmr_owner = owner;
    rec.fmr_length = len;
    *err = q->fn(&rec, q->arg);
    if (*err) return false;
    h->fmh_entries++;
    return true;
}

// Reports a stretch, and before it the blocks in use since the last one
// (owner unknown); 0, or an error that ends the query (an abort is 0
// with q->aborted set).
int ext4_fsmap_emit(ext4_fsmap_query* q, const ext4_fsmap_rec* r) {
    if (fatal_signal_pending(current)) return -EINTR;
    u64 start = r->physical, end = r->physical + r->length;
    if (end <= q->next && !(q->last && start > q->next)) return 0;
    if (start < q->next) start = q->next;
    int err = 0;
    if (start > q->next && !fsmap_deliver(q, q->next, start - q->next, OWN_UNKNOWN, &err)) return err;
    if (!q->last && !fsmap_deliver(q, start, end - start, r->owner, &err)) return err;
    q->next = end;
    return 0;
}

int fsmap_emit_retained(ext4_fsmap_query* q) {
    if (!q->have_free) return 0;
    q->have_free = false;
    return ext4_fsmap_emit(q, &q->free);
}

void fsmap_meta_free(ext4_fsmap_query* q) {
    ext4_fsmap_rec *r, *n;
    list_for_each_entry_safe(r, n, &q->meta, link) {
        list_del(&r->link);
        kfree(r);
    }
}

// Every group's fixed metadata on q->meta, in block order (stable), with
// adjacent records of one owner merged.
int ext4_fsmap_fixed_metadata(super_block* sb, ext4_fsmap_query* q) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 per_block = (u32)(sb->s_blocksize / sbi->s_inode_size);
    u32 itable = (sbi->s_inodes_per_group + per_block - 1) / per_block;
    u32 resv = sbi->s_es->s_reserved_gdt_blocks.get();
    bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
    u32 first_meta_bg = sbi->s_es->s_first_meta_bg.get();
    auto add = [&](u64 start, u64 len, u64 owner) {
        auto* r = (ext4_fsmap_rec*)kzalloc(sizeof(ext4_fsmap_rec), GFP_KERNEL);
        if (!r) return -ENOMEM;
        r->dev = q->dev;
        r->flags = 0x10;
        r->physical = start;
        r->length = len;
        r->owner = owner;
        // From the back: the records come nearly in order.
        list_head* pos = q->meta.prev;
        while (pos != &q->meta && container_of(pos, ext4_fsmap_rec, link)->physical > start) pos = pos->prev;
        list_add(&r->link, pos);
        return 0;
    };
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (!gd) return -EUCLEAN;
        u64 first = ext4_group_first_block_no(sb, g);
        int err = 0;
        if (ext4_group_holds_sb_copy(sb, g)) {
            err = add(first, 1, OWN_FS);
            u32 gdt = ext4_group_desc_block_count(sb, g);
            if (!err && gdt) err = add(first + 1, gdt, OWN_GDT);
            if (!err && resv && (!meta_bg || g / sbi->s_desc_per_block < first_meta_bg))
                err = add(first + 1 + gdt, resv, OWN_RESV_GDT);
        }
        if (!err) err = add(ext4_gd_block_bitmap_loc(sb, gd), 1, OWN_BLKBM);
        if (!err) err = add(ext4_gd_inode_bitmap_loc(sb, gd), 1, OWN_INOBM);
        if (!err) err = add(ext4_gd_inode_table_loc(sb, gd), itable, OWN_INODES);
        if (err) return err;
    }
    ext4_fsmap_rec *r, *n, *prev = nullptr;
    list_for_each_entry_safe(r, n, &q->meta, link) {
        if (prev && prev->owner == r->owner && prev->physical + prev->length == r->physical) {
            prev->length += r->length;
            list_del(&r->link);
            kfree(r);
        } else {
            prev = r;
        }
    }
    return 0;
}

// Metadata records that end where the report is already are dropped.
void fsmap_meta_drop_reported(ext4_fsmap_query* q) {
    ext4_fsmap_rec *r, *n;
    list_for_each_entry_safe(r, n, &q->meta, link) {
        if (r->physical + r->length > q->next) break;
        list_del(&r->link);
        kfree(r);
    }
}

// The allocator's callback for a stretch of a group before its first free
// cluster: the fixed metadata inside it is reported.
int ext4_fsmap_meta_range(super_block* sb, u32 group, u32 start, u32 len, void* priv) {
    auto* q = (ext4_fsmap_query*)priv;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 s = ext4_group_first_block_no(sb, group) + ((u64)start << sbi->s_cluster_bits);
    u64 e = s + ((u64)len << sbi->s_cluster_bits);
    ext4_fsmap_rec *r, *n;
    list_for_each_entry_safe(r, n, &q->meta, link) {
        if (r->physical >= e) break;
        if (r->physical + r->length <= q->next || r->physical + r->length <= s) continue;
        int err = fsmap_emit_retained(q);
        if (!err) err = ext4_fsmap_emit(q, r);
        if (err || q->aborted) return err;
        list_del(&r->link);
        kfree(r);
    }
    fsmap_meta_drop_reported(q);
    return 0;
}

// The allocator's callback for a free stretch of a group: the metadata
// before it is reported, then the stretch, which is kept back when it
// reaches the next group (to be merged with a free start there).
int ext4_fsmap_free_range(super_block* sb, u32 group, u32 start, u32 len, void* priv) {
    auto* q = (ext4_fsmap_query*)priv;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 s = ext4_group_first_block_no(sb, group) + ((u64)start << sbi->s_cluster_bits);
    u64 l = (u64)len << sbi->s_cluster_bits;
    if (q->have_free && q->free.physical + q->free.length == s) {
        q->free.length += l;
        return 0;
    }
    int err = fsmap_emit_retained(q);
    if (err || q->aborted) return err;
    fsmap_meta_drop_reported(q);
    ext4_fsmap_rec *r, *n;
    list_for_each_entry_safe(r, n, &q->meta, link) {
        if (r->physical >= s) break;
        err = ext4_fsmap_emit(q, r);
        if (err || q->aborted) return err;
        list_del(&r->link);
        kfree(r);
    }
    ext4_fsmap_rec f = {};
    f.dev = q->dev;
    f.flags = 0x10;
    f.physical = s;
    f.length = l;
    f.owner = OWN_FREE;
    if (s + l == ext4_group_first_block_no(sb, group + 1)) {
        q->free = f;
        q->have_free = true;
        return 0;
    }
    return ext4_fsmap_emit(q, &f);
}

// The data device from block low to block high: the allocator walks each
// group's clusters and calls back for metadata and free stretches; a
// closing record at the end reports the blocks in use after the last one.
int ext4_fsmap_data_device(super_block* sb, ext4_fsmap_query* q, u64 low, u64 high) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    if (low >= blocks) return 0;
    if (low < ext4_first_data_block(sb)) low = ext4_first_data_block(sb);
    if (high >= blocks) high = blocks - 1;
    if (high < low) return 0;
    u32 g0, g1, off0, off1;
    ext4_block_to_group_and_offset(sb, low, &g0, &off0);
    ext4_block_to_group_and_offset(sb, high, &g1, &off1);
    q->next = low;
    int err = ext4_fsmap_fixed_metadata(sb, q);
    for (u32 g = g0; !err && !q->aborted && g <= g1; g++) {
        u32 first = g == g0 ? off0 : 0, last = g == g1 ? off1 : sbi->s_clusters_per_group - 1;
        err = ext4_mb_query_free_range(sb, g, first, last, ext4_fsmap_meta_range, ext4_fsmap_free_range, q);
    }
    if (!err && !q->aborted) err = fsmap_emit_retained(q);
    if (!err && !q->aborted) {
        ext4_fsmap_rec close = {};
        close.dev = q->dev;
        close.physical = high + 1;
        close.owner = OWN_FREE;
        q->last = true;
        err = ext4_fsmap_emit(q, &close);
        q->last = false;
    }
    fsmap_meta_free(q);
    return err;
}

// An external journal: one record for the whole journal on its device.
int ext4_fsmap_journal_device(super_block* sb, ext4_fsmap_query* q, u64 low, u64 high) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (low > 0 || !j) return 0;
    ext4_fsmap_rec r = {};
    r.dev = q->dev;
    r.flags = 0x10;
    r.physical = j->j_first - 1;
    r.length = j->j_total_len;
    r.owner = OWN_LOG;
    (void)high;
    // The one record of that device: nothing before it is reported.
    q->next = r.physical;
    return ext4_fsmap_emit(q, &r);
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
    ext4_fsmap_query q = {};
    q.head = head;
    q.fn = fn;
    q.arg = arg;
    INIT_LIST_HEAD(&q.meta);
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
