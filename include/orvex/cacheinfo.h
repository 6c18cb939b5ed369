// Processors' cache descriptions: one leaf per cache level and kind,
// shown under /sys/devices/system/cpu/cpuN/cache/indexM.
#pragma once

#include <orvex/cpumask.h>
#include <orvex/types.h>

enum cache_type {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

#define CACHE_WRITE_THROUGH 0x1u
#define CACHE_WRITE_BACK 0x2u
#define CACHE_READ_ALLOCATE 0x4u
#define CACHE_WRITE_ALLOCATE 0x8u
#define CACHE_ID 0x10u  // the id field is valid

struct cache_leaf {
    unsigned id;
    int type;
    unsigned level;  // 1 = closest to the processor
    unsigned coherency_line_size;
    unsigned number_of_sets;
    unsigned ways_of_associativity;
    unsigned physical_line_partition;
    unsigned size;  // bytes
    cpumask shared_cpu_map;
    unsigned attributes;
    void* fw_token;  // the cache's device-tree node
    bool disable_sysfs;
    void* priv;
};

struct cpu_cache_info {
    unsigned num_levels;
    unsigned num_leaves;
    cache_leaf* leaves;
    bool early_levels;  // counted early; recounted at detection
    bool sharing_done;
};

// The device-tree properties of each kind of cache.
struct cache_type_props_set {
    int type;
    const char* size;
    const char* line_size;
    const char* block_size;
    const char* nr_sets;
};
extern const cache_type_props_set cache_type_props[3];

cpu_cache_info* cache_info_of(unsigned cpu);
// The processor's own description: the number of levels and leaves, then
// the leaves.  0 or a negative error.
int cache_level_hook(unsigned cpu);
int cache_leaves_hook(unsigned cpu);

int cache_leaves_alloc(unsigned cpu);
int cache_detect(unsigned cpu);
bool cache_last_level_valid(unsigned cpu);
bool cache_leaf_same(const cache_leaf* a, const cache_leaf* b);
void cache_shared_map_clear(unsigned cpu);
int cache_cpu_online(unsigned cpu);
int cache_cpu_down(unsigned cpu);
void cache_sysfs_remove(unsigned cpu);

struct of_node;
bool of_cpu_has_cache_nodes(const of_node* cpu_node);
