// The extent-status cache: per inode, a sorted tree of what is known about
// ranges of logical blocks (written, unwritten, delayed or a hole), which
// block mapping consults before the extent tree.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/timekeeping.h>
#include <orvex/string.h>

#include "ext4.h"

// Every change to an inode's range runs under i_es_lock and follows one pattern: the old entries
// of the range are cut out of the tree, then the new one is inserted and merged with its
// neighbours. Removing delayed entries also counts the reservations they held, and the caller
// settles that count after dropping the lock. If an atomic allocation fails, the lock is dropped,
// a spare is allocated that cannot fail, and the change is tried again. The pending tree shares
// the same lock. A per-mount shrinker walks the inodes with reclaimable entries and frees those
// not looked up lately.
static kmem_cache* ext4_es_cachep;
static kmem_cache* ext4_pending_cachep;

// A cluster of a bigalloc volume that is allocated and still holds delayed
// blocks: their reservation must not be charged a second time.
struct ext4_pending_entry {
    rb_tree_node rb_node;
    // Cluster number, lblk >> s_cluster_bits, and the key of the tree: a cluster has at most one
    // record, however many delayed blocks it holds.
    u32 lclu;
};

int ext4_es_startup() {
    ext4_es_cachep = kmem_cache_create("extent_status", sizeof(ext4_es_entry), 0, 0, nullptr);
    ext4_pending_cachep = kmem_cache_create("pending_reservation", sizeof(ext4_pending_entry), 0, 0, nullptr);
    return ext4_es_cachep && ext4_pending_cachep ? 0 : -ENOMEM;
}

void ext4_pending_tree_init(ext4_incore_inode* ei) { ei->i_pending_tree = RB_ROOT; }

void ext4_es_tree_init(ext4_incore_inode* ei) {
    ei->i_es_tree = RB_ROOT;
    ei->i_es_cache = nullptr;
    ei->i_es_all_nr = ei->i_es_shk_nr = 0;
    ei->i_es_shrink_lblk = 0;
    spin_lock_init(&ei->i_es_lock);
    // The node must start out linked to itself, because es_list_join and es_list_leave use
    // list_empty on it to tell whether the inode is on the mount's list.
    INIT_LIST_HEAD(&ei->i_es_list);
}

// A null node gives a null entry, so es_of(rb_next(...)) can end a walk without a separate test.
static ext4_es_entry* es_of(rb_tree_node* n) { return rb_entry_safe(n, ext4_es_entry, rb_node); }

int ext4_es_is_delayed(const ext4_es_entry* es) { return ext4_es_status(es) & EXTENT_STATUS_DELAYED; }

bool ext4_es_lookup_delayed(inode* i, u32 lblk) {
    ext4_es_entry es;
    return ext4_es_lookup(i, lblk, nullptr, &es, nullptr) && ext4_es_is_delayed(&es);
}
// A delayed entry may be the only record that a block holds data not yet given a place on disk, so
// it must never be dropped to save memory. The other kinds can be read again from the extent tree.
static bool es_reclaimable(const ext4_es_entry* es) { return !ext4_es_is_delayed(es); }

// An inode is on its mount's list while it has reclaimable entries.
static void es_list_join(ext4_mount_info* sbi, ext4_incore_inode* ei) {
    // Taken while the caller holds i_es_lock, so the order is i_es_lock first, then
    // s_es_list_lock. The shrinker meets them the other way round and therefore only tries the
    // inner lock.
    spin_lock(&sbi->s_es_list_lock);
    if (list_empty(&ei->i_es_list)) {
        list_add_tail(&ei->i_es_list, &sbi->s_es_list);
        sbi->s_es_nr_inode++;
    }
    spin_unlock(&sbi->s_es_list_lock);
}

static void es_list_leave(ext4_mount_info* sbi, ext4_incore_inode* ei) {
    spin_lock(&sbi->s_es_list_lock);
    if (!list_empty(&ei->i_es_list)) {
        list_del_init(&ei->i_es_list);
        sbi->s_es_nr_inode--;
    }
    spin_unlock(&sbi->s_es_list_lock);
}

static void ext4_es_store(ext4_es_entry* es, u32 lblk, u32 len, u64 pblk, unsigned status) {
    // The status shares a word with the physical block, in the bits from ES_SHIFT up. Masking pblk
    // keeps a value such as ~0ull, passed for delayed blocks, from spilling into the status.
    es->es_lblk = lblk;
    es->es_len = len;
    es->es_pblk = (pblk & ES_PBLK_MASK) | ((u64)status << ES_SHIFT);
}

// The entry holding lblk, else the first after it.
static ext4_es_entry* ext4_es_tree_find(rb_tree_root* root, u32 lblk) {
    // The descent ends either inside an entry or at the last one visited, which is a direct
    // neighbour of the gap holding lblk. With entries 0..3 and 10..13, a search for 6 that ends at
    // 0..3 steps on to 10..13. Callers that need a real hit must still check es_lblk, since the
    // result may start after lblk.
    rb_tree_node* n = root->rb_node;
    ext4_es_entry* es = nullptr;
    while (n) {
        es = es_of(n);
        if (lblk < es->es_lblk) {
            n = n->rb_left;
        } else if (lblk > ext4_es_end(es)) {
            n = n->rb_right;
        } else {
            return es;
        }
    }
    if (es && lblk < es->es_lblk) return es;
    if (es && lblk > ext4_es_end(es)) return es_of(rb_next(&es->rb_node));
    return nullptr;
}

static bool ext4_es_mergeable(const ext4_es_entry* a, const ext4_es_entry* b) {
    if (ext4_es_type(a) != ext4_es_type(b)) return false;
    // Added in 64 bits, as two u32 lengths could wrap and pass the test.
    if ((u64)a->es_len + b->es_len > EXT4_MAX_LBLK) {
        pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is bigger "
                "than allowed file size (%d)\n",
                a->es_len, b->es_len, (int)EXT4_MAX_LBLK);
        WARN_ON(1);
        return false;
    }
    if (a->es_lblk + a->es_len != b->es_lblk) return false;
    unsigned t = ext4_es_type(a);
    // Entries with disk blocks must also continue each other physically: 8 blocks at 5000 join a
    // follower at 5008 but not one at 5010. Holes and delayed ranges have no place on disk, so
    // being logical neighbours is enough.
    if ((t & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN)) &&
        ext4_es_pblock(a) + a->es_len != ext4_es_pblock(b))
        return false;
    return true;
}

// Does the accounting and frees the entry, but does not unlink it: the caller must have called
// rb_erase first. The status is still read here to pick the counters, so it must not change
// between insertion and this call in a way that alters es_reclaimable.
static void ext4_es_entry_drop(inode* i, ext4_es_entry* es) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    ei->i_es_all_nr--;
    sbi->s_es_all--;
    if (es_reclaimable(es)) {
        WARN_ON_ONCE(ei->i_es_shk_nr == 0);
        // The last reclaimable entry takes the inode off the shrinker's list, which mirrors the
        // join on the first one in ext4_es_tree_insert.
        if (!--ei->i_es_shk_nr) es_list_leave(sbi, ei);
        sbi->s_es_reclaimable--;
    }
    if (ei->i_es_cache == es) ei->i_es_cache = nullptr;
    kmem_cache_free(ext4_es_cachep, es);
}

// The left entry survives and es is freed, so the caller must not touch es afterwards. In
// es_try_merge_right it is es that survives.
static void es_try_merge_left(inode* i, ext4_es_entry* es) {
    ext4_es_entry* left = es_of(rb_prev(&es->rb_node));
    if (!left || !ext4_es_mergeable(left, es)) return;
    left->es_len += es->es_len;
    rb_erase(&es->rb_node, &EXT4_I(i)->i_es_tree);
    ext4_es_entry_drop(i, es);
    EXT4_I(i)->i_es_cache = left;
}

static void es_try_merge_right(inode* i, ext4_es_entry* es) {
    ext4_es_entry* right = es_of(rb_next(&es->rb_node));
    if (!right || !ext4_es_mergeable(es, right)) return;
    es->es_len += right->es_len;
    rb_erase(&right->rb_node, &EXT4_I(i)->i_es_tree);
    ext4_es_entry_drop(i, right);
}

// The range of newes must already be clear of other entries. Both neighbours of a free gap lie on
// the descent path, so a possible merge is found on the way down and needs no allocation. Filling
// 4..7 between 0..3 and 8..11 can leave the single entry 0..11.
static int ext4_es_tree_insert(inode* i, const ext4_es_entry* newes, ext4_es_entry** spare = nullptr) {
    ext4_incore_inode* ei = EXT4_I(i);
    rb_tree_node **p = &ei->i_es_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext4_es_entry* es = es_of(parent);
        if (newes->es_lblk < es->es_lblk) {
            if (ext4_es_mergeable(newes, es)) {
                // Moving the start back in place keeps the tree sorted, because nothing lies
                // between the new start and the old one. The physical start moves along with it,
                // while the status bits in the same word stay.
                es->es_lblk = newes->es_lblk;
                es->es_len += newes->es_len;
                if (ext4_es_type(es) & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN))
                    es->es_pblk = (es->es_pblk & ~ES_PBLK_MASK) | ext4_es_pblock(newes);
                ei->i_es_cache = es;
                es_try_merge_left(i, es);
                return 0;
            }
            p = &parent->rb_left;
        } else if (newes->es_lblk > ext4_es_end(es)) {
            if (ext4_es_mergeable(es, newes)) {
                es->es_len += newes->es_len;
                ei->i_es_cache = es;
                es_try_merge_right(i, es);
                return 0;
            }
            p = &parent->rb_right;
        } else {
            // The new range starts inside an existing entry, so the caller did not clear it first.
            BUG_ON(1);
        }
    }
    ext4_es_entry* es;
    // The spare is used before an atomic allocation is tried, and the caller's pointer is cleared
    // to show that the tree now owns it. A spare left over stays with the caller, who frees it.
    if (spare && *spare) {
        es = *spare;
        *spare = nullptr;
    } else {
        es = (ext4_es_entry*)kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC);
    }
    if (!es) return -ENOMEM;
    *es = *newes;
    rb_link_node(&es->rb_node, parent, p);
    rb_insert_color(&es->rb_node, &ei->i_es_tree);
    ei->i_es_all_nr++;
    EXT4_SB(i->i_sb)->s_es_all++;
    if (es_reclaimable(es)) {
        if (!ei->i_es_shk_nr++) es_list_join(EXT4_SB(i->i_sb), ei);
        EXT4_SB(i->i_sb)->s_es_reclaimable++;
    }
    ei->i_es_cache = es;
    return 0;
}

// Removes [lblk, end]; with a kind mask, an entry of another kind stops the
// removal there with -EINVAL and a copy in conflict.
// ---- pending reservations (bigalloc) ----
// Clusters are kept by number; every routine here runs under i_es_lock.

static ext4_pending_entry* pending_of(rb_tree_node* n) { return rb_entry_safe(n, ext4_pending_entry, rb_node); }

static u32 es_lclu(inode* i, u32 lblk) { return lblk >> EXT4_SB(i->i_sb)->s_cluster_bits; }

// The entry of cluster lclu, or the first one after it.
static ext4_pending_entry* ext4_pending_search(inode* i, u32 lclu) {
    rb_tree_node* n = EXT4_I(i)->i_pending_tree.rb_node;
    ext4_pending_entry* after = nullptr;
    while (n) {
        ext4_pending_entry* pr = pending_of(n);
        if (lclu < pr->lclu) {
            // The best candidate so far: each step to the left finds a smaller cluster that is
            // still above lclu.
            after = pr;
            n = n->rb_left;
        } else if (lclu > pr->lclu) {
            n = n->rb_right;
        } else {
            return pr;
        }
    }
    return after;
}

// 1 when the cluster of lblk got a pending reservation, 0 when it had one.
static int ext4_pending_insert(inode* i, u32 lblk, ext4_pending_entry** spare) {
    u32 lclu = es_lclu(i, lblk);
    rb_tree_node **p = &EXT4_I(i)->i_pending_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext4_pending_entry* pr = pending_of(parent);
        if (lclu < pr->lclu) p = &parent->rb_left;
        else if (lclu > pr->lclu) p = &parent->rb_right;
        else return 0;
    }
    ext4_pending_entry* pr;
    if (spare && *spare) {
        pr = *spare;
        *spare = nullptr;
    } else {
        pr = (ext4_pending_entry*)kmem_cache_alloc(ext4_pending_cachep, GFP_ATOMIC);
        if (!pr) return -ENOMEM;
    }
    pr->lclu = lclu;
    rb_link_node(&pr->rb_node, parent, p);
    rb_insert_color(&pr->rb_node, &EXT4_I(i)->i_pending_tree);
    return 1;
}

static void __ext4_pending_remove(inode* i, u32 lblk) {
    u32 lclu = es_lclu(i, lblk);
    ext4_pending_entry* pr = ext4_pending_search(i, lclu);
    // The search may return a later cluster, so the number has to be compared before anything is
    // removed.
    if (!pr || pr->lclu != lclu) return;
    rb_erase(&pr->rb_node, &EXT4_I(i)->i_pending_tree);
    kmem_cache_free(ext4_pending_cachep, pr);
}

static bool __ext4_pending_present(inode* i, u32 lblk) {
    u32 lclu = es_lclu(i, lblk);
    ext4_pending_entry* pr = ext4_pending_search(i, lclu);
    return pr && pr->lclu == lclu;
}

static void ext4_pending_tree_empty(inode* i) {
    rb_tree_root* root = &EXT4_I(i)->i_pending_tree;
    while (rb_tree_node* n = rb_first(root)) {
        rb_erase(n, root);
        kmem_cache_free(ext4_pending_cachep, pending_of(n));
    }
}

// Whether an entry of the kind lies in [start, end].
static bool __ext4_es_range_has(inode* i, int (*matching)(const ext4_es_entry*), u32 start, u32 end) {
    // The first entry found may begin before start and still reach into the range. The caller
    // holds i_es_lock.
    ext4_es_entry* es = ext4_es_tree_find(&EXT4_I(i)->i_es_tree, start);
    while (es && es->es_lblk <= end) {
        if (matching(es)) return true;
        es = es_of(rb_next(&es->rb_node));
    }
    return false;
}

// Blocks of [start, start + len) became allocated: a cluster at either end
// that still holds delayed blocks outside the range keeps a pending
// reservation, one that no longer does loses it. The number added.
static int ext4_pending_revise(inode* i, u32 start, u32 len, ext4_pending_entry** spare) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    u32 end = start + len - 1;
    // Widened to whole clusters: with 16 blocks per cluster, start 20 and len 30 give end 49,
    // first 16 and last 63. Only 16..19 and 50..63 are then searched for delayed blocks. When
    // start is already aligned no search is made, so start - 1 cannot wrap at block 0.
    u32 first = start & ~(sbi->s_cluster_ratio - 1), last = end | (sbi->s_cluster_ratio - 1);
    int added = 0, ret;
    bool left = first != start && __ext4_es_range_has(i, ext4_es_is_delayed, first, start - 1);
    bool right = last != end && __ext4_es_range_has(i, ext4_es_is_delayed, end + 1, last);
    // Both ends share one cluster and so one record. Treating them separately could let the right
    // end remove what the left end had just inserted.
    if (es_lclu(i, start) == es_lclu(i, end)) {
        if (left || right) {
            if ((ret = ext4_pending_insert(i, first, spare)) < 0) return ret;
            added += ret;
        } else {
            __ext4_pending_remove(i, first);
        }
        return added;
    }
    if (left) {
        if ((ret = ext4_pending_insert(i, first, spare)) < 0) return ret;
        added += ret;
    } else {
        __ext4_pending_remove(i, first);
    }
    if (right) {
        if ((ret = ext4_pending_insert(i, last, spare)) < 0) return ret;
        added += ret;
    } else {
        __ext4_pending_remove(i, last);
    }
    return added;
}

// What a removal of delayed blocks gives back: the blocks, or on bigalloc
// the clusters they alone needed.
struct ext4_es_reserved_count {
    bool active;
    bool seen;     // a delayed block was removed
    bool partial;  // lclu has removed delayed blocks not yet counted
    u32 first, last;
    // The cluster meant by partial. It is held back because a later removed entry may still fall
    // into the same cluster, which must count once.
    u32 lclu;
    int ndelayed;
};

// Called for each removed delayed piece in ascending order. With 4 blocks per cluster, removing
// 2..10 counts cluster 0 at its filled end, then cluster 1 as a whole, and leaves cluster 2 as
// partial with blocks 8..10. The release step adds that last one, for a total of 3.
static void ext4_es_count_reserved(inode* i, u32 lblk, u32 len, ext4_es_reserved_count* rc) {
    if (WARN_ON_ONCE((int)len <= 0)) return;
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    if (!rc->seen) {
        rc->first = lblk;
        rc->seen = true;
    }
    rc->last = lblk + len - 1;
    if (sbi->s_cluster_ratio == 1) {
        rc->ndelayed += (int)len;
        return;
    }
    u32 b = lblk, end = lblk + len - 1;
    // The new piece starts in a later cluster, so the one held back can get no more blocks and is
    // counted now.
    if (rc->partial && rc->lclu != es_lclu(i, b)) {
        rc->ndelayed++;
        rc->partial = false;
    }
    u32 fill = b | (sbi->s_cluster_ratio - 1);
    // The piece starts mid-cluster and reaches the cluster's end. Counting it here also settles a
    // partial count for the same cluster, so that one is not added again.
    if ((b & (sbi->s_cluster_ratio - 1)) && end >= fill) {
        rc->ndelayed++;
        rc->partial = false;
        b = fill + 1;
    }
    if (b <= end && b + sbi->s_cluster_ratio - 1 <= end) {
        u32 n = (end - b + 1) >> sbi->s_cluster_bits;
        rc->ndelayed += (int)n;
        b += n << sbi->s_cluster_bits;
    }
    if (!rc->partial && b <= end) {
        rc->partial = true;
        rc->lclu = es_lclu(i, b);
    }
}

// After the removal of [lblk, end]: clusters at the ends that still hold
// delayed blocks keep their reservation, allocated clusters in between
// (with a pending reservation) had theirs used already.
static int ext4_es_reserved_release(inode* i, u32 lblk, u32 end, ext4_es_reserved_count* rc) {
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    if (!rc->active || sbi->s_cluster_ratio == 1) return rc->ndelayed;
    // No further piece can follow, so the cluster still held back is counted.
    if (rc->partial) rc->ndelayed++;
    if (!rc->ndelayed) return 0;
    u32 mask = sbi->s_cluster_ratio - 1;
    u32 first_lclu = es_lclu(i, rc->first), last_lclu = es_lclu(i, rc->last);
    bool left_del = rc->first > (rc->first & ~mask) &&
                    __ext4_es_range_has(i, ext4_es_is_delayed, rc->first & ~mask, min(lblk, rc->first) - 1);
    if (left_del) rc->ndelayed--;
    bool right_del = false;
    // When all removed blocks lie in one cluster, it may be taken off only once. Removing 5..6
    // from delayed 4..7 with 4 blocks per cluster counts 1, and block 4 already brings that to 0;
    // finding block 7 as well would make it -1.
    if ((!left_del || first_lclu != last_lclu) && (rc->last | mask) > end &&
        __ext4_es_range_has(i, ext4_es_is_delayed, max(end, rc->last) + 1, rc->last | mask)) {
        rc->ndelayed--;
        right_del = true;
    }
    bool count_pending;
    // Narrows the span to clusters that have no delayed block left. Only their pending records may
    // go, since a cluster with remaining delayed blocks still needs its record.
    if (first_lclu == last_lclu) {
        count_pending = !left_del && !right_del;
    } else {
        if (left_del) first_lclu++;
        if (right_del) last_lclu--;
        count_pending = first_lclu <= last_lclu;
    }
    if (count_pending) {
        ext4_pending_entry* pr = ext4_pending_search(i, first_lclu);
        while (pr && pr->lclu <= last_lclu) {
            ext4_pending_entry* next = pending_of(rb_next(&pr->rb_node));
            rc->ndelayed--;
            rb_erase(&pr->rb_node, &EXT4_I(i)->i_pending_tree);
            kmem_cache_free(ext4_pending_cachep, pr);
            pr = next;
        }
    }
    // The result is added to an unsigned counter, where a negative value would turn into a huge
    // release.
    return rc->ndelayed > 0 ? rc->ndelayed : 0;
}

static int ext4_es_tree_remove_range(inode* i, u32 lblk, u32 end, unsigned mask, ext4_es_entry* conflict,
                                     ext4_es_reserved_count* rc, ext4_es_entry** spare);

// Removes [lblk, end]; with a kind mask, an entry of another kind stops the
// removal there with -EINVAL and a copy in conflict. *delayed gets the
// reservations the removed delayed blocks held: blocks, or on bigalloc
// clusters no other delayed block or pending reservation still needs.
// A delayed entry that had to be cut in two without memory for its tail
// stays whole and stops the removal with -ENOMEM (what was removed before
// it counts): the caller retries with a preallocated entry in *spare.
static int ext4_es_tree_remove(inode* i, u32 lblk, u32 end, unsigned mask, ext4_es_entry* conflict,
                               u32* delayed = nullptr, ext4_es_entry** spare = nullptr) {
    ext4_es_reserved_count rc = {};
    // Reservations exist only with delayed allocation, and counting is pointless when the caller
    // did not ask for it.
    rc.active = delayed && test_opt(i->i_sb, EXT4_MOUNT_DELALLOC);
    int err = ext4_es_tree_remove_range(i, lblk, end, mask, conflict, &rc, spare);
    if (delayed && err != -EINVAL) *delayed += ext4_es_reserved_release(i, lblk, end, &rc);
    return err;
}

static int ext4_es_tree_remove_range(inode* i, u32 lblk, u32 end, unsigned mask, ext4_es_entry* conflict,
                                     ext4_es_reserved_count* rc, ext4_es_entry** spare) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_entry* es = ext4_es_tree_find(&ei->i_es_tree, lblk);
    if (!es || es->es_lblk > end) return 0;
    bool first = true;
    while (es && es->es_lblk <= end) {
        // Entries before the conflicting one are already gone at this point. The cache merely
        // knows less, so callers need not restore them.
        if (mask && !(ext4_es_type(es) & mask)) {
            if (conflict) *conflict = *es;
            return -EINVAL;
        }
        if (first) {
            ei->i_es_cache = nullptr;
            first = false;
        }
        u32 es_end = ext4_es_end(es);
        unsigned status = ext4_es_status(es);
        bool written = ext4_es_type(es) & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN);
        // The part of this entry that is removed: entry 10..19 and range 15..30 give 19 - 15 + 1 =
        // 5 blocks.
        u32 overlap = min(es_end, end) - max(es->es_lblk, lblk) + 1;
        if (es->es_lblk < lblk && es_end > end) {
            // Cut in two: the head stays, the tail goes back in.
            ext4_es_entry tail;
            // The tail's place on disk moves on by the distance from the entry's start. Cutting
            // 120..129 out of 100..199 at block 5000 leaves a head of 20 blocks and a tail of 70
            // that starts at 130 and block 5030.
            u64 pblk = written ? ext4_es_pblock(es) + (end + 1 - es->es_lblk) : 0x7FDEADBEEFull;
            ext4_es_store(&tail, end + 1, es_end - end, pblk, status);
            // The head must shrink before the tail goes in; at its old length it would still cover
            // end + 1 and the insert would run into its BUG_ON.
            es->es_len = lblk - es->es_lblk;
            int err = ext4_es_tree_insert(i, &tail, spare);
            // For other kinds a lost tail is only lost knowledge, and the removal still succeeds.
            // A lost delayed tail would be lost data, so the old length is put back. As this entry
            // spans the whole range, nothing else has been changed.
            if (err && ext4_es_is_delayed(es)) {
                es->es_len = es_end - es->es_lblk + 1;
                return err;
            }
            if (rc->active && ext4_es_is_delayed(es)) ext4_es_count_reserved(i, lblk, overlap, rc);
            return 0;
        }
        if (rc->active && ext4_es_is_delayed(es)) ext4_es_count_reserved(i, max(es->es_lblk, lblk), overlap, rc);
        // Fetched before the entry can be freed below.
        ext4_es_entry* next = es_of(rb_next(&es->rb_node));
        if (es->es_lblk < lblk) {
            es->es_len = lblk - es->es_lblk;
        } else if (es_end > end) {
            // The entry loses its front: 10..19 with end 12 gives cut 3, so it now starts at 13
            // with 7 blocks, 3 further on disk. The new start lies inside the old range, so the
            // tree stays sorted without relinking.
            u32 cut = end + 1 - es->es_lblk;
            if (written) es->es_pblk += cut;
            es->es_lblk = end + 1;
            es->es_len -= cut;
            return 0;
        } else {
            rb_erase(&es->rb_node, &ei->i_es_tree);
            ext4_es_entry_drop(i, es);
        }
        es = next;
    }
    return 0;
}

// Allocated blocks replace what the cache knew; delayed blocks among them
// use up their reservations.
// Entries and pending records a change under the lock may need, taken
// beforehand without failing: the change is retried with them after an
// atomic allocation failed.
static ext4_es_entry* ext4_es_entry_alloc_nofail() {
    // May sleep, so it must be called without i_es_lock held. GFP_NOFS keeps memory reclaim from
    // calling back into the filesystem.
    return (ext4_es_entry*)kmem_cache_alloc(ext4_es_cachep, GFP_NOFS | __GFP_NOFAIL);
}

static ext4_pending_entry* ext4_pending_alloc_nofail() {
    return (ext4_pending_entry*)kmem_cache_alloc(ext4_pending_cachep, GFP_NOFS | __GFP_NOFAIL);
}

static void ext4_es_spares_free(ext4_es_entry* es, ext4_pending_entry* pr) {
    if (es) kmem_cache_free(ext4_es_cachep, es);
    if (pr) kmem_cache_free(ext4_pending_cachep, pr);
}

void ext4_es_insert(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status, bool delalloc_reserve_used) {
    // With EXT4_FC_REPLAY set nothing is stored, and ext4_es_lookup likewise reports nothing
    // found.
    if (EXT4_SB(i->i_sb)->s_mount_state & EXT4_FC_REPLAY) return;
    if (!len) return;
    // Delayed ranges go through ext4_es_insert_delayed, which replaces only holes and reports
    // failure to its caller.
    WARN_ON_ONCE(status & EXTENT_STATUS_DELAYED);
    ext4_incore_inode* ei = EXT4_I(i);
    bool revise = EXT4_SB(i->i_sb)->s_cluster_ratio > 1 && test_opt(i->i_sb, EXT4_MOUNT_DELALLOC) &&
                  (status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN));
    ext4_es_entry newes;
    ext4_es_store(&newes, lblk, len, pblk, status);
    ext4_es_entry* spare = nullptr;
    ext4_pending_entry* pspare = nullptr;
    int reserved;
    for (;;) {
        u32 delayed = 0;
        int err, pending = 0;
        spin_lock(&ei->i_es_lock);
        err = ext4_es_tree_remove(i, lblk, lblk + len - 1, 0, nullptr, &delayed, &spare);
        if (!err) {
            ext4_es_tree_insert(i, &newes, &spare);  // without memory the cache simply lacks it
            if (revise) {
                pending = ext4_pending_revise(i, lblk, len, &pspare);
                if (pending < 0) err = pending;
            }
        }
        // ext4_es_lookup hands this number out under the same lock, so a caller can notice that
        // the mapping may have changed since. ext4_es_cache_extent leaves it alone, as it never
        // replaces one kind of entry by another.
        ei->i_es_seq++;
        spin_unlock(&ei->i_es_lock);
        // Ensures that a cluster is charged once. With 4 blocks per cluster and 4..7 delayed,
        // writing 4..5 releases nothing, as 6..7 still need the cluster, but adds a pending
        // record: 1 in total. Writing 6..7 later counts 1 and takes 1 off for that record: 0.
        reserved = (int)delayed + (pending > 0 ? pending : 0);
        if (err != -ENOMEM) break;
        // Settled before the next pass, because delayed starts again from 0 there.
        if (reserved > 0) ext4_da_update_reserve_space(i, (u32)reserved, delalloc_reserve_used);
        if (!spare) spare = ext4_es_entry_alloc_nofail();
        if (revise && !pspare) pspare = ext4_pending_alloc_nofail();
    }
    if (reserved > 0) ext4_da_update_reserve_space(i, (u32)reserved, delalloc_reserve_used);
    ext4_es_spares_free(spare, pspare);
}

// [lblk, lblk+len) holds data without disk blocks; the caller has reserved
// its clusters. Only holes may be replaced.
// On bigalloc, a first or last cluster that is allocated already gets a
// pending reservation for the delayed blocks put into it.
int ext4_es_insert_delayed(inode* i, u32 lblk, u32 len, bool first_allocated, bool last_allocated) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!len) return 0;
    // When both ends fall into one cluster, first_allocated alone describes it.
    if (es_lclu(i, lblk) == es_lclu(i, lblk + len - 1)) WARN_ON_ONCE(last_allocated);
    ext4_es_entry* spare = ext4_es_entry_alloc_nofail();
    ext4_pending_entry* pspare = first_allocated || last_allocated ? ext4_pending_alloc_nofail() : nullptr;
    ext4_es_entry newes;
    ext4_es_store(&newes, lblk, len, ~0ull, EXTENT_STATUS_DELAYED);
    int err;
    for (;;) {
        spin_lock(&ei->i_es_lock);
        // The mask lets only holes go; a written, unwritten or already delayed entry in the range
        // ends the call with -EINVAL.
        err = ext4_es_tree_remove(i, lblk, lblk + len - 1, EXTENT_STATUS_HOLE, nullptr, nullptr, &spare);
        // Unlike in ext4_es_insert, the result counts: the range has no disk blocks, so the extent
        // tree could not supply a missing entry.
        if (!err) err = ext4_es_tree_insert(i, &newes, &spare);
        if (!err && first_allocated) err = ext4_pending_insert(i, lblk, &pspare) < 0 ? -ENOMEM : 0;
        if (!err && last_allocated) err = ext4_pending_insert(i, lblk + len - 1, &pspare) < 0 ? -ENOMEM : 0;
        ei->i_es_seq++;
        spin_unlock(&ei->i_es_lock);
        if (err != -ENOMEM) break;
        if (!spare) spare = ext4_es_entry_alloc_nofail();
        if (!pspare) pspare = ext4_pending_alloc_nofail();
    }
    ext4_es_spares_free(spare, pspare);
    return err;
}

bool ext4_pending_present(inode* i, u32 lblk) {
    // With one block per cluster an allocated cluster has no room for further delayed blocks.
    if (EXT4_SB(i->i_sb)->s_cluster_ratio == 1) return false;
    spin_lock(&EXT4_I(i)->i_es_lock);
    bool present = __ext4_pending_present(i, lblk);
    spin_unlock(&EXT4_I(i)->i_es_lock);
    return present;
}

void ext4_pending_remove(inode* i, u32 lblk) {
    spin_lock(&EXT4_I(i)->i_es_lock);
    __ext4_pending_remove(i, lblk);
    spin_unlock(&EXT4_I(i)->i_es_lock);
}

bool ext4_es_range_has(inode* i, int (*matching)(const ext4_es_entry*), u32 start, u32 end) {
    if (WARN_ON_ONCE(end < start)) return false;
    spin_lock(&EXT4_I(i)->i_es_lock);
    bool has = __ext4_es_range_has(i, matching, start, end);
    spin_unlock(&EXT4_I(i)->i_es_lock);
    return has;
}

// Whether the cluster of lblk holds an entry of the kind.
bool ext4_es_cluster_has(inode* i, int (*matching)(const ext4_es_entry*), u32 lblk) {
    u32 mask = EXT4_SB(i->i_sb)->s_cluster_ratio - 1;
    // The whole cluster around lblk: with 16 blocks per cluster, block 37 gives 32..47.
    return ext4_es_range_has(i, matching, lblk & ~mask, lblk | mask);
}

// Adds what was read from the extent tree without overruling what the cache already holds. Entries
// of the same kind are absorbed into the new range, and one of another kind stops the call.
void ext4_es_cache_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status) {
    if (EXT4_SB(i->i_sb)->s_mount_state & EXT4_FC_REPLAY) return;
    if (!len) return;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_entry newes, conflict;
    ext4_es_store(&newes, lblk, len, pblk, status);
    u32 end = lblk + len - 1;
    spin_lock(&ei->i_es_lock);
    ext4_es_entry* es = ext4_es_tree_find(&ei->i_es_tree, lblk);
    if (es && es->es_lblk <= lblk && ext4_es_end(es) >= end) {
        if (ext4_es_type(es) == status) {
            spin_unlock(&ei->i_es_lock);
            return;
        }
        // Copied under the lock, since the entry may be freed once it is released and the message
        // below needs its values.
        conflict = *es;
        goto clash;
    }
    if (es && es->es_lblk <= end) {
        if (ext4_es_tree_remove(i, lblk, end, status, &conflict) < 0) goto clash;
    }
    ext4_es_tree_insert(i, &newes);
    spin_unlock(&ei->i_es_lock);
    return;
clash:
    spin_unlock(&ei->i_es_lock);
    // An expected clash: the extent tree shows a hole where delayed data still waits for its
    // blocks. The delayed entry stays and no warning is given.
    if (status == EXTENT_STATUS_HOLE && ext4_es_is_delayed(&conflict)) return;
    ext4_warning_inode(i, "ES cache extent failed: add [%d,%d,%llu,0x%x] conflict with existing [%d,%d,%llu,0x%x]\n",
                       lblk, len, (unsigned long long)pblk, status, conflict.es_lblk, conflict.es_len,
                       (unsigned long long)ext4_es_pblock(&conflict), ext4_es_status(&conflict));
}

// Delayed blocks removed here go without allocation: their reservations
// are given back.
void ext4_es_remove(inode* i, u32 lblk, u32 len) {
    if (EXT4_SB(i->i_sb)->s_mount_state & EXT4_FC_REPLAY) return;
    if (!len) return;
    ext4_incore_inode* ei = EXT4_I(i);
    u32 delayed = 0;
    ext4_es_entry* spare = nullptr;
    for (;;) {
        spin_lock(&ei->i_es_lock);
        // The count adds up over the passes, unlike in ext4_es_insert, and is given back once
        // after the loop, outside the lock.
        int err = ext4_es_tree_remove(i, lblk, lblk + len - 1, 0, nullptr, &delayed, &spare);
        ei->i_es_seq++;
        spin_unlock(&ei->i_es_lock);
        if (err != -ENOMEM) break;
        if (!spare) spare = ext4_es_entry_alloc_nofail();
    }
    if (spare) kmem_cache_free(ext4_es_cachep, spare);
    if (delayed) ext4_da_release_space(i, delayed);
}

int ext4_es_lookup(inode* i, u32 lblk, u32* next_lblk, ext4_es_entry* out, u64* seq) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_mount_info* sbi = EXT4_SB(i->i_sb);
    if (sbi->s_mount_state & EXT4_FC_REPLAY) return 0;
    spin_lock(&ei->i_es_lock);
    ext4_es_entry* es = ei->i_es_cache;
    if (!es || lblk < es->es_lblk || lblk > ext4_es_end(es)) {
        es = ext4_es_tree_find(&ei->i_es_tree, lblk);
        // The tree search also returns the next entry after lblk, which is no hit here.
        if (es && (lblk < es->es_lblk || lblk > ext4_es_end(es))) es = nullptr;
    }
    int found = 0;
    if (es) {
        // Earns the entry a second chance with the shrinker. It is set before the copy, so the
        // caller sees the bit too.
        es->es_pblk |= (u64)EXTENT_STATUS_REFERENCED << ES_SHIFT;
        *out = *es;
        sbi->s_es_hits++;
        found = 1;
        if (next_lblk) {
            // A next start of 0 means there is none, since an entry that follows another cannot
            // start at block 0.
            ext4_es_entry* next = es_of(rb_next(&es->rb_node));
            *next_lblk = next ? next->es_lblk : 0;
        }
        if (seq) *seq = ei->i_es_seq;
    } else {
        sbi->s_es_misses++;
    }
    spin_unlock(&ei->i_es_lock);
    return found;
}

void ext4_es_find_range(inode* i, int (*matching)(const ext4_es_entry*), u32 lblk, u32 end, ext4_es_entry* out) {
    // A length of 0 tells the caller that nothing matched. A match is copied whole, so it may
    // begin before lblk or end after the range's end.
    out->es_lblk = out->es_len = 0;
    out->es_pblk = 0;
    if (WARN_ON_ONCE(end < lblk)) return;
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_es_lock);
    ext4_es_entry* es = ei->i_es_cache;
    if (!es || lblk < es->es_lblk || lblk > ext4_es_end(es)) es = ext4_es_tree_find(&ei->i_es_tree, lblk);
    while (es && es->es_lblk <= end) {
        if (matching(es)) {
            *out = *es;
            ei->i_es_cache = es;
            break;
        }
        es = es_of(rb_next(&es->rb_node));
    }
    spin_unlock(&ei->i_es_lock);
}

void ext4_es_forget_reclaimable(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_es_lock);
    ext4_pending_tree_empty(i);
    ei->i_es_cache = nullptr;
    rb_tree_node* n = rb_first(&ei->i_es_tree);
    while (n) {
        ext4_es_entry* es = es_of(n);
        // The step forward comes first, as the entry may be freed below.
        n = rb_next(n);
        if (es_reclaimable(es)) {
            rb_erase(&es->rb_node, &ei->i_es_tree);
            ext4_es_entry_drop(i, es);
        }
    }
    // The inode can no longer count as precached once its reclaimable entries are gone.
    ext4_clear_inode_state(i, EXT4_STATE_EXT_PRECACHED);
    spin_unlock(&ei->i_es_lock);
}

// ---- the shrinker ----

// Reclaims from the cursor on: referenced entries get a second chance,
// delayed ones stay. False when the budget ran out first.
static bool ext4_es_reclaim_range(inode* i, u32 end, unsigned* budget, unsigned* freed) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_entry* es = ext4_es_tree_find(&ei->i_es_tree, ei->i_es_shrink_lblk);
    while (es) {
        // Each entry looked at costs one unit, delayed and referenced ones included, so the time
        // under the lock is bounded even if nothing can be freed. The cursor keeps the place for
        // the next scan.
        if (!*budget) {
            ei->i_es_shrink_lblk = es->es_lblk;
            return false;
        }
        if (es->es_lblk > end) {
            ei->i_es_shrink_lblk = end + 1;
            return true;
        }
        (*budget)--;
        ext4_es_entry* next = es_of(rb_next(&es->rb_node));
        if (!ext4_es_is_delayed(es)) {
            if (ext4_es_status(es) & EXTENT_STATUS_REFERENCED) {
                // A referenced entry only loses its mark now. It is freed on a later visit unless
                // a lookup has set the mark again by then.
                es->es_pblk &= ~((u64)EXTENT_STATUS_REFERENCED << ES_SHIFT);
            } else {
                rb_erase(&es->rb_node, &ei->i_es_tree);
                ext4_es_entry_drop(i, es);
                (*freed)++;
            }
        }
        es = next;
    }
    ei->i_es_shrink_lblk = 0;
    return true;
}

static unsigned es_reclaim_extents(ext4_incore_inode* ei, unsigned* budget) {
    inode* i = &ei->vfs_inode;
    unsigned freed = 0;
    if (!ei->i_es_shk_nr) return 0;
    static DEFINE_RATELIMIT_STATE(precached_rs, 5 * HZ, 10);
    // The rate limit affects only the warning, with at most 10 in 5 seconds; the entries are
    // reclaimed either way.
    if (ext4_test_inode_state(i, EXT4_STATE_EXT_PRECACHED) && __ratelimit(&precached_rs))
        ext4_warning_inode(i, "forced shrink of precached extents");
    u32 start = ei->i_es_shrink_lblk;
    // Goes round the tree once. With the cursor at 500, the first run covers 500 to the end and
    // the second 0..499. If the budget runs out in the first, the second is skipped and the cursor
    // stays where it stopped.
    if (ext4_es_reclaim_range(i, EXT4_MAX_LBLK, budget, &freed) && start) {
        ei->i_es_shrink_lblk = 0;
        ext4_es_reclaim_range(i, start - 1, budget, &freed);
    }
    ei->i_es_cache = nullptr;
    return freed;
}

static unsigned ext4_es_shrink_count(shrinker* s, shrink_control*) {
    auto* sbi = (ext4_mount_info*)s->private_data;
    // A negative counter is reported as 0, because converted to unsigned it would look like a huge
    // number of objects.
    return (unsigned)(sbi->s_es_reclaimable > 0 ? sbi->s_es_reclaimable : 0);
}

static unsigned ext4_es_shrink_scan(shrinker* s, shrink_control* sc) {
    auto* sbi = (ext4_mount_info*)s->private_data;
    u64 t0 = sched_clock();
    unsigned budget = sc->nr_to_scan, freed = 0;
    bool again = false;
    for (int pass = 0; pass < 2; pass++) {
        unsigned skipped = 0;
        spin_lock(&sbi->s_es_list_lock);
        // The length is taken once, as the list is rotated rather than used up and would otherwise
        // never end while budget remains.
        for (u32 n = sbi->s_es_nr_inode; n && budget && !list_empty(&sbi->s_es_list); n--) {
            auto* ei = list_first_entry(&sbi->s_es_list, ext4_incore_inode, i_es_list);
            // Moved to the tail before it is scanned, so that the next call starts with other
            // inodes.
            list_move_tail(&ei->i_es_list, &sbi->s_es_list);
            // Precached inodes are spared in the first pass and touched only if that pass frees
            // nothing.
            if (!pass && ext4_test_inode_state(&ei->vfs_inode, EXT4_STATE_EXT_PRECACHED)) {
                skipped++;
                continue;
            }
            // Waiting here could deadlock: the holder of i_es_lock may itself be waiting for
            // s_es_list_lock in es_list_join or es_list_leave. A busy inode is passed over.
            if (!spin_trylock(&ei->i_es_lock)) continue;
            // The inode may leave the list while its entries go.
            spin_unlock(&sbi->s_es_list_lock);
            freed += es_reclaim_extents(ei, &budget);
            spin_unlock(&ei->i_es_lock);
            spin_lock(&sbi->s_es_list_lock);
        }
        spin_unlock(&sbi->s_es_list_lock);
        again = !freed && skipped && !pass;
        if (!again) break;
    }
    u64 t = sched_clock() - t0;
    // A moving average in which the new scan weighs one quarter: 800 ns before and 1200 ns now
    // give (1200 + 2400) / 4 = 900. The first scan is taken as it is.
    sbi->s_es_avg_scan_ns = sbi->s_es_avg_scan_ns ? (t + 3 * sbi->s_es_avg_scan_ns) / 4 : t;
    if (t > sbi->s_es_max_scan_ns) sbi->s_es_max_scan_ns = t;
    sbi->s_es_avg_shrunk = sbi->s_es_avg_shrunk ? (freed + 3 * sbi->s_es_avg_shrunk) / 4 : freed;
    sc->nr_scanned = sc->nr_to_scan - budget;
    return freed;
}

int ext4_es_shrinker_register(ext4_mount_info* sbi) {
    INIT_LIST_HEAD(&sbi->s_es_list);
    sbi->s_es_nr_inode = 0;
    spin_lock_init(&sbi->s_es_list_lock);
    sbi->s_es_avg_scan_ns = sbi->s_es_max_scan_ns = 0;
    sbi->s_es_avg_shrunk = 0;
    sbi->s_es_shrinker = shrinker_alloc(0, "ext4-es:%s", sbi->s_sb->s_id);
    if (!sbi->s_es_shrinker) return -ENOMEM;
    sbi->s_es_shrinker->count_objects = ext4_es_shrink_count;
    sbi->s_es_shrinker->scan_objects = ext4_es_shrink_scan;
    sbi->s_es_shrinker->private_data = sbi;
    // Comes last, since the callbacks may run from here on and need the list, its lock and
    // private_data in place.
    shrinker_register(sbi->s_es_shrinker);
    return 0;
}

void ext4_es_shrinker_unregister(ext4_mount_info* sbi) {
    if (sbi->s_es_shrinker) shrinker_free(sbi->s_es_shrinker);
    // Cleared so that a second call does nothing.
    sbi->s_es_shrinker = nullptr;
}

// The "es_shrinker_info" text.
void ext4_es_stats_show(seq_file* m, super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    seq_printf(m, "stats:\n  %lld objects\n  %lld reclaimable objects\n", (long long)sbi->s_es_all,
               (long long)sbi->s_es_reclaimable);
    seq_printf(m, "  %lld/%lld cache hits/misses\n", (long long)sbi->s_es_hits, (long long)sbi->s_es_misses);
    ext4_incore_inode* max = nullptr;
    spin_lock(&sbi->s_es_list_lock);
    u32 nr = sbi->s_es_nr_inode;
    ext4_incore_inode* ei;
    list_for_each_entry(ei, &sbi->s_es_list, i_es_list) {
        if (!max || ei->i_es_all_nr > max->i_es_all_nr) max = ei;
    }
    // The values are copied while the list lock is held, as the inode may leave the list and go
    // away once it is dropped.
    u64 ino = max ? max->vfs_inode.i_number : 0;
    u32 all = max ? max->i_es_all_nr : 0, shk = max ? max->i_es_shk_nr : 0;
    spin_unlock(&sbi->s_es_list_lock);
    if (nr) seq_printf(m, "  %d inodes on list\n", (int)nr);
    seq_printf(m, "average:\n  %llu us scan time\n", (unsigned long long)(sbi->s_es_avg_scan_ns / 1000));
    seq_printf(m, "  %lu shrunk objects\n", sbi->s_es_avg_shrunk);
    if (nr)
        seq_printf(m, "maximum:\n  %llu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n",
                   (unsigned long long)ino, all, shk, (unsigned long long)(sbi->s_es_max_scan_ns / 1000));
}

#ifdef CONFIG_KTEST
unsigned ext4_es_shrink_for_test(super_block* sb, unsigned n) {
    // Runs a scan directly with a budget of n entries, without waiting for memory pressure.
    shrink_control sc = {GFP_KERNEL, 0, n, 0};
    return ext4_es_shrink_scan(EXT4_SB(sb)->s_es_shrinker, &sc);
}
#endif
