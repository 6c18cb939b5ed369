// Slab caches: creation with merging into compatible caches, destruction,
// the kmalloc size classes and the allocator's start-up.
#include <orvex/cpuhotplug.h>
#include <orvex/init.h>
#include <orvex/moduleparam.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "mm_internal.h"
#include "slab.h"

// Creates, shares and destroys caches, and brings the allocator up from two static records. A
// creation request first looks for a compatible live cache and takes a reference on it; otherwise
// it allocates a record, has cache_setup fill it and links it into the cache list. Destruction
// drops a reference, and the last one drains the cache and frees its record unless objects are
// still out. kmem_cache_init must run before any of this: it builds the record and node caches,
// then the kmalloc table, then the sheaves of the kmalloc classes. allocator_state tells the other
// paths how far that has come.
slab_state allocator_state = DOWN;
LIST_HEAD(cache_list);
// The first index is 1 for reclaimable memory and 0 otherwise. The second is the size class: 1 is
// 96 bytes, 2 is 192, and from 5 on class n holds 2^n bytes. Classes 0, 3 and 4 stay null, so
// walkers of the table must skip null entries.
kmem_cache* kmalloc_cache_table[2][14];
// Sizes 1-192 in steps of 8 to a class index; start-up makes the first
// three entries 5 (the smallest class is 32 bytes).
u8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
// Points at a static boot record until kmem_cache_init has copied that record into an object of
// the very cache it describes.
kmem_cache* kmem_cache_cache;
kmem_cache* kmem_cache_node_cache;
bool slab_nomerge;
unsigned int slab_min_order;
// Both orders are read when a cache computes its layout, so a later change leaves existing caches
// as they are. slab_option_parse keeps the minimum at or below the maximum.
unsigned int slab_max_order = 3;
// Zero means no preference; calculate_order then aims at 8 objects.
unsigned int slab_min_objects;

namespace {

struct kmalloc_info_struct {
    const char* name[2];
    unsigned int size;
};

// Indexed by size class like the cache table, which is why 96 and 192 come before the powers of
// two. Caches are made for classes up to 13 at most.
const kmalloc_info_struct kmalloc_size_classes[22] = {
    {{"kmalloc-0", "kmalloc-rcl-0"}, 0},
    {{"kmalloc-96", "kmalloc-rcl-96"}, 96},
    {{"kmalloc-192", "kmalloc-rcl-192"}, 192},
    {{"kmalloc-8", "kmalloc-rcl-8"}, 8},
    {{"kmalloc-16", "kmalloc-rcl-16"}, 16},
    {{"kmalloc-32", "kmalloc-rcl-32"}, 32},
    {{"kmalloc-64", "kmalloc-rcl-64"}, 64},
    {{"kmalloc-128", "kmalloc-rcl-128"}, 128},
    {{"kmalloc-256", "kmalloc-rcl-256"}, 256},
    {{"kmalloc-512", "kmalloc-rcl-512"}, 512},
    {{"kmalloc-1k", "kmalloc-rcl-1k"}, 1024},
    {{"kmalloc-2k", "kmalloc-rcl-2k"}, 2048},
    {{"kmalloc-4k", "kmalloc-rcl-4k"}, 4096},
    {{"kmalloc-8k", "kmalloc-rcl-8k"}, 8192},
    {{"kmalloc-16k", "kmalloc-rcl-16k"}, 16384},
    {{"kmalloc-32k", "kmalloc-rcl-32k"}, 32768},
    {{"kmalloc-64k", "kmalloc-rcl-64k"}, 65536},
    {{"kmalloc-128k", "kmalloc-rcl-128k"}, 131072},
    {{"kmalloc-256k", "kmalloc-rcl-256k"}, 262144},
    {{"kmalloc-512k", "kmalloc-rcl-512k"}, 524288},
    {{"kmalloc-1M", "kmalloc-rcl-1M"}, 1048576},
    {{"kmalloc-2M", "kmalloc-rcl-2M"}, 2097152},
};

// Cache records are themselves slab objects, so the first two need static storage. bootstrap_copy
// moves both to allocated objects, and the global pointers then leave these behind.
kmem_cache boot_kmem_cache_node;
kmem_cache boot_kmem_cache;

constexpr slab_flags_t SLAB_DEBUG_FLAGS = SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON |
                                          SLAB_STORE_USER | SLAB_TRACE;
constexpr slab_flags_t SLAB_NEVER_MERGE = 0x1e87u;
// These flags choose the page zone or the reclaim accounting of a slab's pages, so caches can
// share slabs only when they agree on each of them.
constexpr slab_flags_t SLAB_MERGE_SAME = SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT;

}  // namespace

DEFINE_MUTEX(cache_list_mutex);

// A constructor rules out sharing because its objects carry one creator's prepared state. A
// negative count marks a kmalloc cache that create_kmalloc_cache is still setting up.
bool slab_unmergeable(kmem_cache* s) {
    return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

namespace {

kmem_cache* find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags) {
    size = ALIGN(size, 4u);
    unsigned int a = cache_alignment(flags, align, size);
    size = ALIGN(size, a);
    list_head* pos;
    // Oldest first: the list is newest first.
    for (pos = cache_list.prev; pos != &cache_list; pos = pos->prev) {
        kmem_cache* s = container_of(pos, kmem_cache, list);
        if (slab_unmergeable(s)) continue;
        if (s->size < size) continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME)) continue;
        // Slots lie at multiples of the slot size from the slab's start, so a slot size divisible
        // by the wanted alignment keeps each object aligned.
        if (s->size % a) continue;
        // Both sizes are multiples of 4 and a pointer has 4 bytes, so in effect the slots must be
        // equal: a request rounded to 64 joins a 64-byte slot but not a 96-byte one.
        if (s->size - size >= sizeof(void*)) continue;
        return s;
    }
    return nullptr;
}

// A decimal number; one that does not fit is as unparsable as a letter.
unsigned int parse_uint(const char* v, bool* ok) {
    unsigned int r = 0;
    *ok = v && *v;
    for (const char* p = v; *ok && *p; p++) {
        // Both steps are checked for overflow: "4294967296" reaches 4294967290 after the last
        // multiplication, and adding 6 no longer fits in 32 bits.
        if (*p < '0' || *p > '9' || __builtin_mul_overflow(r, 10u, &r) ||
            __builtin_add_overflow(r, (unsigned)(*p - '0'), &r))
            *ok = false;
    }
    // After a failure this is a partial value, so callers must look at ok first.
    return r;
}

void create_kmalloc_cache(int type, int idx) {
    const char* name = kmalloc_size_classes[idx].name[type];
    unsigned int size = kmalloc_size_classes[idx].size;
    kmem_cache* s = (kmem_cache*)kmem_cache_alloc_noprof(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO);
    if (!s) panic("Out of memory when creating slab %s\n", name);
    // SLAB_KMALLOC makes cache_setup leave out the sheaves. Sheaves are kmalloc objects, so
    // kmem_cache_init adds them once the classes exist.
    slab_flags_t flags = SLAB_KMALLOC | (type ? SLAB_RECLAIM_ACCOUNT : 0);
    cache_args args = {};
    unsigned int a = 32;
    while (!(size & a) && a < size) a <<= 1;
    // size & -size is the lowest set bit, so powers of two are aligned to themselves (1024 to
    // 1024), while 96 gets 32 and 192 gets 64.
    args.align = cache_alignment(flags, max(32u, size & -size), size);
    (void)a;
    s->refcount = -1;
    int err = cache_setup(s, name, size, &args, flags);
    if (err) panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->refcount = 1;
    list_add(&s->list, &cache_list);
    kmalloc_cache_table[type][idx] = s;
}

void bootstrap_copy(kmem_cache** dst, kmem_cache* boot) {
    kmem_cache* s = (kmem_cache*)kmem_cache_alloc_noprof(kmem_cache_cache ? kmem_cache_cache : boot,
                                                        GFP_NOWAIT | __GFP_ZERO);
    if (!s) panic("Out of memory when creating slab %s\n", boot->name);
    // The copy takes over the per-CPU and node pointers, so from here on the boot record must not
    // be used as a cache of its own.
    memcpy(s, boot, sizeof(*s));
    list_head* pos;
    // Slabs made so far name the boot record as their owner. kmem_cache_free compares that pointer
    // with the cache it is given and would refuse their objects.
    list_for_each(pos, &s->node->partial) container_of(pos, slab, partial_link)->slab_cache = s;
    // Linked only after the copy, since neighbours in the list must point at the record's final
    // address.
    list_add(&s->list, &cache_list);
    *dst = s;
}

}  // namespace

// For SLAB_HWCACHE_ALIGN it starts from a 32-byte line and halves it while the object fits in the
// half: 20 bytes give 32, 12 bytes give 16, so small objects can share a line without crossing
// one. The result is at least the caller's alignment and the kmalloc minimum.
unsigned int cache_alignment(slab_flags_t flags, unsigned int align, unsigned int size) {
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned int r = 32;
        while (r / 2 >= size && r > 1) r /= 2;
        align = max(align, r);
    }
    if (align < ARCH_KMALLOC_MINALIGN) align = ARCH_KMALLOC_MINALIGN;
    return ALIGN(align, 4u);
}

// Returns a shared or a new cache. Failure logs a stack and gives null, or panics under
// SLAB_PANIC. The caller's args are modified: the user-copy range is cleared and, for a new cache,
// the alignment is replaced by the computed one.
kmem_cache* __kmem_cache_create_args(const char* name, unsigned int object_size, cache_args* args,
                                     slab_flags_t flags) {
    cache_args none = {};
    if (!args) args = &none;
    flags &= ~SLAB_DEBUG_FLAGS;
    if (args->sheaf_capacity) flags |= SLAB_NO_MERGE;
    int err = 0;
    kmem_cache* s = nullptr;
    const char* cache_name = nullptr;
    if (flags & ~0x7fffu) {
        err = -22;
        goto out;
    }
    args->useroffset = args->usersize = 0;
    if (!slab_nomerge && !args->ctor && !(flags & SLAB_NEVER_MERGE)) {
        s = find_mergeable(object_size, args->align, flags);
        if (s) {
            s->refcount++;
            // The shared cache must serve its largest user, since zeroing covers object_size
            // bytes. If line-aligned caches of 60 and 62 bytes meet in a 64-byte slot, object_size
            // becomes 62 and inuse 64.
            s->object_size = max(s->object_size, object_size);
            s->inuse = max(s->inuse, ALIGN(object_size, 4u));
            if (cache_sysfs_alias(s, name)) pr_err("SLUB: Unable to add cache alias %s to sysfs\n", name);
            return s;
        }
    }
    // The name must outlive the call; kmalloc_buckets_create, for one, passes a buffer on its
    // stack.
    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -12;
        goto out;
    }
    args->align = cache_alignment(flags, args->align, object_size);
    // A chosen free-pointer offset must start inside the object on a 4-byte boundary. It is
    // accepted only with RCU-typesafe slabs or a constructor, the cases in which cache_setup
    // honours it.
    if (args->use_freeptr_offset &&
        (args->freeptr_offset >= object_size || !(flags & SLAB_TYPESAFE_BY_RCU || args->ctor) ||
         !IS_ALIGNED(args->freeptr_offset, 4u))) {
        err = -22;
        goto out_name;
    }
    s = (kmem_cache*)kmem_cache_alloc_noprof(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO);
    if (!s) {
        err = -12;
        goto out_name;
    }
    err = cache_setup(s, cache_name, object_size, args, flags);
    if (err) {
        // cache_setup releases what it had allocated before it reports an error, so just the
        // record and the name remain to be freed.
        kmem_cache_free(kmem_cache_cache, s);
        goto out_name;
    }
    s->refcount = 1;
    list_add(&s->list, &cache_list);
    if (allocator_state == FULL) {
        mutex_guard g(&cache_list_mutex);
        // A missing directory is not fatal: the cache works without it, and kmem_cache_destroy
        // then frees the record itself.
        if (cache_sysfs_add(s)) pr_err("SLUB: Unable to add cache %s to sysfs\n", s->name);
    }
    return s;
out_name:
    kfree_const(cache_name);
out:
    if (flags & SLAB_PANIC)
        panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
    pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
    dump_stack();
    return nullptr;
}

kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align,
                              slab_flags_t flags, void (*ctor)(void*)) {
    cache_args args = {};
    args.align = align;
    // The constructor runs once per slot when a slab is made, not at each allocation, so objects
    // must be freed in their constructed state.
    args.ctor = ctor;
    return __kmem_cache_create_args(name, size, &args, flags);
}

void kmem_cache_destroy(kmem_cache* s) {
    if (!s) return;
    // Objects freed through RCU callbacks come back before they are counted.
    rcu_barrier();
    bool busy;
    {
        mutex_guard g(&cache_list_mutex);
        if (--s->refcount > 0) return;  // another creator of a merged cache remains
        busy = cache_shutdown(s);
        if (busy)
            WARN(true, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy",
                 s->name, __builtin_return_address(0));
        // Unlinked even when objects remain, so that find_mergeable cannot hand a dying cache to a
        // new creator.
        list_del(&s->list);
    }
    // The directory goes even when objects remain: its name is free for a
    // new cache and nothing reads a cache that is gone.
    if (allocator_state == FULL) cache_sysfs_unlink(s);
    if (busy) return;  // leaked on purpose: outstanding objects stay valid
    // Slab pages still waiting for their grace period go back before return.
    if (s->flags & SLAB_TYPESAFE_BY_RCU) rcu_barrier();
    // One of the two frees the record: the directory's release or, without a directory,
    // cache_release. The record must not be touched after this line.
    if (!cache_sysfs_release(s)) cache_release(s);
}

void cache_release(kmem_cache* s) {
    // The resources and the name are reached through the record, so the record goes last.
    cache_free_resources(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cache, s);
}

// For a merged cache this is the size of its largest user, which can exceed what the caller asked
// for.
unsigned int kmem_cache_size(kmem_cache* s) { return s->object_size; }

// Needs 1 <= size <= KMALLOC_MAX_CACHE_SIZE, as size - 1 wraps for 0. Size 100 reads entry 12,
// class 7, 128 bytes; size 193 takes the bit length of 192, which is 8, for 256 bytes.
kmem_cache* kmalloc_cache_for_size(size_t size, gfp_t gfp_mask) {
    unsigned int idx = size <= 192 ? kmalloc_size_index[(size - 1) / 8] : 32 - __builtin_clz(size - 1);
    return kmalloc_cache_table[(gfp_mask & __GFP_RECLAIMABLE) ? 1 : 0][idx];
}

size_t kmalloc_size_roundup(size_t size) {
    if (!size) return 0;
    if (size <= KMALLOC_MAX_CACHE_SIZE) {
        kmem_cache* s = kmalloc_cache_for_size(size, 0);
        if (s) return s->object_size;
        // Before start-up: the class sizes themselves.
        unsigned int idx = size <= 192 ? (size <= 32 ? 5 : kmalloc_size_index[(size - 1) / 8])
                                       : 32 - __builtin_clz(size - 1);
        return kmalloc_size_classes[idx].size;
    }
    // Larger requests get whole page blocks: with 4 KiB pages, 9000 becomes 16384. Sizes beyond
    // the largest block come back unchanged.
    if (size <= (PAGE_SIZE << MAX_PAGE_ORDER)) return PAGE_SIZE << get_order(size);
    return size;
}

kmalloc_bucket_set* kmalloc_buckets_create(const char* name, slab_flags_t flags, unsigned int useroffset,
                                           unsigned int usersize, void (*ctor)(void*)) {
    auto* b = (kmalloc_bucket_set*)kzalloc(sizeof(kmalloc_bucket_set), GFP_KERNEL);
    if (!b) return nullptr;
    b->useroffset = useroffset;
    b->usersize = usersize;
    for (int idx = 0; idx < 14; idx++) {
        kmem_cache* k = kmalloc_cache_table[0][idx];
        // Classes without a kmalloc cache stay null in the set, whose memory starts zeroed.
        if (!k) continue;
        // "kmalloc-64" gives "NAME-64", "kmalloc-8k" "NAME-8k".
        const char* size_name = strchr(kmalloc_size_classes[idx].name[0], '-') + 1;
        char cache_name[64];
        snprintf(cache_name, sizeof(cache_name), "%s-%s", name, size_name);
        cache_args args = {};
        args.align = k->align;
        args.ctor = ctor;
        // SLAB_PANIC is held back here so that a failure first reaches the unwinding below, and
        // the panic then names the whole set.
        b->caches[idx] = __kmem_cache_create_args(cache_name, kmalloc_size_classes[idx].size, &args,
                                                  (flags & ~SLAB_PANIC) | SLAB_NO_MERGE);
        // Unwinds from the class below the failed one down to 0; the null entries of skipped
        // classes are harmless because kmem_cache_destroy returns at once for null.
        if (!b->caches[idx]) {
            while (--idx >= 0) kmem_cache_destroy(b->caches[idx]);
            kfree(b);
            if (flags & SLAB_PANIC) panic("%s: Failed to create bucket set '%s'\n", "kmalloc_buckets_create", name);
            return nullptr;
        }
    }
    return b;
}

bool slab_ready() { return allocator_state >= UP; }
extern "C" bool slab_is_available() { return slab_ready(); }

bool slab_object_report(const void* ptr) {
    unsigned long a = (unsigned long)ptr;
    // The page record of an address can be looked up only within the linear map, so the range and
    // the frame are checked before virt_to_slab.
    if (a < PAGE_SIZE || a < PAGE_OFFSET || a >= linear_map_end) return false;
    if (!pfn_valid((a - PAGE_OFFSET) >> PAGE_SHIFT)) return false;
    slab* sl = virt_to_slab(ptr);
    if (!sl) return false;
    kmem_cache* s = sl->slab_cache;
    if (!s) {
        pr_cont(" slab");
        pr_cont("\n");
        return true;
    }
    // The division by slot size rounds down, so a pointer into the middle of an object finds its
    // start: byte 200 of a slab with 96-byte slots is slot 2, start 192, offset 8.
    unsigned int idx = obj_to_index(s, sl, ptr);
    char* start = (char*)slab_address(sl) + idx * s->size;
    pr_cont(" slab%s %s", "", s->name);
    pr_cont(" start %p", start);
    pr_cont(" pointer offset %lu", (unsigned long)((const char*)ptr - start));
    pr_cont(" size %u", s->object_size);
    pr_cont("\n");
    return true;
}

// Returns -22 only for an unknown name. A known name with an unreadable number returns 0 and
// leaves the setting alone.
int slab_option_parse(const char* name, const char* value) {
    bool ok;
    if (!strcmp(name, "slab_nomerge") || !strcmp(name, "slub_nomerge")) {
        slab_nomerge = true;
    } else if (!strcmp(name, "slab_merge") || !strcmp(name, "slub_merge")) {
        slab_nomerge = false;
    } else if (!strcmp(name, "slab_min_objects") || !strcmp(name, "slub_min_objects")) {
        unsigned int v = parse_uint(value, &ok);
        if (ok) slab_min_objects = v;
    } else if (!strcmp(name, "slab_min_order") || !strcmp(name, "slub_min_order")) {
        unsigned int v = parse_uint(value, &ok);
        if (ok) {
            slab_min_order = min(v, (unsigned)MAX_PAGE_ORDER);
            // The option given last wins: a minimum of 5 lifts a maximum of 3 to 5, and a later
            // maximum of 2 pulls the minimum down to 2.
            if (slab_max_order < slab_min_order) slab_max_order = slab_min_order;
        }
    } else if (!strcmp(name, "slab_max_order") || !strcmp(name, "slub_max_order")) {
        unsigned int v = parse_uint(value, &ok);
        if (ok) {
            slab_max_order = min(v, (unsigned)MAX_PAGE_ORDER);
            if (slab_min_order > slab_max_order) slab_min_order = slab_max_order;
        }
    } else {
        return -22;
    }
    return 0;
}

// The merge switches are start-up options; the sizes are parameters of
// the table that sysfs does not show.  Both go through the one parser.
static int slab_nomerge_option(char*) { return slab_option_parse("slab_nomerge", nullptr) == 0; }
// A __setup handler returns nonzero for an option it has taken, hence the comparison with 0.
static int slab_merge_option(char*) { return slab_option_parse("slab_merge", nullptr) == 0; }
__setup("slab_nomerge", slab_nomerge_option);
__setup_param("slub_nomerge", slub_nomerge_option, slab_nomerge_option, 0);
__setup("slab_merge", slab_merge_option);
__setup_param("slub_merge", slub_merge_option, slab_merge_option, 0);

// The entry's own name selects the setting, so one setter serves both spellings of the three
// parameters.
static int slab_size_param_set(const char* val, const param_entry* kp) { return slab_option_parse(kp->name, val); }
static const param_ops slab_size_param_ops = {0, slab_size_param_set, param_get_uint, nullptr};
define_param_entry(slab_min_objects, "slab_min_objects", &slab_size_param_ops, &slab_min_objects, 0, -1, 0);
define_param_entry(slub_min_objects, "slub_min_objects", &slab_size_param_ops, &slab_min_objects, 0, -1, 0);
define_param_entry(slab_min_order, "slab_min_order", &slab_size_param_ops, &slab_min_order, 0, -1, 0);
define_param_entry(slub_min_order, "slub_min_order", &slab_size_param_ops, &slab_min_order, 0, -1, 0);
define_param_entry(slab_max_order, "slab_max_order", &slab_size_param_ops, &slab_max_order, 0, -1, 0);
define_param_entry(slub_max_order, "slub_max_order", &slab_size_param_ops, &slab_max_order, 0, -1, 0);

__init void kmem_cache_init() {
    // Must be known before the first allocation, because the inline fast paths test it to decide
    // whether they may serve an object.
    slab_post_hooks = init_on_alloc || init_on_free;
    cache_args args = {};
    kmem_cache_node_cache = &boot_kmem_cache_node;
    kmem_cache_cache = &boot_kmem_cache;
    args.align = cache_alignment(SLAB_HWCACHE_ALIGN | SLAB_NO_USER_FLAGS, 32, sizeof(kmem_cache_node));
    // The state is still DOWN, so cache_setup takes the node record from the cache's own first
    // slab instead of allocating it.
    if (cache_setup(&boot_kmem_cache_node, "kmem_cache_node", sizeof(kmem_cache_node), &args,
                    SLAB_HWCACHE_ALIGN | SLAB_NO_USER_FLAGS))
        panic("Out of memory when creating slab %s\n", "kmem_cache_node");
    boot_kmem_cache_node.refcount = 1;
    // From here on cache_setup can allocate node records the normal way, as the next cache needs.
    allocator_state = PARTIAL;
    args = {};
    args.align = cache_alignment(SLAB_HWCACHE_ALIGN | SLAB_NO_USER_FLAGS, 32, sizeof(kmem_cache));
    if (cache_setup(&boot_kmem_cache, "kmem_cache", sizeof(kmem_cache), &args,
                    SLAB_HWCACHE_ALIGN | SLAB_NO_USER_FLAGS))
        panic("Out of memory when creating slab %s\n", "kmem_cache");
    boot_kmem_cache.refcount = 1;

    // Move the boot records into objects of the new "kmem_cache" cache.
    kmem_cache* cache_copy;
    kmem_cache_cache = &boot_kmem_cache;
    // The record cache moves first, so that the second copy is allocated through its final record.
    bootstrap_copy(&cache_copy, &boot_kmem_cache);
    kmem_cache_cache = cache_copy;
    kmem_cache* node_copy;
    bootstrap_copy(&node_copy, &boot_kmem_cache_node);
    kmem_cache_node_cache = node_copy;

    kmalloc_size_index[0] = kmalloc_size_index[1] = kmalloc_size_index[2] = 5;
    for (int type = 0; type < 2; type++) {
        static const int order[] = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        for (int idx : order)
            if (!kmalloc_cache_table[type][idx]) create_kmalloc_cache(type, idx);
    }
    // The classes work without sheaves from here. The loop below allocates the sheaves with
    // kmalloc, so the classes had to exist first.
    allocator_state = UP;
    for (int type = 0; type < 2; type++) {
        for (int idx = 0; idx < 14; idx++) {
            kmem_cache* s = kmalloc_cache_table[type][idx];
            if (!s || s->sheaf_capacity) continue;
            unsigned int cap = sheaf_capacity_for(s, nullptr);
            if (cap && cache_init_sheaves(s, cap))
                panic("Out of memory when creating kmem_cache %s\n", s->name);
        }
    }
    __cpuhp_setup_state(CPUHP_SLUB_DEAD, "slub:dead", false, slab_cpu_online, slab_cpu_dead, false);
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 32, slab_min_order,
            slab_max_order, slab_min_objects, 1u, 1u);
}
