// The USB device-tree lookups on a tree of their own (compiled by dtc from
// tests/ktest/usb_of_fixture.dts): port, interface and combined nodes, the
// connection types they give, and hard-wired ports marked fixed in a hub
// descriptor.
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/usb.h>

#include "hub.h"
#include "of_ktest_data.h"

namespace {

void* kz_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

// Zeroed device records (too large for the test's stack), freed with it.
struct zdevs {
    usb_device* d[2] = {};
    zdevs() {
        for (auto*& p : d) p = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
    }
    ~zdevs() {
        for (auto* p : d) kfree(p);
    }
    bool ok() const { return d[0] && d[1]; }
};

struct usb_of_fixture {
    void* mem = nullptr;
    of_node* root = nullptr;
    of_node* usb = nullptr;
    void* blob = nullptr;
    usb_of_fixture() {
        blob = kmalloc(sizeof usb_of_fixture_dtb, GFP_KERNEL);
        if (!blob) return;
        memcpy(blob, usb_of_fixture_dtb, sizeof usb_of_fixture_dtb);
        mem = of_fdt_unflatten_blob(blob, nullptr, &root, kz_alloc, true);
        if (root) usb = of_get_child_by_name(root, "usb");
    }
    ~usb_of_fixture() {
        kfree(mem);
        kfree(blob);
    }
    of_node* at(const char* path) {
        of_node* n = usb;
        while (n && *path) {
            const char* slash = strchr(path, '/');
            size_t len = slash ? (size_t)(slash - path) : strlen(path);
            of_node* c = nullptr;
            for (c = of_get_next_child(n, nullptr); c; c = of_get_next_child(n, c))
                if (strlen(c->full_name) == len && !memcmp(c->full_name, path, len)) break;
            n = c;
            path += len + (slash ? 1 : 0);
        }
        return n;
    }
};

}  // namespace

KTEST(usb_of, port_and_interface_nodes_by_reg) {
    usb_of_fixture f;
    KT_ASSERT(f.usb);
    zdevs z;
    KT_ASSERT(z.ok());
    usb_device& hub = *z.d[0];
    usb_device& dev = *z.d[1];
    hub.dev.of_node = f.at("hub@1");
    KT_ASSERT(hub.dev.of_node);
    KT_CHECK(usb_of_port_node(&hub, 1) == f.at("hub@1/device@1"));
    KT_CHECK(usb_of_port_node(&hub, 2) == f.at("hub@1/device@2"));
    KT_CHECK(usb_of_port_node(&hub, 3) == nullptr);
    dev.dev.of_node = usb_of_port_node(&hub, 1);
    KT_CHECK(usb_of_interface_node(&dev, 1, 0) == f.at("hub@1/device@1/interface@0,1"));
    KT_CHECK(usb_of_interface_node(&dev, 1, 1) == f.at("hub@1/device@1/interface@1,1"));
    KT_CHECK(usb_of_interface_node(&dev, 2, 0) == nullptr);
    // Without nodes nothing is found.
    hub.dev.of_node = nullptr;
    dev.dev.of_node = nullptr;
    KT_CHECK(usb_of_port_node(&hub, 1) == nullptr);
    KT_CHECK(usb_of_interface_node(&dev, 1, 0) == nullptr);
}

// A device with one configuration of one interface shares its node with
// that interface when its class is per interface (0) or hub (9).
KTEST(usb_of, combined_node_rule) {
    usb_of_fixture f;
    KT_ASSERT(f.usb);
    usb_config_rec cfg = {};
    zdevs z;
    KT_ASSERT(z.ok());
    usb_device& d = *z.d[0];
    d.config = &cfg;
    struct row { u8 cls, configs, interfaces; bool node, combined; } rows[] = {
        {0, 1, 1, true, true},  {9, 1, 1, true, true},   {0xff, 1, 1, true, false},
        {0, 2, 1, true, false}, {0, 1, 2, true, false},  {0, 1, 1, false, false},
    };
    for (const row& r : rows) {
        d.descriptor.bDeviceClass = r.cls;
        d.descriptor.bNumConfigurations = r.configs;
        cfg.desc.bNumInterfaces = r.interfaces;
        d.dev.of_node = r.node ? f.at("hub@1/device@1") : nullptr;
        KT_CHECK_EQ(usb_of_combined_node(&d), r.combined);
    }
}

KTEST(usb_of, connect_types_from_nodes_and_graph) {
    usb_of_fixture f;
    KT_ASSERT(f.usb);
    zdevs z;
    KT_ASSERT(z.ok());
    usb_device& hub = *z.d[0];
    // Child nodes, no graph: the available one is hard-wired, the others
    // are not used.
    hub.dev.of_node = f.at("hub@1");
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 1), USB_PORT_CONNECT_TYPE_HARD_WIRED);
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 2), USB_PORT_NOT_USED);
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 3), USB_PORT_NOT_USED);
    // A graph: a port whose remote connector is available is hot-plug, one
    // whose connector is disabled or that has no endpoint is not used.
    hub.dev.of_node = f.at("hub@2");
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 1), USB_PORT_CONNECT_TYPE_HOT_PLUG);
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 2), USB_PORT_NOT_USED);
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 3), USB_PORT_NOT_USED);
    // A node without either, and no node: unknown.
    hub.dev.of_node = f.at("hub@1/device@1/interface@0,1");
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 1), USB_PORT_CONNECT_TYPE_UNKNOWN);
    hub.dev.of_node = nullptr;
    KT_CHECK_EQ(usb_of_port_connect_type(&hub, 1), USB_PORT_CONNECT_TYPE_UNKNOWN);
}

// Hard-wired ports get their DeviceRemovable bit (bit n for port n).
KTEST(usb_of, hard_wired_ports_marked_fixed) {
    auto* ports = (usb_port*)kzalloc(sizeof(usb_port) * 10, GFP_KERNEL);
    KT_ASSERT(ports);
    usb_port* table[10];
    for (int i = 0; i < 10; ++i) table[i] = &ports[i];
    ports[0].connect_type = USB_PORT_CONNECT_TYPE_HARD_WIRED;   // port 1
    ports[6].connect_type = USB_PORT_CONNECT_TYPE_HARD_WIRED;   // port 7
    ports[8].connect_type = USB_PORT_CONNECT_TYPE_HARD_WIRED;   // port 9
    ports[2].connect_type = USB_PORT_NOT_USED;
    ports[3].connect_type = USB_PORT_CONNECT_TYPE_HOT_PLUG;
    usb_hub_rec* hub = (usb_hub_rec*)kzalloc(sizeof(usb_hub_rec), GFP_KERNEL);
    usb_interface* intf = (usb_interface*)kzalloc(sizeof(usb_interface), GFP_KERNEL);
    KT_ASSERT(hub && intf);
    hub->ports = table;
    usb_set_intfdata(intf, hub);
    usb_config_rec cfg = {};
    cfg.interface[0] = intf;
    zdevs z;
    KT_ASSERT(z.ok());
    usb_device& hdev = *z.d[0];
    hdev.actconfig = &cfg;
    hdev.maxchild = 10;
    usb_hub_descriptor desc = {};
    desc.DeviceRemovable[0] = 0x04;  // already fixed: port 2
    usb_hub_mark_fixed_ports(&hdev, &desc);
    KT_CHECK_EQ(desc.DeviceRemovable[0], 0x86);
    KT_CHECK_EQ(desc.DeviceRemovable[1], 0x02);
    KT_CHECK_EQ(desc.DeviceRemovable[2], 0);
    // A device that is no hub: nothing changes.
    hdev.maxchild = 0;
    desc.DeviceRemovable[0] = 0;
    usb_hub_mark_fixed_ports(&hdev, &desc);
    KT_CHECK_EQ(desc.DeviceRemovable[0], 0);
    kfree(intf);
    kfree(hub);
    kfree(ports);
}
