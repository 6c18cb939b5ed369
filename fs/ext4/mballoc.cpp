// The block allocator: per-group in-memory bitmaps that keep freed clusters
// in use until the transaction that freed them has committed, allocation
// of runs near a goal, marking in the on-disk bitmaps and descriptors, and
// freeing.
#include <orvex/blkdev.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "ext4.h"

namespace {

// Clusters a transaction freed, held back until it commits.
struct ext4_pending_free {
    list_head link;
    u32 group, first, count, tid;
};

struct ext4_mb_group_state {
    u8* bb_bitmap;  // on-disk bitmap plus the held-back clusters
    u32 bb_free;
    bool bb_trimmed;  // every free run was discarded since the last free
};

}  // namespace

struct ext4_mb_state {
    mutex alloc_lock;       // one allocation or free at a time
    spinlock_t lock;        // the in-memory bitmaps and the pending list
    list_head pending;
    ext4_mb_group_state* groups;
    u32 ngroups;
    u32 last_trim_minblks;  // the minimum of the last completed trim
    super_block* sb;
    list_head discard;  // committed frees the device is still to be told of
    work_item discard_work;
#ifdef CONFIG_KTEST
    int fail_next;  // the error the next allocation fails with (in-kernel tests)
#endif
};

namespace {
long mb_trim_range(super_block* sb, ext4_mb_state* mb, u32 group, u32 first, u32 last, u32 minimum);

// With the "discard" option the device hears of committed frees here.
void mb_discard_worker(work_item* w) {
    ext4_mb_state* mb = container_of(w, ext4_mb_state, discard_work);
    list_head todo;
    INIT_LIST_HEAD(&todo);
    {
        spinlock_guard g(&mb->lock);
        list_splice_init(&mb->discard, &todo);
    }
    while (!list_empty(&todo)) {
        auto* p = list_first_entry(&todo, ext4_pending_free, link);
        list_del(&p->link);
        if ((mb->sb->s_flags & SB_ACTIVE_BIT) && mb->groups[p->group].bb_bitmap)
            mb_trim_range(mb->sb, mb, p->group, p->first, p->first + p->count - 1, 1);
        kfree(p);
    }
}
}  // namespace

int ext4_mb_setup(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    spin_lock_init(&sbi->s_counters_lock);
    mutex_init(&sbi->s_ialloc_lock);
    auto* mb = (ext4_mb_state*)kzalloc(sizeof(ext4_mb_state), GFP_KERNEL);
    if (!mb) return -ENOMEM;
    mb->groups = (ext4_mb_group_state*)kzalloc(sizeof(ext4_mb_group_state) * sbi->s_groups_count, GFP_KERNEL);
    if (!mb->groups) {
        kfree(mb);
        return -ENOMEM;
    }
    mb->ngroups = sbi->s_groups_count;
    mutex_init(&mb->alloc_lock);
    spin_lock_init(&mb->lock);
    INIT_LIST_HEAD(&mb->pending);
    INIT_LIST_HEAD(&mb->discard);
    INIT_WORK(&mb->discard_work, mb_discard_worker);
    mb->sb = sb;
    sbi->s_mb = mb;
    return 0;
}

void ext4_mb_teardown(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb) return;
    flush_work(&mb->discard_work);
    list_splice_init(&mb->discard, &mb->pending);
    while (!list_empty(&mb->pending)) {
        auto* p = list_first_entry(&mb->pending, ext4_pending_free, link);
        list_del(&p->link);
        kfree(p);
    }
    for (u32 g = 0; g < mb->ngroups; g++) kfree(mb->groups[g].bb_bitmap);
    kfree(mb->groups);
    kfree(mb);
    sbi->s_mb = nullptr;
}

// What a committed transaction freed becomes allocatable.
void ext4_mb_release_committed(super_block* sb, jbd2_transaction* t) {
    ext4_mb_state* mb = EXT4_SB(sb)->s_mb;
    if (!mb) return;
    list_head done;
    INIT_LIST_HEAD(&done);
    {
        spinlock_guard g(&mb->lock);
        ext4_pending_free *p, *n;
        list_for_each_entry_safe(p, n, &mb->pending, link) {
            if (!tid_geq(t->t_tid, p->tid)) continue;
            ext4_mb_group_state* gs = &mb->groups[p->group];
            for (u32 b = 0; b < p->count; b++) gs->bb_bitmap[(p->first + b) >> 3] &= (u8)~(1u << ((p->first + b) & 7));
            gs->bb_free += p->count;
            gs->bb_trimmed = false;
            list_move(&p->link, &done);
        }
    }
    if (test_opt(sb, EXT4_MOUNT_DISCARD) && !list_empty(&done)) {
        bool idle;
        {
            spinlock_guard g(&mb->lock);
            idle = list_empty(&mb->discard);
            list_splice_tail_init(&done, &mb->discard);
        }
        if (idle) queue_work(system_unbound_wq, &mb->discard_work);
        return;
    }
    while (!list_empty(&done)) {
        auto* p = list_first_entry(&done, ext4_pending_free, link);
        list_del(&p->link);
        kfree(p);
    }
}

#ifdef CONFIG_KTEST
void ext4_mb_fail_next_allocation(super_block* sb, int err) {
    if (EXT4_SB(sb)->s_mb) EXT4_SB(sb)->s_mb->fail_next = err;
}
#endif

namespace {

// The group's on-disk bitmap, and its in-memory copy made on first use.
buffer_head* mb_load_group(super_block* sb, ext4_mb_state* mb, u32 group) {
    buffer_head* bh = ext4_block_bitmap_read_sync(sb, group);
    if (IS_ERR(bh)) return bh;
    ext4_mb_group_state* gs = &mb->groups[group];
    if (!gs->bb_bitmap) {
        u8* copy = (u8*)kmalloc(sb->s_blocksize, GFP_NOFS);
        if (!copy) {
            __brelse(bh);
            return (buffer_head*)ERR_PTR(-ENOMEM);
        }
        memcpy(copy, bh->b_bytes, sb->s_blocksize);
        u32 n = ext4_group_cluster_count(sb, group), used = 0;
        for (u32 b = 0; b < n; b++) used += ext4_le_bit_test(copy, b);
        spinlock_guard g(&mb->lock);
        gs->bb_free = n - used;
        gs->bb_bitmap = copy;
    }
    return bh;
}

void counters_add(ext4_mount_info* sbi, s64 clusters, s64 inodes, s64 dirs) {
    spinlock_guard g(&sbi->s_counters_lock);
    sbi->s_freeclusters_counter += clusters;
    sbi->s_freeinodes_counter += inodes;
    sbi->s_dirs_counter += dirs;
}

}  // namespace

void ext4_counters_add(super_block* sb, s64 clusters, s64 inodes, s64 dirs) {
    counters_add(EXT4_SB(sb), clusters, inodes, dirs);
}

void ext4_flex_counts_add(super_block* sb, u32 group, s64 clusters, int inodes, int dirs) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_log_groups_per_flex || !sbi->s_flex_groups) return;
    ext4_flex_group_counts* fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
    if (clusters) atomic64_add(clusters, &fg->free_clusters);
    if (inodes) atomic_add(inodes, &fg->free_inodes);
    if (dirs) atomic_add(dirs, &fg->used_dirs);
}

// Enough free clusters for n, leaving the reserved ones to privileged callers.
bool ext4_has_free_clusters(super_block* sb, s64 n, bool use_reserved) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    s64 resv = (s64)(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + atomic64_read(&sbi->s_resv_clusters);
    spinlock_guard g(&sbi->s_counters_lock);
    s64 avail = sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter;
    if (avail >= n + resv) return true;
    return use_reserved && avail >= n;
}

// Moves n clusters from the free ones into the dirty (reserved for delayed
// allocation) ones. The clusters kept back for metadata are never given;
// the root-reserved ones only to privileged callers.
int ext4_claim_free_clusters(super_block* sb, s64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    s64 keep = atomic64_read(&sbi->s_resv_clusters);
    if (!capable(CAP_SYS_RESOURCE)) keep += (s64)(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits);
    spinlock_guard g(&sbi->s_counters_lock);
    if (sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter < n + keep) return -ENOSPC;
    sbi->s_dirtyclusters_counter += n;
    return 0;
}

void ext4_dirty_clusters_sub(super_block* sb, s64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    spinlock_guard g(&sbi->s_counters_lock);
    sbi->s_dirtyclusters_counter -= n;
}

namespace {

// Marks [first, first+count) of group used in the on-disk bitmap and the
// descriptor, under the handle.
int mb_mark_used(handle_t* h, super_block* sb, u32 group, buffer_head* bh, u32 first, u32 count) {
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    if (!gd) return -EIO;
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (err) return err;
    u8* map = (u8*)bh->b_bytes;
    for (u32 b = first; b < first + count; b++) {
        if (ext4_le_bit_test(map, b)) {
            ext4_report_group_error(__func__, __LINE__, sb, group, 0, ext4_group_first_block_no(sb, group) + b,
                                    "bitmap bit already set for block being allocated");
            return -EUCLEAN;
        }
        ext4_le_bit_set(map, b);
    }
    if (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT)
        gd->bg_flags = cpu_to_le16(gd->bg_flags.get() & ~EXT4_BG_BLOCK_UNINIT);
    ext4_gd_set_free_blocks(sb, gd, ext4_gd_free_blocks(sb, gd) - count);
    ext4_bbitmap_csum_set(sb, gd, bh);
    ext4_gd_checksum_set(sb, group, gd);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
    if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
    return err;
}

// A run of up to want free clusters at or after start in the in-memory
// bitmap; its first cluster, or -1.
s64 mb_find_run(const u8* map, u32 n, u32 start, u32 want, u32* got) {
    for (u32 b = start; b < n; b++) {
        if (ext4_le_bit_test(map, b)) continue;
        u32 e = b + 1;
        while (e < n && e - b < want && !ext4_le_bit_test(map, e)) e++;
        *got = e - b;
        return b;
    }
    return -1;
}

}  // namespace

// Allocates up to *count blocks near goal for inode i (nullptr for
// volume-wide metadata). Returns the first block and sets *count to the
// number allocated, or 0 with *errp set.
u64 ext4_new_blocks(handle_t* h, inode* i, u64 goal, u32* count, int* errp) {
    return ext4_new_blocks_flags(h, i, goal, count, errp, 0);
}

// reserved: the clusters were claimed for delayed blocks already.
u64 ext4_new_blocks_flags(handle_t* h, inode* i, u64 goal, u32* count, int* errp, unsigned flags) {
    bool reserved = flags & EXT4_MB_DELALLOC_RESERVED;
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    *errp = 0;
    if (!mb) {
        *errp = -EROFS;
        return 0;
    }
    u32 want = *count ? *count : 1;
    if (want > sbi->s_clusters_per_group) want = sbi->s_clusters_per_group;
    if (!reserved && !ext4_has_free_clusters(sb, 1, capable(CAP_SYS_RESOURCE))) {
        *errp = -ENOSPC;
        return 0;
    }
    if (!reserved) {
        // Take no more than the free count allows.
        spinlock_guard g(&sbi->s_counters_lock);
        s64 avail = sbi->s_freeclusters_counter - sbi->s_dirtyclusters_counter;
        if (avail < (s64)want) want = avail > 0 ? (u32)avail : 1;
    }
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    if (goal < ext4_first_data_block(sb) || goal >= blocks) goal = ext4_first_data_block(sb);
    u32 ggroup, goff;
    ext4_block_to_group_and_offset(sb, goal, &ggroup, &goff);
    mutex_lock(&mb->alloc_lock);
#ifdef CONFIG_KTEST
    if (mb->fail_next) {
        *errp = mb->fail_next;
        mb->fail_next = 0;
        mutex_unlock(&mb->alloc_lock);
        return 0;
    }
#endif
    int err = -ENOSPC;
    u64 result = 0;
    for (u32 k = 0; k <= mb->ngroups && !result; k++) {
        u32 group = (ggroup + k) % mb->ngroups;
        u32 start = k == 0 ? goff : 0;
        if (k == mb->ngroups) {
            // Back to the goal group's beginning.
            group = ggroup;
            start = 0;
        }
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
        if (!gd) continue;
        if (mb->groups[group].bb_bitmap ? !mb->groups[group].bb_free : !ext4_gd_free_blocks(sb, gd)) continue;
        buffer_head* bh = mb_load_group(sb, mb, group);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            continue;
        }
        ext4_mb_group_state* gs = &mb->groups[group];
        u32 n = ext4_group_cluster_count(sb, group), got = 0;
        s64 first;
        {
            spinlock_guard g(&mb->lock);
            first = mb_find_run(gs->bb_bitmap, n, start, want, &got);
            if (first >= 0) {
                for (u32 b = 0; b < got; b++) ext4_le_bit_set(gs->bb_bitmap, (u32)first + b);
                gs->bb_free -= got;
            }
        }
        if (first < 0) {
            __brelse(bh);
            continue;
        }
        u64 pblk = ext4_group_first_block_no(sb, group) + ((u64)first << sbi->s_cluster_bits);
        if (!ext4_block_range_valid(sb, nullptr, pblk, got)) {
            ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)pblk,
                       (unsigned long long)(pblk + got - 1));
            __brelse(bh);
            err = -EUCLEAN;
            break;
        }
        err = mb_mark_used(h, sb, group, bh, (u32)first, got);
        __brelse(bh);
        if (err) {
            spinlock_guard g(&mb->lock);
            for (u32 b = 0; b < got; b++) gs->bb_bitmap[((u32)first + b) >> 3] &= (u8)~(1u << (((u32)first + b) & 7));
            gs->bb_free += got;
            break;
        }
        counters_add(sbi, -(s64)got, 0, 0);
        ext4_flex_counts_add(sb, group, -(s64)got, 0, 0);
        result = pblk;
        *count = got;
    }
    mutex_unlock(&mb->alloc_lock);
    if (!result) {
        *errp = err;
        return 0;
    }
    if (i) {
        spin_lock(&i->i_state_lock);
        i->i_block_count += (u64)*count << (sb->s_blocksize_bits - 9);
        spin_unlock(&i->i_state_lock);
    }
    return result;
}

// Frees count blocks from block; metadata blocks are forgotten by the
// journal first so that no logged copy of them is written back later.
int ext4_free_blocks(handle_t* h, inode* i, u64 block, u32 count, unsigned flags) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb || !count) return mb ? 0 : -EROFS;
    if (!ext4_block_range_valid(sb, nullptr, block, count)) {
        ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %u", (unsigned long long)block, count);
        return -EUCLEAN;
    }
    if (flags & EXT4_FREE_BLOCKS_METADATA) {
        for (u32 k = 0; k < count; k++) {
            buffer_head* bh = bh_lookup_cached((bdev*)sb->s_bdev, block + k, (unsigned)sb->s_blocksize);
            __ext4_forget(__func__, __LINE__, h, true, i, bh, block + k);
        }
    }
    int err = 0;
    mutex_lock(&mb->alloc_lock);
    while (count && !err) {
        u32 group, off;
        ext4_block_to_group_and_offset(sb, block, &group, &off);
        u32 n = min(count, ext4_group_cluster_count(sb, group) - off);
        buffer_head* bh = mb_load_group(sb, mb, group);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            break;
        }
        buffer_head* gdbh = nullptr;
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
        auto* pf = (ext4_pending_free*)kmalloc(sizeof(ext4_pending_free), GFP_NOFS | __GFP_NOFAIL);
        err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
        if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
        if (err) {
            kfree(pf);
            __brelse(bh);
            break;
        }
        u8* map = (u8*)bh->b_bytes;
        u32 freed = 0;
        for (u32 b = off; b < off + n; b++) {
            if (!ext4_le_bit_test(map, b)) {
                ext4_report_group_error(__func__, __LINE__, sb, group, i->i_number,
                                        ext4_group_first_block_no(sb, group) + b, "bit already cleared for block");
                continue;
            }
            map[b >> 3] &= (u8)~(1u << (b & 7));
            freed++;
        }
        ext4_gd_set_free_blocks(sb, gd, ext4_gd_free_blocks(sb, gd) + freed);
        ext4_bbitmap_csum_set(sb, gd, bh);
        ext4_gd_checksum_set(sb, group, gd);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
        if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
        __brelse(bh);
        // The in-memory bitmap keeps the clusters until the transaction
        // that freed them has committed.
        if (ext4_handle_valid(h) && h->h_transaction) {
            pf->group = group;
            pf->first = off;
            pf->count = n;
            pf->tid = h->h_transaction->t_tid;
            spinlock_guard g(&mb->lock);
            list_add_tail(&pf->link, &mb->pending);
        } else {
            kfree(pf);
            spinlock_guard g(&mb->lock);
            for (u32 b = off; b < off + n; b++) mb->groups[group].bb_bitmap[b >> 3] &= (u8)~(1u << (b & 7));
            mb->groups[group].bb_free += n;
            mb->groups[group].bb_trimmed = false;
        }
        counters_add(sbi, freed, 0, 0);
        ext4_flex_counts_add(sb, group, freed, 0, 0);
        spin_lock(&i->i_state_lock);
        u64 sectors = (u64)n << (sb->s_blocksize_bits - 9);
        i->i_block_count = i->i_block_count > sectors ? i->i_block_count - sectors : 0;
        spin_unlock(&i->i_state_lock);
        block += n;
        count -= n;
    }
    mutex_unlock(&mb->alloc_lock);
    return err;
}

// After -ENOSPC outside any handle: when clusters wait for their freeing
// transaction to commit, the commit is forced and the caller may try
// again (at most three times).
bool ext4_should_retry_alloc(super_block* sb, int* retries) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_journal || !sbi->s_mb || ++*retries > 3 || jbd2_current_handle()) return false;
    bool waiting;
    {
        spinlock_guard g(&sbi->s_mb->lock);
        waiting = !list_empty(&sbi->s_mb->pending);
    }
    if (!waiting) return false;
    jbd2_commit_force(sbi->s_journal);
    return true;
}

// ---- trimming ----

namespace {

// Discards the free runs of at least minimum clusters in [first, last] of
// a group; the clusters trimmed or an error. A run is kept out of the
// allocator's reach while its discard is under way.
long mb_trim_range(super_block* sb, ext4_mb_state* mb, u32 group, u32 first, u32 last, u32 minimum) {
    ext4_mb_group_state* gs = &mb->groups[group];
    u32 n = ext4_group_cluster_count(sb, group);
    if (last >= n) last = n - 1;
    bool whole = first == 0 && last == n - 1;
    long count = 0;
    u32 seen = 0;
    u64 base = ext4_group_first_block_no(sb, group);
    unsigned cbits = EXT4_SB(sb)->s_cluster_bits, sec = sb->s_blocksize_bits - 9;
    for (u32 b = first; b <= last;) {
        u32 s_, e;
        {
            spinlock_guard g(&mb->lock);
            while (b <= last && ext4_le_bit_test(gs->bb_bitmap, b)) b++;
            if (b > last) break;
            s_ = b;
            e = b;
            while (e < n && !ext4_le_bit_test(gs->bb_bitmap, e)) e++;
            if (e - s_ >= minimum)
                for (u32 k = s_; k < e; k++) ext4_le_bit_set(gs->bb_bitmap, k);
        }
        seen += e - s_;
        if (e - s_ >= minimum) {
            u64 block = base + ((u64)s_ << cbits);
            int err = blkdev_issue_discard((bdev*)sb->s_bdev, (sector_t)(block << sec),
                                           (sector_t)((u64)(e - s_) << (cbits + sec)), GFP_NOFS);
            {
                spinlock_guard g(&mb->lock);
                for (u32 k = s_; k < e; k++) gs->bb_bitmap[k >> 3] &= (u8) ~(1u << (k & 7));
            }
            if (err && err != -EOPNOTSUPP) return count;
            count += e - s_;
        }
        if (fatal_signal_pending(current)) return count;
        cond_resched();
        b = e + 1;
        if (gs->bb_free < seen + minimum) break;
    }
    if (whole) gs->bb_trimmed = true;
    return count;
}

}  // namespace

// Discards the free space of [start, start+len) (bytes) in runs of at least
// minlen bytes; len becomes the bytes trimmed.
int ext4_mb_trim_fs(super_block* sb, u64 start_bytes, u64* len, u64 minlen) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb) return -EROFS;
    unsigned bits = sb->s_blocksize_bits;
    u64 blocks = ext4_sb_blocks_count(sbi->s_es);
    u64 start = start_bytes >> bits;
    u32 cpg = sbi->s_clusters_per_group;
    u64 minimum = ((minlen >> bits) + (1u << sbi->s_cluster_bits) - 1) >> sbi->s_cluster_bits;
    if (minimum > cpg || start >= blocks || *len < sb->s_blocksize) return -EINVAL;
    unsigned gran = bdev_discard_granularity((bdev*)sb->s_bdev);
    if (minlen < gran) {
        minimum = (((u64)gran >> bits) + (1u << sbi->s_cluster_bits) - 1) >> sbi->s_cluster_bits;
        if (minimum > cpg) {
            *len = 0;
            return 0;
        }
    }
    if (!minimum) minimum = 1;
    u64 end = start + (*len >> bits) - 1;
    if (end >= blocks) end = blocks - 1;
    u64 trimmed = 0;
    if (end > ext4_first_data_block(sb)) {
        if (start < ext4_first_data_block(sb)) start = ext4_first_data_block(sb);
        u32 g0, o0, g1, o1;
        ext4_block_to_group_and_offset(sb, start, &g0, &o0);
        ext4_block_to_group_and_offset(sb, end, &g1, &o1);
        for (u32 g = g0; g <= g1; g++) {
            if (fatal_signal_pending(current)) break;
            if (!ext4_get_group_desc(sb, g, nullptr)) continue;
            buffer_head* bh = mb_load_group(sb, mb, g);
            if (IS_ERR(bh)) {
                ext4_warning(sb, "Error %d loading buddy information for %u", (int)PTR_ERR(bh), g);
                return (int)PTR_ERR(bh);
            }
            __brelse(bh);
            ext4_mb_group_state* gs = &mb->groups[g];
            if (gs->bb_free < minimum) continue;
            if (gs->bb_trimmed && minimum >= mb->last_trim_minblks) continue;
            long r = mb_trim_range(sb, mb, g, g == g0 ? o0 : 0, g == g1 ? o1 : cpg - 1, (u32)minimum);
            if (r < 0) return (int)r;
            trimmed += (u64)r;
        }
        mb->last_trim_minblks = (u32)minimum;
    }
    *len = trimmed << (bits + sbi->s_cluster_bits);
    return 0;
}
