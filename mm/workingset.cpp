// Working-set detection: a folio evicted from the page cache leaves a
// shadow entry recording when it left (the node's clock of evictions and
// activations, or its generation under the generational engine); a folio
// that comes back soon after was in use and is activated at once.
#include <orvex/fs.h>
#include <orvex/list_lru.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>

#include "mm_internal.h"
#include "vmscan.h"

// Stamps a folio at eviction with a small value and, when the folio returns, compares that stamp
// with the present to decide whether it left too early. Eviction packs the stamp and refault
// unpacks it through the same helpers, so both sides must agree on the bit layout and on
// bucket_order, which workingset_init sets. The classic engine measures distance on the shared
// nonresident_age counter, while the generational one compares sequence numbers and keeps eviction
// and refault counts per tier. A second part lists index nodes that hold nothing but shadows and
// lets a shrinker delete the surplus.
#define WORKINGSET_SHIFT 1
#define EVICTION_SHIFT 2
#define EVICTION_MASK_FILE 0x3ffffffful
#define EVICTION_MASK_ANON 0x1fffffful

// Right shift applied to the clock before it is stored; eviction and the recency test must use the
// same value for a type.
static unsigned bucket_order[LRU_TYPES];  // anonymous, file

static unsigned long eviction_mask(int type) { return type ? EVICTION_MASK_FILE : EVICTION_MASK_ANON; }

// Bit 0 holds the workingset flag and the stamp sits above it, cut to 30 bits for file and 25 for
// anonymous folios. Higher bits are lost, so readers have to compare modulo that width.
static void* pack_shadow(unsigned long eviction, int type, bool workingset) {
    eviction &= eviction_mask(type);
    return xa_mk_value((eviction << 1) | (workingset ? 1 : 0));
}

static void unpack_shadow(void* shadow, unsigned long* eviction, bool* workingset) {
    unsigned long v = xa_to_value(shadow);
    *workingset = v & 1;
    *eviction = v >> 1;
}

static int refs_tier(int refs, bool workingset) {
    if (workingset) return MAX_NR_TIERS - 1;
    return refs <= 1 ? 0 : refs == 2 ? 1 : 2;
}

void workingset_age_nonresident(node_lru* lru, unsigned long pages) {
    __atomic_add_fetch(&lru->nonresident_age, (long)pages, __ATOMIC_RELAXED);
}

void workingset_activation(folio* f) {
    // The generational engine stamps shadows from min_seq, so this clock is not advanced for it.
    if (lru_gen_on()) return;
    workingset_age_nonresident(&node_lru_lists, folio_nr_pages(f));
}

void* workingset_eviction_value(folio* f) {
    node_lru* lru = &node_lru_lists;
    int type = folio_lru_type(f);
    bool ws = folio_test_workingset(f);
    if (lru_gen_on()) {
        int refs = folio_lru_refs(f);
        int tier = refs_tier(refs, ws);
        // The low two bits carry refs - 1, with 0 and 1 references both stored as 0. With min_seq
        // 5 and refs 3 the token is 5 * 4 + 2 = 22, from which a refault gets back sequence 5 and
        // refs 3.
        unsigned long token = ((unsigned long)lru->min_seq[type] << 2) | (unsigned long)max(refs - 1, 0);
        __atomic_add_fetch(&lru->evicted[type][tier], (int)folio_nr_pages(f), __ATOMIC_RELAXED);
        return pack_shadow(token, type, ws);
    }
    // The clock is read before this folio's own pages advance it, so a single page that returns at
    // once sees a distance of 1 when the bucket order is 0.
    unsigned long eviction = (unsigned long)__atomic_load_n(&lru->nonresident_age, __ATOMIC_RELAXED) >> bucket_order[type];
    workingset_age_nonresident(lru, folio_nr_pages(f));
    return pack_shadow(eviction, type, ws);
}

bool workingset_shadow_is_recent(void* shadow, bool file, bool* workingset) {
    node_lru* lru = &node_lru_lists;
    int type = file ? 1 : 0;
    unsigned long eviction;
    unpack_shadow(shadow, &eviction, workingset);
    if (lru_gen_on()) {
        // max_seq is cut to the width the stored sequence has left once two bits went to the
        // reference count; otherwise the two could not be compared.
        long young = (long)(lru->max_seq & (eviction_mask(type) >> 2));
        long then = (long)(eviction >> 2);
        long d = young - then;
        return (d < 0 ? -d : d) < MAX_NR_GENS;
    }
    // Bits dropped by the bucket shift come back as zeros, so the distance can come out too large
    // by less than one bucket.
    eviction <<= bucket_order[type];
    unsigned long age = (unsigned long)__atomic_load_n(&lru->nonresident_age, __ATOMIC_RELAXED);
    // The mask undoes the truncation of the stamp. An anonymous folio evicted at 0x3fffffe is
    // stored as 0x1fffffe; at clock 0x4000003 the masked difference is still 5.
    unsigned long distance = (age - eviction) & (eviction_mask(type) << bucket_order[type]);
    // The distance is weighed against the lists whose space the folio could have used. The
    // inactive list of its own type is left out, and anonymous lists count only while swap has
    // room.
    unsigned long size = lru->nr[LRU_ACTIVE_FILE];
    if (!file) size += lru->nr[LRU_INACTIVE_FILE];
    if (swap_space_free()) {
        size += lru->nr[LRU_ACTIVE_ANON];
        if (file) size += lru->nr[LRU_INACTIVE_ANON];
    }
    return distance <= size;
}

bool workingset_test_recent(void* shadow) {
    bool ws;
    return workingset_shadow_is_recent(shadow, true, &ws);
}

void workingset_refault(folio* f, void* shadow) {
    pglist_data* pgdat = NODE_DATA(0);
    node_lru* lru = &node_lru_lists;
    bool file = !folio_test_swapbacked(f);
    int type = file ? 1 : 0;
    unsigned long nr = folio_nr_pages(f);
    mod_node_page_state(pgdat, file ? WORKINGSET_REFAULT_FILE : WORKINGSET_REFAULT_ANON, (long)nr);
    bool ws;
    if (!workingset_shadow_is_recent(shadow, file, &ws)) return;
    if (lru_gen_on()) {
        unsigned long eviction;
        // The recency test hands back only its verdict and the flag, so the token is unpacked
        // again for the reference count.
        unpack_shadow(shadow, &eviction, &ws);
        int refs = (int)(eviction & 3) + 1;
        int tier = refs_tier(refs, ws);
        // The tier is derived as at eviction, so refaulted and evicted counts of one tier describe
        // the same kind of folio.
        __atomic_add_fetch(&lru->refaulted[type][tier], (int)nr, __ATOMIC_RELAXED);
        if (!ws) {
            unsigned long flags = READ_ONCE(f->page_.flags);
            // Puts the reference count from before the eviction back into the page flags, so the
            // folio does not start again from nothing.
            flags = (flags & ~LRU_REFS_MASK) | ((unsigned long)(refs - 1) << LRU_REFS_SHIFT);
            WRITE_ONCE(f->page_.flags, flags);
            return;
        }
        if (current && current->in_lru_fault)
            mod_node_page_state(pgdat, file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON, (long)nr);
        folio_set_workingset(f);
        mod_node_page_state(pgdat, file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON, (long)nr);
        return;
    }
    folio_set_active(f);
    // An activation moves the clock just as an eviction does, which ages the shadows still
    // outstanding.
    workingset_age_nonresident(lru, nr);
    mod_node_page_state(pgdat, file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON, (long)nr);
    if (ws) {
        folio_set_workingset(f);
        lru_cost_note_refault(f);
        mod_node_page_state(pgdat, file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON, (long)nr);
    }
}

// ---- nodes of the page-cache index that hold only shadows ----

// Such nodes pin memory for nothing but refault detection; a shrinker
// frees them when there are more than half the node's pages' worth.
static list_lru shadow_nodes;

void workingset_node_update(xa_node* node) {
    // An empty node does not qualify, so a node whose last shadow goes also leaves the list.
    bool shadows_only = node->count && node->count == node->value_count;
    if (shadows_only) {
        // Being linked on private_list is the only record of membership; testing it first, and
        // counting only successful changes, keeps WORKINGSET_NODES in step with the list.
        if (list_empty(&node->private_list) && list_lru_add_obj(&shadow_nodes, &node->private_list))
            mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, 1);
    } else if (!list_empty(&node->private_list)) {
        if (list_lru_del_obj(&shadow_nodes, &node->private_list))
            mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    }
}

static unsigned shadow_lru_count(shrinker*, shrink_control*) {
    unsigned long nodes = list_lru_count_one(&shadow_nodes, 0, nullptr);
    if (!nodes) return SHRINK_EMPTY;
    unsigned long max_nodes = NODE_DATA(0)->node_present_pages >> 1;
    // Only the excess is reported: with 1,000,000 pages present and 500,300 nodes, 300 are
    // offered.
    return nodes > max_nodes ? (unsigned)(nodes - max_nodes) : 0;
}

// Called with the list's lock held and interrupts off; the index lock
// (and the owner's state lock) nest outside it, hence the try-locks.
static lru_walk_answer shadow_lru_isolate(list_head* item, list_lru_one* list, void* arg) {
    spinlock_t* lru_lock = (spinlock_t*)arg;
    xa_node* node = container_of(item, xa_node, private_list);
    // The node's array is the index embedded in the mapping, which leads back to the mapping and
    // its inode.
    page_cache_mapping* m = container_of(node->array, page_cache_mapping, pages);
    inode* host = m->host;
    if (host && !spin_trylock(&host->i_state_lock)) return lru_walk_skip;
    if (!spin_trylock(&m->pages.xa_lock)) {
        if (host) spin_unlock(&host->i_state_lock);
        return lru_walk_skip;
    }
    list_lru_isolate(list, item);
    // The node is already unlinked here, so workingset_node_update would not count its removal.
    mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    // The list lock is dropped before the deletion, whose callback may itself work on this list;
    // the index lock stays held throughout.
    spin_unlock(lru_lock);
    if (!node->value_count || node->count != node->value_count) {
        WARN_ON_ONCE(1);
    } else {
        xa_delete_node(node, workingset_node_update);
        mod_node_page_state(NODE_DATA(0), WORKINGSET_NODERECLAIM, 1);
    }
    spin_unlock(&m->pages.xa_lock);
    if (host) {
        spin_unlock(&host->i_state_lock);
        if (mapping_may_reclaim_inode(m)) inode_lru_add_if_idle(host);
    }
    spin_lock(lru_lock);
    // Tells the walker that the item is gone and the lock was released meanwhile, so its position
    // in the list no longer holds.
    return lru_walk_removed_retry;
}

static unsigned shadow_lru_scan(shrinker*, shrink_control* sc) {
    unsigned long n = sc->nr_to_scan;
    return (unsigned)list_lru_walk_one_irq(&shadow_nodes, 0, nullptr, shadow_lru_isolate,
                                           &shadow_nodes.node->lock, &n);
}

unsigned long workingset_shadow_nodes_reclaim(unsigned long n) {
    return list_lru_walk_one_irq(&shadow_nodes, 0, nullptr, shadow_lru_isolate, &shadow_nodes.node->lock, &n);
}

static int shadow_nodes_init() {
    shrinker* s = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "mm-shadow");
    if (!s) return -ENOMEM;
    // The list is set up with the shrinker in hand, and the shrinker is registered only once list
    // and callbacks are ready.
    int err = __list_lru_init(&shadow_nodes, true, s);
    if (err) {
        shrinker_free(s);
        return err;
    }
    s->count_objects = shadow_lru_count;
    s->scan_objects = shadow_lru_scan;
    s->seeks = 0;
    shrinker_register(s);
    return 0;
}

// Sizes the shadows' clock to the memory: the clock counts in buckets so
// that the whole of memory fits into its bits.
void workingset_init() {
    int max_order = 0;
    // Counts the bits needed to number all pages: 2^28 pages give 28, so file stamps need no shift
    // and anonymous ones shift by 3, leaving 2^25 buckets.
    for (unsigned long n = totalram_pages() - 1; n; n >>= 1) max_order++;
    bucket_order[1] = max_order > 30 ? (unsigned)(max_order - 30) : 0;
    bucket_order[0] = max_order > 25 ? (unsigned)(max_order - 25) : 0;
    printk(KERN_INFO "workingset: timestamp_bits=%d (anon: %d) max_order=%d bucket_order=%u (anon: %d)\n", 30, 25,
           max_order, bucket_order[1], (int)bucket_order[0]);
    if (shadow_nodes_init()) pr_warn("workingset: no shadow-node shrinker\n");
}
