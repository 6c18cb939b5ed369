// Device-tree nodes of USB devices, interfaces and hub ports: a port's node
// is the child of its hub's node with "reg" = <port>, an interface's the
// child of its device's node with "reg" = <interface configuration>; a
// port's connection type comes from those nodes or from the hub's graph.
#include <orvex/of.h>
#include <orvex/string.h>
#include <orvex/usb.h>

#include "hub.h"

namespace {

// The child of `np` whose "reg" holds exactly the `n` cells given.
of_node* child_with_reg(const of_node* np, const u32* cells, int n) {
    if (!np) return nullptr;
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c)) {
        int len = 0;
        if (!of_find_property(c, "reg", &len) || len != 4 * n) continue;
        bool same = true;
        for (int i = 0; i < n && same; ++i) {
            u32 v = 0;
            same = of_property_read_u32_at(c, "reg", (u32)i, &v) == 0 && v == cells[i];
        }
        if (same) return c;
    }
    return nullptr;
}

// The node with that phandle in the tree `np` belongs to (the boot tree or
// a tree of its own).
of_node* node_by_phandle_in(const of_node* np, u32 phandle) {
    const of_node* top = np;
    while (top->parent) top = top->parent;
    // Depth first through the whole tree.
    const of_node* n = top;
    while (n) {
        if (n->phandle == phandle) return const_cast<of_node*>(n);
        if (n->child) {
            n = n->child;
            continue;
        }
        while (n && !n->sibling) n = n->parent;
        if (n) n = n->sibling;
    }
    return nullptr;
}

// The graph of a hub's node: its "ports" child, or the node itself when
// it has "port" children; null without a graph.
const of_node* graph_of(const of_node* hub) {
    if (of_node* ports = of_get_child_by_name(hub, "ports")) return ports;
    if (of_get_child_by_name(hub, "port")) return hub;
    return nullptr;
}

// Whether the graph has an endpoint for `port` whose remote port's parent
// device is available.
bool graph_port_available(const of_node* graph, int port) {
    for (of_node* p = of_get_next_child(graph, nullptr); p; p = of_get_next_child(graph, p)) {
        if (!of_node_name_eq(p, "port")) continue;
        u32 reg = 0;
        if (of_read_u32_prop(p, "reg", &reg) != 0) reg = 0;
        if ((int)reg != port) continue;
        for (of_node* ep = of_get_next_child(p, nullptr); ep; ep = of_get_next_child(p, ep)) {
            u32 ph = 0;
            if (!of_node_name_eq(ep, "endpoint") || of_read_u32_prop(ep, "remote-endpoint", &ph) != 0) continue;
            of_node* remote = node_by_phandle_in(ep, ph);
            // endpoint -> port (-> ports) -> the device.
            of_node* dev = remote ? remote->parent : nullptr;
            if (dev) dev = dev->parent;
            if (dev && of_node_name_eq(dev, "ports")) dev = dev->parent;
            if (dev && of_device_is_available(dev)) return true;
        }
    }
    return false;
}

}  // namespace

of_node* usb_of_port_node(usb_device* hub, int port1) {
    u32 reg = (u32)port1;
    return child_with_reg(hub->dev.of_node, &reg, 1);
}

of_node* usb_of_interface_node(usb_device* udev, u8 config, u8 ifnum) {
    u32 reg[2] = {ifnum, config};
    return child_with_reg(udev->dev.of_node, reg, 2);
}

bool usb_of_combined_node(usb_device* udev) {
    if (!udev->dev.of_node) return false;
    u8 cls = udev->descriptor.bDeviceClass;
    if (cls != 0 && cls != 9) return false;  // classes per interface, or a hub
    if (udev->descriptor.bNumConfigurations != 1 || !udev->config) return false;
    return udev->config[0].desc.bNumInterfaces == 1;
}

int usb_of_port_connect_type(usb_device* hub, int port1) {
    const of_node* np = hub->dev.of_node;
    if (!np) return USB_PORT_CONNECT_TYPE_UNKNOWN;
    const of_node* graph = graph_of(np);
    bool reg_children = false;
    for (of_node* c = of_get_next_child(np, nullptr); c && !reg_children; c = of_get_next_child(np, c))
        reg_children = of_find_property(c, "reg", nullptr) != nullptr;
    if (!graph && !reg_children) return USB_PORT_CONNECT_TYPE_UNKNOWN;
    int type = graph && graph_port_available(graph, port1) ? USB_PORT_CONNECT_TYPE_HOT_PLUG
                                                            : USB_PORT_NOT_USED;
    of_node* child = usb_of_port_node(hub, port1);
    if (child && of_device_is_available(child)) type = USB_PORT_CONNECT_TYPE_HARD_WIRED;
    return type;
}
