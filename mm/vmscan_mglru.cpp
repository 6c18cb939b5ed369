// The generational LRU: up to four generations per type (anonymous, file);
// new and re-used folios enter young generations, reclaim evicts from the
// oldest one, sorted into tiers by how often files were read, and a
// feedback controller on refaults picks the type to evict and the tiers
// to protect.  Aging is list-based: page-table accesses are found through
// the area walk of reclaim, with a look-around of neighbouring entries.
#include <orvex/jiffies.h>
#include <orvex/bitops.h>
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/writeback.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/shrinker.h>
#include <orvex/sysfs.h>

#include "mm_internal.h"
#include "vmscan.h"

// Half of this, 32 pages, is the noise floor of ctrl_positive. MAX_LRU_BATCH is how many folios
// gen_age and gen_move_all move before they drop the LRU lock for a moment.
#define MIN_LRU_BATCH 64
#define MAX_LRU_BATCH 2048

// The engine key (the node's gen_enabled) and the switching key.
static bool gen_switching;
static DEFINE_MUTEX(gen_switch_lock);
// Kept in jiffies; zero turns off the age test in gen_age_for_kswapd.
unsigned long gen_min_ttl;

bool lru_gen_on() { return READ_ONCE(node_lru_lists.gen_enabled); }
bool lru_gen_switching() { return READ_ONCE(gen_switching); }

// Sequence numbers keep growing while the list slots are reused in a ring: with four slots,
// sequences 4 and 8 share slot 0. A slot must therefore be given up by its old sequence before
// max_seq reaches the next one that maps to it.
static int gen_from_seq(u32 seq) { return (int)(seq % MAX_NR_GENS); }

// Compares slots, not sequences, so the answer for a slot changes as soon as max_seq moves.
// gen_age corrects the classic counters for that change.
static bool gen_is_young(const node_lru* lru, int gen) {
    return gen == gen_from_seq(lru->max_seq) || gen == gen_from_seq(lru->max_seq - 1);
}

// Working-set folios go straight to the top tier; the others reach at most tier 2, however high
// their reference count is.
static int folio_tier(const folio* f) {
    if (folio_test_workingset(f)) return MAX_NR_TIERS - 1;
    int refs = folio_lru_refs(f);
    return refs <= 1 ? 0 : refs == 2 ? 1 : 2;
}

// Moves a folio's pages between generation counts, keeping the classic
// counters as if the two youngest generations were the active list.
static void gen_update_size(node_lru* lru, folio* f, int old_gen, int new_gen) {
    // List numbers are 2 * type, plus one for the active list. A generation of -1 stands for "on
    // no list", so adding passes -1 as the old one and deleting passes it as the new one. The
    // counts are updated with plain arithmetic and youth depends on max_seq, so the LRU lock has
    // to be held.
    int t = folio_lru_type(f), z = (int)page_zonenum(&f->page_);
    long n = (long)folio_nr_pages(f);
    if (old_gen >= 0) {
        lru->gen_pages[old_gen][t][z] -= (int)n;
        lru_size_mod(2 * t + (gen_is_young(lru, old_gen) ? 1 : 0), z, -n);
    }
    if (new_gen >= 0) {
        lru->gen_pages[new_gen][t][z] += (int)n;
        lru_size_mod(2 * t + (gen_is_young(lru, new_gen) ? 1 : 0), z, n);
    }
}

// A folio without a mapping passes the first test, so only PG_mlocked can hold it back.
static bool folio_evictable(const folio* f) {
    page_cache_mapping* m = folio_mapping(f);
    return !(m && mapping_flag(m, AS_UNEVICTABLE)) && !folio_test_flag(f, PG_mlocked);
}

// The generation a folio would enter now.
static int gen_initial(const node_lru* lru, const folio* f, bool reclaiming) {
    // The offset counts back from the youngest generation: 1 is max_seq itself, 4 is three behind
    // it.
    int t = folio_lru_type(f), offset;
    if (reclaiming)
        offset = 4;
    else if (folio_test_active(f))
        offset = folio_test_workingset(f) ? 1 : 2;
    else if ((folio_test_anon(f) && !folio_test_flag(f, PG_swapcache)) ||
             (folio_test_flag(f, PG_reclaim) && (folio_test_dirty(f) || folio_test_writeback(f))))
        offset = 2;
    else
        offset = folio_test_workingset(f) || folio_test_referenced(f) ? 3 : 4;
    // The result is held at the type's oldest live sequence. With max_seq 7 and min_seq 5, offset
    // 2 gives 6, while offset 4 gives 4 and is raised to 5; without that the folio would land in a
    // slot reclaim has already passed.
    u32 seq = max(lru->max_seq - (u32)offset + 1, lru->min_seq[t]);
    return gen_from_seq(seq);
}

// Other flag bits may change at the same time, so the field is swapped in with a
// compare-and-exchange; a failed try reloads the old value and builds the word again.
static void folio_set_gen_field(folio* f, int gen, unsigned long clear) {
    unsigned long old = READ_ONCE(f->page_.flags), nw;
    do {
        // The field stores the slot plus one, which leaves zero to mean that the folio is in no
        // generation.
        nw = (old & ~(LRU_GEN_MASK | clear)) | ((unsigned long)(gen + 1) << LRU_GEN_SHIFT);
    } while (!__atomic_compare_exchange_n(&f->page_.flags, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// A false answer means nothing was done and the folio still has to be placed elsewhere. PG_active
// is cleared because the slot now expresses youth. Eviction takes from the tail, so folios added
// for reclaim go there and all others go to the head.
bool gen_list_add_folio(node_lru* lru, folio* f, bool reclaiming) {
    if (folio_test_unevictable(f) || !lru->gen_enabled) return false;
    int gen = gen_initial(lru, f, reclaiming);
    int t = folio_lru_type(f), z = (int)page_zonenum(&f->page_);
    folio_set_gen_field(f, gen, 1ul << PG_active);
    gen_update_size(lru, f, -1, gen);
    if (reclaiming)
        list_add_tail(&f->page_.lru, &lru->gen_lists[gen][t][z]);
    else
        list_add(&f->page_.lru, &lru->gen_lists[gen][t][z]);
    return true;
}

// A false answer means that the folio was in no generation and is untouched.
bool gen_list_del_folio(node_lru* lru, folio* f, bool reclaiming) {
    int gen = folio_lru_gen(f);
    if (gen < 0) return false;
    unsigned long old = READ_ONCE(f->page_.flags), nw;
    do {
        nw = old & ~LRU_GEN_MASK;
        // Remembers youth across the removal, so that gen_initial puts the folio near the young
        // end when it is added again. Reclaim passes true to avoid this: gen_evict treats
        // PG_active after isolation as a reason to keep the folio.
        if (!reclaiming && gen_is_young(lru, gen)) nw |= 1ul << PG_active;
    } while (!__atomic_compare_exchange_n(&f->page_.flags, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    gen_update_size(lru, f, gen, -1);
    list_del(&f->page_.lru);
    f->page_.compound_info = 0;
    return true;
}

// Moves a folio from its type's oldest slot to the next one, in the flags and the counts only; the
// caller must move the list entry to the slot returned. If the field no longer names the oldest
// slot, nothing changes and the current slot is returned. The reference bits are wiped, so a
// caller that needs the tier has to read it first.
int folio_inc_gen(node_lru* lru, folio* f) {
    int t = folio_lru_type(f);
    int old = gen_from_seq(lru->min_seq[t]), nw = (old + 1) % MAX_NR_GENS;
    unsigned long flags = READ_ONCE(f->page_.flags), next;
    do {
        int cur = (int)((flags & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
        if (cur != old) return cur;
        next = (flags & ~(LRU_GEN_MASK | LRU_REFS_MASK | (1ul << PG_referenced))) |
               ((unsigned long)(nw + 1) << LRU_GEN_SHIFT);
    } while (!__atomic_compare_exchange_n(&f->page_.flags, &flags, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    gen_update_size(lru, f, old, nw);
    return nw;
}

// Takes no lock, and setting up the list heads would lose folios already on them, so this has to
// run before the first folio is added. Starting max_seq at MAX_NR_GENS - 1 also keeps the
// subtraction in gen_initial from wrapping below zero.
void gen_init_node_lru(node_lru* lru) {
    lru->max_seq = MAX_NR_GENS - 1;
    for (auto& b : lru->birth) b = (u32)jiffies;
    for (auto& g : lru->gen_lists)
        for (auto& t : g)
            for (auto& l : t) INIT_LIST_HEAD(&l);
    lru->gen_enabled = 1;
}

// ---- the feedback controller ----

struct ctrl_pos {
    // Pages that came back, pages considered for eviction, and the weight used when two positions
    // are compared.
    u32 refaulted, total, gain;
};

// Sums the tiers from tier_lo to tier_hi, both included, as the decayed average plus the current
// period. Protected pages count in the total although they were not evicted.
static ctrl_pos ctrl_read(const node_lru* lru, int t, int tier_lo, int tier_hi, u32 gain) {
    ctrl_pos p{0, 0, gain};
    for (int tier = tier_lo; tier <= tier_hi; tier++) {
        p.refaulted += lru->avg_refaulted[t][tier] + (u32)READ_ONCE(lru->refaulted[t][tier]);
        p.total += lru->avg_total[t][tier] + lru->protected_pages[t][tier] + (u32)READ_ONCE(lru->evicted[t][tier]);
    }
    return p;
}

// Whether pv refaults no more than sp, weighted by their gains.
static bool ctrl_positive(const ctrl_pos& sp, const ctrl_pos& pv) {
    // Compares refaulted / (total * gain) of both sides, cross-multiplied to avoid division. With
    // sp {10, 168, 2} and pv {40, 400, 3}: 40 * 200 * 2 = 16000 is more than 11 * 400 * 3 = 13200,
    // so the answer is false. Fewer than 32 refaults in pv pass at once, since so few say little.
    return pv.refaulted < MIN_LRU_BATCH / 2 ||
           pv.refaulted * (sp.total + MIN_LRU_BATCH / 2) * sp.gain <= (sp.refaulted + 1) * pv.total * pv.gain;
}

// Closes a period when a type's oldest generation is retired. Each fold halves the weight of the
// past: an average of 100 with 40 new refaults becomes 70, and after a quiet period 35.
static void gen_fold_history(node_lru* lru, int t) {
    for (int tier = 0; tier < MAX_NR_TIERS; tier++) {
        lru->avg_refaulted[t][tier] = (lru->avg_refaulted[t][tier] + (u32)lru->refaulted[t][tier]) / 2;
        lru->avg_total[t][tier] =
            (lru->avg_total[t][tier] + lru->protected_pages[t][tier] + (u32)lru->evicted[t][tier]) / 2;
        lru->refaulted[t][tier] = 0;
        lru->evicted[t][tier] = 0;
        lru->protected_pages[t][tier] = 0;
    }
}

// Zero takes anonymous folios out of eviction altogether: the callers then size, scan and age by
// the file type.
int gen_reclaim_swappiness(reclaim_request* req) {
    if (!req->swap_allowed) return 0;
    if (swap_space_free() < SWAP_CLUSTER_MAX && !global_node_page_state(NR_SWAPCACHED)) return 0;
    return vm_swappiness;
}

// Runs without the LRU lock, so the result is an estimate; a count seen below zero is taken as
// zero rather than lowering the sum.
static long gen_evictable_pages(const node_lru* lru, int swappiness) {
    long n = 0;
    for (int t = swappiness ? 0 : 1; t < LRU_TYPES; t++)
        for (u32 seq = lru->min_seq[t]; seq <= lru->max_seq; seq++)
            for (int z = 0; z < LRU_ZONES; z++) n += max(lru->gen_pages[gen_from_seq(seq)][t][z], 0);
    return n;
}

// ---- aging ----

static void gen_age(node_lru* lru, u32 seen_max_seq, int swappiness) {
    unsigned long flags;
    spin_lock_irqsave(&lru->lru_lock, flags);
again:
    // The caller decided to age on the basis of the max_seq it saw. If another context has added a
    // generation since, that need is met and a second one would age folios too quickly. The test
    // is repeated after each lock break for the same reason.
    if (lru->max_seq != seen_max_seq) {
        spin_unlock_irqrestore(&lru->lru_lock, flags);
        return;
    }
    for (int t = 0; t < LRU_TYPES; t++) {
        // Only a type that fills all the slots stands in the way, because the new sequence needs
        // its oldest slot: with four slots, min_seq 4 and max_seq 7, sequence 8 maps to the slot
        // of 4.
        if (lru->max_seq - lru->min_seq[t] + 1 < MAX_NR_GENS) continue;
        int old = gen_from_seq(lru->min_seq[t]);
        if (t == 0 && !swappiness) {
            // Anonymous folios are not evicted: the oldest slot is
            // reused in place as the new youngest one.
            gen_fold_history(lru, t);
            // No folio moves here; those in the slot turn from oldest to youngest because the slot
            // is about to stand for max_seq + 1.
            lru->min_seq[t]++;
            continue;
        }
        int moved = 0;
        for (int z = 0; z < LRU_ZONES; z++) {
            list_head* l = &lru->gen_lists[old][t][z];
            while (!list_empty(l)) {
                folio* f = (folio*)list_last_entry(l, page, lru);
                bool ws4 = folio_test_workingset(f) && folio_lru_refs(f) == 4;
                // Must be read before folio_inc_gen, which clears the reference bits the tier is
                // worked out from.
                int tier = folio_tier(f);
                int ng = folio_inc_gen(lru, f);
                // These are older than what the next generation already holds, so they go to its
                // tail, where eviction looks first.
                list_move_tail(&f->page_.lru, &lru->gen_lists[ng][t][z]);
                if (!ws4) lru->protected_pages[t][tier] += folio_nr_pages(f);
                if (++moved >= MAX_LRU_BATCH) {
                    spin_unlock_irqrestore(&lru->lru_lock, flags);
                    cond_resched();
                    spin_lock_irqsave(&lru->lru_lock, flags);
                    // Everything read under the lock may be stale by now, so the work starts over.
                    // Folios already moved are off the old list, and a type already finished no
                    // longer fills all slots, so nothing is done twice.
                    goto again;
                }
            }
        }
        gen_fold_history(lru, t);
        lru->min_seq[t]++;
    }
    int prev = gen_from_seq(lru->max_seq - 1), next = gen_from_seq(lru->max_seq + 1);
    for (int t = 0; t < LRU_TYPES; t++) {
        for (int z = 0; z < LRU_ZONES; z++) {
            // After the step the slot of max_seq - 1 stops counting as active and the new slot
            // starts to. With 300 pages in the first and 50 in the second, 250 pages go from the
            // active to the inactive counter. The second is non-empty when anonymous folios were
            // left in place above.
            long delta = (long)lru->gen_pages[prev][t][z] - lru->gen_pages[next][t][z];
            if (!delta) continue;
            lru_size_mod(2 * t + 1, z, -delta);
            lru_size_mod(2 * t, z, delta);
        }
    }
    lru->birth[next] = (u32)jiffies;
    // The birth time and counters must be visible before the new max_seq, which gen_shrink_node
    // reads without the lock.
    smp_wmb();
    WRITE_ONCE(lru->max_seq, lru->max_seq + 1);
    spin_unlock_irqrestore(&lru->lru_lock, flags);
}

// Raises the oldest sequence numbers past empty slots (LRU lock held);
// answers whether one moved.
static bool gen_inc_min_seq(node_lru* lru, int swappiness) {
    bool moved = false;
    u32 nw[LRU_TYPES] = {lru->min_seq[0], lru->min_seq[1]};
    for (int t = swappiness ? 0 : 1; t < LRU_TYPES; t++) {
        // Stops so that two generations remain: with max_seq 7 the oldest may rise to 6 and no
        // further.
        while (nw[t] + 2 <= lru->max_seq) {
            int gen = gen_from_seq(nw[t]);
            bool empty = true;
            for (int z = 0; z < LRU_ZONES; z++)
                if (!list_empty(&lru->gen_lists[gen][t][z])) empty = false;
            if (!empty) break;
            nw[t]++;
        }
    }
    if (swappiness) {
        // A type that ran empty may not race to the last two generations while the other one lags.
        // With max_seq 7 and candidates 6 and 4, the first is pulled back to 5, though not below
        // its current min_seq, as sequences must not go backwards.
        for (int t = 0; t < LRU_TYPES; t++)
            if (nw[t] > lru->max_seq - 2 && nw[!t] < nw[t]) nw[t] = max(lru->max_seq - 2, lru->min_seq[t]);
    }
    for (int t = 0; t < LRU_TYPES; t++) {
        if (nw[t] == lru->min_seq[t]) continue;
        gen_fold_history(lru, t);
        lru->min_seq[t] = nw[t];
        moved = true;
    }
    return moved;
}

// ---- eviction ----

static int gen_tier_cutoff(const node_lru* lru, int t) {
    // Tier 0 is the yardstick. Gains of 2 and 3 let a higher tier refault at up to about one and a
    // half times its rate before that tier and those above it are protected. The result is the
    // highest tier that may still be evicted.
    ctrl_pos sp = ctrl_read(lru, t, 0, 0, 2);
    for (int tier = 1; tier < MAX_NR_TIERS; tier++) {
        ctrl_pos pv = ctrl_read(lru, t, tier, tier, 3);
        if (!ctrl_positive(sp, pv)) return tier - 1;
    }
    return MAX_NR_TIERS - 1;
}

// Sorts and isolates up to n folio pages of the oldest generation of one
// type; returns the folio pages examined.
static unsigned long gen_scan_type(node_lru* lru, int t, unsigned long n, reclaim_request* req, list_head* batch,
                                   unsigned long* isolated_out) {
    // The two youngest generations are not evicted from; zero tells the caller to try the other
    // type or to age.
    if (lru->max_seq - lru->min_seq[t] + 1 <= 2) return 0;
    int cutoff = gen_tier_cutoff(lru, t);
    int gen = gen_from_seq(lru->min_seq[t]);
    // The budget counts folios while examined counts pages: a folio of four pages takes one from
    // the first and adds four to the second.
    unsigned long examined = 0, isolated = 0, sorted = 0, budget = n;
    // The zone the request needs comes first, then the other of the two.
    int zones[2] = {req->top_zone, !req->top_zone};
    for (int zi = 0; zi < LRU_ZONES && budget && isolated < SWAP_CLUSTER_MAX; zi++) {
        int z = zones[zi];
        list_head* l = &lru->gen_lists[gen][t][z];
        LIST_HEAD(skipped);
        unsigned long zone_isolated = 0, zone_skipped = 0;
        while (budget && !list_empty(l) && zone_isolated < SWAP_CLUSTER_MAX && zone_skipped < SWAP_CLUSTER_MAX) {
            folio* f = (folio*)list_last_entry(l, page, lru);
            unsigned long nr = folio_nr_pages(f);
            budget--;
            examined += nr;
            if (!folio_evictable(f)) {
                // The folio ends up on no list at all and is known only through the
                // LRU_UNEVICTABLE counter.
                gen_list_del_folio(lru, f, true);
                folio_set_unevictable(f);
                lru_size_mod(LRU_UNEVICTABLE, z, (long)nr);
                count_vm_events(UNEVICTABLE_PGS_CULLED, nr);
                continue;
            }
            int fg = folio_lru_gen(f);
            // The flags field decides, not the list the folio was found on; one that names another
            // generation is filed there instead of being evicted.
            if (fg != gen) {
                list_move(&f->page_.lru, &lru->gen_lists[fg][t][z]);
                sorted += nr;
                continue;
            }
            int tier = folio_tier(f);
            bool ws4 = folio_test_workingset(f) && folio_lru_refs(f) == 4;
            if (tier > cutoff || ws4) {
                int ng = folio_inc_gen(lru, f);
                list_move(&f->page_.lru, &lru->gen_lists[ng][t][z]);
                if (!ws4) lru->protected_pages[t][tier] += nr;
                sorted += nr;
                continue;
            }
            // Freeing memory in a zone above the requested one would not help. The folio moves on
            // a generation so that it does not block the tail, and goes to the tail there because
            // it has earned no protection.
            if (z > req->top_zone) {
                int ng = folio_inc_gen(lru, f);
                list_move_tail(&f->page_.lru, &lru->gen_lists[ng][t][z]);
                sorted += nr;
                continue;
            }
            // A reference count of zero means the folio is already being freed; it is set aside so
            // that the loop does not meet it again.
            if (!folio_ref_try_get(f)) {
                list_move(&f->page_.lru, &skipped);
                zone_skipped += nr;
                continue;
            }
            // Whoever clears PG_lru owns the isolation. If the bit was already clear, another path
            // has the folio and the reference just taken must be given back.
            if (!folio_test_clear_flag(f, PG_lru)) {
                folio_put(f);
                list_move(&f->page_.lru, &skipped);
                zone_skipped += nr;
                continue;
            }
            if (!folio_test_referenced(f)) __atomic_fetch_and(&f->page_.flags, ~LRU_REFS_MASK, __ATOMIC_RELAXED);
            gen_list_del_folio(lru, f, true);
            list_add(&f->page_.lru, batch);
            zone_isolated += nr;
        }
        if (!list_empty(&skipped)) {
            // Skipped folios return at the head, so the next scan meets other folios first.
            list_splice_init(&skipped, l);
            count_vm_events(z ? PGSKIP_MOVABLE : PGSKIP_NORMAL, zone_skipped);
        }
        isolated += zone_isolated;
    }
    pglist_data* pgdat = NODE_DATA(0);
    mod_node_page_state(pgdat, reclaim_caller_kind(req) ? PGSCAN_DIRECT : PGSCAN_KSWAPD, (long)isolated);
    mod_node_page_state(pgdat, t ? PGSCAN_FILE : PGSCAN_ANON, (long)isolated);
    mod_node_page_state(pgdat, PGREFILL, (long)sorted);
    *isolated_out = isolated;
    return examined;
}

// Isolates one batch (LRU lock held); returns pages examined.
static unsigned long gen_isolate(node_lru* lru, int swappiness, unsigned long n, reclaim_request* req,
                                 list_head* batch, int* type_out, unsigned long* isolated) {
    int t;
    if (swappiness <= 1)
        t = 1;
    else if (swappiness >= 200)
        t = 0;
    else {
        // Anonymous memory is the yardstick and file memory the candidate. At swappiness 60 the
        // gains are 60 and 140, so file pages may refault at about 2.3 times the anonymous rate
        // before anonymous ones are chosen.
        ctrl_pos sp = ctrl_read(lru, 0, 0, MAX_NR_TIERS - 1, (u32)swappiness);
        ctrl_pos pv = ctrl_read(lru, 1, 0, MAX_NR_TIERS - 1, (u32)(200 - swappiness));
        t = ctrl_positive(sp, pv) ? 1 : 0;
    }
    int types = swappiness ? 2 : 1;
    // The isolated count is preset because gen_scan_type returns early, without writing it, when
    // too few generations are left.
    unsigned long total = 0;
    *isolated = 0;
    for (int i = 0; i < types; i++) {
        unsigned long ex = gen_scan_type(lru, t, n, req, batch, isolated);
        total += ex;
        *type_out = t;
        if (*isolated) break;
        // The other type gets its turn if this one had nothing to examine. If folios were merely
        // sorted, the second round scans the same type again.
        if (!ex && types == 2) t = !t;
    }
    // Empty oldest slots are passed over even when nothing was examined
    // in them; otherwise reclaim would stop in front of an empty slot
    // while the next one holds reclaimable folios.
    if (gen_inc_min_seq(lru, swappiness) && !total) total = 1;
    return total;
}

static unsigned long gen_evict(node_lru* lru, int swappiness, unsigned long n, reclaim_request* req) {
    LIST_HEAD(batch);
    LIST_HEAD(retry);
    int t = 1;
    unsigned long isolated, examined;
    {
        // The lock covers the isolation alone; afterwards the references taken in gen_scan_type
        // keep the folios alive.
        spinlock_irqsave_guard g(&lru->lru_lock);
        examined = gen_isolate(lru, swappiness, n, req, &batch, &t, &isolated);
    }
    // A non-zero result with nothing isolated still means progress, since folios were sorted, and
    // keeps gen_shrink_node going.
    if (list_empty(&batch)) return examined;
    pglist_data* pgdat = NODE_DATA(0);
    mod_node_page_state(pgdat, t ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)isolated);
    // The second pass retries folios that came back clean, unmapped and inactive. The request's
    // tally is filled in the first pass alone, so that retried folios are not counted twice.
    for (int pass = 0; pass < 2 && !list_empty(&batch); pass++) {
        reclaim_tally tally;
        unsigned long freed = folio_list_reclaim(&batch, pgdat, req, &tally, false);
        req->reclaimed += (u32)freed;
        if (!pass) {
            // Every isolated page was dirty with no write queued, so reclaim cannot advance until
            // writeback starts.
            if (isolated == tally.unqueued_dirty) reclaim_wake_flushers();
            req->tally.dirty += tally.dirty;
            req->tally.congested += tally.congested;
            req->tally.writeback += tally.writeback;
            req->tally.immediate += tally.immediate;
            req->tally.taken += (u32)isolated;
        }
        LIST_HEAD(keep);
        while (!list_empty(&batch)) {
            folio* f = (folio*)list_last_entry(&batch, page, lru);
            list_del(&f->page_.lru);
            if (folio_test_unevictable(f)) {
                folio_return_to_lru(f);
                continue;
            }
            if (!pass && !folio_test_active(f) && !folio_mapped(f) && !folio_test_dirty(f) &&
                !folio_test_writeback(f)) {
                list_add(&f->page_.lru, &retry);
                continue;
            }
            // A survivor that would land in the oldest generation again would be picked at once.
            // Marking it active sends it to a younger one: with max_seq 7 and min_seq 4 it enters
            // 6 or 7 instead of 4.
            if (gen_initial(lru, f, false) == gen_from_seq(lru->min_seq[folio_lru_type(f)])) {
                __atomic_fetch_and(&f->page_.flags, ~(LRU_REFS_MASK | (1ul << PG_referenced)), __ATOMIC_RELAXED);
                folio_set_active(f);
            }
            list_add(&f->page_.lru, &keep);
        }
        lru_putback_list(&keep);
        mod_node_page_state(pgdat, reclaim_caller_kind(req) ? PGSTEAL_DIRECT : PGSTEAL_KSWAPD, (long)freed);
        mod_node_page_state(pgdat, t ? PGSTEAL_FILE : PGSTEAL_ANON, (long)freed);
        list_splice_init(&retry, &batch);
    }
    mod_node_page_state(pgdat, t ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)isolated);
    return examined;
}

static bool kswapd_zones_ok(pglist_data* pgdat, reclaim_request* req) {
    for (int i = 0; i <= req->top_zone && i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (!z->managed_pages) continue;
        // Asks for one cluster above the high watermark, in each populated zone up to the
        // requested one.
        if (!zone_watermark_ok(z, 0, high_wmark_pages(z) + SWAP_CLUSTER_MAX, req->top_zone, 0)) return false;
    }
    return true;
}

static void gen_shrink_node(pglist_data* pgdat, reclaim_request* req) {
    node_lru* lru = &node_lru_lists;
    int s = gen_reclaim_swappiness(req);
    // The share to scan doubles with each step down in priority: of 8192 evictable pages, priority
    // 6 gives 128 and priority 5 gives 256. A result of zero ends the call without any work.
    long nr = gen_evictable_pages(lru, s) >> req->priority;
    while (nr > 0) {
        u32 oldest = s ? (lru->min_seq[0] < lru->min_seq[1] ? lru->min_seq[0] : lru->min_seq[1]) : lru->min_seq[1];
        u32 seq = READ_ONCE(lru->max_seq);
        bool aged = false;
        // Fewer than three generations leave nothing to evict, so a new one is needed; with
        // exactly three, aging waits until the priority has left its default. For an oldest
        // sequence of 5, max_seq 6 ages, 7 ages under pressure and 8 does not.
        if (seq < oldest + 2 || (seq == oldest + 2 && req->priority != DEF_PRIORITY)) {
            gen_age(lru, seq, s);
            aged = true;
        }
        unsigned long d = gen_evict(lru, s, (unsigned long)nr < SWAP_CLUSTER_MAX ? (unsigned long)nr : SWAP_CLUSTER_MAX, req);
        if (!d) break;
        if (req->reclaimed >= max(req->goal_pages, min(2u << req->order, SWAP_CLUSTER_MAX))) break;
        if (current_is_kswapd() && !req->order && kswapd_zones_ok(pgdat, req)) break;
        // One new generation a call is enough; more would make folios old before they had time to
        // be used again.
        if (aged) break;
        nr -= (long)d;
    }
}

// One-based position of the highest set bit, for a 32-bit unsigned long: 1 gives 1, 256 gives 9.
// Zero is handled apart because the builtin is undefined for it.
static int fls_ul(unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; }

static void gen_start_priority(reclaim_request* req) {
    if (req->priority != DEF_PRIORITY || req->goal_pages < SWAP_CLUSTER_MAX) return;
    unsigned long reclaimable =
        node_lru_lists.nr[LRU_INACTIVE_FILE] + (anon_reclaim_possible() ? node_lru_lists.nr[LRU_INACTIVE_ANON] : 0);
    // Picks the shift that brings the reclaimable pages down to about the goal. For 65536 pages
    // and a goal of 32 this is 16 - 5 = 11, and 65536 >> 11 is 32. Small lists would give too low
    // a priority, hence the floor of 6.
    int p = (fls_ul(reclaimable) - 1) - fls_ul(req->goal_pages - 1);
    req->priority = (s8)clamp(p, 6, DEF_PRIORITY);
}

struct gen_walk {
    node_lru* lru;
    int delta[MAX_NR_GENS][LRU_TYPES][LRU_ZONES];
    int batched;
};
// One static instance suffices, as it is handed out to kswapd alone.
static gen_walk kswapd_walk;

void gen_node_pass(pglist_data* pgdat, reclaim_request* req) {
    u32 before = req->reclaimed;
    if (req->write_allowed) {
        // Folios still waiting in a batch are on no list, so the scan would miss them.
        lru_flush_local_batches();
        if (current_is_kswapd()) {
            memset(&kswapd_walk, 0, sizeof(kswapd_walk));
            kswapd_walk.lru = &node_lru_lists;
            // While this is set, gen_look_around moves folios to the youngest generation itself;
            // it is cleared again after the shrinkers have run.
            node_reclaim.walk = &kswapd_walk;
        }
        gen_start_priority(req);
        u32 saved = 0;
        if (current_is_kswapd()) {
            saved = req->reclaimed;
            // gen_shrink_node compares this field with the goal, so kswapd's earlier passes are
            // put aside and added back below. With 100 reclaimed before and 20 now, the goal is
            // tested against 20 and the request ends at 120. Direct reclaim keeps its running
            // total.
            req->reclaimed = 0;
        }
        gen_shrink_node(pgdat, req);
        req->freed_elsewhere = 0;
        shrinker_run_all(req->alloc_flags, 0, req->priority);
        req->reclaimed += req->freed_elsewhere;
        req->freed_elsewhere = 0;
        if (current_is_kswapd()) req->reclaimed += saved;
        node_reclaim.walk = nullptr;
    }
    if (req->reclaimed > before && node_balanced(pgdat, req->order, req->top_zone))
        WRITE_ONCE(node_reclaim.balance_failures, 0);
}

void gen_age_for_kswapd(pglist_data* pgdat, reclaim_request* req) {
    gen_start_priority(req);
    if (!gen_min_ttl) return;
    node_lru* lru = &node_lru_lists;
    int s = gen_reclaim_swappiness(req);
    int t = s ? (lru->min_seq[0] < lru->min_seq[1] ? 0 : 1) : 1;
    u32 birth = lru->birth[gen_from_seq(lru->min_seq[t])];
    // Holds when there is something to evict and the oldest generation has outlived gen_min_ttl.
    // Born at 5000 with a limit of 1000 jiffies, it qualifies from 6001 on. If it does not,
    // evicting would cut into memory in recent use, and the out-of-memory path is considered
    // instead.
    bool reclaimable = (gen_evictable_pages(lru, s) >> req->priority) && time_before((unsigned long)birth + gen_min_ttl, jiffies);
    if (reclaimable) return;
    // As for an allocation: memory a kill that just ended gave back is
    // looked for with the lock held, before another process is chosen.
    if (mutex_trylock(&oom_lock)) {
        if (!node_balanced(pgdat, req->order, req->top_zone)) oom_run_for_flags(req->alloc_flags);
        mutex_unlock(&oom_lock);
    }
}

// ---- page-table accesses ----

// A young entry of a generational folio was met at addr: the neighbours
// in the same page-table page are tested too, and young folios move to
// the youngest generation.
void gen_look_around(gen_walk_position* pos) {
    vm_area_struct* a = pos->area;
    if (a->vm_flags & (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)) return;
    // The window stays within the area and within the range of one page-table page around the
    // address.
    unsigned long start = max(pos->addr & ~((1ul << PGDIR_SHIFT) - 1), a->vm_start);
    unsigned long end = min((pos->addr | ((1ul << PGDIR_SHIFT) - 1)) + 1, a->vm_end);
    if (end - start == PAGE_SIZE) return;
    unsigned long span = 32 * PAGE_SIZE, half = 16 * PAGE_SIZE;
    // At most 32 pages are looked at, centred where possible. In a range of 1000 pages, page 500
    // gives 484 to 515, page 10 gives 0 to 31 and page 990 gives 968 to 999.
    if (end - start > span) {
        if (pos->addr - start < half)
            end = start + span;
        else if (end - pos->addr < half)
            start = end - span;
        else {
            start = pos->addr - half;
            end = pos->addr + half;
        }
    }
    node_lru* lru = &node_lru_lists;
    gen_walk* walk = node_reclaim.walk;
    folio* last = nullptr;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        if (addr == pos->addr) continue;
        pte_t* ptep = pte_offset_lookup(a->vm_mm, addr);
        if (!ptep) continue;
        pte_t e = *ptep;
        if (!pte_present(e) || !(e & _PAGE_ACCESSED)) continue;
        page* p = pte_to_normal_page(a, addr, e);
        if (!p) continue;
        folio* f = page_folio(p);
        if (folio_lru_gen(f) < 0) continue;
        // The accessed bit is cleared before the comparison with the last folio, so a large folio
        // has all its entries in the window cleared but is handled once for a run of them.
        if (!pte_clear_flush_young(a, addr, ptep) || f == last) continue;
        last = f;
        // The dirty bit of the entry is carried over to the folio. Swap-backed anonymous folios
        // outside the swap cache are exempt.
        if ((e & _PAGE_DIRTY) && !folio_test_dirty(f) && !(folio_test_anon(f) && folio_test_swapbacked(f) &&
                                                           !folio_test_flag(f, PG_swapcache)))
            folio_mark_dirty(f);
        if (!walk) {
            bool act;
            reclaim_folio_gen_refs(f, &act);
            if (act && folio_lru_gen(f) != gen_from_seq(lru->max_seq)) folio_activate_now(f);
            continue;
        }
        // A first sighting only leaves a mark; a folio has to be seen again, or already belong to
        // the working set, to reach the youngest generation.
        if (!folio_test_referenced(f) && !folio_test_workingset(f)) {
            folio_set_referenced(f);
            continue;
        }
        spinlock_irqsave_guard g(&lru->lru_lock);
        // Read again under the lock, since the folio may have left its generation after the
        // earlier test.
        int old = folio_lru_gen(f);
        int young = gen_from_seq(lru->max_seq);
        if (old < 0 || old == young) continue;
        folio_set_gen_field(f, young, 0);
        folio_set_workingset(f);
        int t = folio_lru_type(f), z = (int)page_zonenum(&f->page_);
        list_move(&f->page_.lru, &lru->gen_lists[young][t][z]);
        // One CPU and the lock held: the counts follow at once instead of
        // through the walk's deltas.
        gen_update_size(lru, f, old, young);
        walk->batched++;
    }
}

// ---- the switch ----

static void gen_move_all(bool enable) {
    node_lru* lru = &node_lru_lists;
    unsigned long flags;
    spin_lock_irqsave(&lru->lru_lock, flags);
    // Set before the first folio moves: the lock is dropped along the way, and folios added
    // meanwhile must go to the new lists, or they could be left behind on the old ones.
    WRITE_ONCE(lru->gen_enabled, enable);
    int moved = 0;
    // Called once a folio is fully placed, so none is in flight while the lock is dropped. The
    // loops look at the list afresh each time and do not depend on what happened in between.
    auto chunk = [&] {
        if (++moved % MAX_LRU_BATCH) return;
        spin_unlock_irqrestore(&lru->lru_lock, flags);
        cond_resched();
        spin_lock_irqsave(&lru->lru_lock, flags);
    };
    if (enable) {
        for (int l = 0; l < LRU_UNEVICTABLE; l++) {
            while (!list_empty(&lru->lists[l])) {
                folio* f = (folio*)list_last_entry(&lru->lists[l], page, lru);
                list_del(&f->page_.lru);
                // gen_list_add_folio counts the pages in again, so they must first leave the
                // classic counter. Taking from the tail and adding at the head keeps the folios in
                // order.
                lru_size_mod(l, (int)page_zonenum(&f->page_), -(long)folio_nr_pages(f));
                gen_list_add_folio(lru, f);
                chunk();
            }
        }
    } else {
        for (auto& g : lru->gen_lists)
            for (auto& t : g)
                for (auto& l : t)
                    while (!list_empty(&l)) {
                        folio* f = (folio*)list_last_entry(&l, page, lru);
                        // Passing false lets PG_active record which folios came from the two
                        // youngest generations, before the classic placement.
                        gen_list_del_folio(lru, f, false);
                        lru_place_locked(f, false, false);
                        chunk();
                    }
    }
    spin_unlock_irqrestore(&lru->lru_lock, flags);
}

static ssize_t gen_enabled_show(kobject*, kobj_attribute*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "0x%04x\n", lru_gen_on() ? 1u : 0u);
}

static ssize_t gen_enabled_store(kobject*, kobj_attribute*, const char* buf, size_t len) {
    unsigned caps;
    if (buf[0] == 'n' || buf[0] == 'N')
        caps = 0;
    else if (buf[0] == 'y' || buf[0] == 'Y')
        caps = ~0u;
    else if (kstrtouint(buf, 0, &caps))
        return -EINVAL;
    // Bit 0 alone decides for numbers: "1" and "3" turn the engine on, "2" turns it off.
    bool want = caps & 1;
    mutex_guard g(&gen_switch_lock);
    if (want != lru_gen_on()) {
        // Waiting folios are filed on the current lists first, so that the move below takes them
        // along.
        lru_flush_all_batches();
        WRITE_ONCE(gen_switching, true);
        gen_move_all(want);
        WRITE_ONCE(gen_switching, false);
    }
    return (ssize_t)len;
}

static ssize_t gen_ttl_show(kobject*, kobj_attribute*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(gen_min_ttl));
}

// Takes milliseconds and stores jiffies; writing 0 switches the age test off.
static ssize_t gen_ttl_store(kobject*, kobj_attribute*, const char* buf, size_t len) {
    unsigned msecs;
    if (kstrtouint(buf, 0, &msecs)) return -EINVAL;
    WRITE_ONCE(gen_min_ttl, msecs_to_jiffies(msecs));
    return (ssize_t)len;
}

static kobj_attribute gen_enabled_attr = {{"enabled", 0644}, gen_enabled_show, gen_enabled_store};
static kobj_attribute gen_ttl_attr = {{"min_ttl_ms", 0644}, gen_ttl_show, gen_ttl_store};
static sysfs_attribute* gen_attrs[] = {&gen_enabled_attr.attr, &gen_ttl_attr.attr, nullptr};
static const sysfs_attr_group gen_attr_group = {"lru_gen", nullptr, nullptr, nullptr, gen_attrs, nullptr};

// Writes to the switch from inside the kernel (tests and start-up).
int gen_enabled_set(bool on) {
    const char* v = on ? "y" : "n";
    // The store returns the length it was given, so success reads as 1 here.
    return (int)gen_enabled_store(nullptr, nullptr, v, 1);
}

void gen_sysfs_init() {
    kobject* mm = mm_kobject();
    // A failure is only logged: the engine keeps working, without its controls in sysfs.
    if (!mm || sysfs_create_group(mm, &gen_attr_group)) printk(KERN_ERR "vmscan: lru_gen: failed to create sysfs group\n");
}
