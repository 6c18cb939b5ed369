// Slab caches and kmalloc.
#pragma once

#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Cache flags callers may pass (bits up to 0x4000; anything above 0x7fff
// makes creation fail).
typedef unsigned int slab_flags_t;
enum : slab_flags_t {
    kmalloc_class = 0x8u,       // a kmalloc size class (set by the boot code only)
    hwcache_align = 0x10u,      // objects aligned to the cache line
    dma_zone = 0x20u,           // slab pages with __GFP_DMA
    dma32_zone = 0x40u,         // slab pages with __GFP_DMA32
    panic_on_failure = 0x100u,  // a failed creation panics
    destroy_by_rcu = 0x200u,    // slab pages go back after a grace period
    no_merge = 0x1000u,         // never merged with another cache
    reclaim_account = 0x4000u,  // pages count as reclaimable
    boot_cache = 0x20000u,      // the two boot caches: no sheaves
};
// The callers' spellings of the same flags, and the debugging flags,
// which are accepted and cleared.
#define SLAB_CONSISTENCY_CHECKS 0x1u
#define SLAB_RED_ZONE 0x2u
#define SLAB_POISON 0x4u
#define SLAB_KMALLOC kmalloc_class
#define SLAB_HWCACHE_ALIGN hwcache_align
#define SLAB_CACHE_DMA dma_zone
#define SLAB_CACHE_DMA32 dma32_zone
#define SLAB_STORE_USER 0x80u
#define SLAB_PANIC panic_on_failure
#define SLAB_TYPESAFE_BY_RCU destroy_by_rcu
#define SLAB_TRACE 0x400u
#define SLAB_NO_SHEAVES_RESERVED 0x800u
#define SLAB_NO_MERGE no_merge
#define SLAB_RECLAIM_ACCOUNT reclaim_account
#define SLAB_NO_USER_FLAGS boot_cache

#define KMALLOC_MIN_SIZE 32u
#define KMALLOC_MAX_CACHE_SIZE 8192u
#define KMALLOC_SHIFT_HIGH 13
#define ARCH_KMALLOC_MINALIGN 32u

// Address returned for a zero-byte request; every free routine ignores
// addresses up to and including it.
#define ZERO_SIZE_PTR ((void*)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

struct kmem_cache;
struct sheaf_record;

struct cache_args {
    unsigned int align;
    unsigned int useroffset;
    unsigned int usersize;
    unsigned int freeptr_offset;
    bool use_freeptr_offset;
    void (*ctor)(void*);
    unsigned int sheaf_capacity;
};

struct kmem_cache* __kmem_cache_create_args(const char* name, unsigned int object_size,
                                            struct cache_args* args, slab_flags_t flags);
// Convenience form: name, size, alignment, flags, constructor.
struct kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void*));
void kmem_cache_destroy(struct kmem_cache* s);
unsigned int kmem_cache_size(struct kmem_cache* s);
bool cache_shrink(struct kmem_cache* s);

void* kmem_cache_alloc_noprof(struct kmem_cache* s, gfp_t gfp_mask);
void* kmem_cache_alloc_lru_noprof(struct kmem_cache* s, void* lru, gfp_t gfp_mask);
void* kmem_cache_alloc_node_noprof(struct kmem_cache* s, gfp_t gfp_mask, int node);
void kmem_cache_free(struct kmem_cache* s, void* x);
int cache_alloc_bulk(struct kmem_cache* s, gfp_t gfp_mask, size_t size, void** p);
void slab_free_batch(struct kmem_cache* s, size_t size, void** p);
void kfree_nolock(const void* object);

static inline void* kmem_cache_alloc(struct kmem_cache* s, gfp_t gfp) {
    return kmem_cache_alloc_noprof(s, gfp);
}
static inline void* kmem_cache_zalloc(struct kmem_cache* s, gfp_t gfp) {
    return kmem_cache_alloc_noprof(s, gfp | __GFP_ZERO);
}
static inline void* kmem_cache_alloc_node(struct kmem_cache* s, gfp_t gfp, int node) {
    return kmem_cache_alloc_node_noprof(s, gfp, node);
}

// kmalloc: size classes 32..8192 bytes, larger requests as page runs.
void* __kmalloc_noprof(size_t size, gfp_t gfp_mask) __attribute__((malloc));
void* __kmalloc_node_noprof(size_t size, gfp_t gfp_mask, int node) __attribute__((malloc));
void* kmalloc_for_caller(size_t size, gfp_t gfp_mask, int node, unsigned long caller);
void* __kmalloc_cache_noprof(struct kmem_cache* s, gfp_t gfp_mask, size_t size);
void* __kmalloc_cache_node_noprof(struct kmem_cache* s, gfp_t gfp_mask, int node, size_t size);
void* __kmalloc_large_noprof(size_t size, gfp_t gfp_mask);
void* __kmalloc_large_node_noprof(size_t size, gfp_t gfp_mask, int node);
void kfree(const void* objp);
void kfree_sensitive(const void* objp);

// String copies in the general allocator (null on failure).
char* kstrdup(const char* s, gfp_t gfp);
void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp);
#define kmemdup kmemdup_noprof
// A copy of len bytes of user memory: the new block, or ERR_PTR(-EFAULT)
// or ERR_PTR(-ENOMEM).
void* memdup_user(user_ptr<const void> src, size_t len);
char* kstrndup(const char* s, size_t max, gfp_t gfp);
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp);
void* kmemdup_array(const void* src, size_t count, size_t size, gfp_t gfp);
char* user_buffer_dup_terminated(user_ptr<const void> src, size_t len);
void* vmemdup_user(user_ptr<const void> src, size_t len);
char* strndup_user(user_ptr<const char> s, long n);
// The raw forms, for callers that do not hold their user addresses typed yet.
static inline void* memdup_user(const void* src, size_t len) { return memdup_user(as_user_ptr(src), len); }
static inline char* user_buffer_dup_terminated(const void* src, size_t len) {
    return user_buffer_dup_terminated(as_user_ptr(src), len);
}
static inline void* vmemdup_user(const void* src, size_t len) { return vmemdup_user(as_user_ptr(src), len); }
static inline char* strndup_user(const char* s, long n) { return strndup_user(as_user_ptr(s), n); }
// Returns s itself when it lies in read-only kernel data, else a copy.
const char* kstrdup_const(const char* s, gfp_t gfp);
// Frees only what kstrdup_const copied.
void kfree_const(const void* x);
void kvfree(const void* addr);
void kvfree_deferred(const void* addr);
void kvfree_wiped(const void* addr, size_t len);
size_t slab_object_usable_size(const void* objp);
size_t kmalloc_size_roundup(size_t size);
void* krealloc_node_align_noprof(const void* p, size_t new_size, unsigned long align,
                                 gfp_t gfp_mask, int node);
void* __kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp_mask, int node);
void* kvrealloc_node_align_noprof(const void* p, size_t size, unsigned long align, gfp_t gfp_mask,
                                  int node);
struct kmem_cache* kmalloc_cache_for_size(size_t size, gfp_t gfp_mask);
// A set of kmalloc size classes of one user's own (a bucket set): caches of
// kmalloc's sizes up to 8 KiB, named "NAME-SIZE" after the size classes,
// never merged with other caches, so that the user's objects share pages
// with no other kind. The user-copy window of the objects is recorded.
struct kmalloc_bucket_set {
    kmem_cache* caches[14];  // by size-class index, as kmalloc's table
    unsigned int useroffset, usersize;
};
// The new set, or null when a cache cannot be made (none is kept then).
kmalloc_bucket_set* kmalloc_buckets_create(const char* name, slab_flags_t flags, unsigned int useroffset,
                                           unsigned int usersize, void (*ctor)(void*));
// kmalloc from a bucket set; sizes above 8 KiB, 0, or no set, as kmalloc.
void* __kmalloc_buckets_node_noprof(kmalloc_bucket_set* b, size_t size, gfp_t gfp, int node);
bool slab_ready();
bool slab_object_report(const void* ptr);

// Short names used by callers.
static inline void* kmalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
static inline void* kzalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp | __GFP_ZERO); }
static inline void* kmalloc_node(size_t size, gfp_t gfp, int node) {
    return __kmalloc_node_noprof(size, gfp, node);
}
static inline void* kzalloc_node(size_t size, gfp_t gfp, int node) {
    return __kmalloc_node_noprof(size, gfp | __GFP_ZERO, node);
}
static inline void* kmalloc_array(size_t n, size_t size, gfp_t gfp) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return __kmalloc_noprof(bytes, gfp);
}
static inline void* kcalloc(size_t n, size_t size, gfp_t gfp) {
    return kmalloc_array(n, size, gfp | __GFP_ZERO);
}
static inline void* krealloc(const void* p, size_t new_size, gfp_t gfp) {
    return krealloc_node_align_noprof(p, new_size, 1, gfp, NUMA_NO_NODE);
}
static inline void* krealloc_array(const void* p, size_t n, size_t size, gfp_t gfp) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return krealloc(p, bytes, gfp);
}
static inline void* kvmalloc(size_t size, gfp_t gfp) {
    return __kvmalloc_node_noprof(size, 1, gfp, NUMA_NO_NODE);
}
static inline void* kvzalloc(size_t size, gfp_t gfp) {
    return __kvmalloc_node_noprof(size, 1, gfp | __GFP_ZERO, NUMA_NO_NODE);
}
static inline void* kvmalloc_array(size_t n, size_t size, gfp_t gfp) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return kvmalloc(bytes, gfp);
}
static inline void* kvcalloc(size_t n, size_t size, gfp_t gfp) {
    return kvmalloc_array(n, size, gfp | __GFP_ZERO);
}
static inline size_t ksize(const void* p) { return slab_object_usable_size(p); }

// Start-up of the slab allocator (memory start-up, interrupts off).
void kmem_cache_init();

extern "C" {
// True once the slab allocator hands out objects.
bool slab_is_available();
}
