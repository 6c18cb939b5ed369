// Firmware links: dependencies between firmware nodes, recorded by the
// device-tree layer before any device exists, become device links as the
// devices appear; a consumer whose supplier has no device yet waits.
#include "base.h"

#include <orvex/bitops.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Keeps a graph of supplier and consumer nodes and turns its edges into device links. Adding a
// device parses its node's tree, then tries the edges in which it is supplier or consumer; an edge
// whose supplier has no device yet stays recorded for a later try. The probe check defers a device
// while such an edge remains, and binding clears the device's own supplier edges and takes over
// those of children without devices. fw_link_lock guards the node lists, and link_write_lock is
// taken inside it for cycle scans.
DEFINE_MUTEX(fw_link_lock);
// Doubles as the flag set given to device_link_add for an ordinary link; zero turns the whole
// mechanism off.
u32 fw_links_mode = LINK_F_INFERRED | LINK_F_AUTOPROBE_CONSUMER | LINK_F_PM_RUNTIME;  // 0x124: "rpm"
bool fw_links_strict_opt;
int fw_links_sync_mode;  // 0 strict, 1 timeout
bool fw_links_drivers_in;
bool fw_links_best_effort;

namespace {

constexpr u32 MODE_PERMISSIVE = LINK_F_INFERRED | LINK_F_SYNC_STATE_ONLY;  // 0x180

// Compares the whole value, because the inferred bit is also set in the "on" and "rpm" modes.
bool permissive() { return fw_links_mode == MODE_PERMISSIVE; }

// An unknown word leaves the current mode in place and still returns 0.
int fw_devlink_setup(char* arg) {
    if (!arg) return -EINVAL;
    if (!strcmp(arg, "off"))
        fw_links_mode = 0;
    else if (!strcmp(arg, "permissive"))
        fw_links_mode = MODE_PERMISSIVE;
    else if (!strcmp(arg, "on"))
        fw_links_mode = LINK_F_INFERRED | LINK_F_AUTOPROBE_CONSUMER;
    else if (!strcmp(arg, "rpm"))
        fw_links_mode = LINK_F_INFERRED | LINK_F_AUTOPROBE_CONSUMER | LINK_F_PM_RUNTIME;
    return 0;
}
early_param("fw_devlink", fw_devlink_setup);

int fw_devlink_strict_setup(char* arg) { return kstrtobool(arg, &fw_links_strict_opt); }
early_param("fw_devlink.strict", fw_devlink_strict_setup);

int fw_devlink_sync_state_setup(char* arg) {
    if (!arg) return -EINVAL;
    if (!strcmp(arg, "strict")) {
        fw_links_sync_mode = 0;
        return 0;
    }
    if (!strcmp(arg, "timeout")) {
        fw_links_sync_mode = 1;
        return 0;
    }
    return -EINVAL;
}
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

}  // namespace

// The strict option has no effect in permissive mode, where links are not meant to hold anything
// back.
bool fw_links_strict() { return fw_links_strict_opt && !permissive(); }

// Each link sits on two lists: the supplier's consumers through s_hook and the consumer's
// suppliers through c_hook. A pair is stored once, and recording it again only adds flags. New
// links go to the head, so after recording clk-b and then regulator for one consumer,
// fw_links_first_waiting looks at regulator first.
int fw_link_record(fwnode_handle* con, fwnode_handle* sup, u8 flags) {
    if (!fwnode_has_link_lists(con) || !fwnode_has_link_lists(sup)) return 0;
    mutex_guard g(&fw_link_lock);
    fw_link* link;
    list_for_each_entry(link, &sup->consumers, s_hook) {
        if (link->consumer == con) {
            link->flags |= flags;
            return 0;
        }
    }
    link = (fw_link*)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link) return -ENOMEM;
    link->supplier = sup;
    link->consumer = con;
    link->flags = flags;
    list_add(&link->s_hook, &sup->consumers);
    list_add(&link->c_hook, &con->suppliers);
    return 0;
}

// The caller holds fw_link_lock. Loops that delete while walking need the _safe iterator, since
// the entry is freed here.
void fw_link_delete(fw_link* link) {
    list_del(&link->s_hook);
    list_del(&link->c_hook);
    kfree(link);
}

void fwnode_links_purge(fwnode_handle* fw) {
    if (!fwnode_has_link_lists(fw)) return;
    mutex_guard g(&fw_link_lock);
    while (!list_empty(&fw->suppliers)) fw_link_delete(list_first_entry(&fw->suppliers, fw_link, c_hook));
    while (!list_empty(&fw->consumers)) fw_link_delete(list_first_entry(&fw->consumers, fw_link, s_hook));
}

namespace {

enum { DEV_NO_DRIVER = 0, DEV_BOUND = 2 };

// The device of the nearest ancestor node that has one.
device* ancestor_device(fwnode_handle* fw) {
    // fwnode_next_parent gives up the reference on the node it leaves, so only an early exit has
    // to drop one itself. The device returned carries no extra reference.
    for (fwnode_handle* p = fwnode_parent(fw); p; p = fwnode_next_parent(p))
        if (fwnode_usable(p) && p->dev) {
            device* dev = p->dev;
            fwnode_handle_drop(p);
            return dev;
        }
    return nullptr;
}

// Strict ancestry: the walk starts at the parent, so a node is not its own ancestor.
bool is_ancestor_of(const fwnode_handle* ancestor, const fwnode_handle* child) {
    if (!fwnode_usable(ancestor) || !fwnode_usable(child)) return false;
    for (fwnode_handle* p = fwnode_parent(child); p; p = fwnode_next_parent(p))
        if (p == ancestor) {
            fwnode_handle_drop(p);
            return true;
        }
    return false;
}

// Brought up by a driver that made no device, this node or an ancestor.
bool init_without_driver(fwnode_handle* fw) {
    // True for a node marked initialized that has no device, or whose device is not bound. Waiting
    // for such a supplier to bind would be pointless, which is why fw_link_to_device_link then
    // answers -EINVAL instead of -EAGAIN.
    auto self = [](fwnode_handle* n) {
        return (n->flags & FWNODE_FLAG_INITIALIZED) && !(n->dev && n->dev->links.status == DEV_BOUND);
    };
    if (self(fw)) return true;
    for (fwnode_handle* p = fwnode_parent(fw); p; p = fwnode_next_parent(p))
        if (self(p)) {
            fwnode_handle_drop(p);
            return true;
        }
    return false;
}

// The flag makes add_links run once per node however often the tree is walked; the children are
// visited each time. Must be called without fw_link_lock.
void parse_tree(fwnode_handle* fw) {
    if (!(fw->flags & FWNODE_FLAG_LINKS_ADDED)) {
        if (fw->ops && fw->ops->add_links) fw->ops->add_links(fw);
        fw->flags |= FWNODE_FLAG_LINKS_ADDED;
    }
    for (fwnode_handle* c = fwnode_next_available_child(fw, nullptr); c; c = fwnode_next_available_child(fw, c))
        if (fwnode_has_link_lists(c)) parse_tree(c);
}

// Device links to the consumers of a node.  fw_link_lock held.
void link_to_consumers(device* dev, fwnode_handle* fw) {
    fw_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &fw->consumers, s_hook) {
        device* con = link->consumer->dev;
        bool own = true;
        if (!con) {
            con = ancestor_device(link->consumer);
            // The consumer's ancestor above this supplier waits for it as a whole.
            if (!con || is_ancestor_of(con->fwnode, fw)) continue;
            own = false;
        }
        int ret = fw_link_to_device_link(con, fw, link);
        // A link that was only tried through an ancestor is kept, so that the consumer can still
        // get a proper link once it has its own device. -EAGAIN also keeps it, for the next
        // attempt.
        if (own && ret != -EAGAIN) fw_link_delete(link);
    }
}

// Device links from a node and its available children to their suppliers.
void link_to_suppliers(device* dev, fwnode_handle* fw) {
    // Links of child nodes are tried on behalf of this device but not deleted; a child that gets
    // its own device later still needs them.
    bool own = dev->fwnode == fw;
    fw_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &fw->suppliers, c_hook) {
        int ret = fw_link_to_device_link(dev, link->supplier, link);
        if (own && ret != -EAGAIN) fw_link_delete(link);
    }
    for (fwnode_handle* c = fwnode_next_available_child(fw, nullptr); c; c = fwnode_next_available_child(fw, c))
        if (fwnode_has_link_lists(c)) link_to_suppliers(dev, c);
}

void move_consumers(fwnode_handle* from, fwnode_handle* to) {
    fw_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &from->consumers, s_hook) {
        // Allocated up front and freed at the bottom if the target already has a link to the same
        // consumer. In that case the flags are merged, which keeps the rule of one link per pair.
        fw_link* moved = (fw_link*)kzalloc(sizeof(*moved), GFP_KERNEL);
        bool merged = false;
        fw_link* l;
        list_for_each_entry(l, &to->consumers, s_hook) if (l->consumer == link->consumer) {
            l->flags |= link->flags;
            merged = true;
            break;
        }
        if (!merged && moved) {
            moved->supplier = to;
            moved->consumer = link->consumer;
            moved->flags = link->flags;
            list_add(&moved->s_hook, &to->consumers);
            list_add(&moved->c_hook, &link->consumer->suppliers);
            moved = nullptr;
        }
        kfree(moved);
        fw_link_delete(link);
    }
}

// A child node that got no device by the time its parent's driver bound
// never will: the bound device stands in for it.
void pickup_dangling(fwnode_handle* fw, fwnode_handle* new_sup) {
    // A child whose device sits on a bus can bind by itself, so it and everything below it are
    // left alone.
    if (fw->dev && fw->dev->bus) return;
    // From now on fw_link_to_device_link looks for the supplier's device among this node's
    // ancestors.
    fw->flags |= FWNODE_FLAG_NOT_DEVICE;
    move_consumers(fw, new_sup);
    for (fwnode_handle* c = fwnode_next_available_child(fw, nullptr); c; c = fwnode_next_available_child(fw, c))
        if (fwnode_has_link_lists(c)) pickup_dangling(c, new_sup);
}

}  // namespace

// Returns the first supplier that still blocks a probe, or null. Cycle and ignored links do not
// count, and in permissive mode nothing does. The callers here hold fw_link_lock.
fwnode_handle* fw_links_first_waiting(const fwnode_handle* fw) {
    if (!fwnode_has_link_lists(fw) || permissive()) return nullptr;
    fw_link* link;
    list_for_each_entry(link, &fw->suppliers, c_hook) {
        if (!(link->flags & (FW_LINK_F_CYCLE | FW_LINK_F_IGNORE))) return link->supplier;
    }
    return nullptr;
}

// Depth-first search from the supplier through everything it depends on, looking for the consumer.
// Take a needing b and b needing a: the scan of (a, b) follows b's link to a, finds the consumer,
// marks that link and returns true, and the caller marks the link from a to b. The visited flag
// stops endless recursion and is cleared on the way out, so it covers just the path being walked.
bool fw_cycle_scan(fwnode_handle* con, fwnode_handle* sup) {
    if (!fwnode_has_link_lists(sup) || (sup->flags & FWNODE_FLAG_VISITED)) return false;
    sup->flags |= FWNODE_FLAG_VISITED;
    bool found = false;
    device* sup_dev = sup->dev;
    device* con_dev = fwnode_usable(con) ? con->dev : nullptr;
    if (sup == con) {
        found = true;
        goto out;
    }
    // A bound supplier of a consumer not yet probed cannot wait for it.
    if (sup_dev && sup_dev->links.status == DEV_BOUND && con_dev && con_dev->links.status == DEV_NO_DRIVER) goto out;
    {
        fw_link* link;
        // The loop goes on after a hit, so that each link lying on a cycle is marked, not just the
        // first.
        list_for_each_entry(link, &sup->suppliers, c_hook) {
            if (link->flags & FW_LINK_F_IGNORE) continue;
            if (fw_cycle_scan(con, link->supplier)) {
                link->flags |= FW_LINK_F_CYCLE;
                found = true;
            }
        }
    }
    {
        // A parent counts as a dependency too. Without a device of its own, the node is
        // represented by its nearest ancestor that has one.
        device* par = sup_dev ? sup_dev->parent : ancestor_device(sup);
        if (par && fw_cycle_scan(con, par->fwnode)) found = true;
    }
    if (sup_dev) {
        dev_link* dl;
        list_for_each_entry(dl, &sup_dev->links.suppliers, c_node) {
            // Links for sync state alone do not order probes and so cannot close a cycle, unless
            // they were reduced to that because of one.
            if ((dl->flags & LINK_F_SYNC_STATE_ONLY) && !(dl->flags & LINK_F_CYCLE)) continue;
            if (fw_cycle_scan(con, dl->supplier->fwnode)) {
                fw_link_relax(dl);
                dl->flags |= LINK_F_CYCLE;
                found = true;
            }
        }
    }
out:
    sup->flags &= ~FWNODE_FLAG_VISITED;
    return found;
}

// Returns 0 when nothing remains to be done, -EINVAL when no link can be made, and -EAGAIN when
// the supplier's device may still come. Callers drop their own record on the first two and keep it
// on the last.
int fw_link_to_device_link(device* con, fwnode_handle* sup, fw_link* link) {
    if (link->flags & FW_LINK_F_IGNORE) return 0;
    // Such a supplier needs its child bound while it is being added, so making the child wait for
    // it would block both.
    if ((sup->flags & FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD) && is_ancestor_of(sup, con->fwnode)) return -EINVAL;
    {
        mutex_guard g(&link_write_lock);
        // A cycle already found from the other side is reported once.
        if (!(link->flags & FW_LINK_F_CYCLE) && fw_cycle_scan(link->consumer, sup)) {
            link->flags |= FW_LINK_F_CYCLE;
            pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", link->consumer, sup);
        }
    }
    // The full mode applies only when the device is the consumer itself and no cycle was found. A
    // device standing in for another node, or a link in a cycle, gets sync-state-only flags, which
    // do not delay its probe.
    u32 flags = con->fwnode != link->consumer      ? MODE_PERMISSIVE
                : (link->flags & FW_LINK_F_CYCLE) ? MODE_PERMISSIVE | LINK_F_CYCLE
                                                   : fw_links_mode;
    device* sup_dev = (sup->flags & FWNODE_FLAG_NOT_DEVICE) ? ancestor_device(sup) : sup->dev;
    if (sup_dev) {
        if (sup_dev->links.status == DEV_NO_DRIVER && (sup->flags & FWNODE_FLAG_INITIALIZED)) return -EINVAL;
        // Supplier and consumer can resolve to the same device when an ancestor stands in; that
        // needs no link and counts as done.
        if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
            dev_err(con, "Failed to create device link (0x%x) with supplier %s for %pfwf\n", flags,
                    dev_name(sup_dev), link->consumer);
            return -EINVAL;
        }
        return 0;
    }
    // No supplier device yet: try again when it appears.
    return init_without_driver(sup) ? -EINVAL : -EAGAIN;
}

void fw_links_device_added(device* dev) {
    fwnode_handle* fw = dev->fwnode;
    if (!fwnode_has_link_lists(fw)) return;
    // The first device to use a node keeps it. This happens before the mode test, so the node
    // knows its device even with links off.
    if (!fw->dev) fw->dev = dev;
    if (!fw_links_mode) return;
    // Recording takes the link lock itself.
    parse_tree(fw);
    mutex_guard g(&fw_link_lock);
    link_to_consumers(dev, fw);
    link_to_suppliers(dev, fw);
}

// Once drivers_in is set, a device without a matching driver may never bind, so the links to its
// consumers are relaxed rather than holding them back.
void fw_links_device_matched_none(device* dev) {
    if (!fw_links_drivers_in || test_bit(DEV_CAN_MATCH, &dev->flags) || !fw_links_mode || permissive()) return;
    mutex_guard g(&link_write_lock);
    dev_link* link;
    list_for_each_entry(link, &dev->links.consumers, s_node) fw_link_relax(link);
}

// 0 lets the probe go ahead, and -EPROBE_DEFER puts it off with a reason naming the supplier.
// -EAGAIN reports a missing supplier that is wanted on a best-effort basis only, distinct from 0
// so that the caller can tell the cases apart.
int fw_links_probe_check(device* dev) {
    mutex_guard g(&fw_link_lock);
    fwnode_handle* sup = fw_links_first_waiting(dev->fwnode);
    if (!sup) return 0;
    bool best_effort = (dev->fwnode->flags & FWNODE_FLAG_BEST_EFFORT) ||
                       (fw_links_best_effort && test_bit(DEV_CAN_MATCH, &dev->flags));
    if (best_effort) return -EAGAIN;
    char* why = kasprintf(GFP_KERNEL, "wait for supplier %pfwf\n", sup);
    deferred_reason_set(dev, why ? why : "wait for supplier\n");
    kfree(why);
    return -EPROBE_DEFER;
}

void fw_links_on_bound(device* dev) {
    fwnode_handle* fw = dev->fwnode;
    if (!fwnode_has_link_lists(fw) || fw->dev != dev) return;
    mutex_guard g(&fw_link_lock);
    while (!list_empty(&fw->suppliers)) fw_link_delete(list_first_entry(&fw->suppliers, fw_link, c_hook));
    for (fwnode_handle* c = fwnode_next_available_child(fw, nullptr); c; c = fwnode_next_available_child(fw, c))
        if (fwnode_has_link_lists(c)) pickup_dangling(c, fw);
    // Needed after the pickup: consumers that named a child node now hang on this one, and this
    // pass gives them links to the bound device.
    link_to_consumers(dev, fw);
}

bool fw_links_waiting(const device* dev) {
    mutex_guard g(&fw_link_lock);
    return fw_links_first_waiting(dev->fwnode) != nullptr;
}

bool fw_links_shown() { return fw_links_mode && !permissive(); }
