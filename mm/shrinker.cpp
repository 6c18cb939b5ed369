// Shrinkers: caches that can give memory back register a count and a scan
// operation; reclaim asks each for a share proportional to its size.
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/shrinker.h>

static LIST_HEAD(shrinker_list);
static DEFINE_MUTEX(shrinker_mutex);

void shrinker_register(shrinker* s) {
    mutex_lock(&shrinker_mutex);
    list_add_tail(&s->list, &shrinker_list);
    mutex_unlock(&shrinker_mutex);
}

void shrinker_unregister(shrinker* s) {
    mutex_lock(&shrinker_mutex);
    list_del(&s->list);
    mutex_unlock(&shrinker_mutex);
}

// Each shrinker is asked to scan a quarter of what it counts, in batches.
static unsigned long do_shrink_slab(shrink_control* sc, shrinker* s) {
    unsigned long count = s->count_objects(s, sc);
    if (!count || count == SHRINK_EMPTY) return 0;
    unsigned long to_scan = max(count / 4, 1ul);
    unsigned long batch = s->batch ? s->batch : SHRINK_BATCH;
    unsigned long freed = 0;
    while (to_scan) {
        sc->nr_to_scan = min(batch, to_scan);
        unsigned long r = s->scan_objects(s, sc);
        if (r == SHRINK_STOP) break;
        freed += r;
        count_vm_events(SLABS_SCANNED, sc->nr_to_scan);
        to_scan -= sc->nr_to_scan;
    }
    return freed;
}

unsigned long shrink_slab_all(gfp_t gfp) {
    if (!mutex_trylock(&shrinker_mutex)) return 0;
    unsigned long freed = 0;
    shrinker* s;
    list_for_each_entry(s, &shrinker_list, list) {
        shrink_control sc{};
        sc.gfp_mask = gfp;
        freed += do_shrink_slab(&sc, s);
    }
    mutex_unlock(&shrinker_mutex);
    return freed;
}
