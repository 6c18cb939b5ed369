// Compaction as the allocator's slow path and reclaim call it.
#pragma once

#include <orvex/gfp.h>

struct alloc_context;
struct page;
struct pglist_data;
struct zone;

// Results, ordered: a run over several zones reports the highest.
enum class compact_result {
    not_suitable_zone = 0, skipped = 1, deferred = 2, no_suitable_page = 3, proceed = 4, complete = 5,
    partial_skipped = 6, contended = 7, success = 8,
};
// What a directly compacting task waits for: a block of `order` freed in
// `zone` (of a pageblock type the request may use).
struct capture_control {
    zone* zone_;
    int order;
    int migratetype;
    page* page_;
};

enum compact_priority { COMPACT_PRIO_SYNC_FULL = 0, COMPACT_PRIO_SYNC_LIGHT = 1, COMPACT_PRIO_ASYNC = 2 };

compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                    const alloc_context* ac, int prio, page** capture);
bool compaction_zonelist_suitable(const alloc_context* ac, int order, unsigned int alloc_flags);
void compaction_defer_reset(zone* z, int order, bool alloc_success);
bool compaction_deferred(zone* z, int order);
void defer_compaction(zone* z, int order);
int compact_node(pglist_data* pgdat, bool proactive);
void kcompactd_start(int nid);
// What kcompactd makes of a zone for a wake-up of `order`: success when it
// has nothing to do, proceed when it compacts.
compact_result kcompactd_zone_check(zone* z, int order, int highest_zoneidx);
