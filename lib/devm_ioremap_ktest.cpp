// Device-managed I/O mappings: mapped with their region claimed, undone
// with the device's resources.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/vmalloc.h>

KTEST(devm_ioremap, region_map_and_release) {
    device dev{};
    dev.init_name = "ktest-dev";
    resource ports = {0x100, 0x1ff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    ktest_log_text seen[] = {{"ktest-dev: invalid resource ", 0}};
    ktest_log_watch(seen, 1);
    KT_CHECK_EQ(PTR_ERR(devm_ioremap_region(&dev, &ports)), (long)-EINVAL);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    // A Hollywood block outside the debug console's block translation.
    resource regs = {0x0d806800, 0x0d80683f, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    void* a = devm_ioremap_region(&dev, &regs);
    KT_ASSERT(!IS_ERR(a) && a != nullptr);
    KT_CHECK(is_vmalloc_addr(a));
    // The region is taken while mapped.
    KT_CHECK(IS_ERR(devm_ioremap_region(&dev, &regs)));
    void* b = devm_ioremap_plain(&dev, 0x0d806900, 0x40);
    KT_ASSERT(b != nullptr);
    devm_iounmap_managed(&dev, b);
    KT_CHECK(vmalloc_area_lookup(b) == nullptr);
    devres_drain_device(&dev);
    KT_CHECK(vmalloc_area_lookup(a) == nullptr);
    // Released with the device: it can be had again.
    void* c = devm_ioremap_region(&dev, &regs);
    KT_CHECK(!IS_ERR(c) && c != nullptr);
    devres_drain_device(&dev);
}

KTEST(devm_ioremap, device_tree_node_ranges) {
    of_node* np = of_node_by_path("/hollywood/gx-fifo@c008000");
    KT_ASSERT(np);
    device dev{};
    dev.init_name = "ktest-fifo";
    u32 size = 0;
    void* a = devm_of_iomap_index(&dev, np, 0, &size);
    KT_ASSERT(!IS_ERR(a) && a != nullptr);
    KT_CHECK_EQ(size, 4u);
    KT_CHECK(is_vmalloc_addr(a));
    // A range the node does not have.
    KT_CHECK_EQ(PTR_ERR(devm_of_iomap_index(&dev, np, 1, &size)), (long)-EINVAL);
    KT_CHECK_EQ(devres_drain_device(&dev), 3);  // the mapping, its region and the region's name
    KT_CHECK(vmalloc_area_lookup(a) == nullptr);
}
