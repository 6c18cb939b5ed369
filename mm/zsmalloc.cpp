// zsmalloc: objects of up to a page stored densely in groups of 1 to 8
// ordinary pages (zspages), one size class per 16 bytes; objects may
// straddle two pages of a zspage.  Callers hold a handle, a small slab
// object holding the object's location.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/migrate.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/zsmalloc.h>

// The twelve fullness groups of a class.
constexpr int kGroups_ = 12;

struct zs_size_class {
    spinlock_t lock;
    list_head fullness[kGroups_];
    unsigned size;
    unsigned objs_per_zspage;
    unsigned pages_per_zspage;
    unsigned index;
    unsigned long zspages[kGroups_];
    unsigned long obj_allocated, obj_used;
};

namespace {

constexpr unsigned kHandleSize = 4, kMinAlloc = 32, kDelta = 16, kClasses = 255, kMaxPages = 8,
                   kIndexBits = 12, kMaxSize = PAGE_SIZE;
constexpr u32 kFreeEnd = 0xfffffffeu, kMagic = 0x58;
constexpr int kGroups = 12, kGroupEmpty = 0, kGroupFull = 11;

struct zspage_rec;

struct zspage_rec {
    u32 flags;  // bit 31 huge, 27-30 group, 18-26 class, 10-17 magic
    u32 inuse;
    u32 freeobj;
    page* first;
    list_head link;
    zs_pool_record* pool;
    int lock;
};

kmem_cache* handle_cache;
kmem_cache* zspage_cache;
unsigned huge_class_size;

bool zs_huge(const zspage_rec* z) { return z->flags >> 31; }
unsigned zs_group(const zspage_rec* z) { return (z->flags >> 27) & 0xf; }
unsigned zs_class(const zspage_rec* z) { return (z->flags >> 18) & 0x1ff; }
void zs_set_group(zspage_rec* z, unsigned g) { z->flags = (z->flags & ~(0xfu << 27)) | (g << 27); }

// Readers count up the zspage's lock; a writer (compaction, migration)
// takes it only from zero, as -1.  Callers hold the class lock.
bool zspage_write_trylock(zspage_rec* z) {
    if (z->lock) return false;
    z->lock = -1;
    return true;
}
void zspage_write_unlock(zspage_rec* z) { z->lock = 0; }

unsigned pages_per_zspage(unsigned size) {
    if (!(size & (size - 1))) return 1;
    unsigned best = 1, least = ~0u;
    for (unsigned k = 1; k <= kMaxPages; k++) {
        unsigned waste = (k * (unsigned)PAGE_SIZE) % size;
        if (waste < least) {
            least = waste;
            best = k;
        }
    }
    return best;
}

unsigned class_index(size_t size) {
    size_t s = size + kHandleSize;
    if (s <= kMinAlloc) return 0;
    unsigned i = (unsigned)((s - kMinAlloc + kDelta - 1) / kDelta);
    return min(i, kClasses - 1);
}

unsigned fullness_of(zs_size_class* c, zspage_rec* z) {
    if (!z->inuse) return kGroupEmpty;
    if (z->inuse == c->objs_per_zspage) return kGroupFull;
    return 1 + (100 * z->inuse / c->objs_per_zspage) / 10;
}

page* next_page(page* p) { return (page*)p->index; }
zspage_rec* page_zspage(page* p) {
    zspage_rec* z = (zspage_rec*)p->private_;
    BUG_ON(!z || ((z->flags >> 10) & 0xff) != kMagic);
    return z;
}

void place(zs_size_class* c, zspage_rec* z) {
    unsigned g = fullness_of(c, z);
    if (!list_empty(&z->link)) {
        c->zspages[zs_group(z)]--;
        list_del_init(&z->link);
    }
    zs_set_group(z, g);
    list_add(&z->link, &c->fullness[g]);
    c->zspages[g]++;
}

// The page of a zspage holding byte offset off, and the offset within it.
page* page_at(zspage_rec* z, unsigned long off, unsigned* in_page) {
    page* p = z->first;
    for (unsigned long k = off / PAGE_SIZE; k; k--) p = next_page(p);
    *in_page = (unsigned)(off % PAGE_SIZE);
    return p;
}

u32 location(page* p, unsigned idx) { return (u32)(page_to_pfn(p) << kIndexBits) | idx; }
void location_split(u32 loc, page** p, unsigned* idx) {
    *p = pfn_to_page(loc >> kIndexBits);
    *idx = loc & ((1u << kIndexBits) - 1);
}

// Takes the first free object of z for handle h.
void obj_take(zs_size_class* c, zspage_rec* z, unsigned long h) {
    unsigned idx = z->freeobj;
    unsigned in;
    page* p = page_at(z, (unsigned long)idx * c->size, &in);
    u32* w = (u32*)((u8*)page_address(p) + in);
    if (zs_huge(z)) {
        z->freeobj = kFreeEnd >> 1;
        p->index = h | 1;
    } else {
        z->freeobj = *w >> 1;
        *w = (u32)h | 1;
    }
    z->inuse++;
    // The page where the object starts names it.
    *(u32*)h = location(p, idx);
}

// Gives the pages of an empty zspage back; its pages are locked by the
// caller and the zspage is off its list.
void zspage_release(zs_pool_record* pool, zs_size_class* c, zspage_rec* z) {
    page* p = z->first;
    while (p) {
        page* n = zs_huge(z) ? nullptr : next_page(p);
        clear_page_flag(p, PG_private);
        clear_page_flag(p, PAGE_MOVABLE_OPS_BIT);
        p->private_ = 0;
        p->index = 0;
        // The type stays until the page is freed, so that a migration
        // that isolated it still finds its operations (and no zspage).
        folio_unlock(page_folio(p));
        mod_zone_page_state(page_zone(p), NR_ZSPAGES, -1);
        folio_put(page_folio(p));  // an isolation for migration may still hold it
        p = n;
    }
    kmem_cache_free(zspage_cache, z);
    c->obj_allocated -= c->objs_per_zspage;
    __atomic_sub_fetch(&pool->pages_allocated, c->pages_per_zspage, __ATOMIC_RELAXED);
}

// Frees an empty zspage under the class lock; when one of its pages is
// locked (a migration looks at it), it stays in group 0 for the work.
void zspage_free(zs_pool_record* pool, zs_size_class* c, zspage_rec* z) {
    page* locked[kMaxPages];
    unsigned n = 0;
    for (page* p = z->first; p; p = zs_huge(z) ? nullptr : next_page(p)) {
        if (!folio_lock_try(page_folio(p))) {
            while (n) folio_unlock(page_folio(locked[--n]));
            schedule_work(&pool->free_work);
            return;
        }
        locked[n++] = p;
    }
    c->zspages[zs_group(z)]--;
    list_del_init(&z->link);
    zspage_release(pool, c, z);
}

// The work: every empty zspage left behind, its pages waited for.
void zspage_free_deferred(work_item* w) {
    zs_pool_record* pool = container_of(w, zs_pool_record, free_work);
    for (unsigned i = 0; i < kClasses; i++) {
        zs_size_class* c = pool->size_class[i];
        if (!c || c->index != i) continue;
        LIST_HEAD(empty);
        {
            spinlock_guard g(&c->lock);
            list_splice_init(&c->fullness[kGroupEmpty], &empty);
        }
        while (!list_empty(&empty)) {
            zspage_rec* z = list_first_entry(&empty, zspage_rec, link);
            list_del_init(&z->link);
            for (page* p = z->first; p; p = zs_huge(z) ? nullptr : next_page(p)) {
                folio* f = page_folio(p);
                folio_get(f);
                folio_lock(f);
                folio_put(f);
            }
            spinlock_guard g(&c->lock);
            c->zspages[kGroupEmpty]--;
            zspage_release(pool, c, z);
        }
    }
}

zspage_rec* zspage_build(zs_pool_record* pool, zs_size_class* c, gfp_t gfp, int node) {
    gfp_t small = gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE);
    zspage_rec* z = (zspage_rec*)kmem_cache_zalloc(zspage_cache, small);
    if (!z) return nullptr;
    INIT_LIST_HEAD(&z->link);
    z->pool = pool;
    z->flags = (kMagic << 10) | (c->index << 18);
    if (c->pages_per_zspage == 1 && c->objs_per_zspage == 1) z->flags |= 1u << 31;
    if (node < 0) node = 0;
    page* pages[kMaxPages];
    for (unsigned k = 0; k < c->pages_per_zspage; k++) {
        pages[k] = alloc_pages_node_noprof(node, gfp, 0);
        if (!pages[k]) {
            while (k--) __free_page(pages[k]);
            kmem_cache_free(zspage_cache, z);
            return nullptr;
        }
    }
    z->first = pages[0];
    set_page_flag(pages[0], PG_private);
    unsigned long off = 0;
    for (unsigned k = 0; k < c->pages_per_zspage; k++) {
        page* p = pages[k];
        p->private_ = (unsigned long)z;
        p->index = k + 1 < c->pages_per_zspage ? (unsigned long)pages[k + 1] : 0;
        unsigned first = (unsigned)(off % PAGE_SIZE);
        page_set_type(p, PGTY_zsmalloc);
        p->_mapcount |= (int)first;
        mod_zone_page_state(page_zone(p), NR_ZSPAGES, 1);
        // Link every object that starts in this page to the next.
        u8* base = (u8*)page_address(p);
        unsigned long page_end = (unsigned long)(k + 1) * PAGE_SIZE;
        for (; off < page_end; off += c->size) {
            unsigned idx = (unsigned)(off / c->size);
            if (idx >= c->objs_per_zspage) break;
            u32 link = idx + 1 < c->objs_per_zspage ? (idx + 1) << 1 : kFreeEnd;
            if (!zs_huge(z)) *(u32*)(base + off % PAGE_SIZE) = link;
        }
    }
    z->freeobj = 0;
    return z;
}

zs_size_class* pool_class(zs_pool_record* pool, size_t size) { return pool->size_class[class_index(size)]; }

// The object's data: its page, offset in the page, class and zspage.
void obj_locate(zs_pool_record* pool, unsigned long h, page** p, unsigned* off, zs_size_class** c,
                zspage_rec** z) {
    unsigned idx;
    location_split(*(u32*)h, p, &idx);
    *z = page_zspage(*p);
    *c = pool->size_class[zs_class(*z)];
    *off = (unsigned)(((unsigned long)(*c)->size * idx) % PAGE_SIZE) + (zs_huge(*z) ? 0 : kHandleSize);
    if (*off >= PAGE_SIZE) {
        *off -= PAGE_SIZE;
        *p = next_page(*p);
    }
}

// Copies len bytes between two object positions of zspages, each of which
// may cross into the next page.
void obj_copy(zspage_rec* dz, unsigned long doff, zspage_rec* sz, unsigned long soff, unsigned long len) {
    while (len) {
        unsigned din, sin;
        page* dp = page_at(dz, doff, &din);
        page* sp = page_at(sz, soff, &sin);
        unsigned long n = min<unsigned long>(len, min(PAGE_SIZE - din, PAGE_SIZE - sin));
        memcpy((u8*)page_address(dp) + din, (const u8*)page_address(sp) + sin, n);
        doff += n;
        soff += n;
        len -= n;
    }
}

// The handle of object idx of z, or 0 when the object is free.
unsigned long obj_handle(zs_size_class* c, zspage_rec* z, unsigned idx) {
    unsigned in;
    page* p = page_at(z, (unsigned long)idx * c->size, &in);
    unsigned long w = zs_huge(z) ? p->index : *(u32*)((u8*)page_address(p) + in);
    return (w & 1) ? w & ~1ul : 0;
}

// Object idx of z becomes free.
void obj_release(zs_size_class* c, zspage_rec* z, unsigned idx) {
    unsigned in;
    page* p = page_at(z, (unsigned long)idx * c->size, &in);
    if (zs_huge(z))
        p->index = 0;
    else
        *(u32*)((u8*)page_address(p) + in) = z->freeobj << 1;
    z->freeobj = idx;
    z->inuse--;
}

// Takes the first zspage of groups from..to (either direction) off its list.
zspage_rec* zspage_take(zs_size_class* c, int from, int to) {
    int step = from <= to ? 1 : -1;
    for (int g = from;; g += step) {
        if (!list_empty(&c->fullness[g])) {
            zspage_rec* z = list_first_entry(&c->fullness[g], zspage_rec, link);
            c->zspages[g]--;
            list_del_init(&z->link);
            return z;
        }
        if (g == to) return nullptr;
    }
}

// Pages compaction could free in a class.
unsigned long class_compactable(zs_size_class* c) {
    if (c->obj_allocated <= c->obj_used) return 0;
    return (c->obj_allocated - c->obj_used) / c->objs_per_zspage * c->pages_per_zspage;
}

// Moves objects of the emptiest zspages into the fullest ones; the pages freed.
unsigned long class_compact(zs_pool_record* pool, zs_size_class* c) {
    unsigned long freed = 0;
    spinlock_guard g(&c->lock);
    zspage_rec* dst = nullptr;
    while (class_compactable(c)) {
        if (!dst) dst = zspage_take(c, kGroupFull - 1, 1);
        if (!dst) break;
        zspage_rec* src = zspage_take(c, 1, kGroupFull - 1);
        if (!src) break;
        // Readers of its objects keep the source where it is.
        if (!zspage_write_trylock(src)) {
            place(c, src);
            break;
        }
        for (unsigned idx = 0; idx < c->objs_per_zspage && src->inuse && dst->inuse < c->objs_per_zspage; idx++) {
            unsigned long h = obj_handle(c, src, idx);
            if (!h) continue;
            unsigned to = dst->freeobj;
            obj_take(c, dst, h);
            obj_copy(dst, (unsigned long)to * c->size, src, (unsigned long)idx * c->size, c->size);
            obj_release(c, src, idx);
        }
        zspage_write_unlock(src);
        place(c, src);
        if (zs_group(src) == kGroupEmpty) {
            zspage_free(pool, c, src);
            freed += c->pages_per_zspage;
        }
        if (dst->inuse == c->objs_per_zspage) {
            place(c, dst);
            dst = nullptr;
        }
    }
    if (dst) place(c, dst);
    return freed;
}

unsigned shrinker_count(shrinker* s, shrink_control*) {
    zs_pool_record* pool = (zs_pool_record*)s->private_data;
    unsigned long n = 0;
    for (unsigned i = 0; i < kClasses; i++) {
        zs_size_class* c = pool->size_class[i];
        if (c && c->index == i) n += class_compactable(c);
    }
    return (unsigned)n;
}

unsigned shrinker_scan(shrinker* s, shrink_control*) {
    unsigned long freed = zs_compact((zs_pool_record*)s->private_data);
    return freed ? (unsigned)freed : SHRINK_STOP;
}

// ---- moving pages for the compaction of memory ----

bool zs_page_isolate(page* p, int) { return p->private_ != 0; }

void zs_page_putback(page*) {}

// The offset of the first object starting in a page of a zspage.
unsigned first_obj_offset(const page* p) { return (unsigned)p->_mapcount & 0xfff; }

int zs_page_migrate(page* dst, page* src, int) {
    auto* z = (zspage_rec*)src->private_;
    if (!z) return 0;  // freed meanwhile
    zs_pool_record* pool = z->pool;
    zs_size_class* c = pool->size_class[zs_class(z)];
    {
        spinlock_guard g(&c->lock);
        if (!zspage_write_trylock(z)) return -EBUSY;
        unsigned first = first_obj_offset(src);
        page_set_type(dst, PGTY_zsmalloc);
        dst->_mapcount |= (int)first;
        memcpy(page_address(dst), page_address(src), PAGE_SIZE);
        // Where src sits in the chain, and the objects that start in it.
        unsigned k = 0;
        page* prev = nullptr;
        for (page* p = z->first; p != src; p = next_page(p)) {
            prev = p;
            k++;
        }
        if (zs_huge(z)) {
            if (src->index & 1) *(u32*)(src->index & ~1ul) = location(dst, 0);
        } else {
            for (unsigned long off = (unsigned long)k * PAGE_SIZE + first; off < (unsigned long)(k + 1) * PAGE_SIZE;
                 off += c->size) {
                unsigned idx = (unsigned)(off / c->size);
                if (idx >= c->objs_per_zspage) break;
                unsigned long h = obj_handle(c, z, idx);
                if (h) *(u32*)h = location(dst, idx);
            }
        }
        // The chain and the first page's flag pass to the new page; a huge
        // zspage's page keeps its handle in index.
        dst->index = src->index;
        dst->private_ = (unsigned long)z;
        if (prev)
            prev->index = (unsigned long)dst;
        else {
            z->first = dst;
            set_page_flag(dst, PG_private);
        }
        set_page_flag(dst, PAGE_MOVABLE_OPS_BIT);
        zspage_write_unlock(z);
    }
    get_page(dst);
    if (page_zone(dst) != page_zone(src)) {
        mod_zone_page_state(page_zone(src), NR_ZSPAGES, -1);
        mod_zone_page_state(page_zone(dst), NR_ZSPAGES, 1);
    }
    clear_page_flag(src, PG_private);
    src->private_ = 0;
    src->index = 0;
    folio_put(page_folio(src));  // the pool's reference; the migration's own goes after
    return 0;
}

const movable_operations zs_movable_ops = {
    .isolate_page = zs_page_isolate,
    .migrate_page = zs_page_migrate,
    .putback_page = zs_page_putback,
};

}  // namespace

unsigned long zs_compact(zs_pool_record* pool) {
    if (__atomic_exchange_n(&pool->compaction_in_progress, true, __ATOMIC_ACQUIRE)) return 0;
    unsigned long freed = 0;
    for (int i = (int)kClasses - 1; i >= 0; i--) {
        zs_size_class* c = pool->size_class[i];
        if (c && c->index == (unsigned)i) freed += class_compact(pool, c);
    }
    __atomic_add_fetch(&pool->pages_compacted, freed, __ATOMIC_RELAXED);
    __atomic_store_n(&pool->compaction_in_progress, false, __ATOMIC_RELEASE);
    return freed;
}

void zs_pool_stats(zs_pool_record* pool, zs_pool_stats_out* out) {
    out->pages_compacted = __atomic_load_n(&pool->pages_compacted, __ATOMIC_RELAXED);
}

zs_pool_record* zs_create_pool(const char* name) {
    if (!handle_cache) handle_cache = kmem_cache_create("zs_handle", kHandleSize, kHandleSize, 0, nullptr);
    if (!zspage_cache) zspage_cache = kmem_cache_create("zspage", sizeof(zspage_rec), 0, 0, nullptr);
    if (!handle_cache || !zspage_cache) return nullptr;
    static bool movable_registered;
    if (!movable_registered) movable_registered = movable_operations_register(&zs_movable_ops, PGTY_zsmalloc) == 0;
    zs_pool_record* pool = (zs_pool_record*)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool) return nullptr;
    INIT_WORK(&pool->free_work, zspage_free_deferred);
    pool->name = kstrdup(name, GFP_KERNEL);
    if (!pool->name) {
        kfree(pool);
        return nullptr;
    }
    zs_size_class* prev = nullptr;
    for (int i = (int)kClasses - 1; i >= 0; i--) {
        unsigned size = kMinAlloc + (unsigned)i * kDelta;
        unsigned ppz = pages_per_zspage(size), opz = ppz * (unsigned)PAGE_SIZE / size;
        if (!huge_class_size && ppz > 1 && opz > 1) huge_class_size = size - 3;
        if (prev && prev->pages_per_zspage == ppz && prev->objs_per_zspage == opz) {
            pool->size_class[i] = prev;
            continue;
        }
        zs_size_class* c = (zs_size_class*)kzalloc(sizeof(*c), GFP_KERNEL);
        if (!c) {
            zs_destroy_pool(pool);
            return nullptr;
        }
        spin_lock_init(&c->lock);
        for (auto& l : c->fullness) INIT_LIST_HEAD(&l);
        c->size = size;
        c->index = (unsigned)i;
        c->pages_per_zspage = ppz;
        c->objs_per_zspage = opz;
        pool->size_class[i] = prev = c;
    }
    // Compaction under memory pressure; a pool works without it.
    pool->shrinker_ = shrinker_alloc(0, "mm-zspool:%s", name);
    if (pool->shrinker_) {
        pool->shrinker_->count_objects = shrinker_count;
        pool->shrinker_->scan_objects = shrinker_scan;
        pool->shrinker_->private_data = pool;
        shrinker_register(pool->shrinker_);
    }
    return pool;
}

void zs_destroy_pool(zs_pool_record* pool) {
    if (pool->shrinker_) shrinker_free(pool->shrinker_);
    flush_work(&pool->free_work);
    for (unsigned i = 0; i < kClasses; i++) {
        zs_size_class* c = pool->size_class[i];
        if (!c || c->index != i) continue;
        for (int g = 0; g < kGroups; g++)
            if (!list_empty(&c->fullness[g]))
                printk(KERN_ERR "zsmalloc: Class-%d fullness group %d is not empty\n", (int)c->size, g);
        kfree(c);
    }
    kfree(pool->name);
    kfree(pool);
}

unsigned long zs_malloc(zs_pool_record* pool, size_t size, gfp_t gfp, int node) {
    if (!size) return (unsigned long)-EINVAL;
    if (size > kMaxSize) return (unsigned long)-ENOSPC;
    unsigned long h = (unsigned long)kmem_cache_alloc(handle_cache, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE));
    if (!h) return (unsigned long)-ENOMEM;
    zs_size_class* c = pool_class(pool, size);
    {
        spinlock_guard g(&c->lock);
        for (int grp = kGroupFull - 1; grp >= kGroupEmpty; grp--) {
            if (list_empty(&c->fullness[grp])) continue;
            zspage_rec* z = list_first_entry(&c->fullness[grp], zspage_rec, link);
            obj_take(c, z, h);
            place(c, z);
            c->obj_used++;
            return h;
        }
    }
    zspage_rec* z = zspage_build(pool, c, gfp, node);
    if (!z) {
        kmem_cache_free(handle_cache, (void*)h);
        return (unsigned long)-ENOMEM;
    }
    spinlock_guard g(&c->lock);
    obj_take(c, z, h);
    place(c, z);
    __atomic_add_fetch(&pool->pages_allocated, c->pages_per_zspage, __ATOMIC_RELAXED);
    c->obj_allocated += c->objs_per_zspage;
    c->obj_used++;
    // Nobody else knows the pages yet: compaction of memory may move them
    // from now on.
    for (page* p = z->first; p; p = zs_huge(z) ? nullptr : next_page(p)) {
        BUG_ON(!folio_lock_try(page_folio(p)));
        set_page_flag(p, PAGE_MOVABLE_OPS_BIT);
        folio_unlock(page_folio(p));
    }
    return h;
}

// The class of a handle's object.  Compaction moves objects only within
// their class, so the class found stays right while its lock is taken;
// the object's location is read again under it.
static zs_size_class* handle_class(zs_pool_record* pool, unsigned long h) {
    page* p;
    unsigned idx;
    location_split(*(u32*)h, &p, &idx);
    return pool->size_class[zs_class(page_zspage(p))];
}

void zs_free(zs_pool_record* pool, unsigned long h) {
    if (!h || h >= (unsigned long)-4095) return;
    zs_size_class* c = handle_class(pool, h);
    {
        spinlock_guard g(&c->lock);
        page* p;
        unsigned idx;
        location_split(*(u32*)h, &p, &idx);
        zspage_rec* z = page_zspage(p);
        c->obj_used--;
        obj_release(c, z, idx);
        place(c, z);
        if (zs_group(z) == kGroupEmpty) zspage_free(pool, c, z);
    }
    kmem_cache_free(handle_cache, (void*)h);
}

void zs_obj_write(zs_pool_record* pool, unsigned long h, const void* src, size_t len) {
    spinlock_guard g(&handle_class(pool, h)->lock);
    page* p;
    unsigned off;
    zs_size_class* c;
    zspage_rec* z;
    obj_locate(pool, h, &p, &off, &c, &z);
    if (off + len > PAGE_SIZE) {
        size_t first = PAGE_SIZE - off;
        memcpy((u8*)page_address(p) + off, src, first);
        clear_page_flag(p, PG_arch_1);
        p = next_page(p);
        memcpy(page_address(p), (const u8*)src + first, len - first);
    } else {
        memcpy((u8*)page_address(p) + off, src, len);
    }
    clear_page_flag(p, PG_arch_1);
}

// Readers hold the zspage's lock count, which keeps compaction away from it.
void* zs_obj_read_begin(zs_pool_record* pool, unsigned long h, size_t len, void* local) {
    spinlock_guard g(&handle_class(pool, h)->lock);
    page* p;
    unsigned off;
    zs_size_class* c;
    zspage_rec* z;
    obj_locate(pool, h, &p, &off, &c, &z);
    z->lock++;
    if (off + len <= PAGE_SIZE) return (u8*)page_address(p) + off;
    size_t first = PAGE_SIZE - off;
    memcpy(local, (u8*)page_address(p) + off, first);
    memcpy((u8*)local + first, page_address(next_page(p)), len - first);
    return local;
}

void zs_obj_read_end(zs_pool_record* pool, unsigned long h, void*) {
    spinlock_guard g(&handle_class(pool, h)->lock);
    page* p;
    unsigned off;
    zs_size_class* c;
    zspage_rec* z;
    obj_locate(pool, h, &p, &off, &c, &z);
    z->lock--;
}

void zs_obj_read_sg_begin(zs_pool_record* pool, unsigned long h, scatterlist* sg, size_t len) {
    spinlock_guard g(&handle_class(pool, h)->lock);
    page* p;
    unsigned off;
    zs_size_class* c;
    zspage_rec* z;
    obj_locate(pool, h, &p, &off, &c, &z);
    z->lock++;
    if (off + len <= PAGE_SIZE) {
        sg_init_table(sg, 1);
        sg_set_page(sg, p, (unsigned)len, off);
        return;
    }
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], p, (unsigned)(PAGE_SIZE - off), off);
    sg_set_page(&sg[1], next_page(p), (unsigned)(len - (PAGE_SIZE - off)), 0);
}

void zs_obj_read_sg_end(zs_pool_record* pool, unsigned long h) { zs_obj_read_end(pool, h, nullptr); }

unsigned long zs_get_total_pages(zs_pool_record* pool) { return __atomic_load_n(&pool->pages_allocated, __ATOMIC_RELAXED); }

size_t zs_huge_class_size(zs_pool_record*) { return huge_class_size; }

unsigned zs_class_size_of(zs_pool_record* pool, size_t size) { return pool_class(pool, size)->size; }

unsigned zs_pages_per_zspage_of(zs_pool_record* pool, size_t size) { return pool_class(pool, size)->pages_per_zspage; }

unsigned zs_objs_per_zspage_of(zs_pool_record* pool, size_t size) { return pool_class(pool, size)->objs_per_zspage; }
