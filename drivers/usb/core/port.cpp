// Hub port devices: one "usbN-portP" / "B-P-portP" device per downstream
// port, with its attributes, its peer on the partner controller of a pair
// and the connector component that may be bound to it.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/component.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/kernfs.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/delay.h>

#include "hub.h"
#include "usb_internal.h"

// Creates and removes the device that represents each hub port in sysfs, and ties it to a peer
// port and a connector. usb_port_device_create fills the port record, stores it in hub->ports at
// port1 - 1, registers the device with its attributes, registers the component and last looks for
// a peer; usb_port_device_remove takes this apart again. The attribute handlers get from the
// device back to its port record, and those for "disable" go on to the hub and work under the hub
// device's lock. The record is freed by the device's release callback, so once the device is
// initialized it must be given up through its reference count.
static usb_port* to_usb_port(device* dev) { return container_of(dev, usb_port, dev); }

// The hub device of a port (its parent is the hub's interface).
static usb_device* port_hub_device(usb_port* port) { return to_usb_device(port->dev.parent->parent); }

// Runs when the last reference to the port device goes. pm_req may be null by then, since creation
// drops it for ports with switchable power, and kfree accepts null.
static void usb_port_device_release(device* dev) {
    usb_port* port = to_usb_port(dev);
    kfree(port->pm_req);
    kfree(port);
}

static ssize_t connect_type_show(device* dev, device_attribute*, char* buf) {
    // The connect type is the index, so the order of the names must follow the type values; the
    // mask keeps the index within the four entries.
    static const char* const names[] = {"unknown", "hotplug", "hardwired", "not used"};
    return sysfs_emit(buf, "%s\n", names[to_usb_port(dev)->connect_type & 3]);
}
static device_attribute dev_attr_connect_type = {{"connect_type", 0444}, connect_type_show, nullptr};

static ssize_t port_state_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", usb_state_name(to_usb_port(dev)->state));
}
static device_attribute dev_attr_state = {{"state", 0444}, port_state_show, nullptr};

static ssize_t location_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "0x%08x\n", to_usb_port(dev)->location);
}
static device_attribute dev_attr_location = {{"location", 0444}, location_show, nullptr};

static ssize_t quirks_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%08x\n", to_usb_port(dev)->quirks);
}
// The text is read as hexadecimal, matching what quirks_show prints: writing "10" stores 16, and
// reading gives "00000010".
static ssize_t quirks_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned value;
    if (kstrtouint(buf, 16, &value)) return -EINVAL;
    to_usb_port(dev)->quirks = value;
    return (ssize_t)count;
}
static device_attribute dev_attr_quirks = {{"quirks", 0644}, quirks_show, quirks_store};

static ssize_t over_current_count_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", to_usb_port(dev)->over_current_count);
}
static device_attribute dev_attr_over_current_count = {{"over_current_count", 0444}, over_current_count_show,
                                                       nullptr};

// The hub of a port with a reference, or null when it is gone.
static usb_hub_rec* port_hub_get(usb_port* port) {
    usb_hub_rec* hub = usb_hub_of(port_hub_device(port));
    if (hub) hub_get(hub);
    return hub;
}

// Declared ahead because dev_attr_disable names both handlers, while disable_store needs the
// attribute's address to drop its active guard.
static ssize_t disable_show(device* dev, device_attribute*, char* buf);
static ssize_t disable_store(device* dev, device_attribute*, const char* buf, size_t count);
static device_attribute dev_attr_disable = {{"disable", 0644}, disable_show, disable_store};

// Asks the hub for the port's current status instead of remembering the last write. The value is
// the reverse of the power bit: a powered port reads "0", an unpowered one "1".
static ssize_t disable_show(device* dev, device_attribute*, char* buf) {
    usb_port* port = to_usb_port(dev);
    usb_hub_rec* hub = port_hub_get(port);
    if (!hub) return -ENODEV;
    usb_device* hdev = hub->hdev;
    u16 status = 0, change = 0;
    int rc;
    mutex_lock(&hdev->dev.lock);
    // Tested under the lock, because the hub may have been disconnected while this reader waited
    // for it; the reference keeps only the record alive.
    if (hub->disconnected) rc = -ENODEV;
    else rc = usb_hub_read_port_status(hub, port->portnum, &status, &change);
    mutex_unlock(&hdev->dev.lock);
    hub_put(hub);
    if (rc < 0) return rc;
    return sysfs_emit(buf, "%s\n", (status & USB_PORT_STAT_POWER) ? "0" : "1");
}

// Switching a port's power off disconnects its device first; the hub
// device's lock is taken only after this file's active protection is
// given up, so that removing the hub cannot deadlock against the store.
static ssize_t disable_store(device* dev, device_attribute*, const char* buf, size_t count) {
    usb_port* port = to_usb_port(dev);
    usb_hub_rec* hub = port_hub_get(port);
    if (!hub) return -ENODEV;
    bool disabled;
    // The text is parsed before the guard is dropped and the lock taken, so on bad input only the
    // hub reference has to be returned.
    int rc = kstrtobool(buf, &disabled);
    if (rc) {
        hub_put(hub);
        return rc;
    }
    usb_device* hdev = hub->hdev;
    int port1 = port->portnum;
    kernfs_node* kn = sysfs_drop_active_guard(&dev->kobj, &dev_attr_disable.attr);
    mutex_lock(&hdev->dev.lock);
    // With the guard dropped, the hub can be removed before the lock is obtained, so its state
    // must be checked again here.
    if (hub->disconnected) {
        rc = -ENODEV;
    } else {
        if (disabled && port->child) usb_device_disconnect(&port->child);
        rc = usb_hub_port_power_set(hdev, hub, port1, !disabled);
        // Waits twice the hub's power-on delay in both directions, so the port's power has settled
        // before the change bits are cleared or the lock is released.
        msleep(2 * hub_power_on_good_delay(hub));
        // Losing power leaves change bits behind, which are cleared so that they are not taken for
        // a new event. SuperSpeed ports have no enable-change feature to clear.
        if (disabled) {
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
            if (!port->is_superspeed) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        }
    }
    mutex_unlock(&hdev->dev.lock);
    if (kn) sysfs_restore_active_guard(kn);
    hub_put(hub);
    // Returning count tells sysfs that the whole write was consumed; an error from the power
    // switch goes to the writer instead.
    return rc ? rc : (ssize_t)count;
}

static ssize_t early_stop_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", to_usb_port(dev)->early_stop ? "yes" : "no");
}
static ssize_t early_stop_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool value;
    if (kstrtobool(buf, &value)) return -EINVAL;
    to_usb_port(dev)->early_stop = value;
    return (ssize_t)count;
}
static device_attribute dev_attr_early_stop = {{"early_stop", 0644}, early_stop_show, early_stop_store};

static ssize_t usb3_lpm_permit_show(device* dev, device_attribute*, char* buf) {
    usb_port* port = to_usb_port(dev);
    const char* p = port->usb3_lpm_u1_permit ? (port->usb3_lpm_u2_permit ? "u1_u2" : "u1")
                                             : (port->usb3_lpm_u2_permit ? "u2" : "0");
    return sysfs_emit(buf, "%s\n", p);
}
// Sets which of the U1 and U2 link states the port permits. With no device attached the choice is
// only stored; with one attached, its link power management is also taken down and set up again.
static ssize_t usb3_lpm_permit_store(device* dev, device_attribute*, const char* buf, size_t count) {
    usb_port* port = to_usb_port(dev);
    bool u1, u2;
    // Compares prefixes, so a trailing newline does no harm, but the longest word must come first:
    // "u1_u2" also begins with "u1" and would otherwise permit U1 alone.
    if (!strncmp(buf, "u1_u2", 5)) u1 = u2 = true;
    else if (!strncmp(buf, "u1", 2)) u1 = true, u2 = false;
    else if (!strncmp(buf, "u2", 2)) u1 = false, u2 = true;
    else if (!strncmp(buf, "0", 1)) u1 = u2 = false;
    else return -EINVAL;
    usb_device* udev = port->child;
    // A child without a bus is refused before either permit changes, so a failed write leaves the
    // old setting in place.
    if (udev && !udev->bus) return -EINVAL;
    port->usb3_lpm_u1_permit = u1;
    port->usb3_lpm_u2_permit = u2;
    if (udev) {
        // Re-apply the link-power settings of the attached device.
        mutex_lock(&udev->dev.lock);
        usb_lpm_disable(udev);
        usb_enable_lpm(udev);
        mutex_unlock(&udev->dev.lock);
    }
    return (ssize_t)count;
}
static device_attribute dev_attr_usb3_lpm_permit = {{"usb3_lpm_permit", 0644}, usb3_lpm_permit_show,
                                                    usb3_lpm_permit_store};

// The link-power attribute is kept in a list of its own because only SuperSpeed ports get it; both
// lists, like the group arrays below, end with a null pointer.
static sysfs_attribute* port_dev_attrs[] = {
    &dev_attr_connect_type.attr, &dev_attr_state.attr,   &dev_attr_location.attr,   &dev_attr_quirks.attr,
    &dev_attr_over_current_count.attr, &dev_attr_disable.attr, &dev_attr_early_stop.attr, nullptr};
static sysfs_attr_group port_dev_attr_grp = {nullptr, nullptr, nullptr, nullptr, port_dev_attrs, nullptr};
static sysfs_attribute* port_dev_usb3_attrs[] = {&dev_attr_usb3_lpm_permit.attr, nullptr};
static sysfs_attr_group port_dev_usb3_attr_grp = {nullptr, nullptr, nullptr, nullptr, port_dev_usb3_attrs,
                                                  nullptr};
static const sysfs_attr_group* port_dev_groups[] = {&port_dev_attr_grp, nullptr};
static const sysfs_attr_group* port_dev_usb3_groups[] = {&port_dev_attr_grp, &port_dev_usb3_attr_grp, nullptr};

static const device_kind usb_port_device_type = {
    .name = "usb_port",
    .groups = nullptr,
    .uevent = nullptr,
    .release = usb_port_device_release,
    .devnode = nullptr,
};

// --- peers -----------------------------------------------------------------------------------

int usb_port_link_peers(usb_port* left, usb_port* right) {
    // Each port of a pair looks for its partner when it is created, so a pair that is already
    // linked counts as success.
    if (left->peer == right && right->peer == left) return 0;
    int rc = -EBUSY;
    // A port has at most one peer: if either side is taken, rc stays -EBUSY and neither port is
    // touched.
    if (!left->peer && !right->peer) {
        rc = sysfs_create_link(&left->dev.kobj, &right->dev.kobj, "peer");
        if (!rc) {
            rc = sysfs_create_link(&right->dev.kobj, &left->dev.kobj, "peer");
            // Both sysfs links exist or neither does, so a failed second link takes the first one
            // back.
            if (rc) sysfs_remove_link(&left->dev.kobj, "peer");
        }
    }
    if (rc) {
        pr_warn_once("usb: port power management may be unreliable\n");
        return rc;
    }
    // A pair is one SuperSpeed port and one port of the slower bus.
    WARN_ON(left->is_superspeed == right->is_superspeed);
    // The pointers are set only after both links exist, so a non-null peer means there are links
    // for usb_port_unlink_peers to remove.
    left->peer = right;
    right->peer = left;
    return 0;
}

// Expects two ports that point at each other; a mismatch is warned about, and the links and
// pointers are cleared all the same.
void usb_port_unlink_peers(usb_port* left, usb_port* right) {
    WARN(right->peer != left || left->peer != right, "%s and %s are not peers?\n", dev_name(&left->dev),
         dev_name(&right->dev));
    sysfs_remove_link(&left->dev.kobj, "peer");
    right->peer = nullptr;
    sysfs_remove_link(&right->dev.kobj, "peer");
    left->peer = nullptr;
}

namespace {

// What find_and_link_peer hands to link_by_location through the untyped data pointer: the port
// seeking a partner, the controller to search, and whether a match was found.
struct location_match {
    usb_port* port;
    usb_host_ctrl* peer_hcd;
    bool done;
};

// Called for one USB device at a time; devices without ports or on another controller are passed
// over. Once done is set, further calls return at once, so only the first matching port is tried.
int link_by_location(usb_device* udev, void* data) {
    auto* m = (location_match*)data;
    if (m->done || !udev->maxchild || bus_to_hcd(udev->bus) != m->peer_hcd) return 0;
    usb_hub_rec* hub = usb_hub_of(udev);
    if (!hub) return 0;
    for (int i = 0; i < udev->maxchild; ++i) {
        usb_port* p = hub->ports[i];
        // Empty slots and ports marked as not used are skipped even when the location is equal.
        if (p && p->connect_type != USB_PORT_NOT_USED && p->location == m->port->location) {
            usb_port_link_peers(m->port, p);
            m->done = true;
            return 1;
        }
    }
    return 0;
}

// Finds the port's partner on the other controller of a pair: by location
// when the port has one, else the same-numbered port of the partner root
// hub, or of the hub behind the peer of this hub's upstream port.
void find_and_link_peer(usb_hub_rec* hub, int port1) {
    usb_port* port = hub->ports[port1 - 1];
    usb_device* hdev = hub->hdev;
    usb_host_ctrl* peer_hcd = bus_to_hcd(hdev->bus)->shared_hcd;
    // A port with a location is matched by location only; when none matches there is no fallback
    // to port numbers.
    if (port->location) {
        if (!peer_hcd) return;
        location_match m = {port, peer_hcd, false};
        usb_for_each_device(&m, link_by_location);
        return;
    }
    usb_device* peer_hdev = nullptr;
    if (!hdev->parent) {
        if (!peer_hcd) return;
        peer_hdev = peer_hcd->self.root_hub;
    } else {
        // For a hub plugged into port 3 of its parent, this looks at the parent's ports[2],
        // follows that port's peer and takes the device attached there as the partner hub. Without
        // a linked upstream port there is nothing to follow, so pairing works from the root hub
        // down.
        usb_hub_rec* parent = usb_hub_of(hdev->parent);
        usb_port* upstream = parent ? parent->ports[hdev->portnum - 1] : nullptr;
        if (!upstream || !upstream->peer) return;
        peer_hdev = upstream->peer->child;
    }
    usb_hub_rec* peer_hub = usb_hub_of(peer_hdev);
    // The two hubs may differ in size: port 5 finds no partner on a hub with 4 ports.
    if (!peer_hub || port1 > peer_hdev->maxchild) return;
    usb_port* peer = peer_hub->ports[port1 - 1];
    // A candidate that has a location is left to the location search, so the two ways of pairing
    // do not mix.
    if (peer && !peer->location) usb_port_link_peers(port, peer);
}

// --- connector binding -----------------------------------------------------------------------

int connector_bind(device* dev, device* connector_dev, void* data) {
    usb_port* port = to_usb_port(dev);
    auto* connector = (usb_port_connector*)data;
    // Links the port and the connector in both directions; the link on the connector's side
    // carries the port's name, so several ports can share one connector.
    int rc = sysfs_create_link(&dev->kobj, &connector_dev->kobj, "connector");
    if (rc) return rc;
    rc = sysfs_create_link(&connector_dev->kobj, &dev->kobj, dev_name(dev));
    if (rc) {
        sysfs_remove_link(&dev->kobj, "connector");
        return rc;
    }
    port->connector = connector;
    // A device that was attached before the connector appeared is announced now.
    if (port->child && connector->attach) connector->attach(connector, &port->child->dev);
    return 0;
}

// Undoes connector_bind. The attached device is reported as detached while port->connector is
// still set, since the callback is reached through it.
void connector_unbind(device* dev, device* connector_dev, void*) {
    usb_port* port = to_usb_port(dev);
    sysfs_remove_link(&dev->kobj, "connector");
    sysfs_remove_link(&connector_dev->kobj, dev_name(dev));
    if (port->child && port->connector && port->connector->detach)
        port->connector->detach(port->connector, &port->child->dev);
    port->connector = nullptr;
}

}  // namespace

const component_ops_table usb_port_connector_ops = {connector_bind, connector_unbind};

// --- creation and removal ----------------------------------------------------------------------

int usb_port_device_create(usb_hub_rec* hub, int port1) {
    usb_device* hdev = hub->hdev;
    auto* port = (usb_port*)kzalloc(sizeof(usb_port), GFP_KERNEL);
    if (!port) return -ENOMEM;
    port->pm_req = (usb_port_pm_request*)kzalloc(sizeof(usb_port_pm_request), GFP_KERNEL);
    if (!port->pm_req) {
        kfree(port);
        return -ENOMEM;
    }
    port->pm_req->flags = USB_PORT_PM_NO_POWER_OFF;
    port->connect_type = usb_of_port_connect_type(hdev, port1);
    // The slot is filled before registration, because find_and_link_peer reads the port from
    // there; each later failure must therefore clear it again.
    hub->ports[port1 - 1] = port;
    port->portnum = port1;
    mutex_init(&port->status_lock);
    // The bit number is port1 itself, counted from one, unlike the index into hub->ports.
    __set_bit(port1, hub->power_bits);
    // From here on the record must not be freed directly: dropping the last reference calls
    // usb_port_device_release, which frees pm_req and the port.
    device_initialize(&port->dev);
    port->dev.parent = hub->intfdev;
    // Device protocol 3 marks a SuperSpeed hub. Its ports start with both link states permitted
    // and get the additional attribute group.
    if (hdev->descriptor.bDeviceProtocol == 3) {
        port->is_superspeed = 1;
        port->usb3_lpm_u1_permit = 1;
        port->usb3_lpm_u2_permit = 1;
        port->dev.groups = port_dev_usb3_groups;
    } else {
        port->dev.groups = port_dev_groups;
    }
    port->dev.type = &usb_port_device_type;
    dev_set_name(&port->dev, "%s-port%d", dev_name(&hdev->dev), port1);
    int rc = device_add(&port->dev);
    if (rc) {
        put_device(&port->dev);
        hub->ports[port1 - 1] = nullptr;
        return rc;
    }
    // Holds a reference to the "state" attribute's node for the life of the port; the removal and
    // the error path below give it back.
    port->state_kn = kernfs_lookup_child_ref(port->dev.kobj.sd, "state", nullptr);
    if (!port->state_kn) {
        dev_err(&port->dev, "failed to sysfs_get_dirent 'state'\n");
        rc = -ENODEV;
        goto err_unregister;
    }
    rc = component_register(&port->dev, &usb_port_connector_ops);
    if (rc) {
        dev_warn(&port->dev, "failed to add component\n");
        goto err_put_kn;
    }
    // Finding no peer is no error, so the port is created either way.
    find_and_link_peer(hub, port1);
    // The low two bits of wHubCharacteristics give the power switching mode: 0 is ganged, 1 is per
    // port, 2 and 3 mean none. For 0 and 1 the request that forbids powering off is dropped;
    // otherwise it stays until release.
    if ((usb_le16(hub->descriptor->wHubCharacteristics) & HUB_CHAR_LPSM) < 2) {
        kfree(port->pm_req);
        port->pm_req = nullptr;
    }
    return 0;
// The labels run into each other, undoing the steps in reverse; device_unregister also drops the
// creation reference.
err_put_kn:
    kernfs_put(port->state_kn);
err_unregister:
    device_unregister(&port->dev);
    hub->ports[port1 - 1] = nullptr;
    return rc;
}

// Accepts an empty slot, as left by a failed creation. The peer goes first, or it would keep a
// pointer to a freed port, and the component goes while the device is still registered, because
// unbinding removes links from it.
void usb_port_device_remove(usb_hub_rec* hub, int port1) {
    usb_port* port = hub->ports[port1 - 1];
    if (!port) return;
    if (port->peer) usb_port_unlink_peers(port, port->peer);
    component_unregister(&port->dev, &usb_port_connector_ops);
    kernfs_put(port->state_kn);
    device_unregister(&port->dev);
    hub->ports[port1 - 1] = nullptr;
}
