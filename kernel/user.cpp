// Per-user accounting records in an 8-bucket hash by uid.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/user_record.h>

user_record root_user_record = {
    REFCOUNT_INIT(1), ATOMIC_INIT(0), 0, ATOMIC_INIT(0), {nullptr, nullptr}, GLOBAL_ROOT_UID,
    {{}, 1000, 100, ATOMIC_INIT(0), ATOMIC_INIT(0), RATELIMIT_MSG_ON_RELEASE, 0}, ATOMIC_INIT(0),
};

static hlist_head uidhash_table[8];
static DEFINE_SPINLOCK(uidhash_lock);
static kmem_cache* uid_cachep;

// Uid 1000, for example, gives (125 + 1000) & 7 = 5.
static hlist_head* uidhashentry(kuid_t uid) { return &uidhash_table[((uid >> 3) + uid) & 7]; }

// The caller holds uidhash_lock. Root's static record is linked on the first call, and a hit takes
// its reference before the lock is dropped, so user_record_put cannot free the record first.
static user_record* uid_hash_find(kuid_t uid) {
    static bool root_hashed;
    if (!root_hashed) {
        root_hashed = true;
        hlist_add_head(&root_user_record.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    }
    user_record* u;
    hlist_for_each_entry(u, uidhashentry(uid), uidhash_node) {
        if (u->uid == uid) {
            refcount_inc(&u->__count);
            return u;
        }
    }
    return nullptr;
}

extern "C" user_record* user_record_find(kuid_t uid) {
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_record* u = uid_hash_find(uid);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return u;
}

// Returns the existing record or a new one, with a reference that the caller gives back through
// user_record_put; null means the allocation failed.
extern "C" user_record* user_record_alloc(kuid_t uid) {
    user_record* u = user_record_find(uid);
    if (u) return u;
    if (!uid_cachep) uid_cachep = kmem_cache_create("uid_cache", sizeof(user_record), 0, 0, nullptr);
    user_record* fresh = uid_cachep ? (user_record*)kmem_cache_zalloc(uid_cachep, GFP_KERNEL) : nullptr;
    if (!fresh) return nullptr;
    fresh->uid = uid;
    refcount_set(&fresh->__count, 1);
    ratelimit_state_init(&fresh->ratelimit, 1000, 100);
    fresh->ratelimit.flags = RATELIMIT_MSG_ON_RELEASE;
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    // The allocation may sleep and so ran without the lock; this second search catches a record
    // that another caller added meanwhile.
    u = uid_hash_find(uid);
    if (!u) {
        hlist_add_head(&fresh->uidhash_node, uidhashentry(uid));
        u = fresh;
        // Clearing fresh marks it as owned by the table; if it is still set after the unlock, it
        // lost the race and is freed.
        fresh = nullptr;
    }
    spin_unlock_irqrestore(&uidhash_lock, flags);
    if (fresh) kmem_cache_free(uid_cachep, fresh);
    return u;
}

extern "C" void user_record_put(user_record* u) {
    if (!u) return;
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    // uid_hash_find raises the count without testing for zero, so the last drop and the unlinking
    // must share one lock hold. root_user_record stays linked and is never freed.
    bool last = refcount_dec_and_test(&u->__count);
    if (last && u != &root_user_record) hlist_del_init(&u->uidhash_node);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    if (last && u != &root_user_record) kmem_cache_free(uid_cachep, u);
}
