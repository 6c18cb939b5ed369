// NVMEM layouts: a provider whose node has a "fixed-layout" child gets a
// layout device whose driver adds the child cells, found by consumers
// through "nvmem-cells"; both go with the provider.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/nvmem.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "../of/of_fixture_ktest.h"

namespace {

u8 eeprom[16] = {0, 1, 2, 3, 0x5a, 0xa5, 0xc3, 7};
int eeprom_read(void*, unsigned int offset, void* val, size_t bytes) {
    memcpy(val, eeprom + offset, bytes);
    return 0;
}
void no_release(device*) {}

}  // namespace

KTEST(nvmem, fixed_layout_cells) {
    KT_ASSERT(ktest_mount_sysfs());
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* ee = of_node_by_path("/nvmem-ee");
    of_node* user_np = of_node_by_path("/nvmem-user");
    KT_ASSERT(ee && user_np);
    device parent{}, user{};
    parent.init_name = "ktnvlay";
    user.init_name = "ktnvuser";
    parent.release = user.release = no_release;
    parent.of_node = ee;
    user.of_node = user_np;
    KT_ASSERT(device_register(&parent) == 0 && device_register(&user) == 0);

    nvmem_provider_config config = {};
    config.dev = &parent;
    config.name = "ktnvl";
    config.id = NVMEM_DEVID_NONE;
    config.size = sizeof(eeprom);
    config.reg_read = eeprom_read;
    nvmem_provider* nv = nvmem_register_device(&config);
    KT_ASSERT(!IS_ERR(nv));
    KT_ASSERT(nv->layout);
    KT_CHECK(nv->layout->driver != nullptr);
    of_node* layout_np = of_get_child_by_name(ee, "nvmem-layout");
    KT_CHECK(of_node_check_flag(layout_np, OF_POPULATED));
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktnvlay/ktnvl/cells/serial@4,0", buf, sizeof(buf)), 2l);
    KT_CHECK(!memcmp(buf, eeprom + 4, 2));
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/ktnvlay/ktnvl/cells/flags@6,4", buf, sizeof(buf)), 1l);

    static const struct {
        const char* id;
        u8 value;
    } reads[] = {{"serial", 0x5a}, {"flags", 0x0c}};
    for (const auto& r : reads) {
        nvmem_cell_handle* cell = nvmem_cell_get(&user, r.id);
        KT_ASSERT(!IS_ERR(cell));
        size_t len = 0;
        u8* v = (u8*)nvmem_cell_read(cell, &len);
        KT_ASSERT(!IS_ERR(v));
        KT_CHECK_EQ(v[0], r.value);
        kfree(v);
        nvmem_cell_put(cell);
    }
    // A cell the layout does not describe may come later.
    KT_CHECK_EQ(PTR_ERR(nvmem_cell_get(&user, "later")), (long)-EPROBE_DEFER);

    nvmem_unregister_device(nv);
    KT_CHECK(!of_node_check_flag(layout_np, OF_POPULATED));
    KT_CHECK(!bus_find_device(&nvmem_layout_bus, nullptr, "ktnvl-layout", device_match_name));
    device_unregister(&user);
    device_unregister(&parent);
}
