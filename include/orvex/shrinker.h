// Shrinkers: the count and scan operations reclaim calls on caches that
// are not on the LRU lists.
#pragma once

#include <orvex/completion.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>

#define SHRINK_STOP 0xffffffffu
#define SHRINK_EMPTY 0xfffffffeu
#define SHRINK_BATCH 128
#define DEFAULT_SEEKS 2
#define SHRINKER_REGISTERED 0x1u
#define SHRINKER_ALLOCATED 0x2u
#define SHRINKER_NUMA_AWARE 0x4u
#define SHRINKER_MEMCG_AWARE 0x8u

struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned nr_to_scan;
    unsigned nr_scanned;
};

struct shrinker {
    unsigned (*count_objects)(shrinker* s, shrink_control* sc);
    unsigned (*scan_objects)(shrinker* s, shrink_control* sc);
    int batch;
    int seeks;
    unsigned flags;
    int refcount;
    completion done;
    rcu_head rcu;
    void* private_data;
    list_head list;
    int* nr_deferred;
};

shrinker* shrinker_alloc(unsigned flags, const char* fmt, ...);
void shrinker_register(shrinker* s);
void shrinker_free(shrinker* s);
unsigned long shrinker_run_all(gfp_t gfp, int nid, int priority);
// Runs every shrinker until a pass frees next to nothing (mm/vmscan.cpp).
unsigned long slab_drop_all();
