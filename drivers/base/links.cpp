// Device links: a consumer depends on a supplier.  Managed links order
// probing (no consumer probes before its suppliers are bound), unbinding
// (consumers go first) and the "devices" list, and delay the supplier's
// sync-state until every consumer is bound.  Each link is a device of the
// class "devlink" with its state in sysfs.
#include "base.h"

#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/srcu.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/workqueue.h>

// Keeps one dev_link record for a consumer and supplier pair, hung on the supplier's consumers
// list and the consumer's suppliers list. For a probe, links_gate_suppliers claims the suppliers,
// then links_on_bound or links_on_probe_failed settles the outcome; links_consumers_busy,
// links_unbind_consumers_first and links_on_unbound take a supplier down. Link status and both
// lists change under link_write_lock. Sync-state hooks run after that lock is dropped, from a
// local list that sync_run_list empties. A deleted link leaves the lists and sysfs at once, but
// its memory goes later, from a work item that first waits for SRCU readers.
DEFINE_MUTEX(link_write_lock);

namespace {
// Held by devices_move_to_tail while it walks links, possibly without link_write_lock;
// link_free_work waits for such readers before freeing a record.
srcu_domain link_read_side;
workqueue_struct* device_link_wq;
// Nesting depth of sync_state_hold. While it is above zero, devices ready to sync gather on
// sync_deferred_list instead of running their hooks.
int sync_pause_count;
LIST_HEAD(sync_deferred_list);

// Driver state of one device, kept in dev->links.status; link_init_status derives a new link's
// status from the states of both ends.
enum { DEV_NO_DRIVER = 0, DEV_PROBING = 1, DEV_BOUND = 2, DEV_UNBINDING = 3 };

bool is_managed(const dev_link* link) { return link->flags & LINK_F_MANAGED; }

// The three masked flags do not matter here: SYNC_STATE_ONLY with MANAGED gives true,
// SYNC_STATE_ONLY with STATELESS gives false. A link for which this holds has no say in cycle
// checks or in the order of the devices list.
bool sync_only(const dev_link* link) {
    return (link->flags & ~(LINK_F_MANAGED | LINK_F_INFERRED | LINK_F_CYCLE)) == LINK_F_SYNC_STATE_ONLY;
}

// A device with neither bus nor class gives an empty string, so a link device can be named
// "ktlinkbus:ktcon0--:ktsup0child".
const char* bus_or_class(const device* dev) {
    if (dev->bus) return dev->bus->name;
    return dev->dev_class ? dev->dev_class->name : "";
}

// The link device is embedded in the record, so the record must outlive that device's release.
dev_link* link_of(device* dev) { return container_of(dev, dev_link, link_dev); }

// Indexed by status + 1 because an untracked link has status -1: -1 picks "not tracked" and 0
// picks "dormant". A new state needs its name at the matching place and a wider bound in
// status_show.
const char* const state_names[] = {"not tracked", "dormant", "available", "consumer probing", "active",
                                   "supplier unbinding"};

ssize_t status_show(device* dev, device_attribute*, char* buf) {
    int s = link_of(dev)->status;
    return sysfs_emit(buf, "%s\n", s >= -1 && s <= LINK_SUPPLIER_UNBIND ? state_names[s + 1] : "unknown");
}

ssize_t auto_remove_on_show(device* dev, device_attribute*, char* buf) {
    u32 f = link_of(dev)->flags;
    const char* s = f & LINK_F_AUTOREMOVE_SUPPLIER   ? "supplier unbind"
                    : f & LINK_F_AUTOREMOVE_CONSUMER ? "consumer unbind"
                                                     : "never";
    return sysfs_emit(buf, "%s\n", s);
}

ssize_t runtime_pm_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", !!(link_of(dev)->flags & LINK_F_PM_RUNTIME));
}

ssize_t sync_state_only_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", !!(link_of(dev)->flags & LINK_F_SYNC_STATE_ONLY));
}

device_attribute link_attrs[] = {
    {{"status", 0444}, status_show, nullptr},
    {{"auto_remove_on", 0444}, auto_remove_on_show, nullptr},
    {{"runtime_pm", 0444}, runtime_pm_show, nullptr},
    {{"sync_state_only", 0444}, sync_state_only_show, nullptr},
};
// Points into link_attrs by index and ends with nullptr, so a new attribute needs an entry in both
// arrays.
sysfs_attribute* link_attr_list[] = {&link_attrs[0].attr, &link_attrs[1].attr, &link_attrs[2].attr,
                                           &link_attrs[3].attr, nullptr};
const sysfs_attr_group link_group = {.attrs = link_attr_list};
const sysfs_attr_group* link_groups[] = {&link_group, nullptr};

device_class devlink_class = {.name = "devlink", .dev_groups = link_groups};

// The removal work: walkers under the read side may still see the record.
void link_free_work(work_item* work) {
    dev_link* link = container_of(work, dev_link, rm_work);
    // This sleeps, which is why freeing has its own work item. The device references are dropped
    // after it because a reader may still be following link->consumer.
    synchronize_srcu(&link_read_side);
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// The last put can come with link_write_lock held, as in link_delete, so the wait for readers is
// passed to a work item. As long as device_link_wq is null, system_wq serves;
// device_link_wait_removal must make the same choice of queue.
void link_dev_release(device* dev) {
    dev_link* link = link_of(dev);
    INIT_WORK(&link->rm_work, link_free_work);
    queue_work(device_link_wq ? device_link_wq : system_wq, &link->rm_work);
}

// The names are crossed: to_consumer goes into the supplier's directory and to_supplier into the
// consumer's. Text beyond size - 1 characters is cut, so adding and removing must pass the same
// size to arrive at the same name.
void symlink_names(const dev_link* link, char* to_consumer, char* to_supplier, size_t size) {
    snprintf(to_consumer, size, "consumer:%s:%s", bus_or_class(link->consumer), dev_name(link->consumer));
    snprintf(to_supplier, size, "supplier:%s:%s", bus_or_class(link->supplier), dev_name(link->supplier));
}

// Makes two symlinks in the link's own directory and one in each device's directory, or leaves
// none: a failure removes those already made, in reverse order.
int link_add_symlinks(dev_link* link) {
    kobject* ld = &link->link_dev.kobj;
    int err = sysfs_create_link(ld, &link->supplier->kobj, "supplier");
    if (err) return err;
    err = sysfs_create_link(ld, &link->consumer->kobj, "consumer");
    if (err) goto no_consumer;
    char *cname, *sname;
    cname = (char*)kmalloc(256, GFP_KERNEL);
    // Set ahead of the test so that the jump to no_names returns -ENOMEM; the next
    // sysfs_create_link overwrites it.
    err = -ENOMEM;
    if (!cname) goto no_names;
    sname = cname + 128;
    symlink_names(link, cname, sname, 128);
    err = sysfs_create_link(&link->supplier->kobj, ld, cname);
    if (!err) {
        err = sysfs_create_link(&link->consumer->kobj, ld, sname);
        if (err) sysfs_remove_link(&link->supplier->kobj, cname);
    }
    kfree(cname);
    if (!err) return 0;
no_names:
    sysfs_remove_link(ld, "consumer");
no_consumer:
    sysfs_remove_link(ld, "supplier");
    return err;
}

void link_remove_symlinks(dev_link* link) {
    kobject* ld = &link->link_dev.kobj;
    sysfs_remove_link(ld, "consumer");
    sysfs_remove_link(ld, "supplier");
    char* cname = (char*)kmalloc(256, GFP_KERNEL);
    if (!cname) {
        WARN(1, "Unable to properly free device link symlinks!\n");
        return;
    }
    symlink_names(link, cname, cname + 128, 128);
    // A device already taken out of sysfs has no directory to remove the name from.
    if (link->supplier->kobj.sd) sysfs_remove_link(&link->supplier->kobj, cname);
    if (link->consumer->kobj.sd) sysfs_remove_link(&link->consumer->kobj, cname + 128);
    kfree(cname);
}

// True when target is dev, below it, or among its consumers' dependants.
bool reaches(device* dev, device* target) {
    // device_link_add asks reaches(consumer, supplier). With B already consuming A, a request for
    // A to consume B starts at A, finds B among its consumers and is refused.
    if (dev == target) return true;
    struct walk {
        device* target;
        bool found;
    } w = {target, false};
    device_for_each_child(dev, &w, [](device* child, void* data) {
        walk* w = (walk*)data;
        w->found = reaches(child, w->target);
        return w->found ? 1 : 0;
    });
    if (w.found) return true;
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        // Sync-only links are added without a cycle check and may close a loop; following them
        // could recurse without end.
        if (sync_only(link) || (link->flags & LINK_F_CYCLE)) continue;
        if (reaches(link->consumer, target)) return true;
    }
    return false;
}

// For a tracked link the supplier's state decides first. With the supplier bound, a probing
// consumer gives CONSUMER_PROBE, a bound one ACTIVE and any other AVAILABLE. With the supplier
// still probing, a probing consumer gives CONSUMER_PROBE and any other DORMANT.
void link_init_status(dev_link* link, device* consumer, device* supplier) {
    if (link->flags & LINK_F_STATELESS) {
        link->status = LINK_NOT_TRACKED;
        return;
    }
    switch (supplier->links.status) {
    case DEV_PROBING:
        link->status = consumer->links.status == DEV_PROBING ? LINK_CONSUMER_PROBE : LINK_DORMANT;
        break;
    case DEV_BOUND:
        link->status = consumer->links.status == DEV_PROBING ? LINK_CONSUMER_PROBE
                       : consumer->links.status == DEV_BOUND ? LINK_ACTIVE
                                                             : LINK_AVAILABLE;
        break;
    case DEV_UNBINDING:
        // A link added while its supplier is being unbound starts in this state, so
        // links_gate_suppliers will not let the consumer probe against it unless the link is
        // SYNC_STATE_ONLY.
        link->status = LINK_SUPPLIER_UNBIND;
        break;
    default:
        link->status = LINK_DORMANT;
    }
}

// The last reference: out of both lists and out of sysfs; the record goes
// with the link device's release.  Write lock held.
void link_delete(dev_link* link) {
    link_remove_symlinks(link);
    list_del_init(&link->s_node);
    list_del_init(&link->c_node);
    // Comes last because it can drop the final reference to the link device and queue the record
    // for freeing.
    device_unregister(&link->link_dev);
}

// A managed link holds one reference however often it is requested, and each stateless request
// adds its own. The write lock must be held, since the last put deletes the link.
void link_put(dev_link* link) {
    if (refcount_dec_and_test(&link->refs)) link_delete(link);
}

// Ends the tracking first, so that a link kept alive by stateless users stays behind as "not
// tracked". Without such users the link is deleted here, so callers walk with the _safe iterators
// and read what they need from it beforehand.
void link_drop_managed(dev_link* link) {
    link->flags &= ~LINK_F_MANAGED;
    link->status = LINK_NOT_TRACKED;
    link_put(link);
}

bool has_sync_state(const device* dev) {
    return (dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state);
}

// Puts a device whose consumers are all active on the list to sync, or
// on the deferred list while syncing is paused.  Write lock held.
void sync_queue_one(device* dev, list_head* list) {
    if (!has_sync_state(dev) || test_bit(DEV_STATE_SYNCED, &dev->flags)) return;
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        // One managed consumer that is not active holds the device back. A device without managed
        // consumers passes straight away.
        if (is_managed(link) && link->status != LINK_ACTIVE) return;
    }
    if (sync_pause_count) {
        // defer_sync is the node for both the deferred list and the caller's list, so a device may
        // be on one of them at most.
        if (list_empty(&dev->links.defer_sync)) list_add_tail(&dev->links.defer_sync, &sync_deferred_list);
        return;
    }
    if (!list_empty(&dev->links.defer_sync)) return;
    // Marked when queued, not when the hook runs, so a second call cannot queue the device again.
    // The reference taken below is dropped by sync_run_list.
    __set_bit(DEV_STATE_SYNCED, &dev->flags);
    get_device(dev);
    list_add_tail(&dev->links.defer_sync, list);
}

// Runs the sync-state hooks of the queued devices, the link lock released.
void sync_run_list(list_head* list, device* locked) {
    // With link_write_lock released, a hook may itself call device_link_add or other functions
    // here that take it.
    while (!list_empty(list)) {
        device* dev = container_of(list->next, device, links.defer_sync);
        list_del_init(&dev->links.defer_sync);
        // The caller already holds the lock of the device passed as locked, and taking it again
        // would deadlock. With nullptr every queued device is locked here.
        if (dev != locked) mutex_lock(&dev->lock);
        // The hooks are looked up again under the device lock, as the driver may have gone since
        // queuing; the bus's hook wins over the driver's.
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
        if (dev != locked) mutex_unlock(&dev->lock);
        put_device(dev);
    }
}

// A device has no driver any more (unbound or its probe failed): its
// supplier links fall back.  Write lock held.
void supplier_links_no_driver(device* dev) {
    dev_link *link, *n;
    list_for_each_entry_safe_reverse(link, n, &dev->links.suppliers, c_node) {
        if (!is_managed(link)) continue;
        if (link->flags & LINK_F_AUTOREMOVE_CONSUMER) {
            link_drop_managed(link);
            continue;
        }
        // SUPPLIER_UNBIND is left alone: when the supplier's unbinding forces this consumer out,
        // links_on_unbound later turns the link DORMANT.
        if (link->status != LINK_CONSUMER_PROBE && link->status != LINK_ACTIVE) continue;
        if (link->supplier->links.status == DEV_BOUND) {
            link->status = LINK_AVAILABLE;
        } else {
            // A consumer gets past its suppliers only when they are bound, except on
            // sync-state-only links, so an unbound supplier is otherwise expected to be unbinding.
            WARN_ON(link->supplier->links.status != DEV_UNBINDING && !(link->flags & LINK_F_SYNC_STATE_ONLY));
            link->status = LINK_DORMANT;
        }
    }
    dev->links.status = DEV_NO_DRIVER;
}

void devices_move_one(device* dev) {
    kset* set = dev->kobj.kset;
    // A device outside the devices list keeps its place nowhere, so there is nothing to move.
    if (!set || list_empty(&dev->kobj.entry)) return;
    preempt_guard g;
    list_move_tail(&dev->kobj.entry, &set->list);
}

}  // namespace

// Must run before any link is made. Other functions take a null list pointer, as in
// links.suppliers.next, to mean that this has not happened.
void device_links_init(device* dev) {
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.defer_sync);
    dev->links.status = DEV_NO_DRIVER;
}

// Moves the device first and then its children and consumers, recursively, so that dependants end
// up behind it. With the list [con, sup], linking con to sup moves con and gives [sup, con]. Only
// the read side is taken, so device_link_add can call this with link_write_lock held; nested SRCU
// read sections are allowed.
void devices_move_to_tail(device* dev) {
    int idx = srcu_read_lock(&link_read_side);
    devices_move_one(dev);
    device_for_each_child(dev, nullptr, [](device* child, void*) {
        devices_move_to_tail(child);
        return 0;
    });
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (sync_only(link) || (link->flags & LINK_F_CYCLE)) continue;
        devices_move_to_tail(link->consumer);
    }
    srcu_read_unlock(&link_read_side, idx);
}

dev_link* device_link_add(device* consumer, device* supplier, u32 flags) {
    // Unknown flags are refused, and so is LINK_F_MANAGED: callers do not pass it, it is added
    // below for requests without STATELESS.
    if (!consumer || !supplier || consumer == supplier || (flags & ~0x3bfu)) return nullptr;
    if (flags & LINK_F_STATELESS) {
        if (flags & 0x3b2u) return nullptr;
    } else {
        if ((flags & LINK_F_AUTOPROBE_CONSUMER) &&
            (flags & (LINK_F_AUTOREMOVE_CONSUMER | LINK_F_AUTOREMOVE_SUPPLIER)))
            return nullptr;
        flags |= LINK_F_MANAGED;
    }
    if ((flags & LINK_F_SYNC_STATE_ONLY) &&
        (flags & ~(LINK_F_SYNC_STATE_ONLY | LINK_F_MANAGED | LINK_F_INFERRED | LINK_F_CYCLE)))
        return nullptr;

    mutex_guard g(&link_write_lock);
    // The supplier must already be in sysfs, but the consumer need only have been through
    // device_links_init.
    if (!supplier->kobj.state_in_sysfs || !consumer->links.suppliers.next) return nullptr;
    if (flags & LINK_F_SYNC_STATE_ONLY) {
        // links_on_bound drops sync-only links when the consumer binds, so one for a consumer
        // already bound would have nothing to wait for.
        if (consumer->links.status == DEV_BOUND || consumer->links.status == DEV_UNBINDING) return nullptr;
    } else if (reaches(consumer, supplier)) {
        return nullptr;
    }
    // When both are asked for, removal with the supplier wins.
    if (flags & LINK_F_AUTOREMOVE_SUPPLIER) flags &= ~LINK_F_AUTOREMOVE_CONSUMER;

    dev_link* link;
    // A pair has one link, so a repeated request is merged into the existing record and returns
    // the same pointer.
    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer != consumer) continue;
        // An explicit request makes an inferred link firm, and fw_link_relax will no longer weaken
        // it.
        if (!(flags & LINK_F_INFERRED)) link->flags &= ~LINK_F_INFERRED;
        if (flags & LINK_F_PM_RUNTIME) {
            link->flags |= LINK_F_PM_RUNTIME;
            if (flags & LINK_F_RPM_ACTIVE) refcount_inc(&link->rpm_active);
        }
        bool reorder = false;
        if (flags & LINK_F_STATELESS) {
            refcount_inc(&link->refs);
            // Must be worked out before STATELESS is set, since sync_only turns false with it. A
            // sync-only link did not order the devices list, so its first stateless user needs the
            // move.
            reorder = sync_only(link) && !(link->flags & LINK_F_STATELESS);
            link->flags |= LINK_F_STATELESS;
        } else {
            if ((flags & LINK_F_AUTOREMOVE_SUPPLIER) && (link->flags & LINK_F_AUTOREMOVE_CONSUMER)) {
                link->flags &= ~LINK_F_AUTOREMOVE_CONSUMER;
                link->flags |= LINK_F_AUTOREMOVE_SUPPLIER;
            }
            if (!(flags & LINK_F_AUTOREMOVE_CONSUMER))
                link->flags &= ~(LINK_F_AUTOREMOVE_CONSUMER | LINK_F_AUTOREMOVE_SUPPLIER);
            if (!is_managed(link)) {
                refcount_inc(&link->refs);
                link->flags |= LINK_F_MANAGED;
                link_init_status(link, consumer, supplier);
            }
            // A full request upgrades a sync-only link. The cycle check above has already run for
            // it, and the consumer now has to go behind its supplier.
            if ((link->flags & LINK_F_SYNC_STATE_ONLY) && !(flags & LINK_F_SYNC_STATE_ONLY)) {
                link->flags &= ~LINK_F_SYNC_STATE_ONLY;
                reorder = true;
            }
        }
        if (reorder) devices_move_to_tail(consumer);
        return link;
    }

    link = (dev_link*)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link) return nullptr;
    // Both references are held until link_free_work drops them, so a link's two device pointers
    // stay valid for the record's whole life.
    link->supplier = get_device(supplier);
    link->consumer = get_device(consumer);
    INIT_LIST_HEAD(&link->s_node);
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    // The count rests at 1, and each request with RPM_ACTIVE adds one on top.
    refcount_set(&link->rpm_active, 1);
    refcount_set(&link->refs, 1);
    if ((flags & LINK_F_PM_RUNTIME) && (flags & LINK_F_RPM_ACTIVE)) refcount_inc(&link->rpm_active);
    link_init_status(link, consumer, supplier);

    device* ld = &link->link_dev;
    // From here the record belongs to the link device's reference count: on failure put_device
    // runs link_dev_release, which also returns the two device references. A plain kfree would
    // leak them. The link is on no list yet, so nothing else needs undoing.
    device_initialize(ld);
    ld->dev_class = &devlink_class;
    ld->release = link_dev_release;
    if (dev_set_name(ld, "%s:%s--%s:%s", bus_or_class(supplier), dev_name(supplier), bus_or_class(consumer),
                     dev_name(consumer)) ||
        device_add(ld)) {
        put_device(ld);
        return nullptr;
    }
    // The symlinks are only a view; without them the link still orders probing and unbinding.
    if (link_add_symlinks(link)) pr_warn("devlink %s: links not made\n", dev_name(ld));
    list_add_tail(&link->s_node, &supplier->links.consumers);
    list_add_tail(&link->c_node, &consumer->links.suppliers);
    if (!sync_only(link)) devices_move_to_tail(consumer);
    return link;
}

void device_link_del(dev_link* link) {
    mutex_guard g(&link_write_lock);
    // Gives back one stateless reference. A purely managed link ends with its devices or drivers,
    // so it can be deleted here only once the consumer is out of sysfs; otherwise the call just
    // warns.
    if (link->flags & LINK_F_STATELESS) {
        link_put(link);
    } else if (!link->consumer->kobj.state_in_sysfs) {
        link_delete(link);
    } else {
        pr_warn("%s: Unable to drop a managed device link reference\n", dev_name(link->consumer));
    }
}

void device_link_drop_pair(device* consumer, device* supplier) {
    if (WARN_ON(consumer == supplier)) return;
    dev_link* found = nullptr;
    {
        mutex_guard g(&link_write_lock);
        dev_link* link;
        list_for_each_entry(link, &supplier->links.consumers, s_node) if (link->consumer == consumer) {
            found = link;
            break;
        }
    }
    if (found) device_link_del(found);
}

// Claims the suppliers by moving their links to CONSUMER_PROBE, which makes an unbinding supplier
// wait for this probe. With A available and B dormant, A is claimed, B stops the walk, A goes back
// to AVAILABLE and the probe is deferred.
int links_gate_suppliers(device* dev) {
    int fw_ret = fw_links_probe_check(dev);
    if (fw_ret == -EPROBE_DEFER) return fw_ret;
    mutex_guard g(&link_write_lock);
    dev_link* link;
    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (!is_managed(link)) continue;
        // Sync-state-only links never hold up a probe, whatever their supplier's state.
        if (link->status == LINK_AVAILABLE || (link->flags & LINK_F_SYNC_STATE_ONLY)) {
            link->status = LINK_CONSUMER_PROBE;
            continue;
        }
        // Undo what this check set, then wait for the supplier.
        dev_link* l;
        list_for_each_entry(l, &dev->links.suppliers, c_node) {
            if (!is_managed(l) || l->status != LINK_CONSUMER_PROBE) continue;
            if (l->supplier->links.status == DEV_BOUND) {
                l->status = LINK_AVAILABLE;
            } else {
                WARN_ON(!(l->flags & LINK_F_SYNC_STATE_ONLY));
                l->status = LINK_DORMANT;
            }
        }
        char* why = kasprintf(GFP_KERNEL, "supplier %s not ready\n", dev_name(link->supplier));
        deferred_reason_set(dev, why ? why : "supplier not ready\n");
        // Frees only the formatted text; why is null when the fixed message was used, and kfree
        // accepts null.
        kfree(why);
        return -EPROBE_DEFER;
    }
    dev->links.status = DEV_PROBING;
    // A best-effort supplier still missing lets the probe go on; if it then
    // fails, the failure becomes a deferral (really_probe).
    return fw_ret == -EAGAIN ? -EAGAIN : 0;
}

// Settles both sides of a device that has just bound: its consumers may now probe, and its
// suppliers may have become ready to sync. The caller holds dev->lock, which is why dev is passed
// to sync_run_list.
void links_on_bound(device* dev) {
    fw_links_on_bound(dev);
    LIST_HEAD(sync_list);
    {
        mutex_guard g(&link_write_lock);
        dev_link *link, *n;
        list_for_each_entry(link, &dev->links.consumers, s_node) {
            if (!is_managed(link)) continue;
            // A link made during this device's own probe, while the consumer was probing too, is
            // already in use and keeps its state.
            if (link->status == LINK_CONSUMER_PROBE || link->status == LINK_ACTIVE) continue;
            WARN_ON(link->status != LINK_DORMANT);
            link->status = LINK_AVAILABLE;
            // Puts the consumer up for another probe now that this supplier is available.
            if (link->flags & LINK_F_AUTOPROBE_CONSUMER) deferred_list_add(link->consumer);
        }
        sync_queue_one(dev, &sync_list);
        list_for_each_entry_safe(link, n, &dev->links.suppliers, c_node) {
            if (!is_managed(link)) continue;
            // Read before link_drop_managed, which may delete the link.
            device* supplier = link->supplier;
            if (sync_only(link)) {
                link_drop_managed(link);
            } else {
                WARN_ON(link->status != LINK_CONSUMER_PROBE);
                link->status = LINK_ACTIVE;
            }
            // This link may have been the last one holding the supplier back, so the check has to
            // follow the change above.
            sync_queue_one(supplier, &sync_list);
        }
        dev->links.status = DEV_BOUND;
    }
    sync_run_list(&sync_list, dev);
}

// Starts a bind without waiting for suppliers. Links that are not AVAILABLE are dropped, because
// links_on_bound expects the remaining ones to be in CONSUMER_PROBE.
void links_on_forced_bind(device* dev) {
    mutex_guard g(&link_write_lock);
    dev_link *link, *n;
    list_for_each_entry_safe(link, n, &dev->links.suppliers, c_node) {
        if (!is_managed(link)) continue;
        if (link->status == LINK_AVAILABLE)
            link->status = LINK_CONSUMER_PROBE;
        else
            link_drop_managed(link);
    }
    dev->links.status = DEV_PROBING;
}

void links_on_probe_failed(device* dev) {
    mutex_guard g(&link_write_lock);
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        // Consumers may have linked to this device during its probe; with no driver here they must
        // wait again.
        if (is_managed(link) && (link->status == LINK_CONSUMER_PROBE || link->status == LINK_ACTIVE))
            link->status = LINK_DORMANT;
    }
    supplier_links_no_driver(dev);
}

// Stops at the first consumer that is probing or bound. DEV_UNBINDING is set even then, so links
// added from now on start as SUPPLIER_UNBIND.
bool links_consumers_busy(device* dev) {
    mutex_guard g(&link_write_lock);
    bool busy = false;
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!is_managed(link)) continue;
        if (link->status == LINK_CONSUMER_PROBE || link->status == LINK_ACTIVE) {
            busy = true;
            break;
        }
        link->status = LINK_SUPPLIER_UNBIND;
    }
    dev->links.status = DEV_UNBINDING;
    return busy;
}

// Restarts from the head whenever the lock was dropped, as the list may have changed meanwhile. An
// active link is marked SUPPLIER_UNBIND before its consumer is released, so the next pass does not
// release it again.
void links_unbind_consumers_first(device* dev) {
again:
    mutex_lock(&link_write_lock);
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!is_managed(link) || (link->flags & LINK_F_SYNC_STATE_ONLY)) continue;
        int status = link->status;
        if (status == LINK_CONSUMER_PROBE) {
            // The probing consumer needs this lock to finish in links_on_bound or
            // links_on_probe_failed, so waiting with it held would deadlock.
            mutex_unlock(&link_write_lock);
            probe_wait_idle();
            goto again;
        }
        link->status = LINK_SUPPLIER_UNBIND;
        if (status == LINK_ACTIVE) {
            // The reference keeps the consumer alive once the lock, and with it the link, can go.
            device* consumer = get_device(link->consumer);
            mutex_unlock(&link_write_lock);
            device_release_driver_with_parent(consumer);
            put_device(consumer);
            goto again;
        }
    }
    mutex_unlock(&link_write_lock);
}

void links_on_unbound(device* dev) {
    mutex_guard g(&link_write_lock);
    dev_link *link, *n;
    list_for_each_entry_safe(link, n, &dev->links.consumers, s_node) {
        if (!is_managed(link)) continue;
        WARN_ON(link->flags & LINK_F_AUTOREMOVE_CONSUMER);
        WARN_ON(link->status != LINK_SUPPLIER_UNBIND);
        if (link->flags & LINK_F_AUTOREMOVE_SUPPLIER)
            link_drop_managed(link);
        else
            link->status = LINK_DORMANT;
    }
    // Takes the device off the deferred list, so that ending a sync pause does not pick up a
    // device without a driver.
    list_del_init(&dev->links.defer_sync);
    supplier_links_no_driver(dev);
}

void links_purge(device* dev) {
    // Link devices leave before the lock: link_delete unregisters them with link_write_lock held,
    // and taking it again would deadlock.
    if (dev->dev_class == &devlink_class || !dev->links.suppliers.next) return;
    mutex_guard g(&link_write_lock);
    dev_link *link, *n;
    list_for_each_entry_safe_reverse(link, n, &dev->links.suppliers, c_node) {
        WARN_ON(link->status == LINK_ACTIVE);
        // Deletes the link whatever its reference count, so a pointer from device_link_add is dead
        // once either device is purged.
        link_delete(link);
    }
    list_for_each_entry_safe_reverse(link, n, &dev->links.consumers, s_node) {
        WARN_ON(link->status != LINK_DORMANT && link->status != LINK_NOT_TRACKED);
        link_delete(link);
    }
}

// Calls nest and must be paired with sync_state_release; the deferred devices are handled when the
// last one returns.
void sync_state_hold() {
    mutex_guard g(&link_write_lock);
    sync_pause_count++;
}

void sync_state_release() {
    LIST_HEAD(sync_list);
    {
        mutex_guard g(&link_write_lock);
        if (!sync_pause_count) {
            WARN(1, "Unmatched sync_state pause/resume!");
            return;
        }
        if (--sync_pause_count) return;
        while (!list_empty(&sync_deferred_list)) {
            device* dev = container_of(sync_deferred_list.next, device, links.defer_sync);
            // Unhooked first because sync_queue_one skips a device whose node is in use. Readiness
            // is checked afresh, since consumers may have been added during the pause; a device no
            // longer ready drops out until a later bind queues it.
            list_del_init(&dev->links.defer_sync);
            sync_queue_one(dev, &sync_list);
        }
    }
    sync_run_list(&sync_list, nullptr);
}

void fw_link_relax(dev_link* link) {
    if (!(link->flags & LINK_F_INFERRED) || (link->flags & LINK_F_SYNC_STATE_ONLY)) return;
    // Replaces the flags as a whole, so others such as PM_RUNTIME are lost. The consumer then no
    // longer waits for this supplier, which still withholds its sync-state until the consumer
    // binds.
    link->flags = LINK_F_MANAGED | LINK_F_SYNC_STATE_ONLY | LINK_F_INFERRED;
}

namespace {

// Runs fn on every link, the write lock held; the devices list is walked
// with preemption off, so fn must not sleep.
template <typename Fn> void each_link(Fn fn) {
    kset* set = devices_set_get();
    if (!set) return;
    preempt_guard g;
    kobject* k;
    list_for_each_entry(k, &set->list, entry) {
        device* dev = container_of(k, device, kobj);
        // A device whose link lists are not set up yet has a null pointer here. Walking just the
        // consumers lists visits a link once, not once from each end.
        if (!dev->links.consumers.next) continue;
        dev_link* link;
        list_for_each_entry(link, &dev->links.consumers, s_node) fn(link);
    }
}

}  // namespace

void fw_links_all_drivers_in() {
    fw_links_drivers_in = true;
    mutex_guard g(&link_write_lock);
    each_link([](dev_link* link) {
        device* sup = link->supplier;
        // No driver is bound and none is known to match, so inferred links to this supplier would
        // hold their consumers back for nothing.
        if (!sup->driver && !test_bit(DEV_CAN_MATCH, &sup->flags)) fw_link_relax(link);
    });
}

void fw_links_sync_timeout() {
    LIST_HEAD(sync_list);
    {
        mutex_guard g(&link_write_lock);
        each_link([&](dev_link* link) {
            device* sup = link->supplier;
            if (!is_managed(link) || link->status == LINK_ACTIVE || !has_sync_state(sup) ||
                test_bit(DEV_STATE_SYNCED, &sup->flags))
                return;
            // Mode 0 only reports which consumer is being waited for; other modes force the hook.
            if (fw_links_sync_mode == 0) {
                dev_info(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
                return;
            }
            if (!list_empty(&sup->links.defer_sync)) return;
            dev_warn(sup, "Timed out. Forcing sync_state()\n");
            // Stops the supplier's other waiting links from queuing it again in this walk, and
            // later binds from running the hook a second time.
            __set_bit(DEV_STATE_SYNCED, &sup->flags);
            get_device(sup);
            list_add_tail(&sup->links.defer_sync, &sync_list);
        });
    }
    sync_run_list(&sync_list, nullptr);
}

// On return, the removal works queued before the call are done and their device references
// dropped, so a caller may then reuse the devices' storage.
void device_link_wait_removal() { __flush_workqueue(device_link_wq ? device_link_wq : system_wq); }

int device_links_start() {
    init_srcu_struct(&link_read_side);
    // A failed allocation is not fatal, since link_dev_release falls back to system_wq.
    device_link_wq = alloc_workqueue("device_link_wq", WQ_PERCPU, 0);
    return class_register(&devlink_class);
}
