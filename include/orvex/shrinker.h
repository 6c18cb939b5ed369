// Shrinkers: the count and scan operations reclaim calls on caches.
#pragma once

#include <orvex/gfp.h>
#include <orvex/list.h>

#define SHRINK_STOP (~0ul)
#define SHRINK_EMPTY (~0ul - 1)
#define SHRINK_BATCH 128

struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    unsigned long nr_scanned;
};

struct shrinker {
    unsigned long (*count_objects)(shrinker* s, shrink_control* sc);
    unsigned long (*scan_objects)(shrinker* s, shrink_control* sc);
    long batch;
    int seeks;
    unsigned flags;
    list_head list;
    void* private_data;
};

void shrinker_register(shrinker* s);
void shrinker_unregister(shrinker* s);
unsigned long shrink_slab_all(gfp_t gfp);
