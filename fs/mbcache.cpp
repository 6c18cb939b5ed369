// The metadata block cache: entries map a content hash to a block number
// so that file systems can share identical metadata blocks.  The cache
// bounds its own size and gives entries back under memory pressure.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mbcache.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Entries sit in a hash table for lookup and in a list that sets the order of reclaim, each under
// its own spinlock, and the two locks are not held together here. An entry's reference count ties
// them: the list owns one reference and users add theirs. Whoever brings the count to 0 unhashes
// and frees the entry, and lookups refuse entries already at 0. Reclaim runs from the work item,
// the shrinker or an add to an overfull cache.
static kmem_cache* mbcache_entry_cache;
static waitqueue_head mbcache_wait;
static bool mbcache_wait_ready;

static waitqueue_head* mbcache_waitq() {
    if (!mbcache_wait_ready) {
        init_waitqueue_head(&mbcache_wait);
        mbcache_wait_ready = true;
    }
    return &mbcache_wait;
}

// Multiplies the key and keeps the top c_bucket_bits bits of the 32-bit product. With 10 bits the
// shift is 22, so key 1 lands in bucket 391.
static hlist_head* mbcache_bucket(mbcache* c, u32 key) {
    return &c->c_hash[(key * 0x61c88647u) >> (32 - c->c_bucket_bits)];
}

static void mbcache_entry_free(mbcache_entry* e) { kmem_cache_free(mbcache_entry_cache, e); }

// Takes the entry off the cache's lists; the count has reached 0.
static void mbcache_entry_unhash_free(mbcache* c, mbcache_entry* e) {
    {
        spinlock_guard g(&c->c_hash_lock);
        hlist_del_init(&e->e_hash_list);
    }
    mbcache_entry_free(e);
}

// Drops the count from exactly `from` straight to 0 in one atomic step, or leaves it alone and
// returns false. Success makes the caller the one that must free the entry.
static bool count_dec_from(atomic_t* a, int from) {
    int v = from;
    return __atomic_compare_exchange_n(&a->counter, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// n bounds the entries looked at, not those freed, so the loop ends even when all are busy. The
// return value counts the freed ones.
static unsigned long mbcache_shrink(mbcache* c, unsigned long n) {
    unsigned long freed = 0;
    spin_lock(&c->c_list_lock);
    while (n-- && !list_empty(&c->c_list)) {
        mbcache_entry* e = list_first_entry(&c->c_list, mbcache_entry, e_list);
        // A recently touched entry loses its mark and goes to the tail, which spares it for one
        // round. An entry with users moves there too.
        if ((e->e_flags & MBE_REFERENCED) || atomic_read(&e->e_refcnt) != 1) {
            e->e_flags &= ~MBE_REFERENCED;
            list_move_tail(&e->e_list, &c->c_list);
            continue;
        }
        // Lookups take references under the hash lock, not this one, so the count may have risen
        // since the read above.
        if (!count_dec_from(&e->e_refcnt, 1)) continue;
        list_del_init(&e->e_list);
        c->c_entry_count--;
        // The entry is off the list with count 0, so the list lock can be dropped while the hash
        // lock is taken.
        spin_unlock(&c->c_list_lock);
        mbcache_entry_unhash_free(c, e);
        freed++;
        spin_lock(&c->c_list_lock);
    }
    spin_unlock(&c->c_list_lock);
    return freed;
}

static unsigned mbcache_count_objects(shrinker* s, shrink_control*) {
    return (unsigned)((mbcache*)s->private_data)->c_entry_count;
}

static unsigned mbcache_scan_objects(shrinker* s, shrink_control* sc) {
    return (unsigned)mbcache_shrink((mbcache*)s->private_data, sc->nr_to_scan);
}

static void mbcache_shrink_work(work_item* w) {
    mbcache* c = container_of(w, mbcache, c_shrink_work);
    mbcache_shrink(c, c->c_max_entries / 16);
}

mbcache* mbcache_create(int bucket_bits) {
    if (bucket_bits > 30) return nullptr;
    if (!mbcache_entry_cache) {
        mbcache_entry_cache = kmem_cache_create("mbcache", sizeof(mbcache_entry), 0, 0, nullptr);
        if (!mbcache_entry_cache) return nullptr;
    }
    mbcache* c = (mbcache*)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c) return nullptr;
    unsigned long buckets = 1ul << bucket_bits;
    c->c_bucket_bits = bucket_bits;
    // An average of 16 entries per bucket: 10 bits give 1024 buckets and a limit of 16384.
    c->c_max_entries = buckets << 4;
    spin_lock_init(&c->c_list_lock);
    spin_lock_init(&c->c_hash_lock);
    INIT_LIST_HEAD(&c->c_list);
    c->c_hash = (hlist_head*)kzalloc(buckets * sizeof(hlist_head), GFP_KERNEL);
    if (!c->c_hash) goto fail;
    c->c_shrink = shrinker_alloc(0, "mbcache-shrinker");
    if (!c->c_shrink) goto fail;
    c->c_shrink->count_objects = mbcache_count_objects;
    c->c_shrink->scan_objects = mbcache_scan_objects;
    c->c_shrink->private_data = c;
    INIT_WORK(&c->c_shrink_work, mbcache_shrink_work);
    // Registered last, when the lists, locks and callbacks are ready for a scan.
    shrinker_register(c->c_shrink);
    return c;
fail:
    kfree(c->c_hash);
    kfree(c);
    return nullptr;
}

int mbcache_entry_add(mbcache* c, gfp_t gfp, u32 key, u64 value, bool reusable) {
    // At the limit the work item trims in the background; at twice the limit the adding caller
    // also scans 64 entries itself.
    if (c->c_entry_count >= c->c_max_entries) schedule_work(&c->c_shrink_work);
    if (c->c_entry_count >= 2 * c->c_max_entries) mbcache_shrink(c, 64);
    mbcache_entry* e = (mbcache_entry*)kmem_cache_zalloc(mbcache_entry_cache, gfp);
    if (!e) return -ENOMEM;
    INIT_LIST_HEAD(&e->e_list);
    // One reference for the list and one for this function. The second keeps a concurrent remove
    // from freeing the entry between hashing and listing: its lookup makes the count 3, so its
    // exchange from 2 fails.
    atomic_set(&e->e_refcnt, 2);
    e->e_key = key;
    e->e_value = value;
    e->e_flags = reusable ? MBE_REUSABLE : 0;
    hlist_head* b = mbcache_bucket(c, key);
    {
        spinlock_guard g(&c->c_hash_lock);
        mbcache_entry* d;
        hlist_for_each_entry(d, b, e_hash_list) if (d->e_key == key && d->e_value == value) {
            // The new entry was never hashed or listed, so it is freed directly whatever its
            // count.
            mbcache_entry_free(e);
            return -EBUSY;
        }
        hlist_add_head(&e->e_hash_list, b);
    }
    {
        spinlock_guard g(&c->c_list_lock);
        list_add_tail(&e->e_list, &c->c_list);
        c->c_entry_count++;
    }
    mbcache_entry_put(c, e);
    return 0;
}

void mbcache_entry_put(mbcache* c, mbcache_entry* e) {
    int v = atomic_fetch_add(-1, &e->e_refcnt) - 1;
    if (v == 0) {
        mbcache_entry_unhash_free(c, e);
        return;
    }
    // At 2 only the list and one user are left, which is what mbcache_entry_wait_unused waits for.
    if (v <= 2) wake_up_all(mbcache_waitq());
}

// The caller holds a reference itself, so 2 means that nobody else uses the entry.
void mbcache_entry_wait_unused(mbcache_entry* e) {
    wait_event(*mbcache_waitq(), atomic_read(&e->e_refcnt) <= 2);
}

// Takes a reference unless the count has reached 0. A failed exchange reloads v, so the zero test
// is repeated on the fresh value.
static bool get_live(mbcache_entry* e) {
    int v = atomic_read(&e->e_refcnt);
    while (v > 0)
        if (__atomic_compare_exchange_n(&e->e_refcnt.counter, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    return false;
}

// The next reusable entry of the key after `from` (or the first).
static mbcache_entry* mbcache_find(mbcache* c, mbcache_entry* from, u32 key) {
    hlist_head* b = mbcache_bucket(c, key);
    spinlock_guard g(&c->c_hash_lock);
    hlist_node* n = (from && !hlist_unhashed(&from->e_hash_list)) ? from->e_hash_list.next : b->first;
    for (; n; n = n->next) {
        mbcache_entry* e = container_of(n, mbcache_entry, e_hash_list);
        if (e->e_key == key && (e->e_flags & MBE_REUSABLE) && get_live(e)) return e;
    }
    return nullptr;
}

mbcache_entry* mbcache_find_first(mbcache* c, u32 key) { return mbcache_find(c, nullptr, key); }

// Consumes the caller's reference to e, but only after the search, because e must stay hashed
// while its next pointer is followed.
mbcache_entry* mbcache_find_next(mbcache* c, mbcache_entry* e) {
    mbcache_entry* next = mbcache_find(c, e, e->e_key);
    mbcache_entry_put(c, e);
    return next;
}

mbcache_entry* mbcache_entry_get(mbcache* c, u32 key, u64 value) {
    hlist_head* b = mbcache_bucket(c, key);
    spinlock_guard g(&c->c_hash_lock);
    mbcache_entry* e;
    hlist_for_each_entry(e, b, e_hash_list) if (e->e_key == key && e->e_value == value && get_live(e)) return e;
    return nullptr;
}

// Null means the entry was absent or is now freed. An idle entry has count 1, the lookup makes it
// 2, and the exchange takes it to 0.
mbcache_entry* mbcache_entry_remove(mbcache* c, u32 key, u64 value) {
    mbcache_entry* e = mbcache_entry_get(c, key, value);
    if (!e) return nullptr;
    if (count_dec_from(&e->e_refcnt, 2)) {
        {
            spinlock_guard g(&c->c_list_lock);
            if (!list_empty(&e->e_list)) {
                list_del_init(&e->e_list);
                c->c_entry_count--;
            }
        }
        mbcache_entry_unhash_free(c, e);
        return nullptr;
    }
    // The reference from the lookup is still held and passes to the caller, who must put it.
    return e;  // in use: the caller waits and tries again
}

void mbcache_entry_touch(mbcache*, mbcache_entry* e) { __atomic_or_fetch(&e->e_flags, MBE_REFERENCED, __ATOMIC_SEQ_CST); }

void mbcache_destroy(mbcache* c) {
    // The work item and the shrinker stop first, since the walk below takes no list lock.
    cancel_work_sync(&c->c_shrink_work);
    shrinker_free(c->c_shrink);
    mbcache_entry *e, *n;
    list_for_each_entry_safe(e, n, &c->c_list, e_list) {
        list_del(&e->e_list);
        WARN(atomic_read(&e->e_refcnt) != 1, "fs/mbcache line 418");
        mbcache_entry_put(c, e);
    }
    kfree(c->c_hash);
    kfree(c);
}
