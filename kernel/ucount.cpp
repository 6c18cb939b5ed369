// User counts: per-(user namespace, uid) counters, charged at every level
// of the namespace chain.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/user_namespace.h>

#define UCOUNTS_HASHTABLE_BITS 10
static hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

user_counts init_ucounts = {
    {nullptr, nullptr}, &init_user_ns, GLOBAL_ROOT_UID, {}, ATOMIC_INIT(1), {}, {},
};

static hlist_head* ucounts_hashentry(user_namespace* ns, kuid_t uid) {
    u32 h = ((u32)(unsigned long)ns + uid) * 0x61c88647u;
    return &ucounts_hashtable[h >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

// The caller holds ucounts_lock, and the result carries no reference yet.
static user_counts* find_ucounts(user_namespace* ns, kuid_t uid, hlist_head* head) {
    user_counts* uc;
    hlist_for_each_entry(uc, head, node) {
        if (uc->ns == ns && uc->uid == uid) return uc;
    }
    return nullptr;
}

// Links the static record on the first lookup. It runs under ucounts_lock, so the plain flag is
// enough.
static void hash_init_ucounts() {
    static bool done;
    if (done) return;
    done = true;
    hlist_add_head(&init_ucounts.node, ucounts_hashentry(&init_user_ns, GLOBAL_ROOT_UID));
}

// A reference unless the record is already dying.
extern "C" bool ucounts_get(user_counts* uc) {
    int c = atomic_read(&uc->count);
    do {
        // A count of zero or less is refused, so a record on its way out is not revived; a failed
        // exchange reloads c and the check runs again.
        if (c <= 0 || (unsigned)c >= 0xc0000000u) return false;
    } while (!atomic_try_cmpxchg(&uc->count, &c, c + 1));
    return true;
}

extern "C" user_counts* ucounts_lookup_get(user_namespace* ns, kuid_t uid) {
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    hash_init_ucounts();
    user_counts* uc = find_ucounts(ns, uid, ucounts_hashentry(ns, uid));
    // The reference is taken before the lock is dropped, as ucounts_put could otherwise unlink and
    // release the record in between.
    if (uc && !ucounts_get(uc)) uc = nullptr;
    spin_unlock_irqrestore(&ucounts_lock, flags);
    return uc;
}

extern "C" user_counts* ucounts_get_or_alloc(user_namespace* ns, kuid_t uid) {
    user_counts* uc = ucounts_lookup_get(ns, uid);
    if (uc) return uc;
    // GFP_KERNEL may sleep, so the allocation comes before the spinlock. The table is then
    // searched again under the lock, in case another caller added the same pair meanwhile, and the
    // spare is freed.
    user_counts* fresh = (user_counts*)kzalloc(sizeof(user_counts), GFP_KERNEL);
    if (!fresh) return nullptr;
    fresh->ns = ns;
    fresh->uid = uid;
    atomic_set(&fresh->count, 1);
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    hlist_head* head = ucounts_hashentry(ns, uid);
    uc = find_ucounts(ns, uid, head);
    if (uc && ucounts_get(uc)) {
        spin_unlock_irqrestore(&ucounts_lock, flags);
        kfree(fresh);
        return uc;
    }
    hlist_add_head(&fresh->node, head);
    // Only a record that enters the table holds its namespace; ucounts_put gives that reference
    // back.
    user_ns_get(ns);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    return fresh;
}

static void ucounts_free_rcu(rcu_head* head) { kfree(container_of(head, user_counts, rcu)); }

extern "C" void ucounts_put(user_counts* uc) {
    if (!uc) return;
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    // Dropping the count and unlinking share one lock hold, so a lookup does not meet an allocated
    // record whose count has reached zero.
    bool last = atomic_fetch_add(-1, &uc->count) == 1;
    if (last && uc != &init_ucounts) hlist_del_init(&uc->node);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    if (!last || uc == &init_ucounts) return;
    user_ns_put(uc->ns);
    call_rcu(&uc->rcu, ucounts_free_rcu);
}

// The record of the next level up: the namespace's own charge in its parent.
static user_counts* up(user_counts* uc) { return uc->ns->ucounts; }

static bool inc_below(atomic_t* v, int max) {
    int c = atomic_read(v);
    do {
        if (c >= max) return false;
    } while (!atomic_try_cmpxchg(v, &c, c + 1));
    return true;
}

// Charges one unit at each level or at none. On success the caller keeps the reference to the
// first record and hands it back through ucounts_uncharge with the same kind.
extern "C" user_counts* ucounts_charge(user_namespace* ns, kuid_t uid, int kind) {
    user_counts* first = ucounts_get_or_alloc(ns, uid);
    if (!first) return nullptr;
    user_counts* iter;
    for (iter = first; iter; iter = up(iter)) {
        long max = READ_ONCE(iter->ns->ucount_max[kind]);
        if (!inc_below(&iter->ucount[kind], (int)max)) break;
    }
    if (!iter) return first;
    // iter is the level that refused and was not raised, so the rollback stops short of it; if the
    // third level refuses, the first two are lowered.
    for (user_counts* b = first; b != iter; b = up(b)) atomic_fetch_add(-1, &b->ucount[kind]);
    ucounts_put(first);
    return nullptr;
}

extern "C" void ucounts_uncharge(user_counts* uc, int kind) {
    for (user_counts* iter = uc; iter; iter = up(iter)) {
        int v = atomic_fetch_add(-1, &iter->ucount[kind]) - 1;
        WARN_ON_ONCE(v < 0);
    }
    ucounts_put(uc);
}

static long level_max(user_counts* iter) { return READ_ONCE(iter->ns->rlimit_max[0]); }

// The amount is added at every level even when one is over; 0x7fffffff then tells the caller, and
// ucounts_rlimit_sub with the same n takes it off. Otherwise the result is the new value of uc's
// own counter.
extern "C" long ucounts_rlimit_add(user_counts* uc, int kind, long n) {
    long ret = 0;
    long max = 0x7fffffff;
    for (user_counts* iter = uc; iter; iter = up(iter)) {
        long v = atomic_fetch_add((int)n, &iter->rlimit[kind]) + n;
        if (v < 0 || v > max) ret = 0x7fffffff;
        else if (iter == uc) ret = ret ? ret : v;
        // The limit set in this namespace applies to the next level's counter; the first is
        // checked against 0x7fffffff alone.
        max = READ_ONCE(iter->ns->rlimit_max[kind]);
    }
    (void)level_max;
    return ret;
}

extern "C" bool ucounts_rlimit_sub(user_counts* uc, int kind, long n) {
    bool first_zero = false;
    for (user_counts* iter = uc; iter; iter = up(iter)) {
        long v = atomic_fetch_add(-(int)n, &iter->rlimit[kind]) - n;
        WARN_ON_ONCE(v < 0);
        if (iter == uc) first_zero = v == 0;
    }
    return first_zero;
}

// last is excluded because the caller has already undone its own increment there; null covers the
// whole chain.
static void rlimit_put_upto(user_counts* uc, user_counts* last, int kind) {
    for (user_counts* iter = uc; iter && iter != last; iter = up(iter)) {
        long v = atomic_fetch_add(-1, &iter->rlimit[kind]) - 1;
        WARN_ON_ONCE(v < 0);
        if (v == 0) ucounts_put(iter);
    }
}

extern "C" long ucounts_rlimit_get(user_counts* uc, int kind, bool override) {
    long max = 0x7fffffff;
    long ret = 0;
    for (user_counts* iter = uc; iter; iter = up(iter)) {
        long v = atomic_fetch_add(1, &iter->rlimit[kind]) + 1;
        // override lifts the limits but not the overflow check: a v of zero or below still fails.
        if (v <= 0 || (!override && v > max)) {
            atomic_fetch_add(-1, &iter->rlimit[kind]);
            rlimit_put_upto(uc, iter, kind);
            return 0;
        }
        // The step from 0 to 1 takes a reference on behalf of the counter, which rlimit_put_upto
        // drops at the step back to 0.
        if (v == 1 && !ucounts_get(iter)) {
            atomic_fetch_add(-1, &iter->rlimit[kind]);
            rlimit_put_upto(uc, iter, kind);
            return 0;
        }
        if (iter == uc) ret = v;
        max = READ_ONCE(iter->ns->rlimit_max[kind]);
    }
    return ret;
}

extern "C" void ucounts_rlimit_put(user_counts* uc, int kind) { rlimit_put_upto(uc, nullptr, kind); }

extern "C" bool ucounts_rlimit_over(user_counts* uc, int kind, unsigned long limit) {
    // A limit too large for long, such as ~0ul, turns negative and becomes 0x7fffffff. A counter
    // equal to its limit is not over.
    long max = (long)limit < 0 ? 0x7fffffff : (long)limit;
    for (user_counts* iter = uc; iter; iter = up(iter)) {
        long v = atomic_read(&iter->rlimit[kind]);
        if (v < 0 || v > max) return true;
        max = READ_ONCE(iter->ns->rlimit_max[kind]);
    }
    return false;
}
