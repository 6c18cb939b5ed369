#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "of_fixture_ktest.h"

namespace {

fwnode_handle* fw_at(const char* path) { return of_fwnode_handle(of_node_by_path(path)); }

bool has_fw_link(const char* con, const char* sup) {
    fwnode_handle* c = fw_at(con);
    fwnode_handle* s = fw_at(sup);
    fw_link* link;
    list_for_each_entry(link, &c->suppliers, c_hook) if (link->supplier == s) return true;
    return false;
}

int fw_link_count(const char* con) {
    int n = 0;
    list_head* pos;
    list_for_each(pos, &fw_at(con)->suppliers) n++;
    return n;
}

// A node type of the test's own: a property "only-sec" of value 42, no
// string slot, and an interrupt slot that answers 0.
bool sec_present(const fwnode_handle*, const char* name) { return !strcmp(name, "only-sec"); }
int sec_read_ints(const fwnode_handle*, const char* name, unsigned int, void* val, size_t nval) {
    if (strcmp(name, "only-sec") && strcmp(name, "u32s")) return -EINVAL;
    if (!val) return 1;
    if (nval) *(u32*)val = 42;
    return 0;
}
int sec_irq(const fwnode_handle*, unsigned int) { return 0; }
const fwnode_ops sec_ops = {
    .property_present = sec_present, .property_read_int_array = sec_read_ints, .irq_get = sec_irq};

}  // namespace

// Reads through the generic interface on a device-tree node, with the
// error numbers drivers see.
KTEST(of, fwnode_property_reads) {
    fixture f;
    KT_ASSERT(f.unflatten());
    fwnode_handle* fw = fw_at("/props");
    KT_ASSERT(fw);
    u32 v32[4] = {};
    u8 v8[3] = {};
    u64 v64[2] = {};
    struct {
        int got, want;
    } rows[] = {
        {fwnode_property_read_u32_array(fw, "u32s", nullptr, 0), 3},
        {fwnode_property_read_u32_array(fw, "u32s", v32, 2), 0},
        {fwnode_property_read_u32_array(fw, "u32s", v32 + 2, 4), -EOVERFLOW},
        {fwnode_property_read_u32_array(fw, "missing", v32, 1), -EINVAL},
        {fwnode_property_read_u8_array(fw, "u8s", v8, 3), 0},
        {fwnode_read_u64_array(fw, "u64s", nullptr, 0), 2},
        {fwnode_read_u64_array(fw, "u64s", v64, 2), 0},
        {fwnode_property_read_ints(fw, "u32s", 3, v32, 1), -ENXIO},
        {fwnode_read_string_array(fw, "strs", nullptr, 0), 3},
        {fwnode_property_match_string(fw, "strs", "bb"), 1},
        {fwnode_property_match_string(fw, "strs", "zz"), -ENODATA},
        {fwnode_property_match_string(fw, "missing", "a"), -EINVAL},
        {(int)fwnode_child_count(fw), 2},
        {(int)fwnode_parent_count(fw_at("/props/child-a")), 2},
        {fwnode_irq_get(fw, 0), -EPROBE_DEFER},
        {fwnode_irq_by_name(fw, "tx"), -EPROBE_DEFER},
        {fwnode_irq_by_name(fw, "nope"), -ENODATA},
        {fwnode_irq_by_name(fw, nullptr), -EINVAL},
        {fwnode_property_read_ints(ERR_PTR_T<fwnode_handle>(-EIO), "u32s", 4, v32, 1), -EINVAL},
        {fwnode_reference_args(ERR_PTR_T<fwnode_handle>(-EIO), "clocks", nullptr, 0, 0, nullptr), -ENOENT},
        {fwnode_irq_get(nullptr, 0), -EINVAL},
    };
    for (auto& r : rows) KT_CHECK_EQ(r.got, r.want);
    KT_CHECK(v32[0] == 10 && v32[1] == 20 && v8[2] == 3 && v64[0] == 0x100000002ull && v64[1] == 7);
    const char* s = nullptr;
    KT_CHECK_EQ(fwnode_property_read_string(fw, "strs", &s), 0);
    KT_CHECK(s && !strcmp(s, "a"));
    KT_CHECK(fwnode_property_present(fw, "flag") && fwnode_property_read_bool(fw, "flag"));
    KT_CHECK(!fwnode_property_present(fw, "missing") && !fwnode_property_present(nullptr, "flag"));
    KT_CHECK_STREQ(fwnode_node_name(fw), "props");
    KT_CHECK_STREQ(fwnode_name_prefix(fw), "/");
    KT_CHECK_STREQ(fwnode_name_prefix(fw_at("/")), "");
    // Children: only the available ones, in order.
    fwnode_handle* c = fwnode_next_child(fw, nullptr);
    KT_CHECK(c == fw_at("/props/child-a"));
    KT_CHECK(fwnode_next_child(fw, c) == fw_at("/props/child-c"));
    KT_CHECK(!fwnode_get_named_child_node(fw, "child-b"));
    KT_CHECK(fwnode_get_named_child_node(fw, "child-c") == fw_at("/props/child-c"));
    KT_CHECK(fwnode_next_available_child(fw, nullptr) == c);
    KT_CHECK(fwnode_parent(fw) == fw_at("/") && fwnode_nth_parent(fw, 1) == fwnode_parent(fw));
    KT_CHECK(fwnode_nth_parent(fw, 0) == fw && !fwnode_nth_parent(fw, 5));
    // References through the table.
    fwnode_ref_args ref;
    KT_CHECK_EQ(fwnode_reference_args(fw_at("/soc/mmc@1"), "clocks", "#clock-cells", 0, 0, &ref), 0);
    KT_CHECK(ref.fwnode == fw_at("/soc/clock") && ref.nargs == 1 && ref.args[0] == 1 && ref.args[1] == 0);
    KT_CHECK(IS_ERR(fwnode_find_reference(fw, "nope", 0)));
    KT_CHECK(fwnode_available(fw) && !fwnode_available(fw_at("/props/child-b")));
}

// A secondary node answers only what the primary lacks.
KTEST(of, fwnode_secondary_fallback) {
    fixture f;
    KT_ASSERT(f.unflatten());
    fwnode_handle* fw = fw_at("/props");
    fwnode_handle sec;
    fwnode_init(&sec, &sec_ops);
    fw->secondary = &sec;
    u32 v = 0;
    KT_CHECK(fwnode_property_present(fw, "only-sec"));
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "only-sec", &v, 1), 0);
    KT_CHECK_EQ(v, 42u);
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "u32s", &v, 1), 0);
    KT_CHECK_EQ(v, 10u);
    fw->secondary = nullptr;
    // A table without a string slot answers -ENXIO and its secondary is not asked.
    fwnode_handle prim;
    fwnode_init(&prim, &sec_ops);
    prim.secondary = fw;
    const char* s;
    KT_CHECK_EQ(fwnode_property_read_string(&prim, "strs", &s), -ENXIO);
    KT_CHECK_EQ(fwnode_irq_get(&prim, 0), -EINVAL);
}

KTEST(of, address_translation) {
    fixture f;
    KT_ASSERT(f.unflatten());
    struct {
        const char* path;
        int err;
        u32 start, end;
        const char* name;
        unsigned long nonposted;
    } rows[] = {
        {"/xlate/inner/dev@1,10", 0, 0x10002010, 0x1000202f, "ctl", 0},
        {"/xlate/inner/outside@2,0", -EINVAL, 0, 0, nullptr, 0},
        {"/xlate/np-bus/dev@100", 0, 0x10000100, 0x1000010f, "dev@100", IORESOURCE_MEM_NONPOSTED},
        {"/xlate/zero@300", 0, 0x10000300, 0x100002ff, "zero@300", 0},
        {"/xlate/noranges/dev@10", -EINVAL, 0, 0, nullptr, 0},
    };
    for (auto& r : rows) {
        of_node* np = of_node_by_path(r.path);
        KT_ASSERT(np);
        resource res;
        int err = of_reg_to_resource(np, 0, &res);
        KT_CHECK_EQ(err, r.err);
        if (err) continue;
        KT_CHECK_EQ(res.start, r.start);
        KT_CHECK_EQ(res.end, r.end);
        KT_CHECK_STREQ(res.name, r.name);
        KT_CHECK_EQ(res.flags & IORESOURCE_MEM_NONPOSTED, r.nonposted);
        KT_CHECK_EQ(res.flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_MEM);
    }
    KT_CHECK(!of_iomap(of_node_by_path("/xlate/np-bus/dev@100"), 0));
    KT_CHECK_EQ(of_reg_to_resource(of_node_by_path("/xlate/zero@300"), 1, nullptr), -EINVAL);
    // Without "ranges" a bus still maps DMA addresses one to one.
    of_node* nr = of_node_by_path("/xlate/noranges/dev@10");
    const u32* reg = (const u32*)of_property_value(nr, "reg", nullptr);
    KT_CHECK_EQ(of_cpu_address(nr, reg), OF_BAD_ADDR);
    KT_CHECK_EQ(of_dma_cpu_address(nr, reg), 0x10ull);
    KT_CHECK_STREQ(of_bus_kind_of(of_node_by_path("/xlate"))->name, "default");

    of_range_cursor cur;
    of_range_entry e;
    KT_ASSERT(!of_range_parser_start(&cur, of_node_by_path("/xlate"), "ranges"));
    KT_ASSERT(of_range_next(&cur, &e));
    KT_CHECK(e.bus_addr == 0 && e.cpu_addr == 0x10000000 && e.size == 0x100000 && e.flags == IORESOURCE_MEM);
    KT_CHECK(!of_range_next(&cur, &e));
    // Two contiguous rows of equal flags are one range.
    KT_ASSERT(!of_dma_range_parser_start(&cur, of_node_by_path("/xlate")));
    KT_ASSERT(of_range_next(&cur, &e));
    KT_CHECK(e.bus_addr == 0 && e.cpu_addr == 0 && e.size == 0x2000);
    KT_CHECK(!of_range_next(&cur, &e));
    KT_CHECK_EQ(of_range_parser_start(&cur, of_node_by_path("/xlate/inner"), "dma-ranges"), -ENOENT);

    of_dma_region* regions = nullptr;
    KT_CHECK_EQ(of_dma_regions(of_node_by_path("/xlate/dmadev"), &regions), 0);
    KT_ASSERT(regions);
    KT_CHECK(regions[0].cpu_start == 0 && regions[0].dma_start == 0 && regions[0].size == 0x2000);
    KT_CHECK_EQ(regions[1].size, 0ull);
    kfree(regions);
    KT_CHECK_EQ(of_dma_regions(nr, &regions), -ENODEV);
    KT_CHECK(!of_dma_coherent(nr));
}

// The console's tree: the EXI block's window and interrupt.
KTEST(of, boot_tree_resources_and_interrupts) {
    of_node* exi = of_node_by_path("/hollywood/exi@d006800");
    KT_ASSERT(exi);
    resource res;
    KT_ASSERT(!of_reg_to_resource(exi, 0, &res));
    KT_CHECK_EQ(res.start, 0x0d006800u);
    KT_CHECK_EQ(res.end, 0x0d00683fu);
    int irq = of_irq_number(exi, 0);
    KT_CHECK(irq > 0);
    KT_CHECK_EQ((unsigned)irq, irq_of_parse_and_map(exi, 0));
    KT_CHECK_EQ(fwnode_irq_get(&exi->fwnode, 0), irq);
    KT_CHECK_EQ(of_irq_number(exi, 1), -EOVERFLOW);
    KT_CHECK_EQ(of_irq_number_by_name(exi, "rx"), -EINVAL);
    KT_CHECK(!of_irq_affinity(exi, 0));
}

KTEST(of, graph_endpoints) {
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* cam = of_node_by_path("/graph/camera");
    of_node* isp = of_node_by_path("/graph/isp");
    of_node* cam_ep = of_node_by_path("/graph/camera/port/endpoint");
    of_node* ep0 = of_node_by_path("/graph/isp/ports/port@0/endpoint@0");
    of_node* ep2 = of_node_by_path("/graph/isp/ports/port@1/endpoint@2");
    KT_ASSERT(cam && isp && cam_ep && ep0 && ep2);
    KT_CHECK(of_graph_get_next_endpoint(cam, nullptr) == cam_ep && !of_graph_get_next_endpoint(cam, cam_ep));
    KT_CHECK(of_graph_get_next_endpoint(isp, nullptr) == ep0 && of_graph_get_next_endpoint(isp, ep0) == ep2);
    KT_CHECK(of_graph_remote_endpoint(cam_ep) == ep0 && of_graph_remote_port_parent(cam_ep) == isp);
    KT_CHECK(of_graph_port_parent(ep2) == isp && of_graph_port_parent(cam_ep) == cam);
    of_graph_endpoint e;
    KT_CHECK_EQ(of_graph_parse_endpoint(ep2, &e), 0);
    KT_CHECK(e.port == 1 && e.id == 2 && e.local_node == ep2);
    KT_CHECK(of_graph_endpoint_by_regs(isp, 1, -1) == ep2 && !of_graph_endpoint_by_regs(isp, 0, 2));
    KT_CHECK(of_graph_present(cam) && of_graph_present(isp) && !of_graph_present(of_node_by_path("/props")));
    // The same walk through the generic handle.
    fwnode_handle* fe = of_fwnode_ops.graph_get_next_endpoint(&isp->fwnode, &ep0->fwnode);
    KT_CHECK(fe == &ep2->fwnode);
    fwnode_endpoint fep;
    KT_CHECK_EQ(of_fwnode_ops.graph_parse_endpoint(fe, &fep), 0);
    KT_CHECK(fep.port == 1 && fep.id == 2);
    KT_CHECK(of_fwnode_ops.graph_get_port_parent(&cam_ep->fwnode) == &cam->fwnode);
}

// References in a node's properties become firmware links to suppliers.
KTEST(of, supplier_links) {
    fixture f;
    KT_ASSERT(f.unflatten());
    const char* nodes[] = {"/sup/consumer", "/sup/hog", "/sup/resetter", "/graph/camera/port/endpoint",
                           "/graph/isp/ports/port@0/endpoint@0"};
    for (const char* n : nodes) KT_CHECK_EQ(of_fwnode_link_suppliers(fw_at(n)), 0);
    // The disabled clock is skipped; "-supply" links; "ngpios" and
    // ",nr-gpios" make nothing; "iommus" only in strict mode.
    KT_CHECK(has_fw_link("/sup/consumer", "/sup/clk-b") && !has_fw_link("/sup/consumer", "/sup/clk-a"));
    KT_CHECK(has_fw_link("/sup/consumer", "/sup/regulator"));
    KT_CHECK_EQ(fw_link_count("/sup/consumer"), 2);
    KT_CHECK_EQ(fw_link_count("/sup/hog"), 0);
    KT_CHECK(has_fw_link("/sup/resetter", "/sup/gpio"));
    // Endpoints link the devices that own them.
    KT_CHECK(has_fw_link("/graph/camera", "/graph/isp") && has_fw_link("/graph/isp", "/graph/camera"));
    KT_CHECK_EQ(fw_link_count("/graph/camera/port/endpoint"), 0);
    fw_links_strict_opt = true;
    of_fwnode_link_suppliers(fw_at("/sup/consumer"));
    fw_links_strict_opt = false;
    KT_CHECK(has_fw_link("/sup/consumer", "/sup/iommu"));
    KT_CHECK_EQ(of_fwnode_link_suppliers(nullptr), -EINVAL);
    for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) fwnode_links_purge(&np->fwnode);
}
