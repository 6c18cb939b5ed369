// Resizable hash tables: intrusive chains read under RCU, buckets locked by
// bit 0 of their word, and a background resizer that moves entries into a
// new table attached behind the current one.  The list form keeps several
// objects per key.
#pragma once

#include <orvex/atomic.h>
#include <orvex/err.h>
#include <orvex/irq_work.h>
#include <orvex/irqflags.h>
#include <orvex/jhash.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

// Finds an object by hashing its key with the table's seed, masking the hash to a bucket and
// walking that chain, then trying the table behind future_tbl if nothing matched. Readers take no
// lock but must stay inside an RCU read-side section; a bucket word is changed under its own bit 0
// lock. Insertion goes through rhashtable_insert_slow, removal through
// __rhashtable_remove_fast_one for each linked table in turn. The params passed to the inline
// calls must agree with the copy in the table, because some steps read one and some the other.
struct rhash_head {
    rhash_head* next;
};

struct rhlist_head {
    rhash_head rhead;
    rhlist_head* next;  // the next object of the same key
};

// A bucket word: the chain's first entry, bit 0 the bucket lock.
struct rhash_lock_head {};

struct bucket_table {
    // A power of two, since rht_bucket_index masks with size - 1.
    unsigned int size;
    // Nonzero when buckets must be reached through the nested helpers; buckets[] is indexed
    // directly only when this is 0.
    unsigned int nest;
    // Seeds the hash for this table alone, so a hash computed for one table does not give the
    // bucket in another.
    u32 hash_rnd;
    list_head walkers;
    rcu_head rcu;
    // Null ends the chain of tables that lookup and removal follow.
    bucket_table* future_tbl;
    rhash_lock_head* buckets[];
};

struct rhashtable_compare_arg;
struct rhashtable;
typedef u32 (*rht_hashfn_t)(const void* data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void* data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg* arg, const void* obj);

struct rhashtable_config {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    // Offset of the embedded rhash_head within the object; rht_obj subtracts it to get from a
    // chain entry back to its object.
    u16 head_offset;
    // 0 means no upper limit on the table size.
    unsigned int max_size;
    u16 min_size;
    bool insecure_elasticity;  // no limit on chain length
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    // Returns 0 for a match, like memcmp; any other value makes lookup go on to the next entry.
    rht_obj_cmpfn_t obj_cmpfn;
};
typedef rhashtable_config rhashtable_params;

struct rhashtable {
    bucket_table* tbl;
    // Handed to the hash function as it stands, so it is in whatever unit that function counts in,
    // while p.key_len is in bytes.
    unsigned int key_len;
    unsigned int max_elems;
    rhashtable_config p;
    bool rhlist;
    work_item run_work;
    irq_work run_irq_work;
    mutex mutex_;
    spinlock_t lock;  // the walker lists
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rhashtable_compare_arg {
    rhashtable* ht;
    const void* key;
};

struct rhashtable_walker {
    list_head list;
    bucket_table* tbl;
};

struct rhashtable_iter {
    rhashtable* ht;
    rhash_head* p;
    rhlist_head* list;
    rhashtable_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

#define RHT_ELASTICITY 16u
// Needs bit 0 of the address to be clear, which pointer alignment gives; a bucket word at 0x1000
// has the marker 0x1001.
#define RHT_NULLS_MARKER(ptr) ((rhash_head*)(((unsigned long)(ptr)) | 1))
static inline bool rht_is_a_nulls(const rhash_head* ptr) { return (unsigned long)ptr & 1; }

int __rhashtable_init_noprof(rhashtable* ht, const rhashtable_config* params);
int __rhltable_init_noprof(rhltable* hlt, const rhashtable_config* params);
#define rhashtable_init(ht, params) __rhashtable_init_noprof(ht, params)
#define rhltable_init(hlt, params) __rhltable_init_noprof(hlt, params)
// Returns null when obj went in, an error pointer on failure, or else the object that already
// holds the key; the wrappers below rely on telling these three apart.
void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj);
rhash_lock_head** rht_bucket_nested(const bucket_table* tbl, unsigned int hash);
rhash_lock_head** __rht_bucket_nested(const bucket_table* tbl, unsigned int hash);
rhash_lock_head** rht_bucket_nested_insert(rhashtable* ht, bucket_table* tbl, unsigned int hash);
void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg);
void rhashtable_destroy(rhashtable* ht);
static inline void rhltable_destroy(rhltable* hlt) { rhashtable_destroy(&hlt->ht); }

void rhashtable_walker_enter(rhashtable* ht, rhashtable_iter* iter);
void rhashtable_walker_exit(rhashtable_iter* iter);
int rhashtable_walker_start(rhashtable_iter* iter);
void* rhashtable_walker_next(rhashtable_iter* iter);
void rhashtable_walker_stop(rhashtable_iter* iter);

// ---- Hashing and thresholds ----

static inline void* rht_obj(const rhashtable* ht, const rhash_head* he) { return (char*)he - ht->p.head_offset; }

static inline unsigned int rht_bucket_index(const bucket_table* tbl, unsigned int hash) {
    // With size 64 the mask is 63, so hash 0x12345 lands in bucket 5.
    return hash & (tbl->size - 1);
}

static inline unsigned int rht_key_get_hash(rhashtable* ht, const void* key, const rhashtable_config params,
                                            u32 hash_rnd) {
    // Hash choice runs from the caller's params to the table's own copy. Params that are
    // compile-time constants let the unused branches fold away.
    if (params.hashfn) return params.hashfn(key, ht->key_len, hash_rnd);
    if (params.key_len) {
        unsigned int key_len = params.key_len;
        // The length here is in 32-bit words: a 16-byte key passes 4.
        if (!(key_len & (sizeof(u32) - 1))) return jenkins_hash_words((const u32*)key, key_len / sizeof(u32), hash_rnd);
        return jhash(key, key_len, hash_rnd);
    }
    if (ht->p.hashfn) return ht->p.hashfn(key, ht->key_len, hash_rnd);
    // The test uses the byte length but the call passes ht->key_len unscaled, so for a 16-byte key
    // that field must already hold 4 to match the hash of the branch above.
    if (!(ht->p.key_len & (sizeof(u32) - 1))) return jenkins_hash_words((const u32*)key, ht->key_len, hash_rnd);
    return jhash(key, ht->key_len, hash_rnd);
}

static inline unsigned int rht_key_hashfn(rhashtable* ht, const bucket_table* tbl, const void* key,
                                          const rhashtable_config params) {
    return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(rhashtable* ht, const bucket_table* tbl, const rhash_head* he,
                                           const rhashtable_config params) {
    // An object must hash to the same bucket as its bare key, or lookups by key would miss it; a
    // custom obj_hashfn has to keep to that.
    const char* ptr = (const char*)rht_obj(ht, he);
    if (params.obj_hashfn)
        return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ? params.key_len : ht->p.key_len,
                                                       tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

static inline bool rht_grow_above_75(const rhashtable* ht, const bucket_table* tbl) {
    // Size 64 gives a threshold of 48, so the 49th element is the first to ask for growth, unless
    // max_size has been reached.
    return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const rhashtable* ht, const bucket_table* tbl) {
    // Size 64 gives 64 * 3 / 10 = 19, so shrinking starts at 18 elements. The gap to the 75
    // percent mark keeps a table from swinging between growing and shrinking.
    return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_100(const rhashtable* ht, const bucket_table* tbl) {
    return (unsigned int)atomic_read(&ht->nelems) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_max(const rhashtable* ht, const bucket_table*) {
    return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

// ---- Buckets ----

static inline rhash_lock_head** rht_bucket(const bucket_table* tbl, unsigned int hash) {
    return tbl->nest ? rht_bucket_nested(tbl, hash) : (rhash_lock_head**)&tbl->buckets[hash];
}
static inline rhash_lock_head** rht_bucket_var(bucket_table* tbl, unsigned int hash) {
    return tbl->nest ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static inline rhash_lock_head** rht_bucket_insert(rhashtable* ht, bucket_table* tbl, unsigned int hash) {
    return tbl->nest ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// The bucket lock: interrupts and preemption off, bit 0 of the word set.
static inline unsigned long rht_lock(bucket_table*, rhash_lock_head** bkt) {
    // The saved flags must go back to the matching unlock. The old value of bit 0 is not looked at
    // and nothing spins: on one processor, exclusion comes from interrupts and preemption being
    // off.
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    __atomic_fetch_or((unsigned long*)bkt, 1ul, __ATOMIC_ACQUIRE);
    return flags;
}
static inline void rht_unlock(bucket_table*, rhash_lock_head** bkt, unsigned long flags) {
    // The release ordering makes the chain updates visible before the lock bit clears.
    __atomic_fetch_and((unsigned long*)bkt, ~1ul, __ATOMIC_RELEASE);
    preempt_enable();
    arch_local_irq_restore(flags);
}

// The first entry, or this bucket's end marker when it is empty.
static inline rhash_head* __rht_ptr(rhash_lock_head* p, rhash_lock_head* const* bkt) {
    // The lock bit is stripped first, so a locked empty bucket (word 1) reads as empty and not as
    // an entry at address 1.
    unsigned long v = (unsigned long)p & ~1ul;
    return v ? (rhash_head*)v : RHT_NULLS_MARKER(bkt);
}
// For readers that hold no bucket lock: the word may change under them, so it is loaded exactly
// once.
static inline rhash_head* rht_ptr_rcu(rhash_lock_head* const* bkt) { return __rht_ptr(READ_ONCE(*bkt), bkt); }
// The plain load is for callers that keep the word from changing, such as the holder of the bucket
// lock.
static inline rhash_head* rht_ptr(rhash_lock_head* const* bkt) { return __rht_ptr(*bkt, bkt); }

// Stores into a locked bucket keep its lock bit; an end marker stores empty.
static inline void rht_assign_locked(rhash_lock_head** bkt, rhash_head* obj) {
    unsigned long v = rht_is_a_nulls(obj) ? 0ul : (unsigned long)obj;
    // Release ordering lets a reader that finds obj here also see the fields written to it
    // beforehand. Writing v without bit 0 would drop the lock early.
    __atomic_store_n((unsigned long*)bkt, v | 1ul, __ATOMIC_RELEASE);
}
static inline void rht_assign_unlock(rhash_lock_head** bkt, rhash_head* obj, unsigned long flags) {
    unsigned long v = rht_is_a_nulls(obj) ? 0ul : (unsigned long)obj;
    // One store both publishes the new head and releases the lock, as v has bit 0 clear; it
    // replaces rht_unlock and must not be followed by it.
    __atomic_store_n((unsigned long*)bkt, v, __ATOMIC_RELEASE);
    preempt_enable();
    arch_local_irq_restore(flags);
}

// ---- Lookup, insert, remove ----

static inline int rhashtable_compare(rhashtable_compare_arg* arg, const void* obj) {
    rhashtable* ht = arg->ht;
    const char* ptr = (const char*)obj;
    return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

static inline rhash_head* __rhashtable_lookup(rhashtable* ht, const void* key, const rhashtable_config params) {
    rhashtable_compare_arg arg = {ht, key};
    // The caller must be in a read-side section already, and stay there while it uses the result.
    bucket_table* tbl = rcu_dereference(ht->tbl);
    do {
        // Recomputed on each pass, since size and seed differ between tables.
        unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
        rhash_lock_head** bkt = rht_bucket(tbl, hash);
        rhash_head* he;
        do {
            for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = READ_ONCE(he->next)) {
                // A nonzero comparison means a different key, so continue moves along the chain.
                if (params.obj_cmpfn ? params.obj_cmpfn(&arg, rht_obj(ht, he))
                                     : rhashtable_compare(&arg, rht_obj(ht, he)))
                    continue;
                return he;
            }
            // Ending on another bucket's marker: a rehash moved an entry.
        } while (he != RHT_NULLS_MARKER(bkt));
        // Read only after the older table missed: an entry moved away during the walk is then
        // found in the newer one.
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

static inline void* rhashtable_lookup(rhashtable* ht, const void* key, const rhashtable_config params) {
    rhash_head* he = __rhashtable_lookup(ht, key, params);
    return he ? rht_obj(ht, he) : nullptr;
}

static inline void* rhashtable_lookup_fast(rhashtable* ht, const void* key, const rhashtable_config params) {
    rcu_read_lock();
    // The read-side section ends before the caller gets the object, so something else, such as a
    // reference or a lock, must keep it from being freed.
    void* obj = rhashtable_lookup(ht, key, params);
    rcu_read_unlock();
    return obj;
}

static inline rhlist_head* rhltable_lookup(rhltable* hlt, const void* key, const rhashtable_config params) {
    // Gives the first object of the key; the others follow through its next links. The caller
    // provides the read-side section.
    rhash_head* he = __rhashtable_lookup(&hlt->ht, key, params);
    return he ? container_of(he, rhlist_head, rhead) : nullptr;
}

// Inserts obj; 0, -EEXIST when a plain table already holds the key, or an
// error of the slow insert (-E2BIG, -ENOMEM, -EBUSY).
static inline int rhashtable_insert_fast(rhashtable* ht, rhash_head* obj, const rhashtable_config params) {
    const void* key = (const char*)rht_obj(ht, obj) + ht->p.key_offset;
    void* data = rhashtable_insert_slow(ht, key, obj);
    if (!data) return 0;
    // A non-null result that is no error pointer is the object already holding the key, and obj
    // was not inserted.
    return IS_ERR(data) ? (int)PTR_ERR(data) : -EEXIST;
}
static inline int rhashtable_lookup_insert_fast(rhashtable* ht, rhash_head* obj, const rhashtable_config params) {
    return rhashtable_insert_fast(ht, obj, params);
}
// The existing object, null when inserted, or an error pointer.
static inline void* rhashtable_lookup_get_insert_fast(rhashtable* ht, rhash_head* obj,
                                                      const rhashtable_config params) {
    const void* key = (const char*)rht_obj(ht, obj) + ht->p.key_offset;
    return rhashtable_insert_slow(ht, key, obj);
}
static inline int rhltable_insert(rhltable* hlt, rhlist_head* list, const rhashtable_config params) {
    return rhashtable_insert_fast(&hlt->ht, &list->rhead, params);
}

int __rhashtable_remove_fast_one(rhashtable* ht, bucket_table* tbl, rhash_head* obj, bool rhlist);

static inline int __rhashtable_remove_fast(rhashtable* ht, rhash_head* obj, const rhashtable_config params,
                                           bool rhlist) {
    // Starting from -ENOENT lets the loop enter, and only that result sends it on to the next
    // table; success or another error stops it.
    int err = -ENOENT;
    rcu_read_lock();
    for (bucket_table* tbl = rcu_dereference(ht->tbl); tbl && err == -ENOENT; tbl = rcu_dereference(tbl->future_tbl))
        err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist);
    // Other readers may still be looking at the unlinked object, so its memory must outlive a
    // grace period, for example through kfree_rcu.
    rcu_read_unlock();
    return err;
}
static inline int rhashtable_remove_fast(rhashtable* ht, rhash_head* obj, const rhashtable_config params) {
    return __rhashtable_remove_fast(ht, obj, params, false);
}
static inline int rhltable_remove(rhltable* hlt, rhlist_head* list, const rhashtable_config params) {
    // The true flag tells the removal that the entry is part of an rhlist_head and may share its
    // key with other objects.
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}
