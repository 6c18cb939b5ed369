// zswap: swapped-out pages kept compressed in memory instead of being
// written to the swap area.  Write-out offers each page; swap-in asks
// here before reading the device.  The compressed data lives in a
// zsmalloc pool, reached through the asynchronous-compression service by
// algorithm name ("lzo" by default); the pool is held below a percentage
// of memory with a hysteresis.
#include <orvex/bug.h>
#include <orvex/crypto/acompress.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/scatterlist.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/workqueue.h>
#include <orvex/xarray.h>
#include <orvex/zsmalloc.h>

#include "swap_state.h"

// Keeps each page of an offered folio as one object in a pool and finds it again by its swap slot.
// zswap_offer_folio compresses into the current pool, publishes the entry in the area's tree and
// then on the LRU; zswap_fetch_folio decompresses an entry and removes it. Each entry holds a
// reference on its own pool, so a new compressor leaves older pools in place until they empty. The
// shrinker takes entries from the LRU head and writes them to the area. An area needs
// zswap_area_attach before its slots can be stored.
bool zswap_enabled = true;

namespace {

constexpr unsigned long kTreePages = 16384;

char zswap_compressor[128] = "lzo";
unsigned zswap_max_pool_percent = 20;
unsigned zswap_accept_thr_percent = 90;
bool zswap_shrinker_enabled = true;

struct zswap_pool {
    zs_pool_record* zs;
    crypto_acomp* tfm;
    acomp_request_record* req;
    u8* buffer;
    // Held across a whole compress or decompress: req and buffer exist once per pool, so a second
    // user would overwrite the result before it is copied out.
    mutex lock;
    long refs;  // the stored entries, and the current pool's own reference
    list_head link;
    work_item release_work;
    char tfm_name[128];
};

struct zswap_entry {
    unsigned long swpentry;
    // PAGE_SIZE marks a page kept raw; a smaller value is the compressed size.
    unsigned length;
    // Set when stored; shrink_one clears it on one visit and writes the entry back on a later one.
    u8 referenced;
    zswap_pool* pool;
    unsigned long handle;
    void* objcg;
    list_head lru;
};

// Serialises setup and the switch of the current pool. It is a mutex because pool_create can
// sleep; zswap_pools_lock covers just the list and the reference counts.
DEFINE_MUTEX(zswap_init_lock);
int zswap_init_state;  // 0 not yet, 1 done, 2 failed
bool zswap_pool_present, zswap_once_enabled, zswap_limit_reached;
// The head is the current pool, the one new pages go to; older pools stay behind it until their
// last reference goes.
LIST_HEAD(zswap_pools);
DEFINE_SPINLOCK(zswap_pools_lock);
// An entry leaves this list under zswap_lru_lock before it is freed, so one found here under the
// lock is still allocated.
LIST_HEAD(zswap_lru);
DEFINE_SPINLOCK(zswap_lru_lock);
unsigned long zswap_lru_count;
shrinker* zswap_shrinker;
workqueue_struct* zswap_shrink_wq;
work_item zswap_shrink_work;
kmem_cache* zswap_entry_cache;
unsigned pool_counter;
atomic_t stored_pages, stored_incompressible, disk_swapins;
u64 pool_limit_hit, reject_kmemcache_fail, reject_alloc_fail, reject_compress_poor, decompress_fail,
    reject_reclaim_fail, written_back_pages;

#ifdef CONFIG_KTEST
int fail_next_tree_store;  // the error the next tree store fails with (in-kernel tests)
#endif

// Per area, one tree per 16384 slots.
xarray* zswap_trees[MAX_SWAPFILES];
unsigned zswap_nr_trees[MAX_SWAPFILES];

// The keys in a tree are full slot offsets, not offsets within the tree: offset 40000 is looked up
// under 40000 in tree 40000 / 16384 = 2. Null means the area has no trees or the offset lies past
// them, and callers must cope with it.
xarray* tree_of(unsigned long e) {
    unsigned t = swp_type(e);
    if (t >= MAX_SWAPFILES || !zswap_trees[t]) return nullptr;
    unsigned long k = swp_offset(e) / kTreePages;
    return k < zswap_nr_trees[t] ? &zswap_trees[t][k] : nullptr;
}

void pool_put(zswap_pool* p);

// The result carries no reference. compressor_set can use it because it holds zswap_init_lock,
// under which the current pool is not replaced; a user without that lock needs pool_get_current.
zswap_pool* pool_current() {
    spinlock_guard g(&zswap_pools_lock);
    if (list_empty(&zswap_pools)) {
        WARN_ONCE(zswap_pool_present, "%s: no page storage pool!\n", "__zswap_pool_current");
        return nullptr;
    }
    return list_first_entry(&zswap_pools, zswap_pool, link);
}

zswap_pool* pool_get_current() {
    spinlock_guard g(&zswap_pools_lock);
    if (list_empty(&zswap_pools)) return nullptr;
    zswap_pool* p = list_first_entry(&zswap_pools, zswap_pool, link);
    p->refs++;
    return p;
}

// Also takes down a half-built pool from pool_create: the struct is zeroed, so what was not
// reached is null, and tfm can be an error pointer. The request goes before the tfm it was
// allocated from.
void pool_destroy(zswap_pool* p) {
    if (p->req) acomp_request_free(p->req);
    if (p->tfm && !IS_ERR(p->tfm)) crypto_free_acomp(p->tfm);
    kfree(p->buffer);
    if (p->zs) zs_destroy_pool(p->zs);
    kfree(p);
}

void pool_release(work_item* w) { pool_destroy(container_of(w, zswap_pool, release_work)); }

// The last reference may go with a slot freed under its area's lock: the
// pool is torn down on the system work queue.
void pool_put(zswap_pool* p) {
    bool last;
    {
        spinlock_guard g(&zswap_pools_lock);
        // Counting down and unlinking happen under one lock, so a pool found on the list has at
        // least one reference and may be revived by compressor_set.
        last = !--p->refs;
        if (last) list_del_init(&p->link);
    }
    if (last) schedule_work(&p->release_work);
}

// Returns a pool that is not yet on the list and holds one reference, or null with everything
// undone. Callers hold zswap_init_lock, which also covers pool_counter.
zswap_pool* pool_create(const char* compressor) {
    if (!*compressor) return nullptr;
    zswap_pool* p = (zswap_pool*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return nullptr;
    INIT_LIST_HEAD(&p->link);
    INIT_WORK(&p->release_work, pool_release);
    mutex_init(&p->lock);
    char name[16];
    snprintf(name, sizeof(name), "zswap%x", pool_counter++);
    p->zs = zs_create_pool(name);
    strscpy(p->tfm_name, compressor, sizeof(p->tfm_name));
    p->buffer = (u8*)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!p->zs || !p->buffer) {
        if (!p->buffer) printk(KERN_ERR "zswap: percpu alloc failed\n");
        pool_destroy(p);
        return nullptr;
    }
    p->tfm = acomp_alloc_node(compressor, 0, 0, -1);
    if (IS_ERR(p->tfm)) {
        printk(KERN_ERR "zswap: could not alloc crypto acomp %s : %pe\n", compressor, p->tfm);
        pool_destroy(p);
        return nullptr;
    }
    p->req = acomp_request_alloc(p->tfm, GFP_KERNEL | __GFP_ZERO);
    if (!p->req) {
        printk(KERN_ERR "zswap: could not alloc crypto acomp_request %s\n", compressor);
        pool_destroy(p);
        return nullptr;
    }
    p->refs = 1;
    return p;
}

unsigned shrinker_count(shrinker* s, shrink_control* sc);
unsigned shrinker_scan(shrinker* s, shrink_control* sc);
void shrink_worker(work_item* w);

// Runs under zswap_init_lock and does its work once. Failure of the cache, work queue or shrinker
// is final (state 2). Failure to get a pool still ends in state 1 and returns 0, since
// compressor_set can create one later.
int zswap_init_once() {
    if (zswap_init_state) return zswap_init_state == 1 ? 0 : -ENODEV;
    zswap_entry_cache = kmem_cache_create("zswap_entry", sizeof(zswap_entry), 4, 0, nullptr);
    if (!zswap_entry_cache) {
        printk(KERN_ERR "zswap: entry cache creation failed\n");
        zswap_init_state = 2;
        zswap_enabled = false;
        return -ENOMEM;
    }
    zswap_shrink_wq = alloc_workqueue("zswap-shrink", 0xa, 1);
    zswap_shrinker = zswap_shrink_wq ? shrinker_alloc(0xc, "mm-zswap") : nullptr;
    if (!zswap_shrinker) {
        if (zswap_shrink_wq) destroy_workqueue(zswap_shrink_wq);
        kmem_cache_destroy(zswap_entry_cache);
        zswap_init_state = 2;
        zswap_enabled = false;
        return -ENOMEM;
    }
    zswap_shrinker->count_objects = shrinker_count;
    zswap_shrinker->scan_objects = shrinker_scan;
    zswap_shrinker->seeks = DEFAULT_SEEKS;
    shrinker_register(zswap_shrinker);
    INIT_WORK(&zswap_shrink_work, shrink_worker);
    if (!crypto_has_acomp(zswap_compressor, 0xa, 0xe) && strcmp(zswap_compressor, "lzo")) {
        printk(KERN_ERR "zswap: compressor %s not available, using default %s\n", zswap_compressor, "lzo");
        strscpy(zswap_compressor, "lzo", sizeof(zswap_compressor));
    }
    zswap_init_state = 1;
    if (!crypto_has_acomp(zswap_compressor, 0xa, 0xe)) {
        WARN_ON_ONCE(1);
        zswap_compressor[0] = 0;
        printk(KERN_ERR "zswap: pool creation failed\n");
        zswap_enabled = false;
        return 0;
    }
    zswap_pool* p = pool_create(zswap_compressor);
    if (!p) {
        printk(KERN_ERR "zswap: pool creation failed\n");
        zswap_enabled = false;
        return 0;
    }
    printk(KERN_INFO "zswap: loaded using pool %s\n", p->tfm_name);
    {
        spinlock_guard g(&zswap_pools_lock);
        list_add(&p->link, &zswap_pools);
    }
    zswap_pool_present = true;
    zswap_once_enabled = true;
    return 0;
}

// Sums all listed pools, not just the current one, so pages held by pools of earlier compressors
// count against the limit too.
unsigned long pool_total_pages() {
    unsigned long total = 0;
    spinlock_guard g(&zswap_pools_lock);
    zswap_pool* p;
    list_for_each_entry(p, &zswap_pools, link) total += zs_get_total_pages(p->zs);
    return total;
}

unsigned long max_pool_pages() { return totalram_pages() * zswap_max_pool_percent / 100; }
unsigned long accept_pool_pages() { return max_pool_pages() * zswap_accept_thr_percent / 100; }

// The entry must already be out of its tree, or a lookup could return freed memory. It comes off
// the LRU first, so the shrinker cannot pick it up while it is torn down; pool_put follows zs_free
// because it may start the destruction of the pool.
void entry_free(zswap_entry* e) {
    {
        spinlock_guard g(&zswap_lru_lock);
        if (!list_empty(&e->lru)) {
            list_del_init(&e->lru);
            zswap_lru_count--;
        }
    }
    zs_free(e->pool->zs, e->handle);
    if (e->length == PAGE_SIZE) atomic_dec(&stored_incompressible);
    pool_put(e->pool);
    kmem_cache_free(zswap_entry_cache, e);
    atomic_dec(&stored_pages);
}

void invalidate(unsigned long swp) {
    xarray* t = tree_of(swp);
    if (!t || xa_empty(t)) return;
    // Whoever gets the pointer from xa_erase frees it; a slot with no entry yields null and
    // nothing happens.
    if (auto* e = (zswap_entry*)xa_erase(t, (u32)swp_offset(swp))) entry_free(e);
}

// Compresses one page into a new object; false when it could not be stored.
bool store_page(zswap_pool* pool, zswap_entry* entry, const u8* src) {
    mutex_guard g(&pool->lock);
    acomp_request_set_src_nondma(pool->req, src, PAGE_SIZE);
    acomp_request_set_dst_nondma(pool->req, pool->buffer, PAGE_SIZE);
    int err = acomp_compress(pool->req);
    unsigned dlen = pool->req->dlen;
    const u8* data = pool->buffer;
    // A failed compression, an empty result or one that saves nothing is no error: the page is
    // stored raw with length PAGE_SIZE, which tells zswap_decompress to copy instead of
    // decompressing.
    if (err || !dlen || dlen >= PAGE_SIZE) {
        data = src;
        dlen = PAGE_SIZE;
    }
    // The flags leave out direct reclaim, so a shortage fails the store at once instead of waiting
    // for memory to be freed.
    unsigned long h = zs_malloc(pool->zs, dlen, __GFP_NORETRY | __GFP_NOWARN | __GFP_KSWAPD_RECLAIM | __GFP_HIGHMEM |
                                                    __GFP_MOVABLE, 0);
    if (IS_ERR_VALUE(h)) {
        if ((long)h == -ENOSPC)
            reject_compress_poor++;
        else
            reject_alloc_fail++;
        return false;
    }
    zs_obj_write(pool->zs, h, data, dlen);
    entry->handle = h;
    entry->length = dlen;
    return true;
}

bool zswap_decompress(zswap_entry* e, folio* f) {
    zswap_pool* pool = e->pool;
    mutex_guard g(&pool->lock);
    scatterlist in[2], out;
    zs_obj_read_sg_begin(pool->zs, e->handle, in, e->length);
    int err = 0;
    unsigned produced = PAGE_SIZE;
    if (e->length == PAGE_SIZE) {
        u8* dst = (u8*)folio_address(f);
        unsigned done = 0;
        for (unsigned k = 0; k < 2 && done < PAGE_SIZE; k++) {
            memcpy(dst + done, (u8*)page_address(sg_page(&in[k])) + in[k].offset, in[k].length);
            done += in[k].length;
            if (sg_is_last(&in[k])) break;
        }
        BUG_ON(done != PAGE_SIZE);
    } else {
        sg_init_one(&out, folio_address(f), PAGE_SIZE);
        acomp_request_set_params(pool->req, in, &out, e->length, PAGE_SIZE);
        err = acomp_decompress(pool->req);
        produced = pool->req->dlen;
    }
    zs_obj_read_sg_end(pool->zs, e->handle);
    // Success needs a full page: a shorter result without an error would leave the rest of the
    // folio unfilled.
    if (!err && produced == PAGE_SIZE) return true;
    decompress_fail++;
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs))
        printk(KERN_ALERT "zswap: Decompression error from zswap (%d:%lu %s %u->%d)\n", (int)swp_type(e->swpentry),
               swp_offset(e->swpentry), pool->tfm_name, e->length, err ? err : (int)produced);
    return false;
}

// ---- parameters ----

int enabled_set(const char* val, const param_entry* kp) {
    if (system_state < 3) return param_set_bool(val, kp);
    mutex_guard g(&zswap_init_lock);
    if (zswap_init_state == 2) {
        printk(KERN_ERR "zswap: can't enable, initialization failed\n");
        return -ENODEV;
    }
    // With zswap off at boot nothing was set up, so a later write does it here. A setup that got
    // no pool returns 0 and is caught by the next test.
    if (!zswap_init_state && zswap_init_once()) return -ENODEV;
    if (!zswap_pool_present) {
        printk(KERN_ERR "zswap: can't enable, no pool configured\n");
        return -ENODEV;
    }
    return param_set_bool(val, kp);
}

int compressor_set(const char* val, const param_entry*) {
    char name[128];
    // skip_spaces passes over the leading blanks, so strim only has to cut the tail and its return
    // value can be ignored; a trailing newline would break the strcmp below.
    strscpy(name, skip_spaces(val), sizeof(name));
    strim(name);
    mutex_guard g(&zswap_init_lock);
    if (zswap_init_state == 2) {
        printk(KERN_ERR "zswap: can't set param, initialization failed\n");
        return -ENODEV;
    }
    if (!zswap_init_state) {
        strscpy(zswap_compressor, name, sizeof(zswap_compressor));
        return 0;
    }
    zswap_pool* cur = pool_current();
    if (cur && !strcmp(cur->tfm_name, name)) return 0;
    if (!crypto_has_acomp(name, 0xa, 0xe)) {
        printk(KERN_ERR "zswap: compressor %s not available\n", name);
        return -ENOENT;
    }
    zswap_pool* p = nullptr;
    {
        // An older pool of the same algorithm that still has entries is reused rather than
        // doubled. The extra reference is taken under the lock, before another thread can drop the
        // last one, and the pool is unlinked so that it can go to the head.
        spinlock_guard s(&zswap_pools_lock);
        zswap_pool* x;
        list_for_each_entry(x, &zswap_pools, link) {
            if (!strcmp(x->tfm_name, name)) {
                p = x;
                list_del_init(&p->link);
                p->refs++;  // revived as the current pool
                break;
            }
        }
    }
    if (!p && !(p = pool_create(name))) return -EINVAL;
    strscpy(zswap_compressor, name, sizeof(zswap_compressor));
    zswap_pool* old;
    {
        spinlock_guard s(&zswap_pools_lock);
        old = list_empty(&zswap_pools) ? nullptr : list_first_entry(&zswap_pools, zswap_pool, link);
        list_add(&p->link, &zswap_pools);
    }
    zswap_pool_present = true;
    // The old pool lives on while entries hold it.
    if (old) pool_put(old);
    return 0;
}

int compressor_get(char* buf, const param_entry*) { return snprintf(buf, PAGE_SIZE, "%s\n", zswap_compressor); }

const param_ops zswap_enabled_ops = {0, enabled_set, param_get_bool, nullptr};
const param_ops zswap_compressor_ops = {0, compressor_set, compressor_get, nullptr};

// ---- the shrinker: the oldest entries written back to their area ----

// Writes an entry's page back to its area through a new swap-cache folio.
// The entry may be invalidated meanwhile: it is only used once the locked
// folio holds the slot and the tree still maps the slot to it.
int writeback_entry(zswap_entry* e, unsigned long swp) {
    swap_device* d = get_swap_device(swp);
    if (!d) return -EEXIST;
    folio* f = swap_cache_new_folio(swp, GFP_KERNEL);
    release_swap_device(d);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    xarray* t = tree_of(swp);
    int err = 0;
    // The pointer is compared, not followed: e may have been freed since shrink_one let go of the
    // LRU lock. Only a match shows that it is still the entry of this slot.
    if (!t || xa_load(t, (u32)swp_offset(swp)) != e)
        err = -ENOMEM;
    else if (!zswap_decompress(e, f))
        err = -EIO;
    if (err) {
        swap_cache_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
        return err;
    }
    // The folio holds the data by now, so the entry can go before the write is started.
    xa_erase(t, (u32)swp_offset(swp));
    count_vm_events(ZSWPWB, 1);
    entry_free(e);
    folio_mark_uptodate(f);
    // Reclaim frees the folio once it is written.
    folio_set_flag(f, PG_reclaim);
    swap_folio_write_device(f);
    folio_put(f);
    return 0;
}

// What one visit to the LRU did: retry is a failure of this entry alone, while stop and empty end
// the scan.
enum class walk_status { removed, rotate, retry, stop, empty };

// The head of the LRU: a referenced entry gets a second round, another one
// is written back.
walk_status shrink_one(bool* encountered) {
    zswap_entry* e;
    unsigned long swp;
    {
        spinlock_guard g(&zswap_lru_lock);
        if (list_empty(&zswap_lru)) return walk_status::empty;
        e = list_first_entry(&zswap_lru, zswap_entry, lru);
        // Moved, and its slot copied below, before the lock is dropped, since e may be gone
        // afterwards. An entry that fails or is spared waits behind the others instead of blocking
        // the head.
        list_move_tail(&e->lru, &zswap_lru);
        if (e->referenced) {
            e->referenced = 0;
            return walk_status::rotate;
        }
        swp = e->swpentry;
    }
    int err = writeback_entry(e, swp);
    if (!err) {
        written_back_pages++;
        return walk_status::removed;
    }
    reject_reclaim_fail++;
    if (err == -EEXIST) {
        *encountered = true;
        return walk_status::stop;
    }
    return walk_status::retry;
}

unsigned shrinker_count(shrinker*, shrink_control* sc) {
    // Writing back allocates a folio and does swap I/O, so a caller that may not enter I/O or
    // file-system code is told there is nothing to free.
    if (!READ_ONCE(zswap_shrinker_enabled) || (sc->gfp_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
        return 0;
    unsigned long stored = (unsigned long)atomic_read(&stored_pages);
    unsigned long n = READ_ONCE(zswap_lru_count);
    if (!stored || !n) return 0;
    // Pages recently read back from the device protect as many entries.
    unsigned long d = (unsigned long)atomic_read(&disk_swapins);
    // With 100 entries and 30 swap-ins, 70 are offered and the counter drops to 0. Subtracting
    // just what was used keeps swap-ins that arrive meanwhile.
    unsigned long taken = min(d, n);
    atomic_sub((int)taken, &disk_swapins);
    n -= taken;
    if (!n) return 0;
    unsigned long pool = pool_total_pages();
    // Turns entries into pool pages by their share of stored: 250 of 1000 entries in a 400-page
    // pool give 0 * 400 + 250 * 400 / 1000 = 100. Splitting the division keeps the products
    // smaller than n * pool.
    return (unsigned)(n / stored * pool + n % stored * pool / stored);
}

unsigned shrinker_scan(shrinker*, shrink_control* sc) {
    if (!READ_ONCE(zswap_shrinker_enabled)) {
        sc->nr_to_scan = 0;
        return SHRINK_STOP;
    }
    bool encountered = false;
    unsigned long written = 0;
    // A rotated entry uses up a step too, so a pass over freshly stored entries may write nothing
    // and return SHRINK_STOP.
    for (unsigned k = 0; k < sc->nr_to_scan; k++) {
        walk_status st = shrink_one(&encountered);
        if (st == walk_status::removed) written++;
        if (st == walk_status::stop || st == walk_status::empty) break;
    }
    return encountered || !written ? SHRINK_STOP : (unsigned)written;
}

// Queued when the pool hit its limit.  Entries are written back by memory
// group, and this build has no groups to visit: the work ends as soon as
// the pool is back below the acceptance threshold.
void shrink_worker(work_item*) {
    for (int round = 0; round < 16; round++)
        if (pool_total_pages() <= accept_pool_pages()) return;
}

}  // namespace

#ifdef CONFIG_KTEST
// In-kernel tests: the next tree store fails with err; the current pool as
// looked up while no pool is listed.
void zswap_fail_next_tree_store(int err) { fail_next_tree_store = err; }
void* zswap_pool_current_without_pools() {
    LIST_HEAD(hidden);
    {
        spinlock_guard g(&zswap_pools_lock);
        list_splice_init(&zswap_pools, &hidden);
    }
    // The lock is not held here because pool_current takes it itself.
    zswap_pool* p = pool_current();
    spinlock_guard g(&zswap_pools_lock);
    list_splice_init(&hidden, &zswap_pools);
    return p;
}
#endif

define_param_entry(zswap_enabled, "zswap.enabled", &zswap_enabled_ops, &zswap_enabled, 0644, -1, 0);
define_param_entry(zswap_compressor, "zswap.compressor", &zswap_compressor_ops, zswap_compressor, 0644, -1, 0);
module_param_named_prefix("zswap", max_pool_percent, zswap_max_pool_percent, uint, 0644);
module_param_named_prefix("zswap", accept_threshold_percent, zswap_accept_thr_percent, uint, 0644);
module_param_named_prefix("zswap", shrinker_enabled, zswap_shrinker_enabled, bool, 0644);

bool zswap_offer_folio(folio* f) {
    unsigned long swp = f->page_.private_;
    unsigned long n = folio_nr_pages(f);
    zswap_pool* pool = nullptr;
    unsigned long done = 0;
    // Even a refused offer goes through fail, as the slots may still hold entries stored earlier,
    // for example before zswap was turned off.
    if (!READ_ONCE(zswap_enabled) || !zswap_once_enabled) goto fail;
    {
        unsigned long total = pool_total_pages();
        if (total >= max_pool_pages()) {
            pool_limit_hit++;
            zswap_limit_reached = true;
            goto fail;
        }
        // With 1000000 pages of memory and the default percentages, offers stop at 200000 pool
        // pages; a pool back at 190000 is still refused, and 180000 clears the flag.
        if (zswap_limit_reached) {
            if (total > accept_pool_pages()) goto fail;
            zswap_limit_reached = false;
        }
    }
    // This reference holds the pool for the loop even if the compressor is switched; each stored
    // entry adds its own before this one is given back.
    pool = pool_get_current();
    if (!pool) goto fail;
    for (; done < n; done++) {
        zswap_entry* e = (zswap_entry*)kmem_cache_zalloc(zswap_entry_cache, GFP_KERNEL);
        if (!e) {
            reject_kmemcache_fail++;
            break;
        }
        INIT_LIST_HEAD(&e->lru);
        e->pool = pool;
        if (!store_page(pool, e, (const u8*)page_address(&f->page_ + done))) {
            kmem_cache_free(zswap_entry_cache, e);
            break;
        }
        xarray* t = tree_of(swp + done);
        void* old = t ? xa_store(t, (u32)swp_offset(swp + done), e, GFP_KERNEL) : XA_ERROR(-EINVAL);
#ifdef CONFIG_KTEST
        // The store really happened, so the former content goes back first; otherwise the tree
        // would keep a pointer to the entry freed below.
        if (fail_next_tree_store && !xa_is_err(old)) {
            xa_store(t, (u32)swp_offset(swp + done), old, GFP_KERNEL);
            old = XA_ERROR(fail_next_tree_store);
            fail_next_tree_store = 0;
        }
#endif
        if (xa_is_err(old)) {
            int err = xa_err(old);
            WARN_ONCE(err != -ENOMEM, "unexpected xarray error: %d\n", err);
            reject_alloc_fail++;
            zs_free(pool->zs, e->handle);
            kmem_cache_free(zswap_entry_cache, e);
            break;
        }
        // The slot was used before: its former entry is out of the tree now and may belong to
        // another pool.
        if (old) entry_free((zswap_entry*)old);
        {
            spinlock_guard g(&zswap_pools_lock);
            pool->refs++;
        }
        atomic_inc(&stored_pages);
        if (e->length == PAGE_SIZE) atomic_inc(&stored_incompressible);
        e->swpentry = swp + done;
        e->referenced = 1;
        // Last step: once on the LRU the entry can be found by the shrinker, so swpentry, the pool
        // reference and the counters must be set. The guard ends with each pass of the loop,
        // before the next allocation, which may sleep.
        spinlock_guard g(&zswap_lru_lock);
        list_add_tail(&e->lru, &zswap_lru);
        zswap_lru_count++;
    }
    pool_put(pool);
    if (done == n) {
        count_vm_events(ZSWPOUT, n);
        return true;
    }
// Also reached after a partial store: if page 2 of 4 fails, the entries just made for pages 0 and
// 1 are dropped as well, so a folio is kept whole or not at all.
fail:
    if (zswap_limit_reached && zswap_shrink_wq) queue_work(zswap_shrink_wq, &zswap_shrink_work);
    // Old data must not survive a failed store.
    for (unsigned long i = 0; i < n; i++) invalidate(swp + i);
    return false;
}

// With -ENOENT the folio stays locked and its data must come from elsewhere; every other result
// unlocks it.
int zswap_fetch_folio(folio* f) {
    // Tests zswap_once_enabled, not zswap_enabled: pages stored before zswap was turned off must
    // still be found.
    if (!zswap_once_enabled) return -ENOENT;
    if (folio_nr_pages(f) > 1) {
        WARN_ON_ONCE(1);
        folio_unlock(f);
        return -EINVAL;
    }
    unsigned long swp = f->page_.private_;
    xarray* t = tree_of(swp);
    zswap_entry* e = t ? (zswap_entry*)xa_load(t, (u32)swp_offset(swp)) : nullptr;
    if (!e) return -ENOENT;
    if (!zswap_decompress(e, f)) {
        folio_unlock(f);
        return -EIO;
    }
    folio_mark_uptodate(f);
    count_vm_events(ZSWPIN, 1);
    // The compressed copy goes away below, which leaves the folio as the only copy; dirty keeps
    // reclaim from dropping it unwritten.
    folio_set_flag(f, PG_dirty);
    xa_erase(t, (u32)swp_offset(swp));
    entry_free(e);
    folio_unlock(f);
    return 0;
}

void zswap_drop_slot(unsigned long e) { invalidate(e); }

int zswap_area_attach(int type, unsigned long max) {
    // Rounds up: 20000 slots give (20000 + 16383) / 16384 = 2 trees.
    unsigned long nr = (max + kTreePages - 1) / kTreePages;
    xarray* trees = (xarray*)kcalloc(nr, sizeof(xarray), GFP_KERNEL);
    if (!trees) {
        printk(KERN_ERR "zswap: alloc failed, zswap disabled for swap type %d\n", type);
        return -ENOMEM;
    }
    for (unsigned long k = 0; k < nr; k++) xa_init(&trees[k]);
    zswap_nr_trees[type] = (unsigned)nr;
    // Set after the count, since tree_of tests the pointer first and then compares with the count.
    WRITE_ONCE(zswap_trees[type], trees);
    return 0;
}

void zswap_area_detach(int type) {
    xarray* trees = zswap_trees[type];
    if (!trees) return;
    for (unsigned k = 0; k < zswap_nr_trees[type]; k++) {
        // xa_destroy frees the tree's nodes, not the entries they point to, so the slots must have
        // been dropped before.
        WARN_ON_ONCE(!xa_empty(&trees[k]));
        xa_destroy(&trees[k]);
    }
    WRITE_ONCE(zswap_trees[type], nullptr);
    zswap_nr_trees[type] = 0;
    kfree(trees);
}

// Disk swap-ins, for a shrinker that weighs them against the pool.
void zswap_note_disk_swapin(folio* f) {
    if (f) atomic_inc(&disk_swapins);
}

unsigned long zswap_pool_pages() { return pool_total_pages(); }
unsigned long zswap_stored_pages() { return (unsigned long)atomic_read(&stored_pages); }

static int zswap_boot_init() {
    // With zswap off nothing is allocated at boot; enabled_set does the setup on demand.
    if (!zswap_enabled) return 0;
    mutex_guard g(&zswap_init_lock);
    return zswap_init_once();
}
late_initcall(zswap_boot_init);
