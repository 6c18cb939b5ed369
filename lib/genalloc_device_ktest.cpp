// Pools held by devices: found by name on the device, and through phandles
// to the node of the device or to a part of its memory.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/genalloc.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>

#include "../drivers/of/of_fixture_ktest.h"

namespace {
// / { sram@1000 { part@0 { label = "video" }; bare {} }; user { pools = <...> } }
void* pool_tree() {
    const int size = 1024;
    void* b = kzalloc(size, GFP_KERNEL);
    if (!b) return nullptr;
    fdt_create(b, size);
    fdt_finish_reservemap(b);
    fdt_begin_node(b, "");
    fdt_property_u32(b, "#address-cells", 1);
    fdt_property_u32(b, "#size-cells", 1);
    fdt_begin_node(b, "sram@1000");
    fdt32_t reg[2] = {cpu_to_fdt32(0x1000), cpu_to_fdt32(0x100)};
    fdt_property(b, "reg", reg, sizeof(reg));
    fdt_property_u32(b, "phandle", 0x41);
    fdt_begin_node(b, "part@0");
    fdt_property_string(b, "label", "video");
    fdt_property_u32(b, "phandle", 0x42);
    fdt_end_node(b);
    fdt_begin_node(b, "bare");
    fdt_property_u32(b, "phandle", 0x43);
    fdt_end_node(b);
    fdt_end_node(b);
    fdt_begin_node(b, "user");
    fdt32_t pools[4] = {cpu_to_fdt32(0x41), cpu_to_fdt32(0x42), cpu_to_fdt32(0x43), cpu_to_fdt32(0x49)};
    fdt_property(b, "pools", pools, sizeof(pools));
    fdt_end_node(b);
    fdt_end_node(b);
    fdt_finish(b);
    return b;
}
}  // namespace

KTEST(genalloc, pools_of_a_device) {
    void* blob = pool_tree();
    KT_ASSERT(blob && fdt_check_full(blob, fdt_totalsize(blob)) == 0);
    {
        fixture f(blob);
        KT_ASSERT(f.unflatten());
        of_phandle_cache_flush();  // the boot tree's phandles
        platform_dev* pdev = of_platform_make_device(of_node_by_path("/sram@1000"), nullptr, nullptr);
        KT_ASSERT(pdev);
        device* dev = &pdev->dev;
        gen_pool* own = devm_gen_pool_create(dev, 5, -1, nullptr);
        gen_pool* video = devm_gen_pool_create(dev, 5, -1, "video");
        gen_pool* bare = devm_gen_pool_create(dev, 5, -1, "bare");
        KT_ASSERT(!IS_ERR(own) && !IS_ERR(video) && !IS_ERR(bare));
        KT_CHECK_EQ(PTR_ERR(devm_gen_pool_create(dev, 5, -1, "video")), (long)-EINVAL);  // one per name
        KT_CHECK(gen_pool_find_on_device(dev, nullptr) == own);
        KT_CHECK(gen_pool_find_on_device(dev, "video") == video);
        KT_CHECK(gen_pool_find_on_device(dev, "none") == nullptr);
        // The node's own device holds its unnamed pool; a part without a
        // device is its parent's pool of the part's label, else its name.
        of_node* user = of_node_by_path("/user");
        KT_CHECK(of_gen_pool_get(user, "pools", 0) == own);
        KT_CHECK(of_gen_pool_get(user, "pools", 1) == video);
        KT_CHECK(of_gen_pool_get(user, "pools", 2) == bare);
        KT_CHECK(of_gen_pool_get(user, "pools", 3) == nullptr);  // no such node
        KT_CHECK(of_gen_pool_get(user, "pools", 4) == nullptr);  // past the list
        KT_CHECK(of_gen_pool_get(user, "absent", 0) == nullptr);
        int released = devres_drain_device(dev);
        KT_CHECK_EQ(released, 3);
        of_platform_destroy_one(dev, nullptr);
    }
    kfree(blob);
}
