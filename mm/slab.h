// Slab allocator internals shared by the cache set-up, the object paths and
// kmalloc.
#pragma once

#include <orvex/alloc_mayfail.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>

struct sheaf_record {
    union {
        list_head barn_list;  // link in the depot
        rcu_head rcu;         // a sheaf of objects freed through RCU, waiting for its grace period
        struct {
            unsigned int capacity;  // caller-held prefilled sheaves
            bool pfmemalloc;
        };
    };
    kmem_cache* cache;
    unsigned int size;
    int node;
    void* objects[];
};
static_assert(sizeof(sheaf_record) == 20, "sheaf header is five words");

struct cpu_sheaf_set {
    u8 busy;
    sheaf_record* main;
    sheaf_record* spare;
    sheaf_record* rcu_free;
};

struct sheaf_depot {
    list_head sheaves_full;
    list_head sheaves_empty;
    unsigned int nr_full;
    unsigned int nr_empty;
};

struct kmem_cache_node {
    unsigned long nr_partial;
    list_head partial;
};

struct kmem_cache {
    cpu_sheaf_set* cpu_sheaves;
    slab_flags_t flags;
    unsigned int min_partial;
    unsigned int size;         // slab_size: bytes of one slot
    unsigned int object_size;
    u32 reciprocal_m;
    u8 reciprocal_sh1, reciprocal_sh2;
    unsigned int offset;       // free-pointer offset inside a free slot
    unsigned int sheaf_capacity;
    u32 oo;                    // order << 16 | objects
    u32 min;
    gfp_t allocflags;
    int refcount;
    void (*ctor)(void*);
    unsigned int inuse;
    unsigned int align;
    const char* name;
    list_head list;
    sheaf_depot* depot;
    kmem_cache_node* node;
    kobject kobj;  // the cache's directory under /sys/kernel/slab
};

// The head page of a slab, its page words reinterpreted.
struct slab {
    unsigned long flags;     // bit 9 on partial list, bit 8 from reserves
    kmem_cache* slab_cache;
    list_head partial_link;
    void* freelist;
    unsigned long counters;  // inuse << 16 | objects << 1
    int _mapcount;
    int _refcount;
};
static_assert(sizeof(slab) == sizeof(page), "slab overlays the page record");

#define SLAB_ON_PARTIAL (1ul << PG_workingset)
#define SLAB_PFMEMALLOC (1ul << PG_active)

static inline unsigned int slab_inuse(const slab* s) { return s->counters >> 16; }
static inline unsigned int slab_objects(const slab* s) { return (s->counters >> 1) & 0x7fff; }
static inline void slab_set_counters(slab* s, unsigned inuse, unsigned objects) {
    s->counters = (unsigned long)inuse << 16 | (unsigned long)objects << 1;
}
static inline page* slab_page(slab* s) { return (page*)s; }
static inline void* slab_address(slab* s) { return page_address(slab_page(s)); }
static inline unsigned int oo_order(u32 oo) { return oo >> 16; }
static inline unsigned int oo_objects(u32 oo) { return oo & 0xffff; }

static inline slab* virt_to_slab(const void* addr) {
    page* head = compound_head(virt_to_page(addr));
    return PageSlab(head) ? (slab*)head : nullptr;
}

static inline void* get_freepointer(kmem_cache* s, void* object) {
    return *(void**)((char*)object + s->offset);
}
static inline void set_freepointer(kmem_cache* s, void* object, void* fp) {
    *(void**)((char*)object + s->offset) = fp;
}

static inline unsigned int obj_to_index(kmem_cache* s, slab* sl, const void* obj) {
    u32 a = (u32)((const char*)obj - (const char*)slab_address(sl));
    u32 t = (u32)(((u64)a * s->reciprocal_m) >> 32);
    return (t + ((a - t) >> s->reciprocal_sh1)) >> s->reciprocal_sh2;
}

enum slab_state { DOWN, PARTIAL, UP, FULL };
extern slab_state allocator_state;
extern list_head cache_list;
extern kmem_cache* kmalloc_cache_table[2][14];
extern u8 kmalloc_size_index[24];
extern kmem_cache* kmem_cache_cache;       // "kmem_cache"
extern kmem_cache* kmem_cache_node_cache;  // "kmem_cache_node"
extern bool slab_nomerge;
// Guards the cache list against the sysfs registration walk.
extern mutex cache_list_mutex;
// The processor hot-plug hooks of the "slub:dead" state.
int slab_cpu_online(unsigned int cpu);
int slab_cpu_dead(unsigned int cpu);
bool slab_unmergeable(kmem_cache* s);
// Frees a cache whose objects are all gone.
void cache_release(kmem_cache* s);

// Sysfs of the caches (slub_sysfs.cpp).
int cache_sysfs_add(kmem_cache* s);
int cache_sysfs_alias(kmem_cache* s, const char* name);
void cache_sysfs_unlink(kmem_cache* s);
// Drops the directory's reference, whose release frees the cache; false
// when the cache never had a directory.
bool cache_sysfs_release(kmem_cache* s);
extern unsigned int slab_min_order, slab_max_order, slab_min_objects;

// Object paths (slub.cpp).  The inline fast paths below serve the common
// case from the per-CPU main sheaf; everything else takes the full paths.
extern u8 slab_post_hooks;  // "init_on_alloc" or "init_on_free" is on

void* slab_alloc_node(kmem_cache* s, gfp_t gfp, int node, size_t orig_size);
void slab_free(kmem_cache* s, slab* sl, void* object);
int cache_setup(kmem_cache* s, const char* name, unsigned int size, cache_args* args,
                slab_flags_t flags);
unsigned int sheaf_capacity_for(kmem_cache* s, cache_args* args);
int cache_init_sheaves(kmem_cache* s, unsigned int capacity);
bool cache_flush_cpu_sheaves(kmem_cache* s);
bool cache_shutdown(kmem_cache* s);
void cache_free_resources(kmem_cache* s);
void cache_bootstrap_node(kmem_cache* s);
unsigned int cache_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void kmalloc_large_free(page* head, const void* object);
// Reports and drops the allocation-flag bits slabs cannot honour.
gfp_t slab_fix_flags(gfp_t gfp);

static __always_inline kmem_cache* kmalloc_cache_lookup(size_t size, gfp_t gfp) {
    unsigned int idx = size <= 192 ? kmalloc_size_index[(size - 1) / 8] : 32 - __builtin_clz(size - 1);
    return kmalloc_cache_table[(gfp & __GFP_RECLAIMABLE) ? 1 : 0][idx];
}

// The busy flag is the try-lock of the processor's sheaves, for its tasks
// as for its interrupt handlers.  Its test and its setting are one step:
// a task switched in between could take the flag, be switched out holding
// it, and find the sheaves changed under it when it runs again.
static __always_inline bool sheaf_trylock(cpu_sheaf_set* pcs) {
    preempt_disable();
    bool free = !pcs->busy;
    if (likely(free)) pcs->busy = 1;
    preempt_enable();
    barrier();
    return free;
}

// Objects of the cache given out and not yet freed.
unsigned long kmem_cache_objects_in_use(kmem_cache* s);

static __always_inline void* slab_alloc_fast(kmem_cache* s, gfp_t gfp, int node) {
#ifdef CONFIG_KTEST
    if (unlikely(alloc_mayfail_nth) && alloc_mayfail_nth_fails()) return nullptr;
#endif
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (likely(sheaf_trylock(pcs))) {
        // The busy flag keeps an interrupting fast path off this sheaf.
        sheaf_record* m = pcs->main;
        unsigned int n = m->size;
        if (likely(n && !slab_post_hooks)) {
            m->size = --n;
            void* obj = m->objects[n];
            barrier();
            pcs->busy = 0;
            // Without the init-on-alloc/free hooks zeroing is all that a
            // new object needs.
            if (gfp & __GFP_ZERO) memset(obj, 0, s->object_size);
            return obj;
        }
        barrier();
        pcs->busy = 0;
    }
    return slab_alloc_node(s, gfp, node, 0);
}

static __always_inline void slab_free_fast(kmem_cache* s, slab* sl, void* obj) {
    cpu_sheaf_set* pcs = s->cpu_sheaves;
    if (likely(!slab_post_hooks && !(sl->flags & SLAB_PFMEMALLOC) && sheaf_trylock(pcs))) {
        sheaf_record* m = pcs->main;
        unsigned int n = m->size;
        if (likely(n < s->sheaf_capacity)) {
            m->objects[n] = obj;
            m->size = n + 1;
            barrier();
            pcs->busy = 0;
            return;
        }
        barrier();
        pcs->busy = 0;
    }
    slab_free(s, sl, obj);
}
