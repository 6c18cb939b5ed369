// Device-tree nodes as firmware nodes: the operations the property
// interface calls, the supplier bindings that turn references in a node's
// properties into firmware links, and port/endpoint graphs.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/string.h>

#include <libfdt.h>

namespace {

const of_node* node_of(const fwnode_handle* fw) { return to_of_node(fw); }

fwnode_handle* of_fwnode_take(fwnode_handle* fw) { return of_fwnode_handle(of_node_get(to_of_node(fw))); }
void of_fwnode_drop(fwnode_handle* fw) { of_node_put(to_of_node(fw)); }
bool of_fwnode_available(const fwnode_handle* fw) { return of_device_is_available(node_of(fw)); }
const void* of_fwnode_match_data(const fwnode_handle*, const device* dev) { return of_device_match_data(dev); }
bool of_fwnode_dma_supported(const fwnode_handle*) { return true; }
// 1 non-coherent, 2 coherent.
int of_fwnode_dma_attr(const fwnode_handle* fw) { return node_of(fw) ? (int)of_dma_coherent(node_of(fw)) + 1 : 0; }
bool of_fwnode_has_prop(const fwnode_handle* fw, const char* name) {
    return node_of(fw) && of_find_property(node_of(fw), name, nullptr);
}
bool of_fwnode_read_bool(const fwnode_handle* fw, const char* name) {
    return node_of(fw) && of_property_read_bool(node_of(fw), name);
}

int of_fwnode_read_ints(const fwnode_handle* fw, const char* name, unsigned int elem_size, void* val,
                        size_t nval) {
    const of_node* np = node_of(fw);
    if (!np) return -EINVAL;
    if (!val) return of_property_count_elems_of_size(np, name, elem_size);
    int ret;
    switch (elem_size) {
    case 1: ret = of_property_read_u8_array_var(np, name, (u8*)val, nval, 0); break;
    case 2: ret = of_property_read_u16_array_var(np, name, (u16*)val, nval, 0); break;
    case 4: ret = of_property_read_variable_u32_array(np, name, (u32*)val, nval, 0); break;
    case 8: ret = of_property_read_u64_array_var(np, name, (u64*)val, nval, 0); break;
    default: return -ENXIO;
    }
    return ret < 0 ? ret : 0;
}

int of_fwnode_read_strings(const fwnode_handle* fw, const char* name, const char** val, size_t nval) {
    const of_node* np = node_of(fw);
    if (!np) return -EINVAL;
    return of_property_read_string_helper(np, name, val, val ? nval : 0, 0);
}

const char* of_fwnode_name(const fwnode_handle* fw) {
    const of_node* np = node_of(fw);
    if (!np) return nullptr;
    const char* slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}
const char* of_fwnode_name_prefix(const fwnode_handle* fw) {
    const of_node* np = node_of(fw);
    if (!np) return nullptr;
    return np->parent ? "/" : "";
}
fwnode_handle* of_fwnode_parent(const fwnode_handle* fw) {
    return of_fwnode_handle(of_node_parent(node_of(fw)));
}
fwnode_handle* of_fwnode_next_child(const fwnode_handle* fw, fwnode_handle* child) {
    return of_fwnode_handle(of_get_next_available_child(node_of(fw), to_of_node(child)));
}
fwnode_handle* of_fwnode_named_child(const fwnode_handle* fw, const char* name) {
    const of_node* np = node_of(fw);
    for (of_node* c = of_get_next_available_child(np, nullptr); c; c = of_get_next_available_child(np, c))
        if (of_node_name_eq(c, name)) return of_fwnode_handle(c);
    return nullptr;
}

int of_fwnode_ref_args(const fwnode_handle* fw, const char* prop, const char* nargs_prop, unsigned int nargs,
                       unsigned int index, fwnode_ref_args* args) {
    const of_node* np = node_of(fw);
    if (!np) return -EINVAL;
    if ((int)index < 0) return -ENOENT;
    of_ref_args of_args;
    int ret = __of_parse_phandle_with_args(np, prop, nargs_prop, nargs_prop ? -1 : (int)nargs, index, &of_args);
    if (ret < 0) return ret;
    if (!args) return 0;
    args->nargs = of_args.args_count;
    args->fwnode = of_fwnode_handle(of_args.np);
    for (int i = 0; i < FWNODE_MAX_REF_ARGS; i++) args->args[i] = i < of_args.args_count ? of_args.args[i] : 0;
    return 0;
}

fwnode_handle* of_fwnode_next_endpoint(const fwnode_handle* fw, fwnode_handle* prev) {
    return of_fwnode_handle(of_graph_get_next_endpoint(node_of(fw), to_of_node(prev)));
}
fwnode_handle* of_fwnode_remote_endpoint(const fwnode_handle* fw) {
    return of_fwnode_handle(of_graph_remote_endpoint(node_of(fw)));
}
fwnode_handle* of_fwnode_port_parent(fwnode_handle* fw) {
    return of_fwnode_handle(of_graph_port_parent(node_of(fw)));
}
int of_fwnode_parse_endpoint(const fwnode_handle* fw, fwnode_endpoint* endpoint) {
    const of_node* np = node_of(fw);
    if (!np) return -EINVAL;
    of_graph_endpoint ep;
    int ret = of_graph_parse_endpoint(np, &ep);
    if (ret) return ret;
    endpoint->local_fwnode = fw;
    endpoint->port = ep.port;
    endpoint->id = ep.id;
    return 0;
}

void* of_fwnode_map_regs(fwnode_handle* fw, int index) { return node_of(fw) ? of_iomap(node_of(fw), index) : nullptr; }
int of_fwnode_irq(const fwnode_handle* fw, unsigned int index) {
    return node_of(fw) ? of_irq_number(node_of(fw), index) : -EINVAL;
}

// --- supplier bindings -----------------------------------------------------

// The index-th entry of a phandle list; the property name must match.
of_node* parse_simple(const of_node* np, const char* prop, int index, const char* binding, const char* cells) {
    if (strcmp(prop, binding)) return nullptr;
    of_ref_args args;
    if (__of_parse_phandle_with_args(np, binding, cells, 0, index, &args)) return nullptr;
    return args.np;
}

bool ends_with(const char* s, const char* suffix) {
    size_t l = strlen(s), m = strlen(suffix);
    return l >= m && !strcmp(s + l - m, suffix);
}

of_node* parse_suffix(const of_node* np, const char* prop, int index, const char* suffix, const char* cells) {
    if (!ends_with(prop, suffix)) return nullptr;
    of_ref_args args;
    if (__of_parse_phandle_with_args(np, prop, cells, 0, index, &args)) return nullptr;
    return args.np;
}

#define SIMPLE_ROW(fn, name, cells)                                                    \
    of_node* fn(const of_node* np, const char* prop, int index) {                      \
        return parse_simple(np, prop, index, name, cells);                             \
    }
SIMPLE_ROW(parse_clocks, "clocks", "#clock-cells")
SIMPLE_ROW(parse_interconnects, "interconnects", "#interconnect-cells")
SIMPLE_ROW(parse_iommus, "iommus", "#iommu-cells")
SIMPLE_ROW(parse_mboxes, "mboxes", "#mbox-cells")
SIMPLE_ROW(parse_io_channels, "io-channels", "#io-channel-cells")
SIMPLE_ROW(parse_io_backends, "io-backends", "#io-backend-cells")
SIMPLE_ROW(parse_dmas, "dmas", "#dma-cells")
SIMPLE_ROW(parse_power_domains, "power-domains", "#power-domain-cells")
SIMPLE_ROW(parse_hwlocks, "hwlocks", "#hwlock-cells")
SIMPLE_ROW(parse_extcon, "extcon", nullptr)
SIMPLE_ROW(parse_nvmem_cells, "nvmem-cells", "#nvmem-cell-cells")
SIMPLE_ROW(parse_phys, "phys", "#phy-cells")
SIMPLE_ROW(parse_wakeup_parent, "wakeup-parent", nullptr)
SIMPLE_ROW(parse_pwms, "pwms", "#pwm-cells")
SIMPLE_ROW(parse_resets, "resets", "#reset-cells")
SIMPLE_ROW(parse_leds, "leds", nullptr)
SIMPLE_ROW(parse_backlight, "backlight", nullptr)
SIMPLE_ROW(parse_panel, "panel", nullptr)
SIMPLE_ROW(parse_msi_parent, "msi-parent", "#msi-cells")
SIMPLE_ROW(parse_pses, "pses", "#pse-cells")
SIMPLE_ROW(parse_power_supplies, "power-supplies", nullptr)
SIMPLE_ROW(parse_mmc_pwrseq, "mmc-pwrseq", nullptr)
SIMPLE_ROW(parse_access_controllers, "access-controllers", "#access-controller-cells")
SIMPLE_ROW(parse_post_init_providers, "post-init-providers", nullptr)

of_node* parse_iommu_map(const of_node* np, const char* prop, int index) {
    if (strcmp(prop, "iommu-map")) return nullptr;
    return of_parse_phandle_at(np, prop, 4 * index + 1);
}

of_node* parse_pinctrl(const of_node* np, const char* prop, int index) {
    if (strncmp(prop, "pinctrl-", 8) || prop[8] < '0' || prop[8] > '9') return nullptr;
    return parse_simple(np, prop, index, prop, nullptr);
}

of_node* parse_remote_endpoint(const of_node* np, const char* prop, int index) {
    if (index > 0 || strcmp(prop, "remote-endpoint")) return nullptr;
    return of_graph_remote_port_parent(np);
}

of_node* parse_gpios(const of_node* np, const char* prop, int index) {
    if (strcmp(prop, "gpio") && strcmp(prop, "gpios")) return nullptr;
    if (of_find_property(np, "gpio-hog", nullptr)) return nullptr;
    return parse_simple(np, prop, index, prop, "#gpio-cells");
}

// The parent controller of the index-th row of a nexus's interrupt map.
of_node* parse_interrupt_map(const of_node* np, const char* prop, int index) {
    if (strcmp(prop, "interrupt-map")) return nullptr;
    of_imap_parser parser;
    of_imap_item item;
    if (of_imap_parser_start(&parser, np, &item)) return nullptr;
    for (int i = 0; of_imap_parser_next(&parser, &item); i++)
        if (i == index) return item.parent_args.np;
    return nullptr;
}

of_node* parse_regulators(const of_node* np, const char* prop, int index) {
    if (index || !ends_with(prop, "-supply")) return nullptr;
    return of_parse_phandle_at(np, prop, 0);
}

of_node* parse_gpio_compat(const of_node* np, const char* prop, int index) {
    return parse_suffix(np, prop, index, "-gpio", "#gpio-cells");
}

of_node* parse_gpios_suffix(const of_node* np, const char* prop, int index) {
    if (ends_with(prop, ",nr-gpios")) return nullptr;
    return parse_suffix(np, prop, index, "-gpios", "#gpio-cells");
}

of_node* endpoint_consumer(const of_node* np) { return of_graph_port_parent(np); }

}  // namespace

const of_supplier_binding of_supplier_bindings[] = {
    {parse_clocks, nullptr, false, 0},
    {parse_interconnects, nullptr, false, 0},
    {parse_iommus, nullptr, true, 0},
    {parse_iommu_map, nullptr, true, 0},
    {parse_mboxes, nullptr, false, 0},
    {parse_io_channels, nullptr, false, 0},
    {parse_io_backends, nullptr, false, 0},
    {parse_dmas, nullptr, true, 0},
    {parse_power_domains, nullptr, false, 0},
    {parse_hwlocks, nullptr, false, 0},
    {parse_extcon, nullptr, false, 0},
    {parse_nvmem_cells, nullptr, false, 0},
    {parse_phys, nullptr, false, 0},
    {parse_wakeup_parent, nullptr, false, 0},
    {parse_pinctrl, nullptr, false, 0},
    {parse_remote_endpoint, endpoint_consumer, false, 0},
    {parse_pwms, nullptr, false, 0},
    {parse_resets, nullptr, false, 0},
    {parse_leds, nullptr, false, 0},
    {parse_backlight, nullptr, false, 0},
    {parse_panel, nullptr, false, 0},
    {parse_msi_parent, nullptr, false, 0},
    {parse_pses, nullptr, false, 0},
    {parse_power_supplies, nullptr, false, 0},
    {parse_mmc_pwrseq, nullptr, false, 0},
    {parse_gpios, nullptr, false, 0},
    {parse_interrupt_map, nullptr, false, 0},
    {parse_access_controllers, nullptr, false, 0},
    {parse_regulators, nullptr, false, 0},
    {parse_gpio_compat, nullptr, false, 0},
    {parse_gpios_suffix, nullptr, false, 0},
    {parse_post_init_providers, nullptr, false, 2},
    {},
};

namespace {

// Links the consumer to the supplier node, or to the nearest ancestor
// with a device; a disabled node on the way means no link.
void link_one(of_node* con, of_node* sup, u8 flags) {
    for (of_node* n = sup; n && !n->fwnode.dev; n = n->parent)
        if (!of_device_is_available(n)) return;
    fw_link_record(&con->fwnode, &sup->fwnode, flags);
}

void link_property(of_node* con_np, const of_property* prop) {
    for (const of_supplier_binding* s = of_supplier_bindings; s->parse_prop; s++) {
        if (s->optional && !fw_links_strict()) continue;
        bool matched = false;
        for (int i = 0;; i++) {
            of_node* sup = s->parse_prop(con_np, prop->name, i);
            if (!sup) break;
            matched = true;
            of_node* con = s->get_con_dev ? s->get_con_dev(con_np) : con_np;
            if (con) link_one(con, sup, s->fwlink_flags);
        }
        if (matched) return;
    }
}

}  // namespace

int of_fwnode_link_suppliers(fwnode_handle* fw) {
    of_node* np = to_of_node(fw);
    if (!np) return -EINVAL;
    for (const of_property* p = np->properties; p; p = p->next) link_property(np, p);
    return 0;
}

const fwnode_ops of_fwnode_ops = {
    .get = of_fwnode_take,
    .put = of_fwnode_drop,
    .device_is_available = of_fwnode_available,
    .device_get_match_data = of_fwnode_match_data,
    .device_dma_supported = of_fwnode_dma_supported,
    .device_get_dma_attr = of_fwnode_dma_attr,
    .property_present = of_fwnode_has_prop,
    .property_read_bool = of_fwnode_read_bool,
    .property_read_int_array = of_fwnode_read_ints,
    .property_read_string_array = of_fwnode_read_strings,
    .get_name = of_fwnode_name,
    .get_name_prefix = of_fwnode_name_prefix,
    .get_parent = of_fwnode_parent,
    .get_next_child_node = of_fwnode_next_child,
    .get_named_child_node = of_fwnode_named_child,
    .get_reference_args = of_fwnode_ref_args,
    .graph_get_next_endpoint = of_fwnode_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_remote_endpoint,
    .graph_get_port_parent = of_fwnode_port_parent,
    .graph_parse_endpoint = of_fwnode_parse_endpoint,
    .iomap = of_fwnode_map_regs,
    .irq_get = of_fwnode_irq,
    .add_links = of_fwnode_link_suppliers,
};

// --- graphs ----------------------------------------------------------------

of_node* of_parse_phandle_at(const of_node* np, const char* prop, int index) {
    of_ref_args args;
    if (index < 0 || __of_parse_phandle_with_args(np, prop, nullptr, 0, index, &args)) return nullptr;
    return args.np;
}

of_node* of_graph_next_port(const of_node* parent, of_node* prev) {
    if (!parent) return nullptr;
    if (!prev) {
        of_node* ports = of_get_child_by_name(parent, "ports");
        return of_get_child_by_name(ports ? ports : parent, "port");
    }
    for (of_node* n = prev->sibling; n; n = n->sibling)
        if (of_node_name_eq(n, "port")) return n;
    return nullptr;
}

of_node* of_graph_next_port_endpoint(const of_node* port, of_node* prev) {
    for (of_node* n = of_get_next_child(port, prev); n; n = of_get_next_child(port, n)) {
        if (of_node_name_eq(n, "endpoint")) return n;
        pr_warn("non endpoint node is used (%pOF)\n", n);
    }
    return nullptr;
}

of_node* of_graph_get_next_endpoint(const of_node* parent, of_node* prev) {
    of_node* port;
    if (!prev) {
        port = of_graph_next_port(parent, nullptr);
        if (!port) return nullptr;
    } else {
        port = prev->parent;
        if (!port) {
            pr_warn_once("%s(): endpoint %pOF has no parent node\n", __func__, prev);
            return nullptr;
        }
    }
    for (;;) {
        of_node* ep = of_graph_next_port_endpoint(port, prev);
        if (ep) return ep;
        prev = nullptr;
        port = of_graph_next_port(parent, port);
        if (!port) return nullptr;
    }
}

of_node* of_graph_port_parent(const of_node* ep) {
    if (!ep || !ep->parent) return nullptr;
    of_node* np = ep->parent->parent;
    if (np && (of_node_name_eq(np, "ports") || of_node_name_eq(np, "in-ports") || of_node_name_eq(np, "out-ports")))
        np = np->parent;
    return np;
}

of_node* of_graph_remote_endpoint(const of_node* ep) { return of_parse_phandle_at(ep, "remote-endpoint", 0); }

of_node* of_graph_remote_port_parent(const of_node* ep) { return of_graph_port_parent(of_graph_remote_endpoint(ep)); }

int of_graph_parse_endpoint(const of_node* ep, of_graph_endpoint* out) {
    if (!ep->parent) {
        pr_warn_once("%s(): endpoint %pOF has no parent node\n", __func__, ep);
        return -EINVAL;
    }
    *out = {};
    out->local_node = ep;
    of_read_u32_prop(ep->parent, "reg", &out->port);
    of_read_u32_prop(ep, "reg", &out->id);
    return 0;
}

of_node* of_graph_endpoint_by_regs(const of_node* parent, int port_reg, int reg) {
    for (of_node* ep = of_graph_get_next_endpoint(parent, nullptr); ep; ep = of_graph_get_next_endpoint(parent, ep)) {
        of_graph_endpoint e;
        if (of_graph_parse_endpoint(ep, &e)) continue;
        if ((port_reg == -1 || e.port == (u32)port_reg) && (reg == -1 || e.id == (u32)reg)) return ep;
    }
    return nullptr;
}

bool of_graph_present(const of_node* np) {
    of_node* ports = of_get_child_by_name(np, "ports");
    return of_get_child_by_name(ports ? ports : np, "port") != nullptr;
}
