// Software nodes: naming and ids, property storage and reads, references,
// graphs, and devices carrying a node behind their device-tree node.
#include <orvex/errno.h>
#include <orvex/faux.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/property.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Builds small software-node trees and property tables and checks them through the generic fwnode
// and device-property calls. The two helpers make single table entries; the tests end each table
// with an empty entry and hand it to swnode_create or swnode_device_managed, or hang it on a
// static description. Descriptions are looked up by address, so they are static and each test
// takes its own down again. That cleanup matters: the first test expects an anonymous node to be
// called "node0", which holds only while no other node has that id.
swnode_property prop_u32(const char* name, u32 v) {
    swnode_property p = {};
    p.name = name;
    p.length = 4;
    p.is_inline = 1;
    memcpy(p.value, &v, 4);
    return p;
}
// Stores only the address, so the data must stay alive as long as the table is used. The length is
// in bytes, not elements: three u32 values give 12. Type 0 means plain data, and is_inline stays 0
// whatever the size.
swnode_property prop_ptr(const char* name, const void* data, size_t len, u8 type) {
    swnode_property p = {};
    p.name = name;
    p.length = len;
    p.type = type;
    p.pointer = data;
    return p;
}

}  // namespace

KTEST(swnode, names_ids_and_registration) {
    static const software_node_desc anon = {}, anon2 = {};
    // Never registered, so that registering its child "ktsw-orphan" below fails with -EINVAL: a
    // parent has to be registered before its children.
    static const software_node_desc orphan_parent = {"ktsw-never", nullptr, nullptr};
    static const software_node_desc orphan = {"ktsw-orphan", &orphan_parent, nullptr};
    KT_CHECK_EQ(swnode_desc_register(&anon), 0);
    fwnode_handle* fw = swnode_handle_of(&anon);
    KT_ASSERT(fw && swnode_check(fw));
    KT_CHECK_STREQ(fwnode_node_name(fw), "node0");
    // A node without a parent has an empty prefix; the graph test sees "/" for a node that has
    // one.
    KT_CHECK_STREQ(fwnode_name_prefix(fw), "");
    KT_CHECK_EQ(swnode_desc_register(&anon), -EEXIST);
    KT_CHECK_EQ(swnode_desc_register(&orphan), -EINVAL);
    swnode_desc_unregister(&anon);
    KT_CHECK(!swnode_handle_of(&anon));
    // The id of the released node is handed out again.
    KT_CHECK_EQ(swnode_desc_register(&anon2), 0);
    KT_CHECK_STREQ(fwnode_node_name(swnode_handle_of(&anon2)), "node0");
    swnode_desc_unregister(&anon2);
    // Neither a null handle nor a device-tree handle may pass as a software node.
    KT_CHECK(!swnode_check(nullptr) && !swnode_check(&of_root_node->fwnode));
}

KTEST(swnode, property_storage_and_reads) {
    static const u32 triple[3] = {7, 8, 9};
    static const char* const texts[3] = {"x", "yy", "zzz"};
    // Target of "bad-ref". A table may hold a reference to an unregistered description: creating
    // the node succeeds, and only resolving the reference fails, with -ENOTCONN.
    static const software_node_desc never = {"ktsw-unregistered", nullptr, nullptr};
    static const swnode_ref_entry bad_ref[1] = {{&never, nullptr, 0, {}}};
    swnode_property props[] = {
        prop_u32("one", 5),
        prop_ptr("three", triple, sizeof(triple), 0),
        prop_ptr("texts", texts, sizeof(texts), SWNODE_PROP_STRINGS),
        prop_ptr("bad-ref", bad_ref, sizeof(bad_ref), SWNODE_PROP_REFS),
        {},
    };
    fwnode_handle* fw = swnode_create(props, nullptr);
    KT_ASSERT(!IS_ERR_OR_NULL(fw));
    // Looks at the node's own table, not at props, because the inline or out-of-line choice is
    // made while copying.
    const swnode_property* copy = swnode_to_desc(fw)->properties;
    // Four bytes are kept inline, twelve out of line; both read back alike.
    KT_CHECK(swnode_property_lookup(copy, "one")->is_inline);
    KT_CHECK(!swnode_property_lookup(copy, "three")->is_inline);
    u32 v[3] = {};
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "one", v, 1), 0);
    KT_CHECK_EQ(v[0], 5u);
    // A null buffer with count 0 asks for the number of elements: 12 bytes / 4 = 3.
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "three", nullptr, 0), 3);
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "three", v, 3), 0);
    KT_CHECK(v[0] == 7 && v[1] == 8 && v[2] == 9);
    // Two u32 values need 8 bytes and "one" holds 4, so the read is refused and not cut short. A
    // missing property gives -EINVAL instead, which keeps the two cases apart.
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "one", v, 2), -EOVERFLOW);
    KT_CHECK_EQ(fwnode_property_read_u32_array(fw, "missing", v, 1), -EINVAL);
    // 3 is passed as the element size here, not as a count; it is no integer width, hence -ENXIO.
    KT_CHECK_EQ(fwnode_property_read_ints(fw, "three", 3, v, 1), -ENXIO);
    const char* s[3] = {};
    // With room for two of the three strings the call returns 2 and leaves s[2] null.
    KT_CHECK_EQ(fwnode_read_string_array(fw, "texts", s, 2), 2);
    // The pointer differs from the caller's while the text is equal, so the strings themselves
    // were copied and not just the array of pointers.
    KT_CHECK(s[0] != texts[0] && !strcmp(s[0], "x") && !strcmp(s[1], "yy") && !s[2]);
    KT_CHECK_EQ(fwnode_property_match_string(fw, "texts", "zzz"), 2);
    KT_CHECK(fwnode_property_present(fw, "one") && fwnode_property_read_bool(fw, "texts"));
    fwnode_ref_args args;
    // Three failures with three codes: the target is not registered (-ENOTCONN), the property
    // holds no references (-EINVAL), and index 1 lies past the single entry (-ENOENT).
    KT_CHECK_EQ(fwnode_reference_args(fw, "bad-ref", nullptr, 0, 0, &args), -ENOTCONN);
    KT_CHECK_EQ(fwnode_reference_args(fw, "one", nullptr, 0, 0, &args), -EINVAL);
    KT_CHECK_EQ(fwnode_reference_args(fw, "bad-ref", nullptr, 0, 1, &args), -ENOENT);
    swnode_remove(fw);

    // A table that cannot be copied is refused whole.
    swnode_property empty[] = {prop_ptr("empty", nullptr, 0, 0), {}};
    KT_CHECK_EQ(PTR_ERR(swnode_create(empty, nullptr)), (long)-ENODATA);
    swnode_property inline_ref[] = {prop_u32("r", 1), {}};
    // prop_u32 leaves the type at 0, so it is changed afterwards to get an inline value that
    // claims to be a reference.
    inline_ref[0].type = SWNODE_PROP_REFS;
    KT_CHECK_EQ(PTR_ERR(swnode_create(inline_ref, nullptr)), (long)-EINVAL);
    // The same props were accepted above without a parent, so the -EINVAL comes from the parent:
    // it must be a software node, not a device-tree one.
    KT_CHECK_EQ(PTR_ERR(swnode_create(props, &of_root_node->fwnode)), (long)-EINVAL);
}

// A device and a sensor port joined by endpoints, with a reference that
// carries its argument count in the target.
KTEST(swnode, references_children_and_graph) {
    // The provider states how many arguments a reference to it takes; the lookup with
    // "#ktsw-cells" below reads this 2.
    static swnode_property cells[] = {prop_u32("#ktsw-cells", 2), {}};
    static const software_node_desc prov = {"ktsw-prov", nullptr, cells};
    static const software_node_desc dev = {"ktsw-dev", nullptr, nullptr};
    static const software_node_desc port = {"port@3", &dev, nullptr};
    static const software_node_desc sensor = {"ktsw-sensor", nullptr, nullptr};
    static const software_node_desc sport = {"port@0", &sensor, nullptr};
    static const software_node_desc sep = {"ktsw-never-registered", nullptr, nullptr};
    // Points at sep, which is left out of the registration list. Registering sep_real under the
    // sensor's port does not help, since the reference holds the address of sep.
    static const swnode_ref_entry to_sensor[1] = {{&sep, nullptr, 0, {}}};
    static swnode_property ep_props[] = {prop_ptr("remote-endpoint", to_sensor, sizeof(to_sensor),
                                                  SWNODE_PROP_REFS),
                                         {}};
    static const software_node_desc ep = {"endpoint0", &port, ep_props};
    static const software_node_desc sep_real = {"endpoint0", &sport, nullptr};
    // The first entry stores three arguments though the provider asks for two, to show that the
    // third is dropped. The second has no target at all.
    static const swnode_ref_entry refs[2] = {{&prov, nullptr, 0, {4, 5, 6}}, {nullptr, nullptr, 0, {}}};
    static swnode_property dev_props[] = {prop_ptr("ktsw-refs", refs, sizeof(refs), SWNODE_PROP_REFS), {}};
    static const software_node_desc dev2 = {"ktsw-dev2", nullptr, dev_props};
    (void)sep;
    // Parents stand before their children, because registering a child whose parent is unknown
    // fails. The loop at the end walks the list backwards so that children go first.
    const software_node_desc* all[] = {&prov, &dev, &port, &ep, &sensor, &sport, &sep_real, &dev2};
    for (auto* d : all) KT_CHECK_EQ(swnode_desc_register(d), 0);
    fwnode_handle* fdev = swnode_handle_of(&dev);
    fwnode_handle* fport = swnode_handle_of(&port);
    fwnode_handle* fep = swnode_handle_of(&ep);
    KT_ASSERT(fdev && fport && fep);
    KT_CHECK_STREQ(fwnode_name_prefix(fport), "/");
    KT_CHECK(fwnode_parent(fport) == fdev);
    KT_CHECK(fwnode_get_named_child_node(fdev, "port@3") == fport);
    KT_CHECK_EQ(fwnode_child_count(fdev), 1u);
    KT_CHECK(fwnode_next_child(fdev, nullptr) == fport);
    // Graph: the device's one endpoint, its numbers and its owner.
    KT_CHECK(swnode_ops.graph_get_next_endpoint(fdev, nullptr) == fep);
    // Passing the last endpoint back in ends the walk with null.
    KT_CHECK(!swnode_ops.graph_get_next_endpoint(fdev, fep));
    fwnode_endpoint e;
    KT_CHECK_EQ(swnode_ops.graph_parse_endpoint(fep, &e), 0);
    // "port@3" has no properties, so the port number 3 can only come from its name.
    KT_CHECK(e.port == 3 && e.id == 0 && e.local_fwnode == fep);
    // The owner is the node above the port: from endpoint0 past port@3 to ktsw-dev.
    KT_CHECK(swnode_ops.graph_get_port_parent(fep) == fdev);
    // The remote's description was never registered: no remote endpoint.
    KT_CHECK(!swnode_ops.graph_get_remote_endpoint(fep));
    // References: the count from the target's property, or the fixed one.
    fwnode_handle* fdev2 = swnode_handle_of(&dev2);
    fwnode_ref_args args;
    KT_CHECK_EQ(fwnode_reference_args(fdev2, "ktsw-refs", "#ktsw-cells", 0, 0, &args), 0);
    // Of the stored {4, 5, 6} only two arguments are taken, so args[2] reads 0 and not 6.
    KT_CHECK(args.fwnode == swnode_handle_of(&prov) && args.nargs == 2 && args.args[0] == 4 && args.args[2] == 0);
    // Without a count property the fixed count applies, and 17 is more than a reference may carry.
    KT_CHECK_EQ(fwnode_reference_args(fdev2, "ktsw-refs", nullptr, 17, 0, &args), -EINVAL);
    // Index 1 is inside the table but its entry has no target: -EINVAL, unlike the -ENOENT for an
    // index past the end.
    KT_CHECK_EQ(fwnode_reference_args(fdev2, "ktsw-refs", nullptr, 0, 1, &args), -EINVAL);
    for (int i = (int)(sizeof(all) / sizeof(all[0])) - 1; i >= 0; i--) swnode_desc_unregister(all[i]);
}

// A device-tree device with a software node behind it, and the sysfs links.
KTEST(swnode, device_secondary_node) {
    KT_ASSERT(ktest_mount_sysfs());
    // "only-sw" exists just in the software node, while "reg" exists in both nodes with different
    // values, so the value read tells which node answered.
    static swnode_property props[] = {prop_u32("only-sw", 11), prop_u32("reg", 99), {}};
    static const software_node_desc desc = {"ktsw-node", nullptr, props};
    static const software_node_desc other = {"ktsw-other", nullptr, nullptr};
    device* dev = faux_device_create("ktsw-dev", nullptr, nullptr);
    KT_ASSERT(dev);
    of_node* exi = of_node_by_path("/hollywood/exi@d006800");
    KT_ASSERT(exi);
    // Kept so that the device can get its first node back before the managed-node checks.
    fwnode_handle* saved = dev->fwnode;
    device_set_node(dev, &exi->fwnode);
    KT_CHECK_EQ(device_attach_software_node(dev, &desc), 0);
    // A device takes one software node at a time; the refused second one must leave desc in place,
    // as the next check shows.
    KT_CHECK_EQ(device_attach_software_node(dev, &other), -EBUSY);
    KT_CHECK(swnode_of_device(dev) == &desc);
    u32 v = 0;
    KT_CHECK(device_property_present(dev, "only-sw"));
    KT_CHECK_EQ(device_property_read_u32(dev, "only-sw", &v), 0);
    KT_CHECK_EQ(v, 11u);
    // The tree's own "reg" answers first.
    KT_CHECK_EQ(device_property_read_u32(dev, "reg", &v), 0);
    // 0x0d006800 is the address in the exi node's tree entry; 99 here would mean that the software
    // node had hidden it.
    KT_CHECK_EQ(v, 0x0d006800u);
    char buf[256];
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/faux/ktsw-dev/software_node", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "kernel/software_nodes/ktsw-node") != nullptr);
    // The link back from the node is named after the device, so both directions can be followed.
    KT_CHECK(ktest_sysfs_readlink("/sys/kernel/software_nodes/ktsw-node/ktsw-dev", buf, sizeof(buf)) > 0);
    device_detach_software_node(dev);
    // The exi handle belongs to the tree and outlives this device, so its secondary pointer has to
    // be cleared as well.
    KT_CHECK(!swnode_of_device(dev) && !exi->fwnode.secondary);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/faux/ktsw-dev/software_node", buf, sizeof(buf)), -ENOENT);
    swnode_desc_unregister(&desc);
    // A managed node goes with the device.
    KT_CHECK_EQ(swnode_device_managed(dev, props, &other), -EINVAL);
    // Takes the device off the exi node first, so that the managed node becomes its primary node,
    // which the swnode_check on dev->fwnode relies on.
    device_set_node(dev, saved);
    KT_CHECK_EQ(swnode_device_managed(dev, props, nullptr), 0);
    KT_CHECK(swnode_check(dev->fwnode));
    faux_device_destroy(dev);
    // Destroying the device is the only cleanup the managed node gets; its generated name "node0"
    // must be gone from sysfs afterwards.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/kernel/software_nodes/node0", buf, sizeof(buf)), -ENOENT);
}
