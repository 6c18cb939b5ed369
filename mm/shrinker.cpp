// Shrinkers: caches that can give memory back register a count and a scan
// operation; each reclaim pass asks every one for a share proportional to
// its size and the reclaim priority, and work not done is carried over.
#include <asm/barrier.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>

// Keeps a list of registered shrinkers and asks them to give memory back during reclaim. The mutex
// orders changes to the list, while walkers rely on RCU and a reference count. A shrinker is
// allocated, given its callbacks by the caller, then registered; each pass pins it, runs it
// outside the RCU section and lets it go. Freeing waits for those pins before unlinking, and RCU
// delays the release of the memory.
static LIST_HEAD(shrinker_list);
static DEFINE_MUTEX(shrinker_mutex);

// Readers walk the list without the mutex; an entry taken out keeps its
// next pointer so that a reader standing on it can go on.
static void shrinker_list_add(shrinker* s) {
    s->list.next = &shrinker_list;
    s->list.prev = shrinker_list.prev;
    // The entry's own links must be visible before a walker can reach it through its predecessor.
    smp_wmb();
    shrinker_list.prev->next = &s->list;
    shrinker_list.prev = &s->list;
}

static void shrinker_list_del(shrinker* s) {
    s->list.prev->next = s->list.next;
    s->list.next->prev = s->list.prev;
}

shrinker* shrinker_alloc(unsigned flags, const char*, ...) {
    shrinker* s = (shrinker*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return nullptr;
    s->nr_deferred = (int*)kzalloc(sizeof(int), GFP_KERNEL);
    if (!s->nr_deferred) {
        kfree(s);
        return nullptr;
    }
    s->flags = (flags | SHRINKER_ALLOCATED) & ~SHRINKER_MEMCG_AWARE;
    s->seeks = DEFAULT_SEEKS;
    INIT_LIST_HEAD(&s->list);
    return s;
}

void shrinker_register(shrinker* s) {
    if (!(s->flags & SHRINKER_ALLOCATED)) {
        printk(KERN_WARNING "Must use shrinker_alloc() to dynamically allocate the shrinker\n");
        return;
    }
    mutex_lock(&shrinker_mutex);
    shrinker_list_add(s);
    s->flags |= SHRINKER_REGISTERED;
    mutex_unlock(&shrinker_mutex);
    init_completion(&s->done);
    // Until this store the count is zero and walkers skip the entry, although it is already
    // listed. Release order shows the finished completion to whoever takes a reference.
    __atomic_store_n(&s->refcount, 1, __ATOMIC_RELEASE);
}

// A count of zero is never raised again, so no new pass can start on a shrinker being freed.
static bool shrinker_try_get(shrinker* s) {
    int c = __atomic_load_n(&s->refcount, __ATOMIC_RELAXED);
    do {
        if (!c) return false;
    } while (!__atomic_compare_exchange_n(&s->refcount, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return true;
}

static void shrinker_put(shrinker* s) {
    if (__atomic_sub_fetch(&s->refcount, 1, __ATOMIC_ACQ_REL) == 0) complete(&s->done);
}

static void shrinker_free_rcu(rcu_head* head) {
    shrinker* s = container_of(head, shrinker, rcu);
    kfree(s->nr_deferred);
    kfree(s);
}

// Drops the registration's reference and sleeps until running passes drop theirs. Calling it from
// the shrinker's own callback would wait forever.
void shrinker_free(shrinker* s) {
    if (!s) return;
    if (s->flags & SHRINKER_REGISTERED) {
        shrinker_put(s);
        wait_for_completion(&s->done);
        mutex_lock(&shrinker_mutex);
        shrinker_list_del(s);
        s->flags &= ~SHRINKER_REGISTERED;
        mutex_unlock(&shrinker_mutex);
    }
    call_rcu(&s->rcu, shrinker_free_rcu);
}

static unsigned long do_shrink_slab(shrink_control* sc, shrinker* s, int priority) {
    unsigned long batch = s->batch ? (unsigned long)s->batch : SHRINK_BATCH;
    unsigned long freeable = s->count_objects(s, sc);
    if (!freeable || freeable == SHRINK_EMPTY) return 0;
    int* slot = &s->nr_deferred[0];
    // Taking the whole backlog at once keeps two concurrent passes from both working it off.
    long nr = __atomic_exchange_n(slot, 0, __ATOMIC_ACQ_REL);
    unsigned long long delta;
    if (s->seeks)
        delta = ((unsigned long long)(freeable >> priority) * 4) / (unsigned)s->seeks;
    else
        delta = freeable / 2;
    unsigned long total = (unsigned long)min((unsigned long long)((unsigned long)nr >> priority) + delta,
                                             (unsigned long long)freeable * 2);
    unsigned long freed = 0, scanned = 0;
    // With 100 objects, a request of 200 and batches of 128, one scan leaves 72, below both
    // limits. The second condition lets caches smaller than a batch be scanned too.
    while (total >= batch || total >= freeable) {
        unsigned long n = min(batch, total);
        sc->nr_to_scan = (unsigned)n;
        sc->nr_scanned = (unsigned)n;
        unsigned r = s->scan_objects(s, sc);
        if (r == SHRINK_STOP) break;
        freed += r;
        count_vm_events(SLABS_SCANNED, sc->nr_scanned);
        scanned += sc->nr_scanned;
        total -= min((unsigned long)sc->nr_scanned, total);
        // Without progress the request would not shrink and the loop would not end.
        if (!sc->nr_scanned) break;
    }
    // Starts from the full backlog, so the part the priority shifted away is kept as well.
    long next = nr + (long)delta - (long)scanned;
    if (next < 0) next = 0;
    if ((unsigned long)next > freeable * 2) next = (long)(freeable * 2);
    __atomic_add_fetch(slot, (int)next, __ATOMIC_RELAXED);
    return freed;
}

unsigned long shrinker_run_all(gfp_t gfp, int nid, int priority) {
    unsigned long freed = 0;
    rcu_read_lock();
    for (list_head* p = READ_ONCE(shrinker_list.next); p != &shrinker_list; p = READ_ONCE(p->next)) {
        shrinker* s = container_of(p, shrinker, list);
        if (!shrinker_try_get(s)) continue;
        rcu_read_unlock();
        shrink_control sc{};
        sc.gfp_mask = gfp;
        sc.nid = nid;
        freed += do_shrink_slab(&sc, s, priority);
        // RCU must be entered before the reference is dropped; otherwise the entry could be freed
        // before its next pointer is read.
        rcu_read_lock();
        shrinker_put(s);
    }
    rcu_read_unlock();
    return freed;
}
