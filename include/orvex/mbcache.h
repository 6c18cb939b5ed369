// The metadata block cache: file systems find existing metadata blocks by
// a hash of their content.
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct shrinker;

#define MBE_REFERENCED 0x1u
#define MBE_REUSABLE 0x2u

// The count: 1 held by the cache only, one more for each user, 0 freeing.
struct mbcache_entry {
    list_head e_list;
    hlist_node e_hash_list;
    atomic_t e_refcnt;
    u32 e_key;
    u32 e_flags;
    u64 e_value;
};

struct mbcache {
    hlist_head* c_hash;
    int c_bucket_bits;
    unsigned long c_max_entries;
    spinlock_t c_list_lock;
    spinlock_t c_hash_lock;
    list_head c_list;
    unsigned long c_entry_count;
    shrinker* c_shrink;
    work_item c_shrink_work;
};

mbcache* mbcache_create(int bucket_bits);
void mbcache_destroy(mbcache* c);
int mbcache_entry_add(mbcache* c, gfp_t gfp, u32 key, u64 value, bool reusable);
mbcache_entry* mbcache_entry_get(mbcache* c, u32 key, u64 value);
mbcache_entry* mbcache_find_first(mbcache* c, u32 key);
mbcache_entry* mbcache_find_next(mbcache* c, mbcache_entry* e);
mbcache_entry* mbcache_entry_remove(mbcache* c, u32 key, u64 value);
void mbcache_entry_wait_unused(mbcache_entry* e);
void mbcache_entry_put(mbcache* c, mbcache_entry* e);
void mbcache_entry_touch(mbcache* c, mbcache_entry* e);
