// Working-set detection: a folio that comes back soon after it was evicted
// from the page cache was in use and starts on the active list.
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>

#include "mm_internal.h"

static unsigned long workingset_evictions;

// The shadow entry left in the index records the eviction clock.
void* workingset_eviction(folio*) { return xa_mk_value(++workingset_evictions & 0x3fffffff); }

void workingset_refault(folio* f, void* shadow) {
    unsigned long evicted = xa_to_value(shadow);
    unsigned long distance = ((workingset_evictions & 0x3fffffff) - evicted) & 0x3fffffff;
    mod_node_page_state(NODE_DATA(0), WORKINGSET_REFAULT_FILE, 1);
    if (distance > node_lru_lists.nr[LRU_ACTIVE_FILE] + node_lru_lists.nr[LRU_INACTIVE_FILE]) return;
    folio_set_active(f);
    folio_set_workingset(f);
    mod_node_page_state(NODE_DATA(0), WORKINGSET_ACTIVATE_FILE, 1);
}

// Whether an eviction was recent enough that a refault would count as
// the working set: within the size of the file LRU lists.
bool workingset_test_recent(void* shadow) {
    unsigned long evicted = xa_to_value(shadow);
    unsigned long distance = ((workingset_evictions & 0x3fffffff) - evicted) & 0x3fffffff;
    return distance <= node_lru_lists.nr[LRU_ACTIVE_FILE] + node_lru_lists.nr[LRU_INACTIVE_FILE];
}
