// Device-number maps.  A registration covering several majors is entered
// once in each of their chains (at most every chain once); all copies come
// from one allocation, freed through the first one removed.
#include <orvex/device.h>
#include <orvex/devnum_map.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>

namespace {

// Finds the registration that covers a device number and asks its get hook for the object behind
// it. Chains are sorted from narrow to wide range and end with the catch-all entry set up at
// creation, so a walk meets the most specific range first. The chains are changed and walked under
// the mutex the caller supplied, but the get hook is called after it is released, so the hook may
// itself add registrations before the lookup tries again.
unsigned chain_of(u32 dev) { return DEVT_MAJOR(dev) % DEVNUM_CHAINS; }

// How many chains a range is entered in.
unsigned chains_for(u32 dev, unsigned long range) {
    // The first and the last major both count: a range from major 10 to major 12 gives 12 - 10 + 1
    // = 3.
    unsigned long n = DEVT_MAJOR(dev + range - 1) - DEVT_MAJOR(dev) + 1;
    return n > DEVNUM_CHAINS ? DEVNUM_CHAINS : (unsigned)n;
}

}  // namespace

devnum_map* devnum_map_create(devnum_probe_fn fallback, mutex* lock) {
    devnum_map* m = (devnum_map*)kzalloc(sizeof(*m), GFP_KERNEL);
    devnum_probe* base = (devnum_probe*)kzalloc(sizeof(*base), GFP_KERNEL);
    if (!m || !base) {
        kfree(m);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    // With dev 1, dev + range - 1 is the largest unsigned long, so this entry matches any number
    // but 0. It also stays last, as add stops at the first range that is not smaller.
    base->range = ~0ul;
    base->get = fallback;
    for (auto& head : m->probes) head = base;
    m->lock = lock;
    return m;
}

int devnum_map_add(devnum_map* m, u32 dev, unsigned long range, module* owner, devnum_probe_fn get,
                   devnum_lock_fn lock, void* data) {
    unsigned n = chains_for(dev, range);
    devnum_probe* p = (devnum_probe*)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
    if (!p) return -ENOMEM;
    for (unsigned i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, get, lock, data};
    mutex_guard g(m->lock);
    for (unsigned i = 0; i < n; i++) {
        devnum_probe** s = &m->probes[(DEVT_MAJOR(dev) + i) % DEVNUM_CHAINS];
        while (*s && (*s)->range < range) s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    return 0;
}

void devnum_map_remove(devnum_map* m, u32 dev, unsigned long range) {
    unsigned n = chains_for(dev, range);
    devnum_probe* found = nullptr;
    {
        mutex_guard g(m->lock);
        for (unsigned i = 0; i < n; i++) {
            for (devnum_probe** s = &m->probes[(DEVT_MAJOR(dev) + i) % DEVNUM_CHAINS]; *s; s = &(*s)->next) {
                devnum_probe* p = *s;
                if (p->dev == dev && p->range == range) {
                    *s = p->next;
                    if (!found) found = p;
                    break;
                }
            }
        }
    }
    // The chain of the first major is searched first and holds p[0], so the first hit is the start
    // of the allocation.
    kfree(found);
}

void* devnum_map_lookup(devnum_map* m, u32 dev, int* index) {
    // Each retry after a get hook found nothing looks only at narrower
    // registrations than the one tried.
    unsigned long best = ~0ul;
    for (;;) {
        module* owner = nullptr;
        devnum_probe_fn get = nullptr;
        void* data = nullptr;
        mutex_lock(m->lock);
        for (devnum_probe* p = m->probes[chain_of(dev)]; p; p = p->next) {
            if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
            if (p->range - 1 >= best) break;
            // Holds the owner in memory while its get hook runs without the mutex; if that fails,
            // a wider entry may still serve.
            if (!try_module_get(p->owner)) continue;
            owner = p->owner;
            get = p->get;
            data = p->data;
            best = p->range - 1;
            *index = (int)(dev - p->dev);
            if (p->lock && p->lock(dev, data) < 0) {
                module_put(owner);
                get = nullptr;
                continue;
            }
            break;
        }
        mutex_unlock(m->lock);
        if (!get) return nullptr;
        void* obj = get(dev, index, data);
        module_put(owner);
        if (obj) return obj;
    }
}
