// Requests for the node's compaction thread: the highest order and the
// lowest zone index asked since it last ran.
#include <orvex/mmzone.h>

#include "vmscan.h"

static int kcompactd_max_order;
static int kcompactd_highest_zoneidx = MAX_NR_ZONES - 1;

void compaction_thread_kick(pglist_data*, int order, int top_zone) {
    if (!order) return;
    if (kcompactd_max_order < order) kcompactd_max_order = order;
    if (kcompactd_highest_zoneidx > top_zone) kcompactd_highest_zoneidx = top_zone;
}
