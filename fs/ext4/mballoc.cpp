// The multi-block allocator. Every group has, in memory, a copy of its
// block bitmap (the on-disk bitmap plus its preallocated ranges and the
// clusters freed by transactions that have not committed) and a buddy
// block: for each order k from 1 up a bitmap of the aligned runs of 2^k
// clusters that are free as a whole. Requests are served from
// preallocations first, then searched group by group under five criteria
// of decreasing strictness; data requests are widened and the surplus is
// kept as an inode or locality-group preallocation. Results are marked in
// the on-disk bitmaps and descriptors; freed clusters return to the buddy
// once their transaction has committed.
#include <asm/time.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include <orvex/xarray.h>

#include "ext4.h"

namespace {

// Clusters a transaction freed, held back until it commits.
struct ext4_free_data {
    // A record is on one list at a time through this link: the pending list until its transaction
    // commits, then the local list of ext4_mb_release_committed and, with the discard option, the
    // discard list, whose worker frees it.
    list_head link;
    // first and count are clusters counted from the start of group, not volume blocks. tid names
    // the freeing transaction; ext4_mb_free_metadata merges neighbouring records only when their
    // tid is equal, as they become allocatable together.
    u32 group, first, count, tid;
};

// Bits of bb_state. MB_NEED_INIT stands until ext4_mb_generate_buddy has run for the group.
// MB_TRIMMED is set after a trim that covered the group and cleared by each later free. The two
// corruption bits are never cleared here; a group with a bad block bitmap serves no allocation and
// takes nothing back into its buddy. The prefetch code uses the further bit 16 of the same word.
constexpr u32 MB_NEED_INIT = 1, MB_TRIMMED = 2, MB_BBITMAP_CORRUPT = 4, MB_IBITMAP_CORRUPT = 8;
constexpr int MB_CRITERIA = 5;
// The order of these values matters. ext4_mb_search_groups moves to the next criterion by adding
// one, tests such as cr <= cr_best_avail pick the strict ones, and the statistics arrays and the
// names in ext4_mb_stats_print are indexed by them.
enum : u8 { cr_p2_aligned, cr_goal_fast, cr_best_avail, cr_goal_slow, cr_any_free };
// CONTINUE keeps the search going. FOUND means that ac_b_ex is already reserved, out of the buddy
// or in a preallocation. BREAK means that enough extents were looked at, and
// ext4_mb_take_best_so_far then tries to take the best one.
enum : u8 { AC_STATUS_CONTINUE = 1, AC_STATUS_FOUND = 2, AC_STATUS_BREAK = 3 };
// List k holds group preallocations whose free count has its highest bit at k, and the last list
// also takes everything larger. With 40 free clusters the list is 5 (32 to 63); from 512 clusters
// on it is 9.
constexpr int MB_LG_LISTS = 10;

}  // namespace

// One group's allocator record.
struct ext4_mb_group_state {
    u32 bb_state;
    // A lower bound for the first free cluster, not its exact place. mb_mark_range_used moves it
    // just past a range that began there, and that cluster may be busy; mb_free_blocks lowers it.
    // Scans therefore start here and go on to the next clear bit.
    s32 bb_first_free;
    // Clusters free in the buddy. Preallocated clusters and frees waiting for a commit are not in
    // it, so it can be lower than the free count of the on-disk descriptor. Until the buddy is
    // built it holds the value derived from the descriptor.
    s32 bb_free;
    // The number of separate free runs. bb_free / bb_fragments is the average run length, which
    // places the group in the fragment-size index and decides whether it fits the two middle
    // strict criteria.
    s32 bb_fragments;
    s32 bb_frag_order;     // index in the average-fragment-size indexes, -1 none
    s32 bb_largest_order;  // highest order with a free chunk, -1 none
    u32 bb_group;
    // The preallocations that lie in this group, linked by pa_group_list and changed under the
    // group lock. A rebuild of the bitmap copy walks this list, so a preallocation must be on it
    // for as long as its clusters are out of the buddy.
    list_head bb_prealloc_list;
    rw_semaphore alloc_sem;
    u32 bb_pending;        // freed extents waiting for their commit
    folio* bb_pinned[2];  // the buddy-cache folios they keep (bitmap, buddy)
    // There are orders_of(sb) entries, allocated behind the record, which is why the record's
    // cache depends on the block size. Each free cluster is counted in exactly one chunk, the
    // largest aligned one that mb_free_blocks or ext4_mb_mark_free_chunks could form.
    s32 bb_counters[];  // free chunks of each order not inside a larger one
};

// A group whose buddy is in use.
struct ext4_mb_loaded_group {
    // The two folio pointers each own a reference, also when bitmap and buddy share one folio.
    // bd_bitmap and bd_buddy point into these folios and are valid until ext4_mb_buddy_release.
    folio* bd_buddy_folio;
    u8* bd_buddy;
    folio* bd_bitmap_folio;
    u8* bd_bitmap;
    ext4_mb_group_state* bd_info;
    super_block* bd_sb;
    // Also bounds the buddy: the highest order is bd_blkbits + 1.
    u16 bd_blkbits;
    u32 bd_group;
};

// A run of clusters in one group: fe_start and fe_len count clusters, while fe_logical is a block
// number in the file. In a goal for stream allocation fe_start is -1, as only the group matters
// there.
struct ext4_mb_extent {
    u32 fe_logical;
    s32 fe_start;
    u32 fe_group;
    s32 fe_len;
};

// Clusters already taken out of the buddy but not all handed to a file yet. An inode preallocation
// maps a fixed logical range of one file; a group preallocation is consumed from its front by
// small requests of different files.
struct ext4_prealloc_space {
    union {
        rb_tree_node inode_node;  // in the inode's tree, by pa_logical
        list_head lg_list;        // in a locality-group list
    } pa_node;
    list_head pa_group_list;
    // The two members share memory because their uses follow each other: a discarded record first
    // sits on a local list, is taken off it, and only then is its rcu head handed to call_rcu.
    union {
        list_head pa_tmp_list;
        rcu_head pa_rcu;
    } u;
    // Requests using the record at the moment. A new record starts at 1 for the request that
    // creates it, and ext4_mb_put_pa drops that count. Discarding passes over or waits for a
    // record whose count is not zero.
    atomic_t pa_count;
    // Set once, under pa_lock, by whoever retires the record; that path alone then unlinks it and
    // frees it. Lookups that still meet the record must ignore it.
    u32 pa_deleted;
    spinlock_t pa_lock;
    u64 pa_start;
    // For an inode preallocation the first file block it maps. For a group preallocation it merely
    // repeats the low 32 bits of pa_start and moves along with it.
    u32 pa_logical;
    // For an inode preallocation pa_len stays fixed and pa_free falls as clusters are handed out.
    // For a group preallocation start, length and free count move together, so the two lengths
    // remain equal.
    u32 pa_len;
    u32 pa_free;
    u16 pa_type;  // 0 inode, 1 group
    // The lock that guards the list or tree holding the record: the inode's i_prealloc_lock or the
    // locality group's lg_prealloc_lock, according to pa_type.
    void* pa_owner_lock;
    inode* pa_inode;
};

enum : u16 { MB_INODE_PA = 0, MB_GROUP_PA = 1 };

// The pool shared by small files, one per volume. lg_mutex is taken in ext4_mb_setup_context and
// held until ext4_mb_release_context, so a group preallocation is consumed by one request at a
// time. lg_prealloc_lock guards changes of the lists; lookups walk them under RCU.
struct ext4_mb_locality {
    mutex lg_mutex;
    list_head lg_prealloc_list[MB_LG_LISTS];
    spinlock_t lg_prealloc_lock;
};

struct ext4_allocation_context {
    inode* ac_inode;
    super_block* ac_sb;
    // The original request, the goal it was widened to, the best extent so far and the extent as
    // taken from the buddy. With a request of 3 clusters, a goal of 8 and a find of 8, ac_f_ex
    // keeps length 8, while ac_b_ex is cut back to the 3 handed out when the preallocation is
    // created.
    ext4_mb_extent ac_o_ex, ac_g_ex, ac_b_ex, ac_f_ex;
    // The goal length after widening. The cr_best_avail pass shortens ac_g_ex.fe_len step by step
    // and restores it from here; ext4_mb_create_inode_pa uses it to know the full logical window.
    u32 ac_orig_goal_len;
    // The group at which the next batch of bitmap reads is to start, the reads issued so far and
    // the size of the last batch, from which ext4_mb_prefetch_finish walks back.
    u32 ac_prefetch_grp, ac_prefetch_ios, ac_prefetch_nr;
    // The first error met while loading a group. The search goes on past such a group, and the
    // error is returned when no other group serves the request.
    int ac_first_err;
    u32 ac_flags;
    u16 ac_groups_scanned;
    u16 ac_found;
    u16 ac_cX_found[MB_CRITERIA];
    u8 ac_status;
    u8 ac_criteria;
    // The order of the goal length when it is a power of two that the buddy can look up directly,
    // else 0, which makes the search skip cr_p2_aligned.
    u8 ac_2order;
    ext4_prealloc_space* ac_pa;
    ext4_mb_locality* ac_lg;
    // The found group's buddy-cache folios, kept until the result is on
    // disk: rebuilt from the disk before, they would show it free.
    folio* ac_bitmap_folio;
    folio* ac_buddy_folio;
};

struct ext4_mb_state {
    // The outermost lock here: ext4_mb_allocate_blocks, ext4_mb_clear_bb and the resize entry
    // points hold it across sleeping work such as bitmap reads. Trimming and the commit callback
    // do not take it and rely on the group lock.
    mutex alloc_lock;  // one request or free at a time
    // Also guards bb_pending and the folios pinned with it. It is taken inside the group lock by
    // ext4_mb_release_inode_pa, so no group lock may be taken while it is held.
    spinlock_t lock;   // the pending and discard lists
    list_head pending;
    // Group records: one meta_group_info array of descriptors-per-block
    // records for each descriptor block, reached through a first level
    // that a resize replaces under RCU.
    ext4_mb_group_state*** group_info;
    u32 group_info_size;  // pointers in the first level
    // Groups whose record counts for lookups through ext4_group_info_lookup. A record is stored in
    // its slot before this number is raised to include it.
    u32 ngroups;
    // Compared by ext4_trim_all_free: a group marked as trimmed is trimmed again only for a
    // minimum smaller than this one.
    u32 last_trim_minblks;  // the minimum of the last completed trim
    super_block* sb;
    list_head discard;  // committed frees the device is still to be told of
    work_item discard_work;
    // While it is not zero the discard worker drops its records without telling the device, so
    // that a waiting allocation is not held up by the remaining discards.
    atomic_t discard_waiters;  // allocations waiting for the discard work to end
    u16* offsets;  // byte offset of each order's bitmap in the buddy block
    u32* sizes;    // bits of each order's bitmap
    // One xarray per order, keyed by group number and holding the group records. A group is in at
    // most one array of each kind, the one named by its bb_largest_order or bb_frag_order, and
    // moves when that order changes.
    xarray* largest_index;
    xarray* frag_index;
    // Raised whenever a range enters or leaves a buddy and when a group's preallocations are
    // discarded. An allocation that found nothing compares it with an earlier value to see whether
    // another search could end differently.
    u64 mb_discard_seq;
    u32 stream_goal;  // the group of the last stream allocation
    ext4_mb_locality lg;
    // tunables
    u32 mb_stats, mb_max_to_scan, mb_min_to_scan, mb_order2_req, mb_stream_req, mb_group_prealloc,
        mb_max_linear_groups, mb_best_avail_max_trim_order, mb_prefetch, mb_prefetch_limit;
    // statistics
    atomic_t s_bal_reqs, s_bal_success, s_bal_allocated, s_bal_ex_scanned, s_bal_cX_ex_scanned[MB_CRITERIA],
        s_bal_groups_scanned, s_bal_goals, s_bal_stream_goals, s_bal_len_goals, s_bal_breaks, s_bal_2orders,
        s_mb_buddies_generated, s_mb_lost_chunks, s_mb_preallocated, s_mb_discarded;
    u64 s_bal_cX_hits[MB_CRITERIA], s_bal_cX_groups_considered[MB_CRITERIA], s_bal_cX_failed[MB_CRITERIA];
    // Accumulated timebase ticks spent building buddies.
    u64 s_mb_generation_time;
    kmem_cache* group_cache;  // the group-info cache of the block size
    // The buddy cache: block 2g of its page cache holds group g's bitmap
    // copy, block 2g + 1 its buddy.
    inode* buddy_cache;
#ifdef CONFIG_KTEST
    // Consumed by the next call of ext4_mb_allocate_blocks, which resets it before failing.
    int fail_next;  // the error the next allocation fails with (in-kernel tests)
    ext4_mb_pa_hold* pa_hold;  // the next request served by an inode preallocation waits there
#endif
};

void ext4_mb_discard_worker(super_block* sb);
long ext4_mb_trim_range(super_block* sb, ext4_mb_loaded_group* e4b, u32 first, u32 last, u32 minimum);

namespace {

kmem_cache* ext4_pa_cachep;
kmem_cache* ext4_ac_cachep;
kmem_cache* ext4_free_data_cachep;
// The group-info caches, one per block size from 1 KiB to 128 KiB, each
// made when a volume of that size first mounts.
kmem_cache* ext4_groupinfo_caches[8];
DEFINE_MUTEX(ext4_groupinfo_create_mutex);

ext4_mb_state* MB(super_block* sb) { return EXT4_SB(sb)->s_mb; }

// Group g's record, whether or not the group counts yet.
ext4_mb_group_state* ext4_group_record(ext4_mb_state* mb, ext4_mount_info* sbi, u32 g) {
    // A descriptor block covers a power of two of groups, so shift and mask split the group
    // number: with 64 descriptors per block, group 130 is slot 2 of array 2.
    u32 idx = g >> sbi->s_desc_per_block_bits;
    // The read section covers the walk through the first level, which ext4_mb_grow_group_info may
    // replace and free after a grace period. The record itself outlives the section, as records
    // are freed only at tear-down.
    rcu_read_lock();
    ext4_mb_group_state*** top = rcu_dereference(mb->group_info);
    // The first level may be absent or too short while the volume is set up or grown; both cases
    // give a null record rather than a read past its end.
    ext4_mb_group_state** meta_group_info = top && idx < mb->group_info_size ? rcu_dereference(top[idx]) : nullptr;
    ext4_mb_group_state* grp = meta_group_info ? meta_group_info[g & (sbi->s_desc_per_block - 1)] : nullptr;
    rcu_read_unlock();
    return grp;
}
// Orders run from 0 to s_blocksize_bits + 1. With 4 KiB blocks that makes 14, and the largest
// chunk is 2^13 = 8192 clusters, a quarter of the 32768 bits of a one-block bitmap.
u32 orders_of(super_block* sb) { return sb->s_blocksize_bits + 2; }
// c2b turns clusters into blocks, and b2c turns blocks into clusters and rounds down. Without
// bigalloc the cluster shift is 0 and both return their argument.
u64 c2b(super_block* sb, u64 c) { return c << EXT4_SB(sb)->s_cluster_bits; }
u64 b2c(super_block* sb, u64 b) { return b >> EXT4_SB(sb)->s_cluster_bits; }
// Rounds up, so that a partial cluster counts as a whole one: at 16 blocks per cluster, 17 blocks
// need 2 clusters.
u64 nb2c(super_block* sb, u64 b) {
    return (b + EXT4_SB(sb)->s_cluster_ratio - 1) >> EXT4_SB(sb)->s_cluster_bits;
}
// Cluster numbers in a group start at the group's first block, which includes the volume's first
// data block; adding plain multiples of the group size would miss that offset.
u64 group_cluster_block(super_block* sb, u32 g, s64 c) { return ext4_group_first_block_no(sb, g) + c2b(sb, (u64)c); }
// The inverse of group_cluster_block; a block inside a cluster gives the cluster that contains it.
// The caller has to pass a block inside the volume.
void block_to_group_cluster(super_block* sb, u64 block, u32* g, s32* c) {
    u32 off;
    ext4_block_to_group_and_offset(sb, block, g, &off);
    *c = (s32)off;
}
// The position of the highest set bit counted from 1, and 0 for 0: 5 gives 3, 8 gives 4. fls32(n)
// - 1 is thus the order of the largest power of two that fits in n, for n above 0.
int fls32(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

// Bit b is bit b mod 8 of byte b / 8, the layout of the on-disk bitmap on every CPU, so the
// in-memory copy can be a plain memcpy. In the bitmap and at each buddy order a set bit means
// busy, or not a free chunk of that order.
bool mb_test_bit(const u8* map, u32 b) { return map[b >> 3] & (1u << (b & 7)); }
void mb_set_bit(u8* map, u32 b) { map[b >> 3] |= (u8)(1u << (b & 7)); }
void mb_clear_bit(u8* map, u32 b) { map[b >> 3] &= (u8) ~(1u << (b & 7)); }

// Sets or clears [first, first+n), a 32-bit word at a time where aligned.
void mb_set_bits(u8* map, u32 first, u32 n, bool set) {
    u32 end = first + n;
    while (first < end) {
        // A whole word goes at once when the range covers it; the unaligned head and tail go bit
        // by bit. As all bits of the word get the same value, byte order plays no part.
        if (!(first & 31) && end - first >= 32) {
            memset(map + (first >> 3), set ? 0xff : 0, 4);
            first += 32;
            continue;
        }
        set ? mb_set_bit(map, first) : mb_clear_bit(map, first);
        first++;
    }
}

// Returns max when no clear bit is left before it, and from itself when from is already at or past
// max; callers test for the end with >= max or > last.
u32 mb_next_zero(const u8* map, u32 max, u32 from) {
    while (from < max && mb_test_bit(map, from)) from++;
    return from;
}
// The counterpart for set bits. Together the two functions walk runs: the next zero starts a free
// run, and the next set bit after it is the run's exclusive end.
u32 mb_next_set(const u8* map, u32 max, u32 from) {
    while (from < max && !mb_test_bit(map, from)) from++;
    return from;
}

ext4_mb_group_state* group_info(super_block* sb, u32 g) { return ext4_group_info_lookup(sb, g); }

// ---- buddy operations ----

u8* mb_buddy_level(ext4_mb_loaded_group* e4b, u32 order, u32* max) {
    ext4_mb_state* mb = MB(e4b->bd_sb);
    // No bitmap exists above order bd_blkbits + 1. The null result and a size of 0 let
    // mb_find_extent and the order scan stop without an extra range check of their own.
    if (order > (u32)e4b->bd_blkbits + 1) {
        *max = 0;
        return nullptr;
    }
    // Order 0 is the group's bitmap copy, which lives outside the buddy block, so offsets[] is
    // used from order 1 up.
    if (!order) {
        *max = 1u << (e4b->bd_blkbits + 3);
        return e4b->bd_bitmap;
    }
    *max = mb->sizes[order];
    return e4b->bd_buddy + mb->offsets[order];
}

// Finds the order of the free chunk that contains a cluster. A chunk has its bit clear at its own
// order only, so the first clear bit on the way up is the answer. For the free chunk [8,16),
// cluster 10 tests bit 5 at order 1, bit 2 at order 2 and bit 1 at order 3, which is clear: 3. A
// result of 0 means a single free cluster, provided that the caller knows the cluster is free.
u32 mb_block_order(ext4_mb_loaded_group* e4b, u32 cluster) {
    for (u32 k = 1; k <= (u32)e4b->bd_blkbits + 1; k++) {
        u32 max;
        u8* lvl = mb_buddy_level(e4b, k, &max);
        if (!mb_test_bit(lvl, cluster >> k)) return k;
    }
    return 0;
}

// Splits a free run into the largest aligned power-of-two chunks and records each. For first 5 and
// length 11 the chunks are 5 (order 0), 6 to 7 (order 1) and 8 to 15 (order 3). The bits must be
// set beforehand, since they are only cleared here.
void ext4_mb_mark_free_chunks(super_block* sb, u8* buddy, u32 first, u32 len, ext4_mb_group_state* grp) {
    ext4_mb_state* mb = MB(sb);
    // Or-ed into first, this bit caps the alignment at the highest order, and it keeps the
    // argument of __builtin_ctz from being 0 when the run starts at cluster 0.
    u32 border = 2u << sb->s_blocksize_bits;
    while (len > 0) {
        u32 a = (u32)__builtin_ctz(first | border);
        u32 b = (u32)fls32(len) - 1;
        // The chunk size is limited both by the alignment of first and by what is left of the run;
        // without the first limit a chunk would straddle two buddy positions.
        u32 k = a < b ? a : b;
        grp->bb_counters[k]++;
        // Order 0 has no bitmap in the buddy block, so a single cluster is only counted; the
        // bitmap copy already shows it as free.
        if (k) mb_clear_bit(buddy + mb->offsets[k], first >> k);
        first += 1u << k;
        len -= 1u << k;
    }
}

// Maps a length to a fragment-index slot: slot 0 takes lengths up to 3, slot 1 takes 4 to 7, slot
// 2 takes 8 to 15, and so on. Groups are filed by their average run length, and a search starts at
// the slot of its goal length.
s32 mb_fragment_size_order(super_block* sb, u32 len) {
    s32 o = fls32(len) - 2;
    s32 n = (s32)orders_of(sb);
    if (o < 0) return 0;
    // A wholly free group reaches this case. With 4 KiB blocks 32768 clusters give 16 - 2 = 14,
    // one past the last of the 14 slots, so the group shares the last one.
    if (o == n) return n - 1;
    if (o > n) {
        WARN_ON_ONCE(1);
        return n - 1;
    }
    return o;
}

void mb_index_move(super_block* sb, xarray* index, s32 old_order, s32 new_order, ext4_mb_group_state* grp,
                   bool insert) {
    // Erasing comes before storing, so that a group never sits in two arrays of one kind. Order -1
    // means that the group is in none.
    if (old_order >= 0) xa_erase(&index[old_order], grp->bb_group);
    // GFP_ATOMIC because the callers hold the group lock and must not sleep.
    if (insert && new_order >= 0) xa_store(&index[new_order], grp->bb_group, grp, GFP_ATOMIC);
    (void)sb;
}

void mb_update_largest_order(super_block* sb, ext4_mb_group_state* grp) {
    s32 n = -1;
    // Recomputed from the counters after every change of the buddy; the search runs downwards, so
    // it stops at the first order that has a chunk. It stays -1 when nothing is free.
    for (s32 k = (s32)orders_of(sb) - 1; k >= 0; k--)
        if (grp->bb_counters[k] > 0) {
            n = k;
            break;
        }
    // Leaving early keeps the xarray untouched for the common change that does not alter the
    // largest order.
    if (n == grp->bb_largest_order) return;
    bool opt = test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
    // The old entry is erased in either case, but the group is stored under its new order only
    // with the optimised search on and some cluster free.
    mb_index_move(sb, MB(sb)->largest_index, grp->bb_largest_order, n, grp, opt && grp->bb_free);
    grp->bb_largest_order = n;
}

void mb_update_fragment_order(super_block* sb, ext4_mb_group_state* grp) {
    if (!test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN)) return;
    // For example, 100 free clusters in 10 runs average 10, which is slot 2. Without a free run
    // the order is -1 and the group leaves the index.
    s32 n = grp->bb_fragments > 0 ? mb_fragment_size_order(sb, (u32)(grp->bb_free / grp->bb_fragments)) : -1;
    if (n == grp->bb_frag_order) return;
    mb_index_move(sb, MB(sb)->frag_index, grp->bb_frag_order, n, grp, true);
    grp->bb_frag_order = n;
}

// From here on ext4_mb_group_fits rejects the group and mb_free_blocks ignores frees to it, so the
// damaged state is neither used nor changed further.
void mb_mark_corrupt(ext4_mb_group_state* grp) { grp->bb_state |= MB_BBITMAP_CORRUPT; }

// Builds the buddy of a bitmap copy (the buddy block filled with 0xff and
// the counts zeroed first). Group lock held.
void ext4_mb_generate_buddy(super_block* sb, u8* buddy, u8* bitmap, u32 group, ext4_mb_group_state* grp) {
    u64 t0 = get_tbl();
    // A last group may be short; bits from max on are padding and take no part in the counts.
    u32 max = ext4_group_cluster_count(sb, group);
    u32 free = 0, frags = 0;
    u32 i = mb_next_zero(bitmap, max, 0);
    grp->bb_first_free = (s32)i;
    // Alternates between the next free and the next busy bit, so each pass handles one maximal
    // free run, and frags counts exactly these runs.
    while (i < max) {
        u32 len = mb_next_set(bitmap, max, i) - i;
        frags++;
        free += len;
        if (len == 1) grp->bb_counters[0]++;
        else ext4_mb_mark_free_chunks(sb, buddy, i, len, grp);
        i = mb_next_zero(bitmap, max, i + len);
    }
    grp->bb_fragments = (s32)frags;
    // bb_free was set from the descriptor or kept up to date since. On a mismatch the count
    // follows the bitmap, so that counters and bits agree with each other, but the group is marked
    // corrupt and takes no part in allocation.
    if (free != (u32)grp->bb_free) {
        ext4_report_group_error(__func__, __LINE__, sb, group, 0, 0,
                                "block bitmap and bg descriptor inconsistent: %u vs %u free clusters", free,
                                (u32)grp->bb_free);
        grp->bb_free = (s32)free;
        mb_mark_corrupt(grp);
    }
    // The index updates need final counts: bb_free and bb_fragments are both set above, and the
    // average would be wrong if taken earlier.
    mb_update_largest_order(sb, grp);
    mb_update_fragment_order(sb, grp);
    grp->bb_state &= ~MB_NEED_INIT;
    ext4_mb_state* mb = MB(sb);
    atomic_inc(&mb->s_mb_buddies_generated);
    // Taking the difference in 32 bits gives the right tick count even when the low half of the
    // timebase wrapped once in between.
    mb->s_mb_generation_time += (u32)(get_tbl() - (unsigned long)t0);
}

// The free extent at cluster, grown through following chunks until it has
// needed clusters or meets a busy one; its length (0 when busy).
int mb_find_extent(ext4_mb_loaded_group* e4b, u32 cluster, u32 needed, ext4_mb_extent* ex) {
    super_block* sb = e4b->bd_sb;
    // The extent is zeroed for a busy cluster, so a caller may test either the returned length or
    // ex->fe_len.
    if (mb_test_bit(e4b->bd_bitmap, cluster)) {
        *ex = {0, 0, 0, 0};
        return 0;
    }
    u32 k = mb_block_order(e4b, cluster);
    // What is left of the chunk from cluster on: in the chunk [8,16), cluster 10 gets 8 - 2 = 6.
    ex->fe_len = (s32)((1u << k) - (cluster & ((1u << k) - 1)));
    ex->fe_start = (s32)cluster;
    ex->fe_group = e4b->bd_group;
    u32 block = cluster >> k;
    // Neighbouring free chunks need not be buddies of each other, so a free run may consist of
    // several. Each pass adds one whole chunk; the result can therefore exceed needed, and
    // ext4_mb_accept_found cuts it.
    for (;;) {
        if (needed <= (u32)ex->fe_len) break;
        u32 max;
        if (!mb_buddy_level(e4b, k, &max)) break;
        if (block + 1 >= max) break;
        u32 next = (block + 1) << k;
        // The bitmap copy is tested before mb_block_order, which returns 0 for a busy cluster as
        // well and could not tell the two apart.
        if (mb_test_bit(e4b->bd_bitmap, next)) break;
        k = mb_block_order(e4b, next);
        block = next >> k;
        ex->fe_len += (s32)(1u << k);
    }
    // An extent running past the end of the group can only come from an inconsistent buddy. It is
    // reported and turned into an empty result, so nothing is taken from it.
    if ((u32)(ex->fe_start + ex->fe_len) > EXT4_SB(sb)->s_clusters_per_group) {
        WARN_ON(1);
        ext4_report_group_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
                                "corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u",
                                (int)cluster, (int)k, (int)needed, ex->fe_group, ex->fe_start, ex->fe_len,
                                ex->fe_logical);
        *ex = {0, 0, 0, 0};
    }
    return ex->fe_len;
}

// Takes ex out of the buddy, splitting chunks. Group lock held.
void mb_mark_range_used(ext4_mb_loaded_group* e4b, const ext4_mb_extent* ex) {
    // The range must be wholly free: callers pass what mb_find_extent or a scan of the bitmap gave
    // them under the same lock, and no bit of it is checked again here.
    super_block* sb = e4b->bd_sb;
    ext4_mb_group_state* grp = e4b->bd_info;
    ext4_mb_state* mb = MB(sb);
    u32 s = (u32)ex->fe_start, n = (u32)ex->fe_len, s0 = s, n0 = n;
    u32 size0 = mb->sizes[0];
    BUG_ON(s + n > size0 || ex->fe_group != e4b->bd_group);
    // The buddy changes, which a failed allocation has to notice before it gives up.
    mb->mb_discard_seq++;
    grp->bb_free -= (s32)n;
    // Only a range that begins at the recorded position moves it; the new value is a lower bound,
    // since the cluster after the range may be busy.
    if (grp->bb_first_free == (s32)s) grp->bb_first_free = (s32)(s + n);
    bool left = s > 0 && !mb_test_bit(e4b->bd_bitmap, s - 1);
    bool right = s + n < size0 && !mb_test_bit(e4b->bd_bitmap, s + n);
    // Cutting a piece out of the middle of a run turns one run into two; taking a whole run
    // removes it; taking one end leaves the number as it was.
    if (left && right) grp->bb_fragments++;
    else if (!left && !right) grp->bb_fragments--;
    while (n > 0) {
        u32 k = mb_block_order(e4b, s), mlen = 1u << k, max;
        u8* lvl = mb_buddy_level(e4b, k, &max);
        // The range covers the whole chunk from its start, so the chunk disappears in one step and
        // nothing has to be split.
        if (!(s & (mlen - 1)) && n >= mlen) {
            if (k) mb_set_bit(lvl, s >> k);
            grp->bb_counters[k]--;
            s += mlen;
            n -= mlen;
            continue;
        }
        BUG_ON(k == 0);
        // The chunk is larger than the part needed: it goes as a whole, and the unused rest comes
        // back as smaller chunks. Taking [2,5) from the free chunk [0,8) clears the order 3 entry
        // and records 0 to 1, 5, and 6 to 7.
        mb_set_bit(lvl, s >> k);
        grp->bb_counters[k]--;
        u32 cs = s & ~(mlen - 1), ce = cs + mlen;
        if (s > cs) ext4_mb_mark_free_chunks(sb, e4b->bd_buddy, cs, s - cs, grp);
        if (s + n < ce) {
            ext4_mb_mark_free_chunks(sb, e4b->bd_buddy, s + n, ce - (s + n), grp);
            break;
        }
        // The range reaches beyond this chunk: what remains starts at the chunk's end, ce, and the
        // loop goes on there with the next chunk.
        n = s + n - ce;
        s = ce;
    }
    mb_update_largest_order(sb, grp);
    mb_update_fragment_order(sb, grp);
    // Order 0 comes last. The loop above worked from s and n, which it has changed, hence the
    // saved s0 and n0.
    mb_set_bits(e4b->bd_bitmap, s0, n0, true);
}

// Changes the border bit of a freed range at one order: the counter's change.
int mb_buddy_fix_border(u8* lvl, s32* bit, int side) {
    // side is -1 for the low end of the range and 1 for the high end, so *bit + side is the
    // chunk's buddy. When the buddy is not free at this order, the border chunk cannot merge: it
    // becomes a free chunk of this order, and the range shrinks past it.
    if (mb_test_bit(lvl, (u32)(*bit + side))) {
        mb_clear_bit(lvl, (u32)*bit);
        *bit -= side;
        return 1;
    }
    *bit += side;
    mb_set_bit(lvl, (u32)*bit);
    return -1;
}

// Gives [first, first+count) back to the buddy, merging chunks. Group lock
// held.
void mb_free_blocks(inode* i, ext4_mb_loaded_group* e4b, u32 first, u32 count) {
    super_block* sb = e4b->bd_sb;
    ext4_mb_group_state* grp = e4b->bd_info;
    ext4_mb_state* mb = MB(sb);
    // With a count of 0 the last cluster would be first - 1, so an empty free is refused with a
    // warning.
    if (!count) {
        WARN_ON_ONCE(1);
        return;
    }
    u32 last = first + count - 1, size0 = mb->sizes[0];
    BUG_ON(last >= size0);
    if (grp->bb_state & MB_BBITMAP_CORRUPT) return;
    u8* map = e4b->bd_bitmap;
    bool left = first > 0 && !mb_test_bit(map, first - 1);
    s64 dup = -1;
    // All bits are checked before anything is changed. One cluster that is free already shows that
    // bitmap and caller disagree; the group is marked corrupt and the whole free is dropped, which
    // keeps the buddy consistent with its bitmap copy.
    for (u32 b = first; b <= last; b++)
        if (!mb_test_bit(map, b)) {
            dup = b;
            break;
        }
    if (dup >= 0) {
        mb_mark_corrupt(grp);
        ext4_report_group_error(__func__, __LINE__, sb, e4b->bd_group, i ? i->i_number : 0,
                                group_cluster_block(sb, e4b->bd_group, dup),
                                "freeing already freed block (bit %u); block bitmap corrupt.", (u32)dup);
        return;
    }
    mb_set_bits(map, first, count, false);
    bool right = last + 1 < size0 && !mb_test_bit(map, last + 1);
    mb->mb_discard_seq++;
    grp->bb_free += (s32)count;
    if ((s32)first < grp->bb_first_free) grp->bb_first_free = (s32)first;
    // The mirror image of mb_mark_range_used: closing the gap between two runs leaves one fewer, a
    // range between busy neighbours adds one, and extending a run changes nothing.
    if (left && right) grp->bb_fragments--;
    else if (!left && !right) grp->bb_fragments++;
    s32 f = (s32)first, l = (s32)last;
    // An odd first cluster has its buddy outside the range. If that one is free, it stops being a
    // single chunk, and halving f takes it into the pair. If it is busy, the cluster stays a
    // single chunk and the range starts after it.
    if (f & 1) {
        if (!mb_test_bit(map, (u32)f - 1)) {
            grp->bb_counters[0]--;
        } else {
            grp->bb_counters[0]++;
            f++;
        }
    }
    // The same at the high end, where an even last cluster has its buddy outside. Freeing only
    // cluster 4 with 5 busy counts one order 0 chunk and leaves f = 4, l = 3, so the part below is
    // skipped.
    if (!(l & 1)) {
        if (!mb_test_bit(map, (u32)l + 1)) {
            grp->bb_counters[0]--;
        } else {
            grp->bb_counters[0]++;
            l--;
        }
    }
    if (f <= l) {
        f >>= 1;
        l >>= 1;
        // At each order f and l are the chunk numbers still to be placed. Freeing 6 to 7 beside a
        // free 4 to 5 starts at order 1 with f = l = 3; chunk 2 is free, so its entry goes and f
        // becomes 2. At order 2 the chunk is 1, its buddy 0 is busy, and [4,8) is recorded there.
        for (u32 k = 1;; k++) {
            u32 max;
            u8* lvl = mb_buddy_level(e4b, k, &max);
            if (f & 1) grp->bb_counters[k] += mb_buddy_fix_border(lvl, &f, -1);
            if (!(l & 1)) grp->bb_counters[k] += mb_buddy_fix_border(lvl, &l, 1);
            // All chunks have found their order. The inner chunks that go on to the next order
            // keep their bits set here, because a free chunk is shown at its own order only.
            if (f > l) break;
            // Nothing merges above the highest order, so whatever is left is recorded here chunk
            // by chunk.
            if (k + 1 > (u32)e4b->bd_blkbits + 1) {
                mb_set_bits(lvl, (u32)f, (u32)(l - f + 1), false);
                grp->bb_counters[k] += l - f + 1;
                break;
            }
            f >>= 1;
            l >>= 1;
        }
    }
    mb_update_largest_order(sb, grp);
    mb_update_fragment_order(sb, grp);
}

// ---- loading groups ----

void ext4_mb_mark_preallocated_used(super_block* sb, u8* bitmap, ext4_mb_group_state* grp) {
    ext4_prealloc_space* pa;
    // Must run under the group lock on a bitmap just read from the disk, where preallocated
    // clusters still look free. The whole pa_len is marked, handed out or not; without this, a
    // rebuilt buddy would give the same clusters to someone else.
    list_for_each_entry(pa, &grp->bb_prealloc_list, pa_group_list) {
        // A group preallocation that was used up has length 0 until it is unlinked.
        if (!pa->pa_len) continue;
        u32 g;
        s32 c;
        block_to_group_cluster(sb, pa->pa_start, &g, &c);
        mb_set_bits(bitmap, (u32)c, pa->pa_len, true);
    }
}

// Where block b of the buddy cache lives: the index of its folio and its
// offset there. A folio holds a page, or one block when blocks are larger.
unsigned folio_order_of(super_block* sb) {
    // A block larger than a page gets a folio of several pages, so that one bitmap or buddy block
    // is always contiguous in memory.
    return sb->s_blocksize_bits > PAGE_SHIFT ? sb->s_blocksize_bits - PAGE_SHIFT : 0;
}

unsigned long cache_index(super_block* sb, u64 block, u32* offset) {
    // The result is an index in pages even for larger folios. With 64 KiB pages and 4 KiB blocks,
    // block 18 is at byte 73728, that is folio 1 at offset 8192; with 4 KiB pages and 16 KiB
    // blocks, block 3 is at index 12, offset 0.
    u64 pos = block << sb->s_blocksize_bits;
    u64 fsize = (u64)PAGE_SIZE << folio_order_of(sb);
    *offset = (u32)(pos & (fsize - 1));
    return (unsigned long)((pos & ~(fsize - 1)) >> PAGE_SHIFT);
}

// The folio at index, locked, made when missing.
folio* cache_folio_locked(super_block* sb, unsigned long index, gfp_t gfp) {
    page_cache_mapping* m = MB(sb)->buddy_cache->i_mapping;
    for (;;) {
        folio* f = __filemap_get_folio(m, index, PCF_LOCK, gfp);
        if (!IS_ERR(f)) return f;
        // Any error other than a missing folio is passed on; a missing one is made below.
        if (PTR_ERR(f) != -ENOENT) return f;
        f = filemap_new_folio(gfp, folio_order_of(sb));
        if (!f) return (folio*)ERR_PTR(-ENOMEM);
        int err = filemap_add_folio(m, f, index, gfp);
        if (!err) return f;
        folio_put(f);
        // Someone else added a folio at this index meanwhile: the new one has been dropped, and
        // the loop looks up the winner's.
        if (err != -EEXIST) return (folio*)ERR_PTR(err);
    }
}

}  // namespace

// Fills a buddy-cache folio from the on-disk bitmaps of its groups: each
// bitmap block gets the disk bitmap plus the group's preallocations, each
// buddy block the buddy built from the bitmap copy before it (or from
// copy, the bitmap copy in another folio). Folio locked.
int ext4_mb_fill_cache_folio(folio* f, u8* copy, gfp_t gfp) {
    inode* cache = folio_mapping(f)->host;
    super_block* sb = cache->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    u32 n = (u32)(folio_size(f) / bs);
    BUG_ON(!n);
    // A folio holding one block belongs to one group; otherwise bitmap and buddy come in pairs.
    // With 16 blocks in a folio there are 8 groups.
    u32 groups = (n + 1) / 2;
    u64 first_block = ((u64)folio_index(f) << PAGE_SHIFT) >> sb->s_blocksize_bits;
    // Also right for a folio that holds just a buddy block: block 2g + 1 halves to g.
    u32 first_group = (u32)(first_block / 2);
    buffer_head* local[2] = {nullptr, nullptr};
    bool bad_local[2] = {false, false};
    buffer_head** bhs = local;
    bool* bad = bad_local;
    // Two groups fit the arrays on the stack. For more, one zeroed allocation holds the buffer
    // pointers followed by the flags, so a single kfree releases both.
    if (groups > 2) {
        bhs = (buffer_head**)kzalloc(groups * (sizeof(buffer_head*) + sizeof(bool)), gfp);
        if (!bhs) return -ENOMEM;
        bad = (bool*)(bhs + groups);
    }
    int err = 0;
    bool uptodate = folio_test_uptodate(f);
    // The reads of all groups are started before the next loop waits for the first, so the device
    // can work on them together.
    for (u32 k = 0; k < groups; k++) {
        u32 g = first_group + k;
        if (g >= MB(sb)->ngroups) break;
        ext4_mb_group_state* grp = ext4_group_info_lookup(sb, g);
        // In a folio that is up to date, only groups still waiting for their buddy are filled. The
        // others' blocks already carry allocations that the disk does not show yet, and copying
        // the disk bitmap over them would lose those.
        if (!grp || (uptodate && !(grp->bb_state & MB_NEED_INIT))) continue;
        buffer_head* bh = ext4_read_block_bitmap_nowait(sb, g, false);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            goto out;
        }
        bhs[k] = bh;
    }
    for (u32 k = 0; k < groups; k++) {
        if (!bhs[k]) continue;
        int e = ext4_wait_block_bitmap(sb, first_group + k, bhs[k]);
        // A group that cannot be read is left out instead of failing the whole folio, which may
        // serve other groups too.
        if (e) {
            bad[k] = true;
            if (!err) err = e;
        }
    }
    {
        u8* data = (u8*)folio_address(f);
        for (u32 b = 0; b < n; b++) {
            u64 blk = first_block + b;
            u32 g = (u32)(blk / 2), k = g - first_group;
            if (g >= MB(sb)->ngroups) break;
            ext4_mb_group_state* grp = ext4_group_info_lookup(sb, g);
            if (!grp) {
                err = -EUCLEAN;
                goto out;
            }
            if (!bhs[k] || bad[k]) continue;
            // One filled block makes the call a success. A read error is therefore returned only
            // when no block of the folio could be filled.
            err = 0;
            u8* block = data + (size_t)b * bs;
            // An odd block is a buddy and needs the finished bitmap copy of the same group: from
            // the block before it in this folio, or from the caller when a folio holds one block
            // only.
            if (blk & 1) {
                BUG_ON(!copy);
                // ext4_mb_generate_buddy only adds to the counters, so the values from an earlier
                // build must go first.
                grp->bb_fragments = 0;
                for (u32 o = 0; o < orders_of(sb); o++) grp->bb_counters[o] = 0;
                ext4_group_lock(sb, g);
                // All bits set means no free chunk at any order; building the buddy then clears
                // the bits of the chunks it finds.
                memset(block, 0xff, bs);
                ext4_mb_generate_buddy(sb, block, copy, g, grp);
                ext4_group_unlock(sb, g);
                // The copy belongs to one group; setting it to null makes a buddy block without
                // its own bitmap block hit the BUG_ON above instead of using a neighbour's bitmap.
                copy = nullptr;
            } else {
                ext4_group_lock(sb, g);
                memcpy(block, bhs[k]->b_bytes, bs);
                u32 clusters = ext4_group_cluster_count(sb, g);
                // The bits after the last cluster of a short group are forced to busy, so that
                // runs and merges stop at the end of the group.
                if (clusters < 8 * bs) mb_set_bits(block, clusters, 8 * bs - clusters, true);
                ext4_mb_mark_preallocated_used(sb, block, grp);
                // Groups with pending frees pin their folios and so should not be read again: the
                // disk bitmap already shows those clusters as free.
                if (grp->bb_pending) ext4_warning(sb, "group %u: frees still pending while its bitmap is read", g);
                ext4_group_unlock(sb, g);
                copy = block;
            }
        }
    }
    // Set even if some group was left out. That group keeps MB_NEED_INIT, and a later load comes
    // back to this function for it.
    folio_mark_uptodate(f);
out:
    for (u32 k = 0; k < groups; k++)
        if (bhs[k]) __brelse(bhs[k]);
    if (bhs != local) kfree(bhs);
    return err;
}

namespace {

// Builds the group's bitmap copy and buddy in the buddy cache from its
// on-disk bitmap, unless someone did meanwhile.
int ext4_mb_init_group_buddy(super_block* sb, u32 group, gfp_t gfp) {
    ext4_mb_group_state* grp = group_info(sb, group);
    if (!grp) return -EUCLEAN;
    u32 off_bitmap, off_buddy;
    // The bitmap folio is locked before the buddy folio, in the same order for every builder, so
    // two of them cannot wait for each other.
    unsigned long ib = cache_index(sb, 2 * (u64)group, &off_bitmap);
    unsigned long iy = cache_index(sb, 2 * (u64)group + 1, &off_buddy);
    folio* fb = cache_folio_locked(sb, ib, gfp);
    if (IS_ERR(fb)) return (int)PTR_ERR(fb);
    folio* fy = nullptr;
    if (iy != ib) {
        fy = cache_folio_locked(sb, iy, gfp);
        if (IS_ERR(fy)) {
            folio_unlock(fb);
            folio_put(fb);
            return (int)PTR_ERR(fy);
        }
    }
    int err = 0;
    // Tested again now that the folio lock is held: another task may have built the buddy while
    // this one waited, and a second build would overwrite changes made since.
    if (grp->bb_state & MB_NEED_INIT) {
        err = ext4_mb_fill_cache_folio(fb, nullptr, gfp);
        if (!err && !folio_test_uptodate(fb)) err = -EIO;
        // With both blocks in one folio the first call did all the work; otherwise the buddy is
        // built from the bitmap copy just filled, while both folios are locked.
        if (!err && fy) {
            err = ext4_mb_fill_cache_folio(fy, (u8*)folio_address(fb) + off_bitmap, gfp);
            if (!err && !folio_test_uptodate(fy)) err = -EIO;
        }
    }
    if (fy) {
        folio_unlock(fy);
        folio_put(fy);
    }
    folio_unlock(fb);
    folio_put(fb);
    return err;
}

// The folio at index ready for use, with a reference; filled (from copy
// for a buddy) when it was dropped.
folio* cache_folio_ready(super_block* sb, unsigned long index, u8* copy, gfp_t gfp, const char* what) {
    page_cache_mapping* m = MB(sb)->buddy_cache->i_mapping;
    folio* f = filemap_get_folio(m, index);
    // The usual case: the folio is filled and nobody is working on it, so the reference from the
    // lookup is all that is needed. A locked folio may be in the middle of a build and takes the
    // slow path.
    if (!IS_ERR(f) && folio_test_uptodate(f) && !folio_test_locked(f)) return f;
    if (!IS_ERR(f)) folio_put(f);
    f = cache_folio_locked(sb, index, gfp);
    if (IS_ERR(f)) return f;
    // The folio was removed from the cache before its lock was obtained; its contents would no
    // longer be shared with other users of the group.
    if (folio_mapping(f) != m) {
        printk_ratelimited(KERN_WARNING "%s", what);
        folio_unlock(f);
        folio_put(f);
        return (folio*)ERR_PTR(-EINVAL);
    }
    // Reached when memory pressure dropped the folio although the group's buddy had been built
    // before. In a folio that is not up to date every group is filled again.
    if (!folio_test_uptodate(f)) {
        int err = ext4_mb_fill_cache_folio(f, copy, gfp);
        if (err) {
            folio_unlock(f);
            folio_put(f);
            return (folio*)ERR_PTR(err);
        }
    }
    folio_unlock(f);
    if (!folio_test_uptodate(f)) {
        folio_put(f);
        return (folio*)ERR_PTR(-EIO);
    }
    return f;
}

int ext4_mb_load_buddy_gfp(super_block* sb, u32 group, ext4_mb_loaded_group* e4b, gfp_t gfp) {
    ext4_mb_group_state* grp = group_info(sb, group);
    // A group beyond the known ones, or one without a record, is reported as corruption rather
    // than dereferenced.
    if (!grp) return -EUCLEAN;
    *e4b = {nullptr, nullptr, nullptr, nullptr, grp, sb, (u16)sb->s_blocksize_bits, group};
    if (grp->bb_state & MB_NEED_INIT) {
        int err = ext4_mb_init_group_buddy(sb, group, gfp);
        if (err) return err;
    }
    u32 off_bitmap, off_buddy;
    unsigned long ib = cache_index(sb, 2 * (u64)group, &off_bitmap);
    unsigned long iy = cache_index(sb, 2 * (u64)group + 1, &off_buddy);
    folio* fb = cache_folio_ready(sb, ib, nullptr, gfp, "ext4: bitmap's mapping != inode->i_mapping\n");
    if (IS_ERR(fb)) return (int)PTR_ERR(fb);
    e4b->bd_bitmap_folio = fb;
    e4b->bd_bitmap = (u8*)folio_address(fb) + off_bitmap;
    folio* fy;
    if (iy == ib) {
        // A second reference on the same folio lets ext4_mb_buddy_release put both pointers
        // without having to know that they are equal.
        folio_get(fb);
        fy = fb;
    } else {
        // A dropped buddy folio is rebuilt from the bitmap copy in memory, not from the disk, so
        // allocations that are not on disk yet stay in it.
        fy = cache_folio_ready(sb, iy, e4b->bd_bitmap, gfp, "ext4: buddy bitmap's mapping != inode->i_mapping\n");
        if (IS_ERR(fy)) {
            folio_put(fb);
            *e4b = {};
            return (int)PTR_ERR(fy);
        }
    }
    e4b->bd_buddy_folio = fy;
    e4b->bd_buddy = (u8*)folio_address(fy) + off_buddy;
    return 0;
}

// GFP_NOFS because callers may run inside a transaction; memory reclaim that entered the
// filesystem from here could wait for that same transaction.
int ext4_mb_buddy_load(super_block* sb, u32 group, ext4_mb_loaded_group* e4b) {
    return ext4_mb_load_buddy_gfp(sb, group, e4b, GFP_NOFS);
}

void ext4_mb_buddy_release(ext4_mb_loaded_group* e4b) {
    // Null folio pointers are skipped, and both are cleared afterwards, so a second release does
    // nothing.
    if (e4b->bd_bitmap_folio) folio_put(e4b->bd_bitmap_folio);
    if (e4b->bd_buddy_folio) folio_put(e4b->bd_buddy_folio);
    e4b->bd_bitmap_folio = e4b->bd_buddy_folio = nullptr;
}

// A group with frees waiting for their commit keeps its folios: rebuilt
// from the disk they would forget that the freed clusters are not free
// yet. mb->lock held.
void pending_changed(ext4_mb_loaded_group* e4b, int delta) {
    ext4_mb_group_state* grp = e4b->bd_info;
    // Only the first record takes the two references and only the last one drops them; in between
    // just the count changes. delta is 1 for a record added and -1 for one that was merged away or
    // committed.
    if (delta > 0 && grp->bb_pending++ == 0) {
        folio_get(e4b->bd_bitmap_folio);
        folio_get(e4b->bd_buddy_folio);
        grp->bb_pinned[0] = e4b->bd_bitmap_folio;
        grp->bb_pinned[1] = e4b->bd_buddy_folio;
    } else if (delta < 0 && --grp->bb_pending == 0) {
        folio_put(grp->bb_pinned[0]);
        folio_put(grp->bb_pinned[1]);
        grp->bb_pinned[0] = grp->bb_pinned[1] = nullptr;
    }
}

}  // namespace

ext4_mb_group_state* ext4_group_info_lookup(super_block* sb, u32 group) {
    ext4_mb_state* mb = MB(sb);
    // The bound is the number of groups with a finished record. ext4_group_record has no such
    // bound, which ext4_mb_add_new_group needs in order to see a record that does not count yet.
    return mb && group < mb->ngroups ? ext4_group_record(mb, EXT4_SB(sb), group) : nullptr;
}

// The corruption marks of a group's bitmaps (4 block bitmap, 8 inode bitmap).
void ext4_group_flag_bitmap_bad(super_block* sb, u32 group, unsigned flags) {
    ext4_mb_group_state* grp = group_info(sb, group);
    // An atomic or, as a bad bitmap may be found by a task that does not hold the group lock. Bits
    // other than the two corruption marks are masked out of flags.
    if (grp) __atomic_fetch_or(&grp->bb_state, flags & (MB_BBITMAP_CORRUPT | MB_IBITMAP_CORRUPT), __ATOMIC_SEQ_CST);
}

namespace {

// ---- preallocations ----

void ext4_mb_pa_free_rcu(rcu_head* h) {
    // Runs after the grace period, when no reader can still be standing on the record in a walk of
    // a locality-group list.
    auto* pa = container_of(h, ext4_prealloc_space, u.pa_rcu);
    kmem_cache_free(ext4_pa_cachep, pa);
}

// Frees at once, without a grace period. That is right for records reached through the inode tree,
// whose users hold i_prealloc_lock, and for new records that were never linked.
void ext4_mb_free_pa(ext4_prealloc_space* pa) {
    BUG_ON(atomic_read(&pa->pa_count) || !pa->pa_deleted);
    kmem_cache_free(ext4_pa_cachep, pa);
}

// Called with pa_lock held. A record that is marked already is only reported, so i_prealloc_active
// goes down once per record.
void ext4_mb_mark_pa_deleted(super_block* sb, ext4_prealloc_space* pa) {
    if (pa->pa_deleted) {
        ext4_warning(sb, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
                     (unsigned long long)pa->pa_start, pa->pa_logical, (int)pa->pa_len);
        return;
    }
    pa->pa_deleted = 1;
    // Group preallocations belong to no inode, and pa_inode is null for them.
    if (pa->pa_type == MB_INODE_PA) atomic_dec(&EXT4_I(pa->pa_inode)->i_prealloc_active);
}

// Both ends are exclusive: the first block after the preallocation, on disk and in the file.
u64 pa_end(super_block* sb, const ext4_prealloc_space* pa) { return pa->pa_start + c2b(sb, pa->pa_len); }
u32 pa_lend(super_block* sb, const ext4_prealloc_space* pa) { return pa->pa_logical + (u32)c2b(sb, pa->pa_len); }

// Null passes through, so loops can step with pa_of(rb_prev(...)) and end at the edge of the tree.
ext4_prealloc_space* pa_of(rb_tree_node* n) {
    return n ? container_of(n, ext4_prealloc_space, pa_node.inode_node) : nullptr;
}

void ext4_mb_pa_tree_insert(inode* i, ext4_prealloc_space* pa) {
    ext4_incore_inode* ei = EXT4_I(i);
    rb_tree_node** link = &ei->i_prealloc_tree.rb_node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // Ordered by first file block; an equal key goes to the right. The caller holds
        // i_prealloc_lock for writing.
        link = pa->pa_logical < pa_of(parent)->pa_logical ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&pa->pa_node.inode_node, parent, link);
    rb_insert_color(&pa->pa_node.inode_node, &ei->i_prealloc_tree);
}

// Unused clusters of an inode preallocation back to the buddy, judged by
// the on-disk bitmap. Group lock held.
u32 ext4_mb_release_inode_pa(ext4_mb_loaded_group* e4b, const u8* disk, ext4_prealloc_space* pa) {
    super_block* sb = e4b->bd_sb;
    u32 g;
    s32 bit;
    block_to_group_cluster(sb, pa->pa_start, &g, &bit);
    u32 end = (u32)bit + pa->pa_len, free = 0;
    ext4_mb_state* mb = MB(sb);
    // Clusters clear in the on-disk bitmap were never handed out. For a range of 8 at cluster 100
    // with 100 to 102 in use on disk, the run 103 to 107 goes back to the buddy and free becomes
    // 5.
    for (u32 b = (u32)bit; b < end;) {
        b = mb_next_zero(disk, end, b);
        if (b >= end) break;
        u32 e = mb_next_set(disk, end, b);
        // Clusters of the range freed by a transaction that has not
        // committed come back through the commit, not here.
        u32 skip = b;
        // The pending list is guarded by mb->lock, taken here inside the group lock. A pending
        // free at the start of the run moves the start behind it, and one further on ends the run
        // there; the outer loop goes on after it.
        spin_lock(&mb->lock);
        ext4_free_data* fd;
        list_for_each_entry(fd, &mb->pending, link) {
            if (fd->group != g || fd->first + fd->count <= b || fd->first >= e) continue;
            if (fd->first <= b) skip = max(skip, fd->first + fd->count);
            else e = fd->first;
        }
        spin_unlock(&mb->lock);
        if (skip > b) {
            b = skip;
            continue;
        }
        // Each remaining run was busy in the buddy since the preallocation was made, which is what
        // mb_free_blocks demands.
        mb_free_blocks(pa->pa_inode, e4b, b, e - b);
        free += e - b;
        b = e;
    }
    // Both counts should match: clusters handed out are busy on disk, or were skipped as pending.
    // On a difference the count from the bitmap is used and returned.
    if (free != pa->pa_free) {
        printk(KERN_CRIT "pa %p: logic %lu, phys. %lu, len %d\n", (void*)pa, (unsigned long)pa->pa_logical,
               (unsigned long)pa->pa_start, (int)pa->pa_len);
        ext4_report_group_error(__func__, __LINE__, sb, g, 0, 0, "free %u, pa_free %u", free, pa->pa_free);
    }
    atomic_add((int)free, &MB(sb)->s_mb_discarded);
    return free;
}

// No look at the disk is needed, unlike for an inode preallocation: start and length move on with
// every use, so the remaining range is wholly unused.
void ext4_mb_release_group_pa(ext4_mb_loaded_group* e4b, ext4_prealloc_space* pa) {
    super_block* sb = e4b->bd_sb;
    u32 g;
    s32 bit;
    block_to_group_cluster(sb, pa->pa_start, &g, &bit);
    // A used-up record has its start just after its clusters, possibly in the next group, so the
    // group is compared only while some length is left.
    if (g != e4b->bd_group && pa->pa_len) {
        ext4_warning(sb, "bad group: expected %u, group %u, pa_start %llu", e4b->bd_group, g,
                     (unsigned long long)pa->pa_start);
        return;
    }
    if (pa->pa_len) mb_free_blocks(nullptr, e4b, (u32)bit, pa->pa_len);
    atomic_add((int)pa->pa_len, &MB(sb)->s_mb_discarded);
}

// Discards every idle preallocation of a group; the clusters freed.
u32 ext4_mb_discard_group_preallocations(super_block* sb, u32 group, bool* busy) {
    ext4_mb_group_state* grp = group_info(sb, group);
    if (!grp || list_empty(&grp->bb_prealloc_list)) return 0;
    // The bitmap and the buddy are fetched before the group lock, since both may have to be read
    // and the lock must not be held across a wait.
    buffer_head* bh = ext4_block_bitmap_read_sync(sb, group);
    if (IS_ERR(bh)) {
        ext4_error_err(sb, (int)-PTR_ERR(bh), "Error %d reading block bitmap for %u", (int)PTR_ERR(bh), group);
        return 0;
    }
    ext4_mb_loaded_group e4b;
    int err = ext4_mb_buddy_load(sb, group, &e4b);
    if (err) {
        ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
        __brelse(bh);
        return 0;
    }
    list_head todo;
    INIT_LIST_HEAD(&todo);
    u32 freed = 0;
    bool first = true;
    ext4_group_lock(sb, group);
    ext4_prealloc_space *pa, *n;
    list_for_each_entry_safe(pa, n, &grp->bb_prealloc_list, pa_group_list) {
        spin_lock(&pa->pa_lock);
        // A record in use cannot be dropped now. Its presence is reported, so
        // ext4_mb_discard_preallocations knows that another pass may find more.
        if (atomic_read(&pa->pa_count)) {
            spin_unlock(&pa->pa_lock);
            *busy = true;
            continue;
        }
        if (pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        ext4_mb_mark_pa_deleted(sb, pa);
        // Raised once per call, at the first record retired, to tell a waiting allocation that
        // space has come back.
        if (first) MB(sb)->mb_discard_seq++;
        first = false;
        freed += pa->pa_free;
        spin_unlock(&pa->pa_lock);
        list_del(&pa->pa_group_list);
        // The records are gathered first and taken apart in a second loop: pa_lock is released by
        // then, so the list, tree and buddy work does not nest inside it.
        list_add(&pa->u.pa_tmp_list, &todo);
    }
    list_for_each_entry_safe(pa, n, &todo, u.pa_tmp_list) {
        list_del(&pa->u.pa_tmp_list);
        if (pa->pa_type == MB_GROUP_PA) {
            // Readers may be walking this list under RCU without the lock, hence list_del_rcu here
            // and call_rcu below instead of an immediate free.
            spin_lock(&MB(sb)->lg.lg_prealloc_lock);
            list_del_rcu(&pa->pa_node.lg_list);
            spin_unlock(&MB(sb)->lg.lg_prealloc_lock);
            ext4_mb_release_group_pa(&e4b, pa);
            call_rcu(&pa->u.pa_rcu, ext4_mb_pa_free_rcu);
        } else {
            ext4_incore_inode* ei = EXT4_I(pa->pa_inode);
            // i_prealloc_lock nests inside the group lock here, as it does when the preallocation
            // is created; a path holding the inode lock must not take a group lock.
            write_lock(&ei->i_prealloc_lock);
            rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_tree);
            write_unlock(&ei->i_prealloc_lock);
            ext4_mb_release_inode_pa(&e4b, (const u8*)bh->b_bytes, pa);
            ext4_mb_free_pa(pa);
        }
    }
    ext4_group_unlock(sb, group);
    ext4_mb_buddy_release(&e4b);
    __brelse(bh);
    return freed;
}

// Keeps at most five idle records in locality-group list order.
void ext4_mb_discard_lg_preallocations(super_block* sb, ext4_mb_locality* lg, int order, int entries) {
    list_head todo;
    INIT_LIST_HEAD(&todo);
    spin_lock(&lg->lg_prealloc_lock);
    ext4_prealloc_space *pa, *n;
    // The list is sorted by ascending free count, so the records with the least left are given up
    // first.
    list_for_each_entry_safe(pa, n, &lg->lg_prealloc_list[order], pa_node.lg_list) {
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        BUG_ON(pa->pa_type != MB_GROUP_PA);
        ext4_mb_mark_pa_deleted(sb, pa);
        spin_unlock(&pa->pa_lock);
        list_del_rcu(&pa->pa_node.lg_list);
        list_add(&pa->u.pa_tmp_list, &todo);
        // entries starts as the list's length: with 9, four idle records are retired and the loop
        // ends when 5 are left.
        if (--entries <= 5) break;
    }
    spin_unlock(&lg->lg_prealloc_lock);
    // Giving the clusters back may sleep while a buddy is loaded, so it happens after the list
    // lock is released. The records are off the locality list and marked deleted, so no request
    // can pick them up meanwhile.
    list_for_each_entry_safe(pa, n, &todo, u.pa_tmp_list) {
        list_del(&pa->u.pa_tmp_list);
        u32 g;
        s32 c;
        block_to_group_cluster(sb, pa->pa_start, &g, &c);
        ext4_mb_loaded_group e4b;
        int err = ext4_mb_buddy_load(sb, g, &e4b);
        if (err) {
            ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, g);
            continue;
        }
        ext4_group_lock(sb, g);
        list_del(&pa->pa_group_list);
        ext4_mb_release_group_pa(&e4b, pa);
        ext4_group_unlock(sb, g);
        ext4_mb_buddy_release(&e4b);
        call_rcu(&pa->u.pa_rcu, ext4_mb_pa_free_rcu);
    }
}

// Files a group preallocation in the list of its free count, ordered.
void ext4_mb_add_n_trim(super_block* sb, ext4_mb_locality* lg, ext4_prealloc_space* pa) {
    // The free count changes with each use, so a record is filed again here after every request.
    // The caller has already taken it off its old list.
    int order = fls32(pa->pa_free) - 1;
    if (order > MB_LG_LISTS - 1) order = MB_LG_LISTS - 1;
    // Starts at 1 for the record being added.
    int count = 1;
    bool added = false;
    spin_lock(&lg->lg_prealloc_lock);
    ext4_prealloc_space* tmp;
    list_for_each_entry(tmp, &lg->lg_prealloc_list[order], pa_node.lg_list) {
        spin_lock(&tmp->pa_lock);
        if (tmp->pa_deleted) {
            spin_unlock(&tmp->pa_lock);
            continue;
        }
        // Inserted before the first live record with more free clusters, which keeps the list in
        // ascending order.
        if (!added && pa->pa_free < tmp->pa_free) {
            list_add_tail_rcu(&pa->pa_node.lg_list, &tmp->pa_node.lg_list);
            added = true;
        }
        spin_unlock(&tmp->pa_lock);
        count++;
    }
    if (!added) list_add_tail_rcu(&pa->pa_node.lg_list, &lg->lg_prealloc_list[order]);
    spin_unlock(&lg->lg_prealloc_lock);
    // Above eight the list is cut back to five, so the trimming does not run again on the very
    // next insertion.
    if (count > 8) ext4_mb_discard_lg_preallocations(sb, lg, order, count);
}

void ext4_mb_put_pa(ext4_allocation_context* ac, super_block* sb, ext4_prealloc_space* pa) {
    spin_lock(&pa->pa_lock);
    // The record stays alive while others use it or while it has clusters left; an idle record
    // with free clusters waits on its lists for the next request or for a discard.
    if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    // Someone else retired the record and will unlink it as well.
    if (pa->pa_deleted) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    ext4_mb_mark_pa_deleted(sb, pa);
    spin_unlock(&pa->pa_lock);
    // A group preallocation has been moved past the clusters it gave out. Once used up, its start
    // may be the first block of the next group; one block back is certain to lie in the group
    // whose list holds it.
    u64 blk = pa->pa_type == MB_GROUP_PA ? pa->pa_start - 1 : pa->pa_start;
    u32 g;
    s32 c;
    block_to_group_cluster(sb, blk, &g, &c);
    ext4_group_lock(sb, g);
    list_del(&pa->pa_group_list);
    ext4_group_unlock(sb, g);
    if (pa->pa_type == MB_GROUP_PA) {
        spin_lock(&MB(sb)->lg.lg_prealloc_lock);
        list_del_rcu(&pa->pa_node.lg_list);
        spin_unlock(&MB(sb)->lg.lg_prealloc_lock);
        call_rcu(&pa->u.pa_rcu, ext4_mb_pa_free_rcu);
    } else {
        ext4_incore_inode* ei = EXT4_I(pa->pa_inode);
        write_lock(&ei->i_prealloc_lock);
        rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_tree);
        write_unlock(&ei->i_prealloc_lock);
        ext4_mb_free_pa(pa);
    }
    (void)ac;
}

void ext4_mb_use_inode_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa) {
    super_block* sb = ac->ac_sb;
    // The offset in the file range equals the offset on disk. With a start of 5000 for file block
    // 16, a request for file block 20 gets block 5004.
    u64 start = pa->pa_start + (ac->ac_o_ex.fe_logical - pa->pa_logical);
    // A request that reaches past the preallocation is cut at its end; the caller sees the shorter
    // length and asks again for the rest.
    u64 end = min(pa_end(sb, pa), start + c2b(sb, (u64)ac->ac_o_ex.fe_len));
    u32 len = (u32)nb2c(sb, end - start);
    block_to_group_cluster(sb, start, &ac->ac_b_ex.fe_group, &ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_len = (s32)len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
    BUG_ON(start < pa->pa_start || end > pa_end(sb, pa) || pa->pa_free < len || !len);
    // Reserved under pa_lock, before the on-disk bitmap is marked. If marking fails,
    // ext4_discard_allocated_blocks adds the length back.
    pa->pa_free -= len;
}

// pa_free is left alone on purpose: start, length and free count move together in
// ext4_mb_release_context. The locality mutex held by this request keeps others from taking the
// same clusters until then.
void ext4_mb_use_group_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa) {
    block_to_group_cluster(ac->ac_sb, pa->pa_start, &ac->ac_b_ex.fe_group, &ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_len = ac->ac_o_ex.fe_len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
}

bool ext4_mb_take_preallocation(ext4_allocation_context* ac) {
    if (!(ac->ac_flags & mb_hint_data)) return false;
    super_block* sb = ac->ac_sb;
    inode* i = ac->ac_inode;
    ext4_incore_inode* ei = EXT4_I(i);
    read_lock(&ei->i_prealloc_lock);
    rb_tree_node* n = ei->i_prealloc_tree.rb_node;
    rb_tree_node* last = nullptr;
    // Descends to the position where the logical block would be inserted. The last node visited is
    // a direct neighbour of that place, so at most one step back finds the preallocation with the
    // largest start not above the request.
    while (n) {
        last = n;
        n = ac->ac_o_ex.fe_logical < pa_of(n)->pa_logical ? n->rb_left : n->rb_right;
    }
    ext4_prealloc_space* pa = pa_of(last);
    if (pa && pa->pa_logical > ac->ac_o_ex.fe_logical) pa = pa_of(rb_prev(&pa->pa_node.inode_node));
    while (pa && pa->pa_deleted) pa = pa_of(rb_prev(&pa->pa_node.inode_node));
    if (pa) {
        spin_lock(&pa->pa_lock);
        bool usable = ac->ac_o_ex.fe_logical < pa_lend(sb, pa);
        // Files mapped without extents store 32-bit block numbers, so space above that limit is of
        // no use to them.
        if (usable && !ext4_test_inode_flag(i, EXT4_EXTENTS_FL) && pa_end(sb, pa) > 0xffffffffull) usable = false;
        // With a goal-only request the preallocation must yield exactly the goal block and be long
        // enough from there; otherwise it is ignored and the goal is tried in the buddy.
        if (usable && (ac->ac_flags & mb_hint_goal_only)) {
            u64 want = pa->pa_start + (ac->ac_g_ex.fe_logical - pa->pa_logical);
            u64 goal = group_cluster_block(sb, ac->ac_g_ex.fe_group, ac->ac_g_ex.fe_start);
            if (goal != want || (u32)ac->ac_g_ex.fe_len > pa->pa_len - (u32)b2c(sb, ac->ac_g_ex.fe_logical - pa->pa_logical))
                usable = false;
        }
        if (usable && pa->pa_free) {
            // The count is raised under pa_lock, which discarding also takes before it looks at
            // the count, so the record cannot be retired between the choice and its use.
            atomic_inc(&pa->pa_count);
            ext4_mb_use_inode_pa(ac, pa);
            spin_unlock(&pa->pa_lock);
            read_unlock(&ei->i_prealloc_lock);
            return true;
        }
        if (usable) WARN_ON_ONCE(1);
        spin_unlock(&pa->pa_lock);
    }
    read_unlock(&ei->i_prealloc_lock);
    if (!(ac->ac_flags & mb_hint_group_alloc) || !ac->ac_lg) return false;
    // Lower lists cannot hold enough: list k stops at 2^(k+1) - 1 clusters. A request for 5 starts
    // at list 2, which holds 4 to 7, so the free count is still compared for each record.
    int i0 = fls32((u32)ac->ac_o_ex.fe_len) - 1;
    if (i0 > MB_LG_LISTS - 1) i0 = MB_LG_LISTS - 1;
    u64 goal = group_cluster_block(sb, ac->ac_g_ex.fe_group, ac->ac_g_ex.fe_start);
    ext4_prealloc_space* cpa = nullptr;
    rcu_read_lock();
    for (int k = i0; k < MB_LG_LISTS; k++) {
        ext4_prealloc_space* p;
        list_for_each_entry_rcu(p, &ac->ac_lg->lg_prealloc_list[k], pa_node.lg_list) {
            spin_lock(&p->pa_lock);
            if (!p->pa_deleted && p->pa_free >= (u32)ac->ac_o_ex.fe_len) {
                // Among the records that are large enough the one nearest to the goal wins,
                // measured in blocks in either direction.
                u64 d1 = p->pa_start > goal ? p->pa_start - goal : goal - p->pa_start;
                u64 d2 = cpa ? (cpa->pa_start > goal ? cpa->pa_start - goal : goal - cpa->pa_start) : ~0ull;
                if (!cpa || d1 < d2) {
                    // The better candidate gets its count before the former one loses its own; a
                    // candidate is thus always protected from being discarded after its pa_lock is
                    // released.
                    atomic_inc(&p->pa_count);
                    if (cpa) atomic_dec(&cpa->pa_count);
                    cpa = p;
                }
            }
            spin_unlock(&p->pa_lock);
        }
    }
    rcu_read_unlock();
    if (!cpa) return false;
    ext4_mb_use_group_pa(ac, cpa);
    return true;
}

void ext4_mb_create_inode_pa(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_prealloc_space* pa = ac->ac_pa;
    // Less was found than the window asked for, so the extent has to be placed within the window
    // such that it covers the request. In a window of 0 to 63 with 16 blocks found, a request for
    // 60 to 61 gives start 48, one for 4 to 5 gives start 0, and one for 20 to 21 starts at 20.
    if ((u32)ac->ac_b_ex.fe_len < ac->ac_orig_goal_len) {
        u32 wstart = ac->ac_g_ex.fe_logical, wend = wstart + (u32)c2b(sb, ac->ac_orig_goal_len);
        u32 blen = (u32)c2b(sb, (u64)ac->ac_b_ex.fe_len);
        u32 oend = ac->ac_o_ex.fe_logical + (u32)c2b(sb, (u64)ac->ac_o_ex.fe_len);
        u32 s;
        if (ac->ac_o_ex.fe_logical >= wend - blen) s = wend - blen;
        else if (oend <= wstart + blen) s = wstart;
        else s = ac->ac_o_ex.fe_logical;
        ac->ac_b_ex.fe_logical = s;
        // ext4_mb_use_inode_pa computes the disk position from this start; a request partly
        // outside the extent would take clusters that are not its own.
        BUG_ON(ac->ac_o_ex.fe_logical < s || oend > s + blen);
    }
    pa->pa_start = group_cluster_block(sb, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start);
    pa->pa_logical = ac->ac_b_ex.fe_logical;
    pa->pa_len = pa->pa_free = (u32)ac->ac_b_ex.fe_len;
    pa->pa_deleted = 0;
    pa->pa_type = MB_INODE_PA;
    atomic_add((int)pa->pa_len, &MB(sb)->s_mb_preallocated);
    // The first part is used before the record is linked into the tree, so no other request can
    // take it first. This also cuts ac_b_ex down to what the request gets.
    ext4_mb_use_inode_pa(ac, pa);
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    pa->pa_owner_lock = &ei->i_prealloc_lock;
    pa->pa_inode = ac->ac_inode;
    // The group lock is still held from the search that took the clusters out of the buddy. The
    // bitmap copy and this list therefore change as one step for anyone who rebuilds the group.
    list_add(&pa->pa_group_list, &group_info(sb, ac->ac_b_ex.fe_group)->bb_prealloc_list);
    write_lock(&ei->i_prealloc_lock);
    ext4_mb_pa_tree_insert(ac->ac_inode, pa);
    write_unlock(&ei->i_prealloc_lock);
    atomic_inc(&ei->i_prealloc_active);
}

void ext4_mb_create_group_pa(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_prealloc_space* pa = ac->ac_pa;
    pa->pa_start = group_cluster_block(sb, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start);
    pa->pa_logical = (u32)pa->pa_start;
    pa->pa_len = pa->pa_free = (u32)ac->ac_b_ex.fe_len;
    pa->pa_type = MB_GROUP_PA;
    pa->pa_deleted = 0;
    ext4_mb_use_group_pa(ac, pa);
    atomic_add((int)pa->pa_free, &MB(sb)->s_mb_preallocated);
    pa->pa_owner_lock = &MB(sb)->lg.lg_prealloc_lock;
    pa->pa_inode = nullptr;
    // The record is not on a locality list yet. It points to itself, which ext4_mb_release_context
    // reads as nothing to remove, and is filed there once the first request has been deducted.
    INIT_LIST_HEAD(&pa->pa_node.lg_list);
    list_add(&pa->pa_group_list, &group_info(sb, ac->ac_b_ex.fe_group)->bb_prealloc_list);
}

void ext4_mb_drop_new_pa(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = ac->ac_pa;
    if (!pa) return;
    ac->ac_pa = nullptr;
    // Only for a record that was prepared for this request but never filled or linked; its single
    // count is the one set when it was allocated.
    WARN_ON(!atomic_dec_and_test(&pa->pa_count));
    pa->pa_deleted = 1;
    ext4_mb_free_pa(pa);
}

// The goal window of a data request cut so that it overlaps none of the
// inode's live preallocations.
void ext4_mb_pa_cut_window(ext4_allocation_context* ac, u64* start, u64* end) {
    super_block* sb = ac->ac_sb;
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    u32 lb = ac->ac_o_ex.fe_logical;
    read_lock(&ei->i_prealloc_lock);
    rb_tree_node* n = ei->i_prealloc_tree.rb_node;
    rb_tree_node* last = nullptr;
    while (n) {
        ext4_prealloc_space* p = pa_of(n);
        // ext4_mb_take_preallocation runs first, so a live preallocation that still contained this
        // block would already have served the request.
        if (!p->pa_deleted) BUG_ON(lb >= p->pa_logical && lb < pa_lend(sb, p));
        last = n;
        n = lb < p->pa_logical ? n->rb_left : n->rb_right;
    }
    ext4_prealloc_space *left = nullptr, *right = nullptr;
    if (last) {
        ext4_prealloc_space* p = pa_of(last);
        // The last node visited is either the left or the right neighbour; the other one is a
        // single step away in the tree.
        if (p->pa_logical < lb) {
            left = p;
            right = pa_of(rb_next(last));
        } else {
            right = p;
            left = pa_of(rb_prev(last));
        }
    }
    while (left && left->pa_deleted) left = pa_of(rb_prev(&left->pa_node.inode_node));
    while (right && right->pa_deleted) right = pa_of(rb_next(&right->pa_node.inode_node));
    // With a request at block 100, neighbours [64,96) on the left and 120 on the right cut a
    // window of [0,256) down to [96,120). Overlapping ranges would give one file block two places
    // on disk.
    if (left) {
        BUG_ON(pa_lend(sb, left) > lb);
        if (*start < pa_lend(sb, left)) *start = pa_lend(sb, left);
    }
    if (right) {
        BUG_ON(right->pa_logical <= lb);
        if (*end > right->pa_logical) *end = right->pa_logical;
    }
    read_unlock(&ei->i_prealloc_lock);
}

// Widens a data request to the window its file size calls for.
void ext4_mb_normalize_goal(ext4_allocation_context* ac, const ext4_alloc_request* ar) {
    if (!(ac->ac_flags & mb_hint_data) || (ac->ac_flags & (mb_hint_goal_only | mb_hint_no_prealloc)))
        return;
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = MB(sb);
    // Small files take from the shared pool. The goal length is just the pool's refill size, and
    // the logical window plays no part.
    if (ac->ac_flags & mb_hint_group_alloc) {
        ac->ac_g_ex.fe_len = (s32)mb->mb_group_prealloc;
        ac->ac_orig_goal_len = mb->mb_group_prealloc;
        return;
    }
    unsigned bits = sb->s_blocksize_bits;
    // The file size as it will be after this write, in bytes; the larger of it and the present
    // size picks the window.
    u64 size = ((u64)ac->ac_o_ex.fe_logical + c2b(sb, (u64)ac->ac_o_ex.fe_len)) << bits;
    if ((u64)ac->ac_inode->i_size > size) size = (u64)ac->ac_inode->i_size;
    u64 max = 2ull << bits;
    u64 obyte = (u64)ac->ac_o_ex.fe_logical << bits;
    u64 wstart, wsize;
    // Files of up to 1 MiB get a window that starts at the file's beginning and has a power-of-two
    // size: a size of 20 KiB gives 32 KiB.
    if (size <= 16 * 1024) {
        wstart = 0;
        wsize = 16 * 1024;
    } else if (size <= 1024 * 1024) {
        wstart = 0;
        wsize = 1ull << fls32((u32)(size - 1));
    } else if (size <= 4ull << 20 || max <= 2048) {
        wsize = 2ull << 20;
        wstart = obyte & ~(wsize - 1);
    } else if (size <= 8ull << 20 || max <= 4096) {
        wsize = 4ull << 20;
        wstart = obyte & ~(wsize - 1);
    } else if (c2b(sb, (u64)ac->ac_o_ex.fe_len) <= (8ull << 20) >> bits || max <= 8192) {
        wsize = 8ull << 20;
        wstart = obyte & ~(wsize - 1);
    } else {
        // The request is larger than the biggest window and is left as it is.
        wstart = obyte;
        wsize = c2b(sb, (u64)ac->ac_o_ex.fe_len) << bits;
    }
    u64 start = wstart >> bits, bsize = wsize >> bits;
    // The window does not reach back over a multiple of the group size in the file, because no
    // single allocation could span more than a group.
    u64 gstart = ac->ac_o_ex.fe_logical - (ac->ac_o_ex.fe_logical % sbi->s_blocks_per_group);
    if (start < gstart) start = gstart;
    // File block numbers have 32 bits, so the window is cut before its end could wrap.
    if (start + bsize > 0xffffffffull) bsize = 0xffffffffull - start;
    u64 end = start + bsize;
    // A physical neighbour that is not 0 says that the file block beside the request is mapped.
    // The window must not cover mapped blocks, so it begins after the left and ends before the
    // right one.
    if (ar->physical_left && start <= ar->logical_left) start = (u64)ar->logical_left + 1;
    if (ar->physical_right && end > ar->logical_right) end = ar->logical_right;
    // A window between neighbours starts and ends on cluster boundaries:
    // the neighbours' own clusters are allocated, and a block keeps its
    // offset in the cluster on disk.
    u64 cmask = sbi->s_cluster_ratio - 1;
    start = (start + cmask) & ~cmask;
    if (end & cmask && ar->physical_right && end == ar->logical_right) end &= ~cmask;
    if (end - start > sbi->s_blocks_per_group) end = start + sbi->s_blocks_per_group;
    // Comes after the other limits, as the preallocations can only narrow the window further.
    ext4_mb_pa_cut_window(ac, &start, &end);
    bsize = end - start;
    // The requested block must still be inside after all the cuts; otherwise the extent found
    // would not cover it.
    if (start > ac->ac_o_ex.fe_logical || end <= ac->ac_o_ex.fe_logical) {
        ext4_msg(sb, KERN_ERR, "start %lu, size %lu, fe_logical %lu", (unsigned long)start, (unsigned long)bsize,
                 (unsigned long)ac->ac_o_ex.fe_logical);
        BUG_ON(1);
    }
    BUG_ON(!bsize || bsize > sbi->s_blocks_per_group);
    ac->ac_g_ex.fe_logical = (u32)start;
    ac->ac_g_ex.fe_len = (s32)nb2c(sb, bsize);
    ac->ac_orig_goal_len = (u32)ac->ac_g_ex.fe_len;
    // If the window ends at the mapped right neighbour, the disk goal is chosen so that the extent
    // ends just before the neighbour's blocks. The subtraction is checked so that it does not fall
    // below the first data block.
    if (ar->physical_right && ar->logical_right == start + bsize && ar->physical_right >= bsize &&
        ar->physical_right - bsize >= ext4_first_data_block(sb)) {
        block_to_group_cluster(sb, ar->physical_right - bsize, &ac->ac_g_ex.fe_group, &ac->ac_g_ex.fe_start);
        ac->ac_flags |= mb_hint_try_goal;
    }
    // The left neighbour is handled second and overrides the right one: continuing an extent at
    // its end is the final choice. With file block 15 at disk block 1000 and a window from 16, the
    // goal becomes 1001.
    if (ar->physical_left && (u64)ar->logical_left + 1 == start &&
        ar->physical_left + 1 < ext4_sb_blocks_count(sbi->s_es)) {
        block_to_group_cluster(sb, ar->physical_left + 1, &ac->ac_g_ex.fe_group, &ac->ac_g_ex.fe_start);
        ac->ac_flags |= mb_hint_try_goal;
    }
}

// ---- group search ----

void ext4_mb_accept_found(ext4_allocation_context* ac, ext4_mb_loaded_group* e4b) {
    ext4_mb_state* mb = MB(ac->ac_sb);
    // Whole chunks may exceed the goal; only the goal length is taken, and the rest stays free in
    // the buddy.
    if (ac->ac_b_ex.fe_len > ac->ac_g_ex.fe_len) ac->ac_b_ex.fe_len = ac->ac_g_ex.fe_len;
    ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
    // From here the clusters are reserved in memory. The caller holds the group lock, so no one
    // else can have seen them free in between.
    mb_mark_range_used(e4b, &ac->ac_b_ex);
    // These references last until the context is released. A dropped folio would be rebuilt from
    // an on-disk bitmap that does not show this result yet.
    if (!ac->ac_bitmap_folio) {
        folio_get(e4b->bd_bitmap_folio);
        folio_get(e4b->bd_buddy_folio);
        ac->ac_bitmap_folio = e4b->bd_bitmap_folio;
        ac->ac_buddy_folio = e4b->bd_buddy_folio;
    }
    // Remembers the extent as taken, because creating a preallocation changes ac_b_ex; an undo
    // needs the original range.
    ac->ac_f_ex = ac->ac_b_ex;
    ac->ac_status = AC_STATUS_FOUND;
    if (ac->ac_flags & mb_stream_alloc) mb->stream_goal = ac->ac_f_ex.fe_group;
    // More than requested was taken, so the surplus becomes a preallocation. This happens under
    // the same group lock as the marking above.
    if (ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len && ac->ac_pa) {
        if (ac->ac_flags & mb_hint_group_alloc) ext4_mb_create_group_pa(ac);
        else if (S_ISREG(ac->ac_inode->i_mode)) ext4_mb_create_inode_pa(ac);
    }
}

void ext4_mb_check_scan_limits(ext4_allocation_context* ac, ext4_mb_loaded_group* e4b, bool finish) {
    ext4_mb_state* mb = MB(ac->ac_sb);
    if (ac->ac_status == AC_STATUS_FOUND) return;
    // Looking at ever more extents costs time while the gain shrinks. In first-fit mode the limit
    // does not apply, as the first extent is taken anyway.
    if (ac->ac_found > mb->mb_max_to_scan && !(ac->ac_flags & mb_hint_first)) {
        ac->ac_status = AC_STATUS_BREAK;
        return;
    }
    // A goal-sized extent is not taken at once, because a tighter fit may follow. After
    // mb_min_to_scan extents, or at the end of the group, it is good enough.
    if (ac->ac_b_ex.fe_len >= ac->ac_g_ex.fe_len && (finish || ac->ac_found > mb->mb_min_to_scan))
        ext4_mb_accept_found(ac, e4b);
}

void ext4_mb_measure_extent(ext4_allocation_context* ac, ext4_mb_extent* ex, ext4_mb_loaded_group* e4b) {
    ac->ac_found++;
    ac->ac_cX_found[ac->ac_criteria]++;
    ext4_mb_extent* best = &ac->ac_b_ex;
    // An exact fit cannot be improved, and first-fit mode takes what comes.
    if ((ac->ac_flags & mb_hint_first) || ex->fe_len == ac->ac_g_ex.fe_len) {
        *best = *ex;
        ext4_mb_accept_found(ac, e4b);
        return;
    }
    // While the best is shorter than the goal, longer is better; once it is long enough, the
    // smallest one above the goal wins. For a goal of 8, the extents 5, 20 and 12 make the best 5,
    // then 20, then 12.
    if (!best->fe_len) *best = *ex;
    else if (best->fe_len < ac->ac_g_ex.fe_len) {
        if (ex->fe_len > best->fe_len) *best = *ex;
    } else if (ex->fe_len > ac->ac_g_ex.fe_len && ex->fe_len < best->fe_len) {
        *best = *ex;
    }
    ext4_mb_check_scan_limits(ac, e4b, false);
}

void ext4_mb_simple_scan_group(ext4_allocation_context* ac, ext4_mb_loaded_group* e4b) {
    super_block* sb = ac->ac_sb;
    ext4_mb_group_state* grp = e4b->bd_info;
    // Starts at the order of the goal; a larger chunk will do too, as ext4_mb_accept_found takes
    // only the goal length from its start and the buddy splits the rest. Every chunk starts at a
    // multiple of its size, so the result is aligned.
    for (u32 i = ac->ac_2order; i <= sb->s_blocksize_bits + 1; i++) {
        if (grp->bb_counters[i] <= 0) continue;
        u32 max;
        u8* lvl = mb_buddy_level(e4b, i, &max);
        if (!lvl) {
            ext4_warning(sb, "ext4: mb_simple_scan_group: mb_find_buddy failed, (%d)\n", (int)i);
            continue;
        }
        u32 k = mb_next_zero(lvl, max, 0);
        // The counter promises a chunk that the bitmap of this order does not show, so the two
        // have diverged and the group is withdrawn.
        if (k >= max) {
            mb_mark_corrupt(grp);
            ext4_report_group_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0, "%d free clusters of order %d. But found 0",
                                    grp->bb_counters[i], (int)i);
            return;
        }
        ac->ac_found++;
        ac->ac_cX_found[ac->ac_criteria]++;
        ac->ac_b_ex = {0, (s32)(k << i), e4b->bd_group, (s32)(1u << i)};
        ext4_mb_accept_found(ac, e4b);
        if (MB(sb)->mb_stats) atomic_inc(&MB(sb)->s_bal_2orders);
        return;
    }
}

void ext4_mb_scan_stripe_aligned(ext4_allocation_context* ac, ext4_mb_loaded_group* e4b) {
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 first = ext4_group_first_block_no(sb, e4b->bd_group);
    // Rounds up to the first multiple of the stripe in the group. With a group at block 32768 and
    // a stripe of 24 that is 32784, which is cluster 16 when a cluster is one block.
    u64 a = (first + sbi->s_stripe - 1) / sbi->s_stripe * sbi->s_stripe;
    u32 i = (u32)b2c(sb, a - first), s = (u32)nb2c(sb, sbi->s_stripe);
    while (i < sbi->s_clusters_per_group) {
        ext4_mb_extent ex;
        if (!mb_test_bit(e4b->bd_bitmap, i) && (u32)mb_find_extent(e4b, i, s, &ex) >= s) {
            ac->ac_found++;
            ac->ac_cX_found[ac->ac_criteria]++;
            ac->ac_b_ex = ex;
            ext4_mb_accept_found(ac, e4b);
            return;
        }
        // Only stripe starts are tried, so a step is always a full stripe, whether the place was
        // busy or just too short.
        i += s;
    }
}

void ext4_mb_complex_scan_group(ext4_allocation_context* ac, ext4_mb_loaded_group* e4b) {
    super_block* sb = ac->ac_sb;
    ext4_mb_group_state* grp = e4b->bd_info;
    u32 max = EXT4_SB(sb)->s_clusters_per_group;
    // Counts down the free clusters still expected. It ends the scan early once all have been
    // seen, and it exposes a bitmap that holds fewer than the count says.
    s32 free = grp->bb_free;
    u32 i = (u32)grp->bb_first_free;
    while (free > 0 && ac->ac_status == AC_STATUS_CONTINUE) {
        i = mb_next_zero(e4b->bd_bitmap, max, i);
        if (i >= max) {
            mb_mark_corrupt(grp);
            ext4_report_group_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
                                    "%d free clusters as per group info. But bitmap says 0", free);
            break;
        }
        // Under these criteria only runs of the full goal length are of interest. Measuring the
        // run on the bitmap first avoids building extents, and counting them, for runs that are
        // too short.
        if (ac->ac_criteria == cr_goal_fast || ac->ac_criteria == cr_best_avail) {
            u32 j = mb_next_set(e4b->bd_bitmap, max, i);
            if ((s32)(j - i) < ac->ac_g_ex.fe_len) {
                free -= (s32)(j - i);
                i = j;
                continue;
            }
        }
        ext4_mb_extent ex;
        int len = mb_find_extent(e4b, i, (u32)ac->ac_g_ex.fe_len, &ex);
        if (!len) {
            WARN_ON_ONCE(1);
            break;
        }
        if (free < len) {
            mb_mark_corrupt(grp);
            ext4_report_group_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
                                    "%d free clusters as per group info. But got %d blocks", free, len);
            break;
        }
        // A filler: ext4_mb_accept_found replaces it with the logical start of the goal.
        ex.fe_logical = 0xdeadc0de;
        ext4_mb_measure_extent(ac, &ex, e4b);
        // The extent may end inside a longer free run, because mb_find_extent stops at the goal
        // length; the scan simply goes on with the rest as another candidate.
        i += (u32)len;
        free -= len;
    }
    // At the end of the group an extent of at least the goal length is taken now. A shorter one
    // stays in ac_b_ex while other groups are searched.
    ext4_mb_check_scan_limits(ac, e4b, true);
}

// Called twice for a group: without the lock as a cheap filter and again under it, since the
// numbers can change in between.
bool ext4_mb_group_fits(ext4_allocation_context* ac, u32 group, int cr) {
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    BUG_ON(cr > cr_any_free);
    ext4_mb_group_state* grp = group_info(sb, group);
    if (!grp || grp->bb_free <= 0 || grp->bb_fragments <= 0 || (grp->bb_state & MB_BBITMAP_CORRUPT)) return false;
    switch (cr) {
    case cr_p2_aligned:
        BUG_ON(!ac->ac_2order);
        // Data requests of this strictest criterion stay out of the first group of each flex group
        // when there are four or more groups in one.
        if ((ac->ac_flags & mb_hint_data) && sbi->s_log_groups_per_flex >= 2 &&
            !(group & ((1u << sbi->s_log_groups_per_flex) - 1)))
            return false;
        if (grp->bb_free < ac->ac_g_ex.fe_len) return false;
        return grp->bb_largest_order >= ac->ac_2order;
    case cr_goal_fast:
    // The average run, not the longest, decides here, so a group can be passed over although one
    // of its runs would have been long enough; later criteria return to it.
    case cr_best_avail: return grp->bb_free / grp->bb_fragments >= ac->ac_g_ex.fe_len;
    case cr_goal_slow: return grp->bb_free >= ac->ac_g_ex.fe_len;
    default: return true;
    }
}

// Starts the bitmap reads of n groups from group whose buddies are still
// to be built; the group after the last one looked at.
u32 ext4_mb_prefetch_bitmaps(super_block* sb, u32 group, u32 n, u32* reads) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    while (n--) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
        ext4_mb_group_state* grp = group_info(sb, group);
        // Bit 16 marks a group whose read was already started, so later scans do not start it
        // again. Groups without free blocks are left alone, as no allocation will need their
        // bitmap.
        if (gd && grp && !(grp->bb_state & 16) && (grp->bb_state & MB_NEED_INIT) && ext4_gd_free_blocks(sb, gd)) {
            grp->bb_state |= 16;
            buffer_head* bh = ext4_read_block_bitmap_nowait(sb, group, true);
            if (!IS_ERR_OR_NULL(bh)) {
                // Only a buffer that is not up to date costs a device read; this count is what
                // mb_prefetch_limit restricts for the faster criteria.
                if (!(bh->b_state & BS_UPTODATE) && reads) (*reads)++;
                __brelse(bh);
            }
        }
        if (++group >= sbi->s_groups_count) group = 0;
    }
    return group;
}

// Builds the buddies of the n groups before group that a prefetch read.
void ext4_mb_prefetch_finish(super_block* sb, u32 group, u32 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    while (n--) {
        // Walks backwards from the group after the last one prefetched and wraps at group 0, since
        // the forward walk wrapped at the end.
        group = group ? group - 1 : sbi->s_groups_count - 1;
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
        ext4_mb_group_state* grp = group_info(sb, group);
        if (gd && grp && (grp->bb_state & MB_NEED_INIT) && ext4_gd_free_blocks(sb, gd))
            if (ext4_mb_init_group_buddy(sb, group, GFP_NOFS)) break;
    }
}

// Looks at one group under the current criterion; an error ends the search.
int ext4_mb_try_group(ext4_allocation_context* ac, u32 group) {
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = MB(sb);
    int cr = ac->ac_criteria;
    ext4_mb_group_state* grp = group_info(sb, group);
    // Reached when the scan arrives where the last batch ended, so reads are issued a batch ahead.
    // The faster criteria stop at the limit of reads; the slow ones have to look at the groups
    // anyway.
    if (group == ac->ac_prefetch_grp && (cr >= cr_goal_slow || ac->ac_prefetch_ios < mb->mb_prefetch_limit)) {
        u32 n = mb->mb_prefetch;
        if (sbi->s_log_groups_per_flex) {
            u32 per = 1u << sbi->s_log_groups_per_flex;
            // A batch ends at the flex group's end: for group 5 with 16 groups in each, at most 11
            // are read.
            n = min(per - (group & (per - 1)), mb->mb_prefetch);
        }
        ac->ac_prefetch_nr = n;
        ac->ac_prefetch_grp = ext4_mb_prefetch_bitmaps(sb, group, n, &ac->ac_prefetch_ios);
    }
    if (mb->mb_stats) mb->s_bal_cX_groups_considered[cr]++;
    // Rejections from the record alone, without reading or locking anything. The length test is
    // skipped for cr_any_free, which takes whatever there is.
    if (!grp || !grp->bb_free || (cr < cr_any_free && grp->bb_free < ac->ac_g_ex.fe_len) ||
        (grp->bb_state & MB_BBITMAP_CORRUPT))
        return 0;
    if (grp->bb_state & MB_NEED_INIT) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
        bool flex_first = sbi->s_log_groups_per_flex && !(group & ((1u << sbi->s_log_groups_per_flex) - 1));
        bool uninit = gd && ext4_gd_checksum_enabled(sb) && (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT);
        // A strict criterion does not wait for a bitmap read; the group is seen again later. The
        // exceptions are the first group of a flex group and groups marked BLOCK_UNINIT in the
        // descriptor.
        if (cr <= cr_best_avail && !flex_first && !uninit) return 0;
        int err = ext4_mb_init_group_buddy(sb, group, GFP_NOFS);
        if (err) {
            // A group that cannot be read is skipped. Only the first error is kept, for a search
            // that ends without a result.
            if (!ac->ac_first_err) ac->ac_first_err = err;
            return 0;
        }
    }
    if (!ext4_mb_group_fits(ac, group, cr)) return 0;
    ext4_mb_loaded_group e4b;
    int err = ext4_mb_buddy_load(sb, group, &e4b);
    if (err) return err;
    ext4_group_lock(sb, group);
    if (ext4_mb_group_fits(ac, group, cr)) {
        ac->ac_groups_scanned++;
        if (cr == cr_p2_aligned) {
            ext4_mb_simple_scan_group(ac, &e4b);
        } else {
            if ((cr == cr_goal_fast || cr == cr_best_avail) && sbi->s_stripe &&
                sbi->s_stripe >= sbi->s_cluster_ratio && !(ac->ac_g_ex.fe_len % nb2c(sb, sbi->s_stripe)))
                ext4_mb_scan_stripe_aligned(ac, &e4b);
            // The stripe scan may have found its extent already; otherwise the ordinary scan of
            // the same group follows.
            if (ac->ac_status == AC_STATUS_CONTINUE) ext4_mb_complex_scan_group(ac, &e4b);
        }
    }
    ext4_group_unlock(sb, group);
    ext4_mb_buddy_release(&e4b);
    return 0;
}

int ext4_mb_try_goal(ext4_allocation_context* ac) {
    if (!(ac->ac_flags & (mb_hint_try_goal | mb_hint_goal_only))) return 0;
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_group_state* grp = group_info(sb, ac->ac_g_ex.fe_group);
    if (!grp) return -EUCLEAN;
    // A count of 0 says that nothing is free, except for a group not built yet, which is loaded
    // first and judged under its lock.
    if (grp->bb_free <= 0 && !(grp->bb_state & MB_NEED_INIT)) return 0;
    ext4_mb_loaded_group e4b;
    int err = ext4_mb_buddy_load(sb, ac->ac_g_ex.fe_group, &e4b);
    if (err) return err;
    ext4_group_lock(sb, ac->ac_g_ex.fe_group);
    if (!(grp->bb_state & MB_BBITMAP_CORRUPT) && grp->bb_free > 0) {
        ext4_mb_extent ex;
        // The extent has to start exactly at the goal: a busy goal cluster gives length 0, and
        // nothing is taken here.
        int m = mb_find_extent(&e4b, (u32)ac->ac_g_ex.fe_start, (u32)ac->ac_g_ex.fe_len, &ex);
        ex.fe_logical = 0xdeadfa11;
        u32 s = sbi->s_stripe ? (u32)nb2c(sb, sbi->s_stripe) : 0;
        // A goal of exactly one stripe is taken only when it begins on a stripe boundary;
        // otherwise the group search looks for an aligned place.
        bool ok = m >= ac->ac_g_ex.fe_len &&
                  ((u32)ac->ac_g_ex.fe_len != s || !(group_cluster_block(sb, ex.fe_group, ex.fe_start) % sbi->s_stripe));
        // A shorter extent is accepted only with mb_hint_merge, where being adjacent counts for
        // more than the full length.
        if (ok || (m > 0 && m < ac->ac_g_ex.fe_len && (ac->ac_flags & mb_hint_merge))) {
            ac->ac_found++;
            ac->ac_b_ex = ex;
            ext4_mb_accept_found(ac, &e4b);
        }
    }
    ext4_group_unlock(sb, ac->ac_g_ex.fe_group);
    ext4_mb_buddy_release(&e4b);
    return 0;
}

u32 ext4_mb_group_limit(ext4_allocation_context* ac) {
    ext4_mount_info* sbi = EXT4_SB(ac->ac_sb);
    if (ext4_test_inode_flag(ac->ac_inode, EXT4_EXTENTS_FL)) return sbi->s_groups_count;
    // Without extents, block numbers must fit in 32 bits, so the search covers only the groups
    // that lie below 2^32. With 32768 blocks per group and first block 0 that is 131072 groups.
    u64 lim = ((1ull << 32) - ext4_first_data_block(ac->ac_sb)) / sbi->s_blocks_per_group;
    return lim < sbi->s_groups_count ? (u32)lim : sbi->s_groups_count;
}

int ext4_mb_scan_linear(ext4_allocation_context* ac, u32 ngroups, u32* start, u32 count) {
    u32 g = *start;
    int err = 0;
    for (u32 k = 0; k < count; k++) {
        err = ext4_mb_try_group(ac, g);
        // The position wraps at the limit and is handed back through start, so the caller can go
        // on behind the groups just visited.
        if (++g >= ngroups) g = 0;
        // Stops for a success, for BREAK and for an error alike; only CONTINUE leads to the next
        // group.
        if (err || ac->ac_status != AC_STATUS_CONTINUE) break;
        cond_resched();
    }
    *start = g;
    return err;
}

int ext4_mb_scan_order_index(ext4_allocation_context* ac, xarray* index, u32 start, u32 end) {
    ext4_mb_state* mb = MB(ac->ac_sb);
    // end is exclusive and the xarray walk inclusive; for an empty range with end 0, end - 1 would
    // wrap to the largest index.
    if (start >= end) return 0;
    u32 g;
    void* e;
    xa_for_each_range(index, g, e, start, end - 1) {
        if (mb->mb_stats) mb->s_bal_cX_groups_considered[ac->ac_criteria]++;
        int err = ext4_mb_try_group(ac, g);
        if (err || ac->ac_status != AC_STATUS_CONTINUE) return err;
    }
    return 0;
}

// One pass of the optimised search for criteria 0 to 2.
int ext4_mb_optimized_pass(ext4_allocation_context* ac, u32 start, u32 limit) {
    super_block* sb = ac->ac_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = MB(sb);
    u32 B = sb->s_blocksize_bits;
    int err = 0;
    u32 cr = ac->ac_criteria;
    if (mb->mb_max_linear_groups) {
        // start moves past the groups scanned here, so the index walks below begin after them and
        // come to them last.
        err = ext4_mb_scan_linear(ac, limit, &start, min(mb->mb_max_linear_groups, limit));
        if (err || ac->ac_status != AC_STATUS_CONTINUE) return err;
    }
    auto two_ranges = [&](xarray* idx) -> int {
        // First the groups from the goal on, then those before it, so that the nearest following
        // group of a suitable order is preferred.
        int e = ext4_mb_scan_order_index(ac, idx, start, limit);
        if (e || ac->ac_status != AC_STATUS_CONTINUE) return e;
        return ext4_mb_scan_order_index(ac, idx, 0, start);
    };
    if (cr == cr_p2_aligned) {
        // Every order is tried from the goal group upwards before the groups below it get a turn;
        // distance to the goal ranks above the best-fitting order.
        for (u32 i = ac->ac_2order; i <= B + 1 && !err && ac->ac_status == AC_STATUS_CONTINUE; i++)
            err = ext4_mb_scan_order_index(ac, &mb->largest_index[i], start, limit);
        for (u32 i = ac->ac_2order; i <= B + 1 && !err && ac->ac_status == AC_STATUS_CONTINUE; i++)
            err = ext4_mb_scan_order_index(ac, &mb->largest_index[i], 0, start);
        if (!err && ac->ac_status == AC_STATUS_CONTINUE) {
            if (mb->mb_stats) mb->s_bal_cX_failed[cr]++;
            // Nothing found: only the criterion is changed, and the loop in ext4_mb_search_groups
            // starts the next pass with it.
            ac->ac_criteria = cr_goal_fast;
        }
        return err;
    }
    if (cr == cr_goal_fast) {
        // Begins at the slot of the goal length. Groups in that slot can still average less than
        // the goal and are then rejected by ext4_mb_group_fits.
        for (u32 i = (u32)mb_fragment_size_order(sb, (u32)ac->ac_g_ex.fe_len);
             i <= B + 1 && !err && ac->ac_status == AC_STATUS_CONTINUE; i++)
            err = two_ranges(&mb->frag_index[i]);
        if (!err && ac->ac_status == AC_STATUS_CONTINUE) {
            if (mb->mb_stats) mb->s_bal_cX_failed[cr]++;
            // Shrinking the goal makes sense only for data, whose goal was widened beyond the
            // request.
            ac->ac_criteria = (ac->ac_flags & mb_hint_data) ? cr_best_avail : cr_goal_slow;
        }
        return err;
    }
    // cr_best_avail: the goal length shrinks step by step.
    int order = fls32((u32)ac->ac_g_ex.fe_len) - 1;
    // The smallest order to try. With a goal of 512 and a trim limit of 3 the lengths are 512,
    // 256, 128 and 64.
    int mn = order - (int)mb->mb_best_avail_max_trim_order;
    if (mn < 0) mn = 0;
    u32 s = sbi->s_stripe ? (u32)nb2c(sb, sbi->s_stripe) : 0;
    // A length below one stripe would lose the alignment that the goal was built for.
    if (s && (1u << mn) < s) mn = fls32(s) - 1;
    // Nor may the goal fall below the request itself: for 100 clusters and order 6, fls32(100) = 7
    // raises the minimum to 128.
    if ((1 << mn) < ac->ac_o_ex.fe_len) mn = fls32((u32)ac->ac_o_ex.fe_len) - 1 + 1;
    for (int i = order; i >= mn && !err && ac->ac_status == AC_STATUS_CONTINUE; i--) {
        u32 len = 1u << i;
        // Rounded up to a multiple of the stripe, so the aligned scan still applies to the
        // shortened goal.
        if (s) len = (len + s - 1) / s * s;
        ac->ac_g_ex.fe_len = (s32)len;
        err = ext4_mb_scan_order_index(ac, &mb->frag_index[mb_fragment_size_order(sb, len)], start, limit);
    }
    for (int i = order; i >= mn && !err && ac->ac_status == AC_STATUS_CONTINUE; i--) {
        u32 len = 1u << i;
        if (s) len = (len + s - 1) / s * s;
        ac->ac_g_ex.fe_len = (s32)len;
        err = ext4_mb_scan_order_index(ac, &mb->frag_index[mb_fragment_size_order(sb, len)], 0, start);
    }
    if (!err && ac->ac_status == AC_STATUS_CONTINUE) {
        // The slower criteria must look for the full goal again, not for the last shortened
        // length.
        ac->ac_g_ex.fe_len = (s32)ac->ac_orig_goal_len;
        if (mb->mb_stats) mb->s_bal_cX_failed[cr]++;
        ac->ac_criteria = cr_goal_slow;
    }
    return err;
}

void ext4_mb_take_best_so_far(ext4_allocation_context* ac) {
    // The best extent was only remembered, not reserved, and its group was unlocked since. It is
    // looked up again, and whatever is still free at its start is taken.
    ext4_mb_extent best = ac->ac_b_ex;
    ext4_mb_loaded_group e4b;
    if (ext4_mb_buddy_load(ac->ac_sb, best.fe_group, &e4b)) return;
    ext4_group_lock(ac->ac_sb, best.fe_group);
    ext4_mb_extent ex;
    mb_find_extent(&e4b, (u32)best.fe_start, (u32)ac->ac_g_ex.fe_len, &ex);
    if (ex.fe_len > 0) {
        ac->ac_b_ex = ex;
        // Not longer than what was chosen before, though it may be shorter if part of it has gone.
        ac->ac_b_ex.fe_len = min(ex.fe_len, best.fe_len);
        ext4_mb_accept_found(ac, &e4b);
    }
    ext4_group_unlock(ac->ac_sb, best.fe_group);
    ext4_mb_buddy_release(&e4b);
}

int ext4_mb_search_groups(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_mb_state* mb = MB(sb);
    u32 B = sb->s_blocksize_bits;
    BUG_ON(ac->ac_status == AC_STATUS_FOUND);
    int err = ext4_mb_try_goal(ac);
    if (ac->ac_status == AC_STATUS_FOUND || (ac->ac_flags & mb_hint_goal_only)) return err;
    // A goal group that cannot be loaded (its bitmap damaged) loses only
    // the placement: the other groups are searched, and its error is the
    // answer when none of them serves.
    int goal_err = err;
    u32 n = (u32)fls32((u32)ac->ac_g_ex.fe_len);
    ac->ac_2order = 0;
    // A goal of 16 has n = 5 and so order 4. Lengths that are not powers of two, or too large for
    // a single chunk, go to the other criteria.
    if (n >= mb->mb_order2_req && n <= B + 2 && !(ac->ac_g_ex.fe_len & (ac->ac_g_ex.fe_len - 1)))
        ac->ac_2order = (u8)(n - 1);
    // Stream requests continue in the group where the last one ended instead of near their own
    // goal, which keeps large files written together in one area. A start of -1 matches no extent.
    if (ac->ac_flags & mb_stream_alloc) {
        ac->ac_g_ex.fe_group = mb->stream_goal;
        ac->ac_g_ex.fe_start = -1;
        ac->ac_flags &= ~mb_hint_try_goal;
    }
    ac->ac_criteria = ac->ac_2order ? cr_p2_aligned : cr_goal_fast;
    ac->ac_prefetch_ios = 0;
    ac->ac_first_err = goal_err;
    u32 limit = ext4_mb_group_limit(ac);
    for (;;) {
        while (ac->ac_criteria <= cr_any_free && ac->ac_status == AC_STATUS_CONTINUE) {
            // A goal in a group this inode cannot use starts the search at group 0.
            u32 start = ac->ac_g_ex.fe_group < limit ? ac->ac_g_ex.fe_group : 0;
            ac->ac_prefetch_grp = start;
            ac->ac_prefetch_nr = 0;
            if (test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) && ac->ac_criteria <= cr_best_avail) {
                err = ext4_mb_optimized_pass(ac, start, limit);
            } else {
                // The other criteria, or every one when the optimised search is off, visit each
                // group once in a full circle from start.
                err = ext4_mb_scan_linear(ac, limit, &start, limit);
                if (!err && ac->ac_status == AC_STATUS_CONTINUE) {
                    if (mb->mb_stats) mb->s_bal_cX_failed[ac->ac_criteria]++;
                    ac->ac_criteria++;
                }
            }
            if (err) return err;
        }
        // The search ended with an extent that was seen but not taken, either because the scan
        // limit was reached or because it is shorter than the goal.
        if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & mb_hint_first)) {
            ext4_mb_take_best_so_far(ac);
            if (ac->ac_status != AC_STATUS_FOUND) {
                atomic_inc(&mb->s_mb_lost_chunks);
                ac->ac_b_ex = {0, 0, 0, 0};
                ac->ac_status = AC_STATUS_CONTINUE;
                // The remembered extent was lost to someone else. The search starts again at the
                // weakest criterion and takes the first free extent, so it cannot lose one between
                // finding and taking it.
                ac->ac_flags |= mb_hint_first;
                ac->ac_criteria = cr_any_free;
                continue;
            }
        }
        break;
    }
    if (mb->mb_stats && ac->ac_status == AC_STATUS_FOUND) {
        mb->s_bal_cX_hits[ac->ac_criteria]++;
        if ((ac->ac_flags & mb_stream_alloc) && ac->ac_b_ex.fe_group == ac->ac_g_ex.fe_group)
            atomic_inc(&mb->s_bal_stream_goals);
    }
    // The bitmaps read ahead should have arrived by now; building their buddies lets the next
    // search judge these groups at once.
    if (ac->ac_prefetch_nr) ext4_mb_prefetch_finish(sb, ac->ac_prefetch_grp, ac->ac_prefetch_nr);
    if (ac->ac_status != AC_STATUS_FOUND && ac->ac_status != AC_STATUS_BREAK && ac->ac_first_err)
        return ac->ac_first_err;
    return 0;
}

// ---- marking the result ----

int ext4_mb_mark_context(handle_t* h, super_block* sb, bool state, u32 group, u32 first, u32 len, unsigned flags,
                         u32* changed) {
    if (changed) *changed = 0;
    buffer_head* bh = ext4_block_bitmap_read_sync(sb, group);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    int err = 0;
    // Both buffers have to be declared to the journal before their first change, so that the
    // journal can keep the old contents where it needs them. With a null handle, as in a replay,
    // nothing is declared.
    if (h) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = err ? nullptr : ext4_get_group_desc(sb, group, &gdbh);
    if (!err && !gd) err = -EIO;
    if (!err && h) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (err) {
        __brelse(bh);
        return err;
    }
    ext4_group_lock(sb, group);
    // The group's bitmap is being put to use for the first time: the free count is taken from the
    // bitmap itself, and the flag goes, since the bitmap on disk now has meaning.
    if (ext4_gd_checksum_enabled(sb) && (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT)) {
        gd->bg_flags = cpu_to_le16(gd->bg_flags.get() & ~EXT4_BG_BLOCK_UNINIT);
        ext4_gd_set_free_blocks(sb, gd, ext4_bitmap_zero_count((const u8*)bh->b_bytes, (u32)sb->s_blocksize));
    }
    u8* map = (u8*)bh->b_bytes;
    u32 c = len;
    // With bit 0 of flags, bits that already have the wanted state are not counted. Freeing 8
    // clusters of which 2 are free already gives 6, so the free count stays right.
    if (flags & 1)
        for (u32 b = first; b < first + len; b++) c -= mb_test_bit(map, b) == state;
    mb_set_bits(map, first, len, state);
    u32 free = ext4_gd_free_blocks(sb, gd);
    ext4_gd_set_free_blocks(sb, gd, state ? free - c : free + c);
    // The order matters: the bitmap's checksum is stored in the descriptor, so the descriptor's
    // own checksum can be computed only after it.
    ext4_bbitmap_csum_store(sb, gd, bh);
    ext4_gd_checksum_update(sb, group, gd);
    ext4_group_unlock(sb, group);
    if (changed) *changed = c;
    ext4_flex_counts_add(sb, group, state ? -(s64)c : (s64)c, 0, 0);
    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, bh);
    if (!err) err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
    // Bit 1 of flags asks for the blocks to be on disk before returning; the replay path uses it,
    // as it has no transaction to carry them.
    if (!err && (flags & 2)) {
        sync_dirty_buffer(bh);
        sync_dirty_buffer(gdbh);
    }
    __brelse(bh);
    return err;
}

int ext4_mb_mark_diskspace_used(ext4_allocation_context* ac, handle_t* h) {
    super_block* sb = ac->ac_sb;
    BUG_ON(ac->ac_status != AC_STATUS_FOUND || ac->ac_b_ex.fe_len <= 0);
    if (!ext4_get_group_desc(sb, ac->ac_b_ex.fe_group, nullptr)) return -EIO;
    u64 block = group_cluster_block(sb, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start);
    u32 len = (u32)c2b(sb, (u64)ac->ac_b_ex.fe_len);
    // The buddy offered blocks that belong to filesystem metadata, so the bitmap is wrong. The
    // range is marked used on disk to keep it from being offered again, and the request fails.
    if (!ext4_block_range_valid(sb, ac->ac_inode, block, len)) {
        ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
                   (unsigned long long)(block + len));
        int err = ext4_mb_mark_context(h, sb, true, ac->ac_b_ex.fe_group, (u32)ac->ac_b_ex.fe_start,
                                       (u32)ac->ac_b_ex.fe_len, 0, nullptr);
        return err ? err : -EUCLEAN;
    }
    u32 changed;
    int err = ext4_mb_mark_context(h, sb, true, ac->ac_b_ex.fe_group, (u32)ac->ac_b_ex.fe_start,
                                   (u32)ac->ac_b_ex.fe_len, 1, &changed);
    // An error that came after the bitmap changed still has to be matched by the counters, so the
    // function returns early only if nothing was changed.
    if (err && !changed) return err;
    ext4_counters_add(sb, -(s64)ac->ac_b_ex.fe_len, 0, 0);
    return err;
}

void ext4_discard_allocated_blocks(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = ac->ac_pa;
    if (!pa) {
        // Nothing had been taken from the buddy yet. Otherwise the whole extent as found goes
        // back, and ac_f_ex still holds its full length.
        if (ac->ac_f_ex.fe_len <= 0) return;
        ext4_mb_loaded_group e4b;
        int err = ext4_mb_buddy_load(ac->ac_sb, ac->ac_f_ex.fe_group, &e4b);
        if (err) {
            printk_ratelimited(KERN_WARNING "ext4: mb_load_buddy failed (%d)\n", err);
            return;
        }
        ext4_group_lock(ac->ac_sb, ac->ac_f_ex.fe_group);
        mb_free_blocks(ac->ac_inode, &e4b, (u32)ac->ac_f_ex.fe_start, (u32)ac->ac_f_ex.fe_len);
        ext4_group_unlock(ac->ac_sb, ac->ac_f_ex.fe_group);
        ext4_mb_buddy_release(&e4b);
        return;
    }
    // The clusters stay in the preallocation, which outlives the failed request, so only its free
    // count is corrected.
    if (pa->pa_type == MB_INODE_PA) {
        spin_lock(&pa->pa_lock);
        pa->pa_free += (u32)ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
    }
}

void ext4_mb_stats_account(ext4_allocation_context* ac) {
    ext4_mb_state* mb = MB(ac->ac_sb);
    if (!mb->mb_stats || ac->ac_g_ex.fe_len <= 0) return;
    atomic_inc(&mb->s_bal_reqs);
    atomic_add(ac->ac_b_ex.fe_len, &mb->s_bal_allocated);
    // Counts requests served in full; a shorter result still adds to the allocated clusters above.
    if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len) atomic_inc(&mb->s_bal_success);
    atomic_add(ac->ac_found, &mb->s_bal_ex_scanned);
    for (int i = 0; i < MB_CRITERIA; i++) atomic_add(ac->ac_cX_found[i], &mb->s_bal_cX_ex_scanned[i]);
    atomic_add(ac->ac_groups_scanned, &mb->s_bal_groups_scanned);
    if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
        atomic_inc(&mb->s_bal_goals);
    if ((u32)ac->ac_f_ex.fe_len == ac->ac_orig_goal_len) atomic_inc(&mb->s_bal_len_goals);
    if (ac->ac_found > mb->mb_max_to_scan) atomic_inc(&mb->s_bal_breaks);
}

void ext4_mb_release_context(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    // The result is in the on-disk bitmap now, or was given back, so the folios may be dropped and
    // rebuilt without losing it.
    if (ac->ac_bitmap_folio) folio_put(ac->ac_bitmap_folio);
    if (ac->ac_buddy_folio) folio_put(ac->ac_buddy_folio);
    ac->ac_bitmap_folio = ac->ac_buddy_folio = nullptr;
    ext4_prealloc_space* pa = ac->ac_pa;
    if (pa) {
        if (pa->pa_type == MB_GROUP_PA) {
            spin_lock(&pa->pa_lock);
            // Consumes the front of the record: with start 8000, length 32 and a request of 5
            // one-block clusters, it becomes start 8005 with 27 left.
            pa->pa_start += c2b(sb, (u64)ac->ac_b_ex.fe_len);
            pa->pa_logical += (u32)c2b(sb, (u64)ac->ac_b_ex.fe_len);
            pa->pa_free -= (u32)ac->ac_b_ex.fe_len;
            pa->pa_len -= (u32)ac->ac_b_ex.fe_len;
            bool keep = pa->pa_free > 0;
            spin_unlock(&pa->pa_lock);
            if (keep) {
                // The record changes lists because its free count did. It leaves the old list
                // under the list lock; one that was just created is on none yet.
                spin_lock(pa->pa_owner_lock ? (spinlock_t*)pa->pa_owner_lock : &MB(sb)->lg.lg_prealloc_lock);
                if (!list_empty(&pa->pa_node.lg_list)) list_del_rcu(&pa->pa_node.lg_list);
                spin_unlock(pa->pa_owner_lock ? (spinlock_t*)pa->pa_owner_lock : &MB(sb)->lg.lg_prealloc_lock);
                INIT_LIST_HEAD(&pa->pa_node.lg_list);
                ext4_mb_add_n_trim(sb, ac->ac_lg, pa);
            }
        }
        // Comes after the adjustment above, since ext4_mb_put_pa retires a record whose free count
        // has reached 0.
        ext4_mb_put_pa(ac, sb, pa);
    }
    // Taken in ext4_mb_setup_context; the flag is set only together with it, so it tells whether
    // the mutex is held.
    if (ac->ac_flags & mb_hint_group_alloc) mutex_unlock(&ac->ac_lg->lg_mutex);
    ext4_mb_stats_account(ac);
    kmem_cache_free(ext4_ac_cachep, ac);
}

void ext4_mb_setup_context(ext4_allocation_context* ac, ext4_alloc_request* ar) {
    super_block* sb = ar->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = MB(sb);
    // One allocation never exceeds a group; the caller gets a shorter result and asks again for
    // the rest.
    u32 len = min(ar->len, sbi->s_clusters_per_group);
    u64 goal = ar->goal;
    // A goal outside the volume would give a group without a record, so it is replaced by the
    // first data block.
    if (goal < ext4_first_data_block(sb) || goal >= ext4_sb_blocks_count(sbi->s_es)) goal = ext4_first_data_block(sb);
    u32 group;
    s32 off;
    block_to_group_cluster(sb, goal, &group, &off);
    ac->ac_inode = ar->inode;
    ac->ac_sb = sb;
    // Rounded down to a cluster boundary, as whole clusters are allocated and a block keeps its
    // offset within the cluster.
    u32 logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
    ac->ac_o_ex = {logical, off, group, (s32)len};
    ac->ac_g_ex = ac->ac_o_ex;
    ac->ac_orig_goal_len = len;
    ac->ac_status = AC_STATUS_CONTINUE;
    ac->ac_flags = ar->flags;
    // Requests for metadata or with a fixed goal get neither a widened goal nor a preallocation.
    if (!(ar->flags & mb_hint_data) || (ar->flags & mb_hint_goal_only)) return;
    inode* i = ar->inode;
    u64 end = (u64)logical + c2b(sb, len);
    u64 isize = ((u64)i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    // No preallocation is wanted when the request ends exactly at the file's end, nobody has the
    // file open for writing and the lock-contention count is low: such a file is probably
    // complete.
    bool want_pa = !(end == isize && atomic_read(&sbi->s_lock_busy) <= 2 && !atomic_read(&i->i_writers));
    u64 size = end > isize ? end : isize;
    // Small files share the locality group's pool. The function returns with lg_mutex held, and
    // ext4_mb_release_context gives it up.
    if (mb->mb_group_prealloc > 0 && size <= mb->mb_stream_req) {
        ac->ac_flags |= mb_hint_group_alloc;
        ac->ac_lg = &mb->lg;
        mutex_lock(&ac->ac_lg->lg_mutex);
        return;
    }
    ac->ac_flags |= want_pa ? mb_stream_alloc : mb_hint_no_prealloc;
}

// The still-needed count goes down by every group's discarded clusters.
u32 ext4_mb_discard_preallocations(super_block* sb, s32 needed) {
    // Without a given need the target is one cluster more than a group holds, so one group cannot
    // satisfy it by itself.
    if (needed <= 0) needed = (s32)EXT4_SB(sb)->s_clusters_per_group + 1;
    u32 freed = 0;
    bool busy = true;
    // Another pass is made only if the last one met records in use, and at most three are made, so
    // a long-lived user cannot keep the loop going.
    for (int pass = 0; pass < 3 && needed > 0 && busy; pass++) {
        busy = false;
        for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count && needed > 0; g++) {
            u32 f = ext4_mb_discard_group_preallocations(sb, g, &busy);
            freed += f;
            needed -= (s32)f;
        }
    }
    return freed;
}

// A new group's record: its buddy is built on first use. The first group
// of a descriptor block brings that block's meta_group_info array.
int ext4_mb_add_group_info(super_block* sb, u32 g, ext4_group_desc* gd) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = MB(sb);
    u32 per = sbi->s_desc_per_block, idx = g >> sbi->s_desc_per_block_bits;
    ext4_mb_group_state*** top = mb->group_info;
    ext4_mb_group_state** meta_group_info = top[idx];
    bool fresh_array = false;
    if (!meta_group_info) {
        meta_group_info = (ext4_mb_group_state**)kzalloc(sizeof(void*) * per, GFP_NOFS);
        if (!meta_group_info) {
            ext4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
            return -ENOMEM;
        }
        fresh_array = true;
        // The array is published while still empty; readers take a null slot as a missing record.
        rcu_assign_pointer(top[idx], meta_group_info);
    }
    auto* grp = (ext4_mb_group_state*)kmem_cache_zalloc(mb->group_cache, GFP_NOFS);
    if (!grp) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy mem");
        // Only an array made by this call is removed again. Readers may have picked it up already,
        // so it is freed after a grace period.
        if (fresh_array) {
            rcu_assign_pointer(top[idx], nullptr);
            synchronize_rcu();
            kfree(meta_group_info);
        }
        return -ENOMEM;
    }
    grp->bb_state = MB_NEED_INIT;
    // A group whose bitmap was never written has no reliable count to read there, so it is
    // computed from the group's layout; the later build of the buddy checks bb_free against the
    // bitmap.
    grp->bb_free = (s32)((ext4_gd_checksum_enabled(sb) && (gd->bg_flags.get() & EXT4_BG_BLOCK_UNINIT))
                             ? ext4_group_free_after_init(sb, g, gd)
                             : ext4_gd_free_blocks(sb, gd));
    INIT_LIST_HEAD(&grp->bb_prealloc_list);
    init_rwsem(&grp->alloc_sem);
    grp->bb_frag_order = grp->bb_largest_order = -1;
    grp->bb_group = g;
    // Stored last, when all fields are set, so a reader that finds the record never sees it half
    // filled.
    rcu_assign_pointer(meta_group_info[g & (per - 1)], grp);
    return 0;
}

}  // namespace

// ---- set-up and tear-down ----

// The start-up caches of the allocator.
int ext4_mb_caches_create(void) {
    ext4_pa_cachep = kmem_cache_create("ext4_prealloc_space", sizeof(ext4_prealloc_space), 0, 0, nullptr);
    ext4_ac_cachep = kmem_cache_create("ext4_allocation_context", sizeof(ext4_allocation_context), 0, 0, nullptr);
    ext4_free_data_cachep = kmem_cache_create("ext4_free_data", sizeof(ext4_free_data), 0, 0, nullptr);
    if (ext4_pa_cachep && ext4_ac_cachep && ext4_free_data_cachep) return 0;
    // Copes with caches that were not created, as it skips null pointers, so a partial failure is
    // undone by the same function.
    ext4_mb_exit_caches();
    return -ENOMEM;
}

// Group preallocations are freed after a grace period: those callbacks
// run before their cache goes.
void ext4_mb_exit_caches(void) {
    rcu_barrier();
    kmem_cache* caches[] = {ext4_pa_cachep, ext4_ac_cachep, ext4_free_data_cachep};
    for (kmem_cache* c : caches)
        if (c) kmem_cache_destroy(c);
    ext4_pa_cachep = ext4_ac_cachep = ext4_free_data_cachep = nullptr;
    for (kmem_cache*& c : ext4_groupinfo_caches) {
        if (c) kmem_cache_destroy(c);
        c = nullptr;
    }
}

namespace {

// The group-info cache of a block size of 2^B bytes: records with B + 2
// order counters.
kmem_cache* ext4_groupinfo_cache(super_block* sb) {
    static const char* const names[8] = {"ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",
                                         "ext4_groupinfo_8k",  "ext4_groupinfo_16k", "ext4_groupinfo_32k",
                                         "ext4_groupinfo_64k", "ext4_groupinfo_128k"};
    // 1 KiB blocks (10 bits) use slot 0 and 128 KiB blocks slot 7; ext4_mb_setup rejects other
    // sizes before it gets here.
    u32 idx = sb->s_blocksize_bits - 10;
    // Volumes mounting at the same time share these caches. The mutex keeps two of them from
    // creating the same one twice.
    mutex_lock(&ext4_groupinfo_create_mutex);
    kmem_cache* c = ext4_groupinfo_caches[idx];
    if (!c) {
        // Includes room for the counters behind the record, whose number follows from the block
        // size. Volumes with the same block size can therefore share the cache.
        c = kmem_cache_create(names[idx], sizeof(ext4_mb_group_state) + sizeof(s32) * orders_of(sb), 0, 0, nullptr);
        ext4_groupinfo_caches[idx] = c;
    }
    mutex_unlock(&ext4_groupinfo_create_mutex);
    if (!c) printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
    return c;
}

}  // namespace

int ext4_mb_setup(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    spin_lock_init(&sbi->s_counters_lock);
    mutex_init(&sbi->s_ialloc_lock);
    u32 B = sb->s_blocksize_bits, orders = B + 2;
    if (B < 10 || B > 17) return -EINVAL;
    auto* mb = (ext4_mb_state*)kzalloc(sizeof(ext4_mb_state), GFP_KERNEL);
    if (!mb) return -ENOMEM;
    mb->offsets = (u16*)kzalloc(sizeof(u16) * orders, GFP_KERNEL);
    mb->sizes = (u32*)kzalloc(sizeof(u32) * orders, GFP_KERNEL);
    mb->group_cache = mb->offsets && mb->sizes ? ext4_groupinfo_cache(sb) : nullptr;
    mb->largest_index = (xarray*)kzalloc(sizeof(xarray) * orders, GFP_KERNEL);
    mb->frag_index = (xarray*)kzalloc(sizeof(xarray) * orders, GFP_KERNEL);
    bool ok = mb->group_cache && mb->largest_index && mb->frag_index;
    // Set this early because the helpers called below reach the state through the superblock, and
    // ext4_mb_teardown needs it to undo a partial set-up.
    sbi->s_mb = mb;
    if (ok) {
        // An inode with no place in any directory, used only for its page cache, which holds the
        // bitmap copies and buddies and can be shrunk under memory pressure.
        mb->buddy_cache = new_inode(sb);
        if (!mb->buddy_cache) {
            ext4_msg(sb, KERN_ERR, "can't get new inode");
            ok = false;
        } else {
            mb->buddy_cache->i_number = 1;
            set_nlink(mb->buddy_cache, 1);
            EXT4_I(mb->buddy_cache)->i_disksize = 0;
        }
    }
    ok = ok && !ext4_mb_grow_group_info(sb, sbi->s_groups_count);
    for (u32 g = 0; ok && g < sbi->s_groups_count; g++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, g, nullptr);
        if (!gd) {
            ext4_msg(sb, KERN_ERR, "can't read descriptor %u", g);
            ok = false;
            break;
        }
        ok = !ext4_mb_add_group_info(sb, g, gd);
        // Raised group by group, so that only finished records are visible.
        if (ok) mb->ngroups = g + 1;
    }
    if (!ok) {
        ext4_mb_teardown(sb);
        return -ENOMEM;
    }
    // With 4 KiB blocks: 32768 bits at order 0, 16384 at order 1 and half as many at each further
    // order. Order 1 takes the first 2048 bytes of the buddy block, order 2 the 1024 bytes from
    // 2048 on, and order 3 starts at 3072.
    mb->sizes[0] = 8u << B;
    for (u32 k = 1; k <= B + 1; k++) {
        mb->sizes[k] = (4u << B) >> (k - 1);
        if (k > 1) mb->offsets[k] = (u16)(mb->offsets[k - 1] + (1u << (B - (k - 1))));
    }
    for (u32 k = 0; k < orders; k++) {
        xa_init(&mb->largest_index[k]);
        xa_init(&mb->frag_index[k]);
    }
    mutex_init(&mb->alloc_lock);
    spin_lock_init(&mb->lock);
    INIT_LIST_HEAD(&mb->pending);
    INIT_LIST_HEAD(&mb->discard);
    mb->sb = sb;
    mutex_init(&mb->lg.lg_mutex);
    spin_lock_init(&mb->lg.lg_prealloc_lock);
    for (int k = 0; k < MB_LG_LISTS; k++) INIT_LIST_HEAD(&mb->lg.lg_prealloc_list[k]);
    mb->mb_stats = 0;
    mb->mb_stream_req = 16;
    mb->mb_order2_req = 2;
    mb->mb_best_avail_max_trim_order = 3;
    mb->mb_max_to_scan = 200;
    mb->mb_min_to_scan = 10;
    // 512 blocks expressed in clusters, but at least 32 clusters: a cluster of 16 blocks gives
    // exactly 32. With a stripe the value is then rounded up to a multiple of it.
    mb->mb_group_prealloc = max(512u >> sbi->s_cluster_bits, 32u);
    if (sbi->s_stripe > 1) {
        u32 s = (u32)nb2c(sb, sbi->s_stripe);
        mb->mb_group_prealloc = (mb->mb_group_prealloc + s - 1) / s * s;
    }
    // On a rotating disk the first four groups are scanned in order before the indexes are used,
    // because a nearby group saves seeks; elsewhere distance does not matter.
    mb->mb_max_linear_groups =
        (bdev_get_queue((bdev*)sb->s_bdev)->limits.features & BLK_FEAT_ROTATIONAL) ? 4 : 0;
    mb->mb_prefetch = 32;
    if (sbi->s_log_groups_per_flex) {
        if (sbi->s_log_groups_per_flex > 31) {
            ext4_msg(sb, KERN_ERR, "too many log groups per flexible block group");
            sbi->s_mb = mb;
            ext4_mb_teardown(sb);
            return -ENOMEM;
        }
        u32 a = 1u << sbi->s_log_groups_per_flex, b = 65536u >> (B - 9);
        mb->mb_prefetch = 8 * min(a, b);
    }
    // More than one batch around the whole volume would only read the same groups again.
    if (mb->mb_prefetch > mb->ngroups) mb->mb_prefetch = mb->ngroups;
    mb->mb_prefetch_limit = min(4 * mb->mb_prefetch, mb->ngroups);
    INIT_WORK(&mb->discard_work, [](work_item* w) {
        ext4_mb_state* m = container_of(w, ext4_mb_state, discard_work);
        ext4_mb_discard_worker(m->sb);
    });
    sbi->s_mb = mb;
    return 0;
}

void ext4_mb_teardown(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb) return;
    // A set-up that failed early has not initialised the work item; its null function tells so.
    // Otherwise the worker must have finished before the lists and records it uses are freed.
    if (mb->discard_work.func) flush_work(&mb->discard_work);
    // What is left on both lists is only freed: the on-disk bitmaps already show these clusters as
    // free.
    list_splice_init(&mb->discard, &mb->pending);
    while (!list_empty(&mb->pending)) {
        auto* p = list_first_entry(&mb->pending, ext4_free_data, link);
        list_del(&p->link);
        kmem_cache_free(ext4_free_data_cachep, p);
    }
    u32 per = sbi->s_desc_per_block;
    // Walks every slot of the first level instead of stopping at ngroups, so records that were
    // added but never counted are freed too.
    for (u32 g = 0; mb->group_info && g < mb->group_info_size * per; g++) {
        ext4_mb_group_state** meta_group_info = mb->group_info[g / per];
        ext4_mb_group_state* grp = meta_group_info ? meta_group_info[g % per] : nullptr;
        if (!grp) continue;
        while (!list_empty(&grp->bb_prealloc_list)) {
            auto* pa = list_first_entry(&grp->bb_prealloc_list, ext4_prealloc_space, pa_group_list);
            list_del(&pa->pa_group_list);
            if (pa->pa_type == MB_INODE_PA && pa->pa_inode) {
                ext4_incore_inode* ei = EXT4_I(pa->pa_inode);
                write_lock(&ei->i_prealloc_lock);
                // A record already marked deleted has been taken out of the counter by whoever
                // marked it, and is not removed from the tree a second time.
                if (!pa->pa_deleted) {
                    rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_tree);
                    atomic_dec(&ei->i_prealloc_active);
                }
                write_unlock(&ei->i_prealloc_lock);
            }
            kmem_cache_free(ext4_pa_cachep, pa);
        }
        for (folio* f : grp->bb_pinned)
            if (f) folio_put(f);
        kmem_cache_free(mb->group_cache, grp);
    }
    for (u32 k = 0; mb->group_info && k < mb->group_info_size; k++) kfree(mb->group_info[k]);
    // An array that was never initialised can be destroyed too, as it was allocated zeroed and
    // holds no entries.
    if (mb->largest_index)
        for (u32 k = 0; k < orders_of(sb); k++) {
            xa_destroy(&mb->largest_index[k]);
            xa_destroy(&mb->frag_index[k]);
        }
    if (mb->mb_stats) {
        ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&mb->s_bal_allocated),
                 atomic_read(&mb->s_bal_reqs), atomic_read(&mb->s_bal_success));
        ext4_msg(sb, KERN_INFO,
                 "mballoc: %u extents scanned, %u groups scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                 atomic_read(&mb->s_bal_ex_scanned), atomic_read(&mb->s_bal_groups_scanned),
                 atomic_read(&mb->s_bal_goals), atomic_read(&mb->s_bal_2orders), atomic_read(&mb->s_bal_breaks),
                 atomic_read(&mb->s_mb_lost_chunks));
        ext4_msg(sb, KERN_INFO, "mballoc: %u generated and it took %llu", atomic_read(&mb->s_mb_buddies_generated),
                 (unsigned long long)mb->s_mb_generation_time);
        ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&mb->s_mb_preallocated),
                 atomic_read(&mb->s_mb_discarded));
    }
    kfree(mb->largest_index);
    kfree(mb->frag_index);
    kfree(mb->offsets);
    kfree(mb->sizes);
    kvfree(mb->group_info);
    if (mb->buddy_cache) iput(mb->buddy_cache);
    kfree(mb);
    sbi->s_mb = nullptr;
}

// ---- the entry ----

u64 ext4_mb_allocate_blocks(handle_t* h, ext4_alloc_request* ar, int* errp) {
    inode* i = ar->inode;
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    *errp = 0;
    if (sbi->s_mount_state & EXT4_FC_REPLAY) return ext4_mb_replay_new_blocks(ar, errp);
    if (!mb) {
        *errp = -EROFS;
        ar->len = 0;
        return 0;
    }
    // A request for 0 is treated as one for a single cluster.
    if (!ar->len) ar->len = 1;
    u32 claimed = 0;
    // Clusters are claimed from the volume-wide counter first, so several tasks cannot all count
    // on the same last free space. If the claim fails, the length is halved until it fits: 8, 4,
    // 2, 1. Delayed allocation made its reservation earlier and skips this.
    if (!(ar->flags & mb_delalloc_reserved)) {
        while (ar->len && ext4_free_clusters_claim(sbi, ar->len, ar->flags)) ar->len >>= 1;
        if (!ar->len) {
            *errp = -ENOSPC;
            return 0;
        }
        claimed = ar->len;
    }
    u64 block = 0;
    int err = 0;
    mutex_lock(&mb->alloc_lock);
#ifdef CONFIG_KTEST
    if (mb->fail_next) {
        err = mb->fail_next;
        mb->fail_next = 0;
        mutex_unlock(&mb->alloc_lock);
        if (claimed) ext4_dirty_clusters_sub(sb, claimed);
        ar->len = 0;
        *errp = err;
        return 0;
    }
#endif
    auto* ac = (ext4_allocation_context*)kmem_cache_zalloc(ext4_ac_cachep, GFP_NOFS);
    if (!ac) {
        mutex_unlock(&mb->alloc_lock);
        if (claimed) ext4_dirty_clusters_sub(sb, claimed);
        ar->len = 0;
        *errp = -ENOMEM;
        return 0;
    }
    ext4_mb_setup_context(ac, ar);
    // Read before the search, so that any change of a buddy from now on is noticed when the search
    // fails.
    u64 seq = mb->mb_discard_seq;
    int retries = 0;
    bool served = ext4_mb_take_preallocation(ac);
#ifdef CONFIG_KTEST
    if (served && ac->ac_pa->pa_type == MB_INODE_PA && mb->pa_hold) {
        ext4_mb_pa_hold* hold = mb->pa_hold;
        mb->pa_hold = nullptr;
        complete(&hold->held);
        wait_for_completion(&hold->go);
    }
#endif
    if (!served) {
        ext4_mb_normalize_goal(ac, ar);
        if ((ac->ac_flags & mb_hint_data) && !(ac->ac_flags & mb_hint_no_prealloc) &&
            !(ac->ac_flags & mb_hint_goal_only)) {
            // Allocated before the search because the preallocation is filled in under a group
            // lock, where allocating memory must not sleep.
            ac->ac_pa = (ext4_prealloc_space*)kmem_cache_zalloc(ext4_pa_cachep, GFP_NOFS);
            if (!ac->ac_pa) err = -ENOMEM;
            else {
                atomic_set(&ac->ac_pa->pa_count, 1);
                spin_lock_init(&ac->ac_pa->pa_lock);
            }
        }
        while (!err) {
            err = ext4_mb_search_groups(ac);
            if (err) {
                ext4_mb_drop_new_pa(ac);
                ext4_discard_allocated_blocks(ac);
                break;
            }
            if (ac->ac_status == AC_STATUS_FOUND) {
                // Exactly the request or less was found, so there is no surplus, and the prepared
                // record was never used.
                if (ac->ac_pa && ac->ac_o_ex.fe_len >= ac->ac_f_ex.fe_len) ext4_mb_drop_new_pa(ac);
                break;
            }
            if (++retries >= 3) {
                ext4_mb_drop_new_pa(ac);
                err = -ENOSPC;
                break;
            }
            // Free space may be tied up in preallocations of other files; discarding them returns
            // it to the buddies for the next search.
            u32 freed = ext4_mb_discard_preallocations(sb, ac->ac_o_ex.fe_len);
            if (!freed) {
                // Nothing came back. The search is still repeated once, and again as long as the
                // sequence number shows that some buddy changed meanwhile; with no change, a
                // repeat could only fail the same way.
                if (!(ac->ac_flags & mb_strict_check) || seq != mb->mb_discard_seq) {
                    ac->ac_flags |= mb_strict_check;
                    seq = mb->mb_discard_seq;
                } else {
                    ext4_mb_drop_new_pa(ac);
                    err = -ENOSPC;
                    break;
                }
            }
            // The next search begins with an empty result but the same request, goal and prepared
            // record. First-fit mode is switched off again, as it belonged to the failed search.
            u32 keep = ac->ac_flags;
            ext4_prealloc_space* pa = ac->ac_pa;
            ext4_mb_extent o = ac->ac_o_ex, g = ac->ac_g_ex;
            u32 glen = ac->ac_orig_goal_len;
            ac->ac_b_ex = ac->ac_f_ex = {0, 0, 0, 0};
            ac->ac_status = AC_STATUS_CONTINUE;
            ac->ac_found = 0;
            ac->ac_flags = keep & ~mb_hint_first;
            ac->ac_pa = pa;
            ac->ac_o_ex = o;
            ac->ac_g_ex = g;
            ac->ac_orig_goal_len = glen;
        }
    }
    if (!err && ac->ac_status == AC_STATUS_FOUND) {
        // The extent is reserved in memory only up to here; this writes it to the bitmap and the
        // descriptor through the journal.
        err = ext4_mb_mark_diskspace_used(ac, h);
        if (err) ext4_discard_allocated_blocks(ac);
        else {
            block = group_cluster_block(sb, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start);
            ar->len = (u32)ac->ac_b_ex.fe_len;
        }
    }
    // Must follow the marking: it drops the folios that protect the in-memory result, and it files
    // what is left of a group preallocation.
    ext4_mb_release_context(ac);
    mutex_unlock(&mb->alloc_lock);
    if (!block) ar->len = 0;
    // The claim ends whatever the outcome. On success the clusters have been deducted from the
    // free counter instead, in ext4_mb_mark_diskspace_used.
    if (claimed) ext4_dirty_clusters_sub(sb, claimed);
    if (!block) {
        *errp = err ? err : -ENOSPC;
        return 0;
    }
    // Accounted in whole clusters, matching what ext4_mb_clear_bb subtracts when they are freed.
    inode_add_bytes(i, c2b(sb, ar->len) << sb->s_blocksize_bits);
    return block;
}

// Allocates up to *count blocks near goal for inode i. Returns the first
// block and sets *count to the number allocated, or 0 with *errp set.
u64 ext4_new_blocks(handle_t* h, inode* i, u64 goal, u32* count, int* errp) {
    return ext4_new_blocks_flags(h, i, goal, count, errp, 0);
}

u64 ext4_new_blocks_flags(handle_t* h, inode* i, u64 goal, u32* count, int* errp, unsigned flags) {
    ext4_alloc_request ar = {};
    ar.inode = i;
    ar.len = *count ? *count : 1;
    ar.goal = goal;
    // The caller's goal is tried exactly before any group is searched.
    ar.flags = flags | mb_hint_try_goal;
    u64 b = ext4_mb_allocate_blocks(h, &ar, errp);
    // On failure *count keeps the caller's value; the result 0 and *errp tell of the error.
    if (b) *count = ar.len;
    return b;
}

// ---- the free counters ----

void ext4_counters_add(super_block* sb, s64 clusters, s64 inodes, s64 dirs) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // One lock for all three counters, so a reader that takes it sees the changes of one operation
    // together.
    spinlock_guard g(&sbi->s_counters_lock);
    sbi->s_freeclusters_counter += clusters;
    sbi->s_freeinodes_counter += inodes;
    sbi->s_dirs_counter += dirs;
}

void ext4_flex_counts_add(super_block* sb, u32 group, s64 clusters, int inodes, int dirs) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Volumes without flex groups keep no such counts, and the call does nothing.
    if (!sbi->s_log_groups_per_flex || !sbi->s_flex_groups) return;
    ext4_flex_group_counts* fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
    if (clusters) atomic64_add(clusters, &fg->free_clusters);
    if (inodes) atomic_add(inodes, &fg->free_inodes);
    if (dirs) atomic_add(dirs, &fg->used_dirs);
}

void ext4_dirty_clusters_sub(super_block* sb, s64 n) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    spinlock_guard g(&sbi->s_counters_lock);
    sbi->s_dirtyclusters_counter -= n;
}

#ifdef CONFIG_KTEST
void ext4_mb_fail_next_allocation(super_block* sb, int err) {
    if (EXT4_SB(sb)->s_mb) EXT4_SB(sb)->s_mb->fail_next = err;
}

// The next request that an inode preallocation serves signals hold->held
// and waits for hold->go, keeping the record in use meanwhile.
void ext4_mb_hold_next_inode_pa(super_block* sb, ext4_mb_pa_hold* hold) {
    if (EXT4_SB(sb)->s_mb) EXT4_SB(sb)->s_mb->pa_hold = hold;
}
#endif

// ---- freeing ----

// A free that must wait for the commit of its transaction joins the
// pending list; one that continues a pending free of the same group and
// transaction extends it. A start inside a pending free is a double free.
static void ext4_mb_free_metadata(super_block* sb, ext4_free_data* fd, ext4_mb_loaded_group* e4b) {
    ext4_mb_state* mb = MB(sb);
    ext4_free_data *p, *before = nullptr, *after = nullptr;
    bool twice = false;
    {
        spinlock_guard g(&mb->lock);
        list_for_each_entry(p, &mb->pending, link) {
            if (p->group != fd->group) continue;
            // Checked before the transactions are compared: the same cluster freed twice is wrong
            // whichever transactions are involved.
            if (fd->first >= p->first && fd->first < p->first + p->count) {
                twice = true;
                break;
            }
            // Neighbours freed by different transactions stay apart, because the earlier one may
            // commit while the other must still wait.
            if (p->tid != fd->tid) continue;
            if (p->first + p->count == fd->first) before = p;
            if (fd->first + fd->count == p->first) after = p;
        }
        if (!twice) {
            if (before) {
                before->count += fd->count;
                // The new range closes the gap between two records: 10 to 13, then 14 to 15, then
                // 16 to 19 become one record for 10 to 19. There is one record fewer, so the
                // group's pending count goes down.
                if (after) {
                    before->count += after->count;
                    list_del(&after->link);
                    kmem_cache_free(ext4_free_data_cachep, after);
                    pending_changed(e4b, -1);
                }
                kmem_cache_free(ext4_free_data_cachep, fd);
            } else if (after) {
                after->first = fd->first;
                after->count += fd->count;
                kmem_cache_free(ext4_free_data_cachep, fd);
            } else {
                list_add_tail(&fd->link, &mb->pending);
                // Only here does the number of records grow. The first one pins the group's
                // folios, which is why the loaded group is passed in.
                pending_changed(e4b, 1);
            }
            return;
        }
    }
    ext4_report_group_error(__func__, __LINE__, sb, fd->group, 0,
                            ext4_group_first_block_no(sb, fd->group) + ((u64)fd->first << EXT4_SB(sb)->s_cluster_bits),
                            "Block already on to-be-freed list");
    kmem_cache_free(ext4_free_data_cachep, fd);
}

// Discards count clusters of a group from cluster on.
static int ext4_mb_issue_discard(super_block* sb, u32 group, u32 cluster, u32 count) {
    // Sectors have 512 bytes, so the shift from blocks is s_blocksize_bits - 9: 3 for 4 KiB
    // blocks. The cluster shift comes on top for the length.
    unsigned cbits = EXT4_SB(sb)->s_cluster_bits, sec = sb->s_blocksize_bits - 9;
    u64 block = ext4_group_first_block_no(sb, group) + ((u64)cluster << cbits);
    return blkdev_issue_discard((bdev*)sb->s_bdev, (sector_t)(block << sec), (sector_t)((u64)count << (cbits + sec)),
                                GFP_NOFS);
}

// The freeing core: per group, the on-disk bitmap and descriptor, then the
// buddy, at once or (for frees a crash could undo) after the commit.
// Frees count blocks from block, a whole number of clusters.
static int ext4_mb_clear_bb(handle_t* h, inode* i, u64 block, u32 count, unsigned flags) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    int err = 0;
    mutex_lock(&mb->alloc_lock);
    while (count && !err) {
        u32 group;
        s32 off;
        block_to_group_cluster(sb, block, &group, &off);
        ext4_mb_group_state* grp = group_info(sb, group);
        if (!grp || (grp->bb_state & MB_BBITMAP_CORRUPT)) break;
        // One pass handles one group; a range that crosses into the next continues there with a
        // new offset.
        u32 n = min((u32)nb2c(sb, count), ext4_group_cluster_count(sb, group) - (u32)off);
        ext4_mb_loaded_group e4b;
        // The buddy is loaded before the on-disk bitmap changes. Built afterwards, it would
        // already show the clusters as free, and they could be reused before the transaction
        // commits.
        err = ext4_mb_buddy_load(sb, group, &e4b);
        if (err) break;
        u32 changed = 0;
        err = ext4_mb_mark_context(h, sb, false, group, (u32)off, n, 1, &changed);
        if (changed != n && !err)
            ext4_report_group_error(__func__, __LINE__, sb, group, i->i_number, block,
                                    "bit already cleared for block");
        // Nothing was changed on disk, so the buddy stays as it is too. If something did change
        // despite the error, the free is carried through.
        if (err && !changed) {
            ext4_mb_buddy_release(&e4b);
            break;
        }
        // The buddy keeps the clusters until the transaction that freed
        // them has committed.
        if (ext4_handle_valid(h) && h->h_transaction) {
            // The bitmap is already cleared and there is no way back at this point, so the
            // allocation may not fail.
            auto* fd = (ext4_free_data*)kmem_cache_alloc(ext4_free_data_cachep, GFP_NOFS | __GFP_NOFAIL);
            fd->group = group;
            fd->first = (u32)off;
            fd->count = n;
            fd->tid = h->h_transaction->t_tid;
            ext4_mb_free_metadata(sb, fd, &e4b);
        } else {
            // Without a transaction nothing can undo the free, so the device is told at once,
            // before the clusters can be handed out again.
            if (test_opt(sb, EXT4_MOUNT_DISCARD)) {
                int e = ext4_mb_issue_discard(sb, group, (u32)off, n);
                if (e && e != -EOPNOTSUPP)
                    ext4_msg(sb, KERN_WARNING, "discard request in group:%u block:%d count:%lu failed with %d",
                             group, (int)off, (unsigned long)n, e);
            }
            ext4_group_lock(sb, group);
            // New free space has appeared, so an earlier trim no longer covers the whole group.
            e4b.bd_info->bb_state &= ~MB_TRIMMED;
            mb_free_blocks(i, &e4b, (u32)off, n);
            ext4_group_unlock(sb, group);
        }
        ext4_mb_buddy_release(&e4b);
        // A re-reserved cluster is counted by the caller.
        if (!(flags & EXT4_FREE_BLOCKS_RERESERVE_CLUSTER)) {
            // Only bits that really changed count as new free space.
            ext4_counters_add(sb, changed, 0, 0);
            inode_sub_bytes(i, c2b(sb, n) << sb->s_blocksize_bits);
        }
        u32 nblocks = (u32)min<u64>(count, c2b(sb, n));
        block += nblocks;
        count -= nblocks;
    }
    mutex_unlock(&mb->alloc_lock);
    return err;
}

// Frees count blocks from block; metadata blocks are forgotten by the
// journal first so that no logged copy of them is written back later.
int ext4_free_blocks(handle_t* h, inode* i, u64 block, u32 count, unsigned flags) {
    super_block* sb = i->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if ((sbi->s_mount_state & EXT4_FC_REPLAY) && count) {
        ext4_mb_mark_bb(sb, block, count, false);
        return 0;
    }
    if (!mb || !count) return mb ? 0 : -EROFS;
    if (!ext4_block_range_valid(sb, nullptr, block, count)) {
        ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %u", (unsigned long long)block, count);
        return -EUCLEAN;
    }
    // Clusters are freed whole; a partial first or last cluster that
    // another extent still uses stays when the caller says so.
    u32 mask = sbi->s_cluster_ratio - 1;
    // With 16 blocks per cluster, block 35 and count 20, the first cluster is partial (o = 3). It
    // is either left out, giving block 48 and count 7, or freed whole, giving block 32 and count
    // 23.
    if (u32 o = (u32)(block & mask)) {
        if (flags & EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER) {
            u32 skip = sbi->s_cluster_ratio - o;
            if (count <= skip) return 0;
            block += skip;
            count -= skip;
        } else {
            block -= o;
            count += o;
        }
    }
    // The same at the end: count 23 has a rest of 7 and becomes 32 when the last cluster is freed
    // whole, or 16 when it is kept.
    if (u32 r = count & mask) {
        if (flags & EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER) {
            if (count <= r) return 0;
            count -= r;
        } else {
            count += sbi->s_cluster_ratio - r;
        }
    }
    if (flags & (EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET)) {
        for (u32 k = 0; k < count; k++) {
            // The lookup only finds a buffer that is in memory already; forgetting goes by block
            // number, so it is done for every block of the range.
            buffer_head* bh = bh_lookup_cached((bdev*)sb->s_bdev, block + k, (unsigned)sb->s_blocksize);
            __ext4_forget(__func__, __LINE__, h, true, i, bh, block + k);
        }
    }
    return ext4_mb_clear_bb(h, i, block, count, flags);
}

// What a committed transaction freed becomes allocatable.
void ext4_mb_release_committed(super_block* sb, jbd2_transaction* t) {
    ext4_mb_state* mb = EXT4_SB(sb)->s_mb;
    if (!mb) return;
    list_head done;
    INIT_LIST_HEAD(&done);
    {
        spinlock_guard g(&mb->lock);
        ext4_free_data *p, *n;
        list_for_each_entry_safe(p, n, &mb->pending, link) {
            // Comparing with tid_geq copes with transaction numbers that wrap. The records leave
            // the shared list here, so the buddies can be loaded without mb->lock, which must not
            // be held while sleeping.
            if (tid_geq(t->t_tid, p->tid)) list_move_tail(&p->link, &done);
        }
    }
    ext4_free_data* p;
    list_for_each_entry(p, &done, link) {
        ext4_mb_loaded_group e4b;
        // The record's group has pinned its folios since the record was added, so loading needs
        // neither memory nor a read.
        BUG_ON(ext4_mb_buddy_load(sb, p->group, &e4b));
        ext4_group_lock(sb, p->group);
        mb_free_blocks(nullptr, &e4b, p->first, p->count);
        e4b.bd_info->bb_state &= ~MB_TRIMMED;
        ext4_group_unlock(sb, p->group);
        {
            spinlock_guard g(&mb->lock);
            // The pin goes only after the buddy has taken the clusters back; from then on a
            // rebuild from the disk would show the same state.
            pending_changed(&e4b, -1);
        }
        ext4_mb_buddy_release(&e4b);
    }
    if (test_opt(sb, EXT4_MOUNT_DISCARD) && !list_empty(&done)) {
        bool idle;
        {
            spinlock_guard g(&mb->lock);
            // A list that was not empty already has its work queued, and the worker takes the
            // whole list when it runs.
            idle = list_empty(&mb->discard);
            list_splice_tail_init(&done, &mb->discard);
        }
        if (idle) queue_work(system_unbound_wq, &mb->discard_work);
        return;
    }
    while (!list_empty(&done)) {
        auto* q = list_first_entry(&done, ext4_free_data, link);
        list_del(&q->link);
        kmem_cache_free(ext4_free_data_cachep, q);
    }
}

// Drops every preallocation of an inode (truncation, eviction).
void ext4_discard_preallocations(inode* i) {
    // Only regular files get inode preallocations.
    if (!S_ISREG(i->i_mode)) return;
    super_block* sb = i->i_sb;
    // A fast-commit replay takes its blocks straight from the bitmaps and
    // leaves the buddy alone: nothing here is to be given back meanwhile.
    if (!MB(sb) || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)) return;
    ext4_incore_inode* ei = EXT4_I(i);
    list_head todo;
    INIT_LIST_HEAD(&todo);
    for (;;) {
        write_lock(&ei->i_prealloc_lock);
        bool again = false;
        for (rb_tree_node* n = rb_first(&ei->i_prealloc_tree); n;) {
            ext4_prealloc_space* pa = pa_of(n);
            n = rb_next(n);
            spin_lock(&pa->pa_lock);
            // A request is using the record. All locks are dropped and the walk starts again from
            // the first node, since the tree may change while waiting; records already gathered
            // stay on the local list.
            if (atomic_read(&pa->pa_count)) {
                spin_unlock(&pa->pa_lock);
                write_unlock(&ei->i_prealloc_lock);
                ext4_msg(sb, KERN_ERR, "uh-oh! used pa while discarding");
                WARN_ON(1);
                schedule_timeout_uninterruptible(1000);
                again = true;
                break;
            }
            // Another path has retired this record but not unlinked it yet. The tree must be empty
            // when this function ends, so it waits until that path has finished.
            if (pa->pa_deleted) {
                spin_unlock(&pa->pa_lock);
                write_unlock(&ei->i_prealloc_lock);
                schedule_timeout_uninterruptible(1000);
                again = true;
                break;
            }
            ext4_mb_mark_pa_deleted(sb, pa);
            spin_unlock(&pa->pa_lock);
            // Taken out of the tree under the write lock, so no later request of this inode can
            // find it while its clusters are given back.
            rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_tree);
            list_add(&pa->u.pa_tmp_list, &todo);
        }
        if (!again) {
            write_unlock(&ei->i_prealloc_lock);
            break;
        }
    }
    ext4_prealloc_space *pa, *n;
    list_for_each_entry_safe(pa, n, &todo, u.pa_tmp_list) {
        list_del(&pa->u.pa_tmp_list);
        BUG_ON(pa->pa_type != MB_INODE_PA);
        u32 g;
        s32 c;
        block_to_group_cluster(sb, pa->pa_start, &g, &c);
        ext4_mb_loaded_group e4b;
        // Done without i_prealloc_lock: loading may sleep, and the group lock taken below ranks
        // before the inode's lock.
        int err = ext4_mb_buddy_load(sb, g, &e4b);
        if (err) {
            ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, g);
            continue;
        }
        // Read before the group lock is taken, as ext4_mb_release_inode_pa needs the disk bitmap
        // to tell used clusters from unused ones.
        buffer_head* bh = ext4_block_bitmap_read_sync(sb, g);
        if (IS_ERR(bh)) {
            ext4_error_err(sb, (int)-PTR_ERR(bh), "Error %d reading block bitmap for %u", (int)PTR_ERR(bh), g);
            ext4_mb_buddy_release(&e4b);
            continue;
        }
        ext4_group_lock(sb, g);
        list_del(&pa->pa_group_list);
        ext4_mb_release_inode_pa(&e4b, (const u8*)bh->b_bytes, pa);
        ext4_group_unlock(sb, g);
        ext4_mb_buddy_release(&e4b);
        __brelse(bh);
        ext4_mb_free_pa(pa);
    }
}

// After -ENOSPC: clusters that wait for their freeing transaction come
// back by forcing its commit; else, with "discard", once the discard work
// is done. Three retries at most.
bool ext4_alloc_retry_check(super_block* sb, int* retries) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    if (!sbi->s_journal || !sbi->s_mb) return false;
    if (++*retries > 3) {
        sbi->s_sra_exceeded_retry_limit++;
        return false;
    }
    bool waiting;
    {
        spinlock_guard g(&sbi->s_mb->lock);
        waiting = !list_empty(&sbi->s_mb->pending);
    }
    // Forcing the commit runs ext4_mb_release_committed, which returns the pending clusters to the
    // buddies; a retry is then worthwhile without a further check.
    if (waiting) {
        jbd2_commit_force_nested(sbi->s_journal);
        return true;
    }
    if (test_opt(sb, EXT4_MOUNT_DISCARD)) {
        // The raised count makes the worker skip its remaining discards, so this wait ends soon.
        atomic_inc(&sbi->s_mb->discard_waiters);
        flush_work(&sbi->s_mb->discard_work);
        atomic_dec(&sbi->s_mb->discard_waiters);
    }
    return ext4_free_clusters_available(sbi, 1, 0);
}

// ---- trimming ----

// Discards the free runs of at least minimum clusters in [first, last] of
// a loaded group; the clusters trimmed. A run is taken out of the buddy
// while its discard is under way. Group lock held (dropped around each
// discard).
long ext4_mb_trim_range(super_block* sb, ext4_mb_loaded_group* e4b, u32 first, u32 last, u32 minimum) {
    ext4_mb_group_state* grp = e4b->bd_info;
    if (grp->bb_state & MB_BBITMAP_CORRUPT) return 0;
    u32 group = e4b->bd_group;
    u32 n = ext4_group_cluster_count(sb, group);
    if (last >= n) last = n - 1;
    // MB_TRIMMED may be set only if the whole group was covered; this is the case of a range from
    // the first to the last cluster.
    bool earned = first == 0 && last >= n - 1;
    long count = 0;
    u32 seen = 0;
    u32 b = max(first, (u32)grp->bb_first_free);
    while (b <= last) {
        u32 s = mb_next_zero(e4b->bd_bitmap, last + 1, b);
        if (s > last) break;
        // The end is searched up to the group's end, not just to last, so a run that begins inside
        // the range is discarded whole.
        u32 e = mb_next_set(e4b->bd_bitmap, n, s);
        if (first == 0 && e >= n) earned = true;
        if (e - s >= minimum) {
            ext4_mb_extent ex = {0, (s32)s, group, (s32)(e - s)};
            // While the lock is dropped for the discard, no allocation can take these clusters;
            // otherwise the device might erase data just written to them.
            mb_mark_range_used(e4b, &ex);
            ext4_group_unlock(sb, group);
            int err = ext4_mb_issue_discard(sb, group, s, e - s);
            ext4_group_lock(sb, group);
            mb_free_blocks(nullptr, e4b, s, e - s);
            // The run is already back in the buddy. A device without discard support is not an
            // error here: the run counts as trimmed and the scan goes on.
            if (err && err != -EOPNOTSUPP) return count;
            count += e - s;
        }
        seen += e - s;
        if (fatal_signal_pending(current)) return count;
        // Cluster e is busy or past the end, so the next run can start at e + 1 at the earliest.
        b = e + 1;
        // The free clusters not seen yet are bb_free - seen. When they are fewer than the minimum,
        // no run that is long enough can follow.
        if (grp->bb_free < (s32)(seen + minimum)) break;
    }
    if (earned) grp->bb_state |= MB_TRIMMED;
    return count;
}

// With the "discard" option the device hears of committed frees here.
void ext4_mb_discard_worker(super_block* sb) {
    ext4_mb_state* mb = MB(sb);
    list_head todo;
    INIT_LIST_HEAD(&todo);
    {
        spinlock_guard g(&mb->lock);
        // Takes the whole list at once; records added later find the list empty and queue the work
        // again.
        list_splice_init(&mb->discard, &todo);
    }
    bool failed = false;
    while (!list_empty(&todo)) {
        auto* p = list_first_entry(&todo, ext4_free_data, link);
        list_del(&p->link);
        // Discards are only a hint to the device. While unmounting, after a failed load or with an
        // allocation waiting, the records are just freed.
        if ((sb->s_flags & SB_ACTIVE_BIT) && !failed && !atomic_read(&mb->discard_waiters)) {
            ext4_mb_loaded_group e4b;
            if (ext4_mb_buddy_load(sb, p->group, &e4b)) {
                failed = true;
            } else {
                ext4_group_lock(sb, p->group);
                // Goes through the trim function instead of discarding the recorded range: part of
                // it may have been allocated since the commit, and only what is still free may be
                // discarded.
                ext4_mb_trim_range(sb, &e4b, p->first, p->first + p->count - 1, 1);
                ext4_group_unlock(sb, p->group);
                ext4_mb_buddy_release(&e4b);
            }
        }
        kmem_cache_free(ext4_free_data_cachep, p);
    }
}

// Trims one group's free runs of at least minimum clusters in [first,
// last], unless it was trimmed since its last free with no smaller minimum.
static long ext4_trim_all_free(super_block* sb, u32 group, u32 first, u32 last, u32 minimum) {
    ext4_mb_loaded_group e4b;
    int err = ext4_mb_buddy_load(sb, group, &e4b);
    if (err) {
        ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
        return err;
    }
    long r = 0;
    ext4_group_lock(sb, group);
    // A trimmed group is done again only when a smaller minimum would now include runs that were
    // left out before.
    if (!(e4b.bd_info->bb_state & MB_TRIMMED) || minimum < MB(sb)->last_trim_minblks)
        r = ext4_mb_trim_range(sb, &e4b, first, last, minimum);
    ext4_group_unlock(sb, group);
    ext4_mb_buddy_release(&e4b);
    return r;
}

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
    // minlen is cut to whole blocks and then rounded up to whole clusters, the unit in which runs
    // are measured.
    u64 minimum = ((minlen >> bits) + (1u << sbi->s_cluster_bits) - 1) >> sbi->s_cluster_bits;
    if (minimum > cpg || start >= blocks || *len < sb->s_blocksize) return -EINVAL;
    unsigned gran = bdev_discard_granularity((bdev*)sb->s_bdev);
    // The device cannot discard less than its granularity, so shorter runs are not offered to it.
    // When even a whole group is too small for that, nothing can be trimmed, and the call succeeds
    // with length 0.
    if (minlen < gran) {
        minimum = (((u64)gran >> bits) + (1u << sbi->s_cluster_bits) - 1) >> sbi->s_cluster_bits;
        if (minimum > cpg) {
            *len = 0;
            return 0;
        }
    }
    if (!minimum) minimum = 1;
    // An inclusive last block; *len was checked above to be at least one block.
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
            ext4_mb_group_state* grp = group_info(sb, g);
            if (!grp) continue;
            // bb_free is compared below, and the trim flag and first free cluster are used later,
            // so the group has to be built first.
            if (grp->bb_state & MB_NEED_INIT) {
                int err = ext4_mb_init_group_buddy(sb, g, GFP_NOFS);
                if (err) return err;
            }
            if (grp->bb_free < (s32)minimum) continue;
            // Only the first and the last group are limited by the caller's range; those between
            // are trimmed in full.
            long r = ext4_trim_all_free(sb, g, g == g0 ? o0 : 0, g == g1 ? o1 : cpg - 1,
                                        (u32)minimum);
            if (r < 0) return (int)r;
            trimmed += (u64)r;
        }
        mb->last_trim_minblks = (u32)minimum;
    }
    *len = trimmed << (bits + sbi->s_cluster_bits);
    return 0;
}

// Calls back for the free runs of clusters [first, last] of a group, and
// first for the busy stretch before the group's first free cluster; the
// callbacks run without the group lock.
int ext4_mb_query_free_range(super_block* sb, u32 group, u32 first, u32 last, ext4_mb_range_fn meta_fn,
                             ext4_mb_range_fn fn, void* priv) {
    ext4_mb_loaded_group e4b;
    int err = ext4_mb_buddy_load(sb, group, &e4b);
    if (err) return err;
    u32 cpg = EXT4_SB(sb)->s_clusters_per_group;
    ext4_group_lock(sb, group);
    // bb_first_free is a lower bound, so everything before it is busy, which is what the first
    // callback reports.
    u32 start = max((u32)e4b.bd_info->bb_first_free, first);
    if (last >= cpg) last = cpg - 1;
    if (start > last) start = last;
    if (meta_fn && start != first) {
        ext4_group_unlock(sb, group);
        err = meta_fn(sb, group, first, min(start, last) - first, priv);
        ext4_group_lock(sb, group);
    }
    u32 next = start;
    while (!err) {
        // The bitmap is looked at again under the lock after each callback, so a run that was
        // allocated meanwhile is not reported as free. The references held by the loaded group
        // keep the bitmap in place while the lock is dropped.
        u32 s = mb_next_zero(e4b.bd_bitmap, last + 1, next);
        if (s > last) break;
        u32 e = mb_next_set(e4b.bd_bitmap, last + 1, s);
        ext4_group_unlock(sb, group);
        err = fn(sb, group, s, e - s, priv);
        ext4_group_lock(sb, group);
        // Goes on at the end of the run just reported, so each position is visited once even if
        // clusters before it are freed meanwhile.
        next = e;
    }
    ext4_group_unlock(sb, group);
    ext4_mb_buddy_release(&e4b);
    return err;
}

// ---- statistics and the group listing ----

// A group's buddy counts (its buddy built first when needed).
int ext4_mb_group_counts(super_block* sb, u32 group, u32* free, u32* frags, u32* first, u32* counters, int orders) {
    ext4_mb_group_state* grp = group_info(sb, group);
    if (!grp) return -EUCLEAN;
    if (grp->bb_state & MB_NEED_INIT) {
        int err = ext4_mb_init_group_buddy(sb, group, GFP_NOFS);
        if (err) return err;
    }
    *free = (u32)grp->bb_free;
    *frags = (u32)grp->bb_fragments;
    *first = (u32)grp->bb_first_free;
    // A caller may ask for more orders than this block size has; the rest are filled with 0.
    for (int k = 0; k < orders; k++) counters[k] = k < (int)orders_of(sb) ? (u32)grp->bb_counters[k] : 0;
    // 1 marks a group whose block bitmap was found bad; the counts are filled in all the same.
    return (grp->bb_state & MB_BBITMAP_CORRUPT) ? 1 : 0;
}

// Groups in one per-order index: kind 0 the largest-order, 1 the
// fragment-size one.
u32 ext4_mb_index_count(super_block* sb, int kind, u32 order) {
    ext4_mb_state* mb = MB(sb);
    if (!mb || order >= orders_of(sb)) return 0;
    xarray* x = kind ? &mb->frag_index[order] : &mb->largest_index[order];
    u32 n = 0, g;
    void* e;
    xa_for_each(x, g, e) n++;
    return n;
}

void ext4_mb_stats_print(seq_file* m, super_block* sb) {
    ext4_mb_state* mb = MB(sb);
    static const char* const names[MB_CRITERIA] = {"cr_p2_aligned", "cr_goal_fast", "cr_best_avail", "cr_goal_slow",
                                                   "cr_any_free"};
    seq_puts(m, "mballoc:\n");
    // With collection turned off most counters stand still, so only the hint on how to turn it on
    // is printed.
    if (!mb || !mb->mb_stats) {
        seq_puts(m, "\tmb stats collection turned off.\n");
        seq_puts(m, "\tTo enable, please write \"1\" to sysfs file mb_stats.\n");
        return;
    }
    seq_printf(m, "\treqs: %u\n\tsuccess: %u\n\tgroups_scanned: %u\n", atomic_read(&mb->s_bal_reqs),
               atomic_read(&mb->s_bal_success), atomic_read(&mb->s_bal_groups_scanned));
    for (int i = 0; i < MB_CRITERIA; i++)
        seq_printf(m, "\t%s_stats:\n\t\thits: %llu\n\t\tgroups_considered: %llu\n\t\textents_scanned: %u\n"
                      "\t\tuseless_loops: %llu\n",
                   names[i], (unsigned long long)mb->s_bal_cX_hits[i],
                   (unsigned long long)mb->s_bal_cX_groups_considered[i], atomic_read(&mb->s_bal_cX_ex_scanned[i]),
                   (unsigned long long)mb->s_bal_cX_failed[i]);
    seq_printf(m, "\textents_scanned: %u\n\t\tgoal_hits: %u\n\t\tstream_goal_hits: %u\n\t\tlen_goal_hits: %u\n"
                  "\t\t2^n_hits: %u\n\t\tbreaks: %u\n\t\tlost: %u\n",
               atomic_read(&mb->s_bal_ex_scanned), atomic_read(&mb->s_bal_goals), atomic_read(&mb->s_bal_stream_goals),
               atomic_read(&mb->s_bal_len_goals), atomic_read(&mb->s_bal_2orders), atomic_read(&mb->s_bal_breaks),
               atomic_read(&mb->s_mb_lost_chunks));
    seq_printf(m, "\tbuddies_generated: %u/%u\n\tbuddies_time_used: %llu\n\tpreallocated: %u\n\tdiscarded: %u\n",
               atomic_read(&mb->s_mb_buddies_generated), mb->ngroups, (unsigned long long)mb->s_mb_generation_time,
               atomic_read(&mb->s_mb_preallocated), atomic_read(&mb->s_mb_discarded));
}

// Gives the address of the switch itself, so that writing through it takes effect at once; null
// when the volume has no allocator state.
u32* ext4_mb_stats_switch(super_block* sb) { return MB(sb) ? &MB(sb)->mb_stats : nullptr; }

#ifdef CONFIG_KTEST
// The pages the buddy cache holds, after letting the unused ones go as
// reclaim would.
unsigned long ext4_mb_buddy_cache_pages(super_block* sb, bool drop_unused) {
    ext4_mb_state* mb = MB(sb);
    if (!mb) return 0;
    page_cache_mapping* m = mb->buddy_cache->i_mapping;
    // Folios with a reference held elsewhere stay, among them those pinned for pending frees.
    if (drop_unused) invalidate_mapping_pages(m, 0, ~0ul);
    return m->nrpages;
}

// Builds the group's buddy again from its bitmap copy beside the one kept
// up to date: 0 when free count, fragments, first free, counters and every
// buddy byte agree, else the first that differs (1 to 5).
int ext4_mb_buddy_check(super_block* sb, u32 group) {
    ext4_mb_loaded_group e4b;
    if (ext4_mb_buddy_load(sb, group, &e4b)) return -1;
    ext4_mb_group_state* grp = e4b.bd_info;
    size_t bs = sb->s_blocksize, cs = sizeof(ext4_mb_group_state) + sizeof(s32) * orders_of(sb);
    u8* buddy = (u8*)kmalloc(bs, GFP_KERNEL);
    auto* fresh = (ext4_mb_group_state*)kzalloc(cs, GFP_KERNEL);
    int r = -1;
    if (buddy && fresh) {
        memset(buddy, 0xff, bs);
        fresh->bb_frag_order = fresh->bb_largest_order = -1;
        fresh->bb_group = group;
        ext4_group_lock(sb, group);
        // The kept count is the reference: if the bitmap holds a different number of free
        // clusters, ext4_mb_generate_buddy marks the fresh record corrupt, which becomes result 1
        // below.
        fresh->bb_free = grp->bb_free;
        bool opt = test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
        // The fresh record stays out of the indexes.
        EXT4_SB(sb)->s_mount_opt2 &= ~EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
        u32 corrupt = grp->bb_state & MB_BBITMAP_CORRUPT;
        ext4_mb_generate_buddy(sb, buddy, e4b.bd_bitmap, group, fresh);
        if (opt) EXT4_SB(sb)->s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
        r = 0;
        // The first free cluster counts as wrong only when the bitmap has one below the recorded
        // position; a later one is normal, as the record keeps a lower bound.
        if (fresh->bb_state & MB_BBITMAP_CORRUPT && !corrupt) r = 1;
        else if (fresh->bb_fragments != grp->bb_fragments) r = 2;
        else if (fresh->bb_first_free < grp->bb_first_free) r = 3;
        for (u32 k = 0; !r && k < orders_of(sb); k++)
            if (fresh->bb_counters[k] != grp->bb_counters[k]) r = 4;
        if (!r && memcmp(buddy, e4b.bd_buddy, bs)) r = 5;
        ext4_group_unlock(sb, group);
    }
    ext4_mb_buddy_release(&e4b);
    kfree(buddy);
    kfree(fresh);
    return r;
}

// Takes [first, first+len) out of the group's buddy, or gives it back.
void ext4_mb_buddy_change(super_block* sb, u32 group, u32 first, u32 len, bool used) {
    ext4_mb_loaded_group e4b;
    // Changes the buddy and the bitmap copy only; the on-disk bitmap and the volume counters stay
    // as they are.
    if (ext4_mb_buddy_load(sb, group, &e4b)) return;
    ext4_group_lock(sb, group);
    if (used) {
        ext4_mb_extent ex = {0, (s32)first, group, (s32)len};
        mb_mark_range_used(&e4b, &ex);
    } else {
        mb_free_blocks(nullptr, &e4b, first, len);
    }
    ext4_group_unlock(sb, group);
    ext4_mb_buddy_release(&e4b);
}

// The cluster's state in the group's bitmap copy (1 busy, 0 free).
int ext4_mb_buddy_bit(super_block* sb, u32 group, u32 cluster) {
    ext4_mb_loaded_group e4b;
    if (ext4_mb_buddy_load(sb, group, &e4b)) return -1;
    int bit = mb_test_bit(e4b.bd_bitmap, cluster);
    ext4_mb_buddy_release(&e4b);
    return bit;
}

s32 ext4_mb_fragment_order_of(super_block* sb, u32 len) { return mb_fragment_size_order(sb, len); }

// Searches that succeeded under criterion cr, and power-of-two hits (cr 5).
u64 ext4_mb_criterion_hits(super_block* sb, int cr) {
    ext4_mb_state* mb = MB(sb);
    return cr < MB_CRITERIA ? mb->s_bal_cX_hits[cr] : (u64)atomic_read(&mb->s_bal_2orders);
}
#endif

// ---- groups added by an online resize ----

// Room in the first level for the meta_group_info arrays of ngroups
// groups; readers may still walk the old first level, so it goes after
// a grace period.
int ext4_mb_grow_group_info(super_block* sb, u32 ngroups) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb) return -EROFS;
    // Counted in arrays of one descriptor block each and rounded up: with 64 descriptors per
    // block, 130 groups need 3.
    u32 need = (ngroups + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits;
    if (need <= mb->group_info_size) return 0;
    // Sizes are powers of two, so growing by a few groups at a time seldom needs a new first
    // level.
    u32 size = 1;
    while (size < need) size <<= 1;
    auto*** arr = (ext4_mb_group_state***)kvzalloc(sizeof(void*) * size, GFP_NOFS);
    if (!arr) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
        return -ENOMEM;
    }
    ext4_mb_group_state*** old = mb->group_info;
    // Only the pointers are copied; the arrays and records they lead to are shared by the old and
    // the new first level and stay where they are.
    if (old) memcpy(arr, old, sizeof(void*) * mb->group_info_size);
    rcu_assign_pointer(mb->group_info, arr);
    // Raised after the new first level is in place, as readers check their index against this
    // number.
    mb->group_info_size = size;
    if (old) {
        // A reader may have fetched the old pointer just before the switch; after the grace period
        // none is left and the memory can go.
        synchronize_rcu();
        kvfree(old);
    }
    return 0;
}

// The allocator's record of a new group whose descriptor gd is in place;
// the group joins allocation when the volume's group count includes it.
int ext4_mb_add_new_group(super_block* sb, u32 group, ext4_group_desc* gd) {
    ext4_mb_state* mb = EXT4_SB(sb)->s_mb;
    // Room in the first level must have been made with ext4_mb_grow_group_info beforehand; this
    // function adds none.
    if (!mb || group >= mb->group_info_size * EXT4_SB(sb)->s_desc_per_block) return -EINVAL;
    mutex_lock(&mb->alloc_lock);
    // An existing record is kept, so a repeated call for the same group does not replace one that
    // is in use.
    int err = ext4_group_record(mb, EXT4_SB(sb), group) ? 0 : ext4_mb_add_group_info(sb, group, gd);
    if (!err && group >= mb->ngroups) mb->ngroups = group + 1;
    mutex_unlock(&mb->alloc_lock);
    return err;
}

// Blocks past the end of the last group become free clusters of it at
// once: the bitmap bits that padded it are cleared on disk and in the buddy.
int ext4_group_add_blocks(handle_t* h, super_block* sb, u64 block, u32 count) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    ext4_mb_state* mb = sbi->s_mb;
    if (!mb) return -EROFS;
    u32 group;
    s32 off;
    if (!count) return 0;
    block_to_group_cluster(sb, block, &group, &off);
    // Every cluster the range touches.
    u32 n = (u32)(((block + count - 1) >> sbi->s_cluster_bits) - (block >> sbi->s_cluster_bits)) + 1;
    // The range has to stay within the last group, since one buddy and one bitmap are changed.
    if ((u32)off + n > sbi->s_clusters_per_group) {
        ext4_warning(sb, "too many blocks added to group %u", group);
        return -EINVAL;
    }
    if (!ext4_block_range_valid(sb, nullptr, block, count)) {
        ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", (unsigned long long)block,
                   (unsigned long)count);
        return -EINVAL;
    }
    mutex_lock(&mb->alloc_lock);
    ext4_mb_loaded_group e4b;
    // Loaded before the disk bitmap is changed, so the clusters are still marked busy in the copy
    // and mb_free_blocks can add them to the buddy.
    int err = ext4_mb_buddy_load(sb, group, &e4b);
    if (!err) {
        u32 changed = 0;
        err = ext4_mb_mark_context(h, sb, false, group, (u32)off, n, 1, &changed);
        // An error with nothing changed ends here; clusters that were free
        // already are not counted again.
        if (!err || changed) {
            if (changed < n) ext4_error(sb, "bit already cleared in group %u", group);
            ext4_group_lock(sb, group);
            e4b.bd_info->bb_state &= ~MB_TRIMMED;
            mb_free_blocks(nullptr, &e4b, (u32)off, n);
            ext4_group_unlock(sb, group);
            // Only clusters whose bit was really cleared are new free space.
            ext4_counters_add(sb, changed, 0, 0);
        }
        ext4_mb_buddy_release(&e4b);
    }
    mutex_unlock(&mb->alloc_lock);
    return err;
}

// ---- fast-commit replay: bitmaps marked directly, one block at a time ----

// Blocks [block, block + len) used (state) or free in the on-disk bitmaps,
// their descriptors and flex counters, written at once.
void ext4_mb_mark_bb(super_block* sb, u64 block, u32 len, bool state) {
    while (len > 0) {
        u32 group;
        s32 off;
        block_to_group_cluster(sb, block, &group, &off);
        ext4_mount_info* sbi = EXT4_SB(sb);
        u32 in_group = (u32)((block - ext4_first_data_block(sb)) % sbi->s_blocks_per_group);
        // Cut at the end of the group, because each group has its own bitmap and descriptor. Each
        // pass shortens len by what was handled.
        u32 this_len = min(len, sbi->s_blocks_per_group - in_group);
        if (!ext4_block_range_valid(sb, nullptr, block, this_len)) {
            ext4_error(sb, "Marking blocks in system zone - Block = %llu, len = %u", (unsigned long long)block,
                       this_len);
            return;
        }
        // Every cluster the blocks touch, also a partial one at either end.
        u32 clusters = (u32)(b2c(sb, block + this_len - 1) - b2c(sb, block) + 1);
        // No handle, because nothing is journalled during a replay. The flags count only real
        // changes, so marking a block again leaves the counts alone, and they write the buffers
        // out at once.
        if (ext4_mb_mark_context(nullptr, sb, state, group, (u32)off, clusters, 1 | 2, nullptr)) return;
        block += this_len;
        len -= this_len;
    }
}

// The allocator while a fast commit is replayed: the first free block from
// the goal on that the replay does not keep for the blocks it names.
u64 ext4_mb_replay_new_blocks(ext4_alloc_request* ar, int* errp) {
    super_block* sb = ar->inode->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u64 goal = ar->goal;
    u64 first = sbi->s_es->s_first_data_block.get();
    // An unusable goal falls back to the first data block instead of failing the request.
    if (goal < first || goal >= ext4_sb_blocks_count(sbi->s_es)) goal = first;
    ar->len = 0;
    u32 group;
    s32 c;
    block_to_group_cluster(sb, goal, &group, &c);
    // One turn through all groups, starting at the goal's cluster; later groups are scanned from
    // cluster 0. In the goal's group the clusters before the goal are not visited.
    for (u32 k = 0; k < sbi->s_groups_count; k++, c = 0, group = (group + 1) % sbi->s_groups_count) {
        buffer_head* bh = ext4_block_bitmap_read_sync(sb, group);
        if (IS_ERR(bh)) {
            *errp = (int)PTR_ERR(bh);
            ext4_warning(sb, "Failed to read block bitmap\n");
            return 0;
        }
        u32 n = ext4_group_cluster_count(sb, group);
        for (u32 b = (u32)c; b < n; b++) {
            if (mb_test_bit((const u8*)bh->b_bytes, b)) continue;
            u64 block = group_cluster_block(sb, group, (s32)b);
            // Free in the bitmap is not enough: a block that the log still names will be claimed
            // later in the replay, and handing it out now would give it two owners.
            if (ext4_fc_region_excluded(sb, block)) continue;
            // Released before marking, since ext4_mb_mark_bb reads the same bitmap through its own
            // reference.
            __brelse(bh);
            ext4_mb_mark_bb(sb, block, 1, true);
            ar->len = 1;
            *errp = 0;
            return block;
        }
        __brelse(bh);
    }
    *errp = -ENOSPC;
    return 0;
}

// Whether the group's inode bitmap was found damaged (or the group has no
// record at all).
// The group's allocation semaphore: inode allocation changes the unused
// inode-table count under it shared, table zeroing holds it exclusive.
rw_semaphore* ext4_group_alloc_sem(super_block* sb, u32 group) {
    // Null for a group without a record; the caller has to check before taking the semaphore.
    ext4_mb_group_state* grp = group_info(sb, group);
    return grp ? &grp->alloc_sem : nullptr;
}

bool ext4_group_bbitmap_bad(super_block* sb, u32 group) {
    ext4_mb_group_state* grp = group_info(sb, group);
    // A group without a record counts as bad, so callers stay away from it. The atomic load pairs
    // with the atomic or in ext4_group_flag_bitmap_bad and needs no group lock.
    return !grp || (__atomic_load_n(&grp->bb_state, __ATOMIC_SEQ_CST) & MB_BBITMAP_CORRUPT);
}

bool ext4_group_ibitmap_bad(super_block* sb, u32 group) {
    ext4_mb_group_state* grp = group_info(sb, group);
    // The two marks are independent: a group with a bad inode bitmap can still serve block
    // allocations.
    return !grp || (__atomic_load_n(&grp->bb_state, __ATOMIC_SEQ_CST) & MB_IBITMAP_CORRUPT);
}
