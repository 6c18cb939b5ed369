// Character-device numbers: ranges reserved by drivers, the cdev bound to
// a range, and the open of a device inode that hands the file to it.
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/devnum_map.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/kobject.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <orvex/cdev.h>

// Keeps two structures: a hash table of reserved number ranges under chrdevs_lock, and a map from
// device numbers to live cdevs. A range is reserved first and a cdev added to the map second;
// __register_chrdev does both. The first open of an inode finds the cdev through the map, caches
// it in i_special and links the inode into the cdev's list, both under cdev_lock, so that the
// cdev's release can clear the cached pointers. The file then receives the driver's operations and
// the driver's own open runs.
extern "C" int __request_module(bool wait, const char* fmt, ...);

#define CHRDEV_MAJOR_MAX 512
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((u32)(ma) << MINORBITS) | (mi))

struct char_device_range {
    char_device_range* next;
    unsigned major;
    unsigned first_minor;
    unsigned minor_count;
    char name[64];
    // Set only by __register_chrdev. Ranges reserved without a cdev keep the null from kzalloc,
    // which __unregister_chrdev tests for.
    cdev* cdev;
};

// The index is major % 255, so a chain can mix majors: 1, 256 and 511 share bucket 1. Chains are
// sorted by major, then by first minor, and every walk has to compare the major as well.
static char_device_range* char_device_ranges[255];
static DEFINE_MUTEX(chrdevs_lock);
// Guards i_special and the inode links on a cdev's list. As a spinlock it must be free during the
// map lookup in char_device_open, which can end up loading a module.
static DEFINE_SPINLOCK(cdev_lock);
static devnum_map* cdev_map;

static char_device_range* register_range(unsigned major, unsigned first, unsigned count, const char* name) {
    if (major >= CHRDEV_MAJOR_MAX) {
        printk(KERN_ERR "CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return (char_device_range*)ERR_PTR(-EINVAL);
    }
    if (count > (1u << MINORBITS) - first) {
        printk(KERN_ERR
               "CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
               name, first, first + count - 1, 0u, MINORMASK);
        return (char_device_range*)ERR_PTR(-EINVAL);
    }
    char_device_range* cd = (char_device_range*)kzalloc(sizeof(*cd), GFP_KERNEL);
    if (!cd) return (char_device_range*)ERR_PTR(-ENOMEM);
    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        // Takes the highest major from 254 down to 234 whose whole bucket is empty. Bucket 254
        // also serves major 509, so an entry for 509 blocks 254 too.
        for (unsigned m = 254; m >= 234 && !major; m--)
            if (!char_device_ranges[m % 255]) major = m;
        // The second region, 511 down to 384, tests the major itself, since its buckets are shared
        // with lower ones: 511 is free even if major 1 occupies bucket 1.
        for (unsigned m = 511; m >= 384 && !major; m--) {
            bool used = false;
            for (char_device_range* c = char_device_ranges[m % 255]; c; c = c->next)
                if (c->major == m) used = true;
            if (!used) major = m;
        }
        if (!major) {
            printk(KERN_ERR "CHRDEV \"%s\" dynamic allocation region is full\n", name);
            mutex_unlock(&chrdevs_lock);
            kfree(cd);
            return (char_device_range*)ERR_PTR(-EBUSY);
        }
    }
    // cp addresses the link to rewrite, so inserting at the head or in the middle is the same
    // store. The walk stops at the first entry that sorts after the new range.
    char_device_range** cp = &char_device_ranges[major % 255];
    for (; *cp; cp = &(*cp)->next) {
        char_device_range* c = *cp;
        if (c->major > major || (c->major == major && c->first_minor >= first + count)) break;
        // The end is exclusive: minors 192-255 end at 256, so a request from 256 passes here and
        // one from 255 gets -EBUSY.
        if (c->major == major && c->first_minor + c->minor_count > first) {
            mutex_unlock(&chrdevs_lock);
            kfree(cd);
            return (char_device_range*)ERR_PTR(-EBUSY);
        }
    }
    if (*cp && (*cp)->major == major && (*cp)->first_minor < first + count && first < (*cp)->first_minor + (*cp)->minor_count) {
        mutex_unlock(&chrdevs_lock);
        kfree(cd);
        return (char_device_range*)ERR_PTR(-EBUSY);
    }
    cd->major = major;
    cd->first_minor = first;
    cd->minor_count = count;
    strscpy(cd->name, name, sizeof(cd->name));
    cd->next = *cp;
    *cp = cd;
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// Unlinks only an entry with the same major, start and length, and passes it to the caller to
// free. Part of a range matches nothing and gives null.
static char_device_range* unregister_range(unsigned major, unsigned first, unsigned count) {
    mutex_lock(&chrdevs_lock);
    char_device_range* cd = nullptr;
    for (char_device_range** cp = &char_device_ranges[major % 255]; *cp; cp = &(*cp)->next) {
        char_device_range* c = *cp;
        if (c->major == major && c->first_minor == first && c->minor_count == count) {
            *cp = c->next;
            cd = c;
            break;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// Splits the span at major boundaries because an entry covers one major. Starting at 20:0 with (1
// << 20) + 10 numbers, the first piece is all of major 20 and the second is 21:0-9. If one piece
// fails, the earlier ones are released again.
int register_chrdev_region(u32 from, unsigned count, const char* name) {
    u32 to = from + count;
    u32 n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        char_device_range* cd = register_range(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd)) {
            // The pieces before the failing one end at a major boundary, so next needs no clamp in
            // this loop.
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(unregister_range(MAJOR(n), MINOR(n), next - n));
            }
            return (int)PTR_ERR(cd);
        }
    }
    return 0;
}

int alloc_chrdev_region(u32* dev, unsigned first_minor, unsigned count, const char* name) {
    char_device_range* cd = register_range(0, first_minor, count, name);
    if (IS_ERR(cd)) return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->first_minor);
    return 0;
}

void unregister_chrdev_region(u32 from, unsigned count) {
    u32 to = from + count;
    for (u32 n = from, next; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        kfree(unregister_range(MAJOR(n), MINOR(n), next - n));
    }
}

// Clears the cached pointer of each bound inode, so a later open searches the map again instead of
// using a cdev that is being released.
static void cdev_unbind_all(cdev* p) {
    spinlock_guard g(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode* i = container_of(p->list.next, inode, i_device_link);
        list_del_init(&i->i_device_link);
        i->i_special = nullptr;
    }
}

// The parent's reference is the one cdev_add took.
static void cdev_default_release(kobject* k) {
    kobject* parent = k->parent;
    cdev_unbind_all(container_of(k, cdev, kobj));
    kobject_put(parent);
}

static void cdev_dynamic_release(kobject* k) {
    // Read before kfree, because the kobject is embedded in the cdev.
    kobject* parent = k->parent;
    cdev* p = container_of(k, cdev, kobj);
    cdev_unbind_all(p);
    kfree(p);
    kobject_put(parent);
}

static const kobj_type ktype_cdev_default = {.release = cdev_default_release};
static const kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// For a cdev in storage the caller owns: the last put frees nothing, unlike with cdev_alloc. The
// memset also wipes owner, so owner has to be set after this call.
void cdev_init(cdev* p, const file_ops* fops) {
    memset(p, 0, sizeof(*p));
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_default);
    p->ops = fops;
}

cdev* cdev_alloc() {
    cdev* p = (cdev*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

static void* exact_match(u32, int*, void* data) { return &((cdev*)data)->kobj; }
// Takes the module reference, then the kobject reference, and gives the first back if the second
// fails. Returns 0 when both are held; cdev_put drops both.
static int exact_lock(u32, void* data) {
    cdev* p = (cdev*)data;
    if (p->owner && !try_module_get(p->owner)) return -1;
    if (!kobject_get(&p->kobj)) {
        if (p->owner) module_put(p->owner);
        return -1;
    }
    return 0;
}

// An open can arrive as soon as the map holds the number, so ops and owner must be set before this
// call.
int cdev_add(cdev* p, u32 dev, unsigned count) {
    p->dev = dev;
    p->count = count;
    if (dev == 0) {
        printk(KERN_WARNING "WARNING: at fs/char_dev.c: cdev_add of the whiteout number\n");
        return -EBUSY;
    }
    int err = devnum_map_add(cdev_map, dev, count, p->owner, exact_match, exact_lock, p);
    if (err) return err;
    if (p->kobj.parent) kobject_get(p->kobj.parent);
    return 0;
}

void cdev_del(cdev* p) {
    devnum_map_remove(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

void cdev_parent_set(cdev* p, kobject* kobj) {
    WARN_ON(!kobj->state_initialized);
    p->kobj.parent = kobj;
}

// The device goes live together with its number: a device without one is
// only added.
int cdev_device_add(cdev* p, device* dev) {
    if (dev->devt) {
        cdev_parent_set(p, &dev->kobj);
        int err = cdev_add(p, dev->devt, 1);
        if (err) return err;
    }
    int err = device_add(dev);
    if (err && dev->devt) cdev_del(p);
    return err;
}

void cdev_device_del(cdev* p, device* dev) {
    device_del(dev);
    if (dev->devt) cdev_del(p);
}

void cdev_put(cdev* p) {
    module* owner = p->owner;
    kobject_put(&p->kobj);
    if (owner) module_put(owner);
}

int __register_chrdev(unsigned major, unsigned first_minor, unsigned count, const char* name, const file_ops* fops) {
    char_device_range* cd = register_range(major, first_minor, count, name);
    if (IS_ERR(cd)) return (int)PTR_ERR(cd);
    cdev* p = cdev_alloc();
    int err = -ENOMEM;
    if (p) {
        p->owner = (module*)fops->owner;
        p->ops = fops;
        err = cdev_add(p, MKDEV(cd->major, first_minor), count);
        if (!err) {
            cd->cdev = p;
            return major ? 0 : (int)cd->major;
        }
        kobject_put(&p->kobj);
    }
    kfree(unregister_range(cd->major, first_minor, count));
    return err;
}

void __unregister_chrdev(unsigned major, unsigned first_minor, unsigned count, const char*) {
    char_device_range* cd = unregister_range(major, first_minor, count);
    if (cd && cd->cdev) cdev_del(cd->cdev);
    kfree(cd);
}

int char_device_open(inode* i, file* f) {
    cdev* p;
    spin_lock(&cdev_lock);
    p = (cdev*)i->i_special;
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        kobject* k = (kobject*)devnum_map_lookup(cdev_map, i->i_devnum, &idx);
        if (!k) return -ENXIO;
        cdev* n = container_of(k, cdev, kobj);
        spin_lock(&cdev_lock);
        // Another open may have bound the inode while the lock was free. Its cdev then wins and
        // gets references of its own, and those the lookup took on n are given back.
        p = (cdev*)i->i_special;
        if (!p) {
            i->i_special = p = n;
            list_add(&i->i_device_link, &p->list);
        } else if (!exact_lock(0, p)) {
            spin_unlock(&cdev_lock);
            cdev_put(n);
            goto have;
        } else {
            spin_unlock(&cdev_lock);
            cdev_put(n);
            return -ENXIO;
        }
    } else if (exact_lock(0, p)) {
        spin_unlock(&cdev_lock);
        return -ENXIO;
    }
    spin_unlock(&cdev_lock);
have:
    const file_ops* fops = p->ops;
    if (!fops || (fops->owner && !try_module_get((module*)fops->owner))) {
        cdev_put(p);
        return -ENXIO;
    }
    f->ops = fops;
    int err = fops->open ? fops->open(i, f) : 0;
    if (err) cdev_put(p);
    return err;
}

void cdev_forget(inode* i) {
    spinlock_guard g(&cdev_lock);
    if (i->i_special && S_ISCHR(i->i_mode)) {
        list_del_init(&i->i_device_link);
        i->i_special = nullptr;
    }
}

void char_device_show_major(seq_file* m, int major) {
    mutex_lock(&chrdevs_lock);
    for (char_device_range* c = char_device_ranges[major % 255]; c; c = c->next)
        if ((int)c->major == major) seq_printf(m, "%3d %s\n", c->major, c->name);
    mutex_unlock(&chrdevs_lock);
}

// Asks for a module by major and minor, and by major alone only when the first request returns a
// positive value. It never yields an object itself.
static void* base_probe(u32 dev, int*, void*) {
    if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        __request_module(true, "char-major-%d", MAJOR(dev));
    return nullptr;
}

// The map is given the mutex of the range table, so the functions here release chrdevs_lock before
// they call into the map.
void chrdev_init() { cdev_map = devnum_map_create(base_probe, &chrdevs_lock); }

const file_ops char_device_default_fops = {.seek = noop_llseek, .open = char_device_open};
