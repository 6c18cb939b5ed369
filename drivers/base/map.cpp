// Device-number maps in their least form: a list of ranges, smallest
// first, with a probe for misses.
#include <orvex/devnum_map.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/list.h>
#include <orvex/slab.h>

struct devnum_range {
    list_head link;
    u32 dev;
    unsigned long range;
    module* owner;
    devnum_probe_fn get;
    devnum_lock_fn lock;
    void* data;
};

struct devnum_map {
    list_head ranges;
    devnum_probe_fn probe;
    mutex* lock;
};

LEAST_FORM(devnum_map_init);
devnum_map* devnum_map_init(devnum_probe_fn probe, mutex* lock) {
    devnum_map* m = (devnum_map*)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m) return nullptr;
    INIT_LIST_HEAD(&m->ranges);
    m->probe = probe;
    m->lock = lock;
    return m;
}

LEAST_FORM(devnum_map_add);
int devnum_map_add(devnum_map* m, u32 dev, unsigned long range, module* owner, devnum_probe_fn probe,
                   devnum_lock_fn lock, void* data) {
    devnum_range* r = (devnum_range*)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r) return -ENOMEM;
    *r = {{}, dev, range, owner, probe, lock, data};
    mutex_lock(m->lock);
    devnum_range* p;
    list_for_each_entry(p, &m->ranges, link) if (p->range > range) break;
    list_add_tail(&r->link, &p->link);
    mutex_unlock(m->lock);
    return 0;
}

LEAST_FORM(devnum_map_remove);
void devnum_map_remove(devnum_map* m, u32 dev, unsigned long range) {
    mutex_lock(m->lock);
    devnum_range* p;
    list_for_each_entry(p, &m->ranges, link) {
        if (p->dev == dev && p->range == range) {
            list_del(&p->link);
            kfree(p);
            break;
        }
    }
    mutex_unlock(m->lock);
}

LEAST_FORM(devnum_map_lookup);
void* devnum_map_lookup(devnum_map* m, u32 dev, int* index) {
    for (int pass = 0; pass < 2; pass++) {
        mutex_lock(m->lock);
        devnum_range* p;
        list_for_each_entry(p, &m->ranges, link) {
            if (dev < p->dev || dev - p->dev >= p->range) continue;
            if (p->lock && p->lock(dev, p->data) < 0) continue;
            *index = (int)(dev - p->dev);
            void* obj = p->get ? p->get(dev, index, p->data) : p->data;
            mutex_unlock(m->lock);
            if (obj) return obj;
            mutex_lock(m->lock);
            break;
        }
        mutex_unlock(m->lock);
        if (pass == 0 && m->probe) m->probe(dev, index, nullptr);
    }
    return nullptr;
}
