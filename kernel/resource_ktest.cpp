/*
 * Tests the resource tree from four sides: claims and inserts on a hand-built root, the listing
 * and classification of the live memory map, claims and mappings tied to a device, and the inode
 * behind the iomem mapping. The first and third tests bring their own root, so their claims stay
 * out of the machine's map. Steps within a test build on each other: later checks count on what
 * earlier claims left in the tree.
 */
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/ioport.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {
resource mk(resource_size_t s, resource_size_t e, const char* n) {
    return resource{s, e, n, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}
}  // namespace

KTEST(resource, claim_insert_and_release) {
    resource root = {0, 0xffff, "test", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    // The two ranges share 0x1800-0x1fff, so once a is in, claiming b must name a and leave the
    // tree unchanged.
    resource a = mk(0x1800, 0x27ff, "a"), b = mk(0x1000, 0x1fff, "b");
    KT_CHECK_EQ(resource_claim(&root, &a), 0);
    KT_CHECK(resource_claim_conflict(&root, &b) == &a);
    KT_CHECK(root.child == &a && !a.sibling);
    KT_CHECK_EQ(release_resource(&a), 0);
    resource c1 = mk(0x100, 0x1ff, "c1"), c2 = mk(0x800, 0x8ff, "c2");
    KT_CHECK_EQ(resource_claim(&root, &c1), 0);
    KT_CHECK_EQ(resource_claim(&root, &c2), 0);
    // 0x180-0x880 cuts into c1 and c2 without enclosing either, so it cannot become their parent;
    // the lower of the two is reported.
    resource partial = mk(0x180, 0x880, "partial");
    KT_CHECK(resource_insert_conflict(&root, &partial) == &c1);
    resource all = mk(0x0, 0xffff, "all");
    KT_CHECK_EQ(resource_insert(&root, &all), 0);
    KT_CHECK(root.child == &all && all.child == &c1 && c1.sibling == &c2 && c2.parent == &all);
    // Busy regions nest inside non-busy ones and are freed by exact bounds.
    resource* r = resource_region_claim(&root, 0x300, 0x20, "ports", 0);
    KT_ASSERT(r);
    KT_CHECK(r->parent == &all);
    KT_CHECK(!resource_region_claim(&root, 0x310, 4, "clash", 0));
    static char text[256];
    size_t n = resource_tree_format(&root, text, sizeof(text), true);
    KT_CHECK_EQ(n, strlen(text));
    KT_CHECK_STREQ(text, "0000-ffff : all\n  0100-01ff : c1\n  0300-031f : ports\n  0800-08ff : c2\n");
    // With the last argument false the names and the tree stay but the addresses print as zeros.
    resource_tree_format(&root, text, sizeof(text), false);
    KT_CHECK(!strncmp(text, "0000-0000 : all\n", 16));
    // Length 0x1f means 0x300-0x31e, one short of the claimed 0x300-0x31f, so nothing is freed.
    resource_region_release(&root, 0x300, 0x1f);
    KT_CHECK(all.child->sibling == r);
    resource_region_release(&root, 0x300, 0x20);
    KT_CHECK(c1.sibling == &c2);
}

KTEST(resource, system_ram_is_listed_and_classified) {
    static char text[2048];
    resource_tree_format(&memory_resource_root, text, sizeof(text), true);
    KT_CHECK(!strncmp(text, "00000000-017fffff : System RAM\n", 31));
    // The Hollywood's blocks from the device tree.
    KT_CHECK(strstr(text, "0c003000-0c0030ff : processor-interface@c003000\n"));
    KT_CHECK(strstr(text, "0d800030-0d80003f : pic1@d800030\n"));
    KT_CHECK(strstr(text, "10000000-13e7ffff : System RAM\n"));
    KT_CHECK(resource_pfn_is_system_ram(0x100, 1));
    // With 4 KiB pages frame 0x0c000 is address 0x0c000000, in the gap between the two RAM ranges.
    KT_CHECK(!resource_pfn_is_system_ram(0x0c000, 1));
    KT_CHECK_EQ(resource_range_classify(0x1000, 0x1000, IORESOURCE_SYSTEM_RAM, 0), REGION_INTERSECTS);
    KT_CHECK_EQ(resource_range_classify(0x0c000000, 0x1000, IORESOURCE_SYSTEM_RAM, 0), REGION_DISJOINT);
    KT_CHECK_EQ(memory_remap(0x1000, 0x1000, MEMREMAP_WB), (void*)0xc0001000);
    KT_CHECK(!memory_remap(0x1000, 0x1000, 0));
}

KTEST(resource, managed_claims_and_mappings_go_with_the_device) {
    static device dev{};
    device_initialize(&dev);
    resource root = {0, 0xffff, "test", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource* a = devm_resource_region_claim(&dev, &root, 0x100, 0x10, "a");
    resource* b = devm_resource_region_claim(&dev, &root, 0x200, 0x10, "b");
    resource* c = devm_resource_region_claim(&dev, &root, 0x300, 0x10, "c");
    KT_ASSERT(a && b && c);
    // 0x108-0x117 runs into a, which ends at 0x10f.
    KT_CHECK(!devm_resource_region_claim(&dev, &root, 0x108, 0x10, "overlap"));
    devm_resource_region_release(&dev, &root, 0x200, 0x10);
    devm_resource_release_early(&dev, c);
    KT_CHECK(root.child == a && !a->sibling);
    void* m = devm_memory_remap(&dev, 0x1000, 0x1000, MEMREMAP_WB);
    KT_CHECK_EQ(m, (void*)0xc0001000);
    // With b, c and this mapping undone by hand, only the claim of a remains: the 1 that the drain
    // returns.
    devm_memory_unmap(&dev, m);
    // What is left goes with the device.
    KT_CHECK_EQ(devres_drain_device(&dev), 1);
    KT_CHECK(!root.child);
    kfree(dev.kobj.name);
}

KTEST(resource, iomem_mapping_is_one_inode_of_its_own_file_system) {
    page_cache_mapping* m = iomem_mapping_of();
    KT_ASSERT(m);
    KT_CHECK(iomem_mapping_of() == m);
    KT_CHECK_EQ(m->host->i_sb->s_magic, 0x454d444dul);
}
