// Slab caches in sysfs: a directory per cache under /sys/kernel/slab with
// its geometry and tunables, mergeable caches under a unique name that
// every name mapped to them links to.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "slab.h"

namespace {

// Publishes each slab cache as a kobject in the "slab" kset and routes reads and writes of its
// files to small functions that take the kmem_cache. Until the set exists, alias requests wait on
// alias_list; slab_sysfs_register creates the set, moves allocator_state to FULL, adds the listed
// caches and only then makes the queued links, which point at those directories. Removal has two
// steps: cache_sysfs_unlink takes the directory away, and cache_sysfs_release drops the reference
// whose end leads to cache_release.
kset* slab_kset;

// Alias links asked for before the set exists.
struct saved_alias {
    kmem_cache* s;
    // A copy from kstrdup_const, so the caller's string may go away before the drain; it must be
    // given back with kfree_const, not kfree.
    const char* name;
    saved_alias* next;
};
saved_alias* alias_list;

// The sysfs_attribute is embedded so that the two dispatchers below can get from it back to the
// handlers with container_of. A null handler turns the access into -EIO.
struct slab_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(kmem_cache* s, char* buf);
    ssize_t (*store)(kmem_cache* s, const char* buf, size_t count);
};

kmem_cache* to_cache(kobject* kobj) { return container_of(kobj, kmem_cache, kobj); }

ssize_t slab_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    slab_attribute* a = container_of(attr, slab_attribute, attr);
    return a->show ? a->show(to_cache(kobj), buf) : -EIO;
}

ssize_t slab_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    slab_attribute* a = container_of(attr, slab_attribute, attr);
    return a->store ? a->store(to_cache(kobj), buf, count) : -EIO;
}

const kobject_sysfs_ops slab_sysfs_ops = {slab_attr_show, slab_attr_store};

ssize_t slab_size_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->size); }
ssize_t object_size_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", oo_objects(s->oo)); }
ssize_t order_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", oo_order(s->oo)); }
ssize_t sheaf_capacity_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->sheaf_capacity); }
ssize_t min_partial_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%lu\n", (unsigned long)s->min_partial); }
ssize_t min_partial_store(kmem_cache* s, const char* buf, size_t count) {
    unsigned long v;
    // A parse error returns before the assignment, so a write of "x" leaves the old value in
    // place.
    int err = kstrtoul(buf, 10, &v);
    if (err) return err;
    s->min_partial = (unsigned int)v;
    return (ssize_t)count;
}
ssize_t cpu_partial_show(kmem_cache*, char* buf) { return sysfs_emit(buf, "0\n"); }
// Stores nothing and accepts only zero: "0" returns its length, 1, while "3" gives -EINVAL.
ssize_t cpu_partial_store(kmem_cache*, const char* buf, size_t count) {
    unsigned int v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    return v ? -EINVAL : (ssize_t)count;
}

enum count_kind { COUNT_OBJECTS_PARTIAL, COUNT_PARTIAL, COUNT_CPU_SLABS };

// The per-node counters, added up over the one node.
ssize_t show_counts(kmem_cache* s, char* buf, count_kind kind) {
    // Allocated before interrupts go off, since GFP_KERNEL may sleep. The zeroed slot is also the
    // answer for a cache without a node and for COUNT_CPU_SLABS, which both skip the counting.
    unsigned long* nodes = (unsigned long*)kzalloc(sizeof(unsigned long), GFP_KERNEL);
    if (!nodes) return -ENOMEM;
    kmem_cache_node* n = s->node;
    if (n && kind != COUNT_CPU_SLABS) {
        irq_save_guard irqs;
        if (kind == COUNT_PARTIAL) {
            nodes[0] = n->nr_partial;
        } else {
            list_head* pos;
            // Adds up objects, not slabs: two partial slabs with 3 and 5 objects in use print 8.
            // Full slabs are not on this list and so do not count here.
            list_for_each(pos, &n->partial) nodes[0] += slab_inuse(container_of(pos, slab, partial_link));
        }
    }
    unsigned long total = nodes[0];
    kfree(nodes);
    return sysfs_emit(buf, "%lu\n", total);
}
ssize_t objects_partial_show(kmem_cache* s, char* buf) { return show_counts(s, buf, COUNT_OBJECTS_PARTIAL); }

unsigned long sheaf_objects(const sheaf_record* sh) { return sh ? sh->size : 0; }

}  // namespace

// Objects in use: those the cache's slabs have given out (every slab page
// of the cache counted, full ones too) less those the sheaves hold for
// the next allocations.  A leak checker compares it across a workload.
unsigned long kmem_cache_objects_in_use(kmem_cache* s) {
    unsigned long used = 0, cached = 0;
    // Covers both sums, so that no interrupt handler on this CPU moves objects between slabs and
    // sheaves after one was taken and before the other.
    irq_save_guard irqs;
    for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
        page* pg = pfn_to_page(pfn);
        // Only a slab's head page is read as its record; counting tail pages too would add a slab
        // of several pages more than once.
        if (PageTail(pg) || !PageSlab(pg)) continue;
        const slab* sl = (const slab*)pg;
        if (sl->slab_cache == s) used += slab_inuse(sl);
    }
    if (const cpu_sheaf_set* pcs = s->cpu_sheaves)
        cached += sheaf_objects(pcs->main) + sheaf_objects(pcs->spare) + sheaf_objects(pcs->rcu_free);
    if (s->depot) {
        list_head* pos;
        // Slabs count an object held in a sheaf as given out, so the depot's full sheaves are
        // subtracted like the CPU's own. With 40 given out, 8 in main, 4 in spare and one full
        // sheaf of 8, the result is 20.
        list_for_each(pos, &s->depot->sheaves_full) cached += container_of(pos, sheaf_record, barn_list)->size;
    }
    // The values are unsigned: without the test, a cached count above the used one would wrap to a
    // huge number.
    return used > cached ? used - cached : 0;
}

namespace {

ssize_t objects_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%lu\n", kmem_cache_objects_in_use(s)); }
ssize_t partial_show(kmem_cache* s, char* buf) { return show_counts(s, buf, COUNT_PARTIAL); }
ssize_t cpu_slabs_show(kmem_cache* s, char* buf) { return show_counts(s, buf, COUNT_CPU_SLABS); }
ssize_t ctor_show(kmem_cache* s, char* buf) { return s->ctor ? sysfs_emit(buf, "%pS\n", (void*)s->ctor) : 0; }
// The first user is not an alias, so a refcount of 3 prints 2. A negative refcount prints 0.
ssize_t aliases_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->align); }
ssize_t hwcache_align_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_HWCACHE_ALIGN)); }
ssize_t reclaim_account_show(kmem_cache* s, char* buf) {
    return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_RECLAIM_ACCOUNT));
}
ssize_t destroy_by_rcu_show(kmem_cache* s, char* buf) {
    return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_TYPESAFE_BY_RCU));
}
ssize_t shrink_show(kmem_cache*, char*) { return 0; }
// Looks at the first character only, so "1\n" shrinks the cache and returns 2.
ssize_t shrink_store(kmem_cache* s, const char* buf, size_t count) {
    if (buf[0] != '1') return -EINVAL;
    cache_shrink(s);
    return (ssize_t)count;
}
ssize_t slabs_cpu_partial_show(kmem_cache*, char* buf) { return sysfs_emit(buf, "0(0)\n"); }

// The one argument gives the file name, the variable and the handler names, so a file x needs an
// x_show, and with SLAB_ATTR an x_store as well.
#define SLAB_ATTR_RO(n) slab_attribute n##_attr = {{#n, 0400}, n##_show, nullptr}
#define SLAB_ATTR(n) slab_attribute n##_attr = {{#n, 0600}, n##_show, n##_store}
SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR_RO(sheaf_capacity);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);

// An attribute defined above gets a file only if it is listed here too. The null entry ends the
// list.
sysfs_attribute* slab_attrs[] = {
    &slab_size_attr.attr,      &object_size_attr.attr,   &objs_per_slab_attr.attr,  &order_attr.attr,
    &sheaf_capacity_attr.attr, &min_partial_attr.attr,   &cpu_partial_attr.attr,    &objects_partial_attr.attr,
    &partial_attr.attr,        &cpu_slabs_attr.attr,     &ctor_attr.attr,           &aliases_attr.attr,
    &align_attr.attr,          &hwcache_align_attr.attr, &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr,
    &shrink_attr.attr,         &slabs_cpu_partial_attr.attr, &objects_attr.attr, nullptr};
const sysfs_attr_group slab_attr_group = {.attrs = slab_attrs};
const sysfs_attr_group* slab_attr_groups[] = {&slab_attr_group, nullptr};

// Runs when the last reference to the kobject is dropped. The kobject lies inside the kmem_cache,
// so the cache must not be freed by another way once the kobject is initialized.
void cache_kobj_release(kobject* kobj) { cache_release(to_cache(kobj)); }

const kobj_type slab_cache_ktype = {
    .release = cache_kobj_release, .sysfs_ops = &slab_sysfs_ops, .default_groups = slab_attr_groups};

// ":" and the flag letters, "-" after any letter, then the slot size.
char* cache_unique_name(kmem_cache* s) {
    char* name = (char*)kmalloc(32, GFP_KERNEL);
    if (!name) return (char*)ERR_PTR(-ENOMEM);
    char* p = name;
    *p++ = ':';
    if (s->flags & SLAB_CACHE_DMA) *p++ = 'd';
    if (s->flags & SLAB_CACHE_DMA32) *p++ = 'D';
    if (s->flags & SLAB_RECLAIM_ACCOUNT) *p++ = 'a';
    if (s->flags & SLAB_CONSISTENCY_CHECKS) *p++ = 'F';
    // p is still name + 1 when no letter was written, so a plain 64-byte cache becomes ":0000064"
    // and a reclaimable 128-byte one ":a-0000128".
    if (p != name + 1) *p++ = '-';
    int n = snprintf(p, (size_t)(name + 32 - p), "%07u", s->size);
    // snprintf returns the length it wanted, not what it wrote, so this also catches a cut-off
    // name. The caller frees the returned buffer.
    if (WARN_ON(n < 0 || p + n >= name + 32)) {
        kfree(name);
        return (char*)ERR_PTR(-EINVAL);
    }
    return name;
}

int cache_alias_link(kmem_cache* s, const char* name) {
    // An existing entry of that name would make the creation fail, so the newest request for a
    // name takes it over.
    sysfs_remove_link(&slab_kset->kobj, name);
    return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
}

}  // namespace

int cache_sysfs_add(kmem_cache* s) {
    bool unmergeable = slab_unmergeable(s);
    const char* name;
    char* unique = nullptr;
    if (unmergeable) {
        // The cache's own name, which a link may hold from an earlier cache.
        sysfs_remove_link(&slab_kset->kobj, s->name);
        name = s->name;
    } else {
        unique = cache_unique_name(s);
        if (IS_ERR(unique)) return (int)PTR_ERR(unique);
        name = unique;
        // Two caches of one geometry that never merged (the boot caches
        // and their kmalloc twins) would want the same directory: the
        // later one is listed under its own name.
        kernfs_node* taken = kernfs_lookup_child_ref(slab_kset->kobj.sd, unique, nullptr);
        if (taken) {
            // Only the existence matters; the reference the lookup took is dropped at once.
            kernfs_put(taken);
            sysfs_remove_link(&slab_kset->kobj, s->name);
            name = s->name;
            // The directory now bears s->name itself, so the link step below must be skipped: it
            // would ask for the same name again.
            unmergeable = true;
        }
    }
    // Must be set before the add: with a null parent, the kobject is placed under its kset.
    s->kobj.kset = slab_kset;
    int err = kobject_init_and_add(&s->kobj, &slab_cache_ktype, nullptr, "%s", name);
    if (!err && !unmergeable) err = cache_alias_link(s, s->name);
    // The kobject has formatted its own copy of the name. For an unmergeable cache this is null,
    // which kfree ignores.
    kfree(unique);
    return err;
}

int cache_sysfs_alias(kmem_cache* s, const char* name) {
    // FULL is set only after slab_kset was created, so the link has a directory to go in.
    if (allocator_state == FULL) return cache_alias_link(s, name);
    saved_alias* al = (saved_alias*)kmalloc(sizeof(*al), GFP_KERNEL);
    if (!al) return -ENOMEM;
    al->s = s;
    al->name = kstrdup_const(name, GFP_KERNEL);
    if (!al->name) {
        kfree(al);
        return -ENOMEM;
    }
    al->next = alias_list;
    alias_list = al;
    return 0;
}

void cache_sysfs_unlink(kmem_cache* s) {
    // A cache that never reached sysfs, or whose add failed, has no directory to remove.
    if (s->kobj.state_in_sysfs) kobject_del(&s->kobj);
}

bool cache_sysfs_release(kmem_cache* s) {
    // False means no kobject was set up, so the ktype's release will not run and the cache is
    // still the caller's to free. After true, s may already be gone and must not be touched.
    if (!s->kobj.state_initialized) return false;
    kobject_put(&s->kobj);
    return true;
}

int slab_sysfs_register() {
    // Held until the last queued link is made, so the caches on the list stay put for the whole
    // walk.
    mutex_lock(&cache_list_mutex);
    slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_kset) {
        mutex_unlock(&cache_list_mutex);
        pr_err("Cannot register slab subsystem.\n");
        return -ENOMEM;
    }
    allocator_state = FULL;
    // The list is newest first; sysfs gets them oldest first.
    list_head* pos;
    // The order decides names: of two caches with one geometry, the older gets the unique name and
    // the later falls back to its own.
    for (pos = cache_list.prev; pos != &cache_list; pos = pos->prev) {
        kmem_cache* s = container_of(pos, kmem_cache, list);
        // A failure is logged and the walk goes on, so one bad cache does not keep the others out.
        if (cache_sysfs_add(s)) pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    }
    // Queued newest first: drain in the order they were asked for.
    saved_alias* rev = nullptr;
    // Requests A, B, C lie here as C, B, A and leave this loop as A, B, C. As each link replaces
    // one of the same name, the last request wins.
    while (alias_list) {
        saved_alias* al = alias_list;
        alias_list = al->next;
        al->next = rev;
        rev = al;
    }
    while (rev) {
        saved_alias* al = rev;
        rev = al->next;
        if (cache_alias_link(al->s, al->name)) pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree_const(al->name);
        kfree(al);
    }
    mutex_unlock(&cache_list_mutex);
    return 0;
}

late_initcall(slab_sysfs_register);
