// Page reclaim's records, shared by the classic and generational engines,
// folio-list reclaim, kswapd and direct reclaim.
#pragma once

#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/mm_area.h>
#include <orvex/wait.h>

#include "swap_state.h"

#define DEF_PRIORITY 12
#define SWAP_CLUSTER_MAX 32u
#define MAX_RECLAIM_RETRIES 16
#define PAGEOUT_ACTIVATE 0x80000

// Per-call counts of folio-list reclaim, in folio pages.
struct reclaim_tally {
    u32 dirty;
    u32 unqueued_dirty;
    u32 congested;
    u32 writeback;
    u32 immediate;
    u32 pageout;
    u32 activated[2];  // anonymous, file
    u32 ref_keep;
    u32 unmap_fail;
    u32 lazyfree_fail;
};

// One reclaim call, on the caller's stack, zeroed before use.
struct reclaim_request {
    u32 goal_pages;
    nodemask_t* node_mask;
    u32 anon_cost_seen;
    u32 file_cost_seen;
    unsigned deactivate_ok : 2;
    unsigned force_deactivate : 1;
    unsigned deactivate_skipped : 1;
    unsigned write_allowed : 1;
    unsigned swap_allowed : 1;
    unsigned no_cache_trim : 1;
    unsigned cache_trim_failed : 1;
    unsigned full_walk : 1;
    unsigned compaction_ready : 1;
    unsigned cache_trim : 1;
    unsigned file_tiny : 1;
    s8 order;
    s8 priority;
    s8 top_zone;
    gfp_t alloc_flags;
    u32 scanned;
    u32 reclaimed;
    struct {
        u32 dirty, congested, writeback, immediate, taken;
    } tally;
    u32 freed_elsewhere;
};

// Throttle reasons, each with its wait queue.
enum { THROTTLE_WRITEBACK, THROTTLE_ISOLATED, THROTTLE_NOPROGRESS, THROTTLE_CONGESTED, NR_THROTTLE };

#define NODE_WRITEBACK_STALL 0

struct gen_walk;
struct kobject;

// Where the area walk of reclaim met a young entry.
struct gen_walk_position {
    vm_area_struct* area;
    unsigned long addr;
    pte_t* ptep;
};
void gen_look_around(gen_walk_position* pos);
int folio_inc_gen(node_lru* lru, folio* f);
int gen_reclaim_swappiness(reclaim_request* req);
kobject* mm_kobject();
bool oom_run_for_flags(gfp_t gfp);
void compaction_thread_kick(pglist_data* pgdat, int order, int top_zone);
unsigned long zone_reclaimable_count(zone* z);
bool anon_reclaim_possible();
bool inactive_too_small(node_lru* lru, int inactive_lru);
void active_list_refill(unsigned long n, node_lru* lru, reclaim_request* req, int list);

// The node's reclaim state.
struct node_reclaim_state {
    waitqueue_head kswapd_wait;
    waitqueue_head pfmemalloc_wait;
    waitqueue_head reclaim_wait[NR_THROTTLE];
    int writeback_throttled;
    unsigned long throttle_start_written;
    task_struct* kswapd_task;
    int wake_order;
    int wake_top_zone;
    int balance_failures;
    unsigned long node_flags;
    gen_walk* walk;  // kswapd's batch of generation moves
};
extern node_reclaim_state node_reclaim;

extern int vm_swappiness;

// Atomic bits of the node's flag words.
static inline void flag_word_set(int bit, unsigned long* w) { __atomic_fetch_or(w, 1ul << bit, __ATOMIC_RELAXED); }
static inline void flag_word_clear(int bit, unsigned long* w) { __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_RELAXED); }
static inline bool flag_word_test(int bit, const unsigned long* w) { return __atomic_load_n(w, __ATOMIC_RELAXED) & (1ul << bit); }

static inline bool current_is_kswapd() { return current && (current->process_flags & PF_KSWAPD); }
static inline int reclaim_caller_kind(const reclaim_request*) { return current_is_kswapd() ? 0 : 1; }

// Classic engine and shared steps (mm/vmscan.cpp).
void node_reclaim_pass(pglist_data* pgdat, reclaim_request* req);
bool node_balanced(pglist_data* pgdat, int order, int top_zone);
bool node_hopeless(pglist_data* pgdat);
void reclaim_throttle_wait(pglist_data* pgdat, int reason);
unsigned long folio_list_reclaim(list_head* list, pglist_data* pgdat, reclaim_request* req, reclaim_tally* tally,
                                 bool ignore_refs);
unsigned long lru_putback_list(list_head* list);
void folio_return_to_lru(folio* f);
// Moves the batch's folios that became evictable back to their lists.
void unevictable_recheck_batch(folio_batch* b);
void reclaim_folio_gen_refs(folio* f, bool* activate);
unsigned long node_lru_evictable(int lru);
void reclaim_wake_flushers();
void node_working_set_snapshot(pglist_data* pgdat);

// Generational engine (mm/vmscan_mglru.cpp).
void gen_node_pass(pglist_data* pgdat, reclaim_request* req);
void gen_age_for_kswapd(pglist_data* pgdat, reclaim_request* req);
bool lru_gen_switching();
