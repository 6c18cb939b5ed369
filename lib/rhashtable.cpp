// Resizable hash tables: table allocation (flat, or nested pages when
// memory cannot be waited for), the slow insert with its immediate rehash,
// the background resizer, removal, destruction and the resumable walker.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/random.h>
#include <orvex/rhashtable.h>
#include <orvex/slab.h>

namespace {

constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int NESTED_SHIFT = 10;  // 1024 pointers per page
constexpr unsigned int NESTED_LEN = 1u << NESTED_SHIFT;

// One word of a nested page. It is a pointer to a further page on the upper levels and a bucket
// head on the last one; nothing in the word tells which, so each walk derives the level from the
// remaining size.
union nested_table {
    nested_table* table;
    rhash_lock_head* bucket;
};

// n must not be 0, since __builtin_clz(0) is undefined. For 2048 it yields 31 - 20 = 11.
inline unsigned int ilog2_u(unsigned int n) { return 31u - (unsigned int)__builtin_clz(n); }
// Values of 0 and 1 are caught first because n - 1 would otherwise pass 0 or a wrapped value to
// the shift. For 5, clz(4) is 29 and the result is 1 << 3 = 8.
inline unsigned int roundup_pow2(unsigned int n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
inline unsigned int rounddown_pow2(unsigned int n) { return 1u << ilog2_u(n); }

inline nested_table* nested_table_top(const bucket_table* tbl) {
    return (nested_table*)READ_ONCE(*(void* const*)&tbl->buckets[0]);
}

// size is the number of buckets below this entry. Above NESTED_LEN the page holds pointers to more
// pages, which go first; otherwise its words are bucket heads and only the page itself is freed.
// Entries whose page was never allocated are skipped.
void nested_table_free(nested_table* ntbl, unsigned int size) {
    ntbl = ntbl->table;
    if (!ntbl) return;
    if (size > NESTED_LEN) {
        size >>= NESTED_SHIFT;
        for (unsigned int i = 0; i < NESTED_LEN; i++) nested_table_free(ntbl + i, size);
    }
    kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table* tbl) {
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1u << tbl->nest;
    nested_table* ntbl = nested_table_top(tbl);
    for (unsigned int i = 0; i < len; i++) nested_table_free(ntbl + i, size);
    kfree(ntbl);
}

// Frees the table's memory only, never the objects still linked in it. The nested pages must go
// before the table, because the pointer to the top page lives in buckets[0].
void bucket_table_free(const bucket_table* tbl) {
    if (tbl->nest) nested_bucket_table_free(tbl);
    kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head* head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

// Returns the page behind *prev, creating it on first use. Two inserts may race here: the
// compare-and-exchange lets one page in, the loser frees its own, and both return the winner's.
// Null comes back only if the allocation failed and nobody else installed a page.
nested_table* nested_table_alloc(rhashtable*, nested_table** prev, bool leaf) {
    nested_table* ntbl = READ_ONCE(*prev);
    if (ntbl) return ntbl;
    ntbl = (nested_table*)kzalloc(NESTED_LEN * sizeof(void*), GFP_ATOMIC);
    (void)leaf;  // empty bucket words (0) read as end markers
    nested_table* expected = nullptr;
    if (ntbl && !__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        kfree(ntbl);
    return READ_ONCE(*prev);
}

// Builds a table that starts with just the top page; rht_bucket_nested_insert adds the others when
// a bucket is first needed. Below 2048 buckets it gives up.
bucket_table* nested_bucket_table_alloc(rhashtable* ht, size_t nbuckets, gfp_t gfp) {
    const unsigned int shift = NESTED_SHIFT;
    if (nbuckets < (1ul << (shift + 1))) return nullptr;
    bucket_table* tbl = (bucket_table*)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
    if (!tbl) return nullptr;
    if (!nested_table_alloc(ht, (nested_table**)tbl->buckets, false)) {
        kfree(tbl);
        return nullptr;
    }
    // nest is the number of hash bits used by the top page, chosen so that the remaining bits fill
    // whole pages of 10 bits. For 2048 buckets it is (11 - 1) % 10 + 1 = 1, leaving 1024 buckets
    // per entry; for 2^21 it is again 1, leaving two full levels.
    tbl->nest = (ilog2_u((unsigned int)nbuckets) - 1) % shift + 1;
    return tbl;
}

// A flat table is tried first. The nested form is a fallback only for callers that cannot wait for
// reclaim, so a GFP_KERNEL request yields either a flat table or null. The zeroed memory makes
// every bucket start out empty.
bucket_table* bucket_table_alloc(rhashtable* ht, size_t nbuckets, gfp_t gfp) {
    u64 bytes = sizeof(bucket_table) + (u64)nbuckets * sizeof(rhash_lock_head*);
    bucket_table* tbl = nullptr;
    if (bytes <= 0xffffffffull) tbl = (bucket_table*)__kvmalloc_node_noprof((size_t)bytes, 1, gfp | __GFP_ZERO, -1);
    size_t size = nbuckets;
    if (!tbl && !(gfp & __GFP_DIRECT_RECLAIM)) {
        tbl = nested_bucket_table_alloc(ht, nbuckets, gfp);
        nbuckets = 0;
    }
    if (!tbl) return nullptr;
    tbl->size = (unsigned int)size;
    tbl->rcu.func = (void (*)(rcu_head*))~0ul;  // not queued for freeing yet
    INIT_LIST_HEAD(&tbl->walkers);
    // Each table hashes with its own seed, so a rehash spreads a long chain anew even when the
    // size stays the same.
    tbl->hash_rnd = get_random_u32();
    return tbl;
}

// Tables form a chain through future_tbl, from the one in ht->tbl to the newest. tbl must not be
// null.
bucket_table* rhashtable_last_table(rhashtable*, bucket_table* tbl) {
    bucket_table* new_tbl;
    do {
        new_tbl = tbl;
        tbl = READ_ONCE(tbl->future_tbl);
    } while (tbl);
    return new_tbl;
}

// Moves the last entry of the old bucket to the head of its bucket in the
// newest table; -ENOENT when the chain is empty.
int rhashtable_rehash_one(rhashtable* ht, rhash_lock_head** bkt, unsigned int old_hash) {
    bucket_table* old_tbl = ht->tbl;
    bucket_table* new_tbl = rhashtable_last_table(ht, old_tbl->future_tbl);
    // Entries are not moved into a nested table. The -EAGAIN makes the worker run again, and it
    // then attaches a flat table of the same or double size behind the nested one.
    if (new_tbl->nest) return -EAGAIN;
    rhash_head *entry = nullptr, *next = nullptr, **pprev = nullptr;
    int err = -ENOENT;
    // The walk stops at the tail because only the tail can move without harm to lock-free readers.
    // A reader standing on it continues into the new chain and may see extra entries, but skips
    // none of the old chain; moving an entry from the middle would cut off those behind it.
    for (rhash_head* he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        err = 0;
        entry = he;
        next = he->next;
        if (rht_is_a_nulls(next)) break;
        pprev = &he->next;
    }
    if (err) return err;
    (void)old_hash;
    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
    rhash_lock_head** new_bkt = rht_bucket_var(new_tbl, new_hash);
    // Taken while the caller holds the old bucket's lock, so locks nest from older to newer table.
    unsigned long flags = rht_lock(new_tbl, new_bkt);
    rhash_head* head = rht_ptr(new_bkt);
    entry->next = rht_is_a_nulls(head) ? RHT_NULLS_MARKER(new_bkt) : head;
    rht_assign_unlock(new_bkt, entry, flags);
    // The entry is unlinked from the old chain only after it is reachable in the new one. A reader
    // that searches the old table and then the new one therefore finds it at every moment.
    if (pprev)
        WRITE_ONCE(*pprev, next);
    else
        rht_assign_locked(bkt, next);
    return 0;
}

// Empties one old bucket under its lock, tail first. -ENOENT is the normal end and becomes 0. A
// null bucket belongs to a nested page that was never allocated, so there is nothing to move.
int rhashtable_rehash_chain(rhashtable* ht, unsigned int old_hash) {
    bucket_table* old_tbl = ht->tbl;
    rhash_lock_head** bkt = rht_bucket_var(old_tbl, old_hash);
    if (!bkt) return 0;
    unsigned long flags = rht_lock(old_tbl, bkt);
    int err;
    while (!(err = rhashtable_rehash_one(ht, bkt, old_hash))) {
    }
    if (err == -ENOENT) err = 0;
    rht_unlock(old_tbl, bkt, flags);
    return err;
}

// Only the first successor gets attached, since future_tbl must still be null. On -EEXIST the new
// table stays with the caller, who has to free it.
int rhashtable_rehash_attach(rhashtable*, bucket_table* old_tbl, bucket_table* new_tbl) {
    bucket_table* expected = nullptr;
    if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return -EEXIST;
    return 0;
}

// Moves all entries out of ht->tbl and then makes its direct successor current, although the
// entries themselves went to the newest table. The mutex must be held. -EAGAIN means that a
// further table is attached and another pass is due; after an error the old table stays current
// and a later pass resumes the work.
int rhashtable_rehash_table(rhashtable* ht) {
    bucket_table* old_tbl = ht->tbl;
    bucket_table* new_tbl = old_tbl->future_tbl;
    if (!new_tbl) return 0;
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        int err = rhashtable_rehash_chain(ht, old_hash);
        if (err) return err;
    }
    rcu_assign_pointer(ht->tbl, new_tbl);
    {
        // Paused walkers still point to the old table. Clearing their pointer makes
        // rhashtable_walker_start begin again in the current one.
        spinlock_guard g(&ht->lock);
        rhashtable_walker* walker;
        list_for_each_entry(walker, &old_tbl->walkers, list) walker->tbl = nullptr;
    }
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    return new_tbl->future_tbl ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(rhashtable* ht, bucket_table* old_tbl, unsigned int size) {
    bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl) return -ENOMEM;
    int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
    if (err) bucket_table_free(new_tbl);
    return err;
}

// Aims at about two thirds full: 20 elements give 20 * 3 / 2 = 30, rounded up to 32 buckets.
// min_size is the lower limit, and a table already that small is kept.
int rhashtable_shrink(rhashtable* ht) {
    bucket_table* old_tbl = ht->tbl;
    unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
    unsigned int size = nelems ? roundup_pow2(nelems * 3 / 2) : 0;
    if (size < ht->p.min_size) size = ht->p.min_size;
    if (old_tbl->size <= size) return 0;
    if (old_tbl->future_tbl) return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

// Picks at most one new table per run, by the fill of the newest one, then moves the entries. The
// last choice replaces a nested table with a flat one of equal size. -EEXIST does not stop the
// move, since a successor is there to fill, but like any other error it queues another run.
void rht_deferred_worker(work_item* work) {
    rhashtable* ht = container_of(work, rhashtable, run_work);
    int err = 0;
    mutex_lock(&ht->mutex_);
    bucket_table* tbl = rhashtable_last_table(ht, ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);
    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        err = err ? err : nerr;
    }
    mutex_unlock(&ht->mutex_);
    if (err) schedule_work(&ht->run_work);
}

void rht_deferred_irq_work(irq_work* w) {
    rhashtable* ht = container_of(w, rhashtable, run_irq_work);
    schedule_work(&ht->run_work);
}

// Inserts call this with a bucket lock held. Going through irq_work keeps schedule_work out of
// that locked section.
void rht_schedule_resize(rhashtable* ht) { irq_work_queue(&ht->run_irq_work); }

// Attaches a larger table at once, without sleeping, for an insert that found its chain or table
// too full. It returns 0 when the insert should be tried again, also if someone else attached a
// table first. The entries are moved later by the worker.
int rhashtable_insert_rehash(rhashtable* ht, bucket_table* tbl) {
    bucket_table* old_tbl = ht->tbl;
    unsigned int size = tbl->size;
    int err = -EBUSY;
    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        goto fail;
    {
        err = -ENOMEM;
        bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl) goto fail;
        err = rhashtable_rehash_attach(ht, tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            if (err == -EEXIST) err = 0;
        } else {
            rht_schedule_resize(ht);
        }
        return err;
    }
fail:
    // Someone else attached a table meanwhile: the insert is retried.
    if (READ_ONCE(tbl->future_tbl)) return 0;
    if (err == -ENOMEM) rht_schedule_resize(ht);
    return err;
}

bool key_matches(rhashtable* ht, const void* key, rhash_head* he) {
    rhashtable_compare_arg arg = {ht, key};
    // Compare functions return 0 for equal keys, hence the negation.
    return !(ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he)) : rhashtable_compare(&arg, rht_obj(ht, he)));
}

// The chain walk of an insert: the existing object (plain tables), null
// after a list table took the new object in, -ENOENT when the key is absent
// and -EAGAIN when the chain is too long.
void* rhashtable_lookup_one(rhashtable* ht, rhash_lock_head** bkt, bucket_table* tbl, unsigned int hash,
                            const void* key, rhash_head* obj) {
    rhash_head** pprev = nullptr;
    unsigned int elasticity = RHT_ELASTICITY;
    for (rhash_head* head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
        elasticity--;
        if (!key_matches(ht, key, head)) continue;
        if (!ht->rhlist) return rht_obj(ht, head);
        // The new object becomes the head for its key and takes over the old head's place in the
        // chain, with the old head second in the key's list. Its own links are set before it is
        // published, since readers take no lock.
        rhlist_head* list = container_of(obj, rhlist_head, rhead);
        rhlist_head* plist = container_of(head, rhlist_head, rhead);
        list->next = plist;
        head = head->next;
        obj->next = head;
        if (pprev)
            WRITE_ONCE(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    (void)tbl;
    (void)hash;
    if (elasticity <= 0 && !ht->p.insecure_elasticity) return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// Turns the lookup result into the next step. A table means to go on there, null means the object
// is in, and an error ends the loop in rhashtable_try_insert. A null data, from a list table that
// took the object in, passes straight through, so nelems counts keys and not objects.
bucket_table* rhashtable_insert_one(rhashtable* ht, rhash_lock_head** bkt, bucket_table* tbl, unsigned int hash,
                                    rhash_head* obj, void* data) {
    if (!IS_ERR_OR_NULL(data)) return (bucket_table*)ERR_PTR(-EEXIST);
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT) return (bucket_table*)data;
    // Read under the bucket lock, which the resizer also takes to drain the bucket. If no newer
    // table is visible here, the resizer has not emptied this bucket yet and will still move what
    // is added now.
    bucket_table* new_tbl = READ_ONCE(tbl->future_tbl);
    if (new_tbl) return new_tbl;
    if (PTR_ERR(data) != -ENOENT) return (bucket_table*)data;
    if (rht_grow_above_max(ht, tbl)) return (bucket_table*)ERR_PTR(-E2BIG);
    if (rht_grow_above_100(ht, tbl) && !ht->p.insecure_elasticity) return (bucket_table*)ERR_PTR(-EAGAIN);
    rhash_head* head = rht_ptr(bkt);
    obj->next = rht_is_a_nulls(head) ? RHT_NULLS_MARKER(bkt) : head;
    if (ht->rhlist) container_of(obj, rhlist_head, rhead)->next = nullptr;
    rht_assign_locked(bkt, obj);
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl)) rht_schedule_resize(ht);
    (void)hash;
    return nullptr;
}

// Searches from the current table towards the newest, because during a rehash the key may sit in
// any of them, and inserts only into the last. Returns null on success, the existing object on a
// duplicate, or an error. The caller must hold the RCU read lock.
void* rhashtable_try_insert(rhashtable* ht, const void* key, rhash_head* obj) {
    bucket_table* new_tbl = rcu_dereference(ht->tbl);
    bucket_table* tbl;
    void* data;
    do {
        tbl = new_tbl;
        unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
        rhash_lock_head** bkt;
        // Once a newer table exists nothing more is added to this one, so a missing nested page is
        // not allocated just to be searched.
        if (READ_ONCE(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash);
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            new_tbl = READ_ONCE(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
        } else {
            unsigned long flags = rht_lock(tbl, bkt);
            data = rhashtable_lookup_one(ht, bkt, tbl, hash, key, obj);
            new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
            // On -EEXIST data keeps the object that was found, which is what the caller gets back.
            if (PTR_ERR(new_tbl) != -EEXIST) data = new_tbl;
            rht_unlock(tbl, bkt, flags);
        }
    } while (!IS_ERR_OR_NULL(new_tbl));
    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        // Even a successful rehash reports -EAGAIN, since the object has not been inserted yet.
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

u32 rhashtable_jhash2(const void* key, u32 length, u32 seed) { return jenkins_hash_words((const u32*)key, length, seed); }

}  // namespace

void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj) {
    void* data;
    // The read lock is dropped between attempts, and each one starts again from ht->tbl.
    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

// Searches this one table and returns -ENOENT if the object is not there. Objects are matched by
// address and not by key. nelems drops only when the key's last object goes.
int __rhashtable_remove_fast_one(rhashtable* ht, bucket_table* tbl, rhash_head* obj, bool rhlist) {
    unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
    rhash_lock_head** bkt = rht_bucket_var(tbl, hash);
    if (!bkt) return -ENOENT;
    int err = -ENOENT;
    bool key_gone = true;  // list tables count keys: only the last object of a key uncounts it
    rhash_head** pprev = nullptr;
    unsigned long flags = rht_lock(tbl, bkt);
    for (rhash_head* he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
        rhash_head* obj_next;
        if (he != obj) {
            if (!rhlist) continue;
            // The object may sit inside this key's list.
            rhlist_head* list = container_of(he, rhlist_head, rhead);
            rhlist_head** lpprev = &list->next;
            // The chain holds just the first object of each key, so the others must be looked for
            // along the next pointers. Removing one of them leaves the chain as it is.
            for (list = list->next; list; lpprev = &list->next, list = list->next) {
                if (&list->rhead == obj) {
                    WRITE_ONCE(*lpprev, list->next);
                    err = 0;
                    key_gone = false;
                    break;
                }
            }
            if (!err) break;
            continue;
        }
        obj_next = obj->next;
        if (rhlist) {
            rhlist_head* list = container_of(obj, rhlist_head, rhead)->next;
            if (list) {
                // The next object of the key takes this one's chain place.
                list->rhead.next = obj_next;
                obj_next = &list->rhead;
                key_gone = false;
            }
        }
        if (pprev)
            WRITE_ONCE(*pprev, obj_next);
        else
            rht_assign_locked(bkt, obj_next);
        err = 0;
        break;
    }
    rht_unlock(tbl, bkt, flags);
    if (!err && key_gone) {
        atomic_dec(&ht->nelems);
        if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)) rht_schedule_resize(ht);
    }
    return err;
}

// The low nest bits select the entry in the top page, and each further level uses the next 10
// bits. With 2048 buckets and nest 1, hash 5 goes to entry 1 and then to bucket 5 >> 1 = 2. Null
// means that no page exists there.
rhash_lock_head** __rht_bucket_nested(const bucket_table* tbl, unsigned int hash) {
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    nested_table* ntbl = nested_table_top(tbl);
    ntbl = READ_ONCE(ntbl[index].table);
    while (ntbl && size > NESTED_LEN) {
        index = subhash & (NESTED_LEN - 1);
        ntbl = READ_ONCE(ntbl[index].table);
        size >>= NESTED_SHIFT;
        subhash >>= NESTED_SHIFT;
    }
    if (!ntbl) return nullptr;
    return &ntbl[subhash].bucket;
}

rhash_lock_head** rht_bucket_nested(const bucket_table* tbl, unsigned int hash) {
    // Stands for every bucket whose page is missing and reads as an empty chain. It is shared, so
    // nothing may be stored through it.
    static rhash_lock_head* rhnull;
    rhash_lock_head** bkt = __rht_bucket_nested(tbl, hash);
    return bkt ? bkt : &rhnull;
}

// Takes the same path as __rht_bucket_nested but allocates missing pages on the way. The two must
// split the hash alike, or lookups would miss what was inserted. Null means out of memory.
rhash_lock_head** rht_bucket_nested_insert(rhashtable* ht, bucket_table* tbl, unsigned int hash) {
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int shift = tbl->nest;
    nested_table* ntbl = nested_table_top(tbl);
    ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NESTED_LEN);
    while (ntbl && size > NESTED_LEN) {
        index = (hash >> shift) & (NESTED_LEN - 1);
        size >>= NESTED_SHIFT;
        shift += NESTED_SHIFT;
        ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NESTED_LEN);
    }
    if (!ntbl) return nullptr;
    return &ntbl[hash >> shift].bucket;
}

int __rhashtable_init_noprof(rhashtable* ht, const rhashtable_config* params) {
    // A table needs a fixed-length key or its own object hash, and an object hash also needs its
    // own compare function.
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn)) return -EINVAL;
    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex_);
    spin_lock_init(&ht->lock);
    memcpy(&ht->p, params, sizeof(*params));
    if (params->min_size) ht->p.min_size = (u16)roundup_pow2(params->min_size);
    ht->max_elems = 1u << 31;
    if (params->max_size) {
        ht->p.max_size = rounddown_pow2(params->max_size);
        // The element limit is twice the bucket limit: a max_size of 1000 is rounded down to 512
        // and allows 1024 elements.
        if (ht->p.max_size < ht->max_elems / 2) ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = (u16)max((unsigned int)ht->p.min_size, HASH_MIN_SIZE);
    unsigned int size = HASH_DEFAULT_SIZE;
    if (params->nelem_hint)
        size = max(roundup_pow2(params->nelem_hint * 4 / 3), (unsigned int)ht->p.min_size);
    else
        size = max(size, (unsigned int)ht->p.min_size);
    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = jhash;
        // Keys made of whole 32-bit words use the word hash, so key_len then counts words: 12
        // bytes become 3. p.key_len remains in bytes.
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = rhashtable_jhash2;
        }
    }
    // A table must exist: retry small, with an allocation that cannot fail.
    ht->tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!ht->tbl) {
        size = max((unsigned int)ht->p.min_size, HASH_MIN_SIZE);
        ht->tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
    }
    atomic_set(&ht->nelems, 0);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    init_irq_work(&ht->run_irq_work, rht_deferred_irq_work);
    return 0;
}

int __rhltable_init_noprof(rhltable* hlt, const rhashtable_config* params) {
    int err = __rhashtable_init_noprof(&hlt->ht, params);
    // Set after the init, which zeroes the whole structure.
    hlt->ht.rhlist = true;
    return err;
}

// Calls free_fn on every object, if one is given, and frees all tables at once with no RCU grace
// period. The caller must make sure that no reader, insert or walker is still using the table.
void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg) {
    // The irq work goes first because it queues run_work; in the other order it could start the
    // resizer again after the cancel.
    irq_work_wait_idle(&ht->run_irq_work);
    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex_);
    bucket_table* tbl = ht->tbl;
    while (tbl) {
        if (free_fn) {
            for (unsigned int i = 0; i < tbl->size; i++) {
                rhash_lock_head** bkt = rht_bucket(tbl, i);
                rhash_head *pos, *next;
                // The successor is read before free_fn runs, as the object and its links may be
                // gone afterwards.
                for (pos = rht_ptr(bkt), next = rht_is_a_nulls(pos) ? nullptr : pos->next; !rht_is_a_nulls(pos);
                     pos = next, next = rht_is_a_nulls(pos) ? nullptr : pos->next) {
                    if (ht->rhlist) {
                        rhlist_head* list = container_of(pos, rhlist_head, rhead);
                        while (list) {
                            rhlist_head* lnext = list->next;
                            free_fn(rht_obj(ht, &list->rhead), arg);
                            list = lnext;
                        }
                    } else {
                        free_fn(rht_obj(ht, pos), arg);
                    }
                }
            }
        }
        bucket_table* next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    mutex_unlock(&ht->mutex_);
}

void rhashtable_destroy(rhashtable* ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// Registers the iterator with the current table. The order of use is enter, then start, next and
// stop as often as needed, then exit.
void rhashtable_walker_enter(rhashtable* ht, rhashtable_iter* iter) {
    iter->ht = ht;
    iter->p = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;
    iter->list = nullptr;
    spinlock_guard g(&ht->lock);
    iter->walker.tbl = ht->tbl;
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walker_exit(rhashtable_iter* iter) {
    spinlock_guard g(&iter->ht->lock);
    // A null table means that the iterator is on no list, because the walk ended or the table was
    // replaced.
    if (iter->walker.tbl) list_del(&iter->walker.list);
}

// Enters the RCU read section, which lasts until rhashtable_walker_stop, also when -EAGAIN is
// returned. That value means the walk began again, so objects may be seen twice. The iterator can
// leave the walker list here because the read section now keeps its table alive.
int rhashtable_walker_start(rhashtable_iter* iter) {
    rhashtable* ht = iter->ht;
    bool rhlist = ht->rhlist;
    rcu_read_lock();
    {
        spinlock_guard g(&ht->lock);
        if (iter->walker.tbl) list_del(&iter->walker.list);
    }
    if (iter->end_of_table) return 0;
    if (!iter->walker.tbl) {
        // The saved position was in a table that is gone: start over.
        iter->walker.tbl = ht->tbl;
        iter->slot = 0;
        iter->skip = 0;
        iter->p = nullptr;
        iter->list = nullptr;
        return -EAGAIN;
    }
    if (iter->p && !rhlist) {
        // Find the saved object again; its position is the new skip count.
        int skip = 0;
        for (rhash_head* p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p); p = p->next) {
            skip++;
            if (p == iter->p) {
                iter->skip = (unsigned int)skip;
                goto found;
            }
        }
        // The object was removed during the pause. The old skip count stays, and the walk resumes
        // by position alone.
        iter->p = nullptr;
    } else if (iter->p && rhlist) {
        int skip = 0;
        for (rhash_head* p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p); p = p->next) {
            for (rhlist_head* list = container_of(p, rhlist_head, rhead); list; list = list->next) {
                skip++;
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = (unsigned int)skip;
                    goto found;
                }
            }
        }
        iter->p = nullptr;
    }
found:
    return 0;
}

namespace {

// Finds the next object by position: slot is the bucket and skip the number of objects already
// returned from it. With skip 2 in a chain A, B, C it passes A and B, returns C and leaves skip at
// 3. In list tables every object of a key counts.
void* __rhashtable_walk_find_next(rhashtable_iter* iter) {
    bucket_table* tbl = iter->walker.tbl;
    rhlist_head* list = iter->list;
    rhashtable* ht = iter->ht;
    rhash_head* p = iter->p;
    bool rhlist = ht->rhlist;
    if (!tbl) return nullptr;
    for (; iter->slot < tbl->size; iter->slot++) {
        int skip = (int)iter->skip;
        for (p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = p->next) {
            if (rhlist) {
                list = container_of(p, rhlist_head, rhead);
                do {
                    if (!skip) goto next;
                    skip--;
                    list = list->next;
                } while (list);
                continue;
            }
            if (!skip) break;
            skip--;
        }
    next:
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        iter->skip = 0;
    }
    iter->p = nullptr;
    // Walked past the last slot: a newer table follows, or the walk is over.
    iter->walker.tbl = READ_ONCE(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        // The caller should simply go on calling next. Objects moved by the rehash may turn up
        // again in the newer table.
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

}  // namespace

// Steps on from the saved object, through the objects of its key first and then along the chain.
// Without a saved object, or at the end of the bucket, the search by slot and skip takes over.
// Must be called between start and stop.
void* rhashtable_walker_next(rhashtable_iter* iter) {
    rhlist_head* list = iter->list;
    rhashtable* ht = iter->ht;
    rhash_head* p = iter->p;
    bool rhlist = ht->rhlist;
    if (p) {
        if (!rhlist || !(list = list->next)) {
            p = p->next;
            list = container_of(p, rhlist_head, rhead);
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        // The chain is over: the next slot.
        iter->skip = 0;
        iter->slot++;
    }
    return __rhashtable_walk_find_next(iter);
}

void rhashtable_walker_stop(rhashtable_iter* iter) {
    bucket_table* tbl = iter->walker.tbl;
    if (tbl) {
        rhashtable* ht = iter->ht;
        spinlock_guard g(&ht->lock);
        if (tbl->rcu.func == bucket_table_free_rcu) {
            // The table is already on its way out.
            iter->walker.tbl = nullptr;
        } else {
            WARN_ON(tbl->rcu.func != (void (*)(rcu_head*))~0ul);
            // Between stop and start no read lock protects the table, so the iterator has to be on
            // this list for rhashtable_rehash_table to clear its pointer.
            list_add(&iter->walker.list, &tbl->walkers);
        }
    }
    // Objects returned by next may be freed from here on unless the caller holds them by other
    // means.
    rcu_read_unlock();
}
